// The RTP/RTCP module of one channel: owns an RTP sender and receiver and an
// RTCP sender and receiver, wires them to each other and to the channel's
// callbacks, and runs their periodic work from its process step (reports,
// time-outs, bitrates, dead-or-alive, TMMBR expiry). A module with child
// modules is a default module: it fans sending and some settings out to its
// children (simulcast: one child per stream).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/rtp/rtcp_receiver.h"
#include "engine/rtp/rtcp_sender.h"
#include "engine/rtp/rtcp_types.h"
#include "engine/rtp/rtp_receiver.h"
#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/video_codec.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/module.h"

namespace vox {

class ModuleRtpRtcpImpl;

struct RtpRtcpModuleConfig {
  int32_t id = 0;
  bool audio = true;
  Clock* clock = nullptr;  // null: the module makes a default clock
  ModuleRtpRtcpImpl* defaultModule = nullptr;  // parent that the module joins as a child
  RtpDataCallback* incomingData = nullptr;
  RtpFeedbackCallback* incomingMessages = nullptr;
  Transport* outgoingTransport = nullptr;
  RtcpFeedbackCallback* rtcpFeedback = nullptr;
  IntraFrameRequestObserver* intraFrameCallback = nullptr;
  BandwidthFeedbackObserver* bandwidthCallback = nullptr;
  RtpAudioFeedbackCallback* audioMessages = nullptr;
  void* remoteBitrateEstimator = nullptr;  // not supported: must be null
};

class ModuleRtpRtcpImpl : public Module, public RtcpOwner, public RTPReceiverOwner {
 public:
  static constexpr uint32_t kMaxNackListSize = 256;
  static constexpr int kNackMethodRtcp = 2;

  // Null when the configuration names a remote bitrate estimator.
  static ModuleRtpRtcpImpl* Create(const RtpRtcpModuleConfig& config);
  ~ModuleRtpRtcpImpl() override;

