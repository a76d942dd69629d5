// The bitmap converter: which bytes each kind of bitmap has changed, and the
// file streamed into a new one that replaces it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// The names in the current directory, sorted.
std::vector<std::string> names_here() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  // The order in which a directory lists its entries is unspecified, so the names are sorted to
  // compare equal to a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the walk on a copy of `file` that sits in a larger buffer, and checks
// that nothing past the file's end was touched.
bytes walked(const bytes& file, int expected_result) {
  bytes buffer = file;
  // The walk is told the file's size, not the buffer's, so an overrun lands in these 64 bytes,
  // where it shows as a changed value: a guard byte halved would read 0x52 instead of 0xA5. Writes
  // only are caught, and only this near the end.
  buffer.resize(file.size() + 64, 0xA5);
  EXPECT_EQ(halve_bmp_bytes(buffer.data(), file.size()), expected_result);
  for (size_t i = file.size(); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xA5) << i;
  buffer.resize(file.size());
  return buffer;
}

struct geometry {
  int32_t width, height;
};

class Bmp24 : public testing::TestWithParam<geometry> {};

TEST_P(Bmp24, HalvesGreenAndRedOfEveryPixelAndNothingElse) {
  auto [width, height] = GetParam();
  bytes before = make_bmp(width, height, 24, 7);
  bytes after = walked(before, 1);
  // A stored row is rounded up to a multiple of 4 bytes: 5 pixels take 15 bytes and are stored in
  // 16, 4 pixels take 12 and need no padding.
  size_t row = (size_t(width) * 3 + 3) / 4 * 4;
  // Marks the bytes that belong to a pixel, so that the last loop can hold the rest (headers and
  // row padding) to their old values.
  std::vector<bool> pixel_byte(before.size(), false);
  for (int y = 0; y < std::abs(height); ++y)
    for (int x = 0; x < width; ++x) {
      // 54 is the 14-byte file header and the 40-byte info header. Rows are counted as they are
      // stored, so the same sum serves bottom-up and top-down bitmaps.
      size_t at = 54 + y * row + x * 3;
      EXPECT_EQ(after[at], before[at]) << "blue at " << x << "," << y;
      EXPECT_EQ(after[at + 1], before[at + 1] >> 1) << "green at " << x << "," << y;
      EXPECT_EQ(after[at + 2], before[at + 2] >> 1) << "red at " << x << "," << y;
      pixel_byte[at] = pixel_byte[at + 1] = pixel_byte[at + 2] = true;
    }
  for (size_t i = 0; i < before.size(); ++i)
    if (!pixel_byte[i]) {
      EXPECT_EQ(after[i], before[i]) << "header or padding byte " << i;
    }
}

// Widths 1 to 4 more than a multiple of 4 give every amount of padding;
// a negative height stores the rows top-down.
INSTANTIATE_TEST_SUITE_P(Widths, Bmp24,
                         testing::Values(geometry{1, 5}, geometry{2, 5}, geometry{3, 4},
                                         geometry{4, 3}, geometry{5, 3}, geometry{6, 3},
                                         geometry{7, 2}, geometry{8, 2}, geometry{33, 3},
                                         geometry{2, -5}, geometry{3, -2}, geometry{8, -1}));

TEST(Bmp24Header, PointingPastTheEndChangesOnlyWholePixelsInsideTheFile) {
  bytes full = make_bmp(4, 4, 24, 3);
  // The header still tells of four rows, but the file ends at byte 73: six whole pixels start at
  // 54 to 69, and byte 72 is all that is left of a seventh. A short file is converted as far as it
  // goes, not refused.
  bytes cut(full.begin(), full.begin() + 54 + 12 + 7);  // one row, two pixels and a bit
  bytes after = walked(cut, 1);
  for (size_t at = 54; at + 3 <= cut.size(); at += 3) {
    EXPECT_EQ(after[at + 1], cut[at + 1] >> 1);
    EXPECT_EQ(after[at + 2], cut[at + 2] >> 1);
  }
  EXPECT_EQ(after.back(), cut.back()) << "the partial pixel stays";
}

