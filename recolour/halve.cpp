// The halving rule over runs of 3-byte pixels, sixteen pixels (six 64-bit
// words, which the compiler pairs into 16-byte vector operations) at a time:
// this is the inner loop of both converters.
#include <cstdint>
#include <cstring>

#include "recolour.h"

namespace {

// The bytes of word `w` (0..2) of a 24-byte block that are halved when byte
// `keep` of each pixel (its blue) is not.
constexpr uint64_t halved_bytes(int w, int keep) {
  uint64_t mask = 0;
  for (int b = 0; b < 8; ++b)
    if ((w * 8 + b) % 3 != keep) mask |= uint64_t{0x7F} << (8 * b);
  return mask;
}

// v >> 1 within each selected byte; the 0x7F masks stop bits crossing bytes.
inline uint64_t halve_word(uint64_t v, uint64_t halved) {
  uint64_t kept = ~(halved | halved << 1);
  return (v & kept) | ((v >> 1) & halved);
}

template <int keep>
void halve_run(unsigned char* p, size_t pixels) {
  constexpr uint64_t m0 = halved_bytes(0, keep), m1 = halved_bytes(1, keep),
                     m2 = halved_bytes(2, keep);
  for (; pixels >= 16; pixels -= 16, p += 48) {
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
  for (; pixels > 0; --pixels, p += 3)
    for (int b = 0; b < 3; ++b)
      if (b != keep) p[b] = halve(p[b]);
}

}  // namespace

void halve_rgb_pixels(unsigned char* p, size_t pixels) { halve_run<2>(p, pixels); }

void halve_bgr_pixels(unsigned char* p, size_t pixels) { halve_run<0>(p, pixels); }
