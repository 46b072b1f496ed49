// iSAC bandwidth estimator and rate model on synthetic arrival streams
// (timestamps in 16 kHz samples, no real time involved).
#include <gtest/gtest.h>

#include <cmath>

#include "engine/coding/isac/bandwidth_estimator.h"

namespace {

// Feeds one packet of `bytes` bytes, sequence n, sent at n * 16F and
// arriving `late` samples after its send time.
void Packet(IsacBandwidthEstimator* e, int n, int frame_ms, int bytes, uint32_t late = 0, uint32_t base = 1000) {
  const uint32_t send = base + static_cast<uint32_t>(n * 16 * frame_ms);
  VoxIsac_UpdateBandwidthEstimator(e, n, frame_ms, send, send + late, bytes);
}

IsacBandwidthEstimator Wideband() {
  IsacBandwidthEstimator e;
  VoxIsac_InitBandwidthEstimator(&e, 16, 16);
  return e;
}

TEST(IsacBandwidth, FirstNinePacketsOnlyMoveTheTimestamps) {
  IsacBandwidthEstimator e = Wideband();
  const float inverse = e.recBwInv;
  for (int n = 1; n <= 9; ++n) {
    Packet(&e, n, 60, 300);
    EXPECT_EQ(e.updateCount, -9 + n);
    EXPECT_EQ(e.recBwInv, inverse);
    EXPECT_EQ(e.recJitter, 10.0f);
    EXPECT_EQ(e.lastUpdateTs, 1000u + static_cast<uint32_t>(n * 960));
    EXPECT_EQ(e.lastReductionTs, e.lastUpdateTs + 48000u);
    EXPECT_EQ(e.numPacketsReceived, 0);
  }
  // The tenth packet (large, so above the average rate) updates the estimate.
  Packet(&e, 10, 60, 300);
  EXPECT_NE(e.recBwInv, inverse);
  EXPECT_EQ(e.updateCount, 1);
}

TEST(IsacBandwidth, OutOfSequencePacketsNeverUpdate) {
  IsacBandwidthEstimator e = Wideband();
  for (int n = 1; n <= 9; ++n) Packet(&e, n, 60, 300);
  const float inverse = e.recBwInv;
  const float jitter = e.recJitter;
  for (int n = 11; n <= 41; n += 2) {
    Packet(&e, n, 60, 300, static_cast<uint32_t>(n % 5) * 40);
    EXPECT_EQ(e.recBwInv, inverse) << n;
    EXPECT_EQ(e.recJitter, jitter) << n;
  }
  // In sequence again: the estimate moves.
  Packet(&e, 42, 60, 300);
  EXPECT_NE(e.recBwInv, inverse);
}

TEST(IsacBandwidth, LongGapSetsSeventyPercentAndWaits) {
  for (int start : {20000, 12000}) {
    IsacBandwidthEstimator e = Wideband();
    e.recBw = start;
    e.recBwInv = 1.0f / (static_cast<float>(start) + e.recHeaderRate);
    for (int n = 1; n <= 9; ++n) Packet(&e, n, 30, 20);
    const int32_t before = e.recBw;
    // Consecutive sequence numbers, the second 600 ms later than its spacing.
    Packet(&e, 10, 30, 20, 9600);
    EXPECT_EQ(e.recBw, std::max(10000, static_cast<int32_t>(0.7f * static_cast<float>(before)))) << start;
    EXPECT_EQ(e.inWaitPeriod, 55);
    EXPECT_EQ(e.updateCount, 1);
    // While the wait period runs, large packets do not move the estimate.
    const float inverse = e.recBwInv;
    for (int n = 11; n <= 30; ++n) Packet(&e, n, 30, 300, 9600);
    EXPECT_EQ(e.recBwInv, inverse);
    EXPECT_EQ(e.inWaitPeriod, 35);
  }
}

TEST(IsacBandwidth, FiftyOneLatePacketsTriggerTheImmediateSet) {
  IsacBandwidthEstimator e = Wideband();
  for (int n = 1; n <= 9; ++n) Packet(&e, n, 60, 20);
  // Every packet 10 ms (160 samples) later than the one before; small packets
  // keep the regular update out of the way.
  uint32_t late = 0;
  int32_t before = 0;
  for (int n = 10; n <= 60; ++n) {
    late += 160;
    before = e.recBw;
    Packet(&e, n, 60, 20, late);
    if (n < 60) {
      EXPECT_EQ(e.lateCount, n - 9);
    }
  }
  EXPECT_EQ(e.lateCount, 0);
  const float factor = 60.0f / (60.0f + 10.0f);
  const int32_t expected = std::max(10000, static_cast<int32_t>(factor * static_cast<float>(before)));
  EXPECT_NEAR(e.recBw, expected, 1);
  EXPECT_EQ(e.updateCount, 1);
  EXPECT_EQ(e.lateWait, static_cast<int16_t>(51.0f * 160.0f / 16.0f / 30.0f));
}

TEST(IsacBandwidth, QuietLinkDecaysSlowlyOnceTheReductionTimeHasPassed) {
  IsacBandwidthEstimator e = Wideband();
  e.recBw = 40000;
  e.recBwInv = 1.0f / (40000.0f + e.recHeaderRate);
  for (int n = 1; n <= 9; ++n) Packet(&e, n, 60, 20);
  // Small packets, every one on time, for about four seconds: no regular
  // update, only the slow decay after the three-second reduction time.
  for (int n = 10; n <= 75; ++n) Packet(&e, n, 60, 20);
  EXPECT_LT(e.recBw, 40000);
  EXPECT_GT(e.recBw, 36000);
}

TEST(IsacBandwidth, IndexCarriesTheJitterFlagForAWidebandDecoder) {
  IsacBandwidthEstimator e = Wideband();
  e.recBw = 16967;
  e.recBwAvgQ = 16967.3f;
  e.recJitterShortTerm = 0.0f;
  e.recMaxDelay = 30.0f;
  e.recMaxDelayAvgQ = 25.0f;
  int16_t index = -1, jitter = -1;
  VoxIsac_GetDownlinkBwJitIndex(&e, &index, &jitter, 16);
  EXPECT_EQ(jitter, 1);
  EXPECT_EQ(index, 17);

  // Short delay: flag 0, and a super-wideband decoder gets the bare index.
  IsacBandwidthEstimator s;
  VoxIsac_InitBandwidthEstimator(&s, 32, 32);
  s.recBw = 56000;
  s.recMaxDelay = 5.0f;
  s.recMaxDelayAvgQ = 5.0f;
  VoxIsac_GetDownlinkBwJitIndex(&s, &index, &jitter, 32);
  EXPECT_EQ(jitter, 0);
  EXPECT_EQ(index, 23);
}

TEST(IsacBandwidth, UplinkIndexMovesTheSendAverages) {
  IsacBandwidthEstimator e = Wideband();
  ASSERT_EQ(VoxIsac_UpdateUplinkBwImpl(&e, 17, 16), 0);
  EXPECT_FLOAT_EQ(e.sendBandwidthAverage, 0.9f * 20000.0f + 0.1f * 16967.3f);
  EXPECT_FLOAT_EQ(e.sendMaxDelayAverage, 0.9f * 10.0f + 2.5f);
  ASSERT_EQ(VoxIsac_UpdateUplinkBwImpl(&e, 3, 16), 0);
  EXPECT_FLOAT_EQ(e.sendMaxDelayAverage, 0.9f * 11.5f + 0.5f);
  EXPECT_EQ(VoxIsac_UpdateUplinkBwImpl(&e, 24, 16), kIsacErrBandwidthIndex);
  EXPECT_EQ(VoxIsac_UpdateUplinkBwImpl(&e, -1, 16), kIsacErrBandwidthIndex);
  EXPECT_EQ(VoxIsac_UpdateUplinkJitter(&e, 24), kIsacErrBandwidthIndex);
  int32_t rate = 0;
  e.sendBandwidthAverage = 70000.0f;
  VoxIsac_GetUplinkBandwidth(&e, &rate);
  EXPECT_EQ(rate, 56000);
  e.sendBandwidthAverage = 5000.0f;
  VoxIsac_GetUplinkBandwidth(&e, &rate);
  EXPECT_EQ(rate, 10000);
}

TEST(IsacBandwidth, RisingJitterLowersTheReportedRate) {
  IsacBandwidthEstimator e = Wideband();
  e.recBw = 30000;
  e.recJitterShortTerm = 3.0f;
  e.recJitterShortTermAbs = 3.0f;
  EXPECT_EQ(VoxIsac_GetDownlinkBandwidth(&e), static_cast<int32_t>(30000.0f * 0.7f));
  e.recJitterShortTerm = 0.0f;
  EXPECT_EQ(VoxIsac_GetDownlinkBandwidth(&e), 30000);
}

TEST(IsacBandwidth, RateModelFreeThenForcedThenBursts) {
  IsacRateModel m;
  VoxIsac_InitRateModel(&m);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(VoxIsac_GetMinBytes(&m, 40, 480, 32000.0, 10.0, 8), 0) << k;
  for (int k = 0; k < 5; ++k) EXPECT_EQ(VoxIsac_GetMinBytes(&m, 40, 480, 32000.0, 10.0, 8), 75) << k;
  EXPECT_EQ(VoxIsac_GetMinBytes(&m, 40, 480, 32000.0, 10.0, 8), 0);
  // Staying under the bottleneck long enough asks for a burst of larger
  // packets.
  int forced = 0;
  for (int k = 0; k < 40; ++k)
    if (VoxIsac_GetMinBytes(&m, 40, 480, 32000.0, 10.0, 8) > 40) ++forced;
  EXPECT_GT(forced, 0);
  VoxIsac_UpdateRateModel(&m, 40, 480, 32000.0);
  EXPECT_EQ(m.initCounter, 0);
}

TEST(IsacBandwidth, FrameLengthAndNoiseTarget) {
  EXPECT_EQ(VoxIsac_GetNewFrameLength(17999.0, 480), 960);
  EXPECT_EQ(VoxIsac_GetNewFrameLength(18000.0, 480), 480);
  EXPECT_EQ(VoxIsac_GetNewFrameLength(27000.0, 960), 480);
  EXPECT_EQ(VoxIsac_GetNewFrameLength(26999.0, 960), 960);
  EXPECT_EQ(VoxIsac_GetNewFrameLength(19999.0, 320), 480);
  EXPECT_NEAR(VoxIsac_GetSnr(32000.0, 480), -7.64, 1e-9);
  EXPECT_NEAR(VoxIsac_GetSnr(20000.0, 960), -12.4, 1e-9);
  EXPECT_EQ(VoxIsac_GetSnr(32000.0, 100), 0.0);
}

}  // namespace
