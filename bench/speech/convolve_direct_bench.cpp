// The direct convolution and FIR kernels per call on a 40-sample subframe
// (an 11-tap FIR), at the generic and the SSE4.1 level.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "speech/convolve_direct.h"

namespace qorhs::speech {
namespace {

// Times three 16-bit filter kernels through their per-level function tables, where the benchmark
// argument is the table index. Each run builds its own buffers from a fixed seed, so the levels
// work on identical input. The shifts keep the values non-negative: x stays within 0 to 32767 and
// h within 0 to 8191.
struct DirectData {
  std::vector<int16_t> x = std::vector<int16_t>(80), h = std::vector<int16_t>(40), y = std::vector<int16_t>(40);
  std::vector<int32_t> y32 = std::vector<int32_t>(40);
  DirectData() {
    uint32_t s = 777;
    for (auto& v : x) v = static_cast<int16_t>((s = s * 1103515245u + 12345u) >> 17);
    for (auto& v : h) v = static_cast<int16_t>((s = s * 1103515245u + 12345u) >> 19);
  }
};

void BM_ConvolveShiftDirect(benchmark::State& state) {
  const auto level = static_cast<size_t>(state.range(0));
  DirectData d;
  for (auto _ : state) {
    ConvolveShiftDirectVariants[level](d.x.data(), d.h.data(), d.y.data(), 40, 12);
    benchmark::DoNotOptimize(d.y.data());
    // Makes the compiler assume the output was read, so the stores of each pass cannot be dropped.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvolveShiftDirect)->Arg(0)->Arg(4)->ArgName("level");

void BM_Convolve32Direct(benchmark::State& state) {
  const auto level = static_cast<size_t>(state.range(0));
  DirectData d;
  for (auto _ : state) {
    Convolve32DirectVariants[level](d.x.data(), d.h.data(), d.y32.data(), 40);
    benchmark::DoNotOptimize(d.y32.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Convolve32Direct)->Arg(0)->Arg(4)->ArgName("level");

void BM_FirDoubleRoundShift(benchmark::State& state) {
  const auto level = static_cast<size_t>(state.range(0));
  DirectData d;
  for (auto _ : state) {
    // Starting at sample 10 leaves ten samples in front, as many as an 11-tap filter that looks
    // back needs for its first output.
    FirDoubleRoundShiftVariants[level](d.h.data(), d.x.data() + 10, 11, d.y.data(), 40, 15);
    benchmark::DoNotOptimize(d.y.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FirDoubleRoundShift)->Arg(0)->Arg(4)->ArgName("level");

}  // namespace
}  // namespace qorhs::speech
