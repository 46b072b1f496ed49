// Post-filter primitives of the reduced-complexity G.729 decoder: the
// integer-lag pitch post-filter on the residual of the synthesised speech,
// the tilt compensation and the energy-based gain control. All stateless:
// the residual history, tilt memory and smoothed gain are the caller's.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Residual buffer: 194 samples; [11..153] the residual of the 143 samples
// before the subframe, [154..193] receive the subframe's residual. The
// caller moves [51..193] down to [11..153] after each subframe.
inline constexpr int32_t kPostFilterResidualLength = 194;
inline constexpr int32_t kPostFilterResidualOffset = 154;

// --- Primitives ---------------------------------------------------------------

// Residual of x (x[-10..39] read) through the numerator a (11 Q12 values)
// into resBuf[154..193], then the pitch post-filter around lag (low 16 bits,
// 18..145, else -7) into out. Checks: x, a, resBuf, out null -> -8.
template <Level L>
PrimitiveStatus PitchPostFilterFastAt(int32_t lag, const int16_t* x, const int16_t* a, int16_t* resBuf, int16_t* out);
// a[0..10] numerator, a[11..21] denominator (Q12). Tilt factor from the first
// 22 samples of their impulse response, then io[n] -= mu io[n - 1] over 40
// samples with the memory io[-1] (updated to the old io[39]).
template <Level L> PrimitiveStatus TiltFromImpulseResponseAt(const int16_t* a, int16_t* io);
// Scales io (40 samples) towards the energy of x with the smoothed Q12 gain.
template <Level L> PrimitiveStatus GainControlByEnergyAt(const int16_t* x, int16_t* io, int16_t* gain);

// --- Kernels (no checks) ---------------------------------------------------------

// Pitch post-filter of res[0..39] (res[-143..-1] history) around T (18..145).
template <Level L> void PitchPostFilterFastCoreAt(int32_t t, const int16_t* res, int16_t* out);
// out[i] = sat16(((g0 x[i]) >> 15) + ((gain x[i - t]) >> 15)), i < 40; the
// weights are the low 16 bits of their arguments.
template <Level L> void PitchPostFilterFastBlendAt(int32_t g0, int32_t gain, int32_t t, const int16_t* x, int16_t* out);
// g0 = 0.1 sqrt(Ei / Eo) in Q12 (0 when Ei <= 0); limited to 3275.
template <Level L> void EnergyRatioGainAt(int32_t eo, int32_t ei, int16_t* g0);
// g = sat16(0.9 g + g0) per sample; values[n] = sat16((values[n] g) >> 12).
template <Level L> void ApplySmoothedGainAt(int16_t* values, int32_t g0, int16_t* state);

// --- Tables and dispatchers ---------------------------------------------------------

inline constexpr VariantTable<PrimitiveStatus(int32_t, const int16_t*, const int16_t*, int16_t*, int16_t*)>
    PitchPostFilterFastVariants = QORHS_SPEECH_TABLE_ALL(PitchPostFilterFast);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*)> TiltFromImpulseResponseVariants =
    QORHS_SPEECH_TABLE_ALL(TiltFromImpulseResponse);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int16_t*)> GainControlByEnergyVariants =
    QORHS_SPEECH_TABLE_ALL(GainControlByEnergy);
inline constexpr VariantTable<void(int32_t, const int16_t*, int16_t*)> PitchPostFilterFastCoreVariants =
    QORHS_SPEECH_TABLE_ALL(PitchPostFilterFastCore);
inline constexpr VariantTable<void(int32_t, int32_t, int32_t, const int16_t*, int16_t*)> PitchPostFilterFastBlendVariants =
    QORHS_SPEECH_TABLE_ALL(PitchPostFilterFastBlend);
inline constexpr VariantTable<void(int32_t, int32_t, int16_t*)> EnergyRatioGainVariants =
    QORHS_SPEECH_TABLE_ALL(EnergyRatioGain);
inline constexpr VariantTable<void(int16_t*, int32_t, int16_t*)> ApplySmoothedGainVariants =
    QORHS_SPEECH_TABLE_ALL(ApplySmoothedGain);

PrimitiveStatus PitchPostFilterFast(int32_t lag, const int16_t* x, const int16_t* a, int16_t* resBuf, int16_t* out);
PrimitiveStatus TiltFromImpulseResponse(const int16_t* a, int16_t* io);
PrimitiveStatus GainControlByEnergy(const int16_t* x, int16_t* io, int16_t* gain);

}  // namespace qorhs::speech
