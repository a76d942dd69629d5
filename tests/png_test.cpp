// The PNG converter: decoded samples against the halving rule, transparency,
// the new file against libpng's own writer, and failures that must leave the
// file exactly as it was.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>

#include "../recolour/deflate.h"
#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

class PngRgb8 : public testing::TestWithParam<int> {};

TEST_P(PngRgb8, HalvesRedAndGreenOfEveryPixelOnce) {
  scoped_temp_dir dir;
  test_image in = noise_rgb(37, 29, 5);
  in.interlace = GetParam();
  in.rows[0] = 255, in.rows[1] = 254, in.rows[2] = 1;  // (255, 254, 1) -> (127, 127, 1)
  write_png("a.png", in);
  ASSERT_EQ(halve_png_file("a.png"), 1);
  test_image out = read_png("a.png");
  EXPECT_EQ(out.width, in.width);
  EXPECT_EQ(out.height, in.height);
  EXPECT_EQ(out.color_type, in.color_type);
  EXPECT_EQ(out.bit_depth, 8);
  EXPECT_EQ(out.interlace, in.interlace);
  ASSERT_EQ(out.rows.size(), in.rows.size());
  for (size_t i = 0; i < in.rows.size(); ++i)
    ASSERT_EQ(out.rows[i], i % 3 == 2 ? in.rows[i] : in.rows[i] >> 1) << "sample " << i;
  EXPECT_EQ(out.rows[0], 127);
  EXPECT_EQ(out.rows[1], 127);
  EXPECT_EQ(out.rows[2], 1);
}

INSTANTIATE_TEST_SUITE_P(Interlace, PngRgb8, testing::Values(0, 1));

TEST(PngRgb8Key, TransparentPixelsStayTransparentAndNoOpaqueOneBecomesSo) {
  scoped_temp_dir dir;
  test_image in = noise_rgb(16, 4, 9);
  in.has_key = true;
  in.key[0] = 200, in.key[1] = 100, in.key[2] = 50;
  in.has_bkgd = true;
  in.bkgd[0] = 10, in.bkgd[1] = 20, in.bkgd[2] = 30;
  // Pixels at the key, and opaque pixels that halve to what the key halves to.
  for (size_t p = 0; p < 64; p += 4) {
    unsigned char* px = &in.rows[p * 3];
    px[0] = 200, px[1] = 100, px[2] = 50;
    px[3] = 201, px[4] = 101, px[5] = 50;
    px[6] = 100, px[7] = 50, px[8] = 50;
  }
  write_png("k.png", in);
  ASSERT_EQ(halve_png_file("k.png"), 1);
  test_image out = read_png("k.png");
  ASSERT_TRUE(out.has_key);
  auto transparent = [](const test_image& im, size_t p) {
    return im.rows[p * 3] == im.key[0] && im.rows[p * 3 + 1] == im.key[1] &&
           im.rows[p * 3 + 2] == im.key[2];
  };
  for (size_t p = 0; p < 64; ++p) {
    EXPECT_EQ(transparent(out, p), transparent(in, p)) << "pixel " << p;
    if (!transparent(in, p)) {
      EXPECT_EQ(out.rows[p * 3], in.rows[p * 3] >> 1);
      EXPECT_EQ(out.rows[p * 3 + 1], in.rows[p * 3 + 1] >> 1);
      EXPECT_EQ(out.rows[p * 3 + 2], in.rows[p * 3 + 2]);
    }
  }
  ASSERT_TRUE(out.has_bkgd);
  EXPECT_EQ(std::vector<int>(out.bkgd, out.bkgd + 3), std::vector<int>({10, 20, 30}));
}

// PNG colour types.
enum { grey = 0, rgb = 2, palette = 3, grey_alpha = 4, rgba = 6 };

struct png_kind {
  int color_type, bit_depth;
};

void PrintTo(const png_kind& k, std::ostream* os) {
  *os << "colour type " << k.color_type << ", depth " << k.bit_depth;
}

// An image of noise of the given kind; a paletted one has a full palette and
// transparency for some of its entries.
test_image noise_of_kind(png_kind kind, int interlace) {
  test_image image;
  image.width = 24;  // whole bytes at every depth, also in each pass
  image.height = 9;
  image.color_type = kind.color_type;
  image.bit_depth = kind.bit_depth;
  image.interlace = interlace;
  std::mt19937 random(kind.color_type * 100 + kind.bit_depth);
  image.rows.resize(image.row_bytes() * image.height);
  for (auto& b : image.rows) b = static_cast<unsigned char>(random());
  if (kind.color_type == palette) {
    image.plte.resize(3 << kind.bit_depth);
    for (auto& b : image.plte) b = static_cast<unsigned char>(random());
    image.trns_alpha = {0, 128};
  }
  return image;
}

// `image` with red and green halved: of its RGB pixels, or of its palette.
test_image halved(const test_image& image) {
  test_image out = image;
  const int channels = image.color_type == rgb ? 3 : 4;
  const size_t n = image.bit_depth / 8;
  if (image.color_type == rgb || image.color_type == rgba)
    for (size_t p = 0; p < out.rows.size(); p += channels * n)
      for (size_t s = p; s < p + 2 * n; s += n) {
        unsigned v = n == 1 ? out.rows[s] : out.rows[s] << 8 | out.rows[s + 1];
        v >>= 1;
        if (n == 2) out.rows[s] = static_cast<unsigned char>(v >> 8);
        out.rows[s + n - 1] = static_cast<unsigned char>(v);
      }
  for (size_t i = 0; i < out.plte.size(); ++i)
    if (i % 3 != 2) out.plte[i] >>= 1;
  return out;
}

class PngKinds : public testing::TestWithParam<std::tuple<png_kind, int>> {};

TEST_P(PngKinds, HalveRedAndGreenOnlyAndKeepTheKind) {
  auto [kind, interlace] = GetParam();
  scoped_temp_dir dir;
  test_image in = noise_of_kind(kind, interlace);
  write_png("k.png", in);
  ASSERT_EQ(halve_png_file("k.png"), 1);
  test_image out = read_png("k.png");
  EXPECT_EQ(out.color_type, in.color_type);
  EXPECT_EQ(out.bit_depth, in.bit_depth);
  EXPECT_EQ(out.interlace, in.interlace);
  EXPECT_EQ(out.trns_alpha, in.trns_alpha);
  test_image expected = halved(in);
  EXPECT_EQ(out.rows, expected.rows);
  EXPECT_EQ(out.plte, expected.plte);
}

// The kinds of image a PNG can hold, from 1-bit palette to 16-bit RGBA.
const png_kind every_kind[] = {{rgb, 8},     {rgb, 16},       {rgba, 8},       {rgba, 16},
                               {palette, 1}, {palette, 2},    {palette, 4},    {palette, 8},
                               {grey, 1},    {grey, 2},       {grey, 4},       {grey, 8},
                               {grey, 16},   {grey_alpha, 8}, {grey_alpha, 16}};

INSTANTIATE_TEST_SUITE_P(EveryKind, PngKinds,
                         testing::Combine(testing::ValuesIn(every_kind), testing::Values(0, 1)));

// Clears the bits that pad each row of `image` to a whole byte (what libpng's
// reader leaves there is not the file's).
void clear_padding(test_image& image) {
  const int channels = image.color_type == rgb          ? 3
                       : image.color_type == rgba       ? 4
                       : image.color_type == grey_alpha ? 2
                                                        : 1;
  const size_t bits = size_t{image.width} * channels * image.bit_depth, row_bytes = (bits + 7) / 8;
  if (bits % 8)
    for (size_t end = row_bytes; end <= image.rows.size(); end += row_bytes)
      image.rows[end - 1] &= static_cast<unsigned char>(0xFF00 >> bits % 8);
}

// An image of the given kind whose rows call for different filters: smooth
// across, the row above again, noise, smooth along the diagonal; every sixth
// row is zeros, on which several filters cost the same.
test_image textured(png_kind kind, int interlace, uint32_t width, uint32_t height) {
  test_image image;
  image.width = width;
  image.height = height;
  image.color_type = kind.color_type;
  image.bit_depth = kind.bit_depth;
  image.interlace = interlace;
  std::mt19937 random(kind.color_type * 100 + kind.bit_depth + width);
  const size_t row_bytes = image.row_bytes();
  image.rows.resize(row_bytes * height);
  for (uint32_t y = 0; y < height; ++y) {
    unsigned char* row = &image.rows[y * row_bytes];
    for (size_t x = 0; x < row_bytes; ++x) {
      unsigned v = static_cast<unsigned>(x * 3 + y);
      if (y % 4 == 1) v = row[x - row_bytes] + random() % 2;
      if (y % 4 == 2) v = static_cast<unsigned>(random());
      if (y % 4 == 3) v = static_cast<unsigned>((x + y) * 5 + random() % 4);
      if (y % 6 == 5) v = 0;
      row[x] = static_cast<unsigned char>(v);
    }
  }
  clear_padding(image);
  if (kind.color_type == palette) {
    image.plte.resize(3 << kind.bit_depth);
    for (auto& b : image.plte) b = static_cast<unsigned char>(random());
    image.trns_alpha = {0, 128};
  }
  return image;
}

