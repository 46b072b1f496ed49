// Internals shared by the clock, wait, thread and condition-variable code.
//
// One process-wide wait lock guards object states, waiter lists and the
// registry of threads blocked on the platform clock. A blocked thread parks on
// a futex word of its own registration; wakers set the word under the wait
// lock, so a wake is never lost between the last check and the park.
#pragma once
#include <plat/clock.h>
#include <plat/handles.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/base/kernel_internal.h"

namespace plat::detail {

// The process-wide wait lock (constant-initialised).
std::mutex& WaitLock();

// A thread blocked on the platform clock (a wait, a sleep, a keyed wait, a
// suspension). Lives on the blocked thread's stack.
struct ClockReg {
  std::atomic<uint32_t> permit{0};
  uint64_t deadline = clock::kNever;  // platform ns; kNever = no time-out
  // The caller's own time-out when `deadline` is earlier (a wait on an object
  // whose signal time is known: it wakes at that time and goes on waiting).
  uint64_t limit = clock::kNever;
  const void* key = nullptr;          // keyed waits: the key they wait on
  bool counted = true;                // counts for VirtualClock::WaitForBlocked
  bool blocked = false;               // parked and not yet woken
  bool linked = false;
  bool notified = false;              // keyed waits: woken by a notify
  ClockReg* prev = nullptr;
  ClockReg* next = nullptr;
};

// All with the wait lock held.
void RegisterClock(ClockReg* r, uint64_t deadline, bool counted);
void UnregisterClock(ClockReg* r);
void WakeLocked(ClockReg* r);
bool ExpiredLocked(const ClockReg* r);
// Parks until woken, or (real clock) until the deadline; the wait lock is
// released while parked and held again on return. Spurious returns happen:
// callers re-check their condition.
void ParkLocked(std::unique_lock<std::mutex>& lk, ClockReg* r);

// Moves the boundaries of running period signals when the clock is swapped
// (wait lock held; wait.cpp).
void RebaseSignalsLocked(uint64_t oldNow, uint64_t newNow);
// A platform time t on a clock that read oldNow, moved to one that reads
// newNow so that it keeps the time it had left (kNever stays).
inline uint64_t RebasedTime(uint64_t t, uint64_t oldNow, uint64_t newNow) {
  if (t == clock::kNever) return t;
  return newNow + (t > oldNow ? t - oldNow : 0);
}

// Virtual clock state used by Sleep.
bool VirtualInstalled();
bool VirtualSleepAdvances();
void VirtualAdvanceBy(uint64_t ns);

// Timer service hooks the virtual clock drives.
uint64_t TimersNextDue();
void TimersRunDue();
void TimersRebase(uint64_t oldNow, uint64_t newNow);

// Thread side, for the wait core.
DWORD CurrentTid();
// The calling thread's object (created on first use for threads the platform
// did not start).
std::shared_ptr<KernelObject> CurrentThreadObject();
std::shared_ptr<KernelObject> CurrentProcessObject();
// Releases every mutex thread tid still owns, marking it abandoned. Takes the wait lock.
void AbandonMutexesOf(DWORD tid);
// Parks while the calling thread's suspend count is above 0. Takes the wait lock.
void SuspendPointLocked(std::unique_lock<std::mutex>& lk);

}  // namespace plat::detail
