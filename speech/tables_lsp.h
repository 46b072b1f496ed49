// ITU-T G.729 constant tables of the LSP/LSF conversions, the LSF quantisers
// and the LSF decoders. One copy serves every processor level.
#pragma once
#include <array>
#include <cstdint>

namespace qorhs::speech {

using LsfRow = std::array<int16_t, 10>;
// [mode][tap][coefficient], tap 0 weighs the newest history row.
using LsfPredictorTable = std::array<std::array<LsfRow, 4>, 2>;

// Cosine table: 32768 cos(pi i / 64) rounded, entry 0 limited to 32767 (Q15).
extern const std::array<int16_t, 64> kLsfCosineTable;
// Arccosine slopes of the LSP-to-LSF conversions.
extern const std::array<int16_t, 64> kLsfArccosSlopeTable;
// Cosine slopes (Q12) of the LSF-to-LSP conversion.
extern const std::array<int16_t, 64> kLsfCosineSlopeTable;

// Two-stage LSF codebooks (Q13): 128 first-stage rows; 32 second-stage rows,
// columns 0..4 the lower half, 5..9 the upper half.
extern const LsfRow kLsfCodebookStage1[128];
extern const LsfRow kLsfCodebookStage2[32];

// Switched MA predictors of the speech frames (Q15), their per-mode weight of
// the current code vector (Q15) and its inverse (Q12).
extern const LsfPredictorTable kLsfPredictorCoefficients;
extern const std::array<LsfRow, 2> kLsfPredictorSum;
extern const std::array<LsfRow, 2> kLsfPredictorSumInverse;

// The same for comfort-noise (SID) frames.
extern const LsfPredictorTable kSidLsfPredictorCoefficients;
extern const std::array<LsfRow, 2> kSidLsfPredictorSum;
extern const std::array<LsfRow, 2> kSidLsfPredictorSumInverse;
// SID first-stage index -> first-stage row; SID second-stage index -> second-stage
// row of the lower [0] and upper [1] half.
extern const std::array<int16_t, 32> kSidLsfStage1Rows;
extern const std::array<std::array<int16_t, 16>, 2> kSidLsfStage2Rows;
// Scale of the SID first-stage distances per predictor (Q15).
extern const std::array<int16_t, 2> kSidLsfStage1Factors;

// Initial rows of an LSF predictor history.
extern const LsfRow kLsfHistoryInitialRow;

}  // namespace qorhs::speech
