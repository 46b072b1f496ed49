// The video sender's packets (generic and VP8, with and without RED/ULPFEC,
// resend decisions) and the video receiver taking them back, with a lost
// packet rebuilt from FEC.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <map>
#include <vector>

#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_receiver.h"
#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "rtp_receive_util.h"
#include "rtp_test_util.h"

namespace {

using namespace vox;
using namespace rtp_test;

// Drives the video sender with a virtual clock and scripted random numbers, checks the exact
// packets it hands to a collecting transport, and feeds the same packets to a receiver. VideoSend
// holds the sending half, and VideoReceive adds a receiver that knows the same payload types.
// Tests usually send a frame, empty the transport with Take and look at header bytes. With RED,
// byte 12 holds the inner payload type, which is how media and FEC packets are told apart.
constexpr int8_t kVp8 = 100;
constexpr int8_t kI420 = 101;
constexpr uint8_t kRed = 117;
constexpr uint8_t kUlpfec = 118;

// -1 marks a VP8 field as unused, so by default the packets carry only the one-byte descriptor.
RTPVideoHeader Vp8Header(int8_t temporalIdx = -1, int16_t pictureId = -1) {
  RTPVideoHeader h{};
  h.codec = kRtpVp8Video;
  h.vp8.pictureId = pictureId;
  h.vp8.tl0PicIdx = -1;
  h.vp8.temporalIdx = temporalIdx;
  h.vp8.keyIdx = -1;
  return h;
}

// Each byte is 13 more than the one before, modulo 256: seed 1 gives 1, 14, 27. Values repeat only
// after 256 bytes, so a lost or misplaced piece shows in the comparison.
std::vector<uint8_t> FrameBytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(seed + i * 13);
  return f;
}

class VideoSend : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_.RegisterSendTransport(&transport_);
    ASSERT_EQ(sender_.RegisterPayload("VP8", kVp8, 90000, 0, 0), 0);
    ASSERT_EQ(sender_.RegisterPayload("I420", kI420, 90000, 0, 0), 0);
    // A fixed start lets the tests name sequence numbers directly.
    sender_.SetSequenceNumber(1000);
    // Sent packets have to be stored, or no resend could succeed.
    ASSERT_EQ(sender_.SetStorePacketsStatus(true, 200), 0);
  }
  int32_t Send(int8_t pt, const std::vector<uint8_t>& frame, FrameType type = kVideoFrameDelta,
               const RTPVideoHeader* header = nullptr, uint32_t ts = 3000) {
    return sender_.SendOutgoingData(type, pt, ts, -1, frame.data(), static_cast<uint32_t>(frame.size()), nullptr,
                                    header);
  }
  // True when a NACK for the packet gets it resent.
  bool Resendable(uint16_t seq) {
    // Drops what was sent earlier, so that the count below sees only the resent packet.
    transport_.Take();
    const int32_t r = sender_.ResendPacket(seq, 0);
    return r > 0 && transport_.Take().size() == 1;
  }
  plat::testing::VirtualClock vclock_{100000};
  DefaultClock clock_;
  // The first value becomes the sender's SSRC; the intra request test expects it as the bytes 0A
  // 0B 0C 0D.
  ScriptedRandom random_{{0x0A0B0C0Du, 0x00000100u}};
  // Declared before the sender, so the scripted generator is in place when the sender is
  // constructed and is removed only after the sender is gone.
  RandomScope scope_{&random_};
  CollectingTransport transport_;
  RTPSender sender_{3, false, &clock_};
};

TEST_F(VideoSend, GenericFrameSplitsAtMaximumPayload) {
  const std::vector<uint8_t> frame = FrameBytes(3000, 1);
  ASSERT_EQ(Send(kI420, frame), 0);
  auto packets = transport_.Take();
  ASSERT_EQ(packets.size(), 3u);
  // 3000 bytes fill two packets of 1460 and leave 80. Only the last one carries the marker that
  // ends the frame.
  const size_t sizes[] = {1460, 1460, 80};
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].size() - 12, sizes[i]);
    EXPECT_EQ((packets[i][1] & 0x80) != 0, i == 2);
    EXPECT_EQ(packets[i][1] & 0x7F, kI420);
    EXPECT_EQ(Ts(packets[i]), Ts(packets[0]));
    EXPECT_EQ(Seq(packets[i]), 1000 + i);
    joined.insert(joined.end(), packets[i].begin() + 12, packets[i].end());
  }
  EXPECT_EQ(joined, frame);

  // With FEC on each media packet leaves room for the FEC and RED headers.
  ASSERT_EQ(sender_.SetGenericFECStatus(true, kRed, kUlpfec), 0);
  ASSERT_EQ(Send(kI420, frame), 0);
  packets = transport_.Take();
  ASSERT_EQ(packets.size(), 3u);  // protection 0: RED only, no FEC packet
  // The room per packet shrinks by 19 bytes, from 1460 to 1441, which leaves 3000 - 2 * 1441 = 118
  // for the last.
  const size_t fecSizes[] = {1441, 1441, 118};
  for (size_t i = 0; i < 3; ++i) {
    // 12 bytes of RTP header and one RED byte come before the payload.
    EXPECT_EQ(packets[i].size() - 13, fecSizes[i]);
    EXPECT_EQ(packets[i][1] & 0x7F, kRed);
    EXPECT_EQ(packets[i][12], kI420);
  }
}

