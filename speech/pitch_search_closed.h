// Closed-loop pitch searches of the full-complexity encoders: every lag of
// the range is scored by its normalised correlation with the target, and the
// best lag is refined to a third of a sample by interpolating those scores.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// corr[t - lagLow] for t = lagLow..lagHigh: the correlation of
// target with the excitation at lag t (exc[-t..]) filtered through h (Q12),
// divided by the square root of twice its energy. The filtered vector of the
// first lag is convolved, the others follow by the recursive update; a first
// energy above 2^25 runs the whole range on y / 4. No checks (length 40).
template <Level L>
void PitchNormalizedCorrelationsAt(const int16_t* exc, const int16_t* target, const int16_t* h, int32_t lagLow,
                                   int32_t lagHigh, int16_t* corr, int32_t length);
// Best lag of tmin..tmax (corr[0] = lag tmin - 4; equal scores keep the
// longer lag) and its fraction -1..1 by interpolation: none above 84 in the
// first subframe; -2/3 maps to one lag down with +1/3, +2/3 to one lag up
// with -1/3; equal interpolated values keep the first fraction tried.
template <Level L>
void SelectPitchLagFractionAt(const int16_t* corr, int32_t secondSubframe, int32_t tmin, int32_t tmax, int32_t* frac,
                              int32_t* lag);
// The same choice for the 6.4 kbit/s search: in the second subframe thirds
// are tried only around m = tmax - 4 (-2..2 at m - 1 and m, 0..2 at m - 2,
// -2..0 at m + 1, none elsewhere).
template <Level L>
void SelectPitchLagFraction6400At(const int16_t* corr, int32_t secondSubframe, int32_t tmin, int32_t tmax, int32_t* frac,
                                  int32_t* lag);
// The 8 kbit/s search of a 40-sample subframe around centre lag t (18..145,
// else -7); sub 0 or 1 (else -7). x target, h impulse response (Q12), exc
// the 194-sample excitation buffer (exc[154..193] receive the adaptive
// vector), result = {T0, frac}, v a copy of the vector. Checks: x, h, exc,
// result, v null -> -8. Nothing written on a refusal.
template <Level L>
PrimitiveStatus ClosedLoopPitchSearchAt(int32_t t, const int16_t* x, const int16_t* h, int16_t* exc, int16_t* result,
                                        int16_t* v, int32_t sub);
// The 6.4 kbit/s search: lag and fraction only (exc read), chosen as
// SelectPitchLagFraction6400 does. Checks: x, h, exc, result
// null -> -8; t outside 18..145 or sub outside 0..1 -> -7.
template <Level L>
PrimitiveStatus ClosedLoopPitchSearch6400At(int32_t t, const int16_t* x, const int16_t* h, const int16_t* exc,
                                            int32_t sub, int16_t* result);

inline constexpr VariantTable<void(const int16_t*, const int16_t*, const int16_t*, int32_t, int32_t, int16_t*, int32_t)>
    PitchNormalizedCorrelationsVariants = QORHS_SPEECH_TABLE(PitchNormalizedCorrelations, Generic, Sse2, Sse2, Ssse3, Avx, Avx);
inline constexpr VariantTable<void(const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*)>
    SelectPitchLagFractionVariants = QORHS_SPEECH_TABLE(SelectPitchLagFraction, Generic, Sse2, Sse2, Ssse3, Avx, Avx);
inline constexpr VariantTable<void(const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*)>
    SelectPitchLagFraction6400Variants = QORHS_SPEECH_TABLE_ALL(SelectPitchLagFraction6400);
inline constexpr VariantTable<PrimitiveStatus(int32_t, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, int32_t)>
    ClosedLoopPitchSearchVariants = QORHS_SPEECH_TABLE_ALL(ClosedLoopPitchSearch);
inline constexpr VariantTable<PrimitiveStatus(int32_t, const int16_t*, const int16_t*, const int16_t*, int32_t, int16_t*)>
    ClosedLoopPitchSearch6400Variants = QORHS_SPEECH_TABLE_ALL(ClosedLoopPitchSearch6400);

PrimitiveStatus ClosedLoopPitchSearch(int32_t t, const int16_t* x, const int16_t* h, int16_t* exc, int16_t* result,
                                      int16_t* v, int32_t sub);
PrimitiveStatus ClosedLoopPitchSearch6400(int32_t t, const int16_t* x, const int16_t* h, const int16_t* exc, int32_t sub,
                                          int16_t* result);

}  // namespace qorhs::speech
