// The engine's single periodic worker: its thread "ProcessThread" sleeps
// until the first registered module is due (at most 100 ms) and then calls
// Process of every module due then or within 2 ms, with the module lock held.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/voice/list_wrapper.h"

namespace vox {

class CriticalSection;
class Event;
class Module;
class Thread;

class ProcessThread {
 public:
  // A new process thread, not started, or null.
  static ProcessThread* Create();
  // -1 when already started.
  virtual int32_t Start() = 0;
  // 0 once the thread ended (or none ran); -1 when it did not end within 2000 ms.
  virtual int32_t Stop() = 0;
  // -1 when the module is registered already. Wakes the thread at once.
  virtual int32_t RegisterModule(Module* module) = 0;
  // -1 when the module is not registered. Once this returns the module is
  // not called again.
  virtual int32_t DeRegisterModule(const Module* module) = 0;
  virtual ~ProcessThread() = default;
};

class ProcessThreadImpl : public ProcessThread {
 public:
  ProcessThreadImpl();
  ~ProcessThreadImpl() override;
  // True when the event and the lock exist.
  bool Valid() const { return timeEvent_ && critSectModules_; }

  int32_t Start() override;
  int32_t Stop() override;
  int32_t RegisterModule(Module* module) override;
  int32_t DeRegisterModule(const Module* module) override;

 private:
  static bool Run(void* object);
  bool Process();

  Event* timeEvent_;
  CriticalSection* critSectModules_;
  ListWrapper modules_;
  std::atomic<Thread*> thread_{nullptr};
};

}  // namespace vox
