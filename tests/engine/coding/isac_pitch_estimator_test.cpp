// iSAC pitch estimate and pitch analysis: silence, pulse trains of known
// period, the building blocks (decimator, correlation, quadratic fit,
// high-pass), the limits of lags and gains, finiteness on hard signals and
// the look-ahead output's delay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/coding/isac/pitch_estimator.h"

namespace isac_pitch_estimator_test {

constexpr int kFrame = kIsacPitchFrame;
constexpr int kLong = kIsacPitchFrameWithLookahead;

IsacPitchAnalysisState Fresh() {
  IsacPitchAnalysisState s;
  std::memset(&s, 0x3C, sizeof(s));
  VoxIsac_InitPitchAnalysis(&s);
  return s;
}

std::vector<double> PulseTrain(int frames, double period, double amplitude = 8000.0) {
  std::vector<double> v(static_cast<size_t>(frames) * kFrame, 0.0);
  for (double t = 3.0; t < static_cast<double>(v.size()); t += period) v[static_cast<size_t>(std::lround(t)) % v.size()] = amplitude;
  return v;
}

std::vector<double> Noise(size_t n, unsigned seed, double amplitude) {
  std::mt19937 g(seed);
  std::normal_distribution<double> d(0.0, amplitude);
  std::vector<double> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

struct FrameResult {
  double lags[4];
  double gains[4];
  double output[kLong];
};

std::vector<FrameResult> Analyse(const std::vector<double>& signal, IsacPitchAnalysisState* state) {
  std::vector<FrameResult> out(signal.size() / kFrame);
  for (size_t f = 0; f < out.size(); ++f)
    VoxIsac_EstimatePitch(signal.data() + f * kFrame, out[f].output, state, out[f].lags, out[f].gains);
  return out;
}

void ExpectWithinLimits(const FrameResult& r) {
  for (int k = 0; k < 4; ++k) {
    EXPECT_GE(r.lags[k], 20.0);
    EXPECT_LE(r.lags[k], 140.0);
    EXPECT_GE(r.gains[k], 0.0);
    EXPECT_LE(r.gains[k], 0.45);
  }
  for (double v : r.output) ASSERT_TRUE(std::isfinite(v));
}

TEST(IsacPitchEstimate, SilenceGivesTheShortestLags) {
  IsacPitchAnalysisState s = Fresh();
  const std::vector<double> zeros(kFrame, 0.0);
  double lags[4] = {-1, -1, -1, -1};
  VoxIsac_InitialPitchEstimate(zeros.data(), 50.0, 0.0, &s, lags);
  for (double lag : lags) EXPECT_EQ(lag, 20.0);
}

TEST(IsacPitchEstimate, PulseTrainsGiveTheirPeriod) {
  for (double period : {36.0, 50.0, 64.0, 80.0, 100.0, 125.0}) {
    IsacPitchAnalysisState s = Fresh();
    const std::vector<FrameResult> r = Analyse(PulseTrain(8, period), &s);
    for (size_t f = 3; f < r.size(); ++f)
      for (double lag : r[f].lags) EXPECT_NEAR(lag, period, 1.0) << "period " << period << " frame " << f;
  }
}

TEST(IsacPitchEstimate, LagsAndGainsStayWithinLimits) {
  const std::vector<std::vector<double>> signals = {
      Noise(10 * kFrame, 1, 3000.0), Noise(10 * kFrame, 2, 1.0), std::vector<double>(10 * kFrame, 0.0),
      PulseTrain(10, 17.0), PulseTrain(10, 170.0)};
  for (const auto& signal : signals) {
    IsacPitchAnalysisState s = Fresh();
    for (const FrameResult& r : Analyse(signal, &s)) ExpectWithinLimits(r);
  }
}

// Full-scale square waves, clipped noise and digital silence after a loud
// stretch: every output finite, gains and lags within their ranges.
TEST(IsacPitchAnalysis, HardSignalsStayFinite) {
  std::vector<double> square(12 * kFrame);
  for (size_t k = 0; k < square.size(); ++k) square[k] = ((k / 40) % 2) ? 32767.0 : -32768.0;
  std::vector<double> clipped = Noise(12 * kFrame, 5, 30000.0);
  for (double& v : clipped) v = std::max(-32768.0, std::min(32767.0, v * 3.0));
  std::vector<double> loud_then_silent = Noise(12 * kFrame, 6, 20000.0);
  std::fill(loud_then_silent.begin() + 4 * kFrame, loud_then_silent.end(), 0.0);
  for (const auto* signal : {&square, &clipped, &loud_then_silent}) {
    IsacPitchAnalysisState s = Fresh();
    for (const FrameResult& r : Analyse(*signal, &s)) ExpectWithinLimits(r);
    EXPECT_TRUE(std::isfinite(s.weightedFilter.oldGain));
  }
}

// A whitened frame of exact zeros gives no energy term: the gains come from
// the penalties alone and stay finite.
TEST(IsacPitchAnalysis, DigitalSilenceKeepsFiniteGains) {
  IsacPitchAnalysisState s = Fresh();
  const std::vector<FrameResult> r = Analyse(std::vector<double>(6 * kFrame, 0.0), &s);
  for (const FrameResult& f : r) {
    ExpectWithinLimits(f);
    for (double g : f.gains) EXPECT_TRUE(std::isfinite(g));
    for (double v : f.output) EXPECT_EQ(v, 0.0);
  }
}

// The first frame reads the initial previous gain 0 in its fluctuation
// term; a state claiming a strong previous gain draws the gains upwards.
TEST(IsacPitchAnalysis, FirstFrameUsesZeroPreviousGain) {
  const std::vector<double> signal = PulseTrain(1, 60.0, 3000.0);
  IsacPitchAnalysisState fresh = Fresh();
  EXPECT_EQ(fresh.weightedFilter.oldGain, 0.0);
  IsacPitchAnalysisState primed = Fresh();
  primed.weightedFilter.oldGain = 0.45;
  FrameResult a;
  FrameResult b;
  VoxIsac_EstimatePitch(signal.data(), a.output, &fresh, a.lags, a.gains);
  VoxIsac_EstimatePitch(signal.data(), b.output, &primed, b.lags, b.gains);
  EXPECT_LT(a.gains[0], b.gains[0]);
}

// The output is delayed by the look-ahead: its first 24 samples are the
// previous frame's last 24 input samples, pitch-filtered by a filter that
// has seen everything before them.
TEST(IsacPitchAnalysis, OutputStartsWithThePreviousFramesTail) {
  const std::vector<double> signal = Noise(2 * kFrame, 9, 2000.0);
  IsacPitchAnalysisState s = Fresh();
  const std::vector<FrameResult> r = Analyse(signal, &s);

  // The same delayed signal through an independent look-ahead filter.
  IsacPitchFilterState filter;
  VoxIsac_InitPitchFilter(&filter);
  double x[kLong] = {};
  std::memcpy(x + kIsacPitchLookahead, signal.data(), sizeof(double) * kFrame);
  double out[kLong];
  VoxIsac_PitchFilterPreLookahead(x, out, &filter, r[0].lags, r[0].gains);
  for (int k = 0; k < kLong; ++k) EXPECT_DOUBLE_EQ(r[0].output[k], out[k]);
  std::memcpy(x, signal.data() + kFrame - kIsacPitchLookahead, sizeof(double) * kLong);
  VoxIsac_PitchFilterPreLookahead(x, out, &filter, r[1].lags, r[1].gains);
  for (int k = 0; k < kLong; ++k) EXPECT_DOUBLE_EQ(r[1].output[k], out[k]);
  // With zero gains the output is the input, delayed by 24 samples.
  IsacPitchFilterState pass;
  VoxIsac_InitPitchFilter(&pass);
  const double zero[4] = {0, 0, 0, 0};
  VoxIsac_PitchFilterPreLookahead(x, out, &pass, r[1].lags, zero);
  for (int k = 0; k < kIsacPitchLookahead; ++k) EXPECT_EQ(out[k], signal[kFrame - kIsacPitchLookahead + k]);
}

TEST(IsacPitchEstimate, DecimatorPassesDcWithGainTwo) {
  double states[5] = {};
  std::vector<double> in(kFrame, 100.0);
  double out[kFrame / 2];
  for (int frame = 0; frame < 20; ++frame) VoxIsac_DecimateAllPass(in.data(), states, kFrame, out);
  for (double v : out) EXPECT_NEAR(v, 200.0, 1e-6);
  EXPECT_EQ(states[4], 100.0);
}

TEST(IsacPitchEstimate, CorrelationPeaksAtThePeriod) {
  // Half-rate signal with a period of 23 samples: lag 23 is entry 15.
  std::vector<double> s(kIsacPitchDecimated + 60 + 64);
  for (size_t k = 0; k < s.size(); ++k) s[k] = std::sin(2.0 * M_PI * static_cast<double>(k) / 23.0) + 0.3 * std::sin(6.0 * M_PI * static_cast<double>(k) / 23.0);
  double c[kIsacPitchCorrelations];
  VoxIsac_PitchCorrelation(s.data(), c);
  int best = 0;
  for (int j = 1; j < kIsacPitchCorrelations; ++j)
    if (c[j] > c[best]) best = j;
  EXPECT_EQ(best, 15);
  // Silence: the floor keeps every value finite and zero.
  std::vector<double> zeros(s.size(), 0.0);
  VoxIsac_PitchCorrelation(zeros.data(), c);
  for (double v : c) EXPECT_EQ(v, 0.0);
}

TEST(IsacPitchEstimate, QuadraticFitFindsTheMaximum) {
  // The neighbourhood's diagonals are the lag axes: T[r][c] lies at lag
  // offsets d1 = ((r - 1) + (c - 1)) / 2, d2 = ((r - 1) - (c - 1)) / 2. A
  // concave quadratic sampled there has its maximum recovered exactly.
  auto f = [](double d1, double d2) {
    const double x = d1 - 0.3;
    const double y = d2 + 0.2;
    return 5.0 - x * x - 2.0 * y * y;
  };
  double t[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t[r][c] = f(0.5 * ((r - 1) + (c - 1)), 0.5 * ((r - 1) - (c - 1)));
  double l1 = 40.0;
  double l2 = 60.0;
  double peak = 0.0;
  VoxIsac_Interpolate2D(t, &l1, &l2, &peak);
  EXPECT_NEAR(l1, 40.3, 1e-9);
  EXPECT_NEAR(l2, 59.8, 1e-9);
  EXPECT_NEAR(peak, 5.0, 1e-9);
  // A flat neighbourhood leaves the lags and gives the centre.
  double flat[3][3] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  VoxIsac_Interpolate2D(flat, &l1, &l2, &peak);
  EXPECT_NEAR(l1, 40.3, 1e-9);
  EXPECT_EQ(peak, 1.0);
}

TEST(IsacPitchAnalysis, HighPassDampsDcToItsGain) {
  double states[2] = {};
  std::vector<double> in(4000, 1000.0);
  std::vector<double> out(in.size());
  VoxIsac_HighPassFilter(in.data(), out.data(), states, static_cast<int>(in.size()));
  EXPECT_EQ(out[0], 1000.0);
  // H(1) = (1 - 1.9952459171827 + 0.996004) / (1 - 1.86864659625574 + 0.8836).
  const double dc = (1.0 - 1.9952459171827 + 0.996004) / (1.0 - 1.86864659625574 + 0.8836);
  EXPECT_NEAR(out.back(), 1000.0 * dc, 1e-6);
}

}  // namespace isac_pitch_estimator_test
