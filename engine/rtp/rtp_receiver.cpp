/*
 * Takes parsed RTP packets through a fixed sequence: unwrap a retransmission, filter by SSRC,
 * notice a new stream or payload type, compare the CSRC list, let the audio or video base parse
 * the payload, then update the receive statistics. The parsers hand payloads back through
 * DeliverPayload. lock_ guards the stream state and counters; callbackLock_ guards the two
 * callback pointers and stays held while a callback runs. Methods that need both copy what they
 * need under lock_, release it, and then take callbackLock_, so a callback may call back into the
 * getters. lock_ is entered again by nested calls and must be re-entrant.
 */
#include "engine/rtp/rtp_receiver.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// This is 5 seconds at a 90 kHz clock and 56.25 seconds at 8 kHz. A step of exactly this size is
// already left out of the jitter.
constexpr uint32_t kMaxJitterTransit = 450000;  // RTP units; larger steps are stream restarts

// Set by DeliverPayload when a payload reached delivery but no data callback
// was there to take it; read by IncomingRTPPacket on the same thread.
thread_local bool tDeliveredWithoutCallback = false;

// Comparing the lengths first keeps a name from matching a longer one that begins with it, and
// makes the length of `a` valid for both strings.
bool SameName(const char* a, const char* b) {
  return std::strlen(a) == std::strlen(b) && EqualPayloadName(a, b, static_cast<int>(std::strlen(a)));
}

// Reads a difference taken modulo 2^32 as signed and returns its size: 0xFFFFFFF6 is -10 and gives
// 10. Negating in unsigned arithmetic keeps 0x80000000 defined, where negating the signed value
// would overflow.
uint32_t AbsDiff(uint32_t v) {
  const int32_t s = static_cast<int32_t>(v);
  return s < 0 ? 0u - v : v;
}

}  // namespace

// The receiver owns the two locks created here but not the clock or the owner, which must outlive
// it. A null owner is allowed and is tested before each use; the clock is used without a test.
RTPReceiver::RTPReceiver(int32_t id, bool audio, Clock* clock, RTPReceiverOwner* owner)
    : RTPReceiverAudio(id),
      RTPReceiverVideo(id),
      clock_(clock),
      bitrate_(clock),
      id_(id),
      audio_(audio),
      owner_(owner),
      lock_(CriticalSection::Create()),
      callbackLock_(CriticalSection::Create()) {
  Trace::Write(kTraceMemory, kTraceRtpRtcp, id_, "%s created", "vox::RTPReceiver::RTPReceiver");
}

// Withdraws the CSRCs still listed, so a listener that tracks them ends with none left over. The
// feedback callback must therefore still exist here or have been set to null. The guard has its
// own scope because it has to release callbackLock_ before that lock is deleted.
RTPReceiver::~RTPReceiver() {
  {
    ScopedLock guard(callbackLock_);
    if (feedback_)
      for (uint8_t i = 0; i < numCsrcs_; ++i) feedback_->OnIncomingCSRCChanged(id_, csrcs_[i], false);
  }
  delete callbackLock_;
  delete lock_;
  payloads_.clear();
  Trace::Write(kTraceMemory, kTraceRtpRtcp, id_, "%s deleted", "vox::RTPReceiver::~RTPReceiver");
}

// A payload type that is already taken is accepted again only for a matching codec, and is
// otherwise refused with -1 and left as it was. A successful call forgets the last payload type,
// so the next packet looks its entry up afresh.
int32_t RTPReceiver::RegisterReceivePayload(const char* name, int8_t payloadType, uint32_t frequency,
                                            uint8_t channels, uint32_t rate) {
  if (!name || payloadType < 0) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTPReceiver::RegisterReceivePayload");
    return -1;
  }
  ScopedLock guard(lock_);
  if (PayloadTypeClashesWithRtcp(payloadType)) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid payloadtype:%d",
                 "vox::RTPReceiver::RegisterReceivePayload", payloadType);
    return -1;
  }
  auto it = payloads_.find(payloadType);
  if (it != payloads_.end()) {
    Payload& p = it->second;
    if (SameName(p.name, name)) {
      // A rate of 0 on either side matches any rate: a stored 0 meets 64000 and becomes 64000,
      // while a stored 64000 refuses 32000.
      if (audio_ && p.audio && p.typeSpecific.audio.frequency == frequency &&
          p.typeSpecific.audio.channels == channels &&
          (p.typeSpecific.audio.rate == rate || p.typeSpecific.audio.rate == 0 || rate == 0)) {
        p.typeSpecific.audio.rate = rate;
        // With -1 here HandlePayloadTypeChange can't take its shortcut for an unchanged type. It
        // copies the new rate into lastAudio_ and initializes the decoder again.
        lastPayloadType_ = -1;
        lastMediaPayloadType_ = -1;
        return 0;
      }
      // Video entries match on the name alone; frequency and channels are ignored.
      if (!audio_ && !p.audio) {
        p.typeSpecific.video.maxRate = rate;
        lastPayloadType_ = -1;
        lastMediaPayloadType_ = -1;
        return 0;
      }
    }
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument payloadType:%d already registered",
                 "vox::RTPReceiver::RegisterReceivePayload", payloadType);
    return -1;
  }
  if (audio_) {
    // The same codec under another payload type is replaced.
    for (auto old = payloads_.begin(); old != payloads_.end(); ++old) {
      const Payload& p = old->second;
      if (!SameName(p.name, name)) continue;
      const bool bothRed = EqualPayloadName(name, "red", 3);
      const bool sameAudio = p.audio && p.typeSpecific.audio.frequency == frequency &&
                             p.typeSpecific.audio.channels == channels &&
                             (p.typeSpecific.audio.rate == rate || p.typeSpecific.audio.rate == 0 || rate == 0);
      if (bothRed || sameAudio) {
        // Erasing invalidates `old`, so the loop must end here. At most one entry is replaced per
        // call.
        payloads_.erase(old);
        break;
      }
    }
  }
  Payload entry;
  std::memset(&entry, 0, sizeof entry);
  bool made;
  // RED is a wrapper around other codecs, so its entry is marked as not audio even on an audio
  // receiver. Its type is kept in redPayloadType_ for HandlePayloadTypeChange to recognize. The
  // length test comes first so that three characters exist to compare.
  if (std::strlen(name) >= 3 && EqualPayloadName(name, "red", 3)) {
    redPayloadType_ = payloadType;
    // Copying at most one byte less than the array leaves the last byte at the zero set by memset,
    // so a long name is cut but stays terminated.
    std::strncpy(entry.name, name, sizeof entry.name - 1);
    entry.audio = false;
    made = true;
  } else if (audio_) {
    made = CreateAudioPayload(name, payloadType, frequency, channels, rate, entry);
  } else {
    made = CreateVideoPayload(name, payloadType, rate, entry);
  }
  if (!made) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s filed to register payload",
                 "vox::RTPReceiver::RegisterReceivePayload");
    return -1;
  }
  payloads_[payloadType] = entry;
  lastPayloadType_ = -1;
  lastMediaPayloadType_ = -1;
  return 0;
}

