// iSAC pitch filter: worked samples, the four modes, lag interpolation and
// phase selection, pre-filter then post-filter, and the gain derivatives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/coding/isac/pitch_filter.h"

namespace isac_pitch_filter_test {

constexpr int kFrame = kIsacPitchFrame;
constexpr int kLong = kIsacPitchFrameWithLookahead;

IsacPitchFilterState InitialState() {
  IsacPitchFilterState s;
  std::memset(&s, 0x5A, sizeof(s));
  VoxIsac_InitPitchFilter(&s);
  return s;
}

std::vector<double> Noise(size_t n, unsigned seed, double amplitude = 1000.0) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> d(-amplitude, amplitude);
  std::vector<double> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// A voiced signal: ten harmonics of a fundamental of `period` samples.
std::vector<double> Voiced(size_t n, double period) {
  std::vector<double> v(n);
  for (size_t k = 0; k < n; ++k) {
    double x = 0;
    for (int h = 1; h <= 10; ++h) x += 1000.0 / h * std::sin(2.0 * M_PI * h * static_cast<double>(k) / period + h);
    v[k] = x;
  }
  return v;
}

bool SameState(const IsacPitchFilterState& a, const IsacPitchFilterState& b) {
  return std::memcmp(a.buffer, b.buffer, sizeof(a.buffer)) == 0 &&
         std::memcmp(a.damper, b.damper, sizeof(a.damper)) == 0 && a.oldLag == b.oldLag && a.oldGain == b.oldGain;
}

TEST(IsacPitchFilter, ZeroGainsPassTheSignalAndKeepTwiceTheInput) {
  const double lags[4] = {50, 52.3, 55, 60.75};
  const double gains[4] = {0, 0, 0, 0};
  for (int mode : {kIsacPitchPreFilter, kIsacPitchPreFilterLookahead}) {
    IsacPitchFilterState s = InitialState();
    const std::vector<double> in = Noise(kLong, 3);
    std::vector<double> out(kLong, -1.0);
    if (mode == kIsacPitchPreFilter) {
      VoxIsac_PitchFilterPre(in.data(), out.data(), &s, lags, gains);
      out.resize(kFrame);
    } else {
      VoxIsac_PitchFilterPreLookahead(in.data(), out.data(), &s, lags, gains);
    }
    for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], in[k]) << mode << " " << k;
    for (int k = 0; k < kIsacPitchMemory; ++k) ASSERT_EQ(s.buffer[k], 2.0 * in[static_cast<size_t>(50 + k)]) << k;
    for (double d : s.damper) EXPECT_EQ(d, 0.0);
    EXPECT_EQ(s.oldLag, 60.75);
    EXPECT_EQ(s.oldGain, 0.0);
  }
}

// Lag 48 (lag + 2 an integer) picks phase 4, whose centre tap reads the
// memory unchanged: the first sample's prediction is buffer[190 - 48 + 2],
// and the damping taps spread each prediction over the next samples.
TEST(IsacPitchFilter, IntegerLagWorkedSamples) {
  IsacPitchFilterState s = InitialState();
  for (int k = 0; k < kIsacPitchMemory; ++k) s.buffer[k] = k + 1.0;
  s.oldLag = 48.0;
  s.oldGain = 0.5;
  const double lags[4] = {48, 48, 48, 48};
  const double gains[4] = {0.5, 0.5, 0.5, 0.5};
  std::vector<double> in(kFrame, 0.0), out(kFrame);
  VoxIsac_PitchFilterPre(in.data(), out.data(), &s, lags, gains);
  // Predictions 0.5 x 145, 0.5 x 146, 0.5 x 147 through taps -0.07, 0.25, 0.64.
  EXPECT_NEAR(out[0], 0.07 * 72.5, 1e-9);
  EXPECT_NEAR(out[1], -(-0.07 * 73.0 + 0.25 * 72.5), 1e-9);
  EXPECT_NEAR(out[2], -(-0.07 * 73.5 + 0.25 * 73.0 + 0.64 * 72.5), 1e-9);
  // Sample 4 fills the damping line: taps sum to 1, so a ramp comes through
  // as 0.5 x the value two samples back (the damper's centre).
  EXPECT_NEAR(out[4], -0.5 * (145.0 + 4 - 2), 1e-9);
}

