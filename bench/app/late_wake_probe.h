// The machine's own timer lateness beside a run: one thread per processor,
// bound to it, at real-time priority where the process may take it, sleeping
// to 10 ms boundaries of the monotonic clock and counting the wakes that came
// later than a render period allows (more than 10 ms after their boundary).
// Such a wake on a processor with nothing else of that priority to run is
// the virtual machine's stall, not the application's; the audio threads of
// the container meet the same stalls as render underruns.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace appcalls {

class LateWakeProbe {
 public:
  static constexpr int64_t kPeriodNs = 10'000'000;

  LateWakeProbe() {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned cpu = 0; cpu < processors; ++cpu) threads_.emplace_back([this, cpu] { Run(cpu); });
  }
  ~LateWakeProbe() { Stop(); }

  // Ends the probe; the counts stay readable.
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  // Wakes more than a period late, on all processors.
  long LateWakes() const { return late_.load(); }
  // The latest wake, in ms after its boundary.
  double WorstMs() const { return static_cast<double>(worstNs_.load()) / 1e6; }

 private:
  static int64_t Ns(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

  void Run(unsigned cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    sched_param param{};
    param.sched_priority = 1;  // below the audio threads: it never delays them
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t due = (Ns(now) / kPeriodNs + 1) * kPeriodNs;
    while (!stop_) {
      const timespec at = {static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t late = Ns(now) - due;
      if (late > kPeriodNs) ++late_;
      for (int64_t worst = worstNs_.load(); late > worst && !worstNs_.compare_exchange_weak(worst, late);) {
      }
      // Boundaries a stall passed over are not counted again.
      due = (Ns(now) / kPeriodNs + 1) * kPeriodNs;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> late_{0};
  std::atomic<int64_t> worstNs_{0};
  std::vector<std::thread> threads_;
};

}  // namespace appcalls