TEST(Bmp24Header, NoPixelsOrNonsenseGeometryChangesNothing) {
  struct edit {
    size_t at;
    uint32_t value;
  };
  // Offset 18 holds the width, 22 the height and 10 the start of the pixel data. With a zero or
  // negative width, no height, or pixels that start far past the end, there is nothing to halve;
  // the walk still returns 1, unlike for the bitmaps in BmpRefused.
  for (edit e : {edit{18, 0}, edit{18, uint32_t(-5)}, edit{22, 0}, edit{10, 1u << 31},
                 edit{10, 0xFFFFFFFF}}) {
    bytes b = make_bmp(4, 4, 24, 1);
    put32(b, e.at, e.value);
    EXPECT_EQ(walked(b, 1), b) << "field " << e.at << " = " << e.value;
  }
}

TEST(Bmp24Header, HugeGeometryStaysInsideTheFile) {
  // These sizes overflow 32-bit arithmetic: 0x55555556 pixels of 3 bytes are 0x100000002 bytes,
  // which wraps to 2, and the height 0x80000000 is the one negative 32-bit value with no positive
  // counterpart. Which pixels change is left open; the result must be 1 and the guard bytes in
  // walked untouched.
  for (uint32_t width : {0x7FFFFFFFu, 0x55555556u, 1u})
    for (uint32_t height : {0x80000000u, 0x7FFFFFFFu}) {
      bytes b = make_bmp(4, 4, 24, 1);
      put32(b, 18, width);
      put32(b, 22, height);
      walked(b, 1);
    }
}

// Bitmaps whose pixels are 16 or 32 bits with red and green as bit fields.
struct field_kind {
  const char* what;
  int bits;
  uint32_t compression;
  // Empty when the bitmap stores no masks (compression 0); the fields are then the usual ones for
  // its bit count, and red and green below spell them out.
  std::vector<uint32_t> stored_masks;  // red, green, blue (, alpha)
  uint32_t red, green;                 // the fields that are halved
};

// Compression 3 stores three masks and 6 stores four, the last for alpha. The kinds differ in
// where red lies, in field width (4, 5, 6, 8 and 10 bits) and in whether fields line up with
// bytes, so a halving that works byte by byte fails on some of them.
const field_kind field_kinds[] = {
    {"32-bit uncompressed", 32, 0, {}, 0xFF0000, 0xFF00},
    {"32-bit bit fields 8-8-8", 32, 3, {0xFF0000, 0xFF00, 0xFF}, 0xFF0000, 0xFF00},
    {"32-bit bit fields 10-10-10", 32, 3, {0x3FF00000, 0xFFC00, 0x3FF}, 0x3FF00000, 0xFFC00},
    {"32-bit alpha bit fields RGBA", 32, 6, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, 0xFF, 0xFF00},
    {"16-bit uncompressed 5-5-5", 16, 0, {}, 0x7C00, 0x03E0},
    {"16-bit bit fields 5-6-5", 16, 3, {0xF800, 0x07E0, 0x001F}, 0xF800, 0x07E0},
    {"16-bit alpha bit fields 4-4-4-4", 16, 6, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0x0F00, 0x00F0},
};

// GoogleTest finds this by its name and argument types and prints the kind's description when a
// case fails, in place of the raw bytes of the struct.
void PrintTo(const field_kind& k, std::ostream* os) { *os << k.what; }

// The halving of one field, computed the long way round.
uint32_t halve_field(uint32_t pixel, uint32_t mask) {
  // The mask must be one unbroken run of bits and not 0, or this loop finds no end. Bringing the
  // field down to bit 0 first drops its lowest bit on halving, where a plain shift would push it
  // into the field below: 0xF800 under the mask 0xF800 is 31, halved 15, and comes back as 0x7800.
  int shift = 0;
  while (!(mask >> shift & 1)) ++shift;
  uint32_t value = (pixel & mask) >> shift;
  return (pixel & ~mask) | ((value >> 1) << shift);
}

// Combine pairs each of the 7 kinds with each of the 4 sizes, 28 cases. The odd widths give 16-bit
// rows 2 bytes of padding, width 2 gives none.
class BmpFields : public testing::TestWithParam<std::tuple<field_kind, geometry>> {};

