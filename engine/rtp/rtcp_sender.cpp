/*
 * Assembles outgoing RTCP into one stack buffer and hands it to the transport as a single compound
 * packet. Setters store state under lock_; SendRTCP merges that state into the caller's flags,
 * runs the matching Build methods in a fixed order, and sends after lock_ is released. Each
 * builder appends whole 32-bit words at pos and tells by its result whether the compound goes on,
 * stops or is dropped. Report statistics, send counters and the payload type come from the owner
 * before lock_ is taken. The transport has its own lock, and the class does not hold both locks at
 * once.
 */
#include "engine/rtp/rtcp_sender.h"

#include <algorithm>
#include <cstring>

#include "engine/rtp/rtp_random.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {
// A CNAME's length travels in one byte, and CNAME() copies into 256 bytes including the
// terminator, so 255 is the limit for both.
constexpr uint32_t kCnameMax = 255;
// Second header byte of each packet. Feedback messages share 205 and 206 and are told apart by the
// low five bits of the first byte: with 206, 0x81 is a PLI and 0x84 a FIR.
constexpr uint8_t kPtSr = 200, kPtRr = 201, kPtSdes = 202, kPtBye = 203, kPtApp = 204, kPtRtpfb = 205,
                  kPtPsfb = 206, kPtXr = 207, kPtIj = 195;

// The comparison is >=, so a message that would end exactly at byte 1500 is refused too: at pos
// 1480, 16 more bytes pass and 20 do not.
bool NoRoom(uint32_t pos, uint32_t need) { return pos + need >= RTCPSender::kMaxPacketSize; }

// Writes without a bounds check; a builder must have tested the room for its whole message first.
void Put32(uint8_t* buf, uint32_t& pos, uint32_t v) {
  AssignUWord32ToBuffer(buf + pos, v);
  pos += 4;
}
void Put16(uint8_t* buf, uint32_t& pos, uint16_t v) {
  AssignUWord16ToBuffer(buf + pos, v);
  pos += 2;
}
}  // namespace

// Values asked of the owner before the sender lock is taken.
struct RTCPSender::OwnerStats {
  // Stays false when there is no owner or it has no statistics; the report then leaves out the
  // owner's block, and no jitter report is added on its own.
  bool statistics = false;
  RTCPReportBlock block;
  uint32_t ijJitter = 0;
  uint32_t ntpSecs = 0;
  uint32_t ntpFrac = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  int32_t frequencyHz = 0;
  uint32_t bitrateSent = 0;
};

// The two locks are created here and deleted in the destructor. Clock and owner are borrowed, so
// they must outlive this object.
RTCPSender::RTCPSender(int32_t id, bool audio, Clock* clock, RtcpOwner* owner)
    : id_(id),
      audio_(audio),
      clock_(clock),
      owner_(owner),
      transportLock_(CriticalSection::Create()),
      lock_(CriticalSection::Create()) {
  Trace::Write(kTraceMemory, kTraceRtpRtcp, id_, "%s created", "vox::RTCPSender::RTCPSender");
}

// Takes no lock, so no other thread may still be inside a method when this runs.
RTCPSender::~RTCPSender() {
  delete lock_;
  delete transportLock_;
  Trace::Write(kTraceMemory, kTraceRtpRtcp, id_, "%s deleted", "vox::RTCPSender::~RTCPSender");
}

int32_t RTCPSender::SetTransport(Transport* transport) {
  // SendCompound holds the same lock while it calls the transport, so this waits for a send in
  // progress. Once it returns, the previous transport gets no more packets from here.
  ScopedLock guard(transportLock_);
  transport_ = transport;
  return 0;
}

RTCPMode RTCPSender::Status() {
  ScopedLock guard(lock_);
  return method_;
}

int32_t RTCPSender::SetRTCPStatus(RTCPMode method) {
  ScopedLock guard(lock_);
  // Turning RTCP on sets the first report 2500 ms ahead for audio and 500 ms for video. Setting an
  // active mode again restarts that wait.
  if (method != kRtcpOff) nextReportTime_ = clock_->NowMs() + (audio_ ? 2500 : 500);
  method_ = method;
  return 0;
}

bool RTCPSender::Sending() {
  ScopedLock guard(lock_);
  return sending_;
}

int32_t RTCPSender::SetSendingStatus(bool sending) {
  // The decision is made under the lock but the BYE goes out after it is released, since SendRTCP
  // takes lock_ itself. By then sending_ is false, so in compound mode the BYE follows an RR, not
  // an SR.
  bool sendBye = false;
  {
    ScopedLock guard(lock_);
    if (method_ != kRtcpOff && sending_ && !sending) sendBye = true;
    sending_ = sending;
  }
  return sendBye ? SendRTCP(kRtcpBye) : 0;
}

int32_t RTCPSender::SetSSRC(uint32_t ssrc) {
  ScopedLock guard(lock_);
  // A changed SSRC is announced soon; setting the same one again changes nothing.
  if (ssrc_ != 0 && ssrc != ssrc_) nextReportTime_ = clock_->NowMs() + 100;
  ssrc_ = ssrc;
  return 0;
}

int32_t RTCPSender::SetRemoteSSRC(uint32_t ssrc) {
  ScopedLock guard(lock_);
  remoteSsrc_ = ssrc;
  return 0;
}

int32_t RTCPSender::SetStartTimestamp(uint32_t timestamp) {
  ScopedLock guard(lock_);
  startTimestamp_ = timestamp;
  return 0;
}

