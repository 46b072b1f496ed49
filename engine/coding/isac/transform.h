// iSAC time-frequency transform pair (two 240-sample half-band signals to
// 240 complex Q7 coefficients and back) and the CRC-32 of the upper-band
// layer.
#pragma once
#include <cstdint>

#include "engine/coding/isac/fft.h"

constexpr int kIsacTransformLength = 240;

struct IsacTransformState {
  IsacFftState fft;
};

// Transforms x1 and x2 together; coefficients are rounded to Q7 (halves to
// even) and saturated to int16.
void VoxIsac_Time2Spec(const double* x1, const double* x2, int16_t* real, int16_t* imag,
                       IsacTransformState* state);

// The inverse: coefficients (Q7 values as doubles) to the two signals.
void VoxIsac_Spec2Time(const double* real, const double* imag, double* y1, double* y2, IsacTransformState* state);

// CRC-32 (polynomial 0x04C11DB7, not reflected, initial and final XOR all
// ones). Returns 0, or -1 when bytes is null.
int VoxIsac_GetCrc(const uint8_t* bytes, int16_t length, uint32_t* crc);

// The shared transform tables, built once on first use (thread-safe).
struct IsacTransformTables {
  double cos1[240];
  double sin1[240];
  double cos2[120];
  double sin2[120];
  uint32_t crc[256];
};
const IsacTransformTables& VoxIsac_TransformTables();