int32_t RTPReceiver::DeRegisterReceivePayload(int8_t payloadType) {
  ScopedLock guard(lock_);
  if (payloads_.erase(payloadType) == 0) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s failed to find payloadType:%d",
                 "vox::RTPReceiver::DeRegisterReceivePayload", payloadType);
    return -1;
  }
  return 0;
}

// Searches from codec to payload type; with several matches the lowest number wins, as the map is
// sorted. Here a rate of 0 is a wildcard only in the query: asking for 64000 does not find an
// entry stored with 0. Entries that are not audio match by name alone.
int32_t RTPReceiver::ReceivePayloadType(const char* name, uint32_t frequency, uint8_t channels, uint32_t rate,
                                        int8_t* payloadType) {
  if (!name || !payloadType) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTPReceiver::ReceivePayloadType");
    return -1;
  }
  ScopedLock guard(lock_);
  for (const auto& [pt, p] : payloads_) {
    if (!SameName(p.name, name)) continue;
    if (p.audio) {
      if (p.typeSpecific.audio.frequency != frequency || p.typeSpecific.audio.channels != channels) continue;
      if (rate != 0 && p.typeSpecific.audio.rate != rate) continue;
    }
    *payloadType = pt;
    return 0;
  }
  return -1;
}

// The pointer leads into the map and outlives the lock. Other insertions do not move the entry,
// but it dangles once this payload type is deregistered or replaced. On -1 `payload` is left
// untouched.
int32_t RTPReceiver::FindPayload(int8_t payloadType, Payload*& payload) {
  ScopedLock guard(lock_);
  auto it = payloads_.find(payloadType);
  if (it == payloads_.end()) return -1;
  payload = &it->second;
  return 0;
}

