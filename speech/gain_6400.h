// The gain quantiser of 6.4 kbit/s frames: the joint pitch and code gain
// quantisation of gain.h over two 8-row conjugate codebooks (3 + 3 bits), six
// pre-selected rows in each stage.
#pragma once
#include <array>
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

extern const std::array<int16_t, 2> kGainPreselectThresholds6400Stage1;
extern const std::array<int16_t, 2> kGainPreselectThresholds6400Stage2;
// Codebook row -> transmitted index (the inverse of the decoder's maps).
extern const std::array<int16_t, 8> kGainCodeword6400Stage1;
extern const std::array<int16_t, 8> kGainCodeword6400Stage2;

// Arguments and checks as QuantizeGains; rows receive the chosen rows of the
// two 6.4 kbit/s codebooks (0..7 each).
template <Level L> PrimitiveStatus QuantizeGains6400At(const int16_t* target, const int16_t* filteredAdaptive, const int16_t* code,
                                                       const int16_t* filteredCode, int16_t* predictor, int16_t* gains, int16_t* rows,
                                                       int32_t tameFlag);
// Kernel: least weighted error over rows start1..start1+5 x start2..start2+5
// (starts 0..2); hi and lo the five error coefficients as high and low
// parts. index1/index2 keep their values when no candidate is accepted.
template <Level L> void SearchGainCodebook6400At(int32_t gcode0, int32_t start1, int32_t start2, const int32_t* hi, const int32_t* lo,
                                                 int16_t* index1, int16_t* index2, int32_t tame);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*,
                                              int32_t)>
    QuantizeGains6400Variants = QORHS_SPEECH_TABLE_ALL(QuantizeGains6400);
inline constexpr VariantTable<void(int32_t, int32_t, int32_t, const int32_t*, const int32_t*, int16_t*, int16_t*, int32_t)>
    SearchGainCodebook6400Variants = QORHS_SPEECH_TABLE_ALL(SearchGainCodebook6400);

PrimitiveStatus QuantizeGains6400(const int16_t* target, const int16_t* filteredAdaptive, const int16_t* code, const int16_t* filteredCode,
                                  int16_t* predictor, int16_t* gains, int16_t* rows, int32_t tameFlag);

}  // namespace qorhs::speech
