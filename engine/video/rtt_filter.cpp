/*
 * Keeps a running mean, variance and maximum of round-trip samples and reports the maximum. Update
 * feeds each sample to the averages, then to JumpDetection, and to DriftDetection unless a jump is
 * still being collected. Both detectors gather five samples and then let ShortRttFilter rebuild
 * mean and maximum from them, which is how the maximum comes down short of a Reset.
 */
#include "engine/video/rtt_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "engine/voice/trace.h"

namespace vox {

RttFilter::RttFilter(int32_t moduleId, int32_t receiverId) : moduleId_(moduleId), receiverId_(receiverId) { Reset(); }

void RttFilter::Reset() {
  gotNonZeroUpdate_ = false;
  avgRtt_ = 0;
  varRtt_ = 0;
  maxRtt_ = 0;
  filtFactCount_ = 1;
  jumpCount_ = 0;
  driftCount_ = 0;
  std::fill(std::begin(jumpBuf_), std::end(jumpBuf_), 0u);
  std::fill(std::begin(driftBuf_), std::end(driftBuf_), 0u);
}

void RttFilter::Update(uint32_t rttMs) {
  if (!gotNonZeroUpdate_) {
    if (rttMs == 0) return;
    gotNonZeroUpdate_ = true;
  }
  rttMs = std::min(rttMs, 3000u);

  double filtFactor = 0;
  // The weight of the past grows with the count: 0 for the first sample, which so becomes the
  // mean, then 1/2, 2/3 and on up to 34/35. The cap keeps the filter able to follow changes.
  if (filtFactCount_ > 1) filtFactor = static_cast<double>(filtFactCount_ - 1) / filtFactCount_;
  filtFactCount_ = std::min(filtFactCount_ + 1, filtFactMax_);

  const double oldAvg = avgRtt_;
  const double oldVar = varRtt_;
  avgRtt_ = filtFactor * avgRtt_ + (1 - filtFactor) * rttMs;
  varRtt_ = filtFactor * varRtt_ + (1 - filtFactor) * (rttMs - avgRtt_) * (rttMs - avgRtt_);
  maxRtt_ = std::max(rttMs, maxRtt_);
  if (!JumpDetection(rttMs)) {
    // A possible jump is being collected: it must not move the averages yet.
    avgRtt_ = oldAvg;
    varRtt_ = oldVar;
  } else {
    DriftDetection(rttMs);
  }
  Trace::Write(kTraceDebug, kTraceVideoCoding, (moduleId_ << 16) + receiverId_,
               "RttFilter Update: sample=%u avgRtt=%f varRtt=%f maxRtt=%u", rttMs, avgRtt_, varRtt_, maxRtt_);
}

bool RttFilter::JumpDetection(uint32_t rttMs) {
  const double diff = avgRtt_ - rttMs;
  if (std::fabs(diff) <= jumpStdDevs_ * std::sqrt(varRtt_)) {
    jumpCount_ = 0;
    return true;
  }
  const int32_t sign = diff >= 0 ? 1 : -1;
  const int32_t countSign = jumpCount_ >= 0 ? 1 : -1;
  // The sign of the count is the direction, negative for samples above the mean. A sample on the
  // other side starts the run again.
  if (sign != countSign) jumpCount_ = 0;
  if (std::abs(jumpCount_) < kDetectThreshold) {
    jumpBuf_[std::abs(jumpCount_)] = rttMs;
    jumpCount_ += sign;
  }
  if (std::abs(jumpCount_) >= kDetectThreshold) {
    ShortRttFilter(jumpBuf_, static_cast<uint32_t>(std::abs(jumpCount_)));
    // The next sample is weighted 1/6 against 5/6, as if the mean had been built from just the
    // five buffered samples.
    filtFactCount_ = kDetectThreshold + 1;
    jumpCount_ = 0;
    Trace::Write(kTraceDebug, kTraceVideoCoding, (moduleId_ << 16) + receiverId_, "Detected an RTT jump");
    return true;
  }
  return false;
}

bool RttFilter::DriftDetection(uint32_t rttMs) {
  // With a standard deviation of 10 ms, a mean more than 35 ms below the maximum counts towards a
  // drift.
  if (maxRtt_ - avgRtt_ > driftStdDevs_ * std::sqrt(varRtt_)) {
    if (driftCount_ < kDetectThreshold) {
      driftBuf_[driftCount_] = rttMs;
      ++driftCount_;
    }
    if (driftCount_ >= kDetectThreshold) {
      ShortRttFilter(driftBuf_, static_cast<uint32_t>(driftCount_));
      filtFactCount_ = kDetectThreshold + 1;
      driftCount_ = 0;
      Trace::Write(kTraceDebug, kTraceVideoCoding, (moduleId_ << 16) + receiverId_, "Detected an RTT drift");
    }
  } else {
    driftCount_ = 0;
  }
  return true;
}

void RttFilter::ShortRttFilter(const uint32_t* buf, uint32_t length) {
  if (length == 0) return;
  double sum = 0;
  maxRtt_ = 0;
  for (uint32_t i = 0; i < length; ++i) {
    sum += buf[i];
    maxRtt_ = std::max(maxRtt_, buf[i]);
  }
  avgRtt_ = sum / length;
}

uint32_t RttFilter::RttMs() const { return static_cast<uint32_t>(maxRtt_ + 0.5); }

}  // namespace vox
