// Test helper: waits (in real time, bounded to about 2 s) until a condition
// holds. For observing another thread's progress where no platform wait exists.
#pragma once
#include <chrono>
#include <thread>

namespace qorhs::testing {

template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return condition();
}

}  // namespace qorhs::testing
