// Packet rate and bitrate of a packet stream, averaged over the last ten
// measuring periods. No lock of its own: the owner's lock covers it.
#pragma once
#include <atomic>
#include <cstdint>

namespace vox {

class Clock;

class BitrateMeter {
 public:
  explicit BitrateMeter(Clock* clock);
  // Counts one packet of `bytes`.
  void Update(uint32_t bytes);
  // Closes the running period when at least 100 ms old; a period of more
  // than 10 s is dropped without changing the rates.
  void Process();
  // Whether Process would close a period now; safe without the owner's
  // lock, so a pass with nothing to close can skip it.
  bool Due() const;
  // Bits per second including the running period.
  uint32_t CurrentBitrate() const;
  uint32_t PacketRate() const { return packetRate_; }
  uint32_t BitrateLast() const { return bitrate_; }

 private:
  static constexpr int kSlots = 10;
  Clock* clock_;
  uint32_t packetRate_ = 0;
  uint32_t bitrate_ = 0;
  uint8_t slot_ = 0;
  int64_t packetRateHistory_[kSlots] = {};
  int64_t bitrateHistory_[kSlots] = {};
  int64_t periodHistory_[kSlots] = {};
  std::atomic<int64_t> periodStart_{0};  // written under the owner's lock
  uint32_t bytes_ = 0;
  uint32_t packets_ = 0;
};

}  // namespace vox
