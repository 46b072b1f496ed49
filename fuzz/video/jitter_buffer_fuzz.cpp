// Arbitrary packet sequences through the video jitter buffer, interleaved
// with frame retrieval, NACK lists, releases, flushes and clock steps.
// Each record starts with an operation byte:
//   0-3  a packet: sequence number (2 bytes), timestamp step in 1/90 ms
//        (2 bytes, signed), flags (first, marker, frame type), VP8 picture
//        id, temporal id and TL0 index (1 byte each), payload length
//        (1 byte, times 8) and the payload bytes
//   4    the oldest complete frame      5  a frame for decoding
//   6    the NACK list (the operation's high bits pick the NACK mode)
//   7    release, flush, next timestamp or a clock step
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/rtp/rtp_receiver_video.h"
#include "engine/video/jitter_buffer.h"

namespace {

class StepClock : public vox::VideoCodingClock {
 public:
  int64_t NowMs() const override { return nowMs; }
  int64_t nowMs = 1000;
};

void CheckFrame(const vox::EncodedFrame* frame) {
  if (frame != nullptr && frame->length > frame->size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;
  StepClock clock;
  vox::JitterBuffer jb(&clock, 1, 1, true);
  jb.Start();
  std::deque<vox::EncodedFrame*> held;
  uint32_t timestamp = 0xFFFFF000u;
  size_t pos = 0;
  while (pos < size) {
    const uint8_t op = data[pos++];
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3: {
        if (size - pos < 9) return 0;
        const uint16_t seq = static_cast<uint16_t>(data[pos] | data[pos + 1] << 8);
        const int16_t step = static_cast<int16_t>(data[pos + 2] | data[pos + 3] << 8);
        const uint8_t flags = data[pos + 4];
        const uint8_t pictureId = data[pos + 5];
        const uint8_t temporal = data[pos + 6];
        const uint8_t tl0 = data[pos + 7];
        const uint32_t length = static_cast<uint32_t>(data[pos + 8]) * 8u;
        pos += 9;
        const uint32_t available = static_cast<uint32_t>(size - pos);
        const uint32_t taken = length < available ? length : available;
        // An exact-size copy, so that reads past the payload are caught.
        std::vector<uint8_t> payload(data + pos, data + pos + taken);
        pos += taken;
        timestamp += static_cast<uint32_t>(static_cast<int32_t>(step));

        vox::VideoPacket packet;
        packet.seqNum = seq;
        packet.timestamp = timestamp;
        packet.isFirstPacket = (flags & 1) != 0;
        packet.markerBit = (flags & 2) != 0;
        static const vox::FrameType kTypes[] = {vox::kFrameEmpty,       vox::kVideoFrameKey,    vox::kVideoFrameDelta,
                                                vox::kVideoFrameGolden, vox::kVideoFrameAltRef, vox::kVideoFrameDelta,
                                                vox::kVideoFrameDelta,  vox::kVideoFrameDelta};
        packet.frameType = kTypes[(flags >> 2) & 7];
        packet.dataPtr = payload.empty() ? nullptr : payload.data();
        packet.sizeBytes = (flags & 0x20) != 0 ? taken + 1 : taken;  // a length that lies
        if (packet.sizeBytes > taken) packet.dataPtr = nullptr;
        vox::InitRTPVideoHeaderVP8(packet.codecSpecificHeader.vp8);
        packet.codecSpecificHeader.codec = (flags & 0x40) != 0 ? vox::kRtpHeaderCodecGeneric : vox::kRtpHeaderCodecVp8;
        packet.codecSpecificHeader.vp8.pictureId = static_cast<int16_t>(pictureId == 0xFF ? -1 : pictureId);
        packet.codecSpecificHeader.vp8.temporalIdx = static_cast<int8_t>(temporal > 3 ? -1 : temporal);
        packet.codecSpecificHeader.vp8.tl0PicIdx = static_cast<int16_t>((flags & 0x80) != 0 ? -1 : tl0);
        packet.codecSpecificHeader.vp8.layerSync = (temporal & 0x10) != 0;
        packet.CopyCodecSpecifics(packet.codecSpecificHeader);

        vox::FrameBuffer* frame = nullptr;
        if (jb.GetFrame(packet, frame) == 0) {
          jb.InsertPacket(frame, packet);
          CheckFrame(frame);
        }
        break;
      }
      case 4: {
        vox::EncodedFrame* frame = jb.WaitForCompleteFrame(0);
        CheckFrame(frame);
        if (frame != nullptr) held.push_back(frame);
        break;
      }
      case 5: {
        vox::EncodedFrame* frame = jb.TakeFrameForDecoding();
        CheckFrame(frame);
        if (frame != nullptr) held.push_back(frame);
        break;
      }
      case 6: {
        jb.SetNackMode(static_cast<vox::NackMode>((op >> 3) % 3), (op & 0x40) != 0 ? 20 : -1,
                       (op & 0x80) != 0 ? 100 : -1);
        uint16_t length = 0;
        bool extended = false;
        const uint16_t* list = jb.GetNackList(length, extended);
        if (list != nullptr && length > vox::JitterBuffer::kNackListSize) __builtin_trap();
        if (list == nullptr && length != 0 && length != 0xFFFF) __builtin_trap();
        uint32_t sum = 0;
        for (uint16_t i = 0; list != nullptr && i < length; ++i) sum += list[i];
        (void)sum;
        break;
      }
      default: {
        switch ((op >> 3) & 3) {
          case 0:
            if (!held.empty()) {
              jb.ReleaseFrame(held.front());
              held.pop_front();
            }
            break;
          case 1:
            jb.Flush();
            break;
          case 2: {
            vox::FrameType type;
            int64_t renderMs;
            jb.NextTimestamp(0, type, renderMs);
            jb.UpdateRtt(op >> 5);
            uint32_t rate = 0;
            uint32_t bits = 0;
            jb.IncomingRateStatistics(rate, bits);
            jb.EstimatedJitterMs();
            break;
          }
          default:
            clock.nowMs += 1 + (op >> 5) * 300;
            break;
        }
        break;
      }
    }
  }
  for (vox::EncodedFrame* frame : held) jb.ReleaseFrame(frame);
  return 0;
}
