// Linear-prediction analysis: normalised autocorrelation, the lag window, the
// recursive autocorrelation of the backward-adaptive analysis and the
// Levinson-Durbin recursion, with the kernels beneath them.
//
// Primitives check pointers first (-8), then sizes and ranges; a refused
// call, and a status 12 of Autocorrelation or LevinsonDurbin, writes nothing.
// All six bodies give the generic body's outputs and status.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// ---------------------------------------------------------------------------
// Autocorrelation and lag windows.

// r[0] = (2 sum x^2 + 1) << norm normalised into 2^30..2^31-1, r[k] the lag-k
// sums shifted by norm + 1 (k < count). Status 12, nothing written, when the
// energy exceeds 2^30 - 1 (the caller scales the block down and retries).
template <Level L>
PrimitiveStatus AutocorrelationAt(const int16_t* x, int32_t n, int32_t* r, int32_t count, int32_t* norm);
// The same analysis rounded to 16 bits; the energy saturates instead of warning.
template <Level L>
PrimitiveStatus AutocorrelationNorm16At(const int16_t* x, int32_t n, int16_t* r16, int32_t count, int32_t* norm);
// r[i] *= lag window entry i (lags 1..count, count <= 12), double precision.
template <Level L>
PrimitiveStatus ApplyLagWindowAt(int32_t* r, int32_t count);

// Recursive memory of the backward-adaptive analysis: one value per lag 0..30.
struct BackwardLpcMemory {
  int32_t lag[31];
};
static_assert(sizeof(BackwardLpcMemory) == 124, "the memory record is 124 bytes");

// Windowed 31-lag autocorrelation of a 145-sample history (oldest first).
template <Level L>
PrimitiveStatus BackwardLpcAutocorrelationAt(const int16_t* x, int32_t* r, BackwardLpcMemory* mem);
template <Level L>
PrimitiveStatus BackwardLpcStateResetAt(BackwardLpcMemory* mem);
template <Level L>
PrimitiveStatus BackwardLpcStateSizeAt(int32_t* size);

// Kernels (no checks).
// out[i] = R(start + i) << shift, R(L) = sum_{j<n-L} x[L+j] x[j] taken modulo
// 2^32 (0 for L >= n); the shift saturates to 32 bits (counts of 31 or more
// leave only 0 or a clamp). count <= 0 writes nothing.
template <Level L>
void AutocorrelationLagsCoreAt(const int16_t* x, int32_t n, int32_t* out, int32_t count, int32_t shift, int32_t start);
// The level's lag routine for Autocorrelation (same result as the core).
template <Level L>
void AutocorrelationLagsWrapAt(const int16_t* x, int32_t n, int32_t* out, int32_t count, int32_t shift, int32_t start);
// Lags 1..count of an aligned copy; m = products of lag 1 (n - 1). Same
// saturating shift as the core.
template <Level L>
void AutocorrelationLagsAlignedAt(const int16_t* x, int32_t m, int32_t* out, int32_t count, int32_t shift);
// out[i] (i = 1..count-1) = round16(sat32(exact lag-i sum << shift)).
template <Level L>
void AutocorrelationLagsRounded16At(const int16_t* x, int32_t n, int16_t* out, int32_t count, int32_t shift);
// y[i] = low16((x[i] w[i]) >> (shift mod 32)); count <= 0 writes nothing.
template <Level L>
void ApplyWindowAt(const int16_t* x, const int16_t* w, int16_t* y, int32_t count, int32_t shift);
// r[k] = sat32(sum_{j<n} x[j] x[j-k]), k < count; reads x[-(count-1)..n-1].
template <Level L>
void AutocorrelationLags32At(const int16_t* x, int32_t n, int32_t* r, int32_t count);
template <Level L>
void AutocorrelationLags32WrapAt(const int16_t* x, int32_t n, int32_t* r, int32_t count);
// r[k] = (sum_{j<n-k} x[j] x[j+k]) << shift modulo 2^32 for k = 1..m-1
// (r[0] untouched; a shift of 32 or more gives 0).
template <Level L>
void AutocorrelationLagsShiftedAt(const int16_t* x, int32_t* r, int32_t shift, int32_t m, int32_t n);
// out[k] = 2 sum_{j<n} a[j] b[j+k] modulo 2^32 (scratch unused, may be null).
template <Level L>
void CrossCorrelationLagsDoubledAt(const int16_t* a, const int16_t* b, int32_t n, int32_t* out, int32_t count,
                                   void* scratch);
