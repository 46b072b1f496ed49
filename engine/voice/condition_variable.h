// Condition variable used with a CriticalSection. The platform's native
// condition variable is used; an emulation over events with the same
// behaviour exists for systems without one.
#pragma once
#include <plat/condvar.h>
#include <plat/sync.h>

#include <cstdint>

#include "engine/voice/critical_section.h"

namespace vox {

class ConditionVariable {
 public:
  // A new condition variable of the variant chosen once per process, or null.
  static ConditionVariable* Create();
  virtual ~ConditionVariable() = default;
  // Leaves the lock, waits, enters the lock again; false only on time-out.
  virtual bool SleepCS(CriticalSection& lock, uint32_t maxTimeMs) = 0;
  virtual void SleepCS(CriticalSection& lock) = 0;
  virtual void Wake() = 0;
  virtual void WakeAll() = 0;
};

class ConditionVariableNative : public ConditionVariable {
 public:
  static ConditionVariableNative* Create();
  bool SleepCS(CriticalSection& lock, uint32_t maxTimeMs) override;
  void SleepCS(CriticalSection& lock) override;
  void Wake() override;
  void WakeAll() override;

 private:
  ConditionVariableNative();
  CONDITION_VARIABLE condition_;
};

// Emulation: two generations of waiters with a manual-reset event each for
// WakeAll, and one auto-reset event for Wake.
class ConditionVariableGeneric : public ConditionVariable {
 public:
  static ConditionVariableGeneric* Create();
  ~ConditionVariableGeneric() override;
  bool SleepCS(CriticalSection& lock, uint32_t maxTimeMs) override;
  void SleepCS(CriticalSection& lock) override;
  void Wake() override;
  void WakeAll() override;

 private:
  ConditionVariableGeneric() = default;
  bool Init();
  int32_t numWaiters_[2] = {0, 0};
  int32_t generation_ = 0;
  CRITICAL_SECTION section_{};
  bool sectionReady_ = false;
  HANDLE wakeAll_[2] = {nullptr, nullptr};  // manual reset, one per generation
  HANDLE wakeOne_ = nullptr;                // auto reset
};

}  // namespace vox
