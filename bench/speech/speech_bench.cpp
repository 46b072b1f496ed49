// Per-call cost of each speech primitive's generic body, on the lengths the
// codec uses (40-sample subframes, 80-sample frames, the 240-sample window).
#include <benchmark/benchmark.h>

#include <vector>

#include "speech/alloc.h"
#include "speech/energy.h"
#include "speech/scaled.h"
#include "speech/vector.h"
#include "speech/vector_aux.h"

namespace {
using namespace qorhs::speech;
// Times the generic vector primitives with one macro that turns a name, a length and a call
// expression into a registered benchmark. Each generated function builds its own Data, so no
// buffer contents pass from one benchmark to another, while scalar results go to shared variables
// at namespace scope. The last benchmark stands apart from the macro and times an aligned
// allocation together with its release.
constexpr Level G = Level::Generic;

struct Data {
  std::vector<int16_t> a, b, out;
  std::vector<int32_t> w;
  // The 8 spare elements in a, b and out leave room for calls that start past index 0:
  // MoveVector16 at length 80 reaches index 80 of 88. w has no spare elements, so calls must not
  // pass its n entries. out starts as zeros.
  explicit Data(int n) : a(static_cast<size_t>(n) + 8), b(static_cast<size_t>(n) + 8), out(static_cast<size_t>(n) + 8), w(static_cast<size_t>(n)) {
    uint32_t s = 12345;
    for (size_t i = 0; i < a.size(); ++i) {
      s = s * 1103515245u + 12345u;
      // a takes bits 16 to 31 and b bits 8 to 23 of the same state, so the low byte of a is the
      // high byte of b. Both span the full 16-bit range, including -32768.
      a[i] = static_cast<int16_t>(s >> 16);
      b[i] = static_cast<int16_t>(s >> 8);
    }
    // The values start at 1 and rise by 7919, so none is zero. At the longest length, 616, the
    // last is 615 * 7919 + 1 = 4870186, well inside 32 bits.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int32_t>(i * 7919u + 1u);
  }
};

// CALL is pasted into the timed loop and refers to the local names d and n, so renaming either
// breaks the benchmarks below. A call that delivers its result through a pointer is written as
// (call, result): the comma operator runs the call first and then hands the result to
// DoNotOptimize, and the outer parentheses keep the pair a single macro argument. Items processed
// are iterations times n, so the reported rate is elements per second.
#define SPEECH_BENCH(NAME, N, CALL)                       \
  void BM_##NAME(benchmark::State& state) {               \
    Data d(N);                                            \
    const int32_t n = N;                                  \
    for (auto _ : state) {                                \
      benchmark::DoNotOptimize(CALL);                     \
      benchmark::ClobberMemory();                         \
    }                                                     \
    state.SetItemsProcessed(state.iterations() * n);      \
  }                                                       \
  BENCHMARK(BM_##NAME);

// The call expressions name these directly, as the macro body declares only d and n. Their
// addresses are passed to the primitives, and the comma forms read them back straight after the
// call.
int32_t r32;
int16_t r16;
int64_t r64;
PitchGainTerms terms;

// Data is built once, before the loop, so a call that works in place sees its own earlier output
// in the next iteration. Those on out start from zeros, those on a or w from the filled values.
// MoveVector16 gets two overlapping ranges of a, one sample apart.
SPEECH_BENCH(ZeroVector16, 80, ZeroVector16At<G>(d.out.data(), n))
SPEECH_BENCH(CopyVector16, 80, CopyVector16At<G>(d.a.data(), d.out.data(), n))
SPEECH_BENCH(MoveVector16, 80, MoveVector16At<G>(d.a.data(), d.a.data() + 1, n))
SPEECH_BENCH(AddVectorSat16, 40, AddVectorSat16At<G>(d.a.data(), d.b.data(), d.out.data(), n))
SPEECH_BENCH(SubtractVectorSat16, 40, SubtractVectorSat16At<G>(d.a.data(), d.b.data(), d.out.data(), n))
SPEECH_BENCH(SubtractVectorInPlaceSat16, 40, SubtractVectorInPlaceSat16At<G>(d.a.data(), d.out.data(), n))
SPEECH_BENCH(AddConstantInPlaceSat16, 40, AddConstantInPlaceSat16At<G>(3, d.out.data(), n))
SPEECH_BENCH(AddVectorInPlaceScaled16, 40, AddVectorInPlaceScaled16At<G>(d.a.data(), d.out.data(), n, 1))
SPEECH_BENCH(AbsVectorInPlaceSat16, 40, AbsVectorInPlaceSat16At<G>(d.out.data(), n))
SPEECH_BENCH(ShiftRightVectorInPlace16, 40, ShiftRightVectorInPlace16At<G>(1, d.out.data(), n))
SPEECH_BENCH(ShiftRightVector16, 40, ShiftRightVector16At<G>(d.a.data(), 2, d.out.data(), n))
SPEECH_BENCH(ShiftLeftVectorInPlace16, 40, ShiftLeftVectorInPlace16At<G>(1, d.out.data(), n))
SPEECH_BENCH(ShiftLeftVector16, 40, ShiftLeftVector16At<G>(d.a.data(), 3, d.out.data(), n))
SPEECH_BENCH(MinimumValue16, 40, MinimumValue16At<G>(d.a.data(), n, &r16))
SPEECH_BENCH(MaximumValue16, 40, MaximumValue16At<G>(d.a.data(), n, &r16))
SPEECH_BENCH(SumScaled, 80, SumScaledAt<G>(d.a.data(), n, &r32, 3))
SPEECH_BENCH(DotProductScaled, 40, DotProductScaledAt<G>(d.a.data(), d.b.data(), n, &r32, 0))
SPEECH_BENCH(MultiplyVectorsScaled16, 240, MultiplyVectorsScaled16At<G>(d.a.data(), d.b.data(), d.out.data(), n, 15))
SPEECH_BENCH(MultiplyConstant16, 40, MultiplyConstant16At<G>(d.a.data(), 12345, d.out.data(), n, 15))
SPEECH_BENCH(MultiplyConstantInPlace16, 40, MultiplyConstantInPlace16At<G>(32767, d.out.data(), n, 15))
SPEECH_BENCH(WeightedSumSat16, 10, WeightedSumSat16At<G>(d.a.data(), 16384, d.b.data(), 8192, d.out.data(), n, 14))
SPEECH_BENCH(WeightedSumRoundSat16, 40, WeightedSumRoundSat16At<G>(d.a.data(), 16384, d.b.data(), 8192, d.a.data(), n, 14))
SPEECH_BENCH(AverageVectors16, 10, AverageVectors16At<G>(d.a.data(), d.b.data(), d.out.data(), n))
SPEECH_BENCH(InverseSqrt32, 3, InverseSqrt32At<G>(d.w.data(), n))
SPEECH_BENCH(SumOfSquaresSat, 40, SumOfSquaresSatAt<G>(d.a.data(), n, 0, &r32))
SPEECH_BENCH(CrossCorrelation32, 40, (CrossCorrelation32At<G>(d.a.data(), d.b.data(), n, &r32), r32))
SPEECH_BENCH(DotProductDecimatedCore, 80, (DotProductDecimatedCoreAt<G>(d.a.data(), d.b.data(), n, &r64), r64))
SPEECH_BENCH(ComputePitchGain, 40, (ComputePitchGainAt<G>(0, d.a.data(), d.b.data(), &terms, &r16), r16))
SPEECH_BENCH(ShiftRightVectorInPlace32, 616, ShiftRightVectorInPlace32At<G>(1, d.w.data(), n))
SPEECH_BENCH(MinimumWithIndex16, 40, MinimumWithIndex16At<G>(d.a.data(), n, &r16, &r32))
SPEECH_BENCH(ScaleVectorInPlace16, 10, ScaleVectorInPlace16At<G>(3, d.out.data(), n, 1))
SPEECH_BENCH(AddVectorInPlaceSat16, 40, AddVectorInPlaceSat16At<G>(d.a.data(), d.out.data(), n))
SPEECH_BENCH(AbsVectorSat16, 40, AbsVectorSat16At<G>(d.a.data(), d.out.data(), n))
SPEECH_BENCH(MaxAbsValue32, 40, MaxAbsValue32At<G>(d.w.data(), n, &r32))
SPEECH_BENCH(CorrelationLagsSat, 40, (CorrelationLagsSatAt<G>(d.a.data(), d.b.data() + 2, n, d.w.data(), 2), d.w[0]))

void BM_MallocFreeAligned32(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration frees what it allocated, so memory use does not grow with the iteration
    // count. Passing p to DoNotOptimize keeps the compiler from dropping the pair.
    void* p = MallocAligned32_Generic(10280);
    benchmark::DoNotOptimize(p);
    FreeAligned32_Generic(p);
  }
}
BENCHMARK(BM_MallocFreeAligned32);

}  // namespace
