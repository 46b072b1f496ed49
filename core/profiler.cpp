// Profiler: laps and clock readings on the performance counter.
#include "core/profiler.h"

#include "core/heap.h"
#include "core/log.h"

#include <plat/clock.h>
#include <plat/heap.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Measures elapsed seconds on the performance counter and keeps statistics of the laps that agree
// with the tick count. Reset, lap and clock readings enter the profiler's critical section through
// Hold, which leaves it again on every return path; ResetLocked and PendingRestart expect it to be
// held already. QORProfilerInit has to run first, because it makes the lock and the average that
// the others use. One heap-allocated global instance serves the start-up log line.
struct Hold {
  explicit Hold(CRITICAL_SECTION* s) : s_(s) { EnterCriticalSection(s_); }
  ~Hold() { LeaveCriticalSection(s_); }
  CRITICAL_SECTION* s_;
};

LONGLONG Counter() {
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
  return v.QuadPart;
}
LONGLONG Frequency() {
  LARGE_INTEGER v;
  QueryPerformanceFrequency(&v);
  // A frequency of 0 becomes 1, so the divisions by it stay defined.
  return v.QuadPart ? v.QuadPart : 1;
}

void ResetLocked(QORProfiler* p) {
  p->mark = Counter();
  p->markTick = p->startTick = GetTickCount();
  MovingAverageReset(&p->average);
  p->lastLap = p->lapCount = p->lapTotal = 0;
  p->restartPending = p->autoRestart;
}

void PendingRestart(QORProfiler* p) {
  if (p->restartPending) {
    ResetLocked(p);
    // Cleared after the reset, because ResetLocked sets the flag again when autoRestart is on;
    // otherwise every reading would restart the profiler.
    p->restartPending = 0;
  }
}

QORProfiler* g_global = nullptr;

}  // namespace

void QORProfilerInit(QORProfiler* profiler, const char* name) {
  std::memset(profiler->name, 0, sizeof profiler->name);
  if (name) std::strncpy(profiler->name, name, sizeof profiler->name - 1);
  profiler->autoRestart = 0;
  profiler->lock = static_cast<CRITICAL_SECTION*>(HeapAllocZero(sizeof(CRITICAL_SECTION)));
  InitializeCriticalSection(profiler->lock);
  MovingAverageInit(&profiler->average, 25);
  // Comes last, since the reset enters the lock, clears the average and copies autoRestart.
  QORProfilerReset(profiler);
}

void QORProfilerReset(QORProfiler* profiler) {
  Hold h(profiler->lock);
  ResetLocked(profiler);
}

double QORProfilerLap(QORProfiler* profiler, BOOL newMark) {
  Hold h(profiler->lock);
  PendingRestart(profiler);
  LONGLONG now = Counter();
  profiler->frequency = Frequency();
  double lap = static_cast<double>(now - profiler->mark) / static_cast<double>(profiler->frequency);
  DWORD tick = GetTickCount();
  // Unsigned difference: a wrapped tick count still gives the true span.
  DWORD elapsed = tick - profiler->markTick;
  // Whole milliseconds are compared: a lap of 2.3456 s gives 2345, and against 2340 elapsed ticks
  // it is recorded; against 1800 the gap is 545 and the totals stay as they were.
  double lapMs = std::trunc(lap * 1000.0);
  if (std::fabs(lapMs - static_cast<double>(elapsed)) <= 500.0) {
    profiler->lapTotal += lap;
    profiler->lapCount += 1;
    MovingAverageAdd(&profiler->average, lap);
    profiler->lastLap = lap;
  }
  if (newMark) {
    // Reuses the reading that ended this lap, so consecutive laps leave no counter time unmeasured
    // between them.
    profiler->mark = now;
    profiler->markTick = GetTickCount();
  }
  return lap;
}

double QORProfilerNow(QORProfiler* profiler) {
  Hold h(profiler->lock);
  PendingRestart(profiler);
  profiler->frequency = Frequency();
  return static_cast<double>(Counter()) / static_cast<double>(profiler->frequency);
}

void QORProfilerFree(QORProfiler* profiler) {
  if (profiler->lock) {
    DeleteCriticalSection(profiler->lock);
    HeapFree(GetProcessHeap(), 0, profiler->lock);
    profiler->lock = nullptr;
  }
  MovingAverageFree(&profiler->average);
}

QORProfiler* QORGlobalProfiler() { return g_global; }

void QORProfilerGlobalInit() {
  if (g_global) return;
  auto* p = static_cast<QORProfiler*>(HeapAllocZero(sizeof(QORProfiler)));
  QORProfilerInit(p, "QORHS");
  g_global = p;
}

void QORProfilerGlobalFree() {
  QORProfiler* p = g_global;
  // Cleared before the block is freed, so QORGlobalProfiler no longer hands out the old pointer.
  g_global = nullptr;
  if (!p) return;
  QORProfilerFree(p);
  HeapFree(GetProcessHeap(), 0, p);
}

void LogApplicationReady(const char* applicationName) {
  double lap = g_global ? QORProfilerLap(g_global, 0) : 0.0;
  LogPrint("*** %s initialized in %.03f seconds", applicationName ? applicationName : "", lap);
}
