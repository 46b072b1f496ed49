#include "engine/voice/process_thread.h"

#include <new>

#include "engine/voice/critical_section.h"
#include "engine/voice/event.h"
#include "engine/voice/module.h"
#include "engine/voice/thread.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {
constexpr int32_t kMaxWaitMs = 100;
// A module due within this many milliseconds is called along with the due ones.
constexpr int32_t kEarlyMs = 2;
}

ProcessThread* ProcessThread::Create() {
  ProcessThreadImpl* impl = new (std::nothrow) ProcessThreadImpl();
  if (impl && !impl->Valid()) {
    delete impl;
    impl = nullptr;
  }
  return impl;
}

ProcessThreadImpl::ProcessThreadImpl() : timeEvent_(Event::Create()), critSectModules_(CriticalSection::Create()) {
  Trace::Write(kTraceMemory, kTraceUtility, -1, "%s created", "vox::ProcessThreadImpl::ProcessThreadImpl");
}

ProcessThreadImpl::~ProcessThreadImpl() {
  delete critSectModules_;
  delete timeEvent_;
  Trace::Write(kTraceMemory, kTraceUtility, -1, "%s deleted", "vox::ProcessThreadImpl::~ProcessThreadImpl");
}

int32_t ProcessThreadImpl::Start() {
  ScopedLock guard(critSectModules_);
  if (thread_.load(std::memory_order_acquire)) return -1;
  Thread* thread = Thread::Create(&ProcessThreadImpl::Run, this, kNormalPriority, "ProcessThread");
  if (!thread) return 0;  // as documented: the outcome of the start is not reported
  thread_.store(thread, std::memory_order_release);
  unsigned int id = 0;
  thread->Start(id);
  return 0;
}

int32_t ProcessThreadImpl::Stop() {
  ScopedLock guard(critSectModules_);
  Thread* thread = thread_.load(std::memory_order_acquire);
  if (!thread) return 0;
  thread->SetNotAlive();
  timeEvent_->Set();
  thread_.store(nullptr, std::memory_order_release);
  guard.Release();
  if (thread->Stop()) {
    delete thread;
    return 0;
  }
  // The thread ends on its own once the module call it is in returns; the
  // object is left to it.
  return -1;
}

int32_t ProcessThreadImpl::RegisterModule(Module* module) {
  ScopedLock guard(critSectModules_);
  for (ListItem* item = modules_.First(); item; item = modules_.Next(item))
    if (item->GetItem() == module) return -1;
  if (modules_.PushFront(module) != 0) return -1;
  Trace::Write(kTraceInfo, kTraceUtility, -1, "number of registered modules has increased to %d",
               static_cast<int>(modules_.GetSize()));
  timeEvent_->Set();
  return 0;
}

int32_t ProcessThreadImpl::DeRegisterModule(const Module* module) {
  ScopedLock guard(critSectModules_);
  for (ListItem* item = modules_.First(); item; item = modules_.Next(item)) {
    if (item->GetItem() == module) {
      const int result = modules_.Erase(item);
      Trace::Write(kTraceInfo, kTraceUtility, -1, "number of registered modules has decreased to %d",
                   static_cast<int>(modules_.GetSize()));
      return result;
    }
  }
  return -1;
}

bool ProcessThreadImpl::Run(void* object) { return static_cast<ProcessThreadImpl*>(object)->Process(); }

bool ProcessThreadImpl::Process() {
  // One pass calls the modules that are due, and those due within the next
  // kEarlyMs, and finds the next time one is due. Calling the nearly-due
  // ones along brings modules of equal period into one phase, so the thread
  // wakes once per period for all the channels' modules instead of once per
  // channel.
  int32_t minTimeToNext = kMaxWaitMs;
  {
    ScopedLock guard(critSectModules_);
    for (ListItem* item = modules_.First(); item; item = modules_.Next(item)) {
      Module* module = static_cast<Module*>(item->GetItem());
      int32_t timeToNext = module->TimeUntilNextProcess();
      if (timeToNext <= kEarlyMs) {
        module->Process();
        timeToNext = module->TimeUntilNextProcess();
      }
      if (timeToNext < minTimeToNext) minTimeToNext = timeToNext;
    }
  }
  if (minTimeToNext > 0) {
    if (timeEvent_->Wait(static_cast<uint32_t>(minTimeToNext)) == kEventError) return true;
  }
  return thread_.load(std::memory_order_acquire) != nullptr;  // false once Stop is under way
}

}  // namespace vox