// May rewrite `header` in place, so the caller sees the restored stream identity of a
// retransmission afterwards. The locks are taken in short sections because parsing and callbacks
// must run without lock_ held.
int32_t RTPReceiver::IncomingRTPPacket(RTPHeader* header, const uint8_t* packet, uint16_t packetLength) {
  if (!header || !packet) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTPReceiver::IncomingRTPPacket");
    return -1;
  }
  // Signed, so a header and padding longer than the packet show up as a negative length. A
  // 172-byte packet with a 12-byte header and no padding leaves 160; zero is allowed and may be a
  // keepalive.
  int32_t payloadLength = packetLength - header->paddingLength - header->headerLength;
  if (payloadLength < 0) {
    Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTPReceiver::IncomingRTPPacket");
    return -1;
  }
  {
    ScopedLock guard(lock_);
    if (rtx_ && header->ssrc == rtxSsrc_) {
      // RFC 4588: the original sequence number leads the payload.
      if (payloadLength < 2) {
        Trace::Write(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "vox::RTPReceiver::IncomingRTPPacket");
        return -1;
      }
      // From here on the packet passes for one of the main stream. The two bytes of the original
      // number move from payload to header: a header of 12 and a payload of 102 become 14 and 100.
      header->ssrc = remoteSsrc_;
      header->sequenceNumber = BufferToUWord16(packet + header->headerLength);
      header->headerLength = static_cast<uint16_t>(header->headerLength + 2);
      payloadLength -= 2;
    }
    // Runs after the rewrite above, so a filter set to the main SSRC also lets its retransmissions
    // through.
    if (ssrcFilter_ && header->ssrc != ssrcFilterValue_) {
      Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "%s drop packet due to SSRC filter",
                   "vox::RTPReceiver::IncomingRTPPacket");
      return -1;
    }
  }
  bool firstPacket;
  {
    ScopedLock guard(lock_);
    // Zero means that no packet has completed this method yet, or that CheckPacketTimeout has
    // declared the stream silent. The feedback callback is thus told again when packets resume.
    firstPacket = lastReceiveTime_ == 0;
  }
  if (firstPacket) {
    ScopedLock guard(callbackLock_);
    if (feedback_) feedback_->OnReceivedPacket(id_, payloadLength == 0 ? kPacketKeepAlive : kPacketRtp);
  }
  const uint8_t* payload = packet + header->headerLength;
  // An empty payload yields 0 instead of a read past the end of the packet.
  const uint8_t firstPayloadByte = payloadLength > 0 ? payload[0] : 0;

  // Must come before the payload type check. This call initializes the decoder when a new stream
  // keeps the old type; in the other order a new stream with a new type would find
  // lastPayloadType_ already updated and initialize its decoder twice.
  HandleSSRCChange(*header);
  bool isRed = false;
  AudioPayloadSpecifics audioSpecifics;
  Payload::Video videoSpecifics{};
  if (HandlePayloadTypeChange(*header, firstPayloadByte, isRed, audioSpecifics, videoSpecifics) == -1) {
    // An empty packet with an unknown type is a keepalive. It returns before lastReceiveTime_ is
    // set, so it does not hold off the packet time-out.
    if (payloadLength == 0) {
      Trace::Write(kTraceStream, kTraceRtpRtcp, id_, "%s received keepalive", "vox::RTPReceiver::IncomingRTPPacket");
      return 0;
    }
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "%s received invalid payloadtype",
                 "vox::RTPReceiver::IncomingRTPPacket");
    return -1;
  }
  UpdateCSRCs(*header);

  const uint16_t length = static_cast<uint16_t>(payloadLength);
  int32_t result;
  // The flag belongs to the thread, not to this receiver, and may still be set from an earlier
  // packet.
  tDeliveredWithoutCallback = false;
  if (audio_) {
    result = ParseAudioPayload(header, payload, length, audioSpecifics, isRed);
  } else {
    result = ParseVideoPayload(header, payload, length, videoSpecifics.videoCodecType, isRed, packet, packetLength,
                               clock_->NowMs());
  }
  // A well-formed packet counts as received even when no data callback
  // takes its payload: the reports must not call it lost.
  if (result < 0 && !tDeliveredWithoutCallback) return result;

  ScopedLock guard(lock_);
  // Has to be decided before the two updates below: UpdateReceiveStatistics moves receivedSeqMax_,
  // and the test measures the time since the previous lastReceiveTime_.
  const bool retransmitted = IsRetransmission(header->sequenceNumber, header->timestamp);
  UpdateReceiveStatistics(*header, length, retransmitted);
  lastReceiveTime_ = clock_->NowMs();
  lastReceivedPayloadLength_ = length;
  if (!retransmitted) {
    // Consecutive packets with one timestamp, such as the pieces of a video frame, keep the
    // arrival time of the first of them.
    if (lastReceivedTimestamp_ != header->timestamp) {
      lastReceivedTimestamp_ = header->timestamp;
      lastReceivedFrameTimeMs_ = lastReceiveTime_;
    }
    lastReceivedSequenceNumber_ = header->sequenceNumber;
    lastReceivedTransmissionTimeOffset_ = header->transmissionTimeOffset;
  }
  // This is still negative when no data callback was set, although the packet has been counted.
  return result;
}

// Records the change under lock_ and reports it afterwards. The payload entry is copied out, so
// the registry may change before the decoder callback runs.
int32_t RTPReceiver::HandleSSRCChange(const RTPHeader& header) {
  bool newSsrc = false;
  bool reinit = false;
  Payload reinitEntry{};
  int8_t reinitType = -1;
  {
    ScopedLock guard(lock_);
    // The second condition catches a first stream whose SSRC really is 0, which would otherwise
    // equal the initial value and go unnoticed.
    if (header.ssrc != remoteSsrc_ || (lastPayloadType_ == -1 && remoteSsrc_ == 0)) {
      newSsrc = true;
      ClearStatistics();
      lastReceivedTimestamp_ = 0;
      lastReceivedSequenceNumber_ = 0;
      lastReceivedTransmissionTimeOffset_ = 0;
      lastReceivedFrameTimeMs_ = 0;
      // Only an unchanged type needs a new decoder here; a changed one gets its decoder from
      // HandlePayloadTypeChange.
      if (remoteSsrc_ != 0 && static_cast<int8_t>(header.payloadType) == lastPayloadType_) {
        auto it = payloads_.find(lastPayloadType_);
        if (it == payloads_.end()) return -1;
        reinit = true;
        reinitEntry = it->second;
        reinitType = lastPayloadType_;
      }
      remoteSsrc_ = header.ssrc;
    }
  }
  if (!newSsrc) return 0;
  if (owner_) owner_->SetRemoteSSRC(header.ssrc);
  ScopedLock guard(callbackLock_);
  if (!feedback_) return 0;
  feedback_->OnIncomingSSRCChanged(id_, header.ssrc);
  if (reinit) {
    int32_t r;
    if (reinitEntry.audio)
      r = feedback_->OnInitializeDecoder(id_, reinitType, reinitEntry.name,
                                         static_cast<int32_t>(reinitEntry.typeSpecific.audio.frequency),
                                         reinitEntry.typeSpecific.audio.channels, reinitEntry.typeSpecific.audio.rate);
    else
      r = feedback_->OnInitializeDecoder(id_, reinitType, reinitEntry.name, 90000, 1, 0);
    if (r == -1) {
      Trace::Write(kTraceError, kTraceRtpRtcp, id_, "Failed to create decoder for payload type:%d", reinitType);
      return -1;
    }
  }
  return 0;
}