struct PhaseCase {
  double lag;
  int offset;
  int phase;
};

TEST(IsacPitchFilter, LagToDelayAndPhase) {
  const PhaseCase cases[] = {
      {48.0, 50, 4},     // lag + 2 an integer: the centre phase
      {48.25, 50, 2},    // 8 x 0.25 - 0.5 = 1.5 rounds to even 2
      {48.125, 50, 2},   // 8 x 0.375 - 0.5 = 2.5 rounds to even 2
      {48.3125, 50, 1},
      {47.75, 50, 6},    // 8 x 0.75 - 0.5 = 5.5 rounds to even 6
      {48.5, 50, 0},     // 50.5 rounds to 50; fraction 0 -> -0.5 -> 0
      {47.5, 50, 7},     // 49.5 rounds up to 50; fraction 1 -> 7.5 -> 8, kept at 7
      {49.5, 52, 7},     // 51.5 rounds up to 52: the same at the next even
      {20.0, 22, 4},
      {140.0, 142, 4},
      {188.0, 190, 4},   // the longest lag the memory holds
      {500.0, 190, 4},   // limited to it
      {7.0, 9, 4},       // the shortest lag that reads only past samples
      {2.0, 9, 4},       // limited to it
      {-30.0, 9, 4},
      {std::numeric_limits<double>::quiet_NaN(), 9, 4},
  };
  for (const PhaseCase& c : cases) {
    IsacPitchFilterParams p{};
    p.mode = kIsacPitchPreFilter;
    p.lag = c.lag;
    VoxIsac_PitchFilterUpdateLag(&p);
    EXPECT_EQ(p.lagOffset, c.offset) << c.lag;
    EXPECT_EQ(p.coefficients, kIsacPitchInterpolation[c.phase]) << c.lag;
  }
}

// Lags beyond the memory (or too short to read finished samples) filter as
// the nearest lag that fits; nothing is read outside the working buffer.
TEST(IsacPitchFilter, OutOfRangeLagsStayInsideTheMemory) {
  struct Pair {
    double wild;
    double kept;
  };
  for (const Pair& pr : {Pair{300.0, 188.0}, Pair{1e9, 188.0}, Pair{3.0, 7.0}, Pair{-5.0, 7.0}}) {
    const std::vector<double> in = Noise(kLong, 11);
    IsacPitchFilterState a = InitialState();
    IsacPitchFilterState b = InitialState();
    const std::vector<double> mem = Noise(kIsacPitchMemory, 12);
    std::memcpy(a.buffer, mem.data(), sizeof(a.buffer));
    std::memcpy(b.buffer, mem.data(), sizeof(b.buffer));
    const double gains[4] = {0.3, 0.3, 0.3, 0.3};
    const double wild[4] = {pr.wild, pr.wild, pr.wild, pr.wild};
    const double kept[4] = {pr.kept, pr.kept, pr.kept, pr.kept};
    std::vector<double> oa(kLong), ob(kLong);
    VoxIsac_PitchFilterPreLookahead(in.data(), oa.data(), &a, wild, gains);
    VoxIsac_PitchFilterPreLookahead(in.data(), ob.data(), &b, kept, gains);
    for (int k = 0; k < kLong; ++k) {
      ASSERT_TRUE(std::isfinite(oa[static_cast<size_t>(k)])) << pr.wild;
      ASSERT_EQ(oa[static_cast<size_t>(k)], ob[static_cast<size_t>(k)]) << pr.wild << " " << k;
    }
  }
}

