#include "engine/rtp/rtp_sender_audio.h"

#include <cstring>
#include <new>

#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/fragmentation_header.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {
constexpr int64_t kMinEventSpacingMs = 100;
constexpr uint32_t kMaxEventDuration = 0xFFFF;
constexpr uint16_t kAudioLevelBlockLength = 8;
constexpr uint8_t kRedHeaderLength = 5;  // one 4-byte block header and the final 1-byte header
}  // namespace

// ---- telephone-event queue ----

TelephoneEventQueue::TelephoneEventQueue() : lock_(CriticalSection::Create()) {}

TelephoneEventQueue::~TelephoneEventQueue() { delete lock_; }

int32_t TelephoneEventQueue::AddDTMF(uint8_t key, uint16_t durationMs, uint8_t level) {
  ScopedLock guard(lock_);
  if (count_ >= kCapacity) return -1;
  keys_[count_] = key;
  durations_[count_] = durationMs;
  levels_[count_] = level;
  ++count_;
  return 0;
}

bool TelephoneEventQueue::PendingEvents() const {
  ScopedLock guard(lock_);
  return count_ > 0;
}

int32_t TelephoneEventQueue::NextEvent(uint8_t* key, uint16_t* durationMs, uint8_t* level) {
  ScopedLock guard(lock_);
  if (count_ <= 0) return -1;
  *key = keys_[0];
  *durationMs = durations_[0];
  *level = levels_[0];
  std::memmove(keys_, keys_ + 1, (count_ - 1) * sizeof keys_[0]);
  std::memmove(durations_, durations_ + 1, (count_ - 1) * sizeof durations_[0]);
  std::memmove(levels_, levels_ + 1, (count_ - 1) * sizeof levels_[0]);
  --count_;
  return 0;
}

// ---- audio sender ----
//
// Lock order: the RTP sender's locks may be held when this sender's lock is
// taken, never the other way round, so sendAudioLock is always released
// before a header is built or a packet is handed back to the RTP sender.

RTPSenderAudio::RTPSenderAudio(int32_t id, Clock* clock, RTPSenderBase* rtpSender)
    : id_(id),
      clock_(clock),
      rtpSender_(rtpSender),
      audioFeedbackLock_(CriticalSection::Create()),
      sendAudioLock_(CriticalSection::Create()) {}

RTPSenderAudio::~RTPSenderAudio() {
  delete sendAudioLock_;
  delete audioFeedbackLock_;
}

int32_t RTPSenderAudio::RegisterAudioPayload(const char* name, int8_t payloadType, uint32_t frequency,
                                             uint8_t channels, uint32_t rate, Payload** payload) {
  ScopedLock guard(sendAudioLock_);
  if (EqualPayloadName(name, "cn", 3)) {
    switch (frequency) {
      case 8000: cngNBPayloadType_ = static_cast<uint8_t>(payloadType); break;
      case 16000: cngWBPayloadType_ = static_cast<uint8_t>(payloadType); break;
      case 32000: cngSWBPayloadType_ = static_cast<uint8_t>(payloadType); break;
      case 48000: cngFBPayloadType_ = static_cast<uint8_t>(payloadType); break;
      default: return -1;
    }
  }
  if (EqualPayloadName(name, "telephone-event", 16)) {
    dtmfPayloadType_ = static_cast<uint8_t>(payloadType);
    if (frequency != 0) dtmfFrequency_ = frequency;
    return 0;
  }
  Payload* p = new (std::nothrow) Payload();
  if (!p) return -1;
  std::strncpy(p->name, name, sizeof p->name - 1);
  p->audio = true;
  p->typeSpecific.audio.frequency = frequency;
  p->typeSpecific.audio.channels = channels;
  p->typeSpecific.audio.rate = rate;
  *payload = p;
  return 0;
}

bool RTPSenderAudio::IsCngPayloadType(uint8_t pt) const {
  return pt != 255 && (pt == cngNBPayloadType_ || pt == cngWBPayloadType_ || pt == cngSWBPayloadType_ ||
                       pt == cngFBPayloadType_);
}

void RTPSenderAudio::SetSendCodec(int8_t payloadType, const char* name, uint32_t frequency) {
  ScopedLock guard(sendAudioLock_);
  if (IsCngPayloadType(static_cast<uint8_t>(payloadType)) || frequency == 0) return;
  // G.722 samples at 16 kHz but runs an 8 kHz RTP clock (RFC 3551).
  frequency_ = EqualPayloadName(name, "G722", 5) ? 8000 : frequency;
}

