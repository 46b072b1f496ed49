// Resume from sleep told by the clocks (see plat/power.h).
#include <plat/power.h>
#include <plat/user.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace plat::power {

// A watcher thread reads two clocks about once a second and broadcasts a resume message when boot
// time, which counts suspend, has pulled ahead of monotonic time, which does not. The first Check
// only records the gap; later ones compare against the previous gap, so one sleep is reported
// once. Start and stop share one Watch under its lock.
bool ResumeDetector::Check(uint64_t boottimeNs, uint64_t monotonicNs) {
  const int64_t gap = static_cast<int64_t>(boottimeNs - monotonicNs);
  if (!primed_) {
    primed_ = true;
    gap_ = gap;
    return false;
  }
  // With a threshold of 2 s, a gap going from 5 s to 9 s reports a sleep, 5 s to 6 s does not.
  const bool slept = gap - gap_ > static_cast<int64_t>(threshold_);
  gap_ = gap;
  return slept;
}

void BroadcastResume() { SendNotifyMessageA(HWND_BROADCAST, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0); }

namespace {

uint64_t ClockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The seconds of $QORHS_SLEEP_FILE (0 without the file or a number in it).
uint64_t SleptByFileNs() {
  const char* path = std::getenv("QORHS_SLEEP_FILE");
  if (path == nullptr || *path == 0) return 0;
  std::ifstream in(path);
  double seconds = 0;
  // The cap keeps the product within 1e18, which fits the signed gap.
  if (!(in >> seconds) || seconds <= 0 || seconds > 1e9) return 0;
  return static_cast<uint64_t>(seconds * 1e9);
}

struct Watch {
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

Watch& TheWatch() {
  // Never deleted, since destroying a joinable std::thread at exit would terminate the process.
  static Watch* w = new Watch;
  return *w;
}

// Real time, not the platform clock: the watcher measures the machine.
void WatchLoop() {
  Watch& w = TheWatch();
  ResumeDetector detector;
  std::unique_lock<std::mutex> g(w.lock);
  while (!w.stop) {
    g.unlock();
    if (detector.Check(ClockNs(CLOCK_BOOTTIME) + SleptByFileNs(), ClockNs(CLOCK_MONOTONIC))) BroadcastResume();
    g.lock();
    // The predicate catches a stop set while the lock was released.
    w.wake.wait_for(g, std::chrono::seconds(1), [&] { return w.stop; });
  }
}

}  // namespace

void StartResumeWatch() {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> g(w.lock);
  if (w.thread.joinable()) return;
  w.stop = false;
  w.thread = std::thread(WatchLoop);
}

void StopResumeWatch() {
  Watch& w = TheWatch();
  std::thread thread;
  {
    std::lock_guard<std::mutex> g(w.lock);
    w.stop = true;
    // Moved out so the join runs unlocked; WatchLoop needs the lock to exit.
    thread = std::move(w.thread);
  }
  w.wake.notify_all();
  if (thread.joinable()) thread.join();
}

}  // namespace plat::power
