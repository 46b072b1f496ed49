// Per-thread queues: posting, sending (same thread and cross-thread),
// retrieval in the order sent -> posted -> WM_QUIT -> WM_PAINT -> WM_TIMER,
// timers, the pumping waits, apartment calls and the test hooks.
//
// A thread that waits for a reply keeps serving the messages and calls sent
// to it, so any cycle of sends between threads unwinds.
#include <plat/clock.h>
#include <plat/thread.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/user/user_internal.h"

namespace plat::user::detail {

namespace {

constexpr size_t kPostQuota = 10000;
constexpr uint64_t kHungNs = 5000ull * 1000000ull;

std::unordered_map<DWORD, QueuePtr>& Queues() {
  static auto* m = new std::unordered_map<DWORD, QueuePtr>();
  return *m;
}

thread_local MSG t_lastMsg{};
thread_local int t_depth = 0;
thread_local int t_inSend = 0;

void EndThreadQueue(const QueuePtr& q);

struct QueueHolder {
  QueuePtr q;
  ~QueueHolder() {
    if (q) EndThreadQueue(q);
  }
};
thread_local QueueHolder t_queue;

uint64_t g_nextThreadTimer = 0x7F00;  // thread timer ids (under the lock)

bool InRange(UINT m, UINT min, UINT max) { return (min == 0 && max == 0) || (m >= min && m <= max); }

bool HwndMatchesLocked(uint32_t msgHwnd, HWND filter) {
  if (!filter) return true;
  if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return msgHwnd == 0;
  return msgHwnd == H(filter) || (msgHwnd && IsDescendantLocked(H(filter), msgHwnd));
}

void CompleteLocked(const SentPtr& r, LRESULT result, bool failed) {
  if (r->state == SentRec::kAbandoned) {
    r->state = SentRec::kDone;
    return;
  }
  r->state = SentRec::kDone;
  r->result = result;
  r->failed = failed;
  if (r->sender && r->sender->alive) WakeLocked(r->sender.get(), 0);
}

void EndThreadQueue(const QueuePtr& q) {
  std::vector<SentPtr> pending;
  int windows;
  {
    std::lock_guard lk(Lock());
    q->alive = false;
    Queues().erase(q->tid);
    windows = DestroyThreadWindowsLocked(q->tid);
    q->timers.clear();
    q->posted.clear();
    pending.assign(q->sentIn.begin(), q->sentIn.end());
    q->sentIn.clear();
    for (const SentPtr& r : pending) CompleteLocked(r, 0, true);
  }
  if (windows > 0) Log("thread %u exited owning %d windows", q->tid, windows);
}

DWORD NowMsgTime() { return GetTickCount(); }

// The earliest due time of the thread's timers (lock held), or kNever.
uint64_t NextTimerLocked(const Queue* q) {
  uint64_t due = plat::clock::kNever;
  for (const TimerRec& t : q->timers) due = std::min(due, t.dueNs);
  return due;
}

// The earliest due time still ahead (lock held): where a wait is cut. Timers
// already due are either retrieved or excluded by the caller's filter.
uint64_t NextFutureTimerLocked(const Queue* q) {
  uint64_t now = plat::clock::NowNs();
  uint64_t due = plat::clock::kNever;
  for (const TimerRec& t : q->timers)
    if (t.dueNs > now) due = std::min(due, t.dueNs);
  return due;
}

bool PaintPendingLocked(DWORD tid) {
  for (const WindowPtr& w : AllWindowsLocked())
    if (w->tid == tid && w->needsPaint) return true;
  return false;
}

// Queue status bits of what is ready now (lock held).
DWORD ReadyLocked(const Queue* q) {
  DWORD s = 0;
  if (!q->sentIn.empty()) s |= QS_SENDMESSAGE;
  if (!q->posted.empty() || q->quit) s |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (PaintPendingLocked(q->tid)) s |= QS_PAINT;
  if (NextTimerLocked(q) <= plat::clock::NowNs()) s |= QS_TIMER;
  return s;
}

// Waits on the thread's input until something arrives or the deadline
// (platform clock); also cut at the next timer. Returns false on time-out.
bool WaitInput(Queue* q, uint64_t deadline, bool timers, DWORD n = 0, const HANDLE* handles = nullptr,
               DWORD* objectResult = nullptr) {
  uint64_t until = deadline;
  {
    std::lock_guard lk(Lock());
    if (timers) until = std::min(until, NextFutureTimerLocked(q));
  }
  DWORD ms = until == plat::clock::kNever ? INFINITE : plat::clock::MsUntil(until);
  DWORD r = plat::wait::WaitForObjects(n, handles, FALSE, ms, &q->input);
  if (objectResult) *objectResult = r;
  return r != WAIT_TIMEOUT;
}

}  // namespace

int& Depth() { return t_depth; }

Queue* MyQueue() {
  if (!t_queue.q) {
    auto q = std::make_shared<Queue>();
    q->tid = GetCurrentThreadId();
    q->lastPumpNs = plat::clock::NowNs();
    std::lock_guard lk(Lock());
    Queues()[q->tid] = q;
    t_queue.q = q;
  }
  return t_queue.q.get();
}

QueuePtr FindQueueLocked(DWORD tid) {
  auto it = Queues().find(tid);
  return it == Queues().end() ? nullptr : it->second;
}

void WakeLocked(Queue* q, DWORD change) {
  q->changes |= change;
  q->input.Set();
}

LRESULT CallProc(const WindowPtr& w, UINT msg, WPARAM wParam, LPARAM lParam, int kind, DWORD sender) {
  WNDPROC proc;
  {
    std::lock_guard lk(Lock());
    proc = w->proc;
  }
  int depth = t_depth;
  ++t_depth;
  LRESULT r = 0;
  try {
    r = proc ? proc(W(w->handle), msg, wParam, lParam) : DefWindowProcA(W(w->handle), msg, wParam, lParam);
  } catch (...) {
    --t_depth;
    throw;
  }
  --t_depth;
  if (SpyActive()) {
    plat::testing::SpyEntry e{W(w->handle), msg, wParam, lParam, kind, sender ? sender : w->tid, depth, r};
    SpyRecord(e);
  }
  return r;
}

void DropWindowQueueStateLocked(Window* w) {
  QueuePtr q = FindQueueLocked(w->tid);
  if (!q) return;
  auto& t = q->timers;
  t.erase(std::remove_if(t.begin(), t.end(), [&](const TimerRec& r) { return r.hwnd == w->handle; }), t.end());
  auto& p = q->posted;
  p.erase(std::remove_if(p.begin(), p.end(), [&](const MSG& m) { return H(m.hwnd) == w->handle; }), p.end());
}

// Serves every sent message and call queued for this thread. True when one ran.
bool ServeSent(Queue* q) {
  bool any = false;
  for (;;) {
    SentPtr r;
    WindowPtr w;
    {
      std::lock_guard lk(Lock());
      q->lastPumpNs = plat::clock::NowNs();
      while (!q->sentIn.empty()) {
        r = q->sentIn.front();
        q->sentIn.pop_front();
        if (r->state == SentRec::kAbandoned) {
          r.reset();
          continue;
        }
        break;
      }
      if (!r) return any;
      r->state = SentRec::kRunning;
      if (!r->call) w = FindLocked(r->hwnd);
    }
    any = true;
    LRESULT result = 0;
    bool failed = false;
    if (r->call) {
      ++t_inSend;
      try {
        r->call();
      } catch (...) {
        r->error = std::current_exception();
      }
      --t_inSend;
    } else if (w) {
      ++t_inSend;
      try {
        result = CallProc(w, r->msg, r->wParam, r->lParam, plat::testing::SpyEntry::kSent, r->senderTid);
      } catch (...) {
        r->error = std::current_exception();
      }
      --t_inSend;
    } else {
      failed = true;
    }
    std::lock_guard lk(Lock());
    CompleteLocked(r, result, failed);
  }
}

namespace {

// One retrieval pass; true when msg was filled.
bool PeekCore(Queue* q, MSG* msg, HWND filter, UINT min, UINT max, UINT remove) {
  ServeSent(q);
  std::lock_guard lk(Lock());
  q->changes = 0;
  q->lastPumpNs = q->lastPeekNs = plat::clock::NowNs();
  // Posted messages.
  for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
    if (!InRange(it->message, min, max) || !HwndMatchesLocked(H(it->hwnd), filter)) continue;
    *msg = *it;
    if (remove & PM_REMOVE) q->posted.erase(it);
    return true;
  }
  // WM_QUIT.
  if (q->quit && InRange(WM_QUIT, min, max)) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, NowMsgTime(), {}};
    if (remove & PM_REMOVE) q->quit = false;
    return true;
  }
  // WM_PAINT: parents are created before their children, so creation order
  // gives parents first. Never removed by retrieval.
  if (InRange(WM_PAINT, min, max)) {
    for (const WindowPtr& w : AllWindowsLocked()) {
      if (w->tid != q->tid || !w->needsPaint || !HwndMatchesLocked(w->handle, filter)) continue;
      *msg = MSG{W(w->handle), WM_PAINT, 0, 0, NowMsgTime(), {}};
      return true;
    }
  }
  // WM_TIMER, synthesised: at most one pending per timer.
  if (InRange(WM_TIMER, min, max)) {
    uint64_t now = plat::clock::NowNs();
    TimerRec* best = nullptr;
    for (TimerRec& t : q->timers) {
      if (t.dueNs > now || !HwndMatchesLocked(t.hwnd, filter)) continue;
      if (t.hwnd && !FindLocked(t.hwnd)) continue;
      if (!best || t.dueNs < best->dueNs) best = &t;
    }
    if (best) {
      *msg = MSG{W(best->hwnd), WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc), NowMsgTime(), {}};
      if (remove & PM_REMOVE) best->dueNs = now + uint64_t{best->elapse} * 1000000ull;
      return true;
    }
  }
  return false;
}

