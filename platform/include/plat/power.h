// Power events: the platform sends WM_POWERBROADCAST with
// PBT_APMRESUMEAUTOMATIC to every top-level window of the process when the
// machine has resumed from sleep. Linux tells a resume by the boot-time
// clock (which counts the time suspended) moving ahead of the monotonic
// clock (which does not); a watcher thread compares them once a second.
//
// $QORHS_SLEEP_FILE names a file whose number of seconds is added to the
// boot-time clock as the watcher reads it: writing a larger number there is a
// resume from a sleep of that many seconds, as a test drives it.
#pragma once
#include <plat/types.h>

#include <cstdint>

namespace plat::power {

// Tells a resume from two clock readings at a time (in nanoseconds).
class ResumeDetector {
 public:
  // A gap that grows by more than thresholdNs between two looks is a sleep.
  explicit ResumeDetector(uint64_t thresholdNs = 2000000000ull) : threshold_(thresholdNs) {}
  // True when the boot-time clock gained more than the threshold on the
  // monotonic clock since the previous look (the first look only starts).
  bool Check(uint64_t boottimeNs, uint64_t monotonicNs);

 private:
  uint64_t threshold_;
  bool primed_ = false;
  int64_t gap_ = 0;
};

// Sends WM_POWERBROADCAST (PBT_APMRESUMEAUTOMATIC, 0) to every top-level
// window without waiting (SendNotifyMessageA to HWND_BROADCAST).
void BroadcastResume();

// Starts the watcher thread (once; later calls do nothing) and stops it.
void StartResumeWatch();
void StopResumeWatch();

}  // namespace plat::power
