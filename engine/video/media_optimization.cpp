/*
 * Turns channel reports and encoder output into an encoder rate, a drop decision and, at times, a
 * new picture format. SetTargetRates is the centre: it feeds rate, round trip and filtered loss to
 * the protection selector, learns through the callback what protection costs, and passes the
 * remainder to the frame dropper and quality selection. Input frame times and encoded sizes arrive
 * separately and are kept in two fixed histories, from which the rates are recomputed on demand.
 * Those queries therefore change state: asking for a frame rate also refreshes the
 * incomingFrameRate_ that other steps read.
 */
#include "engine/video/media_optimization.h"

#include <algorithm>

#include "engine/video/frame_dropper.h"
#include "engine/video/protection_selector.h"
#include "engine/video/qm_select.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

constexpr int64_t kFrameRateWindowMs = 2000;
constexpr int64_t kBitrateWindowMs = 1000;
constexpr int64_t kQmMinIntervalMs = 10000;
// Frame types that count as key frames (video key, video golden).
constexpr int32_t kKeyFrameType = kVideoFrameKey;
constexpr int32_t kGoldenFrameType = 5;

}  // namespace

MediaOptimization::MediaOptimization(int32_t id, VideoCodingClock* clock)
    : id_(id),
      clock_(clock),
      frameDropper_(new FrameDropper(id)),
      lossProtection_(new ProtectionSelector(clock->NowMs())),
      content_(new ContentMetricsProcessor),
      qmResolution_(new QualityModeSelector) {
  // The array has no initialiser of its own, so it must be filled before the first rate
  // calculation reads it.
  ClearFrameTimes();
}

MediaOptimization::~MediaOptimization() {
  lossProtection_->Release();
  delete frameDropper_;
  delete lossProtection_;
  delete content_;
  delete qmResolution_;
}

void MediaOptimization::ClearFrameTimes() {
  // Any value of 0 or less marks an empty slot and ends the scan in ProcessIncomingFrameRate.
  for (int64_t& t : incomingFrameTimes_) t = -1;
}

// Clears measurements and codec settings; the registered callbacks, the quality selection switch
// and the maximum payload size stay as they were.
int32_t MediaOptimization::Reset() {
  const int64_t now = clock_->NowMs();
  ClearFrameTimes();
  incomingFrameRate_ = 0.0f;
  frameDropper_->Reset();
  lossProtection_->Reset(now);
  frameDropper_->SetRates(0.0f, 0.0f);
  content_->Reset();
  qmResolution_->Reset();
  lossProtection_->UpdateFrameRate(incomingFrameRate_);
  lossProtection_->Reset(now);
  userFrameRate_ = 0.0f;
  targetBitRate_ = 0;
  codecWidth_ = 0;
  codecHeight_ = 0;
  keyFrameCount_ = 0;
  deltaFrameCount_ = 0;
  lastQmUpdateTimeMs_ = 0;
  lastChangeTimeMs_ = 0;
  for (EncodedSample& s : encodedFrameSamples_) s = EncodedSample();
  avgSentBitRateBps_ = 0.0f;
  numLayers_ = 1;
  return 0;
}

int32_t MediaOptimization::SetEncodingData(VideoCodecType sendCodecType, int32_t maxBitRate, uint32_t frameRate,
                                           uint32_t bitRate, uint16_t width, uint16_t height, int32_t numLayers) {
  // Restarts the ten-second wait, so quality selection cannot change a configuration that was only
  // just applied.
  lastChangeTimeMs_ = clock_->NowMs();
  content_->Reset();
  content_->UpdateFrameRate(frameRate);
  maxBitRate_ = maxBitRate;
  sendCodecType_ = sendCodecType;
  targetBitRate_ = bitRate;
  lossProtection_->UpdateBitRate(static_cast<float>(bitRate));
  lossProtection_->UpdateFrameRate(static_cast<float>(frameRate));
  lossProtection_->UpdateFrameSize(width, height);
  lossProtection_->UpdateNumLayers(numLayers);
  frameDropper_->Reset();
  frameDropper_->SetRates(static_cast<float>(bitRate), static_cast<float>(frameRate));
  userFrameRate_ = static_cast<float>(frameRate);
  codecWidth_ = width;
  codecHeight_ = height;
  // Quality selection gets at least one layer, while the protection selector above receives the
  // caller's number unchanged.
  numLayers_ = std::max(numLayers, 1);
  return qmResolution_->Initialize(static_cast<float>(targetBitRate_), userFrameRate_, width, height, numLayers_);
}

