// Makes a benchmark's texture tree in the current directory, always the same:
//   make_bench_tree [SIZE_MB]  RGB and RGBA PNGs of photo-like content and
//                              24-bit and 8-bit bitmaps in the mirrored
//                              directories, about SIZE megabytes (default 100);
//   make_bench_tree large      large photo-like PNGs: four 4096 x 4096 RGBA,
//                              two 4096 x 4096 RGB, one 8192 x 8192 RGBA, and
//                              one 2048 x 2048 RGBA to compare their speed with.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../tests/fixtures.h"

namespace {

const char* const dirs[] = {"data/images",
                            "data/models/club/tex",
                            "data/models/objects/tex",
                            "data/models/world/pirate/tex",
                            "data/models/world/castle/tex",
                            "data/models/world/graveyard/tex",
                            "data/models/world/WildWest/tex"};

// A whole number in [low, high], the same on every platform for one seed.
uint32_t pick(std::mt19937& random, uint32_t low, uint32_t high) {
  return low + random() % (high - low + 1);
}

// One channel of a photo-like picture: a smooth gradient and a wave of low
// frequency, with a little noise, so that it compresses as photos do.
struct channel_shape {
  double base, across, down, wave, fx, fy, phase;
  int noise;
};

channel_shape random_shape(std::mt19937& random) {
  return {double(pick(random, 20, 200)),      double(pick(random, 0, 80)) - 40,
          double(pick(random, 0, 80)) - 40,   double(pick(random, 0, 50)),
          double(pick(random, 1, 40)) / 10,   double(pick(random, 1, 40)) / 10,
          double(pick(random, 0, 628)) / 100, int(pick(random, 8, 24))};
}

unsigned char sample(const channel_shape& s, double x, double y, std::mt19937& random) {
  double v = s.base + s.across * x + s.down * y +
             s.wave * std::sin(6.2832 * (s.fx * x + s.fy * y) + s.phase);
  v += int(random() % (2 * s.noise + 1)) - s.noise;
  return static_cast<unsigned char>(std::lround(std::fmin(255, std::fmax(0, v))));
}

// Paints `height` rows of `width` pixels of `channels` samples, `stride`
// bytes apart, each channel from a random shape.
void paint(unsigned char* out, uint32_t width, uint32_t height, int channels, size_t stride,
           std::mt19937& random) {
  std::vector<channel_shape> shapes;
  for (int c = 0; c < channels; ++c) shapes.push_back(random_shape(random));
  if (channels == 4) shapes[3].base = 235, shapes[3].noise = 2;  // mostly opaque
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        out[y * stride + x * channels + c] =
            sample(shapes[c], double(x) / width, double(y) / height, random);
}

size_t make_png(const std::string& path, uint32_t width, uint32_t height, int color_type,
                std::mt19937& random) {
  test_image image;
  image.width = width;
  image.height = height;
  image.color_type = color_type;
  image.rows.resize(image.row_bytes() * image.height);
  paint(image.rows.data(), image.width, image.height, image.color_type == 6 ? 4 : 3,
        image.row_bytes(), random);
  write_png(path, image);
  return read_file(path).size();
}

// A 24-bit or 8-bit bitmap whose width is or is not a multiple of 4 (so that
// its rows are padded); the pixels of an 8-bit one index a random palette.
size_t make_bitmap(const std::string& path, int bits, bool padded, std::mt19937& random) {
  int32_t width = pick(random, 64, 255) * 4 + (padded ? pick(random, 1, 3) : 0);
  int32_t height = pick(random, 256, 1024);
  bytes b = make_bmp(width, height, bits, random());
  size_t stride = ((size_t(width) * bits + 31) / 32) * 4;
  paint(b.data() + get32(b, 10), width, height, bits / 8, stride, random);
  write_file(path, b);
  return b.size();
}

void make_large_tree() {
  struct large {
    uint32_t side;
    int color_type;
    int count;
  };
  const large kinds[] = {{4096, 6, 4}, {4096, 2, 2}, {8192, 6, 1}, {2048, 6, 1}};
  std::mt19937 random(20261214);
  std::string list;
  int n = 0;
  for (const large& k : kinds)
    for (int i = 0; i < k.count; ++i, ++n) {
      std::string name = std::string(dirs[n % std::size(dirs)]) + "/large" +
                         std::to_string(k.side) + (k.color_type == 6 ? "rgba" : "rgb") +
                         std::to_string(i) + ".png";
      make_png(name, k.side, k.side, k.color_type, random);
      list += name + "\n";
    }
  write_text("kelvor.lst", list);
}

}  // namespace

int main(int argc, char** argv) {
  make_data_tree();
  if (argc > 1 && std::string(argv[1]) == "large") {
    make_large_tree();
    return 0;
  }
  double megabytes = argc > 1 ? std::atof(argv[1]) : 100;
  if (!(megabytes > 0)) {
    std::fprintf(stderr, "usage: make_bench_tree [SIZE_MB | large]\n");
    return 2;
  }
  std::mt19937 random(20240601);
  const double total = megabytes * 1e6, png_share = 0.7;
  double png_bytes = 0, bmp_bytes = 0;
  int bitmaps = 0;
  std::string list;
  for (int n = 0; png_bytes + bmp_bytes < total; ++n) {
    std::string dir = dirs[n % std::size(dirs)];
    std::string name = dir + "/tex" + std::to_string(1000 + n);
    bool png = png_bytes < png_share * (png_bytes + bmp_bytes + 1);
    if (png) {
      name += ".png";
      uint32_t width = pick(random, 256, 1024), height = pick(random, 256, 1024);
      png_bytes += make_png(name, width, height, random() % 2 ? 6 : 2, random);
    } else {
      name += ".bmp";
      int kind = bitmaps++ % 4;  // 24-bit, 24-bit padded, 8-bit, 8-bit padded
      bmp_bytes += make_bitmap(name, kind < 2 ? 24 : 8, kind % 2 == 1, random);
    }
    list += name + "\n";
  }
  write_text("kelvor.lst", list);
  std::printf("%.1f MB of PNG and %.1f MB of bitmaps\n", png_bytes / 1e6, bmp_bytes / 1e6);
  return 0;
}
