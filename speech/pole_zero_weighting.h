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

// Kernels (no checks).
// Fused form: both stages and the memory update; x points 10 samples before
// the subframe; work: 96 bytes on a 16-byte boundary, nothing kept in it.
template <Level L>
void ShortTermPostFilterCoreAt(const int16_t* c, const int16_t* x, int16_t* y, int16_t* memory, int16_t* work);
// Numerator stage only: y[n] = low16((sum c[k] x[n-k] + 2048) >> 12) for
// n < 40, k <= 10; x points at the subframe (x[-10..39] read).
template <Level L>
void ShortTermPostFilterCoreAt(const int16_t* x, const int16_t* c, int16_t* y);

// Generic: one pass per sample. SSE2 and SSE3: their numerator kernels, then
// the level's in-place synthesis kernel over the outputs. SSSE3: the
// residual and synthesis kernels of its level. SSE4.1 and AVX: the fused
// kernel (one body). Every level gives the generic result, a denominator
// coefficient of -32768 included.
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int16_t*)>
    ShortTermPostFilterVariants = QORHS_SPEECH_TABLE(ShortTermPostFilter, Generic, Sse2, Sse3, Ssse3, Sse41, Sse41);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*)>
    ShortTermPostFilterFusedCoreVariants = QORHS_SPEECH_TABLE(ShortTermPostFilterCore, Generic, Sse2, Sse3, Ssse3, Sse41, Sse41);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*)> ShortTermPostFilterNumeratorCoreVariants =
    QORHS_SPEECH_TABLE(ShortTermPostFilterCore, Generic, Sse2, Sse3, Ssse3, Sse41, Sse41);

PrimitiveStatus ShortTermPostFilter(const int16_t* c, const int16_t* x, int16_t* y, int16_t* memory);

}  // namespace qorhs::speech
