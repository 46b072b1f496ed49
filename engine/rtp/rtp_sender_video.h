// Video half of the RTP sender. This system sends audio only: no caller
// creates a video module, so this sender keeps the video payload registry,
// the FEC and retransmission settings and the meters, and sends the
// in-stream key-frame request, but refuses every frame (-1) rather than
// packetise it.
#pragma once
#include <cstdint>

#include "engine/rtp/bitrate_meter.h"
#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_header.h"

namespace vox {

class Clock;
class CriticalSection;
class FragmentationHeader;
class RTPSenderBase;

class RTPSenderVideo {
 public:
  // Bit 1 of the retransmission settings: base-layer packets are resendable.
  static constexpr uint8_t kRetransmitBaseLayer = 2;
  // Per-packet overhead of ULPFEC (18) and the RED header (1).
  static constexpr uint16_t kFecRedOverhead = 19;

  RTPSenderVideo(int32_t id, Clock* clock, RTPSenderBase* rtpSender);
  ~RTPSenderVideo();
  RTPSenderVideo(const RTPSenderVideo&) = delete;
  RTPSenderVideo& operator=(const RTPSenderVideo&) = delete;

  // "VP8" and "I420" are known; other names are refused.
  int32_t RegisterVideoPayload(const char* name, int8_t payloadType, uint32_t maxBitrate, Payload** payload);
  int32_t SendVideo(RtpVideoCodecType videoType, FrameType frameType, int8_t payloadType, uint32_t captureTimestamp,
                    int64_t captureTimeMs, const uint8_t* data, uint32_t size,
                    const FragmentationHeader* fragmentation, const RTPVideoHeader* videoHeader);
  // An RTCP full intra request (packet type 192) inside the RTP stream.
  int32_t SendRTPIntraRequest();

  RtpVideoCodecType VideoCodecType() const;
  void SetVideoCodecType(RtpVideoCodecType type);
  void SetMaxConfiguredBitrate(uint32_t bitrate);
  uint32_t MaxConfiguredBitrate() const;

  // Storing the status resets both parameter sets.
  int32_t SetGenericFECStatus(bool enable, uint8_t payloadTypeRED, uint8_t payloadTypeFEC);
  int32_t GenericFECStatus(bool& enable, uint8_t& payloadTypeRED, uint8_t& payloadTypeFEC) const;
  int32_t SetFecParameters(const FecParameters* deltaParams, const FecParameters* keyParams);
  void FecParametersInUse(FecParameters* deltaParams, FecParameters* keyParams) const;
  uint16_t FECPacketOverhead() const;
  void SetSelectiveRetransmissions(uint8_t settings);
  uint8_t SelectiveRetransmissions() const;

  void ProcessBitrate();
  uint32_t VideoBitrateSent() const { return videoBitrate_.BitrateLast(); }
  uint32_t FecOverheadRate() const { return fecOverheadRate_.BitrateLast(); }

 private:
  const int32_t id_;
  RTPSenderBase* rtpSender_;
  CriticalSection* lock_;
  RtpVideoCodecType codecType_ = kRtpGenericVideo;
  uint32_t maxBitrate_ = 0;
  uint8_t retransmissionSettings_ = kRetransmitBaseLayer;
  bool fecEnabled_ = false;
  uint8_t payloadTypeRED_ = 255;
  uint8_t payloadTypeFEC_ = 255;
  FecParameters deltaFecParams_;
  FecParameters keyFecParams_;
  BitrateMeter videoBitrate_;
  BitrateMeter fecOverheadRate_;
};

}  // namespace vox
