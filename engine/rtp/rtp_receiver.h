// The receive half of an RTP/RTCP module: payload registry, SSRC filter,
// stream change detection, receive statistics (RFC 3550 loss, extended
// highest sequence number, interarrival jitter), packet time-out and delivery
// of payloads to the channel.
#pragma once
#include <cstdint>
#include <map>

#include "engine/rtp/bitrate_meter.h"
#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_receiver_audio.h"
#include "engine/rtp/rtp_receiver_video.h"

namespace vox {

class Clock;
class CriticalSection;

// What the receiver asks of the module that owns it.
class RTPReceiverOwner {
 public:
  virtual void SetRemoteSSRC(uint32_t ssrc) = 0;
  // Round-trip time to the remote SSRC in ms, 0 while none is known.
  virtual uint16_t RttMs(uint32_t remoteSsrc) = 0;

 protected:
  virtual ~RTPReceiverOwner() = default;
};

struct RtpReceiveStatistics {
  uint8_t fractionLost = 0;
  uint32_t cumulativeLost = 0;
  uint32_t extendedHighestSequenceNumber = 0;
  uint32_t jitter = 0;
  uint32_t maxJitter = 0;
  uint32_t jitterTransmissionTimeOffset = 0;
};

class RTPReceiver : public RTPReceiverAudio, public RTPReceiverVideo {
 public:
  RTPReceiver(int32_t id, bool audio, Clock* clock, RTPReceiverOwner* owner);
  ~RTPReceiver() override;

  // Payload types 64 and 72..79 are refused (`PayloadTypeClashesWithRtcp`).
  int32_t RegisterReceivePayload(const char* name, int8_t payloadType, uint32_t frequency, uint8_t channels,
                                 uint32_t rate);
  int32_t DeRegisterReceivePayload(int8_t payloadType);
  int32_t ReceivePayloadType(const char* name, uint32_t frequency, uint8_t channels, uint32_t rate,
                             int8_t* payloadType);
  int32_t FindPayload(int8_t payloadType, Payload*& payload) override;

  // `header` comes from RTPHeaderParser over `packet`; the receiver completes it.
  int32_t IncomingRTPPacket(RTPHeader* header, const uint8_t* packet, uint16_t packetLength);

  void SetSSRCFilter(bool enable, uint32_t ssrc);
  int32_t SSRCFilter(uint32_t& ssrc) const;

  // Receive statistics.
  bool IsInOrder(uint16_t sequenceNumber) const;
  bool IsRetransmission(uint16_t sequenceNumber, uint32_t timestamp);
  // With reset a new report interval is closed; without it the figures of
  // the last report are returned. -1 before the first packet, and (without
  // reset) before the first report, with nothing written.
  int32_t ReceiveStatistics(RtpReceiveStatistics* stats, uint32_t* missing, bool reset);
  int32_t ReceiveStatisticsForModule(RtpReceiveStatistics* stats, uint32_t* missing, bool reset);
  int32_t ReceiveDataCounters(uint32_t* bytesReceived, uint32_t* packetsReceived) const;
  // Zeroes the byte and packet counters that ReceiveDataCounters reports;
  // the loss statistics keep their own counts.
  void ResetDataCounters();
  int32_t ClearStatistics() override;
  int32_t EstimatedRemoteTimeStamp(uint32_t& timestamp) const;
  int32_t SetNACKMethod(int32_t method);

  void UpdateBitrate();
  uint32_t BitrateReceived() const;
  int32_t SetPacketTimeout(uint32_t timeoutMs);
  void CheckPacketTimeout();
  void ReportDeadOrAlive(bool rtcpAlive, int64_t nowMs);

