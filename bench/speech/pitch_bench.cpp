// Per-call cost of the pitch searches, the adaptive-codebook vector, the
// post-filter primitives, the comfort-noise generator and the dispersion, at
// the generic level, on the codec's frame and subframe sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "speech/dispersion.h"
#include "speech/noise.h"
#include "speech/pitch_interp.h"
#include "speech/pitch_search.h"
#include "speech/pitch_search_closed.h"
#include "speech/pitch_search_full.h"
#include "speech/postfilter.h"

namespace {
using namespace qorhs::speech;
// Times the pitch, post-filter, noise and dispersion routines, mostly by calling their generic
// bodies directly; the noise generator goes through its table of variants. The input is a
// synthetic signal, usually a pulse train of period 57 with noise, made before timing starts.
// Buffers are restored inside the loop in the closed-loop searches and the dispersion; elsewhere
// state runs on from one iteration to the next. ClobberMemory makes the compiler treat the written
// buffers as used.
constexpr Level G = Level::Generic;

// The seed is fixed, so a shorter signal of the same period is a prefix of a longer one. With
// period 57, a 40-sample signal holds a single pulse, at index 0.
std::vector<int16_t> Signal(size_t n, int period) {
  std::vector<int16_t> v(n);
  uint32_t s = 4321;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1103515245u + 12345u;
    // The signed 16-bit noise divided by 16 lies in -2048 to 2047, so a pulse peaks at 8047 at
    // most and the cast cannot overflow.
    v[i] = static_cast<int16_t>(((i % static_cast<size_t>(period)) == 0 ? 6000 : 0) + static_cast<int16_t>(s >> 16) / 16);
  }
  return v;
}

void BM_OpenLoopPitchSearchFast(benchmark::State& state) {
  // 223 is 143 samples of history plus an 80-sample frame. The pointer passed is the start of the
  // frame, so the search can look back 143 samples.
  const auto x = Signal(223, 57);
  int16_t lag = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(OpenLoopPitchSearchFastAt<G>(x.data() + 143, &lag));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenLoopPitchSearchFast);

void BM_OpenLoopPitchSearch(benchmark::State& state) {
  const auto x = Signal(223, 57);
  int16_t lag = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(OpenLoopPitchSearchAt<G>(x.data() + 143, &lag));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenLoopPitchSearch);

void BM_ClosedLoopPitchSearchFast(benchmark::State& state) {
  const auto hist = Signal(194, 57);
  const auto x = Signal(40, 57);
  std::vector<int16_t> h(40, 0), exc = hist, result(2), v(40);
  h[0] = 4096;
  h[1] = 2000;
  for (auto _ : state) {
    // The search gets a writable pointer to exc, so the history is copied back to give each
    // iteration the same input. The sizes match, so the copy does not allocate, but its time is
    // part of the result.
    exc = hist;
    benchmark::DoNotOptimize(ClosedLoopPitchSearchFastAt<G>(57, x.data(), h.data(), exc.data(), result.data(), v.data(),
                                                            static_cast<int32_t>(state.range(0))));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ClosedLoopPitchSearchFast)->Arg(0)->Arg(1);

void BM_ClosedLoopPitchSearch(benchmark::State& state) {
  const auto hist = Signal(194, 57);
  const auto x = Signal(40, 57);
  std::vector<int16_t> h(40, 0), exc = hist, result(2), v(40);
  h[0] = 4096;
  h[1] = 2000;
  for (auto _ : state) {
    exc = hist;
    benchmark::DoNotOptimize(ClosedLoopPitchSearchAt<G>(57, x.data(), h.data(), exc.data(), result.data(), v.data(),
                                                        static_cast<int32_t>(state.range(0))));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ClosedLoopPitchSearch)->Arg(0)->Arg(1);

void BM_InterpolatePitchExcitation(benchmark::State& state) {
  auto exc = Signal(194, 57);
  const int16_t lag[2] = {57, -1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(InterpolatePitchExcitationAt<G>(lag, exc.data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InterpolatePitchExcitation);

void BM_PostFilterSubframe(benchmark::State& state) {
  const auto x = Signal(50, 57);
  // a holds two sets of 11 coefficients, starting at indices 0 and 11. out has one extra sample in
  // front, so the subframe starts at out + 1.
  std::vector<int16_t> a(22, 0), res = Signal(194, 57), out(41), io(41, 0);
  a[0] = 4096;
  a[1] = -1500;
  a[11] = 4096;
  a[12] = -2000;
  int16_t gain = 4096;
  for (auto _ : state) {
    // The three stages share one output buffer, so their order matters: each works on what the one
    // before left there. gain is carried over to the next iteration.
    PitchPostFilterFastAt<G>(57, x.data() + 10, a.data(), res.data(), out.data() + 1);
    TiltFromImpulseResponseAt<G>(a.data(), out.data() + 1);
    benchmark::DoNotOptimize(GainControlByEnergyAt<G>(x.data() + 10, out.data() + 1, &gain));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PostFilterSubframe);

void BM_GaussianNoise(benchmark::State& state) {
  const Level level = static_cast<Level>(state.range(0));
  std::vector<int16_t> out(40);
  // The seed is passed by address and not set again inside the loop.
  int16_t seed = 11111;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GaussianNoiseVariants[static_cast<size_t>(level)](&seed, out.data(), 40));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GaussianNoise)->Arg(0)->Arg(1);

void BM_PhaseDispersion(benchmark::State& state) {
  DispersionState st{};
  DispersionInitAt<G>(&st);
  const auto excIn = Signal(40, 57);
  std::vector<int16_t> excOut(40), code(40, 0);
  for (auto _ : state) {
    // The pulses are laid out afresh because the call gets a writable pointer to code. This small
    // refill is timed as well.
    std::fill(code.begin(), code.end(), 0);
    code[3] = 8192;
    code[21] = -8192;
    benchmark::DoNotOptimize(PhaseDispersionAt<G>(excIn.data(), excOut.data(), 600, 8000, code.data(), &st));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PhaseDispersion);

}  // namespace
