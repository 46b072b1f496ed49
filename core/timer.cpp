// Named timers and the timer thread.
#include "core/timer.h"

#include <plat/ole.h>
#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/helpers.h"
#include "core/log.h"
#include "core/msgloop.h"

namespace {

// The timer list: listed ids in order, and every live record by id (listed
// or held only by firings in flight). Ids come from a counter that skips live
// ids, never 0, so an id is not reused until the counter has gone round.
struct TimerList {
  CRITICAL_SECTION lock{};  // all-zero is a valid unlocked section
  std::vector<DWORD> listed;
  std::unordered_map<DWORD, QORTIMER*> records;
  DWORD nextId = 1;
};
TimerList& List() {
  static TimerList* l = new TimerList();
  return *l;
}
struct Guard {
  Guard() { EnterCriticalSection(&List().lock); }
  ~Guard() { LeaveCriticalSection(&List().lock); }
};

volatile LONG g_timerInstances = 0;
std::atomic<DWORD> g_timerThread{0};

struct Blink {
  HWND window;
  void* behaviour;
  void (*addRef)(void*);
};
CRITICAL_SECTION g_blinkLock{};
std::vector<Blink>& BlinkList() {
  static auto* v = new std::vector<Blink>();
  return *v;
}
int g_blinkCounter = 0;
int g_blinkState = 0;

QORTIMER* FindRecordLocked(DWORD id) {
  auto it = List().records.find(id);
  if (it == List().records.end() || !IsQORTimer(it->second)) return nullptr;
  return it->second;
}

bool IsListedLocked(DWORD id) {
  auto& l = List().listed;
  return std::find(l.begin(), l.end(), id) != l.end();
}

void UnlistLocked(QORTIMER* t) {
  auto& l = List().listed;
  l.erase(std::remove(l.begin(), l.end(), t->id), l.end());
  t->listed = 0;
}

DWORD NewIdLocked() {
  TimerList& l = List();
  for (;;) {
    DWORD id = l.nextId;
    l.nextId = (l.nextId >= 0xFFFFFFFEu) ? 1 : l.nextId + 1;
    if (!l.records.count(id)) return id;
  }
}

void AddRef(QORTIMER* t) { InterlockedIncrement(&t->header.refCount); }


unsigned NewThreadRoutine(void* p) {
  QORTIMER* t = static_cast<QORTIMER*>(p);
  try {
    if (t->callback) t->callback(t);
  } catch (...) {
    LogPrint("!QORTimer: Unexpected exception...");
  }
  QORTimerRelease(t);
  return 0;
}

}  // namespace

UINT CMsgQORTimerThreadMsg() {
  static UINT m = RegisterWindowMessageA("CMSG_QORTIMERTHREADMSG");
  return m;
}
UINT CMsgQORTimer() {
  static UINT m = RegisterWindowMessageA("CMSG_QORTIMER");
  return m;
}
UINT CMsgQORDestroyTimer() {
  static UINT m = RegisterWindowMessageA("CMSG_QORDESTROYTIMER");
  return m;
}
UINT CMsgQORBlink() {
  static UINT m = RegisterWindowMessageA("CMSG_QORBLINK");
  return m;
}

namespace {
// Registered at process start, so every thread sees the same ids from the beginning.
[[maybe_unused]] const bool g_registered = [] {
  CMsgQORTimerThreadMsg();
  CMsgQORTimer();
  CMsgQORDestroyTimer();
  CMsgQORBlink();
  return true;
}();
}  // namespace

void QORTimerInit(QORTIMER* timer) {
  memset(timer, 0, sizeof *timer);
  QORRecordConstruct(timer, QOR_TAG_TIMER, &g_timerInstances, true, sizeof(QORTIMER));
}

bool IsQORTimer(const void* p) { return p && QORIsTypedRecord(p, sizeof(QORTIMER), QOR_TAG_TIMER); }

DWORD QORSetTimer(HWND owner, DWORD id, UINT interval, QORTIMERPROC callback, QORTIMERDESTROYPROC destroy,
                  void* data, int flags) {
  QORTIMER* t = nullptr;
  {
    Guard g;
    if (id && IsListedLocked(id)) t = FindRecordLocked(id);
    if (t) {
      if (t->destroy) {
        QORTIMERDESTROYPROC old = t->destroy;
        t->destroy = nullptr;
        old(t);
      }
    } else {
      t = static_cast<QORTIMER*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORTIMER)));
      if (!t) return 0;
      QORTimerInit(t);
      t->id = NewIdLocked();
      List().records[t->id] = t;
      List().listed.push_back(t->id);
      t->listed = 1;
    }
    t->owner = owner;
    t->interval = interval;
    t->callback = callback;
    t->destroy = destroy;
    t->data = data;
    t->flags = flags;
    t->thread = GetCurrentThreadId();
    t->enabled = 1;
    t->fired = 0;
    if (flags < 0) t->fireNow = 1;
    t->tick = GetTickCount();
    id = t->id;
  }
  if (DWORD tt = g_timerThread.load()) PostThreadMessageA(tt, CMsgQORTimerThreadMsg(), 0, 0);
  return id;
}

