// G.729 multi-rate encoder road at 6.4 kbit/s.
#include "speech/g729_encoder_full.h"

#include "speech/bandwidth_expansion.h"
#include "speech/codebook_corr.h"
#include "speech/filters.h"
#include "speech/fixed_search_6400.h"
#include "speech/g729_encoder_basic.h"
#include "speech/g729_frame.h"
#include "speech/gain_6400.h"
#include "speech/lpc.h"
#include "speech/lsf_convert.h"
#include "speech/lsp_quant_6400.h"
#include "speech/lsp_roots.h"
#include "speech/pitch_gain.h"
#include "speech/pitch_interp.h"
#include "speech/pitch_search_closed.h"
#include "speech/pitch_search_full.h"
#include "speech/pole_zero_weighting.h"
#include "speech/scaled.h"
#include "speech/tables_g729.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

constexpr int8_t k6400Widths[10] = {8, 10, 8, 9, 2, 6, 4, 9, 2, 6};

int16_t Clamp16(int32_t v, int32_t lo, int32_t hi) { return static_cast<int16_t>(v < lo ? lo : (v > hi ? hi : v)); }
int16_t Low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

template <typename T>
T* Take(uint8_t** cursor, uint8_t* end, int32_t count, int32_t align = 32) {
  return static_cast<T*>(G729ScratchTake(cursor, end, count * static_cast<int32_t>(sizeof(T)), align));
}

void TargetMemory(const int16_t* xn, const int16_t* y1, const int16_t* y2, int32_t gp, int32_t gc, int16_t* work,
                  int16_t* memory) {
  if (gc >= -16384 && gc <= 16383) {
    WeightedSumSat16(y1 + 30, gp, y2 + 30, 2 * gc, work, 10, 14);
  } else {
    for (int32_t j = 0; j < 10; ++j) work[j] = Low16(((y1[30 + j] * gp) >> 14) + ((y2[30 + j] * gc) >> 13));
  }
  SubtractVectorSat16(work, xn + 30, memory, 10);
}

