/*
 * Checks the 16-bit and 32-bit fixed-point helpers with exact values at and just past the limits,
 * where wrapping and saturating forms give different results.
 */
#include <plat/fixed.h>
#include <gtest/gtest.h>

using namespace plat::fx;

TEST(Fixed, WrapAndSaturateAtTheLimits) {
  EXPECT_EQ(WrapAdd32(kMax32, 1), kMin32);
  EXPECT_EQ(WrapSub32(kMin32, 1), kMax32);
  EXPECT_EQ(WrapNeg32(kMin32), kMin32);
  EXPECT_EQ(Low16(0x18000), -32768);
  EXPECT_EQ(Low16(-1), -1);
  EXPECT_EQ(Sat16(40000), 32767);
  EXPECT_EQ(Sat16(-40000), -32768);
  EXPECT_EQ(SatAdd32(kMax32, 1), kMax32);
  EXPECT_EQ(SatSub32(kMin32, 1), kMin32);
  EXPECT_EQ(SatNeg16(-32768), 32767);
  EXPECT_EQ(SatAbs32(kMin32), kMax32);
}

TEST(Fixed, ShiftsAndNorms) {
  // The right shift rounds down, so -5 gives -3, not -2; counts past the width leave only the
  // sign.
  EXPECT_EQ(Shr32(-5, 1), -3);
  EXPECT_EQ(Shr32(-5, 40), -1);
  EXPECT_EQ(Shr16(5, 20), 0);
  EXPECT_EQ(SatShl32(0x40000000, 1), kMax32);
  EXPECT_EQ(SatShl32(-0x40000001, 1), kMin32);
  EXPECT_EQ(SatShl16(0x4000, 1), 32767);
  EXPECT_EQ(WrapShl32(-1, 4), -16);
  // Norm32 counts the left shifts that still fit: 1 << 30 does, and -1 reaches kMin32 after 31.
  // Zero gives 0.
  const struct { int32_t v; int n32; } cases[] = {
      {0, 0}, {1, 30}, {-1, 31}, {kMax32, 0}, {kMin32, 0}, {0x4000, 16}, {-0x4000, 17}};
  for (auto c : cases) EXPECT_EQ(Norm32(c.v), c.n32) << c.v;
  EXPECT_EQ(Norm16(1), 14);
  EXPECT_EQ(Norm16(-32768), 0);
  EXPECT_EQ(Norm16(-1), 15);
  EXPECT_EQ(Norm16(0), 0);
}
