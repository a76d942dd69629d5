// Images and their new versions, and what is checked of them.
#include "changed_files.h"

#include <atomic>
#include <chrono>
#include <filesystem>

#include "../recolour/recolour.h"

namespace fs = std::filesystem;

// Through a scratch file of a name of its own: the tests that share the
// current directory run side by side.
bytes png_bytes(const test_image& image) {
  // The counter separates calls in one process that read the same clock value; the clock separates
  // processes, whose counters all start at 0.
  static std::atomic<unsigned> made{0};
  std::string path = (fs::temp_directory_path() /
                      ("kelvor-scratch-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                       "-" + std::to_string(made++) + ".png"))
                         .string();
  write_png(path, image);
  bytes data = read_file(path);
  fs::remove(path);
  return data;
}

test_image halved(test_image image) {
  // Steps over red, green, blue triples, leaving blue alone. Triples run on across row ends, so
  // the rows must hold no padding.
  for (size_t i = 0; i + 2 < image.rows.size(); i += 3) {
    image.rows[i] = halve(image.rows[i]);
    image.rows[i + 1] = halve(image.rows[i + 1]);
  }
  return image;
}

bytes halved_bmp(bytes data) {
  halve_bmp_bytes(data.data(), data.size());
  return data;
}

std::vector<image_case> image_cases() {
  // Tests pick cases by index: [0] has to stay the PNG and [1] the bitmap.
  return {{"data/images/a.png", true, png_bytes(noise_rgb(9, 7, 1)), png_bytes(noise_rgb(9, 7, 2))},
          {"data/models/club/tex/b.bmp", false, make_bmp(5, 3, 24, 1), make_bmp(5, 3, 24, 2)}};
}

bool is_halved(const image_case& c, const std::string& file, const bytes& original) {
  if (!c.png) return read_file(file) == halved_bmp(original);
  write_file("scratch.png", original);
  test_image want = halved(read_png("scratch.png")), got = read_png(file);
  fs::remove("scratch.png");
  // Samples alone would not tell 9 by 7 from 7 by 9: both hold 189.
  return got.rows == want.rows && got.width == want.width && got.height == want.height;
}

std::vector<bytes> kept_copies() {
  std::vector<bytes> found;
  // The iterator throws on a missing folder, so having no kept copies must end here.
  if (!fs::exists("backup/.kelvor/replaced")) return found;
  // Iteration order is unspecified; compare several copies without relying on it.
  for (const auto& e : fs::recursive_directory_iterator("backup/.kelvor/replaced"))
    if (e.is_regular_file()) found.push_back(read_file(e.path().string()));
  return found;
}

void lay_out_alone(const image_case& c) {
  make_data_tree();
  write_file(c.name, c.original);
  write_text("kelvor.lst", c.name + "\n");
}

std::vector<bytes> originals_left(const image_case& c) {
  std::vector<bytes> found = kept_copies();
  // Contents are not compared: once an update is converted, its backup copy is listed after the
  // kept original.
  if (exists("backup/" + c.name)) found.push_back(read_file("backup/" + c.name));
  return found;
}
