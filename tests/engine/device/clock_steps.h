// Shared by the device tests: the virtual clock moves only once the threads
// have done what its last step woke them for.
#pragma once
#include <plat/testing/clock.h>
#include <plat/testing/threads.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace vox::clock_steps {

// True once every running thread the platform started, and `extra` other
// threads, wait on the clock: nothing goes on until time passes. A thread
// told to end has ended by then. Also true once `over` says so; false after
// realTimeoutMs of real time.
inline bool Quiet(plat::testing::VirtualClock& clock, unsigned extra = 0, unsigned realTimeoutMs = 10000,
                  const std::function<bool()>& over = nullptr) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
  for (;;) {
    const unsigned want = static_cast<unsigned>(plat::testing::ThreadCount()) + extra;
    if (clock.Blocked() >= want || (over && over())) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    clock.WaitForBlocked(want, 5);
  }
}

// Runs op on a helper thread while moving the clock stepMs at a time, so that
// its waits on the clock (a shutdown sleep, a stop's time-out) can end. Each
// step comes once the device threads and op wait on the clock, so threads
// told to end get to end before a time-out passes on the clock, however
// loaded the machine is; a thread that waits on something else is given two
// real seconds per step.
inline int32_t WhileAdvancing(plat::testing::VirtualClock& clock, const std::function<int32_t()>& op,
                              uint64_t stepMs = 10) {
  std::atomic<bool> done{false};
  int32_t r = -1;
  std::thread t([&] {
    r = op();
    done = true;
  });
  while (!done) {
    Quiet(clock, 1, 2000, [&] { return done.load(); });
    if (done) break;
    clock.Advance(stepMs);
  }
  t.join();
  return r;
}

}  // namespace vox::clock_steps
