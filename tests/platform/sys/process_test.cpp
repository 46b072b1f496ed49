/*
 * Exercises the Windows-style process calls of the platform layer on Linux: starting children,
 * waiting, exit codes, termination, listing, handle rights and shell launches. Many tests write
 * small shell scripts into a folder of their own, start them and compare the exit code and the
 * files they leave behind. Where a real process would be unpredictable, a ScopedFakeProcess stands
 * in under a chosen id, and ScopedShellRecorder answers shell launches and notes them for later
 * checks. Both act only while they are in scope, so a test sets them up before the calls that
 * depend on them.
 */
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/path.h>
#include <plat/process.h>
#include <plat/testing/system.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sys/cmdline.h"

namespace fs = std::filesystem;
using plat::testing::ScopedFakeProcess;
using plat::testing::ScopedShellRecorder;

namespace {

// Each test gets a folder named after the process id and the test, so test programs running side
// by side don't share files.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qorhs_proc_" + std::to_string(GetCurrentProcessId()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of its statement, before the permissions change and
  // long before the script starts. Linux refuses to execute a file that is still open for writing.
  // The #!/bin/sh line lets the script be started by its path alone.
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // Runs cmdline, waits for it and answers the exit code.
  DWORD Run(const std::string& cmdline, LPVOID env = nullptr, const char* dir = nullptr) {
    // CreateProcessA takes the command line as a writable buffer, so it gets a copy and not the
    // const argument.
    std::string text = cmdline;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessA(nullptr, text.data(), nullptr, nullptr, FALSE, 0, env, dir, &si, &pi)) << cmdline;
    // Leaves before waiting on a null handle. 0xDEAD can't be mistaken for a shell's own exit
    // code, which lies between 0 and 255.
    if (!pi.hProcess) return 0xDEAD;
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  }

  // A missing file reads as an empty string, so a child that wrote nothing shows up as a failed
  // comparison in the caller.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s;
  }

  fs::path dir_;
};

TEST_F(ProcessTest, ChildReturnsItsExitCode) {
  EXPECT_EQ(Run("/bin/sh -c \"exit 7\""), 7u);
  EXPECT_EQ(Run("\"/bin/sh\" -c \"exit 0\""), 0u);
}

TEST_F(ProcessTest, ArgumentsFolderAndEnvironmentReachTheChild) {
  // The script uses only shell built-ins, so it needs no PATH, which the environment block below
  // doesn't supply.
  std::string s = Script("args.sh", "pwd > \"$OUT/pwd\"; for a in \"$@\"; do echo \"[$a]\"; done > \"$OUT/args\"; "
                                    "echo \"$QORHS_CHILD\" > \"$OUT/env\"");
  // An environment block is a run of NAME=value strings, each ended by a zero, with one more zero
  // to end the block. The last two zeros therefore close QORHS_CHILD and then the block. The zeros
  // are added as counted strings because a plain literal would stop at the first one.
  std::string block = "OUT=" + dir_.string() + std::string(1, '\0') + "QORHS_CHILD=sim" + std::string(2, '\0');
  std::string folder = plat::fs::ToWindowsPath(dir_.string());
  // The child sees three backslashes and a quote after the a: the first two give one backslash,
  // the third makes the quote literal, so the argument is a\"b. The closing pair of quotes must
  // arrive as an empty argument, not vanish. The folder goes in as a Windows path and pwd must
  // report the Linux one.
  EXPECT_EQ(Run(s + " plain \"with blank\" a\\\\\\\"b \"\"", block.data(), folder.c_str()), 0u);
  EXPECT_EQ(Read("args"), "[plain]\n[with blank]\n[a\\\"b]\n[]\n");
  EXPECT_EQ(Read("pwd"), dir_.string() + "\n");
  EXPECT_EQ(Read("env"), "sim\n");
}

