// Call delivery: the round trip of a synchronous cross-thread call into a
// page, and coalesced events from a native thread firing at 1 kHz.
#include "core/comptr.h"
#include "core/msgloop.h"
#include "core/wbflags.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/browser_container.h"

#include <plat/guids.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// A container on a UI thread of its own that pumps until stopped.
class PageThread {
 public:
  // Returns only once Run has published the window, so callers can deliver to window() straight
  // away.
  PageThread() {
    char tmpl[] = "/tmp/qapcbXXXXXX";
    // mkdtemp writes the generated name over the X's, which is why tmpl is a writable array.
    dir_ = mkdtemp(tmpl);
    // The temporary stream closes at the end of this statement, so the page is complete on disk
    // before the thread opens it.
    std::ofstream(dir_ + "/page.html") << "<html><script>var count = 0;\n"
                                          "function add(a) { return a + 1; }\n"
                                          "function ev() { ++count; }\n"
                                          "</script></html>";
    // Started in the body rather than the initialiser list, because window_ and stop_ are declared
    // after thread_ and must be initialised before Run uses them.
    thread_ = std::thread([this] { Run(); });
    while (window_.load() == nullptr) std::this_thread::yield();
  }
  ~PageThread() {
    // The flag must be set before the join, or Run would never leave its loop. The directory goes
    // last, when the page's thread has ended.
    stop_ = true;
    thread_.join();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  HWND window() const { return window_.load(); }
  // Page calls of ev() so far (read on the page's thread).
  long Count() {
    VARIANT r;
    VariantInit(&r);
    QORDeliverAPC(window(), u"JS:return count", nullptr, SharedHandle<QORBASECONTAINER>(), nullptr, &r,
                  QORAPC_NOIBC, nullptr, 0, nullptr);
    // Any result that is not a 32-bit integer counts as 0.
    const long n = r.vt == VT_I4 ? r.lVal : 0;
    VariantClear(&r);
    return n;
  }

 private:
  // Creates, pumps and destroys the window on one thread, because Windows delivers messages to the
  // creating thread and lets only that thread destroy the window.
  void Run() {
    CoInitialize(nullptr);
    std::string path = "C:" + dir_ + "/page.html";
    // Turns the path into Windows form, such as C:\tmp\qapcbAb12Cd\page.html.
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    QORIBCCreate("", "bench", path.c_str(), 0, 0, 0, 0, nullptr, WB_ALLOWSQOR);
    HWND w = QORIBCLastWindow();
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    // Published after the first messages are drained, which keeps that start-up work out of the
    // timed calls.
    window_ = w;
    while (!stop_) {
      // Setting stop_ posts no message, so the 5 ms timeout bounds how long an idle loop takes to
      // notice it. A message ends the wait early, so calls need not wait out the timeout.
      if (MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, 0) != WAIT_TIMEOUT) {
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
      }
    }
    DestroyWindow(w);
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    CoUninitialize();
  }

  std::string dir_;
  std::thread thread_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> stop_{false};
};

struct Host {
  Host() {
    CoInitialize(nullptr);
    IGlobalInterfaceTable* git = nullptr;
    CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                     reinterpret_cast<void**>(&git));
    QORSetGlobalInterfaceTable(git);
    git->Release();
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = QORHSWindowProc;
    wc.lpszClassName = "QORHS Window";
    RegisterClassExA(&wc);
    InitBrowserHost();
  }
};

Host& TheHost() {
  // Both benchmarks call this first, and the static makes the process-wide set-up run once, on the
  // first caller's thread.
  static Host host;
  return host;
}

void BM_SyncCrossThreadRoundTrip(benchmark::State& state) {
  TheHost();
  PageThread page;
  for (auto _ : state) {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = 41;
    VARIANT r;
    VariantInit(&r);
    // Passes 41 to the page's add, which returns 42 in r.
    QORDeliverAPC(page.window(), u"add", nullptr, SharedHandle<QORBASECONTAINER>(), &arg, &r, QORAPC_NOIBC,
                  nullptr, 0, nullptr);
    benchmark::DoNotOptimize(r.lVal);
    VariantClear(&r);
  }
  state.SetItemsProcessed(state.iterations());
}
// The script runs on the page's thread while this one waits, so processor time here would miss
// most of the round trip.
BENCHMARK(BM_SyncCrossThreadRoundTrip)->UseRealTime();

// A native thread fires a coalesced event every millisecond for 200 ms; the
// counter reports the events the page ran per second.
void BM_CoalescedEventsAt1kHz(benchmark::State& state) {
  TheHost();
  PageThread page;
  long ran = 0;
  double seconds = 0;
  for (auto _ : state) {
    // The page and its count live through all iterations, so each one measures a difference.
    const long before = page.Count();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int i = 0; i < 200; ++i) {
      // Deadlines advance from the start time, not from the last wake-up, so a late wake-up does
      // not shift the later ones.
      next += std::chrono::milliseconds(1);
      QORDeliverAPC(page.window(), u"ev", nullptr, SharedHandle<QORBASECONTAINER>(), nullptr, nullptr,
                    QORAPC_COALESCE | QORAPC_NOIBC, nullptr, 0, nullptr);
      std::this_thread::sleep_until(next);
    }
    // Merged events run ev() once, so this can be well below the 200 deliveries.
    ran += page.Count() - before;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["events_per_s"] = seconds > 0 ? ran / seconds : 0;
}
BENCHMARK(BM_CoalescedEventsAt1kHz)->UseRealTime()->Iterations(5);

}  // namespace
