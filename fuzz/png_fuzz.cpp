// Fuzz target: the PNG converter (halve_png_file) on arbitrary file contents.
// A 0 result must leave the file byte for byte; a 1 result must leave a PNG
// that decodes to the same kind of image, with red and green halved. The
// image data compressed whole (read by kelvor, or by libpng when interlaced)
// and streamed (read and written by libpng) must give the same result, the
// same messages, and files that differ only in how the image data is
// filtered and compressed; but for image data that only libdeflate's
// decoder takes.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../recolour/recolour.h"
#include "scratch.h"

namespace {

struct image {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  std::vector<uint8_t> samples;  // the rows, packed as stored, without filter bytes
  std::vector<png_color> palette;
  std::vector<uint8_t> palette_alpha;
  bool has_key = false;
  png_color_16 key{};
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
    png_colorp palette;
    int entries;
    if (png_get_PLTE(png, info, &palette, &entries)) out.palette.assign(palette, palette + entries);
    png_bytep alpha;
    int alphas;
    png_color_16p key;
    if (png_get_tRNS(png, info, &alpha, &alphas, &key)) {
      if (out.color_type == PNG_COLOR_TYPE_PALETTE)
        out.palette_alpha.assign(alpha, alpha + alphas);
      else if (std::max({key->red, key->green, key->blue}) < 1u << out.bit_depth)
        out.has_key = true, out.key = *key;  // a key out of range catches no pixel: no key
    }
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

// Where each chunk after the signature starts, up to the first that the
// file cuts short.
std::vector<size_t> whole_chunks(const std::vector<uint8_t>& file) {
  std::vector<size_t> starts;
  for (size_t at = 8; at + 12 <= file.size() && be32(&file[at]) <= file.size() - at - 12;
       at += size_t{12} + be32(&file[at]))
    starts.push_back(at);
  return starts;
}

// Gives the zlib stream of the first run of IDAT chunks the Adler-32 of the
// data it inflates to (zlib, the check left out), so that mutations of the
// compressed data reach the rows instead of stopping at the checksum.
void fix_adler(std::vector<uint8_t>& file) {
  std::vector<size_t> at;  // where the IDAT chunks' data start, and end
  for (size_t chunk : whole_chunks(file)) {
    bool idat = memcmp(&file[chunk + 4], "IDAT", 4) == 0;
    if (idat) at.insert(at.end(), {chunk + 8, chunk + 8 + be32(&file[chunk])});
    if (!idat && !at.empty()) break;
  }
  std::vector<uint8_t> stream, out(1 << 16);
  for (size_t i = 0; i < at.size(); i += 2)
    stream.insert(stream.end(), &file[at[i]], &file[at[i + 1]]);
  z_stream z = {};
  if (stream.size() < 6 || inflateInit(&z) != Z_OK) return;
  inflateValidate(&z, 0);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  uLong adler = adler32(0, nullptr, 0), total = 0;
  int status = Z_OK;
  while (status == Z_OK && total < (uLong{64} << 20)) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = inflate(&z, Z_NO_FLUSH);
    adler = adler32(adler, out.data(), static_cast<uInt>(out.size() - z.avail_out));
    total += out.size() - z.avail_out;
  }
  size_t end = stream.size() - z.avail_in;  // the stream's end, its checksum included
  inflateEnd(&z);
  if (status != Z_STREAM_END) return;
  // The checksum's four bytes, wherever the chunks put them.
  for (size_t i = 0, seen = 0; i < at.size(); seen += at[i + 1] - at[i], i += 2)
    for (size_t b = std::max(seen, end - 4); b < std::min(end, seen + at[i + 1] - at[i]); ++b)
      file[at[i] + b - seen] = static_cast<uint8_t>(adler >> (24 - 8 * (b - (end - 4))));
}

// Gives every whole chunk after the signature its right checksum, so that
// mutations reach the chunks' contents instead of stopping at the checksum.
void fix_checksums(std::vector<uint8_t>& file) {
  for (size_t at : whole_chunks(file)) {
    uint32_t length = be32(&file[at]);
    uLong crc = crc32(0, &file[at + 4], static_cast<uInt>(length + 4));
    for (int i = 0; i < 4; ++i)
      file[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  }
}

// True when a header declares an image too large to decode here: libpng
// allocates every row before it reads any data, so a few bytes can ask for
// gigabytes. (kelvor fails such a file cleanly when memory runs out.) The
// header need not be the first chunk: libpng reads unknown ones before it.
bool too_large(const std::vector<uint8_t>& file) {
  for (size_t at = 8; at + 8 + 8 <= file.size(); at += size_t{12} + be32(&file[at])) {
    if (memcmp(&file[at + 4], "IHDR", 4) != 0) continue;
    uint64_t width = be32(&file[at + 8]), height = be32(&file[at + 12]);
    if (width * height > (uint64_t{4} << 20)) return true;  // at most 8 bytes a pixel: 32 MB
  }
  return false;
}

void fail(const char* what) {
  fprintf(stderr, "PNG converter: %s\n", what);
  abort();
}

unsigned sample(const std::vector<uint8_t>& samples, size_t i, int depth) {
  return depth == 8 ? samples[i] : samples[2 * i] << 8 | samples[2 * i + 1];
}

// Red, green and blue of every pixel of an RGB image: red and green halved,
// all else kept; with a transparent-colour key, the transparent pixels are
// those at the new key, and no others.
void check_rgb(const image& before, const image& after, int channels) {
  if (after.has_key != before.has_key) fail("the transparent-colour key came or went");
  size_t pixels = size_t{before.width} * before.height;
  int depth = before.bit_depth;
  for (size_t p = 0; p < pixels; ++p) {
    size_t i = p * channels;
    unsigned r = sample(before.samples, i, depth), g = sample(before.samples, i + 1, depth),
             b = sample(before.samples, i + 2, depth);
    unsigned r2 = sample(after.samples, i, depth), g2 = sample(after.samples, i + 1, depth),
             b2 = sample(after.samples, i + 2, depth);
    for (int c = 3; c < channels; ++c)
      if (sample(after.samples, i + c, depth) != sample(before.samples, i + c, depth))
        fail("alpha changed");
    bool was_key =
        before.has_key && r == before.key.red && g == before.key.green && b == before.key.blue;
    bool is_key =
        after.has_key && r2 == after.key.red && g2 == after.key.green && b2 == after.key.blue;
    if (was_key != is_key) fail("a pixel's transparency changed");
    if (!was_key && (r2 != r >> 1 || g2 != g >> 1 || b2 != b)) fail("a pixel is not halved");
  }
}

// The same samples in every row, not counting the bits that pad a row of
// 1, 2 or 4-bit samples to a whole byte (libpng need not keep them).
bool same_pixels(const image& before, const image& after) {
  const int channels = before.color_type == PNG_COLOR_TYPE_RGB          ? 3
                       : before.color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : before.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                        : 1;
  size_t bits = size_t{before.width} * channels * before.bit_depth;
  size_t row = (bits + 7) / 8;
  uint8_t last = static_cast<uint8_t>(bits % 8 ? 0xFF00 >> bits % 8 : 0xFF);
  for (size_t at = 0; at < before.samples.size(); at += row) {
    if (!std::equal(&before.samples[at], &before.samples[at + row - 1], &after.samples[at]))
      return false;
    if ((before.samples[at + row - 1] ^ after.samples[at + row - 1]) & last) return false;
  }
  return true;
}

// Checks the converted image against the one read before the call.
void check_converted(const image& before, const image& after) {
  if (after.width != before.width || after.height != before.height ||
      after.bit_depth != before.bit_depth || after.color_type != before.color_type ||
      after.interlace != before.interlace)
    fail("the image header changed");
  if (after.samples.size() != before.samples.size()) fail("the image size changed");
  switch (before.color_type) {
    case PNG_COLOR_TYPE_RGB:
      return check_rgb(before, after, 3);
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return check_rgb(before, after, 4);
    case PNG_COLOR_TYPE_PALETTE:
      if (after.palette.size() != before.palette.size()) fail("the palette changed size");
      for (size_t i = 0; i < before.palette.size(); ++i)
        if (after.palette[i].red != before.palette[i].red >> 1 ||
            after.palette[i].green != before.palette[i].green >> 1 ||
            after.palette[i].blue != before.palette[i].blue)
          fail("a palette entry is not halved");
      if (after.palette_alpha != before.palette_alpha) fail("the palette's alpha changed");
      [[fallthrough]];
    default:  // grey images, and the indices of paletted ones, stay as they were
      if (!same_pixels(before, after)) fail("samples changed");
  }
}

// A PNG file's chunks other than IDAT up to IEND, whole and in order, with
// the run of IDAT chunks as one "IDAT" entry; the data of the IDAT chunks;
// and the bytes after IEND.
struct png_parts {
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<uint8_t> idat, after_end;
};

png_parts parts_of(const std::vector<uint8_t>& file) {
  png_parts parts;
  const std::vector<uint8_t> idat_entry = {'I', 'D', 'A', 'T'};
  size_t at = 8;
  for (bool end = false; !end;) {
    if (file.size() < 12 || at > file.size() - 12) fail("the file ends before IEND");
    size_t length = be32(&file[at]);
    if (length > file.size() - at - 12) fail("a chunk runs past the end of the file");
    if (memcmp(&file[at + 4], "IDAT", 4) != 0)
      parts.chunks.emplace_back(&file[at], &file[at + 12 + length]);
    else if (parts.chunks.empty() || parts.chunks.back() != idat_entry)
      parts.chunks.push_back(idat_entry);
    if (memcmp(&file[at + 4], "IDAT", 4) == 0)
      parts.idat.insert(parts.idat.end(), &file[at + 8], &file[at + 8 + length]);
    end = memcmp(&file[at + 4], "IEND", 4) == 0;
    at += 12 + length;
  }
  parts.after_end.assign(file.begin() + at, file.end());
  return parts;
}

// The image data of a converted file inflated; it must inflate whole.
std::vector<uint8_t> inflated(std::vector<uint8_t> idat) {
  std::vector<uint8_t> rows(1 << 16);
  z_stream z = {};
  if (inflateInit(&z) != Z_OK) abort();
  z.next_in = idat.data();
  z.avail_in = static_cast<uInt>(idat.size());
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.total_out == rows.size()) rows.resize(rows.size() * 2);
    z.next_out = rows.data() + z.total_out;
    z.avail_out = static_cast<uInt>(rows.size() - z.total_out);
    status = inflate(&z, Z_NO_FLUSH);
  }
  rows.resize(z.total_out);
  inflateEnd(&z);
  if (status != Z_STREAM_END) fail("the image data does not inflate");
  return rows;
}

