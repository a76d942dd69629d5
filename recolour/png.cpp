// PNG converter: decodes the image row by row with libpng, halving red and
// green as each row is decoded, and encodes it into a new file that replaces
// the old one.
// The only file that includes <png.h>.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "../platform/platform.h"
#include "recolour.h"

namespace {

void ignore_warning(png_structp, png_const_charp) {}

// The line libpng's own error handler would print for this call, kept for the
// caller instead. libpng's messages are at most about 200 characters.
struct error_line {
  char text[512];
};

// Keeps libpng's error line and jumps back to the setjmp of the failing phase.
void keep_error(png_structp png, png_const_charp message) {
  auto* line = static_cast<error_line*>(png_get_error_ptr(png));
  size_t used = strlen(line->text);
  snprintf(line->text + used, sizeof line->text - used, "libpng error: %s\n",
           message ? message : "undefined");
  png_longjmp(png, 1);
}

// With a transparent-colour key, a halved opaque pixel could come to equal
// the key and vanish. A key whose red is in the upper half of its range can
// never be the result of halving, so transparent pixels are given that one.
png_color_16 rekeyed(const png_color_16& key, int depth) {
  png_color_16 out = key;
  out.red = static_cast<png_uint_16>((1u << (depth - 1)) + (key.red >> 1));
  out.green = static_cast<png_uint_16>(key.green >> 1);
  return out;
}

// The transparent-colour key an RGB image had when it was read, if any: the
// row step looks for it while the record already holds the new one.
struct original_key {
  int known;
  png_color_16 key;
};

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
  auto* original = static_cast<const original_key*>(png_get_user_transform_ptr(png));
  const png_color_16* key = original->known ? &original->key : nullptr;
  if (row_info->bit_depth == 8 && !key)
    (channels == 3 ? halve_rgb_pixels : halve_rgba_pixels)(row, row_info->width);
  else
    halve_samples(row, row_info->width, channels, row_info->bit_depth, key);
}

// Keeps the image's key for the row step and gives the record the key that
// the row step gives the transparent pixels.
void rekey_transparency(png_structp png, png_infop info, original_key* original) {
  const png_color_16* key = rgb_key(png, info);
  if (!key) return;
  *original = {1, *key};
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

// The chunks of an animation, which libpng does not know: it would drop
// them, and with them every frame but the first.
const png_byte animation_chunks[] = "acTL\0fcTL\0fdAT";

// True when the chunks read so far hold one of an animation's.
bool animated(png_structp png, png_infop info) {
  png_unknown_chunkp chunks;
  int count = png_get_unknown_chunks(png, info, &chunks);
  for (int i = 0; i < count; ++i)
    for (size_t at = 0; at < sizeof animation_chunks; at += 5)
      if (memcmp(chunks[i].name, animation_chunks + at, 4) == 0) return true;
  return false;
}

// Reads the image's chunks up to its pixels into `info`, sets up the row step
// and halves the palette and the key; refuses an animated image. Only
// trivially destructible locals here: libpng's errors longjmp back to the
// setjmp below.
int read_head(png_structp png, png_infop info, FILE* file, original_key* original) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_init_io(png, file);
  png_set_user_transform_info(png, original, 0, 0);
  png_set_read_user_transform_fn(png, halve_rg_row);
  // Kept as a chunk libpng does not know, eXIf is written once, where it
  // was; libpng writes a known one both before and after the image data.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS,
                              reinterpret_cast<png_const_bytep>("eXIf"), 1);
  // An animation announces itself before the image data (acTL, and fcTL for
  // a first frame that is the image); past it, its chunks are dropped as
  // any unknown chunk is.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, animation_chunks, 3);
  png_read_info(png, info);
  if (animated(png, info)) return 0;
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, animation_chunks, 3);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  rekey_transparency(png, info, original);
  halve_palette(png, info);
  return 1;
}

// Decodes the pixels row by row (pass by pass when interlaced) and encodes
// each row as it comes, at libpng's default settings, so that a row is still
// in the cache when it is compressed. `row` holds one whole row: the writer
// takes from it only the pixels of the pass the reader has just put there.
// Errors of either structure longjmp back here.
int copy_pixels(png_structp read, png_infop info, png_structp write, FILE* out, png_bytep row) {
  if (setjmp(png_jmpbuf(read))) return 0;
  if (setjmp(png_jmpbuf(write))) return 0;
  png_init_io(write, out);
  png_write_info(write, info);
  int passes = png_set_interlace_handling(write);
  png_uint_32 height = png_get_image_height(read, info);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(read, row, nullptr);
      png_write_row(write, row);
    }
  png_read_end(read, info);
  png_write_end(write, info);
  return 1;
}

// Encodes the image, as its rows are decoded, into `out`.
int encode(png_structp read, png_infop info, FILE* out, error_line* error) {
  std::vector<png_byte> row(png_get_rowbytes(read, info));
  png_structp write =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, error, keep_error, ignore_warning);
  if (!write) return 0;
  int ok = copy_pixels(read, info, write, out, row.data());
  png_destroy_write_struct(&write, nullptr);
  return ok;
}

// The whole conversion; libpng's error line, if any, is left in `error`.
int halve_png(const char* path, error_line* error) {
  // A larger read buffer than stdio's own 4 KiB: fewer system calls. (The
  // output keeps stdio's, so that a full disk shows as libpng's write error.)
  std::vector<char> in_buffer(1 << 16);
  std::unique_ptr<FILE, int (*)(FILE*)> in(open_regular_file(path), fclose);
  if (!in) return 0;
  setvbuf(in.get(), in_buffer.data(), _IOFBF, in_buffer.size());
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, error, keep_error, ignore_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  original_key original = {};
  int ok = info && read_head(png, info, in.get(), &original);
  if (ok) {
    replacement out(path);
    ok = out.stream() && encode(png, info, out.stream(), error);
    in.reset();  // Windows replaces no file that is still open
    ok = ok && out.commit();
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

}  // namespace

int halve_png_file(const char* path, std::string* errors) {
  error_line error = {};
  int ok = halve_png(path, &error);
  if (errors)
    errors->append(error.text);
  else
    fputs(error.text, stderr);
  return ok;
}
