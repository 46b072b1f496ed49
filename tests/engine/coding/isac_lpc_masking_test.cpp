// iSAC masking analysis: the recursion on known correlations, the window's
// fixed points and shape, silence, the number of upper-band vectors, the
// variability-scale limits and the stability of every filter produced.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/coding/isac/lpc_masking.h"

namespace {

// Feeds known signals through the masking analysis and compares the results with closed-form
// values or with limits that must hold for every filter. Fresh fills the state with a junk byte
// before initialising it, so a field the initialiser skipped would not pass as zero. Each analysis
// test starts from such a state and may carry it over several frames. Reflections and ExpectStable
// then turn coefficient sets into a stability check.
IsacMaskingState Fresh() {
  IsacMaskingState s;
  std::memset(&s, 0x7B, sizeof(s));
  VoxIsac_InitMasking(&s);
  return s;
}

// Reflection coefficients of a predictor 1 + a1 z^-1 + ... by stepping down.
std::vector<double> Reflections(std::vector<double> a) {
  // a[0] is taken to be 1 and is never read.
  const int order = static_cast<int>(a.size()) - 1;
  std::vector<double> k(order);
  for (int m = order; m >= 1; --m) {
    const double r = a[m];
    k[m - 1] = r;
    // The step needs both prev[i] and prev[m - i] from order m, so updating a in place without
    // this copy would mix two orders.
    std::vector<double> prev(a);
    // For {1, -0.9, 0.2}, k[1] = 0.2, then a[1] = (-0.9 + 0.18) / 0.96 = -0.75, which becomes
    // k[0].
    for (int i = 1; i < m; ++i) a[i] = (prev[i] - r * prev[m - i]) / (1.0 - r * r);
  }
  return k;
}

// An all-pole filter is stable exactly when all its reflection coefficients are below 1 in
// magnitude. Sets lie end to end, order + 1 values each, with the gain in slot 0; the predictor's
// leading 1 takes its place here. Pass with_gain = false when slot 0 holds no gain.
void ExpectStable(const double* sets, int order, int count, bool with_gain = true) {
  for (int s = 0; s < count; ++s) {
    std::vector<double> a(order + 1, 1.0);
    for (int n = 1; n <= order; ++n) a[n] = sets[(order + 1) * s + n];
    for (double k : Reflections(a)) {
      ASSERT_TRUE(std::isfinite(k));
      EXPECT_LT(std::fabs(k), 1.0);
    }
    if (!with_gain) continue;
    ASSERT_TRUE(std::isfinite(sets[(order + 1) * s]));
    EXPECT_GT(sets[(order + 1) * s], 0.0);
  }
}

// The amplitude is the standard deviation, so single samples go beyond it; the fixed seed makes
// runs repeatable.
std::vector<double> Noise(size_t n, unsigned seed, double amplitude) {
  std::mt19937 g(seed);
  std::normal_distribution<double> d(0.0, amplitude);
  std::vector<double> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

TEST(IsacLpcMasking, LevinsonDurbinOfAnAutoregressiveProcess) {
  // r[k] = rho^k belongs to x[n] = rho x[n-1] + e: predictor (1, -rho, 0...).
  const double rho = 0.8;
  double r[7];
  for (int k = 0; k <= 6; ++k) r[k] = std::pow(rho, k);
  double a[7];
  double k[6];
  // The first reflection is -r[1] / r[0] = -0.8 and leaves 1 - 0.64 = 0.36 of the energy; the
  // later ones vanish because one tap already explains every lag.
  const double e = VoxIsac_LevinsonDurbin(a, k, r, 6);
  EXPECT_EQ(a[0], 1.0);
  EXPECT_NEAR(a[1], -rho, 1e-12);
  for (int n = 2; n <= 6; ++n) EXPECT_NEAR(a[n], 0.0, 1e-12);
  EXPECT_NEAR(k[0], -rho, 1e-12);
  EXPECT_NEAR(e, 1.0 - rho * rho, 1e-12);
  // Below the floor: flat predictor, no residual.
  const double tiny[3] = {5e-11, 1.0, 1.0};
  // The nines show that the early exit writes the outputs rather than leaving them alone.
  double a2[3] = {9, 9, 9};
  double k2[2] = {9, 9};
  EXPECT_EQ(VoxIsac_LevinsonDurbin(a2, k2, tiny, 2), 0.0);
  EXPECT_EQ(a2[0], 1.0);
  EXPECT_EQ(a2[1], 0.0);
  EXPECT_EQ(a2[2], 0.0);
  EXPECT_EQ(k2[0], 0.0);
  EXPECT_EQ(k2[1], 0.0);
}

TEST(IsacLpcMasking, AutoCorrelationAndBandwidthExpansion) {
  const double x[4] = {1, 2, 3, 4};
  double r[3];
  VoxIsac_AutoCorrelation(r, x, 4, 2);
  // Plain sums without scaling: 1 + 4 + 9 + 16 = 30, then 2 + 6 + 12 = 20, then 3 + 8 = 11.
  EXPECT_EQ(r[0], 30.0);
  EXPECT_EQ(r[1], 20.0);
  EXPECT_EQ(r[2], 11.0);
  const double in[4] = {1, 1, 1, 1};
  double out[4];
  // Coefficient n is multiplied by 0.5^n; powers of two are exact in binary, so equality can be
  // tested.
  VoxIsac_BandwidthExpand(out, in, 0.5, 4);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 0.5);
  EXPECT_EQ(out[3], 0.125);
}

TEST(IsacLpcMasking, WindowKeepsItsFixedPointsAndShape) {
  const std::pair<int, double> fixed[] = {{10, 2.18e-06},     {50, 0.00023946},   {100, 0.00195799},
                                          {150, 0.00600973},  {200, 0.00949098},  {201, 0.00949294},
                                          {220, 0.0084728},   {240, 0.00456935},  {250, 0.0015569},
                                          {255, 0.00015881}};
  for (const auto& [n, v] : fixed) EXPECT_EQ(kIsacMaskingWindowTable[n], v) << n;
  EXPECT_EQ(kIsacMaskingWindowTable[0], 0.0);
  // The window is lopsided: it climbs strictly to its peak at 201, then falls strictly over the
  // remaining samples.
  for (int n = 1; n <= 201; ++n) EXPECT_GT(kIsacMaskingWindowTable[n], kIsacMaskingWindowTable[n - 1]) << n;
  for (int n = 202; n < kIsacMaskingWindow; ++n) EXPECT_LT(kIsacMaskingWindowTable[n], kIsacMaskingWindowTable[n - 1]) << n;
  // The slow cubic rise at the start, about n (n + 1) (n + 2) / 6 x 1e-8.
  for (int n = 1; n <= 10; ++n) {
    // At n = 10 this gives 220e-8 = 2.2e-6 against the table's 2.18e-6, inside the 2% tolerance.
    const double cubic = n * (n + 1) * (n + 2) / 6.0 * 1e-8;
    EXPECT_NEAR(kIsacMaskingWindowTable[n], cubic, 0.02 * cubic) << n;
  }
}

TEST(IsacLpcMasking, SilenceGivesAFlatPredictorAndTheFloorGains) {
  IsacMaskingState s = Fresh();
  const std::vector<double> low(264, 0.0);
  const std::vector<double> high(240, 0.0);
  const int16_t pitch[4] = {0, 0, 0, 0};
  double lo[78];
  double hi[42];
  const double snr = 20.0;
  // Each pass overwrites lo and hi, so only the third frame is checked, once the state has
  // settled.
  for (int frame = 0; frame < 3; ++frame) VoxIsac_LpcAnalysisLb(low.data(), high.data(), &s, snr, pitch, lo, hi);
  // Steady silence: every energy is its 0.0001 floor, so the scale is exp(-1.4).
  const double v = std::exp(-1.4);
  const double level = std::pow(10.0, 0.05 * snr) / 3.46;
  // With snr = 20 this is 2.890 / (0.00406 + 0.03981), about 65.9, for both bands.
  const double expected = level / (std::sqrt(1e-6) / v + std::pow(10.0, -1.4));
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(lo[13 * k], expected, expected * 1e-3);
    EXPECT_NEAR(hi[7 * k], expected, expected * 1e-3);
    for (int n = 1; n <= 12; ++n) EXPECT_EQ(lo[13 * k + n], 0.0);
    for (int n = 1; n <= 6; ++n) EXPECT_EQ(hi[7 * k + n], 0.0);
  }
}

