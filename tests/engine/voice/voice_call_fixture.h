// Two voice engines with the real channel modules and fake audio devices,
// joined by external transports that queue packets like a network. The test
// thread runs both devices block by block on a virtual clock and carries
// the queued packets across between the blocks.
#pragma once
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/coding/audio_coding_module.h"
#include "engine/voice/channel.h"
#include "engine/voice/channel_manager.h"
#include "engine/voice/voe_network.h"
#include "engine/voice/voe_rtp_rtcp.h"
#include "engine/voice/voice_engine.h"
#include "engine/voice/voice_engine_impl.h"
#include "testing/voice/fake_audio_device.h"

namespace vox::testing {

// An outgoing link: what the channel sends waits here until carried over.
class QueueTransport : public Transport {
 public:
  struct Packet {
    bool rtcp;
    std::vector<uint8_t> bytes;
  };
  int SendPacket(int, const void* data, int length) override { return Push(false, data, length); }
  int SendRTCPPacket(int, const void* data, int length) override { return Push(true, data, length); }
  std::deque<Packet> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::deque<Packet> out;
    out.swap(queue_);
    return out;
  }
  // Every packet sent so far, in order.
  std::vector<Packet> Log() {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
  }
  // While dropping, packets are logged but never delivered.
  void SetDropping(bool drop) {
    std::lock_guard<std::mutex> guard(lock_);
    dropping_ = drop;
  }

 private:
  int Push(bool rtcp, const void* data, int length) {
    std::lock_guard<std::mutex> guard(lock_);
    Packet packet{rtcp, std::vector<uint8_t>(static_cast<const uint8_t*>(data),
                                             static_cast<const uint8_t*>(data) + length)};
    log_.push_back(packet);
    if (!dropping_) queue_.push_back(std::move(packet));
    return length;
  }
  std::mutex lock_;
  std::deque<Packet> queue_;
  std::vector<Packet> log_;
  bool dropping_ = false;
};

struct Endpoint {
  VoiceEngine* engine = nullptr;
  VoEBase* base = nullptr;
  VoENetwork* network = nullptr;
  VoERTP_RTCP* rtp = nullptr;
  FakeAudioDevice* device = nullptr;
  QueueTransport wire;
  int32_t channel = -1;

  void Open(bool external) {
    engine = VoiceEngine::Create();
    ASSERT_NE(engine, nullptr);
    base = VoEBase::GetInterface(engine);
    network = VoENetwork::GetInterface(engine);
    rtp = VoERTP_RTCP::GetInterface(engine);
    device = new FakeAudioDevice(8000);
    ASSERT_EQ(base->Init(device), 0);
    channel = base->CreateChannel();
    ASSERT_GE(channel, 0);
    if (external) {
      ASSERT_EQ(network->RegisterExternalTransport(channel, wire), 0);
    }
  }
  void Close() {
    if (base) {
      base->Terminate();
      base->Release();
    }
    if (network) network->Release();
    if (rtp) rtp->Release();
    if (engine) VoiceEngine::Delete(engine);
    if (device) device->Release();
    base = nullptr;
    network = nullptr;
    rtp = nullptr;
    device = nullptr;
  }
  Channel* Chan() {
    ScopedChannel sc(static_cast<VoiceEngineImpl*>(engine)->channel_manager(), channel);
    return sc.ChannelPtr();
  }
  // Sends with the named codec from the codec database.
  void UseCodec(const char* name, int rate = 8000) {
    CodecInst codec;
    ASSERT_EQ(AudioCodingModule::CodecByName(name, codec, rate, 1), 0) << name;
    ASSERT_EQ(Chan()->SetSendCodec(codec), 0) << name;
  }
  void StartAll() {
    ASSERT_EQ(base->StartReceive(channel), 0);
    ASSERT_EQ(base->StartPlayout(channel), 0);
    ASSERT_EQ(base->StartSend(channel), 0);
  }
};

class VoiceCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_unique<plat::testing::VirtualClock>();
    a.Open(true);
    b.Open(true);
  }
  void TearDown() override {
    a.Close();
    b.Close();
    clock.reset();
  }
  // Carries what `from` sent into `to`.
  static void Carry(Endpoint& from, Endpoint& to) {
    for (const QueueTransport::Packet& packet : from.wire.Take()) {
      if (packet.rtcp) {
        to.network->ReceivedRTCPPacket(to.channel, packet.bytes.data(), static_cast<int32_t>(packet.bytes.size()));
      } else {
        to.network->ReceivedRTPPacket(to.channel, packet.bytes.data(), static_cast<int32_t>(packet.bytes.size()));
      }
    }
  }
  // Runs both devices for the given number of 10 ms blocks.
  void Run(int blocks) {
    for (int i = 0; i < blocks; ++i) {
      a.device->Step(1);
      Carry(a, b);
      b.device->Step(1);
      Carry(b, a);
      clock->Advance(10);
    }
  }

  std::unique_ptr<plat::testing::VirtualClock> clock;
  Endpoint a;
  Endpoint b;
};

// The RTP fields of a packet.
struct RtpFields {
  bool marker;
  int payloadType;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  size_t headerLength;
};

inline RtpFields ParseRtp(const std::vector<uint8_t>& p) {
  RtpFields f{};
  f.marker = (p[1] & 0x80) != 0;
  f.payloadType = p[1] & 0x7F;
  f.sequence = static_cast<uint16_t>(p[2] << 8 | p[3]);
  f.timestamp = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                static_cast<uint32_t>(p[6]) << 8 | p[7];
  f.ssrc = static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 | static_cast<uint32_t>(p[10]) << 8 |
           p[11];
  f.headerLength = 12 + 4u * (p[0] & 0x0F);
  if (p[0] & 0x10) {
    const size_t words = static_cast<size_t>(p[f.headerLength + 2] << 8 | p[f.headerLength + 3]);
    f.headerLength += 4 + 4 * words;
  }
  return f;
}

}  // namespace vox::testing
