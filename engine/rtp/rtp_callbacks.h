// Callbacks and records that the RTP senders share with their owner.
#pragma once
#include <cstdint>

#include "engine/voice/rtp_receive_callbacks.h"

namespace vox {

enum RtpVideoCodecType : int32_t {
  kRtpGenericVideo = 0,
  kRtpFecVideo = 10,
  kRtpVp8Video = 11,
};

// One entry of a send or receive payload registry.
struct Payload {
  struct Video {
    RtpVideoCodecType videoCodecType;
    uint32_t maxRate;
  };
  char name[32];
  bool audio;
  union {
    struct {
      uint32_t frequency;
      uint8_t channels;
      uint32_t rate;
    } audio;
    Video video;
  } typeSpecific;
};

}  // namespace vox
