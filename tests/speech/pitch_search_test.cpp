// Open-loop and closed-loop pitch searches of the reduced-complexity encoder.
#include "speech/pitch_search.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "speech/pitch_interp.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace pitch_search_test {
namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Unit pulses of one period through x[-143..79] (x = data() + 143), one of
// them at frame position at.
V PulseTrain(int period, int at, int16_t amplitude) {
  V x(223, 0);
  // Reducing at modulo the period finds the first pulse of the frame even when at is larger:
  // period 57 at 78 starts at 21 and then reaches 78. The second loop may write the pulse at
  // position at again, with the same value.
  for (int k = at % period; k < 80; k += period)
    if (k + 143 >= 0) x[static_cast<size_t>(k + 143)] = amplitude;
  for (int k = at - period; k >= -143; k -= period) x[static_cast<size_t>(k + 143)] = amplitude;
  return x;
}

// Low-passed noise repeated exactly with the given period (neighbouring
// lags correlate, as in speech, so the odd-lag refinement has a slope to follow).
V PeriodicNoise(int period, uint64_t seed, int16_t amplitude) {
  // Smooths one cycle of noise with weights 1, 3, 1 and repeats it. The neighbours are taken
  // modulo the period, so the join between two cycles is as smooth as the rest. The weights add up
  // to the divisor 5, so no sample exceeds the amplitude and the cast to 16 bits can't overflow.
  speechtest::Rng rng(seed);
  std::vector<int32_t> raw(static_cast<size_t>(period));
  for (auto& v : raw) v = rng.Range(-amplitude, amplitude);
  V cycle(static_cast<size_t>(period));
  for (int k = 0; k < period; ++k)
    cycle[static_cast<size_t>(k)] = static_cast<int16_t>((raw[static_cast<size_t>((k + period - 1) % period)] +
                                                          3 * raw[static_cast<size_t>(k)] +
                                                          raw[static_cast<size_t>((k + 1) % period)]) / 5);
  V x(223);
  for (int k = 0; k < 223; ++k) x[static_cast<size_t>(k)] = cycle[static_cast<size_t>(k % period)];
  return x;
}

TEST(SpeechOpenLoopPitch, SilentFrameGives20) {
  // Zero scores tie in the three sections, and ties go to the shorter one, which leaves the
  // shortest lag. The preset 0 differs from 20, so the search must have written it.
  for (Level L : kAllLevels) {
    V x(223, 0);
    int16_t lag = 0;
    ASSERT_EQ(OpenLoopPitchSearchFastVariants[I(L)](x.data() + 143, &lag), StatusOk);
    EXPECT_EQ(lag, 20) << LevelSuffix(L);
  }
}

TEST(SpeechOpenLoopPitch, PulseTrainGivesItsPeriod) {
  // The correlations use every second sample: the frame's pulse sits on one.
  for (Level L : kAllLevels)
    for (int at : {0, 10, 30, 56, 78})
      for (int16_t amp : {int16_t{300}, int16_t{5000}, int16_t{32767}}) {
        // For these positions two pulses fall on the samples that count for the decimated energy.
        // Amplitude 300 gives 2 * 2 * 300^2 = 360000, below 2^20, so the search runs on the copy
        // scaled by 8; 5000 gives 10^8, well above it.
        const V x = PulseTrain(57, at, amp);
        int16_t lag = 0;
        ASSERT_EQ(OpenLoopPitchSearchFastVariants[I(L)](x.data() + 143, &lag), StatusOk);
        EXPECT_EQ(lag, 57) << "pulse at " << at << " amplitude " << amp << " " << LevelSuffix(L);
      }
}

TEST(SpeechOpenLoopPitch, PeriodicSignalsGiveTheirPeriod) {
  // Section 3 looks at even lags only, so its periods here are even; odd
  // long periods come from the refinement (below).
  for (int period : {21, 25, 38, 44, 57, 66, 79, 96, 120, 142})
    for (uint64_t seed : {1u, 2u, 3u})
      for (int16_t amp : {int16_t{100}, int16_t{3000}, int16_t{30000}}) {
        // Multiples of the period repeat the signal just as exactly, 42, 63 and so on for 21, so
        // the test also checks that the shortest match is preferred.
        const V x = PeriodicNoise(period, seed, amp);
        int16_t lag = 0;
        ASSERT_EQ(OpenLoopPitchSearchFast(x.data() + 143, &lag), StatusOk);
        EXPECT_EQ(lag, period) << "seed " << seed << " amplitude " << amp;
      }
}

