// The platform's timer service, for the platform's own code: one platform
// thread runs callbacks at their deadlines on the platform clock.
#pragma once
#include <plat/clock.h>

#include <cstdint>
#include <functional>

namespace plat::clock {

// Adds a timer due at due_ns; `period_ns` 0 means once. Returns a non-zero key.
using TimerFn = std::function<void()>;
uint64_t AddTimer(uint64_t due_ns, uint64_t period_ns, TimerFn fn);
// Removes the timer; false when it is unknown or a one-shot that has already
// run. With wait_running, waits for a callback in progress, unless called
// from the timer-service thread.
bool CancelTimer(uint64_t key, bool wait_running);
// True on the timer-service thread.
bool OnTimerThread();

}  // namespace plat::clock
