// Start-up error box, fatal exit, instance title, hand-off and the monitor's probe.
#include "startup/cmdline.h"
#include "services/instance_command.h"
#include "startup/host.h"
#include "startup/fatal.h"
#include "startup/globals.h"

#include "core/log.h"

#include <plat/boxes.h>
#include <plat/clock.h>
#include <plat/file.h>
#include <plat/pipe.h>
#include <plat/testing/boxes.h>
#include <plat/testing/clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Lets the start-up error, hand-off and monitor code run to its end inside a test: the fixture
// hooks the fatal exit with a function that throws, so a test catches the exit code instead of
// losing the process. A log sink collects lines into the fixture, and a window made by the test
// plays the running instance, answering with g_answer and recording what it is sent in g_handed.
// SetUp resets the process state before a test fills it, and TearDown puts the hooks back. The
// monitor's ending case forks and drops the hook in the child, to see a real exit status.
struct FatalExit {
  LONG code;
};
[[noreturn]] void ThrowFatal(LONG code) { throw FatalExit{code}; }

// Set only between SetUp and TearDown. CaptureLine ignores its context argument, so this pointer
// is its way to the current test's lines_.
std::vector<std::string>* g_lines = nullptr;
void CaptureLine(const char* line, void*) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfatalXXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    QORHSResetProcess();
    oldHook_ = QORSetFatalExitHook(ThrowFatal);
    g_lines = &lines_;
    oldSink_ = SetLogSink(CaptureLine, nullptr, &oldContext_);
  }
  void TearDown() override {
    // The sink goes back first: lines logged from here on no longer reach CaptureLine, whose
    // vector ends with the fixture.
    SetLogSink(oldSink_, oldContext_);
    g_lines = nullptr;
    QORSetFatalExitHook(oldHook_);
    // A test that destroys the window itself must set running_ to null, or it would be destroyed
    // twice.
    if (running_ != nullptr) DestroyWindow(running_);
    g_handed.clear();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  bool Logged(const std::string& part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string dir_;
  std::vector<std::string> lines_;
  // A running instance of that name: a main window with the instance title
  // that serves instance commands (accepting a hand-off with 0x2002).
  void StartInstance(const char* name) {
    // Window classes last for the whole process and a name registers only once, so the static
    // initializer runs for the first test and later ones reuse its result.
    static const bool registered = [] {
      WNDCLASSEXA wc {};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = RunningInstanceProc;
      wc.lpszClassName = "QORHS Main Window";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    char title[kQORInstanceTitleSize];
    ASSERT_TRUE(BuildInstanceTitle(title, sizeof title, name));
    // The window procedure passes g_title to ReceiveInstanceCommand, so it is set before a window
    // exists to receive commands.
    g_title = title;
    running_ = CreateWindowExA(0, "QORHS Main Window", title, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(running_, nullptr);
  }
  static LRESULT RunningInstanceProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == InstanceNotifyMessage()) {
      Accepting target;
      ReceiveInstanceCommand(g_title.c_str(), w, l, &target);
      return 0;
    }
    return DefWindowProcA(h, m, w, l);
  }
  // Records the text before answering, so a test can tell a refused command from one that never
  // arrived. The other overrides do nothing.
  struct Accepting : InstanceCommandTarget {
    void GetInfo(InstanceInfo*) override {}
    bool InstanceMessage(const std::string& text, LONG* result) override {
      g_handed.push_back(text);
      *result = g_answer;
      return true;
    }
    bool UserMessage(LONG, const std::string&, bool*, std::string*, LONG*) override { return false; }
    void LateMessage(LONG) override {}
  };
  static inline std::string g_title;
  static inline std::vector<std::string> g_handed;
  // Static and not reset by the fixture: a test that changes the answer puts 0x2002 back for those
  // that rely on it.
  static inline LONG g_answer = 0x2002;
  HWND running_ = nullptr;
  QORFatalExitHook oldHook_ = nullptr;
  LogSink oldSink_ = nullptr;
  void* oldContext_ = nullptr;
};

TEST_F(FatalTest, BoxShowsLowBitsLogShowsAll) {
  plat::boxes::ScopedBoxScript script;
  // The fatal path ends with the exit code already stored in the process state, not with the error
  // number.
  QORHSProcess()->exitCode = 9;
  try {
    QORHSError(nullptr, 0x8000000Eu, nullptr, TRUE);
    FAIL() << "a fatal error returned";
  } catch (const FatalExit& e) {
    EXPECT_EQ(e.code, 9);
  }
  auto boxes = script.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // With position 0, rfind matches only at the start. The box shows the low 16 bits, so 0x8000000E
  // becomes 000E, while the log line below keeps all eight digits.
  EXPECT_EQ(boxes[0].text.rfind("Código: QORHS.000E\r\n", 0), 0u) << boxes[0].text;
  EXPECT_EQ(boxes[0].text.find("Descrição"), std::string::npos);
  EXPECT_NE(boxes[0].text.find("tente reinstalar a aplicação."), std::string::npos);
  EXPECT_EQ(boxes[0].type, MB_ICONHAND | MB_SYSTEMMODAL | MB_OK);
  EXPECT_TRUE(Logged("Code: 8000000E"));
}

TEST_F(FatalTest, DescriptionAndDetailInOrder) {
  plat::boxes::ScopedBoxScript script;
  EXPECT_THROW(QORHSError("Arquivo de definições do Loader (.DEF) não encontrado!", 0x80000019u, "C:\\app\\app.log",
                          TRUE),
               FatalExit);
  auto boxes = script.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            "Código: QORHS.0019\r\n\r\nDescrição: Arquivo de definições do Loader (.DEF) não encontrado!\r\n"
            "\r\nURL: C:\\app\\app.log\r\n\r\nSe este erro persistir, consulte seu serviço de suporte técnico ou "
            "tente reinstalar a aplicação.");
}

