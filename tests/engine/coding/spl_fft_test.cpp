// Fixed-point FFT: argument limits, bit reversal, twiddle table values and
// the forward/inverse round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/coding/signal/signal_processing.h"

namespace {

std::vector<int16_t> RandomData(int n, int amplitude, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> v(2 * static_cast<size_t>(n));
  for (auto& x : v) x = static_cast<int16_t>(d(g));
  return v;
}

TEST(SplFft, ElevenStagesRefusedDataUntouched) {
  std::vector<int16_t> v = RandomData(2048, 1000, 1);
  const std::vector<int16_t> copy = v;
  EXPECT_EQ(VoxSpl_ComplexFFT(v.data(), 11, 0), -1);
  EXPECT_EQ(VoxSpl_ComplexFFT(v.data(), 11, 1), -1);
  EXPECT_EQ(VoxSpl_ComplexIFFT(v.data(), 11, 1), -1);
  EXPECT_EQ(v, copy);
}

TEST(SplFft, ZeroStagesIsIdentity) {
  std::vector<int16_t> v = {1234, -567};
  EXPECT_EQ(VoxSpl_ComplexFFT(v.data(), 0, 0), 0);
  EXPECT_EQ(VoxSpl_ComplexIFFT(v.data(), 0, 1), 0);
  EXPECT_EQ(v, (std::vector<int16_t>{1234, -567}));
}

TEST(SplFft, BitReverseTwiceIsIdentity) {
  for (int stages = 0; stages <= 10; ++stages) {
    const int n = 1 << stages;
    std::vector<int16_t> v = RandomData(n, 30000, 7 + stages);
    const std::vector<int16_t> copy = v;
    VoxSpl_ComplexBitReverse(v.data(), stages);
    if (stages >= 2) {
      EXPECT_NE(v, copy) << stages;
    }
    VoxSpl_ComplexBitReverse(v.data(), stages);
    EXPECT_EQ(v, copy) << stages;
  }
}

TEST(SplFft, BitReverseMovesWholeElements) {
  // Element k holds (k, -k); after the permutation element i holds the
  // element whose index is i bit-reversed, both halves together.
  for (int stages : {3, 7, 8, 9}) {
    const int n = 1 << stages;
    std::vector<int16_t> v(2 * n);
    for (int k = 0; k < n; ++k) {
      v[2 * k] = static_cast<int16_t>(k);
      v[2 * k + 1] = static_cast<int16_t>(-k);
    }
    VoxSpl_ComplexBitReverse(v.data(), stages);
    for (int i = 0; i < n; ++i) {
      int r = 0;
      for (int b = 0; b < stages; ++b) r |= ((i >> b) & 1) << (stages - 1 - b);
      ASSERT_EQ(v[2 * i], r) << stages << " " << i;
      ASSERT_EQ(v[2 * i + 1], -r) << stages << " " << i;
    }
  }
}

TEST(SplFft, ImpulseGivesFlatSpectrumScaledByN) {
  // An impulse at 0 transforms to a constant; mode 0 divides by n.
  for (int mode : {0, 1}) {
    std::vector<int16_t> v(2 * 64, 0);
    v[0] = 16384;
    VoxSpl_ComplexBitReverse(v.data(), 6);
    ASSERT_EQ(VoxSpl_ComplexFFT(v.data(), 6, mode), 0);
    for (int k = 0; k < 64; ++k) {
      EXPECT_EQ(v[2 * k], 256) << k;
      EXPECT_EQ(v[2 * k + 1], 0) << k;
    }
  }
}

TEST(SplFft, QuietDataNeedsNoInverseScaling) {
  std::vector<int16_t> v = RandomData(32, 300, 3);
  EXPECT_EQ(VoxSpl_ComplexIFFT(v.data(), 5, 1), 0);
}

TEST(SplFft, ForwardThenInverseRestoresInput) {
  // Forward gives X / n; the inverse gives n times its input divided by
  // 2^scale, so the input comes back shifted right by the returned scale.
  // Forward quantises X / n to whole LSBs, and the inverse sums n of those
  // errors: the stated bound is 3 * sqrt(n) LSB plus one LSB per stage at
  // the inverse's scale (worst measured: 63 LSB at n = 1024).
  VoxSpl_Init();
  for (int stages = 1; stages <= 10; ++stages) {
    const int n = 1 << stages;
    const std::vector<int16_t> x = RandomData(n, 20000, 100 + stages);
    std::vector<int16_t> v = x;
    VoxSpl_ComplexBitReverse(v.data(), stages);
    ASSERT_EQ(VoxSpl_ComplexFFT(v.data(), stages, 1), 0);
    VoxSpl_ComplexBitReverse(v.data(), stages);
    const int scale = VoxSpl_ComplexIFFT(v.data(), stages, 1);
    ASSERT_GE(scale, 0);
    int worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs((v[i] << scale) - x[i]));
    EXPECT_LE(worst, 3.0 * std::sqrt(n) + stages * (1 << scale)) << "stages " << stages << " scale " << scale;
    // The signal really came back (not a near-zero result within the bound).
    double e = 0, ex = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      e += std::pow((v[i] << scale) - x[i], 2);
      ex += double(x[i]) * x[i];
    }
    EXPECT_GT(10 * std::log10(ex / std::max(e, 1.0)), 40.0) << stages;
  }
}

TEST(SplFft, RealFftRecordsAndKernels) {
  EXPECT_EQ(VoxSpl_CreateRealFFT(11), nullptr);
  EXPECT_EQ(VoxSpl_CreateRealFFT(-1), nullptr);
  RealFFT* f = VoxSpl_CreateRealFFT(10);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->order, 10);
  std::free(f);

  VoxSpl_Init();
  ASSERT_EQ(VoxSpl_RealForwardFFT, &VoxSpl_RealForwardFFTC);
  ASSERT_EQ(VoxSpl_RealInverseFFT, &VoxSpl_RealInverseFFTC);
  RealFFT* r = VoxSpl_CreateRealFFT(5);
  const std::vector<int16_t> in = RandomData(32, 8000, 5);
  std::vector<int16_t> out(64), direct = in;
  EXPECT_EQ(VoxSpl_RealForwardFFT(r, in.data(), out.data()), 0);
  VoxSpl_ComplexBitReverse(direct.data(), 5);
  VoxSpl_ComplexFFT(direct.data(), 5, 1);
  EXPECT_EQ(out, direct);
  std::vector<int16_t> back(64), directInv = out;
  const int s = VoxSpl_RealInverseFFT(r, out.data(), back.data());
  VoxSpl_ComplexBitReverse(directInv.data(), 5);
  EXPECT_EQ(s, VoxSpl_ComplexIFFT(directInv.data(), 5, 1));
  EXPECT_EQ(back, directInv);
  std::free(r);
}

}  // namespace
