// 32-bit id tables: ids that people, script, logs and 32-bit fields see
// instead of addresses.
//
// IdTable<T> hands out ids from a monotonic counter inside a configured range;
// when the counter wraps, ids still live are skipped, so an id is not reused
// until the whole range has gone round. 0 and 0xFFFFFFFF are never issued.
// T is the strong reference the table keeps (std::shared_ptr<X>, a COM smart
// pointer, or a plain value); Find copies it under the table lock, and Remove
// takes it out before the caller lets it go, so a found object is never
// half-destroyed. Entries sit in one open-addressing array (no allocation per
// entry); T must be default-constructible and movable.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace plat {

template <class T>
class IdTable {
 public:
  // Ids are issued from [first, last]; 0 and 0xFFFFFFFF are left out of any range.
  IdTable(uint32_t first, uint32_t last)
      : first_(first == 0 ? 1 : first), last_(last == 0xFFFFFFFFu ? 0xFFFFFFFEu : last), next_(first_) {}
  IdTable(const IdTable&) = delete;
  IdTable& operator=(const IdTable&) = delete;

  // Adds value under a new id; 0 when every id of the range is live.
  uint32_t Add(T value) {
    std::unique_lock lk(mu_);
    uint64_t span = uint64_t{last_} - first_ + 1;
    for (uint64_t tries = 0; tries < span; ++tries) {
      uint32_t id = next_;
      next_ = (next_ == last_) ? first_ : next_ + 1;
      if (!Lookup(id)) {
        Place(id, std::move(value));
        return id;
      }
    }
    return 0;
  }

  // A copy of the entry (a strong reference) taken under the lock, or nothing.
  std::optional<T> Find(uint32_t id) const {
    std::shared_lock lk(mu_);
    const Slot* slot = Lookup(id);
    if (!slot) return std::nullopt;
    return slot->value;
  }

  bool Contains(uint32_t id) const {
    std::shared_lock lk(mu_);
    return Lookup(id) != nullptr;
  }

  // Takes the entry out; the caller releases it after the table lock is gone.
  std::optional<T> Remove(uint32_t id) {
    std::unique_lock lk(mu_);
    Slot* slot = const_cast<Slot*>(Lookup(id));
    if (!slot) return std::nullopt;
    std::optional<T> out(std::move(slot->value));
    Erase(static_cast<size_t>(slot - slots_.data()));
    return out;
  }

  size_t size() const {
    std::shared_lock lk(mu_);
    return live_;
  }

  // Calls fn(id, const T&) for every entry under the shared lock; fn must not call back
  // into the table.
  template <class Fn>
  void ForEach(Fn fn) const {
    std::shared_lock lk(mu_);
    for (const Slot& slot : slots_)
      if (slot.id != 0) fn(slot.id, slot.value);
  }

  uint32_t first() const { return first_; }
  uint32_t last() const { return last_; }

 private:
  // Id 0 is never issued, so it marks an empty slot.
  struct Slot {
    uint32_t id = 0;
    T value{};
  };

  // Runs of 16 consecutive ids stay side by side (ids are mostly used near the
  // ones issued with them); the runs themselves are spread over the array.
  size_t Home(uint32_t id) const {
    const uint64_t run = (uint64_t{id >> 4} * 0x9E3779B97F4A7C15ull) >> 32;
    return static_cast<size_t>((run << 4) | (id & 15u)) & (slots_.size() - 1);
  }

  const Slot* Lookup(uint32_t id) const {
    if (slots_.empty() || id == 0) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(id);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.id == id) return &slot;
      if (slot.id == 0) return nullptr;
    }
  }

  // Enters an id known to be absent; the array stays at most half full.
  void Place(uint32_t id, T&& value) {
    if ((live_ + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    size_t i = Home(id);
    while (slots_[i].id != 0) i = (i + 1) & mask;
    slots_[i].id = id;
    slots_[i].value = std::move(value);
    ++live_;
  }

  void Grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (Slot& slot : old) {
      if (slot.id == 0) continue;
      size_t i = Home(slot.id);
      while (slots_[i].id != 0) i = (i + 1) & mask;
      slots_[i].id = slot.id;
      slots_[i].value = std::move(slot.value);
    }
  }

  // Empties slot i and moves later entries of its run back into the gap, so
  // every entry stays reachable from its home slot without passing an empty one.
  void Erase(size_t i) {
    const size_t mask = slots_.size() - 1;
    for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
      Slot& slot = slots_[j];
      if (slot.id == 0) break;
      const size_t home = Home(slot.id);
      if (((j - home) & mask) >= ((j - i) & mask)) {
        slots_[i].id = slot.id;
        slots_[i].value = std::move(slot.value);
        i = j;
      }
    }
    slots_[i].id = 0;
    slots_[i].value = T{};
    --live_;
  }

  const uint32_t first_;
  const uint32_t last_;
  mutable std::shared_mutex mu_;
  uint32_t next_;
  std::vector<Slot> slots_;
  size_t live_ = 0;
};

}  // namespace plat
