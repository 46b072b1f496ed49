// Kernel handle lookups from several threads: each thread its own handle,
// and all threads one handle (which also shares the object's reference count).
#include <benchmark/benchmark.h>
#include <plat/handles.h>
#include <plat/wait.h>

#include "platform/base/kernel_internal.h"

namespace {

void BM_LookupOwnHandle(benchmark::State& state) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(plat::LookupHandle(ev));
  CloseHandle(ev);
}
BENCHMARK(BM_LookupOwnHandle)->Threads(1)->Threads(8)->UseRealTime();

void BM_LookupSharedHandle(benchmark::State& state) {
  static HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(plat::LookupHandle(ev));
}
BENCHMARK(BM_LookupSharedHandle)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
