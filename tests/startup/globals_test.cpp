// The teardown of the process-wide state at exit.
#include "startup/globals.h"

#include "core/list.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/profiler.h"
#include "startup/dict.h"
#include "startup/protocol.h"
#include "startup/qorhsmain.h"
#include "startup/settings.h"

#include <gtest/gtest.h>

#include <plat/user.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Fills the process-wide state, runs the teardown and checks what is left. The store tests hold a
// reference of their own, so the stores stay readable afterwards and their counts show how often
// the teardown released them; the log is read back from its file. The debug window test supplies
// the window through a hook and closes it twice, once from the thread that owns it and once from
// another.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ModuleTeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and removing an old file stops its lines from
    // satisfying the searches.
    logPath_ = ::testing::TempDir() + std::to_string(getpid()) + "_qorhs_teardown.log";
    std::remove(logPath_.c_str());
  }
  void TearDown() override {
    // The teardown leaves the state at 0x80000000, which would otherwise carry over into the next
    // test.
    QORSetProcessState(0);
    QORHSResetProcess();
    std::remove(logPath_.c_str());
  }
  std::string logPath_;
};

TEST_F(ModuleTeardownTest, ReleasesStoresFreesTheProfilerAndClosesTheLog) {
  // Separate settings and loader stores; this test keeps one reference of each.
  LLListHolder* settings = NewDefinitionStore();
  LLListHolder* loader = NewDefinitionStore();
  // Each store now counts two: the creation's reference, which the process state takes over, and
  // the test's. One release by the teardown leaves 1.
  AddRefDefinitionStore(settings);
  AddRefDefinitionStore(loader);
  SetProcessDefinitionStore(settings);
  QORHSProcess()->loaderDefinitions = loader;
  QORProfilerGlobalInit();
  ASSERT_NE(QORGlobalProfiler(), nullptr);
  ASSERT_TRUE(RegisterProtocol("C:\\app", "qorhs", TRUE));
  ASSERT_TRUE(LogOpen(LogGlobal(), logPath_.c_str(), TRUE));
  LogPrint("before teardown");

  FreeMainModuleGlobals();
  EXPECT_EQ(QORGetProcessState(), 0x80000000u);
  EXPECT_EQ(ProcessDefinitionStore(), nullptr);
  EXPECT_EQ(QORHSProcess()->loaderDefinitions, nullptr);
  EXPECT_EQ(settings->list->refCount, 1);
  EXPECT_EQ(loader->list->refCount, 1);
  EXPECT_EQ(QORGlobalProfiler(), nullptr);
  char base[MAX_PATH] = "";
  EXPECT_FALSE(GetProtocolBase("qorhs", base, nullptr));
  std::string log = ReadAll(logPath_);
  size_t line = log.find("before teardown");
  size_t closed = log.find("[CLOSED]");
  ASSERT_NE(line, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_LT(line, closed);

  // A second run finds nothing left to do.
  FreeMainModuleGlobals();
  // Another release would take the test's own reference, and another close would change the log
  // text.
  EXPECT_EQ(settings->list->refCount, 1);
  EXPECT_EQ(ReadAll(logPath_), log);
  ReleaseDefinitionStore(settings);
  ReleaseDefinitionStore(loader);
}

TEST_F(ModuleTeardownTest, LoaderDefinitionsInTheSettingsStoreAreReleasedOnce) {
  LLListHolder* settings = NewDefinitionStore();
  AddRefDefinitionStore(settings);
  SetProcessDefinitionStore(settings);
  // Both places now share one reference. Releasing once for each would bring the count from 2 to 0
  // and free the store under the test.
  QORHSProcess()->loaderDefinitions = settings;
  FreeMainModuleGlobals();
  EXPECT_EQ(settings->list->refCount, 1);
  ReleaseDefinitionStore(settings);
}

}  // namespace

namespace {

// Atomic because the second thread stores its window here while the main thread reads it through
// the hook.
std::atomic<HWND> g_debugWindow{nullptr};
HWND TestDebugWindow() { return g_debugWindow.load(); }

// The test's window class, registered for one case and removed after it.
struct DebugWindowClass {
  DebugWindowClass() {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "QORHS Teardown Debug Test";
    atom = RegisterClassExA(&wc);
  }
  ~DebugWindowClass() {
    if (atom != 0) UnregisterClassA("QORHS Teardown Debug Test", nullptr);
  }
  ATOM atom = 0;
};

// The teardown closes the debug output window: its own thread's window is
// destroyed, another thread's is told to destroy itself.
TEST(DebugOutputTeardownTest, ClosesTheDebugOutputWindow) {
  DebugWindowClass windowClass;
  ASSERT_NE(windowClass.atom, 0);
  QORHSSetDebugWindowProc(TestDebugWindow);
  HWND own = CreateWindowExA(0, "QORHS Teardown Debug Test", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                             nullptr);
  ASSERT_NE(own, nullptr);
  g_debugWindow.store(own);
  QORHSCloseDebugOutputWindow();
  EXPECT_FALSE(IsWindow(own));

  std::atomic<bool> told{false};
  std::atomic<bool> ready{false};
  std::thread other([&] {
    HWND w = CreateWindowExA(0, "QORHS Teardown Debug Test", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                             nullptr);
    g_debugWindow.store(w);
    // Set after the window is stored, so the main thread, once it sees ready, closes this window
    // and not the earlier one.
    ready = true;
    // Registering the same string gives the same message number everywhere, so this matches what
    // the teardown sends.
    const UINT destroy = RegisterWindowMessageA("CMSG_DESTROYWND");
    // The limit turns a message that never comes into a failed check instead of a join that hangs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!told && std::chrono::steady_clock::now() < end) {
      MSG m;
      if (PeekMessageA(&m, w, 0, 0, PM_REMOVE)) {
        // The message is only noted, not dispatched; the window is destroyed after the loop, by
        // the thread that created it.
        if (m.message == destroy) told = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    DestroyWindow(w);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  QORHSCloseDebugOutputWindow();
  other.join();
  EXPECT_TRUE(told);
  QORHSSetDebugWindowProc(nullptr);
  g_debugWindow.store(nullptr);
  // Without a window nothing is done.
  QORHSCloseDebugOutputWindow();
}

}  // namespace
