// iSAC LPC coding: the perceptual filters' coefficient sets turned into
// log-area ratios, quantised in a transform domain, coded and rebuilt, for
// the lower band (6 subframes of a 12th- and a 6th-order set per 30 ms
// block) and the upper band (2 or 4 LAR vectors of order 4, interpolated
// into subframe sets, with 6 or 12 gains). The encoder keeps the rebuilt
// sets so that both sides filter with identical values.
#pragma once
#include <cstdint>

#include "engine/coding/isac/entropy_coding.h"

constexpr int kIsacLpcShapeCoefficients = 108;
constexpr int kIsacLpcGainCoefficients = 12;
constexpr int kIsacLpcLarValues = 120;
constexpr int kIsacErrLpcModel = -6760;

// Step-down to reflection coefficients rc[0..order-1]; the polynomial
// (a[0] = 1, a[1..order]) is overwritten.
void VoxIsac_Poly2Rc(double* a, int order, double* rc);
// Step-up: a[0] = 1, a[1..order].
void VoxIsac_Rc2Poly(const double* rc, int order, double* a);

// Per subframe: g_lo, g_hi, the low set's LARs, the high set's LARs.
void VoxIsac_Poly2Lar(const double* low, int order_lo, const double* high, int order_hi, int subframes, double* lars);
void VoxIsac_Lar2Poly(const double* lars, double* low, int order_lo, double* high, int order_hi, int subframes);

// Lower band: shape (with the model number) and gains, each replaced by
// its rebuilt value and saved at the saved data's current block.
int VoxIsac_EncodeLpcLb(double* low, double* high, IsacBitstream* stream, IsacSavedFrameData* saved);
int VoxIsac_EncodeLpcGainLb(double* low, double* high, IsacBitstream* stream, IsacSavedFrameData* saved);
// The 120 LAR-domain values of a block, or the coder's failure or
// kIsacErrLpcModel.
int VoxIsac_DecodeLpcCoef(IsacBitstream* stream, double* lars);
// Both sets of the six subframes, or kIsacErrDecodeLpc.
int VoxIsac_DecodeLpc(IsacBitstream* stream, double* low, double* high);
// Gain indices of the sets without coding.
// Model number 0, then 108 saved shape and 12 gain indices.
int VoxIsac_EncodeLpcStoredLb(const int32_t* shape_indices, const int32_t* gain_indices, IsacBitstream* stream);
void VoxIsac_TranscodeLpcCoef(const double* low, const double* high, int32_t* gain_indices);

// Upper band. Vectors of 4 predictor coefficients (2 at bandwidth 12, 4 at
// 16) in/out; `sets` receives the interpolated [gain, c1..c4] sets (6 or
// 13) with their gains left untouched.
void VoxIsac_Poly2LarUb(double* vectors, int16_t bandwidth);
void VoxIsac_Lar2PolyInterpolUb(const double* a, const double* b, double* sets, int count);
int VoxIsac_EncodeLpcUb(double* vectors, IsacBitstream* stream, double* sets, int16_t bandwidth,
                        int32_t* shape_indices);
int VoxIsac_EncodeLpcGainUb(double* gains, IsacBitstream* stream, int32_t* indices);
int VoxIsac_StoreLpcGainUb(const double* gains, IsacBitstream* stream);
// LARs (8 or 16) and gains (6 or 12) from the stream, or kIsacErrDecodeLpc.
int VoxIsac_DecodeLpcCoefUb(IsacBitstream* stream, double* lars, double* gains, int16_t bandwidth);
// Filter sets (6 at bandwidth 12, 13 at 16, 5 doubles each), or kIsacErrDecodeLpc.
int VoxIsac_DecodeInterpolLpcUb(IsacBitstream* stream, double* sets, int16_t bandwidth);
