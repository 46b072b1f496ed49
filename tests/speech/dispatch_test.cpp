// Every dispatcher, at every forced level, gives the generic body's results.
#include <gtest/gtest.h>

#include <vector>

#include "speech/alloc.h"
#include "speech/cpu.h"
#include "speech/differential.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;

// Runs a set of speech dispatchers on the same two vectors at a series of forced CPU levels and
// compares what they return and write with the results at level 0. CallAll appends a status and
// then the output of a call to one flat list, widened to int64_t, so a single vector comparison
// covers the whole run and a mismatch position leads back to one call. The level is process-wide
// state, so the test saves it first and stores it back last.
struct Outputs {
  std::vector<int64_t> values;
  void Add(const V& v) { values.insert(values.end(), v.begin(), v.end()); }
  void Add(int64_t x) { values.push_back(x); }
};

// Calls every dispatcher once on fixed inputs; collects statuses and outputs.
Outputs CallAll(const V& a, const V& b) {
  Outputs o;
  const int32_t n = static_cast<int32_t>(a.size());
  V d(a.size()), x = a;
  int16_t r16 = 0;
  int32_t r32 = 0;
  o.Add(ZeroVector16(d.data(), n)); o.Add(d);
  o.Add(CopyVector16(a.data(), d.data(), n)); o.Add(d);
  // Source and destination overlap in all but one element; the length n - 1 keeps the read inside
  // x.
  x = a; o.Add(MoveVector16(x.data() + 1, x.data(), n - 1)); o.Add(x);
  o.Add(AddVectorSat16(a.data(), b.data(), d.data(), n)); o.Add(d);
  o.Add(SubtractVectorSat16(a.data(), b.data(), d.data(), n)); o.Add(d);
  x = a; o.Add(SubtractVectorInPlaceSat16(b.data(), x.data(), n)); o.Add(x);
  x = a; o.Add(AddConstantInPlaceSat16(1234, x.data(), n)); o.Add(x);
  for (int32_t s : {-20, -3, 0, 1, 5, 20}) { x = a; o.Add(AddVectorInPlaceScaled16(b.data(), x.data(), n, s)); o.Add(x); }
  x = a; o.Add(AbsVectorInPlaceSat16(x.data(), n)); o.Add(x);
  x = a; o.Add(ShiftRightVectorInPlace16(3, x.data(), n)); o.Add(x);
  // A shift of 17 exceeds the 16-bit width, so the levels must also agree once all value bits are
  // gone.
  o.Add(ShiftRightVector16(a.data(), 17, d.data(), n)); o.Add(d);
  x = a; o.Add(ShiftLeftVectorInPlace16(2, x.data(), n)); o.Add(x);
  o.Add(ShiftLeftVector16(a.data(), 5, d.data(), n)); o.Add(d);
  o.Add(MinimumValue16(a.data(), n, &r16)); o.Add(r16);
  o.Add(MaximumValue16(a.data(), n, &r16)); o.Add(r16);
  o.Add(SumScaled(a.data(), n, &r32, 3)); o.Add(r32);
  o.Add(DotProductScaled(a.data(), b.data(), n, &r32, 2)); o.Add(r32);
  o.Add(MultiplyVectorsScaled16(a.data(), b.data(), d.data(), n, 15)); o.Add(d);
  o.Add(MultiplyConstant16(a.data(), -32768, d.data(), n, 15)); o.Add(d);
  x = a; o.Add(MultiplyConstantInPlace16(-32768, x.data(), n, 15)); o.Add(x);
  o.Add(WeightedSumSat16(a.data(), 16384, b.data(), -32768, d.data(), n, 14)); o.Add(d);
  // The output is also the first input, so this covers in-place use.
  x = a; o.Add(WeightedSumRoundSat16(x.data(), -32768, b.data(), -32768, x.data(), n, 14)); o.Add(x);
  o.Add(AverageVectors16(a.data(), b.data(), d.data(), n)); o.Add(d);
  std::vector<int32_t> w(a.begin(), a.end());
  for (auto& v : w) v *= 1000;
  o.Add(InverseSqrt32(w.data(), n));
  for (int32_t v : w) o.Add(v);
  void* p = MallocAligned32(64);
  // The address may differ between runs, so the list takes just whether it is non-null and a
  // multiple of 32.
  o.Add(p != nullptr && reinterpret_cast<uintptr_t>(p) % 32 == 0);
  FreeAligned32(p);
  return o;
}

TEST(SpeechDispatch, EveryForcedLevelGivesTheGenericResults) {
  speechtest::Rng rng(5);
  const V a = rng.Samples16(100), b = rng.Samples16(100);
  const int32_t saved = CpuDispatchLevel.load();
  CpuDispatchLevel.store(0);
  const Outputs ref = CallAll(a, b);
  for (int32_t code : {7, 66, 33, 38, 70}) {
    ASSERT_EQ(SetCpuDispatchByType(code), 0);
    EXPECT_EQ(CallAll(a, b).values, ref.values) << "level " << CpuDispatchLevel.load();
  }
  InitCpuDispatch();
  EXPECT_EQ(CallAll(a, b).values, ref.values) << "level " << CpuDispatchLevel.load();
  CpuDispatchLevel.store(saved);
}

}  // namespace
