// The RTP receive path per packet (header parse, checks, statistics,
// delivery) and the parse of a typical RTCP compound packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/rtp/rtcp_parser.h"
#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_receiver.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/rtp_receive_callbacks.h"

namespace {

// Times three parts of receiving: an audio packet from raw bytes to the payload callback, a walk
// over an RTCP compound packet, and a statistics query. NullSink ends the delivery path and
// returns 0 for each payload, so no decoder cost is counted. The two receiver benchmarks build
// their own receiver and sink before the loop, while the RTCP walk needs only the parser and a
// constant packet.
class NullSink : public vox::RtpDataCallback {
 public:
  int32_t OnReceivedPayloadData(const uint8_t* data, uint16_t size, const vox::RTPHeader* header) override {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(header);
    return 0;
  }
};

void BM_ReceiveAudioPacket(benchmark::State& state) {
  vox::DefaultClock clock;
  vox::RTPReceiver receiver(1, true, &clock, nullptr);
  NullSink sink;
  receiver.SetDataCallback(&sink);
  receiver.RegisterReceivePayload("PCMU", 0, 8000, 1, 64000);
  vox::RTPExtensionMap map;
  map.Register(vox::kRtpExtensionAudioLevel, 1);
  // PCMU with the audio-level extension, 160 payload bytes.
  std::vector<uint8_t> packet = {0x90, 0x00, 0, 0, 0, 0, 0, 0, 0xCA, 0xFE, 0xBA, 0xBE, 0xBE, 0xDE, 0, 1, 0x10, 0x9E, 0, 0};
  packet.resize(packet.size() + 160, 0x55);
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    // A fresh sequence number and timestamp make each packet the next one of a stream rather than
    // a duplicate. The first carries 1 and 160; after 65535 the sequence number wraps to 0, as in
    // a long call.
    vox::AssignUWord16ToBuffer(&packet[2], ++seq);
    vox::AssignUWord32ToBuffer(&packet[4], ts += 160);
    vox::RTPHeader header;
    vox::RTPHeaderParser parser(packet.data(), static_cast<uint32_t>(packet.size()));
    // The header reaches the receiver only if the parse succeeded, since || stops at the first
    // failure.
    if (!parser.Parse(header, &map) ||
        receiver.IncomingRTPPacket(&header, packet.data(), static_cast<uint16_t>(packet.size())) < 0)
      state.SkipWithError("packet refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveAudioPacket);

void BM_ParseRtcpCompound(benchmark::State& state) {
  // SR with one report block, then SDES with a CNAME: what a peer sends every few seconds.
  const uint8_t compound[] = {
      0x81, 200, 0, 12, 0xCA, 0xFE, 0xBA, 0xBE, 0xE0, 0, 0, 1, 0x80, 0, 0, 0, 0, 0, 0x30, 0x39, 0, 0, 0, 50,
      0, 0, 0x1F, 0x40, 0, 0, 0, 5, 25, 0, 1, 2, 0, 1, 0, 9, 0, 0, 0, 77, 0xAA, 0xBB, 0xCC, 0xDD, 0, 1, 0, 0,
      0x81, 202, 0, 4, 0xCA, 0xFE, 0xBA, 0xBE, 1, 9, 'u', 's', 'e', 'r', '@', 'h', 'o', 's', 't', 0, 0, 0};
  for (auto _ : state) {
    vox::RTCPParser parser(compound, sizeof compound, true);
    int elements = 0;
    // First and Next move the parser one element at a time until the not-valid code ends the walk.
    for (int t = parser.First(); t != vox::kRtcpNotValidCode; t = parser.Next()) ++elements;
    // The count guards the measurement: a walk that stopped early would look fast without having
    // read the whole packet.
    if (elements != 4) state.SkipWithError("unexpected walk");
    benchmark::DoNotOptimize(parser.Element());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRtcpCompound);

void BM_ReceiveStatisticsReport(benchmark::State& state) {
  vox::DefaultClock clock;
  vox::RTPReceiver receiver(1, true, &clock, nullptr);
  NullSink sink;
  receiver.SetDataCallback(&sink);
  receiver.RegisterReceivePayload("PCMU", 0, 8000, 1, 64000);
  std::vector<uint8_t> packet = {0x80, 0x00, 0, 1, 0, 0, 0, 0, 0xCA, 0xFE, 0xBA, 0xBE};
  packet.resize(packet.size() + 160, 0x55);
  vox::RTPHeader header;
  vox::RTPHeaderParser(packet.data(), static_cast<uint32_t>(packet.size())).Parse(header);
  // One packet goes in before the loop, so that the statistics are asked of a receiver that has a
  // stream.
  receiver.IncomingRTPPacket(&header, packet.data(), static_cast<uint16_t>(packet.size()));
  for (auto _ : state) {
    vox::RtpReceiveStatistics stats;
    uint32_t missing = 0;
    benchmark::DoNotOptimize(receiver.ReceiveStatistics(&stats, &missing, true));
    benchmark::DoNotOptimize(stats);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveStatisticsReport);

}  // namespace