int32_t EncodeFrame6400(G729EncoderState* s, const int16_t* in, uint8_t* out, int32_t* frameType) {
  uint8_t* cursor = s->scratchStart;
  uint8_t* const end = s->scratchEnd;

  // The synthesis history moves by one frame; this frame is written after
  // the 65 samples kept.
  MoveVector16(s->synthHistory + 80, s->synthHistory, 65);
  s->synthFrame = s->synthHistory + 65;

  // Front end: pre-processing, windowing, ten lags, Levinson-Durbin.
  int16_t* const speech = s->speechHistory;
  CopyVector16(in, speech + 160, 80);
  HighPassFilterIir2(speech + 160, 80, 12, s->highPass);
  int16_t* const windowed = Take<int16_t>(&cursor, end, 240);
  MultiplyVectorsScaled16(speech, kG729AnalysisWindow, windowed, 240, 15);
  int32_t* const r = Take<int32_t>(&cursor, end, 11);
  int32_t norm = 0;
  while (Autocorrelation(windowed, 240, r, 11, &norm) == StatusOverflow) ShiftRightVectorInPlace16(2, windowed, 240);
  ApplyLagWindow(r + 1, 10);
  int16_t* const a = Take<int16_t>(&cursor, end, 22);
  int16_t rc[2] = {0, 0};
  int16_t err = 0;
  if (LevinsonDurbin10(r, a + 11, rc, &err) == StatusOverflow) {
    CopyVector16(s->lastStableLpc, a + 11, 11);
    rc[0] = s->lastStableReflection[0];
    rc[1] = s->lastStableReflection[1];
  } else {
    CopyVector16(a + 11, s->lastStableLpc, 11);
    s->lastStableReflection[0] = rc[0];
    s->lastStableReflection[1] = rc[1];
  }

  // LSPs: quantised without moving the predictor history, which then takes
  // the chosen code vector (forward mode).
  int16_t fields[10] = {};
  int16_t* const lspNew = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lspNewQ = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lspInt = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lsf = Take<int16_t>(&cursor, end, 20, 16);
  int16_t* const lsfCur = Take<int16_t>(&cursor, end, 10, 16);
  LpcToLsp(a + 11, s->previousLsp, lspNew);
  QuantizeLsp6400(lspNew, s->lsfPredictorMemory, lsfCur, lspNewQ, fields);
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

  int16_t larNew[2];
  G729ReflectionToLogArea(rc, larNew, 2);
  const int16_t larInt[2] = {static_cast<int16_t>(Low16(s->previousLar[0] + larNew[0]) >> 1),
                             static_cast<int16_t>(Low16(s->previousLar[1] + larNew[1]) >> 1)};
  s->previousLar[0] = larNew[0];
  s->previousLar[1] = larNew[1];
  int16_t gamma1[2];
  int16_t gamma2[2];
  int16_t* const work = Take<int16_t>(&cursor, end, 16);
  G729AdaptWeightingFactors(larInt, lsf, &s->smoothWeighting, &gamma1[0], &gamma2[0], work);
  G729AdaptWeightingFactors(larNew, lsf + 10, &s->smoothWeighting, &gamma1[1], &gamma2[1], work);

  int16_t* const ap = Take<int16_t>(&cursor, end, 44);
  for (int32_t k = 0; k < 2; ++k) {
    BandwidthExpansion(a + 11 * k, gamma1[k], ap + 22 * k, 11, 15);
    BandwidthExpansion(a + 11 * k, gamma2[k], ap + 22 * k + 11, 11, 15);
  }
  int16_t* const wsp = s->weightedSpeechHistory + 143;
  for (int32_t k = 0; k < 2; ++k) {
    ShortTermPostFilter(ap + 22 * k, speech + 110 + 40 * k, wsp + 40 * k, s->weightingMemory->buffer + 20);
  }
  int16_t top = 0;
  OpenLoopPitchSearch(wsp, &top);
  PushLsfPredictorHistory(s->lsfPredictorMemory, lsfCur);

  int16_t* const h = Take<int16_t>(&cursor, end, 40);
  int16_t* const xn = Take<int16_t>(&cursor, end, 40);
  int16_t* const xn2 = Take<int16_t>(&cursor, end, 40);
  int16_t* const y1 = Take<int16_t>(&cursor, end, 40);
  int16_t* const y2 = Take<int16_t>(&cursor, end, 40);
  int16_t* const code = Take<int16_t>(&cursor, end, 40);
  int16_t* const d = Take<int16_t>(&cursor, end, 40);
  int16_t* const exc = s->excitationHistory + 154;
  int16_t* const synth = s->synthFrame;
  int16_t t0First = 0;
  for (int32_t sub = 0; sub < 2; ++sub) {
    const int32_t i = 40 * sub;
    const int16_t* const aqs = aq + 11 * sub;
    const int16_t* const aps = ap + 22 * sub;
    const int16_t* const sp = speech + 120 + i;
    int16_t* const field = fields + 2 + 4 * sub;  // delay, positions, signs, gain

    CopyVector16(aps, s->impulseInput, 11);
    ZeroVector16(s->impulseInput + 11, 29);
    SynthesisFilter(aqs, s->impulseInput, h, 40, 12, nullptr);
    SynthesisFilterInPlace(aps + 11, h, 40, 12, nullptr);

    ResidualFilter40(sp, aqs, exc + i);
    SynthesisFilter(aqs, exc + i, s->errorMemory + 30, 40, 12, s->errorMemory + 20);
    ShortTermPostFilter(aps, s->errorMemory + 20, xn, s->weightedErrorMemory + 20);

    // Adaptive codebook: lag and fraction, then the interpolated vector.
    int16_t result[2] = {0, 0};
    ClosedLoopPitchSearch6400(sub == 0 ? top : t0First, xn, h, s->excitationHistory + i, sub, result);
    InterpolatePitchExcitation(result, s->excitationHistory + i);
    const int32_t t0 = result[0];
    const int32_t frac = result[1];
    if (sub == 0) {
      t0First = static_cast<int16_t>(t0);
      field[0] = static_cast<int16_t>(G729EncodeLagIndex1(t0, frac));
    } else {
      field[0] = static_cast<int16_t>(G729EncodeLagIndex2At6400(t0, frac, t0First));
    }
    int16_t gp = 0;
    AdaptiveCodebookGain(xn, h, exc + i, y1, &gp);
    const int32_t taming = G729TestExcitationError(frac > 0 ? t0 + 1 : t0, s->excitationErrors);
    if (taming == 1 && gp > 15564) gp = 15564;
    UpdateTarget(gp, y1, xn, xn2);
    const int32_t s2 = 2 * s->sharpening;
    if (t0 < 40) PitchSharpening(s2, t0, h + t0, 40 - t0);

    // Two-pulse codebook.
    CorrelateTargetWithImpulse(h, xn2, 40, d);
    int16_t sign = 0;
    int16_t index = 0;
    SearchFixedCodebook6400(d, h, code, y2, &sign, &index);
    field[1] = index;
    field[2] = sign;
    if (t0 < 40) PitchSharpening(s2, t0, code + t0, 40 - t0);

    int16_t gains[2] = {0, 0};
    int16_t rows[2] = {0, 0};
    QuantizeGains6400(xn, y1, code, y2, s->gainPredictorMemory, gains, rows, taming);
    field[3] = static_cast<int16_t>((kGainCodeword6400Stage1[static_cast<size_t>(rows[0] & 7)] << 3) |
                                    kGainCodeword6400Stage2[static_cast<size_t>(rows[1] & 7)]);
    G729UpdateExcitationError(gains[0], t0, s->excitationErrors);
    s->sharpening = Clamp16(gains[0], 3277, 13017);
    WeightedSumRoundSat16(exc + i, gains[0], code, gains[1], exc + i, 40, 14);

    int16_t* const synMem = s->synthesisMemory->buffer + 20;
    if (SynthesisFilter(aqs, exc + i, synth + i, 40, 12, synMem) != StatusOverflow) CopyVector16(synth + i + 30, synMem, 10);

    SubtractVectorSat16(synth + i + 30, sp + 30, s->errorMemory + 20, 10);
    TargetMemory(xn, y1, y2, gains[0], gains[1], work, s->weightedErrorMemory + 20);
  }

  MoveVector16(speech + 80, speech, 160);
  MoveVector16(s->weightedSpeechHistory + 80, s->weightedSpeechHistory, 143);
  MoveVector16(s->excitationHistory + 80, s->excitationHistory, 154);
  for (int32_t k = 0; k < 10; ++k) s->params[k] = fields[k];
  G729PackFrame6400(fields, out);
  *frameType = G729Frame6400;
  s->scratchCursor = s->scratchStart;
  return 0;
}

}  // namespace

