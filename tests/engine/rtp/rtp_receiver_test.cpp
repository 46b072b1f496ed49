// The RTP receiver: payload registry, stream changes, delivery, telephone
// events, comfort noise and RED, on the virtual clock.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/rtp/rtp_receiver.h"
#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "rtp_receive_util.h"
#include "rtp_test_util.h"

namespace {

using namespace vox;
using namespace rtp_test;
using Log = std::vector<std::string>;

// Feeds packets to a receiver with six registered payload types and checks its return value, the
// payloads it delivers and the notices it sends. The fixture sets the callbacks before any packet,
// and the tests then compare whole logs, so an extra or misplaced notice fails as well as a
// missing one. Time moves only when a test advances the virtual clock, which makes the timeout
// tests exact. The last test has no virtual clock and no fixture: it feeds packets on one thread
// while two more read and change the same receiver.
constexpr int8_t kPcmu = 0;
constexpr int8_t kPcma = 8;
constexpr int8_t kCn = 13;
// Registered under the same name as kCn but with 16000 Hz, so moving from one to the other is a
// change of clock rate.
constexpr int8_t kCnWide = 98;
constexpr int8_t kEvent = 101;
constexpr int8_t kRed = 117;

// receiver_ is declared last because it holds the addresses of clock_ and owner_ and calls into
// the sinks; being destroyed first, it never outlives them.
class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_.SetDataCallback(&data_);
    receiver_.SetFeedbackCallback(&feedback_);
    receiver_.SetAudioFeedbackCallback(&events_);
    ASSERT_EQ(receiver_.RegisterReceivePayload("PCMU", kPcmu, 8000, 1, 64000), 0);
    ASSERT_EQ(receiver_.RegisterReceivePayload("PCMA", kPcma, 8000, 1, 64000), 0);
    ASSERT_EQ(receiver_.RegisterReceivePayload("CN", kCn, 8000, 1, 0), 0);
    ASSERT_EQ(receiver_.RegisterReceivePayload("CN", kCnWide, 16000, 1, 0), 0);
    ASSERT_EQ(receiver_.RegisterReceivePayload("telephone-event", kEvent, 8000, 1, 0), 0);
    ASSERT_EQ(receiver_.RegisterReceivePayload("red", kRed, 8000, 1, 0), 0);
  }
  // Sends one telephone-event block: the code, the end flag with volume 10, and the duration with
  // the high byte first, so 640 becomes 0x02 0x80. The timestamp is the same in every call,
  // because the packets of one event share the time of its start.
  int32_t Event(uint16_t seq, uint8_t code, bool end, uint16_t duration) {
    RtpSpec s;
    s.pt = kEvent;
    s.seq = seq;
    s.ts = 8000;
    s.payload = {code, static_cast<uint8_t>((end ? 0x80 : 0) | 10), static_cast<uint8_t>(duration >> 8),
                 static_cast<uint8_t>(duration)};
    return Feed(receiver_, BuildRtp(s));
  }
  plat::testing::VirtualClock vclock_{100000};
  DefaultClock clock_;
  Owner owner_;
  DataSink data_;
  FeedbackSink feedback_;
  EventSink events_;
  RTPReceiver receiver_{3, true, &clock_, &owner_};
};

