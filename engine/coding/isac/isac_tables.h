// iSAC tables designed for this codec: the masking analysis window, the
// pitch-gain quantiser and its cumulative table, the pitch-lag cumulative
// and reconstruction tables per voicing class, and the cumulative tables of
// the spectrum envelope. Payloads coded with them decode only with them.
#pragma once
#include <cstdint>

#include "engine/coding/isac/lpc_masking.h"

extern const int16_t kIsacPitchGain1[144];
extern const int16_t kIsacPitchGain2[144];
extern const int16_t kIsacPitchGain3[144];
extern const int16_t kIsacPitchGain4[144];
extern const uint16_t kIsacPitchGainCdf[145];

extern const uint16_t kIsacPitchLagCdf1Low[122];
extern const uint16_t kIsacPitchLagCdf2Low[20];
extern const uint16_t kIsacPitchLagCdf3Low[2];
extern const uint16_t kIsacPitchLagCdf4Low[10];
extern const double kIsacPitchLagMean2Low[19];
extern const double kIsacPitchLagMean4Low[9];

extern const uint16_t kIsacPitchLagCdf1Mid[242];
extern const uint16_t kIsacPitchLagCdf2Mid[36];
extern const uint16_t kIsacPitchLagCdf3Mid[2];
extern const uint16_t kIsacPitchLagCdf4Mid[20];
extern const double kIsacPitchLagMean2Mid[35];
extern const double kIsacPitchLagMean4Mid[19];

extern const uint16_t kIsacPitchLagCdf1High[474];
extern const uint16_t kIsacPitchLagCdf2High[68];
extern const uint16_t kIsacPitchLagCdf3High[2];
extern const uint16_t kIsacPitchLagCdf4High[35];
extern const double kIsacPitchLagMean2High[67];
extern const double kIsacPitchLagMean4High[34];

extern const uint16_t kIsacSpecRcCdf[6][12];
extern const uint16_t kIsacSpecGainCdf[19];
