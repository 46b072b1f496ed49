// Channels built by the built-in module factory: the engine's own audio
// coding module and UDP transport, exchanging RTP over loopback.
#include "engine/voice/channel_module_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/coding/acm_jbuf.h"
#include "engine/rtp/rtp_rtcp_module.h"
#include "engine/voice/channel.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine.h"
#include "engine/voice/voice_engine_impl.h"
#include "testing/free_port.h"
#include "testing/voice/fake_audio_device.h"
#include "testing/voice/fake_channel_modules.h"

namespace vox::testing {
namespace {

class BuiltInModules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SetChannelModuleFactory(nullptr), nullptr) << "a test left a factory installed";
    engine = VoiceEngine::Create();
    ASSERT_NE(engine, nullptr);
    base = VoEBase::GetInterface(engine);
    ASSERT_NE(base, nullptr);
    device = new FakeAudioDevice();
    ASSERT_EQ(base->Init(device), 0);
  }
  void TearDown() override {
    if (base) base->Release();
    if (engine) VoiceEngine::Delete(engine);
    if (device) device->Release();
  }
  Channel* ChannelOf(int32_t id) {
    ScopedChannel sc(static_cast<VoiceEngineImpl*>(engine)->channel_manager(), id);
    return sc.ChannelPtr();
  }
  // Binds the channel's receive sockets to a free even port on loopback.
  int ListenOnLoopback(int32_t channel) {
    return qorhs::testing::BindFreeEvenPort(
        [&](int port) { return base->SetLocalReceiver(channel, port, -1, "127.0.0.1") == 0; });
  }

  VoiceEngine* engine = nullptr;
  VoEBase* base = nullptr;
  FakeAudioDevice* device = nullptr;
};

TEST_F(BuiltInModules, InstalledFactoryTakesPrecedenceUntilRemoved) {
  EXPECT_EQ(GetChannelModuleFactory(), &BuiltInChannelModuleFactory());
  {
    FakeChannelModuleFactory fakes;
    EXPECT_EQ(GetChannelModuleFactory(), &fakes);
  }
  EXPECT_EQ(GetChannelModuleFactory(), &BuiltInChannelModuleFactory());
}

TEST_F(BuiltInModules, ChannelGetsTheRealCodingModuleWithPcmu) {
  const int ch = base->CreateChannel();
  ASSERT_EQ(ch, 0) << "last error " << base->LastError();
  Channel* channel = ChannelOf(ch);
  ASSERT_NE(channel, nullptr);
  CodecInst codec = {};
  ASSERT_EQ(channel->GetSendCodec(codec), 0);
  EXPECT_STREQ(codec.plname, "PCMU");
  EXPECT_EQ(codec.pltype, 0);
  EXPECT_EQ(codec.plfreq, 8000);

  // The real module refuses what it cannot encode; the channel reports it.
  CodecInst bogus = codec;
  std::strcpy(bogus.plname, "no-such-codec");
  EXPECT_EQ(channel->SetSendCodec(bogus), -1);

  int32_t mode = -1;
  ASSERT_EQ(base->SetJbufPlayoutMode(ch, 2), 0);
  ASSERT_EQ(base->GetJbufPlayoutMode(ch, mode), 0);
  EXPECT_EQ(mode, 2);
  ASSERT_EQ(base->DeleteChannel(ch), 0);
}