bool FilterValid(HWND filter) {
  if (!filter || filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return true;
  WindowPtr w = Find(filter);
  return w && w->tid == GetCurrentThreadId();
}

}  // namespace

}  // namespace plat::user::detail

using namespace plat::user::detail;

// --- Posting ---------------------------------------------------------------

namespace {

BOOL PostTo(Queue* q, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (q->posted.size() >= kPostQuota) {
    if (!q->quotaLogged) {
      q->quotaLogged = true;
      Log("posted queue of thread %u is full (%zu messages)", q->tid, q->posted.size());
    }
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  q->posted.push_back(MSG{hwnd, msg, wParam, lParam, GetTickCount(), {}});
  WakeLocked(q, QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
  return TRUE;
}

}  // namespace

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) return PostThreadMessageA(GetCurrentThreadId(), msg, wParam, lParam);
  if (hwnd == HWND_BROADCAST) {
    std::vector<HWND> targets;
    {
      std::lock_guard lk(Lock());
      for (const WindowPtr& w : AllWindowsLocked())
        if (!w->parent && !w->messageOnly) targets.push_back(W(w->handle));
    }
    for (HWND t : targets) PostMessageA(t, msg, wParam, lParam);
    return TRUE;
  }
  std::lock_guard lk(Lock());
  WindowPtr w = FindLocked(H(hwnd));
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  QueuePtr q = FindQueueLocked(w->tid);
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return PostTo(q.get(), hwnd, msg, wParam, lParam);
}

