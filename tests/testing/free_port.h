// A free even port for tests that bind sockets: random in a range, tried again
// where another test (or another copy of this program) holds it.
#pragma once
#include <functional>
#include <random>

namespace qorhs::testing {

// Calls `bind` with random even ports until it succeeds; the port, or 0.
inline int BindFreeEvenPort(const std::function<bool(int port)>& bind, int low = 15000, int high = 30000) {
  static thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> port(low, high);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int p = port(pick) & ~1;
    if (bind(p)) return p;
  }
  return 0;
}

}  // namespace qorhs::testing
