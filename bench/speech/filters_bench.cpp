// The decoder's serial filters per call at each processor level: the
// clamping order-10 synthesis of one 40-sample subframe and the
// post-processing high-pass over one 80-sample frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "speech/filters.h"

namespace qorhs::speech {
namespace {

// A voiced excitation and a realistic 10th-order predictor in Q12.
const std::vector<int16_t>& Excitation() {
  static const std::vector<int16_t> x = [] {
    std::vector<int16_t> v(400);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<int16_t>(600.0 * std::sin(0.07 * static_cast<double>(i)) + (i % 53 == 0 ? 1200 : 0));
    return v;
  }();
  return x;
}
constexpr int16_t kPredictor[11] = {4096, -5765, 3271, -1089, 522, -633, 417, -219, 143, -86, 47};

void BM_SynthesisFilterClamped40(benchmark::State& state) {
  const auto level = static_cast<size_t>(state.range(0));
  const auto& x = Excitation();
  int16_t mem[10] = {};
  int16_t y[40];
  size_t f = 0;
  int64_t clamps = 0;
  for (auto _ : state) {
    clamps += SynthesisFilterVariants[level](kPredictor, x.data() + 40 * f, y, 40, 12, mem) != StatusOk;
    std::memcpy(mem, y + 30, sizeof mem);
    f = (f + 1) % (x.size() / 40);
  }
  state.counters["clamped"] = static_cast<double>(clamps);
}
BENCHMARK(BM_SynthesisFilterClamped40)->Arg(0)->Arg(4)->ArgName("level");

void BM_HighPassDecoder80(benchmark::State& state) {
  const auto level = static_cast<size_t>(state.range(0));
  const int16_t coeffs[6] = {8192, 15836, -7667, 7699, -15398, 7699};
  HighPassFilterState st{};
  HighPassFilterInitVariants[0](coeffs, &st);
  const auto& x = Excitation();
  int16_t buf[80];
  size_t f = 0;
  for (auto _ : state) {
    std::memcpy(buf, x.data() + 80 * f, sizeof buf);
    benchmark::DoNotOptimize(HighPassFilterIir2Variants[level](buf, 80, 13, &st));
    f = (f + 1) % (x.size() / 80);
  }
}
BENCHMARK(BM_HighPassDecoder80)->Arg(0)->Arg(4)->ArgName("level");

}  // namespace
}  // namespace qorhs::speech