// With FALSE as the last argument the user chooses: OK makes the call return 1, Cancel takes the
// same fatal exit as a TRUE call. Each script supplies one answer.
TEST_F(FatalTest, NonFatalOkReturnsCancelEnds) {
  {
    plat::boxes::ScopedBoxScript script({IDOK});
    EXPECT_EQ(QORHSError(nullptr, 0x80000017u, nullptr, FALSE), 1);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].type & MB_OKCANCEL, MB_OKCANCEL);
  }
  plat::boxes::ScopedBoxScript script({IDCANCEL});
  EXPECT_THROW(QORHSError(nullptr, 0x80000017u, nullptr, FALSE), FatalExit);
}

TEST_F(FatalTest, InstanceTitleFitsOrIsRefused) {
  char title[kQORInstanceTitleSize];
  ASSERT_TRUE(BuildInstanceTitle(title, sizeof title, "app"));
  EXPECT_STREQ(title,
               "QORHS Instance Name: \"app\", QORHS GUID: \"{3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01}\"");
  // The fixed text around the name takes 77 characters, so 51 more make 128 and the terminator
  // fills the buffer exactly.
  std::string longest(51, 'n');
  EXPECT_TRUE(BuildInstanceTitle(title, sizeof title, longest.c_str()));
  EXPECT_EQ(std::strlen(title), kQORInstanceTitleSize - 1);
  // One character more is refused as a whole: the buffer is left empty, not holding a shortened
  // title.
  std::string tooLong(52, 'n');
  EXPECT_FALSE(BuildInstanceTitle(title, sizeof title, tooLong.c_str()));
  EXPECT_STREQ(title, "");
}

// A wrong exit would throw FatalExit out of the test and fail it, so merely reaching the end is
// the check.
TEST_F(FatalTest, NoRunningInstanceReturns) {
  HandOffToRunningInstance("nobody");  // returns: nothing to hand over to
  SUCCEED();
}

