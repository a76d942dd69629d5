// A PNG's image data read whole: libdeflate inflates it in one call, about
// twice as fast as zlib fed a row at a time, and the filters are undone a
// pixel at a time, the bytes of a pixel side by side in one word.
#include "image_data.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "deflate.h"
#include "vector_build.h"

namespace {

// A pixel's `bpp` bytes (at most 8) as the lanes of one word, and back: a
// 32-bit word for up to 4 bytes, which a 32-bit processor holds in one
// register. Built by shifts in registers: a memcpy of 3 or 6 bytes goes
// through the stack, and reading the word back there stalls on every pixel.
template <size_t bpp>
using pixel_word = std::conditional_t<(bpp <= 4), uint32_t, uint64_t>;

template <size_t bpp>
pixel_word<bpp> load(const uint8_t* p) {
  pixel_word<bpp> word = 0;
  for (size_t k = 0; k < bpp; ++k) word |= pixel_word<bpp>{p[k]} << (8 * k);
  return word;
}

template <size_t bpp>
void store(uint8_t* p, pixel_word<bpp> word) {
  for (size_t k = 0; k < bpp; ++k) p[k] = static_cast<uint8_t>(word >> (8 * k));
}

// Of each lane, all but the top bit.
template <class word>
constexpr word low_bits = static_cast<word>(0x7F7F7F7F7F7F7F7F);

// The sum of each lane modulo 256, and the floor of each lane's mean, with
// no carry from one lane into the next.
template <class word>
word add_lanes(word x, word y) {
  return ((x & low_bits<word>)+(y & low_bits<word>)) ^ ((x ^ y) & ~low_bits<word>);
}

template <class word>
word mean_lanes(word a, word b) {
  return (a & b) + (((a ^ b) >> 1) & low_bits<word>);
}

// A pixel's bytes as 16-bit lanes, room for Paeth's sums and differences.
typedef uint8_t byte_lanes __attribute__((vector_size(8)));
typedef int16_t wide_lanes __attribute__((vector_size(16)));

template <size_t bpp>
void widen(const uint8_t* p, wide_lanes& lanes) {
  const uint64_t word = load<bpp>(p);
  byte_lanes bytes;
  memcpy(&bytes, &word, sizeof bytes);
  lanes = __builtin_convertvector(bytes, wide_lanes);
}

// Undoes Paeth's filter a pixel at a time, its bytes in the lanes of a
// vector (a, b and c as in paeth()).
template <size_t bpp>
void unpaeth(const uint8_t* in, const uint8_t* above, size_t n, uint8_t* out) {
  wide_lanes a = {}, b, c = {}, x;
  for (size_t i = 0; i < n; i += bpp, a = x, c = b) {
    widen<bpp>(above + i, b);
    widen<bpp>(in + i, x);
    wide_lanes pa = b - c, pb = a - c, pc = pa + pb;
    pa = pa < 0 ? -pa : pa;
    pb = pb < 0 ? -pb : pb;
    pc = pc < 0 ? -pc : pc;
    x = (x + (((pa <= pb) & (pa <= pc)) ? a : pb <= pc ? b : c)) & 0xFF;
    const byte_lanes bytes = __builtin_convertvector(x, byte_lanes);
    uint64_t word;
    memcpy(&word, &bytes, sizeof word);
    store<bpp>(out + i, static_cast<pixel_word<bpp>>(word));
  }
}

// Paeth's predictor, without branches.
inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Each filter, for `bpp` bytes to a pixel known when compiled (`n` is a
// multiple of it). A pixel depends on the one to its left, but its bytes do
// not depend on each other: Sub and Avg take them all in one word, Paeth
// (but for a byte a pixel) in one vector.
template <size_t bpp>
void unfilter(int type, const uint8_t* in, const uint8_t* above, size_t n, uint8_t* out) {
  const uint8_t *left = out - bpp, *above_left = above - bpp;
  pixel_word<bpp> pixel = 0;  // the one to the left
  switch (type) {
    case 1:
      for (size_t i = 0; i < n; i += bpp)
        store<bpp>(out + i, pixel = add_lanes(load<bpp>(in + i), pixel));
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + above[i]);
      break;
    case 3:
      for (size_t i = 0; i < n; i += bpp)
        store<bpp>(out + i,
                   pixel = add_lanes(load<bpp>(in + i), mean_lanes(pixel, load<bpp>(above + i))));
      break;
    case 4:
      if (bpp > 1) return unpaeth<bpp>(in, above, n, out);
      for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(in[i] + paeth(left[i], above[i], above_left[i]));
      break;
    default:
      if (in != out)
        for (size_t i = 0; i < n; ++i) out[i] = in[i];
  }
}

}  // namespace