int32_t G729EncodeLagIndex2At6400(int32_t t0, int32_t fraction, int32_t t0FirstSubframe) {
  int32_t tmin = t0FirstSubframe - 5;
  if (tmin < 20) tmin = 20;
  if (tmin + 9 > 143) tmin = 134;
  const int32_t j = t0 - tmin;
  if (j < 3) return j;
  if (j < 7) return 3 * j - 6 + fraction;
  return j + 6;
}

void G729PackFrame6400(const int16_t* fields, uint8_t* out) {
  for (int32_t i = 0; i < 8; ++i) out[i] = 0;
  uint8_t* cursor = out;
  int32_t offset = 0;
  for (int32_t i = 0; i < 10; ++i) G729WriteBits(&cursor, &offset, k6400Widths[i], fields[i]);
}

int32_t G729EncodeFrameFull(G729EncoderState* s, const int16_t* in, uint8_t* out, int32_t rateMode, int32_t* frameType) {
  if (s == nullptr || in == nullptr || out == nullptr || frameType == nullptr) return G729StatusNull;
  if (s->highPass == nullptr || s->stateBytes <= 0) return G729StatusNotReady;
  if (rateMode != 0 && rateMode != 2) return G729StatusBadMode;
  if (s->magic != G729EncoderMagic) return G729StatusBadMode;
  if (s->scratchStart == nullptr) return G729StatusNotReady;
  if (s->vadEnabled == 1) return G729StatusBadMode;
  s->activeRateMode = s->codecMode == 4 ? rateMode : s->codecMode;
  if (rateMode == 0) return G729EncodeFrameBasic(s, in, out, frameType);
  return EncodeFrame6400(s, in, out, frameType);
}

}  // namespace qorhs::speech
