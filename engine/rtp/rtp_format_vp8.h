// VP8 RTP payload format: the payload descriptor in front of every VP8 RTP
// payload, the packetizer that cuts one encoded frame into RTP payloads, and
// the receive-side descriptor reader.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_header.h"

namespace vox {

class FragmentationHeader;

enum VP8AggregationMode : int32_t {
  kVp8AggregateNone = 0,
  kVp8AggregatePartitions = 1,
  kVp8AggregateFragments = 2,
};

class VP8Packetizer {
 public:
  // The whole frame as one partition; fragments mode with balanced packets.
  VP8Packetizer(const uint8_t* payload, uint32_t size, const RTPVideoHeaderVP8& header, int maxPayloadLength);
  // A frame of several partitions (offsets and lengths from `fragmentation`).
  VP8Packetizer(const uint8_t* payload, uint32_t size, const FragmentationHeader& fragmentation,
                const RTPVideoHeaderVP8& header, int maxPayloadLength, VP8AggregationMode mode, bool balance,
                bool separateFirst);

  // Writes the next payload (descriptor and frame bytes) into `buffer`, which
  // holds at least the maximum payload length. Returns the packet's first
  // partition index, or -1 when planning failed or no packet is left.
  int NextPayload(uint8_t* buffer, int* bytes, bool* lastPacket);
  // Bytes of the descriptor after its first byte.
  int ExtensionLength() const;

 private:
  struct PlannedPacket {
    uint32_t start;
    uint32_t size;
    bool firstFragment;
    int partition;
  };

  bool PartitionsValid() const;
  int PlanPackets();
  int PlanAggregatedPackets();
  void GroupSmallPartitions(int room, int overhead, std::vector<int>* decisions, int* minSize, int* maxSize);
  int WritePacket(const PlannedPacket& packet, uint8_t* buffer, int capacity) const;
  int PutExtension(uint8_t* xByte, uint8_t* buffer, int capacity) const;
  bool HasPictureId() const { return header_.pictureId >= 0; }
  bool HasTl0PicIdx() const { return header_.tl0PicIdx >= 0; }
  bool HasTemporalIdx() const { return header_.temporalIdx >= 0; }
  bool HasKeyIdx() const { return header_.keyIdx >= 0; }

  const uint8_t* payload_;
  uint32_t size_;
  std::vector<uint32_t> offsets_;
  std::vector<uint32_t> lengths_;
  VP8AggregationMode mode_;
  bool balance_;
  bool separateFirst_;
  RTPVideoHeaderVP8 header_;
  int maxPayloadLength_;
  std::deque<PlannedPacket> packets_;
  bool planned_ = false;
  bool planFailed_ = false;
};

// Fields of a received VP8 payload descriptor.
struct RTPPayloadVP8 {
  bool nonReferenceFrame = false;
  bool beginningOfPartition = false;
  int32_t partitionID = 0;
  bool hasPictureID = false;
  bool hasTl0PicIdx = false;
  bool hasTID = false;
  bool hasKeyIdx = false;
  int32_t pictureID = -1;
  int32_t tl0PicIdx = -1;
  int32_t tID = -1;
  int32_t layerSync = 0;
  int32_t keyIdx = -1;
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  const uint8_t* data = nullptr;
  uint16_t dataLength = 0;
};

enum RtpVideoFrameKind : int32_t { kRtpKeyFrame = 0, kRtpInterFrame = 1 };

struct RTPPayload {
  RtpVideoCodecType type = kRtpGenericVideo;
  int32_t frameType = kRtpInterFrame;
  RTPPayloadVP8 vp8;
};

// Reads a received payload; never reads outside [data, data + length).
class RTPPayloadParser {
 public:
  RTPPayloadParser(RtpVideoCodecType type, const uint8_t* data, uint16_t length, int32_t id);
  // False for a codec other than VP8 and for a descriptor that does not fit.
  bool Parse(RTPPayload& parsed) const;

 private:
  const RtpVideoCodecType type_;
  const uint8_t* data_;
  const uint16_t length_;
  const int32_t id_;
};

}  // namespace vox
