// The module's configuration and forwarding operations: packet sizes and
// transport overhead, the video settings, audio forwards (telephone events,
// RED, audio level), RTX resends, pacing, data counters, statistics of a
// module without a data callback, and default modules with children
// (fan-out and simulcast). Modules run on the virtual clock and are wired
// directly to each other.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/rtp/rtp_rtcp_module.h"
#include "rtcp_test_util.h"
#include "rtp_test_util.h"

namespace rtp_rtcp_module_ops_test {
namespace {

using namespace vox;
using rtcp_test::Bytes;

// Payload type numbers shared by the tests. In kPcmuCodec, 160 samples at 8000 Hz are 20 ms of
// sound, the step Frames advances the clock by; at one byte a sample that is 160 bytes a frame, or
// 64000 bit/s.
constexpr int8_t kPcmu = 0;
constexpr int8_t kVp8 = 100;
const CodecInst kPcmuCodec{kPcmu, "PCMU", 8000, 160, 1, 64000};

// Keeps RTP and RTCP apart and hands each packet on to a peer module at once
// (unless the drop rule says no).
class Wire : public Transport {
 public:
  // The bytes are copied first, so the record stays valid after the call returns. A packet that
  // the drop rule discards is still recorded in rtp, and the full length is returned, so the
  // sending module sees no difference between a lost and a delivered packet.
  int SendPacket(int, const void* data, int length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    Bytes b(p, p + length);
    {
      std::lock_guard<std::mutex> guard(lock_);
      rtp.push_back(b);
    }
    // The lock is released by now, and must be: delivery is a plain nested call, and a peer that
    // answers at once can make the sender send on this same Wire again. With the non-recursive
    // mutex still held, that would deadlock.
    if (peer != nullptr && !(drop && drop(b))) peer->IncomingPacket(b.data(), static_cast<uint16_t>(b.size()));
    return length;
  }
  // Same path as SendPacket, but the drop rule is not asked: simulated loss hits RTP alone, and
  // reports and NACKs get through.
  int SendRTCPPacket(int, const void* data, int length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    Bytes b(p, p + length);
    {
      std::lock_guard<std::mutex> guard(lock_);
      rtcp.push_back(b);
    }
    if (peer != nullptr) peer->IncomingPacket(b.data(), static_cast<uint16_t>(b.size()));
    return length;
  }
  // For tests with running threads. The single-threaded tests read rtp and rtcp directly, without
  // the lock.
  size_t RtpCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return rtp.size();
  }
  // Not owned. While it is null, packets are recorded and go no further.
  ModuleRtpRtcpImpl* peer = nullptr;
  // Asked once for each RTP packet when a peer is set, in sending order, so a rule may count its
  // calls to pick the packet to lose.
  std::function<bool(const Bytes&)> drop;
  std::vector<Bytes> rtp, rtcp;

