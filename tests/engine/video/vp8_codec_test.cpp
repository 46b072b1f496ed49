/*
 * Runs VP8Encoder and VP8Decoder against the real libvpx and checks return codes, the resulting
 * library configuration and the coded or decoded output. Generated pictures go in through Encode,
 * a recording callback keeps a copy of each coded frame with its VP8 information, and ImageOf
 * turns such a copy back into decoder input. The decoder's pictures land in a second recording
 * callback, where they are compared with the source by PSNR or byte for byte with another
 * decoder's output. Callbacks are registered before the first frame is coded or decoded, and a
 * codec must be initialised before it accepts frames.
 */
#include "engine/video/vp8_codec.h"

#include <gtest/gtest.h>
#include <plat/rand.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <memory>

#include "engine/video/video_test_util.h"

namespace {

using namespace vox;
using namespace videotest;

// Encodes `count` moving pictures; the recorder gets what the encoder gives.
void EncodeSeries(VP8Encoder& enc, int w, int h, int count, int first = 0,
                  std::vector<VideoFrameType> types = {}) {
  // The index i selects both the picture and the timestamp, so a later call with a higher `first`
  // continues the same series: first = 4 gives timestamp 12000. A failed ASSERT here only leaves
  // this helper, not the calling test, which is why callers also check how many frames were
  // recorded.
  for (int i = first; i < first + count; ++i) {
    I420Frame f;
    MakePicture(f, w, h, i);
    f.set_timestamp(static_cast<uint32_t>(i * 3000));
    ASSERT_EQ(enc.Encode(f, nullptr, types.empty() ? nullptr : &types), 0) << "frame " << i;
  }
}

// Each case spoils one value of otherwise accepted settings, so a refusal can be traced to that
// value. The second half covers a null pointer and a refusal that hits an encoder already running.
TEST(Vp8EncoderTest, InitEncodeRefusals) {
  struct Case {
    const char* what;
    void (*change)(VideoCodec&, int32_t& cores);
  } cases[] = {
      {"max below start", [](VideoCodec& c, int32_t&) { c.maxBitrate = 200; c.startBitrate = 300; }},
      {"frame rate 0", [](VideoCodec& c, int32_t&) { c.maxFramerate = 0; }},
      {"width 0", [](VideoCodec& c, int32_t&) { c.width = 0; }},
      {"height 0", [](VideoCodec& c, int32_t&) { c.height = 0; }},
      {"no cores", [](VideoCodec&, int32_t& cores) { cores = 0; }},
  };
  for (const Case& c : cases) {
    // A new encoder per case keeps one refusal from influencing the next.
    VP8Encoder enc;
    VideoCodec settings = Vp8Settings(176, 144, 300);
    int32_t cores = 1;
    c.change(settings, cores);
    EXPECT_EQ(enc.InitEncode(&settings, cores, 1400), kVideoCodecErrParameter) << c.what;
  }
  VP8Encoder enc;
  EXPECT_EQ(enc.InitEncode(nullptr, 1, 1400), kVideoCodecErrParameter);
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  VideoCodec settings = Vp8Settings(176, 144, 300);
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  // Resilient frames are refused after the running encoder was released.
  settings.codecSpecific.VP8.resilience = kResilientFrames;
  EXPECT_EQ(enc.InitEncode(&settings, 1, 1400), kVideoCodecErrParameter);
  I420Frame f;
  MakePicture(f, 176, 144, 0);
  // The failed InitEncode leaves nothing of the earlier, successful one: a caller has to
  // initialise again before encoding or changing rates.
  EXPECT_EQ(enc.Encode(f, nullptr, nullptr), kVideoCodecUninitialized);
  EXPECT_EQ(enc.SetRates(100, 30), kVideoCodecUninitialized);
}

// A second thread needs both a large picture and more than one core. 1280x720 gets two threads on
// four cores but one on a single core, while 704x576 stays at one even with eight cores.
TEST(Vp8EncoderTest, ThreadsBySizeAndCores) {
  struct Case {
    uint16_t w, h;
    int32_t cores;
    unsigned threads;
  } cases[] = {{640, 480, 4, 1}, {1280, 720, 4, 2}, {1280, 720, 1, 1}, {704, 576, 8, 1}};
  for (const Case& c : cases) {
    VP8Encoder enc;
    VideoCodec settings = Vp8Settings(c.w, c.h, 500);
    ASSERT_EQ(enc.InitEncode(&settings, c.cores, 1400), 0);
    EXPECT_EQ(enc.config()->g_threads, c.threads) << c.w << "x" << c.h << " on " << c.cores;
  }
}

// The configuration is read back through config() after each InitEncode, which may be called again
// on a running encoder to apply changed settings.
TEST(Vp8EncoderTest, SettingsReachLibvpx) {
  VP8Encoder enc;
  VideoCodec settings = Vp8Settings(176, 144, 250);
  settings.codecSpecific.VP8.frameDroppingOn = true;
  settings.codecSpecific.VP8.resilience = kResilientStream;
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  const vpx_codec_enc_cfg* cfg = enc.config();
  EXPECT_EQ(cfg->rc_target_bitrate, 250u);
  EXPECT_EQ(cfg->g_timebase.den, 90000);
  EXPECT_EQ(cfg->g_error_resilient, 1u);
  EXPECT_EQ(cfg->rc_dropframe_thresh, 30u);
  EXPECT_EQ(cfg->rc_end_usage, VPX_CBR);
  EXPECT_EQ(cfg->kf_mode, VPX_KF_AUTO);
  EXPECT_EQ(cfg->kf_max_dist, 3000u);
  // SetRates: capped at the maximum, frame rate 0 refused.
  settings.maxBitrate = 400;
  // The new maximum counts only once InitEncode has run again; from then on a request for 900 is
  // cut to 400.
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  EXPECT_EQ(enc.SetRates(900, 15), 0);
  EXPECT_EQ(enc.config()->rc_target_bitrate, 400u);
  EXPECT_EQ(enc.SetRates(300, 0), kVideoCodecErrParameter);
  EXPECT_EQ(enc.SetPeriodicKeyFrames(true), -1);
  EXPECT_EQ(enc.CodecConfigParameters(nullptr, 0), -1);
  settings.codecSpecific.VP8.feedbackModeOn = true;
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  // With feedback mode on, libvpx no longer places key frames by itself, in contrast to
  // VPX_KF_AUTO above.
  EXPECT_EQ(enc.config()->kf_mode, VPX_KF_DISABLED);
}

// The layer bitrates are cumulative: of 500 in total the base layer gets 200, the base and middle
// layers together 300, and all three 500. The pattern repeats every four frames, so frame 4 is a
// base-layer frame again.
TEST(Vp8EncoderTest, ThreeTemporalLayers) {
  VP8Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  VideoCodec settings = Vp8Settings(176, 144, 500);
  settings.codecSpecific.VP8.numberOfTemporalLayers = 3;
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  const vpx_codec_enc_cfg* cfg = enc.config();
  EXPECT_EQ(cfg->ts_number_layers, 3u);
  EXPECT_EQ(cfg->ts_periodicity, 4u);
  EXPECT_EQ(cfg->ts_target_bitrate[0], 200u);
  EXPECT_EQ(cfg->ts_target_bitrate[1], 300u);
  EXPECT_EQ(cfg->ts_target_bitrate[2], 500u);
  EXPECT_EQ(cfg->g_error_resilient, 1u);  // layers need a resilient stream
  // The pattern entry and the layer id differ in period: frames 0 and 4 both belong to layer 0 but
  // use entries 11 and 8, and frames 1 and 3 both belong to layer 2 but use entries 7 and 5.
  const int32_t entries[] = {11, 7, 9, 5, 8};
  const uint8_t ids[] = {0, 2, 1, 2, 0};
  for (int i = 0; i < 5; ++i) {
    // Frames are coded one at a time because last_pattern_entry() and last_encode_flags() describe
    // just the latest frame.
    EncodeSeries(enc, 176, 144, 1, i);
    EXPECT_EQ(enc.last_pattern_entry(), entries[i]) << i;
    EXPECT_EQ(enc.last_encode_flags(), TemporalPatternFlags(entries[i])) << i;
  }
  ASSERT_EQ(out.frames.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(out.frames[static_cast<size_t>(i)].hasInfo);
    EXPECT_EQ(out.frames[static_cast<size_t>(i)].info.vp8.temporalIdx, ids[i]) << i;
  }
  // TL0 index steps with each base-layer frame.
  EXPECT_EQ(static_cast<uint8_t>(out.frames[4].info.vp8.tl0PicIdx),
            static_cast<uint8_t>(out.frames[0].info.vp8.tl0PicIdx + 1));
  EXPECT_EQ(TemporalPatternFlags(11), 0x820000);
  EXPECT_EQ(TemporalPatternFlags(5), 0xD40000);
  EXPECT_EQ(TemporalPatternFlags(12), 0);
}

// A requested key frame must not carry the reference restrictions of the layer pattern, so its
// flags are compared for equality with the force flag, not merely tested for containing it.
TEST(Vp8EncoderTest, KeyFrameRequestUsesForceFlagAlone) {
  VP8Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  VideoCodec settings = Vp8Settings(176, 144, 500);
  settings.codecSpecific.VP8.numberOfTemporalLayers = 3;
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  // Four frames complete one period of the three-layer pattern, so the requested key frame falls
  // where a base-layer frame is due.
  EncodeSeries(enc, 176, 144, 4);
  EncodeSeries(enc, 176, 144, 1, 4, {kKeyFrame});
  EXPECT_EQ(enc.last_encode_flags(), VPX_EFLAG_FORCE_KF);
  EncodeSeries(enc, 176, 144, 1, 5);
  ASSERT_EQ(out.frames.size(), 6u);
  const EncodedCopy& key = out.frames[4];
  EXPECT_EQ(key.frameType, kKeyFrame);
  EXPECT_EQ(key.info.vp8.temporalIdx, 0);
  EXPECT_TRUE(key.info.vp8.layerSync);
  const EncodedCopy& next = out.frames[5];
  EXPECT_EQ(next.frameType, kDeltaFrame);
  EXPECT_EQ(next.info.vp8.temporalIdx, 2);
  // The frame right after a key frame is a sync point even in the highest layer, since a key frame
  // renews all references. Frame 3, in the same layer but without a key frame just before it, is
  // not.
  EXPECT_TRUE(next.info.vp8.layerSync);
  EXPECT_FALSE(out.frames[3].info.vp8.layerSync);  // entry 5 of three layers
}

// The first picture id comes from the random generator at InitEncode, masked to 15 bits. Starting
// at the top value lets the second frame show the wrap: 0x7FFF, then 0, then 1.
TEST(Vp8EncoderTest, PictureIdWrapsAndPresentationTimeSteps) {
  // Find a seed whose first draw gives the highest picture id.
  unsigned seed = 0;
  for (;; ++seed) {
    plat::srand(seed);
    if ((plat::rand() & 0x7FFF) == 0x7FFF) break;
  }
  VP8Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  VideoCodec settings = Vp8Settings(176, 144, 300);
  // The search loop has already used up the draw it was looking for, so the generator is seeded
  // again right before InitEncode takes its first value.
  plat::srand(seed);
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  ASSERT_EQ(enc.next_picture_id(), 0x7FFF);
  // The stamps jump forwards and backwards on purpose. The time given to libvpx must still rise by
  // a fixed 3000 per frame, 12000 after four, because the encoder expects increasing times; the
  // caller's stamp is handed through to the output unchanged, even above the signed 32-bit range.
  const uint32_t stamps[] = {5, 100000, 7, 4000000000u};
  for (uint32_t ts : stamps) {
    I420Frame f;
    MakePicture(f, 176, 144, static_cast<int>(ts % 7));
    f.set_timestamp(ts);
    ASSERT_EQ(enc.Encode(f, nullptr, nullptr), 0);
  }
  EXPECT_EQ(enc.presentation_time(), 4 * 3000);
  ASSERT_EQ(out.frames.size(), 4u);
  EXPECT_EQ(out.frames[0].info.vp8.pictureId, 0x7FFF);
  EXPECT_EQ(out.frames[1].info.vp8.pictureId, 0);
  EXPECT_EQ(out.frames[2].info.vp8.pictureId, 1);
  // No temporal layers were set up here, so the frame carries 255 and -1 in place of a layer
  // number and a TL0 index.
  EXPECT_EQ(out.frames[0].info.vp8.temporalIdx, 255);
  EXPECT_EQ(out.frames[0].info.vp8.tl0PicIdx, -1);
  EXPECT_EQ(out.frames[3].timestamp, 4000000000u);
}

// Each recorded partition is a pair of offset and length. The first starts at 0, the second starts
// where the first ends, and together they cover the coded frame with no gap, overlap or left-over
// bytes.
TEST(Vp8EncoderTest, PartitionsAndFragmentation) {
  VP8Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  VideoCodec settings = Vp8Settings(176, 144, 300);
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  EncodeSeries(enc, 176, 144, 3);
  ASSERT_EQ(out.frames.size(), 3u);
  for (const EncodedCopy& f : out.frames) {
    ASSERT_EQ(f.partitions.size(), 2u);
    EXPECT_EQ(f.partitions[0].first, 0u);
    EXPECT_EQ(f.partitions[1].first, f.partitions[0].second);
    EXPECT_EQ(f.partitions[0].second + f.partitions[1].second, f.bytes.size());
    EXPECT_EQ(f.width, 176u);
  }
  EXPECT_EQ(out.frames[0].frameType, kKeyFrame);
  EXPECT_EQ(out.frames[1].frameType, kDeltaFrame);
}

// A small picture of noise at a high rate codes to more bytes than the raw
// picture: the output buffer grows and every partition arrives whole.
TEST(Vp8EncoderTest, OutputLargerThanRawPictureIsKeptWhole) {
  VP8Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  // The raw picture is only 16 * 16 + 2 * 8 * 8 = 384 bytes, while the very high bitrate lets the
  // encoder spend far more than that on it.
  VideoCodec settings = Vp8Settings(16, 16, 20000);
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  I420Frame f;
  MakePicture(f, 16, 16, 0);
  // A fixed linear congruential sequence gives the same noise on each run. The top byte is used
  // because the low bits of such a generator repeat after short periods.
  uint32_t state = 1;
  for (PlaneType p : {kYPlane, kUPlane, kVPlane})
    for (int i = 0; i < f.allocated_size(p); ++i) {
      state = state * 1103515245u + 12345u;
      f.buffer(p)[i] = static_cast<uint8_t>(state >> 24);
    }
  ASSERT_EQ(enc.Encode(f, nullptr, nullptr), 0);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_GT(out.frames[0].bytes.size(), static_cast<size_t>(CalcBufferSize(kVideoI420, 16, 16)));
  // Size alone would not show that the bytes are intact, so the frame is decoded and compared with
  // the source; a truncated or misplaced partition would ruin the picture.
  VP8Decoder dec;
  RecordingDecodeCallback got;
  dec.RegisterDecodeCompleteCallback(&got);
  ASSERT_EQ(dec.InitDecode(&settings, 1), 0);
  EncodedImage img = ImageOf(out.frames[0]);
  ASSERT_EQ(dec.Decode(img, false, nullptr, nullptr, 0), 0);
  ASSERT_EQ(got.pictures.size(), 1u);
  const std::vector<uint8_t> source = Packed(f);
  EXPECT_GT(Psnr(got.pictures[0].data(), source.data(), source.size()), 30.0);
}

// libvpx reads the frame with the frame's own strides: a padded frame codes
// exactly like the same picture without padding, and odd sizes survive.
TEST(Vp8EncoderTest, PaddedPlanesAndOddSizes) {
  // 175x143 has no exact half, so its chroma planes round up to 88x72; the last case combines that
  // rounding with padding.
  struct Case {
    int w, h, padY, padC;
  } cases[] = {{176, 144, 24, 12}, {175, 143, 0, 0}, {175, 143, 9, 3}};
  for (const Case& c : cases) {
    VideoCodec settings = Vp8Settings(static_cast<uint16_t>(c.w), static_cast<uint16_t>(c.h), 1000);
    VP8Encoder plain, padded;
    RecordingEncodeCallback plainOut, paddedOut;
    plain.RegisterEncodeCompleteCallback(&plainOut);
    padded.RegisterEncodeCompleteCallback(&paddedOut);
    // Both encoders are initialised from the same seed, so they draw the same starting picture id
    // and padding remains the only difference between them.
    plat::srand(1);
    ASSERT_EQ(plain.InitEncode(&settings, 1, 1400), 0);
    plat::srand(1);
    ASSERT_EQ(padded.InitEncode(&settings, 1, 1400), 0);
    VP8Decoder dec;
    RecordingDecodeCallback got;
    dec.RegisterDecodeCompleteCallback(&got);
    ASSERT_EQ(dec.InitDecode(&settings, 1), 0);
    for (int i = 0; i < 3; ++i) {
      I420Frame a, b;
      MakePicture(a, c.w, c.h, i);
      MakePicture(b, c.w, c.h, i, c.padY, c.padC);
      ASSERT_EQ(plain.Encode(a, nullptr, nullptr), 0);
      ASSERT_EQ(padded.Encode(b, nullptr, nullptr), 0);
      ASSERT_EQ(plainOut.frames.size(), paddedOut.frames.size());
      EXPECT_EQ(plainOut.frames.back().bytes, paddedOut.frames.back().bytes) << c.w << " frame " << i;
      EncodedImage img = ImageOf(paddedOut.frames.back());
      ASSERT_EQ(dec.Decode(img, false, nullptr, nullptr, 0), 0);
      // Packed() takes the picture without its row padding, which makes it comparable in size and
      // content with what the decoder delivers.
      const std::vector<uint8_t> source = Packed(b);
      ASSERT_EQ(got.pictures.back().size(), source.size());
      EXPECT_GT(Psnr(got.pictures.back().data(), source.data(), source.size()), 30.0) << c.w << " frame " << i;
    }
  }
}

// The encoder follows the size of the incoming frame with no new InitEncode. Starting the second
// series at 2 keeps the timestamps rising across the change.
TEST(Vp8EncoderTest, SmallerFrameChangesTheSize) {
  VP8Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  VideoCodec settings = Vp8Settings(176, 144, 300);
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  EncodeSeries(enc, 176, 144, 2);
  EncodeSeries(enc, 88, 72, 2, 2);
  ASSERT_EQ(out.frames.size(), 4u);
  EXPECT_EQ(out.frames[2].width, 88u);
  EXPECT_EQ(out.frames[2].height, 72u);
  // A frame that was never given planes is refused as a bad parameter.
  I420Frame empty;
  EXPECT_EQ(enc.Encode(empty, nullptr, nullptr), kVideoCodecErrParameter);
}

// Supplies 40 coded frames, the first of them a key frame, from which tests pick, drop or relabel
// frames. The decoder has its callback but is deliberately not initialised, so each test can first
// change settings_ or check the uninitialised state.
class Vp8DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = Vp8Settings(176, 144, 400);
    enc_.RegisterEncodeCompleteCallback(&out_);
    ASSERT_EQ(enc_.InitEncode(&settings_, 1, 1400), 0);
    EncodeSeries(enc_, 176, 144, 40);
    ASSERT_EQ(out_.frames.size(), 40u);
    dec_.RegisterDecodeCompleteCallback(&got_);
  }
  VideoCodec settings_;
  VP8Encoder enc_;
  RecordingEncodeCallback out_;
  VP8Decoder dec_;
  RecordingDecodeCallback got_;
};

