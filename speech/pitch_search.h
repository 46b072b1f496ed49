// Pitch searches of the reduced-complexity G.729 encoder: the open-loop
// search on the weighted speech of a frame and the closed-loop search of a
// subframe around a given lag.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Open-loop lag (20..143) of the 80-sample frame at x; x[-143..79] is read,
// nothing written. Checks: x, lag null -> -8.
template <Level L> PrimitiveStatus OpenLoopPitchSearchFastAt(const int16_t* x, int16_t* lag);
// Closed-loop search of a 40-sample subframe. t: centre lag (18..145, else
// -7); sub: 0 first subframe, 1 second (else -7). x target, h impulse
// response (Q12), exc the 194-sample excitation buffer (exc[154..193]
// receive the chosen adaptive vector), result = {T0, frac}, v a copy of the
// vector. Checks: x, h, exc, result, v null -> -8. Nothing is written on a
// refusal.
template <Level L>
PrimitiveStatus ClosedLoopPitchSearchFastAt(int32_t t, const int16_t* x, const int16_t* h, int16_t* exc, int16_t* result,
                                            int16_t* v, int32_t sub);

// Steps of the open-loop search. The scaled copy t[-143..79] of x[-143..79]
// (t0 = &t[-143]): x / 8 when the decimated energy saturates, 8 x (16-bit
// wrap) below 2^20, else x; returns the left shift applied (-3, 3 or 0).
template <Level L> int32_t OpenLoopScaledCopyAt(const int16_t* x, int16_t* t0);
// The choice among the three section winners (scores R1..R3, lags T1..T3):
// shorter lags near a submultiple of a longer one are favoured, ties go to
// the shorter section.
int16_t OpenLoopLagDecision(const int16_t score[3], const int32_t lags[3]);
// Search range of the closed-loop search for centre lag t in subframe sub.
void ClosedLoopPitchRange(int32_t t, int32_t sub, int32_t* tmin, int32_t* tmax);

inline constexpr VariantTable<int32_t(const int16_t*, int16_t*)> OpenLoopScaledCopyVariants =
    QORHS_SPEECH_TABLE_ALL(OpenLoopScaledCopy);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*)> OpenLoopPitchSearchFastVariants =
    QORHS_SPEECH_TABLE_ALL(OpenLoopPitchSearchFast);
inline constexpr VariantTable<PrimitiveStatus(int32_t, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, int32_t)>
    ClosedLoopPitchSearchFastVariants = QORHS_SPEECH_TABLE_ALL(ClosedLoopPitchSearchFast);

PrimitiveStatus OpenLoopPitchSearchFast(const int16_t* x, int16_t* lag);
PrimitiveStatus ClosedLoopPitchSearchFast(int32_t t, const int16_t* x, const int16_t* h, int16_t* exc, int16_t* result,
                                          int16_t* v, int32_t sub);

}  // namespace qorhs::speech
