// A process-thread module that calls its observer once a second, so that
// periodic warnings reach the host outside the audio threads.
#pragma once
#include <cstdint>

#include "engine/voice/module.h"

namespace vox {

class CriticalSection;

class MonitorObserver {
 public:
  virtual void OnPeriodicProcess() = 0;
  virtual ~MonitorObserver() = default;
};

class MonitorModule : public Module {
 public:
  // Records the current time as the last process time.
  MonitorModule();
  ~MonitorModule() override;

  // -1 when an observer is set already.
  int32_t RegisterObserver(MonitorObserver& observer);
  // Waits for a running observer call to end.
  int32_t DeRegisterObserver();

  // Changes nothing.
  int32_t ChangeUniqueId(int32_t id) override;
  // Due 1000 ms after the last run (32-bit wrap-around arithmetic).
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

 private:
  MonitorModule(const MonitorModule&) = delete;
  MonitorModule& operator=(const MonitorModule&) = delete;
  MonitorObserver* observer_ = nullptr;
  CriticalSection* callbackCritSect_;
  uint32_t lastProcessTime_;
};

}  // namespace vox
