// Differential harness for the speech primitives: runs one call at all six
// processor levels on identical inputs placed in guarded, deliberately
// misaligned buffers, and demands the same status, the same contents of
// every array (inputs included) and untouched guard bytes around each array.
//
// Typical use:
//   speechtest::ForEachCase(lengths, [&](const speechtest::Case& c) {
//     auto a = c.rng.Samples16(c.n);                      // shared inputs
//     speechtest::ExpectLevelsAgree(c.Label("AddVectorSat16"),
//         [&](speechtest::Arena& ar) {                      // same setup per level
//           ar.Add(a, c.Offset(0)); ar.Add<int16_t>(c.n, c.Offset(1)); },
//         [&](Level L, speechtest::Arena& ar) {              // the call
//           return AddVectorSat16Variants[int(L)](ar.Ptr<int16_t>(0), ...); });
//   });
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "speech/primitive.h"

namespace speechtest {

using qorhs::speech::kAllLevels;
using qorhs::speech::Level;

// Small deterministic generator (xorshift64*), independent of the platform rand.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    s_ ^= s_ >> 12; s_ ^= s_ << 25; s_ ^= s_ >> 27;
    return static_cast<uint32_t>((s_ * 0x2545F4914F6CDD1Dull) >> 32);
  }
  int32_t Range(int32_t lo, int32_t hi) {  // inclusive
    return lo + static_cast<int32_t>(Next() % static_cast<uint32_t>(hi - lo + 1));
  }
  // A sample: mostly uniform, sometimes an edge value, sometimes small.
  int16_t Sample16() {
    static constexpr int16_t kEdges[] = {-32768, -32767, -16385, -16384, -1, 0, 1, 2, 3, 16383, 16384, 32766, 32767};
    const uint32_t pick = Next() % 8;
    if (pick == 0) return kEdges[Next() % (sizeof kEdges / sizeof kEdges[0])];
    if (pick == 1) return static_cast<int16_t>(Range(-8, 8));
    return static_cast<int16_t>(Next() & 0xFFFF);
  }
  int32_t Sample32() {
    static constexpr int32_t kEdges[] = {INT32_MIN, INT32_MIN + 1, -65536, -1, 0, 1, 2, 65535, 0x3FFFFFFF, 0x40000000, INT32_MAX};
    const uint32_t pick = Next() % 8;
    if (pick == 0) return kEdges[Next() % (sizeof kEdges / sizeof kEdges[0])];
    if (pick == 1) return Range(-100, 100);
    return static_cast<int32_t>(Next());
  }
  std::vector<int16_t> Samples16(int32_t n) { std::vector<int16_t> v(static_cast<size_t>(n > 0 ? n : 0)); for (auto& x : v) x = Sample16(); return v; }
  std::vector<int32_t> Samples32(int32_t n) { std::vector<int32_t> v(static_cast<size_t>(n > 0 ? n : 0)); for (auto& x : v) x = Sample32(); return v; }
  // All elements one value (saturation and overflow paths).
  template <class T> std::vector<T> Constant(int32_t n, T value) { return std::vector<T>(static_cast<size_t>(n > 0 ? n : 0), value); }

 private:
  uint64_t s_;
};

// n random samples in [-amplitude, amplitude] (inputs well inside
// the saturation limits).
inline std::vector<int16_t> Moderate(Rng& rng, int32_t n, int32_t amplitude) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (auto& s : v) s = static_cast<int16_t>(rng.Range(-amplitude, amplitude));
  return v;
}

