/*
 * Picks the condition variable variant and carries out both. The native one passes straight to the
 * platform. In the emulation a sleeper registers in a generation under section_, leaves the
 * caller's lock and waits on two events; Wake and WakeAll use the counts to decide whether to set
 * an event.
 */
#include "engine/voice/condition_variable.h"

#include <plat/wait.h>

#include <mutex>
#include <new>

#include "engine/voice/trace.h"

namespace vox {

namespace {

// The variant is chosen at the first creation and kept for the process.
bool UseNativeConditionVariable() {
  static std::once_flag once;
  static bool native = false;
  std::call_once(once, [] {
    // The platform layer always offers the four native functions.
    Trace::Write(kTraceStateInfo, kTraceUtility, -1, "Loaded Kernel.dll");
    native = true;
    Trace::Write(kTraceStateInfo, kTraceUtility, -1, "Loaded native condition variables");
  });
  return native;
}

}  // namespace

ConditionVariable* ConditionVariable::Create() {
  if (UseNativeConditionVariable()) return ConditionVariableNative::Create();
  return ConditionVariableGeneric::Create();
}

ConditionVariableNative* ConditionVariableNative::Create() {
  return new (std::nothrow) ConditionVariableNative();
}

ConditionVariableNative::ConditionVariableNative() { InitializeConditionVariable(&condition_); }

bool ConditionVariableNative::SleepCS(CriticalSection& lock, uint32_t maxTimeMs) {
  return SleepConditionVariableCS(&condition_, &lock.section_, maxTimeMs) != FALSE;
}

void ConditionVariableNative::SleepCS(CriticalSection& lock) { SleepCS(lock, INFINITE); }

void ConditionVariableNative::Wake() { WakeConditionVariable(&condition_); }

void ConditionVariableNative::WakeAll() { WakeAllConditionVariable(&condition_); }

ConditionVariableGeneric* ConditionVariableGeneric::Create() {
  ConditionVariableGeneric* cv = new (std::nothrow) ConditionVariableGeneric();
  // Init can fail halfway. Deleting the object then still works, because the destructor checks
  // each handle and sectionReady_.
  if (cv && !cv->Init()) {
    delete cv;
    cv = nullptr;
  }
  return cv;
}

bool ConditionVariableGeneric::Init() {
  InitializeCriticalSection(&section_);
  sectionReady_ = true;
  wakeAll_[0] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  wakeAll_[1] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  wakeOne_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return wakeAll_[0] && wakeAll_[1] && wakeOne_;
}

ConditionVariableGeneric::~ConditionVariableGeneric() {
  for (HANDLE h : {wakeAll_[0], wakeAll_[1], wakeOne_})
    if (h) CloseHandle(h);
  if (sectionReady_) DeleteCriticalSection(&section_);
}

bool ConditionVariableGeneric::SleepCS(CriticalSection& lock, uint32_t maxTimeMs) {
  EnterCriticalSection(&section_);
  // Sleepers join the generation the next WakeAll flips to. With generation_ 0 they count in slot
  // 1; WakeAll makes generation_ 1 and sets wakeAll_[1], while later sleepers go to slot 0.
  const int32_t gen = 1 - generation_;
  ++numWaiters_[gen];
  LeaveCriticalSection(&section_);

  // The sleeper is counted before the lock is left, so a Wake that follows at once finds it and
  // sets an event that the wait below still sees.
  lock.Leave();
  HANDLE handles[2] = {wakeOne_, wakeAll_[gen]};
  const DWORD result = WaitForMultipleObjects(2, handles, FALSE, maxTimeMs);

  EnterCriticalSection(&section_);
  --numWaiters_[gen];
  // The manual-reset event has to stay set until its generation has passed; the sleeper that
  // brings the count to 0 resets it.
  const bool lastOfWakeAll = result == WAIT_OBJECT_0 + 1 && numWaiters_[gen] == 0;
  if (lastOfWakeAll) ResetEvent(wakeAll_[gen]);
  LeaveCriticalSection(&section_);

  lock.Enter();
  return result != WAIT_TIMEOUT;
}

void ConditionVariableGeneric::SleepCS(CriticalSection& lock) { SleepCS(lock, INFINITE); }

void ConditionVariableGeneric::Wake() {
  EnterCriticalSection(&section_);
  // With nobody waiting, an auto-reset event set here would stay signalled and let a later sleeper
  // through at once.
  if (numWaiters_[0] > 0 || numWaiters_[1] > 0) SetEvent(wakeOne_);
  LeaveCriticalSection(&section_);
}

void ConditionVariableGeneric::WakeAll() {
  EnterCriticalSection(&section_);
  generation_ = 1 - generation_;
  if (numWaiters_[generation_] > 0) SetEvent(wakeAll_[generation_]);
  LeaveCriticalSection(&section_);
}

}  // namespace vox