// libpng's own writer at its defaults, with text before the image data,
// plain and compressed, and after it.
void write_png_with_text(const std::string& path, test_image image) {
  image.text_before = {
      {PNG_TEXT_COMPRESSION_NONE, "Title", "Castle wall"},
      {PNG_TEXT_COMPRESSION_zTXt, "Comment", "A wall of the castle, a wall of the castle, again."}};
  image.text_after = {
      {PNG_TEXT_COMPRESSION_NONE, "Author", "kelvor tests"},
      {PNG_ITXT_COMPRESSION_zTXt, "Description", "Written after the image data, compressed."}};
  write_png(path, image);
}

// A PNG file taken apart: its chunks but the IDAT ones, whole, in order, with
// "IDAT" standing for the run of IDAT chunks; and the image data those hold.
struct png_parts {
  std::vector<bytes> chunks;
  bytes idat;
};

png_parts parts_of(const bytes& file) {
  png_parts parts;
  for (size_t at = 8; at + 12 <= file.size();) {
    size_t length = size_t{file[at]} << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    bytes whole(file.begin() + at, file.begin() + at + 12 + length);
    if (std::string(whole.begin() + 4, whole.begin() + 8) != "IDAT")
      parts.chunks.push_back(whole);
    else if (parts.chunks.empty() || parts.chunks.back() != bytes{'I', 'D', 'A', 'T'})
      parts.chunks.push_back({'I', 'D', 'A', 'T'});
    if (whole[4] == 'I' && whole[5] == 'D' && whole[6] == 'A' && whole[7] == 'T')
      parts.idat.insert(parts.idat.end(), whole.begin() + 8, whole.end() - 4);
    at += 12 + length;
  }
  return parts;
}

// The filtered rows a zlib stream holds.
bytes inflated(const bytes& stream) {
  bytes out(1 << 16);
  z_stream z = {};
  inflateInit(&z);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    status = inflate(&z, Z_NO_FLUSH);
  }
  out.resize(z.total_out);
  inflateEnd(&z);
  if (status != Z_STREAM_END || z.avail_in) throw std::runtime_error("bad image data");
  return out;
}

// The rows of `image` (packed samples, as stored) filtered with filter
// `type_of(y)` for row y.
template <class Type>
bytes filtered_rows(const test_image& image, Type type_of) {
  const int channels = image.color_type == rgb          ? 3
                       : image.color_type == rgba       ? 4
                       : image.color_type == grey_alpha ? 2
                                                        : 1;
  const size_t n = image.row_bytes(), bpp = std::max(1, channels * image.bit_depth / 8);
  bytes out;
  const bytes zeros(n, 0);
  for (uint32_t y = 0; y < image.height; ++y) {
    const unsigned char* row = &image.rows[y * n];
    const unsigned char* above = y ? row - n : zeros.data();
    const int type = type_of(y);
    out.push_back(static_cast<unsigned char>(type));
    for (size_t i = 0; i < n; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0, b = above[i], c = i >= bpp ? above[i - bpp] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      const int predicted[] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      out.push_back(static_cast<unsigned char>(row[i] - predicted[type]));
    }
  }
  return out;
}

// The filter type of each of the `height` rows of image data that is not
// interlaced.
std::vector<int> filter_types(const bytes& rows, uint32_t height) {
  std::vector<int> types;
  for (uint32_t y = 0; y < height; ++y) types.push_back(rows.at(y * (rows.size() / height)));
  return types;
}

// Grey samples and palette indices: halving leaves them as they are.
bool halving_keeps_samples(png_kind kind) {
  return kind.color_type == grey || kind.color_type == grey_alpha || kind.color_type == palette;
}

struct encoding_case {
  png_kind kind;
  int interlace;
  uint32_t width, height;
};

void PrintTo(const encoding_case& c, std::ostream* os) {
  PrintTo(c.kind, os);
  *os << (c.interlace ? ", interlaced, " : ", ") << c.width << " x " << c.height;
}

class PngEncoding : public testing::TestWithParam<encoding_case> {};

// The new file is what libpng's writer makes of the halved image at its
// defaults, but for the compression of the image data: the same chunks in the
// same order, and the same filtered rows, each with the filter libpng chose;
// but where kelvor reads the image data itself (not interlaced), each row
// keeps the filter the old file gave it (here libpng's choice for the image
// before halving), and a grey or palette image keeps the old image data byte
// for byte.
// Up to the limit on its memory the image data is compressed whole, above it
// exactly as libpng compresses it.
TEST_P(PngEncoding, IsLibpngsOwnFileButForTheCompressedImageData) {
  const encoding_case c = GetParam();
  scoped_temp_dir dir;
  test_image in = textured(c.kind, c.interlace, c.width, c.height);
  test_image expected = halved(in);
  write_png_with_text("in.png", in);
  write_png_with_text("libpng.png", expected);
  const bytes reference = read_file("libpng.png");
  const png_parts libpng = parts_of(reference);
  const bytes rows = inflated(libpng.idat);
  if (c.kind.color_type != palette && c.kind.bit_depth >= 8 && c.width > 1 && c.height > 8) {
    std::set<int> filters;
    for (size_t at = 0, y = 0; y < c.height; ++y, at += rows.size() / c.height)
      filters.insert(rows[at]);
    ASSERT_GE(filters.size(), 3u) << "the rows call for different filters";
  }

  write_file("a.png", read_file("in.png"));
  ASSERT_EQ(halve_png_file("a.png"), 1);
  const bytes file = read_file("a.png");
  const png_parts kelvor = parts_of(file);
  EXPECT_EQ(kelvor.chunks, libpng.chunks);
  const bytes old_idat = parts_of(read_file("in.png")).idat;
  const bool kept = !c.interlace && halving_keeps_samples(c.kind);
  if (kept)
    EXPECT_EQ(kelvor.idat, old_idat) << "the old image data";
  else
    EXPECT_NE(kelvor.idat, libpng.idat) << "compressed by libdeflate";
  bytes expected_rows = rows;
  const std::vector<int> old = filter_types(inflated(old_idat), c.height);
  if (kept)
    expected_rows = inflated(old_idat);
  else if (!c.interlace)
    expected_rows = filtered_rows(expected, [&old](uint32_t y) { return old[y]; });
  EXPECT_EQ(inflated(kelvor.idat), expected_rows);
  test_image out = read_png("a.png");
  clear_padding(out);
  EXPECT_EQ(out.rows, expected.rows);
  EXPECT_EQ(out.plte, expected.plte);
  EXPECT_EQ(out.trns_alpha, expected.trns_alpha);

  const uint64_t need = png_whole_need("in.png");
  EXPECT_GE(need, 2 * rows.size()) << "the rows and room for them compressed";
  write_file("limit.png", read_file("in.png"));
  ASSERT_EQ(halve_png_file("limit.png", nullptr, need), 1);
  EXPECT_EQ(read_file("limit.png"), file) << "at the limit, compressed whole";
  write_file("above.png", read_file("in.png"));
  ASSERT_EQ(halve_png_file("above.png", nullptr, need - 1), 1);
  EXPECT_EQ(read_file("above.png"), reference) << "above the limit, as libpng writes it";
}

std::vector<encoding_case> encoding_cases() {
  std::vector<encoding_case> cases;
  for (png_kind kind : every_kind)
    for (int interlace : {0, 1}) {
      cases.push_back({kind, interlace, 96, 70});
      cases.push_back({kind, interlace, 3, 5});  // interlaced, passes with no pixels
      // A single column or row narrows the filters libpng tries.
      cases.push_back({kind, interlace, 1, 9});
      cases.push_back({kind, interlace, 9, 1});
      cases.push_back({kind, interlace, 1, 1});
    }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, PngEncoding, testing::ValuesIn(encoding_cases()));

// Rows of half a megabyte and more are compressed by ISA-L's fast deflate
// when a sample of them says it writes them smaller (a photo), else by
// libdeflate (a drawing); either way libpng reads back the halved pixels.
TEST(PngEncodingCompressor, FollowsTheKindOfPicture) {
  for (bool photo_like : {true, false}) {
    SCOPED_TRACE(photo_like ? "photo-like" : "drawn");
    scoped_temp_dir dir;
    test_image in = picture(photo_like, 600);  // 600 rows of 1 + 1024 bytes
    write_png("in.png", in);
    write_png("libpng.png", halved(in));
    const bytes rows = inflated(parts_of(read_file("libpng.png")).idat);
    ASSERT_GE(rows.size(), size_t{512} << 10);
    write_file("a.png", read_file("in.png"));
    ASSERT_EQ(halve_png_file("a.png"), 1);
    const bytes idat = parts_of(read_file("a.png")).idat;
    EXPECT_EQ(inflated(idat), rows);
    EXPECT_EQ(read_png("a.png").rows, halved(in).rows);

    libdeflate_compressor* c = libdeflate_alloc_compressor(libdeflate_level);
    bytes own(libdeflate_zlib_compress_bound(c, rows.size()));
    own.resize(libdeflate_zlib_compress(c, rows.data(), rows.size(), own.data(), own.size()));
    libdeflate_free_compressor(c);
    if (photo_like)
      EXPECT_LT(idat.size(), own.size()) << "ISA-L's stream, smaller than libdeflate's";
    else
      EXPECT_EQ(idat, own) << "libdeflate's own stream";
  }
}

