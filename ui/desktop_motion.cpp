/*
 * Runs frame animations from timers and settles which thread frees a MotionRecord. A record starts
 * with one reference in MotionCreate, and MotionStartTimer or MotionRestartFrameTimer ties its
 * frames to the calling thread's timer. The two frame callbacks first settle requests from other
 * threads, then step the frame when it is due. Another thread does not kill the timer itself: it
 * leaves a stop request or a released mark in the record, and the next tick acts on it.
 */
#include "ui/desktop_motion.h"

#include "core/wndtimer.h"

#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/guids.h>
#include <plat/thread.h>

#include <new>

namespace {

// On the timer's own thread.
void KillFrameTimer(MotionRecord* record) {
  // Taking the id by exchange means that a second call finds 0 and kills nothing.
  UINT_PTR id = record->frameTimer.exchange(0);
  record->timerThread.store(0);
  record->timerState.fetch_and(~kMotionTimerRunning);
  if (id != 0) KillWindowTimer(id, nullptr);
}

void MotionDestroy(MotionRecord* record) {
  // The timer must go first, since its callback would otherwise be handed a freed record.
  KillFrameTimer(record);
  if (record->image != nullptr) DeleteObject(record->image);
  QORRecordUnstamp(record);
  // The record was built by placement new in a heap block, so its destructor is called by hand and
  // the block is freed separately.
  record->~MotionRecord();
  HeapFree(GetProcessHeap(), 0, record);
}

DWORD IntervalOf(double framesPerSecond) {
  // Written as a negation so that NaN gives 0 as well as zero and negative rates.
  if (!(framesPerSecond > 0)) return 0;
  // 25 frames per second give 40 ms, and 30 give 33 because the fraction is cut. Very low rates
  // are capped at the largest DWORD.
  double ms = 1000.0 / framesPerSecond;
  return ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(ms);
}

// True when this tick is due: at least the interval since the last frame
// change, with the tick counter's wrap-around.
bool FrameDue(const MotionRecord* record, DWORD now) { return now - record->lastTick >= record->interval; }

// Runs on the timer's thread. A stop or the last release asked for from
// another thread is carried out here.
bool SettleForeignRequests(MotionRecord* record) {
  if (record->timerState.load() & kMotionReleased) {
    MotionDestroy(record);
    return true;
  }
  // The exchange consumes the request, so one stop is carried out once.
  if (!record->stopRequested.exchange(false)) return false;
  const UINT_PTR id = record->frameTimer.exchange(0);
  record->timerThread.store(0);
  DWORD running = kMotionTimerRunning;
  // This swap succeeds only while the state is exactly "running". MotionRelease uses the same swap
  // to add the released mark; if it came first, the swap here fails and this thread has to free
  // the record.
  if (!record->timerState.compare_exchange_strong(running, 0)) {
    KillWindowTimer(id, nullptr);
    MotionDestroy(record);  // released meanwhile
    return true;
  }
  // From here another thread may free the record: it is not touched again.
  KillWindowTimer(id, nullptr);
  return true;
}

void StaticFrameTimer(HWND, UINT, UINT_PTR id, DWORD) {
  auto* record = static_cast<MotionRecord*>(GetWindowTimerData(nullptr, id));
  // True from SettleForeignRequests means the timer is gone and the record may be too, so the
  // callback must leave without touching it.
  if (!IsMotionRecord(record) || SettleForeignRequests(record)) return;
  DWORD now = GetTickCount();
  if (!FrameDue(record, now)) return;
  if (record->imageStatic != nullptr) InvalidateRect(record->imageStatic, nullptr, FALSE);
  MotionAdvanceFrame(record);
  // Stored only when a frame was due, so early ticks do not push the next frame back.
  record->lastTick = now;
}

void BehaviourFrameTimer(HWND, UINT, UINT_PTR id, DWORD) {
  auto* holder = static_cast<MotionHolder*>(GetWindowTimerData(nullptr, id));
  if (holder == nullptr) return;
  MotionRecord* record = holder->record;
  if (!IsMotionRecord(record) || SettleForeignRequests(record)) return;
  DWORD now = GetTickCount();
  if (!FrameDue(record, now)) return;
  if (holder->invalidate != nullptr) holder->invalidate(holder->behaviour);
  LONG next = record->currentFrame + (record->inversePlay ? -1 : 1);
  if (next < 0 || next > record->frameCount - 1) {
    // At the end of the strip the behaviour's stop method is called and the current frame stays on
    // the last one shown. Without that flag, or without a behaviour, the strip wraps: with 10
    // frames, 9 is followed by 0, or 0 by 9 in inverse play.
    if (record->stopOnLastFrame && holder->behaviour != nullptr) {
      DISPPARAMS none{};
      VARIANT result;
      VariantInit(&result);
      holder->behaviour->Invoke(kMotionStopDispid, IID_NULL, 1033, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
      VariantClear(&result);
    } else {
      record->currentFrame = record->inversePlay ? record->frameCount - 1 : 0;
    }
  } else {
    record->currentFrame = next;
  }
  // The method called above may have released the record, so it is checked again before the write.
  if (IsMotionRecord(record)) record->lastTick = now;
}

void DestroyDelayTimer(HWND, UINT, UINT_PTR id, DWORD) {
  auto* record = static_cast<MotionRecord*>(GetWindowTimerData(nullptr, id));
  // A window timer repeats until killed, so it is ended first and the reference is given back just
  // once.
  KillWindowTimer(id, nullptr);
  if (IsMotionRecord(record)) MotionRelease(record);
}

// Kills the frame timer now when this thread runs it, else asks its thread.
void StopFrameTimer(MotionRecord* record) {
  if (record->frameTimer == 0) return;
  if (record->timerThread.load() == GetCurrentThreadId()) {
    KillFrameTimer(record);
  } else {
    // The timer id stays set until the owning thread's next tick, so MotionStartTimer returns 0
    // until then.
    record->stopRequested.store(true);
  }
}

}  // namespace

MotionRecord* MotionCreate() {
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(MotionRecord));
  if (block == nullptr) return nullptr;
  auto* record = new (block) MotionRecord();
  QORRecordStamp(record, QOR_TAG_MOTION, nullptr, sizeof(MotionRecord));
  record->references.store(1);
  // Frame 0 is a valid stop frame, so -1 stands for none.
  record->stopFrame = -1;
  return record;
}

