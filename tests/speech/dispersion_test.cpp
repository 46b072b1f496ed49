// Phase dispersion: the response choice over a run of subframes, the
// dispersion itself and the history updates, at every level.
#include "speech/dispersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "speech/tables_pitch.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace dispersion_test {
namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Index chosen by one subframe (read back from the state).
int Subframe(Level L, DispersionState& st, int32_t codeGain, int32_t pitchGain, V code = V(40, 0)) {
  // Silent signals leave the choice of response to the two gains and the state, which carries over
  // to the next call.
  V excIn(40, 0), excOut(40, 0);
  EXPECT_EQ(PhaseDispersionVariants[I(L)](excIn.data(), excOut.data(), codeGain, pitchGain, code.data(), &st), StatusOk);
  return st.prevImpulse;
}

TEST(SpeechDispersion, SizeInitAndNulls) {
  for (Level L : kAllLevels) {
    int32_t size = 0;
    ASSERT_EQ(DispersionStateSizeVariants[I(L)](&size), StatusOk);
    // 20 bytes are the ten int16_t values that LevelsAgree copies as the state.
    EXPECT_EQ(size, 20);
    EXPECT_EQ(DispersionStateSizeVariants[I(L)](nullptr), StatusNullPointer);
    DispersionState st;
    // A non-zero fill makes the zero checks below depend on what init writes.
    std::memset(&st, 0x55, sizeof st);
    ASSERT_EQ(DispersionInitVariants[I(L)](&st), StatusOk);
    for (int16_t g : st.gainHistory) EXPECT_EQ(g, 0);
    EXPECT_EQ(st.prevImpulse, 0);
    EXPECT_EQ(st.prevCodeGain, 0);
    EXPECT_EQ(st.onsetCount, 0);
    EXPECT_EQ(DispersionInitVariants[I(L)](nullptr), StatusNullPointer);
    EXPECT_EQ(DispersionUpdateHistoryVariants[I(L)](1, 2, nullptr), StatusNullPointer);
    V a(40, 0);
    EXPECT_EQ(PhaseDispersionVariants[I(L)](nullptr, a.data(), 0, 0, a.data(), &st), StatusNullPointer);
    EXPECT_EQ(PhaseDispersionVariants[I(L)](a.data(), nullptr, 0, 0, a.data(), &st), StatusNullPointer);
    EXPECT_EQ(PhaseDispersionVariants[I(L)](a.data(), a.data(), 0, 0, nullptr, &st), StatusNullPointer);
    EXPECT_EQ(PhaseDispersionVariants[I(L)](a.data(), a.data(), 0, 0, a.data(), nullptr), StatusNullPointer);
  }
}

TEST(SpeechDispersion, IndexSequencesAfterInit) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    // Pitch gain 14746 asks for index 2 throughout. Code gain 100 after 0 is an onset (100 >> 1 =
    // 50 > 0), which lets 2 through for two subframes; then the zeros left in the gain history
    // force 0, and the index climbs back one step at a time. With code gain 0 there is no onset,
    // so the low history gives 0 from the start.
    for (auto [codeGain, want] : {std::pair<int32_t, std::vector<int>>{100, {2, 2, 0, 1, 2, 2, 2}}, {0, {0, 0, 0, 1, 2, 2, 2}}}) {
      DispersionState st;
      ASSERT_EQ(DispersionInitVariants[I(L)](&st), StatusOk);
      std::vector<int> got;
      for (size_t k = 0; k < want.size(); ++k) got.push_back(Subframe(L, st, codeGain, 14746));
      EXPECT_EQ(got, want) << "code gain " << codeGain;
    }
  }
}

TEST(SpeechDispersion, FirstChoiceThresholds) {
  // Steady state (no onset, no low gains in the history, prevImpulse 2):
  // only the first choice from the pitch gain decides.
  for (Level L : kAllLevels)
    for (auto [gain, want] : {std::pair<int32_t, int>{9830, 0}, {9831, 1}, {14744, 1}, {14745, 2}}) {
      DispersionState st;
      DispersionInitVariants[I(L)](&st);
      // The updates replace the zero gains left by init, which would otherwise force index 0. They
      // also leave 50 as the previous code gain, so the call below with 50 is no onset (50 >> 1 =
      // 25).
      for (int k = 0; k < 6; ++k) DispersionUpdateHistoryVariants[I(L)](16000, 50, &st);
      EXPECT_EQ(Subframe(L, st, 50, gain), want) << gain;
    }
}

