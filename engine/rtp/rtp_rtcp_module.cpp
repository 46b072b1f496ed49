/*
 * Joins the RTP sender and receiver and the RTCP sender and receiver of one stream behind a single
 * interface and carries information between them. IncomingPacket tells RTP from RTCP and feeds the
 * matching receiver, SendOutgoingData feeds the sender, and Process, meant to be called
 * periodically, drives timeouts, bitrates and due reports. A module can also be the default module
 * of registered children, and then sending and several settings go to them instead. The RTP
 * sender's SSRC is copied to both RTCP parts whenever it is set or redrawn here. The state lock
 * covers the send codec, overhead and timers, while the child list has two locks of its own.
 */
#include "engine/rtp/rtp_rtcp_module.h"

#include <algorithm>
#include <cstring>

#include "engine/rtp/rtcp_parser.h"
#include "engine/rtp/rtp_header.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

constexpr uint16_t kMaxDataPayloadLength = 1472;  // 1500 less UDP over IPv4

// A negative codec rate becomes 0; a bare cast would turn -1 into 4294967295.
uint32_t NonNegativeRate(int32_t rate) { return static_cast<uint32_t>(std::max(rate, 0)); }

}  // namespace

// Returns null when the configuration brings a remote bitrate estimator, so the caller has to
// check the result. The last constructor argument records whether the clock was made here; a clock
// supplied by the caller is never deleted by the module.
ModuleRtpRtcpImpl* ModuleRtpRtcpImpl::Create(const RtpRtcpModuleConfig& config) {
  if (config.remoteBitrateEstimator != nullptr) return nullptr;
  if (config.clock != nullptr) return new ModuleRtpRtcpImpl(config, config.clock, false);
  return new ModuleRtpRtcpImpl(config, DefaultClock::Create(), true);
}

// Gives all four parts the same clock and id. The three process timers start at the current time,
// so the first bitrate update is due 10 ms and the first timeout check 100 ms after construction.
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
      stateLock_(CriticalSection::Create()),
      childLock_(CriticalSection::Create()),
      childFeedbackLock_(CriticalSection::Create()),
      defaultModule_(config.defaultModule) {
  // The default module keeps a plain pointer to this one, and the destructor calls the default
  // module again, so it has to outlive its children.
  if (defaultModule_ != nullptr) defaultModule_->RegisterChildModule(this);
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
  // Leaving the default module comes first, so it hands no more work to this object while the
  // locks are being deleted.
  if (defaultModule_ != nullptr) defaultModule_->DeRegisterChildModule(this);
  // Children are not owned: this drops the pointers and destroys no module.
  childModules_.clear();
  delete childFeedbackLock_;
  delete childLock_;
  delete stateLock_;
  if (ownsClock_) delete clock_;
}

// Milliseconds left of the 5 ms process interval, negative when a pass is overdue. With the last
// pass at 1000, the result is 2 at time 1003 and -5 at time 1010.
int32_t ModuleRtpRtcpImpl::TimeUntilNextProcess() {
  return static_cast<int32_t>(lastProcessTime_.load() + 5 - clock_->NowMs());
}

int32_t ModuleRtpRtcpImpl::Process() {
  const int64_t now = clock_->NowMs();
  // TimeUntilNextProcess counts from this value, so it is taken at the start of the pass and the
  // time spent below does not lengthen the interval.
  lastProcessTime_ = now;
  rtpSender_.ProcessSendToNetwork();
  // Packet timeouts are checked at most every 100 ms and bitrates, below, at most every 10 ms.
  // Both timers restart from now, so a late pass does the work once and does not make up for
  // missed intervals.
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
  // The unlocked read spares the common inactive case the lock. The flag is tested again under the
  // lock, because SetPeriodicDeadOrAliveStatus may have switched it off in between.
  if (deadOrAliveActive_.load(std::memory_order_relaxed)) {
    ScopedLock guard(stateLock_);
    if (deadOrAliveActive_ && now > deadOrAliveLastTimer_ + deadOrAliveTimeoutMs_) {
      // Advances by one period, so a late process thread catches up.
      deadOrAliveLastTimer_ += deadOrAliveTimeoutMs_;
      // Only the decision is made under the lock; the report itself goes out after the state lock
      // is released. With a timer of 1000, a period of 2000 and a pass at 5500, this pass moves
      // the timer to 3000 and the next one to 5000, each with a report.
      reportAlive = true;
    }
  }
  // The first argument is true while the last RTCP arrival is less than 12 seconds old: for an
  // arrival at 10000 it holds up to 21999 and fails at 22000.
  if (reportAlive) rtpReceiver_.ReportDeadOrAlive(rtcpReceiver_.LastReceiveTime() + 12000 > now, now);
  // A default module leaves reports to its children.
  if (!HasChildren() && rtcpSender_.ReportDue(false)) rtcpSender_.SendRTCP(kRtcpReport);
  // The TMMBR limits are recomputed only when some received information has expired.
  if (rtcpReceiver_.ExpireReceiveInformation()) rtcpReceiver_.RecomputeTMMBR();
  return 0;
}

// The RTP timeout is set first; if the receiver refuses it, the RTCP timeout stays as it was.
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
  // A period of zero is refused whichever way enable is set, which leaves the running settings
  // untouched. Process would otherwise find the timer expired on nearly every pass.
  if (seconds == 0) return -1;
  ScopedLock guard(stateLock_);
  deadOrAliveActive_ = enable;
  deadOrAliveTimeoutMs_ = seconds * 1000u;
  // Restarting the timer puts the next report a full period after this call, also when reporting
  // was already on.
  deadOrAliveLastTimer_ = clock_->NowMs();
  return 0;
}

int32_t ModuleRtpRtcpImpl::PeriodicDeadOrAliveStatus(bool& enable, uint8_t& seconds) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "PeriodicDeadOrAliveStatus()");
  ScopedLock guard(stateLock_);
  enable = deadOrAliveActive_;
  // The period is stored in milliseconds as a multiple of 1000, so the division gives back exactly
  // the seconds that were set: 5 is kept as 5000 and read as 5.
  seconds = static_cast<uint8_t>(deadOrAliveTimeoutMs_ / 1000);
  return 0;
}

