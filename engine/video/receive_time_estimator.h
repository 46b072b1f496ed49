// Learns the line between the local millisecond clock and the 90 kHz RTP
// timestamps of received video frames, so that any timestamp can be mapped
// to the local time its frame would normally have arrived. A recursive
// least-squares filter tracks the line; a two-sided cumulative-sum detector
// notices sudden delay changes and lets the filter re-learn its offset.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/video/media_optimization_types.h"
#include "engine/voice/rw_lock.h"

namespace vox {

// The two-sided cumulative-sum detector on the estimator's residuals.
class ReceiveTimeChangeDetector {
 public:
  void Reset() { accumulatorPos_ = accumulatorNeg_ = 0; }
  // True when the residual completes a change; the sums then restart. With
  // traceId not negative the sums are traced.
  bool Update(double residual, int32_t traceId);

 private:
  static constexpr double kAlarmThreshold = 60000;
  static constexpr double kAccDrift = 6600;
  static constexpr double kAccMaxError = 7000;
  double accumulatorPos_ = 0;
  double accumulatorNeg_ = 0;
};

class ReceiveTimeEstimator {
 public:
  ReceiveTimeEstimator(VideoCodingClock* clock, int32_t moduleId, int32_t id);
  ~ReceiveTimeEstimator();
  ReceiveTimeEstimator(const ReceiveTimeEstimator&) = delete;
  ReceiveTimeEstimator& operator=(const ReceiveTimeEstimator&) = delete;

  // Starts over at nowMs, or at the clock's time when nowMs is negative.
  void Reset(int64_t nowMs = -1);
  // One frame's arrival time and RTP timestamp.
  void Update(int64_t nowMs, uint32_t timestamp, bool trace);
  // Local ms at which a frame with this timestamp would arrive; -1 before
  // the first update.
  int64_t ExtrapolateLocalTime(uint32_t timestamp) const;

 private:
  void ResetLocked(int64_t nowMs);
  int32_t TraceId() const { return (moduleId_ << 16) + id_; }

  std::unique_ptr<RWLock> lock_;
  const int32_t moduleId_;
  const int32_t id_;
  VideoCodingClock* const clock_;
  double w_[2] = {90.0, 0};
  double p_[2][2] = {{1, 0}, {0, 1e10}};
  int64_t startMs_ = 0;
  int64_t prevMs_ = 0;
  uint32_t firstTimestamp_ = 0;
  int32_t wrapArounds_ = 0;
  uint32_t prevTimestamp_ = 0;
  const double lambda_ = 1.0;
  bool firstAfterReset_ = true;
  uint32_t packetCount_ = 0;
  const uint32_t startUpDelay_ = 2;
  ReceiveTimeChangeDetector detector_;
  const double p11Reset_ = 1e10;
};

}  // namespace vox
