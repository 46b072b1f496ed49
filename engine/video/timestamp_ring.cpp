#include "engine/video/timestamp_ring.h"

namespace vox {

TimestampRing::TimestampRing(int32_t length) : length_(length <= 0 ? 10 : length) {
  entries_.resize(static_cast<std::size_t>(length_));
}

int32_t TimestampRing::Add(uint32_t timestamp, void* data) {
  entries_[static_cast<std::size_t>(nextAddIndex_)] = {timestamp, data};
  nextAddIndex_ = (nextAddIndex_ + 1) % length_;
  if (nextAddIndex_ == nextPopIndex_) {
    // The ring is full: the oldest entry is lost. Its slot is the one just
    // written or the next to be written, so it can never be handed out.
    nextPopIndex_ = (nextPopIndex_ + 1) % length_;
    return -1;
  }
  return 0;
}

void* TimestampRing::Pop(uint32_t timestamp) {
  while (nextPopIndex_ != nextAddIndex_) {
    Entry& e = entries_[static_cast<std::size_t>(nextPopIndex_)];
    if (e.timestamp == timestamp) {
      void* data = e.data;
      e.data = nullptr;
      nextPopIndex_ = (nextPopIndex_ + 1) % length_;
      return data;
    }
    if (e.timestamp > timestamp) return nullptr;
    // An older frame the decoder never returned.
    e.data = nullptr;
    nextPopIndex_ = (nextPopIndex_ + 1) % length_;
  }
  return nullptr;
}

}  // namespace vox
