// Per-subframe cost of the 11.8 kbit/s fixed-codebook search (both codebooks)
// and of its correlation preparation, on realistic 40-sample subframes, at the
// generic and the AVX level.
#include <benchmark/benchmark.h>

#include <vector>

#include "speech/fixed_search_11800.h"
#include "tests/speech/fast_search_subframes.h"

namespace {
using namespace qorhs::speech;

// Times a two-mode codebook search and, separately, the correlation preparation, over 64 generated
// subframes. The subframes and their derived second signal are built once and shared read-only by
// both benchmarks, so each level and mode sees the same data. The first argument indexes the
// variant tables, and the search takes its mode from the second.
constexpr int kFrames = 64;

struct Subframes {
  std::vector<speechtest::Subframe> frames;
  std::vector<std::vector<int16_t>> res2;
  Subframes() {
    for (int i = 0; i < kFrames; ++i) {
      frames.push_back(speechtest::MakeSubframe(static_cast<uint32_t>(i + 1)));
      // The residual-domain signal: the target with every other sample damped.
      std::vector<int16_t> r(frames.back().x);
      // Halves the samples at odd positions, rounding toward zero: 101 becomes 50 and -5 becomes
      // -2.
      for (size_t k = 1; k < r.size(); k += 2) r[k] = static_cast<int16_t>(r[k] / 2);
      res2.push_back(r);
    }
  }
};
const Subframes& Data() {
  static const Subframes s;
  return s;
}

// range(0): level; range(1): mode (0 forward, 1 backward).
void BM_SearchFixedCodebook11800(benchmark::State& state) {
  const Subframes& s = Data();
  const size_t level = static_cast<size_t>(state.range(0));
  const int32_t mode = static_cast<int32_t>(state.range(1));
  alignas(32) int16_t code[40], y[40];
  int16_t indices[5];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SearchFixedCodebook11800Variants[level](mode, s.frames[i].x.data(), s.res2[i].data(),
                                                                     s.frames[i].h.data(), code, y, indices));
    benchmark::ClobberMemory();
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(mode ? "subframes, 12 pulses" : "subframes, 10 pulses");
}
// Covers both modes at both levels, each pair being level, then mode.
BENCHMARK(BM_SearchFixedCodebook11800)->Args({0, 0})->Args({0, 1})->Args({5, 0})->Args({5, 1});

void BM_PrepareCorrelations11800(benchmark::State& state) {
  const Subframes& s = Data();
  const size_t level = static_cast<size_t>(state.range(0));
  int16_t sign[40], neg[40];
  for (int p = 0; p < 40; ++p) {
    // A fixed sign pattern stands in for one derived from a target: positions divisible by 3 are
    // negative and the others positive. The second array holds the opposite signs, so position 0
    // has -32768 and 32767, and position 1 the reverse.
    sign[p] = (p * 7) % 3 ? int16_t{32767} : int16_t{-32768};
    neg[p] = sign[p] < 0 ? int16_t{32767} : int16_t{-32768};
  }
  alignas(32) int16_t hn[40], hneg[40], diag[40], rr[320];
  int i = 0;
  for (auto _ : state) {
    PrepareCorrelations11800Variants[level](s.frames[i].h.data(), sign, neg, hn, hneg, diag, rr);
    benchmark::ClobberMemory();
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrepareCorrelations11800)->Arg(0)->Arg(5);

}  // namespace
