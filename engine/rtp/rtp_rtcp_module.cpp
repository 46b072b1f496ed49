#include "engine/rtp/rtp_rtcp_module.h"

#include <algorithm>

#include "engine/rtp/rtcp_parser.h"
#include "engine/rtp/rtp_header.h"
#include "engine/voice/trace.h"

namespace vox {

ModuleRtpRtcpImpl* ModuleRtpRtcpImpl::Create(const RtpRtcpModuleConfig& config) {
  if (config.remoteBitrateEstimator != nullptr) return nullptr;
  if (config.clock != nullptr) return new ModuleRtpRtcpImpl(config, config.clock, false);
  return new ModuleRtpRtcpImpl(config, DefaultClock::Create(), true);
}

ModuleRtpRtcpImpl::ModuleRtpRtcpImpl(const RtpRtcpModuleConfig& config, Clock* clock, bool ownsClock)
    : id_(config.id),
      audio_(config.audio),
      clock_(clock),
      ownsClock_(ownsClock),
      rtpSender_(config.id, config.audio, clock),
      rtpReceiver_(config.id, config.audio, clock, this),
      rtcpSender_(config.id, config.audio, clock, this),
      rtcpReceiver_(config.id, clock, this),
      lastProcessTime_(clock->NowMs()),
      lastBitrateProcessTime_(clock->NowMs()),
      lastPacketTimeoutProcessTime_(clock->NowMs()),
      stateLock_(CriticalSection::Create()) {
  rtpReceiver_.SetDataCallback(config.incomingData);
  rtpReceiver_.SetFeedbackCallback(config.incomingMessages);
  rtcpReceiver_.SetObservers(config.intraFrameCallback, config.bandwidthCallback, config.rtcpFeedback);
  rtpSender_.RegisterAudioCallback(config.audioMessages);
  rtpReceiver_.SetAudioFeedbackCallback(config.audioMessages);
  rtpSender_.RegisterSendTransport(config.outgoingTransport);
  rtcpSender_.SetTransport(config.outgoingTransport);
  // Both RTCP ends know our SSRC from the start.
  const uint32_t ssrc = rtpSender_.SSRC();
  rtcpReceiver_.SetSSRC(ssrc);
  rtcpSender_.SetSSRC(ssrc);
  Trace::Write(kTraceMemory, kTraceRtpRtcp, id_, "%s created", "vox::ModuleRtpRtcpImpl::ModuleRtpRtcpImpl");
}

ModuleRtpRtcpImpl::~ModuleRtpRtcpImpl() {
  Trace::Write(kTraceMemory, kTraceRtpRtcp, id_, "%s deleted", "vox::ModuleRtpRtcpImpl::~ModuleRtpRtcpImpl");
  delete stateLock_;
  if (ownsClock_) delete clock_;
}

int32_t ModuleRtpRtcpImpl::TimeUntilNextProcess() {
  return static_cast<int32_t>(lastProcessTime_.load() + 5 - clock_->NowMs());
}

int32_t ModuleRtpRtcpImpl::Process() {
  const int64_t now = clock_->NowMs();
  lastProcessTime_ = now;
  rtpSender_.ProcessSendToNetwork();
  if (now >= lastPacketTimeoutProcessTime_.load() + 100) {
    rtpReceiver_.CheckPacketTimeout();
    rtcpReceiver_.CheckPacketTimeout();
    lastPacketTimeoutProcessTime_ = now;
  }
  if (now >= lastBitrateProcessTime_.load() + 10) {
    rtpSender_.ProcessBitrate();
    rtpReceiver_.UpdateBitrate();
    lastBitrateProcessTime_ = now;
  }
  bool reportAlive = false;
  {
    ScopedLock guard(stateLock_);
    if (deadOrAliveActive_ && now > deadOrAliveLastTimer_ + deadOrAliveTimeoutMs_) {
      // Advances by one period, so a late process thread catches up.
      deadOrAliveLastTimer_ += deadOrAliveTimeoutMs_;
      reportAlive = true;
    }
  }
  if (reportAlive) rtpReceiver_.ReportDeadOrAlive(rtcpReceiver_.LastReceiveTime() + 12000 > now, now);
  if (rtcpSender_.ReportDue(false)) rtcpSender_.SendRTCP(kRtcpReport);
  if (rtcpReceiver_.ExpireReceiveInformation()) rtcpReceiver_.RecomputeTMMBR();
  return 0;
}

int32_t ModuleRtpRtcpImpl::SetPacketTimeout(uint32_t rtpTimeoutMs, uint32_t rtcpTimeoutMs) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetPacketTimeout(%u,%u)", rtpTimeoutMs, rtcpTimeoutMs);
  if (rtpReceiver_.SetPacketTimeout(rtpTimeoutMs) != 0) return -1;
  return rtcpReceiver_.SetPacketTimeout(rtcpTimeoutMs);
}

