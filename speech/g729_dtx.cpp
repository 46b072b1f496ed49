// Encoder side of discontinuous transmission (comfort-noise parameters).
#include "speech/g729_dtx.h"

#include <cstring>

#include "speech/fixed.h"
#include "speech/filters.h"
#include "speech/g729_cng.h"
#include "speech/g729_frame.h"
#include "speech/g729_speech_deps.h"
#include "speech/g729_vad.h"
#include "speech/lpc.h"
#include "speech/lsf_convert.h"
#include "speech/lsp_roots.h"
#include "speech/noise.h"
#include "speech/scaled.h"
#include "speech/sid_lsf_quant.h"
#include "speech/tables_g729.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

// Decides what an inactive frame transmits and produces the matching comfort noise.
// G729PushFrameAutocorrelation puts each detected frame into a two-frame history, and ShiftSums
// folds completed pairs into a history of three sums. G729EncodeInactiveFrame compares the newest
// pair with the reference filter and the averaged sums, chooses between a SID and nothing, then
// draws excitation at the smoothed gain. The push has to come first, and the detector's
// previousMarker must still hold the preceding frame's decision. G729AWeightSubframes comes last
// because it needs the finished excitation and filters.
constexpr int32_t kLags = 11;
constexpr int16_t kThresholdChanged = 4855;  // filter change since the last SID
constexpr int16_t kThresholdCurrent = 3161;  // current against the averaged filter
constexpr int16_t kLsfLow = 40;
constexpr int16_t kLsfHigh = 25681;
constexpr int16_t kLsfGap = 321;

// LPC filter of 16-bit autocorrelations (high halves), with the encoder's
// rule for unstable results. err may be null.
void FilterOfAcf(const int16_t* acf, int16_t* a, int16_t* err, G729EncoderState* s) {
  // The cast to uint32_t keeps the shift defined for negative lags. If the recursion fails, err is
  // not written, so the caller's energy keeps its former value.
  int32_t r[kLags];
  for (int32_t i = 0; i < kLags; ++i) r[i] = static_cast<int32_t>(static_cast<uint32_t>(acf[i]) << 16);
  int16_t rc[2] = {0, 0};
  int16_t e = 0;
  if (LevinsonDurbin10(r, a, rc, &e) != StatusOk) {
    CopyVector16(s->lastStableLpc, a, 11);
  } else {
    CopyVector16(a, s->lastStableLpc, 11);
    s->lastStableReflection[0] = rc[0];
    s->lastStableReflection[1] = rc[1];
    if (err != nullptr) *err = e;
  }
}

// 1 when the summed autocorrelation cur lies farther from the reference
// filter than the residual energy allows with the given threshold.
int32_t FiltersDiffer(const G729EncoderState* s, const int16_t* cur, int16_t threshold) {
  // The limit is the residual energy plus threshold/32768 of it, rounded: alpha 1000 with
  // threshold 3161 gives 1000 + 96 = 1096. The shift then puts it on the scale of p, so the
  // reference autocorrelation and its shift must be updated together.
  int32_t p = 0;
  int32_t t = 0;
  DotProductAutoScale(s->referenceFilterAcf, cur, kLags, &p, &t);
  const int32_t alpha = s->residualEnergies[0];
  int32_t limit = alpha + ((alpha * threshold + 16384) >> 15);
  limit = fx::ShlSat32(limit, s->referenceFilterAcfShift + 9 - t);
  return fx::Sat32(static_cast<int64_t>(p) - limit) > 0 ? 1 : 0;
}

void ShiftSums(G729EncoderState* s) {
  // Sums are kept newest first, so the two newer ones move up before slot 0 is rewritten. Their
  // exponents move with them, since a sum has no scale without its own.
  std::memmove(s->sumAcf + kLags, s->sumAcf, sizeof(int16_t) * 2 * kLags);
  s->sumAcfShifts[2] = s->sumAcfShifts[1];
  s->sumAcfShifts[1] = s->sumAcfShifts[0];
  int32_t work[kLags];
  G729SumAutocorrelations(s->frameAcf, s->frameAcfShifts, s->sumAcf, &s->sumAcfShifts[0], 2, work);
}

