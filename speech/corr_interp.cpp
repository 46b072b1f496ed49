/*
 * Evaluates a correlation sequence between its integer lags with a symmetric eight-tap filter,
 * picking the taps by the one-third-sample phase.
 */
#include "speech/corr_interp.h"

#include "speech/fixed.h"

namespace qorhs::speech {

const int16_t kCorrelationInterpolationTaps[13] = {29519, 24906, 13896, 2755, -3459, -3969, -1561,
                                                   534,   1023,  516,   0,    -194,  0};

template <Level L>
int32_t InterpolateCorrelationAt(const int16_t* x, int32_t frac) {
  frac = frac < -2 ? -2 : (frac > 2 ? 2 : frac);
  // Moving the base back one entry brings frac into 0..2, which keeps the tap indices within
  // 0..12: t - 1/3 becomes (t - 1) + 2/3.
  if (frac < 0) {
    frac += 3;
    --x;
  }
  const int16_t* tap = kCorrelationInterpolationTaps;
  // The tap index is the distance to the interpolated point in thirds: for frac 1, x[4] takes
  // tap[1] and x[5] takes tap[2].
  const int32_t terms[8][2] = {{x[1], tap[frac + 9]}, {x[2], tap[frac + 6]}, {x[3], tap[frac + 3]},
                               {x[4], tap[frac]},     {x[5], tap[3 - frac]}, {x[6], tap[6 - frac]},
                               {x[7], tap[9 - frac]}, {x[8], tap[12 - frac]}};
  int32_t s = 0;
  for (const auto& term : terms) s = fx::WrapAdd32(s, term[0] * term[1]);
  s = fx::WrapAdd32(s, 16384);
  return fx::Low16(s >> 15);
}

QORHS_SPEECH_INSTANTIATE(int32_t, InterpolateCorrelation, (const int16_t*, int32_t))
int32_t InterpolateCorrelation(const int16_t* x, int32_t frac) { return Dispatch(InterpolateCorrelationVariants, x, frac); }

}  // namespace qorhs::speech