QORTIMER* QORResetTimer(DWORD id, UINT interval) {
  QORTIMER* t;
  {
    Guard g;
    if (!IsListedLocked(id)) return nullptr;
    t = FindRecordLocked(id);
    if (!t) return nullptr;
    t->tick = GetTickCount();
    t->interval = interval;
    t->enabled = 1;
    t->fired = 0;
  }
  // The timer thread sleeps until the next due timer; a shorter interval
  // must be seen before that.
  if (DWORD tt = g_timerThread.load()) PostThreadMessageA(tt, CMsgQORTimerThreadMsg(), 0, 0);
  return t;
}

int QORKillTimer(DWORD* id) {
  DWORD v = id ? *id : 0;
  {
    Guard g;
    QORTIMER* t = (v && IsListedLocked(v)) ? FindRecordLocked(v) : nullptr;
    if (t) {
      UnlistLocked(t);
      *id = 0;
      QORTimerRelease(t);
      return 1;
    }
  }
  LogPrint("QORKillTimer: [FAILED] Id: %08X", v);
  return 0;
}

LONG QORTimerRelease(QORTIMER* timer) {
  if (!timer) return 0;
  LONG cur = InterlockedCompareExchange(&timer->header.refCount, 0, 0);  // atomic read
  for (;;) {
    if (cur <= 0) return cur;
    LONG seen = InterlockedCompareExchange(&timer->header.refCount, cur - 1, cur);
    if (seen == cur) break;
    cur = seen;
  }
  if (cur - 1 == 0) QORTimerDestroy(timer);
  return cur - 1;
}

void QORTimerDestroy(QORTIMER* timer) {
  QORTIMERDESTROYPROC destroy;
  {
    Guard g;
    if (!IsQORTimer(timer)) return;
    if (timer->listed) UnlistLocked(timer);
    auto it = List().records.find(timer->id);
    if (it != List().records.end() && it->second == timer) List().records.erase(it);
    destroy = timer->destroy;
    timer->destroy = nullptr;
  }
  if (destroy) destroy(timer);
  QORRecordUnstamp(timer);
  HeapFree(GetProcessHeap(), 0, timer);
}

int QORTimerDispatch(LPARAM timerId) {
  QORTIMER* t;
  QORTIMERPROC callback = nullptr;
  {
    Guard g;
    t = FindRecordLocked(static_cast<DWORD>(timerId));
    if (t && t->fired) callback = t->callback;
  }
  if (!t) return 1;
  int result = 1;
  if (callback) {
    try {
      callback(t);
    } catch (...) {
      result = 0;
    }
  }
  QORTimerRelease(t);
  return result;
}

int QORTimerFireCount(const QORTIMER* timer) {
  Guard g;
  return timer->fireCount;
}

QORTIMER* QORTimerFromId(DWORD id) {
  Guard g;
  return IsListedLocked(id) ? FindRecordLocked(id) : nullptr;
}

LONG QORTimerCount() {
  Guard g;
  return static_cast<LONG>(List().listed.size());
}

void QORTimerTick() {
  for (size_t index = 0;; ++index) {
    QORTIMER* t;
    int flags;
    HWND owner;
    DWORD id;
    {
      Guard g;
      if (index >= List().listed.size()) break;
      t = FindRecordLocked(List().listed[index]);
      if (!t) continue;
      if (!(GetElapsedTicks(t->tick) >= t->interval || t->fireNow)) continue;
      t->tick = GetTickCount();
      t->fireNow = 0;
      if (!t->enabled) continue;
      ++t->fireCount;
      t->fired = 1;
      AddRef(t);  // the firing's reference, taken before the lock goes
      flags = t->flags;
      owner = t->owner;
      id = t->id;
    }
    if (flags & QORTIMER_NEWTHREAD) {
      unsigned tid = 0;
      uintptr_t h = _beginthreadex(nullptr, 0, NewThreadRoutine, t, 0, &tid);
      if (h)
        CloseHandle(reinterpret_cast<HANDLE>(h));
      else
        QORTimerRelease(t);
    } else if (flags & QORTIMER_INPLACE) {
      try {
        if (t->callback) t->callback(t);
      } catch (...) {
        QORTimerRelease(t);
        throw;
      }
      QORTimerRelease(t);
    } else {
      HWND target = owner ? owner : QORGetMainWindow();
      // A firing that cannot be delivered gives its reference back at once.
      if (!target || !SendNotifyMessageA(target, CMsgQORTimer(), 0, static_cast<LPARAM>(id))) QORTimerRelease(t);
    }
    if (flags & QORTIMER_ONESHOT) {
      Guard g;
      QORTIMER* again = FindRecordLocked(id);
      if (again == t && t->listed) {
        t->enabled = 0;
        UnlistLocked(t);  // list membership always goes with the list's reference
        QORTimerRelease(t);
      }
    }
  }
  // Blink step.
  std::vector<Blink> targets;
  int state = 0;
  EnterCriticalSection(&g_blinkLock);
  g_blinkCounter += 10;
  if (g_blinkCounter > 400) {
    g_blinkCounter = 0;
    g_blinkState ^= 1;
    state = g_blinkState;
    targets = BlinkList();
    for (const Blink& b : targets)
      if (b.addRef) b.addRef(b.behaviour);
  }
  LeaveCriticalSection(&g_blinkLock);
  for (const Blink& b : targets)
    PostMessageA(b.window, CMsgQORBlink(), static_cast<WPARAM>(state), reinterpret_cast<LPARAM>(b.behaviour));
}

