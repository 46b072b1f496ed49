/*
 * Turns RTP timestamps into local render times and works out how long decoding can be put off.
 * Arrival times enter through IncomingTimestamp, decode times through StopDecodeTimer and the
 * jitter delay through SetRequiredDelay; together they form a target that the two
 * UpdateCurrentDelay methods approach, one per frame timestamp and one by measured lateness.
 * RenderTimeMs adds the resulting current delay to the extrapolated arrival time. The delays are
 * guarded by lock_, and the private helpers expect their caller to hold it.
 */
#include "engine/video/video_timing.h"

#include <algorithm>

#include "engine/voice/trace.h"

namespace vox {

namespace {
constexpr uint32_t kDefaultRenderDelayMs = 10;
constexpr int64_t kMaxEarlyMs = 2000;
}  // namespace

// With a master given, this object only borrows the estimator, so the master has to outlive it.
VideoTiming::VideoTiming(VideoCodingClock* clock, int32_t vcmId, int32_t timingId, VideoTiming* masterTiming)
    : lock_(CriticalSection::Create()),
      vcmId_(vcmId),
      timingId_(timingId),
      master_(masterTiming == nullptr),
      extrapolator_(masterTiming ? masterTiming->extrapolator_ : new ReceiveTimeEstimator(clock, vcmId, timingId)) {}

VideoTiming::~VideoTiming() {
  if (master_) delete extrapolator_;
}

// Drops the values given to SetRenderDelay and SetMinimumTotalDelay too, so a caller that needs
// them sets them again. On a timing with a master this also resets the estimator they share.
void VideoTiming::Reset(int64_t nowMs) {
  ScopedLock hold(lock_.get());
  if (nowMs < 0) nowMs = -1;
  extrapolator_->Reset(nowMs);
  codecTimer_.Reset();
  renderDelayMs_ = kDefaultRenderDelayMs;
  minTotalDelayMs_ = 0;
  requiredDelayMs_ = 0;
  currentDelayMs_ = 0;
  prevFrameTimestamp_ = 0;
}

void VideoTiming::ResetDecodeTime() { codecTimer_.Reset(); }

void VideoTiming::SetRenderDelay(uint32_t renderDelayMs) {
  ScopedLock hold(lock_.get());
  renderDelayMs_ = renderDelayMs;
}

void VideoTiming::SetMinimumTotalDelay(uint32_t minTotalDelayMs) {
  ScopedLock hold(lock_.get());
  minTotalDelayMs_ = minTotalDelayMs;
}

void VideoTiming::SetRequiredDelay(uint32_t requiredDelayMs) {
  ScopedLock hold(lock_.get());
  if (requiredDelayMs != requiredDelayMs_) {
    if (master_)
      Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "Desired jitter buffer level: %u ms", requiredDelayMs);
    requiredDelayMs_ = requiredDelayMs;
  }
}

void VideoTiming::UpdateCurrentDelay(uint32_t frameTimestamp) {
  ScopedLock hold(lock_.get());
  const uint32_t target = std::max(TargetDelayLocked(), minTotalDelayMs_);
  // Zero means no delay has been set since the start or a reset, so the target is taken in one
  // jump.
  if (currentDelayMs_ == 0) {
    currentDelayMs_ = target;
  } else if (target != currentDelayMs_) {
    int64_t diff = static_cast<int64_t>(target) - currentDelayMs_;
    int64_t maxChange;
    // Example of a wrap: from 4294963200 to 2000 is 6096 ticks, which allows 6 ms. Without a wrap,
    // 3000 ticks, one frame at 30 fps, allow 3 ms, so a delay of 50 with a target of 80 becomes
    // 53. A step below 900 ticks rounds to 0.
    if (frameTimestamp < 0xFFFF && prevFrameTimestamp_ > 0xFFFF0000) {
      // The timestamp wrapped since the previous frame.
      maxChange = (static_cast<int64_t>(frameTimestamp) + (int64_t{1} << 32) - prevFrameTimestamp_) * 100 / 90000;
    } else {
      // Unsigned: an older timestamp allows a large change, never a negative
      // one.
      maxChange = static_cast<int64_t>(((frameTimestamp - prevFrameTimestamp_) * 100u) / 90000u);
    }
    // Changes below 1 ms are postponed: the next frame is measured from the
    // same timestamp.
    if (maxChange <= 0) return;
    diff = std::clamp(diff, -maxChange, maxChange);
    currentDelayMs_ = static_cast<uint32_t>(static_cast<int64_t>(currentDelayMs_) + diff);
  }
  // Also reached when the delay already equals the target, so the next change is measured from the
  // latest frame and not from the last adjustment.
  prevFrameTimestamp_ = frameTimestamp;
}

