// Send-side rate controller of video coding: splits the channel's target
// rate between protection (NACK, FEC) and the encoder, measures the input
// frame rate and the sent bit rate, asks the frame dropper whether to skip
// the next frame, and, with a quality-mode client and content metrics, lets
// quality mode selection change picture size or frame rate at most every
// ten seconds. No lock of its own: the module calls it under its send lock.
#pragma once
#include <cstdint>

#include "engine/rtp/rtp_header.h"
#include "engine/rtp/video_codec.h"
#include "engine/video/media_optimization_types.h"

namespace vox {

class FrameDropper;
class ProtectionSelector;
class ProtectionMethod;
class ContentMetricsProcessor;
class QualityModeSelector;
struct ContentMetrics;
struct ResolutionScale;

class MediaOptimization {
 public:
  MediaOptimization(int32_t id, VideoCodingClock* clock);
  ~MediaOptimization();
  MediaOptimization(const MediaOptimization&) = delete;
  MediaOptimization& operator=(const MediaOptimization&) = delete;

  int32_t Reset();
  // The send codec's settings; the result is quality mode selection's
  // (-4 for a frame rate or picture size of 0).
  int32_t SetEncodingData(VideoCodecType sendCodecType, int32_t maxBitRate, uint32_t frameRate, uint32_t bitRate,
                          uint16_t width, uint16_t height, int32_t numLayers);
  // The channel's rate (kbit/s), loss (0..255) and round trip; returns the
  // rate left for the encoder after protection.
  uint32_t SetTargetRates(uint32_t bitRate, uint8_t* fractionLost, uint32_t roundTripTimeMs);
  void SetMaxPayloadSize(int32_t maxPayloadSize) { maxPayloadSize_ = maxPayloadSize; }
  // Method 0 NACK, 1 FEC, 2 NACK and FEC.
  void EnableProtectionMethod(bool enable, int32_t method);
  int32_t RegisterProtectionCallback(ProtectionCallback* callback);
  // Quality mode selection runs only while a callback is registered.
  int32_t RegisterVideoQMCallback(QMSettingsCallback* callback);
  void EnableFrameDropper(bool enable);

  // Once per frame offered for encoding, before DropFrame.
  void UpdateIncomingFrameRate();
  uint32_t InputFrameRate();
  bool DropFrame();
  // Null metrics switch quality mode selection off.
  void UpdateContentData(const ContentMetrics* metrics);
  int32_t UpdateWithEncodedData(int32_t encodedLength, FrameType type);
  float SentBitRate();  // kbit/s
  float SentFrameRate();
  int32_t SentFrameCount(FrameCount& count) const;

 private:
  static constexpr int32_t kFrameTimeHistory = 90;
  static constexpr int32_t kBitrateSamples = 60;
  struct EncodedSample {
    int64_t sizeBytes = -1;
    int64_t timeCompleteMs = -1;
  };

  void ProcessIncomingFrameRate(int64_t nowMs);
  void UpdateBitRateEstimate(int64_t encodedLength, int64_t nowMs);
  int32_t UpdateProtectionCallback(ProtectionMethod* method, uint32_t* videoRate, uint32_t* nackRate,
                                   uint32_t* fecRate);
  bool CheckStatusForQmChange() const;
  int32_t SelectQuality();
  bool QmUpdate(const ResolutionScale& scale);
  void ClearFrameTimes();

  int32_t id_;
  VideoCodingClock* clock_;
  int32_t maxBitRate_ = 0;
  VideoCodecType sendCodecType_ = kVideoCodecUnknown;
  uint16_t codecWidth_ = 0;
  uint16_t codecHeight_ = 0;
  float userFrameRate_ = 0.0f;
  FrameDropper* frameDropper_;
  ProtectionSelector* lossProtection_;
  uint8_t fractionLost_ = 0;
  int32_t maxPayloadSize_ = 1460;
  uint32_t targetBitRate_ = 0;
  float incomingFrameRate_ = 0.0f;
  int64_t incomingFrameTimes_[kFrameTimeHistory];
  bool enableQm_ = false;
  ProtectionCallback* protectionCallback_ = nullptr;
  QMSettingsCallback* qmSettingsCallback_ = nullptr;
  EncodedSample encodedFrameSamples_[kBitrateSamples];
  float avgSentBitRateBps_ = 0.0f;
  uint32_t keyFrameCount_ = 0;
  uint32_t deltaFrameCount_ = 0;
  ContentMetricsProcessor* content_;
  QualityModeSelector* qmResolution_;
  int64_t lastQmUpdateTimeMs_ = 0;
  int64_t lastChangeTimeMs_ = 0;
  int32_t numLayers_ = 0;
};

}  // namespace vox