TEST_P(BmpFields, HalvesTheRedAndGreenFieldOfEveryPixel) {
  auto [kind, size] = GetParam();
  bytes before =
      make_bmp(size.width, size.height, kind.bits, 4, 0, kind.compression, kind.stored_masks);
  bytes after = walked(before, 1);
  // The start of the pixels is read from the header, as stored masks lie between the info header
  // and the pixels and move them back.
  const size_t offset = get32(before, 10), pixel = kind.bits / 8;
  const size_t row = (size.width * pixel + 3) / 4 * 4;
  bytes expected = before;
  for (int y = 0; y < std::abs(size.height); ++y)
    for (int x = 0; x < size.width; ++x) {
      size_t at = offset + y * row + x * pixel;
      // Pixels are little-endian. A 16-bit one is put together from its two bytes, since get32
      // would take in the two bytes after it as well.
      uint32_t v = pixel == 2 ? before[at] | before[at + 1] << 8 : get32(before, at);
      // Red and green share no bits, so the order of the two halvings makes no difference.
      v = halve_field(halve_field(v, kind.red), kind.green);
      for (size_t b = 0; b < pixel; ++b) expected[at + b] = static_cast<unsigned char>(v >> 8 * b);
    }
  // Comparing whole files also holds headers, masks, padding, blue and alpha to their old values.
  EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BmpFields,
                         testing::Combine(testing::ValuesIn(field_kinds),
                                          testing::Values(geometry{1, 3}, geometry{2, 3},
                                                          geometry{3, 2}, geometry{5, -3})));

TEST(BmpPalette, HalvesGreenAndRedOfThePaletteOnly) {
  struct palette_case {
    const char* what;
    int bits;
    uint32_t compression, stored_entries, colours_used_field, halved;
  };
  // Colours-used 0 means the whole palette; a larger value than the palette
  // holds stops where the pixel data begins.
  const palette_case cases[] = {
      {"8-bit, colours used 0", 8, 0, 256, 0, 256},
      {"8-bit, 16 used", 8, 0, 16, 16, 16},
      {"8-bit, more used than stored", 8, 0, 16, 200, 16},
      {"8-bit, fewer used than stored", 8, 0, 16, 10, 10},
      {"8-bit run-length", 8, 1, 256, 0, 256},
      {"4-bit, colours used 0", 4, 0, 16, 0, 16},
      {"4-bit, 5 used", 4, 0, 5, 5, 5},
      {"4-bit run-length", 4, 2, 16, 0, 16},
      {"1-bit, colours used 0", 1, 0, 2, 0, 2},
  };
  for (const auto& c : cases) {
    bytes before = make_bmp(5, 3, c.bits, 9, c.stored_entries, c.compression);
    // Offset 46 is the colours-used field. It is set apart from the number of entries stored, so
    // that the two can disagree: 200 used with 16 stored must stop at byte 54 + 64 = 118, where
    // the pixels start.
    put32(before, 46, c.colours_used_field);
    bytes after = walked(before, 1);
    for (size_t i = 0; i < before.size(); ++i) {
      // A palette entry is four bytes: blue, green, red and an unused one. Bytes 1 and 2 of each
      // entry are halved, so with 10 entries the range is 54 to 93, and its first entry changes at
      // 55 and 56.
      bool halved = i >= 54 && i < 54 + 4 * c.halved && (i - 54) % 4 >= 1 && (i - 54) % 4 <= 2;
      ASSERT_EQ(after[i], halved ? before[i] >> 1 : before[i]) << "byte " << i << ", " << c.what;
    }
  }
}

TEST(BmpPalette, NeverMoreEntriesThanTheBitCountAllows) {
  for (int bits : {1, 4, 8}) {
    uint32_t most = 1u << bits;
    // Stores 44 entries more than a pixel of this many bits can name, 46 for 1-bit, so the walk
    // has to stop by the bit count and not where the pixels start.
    bytes before = make_bmp(5, 3, bits, 9, most + 44);
    bytes after = walked(before, 1);
    size_t end = 54 + most * 4;
    // Two bytes before the end is the red of the last entry allowed: for 1-bit the two entries end
    // at 62, and byte 60 must be halved while 62 and on stay.
    EXPECT_EQ(after[end - 2], before[end - 2] >> 1) << bits;
    for (size_t i = end; i < before.size(); ++i)
      ASSERT_EQ(after[i], before[i]) << i << ", " << bits;
  }
}

