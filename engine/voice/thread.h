// Named worker thread with a priority and a cooperative stop: the run
// function is called again and again until it returns false or the thread
// is told to stop.
#pragma once
#include <plat/types.h>

#include <atomic>
#include <cstdint>

namespace vox {

class CriticalSection;
class Event;

// Returns true to be called again, false to end the thread.
typedef bool (*ThreadRunFunction)(void* object);

enum ThreadPriority : int32_t {
  kLowPriority = 1,
  kNormalPriority = 2,
  kHighPriority = 3,
  kHighestPriority = 4,
  kRealtimePriority = 5,
};

class Thread {
 public:
  // A new thread object, not started, or null. The name (at most 63
  // characters are kept) may be null.
  static Thread* Create(ThreadRunFunction func, void* object, ThreadPriority priority = kNormalPriority,
                        const char* name = nullptr);
  // Closes the handle but does not stop the thread: owners call Stop first.
  virtual ~Thread();
  // The thread ends after the current call of the run function.
  virtual void SetNotAlive();
  // Starts the thread (1 MB stack) and returns once it runs; false without a
  // run function, while the thread still runs, or when the thread cannot be
  // created. Real-time priority
  // falls back to normal where the process may not raise it.
  virtual bool Start(unsigned int& id);
  // Binds the thread to the listed processors (bit n & 31 of the mask).
  virtual bool SetAffinity(const int* processorNumbers, unsigned int count);
  // Asks the thread to end and waits up to 2000 ms; true when it ended.
  virtual bool Stop();
  // Forced end. The platform offers none: a running thread is asked to end
  // and false is returned.
  virtual bool Terminate();

 protected:
  // The body of the thread; called only by its entry function.
  virtual void Run();

 private:
  Thread(ThreadRunFunction func, void* object, ThreadPriority priority, const char* name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  static DWORD Entry(LPVOID self);

  ThreadRunFunction runFunction_;
  void* object_;
  std::atomic<bool> alive_{false};
  bool dead_ = true;
  bool stopRequested_ = false;
  ThreadPriority priority_;
  Event* startEvent_ = nullptr;
  CriticalSection* lock_ = nullptr;
  HANDLE handle_ = nullptr;
  uint32_t threadId_ = 0;
  char name_[64] = {};
  bool hasName_ = false;
};

// Suspends the calling thread on the platform clock.
void SleepMilliseconds(uint32_t ms);

}  // namespace vox
