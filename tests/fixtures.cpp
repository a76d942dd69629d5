// Shared test helpers; see fixtures.h.
#include "fixtures.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

// Colour types 0 and 3 share the last case, one channel. Rows are packed without padding between
// them and rounded up to whole bytes: 10 pixels of 1-bit grey give (10 + 7) / 8 = 2 bytes.
// Widening width to size_t first keeps the product out of 32-bit arithmetic.
size_t test_image::row_bytes() const {
  int channels = color_type == 2 ? 3 : color_type == 6 ? 4 : color_type == 4 ? 2 : 1;
  return (size_t{width} * channels * bit_depth + 7) / 8;
}

// The same seed gives the same bytes on each platform, since the standard fixes the output of
// mt19937. The bit depth stays at the default of test_image.
test_image noise_image(uint32_t width, uint32_t height, int color_type, uint32_t seed) {
  test_image image;
  image.width = width;
  image.height = height;
  image.color_type = color_type;
  std::mt19937 random(seed);
  // row_bytes() reads the width and colour type, so both must be set before this.
  image.rows.resize(image.row_bytes() * height);
  for (auto& b : image.rows) b = static_cast<unsigned char>(random());
  return image;
}

test_image noise_rgb(uint32_t width, uint32_t height, uint32_t seed) {
  return noise_image(width, height, 2, seed);
}

// Makes a 256-pixel-wide RGBA image that is the same on each call. The photo-like kind is a slow
// wave plus noise of -32 to 32; the other is flat 16x16 blocks in three levels. In the flat kind,
// x = 40, y = 20, c = 1 gives (2 + 1) % 3 = 0, so the value is 0 * 60 + 40 = 40.
test_image picture(bool photo_like, uint32_t height) {
  test_image image;
  image.width = 256;
  image.height = height;
  image.color_type = 6;
  image.rows.resize(image.row_bytes() * height);
  std::mt19937 random(11);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      for (uint32_t c = 0; c < 4; ++c) {
        double v = photo_like ? 70 + 30 * c + 40 * std::sin(0.02 * x + 0.01 * y + c) +
                                    int(random() % 65) - 32
                              : ((x / 16 + y / 16) % 3) * 60 + 40 * c;
        // The clamp matters at the dark end: channel 0 of the photo-like kind can reach 70 - 40 -
        // 32 = -2, which would otherwise wrap to a bright byte.
        image.rows[(size_t{y} * image.width + x) * 4 + c] =
            static_cast<unsigned char>(std::lround(std::fmin(255, std::fmax(0, v))));
      }
  return image;
}