// Video is registered with the 90 kHz RTP clock and zero channels; ReceivePayloadType for video
// asks with the same pair, so the two have to change together.
int32_t ModuleRtpRtcpImpl::RegisterReceivePayload(const VideoCodec& codec) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RegisterReceivePayload(videoCodec)");
  return rtpReceiver_.RegisterReceivePayload(codec.plName, static_cast<int8_t>(codec.plType), 90000, 0,
                                             codec.maxBitrate);
}

// Voice codecs bring their own clock rate and channel count. ReceivePayloadType for voice converts
// the fields in the same way, so a lookup with the same codec presents the same values as its
// registration.
int32_t ModuleRtpRtcpImpl::RegisterReceivePayload(const CodecInst& codec) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RegisterReceivePayload(voiceCodec)");
  return rtpReceiver_.RegisterReceivePayload(codec.plname, static_cast<int8_t>(codec.pltype),
                                             static_cast<uint32_t>(codec.plfreq),
                                             static_cast<uint8_t>(codec.channels), NonNegativeRate(codec.rate));
}

int32_t ModuleRtpRtcpImpl::ReceivePayloadType(const VideoCodec& codec, int8_t* payloadType) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "ReceivePayloadType(videoCodec)");
  return rtpReceiver_.ReceivePayloadType(codec.plName, 90000, 0, 0, payloadType);
}

int32_t ModuleRtpRtcpImpl::ReceivePayloadType(const CodecInst& codec, int8_t* payloadType) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "ReceivePayloadType(voiceCodec)");
  return rtpReceiver_.ReceivePayloadType(codec.plname, static_cast<uint32_t>(codec.plfreq),
                                         static_cast<uint8_t>(codec.channels), NonNegativeRate(codec.rate),
                                         payloadType);
}

int32_t ModuleRtpRtcpImpl::DeRegisterReceivePayload(int8_t payloadType) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "DeRegisterReceivePayload(%d)", payloadType);
  return rtpReceiver_.DeRegisterReceivePayload(payloadType);
}

int32_t ModuleRtpRtcpImpl::RegisterReceiveRtpHeaderExtension(RTPExtensionType type, uint8_t id) {
  return rtpReceiver_.AddHeaderExtension(type, id);
}

int32_t ModuleRtpRtcpImpl::DeregisterReceiveRtpHeaderExtension(RTPExtensionType type) {
  return rtpReceiver_.RemoveHeaderExtension(type);
}

uint32_t ModuleRtpRtcpImpl::RemoteTimestamp() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteTimestamp()");
  return rtpReceiver_.LastTimestamp();
}

uint32_t ModuleRtpRtcpImpl::LocalTimeOfRemoteTimeStamp() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "LocalTimeOfRemoteTimeStamp()");
  return rtpReceiver_.LocalTimeOfRemoteTimeStamp();
}

int32_t ModuleRtpRtcpImpl::EstimatedRemoteTimeStamp(uint32_t& timestamp) const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "EstimatedRemoteTimeStamp()");
  return rtpReceiver_.EstimatedRemoteTimeStamp(timestamp);
}

int32_t ModuleRtpRtcpImpl::RemoteCSRCs(uint32_t csrcs[kRtpCsrcSize]) const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteCSRCs()");
  return rtpReceiver_.RemoteCSRCs(csrcs);
}

int32_t ModuleRtpRtcpImpl::SSRCFilter(uint32_t& allowedSSRC) const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SSRCFilter()");
  return rtpReceiver_.SSRCFilter(allowedSSRC);
}

int32_t ModuleRtpRtcpImpl::SetSSRCFilter(bool enable, uint32_t allowedSSRC) {
  if (enable)
    Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSSRCFilter(enable, 0x%x)", allowedSSRC);
  else
    Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSSRCFilter(disable)");
  rtpReceiver_.SetSSRCFilter(enable, allowedSSRC);
  return 0;
}

int32_t ModuleRtpRtcpImpl::SetRTXReceiveStatus(bool enable, uint32_t ssrc) {
  rtpReceiver_.SetRetransmissionStream(enable, ssrc);
  return 0;
}

int32_t ModuleRtpRtcpImpl::RTXReceiveStatus(bool* enable, uint32_t* ssrc) const {
  rtpReceiver_.RetransmissionStreamStatus(enable, ssrc);
  return 0;
}

int32_t ModuleRtpRtcpImpl::RegisterSendPayload(const VideoCodec& codec) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RegisterSendPayload(plName:%s plType:%d)", codec.plName,
               codec.plType);
  {
    ScopedLock guard(stateLock_);
    // The copy is read later: SetTargetSendBitrate takes the simulcast stream limits from it and
    // SetTMMBN the maximum bitrate. Registering a voice codec does not touch it.
    sendVideoCodec_ = codec;
    // A codec with a single simulcast stream counts as ordinary video, so SendOutgoingData then
    // sends each frame through every child.
    simulcast_ = codec.numberOfSimulcastStreams > 1;
  }
  return rtpSender_.RegisterPayload(codec.plName, static_cast<int8_t>(codec.plType), 90000, 0, codec.maxBitrate);
}

int32_t ModuleRtpRtcpImpl::RegisterSendPayload(const CodecInst& codec) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RegisterSendPayload(plName:%s plType:%d frequency:%u)",
               codec.plname, codec.pltype, static_cast<uint32_t>(codec.plfreq));
  return rtpSender_.RegisterPayload(codec.plname, static_cast<int8_t>(codec.pltype),
                                    static_cast<uint32_t>(codec.plfreq), static_cast<uint8_t>(codec.channels),
                                    NonNegativeRate(codec.rate));
}

int32_t ModuleRtpRtcpImpl::DeRegisterSendPayload(int8_t payloadType) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "DeRegisterSendPayload(%d)", payloadType);
  return rtpSender_.DeRegisterSendPayload(payloadType);
}

