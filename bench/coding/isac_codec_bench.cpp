// iSAC codec: encode then decode of a voiced test signal through one
// instance, at 16 kHz (32 kbit/s, 30 ms frames) and 32 kHz (56 kbit/s,
// bandwidth 16). One iteration is one second of audio; `rtf` is seconds of
// audio per second of CPU time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/coding/isac/isac.h"

namespace {

std::vector<int16_t> Signal(int rate) {
  std::mt19937 g(5);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<int16_t> x(static_cast<size_t>(rate));
  double phase = 0.0;
  for (size_t n = 0; n < x.size(); ++n) {
    phase += 2.0 * M_PI * (130.0 + 20.0 * std::sin(static_cast<double>(n) / rate * 4.0)) / rate;
    double v = 0.0;
    for (int h = 1; h <= 20; ++h) v += 4000.0 / h * std::sin(h * phase);
    x[n] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v + noise(g)))));
  }
  return x;
}

void BM_IsacEncodeDecode(benchmark::State& st) {
  const int khz = static_cast<int>(st.range(0));
  const std::vector<int16_t> x = Signal(khz * 1000);
  IsacInstance* inst = nullptr;
  VoxIsac_Create(&inst);
  VoxIsac_SetEncSampRate(inst, khz);
  VoxIsac_SetDecSampRate(inst, khz);
  VoxIsac_EncoderInit(inst, 1);
  VoxIsac_DecoderInit(inst);
  VoxIsac_Control(inst, khz == 16 ? 32000 : 56000, 30);
  const size_t step = static_cast<size_t>(khz * 10);
  uint8_t payload[kIsacMaxPayloadBytes];
  std::vector<int16_t> out(1920);
  int64_t bytes = 0;
  for (auto _ : st) {
    for (size_t pos = 0; pos + step <= x.size(); pos += step) {
      const int16_t n = VoxIsac_Encode(inst, x.data() + pos, payload);
      if (n > 0) {
        int16_t type;
        benchmark::DoNotOptimize(VoxIsac_Decode(inst, payload, n, out.data(), &type));
        bytes += n;
      }
    }
  }
  std::free(inst);
  st.counters["rtf"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["kbit/s"] = static_cast<double>(bytes) * 8.0 / 1000.0 / static_cast<double>(st.iterations());
}
BENCHMARK(BM_IsacEncodeDecode)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