// A 256 x 256 RGB picture as a renderer shades it: cells of 16 x 16 pixels,
// each channel of each a plane of its own.
test_image shaded_picture() {
  test_image image;
  image.width = image.height = 256;
  image.color_type = rgb;
  image.rows.resize(image.row_bytes() * image.height);
  std::mt19937 random(5);
  std::vector<double> cells(16 * 16 * 9);
  for (double& v : cells) v = int(random() % 1001) - 500;
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        const double* cell = &cells[((y / 16) * 16 + x / 16) * 9 + 3 * c];
        const double v = 128 + cell[0] / 6 + cell[1] / 1000 * (x % 16) + cell[2] / 1000 * (y % 16);
        image.rows[(size_t{y} * image.width + x) * 3 + c] =
            static_cast<unsigned char>(std::fmin(255, std::fmax(0, v)));
      }
  return image;
}

// zlib's stream of `rows` at libpng's defaults: level 6, Z_FILTERED.
bytes deflated_as_libpng_does(const bytes& rows) {
  bytes out(rows.size() + rows.size() / 100 + 1024);
  z_stream z = {};
  deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_FILTERED);
  z.next_in = const_cast<Bytef*>(rows.data());
  z.avail_in = static_cast<uInt>(rows.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The rows of a small rendered picture, mostly predicted exactly by their
// filters, are written by zlib as libpng writes them, where that is shorter
// than libdeflate's stream; libpng reads back the halved pixels.
TEST(PngEncodingCompressor, GivesZlibTheRowsOfASmallRenderedPicture) {
  scoped_temp_dir dir;
  const test_image in = shaded_picture();
  write_png("a.png", in);
  ASSERT_EQ(halve_png_file("a.png"), 1);
  const bytes idat = parts_of(read_file("a.png")).idat, rows = inflated(idat);
  EXPECT_EQ(read_png("a.png").rows, halved(in).rows);
  EXPECT_EQ(idat, deflated_as_libpng_does(rows));
  libdeflate_compressor* c = libdeflate_alloc_compressor(libdeflate_level);
  bytes own(libdeflate_zlib_compress_bound(c, rows.size()));
  own.resize(libdeflate_zlib_compress(c, rows.data(), rows.size(), own.data(), own.size()));
  libdeflate_free_compressor(c);
  EXPECT_LT(idat.size(), own.size());
}

// Of a single row libpng tries only no filter and Sub. This row would go to
// Avg (each byte half the one before it), so a choice among all five shows.
TEST(PngEncodingOneRow, TriesOnlyNoFilterAndSub) {
  scoped_temp_dir dir;
  test_image image;
  image.width = 9;
  image.height = 1;
  image.color_type = grey;  // grey, which halving leaves as it is
  image.rows = {240, 120, 60, 30, 15, 7, 3, 1, 0};
  write_png_with_text("a.png", image);
  const bytes libpng = inflated(parts_of(read_file("a.png")).idat);
  ASSERT_EQ(libpng.at(0), 0) << "libpng leaves the row unfiltered";
  ASSERT_EQ(halve_png_file("a.png"), 1);
  EXPECT_EQ(inflated(parts_of(read_file("a.png")).idat), libpng);
}

TEST(PngRgb16Key, TransparentPixelsStayTransparentAndNoOpaqueOneBecomesSo) {
  scoped_temp_dir dir;
  test_image in = noise_of_kind({rgb, 16}, 0);
  in.has_key = true;
  in.key[0] = 40000, in.key[1] = 20000, in.key[2] = 7;
  auto put = [&in](size_t pixel, uint16_t r, uint16_t g, uint16_t b) {
    uint16_t v[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
      in.rows[pixel * 6 + 2 * c] = static_cast<unsigned char>(v[c] >> 8);
      in.rows[pixel * 6 + 2 * c + 1] = static_cast<unsigned char>(v[c]);
    }
  };
  put(0, 40000, 20000, 7);  // transparent
  put(1, 40001, 20001, 7);  // opaque, halves to what the key halves to
  put(2, 20000, 10000, 7);  // opaque, already at the halved key
  write_png("k.png", in);
  ASSERT_EQ(halve_png_file("k.png"), 1);
  test_image out = read_png("k.png");
  ASSERT_TRUE(out.has_key);
  auto at = [](const test_image& im, size_t pixel, int c) {
    return im.rows[pixel * 6 + 2 * c] << 8 | im.rows[pixel * 6 + 2 * c + 1];
  };
  auto transparent = [&at](const test_image& im, size_t pixel) {
    return at(im, pixel, 0) == im.key[0] && at(im, pixel, 1) == im.key[1] &&
           at(im, pixel, 2) == im.key[2];
  };
  for (size_t p = 0; p < in.width * in.height; ++p) {
    EXPECT_EQ(transparent(out, p), transparent(in, p)) << "pixel " << p;
    if (!transparent(in, p)) {
      EXPECT_EQ(at(out, p, 0), at(in, p, 0) >> 1) << "pixel " << p;
    }
  }
}

// A chunk with its CRC, for building damaged files.
bytes chunk(const std::string& type, const bytes& data) {
  bytes c;
  auto put_be = [&c](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<unsigned char>(v >> s));
  };
  put_be(static_cast<uint32_t>(data.size()));
  c.insert(c.end(), type.begin(), type.end());
  c.insert(c.end(), data.begin(), data.end());
  uLong crc = crc32(0, c.data() + 4, static_cast<uInt>(c.size() - 4));
  put_be(static_cast<uint32_t>(crc));
  return c;
}

// A valid PNG with `extra` inserted right after its IHDR chunk.
bytes png_with_chunk_after_header(const bytes& extra) {
  test_image image = noise_rgb(8, 8, 3);
  write_png("base.png", image);
  bytes b = read_file("base.png");
  b.insert(b.begin() + 8 + 25, extra.begin(), extra.end());
  return b;
}

// `png` with `extra` inserted before its IEND chunk, after the image data.
bytes with_chunks_before_end(bytes png, const bytes& extra) {
  png.insert(png.end() - 12, extra.begin(), extra.end());
  return png;
}

