#include "engine/video/protection_method.h"

#include <algorithm>
#include <cmath>

#include "engine/video/fec_tables.h"
#include "engine/video/qm_select.h"

namespace vox {

namespace {

// Share of the bit rate in the base layer by number of temporal layers.
constexpr float kLayerRateShare[4][4] = {
    {1.0f, 0, 0, 0}, {0.6f, 1.0f, 0, 0}, {0.4f, 0.6f, 1.0f, 0}, {0.25f, 0.4f, 0.6f, 1.0f}};
// Pixels of the reference picture size (704 x 576) of the rate table.
constexpr float kReferencePixels = 405504.0f;
// Least delta-frame protection once a frame spans several packets: the
// first partition (20 %).
constexpr uint8_t kMinDeltaProtection = 51;
constexpr uint8_t kMaxProtection = 128;
constexpr int32_t kMaxFramesFec = 6;
constexpr int32_t kHighRttFecOffMs = 200;

// Truncation toward zero of a value that may lie outside every integer
// type: NaN gives 0, far values are held at a bound.
int64_t Trunc(double v) {
  if (!(v == v)) return 0;
  constexpr double kBound = 4611686018427387904.0;  // 2^62
  if (v > kBound) return static_cast<int64_t>(kBound);
  if (v < -kBound) return -static_cast<int64_t>(kBound);
  return static_cast<int64_t>(v);
}

// Loss in 1/255 units, held to 0..255.
uint8_t Loss255(float lossPr, float offset) {
  return static_cast<uint8_t>(std::clamp<int64_t>(Trunc(255.0f * lossPr + offset), 0, 255));
}

// A packet count rounded to 8 bits.
uint8_t RoundPackets(float packets) {
  return static_cast<uint8_t>(std::clamp<int64_t>(Trunc(packets + 0.5f), 0, 255));
}

}  // namespace

ProtectionMethod::ProtectionMethod() : robustness_(new QualityRobustness) {}

ProtectionMethod::~ProtectionMethod() { delete robustness_; }

void ProtectionMethod::UpdateContentMetrics(const ContentMetrics* metrics) { robustness_->UpdateContent(metrics); }

// ---- NACK ----

NackMethod::NackMethod() { type_ = kProtectionNack; }

bool NackMethod::UpdateParameters(const ProtectionParameters& p) {
  effectivePacketLoss_ = 0;
  efficiency_ = p.bitRate * p.lossPr / (1.0f + p.lossPr);
  return true;
}

// ---- FEC ----

FecMethod::FecMethod() { type_ = kProtectionFec; }

uint8_t FecMethod::ConvertFECRate(uint8_t codeRate) {
  if (codeRate >= 255) return 255;
  const int64_t v = Trunc(0.5 + 255.0 * codeRate / (255.0 - codeRate));
  return static_cast<uint8_t>(std::min<int64_t>(255, v));
}

int32_t FecMethod::BitsPerFrame(const ProtectionParameters& p) {
  if (!(p.frameRate > 0.0f)) return 0;
  const int32_t layers = std::clamp(p.numLayers, 1, 4);
  const float share = kLayerRateShare[layers - 1][0];
  const float v = (p.bitRate * share) / (p.frameRate * std::ldexp(1.0f, -(layers - 1)));
  return static_cast<int32_t>(std::clamp<int64_t>(Trunc(v), 0, INT32_MAX));
}

void FecMethod::ProtectionFactor(const ProtectionParameters& p) {
  uint8_t loss = Loss255(p.lossPr, 0.0f);
  // No loss, or no rate, frame rate or packet size to protect: no FEC.
  if (loss == 0 || !(p.bitRate > 0.0f) || !(p.frameRate > 0.0f) || maxPayloadSize_ <= 0) {
    protectionFactorK_ = 0;
    protectionFactorD_ = 0;
    return;
  }
  const int32_t bitsPerFrame = BitsPerFrame(p);
  // Smaller pictures need fewer bits for the same protection; an unknown
  // size counts as the reference size.
  float resolutionFactor = 1.0f;
  if (p.codecWidth > 0 && p.codecHeight > 0) {
    const float pixels = static_cast<float>(p.codecWidth) * static_cast<float>(p.codecHeight);
    resolutionFactor = 1.0f / std::pow(pixels / kReferencePixels, 0.3f);
  }
  const float packetsExact = static_cast<float>(bitsPerFrame) * 1000.0f / (8.0f * static_cast<float>(maxPayloadSize_));
  const uint8_t avgTotalPackets =
      static_cast<uint8_t>(1 + static_cast<uint8_t>(Trunc(packetsExact + 0.5f)));
  const uint16_t effRate = static_cast<uint16_t>(Trunc(resolutionFactor * static_cast<float>(bitsPerFrame)));
  const int32_t rateIndex = std::clamp((static_cast<int32_t>(effRate) - 5) / 5, 0, kFecRateRows - 1);

  loss = std::min(loss, kMaxProtection);
  uint8_t delta = kFecRateTable[rateIndex][loss];
  if (avgTotalPackets > 1) delta = std::max(delta, kMinDeltaProtection);
  delta = std::min(delta, kMaxProtection);
  if (p.numLayers == 1) {
    const float adjust = robustness_->AdjustFecFactor(delta, p.bitRate, p.frameRate, p.rtt, loss);
    delta = static_cast<uint8_t>(std::clamp<int64_t>(Trunc(delta * adjust), 0, kMaxProtection));
  }

  // Key frames span more packets: protect them at a higher rate index.
  const uint8_t packetsDelta = RoundPackets(p.packetsPerFrame);
  const uint8_t packetsKey = RoundPackets(p.packetsPerFrameKey);
  float boost = packetsDelta > 0 ? static_cast<float>(packetsKey) / packetsDelta : 2.0f;
  boost = std::max(boost, 2.0f);
  const int64_t keyIndex =
      std::clamp<int64_t>(1 + Trunc((boost * static_cast<float>(effRate) - 5.0f) / 5.0f), 0, kFecRateRows - 1);
  uint8_t key = kFecRateTable[keyIndex][loss];
  const uint8_t scaled = static_cast<uint8_t>(std::clamp<int64_t>(Trunc(scaleProtKey_ * delta), 0, kMaxProtection));
  key = std::max(loss, std::max(scaled, key));
  key = std::min(key, kMaxProtection);

  protectionFactorK_ = key;
  protectionFactorD_ = delta;

  // Few packets per frame: the FEC packet count rounds down, so the cost is
  // less than the factor says.
  const float numPackets = 1.0f + (packetsExact + 0.5f);
  const float estimatedFec = 0.5f + static_cast<float>(delta) * numPackets / 255.0f;
  corrFecCost_ = 1.0f;
  if (estimatedFec < 1.1f && delta < 85) corrFecCost_ = 0.5f;
  if (estimatedFec < 0.9f && delta < 85) corrFecCost_ = 0.0f;

  useUepProtectionK_ = robustness_->SetUepProtection(key, p.bitRate, loss, true);
  useUepProtectionD_ = robustness_->SetUepProtection(delta, p.bitRate, loss, false);
}

uint8_t FecMethod::AverageRecoveryFec(const ProtectionParameters& p) const {
  if (!(p.frameRate > 0.0f) || maxPayloadSize_ <= 0) return 0;
  const uint16_t bitsPerFrame = static_cast<uint16_t>(Trunc(p.bitRate / p.frameRate));
  const float packets = static_cast<float>(bitsPerFrame) * 1000.0f / (8.0f * static_cast<float>(maxPayloadSize_));
  const uint8_t total = static_cast<uint8_t>(1 + static_cast<uint8_t>(Trunc(packets + 0.5f)));
  int32_t fec = static_cast<uint8_t>(Trunc(protectionFactorD_ / 255.0f * total + 0.5f));
  int32_t media = static_cast<int32_t>(total) - fec;
  if (fec <= 0 || media <= 0) return 0;
  media = std::min(media, kFecRecoveryMaxPackets);
  // The table holds pairs with no more FEC than media packets.
  fec = std::min(fec, media);
  const uint8_t lossRate = std::min<uint8_t>(Loss255(p.lossPr, 0.5f), kMaxProtection);
  return kFecRecoveryTable[FecCodeIndex(fec, media)][lossRate];
}

void FecMethod::ResidualLoss(const ProtectionParameters& p) {
  const uint8_t loss = Loss255(p.lossPr, 0.0f);
  residualPacketLossFec_ = static_cast<float>(static_cast<int32_t>(loss) - AverageRecoveryFec(p)) / 255.0f;
  effectivePacketLoss_ = 0;
}

bool FecMethod::UpdateParameters(const ProtectionParameters& p) {
  ProtectionFactor(p);
  ResidualLoss(p);
  efficiency_ = p.bitRate * (protectionFactorD_ / 255.0f) * corrFecCost_;
  protectionFactorK_ = ConvertFECRate(protectionFactorK_);
  protectionFactorD_ = ConvertFECRate(protectionFactorD_);
  return true;
}

// ---- NACK and FEC ----

NackFecMethod::NackFecMethod(int32_t lowRttNackMs, int32_t highRttNackMs)
    : lowRttNackMs_(lowRttNackMs), highRttNackMs_(highRttNackMs) {
  type_ = kProtectionNackFec;
}

bool NackFecMethod::BitRateTooLowForFec(const ProtectionParameters& p) const {
  const int64_t bytesPerFrame = 1000 * static_cast<int64_t>(BitsPerFrame(p)) / 8;
  const uint32_t pixels = static_cast<uint32_t>(p.codecWidth) * p.codecHeight;
  int64_t limit = 1000;
  if (pixels <= 352u * 288u)
    limit = 400;
  else if (pixels <= 640u * 480u)
    limit = 700;
  return bytesPerFrame < limit && p.numLayers < 3 && p.rtt < kHighRttFecOffMs;
}

bool NackFecMethod::UpdateParameters(const ProtectionParameters& p) {
  ProtectionFactor(p);
  // At low round-trip times retransmission alone covers delta frames.
  if (lowRttNackMs_ == -1 || p.rtt < lowRttNackMs_) protectionFactorD_ = 0;
  ResidualLoss(p);

  if (p.numLayers > 2) {
    maxFramesFec_ = 1;
  } else {
    const int32_t layers = std::max(p.numLayers, 1);
    const float frames =
        2.0f * p.frameRate / std::ldexp(1.0f, layers - 1) * static_cast<float>(p.rtt) / 1000.0f + 0.5f;
    maxFramesFec_ = static_cast<int32_t>(std::clamp<int64_t>(Trunc(frames), 1, kMaxFramesFec));
  }

  if (BitRateTooLowForFec(p)) {
    protectionFactorK_ = 0;
    protectionFactorD_ = 0;
  }

  efficiency_ = p.bitRate * (protectionFactorD_ / 255.0f) * corrFecCost_;
  if (highRttNackMs_ == -1 || p.rtt < highRttNackMs_)
    efficiency_ += p.bitRate * residualPacketLossFec_ / (1.0f + residualPacketLossFec_);

  protectionFactorK_ = ConvertFECRate(protectionFactorK_);
  protectionFactorD_ = ConvertFECRate(protectionFactorD_);
  return true;
}

}  // namespace vox
