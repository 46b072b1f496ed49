// iSAC instance operations: settings and their limits, rate allocation,
// error codes and the calling order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "engine/coding/isac_test_util.h"

namespace {

using namespace isac_test;

// Each case gets a new instance, so no limit carries over from the previous one. A rate outside
// the range is moved to the nearest bound and still stored, so -1 means adjusted, not ignored.
TEST(IsacApi, MaxRateAtWideband) {
  struct Case {
    int32_t rate;
    int16_t result;
    int16_t bytes;
  };
  // The byte limit is what 30 ms holds at the given rate, rate * 3 / 800 rounded down: 40000 gives
  // 150 and 53400 gives 200.25, so 200. The 31999 case shows that clamping comes before the
  // conversion, since 31999 itself would give 119 rather than 120.
  const Case cases[] = {{53400, 0, 200}, {53401, -1, 200}, {31999, -1, 120}, {32000, 0, 120}, {40000, 0, 150}};
  for (const Case& c : cases) {
    Instance inst = Make(16, 16, 1);
    EXPECT_EQ(VoxIsac_SetMaxRate(inst.get(), c.rate), c.result) << c.rate;
    EXPECT_EQ(inst->maxRateBytesPer30Ms, c.bytes) << c.rate;
    EXPECT_EQ(inst->lowerBandEncoder.payloadLimitBytes30, c.bytes) << c.rate;
  }
  // At 32 kHz the floor is still 120 bytes, but the ceiling rises to 600, which corresponds to
  // 160000 bit/s.
  Instance sw = Make(32, 32, 1);
  EXPECT_EQ(VoxIsac_SetMaxRate(sw.get(), 20000), -1);
  EXPECT_EQ(sw->maxRateBytesPer30Ms, 120);
  EXPECT_EQ(VoxIsac_SetMaxRate(sw.get(), 170000), -1);
  EXPECT_EQ(sw->maxRateBytesPer30Ms, 600);
  EXPECT_EQ(VoxIsac_SetMaxRate(sw.get(), 80000), 0);
  EXPECT_EQ(sw->maxRateBytesPer30Ms, 300);
}

TEST(IsacApi, MaxPayloadSizeClampsAndReports) {
  Instance inst = Make(16, 16, 1);
  EXPECT_EQ(VoxIsac_SetMaxPayloadSize(inst.get(), 100), -1);
  EXPECT_EQ(inst->maxPayloadSizeBytes, 120);
  EXPECT_EQ(VoxIsac_SetMaxPayloadSize(inst.get(), 500), -1);
  EXPECT_EQ(inst->maxPayloadSizeBytes, 400);
  EXPECT_EQ(VoxIsac_SetMaxPayloadSize(inst.get(), 300), 0);
  EXPECT_EQ(inst->lowerBandEncoder.payloadLimitBytes60, 300);
  // The 30 ms limit stays below the new payload size of 300, so raising the payload size alone
  // does not lift it.
  EXPECT_EQ(inst->lowerBandEncoder.payloadLimitBytes30, 200);
  // Clamping is reported through the return value only; the two -1 results above leave no error
  // code behind.
  EXPECT_EQ(inst->errorCode, 0);
}

TEST(IsacApi, SuperWidebandSplitsThePayloadLimit) {
  struct Case {
    int16_t payload;
    int16_t lower;
  };
  // The lower band's share is not a fixed fraction: 480 of 600 is 80 percent, while 130 of 150 is
  // nearly 87. The upper band's limit is the whole payload size.
  for (const Case& c : {Case{600, 480}, Case{220, 188}, Case{150, 130}}) {
    Instance inst = Make(32, 32, 1);
    VoxIsac_SetMaxPayloadSize(inst.get(), c.payload);
    EXPECT_EQ(inst->lowerBandEncoder.payloadLimitBytes30, c.lower) << c.payload;
    EXPECT_EQ(inst->upperBandEncoder.maxPayloadSizeBytes, c.payload) << c.payload;
  }
}

TEST(IsacApi, RateAllocation) {
  struct Case {
    int32_t rate;
    int32_t bandwidth;
    double lower;
    double upper;
  };
  // One bit/s decides the band: 37999 stays at 8 kHz with the lower band capped at 32000 and
  // nothing above it, while 38000 opens 12 kHz. The two shares are not a split of the total; at
  // 38000 they add up to 54000.
  const Case cases[] = {{38000, 12, 29000, 25000}, {44000, 12, 32000, 29428}, {37999, 8, 32000, 0},
                        {56000, 16, 32000, 31999}, {10000, 8, 10000, 0},        {50000, 16, 31000, 28000}};
  for (const Case& c : cases) {
    // The outputs start at -1, a value no case expects, so an output left unwritten fails the
    // comparison.
    double lower = -1, upper = -1;
    int32_t bandwidth = -1;
    ASSERT_EQ(VoxIsac_RateAllocation(c.rate, &lower, &upper, &bandwidth), 0) << c.rate;
    EXPECT_EQ(bandwidth, c.bandwidth) << c.rate;
    EXPECT_EQ(lower, c.lower) << c.rate;
    EXPECT_EQ(upper, c.upper) << c.rate;
  }
  double lower, upper;
  int32_t bandwidth;
  EXPECT_EQ(VoxIsac_RateAllocation(56001, &lower, &upper, &bandwidth), -1);
}

// In this mode the reported rate follows the configured one, except that 35000 and 47000 drop to
// 32000 and 45000, and 60000 is capped at 56000. Control itself accepts 60000 at 16 kHz.
TEST(IsacApi, UplinkRateMapping) {
  for (auto [set, reported] : std::vector<std::pair<int32_t, int32_t>>{
           {35000, 32000}, {47000, 45000}, {60000, 56000}, {40000, 40000}, {20000, 20000}}) {
    Instance inst = Make(16, 16, 1);
    ASSERT_EQ(VoxIsac_Control(inst.get(), set, 30), 0) << set;
    int32_t rate = 0;
    EXPECT_EQ(VoxIsac_GetUplinkBw(inst.get(), &rate), 0);
    EXPECT_EQ(rate, reported) << set;
  }
  // Channel-adaptive mode reports the averaged far-end indices.
  Instance adaptive = Make(16, 16, 0);
  int32_t rate = 0;
  VoxIsac_GetUplinkBw(adaptive.get(), &rate);
  // No packet has arrived yet, so the average is still at its starting value.
  EXPECT_EQ(rate, 20000);
}

TEST(IsacApi, ControlChecksInOrder) {
  IsacInstance* raw = nullptr;
  ASSERT_EQ(VoxIsac_Create(&raw), 0);
  Instance fresh(raw);
  // Without initialisation Control reports the wrong mode, not a missing encoder, so callers
  // cannot rely on one common code for an instance that is not ready.
  EXPECT_EQ(VoxIsac_Control(fresh.get(), 32000, 30), -1);
  // The code is read straight after the call it belongs to, because the next failure replaces it.
  EXPECT_EQ(VoxIsac_GetErrorCode(fresh.get()), kIsacErrWrongMode);
  uint8_t payload[600];
  const std::vector<int16_t> pcm(320, 0);
  EXPECT_EQ(VoxIsac_Encode(fresh.get(), pcm.data(), payload), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(fresh.get()), kIsacErrEncoderNotInit);
  int16_t out[1920], type;
  EXPECT_EQ(VoxIsac_Decode(fresh.get(), payload, 10, out, &type), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(fresh.get()), kIsacErrDecoderNotInit);
  EXPECT_EQ(VoxIsac_GetRedPayload(fresh.get(), payload), -1);
  EXPECT_EQ(VoxIsac_EncoderInit(fresh.get(), 2), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(fresh.get()), kIsacErrCodingMode);
  EXPECT_EQ(VoxIsac_SetEncSampRate(fresh.get(), 48), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(fresh.get()), kIsacErrSampleRate);

  Instance inst = Make(16, 16, 1);
  EXPECT_EQ(VoxIsac_Control(inst.get(), 9000, 30), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(inst.get()), kIsacErrRate);
  // The rate is checked first and kept when valid, even if the frame length
  // then fails.
  EXPECT_EQ(VoxIsac_Control(inst.get(), 24000, 20), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(inst.get()), kIsacErrFrameLengthSetting);
  EXPECT_EQ(inst->lowerBandEncoder.bottleneck, 24000.0);
  EXPECT_EQ(VoxIsac_ControlBwe(inst.get(), 20000, 30, 0), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(inst.get()), kIsacErrWrongMode);
  EXPECT_EQ(VoxIsac_Decode(inst.get(), payload, 0, out, &type), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(inst.get()), kIsacErrEmptyPacket);
  // Index 24 is one past the highest, 23.
  EXPECT_EQ(VoxIsac_UpdateUplinkBw(inst.get(), 24), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(inst.get()), 6240);

  Instance sw = Make(32, 32, 1);
  EXPECT_EQ(VoxIsac_Control(sw.get(), 56001, 30), -1);
  // At 32 kHz, 60 ms frames are possible only while the rate keeps the band at 8 kHz. 45000 is
  // above the 38000 threshold and is refused; 30000 is below it and passes.
  EXPECT_EQ(VoxIsac_Control(sw.get(), 45000, 60), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(sw.get()), kIsacErrFrameLengthSetting);
  EXPECT_EQ(VoxIsac_Control(sw.get(), 30000, 60), 0);
  EXPECT_EQ(sw->bandwidthKHz, 8);
}

TEST(IsacApi, FrameLengthsAndSampleRates) {
  Instance sw = Make(32, 32, 0);
  // Lengths are in samples, so 960 means 30 ms at 32 kHz but 60 ms at 16 kHz.
  EXPECT_EQ(VoxIsac_GetNewFrameLen(sw.get()), 960);
  EXPECT_EQ(VoxIsac_ControlBwe(sw.get(), 0, 60, 0), -1);
  Instance wb = Make(16, 16, 0);
  EXPECT_EQ(VoxIsac_GetNewFrameLen(wb.get()), 960);
  EXPECT_EQ(VoxIsac_ControlBwe(wb.get(), 0, 30, 1), 0);
  EXPECT_EQ(VoxIsac_GetNewFrameLen(wb.get()), 480);
  EXPECT_EQ(VoxIsac_ControlBwe(wb.get(), 0, 40, 1), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(wb.get()), kIsacErrFrameLengthSetting);
  // Switching the running encoder to 32 kHz.
  EXPECT_EQ(VoxIsac_SetEncSampRate(wb.get(), 32), 0);
  EXPECT_EQ(VoxIsac_EncSampRate(wb.get()), 32);
  EXPECT_EQ(wb->bandwidthKHz, 16);
  // The frame is still 30 ms long; its sample count doubles from 480 with the sampling rate.
  EXPECT_EQ(VoxIsac_GetNewFrameLen(wb.get()), 960);
  EXPECT_EQ(VoxIsac_SetEncSampRate(wb.get(), 16), 0);
  EXPECT_EQ(wb->bandwidthKHz, 8);
  EXPECT_EQ(wb->maxPayloadSizeBytes, 400);
}

TEST(IsacApi, BandwidthUpdateReadsTheFarEndIndex) {
  // The sender's decoder has seen nothing: its receive estimate (20000 bit/s
  // at 16 kHz) is what its payloads carry.
  Instance sender = Make(16, 16, 1);
  ASSERT_EQ(VoxIsac_Control(sender.get(), 32000, 30), 0);
  const std::vector<int16_t> x = Voiced(16000, 4800);
  uint8_t payload[kIsacMaxPayloadBytes];
  int16_t n = 0;
  // Encode takes 160 samples, 10 ms, per call and returns 0 until a packet is complete, so the
  // loop ends at the first payload.
  for (size_t pos = 0; n == 0 && pos + 160 <= x.size(); pos += 160) n = VoxIsac_Encode(sender.get(), x.data() + pos, payload);
  ASSERT_GT(n, 0);

  Instance receiver = Make(16, 16, 0);
  const float before = receiver->bandwidthEstimator.sendBandwidthAverage;
  ASSERT_EQ(VoxIsac_UpdateBwEstimate(receiver.get(), payload, n, 1, 0, 0), 0);
  // The average moves only because the index stands for a quantised rate other than exactly 20000.
  // With a weight of 0.1, an index for 16967.3 would bring 20000 to about 19696.7.
  EXPECT_NE(receiver->bandwidthEstimator.sendBandwidthAverage, before);
  EXPECT_EQ(receiver->bandwidthEstimator.lastSendTs, 0u);

  // Short packets are read as far as they go; empty ones and an
  // uninitialised decoder are refused.
  EXPECT_EQ(VoxIsac_UpdateBwEstimate(receiver.get(), payload, 0, 2, 480, 480), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(receiver.get()), kIsacErrEmptyPacket);
  const uint8_t one[1] = {0xFF};
  VoxIsac_UpdateBwEstimate(receiver.get(), one, 1, 2, 480, 480);
  IsacInstance* raw = nullptr;
  ASSERT_EQ(VoxIsac_Create(&raw), 0);
  Instance fresh(raw);
  // The payload is the one accepted above, so only the missing decoder initialisation can cause
  // the refusal.
  EXPECT_EQ(VoxIsac_UpdateBwEstimate(fresh.get(), payload, n, 1, 0, 0), -1);
  EXPECT_EQ(VoxIsac_GetErrorCode(fresh.get()), kIsacErrDecoderNotInit);
}

}  // namespace
