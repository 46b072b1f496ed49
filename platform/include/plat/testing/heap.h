// Test hooks for the process heap (tests only).
#pragma once
#include <plat/heap.h>

#include <cstdint>
#include <vector>

namespace plat::testing {

// Makes heap allocations fail while in scope: kAfter lets n more allocations succeed
// and fails every one after; kAbove fails every request larger than n bytes.
// HEAP_GENERATE_EXCEPTIONS turns the failure into std::bad_alloc, as on exhaustion.
class FailAllocations {
 public:
  enum Mode { kAfter, kAbove };
  // kThisThread: only the constructing thread's requests fail (other threads
  // of the process, such as an engine's, go on allocating).
  enum Scope { kProcess, kThisThread };
  FailAllocations(Mode mode, size_t n, Scope scope = kProcess);
  ~FailAllocations();
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;

 private:
  int64_t saved_after_;
  size_t saved_above_;
  bool saved_one_thread_;
  bool saved_here_;
};

// Number of live heap blocks right now.
size_t HeapLiveBlockCount();
// Number of requests FailAllocations has refused since the process began.
size_t RefusedAllocationCount();

// Snapshot of the live heap blocks; NewSince() lists blocks live now that were not
// in the snapshot (leak checks around a test case).
class HeapLiveBlocks {
 public:
  HeapLiveBlocks();
  std::vector<uintptr_t> NewSince() const;
  size_t size() const { return blocks_.size(); }

 private:
  static std::vector<uintptr_t> Take();
  std::vector<uintptr_t> blocks_;
};

// Registers a region with any state and protection for the scope.
class ScopedRegion {
 public:
  ScopedRegion(const void* base, size_t size, DWORD state, DWORD protect);
  ~ScopedRegion();
  ScopedRegion(const ScopedRegion&) = delete;
  ScopedRegion& operator=(const ScopedRegion&) = delete;

 private:
  const void* base_;
};

}  // namespace plat::testing