bytes joined(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// `count` small text chunks.
bytes texts(int count) {
  const bytes one = chunk("tEXt", {'k', 0, 'v'});
  bytes all;
  for (int i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

// A PNG whose header declares a million by a million RGB pixels, followed by
// the compressed bytes of just a few rows.
bytes huge_header_little_data() {
  bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  bytes header = {0, 0x0F, 0x42, 0x40, 0, 0x0F, 0x42, 0x40, 8, 2, 0, 0, 0};
  bytes rows(4 * 3000001), data(compressBound(static_cast<uLong>(rows.size())));
  uLongf size = static_cast<uLongf>(data.size());
  compress(data.data(), &size, rows.data(), static_cast<uLong>(rows.size()));
  data.resize(size);
  for (const bytes& c : {chunk("IHDR", header), chunk("IDAT", data), chunk("IEND", {})})
    b.insert(b.end(), c.begin(), c.end());
  return b;
}

struct damage {
  const char* what;
  bytes (*make)();
  const char* message;
};

const damage damages[] = {
    {"text file", [] { return bytes(20, 'x'); }, "libpng error: Not a PNG file\n"},
    {"short file",
     [] {
       return bytes{0x89, 'P', 'N'};
     },
     "libpng error: Read Error\n"},
    {"ascii conversion", [] { return bytes{0x89, 'P', 'N', 'G', '\n', '\n', 'x', 'y', 0, 0}; },
     "libpng error: PNG file corrupted by ASCII conversion\n"},
    {"truncated image data",
     [] {
       write_png("t.png", noise_rgb(64, 64, 1));
       bytes b = read_file("t.png");
       b.resize(b.size() / 2);
       return b;
     },
     nullptr},
    {"damaged header checksum",
     [] {
       write_png("h.png", noise_rgb(8, 8, 1));
       bytes b = read_file("h.png");
       b[8 + 8 + 12] ^= 1;  // inside the IHDR CRC
       return b;
     },
     "libpng error: IHDR: CRC error\n"},
    {"unknown critical chunk",
     [] {
       return png_with_chunk_after_header(chunk("ABCD", {1, 2}));
     },
     "libpng error: ABCD: unhandled critical chunk\n"},
    // Fails when the data runs out; the converter holds one row at a time,
    // never the 3 TB image the header declares.
    {"huge header, little data", huge_header_little_data, "libpng error: Not enough image data\n"},
    // A chunk's length is looked at before libpng takes memory for the chunk.
    {"chunk longer than the file",
     [] {
       bytes b = png_with_chunk_after_header({0x7F, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't'});
       b.resize(8 + 25 + 8 + 4096, 'x');
       return b;
     },
     "libpng error: Read Error\n"},
    {"chunk longer than any real one",
     [] { return png_with_chunk_after_header(chunk("tEXt", bytes((size_t{16} << 20) + 1, 'x'))); },
     "libpng error: tEXt: chunk data is too large\n"},
    // A chunk that may depend on the pixels, which kelvor does not know, can
    // be neither kept as it is nor dropped: here one that an editor keeps its
    // layers in, and an animation's frame after the image data.
    {"unknown chunk, unsafe to copy",
     [] {
       return png_with_chunk_after_header(chunk("mkBF", {1, 2, 3}));
     },
     "libpng error: mkBF: unsafe-to-copy chunk\n"},
    {"animation frame after the image data",
     [] {
       return with_chunks_before_end(png_with_chunk_after_header({}),
                                     chunk("fdAT", {0, 0, 0, 1, 0x78, 0x9C, 3, 0, 0, 0, 0, 1}));
     },
     "libpng error: fdAT: unsafe-to-copy chunk\n"},
    {"more chunks than any real file", [] { return png_with_chunk_after_header(texts(1001)); },
     "libpng error: tEXt: too many chunks\n"},
    // Registered chunks that halving would make untrue: the light levels of
    // the brightest pixel and of the brightest frame, a signature over the
    // file.
    {"content light levels",
     [] {
       return png_with_chunk_after_header(chunk("cLLI", {0, 0, 0x27, 0x10, 0, 0, 0x13, 0x88}));
     },
     "libpng error: cLLI: unsafe-to-copy chunk\n"},
    {"a signature",
     [] {
       return with_chunks_before_end(png_with_chunk_after_header({}),
                                     chunk("dSIG", {'d', 'S', 'I', 'G'}));
     },
     "libpng error: dSIG: unsafe-to-copy chunk\n"},
    // Chunks whose colours or key change: damaged, they could be neither
    // changed nor kept as they are.
    {"a damaged transparency key",
     [] {
       bytes key = chunk("tRNS", {0, 1, 0, 2, 0, 3});
       key.back() ^= 1;
       return png_with_chunk_after_header(key);
     },
     "libpng error: tRNS: CRC error\n"},
    {"a damaged suggested palette in an RGB image",
     [] {
       bytes palette = chunk("PLTE", {1, 2, 3});
       palette.back() ^= 1;
       return png_with_chunk_after_header(palette);
     },
     "libpng error: PLTE: CRC error\n"},
    {"a damaged suggested palette",
     [] {
       bytes suggested = chunk("sPLT", {'p', 0, 8, 1, 2, 3, 4, 0, 1});
       suggested.back() ^= 1;
       return png_with_chunk_after_header(suggested);
     },
     "libpng error: sPLT: CRC error\n"},
    {"a suggested palette cut short",
     [] {
       return png_with_chunk_after_header(chunk("sPLT", {'p', 0, 8, 1, 2, 3, 4, 0}));
     },
     "libpng error: sPLT: invalid suggested palette\n"},
    {"a suggested palette of 4-bit samples",
     [] {
       return png_with_chunk_after_header(chunk("sPLT", {'p', 0, 4, 1, 2, 3, 4, 0, 1}));
     },
     "libpng error: sPLT: invalid suggested palette\n"},
    {"a suggested palette without a name",
     [] {
       return png_with_chunk_after_header(chunk("sPLT", {0, 8, 1, 2, 3, 4, 0, 1}));
     },
     "libpng error: sPLT: invalid suggested palette\n"},
    // libpng passes over image data after other chunks that followed image
    // data; it would be lost.
    {"image data after a chunk after the image data",
     [] {
       bytes b = png_with_chunk_after_header({});
       return with_chunks_before_end(b, joined({chunk("tEXt", {'k', 0, 'v'}),
                                                chunk("IDAT", {0x78, 0x9C, 3, 0, 0, 0, 0, 1})}));
     },
     "libpng error: IDAT: image data after other chunks\n"},
    // libpng reads PLTE and tRNS itself and drops one that the PNG rules forbid.
    {"a second transparency key",
     [] {
       const bytes key = chunk("tRNS", {0, 1, 0, 2, 0, 3});
       return png_with_chunk_after_header(joined({key, key}));
     },
     "libpng error: tRNS: chunk could not be kept\n"},
    {"a palette in a grey image",
     [] {
       write_png("grey.png", noise_image(8, 8, 0, 1));
       bytes b = read_file("grey.png");
       const bytes palette = chunk("PLTE", {1, 2, 3});
       b.insert(b.begin() + 8 + 25, palette.begin(), palette.end());
       return b;
     },
     "libpng error: PLTE: chunk could not be kept\n"},
};

void PrintTo(const damage& d, std::ostream* os) { *os << d.what; }

class PngDamaged : public testing::TestWithParam<damage> {};

TEST_P(PngDamaged, FailsWithLibpngsMessageAndLeavesTheFileAsItWas) {
  scoped_temp_dir dir;
  bytes before = GetParam().make();
  write_file("d.png", before);
  std::vector<std::string> names = names_in(".");
  testing::internal::CaptureStderr();
  EXPECT_EQ(halve_png_file("d.png"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  if (GetParam().message)
    EXPECT_EQ(err, GetParam().message);
  else
    EXPECT_EQ(err.rfind("libpng error: ", 0), 0u) << err;
  EXPECT_EQ(read_file("d.png"), before);
  EXPECT_EQ(names_in("."), names) << "no temporary file left";

  std::string kept = "earlier text\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(halve_png_file("d.png", &kept), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the line is kept instead";
  EXPECT_EQ(kept, "earlier text\n" + err);
}

INSTANTIATE_TEST_SUITE_P(Files, PngDamaged, testing::ValuesIn(damages));

// The chunks of a PNG file in order, each its type and its data.
std::vector<std::pair<std::string, bytes>> chunks_of(const bytes& png) {
  std::vector<std::pair<std::string, bytes>> chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    size_t length = size_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                      bytes(png.begin() + at + 8, png.begin() + at + 8 + length)});
    at += 12 + length;
  }
  return chunks;
}

template <typename T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The chunks libpng keeps come out once each, before or after the image data
// as they were, in libpng's order (libpng wrote a known eXIf both before and
// after it).
TEST(PngAncillary, EachKeptChunkComesOutOnceWhereItWas) {
  scoped_temp_dir dir;
  const bytes exif = chunk("eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8});
  const bytes time = chunk("tIME", {0x07, 0xE9, 1, 2, 3, 4, 5});
  const bytes text = chunk("tEXt", {'k', 0, 'v'}), late_text = chunk("tEXt", {'l', 0, 'w'});
  const bytes signature(8);  // chunks_of skips it
  struct layout {
    const char* what;
    bytes before, after;  // chunks before and after the image data
  };
  const layout layouts[] = {
      {"eXIf before the image data", exif, {}},
      {"eXIf after the image data", {}, exif},
      {"eXIf, tIME and tEXt before", joined({exif, time, text}), late_text},
      {"eXIf, tIME and tEXt after", text, joined({exif, time, late_text})},
  };
  for (const auto& l : layouts) {
    write_file("a.png", with_chunks_before_end(png_with_chunk_after_header(l.before), l.after));
    ASSERT_EQ(halve_png_file("a.png"), 1) << l.what;
    std::vector<std::pair<std::string, bytes>> before, after;
    bool image_seen = false;
    for (auto& c : chunks_of(read_file("a.png")))
      if (c.first == "IDAT")
        image_seen = true;
      else if (c.first != "IHDR" && c.first != "IEND")
        (image_seen ? after : before).push_back(c);
    EXPECT_EQ(sorted(before), sorted(chunks_of(joined({signature, l.before})))) << l.what;
    EXPECT_EQ(sorted(after), sorted(chunks_of(joined({signature, l.after})))) << l.what;
  }
}

// The text of a tEXt, zTXt or iTXt chunk's data, inflated where it is
// compressed.
std::string text_of(const std::string& type, const bytes& data) {
  size_t at = std::find(data.begin(), data.end(), 0) - data.begin() + 1;  // past the keyword
  bool compressed = type == "zTXt" || (type == "iTXt" && data[at] == 1);
  if (type == "iTXt") {
    at += 2;
    for (int field = 0; field < 2; ++field)
      at = std::find(data.begin() + at, data.end(), 0) - data.begin() + 1;
  } else if (type == "zTXt") {
    at += 1;
  }
  if (!compressed) return std::string(data.begin() + at, data.end());
  bytes out = inflated(bytes(data.begin() + at, data.end()));
  return std::string(out.begin(), out.end());
}

// Large chunks of the kinds real files hold (text of many megabytes, plain
// or compressed) come through with the image, as ever.
TEST(PngAncillary, LargeTextChunksComeThrough) {
  scoped_temp_dir dir;
  std::mt19937 random(7);
  std::string text(6 << 20, ' ');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  bytes packed(compressBound(static_cast<uLong>(text.size())));
  uLongf size = static_cast<uLongf>(packed.size());
  compress(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
           static_cast<uLong>(text.size()));
  packed.resize(size);
  const std::string big(12 << 20, 'p');
  struct large {
    const char* type;
    bytes head;  // the chunk's data before its text
    std::string text;
    bool compressed;
  };
  const large chunks[] = {
      {"tEXt", {'k', 0}, big, false},
      {"zTXt", {'k', 0, 0}, text, true},
      {"iTXt", {'k', 0, 1, 0, 0, 0}, text, true},
  };
  for (const auto& c : chunks) {
    bytes data = c.head;
    if (c.compressed)
      data.insert(data.end(), packed.begin(), packed.end());
    else
      data.insert(data.end(), c.text.begin(), c.text.end());
    write_file("a.png", png_with_chunk_after_header(chunk(c.type, data)));
    ASSERT_EQ(halve_png_file("a.png"), 1) << c.type;
    int found = 0;
    for (auto& [type, kept] : chunks_of(read_file("a.png")))
      if (type == c.type) found += text_of(type, kept) == c.text;
    EXPECT_EQ(found, 1) << c.type;
  }
}

// A zlib stream of `size` zero bytes, compressed a megabyte at a time.
bytes deflated_zeros(size_t size, int level) {
  const bytes zeros(1 << 20);
  bytes out, piece(1 << 16);
  z_stream z = {};
  deflateInit(&z, level);
  for (size_t left = size;;) {
    size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = piece.data();
      z.avail_out = static_cast<uInt>(piece.size());
      deflate(&z, left ? Z_NO_FLUSH : Z_FINISH);
      out.insert(out.end(), piece.begin(), piece.end() - z.avail_out);
    } while (z.avail_out == 0);
    if (!left) break;
  }
  deflateEnd(&z);
  return out;
}

// A PNG file of these chunks.
bytes png_of(const std::vector<std::pair<std::string, bytes>>& chunks) {
  bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& [type, data] : chunks) file = joined({file, chunk(type, data)});
  return file;
}

// The chunks of a PNG file as they must come through a conversion: the run
// of IDAT chunks as one, and PLTE without its data (its colours are halved).
std::vector<std::pair<std::string, bytes>> carried_chunks(const bytes& png) {
  std::vector<std::pair<std::string, bytes>> chunks;
  for (auto& c : chunks_of(png)) {
    if (c.first == "PLTE" || c.first == "IDAT") c.second.clear();
    if (c.first != "IDAT" || chunks.back().first != "IDAT") chunks.push_back(c);
  }
  return chunks;
}

// Every chunk comes through byte for byte where it was (before PLTE, before
// the image data or after it) and in its order, whatever it inflates to,
// whatever libpng would make of it: never inflated, compressed again,
// checked against the others, dropped or moved.
TEST(PngAncillary, EveryChunkComesThroughByteForByteWhereItWas) {
  scoped_temp_dir dir;
  const bytes big_profile = joined({{'p', 0, 0}, deflated_zeros(9 << 20, 9)});  // 8 MB and more
  const bytes huge_text = joined({{'k', 0, 0}, deflated_zeros(100 << 20, 9)});
  const bytes big_itext = joined({{'k', 0, 1, 0, 0, 0}, deflated_zeros(20 << 20, 9)});
  const char* words = "Written by another tool, compressed in its own way, again and again.";
  bytes fast(compressBound(static_cast<uLong>(strlen(words))));
  uLongf size = static_cast<uLongf>(fast.size());
  compress2(fast.data(), &size, reinterpret_cast<const Bytef*>(words), strlen(words), 1);
  fast.resize(size);
  const bytes srgb = chunk("sRGB", {0}), gamma = chunk("gAMA", {0, 0, 0x86, 0xA0});  // 1.0
  const bytes time = chunk("tIME", {0x07, 0xE9, 1, 2, 3, 4, 5}),
              later = chunk("tIME", {0x07, 0xE9, 1, 2, 3, 4, 6});
  const bytes physical = chunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}),
              background = chunk("bKGD", {0, 1, 0, 2, 0, 3});
  write_png("palette.png", noise_of_kind({palette, 8}, 0));
  auto paletted = chunks_of(read_file("palette.png"));  // IHDR, PLTE, tRNS, IDAT, IEND
  paletted.insert(paletted.begin() + 1,
                  {{"gAMA", {0, 0, 0xB1, 0x8F}}, {"iCCP", joined({{'q', 0, 0}, fast})}});
  paletted.insert(paletted.begin() + 5, {{"bKGD", {1}}, {"hIST", bytes(512, 1)}});
  struct layout {
    const char* what;
    bytes file;
  };
  const layout layouts[] = {
      {"a profile that inflates to 9 MB", png_with_chunk_after_header(chunk("iCCP", big_profile))},
      {"text that inflates to 100 MB, after the image data",
       with_chunks_before_end(png_with_chunk_after_header({}), chunk("zTXt", huge_text))},
      {"international text that inflates to 20 MB",
       png_with_chunk_after_header(chunk("iTXt", big_itext))},
      {"text compressed otherwise than libpng compresses it",
       png_with_chunk_after_header(chunk("zTXt", joined({{'k', 0, 0}, fast})))},
      {"chunks libpng drops or moves: a gamma that is not sRGB's, a second time, the "
       "physical size before the background, chunks it does not know",
       with_chunks_before_end(
           png_with_chunk_after_header(joined({srgb, gamma, physical, background, time, later,
                                               chunk("vpAg", {0, 0, 0, 1, 0, 0, 0, 1, 0})})),
           joined({chunk("tEXt", {'a', 0, 'b'}), chunk("prVt", {'x', 'y', 'z'})}))},
      {"before and after the palette", png_of(paletted)},
      {"as many chunks as any file may have", png_with_chunk_after_header(texts(1000))},
  };
  for (const layout& l : layouts) {
    write_file("a.png", l.file);
    ASSERT_EQ(halve_png_file("a.png"), 1) << l.what;
    const bytes out = read_file("a.png");
    EXPECT_TRUE(carried_chunks(out) == carried_chunks(l.file)) << l.what;
    write_file("in.png", l.file);
    test_image in = read_png("in.png");
    EXPECT_EQ(read_png("a.png").rows, halved(in).rows) << l.what;
  }
}

