/*
 * Turns received video payloads into filled-in video headers and passes them to the derived class
 * through DeliverPayload. Plain packets go straight to the codec switch, which picks the VP8 or
 * the generic parser. RED packets go to the FEC receiver instead, and the media it releases comes
 * back through OnRecoveredPacket, which looks up the codec and joins the same switch. ULPFEC has
 * to be registered before RED packets are accepted, because that registration creates the FEC
 * receiver.
 */
#include "engine/rtp/rtp_receiver_video.h"

#include <cstring>

#include "engine/rtp/rtp_format_vp8.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {

RTPReceiverVideo::RTPReceiverVideo(int32_t id) : videoId_(id), videoLock_(CriticalSection::Create()) {}

RTPReceiverVideo::~RTPReceiverVideo() {
  delete receiverFec_;
  delete videoLock_;
}

bool RTPReceiverVideo::CreateVideoPayload(const char* name, int8_t payloadType, uint32_t maxRate, Payload& out) {
  RtpVideoCodecType type;
  const size_t n = std::strlen(name);
  // The length is compared too, so a longer name that merely starts like a known one, such as
  // VP80, does not match.
  if (n == 3 && EqualPayloadName(name, "VP8", 3)) {
    type = kRtpVp8Video;
  } else if (n == 4 && EqualPayloadName(name, "I420", 4)) {
    type = kRtpGenericVideo;
  } else if (n == 6 && EqualPayloadName(name, "ULPFEC", 6)) {
    ScopedLock guard(videoLock_);
    // A second ULPFEC registration keeps the existing receiver and only changes its payload type.
    if (!receiverFec_) receiverFec_ = new ReceiverFEC(videoId_, this);
    receiverFec_->SetFecPayloadType(payloadType);
    type = kRtpFecVideo;
  } else {
    return false;
  }
  std::memset(&out, 0, sizeof out);
  std::strncpy(out.name, name, sizeof out.name - 1);
  out.audio = false;
  out.typeSpecific.video.videoCodecType = type;
  out.typeSpecific.video.maxRate = maxRate;
  return true;
}

int32_t RTPReceiverVideo::ParseVideoPayload(RTPHeader* header, const uint8_t* payload, uint16_t length,
                                            RtpVideoCodecType codec, bool isRed, const uint8_t* packet,
                                            uint16_t packetLength, int64_t) {
  if (!isRed) return ParseVideoCodecSpecificSwitch(header, payload, length, codec);
  ScopedLock guard(videoLock_);
  // The sum is computed as int, so it cannot wrap at 16 bits; header and payload together have to
  // lie within the packet.
  if (!receiverFec_ || !packet || header->headerLength + length > packetLength) return -1;
  bool isFec = false;
  int32_t result = receiverFec_->AddReceivedFECPacket(header, packet, length, &isFec);
  if (result == 0) result = receiverFec_->ProcessReceived();
  if (result == 0 && isFec) {
    // No media here, but the jitter buffer learns of the sequence number.
    header->frameType = kFrameEmpty;
    header->type.video.codec = kRtpHeaderCodecFec;
    DeliverPayload(nullptr, 0, header);
  }
  return result;
}

int32_t RTPReceiverVideo::ParseVideoCodecSpecificSwitch(RTPHeader* header, const uint8_t* payload, uint16_t length,
                                                        RtpVideoCodecType codec) {
  switch (codec) {
    case kRtpGenericVideo:
      header->type.video.codec = kRtpHeaderCodecGeneric;
      break;
    case kRtpVp8Video:
      header->type.video.codec = kRtpHeaderCodecVp8;
      break;
    default:
      header->type.video.codec = kRtpHeaderCodecFec;
      break;
  }
  Trace::Write(kTraceStream, kTraceRtpRtcp, videoId_, "%s(timestamp:%u)",
               "vox::RTPReceiverVideo::ParseVideoCodecSpecificSwitch", header->timestamp);
  if (codec == kRtpGenericVideo) return ParseGeneric(header, payload, length);
  if (codec == kRtpVp8Video) return ParseVP8(header, payload, length);
  // The header is marked as FEC by now, but there is no parser for that codec, so nothing is
  // delivered.
  return -1;
}

