// iSAC lattice filters: the reflection conversion against a step-up
// recursion, analysis then synthesis over several frames, and the gain-only
// case.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/coding/isac/lattice.h"

namespace {

// Predictor of A(z) = 1 + a1 z^-1 + ... from reflection coefficients
// (step-up recursion); a[0] = 1.
std::vector<double> StepUp(const std::vector<double>& k) {
  std::vector<double> a(1, 1.0);
  for (size_t m = 1; m <= k.size(); ++m) {
    std::vector<double> next(m + 1);
    next[0] = 1.0;
    // Each step adds the reversed previous polynomial times the new coefficient, so it needs the
    // old values from both ends and builds into a separate vector. For k = (0.5, 0.25), the first
    // step gives (1, 0.5), and the second gives 0.5 + 0.25 * 0.5 = 0.625 and then 0.25.
    for (size_t i = 1; i < m; ++i) next[i] = a[i] + k[m - 1] * a[m - i];
    next[m] = k[m - 1];
    a = next;
  }
  return a;
}

TEST(IsacLattice, DirectToLatticeRecoversReflections) {
  std::mt19937 g(2);
  // Magnitudes stay below 1, which keeps the polynomial stable and 1 - k^2 positive under the
  // square root.
  std::uniform_real_distribution<double> d(-0.9, 0.9);
  for (int order : {1, 2, 4, 6, 12}) {
    std::vector<double> k(static_cast<size_t>(order));
    for (auto& x : k) x = d(g);
    std::vector<double> a = StepUp(k);
    float s[kIsacLatticeMaxOrder], c[kIsacLatticeMaxOrder];
    VoxIsac_DirectToLattice(a.data(), order, s, c);
    for (int i = 0; i < order; ++i) {
      EXPECT_NEAR(s[i], k[static_cast<size_t>(i)], 1e-4) << order << " " << i;
      EXPECT_NEAR(c[i], std::sqrt(1.0 - k[static_cast<size_t>(i)] * k[static_cast<size_t>(i)]), 1e-4);
    }
  }
  // Order 1: s0 = a1, c0 = sqrt(1 - a1^2), nothing else touched.
  double a1[2] = {1.0, 0.6};
  // One float each is enough for order 1, since one sine and one cosine are written.
  float s, c;
  VoxIsac_DirectToLattice(a1, 1, &s, &c);
  EXPECT_FLOAT_EQ(s, 0.6f);
  EXPECT_FLOAT_EQ(c, std::sqrt(1.0f - 0.6f * 0.6f));
  EXPECT_EQ(a1[1], 0.6);
}

TEST(IsacLattice, AnalysisThenSynthesisReturnsSignal) {
  std::mt19937 g(9);
  std::uniform_real_distribution<double> refl(-0.85, 0.85);
  std::uniform_real_distribution<double> gain(0.2, 3.0);
  std::normal_distribution<double> noise(0.0, 1000.0);
  for (int order : {12, 6, 4}) {
    // Analysis and synthesis each keep their own forward and backward state, declared outside the
    // frame loop so that it carries over. Clearing either one between frames would break the match
    // at the frame start.
    float af[kIsacLatticeMaxOrder + 1] = {}, ab[kIsacLatticeMaxOrder + 1] = {};
    float sf[kIsacLatticeMaxOrder + 1] = {}, sb[kIsacLatticeMaxOrder + 1] = {};
    for (int frame = 0; frame < 4; ++frame) {
      std::vector<double> sets;
      for (int u = 0; u < kIsacLatticeBlocks; ++u) {
        std::vector<double> k(static_cast<size_t>(order));
        for (auto& x : k) x = refl(g);
        const std::vector<double> a = StepUp(k);
        // Each block's set is its gain followed by the coefficients from a[1] on; the leading 1 is
        // left out. Order 12 therefore takes 13 doubles per block.
        sets.push_back(gain(g));
        for (int i = 1; i <= order; ++i) sets.push_back(a[static_cast<size_t>(i)]);
      }
      std::vector<float> in(240);
      for (int n = 0; n < 240; ++n) {
        // Counting n on from the previous frames keeps the sine continuous across frame borders.
        in[static_cast<size_t>(n)] = static_cast<float>(3000.0 * std::sin(0.05 * (n + 240 * frame)) + noise(g));
      }
      std::vector<double> white(240);
      std::vector<float> out(240);
      VoxIsac_LatticeAnalysisFilter(order, af, ab, in.data(), sets.data(), white.data());
      // Synthesis undoes analysis only with the same sets, and these change at random for every
      // block.
      VoxIsac_LatticeSynthesisFilter(order, sf, sb, white.data(), sets.data(), out.data());
      double err = 0, energy = 0;
      for (size_t n = 0; n < 240; ++n) {
        err += (out[n] - in[n]) * (out[n] - in[n]);
        energy += in[n] * in[n];
      }
      // An error energy of 1e-8 of the signal energy means the match is better than 80 dB.
      EXPECT_LT(err, energy * 1e-8) << "order " << order << " frame " << frame;
      // The whitened signal differs from the input (the filter did something).
      double diff = 0;
      for (size_t n = 0; n < 240; ++n) diff += std::fabs(white[n] - in[n]);
      EXPECT_GT(diff, 1.0);
    }
  }
}

TEST(IsacLattice, ZeroCoefficientsScaleByGainOnly) {
  const int order = 6;
  std::vector<double> sets;
  for (int u = 0; u < kIsacLatticeBlocks; ++u) {
    sets.push_back(0.5 + u);
    for (int i = 0; i < order; ++i) sets.push_back(0.0);
  }
  float af[13] = {}, ab[13] = {}, sf[13] = {}, sb[13] = {};
  std::vector<float> in(240);
  for (int n = 0; n < 240; ++n) in[static_cast<size_t>(n)] = static_cast<float>(n - 120);
  std::vector<double> white(240);
  VoxIsac_LatticeAnalysisFilter(order, af, ab, in.data(), sets.data(), white.data());
  std::vector<double> given(240);
  // Synthesis gets a ramp of its own instead of the analysis output, so a gain error shared by
  // both filters cannot cancel out.
  for (int n = 0; n < 240; ++n) given[static_cast<size_t>(n)] = 2.0 * n;
  std::vector<float> out(240);
  VoxIsac_LatticeSynthesisFilter(order, sf, sb, given.data(), sets.data(), out.data());
  for (int n = 0; n < 240; ++n) {
    // Integer division picks the block of 40 samples. At n = 85 the block is 2 and the gain 2.5,
    // so analysis gives 2.5 * (85 - 120) = -87.5 and synthesis 170 / 2.5 = 68.
    const double gain = 0.5 + n / 40;
    EXPECT_NEAR(white[static_cast<size_t>(n)], gain * (n - 120), 1e-4) << n;
    EXPECT_NEAR(out[static_cast<size_t>(n)], 2.0 * n / gain, 1e-3) << n;
  }
}

}  // namespace
