// Consumes received compound RTCP for one module: report blocks about us and
// the round-trip time they give, the peer's sender information, CNAMEs,
// feedback requests (NACK, PLI, FIR, SLI, RPSI, REMB, TMMBR/TMMBN), VoIP
// metrics and APP data. A walk fills a summary; dispatching it afterwards,
// outside the receiver lock, acts on the owner and calls the observers.
#pragma once
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/rtp/rtcp_parser.h"
#include "engine/rtp/rtcp_types.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/rtp/tmmbr_help.h"
#include "engine/voice/critical_section.h"

namespace vox {

// What one received compound packet carried.
struct RTCPPacketSummary {
  static constexpr int kMaxNack = 256;
  static constexpr int kMaxAppData = 1024;

  uint32_t packetTypeFlags = 0;
  uint32_t remoteSSRC = 0;
  std::vector<uint16_t> nackSequenceNumbers;
  uint8_t applicationSubType = 0;
  uint32_t applicationName = 0;
  std::vector<uint8_t> applicationData;
  bool reportBlock = false;
  uint8_t fractionLost = 0;
  uint16_t roundTripTime = 0;
  uint32_t lastReceivedExtendedHighSeqNum = 0;
  uint32_t jitter = 0;
  uint32_t interArrivalJitter = 0;
  uint8_t sliPictureId = 0;
  uint64_t rpsiPictureId = 0;
  uint32_t receiverEstimatedMaxBitrate = 0;
  uint32_t ntpSecs = 0;
  uint32_t ntpFrac = 0;
  uint32_t rtpTimestamp = 0;
  bool hasVoIPMetric = false;
  RTCPVoIPMetric voipMetric;
};

struct RTCPSenderInfo {
  uint32_t NTPseconds = 0;
  uint32_t NTPfraction = 0;
  uint32_t RTPtimeStamp = 0;
  uint32_t sendPacketCount = 0;
  uint32_t sendOctetCount = 0;
};

class RTCPReceiver : public TMMBRBoundingHelper {
 public:
  // Peer-driven stores are bounded: SSRCs tracked per kind.
  static constexpr size_t kMaxTrackedSsrcs = 64;
  static constexpr int64_t kTmmbrTimeoutMs = 25000;

  RTCPReceiver(int32_t id, Clock* clock, RtcpOwner* owner);
  ~RTCPReceiver() override;
  RTCPReceiver(const RTCPReceiver&) = delete;
  RTCPReceiver& operator=(const RTCPReceiver&) = delete;

  int32_t ProcessCompoundPacket(RTCPPacketSummary& summary, RTCPParser& parser);
  void DispatchFeedback(const RTCPPacketSummary& summary);

  void SetObservers(IntraFrameRequestObserver* intra, BandwidthFeedbackObserver* bandwidth,
                    RtcpFeedbackCallback* feedback);
  void SetSSRC(uint32_t ssrc);
  int32_t SetRemoteSSRC(uint32_t ssrc);
  int32_t SetRTCPStatus(RTCPMode mode);
  int32_t SetPacketTimeout(uint32_t timeoutMs);
  int64_t LastReceiveTime();

  int32_t RemoteNTP(uint32_t* remoteSecs, uint32_t* remoteFrac, uint32_t* arrivalSecs, uint32_t* arrivalFrac,
                    uint32_t* rtpTimestamp);
  int32_t SenderInfoReceived(RTCPSenderInfo* info);
  int32_t RemoteRTCPStat(std::vector<RTCPReportBlock>* blocks);
  int32_t RTT(uint32_t remoteSSRC, uint16_t* rtt, uint16_t* avg, uint16_t* min, uint16_t* max);
  int32_t ResetRTT(uint32_t remoteSSRC);
  uint16_t ReceiveOnlyRTT() { return 0; }
  int32_t RemoteCNAME(uint32_t ssrc, char cname[256]);
  int32_t BoundingSet(bool& owner, TMMBRTupleList* list);
  int32_t TMMBRReceived(uint32_t size, uint32_t accumulated, TMMBRTupleList* list);

