// The RTP sender and its audio sender: packets as they reach the transport.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <cstring>
#include <thread>
#include <vector>

#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/fragmentation_header.h"
#include "rtp_test_util.h"

namespace {

using namespace vox;
using namespace rtp_test;

// The fixture registers the first three types as payloads; kRed is given to SetRED only by the
// tests that send redundant audio.
constexpr int8_t kPcmu = 0;
constexpr int8_t kCn = 13;
constexpr int8_t kEvent = 101;
constexpr int8_t kRed = 117;

// Members are built in declaration order, so the clock, the scripted random source and the
// transport exist before sender_, whose constructor draws from the random source, and they outlive
// it at teardown. Moving sender_ up would break both.
class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_.RegisterSendTransport(&transport_);
    ASSERT_EQ(sender_.RegisterPayload("PCMU", kPcmu, 8000, 1, 64000), 0);
    ASSERT_EQ(sender_.RegisterPayload("CN", kCn, 8000, 1, 0), 0);
    ASSERT_EQ(sender_.RegisterPayload("telephone-event", kEvent, 8000, 1, 0), 0);
    // A forced start timestamp makes the expected RTP timestamps plain sums: 5000 plus the frame's
    // capture timestamp.
    sender_.SetStartTimestamp(5000, true);
  }
  // Every payload byte is the low byte of ts, so a packet can be traced back to its frame: ts 640
  // fills it with 0x80. The result is that of SendOutgoingData, 0 for an accepted frame and -1 for
  // a refused one.
  int32_t Frame(FrameType type, int8_t pt, uint32_t ts, uint32_t size = 160) {
    std::vector<uint8_t> data(size, static_cast<uint8_t>(ts));
    return sender_.SendOutgoingData(type, pt, ts, -1, data.data(), size, nullptr);
  }
  plat::testing::VirtualClock vclock_{100000};
  DefaultClock clock_;
  // The sender takes its SSRC from the first value and its first sequence number from the second.
  // Starting at 0xFFFE makes the sequence number wrap on the third packet.
  ScriptedRandom random_{{0x01020304u, 0x0000FFFEu}};
  RandomScope scope_{&random_};
  CollectingTransport transport_;
  RTPSender sender_{7, true, &clock_};
};

struct FrameCase {
  FrameType type;
  int8_t pt;
  uint32_t capture;
  bool marker;
};

// Frames go in one after the other and the packets are compared by index, so a dropped or extra
// packet has to stop the test at the size check before the loop.
TEST_F(Sender, AudioFramesBecomePacketsWithMarkerOnFirstAndAfterComfortNoise) {
  const FrameCase cases[] = {
      {kAudioFrameSpeech, kPcmu, 0, true},     // first packet of the stream
      {kAudioFrameSpeech, kPcmu, 160, false},
      {kAudioFrameCN, kCn, 320, false},        // comfort noise never marked
      {kAudioFrameCN, kCn, 480, false},
      {kAudioFrameSpeech, kPcmu, 640, true},   // first speech after comfort noise
      {kAudioFrameSpeech, kPcmu, 800, false},
  };
  for (const FrameCase& c : cases) ASSERT_EQ(Frame(c.type, c.pt, c.capture, c.pt == kCn ? 1 : 160), 0);
  const auto packets = transport_.Take();
  ASSERT_EQ(packets.size(), std::size(cases));
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    const FrameCase& c = cases[i];
    // A fixed 12-byte header plus the payload: 12 + 1 for comfort noise, 12 + 160 for speech.
    EXPECT_EQ(p.size(), c.pt == kCn ? 13u : 172u) << i;
    // Version 2 with no padding, no extension and no contributing sources.
    EXPECT_EQ(p[0], 0x80) << i;
    EXPECT_EQ(Marker(p), c.marker) << i;
    EXPECT_EQ(Pt(p), c.pt) << i;
    // The six numbers are 0xFFFE, 0xFFFF, 0, 1, 2 and 3; the cast does the same 16-bit wrap as the
    // sender.
    EXPECT_EQ(Seq(p), static_cast<uint16_t>(0xFFFE + i)) << i;  // random start, wraps
    EXPECT_EQ(Ts(p), 5000 + c.capture) << i;
    EXPECT_EQ(Ssrc(p), 0x01020304u) << i;
    EXPECT_EQ(p.back(), static_cast<uint8_t>(c.capture)) << i;
  }
  EXPECT_EQ(sender_.Packets(), 6u);
  // Only payload bytes count here, not headers: four speech frames of 160 and two comfort noise
  // frames of 1 give 642.
  EXPECT_EQ(sender_.Bytes(), 4 * 160u + 2u);
}

