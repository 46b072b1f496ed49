// The codec database: built-in defaults, checks of the send settings, the
// receive codec registrations and the decoders made from them, copies of
// decoders, and encoders and decoders a client supplies.
#include "engine/video/codec_database.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/video/video_test_util.h"
#include "engine/video/vp8_codec.h"
#include "engine/voice/trace_capture.h"

namespace vox {
namespace codec_database_test {

using namespace videotest;

// A failed lookup is recorded but does not stop the calling test, which then goes on with whatever
// c holds. List id 0 is VP8 and 1 is I420.
VideoCodec Defaults(uint8_t listId) {
  VideoCodec c;
  EXPECT_TRUE(VideoCodecDatabase::Codec(listId, &c));
  return c;
}

TEST(CodecDatabaseTest, OnlyTwoBuiltInCodecs) {
  VideoCodec c;
  // Id 0 is valid, so this refusal is due to the null pointer alone. Id 2 is the first past the
  // end, and 255 is the largest the argument type can hold.
  EXPECT_FALSE(VideoCodecDatabase::Codec(0, nullptr));
  EXPECT_FALSE(VideoCodecDatabase::Codec(2, &c));
  EXPECT_FALSE(VideoCodecDatabase::Codec(255, &c));
  EXPECT_EQ(VideoCodecDatabase::kNumberOfCodecs, 2);
}

TEST(CodecDatabaseTest, DefaultSettings) {
  const VideoCodec vp8 = Defaults(0);
  EXPECT_EQ(vp8.codecType, kVideoCodecVP8);
  EXPECT_STREQ(vp8.plName, "VP8");
  EXPECT_EQ(vp8.plType, 120);
  EXPECT_EQ(vp8.startBitrate, 100u);
  // Zero means that no maximum is set; SetSendCodec then derives one, as the next test shows.
  EXPECT_EQ(vp8.maxBitrate, 0u);
  EXPECT_EQ(vp8.minBitrate, 30u);
  EXPECT_EQ(vp8.maxFramerate, 30);
  EXPECT_EQ(vp8.width, 352);
  EXPECT_EQ(vp8.height, 288);
  EXPECT_EQ(vp8.codecSpecific.VP8.resilience, kResilientStream);
  EXPECT_EQ(vp8.codecSpecific.VP8.numberOfTemporalLayers, 1);
  EXPECT_TRUE(vp8.codecSpecific.VP8.denoisingOn);
  EXPECT_TRUE(vp8.codecSpecific.VP8.frameDroppingOn);
  EXPECT_FALSE(vp8.codecSpecific.VP8.errorConcealmentOn);
  EXPECT_FALSE(vp8.codecSpecific.VP8.feedbackModeOn);
  EXPECT_EQ(vp8.numberOfSimulcastStreams, 0);

  const VideoCodec i420 = Defaults(1);
  EXPECT_EQ(i420.codecType, kVideoCodecI420);
  EXPECT_STREQ(i420.plName, "I420");
  EXPECT_EQ(i420.plType, 124);
  // 352 x 288 x 12 bits x 30 per second, in kbit/s.
  EXPECT_EQ(i420.startBitrate, 36495u);
  EXPECT_EQ(i420.maxBitrate, 36495u);
  EXPECT_EQ(i420.codecSpecific.VP8.numberOfTemporalLayers, 0);
  EXPECT_FALSE(i420.codecSpecific.VP8.denoisingOn);
}

TEST(CodecDatabaseTest, SendCodecStoresDerivedMaximumRate) {
  struct Case {
    uint32_t start;
    uint32_t max;
    uint32_t stored;
  };
  // 352 x 288 x 30 / 1000 = 3041; a larger start rate wins; a set maximum stays.
  for (const Case& c : {Case{100, 0, 3041}, Case{5000, 0, 5000}, Case{100, 700, 700}}) {
    // A fresh database per case keeps the encoder and settings of one case from affecting the
    // next.
    VideoCodecDatabase db;
    VideoCodec codec = Defaults(0);
    codec.startBitrate = c.start;
    codec.maxBitrate = c.max;
    ASSERT_TRUE(db.SetSendCodec(&codec, 1, 1200));
    EncodedFrameCallback callback;
    // The encoder has to be made before the settings can be read back, because SendCodec reports
    // nothing while no encoder exists.
    ASSERT_NE(db.GetEncoder(&codec, &callback), nullptr);
    VideoCodec stored;
    ASSERT_TRUE(db.SendCodec(&stored));
    EXPECT_EQ(stored.maxBitrate, c.stored) << c.start << "/" << c.max;
  }
}

TEST(CodecDatabaseTest, SendCodecRefusals) {
  VideoCodecDatabase db;
  const VideoCodec good = Defaults(0);
  EXPECT_FALSE(db.SetSendCodec(nullptr, 1, 1200));
  VideoCodec c = good;
  c.plType = 0;
  EXPECT_FALSE(db.SetSendCodec(&c, 1, 1200));
  // The second argument is the number of cores: 32 is the highest accepted and 33 is refused. The
  // start bitrate limit below is inclusive in the same way, with 1000000 accepted and 1000001
  // refused.
  EXPECT_FALSE(db.SetSendCodec(&good, 33, 1200));
  EXPECT_TRUE(db.SetSendCodec(&good, 32, 1200));
  c = good;
  c.startBitrate = 1000001;
  EXPECT_FALSE(db.SetSendCodec(&c, 1, 1200));
  c.startBitrate = 1000000;
  EXPECT_TRUE(db.SetSendCodec(&c, 1, 1200));
  c = good;
  c.codecType = kVideoCodecUnknown;
  EXPECT_FALSE(db.SetSendCodec(&c, 1, 1200));
  // No encoder yet: nothing to report.
  VideoCodec out;
  // Settings were accepted above, yet both queries answer as if there were none, since they depend
  // on an existing encoder and not on stored settings.
  EXPECT_FALSE(db.SendCodec(&out));
  EXPECT_EQ(db.SendCodecType(), kVideoCodecUnknown);
}

// Tells the payload size the encoder was set up with.
class PayloadSizeEncoder : public VideoEncoder {
 public:
  // Records its arguments before returning initResult, so a test can make initialisation fail by
  // setting that field and still see what was passed.
  int32_t InitEncode(const VideoCodec*, int32_t cores, uint32_t maxPayloadSize) override {
    initCores = cores;
    initPayloadSize = maxPayloadSize;
    return initResult;
  }
  int32_t Encode(const I420Frame&, const CodecSpecificInfo*, const std::vector<VideoFrameType>*) override {
    ++encodes;
    return 0;
  }
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback*) override { return 0; }
  // Counts the call and frees nothing; the object belongs to the test and can be registered again
  // after a release.
  int32_t Release() override {
    ++releases;
    return 0;
  }
  int32_t SetChannelParameters(uint32_t, int32_t) override { return 0; }
  int32_t SetRates(uint32_t, uint32_t) override { return 0; }
  int32_t SetPeriodicKeyFrames(bool enable) override {
    periodic = enable;
    return 0;
  }
  int32_t initResult = 0;
  // Starts at -1 so that a test can tell an encoder that was never initialised from one given a
  // core count.
  int32_t initCores = -1;
  uint32_t initPayloadSize = 0;
  int encodes = 0;
  int releases = 0;
  bool periodic = false;
};

TEST(CodecDatabaseTest, NonPositivePayloadSizeBecomesDefault) {
  PayloadSizeEncoder external;  // outlives the database, which releases it
  VideoCodecDatabase db;
  // The payload type has to equal the plType of the send codec, 120 for the VP8 defaults; that
  // match is what makes the database use this encoder instead of a built-in one.
  db.RegisterExternalEncoder(&external, 120, false);
  const VideoCodec codec = Defaults(0);
  // A payload size of -5 is accepted here, unlike a bad core count, and reaches the encoder as
  // 1440.
  ASSERT_TRUE(db.SetSendCodec(&codec, 2, -5));
  EncodedFrameCallback callback;
  ASSERT_NE(db.GetEncoder(&codec, &callback), nullptr);
  EXPECT_EQ(external.initPayloadSize, 1440u);
  EXPECT_EQ(external.initCores, 2);
  EXPECT_EQ(db.SendCodecType(), kVideoCodecVP8);
}

TEST(CodecDatabaseTest, ExternalEncoderLifeCycle) {
  PayloadSizeEncoder external;
  VideoCodecDatabase db;
  // The last argument says whether the encoder has its own picture source, and comes back through
  // InternalSource below.
  db.RegisterExternalEncoder(&external, 120, true);
  // No encoder exists yet, so the database has to remember the setting and hand it over when
  // GetEncoder makes one.
  ASSERT_TRUE(db.SetPeriodicKeyFrames(true));
  const VideoCodec codec = Defaults(0);
  ASSERT_TRUE(db.SetSendCodec(&codec, 1, 1200));
  EncodedFrameCallback callback;
  GenericEncoder* encoder = db.GetEncoder(&codec, &callback);
  ASSERT_NE(encoder, nullptr);
  EXPECT_TRUE(encoder->InternalSource());
  EXPECT_TRUE(external.periodic);  // told when made
  // Starts as true so that the false expected after the failed call proves the database wrote to
  // it.
  bool wasSendCodec = true;
  EXPECT_FALSE(db.DeregisterExternalEncoder(99, &wasSendCodec));
  EXPECT_FALSE(wasSendCodec);
  // Removing the encoder in use also drops the current encoder and releases the external one, so
  // `encoder` must not be used after this call.
  EXPECT_TRUE(db.DeregisterExternalEncoder(120, &wasSendCodec));
  EXPECT_TRUE(wasSendCodec);
  EXPECT_EQ(db.CurrentEncoder(), nullptr);
  EXPECT_GE(external.releases, 1);
  VideoCodec out;
  EXPECT_FALSE(db.SendCodec(&out));

  // A failing initialisation leaves no encoder behind.
  external.initResult = -1;
  // The earlier deregistration removed the entry, so the encoder is registered again before the
  // failure is tried. SetSendCodec still succeeds because the encoder is not initialised until
  // GetEncoder.
  db.RegisterExternalEncoder(&external, 120, false);
  ASSERT_TRUE(db.SetSendCodec(&codec, 1, 1200));
  testing::ScopedTraceCapture traces;
  EXPECT_EQ(db.GetEncoder(&codec, &callback), nullptr);
  EXPECT_EQ(db.CurrentEncoder(), nullptr);
  EXPECT_EQ(traces.Count("Failed to initialize encoder: VP8."), 1);
}

TEST(CodecDatabaseTest, UnknownEncoderTypeIsTraced) {
  VideoCodecDatabase db;
  VideoCodec codec = Defaults(0);
  // SetSendCodec refuses the unknown type but lets this value through, so the failure appears at
  // GetEncoder. The trace still says VP8 because it prints plName, which was left unchanged.
  codec.codecType = 3;
  ASSERT_TRUE(db.SetSendCodec(&codec, 1, 1200));
  testing::ScopedTraceCapture traces;
  EncodedFrameCallback callback;
  EXPECT_EQ(db.GetEncoder(&codec, &callback), nullptr);
  EXPECT_EQ(traces.Count("Failed to create encoder: VP8."), 1);
}

// Member order matters: timing_ takes the address of clock_, and callback_ takes both. Members are
// destroyed in reverse, so db_ goes first, while the callback handed to its decoders still exists.
class CodecDatabaseReceive : public ::testing::Test {
 protected:
  CodecDatabaseReceive() : timing_(&clock_, 1, 1), callback_(&timing_, &clock_) {}
  VideoCodingClock clock_;
  VideoTiming timing_;
  DecodedFrameCallback callback_;
  VideoCodecDatabase db_;
};

TEST_F(CodecDatabaseReceive, UnknownTypeRemovesEarlierRegistration) {
  VideoCodec c = Defaults(0);
  ASSERT_TRUE(db_.RegisterReceiveCodec(&c, 1, false));
  EXPECT_TRUE(db_.DecoderRegistered());
  c.codecType = kVideoCodecUnknown;
  // The call fails, but the earlier entry for payload type 120 is removed all the same. A caller
  // cannot assume that a refused registration leaves the old one in place, and deregistering 120
  // afterwards finds nothing.
  EXPECT_FALSE(db_.RegisterReceiveCodec(&c, 1, false));
  EXPECT_FALSE(db_.DecoderRegistered());
  EXPECT_FALSE(db_.DeregisterReceiveCodec(120));
  c = Defaults(0);
  // The settings are valid here; the core count of -1 is the reason for the refusal.
  EXPECT_FALSE(db_.RegisterReceiveCodec(&c, -1, false));
}

TEST_F(CodecDatabaseReceive, PayloadTypeZeroMakesNoDecoder) {
  const VideoCodec c = Defaults(0);
  ASSERT_TRUE(db_.RegisterReceiveCodec(&c, 1, false));
  // Payload type 0 asks for the current decoder instead of naming a codec. None has been made yet,
  // so the result is null even though a codec is registered.
  EXPECT_EQ(db_.GetDecoder(0, &callback_), nullptr);
  EXPECT_EQ(db_.CurrentDecoder(), nullptr);
  EXPECT_EQ(db_.ReceiveCodecType(), kVideoCodecUnknown);
  VideoCodec out;
  EXPECT_FALSE(db_.ReceiveCodec(&out));
}

TEST_F(CodecDatabaseReceive, UnregisteredPayloadTypeIsTraced) {
  testing::ScopedTraceCapture traces;
  EXPECT_EQ(db_.GetDecoder(97, &callback_), nullptr);
  EXPECT_EQ(traces.Count("Unknown payload type: 97"), 1);
}

TEST_F(CodecDatabaseReceive, DecoderFollowsPayloadType) {
  const VideoCodec vp8 = Defaults(0);
  const VideoCodec i420 = Defaults(1);
  ASSERT_TRUE(db_.RegisterReceiveCodec(&vp8, 1, false));
  ASSERT_TRUE(db_.RegisterReceiveCodec(&i420, 1, false));
  GenericDecoder* first = db_.GetDecoder(120, &callback_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(db_.ReceiveCodecType(), kVideoCodecVP8);
  EXPECT_EQ(db_.GetDecoder(120, &callback_), first);  // same type: kept
  // With a decoder in place, payload type 0 returns that same one.
  EXPECT_EQ(db_.GetDecoder(0, &callback_), first);
  // Another payload type replaces the current decoder, so `first` is not used beyond this point.
  GenericDecoder* second = db_.GetDecoder(124, &callback_);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->CodecType(), kVideoCodecI420);
  VideoCodec out;
  ASSERT_TRUE(db_.ReceiveCodec(&out));
  EXPECT_EQ(out.plType, 124);
}

TEST_F(CodecDatabaseReceive, DeregisteringCodecInUseKeepsDecoderUntilNextFrame) {
  const VideoCodec vp8 = Defaults(0);
  const VideoCodec i420 = Defaults(1);
  ASSERT_TRUE(db_.RegisterReceiveCodec(&vp8, 1, false));
  ASSERT_TRUE(db_.RegisterReceiveCodec(&i420, 1, false));
  GenericDecoder* current = db_.GetDecoder(124, &callback_);
  ASSERT_NE(current, nullptr);
  ASSERT_TRUE(db_.DeregisterReceiveCodec(124));
  EXPECT_EQ(db_.CurrentDecoder(), current);  // still there
  VideoCodec out;
  ASSERT_TRUE(db_.ReceiveCodec(&out));
  // ReceiveCodec succeeds because a decoder still exists, but deregistering cleared the stored
  // settings, which leaves payload type 0.
  EXPECT_EQ(out.plType, 0);  // but the settings are gone
  // The next frame of a registered type makes a new decoder.
  GenericDecoder* next = db_.GetDecoder(120, &callback_);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->CodecType(), kVideoCodecVP8);
  // A frame of the deregistered type finds nothing.
  EXPECT_EQ(db_.GetDecoder(124, &callback_), nullptr);
  // The failed lookup also gives up the VP8 decoder that was current, so a frame of an
  // unregistered type leaves no decoder at all.
  EXPECT_EQ(db_.CurrentDecoder(), nullptr);
}

