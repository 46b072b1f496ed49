// Per-subframe cost of the fixed-codebook search inputs and the fast search,
// on realistic 40-sample subframes, at the generic and the AVX level.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "speech/codebook_corr.h"
#include "speech/fast_search.h"
#include "speech/fixed_search_8000.h"
#include "tests/speech/fast_search_subframes.h"

namespace {
using namespace qorhs::speech;

// Times the two correlation steps and two codebook searches separately, then the correlations and
// the fast search as one chain. All benchmarks share one set of 64 prepared subframes and step
// through it cyclically, so a figure averages over varied input. The benchmark argument selects an
// entry in the table of variants.
constexpr int kFrames = 64;

struct Prepared {
  std::vector<speechtest::Subframe> frames;
  std::vector<std::vector<int16_t>> dn;
  std::vector<std::vector<int32_t>> rr;
  Prepared() {
    for (int i = 0; i < kFrames; ++i) {
      frames.push_back(speechtest::MakeSubframe(static_cast<uint32_t>(i + 1)));
      dn.emplace_back(40);
      rr.emplace_back(616);
      // The stored correlations always come from the generic kernels, so the searches at both
      // levels receive identical input.
      CorrelateTargetWithImpulseAt<Level::Generic>(frames[i].h.data(), frames[i].x.data(), 40, dn[i].data());
      ImpulseCorrelationMatrixAt<Level::Generic>(frames[i].h.data(), rr[i].data());
    }
  }
};
const Prepared& Data() {
  // Built once, on first use. The benchmarks call this before their loops, so the preparation is
  // not timed.
  static const Prepared p;
  return p;
}

// The argument indexes the variant tables without a range check, so only levels that exist there
// may be registered.
size_t LevelOf(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

// The search alone; the matrix it destroys is restored from a copy first
// (a 2.4 kB copy, also timed).
void BM_SearchFixedCodebookFast(benchmark::State& state) {
  const Prepared& p = Data();
  alignas(32) int32_t rr[616];
  alignas(32) int16_t code[40];
  int16_t out[2];
  int i = 0;
  for (auto _ : state) {
    std::memcpy(rr, p.rr[i].data(), sizeof rr);
    benchmark::DoNotOptimize(SearchFixedCodebookFastVariants[LevelOf(state)](p.dn[i].data(), rr, code, out));
    benchmark::ClobberMemory();
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("subframes");
}
BENCHMARK(BM_SearchFixedCodebookFast)->Arg(0)->Arg(5);

// The full 8 kbit/s search, subframes taken in pairs so the budget word runs
// as in a frame.
void BM_SearchFixedCodebook8000(benchmark::State& state) {
  const Prepared& p = Data();
  alignas(32) int32_t rr[616];
  alignas(32) int16_t code[40];
  // The budget word starts at zero and is then carried from pass to pass, since the search takes
  // its address.
  int16_t out[2], budget = 0;
  int i = 0;
  for (auto _ : state) {
    std::memcpy(rr, p.rr[i].data(), sizeof rr);
    benchmark::DoNotOptimize(
        SearchFixedCodebook8000Variants[LevelOf(state)](p.dn[i].data(), rr, code, out, &budget, (i & 1) * 40));
    benchmark::ClobberMemory();
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("subframes");
}
BENCHMARK(BM_SearchFixedCodebook8000)->Arg(0)->Arg(5);

void BM_CorrelateTargetWithImpulse(benchmark::State& state) {
  const Prepared& p = Data();
  int16_t d[40];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CorrelateTargetWithImpulseVariants[LevelOf(state)](p.frames[i].h.data(), p.frames[i].x.data(), 40, d));
    benchmark::ClobberMemory();
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CorrelateTargetWithImpulse)->Arg(0)->Arg(5);

void BM_ImpulseCorrelationMatrix(benchmark::State& state) {
  const Prepared& p = Data();
  alignas(32) int32_t rr[616];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ImpulseCorrelationMatrixVariants[LevelOf(state)](p.frames[i].h.data(), rr));
    benchmark::ClobberMemory();
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImpulseCorrelationMatrix)->Arg(0)->Arg(5);

// What the encoder runs per subframe: both inputs, then the search.
void BM_FixedCodebookSubframe(benchmark::State& state) {
  const Prepared& p = Data();
  alignas(32) int32_t rr[616];
  alignas(32) int16_t dn[40], code[40];
  int16_t out[2];
  const size_t L = LevelOf(state);
  int i = 0;
  for (auto _ : state) {
    CorrelateTargetWithImpulseVariants[L](p.frames[i].h.data(), p.frames[i].x.data(), 40, dn);
    // The matrix is computed anew in each pass, so the search may destroy it and no restoring copy
    // is needed as in the benchmarks above. That makes this figure the cost of the real work
    // without a memcpy.
    ImpulseCorrelationMatrixVariants[L](p.frames[i].h.data(), rr);
    benchmark::DoNotOptimize(SearchFixedCodebookFastVariants[L](dn, rr, code, out));
    benchmark::ClobberMemory();
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FixedCodebookSubframe)->Arg(0)->Arg(5);

}  // namespace
