// Predicts how much later than its RTP timestamp suggests a video frame may
// arrive. The delay of each frame against the previous one is modelled as a
// line in the frame-size difference (inverse bandwidth and offset) plus
// random noise: a two-state Kalman filter tracks the line, running averages
// track the noise and the frame sizes.
#pragma once
#include <cstdint>

#include "engine/video/rtt_filter.h"

namespace vox {

class JitterEstimator {
 public:
  JitterEstimator(int32_t moduleId, int32_t receiverId);
  JitterEstimator(const JitterEstimator&) = default;
  JitterEstimator& operator=(const JitterEstimator&) = default;

  void Reset();
  // One frame's delay against the previous frame and its size in bytes.
  void UpdateEstimate(int64_t frameDelayMs, uint32_t frameSize, bool incompleteFrame = false);
  // The jitter in ms; with enough NACKed frames the RTT times rttMultiplier
  // is added.
  double GetJitterEstimate(double rttMultiplier);
  void FrameNacked();
  void ResetNackCount() { nackCount_ = 0; }
  void UpdateRtt(uint32_t rttMs) { rttFilter_.Update(rttMs); }

 private:
  void KalmanEstimateChannel(int64_t frameDelayMs, int32_t deltaFSBytes);
  void EstimateRandomJitter(double d, bool incompleteFrame);
  double CalculateEstimate();
  double DeviationFromExpectedDelay(int64_t frameDelayMs, int32_t deltaFSBytes) const;
  int32_t TraceId() const { return (moduleId_ << 16) + receiverId_; }

  double theta_[2];
  double varNoise_;
  int32_t moduleId_;
  int32_t receiverId_;
  double phi_ = 0.97;
  double psi_ = 0.9999;
  uint32_t alphaCountMax_ = 400;
  double thetaLow_ = 0.000001;
  uint32_t nackLimit_ = 3;
  int32_t numStdDevDelayOutlier_ = 15;
  int32_t numStdDevFrameSizeOutlier_ = 3;
  double noiseStdDevs_ = 2.33;
  double noiseStdDevOffset_ = 30.0;
  double thetaCov_[2][2];
  double qCov_[2][2];
  double avgFrameSize_;
  double varFrameSize_;
  double maxFrameSize_;
  uint32_t fsSum_;
  uint32_t fsCount_;
  double prevEstimate_;
  uint32_t prevFrameSize_;
  double avgNoise_;
  uint32_t alphaCount_;
  double filterJitterEstimate_;
  uint32_t startupCount_;
  uint32_t nackCount_;
  RttFilter rttFilter_;
};

}  // namespace vox
