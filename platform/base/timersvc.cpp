// The timer service: one platform thread runs timer callbacks at their
// deadlines on the platform clock; multimedia timers (timeSetEvent) are built
// on it. On the virtual clock the service runs only what the clock's
// Advance asks for, and Advance waits until it has.
//
// Only callbacks come here. Finite waits and sleeps do not register with this
// thread: each blocked thread parks on its own futex with its deadline as the
// time-out (clock.cpp), so a time-out costs one wake-up, not two. Events whose
// signal times are known in advance (the audio streams' period events) use
// plat::wait::PeriodSignal, which their waiters apply themselves, for the
// same reason.
#include <pthread.h>

#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/timer_internal.h"
#include "wait_internal.h"

namespace {

using plat::clock::kNever;

struct Timer {
  uint64_t key = 0;
  uint64_t due = 0;
  uint64_t period = 0;
  plat::clock::TimerFn fn;
  UINT mmflags = 0;
};

struct Service {
  std::mutex mu;
  std::condition_variable wake;  // the service thread waits here
  std::condition_variable done;  // progress: a callback ended, or nothing is due
  std::map<uint64_t, std::shared_ptr<Timer>> timers;
  uint64_t counter = 0;
  uint64_t running = 0;  // key of the callback in progress
  bool started = false;
  bool idle = false;  // the service found nothing due at its last look
};

Service& Svc() {
  static auto* s = new Service();
  return *s;
}

thread_local bool t_on_timer_thread = false;

// Earliest due time (service lock held).
uint64_t EarliestLocked(Service& s, std::shared_ptr<Timer>* which) {
  uint64_t best = kNever;
  for (auto& [k, t] : s.timers) {
    if (k == s.running) continue;
    if (t->due < best) {
      best = t->due;
      if (which) *which = t;
    }
  }
  return best;
}

void ServiceLoop() {
  t_on_timer_thread = true;
  pthread_setname_np(pthread_self(), "qorhs-timers");
  Service& s = Svc();
  std::unique_lock lk(s.mu);
  for (;;) {
    std::shared_ptr<Timer> t;
    uint64_t due = EarliestLocked(s, &t);
    uint64_t now = plat::clock::NowNs();
    if (due != kNever && due <= now) {
      s.idle = false;
      s.running = t->key;
      lk.unlock();
      t->fn();
      lk.lock();
      s.running = 0;
      if (!t->period) {
        auto it = s.timers.find(t->key);
        if (it != s.timers.end() && it->second == t) s.timers.erase(it);
      } else {
        // Next deadline start + k x period; ticks missed by more than one
        // period (a slow callback, a late service) are skipped rather than
        // fired in a burst.
        uint64_t after = plat::clock::NowNs();
        uint64_t next = t->due + t->period;
        while (next + t->period <= after) next += t->period;
        t->due = next;
      }
      s.done.notify_all();
      continue;
    }
    s.idle = true;
    s.done.notify_all();
    if (plat::detail::VirtualInstalled() || due == kNever) {
      s.wake.wait(lk);
    } else {
      uint64_t left = due - now;
      if (left > 3600ull * 1000000000ull) left = 3600ull * 1000000000ull;
      s.wake.wait_for(lk, std::chrono::nanoseconds(left));
    }
  }
}

void StartLocked(Service& s) {
  if (s.started) return;
  s.started = true;
  std::thread(ServiceLoop).detach();
}

}  // namespace

namespace plat::detail {

uint64_t TimersNextDue() {
  Service& s = Svc();
  std::lock_guard lk(s.mu);
  uint64_t due = EarliestLocked(s, nullptr);
  return due;
}

void TimersRunDue() {
  Service& s = Svc();
  std::unique_lock lk(s.mu);
  if (!s.started) return;
  auto pending = [&] {
    if (s.running) return true;
    uint64_t due = EarliestLocked(s, nullptr);
    return due != kNever && due <= clock::NowNs();
  };
  s.idle = false;
  s.wake.notify_all();
  // Wait until the service has looked at the new time and run everything due.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pending() || !s.idle) {
    if (s.done.wait_until(lk, limit) == std::cv_status::timeout) {
      fprintf(stderr, "qorhs: virtual clock: timer callbacks did not finish within 30 s\n");
      return;
    }
  }
}

