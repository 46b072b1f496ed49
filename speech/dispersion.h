// Phase dispersion of the fixed-codebook innovation (multi-rate decoder at
// 6.4 kbit/s) and the small history it keeps.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Caller-allocated state, 20 bytes (18 used).
struct DispersionState {
  int16_t gainHistory[6];  // pitch gains (Q14) of the last six subframes, newest first
  int16_t prevImpulse;     // response chosen last: 0 strong, 1 medium, 2 none
  int16_t prevCodeGain;    // fixed-codebook gain (Q1) of the previous subframe
  int16_t onsetCount;      // onset hold counter, 0..2
  int16_t reserved;
};
static_assert(sizeof(DispersionState) == 20, "the dispersion state is 20 bytes");

template <Level L> PrimitiveStatus DispersionStateSizeAt(int32_t* size);
template <Level L> PrimitiveStatus DispersionInitAt(DispersionState* state);
// Chooses the response from the pitch gain history and the onset detector,
// disperses code (40 samples, Q13) in place and rebuilds the excitation into
// excOut from the pitch part of excIn. Gains: low 16 bits (Q1 and Q14).
template <Level L>
PrimitiveStatus PhaseDispersionAt(const int16_t* excIn, int16_t* excOut, int32_t codeGain, int32_t pitchGain,
                                  int16_t* code, DispersionState* state);
// Records a subframe's gains without dispersing.
template <Level L> PrimitiveStatus DispersionUpdateHistoryAt(int32_t pitchGain, int32_t codeGain, DispersionState* state);

inline constexpr VariantTable<PrimitiveStatus(int32_t*)> DispersionStateSizeVariants =
    QORHS_SPEECH_TABLE(DispersionStateSize, Generic, Generic, Generic, Generic, Generic, Generic);
inline constexpr VariantTable<PrimitiveStatus(DispersionState*)> DispersionInitVariants = QORHS_SPEECH_TABLE_ALL(DispersionInit);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int32_t, int32_t, int16_t*, DispersionState*)>
    PhaseDispersionVariants = QORHS_SPEECH_TABLE_ALL(PhaseDispersion);
inline constexpr VariantTable<PrimitiveStatus(int32_t, int32_t, DispersionState*)> DispersionUpdateHistoryVariants =
    QORHS_SPEECH_TABLE(DispersionUpdateHistory, Generic, Sse2, Generic, Generic, Generic, Generic);

PrimitiveStatus DispersionStateSize(int32_t* size);
PrimitiveStatus DispersionInit(DispersionState* state);
PrimitiveStatus PhaseDispersion(const int16_t* excIn, int16_t* excOut, int32_t codeGain, int32_t pitchGain, int16_t* code,
                                DispersionState* state);
PrimitiveStatus DispersionUpdateHistory(int32_t pitchGain, int32_t codeGain, DispersionState* state);

}  // namespace qorhs::speech
