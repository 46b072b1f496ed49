// Per-thread queues: posting, sending (same thread and cross-thread),
// retrieval in the order sent -> posted -> WM_QUIT -> WM_PAINT -> WM_TIMER,
// the pumping waits and apartment calls.
//
// Each queue has its own lock, so posting to one thread never waits for
// another thread's retrieval, and an empty peek costs the same whatever
// windows other threads own. A thread that waits for a reply keeps serving
// the messages and calls sent to it, so any cycle of sends between threads
// unwinds.
#include <plat/clock.h>
#include <plat/thread.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/user/thread_calls.h"
#include "platform/user/user_internal.h"

namespace plat::user::detail {

namespace {

constexpr size_t kPostQuota = 10000;
constexpr uint64_t kHungNs = 5000ull * 1000000ull;
const HWND kThreadOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<DWORD, QueuePtr> byTid;
};
Registry& Queues() {
  static auto* r = new Registry();
  return *r;
}

thread_local MSG t_lastMsg{};
thread_local int t_depth = 0;
thread_local int t_inSend = 0;
thread_local plat::user::DispatchFrameHook t_frameHook = nullptr;
thread_local void* t_frameContext = nullptr;

// Signals the thread's dispatch-frame hook around one message turn.
class DispatchFrame {
 public:
  DispatchFrame() : hook_(t_frameHook), context_(t_frameContext) {
    if (hook_) hook_(context_, true);
  }
  ~DispatchFrame() {
    if (hook_) hook_(context_, false);
  }
  DispatchFrame(const DispatchFrame&) = delete;
  DispatchFrame& operator=(const DispatchFrame&) = delete;

 private:
  plat::user::DispatchFrameHook hook_;
  void* context_;
};

void EndThreadQueue(const QueuePtr& q);

struct QueueHolder {
  QueuePtr q;
  ~QueueHolder() {
    if (q) EndThreadQueue(q);
  }
};
thread_local QueueHolder t_queue;

bool InRange(UINT m, UINT min, UINT max) { return (min == 0 && max == 0) || (m >= min && m <= max); }

// Filter match; a window filter also matches its descendants, which needs
// the tree lock (callers with a window filter hold it).
bool HwndMatches(uint32_t msgHwnd, HWND filter) {
  if (!filter) return true;
  if (filter == kThreadOnly) return msgHwnd == 0;
  return msgHwnd == H(filter) || (msgHwnd && IsDescendantTreeLocked(H(filter), msgHwnd));
}

// Completes a record (the receiver's queue lock held); returns the queue of
// the sender to wake, if any.
QueuePtr CompleteLocked(const SentPtr& r, LRESULT result, bool failed) {
  if (r->state == SentRec::kAbandoned) {
    r->state = SentRec::kDone;
    return nullptr;
  }
  r->state = SentRec::kDone;
  r->result = result;
  r->failed = failed;
  return r->sender;
}

void WakeSender(const QueuePtr& s) {
  if (!s) return;
  std::lock_guard lk(s->mu);
  WakeLocked(s.get(), 0);
}

void EndThreadQueue(const QueuePtr& q) {
  {
    std::unique_lock lk(Queues().mu);
    Queues().byTid.erase(q->tid);
  }
  std::map<uint64_t, WindowPtr> windows;
  std::vector<SentPtr> pending;
  {
    std::lock_guard lk(q->mu);
    q->alive = false;
    windows.swap(q->windows);
    for (auto& [seq, w] : windows) {
      w->alive.store(false, std::memory_order_release);
      w->needsPaint = false;
    }
    q->paintCount = 0;
    q->timers.Clear();
    for (const PostedMsg& m : q->posted) KeyChangeUnqueued(static_cast<int>(m.wParam), m.keyStamp);
    q->posted.clear();
    pending.assign(q->sentIn.begin(), q->sentIn.end());
    q->sentIn.clear();
  }
  // No messages: the thread's procedures cannot run any more.
  for (auto& [seq, w] : windows) ReleaseWindow(w);
  std::vector<QueuePtr> wake;
  {
    std::lock_guard lk(q->mu);
    for (const SentPtr& r : pending)
      if (QueuePtr s = CompleteLocked(r, 0, true)) wake.push_back(s);
  }
  for (const QueuePtr& s : wake) WakeSender(s);
  if (!windows.empty()) Log("thread %u exited owning %d windows", q->tid, static_cast<int>(windows.size()));
}

DWORD NowMsgTime() { return GetTickCount(); }

// Queue status bits of what is ready now (queue lock held).
DWORD ReadyLocked(const Queue* q) {
  DWORD s = 0;
  if (!q->sentIn.empty()) s |= QS_SENDMESSAGE;
  if (!q->posted.empty() || q->quit) s |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (q->paintCount > 0) s |= QS_PAINT;
  if (q->timers.NextDue() <= plat::clock::NowNs()) s |= QS_TIMER;
  return s;
}

// Waits on the thread's input until something arrives or the deadline
// (platform clock); also cut at the first timer due after `looked`, the
// time the caller last looked at its queue. (Timers due by then were seen,
// or filtered out; one that fell due since ends the wait at once, so a clock
// moving between the look and the wait loses no timer.) Returns false on
// time-out.
bool WaitInput(Queue* q, uint64_t deadline, bool timers, uint64_t looked) {
  uint64_t until = deadline;
  if (timers) {
    std::lock_guard lk(q->mu);
    until = std::min(until, q->timers.NextDueAfter(looked));
  }
  DWORD ms = until == plat::clock::kNever ? INFINITE : plat::clock::MsUntil(until);
  return plat::wait::WaitForObjects(0, nullptr, FALSE, ms, &q->input) != WAIT_TIMEOUT;
}

bool HasSent(Queue* q) {
  std::lock_guard lk(q->mu);
  return !q->sentIn.empty();
}

}  // namespace

