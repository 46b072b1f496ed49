// The small vector kernels called directly by primitive bodies.
#include "speech/vector_aux.h"

#include <gtest/gtest.h>

#include <vector>
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using W = std::vector<int32_t>;
using speechtest::I;

// Shifts arithmetically at each level in kAllLevels, with the variant picked from the table
// through I(L). The rejected calls come first because they must leave v as it was, which the
// comparison after the shift by 0 confirms.
TEST(SpeechVectorAux, ShiftRight32) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    W v = {-5, 7, 0, -9};
    EXPECT_EQ(ShiftRightVectorInPlace32Variants[I(L)](-1, v.data(), 4), StatusBadShift);
    // Two faults in one call show the order of the checks: null pointer before length here, length
    // before shift on the next line.
    EXPECT_EQ(ShiftRightVectorInPlace32Variants[I(L)](-1, nullptr, 4), StatusNullPointer);
    EXPECT_EQ(ShiftRightVectorInPlace32Variants[I(L)](-1, v.data(), 0), StatusBadSize);
    EXPECT_EQ(ShiftRightVectorInPlace32Variants[I(L)](0, v.data(), 4), StatusOk);
    EXPECT_EQ(v, (W{-5, 7, 0, -9}));
    // Counts of 31 and 40 both leave only the sign: -5 and -9 become -1, 7 and 0 become 0.
    for (int32_t s : {31, 40}) {
      W w = v;
      ShiftRightVectorInPlace32Variants[I(L)](s, w.data(), 4);
      EXPECT_EQ(w, (W{-1, 0, 0, -1}));
    }
    W w = v;
    ShiftRightVectorInPlace32Variants[I(L)](3, w.data(), 4);
    // The shift rounds toward minus infinity: -9 / 8 = -1.125 gives -2, where a truncating
    // division would give -1.
    EXPECT_EQ(w[3], -2);
  }
}

TEST(SpeechVectorAux, MinimumWithIndex) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    int16_t m = 0;
    int32_t idx = -1;
    const V a = {5, -3, 7, -3};
    EXPECT_EQ(MinimumWithIndex16Variants[I(L)](a.data(), 4, &m, &idx), StatusOk);
    EXPECT_EQ(m, -3); EXPECT_EQ(idx, 1);
    const V same(100, 42);
    MinimumWithIndex16Variants[I(L)](same.data(), 100, &m, &idx);
    EXPECT_EQ(idx, 0);
    V last(40, 10);
    last[39] = -10;
    MinimumWithIndex16Variants[I(L)](last.data(), 40, &m, &idx);
    EXPECT_EQ(m, -10); EXPECT_EQ(idx, 39);
    V big(9000, 100);  // minimum repeated across 4096-value blocks: the first wins
    // The -6 at index 6 leads through the first 4096 values and must give way to the -7 at 5000;
    // the equal -7 at 8000 must not move the index.
    big[5000] = -7; big[8000] = -7; big[6] = -6;
    MinimumWithIndex16Variants[I(L)](big.data(), 9000, &m, &idx);
    EXPECT_EQ(m, -7); EXPECT_EQ(idx, 5000);
    idx = 77;
    // The index pointer is optional. m still held -7 from the call before, so reading -3 shows
    // that the minimum is written without it.
    EXPECT_EQ(MinimumWithIndex16Variants[I(L)](a.data(), 4, &m, nullptr), StatusOk);
    EXPECT_EQ(m, -3); EXPECT_EQ(idx, 77);
    EXPECT_EQ(MinimumWithIndex16Variants[I(L)](a.data(), 0, &m, &idx), StatusBadSize);
    EXPECT_EQ(MinimumWithIndex16Variants[I(L)](a.data(), 0, nullptr, &idx), StatusNullPointer);
  }
}

