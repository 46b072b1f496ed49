// Video half of the RTP receiver: the video payload registry entries, VP8
// payload descriptors and generic (I420) payloads turned into the video
// fields of the header, and RED-wrapped packets passed through the ULPFEC
// receiver, which hands back received and rebuilt media packets.
#pragma once
#include <cstdint>

#include "engine/rtp/receiver_fec.h"
#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_header.h"

namespace vox {

class CriticalSection;

// Values of the header's video codec field.
constexpr int32_t kRtpHeaderCodecGeneric = 0;
constexpr int32_t kRtpHeaderCodecVp8 = 8;
constexpr int32_t kRtpHeaderCodecFec = 11;

class RTPReceiverVideo : public RecoveredPacketSink {
 public:
  explicit RTPReceiverVideo(int32_t id);
  ~RTPReceiverVideo() override;
  RTPReceiverVideo(const RTPReceiverVideo&) = delete;
  RTPReceiverVideo& operator=(const RTPReceiverVideo&) = delete;

  // A media packet released by the FEC receiver (received in RED or rebuilt).
  int32_t OnRecoveredPacket(RTPHeader* header, const uint8_t* payload, uint16_t length) override;
  virtual int32_t DeliverPayload(const uint8_t* payload, uint16_t length, const RTPHeader* header) = 0;
  virtual uint32_t LastTimestamp() const = 0;
  virtual uint16_t LastSequenceNumber() const = 0;
  virtual int32_t FindPayload(int8_t payloadType, Payload*& payload) = 0;

  // VP8, I420 and ULPFEC (which creates the FEC receiver); any other name is refused.
  bool CreateVideoPayload(const char* name, int8_t payloadType, uint32_t maxRate, Payload& out);
  int32_t ParseVideoPayload(RTPHeader* header, const uint8_t* payload, uint16_t length, RtpVideoCodecType codec,
                            bool isRed, const uint8_t* packet, uint16_t packetLength, int64_t nowMs);
  int32_t ParseVideoCodecSpecificSwitch(RTPHeader* header, const uint8_t* payload, uint16_t length,
                                        RtpVideoCodecType codec);

 private:
  int32_t ParseVP8(RTPHeader* header, const uint8_t* payload, uint16_t length);
  int32_t ParseGeneric(RTPHeader* header, const uint8_t* payload, uint16_t length);

  const int32_t videoId_;
  CriticalSection* videoLock_;
  ReceiverFEC* receiverFec_ = nullptr;
};

}  // namespace vox
