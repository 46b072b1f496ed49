// G.729 multi-rate encoder road at 6.4 kbit/s.
#include "speech/g729_encoder_full.h"

#include "speech/bandwidth_expansion.h"
#include "speech/codebook_corr.h"
#include "speech/filters.h"
#include "speech/fixed_search_6400.h"
#include "speech/fixed_search_8000.h"
#include "speech/g729_backward.h"
#include "speech/g729_dtx.h"
#include "speech/g729e_encoder.h"
#include "speech/g729_encoder_basic.h"
#include "speech/g729_music.h"
#include "speech/g729_vad.h"
#include "speech/g729_frame.h"
#include "speech/gain.h"
#include "speech/gain_6400.h"
#include "speech/lpc.h"
#include "speech/lsf_convert.h"
#include "speech/lsp_quant.h"
#include "speech/lsp_quant_6400.h"
#include "speech/lsp_roots.h"
#include "speech/pitch_gain.h"
#include "speech/pitch_interp.h"
#include "speech/pitch_search_closed.h"
#include "speech/pitch_search_full.h"
#include "speech/scaled.h"
#include "speech/tables_g729.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

// Two LSP fields, then delay, positions, signs and gain for each subframe. The widths add up to 64
// bits, the 8 bytes of a frame; the second delay gets only 4 bits because it is coded relative to
// the first.
constexpr int8_t k6400Widths[10] = {8, 10, 8, 9, 2, 6, 4, 9, 2, 6};
// Codebook row to transmitted codeword, first and second gain stage (8 kbit/s).
constexpr int16_t kGainCodewordStage1[8] = {5, 1, 4, 7, 3, 0, 6, 2};
constexpr int16_t kGainCodewordStage2[16] = {4, 6, 0, 2, 12, 14, 8, 10, 15, 11, 9, 13, 7, 3, 1, 5};

// The bounds must themselves fit in 16 bits, otherwise the cast would change the result.
int16_t Clamp16(int32_t v, int32_t lo, int32_t hi) { return static_cast<int16_t>(v < lo ? lo : (v > hi ? hi : v)); }
// Drops the high half, so sums wrap instead of saturating.
int16_t Low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

template <typename T>
T* Take(uint8_t** cursor, uint8_t* end, int32_t count, int32_t align = 32) {
  // Element count to bytes; the caller's cursor moves on, so successive calls return successive
  // blocks.
  return static_cast<T*>(G729ScratchTake(cursor, end, count * static_cast<int32_t>(sizeof(T)), align));
}

// Weighted-error memory: the last 30 samples of the target less the
// filtered adaptive and fixed contributions.
void TargetMemory(const int16_t* xn, const int16_t* y1, const int16_t* y2, int32_t gp, int32_t gc, int16_t* work,
                  int16_t* memory) {
  // The doubled gc brings both gains to the common shift of 14 and must stay within 16 bits;
  // beyond that each product is shifted on its own.
  if (gc >= -16384 && gc <= 16383) {
    WeightedSumSat16(y1 + 10, gp, y2 + 10, 2 * gc, work, 30, 14);
  } else {
    for (int32_t j = 0; j < 30; ++j) work[j] = Low16(((y1[10 + j] * gp) >> 14) + ((y2[10 + j] * gc) >> 13));
  }
  SubtractVectorSat16(work, xn + 10, memory, 30);
}

void RecordDecision(G729VadState* vad, int16_t decision) {
  // The older marker has to be saved before the newer one is overwritten.
  vad->previousPreviousMarker = vad->previousMarker;
  vad->previousMarker = decision;
}

// Five gains, oldest first. Both speech and comfort-noise subframes push here, so the music
// detector sees a continuous history.
void PushPitchGain(int16_t* history, int16_t gain) {
  for (int32_t i = 0; i < 4; ++i) history[i] = history[i + 1];
  history[4] = gain;
}

