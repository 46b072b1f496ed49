// iSAC upper-band LPC parameter transforms: mean removal, intra- and
// inter-vector decorrelation of the LAR vectors (4 values each; 2 vectors at
// bandwidth 12, 4 at bandwidth 16), the gain transform and the uniform
// quantisers. LAR routines return -1 for a bandwidth other than 12 or 16
// (leaving their output untouched), else 0.
#pragma once
#include <cstdint>

int VoxIsac_RemoveLarMeanUb(double* data, int16_t bandwidth);
int VoxIsac_AddLarMeanUb(double* data, int16_t bandwidth);
int VoxIsac_DecorrelateLarIntra(const double* data, double* out, int16_t bandwidth);
int VoxIsac_CorrelateLarIntra(const double* data, double* out, int16_t bandwidth);
int VoxIsac_DecorrelateLarInter(const double* data, double* out, int16_t bandwidth);
int VoxIsac_CorrelateLarInter(const double* data, double* out, int16_t bandwidth);
int VoxIsac_QuantizeLarUb(double* data, int32_t* indices, int16_t bandwidth);
int VoxIsac_DequantizeLarUb(const int32_t* indices, double* out, int16_t bandwidth);

// The six gains of a frame.
int VoxIsac_LpcGainToLogUb(double* gains);
int VoxIsac_DecorrelateLpcGainUb(const double* data, double* out);
int VoxIsac_CorrelateLpcGainUb(const double* data, double* out);
int VoxIsac_QuantizeLpcGainUb(double* data, int32_t* indices);
int VoxIsac_DequantizeLpcGainUb(const int32_t* indices, double* out);
int VoxIsac_LpcGainToLinearUb(double* data);
