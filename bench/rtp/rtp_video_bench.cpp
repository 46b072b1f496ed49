// The video send path for one 30 kB VP8 frame with RED and ULPFEC on, and
// the FEC receive path rebuilding one lost packet per protection group.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "engine/rtp/forward_error_correction.h"
#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/transport.h"

namespace {

// Times FEC from both sides. The send benchmark pushes whole frames through an RTPSender and
// counts what reaches CountingTransport; the receive benchmark skips the sender and passes packets
// straight from an encoder to a decoder. Its preparation runs with the timer paused, so only the
// decoding and the tally of rebuilt packets are timed.
class CountingTransport : public vox::Transport {
 public:
  int SendPacket(int, const void* data, int length) override {
    benchmark::DoNotOptimize(data);
    ++packets;
    return length;
  }
  int SendRTCPPacket(int, const void*, int length) override { return length; }
  // Media and FEC packets both count, RTCP doesn't. The transport is local to the benchmark
  // function, so the count starts at 0 with each run and matches that run's iterations.
  int64_t packets = 0;
};

void BM_SendVp8FrameWithFec(benchmark::State& state) {
  vox::DefaultClock clock;
  CountingTransport transport;
  vox::RTPSender sender(1, false, &clock);
  sender.RegisterSendTransport(&transport);
  sender.RegisterPayload("VP8", 100, 90000, 0, 0);
  sender.SetGenericFECStatus(true, 117, 118);
  vox::FecParameters params;
  params.fecRate = static_cast<int32_t>(state.range(0));
  sender.SetFecParameters(&params, &params);
  std::vector<uint8_t> frame(30000);
  // 131 is odd, so the low byte takes all 256 values before it repeats: 7, 138, 13 and so on.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 131 + 7);
  vox::RTPVideoHeader header{};
  header.vp8.pictureId = 1;
  header.vp8.tl0PicIdx = -1;
  header.vp8.temporalIdx = -1;
  header.vp8.keyIdx = -1;
  uint32_t ts = 0;
  for (auto _ : state) {
    if (sender.SendOutgoingData(vox::kVideoFrameDelta, 100, ts, -1, frame.data(),
                                static_cast<uint32_t>(frame.size()), nullptr, &header) != 0)
      state.SkipWithError("send failed");
    // 3000 ticks of the 90000 Hz clock are one frame at 30 frames per second.
    ts += 3000;
    // The picture ID stays within 15 bits: 32767 is followed by 0, never by a negative number.
    header.vp8.pictureId = static_cast<int16_t>((header.vp8.pictureId + 1) & 0x7FFF);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
  state.counters["packets/frame"] =
      benchmark::Counter(static_cast<double>(transport.packets) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SendVp8FrameWithFec)->Arg(0)->Arg(64)->Arg(255);

void BM_RecoverOneLostPacketPerGroup(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<vox::FecPacket> media(static_cast<size_t>(count));
  std::list<vox::FecPacket*> list;
  for (int i = 0; i < count; ++i) {
    vox::FecPacket& p = media[static_cast<size_t>(i)];
    p.length = 1200;
    // Each packet is filled with its own index, so a rebuild from the wrong packets would give
    // other bytes.
    std::memset(p.data, i, p.length);
    p.data[0] = 0x80;
    p.data[1] = 100;
    list.push_back(&p);
  }
  vox::ForwardErrorCorrection encoder(1);
  vox::ForwardErrorCorrection decoder(2);
  uint16_t seq = 0;
  int64_t rebuilt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Sequence numbers are written before the FEC is generated, because the FEC packets must
    // describe the media as the decoder will see it.
    for (int i = 0; i < count; ++i) vox::AssignUWord16ToBuffer(media[static_cast<size_t>(i)].data + 2, seq + i);
    std::list<vox::FecPacket*> fec;
    encoder.GenerateFEC(list, 64, 0, false, vox::kFecMaskRandom, &fec);
    vox::FecReceivedList received;
    for (int i = 1; i < count; ++i) {  // the first packet is lost
      vox::FecReceivedPacket r;
      r.seqNum = static_cast<uint16_t>(seq + i);
      r.pkt = std::make_shared<vox::FecPacket>(media[static_cast<size_t>(i)]);
      received.push_back(std::move(r));
    }
    for (const vox::FecPacket* f : fec) {
      vox::FecReceivedPacket r;
      // FEC packets take the number after the last media packet. With 8 packets and seq 0, media 1
      // to 7 arrive, 0 is missing and the FEC is numbered 8.
      r.seqNum = static_cast<uint16_t>(seq + count);
      r.ssrc = 1;
      r.isFec = true;
      r.pkt = std::make_shared<vox::FecPacket>(*f);
      received.push_back(std::move(r));
    }
    vox::FecRecoveredList recovered;
    state.ResumeTiming();
    decoder.ProcessReceived(&received, &recovered);
    // The flag adds 1 for a rebuilt packet and 0 for one that merely arrived.
    for (const auto& r : recovered) rebuilt += r->wasRecovered;
    state.PauseTiming();
    // The decoder's state is dropped between groups, outside the timed part, so that each
    // iteration starts alike.
    decoder.Reset(&recovered);
    // Steps over the media and the FEC number: 0, 9, 18 for groups of 8, wrapping at 65536.
    seq = static_cast<uint16_t>(seq + count + 1);
    state.ResumeTiming();
  }
  // Exactly one rebuild per iteration is expected, so a miss can't pass as a fast result.
  if (rebuilt != state.iterations()) state.SkipWithError("a lost packet was not rebuilt");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecoverOneLostPacketPerGroup)->Arg(8)->Arg(24)->Arg(48);

}  // namespace
