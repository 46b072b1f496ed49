// Test hooks for critical sections (tests only).
#pragma once
#include <vector>

namespace plat::testing {

// One reported inversion: `acquiring` was entered while `held` was held, after the
// opposite order had been seen.
struct LockOrderInversion {
  const char* held;
  const char* acquiring;
};

// Turns the lock-order witness on for the scope (it is on by default in debug and
// sanitizer builds) and starts from a clean record of orders and reports.
class LockOrderWitness {
 public:
  LockOrderWitness();
  ~LockOrderWitness();
  LockOrderWitness(const LockOrderWitness&) = delete;
  LockOrderWitness& operator=(const LockOrderWitness&) = delete;

  std::vector<LockOrderInversion> Reports() const;
  // Forgets every order and report seen so far.
  void Clear();
};

}  // namespace plat::testing
