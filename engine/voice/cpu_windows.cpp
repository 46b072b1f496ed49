/*
 * Samples processor time counters on a thread and turns the differences between two samples into
 * load percentages. The constructor builds the locks and starts the thread; its first pass counts
 * the processors and allocates the arrays, and later passes wait up to a second and update the
 * loads. Readers take no lock: they check initialized_ and then load single entries atomically.
 * The destructor waits for the first pass, asks for the end and frees the arrays once the thread
 * has confirmed it.
 */
#include "engine/voice/cpu_windows.h"

#include <plat/file.h>
#include <plat/user.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <new>
#include <vector>

#include "engine/voice/condition_variable.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/event.h"
#include "engine/voice/thread.h"

namespace vox {
namespace {

constexpr uint32_t kSampleIntervalMs = 1000;
constexpr uint32_t kMaxInstances = 1025;  // 1024 processors and the total

std::mutex g_pathMu;
// The string is deliberately left on the heap, so it stays valid during static destruction. Access
// it with g_pathMu held.
std::string& StatPath() {
  static auto* path = new std::string("/proc/stat");
  return *path;
}

// One "cpu" line: idle (idle + iowait) and the sum of the first eight fields.
bool ParseCpuLine(const char* line, uint64_t& idle, uint64_t& total) {
  // The caller has checked the "cpu" prefix; this skips it and a processor number if there is one.
  const char* p = line + 3;
  while (*p >= '0' && *p <= '9') ++p;
  uint64_t fields[8] = {};
  int n = 0;
  while (n < 8) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') break;
    char* end = nullptr;
    fields[n++] = std::strtoull(p, &end, 10);
    p = end;
  }
  // Four fields reach as far as idle; absent later ones count as 0. For "cpu0 10 0 20 70 5" idle
  // is 70 + 5 = 75 and total is 105.
  if (n < 4) return false;
  idle = fields[3] + fields[4];
  total = 0;
  for (uint64_t f : fields) total += f;
  return true;
}

}  // namespace

void CpuWindows::SetStatPath(const std::string& path) {
  std::lock_guard lk(g_pathMu);
  StatPath() = path.empty() ? std::string("/proc/stat") : path;
}

CpuWindows* CpuWindows::Create() { return new (std::nothrow) CpuWindows(); }

CpuWindows::CpuWindows() {
  {
    std::lock_guard lk(g_pathMu);
    // The sampler keeps its own copy, so a later SetStatPath affects new samplers and not this
    // one.
    statPath_ = StatPath();
  }
  thread_ = Thread::Create(&CpuWindows::Process, this, kNormalPriority, "CpuWindows");
  initLock_ = CriticalSection::Create();
  initCond_ = ConditionVariable::Create();
  terminateLock_ = CriticalSection::Create();
  terminateCond_ = ConditionVariable::Create();
  sleepEvent_ = Event::Create();
  unsigned int id = 0;
  // Start comes last in the chain, so the thread's first pass finds every lock and event in place.
  if (thread_ && initLock_ && initCond_ && terminateLock_ && terminateCond_ && sleepEvent_ && thread_->Start(id)) {
    started_ = true;
  } else {
    initPending_ = false;
    hasTerminated_ = true;
  }
}

CpuWindows::~CpuWindows() {
  if (started_) {
    // Initialisation has to finish first, since the first pass works on the arrays and locks freed
    // below.
    initLock_->Enter();
    while (initPending_) initCond_->SleepCS(*initLock_);
    initLock_->Leave();

    terminateLock_->Enter();
    // The flag is set before the event, so the pass after the wake-up finds it. SleepCS leaves
    // terminateLock_ while waiting, which lets the thread enter it and report its end.
    terminate_ = true;
    sleepEvent_->Set();
    while (!hasTerminated_) terminateCond_->SleepCS(*terminateLock_);
    terminateLock_->Leave();
    thread_->Stop();
  }
  delete thread_;
  delete initLock_;
  delete initCond_;
  delete terminateLock_;
  delete terminateCond_;
  delete sleepEvent_;
  delete[] cpuUsage_;
  delete[] prevIdle_;
  delete[] prevTotal_;
}

int32_t CpuWindows::CpuUsage(const char*) { return -1; }
int32_t CpuWindows::CpuUsage(const char*, uint32_t) { return -1; }

int32_t CpuWindows::CpuUsage() {
  // The acquire pairs with the release store in ProcessImpl, making cpuUsage_ and numCounters_
  // visible before they are used.
  if (!initialized_.load(std::memory_order_acquire)) return -1;
  return __atomic_load_n(&cpuUsage_[numCounters_ - 1], __ATOMIC_RELAXED);
}

int32_t CpuWindows::CpuUsageMultiCore(uint32_t& numCores, int32_t*& cpuUsage) {
  if (!initialized_.load(std::memory_order_acquire) || hasTerminated_) {
    numCores = 0;
    cpuUsage = nullptr;
    return -1;
  }
  numCores = numCounters_ - 1;
  // The caller gets the sampler's own array, not a copy: its values keep changing, it must not be
  // freed, and it ends with the sampler.
  cpuUsage = cpuUsage_;
  return __atomic_load_n(&cpuUsage_[numCounters_ - 1], __ATOMIC_RELAXED);
}

