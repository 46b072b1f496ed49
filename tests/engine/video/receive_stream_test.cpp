// A VP8 stream through the whole receive path: encoder, RTP packetiser and
// payload parser, a seeded network that reorders and loses packets across
// both the sequence-number and the timestamp wrap, the receiver in NACK
// mode with retransmission of every NACKed packet, and the generic decoder.
// Every frame must come out once, in order, and decode to the same picture
// as the unbroken stream.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "engine/rtp/rtp_format_vp8.h"
#include "engine/rtp/rtp_receiver_video.h"
#include "engine/video/generic_decoder.h"
#include "engine/video/video_receiver.h"
#include "engine/video/video_test_util.h"
#include "engine/video/vp8_codec.h"

namespace vox {
namespace receive_stream_test {

using plat::testing::VirtualClock;
using namespace videotest;

// Owns its payload bytes. The receiving half of the test passes these packets around by pointer,
// so they must stay in place once the sender has built them.
struct WirePacket {
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  std::vector<uint8_t> payload;
};

// Parses RTP video payloads into the receive path's packet records.
class Depacketizer : public RTPReceiverVideo {
 public:
  // Parse relies on a callback: the base class's VP8 parser reports its result through
  // DeliverPayload, which stores it in packet for Parse to copy out. The other overrides return
  // fixed values, just enough to make the class concrete.
  Depacketizer() : RTPReceiverVideo(1) {}
  int32_t DeliverPayload(const uint8_t* payload, uint16_t length, const RTPHeader* header) override {
    packet = VideoPacket(payload, length, *header);
    return 0;
  }
  uint32_t LastTimestamp() const override { return 0; }
  uint16_t LastSequenceNumber() const override { return 0; }
  int32_t FindPayload(int8_t, Payload*&) override { return -1; }

