// Scaled 16-bit vector arithmetic and the inverse square root, with the
// element-wise kernels their processor bodies hand the loops to.
// Every product and sum is formed exactly (64-bit intermediates) before the
// final sat16, at every level.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// The product of two 16-bit values is at most 2^30 in size, so the upper limit matters only for
// small s: -32768 * -32768 with s = 15 gives 32768, which sat16 brings to 32767, while s = 16
// gives 16384 and fits.
template <Level L> PrimitiveStatus MultiplyVectorsScaled16At(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n, int32_t s);
// A 32-bit c times a 16-bit sample can reach 2^46, hence the 64-bit intermediate: cutting the
// product to 32 bits before the shift would lose the high bits that decide saturation.
template <Level L> PrimitiveStatus MultiplyConstant16At(const int16_t* src, int32_t c, int16_t* dst, int32_t n, int32_t s);
// x is source and destination at once, so the unscaled samples are gone afterwards. The constant
// comes first here, unlike in MultiplyConstant16At.
template <Level L> PrimitiveStatus MultiplyConstantInPlace16At(int32_t c, int16_t* x, int32_t n, int32_t s);
// Two 32-bit gains can bring the sum to 2^47. The core of this form takes no rounding term, which
// is what separates it from WeightedSumRoundSat16At.
template <Level L> PrimitiveStatus WeightedSumSat16At(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s);
template <Level L> PrimitiveStatus WeightedSumRoundSat16At(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s);
template <Level L> PrimitiveStatus AverageVectors16At(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n);
// Results replace the inputs in x, so a caller that still needs the values must copy them first.
template <Level L> PrimitiveStatus InverseSqrt32At(int32_t* x, int32_t n);

// Element-wise kernels (no checks; n >= 1, s >= 0, r the rounding term of s).
template <Level L> void MultiplyVectorsScaled16CoreAt(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n, int32_t s, int32_t r);
template <Level L> void WeightedSumSat16CoreAt(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s);
// r arrives ready-made, so s and r must belong together: a caller that changes s has to recompute
// r.
template <Level L> void WeightedSumRoundSat16CoreAt(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s, int32_t r);
template <Level L> void MultiplyConstant16CoreAt(const int16_t* src, int32_t c, int16_t* dst, int32_t n, int32_t s, int32_t r);
template <Level L> void MultiplyConstantInPlace16CoreAt(int32_t c, int16_t* x, int32_t n, int32_t s, int32_t r);
template <Level L> void AverageVectors16CoreAt(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n);

// 1/sqrt(x) in Q30 of one value (x <= 0 gives 2^30 - 1).
int32_t InverseSqrt32Value(int32_t x);
// The 49-entry table T[16..64] (index k - 16).
extern const int16_t kInverseSqrtTable[49];

// The templates are declared here without bodies, so the levels a table names need explicit
// instantiations in a source file, or the link fails.
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t)> MultiplyVectorsScaled16Variants =
    QORHS_SPEECH_TABLE_ALL(MultiplyVectorsScaled16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int16_t*, int32_t, int32_t)> MultiplyConstant16Variants =
    QORHS_SPEECH_TABLE_ALL(MultiplyConstant16);
inline constexpr VariantTable<PrimitiveStatus(int32_t, int16_t*, int32_t, int32_t)> MultiplyConstantInPlace16Variants =
    QORHS_SPEECH_TABLE_ALL(MultiplyConstantInPlace16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, const int16_t*, int32_t, int16_t*, int32_t, int32_t)> WeightedSumSat16Variants =
    QORHS_SPEECH_TABLE_ALL(WeightedSumSat16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, const int16_t*, int32_t, int16_t*, int32_t, int32_t)> WeightedSumRoundSat16Variants =
    QORHS_SPEECH_TABLE_ALL(WeightedSumRoundSat16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int32_t)> AverageVectors16Variants =
    QORHS_SPEECH_TABLE_ALL(AverageVectors16);
inline constexpr VariantTable<PrimitiveStatus(int32_t*, int32_t)> InverseSqrt32Variants = QORHS_SPEECH_TABLE_ALL(InverseSqrt32);

// Entry points without a level argument; their parameters match the At forms one for one.
PrimitiveStatus MultiplyVectorsScaled16(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n, int32_t s);
PrimitiveStatus MultiplyConstant16(const int16_t* src, int32_t c, int16_t* dst, int32_t n, int32_t s);
PrimitiveStatus MultiplyConstantInPlace16(int32_t c, int16_t* x, int32_t n, int32_t s);
PrimitiveStatus WeightedSumSat16(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s);
PrimitiveStatus WeightedSumRoundSat16(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s);
PrimitiveStatus AverageVectors16(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n);
PrimitiveStatus InverseSqrt32(int32_t* x, int32_t n);

}  // namespace qorhs::speech