BOOL PostThreadMessageA(DWORD tid, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (tid == GetCurrentThreadId()) MyQueue();
  std::lock_guard lk(Lock());
  QueuePtr q = FindQueueLocked(tid);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostTo(q.get(), nullptr, msg, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
  Queue* q = MyQueue();
  std::lock_guard lk(Lock());
  q->quit = true;
  q->quitCode = exitCode;
  WakeLocked(q, QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
}

// --- Sending ---------------------------------------------------------------

namespace {

// Waits for a sent record; serves sends and calls meanwhile, and with
// fullPump also posted messages and timers. Returns false on time-out (the
// record is abandoned) or when the receiver ended.
enum class Reply { kDone, kTimeout, kGone };

Reply WaitForReply(Queue* me, const SentPtr& r, const QueuePtr& target, uint64_t deadline, UINT smto,
                   bool fullPump) {
  bool quitSeen = false;
  for (;;) {
    ServeSent(me);
    {
      std::lock_guard lk(Lock());
      if (r->state == SentRec::kDone) return r->failed ? Reply::kGone : Reply::kDone;
      if (!target->alive) {
        r->state = SentRec::kAbandoned;
        return Reply::kGone;
      }
      uint64_t now = plat::clock::NowNs();
      bool hung = (!target->sentIn.empty() || !target->posted.empty()) && now - target->lastPumpNs >= kHungNs;
      if ((smto & SMTO_ABORTIFHUNG) && hung) {
        r->state = SentRec::kAbandoned;
        return Reply::kTimeout;
      }
      if (now >= deadline && (!(smto & SMTO_NOTIMEOUTIFNOTHUNG) || hung)) {
        r->state = SentRec::kAbandoned;
        auto& s = target->sentIn;
        s.erase(std::remove(s.begin(), s.end(), r), s.end());
        return Reply::kTimeout;
      }
    }
    me->input.Clear();
    if (fullPump && !quitSeen) {
      MSG m;
      bool pumped = false;
      while (PeekCore(me, &m, nullptr, 0, 0, PM_REMOVE)) {
        pumped = true;
        if (m.message == WM_QUIT) {
          PostQuitMessage(static_cast<int>(m.wParam));
          quitSeen = true;
          break;
        }
        DispatchMessageA(&m);
        std::lock_guard lk(Lock());
        if (r->state == SentRec::kDone) break;
      }
      if (pumped) continue;
    }
    {
      std::lock_guard lk(Lock());
      if (r->state == SentRec::kDone || !me->sentIn.empty() || !target->alive) continue;
    }
    uint64_t until = deadline;
    if (smto & SMTO_NOTIMEOUTIFNOTHUNG) {
      // Look again when the receiver could have become hung.
      std::lock_guard lk(Lock());
      until = std::min(until, std::max<uint64_t>(plat::clock::NowNs() + 1000000ull, target->lastPumpNs + kHungNs));
    } else if (smto & SMTO_ABORTIFHUNG) {
      std::lock_guard lk(Lock());
      until = std::min(until, std::max<uint64_t>(plat::clock::NowNs() + 1000000ull, target->lastPumpNs + kHungNs));
    }
    WaitInput(me, until, fullPump && !quitSeen);
  }
}

// Send to a window; timeoutMs INFINITE for SendMessage. ok is false on
// failure with the last error set.
LRESULT SendCore(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT smto, DWORD timeoutMs, bool* ok) {
  *ok = false;
  Queue* me = MyQueue();
  WindowPtr w;
  QueuePtr target;
  SentPtr r;
  {
    std::lock_guard lk(Lock());
    w = FindLocked(H(hwnd));
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (w->tid != me->tid) {
      target = FindQueueLocked(w->tid);
      if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
      }
      uint64_t now = plat::clock::NowNs();
      if ((smto & SMTO_ABORTIFHUNG) && (!target->sentIn.empty() || !target->posted.empty()) &&
          now - target->lastPumpNs >= kHungNs) {
        SetLastError(ERROR_TIMEOUT);
        return 0;
      }
      r = std::make_shared<SentRec>();
      r->hwnd = w->handle;
      r->msg = msg;
      r->wParam = wParam;
      r->lParam = lParam;
      r->sender = t_queue.q;
      r->senderTid = me->tid;
      r->queuedNs = now;
      target->sentIn.push_back(r);
      WakeLocked(target.get(), QS_SENDMESSAGE);
    }
  }
  if (!r) {
    *ok = true;
    return CallProc(w, msg, wParam, lParam, plat::testing::SpyEntry::kDirect, 0);
  }
  uint64_t deadline = timeoutMs == INFINITE ? plat::clock::kNever : plat::clock::DeadlineAfterMs(timeoutMs);
  Reply rep = WaitForReply(me, r, target, deadline, smto, false);
  if (r->error) std::rethrow_exception(r->error);
  if (rep == Reply::kTimeout) {
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  if (rep == Reply::kGone) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  *ok = true;
  return r->result;
}

}  // namespace

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == HWND_BROADCAST) {
    std::vector<HWND> targets;
    {
      std::lock_guard lk(Lock());
      for (const WindowPtr& w : AllWindowsLocked())
        if (!w->parent && !w->messageOnly) targets.push_back(W(w->handle));
    }
    for (HWND t : targets) SendMessageA(t, msg, wParam, lParam);
    return 0;
  }
  bool ok;
  return SendCore(hwnd, msg, wParam, lParam, 0, INFINITE, &ok);
}

LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            DWORD_PTR* result) {
  bool ok;
  LRESULT r = SendCore(hwnd, msg, wParam, lParam, flags, timeout, &ok);
  if (!ok) return 0;
  if (result) *result = static_cast<DWORD_PTR>(r);
  return 1;
}

BOOL SendNotifyMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Queue* me = MyQueue();
  WindowPtr w;
  {
    std::lock_guard lk(Lock());
    w = FindLocked(H(hwnd));
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (w->tid != me->tid) {
      QueuePtr target = FindQueueLocked(w->tid);
      if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
      }
      auto r = std::make_shared<SentRec>();
      r->hwnd = w->handle;
      r->msg = msg;
      r->wParam = wParam;
      r->lParam = lParam;
      r->senderTid = me->tid;
      r->queuedNs = plat::clock::NowNs();
      target->sentIn.push_back(r);
      WakeLocked(target.get(), QS_SENDMESSAGE);
      return TRUE;
    }
  }
  CallProc(w, msg, wParam, lParam, plat::testing::SpyEntry::kDirect, 0);
  return TRUE;
}

BOOL InSendMessage() { return t_inSend > 0 ? TRUE : FALSE; }

// --- Retrieval ---------------------------------------------------------------

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  Queue* q = MyQueue();
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!FilterValid(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!PeekCore(q, msg, hwnd, min, max, remove)) return FALSE;
  t_lastMsg = *msg;
  return TRUE;
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max) {
  Queue* q = MyQueue();
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!FilterValid(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  for (;;) {
    plat::thread::SuspendPoint();
    // Cleared before looking, so anything arriving later wakes the wait.
    q->input.Clear();
    if (PeekCore(q, msg, hwnd, min, max, PM_REMOVE)) {
      t_lastMsg = *msg;
      return msg->message == WM_QUIT ? 0 : 1;
    }
    RunIdleHook();
    {
      std::lock_guard lk(Lock());
      if (!q->sentIn.empty()) continue;
    }
    WaitInput(q, plat::clock::kNever, true);
  }
}

BOOL WaitMessage() {
  Queue* q = MyQueue();
  for (;;) {
    q->input.Clear();
    ServeSent(q);
    {
      std::lock_guard lk(Lock());
      // Only input new since the last Get/Peek counts, as on Windows.
      if (q->changes & ~QS_SENDMESSAGE) return TRUE;
      uint64_t now = plat::clock::NowNs();
      for (const TimerRec& t : q->timers)
        if (t.dueNs > q->lastPeekNs && t.dueNs <= now) return TRUE;
      if (!q->sentIn.empty()) continue;
    }
    RunIdleHook();
    WaitInput(q, plat::clock::kNever, true);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
  if (!msg || !msg->hwnd) {
    if (msg && msg->message == WM_TIMER && msg->lParam) {
      reinterpret_cast<TIMERPROC>(msg->lParam)(nullptr, WM_TIMER, msg->wParam, GetTickCount());
    }
    return 0;
  }
  WindowPtr w = Find(msg->hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (msg->message == WM_TIMER && msg->lParam) {
    ++t_depth;
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    --t_depth;
    return 0;
  }
  return CallProc(w, msg->message, msg->wParam, msg->lParam, plat::testing::SpyEntry::kPosted, 0);
}

LONG GetMessageTime() { return static_cast<LONG>(t_lastMsg.time); }
DWORD GetMessagePos() { return static_cast<DWORD>(MAKELONG(t_lastMsg.pt.x, t_lastMsg.pt.y)); }

DWORD GetQueueStatus(UINT flags) {
  Queue* q = MyQueue();
  std::lock_guard lk(Lock());
  DWORD ready = ReadyLocked(q) & flags;
  DWORD changes = q->changes & flags;
  q->changes &= ~flags;
  return (changes << 16) | ready;
}

// --- Timers ---------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  Queue* me = MyQueue();
  elapse = std::clamp<UINT>(elapse, 10u, 0x7FFFFFFFu);
  std::lock_guard lk(Lock());
  uint64_t due = plat::clock::NowNs() + uint64_t{elapse} * 1000000ull;
  if (hwnd) {
    WindowPtr w = FindLocked(H(hwnd));
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    QueuePtr q = FindQueueLocked(w->tid);
    if (!q) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    for (TimerRec& t : q->timers)
      if (t.hwnd == w->handle && t.id == id) {
        t.elapse = elapse;
        t.dueNs = due;
        t.proc = proc;
        WakeLocked(q.get(), 0);
        return id ? id : 1;
      }
    q->timers.push_back(TimerRec{w->handle, id, elapse, due, proc});
    WakeLocked(q.get(), 0);
    return id ? id : 1;
  }
  // Thread timer of the calling thread.
  if (id) {
    for (TimerRec& t : me->timers)
      if (t.hwnd == 0 && t.id == id) {
        t.elapse = elapse;
        t.dueNs = due;
        t.proc = proc;
        return id;
      }
  }
  auto liveId = [](UINT_PTR cand) {
    for (auto& [tid, q] : Queues())
      for (const TimerRec& t : q->timers)
        if (t.hwnd == 0 && t.id == cand) return true;
    return false;
  };
  UINT_PTR nid;
  do {
    g_nextThreadTimer = g_nextThreadTimer >= 0xFFFF ? 0x7F00 : g_nextThreadTimer + 1;
    nid = static_cast<UINT_PTR>(g_nextThreadTimer);
  } while (liveId(nid));
  me->timers.push_back(TimerRec{0, nid, elapse, due, proc});
  return nid;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  Queue* me = MyQueue();
  std::lock_guard lk(Lock());
  QueuePtr q;
  if (hwnd) {
    WindowPtr w = FindLocked(H(hwnd));
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    q = FindQueueLocked(w->tid);
  } else {
    q = t_queue.q;
  }
  (void)me;
  if (!q) return FALSE;
  auto& t = q->timers;
  for (auto it = t.begin(); it != t.end(); ++it)
    if (it->hwnd == H(hwnd) && it->id == id) {
      t.erase(it);
      return TRUE;
    }
  return FALSE;
}

// --- Pumping waits ------------------------------------------------------------

DWORD MsgWaitForMultipleObjectsEx(DWORD n, const HANDLE* handles, DWORD ms, DWORD mask, DWORD flags) {
  Queue* q = MyQueue();
  if (n > MAXIMUM_WAIT_OBJECTS - 1 || (n && !handles) || (flags & (MWMO_WAITALL | MWMO_ALERTABLE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  uint64_t deadline = ms == INFINITE ? plat::clock::kNever : plat::clock::DeadlineAfterMs(ms);
  DWORD changesSeen = 0;
  for (;;) {
    q->input.Clear();
    {
      std::lock_guard lk(Lock());
      DWORD ready = ReadyLocked(q);
      DWORD fresh = q->changes | (ready & QS_TIMER) | (ready & QS_SENDMESSAGE);
      // Calls are always reported: the caller's Peek serves them.
      bool call = false;
      for (const SentPtr& r : q->sentIn)
        if (r->call) call = true;
      DWORD hit = (flags & MWMO_INPUTAVAILABLE) ? (ready & mask) : (fresh & mask);
      (void)changesSeen;
      if (hit || call) {
        // Objects first: a signalled object wins over input.
        if (n) {
          DWORD r = plat::wait::WaitForObjects(n, handles, FALSE, 0, nullptr);
          if (r != WAIT_TIMEOUT) return r;
        }
        return WAIT_OBJECT_0 + n;
      }
    }
    if (n == 0 && plat::clock::NowNs() >= deadline) return WAIT_TIMEOUT;
    uint64_t until = deadline;
    if (mask & QS_TIMER) {
      std::lock_guard lk(Lock());
      until = std::min(until, NextFutureTimerLocked(q));
    }
    DWORD ms2 = until == plat::clock::kNever ? INFINITE : plat::clock::MsUntil(until);
    DWORD r = plat::wait::WaitForObjects(n, handles, FALSE, ms2, &q->input);
    if (r == WAIT_FAILED) return r;
    if (r < n || (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + n)) return r;
    if (r == WAIT_TIMEOUT && plat::clock::NowNs() >= deadline) {
      std::lock_guard lk(Lock());
      if ((ReadyLocked(q) & mask & QS_TIMER) == 0) return WAIT_TIMEOUT;
    }
  }
}

DWORD MsgWaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD mask) {
  return MsgWaitForMultipleObjectsEx(n, handles, ms, mask, waitAll ? MWMO_WAITALL : 0);
}

HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD ms, ULONG n, const HANDLE* handles, LPDWORD index) {
  Queue* q = MyQueue();
  if (n == 0 || !handles || !index || (flags & ~(COWAIT_WAITALL | COWAIT_ALERTABLE))) return static_cast<HRESULT>(0x80070057u);
  uint64_t deadline = ms == INFINITE ? plat::clock::kNever : plat::clock::DeadlineAfterMs(ms);
  BOOL all = (flags & COWAIT_WAITALL) ? TRUE : FALSE;
  for (;;) {
    ServeSent(q);
    q->input.Clear();
    {
      std::lock_guard lk(Lock());
      if (!q->sentIn.empty()) continue;
    }
    DWORD left = deadline == plat::clock::kNever ? INFINITE : plat::clock::MsUntil(deadline);
    DWORD r = plat::wait::WaitForObjects(n, handles, all, left, &q->input);
    if (r == WAIT_FAILED) return static_cast<HRESULT>(0x80070006u);  // E_HANDLE
    if (r == WAIT_TIMEOUT) return plat::user::kCallPending;
    if (r == WAIT_OBJECT_0 + n) continue;  // input: serve sends and calls
    *index = (r >= WAIT_ABANDONED_0) ? r - WAIT_ABANDONED_0 : r;
    return 0;
  }
}

// --- Apartment calls -----------------------------------------------------------

namespace plat::user {

HRESULT CallOnThread(DWORD owner, const std::function<void()>& fn) {
  Queue* me = MyQueue();
  if (owner == me->tid) {
    fn();
    return 0;
  }
  QueuePtr target;
  auto r = std::make_shared<SentRec>();
  {
    std::lock_guard lk(Lock());
    target = FindQueueLocked(owner);
    if (!target || !target->alive) return kDisconnected;
    r->call = fn;
    r->sender = t_queue.q;
    r->senderTid = me->tid;
    r->queuedNs = plat::clock::NowNs();
    target->sentIn.push_back(r);
    WakeLocked(target.get(), QS_SENDMESSAGE);
  }
  Reply rep = WaitForReply(me, r, target, plat::clock::kNever, 0, true);
  if (rep != Reply::kDone) return kDisconnected;
  if (r->error) std::rethrow_exception(r->error);
  return 0;
}

bool PostToThread(DWORD owner, std::function<void()> fn) {
  if (owner == GetCurrentThreadId()) MyQueue();
  std::lock_guard lk(Lock());
  QueuePtr target = FindQueueLocked(owner);
  if (!target || !target->alive) return false;
  auto r = std::make_shared<SentRec>();
  r->call = std::move(fn);
  r->senderTid = GetCurrentThreadId();
  r->queuedNs = plat::clock::NowNs();
  target->sentIn.push_back(r);
  WakeLocked(target.get(), QS_SENDMESSAGE);
  return true;
}

bool ThreadHasQueue(DWORD tid) {
  std::lock_guard lk(Lock());
  return FindQueueLocked(tid) != nullptr;
}

}  // namespace plat::user

// --- Test hooks ------------------------------------------------------------------

namespace plat::user::detail {
namespace {
std::mutex g_hookMu;
std::vector<plat::testing::SpyEntry>* g_spy = nullptr;
uint32_t g_spyHwnd = 0;
std::map<DWORD, std::function<void(int)>>& IdleHooks() {
  static auto* m = new std::map<DWORD, std::function<void(int)>>();
  return *m;
}
}  // namespace

bool SpyActive() {
  std::lock_guard lk(g_hookMu);
  return g_spy != nullptr;
}

void SpyRecord(const plat::testing::SpyEntry& e) {
  std::lock_guard lk(g_hookMu);
  if (g_spy && (!g_spyHwnd || g_spyHwnd == H(e.hwnd))) g_spy->push_back(e);
}

void RunIdleHook() {
  std::function<void(int)> fn;
  {
    std::lock_guard lk(g_hookMu);
    auto it = IdleHooks().find(GetCurrentThreadId());
    if (it == IdleHooks().end()) return;
    fn = it->second;
  }
  fn(t_depth);
}

}  // namespace plat::user::detail

namespace plat::testing {

Spy::Spy(HWND hwnd) {
  std::lock_guard lk(g_hookMu);
  g_spy = new std::vector<SpyEntry>();
  g_spyHwnd = H(hwnd);
}
Spy::~Spy() {
  std::lock_guard lk(g_hookMu);
  delete g_spy;
  g_spy = nullptr;
}
std::vector<SpyEntry> Spy::Entries() const {
  std::lock_guard lk(g_hookMu);
  return *g_spy;
}
std::vector<UINT> Spy::Messages() const {
  std::vector<UINT> out;
  for (const SpyEntry& e : Entries()) out.push_back(e.message);
  return out;
}
void Spy::Clear() {
  std::lock_guard lk(g_hookMu);
  g_spy->clear();
}

IdleHook::IdleHook(DWORD tid, std::function<void(int)> fn) {
  std::lock_guard lk(g_hookMu);
  IdleHooks()[tid] = std::move(fn);
  tid_ = tid;
}
IdleHook::~IdleHook() {
  std::lock_guard lk(g_hookMu);
  IdleHooks().erase(tid_);
}

int PumpUntilIdle() {
  int n = 0;
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    DispatchMessageA(&m);
    ++n;
  }
  return n;
}

size_t LiveWindowCount() {
  std::lock_guard lk(Lock());
  return AllWindowsLocked().size();
}

size_t LiveTimerCount() {
  std::lock_guard lk(Lock());
  size_t n = 0;
  for (auto& [tid, q] : Queues()) n += q->timers.size();
  return n;
}

DesktopScope::DesktopScope() : windows_(LiveWindowCount()), timers_(LiveTimerCount()) {}

std::string DesktopScope::Leaks() const {
  std::string out;
  size_t w = LiveWindowCount(), t = LiveTimerCount();
  if (w > windows_) out += std::to_string(w - windows_) + " window(s) left alive; ";
  if (t > timers_) out += std::to_string(t - timers_) + " timer(s) left alive; ";
  return out;
}

}  // namespace plat::testing