TEST(SpeechDispersion, OnsetRule) {
  for (Level L : kAllLevels) {
    DispersionState st;
    DispersionInitVariants[I(L)](&st);
    for (int k = 0; k < 6; ++k) DispersionUpdateHistoryVariants[I(L)](16000, 50, &st);
    Subframe(L, st, 101, 5000);  // 101 >> 1 = 50: no onset
    EXPECT_EQ(st.onsetCount, 0);
    EXPECT_EQ(st.prevImpulse, 0);
    // Pitch gain 5000 alone would choose index 0; the onset raises it by one. The comparison uses
    // 101, the code gain stored by the call before, so the order of these calls matters.
    Subframe(L, st, 204, 5000);  // 204 >> 1 = 102 > 101: onset, index raised
    EXPECT_EQ(st.onsetCount, 2);
    EXPECT_EQ(st.prevImpulse, 1);
    // An unchanged gain is no new onset (102 is not above 204). The count drops to 1, and while it
    // is above zero the index stays raised.
    Subframe(L, st, 204, 5000);
    EXPECT_EQ(st.onsetCount, 1);
    EXPECT_EQ(st.prevImpulse, 1);
    // The count is lowered before the index is chosen, so the raise is already gone in the
    // subframe where it reaches 0.
    Subframe(L, st, 204, 5000);
    EXPECT_EQ(st.onsetCount, 0);
    EXPECT_EQ(st.prevImpulse, 0);
    // The update keeps the low 16 bits of the pitch gain, 0x12345 becoming 0x2345, and moves the
    // older gains down one place. It also sets index 2 and clears the onset count.
    ASSERT_EQ(DispersionUpdateHistoryVariants[I(L)](0x12345, -7, &st), StatusOk);
    EXPECT_EQ(st.prevImpulse, 2);
    EXPECT_EQ(st.onsetCount, 0);
    EXPECT_EQ(st.prevCodeGain, -7);
    EXPECT_EQ(st.gainHistory[0], 0x2345);
    EXPECT_EQ(st.gainHistory[1], 5000);
  }
}

TEST(SpeechDispersion, ZeroInnovationKeepsTheExcitation) {
  for (Level L : kAllLevels) {
    DispersionState st;
    DispersionInitVariants[I(L)](&st);
    // excOut starts at 1 so that samples left unwritten would show.
    V excIn(40), excOut(40, 1), code(40, 0);
    for (int i = 0; i < 40; ++i) excIn[i] = static_cast<int16_t>(i * 811 - 16000);
    ASSERT_EQ(PhaseDispersionVariants[I(L)](excIn.data(), excOut.data(), 3000, 8000, code.data(), &st), StatusOk);
    EXPECT_EQ(excOut, excIn);
    EXPECT_EQ(code, V(40, 0));
  }
}

TEST(SpeechDispersion, NoDispersionLosesOneUnitOnPositivePulses) {
  for (Level L : kAllLevels) {
    DispersionState st;
    DispersionInitVariants[I(L)](&st);
    for (int k = 0; k < 6; ++k) DispersionUpdateHistoryVariants[I(L)](16000, 50, &st);
    V code(40, 0);
    code[3] = 8192;
    code[17] = -8192;
    V excIn(40, 0), excOut(40, 0);
    ASSERT_EQ(PhaseDispersionVariants[I(L)](excIn.data(), excOut.data(), 50, 14745, code.data(), &st), StatusOk);
    EXPECT_EQ(st.prevImpulse, 2);
    V want(40, 0);
    // The values fit a factor of 32767 / 32768 rounded down: 8191.75 becomes 8191, while -8191.75
    // becomes -8192. Index 2 therefore still changes positive pulses.
    want[3] = 8191;
    want[17] = -8192;
    EXPECT_EQ(code, want);
  }
}

TEST(SpeechDispersion, PulseAtTheEndWrapsAround) {
  for (Level L : kAllLevels) {
    DispersionState st;
    DispersionInitVariants[I(L)](&st);
    V code(40, 0);
    code[39] = 10000;
    V excIn(40, 0), excOut(40, 0);
    // Zero gains on a fresh state give no onset and index 0, the response the loop below reads.
    ASSERT_EQ(PhaseDispersionVariants[I(L)](excIn.data(), excOut.data(), 0, 0, code.data(), &st), StatusOk);
    ASSERT_EQ(st.prevImpulse, 0);
    // The response is circular over the subframe: position 39 takes its sample 0 and positions 0
    // to 38 take samples 1 to 39.
    for (int l = 0; l < 40; ++l) EXPECT_EQ(code[l], (10000 * kDispersionImpulses[0][(l + 1) % 40]) >> 15) << l;
  }
}

