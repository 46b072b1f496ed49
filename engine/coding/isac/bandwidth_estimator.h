#pragma once
// iSAC bandwidth estimation: the receive side measures packet arrivals and
// condenses them into a bandwidth index and jitter flag for the far end; the
// send side averages the indices the far end sends into its own send rate.
// The rate model tracks the data still queued at the bottleneck and asks for
// larger packets in short bursts. Time is in samples at 16 kHz.

#include <cstdint>

#include "engine/coding/isac/arith_coder.h"

constexpr int kIsacErrBandwidthIndex = -6240;

struct IsacBandwidthEstimator {
  int32_t prevFrameLength;
  int32_t prevRtpNumber;
  uint32_t prevSendTs;
  uint32_t prevArrivalTs;
  float prevRtpRate;
  uint32_t lastUpdateTs;
  uint32_t lastReductionTs;
  int32_t updateCount;
  int32_t recBw;
  float recBwInv;
  float recBwAvg;
  float recBwAvgQ;
  float recJitter;
  float recJitterShortTerm;
  float recJitterShortTermAbs;
  float recMaxDelay;
  float recMaxDelayAvgQ;
  float recHeaderRate;
  float sendBandwidthAverage;
  float sendMaxDelayAverage;
  int32_t numPacketsReceived;
  int32_t inWaitPeriod;
  uint32_t lastSendTs;
  uint32_t lastArrivalTs;
  uint16_t lateCount;
  float lateSum;
  int16_t lateWait;
};

struct IsacRateModel {
  int32_t prevExceeded;
  int32_t exceededAgo;
  int32_t burstCounter;
  int32_t initCounter;
  double stillBuffered;
};

// Rate levels of the bandwidth indices (wideband 0..11, super-wideband 0..23).
extern const float kIsacWidebandRates[12];
extern const float kIsacSuperWidebandRates[24];

void VoxIsac_InitBandwidthEstimator(IsacBandwidthEstimator* e, int32_t encoder_khz, int32_t decoder_khz);
// `stream` holds the first bytes of the packet.
int VoxIsac_EstimateBandwidth(IsacBandwidthEstimator* e, IsacBitstream* stream, int32_t packet_size,
                              uint16_t rtp_number, uint32_t send_ts, uint32_t arrival_ts, int32_t encoder_khz,
                              int32_t decoder_khz);
int VoxIsac_UpdateBandwidthEstimator(IsacBandwidthEstimator* e, int32_t rtp_number, int32_t frame_ms,
                                     uint32_t send_time, uint32_t arrival_time, int32_t packet_size);
int VoxIsac_UpdateUplinkBwImpl(IsacBandwidthEstimator* e, int16_t index, int32_t encoder_khz);
int VoxIsac_UpdateUplinkJitter(IsacBandwidthEstimator* e, int32_t flag);
void VoxIsac_GetDownlinkBwJitIndex(IsacBandwidthEstimator* e, int16_t* index, int16_t* jitter, int32_t decoder_khz);
int32_t VoxIsac_GetDownlinkBandwidth(const IsacBandwidthEstimator* e);
int32_t VoxIsac_GetUplinkBandwidth(const IsacBandwidthEstimator* e, int32_t* rate);
int32_t VoxIsac_GetUplinkMaxDelay(const IsacBandwidthEstimator* e);

void VoxIsac_InitRateModel(IsacRateModel* model);
int VoxIsac_GetMinBytes(IsacRateModel* model, int stream_size, int frame_samples, double bottleneck,
                        double max_delay, int32_t bandwidth_khz);
void VoxIsac_UpdateRateModel(IsacRateModel* model, int stream_size, int frame_samples, double bottleneck);

int16_t VoxIsac_GetNewFrameLength(double bottleneck, int16_t frame_samples);
double VoxIsac_GetSnr(double bottleneck, int16_t frame_samples);