// Fills the outputs with the last known specifics first, so an unchanged type can return at once.
// lastPayloadType_ holds the codec inside a RED packet and not the RED type, so switching RED on
// or off around one codec does not restart the decoder.
int32_t RTPReceiver::HandlePayloadTypeChange(const RTPHeader& header, uint8_t firstPayloadByte, bool& isRed,
                                             AudioPayloadSpecifics& audio, Payload::Video& video) {
  int8_t pt = static_cast<int8_t>(header.payloadType);
  Payload entry{};
  {
    ScopedLock guard(lock_);
    audio = lastAudio_;
    video = lastVideo_;
    isRed = false;
    if (pt == lastPayloadType_) return 0;
    if (pt == redPayloadType_) {
      isRed = true;
      // The low seven bits of the first RED byte are the inner payload type: 0xE0 gives 0x60,
      // which is 96. RED inside RED is refused just below.
      pt = static_cast<int8_t>(firstPayloadByte & 0x7F);
      if (pt == redPayloadType_) return -1;
      if (pt == lastPayloadType_) return 0;
    }
    if (audio_) {
      // Telephone events and comfort noise return without touching lastPayloadType_. Speech that
      // resumes afterwards is then no type change, and neither restarts the decoder nor clears the
      // statistics.
      if (IsTelephoneEventType(pt)) {
        isRed = false;
        return 0;
      }
      uint32_t cngFrequency = 0;
      if (IsComfortNoiseType(pt, cngFrequency)) {
        // Changes the output for this packet alone; lastAudio_ keeps the clock of the speech
        // codec.
        audio.frequency = cngFrequency;
        isRed = false;
        return 0;
      }
    }
    auto it = payloads_.find(pt);
    if (it == payloads_.end()) return -1;
    entry = it->second;
    lastPayloadType_ = pt;
    if (entry.audio) {
      // The RTP clock, for jitter and timestamps: G.722 samples at 16 kHz
      // but counts its timestamps at 8 kHz (RFC 3551 4.5.2).
      lastAudio_.frequency = EqualPayloadName(entry.name, "G722", 5) ? 8000 : entry.typeSpecific.audio.frequency;
      lastAudio_.channels = entry.typeSpecific.audio.channels;
      lastAudio_.rate = entry.typeSpecific.audio.rate;
      audio = lastAudio_;
      // Jitter is counted in units of the RTP clock, so values from the previous codec would not
      // fit a new rate.
      ClearStatistics();
    } else {
      lastVideo_ = entry.typeSpecific.video;
      video = lastVideo_;
      // FEC packets are mixed in with media, so lastMediaPayloadType_ remembers the media type
      // across them. With media on 96 and FEC on 97, the sequence 96, 97, 96 clears the statistics
      // once, at the first 96.
      if (lastVideo_.videoCodecType != kRtpFecVideo && pt != lastMediaPayloadType_) {
        lastMediaPayloadType_ = pt;
        ClearStatistics();
      }
    }
  }
  ScopedLock guard(callbackLock_);
  if (!feedback_) return 0;
  if (entry.audio) {
    // The decoder gets the registered sampling frequency, which for G.722 may differ from the RTP
    // clock stored in lastAudio_.
    if (feedback_->OnInitializeDecoder(id_, pt, entry.name, static_cast<int32_t>(entry.typeSpecific.audio.frequency),
                                       entry.typeSpecific.audio.channels, entry.typeSpecific.audio.rate) == -1) {
      Trace::Write(kTraceError, kTraceRtpRtcp, id_, "Failed to create audio decoder for payload type:%d", pt);
      return -1;
    }
  } else if (entry.typeSpecific.video.videoCodecType != kRtpFecVideo) {
    if (feedback_->OnInitializeDecoder(id_, pt, entry.name, 90000, 1, 0) == -1) {
      Trace::Write(kTraceError, kTraceRtpRtcp, id_, "Failed to create video decoder for payload type:%d", pt);
      return -1;
    }
  }
  return 0;
}