uint32_t MediaOptimization::SetTargetRates(uint32_t bitRate, uint8_t* fractionLost, uint32_t roundTripTimeMs) {
  // A missing loss report counts as no loss.
  const uint8_t lost = fractionLost ? *fractionLost : 0;
  const int64_t now = clock_->NowMs();
  ProtectionMethod* method = lossProtection_->SelectedMethod();
  lossProtection_->UpdateBitRate(static_cast<float>(bitRate));
  lossProtection_->UpdateRtt(static_cast<int32_t>(std::min<uint32_t>(roundTripTimeMs, INT32_MAX)));
  lossProtection_->UpdateResidualPacketLoss(static_cast<float>(lost));

  // SentFrameRate also refreshes incomingFrameRate_, which the frame dropper and quality selection
  // use further down. The floor of 1 keeps a zero frame rate away from the protection methods.
  const float frameRate = std::max(SentFrameRate(), 1.0f);
  lossProtection_->UpdateFrameRate(frameRate);
  fractionLost_ = lost;

  // The selector gets the filtered loss for choosing protection strength, while the raw value is
  // kept in fractionLost_ for quality selection.
  const uint8_t filtered = lossProtection_->FilteredLoss(now, kLossMax, lost);
  lossProtection_->UpdateLossPr(filtered);

  uint32_t overhead = 0;
  float sentVideoRateKbps = 0.0f;
  if (method) {
    method->UpdateContentMetrics(content_->ShortTermAvgData());
    // Runs after the rate, round trip, frame rate and loss updates above, so that the factors
    // handed to the callback are computed from this report.
    lossProtection_->UpdateMethod();
    // These stay 0 when no callback is registered; the total is then 0 and the encoder keeps the
    // whole rate.
    uint32_t videoRate = 0;
    uint32_t nackRate = 0;
    uint32_t fecRate = 0;
    UpdateProtectionCallback(method, &videoRate, &nackRate, &fecRate);
    // Summed as doubles, so that large 32-bit rates cannot wrap around.
    const double protection = static_cast<double>(nackRate) + fecRate;
    const double total = protection + videoRate;
    if (total != 0.0) {
      // Only the ratio of the sent rates matters, so their unit cancels out. With bitRate 1000,
      // video 600000 and protection 400000 the share is 400.5, which truncates to 400 and leaves
      // 600 for the encoder.
      const double share = static_cast<double>(bitRate) * protection / total + 0.5;
      overhead = static_cast<uint32_t>(std::min(share, static_cast<double>(bitRate)));
      // Protection never takes more than half the rate.
      overhead = std::min(overhead, bitRate / 2);
    }
    sentVideoRateKbps = static_cast<float>(videoRate) / 1000.0f;
  }

  targetBitRate_ = bitRate - overhead;
  frameDropper_->SetRates(static_cast<float>(targetBitRate_), incomingFrameRate_);

  if (enableQm_) {
    qmResolution_->UpdateRates(static_cast<float>(targetBitRate_), sentVideoRateKbps, incomingFrameRate_,
                               fractionLost_);
    if (CheckStatusForQmChange()) SelectQuality();
    // The short-term average covers the time between two calls and starts afresh here, after the
    // protection method has read it above.
    content_->ResetShortTermAvgData();
  }
  return targetBitRate_;
}

void MediaOptimization::EnableProtectionMethod(bool enable, int32_t method) {
  if (enable) {
    // The factors are recomputed at once, but only if SetMethod reports success.
    if (lossProtection_->SetMethod(method)) lossProtection_->UpdateMethod();
  } else {
    lossProtection_->RemoveMethod(method);
  }
}

int32_t MediaOptimization::RegisterProtectionCallback(ProtectionCallback* callback) {
  protectionCallback_ = callback;
  return 0;
}

int32_t MediaOptimization::RegisterVideoQMCallback(QMSettingsCallback* callback) {
  qmSettingsCallback_ = callback;
  enableQm_ = callback != nullptr;
  return 0;
}

void MediaOptimization::EnableFrameDropper(bool enable) { frameDropper_->Enable(enable); }

void MediaOptimization::UpdateIncomingFrameRate() {
  const int64_t now = clock_->NowMs();
  // Times are kept newest first, so each one moves up a slot and the oldest falls off the end.
  if (incomingFrameTimes_[0] != 0) {
    for (int32_t i = kFrameTimeHistory - 1; i > 0; --i) incomingFrameTimes_[i] = incomingFrameTimes_[i - 1];
  }
  incomingFrameTimes_[0] = now;
  ProcessIncomingFrameRate(now);
}

