// QORProfiler: a stopwatch on the performance counter. It measures laps since
// its last mark, keeps the total and count of plausible laps with a moving
// average over the last 25, and reads its clock.
#pragma once
#include "core/movingaverage.h"

#include <plat/sync.h>
#include <plat/types.h>

constexpr int kProfilerNameSize = 512;

struct QORProfiler {
  char name[kProfilerNameSize];
  LONG autoRestart;      // when set, a reset leaves a restart pending
  LONG restartPending;   // the next lap or clock reading resets first
  LONGLONG mark;         // performance counter at the last mark
  LONGLONG frequency;    // read again at every lap and clock reading
  double lastLap;        // seconds of the last accepted lap
  double lapCount;
  double lapTotal;
  MovingAverage average;  // accepted laps, 25 values
  DWORD markTick;        // GetTickCount at the last mark
  DWORD startTick;       // GetTickCount at the last reset
  CRITICAL_SECTION* lock;
};

// Copies the name (cut to 511 characters), clears auto-restart, makes the
// lock and the moving average, and resets.
void QORProfilerInit(QORProfiler* profiler, const char* name);
void QORProfilerReset(QORProfiler* profiler);
// Seconds since the mark. A lap that disagrees with GetTickCount by more than
// 500 ms is returned but not recorded. newMark moves the mark to now.
double QORProfilerLap(QORProfiler* profiler, BOOL newMark);
// The clock in seconds.
double QORProfilerNow(QORProfiler* profiler);
void QORProfilerFree(QORProfiler* profiler);

// The global profiler made at start-up; its first lap tells how long the
// application took to become ready. Null until QORProfilerGlobalInit.
QORProfiler* QORGlobalProfiler();
void QORProfilerGlobalInit();
void QORProfilerGlobalFree();
// Logs "*** %s initialized in %.03f seconds" with the application name and
// the lap of the global profiler (the mark stays).
void LogApplicationReady(const char* applicationName);
