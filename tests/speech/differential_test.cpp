// Every body of every primitive and kernel table at all six levels, on random
// and edge inputs in guarded, misaligned buffers: identical statuses and
// outputs, nothing written outside the arrays.
#include "speech/energy.h"
#include "speech/scaled.h"
#include "speech/vector.h"
#include "speech/vector_aux.h"
#include "speech/differential.h"
#include "tests/speech/level_index.h"

namespace {

using namespace qorhs::speech;
using speechtest::Arena;
using speechtest::Case;
using speechtest::ExpectLevelsAgree;
using speechtest::ForEachCase;

using speechtest::I;

// Covers a negative count, zero, both sides of the 16-bit width (15 and 16), the last valid count
// for 32 bits (31), and one beyond both widths.
const std::vector<int32_t> kShifts = {-1, 0, 1, 2, 7, 14, 15, 16, 31, 40};
// Scales of either sign, with the values around 15 and 16 on both sides and extremes far beyond
// the sample width.
const std::vector<int32_t> kScales = {-40, -16, -15, -7, -1, 0, 1, 2, 7, 15, 16, 17, 100};

// Inputs: random with edges, or constant extremes for long vectors.
std::vector<int16_t> Input(const Case& c, int which) {
  // Offset family 7 is constant at every length: even `which` gives -32768 and odd gives 32767. A
  // pair made with 0 and 1 therefore differs by 65535 in every element, so subtracting either from
  // the other saturates throughout.
  if (c.offsetSeed == 7) return c.rng.Constant<int16_t>(c.n, which % 2 ? int16_t{32767} : int16_t{-32768});
  return c.rng.Samples16(c.n);
}

// The 24 default lengths and 8 offset families give 192 cases. Inputs are drawn once per case,
// outside the setup lambda, so all six levels start from the same samples.
TEST(SpeechDifferential, CopyZeroMove) {
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    auto a = Input(c, 0);
    // Arrays are numbered in the order setup adds them, and Ptr uses those numbers. An in-place
    // primitive needs only one array, since the snapshot taken after the call holds its result.
    ExpectLevelsAgree(c.Label("ZeroVector16"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); },
                      [&](Level L, Arena& ar) { return ZeroVector16Variants[I(L)](ar.Ptr<int16_t>(0), c.n); });
    // Each array index gets its own misalignment. In family 3 the source lies 6 bytes past a
    // 64-byte boundary and the destination 8, so a body cannot rely on both being aligned
    // together.
    ExpectLevelsAgree(c.Label("CopyVector16"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); },
                      [&](Level L, Arena& ar) { return CopyVector16Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n); });
    // Overlapping moves inside one array, both directions and equal.
    for (int delta : {-3, -1, 0, 1, 5}) {
      // Ten extra samples leave room for the shifted range. With the base at index 5, delta -3
      // starts at index 2, and delta 5 ends exactly at the last sample, index n + 9.
      auto big = c.rng.Samples16(c.n + 10);
      ExpectLevelsAgree(c.Label("MoveVector16 delta " + std::to_string(delta)), [&](Arena& ar) { ar.Add(big, c.Offset(0)); },
                        [&](Level L, Arena& ar) {
                          int16_t* base = ar.Ptr<int16_t>(0) + 5;
                          // Both ranges lie in one array, so a body that copies in the wrong
                          // direction overwrites samples it has yet to read. The surrounding
                          // samples are part of the snapshot too.
                          return MoveVector16Variants[I(L)](base, base + delta, c.n);
                        });
    }
  });
}

