/*
 * Turns parsed RTCP elements into per-peer state and a packet summary, then acts on that summary
 * in a second step. ProcessCompoundPacket walks the parser under lock_, and its handlers update
 * maps keyed by SSRC and set flag bits in the summary. DispatchFeedback must come after the walk,
 * because it reads those flags to choose which owner and observer calls to make. lock_ guards the
 * received state and callbackLock_ guards the observer pointers. Reports from a peer create its
 * receive record, which feedback handlers look up, and timer-style calls expire old records and
 * detect silence.
 */
#include "engine/rtp/rtcp_receiver.h"

#include <algorithm>
#include <cstring>

#include "engine/voice/trace.h"

namespace vox {

namespace {
// A TMMBR or TMMBN message that appears to hold more items than this is still walked to its end,
// so that parsing stays in step, but its items are not stored.
constexpr uint32_t kMaxTmmbItems = 200;
// Limits the candidates in one receive record. Once it is full, known requesters can still update
// their entry but new ones are dropped.
constexpr uint32_t kMaxCandidatesPerSender = 200;
}  // namespace

RTCPReceiver::RTCPReceiver(int32_t id, Clock* clock, RtcpOwner* owner)
    : id_(id), clock_(clock), owner_(owner), callbackLock_(CriticalSection::Create()), lock_(CriticalSection::Create()) {
  Trace::Write(kTraceMemory, kTraceRtpRtcp, id_, "%s created", "vox::RTCPReceiver::RTCPReceiver");
}

// The locks belong to this object, while clock_ and owner_ are borrowed. No other thread may be
// inside a method here, since the locks that would hold it back are being freed.
RTCPReceiver::~RTCPReceiver() {
  delete lock_;
  delete callbackLock_;
  Trace::Write(kTraceMemory, kTraceRtpRtcp, id_, "%s deleted", "vox::RTCPReceiver::~RTCPReceiver");
}

void RTCPReceiver::SetObservers(IntraFrameRequestObserver* intra, BandwidthFeedbackObserver* bandwidth,
                                RtcpFeedbackCallback* feedback) {
  ScopedLock guard(callbackLock_);
  intra_ = intra;
  bandwidth_ = bandwidth;
  feedback_ = feedback;
}

// The swap happens under lock_ and the notification under callbackLock_, one after the other, so
// the observer runs with lock_ free. Setting the same SSRC again notifies nobody.
void RTCPReceiver::SetSSRC(uint32_t ssrc) {
  uint32_t old;
  {
    ScopedLock guard(lock_);
    old = ssrc_;
    ssrc_ = ssrc;
  }
  ScopedLock guard(callbackLock_);
  if (old != ssrc && intra_ != nullptr) intra_->OnLocalSSRCChanged(old, ssrc);
}

int32_t RTCPReceiver::SetRemoteSSRC(uint32_t ssrc) {
  ScopedLock guard(lock_);
  // The stored sender report belongs to the previous peer. Clearing it with its arrival time makes
  // SenderInfoReceived fail until the new peer sends an SR.
  remoteSenderInfo_ = RTCPSenderInfo{};
  srArrivalSecs_ = srArrivalFrac_ = 0;
  remoteSsrc_ = ssrc;
  return 0;
}

int32_t RTCPReceiver::SetRTCPStatus(RTCPMode mode) {
  ScopedLock guard(lock_);
  mode_ = mode;
  return 0;
}

int32_t RTCPReceiver::SetPacketTimeout(uint32_t timeoutMs) {
  ScopedLock guard(lock_);
  packetTimeoutMs_ = timeoutMs;
  return 0;
}

int64_t RTCPReceiver::LastReceiveTime() {
  ScopedLock guard(lock_);
  return lastReceived_;
}

// Any output pointer may be null to skip that value. The call succeeds even before an SR has
// arrived, in which case the values are zero, so a caller that must tell the difference should use
// SenderInfoReceived.
int32_t RTCPReceiver::RemoteNTP(uint32_t* remoteSecs, uint32_t* remoteFrac, uint32_t* arrivalSecs,
                                uint32_t* arrivalFrac, uint32_t* rtpTimestamp) {
  ScopedLock guard(lock_);
  if (remoteSecs) *remoteSecs = remoteSenderInfo_.NTPseconds;
  if (remoteFrac) *remoteFrac = remoteSenderInfo_.NTPfraction;
  if (arrivalSecs) *arrivalSecs = srArrivalSecs_;
  if (arrivalFrac) *arrivalFrac = srArrivalFrac_;
  if (rtpTimestamp) *rtpTimestamp = remoteSenderInfo_.RTPtimeStamp;
  return 0;
}

int32_t RTCPReceiver::SenderInfoReceived(RTCPSenderInfo* info) {
  if (info == nullptr) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTCPReceiver::SenderInfoReceived");
    return -1;
  }
  ScopedLock guard(lock_);
  // Arrival seconds double as the "have an SR" marker: SetRemoteSSRC zeroes them and
  // OnSenderOrReceiverReport fills them from the NTP clock.
  if (srArrivalSecs_ == 0) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "%s No received SR", "vox::RTCPReceiver::SenderInfoReceived");
    return -1;
  }
  *info = remoteSenderInfo_;
  return 0;
}