namespace {

// Installed as the warning handler only. Errors keep libpng's default handler, which jumps to the
// setjmp point of encode or decode.
void quiet(png_structp, png_const_charp) {}

// Sets the text chunks one by one, with no object that a longjmp out of
// png_set_text would skip the destructor of.
void set_text(png_structp png, png_infop info, const std::vector<test_text>& entries) {
  for (const test_text& entry : entries) {
    // The zeroed length fields are fine because libpng measures the text itself, so a text ends at
    // its first NUL. It also copies key and text, so the entries need not outlive the call.
    png_text text = {};
    text.compression = entry.compression;
    text.key = const_cast<png_charp>(entry.key.c_str());
    text.text = const_cast<png_charp>(entry.text.c_str());
    png_set_text(png, info, &text, 1);
  }
}

// Encodes with libpng's own error recovery; only plain locals live here.
bool encode(FILE* f, const test_image& image, png_colorp palette, int entries, png_bytepp rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet);
  png_infop info = png_create_info_struct(png);
  // An error in a libpng call below lands here. Neither png nor info changes after this point, so
  // both still hold valid values for the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, image.color_type,
               image.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (entries) png_set_PLTE(png, info, palette, entries);
  // The first sample fills both red and grey, so one key array serves grey and RGB images; libpng
  // picks the member that fits the colour type.
  png_color_16 key{0, image.key[0], image.key[1], image.key[2], image.key[0]};
  if (image.has_key || !image.trns_alpha.empty())
    png_set_tRNS(png, info, image.trns_alpha.data(), static_cast<int>(image.trns_alpha.size()),
                 image.has_key ? &key : nullptr);
  // The first value also serves as the palette index, cut to a byte.
  png_color_16 bkgd{static_cast<png_byte>(image.bkgd[0]), image.bkgd[0], image.bkgd[1],
                    image.bkgd[2], image.bkgd[0]};
  if (image.has_bkgd) png_set_bKGD(png, info, &bkgd);
  set_text(png, info, image.text_before);
  png_write_info(png, info);
  png_write_image(png, rows);
  // Text set after png_write_info is written by png_write_end, behind the image data. Entries that
  // already went out before the image are not repeated.
  set_text(png, info, image.text_after);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Leaves png and info to the caller on success and on failure, so that take_image can still read
// the rows they own.
bool decode(FILE* f, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  // The identity transform keeps the samples in their stored format, so palette indices and low
  // bit depths survive the round trip.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

// Copies what kelvor may change out of a decoded record.
void take_image(png_structp png, png_infop info, test_image& image) {
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  image.color_type = png_get_color_type(png, info);
  image.bit_depth = png_get_bit_depth(png, info);
  image.interlace = png_get_interlace_type(png, info);
  png_bytepp rows = png_get_rows(png, info);
  // row_bytes() depends on the width, colour type and bit depth copied above, so those assignments
  // must come first.
  for (uint32_t y = 0; y < image.height; ++y)
    image.rows.insert(image.rows.end(), rows[y], rows[y] + image.row_bytes());
  png_colorp palette;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries))
    for (int i = 0; i < entries; ++i)
      image.plte.insert(image.plte.end(), {palette[i].red, palette[i].green, palette[i].blue});
  png_bytep alpha = nullptr;
  int alphas = 0;
  png_color_16p key = nullptr;
  if (png_get_tRNS(png, info, &alpha, &alphas, &key)) {
    // A palette image carries a list of alphas, which may be shorter than the palette; other types
    // carry a single colour key.
    if (image.color_type == PNG_COLOR_TYPE_PALETTE) {
      image.trns_alpha.assign(alpha, alpha + alphas);
    } else {
      image.has_key = true;
      // Mirrors encode: the first slot holds the grey level of a grey image and the red sample
      // otherwise.
      image.key[0] = image.color_type == 0 ? key->gray : key->red;
      image.key[1] = key->green;
      image.key[2] = key->blue;
    }
  }
  png_color_16p bkgd;
  if (png_get_bKGD(png, info, &bkgd)) {
    image.has_bkgd = true;
    image.bkgd[0] = image.color_type == 3   ? bkgd->index
                    : image.color_type == 0 ? bkgd->gray
                                            : bkgd->red;
    image.bkgd[1] = bkgd->green;
    image.bkgd[2] = bkgd->blue;
  }
}

}  // namespace

void write_png(const std::string& path, const test_image& image) {
  std::vector<png_color> palette;
  // Testing i + 2 avoids an unsigned underflow on an empty palette and ignores an incomplete last
  // triple: 7 bytes give 2 entries.
  for (size_t i = 0; i + 2 < image.plte.size(); i += 3)
    palette.push_back({image.plte[i], image.plte[i + 1], image.plte[i + 2]});
  std::vector<png_bytep> rows(image.height);
  // The pointers lead into image.rows, which must hold at least height * row_bytes() bytes.
  for (uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.rows.data()) + y * image.row_bytes();
  FILE* f = fopen(path.c_str(), "wb");
  bool ok = f && encode(f, image, palette.data(), static_cast<int>(palette.size()), rows.data());
  // Buffered data may reach the disk only on closing, so a failed fclose counts as a failed write.
  if (f && fclose(f) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

test_image read_png(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet);
  png_infop info = png_create_info_struct(png);
  bool ok = decode(f, png, info);
  // The file can be closed already, since decode has read the whole image into memory.
  fclose(f);
  test_image image;
  if (ok) take_image(png, info, image);
  png_destroy_read_struct(&png, &info, nullptr);
  // Thrown only after the libpng structures are destroyed, so a failed decode leaks nothing.
  if (!ok) throw std::runtime_error("cannot decode " + path);
  return image;
}

// Builds a BMP with a 14-byte file header, a 40-byte info header, the colour table or masks, and
// noise as pixels. A negative height is stored as given while its magnitude sizes the data; a
// width of zero or less gives no pixel data.
bytes make_bmp(int32_t width, int32_t height, int bits, uint32_t seed, uint32_t colours_used,
               uint32_t compression, const std::vector<uint32_t>& masks) {
  // Zero colours used means a full table: at 8 bits that is 4 * 256 = 1024 bytes, so the pixels
  // start at 54 + 1024 = 1078.
  uint32_t table = bits <= 8 ? 4 * (colours_used ? colours_used : 1u << bits) : 0;
  table += static_cast<uint32_t>(4 * masks.size());
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4 = 16
  // bytes.
  uint64_t row = ((uint64_t(width > 0 ? width : 0) * bits + 31) / 32) * 4;
  // Negating in 64 bits keeps the smallest int32_t height from overflowing.
  uint64_t pixels = row * uint64_t(height < 0 ? -int64_t{height} : height);
  uint32_t offset = 54 + table;
  bytes b(offset + pixels);
  std::mt19937 random(seed);
  // Colour table, pixels and row padding all become noise; the masks must therefore be written
  // after this.
  for (size_t i = 54; i < b.size(); ++i) b[i] = static_cast<unsigned char>(random());
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, static_cast<uint32_t>(b.size()));
  put32(b, 10, offset);
  put32(b, 14, 40);
  put32(b, 18, static_cast<uint32_t>(width));
  put32(b, 22, static_cast<uint32_t>(height));
  put16(b, 26, 1);
  put16(b, 28, static_cast<uint32_t>(bits));
  put32(b, 30, compression);
  for (size_t i = 0; i < masks.size(); ++i) put32(b, 54 + 4 * i, masks[i]);
  put32(b, 34, static_cast<uint32_t>(pixels));
  put32(b, 46, colours_used);
  return b;
}