// The stream's timestamps run at the codec's clock; an event's durations
// at its own. Callers hold sendAudioLock_.
uint32_t RTPSenderAudio::ToEventClock(uint32_t streamTicks) const {
  if (frequency_ == 0 || frequency_ == dtmfFrequency_) return streamTicks;
  return static_cast<uint32_t>(uint64_t{streamTicks} * dtmfFrequency_ / frequency_);
}
uint32_t RTPSenderAudio::ToStreamClock(uint32_t eventTicks) const {
  if (frequency_ == 0 || frequency_ == dtmfFrequency_) return eventTicks;
  return static_cast<uint32_t>(uint64_t{eventTicks} * frequency_ / dtmfFrequency_);
}

uint32_t RTPSenderAudio::AudioFrequency() const {
  ScopedLock guard(sendAudioLock_);
  return frequency_;
}

bool RTPSenderAudio::MarkerBit(FrameType frameType, int8_t payloadType) {
  ScopedLock guard(sendAudioLock_);
  const uint8_t pt = static_cast<uint8_t>(payloadType);
  bool marker = false;
  if (pt != lastPayloadType_) {
    if (IsCngPayloadType(pt)) return false;
    if (lastPayloadType_ == 255) {
      if (frameType == kAudioFrameCN) {
        inbandVADactive_ = true;
        return false;
      }
      return true;
    }
    marker = true;
  }
  if (frameType == kAudioFrameCN) {
    inbandVADactive_ = true;
  } else if (inbandVADactive_) {
    inbandVADactive_ = false;
    marker = true;
  }
  return marker;
}

