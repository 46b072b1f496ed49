#pragma once
// iSAC speech codec: one instance holds a wideband (16 kHz) or super-wideband
// (32 kHz) encoder, a decoder and the bandwidth estimator linking the two
// directions of a call. The encoder takes 10 ms of PCM per call and returns a
// payload once a 30 or 60 ms frame is complete. Operations return -1 on
// failure with the positive error code kept in the instance.

#include <cstdint>

#include "engine/coding/isac/arith_coder.h"
#include "engine/coding/isac/bandwidth_estimator.h"
#include "engine/coding/isac/entropy_coding.h"
#include "engine/coding/isac/filterbank.h"
#include "engine/coding/isac/lpc_analysis.h"
#include "engine/coding/isac/pitch_analysis.h"
#include "engine/coding/isac/pitch_filter.h"
#include "engine/coding/isac/transform.h"

constexpr int kIsacMaxPayloadBytes = 600;

constexpr int16_t kIsacErrWrongMode = 6020;
constexpr int16_t kIsacErrRate = 6030;
constexpr int16_t kIsacErrFrameLengthSetting = 6040;
constexpr int16_t kIsacErrSampleRate = 6050;
constexpr int16_t kIsacErrEncoderNotInit = 6410;
constexpr int16_t kIsacErrCodingMode = 6420;
constexpr int16_t kIsacErrPayloadLimit = 6450;
constexpr int16_t kIsacErrDecoderNotInit = 6610;
constexpr int16_t kIsacErrEmptyPacket = 6620;
constexpr int16_t kIsacErrLengthMismatch = 6730;

struct IsacLowerBandEncoder {
  IsacBitstream stream;
  IsacMaskingState masking;
  IsacSplitBandsState splitBands;
  IsacPitchFilterState pitchFilter;
  IsacPitchAnalysisState pitchAnalysis;
  IsacTransformState transform;
  IsacSavedFrameData saved;
  int32_t bufferIndex;
  int16_t currentFrameSamples;
  float dataBuffer[480];
  int32_t frameNumber;
  double bottleneck;
  int16_t newFrameLength;
  double snr;
  int16_t payloadLimitBytes30;
  int16_t payloadLimitBytes60;
  int16_t maxPayloadBytes;
  int16_t maxRateInBytes;
  int16_t enforceFrameSize;
  int16_t lastBandwidthIndex;
};

struct IsacLowerBandDecoder {
  IsacBitstream stream;
  IsacMaskingState masking;
  IsacMergeBandsState mergeBands;
  IsacPitchFilterState pitchFilter;
  IsacTransformState transform;
};

// Upper band (8-16 kHz of a 32 kHz input), one 30 ms frame per payload.
constexpr int kIsacUbBuffer = 1008;
// Mean LAR vector of the 16 kHz-bandwidth upper band: the first predictor
// vector after a reset.
extern const double kIsacMeanLarUb16[4];
struct IsacSavedUpperBandData {
  int32_t lpcShapeIndex[16];
  double lpcGain[12];
  int32_t lpcGainIndex[12];
  IsacBitstream streamBeforeSpectrum;
  int16_t fftReal[240];
  int16_t fftImag[240];
};

struct IsacUpperBandEncoder {
  IsacBitstream stream;
  IsacMaskingState masking;
  IsacSplitBandsState splitBands;
  IsacTransformState transform;
  IsacSavedUpperBandData saved;
  int32_t bufferIndex;
  float dataBuffer[kIsacUbBuffer];
  double bottleneck;
  int16_t maxPayloadSizeBytes;
  double lastLpcVector[4];
  int16_t bytesUsed;
};

struct IsacUpperBandDecoder {
  IsacBitstream stream;
  IsacMaskingState masking;
  IsacMergeBandsState mergeBands;
  IsacTransformState transform;
};

struct IsacInstance {
  IsacLowerBandEncoder lowerBandEncoder;
  IsacLowerBandDecoder lowerBandDecoder;
  IsacUpperBandEncoder upperBandEncoder;
  IsacUpperBandDecoder upperBandDecoder;
  IsacBandwidthEstimator bandwidthEstimator;
  IsacRateModel rateModel;
  double maxDelay;
  int16_t codingMode;
  int32_t bottleneck;
  int32_t analysisState1[6];
  int32_t analysisState2[6];
  int32_t synthesisState1[6];
  int32_t synthesisState2[6];
  int16_t errorCode;
  int32_t bandwidthKHz;
  int32_t encoderSampRateKHz;
  int32_t decoderSampRateKHz;
  int16_t initFlags;
  int16_t resetFlag8kHz;
  int16_t maxRateBytesPer30Ms;
  int16_t maxPayloadSizeBytes;
};

constexpr int16_t kIsacDecoderInitialised = 1;
constexpr int16_t kIsacEncoderInitialised = 2;