TEST(BmpRefused, LeavesTheFileUnchanged) {
  struct refusal {
    const char* what;
    bytes file;
  };
  std::vector<refusal> cases;
  // 280 is 0x118, whose low byte is 24: a check that reads only one byte of the bit count would
  // take it for a 24-bit bitmap.
  for (int bits : {0, 2, 48, 64, 280}) {
    bytes b = make_bmp(4, 2, 24, 5);
    put16(b, 28, bits);
    cases.push_back({"bit count", b});
  }
  for (uint32_t compression : {1, 2, 3, 4, 5})
    cases.push_back({"24-bit compressed", make_bmp(4, 2, 24, 5, 0, compression)});
  // Each run-length form belongs to one bit count, compression 1 to 8-bit and 2 to 4-bit, so each
  // is tried here with the wrong one.
  cases.push_back({"8-bit 4-bit run-length", make_bmp(4, 2, 8, 5, 0, 2)});
  cases.push_back({"4-bit 8-bit run-length", make_bmp(4, 2, 4, 5, 0, 1)});
  cases.push_back({"1-bit run-length", make_bmp(4, 2, 1, 5, 0, 1)});
  cases.push_back({"8-bit JPEG", make_bmp(4, 2, 8, 5, 0, 4)});
  cases.push_back({"32-bit PNG", make_bmp(4, 2, 32, 5, 0, 5)});
  cases.push_back({"16-bit run-length", make_bmp(4, 2, 16, 5, 0, 1)});
  // In turn: red 0xF00F has a gap, green is 0, green 0x0FE0 shares bit 0x0800 with red, and red
  // 0x1F0000 lies above the 16 bits of a pixel.
  for (auto masks : std::vector<std::vector<uint32_t>>{{0xF00F, 0x07E0, 0x001F},
                                                       {0xF800, 0, 0x001F},
                                                       {0xF800, 0x0FE0, 0x001F},
                                                       {0x1F0000, 0x07E0, 0x001F}})
    cases.push_back({"16-bit bit fields not contiguous, empty, overlapping or too wide",
                     make_bmp(4, 2, 16, 5, 0, 3, masks)});
  cases.push_back(
      {"32-bit bit fields not contiguous", make_bmp(4, 2, 32, 5, 0, 3, {0xFF00FF, 0xFF00, 0xFF})});
  bytes not_bm = make_bmp(4, 2, 24, 5);
  not_bm[0] = 'X';
  cases.push_back({"no BM signature", not_bm});
  bytes core = make_bmp(4, 2, 24, 5);
  put32(core, 14, 12);
  cases.push_back({"core header", core});
  bytes tiny = {'B', 'M', 0, 0};
  cases.push_back({"too short for a header", tiny});
  bytes text(64, 'x');
  text[28] = 24;
  text[29] = 0;
  cases.push_back({"not a bitmap with 24 at offset 28", text});
  // Pixel data that would start inside the headers, whose bytes the walk
  // would halve: before the end of the info header or of its colour masks.
  struct offset_case {
    bytes file;
    uint32_t offset;
  };
  bytes v4 = make_bmp(4, 2, 24, 5);
  put32(v4, 14, 108);  // the info header takes in the masks and colour space
  // The least offset allowed is 54 with no masks, 66 after three masks, 70 after four and 122 with
  // the 108-byte info header. Offset 66 with four masks is refused although three would fit, so
  // the alpha mask counts as header too.
  for (auto [file, offset] : std::vector<offset_case>{
           {make_bmp(4, 2, 24, 5), 0},
           {make_bmp(4, 2, 24, 5), 14},
           {make_bmp(4, 2, 24, 5), 53},
           {make_bmp(4, 2, 32, 5), 20},
           {make_bmp(4, 2, 8, 5), 14},
           {make_bmp(4, 2, 16, 5, 0, 3, {0xF800, 0x07E0, 0x001F}), 54},
           {make_bmp(4, 2, 16, 5, 0, 3, {0xF800, 0x07E0, 0x001F}), 65},
           {make_bmp(4, 2, 32, 5, 0, 6, {0xFF, 0xFF00, 0xFF0000, 1u << 24}), 66},
           {v4, 54},
           {v4, 121}}) {
    put32(file, 10, offset);
    cases.push_back({"pixel data inside the headers", file});
  }
  for (const auto& c : cases) EXPECT_EQ(walked(c.file, 0), c.file) << c.what;
  // The file converter refuses them alike, leaving the file and nothing else.
  scoped_temp_dir dir;
  for (const auto& c : cases) {
    write_file("a.bmp", c.file);
    EXPECT_EQ(halve_bmp_file("a.bmp"), 0) << c.what;
    EXPECT_EQ(read_file("a.bmp"), c.file) << c.what;
    EXPECT_EQ(names_here(), std::vector<std::string>{"a.bmp"}) << c.what;
  }
}

