// Protection of the sent video stream against packet loss: retransmission on
// request (NACK), forward error correction (FEC: XOR parity packets made by
// the RTP layer) or both. A method turns the channel state into the FEC
// protection factors for delta and key frames (1/255 of the media packets,
// as the RTP layer's FEC takes them), the bit rate the protection costs, and
// how many frames one FEC block may span.
#pragma once
#include <cstdint>

namespace vox {

struct ContentMetrics;
class QualityRobustness;

// The channel state handed to a method.
struct ProtectionParameters {
  int32_t rtt = 0;                   // ms
  float lossPr = 0.0f;               // 0..1
  float bitRate = 0.0f;              // kbit/s
  float packetsPerFrame = 0.0f;
  float packetsPerFrameKey = 0.0f;
  float frameRate = 0.0f;
  float keyFrameSize = 0.0f;
  uint8_t fecRateDelta = 0;
  uint8_t fecRateKey = 0;
  float residualPacketLossFec = 0.0f;
  uint16_t codecWidth = 0;
  uint16_t codecHeight = 0;
  int32_t numLayers = 1;             // temporal layers
};

enum ProtectionMethodType : int32_t { kProtectionNack = 0, kProtectionFec = 1, kProtectionNackFec = 2, kProtectionNone = 3 };

class ProtectionMethod {
 public:
  ProtectionMethod();
  virtual ~ProtectionMethod();
  ProtectionMethod(const ProtectionMethod&) = delete;
  ProtectionMethod& operator=(const ProtectionMethod&) = delete;

  virtual bool UpdateParameters(const ProtectionParameters& parameters) = 0;
  // Bit rate the protection costs (kbit/s).
  virtual float RequiredBitRate() const { return efficiency_; }
  virtual uint8_t EffectivePacketLoss() const { return effectivePacketLoss_; }
  virtual uint8_t ProtectionFactorKey() const { return protectionFactorK_; }
  virtual uint8_t ProtectionFactorDelta() const { return protectionFactorD_; }
  virtual bool UepProtectionKey() const { return useUepProtectionK_; }
  virtual bool UepProtectionDelta() const { return useUepProtectionD_; }
  virtual int32_t MaxFramesFec() const { return 1; }

  int32_t Type() const { return type_; }
  float ResidualPacketLossFec() const { return residualPacketLossFec_; }
  // Content metrics the FEC adjustment reads (not owned; null = none).
  void UpdateContentMetrics(const ContentMetrics* metrics);

 protected:
  uint8_t effectivePacketLoss_ = 0;
  uint8_t protectionFactorK_ = 0;
  uint8_t protectionFactorD_ = 0;
  float residualPacketLossFec_ = 0.0f;
  float scaleProtKey_ = 2.0f;
  int32_t maxPayloadSize_ = 1460;
  QualityRobustness* robustness_;
  bool useUepProtectionK_ = false;
  bool useUepProtectionD_ = true;
  float corrFecCost_ = 1.0f;
  int32_t type_ = kProtectionNone;
  float efficiency_ = 0.0f;
};

class NackMethod : public ProtectionMethod {
 public:
  NackMethod();
  bool UpdateParameters(const ProtectionParameters& parameters) override;
};

class FecMethod : public ProtectionMethod {
 public:
  FecMethod();
  bool UpdateParameters(const ProtectionParameters& parameters) override;
  // A factor in 1/255 of all packets as a factor in 1/255 of the media
  // packets, at most 255.
  static uint8_t ConvertFECRate(uint8_t codeRate);

 protected:
  // Kilobits per frame of the base layer; 0 without a positive frame rate.
  static int32_t BitsPerFrame(const ProtectionParameters& parameters);
  // Sets the two factors (of all packets) and the cost correction.
  void ProtectionFactor(const ProtectionParameters& parameters);
  // Sets the loss left after FEC recovery.
  void ResidualLoss(const ProtectionParameters& parameters);
  uint8_t AverageRecoveryFec(const ProtectionParameters& parameters) const;
};

class NackFecMethod : public FecMethod {
 public:
  // Below lowRttNackMs delta frames rely on retransmission alone; from
  // highRttNackMs on no retransmission is counted (-1: no such bound).
  NackFecMethod(int32_t lowRttNackMs, int32_t highRttNackMs);
  bool UpdateParameters(const ProtectionParameters& parameters) override;
  int32_t MaxFramesFec() const override { return maxFramesFec_; }

 private:
  bool BitRateTooLowForFec(const ProtectionParameters& parameters) const;

  int32_t lowRttNackMs_;
  int32_t highRttNackMs_;
  int32_t maxFramesFec_ = 1;
};

}  // namespace vox