// Payload types by range: the ones whose marked packets read as RTCP
// (64 and 72-79: packet types 192 and 200-207) are refused for media and for
// RED alike; static types, the unassigned rest of 65-95 and the dynamic range
// are registered and their marked first packet leaves with the type as given,
// not read as RTCP.
TEST_F(Sender, PayloadTypesClashingWithRtcpAreRefusedAndTheOthersSend) {
  struct Case {
    int pt;
    bool sends;
  };
  const Case cases[] = {{8, true},   {63, true},  {64, false}, {65, true},  {71, true},  {72, false},
                        {76, false}, {79, false}, {80, true},  {95, true},  {96, true},  {127, true}};
  for (const Case& c : cases) {
    // A new sender for each case keeps registrations apart and makes the frame below the first of
    // its stream, the one that carries the marker.
    RTPSender s(3, true, &clock_);
    s.RegisterSendTransport(&transport_);
    const int8_t pt = static_cast<int8_t>(c.pt);
    EXPECT_EQ(s.RegisterPayload("PCMA", pt, 8000, 1, 64000), c.sends ? 0 : -1) << c.pt;
    EXPECT_EQ(s.SetRED(pt), c.sends ? 0 : -1) << c.pt;
    // Minus one clears the RED type and is accepted even when none was set. After it, pt stands
    // for the PCMA payload alone.
    EXPECT_EQ(s.SetRED(-1), 0) << c.pt;
    s.SetSendingStatus(true);
    std::vector<uint8_t> data(160, 0x55);
    // A refused type was never registered, so sending with it fails as well and nothing reaches
    // the transport.
    EXPECT_EQ(s.SendOutgoingData(kAudioFrameSpeech, pt, 160, -1, data.data(), 160, nullptr), c.sends ? 0 : -1)
        << c.pt;
    const auto packets = transport_.Take();
    ASSERT_EQ(packets.size(), c.sends ? 1u : 0u) << c.pt;
    if (!c.sends) continue;
    EXPECT_TRUE(Marker(packets[0])) << c.pt;
    EXPECT_EQ(Pt(packets[0]), c.pt);
    // The marker is the top bit of the byte that holds the payload type, and RTCP keeps its packet
    // type in that same byte. Type 72 with the marker would read as 0x80 + 72 = 200, a sender
    // report, while 80 gives 208 and stays outside the range.
    EXPECT_FALSE(RTPHeaderParser(packets[0].data(), static_cast<uint32_t>(packets[0].size())).RTCP()) << c.pt;
  }
}

TEST_F(Sender, StopDrawsANewIdentityUnlessForced) {
  struct Case {
    bool forceSsrc, forceSeq;
  };
  // With nothing forced both values change on stop. A forced sequence number keeps only itself,
  // but a forced SSRC keeps the sequence number too, as the same stream goes on.
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}}) {
    RTPSender s(1, true, &clock_);
    if (c.forceSsrc) s.SetSSRC(0xAAAA0001u);
    if (c.forceSeq) s.SetSequenceNumber(1000);
    const uint32_t ssrc = s.SSRC();
    const uint16_t seq = s.SequenceNumber();
    s.SetSendingStatus(true);
    // The new identity is drawn on the change from sending to stopped, so the sender has to be
    // started first.
    s.SetSendingStatus(false);
    EXPECT_EQ(s.SSRC() == ssrc, c.forceSsrc);
    EXPECT_EQ(s.SequenceNumber() == seq, c.forceSeq || c.forceSsrc);
    EXPECT_NE(s.SSRC(), 0u);
  }
  // Two senders never share an SSRC, and neither starts at sequence 0.
  RTPSender a(1, true, &clock_), b(2, true, &clock_);
  EXPECT_NE(a.SSRC(), b.SSRC());
  EXPECT_EQ(b.GenerateNewSSRC() == b.SSRC(), true);
}

TEST_F(Sender, StartTakesTheClockUnlessForced) {
  RTPSender s(1, true, &clock_);
  s.SetSendingStatus(true);
  // The virtual clock stands still between the two calls, so the values can be compared exactly.
  // No payload is registered on this sender, and the timestamp is counted at 8000 Hz.
  EXPECT_EQ(s.StartTimestamp(), CurrentRtpTimestamp(&clock_, 8000));
  s.SetStartTimestamp(77, true);
  // After a second the clock would give another timestamp, so 77 below can only be the forced
  // value surviving a new start.
  vclock_.Advance(1000);
  s.SetSendingStatus(true);
  EXPECT_EQ(s.StartTimestamp(), 77u);
  s.SetStartTimestamp(99, false);  // a forced value wins
  EXPECT_EQ(s.StartTimestamp(), 77u);
}

TEST_F(Sender, RegistrationAndSizeLimits) {
  // Registering a known type again succeeds when name, frequency and channels agree. The name is
  // compared without regard to case and a rate of 0 is accepted; another frequency or another
  // codec on the same number is refused.
  EXPECT_EQ(sender_.RegisterPayload("PCMU", kPcmu, 8000, 1, 64000), 0);
  EXPECT_EQ(sender_.RegisterPayload("pcmu", kPcmu, 8000, 1, 0), 0);
  EXPECT_EQ(sender_.RegisterPayload("PCMU", kPcmu, 16000, 1, 64000), -1);
  EXPECT_EQ(sender_.RegisterPayload("PCMA", kPcmu, 8000, 1, 64000), -1);
  EXPECT_EQ(sender_.SetRED(-2), -1);
  EXPECT_EQ(sender_.RegisterPayload("CN", 98, 22050, 1, 0), -1);
  EXPECT_EQ(sender_.RegisterPayload("opus", 96, 48000, 2, 0), 0);
  EXPECT_EQ(sender_.DeRegisterSendPayload(96), 0);
  EXPECT_EQ(sender_.DeRegisterSendPayload(96), -1);

  // Accepted packet sizes run from 100 to 1500 bytes, both ends included. The refused calls come
  // first, so the limit of 100 set last is the one that rules the frames below.
  EXPECT_EQ(sender_.SetMaxPayloadLength(99, 28), -1);
  EXPECT_EQ(sender_.SetMaxPayloadLength(1501, 28), -1);
  EXPECT_EQ(sender_.SetMaxPayloadLength(1500, 28), 0);
  EXPECT_EQ(sender_.SetMaxPayloadLength(100, 28), 0);
  // Only the 12-byte RTP header is taken off, 100 - 12 = 88; the 28 bytes of transport overhead
  // are not subtracted.
  EXPECT_EQ(sender_.MaxDataPayloadLength(), 88);

  EXPECT_EQ(Frame(kAudioFrameSpeech, 8, 0), -1);       // not registered
  EXPECT_EQ(Frame(kAudioFrameSpeech, -128, 0), -1);    // 128
  const uint16_t seq = sender_.SequenceNumber();
  EXPECT_EQ(Frame(kAudioFrameSpeech, kPcmu, 0, 89), -1);  // 89 + 12 > 100
  EXPECT_EQ(sender_.SequenceNumber(), seq);               // a refused frame uses no number
  EXPECT_EQ(Frame(kAudioFrameSpeech, kPcmu, 0, 88), 0);
  EXPECT_EQ(Frame(kAudioFrameSpeech, kPcmu, 160, 0), -1);  // no data
  // An empty frame type may come without data: it succeeds but produces no packet, unlike the
  // speech frame just before it.
  EXPECT_EQ(Frame(kFrameEmpty, kPcmu, 160, 0), 0);
  sender_.SetSendingMediaStatus(false);
  // With media off a frame is dropped and still reported as success. Its 160 bytes are also over
  // the limit of 88, so the media status must be looked at before the size.
  EXPECT_EQ(Frame(kAudioFrameSpeech, kPcmu, 320), 0);
  // Of all the frames above, only the one of exactly 88 bytes became a packet.
  EXPECT_EQ(transport_.Take().size(), 1u);
}

