// Bitmap converter: edits a Windows bitmap in place through a mapping of the
// file, by its own header's geometry, without decoding it.
#include <algorithm>
#include <cstdint>

#include "../platform/platform.h"
#include "recolour.h"

namespace {

// A little-endian field; bytes past the end of the file read as 0.
uint32_t field(const unsigned char* d, size_t size, uint64_t offset, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | (offset + i < size ? d[offset + i] : 0);
  return v;
}

// The header fields the walks need.
struct header {
  uint64_t pixel_offset;
  uint32_t info_size;
  int64_t width, height;
  uint32_t bits, compression, colours_used;
  uint32_t red_mask, green_mask;  // as stored after the info header's first 40 bytes
};

header read_header(const unsigned char* d, size_t size) {
  return {field(d, size, 10, 4),
          field(d, size, 14, 4),
          static_cast<int32_t>(field(d, size, 18, 4)),
          static_cast<int32_t>(field(d, size, 22, 4)),
          field(d, size, 28, 2),
          field(d, size, 30, 4),
          field(d, size, 46, 4),
          field(d, size, 54, 4),
          field(d, size, 58, 4)};
}

// Calls halve_row(row, pixels) for every stored row, bottom-up or top-down
// alike, with the whole pixels of the row that lie inside the file.
template <typename F>
void for_each_row(unsigned char* d, size_t size, const header& h, F halve_row) {
  if (h.width <= 0 || h.height == 0) return;
  const uint64_t pixel_bytes = h.bits / 8;
  const uint64_t row_bytes = (static_cast<uint64_t>(h.width) * pixel_bytes + 3) & ~uint64_t{3};
  const uint64_t rows = static_cast<uint64_t>(h.height < 0 ? -h.height : h.height);
  for (uint64_t r = 0; r < rows; ++r) {
    uint64_t at = h.pixel_offset + r * row_bytes;
    if (at >= size) return;
    uint64_t inside = (size - at) / pixel_bytes;
    halve_row(d + at, static_cast<size_t>(std::min<uint64_t>(h.width, inside)));
  }
}

// Halves green and red of the first palette entries, ending where the pixel
// data or the file begins or ends. Colours-used 0 means the whole palette.
void halve_palette(unsigned char* d, size_t size, const header& h) {
  const uint64_t most = uint64_t{1} << h.bits;
  uint64_t count = h.colours_used == 0 || h.colours_used > most ? most : h.colours_used;
  uint64_t end = std::min<uint64_t>(size, h.pixel_offset);
  for (uint64_t at = 14 + uint64_t{h.info_size}; count > 0 && at + 4 <= end; at += 4, --count) {
    d[at + 1] = halve(d[at + 1]);
    d[at + 2] = halve(d[at + 2]);
  }
}

bool contiguous(uint32_t mask) {
  if (mask == 0) return false;
  while (!(mask & 1)) mask >>= 1;
  return (mask & (mask + 1)) == 0;
}

// The bits of a pixel that receive the bit above them when the red and the
// green field are each halved; the top bit of each field becomes 0.
uint32_t shifted_bits(uint32_t red, uint32_t green) {
  return (red >> 1 & red) | (green >> 1 & green);
}

// Halves the red and green fields of 16- or 32-bit pixels, v >> 1 within each
// field, keeping every other bit.
template <typename pixel>
void halve_fields(unsigned char* row, size_t pixels, uint32_t red, uint32_t green) {
  const uint32_t kept = ~(red | green), shifted = shifted_bits(red, green);
  for (size_t i = 0; i < pixels; ++i, row += sizeof(pixel)) {
    uint32_t v = field(row, sizeof(pixel), 0, sizeof(pixel));
    v = (v & kept) | (v >> 1 & shifted);
    for (size_t b = 0; b < sizeof(pixel); ++b) row[b] = static_cast<unsigned char>(v >> 8 * b);
  }
}

// The red and green masks of a 16- or 32-bit image: the stored bit fields, or
// the 5-5-5 layout of an uncompressed 16-bit one. False when they cannot be
// halved as fields.
bool colour_masks(const header& h, uint32_t& red, uint32_t& green) {
  if (h.compression == 0) {
    red = 0x7C00;
    green = 0x03E0;
    return true;
  }
  red = h.red_mask;
  green = h.green_mask;
  const uint64_t pixel_max = (uint64_t{1} << h.bits) - 1;
  return (h.compression == 3 || h.compression == 6) && contiguous(red) && contiguous(green) &&
         !(red & green) && red <= pixel_max && green <= pixel_max;
}

}  // namespace

int halve_bmp_bytes(unsigned char* d, size_t size) {
  if (size < 2 || d[0] != 'B' || d[1] != 'M') return 0;
  const header h = read_header(d, size);
  // Smaller (OS/2 core) headers keep their fields elsewhere.
  if (h.info_size < 40) return 0;
  uint32_t red, green;
  switch (h.bits) {
    case 24:
      if (h.compression != 0) return 0;
      for_each_row(d, size, h, halve_bgr_pixels);
      return 1;
    case 32:
      if (h.compression == 0) {
        for_each_row(d, size, h, halve_bgra_pixels);
        return 1;
      }
      if (!colour_masks(h, red, green)) return 0;
      for_each_row(d, size, h, [=](unsigned char* row, size_t n) {
        halve_fields<uint32_t>(row, n, red, green);
      });
      return 1;
    case 16:
      if (!colour_masks(h, red, green)) return 0;
      for_each_row(d, size, h, [=](unsigned char* row, size_t n) {
        halve_fields<uint16_t>(row, n, red, green);
      });
      return 1;
    case 8:
    case 4:
    case 1: {
      // Run-length data (8-bit: 1, 4-bit: 2) holds indices too.
      const uint32_t rle = h.bits == 8 ? 1 : h.bits == 4 ? 2 : 0;
      if (h.compression != 0 && (rle == 0 || h.compression != rle)) return 0;
      halve_palette(d, size, h);
      return 1;
    }
    default:
      return 0;
  }
}

int halve_bmp_file(const char* path) {
  file_mapping file(path);
  return file.data() && halve_bmp_bytes(file.data(), file.size());
}
