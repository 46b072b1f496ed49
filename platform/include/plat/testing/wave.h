// Test hooks of the wave face. For tests only.
#pragma once
#include <plat/wave.h>

#include <string>

namespace plat::testing {

// Positions of devices opened on the endpoint from now on wrap at 2^bits
// (1..32; 32 is the default).
void SetPositionWrapBits(const std::string& endpointId, unsigned bits);

// While the object lives, the next `count` calls of the named function
// ("waveOutWrite", "waveInAddBuffer") answer `error`; "waveOutMessage" makes
// the function-instance id queries fail with `error`. count 0: every call.
class ScopedWaveFailure {
 public:
  ScopedWaveFailure(const std::string& function, MMRESULT error, unsigned count = 0);
  ~ScopedWaveFailure();
  ScopedWaveFailure(const ScopedWaveFailure&) = delete;
  ScopedWaveFailure& operator=(const ScopedWaveFailure&) = delete;

 private:
  std::string function_;
};

// While the object lives, waveOutGetDevCaps reports these support flags
// (WAVECAPS_*) for the endpoint's device instead of VOLUME | LRVOLUME.
class ScopedWaveOutSupport {
 public:
  ScopedWaveOutSupport(const std::string& endpointId, DWORD support);
  ~ScopedWaveOutSupport();
  ScopedWaveOutSupport(const ScopedWaveOutSupport&) = delete;
  ScopedWaveOutSupport& operator=(const ScopedWaveOutSupport&) = delete;

 private:
  std::string endpoint_;
};

// Input frames dropped on the device because no header was queued.
uint64_t WaveInDropped(HWAVEIN h);

}  // namespace plat::testing
