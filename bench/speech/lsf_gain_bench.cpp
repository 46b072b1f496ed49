// Per-frame cost of the LSP quantiser, the SID LSF quantiser and the LSF
// decoder, and per-subframe cost of the gain quantiser and gain decoder, at
// the generic level and at SSE2 (the first SIMD level).
#include <benchmark/benchmark.h>

#include <vector>

#include "speech/gain.h"
#include "speech/lsf_convert.h"
#include "speech/lsf_decode.h"
#include "speech/lsp_quant.h"
#include "speech/sid_lsf_quant.h"
#include "speech/tables_gain.h"
#include "speech/tables_lsp.h"

namespace {
using namespace qorhs::speech;

// Times the quantisers and decoders through tables of variants, where the benchmark argument picks
// the entry. The quantisers cycle through 64 pseudo-random frames or subframes, built on first use
// from fixed seeds, so both variants see the same input; the decoders step through codebook
// indices instead. Each benchmark owns its predictor memory and passes it to call after call
// without resetting it.
constexpr int kFrames = 64;

// The history is four copies of the initial row laid end to end. A new vector per call keeps one
// benchmark's updates away from the next.
std::vector<int16_t> FreshHistory() {
  std::vector<int16_t> h;
  for (int k = 0; k < 4; ++k) h.insert(h.end(), kLsfHistoryInitialRow.begin(), kLsfHistoryInitialRow.end());
  return h;
}

struct Frames {
  std::vector<std::vector<int16_t>> lsf, lsp;
  Frames() {
    uint32_t s = 12345;
    // Takes bits 8 to 23 of the state, so the result is 0 to 65535 and the remainders taken from
    // it are never negative.
    auto next = [&] { s = s * 1103515245u + 12345u; return static_cast<int32_t>((s >> 8) & 0xFFFF); };
    for (int f = 0; f < kFrames; ++f) {
      std::vector<int16_t> v(10);
      // The first value lies in 200 to 2199 and each step adds 700 to 3299, so the values ascend.
      // The last could reach 2199 + 9 * 3299 = 31890, hence the cap; several values at the end may
      // equal it.
      int32_t x = 200 + next() % 2000;
      for (int j = 0; j < 10; ++j) {
        v[static_cast<size_t>(j)] = static_cast<int16_t>(x < 25681 ? x : 25681);
        x += 700 + next() % 2600;
      }
      std::vector<int16_t> p(10);
      // Each LSP vector is made from the LSF vector at the same index, by the generic body
      // whichever variant is timed later.
      LsfToLspAt<Level::Generic>(v.data(), p.data());
      lsf.push_back(v);
      lsp.push_back(p);
    }
  }
};
const Frames& Data() {
  static const Frames f;
  return f;
}

void BM_QuantizeLsp(benchmark::State& state) {
  const auto fn = QuantizeLspVariants[static_cast<size_t>(state.range(0))];
  std::vector<int16_t> h = FreshHistory(), q(10), codes(2);
  int i = 0;
  for (auto _ : state) {
    fn(Data().lsp[static_cast<size_t>(i)].data(), h.data(), q.data(), codes.data());
    benchmark::DoNotOptimize(q.data());
    i = (i + 1) % kFrames;
  }
}
BENCHMARK(BM_QuantizeLsp)->Arg(0)->Arg(1);

void BM_QuantizeSidLsf(benchmark::State& state) {
  const auto fn = QuantizeSidLsfVariants[static_cast<size_t>(state.range(0))];
  std::vector<int16_t> h = FreshHistory(), q(10), idx(3);
  int i = 0;
  for (auto _ : state) {
    fn(Data().lsf[static_cast<size_t>(i)].data(), h.data(), q.data(), idx.data());
    benchmark::DoNotOptimize(q.data());
    i = (i + 1) % kFrames;
  }
}
BENCHMARK(BM_QuantizeSidLsf)->Arg(0)->Arg(1);

void BM_DecodeLsf(benchmark::State& state) {
  const auto fn = DecodeLsfVariants[static_cast<size_t>(state.range(0))];
  std::vector<int16_t> h = FreshHistory(), lsf(10);
  int16_t idx[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    // 37 is odd, so the steps modulo 128 visit each of the 128 indices before repeating: 37, 74,
    // 111, 20 and so on. The other three indices stay 0.
    idx[1] = static_cast<int16_t>((idx[1] + 37) & 127);
    fn(idx, h.data(), lsf.data());
    benchmark::DoNotOptimize(lsf.data());
  }
}
BENCHMARK(BM_DecodeLsf)->Arg(0)->Arg(1);

struct Subframes {
  std::vector<std::vector<int16_t>> x, y1, code, y2;
  Subframes() {
    uint32_t s = 777;
    auto next = [&] { s = s * 1103515245u + 12345u; return static_cast<int32_t>((s >> 8) & 0xFFFF); };
    for (int f = 0; f < kFrames; ++f) {
      std::vector<int16_t> a(40), b(40), c(40, 0), d(40);
      for (int i = 0; i < 40; ++i) {
        b[static_cast<size_t>(i)] = static_cast<int16_t>(next() % 4000 - 2000);
        d[static_cast<size_t>(i)] = static_cast<int16_t>(next() % 4000 - 2000);
        // The target is mostly b with a little of d, so it can be fitted with gains near 3/4 and
        // 1/8. For b = 1000 and d = -800 it is 750 - 100 = 650.
        a[static_cast<size_t>(i)] = static_cast<int16_t>(b[static_cast<size_t>(i)] * 3 / 4 + d[static_cast<size_t>(i)] / 8);
      }
      // Positions may repeat. A repeat stores the same 8191 again instead of adding to it, so a
      // vector has one to four nonzero samples.
      for (int p = 0; p < 4; ++p) c[static_cast<size_t>(next() % 40)] = 8191;
      x.push_back(a);
      y1.push_back(b);
      code.push_back(c);
      y2.push_back(d);
    }
  }
};
const Subframes& Sub() {
  static const Subframes s;
  return s;
}

void BM_QuantizeGains(benchmark::State& state) {
  const auto fn = QuantizeGainsVariants[static_cast<size_t>(state.range(0))];
  std::vector<int16_t> mem(4, kGainPredictorInitial), gains(2), rows(2);
  int i = 0;
  for (auto _ : state) {
    const auto k = static_cast<size_t>(i);
    fn(Sub().x[k].data(), Sub().y1[k].data(), Sub().code[k].data(), Sub().y2[k].data(), mem.data(), gains.data(), rows.data(), 0);
    benchmark::DoNotOptimize(gains.data());
    i = (i + 1) % kFrames;
  }
}
BENCHMARK(BM_QuantizeGains)->Arg(0)->Arg(1);

void BM_DecodeGains(benchmark::State& state) {
  const auto fn = DecodeGainsVariants[static_cast<size_t>(state.range(0))];
  std::vector<int16_t> mem(4, kGainPredictorInitial), gains(2);
  uint16_t idx[2] = {0, 0};
  for (auto _ : state) {
    // Steps of 3 modulo 8 and 5 modulo 16 each visit their whole range. Moving together they
    // repeat after 16 calls, so 16 of the 128 index pairs are used.
    idx[0] = static_cast<uint16_t>((idx[0] + 3) & 7);
    idx[1] = static_cast<uint16_t>((idx[1] + 5) & 15);
    // 4 * 8192 * 8192 is 2^28, the energy of four pulses of height 8192, and it fits in 32 bits.
    fn(4 * 8192 * 8192, mem.data(), idx, gains.data());
    benchmark::DoNotOptimize(gains.data());
  }
}
BENCHMARK(BM_DecodeGains)->Arg(0)->Arg(1);

}  // namespace