TEST(SpeechVectorAux, ScaleVector) {
  // Takes v by value, so the in-place kernel changes a copy that is then returned. Expected
  // results are value * f / 2^s, with ties to even, saturated to 16 bits.
  auto scale = [](V v, int32_t f, int32_t s) {
    EXPECT_EQ(ScaleVectorInPlace16Variants[0](f, v.data(), static_cast<int32_t>(v.size()), s), StatusOk);
    return v;
  };
  EXPECT_EQ(scale({5, 1}, 3, 1), (V{8, 2}));
  // Ties go to the even neighbour on both sides of zero: 2.5 gives 2, -2.5 gives -2 and -3.5 gives
  // -4.
  EXPECT_EQ(scale({5, -5, -7}, 1, 1), (V{2, -2, -4}));
  EXPECT_EQ(scale({-32768}, -32768, 0), (V{32767}));
  // 2^30 / 2^15 = 32768 is one past the int16_t maximum, so it clamps.
  EXPECT_EQ(scale({-32768}, -32768, 15), (V{32767}));
  EXPECT_EQ(scale({-32768}, -32768, 30), (V{1}));
  // 2^30 / 2^31 = 0.5 is a tie and goes to the even 0.
  EXPECT_EQ(scale({-32768}, -32768, 31), (V{0}));
  // A negative scale multiplies: 2 * 2^15 = 65536 clamps, as does its negative.
  EXPECT_EQ(scale({1, -1}, 2, -15), (V{32767, -32768}));
  EXPECT_EQ(scale({3, 0, -3}, 1, -16), (V{32767, 0, -32768}));
  EXPECT_EQ(scale({3, -4}, 0, 5), (V{0, 0}));
  EXPECT_EQ(scale({3, -4}, 0x10000, -3), (V{0, 0}));  // factor is the low half: 0
  EXPECT_EQ(scale({3, -4}, 1, 0), (V{3, -4}));
  EXPECT_EQ(ScaleVectorInPlace16Variants[0](1, nullptr, 0, 0), StatusNullPointer);
}

TEST(SpeechVectorAux, AddAbsMaxAbs) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V acc = {30000, -30000};
    const V src = {10000, -10000};
    EXPECT_EQ(AddVectorInPlaceSat16Variants[I(L)](src.data(), acc.data(), 2), StatusOk);
    EXPECT_EQ(acc, (V{32767, -32768}));
    EXPECT_EQ(AddVectorInPlaceSat16Variants[I(L)](src.data(), acc.data(), 0), StatusBadSize);
    EXPECT_EQ(acc, (V{32767, -32768}));
    V a = {-32768, -1, 0, 5}, d(4, 9);
    EXPECT_EQ(AbsVectorSat16Variants[I(L)](a.data(), d.data(), 4), StatusOk);
    EXPECT_EQ(d, (V{32767, 1, 0, 5}));
    // Source and destination may be the same buffer.
    EXPECT_EQ(AbsVectorSat16Variants[I(L)](a.data(), a.data(), 4), StatusOk);
    EXPECT_EQ(a, d);
    int32_t mx = -1;
    const W m1 = {INT32_MIN}, m2 = {3, -7, 5}, m3 = {0};
    MaxAbsValue32Variants[I(L)](m1.data(), 1, &mx);
    EXPECT_EQ(mx, INT32_MAX);
    MaxAbsValue32Variants[I(L)](m2.data(), 3, &mx);
    EXPECT_EQ(mx, 7);
    MaxAbsValue32Variants[I(L)](m3.data(), 1, &mx);
    EXPECT_EQ(mx, 0);
    EXPECT_EQ(MaxAbsValue32Variants[I(L)](m3.data(), 1, nullptr), StatusNullPointer);
  }
}

TEST(SpeechVectorAux, CorrelationLags) {
  // y is read from index -(lags - 1).
  V x = {16384, 16384, 16384, 16384};
  V ybuf = {1, 16384, 16384, 16384, 16384};
  int32_t out[2] = {0, 0};
  // ybuf + 1 leaves one earlier sample for lag 1 to read. The sum is doubled before it is clamped,
  // so 2 * 2^30 = 2^31 becomes INT32_MAX.
  CorrelationLagsSatVariants[0](x.data(), ybuf.data() + 1, 4, out, 2);
  EXPECT_EQ(out[0], INT32_MAX);                        // 4 * 2^28 = 2^30
  EXPECT_EQ(out[1], 2 * (3 * (1 << 28) + 16384));      // reads y[-1]
  V neg = {-16384, -16384, -16384, -16384};
  CorrelationLagsSatVariants[0](neg.data(), ybuf.data() + 1, 4, out, 1);
  EXPECT_EQ(out[0], INT32_MIN);                        // -2^30 exactly: 2s
  // The added pair contributes -1, taking the doubled sum to -2^31 - 2. data() is fetched again
  // below because push_back may reallocate.
  neg.push_back(-1); ybuf.push_back(1);
  CorrelationLagsSatVariants[0](neg.data(), ybuf.data() + 1, 5, out, 1);
  EXPECT_EQ(out[0], INT32_MIN);                        // below -2^30
  out[0] = 9;
  // With length 0 the lag is still written, as an empty sum of 0; with 0 lags, below, out is not
  // touched.
  CorrelationLagsSatVariants[0](x.data(), ybuf.data() + 1, 0, out, 1);
  EXPECT_EQ(out[0], 0);
  out[0] = 9;
  CorrelationLagsSatVariants[0](x.data(), ybuf.data() + 1, 4, out, 0);
  EXPECT_EQ(out[0], 9);
}

}  // namespace
