// The compression of a PNG's rows: either compressor's stream holds the rows
// exactly, and a sample picks the one that suits the rows.
#include "../recolour/deflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "../recolour/image_data.h"
#include "fixtures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

using compressor = std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>;

compressor level_6() { return {libdeflate_alloc_compressor(6), libdeflate_free_compressor}; }

// Rows of `pixels` pixels of `channels` bytes, up to `size` bytes, of the
// samples `sample(x, y, c)` gives in turn, each row filtered by Sub (the
// difference to the pixel on the left) and labelled `filter_type`.
template <class sample_of>
bytes sub_filtered(size_t size, size_t pixels, size_t channels, uint8_t filter_type,
                   sample_of sample) {
  bytes rows;
  for (size_t y = 0; rows.size() < size; ++y) {
    rows.push_back(filter_type);
    uint8_t left[4] = {};
    for (size_t x = 0; x < pixels; ++x)
      for (size_t c = 0; c < channels; ++c) {
        const uint8_t v = sample(x, y, c);
        rows.push_back(static_cast<uint8_t>(v - left[c]));
        left[c] = v;
      }
  }
  rows.resize(size);
  return rows;
}

// Filtered rows as a photo gives them: RGBA rows of a smooth picture with
// noise, each filtered by Sub.
bytes photo_like(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  return sub_filtered(size, 256, 4, 1, [&](size_t px, size_t y, size_t c) {
    const size_t x = 4 * px + c;  // the byte in the row
    double v = c == 3 ? 235 : 60 + 30 * c + 0.04 * x + 25 * std::sin(0.006 * x + 0.004 * y + c);
    v += int(random() % 49) - 24;
    return static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
  });
}

// Filtered rows as a drawn texture gives them: flat runs and short patterns
// that come back.
bytes drawn(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  bytes rows(size), pattern(64);
  for (uint8_t& b : pattern) b = static_cast<uint8_t>(random());
  for (size_t i = 0; i < size;) {
    size_t run = 16 + random() % 200;
    bool flat = random() % 2;
    for (size_t j = 0; j < run && i < size; ++j, ++i)
      rows[i] = flat ? 0 : pattern[(j + run) % pattern.size()];
  }
  return rows;
}

// Random bytes: nothing to compress.
bytes noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  bytes rows(size);
  for (uint8_t& b : rows) b = static_cast<uint8_t>(random());
  return rows;
}

bytes inflated(const bytes& stream, size_t size) {
  bytes out(size + 1);
  uLongf n = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &n, stream.data(), static_cast<uLong>(stream.size())) != Z_OK)
    return {};
  out.resize(n);
  return out;
}

bytes by_libdeflate(const bytes& rows) {
  compressor c = level_6();
  bytes out(libdeflate_zlib_compress_bound(c.get(), rows.size()));
  out.resize(libdeflate_zlib_compress(c.get(), rows.data(), rows.size(), out.data(), out.size()));
  return out;
}

bytes by_choice(const bytes& rows, const parallel_runner& runner = nullptr, size_t row_bytes = 0) {
  compressor c = level_6();
  bytes out(deflate_room(rows.size()));
  out.resize(
      deflate_rows(c.get(), rows.data(), rows.size(), row_bytes, out.data(), out.size(), runner));
  return out;
}

