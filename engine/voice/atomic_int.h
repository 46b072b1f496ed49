// 32-bit counter changed by interlocked operations (reference counts).
#pragma once
#include <atomic>
#include <cstdint>

namespace vox {

class AtomicInt {
 public:
  explicit AtomicInt(int32_t initial = 0) : value_(initial) {}
  // Both return the new value.
  int32_t Increment() { return Wrap(value_.fetch_add(1, std::memory_order_acq_rel), 1u); }
  int32_t Decrement() { return Wrap(value_.fetch_sub(1, std::memory_order_acq_rel), 0xFFFFFFFFu); }

 private:
  // The new value from the old one, wrapping like the interlocked operation.
  static int32_t Wrap(int32_t old, uint32_t delta) {
    return static_cast<int32_t>(static_cast<uint32_t>(old) + delta);
  }
  std::atomic<int32_t> value_;
};

}  // namespace vox
