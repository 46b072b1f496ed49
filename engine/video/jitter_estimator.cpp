/*
 * Turns the delay and size of successive frames into a jitter figure in milliseconds. A Kalman
 * filter fits a line, slope theta_[0] and offset theta_[1], that predicts extra delay from the
 * size change between frames; what the line leaves unexplained feeds a running noise mean and
 * variance. The estimate is the slope times the gap between maximum and average frame size, plus a
 * margin from the noise. Frames must come in order, because each size is compared with the one
 * before.
 */
#include "engine/video/jitter_estimator.h"

#include <algorithm>
#include <cmath>

#include "engine/voice/trace.h"

namespace vox {

JitterEstimator::JitterEstimator(int32_t moduleId, int32_t receiverId)
    : moduleId_(moduleId), receiverId_(receiverId), rttFilter_(moduleId, receiverId) {
  Reset();
}

// A prevFrameSize_ of 0 and a negative prevEstimate_ mean that there is no earlier value yet.
void JitterEstimator::Reset() {
  theta_[0] = 1 / (512e3 / 8);
  theta_[1] = 0;
  varNoise_ = 4.0;
  thetaCov_[0][0] = 1e-4;
  thetaCov_[0][1] = thetaCov_[1][0] = 0;
  thetaCov_[1][1] = 1e2;
  qCov_[0][0] = 2.5e-10;
  qCov_[0][1] = qCov_[1][0] = 0;
  qCov_[1][1] = 1e-10;
  avgFrameSize_ = 500;
  varFrameSize_ = 100;
  maxFrameSize_ = 500;
  fsSum_ = 0;
  fsCount_ = 0;
  prevEstimate_ = -1.0;
  prevFrameSize_ = 0;
  avgNoise_ = 0.0;
  alphaCount_ = 1;
  filterJitterEstimate_ = 0.0;
  startupCount_ = 0;
  nackCount_ = 0;
  rttFilter_.Reset();
}

void JitterEstimator::UpdateEstimate(int64_t frameDelayMs, uint32_t frameSize, bool incompleteFrame) {
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "Jitter estimate updated with: frameSize=%d frameDelayMS=%d",
               static_cast<int32_t>(frameSize), static_cast<int32_t>(frameDelayMs));
  if (frameSize == 0) return;
  // Negative when the frame shrank: 1000 after 3000 gives -2000.
  const int32_t deltaFS = static_cast<int32_t>(frameSize - prevFrameSize_);
  if (fsCount_ < 5) {
    fsSum_ += frameSize;
    ++fsCount_;
  } else if (fsCount_ == 5) {
    // The average starts from the first five sizes.
    avgFrameSize_ = static_cast<double>(fsSum_) / 5.0;
    fsCount_ = 6;
  }
  // An incomplete frame can still grow, so its size counts only once it exceeds the average.
  if (!incompleteFrame || frameSize > avgFrameSize_) {
    const double avg = phi_ * avgFrameSize_ + (1 - phi_) * frameSize;
    // Key-frame-like sizes do not move the average.
    if (frameSize < avgFrameSize_ + 2 * std::sqrt(varFrameSize_)) avgFrameSize_ = avg;
    varFrameSize_ = std::max(phi_ * varFrameSize_ + (1 - phi_) * (frameSize - avg) * (frameSize - avg), 1.0);
  }
  maxFrameSize_ = std::max(psi_ * maxFrameSize_, static_cast<double>(frameSize));

  // The first frame has no predecessor to compare with, so it only sets the base.
  if (prevFrameSize_ == 0) {
    prevFrameSize_ = frameSize;
    return;
  }
  prevFrameSize_ = frameSize;

  const double deviation = DeviationFromExpectedDelay(frameDelayMs, deltaFS);
  const double outlierLimit = numStdDevDelayOutlier_ * std::sqrt(varNoise_);
  if (std::fabs(deviation) >= outlierLimit &&
      frameSize <= avgFrameSize_ + numStdDevFrameSizeOutlier_ * std::sqrt(varFrameSize_)) {
    // A delay outlier the frame size does not explain: only the noise sees
    // it, and only as far as the limit.
    EstimateRandomJitter(deviation >= 0 ? outlierLimit : -outlierLimit, incompleteFrame);
  } else {
    EstimateRandomJitter(deviation, incompleteFrame);
    // Frames right behind a large delayed frame are left out of the line.
    if ((!incompleteFrame || deviation >= 0.0) && static_cast<double>(deltaFS) > -0.25 * maxFrameSize_)
      KalmanEstimateChannel(frameDelayMs, deltaFS);
  }
  // The first 30 updates leave filterJitterEstimate_ at 0, so GetJitterEstimate relies on a fresh
  // calculation until then.
  if (startupCount_ >= 30)
    filterJitterEstimate_ = CalculateEstimate();
  else
    ++startupCount_;

  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "Framesize statistics: max=%f average=%f", maxFrameSize_,
               avgFrameSize_);
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "The estimated slope is: theta=(%f, %f)", theta_[0],
               theta_[1]);
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "Random jitter: mean=%f variance=%f", avgNoise_, varNoise_);
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "Current jitter estimate: %f", filterJitterEstimate_);
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "Current max RTT: %u", rttFilter_.RttMs());
}

