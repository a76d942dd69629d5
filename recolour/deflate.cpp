// The image data of a PNG compressed whole. libdeflate writes a drawn image's
// rows (flat areas, repeated patterns) about 8% smaller than ISA-L's fastest
// deflate; on a photo-like image's (noise that seldom repeats) ISA-L is as
// small or smaller and five to seven times as fast. A sample of the rows,
// compressed by both, tells which kind an image is. Where ISA-L has no
// assembly, greedy_deflate takes its place. The rows of a small photo-like
// image that its filters mostly predict exactly are compressed by zlib too,
// as libpng does, and the shorter stream is kept.
#include "deflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "greedy_deflate.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

// Built for AVX alone, and called only where the processor has it.
__attribute__((target("avx"))) void zero_upper_halves() { _mm256_zeroupper(); }

}  // namespace

void clear_vector_state() {
  static const bool has_avx = __builtin_cpu_supports("avx");
  if (has_avx) zero_upper_halves();
}
#else
void clear_vector_state() {}
#endif

namespace {

// The sample: windows of 16 KiB spread evenly over the rows, at most 16 of
// them and together at most a 32nd of the rows, so that it costs little
// beside the compression itself. Rows of less than 32 windows get no sample
// and libdeflate.
const size_t window = size_t{16} << 10;
const size_t most_windows = 16;
const size_t rows_per_sample_byte = 32;
const size_t least_sampled = rows_per_sample_byte * window;

// Filtered noise: rows of which at least this share of the bytes, counted in
// the rows that have a filter, is 0 (what the filter predicted exactly), and
// that libdeflate writes in no less than a seventh of their size (the rest
// seldom repeats). zlib's Z_FILTERED strategy, libpng's, passes over matches
// of five bytes and less, and on such rows those cost more than the small
// values they stand for: on a game's 256 x 256 screenshots it writes 1% to
// 5% less than libdeflate at level 6, at three times its time. Larger rows
// are left to the sample's choice, which weighs time as well.
const double noise_zero_share = 0.6;
const size_t noise_rows_per_stream_byte = 7;

// isal_deflate, which keeps the registers that the 64-bit Windows convention
// has a function keep, as this build of it does not: ISA-L 2.30's deflate
// for AVX2 and AVX-512 (encode_df_04/06.asm) saves xmm6 to xmm15, 16 bytes
// each, 8 bytes apart, and gives most of them back with half of the next
// one's bits, which spoils whatever its callers hold in them across the call.
// The asm statement tells the compiler that this function spoils them, so it
// saves them on entry and restores them on return; never inlined, so that no
// value of the caller's is held in them across ISA-L's call.
__attribute__((noinline)) int isal_deflate_keeping_registers(isal_zstream* z) {
  const int status = isal_deflate(z);
#if defined(_WIN64)
  asm volatile("" ::
                   : "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                     "xmm15");
#endif
  return status;
}

// ISA-L's deflate at its fastest level, into `out`: the stream's size, or 0
// when it does not fit or the memory for ISA-L's state cannot be had. The
// vector state is left as ISA-L leaves it (isal_compress clears it).
size_t isal_stream(const uint8_t* data, size_t size, uint8_t* out, size_t room, stream_part part) {
  std::unique_ptr<isal_zstream> z(new (std::nothrow) isal_zstream());  // cleared: no input yet
  std::unique_ptr<uint8_t[]> level_buffer(new (std::nothrow) uint8_t[ISAL_DEF_LVL1_DEFAULT]);
  if (!z || !level_buffer) return 0;
  isal_deflate_init(z.get());
  z->level = 1;
  z->level_buf = level_buffer.get();
  z->level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  z->gzip_flag = part == stream_part::whole ? IGZIP_ZLIB : IGZIP_DEFLATE;
  z->flush = part == stream_part::slice ? SYNC_FLUSH : NO_FLUSH;
  // ISA-L counts its input and output in 32 bits: both are handed over a
  // gigabyte at a time.
  const size_t most = size_t{1} << 30;
  size_t taken = 0, written = 0;
  auto finished = [&] {
    if (part != stream_part::slice) return z->internal_state.state == ZSTATE_END;
    return taken == size && z->avail_in == 0 && z->internal_state.state == ZSTATE_NEW_HDR;
  };
  do {
    if (z->avail_in == 0 && taken < size) {
      z->next_in = const_cast<uint8_t*>(data + taken);
      z->avail_in = static_cast<uint32_t>(std::min(most, size - taken));
      taken += z->avail_in;
    }
    z->end_of_stream = part != stream_part::slice && taken == size;
    z->next_out = out + written;
    z->avail_out = static_cast<uint32_t>(std::min(most, room - written));
    const uint32_t had = z->avail_in;
    if (z->avail_out == 0 || isal_deflate_keeping_registers(z.get()) != COMP_OK) return 0;
    const size_t now = static_cast<size_t>(z->next_out - out);
    if (now == written && z->avail_in == had && !finished()) return 0;  // stuck: never expected
    written = now;
  } while (!finished());
  return written;
}

// isal_stream, and the vector state cleared after it: ISA-L's assembly
// (isal_deflate and the Adler-32 it takes) leaves the upper halves of the
// AVX registers in use, which makes every SSE instruction after it slower
// on many processors, until something clears them.
size_t isal_compress(const uint8_t* data, size_t size, uint8_t* out, size_t room,
                     stream_part part) {
  const size_t written = isal_stream(data, size, out, room, part);
  clear_vector_state();
  return written;
}

// ISA-L's assembly is built for 64-bit processors only. Its C code, all a
// 32-bit program has, is slower than libdeflate; greedy_deflate is about as
// fast as the assembly there, and on photo-like rows a little smaller.
constexpr bool isal_is_fast = sizeof(void*) == 8;

// The fast deflate: ISA-L's where it is fast, greedy_deflate elsewhere.
size_t fast_compress(const uint8_t* data, size_t size, uint8_t* out, size_t room,
                     stream_part part = stream_part::whole) {
  return isal_is_fast ? isal_compress(data, size, out, room, part)
                      : greedy_deflate(data, size, out, room, part);
}

size_t slice_count(size_t size) { return (size + deflate_slice - 1) / deflate_slice; }

// The room each slice's raw deflate has: a slice that does not fit is
// stored, which ISA-L does in blocks of 64 KiB with 5 bytes each, and a sync
// flush or the final block's header follow.
size_t slice_room() { return deflate_slice + deflate_slice / 4096 + 64; }

bool is_sliced(size_t size) { return size >= 2 * deflate_slice; }

// What the fast deflate wrote for one slice of rows, in its own part of `out` (slice i
// at 2 + i * slice_room, behind the room for the zlib header).
struct slice_result {
  size_t size;  // 0 when it did not fit
  uint32_t adler;
};

// Compresses the slices of the rows with the fast deflate as tasks of `runner`, and
// joins them behind a zlib header, moving each to the end of the one before,
// with the Adler-32 of all the rows combined from the slices' own. 0 when a
// slice did not fit.
size_t fast_sliced(const uint8_t* rows, size_t size, uint8_t* out, size_t room,
                   const parallel_runner& runner) {
  const size_t n = slice_count(size), part = slice_room();
  if (room < 2 + n * part + 4) return 0;
  std::unique_ptr<slice_result[]> slices(new (std::nothrow) slice_result[n]);
  if (!slices) return 0;
  run_tasks(runner, n, [&](size_t i) {
    const size_t from = i * deflate_slice, length = std::min(deflate_slice, size - from);
    slices[i].size = fast_compress(rows + from, length, out + 2 + i * part, part,
                                   i + 1 == n ? stream_part::last_slice : stream_part::slice);
    slices[i].adler = static_cast<uint32_t>(libdeflate_adler32(1, rows + from, length));
  });
  // The header both fast deflates write: a 32 KiB window.
  out[0] = 0x78;
  out[1] = 0x01;
  size_t written = 2;
  uLong adler = 1;
  for (size_t i = 0; i < n; ++i) {
    if (slices[i].size == 0) return 0;
    memmove(out + written, out + 2 + i * part, slices[i].size);
    written += slices[i].size;
    const size_t length = std::min(deflate_slice, size - i * deflate_slice);
    adler = adler32_combine(adler, slices[i].adler, static_cast<z_off_t>(length));
  }
  for (int shift = 24; shift >= 0; shift -= 8)
    out[written++] = static_cast<uint8_t>(adler >> shift);
  return written;
}

// The share of the bytes of `rows` that are 0 in rows that have a filter
// (rows of `row_bytes`, filter type first); all the bytes count when
// row_bytes is 0.
double zero_share(const uint8_t* rows, size_t size, size_t row_bytes) {
  const size_t step = row_bytes ? row_bytes : size;
  size_t zeros = 0;
  for (size_t at = 0; at < size; at += step) {
    if (row_bytes && rows[at] == 0) continue;  // filter type none: the samples themselves
    const uint8_t* row = rows + at;
    for (size_t i = 0, n = std::min(step, size - at); i < n; ++i) zeros += row[i] == 0;
  }
  return static_cast<double>(zeros) / static_cast<double>(size);
}

// zlib's stream of the rows at libpng's defaults (level 6, Z_FILTERED) into
// `out` when it is shorter than `shorter_than` bytes: its size, else 0 (and 0
// when zlib cannot have its memory).
size_t zlib_filtered(const uint8_t* rows, size_t size, uint8_t* out, size_t shorter_than) {
  z_stream z = {};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(rows);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(shorter_than - 1);
  const bool whole = deflate(&z, Z_FINISH) == Z_STREAM_END;
  const size_t written = z.total_out;
  deflateEnd(&z);
  return whole ? written : 0;
}

// The size of the stream at `out`: libdeflate's, of `written` bytes, or
// zlib's in its place where the rows (too few for a sample) are filtered
// noise and zlib writes them shorter.
size_t shorter_for_noise(const uint8_t* rows, size_t size, size_t row_bytes, uint8_t* out,
                         size_t written) {
  if (size >= least_sampled || written * noise_rows_per_stream_byte < size ||
      zero_share(rows, size, row_bytes) < noise_zero_share)
    return written;
  std::unique_ptr<uint8_t[]> other(new (std::nothrow) uint8_t[written]);
  const size_t shorter = other ? zlib_filtered(rows, size, other.get(), written) : 0;
  if (!shorter) return written;
  memcpy(out, other.get(), shorter);
  return shorter;
}

}  // namespace

bool fast_writes_smaller(libdeflate_compressor* libdeflate, const uint8_t* rows, size_t size) {
  const size_t windows = std::min(most_windows, size / rows_per_sample_byte / window);
  if (windows == 0) return false;
  const size_t room = libdeflate_zlib_compress_bound(libdeflate, window);
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[room]);
  if (!out) return false;
  size_t by_libdeflate = 0, by_fast = 0;
  for (size_t i = 0; i < windows; ++i) {
    const uint8_t* at = rows + (size - window) * (2 * i + 1) / (2 * windows);
    size_t a = libdeflate_zlib_compress(libdeflate, at, window, out.get(), room);
    size_t b = fast_compress(at, window, out.get(), room);
    if (a == 0 || b == 0) return false;
    by_libdeflate += a;
    by_fast += b;
  }
  return by_fast < by_libdeflate;
}

size_t deflate_room(size_t size) {
  const size_t whole = libdeflate_zlib_compress_bound(nullptr, size);
  return is_sliced(size) ? std::max(whole, 2 + slice_count(size) * slice_room() + 4) : whole;
}

size_t deflate_rows(libdeflate_compressor* libdeflate, const uint8_t* rows, size_t size,
                    size_t row_bytes, uint8_t* out, size_t room, const parallel_runner& runner) {
  size_t written = 0;
  if (fast_writes_smaller(libdeflate, rows, size))
    written = is_sliced(size) ? fast_sliced(rows, size, out, room, runner)
                              : fast_compress(rows, size, out, room);
  if (written) return written;
  written = libdeflate_zlib_compress(libdeflate, rows, size, out, room);
  return written ? shorter_for_noise(rows, size, row_bytes, out, written) : 0;
}
