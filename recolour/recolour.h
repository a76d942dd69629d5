// The two converters: each recolours one image file in place, halving the red
// and green of its pixels (or palette), and returns 1 on success, 0 on failure.
#pragma once

#include <cstddef>

/// Decodes the PNG file at `path`, halves red and green, and encodes it back.
/// On failure the file is left exactly as it was.
int halve_png_file(const char* path);

/// Edits the bitmap file at `path` in place through a mapping of the file.
/// Returns 0 only when nothing has been changed.
int halve_bmp_file(const char* path);

/// The bitmap edit on the bytes of a whole file: the same result as
/// halve_bmp_file, with no byte outside [data, data + size) touched.
int halve_bmp_bytes(unsigned char* data, size_t size);

/// The halving rule for one channel value.
inline unsigned char halve(unsigned char v) { return static_cast<unsigned char>(v >> 1); }

/// Halves red and green of `pixels` 8-bit pixels at `p`, in PNG order (red,
/// green, blue, and alpha) or in bitmap order (blue, green, red, and a byte).
void halve_rgb_pixels(unsigned char* p, size_t pixels);
void halve_rgba_pixels(unsigned char* p, size_t pixels);
void halve_bgr_pixels(unsigned char* p, size_t pixels);
void halve_bgra_pixels(unsigned char* p, size_t pixels);
