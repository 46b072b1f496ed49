// Closed-loop pitch searches with normalised correlations and their kernels.
#include "speech/pitch_search_closed.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace pitch_search_closed_test {
namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Scores for lags tmin - 4 .. tmax + 4 (element 0 = lag tmin - 4), zero
// except the given (lag, value) pairs.
V Scores(int32_t tmin, int32_t tmax, std::initializer_list<std::pair<int32_t, int16_t>> at) {
  V c(static_cast<size_t>(tmax - tmin + 9), 0);
  for (auto [lag, value] : at) c[static_cast<size_t>(lag - tmin + 4)] = value;
  return c;
}

struct Pick { int32_t lag, frac; };
Pick Select(Level L, const V& c, int32_t second, int32_t tmin, int32_t tmax) {
  Pick p{-1, -9};
  SelectPitchLagFractionVariants[I(L)](c.data(), second, tmin, tmax, &p.frac, &p.lag);
  return p;
}
Pick Select6400(Level L, const V& c, int32_t second, int32_t tmin, int32_t tmax) {
  Pick p{-1, -9};
  SelectPitchLagFraction6400Variants[I(L)](c.data(), second, tmin, tmax, &p.frac, &p.lag);
  return p;
}

TEST(SpeechClosedLoopPitchFull, IntegerTiesKeepTheLongerLag) {
  for (Level L : kAllLevels) {
    // Equal peaks at 140 and 142 (beyond 84: no fraction in the first subframe).
    const Pick p = Select(L, Scores(137, 143, {{140, 900}, {142, 900}}), 0, 137, 143);
    EXPECT_EQ(p.lag, 142);
    EXPECT_EQ(p.frac, 0);
    // All scores equal: tmax, and the integer position interpolates highest.
    const Pick q = Select(L, V(18, 700), 1, 30, 39);
    EXPECT_EQ(q.lag, 39);
    EXPECT_EQ(q.frac, 0);
  }
}

TEST(SpeechClosedLoopPitchFull, FractionOnlyUpTo84InTheFirstSubframe) {
  for (Level L : kAllLevels) {
    // A peak with a slightly weaker neighbour above interpolates to +1/3.
    const Pick at84 = Select(L, Scores(81, 87, {{84, 1000}, {85, 999}}), 0, 81, 87);
    EXPECT_EQ(at84.lag, 84);
    EXPECT_EQ(at84.frac, 1);
    const Pick at85 = Select(L, Scores(82, 88, {{85, 1000}, {86, 999}}), 0, 82, 88);
    EXPECT_EQ(at85.lag, 85);
    EXPECT_EQ(at85.frac, 0);
    const Pick second = Select(L, Scores(82, 91, {{85, 1000}, {86, 999}}), 1, 82, 91);
    EXPECT_EQ(second.lag, 85);
    EXPECT_EQ(second.frac, 1);
  }
}

TEST(SpeechClosedLoopPitchFull, MinusTwoThirdsWinsTiesAndMovesBelowTmin) {
  // Equal scores at tmin - 1 and tmin: -2/3 and -1/3 interpolate equally,
  // the first tried wins: lag tmin - 1 with +1/3.
  for (Level L : kAllLevels) {
    const Pick p = Select(L, Scores(40, 46, {{39, 1000}, {40, 1000}}), 0, 40, 46);
    EXPECT_EQ(p.lag, 39);
    EXPECT_EQ(p.frac, 1);
    const Pick up = Select(L, Scores(40, 46, {{46, 1000}, {47, 1000}}), 0, 40, 46);
    EXPECT_EQ(up.lag, 46);
    EXPECT_EQ(up.frac, 1);
  }
}

TEST(SpeechClosedLoopPitchFull, SixFourHundredFractionWindows) {
  // Range 30..39 of the second subframe, m = 35. A weaker neighbour below
  // pulls a full search to -1/3, one above to +1/3.
  struct Row { int32_t peak, neighbour; Pick expect; };
  for (Level L : kAllLevels)
    for (Row r : {Row{33, 32, {33, 0}}, Row{33, 34, {33, 1}}, Row{34, 33, {34, -1}}, Row{35, 36, {35, 1}},
                  Row{36, 35, {36, -1}}, Row{36, 37, {36, 0}}, Row{30, 31, {30, 0}}, Row{32, 31, {32, 0}},
                  Row{37, 36, {37, 0}}, Row{39, 38, {39, 0}}}) {
      const V c = Scores(30, 39, {{r.peak, 1000}, {r.neighbour, 999}});
      const Pick p = Select6400(L, c, 1, 30, 39);
      EXPECT_EQ(p.lag, r.expect.lag) << LevelSuffix(L) << " peak " << r.peak << " neighbour " << r.neighbour;
      EXPECT_EQ(p.frac, r.expect.frac) << LevelSuffix(L) << " peak " << r.peak << " neighbour " << r.neighbour;
      // The 8 kbit/s choice tries every fraction.
      const Pick full = Select(L, c, 1, 30, 39);
      EXPECT_EQ(full.frac, r.neighbour < r.peak ? -1 : 1);
    }
}

