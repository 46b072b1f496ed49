/*
 * Collects channel measurements as they arrive and passes them in one block to the single
 * protection method it owns. Loss and packet counts go through filters that also get the time
 * since the previous sample, while the other values simply replace the last ones. Callers feed the
 * measurements, call UpdateMethod and then read the factors from SelectedMethod, so a value set
 * later has no effect until the next UpdateMethod.
 */
#include "engine/video/protection_selector.h"

#include <algorithm>

namespace vox {

namespace {

constexpr float kFilterAlpha = 0.9999f;
constexpr int64_t kLossMaxSampleMs = 1000;
constexpr int64_t kLossMaxWindowMs = 10000;

}  // namespace

ProtectionSelector::ProtectionSelector(int64_t nowMs)
    : lossPr255_(kFilterAlpha), packetsPerFrame_(kFilterAlpha), packetsPerFrameKey_(kFilterAlpha) {
  Reset(nowMs);
}

ProtectionSelector::~ProtectionSelector() { Release(); }

void ProtectionSelector::Reset(int64_t nowMs) {
  lastLossUpdateMs_ = lastPacketsUpdateMs_ = lastKeyPacketsUpdateMs_ = nowMs;
  lossPr255_.Reset(kFilterAlpha);
  packetsPerFrame_.Reset(kFilterAlpha);
  fecRateDelta_ = fecRateKey_ = 0;
  for (LossEntry& e : lossHistory_) e = LossEntry();
  shortMaxLossPr255_ = 0;
  Release();
}

bool ProtectionSelector::SetMethod(int32_t type) {
  // Asking for the current type keeps the existing object and the state it has built up, so false
  // here does not mean that no method is selected.
  if (method_ && method_->Type() == type) return false;
  Release();
  switch (type) {
    case kProtectionNack:
      method_ = new NackMethod;
      return true;
    case kProtectionFec:
      method_ = new FecMethod;
      return true;
    case kProtectionNackFec:
      method_ = new NackFecMethod(kLowRttNackMs, kHighRttNackMs);
      return true;
    default:
      return false;
  }
}

bool ProtectionSelector::RemoveMethod(int32_t type) {
  if (!method_) return false;
  // A method of another type stays selected, and the result is still true.
  if (method_->Type() == type) Release();
  return true;
}

void ProtectionSelector::Release() {
  delete method_;
  // Clearing the pointer lets Reset, SetMethod and the destructor call this repeatedly. Pointers
  // obtained earlier from SelectedMethod dangle from here on.
  method_ = nullptr;
}

void ProtectionSelector::UpdateFrameSize(uint16_t width, uint16_t height) {
  codecWidth_ = width;
  codecHeight_ = height;
}

void ProtectionSelector::UpdatePacketsPerFrame(float packets, int64_t nowMs) {
  packetsPerFrame_.Apply(static_cast<float>(nowMs - lastPacketsUpdateMs_), packets);
  lastPacketsUpdateMs_ = nowMs;
}

void ProtectionSelector::UpdatePacketsPerFrameKey(float packets, int64_t nowMs) {
  packetsPerFrameKey_.Apply(static_cast<float>(nowMs - lastKeyPacketsUpdateMs_), packets);
  lastKeyPacketsUpdateMs_ = nowMs;
}

void ProtectionSelector::UpdateMaxLossHistory(uint8_t lossPr255, int64_t nowMs) {
  // Within a second of the newest entry a sample only raises the running maximum. With losses 10
  // at 0 ms, 40 at 500 ms and 20 at 1000 ms, the first makes an entry of 10, the second waits in
  // the running maximum, and the third stores 40 as the next entry.
  if (lossHistory_[0].timeMs >= 0 && nowMs - lossHistory_[0].timeMs < kLossMaxSampleMs) {
    shortMaxLossPr255_ = std::max(shortMaxLossPr255_, lossPr255);
    return;
  }
  // A new second: the running maximum, with this sample, becomes the newest
  // entry.
  if (lossHistory_[0].timeMs == -1) {
    shortMaxLossPr255_ = lossPr255;
  } else {
    for (int32_t i = kLossHistorySize - 1; i > 0; --i) lossHistory_[i] = lossHistory_[i - 1];
  }
  shortMaxLossPr255_ = std::max(shortMaxLossPr255_, lossPr255);
  lossHistory_[0] = {shortMaxLossPr255_, nowMs};
  shortMaxLossPr255_ = 0;
}

uint8_t ProtectionSelector::MaxFilteredLoss(int64_t nowMs) const {
  uint8_t maxLoss = shortMaxLossPr255_;
  for (const LossEntry& e : lossHistory_) {
    // Entries run from newest to oldest and the empty ones sit at the end, so the first empty or
    // expired entry ends the search.
    if (e.timeMs == -1 || nowMs - e.timeMs > kLossMaxWindowMs) break;
    maxLoss = std::max(maxLoss, e.lossPr255);
  }
  return maxLoss;
}

uint8_t ProtectionSelector::FilteredLoss(int64_t nowMs, int32_t mode, uint8_t lossPr255) {
  // Both the history and the average take the sample whatever the mode, so a caller can change
  // mode without starting from stale data.
  UpdateMaxLossHistory(lossPr255, nowMs);
  lossPr255_.Apply(static_cast<float>(nowMs - lastLossUpdateMs_), lossPr255);
  lastLossUpdateMs_ = nowMs;
  switch (mode) {
    case kLossAverage:
      return static_cast<uint8_t>(std::clamp(lossPr255_.Value() + 0.5f, 0.0f, 255.0f));
    case kLossMax:
      return MaxFilteredLoss(nowMs);
    default:
      return lossPr255;
  }
}

bool ProtectionSelector::UpdateMethod() {
  if (!method_) return false;
  parameters_.rtt = rtt_;
  parameters_.lossPr = lossPr_;
  parameters_.bitRate = bitRate_;
  parameters_.packetsPerFrame = packetsPerFrame_.Value();
  parameters_.packetsPerFrameKey = packetsPerFrameKey_.Value();
  parameters_.frameRate = frameRate_;
  parameters_.keyFrameSize = keyFrameSize_;
  parameters_.fecRateDelta = fecRateDelta_;
  parameters_.fecRateKey = fecRateKey_;
  parameters_.residualPacketLossFec = residualPacketLossFec_;
  parameters_.codecWidth = codecWidth_;
  parameters_.codecHeight = codecHeight_;
  parameters_.numLayers = numLayers_;
  return method_->UpdateParameters(parameters_);
}

}  // namespace vox
