/*
 * Decides from encoder statistics and picture content when the video should give up or regain
 * picture size or frame rate. Initialize sets the native format, UpdateRates and UpdateEncodedSize
 * then add up rates and a model buffer, and SelectResolution turns the sums into averages, an
 * encoder state and a content class. It first tries to undo the newest recorded reduction and
 * otherwise considers a further one, keeping a history and accumulated factors for both
 * directions. The result is written to a ResolutionScale the selector owns. Averaging of content
 * metrics and an FEC adjustment that shares the content classes sit beside it.
 */
#include "engine/video/qm_select.h"

#include <cmath>
#include <cstdlib>

namespace vox {

namespace {

constexpr int32_t kImageTypes = 9;
// The position in this table is the image type, which also indexes kMaxRateByImageType, so the two
// must keep the same order.
constexpr uint32_t kImageSize[kImageTypes] = {25344, 57024, 76800, 101376, 172800, 307200, 518400, 921600, 2073600};
// Reduction per side, not per area: 4/3 on both sides divides the pixel count by 16/9.
constexpr float kSpatialFactor[3] = {1.0f, 4.0f / 3.0f, 2.0f};
constexpr float kTemporalFactor[3] = {1.0f, 1.5f, 2.0f};
constexpr float kFrameRateFactor[4] = {0.5f, 0.7f, 0.85f, 1.0f};
constexpr float kMaxRateByImageType[kImageTypes] = {0, 50, 125, 200, 280, 400, 700, 1000, 1500};
// The row depends on whether the image type is above 5, the column is the content class. The value
// is the share of the maximum rate at which a reduction becomes due.
constexpr float kTransitionScale[2][9] = {{0.4f, 0.5f, 0.4f, 0.6f, 0.6f, 0.6f, 0.5f, 0.5f, 0.5f},
                                          {0.4f, 0.5f, 0.4f, 0.6f, 0.6f, 0.6f, 0.5f, 0.5f, 0.5f}};
// Spatial step by (rate class, content class): 1 none, 2 three quarters,
// 4 one half.
constexpr uint8_t kSpatialTable[3][9] = {
    {1, 1, 1, 4, 1, 4, 4, 1, 2}, {1, 1, 1, 2, 1, 2, 2, 1, 2}, {1, 1, 1, 2, 1, 2, 2, 1, 2}};
// Temporal step by (rate class, content class): 1 none, 2 one half,
// 3 two thirds.
constexpr uint8_t kTemporalTable[3][9] = {
    {3, 2, 2, 1, 3, 1, 1, 2, 1}, {3, 3, 3, 1, 3, 1, 1, 3, 1}, {1, 3, 3, 1, 3, 1, 1, 3, 1}};
// Largest pixel count that takes no spatial step.
constexpr uint32_t kMinSpatialPixels = 25344;
// The spatial limit counts pixels, the temporal one frames, and the total is their product.
constexpr float kMaxSpatialDown = 8.0f;
constexpr float kMaxTemporalDown = 3.0f;
constexpr float kMaxTotalDown = 9.0f;
constexpr float kMinFrameRateForTemporal = 8.0f;

int32_t SpatialFromTable(uint8_t v) {
  return v == 2 ? kQmSpatialThreeQuarter : v == 4 ? kQmSpatialHalf : kQmSpatialNone;
}

int32_t TemporalFromTable(uint8_t v) {
  return v == 2 ? kQmTemporalHalf : v == 3 ? kQmTemporalTwoThirds : kQmTemporalNone;
}

uint16_t ScaledDimension(float factor, uint16_t dim) {
  const float v = factor * static_cast<float>(dim);
  // The negated test also catches NaN. Together with the upper bound it keeps the cast in range,
  // since converting a float that does not fit uint16_t is undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<uint16_t>(v);
}

}  // namespace

// ---- content metrics ----

int32_t ContentMetricsProcessor::Reset() {
  recursiveAvg_ = ContentMetrics();
  uniformAvg_ = ContentMetrics();
  frameCountUniformAvg_ = 0;
  avgMotionLevel_ = 0.0f;
  avgSpatialLevel_ = 0.0f;
  return 0;
}

void ContentMetricsProcessor::UpdateFrameRate(uint32_t frameRate) {
  // Zero would divide by zero, so the previous factor stays. The factor works out as 0.1 /
  // frameRate: at 30 frames per second a new frame weighs 1/300, a memory of about ten seconds.
  if (frameRate == 0) return;
  recursiveAvgFactor_ = 1000.0f / (static_cast<float>(frameRate) * 10000.0f);
}

int32_t ContentMetricsProcessor::UpdateContentData(const ContentMetrics* metrics) {
  if (!metrics) return 0;
  const float f = recursiveAvgFactor_;
  recursiveAvg_.motionMagnitude = (1.0f - f) * recursiveAvg_.motionMagnitude + f * metrics->motionMagnitude;
  recursiveAvg_.spatialPredErr = (1.0f - f) * recursiveAvg_.spatialPredErr + f * metrics->spatialPredErr;
  recursiveAvg_.spatialPredErrH = (1.0f - f) * recursiveAvg_.spatialPredErrH + f * metrics->spatialPredErrH;
  recursiveAvg_.spatialPredErrV = (1.0f - f) * recursiveAvg_.spatialPredErrV + f * metrics->spatialPredErrV;
  ++frameCountUniformAvg_;
  avgMotionLevel_ += metrics->motionMagnitude;
  avgSpatialLevel_ += metrics->spatialPredErr;
  return 0;
}

const ContentMetrics* ContentMetricsProcessor::ShortTermAvgData() {
  // Without frames there is no average, and null says so. Otherwise the result points into this
  // object and the next call overwrites it.
  if (frameCountUniformAvg_ == 0) return nullptr;
  const float n = static_cast<float>(frameCountUniformAvg_);
  uniformAvg_.motionMagnitude = avgMotionLevel_ / n;
  uniformAvg_.spatialPredErr = avgSpatialLevel_ / n;
  return &uniformAvg_;
}

void ContentMetricsProcessor::ResetShortTermAvgData() {
  // Starts a new uniform window; the recursive average runs on undisturbed.
  frameCountUniformAvg_ = 0;
  avgMotionLevel_ = 0.0f;
  avgSpatialLevel_ = 0.0f;
}

// ---- shared base ----

int32_t QualityModeBase::ImageType(uint16_t width, uint16_t height) {
  // Widening before the multiplication matters: two uint16_t values would multiply as int, which
  // the largest sizes overflow.
  const uint32_t pixels = static_cast<uint32_t>(width) * height;
  int32_t best = 0;
  uint32_t bestDiff = UINT32_MAX;
  for (int32_t i = 0; i < kImageTypes; ++i) {
    if (pixels == kImageSize[i]) return i;
    const uint32_t diff = pixels > kImageSize[i] ? pixels - kImageSize[i] : kImageSize[i] - pixels;
    // The nearest size wins, and a tie keeps the smaller one. 640x360 has 230400 pixels, 57600
    // from entry 4 and 76800 from entry 5, so it becomes type 4.
    if (diff < bestDiff) {
      bestDiff = diff;
      best = i;
    }
  }
  return best;
}

int32_t QualityModeBase::FrameRateLevel(float frameRate) {
  // Each bound belongs to the lower level, so exactly 15 gives 1. The level indexes
  // kFrameRateFactor.
  if (frameRate <= 10.0f) return 0;
  if (frameRate <= 15.0f) return 1;
  if (frameRate <= 25.0f) return 2;
  return 3;
}

void QualityModeBase::ResetContent() {
  aspectRatio_ = 1.0f;
  motion_ = QmLevelValue();
  spatial_ = QmLevelValue();
  contentClass_ = 0;
}

void QualityModeBase::ComputeContentClass() {
  // Without metrics the motion value keeps its last reading, while the spatial value drops to
  // zero.
  if (contentMetrics_) motion_.value = contentMetrics_->motionMagnitude;
  motion_.level = motion_.value < 0.03f ? kQmLow : motion_.value > 0.075f ? kQmHigh : kQmDefault;

  spatial_.value = 0.0f;
  if (contentMetrics_) {
    spatial_.value = (contentMetrics_->spatialPredErr + contentMetrics_->spatialPredErrH +
                      contentMetrics_->spatialPredErrV) / 3.0f;
  }
  // Larger pictures predict better; their thresholds are lower.
  const float s = imageType_ > 5 ? 0.9f : 1.0f;
  // For image types above 5 the bounds shrink to 0.0315 and 0.018, so an average error of 0.033
  // counts as high there but as default on a smaller picture.
  spatial_.level = spatial_.value > 0.035f * s ? kQmHigh : spatial_.value < 0.02f * s ? kQmLow : kQmDefault;
  // Combines the two levels into the column used by the transition, spatial and temporal tables.
  contentClass_ = static_cast<uint8_t>(3 * motion_.level + spatial_.level);
}

// ---- selector ----

QualityModeSelector::QualityModeSelector() : scale_(new ResolutionScale) { Reset(); }

QualityModeSelector::~QualityModeSelector() { delete scale_; }

int32_t QualityModeSelector::Initialize(float bitrate, float userFrameRate, uint16_t width, uint16_t height,
                                        int32_t numLayers) {
  if (userFrameRate == 0.0f || width == 0 || height == 0) return kErrorParameter;
  // Reset has to come first, because it clears the rates and the layer count that the following
  // lines fill in.
  Reset();
  targetBitrate_ = bitrate;
  incomingFrameRate_ = userFrameRate;
  UpdateCodecParameters(userFrameRate, width, height);
  nativeWidth_ = width;
  nativeHeight_ = height;
  nativeFrameRate_ = userFrameRate;
  numLayers_ = numLayers;
  // The model buffer starts with half a second of data at the target rate, in kilobits.
  bufferLevel_ = 0.5f * targetBitrate_;
  perFrameBandwidth_ = targetBitrate_ / userFrameRate;
  initialised_ = true;
  return 0;
}

void QualityModeSelector::Reset() {
  targetBitrate_ = 0.0f;
  incomingFrameRate_ = 0.0f;
  perFrameBandwidth_ = 0.0f;
  bufferLevel_ = 0.0f;
  sumTargetRate_ = sumIncomingFrameRate_ = sumRateMismatch_ = sumRateMismatchSign_ = sumPacketLoss_ = 0.0f;
  frameCount_ = lowBufferCount_ = updateRateCount_ = 0;
  avgTargetRate_ = avgIncomingFrameRate_ = avgRatioBufferLow_ = 0.0f;
  avgRateMismatch_ = avgRateMismatchSign_ = avgPacketLoss_ = 0.0f;
  encoderState_ = kStable;
  action_ = QmAction();
  stateDecFactorSpatial_ = 1.0f;
  stateDecFactorTemporal_ = 1.0f;
  for (QmAction& a : downActionHistory_) a = QmAction();
  numLayers_ = 1;
  ResetQM();
}

void QualityModeSelector::ResetQM() { ResetContent(); }

void QualityModeSelector::ResetRates() {
  sumTargetRate_ = sumIncomingFrameRate_ = sumRateMismatch_ = sumRateMismatchSign_ = sumPacketLoss_ = 0.0f;
  frameCount_ = lowBufferCount_ = updateRateCount_ = 0;
  // The buffer restarts half full together with the sums. The averages of the last selection and
  // the reduction history are kept.
  bufferLevel_ = 0.5f * targetBitrate_;
}

void QualityModeSelector::UpdateCodecParameters(float frameRate, uint16_t width, uint16_t height) {
  userFrameRate_ = frameRate;
  width_ = width;
  height_ = height;
  imageType_ = ImageType(width, height);
}

void QualityModeSelector::UpdateEncodedSize(int32_t bytes, int32_t /*frameType*/) {
  ++frameCount_;
  // Each frame adds its share of the target and removes its real size. At 500 kbit/s and 25 frames
  // per second the share is 20 kbit, so frames of 5000 bytes (40 kbit) drain 20 each. Starting at
  // 250, the twelfth such frame leaves 10, below the limit of 25, and is the first counted as low.
  bufferLevel_ += perFrameBandwidth_ - static_cast<float>(bytes) * 8.0f / 1000.0f;
  if (bufferLevel_ <= 0.05f * targetBitrate_) ++lowBufferCount_;
}

void QualityModeSelector::UpdateRates(float targetBitrate, float encoderSentRate, float incomingFrameRate,
                                      uint8_t packetLoss) {
  // The sums must use the old target before it is replaced below: the sent rate is measured
  // against the target that was in force until now.
  sumTargetRate_ += targetBitrate_;
  ++updateRateCount_;
  sumPacketLoss_ += static_cast<float>(packetLoss) / 255.0f;
  const float diff = targetBitrate_ - encoderSentRate;
  if (targetBitrate_ > 0.0f) sumRateMismatch_ += std::fabs(diff) / targetBitrate_;
  // The sign is positive when the encoder sent less than its target and negative when it sent
  // more. Averaged, it shows whether the mismatch is one-sided.
  sumRateMismatchSign_ += diff > 0.0f ? 1.0f : diff < 0.0f ? -1.0f : 0.0f;
  targetBitrate_ = targetBitrate;
  incomingFrameRate_ = incomingFrameRate;
  sumIncomingFrameRate_ += incomingFrameRate;
  // With no incoming frames the share is zero, so encoded frames only drain the buffer.
  perFrameBandwidth_ = incomingFrameRate > 0.0f ? targetBitrate / incomingFrameRate : 0.0f;
}

int32_t QualityModeSelector::SelectResolution(ResolutionScale** scale) {
  if (!initialised_) return kErrorNotInitialised;
  if (!contentMetrics_) {
    // Without content there is no class to look up. The reset also drops the reduction history and
    // the rates, so selection starts afresh once metrics arrive.
    Reset();
    *scale = scale_;
    return 0;
  }
  ComputeContentClass();

  avgRatioBufferLow_ = frameCount_ > 0 ? static_cast<float>(lowBufferCount_) / static_cast<float>(frameCount_) : 0.0f;
  // With no rate update since the sums were cleared, the earlier averages stay and are only pulled
  // toward the latest values below.
  if (updateRateCount_ > 0) {
    const float n = static_cast<float>(updateRateCount_);
    avgRateMismatch_ = sumRateMismatch_ / n;
    avgRateMismatchSign_ = sumRateMismatchSign_ / n;
    avgTargetRate_ = sumTargetRate_ / n;
    avgIncomingFrameRate_ = sumIncomingFrameRate_ / n;
    avgPacketLoss_ = sumPacketLoss_ / n;
  }
  // Lean toward the latest values.
  avgTargetRate_ = 0.7f * avgTargetRate_ + 0.3f * targetBitrate_;
  avgIncomingFrameRate_ = 0.7f * avgIncomingFrameRate_ + 0.3f * incomingFrameRate_;
  // Each temporal layer beyond the first halves the rate that is judged: 30 frames per second in
  // three layers count as 7.5, which is level 0.
  frameRateLevel_ = FrameRateLevel(avgIncomingFrameRate_ / std::ldexp(1.0f, numLayers_ > 1 ? numLayers_ - 1 : 0));

  encoderState_ = kStable;
  // Stressed means that over 30% of the frames found the buffer low, or that the encoder missed
  // its target by more than half and nearly always upward. Sending 800 for a target of 500 is a
  // mismatch of 0.6 with sign -1. The easy state is the same miss downward.
  if (avgRatioBufferLow_ > 0.3f || (avgRateMismatch_ > 0.5f && avgRateMismatchSign_ < -0.75f))
    encoderState_ = kStressedEncoding;
  else if (avgRateMismatch_ > 0.5f && avgRateMismatchSign_ > 0.75f)
    encoderState_ = kEasyEncoding;

  scale_->codecWidth = width_;
  scale_->codecHeight = height_;
  scale_->frameRate = userFrameRate_;
  // Factors of one and cleared flags mean no change. They must be set before the decision, because
  // both directions may return without touching them.
  scale_->spatialWidthFact = scale_->spatialHeightFact = scale_->temporalFact = 1.0f;
  scale_->changeSpatial = scale_->changeTemporal = false;
  action_ = QmAction();
  *scale = scale_;

  // Only a recorded reduction can be undone, and a step up ends the call, so one call never moves
  // both ways.
  if (downActionHistory_[0].spatial != kQmSpatialNone || downActionHistory_[0].temporal != kQmTemporalNone) {
    if (GoingUp()) return 0;
  }
  GoingDown();
  return 0;
}

float QualityModeSelector::TransitionRate(float fw, float fh, float ft, float scale) const {
  // Rates the picture as it would be after the step. A 640x480 picture at 30 frames per second in
  // content class 3 has a transition rate of 1.0 * 400 * 0.6 = 240. Enlarged by 4/3 it becomes
  // 853x640, nearest to type 6, and the rate is 700 * 0.6 = 420.
  const int32_t type = ImageType(ScaledDimension(fw, width_), ScaledDimension(fh, height_));
  int32_t level = FrameRateLevel(ft * avgIncomingFrameRate_);
  // Undoing the only temporal step returns to the native frame rate.
  if (downActionHistory_[1].temporal == kQmTemporalNone && ft > 1.0f) level = FrameRateLevel(nativeFrameRate_);
  const float maxRate = kFrameRateFactor[level] * kMaxRateByImageType[type];
  return scale * kTransitionScale[type > 5 ? 1 : 0][contentClass_] * maxRate;
}

bool QualityModeSelector::UpAllowed(float fw, float fh, float ft) const {
  if (encoderState_ == kEasyEncoding) return true;
  // Going up needs 1.25 times the rate at which going down starts, 525 for a transition rate of
  // 420. The gap keeps the size from swinging back and forth, and a stressed encoder never goes
  // up.
  return encoderState_ == kStable && avgTargetRate_ > TransitionRate(fw, fh, ft, 1.25f);
}

bool QualityModeSelector::GoingUp() {
  const QmAction last = downActionHistory_[0];
  // A one-half step is undone in two stages, three quarters each.
  const float fs = last.spatial == kQmSpatialHalf ? 1.5f : kSpatialFactor[last.spatial];
  const float ft = kTemporalFactor[last.temporal];
  const bool hasSpatial = last.spatial != kQmSpatialNone;
  const bool hasTemporal = last.temporal != kQmTemporalNone;
  QmAction up;
  // Undoing both parts at once is tried first. Only if the rate cannot carry that are the parts
  // judged one by one.
  if (hasSpatial && hasTemporal && UpAllowed(fs, fs, ft)) {
    up = last;
  } else {
    const bool spatialOk = hasSpatial && UpAllowed(fs, fs, 1.0f);
    const bool temporalOk = hasTemporal && UpAllowed(1.0f, 1.0f, ft);
    if (spatialOk && temporalOk) {
      // Each part is affordable alone but not both together, so the one with the larger
      // accumulated reduction is restored. On a tie the frame rate goes first.
      if (stateDecFactorSpatial_ > stateDecFactorTemporal_)
        up.spatial = last.spatial;
      else
        up.temporal = last.temporal;
    } else if (spatialOk) {
      up.spatial = last.spatial;
    } else if (temporalOk) {
      up.temporal = last.temporal;
    } else {
      return false;
    }
  }
  ApplyUp(up);
  return true;
}

void QualityModeSelector::GoingDown() {
  const float t = TransitionRate(1.0f, 1.0f, 1.0f, 1.0f);
  const float maxRate = kFrameRateFactor[frameRateLevel_] * kMaxRateByImageType[imageType_];
  if (!(avgTargetRate_ < t || (encoderState_ == kStressedEncoding && avgTargetRate_ < maxRate))) return;
  // Class 2 is reached only by a stressed encoder, since otherwise the rate must be below t to get
  // here. With t at 240 and a maximum of 400, a rate of 100 gives class 0, 200 gives class 1 and a
  // stressed 300 gives class 2.
  const int32_t rateClass = avgTargetRate_ < 0.5f * t ? 0 : avgTargetRate_ >= t ? 2 : 1;
  QmAction a;
  a.spatial = SpatialFromTable(kSpatialTable[rateClass][contentClass_]);
  a.temporal = TemporalFromTable(kTemporalTable[rateClass][contentClass_]);

  // Moderate texture with little motion at a high frame rate: the frame
  // rate gives way first.
  if (spatial_.level == kQmDefault && motion_.level != kQmHigh && a.spatial != kQmSpatialNone &&
      frameRateLevel_ == 3) {
    a = QmAction();
    a.temporal = kQmTemporalTwoThirds;
  }
  // Still, flat content at a low frame rate: the picture size gives way.
  if (motion_.level == kQmLow && spatial_.level == kQmLow && frameRateLevel_ <= 1 &&
      a.temporal != kQmTemporalNone) {
    a = QmAction();
    a.spatial = kQmSpatialThreeQuarter;
  }
  // After a one-half step the frame rate goes next.
  if (a.spatial != kQmSpatialNone && downActionHistory_[0].spatial == kQmSpatialHalf && frameRateLevel_ != 0) {
    a = QmAction();
    a.temporal = kQmTemporalTwoThirds;
  }
  // With more than two temporal layers the frame rate is the layers' own.
  if (numLayers_ > 2) {
    if (a.temporal != kQmTemporalNone) a.spatial = kQmSpatialThreeQuarter;
    a.temporal = kQmTemporalNone;
  }
  // The reduced picture must keep even dimensions.
  if (a.spatial == kQmSpatialThreeQuarter && ((width_ * 3 / 4) % 2 != 0 || (height_ * 3 / 4) % 2 != 0)) {
    a = QmAction();
    a.temporal = kQmTemporalTwoThirds;
  } else if (a.spatial == kQmSpatialHalf && ((width_ / 2) % 2 != 0 || (height_ / 2) % 2 != 0)) {
    a = QmAction();
    a.temporal = kQmTemporalTwoThirds;
  }
  // The parity rule may have brought back a temporal step, so the layer rule applies again. With
  // more than two layers and no even size, nothing changes.
  if (numLayers_ > 2) a.temporal = kQmTemporalNone;
  if (a.spatial == kQmSpatialNone && a.temporal == kQmTemporalNone) return;
  ApplyDown(a);
}

void QualityModeSelector::ConstrainDown(QmAction* a) const {
  // The side factor is squared because the limit is on area. After a one-half step (area 4), three
  // quarters gives 7.11 and passes, while another half gives 16 and is refused.
  const float newSpatial = stateDecFactorSpatial_ * kSpatialFactor[a->spatial] * kSpatialFactor[a->spatial];
  const float newTemporal = stateDecFactorTemporal_ * kTemporalFactor[a->temporal];
  const uint32_t pixels = static_cast<uint32_t>(width_) * height_;
  if (a->spatial != kQmSpatialNone && (pixels <= kMinSpatialPixels || newSpatial > kMaxSpatialDown))
    a->spatial = kQmSpatialNone;
  if (a->temporal != kQmTemporalNone &&
      (avgIncomingFrameRate_ <= kMinFrameRateForTemporal || newTemporal > kMaxTemporalDown))
    a->temporal = kQmTemporalNone;
  const float total = stateDecFactorSpatial_ * kSpatialFactor[a->spatial] * kSpatialFactor[a->spatial] *
                      stateDecFactorTemporal_ * kTemporalFactor[a->temporal];
  if (total > kMaxTotalDown) {
    // If the combined reduction is too large, only one part is dropped, the spatial one first. At
    // area 4 a three-quarter step with a two-thirds frame rate gives 10.67, so the picture keeps
    // its size and the total falls to 6.
    if (a->spatial != kQmSpatialNone)
      a->spatial = kQmSpatialNone;
    else
      a->temporal = kQmTemporalNone;
  }
}

void QualityModeSelector::ApplyDown(QmAction a) {
  ConstrainDown(&a);
  if (a.spatial == kQmSpatialThreeQuarter) {
    // Two three-quarter steps make one half step from the earlier size.
    int32_t earlier = -1;
    for (int32_t i = 0; i < kHistorySize; ++i) {
      if (downActionHistory_[i].spatial == kQmSpatialThreeQuarter) {
        earlier = i;
        break;
      }
    }
    if (earlier >= 0) {
      constexpr float kThreeQuarterArea = 16.0f / 9.0f;
      // The earlier step is taken out of the accumulated area so that ConstrainDown judges the
      // half step as its replacement. If the half step is refused, the area is put back below.
      stateDecFactorSpatial_ /= kThreeQuarterArea;
      QmAction half = a;
      half.spatial = kQmSpatialHalf;
      ConstrainDown(&half);
      if (half.spatial == kQmSpatialHalf) {
        a = half;
        RemoveHistory(earlier);
        // The half step counts from the size before the earlier step. 640x480 already reduced to
        // 480x360 is set back to 640x480 here, and the new size becomes 320x240.
        width_ = static_cast<uint16_t>(static_cast<float>(width_) * 4.0f / 3.0f);
        height_ = static_cast<uint16_t>(static_cast<float>(height_) * 4.0f / 3.0f);
      } else {
        stateDecFactorSpatial_ *= kThreeQuarterArea;
      }
    }
  }
  // The limits may have removed everything; the scale then still says no change and the history
  // stays as it is.
  if (a.spatial == kQmSpatialNone && a.temporal == kQmTemporalNone) return;
  scale_->spatialWidthFact = kSpatialFactor[a.spatial];
  scale_->spatialHeightFact = kSpatialFactor[a.spatial];
  scale_->temporalFact = kTemporalFactor[a.temporal];
  // The history must be updated before SetCodecResolution, which reads the newest entry to choose
  // the frame rate.
  PushHistory(a);
  action_ = a;
  SetCodecResolution(a);
  stateDecFactorSpatial_ *= scale_->spatialWidthFact * scale_->spatialHeightFact;
  stateDecFactorTemporal_ *= scale_->temporalFact;
}

void QualityModeSelector::ApplyUp(QmAction a) {
  // Factors below one enlarge. A one-half step goes back by 1.5 per side, taking the area from 4
  // to 1.78, exactly that of the three-quarter step left in the history.
  const float fs = a.spatial == kQmSpatialHalf ? 1.0f / 1.5f : 1.0f / kSpatialFactor[a.spatial];
  scale_->spatialWidthFact = fs;
  scale_->spatialHeightFact = fs;
  scale_->temporalFact = 1.0f / kTemporalFactor[a.temporal];
  QmAction& newest = downActionHistory_[0];
  bool shift = false;
  if (a.spatial == kQmSpatialHalf) {
    newest.spatial = kQmSpatialThreeQuarter;
  } else if (a.spatial != kQmSpatialNone) {
    newest.spatial = kQmSpatialNone;
    shift = true;
  }
  if (a.temporal != kQmTemporalNone) {
    newest.temporal = kQmTemporalNone;
    shift = true;
  }
  // An entry leaves the history only when both its parts are undone. A partly undone one stays
  // newest and is the next to be considered. After the removal, the reference above refers to the
  // following entry.
  if (shift && newest.spatial == kQmSpatialNone && newest.temporal == kQmTemporalNone) RemoveHistory(0);
  action_ = a;
  SetCodecResolution(a);
  stateDecFactorSpatial_ *= scale_->spatialWidthFact * scale_->spatialHeightFact;
  stateDecFactorTemporal_ *= scale_->temporalFact;
}

void QualityModeSelector::SetCodecResolution(const QmAction& a) {
  if (a.spatial != kQmSpatialNone) {
    scale_->changeSpatial = true;
    // Dividing serves both directions: a factor of 2 turns 640 into 320, and 1/1.5 turns 320 into
    // 480. Adding 0.5 rounds to the nearest integer.
    scale_->codecWidth = static_cast<uint16_t>(static_cast<float>(width_) / scale_->spatialWidthFact + 0.5f);
    scale_->codecHeight = static_cast<uint16_t>(static_cast<float>(height_) / scale_->spatialHeightFact + 0.5f);
  }
  if (a.temporal != kQmTemporalNone) {
    scale_->changeTemporal = true;
    scale_->frameRate = avgIncomingFrameRate_ / scale_->temporalFact + 0.5f;
    // After an undone step, a newest entry without a temporal part selects the exact native rate
    // instead of one computed from the measured average.
    if (downActionHistory_[0].temporal == kQmTemporalNone) scale_->frameRate = nativeFrameRate_;
  }
}

void QualityModeSelector::PushHistory(const QmAction& a) {
  // Shifting starts at the end so that no entry is overwritten before it is copied. When the
  // history is full, the oldest step is forgotten.
  for (int32_t i = kHistorySize - 1; i > 0; --i) downActionHistory_[i] = downActionHistory_[i - 1];
  downActionHistory_[0] = a;
}

void QualityModeSelector::RemoveHistory(int32_t index) {
  for (int32_t i = index; i < kHistorySize - 1; ++i) downActionHistory_[i] = downActionHistory_[i + 1];
  // The last slot was copied forward and must be emptied, or the oldest step would appear twice.
  downActionHistory_[kHistorySize - 1] = QmAction();
}

// ---- robustness ----

void QualityRobustness::Reset() {
  prevTotalRate_ = 0.0f;
  prevRttTime_ = 0;
  prevPacketLoss_ = 0;
  prevCodeRateDelta_ = 0;
  ResetContent();
}

float QualityRobustness::AdjustFecFactor(uint8_t codeRateDelta, float totalRate, float /*frameRate*/,
                                         int32_t rttMs, uint8_t packetLoss) {
  // The factor is 1.0 in either case, so the FEC rate stays as given. With metrics the call also
  // refreshes the content class and remembers its inputs.
  if (!contentMetrics_) return 1.0f;
  ComputeContentClass();
  prevTotalRate_ = totalRate;
  prevRttTime_ = rttMs;
  prevPacketLoss_ = packetLoss;
  prevCodeRateDelta_ = codeRateDelta;
  return 1.0f;
}

bool QualityRobustness::SetUepProtection(uint8_t, float, uint8_t, bool) { return false; }

}  // namespace vox
