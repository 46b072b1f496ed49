// Critical-section guard and named locks.
#include "core/lock.h"

#include "core/heap.h"

#include <plat/heap.h>

#include <cstring>

// Wraps critical sections in two forms: a scope guard, and a record that keeps a section with its
// spin count and name. NamedLockInit must run before the first enter and NamedLockDelete after the
// last leave; NamedLockNew and NamedLockFree tie these steps to a heap block.
CriticalSectionGuard::CriticalSectionGuard(CRITICAL_SECTION* cs) : section(cs), locked(1) {
  if (section) EnterCriticalSection(section);
}

void CriticalSectionGuard::Unlock() {
  if (section && locked) LeaveCriticalSection(section);
  // Once the section is forgotten, the destructor's call to Unlock does nothing after an early
  // one.
  section = nullptr;
  locked = 0;
}

void NamedLockInit(NamedLock* lock, const char* name) {
  if (!lock) return;
  lock->spinCount = kNamedLockSpinCount;
  // A null name keeps the name already in the record, so its first byte must be set beforehand;
  // NamedLockNew passes a zeroed block.
  if (name) {
    std::size_t n = strnlen(name, kNamedLockNameSize - 1);
    std::memcpy(lock->name, name, n);
    lock->name[n] = 0;
  }
  if (lock->name[0]) {
    plat::InitializeNamedCriticalSection(&lock->section, lock->name);
    SetCriticalSectionSpinCount(&lock->section, kNamedLockSpinCount);
  } else {
    InitializeCriticalSectionAndSpinCount(&lock->section, kNamedLockSpinCount);
  }
}

void NamedLockEnter(NamedLock* lock) { EnterCriticalSection(&lock->section); }
void NamedLockLeave(NamedLock* lock) { LeaveCriticalSection(&lock->section); }
BOOL NamedLockTryEnter(NamedLock* lock) { return TryEnterCriticalSection(&lock->section); }
void NamedLockDelete(NamedLock* lock) { DeleteCriticalSection(&lock->section); }
CRITICAL_SECTION* NamedLockGetSection(NamedLock* lock) { return lock ? &lock->section : nullptr; }

NamedLock* NamedLockNew(const char* name) {
  auto* lock = static_cast<NamedLock*>(HeapAllocZero(sizeof(NamedLock)));
  NamedLockInit(lock, name);
  return lock;
}

void NamedLockFree(NamedLock* lock) {
  if (!lock) return;
  NamedLockDelete(lock);
  HeapFree(GetProcessHeap(), 0, lock);
}