// Runs each operation on separate arrays or in place, as its signature allows. An in-place run
// shows whether a body stores a result before it has finished reading the same elements.
TEST(SpeechDifferential, SaturatingArithmetic) {
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    auto a = Input(c, 0), b = Input(c, 1);
    using Bin = VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int32_t)>;
    // Both tables have the same function type, so one loop serves them. The pair holds a pointer
    // to the table, which is indexed by level inside the call.
    for (auto [name, table] : {std::pair<const char*, const Bin*>{"AddVectorSat16", &AddVectorSat16Variants},
                               {"SubtractVectorSat16", &SubtractVectorSat16Variants}}) {
      ExpectLevelsAgree(c.Label(name), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                        [&](Level L, Arena& ar) { return (*table)[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n); });
      // The third argument repeats the second, so the result replaces b while a must come through
      // unchanged.
      ExpectLevelsAgree(c.Label(std::string(name) + " in place"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); },
                        [&](Level L, Arena& ar) { return (*table)[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(1), c.n); });
    }
    ExpectLevelsAgree(c.Label("SubtractVectorInPlaceSat16"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); },
                      [&](Level L, Arena& ar) { return SubtractVectorInPlaceSat16Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n); });
    ExpectLevelsAgree(c.Label("AddVectorInPlaceSat16"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); },
                      [&](Level L, Arena& ar) { return AddVectorInPlaceSat16Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n); });
    // 0x10005 does not fit in 16 bits and its low half is 5. Every level has to treat such a
    // constant the way the generic body does.
    for (int32_t value : {0, 5, -5, 0x10005, 32767, -32768, 1000}) {
      ExpectLevelsAgree(c.Label("AddConstantInPlaceSat16 " + std::to_string(value)), [&](Arena& ar) { ar.Add(a, c.Offset(0)); },
                        [&](Level L, Arena& ar) { return AddConstantInPlaceSat16Variants[I(L)](value, ar.Ptr<int16_t>(0), c.n); });
    }
    for (int32_t scale : kScales) {
      ExpectLevelsAgree(c.Label("AddVectorInPlaceScaled16 " + std::to_string(scale)), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); },
                        [&](Level L, Arena& ar) { return AddVectorInPlaceScaled16Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, scale); });
    }
    // In family 7 every sample is -32768, the one value whose magnitude does not fit in 16 bits.
    ExpectLevelsAgree(c.Label("AbsVectorInPlaceSat16"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); },
                      [&](Level L, Arena& ar) { return AbsVectorInPlaceSat16Variants[I(L)](ar.Ptr<int16_t>(0), c.n); });
    ExpectLevelsAgree(c.Label("AbsVectorSat16"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); },
                      [&](Level L, Arena& ar) { return AbsVectorSat16Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n); });
  });
}

// Runs every shift count against every case. Vector shift instructions and C++ shifts treat
// negative or oversized counts differently, so the levels agree only if each body handles those
// counts explicitly.
TEST(SpeechDifferential, Shifts) {
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    auto a = Input(c, 0);
    // The 32-bit samples are random in every family, including 7, since Input produces only 16-bit
    // data.
    auto w = c.rng.Samples32(c.n);
    for (int32_t s : kShifts) {
      const std::string tag = " shift " + std::to_string(s);
      // The in-place forms take the shift count first, while the two-array forms take it between
      // source and destination.
      ExpectLevelsAgree(c.Label("ShiftRightVectorInPlace16" + tag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); },
                        [&](Level L, Arena& ar) { return ShiftRightVectorInPlace16Variants[I(L)](s, ar.Ptr<int16_t>(0), c.n); });
      ExpectLevelsAgree(c.Label("ShiftLeftVectorInPlace16" + tag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); },
                        [&](Level L, Arena& ar) { return ShiftLeftVectorInPlace16Variants[I(L)](s, ar.Ptr<int16_t>(0), c.n); });
      ExpectLevelsAgree(c.Label("ShiftRightVector16" + tag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); },
                        [&](Level L, Arena& ar) { return ShiftRightVector16Variants[I(L)](ar.Ptr<int16_t>(0), s, ar.Ptr<int16_t>(1), c.n); });
      ExpectLevelsAgree(c.Label("ShiftLeftVector16" + tag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); },
                        [&](Level L, Arena& ar) { return ShiftLeftVector16Variants[I(L)](ar.Ptr<int16_t>(0), s, ar.Ptr<int16_t>(1), c.n); });
      // Passes the same pointer as source and destination, so the two-array body must also
      // tolerate full overlap.
      ExpectLevelsAgree(c.Label("ShiftLeftVector16 in place" + tag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); },
                        [&](Level L, Arena& ar) { return ShiftLeftVector16Variants[I(L)](ar.Ptr<int16_t>(0), s, ar.Ptr<int16_t>(0), c.n); });
      // The element size of 4 keeps the offset a multiple of 4: family 7 gives 12 bytes here,
      // where 16-bit data would get 14.
      ExpectLevelsAgree(c.Label("ShiftRightVectorInPlace32" + tag), [&](Arena& ar) { ar.Add(w, c.Offset(0, 4)); },
                        [&](Level L, Arena& ar) { return ShiftRightVectorInPlace32Variants[I(L)](s, ar.Ptr<int32_t>(0), c.n); });
    }
  });
}

