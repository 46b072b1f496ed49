// Small spin locks for platform internals that must work before main and
// during static destruction (constant-initialised, no allocation).
#pragma once
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace plat::detail {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Spins a little, then yields, then sleeps; locks here are held for a few
// instructions. The sleep matters to a real-time thread: its yield gives the
// processor to no normal thread, so a holder it preempted on the same
// processor could not run to let the lock go.
struct Backoff {
  unsigned n = 0;
  void Pause() {
    if (++n < 64) {
      CpuRelax();
    } else if (n < 96) {
      sched_yield();
    } else {
      timespec pause{0, 20000};
      nanosleep(&pause, nullptr);
    }
  }
};

class SpinLock {
 public:
  constexpr SpinLock() = default;
  void lock() {
    Backoff b;
    for (;;) {
      if (!v_.exchange(1, std::memory_order_acquire)) return;
      while (v_.load(std::memory_order_relaxed)) b.Pause();
    }
  }
  void unlock() { v_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> v_{0};
};

// Reader-writer spin lock: value -1 is a writer, > 0 the number of readers.
class RwSpinLock {
 public:
  constexpr RwSpinLock() = default;
  void lock_shared() {
    Backoff b;
    for (;;) {
      int32_t x = v_.load(std::memory_order_relaxed);
      if (x >= 0 && v_.compare_exchange_weak(x, x + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      b.Pause();
    }
  }
  void unlock_shared() { v_.fetch_sub(1, std::memory_order_release); }
  void lock() {
    Backoff b;
    for (;;) {
      int32_t x = 0;
      if (v_.compare_exchange_weak(x, -1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      b.Pause();
    }
  }
  void unlock() { v_.store(0, std::memory_order_release); }

 private:
  std::atomic<int32_t> v_{0};
};

template <class L>
class Guard {
 public:
  explicit Guard(L& l) : l_(l) { l_.lock(); }
  ~Guard() { l_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  L& l_;
};

template <class L>
class SharedGuard {
 public:
  explicit SharedGuard(L& l) : l_(l) { l_.lock_shared(); }
  ~SharedGuard() { l_.unlock_shared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  L& l_;
};

}  // namespace plat::detail
