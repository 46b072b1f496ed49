// Processor load sampled once a second on a thread of its own, per processor
// and in total, from the kernel's processor time counters.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace vox {

class ConditionVariable;
class CriticalSection;
class Event;
class Thread;

class CpuWindows {
 public:
  // A new sampler with its thread started, or null when it cannot be
  // allocated.
  static CpuWindows* Create();
  // The counter file read by samplers created afterwards ("/proc/stat" by
  // default); an empty text restores the default.
  static void SetStatPath(const std::string& path);

  // Waits for the thread's initialisation, then ends the thread.
  virtual ~CpuWindows();
  virtual int32_t CpuUsage(const char* processName);
  virtual int32_t CpuUsage(const char* processName, uint32_t length);
  // Total load in percent of the last sample; 0 until two samples exist, -1
  // before the counters were first read.
  virtual int32_t CpuUsage();
  // The total, with the number of processors and the load array (single
  // processors first, the total last); 0, null and -1 when not sampling.
  virtual int32_t CpuUsageMultiCore(uint32_t& numCores, int32_t*& cpuUsage);
  virtual void Reset() {}
  virtual void Stop() {}

 private:
  CpuWindows();
  CpuWindows(const CpuWindows&) = delete;
  CpuWindows& operator=(const CpuWindows&) = delete;

  static bool Process(void* self);
  bool ProcessImpl();
  bool DoInitialize();
  void UpdateCpuUsage();
  // Reads idle and total counters of every line ("cpuN" lines, then "cpu").
  bool ReadCounters(uint64_t* idle, uint64_t* total, uint32_t capacity, uint32_t& count) const;

  Thread* thread_ = nullptr;
  bool initPending_ = true;
  std::atomic<bool> initialized_{false};
  CriticalSection* initLock_ = nullptr;
  ConditionVariable* initCond_ = nullptr;
  bool terminate_ = false;
  std::atomic<bool> hasTerminated_{false};
  CriticalSection* terminateLock_ = nullptr;
  ConditionVariable* terminateCond_ = nullptr;
  Event* sleepEvent_ = nullptr;
  bool started_ = false;

  int32_t* cpuUsage_ = nullptr;  // written by the thread, read without a lock
  uint32_t numCounters_ = 0;
  uint64_t* prevIdle_ = nullptr;
  uint64_t* prevTotal_ = nullptr;
  std::string statPath_;
};

// True when any key from the space bar (32) to the last function key (143)
// went down since the previous call; every call queries all of them.
bool KeyPressed();

}  // namespace vox
