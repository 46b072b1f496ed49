// Small arithmetic.
#include "core/arith.h"

#include <plat/clock.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// A percentage is taken of the second argument, 50% of 300 being 150; a plain number ignores it.
// Null text gives 0.
TEST(TextParse, SizeOrPercent) {
  EXPECT_EQ(ParseSizeOrPercent("50%", 300), 150);
  EXPECT_EQ(ParseSizeOrPercent("120", 300), 120);
  EXPECT_EQ(ParseSizeOrPercent("50%", 0), 0);
  EXPECT_EQ(ParseSizeOrPercent(nullptr, 300), 0);
}

TEST(TextNumbers, Percents) {
  EXPECT_EQ(PercentOf(1, 3), 33);
  EXPECT_EQ(PercentOf(0, 3), 0);
  EXPECT_EQ(PercentOf(3, 0), 0);
  EXPECT_EQ(PercentOf(-1, 3), 0);
  // The true result, 200000000000, doesn't fit an int and is held at INT_MAX.
  EXPECT_EQ(PercentOf(2000000000, 1), INT_MAX);
  EXPECT_EQ(PercentValue(25, 200), 50);
  EXPECT_EQ(PercentValue(-25, 200), 0);
  // The sign is dropped first: 200 less 25% is 150. The magnitude of INT_MIN is one more than
  // INT_MAX, hence the limit below.
  EXPECT_EQ(ReduceByPercent(-200, 25), 150);
  EXPECT_EQ(ReduceByPercent(INT_MIN, 0), INT_MAX);
  // 15 lies 5 of 10 steps into the range. Values outside are held to 0 and 100, and an empty range
  // gives 0 instead of dividing by zero.
  EXPECT_EQ(PercentBetween(15, 10, 20), 50);
  EXPECT_EQ(PercentBetween(5, 10, 20), 0);
  EXPECT_EQ(PercentBetween(25, 10, 20), 100);
  EXPECT_EQ(PercentBetween(5, 10, 10), 0);
}

TEST(TextNumbers, Decibels) {
  EXPECT_DOUBLE_EQ(PercentToDecibels(100), 0);
  // 20 * log10(0.5) is about -6.02. Zero has no finite logarithm, so it gets fixed answers below.
  EXPECT_NEAR(PercentToDecibels(50), -6.0206, 1e-4);
  EXPECT_DOUBLE_EQ(PercentToDecibels(0), 100);
  EXPECT_NEAR(DecibelsToPercent(-6.0206), 50, 1e-3);
  EXPECT_DOUBLE_EQ(RatioToDecibels(0, 5), -90);
  EXPECT_NEAR(RatioToDecibels(10, 1), 20, 1e-9);
  EXPECT_NEAR(DecibelsToSample(0), 32767, 1e-9);
}

TEST(TextNumbers, BitsAndRounding) {
  struct Case {
    // Past 0x80000000 the next power would be 2^32, which a DWORD can't hold, so the answer is 0.
    DWORD n, p;
  } pow2[] = {{0, 0}, {1, 1}, {3, 4}, {4, 4}, {1000, 1024}, {0x80000000u, 0x80000000u}, {0x80000001u, 0}};
  for (auto& c : pow2) EXPECT_EQ(NextPowerOfTwo(c.n), c.p) << c.n;
  EXPECT_DOUBLE_EQ(RoundHalfAway(2.5), 3);
  EXPECT_DOUBLE_EQ(RoundHalfAway(-2.5), -3);
  EXPECT_DOUBLE_EQ(RoundHalfAway(2.4), 2);
  // Doubles this large have no fraction bits, so rounding must hand the value back unchanged.
  EXPECT_DOUBLE_EQ(RoundHalfAway(9007199254740993.0), 9007199254740993.0);
  DWORD v = 0;
  EXPECT_EQ(SetBit(31, &v, TRUE), 0x80000000u);
  EXPECT_TRUE(IsBitSet(31, v));
  EXPECT_EQ(SetBit(31, &v, FALSE), 0u);
  // Bits are numbered 0 to 31; outside that range nothing is set and nothing reads as set.
  EXPECT_EQ(SetBit(32, &v, TRUE), 0u);
  EXPECT_FALSE(IsBitSet(-1, 0xFFFFFFFFu));
}

}  // namespace