bool IsMotionRecord(const void* p) { return QORIsTypedRecord(p, sizeof(MotionRecord), QOR_TAG_MOTION); }

LONG MotionAddRef(MotionRecord* record) {
  if (!IsMotionRecord(record)) return 0;
  return record->references.fetch_add(1) + 1;
}

LONG MotionRelease(MotionRecord* record) {
  if (!IsMotionRecord(record)) return 0;
  LONG count = record->references.load();
  do {
    // A surplus release leaves the count as it is and cannot destroy the record a second time.
    if (count <= 0) return count;
  } while (!record->references.compare_exchange_weak(count, count - 1));
  if (count - 1 != 0) return count - 1;
  const DWORD owner = record->timerThread.load();
  DWORD running = kMotionTimerRunning;
  // Hands the record over only while the timer is still marked as running on another thread,
  // changing the state from 1 to 3. If that thread has cleared the state already, the swap fails
  // and the record is destroyed here.
  if (owner != 0 && owner != GetCurrentThreadId() &&
      record->timerState.compare_exchange_strong(running, kMotionTimerRunning | kMotionReleased)) {
    return 0;  // the timer's own thread frees the record at its next tick
  }
  MotionDestroy(record);
  return 0;
}

LONG MotionAttachToStatic(MotionRecord* record) {
  if (!IsMotionRecord(record)) return 0;
  BITMAP bm{};
  // The height check also protects the division below.
  if (record->image == nullptr || GetObjectA(record->image, sizeof bm, &bm) == 0 || record->frameHeight <= 0) {
    MotionRelease(record);
    return 0;
  }
  record->shownWidth = record->frameWidth;
  record->shownHeight = record->frameHeight;
  // This reference belongs to the window property; MotionStop gives it back when it removes the
  // property.
  MotionAddRef(record);
  if (!SetPropA(record->imageStatic, kMotionProperty, record)) {
    MotionRelease(record);
    return 0;
  }
  // A strip 640 pixels high with frames of 64 has 10 frames; a remainder at the bottom is not
  // counted.
  record->frameCount = bm.bmHeight / record->frameHeight;
  return 1;
}

