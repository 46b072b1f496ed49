/*
 * Splits the excitation into a pitch part and a code part, spreads the code pulses by circular
 * convolution with one of three responses, and adds the parts again. The choice rests on recent
 * pitch gains, the previous choice and a code-gain onset counter, all kept in the caller's
 * DispersionState. DispersionInit must run before the first subframe; after that PhaseDispersion
 * or DispersionUpdateHistory advances the history by one subframe per call. The public functions
 * reach the level templates through Dispatch.
 */
#include "speech/dispersion.h"

#include "speech/fixed.h"
#include "speech/scaled.h"
#include "speech/tables_pitch.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {
constexpr int32_t kSub = 40;
constexpr int16_t kGainLow = 9830;    // 0.6 in Q14
constexpr int16_t kGainHigh = 14745;  // 0.9 in Q14

void PushGain(DispersionState* st, int16_t g) {
  for (int i = 5; i > 0; --i) st->gainHistory[i] = st->gainHistory[i - 1];
  st->gainHistory[0] = g;
}
}  // namespace

template <Level L>
PrimitiveStatus DispersionStateSizeAt(int32_t* size) {
  if (size == nullptr) return StatusNullPointer;
  *size = static_cast<int32_t>(sizeof(DispersionState));
  return StatusOk;
}

template <Level L>
PrimitiveStatus DispersionInitAt(DispersionState* state) {
  if (state == nullptr) return StatusNullPointer;
  ZeroVector16At<L>(state->gainHistory, 6);
  state->prevImpulse = 0;
  state->prevCodeGain = 0;
  state->onsetCount = 0;
  return StatusOk;
}

template <Level L>
PrimitiveStatus DispersionUpdateHistoryAt(int32_t pitchGain, int32_t codeGain, DispersionState* state) {
  if (state == nullptr) return StatusNullPointer;
  PushGain(state, fx::ArgLow16(pitchGain));
  // With 2 stored here, the one-step limit in the next PhaseDispersion cannot hold its choice
  // back.
  state->prevImpulse = 2;
  state->prevCodeGain = fx::ArgLow16(codeGain);
  state->onsetCount = 0;
  return StatusOk;
}

template <Level L>
PrimitiveStatus PhaseDispersionAt(const int16_t* excIn, int16_t* excOut, int32_t codeGain, int32_t pitchGain,
                                  int16_t* code, DispersionState* state) {
  if (excIn == nullptr || excOut == nullptr || code == nullptr || state == nullptr) return StatusNullPointer;
  const int16_t cg = fx::ArgLow16(codeGain);
  const int16_t g = fx::ArgLow16(pitchGain);

  // Pitch part of the excitation.
  int16_t tmp[kSub], ltp[kSub], saved[kSub];
  MultiplyConstant16At<L>(code, cg, tmp, kSub, 14);
  // excIn is last read here, so excOut may be the same buffer.
  SubtractVectorSat16At<L>(tmp, excIn, ltp, kSub);
  CopyVector16At<L>(code, saved, kSub);
  // The convolution below adds into code, so code starts from zero and the pulses are read from
  // saved.
  ZeroVector16At<L>(code, kSub);

  int32_t index = g >= kGainHigh ? 2 : (g > kGainLow ? 1 : 0);
  PushGain(state, g);
  // An onset is a gain of more than about twice the last one: after 100, 202 triggers it and 201
  // does not.
  if ((cg >> 1) > state->prevCodeGain) {
    state->onsetCount = 2;
  } else if (state->onsetCount > 0) {
    --state->onsetCount;
  } else {
    state->onsetCount = 0;
  }
  if (state->onsetCount == 0) {
    int32_t low = 0;
    // The current gain was pushed above, so it is one of the six; three gains below 0.6 force
    // index 0.
    for (int16_t h : state->gainHistory) low += h < kGainLow ? 1 : 0;
    if (low > 2) index = 0;
    // The index may rise by only one step per subframe: after 0, a wanted 2 becomes 1.
    if (index > state->prevImpulse + 1) --index;
  } else if (index < 2) {
    ++index;
  }
  state->prevImpulse = static_cast<int16_t>(index);
  state->prevCodeGain = cg;

  // Circular convolution of every pulse with the chosen response (wrapping sums).
  const int16_t* imp = kDispersionImpulses[index];
  for (int32_t p = 0; p < kSub; ++p) {
    const int32_t v = saved[p];
    if (v == 0) continue;
    for (int32_t l = 0; l < kSub; ++l) {
      // The response wraps past the end of the subframe: a pulse at 38 puts tap 3 on sample 1.
      const int32_t k = l >= p ? l - p : kSub + l - p;
      code[l] = fx::Low16(code[l] + ((v * imp[k]) >> 15));
    }
  }
  MultiplyConstant16At<L>(code, cg, tmp, kSub, 14);
  AddVectorSat16At<L>(ltp, tmp, excOut, kSub);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, DispersionStateSize, (int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, DispersionInit, (DispersionState*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, DispersionUpdateHistory, (int32_t, int32_t, DispersionState*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, PhaseDispersion,
                         (const int16_t*, int16_t*, int32_t, int32_t, int16_t*, DispersionState*))

PrimitiveStatus DispersionStateSize(int32_t* size) { return Dispatch(DispersionStateSizeVariants, size); }
PrimitiveStatus DispersionInit(DispersionState* state) { return Dispatch(DispersionInitVariants, state); }
PrimitiveStatus PhaseDispersion(const int16_t* excIn, int16_t* excOut, int32_t codeGain, int32_t pitchGain, int16_t* code,
                                DispersionState* state) {
  return Dispatch(PhaseDispersionVariants, excIn, excOut, codeGain, pitchGain, code, state);
}
PrimitiveStatus DispersionUpdateHistory(int32_t pitchGain, int32_t codeGain, DispersionState* state) {
  return Dispatch(DispersionUpdateHistoryVariants, pitchGain, codeGain, state);
}

}  // namespace qorhs::speech