TEST(BmpHeader, PixelDataRightAfterTheHeadersIsWalked) {
  // The 17 zero values take 68 bytes and stretch the 40-byte info header to 108, so the pixels
  // start at 122 exactly. With the other files this is the accepted side of the limits that
  // BmpRefused tests.
  bytes v4 = make_bmp(4, 2, 24, 5, 0, 0, std::vector<uint32_t>(17, 0));
  put32(v4, 14, 108);
  const bytes files[] = {make_bmp(4, 2, 24, 5),
                         make_bmp(4, 2, 16, 5, 0, 3, {0xF800, 0x07E0, 0x001F}),
                         make_bmp(4, 2, 32, 5, 0, 6, {0xFF, 0xFF00, 0xFF0000, 1u << 24}), v4};
  for (const bytes& file : files) EXPECT_NE(walked(file, 1), file) << "offset " << get32(file, 10);
}

// bmp_is_converted on two files' bytes.
int is_converted(const bytes& original, const bytes& file) {
  // The strings are built from iterator ranges, so the zero bytes of a bitmap do not end them
  // early.
  return bmp_is_converted(std::string(original.begin(), original.end()),
                          std::string(file.begin(), file.end()));
}

// A bitmap that another encoder wrote with the converted image counts as
// converted, whatever its header's size, row order, padding or gap before the
// pixels; one pixel off, or the original itself, is another image.
TEST(BmpIsConverted, ComparesTheImageNotTheBytes) {
  const bytes originals[] = {make_bmp(5, 3, 24, 1),
                             make_bmp(3, -4, 24, 2),
                             make_bmp(5, 2, 32, 3),
                             make_bmp(3, 2, 16, 4),
                             make_bmp(6, 3, 16, 5, 0, 3, {0xF800, 0x07E0, 0x001F}),
                             make_bmp(3, 2, 32, 6, 0, 6, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}),
                             make_bmp(5, 3, 8, 7),
                             make_bmp(7, 2, 4, 8),
                             make_bmp(13, -2, 1, 9)};
  const bmp_encoding encodings[] = {
      {}, {124}, {40, true}, {124, true, 0xFF}, {108, false, 0, 36}, {40, true, 0x55, 2}};
  for (const bytes& original : originals)
    for (const bmp_encoding& e : encodings) {
      // The bit count is only 16 bits wide; the upper half of what get32 reads at 28 belongs to
      // the compression field at 30 and is masked off.
      std::string what = std::to_string(get32(original, 28) & 0xFFFF) + "-bit, compression " +
                         std::to_string(get32(original, 30)) + ", header " +
                         std::to_string(e.info_size) + (e.flip_rows ? ", flipped" : "") + ", gap " +
                         std::to_string(e.gap);
      const bytes converted = reencoded_bmp(walked(original, 1), e);
      // Makes sure that the encoding really changed the bytes; otherwise a plain comparison of
      // bytes would pass the next check too.
      ASSERT_NE(converted, walked(original, 1)) << what;
      EXPECT_EQ(is_converted(original, converted), 1) << what;
      bytes off = converted;
      // Flips the lowest bit of the first stored pixel byte. In a 4-bit bitmap that is the second
      // pixel and in a 1-bit one the eighth, so the rows must be at least that wide (7 and 13
      // here) or the change would fall in padding.
      off[get32(off, 10)] ^= 1;
      EXPECT_EQ(is_converted(original, off), 0) << what << ", one pixel off";
      EXPECT_EQ(is_converted(original, reencoded_bmp(original, e)), 0) << what << ", not halved";
    }
}

