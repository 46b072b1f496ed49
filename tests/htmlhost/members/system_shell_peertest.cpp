// QORShellExecute as page script of a real container uses it: programs
// started through the shell (a shell-script helper run by /bin/sh), waited
// for with the page's messages running, or watched with events to the page.
#include "tests/htmlhost/container_fixture.h"

#include "core/sysprobe.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/members/system_shell.h"
#include "services/shell_watcher.h"

#include <plat/testing/system.h>

#include "testing/needs.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

namespace {
namespace system_shell_test {

// Writes "<marker>.started", waits up to 60 s for "<marker>.go", exits with
// the code given.
const char kHelper[] =
    "#!/bin/sh\n"
    ": > \"$1.started\"\n"
    "i=0\n"
    "while [ ! -f \"$1.go\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
    "exit $2\n";

// run() uses an indirect eval, so code from C++ sees the page's globals, and a thrown error comes
// back as text. evText mirrors ev as one string that C++ can read without running script. The
// first event handler answers false only when flags contain 8: flags 10 give false, flags 2 give
// 0, which lets the watch go on.
const char kPage[] =
    "<html><script>\n"
    "function items(a) { return a === undefined ? [] : new VBArray(a).toArray(); }\n"
    "function run(code) { try { return String((0, eval)(code)); } catch (e) { return 'throw ' + e.number; } }\n"
    "var r = [], ev = [], evText = '';\n"
    "function ping() { r.push('ping'); return 7; }\n"
    "function QOROnShellExecuteInitialize(verb, file, parameters, directory, show, flags) {\n"
    "  ev.push('init ' + [verb, file.replace(/.*\\\\/, ''), parameters.replace(/^.* /, ''), show, flags].join(' '));\n"
    "  evText = ev.join(';');\n"
    "  return flags & 8 ? false : 0;\n"
    "}\n"
    "function QOROnShellExecuteFinalize(status, verb, file, parameters, directory, show, flags, code) {\n"
    "  ev.push('final ' + [status, verb, show, flags, code].join(' '));\n"
    "  evText = ev.join(';');\n"
    "}\n"
    "</script><body></body></html>";

class SystemShellTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    QORInstallSystemShellMembers();
    helper_ = dir_ + "/helper.sh";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before anything runs it.
    std::ofstream(helper_, std::ios::binary) << kHelper;
    ASSERT_EQ(chmod(helper_.c_str(), 0700), 0);
    w_ = Open(kPage);
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    // Watchers still running are released by the helper ending.
    std::ofstream(dir_ + "/m.go") << "";
    // Messages keep running here, and the window is destroyed only afterwards, so a watcher that
    // is finishing still has its page.
    WaitFor([] { return ShellExecuteWatchersRunning() == 0; });
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    BrowserContainerTest::TearDown();
  }
  // Wraps code in a double-quoted literal for run(), escaping only backslashes and double quotes;
  // a raw line break in code would break the literal. Since run() evaluates the text again, a
  // backslash meant for an inner string must already be doubled by the caller.
  std::string Js(const std::string& code) {
    std::string quoted;
    for (char c : code) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    return Eval(w_, Wide("run(\"" + quoted + "\")").c_str());
  }
  // The helper's path in the form page script writes it.
  std::string ScriptPath(const std::string& host) const {
    // "/tmp/a" becomes "C:\tmp\a" and then "C:\\tmp\\a", because the result is pasted into a
    // script string literal. Js() adds its own escaping on top.
    std::string path = "C:" + host;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    std::string escaped;
    for (char c : path) {
      if (c == '\\') escaped += '\\';
      escaped += c;
    }
    return escaped;
  }
  // The call with seven arguments: helper, marker m, exit code, flags.
  std::string Call(int code, int flags) {
    // The parameters reach the helper as $1, the marker path, and $2, the exit code. The answer
    // array is joined with commas, so "0,3" is error 0 followed by exit code 3.
    return "items(external.QORShellExecute('open', '" + ScriptPath(helper_) + "', '" + dir_ + "/m " +
           std::to_string(code) + "', '', 1, null, " + std::to_string(flags) + ")).join(',')";
  }
  // Runs the thread's messages until done holds (at most 60 s).
  static bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more round delivers messages that were posted just as the condition became true.
    Pump();
    return true;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ + "/" + name); }

  std::string helper_;
  HWND w_ = nullptr;
};

TEST_F(SystemShellTest, CountsAndMissingFiles) {
  {
    plat::testing::ScopedShellRecorder shell;
    // Seven arguments are the plain form and nine add an account in front; eight are accepted, yet
    // start nothing.
    EXPECT_EQ(Js("items(external.QORShellExecute(1, 2, 3, 4, 5, 6, 7, 8)).join(',')"), "0");
    EXPECT_TRUE(shell.Calls().empty()) << "eight arguments start nothing";
  }
  EXPECT_EQ(Js("items(external.QORShellExecute('open', '" + ScriptPath(dir_ + "/none.sh") +
               "', '', '', 1, null, 1)).join(',')"),
            "2");
  // -2147352562 is 0x8002000E, DISP_E_BADPARAMCOUNT.
  EXPECT_EQ(Js("external.QORShellExecute(1, 2, 3, 4, 5, 6)"), "throw -2147352562");
  EXPECT_EQ(Js("external.QORShellExecute(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)"), "throw -2147352562");
}

