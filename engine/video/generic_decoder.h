// The wrapper around every decoder of the receive path, and the callback
// that takes the decoder's pictures: each frame handed to the codec is
// remembered under its RTP timestamp with its decode start and render time,
// so that its picture can be stamped with the render time, its decode time
// reported to the timing, and the picture passed to the client.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/video/encoded_frame.h"
#include "engine/video/i420_frame.h"
#include "engine/video/media_optimization_types.h"
#include "engine/video/timestamp_ring.h"
#include "engine/video/video_codec_interface.h"
#include "engine/video/video_timing.h"
#include "engine/voice/critical_section.h"

namespace vox {

// Refusal of a delta frame while the decoder still waits for a key frame.
constexpr int32_t kVideoCodecNeedKeyFrame = -6;

// The client of the receive path: gets every decoded picture.
class VideoReceiveCallback {
 public:
  virtual ~VideoReceiveCallback() = default;
  virtual int32_t FrameToRender(I420Frame& frame) = 0;
  virtual int32_t ReceivedDecodedReferenceFrame(uint64_t /*pictureId*/) { return -1; }
};

// What the receive path knows of one frame in flight.
struct FrameInfo {
  int64_t renderTimeMs = 0;
  int64_t decodeStartTimeMs = 0;
};

class DecodedFrameCallback : public DecodedImageCallback {
 public:
  DecodedFrameCallback(VideoTiming* timing, VideoCodingClock* clock);
  ~DecodedFrameCallback() override;
  DecodedFrameCallback(const DecodedFrameCallback&) = delete;
  DecodedFrameCallback& operator=(const DecodedFrameCallback&) = delete;

  void SetUserReceiveCallback(VideoReceiveCallback* callback);
  // Stores the record under the timestamp; a full map loses its oldest entry.
  int32_t Map(uint32_t timestamp, FrameInfo* info);
  // The record of the timestamp, removed; older entries are dropped on the
  // way. Null when absent.
  FrameInfo* Pop(uint32_t timestamp);

  // -1 when the picture's timestamp has no record; otherwise 0, whatever the
  // client answers.
  int32_t Decoded(I420Frame& decodedImage) override;
  int32_t ReceivedDecodedReferenceFrame(uint64_t pictureId) override;
  int32_t ReceivedDecodedFrame(uint64_t pictureId) override;
  uint64_t LastReceivedPictureId() const { return lastReceivedPictureId_; }

 private:
  std::unique_ptr<CriticalSection> lock_;
  VideoCodingClock* clock_;
  I420Frame frame_;
  VideoReceiveCallback* receiveCallback_ = nullptr;
  VideoTiming* timing_;
  TimestampRing timestampMap_{10};
  uint64_t lastReceivedPictureId_ = 0;
};

class GenericDecoder {
 public:
  // The codec is not owned.
  GenericDecoder(VideoDecoder* codec, int32_t id = 0, bool isExternal = false);
  // The wrapper owns the codec and deletes it with itself.
  GenericDecoder(std::unique_ptr<VideoDecoder> codec, int32_t id, bool isExternal);
  GenericDecoder(const GenericDecoder&) = delete;
  GenericDecoder& operator=(const GenericDecoder&) = delete;

  // With requireKeyFrame, frames other than key or golden frames are refused
  // (-6) until a key or golden frame has been decoded since this call,
  // Release or Reset.
  int32_t InitDecode(const VideoCodec* settings, int32_t numberOfCores, bool requireKeyFrame);
  int32_t Decode(const EncodedFrame& frame, int64_t nowMs);
  int32_t Release();
  int32_t Reset();
  int32_t RegisterDecodeCompleteCallback(DecodedFrameCallback* callback);
  int32_t SetCodecConfigParameters(const uint8_t* buffer, int32_t size);
  bool External() const { return isExternal_; }
  int32_t CodecType() const { return codecType_; }
  // A copy of the codec's state (null when the codec cannot copy itself);
  // the caller owns it.
  VideoDecoder* CopyCodec() const { return codec_->Copy(); }
  DecodedFrameCallback* DecodeCompleteCallback() const { return callback_; }

 private:
  static constexpr uint32_t kFrameInfos = 10;

  int32_t id_;
  DecodedFrameCallback* callback_ = nullptr;
  FrameInfo frameInfos_[kFrameInfos];
  uint32_t nextFrameInfoIdx_ = 0;
  std::unique_ptr<VideoDecoder> ownedCodec_;
  VideoDecoder* codec_;
  int32_t codecType_ = kVideoCodecUnknown;
  bool isExternal_;
  bool requireKeyFrame_ = false;
  bool keyFrameDecoded_ = false;
};

}  // namespace vox
