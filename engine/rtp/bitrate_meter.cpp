/*
 * Turns byte and packet counts into rates: Update adds to a running period, and Process closes it
 * once 100 ms have passed, storing its rates in a ring of ten slots and averaging them.
 * CurrentBitrate blends the last average with the bytes counted since.
 */
#include "engine/rtp/bitrate_meter.h"

#include "engine/rtp/rtp_utility.h"

namespace vox {

BitrateMeter::BitrateMeter(Clock* clock) : clock_(clock) {}

void BitrateMeter::Update(uint32_t bytes) {
  bytes_ += bytes;
  packets_ += 1;
}

// Reads the atomic period start alone, which is why it needs no lock.
bool BitrateMeter::Due() const { return clock_->NowMs() - periodStart_.load(std::memory_order_relaxed) >= 100; }

void BitrateMeter::Process() {
  const int64_t now = clock_->NowMs();
  const int64_t elapsed = now - periodStart_.load(std::memory_order_relaxed);
  if (elapsed < 100) return;
  if (elapsed > 10000) {
    periodStart_.store(now, std::memory_order_relaxed);
    bytes_ = 0;
    packets_ = 0;
    return;
  }
  packetRateHistory_[slot_] = static_cast<int64_t>(packets_) * 1000 / elapsed;
  bitrateHistory_[slot_] = (static_cast<int64_t>(bytes_) * 1000 / elapsed) * 8;
  periodHistory_[slot_] = elapsed;
  slot_ = static_cast<uint8_t>((slot_ + 1) % kSlots);
  // Each rate is weighted by its period's length, so unfilled slots, with length 0, add nothing to
  // the average.
  int64_t total = 0, packetSum = 0, bitSum = 0;
  for (int i = 0; i < kSlots; ++i) {
    total += periodHistory_[i];
    packetSum += packetRateHistory_[i] * periodHistory_[i];
    bitSum += bitrateHistory_[i] * periodHistory_[i];
  }
  packetRate_ = static_cast<uint32_t>(packetSum / total);
  bitrate_ = static_cast<uint32_t>(bitSum / total);
  periodStart_.store(now, std::memory_order_relaxed);
  bytes_ = 0;
  packets_ = 0;
}

// Treats the last average as one extra second: 80000 bit/s plus 1000 bytes in 100 ms gives
// 88000000 / 1100 = 80000.
uint32_t BitrateMeter::CurrentBitrate() const {
  int64_t elapsed = clock_->NowMs() - periodStart_.load(std::memory_order_relaxed);
  if (elapsed > 10000) return bitrate_;
  if (elapsed < 0) elapsed = 0;  // a clock behind the period start must not divide by zero
  const uint64_t numerator = static_cast<uint64_t>(static_cast<uint32_t>(bytes_ * 8000u)) +
                             static_cast<uint64_t>(bitrate_) * 1000u;
  return static_cast<uint32_t>(numerator / static_cast<uint64_t>(elapsed + 1000));
}

}  // namespace vox
