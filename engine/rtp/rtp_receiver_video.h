// Video half of the RTP receiver: the video payload registry entries. This
// system creates audio modules only, so a video receiver refuses payloads.
#pragma once
#include <cstdint>

#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_header.h"

namespace vox {

class RTPReceiverVideo {
 public:
  virtual ~RTPReceiverVideo() = default;
  virtual int32_t FindPayload(int8_t payloadType, Payload*& payload) = 0;

  // VP8, I420 and ULPFEC; any other name is refused.
  static bool CreateVideoPayload(const char* name, int8_t payloadType, uint32_t maxRate, Payload& out);
  // Refused (-1): no video payload format is built into this system.
  int32_t ParseVideoPayload(RTPHeader* header, const uint8_t* payload, uint16_t length, RtpVideoCodecType codec,
                            bool isRed, const uint8_t* packet, uint16_t packetLength, int64_t nowMs);
};

}  // namespace vox
