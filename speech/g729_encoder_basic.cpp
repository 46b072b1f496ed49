// G.729 main-body encoder at 8 kbit/s (the road of 8 kbit/s frames without
// voice-activity detection).
#include "speech/g729_encoder_basic.h"

#include "speech/bandwidth_expansion.h"
#include "speech/codebook_corr.h"
#include "speech/filters.h"
#include "speech/fixed_search_8000.h"
#include "speech/g729_frame.h"
#include "speech/gain.h"
#include "speech/lpc.h"
#include "speech/lsf_convert.h"
#include "speech/lsp_quant.h"
#include "speech/lsp_roots.h"
#include "speech/pitch_gain.h"
#include "speech/pitch_search_closed.h"
#include "speech/pitch_search_full.h"
#include "speech/pole_zero_weighting.h"
#include "speech/scaled.h"
#include "speech/tables_g729.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

// Row numbers from QuantizeGains pass through these two tables before packing. Rows 0 and 0 become
// codewords 5 and 4, and the gain field is then (5 << 4) | 4 = 84, three bits of stage 1 above
// four bits of stage 2.
constexpr int16_t kGainCodewordStage1[8] = {5, 1, 4, 7, 3, 0, 6, 2};
constexpr int16_t kGainCodewordStage2[16] = {4, 6, 0, 2, 12, 14, 8, 10, 15, 11, 9, 13, 7, 3, 1, 5};

int16_t Clamp16(int32_t v, int32_t lo, int32_t hi) { return static_cast<int16_t>(v < lo ? lo : (v > hi ? hi : v)); }
// Wraps instead of saturating: 40000 becomes -25536.
int16_t Low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

template <typename T>
T* Take(uint8_t** cursor, uint8_t* end, int32_t count, int32_t align = 32) {
  // The count is in elements, so it is scaled to bytes here. Blocks last for one frame only,
  // because the next frame takes its scratch from the start again.
  return static_cast<T*>(G729ScratchTake(cursor, end, count * static_cast<int32_t>(sizeof(T)), align));
}

// Four straight segments on the magnitude; the sign goes back on at the end, so the curve is odd.
// The shift by 4 turns Q15 into Q11, and up to 20799 that is already the answer. The offsets make
// the segments meet: magnitude 20799 gives 1299, and 20800 gives (650 * 4567 * 2 - 3271557) >> 11
// = 1301. The largest magnitude, 32767, gives 4560.
int32_t LogAreaOf(int32_t rc) {
  // -32768 has no positive 16-bit counterpart, so its magnitude is taken as 32767.
  const int32_t mag = rc < 0 ? (rc == -32768 ? 32767 : -rc) : rc;
  const int32_t x = mag >> 4;
  int32_t lar;
  if (mag <= 20799) {
    lar = x;
  } else if (mag <= 29055) {
    lar = ((x >> 1) * 4567 * 2 - 3271557) >> 11;
  } else if (mag <= 31119) {
    lar = ((x >> 1) * 11776 * 2 - 16357786) >> 11;
  } else {
    const int64_t d = static_cast<int64_t>((x >> 1) * 27443 * 2) - 46808433;
    lar = static_cast<int32_t>(d < INT32_MIN ? INT32_MIN : d) >> 11;
  }
  if (rc < 0) lar = lar == -32768 ? 32767 : -lar;
  return lar;
}

// The 40-sample target memory m = xn - y1 gp / 2^14 - y2 gc / 2^13 over the
// subframe's last ten samples.
void TargetMemory(const int16_t* xn, const int16_t* y1, const int16_t* y2, int32_t gp, int32_t gc, int16_t* work,
                  int16_t* memory) {
  // The joint sum uses one shift of 14, so gc, which has 13 fraction bits, is doubled. The doubled
  // value stays within 16 bits only in this range: 16383 gives 32766, but 16384 would give 32768.
  if (gc >= -16384 && gc <= 16383) {
    WeightedSumSat16(y1 + 10, gp, y2 + 10, 2 * gc, work, 30, 14);
  } else {
    // Large gains are scaled term by term with their own shifts, and the sum wraps to 16 bits.
    for (int32_t j = 0; j < 30; ++j) work[j] = Low16(((y1[10 + j] * gp) >> 14) + ((y2[10 + j] * gc) >> 13));
  }
  // The first operand is subtracted from the second, so memory receives target minus contributions
  // for samples 10 to 39. Order-10 filters later start at memory + 20, which holds samples 30 to
  // 39.
  SubtractVectorSat16(work, xn + 10, memory, 30);
}

}  // namespace

