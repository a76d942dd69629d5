// Fuzz target: the bitmap walk (halve_bmp_bytes) on arbitrary file contents,
// checked byte for byte against a small model of the walks written here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../recolour/recolour.h"

namespace {

// A little-endian field of the file; bytes past its end read as 0.
uint32_t le(const uint8_t* d, size_t size, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i)
    if (at + i < size) v |= uint32_t{d[at + i]} << (8 * i);
  return v;
}

// The bytes the walks halve: marks them in `halved` and returns the result
// the converter must give (0: not a bitmap it edits, nothing marked).
int model(const uint8_t* d, size_t size, std::vector<bool>& halved) {
  if (size < 2 || d[0] != 'B' || d[1] != 'M' || le(d, size, 14, 4) < 40) return 0;
  uint32_t bits = le(d, size, 28, 2);
  if (bits == 24) {
    // Rows of `width` 3-byte pixels, padded to 4 bytes, from the pixel data
    // on; only pixels wholly inside the file.
    int64_t width = static_cast<int32_t>(le(d, size, 18, 4));
    int64_t height = static_cast<int32_t>(le(d, size, 22, 4));
    uint64_t stride = static_cast<uint64_t>(width * 3 + 3) / 4 * 4;
    uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
    uint64_t offset = le(d, size, 10, 4);
    for (uint64_t r = 0; width > 0 && r < rows && offset + r * stride < size; ++r)
      for (uint64_t p = offset + r * stride, x = 0; x < uint64_t(width) && p + 3 <= size;
           ++x, p += 3)
        halved[p + 1] = halved[p + 2] = true;
    return 1;
  }
  if (bits == 8) {
    // Palette entries of 4 bytes after the info header: colours-used of them
    // (0 or more than 256: 256), each wholly before the pixel data and the end.
    uint64_t used = le(d, size, 46, 4);
    uint64_t entries = used == 0 || used > 256 ? 256 : used;
    uint64_t first = 14 + uint64_t{le(d, size, 14, 4)};
    uint64_t end = le(d, size, 10, 4);
    for (uint64_t i = 0; i < entries; ++i) {
      uint64_t e = first + 4 * i;
      if (e + 4 > end || e + 4 > size) break;
      halved[e + 1] = halved[e + 2] = true;
    }
    return 1;
  }
  return 0;
}

void fail(const char* what, size_t at) {
  fprintf(stderr, "bitmap walk: %s at byte %zu\n", what, at);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An allocation of exactly the file's size, so that AddressSanitizer
  // catches any access past its end.
  std::vector<uint8_t> file(data, data + size);
  std::vector<bool> halved(size, false);
  int expected = model(data, size, halved);
  int result = halve_bmp_bytes(file.data(), file.size());
  if (result != expected) fail(result ? "converted a file the walks refuse" : "refused", 0);
  for (size_t i = 0; i < size; ++i)
    if (file[i] != (halved[i] ? data[i] >> 1 : data[i]))
      fail(halved[i] ? "byte not halved" : "byte changed outside the walks", i);
  return 0;
}
