// The video coding module's wrapper around one concrete encoder, and the
// callback that turns each encoded picture into a send call on the
// packetiser and reports it to the media optimisation.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/video/video_codec_interface.h"

namespace vox {

// Receives each encoded picture for sending (the video coder utility).
class VideoPacketizationCallback {
 public:
  virtual ~VideoPacketizationCallback() = default;
  // videoHeader is null for codecs without a header of their own (I420).
  virtual int32_t SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp, int64_t captureTimeMs,
                           const uint8_t* payload, uint32_t length, const FragmentationHeader* fragmentation,
                           const RTPVideoHeader* videoHeader) = 0;
};

// What the encoded-frame callback tells the send-side rate control (the
// media optimisation) about each frame sent.
class MediaOptimizationSink {
 public:
  virtual ~MediaOptimizationSink() = default;
  virtual int32_t UpdateWithEncodedData(int32_t encodedLength, FrameType frameType) = 0;
  // Whether the next frame should be dropped to keep to the rate.
  virtual bool DropFrame() = 0;
};

// A media optimisation that only counts the frames and bytes sent and never
// drops a frame.
class CountingMediaOptimization : public MediaOptimizationSink {
 public:
  int32_t UpdateWithEncodedData(int32_t encodedLength, FrameType frameType) override;
  bool DropFrame() override { return false; }

  uint32_t key_frames() const { return keyFrames_; }
  uint32_t delta_frames() const { return deltaFrames_; }
  uint64_t bytes() const { return bytes_; }

 private:
  uint32_t keyFrames_ = 0;
  uint32_t deltaFrames_ = 0;
  uint64_t bytes_ = 0;
};

class EncodedFrameCallback : public EncodedImageCallback {
 public:
  EncodedFrameCallback() = default;
  EncodedFrameCallback(const EncodedFrameCallback&) = delete;
  EncodedFrameCallback& operator=(const EncodedFrameCallback&) = delete;

  // -7 without a transport; the transport's negative result; otherwise 0,
  // or with an internal source the drop decision for the next frame.
  int32_t Encoded(EncodedImage& image, const CodecSpecificInfo* info,
                  const FragmentationHeader* fragmentation) override;

  int32_t SetTransportCallback(VideoPacketizationCallback* transport) {
    transport_ = transport;
    return 0;
  }
  void SetMediaOpt(MediaOptimizationSink* mediaOpt) { mediaOpt_ = mediaOpt; }
  void SetPayloadType(uint8_t payloadType) { payloadType_ = payloadType; }
  void SetCodecType(int32_t codecType) { codecType_ = codecType; }
  void SetInternalSource(bool internalSource) { internalSource_ = internalSource; }
  uint32_t EncodedBytes() const { return encodedBytes_; }
  int32_t codec_type() const { return codecType_; }
  bool internal_source() const { return internalSource_; }

 private:
  VideoPacketizationCallback* transport_ = nullptr;
  MediaOptimizationSink* mediaOpt_ = nullptr;
  uint32_t encodedBytes_ = 0;
  uint8_t payloadType_ = 0;
  int32_t codecType_ = kVideoCodecUnknown;
  bool internalSource_ = false;
};

class GenericEncoder {
 public:
  // `encoder` is not owned.
  GenericEncoder(VideoEncoder& encoder, bool internalSource);
  GenericEncoder(const GenericEncoder&) = delete;
  GenericEncoder& operator=(const GenericEncoder&) = delete;

  int32_t InitEncode(const VideoCodec* settings, int32_t numberOfCores, uint32_t maxPayloadSize);
  int32_t Release();
  // frameTypes: one transport frame type per stream.
  int32_t Encode(const I420Frame& frame, const CodecSpecificInfo* info, const std::vector<FrameType>& frameTypes);
  // Asks an internal-source encoder for a frame of the given types.
  int32_t RequestFrame(const std::vector<FrameType>& frameTypes);
  int32_t SetRates(uint32_t newBitRate, uint32_t frameRate);
  int32_t SetChannelParameters(uint32_t packetLoss, int32_t rttMs);
  int32_t SetPeriodicKeyFrames(bool enable);
  int32_t CodecConfigParameters(uint8_t* buffer, int32_t size);
  int32_t RegisterEncodeCallback(EncodedFrameCallback* callback);

  uint32_t BitRate() const { return bitRate_; }
  uint32_t FrameRate() const { return frameRate_; }
  bool InternalSource() const { return internalSource_; }

 private:
  VideoEncoder& encoder_;
  int32_t codecType_ = kVideoCodecUnknown;
  EncodedFrameCallback* callback_ = nullptr;
  uint32_t bitRate_ = 0;
  uint32_t frameRate_ = 0;
  bool internalSource_;
};

}  // namespace vox
