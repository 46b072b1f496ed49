// Audio packetising: marker bit, RED (RFC 2198), the audio-level header
// extension (RFC 6464) and telephone events (RFC 4733) from a queue.
#pragma once
#include <cstdint>

#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_header.h"

namespace vox {

class Clock;
class CriticalSection;
class FragmentationHeader;
class RTPSenderBase;

// Telephone events waiting to be sent, at most 20.
class TelephoneEventQueue {
 public:
  static constexpr int kCapacity = 20;
  TelephoneEventQueue();
  virtual ~TelephoneEventQueue();
  // -1 when 20 events wait.
  int32_t AddDTMF(uint8_t key, uint16_t durationMs, uint8_t level);
  bool PendingEvents() const;
  // Takes the oldest event; -1 when none waits.
  int32_t NextEvent(uint8_t* key, uint16_t* durationMs, uint8_t* level);

 private:
  CriticalSection* lock_;
  uint8_t keys_[kCapacity] = {};
  uint16_t durations_[kCapacity] = {};
  uint8_t levels_[kCapacity] = {};
  int count_ = 0;
};

class RTPSenderAudio : public TelephoneEventQueue {
 public:
  RTPSenderAudio(int32_t id, Clock* clock, RTPSenderBase* rtpSender);
  ~RTPSenderAudio() override;

  // "cn" records the comfort-noise type of its frequency; "telephone-event"
  // records the event payload type and makes no registry entry (*payload
  // stays null); every other name, "cn" included, gets a new *payload.
  int32_t RegisterAudioPayload(const char* name, int8_t payloadType, uint32_t frequency, uint8_t channels,
                               uint32_t rate, Payload** payload);
  // The send codec changed: telephone-event durations follow its RTP clock.
  void SetSendCodec(int8_t payloadType, const char* name, uint32_t frequency);
  uint32_t AudioFrequency() const;

  int32_t SendAudio(FrameType frameType, int8_t payloadType, uint32_t captureTimestamp, const uint8_t* data,
                    uint32_t size, const FragmentationHeader* fragmentation);

  int32_t SetAudioPacketSize(uint16_t packetSizeSamples);
  int32_t SetAudioLevelIndicationStatus(bool enable, uint8_t id);
  int32_t AudioLevelIndicationStatus(bool* enable, uint8_t* id) const;
  int32_t SetAudioLevel(uint8_t level);
  int32_t SetRED(int8_t payloadType);
  int32_t RED(int8_t* payloadType) const;
  int32_t RegisterAudioCallback(RtpAudioFeedbackCallback* callback);
  int32_t SendTelephoneEvent(uint8_t key, uint16_t durationMs, uint8_t level);
  bool SendTelephoneEventActive(int8_t* key) const;

 private:
  bool MarkerBit(FrameType frameType, int8_t payloadType);
  bool IsCngPayloadType(uint8_t payloadType) const;
  int32_t SendTelephoneEventPacket(bool ended, uint32_t timestamp, uint16_t duration, bool marker);
  uint32_t ToEventClock(uint32_t streamTicks) const;
  uint32_t ToStreamClock(uint32_t eventTicks) const;

  const int32_t id_;
  Clock* clock_;
  RTPSenderBase* rtpSender_;
  CriticalSection* audioFeedbackLock_;
  CriticalSection* sendAudioLock_;
  RtpAudioFeedbackCallback* audioFeedback_ = nullptr;

  uint32_t frequency_ = 8000;
  uint32_t dtmfFrequency_ = 8000;  // clock of the telephone-event payload type
  uint16_t packetSizeSamples_ = 160;
  bool dtmfEventIsOn_ = false;
  bool dtmfEventFirstPacketSent_ = false;
  uint8_t dtmfPayloadType_ = 255;
  uint32_t dtmfTimestamp_ = 0;
  uint8_t dtmfKey_ = 0;
  uint32_t dtmfLengthSamples_ = 0;
  uint8_t dtmfLevel_ = 0;
  int64_t dtmfTimeLastSent_ = 0;
  uint32_t dtmfTimestampLastSent_ = 0;
  int8_t redPayloadType_ = -1;
  bool inbandVADactive_ = false;
  uint8_t cngNBPayloadType_ = 255;
  uint8_t cngWBPayloadType_ = 255;
  uint8_t cngSWBPayloadType_ = 255;
  uint8_t cngFBPayloadType_ = 255;
  uint8_t lastPayloadType_ = 255;
  bool includeAudioLevelIndication_ = false;
  uint8_t audioLevelIndicationID_ = 0;
  uint8_t audioLevel_dBov_ = 0;
};

}  // namespace vox