LONG MotionStartTimer(MotionRecord* record) {
  if (!IsMotionRecord(record) || record->frameTimer != 0) return 0;
  record->interval = IntervalOf(record->framesPerSecond);
  record->stopRequested.store(false);
  UINT_PTR id = SetWindowTimer(nullptr, 0, record->interval, StaticFrameTimer, record);
  if (id == 0) return 0;
  // The thread goes in before the timer id, so that a StopFrameTimer call that sees the id also
  // finds its owner.
  record->timerThread.store(GetCurrentThreadId());
  record->frameTimer.store(id);
  record->timerState.store(kMotionTimerRunning);
  return 1;
}

// With 10 frames, forward play goes from 9 to 0 and inverse play from 0 to 9; both return true.
bool MotionAdvanceFrame(MotionRecord* record) {
  if (record->inversePlay) {
    if (--record->currentFrame >= 0) return false;
    record->currentFrame = record->frameCount - 1;
  } else {
    if (++record->currentFrame <= record->frameCount - 1) return false;
    record->currentFrame = 0;
  }
  return true;
}

void MotionStop(MotionRecord* record) {
  if (!IsMotionRecord(record)) return;
  StopFrameTimer(record);
  HWND image = record->imageStatic;
  if (record->stopFrame >= 0) {
    record->currentFrame = record->stopFrame;
    if (image != nullptr) InvalidateRect(image, nullptr, FALSE);
  }
  if (image == nullptr) return;
  UpdateWindow(image);
  // The property is removed only after the last paint. This release may free the record, so a
  // caller that still needs it must hold a reference of its own.
  if (RemovePropA(image, kMotionProperty) != nullptr) MotionRelease(record);
}

void MotionScheduleDestroy(MotionRecord* record) {
  if (!IsMotionRecord(record)) return;
  MotionStop(record);
  // The caller's reference passes to the delay timer. If no timer can be set, it is given back at
  // once.
  if (SetWindowTimer(nullptr, 0, kMotionDestroyDelayMs, DestroyDelayTimer, record) == 0) MotionRelease(record);
}

LONG MotionRestartFrameTimer(MotionHolder* holder) {
  if (holder == nullptr || !IsMotionRecord(holder->record)) return 0;
  MotionRecord* record = holder->record;
  StopFrameTimer(record);
  record->interval = IntervalOf(record->framesPerSecond);
  record->stopRequested.store(false);
  // The timer data is the holder, not the record, so the holder must live as long as this timer
  // does.
  UINT_PTR id = SetWindowTimer(nullptr, 0, record->interval, BehaviourFrameTimer, holder);
  if (id == 0) return 0;
  record->timerThread.store(GetCurrentThreadId());
  record->frameTimer.store(id);
  record->timerState.store(kMotionTimerRunning);
  return 1;
}

void MotionReleaseHolder(MotionHolder* holder) {
  if (holder == nullptr) return;
  MotionScheduleDestroy(holder->record);
  // The holder's reference has gone to the scheduled destroy, so the pointer must not be used
  // again. The holder itself is not freed.
  holder->record = nullptr;
}
