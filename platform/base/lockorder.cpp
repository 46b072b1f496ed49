// Lock-order witness: the first order seen between two named sections is kept
// with its stack; a later acquisition in the inverse order is reported with both
// stacks, so inversions show up without the deadlock having to happen.
#include "platform/base/lockorder.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <plat/errors.h>
#include <plat/testing/sync.h>

#include "platform/base/spin.h"

namespace plat::lockorder {
namespace {

using plat::detail::Guard;
using plat::detail::SpinLock;

constexpr uint32_t kMaxNames = 1024;
constexpr int kFrames = 24;
// Sections nested deeper than this are counted but their ids are not stored.
constexpr int kMaxHeld = 32;

#if !defined(NDEBUG) || defined(QORHS_SANITIZED)
constexpr int kDefaultOn = 1;
#else
constexpr int kDefaultOn = 0;
#endif
// A count rather than a switch, so several witnesses can overlap; the checks run while it is above
// zero.
std::atomic<int> g_enabled{kDefaultOn};

SpinLock g_names_lock;
// Ids start at 1, hence the extra slot. Names are not freed or moved, so a pointer read under the
// lock stays good after it is released.
const char* g_names[kMaxNames + 1];
uint32_t g_name_count = 0;

struct Edge {
  uint64_t key;  // (first << 32) | second; 0 = empty
  int frames;
  void* stack[kFrames];
};
SpinLock g_edges_lock;
// Open-addressed hash table whose capacity is a power of two, so a mask can replace the modulo.
Edge* g_edges = nullptr;
size_t g_edge_cap = 0, g_edge_count = 0;

// Reported inversions (pairs reported once).
SpinLock g_reports_lock;
plat::testing::LockOrderInversion* g_reports = nullptr;
size_t g_report_count = 0, g_report_cap = 0;

thread_local uint32_t t_held[kMaxHeld];
thread_local int t_nheld = 0;

// The order of the pair matters: Key(3, 5) is 0x300000005 and Key(5, 3) is 0x500000003, so the
// inverse order is found by swapping the arguments.
uint64_t Key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }
size_t Hash(uint64_t k) { return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> 20); }

// Needs g_edges_lock, and the result is good only while it is held, since AddEdge may replace the
// table. Probing ends because at least half the slots are empty.
Edge* FindEdge(uint64_t k) {
  if (!g_edge_cap) return nullptr;
  for (size_t i = Hash(k) & (g_edge_cap - 1);; i = (i + 1) & (g_edge_cap - 1)) {
    if (g_edges[i].key == k) return &g_edges[i];
    if (g_edges[i].key == 0) return nullptr;
  }
}

bool AddEdge(uint64_t k, void* const* stack, int frames) {
  // Keeps the table at most half full: with 256 slots the 128th edge still fits and the 129th
  // doubles the table to 512.
  if ((g_edge_count + 1) * 2 > g_edge_cap) {
    size_t cap = g_edge_cap ? g_edge_cap * 2 : 256;
    // calloc matters here: a zero key marks an empty slot.
    auto* n = static_cast<Edge*>(std::calloc(cap, sizeof(Edge)));
    if (!n) return false;
    for (size_t i = 0; i < g_edge_cap; ++i) {
      if (!g_edges[i].key) continue;
      size_t j = Hash(g_edges[i].key) & (cap - 1);
      while (n[j].key) j = (j + 1) & (cap - 1);
      n[j] = g_edges[i];
    }
    std::free(g_edges);
    g_edges = n;
    g_edge_cap = cap;
  }
  // There is no test for duplicates, so callers look the key up first under the same lock.
  size_t j = Hash(k) & (g_edge_cap - 1);
  while (g_edges[j].key) j = (j + 1) & (g_edge_cap - 1);
  g_edges[j].key = k;
  g_edges[j].frames = frames;
  std::memcpy(g_edges[j].stack, stack, sizeof(void*) * frames);
  ++g_edge_count;
  return true;
}

// Takes g_names_lock itself, so it must be called without it; Report calls it while holding
// g_reports_lock, which fixes the order of those two.
const char* NameOf(uint32_t id) {
  Guard<SpinLock> lk(g_names_lock);
  return id <= g_name_count ? g_names[id] : "?";
}

void Report(uint32_t held, uint32_t taking, void* const* first_stack, int first_frames, void* const* now_stack,
            int now_frames) {
  {
    Guard<SpinLock> lk(g_reports_lock);
    // Names are interned, so comparing pointers is enough to recognise a pair already reported.
    for (size_t i = 0; i < g_report_count; ++i)
      if (g_reports[i].held == NameOf(held) && g_reports[i].acquiring == NameOf(taking)) return;
    if (g_report_count == g_report_cap) {
      size_t cap = g_report_cap ? g_report_cap * 2 : 16;
      auto* n = static_cast<plat::testing::LockOrderInversion*>(
          std::realloc(g_reports, cap * sizeof(plat::testing::LockOrderInversion)));
      if (!n) return;
      g_reports = n;
      g_report_cap = cap;
    }
    g_reports[g_report_count++] = {NameOf(held), NameOf(taking)};
  }
  std::fprintf(stderr,
               "qorhs: lock order inversion: \"%s\" is being entered while \"%s\" is held; the opposite order "
               "was seen first.\n  first order (\"%s\" then \"%s\") at:\n",
               NameOf(taking), NameOf(held), NameOf(taking), NameOf(held));
  // backtrace_symbols_fd writes straight to the descriptor, so the stdio text is flushed first to
  // keep the output in order.
  std::fflush(stderr);
  backtrace_symbols_fd(first_stack, first_frames, STDERR_FILENO);
  std::fprintf(stderr, "  inverse order now at:\n");
  std::fflush(stderr);
  backtrace_symbols_fd(now_stack, now_frames, STDERR_FILENO);
}

}  // namespace

