// Callbacks and records that the RTP senders share with their owner.
#pragma once
#include <cstdint>

namespace vox {

// Told by the audio sender when it starts sending a telephone event.
class RtpAudioFeedbackCallback {
 public:
  virtual void OnReceivedTelephoneEvent(int32_t id, uint8_t event, bool endOfEvent) = 0;
  virtual void OnPlayTelephoneEvent(int32_t id, uint8_t event, uint16_t lengthMs, uint8_t volume) = 0;

 protected:
  virtual ~RtpAudioFeedbackCallback() = default;
};

enum RtpVideoCodecType : int32_t {
  kRtpGenericVideo = 0,
  kRtpVp8Video = 11,
};

// One entry of a send or receive payload registry.
struct Payload {
  char name[32];
  bool audio;
  union {
    struct {
      uint32_t frequency;
      uint8_t channels;
      uint32_t rate;
    } audio;
    struct {
      RtpVideoCodecType videoCodecType;
      uint32_t maxRate;
    } video;
  } typeSpecific;
};

}  // namespace vox