int32_t ModuleRtpRtcpImpl::SetPeriodicDeadOrAliveStatus(bool enable, uint8_t seconds) {
  if (enable)
    Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetPeriodicDeadOrAliveStatus(enable, %d)", seconds);
  else
    Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetPeriodicDeadOrAliveStatus(disable)");
  if (seconds == 0) return -1;
  ScopedLock guard(stateLock_);
  deadOrAliveActive_ = enable;
  deadOrAliveTimeoutMs_ = seconds * 1000u;
  deadOrAliveLastTimer_ = clock_->NowMs();
  return 0;
}

int32_t ModuleRtpRtcpImpl::PeriodicDeadOrAliveStatus(bool& enable, uint8_t& seconds) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "PeriodicDeadOrAliveStatus()");
  ScopedLock guard(stateLock_);
  enable = deadOrAliveActive_;
  seconds = static_cast<uint8_t>(deadOrAliveTimeoutMs_ / 1000);
  return 0;
}

int32_t ModuleRtpRtcpImpl::RegisterReceivePayload(const CodecInst& codec) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RegisterReceivePayload(voiceCodec)");
  return rtpReceiver_.RegisterReceivePayload(codec.plname, static_cast<int8_t>(codec.pltype),
                                             static_cast<uint32_t>(codec.plfreq),
                                             static_cast<uint8_t>(codec.channels),
                                             static_cast<uint32_t>(std::max(codec.rate, 0)));
}

int32_t ModuleRtpRtcpImpl::RegisterSendPayload(const CodecInst& codec) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RegisterSendPayload(plName:%s plType:%d frequency:%u)",
               codec.plname, codec.pltype, static_cast<uint32_t>(codec.plfreq));
  return rtpSender_.RegisterPayload(codec.plname, static_cast<int8_t>(codec.pltype),
                                    static_cast<uint32_t>(codec.plfreq), static_cast<uint8_t>(codec.channels),
                                    static_cast<uint32_t>(std::max(codec.rate, 0)));
}

int32_t ModuleRtpRtcpImpl::IncomingPacket(const uint8_t* data, uint16_t length) {
  Trace::Write(kTraceStateInfo, kTraceRtpRtcp, id_, "IncomingPacket(packetLength:%u)", length);
  Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "IncomingPacket(packetLength:%u)", length);
  if (data == nullptr || length < 8) {
    Trace::Write(kTraceDebug, kTraceRtpRtcp, id_, "IncomingPacket invalid buffer or length");
    return -1;
  }
  if ((data[0] & 0xC0) != 0x80) {
    Trace::Write(kTraceDebug, kTraceRtpRtcp, id_, "IncomingPacket invalid RTP version");
    return -1;
  }
  RTPHeaderParser headerParser(data, length);
  if (headerParser.RTCP()) {
    RTCPParser parser(data, length, true);
    if (!parser.IsValid()) {
      Trace::Write(kTraceDebug, kTraceRtpRtcp, id_, "IncomingPacket invalid RTCP packet");
      return -1;
    }
    RTCPPacketSummary summary;
    const int32_t result = rtcpReceiver_.ProcessCompoundPacket(summary, parser);
    if (result == 0) rtcpReceiver_.DispatchFeedback(summary);
    return result;
  }
  RTPHeader header{};
  RTPExtensionMap map;
  rtpReceiver_.CopyHeaderExtensionMap(&map);
  if (!headerParser.Parse(header, &map)) {
    Trace::Write(kTraceDebug, kTraceRtpRtcp, id_, "IncomingPacket invalid RTP header");
    return -1;
  }
  return rtpReceiver_.IncomingRTPPacket(&header, data, length);
}