int32_t RTCPReceiver::RemoteRTCPStat(std::vector<RTCPReportBlock>* blocks) {
  if (blocks == nullptr) return -1;
  ScopedLock guard(lock_);
  // Blocks are appended, so whatever the caller's vector already holds stays in front of them.
  for (const auto& [ssrc, info] : reportBlocks_) blocks->push_back(info.block);
  return 0;
}

// Fails for a peer that has sent no report block about our SSRC. Zeros with a success result mean
// that blocks came but no round trip has been measured, because the send time of the SR they refer
// to was not known.
int32_t RTCPReceiver::RTT(uint32_t remoteSSRC, uint16_t* rtt, uint16_t* avg, uint16_t* min, uint16_t* max) {
  ScopedLock guard(lock_);
  auto it = reportBlocks_.find(remoteSSRC);
  if (it == reportBlocks_.end()) return -1;
  if (rtt) *rtt = it->second.RTT;
  if (avg) *avg = it->second.avgRTT;
  if (min) *min = it->second.minRTT;
  if (max) *max = it->second.maxRTT;
  return 0;
}

int32_t RTCPReceiver::ResetRTT(uint32_t remoteSSRC) {
  ScopedLock guard(lock_);
  auto it = reportBlocks_.find(remoteSSRC);
  if (it == reportBlocks_.end()) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "\tfailed to GetReportBlockInformation(%u)", remoteSSRC);
    return -1;
  }
  it->second.RTT = it->second.avgRTT = it->second.minRTT = it->second.maxRTT = 0;
  return 0;
}

int32_t RTCPReceiver::RemoteCNAME(uint32_t ssrc, char cname[256]) {
  if (cname == nullptr) return -1;
  ScopedLock guard(lock_);
  auto it = cnames_.find(ssrc);
  if (it == cnames_.end()) return -1;
  // The extra byte copies the terminator. OnSDES caps a stored name at kRtcpCnameSize - 1
  // characters, so the fixed 256-byte buffer relies on that constant not exceeding 256.
  memcpy(cname, it->second.c_str(), it->second.size() + 1);
  return 0;
}

// Returns null when the table is full and the SSRC is new, so callers must check. The pointer
// stays valid while other records come and go, since std::map does not move its nodes, but only
// until this record is erased; do not keep it across a release of lock_.
RTCPReceiver::ReceiveInformation* RTCPReceiver::FindOrCreateReceiveInformation(uint32_t ssrc) {
  auto it = receiveInfo_.find(ssrc);
  if (it != receiveInfo_.end()) return &it->second;
  if (receiveInfo_.size() >= kMaxTrackedSsrcs) return nullptr;
  return &receiveInfo_[ssrc];
}

RTCPReceiver::ReceiveInformation* RTCPReceiver::FindReceiveInformation(uint32_t ssrc) {
  auto it = receiveInfo_.find(ssrc);
  return it == receiveInfo_.end() ? nullptr : &it->second;
}

