/*
 * Codes 80 speech samples into 15 bytes while running its own synthesis, so that later choices
 * build on the quantised signal and not on the input. It derives forward and backward filters,
 * lets G729SelectLpcMode choose, and computes weighted speech for an open-loop lag. Two subframes
 * then search lag, pulses and gains in turn, each stage working on what the one before left over.
 * The words go into params in transmission order, which has to match the width tables used for
 * packing. Histories and filter memories in the state carry over to the next frame.
 */
#include "speech/g729e_encoder.h"

#include "speech/bandwidth_expansion.h"
#include "speech/filters.h"
#include "speech/fixed_search_11800.h"
#include "speech/g729_backward.h"
#include "speech/g729_encoder.h"
#include "speech/g729_encoder_basic.h"
#include "speech/g729_encoder_full.h"
#include "speech/g729_frame.h"
#include "speech/gain.h"
#include "speech/lsf_convert.h"
#include "speech/lsp_quant_6400.h"
#include "speech/lsp_roots.h"
#include "speech/pitch_gain.h"
#include "speech/pitch_search_full.h"
#include "speech/pitch_search_closed.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

// Codebook row to transmitted codeword, first and second gain stage.
constexpr int16_t kGainCodewordStage1[8] = {5, 1, 4, 7, 3, 0, 6, 2};
constexpr int16_t kGainCodewordStage2[16] = {4, 6, 0, 2, 12, 14, 8, 10, 15, 11, 9, 13, 7, 3, 1, 5};
// Field widths after the 2-bit mode field.
constexpr int8_t kForwardWidths[17] = {8, 10, 8, 1, 7, 7, 7, 7, 7, 7, 5, 7, 7, 7, 7, 7, 7};
// Both layouts fill the same room: 17 forward fields and 15 backward fields each add up to 116
// bits, 118 with the mode field. The order must follow the order in which G729EncodeSpeech11800
// appends its words.
constexpr int8_t kBackwardWidths[15] = {8, 1, 13, 10, 7, 7, 7, 7, 5, 13, 10, 7, 7, 7, 7};

int16_t Clamp16(int32_t v, int32_t lo, int32_t hi) { return static_cast<int16_t>(v < lo ? lo : (v > hi ? hi : v)); }
int16_t Low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

template <typename T>
T* Take(uint8_t** cursor, uint8_t* end, int32_t count, int32_t align = 32) {
  return static_cast<T*>(G729ScratchTake(cursor, end, count * static_cast<int32_t>(sizeof(T)), align));
}

void PushHistory(int16_t* history, int16_t value) {
  for (int32_t i = 0; i < 4; ++i) history[i] = history[i + 1];
  history[4] = value;
}

void PushOpenLoopLag(int16_t* history, int32_t top) {
  for (int32_t i = 0; i < 4; ++i) history[i] = history[i + 1];
  // The mean covers the four lags before this one. With a mean of 40, a lag of 81 lies within 3 of
  // the double and is stored as 40; 121 lies within 5 of the triple and becomes (121 * 10923) >>
  // 15 = 40. The history thus follows the base lag through jumps to its multiples.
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

}  // namespace

int32_t G729PitchParity11800(int32_t index) {
  // Starting from 1 makes the result 1 when bits 1 to 7 hold an even number of ones: index 6 gives
  // 1, index 2 gives 0. Bit 0 has no influence.
  int32_t sum = 1;
  for (int32_t b = 1; b <= 7; ++b) sum += (index >> b) & 1;
  return sum & 1;
}

void G729PackFrame11800(const int16_t* params, uint8_t* out) {
  // Of the 120 bits 118 are written, so clearing first leaves the last two at zero.
  for (int32_t i = 0; i < 15; ++i) out[i] = 0;
  uint8_t* cursor = out;
  int32_t offset = 0;
  const bool backward = params[0] == 1;
  G729WriteBits(&cursor, &offset, 2, backward ? 3 : 0);
  const int8_t* widths = backward ? kBackwardWidths : kForwardWidths;
  const int32_t count = backward ? 15 : 17;
  for (int32_t i = 0; i < count; ++i) G729WriteBits(&cursor, &offset, widths[i], params[i + 1]);
}

