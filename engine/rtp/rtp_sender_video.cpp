/*
 * Cuts encoded video frames into RTP packets and hands each to the RTPSenderBase, optionally
 * wrapped in RED and followed by FEC packets. SendVideo runs a frame: holding frameLock_
 * throughout, it sets up the FEC producer, copies the FEC settings into frameSettings_ and lets
 * SendGeneric or SendVP8 split the data and pass the pieces to SendVideoPacket. Those three read
 * frameSettings_ without taking lock_, so they must run under frameLock_. lock_ covers the
 * configuration fields for short reads and writes; where both locks are held, frameLock_ is taken
 * first.
 */
#include "engine/rtp/rtp_sender_video.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/rtp/rtp_format_vp8.h"
#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {

// fec_ must stay declared ahead of producerFec_ in the class: members are built in declaration
// order and producerFec_ is given its address. rtpSender is a plain pointer that is not deleted
// here, so it must stay valid while packets are sent.
RTPSenderVideo::RTPSenderVideo(int32_t id, Clock* clock, RTPSenderBase* rtpSender)
    : id_(id),
      rtpSender_(rtpSender),
      lock_(CriticalSection::Create()),
      frameLock_(CriticalSection::Create()),
      fec_(id),
      producerFec_(&fec_),
      videoBitrate_(clock),
      fecOverheadRate_(clock) {}

RTPSenderVideo::~RTPSenderVideo() {
  delete frameLock_;
  delete lock_;
}

// A name is accepted only when both length and letters match, ignoring case: "vp8" registers,
// "VP80" gives -1. name must not be null. On success the new Payload belongs to the caller, as no
// pointer to it is kept here; on -1 *payload is left untouched.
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

// Copies the four values under one hold of lock_, so a caller cannot see a new payload type beside
// an old enable flag.
RTPSenderVideo::FecSettings RTPSenderVideo::Settings() const {
  ScopedLock guard(lock_);
  return {fecEnabled_, payloadTypeRED_, payloadTypeFEC_, retransmissionSettings_};
}

int32_t RTPSenderVideo::SendVideo(RtpVideoCodecType videoType, FrameType frameType, int8_t payloadType,
                                  uint32_t captureTimestamp, int64_t captureTimeMs, const uint8_t* data, uint32_t size,
                                  const FragmentationHeader*, const RTPVideoHeader* videoHeader) {
  if (size == 0 || data == nullptr) return -1;
  ScopedLock frame(frameLock_);
  FecParameters params;
  int32_t firstPartition;
  {
    ScopedLock guard(lock_);
    params = frameType == kVideoFrameKey ? keyFecParams_ : deltaFecParams_;
    firstPartition = numberFirstPartition_;
    numberFirstPartition_ = 0;
  }
  // Parameters and settings are fixed before the first packet is built, so a SetFecParameters call
  // made during a frame takes effect from the next one.
  producerFec_.SetFecParameters(&params, firstPartition);
  frameSettings_ = Settings();
  int32_t result;
  const char* name;
  if (videoType == kRtpGenericVideo) {
    name = "vox::RTPSenderVideo::SendGeneric";
    result = SendGeneric(payloadType, captureTimestamp, captureTimeMs, data, size);
  } else if (videoType == kRtpVp8Video) {
    name = "vox::RTPSenderVideo::SendVP8";
    result = SendVP8(frameType, payloadType, captureTimestamp, captureTimeMs, data, size, videoHeader);
  } else {
    return -1;
  }
  if (result <= 0) return result;
  Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "%s(timestamp:%u)", name, captureTimestamp);
  return 0;
}

int32_t RTPSenderVideo::SendGeneric(int8_t payloadType, uint32_t captureTimestamp, int64_t captureTimeMs,
                                    const uint8_t* data, uint32_t size) {
  const FecSettings& fec = frameSettings_;
  const int headerLength = rtpSender_->RTPHeaderLength();
  // For example, a maximum of 1200 with FEC on and a 12-byte header leaves 1200 - 19 - 12 = 1169
  // bytes, so a 2500-byte frame goes out as 1169, 1169 and 162, unless the buffer size sets a
  // lower limit.
  int room = rtpSender_->MaxPayloadLength() - (fec.enabled ? kFecRedOverhead : 0) - headerLength;
  room = std::min(room, kRtpPacketBufferSize - 1 - headerLength);  // the RED header must fit too
  if (room <= 0) return -1;
  uint8_t buffer[kRtpPacketBufferSize];
  uint32_t sent = 0;
  while (sent < size) {
    const uint32_t bytes = std::min<uint32_t>(static_cast<uint32_t>(room), size - sent);
    const bool last = sent + bytes == size;
    // The payload goes at the headerLength planned above; a header of another size would leave a
    // gap or be overwritten, so the frame is given up instead.
    if (rtpSender_->BuildRTPheader(buffer, payloadType, last, captureTimestamp) != headerLength) return -1;
    std::memcpy(buffer + headerLength, data + sent, bytes);
    if (SendVideoPacket(buffer, static_cast<uint16_t>(bytes), static_cast<uint16_t>(headerLength), captureTimeMs,
                        kAllowRetransmission, true) == -1)
      return -1;
    sent += bytes;
  }
  return 0;
}