// Excitation buffer (194) whose past repeats white noise with the given period.
V PeriodicExcitation(int period, uint64_t seed) {
  speechtest::Rng rng(seed);
  V cycle(static_cast<size_t>(period));
  for (auto& v : cycle) v = static_cast<int16_t>(rng.Range(-3000, 3000));
  V exc(194, 0);
  for (int k = 0; k < 154; ++k) exc[static_cast<size_t>(k)] = cycle[static_cast<size_t>(k % period)];
  return exc;
}

TEST(SpeechClosedLoopPitchFull, FindsThePeriodAndBuildsItsVector) {
  struct Row { int period, centre, sub; };
  for (Level L : kAllLevels)
    // Centre 145: the first subframe searches 137..143 and the second
    // 134..143, so periods at either end are found from that centre.
    for (Row r : {Row{100, 98, 0}, Row{57, 55, 1}, Row{143, 145, 0}, Row{137, 145, 0}, Row{134, 145, 1},
                  Row{23, 20, 1}}) {
      V exc = PeriodicExcitation(r.period, static_cast<uint64_t>(r.period));
      V h(40, 0);
      h[0] = 4096;  // identity in Q12: the target is the lagged excitation
      V x(40);
      for (int k = 0; k < 40; ++k) x[static_cast<size_t>(k)] = exc[static_cast<size_t>(154 + k - r.period)];
      V result(2, -1), v(40, 0);
      ASSERT_EQ(ClosedLoopPitchSearchVariants[I(L)](r.centre, x.data(), h.data(), exc.data(), result.data(), v.data(), r.sub),
                StatusOk);
      EXPECT_EQ(result[0], r.period) << LevelSuffix(L) << " period " << r.period;
      EXPECT_EQ(result[1], 0) << LevelSuffix(L) << " period " << r.period;
      EXPECT_EQ(V(exc.begin() + 154, exc.end()), v);
      V r64(2, -1);
      ASSERT_EQ(ClosedLoopPitchSearch6400Variants[I(L)](r.centre, x.data(), h.data(), exc.data(), r.sub, r64.data()), StatusOk);
      EXPECT_EQ(r64[0], r.period);
    }
}

TEST(SpeechClosedLoopPitchFull, RefusalsWriteNothing) {
  V exc(194, 5), x(40, 1), h(40, 1);
  for (Level L : kAllLevels) {
    V result(2, 77), v(40, 77);
    const V before = exc;
    auto call = [&](int32_t t, const int16_t* xp, const int16_t* hp, int16_t* e, int16_t* res, int16_t* vp, int32_t sub) {
      return ClosedLoopPitchSearchVariants[I(L)](t, xp, hp, e, res, vp, sub);
    };
    EXPECT_EQ(call(60, nullptr, h.data(), exc.data(), result.data(), v.data(), 0), StatusNullPointer);
    EXPECT_EQ(call(60, x.data(), h.data(), exc.data(), result.data(), nullptr, 0), StatusNullPointer);
    EXPECT_EQ(call(17, x.data(), h.data(), exc.data(), result.data(), v.data(), 0), StatusBadRange);
    EXPECT_EQ(call(146, x.data(), h.data(), exc.data(), result.data(), v.data(), 0), StatusBadRange);
    EXPECT_EQ(call(60, x.data(), h.data(), exc.data(), result.data(), v.data(), 2), StatusBadRange);
    EXPECT_EQ(ClosedLoopPitchSearch6400Variants[I(L)](60, x.data(), h.data(), exc.data(), 0, nullptr), StatusNullPointer);
    EXPECT_EQ(ClosedLoopPitchSearch6400Variants[I(L)](60, x.data(), h.data(), exc.data(), -1, result.data()), StatusBadRange);
    EXPECT_EQ(ClosedLoopPitchSearch6400Variants[I(L)](146, x.data(), h.data(), exc.data(), 1, result.data()), StatusBadRange);
    EXPECT_EQ(exc, before);
    EXPECT_EQ(result, V(2, 77));
    EXPECT_EQ(v, V(40, 77));
  }
}

