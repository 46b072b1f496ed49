// Scaled vector arithmetic and the inverse square root: worked values at
// every level, the check order of each primitive.
#include "tests/speech/shared_data.h"
#include "speech/scaled.h"

#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Runs one element through the chosen level, so each worked value below reads as a single product,
// rounded and shifted by s.
int16_t MulVec(Level L, int16_t a, int16_t b, int32_t s) {
  int16_t d = 0;
  EXPECT_EQ(MultiplyVectorsScaled16Variants[I(L)](&a, &b, &d, 1, s), StatusOk);
  return d;
}
// Runs the two-buffer form and the in-place form and requires the same result, so each expected
// value covers both. y is a copy because the in-place call overwrites its operand.
int16_t MulConst(Level L, int16_t x, int32_t c, int32_t s) {
  int16_t d = 0, y = x;
  EXPECT_EQ(MultiplyConstant16Variants[I(L)](&x, c, &d, 1, s), StatusOk);
  EXPECT_EQ(MultiplyConstantInPlace16Variants[I(L)](c, &y, 1, s), StatusOk);
  EXPECT_EQ(d, y);
  return d;
}

// Rounding adds half of the divisor and then shifts arithmetically, so ties move upward: (-3 + 1)
// >> 1 = -1 and (-1 + 1) >> 1 = 0. Saturation to 16 bits comes after the shift.
TEST(SpeechScaled, MultiplicationsRoundAndSaturate) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    EXPECT_EQ(MulVec(L, 16384, 16384, 15), 8192);
    EXPECT_EQ(MulVec(L, -16384, 16384, 15), -8192);
    // (-32768)^2 at s = 15 is 32767 at every level (no rounding multiply-high wrap).
    EXPECT_EQ(MulVec(L, -32768, -32768, 15), 32767);
    // The product is 2^30, so a shift of 16 leaves 16384 and no saturation.
    EXPECT_EQ(MulVec(L, -32768, -32768, 16), 16384);
    EXPECT_EQ(MulVec(L, 300, 300, 0), 32767);
    EXPECT_EQ(MulVec(L, 16384, 1, 15), 1);     // 0.5 rounds up
    EXPECT_EQ(MulVec(L, 3, 16384, 15), 2);     // 1.5 -> 2
    EXPECT_EQ(MulVec(L, -3, 16384, 15), -1);   // -1.5 -> -1 (ties upward)
    // 2^30 plus the rounding term 2^30 is 2^31, which no longer fits a signed 32-bit sum. The
    // result 1 needs a wider addition or a separate path for large shifts.
    EXPECT_EQ(MulVec(L, -32768, -32768, 31), 1);
    // A shift of 40 exceeds the width of a 32-bit register, so a level working in 32 bits must
    // handle it separately to arrive at 0.
    EXPECT_EQ(MulVec(L, -32768, -32768, 40), 0);
    EXPECT_EQ(MulConst(L, 20000, 2, 0), 32767);
    EXPECT_EQ(MulConst(L, -20000, 2, 0), -32768);
    EXPECT_EQ(MulConst(L, 32767, 32767, 15), 32766);
    EXPECT_EQ(MulConst(L, -32768, -32768, 15), 32767);
    EXPECT_EQ(MulConst(L, -32768, -32768, 14), 32767);
    EXPECT_EQ(MulConst(L, -1, 1, 1), 0);
    EXPECT_EQ(MulConst(L, -3, 1, 1), -1);
    EXPECT_EQ(MulConst(L, 1000, 0x10002, 0), 2000);  // low half of the constant
    EXPECT_EQ(MulConst(L, -32768, -32768, 20), 1024);
  }
}

TEST(SpeechScaled, WeightedSumsAndAverage) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    // This form shifts each product by itself and then adds: 3 >> 1 is 1 twice, hence 2 for the
    // first case below, and -1 >> 1 is -1 twice, hence -2.
    auto sat = [&](int16_t a, int32_t ga, int16_t b, int32_t gb, int32_t s) {
      int16_t d = 0;
      EXPECT_EQ(WeightedSumSat16Variants[I(L)](&a, ga, &b, gb, &d, 1, s), StatusOk);
      return d;
    };
    // This form adds first and then rounds once: (3 + 3 + 1) >> 1 = 3. The destination is also the
    // first source, so a level must read an element before it overwrites it.
    auto rnd = [&](int16_t a, int32_t ga, int16_t b, int32_t gb, int32_t s) {
      int16_t d = a;
      EXPECT_EQ(WeightedSumRoundSat16Variants[I(L)](&d, ga, &b, gb, &d, 1, s), StatusOk);  // in place
      return d;
    };
    EXPECT_EQ(sat(3, 1, 3, 1, 1), 2);
    EXPECT_EQ(rnd(3, 1, 3, 1, 1), 3);
    EXPECT_EQ(sat(-1, 1, -1, 1, 1), -2);
    // The exact sum 2^31 saturates at every level (a 32-bit sum would wrap).
    EXPECT_EQ(sat(-32768, -32768, -32768, -32768, 0), 32767);
    EXPECT_EQ(rnd(-32768, -32768, -32768, -32768, 0), 32767);
    EXPECT_EQ(rnd(-32768, -32768, -32768, -32768, 14), 32767);
    // 2^28 + 2^27 = 402653184, and shifting by 14 gives 24576, a case that stays inside the range.
    EXPECT_EQ(rnd(16384, 16384, 16384, 8192, 14), 24576);
    // Only the low 16 bits of the weight count. They hold 16384, which is 1.0 at a shift of 14, so
    // the sample 100 comes back unchanged.
    EXPECT_EQ(sat(100, 0x10000 + 16384, 0, 0, 14), 100);
    // Each operand is halved with rounding down before the addition, so two odd inputs lose one:
    // 32767 gives 16383 + 16383 = 32766, and -1 with -1 gives -2.
    auto avg = [&](int16_t a, int16_t b) {
      int16_t d = 0;
      EXPECT_EQ(AverageVectors16Variants[I(L)](&a, &b, &d, 1), StatusOk);
      return d;
    };
    EXPECT_EQ(avg(-32768, -32768), -32768);
    EXPECT_EQ(avg(32767, 32767), 32766);
    EXPECT_EQ(avg(1, 1), 0);
    EXPECT_EQ(avg(-1, -1), -2);
  }
}

