// The halving rule over runs of 8-bit pixels, 48 bytes (six 64-bit words,
// which the compiler pairs into 16-byte vector operations) at a time: this is
// the inner loop of both converters.
#include <cstdint>
#include <cstring>

#include "recolour.h"
#include "vector_build.h"

namespace {

// The bits kept by halving in word `w` (0..2) of a 24-byte block of pixels
// of `size` bytes whose bytes `first` and `first` + 1 are halved; the pattern
// repeats every 24 bytes for pixels of 3 and of 4 bytes.
constexpr uint64_t halved_bits(int w, int size, int first) {
  uint64_t mask = 0;
  for (int b = 0; b < 8; ++b) {
    int at = (w * 8 + b) % size;
    if (at == first || at == first + 1) mask |= uint64_t{0x7F} << (8 * b);
  }
  return mask;
}

// v >> 1 within each selected byte; the 0x7F masks stop bits crossing bytes.
inline uint64_t halve_word(uint64_t v, uint64_t halved) {
  uint64_t kept = ~(halved | halved << 1);
  return (v & kept) | ((v >> 1) & halved);
}

template <int size, int first>
void halve_run(unsigned char* p, size_t pixels) {
  constexpr uint64_t m0 = halved_bits(0, size, first), m1 = halved_bits(1, size, first),
                     m2 = halved_bits(2, size, first);
  constexpr size_t block = 48 / size;
  for (; pixels >= block; pixels -= block, p += 48) {
    uint64_t w[6];
    std::memcpy(w, p, sizeof w);
    w[0] = halve_word(w[0], m0);
    w[1] = halve_word(w[1], m1);
    w[2] = halve_word(w[2], m2);
    w[3] = halve_word(w[3], m0);
    w[4] = halve_word(w[4], m1);
    w[5] = halve_word(w[5], m2);
    std::memcpy(p, w, sizeof w);
  }
  for (; pixels > 0; --pixels, p += size) {
    p[first] = halve(p[first]);
    p[first + 1] = halve(p[first + 1]);
  }
}

}  // namespace

void halve_rgb_pixels(unsigned char* p, size_t pixels) { best_build<halve_run<3, 0>>(p, pixels); }

void halve_rgba_pixels(unsigned char* p, size_t pixels) { best_build<halve_run<4, 0>>(p, pixels); }

void halve_bgr_pixels(unsigned char* p, size_t pixels) { best_build<halve_run<3, 1>>(p, pixels); }

void halve_bgra_pixels(unsigned char* p, size_t pixels) { best_build<halve_run<4, 1>>(p, pixels); }
