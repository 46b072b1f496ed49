// Records and callback interfaces shared by the RTCP sender, the RTCP receiver
// and their owner module.
#pragma once
#include <cstdint>

#include "engine/rtp/tmmbr_help.h"

namespace vox {

enum RTCPMode : int32_t {
  kRtcpOff = 0,
  kRtcpCompound = 1,
  kRtcpNonCompound = 2,
};

// One report block (RFC 3550 6.4.1). The sender takes it from its owner; the
// receiver hands blocks about us to the channel, with the reporter as remote
// SSRC and our own SSRC as source SSRC.
struct RTCPReportBlock {
  uint32_t remoteSSRC = 0;
  uint32_t sourceSSRC = 0;
  uint8_t fractionLost = 0;
  uint32_t cumulativeLost = 0;  // 24 bits on the wire
  uint32_t extendedHighSeqNum = 0;
  uint32_t jitter = 0;
  uint32_t lastSR = 0;           // compact NTP time
  uint32_t delaySinceLastSR = 0;  // units of 1/65536 s
};

// RFC 3611 VoIP metrics in wire order.
struct RTCPVoIPMetric {
  uint8_t lossRate = 0;
  uint8_t discardRate = 0;
  uint8_t burstDensity = 0;
  uint8_t gapDensity = 0;
  uint16_t burstDuration = 0;
  uint16_t gapDuration = 0;
  uint16_t roundTripDelay = 0;
  uint16_t endSystemDelay = 0;
  uint8_t signalLevel = 0;
  uint8_t noiseLevel = 0;
  uint8_t RERL = 0;
  uint8_t Gmin = 0;
  uint8_t Rfactor = 0;
  uint8_t extRfactor = 0;
  uint8_t MOSLQ = 0;
  uint8_t MOSCQ = 0;
  uint8_t RXconfig = 0;
  uint16_t JBnominal = 0;
  uint16_t JBmax = 0;
  uint16_t JBabsMax = 0;
};

class RtcpFeedbackCallback {
 public:
  virtual void OnApplicationDataReceived(int32_t id, uint8_t subType, uint32_t name, uint16_t length,
                                         const uint8_t* data) = 0;
  virtual void OnVoIPMetricReceived(int32_t id, const RTCPVoIPMetric* metric) = 0;
  virtual void OnRTCPTimeout(int32_t id) = 0;
  virtual void OnSenderReportReceived(int32_t id, uint32_t senderSSRC, uint32_t ntpSecs, uint32_t ntpFrac,
                                      uint32_t rtpTimestamp) = 0;
  virtual void OnReceiverReportReceived(int32_t id, uint32_t senderSSRC) = 0;
  virtual ~RtcpFeedbackCallback() = default;
};

class IntraFrameRequestObserver {
 public:
  virtual void OnIntraFrameRequested(uint32_t localSSRC) = 0;
  virtual void OnSliceLossIndicated(uint32_t localSSRC, uint8_t pictureId) = 0;
  virtual void OnReferencePictureIndicated(uint32_t localSSRC, uint64_t pictureId) = 0;
  virtual void OnLocalSSRCChanged(uint32_t oldSSRC, uint32_t newSSRC) = 0;
  virtual ~IntraFrameRequestObserver() = default;
};

class BandwidthFeedbackObserver {
 public:
  virtual void OnEstimatedBitrate(uint32_t bitrate) = 0;
  virtual void OnReceiverReportBlock(uint32_t remoteSSRC, uint8_t fractionLost, uint16_t rtt,
                                     uint32_t extendedHighSeqNum, int64_t nowMs) = 0;
  virtual ~BandwidthFeedbackObserver() = default;
};

// What the RTCP sender and receiver ask of the module that owns them.
class RtcpOwner {
 public:
  // Statistics of the stream we receive; false when none exist.
  virtual bool ReportBlockStatistics(uint8_t& fractionLost, uint32_t& cumulativeLost, uint32_t& extendedMax,
                                     uint32_t& jitter, uint32_t& jitterTransmissionTimeOffset) = 0;
  // Arrival NTP time of the last received SR and its compact NTP value; false
  // when no SR arrived.
  virtual bool LastReceivedSenderReportNtp(uint32_t& arrivalSecs, uint32_t& arrivalFrac,
                                           uint32_t& remoteCompactNtp) = 0;
  virtual void BitrateSent(uint32_t& total, uint32_t& video, uint32_t& fec, uint32_t& nack) = 0;
  virtual int32_t CurrentSendFrequencyHz() = 0;
  virtual uint32_t PacketCountSent() = 0;
  virtual uint32_t ByteCountSent() = 0;
  virtual int32_t SendPayloadType() = 0;  // -1 when none
  // The peer's bounding set; returns its length (-1 when none is known).
  virtual int32_t BoundingSet(bool& owner, TMMBRTupleList& set) = 0;
  // Local send time (ms) of the SR with this compact NTP value, 0 when unknown.
  virtual uint32_t SendTimeOfSenderReport(uint32_t compactNtp) = 0;
  virtual int32_t SendReportOnRequest() = 0;
  virtual void HandleNackRequest(uint16_t count, const uint16_t* sequenceNumbers) = 0;
  virtual int32_t SetTMMBN(const TMMBRTupleList* boundingSet) = 0;

 protected:
  virtual ~RtcpOwner() = default;
};

}  // namespace vox