// The second constructor argument selects audio or video. The level 3 and the event values would
// be in range for an audio sender, so the refusal comes from the kind of sender.
TEST_F(Sender, VideoSenderRefusesAudioRequests) {
  RTPSender video(1, false, &clock_);
  ASSERT_EQ(video.RegisterPayload("VP8", 100, 90000, 0, 0), 0);
  EXPECT_EQ(video.SendTelephoneEvent(1, 100, 10), -1);
  EXPECT_EQ(video.SetAudioLevel(3), -1);
}

// The requested size is rounded to the nearest multiple of 32, not down: 100 becomes 96, 10
// becomes 0 and sends nothing. For 500, two packets of 224 leave 52, which becomes 64, so 512
// bytes go out in all.
TEST_F(Sender, PaddingComesInMultiplesOfThirtyTwo) {
  RTPSender video(1, false, &clock_);
  video.RegisterSendTransport(&transport_);
  EXPECT_EQ(video.SendPadData(100, 0, 0, 100), 0);
  auto packets = transport_.Take();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 12u + 96u);
  // Bit 0x20 of the first byte is the padding flag. The last byte of the packet then tells how
  // many bytes are padding, itself included, which is why one packet holds at most 224, the
  // largest multiple of 32 that fits a byte.
  EXPECT_EQ(packets[0][0] & 0x20, 0x20);
  EXPECT_EQ(packets[0].back(), 96);
  RTPHeader h;
  ASSERT_TRUE(RTPHeaderParser(packets[0].data(), static_cast<uint32_t>(packets[0].size())).Parse(h));
  EXPECT_EQ(h.paddingLength, 96);
  EXPECT_EQ(video.SendPadData(100, 0, 0, 10), 0);
  EXPECT_TRUE(transport_.Take().empty());
  EXPECT_EQ(video.SendPadData(100, 0, 0, 500), 0);  // 224 + 224 + 64
  packets = transport_.Take();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[2].size(), 12u + 64u);
}

// ---- telephone events ----

struct EventPacket {
  uint8_t key;
  bool end;
  uint8_t level;
  uint16_t duration;
};

// Reads the four bytes after a plain 12-byte header, so it must not be used on packets with a
// header extension. The bytes 05 8A 03 20 give key 5, the end flag, level 10 and duration 0x0320 =
// 800; bit 0x40 of the second byte is left out.
EventPacket ReadEvent(const Packet& p) {
  return EventPacket{p[12], (p[13] & 0x80) != 0, static_cast<uint8_t>(p[13] & 0x3F),
                     static_cast<uint16_t>((p[14] << 8) | p[15])};
}

class Feedback : public RtpAudioFeedbackCallback {
 public:
  void OnReceivedTelephoneEvent(int32_t, uint8_t, bool) override {}
  void OnPlayTelephoneEvent(int32_t id, uint8_t key, uint16_t ms, uint8_t level) override {
    calls.push_back({id, key, ms, level});
  }
  // One entry per call as {id, key, ms, level}, held as int so that a whole call compares with a
  // list of numbers.
  std::vector<std::vector<int>> calls;
};

// Events are driven by audio frames: while one runs, each frame's audio is replaced by event
// packets. The frame that starts it, at 160, sends nothing; those at 320 to 800 send one update
// each, and the one at 960 reaches 100 ms x 8 = 800 samples and sends the end packet three times.
TEST_F(Sender, HundredMsEventInTwentyMsFrames) {
  Feedback feedback;
  sender_.RegisterAudioCallback(&feedback);
  ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, 0), 0);
  // Drops the audio packet, which took the stream's first marker, so that index 0 below is the
  // first event packet.
  transport_.Take();
  ASSERT_EQ(sender_.SendTelephoneEvent(5, 100, 10), 0);
  uint32_t ts = 160;
  for (int i = 0; i < 5; ++i, ts += 160) {
    vclock_.Advance(20);
    ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, ts), 0);
  }
  int8_t key = 0;
  EXPECT_TRUE(sender_.SendTelephoneEventActive(&key));
  vclock_.Advance(20);
  ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, ts), 0);  // capture 960: the event's length is reached
  const auto packets = transport_.Take();
  const uint16_t durations[] = {160, 320, 480, 640, 800, 800, 800};
  ASSERT_EQ(packets.size(), std::size(durations));
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    ASSERT_EQ(p.size(), 16u);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(Pt(p), kEvent);
    EXPECT_EQ(Marker(p), i == 0) << i;
    // All packets of the event carry the timestamp at which it began. Progress shows only in the
    // duration, while the sequence number goes up even for the repeated end packets.
    EXPECT_EQ(Ts(p), 5000u + 160u) << i;
    if (i > 0) {
      EXPECT_EQ(Seq(p), static_cast<uint16_t>(Seq(packets[i - 1]) + 1)) << i;
    }
    const EventPacket e = ReadEvent(p);
    EXPECT_EQ(e.key, 5);
    EXPECT_EQ(e.level, 10);
    EXPECT_EQ(e.end, i >= 4) << i;
    EXPECT_EQ(e.duration, durations[i]) << i;
  }
  // The callback comes once per event, not once per packet, and its first value is the id given to
  // the sender's constructor.
  ASSERT_EQ(feedback.calls.size(), 1u);
  EXPECT_EQ(feedback.calls[0], (std::vector<int>{7, 5, 100, 10}));
  // Audio again, and the event counts as active for another 100 ms.
  EXPECT_TRUE(sender_.SendTelephoneEventActive(&key));
  EXPECT_EQ(key, 5);
  vclock_.Advance(100);
  EXPECT_FALSE(sender_.SendTelephoneEventActive(&key));
  // Once no event counts as active the key is overwritten with -1, so a caller can't go on using
  // the old one.
  EXPECT_EQ(key, -1);
}