// Stores an RTP timestamp with the moment it belongs to. BuildSR extrapolates from this pair, so
// both must change under one lock.
int32_t RTCPSender::SetLastRtpTime(uint32_t rtpTimestamp, int64_t captureTimeMs) {
  const int64_t t = captureTimeMs < 0 ? clock_->NowMs() : captureTimeMs;
  ScopedLock guard(lock_);
  lastRtpTimestamp_ = rtpTimestamp;
  lastFrameCaptureTimeMs_ = t;
  return 0;
}

int32_t RTCPSender::SetCNAME(const char* name) {
  if (name == nullptr) return -1;
  ScopedLock guard(lock_);
  // Reads at most 255 bytes, so a longer name is cut and needs no terminator within that range.
  cname_.assign(name, strnlen(name, kCnameMax));
  return 0;
}

int32_t RTCPSender::CNAME(char name[256]) {
  if (name == nullptr) return -1;
  ScopedLock guard(lock_);
  memcpy(name, cname_.c_str(), cname_.size() + 1);
  return 0;
}

int32_t RTCPSender::AddMixedCNAME(uint32_t ssrc, const char* name) {
  if (name == nullptr) return -1;
  ScopedLock guard(lock_);
  // The limit applies to new SSRCs; with 15 names stored, the name of a known SSRC can still be
  // replaced. Together with our own chunk that makes 16, which fits the 5-bit SDES count.
  if (mixedCnames_.size() >= static_cast<size_t>(kMaxMixedCnames) && mixedCnames_.count(ssrc) == 0) return -1;
  mixedCnames_[ssrc].assign(name, strnlen(name, kCnameMax));
  return 0;
}

int32_t RTCPSender::RemoveMixedCNAME(uint32_t ssrc) {
  ScopedLock guard(lock_);
  return mixedCnames_.erase(ssrc) ? 0 : -1;
}

// Stores a copy that goes into every following SR or RR that has a place for it, until
// RemoveReportBlock. As with mixed names, a full table still accepts an update for an SSRC it
// holds.
int32_t RTCPSender::AddReportBlock(uint32_t ssrc, const RTCPReportBlock* block) {
  ScopedLock guard(lock_);
  if (block == nullptr ||
      (reportBlocks_.size() >= static_cast<size_t>(kMaxReportBlocks) && reportBlocks_.count(ssrc) == 0)) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTCPSender::AddReportBlock");
    return -1;
  }
  reportBlocks_[ssrc] = *block;
  return 0;
}

int32_t RTCPSender::RemoveReportBlock(uint32_t ssrc) {
  ScopedLock guard(lock_);
  return reportBlocks_.erase(ssrc) ? 0 : -1;
}

int32_t RTCPSender::SetCSRCs(const uint32_t* csrcs, uint8_t count) {
  // A count of 0 with a null pointer is valid and clears the list. With at most 15 CSRCs, a BYE
  // carries up to 16 sources, within its 5-bit count.
  if (count > 15 || (count > 0 && csrcs == nullptr)) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTCPSender::SetCSRCs");
    return -1;
  }
  ScopedLock guard(lock_);
  csrcs_.assign(csrcs, csrcs + count);
  return 0;
}

int32_t RTCPSender::SetCSRCStatus(bool include) {
  ScopedLock guard(lock_);
  includeCsrcs_ = include;
  return 0;
}

int32_t RTCPSender::SetApplicationSpecificData(uint8_t subType, uint32_t name, const uint8_t* data,
                                               uint16_t length) {
  // The packet length is counted in 32-bit words, so data of 6 bytes, for example, is refused
  // instead of padded.
  if (length % 4 != 0 || (length > 0 && data == nullptr)) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument",
                 "vox::RTCPSender::SetApplicationSpecificData");
    return -1;
  }
  ScopedLock guard(lock_);
  appData_.assign(data, data + length);
  appSubType_ = subType;
  appName_ = name;
  // One-shot request: the next SendRTCP that gets past its mode check picks the data up and clears
  // the flag, whatever flags its caller passed.
  appPending_ = true;
  return 0;
}

int32_t RTCPSender::SetRTCPVoIPMetrics(const RTCPVoIPMetric* metrics) {
  if (metrics == nullptr) return -1;
  ScopedLock guard(lock_);
  voipMetric_ = *metrics;
  xrPending_ = true;
  return 0;
}

bool RTCPSender::REMB() {
  ScopedLock guard(lock_);
  return remb_;
}

int32_t RTCPSender::SetREMBStatus(bool on) {
  ScopedLock guard(lock_);
  remb_ = on;
  return 0;
}

// Data and switch are separate: REMB joins outgoing packets once SetREMBStatus has turned it on
// and data was set at least once, and it is then repeated in each of them.
int32_t RTCPSender::SetREMBData(uint32_t bitrate, uint8_t count, const uint32_t* ssrcs) {
  if (count > 0 && ssrcs == nullptr) return -1;
  ScopedLock guard(lock_);
  rembBitrate_ = bitrate;
  rembSsrcs_.assign(ssrcs, ssrcs + count);
  rembDataSet_ = true;
  return 0;
}

bool RTCPSender::TMMBR() {
  ScopedLock guard(lock_);
  return tmmbr_;
}

int32_t RTCPSender::SetTMMBRStatus(bool on) {
  ScopedLock guard(lock_);
  tmmbr_ = on;
  return 0;
}

bool RTCPSender::IJ() {
  ScopedLock guard(lock_);
  return ij_;
}

int32_t RTCPSender::SetIJStatus(bool on) {
  ScopedLock guard(lock_);
  ij_ = on;
  return 0;
}

int32_t RTCPSender::SetTargetSendBitrate(uint32_t bitrate) {
  ScopedLock guard(lock_);
  // Whole kilobits, rounded down: 1999 becomes 1, and anything below 1000 becomes 0, for which
  // BuildTMMBR writes nothing.
  tmmbrRequestKbit_ = bitrate / 1000;
  return 0;
}