// Results here are one value or a few, each stored in a small array of its own. The guard bytes
// right behind it reveal a body that stores a whole vector register instead of one element.
TEST(SpeechDifferential, ReductionsAndSums) {
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    auto a = Input(c, 0), b = Input(c, 1);
    ExpectLevelsAgree(c.Label("MinimumValue16"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int16_t>(1); },
                      [&](Level L, Arena& ar) { return MinimumValue16Variants[I(L)](ar.Ptr<int16_t>(0), c.n, ar.Ptr<int16_t>(1)); });
    ExpectLevelsAgree(c.Label("MaximumValue16"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int16_t>(1); },
                      [&](Level L, Arena& ar) { return MaximumValue16Variants[I(L)](ar.Ptr<int16_t>(0), c.n, ar.Ptr<int16_t>(1)); });
    // The index array is added in both rounds, so the arena layout stays the same, but the second
    // round passes a null pointer for it. In family 7 all samples are equal, which makes every
    // level settle the tie on the same index.
    for (bool withIndex : {true, false}) {
      ExpectLevelsAgree(c.Label(std::string("MinimumWithIndex16") + (withIndex ? "" : " no index")),
                        [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int16_t>(1); ar.AddOutput<int32_t>(1); },
                        [&](Level L, Arena& ar) {
                          return MinimumWithIndex16Variants[I(L)](ar.Ptr<int16_t>(0), c.n, ar.Ptr<int16_t>(1), withIndex ? ar.Ptr<int32_t>(2) : nullptr);
                        });
    }
    // Scales run from negative to far beyond 32 bits. Accumulating before or after the shift gives
    // different results once a sum no longer fits, so the bodies have to agree on the order.
    for (int32_t scale : {-40, -1, 0, 1, 2, 5, 16, 31, 36, 40, 48, 49, 100}) {
      const std::string tag = " scale " + std::to_string(scale);
      ExpectLevelsAgree(c.Label("SumScaled" + tag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int32_t>(1); },
                        [&](Level L, Arena& ar) { return SumScaledVariants[I(L)](ar.Ptr<int16_t>(0), c.n, ar.Ptr<int32_t>(1), scale); });
      // In family 7 each product is -32768 * 32767 = -1073709056. Two of them still fit in 32 bits
      // but three do not, so a narrow accumulator shows up from length 3 on.
      ExpectLevelsAgree(c.Label("DotProductScaled" + tag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); ar.AddOutput<int32_t>(1); },
                        [&](Level L, Arena& ar) { return DotProductScaledVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, ar.Ptr<int32_t>(2), scale); });
    }
    auto w = c.rng.Samples32(c.n);
    // The edge values include INT32_MIN, whose magnitude does not fit in a signed 32-bit result.
    ExpectLevelsAgree(c.Label("MaxAbsValue32"), [&](Arena& ar) { ar.Add(w, c.Offset(0, 4)); ar.AddOutput<int32_t>(1); },
                      [&](Level L, Arena& ar) { return MaxAbsValue32Variants[I(L)](ar.Ptr<int32_t>(0), c.n, ar.Ptr<int32_t>(1)); });
    // Squaring -32768 gives 2^30, so with shift 0 two such samples already reach 2^31, one more
    // than INT32_MAX.
    for (int32_t shift : {-1, 0, 1, 2, 15, 16}) {
      ExpectLevelsAgree(c.Label("SumOfSquaresSat " + std::to_string(shift)), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int32_t>(1); },
                        [&](Level L, Arena& ar) { return SumOfSquaresSatVariants[I(L)](ar.Ptr<int16_t>(0), c.n, shift, ar.Ptr<int32_t>(1)); });
    }
    // This lambda returns nothing, which the harness counts as status 0. The comparison then rests
    // on the arrays alone.
    ExpectLevelsAgree(c.Label("CrossCorrelation32"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); ar.AddOutput<int32_t>(1); },
                      [&](Level L, Arena& ar) { CrossCorrelation32Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, ar.Ptr<int32_t>(2)); });
    ExpectLevelsAgree(c.Label("DotProduct32"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); ar.AddOutput<int32_t>(1); },
                      [&](Level L, Arena& ar) { DotProduct32Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, ar.Ptr<int32_t>(2)); });
    // The result is a 64-bit sum, so the output array holds one int64_t.
    ExpectLevelsAgree(c.Label("DotProductDecimatedCore"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); ar.AddOutput<int64_t>(1); },
                      [&](Level L, Arena& ar) { DotProductDecimatedCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, ar.Ptr<int64_t>(2)); });
    // y is read from index -(lags - 1): the arena holds 3 samples before it.
    auto y = c.rng.Samples16(c.n + 3);
    // Four lags reach back to index -3, which is the first sample of the array. Zero lags checks
    // that the levels agree when there is nothing to compute.
    for (int32_t lags : {0, 1, 2, 4}) {
      ExpectLevelsAgree(c.Label("CorrelationLagsSat " + std::to_string(lags)),
                        [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(y, c.Offset(1)); ar.AddOutput<int32_t>(4); },
                        [&](Level L, Arena& ar) {
                          // The pointer is moved 3 samples in to make the negative indexes valid.
                          // The output array has four slots whatever the lag count, so stray
                          // writes past the requested lags are compared too.
                          CorrelationLagsSatVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1) + 3, c.n, ar.Ptr<int32_t>(2), lags);
                        });
    }
  });
}

