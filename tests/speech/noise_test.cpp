// Comfort-noise generator and auto-scaled dot product: worked values at every
// level, split requests, and the level sweep.
#include "speech/noise.h"

#include <gtest/gtest.h>

#include <vector>

#include "speech/tables_pitch.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Pins the jump tables of the generator x -> 31821 * x + 13849 modulo 2^16. Rows 0 to 10 hold the
// same value in four columns and advance by row + 1 steps. Row 1, for instance, multiplies by
// 31821^2, which wraps to -20695.
TEST(SpeechNoise, JumpTables) {
  const int16_t mul[][2] = {{0, 31821}, {1, -20695}, {10, -2059}};
  const int16_t add[][2] = {{0, 13849}, {1, -26722}, {10, -1257}};
  for (auto [row, value] : mul)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(kGaussianJumpMultipliers[row][k], value);
  for (auto [row, value] : add)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(kGaussianJumpOffsets[row][k], value);
  // Row 11 differs by column: it advances by 12, 24, 36 and 48 steps, the end states of four
  // samples in a row that take twelve draws each.
  EXPECT_EQ(V(kGaussianJumpMultipliers[11], kGaussianJumpMultipliers[11] + 4), (V{16561, -1439, 23825, -26431}));
  EXPECT_EQ(V(kGaussianJumpOffsets[11], kGaussianJumpOffsets[11] + 4), (V{-8188, -15672, -29620, -8048}));
}

// Ties the samples to the generator by hand. A sample is the sum of twelve successive states
// shifted right by 7, and the seed is left at the last state drawn.
TEST(SpeechNoise, WorkedValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    int16_t seed = 0;
    V one(1);
    ASSERT_EQ(GaussianNoiseVariants[I(L)](&seed, one.data(), 1), StatusOk);
    // From seed 0 the twelve states run from 13849 to -8188 and add up to 68662, and 68662 >> 7 =
    // 536.
    EXPECT_EQ(one[0], 536);
    EXPECT_EQ(seed, -8188);

    seed = 0;
    V four(4);
    ASSERT_EQ(GaussianNoiseVariants[I(L)](&seed, four.data(), 4), StatusOk);
    EXPECT_EQ(four, (V{536, -285, -773, 2}));
    // Starting from 0 leaves just the offset of the 48-step jump, which is the last entry of row
    // 11.
    EXPECT_EQ(seed, -8048);

    seed = -32768;
    ASSERT_EQ(GaussianNoiseVariants[I(L)](&seed, four.data(), 4), StatusOk);
    EXPECT_EQ(four, (V{24, -285, 251, -510}));
    // The jump multiplier is odd, so a start of -32768 moves the end state by 32768: -8048 + 32768
    // = 24720.
    EXPECT_EQ(seed, 24720);
  }
}

// The seed is the whole state of the generator, so a request may be cut anywhere. The lengths 5
// and 41 are not multiples of 4 and check that a remainder does not disturb the samples before it.
TEST(SpeechNoise, SplitRequestsGiveTheSameSamples) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (int16_t start : {int16_t{11111}, int16_t{0}, int16_t{-1}}) {
      int16_t s1 = start, s2 = start;
      V whole(42), parts(42);
      ASSERT_EQ(GaussianNoiseVariants[I(L)](&s1, whole.data(), 42), StatusOk);
      ASSERT_EQ(GaussianNoiseVariants[I(L)](&s2, parts.data(), 20), StatusOk);
      ASSERT_EQ(GaussianNoiseVariants[I(L)](&s2, parts.data() + 20, 20), StatusOk);
      ASSERT_EQ(GaussianNoiseVariants[I(L)](&s2, parts.data() + 40, 2), StatusOk);
      EXPECT_EQ(whole, parts);
      EXPECT_EQ(s1, s2);
      for (int n : {5, 41}) {
        int16_t s3 = start;
        V prefix(n);
        ASSERT_EQ(GaussianNoiseVariants[I(L)](&s3, prefix.data(), n), StatusOk);
        EXPECT_EQ(prefix, V(whole.begin(), whole.begin() + n));
      }
      // Twelve states of -32768 give -393216 >> 7 = -3072, and twelve of 32767 give 393204 >> 7 =
      // 3071.
      for (int16_t v : whole) {
        EXPECT_GE(v, -3072);
        EXPECT_LE(v, 3071);
      }
    }
  }
}

