// Convolution and FIR kernels that read their arrays directly (no reversed
// or aligned copies beyond a small stack block): the shifted 16-bit
// convolution with a shift taken modulo 32, the unshifted 32-bit
// convolution, and an FIR filter whose doubled sum is rounded and shifted.
// No checks; every level gives the generic result.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// y[n] = low16(S(n) >> (shift mod 32)), n < len, S(n) the sum of x[i] h[n-i]
// over i <= n wrapping at 32 bits. len <= 0 writes nothing; y must not
// overlap x or h.
template <Level L> void ConvolveShiftDirectAt(const int16_t* x, const int16_t* h, int16_t* y, int32_t len, int32_t shift);
// y[n] = S(n) as a signed 32-bit value, n < len; len <= 0 writes nothing.
template <Level L> void Convolve32DirectAt(const int16_t* x, const int16_t* h, int32_t* y, int32_t len);
// y[n] = low16((2 sum_{k < taps} c[k] x[n-k] + r) >> shift), n < len, with
// r = 2^(shift-1) for shift 1..31 and 0 for shift 0; the sums wrap at 32
// bits. Reads x[-(taps-1)..len-1]; taps or len <= 0 writes nothing. shift is
// 0..31 (below 0 acts as 0, above 31 as 31). y must not overlap x.
template <Level L>
void FirDoubleRoundShiftAt(const int16_t* c, const int16_t* x, int32_t taps, int16_t* y, int32_t len, int32_t shift);

inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t)>
    ConvolveShiftDirectVariants = QORHS_SPEECH_TABLE_ALL(ConvolveShiftDirect);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t*, int32_t)> Convolve32DirectVariants =
    QORHS_SPEECH_TABLE_ALL(Convolve32Direct);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int16_t*, int32_t, int32_t)>
    FirDoubleRoundShiftVariants = QORHS_SPEECH_TABLE_ALL(FirDoubleRoundShift);

void ConvolveShiftDirect(const int16_t* x, const int16_t* h, int16_t* y, int32_t len, int32_t shift);
void Convolve32Direct(const int16_t* x, const int16_t* h, int32_t* y, int32_t len);
void FirDoubleRoundShift(const int16_t* c, const int16_t* x, int32_t taps, int16_t* y, int32_t len, int32_t shift);

}  // namespace qorhs::speech
