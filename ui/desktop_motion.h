// Frame animations: a bitmap strip of equally sized frames shown one at a
// time at a fixed rate, on an image static (thread timer of the thread that
// starts it) or on an element behaviour.
#pragma once
#include "core/record.h"

#include <plat/gdi.h>
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <atomic>

// Delay between the scheduled destroy and the final release.
constexpr UINT kMotionDestroyDelayMs = 5000;
// Script method a behaviour animation calls at the end of its strip.
constexpr DISPID kMotionStopDispid = 600505;
// Property of the image static that holds one reference of the record.
constexpr char kMotionProperty[] = "QORSPLASH";

struct MotionRecord {
  char tag[kQORTagArea];
  // Changed from the splash thread and the window's UI thread alike.
  std::atomic<LONG> references;
  HWND window;
  HWND outerStatic;
  HWND imageStatic;
  std::atomic<UINT_PTR> frameTimer;  // window timer id, 0 when none
  LONG x, y;
  LONG shownWidth, shownHeight;
  LONG frameWidth, frameHeight;
  HBITMAP image;  // owned: deleted with the record
  double framesPerSecond;
  LONG frameCount;
  DWORD interval;
  // Stepped on the timer's thread, read by painters and watchers elsewhere.
  std::atomic<LONG> currentFrame;
  DWORD lastTick;
  LONG stopFrame;
  DWORD stopOnLastFrame;
  DWORD inversePlay;
  DWORD vertical;
  DWORD playing;
  LONG playCounter;
  // Thread whose timer drives the frames (0: none); the timer is killed and
  // the record destroyed on that thread.
  std::atomic<DWORD> timerThread;
  std::atomic<bool> stopRequested;
  // kMotionTimerRunning while a frame timer runs; kMotionReleased once the
  // last reference went on another thread (the timer's thread then frees
  // the record). Changed only by compare-and-swap between those threads,
  // so exactly one of them destroys the record.
  std::atomic<DWORD> timerState;
};
constexpr DWORD kMotionTimerRunning = 1, kMotionReleased = 2;

// A behaviour's animation: the behaviour's dispatch interface (not owned)
// and the record (one reference). invalidate repaints the behaviour.
struct MotionHolder {
  IDispatch* behaviour = nullptr;
  MotionRecord* record = nullptr;
  void (*invalidate)(IDispatch* behaviour) = nullptr;
};

// A zero-filled heap record with one reference; stop frame -1.
MotionRecord* MotionCreate();
bool IsMotionRecord(const void* p);
// Takes one reference; the new count, or 0 for an invalid record.
LONG MotionAddRef(MotionRecord* record);
// Gives one reference back; a count already at 0 or below does nothing.
// At 0 the record is destroyed, on the thread of its frame timer when one
// still runs elsewhere. Returns the new count.
LONG MotionRelease(MotionRecord* record);
// Binds the record to its image static (frame count from the bitmap height);
// 1, or 0 after giving back the caller's reference.
LONG MotionAttachToStatic(MotionRecord* record);
// Starts the static frame timer on the calling thread. 1 when started.
LONG MotionStartTimer(MotionRecord* record);
// Moves the current frame one step; true when the strip's end was passed
// (the frame then wraps).
bool MotionAdvanceFrame(MotionRecord* record);
void MotionStop(MotionRecord* record);
// MotionStop, then one reference is released after kMotionDestroyDelayMs.
void MotionScheduleDestroy(MotionRecord* record);
// Restarts the record's timer as the behaviour's frame timer. 1 when started.
LONG MotionRestartFrameTimer(MotionHolder* holder);
// Stops the behaviour timer and schedules the record's destruction.
void MotionReleaseHolder(MotionHolder* holder);
