// Micro-benchmarks of the inner loops, in bytes per second beside memcpy of
// the same bytes: the row step (halve_rgb_pixels / halve_bgr_pixels) over one
// row and over a whole image, and the bitmap walk (halve_bmp_bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
