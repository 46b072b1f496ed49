// Filters and linear prediction of the signal-processing library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/coding/signal/signal_processing.h"

namespace {

TEST(SplFilters, AutoCorrelationScalingAndLimits) {
  int16_t zeros[8] = {0};
  int32_t r[11];
  int scale = -1;
  EXPECT_EQ(VoxSpl_AutoCorrelation(zeros, 8, 3, r, &scale), 4);
  EXPECT_EQ(scale, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i], 0);

  const int16_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(VoxSpl_AutoCorrelation(five, 5, 10, r, &scale), -1);
  // A negative order means the input length: length + 1 lags.
  EXPECT_EQ(VoxSpl_AutoCorrelation(five, 5, -1, r, &scale), 6);
  EXPECT_EQ(r[0], 55);
  EXPECT_EQ(r[1], 2 + 6 + 12 + 20);
  EXPECT_EQ(r[4], 5);
  EXPECT_EQ(r[5], 0);

  // Full-scale input is scaled so that the zero lag fits 31 bits (the peak
  // search limits -32768 to 32767).
  std::vector<int16_t> loud(160, -32768);
  EXPECT_EQ(VoxSpl_AutoCorrelation(loud.data(), 160, 2, r, &scale), 3);
  EXPECT_EQ(scale, 7);
  EXPECT_EQ(r[0], 160 * ((1 << 30) >> 7));
  EXPECT_GT(r[0], 0);
}

// Reflection coefficients of a first-order process with correlation rho.
TEST(SplFilters, LevinsonDurbinOnAKnownProcess) {
  const double rho = 0.5;
  int32_t R[5];
  for (int i = 0; i < 5; ++i) R[i] = static_cast<int32_t>(1000000 * std::pow(rho, i));
  int16_t A[5], K[4];
  ASSERT_EQ(VoxSpl_LevinsonDurbin(R, A, K, 4), 1);
  EXPECT_NEAR(K[0], -16384, 3);  // -rho in Q15
  for (int i = 1; i < 4; ++i) EXPECT_NEAR(K[i], 0, 3);
  EXPECT_EQ(A[0], 4096);
  EXPECT_NEAR(A[1], -2048, 2);  // -rho in Q12
  for (int i = 2; i < 5; ++i) EXPECT_NEAR(A[i], 0, 2);
}

TEST(SplFilters, LevinsonDurbinStopsAtTheFirstUnstableStage) {
  // r1 = 0, r2 = 0.99999: the second reflection coefficient is about -1.
  const int32_t R[4] = {1000000, 0, 999990, 0};
  int16_t A[4] = {11, 11, 11, 11};
  int16_t K[3] = {0, 0, 5};
  EXPECT_EQ(VoxSpl_LevinsonDurbin(R, A, K, 3), 0);
  EXPECT_EQ(K[0], 0);
  EXPECT_GT(std::abs(K[1]), 32750);
  EXPECT_EQ(K[2], 5);   // later stages not reached
  EXPECT_EQ(A[0], 11);  // A untouched
  EXPECT_EQ(A[1], 11);

  // The first coefficient is never tested: rho = 0.99999 gives |K[0]| above
  // the limit and still a stable result.
  const int32_t R1[3] = {1000000, 999990, 999980};
  int16_t A1[3], K1[2];
  EXPECT_EQ(VoxSpl_LevinsonDurbin(R1, A1, K1, 2), 1);
  EXPECT_LT(K1[0], -32750);
  EXPECT_EQ(A1[0], 4096);
  EXPECT_EQ(VoxSpl_LevinsonDurbin(R, A, K, 0), 0);
  EXPECT_EQ(VoxSpl_LevinsonDurbin(R, A, K, 21), 0);
}