void G729ReflectionToLogArea(const int16_t* rc, int16_t* lar, int32_t count) {
  for (int32_t i = 0; i < count; ++i) lar[i] = static_cast<int16_t>(LogAreaOf(rc[i]));
}

void G729AdaptWeightingFactors(const int16_t* lar, const int16_t* lsf, int16_t* smooth, int16_t* gamma1,
                               int16_t* gamma2, int16_t* work) {
  // The thresholds to leave and to enter the smooth state differ, so values in between keep the
  // current one. With lar = {-3300, 1500} neither test fires and the flag stays as it was, which
  // stops the factors from toggling between subframes.
  if (*smooth == 1) {
    if (lar[0] < -3562 && lar[1] > 1336) *smooth = 0;
  } else if (lar[0] > -3116 || lar[1] < 890) {
    *smooth = 1;
  }
  // Tests the flag just updated, so a switch acts on this same subframe. The smooth state uses
  // fixed factors, about 0.94 and 0.6 in Q15, and leaves lsf and work alone.
  if (*smooth == 1) {
    *gamma1 = 30802;
    *gamma2 = 19661;
    return;
  }
  *gamma1 = 32113;
  // The closest pair of doubled LSFs sets gamma2: the narrower the gap, the larger the factor,
  // within 0.4 to 0.7. A gap of 1000 gives (1024 - 589) << 5 = 13920; a gap of 400 gives 25248,
  // which is cut to 22938.
  ShiftLeftVector16(lsf, 1, work, 10);
  int32_t d = 32767;
  for (int32_t i = 0; i < 9; ++i) {
    const int32_t diff = work[i + 1] - work[i];
    if (diff < d) d = diff;
  }
  *gamma2 = Clamp16((1024 - ((d * 19302) >> 15)) << 5, 13107, 22938);
}