int32_t RTPReceiverVideo::ParseVP8(RTPHeader* header, const uint8_t* payload, uint16_t length) {
  // An empty payload has no descriptor to parse, yet it is still delivered as an empty frame.
  if (length == 0) {
    header->frameType = kFrameEmpty;
    return DeliverPayload(nullptr, 0, header) == 0 ? 0 : -1;
  }
  RTPPayload parsed;
  RTPPayloadParser parser(kRtpVp8Video, payload, length, videoId_);
  if (!parser.Parse(parsed)) return -1;
  const RTPPayloadVP8& in = parsed.vp8;
  RTPVideoHeader& video = header->type.video;
  header->frameType = parsed.frameType == kRtpKeyFrame ? kVideoFrameKey : kVideoFrameDelta;
  // The start of a later partition also sets beginningOfPartition, so only partition 0 marks the
  // start of a frame.
  video.isFirstPacket = in.beginningOfPartition && in.partitionID == 0;
  video.vp8.nonReference = in.nonReferenceFrame;
  // Optional descriptor fields become -1 when absent, which keeps a real value of 0
  // distinguishable.
  video.vp8.pictureId = static_cast<int16_t>(in.hasPictureID ? in.pictureID : -1);
  video.vp8.tl0PicIdx = static_cast<int16_t>(in.hasTl0PicIdx ? in.tl0PicIdx : -1);
  video.vp8.temporalIdx = static_cast<int8_t>(in.hasTID ? in.tID : -1);
  video.vp8.layerSync = in.hasTID && in.layerSync != 0;
  video.vp8.keyIdx = in.hasKeyIdx ? in.keyIdx : -1;
  video.vp8.partitionId = in.partitionID;
  video.vp8.beginningOfPartition = in.beginningOfPartition;
  video.vp8.frameWidth = in.frameWidth;
  video.vp8.frameHeight = in.frameHeight;
  // On delta frames the width and height in the header stay as the caller passed them.
  if (parsed.frameType == kRtpKeyFrame) {
    video.width = static_cast<uint16_t>(in.frameWidth);
    video.height = static_cast<uint16_t>(in.frameHeight);
  }
  return DeliverPayload(in.data, in.dataLength, header) == 0 ? 0 : -1;
}

int32_t RTPReceiverVideo::ParseGeneric(RTPHeader* header, const uint8_t* payload, uint16_t length) {
  header->frameType = kVideoFrameKey;
  // Generic payloads carry no descriptor, so a frame start is inferred from a new timestamp on the
  // directly following packet. The cast makes the sequence wrap: after 65535 the expected number
  // is 0.
  header->type.video.isFirstPacket = header->sequenceNumber == static_cast<uint16_t>(LastSequenceNumber() + 1) &&
                                     header->timestamp != LastTimestamp();
  return DeliverPayload(payload, length, header) == 0 ? 0 : -1;
}

int32_t RTPReceiverVideo::OnRecoveredPacket(RTPHeader* header, const uint8_t* payload, uint16_t length) {
  ScopedLock guard(videoLock_);
  Payload* entry = nullptr;
  // The codec is found through the payload type of the released packet; unknown and audio types
  // are refused.
  if (FindPayload(static_cast<int8_t>(header->payloadType), entry) != 0 || !entry || entry->audio) return -1;
  const RtpVideoCodecType codec = entry->typeSpecific.video.videoCodecType;
  // The codec has been copied out, so the registry entry is not needed past this point.
  guard.Release();
  return ParseVideoCodecSpecificSwitch(header, payload, length, codec);
}

}  // namespace vox