int32_t RTPSenderAudio::SendAudio(FrameType frameType, int8_t payloadType, uint32_t captureTimestamp,
                                  const uint8_t* data, uint32_t size, const FragmentationHeader* fragmentation) {
  const uint16_t maxLength = rtpSender_->MaxPayloadLength();

  // A queued telephone event starts once 100 ms have passed since the last one.
  bool started = false;
  uint8_t key = 0, level = 0;
  uint16_t durationMs = 0;
  {
    ScopedLock guard(sendAudioLock_);
    if (!dtmfEventIsOn_ && PendingEvents() && clock_->NowMs() - dtmfTimeLastSent_ > kMinEventSpacingMs &&
        NextEvent(&key, &durationMs, &level) == 0) {
      dtmfTimestamp_ = captureTimestamp;
      dtmfEventFirstPacketSent_ = false;
      dtmfKey_ = key;
      dtmfLevel_ = level;
      // Counted in the event's own clock (the rate its payload type was
      // registered and announced with), whatever the codec's clock.
      dtmfLengthSamples_ = (dtmfFrequency_ / 1000) * durationMs;
      dtmfEventIsOn_ = true;
      started = true;
    }
  }
  if (started) {
    ScopedLock guard(audioFeedbackLock_);
    if (audioFeedback_) audioFeedback_->OnPlayTelephoneEvent(id_, key, durationMs, level);
  }

  // While an event is on it replaces the audio.
  {
    ScopedLock guard(sendAudioLock_);
    if (dtmfEventIsOn_) {
      if (frameType == kFrameEmpty && captureTimestamp - dtmfTimestampLastSent_ < packetSizeSamples_) return 0;
      dtmfTimestampLastSent_ = captureTimestamp;
      const uint32_t duration = ToEventClock(captureTimestamp - dtmfTimestamp_);
      bool ended = false;
      if (duration >= dtmfLengthSamples_) {
        ended = true;
        dtmfEventIsOn_ = false;
        dtmfTimeLastSent_ = clock_->NowMs();
      } else if (duration == 0) {
        return 0;
      }
      if (duration > kMaxEventDuration) {
        // A long event is cut into segments of at most 0xFFFF (RFC 4733
        // section 2.5.2.3): the old segment closes at 0xFFFF and the next one
        // starts where it ended, so its durations keep counting on.
        const uint32_t oldStart = dtmfTimestamp_;
        dtmfLengthSamples_ -= kMaxEventDuration;
        dtmfTimestamp_ = oldStart + ToStreamClock(kMaxEventDuration);
        const uint32_t newStart = dtmfTimestamp_;
        dtmfEventFirstPacketSent_ = true;
        guard.Release();
        const int32_t r = SendTelephoneEventPacket(false, oldStart, kMaxEventDuration, false);
        if (r != 0) return r;
        return SendTelephoneEventPacket(ended, newStart, static_cast<uint16_t>(duration - kMaxEventDuration), false);
      }
      const bool marker = !dtmfEventFirstPacketSent_;
      dtmfEventFirstPacketSent_ = true;
      const uint32_t start = dtmfTimestamp_;
      guard.Release();
      return SendTelephoneEventPacket(ended, start, static_cast<uint16_t>(duration), marker);
    }
  }

  if (size == 0 || !data) return frameType == kFrameEmpty ? 0 : -1;

  const bool marker = MarkerBit(frameType, payloadType);

  int8_t redPayloadType;
  bool includeLevel;
  uint8_t levelId, levelValue;
  {
    ScopedLock guard(sendAudioLock_);
    redPayloadType = redPayloadType_;
    includeLevel = includeAudioLevelIndication_;
    levelId = audioLevelIndicationID_;
    levelValue = audioLevel_dBov_;
  }

  // The fragments' offsets point into the caller's buffer, which may be
  // larger than the frame (the coding module keeps its redundant block past
  // the primary's room); their lengths together make up the frame.
  if (fragmentation) {
    if (fragmentation->count > 0 && (!fragmentation->offsets || !fragmentation->lengths || !fragmentation->payloadTypes))
      return -1;
    uint64_t total = 0;
    for (uint16_t i = 0; i < fragmentation->count; ++i) total += fragmentation->lengths[i];
    if (total > size) return -1;
  }
  const bool redundancy = redPayloadType >= 0 && fragmentation && fragmentation->count > 1 && !marker;
  // The redundant block's timestamp offset is the fragment's own time
  // difference: the last built header may belong to a telephone event.
  const bool describable = redundancy && fragmentation->timeDiffs && fragmentation->timeDiffs[1] <= 0x3FFF;
  if (redundancy && describable) {
    if (fragmentation->count != 2) return -1;
    if (fragmentation->lengths[1] > 1023) return -1;
  }

  // Sizes are checked before the header is built, so a refused frame uses no
  // sequence number.
  uint32_t payloadLength, extraHeader = 0;
  if (redundancy && describable) {
    payloadLength = fragmentation->lengths[0] + fragmentation->lengths[1];
    extraHeader = kRedHeaderLength;
  } else if (fragmentation && fragmentation->count > 0) {
    payloadLength = fragmentation->lengths[0];
    extraHeader = 1;
  } else {
    payloadLength = size;
  }
  const uint32_t headerEstimate = rtpSender_->RTPHeaderLength() + (includeLevel ? kAudioLevelBlockLength : 0);
  if (static_cast<uint32_t>(maxLength) < size + headerEstimate ||
      static_cast<uint32_t>(maxLength) < payloadLength + extraHeader + headerEstimate)
    return -1;

  uint8_t packet[kRtpPacketBufferSize];
  int32_t headerLength;
  if (redundancy)
    headerLength = rtpSender_->BuildRTPheader(packet, redPayloadType, false, captureTimestamp);
  else
    headerLength = rtpSender_->BuildRTPheader(packet, payloadType, marker, captureTimestamp);
  if (headerLength <= 0) return -1;

  if (includeLevel) {
    const uint8_t value = static_cast<uint8_t>(levelValue + (frameType == kAudioFrameSpeech ? 0x80 : 0));
    if (packet[0] & 0x10) {
      // A block is there already: the element joins it as one more word.
      const int32_t block = 12 + 4 * (packet[0] & 0x0F);
      AssignUWord16ToBuffer(packet + block + 2, static_cast<uint16_t>(BufferToUWord16(packet + block + 2) + 1));
      uint8_t* e = packet + headerLength;
      e[0] = static_cast<uint8_t>(levelId << 4);
      e[1] = value;
      e[2] = 0;
      e[3] = 0;
      headerLength += 4;
    } else {
      packet[0] |= 0x10;
      uint8_t* e = packet + headerLength;
      AssignUWord16ToBuffer(e, kRtpOneByteHeaderExtensionId);
      AssignUWord16ToBuffer(e + 2, 1);
      e[4] = static_cast<uint8_t>(levelId << 4);
      e[5] = value;
      e[6] = 0;
      e[7] = 0;
      headerLength += kAudioLevelBlockLength;
    }
  }

  // The header may have grown since the estimate (CSRCs set meanwhile):
  // the final size is checked again before any payload byte is written.
  if (static_cast<uint32_t>(headerLength) + extraHeader + payloadLength > maxLength) return -1;

  uint8_t* out = packet + headerLength;
  if (redundancy && describable) {
    const uint32_t offset = fragmentation->timeDiffs[1];
    const uint32_t redLength = fragmentation->lengths[1];
    out[0] = static_cast<uint8_t>(0x80 | (fragmentation->payloadTypes[1] & 0x7F));
    AssignUWord24ToBuffer(out + 1, (offset << 10) | redLength);
    out[4] = static_cast<uint8_t>(fragmentation->payloadTypes[0] & 0x7F);
    std::memcpy(out + 5, data + fragmentation->offsets[1], redLength);
    std::memcpy(out + 5 + redLength, data + fragmentation->offsets[0], fragmentation->lengths[0]);
    headerLength += kRedHeaderLength;
  } else if (fragmentation && fragmentation->count > 0) {
    out[0] = static_cast<uint8_t>(fragmentation->payloadTypes[0] & 0x7F);
    std::memcpy(out + 1, data + fragmentation->offsets[0], fragmentation->lengths[0]);
    headerLength += 1;
  } else {
    std::memcpy(out, data, size);
  }

  {
    ScopedLock guard(sendAudioLock_);
    lastPayloadType_ = static_cast<uint8_t>(payloadType);
  }
  return rtpSender_->OutgoingPacket(packet, static_cast<uint16_t>(payloadLength),
                                    static_cast<uint16_t>(headerLength), -1, kAllowRetransmission);
}