uint32_t NameId(const char* name) {
  if (!name || !*name) return 0;
  Guard<SpinLock> lk(g_names_lock);
  for (uint32_t i = 1; i <= g_name_count; ++i)
    if (std::strcmp(g_names[i], name) == 0) return i;
  if (g_name_count == kMaxNames) return 0;
  // The caller's string may not outlive the call, so the table keeps its own copy.
  char* copy = strdup(name);
  if (!copy) return 0;
  g_names[++g_name_count] = copy;
  return g_name_count;
}

bool Enabled() { return g_enabled.load(std::memory_order_relaxed) > 0; }

// Compares the new section with each one the thread holds. It runs before the thread blocks, so an
// inversion is printed even if the acquisition then deadlocks.
void BeforeAcquire(uint32_t id) {
  if (t_nheld == 0) return;
  plat::LastErrorKeeper keep;
  void* stack[kFrames];
  int frames = 0;
  bool captured = false;
  for (int i = 0; i < t_nheld; ++i) {
    uint32_t held = t_held[i];
    if (held == id) continue;  // two sections of one name: no order between them
    Edge first_copy;
    bool inverse = false, known = false;
    {
      Guard<SpinLock> lk(g_edges_lock);
      if (Edge* e = FindEdge(Key(id, held))) {
        inverse = true;
        // Copied under the lock, because another thread may grow or clear the table before the
        // report is printed.
        first_copy = *e;
      } else {
        known = FindEdge(Key(held, id)) != nullptr;
      }
    }
    if (known) continue;
    if (!captured) {
      // Taking a stack is costly, so it happens at most once per call and not at all when each
      // order is already known.
      frames = backtrace(stack, kFrames);
      captured = true;
    }
    if (inverse) {
      Report(held, id, first_copy.stack, first_copy.frames, stack, frames);
    } else {
      Guard<SpinLock> lk(g_edges_lock);
      // The lock was released while the stack was taken, so another thread may have added this
      // edge. If AddEdge runs out of memory, the pair is simply tried again next time.
      if (!FindEdge(Key(held, id))) AddEdge(Key(held, id), stack, frames);
    }
  }
}

void Acquired(uint32_t id) {
  if (t_nheld < kMaxHeld) t_held[t_nheld] = id;
  ++t_nheld;
}

void Released(uint32_t id) {
  if (t_nheld == 0) return;
  int n = t_nheld < kMaxHeld ? t_nheld : kMaxHeld;
  // Searches from the newest entry, as sections need not be released in reverse order. Releasing 5
  // from {2, 5, 7} closes the gap and leaves {2, 7}.
  for (int i = n - 1; i >= 0; --i) {
    if (t_held[i] == id) {
      for (int j = i; j + 1 < n; ++j) t_held[j] = t_held[j + 1];
      --t_nheld;
      return;
    }
  }
  if (t_nheld > kMaxHeld) --t_nheld;  // it was one of the untracked deep entries
}

}  // namespace plat::lockorder

namespace plat::testing {

using plat::detail::Guard;
using plat::detail::SpinLock;

LockOrderWitness::LockOrderWitness() {
  lockorder::g_enabled.fetch_add(1);
  Clear();
}
LockOrderWitness::~LockOrderWitness() { lockorder::g_enabled.fetch_sub(1); }

std::vector<LockOrderInversion> LockOrderWitness::Reports() const {
  std::vector<LockOrderInversion> out;
  {
    Guard<SpinLock> lk(lockorder::g_reports_lock);
    // Copies the entries under the lock; their name pointers stay valid because interned names are
    // not freed.
    out.assign(lockorder::g_reports, lockorder::g_reports + lockorder::g_report_count);
  }
  return out;
}

// Forgets reports and learned orders but keeps both arrays for reuse. Names stay too, so ids
// already given out remain valid.
void LockOrderWitness::Clear() {
  {
    Guard<SpinLock> lk(lockorder::g_reports_lock);
    lockorder::g_report_count = 0;
  }
  Guard<SpinLock> lk(lockorder::g_edges_lock);
  if (lockorder::g_edges) std::memset(lockorder::g_edges, 0, lockorder::g_edge_cap * sizeof(lockorder::Edge));
  lockorder::g_edge_count = 0;
}

}  // namespace plat::testing
