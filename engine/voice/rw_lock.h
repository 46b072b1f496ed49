// Reader/writer lock: the platform's slim reader/writer lock, with an
// emulation of the same behaviour for systems without one.
#pragma once
#include <plat/condvar.h>

#include <cstdint>

namespace vox {

class CriticalSection;
class ConditionVariable;

class RWLock {
 public:
  // A new lock of the variant chosen once per process, or null.
  static RWLock* Create();
  virtual ~RWLock() = default;
  virtual void AcquireLockExclusive() = 0;
  virtual void ReleaseLockExclusive() = 0;
  virtual void AcquireLockShared() = 0;
  virtual void ReleaseLockShared() = 0;

  // The same operations under their short names.
  void AcquireExclusive() { AcquireLockExclusive(); }
  void ReleaseExclusive() { ReleaseLockExclusive(); }
  void AcquireShared() { AcquireLockShared(); }
  void ReleaseShared() { ReleaseLockShared(); }
};

class RWLockNative : public RWLock {
 public:
  static RWLockNative* Create();
  void AcquireLockExclusive() override;
  void ReleaseLockExclusive() override;
  void AcquireLockShared() override;
  void ReleaseLockShared() override;

 private:
  RWLockNative();
  SRWLOCK lock_;
};

// Emulation over a critical section and two condition variables. Waiting
// writers are served before waiting readers, and a waiting writer keeps new
// readers out.
class RWLockGeneric : public RWLock {
 public:
  static RWLockGeneric* Create();
  ~RWLockGeneric() override;
  void AcquireLockExclusive() override;
  void ReleaseLockExclusive() override;
  void AcquireLockShared() override;
  void ReleaseLockShared() override;

 private:
  RWLockGeneric() = default;
  CriticalSection* section_ = nullptr;
  ConditionVariable* readCondition_ = nullptr;
  ConditionVariable* writeCondition_ = nullptr;
  int32_t readersActive_ = 0;
  bool writerActive_ = false;
  int32_t readersWaiting_ = 0;
  int32_t writersWaiting_ = 0;
};

}  // namespace vox
