// The VP8 codec over libvpx: the encoder splits each picture into token
// partitions with a fragmentation header and VP8 codec-specific information
// (picture id, temporal layer), steering libvpx per frame for temporal
// layers or reference picture selection; the decoder post-processes, keeps
// the last key frame so that it can copy itself, and asks for a key frame
// when errors may have spread for too long.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/video/video_codec_interface.h"
#include "engine/video/vp8_layers.h"

struct vpx_codec_ctx;
struct vpx_codec_enc_cfg;
struct vpx_image;
struct vpx_ref_frame;

namespace vox {

class VP8Encoder : public VideoEncoder {
 public:
  static VP8Encoder* Create();
  VP8Encoder();
  ~VP8Encoder() override;
  VP8Encoder(const VP8Encoder&) = delete;
  VP8Encoder& operator=(const VP8Encoder&) = delete;

  int32_t InitEncode(const VideoCodec* codec, int32_t numberOfCores, uint32_t maxPayloadSize) override;
  int32_t Encode(const I420Frame& frame, const CodecSpecificInfo* info,
                 const std::vector<VideoFrameType>* frameTypes) override;
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t SetChannelParameters(uint32_t packetLoss, int32_t rttMs) override;
  int32_t SetRates(uint32_t newBitrateKbit, uint32_t frameRate) override;

  // The libvpx configuration in force (null before InitEncode).
  const vpx_codec_enc_cfg* config() const { return config_; }
  // The encode flags given to libvpx for the last frame.
  int32_t last_encode_flags() const { return lastFlags_; }
  // Presentation time of the next frame, 90 kHz.
  int64_t presentation_time() const { return timestamp_; }
  uint16_t next_picture_id() const { return pictureId_; }
  // The temporal pattern entry of the last frame; -1 without layers.
  int32_t last_pattern_entry() const;

 private:
  int32_t ChangeFrameSize(int32_t width, int32_t height);
  int32_t GetEncodedPartitions(const I420Frame& frame);
  void PopulateCodecSpecific(CodecSpecificInfo* info, uint32_t packetFlags, uint32_t timestamp);
  bool EnsureOutputBuffer(uint32_t bytes);

  EncodedImage encodedImage_;
  EncodedImageCallback* encodedCompleteCallback_ = nullptr;
  VideoCodec codec_;
  bool inited_ = false;
  int64_t timestamp_ = 0;
  uint16_t pictureId_ = 0;
  bool feedbackMode_ = false;
  int32_t cpuSpeed_ = -6;
  uint32_t rcMaxIntraTarget_ = 0;
  int32_t tokenPartitions_ = 0;
  std::unique_ptr<ReferencePictureSelection> rps_;
  std::unique_ptr<TemporalLayers> temporalLayers_;
  vpx_codec_ctx* encoder_ = nullptr;
  vpx_codec_enc_cfg* config_ = nullptr;
  vpx_image* raw_ = nullptr;
  int32_t lastFlags_ = 0;
};

class VP8Decoder : public VideoDecoder {
 public:
  static VP8Decoder* Create();
  VP8Decoder() = default;
  ~VP8Decoder() override;
  VP8Decoder(const VP8Decoder&) = delete;
  VP8Decoder& operator=(const VP8Decoder&) = delete;

  int32_t InitDecode(const VideoCodec* codec, int32_t numberOfCores) override;
  int32_t Decode(const EncodedImage& image, bool missingFrames, const FragmentationHeader* fragmentation,
                 const CodecSpecificInfo* info, int64_t renderTimeMs) override;
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Reset() override;
  VideoDecoder* Copy() override;

  bool mfqe_enabled() const { return mfqeEnabled_; }
  // Whether libvpx took the error-concealment request of the settings.
  bool error_concealment_active() const { return concealmentActive_; }

 private:
  int32_t SetPostProcessing(int32_t flags);
  void ResetPropagation() {
    if (propagationCnt_ > 0) propagationCnt_ = 0;
  }
  int32_t ReturnFrame(const vpx_image* img, uint32_t timestamp);

  I420Frame decodedImage_;
  DecodedImageCallback* decodeCompleteCallback_ = nullptr;
  bool inited_ = false;
  bool feedbackMode_ = false;
  vpx_codec_ctx* decoder_ = nullptr;
  VideoCodec codec_;
  EncodedImage lastKeyFrame_;  // buffer owned
  int32_t imageFormat_ = 0;
  vpx_ref_frame* refFrame_ = nullptr;
  int32_t propagationCnt_ = -1;
  bool latestKeyFrameComplete_ = false;
  bool mfqeEnabled_ = false;
  bool concealmentActive_ = false;
  bool concealmentTraced_ = false;
};

}  // namespace vox