void TimersRebase(uint64_t oldNow, uint64_t newNow) {
  Service& s = Svc();
  std::lock_guard lk(s.mu);
  for (auto& [k, t] : s.timers) {
    if (t->due == kNever) continue;
    uint64_t left = t->due > oldNow ? t->due - oldNow : 0;
    t->due = newNow + left;
  }
  s.wake.notify_all();
}

}  // namespace plat::detail

namespace plat::clock {

namespace {
uint64_t AddTimerFlags(uint64_t due_ns, uint64_t period_ns, TimerFn fn, UINT mmflags, UINT* id_out) {
  Service& s = Svc();
  std::lock_guard lk(s.mu);
  // Keys are 32-bit, never 0, and skip keys still in use after a wrap.
  do {
    s.counter = s.counter >= 0xFFFFFFFEull ? 1 : s.counter + 1;
  } while (s.timers.count(s.counter));
  auto t = std::make_shared<Timer>();
  t->key = s.counter;
  t->due = due_ns;
  t->period = period_ns;
  t->fn = std::move(fn);
  t->mmflags = mmflags;
  if (id_out) *id_out = static_cast<UINT>(t->key);  // before the callback can run
  s.timers.emplace(t->key, t);
  StartLocked(s);
  s.wake.notify_all();
  return t->key;
}

bool CancelImpl(uint64_t key, bool wait_running, UINT* mmflags) {
  Service& s = Svc();
  std::unique_lock lk(s.mu);
  auto it = s.timers.find(key);
  if (it == s.timers.end()) return false;
  if (mmflags) *mmflags = it->second->mmflags;
  if (mmflags) wait_running = (it->second->mmflags & TIME_KILL_SYNCHRONOUS) != 0;
  s.timers.erase(it);
  if (wait_running && !t_on_timer_thread) {
    while (s.running == key) s.done.wait(lk);
  }
  return true;
}
}  // namespace

uint64_t AddTimer(uint64_t due_ns, uint64_t period_ns, TimerFn fn) {
  return AddTimerFlags(due_ns, period_ns, std::move(fn), 0, nullptr);
}

bool CancelTimer(uint64_t key, bool wait_running) { return CancelImpl(key, wait_running, nullptr); }

bool OnTimerThread() { return t_on_timer_thread; }

}  // namespace plat::clock

MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
  (void)resolution;
  if (delay < 1 || delay > 1000000 || !callback) return 0;
  const uint64_t period = (flags & TIME_PERIODIC) ? static_cast<uint64_t>(delay) * 1000000 : 0;
  const UINT kind = flags & (TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE);
  auto id = std::make_shared<UINT>(0);
  plat::clock::TimerFn fn;
  if (kind == TIME_CALLBACK_EVENT_SET) {
    HANDLE ev = reinterpret_cast<HANDLE>(callback);
    fn = [ev] { SetEvent(ev); };
  } else if (kind == TIME_CALLBACK_EVENT_PULSE) {
    HANDLE ev = reinterpret_cast<HANDLE>(callback);
    fn = [ev] { PulseEvent(ev); };
  } else {
    fn = [callback, user, id] { callback(*id, 0, user, 0, 0); };
  }
  uint64_t key = plat::clock::AddTimerFlags(plat::clock::DeadlineAfterNs(static_cast<uint64_t>(delay) * 1000000), period,
                                            std::move(fn), flags, id.get());
  return static_cast<UINT>(key);
}

MMRESULT timeKillEvent(UINT id) {
  UINT flags = 0;
  if (id == 0 || !plat::clock::CancelImpl(id, false, &flags)) return MMSYSERR_INVALPARAM;
  return TIMERR_NOERROR;
}