int32_t G729EncodeSpeech11800(G729EncoderState* s, int16_t* a, const int16_t* lspNew, const int16_t* rc,
                              uint8_t* out, int32_t* frameType, uint8_t* cursor) {
  uint8_t* const end = s->scratchEnd;
  int16_t* const speech = s->speechHistory;
  int16_t* const params = s->params;
  params[0] = G729Frame11800;
  s->noiseSeed = 11111;
  s->noiseTableIndex = 0;

  // Backward analysis of the past synthesis, then the history moves.
  int16_t* const b = Take<int16_t>(&cursor, end, 62);
  // Has to precede the move below, which overwrites the past synthesis it analyses. The result
  // goes to the second subframe's half of b.
  G729BackwardFilter(s->synthHistory, &s->backwardAutocorrelationMemory, s->lastStableBackwardFilter,
                     s->backwardReflection, s->lastUnsaturatedBackwardFilter, b + 31);
  MoveVector16(s->synthHistory + 80, s->synthHistory, 65);
  s->synthFrame = s->synthHistory + 65;

  int16_t lspWords[2] = {0, 0};
  int16_t* const lspNewQ = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lspInt = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const lsf = Take<int16_t>(&cursor, end, 20, 16);
  int16_t* const lsfCur = Take<int16_t>(&cursor, end, 10, 16);
  int16_t* const aq = Take<int16_t>(&cursor, end, 22);
  QuantizeLsp6400(lspNew, s->lsfPredictorMemory, lsfCur, lspNewQ, lspWords);
  // After a forward frame the first subframe uses the midpoint between old and new LSPs, once
  // unquantised and once quantised; lspInt is reused for the second. After a backward frame the
  // new set serves both subframes.
  if (s->previousLpcMode == 0) {
    AverageVectors16(lspNew, s->previousLsp, lspInt, 10);
    LspToLpc(lspInt, a);
    LspToNormalizedFrequency(lspInt, lsf);
    LspToNormalizedFrequency(lspNew, lsf + 10);
    AverageVectors16(lspNewQ, s->previousQuantizedLsp, lspInt, 10);
    LspToLpc(lspInt, aq);
    LspToLpc(lspNewQ, aq + 11);
  } else {
    LspToLpc(lspNew, a);
    LspToNormalizedFrequency(lspNew, lsf + 10);
    CopyVector16(lsf + 10, lsf, 10);
    LspToLpc(lspNewQ, aq + 11);
    CopyVector16(aq + 11, aq, 11);
  }

  int16_t mode = 0;
  // Needs the LSPs of the previous frame, so previousLsp is replaced only afterwards.
  G729SelectLpcMode(speech + 120, aq, b, &mode, lspNew, s->previousLsp, s);
  CopyVector16(lspNew, s->previousLsp, 10);

  // Synthesis filters (order q) and weighting filters (order w) of both
  // subframes, 31 coefficients apart.
  int16_t* const synthesisFilters = Take<int16_t>(&cursor, end, 62);
  int16_t* const weightingFilters = Take<int16_t>(&cursor, end, 62);
  ZeroVector16(synthesisFilters, 62);
  ZeroVector16(weightingFilters, 62);
  int32_t q = 10;
  int32_t w = 10;
  int16_t gamma1[2];
  int16_t gamma2[2];
  int16_t* const work = Take<int16_t>(&cursor, end, 40);
  int32_t next = 2;
  if (mode == 0) {
    CopyVector16(lspNewQ, s->previousQuantizedLsp, 10);
    int16_t larNew[2];
    G729ReflectionToLogArea(rc, larNew, 2);
    const int16_t larInt[2] = {static_cast<int16_t>(Low16(s->previousLar[0] + larNew[0]) >> 1),
                               static_cast<int16_t>(Low16(s->previousLar[1] + larNew[1]) >> 1)};
    s->previousLar[0] = larNew[0];
    s->previousLar[1] = larNew[1];
    // The averaged reflection data belong to the first subframe. Both calls update
    // smoothWeighting, so they must stay in time order.
    G729AdaptWeightingFactors(larInt, lsf, &s->smoothWeighting, &gamma1[0], &gamma2[0], work);
    G729AdaptWeightingFactors(larNew, lsf + 10, &s->smoothWeighting, &gamma1[1], &gamma2[1], work);
    const int16_t* const weighting = s->backwardDominant == 0 ? a : aq;
    for (int32_t k = 0; k < 2; ++k) {
      CopyVector16(aq + 11 * k, synthesisFilters + 31 * k, 11);
      CopyVector16(weighting + 11 * k, weightingFilters + 31 * k, 11);
    }
    ZeroVector16(s->previousFilter, 31);
    CopyVector16(aq + 11, s->previousFilter, 11);
    // An order-10 frame writes 11 coefficients into impulseInput, and what an order-30 frame left
    // above them would otherwise enter the impulse response.
    ZeroVector16(s->impulseInput + 11, 20);
  } else {
    q = 30;
    CopyVector16(b, synthesisFilters, 62);
    if (s->backwardDominant == 0) {
      for (int32_t k = 0; k < 2; ++k) CopyVector16(a + 11 * k, weightingFilters + 31 * k, 11);
      // Fixed Q15 factors replace the adaptive ones in backward mode: 29491 is 0.9, 32112 is 0.98,
      // and 13107 below is 0.4.
      gamma1[0] = gamma1[1] = 29491;
      ZeroVector16(s->impulseInput + 11, 20);
    } else {
      w = 30;
      CopyVector16(b, weightingFilters, 62);
      gamma1[0] = gamma1[1] = 32112;
    }
    gamma2[0] = gamma2[1] = 13107;
    CopyVector16(b + 31, s->previousFilter, 31);
  }

  // Weighted speech and the open-loop lag.
  int16_t* const ap = Take<int16_t>(&cursor, end, 64);
  int16_t* const wsp = s->weightedSpeechHistory + 143;
  for (int32_t k = 0; k < 2; ++k) {
    BandwidthExpansion(weightingFilters + 31 * k, gamma1[k], ap, w + 1, 15);
    BandwidthExpansion(weightingFilters + 31 * k, gamma2[k], ap + 32, w + 1, 15);
    ResidualFilter(ap, w, speech + 120 + 40 * k, wsp + 40 * k, 40);
    G729SynthesisSubframeInPlace(ap + 32, wsp + 40 * k, 40, s->weightingMemory, 30 - w);
  }
  params[1] = mode;
  if (mode == 0) {
    // The predictor memory moves on only when the LSP words are sent. In backward mode the decoder
    // does not get them, and an update here would part the two memories.
    PushLsfPredictorHistory(s->lsfPredictorMemory, lsfCur);
    params[2] = lspWords[0];
    params[3] = lspWords[1];
    next = 4;
  }
  int16_t top = 0;
  OpenLoopPitchSearch(wsp, &top);
  PushOpenLoopLag(s->openLoopLagHistory, top);

  int16_t* const zero = Take<int16_t>(&cursor, end, 40);
  ZeroVector16(zero, 40);
  int16_t* const h = Take<int16_t>(&cursor, end, 40);
  int16_t* const xn = Take<int16_t>(&cursor, end, 40);
  int16_t* const xn2 = Take<int16_t>(&cursor, end, 40);
  int16_t* const y1 = Take<int16_t>(&cursor, end, 40);
  int16_t* const y2 = Take<int16_t>(&cursor, end, 40);
  int16_t* const code = Take<int16_t>(&cursor, end, 40);
  int16_t* const res2 = Take<int16_t>(&cursor, end, 40);
  int16_t* const v = Take<int16_t>(&cursor, end, 40);
  int16_t* const exc = s->excitationHistory + 154;
  int16_t* const synth = s->synthFrame;
  int16_t t0First = 0;
  for (int32_t sub = 0; sub < 2; ++sub) {
    const int32_t i = 40 * sub;
    const int16_t* const aqs = synthesisFilters + 31 * sub;
    const int16_t* const sp = speech + 120 + i;
    BandwidthExpansion(weightingFilters + 31 * sub, gamma1[sub], ap, w + 1, 15);
    BandwidthExpansion(weightingFilters + 31 * sub, gamma2[sub], ap + 32, w + 1, 15);

    // The numerator coefficients are their own impulse response, so passing them from zero memory
    // through the synthesis filter and then the weighting denominator gives the response h of the
    // whole chain.
    CopyVector16(ap, s->impulseInput, w + 1);
    SynthesisFilterAnyOrder(aqs, q, s->impulseInput, h, 40, zero);
    SynthesisFilterAnyOrderInPlace(ap + 32, w, h, 40, zero);

    ResidualFilter(aqs, q, sp, exc + i, 40);
    // Keeps the residual for the codebook search, because exc + i is overwritten by the
    // excitation.
    CopyVector16(exc + i, res2, 40);
    int16_t* const error = s->errorMemory + 30;
    SynthesisFilterAnyOrder(aqs, q, exc + i, error, 40, s->errorMemory + 30 - q);
    ResidualFilter(ap, w, error, xn, 40);
    SynthesisFilterAnyOrderInPlace(ap + 32, w, xn, 40, s->weightedErrorMemory + 30 - w);

    int16_t result[2] = {0, 0};
    ClosedLoopPitchSearch(sub == 0 ? top : t0First, xn, h, s->excitationHistory + i, result, v, sub);
    const int32_t t0 = result[0];
    const int32_t frac = result[1];
    // Set before the second subframe, which searches around this whole lag and codes its own lag
    // relative to it.
    if (sub == 0) {
      t0First = static_cast<int16_t>(t0);
      const int32_t index = G729EncodeLagIndex1(t0, frac);
      params[next++] = static_cast<int16_t>(index);
      params[next++] = static_cast<int16_t>(G729PitchParity11800(index));
    } else {
      params[next++] = static_cast<int16_t>(G729EncodeLagIndex2(t0, frac, t0First));
    }

    int16_t gp = 0;
    AdaptiveCodebookGain(xn, h, exc + i, y1, &gp);
    // A positive fraction counts as the next whole lag. A result of 1 caps the pitch gain at
    // 15564, about 0.95 in Q14, and later makes QuantizeGains skip candidates with a pitch gain of
    // 16383 or more.
    const int32_t taming = G729TestExcitationError(frac > 0 ? t0 + 1 : t0, s->excitationErrors);
    if (taming == 1 && gp > 15564) gp = 15564;
    UpdateTarget(gp, y1, xn, xn2);
    const int32_t s2 = 2 * s->sharpening;
    // The sharpening is folded into h after the adaptive codebook has used the plain response and
    // before the pulse search. The code found gets the same filter below, so that it matches what
    // the search measured.
    if (t0 < 40) PitchSharpening(s2, t0, h + t0, 40 - t0);

    UpdateTarget(gp, exc + i, res2, res2);
    SearchFixedCodebook11800(mode, xn2, res2, h, code, y2, params + next);
    next += 5;
    if (t0 < 40) PitchSharpening(s2, t0, code + t0, 40 - t0);

    int16_t gains[2] = {0, 0};
    int16_t rows[2] = {0, 0};
    QuantizeGains(xn, y1, code, y2, s->gainPredictorMemory, gains, rows, taming);
    // Rows 3 and 0 become codewords 7 and 4, and so the word 7 * 16 + 4 = 116.
    params[next++] = static_cast<int16_t>((kGainCodewordStage1[rows[0] & 7] << 4) | kGainCodewordStage2[rows[1] & 15]);
    G729UpdateExcitationError(gains[0], t0, s->excitationErrors);
    PushHistory(s->pitchGainHistory, gains[0]);
    s->sharpening = Clamp16(gains[0], 3277, 13017);
    WeightedSumRoundSat16(exc + i, gains[0], code, gains[1], exc + i, 40, 14);

    // A saturated order-10 synthesis leaves the memory as it was.
    G729SynthesisSubframe(aqs, exc + i, synth + i, 40, s->synthesisMemory, 30 - q);

    // Memories are 30 samples long for the highest order, so the last 30 of the 40 samples are
    // kept; order 10 reads their tail.
    SubtractVectorSat16(synth + i + 10, sp + 10, s->errorMemory, 30);
    // The doubled code gain must fit 16 bits, as 2 * 16383 = 32766 does and 2 * 20000 does not.
    // Larger gains take the loop, where a shift of 13 in place of 14 supplies the doubling.
    if (gains[1] >= -16384 && gains[1] <= 16383) {
      WeightedSumSat16(y1 + 10, gains[0], y2 + 10, 2 * gains[1], work, 30, 14);
    } else {
      for (int32_t n = 0; n < 30; ++n) work[n] = Low16(((y1[10 + n] * gains[0]) >> 14) + ((y2[10 + n] * gains[1]) >> 13));
    }
    SubtractVectorSat16(work, xn + 10, s->weightedErrorMemory, 30);
  }

  MoveVector16(speech + 80, speech, 160);
  MoveVector16(s->weightedSpeechHistory + 80, s->weightedSpeechHistory, 143);
  MoveVector16(s->excitationHistory + 80, s->excitationHistory, 154);
  s->previousLpcMode = mode;
  // params[0] is the frame type and is not packed, so the mode word comes first.
  G729PackFrame11800(params + 1, out);
  *frameType = G729Frame11800;
  s->scratchCursor = s->scratchStart;
  return 0;
}

}  // namespace qorhs::speech
