// Post-filter primitives of the full decoders: the long-term post-filter
// with fractional delay, the short-term filter with fixed weighting, the tilt
// compensation and the adaptive gain control by absolute sums. Worked values
// and refusals at every processor level.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "speech/postfilter_longterm.h"
#include "speech/postfilter_shortterm.h"
#include "speech/tables_pitch.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Residual windows: 192 samples, res() is sample 0 with 152 past ones before.
constexpr int kPast = 152;
const int16_t* Res(const V& window) { return window.data() + kPast; }
V Periodic(double period, double amplitude, double phase = 0.0) {
  V w(192);
  for (int k = 0; k < 192; ++k) {
    const double t = k - kPast + phase;
    w[k] = static_cast<int16_t>(std::lround(amplitude * (std::sin(2 * M_PI * t / period) + 0.4 * std::sin(4 * M_PI * t / period + 1.0))));
  }
  return w;
}

TEST(SpeechLongTermPostFilter, RefusalsInOrderWriteNothing) {
  const V w = Periodic(50, 3000);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const auto f = LongTermPostFilterVariants[I(L)];
    V out(40, 9);
    int16_t d = 77;
    EXPECT_EQ(f(16384, 60, nullptr, out.data(), &d), StatusNullPointer);
    EXPECT_EQ(f(16384, 60, Res(w), nullptr, &d), StatusNullPointer);
    EXPECT_EQ(f(16384, 17, Res(w), out.data(), nullptr), StatusNullPointer) << "pointers first";
    for (int32_t delay : {17, 144, -1}) EXPECT_EQ(f(16384, delay, Res(w), out.data(), &d), StatusBadRange);
    for (int32_t gamma : {-1, 16385, 0xFFFF}) EXPECT_EQ(f(gamma, 60, Res(w), out.data(), &d), StatusBadRange);
    EXPECT_EQ(out, V(40, 9));
    EXPECT_EQ(d, 77);
  }
}

TEST(SpeechLongTermPostFilter, SilenceAndAntiCorrelationSwitchItOff) {
  const V silent(192, 0);
  // Period 120 around delay 60: every lag 59..61 sees the signal inverted.
  V inverted(192);
  for (int k = 0; k < 192; ++k) inverted[k] = static_cast<int16_t>(std::lround(5000 * std::sin(2 * M_PI * (k - kPast) / 120.0)));
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (const V* w : {&silent, static_cast<const V*>(&inverted)}) {
      V out(40, 9);
      int16_t d = 77;
      ASSERT_EQ(LongTermPostFilterVariants[I(L)](16384, 60, Res(*w), out.data(), &d), StatusOk);
      EXPECT_EQ(d, 0);
      EXPECT_EQ(out, V(Res(*w), Res(*w) + 40));
    }
  }
}

TEST(SpeechLongTermPostFilter, ExactPeriodKeepsTheIntegerDelay) {
  // A signal that repeats every 50 samples: the integer delay 50 is a perfect
  // predictor, no fractional candidate rates higher, and with gamma 0.5 the
  // mix 21845 res + 10923 res gives back res exactly.
  V period(50);
  for (int i = 0; i < 50; ++i) period[i] = static_cast<int16_t>((i * 7919) % 6001 - 3000);
  for (int32_t amplitudeShift : {0, 3}) {
    V w(192);
    for (int k = 0; k < 192; ++k) w[k] = static_cast<int16_t>(period[(k + 200) % 50] >> amplitudeShift);
    for (Level L : kAllLevels) {
      SCOPED_TRACE(LevelSuffix(L));
      for (int32_t delay : {49, 50, 51}) {
        V out(40);
        int16_t d = 0;
        ASSERT_EQ(LongTermPostFilterVariants[I(L)](16384, delay, Res(w), out.data(), &d), StatusOk);
        EXPECT_EQ(d, 50) << delay;
        EXPECT_EQ(out, V(Res(w), Res(w) + 40));
      }
    }
  }
}