// Every chunk of the old file comes through in its place: byte for byte but
// the image data and those whose colours or key change (PLTE, sPLT, tRNS),
// which keep their size; and so do the bytes after IEND.
void check_chunks(const png_parts& before, const png_parts& after) {
  if (after.chunks.size() != before.chunks.size()) fail("a chunk came or went");
  for (size_t i = 0; i < before.chunks.size(); ++i) {
    const std::vector<uint8_t>&old = before.chunks[i], &now = after.chunks[i];
    const bool changes =
        old.size() >= 8 && (memcmp(&old[4], "PLTE", 4) == 0 || memcmp(&old[4], "sPLT", 4) == 0 ||
                            memcmp(&old[4], "tRNS", 4) == 0);
    if (changes ? now.size() != old.size() || !std::equal(&old[4], &old[8], &now[4]) : now != old)
      fail("a chunk changed or moved");
  }
  if (after.after_end != before.after_end) fail("the bytes after IEND changed");
}

// zlib's messages for streams that libdeflate's decoder takes as it reads
// them and zlib refuses: a length or distance code past the ones deflate
// has, a code's unused codeword, a run of code lengths past the last one,
// too many of them, an incomplete code for the code lengths.
bool only_libdeflate_takes(const std::string& streamed_errors) {
  for (const char* message :
       {"invalid literal/length code", "invalid distance code", "invalid bit length repeat",
        "too many length or distance symbols", "invalid code lengths set"})
    if (streamed_errors == std::string("libpng error: IDAT: ") + message + "\n") return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // An odd last byte asks for right checksums, the Adler-32 of the image
  // data too when its bit 1 is set; an even one keeps them as given.
  std::vector<uint8_t> file(bytes, bytes + size);
  if (size > 0 && bytes[size - 1] & 1) {
    if (bytes[size - 1] & 2) fix_adler(file);
    fix_checksums(file);
  }
  if (too_large(file)) return -1;  // not kept in the corpus
  write_scratch(file.data(), file.size());
  image before, after;
  bool decodes = decode(before);
  std::string streamed_errors, errors;
  int streamed = halve_png_file(scratch_path().c_str(), &streamed_errors, 0);
  std::vector<uint8_t> streamed_file = read_scratch();
  write_scratch(file.data(), file.size());
  int result = halve_png_file(scratch_path().c_str(), &errors);
  if (!scratch_strays().empty()) fail("a temporary file was left behind");
  if (result == 1 && streamed == 0 && only_libdeflate_takes(streamed_errors)) {
    if (streamed_file != file) fail("0 result but the file changed");
    if (!decode(after)) fail("the converted file does not decode");
    return 0;
  }
  if (result != streamed || errors != streamed_errors)
    fail("compressed whole and streamed, the results or messages differ");
  if (!result) {
    if (read_scratch() != file || streamed_file != file) fail("0 result but the file changed");
    return 0;
  }
  if (!decodes) fail("converted a file that does not decode");
  if (!decode(after)) fail("the converted file does not decode");
  check_converted(before, after);
  png_parts whole = parts_of(read_scratch()), libpng = parts_of(streamed_file);
  if (whole.chunks != libpng.chunks || whole.after_end != libpng.after_end)
    fail("the chunks other than the image data differ");
  check_chunks(parts_of(file), whole);
  inflated(whole.idat);
  inflated(libpng.idat);
  // The rows may be filtered differently (kelvor keeps the old file's
  // filters where it reads the image data), never decode differently.
  image streamed_after;
  write_scratch(streamed_file.data(), streamed_file.size());
  if (!decode(streamed_after)) fail("the streamed file does not decode");
  if (!same_pixels(after, streamed_after)) fail("the two files' pixels differ");
  return 0;
}
