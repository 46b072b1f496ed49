// Turns (RTP timestamp, arrival time) pairs of successive frames into the
// delay of each frame relative to the previous one: how much longer it took
// to arrive than the timestamps say.
#pragma once
#include <cstdint>

namespace vox {

class FrameDelayCalculator {
 public:
  FrameDelayCalculator() { Reset(0); }
  // Forgets the previous frame; nowMs is not kept.
  void Reset(int64_t nowMs);
  // The delay in ms of the frame against the previous one; false (delay 0)
  // for a frame older than the previous one.
  bool CalculateDelay(uint32_t timestamp, int64_t& delayMs, int64_t arrivalMs);

 private:
  int32_t wrapArounds_ = 0;
  uint32_t prevTimestamp_ = 0;
  int64_t prevWallClock_ = 0;  // 0: no previous frame
  int64_t dTs_ = 0;
};

}  // namespace vox