TEST_F(VideoSend, RefusesEmptyFramesAndUnknownNames) {
  EXPECT_EQ(Send(kI420, {}), -1);
  // Names have to match as a whole: "VP80" is refused although it starts with a known name, while
  // letter case is ignored.
  EXPECT_EQ(sender_.RegisterPayload("H264", 102, 90000, 0, 0), -1);
  EXPECT_EQ(sender_.RegisterPayload("VP80", 103, 90000, 0, 0), -1);
  EXPECT_EQ(sender_.RegisterPayload("vp8", 104, 90000, 0, 0), 0);
  EXPECT_TRUE(transport_.Take().empty());
}

TEST_F(VideoSend, Vp8PacketsCarryDescriptorAndTheFrame) {
  sender_.SetMaxPayloadLength(1000 + 12 + 1, 28);  // room 1000 after the descriptor
  const std::vector<uint8_t> frame = FrameBytes(3000, 7);
  const RTPVideoHeader h = Vp8Header();
  ASSERT_EQ(Send(kVp8, frame, kVideoFrameKey, &h), 0);
  auto packets = transport_.Take();
  // Three packets of 1000 could hold the frame, but the sender is expected to make four equal ones
  // of 750.
  ASSERT_EQ(packets.size(), 4u);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].size(), 12u + 1 + 750);
    // 0x10 is the descriptor bit for the start of a partition, set only on the first packet of the
    // frame.
    EXPECT_EQ(packets[i][12], i == 0 ? 0x10 : 0x00);
    EXPECT_EQ((packets[i][1] & 0x80) != 0, i == 3);
    joined.insert(joined.end(), packets[i].begin() + 13, packets[i].end());
  }
  EXPECT_EQ(joined, frame);
}

TEST_F(VideoSend, ResendDecisionsFollowTemporalLayerAndSettings) {
  const std::vector<uint8_t> frame = FrameBytes(100, 3);
  struct Case {
    uint8_t settings;
    int8_t temporalIdx;
    bool resendable;
  };
  // Setting 2 allows resending layer 0 but not layer 1, setting 4 the reverse, and 0 neither. A
  // frame without a temporal layer (-1) can be resent even with setting 0.
  const Case cases[] = {
      {2, -1, true}, {2, 0, true}, {2, 1, false}, {0, 0, false}, {4, 1, true}, {4, 0, false}, {0, -1, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sender_.SetSelectiveRetransmissions(c.settings), 0);
    const RTPVideoHeader h = Vp8Header(c.temporalIdx);
    // Read before sending: this is the number the next packet gets, and a 100-byte frame needs
    // only one packet.
    const uint16_t seq = sender_.SequenceNumber();
    ASSERT_EQ(Send(kVp8, frame, kVideoFrameDelta, &h), 0);
    EXPECT_EQ(Resendable(seq), c.resendable) << int(c.settings) << " tid " << int(c.temporalIdx);
  }
}

