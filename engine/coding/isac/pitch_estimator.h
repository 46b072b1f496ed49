// iSAC pitch estimation of the lower-band encoder: the half-rate initial
// estimate of two lags per frame (a correlation surface over the lags of both
// half frames, its peaks refined by a quadratic fit) and the full analysis
// that turns it into four lags and four gains and pre-filters the input.
#pragma once

#include "engine/coding/isac/pitch_analysis.h"

constexpr int kIsacPitchCorrelations = 65;
constexpr int kIsacPitchMaxPeaks = 10;
constexpr double kIsacPitchMinLag = 20.0;
constexpr double kIsacPitchMaxLag = 140.0;
constexpr double kIsacPitchMaxGain = 0.45;

// Two first-order all-pass sections on the samples at even positions 0, 2, ...
// below n (callers pass a pointer offset by one for the odd branch).
void VoxIsac_AllPassPolyphaseBranch(double* samples, const double* factors, int n, double* states);

// Halves the rate of n input samples into n / 2 outputs (sum of the two
// polyphase branches); states[4] keeps the last input sample.
void VoxIsac_DecimateAllPass(const double* input, double* states, int n, double* output);

// Normalised correlation of the 60 samples at signal + 72 with the signal
// 8 + j samples earlier, for j = 0..64.
void VoxIsac_PitchCorrelation(const double* signal, double* correlations);

// Quadratic fit to a 3 x 3 neighbourhood: moves the two lags to the fitted
// maximum (by at most one in norm) and gives its value.
void VoxIsac_Interpolate2D(const double t[3][3], double* lag1, double* lag2, double* peak);

// Four lags (8 kHz samples, 20..140) from the 240 weighted samples.
void VoxIsac_InitialPitchEstimate(const double* weighted, double previous_lag, double previous_gain,
                                  IsacPitchAnalysisState* state, double* lags);

// Second-order high-pass, in place allowed.
void VoxIsac_HighPassFilter(const double* input, double* output, double* states, int n);

// output[k] = sum c[j] input[k - j]; input needs `order` samples of history.
void VoxIsac_AllZeroFilter(const double* input, const double* coefficients, int n, int order, double* output);

// In place; the buffer needs `order` outputs of history before it.
void VoxIsac_AllPoleFilter(double* samples, const double* coefficients, int n, int order);

// 240 samples into the weighted and the whitened signal.
void VoxIsac_WeightingFilter(const double* input, double* weighted, double* whitened, IsacWeightingState* state);

// Lags and gains of the 240-sample frame; `output` receives 264 samples, the
// look-ahead pitch-pre-filtered input whose first 24 samples belong to the
// previous frame.
void VoxIsac_EstimatePitch(const double* input, double* output, IsacPitchAnalysisState* state, double* lags,
                           double* gains);