TEST_F(ProcessTest, SetEnvironmentVariableReachesLaterChildren) {
  std::string s = Script("env.sh", "echo \"$QORHS_INHERITED\" > \"$QORHS_OUT\"");
  ASSERT_TRUE(SetEnvironmentVariableA("QORHS_INHERITED", "herdado"));
  ASSERT_TRUE(SetEnvironmentVariableA("QORHS_OUT", (dir_ / "out").string().c_str()));
  // Run passes no environment block here, so the child sees the variables just set in this
  // process. They are cleared only after it has ended, since they would otherwise reach children
  // of later tests.
  EXPECT_EQ(Run(s), 0u);
  SetEnvironmentVariableA("QORHS_INHERITED", nullptr);
  SetEnvironmentVariableA("QORHS_OUT", nullptr);
  EXPECT_EQ(Read("out"), "herdado\n");
}

TEST_F(ProcessTest, StartFailures) {
  struct Case {
    std::string cmdline;
    DWORD error;
  } cases[] = {
      {(dir_ / "missing").string(), ERROR_FILE_NOT_FOUND},
      {dir_.string(), ERROR_ACCESS_DENIED},
      {"qorhs-no-such-program-anywhere", ERROR_FILE_NOT_FOUND},
  };
  std::ofstream(dir_ / "plain.txt") << "text";
  // The execute permission is granted so that the start fails on the content, with
  // ERROR_BAD_EXE_FORMAT. plain.txt stays without it and must fail with ERROR_ACCESS_DENIED
  // instead.
  std::ofstream(dir_ / "win.exe") << "MZ\x90";
  fs::permissions(dir_ / "win.exe", fs::perms::owner_all);
  for (Case& c : cases) {
    PROCESS_INFORMATION pi{};
    // Clearing the error first keeps a code left by the previous row from passing as this row's
    // result.
    SetLastError(0);
    EXPECT_FALSE(CreateProcessA(nullptr, c.cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), c.error) << c.cmdline;
  }
  std::string plain = (dir_ / "plain.txt").string();
  // Here the program comes as the application name with no command line, the other way to name it,
  // and all optional outputs are null.
  EXPECT_FALSE(CreateProcessA(plain.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  std::string win = (dir_ / "win.exe").string();
  EXPECT_FALSE(CreateProcessA(win.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

TEST_F(ProcessTest, TerminateRecordsTheGivenCode) {
  // The sleep far outlasts the checks below, so the child is still running when STILL_ACTIVE and
  // the zero-time wait are tested.
  std::string cmd = "/bin/sh -c \"sleep 30\"";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // A Linux exit status keeps only eight bits, so 0xFFFFFFFF would come back as 255. Reading the
  // full value proves that the code given to TerminateProcess is kept apart from the status of the
  // child.
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 0xFFFFFFFFu));
  // The wait is on the thread handle on purpose: it must be signalled by the end of the process as
  // well.
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 30000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0xFFFFFFFFu);
  // Opening an ended process by id may succeed or fail, so nothing is asserted; the handle is only
  // closed if there is one.
  HANDLE again = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pi.dwProcessId);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (again) CloseHandle(again);
}

TEST_F(ProcessTest, SignalDeathGives128PlusSignal) {
  // $$ is the shell's own id, so it kills itself with SIGTERM, number 15, and the expected code is
  // 143.
  EXPECT_EQ(Run("/bin/sh -c \"kill -TERM $$\""), 128u + 15u);
}

// The hook takes no arguments, so the path reaches it through this global. It is set before the
// fork, which gives the child its own copy.
std::string g_flushMark;
void WriteFlushMark() { std::ofstream(g_flushMark) << "flushed"; }

TEST_F(ProcessTest, ExitProcessRunsFlushHooksAndEndsWithTheCode) {
  g_flushMark = (dir_ / "mark").string();
  // ExitProcess ends the process that calls it, so it runs in a forked child and the test runner
  // survives to inspect the result.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    plat::AtExitProcess(&WriteFlushMark);
    ExitProcess(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_EQ(Read("mark"), "flushed");
}

// Thread body that returns its child's exit code as the thread's own. The value 1000 means the
// child didn't start and 2000 that the wait or the code query failed; neither can be confused with
// the small codes asked for.
DWORD StartAndWait(LPVOID param) {
  DWORD n = static_cast<DWORD>(reinterpret_cast<uintptr_t>(param));
  std::string cmd = "/bin/sh -c \"exit " + std::to_string(n) + "\"";
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) return 1000;
  DWORD code = 2000;
  if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST(Processes, ThreadsStartAndWaitAtOnce) {
  HANDLE threads[4];
  for (uintptr_t i = 0; i < 4; ++i) {
    // The number travels inside the pointer argument, so no shared storage is needed. Thread 0
    // asks its child for code 10 and thread 3 for 13; a child's result delivered to the wrong
    // waiter would show as a wrong code.
    threads[i] = CreateThread(nullptr, 0, StartAndWait, reinterpret_cast<LPVOID>(i + 10), 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  // This limit is longer than the 30 seconds each thread allows its child, so a stuck child is
  // reported by its thread as 2000.
  ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, 60000), WAIT_OBJECT_0);
  for (DWORD i = 0; i < 4; ++i) {
    DWORD code = 0;
    GetExitCodeThread(threads[i], &code);
    EXPECT_EQ(code, i + 10);
    CloseHandle(threads[i]);
  }
}

TEST(CommandLine, SplitsByWindowsRules) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  \"C:\\Program Files\\x.exe\"  \"a b\"\tc", {"C:\\Program Files\\x.exe", "a b", "c"}},
      {"p a\\\\b", {"p", "a\\\\b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"\"", {"p", ""}},
      {"C:\\dir\\ a", {"C:\\dir\\", "a"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::SplitCommandLine(c.in), c.out) << c.in;
}

TEST(Enumeration, FakeProcessesAreListedWaitedAndTerminated) {
  // Ids this high lie above the largest process id Linux hands out, so a fake can't clash with a
  // running process.
  ScopedFakeProcess fake(0x7FFF0001u, "editor.exe");
  DWORD pids[8192];
  DWORD needed = 0;
  ASSERT_TRUE(EnumProcesses(pids, sizeof pids, &needed));
  bool self = false, seenFake = false;
  // The size comes back in bytes, so it is divided to get the number of ids.
  for (DWORD i = 0; i < needed / sizeof(DWORD); ++i) {
    self |= pids[i] == GetCurrentProcessId();
    seenFake |= pids[i] == 0x7FFF0001u;
  }
  EXPECT_TRUE(self);
  EXPECT_TRUE(seenFake);

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, nullptr);
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  bool named = false;
  for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
    named |= e.th32ProcessID == 0x7FFF0001u && std::string(e.szExeFile) == "editor.exe";
  // The loop stops on any failure, so this tells a finished list from a broken one. It must come
  // before other calls that could replace the error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(named);
  CloseHandle(snap);

  // One handle stays open across End: it first times out as running, then becomes signalled and
  // yields code 3.
  HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0x7FFF0001u);
  ASSERT_NE(h, nullptr);
  char name[MAX_PATH];
  EXPECT_GT(GetModuleFileNameExA(h, nullptr, name, sizeof name), 0u);
  EXPECT_STREQ(name, "editor.exe");
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  fake.End(3);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(h);

  ScopedFakeProcess other(0x7FFF0002u, "other.exe");
  h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0x7FFF0002u);
  ASSERT_TRUE(TerminateProcess(h, 9));
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 9u);
  CloseHandle(h);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0x7FFF0003u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A handle from OpenProcess holds the rights asked for: a call that needs
