// The filter choice of filter.h.
#include "filter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "vector_build.h"

namespace {

// Paeth's predictor. Its distances fit 16 bits, which lets the compiler
// work on twice as many bytes at once as with ints.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int16_t pa = static_cast<int16_t>(std::abs(int16_t(b - c))),
          pb = static_cast<int16_t>(std::abs(int16_t(a - c))),
          pc = static_cast<int16_t>(std::abs(int16_t(a + b - 2 * c)));
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The cost libpng's writer gives a row filtered with `predict`, from which it
// chooses the row's filter: the sum of each byte's distance from zero, bytes
// from 128 up read as negative. That is the distance from 128 of the byte
// with its top bit flipped, a sum the compiler does many bytes at a time.
// SIZE_MAX once the sum passes `bound`, where it is left unfinished.
template <class Predict>
size_t filtered_cost(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                     Predict predict, size_t bound) {
  const size_t block = 128;  // bytes summed between looks at the bound
  const uint8_t *left = row - bpp, *above_left = above - bpp;
  size_t sum = 0;
  for (size_t start = 0; start < n; start += block) {
    uint32_t part = 0;
    for (size_t i = start, end = std::min(n, start + block); i < end; ++i) {
      uint8_t flipped =
          static_cast<uint8_t>((row[i] - predict(left[i], above[i], above_left[i])) ^ 0x80);
      part += static_cast<uint32_t>(std::abs(flipped - 128));
    }
    sum += part;
    if (sum > bound) return SIZE_MAX;
  }
  return sum;
}

template <class Predict>
void apply(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out,
           Predict predict) {
  const uint8_t *left = row - bpp, *above_left = above - bpp;
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(row[i] - predict(left[i], above[i], above_left[i]));
}

// Runs `use` with the predictor of filter `type`.
template <class Use>
auto with_predictor(int type, Use use) {
  switch (type) {
    case filter_sub:
      return use([](uint8_t a, uint8_t, uint8_t) { return a; });
    case filter_up:
      return use([](uint8_t, uint8_t b, uint8_t) { return b; });
    case filter_avg:
      return use([](uint8_t a, uint8_t b, uint8_t) { return static_cast<uint8_t>((a + b) >> 1); });
    case filter_paeth:
      return use(paeth);
    default:
      return use([](uint8_t, uint8_t, uint8_t) { return uint8_t{0}; });
  }
}

void apply_any(int type, const uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
               uint8_t* out) {
  with_predictor(type, [&](auto predict) { apply(row, above, n, bpp, out, predict); });
}

}  // namespace

void apply_filter(int type, const uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                  uint8_t* out) {
  best_build<apply_any>(type, row, above, n, bpp, out);
}

unsigned allowed_filters(bool palette, int bit_depth, uint32_t width, uint32_t height,
                         size_t row_bytes) {
  if (palette || bit_depth < 8) return 1u << filter_none;
  unsigned filters = (1u << filter_count) - 1;
  if (height == 1) filters &= ~(1u << filter_up | 1u << filter_avg | 1u << filter_paeth);
  if (width == 1) filters &= ~(1u << filter_sub | 1u << filter_avg | 1u << filter_paeth);
  // libpng's sums could overflow on rows this long: it takes no filter.
  if (row_bytes >= SIZE_MAX / 128) filters = 1u << filter_none;
  return filters;
}

namespace {

int choose_and_filter(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                      unsigned filters, uint8_t* out, int guess) {
  int best = filter_none;
  if (filters != 1u << filter_none) {
    auto cost = [&](int type, size_t bound) {
      return with_predictor(
          type, [&](auto predict) { return filtered_cost(row, above, n, bpp, predict, bound); });
    };
    const bool guessed = filters >> guess & 1;
    const size_t guess_cost = guessed ? cost(guess, SIZE_MAX) : SIZE_MAX;
    size_t least = SIZE_MAX;
    for (int type = filter_none; type < filter_count; ++type) {
      if (!(filters >> type & 1)) continue;
      size_t sum = guessed && type == guess ? guess_cost : cost(type, std::min(least, guess_cost));
      if (sum < least) least = sum, best = type;
    }
  }
  apply_any(best, row, above, n, bpp, out);
  return best;
}

}  // namespace

int filter_row(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, unsigned filters,
               uint8_t* out, int guess) {
  return best_build<choose_and_filter>(row, above, n, bpp, filters, out, guess);
}
