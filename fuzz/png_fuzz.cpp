// Fuzz target: the PNG converter (halve_png_file) on arbitrary file contents.
// A 0 result must leave the file byte for byte; a 1 result must leave a PNG
// that decodes to the same kind of image, with red and green halved.
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../recolour/recolour.h"
#include "scratch.h"

namespace {

struct image {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  bool has_key = false;
  std::vector<uint8_t> samples;  // the rows, packed as stored, without filter bytes
};

void quiet_warning(png_structp, png_const_charp) {}

// Ends the read without libpng's message on standard error.
void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// libpng's errors longjmp back here: only trivially destructible locals.
bool read_into(png_structp png, png_infop info, FILE* f) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

// Decodes the scratch file with libpng and no transforms.
bool decode(image& out) {
  FILE* f = fopen(scratch_path().c_str(), "rb");
  if (!f) abort();
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  png_infop info = png_create_info_struct(png);
  bool ok = read_into(png, info, f);
  fclose(f);
  if (ok) {
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    out.color_type = png_get_color_type(png, info);
    out.interlace = png_get_interlace_type(png, info);
    out.has_key = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_size_t row_bytes = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (png_uint_32 y = 0; y < out.height; ++y)
      out.samples.insert(out.samples.end(), rows[y], rows[y] + row_bytes);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Gives every whole chunk after the signature its right checksum, so that
// mutations reach the chunks' contents instead of stopping at the checksum.
void fix_checksums(std::vector<uint8_t>& file) {
  for (size_t at = 8; at + 12 <= file.size();) {
    uint32_t length = be32(&file[at]);
    if (length > file.size() - at - 12) return;
    uLong crc = crc32(0, &file[at + 4], static_cast<uInt>(length + 4));
    for (int i = 0; i < 4; ++i)
      file[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

void fail(const char* what) {
  fprintf(stderr, "PNG converter: %s\n", what);
  abort();
}

// Checks the converted image against the one read before the call.
void check_converted(const image& before, const image& after) {
  if (after.width != before.width || after.height != before.height ||
      after.bit_depth != before.bit_depth || after.color_type != before.color_type ||
      after.interlace != before.interlace)
    fail("the image header changed");
  if (after.samples.size() != before.samples.size()) fail("the image size changed");
  // 8-bit RGB without a transparent-colour key: red and green halved, blue kept.
  if (before.color_type == PNG_COLOR_TYPE_RGB && before.bit_depth == 8 && !before.has_key)
    for (size_t i = 0; i < before.samples.size(); ++i)
      if (after.samples[i] != (i % 3 == 2 ? before.samples[i] : before.samples[i] >> 1))
        fail("a sample is not halved by the rule");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // An odd last byte asks for right checksums; an even one keeps them as given.
  std::vector<uint8_t> file(bytes, bytes + size);
  if (size > 0 && bytes[size - 1] & 1) fix_checksums(file);
  write_scratch(file.data(), file.size());
  image before, after;
  bool decodes = decode(before);
  int result = halve_png_file(scratch_path().c_str());
  if (!scratch_strays().empty()) fail("a temporary file was left behind");
  if (!result) {
    if (read_scratch() != file) fail("0 result but the file changed");
    return 0;
  }
  if (!decodes) fail("converted a file that does not decode");
  if (!decode(after)) fail("the converted file does not decode");
  check_converted(before, after);
  return 0;
}
