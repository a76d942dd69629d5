// The filter a PNG writer gives each row of an image, chosen as libpng's
// writer chooses it at its defaults.
#pragma once

#include <cstddef>
#include <cstdint>

/// The five filters by their type byte. Each predicts a byte from the one to
/// its left (a), the one above (b) and the one above that (c); the rows are
/// read with `bpp` zero bytes before them, which stand for the left edge.
enum { filter_none, filter_sub, filter_up, filter_avg, filter_paeth, filter_count };

/// The filters libpng's writer may choose from for an image, as a bit per
/// type: none for paletted images and those of fewer than 8 bits a sample;
/// the others only where the image has a row above or a pixel to the left.
unsigned allowed_filters(bool palette, int bit_depth, uint32_t width, uint32_t height,
                         size_t row_bytes);

/// Filters a row of `n` bytes into `out` and gives its type: of the allowed
/// `filters`, the one whose bytes cost least, the first of them on equal
/// costs, as libpng's writer chooses at its defaults. The cost of filter
/// `guess` is taken first: a filter whose sum passes it, or the least so far,
/// cannot be chosen, and its sum is left unfinished (a good guess spares most
/// of the others' sums; the choice is the same whatever the guess).
int filter_row(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, unsigned filters,
               uint8_t* out, int guess);

/// Filters a row of `n` bytes into `out` with filter `type`.
void apply_filter(int type, const uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                  uint8_t* out);
