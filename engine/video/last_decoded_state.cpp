/*
 * Keeps one record of a decoded frame's timestamp, sequence number, picture id and layer fields,
 * and compares later frames and packets with it. SetState updates the sync flag from the old
 * record before overwriting it, so questions about a frame must be asked before that frame is
 * stored. A picture id or layer field of -1 means absent and moves the continuity check on to the
 * next kind of number.
 */
#include "engine/video/last_decoded_state.h"

namespace vox {

void LastDecodedState::Reset() { *this = LastDecodedState(); }

void LastDecodedState::SetState(const FrameBuffer& frame) {
  // Must run before the fields below change, since it compares the frame with the previous picture
  // id or sequence number.
  UpdateSyncState(frame);
  sequenceNum_ = static_cast<uint16_t>(frame.GetHighSeqNum());
  timestamp_ = frame.timestamp;
  pictureId_ = frame.PictureId();
  temporalId_ = frame.TemporalId();
  tl0PicId_ = frame.Tl0PicId();
  initialState_ = false;
}

void LastDecodedState::SetStateOneBack(const FrameBuffer& frame) {
  sequenceNum_ = static_cast<uint16_t>(frame.GetHighSeqNum() - 1);
  timestamp_ = frame.timestamp - 1;
  temporalId_ = frame.TemporalId();
  const int32_t pictureId = frame.PictureId();
  // Id 0 steps back to 32767, whose successor masks to 0 again; an absent id leaves the stored one
  // alone.
  if (pictureId >= 0) pictureId_ = pictureId == 0 ? 0x7FFF : pictureId - 1;
  const int32_t tl0 = frame.Tl0PicId();
  if (tl0 >= 0) tl0PicId_ = tl0 == 0 ? 0xFF : tl0 - 1;
  initialState_ = false;
}

void LastDecodedState::UpdateOldPacket(const VideoPacket& packet) {
  if (packet.timestamp == timestamp_)
    sequenceNum_ = static_cast<uint16_t>(LatestSequenceNumber(packet.seqNum, sequenceNum_));
}

bool LastDecodedState::IsOld(uint32_t timestamp) const {
  if (initialState_) return false;
  return LatestTimestamp(timestamp_, timestamp) == timestamp_;
}

bool LastDecodedState::IsOldFrame(const FrameBuffer& frame) const { return IsOld(frame.timestamp); }

bool LastDecodedState::IsOldPacket(const VideoPacket& packet) const { return IsOld(packet.timestamp); }

bool LastDecodedState::ContinuousPictureId(int32_t pictureId) const {
  int32_t next = pictureId_ + 1;
  // The stored id picks the wrap width: after 127, 128 & 0x7F gives 0, while ids from 128 up wrap
  // at 15 bits.
  if (pictureId < pictureId_) next &= pictureId_ < 128 ? 0x7F : 0x7FFF;
  return next == pictureId;
}

bool LastDecodedState::ContinuousSeqNum(int32_t seqNum) const {
  return seqNum == static_cast<uint16_t>(sequenceNum_ + 1);
}

bool LastDecodedState::ContinuousLayer(int32_t temporalId, int32_t tl0PicId) const {
  if (temporalId == -1 || tl0PicId == -1) return false;
  if (tl0PicId_ == -1 && temporalId_ == -1) return temporalId == 0;
  if (temporalId != 0) return false;
  // Only base layer frames get this far; their index wraps at 8 bits, so 0 follows 255.
  return tl0PicId == ((tl0PicId_ + 1) & 0xFF);
}

bool LastDecodedState::UsingPictureId(const FrameBuffer& frame) const {
  return frame.PictureId() != -1 && pictureId_ != -1;
}

bool LastDecodedState::ContinuousFrame(const FrameBuffer& frame) const {
  if (initialState_) return true;
  if (ContinuousLayer(frame.TemporalId(), frame.Tl0PicId())) return true;
  if (!fullSync_ && !frame.LayerSync()) return false;
  if (UsingPictureId(frame)) return ContinuousPictureId(frame.PictureId());
  return ContinuousSeqNum(frame.GetLowSeqNum());
}

void LastDecodedState::UpdateSyncState(const FrameBuffer& frame) {
  if (initialState_) return;
  if (frame.TemporalId() == -1 || frame.Tl0PicId() == -1 || frame.GetFrameType() == kVideoFrameKey ||
      frame.LayerSync()) {
    fullSync_ = true;
  } else if (fullSync_) {
    // Once a gap clears the flag, only the branch above can set it again.
    fullSync_ = UsingPictureId(frame) ? ContinuousPictureId(frame.PictureId()) : ContinuousSeqNum(frame.GetLowSeqNum());
  }
}

}  // namespace vox
