// Test helpers that wait for another thread's progress: bounded in real time
// (generously, so a loaded machine only makes them slower), and returning as
// soon as the condition holds.
#pragma once
#include <chrono>
#include <thread>

namespace qorhs::testing {

// How long a wait may last before the test gives up on the other side.
inline constexpr std::chrono::seconds kWaitLimit{120};

// Runs step() (pumping messages, moving a virtual clock) until condition()
// holds; false when the limit passed first.
template <class C, class S>
bool StepUntil(C condition, S step) {
  const auto end = std::chrono::steady_clock::now() + kWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    step();
    std::this_thread::yield();
  }
  return true;
}

// Waits until condition() holds; for observing another thread's progress
// where no platform wait exists.
template <class F>
bool Eventually(F condition) {
  return StepUntil(condition, [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); });
}

}  // namespace qorhs::testing
