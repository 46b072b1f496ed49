/*
 * Checks the encoded frame record without a decoder: translating frame types and codec ids,
 * turning an RTP header into a packet, gathering codec fields from several packets, and growing,
 * copying and storing the payload buffer. VideoHeader builds the headers for the packet tests, and
 * StoredFrames stands in for the storage that Store hands a frame to. Where a test needs payload,
 * it calls VerifyAndAllocate first, then writes into buffer, then sets length, since the write
 * needs the room to exist.
 */
#include "engine/video/encoded_frame.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/rtp/rtp_receiver_video.h"

namespace {

using namespace vox;

// The way back folds several types into delta: kSkipFrame becomes kFrameEmpty, which returns as
// kDeltaFrame, and an audio type lands there too. Code that converts twice therefore loses the
// skip.
TEST(EncodedFrameTest, FrameTypeMappingsAreNotInverse) {
  EXPECT_EQ(ConvertEncodedFrameType(kKeyFrame), kVideoFrameKey);
  EXPECT_EQ(ConvertEncodedFrameType(kDeltaFrame), kVideoFrameDelta);
  EXPECT_EQ(ConvertEncodedFrameType(kGoldenFrame), kVideoFrameGolden);
  EXPECT_EQ(ConvertEncodedFrameType(kAltRefFrame), kVideoFrameAltRef);
  EXPECT_EQ(ConvertEncodedFrameType(kSkipFrame), kFrameEmpty);
  EXPECT_EQ(ConvertFrameType(kVideoFrameKey), kKeyFrame);
  EXPECT_EQ(ConvertFrameType(kVideoFrameGolden), kGoldenFrame);
  EXPECT_EQ(ConvertFrameType(kVideoFrameAltRef), kAltRefFrame);
  EXPECT_EQ(ConvertFrameType(kVideoFrameDelta), kDeltaFrame);
  EXPECT_EQ(ConvertFrameType(kFrameEmpty), kDeltaFrame);
  EXPECT_EQ(ConvertFrameType(kAudioFrameSpeech), kDeltaFrame);
  // Starts longer than the input, so ending with two entries shows that the list is resized and
  // not just overwritten from the front.
  std::vector<VideoFrameType> out{kKeyFrame, kKeyFrame, kKeyFrame};
  ConvertFrameTypes({kVideoFrameAltRef, kFrameEmpty}, &out);
  EXPECT_EQ(out, (std::vector<VideoFrameType>{kAltRefFrame, kDeltaFrame}));
}

RTPHeader VideoHeader(bool first, bool marker, int32_t codec) {
  RTPHeader h{};
  h.payloadType = 100;
  h.timestamp = 9000;
  h.sequenceNumber = 17;
  h.markerBit = marker ? 1 : 0;
  h.frameType = kVideoFrameDelta;
  h.type.video.isFirstPacket = first;
  h.type.video.codec = codec;
  // Has to come before the picture id is set, because it puts the VP8 fields back to their absent
  // values, such as -1 for pictureId.
  InitRTPVideoHeaderVP8(h.type.video.vp8);
  h.type.video.vp8.pictureId = 42;
  return h;
}

// For VP8 the two flags choose the completeness: both give 1 (a whole unit), first alone 2 (a
// start), marker alone 4 (an end), neither 3 (a middle piece).
TEST(EncodedFrameTest, PacketCompletenessFromFirstAndMarker) {
  struct Case {
    bool first, marker;
    int32_t completeNalu;
  } cases[] = {{true, true, 1}, {true, false, 2}, {false, true, 4}, {false, false, 3}};
  const uint8_t payload[4] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    VideoPacket p(payload, sizeof payload, VideoHeader(c.first, c.marker, kRtpHeaderCodecVp8));
    EXPECT_EQ(p.completeNalu, c.completeNalu) << c.first << c.marker;
    EXPECT_EQ(p.codec, kVideoCodecVP8);
    // The packet points at the caller's bytes and makes no copy, so the payload has to outlive it.
    EXPECT_EQ(p.dataPtr, payload);
    EXPECT_EQ(p.sizeBytes, 4u);
    EXPECT_EQ(p.seqNum, 17);
    EXPECT_EQ(p.timestamp, 9000u);
    EXPECT_EQ(p.codecSpecificHeader.vp8.pictureId, 42);
  }
  // With neither flag set a VP8 packet would be 3, but a raw I420 packet counts as whole by itself
  // and gives 1.
  VideoPacket raw(payload, 4, VideoHeader(false, false, kRtpVideoHeaderCodecI420));
  EXPECT_EQ(raw.codec, kVideoCodecI420);
  EXPECT_EQ(raw.completeNalu, 1);
  VideoPacket generic(payload, 4, VideoHeader(true, true, kRtpHeaderCodecGeneric));
  EXPECT_EQ(generic.codec, kVideoCodecUnknown);
}