TEST_F(SystemShellTest, WhatTheShellIsGiven) {
  // answer and error are what the recorder returns in place of the shell. An answer above 32 means
  // success, so 42 gives the page 0, while 31 makes it see the error, 1155 (no association). In
  // the last row 'edit' is refused with 1155 before the recorder is asked, so its 42 is never
  // used.
  struct Case {
    int answer;
    DWORD error;
    const char* call;
    const char* result;
    const char* verb;
    const char* parameters;
    const char* directory;
    bool recorded;  // the shell got as far as starting it
  } cases[] = {
      {42, 0, "'open', '%s', 'a b', 'C:\\\\tmp', 3, null, 0", "0", "open", "a b", "C:\\tmp", true},
      {42, 0, "'', '%s', '', '', 0, null, 0", "0", "", "", "", true},
      {31, 1155, "'open', '%s', '', '', 1, null, 1", "1155", "open", "", "", true},
      {42, 0, "'edit', '%s', '', '', 1, null, 1", "1155", "", "", "", false},
  };
  for (const Case& c : cases) {
    std::string call = c.call;
    // The helper's path depends on the test's directory, so it can be filled in only at run time.
    call.replace(call.find("%s"), 2, ScriptPath(helper_));
    SCOPED_TRACE(call);
    plat::testing::ScopedShellRecorder shell(c.answer, c.error);
    EXPECT_EQ(Js("items(external.QORShellExecute(" + call + ")).join(',')"), c.result);
    const auto calls = shell.Calls();
    // Stops the test on a wrong count, which keeps calls[0] below valid.
    ASSERT_EQ(calls.size(), c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    EXPECT_EQ(calls[0].verb, c.verb);
    EXPECT_EQ(calls[0].parameters, c.parameters);
    EXPECT_EQ(calls[0].directory, c.directory);
    EXPECT_TRUE(calls[0].direct);
  }
}

TEST_F(SystemShellTest, WaitingRunsThePagesCalls) {
  QORHS_NEED_PROGRAMS("sh");
  // While the page waits for the helper, another thread calls the page and
  // only then lets the helper end: the result comes after that call.
  std::atomic<bool> delivered{false};
  const HWND window = w_;
  std::thread other([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waiting for the marker makes sure the helper is running before the page is called.
    while (!Exists("m.started") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    VARIANT answer;
    VariantInit(&answer);
    QORInvokeEvent(window, u"ping", nullptr, &answer, QORAPC_NOIBC, nullptr, 0, nullptr, {});
    VariantClear(&answer);
    // Written only after the call to ping() returns; releasing the helper earlier could let the
    // wait end first.
    std::ofstream(dir_ + "/m.go") << "";
    delivered = true;
  });
  // The argument of r.push is evaluated before anything is appended, so a ping() run during the
  // wait lands first: "ping", then "0,3".
  EXPECT_EQ(Js("r.push(" + Call(3, 1) + "); r.join(';')"), "ping;0,3");
  // Messages must run until the thread has finished its call; joining straight away could block
  // the very thread that call needs.
  EXPECT_TRUE(WaitFor([&] { return delivered.load(); }));
  other.join();
}

TEST_F(SystemShellTest, WatcherTellsThePage) {
  QORHS_NEED_PROGRAMS("sh");
  // With flag 2 the call answers at once with the error code alone; the exit code arrives later,
  // in the final event.
  EXPECT_EQ(Js(Call(3, 2)), "0");
  ASSERT_TRUE(WaitFor([&] { return Exists("m.started"); }));
  std::ofstream(dir_ + "/m.go") << "";
  ASSERT_TRUE(WaitFor([&] { return Global(w_, u"evText").find("final") != std::string::npos; }));
  EXPECT_EQ(Js("ev.join(';')"), "init open helper.sh 3 1 2;final 0 open 1 2 3");
}

TEST_F(SystemShellTest, FalseFromTheFirstEventEndsTheWatch) {
  QORHS_NEED_PROGRAMS("sh");
  // Flags 10 are 2 (watch) plus 8, which makes the page's first handler return false. No m.go
  // exists yet, so the watcher ends without the helper having been released, and no final event
  // follows. TearDown lets the helper go.
  EXPECT_EQ(Js(Call(4, 10)), "0");
  ASSERT_TRUE(WaitFor([] { return ShellExecuteWatchersRunning() == 0; }));
  EXPECT_EQ(Js("ev.join(';')"), "init open helper.sh 4 1 10");
}

TEST_F(SystemShellTest, AnotherAccountWithoutLogonSupport) {
  // Paired with FreeDynamicAPIs at the end; the checks between them are EXPECTs, so a failed one
  // still reaches it.
  ASSERT_TRUE(LoadDynamicAPIs());
  plat::testing::ScopedShellRecorder shell;
  // The account and password come before the usual seven arguments. 120 is
  // ERROR_CALL_NOT_IMPLEMENTED.
  EXPECT_EQ(Js("items(external.QORShellExecute('user', 'secret', 'open', '" + ScriptPath(helper_) +
               "', '', '', 1, null, 1)).join(',')"),
            "120");
  EXPECT_TRUE(shell.Calls().empty()) << "the shell is not asked";
  EXPECT_FALSE(Exists("m.started"));
  FreeDynamicAPIs();
}

}  // namespace system_shell_test
}  // namespace
