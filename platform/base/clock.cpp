// The platform clock: one nanosecond counter (real or virtual), the registry
// of threads blocked on it, keyed waits, and system time.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/base/spin.h"
#include "platform/base/timer_internal.h"
#include "wait_internal.h"

namespace plat::detail {
namespace {

constexpr uint64_t kNsPerMs = 1000000;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

std::mutex g_wait_lock;  // constexpr constructor: usable before main

// Registry of blocked threads (under g_wait_lock).
ClockReg* g_head = nullptr;
ClockReg* g_tail = nullptr;
unsigned g_blocked = 0;

// Signalled on every park and unregister; the virtual clock waits on it.
// Built in static storage, never destroyed: its first use can be inside a wait
// that has already linked its registration, where a failed heap allocation
// would leave that registration linked after the waiting frame is gone.
std::condition_variable& Changed() {
  alignas(std::condition_variable) static unsigned char storage[sizeof(std::condition_variable)];
  static auto* cv = new (storage) std::condition_variable();
  return *cv;
}

// Virtual clock.
std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtual_ns{0};
std::atomic<bool> g_sleep_advances{false};
// Virtual wall time: wall = base + (now - base_ns) / 100 (under the wait lock).
uint64_t g_wall_base = 0;
uint64_t g_wall_base_ns = 0;
std::mutex g_advance_lock;

uint64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Offset added to CLOCK_MONOTONIC so the tick count starts at QORHS_TICK_START.
int64_t RealOffset() {
  static const int64_t offset = [] {
    const char* s = getenv("QORHS_TICK_START");
    if (!s || !*s) return int64_t{0};
    char* end = nullptr;
    errno = 0;
    unsigned long long start = strtoull(s, &end, 0);
    if (errno || !end || *end) {
      fprintf(stderr, "qorhs: ignoring QORHS_TICK_START=\"%s\"\n", s);
      return int64_t{0};
    }
    return static_cast<int64_t>(start * kNsPerMs) - static_cast<int64_t>(MonoNs());
  }();
  return offset;
}

uint64_t RealNowNs() {
  const int64_t offset = RealOffset();  // first: its first call reads the clock too
  return static_cast<uint64_t>(static_cast<int64_t>(MonoNs()) + offset);
}

uint64_t RealWall100ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100 +
         kUnixEpochAsFileTime;
}

long Futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void Link(ClockReg* r) {
  r->prev = g_tail;
  r->next = nullptr;
  if (g_tail)
    g_tail->next = r;
  else
    g_head = r;
  g_tail = r;
  r->linked = true;
}

void Unlink(ClockReg* r) {
  if (r->prev)
    r->prev->next = r->next;
  else
    g_head = r->next;
  if (r->next)
    r->next->prev = r->prev;
  else
    g_tail = r->prev;
  r->prev = r->next = nullptr;
  r->linked = false;
}

void SetBlocked(ClockReg* r, bool on) {
  if (r->blocked == on) return;
  r->blocked = on;
  if (r->counted) {
    if (on)
      ++g_blocked;
    else
      --g_blocked;
  }
}

// Earliest finite deadline of a blocked thread (wait lock held).
uint64_t NextRegDeadlineLocked() {
  uint64_t next = clock::kNever;
  for (ClockReg* r = g_head; r; r = r->next)
    if (r->deadline < next) next = r->deadline;
  return next;
}

// Moves every pending deadline so it keeps the time it had left, and wakes
// everyone so real-clock parks recompute their time-outs (wait lock held).
void RebaseLocked(uint64_t oldNow, uint64_t newNow) {
  for (ClockReg* r = g_head; r; r = r->next) {
    r->deadline = RebasedTime(r->deadline, oldNow, newNow);
    r->limit = RebasedTime(r->limit, oldNow, newNow);
    WakeLocked(r);
  }
  RebaseSignalsLocked(oldNow, newNow);
}

// Sets virtual time to t (never backwards), wakes every wait that expired and
// returns once they have all left their waits.
void SetNowAndExpire(uint64_t t) {
  std::unique_lock lk(g_wait_lock);
  if (t > g_virtual_ns.load()) g_virtual_ns.store(t);
  uint64_t now = g_virtual_ns.load();
  auto anyExpired = [&] {
    for (ClockReg* r = g_head; r; r = r->next)
      if (r->deadline <= now) return true;
    return false;
  };
  for (ClockReg* r = g_head; r; r = r->next)
    if (r->deadline <= now) WakeLocked(r);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (anyExpired()) {
    if (Changed().wait_until(lk, limit) == std::cv_status::timeout && anyExpired()) {
      fprintf(stderr, "qorhs: virtual clock: an expired wait did not leave within 10 s\n");
      break;
    }
  }
}

void AdvanceTo(uint64_t target, bool runTimers) {
  uint64_t last = clock::kNever;
  for (;;) {
    uint64_t next;
    {
      std::lock_guard lk(g_wait_lock);
      next = NextRegDeadlineLocked();
    }
    if (runTimers) {
      uint64_t t = TimersNextDue();
      if (t < next) next = t;
    }
    if (next > target) break;
    // A deadline that does not move on belongs to a wait that did not leave
    // (reported by SetNowAndExpire); step past it rather than loop.
    if (next == last) break;
    last = next;
    SetNowAndExpire(next);
    if (runTimers) TimersRunDue();
  }
  SetNowAndExpire(target);
  if (runTimers) TimersRunDue();
}

}  // namespace