int32_t RTCPSender::SetTMMBN(const TMMBRTupleList* boundingSet, uint32_t maxBitrateKbit) {
  ScopedLock guard(lock_);
  // The flag is raised after the helper has accepted the set, so a failed store does not trigger a
  // notification.
  if (tmmbrHelp_.StoreBoundingSetToSend(boundingSet, maxBitrateKbit) != 0) return -1;
  sendTmmbn_ = true;
  return 0;
}

int32_t RTCPSender::SetCameraDelay(int32_t delayMs) {
  if (delayMs < -1000 || delayMs > 1000) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument, delay can't be larger than 1 sec",
                 "vox::RTCPSender::SetCameraDelay");
    return -1;
  }
  ScopedLock guard(lock_);
  cameraDelayMs_ = delayMs;
  return 0;
}

// Lock-free because it is polled often. The two atomics are read separately, so a change made
// meanwhile may show up at the next call; SendRTCP reads the mode again under the lock.
bool RTCPSender::ReportDue(bool keyFrame) {
  int64_t now = clock_->NowMs();
  if (method_.load(std::memory_order_relaxed) == kRtcpOff) return false;
  // A video key frame may pull the report up to 100 ms forward so that both leave close together.
  // With the report due at 5000, a key frame at 4950 gives 5050 and returns true.
  if (!audio_ && keyFrame) now += 100;
  const int64_t next = nextReportTime_.load(std::memory_order_relaxed);
  if (now > next) return true;
  // Covers a clock that has wrapped at 32 bits: now is near zero while the due time still lies
  // near the top, so the plain comparison would hold reports back for a very long time.
  return now < 0xFFFF && next > static_cast<int64_t>(0xFFFF0000u);
}

int64_t RTCPSender::NextReportTimeMs() {
  ScopedLock guard(lock_);
  return nextReportTime_;
}

uint32_t RTCPSender::SendTimeOfSenderReport(uint32_t compactNtp) {
  ScopedLock guard(lock_);
  // Zero marks history slots that are not filled yet, so it must not be looked up as a report.
  if (compactNtp == 0) return 0;
  for (int i = 0; i < kSrHistory; ++i) {
    if (lastSendReport_[i] == compactNtp) return lastRtcpTime_[i];
  }
  return 0;
}

bool RTCPSender::LastSendReport(uint32_t& compactNtp, uint32_t& timeMs) {
  ScopedLock guard(lock_);
  compactNtp = lastSendReport_[0];
  timeMs = lastRtcpTime_[0];
  // False until the first SR has been built, as the slot still holds zero.
  return compactNtp != 0;
}

