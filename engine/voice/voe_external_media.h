// External media interface of the engine: a host's VoEMediaProcess sees
// each 10 ms block of one channel's recording or playout side.
#pragma once
#include <cstdint>

#include "engine/voice/voe_callbacks.h"

namespace vox {

class VoiceEngine;

class VoEExternalMedia {
 public:
  // Null for a null engine; otherwise adds one reference to the engine,
  // dropped again by Release.
  static VoEExternalMedia* GetInterface(VoiceEngine* voiceEngine);

  virtual int32_t Release() = 0;
  // type: kPlaybackPerChannel or kRecordingPerChannel.
  virtual int32_t RegisterExternalMediaProcessing(int32_t channel, int32_t type, VoEMediaProcess& processObject) = 0;
  virtual int32_t DeRegisterExternalMediaProcessing(int32_t channel, int32_t type) = 0;

 protected:
  virtual ~VoEExternalMedia() = default;
};

}  // namespace vox