// Each handler consumes its own element and the items under it, then returns the type of the first
// element it did not consume. The loop therefore does not advance by itself, and a handler or case
// that returned its own type without calling Next would spin forever.
int32_t RTCPReceiver::ProcessCompoundPacket(RTCPPacketSummary& s, RTCPParser& parser) {
  ScopedLock guard(lock_);
  // Any compound packet counts as a sign of life, whatever it contains, and this restarts the wait
  // in CheckPacketTimeout.
  lastReceived_ = clock_->NowMs();
  RTCPElementType t = parser.First();
  while (t != kRtcpNotValidCode) {
    switch (t) {
      case kRtcpRrCode:
      case kRtcpSrCode: t = OnSenderOrReceiverReport(parser, s); break;
      case kRtcpSdesCode: t = OnSDES(parser); break;
      case kRtcpByeCode: {
        const uint32_t ssrc = parser.Element().BYE.SenderSSRC;
        reportBlocks_.erase(ssrc);
        if (ReceiveInformation* info = FindReceiveInformation(ssrc)) {
          // The record is only marked here and ExpireReceiveInformation erases it later, once its
          // activity time has run out. A due time of 0 is earlier than any clock reading, so the
          // next expiry pass will not return early.
          info->readyForDelete = true;
          ExpiryDueLocked(0);
        }
        cnames_.erase(ssrc);
        t = parser.Next();
        break;
      }
      case kRtcpExtendedIjCode: t = OnIJ(parser, s); break;
      case kRtcpRtpfbNackCode: t = OnNACK(parser, s); break;
      case kRtcpPsfbPliCode:
        if (parser.Element().Feedback.MediaSSRC == ssrc_) s.packetTypeFlags |= kRtcpPli;
        t = parser.Next();
        break;
      case kRtcpPsfbRpsiCode: t = OnRPSI(parser, s); break;
      case kRtcpPsfbSliCode: t = OnSLI(parser, s); break;
      case kRtcpPsfbAppCode: t = OnREMB(parser, s); break;
      case kRtcpRtpfbTmmbrCode: t = OnTMMBR(parser, s); break;
      case kRtcpRtpfbTmmbnCode: t = OnTMMBN(parser, s); break;
      case kRtcpPsfbFirCode: t = OnFIR(parser, s); break;
      case kRtcpRtpfbSrReqCode:
        s.packetTypeFlags |= kRtcpSrReq;
        t = parser.Next();
        break;
      case kRtcpXrVoipMetricCode: {
        const auto& m = parser.Element().XRVOIPMetricItem;
        // Metrics about another stream are skipped, leaving hasVoIPMetric false so that
        // DispatchFeedback does not report them.
        if (m.SSRC == ssrc_) {
          RTCPVoIPMetric& v = s.voipMetric;
          v.lossRate = m.lossRate;
          v.discardRate = m.discardRate;
          v.burstDensity = m.burstDensity;
          v.gapDensity = m.gapDensity;
          v.burstDuration = m.burstDuration;
          v.gapDuration = m.gapDuration;
          v.roundTripDelay = m.roundTripDelay;
          v.endSystemDelay = m.endSystemDelay;
          v.signalLevel = m.signalLevel;
          v.noiseLevel = m.noiseLevel;
          v.RERL = m.RERL;
          v.Gmin = m.Gmin;
          v.Rfactor = m.Rfactor;
          v.extRfactor = m.extRfactor;
          v.MOSLQ = m.MOSLQ;
          v.MOSCQ = m.MOSCQ;
          v.RXconfig = m.RXconfig;
          v.JBnominal = m.JBnominal;
          v.JBmax = m.JBmax;
          v.JBabsMax = m.JBabsMax;
          s.hasVoIPMetric = true;
          s.packetTypeFlags |= kRtcpXrVoipMetric;
        }
        t = parser.Next();
        break;
      }
      case kRtcpAppCode: t = OnApp(parser, s); break;
      default: t = parser.Next(); break;
    }
  }
  return 0;
}

// Creates or refreshes the sender's receive record, which the TMMBR, TMMBN and FIR handlers later
// look up. An SR from a peer other than remoteSsrc_ is flagged as an RR: its report blocks still
// count, but its clock data must not overwrite that of the chosen peer.
RTCPElementType RTCPReceiver::OnSenderOrReceiverReport(RTCPParser& parser, RTCPPacketSummary& s) {
  const RTCPElementType type = parser.ElementType();
  const uint32_t sender = type == kRtcpSrCode ? parser.Element().SR.SenderSSRC : parser.Element().RR.SenderSSRC;
  s.remoteSSRC = sender;
  ReceiveInformation* info = FindOrCreateReceiveInformation(sender);
  // With no room for a new peer, its report blocks still have to be stepped over, or the main loop
  // would meet them as stray items.
  if (info == nullptr) {
    RTCPElementType t = parser.Next();
    while (t == kRtcpReportBlockItemCode) t = parser.Next();
    return t;
  }
  if (type == kRtcpSrCode) {
    const auto& sr = parser.Element().SR;
    Trace::Write(kTraceDebug, kTraceRtpRtcp, id_, "Received SR(%d). SSRC:0x%x, from SSRC:0x%x, to us %d.", id_,
                 ssrc_, sender, remoteSsrc_ == sender);
    if (sender == remoteSsrc_) {
      s.packetTypeFlags |= kRtcpSr;
      s.ntpSecs = sr.NTPMostSignificant;
      s.ntpFrac = sr.NTPLeastSignificant;
      s.rtpTimestamp = sr.RTPTimestamp;
      remoteSenderInfo_.NTPseconds = sr.NTPMostSignificant;
      remoteSenderInfo_.NTPfraction = sr.NTPLeastSignificant;
      remoteSenderInfo_.RTPtimeStamp = sr.RTPTimestamp;
      remoteSenderInfo_.sendPacketCount = sr.SenderPacketCount;
      remoteSenderInfo_.sendOctetCount = sr.SenderOctetCount;
      // The local arrival time is paired with the peer's NTP time just stored, and RemoteNTP hands
      // both out together.
      clock_->NowNtp(srArrivalSecs_, srArrivalFrac_);
    } else {
      s.packetTypeFlags |= kRtcpRr;
    }
  } else {
    Trace::Write(kTraceDebug, kTraceRtpRtcp, id_, "Received RR(%d). SSRC:0x%x, from SSRC:0x%x", id_, ssrc_, sender);
    s.packetTypeFlags |= kRtcpRr;
  }
  info->lastTimeReceived = clock_->NowMs();
  // The expiry test is strictly greater than the timeout, so the first millisecond with work is
  // one past it: a report at 1000 falls due at 26001.
  ExpiryDueLocked(info->lastTimeReceived + kTmmbrTimeoutMs + 1);
  RTCPElementType t = parser.Next();
  while (t == kRtcpReportBlockItemCode) {
    const RTCPPacketReportBlockItem item = parser.Element().ReportBlockItem;
    // This call releases lock_ for a while, during which another thread may erase receive records,
    // so info must not be used from here on.
    OnReportBlock(item, sender, s);
    t = parser.Next();
  }
  return t;
}