  bool Parse(const WirePacket& wire, VideoPacket& out) {
    // Fields the wire packet doesn't carry start at zero, and the VP8 part is reset so that
    // nothing from an earlier packet leaks into this one.
    RTPHeader header{};
    header.sequenceNumber = wire.seq;
    header.timestamp = wire.timestamp;
    header.markerBit = wire.marker;
    header.payloadType = 100;
    InitRTPVideoHeaderVP8(header.type.video.vp8);
    if (ParseVideoCodecSpecificSwitch(&header, wire.payload.data(), static_cast<uint16_t>(wire.payload.size()),
                                      kRtpVp8Video) != 0)
      return false;
    out = packet;
    return true;
  }
  VideoPacket packet;
};

std::string Md5Of(const I420Frame& frame) {
  const std::vector<uint8_t> bytes = Packed(frame);
  // 32 hex digits for the 16-byte digest plus the terminating zero.
  char hex[33] = {};
  MD5Hex(static_cast<DWORD>(bytes.size()), bytes.data(), hex);
  return hex;
}

// Serves both decoding paths: the reference decoder calls Decoded directly, while the receive path
// arrives through FrameToRender. Both end in the same record, so the two runs can be compared
// entry by entry.
class Md5Collector : public DecodedImageCallback, public VideoReceiveCallback {
 public:
  int32_t Decoded(I420Frame& image) override {
    timestamps.push_back(image.timestamp());
    md5s.push_back(Md5Of(image));
    return 0;
  }
  int32_t FrameToRender(I420Frame& frame) override { return Decoded(frame); }
  std::vector<uint32_t> timestamps;
  std::vector<std::string> md5s;
};

TEST(ReceiveStreamTest, LossyReorderedStreamDecodesLikeTheOriginal) {
  constexpr int kFrames = 300;
  constexpr int kCleanTail = 5;  // the stream's end carries no loss: nothing follows to reveal it
  // 65235, so 300 packets use the numbers up to 65534 and at least one more is needed before the
  // 16-bit counter returns to 0.
  constexpr uint16_t kFirstSeq = 65535 - 300;
  // Frame 100 lands exactly on 0xFFFFFFFF and frame 101 wraps to 2999.
  constexpr uint32_t kFirstTs = 0xFFFFFFFFu - 3000u * 100u;

  // Sender: 300 VP8 frames, each cut into packets of at most 300 bytes.
  VP8Encoder encoder;
  RecordingEncodeCallback encoded;
  encoder.RegisterEncodeCompleteCallback(&encoded);
  VideoCodec settings = Vp8Settings(176, 144, 300);
  ASSERT_EQ(encoder.InitEncode(&settings, 1, 300), 0);
  std::vector<std::vector<WirePacket>> wire(kFrames);
  uint16_t seq = kFirstSeq;
  for (int i = 0; i < kFrames; ++i) {
    I420Frame picture;
    MakePicture(picture, 176, 144, i);
    picture.set_timestamp(kFirstTs + 3000u * static_cast<uint32_t>(i));
    ASSERT_EQ(encoder.Encode(picture, nullptr, nullptr), 0);
    // One output per input keeps the frame index, the wire index and the timestamp in step.
    ASSERT_EQ(encoded.frames.size(), static_cast<size_t>(i + 1)) << "the encoder dropped a frame";
    const EncodedCopy& frame = encoded.frames.back();
    RTPVideoHeaderVP8 vp8;
    InitRTPVideoHeaderVP8(vp8);
    // The 15-bit picture id wraps as well: frame 67 carries 32767 and frame 68 carries 0.
    vp8.pictureId = static_cast<int16_t>((32700 + i) & 0x7FFF);
    VP8Packetizer packetizer(frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()), vp8, 300);
    uint8_t buffer[300];
    int bytes = 0;
    bool last = false;
    while (!last && packetizer.NextPayload(buffer, &bytes, &last) >= 0) {
      WirePacket p;
      p.seq = seq++;
      p.timestamp = frame.timestamp;
      p.marker = last;
      p.payload.assign(buffer, buffer + bytes);
      wire[static_cast<size_t>(i)].push_back(std::move(p));
    }
    // The loop also ends when NextPayload fails; only a completed frame has last set.
    ASSERT_TRUE(last);
  }
  ASSERT_LT(seq, kFirstSeq) << "the sequence numbers must wrap";

  // The unbroken stream's pictures.
  VP8Decoder reference;
  Md5Collector expected;
  reference.RegisterDecodeCompleteCallback(&expected);
  ASSERT_EQ(reference.InitDecode(&settings, 1), 0);
  for (EncodedCopy& c : encoded.frames) {
    EncodedImage image = ImageOf(c);
    ASSERT_EQ(reference.Decode(image, false, nullptr, nullptr, 0), 0);
  }

  // Receiver side on the virtual clock.
  VirtualClock vclock(500000);
  VideoCodingClock clock;
  VideoTiming timing(&clock, 1, 1);
  VideoReceiver receiver(&timing, &clock, 1, 1, true);
  ASSERT_EQ(receiver.Initialize(), 0);
  receiver.SetNackMode(kNackInfinite);
  VP8Decoder codec;
  GenericDecoder decoder(&codec, 1);
  DecodedFrameCallback decoded(&timing, &clock);
  Md5Collector got;
  decoded.SetUserReceiveCallback(&got);
  decoder.RegisterDecodeCompleteCallback(&decoded);
  ASSERT_EQ(decoder.InitDecode(&settings, 1, true), 0);
  Depacketizer parser;

  // A fixed seed makes a failing loss pattern repeatable.
  std::mt19937 rng(20261214);
  std::bernoulli_distribution lose(0.05), late(0.05), swap(0.3);
  // Points into wire, as nextTick does, so wire must not be modified from here on.
  std::map<uint16_t, const WirePacket*> lost;  // not yet resent
  std::set<uint16_t> everLost;
  std::set<uint16_t> nacked;
  std::vector<const WirePacket*> nextTick;
  std::vector<uint16_t> nackList(450);
  int handedOut = 0;

