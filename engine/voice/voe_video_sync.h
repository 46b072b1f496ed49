// Video-sync and jitter-buffer statistics interfaces of the engine: the
// playout timing a video player needs for lip synchronisation, and a
// channel's jitter-buffer statistics.
#pragma once
#include <cstdint>

#include "engine/coding/acm_jbuf.h"

namespace vox {

class ModuleRtpRtcpImpl;
class VoiceEngine;

class VoEVideoSync {
 public:
  // Null for a null engine; otherwise adds one reference to the engine,
  // dropped again by Release.
  static VoEVideoSync* GetInterface(VoiceEngine* voiceEngine);

  virtual int32_t Release() = 0;
  // The audio device's playout buffer in ms.
  virtual int32_t GetPlayoutBufferSize(int32_t& bufferMs) = 0;
  virtual int32_t SetMinimumPlayoutDelay(int32_t channel, int32_t delayMs) = 0;
  virtual int32_t GetDelayEstimate(int32_t channel, int32_t& delayMs) = 0;
  virtual int32_t SetInitTimestamp(int32_t channel, uint32_t timestamp) = 0;
  virtual int32_t SetInitSequenceNumber(int32_t channel, int16_t sequenceNumber) = 0;
  virtual int32_t GetPlayoutTimestamp(int32_t channel, uint32_t& timestamp) = 0;
  virtual int32_t GetRtpRtcp(int32_t channel, ModuleRtpRtcpImpl*& rtpRtcpModule) = 0;

 protected:
  virtual ~VoEVideoSync() = default;
};

class VoEJbufStats {
 public:
  // Null for a null engine; otherwise adds one reference to the engine,
  // dropped again by Release.
  static VoEJbufStats* GetInterface(VoiceEngine* voiceEngine);

  virtual int32_t Release() = 0;
  virtual int32_t GetNetworkStatistics(int32_t channel, ACMNetworkStatistics& statistics) = 0;

 protected:
  virtual ~VoEJbufStats() = default;
};

}  // namespace vox