 private:
  std::mutex lock_;
};

class Sink : public RtpDataCallback {
 public:
  // The three vectors grow together, so one index describes one received packet in all of them.
  // Arrival order is kept, which lets a test see a resent packet come in last.
  int32_t OnReceivedPayloadData(const uint8_t* data, uint16_t length, const RTPHeader* h) override {
    seqs.push_back(h->sequenceNumber);
    payloads.emplace_back(data, data + length);
    offsets.push_back(h->transmissionTimeOffset);
    return 0;
  }
  std::vector<int32_t> offsets;
  std::vector<uint16_t> seqs;
  std::vector<Bytes> payloads;
};

// Reads a big-endian value: 12 34 56 78 in hex gives 0x12345678. The first byte is widened to
// unsigned before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed
// int. The caller must make sure that four bytes are there.
uint32_t Read32(const Bytes& b, size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

// Fixture that builds modules on one shared virtual clock. Time stands still unless a test or
// Frames advances it, so timing checks can be exact. Modules hold a pointer to clock_; the tests
// keep them in local variables, which are gone before the fixture's members.
class ModuleOps : public ::testing::Test {
 protected:
  // Audio modules come back with PCMU registered in both directions. Video modules have no payload
  // type yet, so a test must register one before it sends. Passing a parent makes the new module a
  // child of that default module. The checks are EXPECT because ASSERT needs a function returning
  // void.
  std::unique_ptr<ModuleRtpRtcpImpl> Make(bool audio, Wire* out, RtpDataCallback* data = nullptr,
                                          ModuleRtpRtcpImpl* parent = nullptr) {
    RtpRtcpModuleConfig c;
    c.id = ++ids_;
    c.audio = audio;
    c.clock = &clock_;
    c.defaultModule = parent;
    c.outgoingTransport = out;
    c.incomingData = data;
    std::unique_ptr<ModuleRtpRtcpImpl> m(ModuleRtpRtcpImpl::Create(c));
    if (audio) {
      EXPECT_EQ(m->RegisterSendPayload(kPcmuCodec), 0);
      EXPECT_EQ(m->RegisterReceivePayload(kPcmuCodec), 0);
    }
    return m;
  }
  // Rates are in kbit/s. Without a streams list the codec has zero simulcast streams; otherwise
  // each entry becomes the maximum of the stream at the same index.
  static VideoCodec Vp8(uint32_t maxKbit, std::vector<uint32_t> streams = {}) {
    VideoCodec v;
    v.codecType = kVideoCodecVP8;
    std::strcpy(v.plName, "VP8");
    v.plType = kVp8;
    v.maxBitrate = maxKbit;
    v.numberOfSimulcastStreams = static_cast<uint8_t>(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) v.simulcastStream[i].maxBitrate = streams[i];
    return v;
  }
  // Sends count frames, 20 ms apart, moving the clock before each one. ts_ lives in the fixture,
  // so timestamps go on rising over several calls. A failed ASSERT here leaves just this helper,
  // not the calling test.
  void Frames(ModuleRtpRtcpImpl* m, int count, uint32_t size = 160) {
    std::vector<uint8_t> frame(size, 0x5A);
    for (int i = 0; i < count; ++i) {
      vclock_.Advance(20);
      ASSERT_EQ(m->SendOutgoingData(kAudioFrameSpeech, kPcmu, ts_ += 160, -1, frame.data(), size), 0);
    }
  }

  plat::testing::VirtualClock vclock_{100000};
  DefaultClock clock_;
  int ids_ = 0;
  uint32_t ts_ = 0;
};

TEST_F(ModuleOps, TransportOverheadAndMtuSetThePacketSize) {
  Wire w;
  auto m = Make(true, &w);
  // A 1500-byte MTU less 28 bytes: 20 for the IPv4 header and 8 for UDP.
  EXPECT_EQ(m->MaxPayloadLength(), 1472);
  EXPECT_EQ(m->SetTransportOverhead(false, false, 0), 0);  // 28 already
  EXPECT_EQ(m->MaxPayloadLength(), 1472);
  // IPv6 takes 40 bytes and TCP 20, so the room is 1500 - 60 = 1440.
  EXPECT_EQ(m->SetTransportOverhead(true, true, 0), 0);
  EXPECT_EQ(m->MaxPayloadLength(), 1440);
  // The data room also leaves out the 12-byte fixed RTP header. Each CSRC set below costs 4 more
  // bytes, so two of them give 1440 - 12 - 8 = 1420.
  EXPECT_EQ(m->MaxDataPayloadLength(), 1440 - 12);
  const uint32_t csrcs[2] = {11, 22};
  ASSERT_EQ(m->SetCSRCs(csrcs, 2), 0);
  EXPECT_EQ(m->MaxDataPayloadLength(), 1440 - 12 - 8);

  EXPECT_EQ(m->SetMaxTransferUnit(1501), -1);
  EXPECT_EQ(m->SetMaxTransferUnit(127), -1);  // 67 bytes of payload are refused
  // The two refused calls left the earlier MTU in force.
  EXPECT_EQ(m->MaxPayloadLength(), 1440);
  EXPECT_EQ(m->SetMaxTransferUnit(1000), 0);
  EXPECT_EQ(m->MaxPayloadLength(), 1000 - 60);
  EXPECT_EQ(m->SetTransportOverhead(false, false, 10), 0);  // 38: 22 bytes more room
  EXPECT_EQ(m->MaxPayloadLength(), 1000 - 38);
}

TEST_F(ModuleOps, VideoSettingsLiveInTheVideoSender) {
  Wire wv, wa;
  auto video = Make(false, &wv);
  auto audio = Make(true, &wa);
  ASSERT_EQ(video->RegisterSendPayload(Vp8(500)), 0);
  // The send codec type is that of the payload type last sent.
  EXPECT_EQ(video->SendVideoCodecType(), kRtpGenericVideo);
  // An empty frame has no payload, yet it is enough to make VP8 the type last sent.
  ASSERT_EQ(video->SendOutgoingData(kFrameEmpty, kVp8, 0, -1, nullptr, 0), 0);
  EXPECT_EQ(video->SendVideoCodecType(), kRtpVp8Video);
  EXPECT_EQ(audio->SendVideoCodecType(), kRtpGenericVideo);

  EXPECT_EQ(video->SelectiveRetransmissions(), 2);
  EXPECT_EQ(video->SetSelectiveRetransmissions(5), 0);
  EXPECT_EQ(video->SelectiveRetransmissions(), 5);
  // An audio module has no video sender to ask, so the video getters and setters answer -1 here
  // and below.
  EXPECT_EQ(audio->SelectiveRetransmissions(), -1);
  EXPECT_EQ(audio->SetSelectiveRetransmissions(5), -1);

  const uint16_t room = video->MaxDataPayloadLength();
  EXPECT_EQ(room, 1472 - 12);
  ASSERT_EQ(video->SetGenericFECStatus(true, 96, 97), 0);
  bool on = false;
  uint8_t red = 0, fec = 0;
  ASSERT_EQ(video->GenericFECStatus(on, red, fec), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(red, 96);
  EXPECT_EQ(fec, 97);
  // FEC takes 19 bytes of every packet's room: 1460 - 19 = 1441. RTX then takes 2 more, for the
  // original sequence number put before a resent payload, which leaves 1439.
  EXPECT_EQ(video->MaxDataPayloadLength(), room - 19);
  ASSERT_EQ(video->SetRTXSendStatus(true, true, 0x1234), 0);
  EXPECT_EQ(video->MaxDataPayloadLength(), room - 19 - 2);
  FecParameters delta, key;
  key.fecRate = 100;
  EXPECT_EQ(video->SetFecParameters(&delta, &key), 0);
  EXPECT_EQ(video->SetFecParameters(nullptr, &key), -1);
  EXPECT_EQ(audio->SetGenericFECStatus(true, 96, 97), -1);
  EXPECT_EQ(audio->SetFecParameters(&delta, &key), -1);

  int8_t pt = -1;
  ASSERT_EQ(video->RegisterReceivePayload(Vp8(500)), 0);
  // The lookup uses a codec with bitrate 0 although 500 was registered, so a different rate does
  // not prevent the match.
  ASSERT_EQ(video->ReceivePayloadType(Vp8(0), &pt), 0);
  EXPECT_EQ(pt, kVp8);
  ASSERT_EQ(audio->ReceivePayloadType(kPcmuCodec, &pt), 0);
  EXPECT_EQ(pt, kPcmu);
}

TEST_F(ModuleOps, KeyFrameRequestInsideTheStream) {
  Wire wv, wa;
  auto video = Make(false, &wv);
  auto audio = Make(true, &wa);
  // Method 1 is the default: an 8-byte full intra request with our SSRC.
  ASSERT_EQ(video->RequestKeyFrame(), 0);
  // The request is found among the RTP packets: it goes out through SendPacket and not as RTCP.
  ASSERT_EQ(wv.rtp.size(), 1u);
  const Bytes& fir = wv.rtp[0];
  ASSERT_EQ(fir.size(), 8u);
  // 0x80 is version 2 with no other bits set, and 0xC0 is packet type 192. The length field of 1
  // counts 32-bit words after the first, so the packet has (1 + 1) * 4 = 8 bytes.
  EXPECT_EQ(fir[0], 0x80);
  EXPECT_EQ(fir[1], 0xC0);
  EXPECT_EQ(fir[2], 0x00);
  EXPECT_EQ(fir[3], 0x01);
  EXPECT_EQ(Read32(fir, 4), video->SSRC());
  EXPECT_EQ(audio->RequestKeyFrame(), -1);
  EXPECT_TRUE(wa.rtp.empty());
}

TEST_F(ModuleOps, BoundingSetIsCappedAtTheVideoCodecMaximum) {
  struct Case {
    bool audio;
    uint32_t expectKbit;
  };
  // The set asks for 300 kbit/s. The video module's codec allows 200, so min(300, 200) = 200 goes
  // out; the audio module has no video maximum and passes 300 on.
  for (const Case c : {Case{false, 200}, Case{true, 300}}) {
    Wire w;
    auto m = Make(c.audio, &w);
    if (!c.audio) {
      ASSERT_EQ(m->RegisterSendPayload(Vp8(200)), 0);
    }
    ASSERT_EQ(m->SetRTCPStatus(kRtcpCompound), 0);
    TMMBRTupleList set;
    set.Reserve(1);
    set.AddEntry(300, 40, 0x7777);
    ASSERT_EQ(m->SetTMMBN(&set), 0);
    ASSERT_EQ(m->SendRTCP(kRtcpReport), 0);
    ASSERT_EQ(w.rtcp.size(), 1u);
    // The rate is checked inside the loop, so without this flag a report lacking the item would
    // pass unnoticed.
    bool found = false;
    for (const auto& e : rtcp_test::Walk(w.rtcp[0]))
      if (e.type == kRtcpRtpfbTmmbnItemCode) {
        found = true;
        EXPECT_EQ(e.packet.TMMBRItem.MaxTotalMediaBitRate, c.expectKbit) << "audio " << c.audio;
      }
    EXPECT_TRUE(found);
  }
}

TEST_F(ModuleOps, ReceiverWithoutDataCallbackStillReports) {
  Wire aOut, bOut;
  auto a = Make(true, &aOut);
  auto b = Make(true, &bOut);  // no data callback
  aOut.peer = b.get();
  bOut.peer = a.get();
  ASSERT_EQ(a->SetRTCPStatus(kRtcpCompound), 0);
  ASSERT_EQ(b->SetRTCPStatus(kRtcpCompound), 0);
  ASSERT_EQ(a->SetSendingStatus(true), 0);
  int sent = 0;
  // Packets 4, 14, ... 94, counted from 0, are lost. The last one, 99, arrives and shows the
  // receiver the end of the sequence; a loss after the highest number received could not be
  // counted yet.
  aOut.drop = [&](const Bytes&) { return sent++ % 10 == 4; };  // 10 of 100, not the last
  Frames(a.get(), 100);

  ASSERT_EQ(b->SendRTCP(kRtcpReport), 0);
  ASSERT_FALSE(bOut.rtcp.empty());
  bool block = false;
  for (const auto& e : rtcp_test::Walk(bOut.rtcp.back()))
    if (e.type == kRtcpReportBlockItemCode) {
      block = true;
      EXPECT_EQ(e.packet.ReportBlockItem.SSRC, a->SSRC());
      EXPECT_EQ(e.packet.ReportBlockItem.CumulativeNumOfPacketsLost, 10u);
    }
  EXPECT_TRUE(block);
  std::vector<RTCPReportBlock> blocks;
  // The wire handed b's report to a inside SendRTCP, so the same loss figure can be read from the
  // sender's side right away.
  ASSERT_EQ(a->RemoteRTCPStat(&blocks), 0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].cumulativeLost, 10u);
}

TEST_F(ModuleOps, DataCountersResetWithoutDisturbingLoss) {
  Wire aOut, bOut;
  Sink sink;
  auto a = Make(true, &aOut);
  auto b = Make(true, &bOut, &sink);
  aOut.peer = b.get();
  Frames(a.get(), 20);
  uint32_t bytesSent = 0, packetsSent = 0, bytesReceived = 0, packetsReceived = 0;
  ASSERT_EQ(b->DataCountersRTP(nullptr, nullptr, &bytesReceived, &packetsReceived), 0);
  EXPECT_EQ(packetsReceived, 20u);
  // Only payload is counted here: 20 * 160 = 3200 bytes, without the 12-byte headers.
  EXPECT_EQ(bytesReceived, 20u * 160);

  EXPECT_EQ(b->ResetReceiveDataCountersRTP(), 0);
  ASSERT_EQ(b->DataCountersRTP(nullptr, nullptr, &bytesReceived, &packetsReceived), 0);
  EXPECT_EQ(packetsReceived, 0u);
  EXPECT_EQ(bytesReceived, 0u);
  Frames(a.get(), 5);
  ASSERT_EQ(b->DataCountersRTP(nullptr, nullptr, &bytesReceived, &packetsReceived), 0);
  EXPECT_EQ(packetsReceived, 5u);
  EXPECT_EQ(bytesReceived, 5u * 160);
  // Loss figures still see all 25 packets arrive.
  uint8_t fraction = 99;
  // The start values of 99 are wrong on purpose, so the zeros expected below must have been
  // written by the call.
  uint32_t cumulative = 99, extended = 0;
  ASSERT_EQ(b->StatisticsRTP(&fraction, &cumulative, &extended, nullptr, nullptr), 0);
  EXPECT_EQ(fraction, 0);
  EXPECT_EQ(cumulative, 0u);

  ASSERT_EQ(a->DataCountersRTP(&bytesSent, &packetsSent, nullptr, nullptr), 0);
  EXPECT_EQ(packetsSent, 25u);
  EXPECT_EQ(a->ResetSendDataCountersRTP(), 0);
  ASSERT_EQ(a->DataCountersRTP(&bytesSent, &packetsSent, nullptr, nullptr), 0);
  EXPECT_EQ(packetsSent, 0u);
  EXPECT_EQ(bytesSent, 0u);
  // The packet count getter reads zero after the same reset.
  EXPECT_EQ(a->PacketCountSent(), 0u);
}

TEST_F(ModuleOps, AudioForwards) {
  Wire aOut, bOut;
  Sink sink;
  auto a = Make(true, &aOut);
  auto b = Make(true, &bOut, &sink);
  aOut.peer = b.get();

  // Audio level: the extension block follows the header, speech sets 0x80.
  ASSERT_EQ(a->SetRTPAudioLevelIndicationStatus(true, 3), 0);
  ASSERT_EQ(b->SetRTPAudioLevelIndicationStatus(true, 3), 0);
  ASSERT_EQ(a->SetAudioLevel(30), 0);
  // The level has 7 bits, so 127 is the largest value accepted.
  EXPECT_EQ(a->SetAudioLevel(128), -1);
  bool on = false;
  uint8_t id = 0;
  ASSERT_EQ(a->GetRTPAudioLevelIndicationStatus(on, id), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(id, 3);
  Frames(a.get(), 1);
  ASSERT_EQ(aOut.rtp.size(), 1u);
  // This refers into the recorded vector, so it must not be used once more packets are sent or the
  // vector is cleared.
  const Bytes& p = aOut.rtp[0];
  // Bit 0x10 says that an extension follows. With no CSRCs it starts at byte 12 with 0xBEDE, the
  // mark of one-byte element headers. Byte 16 holds id 3 in its upper half and the length less one
  // in the lower, so 0x30 means one data byte. That byte is 0x80 for speech plus level 30: 0x9E.
  EXPECT_EQ(p[0] & 0x10, 0x10);
  EXPECT_EQ(p[12], 0xBE);
  EXPECT_EQ(p[13], 0xDE);
  EXPECT_EQ(p[16], 0x30);
  EXPECT_EQ(p[17], 0x9E);
  ASSERT_EQ(sink.payloads.size(), 1u);
  // The receiver has taken the extension off; the sink gets the bare audio.
  EXPECT_EQ(sink.payloads[0], Bytes(160, 0x5A));
  ASSERT_EQ(a->SetRTPAudioLevelIndicationStatus(false, 3), 0);

  // RED payload type.
  ASSERT_EQ(a->SetSendREDPayloadType(117), 0);
  int8_t redPt = 0;
  ASSERT_EQ(a->SendREDPayloadType(redPt), 0);
  EXPECT_EQ(redPt, 117);

  // Telephone events go out on their own payload type and end by themselves.
  const CodecInst events{101, "telephone-event", 8000, 160, 1, 0};
  ASSERT_EQ(a->RegisterSendPayload(events), 0);
  ASSERT_EQ(a->SetAudioPacketSize(160), 0);
  // Event 5 lasting 100 ms at level 10. The call queues it, and the audio frames sent afterwards
  // drive it.
  ASSERT_EQ(a->SendTelephoneEventOutband(5, 100, 10), 0);
  aOut.rtp.clear();
  Frames(a.get(), 1);
  int8_t key = -1;
  EXPECT_TRUE(a->SendTelephoneEventActive(key));
  EXPECT_EQ(key, 5);
  // Another 400 ms of frames, far past the 100 ms of the event.
  Frames(a.get(), 20);
  EXPECT_FALSE(a->SendTelephoneEventActive(key));
  int eventPackets = 0;
  for (const auto& pkt : aOut.rtp)
    if (rtp_test::Pt(pkt) == 101) ++eventPackets;
  // 100 ms in steps of 20 ms makes 5 packets. The bound is open upwards, so additional packets at
  // the end of the event are accepted.
  EXPECT_GE(eventPackets, 5);

  ASSERT_EQ(b->SetTelephoneEventStatus(true, true, false), 0);
  EXPECT_TRUE(b->TelephoneEvent());
  EXPECT_TRUE(b->TelephoneEventForwardToDecoder());
}

TEST_F(ModuleOps, NackResendsTravelOnTheRetransmissionStream) {
  constexpr uint32_t kRtxSsrc = 0xABCD1234;
  Wire aOut, bOut;
  Sink sink;
  auto a = Make(true, &aOut);
  auto b = Make(true, &bOut, &sink);
  aOut.peer = b.get();
  bOut.peer = a.get();
  // A resend is taken from the packet history, so storing must be on before the frames are sent.
  ASSERT_EQ(a->SetStorePacketsStatus(true, 100), 0);
  ASSERT_EQ(a->SetRTXSendStatus(true, true, kRtxSsrc), 0);
  ASSERT_EQ(b->SetRTXReceiveStatus(true, kRtxSsrc), 0);
  bool rtxOn = false;
  uint32_t rtxSsrc = 0;
  ASSERT_EQ(a->RTXSendStatus(&rtxOn, &rtxSsrc), 0);
  EXPECT_TRUE(rtxOn);
  EXPECT_EQ(rtxSsrc, kRtxSsrc);
  ASSERT_EQ(b->RTXReceiveStatus(&rtxOn, &rtxSsrc), 0);
  EXPECT_TRUE(rtxOn);
  EXPECT_EQ(rtxSsrc, kRtxSsrc);
  ASSERT_EQ(a->SetRTCPStatus(kRtcpCompound), 0);
  ASSERT_EQ(b->SetRTCPStatus(kRtcpCompound), 0);
  ASSERT_EQ(b->SetNACKStatus(ModuleRtpRtcpImpl::kNackMethodRtcp), 0);

  uint16_t lost = 0;
  int sent = 0;
  // Loses the sixth packet and notes its sequence number for the NACK.
  aOut.drop = [&](const Bytes& p) {
    if (++sent != 6) return false;
    lost = rtp_test::Seq(p);
    return true;
  };
  Frames(a.get(), 10);
  aOut.drop = nullptr;
  ASSERT_EQ(sink.seqs.size(), 9u);
  // Ten packets, since the wire records the dropped one as well.
  const size_t before = aOut.rtp.size();
  // The whole round trip runs inside this call: b's NACK reaches a, a resends, and the resent
  // packet reaches b and its sink. No clock step is needed before the checks.
  ASSERT_EQ(b->SendNACK(&lost, 1), 0);
  ASSERT_EQ(aOut.rtp.size(), before + 1);
  const Bytes& resent = aOut.rtp.back();
  EXPECT_EQ(rtp_test::Ssrc(resent), kRtxSsrc);
  EXPECT_EQ(resent.size(), 12u + 2 + 160);
  // The first two payload bytes carry the original sequence number, high byte first. The receiver
  // puts it back, so the sink sees the lost number and the plain 160 bytes.
  EXPECT_EQ((resent[12] << 8) | resent[13], lost);
  ASSERT_EQ(sink.seqs.size(), 10u);
  EXPECT_EQ(sink.seqs.back(), lost);
  EXPECT_EQ(sink.payloads.back(), Bytes(160, 0x5A));
}

TEST_F(ModuleOps, TimeUntilNextProcessGoesNegativeWhenLate) {
  Wire w;
  auto m = Make(true, &w);
  ASSERT_EQ(m->Process(), 0);
  // The next step is due 5 ms after the last one. Twelve milliseconds later it is overdue by 7,
  // which is reported as 5 - 12 = -7 and not cut off at zero.
  EXPECT_EQ(m->TimeUntilNextProcess(), 5);
  vclock_.Advance(12);
  EXPECT_EQ(m->TimeUntilNextProcess(), -7);
}

TEST_F(ModuleOps, PacedPacketsLeaveOnTheProcessStep) {
  Wire w;
  auto m = Make(true, &w);
  ASSERT_EQ(m->SetStorePacketsStatus(true, 100), 0);
  ASSERT_EQ(m->SetTargetSendBitrate(64000), 0);
  EXPECT_FALSE(m->PacedSending());
  ASSERT_EQ(m->SetPacedSending(true), 0);
  EXPECT_TRUE(m->PacedSending());
  Frames(m.get(), 1);
  // The packet is held back. It leaves below, once 5 ms have passed and Process runs.
  EXPECT_EQ(w.rtp.size(), 0u);
  vclock_.Advance(5);
  ASSERT_EQ(m->Process(), 0);
  ASSERT_EQ(w.rtp.size(), 1u);
  EXPECT_EQ(w.rtp[0].size(), 12u + 160);
  ASSERT_EQ(m->SetPacedSending(false), 0);
  Frames(m.get(), 1);
  EXPECT_EQ(w.rtp.size(), 2u);

  // Without a packet history nothing can wait: packets are not lost.
  ASSERT_EQ(m->SetStorePacketsStatus(false, 0), 0);
  // Switching pacing on succeeds even with no history; the frame below then goes straight out.
  ASSERT_EQ(m->SetPacedSending(true), 0);
  Frames(m.get(), 1);
  EXPECT_EQ(w.rtp.size(), 3u);
  // Each of the three frames counts once, whether it waited or not.
  EXPECT_EQ(m->PacketCountSent(), 3u);
}

// ---- default modules ----

TEST_F(ModuleOps, DefaultModuleFansOutToItsChildren) {
  Wire parentOut, out1, out2;
  // Declared before its children, so it is destroyed after them; a child takes itself off the
  // parent's list when it goes.
  auto parent = Make(true, &parentOut);
  auto child1 = Make(true, &out1, nullptr, parent.get());
  auto child2 = Make(true, &out2, nullptr, parent.get());

  // Every child sends the frame; the parent sends nothing itself.
  Frames(parent.get(), 1);
  EXPECT_EQ(out1.rtp.size(), 1u);
  EXPECT_EQ(out2.rtp.size(), 1u);
  EXPECT_TRUE(parentOut.rtp.empty());
  EXPECT_NE(rtp_test::Ssrc(out1.rtp[0]), rtp_test::Ssrc(out2.rtp[0]));

  // Reports come from the children only.
  for (auto* m : {parent.get(), child1.get(), child2.get()}) ASSERT_EQ(m->SetRTCPStatus(kRtcpCompound), 0);
  // 800 steps of 5 ms make 4 seconds, long enough for a report to fall due.
  for (int i = 0; i < 800; ++i) {
    vclock_.Advance(5);
    for (auto* m : {parent.get(), child1.get(), child2.get()}) m->Process();
  }
  EXPECT_TRUE(parentOut.rtcp.empty());
  EXPECT_FALSE(out1.rtcp.empty());

  // The parent counts as sending media as long as at least one child does.
  EXPECT_TRUE(parent->SendingMedia());
  child1->SetSendingMediaStatus(false);
  EXPECT_TRUE(parent->SendingMedia());
  child2->SetSendingMediaStatus(false);
  EXPECT_FALSE(parent->SendingMedia());
  child1->SetSendingMediaStatus(true);
  child2->SetSendingMediaStatus(true);

  EXPECT_EQ(parent->NACK(), 0);
  child2->SetNACKStatus(ModuleRtpRtcpImpl::kNackMethodRtcp);
  EXPECT_EQ(parent->NACK(), ModuleRtpRtcpImpl::kNackMethodRtcp);

  const uint32_t csrcs[3] = {1, 2, 3};
  // The parent passes the list on to its children and keeps none itself, hence the 0 from its own
  // getter.
  ASSERT_EQ(parent->SetCSRCs(csrcs, 3), 0);
  uint32_t got[kRtpCsrcSize];
  EXPECT_EQ(child1->CSRCs(got), 3);
  EXPECT_EQ(child2->CSRCs(got), 3);
  EXPECT_EQ(parent->CSRCs(got), 0);
  // The lists must be empty again, or three CSRCs would take 12 bytes off the payload room checked
  // next.
  ASSERT_EQ(child1->SetCSRCs(nullptr, 0), 0);
  ASSERT_EQ(child2->SetCSRCs(nullptr, 0), 0);

  // The payload room is the smallest of the children's and its own.
  ASSERT_EQ(child2->SetTransportOverhead(true, true, 0), 0);
  EXPECT_EQ(parent->MaxDataPayloadLength(), 1440 - 12);

  // Bitrates add up over the children.
  for (int i = 0; i < 100; ++i) {
    Frames(parent.get(), 1);
    for (auto* m : {child1.get(), child2.get()}) m->Process();
  }
  // nack starts at 7 so that the zero checked below must come from the call.
  uint32_t total = 0, t1 = 0, t2 = 0, nack = 7;
  parent->BitrateSent(&total, nullptr, nullptr, &nack);
  child1->BitrateSent(&t1, nullptr, nullptr, nullptr);
  child2->BitrateSent(&t2, nullptr, nullptr, nullptr);
  EXPECT_GT(t1, 0u);
  EXPECT_EQ(total, t1 + t2);
  EXPECT_EQ(nack, 0u);

  // A destroyed child leaves the list.
  child2.reset();
  out1.rtp.clear();
  Frames(parent.get(), 1);
  EXPECT_EQ(out1.rtp.size(), 1u);
  child1.reset();
  Frames(parent.get(), 1);
  EXPECT_EQ(parentOut.rtp.size(), 1u);  // alone again, it sends itself
}

// Sum of the padding bytes of the packets a module sent.
uint32_t PaddingBytes(const std::vector<Bytes>& packets) {
  uint32_t sum = 0;
  for (const auto& p : packets)
    if (p[0] & 0x20) sum += p.back();
  return sum;
}

TEST_F(ModuleOps, SimulcastPicksTheChildOfTheStreamAndSplitsTheBitrate) {
  Wire parentOut;
  Wire outs[3];
  auto parent = Make(false, &parentOut);
  ASSERT_EQ(parent->RegisterSendPayload(Vp8(700, {100, 200, 400})), 0);
  std::unique_ptr<ModuleRtpRtcpImpl> children[3];
  for (int i = 0; i < 3; ++i) {
    children[i] = Make(false, &outs[i], nullptr, parent.get());
    ASSERT_EQ(children[i]->RegisterSendPayload(Vp8(700)), 0);
  }
  // 100 and 200 kbit/s fit, the third stream takes the remaining 150.
  ASSERT_EQ(parent->SetTargetSendBitrate(450000), 0);
  // An empty video frame tops the stream up with padding: at no bitrate sent
  // yet, a thirtieth of a second of the target.
  RTPVideoHeader header{};
  // Bits per second / 8 / 30 gives the bytes of a thirtieth of a second: 100000 / 240 = 416, then
  // 833 and 625.
  const uint32_t expected[3] = {100000 / 240, 200000 / 240, 150000 / 240};
  for (int i = 0; i < 3; ++i) {
    header.simulcastIdx = static_cast<uint8_t>(i);
    ASSERT_EQ(parent->SendOutgoingData(kFrameEmpty, kVp8, 9000, -1, nullptr, 0, nullptr, &header), 0);
    for (int j = 0; j < 3; ++j) {
      if (j == i) {
        EXPECT_NEAR(static_cast<double>(PaddingBytes(outs[j].rtp)), expected[i], 32) << i;
      } else {
        EXPECT_TRUE(outs[j].rtp.empty()) << i << " " << j;
      }
    }
    // Cleared so that the next round sees just its own packets.
    for (auto& o : outs) o.rtp.clear();
  }
  EXPECT_TRUE(parentOut.rtp.empty());

  // A child that sends no media holds no stream position.
  children[0]->SetSendingMediaStatus(false);
  // With child 0 left out, position 0 is child 1 and position 1 is child 2, so index 1 now reaches
  // outs[2].
  header.simulcastIdx = 1;
  vclock_.Advance(11000);  // the meters forget the padding above
  for (int i = 0; i < 3; ++i) children[i]->Process();
  ASSERT_EQ(parent->SendOutgoingData(kFrameEmpty, kVp8, 9000, -1, nullptr, 0, nullptr, &header), 0);
  EXPECT_TRUE(outs[0].rtp.empty());
  EXPECT_TRUE(outs[1].rtp.empty());
  EXPECT_FALSE(outs[2].rtp.empty());
  header.simulcastIdx = 2;
  // Two sending children fill positions 0 and 1, so index 2 finds none. Without a video header
  // there is no index to choose by, and that fails too.
  EXPECT_EQ(parent->SendOutgoingData(kFrameEmpty, kVp8, 9000, -1, nullptr, 0, nullptr, &header), -1);
  EXPECT_EQ(parent->SendOutgoingData(kFrameEmpty, kVp8, 9000, -1, nullptr, 0, nullptr, nullptr), -1);

  // FEC on in any child shows on the parent.
  bool on = true;
  uint8_t red = 0, fec = 0;
  parent->GenericFECStatus(on, red, fec);
  EXPECT_FALSE(on);
  ASSERT_EQ(children[2]->SetGenericFECStatus(true, 96, 97), 0);
  parent->GenericFECStatus(on, red, fec);
  EXPECT_TRUE(on);
}

// Children join and leave while the parent sends and the process thread
// reads their bitrates.
TEST(DefaultModuleThreads, ChildrenComeAndGoWhileSending) {
  DefaultClock clock;
  Wire parentOut, out1, out2;
  auto make = [&](Wire* out, ModuleRtpRtcpImpl* parent) {
    RtpRtcpModuleConfig c;
    c.clock = &clock;
    c.outgoingTransport = out;
    c.defaultModule = parent;
    std::unique_ptr<ModuleRtpRtcpImpl> m(ModuleRtpRtcpImpl::Create(c));
    m->RegisterSendPayload(kPcmuCodec);
    return m;
  };
  auto parent = make(&parentOut, nullptr);
  auto child1 = make(&out1, parent.get());
  std::atomic<bool> stop{false};
  // Both threads use parent and the flag by reference, so they must be joined before this scope
  // ends.
  std::thread sender([&] {
    std::vector<uint8_t> frame(160, 1);
    uint32_t ts = 0;
    while (!stop) parent->SendOutgoingData(kAudioFrameSpeech, kPcmu, ts += 160, -1, frame.data(), 160);
  });
  // This thread calls child1 directly, as child1 lives through the whole test. It must not touch
  // child2, which the main thread destroys in every round; it meets that one through the parent
  // alone.
  std::thread process([&] {
    while (!stop) {
      uint32_t total = 0;
      parent->BitrateSent(&total, nullptr, nullptr, nullptr);
      parent->Process();
      child1->Process();
      parent->SetTargetSendBitrate(64000);
      parent->MaxDataPayloadLength();
    }
  });
  // At least 200 rounds, and more until a packet has gone out through out2. Each child2 lives for
  // a single round, so the sender may miss many of them, and a fixed count could end with none
  // used.
  for (int i = 0; i < 200 || out2.RtpCount() == 0; ++i) {
    auto child2 = make(&out2, parent.get());
    // Alternates so that the parent meets sending and silent children in its list.
    child2->SetSendingMediaStatus(i % 2 == 0);
  }
  // The flag is set before the joins, or the loops would not end. A std::thread destroyed while
  // still joinable terminates the program.
  stop = true;
  sender.join();
  process.join();
  EXPECT_GT(out1.RtpCount(), 0u);
  EXPECT_GT(out2.RtpCount(), 0u);
}

// Header extensions registered on the module reach the wire and the parser:
// the transmission time offset is written when a video frame leaves and read
// back only by a receiver that knows its id.
TEST_F(ModuleOps, HeaderExtensionsRegisteredOnTheModuleTravel) {
  Wire aOut;
  Sink sink;
  auto a = Make(false, &aOut);
  // This module just receives, so it has no transport.
  auto b = Make(false, nullptr, &sink);
  aOut.peer = b.get();
  ASSERT_EQ(a->RegisterSendPayload(Vp8(500)), 0);
  ASSERT_EQ(b->RegisterReceivePayload(Vp8(500)), 0);
  RTPVideoHeader header{};
  header.codec = kRtpVp8Video;
  InitRTPVideoHeaderVP8(header.vp8);
  const std::vector<uint8_t> frame(100, 0x5A);
  auto send = [&] {
    vclock_.Advance(40);
    const int64_t captured = clock_.NowMs() - 5;  // 5 ms ago: 450 units of 90 kHz
    ASSERT_EQ(a->SendOutgoingData(kVideoFrameKey, kVp8, ts_ += 3000, captured, frame.data(), 100, nullptr, &header),
              0);
  };

  ASSERT_EQ(a->RegisterSendRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, 3), 0);
  ASSERT_EQ(b->RegisterReceiveRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, 3), 0);
  EXPECT_EQ(b->RegisterReceiveRtpHeaderExtension(kRtpExtensionAudioLevel, 3), -1);  // id taken
  send();
  ASSERT_EQ(aOut.rtp.size(), 1u);
  // A copy, since later sends grow the vector and may move its elements.
  const Bytes withExt = aOut.rtp[0];
  // 12 bytes of header, 8 of extension (4 for its start, 1 for the element header, 3 for the
  // offset) and 100 of frame. More than the sum is expected because the VP8 payload descriptor is
  // added.
  ASSERT_GT(withExt.size(), 12u + 8 + 100);
  EXPECT_EQ(withExt[0] & 0x10, 0x10);
  EXPECT_EQ(withExt[12], 0xBE);
  EXPECT_EQ(withExt[13], 0xDE);
  // Id 3 in the upper half, and 2 in the lower for a length of three bytes: 0x32.
  EXPECT_EQ(withExt[16], (3 << 4) + 2);
  ASSERT_EQ(sink.offsets.size(), 1u);
  EXPECT_EQ(sink.offsets[0], 450);

  // The receiver forgets the id: the element is skipped, the payload still arrives.
  ASSERT_EQ(b->DeregisterReceiveRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset), 0);
  send();
  ASSERT_EQ(sink.offsets.size(), 2u);
  EXPECT_EQ(sink.offsets[1], 0);
  EXPECT_EQ(sink.payloads[1].size(), sink.payloads[0].size());

