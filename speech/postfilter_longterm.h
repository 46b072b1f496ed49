// Harmonic (long-term) post-filter of the full G.729 decoders: a search for
// the delay with the best normalised correlation around the decoded pitch
// delay at 1/8-sample resolution, a choice between a 4-tap and a 16-tap
// interpolation of the delayed residual, and the mix
//   out[n] = gp res[n] + (1 - gp) y[n], gp = 1 / (1 + gamma min(1, num/den)),
// switched off when the prediction gain is below 3 dB. Stateless: the
// residual history is the caller's.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Residual window of the post-filter: 152 past samples before res[0], then
// the subframe's 40.
inline constexpr int32_t kLongTermHistory = 152;
inline constexpr int32_t kLongTermSubframe = 40;

// gamma: low 16 bits, Q15, 0..16384. delay: 18..143. res[-152..39] is read;
// out receives 40 samples (and serves as scratch); *delayOut the integer part
// of the delay used, 0 when the filter is off (out is then a copy of res).
// Checks: res, out, delayOut null -> -8; delay outside 18..143 -> -7; gamma
// outside 0..16384 -> -7.
template <Level L>
PrimitiveStatus LongTermPostFilterAt(int32_t gamma, int32_t delay, const int16_t* res, int16_t* out,
                                     int16_t* delayOut);

// Result of the delay search (all zero but den = 1 when the filter is off).
struct PostFilterPitchChoice {
  int16_t delay;   // integer part d of the delay, the delay being d - phase/8
  int16_t phase;   // 0..7
  int16_t num;     // mantissa of the correlation
  int16_t den;     // mantissa of the delayed energy
  int16_t shNum;   // right shift that produced num
  int16_t shDen;   // right shift that produced den
  int16_t offset;  // window of the short interpolation: 0 or 1
};

// The search on the scaled window sig[-152..39] around delay; yUp receives
// the seven 4-tap interpolations (41 samples each, row j - 1 for phase j).
template <Level L>
void SearchPostFilterPitchAt(int32_t delay, const int16_t* sig, PostFilterPitchChoice* choice, int16_t yUp[7][41]);

// y[i] = low16((sum_{k<taps} h[k] x[i + k] + 16384) >> 15), the sum wrapping
// at 32 bits; reads x[0..n + taps - 2]. Checks: h, x, y null -> -8; taps or
// n <= 0 -> -6.
template <Level L>
PrimitiveStatus InterpolationFilterQ15At(const int16_t* h, const int16_t* x, int32_t taps, int16_t* y, int32_t n);

inline constexpr VariantTable<PrimitiveStatus(int32_t, int32_t, const int16_t*, int16_t*, int16_t*)>
    LongTermPostFilterVariants = QORHS_SPEECH_TABLE_ALL(LongTermPostFilter);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int32_t, int16_t*, int32_t)>
    InterpolationFilterQ15Variants = QORHS_SPEECH_TABLE_ALL(InterpolationFilterQ15);

PrimitiveStatus LongTermPostFilter(int32_t gamma, int32_t delay, const int16_t* res, int16_t* out, int16_t* delayOut);

}  // namespace qorhs::speech