TEST_F(Vp8DecoderTest, DecodesWithTimestamps) {
  EncodedImage img = ImageOf(out_.frames[0]);
  EXPECT_EQ(dec_.Decode(img, false, nullptr, nullptr, 0), kVideoCodecUninitialized);
  ASSERT_EQ(dec_.InitDecode(&settings_, 1), 0);
  for (size_t i = 0; i < 5; ++i) {
    EncodedImage frame = ImageOf(out_.frames[i]);
    ASSERT_EQ(dec_.Decode(frame, false, nullptr, nullptr, 0), 0);
  }
  ASSERT_EQ(got_.pictures.size(), 5u);
  // Timestamps survive coding and decoding: frame 3 was stamped 3 * 3000 = 9000.
  EXPECT_EQ(got_.timestamps[3], 9000u);
  EncodedImage noBuffer;
  noBuffer.length = 10;
  EXPECT_EQ(dec_.Decode(noBuffer, false, nullptr, nullptr, 0), kVideoCodecErrParameter);
  EXPECT_EQ(dec_.SetCodecConfigParameters(nullptr, 0), -1);
}

// The loss is reported once, with the first frame after the gap. That call and the 29 after it
// still succeed; the 31st returns an error, which tells the caller to request a key frame.
TEST_F(Vp8DecoderTest, AsksForKeyFrameAfterThirtyFramesSinceLoss) {
  ASSERT_EQ(dec_.InitDecode(&settings_, 1), 0);
  EncodedImage key = ImageOf(out_.frames[0]);
  ASSERT_EQ(dec_.Decode(key, false, nullptr, nullptr, 0), 0);
  // Frame 1 is lost; frames 2.. follow without a key frame.
  for (int n = 1; n <= 31; ++n) {
    // Frame n + 1 skips the lost frame 1: n = 1 decodes frame 2, and n = 31 decodes frame 32.
    EncodedImage frame = ImageOf(out_.frames[static_cast<size_t>(n + 1)]);
    const int32_t result = dec_.Decode(frame, n == 1, nullptr, nullptr, 0);
    if (n < 31)
      EXPECT_EQ(result, 0) << n;
    else
      EXPECT_EQ(result, kVideoCodecError) << n;
  }
  // The count starts over.
  EncodedImage frame = ImageOf(out_.frames[34]);
  EXPECT_EQ(dec_.Decode(frame, false, nullptr, nullptr, 0), 0);
}