int32_t ModuleRtpRtcpImpl::SetMaxTransferUnit(uint16_t mtu) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetMaxTransferUnit(%u)", mtu);
  if (mtu > 1500) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "Invalid in argument to SetMaxTransferUnit(%u)", mtu);
    return -1;
  }
  return rtpSender_.SetMaxPayloadLength(static_cast<uint16_t>(mtu - packetOverhead_), packetOverhead_);
}

uint16_t ModuleRtpRtcpImpl::MaxPayloadLength() const { return rtpSender_.MaxPayloadLength(); }

uint32_t ModuleRtpRtcpImpl::SSRC() const { return rtpSender_.SSRC(); }

int32_t ModuleRtpRtcpImpl::SetSSRC(uint32_t ssrc) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSSRC(%d)", static_cast<int>(ssrc));
  rtpSender_.SetSSRC(ssrc);
  rtcpReceiver_.SetSSRC(ssrc);
  rtcpSender_.SetSSRC(ssrc);
  return 0;
}

uint32_t ModuleRtpRtcpImpl::RemoteSSRC() const { return rtpReceiver_.RemoteSSRC(); }

int32_t ModuleRtpRtcpImpl::SetCSRCs(const uint32_t* csrcs, uint8_t count) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetCSRCs(arrLength:%d)", count);
  if (rtcpSender_.SetCSRCs(csrcs, count) != 0) return -1;
  return rtpSender_.SetCSRCs(csrcs, count);
}

int32_t ModuleRtpRtcpImpl::SetSendingStatus(bool sending) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, sending ? "SetSendingStatus(sending)" : "SetSendingStatus(stopped)");
  if (sending == rtcpSender_.Sending()) return 0;
  if (rtcpSender_.SetSendingStatus(sending) != 0)
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "Failed to send RTCP BYE");
  collisionDetected_ = false;
  rtpSender_.SetSendingStatus(sending);
  if (sending) rtcpSender_.SetStartTimestamp(rtpSender_.StartTimestamp());
  const uint32_t ssrc = rtpSender_.SSRC();
  rtcpReceiver_.SetSSRC(ssrc);
  rtcpSender_.SetSSRC(ssrc);
  return 0;
}

bool ModuleRtpRtcpImpl::Sending() { return rtcpSender_.Sending(); }

int32_t ModuleRtpRtcpImpl::SetSendingMediaStatus(bool sending) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_,
               sending ? "SetSendingMediaStatus(sending)" : "SetSendingMediaStatus(stopped)");
  rtpSender_.SetSendingMediaStatus(sending);
  return 0;
}

int32_t ModuleRtpRtcpImpl::SendOutgoingData(FrameType frameType, int8_t payloadType, uint32_t timestamp,
                                            int64_t captureTimeMs, const uint8_t* data, uint32_t size,
                                            const FragmentationHeader* fragmentation) {
  Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "SendOutgoingData(frameType:%d payloadType:%d timeStamp:%u size:%u)",
               frameType, payloadType, timestamp, size);
  rtcpSender_.SetLastRtpTime(timestamp, captureTimeMs);
  if (rtcpSender_.ReportDue(frameType == kVideoFrameKey)) rtcpSender_.SendRTCP(kRtcpReport);
  return rtpSender_.SendOutgoingData(frameType, payloadType, timestamp, captureTimeMs, data, size, fragmentation);
}

int32_t ModuleRtpRtcpImpl::SetStorePacketsStatus(bool enable, uint16_t numberToStore) {
  if (enable)
    Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetStorePacketsStatus(enable, numberToStore:%d)",
                 numberToStore);
  else
    Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetStorePacketsStatus(disable)");
  return rtpSender_.SetStorePacketsStatus(enable, numberToStore);
}

RTCPMode ModuleRtpRtcpImpl::RTCP() {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RTCP()");
  return rtcpSender_.Status();
}

int32_t ModuleRtpRtcpImpl::SetRTCPStatus(RTCPMode method) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetRTCPStatus(%d)", method);
  if (rtcpSender_.SetRTCPStatus(method) != 0) return -1;
  return rtcpReceiver_.SetRTCPStatus(method);
}

