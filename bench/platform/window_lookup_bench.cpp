// Window handle lookups from several threads: each thread its own window, and
// all threads one window (whose record every lookup holds for a moment).
#include <benchmark/benchmark.h>
#include <plat/user.h>

#include <mutex>
#include <vector>

namespace {

HWND NewWindow() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "WindowLookupBench";
    RegisterClassExA(&wc);
  });
  return CreateWindowExA(0, "WindowLookupBench", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

// Windows made once on the main thread, before the benchmarks start, so that
// they outlive every benchmark thread.
struct Windows {
  std::vector<HWND> all;
  Windows() {
    for (int i = 0; i < 9; ++i) all.push_back(NewWindow());
  }
} g_windows;

HWND WindowFor(int index) { return g_windows.all[static_cast<size_t>(index) % g_windows.all.size()]; }

void BM_LookupOwnWindow(benchmark::State& state) {
  HWND w = WindowFor(state.thread_index() + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(IsWindow(w));
    benchmark::DoNotOptimize(GetPropA(w, "QORWINDOWPARAM"));
  }
}
BENCHMARK(BM_LookupOwnWindow)->Threads(1)->Threads(8)->UseRealTime();

void BM_LookupSharedWindow(benchmark::State& state) {
  HWND w = WindowFor(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(IsWindow(w));
    benchmark::DoNotOptimize(GetPropA(w, "QORWINDOWPARAM"));
  }
}
BENCHMARK(BM_LookupSharedWindow)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