// The file kelvor reads its image data from, and the one libpng's reading
// gives (the image above the memory limit, streamed), must hold the same
// chunks and filtered rows; a file that fails must fail the same way.
struct both_ways {
  int result, streamed;
  std::string errors, streamed_errors;
  bytes file, streamed_file;
};

both_ways convert_both_ways(const bytes& file) {
  both_ways r;
  write_file("a.png", file);
  r.result = halve_png_file("a.png", &r.errors);
  r.file = read_file("a.png");
  write_file("a.png", file);
  r.streamed = halve_png_file("a.png", &r.streamed_errors, 0);
  r.streamed_file = read_file("a.png");
  return r;
}

bytes zlib_stream(const bytes& data, int level = 6) {
  bytes out(compressBound(static_cast<uLong>(data.size())));
  uLongf size = static_cast<uLongf>(out.size());
  compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
  out.resize(size);
  return out;
}

// A PNG of `image`'s header, palette and transparency, with `stream` as its
// image data in IDAT chunks of `split` bytes, and `after` before its IEND.
bytes png_file(const test_image& image, const bytes& stream, size_t split = 1000,
               const bytes& after = {}) {
  bytes header = {0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  static_cast<unsigned char>(image.bit_depth),
                  static_cast<unsigned char>(image.color_type),
                  0,
                  0,
                  0};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<unsigned char>(image.width >> (24 - 8 * i));
    header[4 + i] = static_cast<unsigned char>(image.height >> (24 - 8 * i));
  }
  bytes file = joined({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, chunk("IHDR", header)});
  if (!image.plte.empty()) file = joined({file, chunk("PLTE", image.plte)});
  if (!image.trns_alpha.empty()) file = joined({file, chunk("tRNS", image.trns_alpha)});
  for (size_t at = 0; at < stream.size(); at += split)
    file =
        joined({file, chunk("IDAT", bytes(stream.begin() + at,
                                          stream.begin() + std::min(stream.size(), at + split)))});
  return joined({file, after, chunk("IEND", {})});
}

