/*
 * Paces the observer call: Process stamps the time that TimeUntilNextProcess counts from, and one
 * lock covers both the observer pointer and the call made through it.
 */
#include "engine/voice/monitor_module.h"

#include <plat/clock.h>

#include "engine/voice/critical_section.h"

namespace vox {

namespace {
constexpr uint32_t kPeriodMs = 1000;
}

MonitorModule::MonitorModule() : callbackCritSect_(CriticalSection::Create()), lastProcessTime_(timeGetTime()) {}

MonitorModule::~MonitorModule() { delete callbackCritSect_; }

int32_t MonitorModule::RegisterObserver(MonitorObserver& observer) {
  ScopedLock guard(callbackCritSect_);
  if (observer_) return -1;
  observer_ = &observer;
  return 0;
}

int32_t MonitorModule::DeRegisterObserver() {
  ScopedLock guard(callbackCritSect_);
  observer_ = nullptr;
  return 0;
}

int32_t MonitorModule::ChangeUniqueId(int32_t) { return 0; }

int32_t MonitorModule::TimeUntilNextProcess() {
  const uint32_t now = timeGetTime();
  // The cast turns a late run into a negative value: with the last run at 5000 and now at 6200
  // this gives -200.
  return static_cast<int32_t>(lastProcessTime_ + kPeriodMs - now);
}

int32_t MonitorModule::Process() {
  lastProcessTime_ = timeGetTime();
  ScopedLock guard(callbackCritSect_);
  if (observer_) observer_->OnPeriodicProcess();
  return 0;
}

}  // namespace vox
