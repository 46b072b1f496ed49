// Slim reader-writer locks over a futex word, and condition variables over
// the platform clock's keyed waits.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <plat/clock.h>
#include <plat/condvar.h>
#include <plat/errors.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Top bit of State: held exclusive. The lower bits count shared holders, and 0 means free.
constexpr uint32_t kExclusive = 0x80000000u;

// The lock fields are plain integers, so once a lock is shared between threads each access goes
// through this. The Initialize functions write directly and must run before that.
std::atomic_ref<uint32_t> Ref(uint32_t& v) { return std::atomic_ref<uint32_t>(v); }

// The kernel sleeps only if *addr still equals expected, and may return early, so callers test the
// state again.
void FutexWait(uint32_t* addr, uint32_t expected) {
  syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void FutexWakeAll(uint32_t* addr) { syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

// Waits until the state is no longer `seen` (or a release wakes everyone).
void WaitForChange(PSRWLOCK lock, uint32_t seen) {
  // Counted before State is read again, while a release changes State before it reads Waiters.
  // Either the release sees this waiter or the waiter sees the new state; swapping the steps could
  // lose a wake-up.
  Ref(lock->Waiters).fetch_add(1);
  if (Ref(lock->State).load() == seen) FutexWait(&lock->State, seen);
  Ref(lock->Waiters).fetch_sub(1);
}

void WakeWaiters(PSRWLOCK lock) {
  // Shared and exclusive waiters sleep on the same word, so all are woken and compete again.
  if (Ref(lock->Waiters).load() != 0) FutexWakeAll(&lock->State);
}

// Undefined on Windows, a bug here: abort in debug and test builds, otherwise
// report it and leave the lock alone.
void Misuse(const char* what) {
  fprintf(stderr, "qorhs: %s\n", what);
#if !defined(NDEBUG) || defined(QORHS_SANITIZED)
  abort();
#endif
}

}  // namespace

void InitializeSRWLock(PSRWLOCK lock) {
  lock->State = 0;
  lock->Waiters = 0;
}

// Fails while anyone holds the lock, the calling thread included: there is no recursion.
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
  uint32_t expected = 0;
  return Ref(lock->State).compare_exchange_strong(expected, kExclusive) ? 1 : 0;
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
  uint32_t s = Ref(lock->State).load();
  while (!(s & kExclusive)) {
    // A failed exchange reloads s, so the loop tests the exclusive bit again before retrying.
    if (Ref(lock->State).compare_exchange_weak(s, s + 1)) return 1;
  }
  return 0;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  for (int spin = 0;; ++spin) {
    uint32_t s = 0;
    if (Ref(lock->State).compare_exchange_strong(s, kExclusive)) return;
    // The failed exchange left the observed state in s, which is the value to sleep on. The first
    // 100 tries only spin.
    if (spin >= 100) WaitForChange(lock, s);
  }
}

void AcquireSRWLockShared(PSRWLOCK lock) {
  for (int spin = 0;; ++spin) {
    uint32_t s = Ref(lock->State).load();
    if (!(s & kExclusive)) {
      if (Ref(lock->State).compare_exchange_weak(s, s + 1)) return;
      // Another thread changed the count or the weak exchange failed by chance; the lock was open
      // to readers, so retry without sleeping.
      continue;
    }
    if (spin >= 100) WaitForChange(lock, s);
  }
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  // State records no owner, so only the mode is checked.
  if (Ref(lock->State).load() != kExclusive) return Misuse("ReleaseSRWLockExclusive of a lock not held exclusive");
  Ref(lock->State).store(0);
  WakeWaiters(lock);
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
  uint32_t s = Ref(lock->State).load();
  if ((s & kExclusive) || s == 0) return Misuse("ReleaseSRWLockShared of a lock not held shared");
  // fetch_sub returns the old count: 1 means the last reader left, and only then can an exclusive
  // waiter get in.
  if (Ref(lock->State).fetch_sub(1) == 1) WakeWaiters(lock);
}

void InitializeConditionVariable(PCONDITION_VARIABLE cv) {
  cv->Waiters = 0;
  cv->Reserved = 0;
}

namespace {

// Gives a critical section the lock and unlock calls SleepOn passes on. One entered three times
// must be left three times before another thread can enter, and entered three times again
// afterwards.
struct CsLock {
  PCRITICAL_SECTION cs;
  int32_t levels;
  void unlock() {
    for (int32_t i = 0; i < levels; ++i) LeaveCriticalSection(cs);
  }
  void lock() {
    for (int32_t i = 0; i < levels; ++i) EnterCriticalSection(cs);
  }
};

struct SrwLock {
  PSRWLOCK l;
  bool shared;
  void unlock() { shared ? ReleaseSRWLockShared(l) : ReleaseSRWLockExclusive(l); }
  void lock() { shared ? AcquireSRWLockShared(l) : AcquireSRWLockExclusive(l); }
};

// Shared body of both sleeps. TRUE means only that a wake arrived; the caller tests its condition
// again, since another thread may have changed it first.
template <class Lock>
BOOL SleepOn(PCONDITION_VARIABLE cv, Lock& lk, DWORD ms) {
  // Counted before the caller's lock is released, so a waker that changed
  // the condition under that lock sees us.
  Ref(cv->Waiters).fetch_add(1);
  bool notified = plat::clock::WaitKeyed(cv, lk, plat::clock::DeadlineAfterMs(ms));
  Ref(cv->Waiters).fetch_sub(1);
  if (!notified) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs, DWORD ms) {
  if (!cv || !cs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // RecursionCount, read below, is meaningful only to the owning thread.
  if (!plat::IsCriticalSectionOwned(cs)) {
    Misuse("SleepConditionVariableCS without owning the section");
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  CsLock lk{cs, cs->RecursionCount};
  return SleepOn(cv, lk, ms);
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK lock, DWORD ms, ULONG flags) {
  if (!cv || !lock) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The flag must match the mode the caller holds, as it selects the release and the later
  // acquire.
  SrwLock lk{lock, (flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0};
  return SleepOn(cv, lk, ms);
}

void WakeConditionVariable(PCONDITION_VARIABLE cv) {
  // With no sleeper counted there is nothing to notify, and the wake is not remembered for later
  // ones. The false asks for a single sleeper.
  if (Ref(cv->Waiters).load() != 0) plat::clock::NotifyKeyed(cv, false);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE cv) {
  if (Ref(cv->Waiters).load() != 0) plat::clock::NotifyKeyed(cv, true);
}