TEST(BmpIsConverted, AnotherImageOrKindIsNotConverted) {
  struct comparison {
    const char* what;
    bytes original, file;
    int expected;
  };
  const bytes rgb = make_bmp(5, 3, 24, 1), halved_rgb = walked(rgb, 1);
  std::vector<comparison> cases = {
      {"another height", rgb, walked(make_bmp(5, 4, 24, 1), 1), 0},
      {"another width", rgb, walked(make_bmp(4, 3, 24, 1), 1), 0},
      {"another kind of pixel", rgb, walked(make_bmp(5, 3, 32, 1), 1), 0},
      {"not a bitmap", rgb, bytes{'B', 'M', 0}, 0},
      {"a refused original", make_bmp(5, 3, 24, 1, 0, 1), walked(rgb, 1), -1},
  };
  bytes no_last_padding = reencoded_bmp(halved_rgb, {});
  // A row of 5 pixels takes 15 bytes and one of padding, so dropping one byte costs no pixel. The
  // next byte dropped below is part of the last pixel.
  no_last_padding.resize(no_last_padding.size() - 1);
  cases.push_back({"the last row's padding left out", rgb, no_last_padding, 1});
  bytes cut = no_last_padding;
  cut.resize(cut.size() - 1);
  cases.push_back({"the last pixel cut", rgb, cut, 0});
  bytes cut_original = rgb;
  // Eight bytes are the last row's padding byte and 7 bytes of pixels, so the file ends inside a
  // pixel. Such an original is compared byte for byte, which its own walked bytes pass.
  cut_original.resize(cut_original.size() - 8);
  cases.push_back({"a cut original, its bytes halved", cut_original, walked(cut_original, 1), 1});
  const bytes fields = make_bmp(4, 2, 16, 3, 0, 3, {0xF800, 0x07E0, 0x001F});
  bytes other_masks = walked(fields, 1);
  // The masks lie at 54, 58 and 62, so this changes blue's alone. The pixel bytes are still the
  // same, but they now mean other colours.
  put32(other_masks, 62, 0x001E);
  cases.push_back({"other bit fields", fields, other_masks, 0});
  const bytes rle = make_bmp(5, 3, 8, 4, 0, 1);
  bytes rle_elsewhere = walked(rle, 1);
  // The resolution at offset 38 has no effect on the pixels, yet it makes the file differ, because
  // run-length data is not decoded to compare it.
  put32(rle_elsewhere, 38, 2835);
  cases.push_back({"run-length data, its bytes halved", rle, walked(rle, 1), 1});
  cases.push_back({"run-length data, another resolution", rle, rle_elsewhere, 0});
  // A palette entry that no pixel uses carries no pixel; nor does the fourth
  // byte of one that a pixel uses.
  const bytes indexed = make_bmp(5, 3, 8, 5), halved_indexed = walked(indexed, 1);
  const size_t offset = get32(indexed, 10);
  std::vector<bool> used(256);
  // Rows of five 8-bit pixels are stored in 8 bytes, hence the step of 8. The 15 pixels use at
  // most 15 of the 256 entries, so the search for an unused one below always finds one.
  for (size_t y = 0; y < 3; ++y)
    for (size_t x = 0; x < 5; ++x) used[indexed[offset + 8 * y + x]] = true;
  const size_t one_used = indexed[offset],
               one_unused = std::find(used.begin(), used.end(), false) - used.begin();
  bytes edited = halved_indexed;
  edited[54 + 4 * one_unused + 2] ^= 0x10;
  edited[54 + 4 * one_used + 3] ^= 0x10;
  cases.push_back({"an unused palette entry and a fourth byte changed", indexed, edited, 1});
  edited = halved_indexed;
  edited[54 + 4 * one_used + 2] ^= 0x10;
  cases.push_back({"a used palette entry's red changed", indexed, edited, 0});
  bytes fewer = halved_indexed;
  // With this many colours the highest index is one less, so the first stored pixel points just
  // past the palette. That index must not be 0 here, since 0 colours used means the whole palette.
  put32(fewer, 46, static_cast<uint32_t>(one_used));
  cases.push_back({"a pixel past the palette", indexed, fewer, 0});
  for (const auto& c : cases) EXPECT_EQ(is_converted(c.original, c.file), c.expected) << c.what;
}