// A lag jump (above 1.5 or below 0.67 times the previous lag) starts on the
// new lag and gain from the first sample: the same as a state that already
// held them. At the limits themselves the frame slides in.
TEST(IsacPitchFilter, LagJumpStartsOnTheNewValues) {
  const double old_lag = 40.0;
  struct Case {
    double lag0;
    bool jump;
  };
  const Case cases[] = {
      {1.5 * old_lag, false},
      {std::nextafter(1.5 * old_lag, 1e9), true},
      {0.67 * old_lag, false},
      {std::nextafter(0.67 * old_lag, 0.0), true},
      {45.0, false},
      {100.0, true},
      {21.0, true},
  };
  const std::vector<double> in = Noise(kFrame, 5);
  const std::vector<double> mem = Noise(kIsacPitchMemory, 6);
  for (const Case& c : cases) {
    const double lags[4] = {c.lag0, c.lag0 + 1.0, c.lag0 + 2.0, c.lag0 + 1.5};
    const double gains[4] = {0.4, 0.35, 0.3, 0.2};
    IsacPitchFilterState from_old = InitialState();
    std::memcpy(from_old.buffer, mem.data(), sizeof(from_old.buffer));
    from_old.oldLag = old_lag;
    from_old.oldGain = 0.1;
    IsacPitchFilterState from_new = from_old;
    from_new.oldLag = lags[0];
    from_new.oldGain = gains[0];
    std::vector<double> a(kFrame), b(kFrame);
    VoxIsac_PitchFilterPre(in.data(), a.data(), &from_old, lags, gains);
    VoxIsac_PitchFilterPre(in.data(), b.data(), &from_new, lags, gains);
    EXPECT_EQ(a == b, c.jump) << c.lag0;
    // Either way the last subframe ends on the new values.
    EXPECT_TRUE(SameState(from_old, from_new) == c.jump) << c.lag0;
    EXPECT_EQ(from_old.oldLag, lags[3]);
    EXPECT_EQ(from_old.oldGain, gains[3]);
  }
}

TEST(IsacPitchFilter, PostFilterScalesTheCallersGains) {
  IsacPitchFilterState s = InitialState();
  const double lags[4] = {50, 51, 52, 53};
  double gains[4] = {0.1, 0.2, 0.3, 0.45};
  const std::vector<double> in = Noise(kFrame, 8);
  std::vector<double> out(kFrame);
  VoxIsac_PitchFilterPost(in.data(), out.data(), &s, lags, gains);
  EXPECT_EQ(gains[0], 0.1 * -1.3);
  EXPECT_EQ(gains[1], 0.2 * -1.3);
  EXPECT_EQ(gains[2], 0.3 * -1.3);
  EXPECT_EQ(gains[3], 0.45 * -1.3);
  EXPECT_EQ(s.oldGain, 0.45 * -1.3);
  EXPECT_EQ(s.oldLag, 53.0);
}

// The post-filter with gain -g undoes the pre-filter with gain g: both see
// the same memory (input + output of the pre-filter equals output + input of
// the post-filter). The caller's gains are g / 1.3, which the post-filter
// scales by -1.3.
TEST(IsacPitchFilter, PostFilterUndoesPreFilter) {
  std::mt19937 g(21);
  std::uniform_real_distribution<double> gain(0.0, 0.45);
  std::uniform_real_distribution<double> lag(20.0, 140.0);
  IsacPitchFilterState enc = InitialState();
  IsacPitchFilterState dec = InitialState();
  const std::vector<double> speech = Voiced(40 * kFrame, 63.7);
  const std::vector<double> noise = Noise(40 * kFrame, 22, 300.0);
  double worst = 0, peak = 0;
  for (int f = 0; f < 40; ++f) {
    double lags[4], pre_gains[4], post_gains[4];
    // Mostly slow lag movement, every fifth frame a jump.
    const double base = (f % 5 == 4) ? lag(g) : 63.7 + 3.0 * std::sin(f * 0.7);
    for (int m = 0; m < 4; ++m) {
      lags[m] = base + 0.37 * m;
      pre_gains[m] = gain(g);
      post_gains[m] = pre_gains[m] / 1.3;
    }
    std::vector<double> x(kFrame), y(kFrame), z(kFrame);
    for (int k = 0; k < kFrame; ++k) {
      x[static_cast<size_t>(k)] = speech[static_cast<size_t>(f * kFrame + k)] + noise[static_cast<size_t>(f * kFrame + k)];
    }
    VoxIsac_PitchFilterPre(x.data(), y.data(), &enc, lags, pre_gains);
    VoxIsac_PitchFilterPost(y.data(), z.data(), &dec, lags, post_gains);
    for (int k = 0; k < kFrame; ++k) {
      worst = std::max(worst, std::fabs(z[static_cast<size_t>(k)] - x[static_cast<size_t>(k)]));
      peak = std::max(peak, std::fabs(x[static_cast<size_t>(k)]));
    }
  }
  // Only the rounding of g / 1.3 x -1.3 and of the arithmetic remains
  // (measured 3.4e-16 of the peak).
  EXPECT_LT(worst, 1e-12 * peak) << worst;
}