std::mutex& WaitLock() { return g_wait_lock; }

void RegisterClock(ClockReg* r, uint64_t deadline, bool counted) {
  r->deadline = deadline;
  r->limit = clock::kNever;
  r->counted = counted;
  r->blocked = false;
  r->notified = false;
  r->permit.store(0);
  Link(r);
}

void UnregisterClock(ClockReg* r) {
  if (!r->linked) return;
  SetBlocked(r, false);
  Unlink(r);
  Changed().notify_all();
}

void WakeLocked(ClockReg* r) {
  // Only a parked thread sleeps on the permit; one that has not parked yet
  // sees it before it would (both under the wait lock), and one that is
  // running, such as a waiter whose own time-out signalled its event, needs
  // no system call.
  const bool parked = r->blocked;
  SetBlocked(r, false);
  r->permit.store(1);
  if (parked) Futex(&r->permit, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

bool ExpiredLocked(const ClockReg* r) { return r->deadline != clock::kNever && clock::NowNs() >= r->deadline; }

// Tries at the wait lock after a wake-up before sleeping on it: 63 spins,
// then yields.
constexpr unsigned kRelockTries = 72;

void ParkLocked(std::unique_lock<std::mutex>& lk, ClockReg* r) {
  if (r->permit.load() == 0) {
    SetBlocked(r, true);
    Changed().notify_all();
  }
  bool timed = !g_virtual.load() && r->deadline != clock::kNever;
  timespec ts{};
  if (timed) {
    int64_t mono = static_cast<int64_t>(r->deadline) - RealOffset();
    if (mono < 0) mono = 0;
    ts.tv_sec = mono / 1000000000;
    ts.tv_nsec = mono % 1000000000;
  }
  lk.unlock();
  while (r->permit.load() == 0) {
    long rc = timed ? Futex(&r->permit, FUTEX_WAIT_BITSET_PRIVATE, 0, &ts)
                    : Futex(&r->permit, FUTEX_WAIT_PRIVATE, 0, nullptr);
    if (rc != 0 && errno == ETIMEDOUT) break;
  }
  r->permit.store(0);
  // The waker sets the permit with the wait lock held and lets it go a moment
  // later: a short spin (then a few yields, for a waker on this processor)
  // takes the lock without a second sleep and wake-up.
  Backoff backoff;
  while (!lk.try_lock()) {
    if (backoff.n >= kRelockTries) {
      lk.lock();
      break;
    }
    backoff.Pause();
  }
  SetBlocked(r, false);
}

bool VirtualInstalled() { return g_virtual.load(); }
bool VirtualSleepAdvances() { return g_virtual.load() && g_sleep_advances.load(); }

void VirtualAdvanceBy(uint64_t ns) {
  if (clock::OnTimerThread()) {
    // A callback that sleeps cannot wait for the timer service it runs on.
    SetNowAndExpire(g_virtual_ns.load() + ns);
    return;
  }
  std::lock_guard adv(g_advance_lock);
  AdvanceTo(g_virtual_ns.load() + ns, true);
}

}  // namespace plat::detail

using namespace plat::detail;

namespace plat::clock {

uint64_t NowNs() {
  if (g_virtual.load(std::memory_order_acquire)) return g_virtual_ns.load(std::memory_order_acquire);
  return RealNowNs();
}

uint64_t DeadlineAfterNs(uint64_t ns) {
  uint64_t now = NowNs();
  if (ns >= kNever - now) return kNever - 1;
  return now + ns;
}

uint64_t DeadlineAfterMs(DWORD ms) {
  if (ms == INFINITE) return kNever;
  return DeadlineAfterNs(static_cast<uint64_t>(ms) * kNsPerMs);
}

DWORD MsUntil(uint64_t deadline) {
  if (deadline == kNever) return INFINITE;
  uint64_t now = NowNs();
  if (deadline <= now) return 0;
  uint64_t ms = (deadline - now + kNsPerMs - 1) / kNsPerMs;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

bool WaitKeyedRaw(const void* key, uint64_t deadline, void (*unlock)(void*), void (*relock)(void*), void* lock) {
  ClockReg r;
  {
    std::lock_guard lk(g_wait_lock);
    RegisterClock(&r, deadline, true);
    r.key = key;
  }
  // Registered before the caller's lock is released: a notify made under
  // that lock after this point finds us.
  unlock(lock);
  bool notified;
  {
    std::unique_lock lk(g_wait_lock);
    while (!r.notified && !ExpiredLocked(&r)) ParkLocked(lk, &r);
    notified = r.notified;
    UnregisterClock(&r);
  }
  relock(lock);
  return notified;
}

size_t NotifyKeyed(const void* key, bool all) {
  std::lock_guard lk(g_wait_lock);
  size_t n = 0;
  for (ClockReg* r = g_head; r; r = r->next) {
    if (r->key != key || r->notified) continue;
    r->notified = true;
    WakeLocked(r);
    ++n;
    if (!all) break;
  }
  return n;
}

void SleepUntil(uint64_t deadline) {
  ClockReg r;
  std::unique_lock lk(g_wait_lock);
  RegisterClock(&r, deadline, true);
  while (!ExpiredLocked(&r)) ParkLocked(lk, &r);
  UnregisterClock(&r);
}

}  // namespace plat::clock

// ---- Readings ----

DWORD GetTickCount() { return static_cast<DWORD>(plat::clock::NowNs() / kNsPerMs); }
ULONGLONG GetTickCount64() { return plat::clock::NowNs() / kNsPerMs; }
DWORD timeGetTime() { return GetTickCount(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  count->QuadPart = static_cast<LONGLONG>(plat::clock::NowNs() / 100);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq) {
  if (!freq) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  freq->QuadPart = 10000000;
  return TRUE;
}

MMRESULT timeBeginPeriod(UINT) { return TIMERR_NOERROR; }
MMRESULT timeEndPeriod(UINT) { return TIMERR_NOERROR; }
MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size) {
  if (!caps || size != sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  caps->wPeriodMin = 1;
  caps->wPeriodMax = 1000000;
  return TIMERR_NOERROR;
}

// ---- System time ----

namespace {

uint64_t Wall100ns() {
  if (g_virtual.load()) {
    std::lock_guard lk(g_wait_lock);
    return g_wall_base + (g_virtual_ns.load() - g_wall_base_ns) / 100;
  }
  return RealWall100ns();
}

uint64_t FromFileTime(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
FILETIME ToFileTime(uint64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int64_t y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Days between 1601-01-01 and 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

void SplitFileTime(uint64_t v, SYSTEMTIME* st) {
  uint64_t days = v / 864000000000ull;
  uint64_t rest = v % 864000000000ull;
  int64_t y;
  unsigned m, d;
  CivilFromDays(static_cast<int64_t>(days) - kDays1601To1970, &y, &m, &d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = static_cast<WORD>(rest / 36000000000ull);
  rest %= 36000000000ull;
  st->wMinute = static_cast<WORD>(rest / 600000000ull);
  rest %= 600000000ull;
  st->wSecond = static_cast<WORD>(rest / 10000000ull);
  rest %= 10000000ull;
  st->wMilliseconds = static_cast<WORD>(rest / 10000ull);
}

// Seconds east of UTC in force at the given FILETIME instant.
int64_t LocalOffsetSeconds(uint64_t v) {
  time_t secs = static_cast<time_t>((static_cast<int64_t>(v) - static_cast<int64_t>(kUnixEpochAsFileTime)) / 10000000);
  tm t{};
  if (!localtime_r(&secs, &t)) return 0;
  return t.tm_gmtoff;
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* ft) {
  if (ft) *ft = ToFileTime(Wall100ns());
}

void GetSystemTime(SYSTEMTIME* st) {
  if (st) SplitFileTime(Wall100ns(), st);
}

void GetLocalTime(SYSTEMTIME* st) {
  if (!st) return;
  uint64_t v = Wall100ns();
  int64_t local = static_cast<int64_t>(v) + LocalOffsetSeconds(v) * 10000000;
  SplitFileTime(local < 0 ? 0 : static_cast<uint64_t>(local), st);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDays1601To1970;
  uint64_t v = static_cast<uint64_t>(days) * 864000000000ull + st->wHour * 36000000000ull +
               st->wMinute * 600000000ull + st->wSecond * 10000000ull + st->wMilliseconds * 10000ull;
  *ft = ToFileTime(v);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st || (ft->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SplitFileTime(FromFileTime(*ft), st);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local) {
  if (!ft || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t v = FromFileTime(*ft);
  int64_t r = static_cast<int64_t>(v) + LocalOffsetSeconds(v) * 10000000;
  *local = ToFileTime(static_cast<uint64_t>(r));
  return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  uint64_t x = FromFileTime(*a), y = FromFileTime(*b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- Virtual clock (test hook) ----

namespace plat::testing {

VirtualClock::VirtualClock(uint64_t start_tick_ms) {
  uint64_t oldNow, newNow = start_tick_ms * kNsPerMs;
  {
    std::lock_guard lk(g_wait_lock);
    if (g_virtual.load()) {
      fprintf(stderr, "qorhs: a virtual clock is already installed\n");
      abort();
    }
    oldNow = RealNowNs();
    g_virtual_ns.store(newNow);
    g_virtual.store(true, std::memory_order_release);
    g_sleep_advances.store(false);
    // 2020-01-01 00:00:00 UTC until the test sets another wall time.
    g_wall_base = 132223104000000000ull;
    g_wall_base_ns = newNow;
    RebaseLocked(oldNow, newNow);
  }
  TimersRebase(oldNow, newNow);
}

VirtualClock::~VirtualClock() {
  uint64_t oldNow, newNow;
  {
    std::lock_guard lk(g_wait_lock);
    oldNow = g_virtual_ns.load();
    g_virtual.store(false, std::memory_order_release);
    g_sleep_advances.store(false);
    newNow = RealNowNs();
    RebaseLocked(oldNow, newNow);
  }
  TimersRebase(oldNow, newNow);
}

void VirtualClock::Set(uint64_t tick_ms) {
  std::lock_guard adv(g_advance_lock);
  uint64_t oldNow, newNow = tick_ms * kNsPerMs;
  {
    std::lock_guard lk(g_wait_lock);
    oldNow = g_virtual_ns.load();
    g_wall_base = g_wall_base + (oldNow - g_wall_base_ns) / 100;
    g_wall_base_ns = newNow;
    g_virtual_ns.store(newNow);
    RebaseLocked(oldNow, newNow);
  }
  TimersRebase(oldNow, newNow);
}

void VirtualClock::Advance(uint64_t ms) { AdvanceUs(ms * 1000); }

void VirtualClock::AdvanceUs(uint64_t us) {
  std::lock_guard adv(g_advance_lock);
  AdvanceTo(g_virtual_ns.load() + us * 1000, true);
}

bool VirtualClock::AdvanceToNextDeadline() {
  std::lock_guard adv(g_advance_lock);
  uint64_t next;
  {
    std::lock_guard lk(g_wait_lock);
    next = NextRegDeadlineLocked();
  }
  uint64_t t = TimersNextDue();
  if (t < next) next = t;
  if (next == plat::clock::kNever) return false;
  uint64_t now = g_virtual_ns.load();
  AdvanceTo(next < now ? now : next, true);
  return true;
}

void VirtualClock::SetWallTime(const FILETIME& ft) {
  std::lock_guard lk(g_wait_lock);
  g_wall_base = FromFileTime(ft);
  g_wall_base_ns = g_virtual_ns.load();
}

bool VirtualClock::WaitForBlocked(unsigned n, unsigned real_timeout_ms) {
  std::unique_lock lk(g_wait_lock);
  return Changed().wait_for(lk, std::chrono::milliseconds(real_timeout_ms), [&] { return g_blocked >= n; });
}

unsigned VirtualClock::Blocked() const {
  std::lock_guard lk(g_wait_lock);
  return g_blocked;
}

void VirtualClock::set_sleep_advances(bool on) { g_sleep_advances.store(on); }

uint64_t VirtualClock::NowNs() const { return g_virtual_ns.load(); }

}  // namespace plat::testing