// Both events are queued at once, so the second has to be held back by the sender. The pause is
// measured on the clock while durations follow the timestamps, which is why the loop moves both:
// 20 ms and 160 samples per frame.
TEST_F(Sender, NextEventWaitsAHundredMsAfterTheLast) {
  ASSERT_EQ(sender_.SendTelephoneEvent(1, 40, 10), 0);
  ASSERT_EQ(sender_.SendTelephoneEvent(2, 40, 10), 0);
  uint32_t ts = 0;
  int64_t firstEnd = -1, secondStart = -1;
  for (int i = 0; i < 20; ++i, ts += 160) {
    ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, ts), 0);
    for (const Packet& p : transport_.Take()) {
      if (Pt(p) != kEvent) continue;
      const EventPacket e = ReadEvent(p);
      // The end packet comes three times; the test for a negative value keeps the time of the
      // first.
      if (e.key == 1 && e.end && firstEnd < 0) firstEnd = clock_.NowMs();
      if (e.key == 2 && secondStart < 0) secondStart = clock_.NowMs();
    }
    vclock_.Advance(20);
  }
  // Minus one means never seen. Without these checks a missing event could still give a difference
  // that looks right.
  ASSERT_GE(firstEnd, 0);
  ASSERT_GE(secondStart, 0);
  EXPECT_GT(secondStart - firstEnd, 100);
}

TEST_F(Sender, QueueHoldsTwentyEventsAndNeedsTheEventType) {
  // No audio frame is sent in between, and events leave the queue only as frames come in, so all
  // twenty stay and the next one is refused.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sender_.SendTelephoneEvent(static_cast<uint8_t>(i), 100, 10), 0);
  EXPECT_EQ(sender_.SendTelephoneEvent(20, 100, 10), -1);
  // This sender has no telephone-event payload registered, so there is no type to send the event
  // with.
  RTPSender other(2, true, &clock_);
  EXPECT_EQ(other.SendTelephoneEvent(1, 100, 10), -1);
}

// The duration field has 16 bits, so an event over 65535 samples must be split into segments, each
// with its own timestamp. The clock is never moved here: segment lengths follow from the frame
// timestamps alone.
TEST_F(Sender, LongEventIsSegmented) {
  ASSERT_EQ(sender_.SendTelephoneEvent(9, 10000, 0), 0);  // 80000 samples
  std::vector<Packet> packets;
  // The end value is included, because only the frame at 80000 reaches the event's length and
  // sends the end packets.
  for (uint32_t ts = 0; ts <= 80000; ts += 160) {
    ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, ts), 0);
    for (Packet& p : transport_.Take()) packets.push_back(std::move(p));
  }
  // 409 packets of the first segment, its closing 0xFFFF, then the second
  // segment from 65535 on, ending with three end packets.
  uint32_t segmentStart = 0;
  uint16_t lastDuration = 0;
  int segments = 0, ends = 0;
  for (const Packet& p : packets) {
    ASSERT_EQ(Pt(p), kEvent);
    const EventPacket e = ReadEvent(p);
    // A change of timestamp marks a new segment. The first packet has 5000, which differs from the
    // initial 0, so it counts as the first segment too.
    if (Ts(p) != segmentStart) {
      ++segments;
      EXPECT_EQ(Ts(p), segments == 1 ? 5000u : 5000u + 0xFFFF);
      segmentStart = Ts(p);
      // Durations start again from the new timestamp, so they may only be compared within one
      // segment.
      lastDuration = 0;
    }
    EXPECT_GE(e.duration, lastDuration);
    lastDuration = e.duration;
    if (e.end) ++ends;
  }
  EXPECT_EQ(segments, 2);
  EXPECT_EQ(ends, 3);
  EXPECT_EQ(lastDuration, 80000 - 0xFFFF);
  // Updates at 160 to 65440 fill indexes 0 to 408. The frame at 65600 no longer fits 16 bits, so
  // it closes the segment at 65535 and opens the next with the remaining 65 samples.
  EXPECT_EQ(ReadEvent(packets[409]).duration, 0xFFFF);
  EXPECT_EQ(ReadEvent(packets[410]).duration, 65600 - 0xFFFF);
}