int32_t ModuleRtpRtcpImpl::SetCNAME(const char* cname) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetCNAME(%s)", cname != nullptr ? cname : "");
  return rtcpSender_.SetCNAME(cname);
}

int32_t ModuleRtpRtcpImpl::CNAME(char cname[256]) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "CNAME()");
  return rtcpSender_.CNAME(cname);
}

int32_t ModuleRtpRtcpImpl::RemoteCNAME(uint32_t remoteSSRC, char cname[256]) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteCNAME(SSRC:%u)", remoteSSRC);
  return rtcpReceiver_.RemoteCNAME(remoteSSRC, cname);
}

int32_t ModuleRtpRtcpImpl::RemoteNTP(uint32_t* secs, uint32_t* frac, uint32_t* arrivalSecs, uint32_t* arrivalFrac,
                                     uint32_t* rtpTimestamp) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteNTP()");
  return rtcpReceiver_.RemoteNTP(secs, frac, arrivalSecs, arrivalFrac, rtpTimestamp);
}

int32_t ModuleRtpRtcpImpl::RTT(uint32_t remoteSSRC, uint16_t* rtt, uint16_t* avg, uint16_t* min, uint16_t* max) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RTT()");
  return rtcpReceiver_.RTT(remoteSSRC, rtt, avg, min, max);
}

int32_t ModuleRtpRtcpImpl::ResetRTT(uint32_t remoteSSRC) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "ResetRTT(SSRC:%u)", remoteSSRC);
  return rtcpReceiver_.ResetRTT(remoteSSRC);
}

int32_t ModuleRtpRtcpImpl::SendRTCP(uint32_t flags) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SendRTCP(0x%x)", flags);
  return rtcpSender_.SendRTCP(flags);
}

int32_t ModuleRtpRtcpImpl::StatisticsRTP(uint8_t* fractionLost, uint32_t* cumulativeLost, uint32_t* extendedMax,
                                         uint32_t* jitter, uint32_t* maxJitter) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "StatisticsRTP()");
  RtpReceiveStatistics stats;
  uint32_t missing = 0;
  const int32_t r = rtpReceiver_.ReceiveStatistics(&stats, &missing, rtcpSender_.Status() == kRtcpOff);
  if (r == -1) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "StatisticsRTP() no statisitics availble");
    return -1;
  }
  if (fractionLost) *fractionLost = stats.fractionLost;
  if (cumulativeLost) *cumulativeLost = stats.cumulativeLost;
  if (extendedMax) *extendedMax = stats.extendedHighestSequenceNumber;
  if (jitter) *jitter = stats.jitter;
  if (maxJitter) *maxJitter = stats.maxJitter;
  return 0;
}

int32_t ModuleRtpRtcpImpl::DataCountersRTP(uint32_t* bytesSent, uint32_t* packetsSent, uint32_t* bytesReceived,
                                           uint32_t* packetsReceived) {
  Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "DataCountersRTP()");
  if (bytesSent) *bytesSent = rtpSender_.Bytes();
  if (packetsSent) *packetsSent = rtpSender_.Packets();
  return rtpReceiver_.ReceiveDataCounters(bytesReceived, packetsReceived);
}

int32_t ModuleRtpRtcpImpl::RemoteRTCPStat(std::vector<RTCPReportBlock>* blocks) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteRTCPStat()");
  return rtcpReceiver_.RemoteRTCPStat(blocks);
}

int32_t ModuleRtpRtcpImpl::RemoteRTCPStat(RTCPSenderInfo* senderInfo) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteRTCPStat()");
  return rtcpReceiver_.SenderInfoReceived(senderInfo);
}

int32_t ModuleRtpRtcpImpl::AddRTCPReportBlock(uint32_t ssrc, const RTCPReportBlock* block) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "AddRTCPReportBlock()");
  return rtcpSender_.AddReportBlock(ssrc, block);
}

int32_t ModuleRtpRtcpImpl::RemoveRTCPReportBlock(uint32_t ssrc) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoveRTCPReportBlock()");
  return rtcpSender_.RemoveReportBlock(ssrc);
}