// Open-loop lag history: a lag near twice or three times the recent mean is
// recorded as its half or third.
void PushOpenLoopLag(int16_t* history, int32_t top) {
  for (int32_t i = 0; i < 4; ++i) history[i] = history[i + 1];
  // After the shift, entries 0 to 3 are the four latest lags, and adding 2 rounds their mean. With
  // a mean of 40, a lag of 82 is 2 away from the double and is stored as 41, while 121 is 1 away
  // from the triple and is stored as 121 * 10923 >> 15 = 40.
  const int32_t mean = (history[0] + history[1] + history[2] + history[3] + 2) >> 2;
  const int32_t d2 = top - 2 * mean;
  const int32_t d3 = top - 3 * mean;
  if (d2 > -4 && d2 < 4) {
    history[4] = static_cast<int16_t>(top >> 1);
  } else if (d3 > -6 && d3 < 6) {
    history[4] = static_cast<int16_t>((top * 10923) >> 15);
  } else {
    history[4] = static_cast<int16_t>(top);
  }
}

// Inactive frame: the comfort-noise excitation and filters (a SID frame or
// nothing), then the weighted speech, synthesis and filter memories of both
// subframes so that the next speech frame starts where the decoder is.
int32_t EncodeInactive(G729EncoderState* s, int16_t* a, const int16_t* lspNew, const int16_t* rc, uint8_t* out,
                           int32_t* frameType, uint8_t* cursor) {
  uint8_t* const end = s->scratchEnd;
  int16_t* const speech = s->speechHistory;
  int16_t* const lspInt = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lsf = Take<int16_t>(&cursor, end, 20, 16);
  // After a forward-mode frame subframe 1 interpolates between the old and new LSPs. After any
  // other mode it takes the new filter and LSFs unchanged, so both subframes weight alike.
  if (s->previousLpcMode == 0) {
    AverageVectors16(lspNew, s->previousLsp, lspInt, 10);
    LspToLpc(lspInt, a);
    LspToNormalizedFrequency(lspInt, lsf);
    LspToNormalizedFrequency(lspNew, lsf + 10);
  } else {
    LspToLpc(lspNew, a);
    LspToNormalizedFrequency(lspNew, lsf + 10);
    CopyVector16(lsf + 10, lsf, 10);
  }
  CopyVector16(lspNew, s->previousLsp, 10);

  int16_t larNew[2];
  G729ReflectionToLogArea(rc, larNew, 2);
  // Subframe 1 gets the mean with last frame's ratios, rounded down; the stored pair is replaced
  // only afterwards.
  const int16_t larInt[2] = {static_cast<int16_t>(Low16(s->previousLar[0] + larNew[0]) >> 1),
                             static_cast<int16_t>(Low16(s->previousLar[1] + larNew[1]) >> 1)};
  s->previousLar[0] = larNew[0];
  s->previousLar[1] = larNew[1];
  int16_t gamma1[2];
  int16_t gamma2[2];
  int16_t* const work = Take<int16_t>(&cursor, end, 40);
  // The flag passes from the first call to the second, so their order matters.
  G729AdaptWeightingFactors(larInt, lsf, &s->smoothWeighting, &gamma1[0], &gamma2[0], work);
  G729AdaptWeightingFactors(larNew, lsf + 10, &s->smoothWeighting, &gamma1[1], &gamma2[1], work);

  int16_t* const aqNoise = Take<int16_t>(&cursor, end, 22);
  int16_t* const params = s->params;
  // Has to run before the weighting step below, which synthesises from the excitation history and
  // from the filters placed in aqNoise. It also leaves in params[0] whether a SID frame is due.
  G729EncodeInactiveFrame(s->excitationHistory, s->previousQuantizedLsp, aqNoise, params, s);
  RecordDecision(static_cast<G729VadState*>(s->vadState), 0);

  // Room for one subframe's pair of filters; the second subframe overwrites the first.
  int16_t* const ap = Take<int16_t>(&cursor, end, 22);
  G729WeightSubframes(s, a, aqNoise, gamma1, gamma2, ap, work);
  // The comfort noise resets the LPC-mode decision towards forward mode.
  if (s->globalStationarity > 10000) {
    // Steps down by 2621 but not below 10000: 20000 becomes 17379, and 12000 becomes 10000. Values
    // at or under 10000 are left alone.
    s->globalStationarity = static_cast<int16_t>(s->globalStationarity - 2621 > 10000 ? s->globalStationarity - 2621 : 10000);
  }
  s->backwardDominant = 0;
  s->filterInterpolationWeight = 4506;
  // The buffer has room for order 30, so the tail behind the 11 noise-filter coefficients must be
  // zero.
  ZeroVector16(s->previousFilter, 31);
  CopyVector16(aqNoise + 11, s->previousFilter, 11);
  // The same value as the lower limit applied after speech subframes, about 0.2 in Q14.
  s->sharpening = 3277;
  // Lets the next frame interpolate its LSPs again.
  s->previousLpcMode = 0;
  MoveVector16(speech + 80, speech, 160);
  MoveVector16(s->weightedSpeechHistory + 80, s->weightedSpeechHistory, 143);
  MoveVector16(s->excitationHistory + 80, s->excitationHistory, 154);
  // The 2 is replaced by 1 in the stored parameters, and the fields after it are packed. In the
  // other case this function writes nothing to out, and the caller learns that from frameType
  // alone.
  if (params[0] == 2) {
    params[0] = 1;
    G729PackSid(params + 1, out);
    *frameType = G729FrameSid;
  } else {
    *frameType = G729FrameUntransmitted;
  }
  s->scratchCursor = s->scratchStart;
  return 0;
}