// Events registered at 8000 Hz, as the engine registers and SIP announces
// them (telephone-event/8000), count their durations at 8000 Hz whatever the
// codec's clock: a 40 ms digit lasts 320, also in Opus and iSAC calls, while
// its timestamp stays on the stream's clock.
TEST_F(Sender, EventDurationsCountInTheEventClock) {
  struct Case {
    const char* name;
    int8_t pt;
    uint32_t frequency;
    uint32_t step;  // samples per 20 ms on the RTP clock
  };
  // The step is not always frequency / 50: G722 is registered at 16000 Hz, but its RTP clock runs
  // at 8000 Hz, so 20 ms are 160 samples.
  for (const Case c : {Case{"opus", 111, 48000, 960}, Case{"ISAC", 104, 32000, 640}, Case{"L16", 107, 16000, 320},
                       Case{"G722", 9, 16000, 160}}) {
    RTPSender s(3, true, &clock_);
    CollectingTransport t;
    s.RegisterSendTransport(&t);
    ASSERT_EQ(s.RegisterPayload(c.name, c.pt, c.frequency, 1, 0), 0);
    ASSERT_EQ(s.RegisterPayload("telephone-event", kEvent, 8000, 1, 0), 0);
    const uint8_t data[40] = {};
    uint32_t ts = 0;
    ASSERT_EQ(s.SendOutgoingData(kAudioFrameSpeech, c.pt, ts, -1, data, 40, nullptr), 0);
    ASSERT_EQ(s.SendTelephoneEvent(3, 40, 5), 0);
    // Four frames are needed: one starts the event and sends nothing, one sends the update, one
    // the three end packets, and the last is audio again.
    for (int i = 0; i < 4; ++i) {
      ts += c.step;
      ASSERT_EQ(s.SendOutgoingData(kAudioFrameSpeech, c.pt, ts, -1, data, 40, nullptr), 0);
    }
    const auto packets = t.Take();
    ASSERT_EQ(packets.size(), 1u + 1u + 3u + 1u) << c.name;  // audio, one update, three ends, audio
    // For Opus 960 samples at 48000 Hz are 20 ms, which is 960 x 8000 / 48000 = 160 in the event
    // clock.
    EXPECT_EQ(ReadEvent(packets[1]).duration, 160) << c.name;
    EXPECT_EQ(ReadEvent(packets[4]).duration, 320) << c.name;
    EXPECT_TRUE(ReadEvent(packets[4]).end) << c.name;
    EXPECT_EQ(Ts(packets[4]), Ts(packets[0]) + c.step) << c.name;
    EXPECT_EQ(Pt(packets[5]), c.pt) << c.name;
  }
}

// ---- audio level and RED ----

TEST(FragmentationHeader, CopyAndResize) {
  FragmentationHeader a;
  a.Resize(2);
  a.lengths[1] = 7;
  a.timeDiffs[1] = 160;
  a.Resize(1);  // never shrinks
  EXPECT_EQ(a.count, 2);
  a.Resize(3);  // old entries kept, new ones zero
  EXPECT_EQ(a.lengths[1], 7u);
  EXPECT_EQ(a.lengths[2], 0u);
  FragmentationHeader b;
  b.CopyFrom(a);
  EXPECT_EQ(b.count, 3);
  EXPECT_EQ(b.timeDiffs[1], 160);
  // Copying onto itself must leave the entries as they are; releasing the old arrays before
  // reading the source would lose them.
  b.CopyFrom(b);
  EXPECT_EQ(b.lengths[1], 7u);
  FragmentationHeader partial;  // only lengths present
  partial.count = 1;
  partial.lengths = new uint32_t[1]{9};
  // A copy takes the source as it is, unlike Resize: the count falls from 3 to 1, and the offsets
  // b held are gone because the source has none.
  b.CopyFrom(partial);
  EXPECT_EQ(b.count, 1);
  EXPECT_EQ(b.lengths[0], 9u);
  EXPECT_EQ(b.offsets, nullptr);
}

TEST_F(Sender, AudioLevelExtension) {
  // A one-byte extension header has four bits for the id, with 0 kept for padding and 15 reserved,
  // so 1 to 14 remain. The level has seven bits, hence the refusal of 128.
  EXPECT_EQ(sender_.SetAudioLevelIndicationStatus(true, 0), -1);
  EXPECT_EQ(sender_.SetAudioLevelIndicationStatus(true, 15), -1);
  ASSERT_EQ(sender_.SetAudioLevelIndicationStatus(true, 1), 0);
  EXPECT_EQ(sender_.SetAudioLevel(128), -1);
  ASSERT_EQ(sender_.SetAudioLevel(30), 0);
  ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, 0), 0);
  ASSERT_EQ(Frame(kAudioFrameCN, kCn, 160, 1), 0);
  const auto packets = transport_.Take();
  ASSERT_EQ(packets.size(), 2u);
  const Packet& p = packets[0];
  // The extension adds 8 bytes: 12 + 8 + 160. In the first byte, 0x90 is version 2 plus the
  // extension flag 0x10.
  ASSERT_EQ(p.size(), 180u);
  EXPECT_EQ(p[0], 0x90);
  // Marker 0xBEDE, a length of one 32-bit word, then the element: 0x10 is id 1 with a length field
  // of 0, meaning one byte, and 0x9E is the voice flag 0x80 plus level 30. Two zero bytes fill the
  // word.
  const uint8_t block[8] = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0x9E, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(&p[12], block, 8));
  EXPECT_EQ(packets[1][17], 0x1E);  // comfort noise: no voice-activity bit
  RTPExtensionMap map;
  map.Register(kRtpExtensionAudioLevel, 1);
  RTPHeader h;
  ASSERT_TRUE(RTPHeaderParser(p.data(), static_cast<uint32_t>(p.size())).Parse(h, &map));
  EXPECT_EQ(h.headerLength, 20);
  // With a transmission-offset block the level joins it as one more word.
  ASSERT_EQ(sender_.RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, 2), 0);
  ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, 320), 0);
  const Packet q = transport_.Take().at(0);
  // The block now has its 4-byte header, one word for the transmission offset and one for the
  // level. The level element therefore moves from byte 16 to byte 20.
  ASSERT_EQ(q.size(), 12u + 12u + 160u);
  map.Register(kRtpExtensionTransmissionTimeOffset, 2);
  ASSERT_TRUE(RTPHeaderParser(q.data(), static_cast<uint32_t>(q.size())).Parse(h, &map));
  EXPECT_EQ(h.headerLength, 24);
  EXPECT_EQ(q[20], 0x10);
  EXPECT_EQ(q[21], 0x9E);
}

