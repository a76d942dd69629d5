// Images and their new versions for the tests of files changed after their
// conversion, and what is checked of them.
#pragma once

#include <string>
#include <vector>

#include "fixtures.h"

/// One image, an original and the new version that replaces it.
struct image_case {
  std::string name;  // the entry
  bool png;
  bytes original, update;
};

/// A small PNG and a small bitmap, in mirrored directories.
std::vector<image_case> image_cases();

/// The bytes libpng writes for `image` at its defaults.
bytes png_bytes(const test_image& image);

/// `image` (8-bit RGB) with red and green halved.
test_image halved(test_image image);

/// A bitmap's bytes, halved.
bytes halved_bmp(bytes data);

/// True when `file` is `original` converted: the same image with red and
/// green halved (a PNG decoded, a bitmap byte for byte).
bool is_halved(const image_case& c, const std::string& file, const bytes& original);

/// The files under backup/.kelvor/replaced, with their contents.
std::vector<bytes> kept_copies();

/// A fresh data tree with the image's original alone in it, and the list
/// naming it.
void lay_out_alone(const image_case& c);

/// The originals of the image that are left: the files kept under
/// backup/.kelvor/replaced and its backup copy, if there is one.
std::vector<bytes> originals_left(const image_case& c);
