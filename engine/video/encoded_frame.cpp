/*
 * Converts frame types between codec and transport and manages the payload memory of encoded
 * frames. An EncodedFrame owns its buffer, where size is the allocation and length the bytes in
 * use. VideoPacket flattens a parsed RTP header but only points at the payload. CopyCodecSpecific
 * gathers VP8 fields packet by packet, and Store hands a copy of the frame to a callback.
 */
#include "engine/video/encoded_frame.h"

#include <cstring>
#include <new>

#include "engine/rtp/rtp_receiver_video.h"

namespace vox {

FrameType ConvertEncodedFrameType(VideoFrameType type) {
  switch (type) {
    case kKeyFrame:
      return kVideoFrameKey;
    case kGoldenFrame:
      return kVideoFrameGolden;
    case kAltRefFrame:
      return kVideoFrameAltRef;
    case kSkipFrame:
      return kFrameEmpty;
    default:
      return kVideoFrameDelta;
  }
}

VideoFrameType ConvertFrameType(FrameType type) {
  switch (type) {
    case kVideoFrameKey:
      return kKeyFrame;
    case kVideoFrameGolden:
      return kGoldenFrame;
    case kVideoFrameAltRef:
      return kAltRefFrame;
    // kFrameEmpty lands here too, so a skip frame does not survive a round trip: skip becomes
    // empty, and empty becomes delta.
    default:
      return kDeltaFrame;
  }
}

void ConvertFrameTypes(const std::vector<FrameType>& in, std::vector<VideoFrameType>* out) {
  out->resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) (*out)[i] = ConvertFrameType(in[i]);
}

EncodedFrame::EncodedFrame() = default;

EncodedFrame::EncodedFrame(const EncodedFrame& other)
    : EncodedImage(other),
      renderTimeMs(other.renderTimeMs),
      payloadType(other.payloadType),
      missingFrame(other.missingFrame),
      codecSpecificInfo(other.codecSpecificInfo),
      codec(other.codec) {
  // The base copy took the other frame's pointer. It is cleared first so that two destructors
  // never delete the same array.
  buffer = nullptr;
  size = 0;
  if (other.buffer != nullptr && other.length > 0) {
    buffer = new uint8_t[other.length];
    std::memcpy(buffer, other.buffer, other.length);
    size = other.length;
  } else {
    length = 0;
  }
  fragmentation.CopyFrom(other.fragmentation);
}

EncodedFrame::~EncodedFrame() { Free(); }

void EncodedFrame::Reset() {
  encodedWidth = 0;
  encodedHeight = 0;
  timestamp = 0;
  captureTimeMs = 0;
  frameType = kDeltaFrame;
  length = 0;
  completeFrame = false;
  renderTimeMs = -1;
  payloadType = 0;
  missingFrame = false;
  codecSpecificInfo = CodecSpecificInfo{};
  codec = kVideoCodecUnknown;
}

void EncodedFrame::Free() {
  Reset();
  delete[] buffer;
  buffer = nullptr;
  size = 0;
  FragmentationHeader empty;
  fragmentation.CopyFrom(empty);
}

int32_t EncodedFrame::VerifyAndAllocate(uint32_t minimumSize) {
  if (size >= minimumSize) return 0;
  auto* grown = new (std::nothrow) uint8_t[minimumSize];
  if (grown == nullptr) return -1;
  // Only the bytes in use move over. When the allocation fails, the function has already returned
  // with the old buffer and size intact.
  if (buffer != nullptr && length > 0) std::memcpy(grown, buffer, length);
  delete[] buffer;
  buffer = grown;
  size = minimumSize;
  return 0;
}

void EncodedFrame::CopyCodecSpecific(const RTPVideoHeader& header) {
  if (header.codec != kRtpHeaderCodecVp8) {
    codecSpecificInfo.codecType = kVideoCodecUnknown;
    return;
  }
  CodecSpecificInfoVP8& vp8 = codecSpecificInfo.vp8;
  // The first VP8 header sets the defaults. Later headers overwrite only the optional fields they
  // carry, so a picture ID seen in one packet survives a following packet without one.
  if (codecSpecificInfo.codecType != kVideoCodecVP8) {
    vp8.pictureId = -1;
    vp8.temporalIdx = 0;
    vp8.layerSync = false;
    vp8.keyIdx = -1;
    codecSpecificInfo.codecType = kVideoCodecVP8;
  }
  vp8.nonReference = header.vp8.nonReference;
  if (header.vp8.pictureId != kNoPictureId) vp8.pictureId = header.vp8.pictureId;
  // layerSync is taken only together with a temporal index; without one both keep their earlier
  // values.
  if (header.vp8.temporalIdx != kNoTemporalIdx) {
    vp8.temporalIdx = static_cast<uint8_t>(header.vp8.temporalIdx);
    vp8.layerSync = header.vp8.layerSync;
  }
  if (header.vp8.keyIdx != kNoKeyIdx) vp8.keyIdx = static_cast<int8_t>(header.vp8.keyIdx);
}

int32_t EncodedFrame::Store(FrameStorageCallback& storage) const {
  EncodedVideoData data;
  data.codec = codec;
  if (buffer != nullptr && length > 0) {
    // The record owns this copy and frees it when the function returns, so the callback must copy
    // whatever it wants to keep.
    data.payloadData = new uint8_t[length];
    std::memcpy(data.payloadData, buffer, length);
    data.payloadSize = length;
    data.bufferSize = length;
  }
  data.completeFrame = completeFrame;
  data.missingFrame = missingFrame;
  data.encodedWidth = encodedWidth;
  data.encodedHeight = encodedHeight;
  data.payloadType = payloadType;
  data.timeStamp = timestamp;
  data.renderTimeMs = renderTimeMs;
  data.frameType = ConvertEncodedFrameType(frameType);
  storage.StoreReceivedFrame(data);
  return 0;
}

VideoPacket::VideoPacket(const uint8_t* payload, uint32_t length, const RTPHeader& header)
    : payloadType(header.payloadType),
      timestamp(header.timestamp),
      seqNum(header.sequenceNumber),
      dataPtr(payload),
      sizeBytes(length),
      markerBit(header.markerBit != 0),
      frameType(static_cast<FrameType>(header.frameType)),
      isFirstPacket(header.type.video.isFirstPacket),
      codecSpecificHeader(header.type.video) {
  // Must follow the setting of isFirstPacket and markerBit, because completeNalu is derived from
  // them.
  CopyCodecSpecifics(header.type.video);
}

void VideoPacket::CopyCodecSpecifics(const RTPVideoHeader& videoHeader) {
  if (videoHeader.codec == kRtpHeaderCodecVp8) {
    codec = kVideoCodecVP8;
    // Packet position stands in for NALU boundaries in VP8: in a three-packet frame the packets
    // become start, incomplete and end, while a single packet carrying both flags is complete.
    if (isFirstPacket && markerBit)
      completeNalu = kNaluComplete;
    else if (isFirstPacket)
      completeNalu = kNaluStart;
    else if (markerBit)
      completeNalu = kNaluEnd;
    else
      completeNalu = kNaluIncomplete;
  } else if (videoHeader.codec == kRtpVideoHeaderCodecI420) {
    codec = kVideoCodecI420;
  } else {
    codec = kVideoCodecUnknown;
  }
}

}  // namespace vox
