// What the send-side rate controller needs of the video coding module's
// interface: its clock, the client callbacks for protection and for picture
// size and frame rate, and the frame counters.
#pragma once
#include <cstdint>

#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_utility.h"

namespace vox {

// Time source of the module and its parts.
class VideoCodingClock {
 public:
  virtual ~VideoCodingClock() = default;
  virtual int64_t NowMs() const { return GetTickTimeMs64(); }
  virtual int64_t NowUs() const { return NowMs() * 1000; }
};

// Told the FEC settings for delta and key frames; reports the video, NACK
// and FEC bit rates actually sent (bit/s).
class ProtectionCallback {
 public:
  virtual ~ProtectionCallback() = default;
  virtual int32_t ProtectionRequest(const FecParameters& deltaFecParameters, const FecParameters& keyFecParameters,
                                    uint32_t* sentVideoRateBps, uint32_t* sentNackRateBps,
                                    uint32_t* sentFecRateBps) = 0;
};

// Told a new frame rate and picture size chosen by quality mode selection.
class QMSettingsCallback {
 public:
  virtual ~QMSettingsCallback() = default;
  virtual int32_t SetVideoQMSettings(uint32_t frameRate, uint32_t width, uint32_t height) = 0;
};

struct FrameCount {
  uint32_t numKeyFrames = 0;
  uint32_t numDeltaFrames = 0;
};

}  // namespace vox