int32_t ModuleRtpRtcpImpl::RegisterSendRtpHeaderExtension(RTPExtensionType type, uint8_t id) {
  return rtpSender_.RegisterRtpHeaderExtension(type, id);
}

int32_t ModuleRtpRtcpImpl::DeregisterSendRtpHeaderExtension(RTPExtensionType type) {
  return rtpSender_.DeregisterRtpHeaderExtension(type);
}

int32_t ModuleRtpRtcpImpl::SetPacedSending(bool enable) {
  rtpSender_.SetPacedSending(enable);
  return 0;
}

bool ModuleRtpRtcpImpl::PacedSending() const { return rtpSender_.PacedSending(); }

uint32_t ModuleRtpRtcpImpl::StartTimestamp() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "StartTimestamp()");
  return rtpSender_.StartTimestamp();
}

int32_t ModuleRtpRtcpImpl::SetStartTimestamp(uint32_t timestamp) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetStartTimestamp(%d)", static_cast<int>(timestamp));
  // Both senders get the same start value, since the RTP timestamps in sender reports have to lie
  // on the time line of the media packets.
  rtcpSender_.SetStartTimestamp(timestamp);
  rtpSender_.SetStartTimestamp(timestamp, true);
  return 0;
}

uint16_t ModuleRtpRtcpImpl::SequenceNumber() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SequenceNumber()");
  return rtpSender_.SequenceNumber();
}

int32_t ModuleRtpRtcpImpl::SetSequenceNumber(uint16_t seq) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSequenceNumber(%d)", seq);
  rtpSender_.SetSequenceNumber(seq);
  return 0;
}

int32_t ModuleRtpRtcpImpl::IncomingPacket(const uint8_t* data, uint16_t length) {
  Trace::Write(kTraceStateInfo, kTraceRtpRtcp, id_, "IncomingPacket(packetLength:%u)", length);
  Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "IncomingPacket(packetLength:%u)", length);
  // Eight bytes hold an RTCP header and its SSRC. The test also has to precede the reads of
  // data[0] below, which need a non-null buffer with at least one byte.
  if (data == nullptr || length < 8) {
    Trace::Write(kTraceDebug, kTraceRtpRtcp, id_, "IncomingPacket invalid buffer or length");
    return -1;
  }
  // The top two bits hold the RTP version, which has to be 2 for RTP and RTCP alike. A first byte
  // of 0x90 passes, as 0x90 & 0xC0 is 0x80, and its 0x10 bit later announces a header extension.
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
    // Feedback is dispatched in a second step from the collected summary, and only after the whole
    // compound packet was processed with result 0.
    if (result == 0) rtcpReceiver_.DispatchFeedback(summary);
    return result;
  }
  RTPHeader header{};
  RTPExtensionMap map;
  // Only a packet with an extension block reads the map.
  if (data[0] & 0x10) rtpReceiver_.CopyHeaderExtensionMap(&map);
  if (!headerParser.Parse(header, &map)) {
    Trace::Write(kTraceDebug, kTraceRtpRtcp, id_, "IncomingPacket invalid RTP header");
    return -1;
  }
  return rtpReceiver_.IncomingRTPPacket(&header, data, length);
}

int32_t ModuleRtpRtcpImpl::SetMaxTransferUnit(uint16_t mtu) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetMaxTransferUnit(%u)", mtu);
  // 1500 itself is accepted; anything larger is refused before the sender is involved.
  if (mtu > 1500) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "Invalid in argument to SetMaxTransferUnit(%u)", mtu);
    return -1;
  }
  ScopedLock guard(stateLock_);
  // An MTU below the overhead leaves no room at all; the sender refuses it.
  const uint16_t length = mtu > packetOverhead_ ? static_cast<uint16_t>(mtu - packetOverhead_) : 0;
  // An MTU of 1500 with an overhead of 28 gives 1472 bytes. The state lock is still held, so
  // SetTransportOverhead cannot change the overhead between the subtraction and this call.
  return rtpSender_.SetMaxPayloadLength(length, packetOverhead_);
}

int32_t ModuleRtpRtcpImpl::SetTransportOverhead(bool tcp, bool ipv6, uint8_t authenticationOverhead) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_,
               "SetTransportOverhead(TCP:%d, IPV6:%d authenticationOverhead:%u)", tcp, ipv6,
               authenticationOverhead);
  // Bytes in front of the RTP packet: IPv4 with UDP is 20 + 8 = 28, and IPv6 with TCP and 10 bytes
  // of authentication is 40 + 20 + 10 = 70.
  const uint16_t overhead = static_cast<uint16_t>((ipv6 ? 40 : 20) + (tcp ? 20 : 8) + authenticationOverhead);
  ScopedLock guard(stateLock_);
  if (overhead == packetOverhead_) return 0;
  // The packet length follows the change of the overhead, so the MTU stays.
  const int32_t length = rtpSender_.MaxPayloadLength() - (overhead - packetOverhead_);
  // Going from 28 to 48 bytes of overhead shortens 1472 to 1452, and both add up to 1500. The
  // calculation is signed, so an overhead larger than the remaining room shows up as a negative
  // length here instead of wrapping to a large one.
  if (length < 0 || length > kRtpPacketBufferSize) return -1;
  if (rtpSender_.SetMaxPayloadLength(static_cast<uint16_t>(length), overhead) != 0) return -1;
  // Stored only after the sender has accepted the new length, so a refused change leaves the
  // module and the sender with the old overhead.
  packetOverhead_ = overhead;
  return 0;
}

uint16_t ModuleRtpRtcpImpl::MaxPayloadLength() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "MaxPayloadLength()");
  return rtpSender_.MaxPayloadLength();
}