TEST(SpeechDispersion, RebuildsTheExcitationFromTheDispersedCode) {
  for (Level L : kAllLevels) {
    DispersionState st;
    DispersionInitVariants[I(L)](&st);
    V code(40, 0);
    code[5] = 8192;
    code[25] = -8192;
    const int16_t codeGain = 600;  // Q1
    V ltp(40), excIn(40), excOut(40);
    for (int i = 0; i < 40; ++i) ltp[i] = static_cast<int16_t>(100 * i - 2000);
    // A pulse of 8192 adds (8192 * 600 + 8192) >> 14 = 300. The function gets just this sum, so it
    // must take the old code's share out before it adds the dispersed one.
    for (int i = 0; i < 40; ++i) excIn[i] = static_cast<int16_t>(ltp[i] + ((code[i] * codeGain + 8192) >> 14));
    ASSERT_EQ(PhaseDispersionVariants[I(L)](excIn.data(), excOut.data(), codeGain, 4000, code.data(), &st), StatusOk);
    // code was overwritten by the call and now holds the dispersed pulses, while ltp still has the
    // part that must survive.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(excOut[i], ltp[i] + ((code[i] * codeGain + 8192) >> 14)) << i;
  }
}

TEST(SpeechDispersion, LevelsAgree) {
  speechtest::ForEachCase({40}, [&](const speechtest::Case& c) {
    const V excIn = c.rng.Samples16(40);
    V code(40, 0);
    // Positions may repeat, and a later draw replaces the earlier one, so there are at most ten
    // pulses.
    for (int k = 0; k < 10; ++k) code[static_cast<size_t>(c.rng.Range(0, 39))] = c.rng.Sample16();
    DispersionState st{};
    for (int16_t& g : st.gainHistory) g = static_cast<int16_t>(c.rng.Range(0, 16384));
    st.prevImpulse = static_cast<int16_t>(c.rng.Range(0, 2));
    st.prevCodeGain = static_cast<int16_t>(c.rng.Range(0, 2000));
    st.onsetCount = static_cast<int16_t>(c.rng.Range(0, 2));
    // The state is viewed as ten int16_t values so that the arena can hold it like any other
    // buffer.
    const V state(reinterpret_cast<const int16_t*>(&st), reinterpret_cast<const int16_t*>(&st) + 10);
    const int32_t codeGain = c.rng.Sample32(), pitchGain = c.rng.Range(0, 20000);
    speechtest::ExpectLevelsAgree(c.Label("PhaseDispersion"),
                                  [&](speechtest::Arena& ar) {
                                    ar.Add(excIn, c.Offset(0)); ar.AddOutput<int16_t>(40, c.Offset(1));
                                    // The mask rounds the state's offset down to a multiple of 4.
                                    ar.Add(code, c.Offset(2)); ar.Add(state, c.Offset(3) & ~size_t{3}); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    return PhaseDispersionVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), codeGain, pitchGain,
                                                                         ar.Ptr<int16_t>(2), ar.Ptr<DispersionState>(3)); });
    speechtest::ExpectLevelsAgree(c.Label("DispersionUpdateHistory"),
                                  [&](speechtest::Arena& ar) { ar.Add(state, c.Offset(3) & ~size_t{3}); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    // The gains come in the opposite order here: pitch gain first,
                                    // then code gain, unlike in PhaseDispersion.
                                    return DispersionUpdateHistoryVariants[I(L)](pitchGain, codeGain, ar.Ptr<DispersionState>(0)); });
    speechtest::ExpectLevelsAgree(c.Label("DispersionInit"),
                                  [&](speechtest::Arena& ar) { ar.Add(state, c.Offset(3) & ~size_t{3}); },
                                  [&](Level L, speechtest::Arena& ar) { return DispersionInitVariants[I(L)](ar.Ptr<DispersionState>(0)); });
    speechtest::ExpectLevelsAgree(c.Label("DispersionStateSize"), [&](speechtest::Arena& ar) { ar.AddOutput<int32_t>(1, c.Offset(0, 4)); },
                                  [&](Level L, speechtest::Arena& ar) { return DispersionStateSizeVariants[I(L)](ar.Ptr<int32_t>(0)); });
  });
}

}  // namespace
}  // namespace dispersion_test