TEST_F(VideoSend, FecPacketsFollowTheFrameAndObeyBitZero) {
  ASSERT_EQ(sender_.SetGenericFECStatus(true, kRed, kUlpfec), 0);
  FecParameters p;
  p.fecRate = 255;
  ASSERT_EQ(sender_.SetFecParameters(&p, &p), 0);
  // 2 and 3 differ only in bit 0, which decides whether FEC packets may be resent.
  for (uint8_t settings : {uint8_t{2}, uint8_t{3}}) {
    ASSERT_EQ(sender_.SetSelectiveRetransmissions(settings), 0);
    const std::vector<uint8_t> frame = FrameBytes(2000, 5);
    const RTPVideoHeader h = Vp8Header(0);
    ASSERT_EQ(Send(kVp8, frame, kVideoFrameKey, &h), 0);
    auto packets = transport_.Take();
    std::vector<uint16_t> fecSeqs;
    for (const auto& pk : packets) {
      ASSERT_EQ(pk[1] & 0x7F, kRed);
      // The top bit of the RED byte is clear here, so it can be compared with the payload type
      // directly.
      if (pk[12] == kUlpfec) {
        fecSeqs.push_back(Seq(pk));
        EXPECT_EQ(pk[1] & 0x80, 0);  // no marker on FEC
      }
    }
    ASSERT_FALSE(fecSeqs.empty());
    // FEC packets come after the media and continue the numbering.
    EXPECT_EQ(Seq(packets.back()), fecSeqs.back());
    EXPECT_EQ(Resendable(fecSeqs[0]), (settings & 1) != 0) << int(settings);
  }
  EXPECT_EQ(sender_.SendRTPIntraRequest(), 0);
  auto fir = transport_.Take();
  ASSERT_EQ(fir.size(), 1u);
  // A four-byte RTCP header of type 192 with length 1, followed by the sender's SSRC.
  EXPECT_EQ(fir[0], (Packet{0x80, 0xC0, 0x00, 0x01, 0x0A, 0x0B, 0x0C, 0x0D}));
}

// Changes FEC, resend settings and bitrate state from one thread and asks for resends from another
// while frames go out. Each send must still succeed and each frame must end in one marked packet.
TEST_F(VideoSend, ThreadsSendFramesWhileSettingsChange) {
  FecParameters p;
  p.fecRate = 100;
  std::atomic<bool> stop{false};
  std::thread settings([&] {
    for (int i = 0; !stop; ++i) {
      sender_.SetGenericFECStatus(i % 2 == 0, kRed, kUlpfec);
      sender_.SetFecParameters(&p, &p);
      sender_.SetSelectiveRetransmissions(static_cast<uint8_t>(i & 7));
      sender_.ProcessBitrate();
      std::this_thread::yield();
    }
  });
  std::thread nacks([&] {
    // These are the first numbers the sender uses, so the requests hit packets that exist only
    // early in the run.
    const uint16_t list[3] = {1000, 1001, 1002};
    while (!stop) {
      sender_.HandleNackRequest(3, list, 10);
      std::this_thread::yield();
    }
  });
  const std::vector<uint8_t> frame = FrameBytes(4000, 2);
  const RTPVideoHeader h = Vp8Header(0);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(Send(i % 2 ? kVp8 : kI420, frame, kVideoFrameDelta, &h, static_cast<uint32_t>(i * 3000)), 0);
    // The last emptying is at i = 180, which leaves 181 to 199, or 19 frames, for the count below.
    if (i % 20 == 0) transport_.Take();
  }
  stop = true;
  // Both threads are joined before the final Take, so nothing can be added while the markers are
  // counted.
  settings.join();
  nacks.join();
  // Frames 181..199 are left: one marked packet each (FEC packets carry none).
  int markers = 0;
  for (const auto& pk : transport_.Take()) markers += (pk[1] & 0x80) != 0;
  EXPECT_EQ(markers, 19);
}

class VideoReceive : public VideoSend {
 protected:
  void SetUp() override {
    // The base SetUp has to be called by hand; without it the sender would have no transport or
    // payload types.
    VideoSend::SetUp();
    receiver_.SetDataCallback(&sink_);
    ASSERT_EQ(receiver_.RegisterReceivePayload("VP8", kVp8, 90000, 1, 0), 0);
    ASSERT_EQ(receiver_.RegisterReceivePayload("I420", kI420, 90000, 1, 0), 0);
    ASSERT_EQ(receiver_.RegisterReceivePayload("red", kRed, 90000, 1, 0), 0);
    ASSERT_EQ(receiver_.RegisterReceivePayload("ULPFEC", kUlpfec, 90000, 1, 0), 0);
  }
  // Takes the packet by value because the receiver gets a writable pointer, so the caller's copy
  // stays intact. -2 tells a header that can't be parsed from a refusal by the receiver, which is
  // -1.
  int32_t Feed(Packet p) {
    RTPHeader h;
    if (!RTPHeaderParser(p.data(), static_cast<uint32_t>(p.size())).Parse(h)) return -2;
    return receiver_.IncomingRTPPacket(&h, p.data(), static_cast<uint16_t>(p.size()));
  }
  RTPReceiver receiver_{4, false, &clock_, nullptr};
  DataSink sink_;
};

