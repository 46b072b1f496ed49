// iSAC filter banks: split then merge, the DC-removing input high-pass and
// the all-pass sections.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "engine/coding/isac/filterbank.h"

namespace {

// Runs `frames` frames of `signal` through split and merge; returns the
// output.
std::vector<float> SplitMerge(const std::vector<float>& signal) {
  IsacSplitBandsState split;
  IsacMergeBandsState merge;
  VoxIsac_InitPreFilterbank(&split);
  VoxIsac_InitPostFilterbank(&merge);
  std::vector<float> out(signal.size());
  float low[240], high[240];
  double lc[240], hc[240];
  for (size_t f = 0; f + 480 <= signal.size(); f += 480) {
    VoxIsac_SplitBands(&signal[f], low, high, lc, hc, &split);
    VoxIsac_MergeBands(low, high, &out[f], &merge);
  }
  return out;
}

// The input through the bank's own high-pass sections (input section, then
// the two output sections), which the split and merge leave in place.
std::vector<float> Highpassed(const std::vector<float>& in) {
  const float sections[3][4] = {{-1.9489596f, 0.94984514f, -0.05101826f, 0.05015484f},
                                {-1.9970105f, 0.997142f, 0.017010493f, -0.017042045f},
                                {-1.9864529f, 0.9867244f, 0.006452945f, -0.0066243554f}};
  std::vector<float> x = in;
  for (const auto& c : sections) {
    float s0 = 0, s1 = 0;
    for (float& v : x) {
      const float y = v + c[2] * s0 + c[3] * s1;
      const float t = v - c[0] * s0 - c[1] * s1;
      s1 = s0;
      s0 = t;
      v = y;
    }
  }
  return x;
}

double SnrDb(const std::vector<float>& in, const std::vector<float>& out, int delay, size_t from) {
  double s = 0, e = 0;
  for (size_t n = from; n < out.size(); ++n) {
    const double ref = in[n - static_cast<size_t>(delay)];
    s += ref * ref;
    e += (out[n] - ref) * (out[n] - ref);
  }
  return 10.0 * std::log10(s / e);
}

TEST(IsacFilterBank, SplitThenMergeReconstructs) {
  std::mt19937 g(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  // Tones across both half-bands, and a speech-like signal: a 120 Hz pulse
  // train through two formant resonators, with slow amplitude changes.
  std::vector<std::vector<float>> signals;
  for (double hz : {300.0, 1000.0, 2500.0, 5000.0, 7000.0}) {
    std::vector<float> s(480 * 20);
    for (size_t n = 0; n < s.size(); ++n) s[n] = static_cast<float>(8000.0 * std::sin(2 * M_PI * hz * n / 16000.0));
    signals.push_back(s);
  }
  {
    std::vector<float> s(480 * 20);
    double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    for (size_t n = 0; n < s.size(); ++n) {
      const double e = (n % 133 == 0 ? 3000.0 : 0.0) + 20.0 * noise(g);
      const double y = e + 1.85 * y1 - 0.94 * y2;  // formant near 700 Hz
      y2 = y1;
      y1 = y;
      const double z = y + 0.9 * z1 - 0.88 * z2;  // formant near 2.2 kHz
      z2 = z1;
      z1 = z;
      s[n] = static_cast<float>(z * (0.6 + 0.4 * std::sin(2 * M_PI * n / 4000.0)) * 0.1);
    }
    signals.push_back(s);
  }
  for (size_t i = 0; i < signals.size(); ++i) {
    const std::vector<float> out = SplitMerge(signals[i]);
    // Measured 90-115 dB on this machine. 24 half-band samples of look-ahead are 48 samples at 16 kHz.
    const double snr = SnrDb(Highpassed(signals[i]), out, 48, 480 * 4);
    std::printf("signal %zu: SNR %.1f dB\n", i, snr);
    EXPECT_GE(snr, 80.0) << "signal " << i;
  }
}

TEST(IsacFilterBank, FirstFrameStartsFromZeroLookahead) {
  IsacSplitBandsState split;
  VoxIsac_InitPreFilterbank(&split);
  std::vector<float> in(480, 1000.0f);
  float low[240], high[240];
  double lc[240], hc[240];
  // A step: the look-ahead is zero, so the first output samples are small.
  for (size_t n = 0; n < 480; ++n) in[n] = (n % 2 ? 1000.0f : -1000.0f);
  VoxIsac_SplitBands(in.data(), low, high, lc, hc, &split);
  for (int k = 0; k < 10; ++k) EXPECT_LT(std::fabs(low[k]) + std::fabs(high[k]), 50.0f) << k;
  float peak = 0;
  for (int k = 24; k < 240; ++k) peak = std::max(peak, std::fabs(high[k]));
  EXPECT_GT(peak, 500.0f);
}

TEST(IsacFilterBank, DcIsRemoved) {
  IsacSplitBandsState split;
  VoxIsac_InitPreFilterbank(&split);
  std::vector<float> in(480, 10000.0f);
  float low[240], high[240];
  double lc[240], hc[240];
  float last = 0;
  for (int f = 0; f < 40; ++f) {
    VoxIsac_SplitBands(in.data(), low, high, lc, hc, &split);
    last = 0;
    for (int k = 0; k < 240; ++k) last = std::max(last, std::max(std::fabs(low[k]), std::fabs(high[k])));
  }
  // The numerator's zeros sit just off DC (coefficient sums 2.2e-5 from a
  // double zero): DC is cut by about 32 dB, from 10000 to about 250.
  std::printf("DC residue %.1f\n", last);
  EXPECT_LT(last, 300.0f);
  EXPECT_GT(last, 0.0f);
}

TEST(IsacFilterBank, InputHighpassHasDoubleZeroAtDc) {
  const float* c = kIsacInputHighpass;
  EXPECT_NEAR(c[0] + c[2], -2.0f, 3e-5f);
  EXPECT_NEAR(c[1] + c[3], 1.0f, 3e-5f);
}

TEST(IsacFilterBank, AllPassSectionKeepsEnergyOfLongSignal) {
  std::mt19937 g(6);
  std::normal_distribution<float> d(0.0f, 100.0f);
  std::vector<float> x(20000);
  for (auto& v : x) v = d(g);
  std::vector<float> y = x;
  float st[4] = {0, 0, 0, 0};
  const float f[4] = {0.0347f, 0.1544f, 0.3826f, 0.744f};
  VoxIsac_AllPassCascadeFloat(st, 4, y.data(), f, static_cast<int>(y.size()));
  double ex = 0, ey = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    ex += x[n] * x[n];
    ey += y[n] * y[n];
  }
  EXPECT_NEAR(ey / ex, 1.0, 0.01);
  // One section on an impulse: t = a, then (1 - a^2)(-a)^(n-1).
  float s1 = 0;
  float imp[4] = {1, 0, 0, 0};
  const float a = 0.5f;
  VoxIsac_AllPassCascadeFloat(&s1, 1, imp, &a, 4);
  EXPECT_FLOAT_EQ(imp[0], 0.5f);
  EXPECT_FLOAT_EQ(imp[1], 0.75f);
  EXPECT_FLOAT_EQ(imp[2], -0.375f);
}

}  // namespace
