// Test hook: the virtual platform clock. For tests only.
//
// Installing a VirtualClock replaces the platform clock for the whole process
// until it goes out of scope. Finite waits, Sleep, keyed waits and the timer
// service then measure time on it: Advance moves time and returns after every
// timer callback due by the new time has run and every expired wait has been
// woken and left its wait.
#pragma once
#include <plat/types.h>

#include <cstdint>

namespace plat::testing {

class VirtualClock {
 public:
  // Installs the clock at the given tick count (ms). Only one may be
  // installed at a time.
  explicit VirtualClock(uint64_t start_tick_ms = 1000);
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  // Jumps the tick count to `tick_ms` (e.g. 0xFFFFFFF0). Pending time-outs
  // and timers keep the time they had left; nothing expires.
  void Set(uint64_t tick_ms);
  // Moves time forward, stopping at every deadline on the way so that timers
  // and waits run in order.
  void Advance(uint64_t ms);
  void AdvanceUs(uint64_t us);
  // Moves time to the earliest pending deadline; false when there is none.
  bool AdvanceToNextDeadline();
  // Sets the wall time (GetSystemTimeAsFileTime); it advances with the clock.
  void SetWallTime(const FILETIME& ft);
  // Returns once at least n threads are blocked on the clock (platform waits,
  // sleeps, keyed waits, suspensions; the timer-service thread is not
  // counted). False when that does not happen within real_timeout_ms.
  bool WaitForBlocked(unsigned n, unsigned real_timeout_ms = 30000);
  // Threads currently blocked on the clock.
  unsigned Blocked() const;
  // With this set, Sleep(ms) on any thread moves the clock itself by ms.
  void set_sleep_advances(bool on);

  uint64_t NowNs() const;
};

}  // namespace plat::testing