TEST(SpeechOpenLoopPitch, NullPointers) {
  V x(223, 0);
  int16_t lag = 77;
  for (Level L : kAllLevels) {
    EXPECT_EQ(OpenLoopPitchSearchFastVariants[I(L)](nullptr, &lag), StatusNullPointer);
    EXPECT_EQ(OpenLoopPitchSearchFastVariants[I(L)](x.data() + 143, nullptr), StatusNullPointer);
  }
  // One check after the loop is enough, because nothing resets the 77: a write by any level would
  // still show here.
  EXPECT_EQ(lag, 77);
}

TEST(SpeechOpenLoopPitch, ScalingThresholds) {
  // Decimated energy 2 * sum x[k]^2 over k = -143, -141, ...: 2 * 2 * 512^2 = 2^20.
  for (Level L : kAllLevels) {
    V x(223, 0);
    x[0] = 512;
    x[2] = 512;
    x[1] = 20000;  // odd offsets of the copy do not count
    V t(223, 0);
    // The limit itself counts as loud enough: exactly 2^20 returns 0 and a plain copy. If x[1]
    // counted, the sum would be far above the limit and the next case couldn't drop below it.
    EXPECT_EQ(OpenLoopScaledCopyVariants[I(L)](x.data() + 143, t.data()), 0);
    EXPECT_EQ(t, x);
    // 2 * (512^2 + 511^2) = 1046530 is just under 2^20 = 1048576, so the return value 3 now stands
    // for a left shift by 3.
    x[2] = 511;
    EXPECT_EQ(OpenLoopScaledCopyVariants[I(L)](x.data() + 143, t.data()), 3);
    EXPECT_EQ(t[0], 4096);
    // 160000 - 131072 = 28928, where saturation would give 32767. The wrapped sample is one that
    // the energy doesn't see.
    EXPECT_EQ(t[1], static_cast<int16_t>(20000 * 8 - 65536 * 2));  // 16-bit wrap, not saturated
    V loud(223, 32767);
    // The return value -3 means a right shift by 3, which drops the remainder: 32767 / 8 =
    // 4095.875 becomes 4095. The history is scaled along with the frame.
    EXPECT_EQ(OpenLoopScaledCopyVariants[I(L)](loud.data() + 143, t.data()), -3);
    EXPECT_EQ(t, V(223, 4095));
  }
}

TEST(SpeechOpenLoopPitch, Decision) {
  const int32_t plain[3] = {25, 47, 101};
  auto decide = [](std::array<int16_t, 3> r, const int32_t* lags) { return OpenLoopLagDecision(r.data(), lags); };
  EXPECT_EQ(decide({100, 100, 100}, plain), 25);  // ties go to the shorter section
  EXPECT_EQ(decide({50, 100, 100}, plain), 47);
  EXPECT_EQ(decide({50, 100, 101}, plain), 101);
  // T2 = 40, T3 = 81: R3 / 4 is added to R2 once.
  const int32_t near2[3] = {33, 40, 81};
  EXPECT_EQ(decide({0, 1000, 1200}, near2), 40);   // 1000 + 300 >= 1200
  // Adding R3 / 4 twice would give 1000 + 700 = 1700 and pick 40, so 81 shows that it is added
  // once.
  EXPECT_EQ(decide({0, 1000, 1400}, near2), 81);   // 1000 + 350 < 1400
  // T1 = 20, T2 = 60 (|3 T1 - T2| = 0): 0.2 R2 is added to R1.
  const int32_t near3[3] = {20, 60, 99};
  EXPECT_EQ(decide({900, 1000, 0}, near3), 20);  // 900 + 199 >= 1000
  // 700 + 199 = 899 stays below 1000, so the bonus alone doesn't decide for the shorter lag.
  EXPECT_EQ(decide({700, 1000, 0}, near3), 60);
  // The addition wraps in 16 bits.
  EXPECT_EQ(decide({32767, 32767, 0}, near3), 60);  // R1 + 6553 wraps negative
}