// Counts the earlier frames inside the window and divides by the time back to the oldest of them.
// Frames at 1000, 1100 and 1200 ms, seen at 1200, give num = 3 and a span of 200, so 2 * 1000 /
// 200 = 10 frames per second. Without an earlier frame in the window the previous rate stands,
// which QmUpdate relies on.
void MediaOptimization::ProcessIncomingFrameRate(int64_t nowMs) {
  int32_t num = 1;
  for (; num < kFrameTimeHistory - 1; ++num) {
    const int64_t t = incomingFrameTimes_[num];
    if (t <= 0 || nowMs - t > kFrameRateWindowMs) break;
  }
  if (num > 1) {
    const int64_t span = nowMs - incomingFrameTimes_[num - 1];
    // Stays in force when all counted frames carry the current time, where the division would be
    // by zero.
    incomingFrameRate_ = 1.0f;
    if (span > 0) incomingFrameRate_ = static_cast<float>(num - 1) * 1000.0f / static_cast<float>(span);
  }
}

uint32_t MediaOptimization::InputFrameRate() {
  ProcessIncomingFrameRate(clock_->NowMs());
  return static_cast<uint32_t>(incomingFrameRate_ + 0.5f);
}

bool MediaOptimization::DropFrame() {
  ProcessIncomingFrameRate(clock_->NowMs());
  // The dropper must leak for this frame interval before it is asked, because the decision depends
  // on the level that remains.
  frameDropper_->Leak(static_cast<uint32_t>(incomingFrameRate_ + 0.5f));
  return frameDropper_->DropFrame();
}

void MediaOptimization::UpdateContentData(const ContentMetrics* metrics) {
  if (!metrics) {
    // Only registering a quality callback again turns selection back on.
    enableQm_ = false;
    qmResolution_->Reset();
    return;
  }
  content_->UpdateContentData(metrics);
}

// Recomputes the sent rate and, for a positive length, records the frame; SentBitRate passes -1 to
// query without recording. The history fills from the last slot downwards, so scanning from the
// end visits the oldest sample first.
void MediaOptimization::UpdateBitRateEstimate(int64_t encodedLength, int64_t nowMs) {
  int64_t sum = 0;
  int64_t oldest = 0;
  bool inWindow = false;
  int32_t i = kBitrateSamples - 1;
  for (; i >= 0; --i) {
    const EncodedSample& s = encodedFrameSamples_[i];
    if (s.sizeBytes == -1) break;
    if (nowMs - s.timeCompleteMs < kBitrateWindowMs) {
      sum += s.sizeBytes;
      // The first sample found inside the window is the oldest one and fixes the start of the
      // measured span.
      if (!inWindow) {
        oldest = s.timeCompleteMs;
        inWindow = true;
      }
    }
  }
  if (encodedLength > 0) {
    // A negative index means that no slot was free: everything moves up by one, dropping the
    // oldest sample, and slot 0 takes the new one. Otherwise i is the free slot where the scan
    // stopped.
    if (i < 0) {
      for (int32_t j = kBitrateSamples - 1; j > 0; --j) encodedFrameSamples_[j] = encodedFrameSamples_[j - 1];
      i = 0;
    }
    encodedFrameSamples_[i] = {encodedLength, nowMs};
  }
  if (inWindow) {
    const int64_t span = std::max<int64_t>(nowMs - oldest, 1);
    const int64_t bytes = sum + (encodedLength > 0 ? encodedLength : 0);
    // The factor 8000 turns bytes per millisecond into bits per second: 2500 bytes over 500 ms
    // give 40000.
    avgSentBitRateBps_ = static_cast<float>(static_cast<double>(bytes) * 8000.0 / static_cast<double>(span));
  } else {
    // With no earlier sample in the window, the frame's own bits count as one second's worth.
    avgSentBitRateBps_ = encodedLength > 0 ? static_cast<float>(encodedLength * 8) : 0.0f;
  }
}

float MediaOptimization::SentBitRate() {
  UpdateBitRateEstimate(-1, clock_->NowMs());
  return avgSentBitRateBps_ / 1000.0f;
}

float MediaOptimization::SentFrameRate() { return frameDropper_->ActualFrameRate(InputFrameRate()); }

int32_t MediaOptimization::SentFrameCount(FrameCount& count) const {
  count.numKeyFrames = keyFrameCount_;
  count.numDeltaFrames = deltaFrameCount_;
  return 0;
}

