/*
 * Creates reader/writer locks, either a thin wrapper over SRWLOCK or an emulation. In the
 * emulation a critical section guards the counts and the writer flag, while readers and writers
 * sleep on separate condition variables, so a release can wake one writer or all readers. Neither
 * variant records an owner, so each acquire needs a release of the same mode.
 */
#include "engine/voice/rw_lock.h"

#include <mutex>
#include <new>

#include "engine/voice/condition_variable.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// The variant is chosen at the first creation and kept for the process.
bool UseNativeRWLock() {
  static std::once_flag once;
  static bool native = false;
  // Concurrent first callers wait until the choice is stored, so the plain bool needs no lock.
  std::call_once(once, [] {
    // The platform layer always offers the five native functions.
    Trace::Write(kTraceStateInfo, kTraceUtility, -1, "Loaded Kernel.dll");
    native = true;
    Trace::Write(kTraceStateInfo, kTraceUtility, -1, "Loaded Native RW Lock");
  });
  return native;
}

}  // namespace

RWLock* RWLock::Create() {
  if (UseNativeRWLock()) return RWLockNative::Create();
  return RWLockGeneric::Create();
}

RWLockNative* RWLockNative::Create() { return new (std::nothrow) RWLockNative(); }

RWLockNative::RWLockNative() { InitializeSRWLock(&lock_); }

void RWLockNative::AcquireLockExclusive() { AcquireSRWLockExclusive(&lock_); }

void RWLockNative::ReleaseLockExclusive() { ReleaseSRWLockExclusive(&lock_); }

void RWLockNative::AcquireLockShared() { AcquireSRWLockShared(&lock_); }

void RWLockNative::ReleaseLockShared() { ReleaseSRWLockShared(&lock_); }

RWLockGeneric* RWLockGeneric::Create() {
  RWLockGeneric* lock = new (std::nothrow) RWLockGeneric();
  if (!lock) return nullptr;
  lock->section_ = CriticalSection::Create();
  lock->readCondition_ = ConditionVariable::Create();
  lock->writeCondition_ = ConditionVariable::Create();
  if (!lock->section_ || !lock->readCondition_ || !lock->writeCondition_) {
    delete lock;
    return nullptr;
  }
  return lock;
}

RWLockGeneric::~RWLockGeneric() {
  delete writeCondition_;
  delete readCondition_;
  delete section_;
}

void RWLockGeneric::AcquireLockExclusive() {
  ScopedLock guard(section_);
  // Waking does not hand over the lock; another thread may take it first, so the condition is
  // tested again.
  while (writerActive_ || readersActive_ > 0) {
    ++writersWaiting_;
    writeCondition_->SleepCS(*section_);
    --writersWaiting_;
  }
  writerActive_ = true;
}

void RWLockGeneric::ReleaseLockExclusive() {
  ScopedLock guard(section_);
  writerActive_ = false;
  if (writersWaiting_ > 0) {
    writeCondition_->Wake();
  } else if (readersWaiting_ > 0) {
    readCondition_->WakeAll();
  }
}

void RWLockGeneric::AcquireLockShared() {
  ScopedLock guard(section_);
  // Queued writers hold back new readers, so a thread must not take the shared lock twice: a
  // writer queued in between would leave both waiting forever.
  while (writerActive_ || writersWaiting_ > 0) {
    ++readersWaiting_;
    readCondition_->SleepCS(*section_);
    --readersWaiting_;
  }
  ++readersActive_;
}

void RWLockGeneric::ReleaseLockShared() {
  ScopedLock guard(section_);
  --readersActive_;
  // Going from 2 readers to 1 wakes nobody; from 1 to 0 wakes one writer.
  if (readersActive_ == 0 && writersWaiting_ > 0) writeCondition_->Wake();
}

}  // namespace vox
