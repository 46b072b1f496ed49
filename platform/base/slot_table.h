// The slot table behind every high-churn handle of the platform: kernel
// handles, module and update handles, and window handles.
//
// Slots live in chunks that never move, each with a word holding the live
// generation (high half) and a count of readers pinning the slot (low half).
// A lookup pins the slot, compares the generation, copies the reference and
// unpins: no lock, and readers of different slots touch different cache
// lines. Inserts and removals take the table mutex; a removal clears the
// generation first and then waits for the few readers still pinning the slot
// (they hold it only while copying a reference), so the value is never read
// while it is taken out. Freed slots are reused first in first out with the
// generation bumped, so a stale id is refused for a long time.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace plat {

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
    uint32_t slot, gen;
    if (!ids_.Decode(id, &slot, &gen) || slot >= kMaxSlots) return nullptr;
    Chunk* chunk = chunks_[slot / kChunk].load(std::memory_order_acquire);
    if (!chunk) return nullptr;
    Slot& s = chunk->slots[slot % kChunk];
    std::shared_ptr<T> out;
    uint64_t w = s.word.fetch_add(1, std::memory_order_acquire);
    if ((w >> 32) == gen) out = s.value;
    s.word.fetch_sub(1, std::memory_order_release);
    return out;
  }

  // Removes the entry and returns it (null when the id is stale).
  std::shared_ptr<T> Remove(uint32_t id) {
    uint32_t slot, gen;
    if (!ids_.Decode(id, &slot, &gen) || slot >= kMaxSlots) return nullptr;
    std::lock_guard lk(mu_);
    if (slot >= next_) return nullptr;
    Slot& s = At(slot);
    if ((s.word.load(std::memory_order_relaxed) >> 32) != gen) return nullptr;
    s.word.fetch_sub(uint64_t{gen} << 32, std::memory_order_acq_rel);
    while ((s.word.load(std::memory_order_acquire) & 0xFFFFFFFFu) != 0) std::this_thread::yield();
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
