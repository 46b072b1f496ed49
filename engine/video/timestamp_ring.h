// A fixed ring of (RTP timestamp, pointer) pairs: the decoded-frame path
// stores what it knows of a frame under its timestamp and takes it back when
// the decoder returns the picture, dropping entries of frames never returned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vox {

class TimestampRing {
 public:
  // A length of 0 or less gives 10. One slot stays free, so the ring holds
  // length - 1 entries.
  explicit TimestampRing(int32_t length);

  // Stores the pair; -1 when the oldest entry had to be dropped for it.
  int32_t Add(uint32_t timestamp, void* data);
  // The data stored with the timestamp, removed from the ring. Older entries
  // are dropped on the way; a newer entry ends the search. Null when absent.
  void* Pop(uint32_t timestamp);

 private:
  struct Entry {
    uint32_t timestamp = 0;
    void* data = nullptr;
  };
  std::vector<Entry> entries_;
  int32_t nextAddIndex_ = 0;
  int32_t nextPopIndex_ = 0;
  int32_t length_;
};

}  // namespace vox
