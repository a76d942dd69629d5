// A PNG's image data read whole: libdeflate inflates it in one call, several
// times as fast as zlib fed a row at a time, and the filters are undone a
// pixel at a time, with the bytes of a pixel independent of each other.
#include "image_data.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// Paeth's predictor, without branches.
inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Each filter, for `bpp` bytes to a pixel known when compiled: the bytes of
// a pixel depend on the pixel to the left only, so the compiler works on
// them side by side.
template <size_t bpp>
void unfilter(int type, const uint8_t* in, const uint8_t* above, size_t n, uint8_t* out) {
  const uint8_t *left = out - bpp, *above_left = above - bpp;
  switch (type) {
    case 1:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + left[i]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + above[i]);
      break;
    case 3:
      for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(in[i] + ((left[i] + above[i]) >> 1));
      break;
    case 4:
      for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(in[i] + paeth(left[i], above[i], above_left[i]));
      break;
    default:
      if (in != out)
        for (size_t i = 0; i < n; ++i) out[i] = in[i];
  }
}

}  // namespace

bool inflate_whole(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size) {
  // zlib takes the window the header declares (its CINFO) and refuses a
  // distance beyond it, libdeflate any distance deflate has (32 KiB, the
  // largest window). They agree where the window is the largest or reaches
  // back over all the data.
  const size_t largest = size_t{1} << 15;
  if (stream_size < 2 ||
      std::min(largest, size_t{1} << ((stream[0] >> 4) + 8)) < std::min(largest, size))
    return false;
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  size_t used = 0;
  return decompressor &&
         libdeflate_zlib_decompress_ex(decompressor.get(), stream, stream_size, out, size, &used,
                                       nullptr) == LIBDEFLATE_SUCCESS &&
         used == stream_size;
}

void unfilter_row(int type, const uint8_t* in, const uint8_t* above, size_t n, size_t bpp,
                  uint8_t* out) {
  switch (bpp) {
    case 1:
      return unfilter<1>(type, in, above, n, out);
    case 2:
      return unfilter<2>(type, in, above, n, out);
    case 3:
      return unfilter<3>(type, in, above, n, out);
    case 4:
      return unfilter<4>(type, in, above, n, out);
    case 6:
      return unfilter<6>(type, in, above, n, out);
    default:
      return unfilter<8>(type, in, above, n, out);
  }
}
