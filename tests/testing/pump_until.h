// Waiting on a window thread: its messages run between the checks.
#pragma once
#include <plat/testing/user.h>

#include <chrono>
#include <thread>

namespace qorhs::testing {

// Runs the thread's messages until the condition holds (bounded: 30 s).
template <class F>
bool PumpUntil(F condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    plat::testing::PumpUntilIdle();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace qorhs::testing