void JitterEstimator::FrameNacked() {
  if (nackCount_ < nackLimit_) ++nackCount_;
}

// One predict and correct step: process noise widens the covariance, then the gains k0 and k1
// split the residual between slope and offset.
void JitterEstimator::KalmanEstimateChannel(int64_t frameDelayMs, int32_t deltaFSBytes) {
  const double d = deltaFSBytes;
  thetaCov_[0][0] += qCov_[0][0];
  thetaCov_[0][1] += qCov_[0][1];
  thetaCov_[1][0] += qCov_[1][0];
  thetaCov_[1][1] += qCov_[1][1];

  const double mh0 = thetaCov_[0][0] * d + thetaCov_[0][1];
  const double mh1 = thetaCov_[1][0] * d + thetaCov_[1][1];
  if (maxFrameSize_ < 1.0) return;
  // Small size differences say little about the bandwidth: count them as
  // noisy.
  const double sigma =
      std::max((300.0 * std::exp(-std::fabs(d) / maxFrameSize_) + 1) * std::sqrt(varNoise_), 1.0);
  // With varNoise_ at 4 and d at 0, sigma is 301 * 2 = 602, so such a sample hardly moves the
  // line.
  const double s = d * mh0 + mh1 + sigma;
  if (s > -1e-9 && s < 1e-9) return;
  const double k0 = mh0 / s;
  const double k1 = mh1 / s;
  const double residual = static_cast<double>(frameDelayMs) - (d * theta_[0] + theta_[1]);
  theta_[0] += k0 * residual;
  theta_[1] += k1 * residual;
  if (theta_[0] < thetaLow_) theta_[0] = thetaLow_;

  // All four new entries need the old ones, hence the copies.
  const double c00 = thetaCov_[0][0], c01 = thetaCov_[0][1], c10 = thetaCov_[1][0], c11 = thetaCov_[1][1];
  thetaCov_[0][0] = (1 - k0 * d) * c00 - k0 * c10;
  thetaCov_[0][1] = (1 - k0 * d) * c01 - k0 * c11;
  thetaCov_[1][0] = (1 - k1) * c10 - k1 * d * c00;
  thetaCov_[1][1] = (1 - k1) * c11 - k1 * d * c01;
}

double JitterEstimator::DeviationFromExpectedDelay(int64_t frameDelayMs, int32_t deltaFSBytes) const {
  return static_cast<double>(frameDelayMs) - (theta_[0] * deltaFSBytes + theta_[1]);
}

void JitterEstimator::EstimateRandomJitter(double d, bool incompleteFrame) {
  if (alphaCount_ == 0) return;
  // The weight of the past grows with the count: the first sample has alpha 0 and replaces the
  // mean, the second has 0.5. The cap on alphaCount_ keeps later samples from losing all
  // influence.
  const double alpha = static_cast<double>(alphaCount_ - 1) / static_cast<double>(alphaCount_);
  alphaCount_ = std::min(alphaCount_ + 1, alphaCountMax_);
  const double avgNoise = alpha * avgNoise_ + (1 - alpha) * d;
  const double varNoise = alpha * varNoise_ + (1 - alpha) * (d - avgNoise_) * (d - avgNoise_);
  // An incomplete frame may raise the variance but not lower it.
  if (!incompleteFrame || varNoise > varNoise_) {
    avgNoise_ = avgNoise;
    varNoise_ = varNoise;
  }
  if (varNoise_ < 1.0) varNoise_ = 1.0;
}

double JitterEstimator::CalculateEstimate() {
  const double noise = std::max(noiseStdDevs_ * std::sqrt(varNoise_) - noiseStdDevOffset_, 1.0);
  double e = theta_[0] * (maxFrameSize_ - avgFrameSize_) + noise;
  // Noise is at least 1, so this happens only when the average size exceeds the maximum; the last
  // estimate then stands, or 1 if there is none.
  if (e < 1.0) e = prevEstimate_ <= 0.01 ? 1.0 : prevEstimate_;
  if (e > 10000.0) e = 10000.0;
  prevEstimate_ = e;
  return e;
}

double JitterEstimator::GetJitterEstimate(double rttMultiplier) {
  double jitter = std::max(CalculateEstimate(), filterJitterEstimate_);
  // The round trip is added only once nackCount_ has reached its limit, where it stays until
  // Reset.
  if (nackCount_ >= nackLimit_) jitter += rttMultiplier * rttFilter_.RttMs();
  return jitter;
}

}  // namespace vox
