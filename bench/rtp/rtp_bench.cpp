// The RTP send path per packet (header, audio level, history, transport) and
// one header parse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/transport.h"

namespace {

// Times sending a 160-byte PCMU frame and parsing one fixed RTP header. NullTransport reports each
// packet as fully sent, so no socket cost enters the send figure, and the sender is set up once
// outside the loop and carries its state from one packet to the next.
class NullTransport : public vox::Transport {
 public:
  int SendPacket(int, const void* data, int length) override {
    benchmark::DoNotOptimize(data);
    return length;
  }
  int SendRTCPPacket(int, const void*, int length) override { return length; }
};

void BM_BuildAndSendAudioPacket(benchmark::State& state) {
  vox::DefaultClock clock;
  NullTransport transport;
  vox::RTPSender sender(1, true, &clock);
  sender.RegisterSendTransport(&transport);
  sender.RegisterPayload("PCMU", 0, 8000, 1, 64000);
  sender.SetAudioLevelIndicationStatus(true, 1);
  sender.SetAudioLevel(30);
  sender.SetStorePacketsStatus(true, 600);
  std::vector<uint8_t> frame(160, 0x55);
  uint32_t ts = 0;
  for (auto _ : state) {
    if (sender.SendOutgoingData(vox::kAudioFrameSpeech, 0, ts, -1, frame.data(), 160, nullptr) != 0)
      state.SkipWithError("send failed");
    // 160 samples at 8000 Hz are 20 ms of audio. The unsigned counter wraps to 0 past 2^32, as RTP
    // timestamps do.
    ts += 160;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndSendAudioPacket);

void BM_ParseHeader(benchmark::State& state) {
  const uint8_t packet[] = {0x91, 0x80, 0x12, 0x34, 0, 0, 3, 32, 0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 7,
                            0xBE, 0xDE, 0,    2,    0x10, 0x9E, 0x22, 0, 1, 0, 0, 0, 0x55, 0x55};
  vox::RTPExtensionMap map;
  // The map ties the IDs 1 and 2 used in the packet's extension to their types; the offset read in
  // the loop depends on the second entry.
  map.Register(vox::kRtpExtensionAudioLevel, 1);
  map.Register(vox::kRtpExtensionTransmissionTimeOffset, 2);
  vox::RTPHeader header;
  for (auto _ : state) {
    vox::RTPHeaderParser parser(packet, sizeof packet);
    benchmark::DoNotOptimize(parser.Parse(header, &map));
    benchmark::DoNotOptimize(header.transmissionTimeOffset);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHeader);

}  // namespace
