// Post-filters of one decoded subframe. Annex A: pitch post-filter on the
// residual of A(z/0.55), tilt compensation, synthesis through 1/A(z/0.7) and
// gain control towards the energy of the unfiltered synthesis. Main body:
// harmonic post-filter with fractional delay on the residual of A(z/gn),
// gain-normalised synthesis through 1/A(z/gd), tilt compensation from the
// first reflection coefficient and gain control by absolute sums.
#include "speech/bandwidth_expansion.h"
#include "speech/energy.h"
#include "speech/filters.h"
#include "speech/g729_decoder.h"
#include "speech/g729e_decoder.h"
#include "speech/g729_speech_deps.h"
#include "speech/postfilter_longterm.h"
#include "speech/postfilter_shortterm.h"
#include "speech/scaled.h"
#include "speech/tables_pitch.h"
#include "speech/vector.h"

namespace qorhs::speech {

void G729APostFilterSubframe(int32_t t0, int32_t subframeStart, const int16_t* a, int16_t* out, int32_t frameType,
                             G729DecoderState* s) {
  uint8_t* cursor = s->scratchCursor;
  uint8_t* const end = s->scratchEnd;
  int16_t* const weights = static_cast<int16_t*>(G729ScratchTake(&cursor, end, 22 * 2, 32));
  int16_t* const pstBlock = static_cast<int16_t*>(G729ScratchTake(&cursor, end, 48 * 2, 32));
  int16_t* const an = weights;
  int16_t* const ad = weights + 11;
  int16_t* const pst = pstBlock + 1;
  const int16_t* const syn = s->synthHistory + 10 + subframeStart;
  int16_t* const res2 = s->postResidual + 143;

  MultiplyVectorsScaled16(kPostFilterNumeratorPowers, a, an, 11, 15);
  MultiplyVectorsScaled16(kPostFilterDenominatorPowers, a, ad, 11, 15);
  if (PitchPostFilterFast(t0, syn, an, s->postResidualLead, pst) != StatusOk) {
    // Outside the searchable lags the residual passes unfiltered.
    ResidualFilter40(syn, an, res2);
    CopyVector16(res2, pst, 40);
  }
  MoveVector16(s->postResidual + 40, s->postResidual, 143);
  if (frameType != G729Frame8000) CopyVector16(res2, pst, 40);
  pst[-1] = s->tiltMemory;
  s->tiltMemory = pst[39];
  TiltFromImpulseResponse(weights, pst);
  // Synthesis straight into the output; the filter reads its memory first.
  int16_t* const memory = s->postSynthesisMemory->buffer;
  SynthesisFilter(ad, pst, out, 40, 12, memory);
  CopyVector16(out + 30, memory, 10);
  GainControlByEnergy(syn, out, &s->postGain);
}

void G729PostFilterSubframe(int32_t t0, int32_t subframeStart, const int16_t* a, int16_t* out, int16_t* voicing,
                            int32_t frameType, G729DecoderState* s) {
  // The any-order post-filter at order 10 with a 20-sample response.
  G729PostFilterSubframeAnyOrder(t0, subframeStart, a, out, voicing, 20, 10, frameType, s);
}

void G729PostFilterSubframeFixed(int32_t t0, int32_t subframeStart, const int16_t* a, int16_t* out, int16_t* voicing,
                                 G729DecoderState* s) {
  // One scratch block in 32-byte aligned slices: An (16 samples), pst after
  // its 10-sample synthesis memory (64), h (32).
  uint8_t* cursor = s->scratchCursor;
  int16_t* const block = static_cast<int16_t*>(G729ScratchTake(&cursor, s->scratchEnd, 112 * 2, 32));
  int16_t* const an = block;
  int16_t* const pst = block + 16 + 16;
  int16_t* const h = block + 80;
  const int16_t* const syn = s->synthHistory + G729BasicFrameOffset + subframeStart;
  int16_t* const res2 = s->postResidual + kLongTermHistory;

  MultiplyVectorsScaled16(kPostFilterNumeratorPowers, a, an, 11, 15);
  ResidualFilter40(syn, an, res2);
  int16_t delay = 0;
  if (LongTermPostFilter(16384, t0, res2, pst, &delay) != StatusOk) CopyVector16(res2, pst, 40);
  *voicing = delay != 0 ? 1 : 0;
  MoveVector16(s->postResidual + 40, s->postResidual, kLongTermHistory);
  int16_t* const memory = s->postSynthesisMemory->buffer;
  CopyVector16(memory + 20, pst - 10, 10);
  ShortTermPostFilterFixed(a, pst, pst, h);
  CopyVector16(pst + 10, memory, 30);
  pst[-1] = s->tiltMemory;
  s->tiltMemory = pst[39];
  TiltFromFirstReflection(h, pst);
  CopyVector16(pst, out, 40);
  AdaptiveGainControl(syn, out, &s->postGain);
}

}  // namespace qorhs::speech
