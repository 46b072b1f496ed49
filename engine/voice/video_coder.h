// The video coding module of one AVI recorder or video file player: encodes
// frames into the caller's encoded record and decodes stored frames into the
// caller's frame.
#pragma once
#include <cstdint>

#include "engine/video/encoded_frame.h"
#include "engine/video/generic_decoder.h"
#include "engine/video/generic_encoder.h"
#include "engine/video/i420_frame.h"

namespace vox {

class VideoCodingModule;

// Grows the record's payload buffer to at least newSize bytes, keeping the
// payload; -1 when memory runs out.
int32_t GrowEncodedBuffer(EncodedVideoData& data, uint32_t newSize);

class VideoCoder : public VideoPacketizationCallback, public VideoReceiveCallback {
 public:
  explicit VideoCoder(uint32_t instanceId);
  ~VideoCoder() override;
  VideoCoder(const VideoCoder&) = delete;
  VideoCoder& operator=(const VideoCoder&) = delete;

  // False when the coding module could not be made.
  bool Valid() const { return vcm_ != nullptr; }
  int32_t Reset();

  // One core, payloads up to 16000 bytes.
  int32_t SetEncodeCodec(const VideoCodec& codec);
  // A payload type of 0 is taken from the module's codec of the same name
  // (and written into codec); -1 for an unknown name.
  int32_t SetDecodeCodec(VideoCodec& codec);

  // 0 or -1; an encoder that drops the frame leaves the size 0.
  int32_t Encode(const I420Frame& frame, EncodedVideoData& videoEncodedData);
  // -1 for empty data or a failed decode.
  int32_t Decode(I420Frame& decodedVideo, const EncodedVideoData& encodedData);

  // VideoPacketizationCallback
  int32_t SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp, int64_t captureTimeMs,
                   const uint8_t* payload, uint32_t length, const FragmentationHeader* fragmentation,
                   const RTPVideoHeader* videoHeader) override;
  // VideoReceiveCallback
  int32_t FrameToRender(I420Frame& frame) override;

 private:
  VideoCodingModule* vcm_;
  I420Frame* decodedVideo_ = nullptr;
  EncodedVideoData* videoEncodedData_ = nullptr;
};

}  // namespace vox
