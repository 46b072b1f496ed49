/*
 * Paces packets with a byte budget: Fill queues a record, UpdateBytesPerInterval renews the
 * budget, and GetNextPacket pops the front record while budget is left or that packet is overdue.
 * Until the first budget arrives nothing leaves, since both overdue tests need an earlier release.
 * The public methods take lock_; the two private tests rely on GetNextPacket holding it.
 */
#include "engine/rtp/paced_send_queue.h"

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/critical_section.h"

namespace vox {

PacedSendQueue::PacedSendQueue(Clock* clock) : clock_(clock), lock_(CriticalSection::Create()) {}

PacedSendQueue::~PacedSendQueue() { delete lock_; }

void PacedSendQueue::Reset() {
  ScopedLock guard(lock_);
  packets_.clear();
  bytesQueued_ = 0;
  bytesRemaining_ = 0;
  lastPacket_ = Record{};
  lastReleaseTime_ = 0;
}

void PacedSendQueue::Fill(uint16_t sequenceNumber, uint32_t timestamp, uint16_t length) {
  ScopedLock guard(lock_);
  bytesQueued_ += length;
  packets_.push_back(Record{sequenceNumber, timestamp, length, clock_->NowMs()});
}

bool PacedSendQueue::Empty() const {
  ScopedLock guard(lock_);
  return packets_.empty();
}

void PacedSendQueue::UpdateBytesPerInterval(uint32_t elapsedMs, uint16_t targetKbps) {
  ScopedLock guard(lock_);
  // kbit/s times ms gives bits: 1000 kbit/s over 5 ms is 5000 bits or 625 bytes, which becomes a
  // budget of 937.
  const uint32_t bytes = (static_cast<uint32_t>(targetKbps) * elapsedMs) / 8;
  const int32_t budget = static_cast<int32_t>(bytes * 1.5);
  if (bytesRemaining_ < 0)
    bytesRemaining_ += budget;
  else
    bytesRemaining_ = budget;
}

bool PacedSendQueue::SameFrameAndOverdue(const Record& r, int64_t now) const {
  return lastPacket_.length > 0 && r.timestamp == lastPacket_.timestamp && now - lastReleaseTime_ > 4;
}

bool PacedSendQueue::NewFrameAndOverdue(const Record& r, int64_t now) const {
  if (lastPacket_.length == 0 || r.timestamp == lastPacket_.timestamp) return false;
  // Frames stored 30 ms apart may follow each other after 36 ms even without budget.
  return static_cast<double>(now - lastReleaseTime_) >= 1.2 * static_cast<double>(r.storeTimeMs - lastPacket_.storeTimeMs);
}

int32_t PacedSendQueue::GetNextPacket() {
  ScopedLock guard(lock_);
  if (bytesQueued_ == 0 || packets_.empty()) return -1;
  const Record r = packets_.front();
  const int64_t now = clock_->NowMs();
  // The budget need only be positive, so a large packet can turn it into a debt.
  if (!(bytesRemaining_ > 0 || SameFrameAndOverdue(r, now) || NewFrameAndOverdue(r, now))) return -1;
  bytesRemaining_ -= r.length;
  bytesQueued_ -= r.length;
  lastPacket_ = r;
  lastReleaseTime_ = now;
  packets_.pop_front();
  return r.sequenceNumber;
}

}  // namespace vox