// An image of `kind` of noise, the bits that pad its rows to a whole byte
// noise too (libpng's reading leaves them cleared).
test_image noise_with_padding(png_kind kind, uint32_t width, uint32_t height) {
  test_image image = noise_of_kind(kind, 0);
  image.width = width;
  image.height = height;
  std::mt19937 random(width * 7 + height);
  image.rows.resize(image.row_bytes() * height);
  for (auto& b : image.rows) b = static_cast<unsigned char>(random());
  return image;
}

// Every kind of image, its rows filtered with each filter in turn and with
// all five mixed, its image data in chunks of several sizes: kelvor's reading
// gives the chunks and pixels that libpng's reading gives, each row filtered
// as the old file filtered it where libpng could have chosen that filter
// (unfiltered throughout too), else as libpng chooses.
TEST(PngReader, GivesWhatLibpngsReadingGivesForEveryKindAndFilter) {
  scoped_temp_dir dir;
  for (png_kind kind : every_kind)
    for (int filter = 0; filter <= 5; ++filter)
      for (uint32_t width : {1u, 13u, 64u}) {
        SCOPED_TRACE(testing::PrintToString(kind) + ", filter " + std::to_string(filter) +
                     ", width " + std::to_string(width));
        const test_image image = noise_with_padding(kind, width, 11);
        const bytes rows =
            filtered_rows(image, [filter](uint32_t y) { return filter < 5 ? filter : y % 5; });
        const both_ways r = convert_both_ways(png_file(image, zlib_stream(rows), 1 + width * 3));
        ASSERT_EQ(r.streamed, 1) << r.streamed_errors;
        ASSERT_EQ(r.result, 1) << r.errors;
        const png_parts kelvor = parts_of(r.file), libpng = parts_of(r.streamed_file);
        EXPECT_EQ(kelvor.chunks, libpng.chunks);
        const std::vector<int> kept = filter_types(inflated(kelvor.idat), image.height),
                               chosen = filter_types(inflated(libpng.idat), image.height),
                               old = filter_types(rows, image.height);
        const bool choice = kind.color_type != palette && kind.bit_depth >= 8;
        if (halving_keeps_samples(kind)) {
          EXPECT_EQ(kelvor.idat, zlib_stream(rows)) << "as it was";
        }
        for (uint32_t y = 0; y < image.height && !halving_keeps_samples(kind); ++y) {
          const bool allowed = choice && (width > 1 || old[y] == 0 || old[y] == 2);
          EXPECT_EQ(kept[y], allowed ? old[y] : chosen[y]) << "row " << y;
        }
        write_file("kelvor.png", r.file);
        write_file("libpng.png", r.streamed_file);
        test_image a = read_png("kelvor.png"), b = read_png("libpng.png");
        clear_padding(a);
        clear_padding(b);
        EXPECT_EQ(a.rows, b.rows);
      }
}

// A grey or palette image keeps its image data byte for byte, however its
// encoder compressed it (here zlib's fastest level, in chunks of 777 bytes,
// each row with a filter of its own): the same stream, the same pixels, the
// palette halved and its transparency as it was. A stream whose Adler-32 is
// wrong is never kept: kelvor does with it what libpng's reading does.
TEST(PngUnchangedSamples, KeepTheirImageDataByteForByte) {
  scoped_temp_dir dir;
  for (png_kind kind : every_kind) {
    if (!halving_keeps_samples(kind)) continue;
    SCOPED_TRACE(testing::PrintToString(kind));
    const test_image image = noise_with_padding(kind, 37, 23);
    const bytes stream = zlib_stream(filtered_rows(image, [](uint32_t y) { return y % 5; }), 1);
    const both_ways r = convert_both_ways(png_file(image, stream, 777));
    ASSERT_EQ(r.result, 1) << r.errors;
    EXPECT_EQ(parts_of(r.file).idat, stream);
    EXPECT_EQ(parts_of(r.file).chunks, parts_of(r.streamed_file).chunks);
    write_file("kelvor.png", r.file);
    test_image out = read_png("kelvor.png"), in = image;
    clear_padding(out);
    clear_padding(in);
    EXPECT_EQ(out.rows, in.rows);
    EXPECT_EQ(out.plte, halved(image).plte);
    EXPECT_EQ(out.trns_alpha, image.trns_alpha);

    bytes damaged = stream;
    damaged.back() ^= 1;
    const both_ways d = convert_both_ways(png_file(image, damaged, 777));
    EXPECT_EQ(d.result, d.streamed);
    EXPECT_EQ(d.errors, d.streamed_errors);
    if (d.result) {
      EXPECT_NE(parts_of(d.file).idat, damaged);
    }
  }
}

// A bit writer for deflate streams built by hand: bits from the lowest up,
// Huffman codes from their highest bit.
struct bit_writer {
  bytes out;
  int used = 8;
  void bits(unsigned value, int count) {
    for (int i = 0; i < count; ++i, ++used) {
      if (used == 8) out.push_back(0), used = 0;
      out.back() |= static_cast<unsigned char>((value >> i & 1) << used);
    }
  }
  void code(unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) bits(value >> i & 1, 1);
  }
};

// A zlib stream of one fixed-Huffman block that writes a zero and 258 more
// through length code 286, which zlib refuses and libdeflate reads as 258:
// 7 rows of 37 zeros, a 36-pixel grey image with filter type 0.
bytes stream_only_libdeflate_takes() {
  bit_writer w;
  w.bits(1, 1);     // the last block
  w.bits(1, 2);     // fixed Huffman codes
  w.code(0x30, 8);  // the literal 0
  w.code(0xC6, 8);  // length code 286
  w.code(0, 5);     // distance 1
  w.code(0, 7);     // end of block
  const uLong adler = adler32(adler32(0, nullptr, 0), bytes(259, 0).data(), 259);
  bytes stream = joined({{0x78, 0x9C}, w.out});
  for (int s = 24; s >= 0; s -= 8) stream.push_back(static_cast<unsigned char>(adler >> s));
  return stream;
}

struct damaged_data {
  const char* what;
  bytes (*make)();
  bool only_kelvor_reads = false;  // a stream only libdeflate takes: kelvor converts it
};

// The 40 x 30 RGB image the damaged cases start from, and its rows filtered
// with filter type 0.
test_image base_image() { return noise_rgb(40, 30, 4); }
bytes base_rows() {
  return filtered_rows(base_image(), [](uint32_t) { return 0; });
}
bytes with_byte(bytes b, size_t at, unsigned char value) {
  b.at(at) = value;
  return b;
}
// A zlib stream with its header's window set to 2^(bits) bytes.
bytes with_window(bytes stream, int bits) {
  stream[0] = static_cast<unsigned char>((bits - 8) << 4 | 8);
  stream[1] = static_cast<unsigned char>(stream[1] & 0xE0);
  stream[1] = static_cast<unsigned char>(stream[1] + 31 - (stream[0] * 256 + stream[1]) % 31);
  return stream;
}

