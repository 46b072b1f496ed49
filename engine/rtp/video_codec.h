// Settings record of a video send codec, copied whole by the RTP/RTCP module.
#pragma once
#include <cstdint>

namespace vox {

enum VideoCodecType : int32_t {
  kVideoCodecVP8 = 0,
  kVideoCodecI420 = 1,
  kVideoCodecUnknown = 4,  // no video send payload
};

struct SimulcastStream {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t numberOfTemporalLayers = 0;
  uint32_t maxBitrate = 0;  // kbit/s
  uint32_t qpMax = 0;
};

struct VideoCodec {
  static constexpr int kMaxSimulcastStreams = 4;
  int32_t codecType = kVideoCodecUnknown;
  char plName[32] = {};
  uint8_t plType = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t startBitrate = 0;  // kbit/s
  uint32_t maxBitrate = 0;    // kbit/s
  uint32_t minBitrate = 0;    // kbit/s
  uint8_t maxFramerate = 0;
  uint8_t numberOfSimulcastStreams = 0;
  SimulcastStream simulcastStream[kMaxSimulcastStreams];
};

}  // namespace vox
