// Named timers and the timer thread.
//
// One thread ticks every 10 ms over the timer list and fires each due timer
// on a new thread, in place on the timer thread, or as CMSG_QORTIMER sent
// (SendNotifyMessage) to the owner window, whose procedure calls
// QORTimerDispatch. Timers are named by 32-bit ids from a registry, never by
// their address: an id of a destroyed record reaches nothing.
#pragma once
#include <plat/user.h>

#include "core/record.h"

struct QORTIMER;
// The work of a timer. In new-thread mode it runs on a thread of its own;
// the firing's reference is dropped after it returns (the callback does not
// release it).
using QORTIMERPROC = unsigned (*)(QORTIMER* timer);
using QORTIMERDESTROYPROC = void (*)(QORTIMER* timer);

constexpr int QORTIMER_NEWTHREAD = 1;
constexpr int QORTIMER_INPLACE = 2;
constexpr int QORTIMER_ONESHOT = 4;

struct QORTIMER {
  QORRecordHeader header;  // tag "+QORTIMER"; refCount counts the list and firings in flight
  HWND owner;              // 0: the main window
  UINT interval;           // ms
  QORTIMERPROC callback;
  QORTIMERDESTROYPROC destroy;
  int flags;               // QORTIMER_*; negative: first firing at the next tick
  DWORD thread;            // thread that last set the timer
  int fireCount;
  int fireNow;
  int enabled;
  int fired;
  void* data;
  DWORD id;                // registry id (the timer id)
  DWORD tick;              // tick of the last firing or (re-)arming
  int listed;              // 1 while in the timer list
};

// Registered messages of the timer thread and the owner windows.
UINT CMsgQORTimerThreadMsg();
UINT CMsgQORTimer();
UINT CMsgQORDestroyTimer();
UINT CMsgQORBlink();

// Sets a new timer, or re-arms the listed timer `id` (its old destroy callback
// runs first). Returns the timer id, 0 on allocation failure.
DWORD QORSetTimer(HWND owner, DWORD id, UINT interval, QORTIMERPROC callback, QORTIMERDESTROYPROC destroy,
                  void* data, int flags);
// Restarts a listed timer with a new interval; the record or null.
QORTIMER* QORResetTimer(DWORD id, UINT interval);
// Unlists the timer in *id and drops the list's reference; *id = 0. 0 (and a
// log line) when *id is not a listed timer.
int QORKillTimer(DWORD* id);
// Drops one reference; destroys the record at zero. Returns the new count.
LONG QORTimerRelease(QORTIMER* timer);
// Unlists, runs the destroy callback once and frees the record.
void QORTimerDestroy(QORTIMER* timer);
// Handler of CMSG_QORTIMER (lParam = timer id): runs the callback when the
// firing is still marked and drops the firing's reference. 0 when the
// callback threw, else 1.
int QORTimerDispatch(LPARAM timerId);
void QORTimerInit(QORTIMER* timer);
bool IsQORTimer(const void* p);
// The live record of a listed timer id, or null (no reference is taken).
QORTIMER* QORTimerFromId(DWORD id);
// How often the timer has fired, read under the list's lock: the timer
// thread counts the next firing while a callback may still run.
int QORTimerFireCount(const QORTIMER* timer);
// Number of listed timers.
LONG QORTimerCount();

// Starts the timer thread; its id, 0 on failure. Stopped by posting
// CMsgQORDestroyTimer() to that id.
DWORD StartQORTimerThread();
DWORD QORTimerThreadId();
// One walk over the timer list (the timer thread's tick).
void QORTimerTick();
// Milliseconds until a walk has something to do: 0 when a timer is due (or
// marked to fire now), INFINITE when no timer is listed; at most 10 while
// behaviours blink, since the blink counts walks.
DWORD QORTimerNextDueMs();

// Blink list: element behaviours that get CMSG_QORBLINK every 41 ticks. The
// behaviour is handed over as lParam; `addRef` is called for each message.
void QORBlinkAdd(HWND window, void* behaviour, void (*addRef)(void*));
void QORBlinkRemove(void* behaviour);
