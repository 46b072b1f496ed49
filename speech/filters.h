// Short-term and shaping filters of the speech codec: the order-10 synthesis
// filter 1/A(z) in its three forms, the 40-sample residual filter A(z), the
// any-order residual and synthesis filters, the
// impulse response of 1/A(z), the second-order high-pass filter with its
// double-precision state, and the first-order pre-emphasis filters.
//
// Every primitive checks its pointers first (status -8), then its sizes and
// scales; a refused call writes nothing. The level only chooses speed: all
// six bodies give the generic body's samples and status.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// ---------------------------------------------------------------------------
// Synthesis and residual filters (order 10).
//
// a[0..10]: A(z) = a[0] + a[1] z^-1 + ... + a[10] z^-10 in Q(shift).
// y[n] = (a[0] x[n] - sum a[j] y[n-j] + 2^(shift-1)) >> shift, 32-bit
// wrapping accumulator. mem[0..9] (oldest first, mem[9] = y[-1]) or null for
// a zero start; the filters only read it. With a memory, SynthesisFilter and
// SynthesisFilterInPlaceSat clamp each output to 16 bits and return 12 when
// one was clamped; every other mode keeps the low 16 bits.

template <Level L>
PrimitiveStatus SynthesisFilterAt(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift,
                                  const int16_t* mem);
template <Level L>
PrimitiveStatus SynthesisFilterInPlaceAt(const int16_t* a, int16_t* xy, int32_t count, int32_t shift, const int16_t* mem);
template <Level L>
PrimitiveStatus SynthesisFilterInPlaceSatAt(const int16_t* a, int16_t* xy, int32_t count, int32_t shift,
                                            const int16_t* mem);
// y[n] = low16((sum_{j=0..10} a[j] x[n-j] + 2048) >> 12), n = 0..39; reads x[-10..39].
template <Level L>
PrimitiveStatus ResidualFilter40At(const int16_t* x, const int16_t* a, int16_t* y);
// First count samples of the zero-state response of 1/A(z) to 2^shift.
template <Level L>
PrimitiveStatus SynthesisImpulseResponseAt(const int16_t* a, int16_t* h, int32_t count, int32_t shift);

// Kernels of the processor bodies (no checks; count >= 1, shift 12 or 13).
// Zero start, outputs wrap; x and y equal or disjoint.
template <Level L>
void SynthesisFilterCoreAt(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift);
// Start from mem, outputs clamped; non-zero when an output was clamped.
template <Level L>
int32_t SynthesisFilterSatCoreAt(const int16_t* a, const int16_t* x, const int16_t* mem, int16_t* y, int32_t count,
                                 int32_t shift);
// Start from mem, outputs wrap.
template <Level L>
void SynthesisFilterInPlaceCoreAt(const int16_t* a, const int16_t* x, const int16_t* mem, int16_t* y, int32_t count,
                                  int32_t shift);
template <Level L>
void ResidualFilter40CoreAt(const int16_t* x, const int16_t* a, int16_t* y);
// h[0] = a[0]; h[i] = low16((2^(shift-1) - sum_{j=1..min(i,10)} a[j] h[i-j]) >> shift).
template <Level L>
void SynthesisImpulseResponseCoreAt(const int16_t* a, int16_t* h, int32_t count, int32_t shift);

// ---------------------------------------------------------------------------
// Any-order filters in Q12 (rounding 2048, shift 12). The order is the low
// 16 bits of its argument, signed. Order 10 hands the call to the order-10
// form above (ResidualFilter40 for 40 samples, SynthesisFilter,
// SynthesisFilterInPlaceSat), so both give the same samples and status.

// y[n] = low16((sum_{j=0..order} a[j] x[n-j] + 2048) >> 12), 32-bit wrapping
// sum; reads x[-order..count-1]. Checks: a, x, y null -> -8; order <= 0,
// count <= 0 or count < order -> -6; count > 32767 -> -7.
inline constexpr int32_t kResidualFilterMaxCount = 32767;
template <Level L>
PrimitiveStatus ResidualFilterAt(const int16_t* a, int32_t order, const int16_t* x, int16_t* y, int32_t count);
// 1/A(z) of any order; mem (order samples, oldest first, only read) or null.
// With a memory the outputs are clamped and a clamp returns 12; without one
// they wrap. Checks: a, x, y null -> -8; count <= 0 or order <= 0 -> -6.
template <Level L>
PrimitiveStatus SynthesisFilterAnyOrderAt(const int16_t* a, int32_t order, const int16_t* x, int16_t* y,
                                          int32_t count, const int16_t* mem);
// The same, the output written over the input.
template <Level L>
PrimitiveStatus SynthesisFilterAnyOrderInPlaceAt(const int16_t* a, int32_t order, int16_t* xy, int32_t count,
                                                 const int16_t* mem);

