// Fuzz target: the bitmap converter on arbitrary file contents, checked byte
// for byte against a small model of the walks written here: the walk over a
// byte range (halve_bmp_bytes), the comparison of images (bmp_is_converted),
// and the file streamed through a buffer whose size the input's last byte
// picks (halve_bmp_file).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../recolour/recolour.h"
#include "scratch.h"

namespace {

// A little-endian field; bytes past the end read as 0.
uint32_t le(const uint8_t* d, size_t size, uint64_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i)
    if (at + i < size) v |= uint32_t{d[at + i]} << (8 * i);
  return v;
}

// Halves the value held in the bits of `mask` within `v`.
uint32_t halve_field(uint32_t v, uint32_t mask) {
  int shift = 0;
  while (!(mask >> shift & 1)) ++shift;
  uint32_t value = (v & mask) >> shift;
  return (v & ~mask) | ((value >> 1) << shift);
}

// True for a mask that is one unbroken run of set bits.
bool one_run(uint32_t mask) {
  uint32_t lowest = mask & (~mask + 1);
  return mask != 0 && ((mask + lowest) & mask) == 0;
}

// How each pixel of a row-walked image is edited.
struct pixel_edit {
  int bytes;                    // 2, 3 or 4
  uint32_t red = 0, green = 0;  // bit fields of the little-endian pixel; 0: bytes 1 and 2
};

// Edits every pixel that lies wholly inside the file: |height| rows of
// `width` pixels from the pixel data on, each row padded to 4 bytes.
void walk_rows(uint8_t* d, size_t size, pixel_edit edit) {
  int64_t width = static_cast<int32_t>(le(d, size, 18, 4));
  int64_t height = static_cast<int32_t>(le(d, size, 22, 4));
  if (width <= 0) return;
  uint64_t stride = (static_cast<uint64_t>(width) * edit.bytes + 3) / 4 * 4;
  uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
  uint64_t offset = le(d, size, 10, 4);
  for (uint64_t r = 0; r < rows && offset + r * stride < size; ++r)
    for (uint64_t x = 0, p = offset + r * stride; x < uint64_t(width) && p + edit.bytes <= size;
         ++x, p += edit.bytes) {
      if (!edit.red) {
        d[p + 1] >>= 1;
        d[p + 2] >>= 1;
        continue;
      }
      uint32_t v = halve_field(halve_field(le(d, size, p, edit.bytes), edit.red), edit.green);
      for (int b = 0; b < edit.bytes; ++b) d[p + b] = static_cast<uint8_t>(v >> (8 * b));
    }
}

// Halves green and red of palette entries (4 bytes each, after the info
// header): colours-used of them (0, or more than the bit count allows: all),
// each wholly before the pixel data and the end of the file.
void walk_palette(uint8_t* d, size_t size, int bits) {
  uint64_t most = uint64_t{1} << bits, used = le(d, size, 46, 4);
  uint64_t entries = used == 0 || used > most ? most : used;
  uint64_t first = 14 + uint64_t{le(d, size, 14, 4)}, end = le(d, size, 10, 4);
  for (uint64_t e = first; e < first + 4 * entries && e + 4 <= end && e + 4 <= size; e += 4) {
    d[e + 1] >>= 1;
    d[e + 2] >>= 1;
  }
}

// Bit-field masks (after the 40-byte info header) that can be halved: two
// disjoint unbroken runs within the pixel.
bool field_masks(const uint8_t* d, size_t size, int bits, pixel_edit& edit) {
  uint32_t compression = le(d, size, 30, 4);
  if (compression == 0 && bits == 16) {
    edit.red = 0x7C00;  // 5-5-5
    edit.green = 0x03E0;
    return true;
  }
  if (compression != 3 && compression != 6) return false;
  edit.red = le(d, size, 54, 4);
  edit.green = le(d, size, 58, 4);
  uint64_t pixel = (uint64_t{1} << bits) - 1;
  return one_run(edit.red) && one_run(edit.green) && !(edit.red & edit.green) &&
         edit.red <= pixel && edit.green <= pixel;
}

// True when the pixel data would start inside the file header, the info
// header, or the colour masks that follow a 40-byte info header (three for
// bit fields, four for bit fields with alpha).
bool pixels_inside_headers(const uint8_t* d, size_t size) {
  uint64_t info_end = 14 + uint64_t{le(d, size, 14, 4)};
  uint32_t compression = le(d, size, 30, 4);
  uint64_t masks_end = compression == 3 ? 66 : compression == 6 ? 70 : 0;
  uint64_t offset = le(d, size, 10, 4);
  return offset < info_end || offset < masks_end;
}

// Applies the walks to `d` as the converter must, and returns its result
// (0: a file it refuses, left unchanged).
int model(uint8_t* d, size_t size) {
  if (size < 2 || d[0] != 'B' || d[1] != 'M' || le(d, size, 14, 4) < 40) return 0;
  if (pixels_inside_headers(d, size)) return 0;
  int bits = static_cast<int>(le(d, size, 28, 2));
  uint32_t compression = le(d, size, 30, 4);
  pixel_edit edit{bits / 8};
  switch (bits) {
    case 24:
      if (compression != 0) return 0;
      walk_rows(d, size, edit);
      return 1;
    case 32:
    case 16:
      if (!(bits == 32 && compression == 0) && !field_masks(d, size, bits, edit)) return 0;
      walk_rows(d, size, edit);
      return 1;
    case 8:
    case 4:
    case 1:
      // Uncompressed, or run-length coded (8-bit: 1, 4-bit: 2).
      if (compression != 0 && !(bits == 8 && compression == 1) && !(bits == 4 && compression == 2))
        return 0;
      walk_palette(d, size, bits);
      return 1;
    default:
      return 0;
  }
}

void fail(const char* what, const char* message) {
  fprintf(stderr, "%s: %s\n", what, message);
  abort();
}

// Checks a result and the bytes it left against the model's.
void check(const char* what, int result, int expected_result, const std::vector<uint8_t>& out,
           const std::vector<uint8_t>& in, const std::vector<uint8_t>& expected) {
  if (result != expected_result)
    fail(what, result ? "result 1, the model's 0" : "result 0, the model's 1");
  if (out.size() != expected.size()) fail(what, "the file's size changed");
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] != expected[i]) {
      fprintf(stderr, "%s: byte %zu is %d, was %d, should be %d\n", what, i, out[i], in[i],
              expected[i]);
      abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> in(data, data + size);
  std::vector<uint8_t> expected = in;
  const int expected_result = model(expected.data(), size);
  // An allocation of exactly the file's size, so that AddressSanitizer
  // catches any access past its end.
  std::vector<uint8_t> walked = in;
  int result = halve_bmp_bytes(walked.data(), walked.size());
  check("bitmap walk", result, expected_result, walked, in, expected);
  // The comparison of images reads only inside both files, and takes the
  // walk's result for the converted file.
  const std::string original(in.begin(), in.end()), converted(expected.begin(), expected.end());
  if (bmp_is_converted(original, converted) != (expected_result ? 1 : -1))
    fail("bitmap comparison", "the walk's result is not taken for converted");
  bmp_is_converted(original, original);
  // The file converter; a refused file stays as it was, as the model's does.
  write_scratch(data, size);
  result = halve_bmp_file(scratch_path().c_str(), 64 + (size ? data[size - 1] : 0));
  if (!scratch_strays().empty()) fail("bitmap file", "a temporary file was left behind");
  check("bitmap file", result, expected_result, read_scratch(), in, expected);
  return 0;
}
