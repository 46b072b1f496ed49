/*
 * Drives EncodedFrameCallback, the step between an encoder and the RTP transport, both directly
 * and behind a GenericEncoder. An encoded image goes into Encoded(), which translates its frame
 * type, builds a video header from the codec info if there is one, calls SendData() on the
 * transport and then updates the byte counts. The fakes here stand at both ends: a transport that
 * records its arguments and an encoder with set results. Transport and media optimisation have to
 * be attached to the callback before an image can pass, and the order of registration and
 * InitEncode may vary.
 */
#include "engine/video/generic_encoder.h"

#include <gtest/gtest.h>

#include "engine/video/i420_codec.h"
#include "engine/video/video_test_util.h"

namespace {

using namespace vox;
using namespace videotest;

// One SendData() call, flattened so that a test can inspect it afterwards. The payload pointer is
// left out, so only the length is known. `header` has meaning only when hasHeader is true, and
// `fragments` stays 0 when no fragmentation was passed.
struct SentFrame {
  FrameType frameType;
  uint8_t payloadType;
  uint32_t timestamp;
  int64_t captureTimeMs;
  uint32_t length;
  bool hasHeader;
  RTPVideoHeader header;
  uint16_t fragments;
};

class RecordingTransport : public VideoPacketizationCallback {
 public:
  int32_t SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp, int64_t captureTimeMs,
                   const uint8_t*, uint32_t length, const FragmentationHeader* fragmentation,
                   const RTPVideoHeader* videoHeader) override {
    SentFrame s{frameType, payloadType, timestamp, captureTimeMs, length, videoHeader != nullptr, {}, 0};
    if (videoHeader) s.header = *videoHeader;
    if (fragmentation) s.fragments = fragmentation->count;
    sent.push_back(s);
    // The frame is stored before the set result is returned, so a send that reports failure still
    // appears in `sent`.
    return result;
  }
  std::vector<SentFrame> sent;
  int32_t result = 0;
};

// An encoder that records what it is asked and answers with set results.
class ScriptedEncoder : public VideoEncoder {
 public:
  int32_t InitEncode(const VideoCodec*, int32_t, uint32_t) override { return 0; }
  int32_t Encode(const I420Frame& frame, const CodecSpecificInfo*, const std::vector<VideoFrameType>* types) override {
    // A null list becomes an empty one, so types from an earlier call cannot linger and satisfy a
    // later check.
    lastTypes = types ? *types : std::vector<VideoFrameType>{};
    lastFrameEmpty = frame.IsZeroSize();
    return 0;
  }
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* cb) override {
    callback = cb;
    return 0;
  }
  int32_t Release() override { return 0; }
  int32_t SetChannelParameters(uint32_t, int32_t) override { return 0; }
  int32_t SetRates(uint32_t, uint32_t) override { return ratesResult; }
  EncodedImageCallback* callback = nullptr;
  std::vector<VideoFrameType> lastTypes;
  bool lastFrameEmpty = false;
  int32_t ratesResult = 0;
};

TEST(GenericEncoderTest, EncodedBeforeTransportSendsNothing) {
  EncodedFrameCallback cb;
  uint8_t data[3] = {1, 2, 3};
  EncodedImage img;
  img.buffer = data;
  img.length = 3;
  // With no transport set the image is refused, and the byte count must stay at 0 although the
  // image has 3 bytes.
  EXPECT_EQ(cb.Encoded(img, nullptr, nullptr), kVideoCodecUninitialized);
  EXPECT_EQ(cb.EncodedBytes(), 0u);
}

TEST(GenericEncoderTest, I420ImageReachesTransportWithoutHeader) {
  I420Encoder i420;
  GenericEncoder generic(i420, false);
  EncodedFrameCallback cb;
  RecordingTransport transport;
  CountingMediaOptimization mediaOpt;
  cb.SetTransportCallback(&transport);
  cb.SetMediaOpt(&mediaOpt);
  cb.SetPayloadType(124);
  ASSERT_EQ(generic.RegisterEncodeCallback(&cb), 0);
  VideoCodec settings = I420Settings(16, 8);
  settings.startBitrate = 500;
  ASSERT_EQ(generic.InitEncode(&settings, 1, 1400), 0);
  EXPECT_EQ(cb.codec_type(), kVideoCodecI420);  // registration before InitEncode is updated
  I420Frame f;
  MakePicture(f, 16, 8, 0);
  f.set_timestamp(900);
  ASSERT_EQ(generic.Encode(f, nullptr, {kVideoFrameDelta}), 0);
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_FALSE(transport.sent[0].hasHeader);
  // The caller asked for a delta frame, but the raw codec marks its output as a key frame, and the
  // type sent follows the image and not the request.
  EXPECT_EQ(transport.sent[0].frameType, kVideoFrameKey);
  EXPECT_EQ(transport.sent[0].payloadType, 124);
  EXPECT_EQ(transport.sent[0].timestamp, 900u);
  // 16x8 gives 128 luma bytes plus two chroma planes of 8x4 = 32 each, 192 in total.
  EXPECT_EQ(transport.sent[0].length, 192u);
  EXPECT_EQ(cb.EncodedBytes(), 192u);
  EXPECT_EQ(mediaOpt.key_frames(), 1u);
  EXPECT_EQ(mediaOpt.bytes(), 192u);
}

