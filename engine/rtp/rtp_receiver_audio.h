// Audio half of the RTP receiver: telephone events (RFC 4733), comfort-noise
// payload types, single-block RED (RFC 2198) and delivery of audio payloads.
#pragma once
#include <atomic>
#include <cstdint>
#include <set>

#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_header.h"

namespace vox {

class CriticalSection;

struct AudioPayloadSpecifics {
  uint32_t frequency = 0;
  uint8_t channels = 1;
  uint32_t rate = 0;
};

class RTPReceiverAudio {
 public:
  explicit RTPReceiverAudio(int32_t id);
  virtual ~RTPReceiverAudio();
  virtual int32_t ClearStatistics() = 0;
  virtual int32_t DeliverPayload(const uint8_t* payload, uint16_t length, const RTPHeader* header) = 0;

  // Null when a comfort-noise name comes with a rate other than 8, 16, 32 or 48 kHz.
  bool CreateAudioPayload(const char* name, int8_t payloadType, uint32_t frequency, uint8_t channels, uint32_t rate,
                          Payload& out);
  int32_t SetTelephoneEventStatus(bool on, bool forwardToDecoder, bool detectEndOfTone);
  bool TelephoneEvent() const { return telephoneEvent_; }
  bool TelephoneEventForwardToDecoder() const { return forwardToDecoder_; }
  int32_t SetAudioFeedbackCallback(RtpAudioFeedbackCallback* callback);
  bool IsTelephoneEventType(int8_t payloadType) const;
  // Also clears the receive statistics when the comfort-noise rate changes.
  bool IsComfortNoiseType(int8_t payloadType, uint32_t& frequency);
  uint32_t ClockRate() const { return lastFrequency_; }
  int32_t ParseAudioPayload(RTPHeader* header, const uint8_t* payload, uint16_t length,
                            const AudioPayloadSpecifics& specifics, bool isRed);

 private:
  int32_t audioId_;
  // Set from API threads and read on the packet path: atomics.
  std::atomic<uint32_t> lastFrequency_{8000};
  std::atomic<bool> telephoneEvent_{false};
  std::atomic<bool> forwardToDecoder_{false};
  std::atomic<bool> detectEndOfTone_{false};
  std::atomic<int8_t> telephoneEventPayloadType_{-1};
  std::atomic<int8_t> cngPayloadTypes_[4] = {-1, -1, -1, -1};  // 8, 16, 32, 48 kHz
  std::atomic<int8_t> lastCngPayloadType_{-1};
  std::set<uint8_t> activeEvents_;
  CriticalSection* audioLock_;
  RtpAudioFeedbackCallback* audioFeedback_ = nullptr;
};

}  // namespace vox
