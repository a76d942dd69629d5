// PNG converter: decodes the whole image with libpng, halving red and green as
// the rows are decoded, and encodes it into a new file that replaces the old.
// The only file that includes <png.h>.
#include <png.h>

#include "../platform/platform.h"
#include "recolour.h"

namespace {

void ignore_warning(png_structp, png_const_charp) {}

// With a transparent-colour key, a halved opaque pixel could come to equal
// the key and vanish. A key whose red is in the upper half of its range can
// never be the result of halving, so transparent pixels are given that one.
png_color_16 rekeyed(const png_color_16& key, int depth) {
  png_color_16 out = key;
  out.red = static_cast<png_uint_16>((1u << (depth - 1)) + (key.red >> 1));
  out.green = static_cast<png_uint_16>(key.green >> 1);
  return out;
}

// The transparent-colour key of an RGB image, when it has one in range.
const png_color_16* rgb_key(png_structp png, png_infop info) {
  png_color_16p key = nullptr;
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB ||
      !png_get_tRNS(png, info, nullptr, nullptr, &key) || !key)
    return nullptr;
  unsigned most = (1u << png_get_bit_depth(png, info)) - 1;
  if (key->red > most || key->green > most || key->blue > most) return nullptr;
  return key;
}

unsigned sample(png_const_bytep p, int depth) { return depth == 8 ? p[0] : p[0] << 8 | p[1]; }

void set_sample(png_bytep p, int depth, unsigned v) {
  if (depth == 16) *p++ = static_cast<png_byte>(v >> 8);
  *p = static_cast<png_byte>(v);
}

// Halves red and green sample by sample: for 16-bit rows, and for rows whose
// transparent pixels get the new key instead.
void halve_samples(png_bytep p, png_uint_32 width, int channels, int depth,
                   const png_color_16* key) {
  const int n = depth / 8;
  png_color_16 to = key ? rekeyed(*key, depth) : png_color_16{};
  for (png_uint_32 i = 0; i < width; ++i, p += channels * n) {
    unsigned r = sample(p, depth), g = sample(p + n, depth);
    if (key && r == key->red && g == key->green && sample(p + 2 * n, depth) == key->blue) {
      set_sample(p, depth, to.red);
      set_sample(p + n, depth, to.green);
    } else {
      set_sample(p, depth, r >> 1);
      set_sample(p + n, depth, g >> 1);
    }
  }
}

// The row step libpng calls for every decoded row (for every reduced row of
// each pass of an interlaced image, so each pixel is halved once). Grey rows
// have no red and green of their own; palette rows hold indices only.
void halve_rg_row(png_structp png, png_row_infop row_info, png_bytep row) {
  if (!png || !row_info) return;
  int channels;
  if (row_info->color_type == PNG_COLOR_TYPE_RGB)
    channels = 3;
  else if (row_info->color_type == PNG_COLOR_TYPE_RGB_ALPHA)
    channels = 4;
  else
    return;
  const png_color_16* key = rgb_key(png, static_cast<png_infop>(png_get_user_transform_ptr(png)));
  if (row_info->bit_depth == 8 && !key)
    (channels == 3 ? halve_rgb_pixels : halve_rgba_pixels)(row, row_info->width);
  else
    halve_samples(row, row_info->width, channels, row_info->bit_depth, key);
}

// Gives the record the key that the row step gave the transparent pixels.
void rekey_transparency(png_structp png, png_infop info) {
  const png_color_16* key = rgb_key(png, info);
  if (!key) return;
  png_color_16 to = rekeyed(*key, png_get_bit_depth(png, info));
  png_set_tRNS(png, info, nullptr, 0, &to);
}

// A paletted image keeps its colours in the palette; the pixels are indices.
void halve_palette(png_structp png, png_infop info) {
  png_colorp palette;
  int entries = 0;
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE ||
      !png_get_PLTE(png, info, &palette, &entries))
    return;
  png_color halved[PNG_MAX_PALETTE_LENGTH];
  for (int i = 0; i < entries && i < PNG_MAX_PALETTE_LENGTH; ++i)
    halved[i] = {halve(palette[i].red), halve(palette[i].green), palette[i].blue};
  png_set_PLTE(png, info, halved, entries);
}

// Reads the whole image into `info`. Only trivially destructible locals live
// here: libpng's errors longjmp back to the setjmp below.
int read_png(png_structp png, png_infop info, FILE* file) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_init_io(png, file);
  png_set_user_transform_info(png, info, 0, 0);
  png_set_read_user_transform_fn(png, halve_rg_row);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  rekey_transparency(png, info);
  halve_palette(png, info);
  return 1;
}

// Encodes the image in `info` to `file` at libpng's default settings.
int write_png(png_infop info, FILE* file) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
  if (!png) return 0;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, nullptr);
    return 0;
  }
  png_init_io(png, file);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, nullptr);
  return 1;
}

}  // namespace

int halve_png_file(const char* path) {
  FILE* in = fopen(path, "rb");
  if (!in) return 0;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  int ok = info && read_png(png, info, in);
  fclose(in);
  if (ok) {
    replacement out(path);
    ok = out.stream() && write_png(info, out.stream()) && out.commit();
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}
