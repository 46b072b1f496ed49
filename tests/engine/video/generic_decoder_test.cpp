// The generic decoder and the decoded-frame callback over the real VP8 and
// I420 codecs: pictures matched to their frames by timestamp, render times,
// the key-frame rule, decode times reported to the timing.
#include "engine/video/generic_decoder.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <cstring>
#include <vector>

#include "engine/video/i420_codec.h"
#include "engine/video/video_test_util.h"
#include "engine/video/vp8_codec.h"
#include "engine/voice/trace_capture.h"

namespace vox {
namespace generic_decoder_test {

using namespace videotest;
using plat::testing::VirtualClock;

// One picture as the client saw it, with the pixels copied out so they can be compared after the
// callback has returned.
struct Rendered {
  uint32_t timestamp;
  int64_t renderTimeMs;
  std::vector<uint8_t> picture;
};

class RecordingReceiveCallback : public VideoReceiveCallback {
 public:
  int32_t FrameToRender(I420Frame& frame) override {
    // Recorded before answering, so a picture the client refuses is counted as well.
    rendered.push_back({frame.timestamp(), frame.render_time_ms(), Packed(frame)});
    return answer;
  }
  std::vector<Rendered> rendered;
  int32_t answer = 0;
};

// A frame record over an encoder's output.
void FillFrame(EncodedFrame& frame, const EncodedCopy& c, int64_t renderTimeMs) {
  // Clears what an earlier use left behind, so a stream without codec info does not inherit old
  // values.
  frame.Reset();
  // ASSERT returns from the enclosing function, which must therefore return void. A failure ends
  // this helper, not the calling test.
  ASSERT_EQ(frame.VerifyAndAllocate(static_cast<uint32_t>(c.bytes.size()) + 1), 0);
  std::memcpy(frame.buffer, c.bytes.data(), c.bytes.size());
  frame.length = static_cast<uint32_t>(c.bytes.size());
  frame.timestamp = c.timestamp;
  frame.frameType = c.frameType;
  frame.encodedWidth = c.width;
  frame.encodedHeight = c.height;
  frame.completeFrame = true;
  frame.renderTimeMs = renderTimeMs;
  if (c.hasInfo) frame.codecSpecificInfo = c.info;
}

// Encodes a run of 176 by 144 pictures with timestamps 1000, 4000, 7000 and so on. The checks
// inside are EXPECT because the function returns a value; callers check the number of frames
// themselves.
std::vector<EncodedCopy> EncodeVp8(int count) {
  VP8Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  VideoCodec settings = Vp8Settings(176, 144, 300);
  EXPECT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  for (int i = 0; i < count; ++i) {
    I420Frame f;
    MakePicture(f, 176, 144, i);
    f.set_timestamp(static_cast<uint32_t>(1000 + i * 3000));
    EXPECT_EQ(enc.Encode(f, nullptr, nullptr), 0);
  }
  return std::move(out.frames);
}

// A codec that answers each decode with a chosen result and never delivers.
class AnsweringDecoder : public VideoDecoder {
 public:
  int32_t InitDecode(const VideoCodec*, int32_t) override { return 0; }
  int32_t Decode(const EncodedImage&, bool, const FragmentationHeader*, const CodecSpecificInfo*, int64_t) override {
    // Counted so that a test can tell a frame refused by the generic decoder from one the codec
    // turned down.
    ++decodes;
    return answer;
  }
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  int32_t Reset() override { return 0; }
  int32_t answer = 0;
  int decodes = 0;
};

// The order of the members matters: timing_ takes the address of clock_, and callback_ those of
// both, and members are built in the order they are declared. No test moves vclock_.
class GenericDecoderTest : public ::testing::Test {
 protected:
  static void Picture(I420Frame& f, uint32_t timestamp) {
    MakePicture(f, 16, 16, 0);
    f.set_timestamp(timestamp);
  }
  VirtualClock vclock_{50000};
  VideoCodingClock clock_;
  VideoTiming timing_{&clock_, 1, 1};
  DecodedFrameCallback callback_{&timing_, &clock_};
  RecordingReceiveCallback client_;
};

// The same bytes go through the generic decoder and straight into a second VP8 decoder. Equal
// pixels show that the wrapper alters nothing, and the render times show that each picture found
// its own frame: the third, stamped 7000, must come out at 70066.
TEST_F(GenericDecoderTest, Vp8PicturesCarryTheirFramesRenderTimes) {
  std::vector<EncodedCopy> stream = EncodeVp8(6);
  ASSERT_EQ(stream.size(), 6u);
  VP8Decoder codec;
  GenericDecoder decoder(&codec, 3);
  callback_.SetUserReceiveCallback(&client_);
  ASSERT_EQ(decoder.RegisterDecodeCompleteCallback(&callback_), 0);
  VideoCodec settings = Vp8Settings(176, 144, 300);
  // The last argument turns on the rule that decoding has to begin with a key frame.
  ASSERT_EQ(decoder.InitDecode(&settings, 1, true), 0);
  EXPECT_EQ(decoder.CodecType(), kVideoCodecVP8);

  // A second decoder gives the reference pictures.
  VP8Decoder reference;
  RecordingDecodeCallback referencePictures;
  reference.RegisterDecodeCompleteCallback(&referencePictures);
  ASSERT_EQ(reference.InitDecode(&settings, 1), 0);

  for (size_t i = 0; i < stream.size(); ++i) {
    // A new record for each pass, gone before the next one, so nothing checked later may depend on
    // its buffer.
    EncodedFrame frame;
    FillFrame(frame, stream[i], 70000 + static_cast<int64_t>(i) * 33);
    ASSERT_EQ(decoder.Decode(frame, clock_.NowMs()), 0) << i;
    EncodedImage img = ImageOf(stream[i]);
    ASSERT_EQ(reference.Decode(img, false, nullptr, nullptr, 0), 0);
  }
  ASSERT_EQ(client_.rendered.size(), stream.size());
  for (size_t i = 0; i < stream.size(); ++i) {
    EXPECT_EQ(client_.rendered[i].timestamp, stream[i].timestamp);
    EXPECT_EQ(client_.rendered[i].renderTimeMs, 70000 + static_cast<int64_t>(i) * 33);
    EXPECT_EQ(client_.rendered[i].picture, referencePictures.pictures[i]) << i;
  }
}

TEST_F(GenericDecoderTest, I420PicturesAndDecodeTimesReachTheTiming) {
  I420Decoder codec;
  GenericDecoder decoder(&codec, 1);
  callback_.SetUserReceiveCallback(&client_);
  decoder.RegisterDecodeCompleteCallback(&callback_);
  VideoCodec settings = I420Settings(16, 16);
  ASSERT_EQ(decoder.InitDecode(&settings, 1, false), 0);
  // The delay before any decode time is known; the 40 ms measured below are added to it.
  EXPECT_EQ(timing_.TargetVideoDelay(), 10u);

  I420Frame raw;
  Picture(raw, 0);
  std::vector<uint8_t> bytes = Packed(raw);
  // Three frames give two counted samples of 40 ms, and 10 + 40 makes the 50 expected after the
  // loop.
  for (uint32_t i = 0; i < 3; ++i) {
    EncodedFrame frame;
    ASSERT_EQ(frame.VerifyAndAllocate(static_cast<uint32_t>(bytes.size())), 0);
    std::memcpy(frame.buffer, bytes.data(), bytes.size());
    frame.length = static_cast<uint32_t>(bytes.size());
    frame.timestamp = 9000 + i * 3000;
    frame.frameType = kKeyFrame;
    frame.renderTimeMs = 1234 + i;
    // Decoding "started" 40 ms ago; the first sample after a reset is not
    // counted.
    ASSERT_EQ(decoder.Decode(frame, clock_.NowMs() - 40), 0);
  }
  ASSERT_EQ(client_.rendered.size(), 3u);
  EXPECT_EQ(client_.rendered[2].timestamp, 15000u);
  EXPECT_EQ(client_.rendered[2].renderTimeMs, 1236);
  EXPECT_EQ(client_.rendered[2].picture, bytes);
  EXPECT_EQ(timing_.TargetVideoDelay(), 50u);

  // A failed decode takes its record back: a late picture of it is refused.
  EncodedFrame shortFrame;
  // A 16 by 16 I420 picture takes 16 * 16 * 3 / 2 = 384 bytes, so 8 bytes make the codec refuse
  // the frame.
  ASSERT_EQ(shortFrame.VerifyAndAllocate(8), 0);
  shortFrame.length = 8;
  shortFrame.timestamp = 30000;
  shortFrame.frameType = kKeyFrame;
  EXPECT_EQ(decoder.Decode(shortFrame, clock_.NowMs()), kVideoCodecErrParameter);
  I420Frame late;
  Picture(late, 30000);
  EXPECT_EQ(callback_.Decoded(late), -1);
  EXPECT_EQ(client_.rendered.size(), 3u);
}

TEST_F(GenericDecoderTest, RingKeepsNineRecordsAndNewerPicturesDropOlderOnes) {
  callback_.SetUserReceiveCallback(&client_);
  FrameInfo infos[10];
  // Render times 100 to 109 run alongside timestamps 1000 to 1009, so the time of a rendered
  // picture tells which record it was matched with.
  for (uint32_t i = 0; i < 10; ++i) infos[i].renderTimeMs = 100 + i;
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(callback_.Map(1000 + i, &infos[i]), 0);
  EXPECT_EQ(callback_.Map(1009, &infos[9]), -1);  // the first record is lost

  I420Frame first;
  // Record 1000 made way for the tenth, so its picture has no match and does not reach the client.
  Picture(first, 1000);
  EXPECT_EQ(callback_.Decoded(first), -1);
  EXPECT_TRUE(client_.rendered.empty());

  I420Frame fifth;
  Picture(fifth, 1004);  // drops 1001..1003 on the way
  EXPECT_EQ(callback_.Decoded(fifth), 0);
  ASSERT_EQ(client_.rendered.size(), 1u);
  EXPECT_EQ(client_.rendered[0].renderTimeMs, 104);
  // These were mapped and not pushed out by the ring, but the picture for 1004 has passed them. A
  // picture that comes out of order is therefore refused.
  for (uint32_t ts : {1001u, 1003u}) {
    I420Frame older;
    Picture(older, ts);
    EXPECT_EQ(callback_.Decoded(older), -1) << ts;
  }
  // A timestamp that was never mapped is refused as well and not rendered with a guessed time.
  I420Frame unknown;
  Picture(unknown, 5000);
  EXPECT_EQ(callback_.Decoded(unknown), -1);
  EXPECT_EQ(client_.rendered.size(), 1u);
}

TEST_F(GenericDecoderTest, KeyFrameRuleHoldsUntilAKeyFrameIsDecoded) {
  AnsweringDecoder codec;
  GenericDecoder decoder(&codec, 1);
  decoder.RegisterDecodeCompleteCallback(&callback_);
  VideoCodec settings = Vp8Settings(176, 144, 300);
  ASSERT_EQ(decoder.InitDecode(&settings, 1, true), 0);

  // Needs no payload, since the answering codec does not look at its input.
  EncodedFrame frame;
  frame.timestamp = 3000;
  frame.frameType = kDeltaFrame;
  // Refused before the codec is called, hence no decode counted, and before a record could remain
  // to be matched with a later picture.
  EXPECT_EQ(decoder.Decode(frame, 0), kVideoCodecNeedKeyFrame);
  EXPECT_EQ(codec.decodes, 0);
  EXPECT_EQ(callback_.Pop(3000), nullptr);  // no record was left behind

  struct Step {
    VideoFrameType type;
    int32_t expected;
  };
  // After a key frame, deltas follow one another; a golden frame also opens
  // the stream; Reset and Release close it again.
  const Step steps[] = {{kKeyFrame, 0}, {kDeltaFrame, 0}, {kDeltaFrame, 0}, {kAltRefFrame, 0}};
  for (const Step& s : steps) {
    frame.frameType = s.type;
    EXPECT_EQ(decoder.Decode(frame, 0), s.expected) << s.type;
  }
  // The rule is armed again, so the delta that was accepted a moment ago is now refused until a
  // golden frame gets through.
  decoder.Reset();
  frame.frameType = kDeltaFrame;
  EXPECT_EQ(decoder.Decode(frame, 0), kVideoCodecNeedKeyFrame);
  frame.frameType = kGoldenFrame;
  EXPECT_EQ(decoder.Decode(frame, 0), 0);
  frame.frameType = kDeltaFrame;
  EXPECT_EQ(decoder.Decode(frame, 0), 0);
  decoder.Release();
  EXPECT_EQ(decoder.Decode(frame, 0), kVideoCodecNeedKeyFrame);
  // A failed key frame does not open the stream.
  codec.answer = -1;
  frame.frameType = kKeyFrame;
  EXPECT_EQ(decoder.Decode(frame, 0), -1);
  codec.answer = 0;
  // The rule is lifted by a successful decode, not by the type alone; otherwise this delta would
  // be decoded against a picture that was never built.
  frame.frameType = kDeltaFrame;
  EXPECT_EQ(decoder.Decode(frame, 0), kVideoCodecNeedKeyFrame);

  // Without the rule any frame goes to the codec.
  ASSERT_EQ(decoder.InitDecode(&settings, 1, false), 0);
  EXPECT_EQ(decoder.Decode(frame, 0), 0);
}

// A result of 0 keeps the record, because the picture may still be delivered. The other results,
// whether errors or no output, remove it, so a picture arriving afterwards finds no match.
TEST_F(GenericDecoderTest, ResultsWithoutPictureTakeTheRecordBack) {
  AnsweringDecoder codec;
  GenericDecoder decoder(&codec, 1);
  decoder.RegisterDecodeCompleteCallback(&callback_);
  callback_.SetUserReceiveCallback(&client_);
  EncodedFrame frame;
  // A key frame passes whether or not the rule is on, so what is tested is the codec's answer
  // alone.
  frame.frameType = kKeyFrame;
  const struct {
    int32_t answer;
    bool recordKept;
  } cases[] = {{0, true}, {kVideoCodecNoOutput, false}, {kVideoCodecRequestSli, false}, {-12, false}};
  uint32_t ts = 100;
  for (const auto& c : cases) {
    codec.answer = c.answer;
    frame.timestamp = ts;
    EXPECT_EQ(decoder.Decode(frame, 0), c.answer);
    I420Frame picture;
    Picture(picture, ts);
    EXPECT_EQ(callback_.Decoded(picture), c.recordKept ? 0 : -1) << c.answer;
    // A timestamp of its own for each case, so a record from the case before cannot be mistaken
    // for this one.
    ts += 100;
  }
}

// The refusal leaves a trace, but Decoded still reports success, so a client's error does not
// reach the codec as a failed decode.
TEST_F(GenericDecoderTest, ClientRefusalIsTracedAndIgnored) {
  testing::ScopedTraceCapture traces;
  client_.answer = -1;
  callback_.SetUserReceiveCallback(&client_);
  FrameInfo info;
  callback_.Map(77, &info);
  I420Frame picture;
  Picture(picture, 77);
  EXPECT_EQ(callback_.Decoded(picture), 0);
  EXPECT_EQ(client_.rendered.size(), 1u);
  EXPECT_EQ(traces.Count("Render callback returned error: -1"), 1);
}

TEST_F(GenericDecoderTest, PictureIdsAndReferenceFrames) {
  EXPECT_EQ(callback_.ReceivedDecodedReferenceFrame(5), -1);  // no client
  // Answers with the id plus one, so 6 for 5 shows both that the id arrives and that the client's
  // answer is returned unchanged.
  class ReferenceClient : public RecordingReceiveCallback {
   public:
    int32_t ReceivedDecodedReferenceFrame(uint64_t id) override { return static_cast<int32_t>(id) + 1; }
  } client;
  callback_.SetUserReceiveCallback(&client);
  EXPECT_EQ(callback_.ReceivedDecodedReferenceFrame(5), 6);
  // The reference frame 5 did not count as a received picture; the id moves with
  // ReceivedDecodedFrame below.
  EXPECT_EQ(callback_.LastReceivedPictureId(), 0u);
  EXPECT_EQ(callback_.ReceivedDecodedFrame(321), 0);
  EXPECT_EQ(callback_.LastReceivedPictureId(), 321u);
}

}  // namespace generic_decoder_test
}  // namespace vox