bool CpuWindows::Process(void* self) { return static_cast<CpuWindows*>(self)->ProcessImpl(); }

bool CpuWindows::ProcessImpl() {
  terminateLock_->Enter();
  if (terminate_) {
    hasTerminated_ = true;
    terminateCond_->WakeAll();
    terminateLock_->Leave();
    return false;
  }
  terminateLock_->Leave();

  initLock_->Enter();
  if (initPending_) {
    initPending_ = false;
    // This runs with initLock_ held, so the destructor cannot see initPending_ cleared before the
    // arrays are ready or the attempt has failed.
    bool ok = DoInitialize();
    initCond_->WakeAll();
    if (ok) {
      initialized_.store(true, std::memory_order_release);
    } else {
      initialized_ = false;
      terminateLock_->Enter();
      terminate_ = true;
      terminateLock_->Leave();
    }
    initLock_->Leave();
    // After a failure one more pass is needed: it finds terminate_ set and reports hasTerminated_,
    // which the destructor waits for.
    if (!ok) return true;
  } else {
    initLock_->Leave();
  }

  // Anything but a time-out means an early wake-up; the next pass checks terminate_ without taking
  // a sample.
  if (sleepEvent_->Wait(kSampleIntervalMs) != kEventTimeout) return true;
  UpdateCpuUsage();
  return true;
}

// Either array may be null when just the count is wanted. On success count includes the total, so
// four processors give 5.
bool CpuWindows::ReadCounters(uint64_t* idle, uint64_t* total, uint32_t capacity, uint32_t& count) const {
  // The counters file has no size up front: read it whole through the platform.
  HANDLE file = CreateFileA(statPath_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  CloseHandle(file);
  bool haveTotal = false;
  uint64_t totalIdle = 0, totalAll = 0;
  count = 0;
  bool ok = true;
  size_t pos = 0;
  std::string line;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    line.assign(text, pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.compare(0, 3, "cpu") != 0) continue;
    uint64_t i = 0, t = 0;
    if (!ParseCpuLine(line.c_str(), i, t)) {
      ok = false;
      break;
    }
    if (line[3] >= '0' && line[3] <= '9') {
      // One slot is kept for the total: with a capacity of 1025, the 1025th single processor fails
      // the read.
      if (count + 1 >= capacity) {
        ok = false;
        break;
      }
      if (idle) idle[count] = i;
      if (total) total[count] = t;
      ++count;
    } else {
      // The total is held back until the loop ends, because it belongs after the single processors
      // wherever its line stands in the file.
      haveTotal = true;
      totalIdle = i;
      totalAll = t;
    }
  }
  if (!ok || !haveTotal) return false;
  if (idle) idle[count] = totalIdle;
  if (total) total[count] = totalAll;
  ++count;
  return true;
}

bool CpuWindows::DoInitialize() {
  terminateLock_->Enter();
  bool stop = terminate_;
  terminateLock_->Leave();
  if (stop) return false;
  uint32_t count = 0;
  if (!ReadCounters(nullptr, nullptr, kMaxInstances, count)) return false;
  cpuUsage_ = new (std::nothrow) int32_t[count]();
  prevIdle_ = new (std::nothrow) uint64_t[count]();
  prevTotal_ = new (std::nothrow) uint64_t[count]();
  if (!cpuUsage_ || !prevIdle_ || !prevTotal_) return false;
  numCounters_ = count;
  return true;
}

void CpuWindows::UpdateCpuUsage() {
  std::vector<uint64_t> idle(kMaxInstances), total(kMaxInstances);
  uint32_t count = 0;
  // If the number of processors has changed, the indexes no longer match the stored samples, so
  // the whole sample is dropped and the old loads stay.
  if (!ReadCounters(idle.data(), total.data(), kMaxInstances, count) || count != numCounters_) return;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t prevIdle = prevIdle_[k];
    const uint64_t prevTotal = prevTotal_[k];
    prevIdle_[k] = idle[k];
    prevTotal_[k] = total[k];
    // The first sample just fills the previous values. A counter that went backwards is skipped
    // too, as the unsigned difference would wrap; the stored load stays.
    if (prevIdle == 0 || prevTotal == 0 || idle[k] < prevIdle || total[k] < prevTotal) continue;
    const uint64_t idleDiff = idle[k] - prevIdle;
    const uint64_t totalDiff = total[k] - prevTotal;
    int32_t load = 0;
    // With idle up by 75 and total up by 100 the load is 100 - 75 = 25. Equal differences,
    // including two zeros, leave it at 0 and avoid dividing by zero.
    if (idleDiff < totalDiff) load = 100 - static_cast<int32_t>(100.0 * static_cast<double>(idleDiff) / static_cast<double>(totalDiff));
    __atomic_store_n(&cpuUsage_[k], load, __ATOMIC_RELAXED);
  }
}

bool KeyPressed() {
  bool pressed = false;
  for (int vk = 32; vk <= 143; ++vk) {
    // The low bit reports a press since the last query and is cleared by it; stopping at the first
    // hit would leave later keys to be reported next time.
    if (GetAsyncKeyState(vk) & 1) pressed = true;
  }
  return pressed;
}

}  // namespace vox
