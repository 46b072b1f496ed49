/*
 * Runs a function in a loop on a platform thread until it returns false or a stop is requested.
 * Start creates the thread and waits until Run signals that it is up. Stop clears alive_, which
 * Run tests only between calls, so a run function that blocks delays the end. While the thread
 * runs, lock_ guards the handle, dead_ and stopRequested_, and the last of these decides whether
 * Run or Stop closes the handle.
 */
#include "engine/voice/thread.h"

#include <plat/thread.h>
#include <plat/wait.h>

#include <cstring>
#include <new>

#include "engine/voice/critical_section.h"
#include "engine/voice/event.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

constexpr SIZE_T kStackSize = 1024 * 1024;
constexpr DWORD kStopWaitMs = 2000;

// The platform priority for an engine priority; false leaves it unchanged.
bool PlatformPriority(ThreadPriority priority, int& level) {
  switch (priority) {
    case kLowPriority: level = THREAD_PRIORITY_BELOW_NORMAL; return true;
    case kNormalPriority: level = THREAD_PRIORITY_NORMAL; return true;
    case kHighPriority: level = THREAD_PRIORITY_ABOVE_NORMAL; return true;
    case kHighestPriority: level = THREAD_PRIORITY_HIGHEST; return true;
    case kRealtimePriority: level = THREAD_PRIORITY_TIME_CRITICAL; return true;
  }
  return false;
}

}  // namespace

Thread* Thread::Create(ThreadRunFunction func, void* object, ThreadPriority priority, const char* name) {
  Thread* thread = new (std::nothrow) Thread(func, object, priority, name);
  if (!thread) return nullptr;
  // The constructor cannot report failure, so a missing event or lock is caught here.
  if (!thread->startEvent_ || !thread->lock_) {
    delete thread;
    return nullptr;
  }
  return thread;
}

Thread::Thread(ThreadRunFunction func, void* object, ThreadPriority priority, const char* name)
    : runFunction_(func), object_(object), priority_(priority) {
  startEvent_ = Event::Create();
  lock_ = CriticalSection::Create();
  if (name) {
    hasName_ = true;
    // Copies at most 63 characters; the zero-filled array supplies the NUL, so a 70-character name
    // keeps its first 63.
    strncpy(name_, name, sizeof(name_) - 1);
  }
}

Thread::~Thread() {
  if (handle_) CloseHandle(handle_);
  delete startEvent_;
  delete lock_;
}

void Thread::SetNotAlive() { alive_.store(false, std::memory_order_release); }

DWORD Thread::Entry(LPVOID self) {
  static_cast<Thread*>(self)->Run();
  return 0;
}

bool Thread::Start(unsigned int& id) {
  if (!runFunction_) return false;
  DWORD threadId = 0;
  // The platform may run the thread before CreateThread returns; the lock
  // keeps the handle and the dead flag consistent for the body's ending.
  {
    ScopedLock guard(lock_);
    if (!dead_) return false;  // still running: one body per object
    // Cleared for the new body, so that it closes its own handle if it ends before a Stop.
    stopRequested_ = false;
    handle_ = CreateThread(nullptr, kStackSize, &Thread::Entry, this, 0, &threadId);
    if (!handle_) return false;
    threadId_ = threadId;
  }
  id = threadId;
  // Waits without lock_, because Run needs it to clear dead_ before it signals; holding it would
  // block both threads for good.
  startEvent_->Wait(kEventInfinite);
  int level = 0;
  if (PlatformPriority(priority_, level)) {
    ScopedLock guard(lock_);
    // A short run function may have ended already and closed the handle.
    if (handle_) SetThreadPriority(handle_, level);
  }
  return true;
}

void Thread::Run() {
  // Set before the event, so a stop requested after Start returns is not overwritten.
  alive_.store(true, std::memory_order_release);
  {
    ScopedLock guard(lock_);
    dead_ = false;
  }
  startEvent_->Set();
  const int32_t traceId = static_cast<int32_t>(GetCurrentThreadId());
  if (hasName_) {
    Trace::Write(kTraceStateInfo, kTraceUtility, traceId, "Thread with name:%s started ", name_);
    plat::SetThreadName(name_);
  } else {
    Trace::Write(kTraceStateInfo, kTraceUtility, traceId, "Thread without name started");
  }
  do {
    if (!runFunction_(object_)) {
      alive_.store(false, std::memory_order_release);
      break;
    }
  } while (alive_.load(std::memory_order_acquire));
  if (hasName_) {
    Trace::Write(kTraceStateInfo, kTraceUtility, traceId, "Thread with name:%s stopped", name_);
  } else {
    Trace::Write(kTraceStateInfo, kTraceUtility, traceId, "Thread without name stopped");
  }
  ScopedLock guard(lock_);
  // A body that ends by itself closes its handle; once Stop has been called the handle is left to
  // Stop, which may be waiting on it.
  if (handle_ && !stopRequested_) {
    CloseHandle(handle_);
    handle_ = nullptr;
  }
  dead_ = true;
}

bool Thread::Stop() {
  ScopedLock guard(lock_);
  stopRequested_ = true;
  alive_.store(false, std::memory_order_release);
  const bool wasDead = dead_;
  bool ended = false;
  if (handle_ && !dead_) {
    HANDLE handle = handle_;
    // Run takes lock_ to finish, so waiting with it held would use up the whole 2000 ms.
    guard.Release();
    ended = WaitForSingleObject(handle, kStopWaitMs) == WAIT_OBJECT_0;
    lock_->Enter();
    // Re-entered by hand: the guard was released above.
    if (handle_) {
      CloseHandle(handle_);
      handle_ = nullptr;
    }
    lock_->Leave();
    return ended;
  }
  if (handle_) {
    CloseHandle(handle_);
    handle_ = nullptr;
  }
  // Reached without a wait: true if no body runs, false if an earlier Stop timed out and the body
  // is still going.
  return wasDead;
}

bool Thread::Terminate() {
  ScopedLock guard(lock_);
  if (!handle_) return true;
  alive_.store(false, std::memory_order_release);
  if (dead_) {
    CloseHandle(handle_);
    handle_ = nullptr;
    return true;
  }
  // No safe forced end exists here: the thread keeps its handle and its
  // state and ends on its own after the current call of the run function.
  return false;
}

bool Thread::SetAffinity(const int* processorNumbers, unsigned int count) {
  if (!processorNumbers && count > 0) return false;
  DWORD_PTR mask = 0;
  // Processors 0 and 2 give mask 5; number 33 wraps to bit 1.
  for (unsigned int i = 0; i < count; ++i) mask |= DWORD_PTR{1} << (processorNumbers[i] & 31);
  ScopedLock guard(lock_);
  if (!handle_ || dead_) return false;
  return SetThreadAffinityMask(handle_, mask) != 0;
}

void SleepMilliseconds(uint32_t ms) { Sleep(ms); }

}  // namespace vox