// One frame at 6.4 (rate 2) or 8 kbit/s (rate 0).
int32_t EncodeFrameAtRate(G729EncoderState* s, const int16_t* in, uint8_t* out, int32_t rate, int32_t* frameType) {
  // Analysis and detection are common to the rates. An inactive frame then leaves for
  // EncodeInactive and rate 3 speech for G729EncodeSpeech11800, both continuing with the same
  // scratch cursor; only 6.4 and 8 kbit/s speech goes through the rest. The order of the history
  // moves and exits in between is part of the contract between these roads.
  uint8_t* cursor = s->scratchStart;
  uint8_t* const end = s->scratchEnd;
  const bool low = rate == 2;
  s->synthFrame = s->synthHistory + 65;

  // Front end: pre-processing, windowing, autocorrelation, Levinson-Durbin.
  // Detection needs lags up to 12, the exponent and all ten reflection
  // coefficients.
  const bool detect = s->vadEnabled == 1;
  int16_t* const speech = s->speechHistory;
  CopyVector16(in, speech + 160, 80);
  HighPassFilterIir2(speech + 160, 80, 12, s->highPass);
  int16_t* const windowed = Take<int16_t>(&cursor, end, 240);
  MultiplyVectorsScaled16(speech, kG729AnalysisWindow, windowed, 240, 15);
  int32_t* const r = Take<int32_t>(&cursor, end, 13);
  int32_t norm = 0;
  // Tracks the scale of r for the detectors. Dividing samples by 4 divides their products by 16,
  // so each retry adds 4, and the normalisation shift is taken off afterwards. One retry with a
  // norm of 3 gives 1 + 4 - 3 = 2.
  int32_t exponent = 1;
  while (Autocorrelation(windowed, 240, r, detect ? 13 : 11, &norm) == StatusOverflow) {
    ShiftRightVectorInPlace16(2, windowed, 240);
    exponent += 4;
  }
  exponent -= norm;
  int32_t* const rRaw = Take<int32_t>(&cursor, end, 13, 16);
  // The copy must be taken before the lag window changes r, because the detectors and the
  // comfort-noise history work on the plain values. Without detection it is just zeroed.
  for (int32_t i = 0; i < 13; ++i) rRaw[i] = detect ? r[i] : 0;
  ApplyLagWindow(r + 1, detect ? 12 : 10);
  int16_t* const a = Take<int16_t>(&cursor, end, 22);
  int16_t rc[2] = {0, 0};
  int16_t err = 0;
  // An unusable recursion falls back to the last good filter and its reflection pair; a good one
  // refreshes both for later frames.
  if (LevinsonDurbin10(r, a + 11, rc, &err) == StatusOverflow) {
    CopyVector16(s->lastStableLpc, a + 11, 11);
    rc[0] = s->lastStableReflection[0];
    rc[1] = s->lastStableReflection[1];
  } else {
    CopyVector16(a + 11, s->lastStableLpc, 11);
    s->lastStableReflection[0] = rc[0];
    s->lastStableReflection[1] = rc[1];
  }
  int16_t* const lspNew = Take<int16_t>(&cursor, end, 10, 16);
  LpcToLsp(a + 11, s->previousLsp, lspNew);

  // With detection off this default stands, and the frame is coded as speech.
  int16_t vad = 1;
  auto* const vadState = static_cast<G729VadState*>(s->vadState);
  if (detect) {
    int16_t* const lsfNow = Take<int16_t>(&cursor, end, 10, 16);
    int16_t* const vadWork = Take<int16_t>(&cursor, end, 16, 16);
    LspToNormalizedFrequency(lspNew, lsfNow);
    G729VoiceActivityDetect(speech, lsfNow, rRaw, exponent, rc[1], &vad, vadState, vadWork);
    int16_t rcAll[10] = {};
    int16_t aAll[11];
    int16_t errAll = 0;
    // Repeats the recursion on the windowed lags to get all ten reflection coefficients for the
    // music detector. If it overflows, the first two are replaced by the pair chosen above.
    if (LevinsonDurbin(r, 10, aAll, rcAll, &errAll) == StatusOverflow) {
      rcAll[0] = rc[0];
      rcAll[1] = rc[1];
    }
    // Runs after the voice detector and may change its decision, so vad is final only from here
    // on. The lag and gain histories still describe earlier frames, since this frame's values are
    // pushed later.
    G729MusicDetect(rate, rRaw[0], exponent, rcAll, s->openLoopLagHistory, s->pitchGainHistory, s->previousLpcMode, &vad,
                    vadState);
    int16_t rh[11];
    // Keeps the upper 16 bits of lags 0 to 10; together with the exponent they still give the
    // frame's autocorrelation.
    for (int32_t i = 0; i < 11; ++i) rh[i] = static_cast<int16_t>(rRaw[i] >> 16);
    // Runs for speech and noise frames alike, so a pause finds the autocorrelation of the frames
    // before it already stored.
    G729PushFrameAutocorrelation(rh, exponent, vad, s);
  }
  // The synthesis history moves by one frame on every frame (the 11.8 kbit/s
  // road moves it after its backward analysis of the history), so that the
  // backward analysis sees the past synthesis as the decoder has it; this
  // frame is written after the 65 samples kept.
  if (vad == 0 || rate != 3) MoveVector16(s->synthHistory + 80, s->synthHistory, 65);
  // Leaves before the noise generator is reset below, so its state carries on through a pause.
  if (vad == 0) return EncodeInactive(s, a, lspNew, rc, out, frameType, cursor);
  if (detect) RecordDecision(vadState, 1);
  if (rate == 3) return G729EncodeSpeech11800(s, a, lspNew, rc, out, frameType, cursor);
  s->params[0] = static_cast<int16_t>(low ? G729Frame6400 : G729Frame8000);
  // Each speech frame on this path rewinds the generator, so the noise of a following pause starts
  // from the same seed.
  s->noiseSeed = 11111;
  s->noiseTableIndex = 0;

  // LSPs. At 6.4 kbit/s quantised without moving the predictor history,
  // which then takes the chosen code vector (forward mode).
  int16_t fields[11] = {};
  // The blocks from here on are needed only by speech at 6.4 or 8 kbit/s.
  int16_t* const lspNewQ = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lspInt = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lsf = Take<int16_t>(&cursor, end, 20, 16);
  int16_t* const lsfCur = Take<int16_t>(&cursor, end, 10, 16);
  if (low) {
    QuantizeLsp6400(lspNew, s->lsfPredictorMemory, lsfCur, lspNewQ, fields);
  } else {
    QuantizeLsp(lspNew, s->lsfPredictorMemory, lspNewQ, fields);
  }
  AverageVectors16(lspNew, s->previousLsp, lspInt, 10);
  LspToLpc(lspInt, a);
  LspToNormalizedFrequency(lspInt, lsf);
  LspToNormalizedFrequency(lspNew, lsf + 10);
  int16_t* const aq = Take<int16_t>(&cursor, end, 22);
  // Needs the quantised LSPs of the last frame, which are replaced a few steps below.
  AverageVectors16(lspNewQ, s->previousQuantizedLsp, lspInt, 10);
  LspToLpc(lspInt, aq);
  LspToLpc(lspNewQ, aq + 11);
  CopyVector16(lspNew, s->previousLsp, 10);
  CopyVector16(lspNewQ, s->previousQuantizedLsp, 10);
  // Leaves subframe 2's quantised filter, padded with zeros up to order 30, as the previous filter
  // for a later frame.
  ZeroVector16(s->previousFilter, 31);
  CopyVector16(aq + 11, s->previousFilter, 11);

  int16_t larNew[2];
  G729ReflectionToLogArea(rc, larNew, 2);
  const int16_t larInt[2] = {static_cast<int16_t>(Low16(s->previousLar[0] + larNew[0]) >> 1),
                             static_cast<int16_t>(Low16(s->previousLar[1] + larNew[1]) >> 1)};
  s->previousLar[0] = larNew[0];
  s->previousLar[1] = larNew[1];
  int16_t gamma1[2];
  int16_t gamma2[2];
  int16_t* const work = Take<int16_t>(&cursor, end, 40);
  // Subframe 1 uses the averaged ratios and the interpolated LSFs, subframe 2 the new ones, with
  // the smoothing flag running through both.
  G729AdaptWeightingFactors(larInt, lsf, &s->smoothWeighting, &gamma1[0], &gamma2[0], work);
  G729AdaptWeightingFactors(larNew, lsf + 10, &s->smoothWeighting, &gamma1[1], &gamma2[1], work);

  int16_t* const ap = Take<int16_t>(&cursor, end, 44);
  for (int32_t k = 0; k < 2; ++k) {
    BandwidthExpansion(a + 11 * k, gamma1[k], ap + 22 * k, 11, 15);
    BandwidthExpansion(a + 11 * k, gamma2[k], ap + 22 * k + 11, 11, 15);
  }
  // Weighted speech: the memory keeps the last 30 samples, which a later
  // backward-mode frame of order 30 reads.
  int16_t* const wsp = s->weightedSpeechHistory + 143;
  for (int32_t k = 0; k < 2; ++k) {
    // Numerator and denominator are applied one after the other on the same 40 samples, and the
    // second step saves the filter memory for the next subframe.
    ResidualFilter40(speech + 120 + 40 * k, ap + 22 * k, wsp + 40 * k);
    G729SynthesisSubframeInPlace(ap + 22 * k + 11, wsp + 40 * k, 40, s->weightingMemory, 20);
  }
  int16_t top = 0;
  OpenLoopPitchSearch(wsp, &top);
  // Completes the 6.4 kbit/s quantisation; the 8 kbit/s quantiser was handed the same history
  // directly and needs no push here.
  if (low) PushLsfPredictorHistory(s->lsfPredictorMemory, lsfCur);
  s->previousLpcMode = 0;
  // Comes after the music detection of this frame, so the lag counts from the next one.
  PushOpenLoopLag(s->openLoopLagHistory, top);

  int16_t* const h = Take<int16_t>(&cursor, end, 40);
  int16_t* const xn = Take<int16_t>(&cursor, end, 40);
  int16_t* const xn2 = Take<int16_t>(&cursor, end, 40);
  int16_t* const y1 = Take<int16_t>(&cursor, end, 40);
  int16_t* const y2 = Take<int16_t>(&cursor, end, 40);
  int16_t* const code = Take<int16_t>(&cursor, end, 40);
  int16_t* const d = Take<int16_t>(&cursor, end, 40);
  int16_t* const v = Take<int16_t>(&cursor, end, 40);
  int32_t* const rr = Take<int32_t>(&cursor, end, kTrackCorrelationEntries);
  int16_t* const exc = s->excitationHistory + 154;
  int16_t* const synth = s->synthFrame;
  int16_t t0First = 0;
  for (int32_t sub = 0; sub < 2; ++sub) {
    const int32_t i = 40 * sub;
    const int16_t* const aqs = aq + 11 * sub;
    const int16_t* const aps = ap + 22 * sub;
    const int16_t* const sp = speech + 120 + i;
    // 6.4 kbit/s: delay, positions, signs, gain per subframe. 8 kbit/s:
    // delay, parity, positions, signs, gain, then delay, positions, signs, gain.
    int16_t* const field = low ? fields + 2 + 4 * sub : fields + 2 + 5 * sub;

    // The coefficients of A(z/g1), followed by 29 zeros, are already its impulse response, so only
    // the two recursive filters have to be run.
    CopyVector16(aps, s->impulseInput, 11);
    ZeroVector16(s->impulseInput + 11, 29);
    SynthesisFilter(aqs, s->impulseInput, h, 40, 12, nullptr);
    SynthesisFilterInPlace(aps + 11, h, 40, 12, nullptr);

    // Target: the residual through the synthesis filter from the error
    // memory, then the weighting filter from the weighted-error memory.
    ResidualFilter40(sp, aqs, exc + i);
    SynthesisFilterAnyOrder(aqs, 10, exc + i, s->errorMemory + 30, 40, s->errorMemory + 20);
    // Reads ten samples before its input, which are the old errors at +20, so error history and
    // new samples must stay adjacent.
    ResidualFilter(aps, 10, s->errorMemory + 30, xn, 40);
    SynthesisFilterAnyOrderInPlace(aps + 11, 10, xn, 40, s->weightedErrorMemory + 20);

    // Adaptive codebook: lag and fraction, then the interpolated vector.
    int16_t result[2] = {0, 0};
    if (low) {
      // This search returns only lag and fraction, so the adaptive vector is built in a separate
      // step. At 8 kbit/s a single call does both.
      ClosedLoopPitchSearch6400(sub == 0 ? top : t0First, xn, h, s->excitationHistory + i, sub, result);
      InterpolatePitchExcitation(result, s->excitationHistory + i);
    } else {
      ClosedLoopPitchSearch(sub == 0 ? top : t0First, xn, h, s->excitationHistory + i, result, v, sub);
    }
    const int32_t t0 = result[0];
    const int32_t frac = result[1];
    if (sub == 0) {
      t0First = static_cast<int16_t>(t0);
      const int32_t index = G729EncodeLagIndex1(t0, frac);
      // With fields[0] and fields[1] taken by the LSPs, the first delay lands in fields[2]. The
      // second goes to fields[6] at 6.4 kbit/s and to fields[7] at 8 kbit/s, where the parity
      // takes one more place.
      field[0] = static_cast<int16_t>(index);
      if (!low) fields[3] = static_cast<int16_t>(G729PitchParity(index));
    } else {
      // Both forms code the second lag relative to the first, so t0First must be the integer lag
      // chosen in subframe 0.
      field[0] = static_cast<int16_t>(low ? G729EncodeLagIndex2At6400(t0, frac, t0First) : G729EncodeLagIndex2(t0, frac, t0First));
    }
    // Positions, signs and gain follow the delay (and, in subframe 1 at
    // 8 kbit/s, the parity).
    int16_t* const rest = !low && sub == 0 ? field + 2 : field + 1;
    int16_t gp = 0;
    AdaptiveCodebookGain(xn, h, exc + i, y1, &gp);
    // Tests one lag further when the fraction is positive. The flag goes on to the gain quantiser
    // as well, so the cap of about 0.95 is not the only place where it counts.
    const int32_t taming = G729TestExcitationError(frac > 0 ? t0 + 1 : t0, s->excitationErrors);
    if (taming == 1 && gp > 15564) gp = 15564;
    UpdateTarget(gp, y1, xn, xn2);
    const int32_t s2 = 2 * s->sharpening;
    // Comes after y1 has been computed from the plain response. From here on h includes the pitch
    // repetition, so the codebook search takes it into account.
    if (t0 < 40) PitchSharpening(s2, t0, h + t0, 40 - t0);

    CorrelateTargetWithImpulse(h, xn2, 40, d);
    if (low) {
      int16_t sign = 0;
      int16_t index = 0;
      // Yields the filtered codeword y2 directly, so no correlation matrix is needed at this rate.
      SearchFixedCodebook6400(d, h, code, y2, &sign, &index);
      rest[0] = index;
      rest[1] = sign;
    } else {
      ImpulseCorrelationMatrix(h, rr);
      int16_t words[2] = {0, 0};
      SearchFixedCodebook8000(d, rr, code, words, &s->codebookThreshold, i);
      // Reads the pulse signs from code, so it has to run before code is sharpened.
      G729BuildFilteredCodeword(words[1], code, h, y2);
      rest[0] = words[1];
      rest[1] = words[0];
    }
    // Gives code the repetition that h already had during the search, so that code and y2 describe
    // the same contribution.
    if (t0 < 40) PitchSharpening(s2, t0, code + t0, 40 - t0);

    int16_t gains[2] = {0, 0};
    int16_t rows[2] = {0, 0};
    if (low) {
      QuantizeGains6400(xn, y1, code, y2, s->gainPredictorMemory, gains, rows, taming);
      // Two 3-bit codewords make the 6-bit gain field.
      rest[2] = static_cast<int16_t>((kGainCodeword6400Stage1[static_cast<size_t>(rows[0] & 7)] << 3) |
                                     kGainCodeword6400Stage2[static_cast<size_t>(rows[1] & 7)]);
    } else {
      QuantizeGains(xn, y1, code, y2, s->gainPredictorMemory, gains, rows, taming);
      rest[2] = static_cast<int16_t>((kGainCodewordStage1[rows[0] & 7] << 4) | kGainCodewordStage2[rows[1] & 15]);
    }
    // Uses the quantised gain, the one that really enters the excitation.
    G729UpdateExcitationError(gains[0], t0, s->excitationErrors);
    PushPitchGain(s->pitchGainHistory, gains[0]);
    // Read by the next subframe, which therefore sharpens with this subframe's gain.
    s->sharpening = Clamp16(gains[0], 3277, 13017);
    WeightedSumRoundSat16(exc + i, gains[0], code, gains[1], exc + i, 40, 14);

    // A saturated synthesis leaves the memory as it was.
    G729SynthesisSubframe(aqs, exc + i, synth + i, 40, s->synthesisMemory, 20);
    // Saves samples 10 to 39 of the error. The weighted counterpart below uses the quantised
    // gains, so both memories reflect what was actually coded.
    SubtractVectorSat16(synth + i + 10, sp + 10, s->errorMemory, 30);  // speech - synthesis
    TargetMemory(xn, y1, y2, gains[0], gains[1], work, s->weightedErrorMemory);
  }

  MoveVector16(speech + 80, speech, 160);
  MoveVector16(s->weightedSpeechHistory + 80, s->weightedSpeechHistory, 143);
  MoveVector16(s->excitationHistory + 80, s->excitationHistory, 154);
  // Entry 0 holds the frame type, so the fields move up by one: ten at 6.4 kbit/s, eleven at 8
  // kbit/s.
  for (int32_t k = 0; k < (low ? 10 : 11); ++k) s->params[k + 1] = fields[k];
  if (low) {
    G729PackFrame6400(fields, out);
  } else {
    G729PackFrame8000(fields, out);
  }
  *frameType = low ? G729Frame6400 : G729Frame8000;
  s->scratchCursor = s->scratchStart;
  return 0;
}

}  // namespace

