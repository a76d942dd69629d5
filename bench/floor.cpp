// The floor kelvor is measured against: for every entry of kelvor.lst, a plain
// copy to its backup path, and for a PNG a libpng read and write in place with
// no transform at libpng's default settings; a bitmap gets the copy alone.
// With --flush, each copy and its directory are flushed to disk before the
// next step, as a backup that must survive a crash is.
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool flush = false;

bool sync_dir(const std::string& path) {
  int dir = open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  bool ok = dir >= 0 && fsync(dir) == 0;
  if (dir >= 0) close(dir);
  return ok;
}

bool copy_file(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  static char buffer[1 << 16];
  ssize_t n = 0;
  bool ok = in >= 0 && out >= 0;
  while (ok && (n = read(in, buffer, sizeof buffer)) > 0) ok = write(out, buffer, n) == n;
  if (in >= 0) close(in);
  if (ok && flush && fsync(out) != 0) ok = false;
  if (out >= 0 && close(out) != 0) ok = false;
  return ok && n == 0 && (!flush || sync_dir(to));
}

// Only plain locals here: libpng's errors longjmp back to the setjmp.
bool read_png(FILE* f, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

bool write_png(FILE* f, png_infop info) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, nullptr);
  return true;
}

bool round_trip(const std::string& path) {
  FILE* in = fopen(path.c_str(), "rb");
  if (!in) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = read_png(in, png, info);
  fclose(in);
  if (ok) {
    FILE* out = fopen(path.c_str(), "wb");
    ok = out && write_png(out, info);
    if (out && fclose(out) != 0) ok = false;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

bool is_png(const std::string& entry) {
  return entry.size() >= 4 && (entry.compare(entry.size() - 4, 4, ".png") == 0 ||
                               entry.compare(entry.size() - 4, 4, ".PNG") == 0);
}

}  // namespace

int main(int argc, char** argv) {
  flush = argc > 1 && std::string(argv[1]) == "--flush";
  std::ifstream list("kelvor.lst");
  if (!list) {
    std::fprintf(stderr, "floor: no kelvor.lst\n");
    return 1;
  }
  int failures = 0;
  for (std::string entry; std::getline(list, entry);) {
    if (!entry.empty() && entry.back() == '\r') entry.pop_back();
    if (entry.empty()) continue;
    std::string backup = "backup/" + entry;
    std::filesystem::create_directories(std::filesystem::path(backup).parent_path());
    bool ok = copy_file(entry, backup) && (!is_png(entry) || round_trip(entry));
    if (!ok) {
      std::fprintf(stderr, "floor: %s failed\n", entry.c_str());
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