// Takes a copy of the old and new lists under lock_, then reports the difference: additions first,
// removals second. Telephone events leave the list as it is.
void RTPReceiver::UpdateCSRCs(const RTPHeader& header) {
  if (IsTelephoneEventType(static_cast<int8_t>(header.payloadType))) return;
  uint8_t oldCount;
  uint32_t oldCsrcs[kRtpCsrcSize];
  uint8_t newCount;
  uint32_t newCsrcs[kRtpCsrcSize];
  {
    ScopedLock guard(lock_);
    const uint8_t energies = header.type.audio.numEnergy;
    // A count of zero or above the array size leaves the previous energies in place.
    if (energies >= 1 && energies <= kRtpCsrcSize) {
      numEnergy_ = energies;
      std::memcpy(energy_, header.type.audio.arrOfEnergy, energies);
    }
    oldCount = numCsrcs_;
    std::memcpy(oldCsrcs, csrcs_, sizeof oldCsrcs);
    // The count comes from the packet header and is limited to what csrcs_ can hold.
    newCount = header.numCSRCs > kRtpCsrcSize ? kRtpCsrcSize : header.numCSRCs;
    std::memcpy(csrcs_, header.arrOfCSRCs, newCount * sizeof(uint32_t));
    numCsrcs_ = newCount;
    std::memcpy(newCsrcs, csrcs_, sizeof newCsrcs);
    if (oldCount == 0 && newCount == 0) return;
  }
  ScopedLock guard(callbackLock_);
  if (!feedback_) return;
  bool told = false;
  for (uint8_t i = 0; i < newCount; ++i) {
    const uint32_t c = newCsrcs[i];
    if (c == 0) continue;
    bool known = false;
    for (uint8_t j = 0; j < oldCount; ++j) known = known || oldCsrcs[j] == c;
    if (!known) {
      feedback_->OnIncomingCSRCChanged(id_, c, true);
      told = true;
    }
  }
  for (uint8_t i = 0; i < oldCount; ++i) {
    const uint32_t c = oldCsrcs[i];
    if (c == 0) continue;
    bool kept = false;
    for (uint8_t j = 0; j < newCount; ++j) kept = kept || newCsrcs[j] == c;
    if (!kept) {
      feedback_->OnIncomingCSRCChanged(id_, c, false);
      told = true;
    }
  }
  // The count can change without a nonzero source appearing or leaving, as from {5} to {5, 0}.
  // That is reported with a CSRC of 0, here as an addition.
  if (!told) {
    if (newCount > oldCount) feedback_->OnIncomingCSRCChanged(id_, 0, true);
    else if (newCount < oldCount) feedback_->OnIncomingCSRCChanged(id_, 0, false);
  }
}

void RTPReceiver::SetSSRCFilter(bool enable, uint32_t ssrc) {
  ScopedLock guard(lock_);
  ssrcFilter_ = enable;
  ssrcFilterValue_ = enable ? ssrc : 0;
}

int32_t RTPReceiver::SSRCFilter(uint32_t& ssrc) const {
  ScopedLock guard(lock_);
  if (!ssrcFilter_) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "%s invalid state", "vox::RTPReceiver::SSRCFilter");
    return -1;
  }
  ssrc = ssrcFilterValue_;
  return 0;
}

// True when `seq` moves the stream forward; a duplicate of the highest number gives false. With a
// highest number of 1000, 800 is late but 700 is below 744 and counts as a new position. The
// subtraction is done in int, so a maximum under 256 gives a negative limit that no number is
// below. The caller holds lock_.
bool RTPReceiver::IsInOrder(uint16_t seq) const {
  const uint16_t max = receivedSeqMax_;
  if (seq > max) return !(seq > 0xFF00 && max < 0x00FF);  // late packet from before a wrap
  if (max > 0xFF00 && seq < 0x00FF) return true;           // wrap
  return seq < max - 256;                                  // a jump back of more than 256
}

bool RTPReceiver::IsRetransmission(uint16_t seq, uint32_t timestamp) {
  if (IsInOrder(seq)) return false;
  // The inner fallback to 1 keeps an audio clock below 1000 Hz from causing a division by zero.
  const uint32_t rateKhz = audio_ ? (ClockRate() / 1000 ? ClockRate() / 1000 : 1) : 90;
  const int64_t timeDiff = clock_->NowMs() - lastReceiveTime_;
  const int64_t tsDiffMs = (timestamp - lastReceivedTimestamp_) / rateKhz;
  const uint16_t rtt = owner_ ? owner_->RttMs(remoteSsrc_) : 0;
  int64_t maxDelay;
  // Without a round-trip time the tolerance is twice the square root of the jitter, converted to
  // ms and at least 1. A jitter of 8100 units at 90 kHz gives 2 * 90 / 90 = 2 ms.
  if (rtt == 0) {
    maxDelay = static_cast<int64_t>(2 * std::sqrt(jitterQ4_ / 16.0) / rateKhz);
    if (maxDelay == 0) maxDelay = 1;
  } else {
    // A round trip of 90 ms allows a delay of 31 ms.
    maxDelay = rtt / 3 + 1;
  }
  return timeDiff > tsDiffMs + maxDelay;
}

