// One received video frame being assembled from its RTP packets: the
// packets' bytes in one contiguous buffer in sequence-number order, the
// packet records, completeness, the cutting of undecodable pieces before an
// incomplete frame is decoded, and the removal of held packets from NACK
// candidate lists. Also the wrap-aware rules for the latest RTP timestamp
// and sequence number that the receive path shares.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/video/encoded_frame.h"

namespace vox {

enum FrameBufferState : int32_t {
  kStateFree = 0,
  kStateEmpty = 1,
  kStateIncomplete = 2,
  kStateComplete = 3,
  kStateDecoding = 4,
};

enum FrameBufferResult : int32_t {
  kStateError = -4,
  kFlushIndicator = -3,
  kTimeStampError = -2,
  kSizeError = -1,
  kNoError = 0,
  kIncomplete = 1,
  kFirstPacket = 2,
  kCompleteSession = 3,
  kDuplicatePacket = 5,
};

// The later of two RTP timestamps, a wrap assumed when one lies within
// 0xFFFF of the top and the other within 0xFFFF of zero.
uint32_t LatestTimestamp(uint32_t t1, uint32_t t2);
// The later of two sequence numbers (-1: none), a wrap assumed when one lies
// within 255 of the top and the other within 255 of zero.
int32_t LatestSequenceNumber(int32_t s1, int32_t s2);

class FramePacketList {
 public:
  static constexpr uint32_t kMaxPackets = 800;

  // Stores the packet and places its bytes into `buffer`, which must have
  // room for them after the bytes already held. Bytes added; -1 when the
  // list is full, -2 for a duplicate.
  int32_t InsertPacket(const VideoPacket& packet, uint8_t* buffer, uint32_t bufferSize);
  bool IsComplete() const { return complete_; }
  FrameType GetFrameType() const { return frameType_; }
  // Removes the NAL units that cannot be decoded; the bytes removed.
  int32_t MakeDecodable(uint8_t* buffer);
  int32_t BuildHardNackList(int32_t* list, int32_t length) const;
  int32_t BuildSoftNackList(int32_t* list, int32_t length, uint32_t rttMs) const;
  void UpdateDataPointers(const uint8_t* oldBuffer, const uint8_t* newBuffer);
  void Reset();

  void SetPreviousFrameLoss() { previousFrameLoss_ = true; }
  bool PreviousFrameLoss() const { return previousFrameLoss_; }
  int32_t NotDecodablePackets() const { return notDecodablePackets_; }
  int32_t LowSequenceNumber() const;
  int32_t HighSequenceNumber() const;
  const std::vector<VideoPacket>& Packets() const { return packets_; }
  // The VP8 fields of the first packet; -1 (false) without one.
  int32_t PictureId() const;
  int32_t TemporalId() const;
  int32_t Tl0PicId() const;
  bool LayerSync() const;

 private:
  uint32_t BytesBefore(size_t index) const;
  size_t NalUnitEnd(size_t index) const;
  uint32_t DeletePackets(uint8_t* buffer, size_t first, size_t last);
  const RTPVideoHeaderVP8* FirstVp8() const;

  bool complete_ = false;
  FrameType frameType_ = kVideoFrameDelta;
  bool previousFrameLoss_ = false;
  std::vector<VideoPacket> packets_;
  int32_t emptySeqNumLow_ = -1;
  int32_t emptySeqNumHigh_ = -1;
  int32_t notDecodablePackets_ = 0;
};

class FrameBuffer : public EncodedFrame {
 public:
  static constexpr uint32_t kMaxFrameBytes = 4000000;
  static constexpr uint32_t kGrowthStep = 30000;

  FrameBuffer();
  FrameBuffer(const FrameBuffer& other);
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  virtual ~FrameBuffer();
  virtual void Reset();

  FrameBufferResult InsertPacket(const VideoPacket& packet, int64_t nowMs, bool enableHybridNack = false,
                                 uint32_t rttMs = 0);
  void SetState(FrameBufferState state);
  FrameBufferState GetState() const { return state_; }
  FrameType GetFrameType() const { return packets_.GetFrameType(); }
  int32_t GetLowSeqNum() const { return packets_.LowSequenceNumber(); }
  int32_t GetHighSeqNum() const { return packets_.HighSequenceNumber(); }
  int32_t PictureId() const { return packets_.PictureId(); }
  int32_t TemporalId() const { return packets_.TemporalId(); }
  int32_t Tl0PicId() const { return packets_.Tl0PicId(); }
  bool LayerSync() const { return packets_.LayerSync(); }
  bool IsComplete() const { return packets_.IsComplete(); }
  void MakeDecodable();
  void SetPreviousFrameLoss() { packets_.SetPreviousFrameLoss(); }
  int32_t NotDecodablePackets() const { return packets_.NotDecodablePackets(); }
  void IncrementNackCount() { ++nackCount_; }
  uint16_t GetNackCount() const { return nackCount_; }
  int64_t LatestPacketTimeMs() const { return latestPacketTimeMs_; }
  void SetCounted(bool counted) { counted_ = counted; }
  bool IsCounted() const { return counted_; }
  int32_t BuildHardNackList(int32_t* list, int32_t length) const { return packets_.BuildHardNackList(list, length); }
  int32_t BuildSoftNackList(int32_t* list, int32_t length, uint32_t rttMs) const {
    return packets_.BuildSoftNackList(list, length, rttMs);
  }
  // Takes a frame read back from storage: 0, -1 for a payload above
  // kMaxFrameBytes (nothing is changed), or -3 when its buffer cannot be
  // made.
  int32_t ExtractFromStorage(const EncodedVideoData& stored);
  const FramePacketList& PacketList() const { return packets_; }

 private:
  // Grows the buffer to `newSize` bytes, keeping the bytes and re-aiming
  // the packets; false when memory runs out.
  bool Grow(uint32_t newSize);

  FrameBufferState state_ = kStateFree;
  bool counted_ = false;
  FramePacketList packets_;
  uint16_t nackCount_ = 0;
  int64_t latestPacketTimeMs_ = -1;
};

}  // namespace vox