// One smooth pulse per period (a raised exponential of a cosine).
V SmoothPeriodic(int period) {
  // The peak is 8000 at the start of each period and falls to about 8000 * e^-6 = 20 half a period
  // later. The pulse is wide, so lags next to the period still correlate well and the refinement
  // can climb from an even lag to the odd one.
  V x(223, 0);
  for (int k = 0; k < 223; ++k) {
    const double ph = 2 * M_PI * (k % period) / period;
    x[static_cast<size_t>(k)] = static_cast<int16_t>(std::lround(8000 * std::exp(-3 * (1 - std::cos(ph)))));
  }
  return x;
}

TEST(SpeechOpenLoopPitch, OddLongPeriodsComeFromTheRefinement) {
  // Section 3 stops at 142 and steps by 2; the refinement reaches 143 and
  // the odd lags in between.
  for (int period : {81, 97, 143}) {
    const V x = SmoothPeriodic(period);
    int16_t lag = 0;
    ASSERT_EQ(OpenLoopPitchSearchFast(x.data() + 143, &lag), StatusOk);
    EXPECT_EQ(lag, period);
  }
}

TEST(SpeechOpenLoopPitch, LevelsAgree) {
  speechtest::ForEachCase({223}, [&](const speechtest::Case& c) {
    V x = c.rng.Samples16(223);
    if (c.offsetSeed == 6) x = PulseTrain(c.rng.Range(20, 143), c.rng.Range(0, 20), 20000);
    if (c.offsetSeed == 7) x = c.rng.Constant<int16_t>(223, -32768);
    // Values are now at most 64 in magnitude, and 112 of the 223 samples count for the energy: 2 *
    // 112 * 64^2 = 917504 is below 2^20, so this case takes the scaling by 8.
    if (c.offsetSeed == 5) for (auto& v : x) v = static_cast<int16_t>(v / 512);
    speechtest::ExpectLevelsAgree(c.Label("OpenLoopPitchSearchFast"),
                                  [&](speechtest::Arena& ar) { ar.Add(x, c.Offset(0)); ar.AddOutput<int16_t>(1, c.Offset(1)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    return OpenLoopPitchSearchFastVariants[I(L)](ar.Ptr<int16_t>(0) + 143, ar.Ptr<int16_t>(1)); });
    speechtest::ExpectLevelsAgree(c.Label("OpenLoopScaledCopy"),
                                  [&](speechtest::Arena& ar) { ar.Add(x, c.Offset(0)); ar.AddOutput<int16_t>(223, c.Offset(1)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    return OpenLoopScaledCopyVariants[I(L)](ar.Ptr<int16_t>(0) + 143, ar.Ptr<int16_t>(1)); });
  });
}

// --- closed loop ---------------------------------------------------------------

TEST(SpeechClosedLoopPitch, Ranges) {
  // The window keeps its width and is moved back when it crosses an end of 20..143. The first
  // subframe takes 7 lags from t - 3: 145 would give 142..148 and becomes 137..143. The second
  // takes 10 lags from t - 5: 140 would give 135..144 and becomes 134..143, while 139 just fits.
  struct Row { int32_t t, sub, lo, hi; };
  for (Row r : {Row{145, 0, 137, 143}, Row{140, 1, 134, 143}, Row{22, 0, 20, 26}, Row{18, 0, 20, 26}, Row{18, 1, 20, 29},
                Row{60, 0, 57, 63}, Row{60, 1, 55, 64}, Row{140, 0, 137, 143}, Row{137, 1, 132, 141}, Row{139, 1, 134, 143}, Row{136, 1, 131, 140}}) {
    int32_t lo = 0, hi = 0;
    ClosedLoopPitchRange(r.t, r.sub, &lo, &hi);
    EXPECT_EQ(lo, r.lo) << r.t << "/" << r.sub;
    EXPECT_EQ(hi, r.hi) << r.t << "/" << r.sub;
  }
}

// Arguments for one closed-loop search. The impulse response is the identity, 4096 being 1.0 in
// Q12, so filtering leaves an excitation vector unchanged. exc holds 154 samples of history and
// then the 40 of the subframe, which a successful search overwrites. The 99s in result and v
// reveal whether a refused call wrote anything.
struct Subframe {
  V x = V(40, 0), h = V(40, 0), exc = V(194, 0), result = V(2, 99), v = V(40, 99);
  Subframe() { h[0] = 4096; }
  PrimitiveStatus Run(Level L, int32_t t, int32_t sub) {
    return ClosedLoopPitchSearchFastVariants[I(L)](t, x.data(), h.data(), exc.data(), result.data(), v.data(), sub);
  }
};

// A smooth random history (so that fractional delays differ from integer ones).
V SmoothHistory(uint64_t seed) {
  // With steps of at most 3000 and a decay of 0.8, s stays within 3000 / (1 - 0.8) = 15000 and
  // fits 16 bits. The last 40 samples stay zero for the search to fill.
  speechtest::Rng rng(seed);
  V exc(194, 0);
  double s = 0;
  for (int i = 0; i < 154; ++i) {
    s = 0.8 * s + rng.Range(-3000, 3000);
    exc[i] = static_cast<int16_t>(std::lround(s));
  }
  return exc;
}

TEST(SpeechClosedLoopPitch, RefusalsWriteNothing) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    Subframe s;
    s.exc = SmoothHistory(1);
    const V exc = s.exc;
    // 17 and 146 lie just outside the accepted centres 18..145, whose two ends are run
    // successfully at the end of the test.
    for (auto [t, sub] : {std::pair<int32_t, int32_t>{17, 0}, {146, 0}, {17, 1}, {146, 1}, {60, 2}, {60, -1}})
      EXPECT_EQ(s.Run(L, t, sub), StatusBadRange) << t << "/" << sub;
    EXPECT_EQ(ClosedLoopPitchSearchFastVariants[I(L)](60, nullptr, s.h.data(), s.exc.data(), s.result.data(), s.v.data(), 0), StatusNullPointer);
    EXPECT_EQ(ClosedLoopPitchSearchFastVariants[I(L)](60, s.x.data(), nullptr, s.exc.data(), s.result.data(), s.v.data(), 0), StatusNullPointer);
    EXPECT_EQ(ClosedLoopPitchSearchFastVariants[I(L)](60, s.x.data(), s.h.data(), nullptr, s.result.data(), s.v.data(), 0), StatusNullPointer);
    EXPECT_EQ(ClosedLoopPitchSearchFastVariants[I(L)](60, s.x.data(), s.h.data(), s.exc.data(), nullptr, s.v.data(), 0), StatusNullPointer);
    EXPECT_EQ(ClosedLoopPitchSearchFastVariants[I(L)](60, s.x.data(), s.h.data(), s.exc.data(), s.result.data(), nullptr, 0), StatusNullPointer);
    // Both the pointer and the centre are bad here: the null pointer is the one reported.
    EXPECT_EQ(ClosedLoopPitchSearchFastVariants[I(L)](17, nullptr, s.h.data(), s.exc.data(), s.result.data(), s.v.data(), 0), StatusNullPointer);
    // These checks must come before the two valid runs below, which write to the same buffers.
    EXPECT_EQ(s.exc, exc);
    EXPECT_EQ(s.result, V(2, 99));
    EXPECT_EQ(s.v, V(40, 99));
    EXPECT_EQ(s.Run(L, 18, 0), StatusOk);
    EXPECT_EQ(s.Run(L, 145, 1), StatusOk);
  }
}

