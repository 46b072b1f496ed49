#include "speech/pitch_interp.h"

#include "speech/fixed.h"
#include "speech/tables_pitch.h"

namespace qorhs::speech {

template <Level L>
void InterpolatePitchExcitationCoreAt(int16_t* out, const int16_t* x0, int32_t phase) {
  const int16_t* c1 = kPitchInterpolationFilter + phase;
  const int16_t* c2 = kPitchInterpolationFilter + (3 - phase);
  for (int32_t j = 0; j < 40; ++j) {
    const int16_t* p = x0 + j;
    const int32_t centre = static_cast<int32_t>(p[0]) + p[1];
    if (centre > -9656 && centre < 9656) {
      int64_t s = 0;
      for (int32_t i = 0; i < 10; ++i)
        s += static_cast<int64_t>(p[-i]) * c1[3 * i] + static_cast<int64_t>(p[1 + i]) * c2[3 * i];
      out[j] = fx::Low16(static_cast<int32_t>(((2 * s + 32768) >> 16) & 0xFFFF));
    } else {
      // The saturating chain of the reference arithmetic (L_mac), then round.
      int32_t s = 0;
      for (int32_t i = 0; i < 10; ++i) {
        s = fx::MacSat32(s, p[-i], c1[3 * i]);
        s = fx::MacSat32(s, p[1 + i], c2[3 * i]);
      }
      out[j] = fx::Round16(s);
    }
  }
}

template <Level L>
PrimitiveStatus InterpolatePitchExcitationAt(const int16_t* lag, int16_t* exc) {
  if (exc == nullptr || lag == nullptr) return StatusNullPointer;
  const int32_t t = lag[0], f = lag[1];
  if (t < 18 || t > 144) return StatusBadIndex;
  if (f < -1 || f > 1) return StatusBadIndex;
  int16_t* e = exc + kPitchHistory;
  const int32_t phase = f == 1 ? 2 : -f;
  const int16_t* x0 = f == 1 ? e - t - 1 : e - t;
  InterpolatePitchExcitationCoreAt<L>(e, x0, phase);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(void, InterpolatePitchExcitationCore, (int16_t*, const int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, InterpolatePitchExcitation, (const int16_t*, int16_t*))

PrimitiveStatus InterpolatePitchExcitation(const int16_t* lag, int16_t* exc) {
  return Dispatch(InterpolatePitchExcitationVariants, lag, exc);
}

}  // namespace qorhs::speech