// In the frame the primary comes first and the redundant copy after it, the reverse of their order
// in the packet. The fill bytes 0x11 and 0x22 let a test see which block landed where.
class RedFrame {
 public:
  // Primary of `primary` bytes, redundant copy of `redundant` bytes `diff` older.
  RedFrame(uint32_t primary, uint32_t redundant, uint16_t diff) : data(primary + redundant) {
    for (uint32_t i = 0; i < primary; ++i) data[i] = 0x11;
    for (uint32_t i = 0; i < redundant; ++i) data[primary + i] = 0x22;
    // Resize must come before the writes, as it creates the arrays. New entries are zero, so the
    // primary keeps a time difference of 0.
    frag.Resize(2);
    frag.offsets[0] = 0;
    frag.lengths[0] = primary;
    frag.payloadTypes[0] = kPcmu;
    frag.offsets[1] = primary;
    frag.lengths[1] = redundant;
    frag.timeDiffs[1] = diff;
    frag.payloadTypes[1] = kPcmu;
  }
  std::vector<uint8_t> data;
  FragmentationHeader frag;
};

TEST_F(Sender, RedPacketsCarryTheRedundantBlockFirst) {
  ASSERT_EQ(sender_.SetRED(kRed), 0);
  int8_t red = 0;
  ASSERT_EQ(sender_.RED(&red), 0);
  EXPECT_EQ(red, kRed);
  RedFrame first(160, 160, 160);
  first.frag.count = 1;  // the first frame has no older copy
  ASSERT_EQ(sender_.SendOutgoingData(kAudioFrameSpeech, kRed, 0, -1, first.data.data(), 160, &first.frag), 0);
  RedFrame second(160, 160, 160);
  ASSERT_EQ(sender_.SendOutgoingData(kAudioFrameSpeech, kRed, 160, -1, second.data.data(), 320, &second.frag), 0);
  // A gap in capture times does not change the block offset: it is the
  // fragment's own time difference.
  RedFrame third(160, 160, 160);
  ASSERT_EQ(sender_.SendOutgoingData(kAudioFrameSpeech, kRed, 960, -1, third.data.data(), 320, &third.frag), 0);
  // The block header has 14 bits for the offset, so 0x4000 = 16384 is one more than it can hold.
  // The frame still goes out, without its redundant block.
  RedFrame old(160, 160, 0x4000);  // too old to describe: primary only
  ASSERT_EQ(sender_.SendOutgoingData(kAudioFrameSpeech, kRed, 1120, -1, old.data.data(), 320, &old.frag), 0);
  const auto packets = transport_.Take();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_TRUE(Marker(packets[0]));
  EXPECT_EQ(Pt(packets[0]), kRed);
  ASSERT_EQ(packets[0].size(), 12u + 1u + 160u);
  EXPECT_EQ(packets[0][12], kPcmu);
  for (int i : {1, 2}) {
    const Packet& p = packets[i];
    EXPECT_FALSE(Marker(p));
    EXPECT_EQ(Pt(p), kRed);
    // Five bytes of RED headers: four for the redundant block and one for the primary.
    ASSERT_EQ(p.size(), 12u + 5u + 320u);
    // The high bit says that another block header follows; the last header, at byte 16, has it
    // clear.
    EXPECT_EQ(p[12], 0x80 | kPcmu);
    // Three bytes hold a 14-bit timestamp offset and a 10-bit length: 160 and 160 are packed as 02
    // 80 A0.
    const uint32_t block = (p[13] << 16) | (p[14] << 8) | p[15];
    EXPECT_EQ(block >> 10, 160u) << i;
    EXPECT_EQ(block & 0x3FF, 160u);
    EXPECT_EQ(p[16], kPcmu);
    EXPECT_EQ(p[17], 0x22);        // redundant data first
    EXPECT_EQ(p[17 + 160], 0x11);  // then the primary
  }
  EXPECT_EQ(packets[3].size(), 12u + 1u + 160u);
  EXPECT_EQ(packets[3][13], 0x11);
}

TEST_F(Sender, MalformedRedIsRefused) {
  ASSERT_EQ(sender_.SetRED(kRed), 0);
  RedFrame first(10, 10, 160);
  first.frag.count = 1;
  ASSERT_EQ(sender_.SendOutgoingData(kAudioFrameSpeech, kRed, 0, -1, first.data.data(), 10, &first.frag), 0);
  // The length field has 10 bits, so 1023 is the longest redundant block; 1024 fails the whole
  // frame instead of dropping the copy, as happens with one that is too old.
  RedFrame big(160, 1024, 160);
  EXPECT_EQ(sender_.SendOutgoingData(kAudioFrameSpeech, kRed, 160, -1, big.data.data(), 1184, &big.frag), -1);
  RedFrame outside(160, 160, 160);
  outside.frag.lengths[1] = 400;  // the fragments are longer than the frame
  EXPECT_EQ(sender_.SendOutgoingData(kAudioFrameSpeech, kRed, 160, -1, outside.data.data(), 320, &outside.frag), -1);
  RedFrame three(100, 100, 160);
  // The third entry is all zero, but a count above two is refused whatever the entries hold.
  three.frag.Resize(3);
  EXPECT_EQ(sender_.SendOutgoingData(kAudioFrameSpeech, kRed, 160, -1, three.data.data(), 200, &three.frag), -1);
  // Everything fits the 1500-byte buffer: header, level block, RED headers and both blocks.
  ASSERT_EQ(sender_.SetMaxPayloadLength(1500, 28), 0);
  ASSERT_EQ(sender_.SetAudioLevelIndicationStatus(true, 1), 0);
  // The primary gets 452 bytes: 452 + 1023 = 1475 of data, and with 25 bytes of headers exactly
  // 1500. The next frame has one byte more and is refused.
  RedFrame full(1500 - 12 - 8 - 5 - 1023, 1023, 160);
  EXPECT_EQ(sender_.SendOutgoingData(kAudioFrameSpeech, kRed, 160, -1, full.data.data(), 1500 - 25, &full.frag), 0);
  RedFrame over(1500 - 12 - 8 - 5 - 1022, 1023, 160);
  EXPECT_EQ(sender_.SendOutgoingData(kAudioFrameSpeech, kRed, 320, -1, over.data.data(), 1500 - 24, &over.frag), -1);
  const auto packets = transport_.Take();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].size(), 1500u);
}

