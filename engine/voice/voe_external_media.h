// External media interface of the engine: a host's VoEMediaProcess sees
// each 10 ms block of one channel's or the mixed recording or playout, and
// the host may take the place of the audio device, pushing recorded audio
// in and pulling playout audio out.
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
  // type: kPlaybackPerChannel and kRecordingPerChannel on the channel,
  // kPlaybackAllChannelsMixed on the output mixer, kRecordingAllChannelsMixed
  // and kRecordingPreprocessing on the transmit mixer (channel unused).
  virtual int32_t RegisterExternalMediaProcessing(int32_t channel, int32_t type, VoEMediaProcess& processObject) = 0;
  virtual int32_t DeRegisterExternalMediaProcessing(int32_t channel, int32_t type) = 0;
  // Refused while the device records (or plays).
  virtual int32_t SetExternalRecordingStatus(bool enable) = 0;
  virtual int32_t SetExternalPlayoutStatus(bool enable) = 0;
  // Whole 10 ms blocks of mono audio at 16000, 32000, 44000 or 48000 Hz.
  virtual int32_t ExternalRecordingInsertData(const int16_t* speechData10ms, int32_t lengthSamples,
                                              int32_t samplingFreqHz, int32_t current_delay_ms) = 0;
  // 10 ms of the mixed playout in mono; speechData10ms has room for 480
  // samples.
  virtual int32_t ExternalPlayoutGetData(int16_t* speechData10ms, int32_t samplingFreqHz, int32_t current_delay_ms,
                                         int32_t& lengthSamples) = 0;

 protected:
  virtual ~VoEExternalMedia() = default;
};

}  // namespace vox
