// Video half of the RTP sender: the video payload registry, packetising of
// generic (I420) and VP8 frames, optional RED (RFC 2198) wrapping with ULPFEC
// (RFC 5109) protection, per-packet resend decisions and the in-stream
// key-frame request. The voice engine creates audio modules only; a module
// created for video owns one of these.
#pragma once
#include <cstdint>

#include "engine/rtp/bitrate_meter.h"
#include "engine/rtp/forward_error_correction.h"
#include "engine/rtp/producer_fec.h"
#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_header.h"
#include "engine/rtp/sent_packet_history.h"

namespace vox {

class Clock;
class CriticalSection;
class FragmentationHeader;
class RTPSenderBase;

class RTPSenderVideo {
 public:
  // Retransmission settings: bit 0 FEC packets, bit 1 base-layer packets,
  // bit 2 higher-layer packets are resendable.
  static constexpr uint8_t kRetransmitFecPackets = 1;
  static constexpr uint8_t kRetransmitBaseLayer = 2;
  static constexpr uint8_t kRetransmitHigherLayers = 4;
  // Per-packet overhead of ULPFEC (18) and the RED header (1).
  static constexpr uint16_t kFecRedOverhead = 19;

  RTPSenderVideo(int32_t id, Clock* clock, RTPSenderBase* rtpSender);
  virtual ~RTPSenderVideo();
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

 protected:
  // Sends one media packet (RED-wrapped and followed by any FEC packets it
  // completes when FEC is on). 0 or -1.
  virtual int32_t SendVideoPacket(uint8_t* buffer, uint16_t payloadLength, uint16_t headerLength,
                                  int64_t captureTimeMs, PacketStorageKind storage, bool protect);

 private:
  struct FecSettings {
    bool enabled;
    uint8_t redPayloadType;
    uint8_t fecPayloadType;
    uint8_t retransmission;
  };
  int32_t SendGeneric(int8_t payloadType, uint32_t captureTimestamp, int64_t captureTimeMs, const uint8_t* data,
                      uint32_t size);
  int32_t SendVP8(FrameType frameType, int8_t payloadType, uint32_t captureTimestamp, int64_t captureTimeMs,
                  const uint8_t* data, uint32_t size, const RTPVideoHeader* videoHeader);
  FecSettings Settings() const;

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
  int32_t numberFirstPartition_ = 0;
  // Held through a frame: the FEC producer serves one frame at a time, and
  // the FEC status does not change in the middle of one.
  CriticalSection* frameLock_;
  FecSettings frameSettings_{false, 255, 255, kRetransmitBaseLayer};  // of the frame being sent
  ForwardErrorCorrection fec_;
  FecProducer producerFec_;
  BitrateMeter videoBitrate_;
  BitrateMeter fecOverheadRate_;
};

}  // namespace vox
