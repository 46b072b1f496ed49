/*
 * Runs the raw I420 codec through encoding, decoding and its refusals. The encoder packs a
 * picture's three planes without stride padding and passes the result to its callback; the decoder
 * turns such an image back into a picture for its own callback. Both need a successful init and a
 * registered callback, in either order, before they accept work. Results are compared with
 * Packed(), the padding-free bytes of the source picture.
 */
#include "engine/video/i420_codec.h"

#include <gtest/gtest.h>

#include "engine/video/video_test_util.h"

namespace {

using namespace vox;
using namespace videotest;

TEST(I420CodecTest, EncodesKeyFramesOfTheRawSize) {
  struct Case {
    int w, h;
    // Chroma sides round up: 5x3 has 15 luma bytes and two planes of 3x2 = 6, so 27. For 352x288
    // it is 101376 + 2 x 25344 = 152064.
    size_t bytes;
  } cases[] = {{352, 288, 152064}, {5, 3, 27}};
  for (const Case& c : cases) {
    I420Encoder enc;
    RecordingEncodeCallback out;
    VideoCodec settings = I420Settings(static_cast<uint16_t>(c.w), static_cast<uint16_t>(c.h));
    ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
    I420Frame f;
    // The extra padding makes the strides wider than the picture, so an encoder that copied whole
    // rows would not match Packed().
    MakePicture(f, c.w, c.h, 1, 3, 1);
    f.set_timestamp(4500);
    EXPECT_EQ(enc.Encode(f, nullptr, nullptr), kVideoCodecUninitialized);  // no callback yet
    enc.RegisterEncodeCompleteCallback(&out);
    ASSERT_EQ(enc.Encode(f, nullptr, nullptr), 0);
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.frames[0].bytes.size(), c.bytes);
    EXPECT_EQ(out.frames[0].bytes, Packed(f));
    EXPECT_EQ(out.frames[0].frameType, kKeyFrame);
    EXPECT_EQ(out.frames[0].timestamp, 4500u);
    EXPECT_EQ(out.frames[0].width, static_cast<uint32_t>(c.w));
    EXPECT_FALSE(out.frames[0].hasInfo);
  }
}

TEST(I420CodecTest, LargerFrameGrowsTheBuffer) {
  I420Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  VideoCodec settings = I420Settings(16, 16);
  // Init is for 16x16, which needs 384 bytes, while the 64x48 picture below needs 4608. The
  // encoder must go by the frame it is given, not by the settings.
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  I420Frame big, small;
  MakePicture(big, 64, 48, 2);
  MakePicture(small, 8, 8, 3);
  ASSERT_EQ(enc.Encode(big, nullptr, nullptr), 0);
  // After the large frame the buffer is bigger than needed; the output must still be just the 96
  // bytes of an 8x8 picture.
  ASSERT_EQ(enc.Encode(small, nullptr, nullptr), 0);
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[0].bytes, Packed(big));
  EXPECT_EQ(out.frames[1].bytes, Packed(small));
}

TEST(I420CodecTest, InitRefusals) {
  I420Encoder enc;
  I420Decoder dec;
  // One zero dimension is enough for a refusal, even with a valid height.
  VideoCodec zero = I420Settings(0, 10);
  EXPECT_EQ(enc.InitEncode(nullptr, 1, 0), kVideoCodecErrParameter);
  EXPECT_EQ(enc.InitEncode(&zero, 1, 0), kVideoCodecErrParameter);
  EXPECT_EQ(dec.InitDecode(nullptr, 1), kVideoCodecErrParameter);
  EXPECT_EQ(dec.InitDecode(&zero, 1), kVideoCodecErrParameter);
  I420Frame f;
  MakePicture(f, 4, 4, 0);
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  // The callback is registered by now, so this refusal shows that the failed InitEncode calls left
  // the encoder uninitialised.
  EXPECT_EQ(enc.Encode(f, nullptr, nullptr), kVideoCodecUninitialized);
  EXPECT_EQ(enc.SetPeriodicKeyFrames(true), -1);
  EXPECT_EQ(enc.CodecConfigParameters(nullptr, 0), 0);
  EXPECT_EQ(dec.Copy(), nullptr);
}

TEST(I420CodecTest, DecodeRoundTrip) {
  I420Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  VideoCodec settings = I420Settings(13, 7);
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  I420Frame f;
  // Odd sides and padding together: 13x7 packs to 91 + 2 x (7x4) = 147 bytes, and the decoder has
  // to apply the same rounding to find the planes.
  MakePicture(f, 13, 7, 4, 5, 2);
  f.set_timestamp(123456);
  ASSERT_EQ(enc.Encode(f, nullptr, nullptr), 0);

  I420Decoder dec;
  RecordingDecodeCallback got;
  EncodedImage img = ImageOf(out.frames[0]);
  EXPECT_EQ(dec.Decode(img, false, nullptr, nullptr, 0), kVideoCodecUninitialized);  // no callback
  dec.RegisterDecodeCompleteCallback(&got);
  EXPECT_EQ(dec.Decode(img, false, nullptr, nullptr, 0), kVideoCodecUninitialized);  // not initialised
  ASSERT_EQ(dec.InitDecode(&settings, 1), 0);
  ASSERT_EQ(dec.Decode(img, false, nullptr, nullptr, 0), 0);
  ASSERT_EQ(got.pictures.size(), 1u);
  EXPECT_EQ(got.pictures[0], Packed(f));
  EXPECT_EQ(got.timestamps[0], 123456u);
  EXPECT_EQ(dec.Copy(), nullptr);
}

TEST(I420CodecTest, DecoderRefusesShortOrMissingImages) {
  I420Decoder dec;
  RecordingDecodeCallback got;
  dec.RegisterDecodeCompleteCallback(&got);
  VideoCodec settings = I420Settings(352, 288);
  ASSERT_EQ(dec.InitDecode(&settings, 1), 0);
  // A heap block of exactly the image's length, so that a read past it is
  // caught by the sanitizer build.
  std::vector<uint8_t> shortImage(152064 - 1, 7);
  EncodedImage img;
  img.buffer = shortImage.data();
  img.length = static_cast<uint32_t>(shortImage.size());
  // One byte less than 352x288 needs is already too short.
  EXPECT_EQ(dec.Decode(img, false, nullptr, nullptr, 0), kVideoCodecErrParameter);
  img.length = 0;
  EXPECT_EQ(dec.Decode(img, false, nullptr, nullptr, 0), kVideoCodecErrParameter);
  // The reverse case: a length is claimed but there is no buffer to read.
  img.buffer = nullptr;
  img.length = 10;
  EXPECT_EQ(dec.Decode(img, false, nullptr, nullptr, 0), kVideoCodecErrParameter);
  // Refused images must not reach the callback, not even as an empty picture.
  EXPECT_TRUE(got.pictures.empty());
}

}  // namespace