// ---------------------------------------------------------------------------
// Second-order high-pass filter with a double-precision output history.
// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] + a1 y[n-1] + a2 y[n-2].

struct HighPassFilterState {
  int32_t y1;  // y[n-1] at full (32-bit) precision
  int32_t y2;  // y[n-2]
  int16_t x1;  // x[n-1]
  int16_t x2;  // x[n-2]
  int16_t a0;  // stored, unused by the recurrence
  int16_t a1;
  int16_t a2;
  int16_t b0;
  int16_t b1;
  int16_t b2;
};
static_assert(sizeof(HighPassFilterState) == 24, "the state record is 24 bytes");
// The kernel's name for the same record.
using HighPassFilterIir2State = HighPassFilterState;

// Stores 24 (the state size in bytes).
template <Level L>
PrimitiveStatus HighPassFilterStateSizeAt(int32_t* size);
// coeffs = a0, a1, a2, b0, b1, b2; clears the history.
template <Level L>
PrimitiveStatus HighPassFilterInitAt(const int16_t* coeffs, HighPassFilterState* state);
// Filters x in place; shift 12 (Q12 coefficients) or 13 (Q13, output doubled).
template <Level L>
PrimitiveStatus HighPassFilterIir2At(int16_t* x, int32_t count, int32_t shift, HighPassFilterState* state);
// Kernel: scaleCode = 15 - shift (3 selects the shift-12 arithmetic, anything else shift 13).
template <Level L>
void HighPassFilterIir2CoreAt(int16_t* x, int32_t count, int32_t scaleCode, HighPassFilterState* state);

// ---------------------------------------------------------------------------
// Pre-emphasis y[n] = sat16(x[n] - mult(c, x[n-1])) with a one-sample memory
// (the input sample before the block; on return the block's last input).
// c is the low 16 bits of its argument, Q15; mult is the saturating Q15
// multiply. Working from the end makes y == x (in place) safe.

template <Level L>
PrimitiveStatus PreemphasisFilterAt(int32_t g, const int16_t* x, int16_t* y, int32_t count, int16_t* mem);
// The in-place form: x[n] = x[n] - low16((x[n-1] * c) >> 15), the product
// exact, wrapped to 16 bits by the generic member and clamped by the
// processor-level members.
template <Level L>
PrimitiveStatus PreemphasisInPlaceAt(int32_t c, int16_t* x, int32_t len, int16_t* mem);
// Kernels (no checks, n >= 1). mem may be x - 1 for the in-place form.
template <Level L>
void PreemphasisFilterCoreAt(const int16_t* src, int16_t* dst, int32_t c, int32_t n, int16_t* mem);
template <Level L>
void TiltFromImpulseResponseCoreAt(int16_t* x, int32_t c, int32_t n, int16_t* mem);

// ---------------------------------------------------------------------------
// Variant tables.

using SynthesisFilterFn = PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t, const int16_t*);
using SynthesisInPlaceFn = PrimitiveStatus(const int16_t*, int16_t*, int32_t, int32_t, const int16_t*);

inline constexpr VariantTable<SynthesisFilterFn> SynthesisFilterVariants = QORHS_SPEECH_TABLE_ALL(SynthesisFilter);
inline constexpr VariantTable<SynthesisInPlaceFn> SynthesisFilterInPlaceVariants =
    QORHS_SPEECH_TABLE_ALL(SynthesisFilterInPlace);
inline constexpr VariantTable<SynthesisInPlaceFn> SynthesisFilterInPlaceSatVariants =
    QORHS_SPEECH_TABLE_ALL(SynthesisFilterInPlaceSat);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*)> ResidualFilter40Variants =
    QORHS_SPEECH_TABLE_ALL(ResidualFilter40);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int32_t, int32_t)>
    SynthesisImpulseResponseVariants = QORHS_SPEECH_TABLE_ALL(SynthesisImpulseResponse);

// Kernel tables: the generic slot holds the reference recurrence; SSE3
// shares the SSE2 body and AVX the SSE4.1 body.
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t)>
    SynthesisFilterCoreVariants = QORHS_SPEECH_TABLE(SynthesisFilterCore, Generic, Sse2, Sse2, Ssse3, Sse41, Sse41);
inline constexpr VariantTable<int32_t(const int16_t*, const int16_t*, const int16_t*, int16_t*, int32_t, int32_t)>
    SynthesisFilterSatCoreVariants =
        QORHS_SPEECH_TABLE(SynthesisFilterSatCore, Generic, Sse2, Sse2, Ssse3, Sse41, Sse41);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, const int16_t*, int16_t*, int32_t, int32_t)>
    SynthesisFilterInPlaceCoreVariants =
        QORHS_SPEECH_TABLE(SynthesisFilterInPlaceCore, Generic, Sse2, Sse2, Ssse3, Sse41, Sse41);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*)> ResidualFilter40CoreVariants =
    QORHS_SPEECH_TABLE(ResidualFilter40Core, Generic, Sse2, Sse2, Ssse3, Sse41, Sse41);
