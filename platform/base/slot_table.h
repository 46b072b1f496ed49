// The slot table behind every high-churn handle of the platform: kernel
// handles, module and update handles, and window handles.
//
// Slots live in chunks that never move, each with a word holding the live
// generation (high half) and a count of readers pinning the slot (low half).
// A lookup marks its thread as reading, compares the generation and reads the
// value in place: the mark is the thread's own reader record (one cache line
// per thread), so lookups of one handle from many threads write no shared
// line. Threads beyond the records pin the slot's word instead. Inserts and
// removals take the table mutex; a removal clears the generation first and
// then waits until every thread that was reading at that moment has left its
// lookup and no reader pins the slot, so the value is never read while it is
// taken out. Freed slots are reused first in first out with the generation
// bumped, so a stale id is refused for a long time.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/base/spin.h"

namespace plat {

namespace slot_readers {

// One record per reading thread, on its own cache line: seq is odd while the
// thread is inside a lookup of any table.
struct alignas(64) Record {
  std::atomic<uint64_t> seq{0};
  std::atomic<bool> taken{false};
};
inline constexpr unsigned kRecords = 256;
inline Record g_records[kRecords];

inline thread_local Record* t_record = nullptr;
inline thread_local unsigned t_depth = 0;     // nested lookups on this thread
inline thread_local bool t_no_record = false;  // none free, or the thread is ending

struct Releaser {
  ~Releaser() {
    if (t_record) t_record->taken.store(false, std::memory_order_release);
    t_record = nullptr;
    t_no_record = true;
  }
};

// This thread's record, claimed on first use; null when all are taken.
inline Record* Mine() {
  if (t_record || t_no_record) return t_record;
  for (auto& r : g_records) {
    if (!r.taken.load(std::memory_order_relaxed) && !r.taken.exchange(true, std::memory_order_acquire)) {
      static thread_local Releaser releaser;
      (void)releaser;
      t_record = &r;
      return t_record;
    }
  }
  t_no_record = true;
  return nullptr;
}

// Marks the thread as reading for the lifetime of the object (nests).
class Reading {
 public:
  explicit Reading(Record* r) : r_(r) {
    if (t_depth++ == 0) r_->seq.store(r_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  }
  ~Reading() {
    if (--t_depth == 0) r_->seq.store(r_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  Record* r_;
};

// Waits until every thread that is inside a lookup now has left it.
inline void WaitForReaders() {
  for (auto& r : g_records) {
    uint64_t v = r.seq.load(std::memory_order_seq_cst);
    if (v & 1u) {
      detail::Backoff b;  // sleeps in the end: the reader may be a normal thread this one preempted
      while (r.seq.load(std::memory_order_acquire) == v) b.Pause();
    }
  }
}

}  // namespace slot_readers

// Kernel-style ids: value = ((generation << 18) | slot) << 2, where the
// generation carries the table's range (0..3) in its top two bits and a
// counter 1..1023 below it. Multiples of 4, never 0, never all ones.
struct KernelIds {
  static constexpr uint32_t kMaxSlots = 1u << 18;
  KernelIds(unsigned r = 0) : range(r & 3u) {}  // NOLINT: a range number converts
  uint32_t NextGeneration(uint32_t g) const { return g % 1023u + 1u; }
  uint32_t Encode(uint32_t slot, uint32_t gen) const { return ((((range << 10) | gen) << 18) | slot) << 2; }
  bool Decode(uint32_t id, uint32_t* slot, uint32_t* gen) const {
    if (id & 3u) return false;
    uint32_t v = id >> 2;
    uint32_t g = v >> 18;
    if ((g >> 10) != range) return false;
    *gen = g & 1023u;
    *slot = v & (kMaxSlots - 1);
    return *gen != 0;
  }
  unsigned range;
};

// Window-style ids: value = generation << 16 | (slot + 0x10), generation
// 1..0x7FFF, slot < 0xFFE0. Never 0, 1 or 0xFFFF, never negative as a 32-bit
// number, so the special HWND values stay free.
struct WindowIds {
  static constexpr uint32_t kMaxSlots = 0xFFE0;
  uint32_t NextGeneration(uint32_t g) const { return g % 0x7FFFu + 1u; }
  uint32_t Encode(uint32_t slot, uint32_t gen) const { return (gen << 16) | (slot + 0x10); }
  bool Decode(uint32_t id, uint32_t* slot, uint32_t* gen) const {
    uint32_t low = id & 0xFFFFu;
    if (low < 0x10 || low - 0x10 >= kMaxSlots) return false;
    *gen = id >> 16;
    *slot = low - 0x10;
    return *gen != 0 && *gen <= 0x7FFFu;
  }
};

template <class T, class Ids = KernelIds>
class SlotTable {
 public:
  static constexpr uint32_t kMaxSlots = Ids::kMaxSlots;

  explicit SlotTable(Ids ids = Ids{}) : ids_(ids) {}
  ~SlotTable() {
    for (auto& c : chunks_) delete c.load(std::memory_order_relaxed);
  }
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // 0 when the table is full or value is null.
  uint32_t Insert(std::shared_ptr<T> value) {
    if (!value) return 0;
    std::lock_guard lk(mu_);
    uint32_t slot;
    if (!free_.empty() && (free_.size() > kReuseAfter || next_ >= kMaxSlots)) {
      slot = free_.front();
      free_.pop_front();
    } else if (next_ < kMaxSlots) {
      slot = next_++;
      auto& chunk = chunks_[slot / kChunk];
      if (!chunk.load(std::memory_order_relaxed)) chunk.store(new Chunk(), std::memory_order_release);
    } else {
      return 0;
    }
    Slot& s = At(slot);
    s.generation = ids_.NextGeneration(s.generation);
    s.value = std::move(value);
    // Readers that pinned the slot meanwhile saw generation 0 and left the value alone.
    s.word.fetch_add(uint64_t{s.generation} << 32, std::memory_order_release);
    count_.fetch_add(1, std::memory_order_relaxed);
    return ids_.Encode(slot, s.generation);
  }

  // A reference to the live value, or null for a stale, forged or free id.
  std::shared_ptr<T> Find(uint32_t id) const {
    std::shared_ptr<T> out;
    Read(id, [&](const T&, const std::shared_ptr<T>& v) { out = v; });
    return out;
  }

  // Calls f(const T&, const std::shared_ptr<T>&) on the live value in place
  // and returns true, or returns false for a stale, forged or free id. No
  // shared line is written when f writes none. f must not remove from a table
  // nor wait on a thread that may.
  template <class F>
  bool Read(uint32_t id, F&& f) const {
    uint32_t slot, gen;
    if (!ids_.Decode(id, &slot, &gen) || slot >= kMaxSlots) return false;
    Chunk* chunk = chunks_[slot / kChunk].load(std::memory_order_acquire);
    if (!chunk) return false;
    Slot& s = chunk->slots[slot % kChunk];
    if (slot_readers::Record* r = slot_readers::Mine()) {
      slot_readers::Reading reading(r);
      if ((s.word.load(std::memory_order_seq_cst) >> 32) != gen) return false;
      f(static_cast<const T&>(*s.value), static_cast<const std::shared_ptr<T>&>(s.value));
      return true;
    }
    struct Pin {
      Slot& s;
      ~Pin() { s.word.fetch_sub(1, std::memory_order_release); }
    } pin{s};
    uint64_t w = s.word.fetch_add(1, std::memory_order_acquire);
    if ((w >> 32) != gen) return false;
    f(static_cast<const T&>(*s.value), static_cast<const std::shared_ptr<T>&>(s.value));
    return true;
  }

  // Removes the entry and returns it (null when the id is stale).
  std::shared_ptr<T> Remove(uint32_t id) {
    uint32_t slot, gen;
    if (!ids_.Decode(id, &slot, &gen) || slot >= kMaxSlots) return nullptr;
    std::lock_guard lk(mu_);
    if (slot >= next_) return nullptr;
    Slot& s = At(slot);
    if ((s.word.load(std::memory_order_relaxed) >> 32) != gen) return nullptr;
    s.word.fetch_sub(uint64_t{gen} << 32, std::memory_order_seq_cst);
    slot_readers::WaitForReaders();
    for (detail::Backoff b; (s.word.load(std::memory_order_acquire) & 0xFFFFFFFFu) != 0;) b.Pause();
    std::shared_ptr<T> out = std::move(s.value);
    s.value = nullptr;
    // Removing never fails: when the heap cannot hold the free-list entry,
    // the slot is retired instead of recycled (its id stays stale).
    try {
      free_.push_back(slot);
    } catch (const std::bad_alloc&) {
    }
    count_.fetch_sub(1, std::memory_order_relaxed);
    return out;
  }

  size_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kChunk = 1024;
  static constexpr size_t kReuseAfter = 64;  // free slots kept back before reuse

  struct alignas(64) Slot {
    std::atomic<uint64_t> word{0};  // generation << 32 | readers pinning the slot
    uint32_t generation = 0;        // last generation issued (under the mutex)
    std::shared_ptr<T> value;
  };
  struct Chunk {
    Slot slots[kChunk];
  };

  Slot& At(uint32_t slot) { return chunks_[slot / kChunk].load(std::memory_order_relaxed)->slots[slot % kChunk]; }

  Ids ids_;
  std::array<std::atomic<Chunk*>, (kMaxSlots + kChunk - 1) / kChunk> chunks_{};
  std::mutex mu_;
  uint32_t next_ = 0;  // slots below this have been handed out once
  std::deque<uint32_t> free_;
  std::atomic<size_t> count_{0};
};

}  // namespace plat
