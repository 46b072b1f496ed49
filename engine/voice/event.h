// Auto-reset event of the media engine, optionally signalled by a timer on
// the platform clock.
#pragma once
#include <plat/types.h>
#include <plat/wait.h>

#include <cstdint>

namespace vox {

enum EventTypeWrapper { kEventSignaled = 1, kEventError = 2, kEventTimeout = 3 };

// Wait time that never ends.
constexpr uint32_t kEventInfinite = 0xFFFFFFFFu;

class Event {
 public:
  // A new event, not signalled, or null.
  static Event* Create();
  // Also stops a running timer, so that no timer signals a closed handle.
  virtual ~Event();
  virtual bool Set();
  virtual bool Reset();
  // 1 signalled (the event is cleared again), 2 error, 3 time-out.
  virtual EventTypeWrapper Wait(uint32_t maxTimeMs);
  // Replaces a running timer. A periodic timer sets the event at every period
  // boundary, applied by the waiting thread itself, so no timer thread wakes
  // for it (boundaries that pass with nobody waiting leave the event set once);
  // a one-shot timer sets it once. True when the timer started.
  virtual bool StartTimer(bool periodic, uint32_t timeMs);
  virtual bool StopTimer();

 private:
  explicit Event(HANDLE handle) : event_(handle) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE event_;
  uint32_t timerId_ = 0;
  plat::EventPeriod period_;
};

}  // namespace vox
