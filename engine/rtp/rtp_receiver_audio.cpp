/*
 * Sorts incoming audio payloads into telephone events, comfort noise and speech, marks the header
 * accordingly and hands the data to the derived class through DeliverPayload. CreateAudioPayload
 * records the payload type numbers that ParseAudioPayload later compares with, so a type has to be
 * registered before its packets are recognised. Keys held down persist between packets in a set
 * that the audio lock guards together with the feedback pointer, while the switches and type
 * numbers are atomics.
 */
#include "engine/rtp/rtp_receiver_audio.h"

#include <cstring>
#include <vector>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/critical_section.h"

namespace vox {

namespace {
constexpr uint32_t kCngFrequencies[4] = {8000, 16000, 32000, 48000};
constexpr int kMaxEventBlocks = 10;
}  // namespace

RTPReceiverAudio::RTPReceiverAudio(int32_t id) : audioId_(id), audioLock_(CriticalSection::Create()) {}

RTPReceiverAudio::~RTPReceiverAudio() { delete audioLock_; }

bool RTPReceiverAudio::CreateAudioPayload(const char* name, int8_t payloadType, uint32_t frequency, uint8_t channels,
                                          uint32_t rate, Payload& out) {
  if (EqualPayloadName(name, "telephone-event", 15)) {
    telephoneEventPayloadType_ = payloadType;
  } else if (EqualPayloadName(name, "cn", 2)) {
    int slot = -1;
    for (int i = 0; i < 4; ++i)
      if (kCngFrequencies[i] == frequency) slot = i;
    // Comfort noise at any other clock rate, 44100 for example, is refused before out is touched.
    if (slot < 0) return false;
    cngPayloadTypes_[slot] = payloadType;
  }
  std::memset(&out, 0, sizeof out);
  // The zeroed struct and the copy that stops one byte short keep the stored name terminated; a
  // longer name is cut.
  std::strncpy(out.name, name, sizeof out.name - 1);
  out.audio = true;
  out.typeSpecific.audio.frequency = frequency;
  out.typeSpecific.audio.channels = channels;
  out.typeSpecific.audio.rate = rate;
  return true;
}

int32_t RTPReceiverAudio::SetTelephoneEventStatus(bool on, bool forwardToDecoder, bool detectEndOfTone) {
  telephoneEvent_ = on;
  forwardToDecoder_ = forwardToDecoder;
  detectEndOfTone_ = detectEndOfTone;
  return 0;
}

int32_t RTPReceiverAudio::SetAudioFeedbackCallback(RtpAudioFeedbackCallback* callback) {
  ScopedLock guard(audioLock_);
  audioFeedback_ = callback;
  return 0;
}

bool RTPReceiverAudio::IsTelephoneEventType(int8_t payloadType) const {
  // Read once, so both tests below see the same value even if a registration changes it meanwhile.
  const int8_t eventType = telephoneEventPayloadType_;
  return eventType != -1 && payloadType == eventType;
}

bool RTPReceiverAudio::IsComfortNoiseType(int8_t payloadType, uint32_t& frequency) {
  if (payloadType == -1) return false;
  for (int i = 0; i < 4; ++i) {
    if (cngPayloadTypes_[i] != payloadType) continue;
    frequency = kCngFrequencies[i];
    // The exchange yields the type seen before. The first comfort-noise packet (previous is -1)
    // and repeats of one type leave the statistics alone; a switch from the 8 kHz to the 16 kHz
    // type clears them.
    const int8_t previous = lastCngPayloadType_.exchange(payloadType);
    if (previous != -1 && previous != payloadType) ClearStatistics();
    return true;
  }
  return false;
}

int32_t RTPReceiverAudio::ParseAudioPayload(RTPHeader* header, const uint8_t* payload, uint16_t length,
                                            const AudioPayloadSpecifics& specifics, bool isRed) {
  const int8_t pt = static_cast<int8_t>(header->payloadType);
  const bool telephoneEvent = IsTelephoneEventType(pt);
  if (length == 0) return 0;
  {
    ScopedLock guard(audioLock_);
    if (telephoneEvent) {
      if (length % 4 != 0) return -1;
      std::vector<uint8_t> started, ended;
      // A block is four bytes and at most ten are read: 48 bytes hold 12 blocks, of which the last
      // two are ignored.
      const int blocks = length / 4 < kMaxEventBlocks ? length / 4 : kMaxEventBlocks;
      for (int i = 0; i < blocks; ++i) {
        const uint8_t code = payload[4 * i];
        const bool end = (payload[4 * i + 1] & 0x80) != 0;
        const bool active = activeEvents_.count(code) != 0;
        // Only a change of state counts, so repeated packets report a key once: code 5 with second
        // bytes 0x0A, 0x0A, 0x8A, 0x8A gives one start and one end.
        if (active && end) {
          activeEvents_.erase(code);
          ended.push_back(code);
        } else if (!active && !end) {
          activeEvents_.insert(code);
          started.push_back(code);
        }
      }
      // The callbacks run under the lock, so a callback replaced by SetAudioFeedbackCallback is no
      // longer in use once that call returns.
      if (telephoneEvent_ && audioFeedback_) {
        for (uint8_t code : started) audioFeedback_->OnReceivedTelephoneEvent(audioId_, code, false);
        if (detectEndOfTone_)
          for (uint8_t code : ended) audioFeedback_->OnReceivedTelephoneEvent(audioId_, code, true);
      }
    }
  }
  if (!telephoneEvent) lastFrequency_ = specifics.frequency;

  uint32_t cngFrequency = 0;
  if (IsComfortNoiseType(pt, cngFrequency)) {
    header->type.audio.isCNG = true;
    header->frameType = kAudioFrameCN;
  } else {
    header->type.audio.isCNG = false;
    header->frameType = kAudioFrameSpeech;
  }

  if (telephoneEvent) {
    if (!forwardToDecoder_) return 0;
    ScopedLock guard(audioLock_);
    // Only DTMF keys (0..15) go to the decoder.
    if (!activeEvents_.empty() && *activeEvents_.begin() > 15) return 0;
  }

  if (isRed && !(payload[0] & 0x80)) {
    // A RED payload holding only its primary block.
    header->payloadType = payload[0];
    return DeliverPayload(payload + 1, static_cast<uint16_t>(length - 1), header);
  }
  header->type.audio.channel = specifics.channels;
  return DeliverPayload(payload, length, header);
}

}  // namespace vox
