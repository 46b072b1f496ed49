// Quality mode selection: decides, from the content of the frames (motion,
// spatial texture), how the encoder keeps to its target rate and the averaged
// target rate, whether the sender should lower or restore its picture size
// (spatial) or its frame rate (temporal). The robustness sibling answers the
// protection methods' questions on FEC adjustment and unequal protection.
#pragma once
#include <cstdint>

namespace vox {

// Per-frame content metrics supplied by the client.
struct ContentMetrics {
  float motionMagnitude = 0.0f;
  float spatialPredErr = 0.0f;
  float spatialPredErrH = 0.0f;
  float spatialPredErrV = 0.0f;
};

// Averages of the content metrics: a recursive one over the whole stream and
// a uniform one over the frames since the last short-term reset.
class ContentMetricsProcessor {
 public:
  ContentMetricsProcessor() { Reset(); }
  int32_t Reset();
  // The recursive average's weight follows the frame rate; a rate of 0
  // keeps the weight as it is.
  void UpdateFrameRate(uint32_t frameRate);
  // Null metrics are ignored.
  int32_t UpdateContentData(const ContentMetrics* metrics);
  // The uniform average (motion and spatial error); null without frames.
  const ContentMetrics* ShortTermAvgData();
  const ContentMetrics* LongTermAvgData() const { return &recursiveAvg_; }
  void ResetShortTermAvgData();

 private:
  float recursiveAvgFactor_ = 1.0f / 150.0f;
  ContentMetrics recursiveAvg_;
  ContentMetrics uniformAvg_;
  uint32_t frameCountUniformAvg_ = 0;
  float avgMotionLevel_ = 0.0f;
  float avgSpatialLevel_ = 0.0f;
};

// The selector's answer.
struct ResolutionScale {
  uint16_t codecWidth = 640;
  uint16_t codecHeight = 480;
  float frameRate = 30.0f;
  float spatialWidthFact = 1.0f;
  float spatialHeightFact = 1.0f;
  float temporalFact = 1.0f;
  bool changeSpatial = false;
  bool changeTemporal = false;
};

enum QmLevel : int32_t { kQmLow = 0, kQmHigh = 1, kQmDefault = 2 };

struct QmLevelValue {
  float value = 0.0f;
  int32_t level = kQmDefault;
};

// State shared by the selector and the robustness object: picture size,
// frame rate and the content class of the current metrics.
class QualityModeBase {
 public:
  virtual ~QualityModeBase() = default;
  virtual void Reset() = 0;
  // The metrics the next decision reads (not owned; null = none).
  void UpdateContent(const ContentMetrics* metrics) { contentMetrics_ = metrics; }
  // Image type 0..8 of a picture size: the exact size of the table or the
  // nearest one.
  static int32_t ImageType(uint16_t width, uint16_t height);
  // 0 up to 10 frames per second, 1 up to 15, 2 up to 25, 3 above.
  static int32_t FrameRateLevel(float frameRate);
  uint8_t ContentClass() const { return contentClass_; }

 protected:
  // Motion and spatial levels and the content class 3 * motion + spatial.
  void ComputeContentClass();
  void ResetContent();

  const ContentMetrics* contentMetrics_ = nullptr;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  float userFrameRate_ = 0.0f;
  uint16_t nativeWidth_ = 0;
  uint16_t nativeHeight_ = 0;
  float nativeFrameRate_ = 0.0f;
  float aspectRatio_ = 1.0f;
  int32_t imageType_ = 5;
  int32_t frameRateLevel_ = 3;
  QmLevelValue motion_;
  QmLevelValue spatial_;
  uint8_t contentClass_ = 0;
  bool initialised_ = false;
};

// Spatial actions: none, three quarters, one half in each dimension.
enum QmSpatialAction : int32_t { kQmSpatialNone = 0, kQmSpatialThreeQuarter = 1, kQmSpatialHalf = 2 };
// Temporal actions: none, two thirds, one half of the frame rate.
enum QmTemporalAction : int32_t { kQmTemporalNone = 0, kQmTemporalTwoThirds = 1, kQmTemporalHalf = 2 };

struct QmAction {
  int32_t spatial = kQmSpatialNone;
  int32_t temporal = kQmTemporalNone;
};

class QualityModeSelector : public QualityModeBase {
 public:
  static constexpr int32_t kHistorySize = 10;
  static constexpr int32_t kErrorNotInitialised = -7;
  static constexpr int32_t kErrorParameter = -4;

