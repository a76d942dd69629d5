// The bitmap converter: which bytes each kind of bitmap has changed.
#include <gtest/gtest.h>

#include <climits>

#include "../recolour/recolour.h"
#include "fixtures.h"

namespace {

// Runs the walk on a copy of `file` that sits in a larger buffer, and checks
// that nothing past the file's end was touched.
bytes walked(const bytes& file, int expected_result) {
  bytes buffer = file;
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
  size_t row = (size_t(width) * 3 + 3) / 4 * 4;
  std::vector<bool> pixel_byte(before.size(), false);
  for (int y = 0; y < std::abs(height); ++y)
    for (int x = 0; x < width; ++x) {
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
  for (edit e : {edit{18, 0}, edit{18, uint32_t(-5)}, edit{22, 0}, edit{10, 1u << 31},
                 edit{10, 0xFFFFFFFF}}) {
    bytes b = make_bmp(4, 4, 24, 1);
    put32(b, e.at, e.value);
    EXPECT_EQ(walked(b, 1), b) << "field " << e.at << " = " << e.value;
  }
}

TEST(Bmp24Header, HugeGeometryStaysInsideTheFile) {
  for (uint32_t width : {0x7FFFFFFFu, 0x55555556u, 1u})
    for (uint32_t height : {0x80000000u, 0x7FFFFFFFu}) {
      bytes b = make_bmp(4, 4, 24, 1);
      put32(b, 18, width);
      put32(b, 22, height);
      walked(b, 1);
    }
}

TEST(Bmp8, HalvesGreenAndRedOfThePaletteOnly) {
  struct palette_case {
    uint32_t stored_entries, colours_used_field, halved;
  };
  // Colours-used 0 means the whole palette; a larger value than the palette
  // holds stops where the pixel data begins.
  for (auto c : {palette_case{256, 0, 256}, palette_case{16, 16, 16}, palette_case{2, 2, 2},
                 palette_case{16, 200, 16}, palette_case{16, 10, 10}}) {
    bytes before = make_bmp(5, 3, 8, 9, c.stored_entries);
    put32(before, 46, c.colours_used_field);
    bytes after = walked(before, 1);
    for (size_t i = 0; i < before.size(); ++i) {
      bool halved = i >= 54 && i < 54 + 4 * c.halved && (i - 54) % 4 >= 1 && (i - 54) % 4 <= 2;
      EXPECT_EQ(after[i], halved ? before[i] >> 1 : before[i])
          << "byte " << i << " with colours used " << c.colours_used_field;
    }
  }
}

TEST(Bmp8, NeverMoreThan256Entries) {
  bytes before = make_bmp(5, 3, 8, 9, 300);
  bytes after = walked(before, 1);
  size_t end = 54 + 256 * 4;
  for (size_t i = end; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_EQ(after[end - 2], before[end - 2] >> 1);
}

TEST(BmpRefused, LeavesTheFileUnchanged) {
  struct refusal {
    const char* what;
    bytes file;
  };
  std::vector<refusal> cases;
  for (int bits : {1, 4, 16, 32, 0, 280}) {
    bytes b = make_bmp(4, 2, 24, 5);
    put16(b, 28, bits);
    cases.push_back({"bit count", b});
  }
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
  for (const auto& c : cases) EXPECT_EQ(walked(c.file, 0), c.file) << c.what;
}

TEST(BmpFile, EditsTheFileThroughTheMapping) {
  scoped_temp_dir dir;
  bytes before = make_bmp(3, 3, 24, 11);
  write_file("a.bmp", before);
  ASSERT_EQ(halve_bmp_file("a.bmp"), 1);
  bytes expected = before;
  halve_bmp_bytes(expected.data(), expected.size());
  EXPECT_EQ(read_file("a.bmp"), expected);
}

TEST(BmpFile, FailsOnFilesItCannotMap) {
  scoped_temp_dir dir;
  write_file("empty.bmp", {});
  EXPECT_EQ(halve_bmp_file("empty.bmp"), 0);
  EXPECT_EQ(halve_bmp_file("missing.bmp"), 0);
  EXPECT_EQ(halve_bmp_file("."), 0);
}

}  // namespace