// Writes the same picture with another header size, row order, gap and padding. It expects
// uncompressed rows, a 40-byte info header in the input, a width that is not negative, and an
// info_size of at least 40, since 54 header bytes are copied into the new header.
bytes reencoded_bmp(const bytes& bmp, const bmp_encoding& e) {
  const uint32_t offset = get32(bmp, 10), bits = bmp[28] | bmp[29] << 8,
                 compression = get32(bmp, 30);
  const int32_t width = static_cast<int32_t>(get32(bmp, 18)),
                height = static_cast<int32_t>(get32(bmp, 22));
  const size_t rows = static_cast<size_t>(std::abs(height)), pixel_bits = size_t(width) * bits,
               row = (pixel_bits + 31) / 32 * 4;
  bytes table(bmp.begin() + 54, bmp.begin() + offset), out(14 + e.info_size);
  std::copy(bmp.begin(), bmp.begin() + 54, out.begin());
  put32(out, 14, e.info_size);
  if (e.info_size > 40 && (compression == 3 || compression == 6)) {
    // A larger info header holds the bit fields itself.
    const size_t masks = std::min<size_t>(table.size(), 16);
    std::copy(table.begin(), table.begin() + masks, out.begin() + 54);
    // Masks moved into the header must leave the table, or they would appear twice.
    table.erase(table.begin(), table.begin() + masks);
  }
  if (e.info_size >= 108) put32(out, 70, 0x73524742);  // the sRGB colour space
  put32(out, 2, 0);
  put32(out, 6, 0x2A2A2A2A);
  put32(out, 34, 0);
  put32(out, 38, 2835);
  put32(out, 42, 2835);
  // The sign of the height tells the row order, so it is flipped together with the reversed
  // copying below.
  if (e.flip_rows) put32(out, 22, static_cast<uint32_t>(-height));
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), e.gap, 0x5A);
  // Set only once header, table and gap are in place, because the size so far is where the pixels
  // begin.
  put32(out, 10, static_cast<uint32_t>(out.size()));
  // Splits a row into whole bytes of pixels and leftover bits. With 5 pixels of 4 bits, full = 2
  // and part = 4: byte 2 keeps its upper four bits and takes the lower four from e.padding, and
  // byte 3 is padding entirely.
  const size_t full = pixel_bits / 8, part = pixel_bits % 8;
  for (size_t y = 0; y < rows; ++y) {
    const size_t from = offset + (e.flip_rows ? rows - 1 - y : y) * row, at = out.size();
    out.insert(out.end(), bmp.begin() + from, bmp.begin() + from + row);
    if (part)
      out[at + full] = static_cast<unsigned char>((out[at + full] & (0xFF00 >> part)) |
                                                  (e.padding & (0xFF >> part)));
    std::fill(out.begin() + at + full + (part ? 1 : 0), out.begin() + at + row, e.padding);
  }
  return out;
}

// Paths are UTF-8, on Windows too, so that tests can name files in any script.
bytes read_file(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(fs::u8path(path), std::ios::binary);
  // After a failed open this writes nothing and the stream stays failed, so the single check below
  // covers opening too.
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
  write_file(path, bytes(text.begin(), text.end()));
}

// Starts with a byte order mark and writes each code unit separately, so surrogate pairs pass
// through unchanged. Big-endian "A" becomes FE FF 00 41.
std::string utf16_bytes(const std::u16string& text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : text) {
    char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

// Looks at the entry itself and not at a link's target, so a dangling symbolic link counts as
// existing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::u8path(path), ec));
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir)))
    names.push_back(e.path().filename().u8string());
  // Directory iteration has no specified order; sorting makes the result comparable with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Little-endian, so 36 04 00 00 reads as 1078. The top byte is widened to unsigned first because