// Feeds the FEC packets first and leaves out one media packet, so the receiver has to keep the FEC
// data until enough media has come to rebuild the gap.
TEST_F(VideoReceive, Vp8WithFecSurvivesALostPacket) {
  ASSERT_EQ(sender_.SetGenericFECStatus(true, kRed, kUlpfec), 0);
  FecParameters p;
  p.fecRate = 128;
  ASSERT_EQ(sender_.SetFecParameters(&p, &p), 0);
  const std::vector<uint8_t> frame = FrameBytes(5000, 9);
  // Picture id 300 doesn't fit in 7 bits, so the longer form of the field is tested too.
  const RTPVideoHeader h = Vp8Header(-1, 300);
  ASSERT_EQ(Send(kVp8, frame, kVideoFrameDelta, &h, 7777), 0);
  auto packets = transport_.Take();
  size_t media = 0;
  for (const auto& pk : packets) media += pk[12] == kVp8;
  ASSERT_GE(media, 4u);
  // The second media packet is lost; FEC packets arrive before the rest.
  std::vector<Packet> order;
  for (const auto& pk : packets)
    if (pk[12] == kUlpfec) order.push_back(pk);
  // Media packets come before the FEC packets, so index 1 is the second media packet.
  for (size_t i = 0; i < packets.size(); ++i)
    if (packets[i][12] == kVp8 && i != 1) order.push_back(packets[i]);
  for (auto& pk : order) EXPECT_EQ(Feed(pk), 0);

  std::map<uint16_t, std::vector<uint8_t>> bySeq;
  for (const Delivery& d : sink_.deliveries) {
    // Deliveries marked empty bring no frame data and would spoil the packet count below.
    if (d.header.frameType == kFrameEmpty) continue;
    EXPECT_EQ(d.header.payloadType, kVp8);
    EXPECT_EQ(d.header.timestamp, Ts(packets[0]));
    EXPECT_EQ(d.header.type.video.vp8.pictureId, 300);
    EXPECT_EQ(d.header.type.video.codec, kRtpHeaderCodecVp8);
    // emplace fails for a number already present, which catches a rebuilt packet that is delivered
    // a second time.
    EXPECT_TRUE(bySeq.emplace(d.header.sequenceNumber, d.payload).second) << "delivered twice";
  }
  // As many distinct packets as were sent means that the lost one came back.
  ASSERT_EQ(bySeq.size(), media);
  std::vector<uint8_t> joined;
  // The map goes through the packets by sequence number, which restores frame order; numbering
  // starts at 1000, far from a wrap.
  for (auto& [seq, bytes] : bySeq) joined.insert(joined.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(joined, frame);
}

TEST_F(VideoReceive, GenericAndRefusals) {
  const std::vector<uint8_t> frame = FrameBytes(200, 4);
  ASSERT_EQ(Send(kI420, frame), 0);
  auto packets = transport_.Take();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(Feed(packets[0]), 0);
  ASSERT_EQ(sink_.deliveries.size(), 1u);
  EXPECT_EQ(sink_.deliveries[0].payload, frame);
  // The frame was sent as a delta frame, but a generic packet has no field for the type, and the
  // receiver reports a key frame.
  EXPECT_EQ(sink_.deliveries[0].header.frameType, kVideoFrameKey);

  // A VP8 payload with PartID 9 is refused.
  Packet bad = packets[0];
  bad[1] = kVp8;
  // 0x19 is the start bit 0x10 plus partition number 9 in the low four bits.
  bad[12] = 0x19;
  EXPECT_EQ(Feed(bad), -1);
  EXPECT_EQ(sink_.deliveries.size(), 1u);
  EXPECT_EQ(receiver_.RegisterReceivePayload("H263", 105, 90000, 1, 0), -1);

  // RED without ULPFEC registered is refused.
  RTPReceiver plain(5, false, &clock_, nullptr);
  DataSink plainSink;
  plain.SetDataCallback(&plainSink);
  ASSERT_EQ(plain.RegisterReceivePayload("VP8", kVp8, 90000, 1, 0), 0);
  ASSERT_EQ(plain.RegisterReceivePayload("red", kRed, 90000, 1, 0), 0);
  Packet red = packets[0];
  red[1] = kRed;
  // Puts a RED byte naming VP8 after the RTP header. The byte behind it becomes a valid VP8
  // descriptor, so only the RED wrapping can cause the refusal.
  red.insert(red.begin() + 12, static_cast<uint8_t>(kVp8));
  red[13] = 0x10;
  RTPHeader h;
  ASSERT_TRUE(RTPHeaderParser(red.data(), static_cast<uint32_t>(red.size())).Parse(h));
  EXPECT_EQ(plain.IncomingRTPPacket(&h, red.data(), static_cast<uint16_t>(red.size())), -1);
  EXPECT_TRUE(plainSink.deliveries.empty());
}

}  // namespace
