// Constant tables of the LPC analysis and the LSP root search (shared, read only).
#pragma once
#include <cstdint>

namespace qorhs::speech {

inline constexpr int32_t kLspGridSlot60 = 80;
inline constexpr int32_t kLspGridSlot50 = 64;
// Cosine grids of the root search, Q15, decreasing, each in a padded slot.
extern const int16_t kLspSearchGrid60[kLspGridSlot60];
extern const int16_t kLspSearchGrid50[kLspGridSlot50];
// Indexed by the grid selector: 0 the 60-interval grid, 1 the 50-interval grid.
extern const int16_t* const kLspSearchGrids[2];
// Lag window of lags 1..12, Q31.
extern const int32_t kLagWindow12[12];
// 145-entry hybrid window of the backward-adaptive LPC analysis, Q15.
extern const int16_t kBackwardLpcWindow[145];

}  // namespace qorhs::speech
