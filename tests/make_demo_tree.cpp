// Makes a small demo data tree in the current directory: a few PNG and bitmap
// images in the mirrored directories and the kelvor.lst that names them.
#include <cstdio>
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

}  // namespace

int main() {
  make_data_tree();
  write_png("data/images/title.png", gradient(256, 128));
  write_png("data/models/club/tex/floor.png", noise_rgb(64, 64, 1));
  write_file("data/models/world/castle/tex/wall.bmp", make_bmp(30, 20, 24, 2));
  write_file("data/models/world/pirate/tex/sail.bmp", make_bmp(16, 16, 8, 3));
  write_text("kelvor.lst",
             "data/images/title.png\n"
             "data/models/club/tex/floor.png\n"
             "data/models/world/castle/tex/wall.bmp\n"
             "data/models/world/pirate/tex/sail.bmp\n");
  std::puts("demo tree with 2 PNG and 2 bitmap images and kelvor.lst made");
  return 0;
}