TEST(SplFilters, ReflectionAndAutocorrelationConversionsAgree) {
  // k = {-0.5, 0.25} in Q15 gives a = {1, -0.5 + (-0.5 * 0.25), 0.25}.
  const int16_t k[2] = {-16384, 8192};
  int16_t a[3];
  VoxSpl_ReflCoefToLpc(k, 2, a);
  EXPECT_EQ(a[0], 4096);
  EXPECT_EQ(a[1], -2048 + ((-2048 * 8192) >> 15));
  EXPECT_EQ(a[2], 1024);

  const double rho = 0.5;
  int32_t R[4];
  for (int i = 0; i < 4; ++i) R[i] = static_cast<int32_t>(1000000 * std::pow(rho, i));
  int16_t K[3];
  VoxSpl_AutoCorrToReflCoef(R, 3, K);
  EXPECT_NEAR(K[0], -16384, 4);
  EXPECT_NEAR(K[1], 0, 4);
  EXPECT_NEAR(K[2], 0, 4);

  // R[0] below |R[1]|: every coefficient is zero.
  const int32_t bad[3] = {1000, -1001, 7};
  int16_t Kb[2] = {5, 5};
  VoxSpl_AutoCorrToReflCoef(bad, 2, Kb);
  EXPECT_EQ(Kb[0], 0);
  EXPECT_EQ(Kb[1], 0);
}

TEST(SplFilters, FastQ12FiltersSaturateInsteadOfWrapping) {
  // Two taps of 2.0 (Q12) on full-scale input.
  const int16_t B[2] = {8192, 8192};
  int16_t in[5] = {32767, 32767, 32767, -32768, -32768};  // in[0] is history
  int16_t out[4];
  VoxSpl_FilterMAFastQ12(in + 1, out, B, 2, 4);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], 32767);
  EXPECT_EQ(out[2], -2);  // (-8192 + 2048) >> 12
  EXPECT_EQ(out[3], -32768);

  const int16_t unity[2] = {4096, 0};
  const int16_t x[3] = {100, -200, 300};
  int16_t y[4] = {0, 0, 0, 0};  // y[0] is history
  VoxSpl_FilterMAFastQ12(x, y + 1, unity, 1, 3);
  EXPECT_EQ(y[1], 100);
  EXPECT_EQ(y[3], 300);

  // All-pole 1 / (1 - 0.5 z^-1) with a gain of 8 saturates on a full-scale step.
  const int16_t ar[2] = {32767, -2048};
  const int16_t step[3] = {32767, 32767, 32767};
  int16_t o[4] = {0, 0, 0, 0};
  VoxSpl_FilterARFastQ12(step, o + 1, ar, 2, 3);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(o[i], 32767);
  const int16_t decay[2] = {4096, -2048};
  const int16_t impulse[3] = {1000, 0, 0};
  int16_t d[4] = {0, 0, 0, 0};
  VoxSpl_FilterARFastQ12(impulse, d + 1, decay, 2, 3);
  EXPECT_EQ(d[1], 1000);
  EXPECT_EQ(d[2], 500);
  EXPECT_EQ(d[3], 250);
}

TEST(SplFilters, FilterARCarriesStateAcrossBlocks) {
  const int16_t a[3] = {4096, -4096, 2048};  // 1 / (1 - z^-1 + 0.5 z^-2)
  std::vector<int16_t> x(40);
  for (int i = 0; i < 40; ++i) x[i] = static_cast<int16_t>((i * 37 % 23 - 11) * 50);

  // Whole signal at once.
  int16_t st[2] = {0, 0}, stl[2] = {0, 0};
  std::vector<int16_t> whole(40), whole_low(40);
  ASSERT_EQ(VoxSpl_FilterAR(a, 3, x.data(), 40, st, 2, stl, 2, whole.data(), whole_low.data(), 40), 40);

  // In blocks of 1 (shorter than the state) and 13.
  int16_t st2[2] = {0, 0}, stl2[2] = {0, 0};
  std::vector<int16_t> part(40), part_low(40);
  int pos = 0;
  for (int len : {1, 13, 1, 25}) {
    ASSERT_EQ(VoxSpl_FilterAR(a, 3, x.data() + pos, len, st2, 2, stl2, 2, part.data() + pos,
                              part_low.data() + pos, len),
              len);
    pos += len;
  }
  EXPECT_EQ(part, whole);
  EXPECT_EQ(part_low, whole_low);
  EXPECT_EQ(st2[1], whole[39]);
  EXPECT_EQ(stl2[1], whole_low[39]);

  // A state too short for the filter order is refused.
  int16_t out[4], out_low[4];
  EXPECT_EQ(VoxSpl_FilterAR(a, 3, x.data(), 4, st, 1, stl, 1, out, out_low, 4), -1);
  EXPECT_EQ(VoxSpl_FilterAR(a, 3, x.data(), 4, st, 2, stl, 2, out, out_low, 3), -1);
}