// Runs in three stages: ask the owner without lock_, build under lock_, send with lock_ released
// again. Returns -1 when RTCP is off, a builder drops the compound, nothing was written, or the
// transport does not take the packet.
int32_t RTCPSender::SendRTCP(uint32_t flags, int32_t nackSize, const uint16_t* nackList, bool repeat,
                             uint64_t pictureId) {
  RTCPMode method;
  {
    ScopedLock guard(lock_);
    method = method_;
  }
  if (method == kRtcpOff) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "%s invalid state", "vox::RTCPSender::SendRTCP");
    return -1;
  }

  // Everything asked of the owner is read before the sender lock is taken.
  OwnerStats st;
  // Compound mode puts an SR or RR into every packet, so it needs statistics and NTP time whatever
  // the flags say; other modes need them when a report is asked for.
  if (method == kRtcpCompound || (flags & (kRtcpReport | kRtcpSr | kRtcpRr)) != 0) {
    uint32_t jitterTto = 0;
    if (owner_ != nullptr &&
        owner_->ReportBlockStatistics(st.block.fractionLost, st.block.cumulativeLost, st.block.extendedHighSeqNum,
                                      st.block.jitter, jitterTto)) {
      st.ijJitter = jitterTto;
      uint32_t arrivalSecs = 0, arrivalFrac = 0, compact = 0;
      owner_->LastReceivedSenderReportNtp(arrivalSecs, arrivalFrac, compact);
      // Read after the arrival time of the remote SR, so that now does not lie before then in the
      // subtraction below.
      clock_->NowNtp(st.ntpSecs, st.ntpFrac);
      if (arrivalSecs != 0 || arrivalFrac != 0) {
        // The middle 32 bits of an NTP time count 1/65536 s. An SR that arrived 1.5 s ago gives a
        // delay of 98304. Unsigned subtraction stays right when the 16 bits of seconds wrap
        // between the two times.
        const uint32_t now = ((st.ntpSecs & 0xFFFF) << 16) + (st.ntpFrac >> 16);
        const uint32_t then = ((arrivalSecs & 0xFFFF) << 16) + (arrivalFrac >> 16);
        st.block.delaySinceLastSR = now - then;
      }
      st.block.lastSR = compact;
      st.statistics = true;
    } else {
      clock_->NowNtp(st.ntpSecs, st.ntpFrac);
    }
  }
  // Stays -1 without an owner; an RPSI request then drops the compound, as the message cannot be
  // written without a payload type.
  int32_t payloadType = -1;
  if (owner_ != nullptr) {
    st.packetCount = owner_->PacketCountSent();
    st.octetCount = owner_->ByteCountSent();
    st.frequencyHz = owner_->CurrentSendFrequencyHz();
    // Of the four rates just the first is kept; it sets the video report interval below.
    uint32_t video = 0, fec = 0, nack = 0;
    owner_->BitrateSent(st.bitrateSent, video, fec, nack);
    if (flags & kRtcpRpsi) payloadType = owner_->SendPayloadType();
  }

  uint8_t buf[kMaxPacketSize];
  uint32_t pos = 0;
  {
    ScopedLock guard(lock_);
    // TMMBR and REMB are standing settings and join each packet. APP, VoIP metrics and TMMBN are
    // one-shot: their flags are cleared here, before building, so they are not queued again if the
    // message does not fit.
    if (tmmbr_) flags |= kRtcpTmmbr;
    if (appPending_) {
      flags |= kRtcpApp;
      appPending_ = false;
    }
    if (remb_ && rembDataSet_) flags |= kRtcpRemb;
    if (xrPending_) {
      flags |= kRtcpXrVoipMetric;
      xrPending_ = false;
    }
    if (sendTmmbn_) {
      flags |= kRtcpTmmbn;
      sendTmmbn_ = false;
    }
    // The mode is read afresh, as it may have changed since the check at the top. Compound packets
    // begin with SR or RR; non-compound ones get a report when kRtcpReport asks for it. The jitter
    // report needs the owner's statistics, from which its value comes.
    if (method_ == kRtcpCompound) {
      flags |= sending_ ? kRtcpSr : kRtcpRr;
      if (ij_ && st.statistics) flags |= kRtcpTransmissionTimeOffset;
    } else if (method_ == kRtcpNonCompound && (flags & kRtcpReport)) {
      flags |= sending_ ? kRtcpSr : kRtcpRr;
    }

    if (flags & (kRtcpSr | kRtcpRr)) {
      // Drawn from the stream identities' source: the process thread's
      // rand() is never seeded, so its spacing would repeat every run.
      const uint32_t r = RtpRandom32() % 1000;
      // Audio waits 2500 to 7495 ms. Video waits between half and one and a half times i: 500 to
      // 1499 ms by default. While sending above 360 kbit/s, i shrinks: 720 kbit/s gives 360000 /
      // 720 = 500, so 250 to 749 ms. The random part keeps endpoints from reporting in step.
      uint32_t interval;
      if (audio_) {
        interval = 2500 + r * 5000 / 1000;
      } else {
        uint32_t i = 1000;
        if (sending_) {
          const uint32_t kbit = st.bitrateSent / 1000;
          if (kbit != 0) i = std::min<uint32_t>(360000 / kbit, 1000);
        }
        interval = i / 2 + i * r / 1000;
      }
      nextReportTime_ = clock_->NowMs() + interval;
    }

    // Each builder: 0 written, -1 drop the compound, -2 out of room (send
    // what is built).
    auto step = [&](uint32_t flag, auto build) -> int32_t {
      if (!(flags & flag)) return 0;
      return build();
    };
    // The first non-zero result skips all later builders, so this order is also the priority when
    // room runs short. Reports come first because a compound packet must start with one.
    int32_t r = 0;
    if (flags & kRtcpSr) {
      r = BuildSR(buf, pos, st);
      if (r == 0) r = BuildSDEC(buf, pos);
    } else if (flags & kRtcpRr) {
      r = BuildRR(buf, pos, st);
      // An RR goes out without SDES when no CNAME is set. If the SDES does not fit, the result is
      // reset so that the smaller messages still get their try; after an SR the same shortage ends
      // the building.
      if (r == 0 && !cname_.empty()) {
        r = BuildSDEC(buf, pos);
        if (r == -2) r = 0;
      }
    }
    if (r == 0) r = step(kRtcpTransmissionTimeOffset, [&] { return BuildIJ(buf, pos, st); });
    if (r == 0) r = step(kRtcpPli, [&] { return BuildPLI(buf, pos); });
    if (r == 0) r = step(kRtcpFir, [&] { return BuildFIR(buf, pos, repeat); });
    if (r == 0) r = step(kRtcpSli, [&] { return BuildSLI(buf, pos, static_cast<uint8_t>(pictureId)); });
    if (r == 0)
      r = step(kRtcpRpsi, [&] {
        return payloadType < 0 ? -1 : BuildRPSI(buf, pos, pictureId, static_cast<uint8_t>(payloadType));
      });
    if (r == 0) r = step(kRtcpRemb, [&] { return BuildREMB(buf, pos); });
    if (r == 0) r = step(kRtcpBye, [&] { return BuildBYE(buf, pos); });
    if (r == 0) r = step(kRtcpApp, [&] { return BuildAPP(buf, pos); });
    if (r == 0) r = step(kRtcpTmmbr, [&] { return BuildTMMBR(buf, pos); });
    if (r == 0) r = step(kRtcpTmmbn, [&] { return BuildTMMBN(buf, pos); });
    if (r == 0) r = step(kRtcpNack, [&] { return BuildNACK(buf, pos, nackSize, nackList); });
    if (r == 0) r = step(kRtcpXrVoipMetric, [&] { return BuildVoIPMetric(buf, pos); });
    // A builder may fail with -1 after writing part of its message, so the buffer must not be
    // sent. After -2 it holds complete messages and goes out as it is.
    if (r == -1) return -1;
  }
  // Nothing was asked for, or the builders found nothing to send, as BuildTMMBR may.
  if (pos == 0) return -1;
  return SendCompound(buf, pos);
}

// Called without lock_, so a slow transport does not block the setters. A transport result of 0
// counts as failure, just like a negative one.
int32_t RTCPSender::SendCompound(const uint8_t* buf, uint32_t length) {
  ScopedLock guard(transportLock_);
  if (transport_ == nullptr) return -1;
  return transport_->SendRTCPPacket(id_, buf, static_cast<int>(length)) > 0 ? 0 : -1;
}