// Null pointers and counts below 1 are refused before the seed or the output is touched. A seed
// that moved on a refused call would shift the samples that follow.
TEST(SpeechNoise, RefusalsChangeNothing) {
  for (Level L : kAllLevels) {
    int16_t seed = 123;
    V out(4, 7);
    EXPECT_EQ(GaussianNoiseVariants[I(L)](nullptr, out.data(), 4), StatusNullPointer);
    EXPECT_EQ(GaussianNoiseVariants[I(L)](&seed, nullptr, 4), StatusNullPointer);
    EXPECT_EQ(GaussianNoiseVariants[I(L)](&seed, out.data(), 0), StatusBadSize);
    EXPECT_EQ(GaussianNoiseVariants[I(L)](&seed, out.data(), -4), StatusBadSize);
    EXPECT_EQ(seed, 123);
    EXPECT_EQ(out, V(4, 7));
    // The core returns no status. A count of 0 must simply do nothing.
    GaussianNoiseCoreVariants[I(L)](&seed, out.data(), kGaussianJumpMultipliers, kGaussianJumpOffsets, 0);
    EXPECT_EQ(seed, 123);
    EXPECT_EQ(out, V(4, 7));
  }
}

// The core works in groups of four samples and keeps no state besides the seed, so ten calls of
// four equal one call of 40. The checked entry point has to give the same samples.
TEST(SpeechNoise, CoreMatchesTenCallsOfFour) {
  for (Level L : kAllLevels) {
    int16_t a = 11111, b = 11111;
    V whole(40), parts(40);
    GaussianNoiseCoreVariants[I(L)](&a, whole.data(), kGaussianJumpMultipliers, kGaussianJumpOffsets, 40);
    for (int k = 0; k < 10; ++k)
      GaussianNoiseCoreVariants[I(L)](&b, parts.data() + 4 * k, kGaussianJumpMultipliers, kGaussianJumpOffsets, 4);
    EXPECT_EQ(whole, parts);
    EXPECT_EQ(a, b);
    int16_t c = 11111;
    V plain(40);
    ASSERT_EQ(GaussianNoiseVariants[0](&c, plain.data(), 40), StatusOk);
    EXPECT_EQ(plain, whole);
    EXPECT_EQ(c, a);
  }
}

// Checks the scaled dot product at the edge of 32 bits. The first product counts once and later
// ones twice. If the sum does not fit, the inputs are shifted right, b first and then a in turn,
// and shift returns the total.
TEST(SpeechNoise, DotProductAutoScale) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    int32_t value = -1, shift = -1;
    const V a1 = {-32768}, b1 = {-32768};
    ASSERT_EQ(DotProductAutoScaleVariants[I(L)](a1.data(), b1.data(), 1, &value, &shift), StatusOk);
    EXPECT_EQ(value, 1073741824);  // never doubled
    EXPECT_EQ(shift, 0);
    const V p = {0, 32767};
    ASSERT_EQ(DotProductAutoScaleVariants[I(L)](p.data(), p.data(), 2, &value, &shift), StatusOk);
    // 2 * 32767^2 = 2147352578 still fits below 2^31, so no shift is applied.
    EXPECT_EQ(value, 2147352578);
    EXPECT_EQ(shift, 0);
    const V m = {0, -32768};
    ASSERT_EQ(DotProductAutoScaleVariants[I(L)](m.data(), m.data(), 2, &value, &shift), StatusOk);
    // 2 * 2^30 is one more than the largest 32-bit value. Shifting b by one halves the sum to
    // 2^30.
    EXPECT_EQ(value, 1073741824);
    EXPECT_EQ(shift, 1);
    // A negative overflow raises the shifts the same way: b first, then a.
    const V big(11, 32767), neg(11, -32768);
    ASSERT_EQ(DotProductAutoScaleVariants[I(L)](big.data(), neg.data(), 11, &value, &shift), StatusOk);
    // 21 (a >> sa)(b >> sb): (0,0) .. (1,2) stay below -2^31, (2,2) is the first pair that fits.
    EXPECT_EQ(shift, 4);
    // One plain product and ten doubled ones make 21 terms of 8191 * -8192, which gives
    // -1409114112.
    EXPECT_EQ(value, 21 * int64_t{32767 >> 2} * (-32768 >> 2));
    value = shift = 99;
    EXPECT_EQ(DotProductAutoScaleVariants[I(L)](nullptr, p.data(), 2, &value, &shift), StatusNullPointer);
    EXPECT_EQ(DotProductAutoScaleVariants[I(L)](p.data(), p.data(), 2, nullptr, &shift), StatusNullPointer);
    EXPECT_EQ(DotProductAutoScaleVariants[I(L)](p.data(), p.data(), 0, &value, &shift), StatusBadSize);
    EXPECT_EQ(value, 99);
    EXPECT_EQ(shift, 99);
  }
}

