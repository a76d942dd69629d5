// kelvor's own deflate: every stream it writes, whole or in slices, inflates
// by zlib and by libdeflate to exactly the bytes given, at every edge of the
// format (stored and dynamic blocks, the longest match and the farthest, a
// code too deep for 15 bits), and never past the room it is given.
#include "../recolour/greedy_deflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>

#include "fixtures.h"

namespace {

bytes noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// Noise of `period` bytes over and over: matches exactly that far back.
bytes periodic(size_t period, size_t size) {
  const bytes one = noise(period, 3);
  bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = one[i % period];
  return out;
}

// Bytes counted as Fibonacci's numbers, shuffled: a Huffman code for them is
// deeper than 15 bits, and must be shortened.
bytes deep_code() {
  bytes out;
  for (uint32_t a = 1, b = 1, c = 0; c < 24; ++c, b += a, a = b - a)
    for (uint32_t k = 0; k < a; ++k) out.push_back(static_cast<uint8_t>(c * 7));
  std::mt19937 random(1);
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

// Rows as a photo gives them, filtered by Sub: small differences, a few
// repeats.
bytes photo_like(size_t size) {
  std::mt19937 random(9);
  bytes out(size);
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<uint8_t>(i % 4 == 3 ? 0 : int(random() % 21) - 10);
  return out;
}

size_t room_for(size_t size) { return size + size / 4096 + 64; }

bytes compressed(const bytes& data, stream_part part = stream_part::whole) {
  bytes out(room_for(data.size()));
  out.resize(greedy_deflate(data.data(), data.size(), out.data(), out.size(), part));
  return out;
}

// The bytes zlib and libdeflate inflate the zlib stream to, when they agree.
bytes inflated(const bytes& stream, size_t size) {
  bytes by_zlib(size + 1), by_libdeflate(size);
  uLongf n = static_cast<uLongf>(by_zlib.size());
  EXPECT_EQ(uncompress(by_zlib.data(), &n, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
  by_zlib.resize(n);
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  size_t got = 0;
  EXPECT_EQ(libdeflate_zlib_decompress(d.get(), stream.data(), stream.size(), by_libdeflate.data(),
                                       size, &got),
            LIBDEFLATE_SUCCESS);
  by_libdeflate.resize(got);
  EXPECT_EQ(by_zlib, by_libdeflate);
  return by_zlib;
}

// Each case's bytes are made when its test runs: made with the cases, they
// would be in every run of the tests, and in the memory of every child that
// a test starts (which some tests measure).
struct bytes_case {
  const char* name;
  bytes (*make)();
};

void PrintTo(const bytes_case& c, std::ostream* os) { *os << c.name; }

class GreedyDeflate : public testing::TestWithParam<bytes_case> {};

INSTANTIATE_TEST_SUITE_P(
    Edges, GreedyDeflate,
    testing::Values(
        bytes_case{"nothing", [] { return bytes{}; }},
        bytes_case{"a byte", [] { return bytes{200}; }},
        bytes_case{"three bytes, too few to hash",
                   [] {
                     return bytes{1, 2, 3};
                   }},
        bytes_case{"four bytes",
                   [] {
                     return bytes{1, 2, 3, 4};
                   }},
        bytes_case{"a run: matches of 258 a byte back", [] { return bytes(100000, 9); }},
        bytes_case{"a match 32768 back, the farthest", [] { return periodic(32768, 70000); }},
        bytes_case{"a period of 32769, too far back", [] { return periodic(32769, 70000); }},
        bytes_case{"a period of 5", [] { return periodic(5, 3000); }},
        bytes_case{"noise: stored blocks, over 65535 bytes", [] { return noise(200000, 2); }},
        bytes_case{"a code deeper than 15 bits", deep_code},
        bytes_case{"photo-like rows of many blocks", [] { return photo_like(size_t{3} << 20); }}));

// The whole stream, and the bytes cut into two slices joined behind a zlib
// header with the Adler-32 of all of them, as deflate_rows joins them.
TEST_P(GreedyDeflate, InflatesToTheBytesWholeAndInSlices) {
  const bytes data = GetParam().make();
  const bytes whole = compressed(data);
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(inflated(whole, data.size()), data);
  for (size_t cut : {size_t{0}, data.size() / 3, data.size()}) {
    SCOPED_TRACE(cut);
    const bytes first = compressed(bytes(data.begin(), data.begin() + cut), stream_part::slice);
    const bytes last = compressed(bytes(data.begin() + cut, data.end()), stream_part::last_slice);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(last.empty());
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(bytes(first.end() - 4, first.end()), (bytes{0, 0, 0xFF, 0xFF}))
        << "a slice ends with a sync flush";
    bytes joined{0x78, 0x01};
    joined.insert(joined.end(), first.begin(), first.end());
    joined.insert(joined.end(), last.begin(), last.end());
    const auto adler = static_cast<uint32_t>(adler32(1, data.data(), uInt(data.size())));
    for (int shift = 24; shift >= 0; shift -= 8) joined.push_back(uint8_t(adler >> shift));
    EXPECT_EQ(inflated(joined, data.size()), data);
  }
}

// Given less room than its stream takes, it writes nothing past the room
// (the sanitizers see any byte) and says 0.
TEST_P(GreedyDeflate, LessRoomThanTheStreamGivesNothing) {
  const bytes data = GetParam().make();
  const size_t size = compressed(data).size();
  for (size_t room : {size_t{0}, size_t{1}, size / 2, size - 1}) {
    SCOPED_TRACE(room);
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    EXPECT_EQ(greedy_deflate(data.data(), data.size(), out.get(), room), 0u);
  }
}

// Noise is stored (5 bytes of header for each 32 KiB at most), and photo-like
// rows come out well below libdeflate's fastest level.
TEST(GreedyDeflateSize, StoresNoiseAndIsSmallOnPhotoLikeRows) {
  const bytes random = noise(200000, 4);
  EXPECT_LE(compressed(random).size(), random.size() + 5 * (random.size() / 32768 + 1) + 6);
  const bytes rows = photo_like(size_t{2} << 20);
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(
      libdeflate_alloc_compressor(1), libdeflate_free_compressor);
  bytes out(libdeflate_zlib_compress_bound(c.get(), rows.size()));
  const size_t fastest =
      libdeflate_zlib_compress(c.get(), rows.data(), rows.size(), out.data(), out.size());
  EXPECT_LT(compressed(rows).size(), fastest);
}

}  // namespace
