// Shared helpers of the receive-path tests: packets made by hand with
// payloads that tell their sequence numbers apart.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "engine/rtp/rtp_receiver_video.h"
#include "engine/video/encoded_frame.h"

namespace receivetest {

using namespace vox;

// Owns the payloads of the packets it makes.
class PacketMaker {
 public:
  // A VP8 packet whose payload is `size` bytes of the sequence number's low
  // byte (size 0: no payload).
  VideoPacket Make(uint16_t seq, uint32_t timestamp, bool first, bool marker, FrameType type = kVideoFrameDelta,
                   uint32_t size = 10) {
    VideoPacket p;
    p.seqNum = seq;
    p.timestamp = timestamp;
    p.isFirstPacket = first;
    p.markerBit = marker;
    p.frameType = type;
    p.payloadType = 100;
    p.sizeBytes = size;
    if (size > 0) {
      payloads_.emplace_back(size, static_cast<uint8_t>(seq));
      p.dataPtr = payloads_.back().data();
    }
    std::memset(&p.codecSpecificHeader, 0, sizeof(p.codecSpecificHeader));
    p.codecSpecificHeader.codec = kRtpHeaderCodecVp8;
    p.codecSpecificHeader.isFirstPacket = first;
    p.codecSpecificHeader.vp8.pictureId = kNoPictureId;
    p.codecSpecificHeader.vp8.tl0PicIdx = kNoTl0PicIdx;
    p.codecSpecificHeader.vp8.temporalIdx = kNoTemporalIdx;
    p.codecSpecificHeader.vp8.keyIdx = kNoKeyIdx;
    p.CopyCodecSpecifics(p.codecSpecificHeader);
    return p;
  }
  // A packet without media.
  VideoPacket Empty(uint16_t seq, uint32_t timestamp) { return Make(seq, timestamp, false, false, kFrameEmpty, 0); }

 private:
  std::deque<std::vector<uint8_t>> payloads_;
};

inline void SetVp8(VideoPacket& p, int16_t pictureId, int8_t temporalIdx = kNoTemporalIdx,
                   int16_t tl0PicIdx = kNoTl0PicIdx, bool layerSync = false) {
  p.codecSpecificHeader.vp8.pictureId = pictureId;
  p.codecSpecificHeader.vp8.temporalIdx = temporalIdx;
  p.codecSpecificHeader.vp8.tl0PicIdx = tl0PicIdx;
  p.codecSpecificHeader.vp8.layerSync = layerSync;
}

}  // namespace receivetest