TEST_F(CodecDatabaseReceive, CopyDecoder) {
  const VideoCodec vp8 = Defaults(0);
  const VideoCodec i420 = Defaults(1);
  ASSERT_TRUE(db_.RegisterReceiveCodec(&vp8, 1, false));
  ASSERT_TRUE(db_.RegisterReceiveCodec(&i420, 1, false));

  GenericDecoder* raw = db_.GetDecoder(124, &callback_);
  ASSERT_NE(raw, nullptr);
  // The I420 decoder offers no copy. Both ways of copying return null, and the failed CopyDecoder
  // must leave the current decoder in place.
  EXPECT_EQ(db_.CreateDecoderCopy(), nullptr);
  EXPECT_EQ(db_.CopyDecoder(*raw), nullptr);
  EXPECT_EQ(db_.CurrentDecoder(), raw);

  GenericDecoder* vp8Decoder = db_.GetDecoder(120, &callback_);
  ASSERT_NE(vp8Decoder, nullptr);
  EXPECT_EQ(db_.CreateDecoderCopy(), nullptr);  // nothing decoded yet
  // One key frame gives the decoder a state to copy.
  VP8Encoder encoder;
  RecordingEncodeCallback encoded;
  encoder.RegisterEncodeCompleteCallback(&encoded);
  VideoCodec settings = Vp8Settings(176, 144, 300);
  ASSERT_EQ(encoder.InitEncode(&settings, 1, 1200), 0);
  I420Frame picture;
  MakePicture(picture, 176, 144, 0);
  ASSERT_EQ(encoder.Encode(picture, nullptr, nullptr), 0);
  ASSERT_EQ(encoded.frames.size(), 1u);
  EncodedFrame frame;
  // The buffer has to be allocated before the bytes are copied in. The length is set separately,
  // since allocation gives room and not content.
  ASSERT_EQ(frame.VerifyAndAllocate(static_cast<uint32_t>(encoded.frames[0].bytes.size())), 0);
  std::memcpy(frame.buffer, encoded.frames[0].bytes.data(), encoded.frames[0].bytes.size());
  frame.length = static_cast<uint32_t>(encoded.frames[0].bytes.size());
  frame.frameType = kKeyFrame;
  frame.completeFrame = true;
  ASSERT_EQ(vp8Decoder->Decode(frame, 0), 0);
  GenericDecoder* copy = db_.CreateDecoderCopy();
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->External());
  // The callback is registered before the copy decodes, so that it has somewhere to deliver the
  // picture. Decoding the same key frame then shows that the copy works on its own.
  ASSERT_EQ(copy->RegisterDecodeCompleteCallback(&callback_), 0);
  ASSERT_EQ(copy->Decode(frame, 0), 0);
  // CopyDecoder makes the database's new current decoder from `copy` without taking `copy` over,
  // which is why the test still releases it at the end. The previous `vp8Decoder` pointer is not
  // used after this.
  GenericDecoder* adopted = db_.CopyDecoder(*copy);
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(db_.CurrentDecoder(), adopted);
  EXPECT_EQ(adopted->DecodeCompleteCallback(), &callback_);  // the callback moves over
  db_.ReleaseDecoder(copy);
}

