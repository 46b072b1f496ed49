// Records of packets waiting to leave at the target send rate; the packets
// themselves stay in the sent packet history.
#pragma once
#include <cstdint>
#include <deque>

namespace vox {

class Clock;
class CriticalSection;

class PacedSendQueue {
 public:
  explicit PacedSendQueue(Clock* clock);
  ~PacedSendQueue();
  void Reset();
  void Fill(uint16_t sequenceNumber, uint32_t timestamp, uint16_t length);
  bool Empty() const;
  // Adds the budget of elapsedMs at targetKbps (times 1.5); a debt is paid
  // first, a surplus is not carried forward.
  void UpdateBytesPerInterval(uint32_t elapsedMs, uint16_t targetKbps);
  // Sequence number of the next packet allowed out, or -1.
  int32_t GetNextPacket();

 private:
  struct Record {
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint16_t length;
    int64_t storeTimeMs;
  };
  bool SameFrameAndOverdue(const Record& r, int64_t now) const;
  bool NewFrameAndOverdue(const Record& r, int64_t now) const;

  Clock* clock_;
  CriticalSection* lock_;
  int32_t bytesQueued_ = 0;
  int32_t bytesRemaining_ = 0;
  std::deque<Record> packets_;
  Record lastPacket_{};
  int64_t lastReleaseTime_ = 0;
};

}  // namespace vox
