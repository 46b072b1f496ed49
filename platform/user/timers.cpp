// Timers: each thread keeps its timers ordered by due time under its queue
// lock; WM_TIMER is synthesised at retrieval from the earliest due timer.
#include <plat/clock.h>

#include <algorithm>

#include "platform/user/user_internal.h"

namespace plat::user::detail {

namespace {

// Keeps a thread's timers in two indexes that change together: byKey_ holds the records by window
// and id, byDue_ orders the same timers by due time. SetTimer and KillTimer pick the queue and
// take its lock, which the Timers methods rely on and do not take themselves. Timers with window 0
// belong to the thread and draw ids from a process-wide pool with its own lock. Kill takes that
// lock inside the queue lock, so code holding it must not take a queue lock.
struct ThreadTimerIds {
  std::mutex mu;
  std::set<UINT_PTR> live;
  UINT_PTR next = 0x7F00;
};
ThreadTimerIds& Ids() {
  static auto* t = new ThreadTimerIds();
  return *t;
}

}  // namespace

std::atomic<size_t>& LiveTimers() {
  static std::atomic<size_t> n{0};
  return n;
}

UINT_PTR NewThreadTimerId() {
  ThreadTimerIds& t = Ids();
  std::lock_guard lk(t.mu);
  do {
    // Ids start at 0x7F01, run up to 0xFFFF and wrap to 0x7F00; the loop passes over those still
    // live.
    t.next = t.next >= 0xFFFF ? 0x7F00 : t.next + 1;
  } while (t.live.count(t.next));
  t.live.insert(t.next);
  return t.next;
}

void FreeThreadTimerId(UINT_PTR id) {
  ThreadTimerIds& t = Ids();
  std::lock_guard lk(t.mu);
  t.live.erase(id);
}

Timers::~Timers() { Clear(); }

void Timers::Set(const TimerRec& t) {
  Key key{t.hwnd, t.id};
  auto it = byKey_.find(key);
  if (it != byKey_.end()) {
    // The entry is found by the old due time, so it has to go before the record is overwritten; a
    // stale one would outlive Kill and make at() in FirstDue throw.
    byDue_.erase({it->second.dueNs, t.hwnd, t.id});
    it->second = t;
  } else {
    byKey_.emplace(key, t);
    LiveTimers().fetch_add(1, std::memory_order_relaxed);
  }
  byDue_.insert({t.dueNs, t.hwnd, t.id});
}

bool Timers::Kill(uint32_t hwnd, UINT_PTR id) {
  auto it = byKey_.find({hwnd, id});
  if (it == byKey_.end()) return false;
  byDue_.erase({it->second.dueNs, hwnd, id});
  byKey_.erase(it);
  LiveTimers().fetch_sub(1, std::memory_order_relaxed);
  if (!hwnd) FreeThreadTimerId(id);
  return true;
}

bool Timers::Has(uint32_t hwnd, UINT_PTR id) const { return byKey_.count({hwnd, id}) != 0; }

void Timers::DropWindow(uint32_t hwnd) {
  auto it = byKey_.lower_bound({hwnd, 0});
  while (it != byKey_.end() && it->first.first == hwnd) {
    byDue_.erase({it->second.dueNs, hwnd, it->first.second});
    it = byKey_.erase(it);
    LiveTimers().fetch_sub(1, std::memory_order_relaxed);
  }
}

void Timers::Clear() {
  for (const auto& [key, t] : byKey_)
    if (!key.first) FreeThreadTimerId(key.second);
  LiveTimers().fetch_sub(byKey_.size(), std::memory_order_relaxed);
  byKey_.clear();
  byDue_.clear();
}

uint64_t Timers::NextDue() const { return byDue_.empty() ? plat::clock::kNever : std::get<0>(*byDue_.begin()); }

uint64_t Timers::NextDueAfter(uint64_t now) const {
  // With due times 100 and 200 and now 100, the bound is (101, 0, 0), which skips the first and
  // gives 200.
  auto it = byDue_.lower_bound({now + 1, 0, 0});
  return it == byDue_.end() ? plat::clock::kNever : std::get<0>(*it);
}

bool Timers::DueBetween(uint64_t since, uint64_t now) const {
  auto it = byDue_.lower_bound({since + 1, 0, 0});
  return it != byDue_.end() && std::get<0>(*it) <= now;
}

const TimerRec* Timers::FirstDue(uint64_t now, const std::function<bool(uint32_t)>& filter) const {
  for (const auto& [due, hwnd, id] : byDue_) {
    if (due > now) break;
    // The pointer leads into byKey_ and holds until that timer is erased, so use or copy it under
    // the queue lock.
    if (filter(hwnd)) return &byKey_.at({hwnd, id});
  }
  return nullptr;
}

void Timers::Reschedule(uint32_t hwnd, UINT_PTR id, uint64_t due) {
  auto it = byKey_.find({hwnd, id});
  if (it == byKey_.end()) return;
  byDue_.erase({it->second.dueNs, hwnd, id});
  it->second.dueNs = due;
  byDue_.insert({due, hwnd, id});
}

}  // namespace plat::user::detail

using namespace plat::user::detail;

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  Queue* me = MyQueue();
  // An elapse of 0 becomes 10 ms, which puts due 10,000,000 ns from now.
  elapse = std::clamp<UINT>(elapse, 10u, 0x7FFFFFFFu);
  uint64_t due = plat::clock::NowNs() + uint64_t{elapse} * 1000000ull;
  if (hwnd) {
    WindowPtr w = FindFail(hwnd);
    if (!w) return 0;
    Queue* q = w->queue.get();
    if (!q) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    std::lock_guard lk(q->mu);
    if (!q->alive || !w->alive.load()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    q->timers.Set(TimerRec{w->handle, id, elapse, due, proc});
    // The window may belong to another thread, which may be waiting for a later due time.
    WakeLocked(q, 0);
    return id ? id : 1;
  }
  // Thread timer of the calling thread: an existing id is replaced and kept.
  {
    std::lock_guard lk(me->mu);
    if (id && me->timers.Has(0, id)) {
      me->timers.Set(TimerRec{0, id, elapse, due, proc});
      return id;
    }
  }
  UINT_PTR nid = NewThreadTimerId();
  std::lock_guard lk(me->mu);
  me->timers.Set(TimerRec{0, nid, elapse, due, proc});
  return nid;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  Queue* q;
  // Declared outside the branch so that the window's reference keeps the queue alive while the
  // lock below is held.
  WindowPtr w;
  if (hwnd) {
    w = FindFail(hwnd);
    if (!w) return FALSE;
    q = w->queue.get();
    if (!q) return FALSE;
  } else {
    q = MyQueue();
  }
  std::lock_guard lk(q->mu);
  return q->timers.Kill(H(hwnd), id) ? TRUE : FALSE;
}
