// The RTP/RTCP module of one channel: owns an RTP sender and receiver and an
// RTCP sender and receiver, wires them to each other and to the channel's
// callbacks, and runs their periodic work from its process step (reports,
// time-outs, bitrates, dead-or-alive, TMMBR expiry).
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
#include "engine/voice/codec_inst.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/module.h"

namespace vox {

// Video send codec record; audio modules keep the codec type at none.
struct VideoCodec {
  static constexpr int kMaxSimulcastStreams = 4;
  struct SimulcastStream {
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t numberOfTemporalLayers = 0;
    uint32_t maxBitrate = 0;  // kbit/s
    uint32_t qpMax = 0;
  };
  int32_t codecType = 4;  // none
  char plName[32] = {};
  uint8_t plType = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t startBitrate = 0;
  uint32_t maxBitrate = 0;  // kbit/s
  uint32_t minBitrate = 0;
  uint8_t maxFramerate = 0;
  uint8_t numberOfSimulcastStreams = 0;
  SimulcastStream simulcastStream[kMaxSimulcastStreams];
};

struct RtpRtcpModuleConfig {
  int32_t id = 0;
  bool audio = true;
  Clock* clock = nullptr;  // null: the module makes a default clock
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

  int32_t RegisterReceivePayload(const CodecInst& codec);
  int32_t RegisterSendPayload(const CodecInst& codec);
  int32_t IncomingPacket(const uint8_t* data, uint16_t length);
  int32_t SetMaxTransferUnit(uint16_t mtu);
  uint16_t MaxPayloadLength() const;

  uint32_t SSRC() const;
  int32_t SetSSRC(uint32_t ssrc);
  uint32_t RemoteSSRC() const;
  int32_t SetCSRCs(const uint32_t* csrcs, uint8_t count);
  int32_t SetSendingStatus(bool sending);
  bool Sending();
  int32_t SetSendingMediaStatus(bool sending);
  int32_t SendOutgoingData(FrameType frameType, int8_t payloadType, uint32_t timestamp, int64_t captureTimeMs,
                           const uint8_t* data, uint32_t size, const FragmentationHeader* fragmentation = nullptr);
  int32_t SetStorePacketsStatus(bool enable, uint16_t numberToStore);

  RTCPMode RTCP();
  int32_t SetRTCPStatus(RTCPMode method);
  int32_t SetCNAME(const char* cname);
  int32_t CNAME(char cname[256]);
  int32_t RemoteCNAME(uint32_t remoteSSRC, char cname[256]);
  int32_t RemoteNTP(uint32_t* secs, uint32_t* frac, uint32_t* arrivalSecs, uint32_t* arrivalFrac,
                    uint32_t* rtpTimestamp);
  int32_t RTT(uint32_t remoteSSRC, uint16_t* rtt, uint16_t* avg, uint16_t* min, uint16_t* max);
  int32_t ResetRTT(uint32_t remoteSSRC);
  int32_t SendRTCP(uint32_t flags);
  int32_t StatisticsRTP(uint8_t* fractionLost, uint32_t* cumulativeLost, uint32_t* extendedMax, uint32_t* jitter,
                        uint32_t* maxJitter);
  int32_t DataCountersRTP(uint32_t* bytesSent, uint32_t* packetsSent, uint32_t* bytesReceived,
                          uint32_t* packetsReceived);
  int32_t RemoteRTCPStat(std::vector<RTCPReportBlock>* blocks);
  int32_t RemoteRTCPStat(RTCPSenderInfo* senderInfo);
  int32_t AddRTCPReportBlock(uint32_t ssrc, const RTCPReportBlock* block);
  int32_t RemoveRTCPReportBlock(uint32_t ssrc);
  int32_t SetRTCPApplicationSpecificData(uint8_t subType, uint32_t name, const uint8_t* data, uint16_t length);
  int32_t SetRTCPVoIPMetrics(const RTCPVoIPMetric* metrics);
  int32_t SetREMBStatus(bool enable);
  int32_t SetREMBData(uint32_t bitrate, uint8_t count, const uint32_t* ssrcs);
  int32_t SetTMMBRStatus(bool enable);
  bool TMMBR();
  int32_t SetTargetSendBitrate(uint32_t bitrate);

  int32_t NACK() const { return nackMethod_.load(); }
  int32_t SetNACKStatus(int32_t method);
  int32_t SendNACK(const uint16_t* nackList, uint16_t size);
  int32_t SetKeyFrameRequestMethod(int32_t method);
  int32_t RequestKeyFrame();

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
  uint16_t packetOverhead_ = 28;
  CriticalSection* stateLock_;  // dead-or-alive timer and NACK timing
  bool deadOrAliveActive_ = false;
  uint32_t deadOrAliveTimeoutMs_ = 0;
  int64_t deadOrAliveLastTimer_ = 0;
  int64_t nackLastTimeSent_ = 0;
  uint16_t nackLastSeqNumberSent_ = 0;
};

}  // namespace vox