// Arrays, each in its own block with guard bytes on both sides, placed at a
// chosen byte offset from a 64-byte boundary.
class Arena {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kPattern = 0xA5;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Adds an array with the given contents; `offset` bytes past a 64-byte
  // boundary (a multiple of the element size). Returns its index.
  template <class T>
  size_t Add(const std::vector<T>& init, size_t offset = 0) {
    return AddBytes(init.data(), init.size() * sizeof(T), offset);
  }
  // Adds an array of n elements filled with a recognisable pattern (outputs).
  template <class T>
  size_t AddOutput(int32_t n, size_t offset = 0) {
    std::vector<T> v(static_cast<size_t>(n > 0 ? n : 0));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<T>(0x5A5A + 7 * i);
    return Add(v, offset);
  }
  template <class T>
  T* Ptr(size_t index) { return reinterpret_cast<T*>(regions_.at(index).data); }
  template <class T>
  std::vector<T> Contents(size_t index) const {
    const Region& r = regions_.at(index);
    std::vector<T> v(r.bytes / sizeof(T));
    if (r.bytes) std::memcpy(v.data(), r.data, r.bytes);
    return v;
  }
  // All arrays' bytes, in order of addition.
  std::vector<uint8_t> Snapshot() const {
    std::vector<uint8_t> out;
    for (const Region& r : regions_) out.insert(out.end(), r.data, r.data + r.bytes);
    return out;
  }
  // Index of the first array whose guard bytes changed, or -1.
  int DamagedGuard() const {
    for (size_t i = 0; i < regions_.size(); ++i) {
      const Region& r = regions_[i];
      for (uint8_t* p = r.block.get(); p < r.data; ++p)
        if (*p != kPattern) return static_cast<int>(i);
      for (uint8_t* p = r.data + r.bytes; p < r.block.get() + r.total; ++p)
        if (*p != kPattern) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  struct Free { void operator()(uint8_t* p) const { std::free(p); } };
  struct Region {
    std::unique_ptr<uint8_t, Free> block;
    size_t total = 0;
    uint8_t* data = nullptr;
    size_t bytes = 0;
  };
  size_t AddBytes(const void* src, size_t bytes, size_t offset) {
    Region r;
    r.total = (kGuard + offset + bytes + kGuard + 63) / 64 * 64;
    r.block.reset(static_cast<uint8_t*>(std::aligned_alloc(64, r.total)));
    std::memset(r.block.get(), kPattern, r.total);
    r.data = r.block.get() + kGuard + offset;
    r.bytes = bytes;
    if (bytes) std::memcpy(r.data, src, bytes);
    regions_.push_back(std::move(r));
    return regions_.size() - 1;
  }
  std::vector<Region> regions_;
};

// Status (or any integral result) of a call; void calls count as 0.
template <class F>
int64_t RunCall(F&& f) {
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    return 0;
  } else {
    return static_cast<int64_t>(f());
  }
}

// Runs `call(level, arena)` at all six levels, each on a fresh arena built by
// `setup(arena)`, and compares status, array contents and guards with the
// generic level. Returns the generic level's status.
template <class Setup, class Call>
int64_t ExpectLevelsAgree(const std::string& what, Setup&& setup, Call&& call) {
  int64_t refStatus = 0;
  std::vector<uint8_t> ref;
  for (Level level : kAllLevels) {
    Arena arena;
    setup(arena);
    const int64_t status = RunCall([&] { return call(level, arena); });
    const std::vector<uint8_t> snap = arena.Snapshot();
    const int damaged = arena.DamagedGuard();
    EXPECT_EQ(damaged, -1) << what << ": level " << qorhs::speech::LevelSuffix(level)
                           << " wrote outside array " << damaged;
    if (level == Level::Generic) {
      refStatus = status;
      ref = snap;
      continue;
    }
    EXPECT_EQ(status, refStatus) << what << ": status differs at level " << qorhs::speech::LevelSuffix(level);
    if (snap != ref) {
      size_t i = 0;
      while (i < snap.size() && i < ref.size() && snap[i] == ref[i]) ++i;
      ADD_FAILURE() << what << ": outputs differ at level " << qorhs::speech::LevelSuffix(level)
                    << " from byte " << i << " of " << ref.size();
    }
  }
  return refStatus;
}

// One point of a sweep: a length, a family of byte offsets, a seeded generator.
struct Case {
  int32_t n;
  int offsetSeed;
  mutable Rng rng;
  // Byte offset (0..14, even) of array k for 16-bit arrays; elementSize 4 gives 0..12.
  size_t Offset(int k, size_t elementSize = 2) const {
    const size_t steps = 16 / elementSize;
    return (static_cast<size_t>(offsetSeed) * (2 * k + 1) + 3 * k) % steps * elementSize;
  }
  std::string Label(const std::string& name) const {
    return name + " n=" + std::to_string(n) + " offsets#" + std::to_string(offsetSeed);
  }
};

// Lengths that cross every block and lead-in boundary of the level bodies.
inline const std::vector<int32_t>& DefaultLengths() {
  static const std::vector<int32_t> kLengths = {1, 2, 3, 4, 7, 8, 9, 14, 15, 16, 17, 22, 23, 24,
                                                31, 32, 33, 40, 63, 64, 65, 80, 100, 1000};
  return kLengths;
}

// Calls body(case) for every length and 8 offset families.
template <class Body>
void ForEachCase(const std::vector<int32_t>& lengths, Body&& body) {
  uint64_t seed = 1;
  for (int32_t n : lengths)
    for (int o = 0; o < 8; ++o) body(Case{n, o, Rng(seed++)});
}

}  // namespace speechtest
