// Micro-benchmarks of the inner loops, in bytes per second beside memcpy of
// the same bytes: the row step (halve_rgb_pixels / halve_bgr_pixels) over one
// row and over a whole image, and the bitmap walk (halve_bmp_bytes); and
// libdeflate on a drawn image's rows alone and right after kelvor's ISA-L
// sample of them, which must not make it slower.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../recolour/deflate.h"
#include "../recolour/recolour.h"
#include "../tests/fixtures.h"

namespace {

// Arguments: pixels of a row and rows; one 1024-pixel row fits the caches,
// a 1024 x 1024 image does not.
void sizes(benchmark::internal::Benchmark* b) { b->Args({1024, 1})->Args({1024, 1024}); }

size_t pixel_bytes(const benchmark::State& state) {
  return size_t(state.range(0)) * size_t(state.range(1)) * 3;
}

void BM_memcpy_pixels(benchmark::State& state) {
  std::vector<unsigned char> from(pixel_bytes(state), 200), to(pixel_bytes(state));
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}
BENCHMARK(BM_memcpy_pixels)->Apply(sizes);

template <void (*halve_pixels)(unsigned char*, size_t)>
void BM_halve_pixels(benchmark::State& state) {
  std::vector<unsigned char> pixels(pixel_bytes(state), 200);
  for (auto _ : state) {
    halve_pixels(pixels.data(), pixels.size() / 3);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
}
BENCHMARK(BM_halve_pixels<halve_rgb_pixels>)->Name("BM_halve_rgb_pixels")->Apply(sizes);
BENCHMARK(BM_halve_pixels<halve_bgr_pixels>)->Name("BM_halve_bgr_pixels")->Apply(sizes);

// A 24-bit bitmap 1024 or 1021 pixels wide (rows padded) and 1024 high.
bytes bitmap_of(const benchmark::State& state) {
  return make_bmp(int32_t(state.range(0)), 1024, 24, 1);
}

void BM_memcpy_bitmap(benchmark::State& state) {
  bytes from = bitmap_of(state), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}
BENCHMARK(BM_memcpy_bitmap)->Arg(1024)->Arg(1021);

void BM_halve_bmp_bytes(benchmark::State& state) {
  bytes file = bitmap_of(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(halve_bmp_bytes(file.data(), file.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_halve_bmp_bytes)->Arg(1024)->Arg(1021);

// 4 MiB of filtered rows as a drawn texture gives them (flat runs and short
// patterns that come back): enough for kelvor's sample, which picks
// libdeflate for them.
bytes drawn_rows() {
  std::mt19937 random(3);
  bytes rows(size_t{4} << 20), pattern(64);
  for (unsigned char& b : pattern) b = static_cast<unsigned char>(random());
  for (size_t i = 0; i < rows.size();) {
    const size_t run = 16 + random() % 200;
    const bool flat = random() % 2;
    for (size_t j = 0; j < run && i < rows.size(); ++j, ++i)
      rows[i] = flat ? 0 : pattern[(j + run) % pattern.size()];
  }
  return rows;
}

// libdeflate at kelvor's level on the drawn rows; with `after_sample`, each
// time right after kelvor's ISA-L sample of the same rows (not timed), as
// kelvor compresses a drawn image. ISA-L's assembly leaves the upper halves
// of the AVX registers in use unless kelvor clears them, and on many
// processors libdeflate's SSE code is then slower.
void libdeflate_rows(benchmark::State& state, bool after_sample) {
  const bytes rows = drawn_rows();
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(libdeflate_level), libdeflate_free_compressor);
  bytes out(libdeflate_zlib_compress_bound(compressor.get(), rows.size()));
  for (auto _ : state) {
    if (after_sample) {
      state.PauseTiming();
      benchmark::DoNotOptimize(fast_writes_smaller(compressor.get(), rows.data(), rows.size()));
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(),
                                                      out.data(), out.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rows.size()));
}
BENCHMARK_CAPTURE(libdeflate_rows, alone, false)->Name("BM_libdeflate_alone");
BENCHMARK_CAPTURE(libdeflate_rows, after_sample, true)->Name("BM_libdeflate_after_isal_sample");

}  // namespace

BENCHMARK_MAIN();