const damaged_data damaged_image_data[] = {
    {"an IDAT chunk's CRC wrong",
     [] {
       bytes b = png_file(base_image(), zlib_stream(base_rows()));
       b[8 + 25 + 8 + 1000] ^= 1;  // the first IDAT chunk's CRC
       return b;
     }},
    {"a small IDAT chunk's CRC wrong (checked as it is read)",
     [] {
       bytes b = png_file(base_image(), zlib_stream(base_rows()), 100);
       b[8 + 25 + 12 * 3 + 8 + 300] ^= 1;  // the fourth IDAT chunk's CRC
       return b;
     }},
    {"a large image's last IDAT chunk's CRC wrong (checked after the run)",
     [] {
       test_image image;
       image.width = 2048, image.height = 2048, image.color_type = rgba;
       image.rows.resize(size_t{2048} * 2048 * 4);
       for (size_t i = 0; i < image.rows.size(); ++i) image.rows[i] = static_cast<uint8_t>(i * 7);
       bytes b =
           png_file(image, zlib_stream(filtered_rows(image, [](uint32_t) { return 0; }), 1), 8192);
       b[b.size() - 12 - 1] ^= 1;  // the last IDAT chunk's CRC, before IEND
       return b;
     }},
    {"the file ending inside the image data",
     [] {
       bytes b = png_file(base_image(), zlib_stream(base_rows()));
       b.resize(8 + 25 + 1500);
       return b;
     }},
    {"the stream cut short",
     [] {
       bytes stream = zlib_stream(base_rows());
       stream.resize(stream.size() / 2);
       return png_file(base_image(), stream);
     }},
    {"a stream of fewer rows",
     [] {
       bytes rows = base_rows();
       rows.resize(rows.size() - 121);
       return png_file(base_image(), zlib_stream(rows));
     }},
    {"a stream of more rows",
     [] {
       return png_file(base_image(), zlib_stream(joined({base_rows(), base_rows()})));
     }},
    {"bytes after the stream",
     [] {
       return png_file(base_image(), joined({zlib_stream(base_rows()), bytes(9, 7)}));
     }},
    {"an IDAT chunk after the stream's",
     [] {
       return png_file(base_image(), zlib_stream(base_rows()), 100000, chunk("IDAT", {1, 2, 3}));
     }},
    {"a filter type of 5",
     [] { return png_file(base_image(), zlib_stream(with_byte(base_rows(), 121 * 7, 5))); }},
    {"the Adler-32 wrong",
     [] {
       bytes stream = zlib_stream(base_rows());
       stream.back() ^= 1;
       return png_file(base_image(), stream);
     }},
    {"the Adler-32 wrong, in an IDAT chunk of its own",
     [] {
       bytes stream = zlib_stream(base_rows());
       stream.back() ^= 1;
       return png_file(base_image(), stream, stream.size() - 4);
     }},
    {"the zlib header's check wrong",
     [] { return png_file(base_image(), with_byte(zlib_stream(base_rows()), 1, 0x9D)); }},
    {"a preset dictionary",
     [] {
       bytes stream = zlib_stream(base_rows());
       stream[1] = 0xBB;  // FDICT set, the check right
       return png_file(base_image(), stream);
     }},
    {"a window of 256 bytes, distances beyond it",
     [] {
       bytes rows = base_rows();  // each row again three rows on: 363 bytes back
       for (size_t at = 3 * 121; at < rows.size(); ++at) rows[at] = rows[at - 3 * 121];
       return png_file(base_image(), with_window(zlib_stream(rows), 8));
     }},
    {"a window of 256 bytes, no distance beyond it",
     [] { return png_file(base_image(), with_window(zlib_stream(base_rows(), 0), 8)); }},
    {"a window of 64 KiB",
     [] { return png_file(base_image(), with_window(zlib_stream(base_rows()), 16)); }},
    {"the deflate data damaged",
     [] {
       bytes stream = zlib_stream(base_rows());
       for (size_t at = 20; at < stream.size() - 8; at += 97) stream[at] ^= 0x5A;
       return png_file(base_image(), stream);
     }},
    {"the image data split by a text chunk, whole before it",
     [] {
       bytes b = png_file(base_image(), zlib_stream(base_rows()), 100000);
       return with_chunks_before_end(b, joined({chunk("tEXt", {'k', 0, 'v'}), chunk("IDAT", {})}));
     }},
    {"the image data split by a text chunk",
     [] {
       bytes stream = zlib_stream(base_rows()), file = png_file(base_image(), stream, 100000);
       bytes first = png_file(base_image(), bytes(stream.begin(), stream.begin() + 1000), 100000);
       first.resize(first.size() - 12);  // no IEND
       return joined({first, chunk("tEXt", {'k', 0, 'v'}),
                      chunk("IDAT", bytes(stream.begin() + 1000, stream.end())),
                      chunk("IEND", {})});
     }},
    {"empty IDAT chunks among the others",
     [] {
       bytes stream = zlib_stream(base_rows()), file = png_file(base_image(), {}, 1);
       file.resize(file.size() - 12);
       return joined({file, chunk("IDAT", {}),
                      chunk("IDAT", bytes(stream.begin(), stream.begin() + 9)), chunk("IDAT", {}),
                      chunk("IDAT", bytes(stream.begin() + 9, stream.end())), chunk("IDAT", {}),
                      chunk("IEND", {})});
     }},
    {"no IEND after the image data",
     [] {
       bytes b = png_file(base_image(), zlib_stream(base_rows()));
       b.resize(b.size() - 12);
       return b;
     }},
    {"an unknown critical chunk after the image data",
     [] { return png_file(base_image(), zlib_stream(base_rows()), 1000, chunk("ABCD", {1})); }},
    {"a chunk after the image data with its CRC wrong",
     [] {
       bytes text = chunk("tEXt", {'k', 0, 'v'});
       text.back() ^= 1;
       return png_file(base_image(), zlib_stream(base_rows()), 1000, text);
     }},
    {"the image data before the palette",
     [] {
       test_image image = noise_of_kind({palette, 8}, 0);
       bytes b = png_file(image, zlib_stream(filtered_rows(image, [](uint32_t) { return 0; })));
       const size_t plte = 8 + 25, idat = plte + 12 + image.plte.size() + 12 + 2;
       bytes moved =
           joined({bytes(b.begin(), b.begin() + plte), bytes(b.begin() + idat, b.end() - 12),
                   bytes(b.begin() + plte, b.begin() + idat), chunk("IEND", {})});
       return moved;
     }},
    {"a length code that only libdeflate takes",
     [] {
       test_image image;
       image.width = 36, image.height = 7, image.color_type = grey;
       return png_file(image, stream_only_libdeflate_takes());
     },
     true},
};

void PrintTo(const damaged_data& d, std::ostream* os) { *os << d.what; }

class PngReaderDamaged : public testing::TestWithParam<damaged_data> {};

