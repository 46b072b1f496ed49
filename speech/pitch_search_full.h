// Open-loop pitch search of the full-complexity G.729 encoder: every lag
// 20..143 is correlated over all 80 samples of the frame.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Open-loop lag (20..143) of the 80-sample frame at x; x[-143..79] is read,
// nothing written. Three sections (80..143, 40..79, 20..39) each give their
// best lag; the scores are the correlations normalised by the lagged
// energies, and a shorter section wins unless the longer one beats 0.85 of
// its score. Checks: x, lag null -> -8, nothing written.
template <Level L> PrimitiveStatus OpenLoopPitchSearchAt(const int16_t* x, int16_t* lag);
// The choice among the section scores r (sections 1..3 = lags 80..143,
// 40..79, 20..39) and their lags.
int16_t OpenLoopFullLagDecision(const int16_t r[3], const int32_t lags[3]);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*)> OpenLoopPitchSearchVariants =
    QORHS_SPEECH_TABLE_ALL(OpenLoopPitchSearch);

PrimitiveStatus OpenLoopPitchSearch(const int16_t* x, int16_t* lag);

}  // namespace qorhs::speech
