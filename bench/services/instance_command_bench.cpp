// Instance commands per second: a USER command with a 5-byte text, sent with
// the wait flag to a receiver window on another thread, which answers with a
// text (mapping made and named, notification, the receiver's open, map and
// reply, the sender's 10 ms pumping wait slices when it is not yet done);
// and the same to a receiver window of another process, found and notified
// through the desktop bus.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "services/instance_command.h"

#include <plat/bus.h>
#include <plat/heap.h>
#include <plat/user.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Times a waiting command to a receiver on a second thread and to one in a forked child. In both
// cases BenchReceiverProc hands the notification to ReceiveInstanceCommand, g_echo supplies the
// reply, and the sender gets a heap block that it must free. A new temporary folder becomes
// XDG_RUNTIME_DIR before the receiver starts, so both ends see the same one. The receiver window
// has to exist before the first send.
struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/qorhs-instance-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array. On failure path
    // stays empty and the destructor removes nothing.
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

class Echo : public InstanceCommandTarget {
 public:
  void GetInfo(InstanceInfo*) override {}
  bool InstanceMessage(const std::string&, LONG* result) override {
    *result = 0;
    return true;
  }
  bool UserMessage(LONG, const std::string& text, bool* isText, std::string* reply, LONG*) override {
    *isText = true;
    *reply = text;
    return true;
  }
  void LateMessage(LONG) override {}
};

// Holds no data, so the window procedure can use it from whichever thread owns the window.
Echo g_echo;

LRESULT BenchReceiverProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The message number comes from a call, so it cannot be a case label and is compared at run
  // time.
  if (msg == InstanceNotifyMessage()) {
    ReceiveInstanceCommand("bench.instance", wParam, lParam, &g_echo);
    return 0;
  }
  if (msg == WM_DESTROY) {
    // Makes GetMessageA return 0, which ends the receiver's loop; without it the join after
    // WM_CLOSE would wait forever.
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

void BM_InstanceCommandRoundTrip(benchmark::State& state) {
  Folder folder;
  setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
  WNDCLASSEXA wc {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = BenchReceiverProc;
  wc.lpszClassName = "InstanceCommandBenchReceiver";
  RegisterClassExA(&wc);
  // The window must be created on the receiver thread, because its messages go to the queue of the
  // thread that made it. The promise carries the handle back.
  std::promise<HWND> made;
  std::thread receiver([&] {
    made.set_value(CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  });
  HWND window = made.get_future().get();
  for (auto _ : state) {
    char text[] = "hello";
    QORHSCommandHeader* h = QORHSInstanceSendCommand("bench.instance", -1, window, 1, text, 10000, QORHSIC_WAIT);
    if (h == nullptr) {
      state.SkipWithError("command failed");
      break;
    }
    HeapFree(GetProcessHeap(), 0, h);
  }
  state.counters["commands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  PostMessageA(window, WM_CLOSE, 0, 0);
  receiver.join();
  // Comes after the join, when the window is gone. The library may call this function several
  // times while it settles the iteration count, and each call registers the class again.
  UnregisterClassA(wc.lpszClassName, nullptr);
}
BENCHMARK(BM_InstanceCommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr char kPeerClass[] = "InstanceCommandBenchPeer";
constexpr char kPeerTitle[] = "instance command bench peer";

void BM_InstanceCommandAcrossProcesses(benchmark::State& state) {
  Folder folder;
  setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
  const pid_t child = fork();
  if (child < 0) {
    state.SkipWithError("fork failed");
    return;
  }
  // The child leaves through _exit on each path, so it never returns into the benchmark runner or
  // flushes stdio buffers copied from the parent.
  if (child == 0) {
    // The other instance: its receiver window served over the desktop bus.
    InstanceNotifyMessage();
    WNDCLASSEXA wc {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = BenchReceiverProc;
    wc.lpszClassName = kPeerClass;
    RegisterClassExA(&wc);
    HWND w = CreateWindowExA(0, kPeerClass, kPeerTitle, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (w == nullptr || !plat::bus::Start()) _exit(2);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    _exit(0);
  }
  HWND window = nullptr;
  // Polls up to 1000 times with 10 ms sleeps, about 10 seconds, while the child registers its
  // window.
  for (int i = 0; i < 1000 && window == nullptr; ++i) {
    window = FindWindowA(kPeerClass, kPeerTitle);
    if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // There is no return here, so the child is still killed and reaped below.
  if (window == nullptr) state.SkipWithError("the other process did not come up");
  for (auto _ : state) {
    if (window == nullptr) break;
    char text[] = "hello";
    QORHSCommandHeader* h = QORHSInstanceSendCommand("bench.instance", -1, window, 1, text, 10000, QORHSIC_WAIT);
    if (h == nullptr) {
      state.SkipWithError("command failed");
      break;
    }
    HeapFree(GetProcessHeap(), 0, h);
  }
  state.counters["commands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  kill(child, SIGKILL);
  // Reaps the child before the folder's destructor removes the directory it was using.
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_InstanceCommandAcrossProcesses)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
