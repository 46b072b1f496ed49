// Datagrams from the network into a playing voice channel: each input is a
// run of records (one kind byte, a two-byte length, the bytes), each handed
// to the channel as an RTP or RTCP packet through the network interface, and
// the playout pulls decoded audio after every few packets. Nothing may crash
// or read outside a packet.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/voice/voe_network.h"
#include "engine/voice/voe_rtp_rtcp.h"
#include "engine/voice/voice_engine.h"
#include "testing/voice/fake_audio_device.h"

namespace {

class NullTransport : public vox::Transport {
 public:
  int SendPacket(int, const void*, int length) override { return length; }
  int SendRTCPPacket(int, const void*, int length) override { return length; }
};

struct Call {
  vox::VoiceEngine* engine = vox::VoiceEngine::Create();
  vox::VoEBase* base = vox::VoEBase::GetInterface(engine);
  vox::VoENetwork* network = vox::VoENetwork::GetInterface(engine);
  vox::testing::FakeAudioDevice* device = new vox::testing::FakeAudioDevice(8000);
  NullTransport transport;
  int32_t channel = -1;

  Call() {
    if (base->Init(device) != 0) std::abort();
    channel = base->CreateChannel();
    if (channel < 0 || network->RegisterExternalTransport(channel, transport) != 0 ||
        base->StartReceive(channel) != 0 || base->StartPlayout(channel) != 0 || base->StartSend(channel) != 0)
      std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Call* call = new Call();
  size_t at = 0;
  int packets = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    const size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    const size_t take = length < size - at ? length : size - at;
    // An exact-size copy, so that a read past the packet is caught.
    std::vector<uint8_t> packet(data + at, data + at + take);
    at += take;
    if (kind & 1) {
      call->network->ReceivedRTCPPacket(call->channel, packet.data(), static_cast<int32_t>(packet.size()));
    } else {
      call->network->ReceivedRTPPacket(call->channel, packet.data(), static_cast<int32_t>(packet.size()));
    }
    if (++packets % 4 == 0) call->device->Step(1);
  }
  call->device->Step(1);
  return 0;
}
