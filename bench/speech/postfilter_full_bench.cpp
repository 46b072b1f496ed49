// The main-body post-filter per 40-sample subframe (generic bodies): the
// long-term filter on a voiced residual, the fixed-weighting short-term
// filter, the tilt and the gain control; each alone and in sequence.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "speech/postfilter_longterm.h"
#include "speech/postfilter_shortterm.h"

namespace {
using namespace qorhs::speech;
constexpr Level G = Level::Generic;

// A voiced residual window of 192 samples with a period of 57.3 samples.
std::vector<int16_t> VoicedWindow() {
  std::vector<int16_t> w(192);
  for (size_t k = 0; k < w.size(); ++k) {
    const double t = static_cast<double>(k);
    w[k] = static_cast<int16_t>(std::lround(4000 * std::sin(2 * M_PI * t / 57.3) + 1500 * std::sin(6 * M_PI * t / 57.3)));
  }
  return w;
}

void BM_LongTermPostFilter(benchmark::State& state) {
  const std::vector<int16_t> w = VoicedWindow();
  std::vector<int16_t> out(40);
  int16_t delay = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(LongTermPostFilterAt<G>(16384, 57, w.data() + 152, out.data(), &delay));
    benchmark::ClobberMemory();
  }
  state.SetLabel("per subframe");
}
BENCHMARK(BM_LongTermPostFilter);

void BM_MainBodyShortTermTiltAndGain(benchmark::State& state) {
  const std::vector<int16_t> w = VoicedWindow();
  const std::vector<int16_t> a = {4096, -5800, 4900, -2600, 1500, -800, 420, -260, 120, -60, 25};
  std::vector<int16_t> block(51, 0), h(20);
  int16_t gain = 16384;
  for (auto _ : state) {
    std::copy(w.begin() + 152, w.end(), block.begin() + 11);
    ShortTermPostFilterFixedAt<G>(a.data(), block.data() + 11, block.data() + 11, h.data());
    TiltFromFirstReflectionAt<G>(h.data(), block.data() + 11);
    benchmark::DoNotOptimize(AdaptiveGainControlAt<G>(w.data() + 152, block.data() + 11, &gain));
    benchmark::ClobberMemory();
  }
  state.SetLabel("per subframe");
}
BENCHMARK(BM_MainBodyShortTermTiltAndGain);

}  // namespace
