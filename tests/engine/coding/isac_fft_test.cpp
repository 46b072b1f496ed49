// iSAC FFT against a direct long-double DFT, round trips, scaling, the list
// form of the dimensions and the failure limits.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/coding/isac/fft.h"

namespace {

// Compares VoxIsac_Fft with a DFT summed straight from its definition and with results known by
// hand, then checks which arguments make it fail. DirectDft supplies the reference for
// one-dimensional transforms, while the two-dimensional test sums its own. The transform
// overwrites its input, so references and copies are taken before each call. Every test gets a new
// fixture and so a new state, which is then reused by all the calls inside that test.
void DirectDft(const std::vector<double>& re, const std::vector<double>& im, int sign, std::vector<double>& out_re,
               std::vector<double>& out_im) {
  const size_t n = re.size();
  out_re.assign(n, 0.0);
  out_im.assign(n, 0.0);
  const long double two_pi = 6.283185307179586476925286766559L;
  for (size_t k = 0; k < n; ++k) {
    long double sr = 0, si = 0;
    for (size_t j = 0; j < n; ++j) {
      // The exponential repeats every n steps, so j * k is reduced first to keep the angle within
      // one turn and its rounding error small. For n = 240 and j = k = 239, the product 57121
      // reduces to 1, an angle of 1/240 turn instead of about 238 turns.
      const long double a = sign * two_pi * static_cast<long double>((j * k) % n) / static_cast<long double>(n);
      sr += re[j] * std::cos(a) - im[j] * std::sin(a);
      si += re[j] * std::sin(a) + im[j] * std::cos(a);
    }
    out_re[k] = static_cast<double>(sr);
    out_im[k] = static_cast<double>(si);
  }
}

class IsacFft : public ::testing::Test {
 protected:
  // One state serves calls of different lengths and signs, so values left by an earlier transform
  // must not disturb a later one.
  std::unique_ptr<IsacFftState> state_ = std::make_unique<IsacFftState>();
};

TEST_F(IsacFft, MatchesDirectDftForManyLengths) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1000.0, 1000.0);
  // The lengths mix powers of two, small odd primes, repeated odd factors (9, 25, 49) and the
  // larger prime 11, in 77 = 7 * 11 and 242 = 2 * 11 * 11.
  for (int n : {2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 25, 30, 49, 60, 64, 77, 120, 128, 210, 240, 242, 256, 480}) {
    for (int sign : {-1, 1}) {
      std::vector<double> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        re[static_cast<size_t>(i)] = u(rng);
        im[static_cast<size_t>(i)] = u(rng);
      }
      std::vector<double> ref_re, ref_im;
      DirectDft(re, im, sign, ref_re, ref_im);
      // The error limit follows the largest bin, because rounding error grows with the size of the
      // whole spectrum; a nearly empty bin could not meet a limit relative to itself.
      double peak = 0;
      for (int i = 0; i < n; ++i) peak = std::max(peak, std::hypot(ref_re[static_cast<size_t>(i)], ref_im[static_cast<size_t>(i)]));
      const int dims[1] = {n};
      ASSERT_EQ(VoxIsac_Fft(1, dims, re.data(), im.data(), sign, 1, state_.get()), 0) << n;
      for (int i = 0; i < n; ++i) {
        ASSERT_NEAR(re[static_cast<size_t>(i)], ref_re[static_cast<size_t>(i)], 1e-12 * peak) << n << " " << i;
        ASSERT_NEAR(im[static_cast<size_t>(i)], ref_im[static_cast<size_t>(i)], 1e-12 * peak) << n << " " << i;
      }
    }
  }
}

TEST_F(IsacFft, ImpulseGivesAllOnes) {
  std::vector<double> re(240, 0.0), im(240, 0.0);
  // With only x[0] = 1, each bin is 1 * e^0, so the real parts are 1 and the imaginary parts 0.
  re[0] = 1.0;
  const int dims[1] = {240};
  ASSERT_EQ(VoxIsac_Fft(1, dims, re.data(), im.data(), -1, 1, state_.get()), 0);
  for (int i = 0; i < 240; ++i) {
    EXPECT_NEAR(re[static_cast<size_t>(i)], 1.0, 1e-15);
    EXPECT_NEAR(im[static_cast<size_t>(i)], 0.0, 1e-15);
  }
}

TEST_F(IsacFft, ForwardThenInverseReturnsInput) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> u(-32768.0, 32767.0);
  std::vector<double> re(240), im(240);
  for (auto& x : re) x = u(rng);
  for (auto& x : im) x = u(rng);
  const std::vector<double> re0 = re, im0 = im;
  const int dims[1] = {240};
  ASSERT_EQ(VoxIsac_Fft(1, dims, re.data(), im.data(), -1, 1, state_.get()), 0);
  // Two unscaled transforms would return the input multiplied by 240, so the inverse divides by
  // 240.
  ASSERT_EQ(VoxIsac_Fft(1, dims, re.data(), im.data(), 1, 240, state_.get()), 0);
  for (size_t i = 0; i < 240; ++i) {
    EXPECT_NEAR(re[i], re0[i], 1e-9);
    EXPECT_NEAR(im[i], im0[i], 1e-9);
  }
  // Negative scaling divides by the number of points.
  ASSERT_EQ(VoxIsac_Fft(1, dims, re.data(), im.data(), -1, 1, state_.get()), 0);
  // This second round trip starts from the output of the first, so the limit below covers the
  // rounding of both.
  ASSERT_EQ(VoxIsac_Fft(1, dims, re.data(), im.data(), 1, -1, state_.get()), 0);
  for (size_t i = 0; i < 240; ++i) EXPECT_NEAR(re[i], re0[i], 1e-9);
}