// Stores a peer's view of our stream and derives the round trip as now, minus the time the peer
// held our SR, minus the time we sent it. It must be entered with lock_ held and returns with it
// held, though it lets go in between.
void RTCPReceiver::OnReportBlock(const RTCPPacketReportBlockItem& item, uint32_t reporter, RTCPPacketSummary& s) {
  if (item.SSRC != ssrc_) return;
  // The owner takes its own locks: ask it with ours released.
  uint32_t sendTime = 0;
  lock_->Leave();
  if (owner_ != nullptr) sendTime = owner_->SendTimeOfSenderReport(item.LastSR);
  lock_->Enter();

  // The lookup has to follow the re-entry of lock_, as an iterator taken earlier could have been
  // invalidated while the lock was free.
  auto it = reportBlocks_.find(reporter);
  if (it == reportBlocks_.end()) {
    if (reportBlocks_.size() >= kMaxTrackedSsrcs) {
      Trace::Write(kTraceError, kTraceRtpRtcp, id_, "\tfailed to CreateReportBlockInformation(%u)", reporter);
      return;
    }
    it = reportBlocks_.emplace(reporter, ReportBlockInformation{}).first;
  }
  ReportBlockInformation& r = it->second;
  r.block.remoteSSRC = reporter;
  r.block.sourceSSRC = item.SSRC;
  r.block.fractionLost = item.FractionLost;
  r.block.cumulativeLost = item.CumulativeNumOfPacketsLost;
  r.block.extendedHighSeqNum = item.ExtendedHighestSequenceNumber;
  r.block.jitter = item.Jitter;
  r.block.lastSR = item.LastSR;
  r.block.delaySinceLastSR = item.DelayLastSR;
  r.maxJitter = std::max(r.maxJitter, item.Jitter);

  uint16_t rtt = 0;
  // Zero means the owner does not know that SR. The block is still stored, but the RTT statistics
  // stay as they were and the summary carries 0.
  if (sendTime != 0) {
    uint32_t secs, frac;
    clock_->NowNtp(secs, frac);
    const int64_t nowMs = NtpToMs(secs, frac);
    // The delay is in units of 1/65536 second, so the high half is whole seconds and the low half
    // a fraction. 0x00018000 gives 1000 + 500 = 1500 ms; with now at 10000 and a send time of
    // 8400, the round trip is 100 ms.
    const int64_t delayMs = static_cast<int64_t>(item.DelayLastSR >> 16) * 1000 +
                            ((static_cast<int64_t>(item.DelayLastSR & 0xFFFF) * 1000) >> 16);
    int64_t value = nowMs - delayMs - sendTime;
    // The floor of 1 keeps a real measurement apart from 0, which stands for "none yet" in minRTT
    // and in the summary. The ceiling makes the cast to 16 bits lossless.
    value = std::clamp<int64_t>(value, 1, 0xFFFF);
    rtt = static_cast<uint16_t>(value);
    r.maxRTT = std::max(r.maxRTT, rtt);
    if (r.minRTT == 0 || rtt < r.minRTT) r.minRTT = rtt;
    r.RTT = rtt;
    if (r.numAverageCalcs == 0) {
      r.avgRTT = rtt;
    } else {
      const double n = r.numAverageCalcs;
      // Running mean over all samples, rounded to nearest by the added 0.5. With three samples
      // averaging 100 and a new one of 140, it is 75 + 35 + 0.5, stored as 110.
      r.avgRTT = static_cast<uint16_t>(r.avgRTT * (n / (n + 1)) + rtt * (1 / (n + 1)) + 0.5);
    }
    ++r.numAverageCalcs;
  }
  Trace::Write(kTraceDebug, kTraceRtpRtcp, id_, " -> Received report block(%d), from SSRC:0x%x, RTT:%d, loss:%d",
               id_, reporter, rtt, item.FractionLost);
  s.reportBlock = true;
  s.fractionLost = item.FractionLost;
  s.roundTripTime = rtt;
  s.lastReceivedExtendedHighSeqNum = item.ExtendedHighestSequenceNumber;
  s.jitter = item.Jitter;
}

RTCPElementType RTCPReceiver::OnSDES(RTCPParser& parser) {
  RTCPElementType t = parser.Next();
  while (t == kRtcpSdesChunkCode) {
    const auto& c = parser.Element().CName;
    auto it = cnames_.find(c.SenderSSRC);
    // A full table refuses new SSRCs but still lets a known one change its name.
    if (it != cnames_.end() || cnames_.size() < kMaxTrackedSsrcs)
      cnames_[c.SenderSSRC].assign(c.CName, strnlen(c.CName, kRtcpCnameSize - 1));
    t = parser.Next();
  }
  return t;
}

