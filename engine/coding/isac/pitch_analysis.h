// iSAC pitch analysis of the lower-band encoder: the state records of the
// perceptual weighting filter and of the whole analysis (the initial
// estimate's decimator, the input high-pass, the look-ahead buffers and two
// pitch filters).
#pragma once

#include "engine/coding/isac/pitch_filter.h"

constexpr int kIsacWeightingOrder = 6;
constexpr int kIsacPitchDecimated = 72;
constexpr int kIsacPitchDecimatorStates = 5;

struct IsacWeightingState {
  double history[kIsacPitchFrame];  // the previous frame's input
  double weightedState[kIsacWeightingOrder];
  double whitenedState[kIsacWeightingOrder];
  double window[kIsacPitchFrame];
};

struct IsacPitchAnalysisState {
  double decimated[kIsacPitchDecimated];         // half-rate history of the initial estimate
  double decimator[kIsacPitchDecimatorStates];   // odd branch, even branch, last input sample
  double highpass[2];
  double whitened[kIsacPitchLookahead];  // the last 24 whitened samples of the previous frame
  double input[kIsacPitchLookahead];     // the last 24 input samples of the previous frame
  IsacPitchFilterState weightedFilter;   // gain search and pre-filter of the whitened signal
  IsacPitchFilterState inputFilter;      // look-ahead pre-filter of the input
  IsacWeightingState weighting;
};

// Zero history and filter states; the analysis window
// w[k] = sin^2(3.14159265 (0.7 t^2 / 240^2 + 0.3 t / 240)), t = k + 0.5.
void VoxIsac_InitWeightingFilter(IsacWeightingState* state);

// Zero buffers and states, both pitch filters and the weighting filter reset.
void VoxIsac_InitPitchAnalysis(IsacPitchAnalysisState* state);