// shifting it by 24 as an int could overflow. The caller must ensure that four bytes exist at this
// position.
uint32_t get32(const bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// Drops the upper half of v, which put32 relies on when it writes a value in two steps.
void put16(bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}

void put32(bytes& b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

const char* const no_backup = ": could not backup!";
const char* const no_convert = ": could not convert!";
const char* const no_put_back = "And could not restore its backup!";
const char* const no_restore = ": could not restore!";

// Builds the expected console output: the entry, its messages, then a carriage return, blanks over
// the entry's length and another return, which wipe the line. "a.png" without messages gives
// "a.png", a return, five blanks and a return.
std::string shown(const std::string& entry, const std::vector<std::string>& messages) {
  std::string out = entry;
  for (const auto& m : messages) out += m + newline;
  return out + "\r" + std::string(entry.size(), ' ') + "\r";
}

const char* kelvor_exe() { return KELVOR_EXE; }

run_result run_kelvor(const std::string& args, const char* exe) {
  // The wait ends before output_of runs, so the output files are read only after the process has
  // finished.
  return output_of("kelvor", kelvor_process(args, exe).wait(), args);
}

run_result output_of(const std::string& output, int status, const std::string& args) {
  run_result r;
  r.status = status;
  // The paths are relative to the current directory, which scoped_temp_dir makes "work"; the
  // output files thus lie beside it and do not show up among a test's own files.
  bytes out = read_file("../" + output + ".out"), err = read_file("../" + output + ".err");
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  // In a sanitized build a report on standard error fails the calling test.
  if (r.err.find("Sanitizer") != std::string::npos ||
      r.err.find("runtime error:") != std::string::npos)
    throw std::runtime_error("kelvor " + args + ": " + r.err);
  return r;
}

scoped_temp_dir::scoped_temp_dir() {
  // A fresh name: creating the directory fails when another run has it.
  std::mt19937 random(std::random_device{}());
  fs::path parent;
  do {
    parent = fs::temp_directory_path() / ("kelvor-test-" + std::to_string(random()));
  } while (!fs::create_directory(parent));
  path_ = (parent / "work").string();
  fs::create_directory(path_);
  // Must be read before the switch below, since the destructor returns there. The current
  // directory belongs to the whole process, so these objects have to be nested, not interleaved.
  previous_ = fs::current_path().string();
  fs::current_path(path_);
}

scoped_temp_dir::~scoped_temp_dir() {
  // Leaves the directory first, because Windows does not delete a process's current directory.
  fs::current_path(previous_);
  // What a test made read-only (a read-only file on Windows cannot be
  // deleted) is made writable again first.
  std::error_code ec;
  fs::path parent = fs::path(path_).parent_path();
  // The work directory itself must be readable and enterable before the loop can walk into it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // With nofollow a link's target outside the tree keeps its permissions. Errors go to ec, so the
  // clean-up carries on without throwing.
  for (fs::recursive_directory_iterator i(parent, ec), end; i != end; i.increment(ec))
    fs::permissions(i->path(), fs::perms::owner_write,
                    fs::perm_options::add | fs::perm_options::nofollow, ec);
  fs::remove_all(parent, ec);
}

void make_data_tree() {
  for (const char* dir : {"data/images", "data/models/club/tex", "data/models/objects/tex",
                          "data/models/world/pirate/tex", "data/models/world/castle/tex",
                          "data/models/world/graveyard/tex", "data/models/world/WildWest/tex"})
    fs::create_directories(dir);
}

// Replaces the varying directory name after ".kelvor/replaced/" so that paths can be compared:
// "backup/.kelvor/replaced/123/a" becomes "backup/.kelvor/replaced/WHEN/a". Either slash is
// accepted, and the text may hold several paths.
std::string kept_path(const std::string& path) {
  auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  std::string out = path;
  for (size_t at = out.find("replaced"); at != std::string::npos;
       at = out.find("replaced", at + 1)) {
    size_t after = at + 8;
    // The test at < 8 comes first so that at - 8 cannot underflow.
    if (at < 8 || out.compare(at - 8, 7, ".kelvor") != 0 || !is_separator(out[at - 1]) ||
        after >= out.size() || !is_separator(out[after]))
      continue;
    // A line break also ends the name, so text with one path per line keeps its lines; with no end
    // found, the rest of the string is replaced.
    size_t end = out.find_first_of("/\\\n", after + 1);
    out.replace(after + 1, end == std::string::npos ? std::string::npos : end - after - 1, "WHEN");
  }
  return out;
}

// Matches the directory itself at the end of a path or anything below it, with forward slashes
// only. A name such as "backup/.kelvorx" does not match, and the size check keeps the subtraction
// from underflowing.
bool is_bookkeeping_path(const std::string& path) {
  return path.find("backup/.kelvor/") != std::string::npos ||
         (path.size() >= 14 && path.compare(path.size() - 14, 14, "backup/.kelvor") == 0);
}