// A client's decoder that counts what happens to it.
class CountingDecoder : public VideoDecoder {
 public:
  int32_t InitDecode(const VideoCodec*, int32_t) override {
    ++inits;
    return 0;
  }
  // Reports success without delivering a picture; the test that uses this class checks just
  // initialisation and release.
  int32_t Decode(const EncodedImage&, bool, const FragmentationHeader*, const CodecSpecificInfo*, int64_t) override {
    return 0;
  }
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback*) override { return 0; }
  int32_t Release() override {
    ++releases;
    return 0;
  }
  int32_t Reset() override { return 0; }
  int inits = 0;
  int releases = 0;
};

TEST_F(CodecDatabaseReceive, ExternalDecoder) {
  // This local object is destroyed before the fixture's db_, so it has to be deregistered within
  // the test, or the database would be left with a dangling pointer.
  CountingDecoder external;
  const VideoCodec vp8 = Defaults(0);
  ASSERT_TRUE(db_.RegisterReceiveCodec(&vp8, 1, false));
  ASSERT_TRUE(db_.RegisterExternalDecoder(&external, 120, false));
  GenericDecoder* decoder = db_.GetDecoder(120, &callback_);
  ASSERT_NE(decoder, nullptr);
  EXPECT_TRUE(decoder->External());
  EXPECT_EQ(external.inits, 1);
  EXPECT_FALSE(db_.SupportsRenderScheduling());  // it does not time rendering itself
  // Nothing is registered under 121, so the call fails and the decoder under 120 stays.
  EXPECT_FALSE(db_.DeregisterExternalDecoder(121));
  ASSERT_TRUE(db_.DeregisterExternalDecoder(120));
  EXPECT_EQ(db_.CurrentDecoder(), nullptr);
  EXPECT_EQ(external.releases, 1);
  // Removing the external decoder takes the receive codec registration for 120 with it, so nothing
  // is left to make a decoder from. Without a current decoder, render scheduling counts as
  // supported again.
  EXPECT_FALSE(db_.DecoderRegistered());
  EXPECT_TRUE(db_.SupportsRenderScheduling());
}

}  // namespace codec_database_test
}  // namespace vox
