// Holds the chosen protection method, keeps the channel state (loss, round
// trip, rates, packets per frame, picture size, temporal layers) and hands
// it to the method on request. No lock of its own: the owner's send lock
// covers every call.
#pragma once
#include <cstdint>

#include "engine/video/exp_filter.h"
#include "engine/video/protection_method.h"

namespace vox {

// How FilteredLoss reports the loss.
enum LossFilterMode : int32_t { kLossNoFilter = 0, kLossAverage = 1, kLossMax = 2 };

class ProtectionSelector {
 public:
  static constexpr int32_t kLossHistorySize = 10;
  // Round-trip bounds of the hybrid method the selector makes.
  static constexpr int32_t kLowRttNackMs = 20;
  static constexpr int32_t kHighRttNackMs = -1;

  explicit ProtectionSelector(int64_t nowMs);
  ~ProtectionSelector();
  ProtectionSelector(const ProtectionSelector&) = delete;
  ProtectionSelector& operator=(const ProtectionSelector&) = delete;

  void Reset(int64_t nowMs);
  // Makes a method of `type` (ProtectionMethodType 0..2) the selected one;
  // false when one of that type is already selected or for another type
  // (which leaves none selected).
  bool SetMethod(int32_t type);
  // Deletes the selected method when it has `type`; false without one.
  bool RemoveMethod(int32_t type);
  void Release();
  ProtectionMethod* SelectedMethod() const { return method_; }

  void UpdateRtt(int32_t rtt) { rtt_ = rtt; }
  void UpdateBitRate(float bitRate) { bitRate_ = bitRate; }
  void UpdateFrameRate(float frameRate) { frameRate_ = frameRate; }
  void UpdateKeyFrameSize(float keyFrameSize) { keyFrameSize_ = keyFrameSize; }
  void UpdateResidualPacketLoss(float residual) { residualPacketLossFec_ = residual; }
  void UpdateLossPr(uint8_t lossPr255) { lossPr_ = static_cast<float>(lossPr255) / 255.0f; }
  void UpdateFrameSize(uint16_t width, uint16_t height);
  void UpdateNumLayers(int32_t numLayers) { numLayers_ = numLayers == 0 ? 1 : numLayers; }
  void UpdatePacketsPerFrame(float packets, int64_t nowMs);
  void UpdatePacketsPerFrameKey(float packets, int64_t nowMs);
  // Records the loss and returns it as `mode` asks: as given, smoothed, or
  // the largest of the last ten seconds.
  uint8_t FilteredLoss(int64_t nowMs, int32_t mode, uint8_t lossPr255);
  // Hands the state to the selected method; false without one.
  bool UpdateMethod();

  const ProtectionParameters& Parameters() const { return parameters_; }

 private:
  struct LossEntry {
    uint8_t lossPr255 = 0;
    int64_t timeMs = -1;
  };
  void UpdateMaxLossHistory(uint8_t lossPr255, int64_t nowMs);
  uint8_t MaxFilteredLoss(int64_t nowMs) const;

  ProtectionMethod* method_ = nullptr;
  ProtectionParameters parameters_;
  int32_t rtt_ = 0;
  float lossPr_ = 0.0f;
  float bitRate_ = 0.0f;
  float frameRate_ = 0.0f;
  float keyFrameSize_ = 0.0f;
  uint8_t fecRateKey_ = 0;
  uint8_t fecRateDelta_ = 0;
  int64_t lastLossUpdateMs_ = 0;
  int64_t lastPacketsUpdateMs_ = 0;
  int64_t lastKeyPacketsUpdateMs_ = 0;
  ExponentialFilter lossPr255_;
  LossEntry lossHistory_[kLossHistorySize];
  uint8_t shortMaxLossPr255_ = 0;
  ExponentialFilter packetsPerFrame_;
  ExponentialFilter packetsPerFrameKey_;
  float residualPacketLossFec_ = 0.0f;
  uint16_t codecWidth_ = 0;
  uint16_t codecHeight_ = 0;
  int32_t numLayers_ = 1;
};

}  // namespace vox