int32_t RTPSenderVideo::SendVP8(FrameType, int8_t payloadType, uint32_t captureTimestamp, int64_t captureTimeMs,
                                const uint8_t* data, uint32_t size, const RTPVideoHeader* videoHeader) {
  const FecSettings& fec = frameSettings_;
  const int headerLength = rtpSender_->RTPHeaderLength();
  const int room = std::min<int>(rtpSender_->MaxDataPayloadLength(), kRtpPacketBufferSize - 1 - headerLength);
  RTPVideoHeaderVP8 vp8{};
  if (videoHeader) {
    vp8 = videoHeader->vp8;
  } else {
    // With temporalIdx at -1 neither retransmission test below applies, so the packets stay
    // resendable, and they are FEC-protected like the base layer.
    vp8.pictureId = -1;
    vp8.tl0PicIdx = -1;
    vp8.temporalIdx = -1;
    vp8.keyIdx = -1;
  }
  VP8Packetizer packetizer(data, size, vp8, room);
  PacketStorageKind storage = kAllowRetransmission;
  // With the initial setting, kRetransmitBaseLayer, packets of temporalIdx 0 stay resendable and
  // those of 1 and above are stored as kDontRetransmit.
  if (vp8.temporalIdx == 0 && !(fec.retransmission & kRetransmitBaseLayer)) storage = kDontRetransmit;
  if (vp8.temporalIdx > 0 && !(fec.retransmission & kRetransmitHigherLayers)) storage = kDontRetransmit;
  const bool protect = vp8.temporalIdx < 1;
  uint8_t buffer[kRtpPacketBufferSize];
  bool last = false;
  while (!last) {
    std::memset(buffer, 0, sizeof buffer);
    int bytes = 0;
    // The payload is written first, at its final place behind the header, because only this call
    // tells whether the packet is the last one, which BuildRTPheader needs to know.
    if (packetizer.NextPayload(buffer + headerLength, &bytes, &last) < 0) return -1;
    if (rtpSender_->BuildRTPheader(buffer, payloadType, last, captureTimestamp) != headerLength) return -1;
    if (SendVideoPacket(buffer, static_cast<uint16_t>(bytes), static_cast<uint16_t>(headerLength), captureTimeMs,
                        storage, protect) == -1) {
      // A failed send is logged and the loop goes on with the next packet, unlike in SendGeneric,
      // where it ends the frame.
      Trace::Write(kTraceError, kTraceRtpRtcp, id_, "RTPSenderVideo::SendVP8 failed to send packet number %d",
                   rtpSender_->SequenceNumber());
    }
  }
  return 0;
}

int32_t RTPSenderVideo::SendVideoPacket(uint8_t* buffer, uint16_t payloadLength, uint16_t headerLength,
                                        int64_t captureTimeMs, PacketStorageKind storage, bool protect) {
  const FecSettings& fec = frameSettings_;
  if (!fec.enabled) {
    const int32_t result = rtpSender_->OutgoingPacket(buffer, payloadLength, headerLength, captureTimeMs, storage);
    if (result == 0) videoBitrate_.Update(payloadLength + headerLength);
    return result;
  }
  std::unique_ptr<RedWrappedPacket> red =
      FecProducer::WrapMediaInRed(buffer, payloadLength, headerLength, fec.redPayloadType);
  int32_t result = rtpSender_->OutgoingPacket(red->data.get(), static_cast<uint16_t>(red->length - headerLength),
                                              headerLength, captureTimeMs, storage);
  const uint32_t videoSent = result == 0 ? static_cast<uint32_t>(red->length) : 0;
  uint32_t fecSent = 0;
  if (protect) {
    // The group gets the packet as it was before RED wrapping, so the FEC data is computed over
    // the plain media packet.
    const int32_t added = producerFec_.AddPacketToGroup(buffer, payloadLength, headerLength);
    if (added != 0) return added;
  }
  const PacketStorageKind fecStorage = fec.retransmission & kRetransmitFecPackets ? kAllowRetransmission
                                                                                  : kDontRetransmit;
  // This runs for unprotected packets too, sending any FEC packets still waiting. Each one takes a
  // sequence number of its own from the sender.
  while (producerFec_.HasFecPackets()) {
    std::unique_ptr<RedWrappedPacket> packet = producerFec_.TakeFecPacket(
        fec.redPayloadType, fec.fecPayloadType, rtpSender_->IncreaseSequenceNumber(), headerLength);
    if (!packet) break;
    const int32_t sent = rtpSender_->OutgoingPacket(
        packet->data.get(), static_cast<uint16_t>(packet->length - headerLength), headerLength, captureTimeMs,
        fecStorage);
    if (sent == 0) fecSent += static_cast<uint32_t>(packet->length);
    // 0 | -1 is -1, so one failed FEC packet makes the whole call report failure even if later
    // ones are sent.
    result |= sent;
  }
  if (videoSent) videoBitrate_.Update(videoSent);
  if (fecSent) fecOverheadRate_.Update(fecSent);
  return result;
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
  // Waits for a frame being sent: its packet sizes were planned with the
  // FEC overhead in force when it began.
  ScopedLock frame(frameLock_);
  ScopedLock guard(lock_);
  fecEnabled_ = enable;
  payloadTypeRED_ = payloadTypeRED;
  payloadTypeFEC_ = payloadTypeFEC;
  // Parameters set earlier are lost here, so SetFecParameters has to be called after this method,
  // not before it.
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
  // Both sets are required, so that delta and key parameters are replaced together or not at all.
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
  // Takes lock_ but not frameLock_, so it can be asked while a frame is being sent.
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