int32_t RTCPSender::BuildSR(uint8_t* buf, uint32_t& pos, const OwnerStats& st) {
  // 28 bytes of header and sender information plus one 24-byte report block; AddReportBlocks
  // checks the room for each block itself.
  if (NoRoom(pos, 52)) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTCPSender::BuildSR");
    return -2;
  }
  const uint32_t start = pos;
  // Newest first: the oldest entry drops out and slot 0 is freed. Both arrays must move together,
  // as SendTimeOfSenderReport uses one index for both.
  for (int i = kSrHistory - 1; i > 0; --i) {
    lastSendReport_[i] = lastSendReport_[i - 1];
    lastRtcpTime_[i] = lastRtcpTime_[i - 1];
  }
  // Same compact form in which the remote side returns it as lastSR, so it can be matched later:
  // seconds 0x12345 with fraction 0x80000000 give 0x23458000.
  lastSendReport_[0] = (st.ntpSecs << 16) + (st.ntpFrac >> 16);
  lastRtcpTime_[0] = NtpToMs(st.ntpSecs, st.ntpFrac);

  // The RTP time must denote the same instant as the NTP time, so the last timestamp is moved on
  // by the time since its capture. Video runs at 90 ticks per ms, so 40 ms add 3600. The sum wraps
  // at 32 bits, as RTP timestamps do.
  const uint32_t rate = audio_ ? static_cast<uint32_t>(st.frequencyHz) : 90000;
  const uint32_t elapsed = static_cast<uint32_t>(clock_->NowMs() - lastFrameCaptureTimeMs_);
  const uint32_t rtpTime = startTimestamp_ + lastRtpTimestamp_ + elapsed * (rate / 1000);

  buf[pos++] = 0x80;
  buf[pos++] = kPtSr;
  pos += 2;  // length, written below
  Put32(buf, pos, ssrc_);
  Put32(buf, pos, st.ntpSecs);
  Put32(buf, pos, st.ntpFrac);
  Put32(buf, pos, rtpTime);
  Put32(buf, pos, st.packetCount);
  Put32(buf, pos, st.octetCount);
  uint8_t count = 0;
  if (AddReportBlocks(buf, pos, count, st) != 0) return -1;
  // The real block count replaces the provisional first byte. The length field is in 32-bit words
  // minus one: an SR with one block is 52 bytes, which gives 12.
  buf[start] = static_cast<uint8_t>(0x80 + count);
  AssignUWord16ToBuffer(buf + start + 2, static_cast<uint16_t>((pos - start) / 4 - 1));
  return 0;
}

int32_t RTCPSender::BuildRR(uint8_t* buf, uint32_t& pos, const OwnerStats& st) {
  // 8 bytes of header and SSRC plus one 24-byte block.
  if (NoRoom(pos, 32)) return -2;
  const uint32_t start = pos;
  buf[pos++] = 0x80;
  buf[pos++] = kPtRr;
  pos += 2;
  Put32(buf, pos, ssrc_);
  uint8_t count = 0;
  if (AddReportBlocks(buf, pos, count, st) != 0) return -1;
  buf[start] = static_cast<uint8_t>(0x80 + count);
  AssignUWord16ToBuffer(buf + start + 2, static_cast<uint16_t>((pos - start) / 4 - 1));
  return 0;
}

// Writes the owner's block for the remote SSRC first, then the stored blocks in ascending SSRC
// order. SendRTCP puts the report at the start of the buffer, where 31 blocks after an SR header
// end at byte 772.
int32_t RTCPSender::AddReportBlocks(uint8_t* buf, uint32_t& pos, uint8_t& count, const OwnerStats& st) {
  auto fail = [&] {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTCPSender::AddReportBlocks");
    return -1;
  };
  auto write = [&](uint32_t source, const RTCPReportBlock& b) {
    Put32(buf, pos, source);
    buf[pos++] = b.fractionLost;
    AssignUWord24ToBuffer(buf + pos, b.cumulativeLost);
    pos += 3;
    Put32(buf, pos, b.extendedHighSeqNum);
    Put32(buf, pos, b.jitter);
    Put32(buf, pos, b.lastSR);
    Put32(buf, pos, b.delaySinceLastSR);
  };
  count = 0;
  if (st.statistics) {
    if (pos + 24 > kMaxPacketSize) return fail();
    lastRtcpTime_[0] = NtpToMs(st.ntpSecs, st.ntpFrac);
    write(remoteSsrc_, st.block);
    count = 1;
  }
  // The 5-bit count caps one report at 31 blocks; stored blocks beyond that
  // (highest SSRCs first) wait out this report.
  for (const auto& [ssrc, block] : reportBlocks_) {
    if (count >= kMaxReportBlocks) break;
    if (pos + 24 > kMaxPacketSize) return fail();
    write(ssrc, block);
    ++count;
  }
  return 0;
}

// Writes one chunk for our own CNAME, which must fit, then one for each mixed name while there is
// room.
int32_t RTCPSender::BuildSDEC(uint8_t* buf, uint32_t& pos) {
  const uint32_t len = static_cast<uint32_t>(cname_.size());
  if (NoRoom(pos, len + 12)) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTCPSender::BuildSDEC");
    return -2;
  }
  const uint32_t start = pos;
  buf[pos++] = 0x81;
  buf[pos++] = kPtSdes;
  pos += 2;
  auto chunk = [&](uint32_t ssrc, const std::string& name) {
    Put32(buf, pos, ssrc);
    buf[pos++] = 1;  // CNAME
    buf[pos++] = static_cast<uint8_t>(name.size());
    memcpy(buf + pos, name.data(), name.size());
    pos += static_cast<uint32_t>(name.size());
    // Aligning by pos works because each message before this one ends on a 4-byte boundary. At pos
    // 15 one zero is added; at pos 16 four are, since the terminating zero is required even when
    // the name ends aligned.
    const uint32_t pad = 4 - (pos % 4);  // at least one zero byte ends the items
    memset(buf + pos, 0, pad);
    pos += pad;
  };
  chunk(ssrc_, cname_);
  uint8_t chunks = 1;
  for (const auto& [ssrc, name] : mixedCnames_) {
    // Chunks that no longer fit are left out; the count and length cover
    // those written.
    if (NoRoom(pos, static_cast<uint32_t>(name.size()) + 10)) break;
    chunk(ssrc, name);
    ++chunks;
  }
  buf[start] = static_cast<uint8_t>(0x80 + chunks);
  AssignUWord16ToBuffer(buf + start + 2, static_cast<uint16_t>((pos - start) / 4 - 1));
  return 0;
}