// The largest media payload that fits this module and, for a default module, every child. With
// 1450 here and children at 1460 and 1400, the result is 1400.
uint16_t ModuleRtpRtcpImpl::MaxDataPayloadLength() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "MaxDataPayloadLength()");
  uint16_t length = rtpSender_.MaxDataPayloadLength();
  ScopedLock guard(childLock_);
  if (childModules_.empty()) return length;
  // Every child must fit what the default module hands it.
  uint16_t minimum = kMaxDataPayloadLength;
  for (ModuleRtpRtcpImpl* child : childModules_) minimum = std::min(minimum, child->MaxDataPayloadLength());
  return std::min(length, minimum);
}

uint32_t ModuleRtpRtcpImpl::SSRC() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SSRC()");
  return rtpSender_.SSRC();
}

int32_t ModuleRtpRtcpImpl::SetSSRC(uint32_t ssrc) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSSRC(%d)", static_cast<int>(ssrc));
  // The SSRC goes to the RTP sender and both RTCP parts together, so reports are sent, and
  // feedback is matched, under the SSRC that the media packets carry.
  rtpSender_.SetSSRC(ssrc);
  rtcpReceiver_.SetSSRC(ssrc);
  rtcpSender_.SetSSRC(ssrc);
  return 0;
}

uint32_t ModuleRtpRtcpImpl::RemoteSSRC() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteSSRC()");
  return rtpReceiver_.RemoteSSRC();
}

int32_t ModuleRtpRtcpImpl::CSRCs(uint32_t csrcs[kRtpCsrcSize]) const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "CSRCs()");
  return rtpSender_.CSRCs(csrcs);
}

// On a default module the list goes to the children alone: its own senders stay unchanged, the
// children's results are not looked at and the answer is 0.
int32_t ModuleRtpRtcpImpl::SetCSRCs(const uint32_t* csrcs, uint8_t count) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetCSRCs(arrLength:%d)", count);
  {
    ScopedLock guard(childLock_);
    if (!childModules_.empty()) {
      for (ModuleRtpRtcpImpl* child : childModules_) child->SetCSRCs(csrcs, count);
      return 0;
    }
  }
  for (uint8_t i = 0; csrcs != nullptr && i < count; ++i)
    Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "\tidx:%d CSRC:%u", i, csrcs[i]);
  // The RTCP sender goes first, and if it refuses the list the RTP sender keeps its old one.
  if (rtcpSender_.SetCSRCs(csrcs, count) != 0) return -1;
  return rtpSender_.SetCSRCs(csrcs, count);
}

int32_t ModuleRtpRtcpImpl::SetCSRCStatus(bool include) {
  rtcpSender_.SetCSRCStatus(include);
  rtpSender_.SetCSRCStatus(include);
  return 0;
}

int32_t ModuleRtpRtcpImpl::SetRTXSendStatus(bool enable, bool setSsrc, uint32_t ssrc) {
  rtpSender_.SetRTXStatus(enable, setSsrc, ssrc);
  return 0;
}

int32_t ModuleRtpRtcpImpl::RTXSendStatus(bool* enable, uint32_t* ssrc) const {
  rtpSender_.RTXStatus(enable, ssrc);
  return 0;
}

int32_t ModuleRtpRtcpImpl::SetSendingStatus(bool sending) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, sending ? "SetSendingStatus(sending)" : "SetSendingStatus(stopped)");
  // Asking for the current state does nothing at all; in particular the collision flag is not
  // reset and no SSRC is copied.
  if (sending == rtcpSender_.Sending()) return 0;
  // A failure here is only logged and the state change goes on. The RTCP side is switched before
  // the RTP sender, while its SSRC is still the one used so far.
  if (rtcpSender_.SetSendingStatus(sending) != 0)
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "Failed to send RTCP BYE");
  // Allows SetRemoteSSRC to draw a new SSRC once more.
  collisionDetected_ = false;
  rtpSender_.SetSendingStatus(sending);
  if (sending) rtcpSender_.SetStartTimestamp(rtpSender_.StartTimestamp());
  // Read again after the RTP sender has changed state, so the RTCP parts follow if the sender now
  // uses another SSRC.
  const uint32_t ssrc = rtpSender_.SSRC();
  rtcpReceiver_.SetSSRC(ssrc);
  rtcpSender_.SetSSRC(ssrc);
  return 0;
}

bool ModuleRtpRtcpImpl::Sending() {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "Sending()");
  return rtcpSender_.Sending();
}

int32_t ModuleRtpRtcpImpl::SetSendingMediaStatus(bool sending) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_,
               sending ? "SetSendingMediaStatus(sending)" : "SetSendingMediaStatus(stopped)");
  rtpSender_.SetSendingMediaStatus(sending);
  return 0;
}

// A default module sends media when at least one child does; its own sender is asked only when
// there are no children.
bool ModuleRtpRtcpImpl::SendingMedia() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "Sending()");
  {
    ScopedLock guard(childLock_);
    if (!childModules_.empty()) {
      for (ModuleRtpRtcpImpl* child : childModules_)
        if (child->SendingMedia()) return true;
      return false;
    }
  }
  return rtpSender_.SendingMedia();
}

void ModuleRtpRtcpImpl::BitrateSent(uint32_t* total, uint32_t* video, uint32_t* fec, uint32_t* nack) const {
  {
    // The child list is read here under the feedback lock, not the child lock. Either one is
    // enough for reading, because registering and removing a child takes both.
    ScopedLock guard(childFeedbackLock_);
    if (!childModules_.empty()) {
      uint32_t sum[4] = {};
      for (ModuleRtpRtcpImpl* child : childModules_) {
        uint32_t part[4] = {};
        child->BitrateSent(&part[0], &part[1], &part[2], &part[3]);
        for (int i = 0; i < 4; ++i) sum[i] += part[i];
      }
      // Each output pointer may be null when the caller does not need that figure.
      if (total) *total = sum[0];
      if (video) *video = sum[1];
      if (fec) *fec = sum[2];
      if (nack) *nack = sum[3];
      return;
    }
  }
  // The sender keeps the total in kbit/s and it is scaled to bit/s here, 350 becoming 350000. The
  // other three values are passed on unscaled.
  if (total) *total = rtpSender_.BitrateSentKbit() * 1000u;
  if (video) *video = rtpSender_.VideoBitrateSent();
  if (fec) *fec = rtpSender_.FecBitrateSent();
  if (nack) *nack = rtpSender_.NackBitrateSent();
}

