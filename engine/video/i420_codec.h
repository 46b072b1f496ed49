// The raw I420 codec: each picture travels as one key frame holding its Y,
// U and V rows without stride padding.
#pragma once
#include <cstdint>

#include "engine/video/video_codec_interface.h"

namespace vox {

// Owns the buffer behind encodedImage_, which is why copying is deleted: two objects would free
// the same memory. The callback is borrowed and must outlive its use in Encode.
class I420Encoder : public VideoEncoder {
 public:
  I420Encoder() = default;
  ~I420Encoder() override;
  I420Encoder(const I420Encoder&) = delete;
  I420Encoder& operator=(const I420Encoder&) = delete;

  int32_t InitEncode(const VideoCodec* codec, int32_t numberOfCores, uint32_t maxPayloadSize) override;
  int32_t Encode(const I420Frame& frame, const CodecSpecificInfo* info,
                 const std::vector<VideoFrameType>* frameTypes) override;
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
  int32_t Release() override;
  // Loss, round-trip time and rates are accepted without effect, since the output size depends on
  // the picture size alone.
  int32_t SetChannelParameters(uint32_t, int32_t) override { return 0; }
  int32_t SetRates(uint32_t, uint32_t) override { return 0; }
  int32_t CodecConfigParameters(uint8_t*, int32_t) override { return 0; }

 private:
  bool inited_ = false;
  // Reused for each picture. Its size is the allocated capacity and its length the bytes of the
  // latest picture, so length can be the smaller.
  EncodedImage encodedImage_;
  EncodedImageCallback* encodedCompleteCallback_ = nullptr;
};

// Keeps one output frame that each Decode overwrites; a receiver that needs the picture for longer
// has to copy or swap it out.
class I420Decoder : public VideoDecoder {
 public:
  I420Decoder() = default;
  ~I420Decoder() override;
  I420Decoder(const I420Decoder&) = delete;
  I420Decoder& operator=(const I420Decoder&) = delete;

  int32_t InitDecode(const VideoCodec* codec, int32_t numberOfCores) override;
  // Refuses (-4) an image shorter than the picture given at InitDecode.
  int32_t Decode(const EncodedImage& image, bool missingFrames, const FragmentationHeader* fragmentation,
                 const CodecSpecificInfo* info, int64_t renderTimeMs) override;
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Reset() override { return 0; }
  int32_t SetCodecConfigParameters(const uint8_t*, int32_t) override { return 0; }

 private:
  I420Frame decodedImage_;
  // Picture size from InitDecode. The image itself is not asked for its size, so a change of
  // resolution needs a new InitDecode.
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool inited_ = false;
  DecodedImageCallback* decodeCompleteCallback_ = nullptr;
};

}  // namespace vox