TEST_F(FatalTest, HandOffSendsTrimmedUnquotedCommandLineAndExitsZero) {
  StartInstance("handoff");
  g_answer = 0x2002;
  SetProcessCommandLine("  \"C:\\docs\\a b.txt\"  ");
  // A non-zero code shows that an accepted hand-off exits with its own 0 and ignores the stored
  // one.
  QORHSProcess()->exitCode = 5;
  try {
    HandOffToRunningInstance("handoff");
    FAIL() << "the accepted hand-off returned";
  } catch (const FatalExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  ASSERT_EQ(g_handed.size(), 1u);
  EXPECT_EQ(g_handed[0], "C:\\docs\\a b.txt");
  EXPECT_TRUE(Logged("HandOffToRunningInstance: handed over to \"handoff\""));
}

TEST_F(FatalTest, InstanceThatDoesNotAcceptLeavesThisOneRunning) {
  StartInstance("refusing");
  g_answer = 0;
  SetProcessCommandLine("file.txt");
  QORHSProcess()->exitCode = 5;
  HandOffToRunningInstance("refusing");  // returns: this process goes on
  // The command was delivered even here; the answer, 0 instead of 0x2002, is what keeps this
  // process going.
  ASSERT_EQ(g_handed.size(), 1u);
  EXPECT_EQ(g_handed[0], "file.txt");
  EXPECT_EQ(QORHSProcess()->exitCode, 5);
  g_answer = 0x2002;
}

TEST_F(FatalTest, RestartWaitsTenSecondsThenHandsOff) {
  StartInstance("restarting");
  plat::testing::VirtualClock clock;
  // Lets sleeping move the virtual time on, so the ten-second wait needs no second thread to drive
  // the clock.
  clock.set_sleep_advances(true);
  QORHSProcess()->restart = TRUE;
  DWORD start = GetTickCount();
  EXPECT_THROW(HandOffToRunningInstance("restarting"), FatalExit);
  EXPECT_GE(GetTickCount() - start, 10000u);
  EXPECT_LT(GetTickCount() - start, 12000u);
  // The flag is cleared once the wait runs out and the hand-off is made; it stays set when the old
  // instance closes in time.
  EXPECT_FALSE(QORHSProcess()->restart);
  EXPECT_EQ(g_handed.size(), 1u);
}

TEST_F(FatalTest, RestartStartsNormallyWhenTheOldInstanceClosesInTime) {
  StartInstance("closing");
  plat::testing::VirtualClock clock;
  QORHSProcess()->restart = TRUE;
  DWORD start = GetTickCount();
  std::atomic<bool> done {false};
  bool threw = false;
  // The hand-off blocks on the virtual clock, so it runs in a worker while this thread moves time
  // on and destroys the window, which only its creating thread may do. The exception is caught
  // inside the worker because one leaving a thread ends the process.
  std::thread worker([&] {
    try {
      HandOffToRunningInstance("closing");
    } catch (const FatalExit&) {
      threw = true;
    }
    done = true;
  });
  bool stopped = false;
  while (!done) {
    // Time moves only while the worker is waiting; otherwise the loop goes round and looks at done
    // again.
    if (!clock.WaitForBlocked(1, 200)) continue;
    if (!stopped && GetTickCount() - start >= 3000) {
      DestroyWindow(running_);  // the old instance closes after about 3 s
      running_ = nullptr;
      stopped = true;
    }
    clock.AdvanceToNextDeadline();
  }
  worker.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(threw);  // no hand-off: this process goes on
  EXPECT_LT(GetTickCount() - start, 10000u);
  EXPECT_TRUE(QORHSProcess()->restart);
  EXPECT_TRUE(g_handed.empty());
}

TEST_F(FatalTest, MonitorProbeCountsBusyThroughEveryWaitAndMissingAsGone) {
  EXPECT_FALSE(WatchedInstanceAlive(".QOR{0001.0000.0002.0003}", 2));
  HANDLE s = CreateNamedPipeA("\\\\.\\pipe\\.QOR{0001.0000.0002.0003}", PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 512, 512, 0, nullptr);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  // Never accepting: busy through every wait, which counts as gone.
  EXPECT_FALSE(WatchedInstanceAlive(".QOR{0001.0000.0002.0003}", 2));
  CloseHandle(s);
  EXPECT_FALSE(WatchedInstanceAlive(".QOR{0001.0000.0002.0003}", 2));
}

TEST_F(FatalTest, MonitorEndsTheProcessOnceTheWatchedOneIsGone) {
  const char* name = ".QOR{0001.0000.0002.0004}";
  HANDLE s = CreateNamedPipeA("\\\\.\\pipe\\.QOR{0001.0000.0002.0004}", PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 512, 512, 0, nullptr);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child must really exit: the throwing hook would unwind into the test runner's copy in
    // this process.
    QORSetFatalExitHook(nullptr);
    QORCopyText(QORHSProcess()->watchedName, sizeof QORHSProcess()->watchedName, name);
    QORHSProcess()->exitCode = 7;
    MonitorMainProcess(nullptr);
    // A monitor that returned would give 99, which the check for 7 below rejects.
    _exit(99);  // never reached
  }
  // Alive (busy) watched process: the monitor keeps running.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
  CloseHandle(s);  // the watched instance is gone
  pid_t done = 0;
  // Polls for about 5 s (100 times 50 ms); after that the child is killed and reaped so that it
  // does not outlive the test.
  for (int i = 0; i < 100 && done == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = waitpid(pid, &status, WNOHANG);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the monitor did not end its process";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
