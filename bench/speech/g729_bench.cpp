// G.729 Annex A: encode and decode time per 10 ms frame, beside bcg729 (the
// Debian library) on the same speech in the same run, with the ratios of our
// time to its time; and the 8 kbit/s main-body encoder's time per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

// A speech-like signal: a gliding harmonic voice with noise and pauses.
const std::vector<int16_t>& Input() {
  static const std::vector<int16_t> x = [] {
    std::vector<int16_t> v(80 * 500);
    uint32_t seed = 7;
    for (size_t i = 0; i < v.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double t = static_cast<double>(i);
      const double f0 = 2 * M_PI * (120.0 + 30.0 * std::sin(t / 2500.0)) / 8000.0;
      double s = 0;
      for (int h = 1; h <= 10; ++h) s += std::sin(f0 * h * t) / h;
      const double env = (i / 2400) % 4 == 3 ? 0.05 : 1.0;
      v[i] = static_cast<int16_t>(env * (5000.0 * s + ((static_cast<int32_t>(seed >> 16) - 32768) >> 5)));
    }
    return v;
  }();
  return x;
}

using Codec = testing::Ours;

std::vector<uint8_t> EncodedInput() {
  Codec c;
  const auto& x = Input();
  std::vector<uint8_t> bytes(x.size() / 8);
  for (size_t f = 0; f * 80 < x.size(); ++f) {
    int32_t type = 0;
    G729EncodeFrame(c.enc, x.data() + 80 * f, bytes.data() + 10 * f, 1, &type);
  }
  return bytes;
}

void BM_G729AEncodeFrame(benchmark::State& state) {
  CpuDispatchLevel.store(static_cast<int32_t>(state.range(0)));
  Codec c;
  const auto& x = Input();
  size_t f = 0;
  uint8_t out[10];
  for (auto _ : state) {
    int32_t type = 0;
    G729EncodeFrame(c.enc, x.data() + 80 * f, out, 1, &type);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % (x.size() / 80);
  }
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_G729AEncodeFrame)->DenseRange(0, 5)->ArgName("level");

// The 8 kbit/s main-body road (full searches, adaptive weighting) on the same
// input, beside the Annex A encoder above.
void BM_G729BasicEncodeFrame(benchmark::State& state) {
  CpuDispatchLevel.store(static_cast<int32_t>(state.range(0)));
  Codec c;
  G729EncoderInit(c.enc, 4, 0);
  const auto& x = Input();
  size_t f = 0;
  uint8_t out[10];
  for (auto _ : state) {
    int32_t type = 0;
    G729EncodeFrame(c.enc, x.data() + 80 * f, out, 0, &type);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % (x.size() / 80);
  }
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_G729BasicEncodeFrame)->DenseRange(0, 5)->ArgName("level");

void BM_G729ADecodeFrame(benchmark::State& state) {
  CpuDispatchLevel.store(static_cast<int32_t>(state.range(0)));
  Codec c;
  static const std::vector<uint8_t> bytes = EncodedInput();
  size_t f = 0;
  int16_t out[80];
  for (auto _ : state) {
    G729DecodeFrame(c.dec, bytes.data() + 10 * f, 3, out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % (bytes.size() / 10);
  }
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_G729ADecodeFrame)->DenseRange(0, 5)->ArgName("level");

// The speech both codecs code: espeak-ng speech when the peers are at hand,
// else the synthetic voice above.
const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t> x = [] {
    std::vector<int16_t> v = testing::Speech();
    return v.size() >= 80 * 100 ? v : Input();
  }();
  return x;
}

void BM_Bcg729EncodeFrame(benchmark::State& state) {
  bcg729EncoderChannelContextStruct* ctx = initBcg729EncoderChannel(0);
  const auto& x = Input();
  size_t f = 0;
  uint8_t out[10], len = 0;
  for (auto _ : state) {
    bcg729Encoder(ctx, x.data() + 80 * f, out, &len);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % (x.size() / 80);
  }
  closeBcg729EncoderChannel(ctx);
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_Bcg729EncodeFrame);

