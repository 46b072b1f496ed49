// 10 ms block resampling under a lock.
#include "engine/coding/acm_resampler.h"

#include <cstring>

#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {

// Converts one 10 ms block of interleaved 16-bit samples from one rate to another, holding the
// lock for the whole call because resampler_ is shared by all callers. Equal rates are a plain
// copy; otherwise the resampler is first reset if the format changed and then fed the block.
ACMResampler::ACMResampler() : resamplerLock_(CriticalSection::Create()) {}

ACMResampler::~ACMResampler() { delete resamplerLock_; }

int16_t ACMResampler::Resample10Msec(const int16_t* in, int32_t inFreqHz, int16_t* out, int32_t outFreqHz,
                                     uint8_t numChannels) {
  ScopedLock lock(resamplerLock_);
  if (in == nullptr || out == nullptr || inFreqHz <= 0 || numChannels == 0) return -1;
  const int32_t inLength = inFreqHz / 100;
  if (inFreqHz == outFreqHz) {
    std::memcpy(out, in, static_cast<size_t>(inFreqHz) * numChannels / 100 * sizeof(int16_t));
    return static_cast<int16_t>(inLength);
  }
  if (resampler_.ResetIfNeeded(inFreqHz, outFreqHz, numChannels == 1 ? Resampler::kMono : Resampler::kStereo) != 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, 0, "Error in reset of resampler");
    return -1;
  }
  int outLength = 0;
  if (resampler_.Push(in, numChannels * inLength, out, numChannels * 480, outLength) != 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, 0, "Error in resampler: resampler.Push");
    return -1;
  }
  // Push counts the samples of all channels together, so 960 stereo samples are returned as 480.
  return static_cast<int16_t>(outLength / numChannels);
}

}  // namespace vox