TEST_F(BuiltInModules, TwoChannelsExchangeRtpOverLoopback) {
  const int a = base->CreateChannel();
  const int b = base->CreateChannel();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int port = ListenOnLoopback(b);
  ASSERT_NE(port, 0) << "no free loopback port";
  int32_t boundPort = 0;
  int32_t boundRtcp = 0;
  char boundIp[64] = {};
  ASSERT_EQ(base->GetLocalReceiver(b, boundPort, boundRtcp, boundIp), 0);
  EXPECT_EQ(boundPort, port);
  EXPECT_EQ(boundRtcp, port + 1);
  EXPECT_STREQ(boundIp, "127.0.0.1");
  ASSERT_EQ(base->StartReceive(b), 0);
  ASSERT_EQ(base->StartPlayout(b), 0);
  // A sends from its own receive socket (without one the transport would
  // bind the destination port, which B holds on this host).
  const int sourcePort = ListenOnLoopback(a);
  ASSERT_NE(sourcePort, 0) << "no free loopback port";
  ASSERT_EQ(base->SetSendDestination(a, port, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(a), 0);

  // 20 blocks of 10 ms: ten 20 ms PCMU packets of 160 bytes each.
  device->SetCaptureSine(1000, 8000);
  device->Step(20);
  ModuleRtpRtcpImpl* sender = ChannelOf(a)->RtpRtcp();
  ModuleRtpRtcpImpl* receiver = ChannelOf(b)->RtpRtcp();
  uint32_t bytesSent = 0, packetsSent = 0, bytesReceived = 0, packetsReceived = 0;
  ASSERT_EQ(sender->DataCountersRTP(&bytesSent, &packetsSent, nullptr, nullptr), 0);
  EXPECT_EQ(packetsSent, 10u);
  EXPECT_EQ(bytesSent, 10u * 160u);

  // Delivery runs on the transport's socket thread: wait, bounded, for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(receiver->DataCountersRTP(nullptr, nullptr, &bytesReceived, &packetsReceived), 0);
    if (packetsReceived >= packetsSent) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(packetsReceived, packetsSent);
  EXPECT_EQ(bytesReceived, bytesSent);
  EXPECT_EQ(receiver->RemoteSSRC(), sender->SSRC());

  ASSERT_EQ(base->StopSend(a), 0);

  // B's payloads went to its coding module: its playout now carries the
  // decoded tone instead of silence.
  const size_t before = device->Rendered().size();
  device->Step(10);
  const std::vector<int16_t> rendered = device->Rendered();
  int peak = 0;
  for (size_t i = before; i < rendered.size(); ++i) peak = std::max(peak, std::abs(static_cast<int>(rendered[i])));
  EXPECT_GT(peak, 4000);
  ASSERT_EQ(base->StopReceive(b), 0);
  ASSERT_EQ(base->DeleteChannel(a), 0);
  ASSERT_EQ(base->DeleteChannel(b), 0);
}

// The receiving channel's network statistics are its jitter buffer's: frames
// that waited in it, and the concealment once its packets ran out.
TEST_F(BuiltInModules, NetworkStatisticsComeFromTheJitterBuffer) {
  const int a = base->CreateChannel();
  const int b = base->CreateChannel();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int port = ListenOnLoopback(b);
  ASSERT_NE(port, 0) << "no free loopback port";
  ASSERT_NE(ListenOnLoopback(a), 0) << "no free loopback port";
  ASSERT_EQ(base->StartReceive(b), 0);
  ASSERT_EQ(base->StartPlayout(b), 0);
  Channel* receiving = ChannelOf(b);
  ACMNetworkStatistics stats{};
  ASSERT_EQ(receiving->GetNetworkStatistics(stats), 0);
  EXPECT_EQ(stats.meanWaitingMs, -1);  // no frame has waited yet
  EXPECT_EQ(stats.currentBufferMs, 0);

  ASSERT_EQ(base->SetSendDestination(a, port, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(a), 0);
  device->SetCaptureSine(1000, 8000);
  device->Step(20);  // ten 20 ms packets
  ASSERT_EQ(base->StopSend(a), 0);
  ModuleRtpRtcpImpl* receiver = receiving->RtpRtcp();
  uint32_t packetsReceived = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(receiver->DataCountersRTP(nullptr, nullptr, nullptr, &packetsReceived), 0);
    if (packetsReceived >= 10) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(packetsReceived, 10u);
  device->Step(30);  // plays what is left, then conceals

  ASSERT_EQ(receiving->GetNetworkStatistics(stats), 0);
  EXPECT_GE(stats.meanWaitingMs, 0);
  EXPECT_LE(stats.minWaitingMs, stats.medianWaitingMs);
  EXPECT_LE(stats.medianWaitingMs, stats.maxWaitingMs);
  EXPECT_GT(stats.expandRate, 0) << "the buffer ran dry and was concealed";
  EXPECT_LT(stats.currentBufferMs, 10) << "every packet was played";
  ASSERT_EQ(base->StopReceive(b), 0);
  ASSERT_EQ(base->DeleteChannel(a), 0);
  ASSERT_EQ(base->DeleteChannel(b), 0);
}

// The receiving channel goes away while its packets may still be arriving:
// the socket thread must not reach the deleted channel (run under the
// sanitizers).
TEST_F(BuiltInModules, DeletingAReceivingChannelWhilePacketsArrive) {
  const int a = base->CreateChannel();
  const int b = base->CreateChannel();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int port = ListenOnLoopback(b);
  ASSERT_NE(port, 0);
  ASSERT_NE(ListenOnLoopback(a), 0);
  ASSERT_EQ(base->StartReceive(b), 0);
  ASSERT_EQ(base->StartPlayout(b), 0);
  ASSERT_EQ(base->SetSendDestination(a, port, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(a), 0);
  device->SetCaptureSine(440, 8000);
  device->Step(40);
  ASSERT_EQ(base->DeleteChannel(b), 0);
  uint32_t packetsSent = 0;
  ASSERT_EQ(ChannelOf(a)->RtpRtcp()->DataCountersRTP(nullptr, &packetsSent, nullptr, nullptr), 0);
  EXPECT_EQ(packetsSent, 20u);
  device->Step(10);  // A keeps sending to the closed port; the host may refuse some
  ASSERT_EQ(base->DeleteChannel(a), 0);
}

}  // namespace
}  // namespace vox::testing
