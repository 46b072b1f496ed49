/*
 * Keeps the decoder's order-30 filters continuous across mode switches and lost frames. Two
 * weights drive this: erasureFilterWeight pulls a new filter towards the one saved at a loss, and
 * switchFilterWeight pulls it towards the previous frame's filter. The end-of-frame functions
 * reset or lower these weights for the next frame, so they must run after the filters of the
 * current frame are built. Gain concealment and post-filter fading keep their own state alongside.
 */
#include <cstring>

#include "speech/fixed.h"
#include "speech/g729_backward.h"
#include "speech/g729_decoder.h"
#include "speech/gain.h"
#include "speech/scaled.h"

namespace qorhs::speech {

namespace {

constexpr int32_t kWeightStep = 410;
// Both constants equal those in g729_backward.cpp; changing one side alone would make the decoder
// blend different filters from the encoder.
constexpr int32_t kSwitchWeight = 4506;
constexpr int32_t kStationaryRun = 30;

int16_t Lower(int32_t v, int32_t step) { return static_cast<int16_t>(v - step > 0 ? v - step : 0); }
int16_t Raise(int32_t v, int32_t step, int32_t top) { return static_cast<int16_t>(v + step < top ? v + step : top); }

}  // namespace

void G729DecoderBackwardAnalysis(G729DecoderState* s, int16_t* a) {
  G729BackwardFilter(s->synthHistory, &s->backwardAutocorrelationMemory, s->lastStableBackwardFilter,
                     s->backwardReflection, s->lastUnsaturatedBackwardFilter, a);
}

void G729BlendErasureFilter(G729DecoderState* s, int16_t* a, int32_t lpcMode, int32_t storeErasureFilter) {
  const int32_t c = s->erasureFilterWeight;
  // Right after a loss the weight is 4096, so the saved filter is used alone. It then falls to
  // 2048 and 0 in ordinary backward frames, or by 410 a frame when backward mode dominates.
  if (lpcMode == 1 && c != 0) {
    int16_t blended[31];
    WeightedSumSat16(a, 4096 - c, s->erasureBackwardFilter, c, blended, 31, 12);
    std::memcpy(a, blended, sizeof(blended));
  }
  // Saving comes after the blend, so the stored filter is the one a lost backward frame really
  // uses.
  if (storeErasureFilter != 0) std::memcpy(s->erasureBackwardFilter, a, 31 * sizeof(int16_t));
}

void G729BackwardFrameFilters(G729DecoderState* s, const int16_t* a, int16_t* aq) {
  const int32_t w = Lower(s->switchFilterWeight, kWeightStep);
  s->switchFilterWeight = static_cast<int16_t>(w);
  int16_t* const a1 = aq;
  int16_t* const a2 = aq + 31;
  WeightedSumSat16(a, 4096 - w, s->previousFilter, w, a2, 31, 12);
  AverageVectors16(a2, s->previousFilter, a1, 31);
  // The blended filter is stored, not the input a, which makes the smoothing recursive. The copy
  // must follow the average, which needs the old filter.
  std::memcpy(s->previousFilter, a2, 31 * sizeof(int16_t));
}

int32_t G729CountBackwardSubframe(G729DecoderState* s, int32_t backwardMode) {
  if (backwardMode == 0) {
    s->backwardSubframes = 0;
    return 0;
  }
  // The run stops at 30, so the result stays 1 from the thirtieth backward subframe until another
  // kind comes.
  if (s->backwardSubframes < kStationaryRun) ++s->backwardSubframes;
  return s->backwardSubframes == kStationaryRun ? 1 : 0;
}

void G729ConcealGains11800(G729DecoderState* s, int32_t stationary, int16_t* gains) {
  const int16_t c0 = s->codeGain;
  gains[0] = s->pitchGain;
  gains[1] = s->codeGain;
  // Called even when its gains are replaced below, because it also updates the predictor memory.
  DecodeGains6400(0, s->mutingFactor, s->gainPredictorMemory, nullptr, gains);
  if (s->lostSubframes < 2) {
    gains[0] = static_cast<int16_t>(stationary != 0 ? 16384 : 15564);
    gains[1] = c0;
  } else if (stationary != 0) {
    // The factor is lowered after use, so it acts from the next lost subframe: by about 0.995 here
    // and 0.98 in the other branch.
    if (s->lostSubframes > 10) s->mutingFactor = static_cast<int16_t>((s->mutingFactor * 32604) >> 15);
  } else {
    s->mutingFactor = static_cast<int16_t>((s->mutingFactor * 32112) >> 15);
  }
  s->pitchGain = gains[0];
  s->codeGain = gains[1];
}

int32_t G729EndFrameLpcMode(G729DecoderState* s, const int16_t* synth, int32_t lpcMode, int32_t badFrame,
                            int16_t voicing) {
  int16_t dominant = 0;
  // A quiet frame leaves the counts alone and reports no dominance.
  if (G729EnergyDb(synth, 80) >= 8192) {
    G729UpdateLpcModeStatistics(&s->backwardDecisions, &s->forwardDecisions, &dominant, lpcMode);
  }
  s->previousBadFrame = static_cast<int16_t>(badFrame != 0 ? 1 : 0);
  s->previousLpcMode = static_cast<int16_t>(lpcMode);
  s->savedVoicing = voicing;
  if (badFrame != 0) {
    s->erasureFilterWeight = 4096;
  } else if (lpcMode == 0) {
    s->erasureFilterWeight = 0;
  } else {
    s->erasureFilterWeight = Lower(s->erasureFilterWeight, dominant != 0 ? kWeightStep : 2048);
  }
  if (lpcMode == 0) s->switchFilterWeight = kSwitchWeight;
  return dominant;
}

void G729EndFrameOtherRate(G729DecoderState* s, const int16_t* synth, int32_t badFrame, int16_t voicing,
                           const int16_t* a2) {
  s->backwardSubframes = 0;
  G729EndFrameLpcMode(s, synth, 0, badFrame, voicing);
  // Clearing first removes coefficients 11 to 30 of an earlier order-30 filter, which the order-10
  // copy would leave behind.
  std::memset(s->previousFilter, 0, sizeof(s->previousFilter));
  std::memcpy(s->previousFilter, a2, 11 * sizeof(int16_t));
}

void G729AdaptPostFilterFactors(G729DecoderState* s, int32_t lpcModeField, int32_t dominant) {
  if (lpcModeField == 1 && dominant == 1) {
    // The three steps are matched to their upper limits, so each factor takes 20 frames for a full
    // fade in either direction.
    s->postHarmonicFactor = Lower(s->postHarmonicFactor, 410);
    s->postDenominatorFactor = Lower(s->postDenominatorFactor, 1147);
    s->postNumeratorFactor = Lower(s->postNumeratorFactor, 1065);
  } else {
    s->postHarmonicFactor = Raise(s->postHarmonicFactor, 410, 8192);
    s->postDenominatorFactor = Raise(s->postDenominatorFactor, 1147, 22938);
    s->postNumeratorFactor = Raise(s->postNumeratorFactor, 1065, 21300);
  }
}

}  // namespace qorhs::speech
