// Scope guard for critical sections and the named lock record.
#pragma once
#include <plat/sync.h>
#include <plat/types.h>

// Enters a section for a scope; Unlock leaves it early. A null section is
// accepted and does nothing.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CRITICAL_SECTION* section);
  ~CriticalSectionGuard() { Unlock(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

  // Leaves the section when still held and forgets it; locked becomes 0.
  void Unlock();

  CRITICAL_SECTION* section;
  LONG locked;
};

constexpr DWORD kNamedLockSpinCount = 4000;
constexpr int kNamedLockNameSize = 132;

// A critical section with a fixed spin count and the name of its owner type
// ("QORAUDIO", "QORSOCKET", "SIPSOCKET", "QORSQLiteDATA", "QORCBUFFER").
// Allocated from the process heap by its owner.
struct NamedLock {
  DWORD spinCount;
  char name[kNamedLockNameSize];
  CRITICAL_SECTION section;
};

// Spin count 4000 and the section initialised with it; the name (cut to 131
// characters) also names the section for the platform's lock-order witness.
void NamedLockInit(NamedLock* lock, const char* name);
void NamedLockEnter(NamedLock* lock);
void NamedLockLeave(NamedLock* lock);
BOOL NamedLockTryEnter(NamedLock* lock);
void NamedLockDelete(NamedLock* lock);
CRITICAL_SECTION* NamedLockGetSection(NamedLock* lock);

// Heap-allocated and initialised lock; freed with NamedLockFree (delete, then
// HeapFree).
NamedLock* NamedLockNew(const char* name);
void NamedLockFree(NamedLock* lock);
