// Moving average ring.
#include "core/movingaverage.h"

#include "core/heap.h"
#include "core/lock.h"

#include <plat/heap.h>

// Averages the latest samples over a fixed window, overwriting the oldest slot once full; adding
// and resetting hold the ring's own lock, so initialization must come first and freeing last.
void MovingAverageInit(MovingAverage* ring, LONG size) {
  if (!ring) return;
  if (size < 0) size = 0;
  ring->lock = static_cast<CRITICAL_SECTION*>(HeapAllocZero(sizeof(CRITICAL_SECTION)));
  InitializeCriticalSection(ring->lock);
  // The spare slot gives a ring of size 0 somewhere to write; its average stays 0.
  ring->values = static_cast<double*>(HeapAllocZero((static_cast<SIZE_T>(size) + 1) * sizeof(double)));
  ring->size = size;
  // Must precede the reset, which reads it to choose the starting count.
  ring->startFull = 0;
  MovingAverageReset(ring);
}

void MovingAverageReset(MovingAverage* ring) {
  if (!ring) return;
  CriticalSectionGuard guard(ring->lock);
  for (LONG i = 0; i <= ring->size; ++i) ring->values[i] = 0.0;
  ring->lastDropped = 0.0;
  ring->position = 0;
  ring->average = 0.0;
  // When starting full, the zeroed slots count as samples and pull early averages down.
  ring->filled = ring->startFull ? ring->size : 0;
}

double MovingAverageAdd(MovingAverage* ring, double value) {
  if (!ring) return 0.0;
  CriticalSectionGuard guard(ring->lock);
  ring->lastDropped = ring->values[ring->position];
  ring->values[ring->position] = value;
  if (++ring->position >= ring->size) ring->position = 0;
  if (ring->filled < ring->size) ++ring->filled;
  double sum = 0.0;
  // Summing afresh avoids accumulated rounding error. Size 3 fed 3, 6, 9, 12 holds 12, 6, 9: 3 is
  // dropped, average 9.
  for (LONG i = 0; i < ring->filled; ++i) sum += ring->values[i];
  ring->average = (ring->filled > 0 && sum != 0.0) ? sum / ring->filled : 0.0;
  return ring->average;
}

void MovingAverageFree(MovingAverage* ring) {
  if (!ring) return;
  if (ring->lock) {
    DeleteCriticalSection(ring->lock);
    HeapFree(GetProcessHeap(), 0, ring->lock);
  }
  HeapFree(GetProcessHeap(), 0, ring->values);
  ring->lock = nullptr;
  ring->values = nullptr;
}