// An offset of 0 selects order 30 with the full memory; any other offset selects the shorter
// filter, whose history starts there. Order 10 uses offset 20, the last ten of the 30 stored
// samples.
void G729SynthesisSubframeInPlace(const int16_t* a, int16_t* x, int32_t n, G729FilterMemory* memory, int32_t offset) {
  int16_t* const buffer = memory->buffer;
  if (offset == 0) {
    SynthesisFilterAnyOrderInPlace(a, 30, x, n, buffer);
  } else {
    SynthesisFilterInPlace(a, x, n, 12, buffer + offset);
  }
  // Stores 30 outputs whatever the order, so a later order-30 frame finds a full history. This
  // requires n to be at least 30.
  CopyVector16(x + n - 30, buffer, 30);
}

// Brings the filter memories through a frame that is not coded as speech: weights the input,
// synthesises the comfort noise, and treats their difference as the coding error. Expects the
// noise excitation and synthFrame to be in place, and works on the same memories as the speech
// path.
void G729WeightSubframes(G729EncoderState* s, const int16_t* a, const int16_t* aq, const int16_t* gamma1,
                         const int16_t* gamma2, int16_t* ap, int16_t* work) {
  int16_t* const exc = s->excitationHistory + 154;
  int16_t* const synth = s->synthFrame;
  int16_t* const error = s->errorMemory + 30;
  for (int32_t sub = 0; sub < 2; ++sub) {
    const int32_t i = 40 * sub;
    const int16_t* const sp = s->speechHistory + 120 + i;
    BandwidthExpansion(a + 11 * sub, gamma1[sub], ap, 11, 15);
    BandwidthExpansion(a + 11 * sub, gamma2[sub], ap + 11, 11, 15);
    int16_t* const wsp = s->weightedSpeechHistory + 143 + i;
    ResidualFilter40(sp, ap, wsp);
    G729SynthesisSubframeInPlace(ap + 11, wsp, 40, s->weightingMemory, 20);
    G729SynthesisSubframe(aq + 11 * sub, exc + i, synth + i, 40, s->synthesisMemory, 20);
    // Error and weighted error of the comfort noise against the speech.
    for (int32_t n = 0; n < 40; ++n) error[n] = Low16(sp[n] - synth[i + n]);
    // Reads the ten errors before its input, left by the previous subframe in errorMemory, so that
    // memory may be refreshed only after this call.
    ResidualFilter40(error, ap, work);
    SynthesisFilterInPlaceSat(ap + 11, work, 40, 12, s->weightedErrorMemory + 20);
    // The last 30 weighted errors become the starting state of the next target computation.
    CopyVector16(work + 10, s->weightedErrorMemory, 30);
    CopyVector16(error + 10, s->errorMemory, 30);
    // A neutral 0.5 in Q14 stands in for a pitch gain, once per subframe.
    PushPitchGain(s->pitchGainHistory, 8192);
  }
}