// kelvor's reading fails where libpng's does, with libpng's message, and
// converts where it converts, to the same file; but for a stream that only
// libdeflate's decoder takes, which kelvor converts as that decoder reads it.
TEST_P(PngReaderDamaged, FailsOrConvertsAsLibpngsReading) {
  scoped_temp_dir dir;
  const bytes file = GetParam().make();
  const both_ways r = convert_both_ways(file);
  if (GetParam().only_kelvor_reads) {
    EXPECT_EQ(r.streamed, 0);
    EXPECT_EQ(r.streamed_errors, "libpng error: IDAT: invalid literal/length code\n");
    EXPECT_EQ(r.result, 1) << r.errors;
    write_file("a.png", r.file);
    EXPECT_EQ(read_png("a.png").rows, bytes(36 * 7, 0));
    return;
  }
  EXPECT_EQ(r.result, r.streamed);
  EXPECT_EQ(r.errors, r.streamed_errors);
  if (r.result) {
    EXPECT_EQ(parts_of(r.file).chunks, parts_of(r.streamed_file).chunks);
    write_file("kelvor.png", r.file);
    write_file("libpng.png", r.streamed_file);
    EXPECT_EQ(read_png("kelvor.png").rows, read_png("libpng.png").rows);
  } else {
    EXPECT_EQ(r.file, file);
    EXPECT_EQ(r.streamed_file, file);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PngReaderDamaged, testing::ValuesIn(damaged_image_data));

// libpng drops an animation's chunks (acTL, fcTL, fdAT), so every frame but
// the first would be lost: an animated PNG is refused and left as it was.
TEST(PngAnimated, IsRefusedAndLeftAsItWas) {
  scoped_temp_dir dir;
  const bytes control = chunk("acTL", {0, 0, 0, 2, 0, 0, 0, 0});
  auto frame = [](unsigned char sequence) {
    return chunk("fcTL", {0, 0, 0, sequence, 0, 0, 0, 8, 0, 0, 0, 8, 0,
                          0, 0, 0, 0,        0, 0, 0, 0, 0, 0, 1, 0, 0});
  };
  const bytes frame_data = chunk("fdAT", {0, 0, 0, 2, 0x78, 0x9C, 0x03, 0, 0, 0, 0, 1});
  const bytes animated[] = {
      // The image is the first frame.
      with_chunks_before_end(png_with_chunk_after_header(joined({control, frame(0)})),
                             joined({frame(1), frame_data})),
      // The image is no frame; the frames all follow it.
      with_chunks_before_end(png_with_chunk_after_header(control), joined({frame(0), frame_data})),
  };
  for (const bytes& file : animated) {
    write_file("a.png", file);
    testing::internal::CaptureStderr();
    EXPECT_EQ(halve_png_file("a.png"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file("a.png"), file);
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 2)
        << "a.png and base.png alone";
  }
}

// A PNG file as an independent reader walks it: its chunks up to IEND, whole
// (length, type, data, CRC) and in order, the run of IDAT chunks as one
// entry of its type alone; and the bytes after IEND.
struct walked_file {
  std::vector<bytes> chunks;
  bytes after_end;
};

walked_file walk_chunks(const bytes& file) {
  walked_file walked;
  size_t at = 8;
  for (bool end = false; !end && at + 12 <= file.size();) {
    const size_t length =
        size_t{file[at]} << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    const std::string type(file.begin() + at + 4, file.begin() + at + 8);
    if (type != "IDAT")
      walked.chunks.emplace_back(file.begin() + at, file.begin() + at + 12 + length);
    else if (walked.chunks.empty() || walked.chunks.back() != bytes{'I', 'D', 'A', 'T'})
      walked.chunks.push_back({'I', 'D', 'A', 'T'});
    end = type == "IEND";
    at += 12 + length;
  }
  walked.after_end.assign(file.begin() + std::min(at, file.size()), file.end());
  return walked;
}

const bytes image_data_entry = {'I', 'D', 'A', 'T'};

// A palette's entries, 3 bytes each, with red and green halved.
bytes halved_entries(bytes entries) {
  for (size_t at = 0; at + 3 <= entries.size(); at += 3) entries[at] >>= 1, entries[at + 1] >>= 1;
  return entries;
}

// The header chunk and the image data chunk of `image`, its rows unfiltered.
bytes header_of(const test_image& image) { return walk_chunks(png_file(image, {})).chunks[0]; }
bytes image_data_of(const test_image& image) {
  const bytes stream = zlib_stream(filtered_rows(image, [](uint32_t) { return 0; }));
  return chunk("IDAT", stream);
}

const bytes png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Converts `file` both ways (image data compressed whole and streamed): each
// must convert it, into a file of the `expected` chunks and bytes after IEND
// whose pixels are the old ones with red and green halved.
void expect_converted_both_ways(const bytes& file, const walked_file& expected,
                                const std::string& what) {
  const both_ways r = convert_both_ways(file);
  ASSERT_EQ(r.result, 1) << what << ": " << r.errors;
  ASSERT_EQ(r.streamed, 1) << what << ": " << r.streamed_errors;
  for (const bytes* out : {&r.file, &r.streamed_file}) {
    const walked_file walked = walk_chunks(*out);
    EXPECT_EQ(walked.chunks, expected.chunks) << what;
    EXPECT_EQ(walked.after_end, expected.after_end) << what;
    write_file("in.png", file);
    write_file("out.png", *out);
    test_image in = read_png("in.png"), converted = read_png("out.png");
    clear_padding(in);
    clear_padding(converted);
    EXPECT_EQ(converted.rows, halved(in).rows) << what;
  }
}

// Every chunk keeps its place among the others, tRNS too; the suggested
// palette of an RGB image has red and green halved as a palette image's
// palette does, its transparency key moves to the half that no halved pixel
// reaches, and what follows IEND (a chunk and bytes an archive appended)
// stays as it was.
TEST(PngChunkOrder, EveryChunkKeepsItsPlaceAndWhatFollowsTheEndStays) {
  scoped_temp_dir dir;
  test_image image = noise_rgb(16, 8, 9);
  const bytes palette_entries = {200, 100, 50, 255, 255, 255, 1, 3, 5};
  const bytes header = header_of(image), palette = chunk("PLTE", palette_entries),
              text = chunk("tEXt", {'k', 0, 'v'}), key = chunk("tRNS", {0, 201, 0, 99, 0, 7}),
              data = image_data_of(image), late = chunk("tEXt", {'l', 0, 'w'}),
              end = chunk("IEND", {}),
              trailer = joined({chunk("tEXt", {'a', 0, 'z'}), {'P', 'K', 5, 6, 0, 0, 1, 2, 3}});
  const bytes file = joined({png_signature, header, palette, text, key, data, late, end, trailer});
  expect_converted_both_ways(
      file,
      {{header, chunk("PLTE", halved_entries(palette_entries)), text,
        chunk("tRNS", {0, 128 + 100, 0, 49, 0, 7}), image_data_entry, late, end},
       trailer},
      "the chunk-order file");
}

// Chunks that come through byte for byte where they were: those of the
// third edition of the PNG standard that halving leaves true (the colour
// space, the mastering display), the orientation, a stereo pair's layout, a
// damaged chunk (readers skip it, before and after), and a key out of range
// (for a 1-bit grey image, and a 16-bit key for an 8-bit RGB one) that no
// pixel can match; and suggested palettes (sPLT) of 8 and of 16-bit samples,
// which have red and green halved.
TEST(PngChunkOrder, ChunksComeThroughAsTheirMeaningAsks) {
  scoped_temp_dir dir;
  const test_image rgb_image = noise_rgb(16, 8, 3);
  test_image one_bit;
  one_bit.width = 13, one_bit.height = 5, one_bit.color_type = grey, one_bit.bit_depth = 1;
  one_bit.rows.assign(one_bit.row_bytes() * one_bit.height, 0xA5);
  clear_padding(one_bit);
  const bytes colour_space = chunk("cICP", {9, 16, 0, 1}),
              display = chunk(
                  "mDCV", {0x8A, 0x48, 0x39, 0x08, 0x21, 0x34, 0x9B, 0xAA, 0x19, 0x96, 0x08, 0xFC,
                           0x3D, 0x13, 0x40, 0x42, 0x00, 0x98, 0x96, 0x80, 0x00, 0x00, 0x00, 0x01}),
              orientation = chunk("orNT", {6}), stereo = chunk("sTER", {0}),
              exif = chunk("eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8});
  bytes damaged = chunk("tEXt", {'k', 0, 'v'});
  damaged.back() ^= 0xFF;
  const bytes suggested8 = {'s', 'k', 'y', 0, 8, 200, 101, 7, 255, 0, 9, 1, 2, 3, 4, 0, 1};
  const bytes halved8 = {'s', 'k', 'y', 0, 8, 100, 50, 7, 255, 0, 9, 0, 1, 3, 4, 0, 1};
  const bytes suggested16 = {'g', 0, 16, 0xFF, 0xFF, 0x80, 0x01, 1, 2, 3, 4, 0, 7};
  const bytes halved16 = {'g', 0, 16, 0x7F, 0xFF, 0x40, 0x00, 1, 2, 3, 4, 0, 7};
  struct layout {
    const char* what;
    const test_image& image;
    std::vector<bytes> before, after;                    // around the image data
    std::vector<bytes> expected_before, expected_after;  // and as they come out
  };
  const layout layouts[] = {
      {"cICP and mDCV before the image data",
       rgb_image,
       {colour_space, display},
       {},
       {colour_space, display},
       {}},
      {"orNT and sTER before, eXIf after",
       rgb_image,
       {orientation, stereo},
       {exif},
       {orientation, stereo},
       {exif}},
      {"a damaged text", rgb_image, {damaged}, {damaged}, {damaged}, {damaged}},
      {"a grey level out of a 1-bit image's range",
       one_bit,
       {chunk("tRNS", {0, 255})},
       {},
       {chunk("tRNS", {0, 255})},
       {}},
      {"a 16-bit key in an 8-bit image",
       rgb_image,
       {chunk("tRNS", {1, 0, 0, 2, 0, 3})},
       {},
       {chunk("tRNS", {1, 0, 0, 2, 0, 3})},
       {}},
      {"suggested palettes of 8 and 16-bit samples",
       rgb_image,
       {chunk("sPLT", suggested8), chunk("sPLT", suggested16)},
       {},
       {chunk("sPLT", halved8), chunk("sPLT", halved16)},
       {}},
  };
  for (const layout& l : layouts) {
    const bytes header = header_of(l.image), data = image_data_of(l.image), end = chunk("IEND", {});
    bytes file = joined({png_signature, header});
    for (const bytes& c : l.before) file = joined({file, c});
    file = joined({file, data});
    for (const bytes& c : l.after) file = joined({file, c});
    file = joined({file, end});
    walked_file expected;
    expected.chunks.push_back(header);
    expected.chunks.insert(expected.chunks.end(), l.expected_before.begin(),
                           l.expected_before.end());
    expected.chunks.push_back(image_data_entry);
    expected.chunks.insert(expected.chunks.end(), l.expected_after.begin(), l.expected_after.end());
    expected.chunks.push_back(end);
    expect_converted_both_ways(file, expected, l.what);
  }
}

// Buffers kept from one image for the next give the files fresh ones give:
// a large image after a larger one (its buffers taken over, their old bytes
// still in them), the same image again, a small and a grey one between them,
// and buffers more than the limit allows (freed, fresh ones taken).
TEST(KeptBuffers, GiveTheBytesFreshOnesGive) {
  scoped_temp_dir dir;
  const test_image larger = noise_image(2100, 2200, 6, 2), large = noise_image(2100, 2100, 6, 3);
  const struct {
    const char* name;
    test_image image;
    uint64_t limit;  // 0: what the image itself needs
    bool reused;     // the buffers kept before are the ones kept after
  } steps[] = {
      {"larger", larger, png_default_whole_limit, false},
      {"large after larger", large, png_default_whole_limit, true},
      {"small", noise_image(300, 200, 2, 4), png_default_whole_limit, true},
      {"grey", noise_image(200, 300, 0, 5), png_default_whole_limit, true},
      {"large again", large, png_default_whole_limit, true},
      {"large, buffers beyond the limit", large, 0, false},
  };
  image_buffers buffers;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    write_png("fresh.png", step.image);
    write_png("reused.png", step.image);
    const uint64_t limit = step.limit ? step.limit : png_whole_need("fresh.png");
    const unsigned char* before = buffers.rows.get();
    ASSERT_EQ(halve_png_file("fresh.png", nullptr, limit), 1);
    ASSERT_EQ(halve_png_file("reused.png", nullptr, limit, nullptr, nullptr, &buffers), 1);
    EXPECT_TRUE(read_file("reused.png") == read_file("fresh.png"));
    ASSERT_TRUE(buffers.rows && buffers.packed) << "kept for the next image";
    EXPECT_LE(held_by(buffers), limit);
    if (step.reused) {
      EXPECT_EQ(buffers.rows.get(), before);
    }
  }
}

}  // namespace