// The instance is one block from the C library heap; release it with free().
int16_t VoxIsac_Create(IsacInstance** instance);
int16_t VoxIsac_EncoderInit(IsacInstance* inst, int16_t coding_mode);
// `payload` (here and in the re-coding operations) must hold
// kIsacMaxPayloadBytes; no payload is ever longer.
int16_t VoxIsac_Encode(IsacInstance* inst, const int16_t* pcm, uint8_t* payload);
int16_t VoxIsac_DecoderInit(IsacInstance* inst);
int16_t VoxIsac_UpdateBwEstimate(IsacInstance* inst, const uint8_t* payload, int32_t payload_size,
                                 uint16_t rtp_number, uint32_t send_ts, uint32_t arrival_ts);
// `pcm` must hold 960 samples at 16 kHz and 1920 at 32 kHz. Of a payload
// over kIsacMaxPayloadBytes the lower band decodes the first
// kIsacMaxPayloadBytes; the rest must be upper-band layers.
int16_t VoxIsac_Decode(IsacInstance* inst, const uint8_t* payload, int16_t length, int16_t* pcm,
                       int16_t* speech_type);
int16_t VoxIsac_DecodeRcu(IsacInstance* inst, const uint8_t* payload, int16_t length, int16_t* pcm,
                          int16_t* speech_type);
int16_t VoxIsac_Control(IsacInstance* inst, int32_t rate, int16_t frame_ms);
int16_t VoxIsac_ControlBwe(IsacInstance* inst, int32_t rate, int16_t frame_ms, int16_t enforce_frame_size);
int16_t VoxIsac_GetDownLinkBwIndex(IsacInstance* inst, int16_t* index, int16_t* jitter);
int16_t VoxIsac_UpdateUplinkBw(IsacInstance* inst, int16_t index);
int16_t VoxIsac_GetUplinkBw(IsacInstance* inst, int32_t* rate);
int16_t VoxIsac_GetNewFrameLen(IsacInstance* inst);
int16_t VoxIsac_GetErrorCode(IsacInstance* inst);
int16_t VoxIsac_SetMaxPayloadSize(IsacInstance* inst, int16_t bytes);
int16_t VoxIsac_SetMaxRate(IsacInstance* inst, int32_t rate);
int16_t VoxIsac_GetRedPayload(IsacInstance* inst, uint8_t* payload);
int16_t VoxIsac_GetNewBitStream(IsacInstance* inst, int16_t index, int16_t jitter, int32_t rate, uint8_t* payload,
                                int16_t redundant);
int16_t VoxIsac_SetEncSampRate(IsacInstance* inst, int32_t khz);
int16_t VoxIsac_SetDecSampRate(IsacInstance* inst, int32_t khz);
int32_t VoxIsac_EncSampRate(const IsacInstance* inst);
// True once VoxIsac_EncoderInit has run on the instance.
bool VoxIsac_EncoderInitialized(const IsacInstance* inst);
int32_t VoxIsac_DecSampRate(const IsacInstance* inst);

// Rate allocation of a total rate into the two bands; -1 above 56000.
int VoxIsac_RateAllocation(int32_t rate, double* lower, double* upper, int32_t* bandwidth_khz);

// Band codecs (inside the instance operations; exposed for tests).
void VoxIsac_ResetLowerBandEncoder(IsacLowerBandEncoder* enc, int32_t encoder_khz, int16_t coding_mode);
void VoxIsac_ResetLowerBandDecoder(IsacLowerBandDecoder* dec);
int VoxIsac_EncodeLb(const float* samples, IsacLowerBandEncoder* enc, int16_t coding_mode, int16_t bandwidth_index);
int VoxIsac_EncodeStoredDataLb(const IsacSavedFrameData* saved, IsacBitstream* stream, int16_t bandwidth_index,
                               float scale);
int VoxIsac_DecodeLb(float* output, IsacLowerBandDecoder* dec, int16_t* frame_samples, int16_t redundant);
void VoxIsac_ResetUpperBandEncoder(IsacUpperBandEncoder* enc, int32_t bandwidth_khz);
void VoxIsac_ResetUpperBandDecoder(IsacUpperBandDecoder* dec);
int VoxIsac_EncodeUb16(const float* samples, IsacUpperBandEncoder* enc, int32_t jitter);
int VoxIsac_EncodeUb12(const float* samples, IsacUpperBandEncoder* enc, int32_t jitter);
int VoxIsac_EncodeStoredDataUb(const IsacSavedUpperBandData* saved, IsacBitstream* stream, int32_t jitter,
                               float scale, int16_t bandwidth);
int VoxIsac_GetRedPayloadUb(const IsacSavedUpperBandData* saved, IsacBitstream* stream, int16_t bandwidth);
// Continue a coder state that has read the jitter and bandwidth flags.
int VoxIsac_DecodeUb16(float* output, IsacUpperBandDecoder* dec, int16_t redundant);
int VoxIsac_DecodeUb12(float* output, IsacUpperBandDecoder* dec, int16_t redundant);
