// Re-entrant critical sections over a futex word.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <plat/sync.h>

#include "platform/base/lockorder.h"
#include "platform/base/spin.h"

namespace {

constexpr uint32_t kDeleted = 0xDE1E7EDu;
constexpr DWORD kMaxSpin = 4000;

// Relaxed order is enough for these fields: the acquire and release on LockWord order the guarded
// data.
inline uint32_t Load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void Store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

void FutexWait(uint32_t* addr, uint32_t expected) {
  syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void FutexWake(uint32_t* addr, int n) { syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0); }

// Misuse is a bug here: abort in debug and sanitizer builds so tests catch it.
bool MisuseAborts() {
#if !defined(NDEBUG) || defined(QORHS_SANITIZED)
  return true;
#else
  return false;
#endif
}

void Misuse(const char* what, const CRITICAL_SECTION* cs) {
  std::fprintf(stderr, "qorhs: critical section %p: %s (thread %u, owner %u)\n", static_cast<const void*>(cs), what,
               plat::CurrentThreadIdFast(), Load(&cs->OwningThread));
  if (MisuseAborts()) std::abort();
}

// Cached kernel thread id; 0 means not fetched yet.
thread_local uint32_t t_tid = 0;

// LockWord is 0 when free, 1 when held and 2 when held with possible sleepers. A free section is
// taken by the first exchange without a system call.
void Acquire(CRITICAL_SECTION* cs) {
  uint32_t c = 0;
  if (__atomic_compare_exchange_n(&cs->LockWord, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  for (uint32_t spin = Load(&cs->SpinCount); spin > 0; --spin) {
    plat::detail::CpuRelax();
    c = 0;
    // The plain read comes first so that spinning threads do not keep writing to the shared cache
    // line.
    if (Load(&cs->LockWord) == 0 &&
        __atomic_compare_exchange_n(&cs->LockWord, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
  }
  // Contended: mark "held with waiters" and sleep until handed a chance.
  c = __atomic_exchange_n(&cs->LockWord, 2, __ATOMIC_ACQUIRE);
  // An old value of 0 means this thread now holds the section. It leaves 2 behind even if nobody
  // else sleeps, which costs at most one needless wake but never forgets another sleeper.
  while (c != 0) {
    FutexWait(&cs->LockWord, 2);
    c = __atomic_exchange_n(&cs->LockWord, 2, __ATOMIC_ACQUIRE);
  }
}

}  // namespace

namespace plat {
// Makes the system call once per thread, and once more in a forked child. The static makes sure
// the fork handler is registered a single time.
DWORD CurrentThreadIdFast() {
  uint32_t t = t_tid;
  if (!t) {
    // A forked child runs with a new id: forget the cached one there.
    static const int registered = pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });
    (void)registered;
    t = static_cast<uint32_t>(syscall(SYS_gettid));
    t_tid = t;
  }
  return t;
}

bool IsCriticalSectionOwned(const CRITICAL_SECTION* cs) {
  return cs && Load(&cs->OwningThread) == CurrentThreadIdFast();
}

void InitializeNamedCriticalSection(LPCRITICAL_SECTION cs, const char* name) {
  InitializeCriticalSection(cs);
  // Must follow the initialization, which clears NameId.
  cs->NameId = lockorder::NameId(name);
}
}  // namespace plat

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  cs->LockWord = 0;
  cs->OwningThread = 0;
  cs->RecursionCount = 0;
  cs->SpinCount = 0;
  cs->DeletedMark = 0;
  cs->NameId = 0;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount) {
  InitializeCriticalSection(cs);
  SetCriticalSectionSpinCount(cs, spinCount);
  return TRUE;
}

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount) {
  spinCount &= 0x00FFFFFFu;  // the high bits are flags on Windows
  // 0x80002710 is masked to 10000 and then limited to 4000. The previous count is returned.
  if (spinCount > kMaxSpin) spinCount = kMaxSpin;
  return __atomic_exchange_n(&cs->SpinCount, spinCount, __ATOMIC_RELAXED);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (Load(&cs->DeletedMark) == kDeleted) Misuse("entered after DeleteCriticalSection", cs);
  uint32_t me = plat::CurrentThreadIdFast();
  // Needs no lock: only this thread stores its own id here, so a match cannot be stale, and as
  // owner it may change RecursionCount directly.
  if (Load(&cs->OwningThread) == me) {
    ++cs->RecursionCount;
    return;
  }
  const uint32_t name = Load(&cs->NameId);
  // Runs before Acquire, which may block. Re-entry returned above, so a nested entry is not
  // reported again.
  if (name && plat::lockorder::Enabled()) plat::lockorder::BeforeAcquire(name);
  Acquire(cs);
  // Owner and count are written only once the lock is held.
  Store(&cs->OwningThread, me);
  cs->RecursionCount = 1;
  if (name) plat::lockorder::Acquired(name);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (Load(&cs->DeletedMark) == kDeleted) Misuse("entered after DeleteCriticalSection", cs);
  uint32_t me = plat::CurrentThreadIdFast();
  if (Load(&cs->OwningThread) == me) {
    ++cs->RecursionCount;
    return TRUE;
  }
  uint32_t c = 0;
  // A single attempt: it neither spins nor sleeps.
  if (!__atomic_compare_exchange_n(&cs->LockWord, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return FALSE;
  Store(&cs->OwningThread, me);
  cs->RecursionCount = 1;
  // A try cannot deadlock, so it is not checked, but it counts as held for later entries.
  if (uint32_t name = Load(&cs->NameId)) plat::lockorder::Acquired(name);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (Load(&cs->OwningThread) != plat::CurrentThreadIdFast() || cs->RecursionCount <= 0) {
    Misuse("left by a thread that does not own it", cs);
    return;
  }
  // Inner levels only count down; the last one releases.
  if (--cs->RecursionCount > 0) return;
  if (uint32_t name = Load(&cs->NameId)) plat::lockorder::Released(name);
  // Must be cleared before LockWord: after the exchange another thread may already have stored its
  // own id, and a late clear would wipe it.
  Store(&cs->OwningThread, 0);
  // Only an old value of 2 can mean sleepers, so an uncontended leave makes no system call. The
  // woken thread competes for the section again.
  if (__atomic_exchange_n(&cs->LockWord, 0, __ATOMIC_RELEASE) == 2) FutexWake(&cs->LockWord, 1);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  // There is nothing to free, only a mark that later entries check. Initializing the section again
  // clears it.
  Store(&cs->DeletedMark, kDeleted);
}