int32_t RTCPSender::BuildIJ(uint8_t* buf, uint32_t& pos, const OwnerStats& st) {
  // The packet holds one jitter value for each block of the report before it, and just the owner's
  // value is known. With stored blocks it is left out, and 0 lets the rest of the compound
  // continue.
  if (!reportBlocks_.empty()) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "Not implemented.");
    return 0;
  }
  if (NoRoom(pos, 8)) return -2;
  buf[pos++] = 0x81;
  buf[pos++] = kPtIj;
  Put16(buf, pos, 1);
  Put32(buf, pos, st.ijJitter);
  return 0;
}

int32_t RTCPSender::BuildPLI(uint8_t* buf, uint32_t& pos) {
  if (NoRoom(pos, 12)) return -2;
  buf[pos++] = 0x81;
  buf[pos++] = kPtPsfb;
  Put16(buf, pos, 2);
  Put32(buf, pos, ssrc_);
  Put32(buf, pos, remoteSsrc_);
  return 0;
}

int32_t RTCPSender::BuildFIR(uint8_t* buf, uint32_t& pos, bool repeat) {
  if (NoRoom(pos, 20)) return -2;
  // A repeat keeps its number, so the receiver can tell it from a new key frame request. Counting
  // after the room check avoids using up a number on a message that was not written; 255 is
  // followed by 0.
  if (!repeat) ++firSequenceNumber_;
  buf[pos++] = 0x84;
  buf[pos++] = kPtPsfb;
  Put16(buf, pos, 4);
  Put32(buf, pos, ssrc_);
  // In FIR the media source field is zero; the stream addressed is named in the entry that
  // follows.
  Put32(buf, pos, 0);
  Put32(buf, pos, remoteSsrc_);
  buf[pos++] = firSequenceNumber_;
  buf[pos++] = 0;
  buf[pos++] = 0;
  buf[pos++] = 0;
  return 0;
}

int32_t RTCPSender::BuildSLI(uint8_t* buf, uint32_t& pos, uint8_t pictureId) {
  if (NoRoom(pos, 16)) return -2;
  buf[pos++] = 0x82;
  buf[pos++] = kPtPsfb;
  Put16(buf, pos, 3);
  Put32(buf, pos, ssrc_);
  Put32(buf, pos, remoteSsrc_);
  // first macroblock 0 (13 bits), number 0x1FFF (13 bits), picture id (6 bits)
  Put32(buf, pos, (0x1FFFu << 6) + (pictureId & 0x3F));
  return 0;
}

int32_t RTCPSender::BuildRPSI(uint8_t* buf, uint32_t& pos, uint64_t pictureId, uint8_t payloadType) {
  if (NoRoom(pos, 24)) return -2;
  // The picture id is sent in 7-bit groups, highest first, with the top bit set on all but the
  // last. For 300 that is two bytes, 0x82 and 0x2C. A 64-bit id needs at most 10 groups, which
  // makes the 24 bytes checked above.
  uint32_t groups = 1;
  for (uint64_t rest = pictureId >> 7; rest != 0; rest >>= 7) ++groups;
  // Fills the padding count, payload type and groups up to a full word: two groups need none, one
  // group needs one byte. The field written below counts padding in bits, hence the factor 8.
  uint32_t padding = 4 - ((2 + groups) % 4);
  if (padding == 4) padding = 0;
  buf[pos++] = 0x83;
  buf[pos++] = kPtPsfb;
  Put16(buf, pos, static_cast<uint16_t>(groups <= 2 ? 3 : groups <= 6 ? 4 : 5));
  Put32(buf, pos, ssrc_);
  Put32(buf, pos, remoteSsrc_);
  buf[pos++] = static_cast<uint8_t>(padding * 8);
  buf[pos++] = payloadType & 0x7F;
  for (uint32_t i = groups; i-- > 0;) {
    const uint8_t bits = static_cast<uint8_t>((pictureId >> (7 * i)) & 0x7F);
    buf[pos++] = i > 0 ? static_cast<uint8_t>(0x80 | bits) : bits;
  }
  memset(buf + pos, 0, padding);
  pos += padding;
  return 0;
}

