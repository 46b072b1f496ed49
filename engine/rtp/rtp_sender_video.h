// Video half of the RTP sender. This system sends audio only: no caller
// creates a video module, so this sender keeps the video payload registry and
// meters but refuses every frame (-1) rather than packetise it.
#pragma once
#include <cstdint>

#include "engine/rtp/bitrate_meter.h"
#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_header.h"

namespace vox {

class Clock;
class FragmentationHeader;
class RTPSenderBase;

class RTPSenderVideo {
 public:
  RTPSenderVideo(int32_t id, Clock* clock, RTPSenderBase* rtpSender);
  // "VP8" and "I420" are known; other names are refused.
  int32_t RegisterVideoPayload(const char* name, int8_t payloadType, uint32_t maxBitrate, Payload** payload);
  int32_t SendVideo(RtpVideoCodecType videoType, FrameType frameType, int8_t payloadType, uint32_t captureTimestamp,
                    int64_t captureTimeMs, const uint8_t* data, uint32_t size,
                    const FragmentationHeader* fragmentation);
  RtpVideoCodecType VideoCodecType() const { return codecType_; }
  void SetVideoCodecType(RtpVideoCodecType type) { codecType_ = type; }
  void SetMaxConfiguredBitrate(uint32_t bitrate) { maxBitrate_ = bitrate; }
  uint32_t MaxConfiguredBitrate() const { return maxBitrate_; }
  uint16_t FECPacketOverhead() const { return 0; }
  void ProcessBitrate();
  uint32_t VideoBitrateSent() const { return videoBitrate_.BitrateLast(); }
  uint32_t FecOverheadRate() const { return fecOverheadRate_.BitrateLast(); }

 private:
  const int32_t id_;
  RtpVideoCodecType codecType_ = kRtpGenericVideo;
  uint32_t maxBitrate_ = 0;
  BitrateMeter videoBitrate_;
  BitrateMeter fecOverheadRate_;
};

}  // namespace vox