  void CheckPacketTimeout();
  bool ExpireReceiveInformation();
  int32_t RecomputeTMMBR();

 private:
  struct ReportBlockInformation {
    RTCPReportBlock block;
    uint32_t maxJitter = 0;
    uint16_t RTT = 0, minRTT = 0, maxRTT = 0, avgRTT = 0;
    uint32_t numAverageCalcs = 0;
  };
  struct ReceiveInformation {
    int64_t lastTimeReceived = 0;
    int32_t lastFIRSequenceNumber = -1;
    int64_t lastFIRRequest = 0;
    TMMBRTupleList tmmbn;
    TMMBRTupleList tmmbr;
    std::vector<int64_t> tmmbrTimes;
    bool readyForDelete = false;
    void AddTMMBRCandidate(uint32_t senderSSRC, uint32_t kbit, uint32_t overhead, int64_t now);
    int32_t TakeTMMBRCandidate(uint32_t index, uint32_t target, TMMBRTupleList& out, int64_t now);
  };

  ReceiveInformation* FindOrCreateReceiveInformation(uint32_t ssrc);
  ReceiveInformation* FindReceiveInformation(uint32_t ssrc);

  RTCPElementType OnSenderOrReceiverReport(RTCPParser& parser, RTCPPacketSummary& s);
  void OnReportBlock(const RTCPPacketReportBlockItem& item, uint32_t reporter, RTCPPacketSummary& s);
  RTCPElementType OnSDES(RTCPParser& parser);
  RTCPElementType OnNACK(RTCPParser& parser, RTCPPacketSummary& s);
  RTCPElementType OnRPSI(RTCPParser& parser, RTCPPacketSummary& s);
  RTCPElementType OnSLI(RTCPParser& parser, RTCPPacketSummary& s);
  RTCPElementType OnREMB(RTCPParser& parser, RTCPPacketSummary& s);
  RTCPElementType OnIJ(RTCPParser& parser, RTCPPacketSummary& s);
  RTCPElementType OnTMMBR(RTCPParser& parser, RTCPPacketSummary& s);
  RTCPElementType OnTMMBN(RTCPParser& parser, RTCPPacketSummary& s);
  RTCPElementType OnFIR(RTCPParser& parser, RTCPPacketSummary& s);
  RTCPElementType OnApp(RTCPParser& parser, RTCPPacketSummary& s);

  const int32_t id_;
  Clock* const clock_;
  RtcpOwner* const owner_;

  CriticalSection* callbackLock_;
  RtcpFeedbackCallback* feedback_ = nullptr;
  BandwidthFeedbackObserver* bandwidth_ = nullptr;
  IntraFrameRequestObserver* intra_ = nullptr;

  CriticalSection* lock_;
  RTCPMode mode_ = kRtcpOff;
  int64_t lastReceived_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t remoteSsrc_ = 0;
  RTCPSenderInfo remoteSenderInfo_;
  uint32_t srArrivalSecs_ = 0;
  uint32_t srArrivalFrac_ = 0;
  std::map<uint32_t, ReportBlockInformation> reportBlocks_;
  std::map<uint32_t, ReceiveInformation> receiveInfo_;
  // The earliest time ExpireReceiveInformation can find work (a record timing
  // out or one to delete): lowered under lock_ wherever a record gets either,
  // set again by the walk, and read without the lock by the process thread,
  // whose passes mostly find nothing due.
  std::atomic<int64_t> nextExpiryMs_{std::numeric_limits<int64_t>::max()};
  void ExpiryDueLocked(int64_t atMs) {
    if (atMs < nextExpiryMs_.load(std::memory_order_relaxed)) nextExpiryMs_.store(atMs, std::memory_order_relaxed);
  }
  std::map<uint32_t, std::string> cnames_;
  uint32_t packetTimeoutMs_ = 0;
};

}  // namespace vox