int32_t RTCPSender::BuildREMB(uint8_t* buf, uint32_t& pos) {
  const uint32_t n = static_cast<uint32_t>(rembSsrcs_.size());
  if (NoRoom(pos, 20 + 4 * n)) return -2;
  // Finds the smallest exponent for which the rate fits an 18-bit mantissa; bits shifted out are
  // lost, rounding down. For 1000000 the exponent is 2 and the mantissa 250000, giving the bytes
  // 0x0B, 0xD0 and 0x90. A 32-bit rate needs an exponent of 15 at most.
  uint32_t e = 0;
  while (e < 64 && static_cast<uint64_t>(rembBitrate_) > (static_cast<uint64_t>(262143) << e)) ++e;
  if (e == 64) e = 0;
  const uint32_t mantissa = static_cast<uint32_t>(rembBitrate_ >> e) & 0x3FFFF;
  buf[pos++] = 0x8F;
  buf[pos++] = kPtPsfb;
  Put16(buf, pos, static_cast<uint16_t>(4 + n));
  Put32(buf, pos, ssrc_);
  Put32(buf, pos, 0);
  buf[pos++] = 'R';
  buf[pos++] = 'E';
  buf[pos++] = 'M';
  buf[pos++] = 'B';
  buf[pos++] = static_cast<uint8_t>(n);
  buf[pos++] = static_cast<uint8_t>((e << 2) + ((mantissa >> 16) & 3));
  buf[pos++] = static_cast<uint8_t>(mantissa >> 8);
  buf[pos++] = static_cast<uint8_t>(mantissa);
  for (uint32_t s : rembSsrcs_) Put32(buf, pos, s);
  return 0;
}

int32_t RTCPSender::BuildBYE(uint8_t* buf, uint32_t& pos) {
  if (NoRoom(pos, 8)) return -2;
  const uint32_t start = pos;
  buf[pos++] = 0x81;
  buf[pos++] = kPtBye;
  pos += 2;
  Put32(buf, pos, ssrc_);
  uint8_t count = 1;
  if (includeCsrcs_) {
    for (uint32_t csrc : csrcs_) {
      if (NoRoom(pos, 4)) break;  // CSRCs that no longer fit are left out
      Put32(buf, pos, csrc);
      ++count;
    }
  }
  buf[start] = static_cast<uint8_t>(0x80 + count);
  // One header word plus one word for each source, minus one, is simply the source count.
  AssignUWord16ToBuffer(buf + start + 2, static_cast<uint16_t>(count));
  return 0;
}

int32_t RTCPSender::BuildAPP(uint8_t* buf, uint32_t& pos) {
  if (appData_.empty()) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "%s invalid state", "vox::RTCPSender::BuildAPP");
    return -1;
  }
  const uint32_t len = static_cast<uint32_t>(appData_.size());
  // SetApplicationSpecificData accepts more than a packet can hold; data too long for the
  // remaining room ends the building here.
  if (NoRoom(pos, 12 + len)) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTCPSender::BuildAPP");
    return -2;
  }
  buf[pos++] = static_cast<uint8_t>(0x80 + (appSubType_ & 0x1F));
  buf[pos++] = kPtApp;
  Put16(buf, pos, static_cast<uint16_t>(len / 4 + 2));
  Put32(buf, pos, ssrc_);
  Put32(buf, pos, appName_);
  memcpy(buf + pos, appData_.data(), len);
  pos += len;
  return 0;
}

namespace {
// Exponent, 17-bit mantissa and 9-bit overhead of a TMMBR/TMMBN item.
void PutTmmbItem(uint8_t* buf, uint32_t& pos, uint32_t kbit, uint32_t overhead) {
  // Widened before multiplying, as rates above 4294967 kbit/s would overflow 32 bits. For 500
  // kbit/s the exponent becomes 2 and the mantissa 125000.
  const uint64_t bitrate = static_cast<uint64_t>(kbit) * 1000;
  uint32_t e = 0;
  while (e < 64 && bitrate > (static_cast<uint64_t>(131071) << e)) ++e;
  if (e == 64) e = 0;
  const uint32_t mantissa = static_cast<uint32_t>(bitrate >> e) & 0x1FFFF;
  buf[pos++] = static_cast<uint8_t>((e << 2) + ((mantissa >> 15) & 3));
  buf[pos++] = static_cast<uint8_t>(mantissa >> 7);
  buf[pos++] = static_cast<uint8_t>((mantissa << 1) + ((overhead >> 8) & 1));
  buf[pos++] = static_cast<uint8_t>(overhead);
}
}  // namespace

// Sends our limit if it would matter to the remote sender. The owner is asked here with lock_
// held, unlike the values gathered at the start of SendRTCP.
int32_t RTCPSender::BuildTMMBR(uint8_t* buf, uint32_t& pos) {
  bool ownsEntry = false;
  TMMBRTupleList* candidates = tmmbrHelp_.CandidateSet();
  const int32_t length = owner_ != nullptr ? owner_->BoundingSet(ownsEntry, *candidates) : -1;
  if (length > 0) {
    for (int32_t i = 0; i < length; ++i) {
      // The same limit is already in the current set, so repeating it would change nothing.
      if (candidates->Bitrate(i) == tmmbrRequestKbit_ && candidates->Overhead(i) == tmmbrOverhead_) return 0;
    }
    // Without an entry of our own, ours is added as a trial and the bounding set computed again;
    // if we are not part of the result, other limits are already stricter and nothing is sent. An
    // entry we already own skips this test, so a changed value goes out.
    if (!ownsEntry) {
      candidates->Grow(static_cast<uint32_t>(length) + 1);
      candidates->SetEntry(static_cast<uint32_t>(length), tmmbrRequestKbit_, tmmbrOverhead_, ssrc_);
      TMMBRTupleList* bounding = nullptr;
      const int32_t n = tmmbrHelp_.ComputeBoundingSet(bounding);
      if (n <= 0 || !tmmbrHelp_.InBoundingSet(ssrc_, static_cast<uint32_t>(n))) return 0;
    }
  }
  if (tmmbrRequestKbit_ == 0) return 0;
  if (NoRoom(pos, 20)) return -2;
  buf[pos++] = 0x83;
  buf[pos++] = kPtRtpfb;
  Put16(buf, pos, 4);
  Put32(buf, pos, ssrc_);
  Put32(buf, pos, 0);
  Put32(buf, pos, remoteSsrc_);
  PutTmmbItem(buf, pos, tmmbrRequestKbit_, tmmbrOverhead_);
  return 0;
}