int& Depth() { return t_depth; }

Queue* MyQueue() {
  if (!t_queue.q) {
    auto q = std::make_shared<Queue>();
    q->tid = GetCurrentThreadId();
    q->lastPumpNs = plat::clock::NowNs();
    {
      std::unique_lock lk(Queues().mu);
      Queues().byTid[q->tid] = q;
    }
    t_queue.q = q;
  }
  return t_queue.q.get();
}

QueuePtr MyQueuePtr() {
  MyQueue();
  return t_queue.q;
}

QueuePtr FindQueue(DWORD tid) {
  std::shared_lock lk(Queues().mu);
  auto it = Queues().byTid.find(tid);
  return it == Queues().byTid.end() ? nullptr : it->second;
}

void WakeLocked(Queue* q, DWORD change) {
  q->changes |= change;
  // The wake source stays set until the owner clears it, so later wakes can
  // skip the wait core.
  if (!q->signalled) {
    q->signalled = true;
    q->input.Set();
  }
}

void ClearInput(Queue* q) {
  std::lock_guard lk(q->mu);
  q->signalled = false;
  q->input.Clear();
}

std::atomic<plat::user::MessageObserver> g_messageObserver{nullptr};

LRESULT CallProc(const WindowPtr& w, UINT msg, WPARAM wParam, LPARAM lParam, int kind, DWORD sender) {
  WNDPROC proc = w->proc.load(std::memory_order_acquire);
  if ((msg >= 0x00A0u && msg <= 0x00ADu) || (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) || msg == 0x02A3u ||
      msg == WM_NCDESTROY) {
    if (plat::user::MessageObserver observer = g_messageObserver.load(std::memory_order_acquire))
      observer(W(w->handle), msg, wParam, lParam);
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

// Serves every sent message and call queued for this thread. True when one ran.
bool ServeSent(Queue* q) {
  bool any = false;
  for (;;) {
    SentPtr r;
    {
      std::lock_guard lk(q->mu);
      q->lastPumpNs = plat::clock::NowNs();
      while (!q->sentIn.empty()) {
        r = std::move(q->sentIn.front());
        q->sentIn.pop_front();
        if (r->state != SentRec::kAbandoned) break;
        r.reset();
      }
      if (!r) return any;
      r->state = SentRec::kRunning;
    }
    any = true;
    LRESULT result = 0;
    bool failed = false;
    if (r->call) {
      ++t_inSend;
      try {
        DispatchFrame frame;
        r->call();
      } catch (...) {
        r->error = std::current_exception();
      }
      --t_inSend;
    } else if (WindowPtr w = Find(r->hwnd)) {
      ++t_inSend;
      try {
        DispatchFrame frame;
        result = CallProc(w, r->msg, r->wParam, r->lParam, plat::testing::SpyEntry::kSent, r->senderTid);
      } catch (...) {
        r->error = std::current_exception();
      }
      --t_inSend;
    } else {
      failed = true;
    }
    QueuePtr sender;
    {
      std::lock_guard lk(q->mu);
      sender = CompleteLocked(r, result, failed);
    }
    WakeSender(sender);
  }
}

namespace {

// One retrieval pass; true when msg was filled.
bool PeekCore(Queue* q, MSG* msg, HWND filter, UINT min, UINT max, UINT remove) {
  const bool windowFilter = filter && filter != kThreadOnly;
  for (;;) {
    std::shared_lock<std::shared_mutex> tree;
    if (windowFilter) tree = std::shared_lock<std::shared_mutex>(TreeLock());
    std::unique_lock lk(q->mu);
    if (!q->sentIn.empty()) {
      lk.unlock();
      if (tree.owns_lock()) tree.unlock();
      ServeSent(q);
      continue;
    }
    uint64_t now = plat::clock::NowNs();
    q->changes = 0;
    q->lastPumpNs = q->lastPeekNs = now;
    // Posted messages.
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
      if (!InRange(it->message, min, max) || !HwndMatches(H(it->hwnd), filter)) continue;
      *msg = *it;
      if (remove & PM_REMOVE) {
        // A keyboard message taken brings its key change to this thread's
        // key state.
        KeyChangeTaken(static_cast<int>(it->wParam), it->keyStamp);
        q->posted.erase(it);
      }
      return true;
    }
    // WM_QUIT.
    if (q->quit && InRange(WM_QUIT, min, max)) {
      *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, NowMsgTime(), {}};
      if (remove & PM_REMOVE) q->quit = false;
      return true;
    }
    // WM_PAINT, looked for only while a window of this thread needs it.
    // Parents are created before their children, so creation order gives
    // parents first. Never removed by retrieval.
    if (q->paintCount > 0 && InRange(WM_PAINT, min, max)) {
      for (const auto& [seq, w] : q->windows) {
        if (!w->needsPaint || !HwndMatches(w->handle, filter)) continue;
        *msg = MSG{W(w->handle), WM_PAINT, 0, 0, NowMsgTime(), {}};
        return true;
      }
    }
    // WM_TIMER, synthesised: at most one pending per timer.
    if (InRange(WM_TIMER, min, max) && q->timers.NextDue() <= now) {
      const TimerRec* t = q->timers.FirstDue(now, [&](uint32_t h) { return HwndMatches(h, filter) && (!h || Find(h)); });
      if (t) {
        *msg = MSG{W(t->hwnd), WM_TIMER, t->id, reinterpret_cast<LPARAM>(t->proc), NowMsgTime(), {}};
        if (remove & PM_REMOVE) q->timers.Reschedule(t->hwnd, t->id, now + uint64_t{t->elapse} * 1000000ull);
        return true;
      }
    }
    return false;
  }
}

// A window's own thread may still read what was posted to it while the
// window takes its WM_NCDESTROY (its clean-up withdraws those posts).
bool FilterValid(HWND filter) {
  if (!filter || filter == kThreadOnly) return true;
  if (reinterpret_cast<uintptr_t>(filter) > 0xFFFFFFFFu) return false;
  WindowPtr w = FindRecord(H(filter));
  return w && !w->released.load() && w->tid == GetCurrentThreadId();
}

}  // namespace

}  // namespace plat::user::detail

