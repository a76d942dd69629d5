// Writes the seed corpora of the fuzz targets: a few small valid inputs of
// every kind, into <dir>/bmp, <dir>/png, <dir>/list and <dir>/deflate.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "../tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

// A small PNG of the given kind, its samples (and palette) noise from `seed`.
test_image png_kind(int color_type, int bit_depth, int interlace, uint32_t seed) {
  test_image image;
  // Five pixels of 1, 2 or 4 bits end partway through a byte. Interlaced, three rows leave Adam7's
  // third pass empty, as it starts at row 4 counting from 0.
  image.width = 5;
  image.height = 3;
  image.color_type = color_type;
  image.bit_depth = bit_depth;
  image.interlace = interlace;
  std::mt19937 random(seed);
  image.rows.resize(image.row_bytes() * image.height);
  for (auto& b : image.rows) b = static_cast<unsigned char>(random());
  if (color_type == 3) {
    // One entry for each index the noise can hold: 4 bits give 16 entries, 48 bytes. The two
    // alphas fit even the 1-bit palette; entries past them are opaque.
    int entries = 1 << bit_depth;
    for (int i = 0; i < 3 * entries; ++i) image.plte.push_back(static_cast<uint8_t>(random()));
    image.trns_alpha = {0, 128};
  }
  return image;
}

void write_pngs(const fs::path& dir) {
  struct kind {
    int color_type, bit_depth;
  };
  // The fifteen pairs of colour type and bit depth that PNG allows.
  const kind kinds[] = {{2, 8},  {2, 16}, {6, 8},  {6, 16}, {0, 1}, {0, 2}, {0, 4}, {0, 8},
                        {0, 16}, {4, 8},  {4, 16}, {3, 1},  {3, 2}, {3, 4}, {3, 8}};
  uint32_t seed = 1;
  for (kind k : kinds)
    for (int interlace : {0, 1}) {
      std::string name = "type" + std::to_string(k.color_type) + "-" + std::to_string(k.bit_depth) +
                         (interlace ? "-interlaced" : "") + ".png";
      write_png((dir / name).string(), png_kind(k.color_type, k.bit_depth, interlace, seed++));
    }
  test_image keyed = noise_rgb(6, 4, 7);
  keyed.has_key = true;
  // The key is the first pixel's own colour, so at least one pixel matches it.
  keyed.key[0] = keyed.rows[0], keyed.key[1] = keyed.rows[1], keyed.key[2] = keyed.rows[2];
  keyed.has_bkgd = true;
  write_png((dir / "rgb8-key-background.png").string(), keyed);
  test_image grey_key = png_kind(0, 8, 0, 9);
  grey_key.has_key = true;
  grey_key.key[0] = grey_key.rows[0];
  write_png((dir / "grey8-key.png").string(), grey_key);
}

void write_bmps(const fs::path& dir) {
  // Rows of 3, 6, 9 and 12 bytes need 1, 2, 3 and 0 bytes of padding to reach a multiple of four.
  for (int width = 1; width <= 4; ++width) {
    write_file((dir / ("24-bit-" + std::to_string(width) + ".bmp")).string(),
               make_bmp(width, 2, 24, width));
    write_file((dir / ("24-bit-" + std::to_string(width) + "-top-down.bmp")).string(),
               make_bmp(width, -2, 24, width));
  }
  write_file((dir / "8-bit-4-colours.bmp").string(), make_bmp(3, 2, 8, 1, 4));
  write_file((dir / "8-bit-all-colours.bmp").string(), make_bmp(3, 2, 8, 2));
  for (int bits : {1, 4, 16, 32})
    write_file((dir / (std::to_string(bits) + "-bit.bmp")).string(), make_bmp(3, 2, bits, 3));
  write_file((dir / "8-bit-rle.bmp").string(), make_bmp(3, 2, 8, 4, 16, 1));
  write_file((dir / "4-bit-rle.bmp").string(), make_bmp(3, 2, 4, 5, 0, 2));
  write_file((dir / "16-bit-565.bmp").string(),
             make_bmp(3, 2, 16, 6, 0, 3, {0xF800, 0x07E0, 0x001F}));
  write_file((dir / "32-bit-fields.bmp").string(),
             make_bmp(3, 2, 32, 7, 0, 3, {0x00FF0000, 0x0000FF00, 0x000000FF}));
  // Masks of 10 bits a colour and 2 of alpha, so no colour sits on byte boundaries; the negative
  // height stores the rows top-down.
  write_file((dir / "32-bit-alpha-fields.bmp").string(),
             make_bmp(3, -2, 32, 8, 0, 6, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}));
  write_file(
      (dir / "16-bit-565-larger-header.bmp").string(),
      reencoded_bmp(make_bmp(3, 2, 16, 9, 0, 3, {0xF800, 0x07E0, 0x001F}), {124, true, 0xFF, 4}));
}