// zlib's stream at libpng's defaults: level 6, Z_FILTERED.
bytes by_zlib(const bytes& rows) {
  z_stream z = {};
  bytes out(rows.size() + rows.size() / 100 + 1024);
  if (deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK) return {};
  z.next_in = const_cast<Bytef*>(rows.data());
  z.avail_in = static_cast<uInt>(rows.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(done ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

const size_t shaded_row = 1 + 3 * 256;  // a filter type and 256 RGB pixels

// Filtered rows as a rendered scene gives them: RGB rows of 256 pixels, in
// cells of 16 x 16 pixels each shaded smoothly (every channel a plane of its
// own), filtered by Sub: mostly 0 where the shading steps evenly, 1 where the
// rounding falls the other way, larger at the edges of the cells. Each row's
// filter type byte is `filter_type`, which only labels the bytes.
bytes shaded(size_t size, uint32_t seed, uint8_t filter_type = 1) {
  std::mt19937 random(seed);
  std::vector<std::array<double, 9>> cells(16);  // base, slope across, slope down per channel
  return sub_filtered(size, 256, 3, filter_type, [&](size_t x, size_t y, size_t c) {
    if (y % 16 == 0 && x == 0 && c == 0)
      for (auto& cell : cells)
        for (size_t k = 0; k < 3; ++k)
          cell[3 * k] = 40 + random() % 160,
                   cell[3 * k + 1] = (int(random() % 1001) - 500) / 1000.0,
                   cell[3 * k + 2] = (int(random() % 1001) - 500) / 1000.0;
    const auto& cell = cells[x / 16];
    const double v =
        cell[3 * c] + cell[3 * c + 1] * double(x % 16) + cell[3 * c + 2] * double(y % 16);
    return static_cast<uint8_t>(std::fmin(255, std::fmax(0, v)));
  });
}

// Filtered rows of the same rows' length, mostly 0 too but in runs (flat
// areas) between runs of small values in no order: libdeflate's long
// matches over the runs beat zlib's strategy for filtered rows.
bytes flat_and_noisy(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  const uint8_t steps[] = {1, 1, 2, 3};
  bytes rows;
  while (rows.size() < size) {
    rows.push_back(1);
    for (size_t x = 0; x < shaded_row - 1;) {
      for (size_t n = 10 + random() % 51; n && x < shaded_row - 1; --n, ++x) rows.push_back(0);
      for (size_t n = 10 + random() % 51; n && x < shaded_row - 1; --n, ++x) {
        const uint8_t step = steps[random() % 4];
        rows.push_back(random() % 10 < 3 ? 0 : random() % 2 ? step : uint8_t(256 - step));
      }
    }
  }
  rows.resize(size);
  return rows;
}

struct rows_case {
  const char* name;
  bytes (*make)(size_t, uint32_t);
  size_t size;
  bool libdeflate;  // libdeflate's own stream is the one written
};

void PrintTo(const rows_case& c, std::ostream* os) { *os << c.name << ", " << c.size << " bytes"; }

class DeflateRows : public testing::TestWithParam<rows_case> {};

TEST_P(DeflateRows, HoldTheRowsAndTakeTheCompressorTheSampleFavours) {
  const rows_case c = GetParam();
  const bytes rows = c.make(c.size, 7);
  const bytes stream = by_choice(rows), own = by_libdeflate(rows);
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(inflated(stream, rows.size()), rows);
  if (c.libdeflate) {
    EXPECT_EQ(stream, own);
  } else {
    EXPECT_NE(stream, own) << "ISA-L's stream";
    EXPECT_LT(stream.size(), own.size());
  }
}

// Rows of less than half a megabyte get no sample: libdeflate.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DeflateRows,
    testing::Values(rows_case{"photo-like", photo_like, size_t{1} << 20, false},
                    rows_case{"photo-like, a little less than 32 windows", photo_like,
                              (size_t{512} << 10) - 1, true},
                    rows_case{"photo-like, just 32 windows", photo_like, size_t{512} << 10, false},
                    rows_case{"photo-like, a window", photo_like, size_t{16} << 10, true},
                    rows_case{"photo-like, a byte", photo_like, 1, true},
                    rows_case{"drawn", drawn, size_t{4} << 20, true},
                    rows_case{"random", noise, size_t{1} << 20, true}));

// Too little room for either stream: nothing is written, and 0 says so.
TEST(DeflateRowsRoom, TooLittleForEitherStreamGivesNothing) {
  const bytes rows = photo_like(size_t{1} << 20, 3);
  const size_t shortest = std::min(by_choice(rows).size(), by_libdeflate(rows).size());
  compressor c = level_6();
  bytes out(shortest - 1);
  EXPECT_EQ(deflate_rows(c.get(), rows.data(), rows.size(), 0, out.data(), out.size()), 0u);
}

// The rows of a small image that its filters mostly predict exactly, and
// that libdeflate still writes in a seventh of their size or more, are
// compressed by zlib as libpng does as well, and the shorter stream is
// written; other rows keep libdeflate's (or the sample's choice).
TEST(DeflateRowsZlib, TakesZlibsStreamForSmallFilteredNoiseWhereShorter) {
  const size_t small = 256 * shaded_row, sampled = size_t{512} << 10;
  const struct {
    const char* name;
    bytes rows;
    size_t row_bytes;
    bool zlib;  // zlib's stream is the one written
  } cases[] = {
      {"shaded", shaded(small, 3), shaded_row, true},
      {"shaded, a row's length not known", shaded(small, 3), 0, true},
      {"shaded, a few rows", shaded(9 * shaded_row, 4), shaded_row, true},
      {"the same bytes in rows of filter type none", shaded(small, 3, 0), shaded_row, false},
      {"flat runs between noise", flat_and_noisy(small, 5), shaded_row, false},
      {"drawn", drawn(small, 6), shaded_row, false},
      {"shaded, rows for a sample", shaded(sampled, 3), shaded_row, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes stream = by_choice(c.rows, nullptr, c.row_bytes), zlib = by_zlib(c.rows);
    const bytes own = by_libdeflate(c.rows);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(inflated(stream, c.rows.size()), c.rows);
    EXPECT_LE(stream.size(), own.size());
    if (c.zlib) {
      EXPECT_EQ(stream, zlib);
      EXPECT_LT(zlib.size(), own.size());
    } else {
      EXPECT_NE(stream, zlib);
    }
  }
}

// Runs the tasks on four threads at once, each taking the next task left, the
// last ones first: any order the driver's workers may run them in.
void on_four_threads(size_t n, const std::function<void(size_t)>& task) {
  std::atomic<size_t> left{n};
  auto run = [&] {
    for (size_t i; (i = left.fetch_sub(1)) > 0 && i <= n;) task(i - 1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(run);
  run();
  for (std::thread& t : threads) t.join();
}

uint32_t trailer(const bytes& stream) {
  const uint8_t* p = stream.data() + stream.size() - 4;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Rows of two slices and more that ISA-L writes are compressed slice by slice
// and joined: one zlib stream that zlib and libdeflate both inflate to the
// rows, with the Adler-32 of all of them, the same bytes whoever runs the
// slices and in whatever order.
TEST(DeflateRowsSliced, JoinIntoOneStreamOfTheRows) {
  for (size_t size : {2 * deflate_slice, 2 * deflate_slice + 1, 3 * deflate_slice - 4321}) {
    SCOPED_TRACE(size);
    const bytes rows = photo_like(size, 11);
    const bytes stream = by_choice(rows), threaded = by_choice(rows, on_four_threads);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(threaded, stream);
    EXPECT_LT(stream.size(), by_libdeflate(rows).size()) << "ISA-L's slices";
    EXPECT_EQ(inflated(stream, rows.size()), rows);
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    bytes out(rows.size());
    size_t n = 0;
    EXPECT_EQ(libdeflate_zlib_decompress(decompressor.get(), stream.data(), stream.size(),
                                         out.data(), out.size(), &n),
              LIBDEFLATE_SUCCESS);
    EXPECT_EQ(n, rows.size());
    EXPECT_EQ(out, rows);
    EXPECT_EQ(trailer(stream),
              adler32(adler32(0, nullptr, 0), rows.data(), static_cast<uInt>(rows.size())));
  }
}

// Rows that libdeflate writes smaller stay whole, however many slices they
// would make.
TEST(DeflateRowsSliced, DrawnRowsStayWholeWithLibdeflate) {
  const bytes rows = drawn(2 * deflate_slice + 99, 3);
  EXPECT_EQ(by_choice(rows, on_four_threads), by_libdeflate(rows));
}

// Inflates `stream` a piece at a time, overwriting each byte as soon as it is
// reported final (the inflater must not look back at it), and gives what the
// bytes were when reported; false as inflate_in_pieces.
bool inflated_in_pieces(const bytes& stream, size_t size, bytes* got) {
  bytes out(size);
  got->assign(size, 0);
  size_t reported = 0;
  bool ordered = true;
  const bool whole =
      inflate_in_pieces(stream.data(), stream.size(), out.data(), size, [&](size_t n) {
        ordered = ordered && n >= reported && n <= size;
        for (; reported < n; ++reported) (*got)[reported] = out[reported], out[reported] = 0xA5;
      });
  EXPECT_TRUE(ordered) << "final bytes only grow";
  if (whole) {
    EXPECT_EQ(reported, size) << "all of them final at the end";
  }
  return whole;
}

// A stream inflated a piece at a time gives the rows, the bytes behind each
// piece free to change; a stream that inflate_whole refuses (damaged, of
// another size, a window zlib would not reach back over) is refused too.
TEST(InflateInPieces, GivesTheRowsOrRefusesWhatInflateWholeRefuses) {
  const bytes rows = photo_like(2 * deflate_slice + 5, 13), small = drawn(100000, 2);
  const bytes sliced = by_choice(rows), whole = by_libdeflate(small);
  auto changed = [](bytes stream, size_t at, int by) {
    stream[at < stream.size() ? at : stream.size() + at] ^= static_cast<uint8_t>(by);
    return stream;
  };
  bytes cut = sliced, longer = whole, narrow = whole;
  cut.pop_back();
  longer.push_back(0);
  narrow[0] = 0x08, narrow[1] = 0x1D;  // a 256-byte window, header check kept right
  const struct {
    const char* name;
    bytes stream;
    const bytes& rows;
    size_t size;
  } cases[] = {
      {"sliced", sliced, rows, rows.size()},
      {"whole", whole, small, small.size()},
      {"wrong Adler-32", changed(sliced, SIZE_MAX, 1), rows, rows.size()},
      {"cut short", cut, rows, rows.size()},
      {"a byte after it", longer, small, small.size()},
      {"a byte fewer rows", whole, small, small.size() - 1},
      {"a byte more rows", whole, small, small.size() + 1},
      {"narrow window", narrow, small, small.size()},
      {"damaged inside", changed(whole, 40, 0x5A), small, small.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes expected(c.size), got;
    const bool accepted =
        inflate_whole(c.stream.data(), c.stream.size(), expected.data(), expected.size());
    EXPECT_EQ(inflated_in_pieces(c.stream, c.size, &got), accepted);
    if (accepted) {
      EXPECT_TRUE(got == c.rows);
    }
  }
  EXPECT_TRUE(inflate_whole(sliced.data(), sliced.size(), bytes(rows.size()).data(), rows.size()))
      << "the sliced stream is a good one";
}

#if defined(__x86_64__) || defined(__i386__)
// True when the processor says whether the upper halves of its AVX
// registers are in use (XGETBV with ECX = 1).
bool vector_state_known() {
  unsigned a, b, c, d;
  return __builtin_cpu_supports("avx") && __get_cpuid_count(0xD, 1, &a, &b, &c, &d) && (a & 4);
}

bool upper_halves_in_use() {
  unsigned low, high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
  return low & 4;
}

// ISA-L's assembly leaves the upper halves of the AVX registers in use; the
// code after the compression (libdeflate's, zlib's, libpng's SSE) must find
// them clear, whichever compressor wrote the rows.
TEST(DeflateRowsVectorState, IsCleanAfterTheSampleAndAfterIsal) {
  if (!vector_state_known()) GTEST_SKIP() << "the processor cannot tell";
  for (auto make : {photo_like, drawn}) {
    const bytes rows = make(size_t{1} << 20, 5);
    ASSERT_FALSE(by_choice(rows).empty());
    EXPECT_FALSE(upper_halves_in_use()) << (make == photo_like ? "photo-like" : "drawn");
  }
}
#endif

#if defined(_WIN64)
typedef long long two_lanes __attribute__((vector_size(16)));

// 64-bit Windows has a function keep xmm6 to xmm15 for its caller, who may
// hold anything there across the call (the compiler keeps a moved
// std::function's halves there, say). A compression by ISA-L, the sample
// included, gives them back whole, both halves of each.
TEST(DeflateRowsRegisters, KeepWhatTheCallerHoldsInXmm6ToXmm15) {
  const bytes rows = photo_like(size_t{1} << 20, 5);
  compressor c = level_6();
  ASSERT_TRUE(fast_writes_smaller(c.get(), rows.data(), rows.size())) << "ISA-L writes them";
  bytes out(deflate_room(rows.size()));
  const two_lanes held[10] = {{6, 106},  {7, 107},  {8, 108},  {9, 109},  {10, 110},
                              {11, 111}, {12, 112}, {13, 113}, {14, 114}, {15, 115}};
  register two_lanes x6 asm("xmm6") = held[0];
  register two_lanes x7 asm("xmm7") = held[1];
  register two_lanes x8 asm("xmm8") = held[2];
  register two_lanes x9 asm("xmm9") = held[3];
  register two_lanes x10 asm("xmm10") = held[4];
  register two_lanes x11 asm("xmm11") = held[5];
  register two_lanes x12 asm("xmm12") = held[6];
  register two_lanes x13 asm("xmm13") = held[7];
  register two_lanes x14 asm("xmm14") = held[8];
  register two_lanes x15 asm("xmm15") = held[9];
  // In those registers when the call starts, and read from them after it.
  asm volatile(""
               : "+x"(x6), "+x"(x7), "+x"(x8), "+x"(x9), "+x"(x10), "+x"(x11), "+x"(x12), "+x"(x13),
                 "+x"(x14), "+x"(x15));
  const size_t written = deflate_rows(c.get(), rows.data(), rows.size(), 0, out.data(), out.size());
  asm volatile(""
               : "+x"(x6), "+x"(x7), "+x"(x8), "+x"(x9), "+x"(x10), "+x"(x11), "+x"(x12), "+x"(x13),
                 "+x"(x14), "+x"(x15));
  const two_lanes after[10] = {x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
  ASSERT_NE(written, 0u);
  for (int r = 0; r < 10; ++r) {
    EXPECT_EQ(after[r][0], held[r][0]) << "xmm" << r + 6 << ", low half";
    EXPECT_EQ(after[r][1], held[r][1]) << "xmm" << r + 6 << ", high half";
  }
}
#endif

}  // namespace
