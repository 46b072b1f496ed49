// The kernel handle table. A HANDLE is a 32-bit id from a SlotTable cast to
// the pointer type: a multiple of 4, never 0 and never INVALID_HANDLE_VALUE.
// Pseudo-handles -1 (current process) and -2 (current thread) are as on
// Windows. A stale or forged handle fails with ERROR_INVALID_HANDLE (6) and
// never reaches another object.
//
// Other platform folders (files, pipes, mappings, processes) derive their
// objects from plat::KernelObject and register them with InsertHandle.
#pragma once
#include <plat/errors.h>
#include <plat/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <mutex>
#include <vector>

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

// Closing the pseudo-handles succeeds and does nothing. Closing 0 or a stale
// handle fails with 6.
BOOL CloseHandle(HANDLE h);
// Within this process only: both process handles must be GetCurrentProcess().
// A pseudo-handle of the current thread becomes a real handle to it. Access
// masks are accepted and not enforced.
BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE* dst, DWORD access, BOOL inherit,
                     DWORD options);

namespace plat {

// Object kinds of the handle table; lookups check them.
enum class KernelType : uint32_t {
  Event = 1,
  Mutex,
  Thread,
  Process,
  File,
  Pipe,
  Mapping,
  Other,
};

class Waitable;

// Base of every object a kernel HANDLE can name. The object lives while any
// handle or any running operation (a wait, a thread) holds a reference.
class KernelObject {
 public:
  explicit KernelObject(KernelType type) : type_(type) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  KernelType type() const { return type_; }
  // Non-null for objects WaitForSingleObject/WaitForMultipleObjects accept.
  virtual Waitable* AsWaitable() { return nullptr; }

 private:
  KernelType type_;
};

// High-churn handle table. Value = ((generation << 18) | slot) << 2, where the
// generation carries the table's range (0..3) in its top two bits and a
// counter 1..1023 below it, bumped on every reuse. Freed slots are reused
// first in first out, so a stale value is refused for a long time. Lookups
// take a shared lock and return a strong reference.
template <class T>
class SlotTable {
 public:
  static constexpr uint32_t kSlotBits = 18;
  static constexpr uint32_t kMaxSlots = 1u << kSlotBits;

  explicit SlotTable(unsigned range) : range_(range & 3u) {}

  // 0 when the table is full.
  uint32_t Insert(std::shared_ptr<T> value) {
    std::unique_lock lk(mu_);
    uint32_t slot;
    if (!free_.empty() && (free_.size() > 64 || slots_.size() >= kMaxSlots)) {
      slot = free_.front();
      free_.pop_front();
    } else if (slots_.size() < kMaxSlots) {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.push_back(Slot{0, nullptr});
    } else {
      return 0;
    }
    Slot& s = slots_[slot];
    s.counter = s.counter % 1023u + 1u;
    s.value = std::move(value);
    ++count_;
    return Encode(slot, s.counter);
  }

  std::shared_ptr<T> Find(uint32_t id) const {
    uint32_t slot, counter;
    if (!Decode(id, &slot, &counter)) return nullptr;
    std::shared_lock lk(mu_);
    if (slot >= slots_.size()) return nullptr;
    const Slot& s = slots_[slot];
    if (s.counter != counter) return nullptr;
    return s.value;
  }

  // Removes the entry and returns it (null when the id is stale).
  std::shared_ptr<T> Remove(uint32_t id) {
    uint32_t slot, counter;
    if (!Decode(id, &slot, &counter)) return nullptr;
    std::unique_lock lk(mu_);
    if (slot >= slots_.size()) return nullptr;
    Slot& s = slots_[slot];
    if (s.counter != counter || !s.value) return nullptr;
    std::shared_ptr<T> out = std::move(s.value);
    s.value = nullptr;
    free_.push_back(slot);
    --count_;
    return out;
  }

  size_t Count() const {
    std::shared_lock lk(mu_);
    return count_;
  }

 private:
  struct Slot {
    uint32_t counter;
    std::shared_ptr<T> value;
  };

  uint32_t Encode(uint32_t slot, uint32_t counter) const {
    uint32_t gen = (range_ << 10) | counter;
    return ((gen << kSlotBits) | slot) << 2;
  }
  bool Decode(uint32_t id, uint32_t* slot, uint32_t* counter) const {
    if (id & 3u) return false;
    uint32_t v = id >> 2;
    uint32_t gen = v >> kSlotBits;
    if ((gen >> 10) != range_) return false;
    *counter = gen & 1023u;
    *slot = v & (kMaxSlots - 1);
    return *counter != 0;
  }

  unsigned range_;
  mutable std::shared_mutex mu_;
  std::vector<Slot> slots_;
  std::deque<uint32_t> free_;
  size_t count_ = 0;
};

// Registers obj and returns a new handle; NULL with error 4 when the table is full.
HANDLE InsertHandle(std::shared_ptr<KernelObject> obj);
// The object behind a real handle (pseudo-handles are not resolved here);
// null with error 6 for a stale, forged or null handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
// As LookupHandle, and also null with error 6 when the object is of another type.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h, KernelType type);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h, KernelType type) {
  return std::static_pointer_cast<T>(LookupHandle(h, type));
}
// Number of open kernel handles (leak checks in tests).
size_t OpenHandleCount();

// 32-bit value of a handle, for logs and 32-bit fields.
inline uint32_t HandleValue(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
inline HANDLE HandleFromValue(uint32_t v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }

constexpr uintptr_t kCurrentProcessPseudo = static_cast<uintptr_t>(-1);
constexpr uintptr_t kCurrentThreadPseudo = static_cast<uintptr_t>(-2);

}  // namespace plat
