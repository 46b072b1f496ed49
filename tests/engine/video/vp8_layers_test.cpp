#include "engine/video/vp8_layers.h"

#include <gtest/gtest.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "engine/video/vp8_codec.h"
#include "engine/video/video_test_util.h"

namespace {

using namespace vox;

TEST(Vp8LayersTest, LayerSetUps) {
  struct Case {
    int layers;
    unsigned periodicity;
    std::vector<unsigned> decimators, rates, ids;
  } cases[] = {
      {2, 2, {2, 1}, {600, 1000}, {0, 1}},
      {3, 4, {4, 2, 1}, {400, 600, 1000}, {0, 2, 1, 2}},
      {4, 8, {8, 4, 2, 1}, {250, 400, 600, 1000}, {0, 3, 2, 3, 1, 3, 2, 3}},
  };
  for (const Case& c : cases) {
    TemporalLayers layers(c.layers, 0);
    vpx_codec_enc_cfg_t cfg{};
    ASSERT_TRUE(layers.ConfigureBitrates(1000, &cfg));
    EXPECT_EQ(cfg.ts_number_layers, static_cast<unsigned>(c.layers));
    EXPECT_EQ(cfg.ts_periodicity, c.periodicity);
    for (size_t i = 0; i < c.rates.size(); ++i) {
      EXPECT_EQ(cfg.ts_rate_decimator[i], c.decimators[i]) << c.layers;
      EXPECT_EQ(cfg.ts_target_bitrate[i], c.rates[i]) << c.layers;
    }
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(cfg.ts_layer_id[i], c.ids[i]) << c.layers;
  }
  vpx_codec_enc_cfg_t cfg{};
  cfg.ts_number_layers = 7;
  TemporalLayers five(5, 0);
  EXPECT_FALSE(five.ConfigureBitrates(1000, &cfg));
  EXPECT_EQ(cfg.ts_number_layers, 7u);  // left as it was
  TemporalLayers one(1, 0);
  EXPECT_TRUE(one.ConfigureBitrates(1000, &cfg));
  EXPECT_EQ(cfg.ts_number_layers, 7u);
}

TEST(Vp8LayersTest, FourLayerSyncAndTl0Index) {
  TemporalLayers layers(4, 254);
  vpx_codec_enc_cfg_t cfg{};
  ASSERT_TRUE(layers.ConfigureBitrates(800, &cfg));
  // Pattern 0, 5, 3, 5, 1, 5, 4, 5, 0: entries 1 and 3 sync, and entry 5
  // with four layers; the key frame makes the next frame sync too.
  const uint8_t ids[] = {0, 3, 2, 3, 1, 3, 2, 3, 0};
  const bool sync[] = {true, true, true, true, true, true, false, true, false};
  for (int i = 0; i < 9; ++i) {
    layers.EncodeFlags();
    CodecSpecificInfoVP8 info;
    layers.PopulateCodecSpecific(i == 0, &info, static_cast<uint32_t>((i + 1) * 3000));
    EXPECT_EQ(info.temporalIdx, ids[i]) << i;
    EXPECT_EQ(info.layerSync, sync[i]) << i;
    // Each base frame steps the 8-bit TL0 index: 254 + 1, then the wrap.
    if (i == 0) {
      EXPECT_EQ(info.tl0PicIdx, 255);
    }
    if (i == 8) {
      EXPECT_EQ(info.tl0PicIdx, 0);
    }
  }
}

TEST(Vp8LayersTest, ReferencePictureSelection) {
  ReferencePictureSelection rps;
  // No acknowledged reference: reference last, keep golden and alt-ref.
  EXPECT_EQ(rps.EncodeFlags(1, true, 5000), 0xC20000);
  rps.EncodedKeyFrame(0x4005);
  rps.ReceivedRpsi(5);  // low 14 bits match
  // Acknowledged: golden established; a new alt-ref is due (interval 900).
  EXPECT_EQ(rps.EncodeFlags(7, false, 1000), 0x1610000);
  EXPECT_EQ(rps.EncodeFlags(8, false, 1500), 0xE00000);
  EXPECT_EQ(rps.EncodeFlags(9, true, 1600), 0x210000 | 0xE00000);
  rps.ReceivedRpsi(7);  // the alt-ref is acknowledged: golden next
  EXPECT_EQ(rps.EncodeFlags(10, false, 1800), 0xC20000);
  EXPECT_EQ(rps.EncodeFlags(11, false, 1000 + 901), 0x8B0000);
  // Slice-loss refreshes at most once per round trip.
  rps.SetRtt(100);  // 9000 ticks
  EXPECT_TRUE(rps.ReceivedSli(10000));
  EXPECT_FALSE(rps.ReceivedSli(19000));
  EXPECT_TRUE(rps.ReceivedSli(19001));
}

TEST(Vp8LayersTest, FeedbackDecoderReportsPictureIds) {
  using namespace videotest;
  VideoCodec settings = Vp8Settings(176, 144, 300);
  VP8Encoder enc;
  RecordingEncodeCallback out;
  enc.RegisterEncodeCompleteCallback(&out);
  ASSERT_EQ(enc.InitEncode(&settings, 1, 1400), 0);
  for (int i = 0; i < 2; ++i) {
    I420Frame f;
    MakePicture(f, 176, 144, i);
    ASSERT_EQ(enc.Encode(f, nullptr, nullptr), 0);
  }
  settings.codecSpecific.VP8.feedbackModeOn = true;
  VP8Decoder dec;
  RecordingDecodeCallback got;
  dec.RegisterDecodeCompleteCallback(&got);
  ASSERT_EQ(dec.InitDecode(&settings, 1), 0);
  CodecSpecificInfo info;
  info.codecType = kVideoCodecVP8;
  info.vp8.pictureId = 40;
  EncodedImage delta = ImageOf(out.frames[1]);
  // No complete key frame yet: refused after decoding.
  EXPECT_EQ(dec.Decode(delta, false, nullptr, &info, 0), kVideoCodecError);
  EncodedImage key = ImageOf(out.frames[0]);
  ASSERT_EQ(dec.Decode(key, false, nullptr, &info, 0), 0);
  info.vp8.pictureId = 41;
  ASSERT_EQ(dec.Decode(delta, false, nullptr, &info, 0), 0);
  EXPECT_EQ(got.decodedIds, (std::vector<uint64_t>{40, 41}));
  EXPECT_EQ(got.referenceIds, (std::vector<uint64_t>{40}));  // the key frame renews golden and alt-ref
}

}  // namespace