// Packets made by our own sender: every payload arrives once, with the
// header the sender wrote and the receiver's classification.
TEST_F(Receiver, DeliversEachPayloadOfTheSenderOnceWithItsHeader) {
  // The sender takes its SSRC and then its first sequence number from here. Starting at 0xFFFD,
  // the six packets run 0xFFFD, 0xFFFE, 0xFFFF, 0, 1, 2 and cross the wrap.
  ScriptedRandom random{{0x0A0B0C0Du, 0x0000FFFDu}};
  RandomScope scope{&random};
  CollectingTransport transport;
  RTPSender sender(1, true, &clock_);
  sender.RegisterSendTransport(&transport);
  ASSERT_EQ(sender.RegisterPayload("PCMU", kPcmu, 8000, 1, 64000), 0);
  ASSERT_EQ(sender.RegisterPayload("CN", kCn, 8000, 1, 0), 0);
  sender.SetStartTimestamp(1000, true);
  struct Frame {
    FrameType type;
    int8_t pt;
    uint32_t size;
  };
  const Frame frames[] = {{kAudioFrameSpeech, kPcmu, 160}, {kAudioFrameSpeech, kPcmu, 160},
                          {kAudioFrameCN, kCn, 1},         {kAudioFrameCN, kCn, 1},
                          {kAudioFrameSpeech, kPcmu, 160}, {kAudioFrameSpeech, kPcmu, 160}};
  uint32_t ts = 0;
  for (const Frame& f : frames) {
    // Each payload is filled with its frame number, 1 to 6, so a lost, repeated or swapped frame
    // shows in the bytes.
    std::vector<uint8_t> payload(f.size, static_cast<uint8_t>(ts / 160 + 1));
    ASSERT_EQ(sender.SendOutgoingData(f.type, f.pt, ts, -1, payload.data(), f.size, nullptr), 0);
    ts += 160;
  }
  // All packets are collected first and fed afterwards, so sending and receiving do not
  // interleave.
  const auto packets = transport.Take();
  ASSERT_EQ(packets.size(), std::size(frames));
  for (const Packet& p : packets) {
    vclock_.Advance(20);
    ASSERT_GE(Feed(receiver_, p), 0);
  }
  ASSERT_EQ(data_.deliveries.size(), std::size(frames));
  for (size_t i = 0; i < packets.size(); ++i) {
    const Delivery& d = data_.deliveries[i];
    const bool cn = frames[i].pt == kCn;
    EXPECT_EQ(d.payload, std::vector<uint8_t>(frames[i].size, static_cast<uint8_t>(i + 1))) << i;
    EXPECT_EQ(d.header.payloadType, frames[i].pt) << i;
    EXPECT_EQ(d.header.sequenceNumber, Seq(packets[i])) << i;  // wraps after 0xFFFF
    EXPECT_EQ(d.header.timestamp, 1000u + 160u * i) << i;
    EXPECT_EQ(d.header.ssrc, 0x0A0B0C0Du) << i;
    EXPECT_EQ(d.header.frameType, cn ? kAudioFrameCN : kAudioFrameSpeech) << i;
    EXPECT_EQ(d.header.type.audio.isCNG, cn) << i;
  }
  // One decoder set-up for the stream; comfort noise needs none.
  EXPECT_EQ(feedback_.log, (Log{"packet 0", "ssrc " + std::to_string(0x0A0B0C0Du), "init 0 PCMU 8000 1 64000"}));
  EXPECT_EQ(owner_.remote, 0x0A0B0C0Du);
  EXPECT_EQ(receiver_.RemoteSSRC(), 0x0A0B0C0Du);
  EXPECT_EQ(receiver_.LastSequenceNumber(), Seq(packets.back()));
  // The sixth frame: 1000 + 5 * 160 = 1800.
  EXPECT_EQ(receiver_.LastTimestamp(), 1000u + 160u * 5);
  uint32_t bytes = 0, count = 0;
  receiver_.ReceiveDataCounters(&bytes, &count);
  // Payload bytes only: four speech frames of 160 and two noise frames of one byte, 642 in all,
  // without the 12-byte headers.
  EXPECT_EQ(bytes, 4 * 160u + 2u);
  EXPECT_EQ(count, 6u);
}

TEST_F(Receiver, NewSsrcOrPayloadTypeSetsUpTheDecoderOnce) {
  RtpSpec s;
  // Sequence number and timestamp run on through all three loops, so only the payload type and
  // then the SSRC change.
  for (uint16_t i = 0; i < 3; ++i, ++s.seq, s.ts += 160) ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  s.pt = kPcma;
  for (uint16_t i = 0; i < 3; ++i, ++s.seq, s.ts += 160) ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  s.ssrc = 0x55667788;
  for (uint16_t i = 0; i < 3; ++i, ++s.seq, s.ts += 160) ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  // A new type alone brings only a decoder set-up. A new SSRC brings its notice and a set-up even
  // though the type is still PCMA. The later packets of each group add nothing.
  EXPECT_EQ(feedback_.log, (Log{"packet 0", "ssrc " + std::to_string(0x11223344u), "init 0 PCMU 8000 1 64000",
                                "init 8 PCMA 8000 1 64000", "ssrc " + std::to_string(0x55667788u),
                                "init 8 PCMA 8000 1 64000"}));
  EXPECT_EQ(data_.deliveries.size(), 9u);
}