// Covers multiplication by a vector, by a constant and by a pair of gains, each over shifts on
// both sides of 16 and 32. At those widths a body may have to change its method.
TEST(SpeechDifferential, ScaledArithmetic) {
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    auto a = Input(c, 0), b = Input(c, 1);
    for (int32_t s : {-1, 0, 1, 12, 14, 15, 16, 20, 31, 32, 40}) {
      const std::string tag = " s " + std::to_string(s);
      ExpectLevelsAgree(c.Label("MultiplyVectorsScaled16" + tag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                        [&](Level L, Arena& ar) { return MultiplyVectorsScaled16Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n, s); });
      // The result replaces the first factor here, while the second has to stay as it was.
      ExpectLevelsAgree(c.Label("MultiplyVectorsScaled16 in place" + tag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); },
                        [&](Level L, Arena& ar) { return MultiplyVectorsScaled16Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(0), c.n, s); });
      // 0x18000 is wider than 16 bits, and its low half read as a signed sample is -32768. A level
      // that narrows the constant differently from the generic body gives other products.
      for (int32_t k : {-32768, -1, 2, 16384, 32767, 0x18000}) {
        const std::string ktag = tag + " c " + std::to_string(k);
        ExpectLevelsAgree(c.Label("MultiplyConstant16" + ktag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); },
                          [&](Level L, Arena& ar) { return MultiplyConstant16Variants[I(L)](ar.Ptr<int16_t>(0), k, ar.Ptr<int16_t>(1), c.n, s); });
        ExpectLevelsAgree(c.Label("MultiplyConstantInPlace16" + ktag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); },
                          [&](Level L, Arena& ar) { return MultiplyConstantInPlace16Variants[I(L)](k, ar.Ptr<int16_t>(0), c.n, s); });
        // This primitive takes a signed scale, so s - 16 turns the shift list into -17 to 24 and
        // exercises both directions.
        ExpectLevelsAgree(c.Label("ScaleVectorInPlace16" + ktag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); },
                          [&](Level L, Arena& ar) { return ScaleVectorInPlace16Variants[I(L)](k, ar.Ptr<int16_t>(0), c.n, s - 16); });
      }
      // With both gains and both samples at -32768 the sum is 2^30 + 2^30 = 2^31, which overflows
      // a signed 32-bit lane. The gain 0x10001 is wider than 16 bits and has a low half of 1.
      for (auto [ga, gb] : {std::pair<int32_t, int32_t>{-32768, -32768}, {16384, 8192}, {32767, -32768}, {0x10001, 3}}) {
        const std::string gtag = tag + " g " + std::to_string(ga) + "," + std::to_string(gb);
        ExpectLevelsAgree(c.Label("WeightedSumSat16" + gtag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                          [&](Level L, Arena& ar) { return WeightedSumSat16Variants[I(L)](ar.Ptr<int16_t>(0), ga, ar.Ptr<int16_t>(1), gb, ar.Ptr<int16_t>(2), c.n, s); });
        // The rounding form writes over its first input, so this run covers both the rounding and
        // the overlap.
        ExpectLevelsAgree(c.Label("WeightedSumRoundSat16 in place" + gtag), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); },
                          [&](Level L, Arena& ar) { return WeightedSumRoundSat16Variants[I(L)](ar.Ptr<int16_t>(0), ga, ar.Ptr<int16_t>(1), gb, ar.Ptr<int16_t>(0), c.n, s); });
      }
    }
    ExpectLevelsAgree(c.Label("AverageVectors16"), [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                      [&](Level L, Arena& ar) { return AverageVectors16Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n); });
    auto w = c.rng.Samples32(c.n);
    // Random 32-bit input includes zero and negative numbers, for which no real inverse square
    // root exists. The levels still have to return the same values and status.
    ExpectLevelsAgree(c.Label("InverseSqrt32"), [&](Arena& ar) { ar.Add(w, c.Offset(0, 4)); },
                      [&](Level L, Arena& ar) { return InverseSqrt32Variants[I(L)](ar.Ptr<int32_t>(0), c.n); });
  });
}

