// iSAC pitch analysis state.
#include "engine/coding/isac/pitch_analysis.h"

#include <cmath>
#include <cstring>

// Puts the pitch analysis into its start state, with zeroed histories and freshly reset filters.
// The weighting record is cleared first and its window computed afterwards, because the clear
// covers the window too.
void VoxIsac_InitWeightingFilter(IsacWeightingState* state) {
  std::memset(state, 0, sizeof(*state));
  for (int k = 0; k < kIsacPitchFrame; ++k) {
    const double t = k + 0.5;
    // The angle reaches pi at t = 240, and its quadratic term delays the peak to about t = 158.
    const double v = std::sin(3.14159265 * (0.7 * t * t / 57600.0 + 0.3 * t / 240.0));
    state->window[k] = v * v;
  }
}

void VoxIsac_InitPitchAnalysis(IsacPitchAnalysisState* state) {
  std::memset(state->decimated, 0, sizeof(state->decimated));
  std::memset(state->decimator, 0, sizeof(state->decimator));
  std::memset(state->highpass, 0, sizeof(state->highpass));
  std::memset(state->whitened, 0, sizeof(state->whitened));
  std::memset(state->input, 0, sizeof(state->input));
  VoxIsac_InitPitchFilter(&state->weightedFilter);
  VoxIsac_InitPitchFilter(&state->inputFilter);
  VoxIsac_InitWeightingFilter(&state->weighting);
}