  QualityModeSelector();
  ~QualityModeSelector() override;
  QualityModeSelector(const QualityModeSelector&) = delete;
  QualityModeSelector& operator=(const QualityModeSelector&) = delete;

  // -4 at a frame rate or picture size of 0.
  int32_t Initialize(float bitrate, float userFrameRate, uint16_t width, uint16_t height, int32_t numLayers);
  void Reset() override;
  // Back to no content (aspect ratio, motion, spatial, content class).
  void ResetQM();
  // Clears the rate sums and counters; the virtual buffer back to half.
  void ResetRates();
  void UpdateCodecParameters(float frameRate, uint16_t width, uint16_t height);
  // One encoded frame of `bytes`; `frameType` is the encoded frame's type.
  void UpdateEncodedSize(int32_t bytes, int32_t frameType);
  void UpdateRates(float targetBitrate, float encoderSentRate, float incomingFrameRate, uint8_t packetLoss);
  // The decision, in *scale (owned by the selector); -7 before Initialize.
  int32_t SelectResolution(ResolutionScale** scale);

  // The down steps taken, newest first.
  const QmAction* DownActionHistory() const { return downActionHistory_; }

 private:
  enum EncoderState : int32_t { kStable = 0, kStressedEncoding = 1, kEasyEncoding = 2 };

  float TransitionRate(float fw, float fh, float ft, float scale) const;
  bool GoingUp();
  bool UpAllowed(float fw, float fh, float ft) const;
  void GoingDown();
  void ConstrainDown(QmAction* action) const;
  void ApplyDown(QmAction action);
  void ApplyUp(QmAction action);
  void SetCodecResolution(const QmAction& action);
  void PushHistory(const QmAction& action);
  void RemoveHistory(int32_t index);

  ResolutionScale* scale_;
  float targetBitrate_ = 0.0f;
  float incomingFrameRate_ = 0.0f;
  float perFrameBandwidth_ = 0.0f;
  float bufferLevel_ = 0.0f;
  float sumTargetRate_ = 0.0f;
  float sumIncomingFrameRate_ = 0.0f;
  float sumRateMismatch_ = 0.0f;
  float sumRateMismatchSign_ = 0.0f;
  float sumPacketLoss_ = 0.0f;
  uint32_t frameCount_ = 0;
  uint32_t lowBufferCount_ = 0;
  uint32_t updateRateCount_ = 0;
  float avgTargetRate_ = 0.0f;
  float avgIncomingFrameRate_ = 0.0f;
  float avgRatioBufferLow_ = 0.0f;
  float avgRateMismatch_ = 0.0f;
  float avgRateMismatchSign_ = 0.0f;
  float avgPacketLoss_ = 0.0f;
  int32_t encoderState_ = kStable;
  QmAction action_;
  float stateDecFactorSpatial_ = 1.0f;
  float stateDecFactorTemporal_ = 1.0f;
  QmAction downActionHistory_[kHistorySize];
  int32_t numLayers_ = 1;
};

// Records the FEC inputs for the protection methods; the FEC adjustment is
// 1.0 and unequal protection is never asked for.
class QualityRobustness : public QualityModeBase {
 public:
  void Reset() override;
  float AdjustFecFactor(uint8_t codeRateDelta, float totalRate, float frameRate, int32_t rttMs, uint8_t packetLoss);
  bool SetUepProtection(uint8_t codeRate, float totalRate, uint8_t packetLoss, bool frameType);

 private:
  float prevTotalRate_ = 0.0f;
  int32_t prevRttTime_ = 0;
  uint8_t prevPacketLoss_ = 0;
  uint8_t prevCodeRateDelta_ = 0;
};

}  // namespace vox