// Expects lock_ to be held. Bytes and bitrate count for all packets passed in, late and
// retransmitted ones included; the highest number and the jitter follow packets that are in order.
void RTPReceiver::UpdateReceiveStatistics(const RTPHeader& header, uint16_t payloadLength, bool retransmitted) {
  const uint32_t rate = audio_ ? ClockRate() : 90000;
  receivedByteCount_ += payloadLength;
  bitrate_.Update(payloadLength);
  // The first packet only sets the starting points, because jitter needs two arrivals to compare.
  if (receivedSeqMax_ == 0 && receivedSeqWraps_ == 0) {
    receivedSeqFirst_ = header.sequenceNumber;
    receivedSeqMax_ = header.sequenceNumber;
    receivedInorderPacketCount_ = 1;
    localTimeLastReceivedTimestamp_ = CurrentRtpTimestamp(clock_, rate);
    lastInOrderTimestamp_ = header.timestamp;
    lastInOrderTransmissionTimeOffset_ = header.transmissionTimeOffset;
    return;
  }
  if (IsInOrder(header.sequenceNumber)) {
    const uint32_t nowRtp = CurrentRtpTimestamp(clock_, rate);
    ++receivedInorderPacketCount_;
    // An in-order number below the maximum counts as a wrap: going from 65534 to 3 takes the
    // extended number to 65539. A jump back of more than 256 does the same, so the extended number
    // keeps growing.
    if (header.sequenceNumber < receivedSeqMax_) ++receivedSeqWraps_;
    receivedSeqMax_ = header.sequenceNumber;
    // Packets of one timestamp are skipped, since the gaps between them say nothing about transit
    // time.
    if (header.timestamp != lastInOrderTimestamp_ && receivedInorderPacketCount_ > 1) {
      // RFC 3550 6.4.1 and A.8: the change in transit time between this
      // packet and the previous in-order one, smoothed over 16 packets.
      const uint32_t d =
          AbsDiff(lastInOrderTimestamp_ + nowRtp - localTimeLastReceivedTimestamp_ - header.timestamp);
      // Kept in sixteenths, so the gain of 1/16 loses little to rounding. If timestamps advance by
      // 160 and arrivals by 200, d is 40: from 0 the value goes to 40, then to 40 + 40 - 3 = 77,
      // and settles where the reported jitter is about 40. A negative step wraps in unsigned
      // arithmetic and still sums correctly.
      if (d < kMaxJitterTransit) jitterQ4_ += d - ((jitterQ4_ + 8) >> 4);
      // Adds the transmission offset to both timestamps, so time a packet spent waiting at the
      // sender is not taken for network jitter.
      const uint32_t d2 = AbsDiff(static_cast<uint32_t>(lastInOrderTransmissionTimeOffset_) + lastInOrderTimestamp_ +
                                  nowRtp - static_cast<uint32_t>(header.transmissionTimeOffset) -
                                  localTimeLastReceivedTimestamp_ - header.timestamp);
      if (d2 < kMaxJitterTransit)
        jitterQ4TransmissionTimeOffset_ += d2 - ((jitterQ4TransmissionTimeOffset_ + 8) >> 4);
    }
    localTimeLastReceivedTimestamp_ = nowRtp;
    lastInOrderTimestamp_ = header.timestamp;
    lastInOrderTransmissionTimeOffset_ = header.transmissionTimeOffset;
  } else if (retransmitted) {
    ++receivedOldPacketCount_;
  } else {
    // A packet that is merely reordered counts as in order, which takes it off the loss figures
    // again.
    ++receivedInorderPacketCount_;
  }
  const uint16_t overhead = static_cast<uint16_t>(header.paddingLength + header.headerLength);
  receivedPacketOH_ = static_cast<uint16_t>((overhead + receivedPacketOH_ * 15) >> 4);
}

