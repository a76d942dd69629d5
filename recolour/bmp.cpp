// Bitmap converter: edits a Windows bitmap in place through a mapping of the
// file, by its own header's geometry, without decoding it.
#include <algorithm>
#include <cstdint>

#include "../platform/platform.h"
#include "recolour.h"

namespace {

// A little-endian header field; bytes past the end of the file read as 0.
uint32_t field(const unsigned char* d, size_t size, size_t offset, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | (offset + i < size ? d[offset + i] : 0);
  return v;
}

int32_t signed_field(const unsigned char* d, size_t size, size_t offset) {
  return static_cast<int32_t>(field(d, size, offset, 4));
}

// Halves green and red of every pixel of a 24-bit image, row by row, leaving
// blue and each row's padding alone and stopping at the end of the file.
void halve_24bit(unsigned char* d, size_t size) {
  uint64_t start = field(d, size, 10, 4);
  int64_t width = signed_field(d, size, 18);
  int64_t height = signed_field(d, size, 22);
  if (width <= 0 || height == 0) return;
  uint64_t row_bytes = (static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t{3};
  uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
  for (uint64_t r = 0; r < rows; ++r) {
    uint64_t at = start + r * row_bytes;
    if (at >= size) return;
    uint64_t whole = (size - at) / 3;
    halve_bgr_pixels(d + at, static_cast<size_t>(std::min<uint64_t>(width, whole)));
  }
}

// Halves green and red of the palette of an 8-bit image: colours-used entries
// (0 meaning all 256), ending where the pixel data or the file begins or ends.
void halve_palette(unsigned char* d, size_t size) {
  uint64_t first = 14 + uint64_t{field(d, size, 14, 4)};
  uint64_t count = field(d, size, 46, 4);
  if (count == 0 || count > 256) count = 256;
  uint64_t end = std::min<uint64_t>(size, field(d, size, 10, 4));
  for (uint64_t at = first; count > 0 && at + 4 <= end; at += 4, --count) {
    d[at + 1] = halve(d[at + 1]);
    d[at + 2] = halve(d[at + 2]);
  }
}

}  // namespace

int halve_bmp_bytes(unsigned char* d, size_t size) {
  if (size < 2 || d[0] != 'B' || d[1] != 'M') return 0;
  // Smaller (OS/2 core) headers keep their fields elsewhere.
  if (field(d, size, 14, 4) < 40) return 0;
  switch (field(d, size, 28, 2)) {
    case 24:
      halve_24bit(d, size);
      return 1;
    case 8:
      halve_palette(d, size);
      return 1;
    default:
      return 0;
  }
}

int halve_bmp_file(const char* path) {
  file_mapping file(path);
  return file.data() && halve_bmp_bytes(file.data(), file.size());
}
