/*
 * Checks fixed-point helpers against worked values at the edges of their ranges, where saturation,
 * ties and negative operands decide the result. The tests share no state and can run in any order.
 */
#include "speech/fixed.h"

#include <gtest/gtest.h>

namespace {
using namespace qorhs::speech::fx;

TEST(SpeechFixed, NormalisationCounts) {
  EXPECT_EQ(Norm32(0), 0);
  EXPECT_EQ(Norm32(1), 30);
  // -1 can shift left 31 times and end at INT32_MIN, whereas 1 stops after 30 at 0x40000000. Zero
  // has no leading bit to place and counts as 0.
  EXPECT_EQ(Norm32(-1), 31);
  EXPECT_EQ(Norm32(0x40000000), 0);
  EXPECT_EQ(Norm32(INT32_MIN), 0);
  EXPECT_EQ(Norm32(-0x40000000), 1);
  EXPECT_EQ(Norm32(0x3FFFFFFF), 1);
  EXPECT_EQ(Norm16(0), 0);
  EXPECT_EQ(Norm16(1), 14);
  EXPECT_EQ(Norm16(-32768), 0);
}

TEST(SpeechFixed, Round16) {
  EXPECT_EQ(Round16(0x7FFF8000), 32767);
  EXPECT_EQ(Round16(0x7FFF7FFF), 32767);  // (0x7FFF7FFF + 32768) >> 16
  EXPECT_EQ(Round16(INT32_MAX), 32767);
  EXPECT_EQ(Round16(0x00008000), 1);
  EXPECT_EQ(Round16(0x00007FFF), 0);
  EXPECT_EQ(Round16(-0x8000), 0);   // ties go up
  EXPECT_EQ(Round16(-0x8001), -1);
  EXPECT_EQ(Round16(INT32_MIN), -32768);
}

TEST(SpeechFixed, Mpy32) {
  // Each operand splits into a high half of 32767 and a 15-bit low half of 32767: 2 * (32767 *
  // 32767 + 32766 + 32766) = 0x7FFFFFFA.
  EXPECT_EQ(Mpy32(0x7FFFFFFF, 0x7FFFFFFF), 0x7FFFFFFA);
  EXPECT_EQ(Mpy32(0x40000000, 0x40000000), 0x20000000);  // 0.5 * 0.5 in Q31
  EXPECT_EQ(Mpy32(0x40000000, -0x40000000), -0x20000000);
  EXPECT_EQ(Mpy32(0, 0x7FFFFFFF), 0);
  // -1.0 * -1.0 saturates instead of wrapping to -1.0.
  EXPECT_EQ(Mpy32(INT32_MIN, INT32_MIN), INT32_MAX);
  // The split drops the lowest bit, so INT32_MIN + 1 acts like INT32_MIN and saturates too.
  EXPECT_EQ(Mpy32(INT32_MIN + 1, INT32_MIN), INT32_MAX);
  EXPECT_EQ(Mpy32By16(0x40000000, 16384), 0x20000000);  // 0.5 (Q31) * 0.5 (Q15)
  EXPECT_EQ(Mpy32By16(INT32_MIN, -32768), INT32_MAX);
  EXPECT_EQ(Mpy32By16(0x7FFFFFFF, 32767), 2 * (32767 * 32767 + ((32767 * 32767) >> 15)));
}

TEST(SpeechFixed, RoundingHelpers) {
  // Half to even.
  EXPECT_EQ(RoundHalfEven64(1, 1), 0);
  EXPECT_EQ(RoundHalfEven64(3, 1), 2);
  EXPECT_EQ(RoundHalfEven64(5, 1), 2);
  EXPECT_EQ(RoundHalfEven64(-1, 1), 0);
  EXPECT_EQ(RoundHalfEven64(-3, 1), -2);
  EXPECT_EQ(RoundHalfEven64(6, 2), 2);
  EXPECT_EQ(RoundHalfEven64(-6, 2), -2);
  EXPECT_EQ(RoundHalfEven64(int64_t{1} << 36, 36), 1);
  EXPECT_EQ(Mult16(-32768, -32768), 32767);
  EXPECT_EQ(Mult16(16384, 16384), 8192);
  EXPECT_EQ(MacSat32(INT32_MAX - 1, 1, 1), INT32_MAX);
  EXPECT_EQ(Sat2(1073741823), 2147483646);
  EXPECT_EQ(Sat2(1073741824), INT32_MAX);
  // Doubling -2^30 gives exactly INT32_MIN, so this fits; one less saturates.
  EXPECT_EQ(Sat2(-1073741824), INT32_MIN);
  EXPECT_EQ(Sat2(-1073741825), INT32_MIN);
  EXPECT_EQ(RoundingTerm(0), 0);
  EXPECT_EQ(RoundingTerm(15), 16384);
  EXPECT_EQ(ArgLow16(0x10001), 1);
  EXPECT_EQ(ArgLow16(0x18000), -32768);
}

}  // namespace