// With 40000 equal pairs the sum is 79999 products. Shifts of 7 and 8 leave 255 * 127 = 32385 for
// each, still too large, while 8 and 8 leave 127 * 127 = 16129 and a sum of 1290303871.
TEST(SpeechNoise, DotProductAutoScaleCountsAbove32767) {
  // Counts are 32-bit: 40000 full-scale pairs need shifts far past the 16-bit range of n.
  const V a(40000, 32767);
  int32_t value = 0, shift = 0;
  ASSERT_EQ(DotProductAutoScale(a.data(), a.data(), 40000, &value, &shift), StatusOk);
  // As b is shifted before a, an odd total gives the extra step to b.
  const int sa = shift / 2, sb = shift - sa;
  const int64_t term = int64_t{32767 >> sa} * (32767 >> sb);
  EXPECT_EQ(value, term + 2 * term * 39999);
  EXPECT_GT(shift, 0);
}

// Compares the levels over many lengths and offsets, with the checked generator, its core and the
// dot product each run on their own buffers.
TEST(SpeechNoise, LevelsAgree) {
  speechtest::ForEachCase(speechtest::DefaultLengths(), [&](const speechtest::Case& c) {
    const V seed = {c.rng.Sample16()};
    speechtest::ExpectLevelsAgree(c.Label("GaussianNoise"),
                                  [&](speechtest::Arena& ar) { ar.Add(seed, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    return GaussianNoiseVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n); });
    // The core takes whole groups of four, so the length is rounded down: 7 becomes 4.
    const int32_t blocks = c.n & ~3;
    speechtest::ExpectLevelsAgree(c.Label("GaussianNoiseCore"),
                                  [&](speechtest::Arena& ar) { ar.Add(seed, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    GaussianNoiseCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), kGaussianJumpMultipliers,
                                                                    kGaussianJumpOffsets, blocks); });
    // The cases with offsetSeed 7 use -32768 in both vectors, so the products are as large as they
    // can be and the shifting path is compared too.
    const V a = c.offsetSeed == 7 ? c.rng.Constant<int16_t>(c.n, -32768) : c.rng.Samples16(c.n);
    const V b = c.offsetSeed == 7 ? c.rng.Constant<int16_t>(c.n, -32768) : c.rng.Samples16(c.n);
    speechtest::ExpectLevelsAgree(c.Label("DotProductAutoScale"),
                                  [&](speechtest::Arena& ar) {
                                    ar.Add(a, c.Offset(0)); ar.Add(b, c.Offset(1));
                                    // The outputs are 32-bit, so their offsets are requested with
                                    // 4 as the second argument, unlike those of the 16-bit inputs.
                                    ar.AddOutput<int32_t>(1, c.Offset(2, 4)); ar.AddOutput<int32_t>(1, c.Offset(3, 4)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    return DotProductAutoScaleVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n,
                                                                             ar.Ptr<int32_t>(2), ar.Ptr<int32_t>(3)); });
  });
}

}  // namespace
