// One process step of an RTP/RTCP module, and one compound RTCP packet
// (SR with a report block, SDES, NACK) built by the RTCP sender and walked
// by the RTCP receiver.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/rtp/rtcp_parser.h"
#include "engine/rtp/rtcp_receiver.h"
#include "engine/rtp/rtcp_sender.h"
#include "engine/rtp/rtp_rtcp_module.h"

namespace {

// Times RTCP work with no network underneath. KeepLast reports each packet as fully sent and keeps
// the last RTCP one, which is how the bytes from the sender reach the parser in the same
// iteration. StatsOwner answers the sender with fixed figures, so the statistics behind the
// packets don't vary from one iteration to the next.
class KeepLast : public vox::Transport {
 public:
  int SendPacket(int, const void*, int length) override { return length; }
  int SendRTCPPacket(int, const void* data, int length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    // The bytes are copied because the caller owns the buffer. The vector keeps its capacity, so
    // later packets of the same size cost no allocation.
    last.assign(p, p + length);
    return length;
  }
  std::vector<uint8_t> last;
};

void BM_ModuleProcess(benchmark::State& state) {
  KeepLast transport;
  vox::RtpRtcpModuleConfig config;
  config.outgoingTransport = &transport;
  std::unique_ptr<vox::ModuleRtpRtcpImpl> module(vox::ModuleRtpRtcpImpl::Create(config));
  vox::CodecInst pcmu{0, "PCMU", 8000, 160, 1, 64000};
  module->RegisterSendPayload(pcmu);
  module->SetRTCPStatus(vox::kRtcpCompound);
  module->SetSendingStatus(true);
  module->SetPeriodicDeadOrAliveStatus(true, 1);
  // No media is sent and nothing is fed in, so this is the step of an idle module.
  for (auto _ : state) benchmark::DoNotOptimize(module->Process());
}
BENCHMARK(BM_ModuleProcess);

class StatsOwner : public vox::RtcpOwner {
 public:
  bool ReportBlockStatistics(uint8_t& fl, uint32_t& cl, uint32_t& ext, uint32_t& j, uint32_t& jt) override {
    fl = 12;
    cl = 40;
    ext = 0x10100;
    j = 30;
    jt = 0;
    return true;
  }
  bool LastReceivedSenderReportNtp(uint32_t& s, uint32_t& f, uint32_t& c) override {
    s = 3900000000u;
    f = 0;
    c = 0x12340000;
    return true;
  }
  void BitrateSent(uint32_t& t, uint32_t& v, uint32_t& f, uint32_t& n) override { t = v = f = n = 0; }
  int32_t CurrentSendFrequencyHz() override { return 8000; }
  uint32_t PacketCountSent() override { return 1000; }
  uint32_t ByteCountSent() override { return 160000; }
  int32_t SendPayloadType() override { return 0; }
  int32_t BoundingSet(bool& owner, vox::TMMBRTupleList&) override {
    owner = false;
    return -1;
  }
  uint32_t SendTimeOfSenderReport(uint32_t) override { return 0; }
  int32_t SendReportOnRequest() override { return 0; }
  void HandleNackRequest(uint16_t, const uint16_t*) override {}
  int32_t SetTMMBN(const vox::TMMBRTupleList*) override { return 0; }
};

void BM_CompoundBuildAndParse(benchmark::State& state) {
  vox::DefaultClock clock;
  StatsOwner owner;
  KeepLast transport;
  // Clock, owner and transport are declared before the sender that gets pointers to them, so they
  // are destroyed after it.
  vox::RTCPSender sender(1, true, &clock, &owner);
  sender.SetTransport(&transport);
  sender.SetRTCPStatus(vox::kRtcpCompound);
  sender.SetSSRC(0x1111);
  sender.SetRemoteSSRC(0x2222);
  sender.SetCNAME("user@host.example.org");
  sender.SetSendingStatus(true);
  vox::RTCPReceiver receiver(2, &clock, nullptr);
  // The SSRCs mirror the sender's: its own 0x1111 is remote here, and its remote 0x2222 is local.
  receiver.SetSSRC(0x2222);
  receiver.SetRemoteSSRC(0x1111);
  // A generic NACK item covers one sequence number and the 16 after it, so 100, 101 and 105 share
  // an item and 130 needs a second.
  const uint16_t nack[] = {100, 101, 105, 130};
  for (auto _ : state) {
    // The transport must be called before this returns, or the parser below would walk the packet
    // of the previous iteration.
    sender.SendRTCP(vox::kRtcpNack, 4, nack);
    vox::RTCPPacketSummary summary;
    vox::RTCPParser parser(transport.last.data(), static_cast<uint32_t>(transport.last.size()), true);
    receiver.ProcessCompoundPacket(summary, parser);
    benchmark::DoNotOptimize(summary.packetTypeFlags);
  }
}
BENCHMARK(BM_CompoundBuildAndParse);

}  // namespace
