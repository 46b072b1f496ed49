// Small vector kernels that primitive bodies call directly (never through a
// dispatcher). The first six check their arguments (pointers, then length,
// then shift) and return a status; CorrelationLagsSat checks nothing.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

template <Level L> PrimitiveStatus ShiftRightVectorInPlace32At(int32_t shift, int32_t* v, int32_t len);
// index may be null: then only the minimum is written.
template <Level L> PrimitiveStatus MinimumWithIndex16At(const int16_t* src, int32_t len, int16_t* minimum, int32_t* index);
// x = sat16(factor * x * 2^-shift), ties to even; factor is the low half of its argument.
template <Level L> PrimitiveStatus ScaleVectorInPlace16At(int32_t factor, int16_t* v, int32_t len, int32_t shift);
template <Level L> PrimitiveStatus AddVectorInPlaceSat16At(const int16_t* src, int16_t* acc, int32_t len);
template <Level L> PrimitiveStatus AbsVectorSat16At(const int16_t* src, int16_t* dst, int32_t len);
// Largest |src[i]| (as unsigned), limited to 2^31 - 1.
template <Level L> PrimitiveStatus MaxAbsValue32At(const int32_t* src, int32_t len, int32_t* maximum);
// out[k] = doubled, saturated sum of x[j] * y[j - k] (modular inside), k < lags.
template <Level L> void CorrelationLagsSatAt(const int16_t* x, const int16_t* y, int32_t n, int32_t* out, int32_t lags);

inline constexpr VariantTable<PrimitiveStatus(int32_t, int32_t*, int32_t)> ShiftRightVectorInPlace32Variants =
    QORHS_SPEECH_TABLE_ALL(ShiftRightVectorInPlace32);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int16_t*, int32_t*)> MinimumWithIndex16Variants =
    QORHS_SPEECH_TABLE_ALL(MinimumWithIndex16);
// Generic member only (no processor-level caller).
inline constexpr VariantTable<PrimitiveStatus(int32_t, int16_t*, int32_t, int32_t)> ScaleVectorInPlace16Variants =
    QORHS_SPEECH_TABLE(ScaleVectorInPlace16, Generic, Generic, Generic, Generic, Generic, Generic);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int32_t)> AddVectorInPlaceSat16Variants =
    QORHS_SPEECH_TABLE(AddVectorInPlaceSat16, Generic, Sse2, Sse3, Ssse3, Ssse3, Ssse3);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int32_t)> AbsVectorSat16Variants =
    QORHS_SPEECH_TABLE_ALL(AbsVectorSat16);
inline constexpr VariantTable<PrimitiveStatus(const int32_t*, int32_t, int32_t*)> MaxAbsValue32Variants =
    QORHS_SPEECH_TABLE(MaxAbsValue32, Generic, Sse2, Sse3, Ssse3, Sse41, Sse41);
// Generic member only here; the processor levels reach other kernels.
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int32_t*, int32_t)> CorrelationLagsSatVariants =
    QORHS_SPEECH_TABLE(CorrelationLagsSat, Generic, Generic, Generic, Generic, Generic, Generic);

}  // namespace qorhs::speech
