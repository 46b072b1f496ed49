#include "engine/rtp/rtp_sender_video.h"

#include <cstring>
#include <new>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/trace.h"

namespace vox {

RTPSenderVideo::RTPSenderVideo(int32_t id, Clock* clock, RTPSenderBase*)
    : id_(id), videoBitrate_(clock), fecOverheadRate_(clock) {}

int32_t RTPSenderVideo::RegisterVideoPayload(const char* name, int8_t, uint32_t maxBitrate, Payload** payload) {
  RtpVideoCodecType type;
  if (EqualPayloadName(name, "VP8", 4))
    type = kRtpVp8Video;
  else if (EqualPayloadName(name, "I420", 5))
    type = kRtpGenericVideo;
  else
    return -1;
  Payload* p = new (std::nothrow) Payload();
  if (!p) return -1;
  std::strncpy(p->name, name, sizeof p->name - 1);
  p->audio = false;
  p->typeSpecific.video.videoCodecType = type;
  p->typeSpecific.video.maxRate = maxBitrate;
  *payload = p;
  return 0;
}

int32_t RTPSenderVideo::SendVideo(RtpVideoCodecType, FrameType, int8_t payloadType, uint32_t, int64_t,
                                  const uint8_t*, uint32_t, const FragmentationHeader*) {
  Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s video frames are not packetised, payloadType:%d",
               "vox::RTPSenderVideo::SendVideo", payloadType);
  return -1;
}

void RTPSenderVideo::ProcessBitrate() {
  videoBitrate_.Process();
  fecOverheadRate_.Process();
}

}  // namespace vox
