// iSAC state resets: each record, filled with junk first, comes back in its
// initial condition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "engine/coding/isac/filterbank.h"
#include "engine/coding/isac/lpc_analysis.h"
#include "engine/coding/isac/pitch_analysis.h"
#include "engine/coding/isac/pitch_filter.h"
#include "engine/coding/isac/transform.h"

namespace {

// Checks that the iSAC reset functions bring a state record to its initial condition whatever it
// held before. Junk hands out a heap record filled with a nonzero byte, the reset runs on it, and
// the helpers compare the fields, so a field the reset skips keeps its junk and fails. The pitch
// filter and weighting checks are shared, because the pitch analysis record nests those same
// records and its reset has to reach them too.
template <typename T>
std::unique_ptr<T> Junk() {
  auto p = std::make_unique<T>();
  // make_unique has just zeroed the record, which would hide a skipped field. Bytes of 0x5A read
  // as a huge but finite double, so they compare unequal to any expected value here.
  std::memset(static_cast<void*>(p.get()), 0x5A, sizeof(T));
  return p;
}

// Taking the array by reference lets the compiler supply N, so the check follows the field if its
// size changes. ASSERT leaves only this helper: an array reports its first bad element and the
// caller goes on to the next field.
template <typename V, size_t N>
void ExpectZero(const V (&a)[N], const char* what) {
  for (size_t i = 0; i < N; ++i) ASSERT_EQ(a[i], V(0)) << what << "[" << i << "]";
}

void ExpectInitialPitchFilter(const IsacPitchFilterState& s) {
  ExpectZero(s.buffer, "buffer");
  ExpectZero(s.damper, "damper");
  // The resting state is not all zeros: the lag starts at 50 with a gain of 0. A reset that merely
  // cleared the memory would fail here.
  EXPECT_EQ(s.oldLag, 50.0);
  EXPECT_EQ(s.oldGain, 0.0);
}

void ExpectInitialWeighting(const IsacWeightingState& s) {
  ExpectZero(s.history, "history");
  ExpectZero(s.weightedState, "weightedState");
  ExpectZero(s.whitenedState, "whitenedState");
  // sin^2(3.14159265 (0.7 t^2 / 57600 + 0.3 t / 240)), t = k + 0.5.
  EXPECT_NEAR(s.window[0], 3.8928824829543565e-06, 1e-18);
  // The tolerances shrink with the values, since near the ends a fixed 1e-14 would hide a relative
  // error. For k = 0, t is 0.5, the bracket is 0.000628 and the squared sine 3.89e-6.
  EXPECT_NEAR(s.window[1], 3.571680194777937e-05, 1e-17);
  EXPECT_NEAR(s.window[100], 0.4948827285397313, 1e-14);
  // The bracket reaches one half, the top of the sine, at t = 157.83. The nearest sample is k =
  // 157 (t = 157.5), so the largest value stays just below 1.
  EXPECT_NEAR(s.window[157], 0.9999727984259991, 1e-14);
  EXPECT_NEAR(s.window[239], 0.0001235811035411417, 1e-16);
  // One rise and one fall, peaking at 157.
  for (int k = 1; k <= 157; ++k) ASSERT_GT(s.window[k], s.window[k - 1]) << k;
  for (int k = 158; k < 240; ++k) ASSERT_LT(s.window[k], s.window[k - 1]) << k;
}

TEST(IsacStateReset, PitchFilter) {
  auto s = Junk<IsacPitchFilterState>();
  VoxIsac_InitPitchFilter(s.get());
  ExpectInitialPitchFilter(*s);
}

TEST(IsacStateReset, WeightingFilter) {
  auto s = Junk<IsacWeightingState>();
  VoxIsac_InitWeightingFilter(s.get());
  ExpectInitialWeighting(*s);
}

TEST(IsacStateReset, PitchAnalysis) {
  auto s = Junk<IsacPitchAnalysisState>();
  VoxIsac_InitPitchAnalysis(s.get());
  ExpectZero(s->decimated, "decimated");
  ExpectZero(s->decimator, "decimator");
  ExpectZero(s->highpass, "highpass");
  ExpectZero(s->whitened, "whitened");
  ExpectZero(s->input, "input");
  // Two separate pitch filters are nested here, and resetting one does not cover the other.
  ExpectInitialPitchFilter(s->weightedFilter);
  ExpectInitialPitchFilter(s->inputFilter);
  ExpectInitialWeighting(s->weighting);
}

TEST(IsacStateReset, Masking) {
  auto s = Junk<IsacMaskingState>();
  VoxIsac_InitMasking(s.get());
  ExpectZero(s->bufferLo, "bufferLo");
  ExpectZero(s->bufferHi, "bufferHi");
  ExpectZero(s->corrLo, "corrLo");
  ExpectZero(s->corrHi, "corrHi");
  ExpectZero(s->analysisLoForward, "analysisLoForward");
  ExpectZero(s->analysisLoBackward, "analysisLoBackward");
  ExpectZero(s->analysisHiForward, "analysisHiForward");
  ExpectZero(s->analysisHiBackward, "analysisHiBackward");
  ExpectZero(s->synthesisLoForward, "synthesisLoForward");
  ExpectZero(s->synthesisLoBackward, "synthesisLoBackward");
  ExpectZero(s->synthesisHiForward, "synthesisHiForward");
  ExpectZero(s->synthesisHiBackward, "synthesisHiBackward");
  // Starts at 10, the one field checked here that is not cleared to zero.
  EXPECT_EQ(s->oldEnergy, 10.0);
  // The shared transform tables hold their values after (and whatever the
  // number of) resets.
  VoxIsac_InitMasking(Junk<IsacMaskingState>().get());
  const IsacTransformTables& t = VoxIsac_TransformTables();
  EXPECT_EQ(t.cos1[0], 1.0);
  // The first table steps by pi/240 per entry; the second uses half-sample positions k + 0.5 times
  // 239 pi/240, which makes cos2[0] about 0.0065.
  EXPECT_NEAR(t.sin1[1], std::sin(M_PI / 240.0), 1e-15);
  EXPECT_NEAR(t.cos2[0], std::cos(0.5 * 239.0 * M_PI / 240.0), 1e-15);
}

TEST(IsacStateReset, FilterBanks) {
  auto split = Junk<IsacSplitBandsState>();
  VoxIsac_InitPreFilterbank(split.get());
  ExpectZero(split->forwardUpper, "forwardUpper");
  ExpectZero(split->forwardLower, "forwardLower");
  ExpectZero(split->causalUpper, "causalUpper");
  ExpectZero(split->causalLower, "causalLower");
  ExpectZero(split->lookaheadUpper, "lookaheadUpper");
  ExpectZero(split->lookaheadLower, "lookaheadLower");
  ExpectZero(split->highpass, "highpass");

  // Merging has its own record and its own reset, so it needs junk of its own.
  auto merge = Junk<IsacMergeBandsState>();
  VoxIsac_InitPostFilterbank(merge.get());
  ExpectZero(merge->lower, "lower");
  ExpectZero(merge->upper, "upper");
  ExpectZero(merge->highpass1, "highpass1");
  ExpectZero(merge->highpass2, "highpass2");
}

}  // namespace
