// Pole-zero perceptual weighting filter N(z)/D(z) of order 10 over one
// 40-sample subframe, used by the main-body encoder for A(z/g1)/A(z/g2).
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// c[0..10]: numerator N (Q12, c[0] on the newest input); c[11..21]:
// denominator D (Q12, c[11] on the numerator's output, c[12..21] on the past
// outputs). x: 50 inputs, x[0..9] the last samples of the previous subframe;
// y: 40 outputs; memory: the last 10 outputs of the previous call, oldest
// first, replaced by y[30..39]. Both stages round by 2048 before the shift by
// 12 and keep the low 16 bits (sums wrap at 32 bits, nothing saturates).
// Checks: c, x, y, memory null -> -8, nothing written.
template <Level L>
PrimitiveStatus ShortTermPostFilterAt(const int16_t* c, const int16_t* x, int16_t* y, int16_t* memory);

// Generic: one pass per sample. SSE2, SSE3 and SSSE3 run the numerator and
// the denominator as two passes through their levels' filter kernels; the
// SSSE3 body serves the upper levels. All give the generic result.
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int16_t*)>
    ShortTermPostFilterVariants = QORHS_SPEECH_TABLE(ShortTermPostFilter, Generic, Sse2, Sse3, Ssse3, Ssse3, Ssse3);

PrimitiveStatus ShortTermPostFilter(const int16_t* c, const int16_t* x, int16_t* y, int16_t* memory);

}  // namespace qorhs::speech