RTCPElementType RTCPReceiver::OnNACK(RTCPParser& parser, RTCPPacketSummary& s) {
  const bool forUs = parser.Element().Feedback.MediaSSRC == ssrc_;
  if (forUs) s.nackSequenceNumbers.clear();
  RTCPElementType t = parser.Next();
  while (t == kRtcpRtpfbNackItemCode) {
    if (forUs) {
      const auto& item = parser.Element().NACKItem;
      // Numbers beyond kMaxNack are dropped, which bounds the list one packet can build. One item
      // can yield 17 numbers, so fifteen full items give 255 and the next adds just one more.
      auto add = [&](uint16_t seq) {
        if (s.nackSequenceNumbers.size() < static_cast<size_t>(RTCPPacketSummary::kMaxNack))
          s.nackSequenceNumbers.push_back(seq);
      };
      add(item.PacketID);
      // Bit 0 stands for the packet after PacketID. PacketID 100 with mask 0x0005 asks for 100,
      // 101 and 103; the cast wraps, so 65535 is followed by 0.
      for (int i = 1; i <= 16; ++i)
        if (item.BitMask & (1u << (i - 1))) add(static_cast<uint16_t>(item.PacketID + i));
      s.packetTypeFlags |= kRtcpNack;
    }
    t = parser.Next();
  }
  return t;
}

RTCPElementType RTCPReceiver::OnRPSI(RTCPParser& parser, RTCPPacketSummary& s) {
  RTCPElementType t = parser.Next();
  if (t == kRtcpPsfbRpsiCode) {
    const auto& r = parser.Element().RPSI;
    s.packetTypeFlags |= kRtcpRpsi;
    if (r.NumberOfValidBits % 8 == 0) {
      uint64_t id = 0;
      const int bytes = std::min<int>(r.NumberOfValidBits / 8, kRtcpRpsiDataSize);
      // Each byte contributes its low seven bits, most significant group first, and the top bit is
      // discarded. Bytes 0x81 0x05 give (1 << 7) + 5 = 133.
      for (int i = 0; i < bytes; ++i) id = (id << 7) + (r.NativeBitString[i] & 0x7F);
      s.rpsiPictureId = id;
    }
    t = parser.Next();
  }
  return t;
}

RTCPElementType RTCPReceiver::OnSLI(RTCPParser& parser, RTCPPacketSummary& s) {
  RTCPElementType t = parser.Next();
  while (t == kRtcpPsfbSliItemCode) {
    s.packetTypeFlags |= kRtcpSli;
    s.sliPictureId = parser.Element().SLIItem.PictureId;
    t = parser.Next();
  }
  return t;
}

// The bitrate sits two levels down: the application element, then the REMB element, then its item.
// If either inner step finds another type, that type goes back to the main loop and no flag is
// set.
RTCPElementType RTCPReceiver::OnREMB(RTCPParser& parser, RTCPPacketSummary& s) {
  RTCPElementType t = parser.Next();
  if (t == kRtcpPsfbRembCode) {
    t = parser.Next();
    if (t == kRtcpPsfbRembItemCode) {
      s.packetTypeFlags |= kRtcpRemb;
      s.receiverEstimatedMaxBitrate = parser.Element().REMBItem.BitRate;
      t = parser.Next();
    }
  }
  return t;
}

RTCPElementType RTCPReceiver::OnIJ(RTCPParser& parser, RTCPPacketSummary& s) {
  RTCPElementType t = parser.Next();
  while (t == kRtcpExtendedIjItemCode) {
    s.packetTypeFlags |= kRtcpTransmissionTimeOffset;
    s.interArrivalJitter = parser.Element().ExtendedJitterReportItem.Jitter;
    t = parser.Next();
  }
  return t;
}

// tmmbr and tmmbrTimes are parallel, with entry i of one timed by entry i of the other. A repeated
// request replaces the old values and renews its time, so each requester holds one slot.
void RTCPReceiver::ReceiveInformation::AddTMMBRCandidate(uint32_t senderSSRC, uint32_t kbit, uint32_t overhead,
                                                         int64_t now) {
  for (uint32_t i = 0; i < tmmbr.Length(); ++i) {
    if (tmmbr.Ssrc(i) == senderSSRC) {
      tmmbr.SetEntry(i, kbit, overhead, senderSSRC);
      tmmbrTimes[i] = now;
      return;
    }
  }
  if (tmmbr.Length() >= kMaxCandidatesPerSender) return;
  if (tmmbr.Length() >= tmmbr.Size()) tmmbr.Grow(tmmbr.Length() + 1);
  // The time goes in at the current length, before AddEntry makes that index a live entry.
  tmmbrTimes.resize(tmmbr.Length() + 1);
  tmmbrTimes[tmmbr.Length()] = now;
  tmmbr.AddEntry(kbit, overhead, senderSSRC);
}