// 34 delta frames after the key frame are enough to expose a loss that was not cleared: if the key
// frame merely counted as one more frame, the 31st call since the loss would come at i = 29 and
// fail.
TEST_F(Vp8DecoderTest, CompleteKeyFrameClearsTheLoss) {
  ASSERT_EQ(dec_.InitDecode(&settings_, 1), 0);
  EncodedImage key = ImageOf(out_.frames[0]);
  ASSERT_EQ(dec_.Decode(key, false, nullptr, nullptr, 0), 0);
  EncodedImage frame = ImageOf(out_.frames[2]);
  ASSERT_EQ(dec_.Decode(frame, true, nullptr, nullptr, 0), 0);
  ASSERT_EQ(dec_.Decode(key, false, nullptr, nullptr, 0), 0);
  for (size_t i = 1; i < 35; ++i) {
    EncodedImage f = ImageOf(out_.frames[i]);
    EXPECT_EQ(dec_.Decode(f, false, nullptr, nullptr, 0), 0) << i;
  }
}

// The copy takes the references but not the entropy state, so it follows
// the original exactly on a resilient stream (probabilities reset per frame).
// Sizes that are not multiples of 16 included: libvpx keeps its references
// rounded up to 16.
class Vp8CopyTest : public ::testing::TestWithParam<std::pair<int, int>> {};