DWORD QORTimerNextDueMs() {
  {
    EnterCriticalSection(&g_blinkLock);
    const bool blinking = !BlinkList().empty();
    LeaveCriticalSection(&g_blinkLock);
    if (blinking) return 10;  // the blink counts walks
  }
  DWORD next = INFINITE;
  Guard g;
  for (DWORD id : List().listed) {
    QORTIMER* t = FindRecordLocked(id);
    if (!t) continue;
    if (t->fireNow) return 0;
    // A disabled timer is due too: its walk moves its tick on.
    const DWORD elapsed = GetElapsedTicks(t->tick);
    const DWORD left = elapsed >= t->interval ? 0 : t->interval - elapsed;
    if (left < next) next = left;
  }
  return next;
}

void QORBlinkAdd(HWND window, void* behaviour, void (*addRef)(void*)) {
  EnterCriticalSection(&g_blinkLock);
  BlinkList().push_back(Blink{window, behaviour, addRef});
  LeaveCriticalSection(&g_blinkLock);
  // A timer thread waiting with nothing due walks again: the blink counts walks.
  if (DWORD tt = g_timerThread.load()) PostThreadMessageA(tt, CMsgQORTimerThreadMsg(), 0, 0);
}

void QORBlinkRemove(void* behaviour) {
  EnterCriticalSection(&g_blinkLock);
  auto& v = BlinkList();
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Blink& b) { return b.behaviour == behaviour; }), v.end());
  LeaveCriticalSection(&g_blinkLock);
}

namespace {

unsigned TimerThread(void* startedEvent) {
  // Timer handlers call into script objects, which need OLE on this thread.
  OleInitialize(nullptr);
  MSG msg;
  PeekMessageA(&msg, nullptr, 0x400, 0x400, PM_NOREMOVE);
  DWORD me = GetCurrentThreadId();
  PostThreadMessageA(me, CMsgQORTimerThreadMsg(), 0, 0);
  HANDLE pacing = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetEvent(static_cast<HANDLE>(startedEvent));
  for (;;) {
    BOOL r = GetMessageA(&msg, nullptr, 0, 0);
    if (r == -1) {
      LogPrint("*** CRITICAL: GetMessageExt: returned -1");
      break;
    }
    if (r == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (msg.message == CMsgQORDestroyTimer()) {
      if (pacing) CloseHandle(pacing);
      pacing = nullptr;
      PostQuitMessage(0);
      continue;
    }
    if (msg.message != CMsgQORTimerThreadMsg() || msg.hwnd) continue;
    try {
      QORTimerTick();
    } catch (...) {
      LogPrint("!thQORTimerThread: Unexpected exception...");
    }
    if (pacing) {
      // Walks are at least 10 ms apart, so the tick never spins, and no
      // further apart than the next due timer: a walk with nothing due is
      // not made. Tick requests posted during the walk are covered by the
      // next one; a message posted during the wait (a new timer, a reset,
      // the stop) ends it early. The wait does not pump.
      bool asked = false;
      while (PeekMessageA(&msg, nullptr, CMsgQORTimerThreadMsg(), CMsgQORTimerThreadMsg(), PM_REMOVE))
        asked = asked || !msg.hwnd;
      DWORD wait = asked ? 10 : QORTimerNextDueMs();
      if (wait < 10) wait = 10;
      MsgWaitForMultipleObjectsEx(1, &pacing, wait, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE);
      PostThreadMessageA(me, CMsgQORTimerThreadMsg(), 0, 0);
    }
  }
  if (pacing) CloseHandle(pacing);
  DWORD expected = me;
  g_timerThread.compare_exchange_strong(expected, 0);
  OleUninitialize();
  return 0;
}

}  // namespace

DWORD StartQORTimerThread() {
  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  unsigned tid = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, TimerThread, started, 0, &tid);
  if (!h) {
    CloseHandle(started);
    return 0;
  }
  g_timerThread = tid;
  WaitForSingleObject(started, INFINITE);  // its queue exists before anyone posts to it
  CloseHandle(started);
  CloseHandle(reinterpret_cast<HANDLE>(h));
  return tid;
}

DWORD QORTimerThreadId() { return g_timerThread.load(); }