// Copies a fresh candidate to out, or removes an expired one. Both outcomes other than a copy
// return -1, so the caller tells a removal from a bad index by checking the bounds again.
int32_t RTCPReceiver::ReceiveInformation::TakeTMMBRCandidate(uint32_t index, uint32_t target, TMMBRTupleList& out,
                                                             int64_t now) {
  if (index >= tmmbr.Length() || target >= out.Size()) return -1;
  if (now - tmmbrTimes[index] <= kTmmbrTimeoutMs) {
    out.SetEntry(target, tmmbr.Bitrate(index), tmmbr.Overhead(index), tmmbr.Ssrc(index));
    return 0;
  }
  tmmbr.RemoveEntry(index);
  tmmbrTimes.erase(tmmbrTimes.begin() + index);
  return -1;
}

RTCPElementType RTCPReceiver::OnTMMBR(RTCPParser& parser, RTCPPacketSummary& s) {
  const uint32_t sender = parser.Element().Feedback.SenderSSRC;
  const uint32_t media = parser.Element().Feedback.MediaSSRC;
  ReceiveInformation* info = FindReceiveInformation(sender);
  // Taken before Next moves the parser on. An item is 8 bytes, so 40 bytes left means 5 items.
  const uint32_t n = parser.BytesLeft() / 8;
  RTCPElementType t = parser.Next();
  const bool use = info != nullptr && n <= kMaxTmmbItems;
  // A zero media SSRC means the packet's sender asks for itself; otherwise the candidate is filed
  // under the media SSRC. Either way it is kept in the sender's record.
  const uint32_t requester = media != 0 ? media : sender;
  while (t == kRtcpRtpfbTmmbrItemCode) {
    const auto& item = parser.Element().TMMBRItem;
    if (use && item.SSRC == ssrc_ && item.MaxTotalMediaBitRate > 0) {
      info->AddTMMBRCandidate(requester, item.MaxTotalMediaBitRate, item.MeasuredOverhead, clock_->NowMs());
      s.packetTypeFlags |= kRtcpTmmbr;
    }
    t = parser.Next();
  }
  return t;
}

RTCPElementType RTCPReceiver::OnTMMBN(RTCPParser& parser, RTCPPacketSummary& s) {
  // A sender that has no receive record yet, because no SR or RR from it was accepted, has its
  // items walked and ignored.
  ReceiveInformation* info = FindReceiveInformation(parser.Element().Feedback.SenderSSRC);
  const uint32_t n = parser.BytesLeft() / 8;
  RTCPElementType t = parser.Next();
  const bool use = info != nullptr && n <= kMaxTmmbItems;
  if (use) {
    s.packetTypeFlags |= kRtcpTmmbn;
    info->tmmbn.Reserve(n);
  }
  while (t == kRtcpRtpfbTmmbnItemCode) {
    const auto& item = parser.Element().TMMBRItem;
    if (use) info->tmmbn.AddEntry(item.MaxTotalMediaBitRate, item.MeasuredOverhead, item.SSRC);
    t = parser.Next();
  }
  return t;
}

RTCPElementType RTCPReceiver::OnFIR(RTCPParser& parser, RTCPPacketSummary& s) {
  ReceiveInformation* info = FindReceiveInformation(parser.Element().Feedback.SenderSSRC);
  RTCPElementType t = parser.Next();
  while (t == kRtcpPsfbFirItemCode) {
    const auto& item = parser.Element().FIRItem;
    if (item.SSRC == ssrc_) {
      if (info == nullptr) {
        s.packetTypeFlags |= kRtcpFir;
      } else {
        const int64_t now = clock_->NowMs();
        // A request repeated with the same command number is taken as a resend and ignored, and a
        // new number within 17 ms of the last accepted one is ignored too. The stored number
        // starts at -1, so a first command number of 0 still counts as new. Without a receive
        // record there is no history, and each request passes.
        if (item.CommandSequenceNumber != info->lastFIRSequenceNumber && now - info->lastFIRRequest > 17) {
          info->lastFIRRequest = now;
          info->lastFIRSequenceNumber = item.CommandSequenceNumber;
          s.packetTypeFlags |= kRtcpFir;
        }
      }
    }
    t = parser.Next();
  }
  return t;
}

RTCPElementType RTCPReceiver::OnApp(RTCPParser& parser, RTCPPacketSummary& s) {
  s.packetTypeFlags |= kRtcpApp;
  s.applicationSubType = parser.Element().APP.SubType;
  s.applicationName = parser.Element().APP.Name;
  RTCPElementType t = parser.Next();
  while (t == kRtcpAppItemCode) {
    const auto& a = parser.Element().APP;
    // Cannot underflow, because take never exceeds room. With 1000 bytes held, a 100-byte item
    // adds 24 and later ones add nothing.
    const size_t room = RTCPPacketSummary::kMaxAppData - s.applicationData.size();
    const size_t take = std::min<size_t>({a.Size, static_cast<size_t>(kRtcpAppDataSize), room});
    s.applicationData.insert(s.applicationData.end(), a.Data, a.Data + take);
    t = parser.Next();
  }
  return t;
}