void VideoTiming::UpdateCurrentDelay(int64_t renderTimeMs, int64_t actualDecodeTimeMs) {
  ScopedLock hold(lock_.get());
  const uint32_t target = std::max(TargetDelayLocked(), minTotalDelayMs_);
  // The bracket is the latest start that still meets the render time. For render time 1000, 20 ms
  // decoding and 10 ms rendering it is 970, so a start at 985 is 15 ms late. A current delay of 50
  // then grows to 65, or to 60 if that is the target.
  const int64_t delayedMs = actualDecodeTimeMs - (renderTimeMs - MaxDecodeTimeMs() - renderDelayMs_);
  if (delayedMs < 0) return;
  if (static_cast<int64_t>(currentDelayMs_) + delayedMs <= target)
    currentDelayMs_ += static_cast<uint32_t>(delayedMs);
  else
    currentDelayMs_ = target;
}

int32_t VideoTiming::StopDecodeTimer(uint32_t timestamp, int64_t decodeStartTimeMs, int64_t nowMs) {
  ScopedLock hold(lock_.get());
  // Read before the timer stops, so the trace shows the limit that applied before this frame's own
  // decode time was added.
  const int32_t maxDecTime = MaxDecodeTimeMs();
  const int32_t timeDiffMs = codecTimer_.StopTimer(decodeStartTimeMs, nowMs);
  if (timeDiffMs < 0)
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Codec timer error: %d", timeDiffMs);
  if (master_)
    Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "Frame decoded: timeStamp=%u decTime=%d maxDecTime=%u, at %u",
                 timestamp, timeDiffMs, static_cast<uint32_t>(maxDecTime), static_cast<uint32_t>(nowMs));
  return 0;
}

void VideoTiming::IncomingTimestamp(uint32_t timestamp, int64_t nowMs) {
  ScopedLock hold(lock_.get());
  extrapolator_->Update(nowMs, timestamp, master_);
}

int64_t VideoTiming::RenderTimeMs(uint32_t frameTimestamp, int64_t nowMs) const {
  ScopedLock hold(lock_.get());
  int64_t estimatedCompleteTimeMs = extrapolator_->ExtrapolateLocalTime(frameTimestamp);
  // With nowMs at 10000, an estimate of 12001 is refused and 12000 passes. The estimate of -1 for
  // an unknown time also passes and is replaced below.
  if (estimatedCompleteTimeMs - nowMs > kMaxEarlyMs) {
    if (master_)
      Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "Timestamp arrived 2 seconds early, reset statistics");
    return -1;
  }
  if (master_)
    Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "ExtrapolateLocalTime(%u)=%u ms", frameTimestamp,
                 static_cast<uint32_t>(estimatedCompleteTimeMs));
  // No frame seen yet: render as if it arrived now.
  if (estimatedCompleteTimeMs == -1) estimatedCompleteTimeMs = nowMs;
  const int64_t renderTimeMs = estimatedCompleteTimeMs + currentDelayMs_;
  if (renderTimeMs >= 0 && master_)
    Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(),
                 "Render frame %u at %u. Render delay %u, required delay %u, max decode time %u, min total delay %u",
                 frameTimestamp, static_cast<uint32_t>(renderTimeMs), renderDelayMs_, requiredDelayMs_,
                 static_cast<uint32_t>(MaxDecodeTimeMs()), minTotalDelayMs_);
  return renderTimeMs;
}

uint32_t VideoTiming::MaxWaitingTime(int64_t renderTimeMs, int64_t nowMs) const {
  ScopedLock hold(lock_.get());
  // A frame due at 1000, seen at 900 with 20 ms decoding and 10 ms rendering, leaves 70 ms.
  // Negative results become 0, since the cast would turn them into a very long wait.
  const int64_t waitMs = renderTimeMs - nowMs - MaxDecodeTimeMs() - renderDelayMs_;
  return waitMs < 0 ? 0 : static_cast<uint32_t>(waitMs);
}

// Leaves out the minimum total delay, which UpdateCurrentDelay applies on its own.
uint32_t VideoTiming::TargetVideoDelay() const {
  ScopedLock hold(lock_.get());
  return TargetDelayLocked();
}

// Takes no lock itself; the callers here already hold lock_.
int32_t VideoTiming::MaxDecodeTimeMs() const {
  const int32_t decodeTimeMs = codecTimer_.RequiredDecodeTimeMs();
  if (decodeTimeMs < 0) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Negative maximum decode time: %d", decodeTimeMs);
    return -1;
  }
  return decodeTimeMs;
}

uint32_t VideoTiming::TargetDelayLocked() const {
  return requiredDelayMs_ + static_cast<uint32_t>(MaxDecodeTimeMs()) + renderDelayMs_;
}

}  // namespace vox