// Always fails and leaves the argument untouched.
int32_t ModuleRtpRtcpImpl::ReceiveBandwidthEstimate(uint32_t*) const { return -1; }

int32_t ModuleRtpRtcpImpl::SendOutgoingData(FrameType frameType, int8_t payloadType, uint32_t timestamp,
                                            int64_t captureTimeMs, const uint8_t* data, uint32_t size,
                                            const FragmentationHeader* fragmentation,
                                            const RTPVideoHeader* videoHeader) {
  Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "SendOutgoingData(frameType:%d payloadType:%d timeStamp:%u size:%u)",
               frameType, payloadType, timestamp, size);
  // The RTCP sender learns the RTP timestamp and capture time before a report may go out below, so
  // that report is built with this frame's pair already in place.
  rtcpSender_.SetLastRtpTime(timestamp, captureTimeMs);
  if (!HasChildren()) {
    // The check is told whether this is a video key frame. Only a module without children sends
    // the report; on a default module each child makes the same check when the frame reaches it.
    if (rtcpSender_.ReportDue(frameType == kVideoFrameKey)) rtcpSender_.SendRTCP(kRtcpReport);
    return rtpSender_.SendOutgoingData(frameType, payloadType, timestamp, captureTimeMs, data, size, fragmentation,
                                       videoHeader);
  }
  bool simulcast;
  {
    // The flag is copied and the state lock released before the child lock is taken, so the two
    // are not held together here.
    ScopedLock guard(stateLock_);
    simulcast = simulcast_;
  }
  if (simulcast)
    return SendSimulcastData(frameType, payloadType, timestamp, captureTimeMs, data, size, fragmentation,
                             videoHeader);
  // Every child sends the same frame.
  ScopedLock guard(childLock_);
  // The result of the last child is the one returned. It stays -1 if the children were removed
  // after the HasChildren test above.
  int32_t result = -1;
  for (ModuleRtpRtcpImpl* child : childModules_)
    result = child->SendOutgoingData(frameType, payloadType, timestamp, captureTimeMs, data, size, fragmentation,
                                     videoHeader);
  return result;
}

// Sends the frame through the one child whose place among the sending children equals
// simulcastIdx. With the first of three children not sending media, index 0 selects the second and
// index 1 the third.
int32_t ModuleRtpRtcpImpl::SendSimulcastData(FrameType frameType, int8_t payloadType, uint32_t timestamp,
                                             int64_t captureTimeMs, const uint8_t* data, uint32_t size,
                                             const FragmentationHeader* fragmentation,
                                             const RTPVideoHeader* videoHeader) {
  if (videoHeader == nullptr) return -1;
  ScopedLock guard(childLock_);
  // Children that send no media hold no stream position.
  uint32_t position = 0;
  for (ModuleRtpRtcpImpl* child : childModules_) {
    if (!child->SendingMedia()) continue;
    if (position == videoHeader->simulcastIdx) {
      Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SendOutgoingData(SimulcastIdx:%u size:%u, ssrc:0x%x)",
                   position, size, child->SSRC());
      return child->SendOutgoingData(frameType, payloadType, timestamp, captureTimeMs, data, size, fragmentation,
                                     videoHeader);
    }
    ++position;
  }
  // No sending child holds the requested position, so the frame goes nowhere.
  return -1;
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
  // The RTCP receiver changes its mode only after the sender has accepted it.
  if (rtcpSender_.SetRTCPStatus(method) != 0) return -1;
  return rtcpReceiver_.SetRTCPStatus(method);
}

int32_t ModuleRtpRtcpImpl::SetCNAME(const char* cname) {
  // A null name is traced as an empty string, because %s must not be given a null pointer.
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

int32_t ModuleRtpRtcpImpl::AddMixedCNAME(uint32_t ssrc, const char* cname) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "AddMixedCNAME(SSRC:%u)", ssrc);
  return rtcpSender_.AddMixedCNAME(ssrc, cname);
}

int32_t ModuleRtpRtcpImpl::RemoveMixedCNAME(uint32_t ssrc) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoveMixedCNAME(SSRC:%u)", ssrc);
  return rtcpSender_.RemoveMixedCNAME(ssrc);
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

int32_t ModuleRtpRtcpImpl::SendRTCPReferencePicture(uint64_t pictureId) {
  // No NACK list goes with this message, so the size is 0 and the list null; the picture id
  // travels in the last argument. The slice loss message below is sent the same way.
  return rtcpSender_.SendRTCP(kRtcpRpsi, 0, nullptr, false, pictureId);
}

int32_t ModuleRtpRtcpImpl::SendRTCPSliceLossIndication(uint8_t pictureId) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SendRTCPSliceLossIndication (pictureID:%d)", pictureId);
  return rtcpSender_.SendRTCP(kRtcpSli, 0, nullptr, false, pictureId);
}

int32_t ModuleRtpRtcpImpl::ResetStatisticsRTP() {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "ResetStatisticsRTP()");
  return rtpReceiver_.ClearStatistics();
}

int32_t ModuleRtpRtcpImpl::StatisticsRTP(uint8_t* fractionLost, uint32_t* cumulativeLost, uint32_t* extendedMax,
                                         uint32_t* jitter, uint32_t* maxJitter) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "StatisticsRTP()");
  RtpReceiveStatistics stats;
  uint32_t missing = 0;
  // Only a result of -1 counts as having no statistics. The outputs are then left alone, and
  // otherwise each one is written unless its pointer is null.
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

int32_t ModuleRtpRtcpImpl::ResetReceiveDataCountersRTP() {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "ResetReceiveDataCountersRTP()");
  rtpReceiver_.ResetDataCounters();
  return 0;
}