int32_t ModuleRtpRtcpImpl::SetRTCPApplicationSpecificData(uint8_t subType, uint32_t name, const uint8_t* data,
                                                          uint16_t length) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetRTCPApplicationSpecificData(subType:%d name:0x%x)",
               subType, name);
  return rtcpSender_.SetApplicationSpecificData(subType, name, data, length);
}

int32_t ModuleRtpRtcpImpl::SetRTCPVoIPMetrics(const RTCPVoIPMetric* metrics) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetRTCPVoIPMetrics()");
  return rtcpSender_.SetRTCPVoIPMetrics(metrics);
}

int32_t ModuleRtpRtcpImpl::SetREMBStatus(bool enable) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, enable ? "SetREMBStatus(enable)" : "SetREMBStatus(disable)");
  return rtcpSender_.SetREMBStatus(enable);
}

int32_t ModuleRtpRtcpImpl::SetREMBData(uint32_t bitrate, uint8_t count, const uint32_t* ssrcs) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetREMBData(bitrate:%d,?,?)", static_cast<int>(bitrate));
  return rtcpSender_.SetREMBData(bitrate, count, ssrcs);
}

int32_t ModuleRtpRtcpImpl::SetTMMBRStatus(bool enable) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, enable ? "SetTMMBRStatus(enable)" : "SetTMMBRStatus(disable)");
  return rtcpSender_.SetTMMBRStatus(enable);
}

bool ModuleRtpRtcpImpl::TMMBR() {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "TMMBR()");
  return rtcpSender_.TMMBR();
}

int32_t ModuleRtpRtcpImpl::SetTargetSendBitrate(uint32_t bitrate) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetTargetSendBitrate: %ubit", bitrate);
  rtpSender_.SetTargetSendBitrate(bitrate);
  return 0;
}

int32_t ModuleRtpRtcpImpl::SetNACKStatus(int32_t method) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetNACKStatus(%u)", static_cast<uint32_t>(method));
  nackMethod_ = method;
  rtpReceiver_.SetNACKMethod(method);
  return 0;
}

int32_t ModuleRtpRtcpImpl::SendNACK(const uint16_t* nackList, uint16_t size) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SendNACK(size:%u)", size);
  if (size > kMaxNackListSize) {
    RequestKeyFrame();
    return -1;
  }
  if (nackList == nullptr || size == 0) return -1;
  uint16_t avgRtt = 0;
  rtcpReceiver_.RTT(rtpReceiver_.RemoteSSRC(), nullptr, &avgRtt, nullptr, nullptr);
  const int64_t waitTime = avgRtt == 0 ? 100 : 5 + (avgRtt * 3) / 2;
  const int64_t now = clock_->NowMs();
  {
    ScopedLock guard(stateLock_);
    if (nackLastTimeSent_ >= now - waitTime && nackList[size - 1] == nackLastSeqNumberSent_) return 0;
    nackLastTimeSent_ = now;
    nackLastSeqNumberSent_ = nackList[size - 1];
  }
  if (nackMethod_.load() != kNackMethodRtcp) return -1;
  return rtcpSender_.SendRTCP(kRtcpNack, size, nackList);
}

int32_t ModuleRtpRtcpImpl::SetKeyFrameRequestMethod(int32_t method) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetKeyFrameRequestMethod(method:%u)",
               static_cast<uint32_t>(method));
  keyFrameRequestMethod_ = method;
  return 0;
}

int32_t ModuleRtpRtcpImpl::RequestKeyFrame() {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RequestKeyFrame");
  switch (keyFrameRequestMethod_.load()) {
    case 1: return -1;  // the in-stream request exists for video only
    case 2: return rtcpSender_.SendRTCP(kRtcpPli);
    case 3: return rtcpSender_.SendRTCP(kRtcpFir);
    default: return -1;
  }
}

bool ModuleRtpRtcpImpl::ReportBlockStatistics(uint8_t& fractionLost, uint32_t& cumulativeLost, uint32_t& extendedMax,
                                              uint32_t& jitter, uint32_t& jitterTransmissionTimeOffset) {
  RtpReceiveStatistics stats;
  uint32_t missing = 0;
  if (rtpReceiver_.ReceiveStatisticsForModule(&stats, &missing, true) != 0) return false;
  fractionLost = stats.fractionLost;
  cumulativeLost = stats.cumulativeLost;
  extendedMax = stats.extendedHighestSequenceNumber;
  jitter = stats.jitter;
  jitterTransmissionTimeOffset = stats.jitterTransmissionTimeOffset;
  return true;
}

