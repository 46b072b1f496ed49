// Gain decoding and the 8 kbit/s gain quantiser of a 40-sample subframe:
// pitch gain (Q14) and fixed-codebook gain (Q1) from two conjugate codebooks,
// with the fixed-codebook gain predicted from past energies (gain_predict.h).
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// indices null marks a lost subframe: gains (the previous pair on entry) are
// attenuated and the predictor takes its erasure update. Indices are read
// from their field widths (3 and 4 bits; 3 and 3 bits at 6.4 kbit/s).
template <Level L> PrimitiveStatus DecodeGainsAt(int32_t codeEnergy, int16_t* predictor, const uint16_t* indices, int16_t* gains);
template <Level L> PrimitiveStatus DecodeGains6400At(int32_t codeEnergy, int16_t attenuation, int16_t* predictor, const uint16_t* indices,
                                                     int16_t* gains);
// Joint quantisation: gains = (pitch Q14, code Q1); rows = chosen rows of the
// first (0..7) and second (0..15) codebook; tameFlag (low 16 bits) 0 or 1.
template <Level L> PrimitiveStatus QuantizeGainsAt(const int16_t* target, const int16_t* filteredAdaptive, const int16_t* code,
                                                   const int16_t* filteredCode, int16_t* predictor, int16_t* gains, int16_t* rows,
                                                   int32_t tameFlag);

// Kernel: least weighted error over rows start1..start1+3 x start2..start2+7
// (start1 0..4, start2 0..8). index1/index2 keep their values when no
// candidate is accepted.
template <Level L> void SearchGainCodebookAt(int32_t gcode0, int32_t start1, int32_t start2, const int16_t* hi, const int16_t* lo,
                                             int16_t* index1, int16_t* index2, int32_t tame);

inline constexpr VariantTable<PrimitiveStatus(int32_t, int16_t*, const uint16_t*, int16_t*)> DecodeGainsVariants =
    QORHS_SPEECH_TABLE_ALL(DecodeGains);
inline constexpr VariantTable<PrimitiveStatus(int32_t, int16_t, int16_t*, const uint16_t*, int16_t*)> DecodeGains6400Variants =
    QORHS_SPEECH_TABLE_ALL(DecodeGains6400);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*,
                                              int32_t)>
    QuantizeGainsVariants = QORHS_SPEECH_TABLE_ALL(QuantizeGains);
inline constexpr VariantTable<void(int32_t, int32_t, int32_t, const int16_t*, const int16_t*, int16_t*, int16_t*, int32_t)>
    SearchGainCodebookVariants = QORHS_SPEECH_TABLE_ALL(SearchGainCodebook);

PrimitiveStatus DecodeGains(int32_t codeEnergy, int16_t* predictor, const uint16_t* indices, int16_t* gains);
PrimitiveStatus DecodeGains6400(int32_t codeEnergy, int16_t attenuation, int16_t* predictor, const uint16_t* indices, int16_t* gains);
PrimitiveStatus QuantizeGains(const int16_t* target, const int16_t* filteredAdaptive, const int16_t* code, const int16_t* filteredCode,
                              int16_t* predictor, int16_t* gains, int16_t* rows, int32_t tameFlag);

}  // namespace qorhs::speech
