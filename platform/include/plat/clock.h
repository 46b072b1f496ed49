// The platform clock, system time and multimedia timers.
//
// Every reading comes from one 64-bit nanosecond counter (CLOCK_MONOTONIC, or
// the virtual clock a test installs, plat/testing/clock.h), so tick counts,
// performance counters, time-outs and timers agree with each other.
#pragma once
#include <plat/types.h>

#include <cstdint>

// Milliseconds, 32-bit: wraps at 2^32. The environment variable
// QORHS_TICK_START (decimal or 0x hex) sets the value at process start.
DWORD GetTickCount();
// Same counter, 64-bit: never wraps.
ULONGLONG GetTickCount64();
// Same value as GetTickCount.
DWORD timeGetTime();
// In 100 ns units of the same counter.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
// Always 10,000,000.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq);

// UTC from CLOCK_REALTIME, or the virtual clock's own wall time.
void GetSystemTimeAsFileTime(FILETIME* ft);
void GetSystemTime(SYSTEMTIME* st);
// Local time under TZ (localtime_r).
void GetLocalTime(SYSTEMTIME* st);
// Invalid fields fail with 87; wDayOfWeek is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
// Values of 2^63 and above fail with 87; wDayOfWeek is computed.
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
// Uses the TZ offset in force at that instant.
BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local);
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// Multimedia timers.
using MMRESULT = UINT;
#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u
#define MMSYSERR_INVALPARAM 11u
#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u
#define TIME_CALLBACK_FUNCTION 0x0000u
#define TIME_CALLBACK_EVENT_SET 0x0010u
#define TIME_CALLBACK_EVENT_PULSE 0x0020u
#define TIME_KILL_SYNCHRONOUS 0x0100u
struct TIMECAPS {
  UINT wPeriodMin;
  UINT wPeriodMax;
};
using LPTIMECAPS = TIMECAPS*;
using LPTIMECALLBACK = void (*)(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2);

// Succeed and do nothing: timers are always millisecond-accurate.
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);
// {1, 1000000}; a size other than sizeof(TIMECAPS) fails with TIMERR_NOCANDO.
MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size);
// Callbacks run on the platform's timer-service thread. With
// TIME_CALLBACK_EVENT_SET/PULSE, `callback` is an event HANDLE cast to the
// callback type. Periodic deadlines are start + k x delay; when the service
// is late by more than one period the missed ticks are skipped, never fired
// in a burst. Delay outside 1..1000000 returns 0. The id is never 0.
MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags);
// Unknown id: MMSYSERR_INVALPARAM. With TIME_KILL_SYNCHRONOUS given at
// creation, waits for a running callback unless called from the callback.
MMRESULT timeKillEvent(UINT id);

// Platform-internal clock interface for other platform code (its timer
// service: platform/base/timer_internal.h).
namespace plat::clock {

constexpr uint64_t kNever = UINT64_MAX;

// The platform counter in nanoseconds.
uint64_t NowNs();
// Deadline ms from now on the platform clock; kNever for INFINITE.
uint64_t DeadlineAfterMs(DWORD ms);
uint64_t DeadlineAfterNs(uint64_t ns);
// Milliseconds left until the deadline (rounded up; INFINITE for kNever).
DWORD MsUntil(uint64_t deadline);

// A condition variable keyed by an address, measured on the platform clock
// (the virtual clock ends its time-outs). `unlock`/`relock` release and take
// the caller's lock around the park. Returns true when notified, false on
// time-out; spurious wake-ups do not happen, but callers re-check anyway.
bool WaitKeyedRaw(const void* key, uint64_t deadline, void (*unlock)(void*), void (*relock)(void*), void* lock);
template <class Lock>
bool WaitKeyed(const void* key, Lock& lk, uint64_t deadline) {
  return WaitKeyedRaw(
      key, deadline, [](void* l) { static_cast<Lock*>(l)->unlock(); }, [](void* l) { static_cast<Lock*>(l)->lock(); },
      &lk);
}
// Wakes the oldest waiter on key (all = false) or every waiter. Returns the number woken.
size_t NotifyKeyed(const void* key, bool all);
// Blocks until the deadline on the platform clock (counts as blocked for the
// virtual clock). Not a suspension point.
void SleepUntil(uint64_t deadline);

}  // namespace plat::clock