  // A failed ASSERT leaves only this lambda; the tick loop carries on with the next packet.
  auto deliver = [&](const WirePacket* p) {
    VideoPacket packet;
    ASSERT_TRUE(parser.Parse(*p, packet));
    const int32_t r = receiver.InsertPacket(packet, 176, 144);
    ASSERT_EQ(r, 0) << "seq " << p->seq;
  };
  // The ten extra ticks send nothing new; they leave time for held-back and resent packets to
  // arrive and their frames to be decoded.
  for (int tick = 0; tick < kFrames + 10; ++tick) {
    std::vector<const WirePacket*> now = std::move(nextTick);
    // A moved-from vector has no guaranteed contents, so it is emptied before being refilled.
    nextTick.clear();
    if (tick < kFrames) {
      std::vector<const WirePacket*> fresh;
      for (const WirePacket& p : wire[static_cast<size_t>(tick)]) {
        // Frame 0 is spared too, since the later delta frames need an intact start. Losses and
        // delays fall in ticks 1 to 294.
        const bool lossAllowed = tick > 0 && tick < kFrames - kCleanTail;
        if (lossAllowed && lose(rng)) {
          lost[p.seq] = &p;
          everLost.insert(p.seq);
        } else if (lossAllowed && late(rng)) {
          nextTick.push_back(&p);  // overtaken by the next frame
        } else {
          fresh.push_back(&p);
        }
      }
      for (size_t k = 1; k < fresh.size(); ++k)
        if (swap(rng)) std::swap(fresh[k - 1], fresh[k]);
      // Held-back and resent packets go in ahead of this tick's own.
      now.insert(now.end(), fresh.begin(), fresh.end());
    }
    for (const WirePacket* p : now) deliver(p);

    int64_t renderMs = 0;
    // One arrival can complete a gap that several frames were waiting behind, so this drains until
    // no frame is ready. Each frame goes back to the receiver once decoded.
    while (EncodedFrame* frame = receiver.FrameForDecoding(0, &renderMs)) {
      ++handedOut;
      EXPECT_TRUE(frame->completeFrame);
      EXPECT_EQ(decoder.Decode(*frame, clock.NowMs()), 0) << frame->timestamp;
      receiver.ReleaseFrame(frame);
    }
    // Ask for what is missing; the sender resends it with the next frame.
    uint16_t size = static_cast<uint16_t>(nackList.size());
    const int32_t nackResult = receiver.NackList(nackList.data(), &size);
    ASSERT_EQ(nackResult, 0) << "tick " << tick;
    for (uint16_t k = 0; k < size; ++k) {
      nacked.insert(nackList[k]);
      auto it = lost.find(nackList[k]);
      // A NACKed packet may be merely late or already resent. Only those still in lost are sent,
      // and erasing them limits each to one resend, which is itself never lost.
      if (it != lost.end()) {
        nextTick.push_back(it->second);
        lost.erase(it);
      }
    }

    // 33 + 33 + 34 ms makes 100 ms per three frames, matching 9000 timestamp ticks at 90 kHz.
    vclock.Advance(tick % 3 == 2 ? 34 : 33);
  }

  // Guards against a run with too few losses to exercise recovery.
  EXPECT_GT(everLost.size(), 20u);
  for (uint16_t s : everLost) EXPECT_TRUE(nacked.count(s)) << "lost packet " << s << " never NACKed";
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(handedOut, kFrames);
  ASSERT_EQ(got.timestamps.size(), expected.timestamps.size());
  // Equal lists rule out missing, repeated and reordered frames at once.
  EXPECT_EQ(got.timestamps, expected.timestamps);
  EXPECT_EQ(got.md5s, expected.md5s);
}

}  // namespace receive_stream_test
}  // namespace vox
