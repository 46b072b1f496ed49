// G.729 Annex A: encode and decode time per 10 ms frame, beside bcg729 (the
// Debian library, loaded at run time when installed) on the same input; and
// the 8 kbit/s main-body encoder's time per frame.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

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

// bcg729 through its public entry points, resolved at run time.
struct Bcg729 {
  void* lib = dlopen("libbcg729.so.0", RTLD_NOW);
  void* (*initEnc)(uint8_t) = nullptr;
  void (*closeEnc)(void*) = nullptr;
  void (*encode)(void*, const int16_t*, uint8_t*, uint8_t*) = nullptr;
  void* (*initDec)() = nullptr;
  void (*closeDec)(void*) = nullptr;
  void (*decode)(void*, const uint8_t*, uint8_t, uint8_t, uint8_t, uint8_t, int16_t*) = nullptr;
  Bcg729() {
    if (lib == nullptr) return;
    initEnc = reinterpret_cast<decltype(initEnc)>(dlsym(lib, "initBcg729EncoderChannel"));
    closeEnc = reinterpret_cast<decltype(closeEnc)>(dlsym(lib, "closeBcg729EncoderChannel"));
    encode = reinterpret_cast<decltype(encode)>(dlsym(lib, "bcg729Encoder"));
    initDec = reinterpret_cast<decltype(initDec)>(dlsym(lib, "initBcg729DecoderChannel"));
    closeDec = reinterpret_cast<decltype(closeDec)>(dlsym(lib, "closeBcg729DecoderChannel"));
    decode = reinterpret_cast<decltype(decode)>(dlsym(lib, "bcg729Decoder"));
  }
  bool ok() const { return initEnc && closeEnc && encode && initDec && closeDec && decode; }
};

const Bcg729& Peer() {
  static const Bcg729 peer;
  return peer;
}

void BM_Bcg729EncodeFrame(benchmark::State& state) {
  const Bcg729& p = Peer();
  if (!p.ok()) {
    state.SkipWithError("libbcg729 not installed");
    return;
  }
  void* ctx = p.initEnc(0);
  const auto& x = Input();
  size_t f = 0;
  uint8_t out[10], len = 0;
  for (auto _ : state) {
    p.encode(ctx, x.data() + 80 * f, out, &len);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % (x.size() / 80);
  }
  p.closeEnc(ctx);
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_Bcg729EncodeFrame);

void BM_Bcg729DecodeFrame(benchmark::State& state) {
  const Bcg729& p = Peer();
  if (!p.ok()) {
    state.SkipWithError("libbcg729 not installed");
    return;
  }
  void* ctx = p.initDec();
  static const std::vector<uint8_t> bytes = EncodedInput();
  size_t f = 0;
  int16_t out[80];
  for (auto _ : state) {
    p.decode(ctx, bytes.data() + 10 * f, 10, 0, 0, 0, out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % (bytes.size() / 10);
  }
  p.closeDec(ctx);
  state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_Bcg729DecodeFrame);

}  // namespace
}  // namespace qorhs::speech