// another one fails with 5 and changes nothing.
TEST(Enumeration, OpenProcessHandlesHoldTheRightsAskedFor) {
  enum Op { ExitCode, Terminate, ProcessId, FileNameEx, EnumModules };
  struct Case {
    DWORD access;
    Op op;
    bool granted;
  };
  // The rows differ by one right at a time where it matters. File names need PROCESS_VM_READ
  // besides a query right, and listing modules needs the full query right, as the limited one is
  // refused. Opening with no rights at all still gives a handle, which then fails when used.
  const Case cases[] = {
      {PROCESS_TERMINATE, ExitCode, false},
      {SYNCHRONIZE, ExitCode, false},
      {PROCESS_QUERY_LIMITED_INFORMATION, ExitCode, true},
      {PROCESS_QUERY_INFORMATION, ExitCode, true},
      {PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, Terminate, false},
      {PROCESS_TERMINATE, Terminate, true},
      {MAXIMUM_ALLOWED, Terminate, true},
      {0, ProcessId, false},
      {PROCESS_QUERY_LIMITED_INFORMATION, ProcessId, true},
      {PROCESS_QUERY_INFORMATION, FileNameEx, false},
      {PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FileNameEx, true},
      {PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, EnumModules, false},
      {PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, EnumModules, true},
  };
  DWORD pid = 0x7FFF0100u;
  for (const Case& c : cases) {
    // A new process for each row, with ids from 0x7FFF0101 up, keeps a terminated one from
    // affecting the next row.
    ScopedFakeProcess fake(++pid, "fake.exe");
    HANDLE h = OpenProcess(c.access, FALSE, pid);
    ASSERT_NE(h, nullptr);
    SetLastError(0);
    bool ok = false;
    DWORD code = 0;
    char name[MAX_PATH];
    HMODULE mod = nullptr;
    switch (c.op) {
      // The value is checked too: a granted query must report the fake as still running.
      // EnumModules below reuses code for the size it needs.
      case ExitCode: ok = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE; break;
      case Terminate: ok = TerminateProcess(h, 4) != FALSE; break;
      case ProcessId: ok = GetProcessId(h) == pid; break;
      case FileNameEx: ok = GetModuleFileNameExA(h, nullptr, name, sizeof name) > 0; break;
      case EnumModules: ok = EnumProcessModules(h, &mod, sizeof mod, &code) != FALSE; break;
    }
    EXPECT_EQ(ok, c.granted) << "access " << c.access << " op " << c.op;
    if (!c.granted) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "access " << c.access << " op " << c.op;
    }
    // Waits need no right here; a refused terminate left the process running.
    EXPECT_EQ(WaitForSingleObject(h, 0), c.op == Terminate && c.granted ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
        << "access " << c.access << " op " << c.op;
    CloseHandle(h);
  }
  // The memory counters of this process need a query right and PROCESS_VM_READ.
  PROCESS_MEMORY_COUNTERS pmc{};
  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  EXPECT_FALSE(GetProcessMemoryInfo(self, &pmc, sizeof pmc));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(self);
  self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
  EXPECT_TRUE(GetProcessMemoryInfo(self, &pmc, sizeof pmc));
  CloseHandle(self);
}