namespace {

// deflate's largest window: no distance reaches further back.
const size_t largest_window = size_t{1} << 15;

// zlib takes the window the header declares (its CINFO) and refuses a
// distance beyond it, libdeflate and ISA-L any distance deflate has. They
// agree where the window is the largest or reaches back over all the data.
bool window_as_zlib_reads(const uint8_t* stream, size_t stream_size, size_t size) {
  return stream_size >= 2 && std::min(largest_window, size_t{1} << ((stream[0] >> 4) + 8)) >=
                                 std::min(largest_window, size);
}

}  // namespace

bool inflate_whole(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size) {
  if (!window_as_zlib_reads(stream, stream_size, size)) return false;
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  size_t used = 0;
  return decompressor &&
         libdeflate_zlib_decompress_ex(decompressor.get(), stream, stream_size, out, size, &used,
                                       nullptr) == LIBDEFLATE_SUCCESS &&
         used == stream_size;
}

bool inflate_in_pieces(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size,
                       const std::function<void(size_t)>& final_bytes) {
  if (!window_as_zlib_reads(stream, stream_size, size)) return false;
  std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state());
  if (!state) return false;
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_ZLIB;  // the header read and the Adler-32 checked
  // ISA-L counts its input and output in 32 bits; pieces of a megabyte out
  // keep the reader close behind.
  const size_t piece = size_t{1} << 20, most_in = size_t{1} << 30;
  const uint8_t* in_end = stream + stream_size;
  state->next_in = const_cast<uint8_t*>(stream);
  uint8_t* at = out;
  int status;
  bool moved;
  do {
    const uint8_t* was_in = state->next_in;
    if (state->avail_in == 0)
      state->avail_in = static_cast<uint32_t>(std::min(most_in, size_t(in_end - was_in)));
    state->next_out = at;
    state->avail_out = static_cast<uint32_t>(std::min(piece, size - (at - out)));
    status = isal_inflate(state.get());
    moved = state->next_out != at || state->next_in != was_in;
    at = state->next_out;
    if (status == ISAL_DECOMP_OK && state->block_state != ISAL_BLOCK_FINISH)
      final_bytes(std::max(size_t(at - out), largest_window) - largest_window);
  } while (status == ISAL_DECOMP_OK && state->block_state != ISAL_BLOCK_FINISH && moved);
  clear_vector_state();
  // ISA-L reads ahead into its bit buffer: bytes after the stream stay there.
  const bool whole = status == ISAL_DECOMP_OK && state->block_state == ISAL_BLOCK_FINISH &&
                     at == out + size && state->next_in == in_end && state->avail_in == 0 &&
                     state->read_in_length == 0;
  if (whole) final_bytes(size);
  return whole;
}

bool zlib_inflates_whole(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t size) {
  z_stream z = {};
  if (inflateInit(&z) != Z_OK) return false;
  // zlib counts its input and output in 32 bits: both are handed over a
  // gigabyte at a time.
  const size_t most = size_t{1} << 30;
  z.next_in = const_cast<Bytef*>(stream);
  z.next_out = out;
  int status;
  do {
    if (z.avail_in == 0)
      z.avail_in = static_cast<uInt>(std::min(most, stream_size - (z.next_in - stream)));
    if (z.avail_out == 0)
      z.avail_out = static_cast<uInt>(std::min(most, size - (z.next_out - out)));
    status = inflate(&z, Z_NO_FLUSH);
  } while (status == Z_OK);
  inflateEnd(&z);
  return status == Z_STREAM_END && z.next_out == out + size && z.next_in == stream + stream_size;
}

namespace {

void unfilter_any(int type, const uint8_t* in, const uint8_t* above, size_t n, size_t bpp,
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

}  // namespace

void unfilter_row(int type, const uint8_t* in, const uint8_t* above, size_t n, size_t bpp,
                  uint8_t* out) {
  best_build<unfilter_any>(type, in, above, n, bpp, out);
}
