// Smooths the round-trip time reported by the receiver, following sudden
// jumps and slow drifts after a few confirming samples.
#pragma once
#include <cstdint>

namespace vox {

class RttFilter {
 public:
  RttFilter(int32_t moduleId, int32_t receiverId);
  void Reset();
  void Update(uint32_t rttMs);
  // The largest RTT seen (or of the last jump or drift), in ms.
  uint32_t RttMs() const;

 private:
  static constexpr int32_t kDetectThreshold = 5;
  bool JumpDetection(uint32_t rttMs);
  bool DriftDetection(uint32_t rttMs);
  void ShortRttFilter(const uint32_t* buf, uint32_t length);

  int32_t moduleId_;
  int32_t receiverId_;
  bool gotNonZeroUpdate_ = false;
  double avgRtt_ = 0;
  double varRtt_ = 0;
  uint32_t maxRtt_ = 0;
  uint32_t filtFactCount_ = 1;
  uint32_t filtFactMax_ = 35;
  double jumpStdDevs_ = 2.5;
  double driftStdDevs_ = 3.5;
  int32_t jumpCount_ = 0;
  int32_t driftCount_ = 0;
  uint32_t jumpBuf_[kDetectThreshold] = {};
  uint32_t driftBuf_[kDetectThreshold] = {};
};

}  // namespace vox
