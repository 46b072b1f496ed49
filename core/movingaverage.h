// Moving average over a ring of doubles (profiler, automatic level control).
#pragma once
#include <plat/sync.h>
#include <plat/types.h>

struct MovingAverage {
  CRITICAL_SECTION* lock;  // from the process heap
  double* values;          // size + 1 doubles (the last one is never read)
  double average;          // last computed average
  double lastDropped;      // value overwritten by the latest addition
  LONG filled;             // values that count, 0..size
  LONG startFull;          // when set, a reset makes all size values count
  LONG position;           // slot of the next addition
  LONG size;               // number of slots
};

// Allocates lock and values, stores the size (negative counts as 0), clears
// the start-full flag and resets.
void MovingAverageInit(MovingAverage* ring, LONG size);
// Under the lock: values, last dropped, position and average 0; filled = size
// with the start-full flag, else 0.
void MovingAverageReset(MovingAverage* ring);
// Under the lock: stores the value over the oldest one and returns the new
// average of the filled slots.
double MovingAverageAdd(MovingAverage* ring, double value);
// Releases the lock and the values (the ring can be initialised again).
void MovingAverageFree(MovingAverage* ring);
