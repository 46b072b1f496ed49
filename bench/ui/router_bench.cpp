// The container window message router: posted calls and synchronous
// cross-thread deliveries to a window of another thread, through the router
// (the window subclassed to it, the handler installed for the message) and
// without it (the window's own procedure calls the same handler).
#include "ui/registered_messages.h"
#include "ui/router.h"
#include "ui/window_events.h"
#include "ui/window_records.h"

#include <plat/user.h>
#include <plat/wait.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<long> g_handled{0};

LRESULT Handler(HWND, WPARAM wParam, LPARAM) {
  g_handled.fetch_add(1, std::memory_order_relaxed);
  return static_cast<LRESULT>(wParam + 1);
}

// Without the router: the procedure tests the message itself.
LRESULT DirectProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == QORMessageId(QORMsg::InvokeInterface)) return Handler(hwnd, wParam, lParam);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// A window on a thread of its own that pumps until stopped.
class WindowThread {
 public:
  explicit WindowThread(bool routed) {
    thread_ = std::thread([this, routed] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = routed ? DefWindowProcA : DirectProc;
      wc.lpszClassName = routed ? "RouterBenchRouted" : "RouterBenchDirect";
      RegisterClassExA(&wc);
      HWND w = CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
      if (routed) {
        QORWINDOWPARAM* param = GetWindowParam(w);
        param->previousProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
      }
      window_ = w;
      MSG m;
      while (!stop_) {
        if (MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, 0) != WAIT_TIMEOUT) {
          while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        }
      }
      DestroyWindow(w);
    });
    while (window_.load() == nullptr) std::this_thread::yield();
  }
  ~WindowThread() {
    stop_ = true;
    thread_.join();
  }
  HWND window() const { return window_.load(); }

 private:
  std::thread thread_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> stop_{false};
};

// 256 posted calls, then the wait until all ran.
void Posted(benchmark::State& state, bool routed) {
  QORSetMessageHandler(QORMsg::InvokeInterface, Handler);
  WindowThread t(routed);
  const UINT msg = QORMessageId(QORMsg::InvokeInterface);
  for (auto _ : state) {
    const long target = g_handled.load() + 256;
    for (int i = 0; i < 256; ++i) PostMessageA(t.window(), msg, static_cast<WPARAM>(i), 0);
    while (g_handled.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * 256);
  QORSetMessageHandler(QORMsg::InvokeInterface, nullptr);
}
void BM_PostedDirect(benchmark::State& state) { Posted(state, false); }
void BM_PostedRouted(benchmark::State& state) { Posted(state, true); }
BENCHMARK(BM_PostedDirect)->UseRealTime();
BENCHMARK(BM_PostedRouted)->UseRealTime();

// One synchronous cross-thread delivery per iteration.
void Sent(benchmark::State& state, bool routed) {
  QORSetMessageHandler(QORMsg::InvokeInterface, Handler);
  WindowThread t(routed);
  const UINT msg = QORMessageId(QORMsg::InvokeInterface);
  for (auto _ : state) benchmark::DoNotOptimize(SendMessageA(t.window(), msg, 41, 0));
  QORSetMessageHandler(QORMsg::InvokeInterface, nullptr);
}
void BM_SentDirect(benchmark::State& state) { Sent(state, false); }
void BM_SentRouted(benchmark::State& state) { Sent(state, true); }
BENCHMARK(BM_SentDirect)->UseRealTime();
BENCHMARK(BM_SentRouted)->UseRealTime();

}  // namespace
