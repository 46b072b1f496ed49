#include "engine/rtp/rtp_sender_video.h"

#include <cstring>
#include <new>

#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {

RTPSenderVideo::RTPSenderVideo(int32_t id, Clock* clock, RTPSenderBase* rtpSender)
    : id_(id),
      rtpSender_(rtpSender),
      lock_(CriticalSection::Create()),
      videoBitrate_(clock),
      fecOverheadRate_(clock) {}

RTPSenderVideo::~RTPSenderVideo() { delete lock_; }

int32_t RTPSenderVideo::RegisterVideoPayload(const char* name, int8_t, uint32_t maxBitrate, Payload** payload) {
  RtpVideoCodecType type;
  const size_t n = std::strlen(name);
  if (n == 3 && EqualPayloadName(name, "VP8", 3))
    type = kRtpVp8Video;
  else if (n == 4 && EqualPayloadName(name, "I420", 4))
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
                                  const uint8_t*, uint32_t, const FragmentationHeader*, const RTPVideoHeader*) {
  Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s video frames are not packetised, payloadType:%d",
               "vox::RTPSenderVideo::SendVideo", payloadType);
  return -1;
}

int32_t RTPSenderVideo::SendRTPIntraRequest() {
  // Version 2, packet type 192, length field 1, then our SSRC.
  uint8_t packet[kRtpPacketBufferSize] = {0x80, 0xC0, 0x00, 0x01};
  const uint32_t ssrc = rtpSender_->SSRC();
  packet[4] = static_cast<uint8_t>(ssrc >> 24);
  packet[5] = static_cast<uint8_t>(ssrc >> 16);
  packet[6] = static_cast<uint8_t>(ssrc >> 8);
  packet[7] = static_cast<uint8_t>(ssrc);
  return rtpSender_->OutgoingPacket(packet, 0, 8, -1, kAllowRetransmission);
}

RtpVideoCodecType RTPSenderVideo::VideoCodecType() const {
  ScopedLock guard(lock_);
  return codecType_;
}

void RTPSenderVideo::SetVideoCodecType(RtpVideoCodecType type) {
  ScopedLock guard(lock_);
  codecType_ = type;
}

void RTPSenderVideo::SetMaxConfiguredBitrate(uint32_t bitrate) {
  ScopedLock guard(lock_);
  maxBitrate_ = bitrate;
}

uint32_t RTPSenderVideo::MaxConfiguredBitrate() const {
  ScopedLock guard(lock_);
  return maxBitrate_;
}

int32_t RTPSenderVideo::SetGenericFECStatus(bool enable, uint8_t payloadTypeRED, uint8_t payloadTypeFEC) {
  ScopedLock guard(lock_);
  fecEnabled_ = enable;
  payloadTypeRED_ = payloadTypeRED;
  payloadTypeFEC_ = payloadTypeFEC;
  deltaFecParams_ = FecParameters{};
  keyFecParams_ = FecParameters{};
  return 0;
}

int32_t RTPSenderVideo::GenericFECStatus(bool& enable, uint8_t& payloadTypeRED, uint8_t& payloadTypeFEC) const {
  ScopedLock guard(lock_);
  enable = fecEnabled_;
  payloadTypeRED = payloadTypeRED_;
  payloadTypeFEC = payloadTypeFEC_;
  return 0;
}

int32_t RTPSenderVideo::SetFecParameters(const FecParameters* deltaParams, const FecParameters* keyParams) {
  if (deltaParams == nullptr || keyParams == nullptr) return -1;
  ScopedLock guard(lock_);
  deltaFecParams_ = *deltaParams;
  keyFecParams_ = *keyParams;
  return 0;
}

void RTPSenderVideo::FecParametersInUse(FecParameters* deltaParams, FecParameters* keyParams) const {
  ScopedLock guard(lock_);
  if (deltaParams) *deltaParams = deltaFecParams_;
  if (keyParams) *keyParams = keyFecParams_;
}

uint16_t RTPSenderVideo::FECPacketOverhead() const {
  ScopedLock guard(lock_);
  return fecEnabled_ ? kFecRedOverhead : 0;
}

void RTPSenderVideo::SetSelectiveRetransmissions(uint8_t settings) {
  ScopedLock guard(lock_);
  retransmissionSettings_ = settings;
}

uint8_t RTPSenderVideo::SelectiveRetransmissions() const {
  ScopedLock guard(lock_);
  return retransmissionSettings_;
}

void RTPSenderVideo::ProcessBitrate() {
  videoBitrate_.Process();
  fecOverheadRate_.Process();
}

}  // namespace vox