int32_t RTCPSender::BuildTMMBN(uint8_t* buf, uint32_t& pos) {
  const TMMBRTupleList* set = tmmbrHelp_.BoundingSetToSend();
  if (set == nullptr) return -1;
  // Sized for the full set, although entries with a zero rate are skipped below; the length field
  // therefore counts the items written. A set without usable entries still yields a valid 12-byte
  // message of length 2.
  if (NoRoom(pos, 12 + 8 * set->Length())) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTCPSender::BuildTMMBN");
    return -2;
  }
  const uint32_t start = pos;
  buf[pos++] = 0x84;
  buf[pos++] = kPtRtpfb;
  pos += 2;
  Put32(buf, pos, ssrc_);
  Put32(buf, pos, 0);
  uint16_t items = 0;
  for (uint32_t i = 0; i < set->Length(); ++i) {
    if (set->Bitrate(i) == 0) continue;
    Put32(buf, pos, set->Ssrc(i));
    PutTmmbItem(buf, pos, set->Bitrate(i), set->Overhead(i));
    ++items;
  }
  AssignUWord16ToBuffer(buf + start + 2, static_cast<uint16_t>(2 + 2 * items));
  return 0;
}

// Packs lost sequence numbers into pairs of a packet id and a bit mask of those that follow it.
// For 100, 101, 103, 120 the first pair is 100 with mask 0x0005, and 120 starts a second with mask
// 0.
int32_t RTCPSender::BuildNACK(uint8_t* buf, uint32_t& pos, int32_t nackSize, const uint16_t* nackList) {
  if (NoRoom(pos, 16)) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTCPSender::BuildNACK");
    return -2;
  }
  // A null list gives a message without items instead of a read through the pointer.
  if (nackList == nullptr) nackSize = 0;
  const uint32_t start = pos;
  buf[pos++] = 0x81;
  buf[pos++] = kPtRtpfb;
  pos += 2;
  Put32(buf, pos, ssrc_);
  Put32(buf, pos, remoteSsrc_);
  int32_t items = 0;
  auto setLength = [&] {
    buf[start + 2] = 0;
    // One byte is enough because kMaxNackItems is 253, so the length reaches 255 at most.
    buf[start + 3] = static_cast<uint8_t>(2 + items);
  };
  int32_t i = 0;
  while (i < nackSize && items < kMaxNackItems) {
    const uint16_t pid = nackList[i++];
    // The sum wraps near the top of the range: for PID 65530 it is 10, so 65531 fails the
    // comparison and starts an item of its own.
    const uint16_t limit = static_cast<uint16_t>(pid + 16);
    // Covered by the mask: PID + 1 .. PID + 15, not across a far wrap. The
    // offset test also keeps an unsorted list from shifting out of range.
    auto qualifies = [&](uint16_t n) {
      const uint16_t offset = static_cast<uint16_t>(n - pid - 1);
      return n < limit && !(limit > 0xFF00 && n < 0x0FFF) && offset < 16;
    };
    uint16_t blp = 0;
    const bool hadFollowing = i < nackSize;
    while (i < nackSize && qualifies(nackList[i])) {
      blp = static_cast<uint16_t>(blp | (1u << static_cast<uint16_t>(nackList[i] - pid - 1)));
      ++i;
    }
    Put16(buf, pos, pid);
    Put16(buf, pos, blp);
    ++items;
    // Stops while the message is still whole: the length is set for the items written, so SendRTCP
    // can send them. Numbers not reached are left out of this packet.
    if (hadFollowing && NoRoom(pos, 4)) {
      setLength();
      return -2;
    }
  }
  setLength();
  return 0;
}

int32_t RTCPSender::BuildVoIPMetric(uint8_t* buf, uint32_t& pos) {
  // 44 bytes are 11 words, so the packet length is 10. The report block inside takes 36 of them,
  // or 9 words, and has its own length of 8; both must change if a field is added.
  if (NoRoom(pos, 44)) return -2;
  const RTCPVoIPMetric& m = voipMetric_;
  buf[pos++] = 0x80;
  buf[pos++] = kPtXr;
  Put16(buf, pos, 10);
  Put32(buf, pos, ssrc_);
  buf[pos++] = 7;  // VoIP metrics report block
  buf[pos++] = 0;
  Put16(buf, pos, 8);
  // The metrics describe the stream received from the remote side, so the block names its SSRC,
  // while the packet header carries ours.
  Put32(buf, pos, remoteSsrc_);
  buf[pos++] = m.lossRate;
  buf[pos++] = m.discardRate;
  buf[pos++] = m.burstDensity;
  buf[pos++] = m.gapDensity;
  Put16(buf, pos, m.burstDuration);
  Put16(buf, pos, m.gapDuration);
  Put16(buf, pos, m.roundTripDelay);
  Put16(buf, pos, m.endSystemDelay);
  buf[pos++] = m.signalLevel;
  buf[pos++] = m.noiseLevel;
  buf[pos++] = m.RERL;
  buf[pos++] = m.Gmin;
  buf[pos++] = m.Rfactor;
  buf[pos++] = m.extRfactor;
  buf[pos++] = m.MOSLQ;
  buf[pos++] = m.MOSCQ;
  buf[pos++] = m.RXconfig;
  buf[pos++] = 0;
  Put16(buf, pos, m.JBnominal);
  Put16(buf, pos, m.JBmax);
  Put16(buf, pos, m.JBabsMax);
  return 0;
}

}  // namespace vox