TEST(SpeechLongTermPostFilter, FractionalPeriodIsFollowedAndSmoothed) {
  // A period of 50.4 samples: the chosen delay is 50 or 51, and the output
  // mixes in a delayed copy (it differs from the residual but stays close).
  const V w = Periodic(50.4, 6000, 0.3);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V out(40);
    int16_t d = 0;
    ASSERT_EQ(LongTermPostFilterVariants[I(L)](16384, 50, Res(w), out.data(), &d), StatusOk);
    EXPECT_TRUE(d == 50 || d == 51) << d;
    double err = 0, sig = 0;
    bool differs = false;
    for (int n = 0; n < 40; ++n) {
      err += std::pow(out[n] - Res(w)[n], 2);
      sig += std::pow(Res(w)[n], 2);
      differs = differs || out[n] != Res(w)[n];
    }
    EXPECT_TRUE(differs);
    EXPECT_LT(err, sig / 100);
    // gamma 0: gp = 32767, g1 = 1: out is res up to one unit.
    ASSERT_EQ(LongTermPostFilterVariants[I(L)](0, 50, Res(w), out.data(), &d), StatusOk);
    for (int n = 0; n < 40; ++n) EXPECT_NEAR(out[n], Res(w)[n], 1) << n;
  }
}

TEST(SpeechLongTermPostFilter, InterpolationTablesAreMirrored) {
  for (int j = 0; j < 7; ++j) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(kPostFilterShortInterpolation[j][k], kPostFilterShortInterpolation[6 - j][3 - k]);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(kPostFilterLongInterpolation[j][k], kPostFilterLongInterpolation[6 - j][15 - k]);
  }
}

TEST(SpeechTiltCompensation, WorkedValues) {
  V x(41, 1000);
  V alt(41);
  for (int i = 0; i < 41; ++i) alt[i] = static_cast<int16_t>(i % 2 ? 10000 : -10000);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const auto f = TiltCompensationVariants[I(L)];
    V y(40);
    // k = 0: a plain delay by one sample (the memory x[0] drops out).
    V ramp(41);
    for (int i = 0; i < 41; ++i) ramp[i] = static_cast<int16_t>(i * 300 - 6000);
    ASSERT_EQ(f(0, ramp.data(), y.data()), StatusOk);
    EXPECT_EQ(y, V(ramp.begin() + 1, ramp.end()));
    // k = 32767: mu = 0.2, gain 1.25: 1000 + 200 = 1200, times 1.25.
    ASSERT_EQ(f(32767, x.data(), y.data()), StatusOk);
    EXPECT_EQ(y, V(40, 1500));
    // k = -32768: mu = -0.9 and gain ~10: unity for a constant, saturation
    // for an alternating block.
    ASSERT_EQ(f(-32768, x.data(), y.data()), StatusOk);
    for (int16_t v : y) EXPECT_NEAR(v, 1000, 2);
    ASSERT_EQ(f(-32768, alt.data(), y.data()), StatusOk);
    for (int n = 0; n < 40; ++n) EXPECT_EQ(y[n], n % 2 ? -32768 : 32767) << n;
    // The low 16 bits of k count.
    V z(40);
    ASSERT_EQ(f(0x10000 + 32767, x.data(), z.data()), StatusOk);
    EXPECT_EQ(z, V(40, 1500));
    V keep(40, 3);
    EXPECT_EQ(f(0, nullptr, keep.data()), StatusNullPointer);
    EXPECT_EQ(f(0, x.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(keep, V(40, 3));
  }
}

TEST(SpeechTiltFromFirstReflection, ImpulseLeavesTheBlockAndOverflowMeansNoTilt) {
  V block(41);
  for (int i = 0; i < 41; ++i) block[i] = static_cast<int16_t>((i * 911) % 4001 - 2000);
  V unit(20, 0), loud(20, 32767), twoTap(20, 0);
  unit[0] = 4096;
  twoTap[0] = twoTap[1] = 4096;
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const auto f = TiltFromFirstReflectionVariants[I(L)];
    // No correlation at lag 1, or an autocorrelation that overflows: k = 0,
    // the block stays as it is and its memory x[-1] is not touched.
    for (const V* h : {static_cast<const V*>(&unit), static_cast<const V*>(&loud)}) {
      V x = block;
      ASSERT_EQ(f(h->data(), x.data() + 1), StatusOk);
      EXPECT_EQ(x, block);
    }
    EXPECT_EQ(FirstReflectionVariants[I(L)](loud.data(), 20), 0);
    // Two equal taps: r1/r0 = 1/2, so k is about -0.5 in Q15.
    const int32_t k = FirstReflectionVariants[I(L)](twoTap.data(), 20);
    EXPECT_NEAR(k, -16384, 8);
    V x = block, expected(40);
    ASSERT_EQ(f(twoTap.data(), x.data() + 1), StatusOk);
    ASSERT_EQ(TiltCompensationVariants[I(L)](k, block.data(), expected.data()), StatusOk);
    EXPECT_EQ(V(x.begin() + 1, x.end()), expected);
    EXPECT_EQ(x[0], block[0]);
    // Negative lag-1 correlation: k > 0.
    V alternating(20, 0);
    alternating[0] = 4096;
    alternating[1] = -4096;
    EXPECT_NEAR(FirstReflectionVariants[I(L)](alternating.data(), 20), 16384, 8);
    EXPECT_EQ(f(nullptr, x.data() + 1), StatusNullPointer);
    EXPECT_EQ(f(twoTap.data(), nullptr), StatusNullPointer);
  }
}