TEST(SpeechDifferential, PitchGain) {
  // Random subframes, scaled so that both the plain and the rescaled paths run.
  for (int seed = 0; seed < 400; ++seed) {
    speechtest::Rng rng(static_cast<uint64_t>(seed) + 7);
    // The seed sets the loudness. A shift of 0 keeps full-range samples, while 15 leaves only 0
    // and -1, so the energies run from very large to almost nothing.
    const int shift = seed % 16;
    std::vector<int16_t> y(40), x(40);
    for (int i = 0; i < 40; ++i) {
      y[i] = static_cast<int16_t>(rng.Sample16() >> shift);
      // In every third seed x equals y, so the correlation equals the energy. Otherwise the two
      // signals are independent.
      x[i] = seed % 3 == 0 ? y[i] : static_cast<int16_t>(rng.Sample16() >> shift);
    }
    // Seeds 1, 41, 81 and so on, ten in all, replace the signals with blocks of four samples at
    // -32768 alternating with four ordinary ones. Each adjacent pair in a loud block contributes
    // 2^30 + 2^30, which wraps in a signed 32-bit lane.
    if (seed % 40 == 1) {
      // Runs of (-32768)^2 products: pair sums of 2^31 in the correlation.
      for (int i = 0; i < 40; ++i) y[i] = x[i] = (i / 4) % 2 == 0 ? int16_t{-32768} : y[i];
    }
    // The y offset repeats every 8 seeds and the x offset every 5, so 40 successive seeds meet
    // every combination of the two.
    ExpectLevelsAgree("ComputePitchGain seed " + std::to_string(seed),
                      [&](Arena& ar) { ar.Add(y, static_cast<size_t>(seed % 8) * 2); ar.Add(x, static_cast<size_t>(seed % 5) * 2);
                                       ar.AddOutput<int16_t>(4); ar.AddOutput<int16_t>(1); },
                      [&](Level L, Arena& ar) {
                        // The terms are written through a view of the third array, which is four
                        // 16-bit values long and has guard bytes behind it. The gain goes to the
                        // single sample in the fourth.
                        ComputePitchGainVariants[I(L)](0, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1),
                                                       reinterpret_cast<PitchGainTerms*>(ar.Ptr<int16_t>(2)), ar.Ptr<int16_t>(3));
                      });
  }
}

