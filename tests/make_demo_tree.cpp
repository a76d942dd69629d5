// Makes a small demo data tree in the current directory: a few PNG and bitmap
// images in the mirrored directories and the kelvor.lst that names them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fixtures.h"

namespace {

// A smooth colour gradient, so that the halving is easy to see.
test_image gradient(uint32_t width, uint32_t height) {
  test_image image;
  image.width = width;
  image.height = height;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      image.rows.insert(image.rows.end(), {static_cast<unsigned char>(255 * x / width),
                                           static_cast<unsigned char>(255 * y / height), 200});
  return image;
}

// One channel of a colour on the wheel of 1536 hues (red at 0, green at 512,
// blue at 1024): full within 256 of the channel's own hue, then falling to 0.
int wheel(uint32_t hue, uint32_t centre) {
  int d = std::abs(static_cast<int>(hue) - static_cast<int>(centre));
  return std::clamp(512 - std::min(d, 1536 - d), 0, 255);
}

// A bright mosaic of glazed tiles in every hue, with light grout and a bevel
// on each tile: the texture of the README's before-and-after picture, where halved red
// and green show at a glance.
test_image mosaic(uint32_t size, uint32_t tile) {
  test_image image;
  image.width = image.height = size;
  uint32_t tiles = size / tile;
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      uint32_t tx = x / tile, ty = y / tile, u = x % tile, v = y % tile;
      if (u < 2 || v < 2) {  // grout between the tiles
        image.rows.insert(image.rows.end(), {235, 225, 205});
        continue;
      }
      // Hue runs along the rows of tiles, shifted on each row.
      uint32_t hue = ((tx + ty * 3) % tiles) * 1536 / tiles;
      // Lit from the top left: lighter there, darker towards the bottom right,
      // with a fine grain on the glaze.
      uint32_t grain = (x * 2654435761u ^ y * 2246822519u) * 3266489917u >> 27;
      int light = 50 - static_cast<int>(100 * (u + v) / (2 * tile)) + static_cast<int>(grain) - 16;
      auto shade = [&](int c) { return static_cast<unsigned char>(std::clamp(c + light, 0, 255)); };
      image.rows.insert(image.rows.end(),
                        {shade(wheel(hue, 0)), shade(wheel(hue, 512)), shade(wheel(hue, 1024))});
    }
  }
  return image;
}

}  // namespace

int main() {
  make_data_tree();
  write_png("data/images/title.png", gradient(256, 128));
  write_png("data/models/club/tex/floor.png", noise_rgb(64, 64, 1));
  write_png("data/models/world/castle/tex/mosaic.png", mosaic(256, 32));
  write_file("data/models/world/castle/tex/wall.bmp", make_bmp(30, 20, 24, 2));
  write_file("data/models/world/pirate/tex/sail.bmp", make_bmp(16, 16, 8, 3));
  write_text("kelvor.lst",
             "data/images/title.png\n"
             "data/models/club/tex/floor.png\n"
             "data/models/world/castle/tex/mosaic.png\n"
             "data/models/world/castle/tex/wall.bmp\n"
             "data/models/world/pirate/tex/sail.bmp\n");
  std::puts("demo tree with 3 PNG and 2 bitmap images and kelvor.lst made");
  return 0;
}
