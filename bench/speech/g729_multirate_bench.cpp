// The multi-rate road: encode and decode time per 10 ms frame at 6.4 and
// 8 kbit/s, and the 6.4 kbit/s two-pulse search and gain quantiser per
// subframe.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "speech/codebook_corr.h"
#include "speech/cpu.h"
#include "speech/fixed_search_6400.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "tests/speech/fast_search_subframes.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

// Times the codec one 10 ms frame (80 samples) at a time on a voiced signal that is built once and
// then shared. The encode run loops over the signal with one encoder state carried from frame to
// frame; the decode run first encodes the whole signal outside the timed loop, then times only the
// decoder on the stored bytes. The codebook search is timed alone on one prepared subframe. Each
// run stores its level in the shared CpuDispatchLevel before any codec call.
const std::vector<int16_t>& Voice() {
  static const std::vector<int16_t> v = testing::VoicedSignal(400);
  return v;
}

// rateMode 2 (6.4 kbit/s) or 0 (8 kbit/s) on a multi-rate state, with
// detection off or on (8 kbit/s without detection is the main-body road).
void BM_G729MultiRateEncodeFrame(benchmark::State& state) {
  CpuDispatchLevel.store(static_cast<int32_t>(state.range(1)));
  const int32_t rate = static_cast<int32_t>(state.range(0));
  testing::Ours c;
  G729EncoderInit(c.enc, 4, static_cast<int32_t>(state.range(2)));
  const auto& x = Voice();
  size_t f = 0;
  uint8_t out[G729MaxFrameBytes];
  for (auto _ : state) {
    int32_t type = 0;
    G729EncodeFrame(c.enc, x.data() + 80 * f, out, rate, &type);
    benchmark::DoNotOptimize(out);
    // The division counts whole frames only, so the read stays inside the signal. On the wrap to
    // frame 0 the encoder state is kept, not reset.
    f = (f + 1) % (x.size() / 80);
  }
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_G729MultiRateEncodeFrame)->ArgsProduct({{2, 0}, {0, 1, 4}, {0, 1}})->ArgNames({"rate", "level", "vad"});

void BM_G729MultiRateDecodeFrame(benchmark::State& state) {
  CpuDispatchLevel.store(static_cast<int32_t>(state.range(1)));
  const int32_t rate = static_cast<int32_t>(state.range(0));
  // 8 bytes are 64 bits per 10 ms, which is 6.4 kbit/s; 10 bytes are 80 bits, which is 8 kbit/s.
  const int32_t bytesPerFrame = rate == 2 ? 8 : 10;
  testing::Ours c;
  G729EncoderInit(c.enc, 4, 0);
  G729DecoderInit(c.dec, 4);
  const auto& x = Voice();
  std::vector<uint8_t> bytes;
  for (size_t f = 0; f * 80 < x.size(); ++f) {
    uint8_t out[G729MaxFrameBytes];
    int32_t type = 0;
    G729EncodeFrame(c.enc, x.data() + 80 * f, out, rate, &type);
    // Frames are packed without gaps, so frame f starts at bytesPerFrame * f, which the timed loop
    // relies on.
    bytes.insert(bytes.end(), out, out + bytesPerFrame);
  }
  const int32_t type = rate == 2 ? G729Frame6400 : G729Frame8000;
  size_t f = 0;
  int16_t pcm[80];
  for (auto _ : state) {
    G729DecodeFrame(c.dec, bytes.data() + static_cast<size_t>(bytesPerFrame) * f, type, pcm);
    benchmark::DoNotOptimize(pcm);
    f = (f + 1) % (bytes.size() / static_cast<size_t>(bytesPerFrame));
  }
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_G729MultiRateDecodeFrame)->ArgsProduct({{2, 0}, {0, 1, 4}})->ArgNames({"rate", "level"});

void BM_SearchFixedCodebook6400(benchmark::State& state) {
  CpuDispatchLevel.store(static_cast<int32_t>(state.range(0)));
  const auto sf = speechtest::MakeSubframe(3);
  std::vector<int16_t> dn(40), code(40), y(40);
  // The correlation is computed once, before timing, so the loop measures the search and not its
  // preparation.
  CorrelateTargetWithImpulse(sf.h.data(), sf.x.data(), 40, dn.data());
  for (auto _ : state) {
    int16_t sign = 0, index = 0;
    SearchFixedCodebook6400(dn.data(), sf.h.data(), code.data(), y.data(), &sign, &index);
    benchmark::DoNotOptimize(index);
  }
  state.SetLabel("per subframe");
}
BENCHMARK(BM_SearchFixedCodebook6400)->DenseRange(0, 5)->ArgName("level");

}  // namespace
}  // namespace qorhs::speech
