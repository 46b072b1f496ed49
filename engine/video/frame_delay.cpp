/*
 * Measures each frame against the last accepted one, telling a wrap of the 32-bit RTP timestamp
 * from reordering by signed differences; the first frame after a reset only sets the reference and
 * gets delay 0.
 */
#include "engine/video/frame_delay.h"

namespace vox {

void FrameDelayCalculator::Reset(int64_t /*nowMs*/) {
  wrapArounds_ = 0;
  prevTimestamp_ = 0;
  prevWallClock_ = 0;
  dTs_ = 0;
}

bool FrameDelayCalculator::CalculateDelay(uint32_t timestamp, int64_t& delayMs, int64_t arrivalMs) {
  if (prevWallClock_ == 0) {
    prevWallClock_ = arrivalMs;
    prevTimestamp_ = timestamp;
    delayMs = 0;
    return true;
  }
  const int32_t wrapsBefore = wrapArounds_;
  if (timestamp < prevTimestamp_ && static_cast<int32_t>(timestamp - prevTimestamp_) > 0)
    ++wrapArounds_;
  else if (timestamp >= prevTimestamp_ && static_cast<int32_t>(prevTimestamp_ - timestamp) > 0)
    --wrapArounds_;
  const int64_t wraps = static_cast<int64_t>(wrapArounds_) - wrapsBefore;
  if (wraps < 0 || (wraps == 0 && timestamp < prevTimestamp_)) {
    // A reordered frame says nothing about the delay.
    delayMs = 0;
    return false;
  }
  // After a wrap from 4294967040 to 2444, ticks is 256 + 2444 = 2700, or 30 ms; an arrival 40 ms
  // after the previous one gives delay 10.
  const int64_t ticks = wraps * (int64_t{1} << 32) + static_cast<int64_t>(timestamp) - prevTimestamp_;
  dTs_ = static_cast<int64_t>(static_cast<double>(ticks) / 90.0 + 0.5);
  delayMs = arrivalMs - prevWallClock_ - dTs_;
  prevTimestamp_ = timestamp;
  prevWallClock_ = arrivalMs;
  return true;
}

}  // namespace vox