TEST(IsacLpcMasking, VariabilityScaleLimits) {
  // Steady level (six periods in every 60 samples), no pitch: exp(-1.4).
  std::vector<double> steady(264);
  for (size_t k = 0; k < steady.size(); ++k) steady[k] = 1000.0 * std::sin(2.0 * M_PI * static_cast<double>(k) / 10.0);
  double old = 0.0001;
  // The period is 10 samples, so any 60 in a row hold the same energy, about 3e7. Seeding the
  // previous energy with it means the first block sees no change in level.
  for (int k = 12; k < 72; ++k) old += steady[k] * steady[k];
  const int16_t none[4] = {0, 0, 0, 0};
  double scale = 0.0;
  VoxIsac_GetVarScaleLb(steady.data(), none, &old, &scale);
  EXPECT_NEAR(scale, std::exp(-1.4), 1e-9);
  // Strongly voiced: towards 1.
  const int16_t voiced[4] = {1843, 1843, 1843, 1843};
  VoxIsac_GetVarScaleLb(steady.data(), voiced, &old, &scale);
  EXPECT_GT(scale, 0.999);
  EXPECT_LE(scale, 1.0);
  // Upper band, steady: exp(-1.4); a jump in level raises the scale.
  double old_ub = 0.0001;
  for (int k = 0; k < 60; ++k) old_ub += steady[k] * steady[k];
  VoxIsac_GetVarScaleUb(steady.data(), &old_ub, &scale);
  EXPECT_NEAR(scale, std::exp(-1.4), 1e-9);
  std::vector<double> jump(steady.begin(), steady.begin() + 240);
  // Thirty times the amplitude is 900 times the energy, starting halfway, so the first 120 samples
  // still match old_ub.
  for (int k = 120; k < 240; ++k) jump[k] *= 30.0;
  VoxIsac_GetVarScaleUb(jump.data(), &old_ub, &scale);
  EXPECT_GT(scale, std::exp(-1.4) + 0.1);
}