using namespace plat::user::detail;

// --- Posting ---------------------------------------------------------------

namespace {

// Queue lock held.
BOOL PostTo(Queue* q, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, uint64_t keyStamp = 0) {
  if (q->posted.size() >= kPostQuota) {
    if (!q->quotaLogged) {
      q->quotaLogged = true;
      Log("posted queue of thread %u is full (%zu messages)", q->tid, q->posted.size());
    }
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  q->posted.push_back(PostedMsg{MSG{hwnd, msg, wParam, lParam, GetTickCount(), {}}, keyStamp});
  WakeLocked(q, QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
  return TRUE;
}

std::vector<HWND> BroadcastTargets() {
  std::vector<HWND> targets;
  std::shared_lock lk(TreeLock());
  for (const auto& [seq, w] : TopLevel())
    if (!w->messageOnly && w->alive.load()) targets.push_back(W(w->handle));
  return targets;
}

}  // namespace

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) return PostThreadMessageA(GetCurrentThreadId(), msg, wParam, lParam);
  if (hwnd == HWND_BROADCAST) {
    for (HWND t : BroadcastTargets()) PostMessageA(t, msg, wParam, lParam);
    BusBroadcast(msg, wParam, lParam);  // registered messages reach the other processes too
    return TRUE;
  }
  if (BusIsForeign(hwnd)) return BusPost(hwnd, msg, wParam, lParam, false);
  WindowPtr w = Find(hwnd);
  Queue* q = w ? w->queue.get() : nullptr;
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::lock_guard lk(q->mu);
  // Checked again under the lock: a window released after this point has
  // its queued messages removed.
  if (!q->alive || !w->alive.load()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return PostTo(q, hwnd, msg, wParam, lParam);
}

BOOL plat::user::detail::PostKeyInput(HWND hwnd, UINT msg, BYTE vk, LPARAM lParam) {
  const bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
  const uint64_t stamp = KeyChange(vk, down);
  BOOL posted = FALSE;
  WindowPtr w = Find(hwnd);
  if (Queue* q = w ? w->queue.get() : nullptr) {
    std::lock_guard lk(q->mu);
    if (q->alive && w->alive.load()) posted = PostTo(q, hwnd, msg, vk, lParam, stamp);
  }
  if (!posted) KeyChangeUnqueued(vk, stamp);
  return posted;
}

BOOL PostThreadMessageA(DWORD tid, UINT msg, WPARAM wParam, LPARAM lParam) {
  QueuePtr q = tid == GetCurrentThreadId() ? MyQueuePtr() : FindQueue(tid);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  std::lock_guard lk(q->mu);
  if (!q->alive) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostTo(q.get(), nullptr, msg, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
  Queue* q = MyQueue();
  std::lock_guard lk(q->mu);
  q->quit = true;
  q->quitCode = exitCode;
  WakeLocked(q, QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
}

// --- Sending ---------------------------------------------------------------

namespace {

enum class Reply { kDone, kTimeout, kGone };

// Waits for a sent record; serves sends and calls meanwhile, and with
// fullPump also posted messages and timers. Returns kTimeout (the record is
// abandoned) or kGone when the receiver ended.
Reply WaitForReply(Queue* me, const SentPtr& r, const QueuePtr& target, uint64_t deadline, UINT smto,
                   bool fullPump) {
  bool quitSeen = false;
  // An apartment call that waits this long is named once, with both threads:
  // a receiver blocked without pumping shows in the log instead of as a hang.
  const bool isCall = !!r->call;
  const uint64_t slowAt = plat::clock::NowNs() + kHungNs;
  bool slowLogged = false;
  for (;;) {
    if (isCall && !slowLogged && plat::clock::NowNs() >= slowAt) {
      slowLogged = true;
      Log("apartment call from thread %u to thread %u waiting for 5 s", me->tid, target->tid);
    }
    ServeSent(me);
    uint64_t lastPump;
    {
      std::lock_guard lk(target->mu);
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
      lastPump = target->lastPumpNs;
    }
    ClearInput(me);
    const uint64_t looked = plat::clock::NowNs();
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
        std::lock_guard lk(target->mu);
        if (r->state == SentRec::kDone) break;
      }
      if (pumped) continue;
    }
    {
      std::lock_guard lk(target->mu);
      if (r->state == SentRec::kDone || !target->alive) continue;
    }
    if (HasSent(me)) continue;
    uint64_t until = deadline;
    if (isCall && !slowLogged) until = std::min(until, slowAt);
    if (smto & (SMTO_NOTIMEOUTIFNOTHUNG | SMTO_ABORTIFHUNG)) {
      // Look again when the receiver could have become hung.
      until = std::min(until, std::max<uint64_t>(plat::clock::NowNs() + 1000000ull, lastPump + kHungNs));
    }
    WaitInput(me, until, fullPump && !quitSeen, looked);
  }
}

// Queues a record on target (any thread but the caller's); false when the
// target's thread has ended.
bool Enqueue(const QueuePtr& target, const SentPtr& r) {
  std::lock_guard lk(target->mu);
  if (!target->alive) return false;
  target->sentIn.push_back(r);
  WakeLocked(target.get(), QS_SENDMESSAGE);
  return true;
}

// Send to a window; timeoutMs INFINITE for SendMessage. ok is false on
// failure with the last error set.
LRESULT SendCore(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT smto, DWORD timeoutMs, bool* ok) {
  *ok = false;
  if (BusIsForeign(hwnd)) {
    Log("SendMessage %04X to a window of another process refused", msg);
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  Queue* me = MyQueue();
  WindowPtr w = FindFail(hwnd);
  if (!w) return 0;
  if (w->tid == me->tid) {
    *ok = true;
    return CallProc(w, msg, wParam, lParam, plat::testing::SpyEntry::kDirect, 0);
  }
  QueuePtr target = w->queue;
  if (!target) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  uint64_t now = plat::clock::NowNs();
  auto r = std::make_shared<SentRec>();
  r->hwnd = w->handle;
  r->msg = msg;
  r->wParam = wParam;
  r->lParam = lParam;
  r->sender = t_queue.q;
  r->senderTid = me->tid;
  r->queuedNs = now;
  {
    std::lock_guard lk(target->mu);
    if (!target->alive) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if ((smto & SMTO_ABORTIFHUNG) && (!target->sentIn.empty() || !target->posted.empty()) &&
        now - target->lastPumpNs >= kHungNs) {
      SetLastError(ERROR_TIMEOUT);
      return 0;
    }
    target->sentIn.push_back(r);
    WakeLocked(target.get(), QS_SENDMESSAGE);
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
    for (HWND t : BroadcastTargets()) SendMessageA(t, msg, wParam, lParam);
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
  if (hwnd == HWND_BROADCAST) {
    for (HWND t : BroadcastTargets()) SendNotifyMessageA(t, msg, wParam, lParam);
    return TRUE;
  }
  if (BusIsForeign(hwnd)) return BusPost(hwnd, msg, wParam, lParam, true);
  Queue* me = MyQueue();
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  if (w->tid == me->tid) {
    CallProc(w, msg, wParam, lParam, plat::testing::SpyEntry::kDirect, 0);
    return TRUE;
  }
  auto r = std::make_shared<SentRec>();
  r->hwnd = w->handle;
  r->msg = msg;
  r->wParam = wParam;
  r->lParam = lParam;
  r->senderTid = me->tid;
  r->queuedNs = plat::clock::NowNs();
  if (!w->queue || !Enqueue(w->queue, r)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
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
    ClearInput(q);
    const uint64_t looked = plat::clock::NowNs();
    if (PeekCore(q, msg, hwnd, min, max, PM_REMOVE)) {
      t_lastMsg = *msg;
      return msg->message == WM_QUIT ? 0 : 1;
    }
    RunIdleHook();
    if (HasSent(q)) continue;
    WaitInput(q, plat::clock::kNever, true, looked);
  }
}

BOOL WaitMessage() {
  Queue* q = MyQueue();
  for (;;) {
    ClearInput(q);
    ServeSent(q);
    uint64_t looked;
    {
      std::lock_guard lk(q->mu);
      looked = plat::clock::NowNs();
      // Only input new since the last Get/Peek counts, as on Windows.
      if (q->changes & ~QS_SENDMESSAGE) return TRUE;
      if (q->timers.DueBetween(q->lastPeekNs, looked)) return TRUE;
      if (!q->sentIn.empty()) continue;
    }
    RunIdleHook();
    WaitInput(q, plat::clock::kNever, true, looked);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
  DispatchFrame frame;
  if (!msg || !msg->hwnd) {
    if (msg && msg->message == WM_TIMER && msg->lParam) {
      reinterpret_cast<TIMERPROC>(msg->lParam)(nullptr, WM_TIMER, msg->wParam, GetTickCount());
    }
    return 0;
  }
  WindowPtr w = FindFail(msg->hwnd);
  if (!w) return 0;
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
  std::lock_guard lk(q->mu);
  DWORD ready = ReadyLocked(q) & flags;
  DWORD changes = q->changes & flags;
  q->changes &= ~flags;
  return (changes << 16) | ready;
}

// --- Pumping waits ------------------------------------------------------------

DWORD MsgWaitForMultipleObjectsEx(DWORD n, const HANDLE* handles, DWORD ms, DWORD mask, DWORD flags) {
  Queue* q = MyQueue();
  if (n > MAXIMUM_WAIT_OBJECTS - 1 || (n && !handles) || (flags & (MWMO_WAITALL | MWMO_ALERTABLE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  uint64_t deadline = ms == INFINITE ? plat::clock::kNever : plat::clock::DeadlineAfterMs(ms);
  for (;;) {
    ClearInput(q);
    bool hit;
    uint64_t nextTimer;
    {
      std::lock_guard lk(q->mu);
      // Read before the look: a timer falling due while looking ends the wait.
      const uint64_t looked = plat::clock::NowNs();
      DWORD ready = ReadyLocked(q);
      DWORD fresh = q->changes | (ready & QS_TIMER) | (ready & QS_SENDMESSAGE);
      // Calls are always reported: the caller's Peek serves them.
      bool call = std::any_of(q->sentIn.begin(), q->sentIn.end(), [](const SentPtr& r) { return !!r->call; });
      hit = call || ((flags & MWMO_INPUTAVAILABLE) ? (ready & mask) : (fresh & mask));
      nextTimer = q->timers.NextDueAfter(looked);
    }
    if (hit) {
      // Objects first: a signalled object wins over input.
      if (n) {
        DWORD r = plat::wait::WaitForObjects(n, handles, FALSE, 0, nullptr);
        if (r != WAIT_TIMEOUT) return r;
      }
      return WAIT_OBJECT_0 + n;
    }
    if (n == 0 && plat::clock::NowNs() >= deadline) return WAIT_TIMEOUT;
    uint64_t until = deadline;
    if (mask & QS_TIMER) until = std::min(until, nextTimer);
    DWORD ms2 = until == plat::clock::kNever ? INFINITE : plat::clock::MsUntil(until);
    DWORD r = plat::wait::WaitForObjects(n, handles, FALSE, ms2, &q->input);
    if (r == WAIT_FAILED) return r;
    if (r < n || (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + n)) return r;
    if (r == WAIT_TIMEOUT && plat::clock::NowNs() >= deadline) {
      std::lock_guard lk(q->mu);
      if ((ReadyLocked(q) & mask & QS_TIMER) == 0) return WAIT_TIMEOUT;
    }
  }
}

DWORD MsgWaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD mask) {
  return MsgWaitForMultipleObjectsEx(n, handles, ms, mask, waitAll ? MWMO_WAITALL : 0);
}

HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD ms, ULONG n, const HANDLE* handles, LPDWORD index) {
  Queue* q = MyQueue();
  if (n == 0 || !handles || !index || (flags & ~(COWAIT_WAITALL | COWAIT_ALERTABLE)))
    return static_cast<HRESULT>(0x80070057u);
  uint64_t deadline = ms == INFINITE ? plat::clock::kNever : plat::clock::DeadlineAfterMs(ms);
  BOOL all = (flags & COWAIT_WAITALL) ? TRUE : FALSE;
  for (;;) {
    ServeSent(q);
    ClearInput(q);
    if (HasSent(q)) continue;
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
  QueuePtr target = FindQueue(owner);
  if (!target) return kDisconnected;
  auto r = std::make_shared<SentRec>();
  r->call = fn;
  r->sender = t_queue.q;
  r->senderTid = me->tid;
  r->queuedNs = plat::clock::NowNs();
  if (!Enqueue(target, r)) return kDisconnected;
  Reply rep = WaitForReply(me, r, target, plat::clock::kNever, 0, true);
  if (rep != Reply::kDone) return kDisconnected;
  if (r->error) std::rethrow_exception(r->error);
  return 0;
}

bool PostToThread(DWORD owner, std::function<void()> fn) {
  QueuePtr target = owner == GetCurrentThreadId() ? MyQueuePtr() : FindQueue(owner);
  if (!target) return false;
  auto r = std::make_shared<SentRec>();
  r->call = std::move(fn);
  r->senderTid = GetCurrentThreadId();
  r->queuedNs = plat::clock::NowNs();
  return Enqueue(target, r);
}

bool ThreadHasQueue(DWORD tid) { return FindQueue(tid) != nullptr; }

void SetDispatchFrameHook(DispatchFrameHook hook, void* context) {
  t_frameHook = hook;
  t_frameContext = hook ? context : nullptr;
}

void SetMessageObserver(MessageObserver observer) { g_messageObserver.store(observer, std::memory_order_release); }

}  // namespace plat::user