bool ModuleRtpRtcpImpl::LastReceivedSenderReportNtp(uint32_t& arrivalSecs, uint32_t& arrivalFrac,
                                                    uint32_t& compactNtp) {
  uint32_t secs = 0, frac = 0;
  rtcpReceiver_.RemoteNTP(&secs, &frac, &arrivalSecs, &arrivalFrac, nullptr);
  if (arrivalSecs == 0) return false;
  compactNtp = (secs << 16) | (frac >> 16);
  return true;
}

void ModuleRtpRtcpImpl::BitrateSent(uint32_t& total, uint32_t& video, uint32_t& fec, uint32_t& nack) {
  total = rtpSender_.BitrateSentKbit() * 1000u;
  video = rtpSender_.VideoBitrateSent();
  fec = rtpSender_.FecBitrateSent();
  nack = rtpSender_.NackBitrateSent();
}

int32_t ModuleRtpRtcpImpl::CurrentSendFrequencyHz() {
  return audio_ ? static_cast<int32_t>(rtpSender_.AudioFrequency()) : 90000;
}

uint32_t ModuleRtpRtcpImpl::PacketCountSent() { return rtpSender_.Packets(); }
uint32_t ModuleRtpRtcpImpl::ByteCountSent() { return rtpSender_.Bytes(); }
int32_t ModuleRtpRtcpImpl::SendPayloadType() { return rtpSender_.SendPayloadType(); }

int32_t ModuleRtpRtcpImpl::BoundingSet(bool& owner, TMMBRTupleList& set) {
  return rtcpReceiver_.BoundingSet(owner, &set);
}

uint32_t ModuleRtpRtcpImpl::SendTimeOfSenderReport(uint32_t compactNtp) {
  return rtcpSender_.SendTimeOfSenderReport(compactNtp);
}

int32_t ModuleRtpRtcpImpl::SendReportOnRequest() { return rtcpSender_.SendRTCP(kRtcpSr); }

void ModuleRtpRtcpImpl::HandleNackRequest(uint16_t count, const uint16_t* sequenceNumbers) {
  if (!rtpSender_.StorePackets() || count == 0 || sequenceNumbers == nullptr) return;
  uint16_t avgRtt = 0;
  rtcpReceiver_.RTT(rtpReceiver_.RemoteSSRC(), nullptr, &avgRtt, nullptr, nullptr);
  rtpSender_.HandleNackRequest(count, sequenceNumbers, avgRtt);
}

int32_t ModuleRtpRtcpImpl::SetTMMBN(const TMMBRTupleList* boundingSet) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetTMMBN()");
  return rtcpSender_.SetTMMBN(boundingSet, 0);
}

void ModuleRtpRtcpImpl::SetRemoteSSRC(uint32_t ssrc) {
  rtcpSender_.SetRemoteSSRC(ssrc);
  rtcpReceiver_.SetRemoteSSRC(ssrc);
  if (ssrc != rtpSender_.SSRC()) return;
  // Our own SSRC came back from the peer: draw a new one, once until
  // sending restarts, and say goodbye with the old one.
  bool expected = false;
  if (!collisionDetected_.compare_exchange_strong(expected, true)) return;
  const uint32_t newSsrc = rtpSender_.GenerateNewSSRC();
  if (newSsrc == 0) return;
  if (rtcpSender_.Status() != kRtcpOff) rtcpSender_.SendRTCP(kRtcpBye);
  rtcpSender_.SetSSRC(newSsrc);
  rtcpReceiver_.SetSSRC(newSsrc);
}

uint16_t ModuleRtpRtcpImpl::RttMs(uint32_t remoteSsrc) {
  uint16_t rtt = 0;
  rtcpReceiver_.RTT(remoteSsrc, &rtt, nullptr, nullptr, nullptr);
  return rtt;
}

}  // namespace vox