  void SetRetransmissionStream(bool enable, uint32_t ssrc);
  bool RetransmissionStream() const;
  void RetransmissionStreamStatus(bool* enable, uint32_t* ssrc) const;
  RtpVideoCodecType VideoCodecType() const;
  uint32_t RemoteSSRC() const;
  int32_t RemoteCSRCs(uint32_t* csrcs) const;
  uint32_t LastTimestamp() const override;
  uint16_t LastSequenceNumber() const override;
  uint32_t LocalTimeOfRemoteTimeStamp() const;
  int8_t RedPayloadType() const { return redPayloadType_; }
  int32_t AddHeaderExtension(RTPExtensionType type, uint8_t id);
  int32_t RemoveHeaderExtension(RTPExtensionType type);
  void CopyHeaderExtensionMap(RTPExtensionMap* map) const;

  int32_t SetFeedbackCallback(RtpFeedbackCallback* callback);
  int32_t SetDataCallback(RtpDataCallback* callback);
  int32_t DeliverPayload(const uint8_t* payload, uint16_t length, const RTPHeader* header) override;

 private:
  int32_t HandleSSRCChange(const RTPHeader& header);
  int32_t HandlePayloadTypeChange(const RTPHeader& header, uint8_t firstPayloadByte, bool& isRed,
                                  AudioPayloadSpecifics& audio, Payload::Video& video);
  void UpdateCSRCs(const RTPHeader& header);
  void UpdateReceiveStatistics(const RTPHeader& header, uint16_t payloadLength, bool retransmitted);

  Clock* clock_;
  BitrateMeter bitrate_;
  const int32_t id_;
  const bool audio_;
  RTPReceiverOwner* owner_;
  CriticalSection* lock_;
  CriticalSection* callbackLock_;
  RtpFeedbackCallback* feedback_ = nullptr;
  RtpDataCallback* data_ = nullptr;

  int64_t lastReceiveTime_ = 0;
  uint16_t lastReceivedPayloadLength_ = 0;
  int8_t lastPayloadType_ = -1;
  int8_t lastMediaPayloadType_ = -1;
  AudioPayloadSpecifics lastAudio_;
  Payload::Video lastVideo_{};
  uint32_t packetTimeout_ = 0;
  int8_t redPayloadType_ = -1;
  std::map<int8_t, Payload> payloads_;
  RTPExtensionMap extensions_;

  uint32_t remoteSsrc_ = 0;
  uint8_t numCsrcs_ = 0;
  uint32_t csrcs_[kRtpCsrcSize] = {};
  uint8_t numEnergy_ = 0;
  uint8_t energy_[kRtpCsrcSize] = {};
  bool ssrcFilter_ = false;
  uint32_t ssrcFilterValue_ = 0;

  // Statistics. Jitter values are in RTP units x 16.
  uint32_t jitterQ4_ = 0;
  uint32_t maxJitterQ4_ = 0;
  uint32_t jitterQ4TransmissionTimeOffset_ = 0;
  uint32_t cumulativeLoss_ = 0;
  uint32_t localTimeLastReceivedTimestamp_ = 0;  // RTP units, arrival of the last in-order packet
  uint32_t lastInOrderTimestamp_ = 0;
  int32_t lastInOrderTransmissionTimeOffset_ = 0;
  uint16_t receivedSeqFirst_ = 0;
  uint16_t receivedSeqMax_ = 0;
  uint16_t receivedSeqWraps_ = 0;
  uint32_t receivedByteCount_ = 0;
  uint32_t dataCounterBytesBase_ = 0;    // counts at the last ResetDataCounters
  uint32_t dataCounterPacketsBase_ = 0;
  uint32_t receivedOldPacketCount_ = 0;
  uint32_t receivedInorderPacketCount_ = 0;
  uint16_t receivedPacketOH_ = 12;
  uint32_t lastReportInorderPackets_ = 0;
  uint32_t lastReportOldPackets_ = 0;
  uint32_t lastReportExtendedSeqMax_ = 0;
  RtpReceiveStatistics lastReport_;
  int32_t nackMethod_ = 0;

  int64_t lastReceivedFrameTimeMs_ = 0;
  uint32_t lastReceivedTimestamp_ = 0;
  uint16_t lastReceivedSequenceNumber_ = 0;
  int32_t lastReceivedTransmissionTimeOffset_ = 0;
  bool rtx_ = false;
  uint32_t rtxSsrc_ = 0;
};

}  // namespace vox
