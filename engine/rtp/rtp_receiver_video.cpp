#include "engine/rtp/rtp_receiver_video.h"

#include <cstring>

#include "engine/rtp/rtp_utility.h"

namespace vox {

bool RTPReceiverVideo::CreateVideoPayload(const char* name, int8_t, uint32_t maxRate, Payload& out) {
  RtpVideoCodecType type;
  const size_t n = std::strlen(name);
  if (n == 3 && EqualPayloadName(name, "VP8", 3))
    type = kRtpVp8Video;
  else if (n == 4 && EqualPayloadName(name, "I420", 4))
    type = kRtpGenericVideo;
  else if (n == 6 && EqualPayloadName(name, "ULPFEC", 6))
    type = kRtpFecVideo;
  else
    return false;
  std::memset(&out, 0, sizeof out);
  std::strncpy(out.name, name, sizeof out.name - 1);
  out.audio = false;
  out.typeSpecific.video.videoCodecType = type;
  out.typeSpecific.video.maxRate = maxRate;
  return true;
}

int32_t RTPReceiverVideo::ParseVideoPayload(RTPHeader*, const uint8_t*, uint16_t, RtpVideoCodecType, bool,
                                            const uint8_t*, uint16_t, int64_t) {
  return -1;
}

}  // namespace vox