TEST(SpeechClosedLoopPitchFull, NormalisedCorrelationsOfSilenceAndOneLag) {
  for (Level L : kAllLevels) {
    V exc(194, 0), x(40, 300), h(40, 0);
    h[0] = 4096;
    V corr(160, 123);
    PitchNormalizedCorrelationsVariants[I(L)](exc.data() + 154, x.data(), h.data(), 60, 70, corr.data() + 60, 40);
    for (int t = 60; t <= 70; ++t) EXPECT_EQ(corr[static_cast<size_t>(t)], 0);
    EXPECT_EQ(corr[59], 123);
    EXPECT_EQ(corr[71], 123);
    // One lag: one value, nothing else touched.
    exc = PeriodicExcitation(50, 3);
    PitchNormalizedCorrelationsVariants[I(L)](exc.data() + 154, x.data(), h.data(), 100, 100, corr.data() + 100, 40);
    EXPECT_NE(corr[100], 123);
    EXPECT_EQ(corr[99], 123);
    EXPECT_EQ(corr[101], 123);
  }
}

TEST(SpeechClosedLoopPitchFull, FilteredVectorAbove2To25SwitchesToAQuarter) {
  // h is the identity, so the first lag's filtered vector is the excitation:
  // one large sample and 39 samples of 3. The target sees only the small
  // samples; on the quarter scale they become 0 and so does the correlation.
  for (Level L : kAllLevels) {
    for (int16_t big : {5792, 5793}) {  // energy 2^25 - 6817 and 2^25 + 4768
      V exc(194, 0), h(40, 0), x(40, 1000);
      h[0] = 4096;
      x[0] = 0;
      const int t1 = 60;
      exc[static_cast<size_t>(154 - t1)] = big;
      for (int k = 1; k < 40; ++k) exc[static_cast<size_t>(154 - t1 + k)] = 3;
      V corr(160, 123);
      PitchNormalizedCorrelationsVariants[I(L)](exc.data() + 154, x.data(), h.data(), t1, t1 + 2, corr.data() + t1, 40);
      if (big == 5792) {
        EXPECT_GT(corr[t1], 0) << LevelSuffix(L);
      } else {
        EXPECT_EQ(corr[t1], 0) << LevelSuffix(L);
      }
    }
  }
}

TEST(SpeechClosedLoopPitchFull, LevelsAgree) {
  speechtest::ForEachCase({40}, [&](const speechtest::Case& c) {
    V exc = c.rng.Samples16(194), x = c.rng.Samples16(40), h = c.rng.Samples16(40);
    if (c.offsetSeed == 5) for (auto& v : exc) v = static_cast<int16_t>(v / 64);
    if (c.offsetSeed == 6) { h.assign(40, 0); h[0] = 4096; h[1] = 2000; for (auto& v : exc) v = static_cast<int16_t>(v / 8); }
    const int32_t t = c.rng.Range(18, 145), sub = c.rng.Range(0, 1);
    speechtest::ExpectLevelsAgree(
        c.Label("ClosedLoopPitchSearch"),
        [&](speechtest::Arena& ar) {
          ar.Add(x, c.Offset(0)); ar.Add(h, c.Offset(1)); ar.Add(exc, c.Offset(2));
          ar.AddOutput<int16_t>(2, c.Offset(3)); ar.AddOutput<int16_t>(40, c.Offset(4)); },
        [&](Level L, speechtest::Arena& ar) {
          return ClosedLoopPitchSearchVariants[I(L)](t, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                                     ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4), sub); });
    speechtest::ExpectLevelsAgree(
        c.Label("ClosedLoopPitchSearch6400"),
        [&](speechtest::Arena& ar) {
          ar.Add(x, c.Offset(0)); ar.Add(h, c.Offset(1)); ar.Add(exc, c.Offset(2)); ar.AddOutput<int16_t>(2, c.Offset(3)); },
        [&](Level L, speechtest::Arena& ar) {
          return ClosedLoopPitchSearch6400Variants[I(L)](t, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), sub,
                                                         ar.Ptr<int16_t>(3)); });
  });
}

}  // namespace
}  // namespace pitch_search_closed_test
