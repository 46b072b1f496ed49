// 32-bit id tables: ids that people, script, logs and 32-bit fields see
// instead of addresses.
//
// IdTable<T> hands out ids from a monotonic counter inside a configured range;
// when the counter wraps, ids still live are skipped, so an id is not reused
// until the whole range has gone round. 0 and 0xFFFFFFFF are never issued.
// T is the strong reference the table keeps (std::shared_ptr<X>, a COM smart
// pointer, or a plain value); Find copies it under the table lock, and Remove
// takes it out before the caller lets it go, so a found object is never
// half-destroyed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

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
      if (map_.find(id) == map_.end()) {
        map_.emplace(id, std::move(value));
        return id;
      }
    }
    return 0;
  }

  // A copy of the entry (a strong reference) taken under the lock, or nothing.
  std::optional<T> Find(uint32_t id) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(uint32_t id) const {
    std::shared_lock lk(mu_);
    return map_.count(id) != 0;
  }

  // Takes the entry out; the caller releases it after the table lock is gone.
  std::optional<T> Remove(uint32_t id) {
    std::unique_lock lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    std::optional<T> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  size_t size() const {
    std::shared_lock lk(mu_);
    return map_.size();
  }

  // Calls fn(id, const T&) for every entry under the shared lock; fn must not call back
  // into the table.
  template <class Fn>
  void ForEach(Fn fn) const {
    std::shared_lock lk(mu_);
    for (const auto& [id, v] : map_) fn(id, v);
  }

  uint32_t first() const { return first_; }
  uint32_t last() const { return last_; }

 private:
  const uint32_t first_;
  const uint32_t last_;
  mutable std::shared_mutex mu_;
  uint32_t next_;
  std::unordered_map<uint32_t, T> map_;
};

}  // namespace plat