TEST(IsacLpcMasking, UpperBandGivesTwoOrThreeVectors) {
  for (int16_t bandwidth : {int16_t{12}, int16_t{16}}) {
    IsacMaskingState s = Fresh();
    const std::vector<double> in = Noise(480, 4, 500.0);
    // Slots that stay NaN were never written, which shows that exactly 8 values are produced for
    // bandwidth 12 and 12 for bandwidth 16.
    std::vector<double> coefficients(20, std::numeric_limits<double>::quiet_NaN());
    double corr[12][kIsacUbCorrLags];
    double scales[2] = {-1, -1};
    ASSERT_EQ(VoxIsac_LpcAnalysisUb(in.data(), &s, coefficients.data(), corr, scales, bandwidth), 0);
    const int vectors = bandwidth == 12 ? 2 : 3;
    for (int n = 0; n < 20; ++n) EXPECT_EQ(std::isnan(coefficients[n]), n >= 4 * vectors) << n;
    EXPECT_GT(scales[0], 0.0);
    // The second scale starts at -1 and may turn positive only when there is a third vector.
    EXPECT_EQ(scales[1] > 0.0, bandwidth == 16);
    // Gains of the rebuilt sets: finite and positive.
    std::vector<double> sets(5 * vectors, 0.0);
    // The analysis packs four coefficients per vector without a gain; the gain routine takes rows
    // of five, so slot 0 is skipped.
    for (int v = 0; v < vectors; ++v)
      for (int n = 1; n <= 4; ++n) sets[5 * v + n] = coefficients[4 * v + n - 1];
    std::vector<double> gains(vectors);
    VoxIsac_LpcGainUb(20.0, sets.data(), vectors, gains.data(), corr, scales);
    for (double g : gains) EXPECT_TRUE(std::isfinite(g) && g > 0.0);
    ExpectStable(sets.data(), 4, vectors, false);
  }
  IsacMaskingState s = Fresh();
  double in[480] = {};
  double c[20];
  double corr[12][kIsacUbCorrLags];
  double scales[2];
  // An unsupported bandwidth is reported by the return value; the outputs are not examined.
  EXPECT_EQ(VoxIsac_LpcAnalysisUb(in, &s, c, corr, scales, 8), -1);
}

TEST(IsacLpcMasking, EveryFilterIsStable) {
  std::vector<std::vector<double>> signals;
  signals.push_back(Noise(264 * 6, 1, 3000.0));
  std::vector<double> square(264 * 6);
  for (size_t k = 0; k < square.size(); ++k) square[k] = ((k / 13) % 2) ? 32767.0 : -32768.0;
  signals.push_back(square);
  std::vector<double> tone(264 * 6);
  // A pure tone is almost perfectly predictable, which pushes the poles towards the unit circle
  // and strains stability most.
  for (size_t k = 0; k < tone.size(); ++k) tone[k] = 30000.0 * std::sin(0.3 * static_cast<double>(k));
  signals.push_back(tone);
  signals.push_back(std::vector<double>(264 * 6, 0.0));
  for (const auto& signal : signals) {
    IsacMaskingState s = Fresh();
    const int16_t pitch[4] = {400, 800, 1200, 1843};
    // Each call reads 264 samples but advances 240, so neighbouring frames share 24; the 1584
    // samples give six frames on one running state.
    for (int f = 0; f + 264 <= static_cast<int>(signal.size()); f += 240) {
      double lo[78];
      double hi[42];
      VoxIsac_LpcAnalysisLb(signal.data() + f, signal.data() + f, &s, 25.0, pitch, lo, hi);
      ExpectStable(lo, 12, 6);
      ExpectStable(hi, 6, 6);
    }
  }
}

}  // namespace
