// The busy-script watchdog on the virtual clock: a UI thread held in script
// without a message turn is logged once per period; a message turn starts the
// count again; a thread that left script is not logged.
#include "script/recording_dispatch.h"

#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/script.h>
#include <plat/sync.h>
#include <plat/testing/clock.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class Lines {
 public:
  void Add(const std::string& line) {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The watchdog logs after it has left its wait: give it (real) time.
  std::vector<std::string> WaitFor(size_t n) {
    const auto start = std::chrono::steady_clock::now();
    while (Get().size() < n && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      std::this_thread::yield();
    return Get();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ScriptWatchdog, LogsAThreadBusyInScriptOncePerPeriod) {
  Lines lines;
  plat::script::SetLogSink([&](const std::string& line) { lines.Add(line); });
  plat::testing::VirtualClock clock;
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> tid{0};
  std::atomic<int> turns{0};
  std::thread ui([&] {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    tid = GetCurrentThreadId();
    // A host call that never returns to script until released; it serves
    // messages meanwhile, each one a message turn.
    FunctionDispatch wait([&](const std::vector<VARIANT*>&, VARIANT*) {
      while (MsgWaitForMultipleObjects(1, &release, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
          DispatchMessageA(&m);
          ++turns;
        }
      }
      return S_OK;
    });
    plat::script::ScriptRealm realm;  // after `wait`: the realm releases it first
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = &wait;
    realm.SetGlobal(u"wait", &v);
    realm.Eval(u"wait(); 1", nullptr, nullptr);
  });
  struct Joiner {
    HANDLE release;
    std::thread& ui;
    ~Joiner() {
      SetEvent(release);
      if (ui.joinable()) ui.join();
    }
  } joiner{release, ui};
  while (tid == 0) std::this_thread::yield();
  // The UI thread waits and the watchdog waits for its first report.
  ASSERT_TRUE(clock.WaitForBlocked(2));
  const std::string busy = "*** CRITICAL: UI thread " + std::to_string(tid.load()) + " busy in script for ";
  clock.Advance(9999);
  ASSERT_TRUE(clock.WaitForBlocked(2));
  EXPECT_TRUE(lines.Get().empty());
  clock.Advance(1);
  EXPECT_EQ(lines.WaitFor(1), std::vector<std::string>{busy + "10000 ms"});
  ASSERT_TRUE(clock.WaitForBlocked(2));
  clock.Advance(10000);
  EXPECT_EQ(lines.WaitFor(2), (std::vector<std::string>{busy + "10000 ms", busy + "20000 ms"}));
  ASSERT_TRUE(clock.WaitForBlocked(2));

  // A message turn 5 s in starts the count again.
  clock.Advance(5000);
  PostThreadMessageA(tid, WM_APP, 0, 0);
  const auto start = std::chrono::steady_clock::now();
  while (turns == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) std::this_thread::yield();
  ASSERT_EQ(turns, 1);
  ASSERT_TRUE(clock.WaitForBlocked(2));
  clock.Advance(9999);
  ASSERT_TRUE(clock.WaitForBlocked(2));
  EXPECT_EQ(lines.Get().size(), 2u);
  clock.Advance(1);
  ASSERT_EQ(lines.WaitFor(3).size(), 3u);
  EXPECT_EQ(lines.Get()[2], busy + "10000 ms");

  // Out of script: nothing more.
  SetEvent(release);
  ui.join();
  clock.Advance(60000);
  EXPECT_EQ(lines.Get().size(), 3u);
  CloseHandle(release);
  plat::script::SetLogSink(nullptr);
}

}  // namespace
