// iSAC upper-band LPC transforms: round trips, quantiser limits and
// halfway values, and the bandwidth check.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/coding/isac/ub_lpc.h"

namespace {

// Exercises the iSAC upper-band LPC helpers on their own: transforms that must undo each other,
// quantisers at and beyond their limits, and refusal of an unsupported bandwidth. The bandwidth
// argument selects the vector length, 8 values for 12 and 16 values for 16. Mean removal, the log
// and linear conversions and the quantisers work in place, while the decorrelating and correlating
// steps write to a second array. A chain is undone in reverse order, last step first.
TEST(IsacUbLpc, DecorrelateThenCorrelateReturnsInput) {
  std::mt19937 g(12);
  std::uniform_real_distribution<double> d(-2.0, 2.0);
  for (int16_t bw : {12, 16}) {
    const int n = bw == 12 ? 8 : 16;
    // The round trip for bandwidth 16 is held only to 1e-5, so code that uses it must not count on
    // exact recovery.
    const double tol = bw == 12 ? 1e-12 : 1e-5;
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> x(static_cast<size_t>(n)), a(16), b(16), c(16), y(16);
      for (auto& v : x) v = d(g);
      // The mean is removed in place, so a copy goes in and x stays for the final comparison.
      std::vector<double> m = x;
      ASSERT_EQ(VoxIsac_RemoveLarMeanUb(m.data(), bw), 0);
      ASSERT_EQ(VoxIsac_DecorrelateLarIntra(m.data(), a.data(), bw), 0);
      ASSERT_EQ(VoxIsac_DecorrelateLarInter(a.data(), b.data(), bw), 0);
      // Inter was applied last and so is undone first; swapping these two calls would not give the
      // input back.
      ASSERT_EQ(VoxIsac_CorrelateLarInter(b.data(), c.data(), bw), 0);
      ASSERT_EQ(VoxIsac_CorrelateLarIntra(c.data(), y.data(), bw), 0);
      ASSERT_EQ(VoxIsac_AddLarMeanUb(y.data(), bw), 0);
      for (int i = 0; i < n; ++i) EXPECT_NEAR(y[static_cast<size_t>(i)], x[static_cast<size_t>(i)], tol) << bw;
    }
  }
  // Gains: log, decorrelate, correlate, linear.
  double gains[6] = {0.01, 0.05, 0.2, 0.03, 0.5, 0.001};
  double l[6], dc[6], cc[6];
  for (int i = 0; i < 6; ++i) l[i] = gains[i];
  VoxIsac_LpcGainToLogUb(l);
  VoxIsac_DecorrelateLpcGainUb(l, dc);
  VoxIsac_CorrelateLpcGainUb(dc, cc);
  VoxIsac_LpcGainToLinearUb(cc);
  // The gains span 0.001 to 0.5, so the tolerance is relative: an absolute one fit for 0.5 would
  // say little about 0.001.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(cc[i], gains[i], gains[i] * 1e-5);
  double one[6];
  // The log form has an offset taken out: a gain of exp(-3.3822), about 0.034, must map to 0.
  for (double& v : one) v = std::exp(-3.3822);
  VoxIsac_LpcGainToLogUb(one);
  for (double v : one) EXPECT_NEAR(v, 0.0, 1e-15);
}

TEST(IsacUbLpc, QuantiserLimitsAndHalfway) {
  double data[8];
  int32_t idx[8];
  for (double& v : data) v = -100.0;
  ASSERT_EQ(VoxIsac_QuantizeLarUb(data, idx, 12), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(idx[i], 0);
  // The quantiser overwrites its input with the reconstructed value, here the lowest level of
  // element 0.
  EXPECT_DOUBLE_EQ(data[0], -0.9);
  for (double& v : data) v = 100.0;
  ASSERT_EQ(VoxIsac_QuantizeLarUb(data, idx, 12), 0);
  // Highest index of each element, so element 0 has 13 levels from -0.9 to 0.9 in steps of 0.15.
  // Larger input stays at the top index.
  const int32_t top[8] = {12, 14, 18, 26, 18, 23, 31, 47};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(idx[i], top[i]);
  EXPECT_NEAR(data[0], -0.9 + 0.15 * 12, 1e-12);
  // Halfway between reconstruction values 1 and 2 of element 0: upper index.
  data[0] = -0.9 + 0.15 * 1.5;
  // -0.675 lies midway between -0.75 (index 1) and -0.6 (index 2). Ties go up.
  ASSERT_EQ(VoxIsac_QuantizeLarUb(data, idx, 12), 0);
  EXPECT_EQ(idx[0], 2);
  // Dequantising gives back what the quantiser left in the data.
  double rebuilt[8];
  ASSERT_EQ(VoxIsac_DequantizeLarUb(idx, rebuilt, 12), 0);
  // Exact equality on purpose: a decoder rebuilding from the indices must get the same doubles the
  // encoder went on with.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rebuilt[i], data[i]);
  // Gains: the largest index of the last gain is 169; a value that is not a
  // number takes index 0.
  double gd[6] = {0, 0, 0, 0, 0, 1e9};
  int32_t gi[6];
  // Converting NaN to an integer is undefined in C++, so the quantiser has to catch it before it
  // computes an index.
  gd[0] = std::nan("");
  VoxIsac_QuantizeLpcGainUb(gd, gi);
  EXPECT_EQ(gi[5], 169);
  EXPECT_EQ(gi[0], 0);
  double gr[6];
  VoxIsac_DequantizeLpcGainUb(gi, gr);
  // NaN is unequal to itself, so this also proves that gd[0] was replaced by a real level.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gr[i], gd[i]);
}

TEST(IsacUbLpc, UnknownBandwidthLeavesDataUntouched) {
  double data[16], out[16];
  int32_t idx[16];
  for (int i = 0; i < 16; ++i) {
    // Distinct fill values, so a write to any of the three arrays before the refusal shows up
    // below.
    data[i] = i;
    out[i] = -7.0;
    idx[i] = -9;
  }
  // 8 is a bandwidth the codec does run at, but these helpers accept only 12 and 16.
  EXPECT_EQ(VoxIsac_RemoveLarMeanUb(data, 8), -1);
  EXPECT_EQ(VoxIsac_AddLarMeanUb(data, 8), -1);
  EXPECT_EQ(VoxIsac_DecorrelateLarIntra(data, out, 8), -1);
  EXPECT_EQ(VoxIsac_CorrelateLarIntra(data, out, 8), -1);
  EXPECT_EQ(VoxIsac_DecorrelateLarInter(data, out, 8), -1);
  EXPECT_EQ(VoxIsac_CorrelateLarInter(data, out, 8), -1);
  EXPECT_EQ(VoxIsac_QuantizeLarUb(data, idx, 8), -1);
  EXPECT_EQ(VoxIsac_DequantizeLarUb(idx, out, 8), -1);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(data[i], i);
    EXPECT_EQ(out[i], -7.0);
    EXPECT_EQ(idx[i], -9);
  }
}

}  // namespace