// The duplicate is made from the current-process handle and must go on meaning this process, with
// its real Linux id, and not whatever process looks at it.
TEST(Enumeration, DuplicateOfTheCurrentProcessHandleNamesThisProcess) {
  HANDLE h = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &h, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(GetProcessId(h), static_cast<DWORD>(::getpid()));
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(h);
}

TEST(Enumeration, OwnProcessMemoryAndModules) {
  PROCESS_MEMORY_COUNTERS pmc{};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc));
  EXPECT_GT(pmc.WorkingSetSize, 0u);
  HMODULE mods[4];
  DWORD needed = 0;
  ASSERT_TRUE(EnumProcessModules(GetCurrentProcess(), mods, sizeof mods, &needed));
  // One module is reported, the program itself, so mods[0] must give the same path as
  // GetModuleFileNameA with a null module.
  EXPECT_EQ(needed, sizeof(HMODULE));
  char own[MAX_PATH], viaEx[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, own, sizeof own), 0u);
  ASSERT_GT(GetModuleFileNameExA(GetCurrentProcess(), mods[0], viaEx, sizeof viaEx), 0u);
  EXPECT_STREQ(own, viaEx);
}

class ShellTest : public ProcessTest {};

TEST_F(ShellTest, MissingFileGivesError2) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  std::string missing = plat::fs::ToWindowsPath((dir_ / "nada.txt").string());
  info.lpFile = missing.c_str();
  SetLastError(0);
  // No recorder is active, so this takes the real path. The failure is reported twice, as the last
  // error and as a small code in hInstApp.
  EXPECT_FALSE(ShellExecuteExA(&info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reinterpret_cast<intptr_t>(info.hInstApp), SE_ERR_FNF);
}