inline constexpr VariantTable<void(const int16_t*, int16_t*, int32_t, int32_t)> SynthesisImpulseResponseCoreVariants =
    QORHS_SPEECH_TABLE(SynthesisImpulseResponseCore, Generic, Sse2, Sse2, Ssse3, Sse41, Sse41);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, const int16_t*, int16_t*, int32_t)>
    ResidualFilterVariants = QORHS_SPEECH_TABLE_ALL(ResidualFilter);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, const int16_t*, int16_t*, int32_t, const int16_t*)>
    SynthesisFilterAnyOrderVariants = QORHS_SPEECH_TABLE_ALL(SynthesisFilterAnyOrder);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int16_t*, int32_t, const int16_t*)>
    SynthesisFilterAnyOrderInPlaceVariants = QORHS_SPEECH_TABLE_ALL(SynthesisFilterAnyOrderInPlace);

// One body serves every slot.
inline constexpr VariantTable<PrimitiveStatus(int32_t*)> HighPassFilterStateSizeVariants =
    QORHS_SPEECH_TABLE(HighPassFilterStateSize, Generic, Generic, Generic, Generic, Generic, Generic);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, HighPassFilterState*)> HighPassFilterInitVariants =
    QORHS_SPEECH_TABLE(HighPassFilterInit, Generic, Generic, Generic, Generic, Generic, Generic);
inline constexpr VariantTable<PrimitiveStatus(int16_t*, int32_t, int32_t, HighPassFilterState*)>
    HighPassFilterIir2Variants = QORHS_SPEECH_TABLE_ALL(HighPassFilterIir2);
inline constexpr VariantTable<void(int16_t*, int32_t, int32_t, HighPassFilterState*)> HighPassFilterIir2CoreVariants =
    QORHS_SPEECH_TABLE(HighPassFilterIir2Core, Generic, Sse2, Sse2, Ssse3, Ssse3, Ssse3);

inline constexpr VariantTable<PrimitiveStatus(int32_t, const int16_t*, int16_t*, int32_t, int16_t*)>
    PreemphasisFilterVariants = QORHS_SPEECH_TABLE_ALL(PreemphasisFilter);
inline constexpr VariantTable<PrimitiveStatus(int32_t, int16_t*, int32_t, int16_t*)> PreemphasisInPlaceVariants =
    QORHS_SPEECH_TABLE_ALL(PreemphasisInPlace);
// The processor levels share one kernel body; the generic slot is the reference.
inline constexpr VariantTable<void(const int16_t*, int16_t*, int32_t, int32_t, int16_t*)>
    PreemphasisFilterCoreVariants = QORHS_SPEECH_TABLE(PreemphasisFilterCore, Generic, Sse2, Sse2, Sse2, Sse2, Sse2);
inline constexpr VariantTable<void(int16_t*, int32_t, int32_t, int16_t*)> TiltFromImpulseResponseCoreVariants =
    QORHS_SPEECH_TABLE(TiltFromImpulseResponseCore, Generic, Sse2, Sse2, Sse2, Sse2, Sse2);

// Dispatchers.
PrimitiveStatus SynthesisFilter(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift,
                                const int16_t* mem);
PrimitiveStatus SynthesisFilterInPlace(const int16_t* a, int16_t* xy, int32_t count, int32_t shift, const int16_t* mem);
PrimitiveStatus SynthesisFilterInPlaceSat(const int16_t* a, int16_t* xy, int32_t count, int32_t shift,
                                          const int16_t* mem);
PrimitiveStatus ResidualFilter40(const int16_t* x, const int16_t* a, int16_t* y);
PrimitiveStatus SynthesisImpulseResponse(const int16_t* a, int16_t* h, int32_t count, int32_t shift);
PrimitiveStatus ResidualFilter(const int16_t* a, int32_t order, const int16_t* x, int16_t* y, int32_t count);
PrimitiveStatus SynthesisFilterAnyOrder(const int16_t* a, int32_t order, const int16_t* x, int16_t* y, int32_t count,
                                        const int16_t* mem);
PrimitiveStatus SynthesisFilterAnyOrderInPlace(const int16_t* a, int32_t order, int16_t* xy, int32_t count,
                                               const int16_t* mem);
PrimitiveStatus HighPassFilterStateSize(int32_t* size);
PrimitiveStatus HighPassFilterInit(const int16_t* coeffs, HighPassFilterState* state);
PrimitiveStatus HighPassFilterIir2(int16_t* x, int32_t count, int32_t shift, HighPassFilterState* state);
PrimitiveStatus PreemphasisFilter(int32_t g, const int16_t* x, int16_t* y, int32_t count, int16_t* mem);
PrimitiveStatus PreemphasisInPlace(int32_t c, int16_t* x, int32_t len, int16_t* mem);

}  // namespace qorhs::speech
