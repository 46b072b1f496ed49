// Decides before each raw frame is encoded whether to skip it so that the
// encoder's output keeps to the target bit rate. A leaky bucket in kilobits:
// encoded frames fill it, every input frame drains what one frame may use
// at the target rate; key frames are spread over the following frames, and
// a smoothed drop ratio derived from the level becomes a regular pattern of
// dropped and kept frames. No lock of its own: the owner's lock covers it.
#pragma once
#include <cstdint>

#include "engine/video/exp_filter.h"

namespace vox {

class FrameDropper {
 public:
  explicit FrameDropper(int32_t moduleId);

  void Reset();
  void Enable(bool enable) { enabled_ = enable; }
  // One encoded frame of `frameSizeBytes`; deltaFrame false for a key frame.
  void Fill(uint32_t frameSizeBytes, bool deltaFrame);
  // Drains one input frame's share at `inputFrameRate` frames per second and
  // updates the drop ratio. Nothing happens at a rate of 0 or without a
  // positive target rate.
  void Leak(uint32_t inputFrameRate);
  // Whether the next frame is to be dropped.
  bool DropFrame();
  // Bit rate in kbit/s and frame rate in frames per second.
  void SetRates(float bitRateKbps, float incomingFrameRate);
  // The frame rate left after dropping.
  float ActualFrameRate(uint32_t inputFrameRate) const;

 private:
  void UpdateRatio();

  int32_t moduleId_;
  ExponentialFilter keyFrameSizeAvgKbits_;
  ExponentialFilter keyFrameRatio_;
  float keyFrameSpreadFrames_ = 15.0f;
  int32_t keyFrameCount_ = 0;
  float accumulator_ = 0.0f;
  float accumulatorMax_ = 150.0f;
  float targetBitRate_ = 300.0f;
  bool dropNext_ = false;
  ExponentialFilter dropRatio_;
  int32_t dropCount_ = 0;
  float windowSize_ = 0.5f;
  float incomingFrameRate_ = 30.0f;
  bool wasBelowMax_ = true;
  bool enabled_ = true;
  bool fastMode_ = false;
  float capBufferSize_ = 3.0f;
  float maxTimeDrops_ = 4.0f;
};

}  // namespace vox
