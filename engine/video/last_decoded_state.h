// What the jitter buffer remembers of the frame it handed to decoding last,
// and the questions it asks of every other frame and packet: older than
// that frame, continuous with it, and is the decoder in sync across the
// temporal layers. Continuity is judged by VP8 temporal layers first, then
// by the VP8 picture id, then by RTP sequence numbers.
#pragma once
#include <cstdint>

#include "engine/video/frame_buffer.h"

namespace vox {

class LastDecodedState {
 public:
  void Reset();
  void SetState(const FrameBuffer& frame);
  // Pretends the frame before `frame` was decoded.
  void SetStateOneBack(const FrameBuffer& frame);
  void SetSeqNum(uint16_t seqNum) { sequenceNum_ = seqNum; }
  // A late packet of the last decoded frame raises its sequence number.
  void UpdateOldPacket(const VideoPacket& packet);
  // Not newer than the last decoded frame (the same timestamp is old);
  // never in the initial state.
  bool IsOldFrame(const FrameBuffer& frame) const;
  bool IsOldPacket(const VideoPacket& packet) const;
  bool ContinuousFrame(const FrameBuffer& frame) const;

  uint16_t SequenceNum() const { return sequenceNum_; }
  uint32_t Timestamp() const { return timestamp_; }
  bool InitialState() const { return initialState_; }
  bool FullSync() const { return fullSync_; }

 private:
  bool IsOld(uint32_t timestamp) const;
  bool ContinuousPictureId(int32_t pictureId) const;
  bool ContinuousSeqNum(int32_t seqNum) const;
  bool ContinuousLayer(int32_t temporalId, int32_t tl0PicId) const;
  bool UsingPictureId(const FrameBuffer& frame) const;
  void UpdateSyncState(const FrameBuffer& frame);

  uint16_t sequenceNum_ = 0;
  uint32_t timestamp_ = 0;
  int32_t pictureId_ = -1;
  int32_t temporalId_ = -1;
  int32_t tl0PicId_ = -1;
  bool fullSync_ = true;
  bool initialState_ = true;
};

}  // namespace vox
