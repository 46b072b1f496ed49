// Costs of the wait core, handle lookups, the clock and SRW locks.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <plat/clock.h>
#include <plat/condvar.h>
#include <plat/handles.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <thread>

#include "platform/base/kernel_internal.h"

namespace {

void BM_GetTickCount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetTickCount());
}
BENCHMARK(BM_GetTickCount);

void BM_QueryPerformanceCounter(benchmark::State& state) {
  LARGE_INTEGER v;
  for (auto _ : state) {
    QueryPerformanceCounter(&v);
    benchmark::DoNotOptimize(v.QuadPart);
  }
}
BENCHMARK(BM_QueryPerformanceCounter);

void BM_SetEventNoWaiter(benchmark::State& state) {
  // Nobody waits, so after the first SetEvent the event simply stays signalled. Each thread has
  // its own event, so the threads do not compete for one object.
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) SetEvent(ev);
  CloseHandle(ev);
}
BENCHMARK(BM_SetEventNoWaiter)->Threads(1)->Threads(4);

void BM_WaitSignalledManualEvent(benchmark::State& state) {
  static HANDLE ev = nullptr;
  // Thread 0 makes the event for all threads. This works because the library holds the threads at
  // the start of the timed loop until all have arrived, and again at its end, so nobody uses the
  // handle before it exists or after it is closed.
  if (state.thread_index() == 0) ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(ev, 0));
  if (state.thread_index() == 0) CloseHandle(ev);
}
BENCHMARK(BM_WaitSignalledManualEvent)->Threads(1)->Threads(4);

void BM_WaitAnyOf8LastSignalled(benchmark::State& state) {
  HANDLE hs[8];
  for (auto& h : hs) h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Only the last of the eight is signalled, so the wait has to get past seven unsignalled events.
  // Manual reset keeps it signalled for the next iteration.
  SetEvent(hs[7]);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForMultipleObjects(8, hs, FALSE, 0));
  for (auto& h : hs) CloseHandle(h);
}
BENCHMARK(BM_WaitAnyOf8LastSignalled);

// Round trip between two threads through two auto-reset events.
void BM_EventPingPong(benchmark::State& state) {
  // Auto-reset events let one waiter through and clear themselves, so neither side has to reset
  // anything between rounds.
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 && !stop.load()) SetEvent(pong);
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  // stop must be set before the last ping: the peer then wakes, sees it and leaves. The other way
  // round, the peer could answer, wait again and never return, and join would hang.
  stop = true;
  SetEvent(ping);
  peer.join();
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

// One wait per 1 ms period on an auto-reset event set at each boundary,
// the way an audio thread waits for its device period: by the timer service
// (a periodic timeSetEvent setting the event: its thread wakes, then the
// waiter) or by the waiter itself (PeriodSignal: one wake-up per period).
// Counters: process CPU time and context switches per period.
void PeriodEvent(benchmark::State& state, bool byWaiter) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  plat::wait::PeriodSignal sig;
  // Stays 0 when the waiter does the timing, which skips timeKillEvent below. On the other path
  // the callback argument is really the event handle, as TIME_CALLBACK_EVENT_SET tells
  // timeSetEvent.
  UINT timer = 0;
  if (byWaiter)
    sig.Start(ev, plat::clock::NowNs() + 1000000, 1000000, nullptr);
  else
    timer = timeSetEvent(1, 0, reinterpret_cast<LPTIMECALLBACK>(ev), 0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  WaitForSingleObject(ev, 1000);  // past the first boundary, timer thread started
  rusage r0{}, r1{};
  timespec c0{}, c1{};
  // Both readings cover the whole process, so the timer service's thread is charged as well as the
  // waiter.
  getrusage(RUSAGE_SELF, &r0);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  int64_t periods = 0;
  for (auto _ : state) {
    // The one-second limit keeps a lost signal from hanging the run, though a wait that times out
    // is still counted as a period.
    WaitForSingleObject(ev, 1000);
    ++periods;
  }
  // Read before the timer is stopped, so that the shutdown is not part of the figures.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  getrusage(RUSAGE_SELF, &r1);
  // Whatever sets the event is stopped before the handle is closed.
  if (timer) timeKillEvent(timer);
  sig.Stop();
  CloseHandle(ev);
  const double n = periods > 0 ? static_cast<double>(periods) : 1.0;
  // The nanosecond difference may be negative and still add up: from 1.9 s to 2.1 s is 1000000 -
  // 800000 = 200000 microseconds.
  const double cpuUs = static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e6 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e3;
  state.counters["cpu_us_per_period"] = cpuUs / n;
  state.counters["switches_per_period"] =
      static_cast<double>((r1.ru_nvcsw - r0.ru_nvcsw) + (r1.ru_nivcsw - r0.ru_nivcsw)) / n;
}
void BM_PeriodEventByTimerService(benchmark::State& state) { PeriodEvent(state, false); }
void BM_PeriodEventByWaiter(benchmark::State& state) { PeriodEvent(state, true); }
BENCHMARK(BM_PeriodEventByTimerService)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_PeriodEventByWaiter)->Iterations(2000)->UseRealTime();

void BM_MutexUncontended(benchmark::State& state) {
  // Created unowned, so the wait in each iteration takes the mutex and the release gives it back
  // completely.
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  for (auto _ : state) {
    WaitForSingleObject(m, INFINITE);
    ReleaseMutex(m);
  }
  CloseHandle(m);
}
BENCHMARK(BM_MutexUncontended);

void BM_HandleLookup(benchmark::State& state) {
  static HANDLE ev = nullptr;
  // Thread 0 makes and closes the one handle that all threads look up, as in
  // BM_WaitSignalledManualEvent.
  if (state.thread_index() == 0) ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(plat::LookupHandle(ev));
  if (state.thread_index() == 0) CloseHandle(ev);
}
BENCHMARK(BM_HandleLookup)->Threads(1)->Threads(8);

void BM_SrwExclusiveUncontended(benchmark::State& state) {
  SRWLOCK l = SRWLOCK_INIT;
  for (auto _ : state) {
    AcquireSRWLockExclusive(&l);
    ReleaseSRWLockExclusive(&l);
  }
}
BENCHMARK(BM_SrwExclusiveUncontended);

void BM_SrwSharedContended(benchmark::State& state) {
  // Static, so all threads share one lock. Shared holders do not exclude each other, so the cost
  // measured is that of updating the same lock word.
  static SRWLOCK l = SRWLOCK_INIT;
  for (auto _ : state) {
    AcquireSRWLockShared(&l);
    ReleaseSRWLockShared(&l);
  }
}
BENCHMARK(BM_SrwSharedContended)->Threads(1)->Threads(4);

void BM_CreateCloseEvent(benchmark::State& state) {
  for (auto _ : state) CloseHandle(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}
BENCHMARK(BM_CreateCloseEvent);

}  // namespace
