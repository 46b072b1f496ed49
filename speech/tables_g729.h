// Constant tables of the G.729 encoder (ITU-T G.729 values).
#pragma once
#include <cstdint>

namespace qorhs::speech {

// The 240-sample asymmetric LPC analysis window, Q15 (entry 0 = oldest sample).
extern const int16_t kG729AnalysisWindow[240];
// Zone of each past lag for the taming procedure (lag / 40), 153 entries.
extern const int16_t kG729TamingZone[153];
// 0.75^i, i = 0..10, Q15: the weighting of A(z/0.75).
extern const int16_t kG729WeightingPowers075[11];

}  // namespace qorhs::speech
