// Settings record of one video codec: copied whole by the RTP/RTCP module,
// the codec database and the VP8 and I420 codecs.
#pragma once
#include <cstdint>

namespace vox {

enum VideoCodecType : int32_t {
  kVideoCodecVP8 = 0,
  kVideoCodecI420 = 1,
  kVideoCodecUnknown = 4,  // no video send payload
};

// VP8 settings of a codec record.
struct VideoCodecVP8 {
  bool lossIndicationOn;
  bool feedbackModeOn;  // reference picture selection from receiver feedback
  int32_t complexity;   // 0 normal, 1 high, 2 higher, 3 max
  int32_t resilience;   // 0 off, 1 resilient stream, 2 resilient frames
  uint8_t numberOfTemporalLayers;  // 1 to 4
  bool denoisingOn;
  bool errorConcealmentOn;  // decoder error concealment
  bool automaticResizeOn;
  bool frameDroppingOn;
};

enum VideoCodecComplexity : int32_t {
  kComplexityNormal = 0,
  kComplexityHigh = 1,
  kComplexityHigher = 2,
  kComplexityMax = 3,
};

enum VP8ResilienceMode : int32_t {
  kResilienceOff = 0,
  kResilientStream = 1,
  kResilientFrames = 2,
};

union VideoCodecUnion {
  VideoCodecVP8 VP8;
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
  VideoCodecUnion codecSpecific = {};
  uint32_t qpMax = 0;
  uint8_t numberOfSimulcastStreams = 0;
  SimulcastStream simulcastStream[kMaxSimulcastStreams];
};

}  // namespace vox