// The same sums added one product at a time with 32-bit saturation, then
// doubled with saturation.
template <Level L>
void CrossCorrelationLagsDoubledSatAt(const int16_t* a, const int16_t* b, int32_t n, int32_t* out, int32_t count,
                                      void* scratch);

// ---------------------------------------------------------------------------
// Levinson-Durbin.

// a[0..order] (Q12, a[0] = 4096), rc[0..order-1] (Q15) and err from
// r[0..order]; order 1..30. Status 12 (nothing written) when r[0] or the
// error energy is too small or a reflection coefficient exceeds 32750.
template <Level L>
PrimitiveStatus LevinsonDurbinAt(const int32_t* r, int32_t order, int16_t* a, int16_t* rc, int16_t* err);
// Order 10; rc2 receives the first two reflection coefficients.
template <Level L>
PrimitiveStatus LevinsonDurbin10At(const int32_t* r, int16_t* a, int16_t* rc2, int16_t* err);

// Kernels of the recursion (Q27 predictor alpha[j] for delay j + 1; products
// in double precision modulo 2^32).
// *sum = sum_{j=1..i} DP(r[j], alpha[i-j]).
template <Level L>
void LevinsonDurbinCorrelationSumAt(const int32_t* r, const int32_t* alpha, int32_t i, int32_t* sum);
// next[j] = alpha[j] + DP(K, alpha[i-1-j]), j < i, where k = K >> 1.
template <Level L>
void LevinsonDurbinUpdateAt(const int32_t* alpha, int32_t* next, int32_t k, int32_t i);
template <Level L>
void LevinsonDurbinCopyAt(const int32_t* src, int32_t* dst, int32_t count);
// out[j] = sat16((alpha[j] + 0x4000) >> 15), the addition modulo 2^32.
template <Level L>
void LevinsonDurbinToQ12At(const int32_t* alpha, int16_t* out, int32_t count);

// ---------------------------------------------------------------------------
// Variant tables.

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int32_t*, int32_t, int32_t*)>
    AutocorrelationVariants = QORHS_SPEECH_TABLE_ALL(Autocorrelation);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int16_t*, int32_t, int32_t*)>
    AutocorrelationNorm16Variants = QORHS_SPEECH_TABLE_ALL(AutocorrelationNorm16);
inline constexpr VariantTable<PrimitiveStatus(int32_t*, int32_t)> ApplyLagWindowVariants =
    QORHS_SPEECH_TABLE_ALL(ApplyLagWindow);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t*, BackwardLpcMemory*)>
    BackwardLpcAutocorrelationVariants = QORHS_SPEECH_TABLE_ALL(BackwardLpcAutocorrelation);
inline constexpr VariantTable<PrimitiveStatus(BackwardLpcMemory*)> BackwardLpcStateResetVariants =
    QORHS_SPEECH_TABLE_ALL(BackwardLpcStateReset);
inline constexpr VariantTable<PrimitiveStatus(int32_t*)> BackwardLpcStateSizeVariants =
    QORHS_SPEECH_TABLE(BackwardLpcStateSize, Generic, Generic, Generic, Generic, Generic, Generic);
inline constexpr VariantTable<PrimitiveStatus(const int32_t*, int32_t, int16_t*, int16_t*, int16_t*)>
    LevinsonDurbinVariants = QORHS_SPEECH_TABLE_ALL(LevinsonDurbin);
inline constexpr VariantTable<PrimitiveStatus(const int32_t*, int16_t*, int16_t*, int16_t*)> LevinsonDurbin10Variants =
    QORHS_SPEECH_TABLE_ALL(LevinsonDurbin10);

using LagsFn = void(const int16_t*, int32_t, int32_t*, int32_t, int32_t, int32_t);
// One 64-bit packed core serves SSE2..AVX.
inline constexpr VariantTable<LagsFn> AutocorrelationLagsCoreVariants =
    QORHS_SPEECH_TABLE(AutocorrelationLagsCore, Generic, Sse2, Sse2, Sse2, Sse2, Sse2);
inline constexpr VariantTable<LagsFn> AutocorrelationLagsWrapVariants =
    QORHS_SPEECH_TABLE(AutocorrelationLagsWrap, Generic, Sse2, Sse2, Ssse3, Sse41, Sse41);