// The file streams through a buffer: wherever the buffer's end falls (in a
// pixel, a palette entry, padding, the headers), and where the file's own end
// cuts a pixel, the new file holds what the walk over the whole file leaves.
TEST(BmpFile, ComesOutAsTheWalkOverTheWholeFileLeavesIt) {
  scoped_temp_dir dir;
  bytes cut = make_bmp(8, 8, 24, 7);
  // Rows of 8 pixels take 24 bytes and have no padding, so the 5 bytes cut are pixel data: 187
  // remain, 62 whole pixels and one byte.
  cut.resize(cut.size() - 5);
  const bytes files[] = {
      make_bmp(7, 5, 24, 1),  // 3 bytes of padding a row
      make_bmp(5, -4, 32, 2),
      make_bmp(9, 4, 16, 3, 0, 3, {0xF800, 0x07E0, 0x001F}),
      make_bmp(6, 3, 32, 4, 0, 6, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}),
      make_bmp(3, 2, 8, 5),  // 256 palette entries
      make_bmp(3, 2, 4, 6, 12),
      cut,
  };
  for (const bytes& file : files) {
    bytes expected = file;
    ASSERT_EQ(halve_bmp_bytes(expected.data(), expected.size()), 1);
    // 0 is below the least size, and must work all the same. The sizes from 62 to 70 end in or
    // just after the headers and masks, which reach to 54, 66 or 70, and 4096 holds each of these
    // files whole.
    for (size_t window : {0, 62, 63, 64, 65, 66, 67, 69, 70, 101, 128, 4096}) {
      // Each conversion replaces the file, so the original is written again for each window;
      // otherwise it would be halved twice.
      write_file("a.bmp", file);
      ASSERT_EQ(halve_bmp_file("a.bmp", window), 1);
      EXPECT_EQ(read_file("a.bmp"), expected)
          << get32(file, 28) << "-bit, " << file.size() << " bytes, window " << window;
    }
  }
  // One check after the whole loop is enough: a new file left behind by any of the conversions
  // would still be here.
  EXPECT_EQ(names_here(), std::vector<std::string>{"a.bmp"});
}

// Nothing is written to the file itself: a new file takes its name, so
// another name of the old one (a hard link) keeps the original.
TEST(BmpFile, ReplacesTheFileAndLeavesItsOtherNamesAsTheyWere) {
  scoped_temp_dir dir;
  bytes before = make_bmp(3, 3, 24, 11);
  write_file("a.bmp", before);
  fs::create_hard_link("a.bmp", "b.bmp");
  ASSERT_EQ(halve_bmp_file("a.bmp"), 1);
  bytes expected = before;
  halve_bmp_bytes(expected.data(), expected.size());
  EXPECT_EQ(read_file("a.bmp"), expected);
  EXPECT_EQ(read_file("b.bmp"), before);
  EXPECT_EQ(names_here(), (std::vector<std::string>{"a.bmp", "b.bmp"}));
}

TEST(BmpFile, FailsOnFilesItCannotRead) {
  scoped_temp_dir dir;
  write_file("empty.bmp", {});
  EXPECT_EQ(halve_bmp_file("empty.bmp"), 0);
  EXPECT_EQ(halve_bmp_file("missing.bmp"), 0);
  // A directory has a name that exists but no bytes to read as a file. The list below also shows
  // that the missing file was not created.
  EXPECT_EQ(halve_bmp_file("."), 0);
  EXPECT_EQ(names_here(), std::vector<std::string>{"empty.bmp"});
}

}  // namespace