int32_t ModuleRtpRtcpImpl::ResetSendDataCountersRTP() {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "ResetSendDataCountersRTP()");
  rtpSender_.ResetDataCounters();
  return 0;
}

int32_t ModuleRtpRtcpImpl::DataCountersRTP(uint32_t* bytesSent, uint32_t* packetsSent, uint32_t* bytesReceived,
                                           uint32_t* packetsReceived) {
  Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "DataCountersRTP()");
  // The two sent counters may be skipped with null pointers; the received ones go to the receiver
  // as given, and its result becomes the result of the call.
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

bool ModuleRtpRtcpImpl::REMB() {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "REMB()");
  return rtcpSender_.REMB();
}

int32_t ModuleRtpRtcpImpl::SetREMBStatus(bool enable) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, enable ? "SetREMBStatus(enable)" : "SetREMBStatus(disable)");
  return rtcpSender_.SetREMBStatus(enable);
}

int32_t ModuleRtpRtcpImpl::SetREMBData(uint32_t bitrate, uint8_t count, const uint32_t* ssrcs) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetREMBData(bitrate:%d,?,?)", static_cast<int>(bitrate));
  return rtcpSender_.SetREMBData(bitrate, count, ssrcs);
}

bool ModuleRtpRtcpImpl::IJ() {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "IJ()");
  return rtcpSender_.IJ();
}

int32_t ModuleRtpRtcpImpl::SetIJStatus(bool enable) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetIJStatus(%s)", enable ? "true" : "false");
  return rtcpSender_.SetIJStatus(enable);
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
  bool simulcast;
  VideoCodec codec;
  {
    // Flag and codec are copied together, so the stream limits used below belong to the same
    // registration as the flag. The lock is released before the children are called.
    ScopedLock guard(stateLock_);
    simulcast = simulcast_;
    codec = sendVideoCodec_;
  }
  ScopedLock guard(childLock_);
  if (childModules_.empty()) {
    rtpSender_.SetTargetSendBitrate(bitrate);
    return 0;
  }
  // Without simulcast each child gets the full bitrate, since each one sends every frame.
  if (!simulcast) {
    for (ModuleRtpRtcpImpl* child : childModules_) child->SetTargetSendBitrate(bitrate);
    return 0;
  }
  // Streams in order take their maximum while the budget lasts; the stream
  // that exhausts it takes the rest, later ones nothing.
  const int streams = std::min<int>(codec.numberOfSimulcastStreams, VideoCodec::kMaxSimulcastStreams);
  // With stream limits of 200, 500 and 1200 kbit/s and a budget of 600000 bit/s, the first stream
  // gets 200000, the second the remaining 400000 and the third 0.
  uint32_t remaining = bitrate;
  int stream = 0;
  for (ModuleRtpRtcpImpl* child : childModules_) {
    // Children beyond the configured number of streams keep the target they had.
    if (stream >= streams) break;
    // A child that sends no media uses up no stream index. SendSimulcastData counts positions by
    // the same rule, so a child's bitrate belongs to the stream whose frames it sends.
    if (!child->SendingMedia()) continue;
    const uint32_t streamMax = codec.simulcastStream[stream].maxBitrate * 1000u;
    const uint32_t share = remaining >= streamMax ? streamMax : remaining;
    child->SetTargetSendBitrate(share);
    // The share is never larger than what remains, so this unsigned subtraction cannot wrap.
    remaining -= share;
    ++stream;
  }
  return 0;
}

int32_t ModuleRtpRtcpImpl::NACK() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "NACK()");
  {
    ScopedLock guard(childLock_);
    // The first child with a method other than 0 decides the answer; the module's own setting is
    // used when there is none.
    for (ModuleRtpRtcpImpl* child : childModules_) {
      const int32_t method = child->NACK();
      if (method != 0) return method;
    }
  }
  return nackMethod_.load();
}

int32_t ModuleRtpRtcpImpl::SelectiveRetransmissions() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SelectiveRetransmissions()");
  return rtpSender_.SelectiveRetransmissions();
}

int32_t ModuleRtpRtcpImpl::SetSelectiveRetransmissions(uint8_t settings) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSelectiveRetransmissions(%u)", settings);
  return rtpSender_.SetSelectiveRetransmissions(settings);
}

int32_t ModuleRtpRtcpImpl::SetNACKStatus(int32_t method) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetNACKStatus(%u)", static_cast<uint32_t>(method));
  // Kept here for NACK and SendNACK and also handed to the RTP receiver, so the two have to be set
  // together.
  nackMethod_ = method;
  rtpReceiver_.SetNACKMethod(method);
  return 0;
}

// Asks the peer to resend the listed packets, but holds back a request that looks like a repeat of
// the last one. A list longer than the limit is given up on: a key frame is requested instead and
// the result is -1.
int32_t ModuleRtpRtcpImpl::SendNACK(const uint16_t* nackList, uint16_t size) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SendNACK(size:%u)", size);
  if (size > kMaxNackListSize) {
    RequestKeyFrame();
    return -1;
  }
  if (nackList == nullptr || size == 0) return -1;
  uint16_t avgRtt = 0;
  rtcpReceiver_.RTT(rtpReceiver_.RemoteSSRC(), nullptr, &avgRtt, nullptr, nullptr);
  // The time a repeat is held back: one and a half average round trips plus 5 ms, or 100 ms while
  // no average is known. An average of 60 gives 5 + 90 = 95 ms.
  const int64_t waitTime = avgRtt == 0 ? 100 : 5 + (avgRtt * 3) / 2;
  const int64_t now = clock_->NowMs();
  {
    ScopedLock guard(stateLock_);
    // Lists are compared by their last sequence number alone. The same last number within the wait
    // time returns 0 without sending; a new last number goes through at once.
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
  // 1 asks over RTP, 2 sends an RTCP picture loss indication and 3 a full intra request; with any
  // other method set, nothing is sent and the result is -1.
  switch (keyFrameRequestMethod_.load()) {
    case 1: return rtpSender_.SendRTPIntraRequest();  // video only; -1 on audio
    case 2: return rtcpSender_.SendRTCP(kRtcpPli);
    case 3: return rtcpSender_.SendRTCP(kRtcpFir);
    default: return -1;
  }
}

