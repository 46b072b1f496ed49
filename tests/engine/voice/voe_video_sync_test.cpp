// The video-sync and jitter-buffer statistics interfaces: their codes, the
// playout timestamp of a PCMU call, and the statistics of a lossy link.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "engine/voice/voe_video_sync.h"
#include "tests/engine/voice/voice_call_fixture.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox::testing {
namespace {

// Both interfaces come from the base fixture's engine, which SetUp leaves uninitialised, so a test
// can see the refusals before InitEngine and the channel checks after it.
class VoEVideoSyncTest : public VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    sync = VoEVideoSync::GetInterface(engine);
    stats = VoEJbufStats::GetInterface(engine);
    ASSERT_NE(sync, nullptr);
    ASSERT_NE(stats, nullptr);
  }
  // TearDown runs even when an ASSERT in SetUp has failed, so either pointer may still be null
  // here. Both are released before the base fixture takes the engine down.
  void TearDown() override {
    if (sync) sync->Release();
    if (stats) stats->Release();
    VoiceEngineFixture::TearDown();
  }
  VoEVideoSync* sync = nullptr;
  VoEJbufStats* stats = nullptr;
};

TEST_F(VoEVideoSyncTest, OperationsRefuseBeforeInitAndMissingChannels) {
  int32_t value = 0;
  uint32_t timestamp = 0;
  ModuleRtpRtcpImpl* module = nullptr;
  ACMNetworkStatistics st{};
  // Channel 2 is not created in this test, so the same list serves twice: before InitEngine it
  // must give VE_NOT_INITED, afterwards VE_CHANNEL_NOT_VALID.
  const std::vector<std::function<int32_t()>> ops = {
      [&] { return sync->SetMinimumPlayoutDelay(2, 50); },  [&] { return sync->GetDelayEstimate(2, value); },
      [&] { return sync->SetInitTimestamp(2, 1000); },      [&] { return sync->SetInitSequenceNumber(2, 7); },
      [&] { return sync->GetPlayoutTimestamp(2, timestamp); }, [&] { return sync->GetRtpRtcp(2, module); },
      [&] { return stats->GetNetworkStatistics(2, st); },
  };
  // GetPlayoutBufferSize takes no channel and succeeds once the engine is up, so it stays out of
  // the list.
  EXPECT_EQ(sync->GetPlayoutBufferSize(value), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  for (const auto& op : ops) {
    EXPECT_EQ(op(), -1);
    EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  }
  InitEngine();
  for (const auto& op : ops) {
    EXPECT_EQ(op(), -1);
    EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
  }
  // Preset to -1 so that the 0 below must have been written by the call.
  value = -1;
  EXPECT_EQ(sync->GetPlayoutBufferSize(value), 0);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(base->CreateChannel(), 0);
  EXPECT_EQ(sync->GetRtpRtcp(0, module), 0);
  EXPECT_NE(module, nullptr);
}

// Both interfaces belong to B, the listening end; A only supplies the packets.
class VideoSyncCall : public VoiceCallTest {
 protected:
  void SetUp() override {
    VoiceCallTest::SetUp();
    sync = VoEVideoSync::GetInterface(b.engine);
    stats = VoEJbufStats::GetInterface(b.engine);
    a.UseCodec("PCMU");
    a.StartAll();
    b.StartAll();
  }
  void TearDown() override {
    if (sync) sync->Release();
    if (stats) stats->Release();
    VoiceCallTest::TearDown();
  }
  VoEVideoSync* sync = nullptr;
  VoEJbufStats* stats = nullptr;
};

TEST_F(VideoSyncCall, PlayoutTimestampAdvancesAtTheCodecRate) {
  // One second of audio first, so that playout is under way before the first reading.
  Run(100);
  uint32_t first = 0;
  ASSERT_EQ(sync->GetPlayoutTimestamp(b.channel, first), 0);
  Run(100);
  uint32_t second = 0;
  ASSERT_EQ(sync->GetPlayoutTimestamp(b.channel, second), 0);
  // 100 blocks of 10 ms are 1 s, which is 8000 units of PCMU's 8 kHz clock. The unsigned
  // difference also holds if the timestamp wraps between the readings.
  EXPECT_EQ(second - first, 8000u);
}

// A seeded tenth of A's RTP packets is lost on the way.
TEST_F(VideoSyncCall, LossShowsInTheNetworkStatistics) {
  std::mt19937 random(1234);
  std::bernoulli_distribution lost(0.1);
  // These are the steps of Run(), with the loss put between A's queue and B. 1000 blocks are 10 s
  // of audio.
  for (int block = 0; block < 1000; ++block) {
    a.device->Step(1);
    for (const QueueTransport::Packet& packet : a.wire.Take()) {
      // RTCP is tested first, so reports get through and use up no random draw.
      if (!packet.rtcp && lost(random)) continue;
      if (packet.rtcp) {
        b.network->ReceivedRTCPPacket(b.channel, packet.bytes.data(), static_cast<int32_t>(packet.bytes.size()));
      } else {
        b.network->ReceivedRTPPacket(b.channel, packet.bytes.data(), static_cast<int32_t>(packet.bytes.size()));
      }
    }
    b.device->Step(1);
    Carry(b, a);
    clock->Advance(10);
  }
  ACMNetworkStatistics st{};
  ASSERT_EQ(stats->GetNetworkStatistics(b.channel, st), 0);
  // Rates in Q14: 1638 is 10 %.
  EXPECT_NEAR(st.packetLossRate, 1638, 820);
  EXPECT_GT(st.expandRate, 0);
}

}  // namespace
}  // namespace vox::testing