// Most calls break two or more rules at once, and the returned status tells which check ran first.
// The multiplications test the count before the shift, the weighted sums the shift before the
// count, so the two groups must not share one check routine unchanged.
TEST(SpeechScaled, CheckOrder) {
  int16_t v[2] = {1, 2};
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    // Multiplications: null, count, shift.
    EXPECT_EQ(MultiplyVectorsScaled16Variants[I(L)](v, v, v, 0, -1), StatusBadSize);
    EXPECT_EQ(MultiplyVectorsScaled16Variants[I(L)](v, nullptr, v, 0, -1), StatusNullPointer);
    EXPECT_EQ(MultiplyVectorsScaled16Variants[I(L)](v, v, v, 2, -1), StatusBadScale);
    EXPECT_EQ(MultiplyConstant16Variants[I(L)](v, 1, nullptr, 0, -1), StatusNullPointer);
    EXPECT_EQ(MultiplyConstant16Variants[I(L)](v, 1, v, -3, -1), StatusBadSize);
    EXPECT_EQ(MultiplyConstantInPlace16Variants[I(L)](1, v, 2, -1), StatusBadScale);
    EXPECT_EQ(MultiplyConstantInPlace16Variants[I(L)](1, nullptr, 0, -1), StatusNullPointer);
    // Weighted sums: null, shift, count.
    EXPECT_EQ(WeightedSumSat16Variants[I(L)](v, 1, v, 1, v, 0, -1), StatusBadScale);
    EXPECT_EQ(WeightedSumSat16Variants[I(L)](v, 1, v, 1, v, 0, 1), StatusBadSize);
    EXPECT_EQ(WeightedSumSat16Variants[I(L)](nullptr, 1, v, 1, v, 0, -1), StatusNullPointer);
    EXPECT_EQ(WeightedSumRoundSat16Variants[I(L)](v, 1, v, 1, v, -1, -1), StatusBadScale);
    EXPECT_EQ(WeightedSumRoundSat16Variants[I(L)](v, 1, v, 1, nullptr, -1, -1), StatusNullPointer);
    EXPECT_EQ(AverageVectors16Variants[I(L)](v, v, v, 0), StatusBadSize);
    EXPECT_EQ(AverageVectors16Variants[I(L)](v, v, nullptr, 0), StatusNullPointer);
    int32_t x[1] = {5};
    EXPECT_EQ(InverseSqrt32Variants[I(L)](x, 0), StatusBadSize);
    EXPECT_EQ(x[0], 5);
    EXPECT_EQ(InverseSqrt32Variants[I(L)](nullptr, 0), StatusNullPointer);
    // v was also passed as the destination in the refused calls, so its old values show that they
    // stopped before writing.
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
  }
}

TEST(SpeechScaled, InverseSqrtWorkedValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    std::vector<int32_t> x = {0, -1, INT32_MIN, 1, 4, 1 << 30, INT32_MAX};
    ASSERT_EQ(InverseSqrt32Variants[I(L)](x.data(), static_cast<int32_t>(x.size())), StatusOk);
    // Inputs of zero or below give 2^30 - 1. The inputs 1, 4 and 2^30 meet the table entry clipped
    // to 32767, so 1 gives 32767 << 15 = 1073709056 and not 2^30.
    EXPECT_EQ(x, (std::vector<int32_t>{1073741823, 1073741823, 1073741823, 1073709056, 536854528, 32767, 23170}));
  }
  // Close to 2^30 / sqrt(x) over the whole range (table interpolation).
  for (int64_t v = 1; v < INT32_MAX; v = v * 3 + 1) {
    // v is 64 bits wide, so the step v * 3 + 1 can pass INT32_MAX and end the loop without
    // overflowing.
    const double want = 1073741824.0 / std::sqrt(static_cast<double>(v));
    EXPECT_NEAR(InverseSqrt32Value(static_cast<int32_t>(v)), want, want * 1e-3 + 2) << v;
  }
}

TEST(SpeechScaled, InverseSqrtTableMatchesSharedData) {
  const std::vector<int> values = qorhs::speech::testing::LoadSharedTable("InverseSqrtTable");
  // LoadSharedTable returns an empty vector when the file cannot be read, so this has to come
  // before the size check.
  QORHS_NEED(!values.empty(), "G.729 table InverseSqrtTable in tests/data/g729");
  ASSERT_EQ(values.size(), 49u);
  for (int k = 16; k <= 64; ++k) {
    EXPECT_EQ(kInverseSqrtTable[k - 16], values[static_cast<size_t>(k - 16)]);
    // The entries are 2^17 / sqrt(k) for k = 16..64. The first would be 32768, which does not fit
    // 16 bits, hence the limit of 32767; the last is 16384.
    EXPECT_EQ(kInverseSqrtTable[k - 16], std::min(32767L, std::lround(131072.0 / std::sqrt(k))));
  }
}

}  // namespace
