// One 10 ms block of 16-bit PCM from one rate to another, for the audio
// coding module's send and receive paths. Calls on one object are atomic.
#pragma once
#include <cstdint>

#include "engine/coding/signal/resampler.h"

namespace vox {

class CriticalSection;

class ACMResampler {
 public:
  ACMResampler();
  ~ACMResampler();
  ACMResampler(const ACMResampler&) = delete;
  ACMResampler& operator=(const ACMResampler&) = delete;

  // Samples per channel written to out, or -1. out must hold 480 samples per
  // channel (10 ms at 48 kHz).
  int16_t Resample10Msec(const int16_t* in, int32_t inFreqHz, int16_t* out, int32_t outFreqHz, uint8_t numChannels);

 private:
  Resampler resampler_;
  CriticalSection* resamplerLock_;
};

}  // namespace vox