// Both decoders receive the same last five frames, and their pictures must be identical, not just
// similar, because a wrong reference would show up as drift from frame to frame.
TEST_P(Vp8CopyTest, CopyContinuesDecodingLikeTheOriginal) {
  const auto [w, h] = GetParam();
  VideoCodec settings = Vp8Settings(static_cast<uint16_t>(w), static_cast<uint16_t>(h), 400);
  VP8Decoder dec;
  RecordingDecodeCallback got;
  dec.RegisterDecodeCompleteCallback(&got);
  ASSERT_EQ(dec.InitDecode(&settings, 1), 0);
  EXPECT_EQ(dec.Copy(), nullptr);  // nothing decoded yet
  VP8Encoder resilient;
  RecordingEncodeCallback stream;
  resilient.RegisterEncodeCompleteCallback(&stream);
  settings.codecSpecific.VP8.resilience = kResilientStream;
  ASSERT_EQ(resilient.InitEncode(&settings, 1, 1400), 0);
  EncodeSeries(resilient, w, h, 15);
  // Ten frames bring the references well past the key frame, so a copy that merely restarted from
  // the key frame would not match.
  for (size_t i = 0; i < 10; ++i) {
    EncodedImage f = ImageOf(stream.frames[i]);
    ASSERT_EQ(dec.Decode(f, false, nullptr, nullptr, 0), 0);
  }
  // Copy() returns a new decoder that the caller owns. It gets its own callback, so the two
  // outputs stay apart.
  std::unique_ptr<VideoDecoder> copy(dec.Copy());
  ASSERT_NE(copy, nullptr);
  RecordingDecodeCallback copyGot;
  copy->RegisterDecodeCompleteCallback(&copyGot);
  for (size_t i = 10; i < 15; ++i) {
    EncodedImage f = ImageOf(stream.frames[i]);
    ASSERT_EQ(dec.Decode(f, false, nullptr, nullptr, 0), 0);
    ASSERT_EQ(copy->Decode(f, false, nullptr, nullptr, 0), 0);
    EXPECT_EQ(copyGot.pictures.back(), got.pictures.back()) << i;
  }
}

