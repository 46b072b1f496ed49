// The interfaces between the video coding module and its codecs, and the
// result codes that every codec operation returns.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/rtp/video_codec.h"
#include "engine/video/encoded_frame.h"
#include "engine/video/i420_frame.h"
#include "engine/voice/fragmentation_header.h"

namespace vox {

constexpr int32_t kVideoCodecRequestSli = 2;
constexpr int32_t kVideoCodecNoOutput = 1;
constexpr int32_t kVideoCodecOk = 0;
constexpr int32_t kVideoCodecError = -1;
constexpr int32_t kVideoCodecMemory = -3;
constexpr int32_t kVideoCodecErrParameter = -4;
constexpr int32_t kVideoCodecUninitialized = -7;

// Receives each encoded picture of an encoder.
class EncodedImageCallback {
 public:
  virtual ~EncodedImageCallback() = default;
  virtual int32_t Encoded(EncodedImage& image, const CodecSpecificInfo* info,
                          const FragmentationHeader* fragmentation) = 0;
};

// Receives each decoded picture of a decoder, and in VP8 feedback mode the
// picture ids of decoded frames and of decoded reference frames.
class DecodedImageCallback {
 public:
  virtual ~DecodedImageCallback() = default;
  virtual int32_t Decoded(I420Frame& decodedImage) = 0;
  virtual int32_t ReceivedDecodedReferenceFrame(uint64_t /*pictureId*/) { return -1; }
  virtual int32_t ReceivedDecodedFrame(uint64_t /*pictureId*/) { return -1; }
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual int32_t InitEncode(const VideoCodec* codec, int32_t numberOfCores, uint32_t maxPayloadSize) = 0;
  virtual int32_t Encode(const I420Frame& frame, const CodecSpecificInfo* info,
                         const std::vector<VideoFrameType>* frameTypes) = 0;
  virtual int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  virtual int32_t SetChannelParameters(uint32_t packetLoss, int32_t rttMs) = 0;
  virtual int32_t SetRates(uint32_t newBitrateKbit, uint32_t frameRate) = 0;
  virtual int32_t SetPeriodicKeyFrames(bool /*enable*/) { return -1; }
  virtual int32_t CodecConfigParameters(uint8_t* /*buffer*/, int32_t /*size*/) { return -1; }
};

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  virtual int32_t InitDecode(const VideoCodec* codec, int32_t numberOfCores) = 0;
  virtual int32_t Decode(const EncodedImage& image, bool missingFrames, const FragmentationHeader* fragmentation,
                         const CodecSpecificInfo* info, int64_t renderTimeMs) = 0;
  virtual int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  virtual int32_t Reset() = 0;
  virtual int32_t SetCodecConfigParameters(const uint8_t* /*buffer*/, int32_t /*size*/) { return -1; }
  virtual VideoDecoder* Copy() { return nullptr; }
};

}  // namespace vox
