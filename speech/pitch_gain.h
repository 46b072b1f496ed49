// Between the pitch search and the fixed-codebook search of a 40-sample
// subframe: the adaptive-codebook gain, the target update and pitch
// sharpening, with the convolution and their kernels.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// y = v through 1/A(z) (a: 11 Q12 coefficients, zero state, wrapping
// outputs); gain = pitch gain of y against the target x (Q14, <= 19661).
template <Level L> PrimitiveStatus AdaptiveCodebookGainSynthAt(const int16_t* x, const int16_t* a, const int16_t* v, int16_t* y,
                                                               int16_t* gain);
// The same with y = v convolved with the impulse response h (Q12).
template <Level L> PrimitiveStatus AdaptiveCodebookGainAt(const int16_t* x, const int16_t* h, const int16_t* v, int16_t* y,
                                                          int16_t* gain);
// out[i] = x[i] - ((g z[i]) >> 14), 16-bit wrapping; g from the low 16 bits;
// out may be x.
template <Level L> PrimitiveStatus UpdateTargetAt(int32_t g, const int16_t* z, const int16_t* x, int16_t* out);
// v[i] += (g v[i - T]) >> 15 for i = 0..n-1 in order (recursive when T < n);
// g (Q15) from the low 16 bits; v[-T..-1] must be readable.
template <Level L> PrimitiveStatus PitchSharpeningAt(int32_t g, int32_t lag, int16_t* v, int32_t n);

// Kernels.
// y[k] = low16((sum_{i<=k} x[i] h[k-i]) >> shift), the sum wrapping in 32
// bits; y may be x or h.
template <Level L> PrimitiveStatus ConvolveShiftAt(const int16_t* x, const int16_t* h, int16_t* y, int32_t length, int32_t shift);
// The 40-sample target update (y filtered vector, x target): one kernel for
// 16-byte-aligned arrays, one for any alignment.
template <Level L> void UpdateTargetCoreAt(const int16_t* y, const int16_t* x, int16_t* out, int32_t g);
template <Level L> void UpdateTargetUnalignedCoreAt(const int16_t* y, const int16_t* x, int16_t* out, int32_t g);
// Pitch sharpening of count samples for lags of at least 4 (Core) and 8 (Wide).
template <Level L> void PitchSharpeningCoreAt(int32_t g, int32_t lag, int16_t* v, int32_t count);
template <Level L> void PitchSharpeningWideCoreAt(int32_t g, int32_t lag, int16_t* v, int32_t count);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*)>
    AdaptiveCodebookGainSynthVariants = QORHS_SPEECH_TABLE_ALL(AdaptiveCodebookGainSynth);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*)>
    AdaptiveCodebookGainVariants = QORHS_SPEECH_TABLE_ALL(AdaptiveCodebookGain);
inline constexpr VariantTable<PrimitiveStatus(int32_t, const int16_t*, const int16_t*, int16_t*)> UpdateTargetVariants =
    QORHS_SPEECH_TABLE_ALL(UpdateTarget);
inline constexpr VariantTable<PrimitiveStatus(int32_t, int32_t, int16_t*, int32_t)> PitchSharpeningVariants =
    QORHS_SPEECH_TABLE_ALL(PitchSharpening);
// Convolution kernels (no checks): y[n] = low16(S(n) >> shift), S(n) the
// 32-bit wrapping sum of x[i] h[n-i] over i <= n; a shift of 32 or more acts
// as 31; y may share storage with x or h. Core: length 1..160 (any length at
// the generic level); the 40-point forms with shift 12 or a given shift.
template <Level L> void ConvolveShiftCoreAt(const int16_t* x, const int16_t* h, int16_t* y, int32_t length, int32_t shift);
template <Level L> void ConvolveShift40By12At(const int16_t* x, const int16_t* h, int16_t* y);
template <Level L> void ConvolveShift40At(const int16_t* x, const int16_t* h, int16_t* y, int32_t shift);
// Every level gives the generic result.
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t)> ConvolveShiftCoreVariants =
    QORHS_SPEECH_TABLE_ALL(ConvolveShiftCore);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*)> ConvolveShift40By12Variants =
    QORHS_SPEECH_TABLE_ALL(ConvolveShift40By12);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int32_t)> ConvolveShift40Variants =
    QORHS_SPEECH_TABLE_ALL(ConvolveShift40);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t)> ConvolveShiftVariants =
    QORHS_SPEECH_TABLE_ALL(ConvolveShift);
// The generic bodies of these kernels never run in the primitives (the
// generic primitive bodies compute inline); they hold the scalar formula, the
// reference the processor-level members are tested against. The wide
// sharpening kernel serves SSE4.1 and AVX only; the lower slots name it too.
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int32_t)> UpdateTargetCoreVariants =
    QORHS_SPEECH_TABLE_ALL(UpdateTargetCore);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int32_t)> UpdateTargetUnalignedCoreVariants =
    QORHS_SPEECH_TABLE_ALL(UpdateTargetUnalignedCore);
inline constexpr VariantTable<void(int32_t, int32_t, int16_t*, int32_t)> PitchSharpeningCoreVariants =
    QORHS_SPEECH_TABLE_ALL(PitchSharpeningCore);
inline constexpr VariantTable<void(int32_t, int32_t, int16_t*, int32_t)> PitchSharpeningWideCoreVariants =
    QORHS_SPEECH_TABLE(PitchSharpeningWideCore, Generic, Sse41, Sse41, Sse41, Sse41, Avx);

PrimitiveStatus AdaptiveCodebookGainSynth(const int16_t* x, const int16_t* a, const int16_t* v, int16_t* y, int16_t* gain);
PrimitiveStatus AdaptiveCodebookGain(const int16_t* x, const int16_t* h, const int16_t* v, int16_t* y, int16_t* gain);
PrimitiveStatus UpdateTarget(int32_t g, const int16_t* z, const int16_t* x, int16_t* out);
PrimitiveStatus PitchSharpening(int32_t g, int32_t lag, int16_t* v, int32_t n);
PrimitiveStatus ConvolveShift(const int16_t* x, const int16_t* h, int16_t* y, int32_t length, int32_t shift);

}  // namespace qorhs::speech