// 64x45 is uneven in height only, rounded up to 48; 175x143 is uneven both ways, rounded up to
// 176x144.
INSTANTIATE_TEST_SUITE_P(Sizes, Vp8CopyTest,
                         ::testing::Values(std::make_pair(176, 144), std::make_pair(64, 45),
                                           std::make_pair(175, 143)));

// A frame only marked as a key frame is kept, but a copy made from it is
// refused instead of taking references libvpx does not have.
TEST_F(Vp8DecoderTest, CopyRefusedWhenTheKeptFrameGivesNoPicture) {
  ASSERT_EQ(dec_.InitDecode(&settings_, 1), 0);
  EncodedImage key = ImageOf(out_.frames[0]);
  ASSERT_EQ(dec_.Decode(key, false, nullptr, nullptr, 0), 0);
  EncodedImage marked = ImageOf(out_.frames[1]);
  marked.frameType = kKeyFrame;  // a delta frame
  // Decoding succeeds despite the wrong label, since the bytes are an ordinary delta frame that
  // follows the key frame just decoded.
  ASSERT_EQ(dec_.Decode(marked, false, nullptr, nullptr, 0), 0);
  EXPECT_EQ(dec_.Copy(), nullptr);
}

// Three conditions are tried in turn: VP8 information for the base layer leaves the
// post-processing off, a higher layer index under another codec type is ignored, and VP8
// information with index 1 switches it on. It stays on until Reset, which returns the decoder to
// its starting state.
TEST_F(Vp8DecoderTest, MfqeStartsWithFirstHigherLayerFrame) {
  ASSERT_EQ(dec_.InitDecode(&settings_, 1), 0);
  CodecSpecificInfo info;
  info.codecType = kVideoCodecVP8;
  info.vp8.temporalIdx = 0;
  EncodedImage key = ImageOf(out_.frames[0]);
  ASSERT_EQ(dec_.Decode(key, false, nullptr, &info, 0), 0);
  EXPECT_FALSE(dec_.mfqe_enabled());
  info.codecType = kVideoCodecI420;  // no VP8 information
  info.vp8.temporalIdx = 2;
  EncodedImage f1 = ImageOf(out_.frames[1]);
  ASSERT_EQ(dec_.Decode(f1, false, nullptr, &info, 0), 0);
  EXPECT_FALSE(dec_.mfqe_enabled());
  info.codecType = kVideoCodecVP8;
  info.vp8.temporalIdx = 1;
  EncodedImage f2 = ImageOf(out_.frames[2]);
  ASSERT_EQ(dec_.Decode(f2, false, nullptr, &info, 0), 0);
  EXPECT_TRUE(dec_.mfqe_enabled());
  ASSERT_EQ(dec_.Reset(), 0);
  EXPECT_FALSE(dec_.mfqe_enabled());
}

// Asking for error concealment must not make InitDecode fail, and complete frames have to decode
// as usual.
TEST_F(Vp8DecoderTest, ConcealmentNotOfferedStartsWithout) {
  settings_.codecSpecific.VP8.errorConcealmentOn = true;
  ASSERT_EQ(dec_.InitDecode(&settings_, 1), 0);
  EncodedImage key = ImageOf(out_.frames[0]);
  EXPECT_EQ(dec_.Decode(key, false, nullptr, nullptr, 0), 0);
  EXPECT_EQ(got_.pictures.size(), 1u);
  // Reset starts again from the same settings.
  ASSERT_EQ(dec_.Reset(), 0);
  // A key frame goes in first again, because a restarted decoder has no references for a delta
  // frame to build on.
  EXPECT_EQ(dec_.Decode(key, false, nullptr, nullptr, 0), 0);
  VP8Decoder fresh;
  // Reset reuses the settings of an earlier InitDecode, so on a decoder that never had one it
  // reports the uninitialised state.
  EXPECT_EQ(fresh.Reset(), kVideoCodecUninitialized);
  EXPECT_EQ(fresh.InitDecode(nullptr, 1), kVideoCodecErrParameter);
}

}  // namespace
