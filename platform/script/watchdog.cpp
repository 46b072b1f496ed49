// The busy-script watchdog: one process thread that logs a UI thread staying
// in script without a message turn, once per period. Nothing can stop such a
// script (the engine has no interrupt counter); the log says where the
// process hangs.
//
// While no thread is in script the watchdog sleeps on a plain condition
// variable; while one is, it waits on the platform clock for the next report.
#include "platform/script/engine_internal.h"

#include <plat/clock.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace plat::script {
namespace {

constexpr uint64_t kPeriodNs = uint64_t{kBusyScriptReportMs} * 1000000ull;

struct Watched {
  std::shared_ptr<BusyState> state;
  uint64_t since = 0;   // the busy span the reports below belong to
  unsigned reports = 0;  // reports made for that span
};

struct Watchdog {
  std::mutex mu;
  std::condition_variable idle;  // no thread in script: wait here
  std::vector<Watched> watched;
  bool running = false;
  bool clockWait = false;  // waiting on the platform clock (key: this)
  uint64_t nudges = 0;
  // Set while the watchdog may go to the idle wait: a thread entering script
  // then nudges it. While it waits on the clock, its deadline is never later
  // than a new busy span's first report, so entries need not wake it.
  std::atomic<bool> mayIdle{false};

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      if (watched.empty()) {
        running = false;
        return;
      }
      const uint64_t seen = nudges;
      mayIdle.store(true);
      const uint64_t now = plat::clock::NowNs();
      uint64_t next = plat::clock::kNever;
      std::vector<std::string> lines;
      for (Watched& w : watched) {
        const uint64_t since = w.state->since.load();
        if (since == 0) continue;
        if (since != w.since) {
          w.since = since;
          w.reports = 0;
        }
        uint64_t due = since + (w.reports + 1) * kPeriodNs;
        if (now >= due) {
          char line[128];
          std::snprintf(line, sizeof line, "*** CRITICAL: UI thread %u busy in script for %u ms",
                        static_cast<unsigned>(w.state->tid), static_cast<unsigned>((now - since) / 1000000ull));
          lines.emplace_back(line);
          w.reports = static_cast<unsigned>((now - since) / kPeriodNs);
          due = since + (w.reports + 1) * kPeriodNs;
        }
        next = std::min(next, due);
      }
      if (!lines.empty()) {
        lk.unlock();
        for (const auto& line : lines) LogLine(line);
        lk.lock();
        continue;
      }
      if (next == plat::clock::kNever) {
        idle.wait(lk, [&] { return nudges != seen || watched.empty(); });
      } else {
        mayIdle.store(false);
        clockWait = true;
        plat::clock::WaitKeyed(this, lk, next);
        clockWait = false;
      }
    }
  }

  void Nudge() {
    if (!mayIdle.load()) return;
    std::lock_guard lk(mu);
    ++nudges;
    idle.notify_all();
    if (clockWait) plat::clock::NotifyKeyed(this, true);
  }
};

Watchdog& Dog() {
  static auto* dog = new Watchdog();  // lives as long as the process
  return *dog;
}

}  // namespace

void WatchBusy(const std::shared_ptr<BusyState>& state) {
  Watchdog& dog = Dog();
  std::lock_guard lk(dog.mu);
  dog.watched.push_back(Watched{state});
  if (!dog.running) {
    dog.running = true;
    std::thread([&dog] { dog.Run(); }).detach();
  }
}

void UnwatchBusy(const std::shared_ptr<BusyState>& state) {
  Watchdog& dog = Dog();
  std::lock_guard lk(dog.mu);
  for (auto it = dog.watched.begin(); it != dog.watched.end(); ++it) {
    if (it->state == state) {
      dog.watched.erase(it);
      break;
    }
  }
  ++dog.nudges;
  dog.idle.notify_all();
  if (dog.clockWait) plat::clock::NotifyKeyed(&dog, true);
}

void NudgeWatchdog() { Dog().Nudge(); }

}  // namespace plat::script