TEST(GenericEncoderTest, Vp8InfoFillsTheRtpHeader) {
  EncodedFrameCallback cb;
  RecordingTransport transport;
  cb.SetTransportCallback(&transport);
  uint8_t data[10] = {};
  EncodedImage img;
  img.buffer = data;
  img.length = 10;
  img.frameType = kGoldenFrame;
  img.captureTimeMs = 55;
  CodecSpecificInfo info;
  info.codecType = kVideoCodecVP8;
  info.vp8.pictureId = 0x1234;
  info.vp8.nonReference = true;
  info.vp8.temporalIdx = 2;
  info.vp8.layerSync = true;
  info.vp8.tl0PicIdx = 77;
  info.vp8.keyIdx = 3;
  info.vp8.simulcastIdx = 1;
  FragmentationHeader frag;
  frag.Resize(2);
  ASSERT_EQ(cb.Encoded(img, &info, &frag), 0);
  ASSERT_EQ(transport.sent.size(), 1u);
  const SentFrame& s = transport.sent[0];
  ASSERT_TRUE(s.hasHeader);
  // The encoder's kGoldenFrame has to arrive as the RTP side's kVideoFrameGolden; the two enums
  // are separate.
  EXPECT_EQ(s.frameType, kVideoFrameGolden);
  EXPECT_EQ(s.captureTimeMs, 55);
  EXPECT_EQ(s.fragments, 2);
  EXPECT_EQ(s.header.vp8.pictureId, 0x1234);
  EXPECT_TRUE(s.header.vp8.nonReference);
  EXPECT_EQ(s.header.vp8.temporalIdx, 2);
  EXPECT_TRUE(s.header.vp8.layerSync);
  EXPECT_EQ(s.header.vp8.tl0PicIdx, 77);
  EXPECT_EQ(s.header.vp8.keyIdx, 3);
  // Nothing in `info` describes partitions, so these two fields must come out as 0 and false.
  EXPECT_EQ(s.header.vp8.partitionId, 0);
  EXPECT_FALSE(s.header.vp8.beginningOfPartition);
  EXPECT_EQ(s.header.simulcastIdx, 1);

  // A transport failure is passed back and the size is not recorded.
  transport.result = -5;
  // A length other than the 10 sent before makes the next check meaningful: had the failed send
  // been recorded, EncodedBytes() would give 4.
  img.length = 4;
  EXPECT_EQ(cb.Encoded(img, &info, &frag), -5);
  EXPECT_EQ(cb.EncodedBytes(), 10u);
}

// Asks for each frame to be dropped, which makes the drop decision visible in the result of
// Encoded().
class DroppingMediaOptimization : public CountingMediaOptimization {
 public:
  bool DropFrame() override { return true; }
};

TEST(GenericEncoderTest, InternalSourceGetsTheDropDecision) {
  ScriptedEncoder enc;
  GenericEncoder generic(enc, true);
  EncodedFrameCallback cb;
  RecordingTransport transport;
  DroppingMediaOptimization mediaOpt;
  cb.SetTransportCallback(&transport);
  cb.SetMediaOpt(&mediaOpt);
  generic.RegisterEncodeCallback(&cb);
  EXPECT_TRUE(cb.internal_source());
  uint8_t data[1] = {};
  EncodedImage img;
  img.buffer = data;
  img.length = 1;
  // The send itself succeeds with 0, so the 1 comes from DropFrame(). An encoder with its own
  // picture source learns through this return value that it should drop.
  EXPECT_EQ(cb.Encoded(img, nullptr, nullptr), 1);
  // A request carries no picture, so the encoder sees a zero-size frame plus the converted types:
  // kVideoFrameKey becomes kKeyFrame and kFrameEmpty becomes kDeltaFrame.
  ASSERT_EQ(generic.RequestFrame({kVideoFrameKey, kFrameEmpty}), 0);
  EXPECT_TRUE(enc.lastFrameEmpty);
  EXPECT_EQ(enc.lastTypes, (std::vector<VideoFrameType>{kKeyFrame, kDeltaFrame}));
}

TEST(GenericEncoderTest, FailingSetRatesKeepsStoredRates) {
  ScriptedEncoder enc;
  GenericEncoder generic(enc, false);
  VideoCodec settings = Vp8Settings(64, 64, 300, 25);
  ASSERT_EQ(generic.InitEncode(&settings, 1, 1400), 0);
  EXPECT_EQ(generic.BitRate(), 300u);
  EXPECT_EQ(generic.FrameRate(), 25u);
  EXPECT_EQ(generic.SetRates(400, 30), 0);
  EXPECT_EQ(generic.BitRate(), 400u);
  // From here the encoder refuses new rates. The stored pair must remain 400 and 30 from the last
  // accepted call, not 800 and 15.
  enc.ratesResult = -4;
  EXPECT_EQ(generic.SetRates(800, 15), -4);
  EXPECT_EQ(generic.BitRate(), 400u);
  EXPECT_EQ(generic.FrameRate(), 30u);
  EncodedFrameCallback cb;
  // Registration comes after InitEncode here, the reverse of the I420 test, so the codec type must
  // be handed over at registration.
  generic.RegisterEncodeCallback(&cb);
  EXPECT_EQ(cb.codec_type(), kVideoCodecVP8);
  EXPECT_FALSE(cb.internal_source());
  EXPECT_EQ(enc.callback, &cb);
  EXPECT_EQ(generic.Release(), 0);
  EXPECT_EQ(generic.BitRate(), 0u);
}

}  // namespace