// One comfort-noise subframe at exc (its 154-sample history before it), with
// the taming history aged as the decoder's pitch memory would be.
void ComfortSubframe(int16_t* exc, int16_t gain, G729EncoderState* s) {
  G729ComfortDraw draw{};
  G729ComfortNoiseSubframe(exc, gain, &s->noiseSeed, &s->noiseTableIndex, &draw);
  G729UpdateExcitationError(draw.pitchGain, draw.lag, s->excitationErrors);
}

}  // namespace

// Covers only part of the state: noiseSeed, sidGain, previousSidEnergy and framesSinceSid are left
// for G729EncoderInit to clear or set.
void G729CngEncoderReset(G729EncoderState* s) {
  std::memset(s->frameAcf, 0, sizeof(s->frameAcf));
  std::memset(s->sumAcf, 0, sizeof(s->sumAcf));
  for (int16_t& v : s->frameAcfShifts) v = 40;
  for (int16_t& v : s->sumAcfShifts) v = 40;
  for (int16_t& v : s->noiseEnergyShifts) v = 40;
  s->residualEnergies[0] = 0;
  s->residualEnergies[1] = 0;
  s->acfFrameCount = 0;
  s->filterChanged = 0;
  s->noiseGain = 0;
}

void G729SumAutocorrelations(const int16_t* acf, const int16_t* shifts, int16_t* sum, int16_t* sumShift, int32_t count,
                             int32_t* work) {
  // The set with the smallest exponent is shifted by 14 and the others by less: exponents 3 and 5
  // give shifts of 14 and 12. A 16-bit value then stays within 2^29, so three sets add up without
  // saturating. Exponents more than 14 apart make the shift count negative.
  int32_t s0 = shifts[0];
  for (int32_t i = 1; i < count; ++i) s0 = shifts[i] < s0 ? shifts[i] : s0;
  s0 += 14;
  for (int32_t j = 0; j < kLags; ++j) work[j] = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t sh = s0 - shifts[i];
    for (int32_t j = 0; j < kLags; ++j) {
      work[j] = fx::Sat32(static_cast<int64_t>(work[j]) + fx::ShlSat32(acf[kLags * i + j], sh));
    }
  }
  // Lag 0 alone sets the normalisation. Two sets with exponent 0 and lag 0 of 16384 add to 2^29, n
  // is 1, and the result is 16384 with exponent 14 + 1 - 16 = -1.
  const int32_t n = NormShift32(work[0]);
  for (int32_t j = 0; j < kLags; ++j) sum[j] = static_cast<int16_t>(fx::ShlSat32(work[j], n) >> 16);
  *sumShift = fx::Sat16(s0 + n - 16);
}

// Slot 0 holds the newest frame. For an inactive frame that completes a pair the sum is postponed
// to the end of G729EncodeInactiveFrame, so the average used there does not yet contain the
// current pair.
void G729PushFrameAutocorrelation(const int16_t* rh, int32_t exponent, int32_t vad, G729EncoderState* s) {
  std::memmove(s->frameAcf + kLags, s->frameAcf, sizeof(int16_t) * kLags);
  s->frameAcfShifts[1] = s->frameAcfShifts[0];
  std::memcpy(s->frameAcf, rh, sizeof(int16_t) * kLags);
  s->frameAcfShifts[0] = fx::Sat16(-16 - exponent);
  s->acfFrameCount = static_cast<int16_t>(s->acfFrameCount + 1);
  if (s->acfFrameCount == 2) {
    s->acfFrameCount = 0;
    if (vad != 0) ShiftSums(s);
  }
}