void write_lists(const fs::path& dir) {
  // With fgets's 260-byte buffer, 300 x's come as pieces of 259 and 41, while 258 y's and a CR LF
  // read as one newline fill a piece exactly. The literal is split after \x1A because the escape
  // would take the "af" of "after" as hex digits. The NUL entry needs its length, 11, or the
  // string would end at "nul".
  const std::string lists[] = {
      "data/images/a.png\ndata/models/club/tex/b.bmp\n",
      "data\\images\\a.png\r\nb.bmp\r\nlast",
      "a\rb\r\r\nc\x1A"
      "after\n",
      std::string(300, 'x') + "\n" + std::string(258, 'y') + "\r\n",
      std::string("nul\0byte\n\n\n", 11),
      "\357\273\277data/donn\303\251es/\303\251.png\r\n\346\227\245\346\234\254.bmp\n",
      "data/donn\351es/\374.png\r\n",
      // UTF-16, little- and big-endian, with a unit that holds a Ctrl-Z byte
      // and a pair of surrogates.
      utf16_bytes(u"a\u4e1a\r\n\U0001F600\n", false),
      utf16_bytes(u"a\u4e1a\r\n\U0001F600\n", true),
  };
  int n = 0;
  for (const auto& text : lists) write_text((dir / ("list" + std::to_string(n++))).string(), text);
}

// Bytes for the deflate: none, one, a run, a pattern that repeats, noise that
// needs stored blocks, and counts of bytes that make a Huffman code deeper
// than deflate's 15 bits.
void write_deflate_inputs(const fs::path& dir) {
  std::mt19937 random(5);
  // More than the 65535 bytes one stored block can hold, so storing the noise takes at least two.
  bytes noise(70000), pattern, deep;
  for (auto& b : noise) b = static_cast<unsigned char>(random());
  for (int i = 0; i < 2000; ++i)
    pattern.push_back(static_cast<unsigned char>("kelvor"[i % 6] + i / 500));
  // Byte value c * 7 occurs a times, a running through the Fibonacci numbers 1, 1, 2, 3, 5 and on.
  // Such counts make each Huffman merge add one level, up to 23 for 24 values. b must be updated
  // before a, which then takes b's old value.
  for (uint32_t a = 1, b = 1, c = 0; c < 24; ++c, b += a, a = b - a)
    for (uint32_t k = 0; k < a; ++k) deep.push_back(static_cast<unsigned char>(c * 7));
  // Shuffling keeps the counts but breaks up the runs, which would otherwise become matches and
  // leave few literals to count.
  std::shuffle(deep.begin(), deep.end(), random);
  const bytes inputs[] = {{}, {42}, bytes(1000, 7), pattern, noise, deep};
  int n = 0;
  for (const auto& input : inputs)
    write_file((dir / ("bytes" + std::to_string(n++))).string(), input);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  fs::path root = argv[1];
  // The writers put files straight into these directories, so they must exist first.
  for (const char* target : {"bmp", "png", "list", "deflate"})
    fs::create_directories(root / target);
  write_pngs(root / "png");
  write_bmps(root / "bmp");
  write_lists(root / "list");
  write_deflate_inputs(root / "deflate");
  return 0;
}