// A null list asks for a count, which includes candidates that have already expired. With a list,
// fresh candidates are written from index accumulated up to size, expired ones met on the way are
// removed, and the result is the index after the last one written, so it can be lower than the
// count.
int32_t RTCPReceiver::TMMBRReceived(uint32_t size, uint32_t accumulated, TMMBRTupleList* list) {
  ScopedLock guard(lock_);
  if (receiveInfo_.empty()) return -1;
  if (list == nullptr) {
    for (const auto& [ssrc, info] : receiveInfo_) accumulated += info.tmmbr.Length();
    return static_cast<int32_t>(accumulated);
  }
  const int64_t now = clock_->NowMs();
  for (auto& [ssrc, info] : receiveInfo_) {
    for (uint32_t i = 0; i < info.tmmbr.Length() && accumulated < size;) {
      if (info.TakeTMMBRCandidate(i, accumulated, *list, now) == 0) {
        ++accumulated;
        // The index moves on only after a copy. The checks that follow end the loop when the
        // removed entry was the last or the list has no slot left; the latter removes nothing and
        // would otherwise repeat forever.
        ++i;
      } else if (i >= info.tmmbr.Length() || accumulated >= list->Size()) {
        break;
      }
      // An expired candidate was removed: the next one moved to index i.
    }
  }
  return static_cast<int32_t>(accumulated);
}

// Reads back the limits that the remote peer last announced in TMMBN. owner becomes true when our
// SSRC is among them, and it is set to false before any failure return.
int32_t RTCPReceiver::BoundingSet(bool& owner, TMMBRTupleList* list) {
  ScopedLock guard(lock_);
  owner = false;
  ReceiveInformation* info = FindReceiveInformation(remoteSsrc_);
  if (info == nullptr || list == nullptr) return -1;
  const uint32_t n = info->tmmbn.Length();
  if (n == 0) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s failed to get RTCPReceiveInformation",
                 "vox::RTCPReceiver::BoundingSet");
    return -1;
  }
  list->Reserve(n + 1);
  for (uint32_t i = 0; i < n; ++i) {
    list->SetEntry(i, info->tmmbn.Bitrate(i), info->tmmbn.Overhead(i), info->tmmbn.Ssrc(i));
    if (info->tmmbn.Ssrc(i) == ssrc_) owner = true;
  }
  return static_cast<int32_t>(n);
}

// Counts first to size the candidate set, then fills it. lock_ is released between the two calls,
// so candidates may arrive or expire meanwhile; passing n as the size keeps the second call within
// what was reserved.
int32_t RTCPReceiver::RecomputeTMMBR() {
  const int32_t n = TMMBRReceived(0, 0, nullptr);
  if (n <= 0) {
    ReserveCandidateSet(0);
  } else {
    TMMBRTupleList* candidates = ReserveCandidateSet(static_cast<uint32_t>(n));
    TMMBRReceived(static_cast<uint32_t>(n), 0, candidates);
  }
  TMMBRTupleList* bounding = nullptr;
  const int32_t count = ComputeBoundingSet(bounding);
  if (count == -1) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "Failed to find TMMBR bounding set.");
    return -1;
  }
  if (owner_ != nullptr) owner_->SetTMMBN(bounding);
  uint32_t minKbit = 0;
  // An empty bounding set still reaches the owner but yields no bitrate to report. The limit is
  // kept in kbit/s and passed on in bit/s, so 500 becomes 500000.
  if (count > 0 && MinimumCandidateBitrate(minKbit)) {
    ScopedLock guard(callbackLock_);
    if (bandwidth_ != nullptr) bandwidth_->OnEstimatedBitrate(minKbit * 1000);
    Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "Set TMMBR request:%d kbps", minKbit);
  }
  return 0;
}

bool RTCPReceiver::ExpireReceiveInformation() {
  const int64_t now = clock_->NowMs();
  // This early return skips the lock for passes with nothing due. A slightly stale value is
  // harmless, since it only moves the work to another pass.
  if (now < nextExpiryMs_.load(std::memory_order_relaxed)) return false;
  ScopedLock guard(lock_);
  bool changed = false;
  int64_t next = std::numeric_limits<int64_t>::max();
  for (auto it = receiveInfo_.begin(); it != receiveInfo_.end();) {
    ReceiveInformation& info = it->second;
    // A silent peer first loses its candidates and has its time zeroed. Only a record with a zero
    // time can be erased, so one marked by BYE goes through this step before it disappears. The
    // result is true only when candidates were cleared, not for an erase.
    if (info.lastTimeReceived != 0 && now - info.lastTimeReceived > kTmmbrTimeoutMs) {
      info.tmmbr.Reserve(0);
      info.tmmbrTimes.clear();
      info.lastTimeReceived = 0;
      changed = true;
    } else if (info.lastTimeReceived == 0 && info.readyForDelete) {
      it = receiveInfo_.erase(it);
      continue;
    }
    // A record timed out here that is to be deleted goes in the next pass.
    if (info.lastTimeReceived != 0)
      next = std::min(next, info.lastTimeReceived + kTmmbrTimeoutMs + 1);
    else if (info.readyForDelete)
      next = now;
    ++it;
  }
  nextExpiryMs_.store(next, std::memory_order_relaxed);
  return changed;
}

