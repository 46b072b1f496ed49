// Annex A post-filter of one decoded subframe: pitch post-filter on the
// residual of A(z/0.55), tilt compensation, synthesis through 1/A(z/0.7) and
// gain control towards the energy of the unfiltered synthesis.
#include "speech/energy.h"
#include "speech/filters.h"
#include "speech/g729_decoder.h"
#include "speech/g729_speech_deps.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {
// 0.55^i and 0.7^i in Q15.
constexpr int16_t kNumeratorPowers[11] = {32767, 18022, 9912, 5451, 2998, 1649, 907, 499, 274, 151, 83};
constexpr int16_t kDenominatorPowers[11] = {32767, 22938, 16057, 11240, 7868, 5508, 3856, 2699, 1889, 1322, 925};
}  // namespace

void G729APostFilterSubframe(int32_t t0, int32_t subframeStart, const int16_t* a, int16_t* out, int32_t frameType,
                             G729DecoderState* s) {
  uint8_t* cursor = s->scratchCursor;
  uint8_t* const end = s->scratchEnd;
  int16_t* const weights = static_cast<int16_t*>(G729ScratchTake(&cursor, end, 22 * 2, 32));
  int16_t* const pstBlock = static_cast<int16_t*>(G729ScratchTake(&cursor, end, 48 * 2, 32));
  int16_t* const oBlock = static_cast<int16_t*>(G729ScratchTake(&cursor, end, 50 * 2, 32));
  int16_t* const an = weights;
  int16_t* const ad = weights + 11;
  int16_t* const pst = pstBlock + 1;
  const int16_t* const syn = s->synthHistory + 10 + subframeStart;
  int16_t* const res2 = s->postResidual + 143;

  MultiplyVectorsScaled16(kNumeratorPowers, a, an, 11, 15);
  MultiplyVectorsScaled16(kDenominatorPowers, a, ad, 11, 15);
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
  int16_t* const memory = s->postSynthesisMemory->buffer;
  CopyVector16(memory, oBlock, 10);
  int16_t* const o = oBlock + 10;
  SynthesisFilter(ad, pst, o, 40, 12, oBlock);
  CopyVector16(o + 30, memory, 10);
  CopyVector16(o, out, 40);
  GainControlByEnergy(syn, out, &s->postGain);
}

}  // namespace qorhs::speech