// ---- NACK ----

TEST_F(Sender, NackResendsTheStoredPackets) {
  ASSERT_EQ(sender_.SetStorePacketsStatus(true, 100), 0);
  for (uint32_t ts = 0; ts < 5 * 160; ts += 160) ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, ts), 0);
  const auto sent = transport_.Take();
  // The third number was never sent. It is passed over and does not hold back the other two.
  const uint16_t list[] = {Seq(sent[1]), Seq(sent[3]), 12345};
  sender_.HandleNackRequest(3, list, 80);
  auto resent = transport_.Take();
  ASSERT_EQ(resent.size(), 2u);
  // Without RTX a resend is the stored packet byte for byte, with its old sequence number. No time
  // has passed since the first sending, so the waiting time below runs from a resend, not from the
  // original packet.
  EXPECT_EQ(resent[0], sent[1]);
  EXPECT_EQ(resent[1], sent[3]);
  // Within RTT + 5 ms of the resend: skipped, no traffic, no error.
  vclock_.Advance(84);
  sender_.HandleNackRequest(3, list, 80);
  EXPECT_TRUE(transport_.Take().empty());
  // Now 85 ms have passed, 80 + 5, which is enough for both packets to go again.
  vclock_.Advance(1);
  sender_.HandleNackRequest(3, list, 80);
  EXPECT_EQ(transport_.Take().size(), 2u);
  // Resends count as sent packets: 5 + 2 + 2.
  EXPECT_EQ(sender_.Packets(), 9u);
}

TEST_F(Sender, RtxResendsAreTwoBytesLongerOnTheirOwnStream) {
  ASSERT_EQ(sender_.SetStorePacketsStatus(true, 100), 0);
  ASSERT_EQ(sender_.SetRTXStatus(true, true, 0x5555AAAAu), 0);
  ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, 0), 0);
  ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, 160), 0);
  const auto sent = transport_.Take();
  const uint16_t list[] = {Seq(sent[0]), Seq(sent[1])};
  sender_.HandleNackRequest(2, list, 0);
  const auto resent = transport_.Take();
  ASSERT_EQ(resent.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const Packet& r = resent[i];
    const Packet& o = sent[i];
    // The two extra bytes follow the header and carry the original sequence number, as the resend
    // has an SSRC and a numbering of its own. The payload moves from byte 12 to byte 14.
    ASSERT_EQ(r.size(), o.size() + 2);
    EXPECT_EQ(Ssrc(r), 0x5555AAAAu);
    EXPECT_EQ(Seq(r), i);  // the RTX stream counts from 0
    EXPECT_EQ(Ts(r), Ts(o));
    EXPECT_EQ(r[1], o[1]);
    EXPECT_EQ((r[12] << 8) | r[13], Seq(o));
    EXPECT_TRUE(std::equal(o.begin() + 12, o.end(), r.begin() + 14));
  }
  bool on;
  uint32_t ssrc;
  sender_.RTXStatus(&on, &ssrc);
  EXPECT_TRUE(on);
  EXPECT_EQ(ssrc, 0x5555AAAAu);
}

TEST_F(Sender, NackBurstStopsAfterOneRoundTripAtTheTargetRate) {
  ASSERT_EQ(sender_.SetStorePacketsStatus(true, 100), 0);
  sender_.SetTargetSendBitrate(100000);
  std::vector<uint16_t> list;
  for (uint32_t ts = 0; ts < 10 * 160; ts += 160) ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, ts), 0);
  for (const Packet& p : transport_.Take()) list.push_back(Seq(p));
  // The limit is looked at after a packet is sent, so the one that passes it still goes out: five
  // make 860 bytes, six make 1032.
  sender_.HandleNackRequest(static_cast<uint16_t>(list.size()), list.data(), 80);
  // 100 kbit/s x 80 ms / 8 = 1000 bytes: the sixth 172-byte packet passes it.
  EXPECT_EQ(transport_.Take().size(), 6u);
}

TEST_F(Sender, NackResendsPauseOnceTheirRateReachesTheTarget) {
  ASSERT_EQ(sender_.SetStorePacketsStatus(true, 100), 0);
  sender_.SetTargetSendBitrate(100000);
  std::vector<uint16_t> list;
  for (uint32_t ts = 0; ts < 80 * 160; ts += 160) ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, ts), 0);
  for (const Packet& p : transport_.Take()) list.push_back(Seq(p));
  const uint16_t n = static_cast<uint16_t>(list.size());
  sender_.HandleNackRequest(n, list.data(), 0);  // no round trip known: no burst limit
  EXPECT_EQ(transport_.Take().size(), 80u);       // 13760 bytes
  // With a round trip of 0 the wait after a resend is only 5 ms, so after 10 ms the resend rate
  // alone can hold the packets back.
  vclock_.Advance(10);
  sender_.HandleNackRequest(n, list.data(), 0);  // 110080 bit in the last second >= 100 kbit
  EXPECT_TRUE(transport_.Take().empty());
  // Moves the earlier resends out of the one-second window, so the measured rate drops below the
  // target.
  vclock_.Advance(1000);
  sender_.HandleNackRequest(1, list.data(), 0);
  EXPECT_EQ(transport_.Take().size(), 1u);
}

