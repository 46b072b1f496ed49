/*
 * Keeps a level in kilobits that Fill raises by encoded sizes and Leak lowers once per input
 * frame. Leak then feeds the smoothed drop ratio through UpdateRatio, and DropFrame turns that
 * ratio into runs of drops and keeps, counted in dropCount_. Fill leaves the ratio alone, so a
 * large frame affects the decision only after the next Leak. SetRates resizes the bucket and may
 * scale the level.
 */
#include "engine/video/frame_dropper.h"

#include <algorithm>

#include "engine/voice/trace.h"

namespace vox {

namespace {

// Key frames are assumed one in 300 frames until measured.
constexpr float kInitialKeyFrameRatio = 1.0f / 300.0f;
constexpr float kMinKeyFrameRatio = 0.00001f;
constexpr float kDropRatioMax = 0.96f;
constexpr float kDropRatioAlpha = 0.9f;
constexpr float kDropRatioFastAlpha = 0.8f;
constexpr float kMinDropShare = 0.00001f;

}  // namespace

FrameDropper::FrameDropper(int32_t moduleId)
    : moduleId_(moduleId),
      keyFrameSizeAvgKbits_(0.9f),
      keyFrameRatio_(0.99f),
      dropRatio_(kDropRatioAlpha, kDropRatioMax) {
  Reset();
}

void FrameDropper::Reset() {
  keyFrameRatio_.Reset(0.99f);
  keyFrameRatio_.Apply(1.0f, kInitialKeyFrameRatio);
  keyFrameSizeAvgKbits_.Reset(0.9f);
  keyFrameSpreadFrames_ = 15.0f;
  keyFrameCount_ = 0;
  accumulator_ = 0.0f;
  accumulatorMax_ = 150.0f;
  targetBitRate_ = 300.0f;
  dropNext_ = false;
  dropRatio_.Reset(kDropRatioAlpha);
  dropRatio_.Apply(0.0f, 0.0f);
  dropCount_ = 0;
  windowSize_ = 0.5f;
  incomingFrameRate_ = 30.0f;
  wasBelowMax_ = true;
  enabled_ = true;
  fastMode_ = false;
  capBufferSize_ = 3.0f;
  maxTimeDrops_ = 4.0f;
}

void FrameDropper::Fill(uint32_t frameSizeBytes, bool deltaFrame) {
  if (!enabled_) return;
  float kbits = 8.0f * static_cast<float>(frameSizeBytes) / 1000.0f;
  if (!deltaFrame && !fastMode_) {
    keyFrameSizeAvgKbits_.Apply(1.0f, kbits);
    keyFrameRatio_.Apply(1.0f, 1.0f);
    // Only the excess over the average goes in now; the average is paid
    // for over the following frames.
    const float avg = keyFrameSizeAvgKbits_.Value();
    kbits = kbits > avg ? kbits - avg : 0.0f;
    // The average is paid off over half a second of frames, or over the expected key frame
    // distance if that is shorter: ratio 0.1 with a spread of 15 gives 10 frames.
    const float ratio = keyFrameRatio_.Value();
    if (ratio > kMinKeyFrameRatio && 1.0f / ratio < keyFrameSpreadFrames_)
      keyFrameCount_ = static_cast<int32_t>(1.0f / ratio + 0.5f);
    else
      keyFrameCount_ = static_cast<int32_t>(keyFrameSpreadFrames_ + 0.5f);
  } else {
    keyFrameRatio_.Apply(1.0f, 0.0f);
  }
  accumulator_ += kbits;
  accumulator_ = std::min(accumulator_, capBufferSize_ * targetBitRate_);
}

void FrameDropper::Leak(uint32_t inputFrameRate) {
  // A zero frame rate or target leaves everything as it is, so no rate
  // divides by zero and the drop ratio moves only on real input.
  if (!enabled_ || inputFrameRate == 0 || targetBitRate_ <= 0.0f) return;
  const float rate = static_cast<float>(inputFrameRate);
  keyFrameSpreadFrames_ = 0.5f * rate;
  // At 300 kbit/s and 30 frames per second the share is 10 kbit. While a key frame is being paid
  // off, its part comes out of that: an average of 60 kbit over 15 frames takes 4 and leaves a
  // drain of 6. A large average makes t negative, and the level rises.
  float t = targetBitRate_ / rate;
  if (keyFrameCount_ > 0) {
    const float ratio = keyFrameRatio_.Value();
    if (ratio > kMinKeyFrameRatio && 1.0f / ratio < keyFrameSpreadFrames_)
      t -= keyFrameSizeAvgKbits_.Value() * ratio;
    else
      t -= keyFrameSizeAvgKbits_.Value() / keyFrameSpreadFrames_;
    --keyFrameCount_;
  }
  accumulator_ -= t;
  UpdateRatio();
}

void FrameDropper::UpdateRatio() {
  // React faster when far above the bucket size.
  dropRatio_.UpdateBase(accumulator_ > 1.3f * accumulatorMax_ ? kDropRatioFastAlpha : kDropRatioAlpha);
  if (accumulator_ > accumulatorMax_) {
    // Outside fast mode only the first update above the limit forces a new pattern; later ones
    // leave the running pattern alone.
    if (wasBelowMax_ || fastMode_) dropNext_ = true;
    dropRatio_.Apply(1.0f, 1.0f);
    dropRatio_.UpdateBase(kDropRatioAlpha);
  } else {
    dropRatio_.Apply(1.0f, 0.0f);
  }
  if (accumulator_ < 0.0f) accumulator_ = 0.0f;
  wasBelowMax_ = accumulator_ < accumulatorMax_;
  Trace::Write(kTraceDebug, kTraceVideoCoding, moduleId_ << 16,
               "FrameDropper: dropRatio = %f accumulator = %f, accumulatorMax = %f",
               static_cast<double>(dropRatio_.Value()), static_cast<double>(accumulator_),
               static_cast<double>(accumulatorMax_));
}

bool FrameDropper::DropFrame() {
  if (!enabled_) return false;
  if (dropNext_) {
    // With the count back at 0, a positive ratio yields a drop at once instead of finishing the
    // old run.
    dropNext_ = false;
    dropCount_ = 0;
  }
  const float r = dropRatio_.Value();
  if (r >= 0.5f) {
    // Several dropped frames per kept one.
    const float d = std::max(1.0f - r, kMinDropShare);
    // Ratio 0.75 gives d = 0.25 and limit 3: three drops, then one keep.
    int32_t limit = static_cast<int32_t>(1.0f / d - 1.0f + 0.5f);
    // Bounds a run of drops to maxTimeDrops_ seconds of input, 20 frames at 5 frames per second.
    const int32_t maxLimit = static_cast<int32_t>(incomingFrameRate_ * maxTimeDrops_);
    limit = std::min(limit, maxLimit);
    // Negative counts come from the keeping pattern below, positive ones from this pattern;
    // flipping the sign carries the progress over when the ratio crosses 0.5.
    if (dropCount_ < 0) dropCount_ = r > 0.4f ? -dropCount_ : 0;
    if (dropCount_ < limit) {
      ++dropCount_;
      return true;
    }
    dropCount_ = 0;
    return false;
  }
  if (r > 0.0f) {
    // Several kept frames per dropped one; the drop comes when the count of
    // kept frames is back at 0.
    const float d = std::max(r, kMinDropShare);
    // Ratio 0.25 gives limit -3: a drop at count 0, keeps at -1 and -2, and a third keep at -3
    // that returns the count to 0.
    const int32_t limit = -static_cast<int32_t>(1.0f / d - 1.0f + 0.5f);
    if (dropCount_ > 0) dropCount_ = r < 0.6f ? -dropCount_ : 0;
    if (dropCount_ > limit) {
      if (dropCount_ == 0) {
        dropCount_ = -1;
        return true;
      }
      --dropCount_;
      return false;
    }
    dropCount_ = 0;
    return false;
  }
  dropCount_ = 0;
  return false;
}

void FrameDropper::SetRates(float bitRateKbps, float incomingFrameRate) {
  accumulatorMax_ = bitRateKbps * windowSize_;
  // Compares against the new limit, so accumulatorMax_ must be set first and targetBitRate_ last.
  // Going from 300 to 150 kbit/s with a level of 100 exceeds the new limit of 75 and halves the
  // level to 50.
  if (targetBitRate_ > 0.0f && bitRateKbps < targetBitRate_ && accumulator_ > accumulatorMax_) {
    // A cut in rate scales the level down with it.
    accumulator_ = bitRateKbps / targetBitRate_ * accumulator_;
  }
  targetBitRate_ = bitRateKbps;
  accumulator_ = std::min(accumulator_, capBufferSize_ * targetBitRate_);
  incomingFrameRate_ = incomingFrameRate;
}

float FrameDropper::ActualFrameRate(uint32_t inputFrameRate) const {
  const float rate = static_cast<float>(inputFrameRate);
  return enabled_ ? rate * (1.0f - dropRatio_.Value()) : rate;
}

}  // namespace vox