// Codes a lag within a window of ten that starts at tmin. The outer lags are whole numbers, the
// middle ones have thirds. With a first lag of 60, tmin is 55: lag 57 gives 2, lag 60 with
// fraction -1, 0 or 1 gives 8, 9 or 10, and lag 64 gives 15, the largest 4-bit value. At offset 3
// the fraction must not be -1, and at offset 6 not 1, or the index would coincide with a
// neighbour's.
int32_t G729EncodeLagIndex2At6400(int32_t t0, int32_t fraction, int32_t t0FirstSubframe) {
  int32_t tmin = t0FirstSubframe - 5;
  if (tmin < 20) tmin = 20;
  // Keeps the top of the window at 143: a first lag of 142 would start at 137, so the start moves
  // to 134.
  if (tmin + 9 > 143) tmin = 134;
  const int32_t j = t0 - tmin;
  if (j < 3) return j;
  if (j < 7) return 3 * j - 6 + fraction;
  return j + 6;
}

void G729PackFrame6400(const int16_t* fields, uint8_t* out) {
  // The eight bytes are cleared before the fields are written bit by bit.
  for (int32_t i = 0; i < 8; ++i) out[i] = 0;
  uint8_t* cursor = out;
  int32_t offset = 0;
  // Cursor and bit offset are passed by address and carry the write position from one field to the
  // next, so the order of the widths is the bitstream layout.
  for (int32_t i = 0; i < 10; ++i) G729WriteBits(&cursor, &offset, k6400Widths[i], fields[i]);
}

int32_t G729EncodeFrameFull(G729EncoderState* s, const int16_t* in, uint8_t* out, int32_t rateMode, int32_t* frameType) {
  // The checks come before the first write to the state, so a refused call changes nothing. The
  // null test has to be first, because the others read the state.
  if (s == nullptr || in == nullptr || out == nullptr || frameType == nullptr) return G729StatusNull;
  if (s->highPass == nullptr) return G729StatusNotReady;
  if (rateMode != 0 && rateMode != 2 && rateMode != 3) return G729StatusBadMode;
  if (s->stateBytes <= 0) return G729StatusNotReady;
  if (s->magic != G729EncoderMagic) return G729StatusBadMode;
  if (s->scratchStart == nullptr) return G729StatusNotReady;
  // Codec mode 4 records the rate asked for with this frame; the other modes record their own
  // number.
  s->activeRateMode = s->codecMode == 4 ? rateMode : s->codecMode;
  // The main-body encoder has no detection step, so 8 kbit/s frames go there only while detection
  // is off.
  if (rateMode == 0 && s->vadEnabled != 1) return G729EncodeFrameBasic(s, in, out, frameType);
  return EncodeFrameAtRate(s, in, out, rateMode, frameType);
}

}  // namespace qorhs::speech