int32_t ModuleRtpRtcpImpl::SetAudioPacketSize(uint16_t packetSizeSamples) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetAudioPacketSize(%u)", packetSizeSamples);
  return rtpSender_.SetAudioPacketSize(packetSizeSamples);
}

int32_t ModuleRtpRtcpImpl::SetTelephoneEventStatus(bool enable, bool forwardToDecoder, bool detectEndOfTone) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_,
               "SetTelephoneEventStatus(enable:%d forwardToDecoder:%d detectEndOfTone:%d)", enable, forwardToDecoder,
               detectEndOfTone);
  return rtpReceiver_.SetTelephoneEventStatus(enable, forwardToDecoder, detectEndOfTone);
}

bool ModuleRtpRtcpImpl::TelephoneEvent() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "TelephoneEvent()");
  return rtpReceiver_.TelephoneEvent();
}

bool ModuleRtpRtcpImpl::TelephoneEventForwardToDecoder() const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "TelephoneEventForwardToDecoder()");
  return rtpReceiver_.TelephoneEventForwardToDecoder();
}

bool ModuleRtpRtcpImpl::SendTelephoneEventActive(int8_t& telephoneEvent) const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SendTelephoneEventActive()");
  return rtpSender_.SendTelephoneEventActive(&telephoneEvent);
}

int32_t ModuleRtpRtcpImpl::SendTelephoneEventOutband(uint8_t key, uint16_t timeMs, uint8_t level) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SendTelephoneEventOutband(key:%u, timeMs:%u, level:%u)", key,
               timeMs, level);
  return rtpSender_.SendTelephoneEvent(key, timeMs, level);
}

int32_t ModuleRtpRtcpImpl::SetSendREDPayloadType(int8_t payloadType) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSendREDPayloadType(%d)", payloadType);
  return rtpSender_.SetRED(payloadType);
}

int32_t ModuleRtpRtcpImpl::SendREDPayloadType(int8_t& payloadType) const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SendREDPayloadType()");
  return rtpSender_.RED(&payloadType);
}

int32_t ModuleRtpRtcpImpl::SetRTPAudioLevelIndicationStatus(bool enable, uint8_t id) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetRTPAudioLevelIndicationStatus(enable=%d, ID=%u)", enable,
               id);
  // The receiver reads the peer's levels under the same id.
  if (enable)
    rtpReceiver_.AddHeaderExtension(kRtpExtensionAudioLevel, id);
  else
    rtpReceiver_.RemoveHeaderExtension(kRtpExtensionAudioLevel);
  return rtpSender_.SetAudioLevelIndicationStatus(enable, id);
}

int32_t ModuleRtpRtcpImpl::GetRTPAudioLevelIndicationStatus(bool& enable, uint8_t& id) const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "GetRTPAudioLevelIndicationStatus()");
  return rtpSender_.AudioLevelIndicationStatus(&enable, &id);
}

int32_t ModuleRtpRtcpImpl::SetAudioLevel(uint8_t level_dBov) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetAudioLevel(level_dBov:%u)", level_dBov);
  return rtpSender_.SetAudioLevel(level_dBov);
}

int32_t ModuleRtpRtcpImpl::SetCameraDelay(int32_t delayMs) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetCameraDelay(%d)", delayMs);
  {
    // As with SetCSRCs, a default module passes the delay to its children and leaves its own RTCP
    // sender alone.
    ScopedLock guard(childLock_);
    if (!childModules_.empty()) {
      for (ModuleRtpRtcpImpl* child : childModules_) child->SetCameraDelay(delayMs);
      return 0;
    }
  }
  return rtcpSender_.SetCameraDelay(delayMs);
}

int32_t ModuleRtpRtcpImpl::SetGenericFECStatus(bool enable, uint8_t payloadTypeRED, uint8_t payloadTypeFEC) {
  if (enable)
    Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetGenericFECStatus(enable, %u)", payloadTypeRED);
  else
    Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetGenericFECStatus(disable)");
  return rtpSender_.SetGenericFECStatus(enable, payloadTypeRED, payloadTypeFEC);
}

// Reports FEC as enabled if this module's sender or any child has it on. The payload types and the
// result code come from this module's own sender, even when only a child uses FEC.
int32_t ModuleRtpRtcpImpl::GenericFECStatus(bool& enable, uint8_t& payloadTypeRED, uint8_t& payloadTypeFEC) const {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "GenericFECStatus()");
  bool childFec = false;
  {
    ScopedLock guard(childFeedbackLock_);
    for (ModuleRtpRtcpImpl* child : childModules_) {
      bool on = false;
      uint8_t red = 0, fec = 0;
      if (child->GenericFECStatus(on, red, fec) == 0 && on) childFec = true;
    }
  }
  const int32_t result = rtpSender_.GenericFECStatus(enable, payloadTypeRED, payloadTypeFEC);
  // This has to follow the sender's call, which takes enable as an output and could overwrite it.
  if (childFec) enable = true;
  return result;
}

int32_t ModuleRtpRtcpImpl::SetFecParameters(const FecParameters* deltaParams, const FecParameters* keyParams) {
  {
    // On a default module only the children receive the parameters, and their results are not
    // passed back.
    ScopedLock guard(childLock_);
    if (!childModules_.empty()) {
      for (ModuleRtpRtcpImpl* child : childModules_) child->SetFecParameters(deltaParams, keyParams);
      return 0;
    }
  }
  return rtpSender_.SetFecParameters(deltaParams, keyParams);
}

RtpVideoCodecType ModuleRtpRtcpImpl::ReceivedVideoCodecType() const { return rtpReceiver_.VideoCodecType(); }

RtpVideoCodecType ModuleRtpRtcpImpl::SendVideoCodecType() const {
  // An audio module does not ask its sender for a video codec and answers with the generic type.
  return audio_ ? kRtpGenericVideo : rtpSender_.VideoCodecType();
}