// Error statuses: null pointers, bad counts and bad shifts give the same
// status at every level and write nothing (the arena compare sees any write).
TEST(SpeechDifferential, ErrorStatuses) {
  // Small fixed samples are enough here, since these cases are about argument checks. Calls with
  // valid arguments are among them as well, for example n = 8, s = 3 and no null pointer.
  const std::vector<int16_t> a = {1, -2, 3, -4, 5, 6, 7, 8};
  for (int32_t n : {-1, 0, 8}) {
    for (int32_t s : {-2, -1, 0, 3, 20}) {
      // Bit k of the mask replaces argument k by a null pointer, so 5 nulls arrays 0 and 2.
      // Combining nulls with bad counts and shifts shows whether every level tests them in the
      // same order when several are wrong at once.
      for (int nullMask = 0; nullMask < 8; ++nullMask) {
        const std::string tag = " n=" + std::to_string(n) + " s=" + std::to_string(s) + " null=" + std::to_string(nullMask);
        // The arrays are two inputs, a 16-bit output of 8 samples and a 32-bit output of 2 values.
        // They are added even when the call gets null pointers, so the snapshots stay comparable.
        auto setup = [&](Arena& ar) { ar.Add(a, 2); ar.Add(a, 6); ar.AddOutput<int16_t>(8, 4); ar.AddOutput<int32_t>(2, 4); };
        auto p = [&](Arena& ar, int k) { return (nullMask >> k) & 1 ? nullptr : ar.Ptr<int16_t>(static_cast<size_t>(k)); };
        // The 32-bit result shares mask bit 2 with the 16-bit output, so that bit always means a
        // null result pointer.
        auto r32 = [&](Arena& ar) { return (nullMask >> 2) & 1 ? nullptr : ar.Ptr<int32_t>(3); };
        ExpectLevelsAgree("ShiftLeftVector16" + tag, setup, [&](Level L, Arena& ar) { return ShiftLeftVector16Variants[I(L)](p(ar, 0), s, p(ar, 2), n); });
        ExpectLevelsAgree("ShiftRightVector16" + tag, setup, [&](Level L, Arena& ar) { return ShiftRightVector16Variants[I(L)](p(ar, 0), s, p(ar, 2), n); });
        // Works on array 2 alone, so only mask bit 2 matters to this call.
        ExpectLevelsAgree("ShiftLeftVectorInPlace16" + tag, setup, [&](Level L, Arena& ar) { return ShiftLeftVectorInPlace16Variants[I(L)](s, p(ar, 2), n); });
        // Multiplying by 9 spreads the shift list to -18, -9, 0, 27 and 180, which takes this
        // scale past 16 in both directions.
        ExpectLevelsAgree("AddVectorInPlaceScaled16" + tag, setup, [&](Level L, Arena& ar) { return AddVectorInPlaceScaled16Variants[I(L)](p(ar, 0), p(ar, 2), n, s * 9); });
        ExpectLevelsAgree("SumScaled" + tag, setup, [&](Level L, Arena& ar) { return SumScaledVariants[I(L)](p(ar, 0), n, r32(ar), s); });
        ExpectLevelsAgree("DotProductScaled" + tag, setup, [&](Level L, Arena& ar) { return DotProductScaledVariants[I(L)](p(ar, 0), p(ar, 1), n, r32(ar), s); });
        ExpectLevelsAgree("MultiplyVectorsScaled16" + tag, setup, [&](Level L, Arena& ar) { return MultiplyVectorsScaled16Variants[I(L)](p(ar, 0), p(ar, 1), p(ar, 2), n, s); });
        ExpectLevelsAgree("WeightedSumSat16" + tag, setup, [&](Level L, Arena& ar) { return WeightedSumSat16Variants[I(L)](p(ar, 0), 3, p(ar, 1), 4, p(ar, 2), n, s); });
        // Array 1 serves as the output for the minimum here, so mask bit 1 nulls a result and bit
        // 2 nulls the index.
        ExpectLevelsAgree("MinimumWithIndex16" + tag, setup, [&](Level L, Arena& ar) { return MinimumWithIndex16Variants[I(L)](p(ar, 0), n, p(ar, 1), r32(ar)); });
        // Array 3 holds only two 32-bit values, so a count of 8 is cut to 2, while -1 and 0 pass
        // through unchanged. The null pointer follows mask bit 0 here.
        ExpectLevelsAgree("ShiftRightVectorInPlace32" + tag, setup, [&](Level L, Arena& ar) { return ShiftRightVectorInPlace32Variants[I(L)](s, nullMask & 1 ? nullptr : ar.Ptr<int32_t>(3), n > 2 ? 2 : n); });
      }
    }
  }
}

}  // namespace
