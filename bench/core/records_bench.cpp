// Costs of the core records: keyed list insert and search, item checks,
// ring buffer transfer and the replacement allocation operators.
#include "core/heap.h"
#include "core/list.h"
#include "core/ringbuffer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds n keys from a fixed seed, so every run and both keyed benchmarks get the same keys in the
// same order. The first step gives 1 * 214013 + 2531011 = 2745024, which becomes
// "section.key02745024".
std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  uint32_t seed = 1;
  char buf[32];
  for (int i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, and these constants give the sequence its full
    // period, so no key repeats within a list.
    seed = seed * 214013u + 2531011u;
    std::snprintf(buf, sizeof buf, "section.key%08u", seed);
    keys.emplace_back(buf);
  }
  return keys;
}

void BM_KeyedInsert(benchmark::State& state) {
  const auto keys = Keys(static_cast<int>(state.range(0)));
  // The list is created and destroyed inside the timed loop, so each iteration starts from an
  // empty one and the figure includes set-up and teardown.
  for (auto _ : state) {
    LLListHolder holder{};
    LLList* list = LLListCreate(&holder);
    for (const auto& k : keys) LLListSetStringKey(list, k.c_str(), 0, nullptr, nullptr, LLCMP_CASE);
    benchmark::DoNotOptimize(list->count);
    LLListHolderDestroy(&holder);
  }
  // Scales by the key count, so the rate is per key and can be compared between 1000 and 10000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyedInsert)->Arg(1000)->Arg(10000);

void BM_KeyedFind(benchmark::State& state) {
  const auto keys = Keys(static_cast<int>(state.range(0)));
  LLListHolder holder{};
  LLList* list = LLListCreate(&holder);
  for (const auto& k : keys) LLListSetStringKey(list, k.c_str(), 0, nullptr, nullptr, LLCMP_CASE);
  size_t i = 0;
  for (auto _ : state) {
    // Looks up only keys that were set above, in the order they were set, so no search for an
    // absent key is measured.
    benchmark::DoNotOptimize(LLListFindString(list, keys[i].c_str(), LLCMP_CASE, 0));
    if (++i == keys.size()) i = 0;
  }
  LLListHolderDestroy(&holder);
}
BENCHMARK(BM_KeyedFind)->Arg(1000)->Arg(10000);

void BM_GetParamWithItemCheck(benchmark::State& state) {
  LLListHolder holder{};
  LLList* list = LLListCreate(&holder);
  for (int i = 0; i < 1000; ++i) LLListInsert(list, nullptr, 0, i, nullptr, nullptr, 0);
  LONG p = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(LLListGetParam(list, p));
    // Keeps p within 0..999, the indexes of the 1000 items inserted above.
    if (++p == 1000) p = 0;
  }
  LLListHolderDestroy(&holder);
}
BENCHMARK(BM_GetParamWithItemCheck);

void BM_RingTransfer(benchmark::State& state) {
  QORCBUFFER* b = QORCBufferNew(3200);
  std::vector<BYTE> frame(static_cast<size_t>(state.range(0)), 1), out(frame.size());
  const LONG n = static_cast<LONG>(frame.size());
  for (auto _ : state) {
    // Each block is read back before the next is written, so the largest block, 1920 bytes, fits
    // the 3200 requested.
    QORCBufferWrite(b, frame.data(), n);
    benchmark::DoNotOptimize(QORCBufferRead(b, out.data(), n));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  QORCBufferRelease(b);
}
BENCHMARK(BM_RingTransfer)->Arg(160)->Arg(1920);

void BM_OperatorNewDelete(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // Calls the operator directly because a compiler may remove a new-expression together with its
    // delete, which would leave nothing to time.
    void* p = ::operator new(n);
    benchmark::DoNotOptimize(p);
    ::operator delete(p);
  }
}
BENCHMARK(BM_OperatorNewDelete)->Arg(16)->Arg(4096);

void BM_MallocFree(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // The C heap's figure for the same arguments, though zeroed and two bytes larger: Arg(16) asks
    // for 18 bytes.
    void* p = std::calloc(1, n + 2);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(4096);

}  // namespace