int32_t RTPSenderAudio::SendTelephoneEventPacket(bool ended, uint32_t timestamp, uint16_t duration, bool marker) {
  uint8_t payloadType, key, level;
  {
    ScopedLock guard(sendAudioLock_);
    payloadType = dtmfPayloadType_;
    key = dtmfKey_;
    level = dtmfLevel_;
  }
  const int sendCount = ended ? 3 : 1;
  for (int i = 0; i < sendCount; ++i) {
    uint8_t packet[kRtpPacketBufferSize];
    // The event's timestamp is its start, not the capture time: the header
    // takes it as a capture timestamp relative to the start timestamp.
    if (rtpSender_->BuildRTPheader(packet, static_cast<int8_t>(payloadType), marker, timestamp) <= 0) return -1;
    packet[0] &= 0xE0;  // a bare 12-byte header: no extension, no CSRCs
    packet[12] = key;
    packet[13] = static_cast<uint8_t>((ended ? 0x80 : 0) | (level & 0x3F));
    AssignUWord16ToBuffer(packet + 14, duration);
    const int32_t r = rtpSender_->OutgoingPacket(packet, 4, 12, -1, kAllowRetransmission);
    if (r != 0) return r;
  }
  return 0;
}

int32_t RTPSenderAudio::SetAudioPacketSize(uint16_t packetSizeSamples) {
  ScopedLock guard(sendAudioLock_);
  packetSizeSamples_ = packetSizeSamples;
  return 0;
}

int32_t RTPSenderAudio::SetAudioLevelIndicationStatus(bool enable, uint8_t id) {
  if (id < 1 || id > 14) return -1;
  ScopedLock guard(sendAudioLock_);
  includeAudioLevelIndication_ = enable;
  audioLevelIndicationID_ = id;
  return 0;
}

int32_t RTPSenderAudio::AudioLevelIndicationStatus(bool* enable, uint8_t* id) const {
  ScopedLock guard(sendAudioLock_);
  *enable = includeAudioLevelIndication_;
  *id = audioLevelIndicationID_;
  return 0;
}

int32_t RTPSenderAudio::SetAudioLevel(uint8_t level) {
  if (level > 127) return -1;
  ScopedLock guard(sendAudioLock_);
  audioLevel_dBov_ = level;
  return 0;
}

int32_t RTPSenderAudio::SetRED(int8_t payloadType) {
  if (payloadType < -1) return -1;
  ScopedLock guard(sendAudioLock_);
  redPayloadType_ = payloadType;
  return 0;
}

int32_t RTPSenderAudio::RED(int8_t* payloadType) const {
  ScopedLock guard(sendAudioLock_);
  if (redPayloadType_ == -1) return -1;
  *payloadType = redPayloadType_;
  return 0;
}

int32_t RTPSenderAudio::RegisterAudioCallback(RtpAudioFeedbackCallback* callback) {
  ScopedLock guard(audioFeedbackLock_);
  audioFeedback_ = callback;
  return 0;
}

int32_t RTPSenderAudio::SendTelephoneEvent(uint8_t key, uint16_t durationMs, uint8_t level) {
  {
    ScopedLock guard(sendAudioLock_);
    if (dtmfPayloadType_ == 255) return -1;
  }
  return AddDTMF(key, durationMs, level);
}

bool RTPSenderAudio::SendTelephoneEventActive(int8_t* key) const {
  ScopedLock guard(sendAudioLock_);
  if (!dtmfEventIsOn_ && clock_->NowMs() - dtmfTimeLastSent_ >= kMinEventSpacingMs) {
    *key = -1;
    return false;
  }
  *key = static_cast<int8_t>(dtmfKey_);
  return true;
}

}  // namespace vox