TEST_F(Sender, NackStopsAtTheFirstTransportFailureAndSkipsUnresendable) {
  ASSERT_EQ(sender_.SetStorePacketsStatus(true, 100), 0);
  ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, 0), 0);
  const uint16_t seq = Seq(transport_.Take().at(0));
  transport_.set_fail(true);
  const uint16_t list[] = {seq, seq};
  sender_.HandleNackRequest(2, list, 0);
  transport_.set_fail(false);
  EXPECT_TRUE(transport_.Take().empty());
  // Padding is stored but never resent.
  RTPSender video(1, false, &clock_);
  video.RegisterSendTransport(&transport_);
  ASSERT_EQ(video.SetStorePacketsStatus(true, 10), 0);
  ASSERT_EQ(video.SendPadData(100, 0, 0, 100), 0);
  const uint16_t pad = Seq(transport_.Take().at(0));
  // The padding packet is in the history, yet asking for it gives 0 and not an error.
  EXPECT_EQ(video.ResendPacket(pad, 0), 0);
}

TEST_F(Sender, PacedSendingReleasesFromTheHistory) {
  ASSERT_EQ(sender_.SetStorePacketsStatus(true, 4), 0);
  sender_.SetPacedSending(true);
  sender_.SetTargetSendBitrate(800000);
  // With pacing on, frames are accepted and stored but do not reach the transport until
  // ProcessSendToNetwork is called.
  for (uint32_t ts = 0; ts < 6 * 160; ts += 160) ASSERT_EQ(Frame(kAudioFrameSpeech, kPcmu, ts), 0);
  EXPECT_TRUE(transport_.Take().empty());
  // The two oldest were overwritten in the 4-slot history: each of the
  // first two steps ends at such a miss, the third sends the rest.
  for (int step = 0; step < 2; ++step) {
    vclock_.Advance(5);
    sender_.ProcessSendToNetwork();
    EXPECT_TRUE(transport_.Take().empty()) << step;
  }
  vclock_.Advance(5);
  sender_.ProcessSendToNetwork();
  const auto packets = transport_.Take();
  ASSERT_EQ(packets.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Ts(packets[i]), 5000u + (2 + i) * 160u);
  // Packets are counted when they are released, not when stored: six frames went in, four came
  // out.
  EXPECT_EQ(sender_.Packets(), 4u);
}

TEST_F(Sender, ConcurrentSendNackAndProcess) {
  ASSERT_EQ(sender_.SetStorePacketsStatus(true, 64), 0);
  // The numbers cover the first 40 packets, from 0xFFFE on with the 16-bit wrap. Many requests
  // find nothing, as the packet isn't sent yet or its slot in the 64-packet history was reused;
  // that must be harmless.
  std::thread nack([&] {
    for (int i = 0; i < 300; ++i) {
      const uint16_t list[] = {static_cast<uint16_t>(0xFFFE + i % 40)};
      sender_.HandleNackRequest(1, list, 0);
      sender_.ProcessBitrate();
    }
  });
  std::thread events([&] {
    // The result is ignored because the queue of twenty may be full, depending on how fast the
    // frames take events off it.
    for (int i = 0; i < 30; ++i) sender_.SendTelephoneEvent(1, 20, 3);
  });
  for (uint32_t ts = 0; ts < 300 * 160; ts += 160) Frame(kAudioFrameSpeech, kPcmu, ts);
  // Both threads use the fixture's sender, so they must end before the packets are taken and the
  // fixture goes away.
  nack.join();
  events.join();
  // The number of resends depends on how the threads interleave, so only a lower bound can be
  // checked.
  EXPECT_GE(transport_.Take().size(), 300u);
}

// The transport overhead given with the packet size is kept for the media
// senders; a refused size keeps both.
TEST_F(Sender, PacketOverheadFollowsTheAcceptedPacketSize) {
  EXPECT_EQ(sender_.PacketOverHead(), 28);
  ASSERT_EQ(sender_.SetMaxPayloadLength(1000, 48), 0);
  EXPECT_EQ(sender_.PacketOverHead(), 48);
  EXPECT_EQ(sender_.MaxPayloadLength(), 1000);
  // Both arguments are taken or refused together: a size of 99 is out of range, so the overhead of
  // 60 is not stored either.
  EXPECT_EQ(sender_.SetMaxPayloadLength(99, 60), -1);
  EXPECT_EQ(sender_.PacketOverHead(), 48);
  EXPECT_EQ(sender_.MaxPayloadLength(), 1000);
}

// The video bitrate limit is that of the payload type being sent; an audio
// sender has none.
TEST_F(Sender, MaxConfiguredVideoBitrateIsThatOfThePayloadSent) {
  RTPSender video(8, false, &clock_);
  video.RegisterSendTransport(&transport_);
  ASSERT_EQ(video.RegisterPayload("VP8", 100, 90000, 1, 500), 0);
  ASSERT_EQ(video.RegisterPayload("I420", 101, 90000, 1, 2000), 0);
  // Registering alone selects nothing: until a first frame there is no payload type being sent,
  // and the limit is 0.
  EXPECT_EQ(video.MaxConfiguredBitrateVideo(), 0u);
  // An empty frame sends no packet but still switches the payload type, which makes it the
  // cheapest way to change the limit here.
  ASSERT_EQ(video.SendOutgoingData(kFrameEmpty, 100, 0, -1, nullptr, 0, nullptr), 0);
  EXPECT_EQ(video.MaxConfiguredBitrateVideo(), 500u);
  ASSERT_EQ(video.SendOutgoingData(kFrameEmpty, 101, 0, -1, nullptr, 0, nullptr), 0);
  EXPECT_EQ(video.MaxConfiguredBitrateVideo(), 2000u);
  // The fixture's PCMU is registered with a rate of 64000, but that isn't reported as a video
  // limit.
  EXPECT_EQ(sender_.MaxConfiguredBitrateVideo(), 0u);
}

}  // namespace