TEST(SplFilters, FilterARShortBlockAppendsToOlderState) {
  const int16_t a[2] = {4096, 0};  // pass-through with one state word used
  int16_t state[4] = {1, 2, 3, 4};
  int16_t state_low[4] = {5, 6, 7, 8};
  const int16_t x[2] = {9, 10};
  int16_t out[2], low[2];
  ASSERT_EQ(VoxSpl_FilterAR(a, 2, x, 2, state, 4, state_low, 4, out, low, 2), 2);
  EXPECT_EQ(state[0], 3);
  EXPECT_EQ(state[1], 4);
  EXPECT_EQ(state[2], 9);
  EXPECT_EQ(state[3], 10);
  EXPECT_EQ(state_low[0], 7);
  EXPECT_EQ(state_low[2], 0);
}

TEST(SplFilters, DownsampleFastChecksTheInputEnd) {
  const int16_t coef[2] = {2048, 2048};
  int16_t in[10];
  for (int i = 0; i < 10; ++i) in[i] = static_cast<int16_t>(100 * i);
  int16_t out[4] = {7, 7, 7, 7};
  // delay 1, factor 3, 4 outputs: last position 1 + 9 = 10 needs 11 samples.
  EXPECT_EQ(VoxSpl_DownsampleFastC(in, 10, out, 4, coef, 2, 3, 1), -1);
  EXPECT_EQ(out[0], 7);
  ASSERT_EQ(VoxSpl_DownsampleFastC(in, 10, out, 3, coef, 2, 3, 1), 0);
  EXPECT_EQ(out[0], 50);   // (0 + 100) / 2
  EXPECT_EQ(out[1], 350);  // (300 + 400) / 2
  EXPECT_EQ(out[2], 650);
  EXPECT_EQ(VoxSpl_DownsampleFastC(in, 10, out, 0, coef, 2, 3, 1), -1);
  EXPECT_EQ(VoxSpl_DownsampleFastC(in, 10, out, 3, coef, 0, 3, 1), -1);
  // Saturation.
  const int16_t big[2] = {32767, 32767};
  const int16_t loud[3] = {32767, 32767, 32767};
  int16_t o[1];
  ASSERT_EQ(VoxSpl_DownsampleFastC(loud, 3, o, 1, big, 2, 1, 1), 0);
  EXPECT_EQ(o[0], 32767);
}

TEST(SplFilters, CrossCorrelationStepsThroughTheSecondSequence) {
  const int16_t s1[3] = {1, 2, 3};
  const int16_t s2[7] = {1, 1, 1, 2, 2, 2, 4};
  int32_t out[3];
  VoxSpl_CrossCorrelationC(out, s1, s2, 3, 3, 0, 2);
  EXPECT_EQ(out[0], 1 + 2 + 3);
  EXPECT_EQ(out[1], 1 + 4 + 6);
  EXPECT_EQ(out[2], 2 + 4 + 12);
  VoxSpl_CrossCorrelationC(out, s1, s2, 3, 1, 1, 1);
  EXPECT_EQ(out[0], 0 + 1 + 1);
}

TEST(SplFilters, HanningWindow) {
  std::vector<int16_t> w(256);
  VoxSpl_GetHanningWindow(w.data(), 256);
  for (int n = 0; n < 256; ++n) {
    const double s = std::sin(M_PI * (n + 1) / 512.0);
    EXPECT_EQ(w[n], static_cast<int16_t>(std::lround(16384 * s * s))) << n;
  }
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[4], 15);
  EXPECT_EQ(w[255], 16384);
  // Other sizes rise monotonically to the top.
  for (int size : {80, 160, 320, 600}) {
    std::vector<int16_t> v(static_cast<size_t>(size));
    VoxSpl_GetHanningWindow(v.data(), static_cast<int16_t>(size));
    for (int i = 1; i < size; ++i) EXPECT_GE(v[i], v[i - 1]);
    EXPECT_GE(v[size - 1], 16383);
  }
}

}  // namespace