// Aligned kernel of the SSE4.1 and AVX levels; the generic slot is the reference.
inline constexpr VariantTable<void(const int16_t*, int32_t, int32_t*, int32_t, int32_t)>
    AutocorrelationLagsAlignedVariants =
        QORHS_SPEECH_TABLE(AutocorrelationLagsAligned, Generic, Generic, Generic, Generic, Sse41, Sse41);
inline constexpr VariantTable<void(const int16_t*, int32_t, int16_t*, int32_t, int32_t)>
    AutocorrelationLagsRounded16Variants =
        QORHS_SPEECH_TABLE(AutocorrelationLagsRounded16, Generic, Sse2, Sse2, Sse2, Sse2, Sse2);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t)> ApplyWindowVariants =
    QORHS_SPEECH_TABLE(ApplyWindow, Generic, Generic, Generic, Generic, Generic, Generic);
inline constexpr VariantTable<void(const int16_t*, int32_t, int32_t*, int32_t)> AutocorrelationLags32Variants =
    QORHS_SPEECH_TABLE(AutocorrelationLags32, Generic, Sse2, Sse2, Ssse3, Sse41, Sse41);
inline constexpr VariantTable<void(const int16_t*, int32_t, int32_t*, int32_t)> AutocorrelationLags32WrapVariants =
    QORHS_SPEECH_TABLE_ALL(AutocorrelationLags32Wrap);
// Kernels with no caller in the codec, built for the SSE2 level; the generic
// slot is the reference.
inline constexpr VariantTable<void(const int16_t*, int32_t*, int32_t, int32_t, int32_t)>
    AutocorrelationLagsShiftedVariants =
        QORHS_SPEECH_TABLE(AutocorrelationLagsShifted, Generic, Sse2, Sse2, Sse2, Sse2, Sse2);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int32_t*, int32_t, void*)>
    CrossCorrelationLagsDoubledVariants =
        QORHS_SPEECH_TABLE(CrossCorrelationLagsDoubled, Generic, Sse2, Sse2, Sse2, Sse2, Sse2);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int32_t*, int32_t, void*)>
    CrossCorrelationLagsDoubledSatVariants =
        QORHS_SPEECH_TABLE(CrossCorrelationLagsDoubledSat, Generic, Sse2, Sse2, Sse2, Sse2, Sse2);

inline constexpr VariantTable<void(const int32_t*, const int32_t*, int32_t, int32_t*)>
    LevinsonDurbinCorrelationSumVariants = QORHS_SPEECH_TABLE_ALL(LevinsonDurbinCorrelationSum);
inline constexpr VariantTable<void(const int32_t*, int32_t*, int32_t, int32_t)> LevinsonDurbinUpdateVariants =
    QORHS_SPEECH_TABLE_ALL(LevinsonDurbinUpdate);
inline constexpr VariantTable<void(const int32_t*, int32_t*, int32_t)> LevinsonDurbinCopyVariants =
    QORHS_SPEECH_TABLE_ALL(LevinsonDurbinCopy);
inline constexpr VariantTable<void(const int32_t*, int16_t*, int32_t)> LevinsonDurbinToQ12Variants =
    QORHS_SPEECH_TABLE_ALL(LevinsonDurbinToQ12);

// Dispatchers.
PrimitiveStatus Autocorrelation(const int16_t* x, int32_t n, int32_t* r, int32_t count, int32_t* norm);
PrimitiveStatus AutocorrelationNorm16(const int16_t* x, int32_t n, int16_t* r16, int32_t count, int32_t* norm);
PrimitiveStatus ApplyLagWindow(int32_t* r, int32_t count);
PrimitiveStatus BackwardLpcAutocorrelation(const int16_t* x, int32_t* r, BackwardLpcMemory* mem);
PrimitiveStatus BackwardLpcStateReset(BackwardLpcMemory* mem);
PrimitiveStatus BackwardLpcStateSize(int32_t* size);
PrimitiveStatus LevinsonDurbin(const int32_t* r, int32_t order, int16_t* a, int16_t* rc, int16_t* err);
PrimitiveStatus LevinsonDurbin10(const int32_t* r, int16_t* a, int16_t* rc2, int16_t* err);

}  // namespace qorhs::speech
