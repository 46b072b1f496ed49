#include "engine/video/receive_time_estimator.h"

#include <algorithm>
#include <cmath>

#include "engine/voice/trace.h"

namespace vox {

namespace {

// Shared or exclusive hold of a lock that may be missing (creation failed).
class SharedHold {
 public:
  explicit SharedHold(RWLock* lock) : lock_(lock) {
    if (lock_) lock_->AcquireShared();
  }
  ~SharedHold() {
    if (lock_) lock_->ReleaseShared();
  }

 private:
  RWLock* lock_;
};

}  // namespace

bool ReceiveTimeChangeDetector::Update(double residual, int32_t traceId) {
  residual = std::clamp(residual, -kAccMaxError, kAccMaxError);
  accumulatorPos_ = std::max(accumulatorPos_ + residual - kAccDrift, 0.0);
  accumulatorNeg_ = std::min(accumulatorNeg_ + residual + kAccDrift, 0.0);
  if (accumulatorPos_ > kAlarmThreshold || accumulatorNeg_ < -kAlarmThreshold) {
    if (traceId >= 0)
      Trace::Write(kTraceDebug, kTraceVideoCoding, traceId, "g1=%f g2=%f alarm=1", accumulatorPos_, accumulatorNeg_);
    accumulatorPos_ = accumulatorNeg_ = 0;
    return true;
  }
  if (traceId >= 0)
    Trace::Write(kTraceDebug, kTraceVideoCoding, traceId, "g1=%f g2=%f alarm=0", accumulatorPos_, accumulatorNeg_);
  return false;
}

ReceiveTimeEstimator::ReceiveTimeEstimator(VideoCodingClock* clock, int32_t moduleId, int32_t id)
    : lock_(RWLock::Create()), moduleId_(moduleId), id_(id), clock_(clock) {
  Reset();
}

ReceiveTimeEstimator::~ReceiveTimeEstimator() = default;

void ReceiveTimeEstimator::Reset(int64_t nowMs) {
  if (lock_) lock_->AcquireExclusive();
  ResetLocked(nowMs);
  if (lock_) lock_->ReleaseExclusive();
}

void ReceiveTimeEstimator::ResetLocked(int64_t nowMs) {
  startMs_ = nowMs < 0 ? clock_->NowMs() : nowMs;
  prevMs_ = startMs_;
  w_[0] = 90.0;
  w_[1] = 0;
  p_[0][0] = 1;
  p_[0][1] = 0;
  p_[1][0] = 0;
  p_[1][1] = p11Reset_;
  firstTimestamp_ = 0;
  wrapArounds_ = 0;
  prevTimestamp_ = 0;
  firstAfterReset_ = true;
  packetCount_ = 0;
  detector_.Reset();
}

void ReceiveTimeEstimator::Update(int64_t nowMs, uint32_t timestamp, bool trace) {
  if (lock_) lock_->AcquireExclusive();
  if (nowMs - prevMs_ > 10000) {
    // Ten seconds without a frame: the old line no longer holds. The reset
    // is made with the lock released, like any other caller's.
    if (lock_) lock_->ReleaseExclusive();
    Reset();
    if (lock_) lock_->AcquireExclusive();
  } else {
    prevMs_ = nowMs;
  }
  const double t = static_cast<double>(nowMs - startMs_);

  const int32_t wrapsBefore = wrapArounds_;
  if (timestamp < prevTimestamp_ && static_cast<int32_t>(timestamp - prevTimestamp_) > 0)
    ++wrapArounds_;
  else if (timestamp >= prevTimestamp_ && static_cast<int32_t>(prevTimestamp_ - timestamp) > 0)
    --wrapArounds_;
  const int32_t k = wrapArounds_ - wrapsBefore;
  prevTimestamp_ = timestamp;

  if (firstAfterReset_) {
    firstTimestamp_ = timestamp;
    w_[1] = -w_[0] * t;
    firstAfterReset_ = false;
  }
  w_[1] -= static_cast<double>(k) * 4294967295.0;

  const double residual =
      static_cast<double>(timestamp) - static_cast<double>(firstTimestamp_) - t * w_[0] - w_[1];
  if (detector_.Update(residual, trace ? TraceId() : -1) && packetCount_ >= startUpDelay_) p_[1][1] = p11Reset_;

  double k0 = p_[0][0] * t + p_[0][1];
  double k1 = p_[1][0] * t + p_[1][1];
  const double tpt = lambda_ + t * k0 + k1;
  // The covariance stays positive, so this is at least lambda; a degenerate
  // value leaves the line as it is rather than dividing by nothing.
  if (std::fabs(tpt) >= 1e-9) {
    k0 /= tpt;
    k1 /= tpt;
    w_[0] += k0 * residual;
    w_[1] += k1 * residual;
    const double p00 = p_[0][0], p01 = p_[0][1], p10 = p_[1][0], p11 = p_[1][1];
    p_[0][0] = (p00 - (k0 * t * p00 + k0 * p10)) / lambda_;
    p_[0][1] = (p01 - (k0 * t * p01 + k0 * p11)) / lambda_;
    p_[1][0] = (p10 - (k1 * t * p00 + k1 * p10)) / lambda_;
    p_[1][1] = (p11 - (k1 * t * p01 + k1 * p11)) / lambda_;
  }
  if (packetCount_ < startUpDelay_) ++packetCount_;
  if (trace)
    Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "w[0]=%f w[1]=%f ts=%u tMs=%u", w_[0], w_[1], timestamp,
                 static_cast<uint32_t>(nowMs - startMs_));
  if (lock_) lock_->ReleaseExclusive();
}

int64_t ReceiveTimeEstimator::ExtrapolateLocalTime(uint32_t timestamp) const {
  SharedHold hold(lock_.get());
  if (packetCount_ == 0) return -1;
  if (packetCount_ < startUpDelay_) {
    // Too few frames for the line: assume the nominal 90 ticks per ms.
    const uint32_t ticks = timestamp - prevTimestamp_;
    return prevMs_ + static_cast<int64_t>(static_cast<double>(ticks) / 90.0 + 0.5);
  }
  if (w_[0] < 0.001) return startMs_;
  // A timestamp on the other side of a wrap than the last one learnt is
  // moved by one wrap, as Update would move the line for it; otherwise a
  // frame just past the wrap would map some thirteen hours away.
  double unwrapped = static_cast<double>(timestamp);
  if (timestamp < prevTimestamp_ && static_cast<int32_t>(timestamp - prevTimestamp_) > 0)
    unwrapped += 4294967295.0;
  else if (timestamp >= prevTimestamp_ && static_cast<int32_t>(prevTimestamp_ - timestamp) > 0)
    unwrapped -= 4294967295.0;
  const double ms =
      static_cast<double>(startMs_) + (unwrapped - static_cast<double>(firstTimestamp_) - w_[1]) / w_[0] + 0.5;
  return static_cast<int64_t>(ms);
}

}  // namespace vox