// An empty frame only refreshes the bit rate estimate; it neither fills the dropper nor counts as
// sent.
int32_t MediaOptimization::UpdateWithEncodedData(int32_t encodedLength, FrameType type) {
  const int64_t now = clock_->NowMs();
  UpdateBitRateEstimate(encodedLength, now);
  if (encodedLength > 0) {
    // Golden frames are treated as key frames throughout, including in the counters.
    const bool delta = type != kKeyFrameType && type != kGoldenFrameType;
    frameDropper_->Fill(static_cast<uint32_t>(encodedLength), delta);
    if (maxPayloadSize_ > 0) {
      // Kept fractional: 2190 bytes at a payload size of 1460 are 1.5 packets.
      const float packets = static_cast<float>(encodedLength) / static_cast<float>(maxPayloadSize_);
      if (delta)
        lossProtection_->UpdatePacketsPerFrame(packets, now);
      else
        lossProtection_->UpdatePacketsPerFrameKey(packets, now);
    }
    if (enableQm_) qmResolution_->UpdateEncodedSize(encodedLength, type);
    if (!delta) lossProtection_->UpdateKeyFrameSize(static_cast<float>(encodedLength));
    if (delta)
      ++deltaFrameCount_;
    else
      ++keyFrameCount_;
  }
  return 0;
}

int32_t MediaOptimization::UpdateProtectionCallback(ProtectionMethod* method, uint32_t* videoRate,
                                                    uint32_t* nackRate, uint32_t* fecRate) {
  // The rate outputs are left untouched here, so the caller has to zero them first.
  if (!protectionCallback_) return 0;
  FecParameters delta;
  delta.fecRate = method->ProtectionFactorDelta();
  delta.useUepProtection = method->UepProtectionDelta();
  delta.maxFecFrames = method->MaxFramesFec();
  delta.fecMaskType = kFecMaskRandom;
  FecParameters key;
  key.fecRate = method->ProtectionFactorKey();
  key.useUepProtection = method->UepProtectionKey();
  key.maxFecFrames = method->MaxFramesFec();
  key.fecMaskType = kFecMaskRandom;
  return protectionCallback_->ProtectionRequest(delta, key, videoRate, nackRate, fecRate);
}

bool MediaOptimization::CheckStatusForQmChange() const {
  const int64_t now = clock_->NowMs();
  // Both waits must be over: one since the last completed selection, the other since
  // SetEncodingData.
  return now - lastQmUpdateTimeMs_ >= kQmMinIntervalMs && now - lastChangeTimeMs_ >= kQmMinIntervalMs;
}

int32_t MediaOptimization::SelectQuality() {
  qmResolution_->ResetQM();
  qmResolution_->UpdateContent(content_->LongTermAvgData());
  ResolutionScale* scale = nullptr;
  const int32_t ret = qmResolution_->SelectResolution(&scale);
  // A failed selection leaves the timer alone, so the next SetTargetRates call may try again.
  if (ret < 0) return ret;
  QmUpdate(*scale);
  qmResolution_->ResetRates();
  // Set even if QmUpdate found nothing to change, so a decision to keep the format also starts a
  // new ten-second wait.
  lastQmUpdateTimeMs_ = clock_->NowMs();
  content_->Reset();
  return 0;
}

bool MediaOptimization::QmUpdate(const ResolutionScale& scale) {
  if (!scale.changeSpatial && !scale.changeTemporal) return false;
  if (scale.changeTemporal) {
    // The chosen rate replaces the measured one. With the old times cleared, it holds until two
    // new frames allow a measurement.
    incomingFrameRate_ = scale.frameRate;
    ClearFrameTimes();
  }
  if (scale.changeSpatial) {
    codecWidth_ = scale.codecWidth;
    codecHeight_ = scale.codecHeight;
  }
  Trace::Write(kTraceDebug, kTraceVideoCoding, id_, "Resolution change from QM select: W = %d, H = %d, FR = %f",
               scale.codecWidth, scale.codecHeight, static_cast<double>(scale.frameRate));
  // Fractions are cut off, so 7.5 becomes 7; the test keeps negative values out of the unsigned
  // conversion.
  const uint32_t frameRate = scale.frameRate > 0.0f ? static_cast<uint32_t>(scale.frameRate) : 0;
  // The size comes from the members, so a change of frame rate alone still reports the current
  // picture size.
  if (qmSettingsCallback_) qmSettingsCallback_->SetVideoQMSettings(frameRate, codecWidth_, codecHeight_);
  content_->UpdateFrameRate(frameRate);
  qmResolution_->UpdateCodecParameters(static_cast<float>(frameRate), codecWidth_, codecHeight_);
  return true;
}

}  // namespace vox
