// Gain prediction of the fixed-codebook gain: base-2 logarithm and power
// kernels, the MA predictor in the log domain and its memory updates.
//
// A gain predictor memory is four int16 values, Q10 dB, newest first; a codec
// opens it with kGainPredictorInitial (tables_gain.h) in every entry.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

inline constexpr int32_t kGainPredictorMemorySize = 4;

// log2(x) = exponent + fraction / 32768 for x > 0; (0, 0) for x <= 0.
template <Level L> void Log2SplitAt(int32_t x, int16_t* exponent, int16_t* fraction);
// 2^(exponent + fraction / 32768) rounded; exponent 0..30, fraction 0..32767.
template <Level L> int32_t Power2At(int16_t exponent, int16_t fraction);
// Lost subframe: pushes the mean of the four entries less 4 dB, not below -14 dB.
template <Level L> void UpdateGainPredictorErasureAt(int16_t* energies);
// Predicted code gain gcode0 * 2^-expGcode0 from the memory and the code
// energy (sum of squares of the Q13 code vector, not doubled).
template <Level L> void PredictCodeGainAt(const int16_t* memory, int32_t energy, int16_t* gcode0, int16_t* expGcode0);
// Pushes 20 log10(gamma / 8192) in Q10 (gamma the correction factor, Q13).
template <Level L> void UpdateGainPredictorAt(int16_t* memory, int32_t gamma);

// Log2Split, UpdateGainPredictorErasure and UpdateGainPredictor have one body
// for all levels; Power2 and PredictCodeGain one per level.
inline constexpr VariantTable<void(int32_t, int16_t*, int16_t*)> Log2SplitVariants =
    QORHS_SPEECH_TABLE(Log2Split, Generic, Generic, Generic, Generic, Generic, Generic);
inline constexpr VariantTable<int32_t(int16_t, int16_t)> Power2Variants = QORHS_SPEECH_TABLE_ALL(Power2);
inline constexpr VariantTable<void(int16_t*)> UpdateGainPredictorErasureVariants =
    QORHS_SPEECH_TABLE(UpdateGainPredictorErasure, Generic, Generic, Generic, Generic, Generic, Generic);
inline constexpr VariantTable<void(const int16_t*, int32_t, int16_t*, int16_t*)> PredictCodeGainVariants =
    QORHS_SPEECH_TABLE_ALL(PredictCodeGain);
inline constexpr VariantTable<void(int16_t*, int32_t)> UpdateGainPredictorVariants =
    QORHS_SPEECH_TABLE(UpdateGainPredictor, Generic, Generic, Generic, Generic, Generic, Generic);

}  // namespace qorhs::speech
