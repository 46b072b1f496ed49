// iSAC masking (LPC) analysis: per 5 ms subframe an all-pole model of each
// band and a gain that places the coding noise under the masking threshold.
// Also the Levinson-Durbin recursion, autocorrelation and bandwidth expansion
// that the pitch analysis shares.
#pragma once
#include <cstdint>

#include "engine/coding/isac/lpc_analysis.h"

constexpr int kIsacMaskingWindow = 256;
constexpr int kIsacLpcOrderUb = 4;
constexpr int kIsacUbCorrLags = 5;

// The analysis window over the 256 buffered samples, oldest first.
extern const double kIsacMaskingWindowTable[kIsacMaskingWindow];

// r[l] = sum x[n] x[n + l], l = 0..order.
void VoxIsac_AutoCorrelation(double* r, const double* x, int n, int order);

// a[0..order], k[0..order-1]; returns the residual energy (0 with a flat
// predictor when r[0] < 1e-10).
double VoxIsac_LevinsonDurbin(double* a, double* k, const double* r, int order);

// out[i] = coef^i in[i].
void VoxIsac_BandwidthExpand(double* out, const double* in, double coef, int length);

// Variability scale of the 264-sample low half-band; pitch gains in 1/4096.
void VoxIsac_GetVarScaleLb(const double* input, const int16_t* pitch_gains, double* old_energy, double* scale);
// Variability scale of 240 upper-band samples.
void VoxIsac_GetVarScaleUb(const double* input, double* old_energy, double* scale);

// Six subframes of [gain, a1..a12] (78) and [gain, b1..b6] (42).
void VoxIsac_LpcAnalysisLb(const double* low, const double* high, IsacMaskingState* state, double snr_db,
                           const int16_t* pitch_gains, double* low_coefficients, double* high_coefficients);

// Upper band: 4 coefficients per selected subframe (2 vectors at bandwidth
// 12, 3 at 16), the lag 0..4 autocorrelations of every subframe and the
// variability scales (1 or 2). Returns -1 for another bandwidth.
int VoxIsac_LpcAnalysisUb(const double* input, IsacMaskingState* state, double* coefficients,
                          double (*corr)[kIsacUbCorrLags], double* scales, int16_t bandwidth);

// One gain per coefficient set (5 doubles a set, element 0 not read).
void VoxIsac_LpcGainUb(double snr_db, const double* sets, int count, double* gains,
                       const double (*corr)[kIsacUbCorrLags], const double* scales);