  // Module
  int32_t ChangeUniqueId(int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  int32_t SetPacketTimeout(uint32_t rtpTimeoutMs, uint32_t rtcpTimeoutMs);
  int32_t SetPeriodicDeadOrAliveStatus(bool enable, uint8_t seconds);
  int32_t PeriodicDeadOrAliveStatus(bool& enable, uint8_t& seconds);

  // Receiving.
  int32_t RegisterReceivePayload(const VideoCodec& codec);
  int32_t RegisterReceivePayload(const CodecInst& codec);
  int32_t ReceivePayloadType(const VideoCodec& codec, int8_t* payloadType);
  int32_t ReceivePayloadType(const CodecInst& codec, int8_t* payloadType);
  int32_t DeRegisterReceivePayload(int8_t payloadType);
  int32_t RegisterReceiveRtpHeaderExtension(RTPExtensionType type, uint8_t id);
  int32_t DeregisterReceiveRtpHeaderExtension(RTPExtensionType type);
  uint32_t RemoteTimestamp() const;
  uint32_t LocalTimeOfRemoteTimeStamp() const;
  int32_t EstimatedRemoteTimeStamp(uint32_t& timestamp) const;
  uint32_t RemoteSSRC() const;
  int32_t RemoteCSRCs(uint32_t csrcs[kRtpCsrcSize]) const;
  int32_t SSRCFilter(uint32_t& allowedSSRC) const;
  int32_t SetSSRCFilter(bool enable, uint32_t allowedSSRC);
  int32_t SetRTXReceiveStatus(bool enable, uint32_t ssrc);
  int32_t RTXReceiveStatus(bool* enable, uint32_t* ssrc) const;
  int32_t IncomingPacket(const uint8_t* data, uint16_t length);

  // Packet sizes.
  int32_t SetMaxTransferUnit(uint16_t mtu);
  int32_t SetTransportOverhead(bool tcp, bool ipv6, uint8_t authenticationOverhead = 0);
  uint16_t MaxPayloadLength() const;
  uint16_t MaxDataPayloadLength() const;

  // Sending.
  int32_t RegisterSendPayload(const VideoCodec& codec);
  int32_t RegisterSendPayload(const CodecInst& codec);
  int32_t DeRegisterSendPayload(int8_t payloadType);
  int32_t RegisterSendRtpHeaderExtension(RTPExtensionType type, uint8_t id);
  int32_t DeregisterSendRtpHeaderExtension(RTPExtensionType type);
  int32_t SetPacedSending(bool enable);
  bool PacedSending() const;
  uint32_t StartTimestamp() const;
  int32_t SetStartTimestamp(uint32_t timestamp);
  uint16_t SequenceNumber() const;
  int32_t SetSequenceNumber(uint16_t seq);
  uint32_t SSRC() const;
  int32_t SetSSRC(uint32_t ssrc);
  int32_t CSRCs(uint32_t csrcs[kRtpCsrcSize]) const;
  int32_t SetCSRCs(const uint32_t* csrcs, uint8_t count);
  int32_t SetCSRCStatus(bool include);
  int32_t SetRTXSendStatus(bool enable, bool setSsrc, uint32_t ssrc);
  int32_t RTXSendStatus(bool* enable, uint32_t* ssrc) const;
  int32_t SetSendingStatus(bool sending);
  bool Sending();
  int32_t SetSendingMediaStatus(bool sending);
  bool SendingMedia() const;
  // Each output is optional; a default module sums its children's.
  void BitrateSent(uint32_t* total, uint32_t* video, uint32_t* fec, uint32_t* nack) const;
  // -1: this module has no remote bitrate estimator.
  int32_t ReceiveBandwidthEstimate(uint32_t* bitrate) const;
  int32_t SendOutgoingData(FrameType frameType, int8_t payloadType, uint32_t timestamp, int64_t captureTimeMs,
                           const uint8_t* data, uint32_t size, const FragmentationHeader* fragmentation = nullptr,
                           const RTPVideoHeader* videoHeader = nullptr);
  int32_t SetStorePacketsStatus(bool enable, uint16_t numberToStore);

  // RTCP.
  RTCPMode RTCP();
  int32_t SetRTCPStatus(RTCPMode method);
  int32_t SetCNAME(const char* cname);
  int32_t CNAME(char cname[256]);
  int32_t RemoteCNAME(uint32_t remoteSSRC, char cname[256]);
  int32_t RemoteNTP(uint32_t* secs, uint32_t* frac, uint32_t* arrivalSecs, uint32_t* arrivalFrac,
                    uint32_t* rtpTimestamp);
  int32_t AddMixedCNAME(uint32_t ssrc, const char* cname);
  int32_t RemoveMixedCNAME(uint32_t ssrc);
  int32_t RTT(uint32_t remoteSSRC, uint16_t* rtt, uint16_t* avg, uint16_t* min, uint16_t* max);
  int32_t ResetRTT(uint32_t remoteSSRC);
  int32_t SendRTCP(uint32_t flags);
  int32_t SendRTCPReferencePicture(uint64_t pictureId);
  int32_t SendRTCPSliceLossIndication(uint8_t pictureId);
  int32_t ResetStatisticsRTP();
  int32_t StatisticsRTP(uint8_t* fractionLost, uint32_t* cumulativeLost, uint32_t* extendedMax, uint32_t* jitter,
                        uint32_t* maxJitter);
  int32_t ResetReceiveDataCountersRTP();
  int32_t ResetSendDataCountersRTP();
  int32_t DataCountersRTP(uint32_t* bytesSent, uint32_t* packetsSent, uint32_t* bytesReceived,
                          uint32_t* packetsReceived);
  int32_t RemoteRTCPStat(std::vector<RTCPReportBlock>* blocks);
  int32_t RemoteRTCPStat(RTCPSenderInfo* senderInfo);
  int32_t AddRTCPReportBlock(uint32_t ssrc, const RTCPReportBlock* block);
  int32_t RemoveRTCPReportBlock(uint32_t ssrc);
  int32_t SetRTCPApplicationSpecificData(uint8_t subType, uint32_t name, const uint8_t* data, uint16_t length);
  int32_t SetRTCPVoIPMetrics(const RTCPVoIPMetric* metrics);
  bool REMB();
  int32_t SetREMBStatus(bool enable);
  int32_t SetREMBData(uint32_t bitrate, uint8_t count, const uint32_t* ssrcs);
  bool IJ();
  int32_t SetIJStatus(bool enable);
  bool TMMBR();
  int32_t SetTMMBRStatus(bool enable);
  int32_t SetTargetSendBitrate(uint32_t bitrate);

  // Retransmission and key frames.
  int32_t NACK() const;
  int32_t SetNACKStatus(int32_t method);
  int32_t SelectiveRetransmissions() const;
  int32_t SetSelectiveRetransmissions(uint8_t settings);
  int32_t SendNACK(const uint16_t* nackList, uint16_t size);
  int32_t SetKeyFrameRequestMethod(int32_t method);
  int32_t RequestKeyFrame();

  // Audio.
  int32_t SetAudioPacketSize(uint16_t packetSizeSamples);
  int32_t SetTelephoneEventStatus(bool enable, bool forwardToDecoder, bool detectEndOfTone);
  bool TelephoneEvent() const;
  bool TelephoneEventForwardToDecoder() const;
  bool SendTelephoneEventActive(int8_t& telephoneEvent) const;
  int32_t SendTelephoneEventOutband(uint8_t key, uint16_t timeMs, uint8_t level);
  int32_t SetSendREDPayloadType(int8_t payloadType);
  int32_t SendREDPayloadType(int8_t& payloadType) const;
  int32_t SetRTPAudioLevelIndicationStatus(bool enable, uint8_t id);
  int32_t GetRTPAudioLevelIndicationStatus(bool& enable, uint8_t& id) const;
  int32_t SetAudioLevel(uint8_t level_dBov);

  // Video.
  int32_t SetCameraDelay(int32_t delayMs);
  int32_t SetGenericFECStatus(bool enable, uint8_t payloadTypeRED, uint8_t payloadTypeFEC);
  int32_t GenericFECStatus(bool& enable, uint8_t& payloadTypeRED, uint8_t& payloadTypeFEC) const;
  int32_t SetFecParameters(const FecParameters* deltaParams, const FecParameters* keyParams);
  RtpVideoCodecType ReceivedVideoCodecType() const;
  RtpVideoCodecType SendVideoCodecType() const;

  // Child modules (a module with children is a default module).
  void RegisterChildModule(ModuleRtpRtcpImpl* module);
  void DeRegisterChildModule(ModuleRtpRtcpImpl* module);

  // RtcpOwner and RTPReceiverOwner
  bool ReportBlockStatistics(uint8_t& fractionLost, uint32_t& cumulativeLost, uint32_t& extendedMax,
                             uint32_t& jitter, uint32_t& jitterTransmissionTimeOffset) override;
  bool LastReceivedSenderReportNtp(uint32_t& arrivalSecs, uint32_t& arrivalFrac, uint32_t& compactNtp) override;
  void BitrateSent(uint32_t& total, uint32_t& video, uint32_t& fec, uint32_t& nack) override;
  int32_t CurrentSendFrequencyHz() override;
  uint32_t PacketCountSent() override;
  uint32_t ByteCountSent() override;
  int32_t SendPayloadType() override;
  int32_t BoundingSet(bool& owner, TMMBRTupleList& set) override;
  uint32_t SendTimeOfSenderReport(uint32_t compactNtp) override;
  int32_t SendReportOnRequest() override;
  void HandleNackRequest(uint16_t count, const uint16_t* sequenceNumbers) override;
  int32_t SetTMMBN(const TMMBRTupleList* boundingSet) override;
  void SetRemoteSSRC(uint32_t ssrc) override;
  uint16_t RttMs(uint32_t remoteSsrc) override;

 private:
  ModuleRtpRtcpImpl(const RtpRtcpModuleConfig& config, Clock* clock, bool ownsClock);
  bool HasChildren() const;
  // Picks the child for one simulcast frame; -1 when none sends that stream.
  int32_t SendSimulcastData(FrameType frameType, int8_t payloadType, uint32_t timestamp, int64_t captureTimeMs,
                            const uint8_t* data, uint32_t size, const FragmentationHeader* fragmentation,
                            const RTPVideoHeader* videoHeader);

  const int32_t id_;
  const bool audio_;
  Clock* const clock_;
  const bool ownsClock_;
  RTPSender rtpSender_;
  RTPReceiver rtpReceiver_;
  RTCPSender rtcpSender_;
  RTCPReceiver rtcpReceiver_;

  // Written by the process thread and the API and socket threads at once.
  std::atomic<int64_t> lastProcessTime_;
  std::atomic<int64_t> lastBitrateProcessTime_;
  std::atomic<int64_t> lastPacketTimeoutProcessTime_;
  std::atomic<bool> collisionDetected_{false};
  std::atomic<int32_t> nackMethod_{0};
  std::atomic<int32_t> keyFrameRequestMethod_{1};
  CriticalSection* stateLock_;  // the fields below up to the child list
  uint16_t packetOverhead_ = 28;  // UDP over IPv4
  std::atomic<bool> deadOrAliveActive_{false};  // written under stateLock_, read before it by Process
  uint32_t deadOrAliveTimeoutMs_ = 0;
  int64_t deadOrAliveLastTimer_ = 0;
  int64_t nackLastTimeSent_ = 0;
  uint16_t nackLastSeqNumberSent_ = 0;
  bool simulcast_ = false;
  VideoCodec sendVideoCodec_;

  // The child list: registration takes both locks; BitrateSent and
  // GenericFECStatus walk it under childFeedbackLock_, the other fan-outs
  // under childLock_.
  CriticalSection* childLock_;
  CriticalSection* childFeedbackLock_;
  ModuleRtpRtcpImpl* const defaultModule_;
  std::vector<ModuleRtpRtcpImpl*> childModules_;
  std::atomic<size_t> childCount_{0};  // the list's size, set under both locks
};

}  // namespace vox