void BM_Bcg729DecodeFrame(benchmark::State& state) {
  bcg729DecoderChannelContextStruct* ctx = initBcg729DecoderChannel();
  static const std::vector<uint8_t> bytes = EncodedInput();
  size_t f = 0;
  int16_t out[80];
  for (auto _ : state) {
    bcg729Decoder(ctx, bytes.data() + 10 * f, 10, 0, 0, 0, out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % (bytes.size() / 10);
  }
  closeBcg729DecoderChannel(ctx);
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_Bcg729DecodeFrame);

// Both codecs encode the same speech and decode the same frames, alternating
// within each iteration; the counters give the ratios our time / bcg729's time
// (below 1: ours is faster). Argument: the processor level, -1 for the level
// InitCpuDispatch chooses on this processor.
void BM_G729VersusBcg729(benchmark::State& state) {
  if (state.range(0) < 0) {
    InitCpuDispatch();
  } else {
    CpuDispatchLevel.store(static_cast<int32_t>(state.range(0)));
  }
  const int32_t level = CpuDispatchLevel.load();
  const auto& x = Speech();
  const size_t frames = x.size() / 80;
  std::vector<uint8_t> ourBits(frames * 10), peerBits(frames * 10);
  std::vector<int16_t> ourPcm(frames * 80), peerPcm(frames * 80);
  using Clock = std::chrono::steady_clock;
  double ourEnc = 0, peerEnc = 0, ourDec = 0, peerDec = 0;
  auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  for (auto _ : state) {
    Codec ours;
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    auto t0 = Clock::now();
    for (size_t f = 0; f < frames; ++f) {
      int32_t type = 0;
      G729EncodeFrame(ours.enc, x.data() + 80 * f, ourBits.data() + 10 * f, 1, &type);
    }
    auto t1 = Clock::now();
    for (size_t f = 0; f < frames; ++f) {
      uint8_t len = 0;
      bcg729Encoder(enc, x.data() + 80 * f, peerBits.data() + 10 * f, &len);
    }
    auto t2 = Clock::now();
    for (size_t f = 0; f < frames; ++f) G729DecodeFrame(ours.dec, peerBits.data() + 10 * f, 3, ourPcm.data() + 80 * f);
    auto t3 = Clock::now();
    for (size_t f = 0; f < frames; ++f) bcg729Decoder(dec, peerBits.data() + 10 * f, 10, 0, 0, 0, peerPcm.data() + 80 * f);
    auto t4 = Clock::now();
    ourEnc += seconds(t0, t1);
    peerEnc += seconds(t1, t2);
    ourDec += seconds(t2, t3);
    peerDec += seconds(t3, t4);
    benchmark::DoNotOptimize(ourPcm.data());
    benchmark::DoNotOptimize(peerPcm.data());
    closeBcg729EncoderChannel(enc);
    closeBcg729DecoderChannel(dec);
  }
  const double n = static_cast<double>(state.iterations() * frames);
  state.counters["enc_us"] = 1e6 * ourEnc / n;
  state.counters["bcg_enc_us"] = 1e6 * peerEnc / n;
  state.counters["dec_us"] = 1e6 * ourDec / n;
  state.counters["bcg_dec_us"] = 1e6 * peerDec / n;
  state.counters["enc_ratio"] = ourEnc / peerEnc;
  state.counters["dec_ratio"] = ourDec / peerDec;
  state.SetLabel(std::string("level ") + std::to_string(level) + " " + LevelSuffix(static_cast<Level>(level)) +
                 ", per 10 ms frame, " + std::to_string(frames) + " frames");
}
BENCHMARK(BM_G729VersusBcg729)->Arg(0)->Arg(-1)->ArgName("level")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorhs::speech
