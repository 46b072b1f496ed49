// iSAC parameter coding: the small payload fields (frame length, bandwidth
// index, jitter and bandwidth flags), the pitch gains and lags of each 30 ms
// block, and the dithered spectrum with its autoregressive envelope.
#pragma once
#include <cstdint>

#include "engine/coding/isac/arith_coder.h"

// Error codes of the decoders and encoders.
constexpr int kIsacErrFrameLength = -6430;
constexpr int kIsacErrBandwidth = -6460;
constexpr int kIsacErrRangeFrameLength = -6630;
constexpr int kIsacErrDecodeFrameLength = -6640;
constexpr int kIsacErrDecodeBandwidthIndex = -6650;
constexpr int kIsacErrDecodePitchGain = -6660;
constexpr int kIsacErrDecodePitchLag = -6670;
constexpr int kIsacErrDecodeLpc = -6680;
constexpr int kIsacErrDecodeSpectrum = -6690;
constexpr int kIsacErrDecodeBandwidthFlag = -6740;
constexpr int kIsacErrRangeBandwidthFlag = -6750;

// What the lower-band encoder keeps of its last frame; arrays hold two 30 ms
// blocks, block 1 used only by 60 ms frames.
struct IsacSavedFrameData {
  int32_t startIndex;
  int32_t frameLength;
  int32_t pitchGainIndex[2];
  double meanGain[2];
  int32_t pitchIndex[8];
  int32_t lpcShapeIndex[216];
  int32_t lpcGainIndex[24];
  double lpcCoeffsLow[156];
  double lpcCoeffsHigh[84];
  int16_t fftReal[480];
  int16_t fftImag[480];
  int16_t avgPitchGain[2];
};

int VoxIsac_EncodeFrameLen(int16_t frame_samples, IsacBitstream* stream);
int VoxIsac_DecodeFrameLen(IsacBitstream* stream, int16_t* frame_samples);
int VoxIsac_EncodeReceiveBw(int16_t index, IsacBitstream* stream);
int VoxIsac_DecodeSendBW(IsacBitstream* stream, int16_t* index);
int VoxIsac_EncodeJitterInfo(int32_t flag, IsacBitstream* stream);
int VoxIsac_DecodeJitterInfo(IsacBitstream* stream, int32_t* flag);
int VoxIsac_EncodeBandwidth(int16_t bandwidth, IsacBitstream* stream);
int VoxIsac_DecodeBandwidth(IsacBitstream* stream, int16_t* bandwidth);

// Gains in Q12, replaced by their quantised values.
int VoxIsac_EncodePitchGain(int16_t* gains, IsacBitstream* stream, IsacSavedFrameData* saved);
int VoxIsac_DecodePitchGain(IsacBitstream* stream, int16_t* gains);
// Lags replaced by their quantised values; the class follows the Q12 gains.
int VoxIsac_EncodePitchLag(double* lags, const int16_t* gains, IsacBitstream* stream, IsacSavedFrameData* saved);
// Codes a saved combined pitch-gain index, and four saved lag indices with
// the tables of the voicing class of `mean_gain`.
int VoxIsac_EncodePitchGainIndex(int32_t index, IsacBitstream* stream);
int VoxIsac_EncodePitchLagIndices(const int32_t* indices, double mean_gain, IsacBitstream* stream);
int VoxIsac_DecodePitchLag(IsacBitstream* stream, const int16_t* gains, double* lags);

// Band selector of the spectrum coder.
enum IsacSpectrumBand : int16_t {
  kIsacSpectrumLowerBand = 0,
  kIsacSpectrumUpper12 = 1,
  kIsacSpectrumUpper16 = 2,
};

// Dither of the lower band seeded with `seed`; 480 values in Q7.
void VoxIsac_DitherLb(int16_t* dither, uint32_t seed, int16_t avg_pitch_gain);
// Dither of the upper bands; 480 values in Q7.
void VoxIsac_DitherUb(int16_t* dither, uint32_t seed);
// 120 power values into 7 correlations.
void VoxIsac_FindCorrelation(const int32_t* power, int32_t* corr);
// Inverse AR power spectrum (Q16) of the Q12 polynomial and gain.
void VoxIsac_FindInvArSpec(const int16_t* ar, int32_t gain, int32_t* curve);
// Quantises and codes the six reflection coefficients (Q15, replaced).
int VoxIsac_EncodeRc(int16_t* rc, IsacBitstream* stream);
int VoxIsac_DecodeRc(IsacBitstream* stream, int16_t* rc);

// Index (0..17) of an envelope gain and its reconstruction level.
int VoxIsac_QuantizeSpecGain(int32_t gain);
int32_t VoxIsac_SpecGainLevel(int index);

int VoxIsac_EncodeSpec(const int16_t* real, const int16_t* imag, int16_t avg_pitch_gain, int16_t band,
                       IsacBitstream* stream);
int VoxIsac_DecodeSpec(IsacBitstream* stream, int16_t avg_pitch_gain, int16_t band, double* real, double* imag);