void G729EncodeInactiveFrame(int16_t* excitationHistory, int16_t* previousQuantizedLsp, int16_t* aq, int16_t* params,
                             G729EncoderState* s) {
  const auto* vad = static_cast<const G729VadState*>(s->vadState);
  // This must be read before the caller records the present decision, otherwise the first frame
  // after speech could not be recognised.
  const int32_t pastVad = vad->previousMarker;
  int32_t work[kLags];

  // Prediction error of the last two frames' summed autocorrelation.
  s->residualEnergies[1] = s->residualEnergies[0];
  s->noiseEnergyShifts[1] = s->noiseEnergyShifts[0];
  int16_t cur[kLags];
  G729SumAutocorrelations(s->frameAcf, s->frameAcfShifts, cur, &s->noiseEnergyShifts[0], 2, work);
  int16_t curFilter[11] = {4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Silence skips the recursion and keeps curFilter at its initial 4096 followed by zeros, with
  // zero energy.
  if (cur[0] == 0) {
    s->residualEnergies[0] = 0;
  } else {
    FilterOfAcf(cur, curFilter, &s->residualEnergies[0], s);
  }

  // SID or nothing.
  int16_t kind = 0;
  int16_t quantisedEnergy = 0;
  int32_t gainIndex = 0;
  // The first inactive frame after speech sends a SID unconditionally, and its gain uses one
  // energy because the older one belongs to speech.
  if (pastVad != 0) {
    kind = 2;
    s->framesSinceSid = 0;
    s->energyCount = 1;
    G729ComputeSidGain(s->residualEnergies, s->noiseEnergyShifts, 1, &quantisedEnergy, &gainIndex);
  } else {
    s->energyCount = static_cast<int16_t>(s->energyCount + 1 > 2 ? 2 : s->energyCount + 1);
    G729ComputeSidGain(s->residualEnergies, s->noiseEnergyShifts, s->energyCount, &quantisedEnergy, &gainIndex);
    // filterChanged stays set until a SID goes out, so a change seen too early to be sent is not
    // lost.
    if (FiltersDiffer(s, cur, kThresholdChanged) != 0) s->filterChanged = 1;
    if (plat::fx::SatAbs16(fx::Sat16(s->previousSidEnergy - quantisedEnergy)) > 2) s->filterChanged = 1;
    s->framesSinceSid = static_cast<int16_t>(s->framesSinceSid + 1);
    // After a SID the next two frames send nothing, even on a change; the third is the earliest
    // that can. Holding the counter at 3 keeps it from overflowing in long silences.
    if (s->framesSinceSid >= 3) {
      kind = s->filterChanged != 0 ? 2 : 0;
      s->framesSinceSid = 3;
    }
  }

  if (kind == 2) {
    s->filterChanged = 0;
    s->framesSinceSid = 0;
    // The filter of the averaged past autocorrelations becomes the reference
    // unless the current frame's filter lies too far from it.
    int16_t past[kLags];
    int16_t pastShift = 0;
    G729SumAutocorrelations(s->sumAcf, s->sumAcfShifts, past, &pastShift, 3, work);
    if (past[0] == 0) {
      s->pastAverageFilter[0] = 4096;
      for (int32_t i = 1; i < 11; ++i) s->pastAverageFilter[i] = 0;
    } else {
      // The null err protects residualEnergies[0], which must remain the current frame's energy
      // for the FiltersDiffer test below.
      FilterOfAcf(past, s->pastAverageFilter, nullptr, s);
    }
    int32_t norm = 0;
    AutocorrelationNorm16(s->pastAverageFilter, 11, s->referenceFilterAcf, kLags, &norm);
    s->referenceFilterAcfShift = static_cast<int16_t>(norm);
    const int16_t* sidFilter = s->pastAverageFilter;
    if (FiltersDiffer(s, cur, kThresholdCurrent) != 0) {
      sidFilter = curFilter;
      // The reference must describe the filter actually chosen for the SID, because later frames
      // are compared with it.
      AutocorrelationNorm16(curFilter, 11, s->referenceFilterAcf, kLags, &norm);
      s->referenceFilterAcfShift = static_cast<int16_t>(norm);
    }

    // SID LSFs, spaced about 100 Hz apart before quantisation.
    int16_t lsp[10];
    int16_t lsf[10];
    LpcToLspCoarse(sidFilter, previousQuantizedLsp, lsp);
    LspToLsf(lsp, lsf);
    // The loop pushes each LSF at least 642 above its lower neighbour, so one shift can carry
    // upwards: 40 and 500 become 40 and 682.
    if (lsf[0] < kLsfLow) lsf[0] = kLsfLow;
    for (int32_t i = 0; i < 9; ++i) {
      if (fx::Sat16(lsf[i + 1] - lsf[i]) < 2 * kLsfGap) lsf[i + 1] = fx::Sat16(lsf[i] + 2 * kLsfGap);
    }
    if (lsf[9] > kLsfHigh) lsf[9] = kLsfHigh;
    // Capping lsf[9] can drop it below lsf[8]. With 26000 and 26642 the cap gives 25681, and
    // lsf[8] moves to 25360.
    if (lsf[9] < lsf[8]) lsf[8] = fx::Sat16(lsf[9] - kLsfGap);
    int16_t lsfq[10];
    QuantizeSidLsf(lsf, s->lsfPredictorMemory, lsfq, params + 1);
    LsfToLsp(lsfq, s->sidLsp);

    // Stored only when a SID is sent, so the energy test above measures drift from the last
    // transmitted value.
    s->previousSidEnergy = quantisedEnergy;
    params[4] = static_cast<int16_t>(gainIndex);
    s->sidGain = G729NoiseEnergyTable[gainIndex & 31];
  }

  // Comfort-noise gain: the SID gain at once after speech, else smoothed.
  if (pastVad != 0) {
    s->noiseGain = s->sidGain;
  } else {
    s->noiseGain = G729SmoothNoiseGain(s->noiseGain, s->sidGain);
  }

  int16_t* const exc = excitationHistory + 154;
  // No noise is drawn here, so the seed does not advance. The error history still ages by two
  // subframes, each with zero pitch gain.
  if (s->noiseGain == 0) {
    ZeroVector16(exc, 80);
    G729UpdateExcitationError(0, 41, s->excitationErrors);
    G729UpdateExcitationError(0, 41, s->excitationErrors);
  } else {
    // The second subframe has the first one in its history, so the order matters.
    ComfortSubframe(exc, s->noiseGain, s);
    ComfortSubframe(exc + 40, s->noiseGain, s);
  }

  int16_t mid[10];
  // The average needs the old previousQuantizedLsp, so it must precede the copy that replaces it.
  AverageVectors16(s->sidLsp, previousQuantizedLsp, mid, 10);
  LspToLpc(mid, aq);
  LspToLpc(s->sidLsp, aq + 11);
  CopyVector16(s->sidLsp, previousQuantizedLsp, 10);

  // The push skipped the sum of an inactive frame pair; add it now.
  if (s->acfFrameCount == 0) ShiftSums(s);
  params[0] = kind;
}

// Both memories carry over from one subframe to the next and on to the next frame, whichever kind
// that is.
void G729AWeightSubframes(const int16_t* speech, const int16_t* aq, int16_t* wsp, int16_t* work, int16_t* ap,
                          int16_t* ap1, const int16_t* exc, int16_t* weightedErrorMemory, int16_t* weightingMemory) {
  for (int32_t sub = 0; sub < 2; ++sub) {
    const int32_t i = 40 * sub;
    const int16_t* const aqs = aq + 11 * sub;
    int16_t* const aps = ap + 11 * sub;
    MultiplyVectorsScaled16(kG729WeightingPowers075, aqs, aps, 11, 15);
    int16_t zero = 0;
    PreemphasisFilter(22938, aps, ap1, 11, &zero);
    ResidualFilter40(speech + i, aqs, work);
    // The weighted speech has to be computed while work still holds the residual; the subtraction
    // below overwrites it with the difference from the excitation.
    SynthesisFilter(ap1, work, wsp + i, 40, 12, weightingMemory);
    CopyVector16(wsp + i + 30, weightingMemory, 10);
    SubtractVectorInPlaceSat16(exc + i, work, 40);
    SynthesisFilterInPlaceSat(aps, work, 40, 12, weightedErrorMemory);
    CopyVector16(work + 30, weightedErrorMemory, 10);
  }
}

}  // namespace qorhs::speech