// Target = the adaptive vector of (t, f) itself (unit impulse response).
Subframe TargetAt(uint64_t seed, int t, int f) {
  Subframe s;
  s.exc = SmoothHistory(seed);
  // The vector is built in a copy, so s.exc keeps an empty subframe and the search has to produce
  // the vector itself.
  V probe = s.exc;
  const int16_t lag[2] = {static_cast<int16_t>(t), static_cast<int16_t>(f)};
  EXPECT_EQ(InterpolatePitchExcitation(lag, probe.data()), StatusOk);
  for (int j = 0; j < 40; ++j) s.x[j] = static_cast<int16_t>(probe[154 + j] / 2);
  return s;
}

TEST(SpeechClosedLoopPitch, FindsTheLagAndFractionOfTheTarget) {
  for (Level L : kAllLevels)
    for (int f : {-1, 0, 1}) {
      Subframe s = TargetAt(11 + f, 70, f);
      // Centre 71 searches 66..75, so the lag 70 has to be found by its correlation and isn't
      // simply the centre.
      ASSERT_EQ(s.Run(L, 71, 1), StatusOk);
      EXPECT_EQ(s.result[0], 70) << f;
      EXPECT_EQ(s.result[1], f);
      V want = s.exc;
      const int16_t lag[2] = {70, static_cast<int16_t>(f)};
      InterpolatePitchExcitation(lag, want.data());
      EXPECT_EQ(s.exc, want);  // e[0..39] keeps the chosen vector
      EXPECT_EQ(s.v, V(want.begin() + 154, want.end()));
    }
}