TEST_F(ShellTest, OtherVerbsHaveNoAssociation) {
  // The file exists, so the failure can only come from the verb and not from a missing document.
  std::ofstream(dir_ / "doc.txt") << "x";
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  std::string doc = (dir_ / "doc.txt").string();
  info.lpFile = doc.c_str();
  info.lpVerb = "print";
  EXPECT_FALSE(ShellExecuteExA(&info));
  EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
  EXPECT_EQ(reinterpret_cast<intptr_t>(info.hInstApp), SE_ERR_NOASSOC);
}

TEST_F(ShellTest, RecorderSeesDocumentsAndUrls) {
  std::ofstream(dir_ / "doc.txt") << "x";
  std::string exe = Script("tool.sh", "exit 0");
  // The recorder answers launches with 42 and the given process id. The fake under the same id
  // must exist as well, so that SEE_MASK_NOCLOSEPROCESS can return a handle to it.
  ScopedShellRecorder rec(42, 0, 0x7FFF0010u);
  ScopedFakeProcess fake(0x7FFF0010u, "viewer");
  std::string doc = (dir_ / "doc.txt").string();
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  // The capital letter checks that verbs are matched without regard to case.
  info.lpVerb = "Open";
  info.lpFile = doc.c_str();
  info.nShow = 5;
  ASSERT_TRUE(ShellExecuteExA(&info));
  EXPECT_EQ(reinterpret_cast<intptr_t>(info.hInstApp), 42);
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(GetProcessId(info.hProcess), 0x7FFF0010u);
  CloseHandle(info.hProcess);
  EXPECT_EQ(reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, nullptr, "https://example.invalid/x", nullptr, nullptr, 1)),
            42);
  EXPECT_EQ(reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", exe.c_str(), "-a \"b c\"", "C:\\", 1)), 42);
  // Calls are kept in launch order: document, address, script. Only the script, which has execute
  // permission, is marked direct, and its parameters are recorded unsplit.
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].file, doc);
  EXPECT_EQ(calls[0].show, 5);
  EXPECT_FALSE(calls[0].direct);
  EXPECT_EQ(calls[1].file, "https://example.invalid/x");
  EXPECT_TRUE(calls[2].direct);
  EXPECT_EQ(calls[2].parameters, "-a \"b c\"");
}

// Without a recorder the script runs for real. The quoted parameter must reach it as one argument,
// and the returned handle must give its exit code, 4.
TEST_F(ShellTest, ExecutableStartsDirectlyWithParameters) {
  std::string out = (dir_ / "out").string();
  std::string exe = Script("tool.sh", "for a in \"$@\"; do echo \"[$a]\"; done > \"" + out + "\"; exit 4");
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = exe.c_str();
  info.lpParameters = "one \"two three\"";
  ASSERT_TRUE(ShellExecuteExA(&info));
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 4u);
  CloseHandle(info.hProcess);
  EXPECT_EQ(Read("out"), "[one]\n[two three]\n");
}

}  // namespace