TEST(SpeechShortTermPostFilterFixed, GainNormalisationThresholds) {
  V x(40);
  for (int i = 0; i < 40; ++i) x[i] = static_cast<int16_t>(1000 + 10 * i);
  struct Row {
    int16_t h0;
    int32_t n;
    int16_t expectFirst;  // x[0] = 1000 scaled
  };
  // sum|h| in Q12: 4099 -> g 1024 (unscaled), 4100 -> g 1025 (c 32736),
  // 8192 -> g 2048 (halved); 5 x 32767 saturates g at 32767 (c 1024).
  const Row rows[] = {{4099, 1, 1000}, {4100, 1, 999}, {8192, 1, 500}, {32767, 5, 31}};
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (const Row& r : rows) {
      V h(20, 0), y(40, 7);
      for (int i = 0; i < r.n; ++i) h[i] = r.h0;
      ScaleByResponseSumVariants[I(L)](h.data(), 20, x.data(), y.data(), 40);
      EXPECT_EQ(y[0], r.expectFirst) << r.h0;
      V io = x;
      ScaleByResponseSumVariants[I(L)](h.data(), 20, io.data(), io.data(), 40);
      EXPECT_EQ(io, y) << "in place";
    }
  }
}

TEST(SpeechShortTermPostFilterFixed, FlatFilterPassesTheInput) {
  V a(11, 0);
  a[0] = 4096;
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V block(50);
    for (int i = 0; i < 50; ++i) block[i] = static_cast<int16_t>(i * 97 - 2400);
    V h(20, 9);
    V in(block.begin() + 10, block.end());
    ASSERT_EQ(ShortTermPostFilterFixedVariants[I(L)](a.data(), in.data(), block.data() + 10, h.data()), StatusOk);
    V unitResponse(20, 0);
    unitResponse[0] = 4096;
    EXPECT_EQ(h, unitResponse);
    EXPECT_EQ(V(block.begin() + 10, block.end()), in);
  }
}