// `missing` is required but is written only when `reset` closes an interval; `stats` may be null.
int32_t RTPReceiver::ReceiveStatistics(RtpReceiveStatistics* stats, uint32_t* missing, bool reset) {
  ScopedLock guard(lock_);
  if (!missing) return -1;
  if (receivedSeqFirst_ == 0 && receivedByteCount_ == 0) return -1;
  if (!reset) {
    // The count saved by the last report also serves as the mark that a report exists.
    if (lastReportInorderPackets_ == 0) return -1;
    if (stats) {
      *stats = lastReport_;
      stats->maxJitter = maxJitterQ4_ >> 4;
    }
    return 0;
  }
  if (lastReportInorderPackets_ == 0) {
    // No report yet: the interval starts just before the first packet.
    lastReportExtendedSeqMax_ = static_cast<uint32_t>(receivedSeqFirst_) - 1;
  }
  // Extended (wrap-counted) numbers, so an interval across a wrap counts its
  // real number of expected packets.
  const uint32_t extendedMax = (static_cast<uint32_t>(receivedSeqWraps_) << 16) + receivedSeqMax_;
  // 0xFFFFFFFF arises when the first number was 0 and stands for -1. With a highest number of 9
  // the interval then expects 9 + 1 = 10 packets.
  const int64_t lastExtended = lastReportExtendedSeqMax_ == 0xFFFFFFFFu ? -1 : lastReportExtendedSeqMax_;
  const int64_t expected64 = static_cast<int64_t>(extendedMax) - lastExtended;
  const uint32_t expected = expected64 > 0 ? static_cast<uint32_t>(expected64) : 0;
  uint32_t received = receivedInorderPacketCount_ - lastReportInorderPackets_;
  // With a NACK method set, retransmitted packets are left out, so a loss that was repaired is
  // still reported as lost.
  if (nackMethod_ == 0) received += receivedOldPacketCount_ - lastReportOldPackets_;
  // Late packets from an earlier interval can make `received` the larger one; the loss then stays
  // at 0 instead of wrapping.
  const uint32_t lost = expected > received ? expected - received : 0;
  *missing = lost;
  uint8_t fraction = 0;
  // The scale runs from 0 to 255: 5 lost of 100 gives 1275 / 100 = 12. The product is taken in 64
  // bits because a large loss would overflow 32.
  if (expected > 0) fraction = static_cast<uint8_t>((static_cast<uint64_t>(lost) * 255) / expected);
  // RFC 3550 6.4.1: expected less received since the start. Summing the
  // interval losses instead would count a packet twice when it arrives late,
  // after the report that expected it.
  const int64_t totalExpected = static_cast<int64_t>(extendedMax) - (static_cast<int64_t>(receivedSeqFirst_) - 1);
  int64_t totalReceived = receivedInorderPacketCount_;
  if (nackMethod_ == 0) totalReceived += receivedOldPacketCount_;
  // With numbers 100 to 109 and 8 packets received the loss is 2; if one of the missing arrives
  // later, the next report can fall to 1.
  cumulativeLoss_ = totalExpected > totalReceived ? static_cast<uint32_t>(totalExpected - totalReceived) : 0;
  // The maximum is sampled when a report closes, so a peak between two reports is not seen.
  if (jitterQ4_ > maxJitterQ4_) maxJitterQ4_ = jitterQ4_;

  lastReport_.fractionLost = fraction;
  lastReport_.cumulativeLost = cumulativeLoss_;
  lastReport_.extendedHighestSequenceNumber = extendedMax;
  lastReport_.jitter = jitterQ4_ >> 4;
  lastReport_.maxJitter = maxJitterQ4_ >> 4;
  lastReport_.jitterTransmissionTimeOffset = jitterQ4TransmissionTimeOffset_ >> 4;
  if (stats) *stats = lastReport_;
  lastReportInorderPackets_ = receivedInorderPacketCount_;
  lastReportOldPackets_ = receivedOldPacketCount_;
  lastReportExtendedSeqMax_ = extendedMax;
  return 0;
}

int32_t RTPReceiver::ReceiveStatisticsForModule(RtpReceiveStatistics* stats, uint32_t* missing, bool reset) {
  return ReceiveStatistics(stats, missing, reset);
}

// Unsigned differences from the saved bases stay right when a 32-bit count wraps. Either pointer
// may be null.
int32_t RTPReceiver::ReceiveDataCounters(uint32_t* bytesReceived, uint32_t* packetsReceived) const {
  ScopedLock guard(lock_);
  if (bytesReceived) *bytesReceived = receivedByteCount_ - dataCounterBytesBase_;
  if (packetsReceived)
    *packetsReceived = receivedOldPacketCount_ + receivedInorderPacketCount_ - dataCounterPacketsBase_;
  return 0;
}

void RTPReceiver::ResetDataCounters() {
  ScopedLock guard(lock_);
  dataCounterBytesBase_ = receivedByteCount_;
  dataCounterPacketsBase_ = receivedOldPacketCount_ + receivedInorderPacketCount_;
}

// Also called with lock_ already held, on a stream or codec change. The reference times for jitter
// need no reset, since the next packet sets them again.
int32_t RTPReceiver::ClearStatistics() {
  ScopedLock guard(lock_);
  receivedSeqFirst_ = 0;
  receivedSeqMax_ = 0;
  receivedSeqWraps_ = 0;
  jitterQ4_ = 0;
  maxJitterQ4_ = 0;
  jitterQ4TransmissionTimeOffset_ = 0;
  cumulativeLoss_ = 0;
  receivedByteCount_ = 0;
  // The bases must go to zero with the counts, or the differences in ReceiveDataCounters would
  // wrap to huge values.
  dataCounterBytesBase_ = 0;
  dataCounterPacketsBase_ = 0;
  receivedOldPacketCount_ = 0;
  receivedInorderPacketCount_ = 0;
  lastReportInorderPackets_ = 0;
  lastReportOldPackets_ = 0;
  lastReportExtendedSeqMax_ = 0;
  lastReport_ = RtpReceiveStatistics{};
  return 0;
}

// Adds the time since the last in-order arrival, in RTP units, to the last timestamp: 100 ms after
// timestamp 16000 at 8 kHz gives 16800. Fails until an arrival has been recorded.
int32_t RTPReceiver::EstimatedRemoteTimeStamp(uint32_t& timestamp) const {
  ScopedLock guard(lock_);
  if (localTimeLastReceivedTimestamp_ == 0) {
    Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "%s invalid state", "vox::RTPReceiver::EstimatedRemoteTimeStamp");
    return -1;
  }
  const uint32_t rate = audio_ ? ClockRate() : 90000;
  timestamp = CurrentRtpTimestamp(clock_, rate) + lastReceivedTimestamp_ - localTimeLastReceivedTimestamp_;
  return 0;
}

int32_t RTPReceiver::SetNACKMethod(int32_t method) {
  ScopedLock guard(lock_);
  nackMethod_ = method;
  return 0;
}

void RTPReceiver::UpdateBitrate() {
  if (!bitrate_.Due()) return;  // nothing to close: the lock stays free
  ScopedLock guard(lock_);
  bitrate_.Process();
}