void RTCPReceiver::CheckPacketTimeout() {
  {
    ScopedLock guard(lock_);
    if (packetTimeoutMs_ == 0 || lastReceived_ == 0) return;
    if (clock_->NowMs() - lastReceived_ <= static_cast<int64_t>(packetTimeoutMs_)) return;
    // Zero disarms the check until another packet arrives, so one silence gives one callback. The
    // callback itself comes after lock_ is released.
    lastReceived_ = 0;
  }
  ScopedLock guard(callbackLock_);
  if (feedback_ != nullptr) feedback_->OnRTCPTimeout(id_);
}

void RTCPReceiver::DispatchFeedback(const RTCPPacketSummary& s) {
  if (s.packetTypeFlags & kRtcpTmmbr) {
    Trace::Write(kTraceStateInfo, kTraceRtpRtcp, id_, "SIG [RTCP] Incoming TMMBR to id:%d", id_);
    RecomputeTMMBR();
  }
  uint32_t localSsrc;
  {
    ScopedLock guard(lock_);
    // Copied so that the observers below can be given our SSRC without lock_ being held while they
    // run.
    localSsrc = ssrc_;
  }
  // Owner calls come before callbackLock_ is taken, so the owner is not entered with that lock
  // held.
  if (owner_ != nullptr) {
    if (s.packetTypeFlags & kRtcpSrReq) owner_->SendReportOnRequest();
    if ((s.packetTypeFlags & kRtcpNack) && !s.nackSequenceNumbers.empty()) {
      Trace::Write(kTraceStateInfo, kTraceRtpRtcp, id_, "SIG [RTCP] Incoming NACK length:%d",
                   static_cast<int>(s.nackSequenceNumbers.size()));
      owner_->HandleNackRequest(static_cast<uint16_t>(s.nackSequenceNumbers.size()), s.nackSequenceNumbers.data());
    }
  }
  ScopedLock guard(callbackLock_);
  if (intra_ != nullptr) {
    if (s.packetTypeFlags & (kRtcpPli | kRtcpFir)) {
      Trace::Write(kTraceStateInfo, kTraceRtpRtcp, id_,
                   (s.packetTypeFlags & kRtcpPli) ? "SIG [RTCP] Incoming PLI from SSRC:0x%x"
                                                  : "SIG [RTCP] Incoming FIR from SSRC:0x%x",
                   s.remoteSSRC);
      intra_->OnIntraFrameRequested(localSsrc);
    }
    if (s.packetTypeFlags & kRtcpSli) intra_->OnSliceLossIndicated(localSsrc, s.sliPictureId);
    if (s.packetTypeFlags & kRtcpRpsi) intra_->OnReferencePictureIndicated(localSsrc, s.rpsiPictureId);
  }
  if (bandwidth_ != nullptr) {
    if (s.packetTypeFlags & kRtcpRemb) {
      Trace::Write(kTraceStateInfo, kTraceRtpRtcp, id_, "SIG [RTCP] Incoming REMB:%d", s.receiverEstimatedMaxBitrate);
      bandwidth_->OnEstimatedBitrate(s.receiverEstimatedMaxBitrate);
    }
    // A report block must have been about our SSRC to set reportBlock, so reports that only
    // describe other streams do not reach the bandwidth observer.
    if ((s.packetTypeFlags & (kRtcpSr | kRtcpRr)) && s.reportBlock)
      bandwidth_->OnReceiverReportBlock(s.remoteSSRC, s.fractionLost, s.roundTripTime,
                                        s.lastReceivedExtendedHighSeqNum, clock_->NowMs());
  }
  if (feedback_ != nullptr) {
    if (s.packetTypeFlags & kRtcpSr)
      feedback_->OnSenderReportReceived(id_, s.remoteSSRC, s.ntpSecs, s.ntpFrac, s.rtpTimestamp);
    else
      feedback_->OnReceiverReportReceived(id_, s.remoteSSRC);
    if (s.hasVoIPMetric) feedback_->OnVoIPMetricReceived(id_, &s.voipMetric);
    if (s.packetTypeFlags & kRtcpApp)
      feedback_->OnApplicationDataReceived(id_, s.applicationSubType, s.applicationName,
                                           static_cast<uint16_t>(s.applicationData.size()),
                                           s.applicationData.data());
  }
}

}  // namespace vox
