// Cost of an empty PeekMessageA while other threads own many windows and
// post to them. The peek should not depend on the other threads' windows.
#include <benchmark/benchmark.h>
#include <plat/user.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kPosters = 4;

LRESULT NullProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

void RegisterBenchClass() {
  static bool done = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = NullProc;
    wc.lpszClassName = "PeekBench";
    RegisterClassExA(&wc);
    return true;
  }();
  (void)done;
}

// Posters own `windows` windows between them (at least one each), post to
// them and drain their own queues until stopped.
class Posters {
 public:
  explicit Posters(int windows) {
    std::atomic<int> ready{0};
    for (int i = 0; i < kPosters; ++i) {
      int mine = windows / kPosters + (i < windows % kPosters ? 1 : 0);
      threads_.emplace_back([this, mine, &ready] {
        std::vector<HWND> own;
        for (int k = 0; k < std::max(mine, 1); ++k)
          own.push_back(CreateWindowExA(0, "PeekBench", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr));
        ready.fetch_add(1);
        MSG m;
        size_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          PostMessageA(own[n++ % own.size()], WM_USER, 0, 0);
          while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        }
        for (HWND h : own) DestroyWindow(h);
      });
    }
    while (ready.load() < kPosters) std::this_thread::yield();
  }
  ~Posters() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_EmptyPeekWhileOthersPost(benchmark::State& state) {
  RegisterBenchClass();
  MSG m;
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes this thread's queue
  Posters posters(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  state.counters["windows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_EmptyPeekWhileOthersPost)->Arg(1)->Arg(1000)->UseRealTime();

// The same with this thread owning many idle windows itself.
void BM_EmptyPeekOwnWindows(benchmark::State& state) {
  RegisterBenchClass();
  std::vector<HWND> own;
  for (int64_t k = 0; k < state.range(0); ++k)
    own.push_back(CreateWindowExA(0, "PeekBench", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr));
  MSG m;
  for (auto _ : state) benchmark::DoNotOptimize(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  for (HWND h : own) DestroyWindow(h);
}
BENCHMARK(BM_EmptyPeekOwnWindows)->Arg(1)->Arg(5000);

}  // namespace
