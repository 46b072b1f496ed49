// Decides when a received video frame is rendered and how long the receive
// path may wait before decoding it: the frame's RTP timestamp is mapped to
// local time and a current playout delay is added, which moves smoothly
// toward a target (jitter-buffer delay + worst decode time + render delay,
// never below a minimum total delay).
#pragma once
#include <cstdint>
#include <memory>

#include "engine/video/decode_time_filter.h"
#include "engine/video/media_optimization_types.h"
#include "engine/video/receive_time_estimator.h"
#include "engine/voice/critical_section.h"

namespace vox {

class VideoTiming {
 public:
  // Without a master the timing owns its receive time estimator; with one it
  // shares the master's.
  VideoTiming(VideoCodingClock* clock, int32_t vcmId = 0, int32_t timingId = 0, VideoTiming* masterTiming = nullptr);
  ~VideoTiming();
  VideoTiming(const VideoTiming&) = delete;
  VideoTiming& operator=(const VideoTiming&) = delete;

  // A negative nowMs means no current time.
  void Reset(int64_t nowMs = -1);
  void ResetDecodeTime();
  void SetRenderDelay(uint32_t renderDelayMs);
  void SetMinimumTotalDelay(uint32_t minTotalDelayMs);
  // The delay the jitter buffer wants.
  void SetRequiredDelay(uint32_t requiredDelayMs);
  // Moves the current delay toward the target by at most 100 ms per second
  // of video (90 kHz timestamps).
  void UpdateCurrentDelay(uint32_t frameTimestamp);
  // Grows the current delay by how late decoding started, up to the target.
  void UpdateCurrentDelay(int64_t renderTimeMs, int64_t actualDecodeTimeMs);
  int32_t StopDecodeTimer(uint32_t timestamp, int64_t decodeStartTimeMs, int64_t nowMs);
  void IncomingTimestamp(uint32_t timestamp, int64_t nowMs);
  // Local render time of the frame; -1 when its timestamp lies more than two
  // seconds ahead (the caller flushes and resets).
  int64_t RenderTimeMs(uint32_t frameTimestamp, int64_t nowMs) const;
  // How long decoding may wait for a frame to be rendered at renderTimeMs.
  uint32_t MaxWaitingTime(int64_t renderTimeMs, int64_t nowMs) const;
  uint32_t TargetVideoDelay() const;

 private:
  int32_t MaxDecodeTimeMs() const;
  uint32_t TargetDelayLocked() const;
  int32_t TraceId() const { return (vcmId_ << 16) + timingId_; }

  std::unique_ptr<CriticalSection> lock_;
  const int32_t vcmId_;
  const int32_t timingId_;
  const bool master_;
  ReceiveTimeEstimator* extrapolator_;
  DecodeTimeFilter codecTimer_;
  uint32_t renderDelayMs_ = 10;
  uint32_t minTotalDelayMs_ = 0;
  uint32_t requiredDelayMs_ = 0;
  uint32_t currentDelayMs_ = 0;
  uint32_t prevFrameTimestamp_ = 0;
};

}  // namespace vox
