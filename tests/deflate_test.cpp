// The compression of a PNG's rows: either compressor's stream holds the rows
// exactly, and a sample picks the one that suits the rows.
#include "../recolour/deflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "fixtures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

using compressor = std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>;

compressor level_6() { return {libdeflate_alloc_compressor(6), libdeflate_free_compressor}; }

// Filtered rows as a photo gives them: RGBA rows of a smooth picture with
// noise, each filtered by Sub (the difference to the pixel on the left).
bytes photo_like(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  const size_t width = 1024;  // bytes of a row: 256 pixels
  bytes rows;
  for (size_t y = 0; rows.size() < size; ++y) {
    rows.push_back(1);
    uint8_t left[4] = {};
    for (size_t x = 0; x < width; ++x) {
      const size_t c = x % 4;
      double v = c == 3 ? 235 : 60 + 30 * c + 0.04 * x + 25 * std::sin(0.006 * x + 0.004 * y + c);
      v += int(random() % 49) - 24;
      const auto sample = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
      rows.push_back(static_cast<uint8_t>(sample - left[c]));
      left[c] = sample;
    }
  }
  rows.resize(size);
  return rows;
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

bytes by_choice(const bytes& rows, const parallel_runner& runner = nullptr) {
  compressor c = level_6();
  bytes out(deflate_room(rows.size()));
  out.resize(deflate_rows(c.get(), rows.data(), rows.size(), out.data(), out.size(), runner));
  return out;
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
  EXPECT_EQ(deflate_rows(c.get(), rows.data(), rows.size(), out.data(), out.size()), 0u);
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

}  // namespace