  // The sender forgets it: the header loses its extension block.
  ASSERT_EQ(a->DeregisterSendRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset), 0);
  send();
  ASSERT_EQ(aOut.rtp.size(), 3u);
  EXPECT_EQ(aOut.rtp[2].size(), withExt.size() - 8);
  EXPECT_EQ(aOut.rtp[2][0] & 0x10, 0);
}

// Records reference picture indications and ignores the other callbacks. The two vectors grow
// together, so one index describes one indication.
class PictureObserver : public IntraFrameRequestObserver {
 public:
  void OnIntraFrameRequested(uint32_t) override {}
  void OnSliceLossIndicated(uint32_t, uint8_t) override {}
  void OnLocalSSRCChanged(uint32_t, uint32_t) override {}
  void OnReferencePictureIndicated(uint32_t ssrc, uint64_t pictureId) override {
    ssrcs.push_back(ssrc);
    pictures.push_back(pictureId);
  }
  std::vector<uint32_t> ssrcs;
  std::vector<uint64_t> pictures;
};

// The video operations a client reaches only through the module: the type of
// the video last received, the reference picture indication, and the receive
// bandwidth estimate, which no module here has.
TEST_F(ModuleOps, VideoReceiveTypeReferencePictureAndNoBandwidthEstimate) {
  Wire aOut, bOut;
  Sink sink;
  PictureObserver pictures;
  auto a = Make(false, &aOut);
  RtpRtcpModuleConfig c;
  c.id = ++ids_;
  c.audio = false;
  c.clock = &clock_;
  c.outgoingTransport = &bOut;
  c.incomingData = &sink;
  std::unique_ptr<ModuleRtpRtcpImpl> b(ModuleRtpRtcpImpl::Create(c));
  c.id = ++ids_;
  c.outgoingTransport = &aOut;
  c.incomingData = nullptr;
  c.intraFrameCallback = &pictures;
  std::unique_ptr<ModuleRtpRtcpImpl> observed(ModuleRtpRtcpImpl::Create(c));
  // A chain: a sends to b, and b sends to the observed module, whose callback is the picture
  // observer.
  aOut.peer = b.get();
  bOut.peer = observed.get();
  ASSERT_EQ(a->RegisterSendPayload(Vp8(500)), 0);
  ASSERT_EQ(b->RegisterReceivePayload(Vp8(500)), 0);

  EXPECT_EQ(b->ReceivedVideoCodecType(), kRtpGenericVideo);
  RTPVideoHeader header{};
  header.codec = kRtpVp8Video;
  InitRTPVideoHeaderVP8(header.vp8);
  std::vector<uint8_t> frame(300, 0x11);
  ASSERT_EQ(a->SendOutgoingData(kVideoFrameKey, kVp8, 9000, -1, frame.data(), 300, nullptr, &header), 0);
  ASSERT_FALSE(sink.payloads.empty());
  EXPECT_EQ(b->ReceivedVideoCodecType(), kRtpVp8Video);

  // The indication names the payload type b sends.
  ASSERT_EQ(b->SendRTCPReferencePicture(300), -1);
  ASSERT_EQ(b->RegisterSendPayload(Vp8(500)), 0);
  // Registering is not enough: the empty frame makes VP8 the payload type last sent, and the
  // indication takes its type from there.
  ASSERT_EQ(b->SendOutgoingData(kFrameEmpty, kVp8, 0, -1, nullptr, 0, nullptr, &header), 0);
  ASSERT_EQ(b->SetRTCPStatus(kRtcpCompound), 0);
  ASSERT_EQ(observed->SetRTCPStatus(kRtcpCompound), 0);
  // The indication is addressed to this SSRC, and the observer is handed the same one.
  b->SetRemoteSSRC(observed->SSRC());
  ASSERT_EQ(b->SendRTCPReferencePicture(300), 0);
  ASSERT_EQ(pictures.pictures.size(), 1u);
  EXPECT_EQ(pictures.pictures[0], 300u);
  EXPECT_EQ(pictures.ssrcs[0], observed->SSRC());

  // 77 must survive, which shows that the failing call leaves the output alone.
  uint32_t estimate = 77;
  EXPECT_EQ(b->ReceiveBandwidthEstimate(&estimate), -1);
  EXPECT_EQ(estimate, 77u);
}

}  // namespace
}  // namespace rtp_rtcp_module_ops_test