void ModuleRtpRtcpImpl::RegisterChildModule(ModuleRtpRtcpImpl* module) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "RegisterChildModule(module:0x%x)",
               module != nullptr ? static_cast<uint32_t>(module->id_) : 0u);
  // A module registered as its own child would make the calls that are passed on to children
  // recurse without end.
  if (module == nullptr || module == this) return;
  // Both child locks are taken, the child lock first, here and in DeRegisterChildModule. Readers
  // may therefore hold either one, and the fixed order keeps two registrations from blocking each
  // other.
  ScopedLock guard(childLock_);
  ScopedLock feedbackGuard(childFeedbackLock_);
  childModules_.push_back(module);
  // Publishes the new count to HasChildren, which reads it without a lock; it is stored while both
  // locks are held, so it matches the list.
  childCount_.store(childModules_.size(), std::memory_order_release);
}

void ModuleRtpRtcpImpl::DeRegisterChildModule(ModuleRtpRtcpImpl* module) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "DeRegisterChildModule(module:0x%x)",
               module != nullptr ? static_cast<uint32_t>(module->id_) : 0u);
  // The loops over the children hold one of these two locks while they call them. Taking both
  // waits for such loops to finish, so a child being destroyed is not called from one after this
  // returns.
  ScopedLock guard(childLock_);
  ScopedLock feedbackGuard(childFeedbackLock_);
  auto it = std::find(childModules_.begin(), childModules_.end(), module);
  // A module that is not in the list is ignored.
  if (it != childModules_.end()) childModules_.erase(it);
  childCount_.store(childModules_.size(), std::memory_order_release);
}

// Asked by every process pass and every sent frame: read without the child
// lock (a registration racing it is seen by the next one).
bool ModuleRtpRtcpImpl::HasChildren() const { return childCount_.load(std::memory_order_acquire) != 0; }

bool ModuleRtpRtcpImpl::ReportBlockStatistics(uint8_t& fractionLost, uint32_t& cumulativeLost, uint32_t& extendedMax,
                                              uint32_t& jitter, uint32_t& jitterTransmissionTimeOffset) {
  RtpReceiveStatistics stats;
  uint32_t missing = 0;
  // Any result other than 0 means there is nothing to report, and the output references keep their
  // values.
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
  // An arrival time of zero seconds means that no sender report has come in.
  if (arrivalSecs == 0) return false;
  // The middle 32 bits of the 64-bit NTP time, the form in which report blocks refer to a sender
  // report. Seconds 0x12345678 and fraction 0x9ABCDEF0 give 0x56789ABC.
  compactNtp = (secs << 16) | (frac >> 16);
  return true;
}

void ModuleRtpRtcpImpl::BitrateSent(uint32_t& total, uint32_t& video, uint32_t& fec, uint32_t& nack) {
  // Calls the pointer overload, so a default module gives the sum over its children here too.
  BitrateSent(&total, &video, &fec, &nack);
}

// The RTP clock of the stream being sent: the audio codec's rate, or the fixed 90 kHz used for
// video payloads.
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
  // Without stored packets there is nothing to send again, so the request is dropped.
  if (!rtpSender_.StorePackets() || count == 0 || sequenceNumbers == nullptr) return;
  // Starts at 0 and is passed on as 0 when the RTCP receiver fills in no average for the remote
  // SSRC.
  uint16_t avgRtt = 0;
  rtcpReceiver_.RTT(rtpReceiver_.RemoteSSRC(), nullptr, &avgRtt, nullptr, nullptr);
  rtpSender_.HandleNackRequest(count, sequenceNumbers, avgRtt);
}

int32_t ModuleRtpRtcpImpl::SetTMMBN(const TMMBRTupleList* boundingSet) {
  Trace::Write(kTraceModuleCall, kTraceRtpRtcp, id_, "SetTMMBN()");
  // The video send codec's maximum (kbit/s, as the tuples) caps the set; an
  // audio module has none and leaves the tuples as they are.
  uint32_t maxBitrateKbit;
  {
    // Copied under the lock, as RegisterSendPayload may replace the codec at the same time; the
    // RTCP sender is called after the lock is released.
    ScopedLock guard(stateLock_);
    maxBitrateKbit = sendVideoCodec_.maxBitrate;
  }
  return rtcpSender_.SetTMMBN(boundingSet, maxBitrateKbit);
}

void ModuleRtpRtcpImpl::SetRemoteSSRC(uint32_t ssrc) {
  rtcpSender_.SetRemoteSSRC(ssrc);
  rtcpReceiver_.SetRemoteSSRC(ssrc);
  // The usual case ends here: the peer uses an SSRC other than ours and only the two RTCP parts
  // needed to know it.
  if (ssrc != rtpSender_.SSRC()) return;
  // Our own SSRC came back from the peer: draw a new one, once until
  // sending restarts, and say goodbye with the old one.
  bool expected = false;
  // The compare and the set are one atomic step, so of two threads reporting the same collision
  // only one goes on to draw a new SSRC.
  if (!collisionDetected_.compare_exchange_strong(expected, true)) return;
  const uint32_t newSsrc = rtpSender_.GenerateNewSSRC();
  if (newSsrc == 0) return;
  // The goodbye has to go out before the next line, since the RTCP sender still holds the old SSRC
  // up to there. With RTCP off it is left out.
  if (rtcpSender_.Status() != kRtcpOff) rtcpSender_.SendRTCP(kRtcpBye);
  rtcpSender_.SetSSRC(newSsrc);
  rtcpReceiver_.SetSSRC(newSsrc);
}

// The result code of the query is dropped, so 0 is returned when no round-trip time was filled in
// for that SSRC.
uint16_t ModuleRtpRtcpImpl::RttMs(uint32_t remoteSsrc) {
  uint16_t rtt = 0;
  rtcpReceiver_.RTT(remoteSsrc, &rtt, nullptr, nullptr, nullptr);
  return rtt;
}

}  // namespace vox