TEST(SpeechShortTermPostFilterFixed, ResonantFilterScalesThenSaturates) {
  V a(11, 0);
  a[0] = 4096;
  a[1] = -4000;  // a strong low-pass pole: sum|h| above 1.0
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V block(50, 0), h(20);
    for (int i = 10; i < 50; ++i) block[i] = 30000;
    EXPECT_EQ(ShortTermPostFilterFixedVariants[I(L)](a.data(), block.data() + 10, block.data() + 10, h.data()),
              StatusOverflow);
    int32_t sum = 0;
    for (int16_t v : h) sum += std::abs(v);
    EXPECT_GT(sum / 4, 1024);
    EXPECT_EQ(block[49], 32767);
    EXPECT_EQ(V(block.begin(), block.begin() + 10), V(10, 0)) << "the memory is only read";
    // A small input is scaled by 1024 / g before the all-pole filter.
    V quiet(50, 0);
    quiet[10] = 4000;
    ASSERT_EQ(ShortTermPostFilterFixedVariants[I(L)](a.data(), quiet.data() + 10, quiet.data() + 10, h.data()), StatusOk);
    EXPECT_EQ(quiet[10], static_cast<int16_t>((4000 * (33554432 / (sum >> 2)) + 16384) >> 15));
    V keep(40, 5);
    EXPECT_EQ(ShortTermPostFilterFixedVariants[I(L)](nullptr, keep.data(), keep.data(), h.data()), StatusNullPointer);
    EXPECT_EQ(ShortTermPostFilterFixedVariants[I(L)](a.data(), nullptr, keep.data(), h.data()), StatusNullPointer);
    EXPECT_EQ(ShortTermPostFilterFixedVariants[I(L)](a.data(), keep.data(), nullptr, h.data()), StatusNullPointer);
    EXPECT_EQ(ShortTermPostFilterFixedVariants[I(L)](a.data(), keep.data(), keep.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(keep, V(40, 5));
  }
}

TEST(SpeechAdaptiveGainControl, WorkedValues) {
  V x(40);
  for (int i = 0; i < 40; ++i) x[i] = static_cast<int16_t>((i % 7) * 900 - 2500);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const auto f = AdaptiveGainControlVariants[I(L)];
    // Equal levels at unit gain: nothing changes.
    V io = x;
    int16_t gain = 16384;
    ASSERT_EQ(f(x.data(), io.data(), &gain), StatusOk);
    EXPECT_EQ(io, x);
    EXPECT_EQ(gain, 16384);
    // A silent output with a live input: gain 0, output untouched.
    V zero(40, 0);
    gain = 12345;
    ASSERT_EQ(f(x.data(), zero.data(), &gain), StatusOk);
    EXPECT_EQ(gain, 0);
    EXPECT_EQ(zero, V(40, 0));
    // Both silent: the gain decays by 0.9875 per sample.
    gain = 16384;
    ASSERT_EQ(f(zero.data(), zero.data(), &gain), StatusOk);
    EXPECT_NEAR(gain, 16384 * std::pow(0.9875, 40), 20);
    EXPECT_EQ(zero, V(40, 0));
    // Silent input, live output: scaled down step by step.
    io = V(40, 8000);
    gain = 16384;
    ASSERT_EQ(f(zero.data(), io.data(), &gain), StatusOk);
    EXPECT_EQ(io[0], (8000 * ((16384 * 32358 + 16384) >> 15) + 8192) >> 14);
    for (int n = 1; n < 40; ++n) EXPECT_LE(io[n], io[n - 1]);
    // An input twice as loud: the ratio saturates (g0 = 410) and the gain
    // climbs to just under 2.0, where the rounded recursion holds it.
    V half(40);
    for (int i = 0; i < 40; ++i) half[i] = static_cast<int16_t>(x[i] / 2);
    gain = 16384;
    int16_t previous = 0;
    for (int call = 0; call < 30; ++call) {
      previous = gain;
      io = half;
      ASSERT_EQ(f(x.data(), io.data(), &gain), StatusOk);
    }
    EXPECT_EQ(gain, previous);
    EXPECT_GT(gain, 32700);
    EXPECT_EQ(gain, ((gain * 32358 + 16384) >> 15) + 410) << "a fixed point of the recursion";
    for (int n = 0; n < 40; ++n) EXPECT_EQ(io[n], (gain * half[n] + 8192) >> 14) << n;
    // Nulls first, nothing changed.
    gain = 99;
    V keep(40, 4);
    EXPECT_EQ(f(nullptr, keep.data(), &gain), StatusNullPointer);
    EXPECT_EQ(f(x.data(), nullptr, &gain), StatusNullPointer);
    EXPECT_EQ(f(x.data(), keep.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(gain, 99);
    EXPECT_EQ(keep, V(40, 4));
  }
}

}  // namespace
