// The 11.8 kbit/s roads per 10 ms frame: on a low-pitched voice the frames
// are mostly forward, on a steady high-pitched vowel mostly backward (the
// "backward" counter gives the share); and the backward LPC analysis alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "speech/cpu.h"
#include "speech/g729_backward.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

// A pulse train of period 23 through two resonances, with a little noise.
std::vector<int16_t> HighVowel(int32_t frames) {
  std::vector<int16_t> x(static_cast<size_t>(80 * frames));
  uint32_t seed = 99;
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    // The unsigned arithmetic wraps modulo 2^32, and the seed is fixed, so each run gets the same
    // signal.
    seed = seed * 1103515245u + 12345u;
    // The 15-bit value divided by 32768, less 0.5 and times 60, gives noise from -30 to just under
    // 30. A pulse every 23 samples at 8000 samples per second is a pitch of about 348 Hz.
    const double e = (n % 23 == 0 ? 4000.0 : 0.0) + (static_cast<double>((seed >> 16) & 0x7FFF) / 32768.0 - 0.5) * 60;
    // A two-pole resonance near 660 Hz. The squared pole radius is 0.85, below 1, so the recursion
    // stays stable; the second stage, with 0.5, peaks near 1120 Hz.
    const double a = e + 1.6 * a1 - 0.85 * a2;
    // The older value must be shifted first, or both delays would hold the newest sample.
    a2 = a1;
    a1 = a;
    const double b = 0.3 * a + 0.9 * b1 - 0.5 * b2;
    b2 = b1;
    b1 = b;
    // Clamping before the rounding keeps the cast to 16 bits from overflowing.
    x[n] = static_cast<int16_t>(std::lround(std::max(-30000.0, std::min(30000.0, b))));
  }
  return x;
}

// The first call builds both signals, whichever is asked for, so callers fetch theirs before the
// timed loop. Any kind other than 0 gives the vowel.
const std::vector<int16_t>& Signal(int64_t kind) {
  static const std::vector<int16_t> voice = testing::VoicedSignal(400);
  static const std::vector<int16_t> vowel = HighVowel(400);
  return kind == 0 ? voice : vowel;
}

void BM_G729Encode11800(benchmark::State& state) {
  CpuDispatchLevel.store(static_cast<int32_t>(state.range(1)));
  const auto& x = Signal(state.range(0));
  testing::Ours c;
  G729EncoderInit(c.enc, 4, 0);
  size_t f = 0;
  int64_t backward = 0;
  int64_t frames = 0;
  uint8_t out[G729MaxFrameBytes];
  for (auto _ : state) {
    int32_t type = 0;
    G729EncodeFrame(c.enc, x.data() + 80 * f, out, 3, &type);
    benchmark::DoNotOptimize(out);
    // Read after the call, so it belongs to the frame just coded. The sum is a count of backward
    // frames only while the mode is 0 or 1.
    backward += c.enc->previousLpcMode;
    ++frames;
    f = (f + 1) % (x.size() / 80);
  }
  state.counters["backward"] = frames == 0 ? 0.0 : static_cast<double>(backward) / static_cast<double>(frames);
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_G729Encode11800)->ArgsProduct({{0, 1}, {0, 1, 4}})->ArgNames({"signal", "level"});

void BM_G729Decode11800(benchmark::State& state) {
  CpuDispatchLevel.store(static_cast<int32_t>(state.range(1)));
  const auto& x = Signal(state.range(0));
  testing::Ours c;
  G729EncoderInit(c.enc, 4, 0);
  G729DecoderInit(c.dec, 4);
  std::vector<uint8_t> bytes;
  int64_t backward = 0;
  for (size_t f = 0; f * 80 < x.size(); ++f) {
    uint8_t out[G729MaxFrameBytes];
    int32_t type = 0;
    G729EncodeFrame(c.enc, x.data() + 80 * f, out, 3, &type);
    // 11.8 kbit/s is 118 bits per 10 ms, which needs 15 bytes.
    bytes.insert(bytes.end(), out, out + 15);
    // Counted while the stream is prepared, so the share describes the stored stream and does not
    // depend on how many iterations are timed.
    backward += c.enc->previousLpcMode;
  }
  const size_t frames = bytes.size() / 15;
  size_t f = 0;
  int16_t pcm[80];
  for (auto _ : state) {
    G729DecodeFrame(c.dec, bytes.data() + 15 * f, G729Frame11800, pcm);
    benchmark::DoNotOptimize(pcm);
    f = (f + 1) % frames;
  }
  state.counters["backward"] = static_cast<double>(backward) / static_cast<double>(frames);
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_G729Decode11800)->ArgsProduct({{0, 1}, {0, 1, 4}})->ArgNames({"signal", "level"});

void BM_G729BackwardFilter(benchmark::State& state) {
  CpuDispatchLevel.store(static_cast<int32_t>(state.range(0)));
  const auto& x = Signal(1);
  BackwardLpcMemory memory{};
  // Each initialiser sets the first entry and zeroes the rest. These arrays and the memory are set
  // up once and not reset between iterations.
  int16_t stable[31] = {4096}, reflection[2] = {}, unsaturated[31] = {4096}, a[31];
  size_t f = 0;
  for (auto _ : state) {
    G729BackwardFilter(x.data() + 80 * f, &memory, stable, reflection, unsaturated, a);
    benchmark::DoNotOptimize(a);
    // Stopping two frames early leaves at least 240 samples from each start: with 400 frames the
    // last start is 80 * 397 = 31760 of 32000 samples.
    f = (f + 1) % (x.size() / 80 - 2);
  }
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_G729BackwardFilter)->Arg(0)->Arg(4)->ArgName("level");

}  // namespace
}  // namespace qorhs::speech
