// Slim reader-writer locks and condition variables.
//
// Both are our own 8-byte records; an all-zero record is valid (unlocked, no
// waiters), so zero-filled records and statics need no initialisation.
#pragma once
#include <plat/sync.h>
#include <plat/types.h>

struct SRWLOCK {
  uint32_t State;    // bit 31: held exclusive; bits 0-30: shared holders
  uint32_t Waiters;  // threads waiting to acquire
};
using PSRWLOCK = SRWLOCK*;
#define SRWLOCK_INIT {0, 0}

struct CONDITION_VARIABLE {
  uint32_t Waiters;  // threads inside a Sleep call
  uint32_t Reserved;
};
using PCONDITION_VARIABLE = CONDITION_VARIABLE*;
#define CONDITION_VARIABLE_INIT {0, 0}
#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1u

// Zero-fills the record.
void InitializeSRWLock(PSRWLOCK lock);
// Not re-entrant, as on Windows. Not fair: a stream of shared holders can delay
// an exclusive one.
void AcquireSRWLockExclusive(PSRWLOCK lock);
// Releasing a lock not held that way is a bug: abort in debug and test
// builds, otherwise a diagnostic and the call is ignored.
void ReleaseSRWLockExclusive(PSRWLOCK lock);
// As AcquireSRWLockExclusive.
void AcquireSRWLockShared(PSRWLOCK lock);
// As ReleaseSRWLockExclusive.
void ReleaseSRWLockShared(PSRWLOCK lock);
// As on Windows.
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock);
// As on Windows.
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock);

// Zero-fills the record.
void InitializeConditionVariable(PCONDITION_VARIABLE cv);
// Releases every recursion level of the section (Windows requires exactly one)
// and restores them before returning. The time-out is measured on the
// platform clock; a time-out returns FALSE with 1460. Wake-ups are not
// spurious here, but callers must re-check their condition as on Windows.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs, DWORD ms);
// flags: CONDITION_VARIABLE_LOCKMODE_SHARED when the lock is held shared.
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK lock, DWORD ms, ULONG flags);
// Wakes the longest waiter; a wake with no waiter is not remembered.
void WakeConditionVariable(PCONDITION_VARIABLE cv);
// Wakes every current waiter.
void WakeAllConditionVariable(PCONDITION_VARIABLE cv);
