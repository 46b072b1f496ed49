// Recursive lock of the media engine and its scoped guard.
#pragma once
#include <plat/sync.h>

namespace vox {

class ConditionVariableNative;

// A re-entrant critical section: the holding thread may enter again and must
// leave as often as it entered.
class CriticalSection {
 public:
  // A new lock, or null when memory runs out.
  static CriticalSection* Create();
  virtual ~CriticalSection();
  virtual void Enter();
  virtual void Leave();

 private:
  CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  friend class ConditionVariableNative;  // sleeps on the section directly
  CRITICAL_SECTION section_;
};

// Enters the section on construction and leaves it at the end of the scope,
// or earlier through Release.
class ScopedLock {
 public:
  explicit ScopedLock(CriticalSection* lock) : lock_(lock) {
    if (lock_) lock_->Enter();
  }
  ScopedLock(CriticalSection& lock) : ScopedLock(&lock) {}
  ~ScopedLock() { Release(); }
  void Release() {
    if (lock_) {
      lock_->Leave();
      lock_ = nullptr;
    }
  }

 private:
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  CriticalSection* lock_;
};

}  // namespace vox
