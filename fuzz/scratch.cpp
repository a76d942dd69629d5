// Scratch file of the fuzz targets; see scratch.h.
#include "scratch.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct scratch {
  std::string dir, file;
};

scratch make_scratch() {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvor-fuzz-XXXXXX";
  // mkdtemp overwrites the six X's in place, so afterwards `pattern` is the new directory's own
  // name.
  if (!mkdtemp(pattern.data())) {
    perror("mkdtemp");
    abort();
  }
  // The file is only named here; the first write_scratch creates it.
  return {pattern, pattern + "/input"};
}

// Declared ahead because it and the_scratch refer to each other.
void remove_scratch();

const scratch& the_scratch() {
  static const scratch s = make_scratch();
  // Registered after `s` is made, so it runs before `s` is destroyed.
  [[maybe_unused]] static const bool removed_at_exit = atexit(remove_scratch) == 0;
  return s;
}

// The file goes first, since rmdir removes only an empty directory.
void remove_scratch() {
  unlink(the_scratch().file.c_str());
  rmdir(the_scratch().dir.c_str());
}

}  // namespace

const std::string& scratch_path() { return the_scratch().file; }

void write_scratch(const uint8_t* data, size_t size) {
  FILE* f = fopen(scratch_path().c_str(), "wb");
  // fclose is checked too, as buffered bytes may fail to reach the file only then. An empty input
  // passes, with 0 bytes written of 0.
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

// The name "input" skipped here must match the one make_scratch gives the file.
std::vector<std::string> scratch_strays() {
  std::vector<std::string> strays;
  DIR* d = opendir(the_scratch().dir.c_str());
  if (!d) abort();
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
        strcmp(e->d_name, "input") != 0)
      strays.push_back(e->d_name);
  closedir(d);
  return strays;
}
