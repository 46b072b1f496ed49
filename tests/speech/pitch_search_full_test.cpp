// Full-complexity open-loop pitch search.
#include "speech/pitch_search_full.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Pulses of one period through x[-143..79] (x = data() + 143), one at frame
// position at.
V PulseTrain(int period, int at, int16_t amplitude) {
  // The 223 samples are 143 of history followed by the 80 of the frame, so frame position k sits
  // at index k + 143.
  V x(223, 0);
  for (int k = at; k < 80; k += period) x[static_cast<size_t>(k + 143)] = amplitude;
  // Starts one period before at, so the two loops join without a gap: period 100 at 7 gives pulses
  // at 7 and -93, indices 150 and 50.
  for (int k = at - period; k >= -143; k -= period) x[static_cast<size_t>(k + 143)] = amplitude;
  return x;
}

// Passes a pointer 143 samples in, since the search also reads the history before the frame. The
// -1 preset is no possible lag, so an unwritten result can't pass for one.
int16_t Search(Level L, const V& x) {
  int16_t lag = -1;
  EXPECT_EQ(OpenLoopPitchSearchVariants[I(L)](x.data() + 143, &lag), StatusOk);
  return lag;
}

TEST(SpeechOpenLoopPitchFull, SilenceGives80) {
  for (Level L : kAllLevels) EXPECT_EQ(Search(L, V(223, 0)), 80) << LevelSuffix(L);
}

TEST(SpeechOpenLoopPitchFull, FullScaleFrameEndsAtShortestSection) {
  // Every correlation and energy saturates: equal scores, so the 0.85 rule
  // moves on to section 2 and then to section 3's first lag.
  for (Level L : kAllLevels)
    for (int16_t v : {int16_t{32767}, int16_t{-32768}}) EXPECT_EQ(Search(L, V(223, v)), 20) << LevelSuffix(L) << " " << v;
}

TEST(SpeechOpenLoopPitchFull, PulseTrainsAtEveryScaling) {
  // Amplitude 100 is searched on 8 x, 5000 unscaled, 32767 on x / 8.
  struct Row { int period, expect; };
  // Multiples of a short period line the pulses up too: for 25 also 50, 75, 100 and 125. Expecting
  // 25 itself checks that the shorter lag wins.
  for (Level L : kAllLevels)
    for (Row r : {Row{100, 100}, Row{143, 143}, Row{57, 57}, Row{41, 41}, Row{25, 25}, Row{33, 33}})
      for (int16_t amp : {int16_t{100}, int16_t{5000}, int16_t{32767}})
        for (int at : {0, 7, 19})
          EXPECT_EQ(Search(L, PulseTrain(r.period, at, amp)), r.expect)
              << LevelSuffix(L) << " period " << r.period << " amp " << amp << " at " << at;
}

TEST(SpeechOpenLoopPitchFull, DecisionFavoursShorterLags) {
  const int32_t lags[3] = {120, 60, 30};
  // The winner so far sets the next bar. With 20000, 17001, 14451, T2 wins first, then R3 is held
  // against 17001 * 0.85 = 14450.85 and wins; 14450 doesn't. When R2 loses, R3 is held against
  // 17000 instead. Negative scores follow the same rule: -100 * 0.85 = -85, so -90 loses and -80
  // wins.
  struct Row { int16_t r1, r2, r3; int16_t expect; };
  // 20000 * 0.85 = 17000 exactly: an equal R2 keeps T1, one more takes T2.
  for (Row row : {Row{0, 0, 0, 120}, Row{1000, 1000, 1000, 30}, Row{20000, 17000, 0, 120}, Row{20000, 17001, 0, 60},
                  Row{20000, 17001, 14450, 60}, Row{20000, 17001, 14451, 30}, Row{20000, 0, 17001, 30},
                  Row{-100, -90, -200, 120}, Row{-100, -80, -200, 60}, Row{32767, 32767, 32767, 30}}) {
    const int16_t r[3] = {row.r1, row.r2, row.r3};
    EXPECT_EQ(OpenLoopFullLagDecision(r, lags), row.expect) << row.r1 << " " << row.r2 << " " << row.r3;
  }
}

TEST(SpeechOpenLoopPitchFull, NullPointersWriteNothing) {
  const V x(223, 5);
  for (Level L : kAllLevels) {
    int16_t lag = 77;
    EXPECT_EQ(OpenLoopPitchSearchVariants[I(L)](nullptr, &lag), StatusNullPointer);
    EXPECT_EQ(lag, 77);
    EXPECT_EQ(OpenLoopPitchSearchVariants[I(L)](x.data() + 143, nullptr), StatusNullPointer);
  }
  int16_t lag = 0;
  EXPECT_EQ(OpenLoopPitchSearch(x.data() + 143, &lag), StatusOk);
  EXPECT_GE(lag, 20);
  EXPECT_LE(lag, 143);
}

TEST(SpeechOpenLoopPitchFull, LevelsAgree) {
  speechtest::ForEachCase({223}, [&](const speechtest::Case& c) {
    V x = c.rng.Samples16(223);
    if (c.offsetSeed == 6) x = PulseTrain(c.rng.Range(20, 143), c.rng.Range(0, 20), 20000);
    if (c.offsetSeed == 7) x = c.rng.Constant<int16_t>(223, -32768);
    // At most 64 in magnitude after this division, and at most 512 after the next, so quiet frames
    // are compared as well as loud ones.
    if (c.offsetSeed == 5) for (auto& v : x) v = static_cast<int16_t>(v / 512);
    if (c.offsetSeed == 4) for (auto& v : x) v = static_cast<int16_t>(v / 64);
    speechtest::ExpectLevelsAgree(c.Label("OpenLoopPitchSearch"),
                                  [&](speechtest::Arena& ar) { ar.Add(x, c.Offset(0)); ar.AddOutput<int16_t>(1, c.Offset(1)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    return OpenLoopPitchSearchVariants[I(L)](ar.Ptr<int16_t>(0) + 143, ar.Ptr<int16_t>(1)); });
  });
}

}  // namespace