// Analyses the 240-sample window once, derives quantised and unquantised filters for two
// subframes, then codes each subframe by closed-loop search. Each subframe ends by updating the
// excitation, synthesis and error memories that the next one starts from, so the subframes must
// run in order.
int32_t G729EncodeFrameBasic(G729EncoderState* s, const int16_t* in, uint8_t* out, int32_t* frameType) {
  if (s == nullptr || in == nullptr || out == nullptr || frameType == nullptr) return G729StatusNull;
  if (s->highPass == nullptr || s->stateBytes <= 0) return G729StatusNotReady;
  if (s->magic != G729EncoderMagic) return G729StatusBadMode;
  if (s->scratchStart == nullptr) return G729StatusNotReady;
  uint8_t* cursor = s->scratchStart;
  uint8_t* const end = s->scratchEnd;
  // The whole history moves: a later 11.8 kbit/s frame of the multi-rate
  // codec analyses it.
  MoveVector16(s->synthHistory + 80, s->synthHistory, 65);
  // 65 kept samples plus the 80 of this frame fill the 145 entries.
  s->synthFrame = s->synthHistory + 65;

  // Front end: pre-processing, windowing, ten lags, Levinson-Durbin.
  int16_t* const speech = s->speechHistory;
  // New samples enter at 160, but the coded frame starts at 120. The last 40 samples of the window
  // are therefore look-ahead and get coded in the next frame.
  CopyVector16(in, speech + 160, 80);
  HighPassFilterIir2(speech + 160, 80, 12, s->highPass);
  int16_t* const windowed = Take<int16_t>(&cursor, end, 240);
  MultiplyVectorsScaled16(speech, kG729AnalysisWindow, windowed, 240, 15);
  int32_t* const r = Take<int32_t>(&cursor, end, 11);
  // On overflow the loop below divides the windowed samples by 4 and tries again. The lost scale
  // does no harm here, since the predictor depends only on ratios between lags.
  int32_t norm = 0;
  while (Autocorrelation(windowed, 240, r, 11, &norm) == StatusOverflow) ShiftRightVectorInPlace16(2, windowed, 240);
  ApplyLagWindow(r + 1, 10);
  int16_t* const a = Take<int16_t>(&cursor, end, 22);  // a1, a2 (unquantised)
  int16_t rc[2] = {0, 0};
  int16_t err = 0;
  // On overflow the last good filter is reused together with its two reflection coefficients, so
  // the weighting decision further down matches the filter in use.
  if (LevinsonDurbin10(r, a + 11, rc, &err) == StatusOverflow) {
    CopyVector16(s->lastStableLpc, a + 11, 11);
    rc[0] = s->lastStableReflection[0];
    rc[1] = s->lastStableReflection[1];
  } else {
    CopyVector16(a + 11, s->lastStableLpc, 11);
    s->lastStableReflection[0] = rc[0];
    s->lastStableReflection[1] = rc[1];
  }

  // LSPs on the full grid, quantisation and interpolation.
  int16_t* const params = s->params;
  int16_t* const lspNew = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lspNewQ = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lspInt = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lsf = Take<int16_t>(&cursor, end, 20, 16);  // lsfInt, lsfNew
  LpcToLsp(a + 11, s->previousLsp, lspNew);
  QuantizeLsp(lspNew, s->lsfPredictorMemory, lspNewQ, params);
  // Subframe 1 uses the mean of the old and new LSPs and subframe 2 the new ones. The previous
  // sets may be overwritten only after both averages are taken.
  AverageVectors16(lspNew, s->previousLsp, lspInt, 10);
  LspToLpc(lspInt, a);
  LspToNormalizedFrequency(lspInt, lsf);
  LspToNormalizedFrequency(lspNew, lsf + 10);
  int16_t* const aq = Take<int16_t>(&cursor, end, 22);
  AverageVectors16(lspNewQ, s->previousQuantizedLsp, lspInt, 10);
  LspToLpc(lspInt, aq);
  LspToLpc(lspNewQ, aq + 11);
  CopyVector16(lspNew, s->previousLsp, 10);
  CopyVector16(lspNewQ, s->previousQuantizedLsp, 10);

  // Weighting factors: subframe 1 on the averaged log-area ratios, subframe
  // 2 on the new ones.
  int16_t larNew[2];
  G729ReflectionToLogArea(rc, larNew, 2);
  // The shift rounds down: -3000 and -3501 average to -3251.
  const int16_t larInt[2] = {static_cast<int16_t>(Low16(s->previousLar[0] + larNew[0]) >> 1),
                             static_cast<int16_t>(Low16(s->previousLar[1] + larNew[1]) >> 1)};
  s->previousLar[0] = larNew[0];
  s->previousLar[1] = larNew[1];
  int16_t gamma1[2];
  int16_t gamma2[2];
  int16_t* const work = Take<int16_t>(&cursor, end, 40);
  // Subframe 1 must come first, because the smoothing flag it leaves is the starting state for
  // subframe 2.
  G729AdaptWeightingFactors(larInt, lsf, &s->smoothWeighting, &gamma1[0], &gamma2[0], work);
  G729AdaptWeightingFactors(larNew, lsf + 10, &s->smoothWeighting, &gamma1[1], &gamma2[1], work);

  // Weighted speech of the frame and the open-loop lag.
  int16_t* const ap = Take<int16_t>(&cursor, end, 44);  // per subframe: A(z/g1), A(z/g2)
  for (int32_t k = 0; k < 2; ++k) {
    BandwidthExpansion(a + 11 * k, gamma1[k], ap + 22 * k, 11, 15);
    BandwidthExpansion(a + 11 * k, gamma2[k], ap + 22 * k + 11, 11, 15);
  }
  // The order-10 filters read the last 10 samples of the 30-sample
  // memories; all 30 are kept for the order-30 filters of a later 11.8
  // kbit/s frame of the multi-rate codec.
  int16_t* const wsp = s->weightedSpeechHistory + 143;
  for (int32_t k = 0; k < 2; ++k) {
    // The input pointer starts ten samples before the subframe, as history for the numerator.
    ShortTermPostFilter(ap + 22 * k, speech + 110 + 40 * k, wsp + 40 * k, s->weightingMemory->buffer + 20);
    CopyVector16(wsp + 40 * k + 10, s->weightingMemory->buffer, 30);
  }
  int16_t top = 0;
  OpenLoopPitchSearch(wsp, &top);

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
  int16_t* const error = s->errorMemory + 30;
  int16_t t0First = 0;
  int16_t* const field = params + 2;  // delay, parity, positions, signs, gain, delay, ...
  for (int32_t sub = 0; sub < 2; ++sub) {
    const int32_t i = 40 * sub;
    const int16_t* const aqs = aq + 11 * sub;
    const int16_t* const aps = ap + 22 * sub;
    const int16_t* const sp = speech + 120 + i;

    // Impulse response of the weighted synthesis filter.
    CopyVector16(aps, s->impulseInput, 11);
    ZeroVector16(s->impulseInput + 11, 29);
    SynthesisFilter(aqs, s->impulseInput, h, 40, 12, nullptr);
    SynthesisFilterInPlace(aps + 11, h, 40, 12, nullptr);

    // Residual, then the target: the residual through 1/A(z) from the error
    // memory and through the weighting filter from the weighted error memory.
    ResidualFilter40(sp, aqs, exc + i);
    // The ten error samples at +20 lie directly before the output at +30, so the next filter reads
    // history and new samples as one run.
    SynthesisFilter(aqs, exc + i, error, 40, 12, s->errorMemory + 20);
    ShortTermPostFilter(aps, s->errorMemory + 20, xn, s->weightedErrorMemory + 20);

    // Adaptive codebook.
    int16_t result[2] = {0, 0};
    ClosedLoopPitchSearch(sub == 0 ? top : t0First, xn, h, s->excitationHistory + i, result, v, sub);
    const int32_t t0 = result[0];
    const int32_t frac = result[1];
    if (sub == 0) {
      t0First = static_cast<int16_t>(t0);
      const int32_t index = G729EncodeLagIndex1(t0, frac);
      field[0] = static_cast<int16_t>(index);
      field[1] = static_cast<int16_t>(G729PitchParity(index));
    } else {
      field[5] = static_cast<int16_t>(G729EncodeLagIndex2(t0, frac, t0First));
    }
    int16_t gp = 0;
    AdaptiveCodebookGain(xn, h, exc + i, y1, &gp);
    // A positive fraction reaches one sample further back, hence t0 + 1. When the test fires, the
    // gain is capped at 15564, about 0.95 in Q14.
    const int32_t taming = G729TestExcitationError(frac > 0 ? t0 + 1 : t0, s->excitationErrors);
    if (taming == 1 && gp > 15564) gp = 15564;
    // Sharpening still holds the previous subframe's gain, and doubling turns Q14 into Q15. The
    // response h may be changed only now, since y1 was computed with the plain one. For t0 = 25
    // only h[25] to h[39] change.
    const int32_t s2 = 2 * s->sharpening;
    if (t0 < 40) PitchSharpening(s2, t0, h + t0, 40 - t0);
    UpdateTarget(gp, y1, xn, xn2);

    // Algebraic codebook.
    CorrelateTargetWithImpulse(h, xn2, 40, d);
    ImpulseCorrelationMatrix(h, rr);
    int16_t words[2] = {0, 0};
    SearchFixedCodebook8000(d, rr, code, words, &s->codebookThreshold, i);
    // Must precede the sharpening of code: h already carries the pitch repetition, and the pulse
    // signs are read from the bare code.
    G729BuildFilteredCodeword(words[1], code, h, y2);
    const int32_t base = sub == 0 ? 2 : 6;
    field[base] = words[1];
    field[base + 1] = words[0];
    if (t0 < 40) PitchSharpening(s2, t0, code + t0, 40 - t0);

    // Gains and the excitation.
    int16_t gains[2] = {0, 0};
    int16_t rows[2] = {0, 0};
    QuantizeGains(xn, y1, code, y2, s->gainPredictorMemory, gains, rows, taming);
    field[base + 2] = static_cast<int16_t>((kGainCodewordStage1[rows[0] & 7] << 4) | kGainCodewordStage2[rows[1] & 15]);
    G729UpdateExcitationError(gains[0], t0, s->excitationErrors);
    // Limits the next subframe's sharpening to about 0.2 to 0.79.
    s->sharpening = Clamp16(gains[0], 3277, 13017);
    // Overwrites the adaptive vector with the final excitation, which the next subframe's pitch
    // search uses as its past.
    WeightedSumRoundSat16(exc + i, gains[0], code, gains[1], exc + i, 40, 14);

    // Synthesis; a saturated subframe leaves the synthesis memory as it was.
    G729SynthesisSubframe(aqs, exc + i, synth + i, 40, s->synthesisMemory, 20);

    // Memories of the error and weighted error filters.
    SubtractVectorSat16(synth + i + 10, sp + 10, s->errorMemory, 30);  // speech - synthesis
    TargetMemory(xn, y1, y2, gains[0], gains[1], work, s->weightedErrorMemory);
  }

  MoveVector16(speech + 80, speech, 160);
  MoveVector16(s->weightedSpeechHistory + 80, s->weightedSpeechHistory, 143);
  MoveVector16(s->excitationHistory + 80, s->excitationHistory, 154);
  G729PackFrame8000(params, out);
  *frameType = G729Frame8000;
  s->scratchCursor = s->scratchStart;
  return 0;
}

}  // namespace qorhs::speech
