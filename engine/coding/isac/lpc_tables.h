// iSAC LPC coding tables designed for this codec (see tables/README.md):
// lower-band shape means, transforms, quantisers and cumulative tables, and
// the upper-band cumulative tables.
#pragma once
#include <cstdint>

extern const double kIsacLpcGainMeans[12];
extern const double kIsacLpcShapeMeans[108];
extern const double kIsacLpcGainLeft[2][2];
extern const double kIsacLpcGainRight[6][6];
extern const double kIsacLpcShapeLeft[18][18];
extern const double kIsacLpcShapeRight[6][6];
// Per coefficient: minimum index offset, maximum index, level offset.
extern const int16_t kIsacLpcGainQuant[12][3];
extern const double kIsacLpcGainLevels[392];
extern const int16_t kIsacLpcShapeQuant[108][3];
extern const double kIsacLpcShapeLevels[578];
// Cumulative tables (maximum index + 2 entries each) and start entries.
extern const uint16_t* const kIsacLpcGainCdf[12];
extern const uint16_t kIsacLpcGainStart[12];
extern const uint16_t* const kIsacLpcShapeCdf[108];
extern const uint16_t kIsacLpcShapeStart[108];

extern const uint16_t* const kIsacLpcShapeCdfUb12[8];
extern const uint16_t kIsacLpcShapeStartUb12[8];
extern const uint16_t* const kIsacLpcShapeCdfUb16[16];
extern const uint16_t kIsacLpcShapeStartUb16[16];
extern const uint16_t* const kIsacLpcGainCdfUb[6];
extern const uint16_t kIsacLpcGainStartUb[6];