double Energy(const std::vector<double>& v, size_t from) {
  double e = 0;
  for (size_t k = from; k < v.size(); ++k) e += v[k] * v[k];
  return e;
}

// At the signal's own (fractional) period the pre-filter takes out most of a
// voiced signal; at a lag that does not match it does not.
TEST(IsacPitchFilter, PreFilterRemovesVoicingAtItsTrueLag) {
  const double period = 57.3;
  const std::vector<double> x = Voiced(10 * kFrame, period);
  auto run = [&](double lag) {
    IsacPitchFilterState s = InitialState();
    const double lags[4] = {lag, lag, lag, lag};
    const double gains[4] = {0.45, 0.45, 0.45, 0.45};
    std::vector<double> y(x.size());
    for (size_t f = 0; f < 10; ++f) VoxIsac_PitchFilterPre(&x[f * kFrame], &y[f * kFrame], &s, lags, gains);
    return Energy(y, 2 * kFrame) / Energy(x, 2 * kFrame);
  };
  const double at_lag = run(period);
  const double off_lag = run(period * 0.8);
  // Steady state of the ideal case: output (1 - g) / (1 + g) of the input,
  // an energy ratio of 0.144 at g = 0.45 (measured 0.1441).
  EXPECT_NEAR(at_lag, 0.144, 0.01);
  // Measured 1.50: the mismatched prediction adds energy.
  EXPECT_GT(off_lag, 1.0) << off_lag;
}

TEST(IsacPitchFilter, LookaheadModeLeavesTheStateOfThePlainFrame) {
  const std::vector<double> in = Noise(kLong, 31);
  const std::vector<double> mem = Noise(kIsacPitchMemory, 32);
  const double lags[4] = {70.2, 71.9, 73.1, 72.4};
  const double gains[4] = {0.2, 0.31, 0.44, 0.12};
  IsacPitchFilterState plain = InitialState();
  std::memcpy(plain.buffer, mem.data(), sizeof(plain.buffer));
  plain.oldLag = 69.0;
  plain.oldGain = 0.25;
  IsacPitchFilterState ahead = plain;
  const IsacPitchFilterState before = plain;
  std::vector<double> o0(kFrame), o2(kLong), o3(kLong);
  VoxIsac_PitchFilterPre(in.data(), o0.data(), &plain, lags, gains);
  VoxIsac_PitchFilterPreLookahead(in.data(), o2.data(), &ahead, lags, gains);
  EXPECT_TRUE(SameState(plain, ahead));
  for (int k = 0; k < kFrame; ++k) ASSERT_EQ(o0[static_cast<size_t>(k)], o2[static_cast<size_t>(k)]) << k;

  // The gain-derivative mode filters exactly as the look-ahead mode and
  // leaves its state alone.
  IsacPitchFilterState untouched = before;
  double deriv[4][kLong];
  VoxIsac_PitchFilterPreGains(in.data(), o3.data(), deriv, &untouched, lags, gains);
  EXPECT_TRUE(SameState(untouched, before));
  EXPECT_EQ(o2, o3);
  // The look-ahead continues with the last lag and gain: those 24 samples
  // differ from a zero-gain pass.
  bool changed = false;
  for (int k = kFrame; k < kLong; ++k) changed |= o2[static_cast<size_t>(k)] != in[static_cast<size_t>(k)];
  EXPECT_TRUE(changed);
}

