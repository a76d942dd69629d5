// Scratch file of the fuzz targets; see scratch.h.
#include "scratch.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string make_dir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvor-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("mkdtemp");
    abort();
  }
  return pattern;
}

const std::string& dir() {
  static const std::string path = make_dir();
  return path;
}

void remove_scratch() {
  unlink(scratch_path().c_str());
  rmdir(dir().c_str());
}

}  // namespace

const std::string& scratch_path() {
  static const std::string path = [] {
    std::string p = dir() + "/input";
    atexit(remove_scratch);
    return p;
  }();
  return path;
}

void write_scratch(const uint8_t* data, size_t size) {
  FILE* f = fopen(scratch_path().c_str(), "wb");
  if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
    perror("scratch file");
    abort();
  }
}

std::vector<uint8_t> read_scratch() {
  FILE* f = fopen(scratch_path().c_str(), "rb");
  if (!f) {
    perror("scratch file");
    abort();
  }
  std::vector<uint8_t> data;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
  fclose(f);
  return data;
}

std::vector<std::string> scratch_strays() {
  std::vector<std::string> strays;
  DIR* d = opendir(dir().c_str());
  if (!d) abort();
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
        strcmp(e->d_name, "input") != 0)
      strays.push_back(e->d_name);
  closedir(d);
  return strays;
}
