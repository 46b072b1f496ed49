// The worst time the decoder needed for one frame over the last twenty
// seconds, kept as one maximum per second.
#pragma once
#include <cstdint>

namespace vox {

class DecodeTimeFilter {
 public:
  DecodeTimeFilter() { Reset(); }
  void Reset();
  // Records the decode time of a frame started at startMs and finished at
  // nowMs and returns it. The first sample after a reset is not recorded.
  int32_t StopTimer(int64_t startMs, int64_t nowMs);
  int32_t RequiredDecodeTimeMs() const { return filteredMax_; }

 private:
  static constexpr int kHistorySize = 20;
  static constexpr int64_t kWindowMs = 1000;
  static constexpr int64_t kHistoryMs = 20000;
  struct Window {
    int32_t shortMax;
    int64_t timeMs;  // -1: empty
  };
  void UpdateMaxHistory(int32_t decodeTime, int64_t nowMs);
  void ProcessHistory(int64_t nowMs);

  int32_t filteredMax_ = 0;
  bool firstDecodeTime_ = true;
  int32_t shortMax_ = 0;
  Window history_[kHistorySize];
};

}  // namespace vox