// Three packets feed one frame: one without fields, one with them, one without again. Absent
// values must not erase what an earlier packet brought.
TEST(EncodedFrameTest, CopyCodecSpecificKeepsEarlierValues) {
  EncodedFrame f;
  RTPVideoHeader h{};
  h.codec = kRtpHeaderCodecVp8;
  InitRTPVideoHeaderVP8(h.vp8);
  // The first packet carries no picture id: the frame keeps none.
  f.CopyCodecSpecific(h);
  EXPECT_EQ(f.codecSpecificInfo.codecType, kVideoCodecVP8);
  EXPECT_EQ(f.codecSpecificInfo.vp8.pictureId, -1);
  EXPECT_EQ(f.codecSpecificInfo.vp8.temporalIdx, 0);
  h.vp8.pictureId = 300;
  h.vp8.temporalIdx = 2;
  h.vp8.layerSync = true;
  h.vp8.keyIdx = 5;
  h.vp8.tl0PicIdx = 9;
  f.CopyCodecSpecific(h);
  InitRTPVideoHeaderVP8(h.vp8);  // a later packet without the fields
  h.vp8.nonReference = true;
  f.CopyCodecSpecific(h);
  const CodecSpecificInfoVP8& vp8 = f.codecSpecificInfo.vp8;
  EXPECT_EQ(vp8.pictureId, 300);
  EXPECT_EQ(vp8.temporalIdx, 2);
  EXPECT_TRUE(vp8.layerSync);
  EXPECT_EQ(vp8.keyIdx, 5);
  EXPECT_EQ(vp8.tl0PicIdx, -1);  // not copied
  EXPECT_TRUE(vp8.nonReference);
  // Unlike the VP8 fields, the codec type follows the latest packet, even to unknown.
  h.codec = kRtpHeaderCodecGeneric;
  f.CopyCodecSpecific(h);
  EXPECT_EQ(f.codecSpecificInfo.codecType, kVideoCodecUnknown);
}

TEST(EncodedFrameTest, VerifyAndAllocateKeepsPayload) {
  EncodedFrame f;
  ASSERT_EQ(f.VerifyAndAllocate(4), 0);
  std::memcpy(f.buffer, "abcd", 4);
  f.length = 4;
  uint8_t* before = f.buffer;
  // A request that already fits keeps both the block and its size of 4; the request for 100 below
  // grows it and carries the four bytes over.
  EXPECT_EQ(f.VerifyAndAllocate(2), 0);
  EXPECT_EQ(f.buffer, before);
  EXPECT_EQ(f.size, 4u);
  ASSERT_EQ(f.VerifyAndAllocate(100), 0);
  EXPECT_EQ(f.size, 100u);
  EXPECT_EQ(0, std::memcmp(f.buffer, "abcd", 4));
  // Reset drops the content but keeps the allocation, so the frame can be filled again.
  f.Reset();
  EXPECT_EQ(f.length, 0u);
  EXPECT_NE(f.buffer, nullptr);
  EXPECT_EQ(f.renderTimeMs, -1);
}

TEST(EncodedFrameTest, CopyConstructorDeepCopies) {
  EncodedFrame f;
  ASSERT_EQ(f.VerifyAndAllocate(8), 0);
  std::memcpy(f.buffer, "payload!", 8);
  f.length = 8;
  f.timestamp = 3000;
  f.payloadType = 100;
  f.fragmentation.Resize(2);
  f.fragmentation.lengths[1] = 5;
  EncodedFrame copy(f);
  // A shared block would let a write to one frame change the other; the fragmentation arrays below
  // are held to the same rule.
  EXPECT_NE(copy.buffer, f.buffer);
  EXPECT_EQ(0, std::memcmp(copy.buffer, "payload!", 8));
  EXPECT_EQ(copy.timestamp, 3000u);
  EXPECT_EQ(copy.payloadType, 100);
  ASSERT_EQ(copy.fragmentation.count, 2);
  EXPECT_NE(copy.fragmentation.lengths, f.fragmentation.lengths);
  EXPECT_EQ(copy.fragmentation.lengths[1], 5u);
}

class StoredFrames : public FrameStorageCallback {
 public:
  int32_t StoreReceivedFrame(const EncodedVideoData& d) override {
    frameType = d.frameType;
    // Takes its own copy of the bytes, so the checks after Store do not depend on how long the
    // handed-over data lives.
    payload.assign(d.payloadData, d.payloadData + d.payloadSize);
    bufferSize = d.bufferSize;
    timeStamp = d.timeStamp;
    renderTimeMs = d.renderTimeMs;
    fragments = d.fragmentationHeader.count;
    return -1;  // not looked at
  }
  FrameType frameType = kFrameEmpty;
  std::vector<uint8_t> payload;
  uint32_t bufferSize = 0;
  uint32_t timeStamp = 0;
  int64_t renderTimeMs = 0;
  // Starts at a value no test stores, so the 0 seen later must have come from the callback.
  uint16_t fragments = 99;
};

TEST(EncodedFrameTest, StoreHandsOverAMappedCopy) {
  EncodedFrame f;
  ASSERT_EQ(f.VerifyAndAllocate(16), 0);
  std::memcpy(f.buffer, "xyz", 3);
  f.length = 3;
  f.frameType = kAltRefFrame;
  f.timestamp = 42;
  f.renderTimeMs = 1000;
  f.fragmentation.Resize(2);
  StoredFrames store;
  // Succeeds although the callback answered -1. The size handed over is the 3 bytes used, not the
  // 16 allocated, and the two fragments are not passed on.
  EXPECT_EQ(f.Store(store), 0);
  EXPECT_EQ(store.frameType, kVideoFrameAltRef);
  EXPECT_EQ(store.payload, (std::vector<uint8_t>{'x', 'y', 'z'}));
  EXPECT_EQ(store.bufferSize, 3u);
  EXPECT_EQ(store.timeStamp, 42u);
  EXPECT_EQ(store.renderTimeMs, 1000);
  EXPECT_EQ(store.fragments, 0);
}

}  // namespace