uint32_t RTPReceiver::BitrateReceived() const {
  ScopedLock guard(lock_);
  return bitrate_.BitrateLast();
}

int32_t RTPReceiver::SetPacketTimeout(uint32_t timeoutMs) {
  ScopedLock guard(lock_);
  packetTimeout_ = timeoutMs;
  return 0;
}

// Zeroing lastReceiveTime_ makes the time-out fire once per silence and lets the next packet count
// as a first one. Clearing the payload types makes that packet initialize the decoder again. A
// time-out of 0 turns the check off.
void RTPReceiver::CheckPacketTimeout() {
  {
    ScopedLock guard(lock_);
    if (packetTimeout_ == 0 || lastReceiveTime_ == 0) return;
    if (clock_->NowMs() - lastReceiveTime_ <= static_cast<int64_t>(packetTimeout_)) return;
    lastReceiveTime_ = 0;
    lastPayloadType_ = -1;
    lastMediaPayloadType_ = -1;
  }
  ScopedLock guard(callbackLock_);
  if (feedback_) feedback_->OnPacketTimeout(id_);
}

void RTPReceiver::ReportDeadOrAlive(bool rtcpAlive, int64_t nowMs) {
  RTPAliveType alive;
  {
    ScopedLock guard(lock_);
    // A packet within the last second means alive. After that, an audio stream with working RTCP
    // whose last payload was under 10 bytes is reported as kRtpNoRtp and not as dead.
    if (nowMs < lastReceiveTime_ + 1000)
      alive = kRtpAlive;
    else if (rtcpAlive && audio_ && lastReceivedPayloadLength_ < 10)
      alive = kRtpNoRtp;
    else
      alive = kRtpDead;
  }
  ScopedLock guard(callbackLock_);
  if (feedback_) feedback_->OnPeriodicDeadOrAlive(id_, alive);
}

void RTPReceiver::SetRetransmissionStream(bool enable, uint32_t ssrc) {
  ScopedLock guard(lock_);
  rtx_ = enable;
  rtxSsrc_ = ssrc;
}

bool RTPReceiver::RetransmissionStream() const {
  ScopedLock guard(lock_);
  return rtx_;
}

void RTPReceiver::RetransmissionStreamStatus(bool* enable, uint32_t* ssrc) const {
  ScopedLock guard(lock_);
  if (enable) *enable = rtx_;
  if (ssrc) *ssrc = rtxSsrc_;
}

RtpVideoCodecType RTPReceiver::VideoCodecType() const {
  ScopedLock guard(lock_);
  return lastVideo_.videoCodecType;
}

uint32_t RTPReceiver::RemoteSSRC() const {
  ScopedLock guard(lock_);
  return remoteSsrc_;
}

// The buffer needs room for kRtpCsrcSize values; null asks for the count alone.
int32_t RTPReceiver::RemoteCSRCs(uint32_t* csrcs) const {
  ScopedLock guard(lock_);
  if (csrcs) std::memcpy(csrcs, csrcs_, numCsrcs_ * sizeof(uint32_t));
  return numCsrcs_;
}

uint32_t RTPReceiver::LastTimestamp() const {
  ScopedLock guard(lock_);
  return lastReceivedTimestamp_;
}

uint16_t RTPReceiver::LastSequenceNumber() const {
  ScopedLock guard(lock_);
  return lastReceivedSequenceNumber_;
}

// The milliseconds are cut to 32 bits and wrap after about 49.7 days, so use them for differences.
uint32_t RTPReceiver::LocalTimeOfRemoteTimeStamp() const {
  ScopedLock guard(lock_);
  return static_cast<uint32_t>(lastReceivedFrameTimeMs_);
}

int32_t RTPReceiver::AddHeaderExtension(RTPExtensionType type, uint8_t id) {
  ScopedLock guard(lock_);
  return extensions_.Register(type, id);
}

int32_t RTPReceiver::RemoveHeaderExtension(RTPExtensionType type) {
  ScopedLock guard(lock_);
  return extensions_.Deregister(type);
}

void RTPReceiver::CopyHeaderExtensionMap(RTPExtensionMap* map) const {
  ScopedLock guard(lock_);
  if (map) extensions_.GetCopy(map);
}

// Waits for a callback running on another thread to finish. Once this returns, the receiver no
// longer calls the old object from other threads.
int32_t RTPReceiver::SetFeedbackCallback(RtpFeedbackCallback* callback) {
  ScopedLock guard(callbackLock_);
  feedback_ = callback;
  return 0;
}

int32_t RTPReceiver::SetDataCallback(RtpDataCallback* callback) {
  ScopedLock guard(callbackLock_);
  data_ = callback;
  return 0;
}

// Runs on the thread that called IncomingRTPPacket, which reads the flag after parsing. A failure
// returned by the callback itself does not set the flag, so the two kinds of -1 can be told apart.
// The callback runs with callbackLock_ held and delays any change of callbacks.
int32_t RTPReceiver::DeliverPayload(const uint8_t* payload, uint16_t length, const RTPHeader* header) {
  ScopedLock guard(callbackLock_);
  if (!data_) {
    tDeliveredWithoutCallback = true;
    return -1;
  }
  return data_->OnReceivedPayloadData(payload, length, header);
}

}  // namespace vox