TEST_F(IsacFft, SingleOrNoPointsAndListForm) {
  // Only element 0 gets the written value. A one-point transform is the identity, hence the exact
  // comparisons.
  double re[240] = {3.5}, im[240] = {-2.0};
  const int one[1] = {1};
  EXPECT_EQ(VoxIsac_Fft(1, one, re, im, -1, 1, state_.get()), 0);
  EXPECT_EQ(re[0], 3.5);
  EXPECT_EQ(im[0], -2.0);
  // {240, 0} with a count of 0 is one dimension of 240 points.
  for (int i = 0; i < 240; ++i) {
    re[i] = 0.0;
    im[i] = 0.0;
  }
  // A single 1 at index 1 gives bin k the value e^{-2 pi i k / 240}, so bin 60 is a quarter turn.
  re[1] = 1.0;
  const int list[2] = {240, 0};
  ASSERT_EQ(VoxIsac_Fft(0, list, re, im, -1, 1, state_.get()), 0);
  EXPECT_NEAR(re[60], 0.0, 1e-12);   // e^{-i pi/2}
  EXPECT_NEAR(im[60], -1.0, 1e-12);
}

TEST_F(IsacFft, TwoDimensionsAndStride) {
  // A 6 x 5 transform equals the direct 2-D DFT; stride 2 leaves the gaps.
  const int d0 = 6, d1 = 5;
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // The data sits at even indices; the 7.0 at odd indices marks the gaps that a stride of 2 must
  // skip.
  std::vector<double> re(2 * d0 * d1, 7.0), im(2 * d0 * d1, 7.0);
  std::vector<double> xr(d0 * d1), xi(d0 * d1);
  for (int i = 0; i < d0 * d1; ++i) {
    xr[static_cast<size_t>(i)] = re[static_cast<size_t>(2 * i)] = u(rng);
    xi[static_cast<size_t>(i)] = im[static_cast<size_t>(2 * i)] = u(rng);
  }
  const int dims[2] = {d0, d1};
  // The sign of -2 gives the direction and its magnitude the step between points.
  ASSERT_EQ(VoxIsac_Fft(2, dims, re.data(), im.data(), -2, 1, state_.get()), 0);
  for (int k1 = 0; k1 < d1; ++k1) {
    for (int k0 = 0; k0 < d0; ++k0) {
      double sr = 0, si = 0;
      for (int j1 = 0; j1 < d1; ++j1) {
        for (int j0 = 0; j0 < d0; ++j0) {
          const double a = -6.283185307179586 * (static_cast<double>(j0 * k0) / d0 + static_cast<double>(j1 * k1) / d1);
          // The first dimension varies fastest. On output, k0 = 1 and k1 = 2 is point 13, found at
          // index 26 because of the stride.
          const size_t at = static_cast<size_t>(j0 + d0 * j1);
          sr += xr[at] * std::cos(a) - xi[at] * std::sin(a);
          si += xr[at] * std::sin(a) + xi[at] * std::cos(a);
        }
      }
      const size_t out = static_cast<size_t>(2 * (k0 + d0 * k1));
      EXPECT_NEAR(re[out], sr, 1e-12);
      EXPECT_NEAR(im[out], si, 1e-12);
      EXPECT_EQ(re[out + 1], 7.0);
    }
  }
}

TEST_F(IsacFft, Failures) {
  double re[4] = {1, 2, 3, 4}, im[4] = {0, 0, 0, 0};
  const int bad[2] = {4, -1};
  EXPECT_EQ(VoxIsac_Fft(2, bad, re, im, -1, 1, state_.get()), -1);
  EXPECT_EQ(re[0], 1.0);  // nothing changed
  const int list_neg[3] = {4, -3, 0};
  EXPECT_EQ(VoxIsac_Fft(0, list_neg, re, im, -1, 1, state_.get()), -1);
  // A factor larger than the permitted maximum.
  EXPECT_EQ(VoxIsac_FftMixedRadix(re, im, 4, 4, 4, -1, 1, 3, state_.get()), 0);  // radix 4 is always allowed
  double r7[7] = {0}, i7[7] = {0};
  // The two limits before the state are each set below the prime factor 7 in turn, and either one
  // alone must make the call fail.
  EXPECT_EQ(VoxIsac_FftMixedRadix(r7, i7, 7, 7, 7, -1, 5, 7, state_.get()), -1);
  EXPECT_EQ(VoxIsac_FftMixedRadix(r7, i7, 7, 7, 7, -1, 7, 5, state_.get()), -1);
  // 2^24 has twelve factors of 4.
  EXPECT_EQ(VoxIsac_FftMixedRadix(re, im, 1 << 24, 1 << 24, 1 << 24, -1, 1 << 24, 1 << 24, state_.get()), -1);
}

TEST_F(IsacFft, FactorsOf240) {
  double re[240] = {0}, im[240] = {0};
  const int dims[1] = {240};
  // The transform leaves its factorisation in the state: 240 = 4 * 3 * 5 * 4, with the squared
  // factor 4 split to both ends and the remaining 3 and 5 between.
  ASSERT_EQ(VoxIsac_Fft(1, dims, re, im, -1, 1, state_.get()), 0);
  EXPECT_EQ(state_->factors[0], 4);
  EXPECT_EQ(state_->factors[1], 3);
  EXPECT_EQ(state_->factors[2], 5);
  EXPECT_EQ(state_->factors[3], 4);
}

}  // namespace
