// Builds and sends a module's outgoing RTCP: compound SR/RR with SDES CNAME
// (RFC 3550), BYE, APP, the feedback messages of RFC 4585 and RFC 5104, REMB,
// the extended jitter report (RFC 5450) and VoIP metrics (RFC 3611).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/rtp/rtcp_parser.h"
#include "engine/rtp/rtcp_types.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/rtp/tmmbr_help.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/transport.h"

namespace vox {

class RTCPSender {
 public:
  static constexpr uint32_t kMaxPacketSize = 1500;
  static constexpr int kMaxReportBlocks = 31;  // the 5-bit count of an SR/RR
  static constexpr int kMaxMixedCnames = 15;
  static constexpr int kSrHistory = 60;
  static constexpr int kMaxNackItems = 253;

  RTCPSender(int32_t id, bool audio, Clock* clock, RtcpOwner* owner);
  ~RTCPSender();
  RTCPSender(const RTCPSender&) = delete;
  RTCPSender& operator=(const RTCPSender&) = delete;

  int32_t SetTransport(Transport* transport);
  RTCPMode Status();
  int32_t SetRTCPStatus(RTCPMode method);
  bool Sending();
  // Leaving the sending state sends one BYE.
  int32_t SetSendingStatus(bool sending);
  int32_t SetSSRC(uint32_t ssrc);
  int32_t SetRemoteSSRC(uint32_t ssrc);
  int32_t SetStartTimestamp(uint32_t timestamp);
  // A negative capture time stands for now.
  int32_t SetLastRtpTime(uint32_t rtpTimestamp, int64_t captureTimeMs);
  int32_t SetCNAME(const char* name);
  int32_t CNAME(char name[256]);
  int32_t AddMixedCNAME(uint32_t ssrc, const char* name);
  int32_t RemoveMixedCNAME(uint32_t ssrc);
  int32_t AddReportBlock(uint32_t ssrc, const RTCPReportBlock* block);
  int32_t RemoveReportBlock(uint32_t ssrc);
  int32_t SetCSRCs(const uint32_t* csrcs, uint8_t count);
  int32_t SetCSRCStatus(bool include);
  int32_t SetApplicationSpecificData(uint8_t subType, uint32_t name, const uint8_t* data, uint16_t length);
  int32_t SetRTCPVoIPMetrics(const RTCPVoIPMetric* metrics);
  bool REMB();
  int32_t SetREMBStatus(bool on);
  int32_t SetREMBData(uint32_t bitrate, uint8_t count, const uint32_t* ssrcs);
  bool TMMBR();
  int32_t SetTMMBRStatus(bool on);
  bool IJ();
  int32_t SetIJStatus(bool on);
  int32_t SetTargetSendBitrate(uint32_t bitrate);
  int32_t SetTMMBN(const TMMBRTupleList* boundingSet, uint32_t maxBitrateKbit);
  int32_t SetCameraDelay(int32_t delayMs);

  bool ReportDue(bool keyFrame = false);
  int64_t NextReportTimeMs();
  // Local send time (ms) of one of the last 60 SRs, 0 when it is not among them.
  uint32_t SendTimeOfSenderReport(uint32_t compactNtp);
  // Last SR sent: compact NTP value and its time in ms (0 before the first).
  bool LastSendReport(uint32_t& compactNtp, uint32_t& timeMs);

  // 0 when the transport took the packet, -1 otherwise.
  int32_t SendRTCP(uint32_t flags, int32_t nackSize = 0, const uint16_t* nackList = nullptr, bool repeat = false,
                   uint64_t pictureId = 0);

 private:
  struct OwnerStats;
  int32_t SendCompound(const uint8_t* buf, uint32_t length);
  int32_t BuildSR(uint8_t* buf, uint32_t& pos, const OwnerStats& st);
  int32_t BuildRR(uint8_t* buf, uint32_t& pos, const OwnerStats& st);
  int32_t AddReportBlocks(uint8_t* buf, uint32_t& pos, uint8_t& count, const OwnerStats& st);
  int32_t BuildSDEC(uint8_t* buf, uint32_t& pos);
  int32_t BuildIJ(uint8_t* buf, uint32_t& pos, const OwnerStats& st);
  int32_t BuildPLI(uint8_t* buf, uint32_t& pos);
  int32_t BuildFIR(uint8_t* buf, uint32_t& pos, bool repeat);
  int32_t BuildSLI(uint8_t* buf, uint32_t& pos, uint8_t pictureId);
  int32_t BuildRPSI(uint8_t* buf, uint32_t& pos, uint64_t pictureId, uint8_t payloadType);
  int32_t BuildREMB(uint8_t* buf, uint32_t& pos);
  int32_t BuildBYE(uint8_t* buf, uint32_t& pos);
  int32_t BuildAPP(uint8_t* buf, uint32_t& pos);
  int32_t BuildTMMBR(uint8_t* buf, uint32_t& pos);
  int32_t BuildTMMBN(uint8_t* buf, uint32_t& pos);
  int32_t BuildNACK(uint8_t* buf, uint32_t& pos, int32_t nackSize, const uint16_t* nackList);
  int32_t BuildVoIPMetric(uint8_t* buf, uint32_t& pos);

  const int32_t id_;
  const bool audio_;
  Clock* const clock_;
  RtcpOwner* const owner_;

  CriticalSection* transportLock_;
  Transport* transport_ = nullptr;

  CriticalSection* lock_;
  // Written under lock_; ReportDue, asked every process pass and every sent
  // frame, reads these two without it.
  std::atomic<RTCPMode> method_{kRtcpOff};
  bool sending_ = false;
  bool sendTmmbn_ = false;
  bool remb_ = false;
  bool rembDataSet_ = false;
  bool tmmbr_ = false;
  bool ij_ = false;
  std::atomic<int64_t> nextReportTime_{0};
  uint32_t startTimestamp_ = 0;
  uint32_t lastRtpTimestamp_ = 0;
  int64_t lastFrameCaptureTimeMs_ = -1;
  uint32_t ssrc_ = 0;
  uint32_t remoteSsrc_ = 0;
  std::string cname_;
  std::map<uint32_t, RTCPReportBlock> reportBlocks_;
  std::map<uint32_t, std::string> mixedCnames_;
  int32_t cameraDelayMs_ = 0;
  uint32_t lastSendReport_[kSrHistory] = {};
  uint32_t lastRtcpTime_[kSrHistory] = {};
  std::vector<uint32_t> csrcs_;
  bool includeCsrcs_ = true;
  uint8_t firSequenceNumber_ = 0;
  std::vector<uint32_t> rembSsrcs_;
  uint32_t rembBitrate_ = 0;
  TMMBRBoundingHelper tmmbrHelp_;
  uint32_t tmmbrRequestKbit_ = 0;
  uint32_t tmmbrOverhead_ = 0;
  bool appPending_ = false;
  uint8_t appSubType_ = 0;
  uint32_t appName_ = 0;
  std::vector<uint8_t> appData_;
  bool xrPending_ = false;
  RTCPVoIPMetric voipMetric_;
};

}  // namespace vox