// The derivative signals of the gain-derivative mode are those of the
// output: central differences of the look-ahead output in each gain agree.
TEST(IsacPitchFilter, GainDerivativesMatchFiniteDifferences) {
  struct Case {
    double old_lag;
    bool jump;
  };
  for (const Case& c : {Case{60.0, false}, Case{120.0, true}}) {
    const std::vector<double> in = Voiced(kLong, 61.4);
    IsacPitchFilterState s = InitialState();
    const std::vector<double> mem = Voiced(kIsacPitchMemory, 61.4);
    std::memcpy(s.buffer, mem.data(), sizeof(s.buffer));
    s.oldLag = c.old_lag;
    s.oldGain = 0.2;
    const double lags[4] = {61.4, 61.0, 62.25, 63.5};
    const double gains[4] = {0.3, 0.4, 0.25, 0.35};
    std::vector<double> out(kLong);
    double deriv[4][kLong];
    VoxIsac_PitchFilterPreGains(in.data(), out.data(), deriv, &s, lags, gains);

    // Row j is zero before subframe j begins (unless the jump starts row 0
    // at once, which it does anyway).
    for (int j = 1; j < 4; ++j) {
      for (int k = 0; k < 60 * j; ++k) ASSERT_EQ(deriv[j][k], 0.0) << j << " " << k;
      EXPECT_NE(deriv[j][60 * j], 0.0) << j;
    }
    EXPECT_NE(deriv[0][0], 0.0);

    const double h = 1e-5;
    for (int j = 0; j < 4; ++j) {
      double up[4], down[4];
      std::memcpy(up, gains, sizeof(up));
      std::memcpy(down, gains, sizeof(down));
      up[j] += h;
      down[j] -= h;
      std::vector<double> yu(kLong), yd(kLong);
      double scratch[4][kLong];
      VoxIsac_PitchFilterPreGains(in.data(), yu.data(), scratch, &s, lags, up);
      VoxIsac_PitchFilterPreGains(in.data(), yd.data(), scratch, &s, lags, down);
      double scale = 0, worst = 0;
      for (int k = 0; k < kLong; ++k) {
        const double fd = (yu[static_cast<size_t>(k)] - yd[static_cast<size_t>(k)]) / (2 * h);
        scale = std::max(scale, std::fabs(fd));
        worst = std::max(worst, std::fabs(fd - deriv[j][k]));
      }
      EXPECT_GT(scale, 1.0) << j;
      EXPECT_LT(worst, 1e-8 * scale) << "jump " << c.jump << " gain " << j << " worst " << worst;
    }
  }
}

TEST(IsacPitchFilter, FrameEntryPointRunsEachMode) {
  const std::vector<double> in = Noise(kLong, 41);
  const double lags[4] = {33.3, 34.4, 35.5, 36.6};
  const double gains[4] = {0.1, 0.2, 0.3, 0.4};
  IsacPitchFilterState a = InitialState();
  IsacPitchFilterState b = InitialState();
  std::vector<double> oa(kLong), ob(kLong);
  double g[4];
  std::memcpy(g, gains, sizeof(g));
  VoxIsac_PitchFilterFrame(in.data(), &a, lags, g, kIsacPitchPreFilterLookahead, oa.data(), nullptr);
  VoxIsac_PitchFilterPreLookahead(in.data(), ob.data(), &b, lags, gains);
  EXPECT_EQ(oa, ob);
  EXPECT_TRUE(SameState(a, b));
  EXPECT_EQ(std::memcmp(g, gains, sizeof(g)), 0);

  std::memcpy(g, gains, sizeof(g));
  VoxIsac_PitchFilterFrame(in.data(), &a, lags, g, kIsacPitchPostFilter, oa.data(), nullptr);
  EXPECT_EQ(g[2], 0.3 * -1.3);
}

}  // namespace isac_pitch_filter_test
