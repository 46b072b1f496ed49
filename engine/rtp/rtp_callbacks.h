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

// Forward error correction settings of a video stream (RFC 5109 ULPFEC).
enum FecMaskKind : int32_t { kFecMaskRandom = 0, kFecMaskBursty = 1 };
struct FecParameters {
  int32_t fecRate = 0;  // protection factor: FEC packets per media packet, Q8 (0..255)
  bool useUepProtection = false;
  int32_t maxFecFrames = 1;
  FecMaskKind fecMaskType = kFecMaskRandom;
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