TEST(SpeechClosedLoopPitch, FractionsOnlyWhereAllowed) {
  // First subframe: fractions up to T0 = 84, none from 85 on; second: always.
  for (int t0 : {84, 85}) {
    for (int sub : {0, 1}) {
      Subframe s = TargetAt(40 + t0, t0, -1);
      ASSERT_EQ(s.Run(Level::Generic, t0, sub), StatusOk);
      // Stops here if the integer lag is wrong, since the fraction expected below only makes sense
      // for t0. At 85 in the first subframe the lag is still found, but its fraction of -1 is
      // given up.
      ASSERT_EQ(s.result[0], t0);
      EXPECT_EQ(s.result[1], (sub == 0 && t0 > 84) ? 0 : -1) << t0 << "/" << sub;
    }
  }
}

TEST(SpeechClosedLoopPitch, SearchStaysInsideItsRange) {
  // The target matches lag 100 best, but a centre of 145 searches 137..143.
  Subframe s = TargetAt(5, 100, 0);
  ASSERT_EQ(s.Run(Level::Generic, 145, 0), StatusOk);
  EXPECT_GE(s.result[0], 137);
  EXPECT_LE(s.result[0], 143);
  Subframe w = TargetAt(5, 100, 0);
  ASSERT_EQ(w.Run(Level::Generic, 140, 1), StatusOk);
  EXPECT_GE(w.result[0], 134);
  Subframe u = TargetAt(5, 100, 0);
  ASSERT_EQ(u.Run(Level::Generic, 96, 1), StatusOk);  // 91..100 includes 100
  EXPECT_EQ(u.result[0], 100);
}

TEST(SpeechClosedLoopPitch, EqualCorrelationsKeepFractionZero) {
  for (Level L : kAllLevels) {
    Subframe s;  // silent history: every vector and correlation is 0
    // The target is not zero, so the zero correlations come from the silent history alone. A later
    // lag or fraction must beat the best score, not just equal it, to replace the first one.
    for (int j = 0; j < 40; ++j) s.x[j] = static_cast<int16_t>(j * 100 - 2000);
    ASSERT_EQ(s.Run(L, 30, 1), StatusOk);
    EXPECT_EQ(s.result[0], 25);  // the first lag of 25..34
    EXPECT_EQ(s.result[1], 0);
    EXPECT_EQ(s.v, V(40, 0));
  }
}

TEST(SpeechClosedLoopPitch, LevelsAgree) {
  speechtest::ForEachCase({40}, [&](const speechtest::Case& c) {
    V exc = c.offsetSeed == 7 ? c.rng.Constant<int16_t>(194, 32767) : SmoothHistory(c.rng.Next());
    const V x = c.rng.Samples16(40);
    V h = c.rng.Samples16(40);
    h[0] = 4096;
    // The divisor grows from 3 to 41, so the response fades like a decaying filter: the second tap
    // is at most 10922 in magnitude and the last at most 799.
    for (size_t i = 1; i < 40; ++i) h[i] = static_cast<int16_t>(h[i] / (2 + static_cast<int>(i)));
    // Centre 84 in the first subframe searches 81..87, across the limit for fractions, and 88
    // searches 85..91, wholly beyond it. Centre 146 is refused, so the levels must agree on
    // refusals too.
    for (auto [t, sub] : {std::pair<int32_t, int32_t>{18, 0}, {50, 0}, {84, 0}, {88, 0}, {145, 0}, {20, 1}, {100, 1}, {145, 1}, {146, 1}}) {
      speechtest::ExpectLevelsAgree(c.Label("ClosedLoopPitchSearchFast " + std::to_string(t) + "/" + std::to_string(sub)),
                                    [&](speechtest::Arena& ar) {
                                      // The order of these calls fixes the indices given to Ptr
                                      // below: target 0, impulse response 1, excitation 2, result
                                      // 3 and vector 4.
                                      ar.Add(x, c.Offset(0)); ar.Add(h, c.Offset(1)); ar.Add(exc, c.Offset(2));
                                      ar.AddOutput<int16_t>(2, c.Offset(3)); ar.AddOutput<int16_t>(40, c.Offset(4)); },
                                    [&](Level L, speechtest::Arena& ar) {
                                      return ClosedLoopPitchSearchFastVariants[I(L)](t, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                                                                     ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4), sub); });
    }
  });
}

}  // namespace
}  // namespace pitch_search_test