TEST_F(Receiver, RefusedDecoderRefusesThePacket) {
  // Stands for a decoder that cannot be set up; the payload must then not be delivered.
  feedback_.initResult = -1;
  EXPECT_EQ(Feed(receiver_, BuildRtp(RtpSpec{})), -1);
  EXPECT_TRUE(data_.deliveries.empty());
}

TEST_F(Receiver, EmptyFirstPacketOfUnknownTypeIsKeepAlive) {
  RtpSpec s;
  s.pt = 20;
  s.payload.clear();
  // Accepted with 0, though type 20 is not registered and nothing is delivered.
  EXPECT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  // "packet 1" is the keep-alive kind; an ordinary first packet logs "packet 0".
  EXPECT_EQ(feedback_.log.front(), "packet 1");
  EXPECT_TRUE(data_.deliveries.empty());
  // The same type with a payload is refused.
  s.payload = {1, 2, 3};
  ++s.seq;
  EXPECT_EQ(Feed(receiver_, BuildRtp(s)), -1);
  EXPECT_TRUE(data_.deliveries.empty());
}

TEST_F(Receiver, PaddingBeyondThePacketIsRefusedWithNothingChanged) {
  RtpSpec s;
  s.payload = {1, 2, 3, 4};
  s.padding = 4;
  s.paddingCount = 200;  // claims more than the packet holds
  const auto packet = BuildRtp(s);
  RTPHeader header;
  // The parser takes the packet, as it only reads the count. Parsing apart from Feed shows that
  // the refusal below is the receiver's.
  ASSERT_TRUE(RTPHeaderParser(packet.data(), static_cast<uint32_t>(packet.size())).Parse(header));
  // The packet holds 12 + 4 + 4 = 20 bytes but claims 200 of padding. The length has to be checked
  // before any state is touched, or the SSRC and statistics would already belong to a refused
  // packet.
  EXPECT_EQ(receiver_.IncomingRTPPacket(&header, packet.data(), static_cast<uint16_t>(packet.size())), -1);
  EXPECT_TRUE(feedback_.log.empty());
  EXPECT_TRUE(data_.deliveries.empty());
  EXPECT_EQ(receiver_.RemoteSSRC(), 0u);
  uint32_t missing = 0;
  EXPECT_EQ(receiver_.ReceiveStatistics(nullptr, &missing, true), -1);
  // Padding inside the packet is taken off the payload.
  s.paddingCount = 4;
  // The same sequence number is accepted now, since the refused packet was never counted. 8 bytes
  // behind the header less 4 of padding leave the payload.
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  ASSERT_EQ(data_.deliveries.size(), 1u);
  EXPECT_EQ(data_.deliveries[0].payload, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(Receiver, RegistrationRules) {
  struct Case {
    const char* name;
    int8_t pt;
    uint32_t freq;
    int32_t result;
  };
  // Types whose value with the marker bit looks like RTCP are refused: 64 + 128 = 192, and 72 to
  // 79 give 200 to 207. Their neighbours 65, 71, 80 and 95 pass. The rows build on one another:
  // each accepted PCMU takes the place of the one before, and type 8 is still held by PCMA from
  // SetUp.
  const Case cases[] = {
      {"PCMU", 64, 8000, -1},  {"PCMU", 72, 8000, -1},  {"PCMU", 77, 8000, -1}, {"PCMU", 79, 8000, -1},
      {"PCMU", 65, 8000, 0},   {"PCMU", 71, 8000, 0},   {"PCMU", 80, 8000, 0},  {"PCMU", 95, 8000, 0},
      {"PCMU", 96, 8000, 0},
      {"CN", 99, 22050, -1},   {"CN", 100, 32000, 0},   {"PCMA", kPcma, 8000, 0},  // same entry again
      {"G722", kPcma, 16000, -1},                                                    // taken by PCMA
  };
  for (const Case& c : cases)
    EXPECT_EQ(receiver_.RegisterReceivePayload(c.name, c.pt, c.freq, 1, 0), c.result) << c.name << " " << int{c.pt};
  // PCMU under 96 replaced its registration under 0.
  Payload* p = nullptr;
  EXPECT_EQ(receiver_.FindPayload(kPcmu, p), -1);
  ASSERT_EQ(receiver_.FindPayload(96, p), 0);
  EXPECT_STREQ(p->name, "PCMU");
  int8_t pt = -1;
  // The name is matched without regard to case, but the clock rate must agree, as the 16000 Hz
  // query shows.
  EXPECT_EQ(receiver_.ReceivePayloadType("pcmu", 8000, 1, 0, &pt), 0);
  EXPECT_EQ(pt, 96);
  EXPECT_EQ(receiver_.ReceivePayloadType("PCMU", 16000, 1, 0, &pt), -1);
  EXPECT_EQ(receiver_.DeRegisterReceivePayload(96), 0);
  // The entry is gone after the first call, so the second finds nothing to remove.
  EXPECT_EQ(receiver_.DeRegisterReceivePayload(96), -1);

  // A receiver built for video, with `false` as its second argument. It takes the names VP8, I420
  // and ULPFEC and refuses H264.
  RTPReceiver video(4, false, &clock_, nullptr);
  EXPECT_EQ(video.RegisterReceivePayload("VP8", 100, 90000, 0, 500), 0);
  EXPECT_EQ(video.RegisterReceivePayload("I420", 101, 90000, 0, 500), 0);
  EXPECT_EQ(video.RegisterReceivePayload("ULPFEC", 102, 90000, 0, 0), 0);
  EXPECT_EQ(video.RegisterReceivePayload("H264", 103, 90000, 0, 500), -1);
  RtpSpec s;
  s.pt = 100;
  EXPECT_EQ(Feed(video, BuildRtp(s)), -1);  // video payloads are refused
}

TEST_F(Receiver, SsrcFilterDropsOtherSourcesOnlyWhileOn) {
  uint32_t ssrc = 0;
  // While the filter is off there is no filter SSRC to return.
  EXPECT_EQ(receiver_.SSRCFilter(ssrc), -1);
  receiver_.SetSSRCFilter(true, 0x99);
  ASSERT_EQ(receiver_.SSRCFilter(ssrc), 0);
  EXPECT_EQ(ssrc, 0x99u);
  RtpSpec s;
  // The default source 0x11223344 is not 0x99 and is dropped. The packet of 0x99 that follows has
  // the same sequence number and is taken.
  EXPECT_EQ(Feed(receiver_, BuildRtp(s)), -1);
  s.ssrc = 0x99;
  EXPECT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  receiver_.SetSSRCFilter(false, 0);
  s.ssrc = 0x11223344;
  ++s.seq;
  // With the filter off, the source refused before is accepted as a new one.
  EXPECT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  EXPECT_EQ(data_.deliveries.size(), 2u);
}

TEST_F(Receiver, TelephoneEventReportedOnceAtStartAndOnceAtEnd) {
  // The second switch controls forwarding to the decoder; it is off here, so events reach only the
  // event callback.
  receiver_.SetTelephoneEventStatus(true, false, true);
  ASSERT_EQ(Event(1, 5, false, 160), 0);
  ASSERT_EQ(Event(2, 5, false, 320), 0);
  ASSERT_EQ(Event(3, 5, false, 480), 0);
  ASSERT_EQ(Event(4, 5, true, 640), 0);
  ASSERT_EQ(Event(5, 5, true, 640), 0);  // repeated end block
  // Senders repeat an event's packets so that one loss does not hide a key press. Five packets
  // must therefore give just one start and one end.
  EXPECT_EQ(events_.log, (Log{"start 5", "end 5"}));
  EXPECT_TRUE(data_.deliveries.empty());  // not forwarded to the decoder
  // Three blocks in 12 bytes are read; 10 bytes are refused.
  RtpSpec s;
  s.pt = kEvent;
  s.seq = 6;
  s.payload = {1, 10, 0, 160, 2, 10, 0, 160, 3, 10, 0, 160};
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  EXPECT_EQ(events_.log, (Log{"start 5", "end 5", "start 1", "start 2", "start 3"}));
  s.seq = 7;
  // Blocks are 4 bytes long; 10 is not a multiple of 4, so the payload is refused as a whole.
  s.payload.resize(10);
  EXPECT_EQ(Feed(receiver_, BuildRtp(s)), -1);
}

TEST_F(Receiver, ForwardToDecoderDeliversKeysButNotOtherEvents) {
  receiver_.SetTelephoneEventStatus(true, true, true);
  uint16_t seq = 1;
  for (uint8_t code = 0; code <= 15; ++code) {
    ASSERT_EQ(Event(seq++, code, false, 160), 0);
    ASSERT_EQ(Event(seq++, code, true, 320), 0);
  }
  // Codes 0 to 15 with a start and an end packet each: 16 * 2 = 32 deliveries.
  EXPECT_EQ(data_.deliveries.size(), 32u);
  data_.deliveries.clear();
  // Code 16 lies just past the range that is forwarded, so its packets are held back while the
  // event is active.
  ASSERT_EQ(Event(seq++, 16, false, 160), 0);
  ASSERT_EQ(Event(seq++, 16, false, 320), 0);
  EXPECT_TRUE(data_.deliveries.empty());
  ASSERT_EQ(Event(seq++, 16, true, 480), 0);  // ended: nothing active any more
  EXPECT_EQ(data_.deliveries.size(), 1u);
}

TEST_F(Receiver, SingleBlockRedIsUnwrapped) {
  RtpSpec s;
  s.pt = kRed;
  // The first byte is the RED block header. Its top bit is clear, so this is the only block; the
  // low seven bits name type 0, and the byte is removed before delivery.
  s.payload = {0x00, 7, 7, 7, 7};
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  ASSERT_EQ(data_.deliveries.size(), 1u);
  EXPECT_EQ(data_.deliveries[0].header.payloadType, 0);
  EXPECT_EQ(data_.deliveries[0].payload, (std::vector<uint8_t>{7, 7, 7, 7}));
  // A block header with the follow bit set: delivered whole under RED.
  s.payload = {0x80, 0x00, 0x00, 0x04, 0x00, 9, 9, 9, 9, 8, 8};
  ++s.seq;
  // Here 0x80 0x00 0x00 0x04 announces a 4-byte redundant block and 0x00 the primary one. The
  // receiver does not take such packets apart: all 11 bytes are delivered with the type left at
  // RED.
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  ASSERT_EQ(data_.deliveries.size(), 2u);
  EXPECT_EQ(data_.deliveries[1].header.payloadType, kRed);
  EXPECT_EQ(data_.deliveries[1].payload, s.payload);
  // RED inside RED is refused.
  s.payload = {kRed, 1, 2};
  ++s.seq;
  // Unwrapping would yield the RED type again, which the receiver does not follow.
  EXPECT_EQ(Feed(receiver_, BuildRtp(s)), -1);
}

TEST_F(Receiver, ComfortNoiseRateChangeClearsStatistics) {
  RtpSpec s;
  for (int i = 0; i < 5; ++i, ++s.seq, s.ts += 160) ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  s.pt = kCn;
  s.payload = {40};
  // This comfort noise runs at 8000 Hz like the speech before it, so the counters carry on: 5 + 1
  // = 6.
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  uint32_t bytes = 0, packets = 0;
  receiver_.ReceiveDataCounters(&bytes, &packets);
  EXPECT_EQ(packets, 6u);
  ++s.seq;
  s.pt = kCnWide;
  // The clock rate changes to 16000 Hz. Statistics kept in units of the old clock could not be
  // continued, so they start afresh.
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  receiver_.ReceiveDataCounters(&bytes, &packets);
  EXPECT_EQ(packets, 1u);  // cleared, then this packet counted
  EXPECT_EQ(data_.deliveries.back().header.frameType, kAudioFrameCN);
  EXPECT_EQ(receiver_.ClockRate(), 16000u);
}

TEST_F(Receiver, CsrcChangesAreReported) {
  RtpSpec s;
  s.csrcs = {7, 8};
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  s.csrcs = {8, 9};
  ++s.seq;
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  // Takes the last four notices only, leaving out those for the first packet, the SSRC and the
  // decoder.
  const Log tail(feedback_.log.end() - 4, feedback_.log.end());
  // Going from {7, 8} to {8, 9} reports additions before removals, and 8, present in both, is not
  // mentioned.
  EXPECT_EQ(tail, (Log{"csrc+ 7", "csrc+ 8", "csrc+ 9", "csrc- 7"}));
  // Room for 15 entries, the most a header can carry.
  uint32_t csrcs[15];
  ASSERT_EQ(receiver_.RemoteCSRCs(csrcs), 2);
  EXPECT_EQ(csrcs[1], 9u);
}

TEST_F(Receiver, PacketTimeoutFiresOnceAndRestartsTheStream) {
  receiver_.SetPacketTimeout(300);
  RtpSpec s;
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  feedback_.log.clear();
  vclock_.Advance(200);
  receiver_.CheckPacketTimeout();
  // 200 ms after the packet the limit of 300 has not passed, so the first check adds nothing and
  // the state is 2.
  receiver_.ReportDeadOrAlive(false, clock_.NowMs());
  vclock_.Advance(200);
  // 400 ms have now passed, over the limit. The second call in a row must stay silent, as the
  // timeout was already reported.
  receiver_.CheckPacketTimeout();
  receiver_.CheckPacketTimeout();
  vclock_.Advance(1000);
  receiver_.ReportDeadOrAlive(false, clock_.NowMs());
  EXPECT_EQ(feedback_.log, (Log{"alive 2", "timeout", "alive 0"}));
  feedback_.log.clear();
  ++s.seq;
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  // After a timeout the stream begins anew with a first-packet notice and a decoder set-up. There
  // is no SSRC notice because the source is the same.
  EXPECT_EQ(feedback_.log, (Log{"packet 0", "init 0 PCMU 8000 1 64000"}));
}

TEST_F(Receiver, RetransmissionStreamCarriesTheOriginalSequenceNumber) {
  RtpSpec s;
  s.seq = 10;
  ASSERT_EQ(Feed(receiver_, BuildRtp(s)), 0);
  EXPECT_FALSE(receiver_.RetransmissionStream());
  receiver_.SetRetransmissionStream(true, 0xABCD);
  EXPECT_TRUE(receiver_.RetransmissionStream());
  RtpSpec rtx = s;
  rtx.ssrc = 0xABCD;
  rtx.seq = 500;
  // A retransmission carries the original sequence number in the first two payload bytes: 0x00
  // 0x09 is 9. It is delivered under that number and the main stream's SSRC, with the two bytes
  // removed.
  rtx.payload = {0, 9, 1, 2, 3};
  ASSERT_EQ(Feed(receiver_, BuildRtp(rtx)), 0);
  ASSERT_EQ(data_.deliveries.size(), 2u);
  EXPECT_EQ(data_.deliveries[1].header.sequenceNumber, 9);
  EXPECT_EQ(data_.deliveries[1].header.ssrc, 0x11223344u);
  EXPECT_EQ(data_.deliveries[1].payload, (std::vector<uint8_t>{1, 2, 3}));
  // One byte cannot hold the 2-byte sequence number, so the packet is refused.
  rtx.payload = {0};
  EXPECT_EQ(Feed(receiver_, BuildRtp(rtx)), -1);

  // Switched off, the stream's packets are a new source, taken as they are.
  receiver_.SetRetransmissionStream(false, 0xABCD);
  EXPECT_FALSE(receiver_.RetransmissionStream());
  rtx.payload = {0, 9, 1, 2, 3};
  ASSERT_EQ(Feed(receiver_, BuildRtp(rtx)), 0);
  // The header's own number is kept now; the first two payload bytes are no longer read as one.
  EXPECT_EQ(data_.deliveries.back().header.sequenceNumber, 500);
  EXPECT_EQ(data_.deliveries.back().header.ssrc, 0xABCDu);
}

}  // namespace

namespace {

// Packets on one thread while others read statistics and change settings, as
// the socket, process and API threads do. Run under ThreadSanitizer.
TEST(ReceiverThreads, PacketsWhileStatisticsAndSettingsAreUsed) {
  DefaultClock clock;
  Owner owner;
  DataSink data;
  FeedbackSink feedback;
  RTPReceiver receiver(2, true, &clock, &owner);
  receiver.SetDataCallback(&data);
  receiver.SetFeedbackCallback(&feedback);
  ASSERT_EQ(receiver.RegisterReceivePayload("PCMU", 0, 8000, 1, 64000), 0);
  ASSERT_EQ(receiver.RegisterReceivePayload("telephone-event", 101, 8000, 1, 0), 0);
  constexpr int kPackets = 3000;
  // Tells both helper threads to stop. It is atomic because they read it while this thread writes
  // it.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      RtpReceiveStatistics stats;
      uint32_t missing = 0, ts = 0, bytes = 0, packets = 0, csrcs[15];
      // Without reset, this only repeats the last report. Intervals are closed by the packet
      // thread alone, so the reader cannot cut them short. Before the first report the call
      // returns an error, which is ignored here.
      receiver.ReceiveStatistics(&stats, &missing, false);
      receiver.ReceiveDataCounters(&bytes, &packets);
      receiver.EstimatedRemoteTimeStamp(ts);
      receiver.UpdateBitrate();
      receiver.CheckPacketTimeout();
      receiver.ReportDeadOrAlive(true, clock.NowMs());
      receiver.RemoteCSRCs(csrcs);
      (void)receiver.LastTimestamp();
    }
  });
  // Flips settings that the packet path uses, among them event forwarding and NACK. The timeout
  // alternates between 0 and 10 seconds.
  std::thread settings([&] {
    for (int i = 0; !done; ++i) {
      receiver.SetTelephoneEventStatus(true, i % 2 == 0, true);
      receiver.SetNACKMethod(i % 2);
      receiver.SetPacketTimeout(i % 2 ? 0 : 10000);
    }
  });
  uint32_t missing = 0;
  for (int i = 0; i < kPackets; ++i) {
    RtpSpec s;
    // Wraps at i = 536, so the extended sequence number also crosses its boundary while others
    // read it.
    s.seq = static_cast<uint16_t>(65000 + i);
    s.ts = 160u * i;
    // The source goes round 1, 2, 3, so each packet changes the CSRC list that the reader copies
    // through RemoteCSRCs.
    s.csrcs = {static_cast<uint32_t>(1 + i % 3)};
    // Every 50th packet is a telephone event, which takes the path that depends on the switches
    // changed by the settings thread.
    if (i % 50 == 49) {
      s.pt = 101;
      s.payload = {static_cast<uint8_t>(i % 16), 10, 0, 160};
    }
    ASSERT_GE(Feed(receiver, BuildRtp(s)), 0);
    if (i % 100 == 0) receiver.ReceiveStatistics(nullptr, &missing, true);
  }
  // Has to come before the joins, since both loops run until they see it.
  done = true;
  reader.join();
  settings.join();
  uint32_t bytes = 0, packets = 0;
  receiver.ReceiveDataCounters(&bytes, &packets);
  EXPECT_EQ(packets, static_cast<uint32_t>(kPackets));
  RtpReceiveStatistics stats;
  ASSERT_EQ(receiver.ReceiveStatistics(&stats, &missing, true), 0);
  EXPECT_EQ(stats.cumulativeLost, 0u);
  // The last number is 65000 + 2999 = 67999, which is 2463 after one wrap; the 0x10000 stands for
  // that wrap.
  EXPECT_EQ(stats.extendedHighestSequenceNumber, 0x10000u + static_cast<uint16_t>(65000 + kPackets - 1));
}

}  // namespace
