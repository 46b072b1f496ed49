// The built container executable, run as a subprocess in a throw-away
// application folder: the start-up log, the first container request, the
// exit code, every start-up failure box and the instance hand-off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <plat/errors.h>
#include <plat/registry.h>
#include <plat/testing/system.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto_key.h"
#include "package/package.h"
#include "testing/needs.h"
#include "testing/place_program.h"

namespace {

// The qorhs executable: $QORHS_BINARY, the QORHS_BINARY_PATH definition, or
// <build>/startup/qorhs found from this test's own place in the build tree
// (also $QORHS_BINARY_DIR/startup/qorhs).
std::string QorhsBinary() {
  if (const char* e = std::getenv("QORHS_BINARY")) return e;
#ifdef QORHS_BINARY_PATH
  return QORHS_BINARY_PATH;
#else
  if (const char* d = std::getenv("QORHS_BINARY_DIR")) return std::string(d) + "/startup/qorhs";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  std::string path = self;  // <build>/tests/startup/<test>
  for (int i = 0; i < 3; ++i) path = path.substr(0, path.rfind('/'));
  return path + "/startup/qorhs";
#endif
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

const char kProcessDef[] = "log\n\tenable: Yes\n\tname: \"hello.log\"\napplication\n\tname: Hello\n\tid: 1\n";
const char kLoaderDef[] = "application\n\tname: Hello\n\tid: 1\n";
// A loader page whose script sets the exit code and closes its window, at
// once or from a timer after stayMs.
std::string Page(int exitCode, int stayMs = 0) {
  std::string close = stayMs > 0 ? "setTimeout(function () { window.close(); }, " + std::to_string(stayMs) + ");"
                                 : "window.close();";
  return "<html><head><script>external.QORHSSetExitCode(" + std::to_string(exitCode) + "); " + close +
         "</script></head></html>";
}

class QorhsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = QorhsBinary();
    struct stat st {};
    ASSERT_EQ(stat(binary_.c_str(), &st), 0) << "qorhs executable not found at " << binary_;
    char tmpl[] = "/tmp/qrunXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(qorhs::testing::PlaceProgram(binary_, dir_ + "/hello"));
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  // Runs the copy with args; returns the exit code, output into *out.
  int Run(const std::string& args, std::string* out) { return RunWith("./hello", args, out); }
  // Runs program (the copy, or a tool that runs it) with args.
  int RunWith(const std::string& program, const std::string& args, std::string* out) {
    std::string cmd = "cd '" + dir_ + "' && env -u QORHS_BOX_ANSWERS XDG_RUNTIME_DIR='" + dir_ +
                      "' timeout 30 " + program + " " + args + " > out.txt 2>&1";
    int status = std::system(cmd.c_str());
    *out = ReadFile(dir_ + "/out.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void WriteApp(const std::string& page) {
    WriteFile(dir_ + "/hello.def", kProcessDef);
    WriteFile(dir_ + "/Loader.def", kLoaderDef);
    WriteFile(dir_ + "/Loader.html", page);
  }
  std::string binary_, dir_;
};

TEST_F(QorhsRunTest, StartsLogsLaunchesAndExitsWithTheScriptCode) {
  WriteApp(Page(5));
  std::string out;
  EXPECT_EQ(Run("", &out), 5) << out;
  EXPECT_EQ(out.find("[MessageBox"), std::string::npos) << out;
  std::string log = ReadFile(dir_ + "/hello.log");
  size_t start = log.find("[STARTED]");
  size_t adjusted = log.find("QORHSAdjustLoader: Adjusted to \"C:" );
  size_t limit = log.find("Log Size Limit: INFINITE");
  size_t create = log.find("flags 4611B880 rect (-16384, -16384, 0, 0)");
  size_t closed = log.find("[CLOSED]");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(adjusted, std::string::npos) << log;
  ASSERT_NE(limit, std::string::npos) << log;
  ASSERT_NE(create, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_LT(start, adjusted);
  EXPECT_LT(adjusted, limit);
  EXPECT_LT(limit, create);
  EXPECT_LT(create, closed);
  EXPECT_NE(log.find("Loader.html\""), std::string::npos);
}

// The main loop ends when the container closes the main window: the window
// posts WM_QUIT on its destruction and the process returns the page's code
// (a run that hangs is cut by the 30 s bound and gives 124).
TEST_F(QorhsRunTest, ClosingTheMainWindowEndsTheProcessWithTheAppCode) {
  struct Case {
    int code;
    int stayMs;
  } cases[] = {{7, 0}, {11, 300}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("exit code " + std::to_string(c.code) + ", open " + std::to_string(c.stayMs) + " ms");
    std::remove((dir_ + "/hello.log").c_str());
    WriteApp(Page(c.code, c.stayMs));
    std::string out;
    EXPECT_EQ(Run("", &out), c.code) << out;
    std::string log = ReadFile(dir_ + "/hello.log");
    size_t closed = log.find("QORIBC: container closed");
    size_t exit = log.find("QORHSMain: exit code " + std::to_string(c.code));
    ASSERT_NE(closed, std::string::npos) << log;
    ASSERT_NE(exit, std::string::npos) << log;
    EXPECT_LT(closed, exit);
  }
}

// The example application as the build lays it out: its package and settings
// beside the program; it opens, closes its main window and exits with 0.
TEST_F(QorhsRunTest, ExampleApplicationRunsAndExits) {
#ifndef QORHS_EXAMPLE_DIR
  GTEST_SKIP() << "example folder not known to this build";
#else
  const std::string example = QORHS_EXAMPLE_DIR;
  std::string cmd = "cp '" + example + "/hello.pkg' '" + example + "/hello.def' '" + dir_ + "/'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "example application not built in " << example;
  ASSERT_TRUE(qorhs::testing::PlaceProgram(example + "/hello", dir_ + "/hello"));
  std::string out;
  EXPECT_EQ(Run("", &out), 0) << out;
  std::string log = ReadFile(dir_ + "/hello.log");
  EXPECT_NE(log.find("hello.pkg"), std::string::npos) << log;
  EXPECT_NE(log.find("QORIBC: container closed"), std::string::npos) << log;
  EXPECT_NE(log.find("QORHSMain: exit code 0"), std::string::npos) << log;
  EXPECT_NE(log.find("*** Hello initialized in "), std::string::npos) << log;
  // The greeting hello.js wrote into the page, as it printed it.
  EXPECT_NE(out.find("Hello, world: the application started."), std::string::npos) << out;
#endif
}

// QORHSExit with a wrong argument count throws in the page, which goes on;
// with two arguments it ends the process at once with the first.
TEST_F(QorhsRunTest, ExitWithAWrongArgumentCountThrowsAndThePageGoesOn) {
  WriteApp(
      "<html><head><script>\n"
      "var caught = 0;\n"
      "try { external.QORHSExit(); } catch (e) { if (e.number == -2147352562) caught++; }\n"
      "try { external.QORHSExit(1, 2, 3); } catch (e) { if (e.number == -2147352562) caught++; }\n"
      "external.QORHSExit(20 + caught, 'unused');\n"
      "external.QORHSSetExitCode(99); window.close();\n"
      "</script></head></html>");
  std::string out;
  EXPECT_EQ(Run("", &out), 22) << out;
  std::string log = ReadFile(dir_ + "/hello.log");
  EXPECT_NE(log.find("QORHSExit: exit code 22"), std::string::npos) << log;
}

// QORHSExit ends the process at once with its first argument; the page's
// later statements do not run.
TEST_F(QorhsRunTest, ExitEndsTheProcessWithItsCode) {
  WriteApp("<html><head><script>external.QORHSExit(7, 1); external.QORHSSetExitCode(99); window.close();"
           "</script></head></html>");
  std::string out;
  EXPECT_EQ(Run("", &out), 7) << out;
}

// The running container reads its own build stamp: version 3.7.132 and the
// build time. The page ends the process with the build number.
TEST_F(QorhsRunTest, BuildInformationOfTheRunningContainer) {
  WriteApp(
      "<html><head><script>\n"
      "var a = new VBArray(external.QORHSGetInfo('C:" + dir_ + "/hello')).toArray();\n"
      "var b = new VBArray(external.QORHSGetInfo('C:" + dir_ + "/Loader.def')).toArray();\n"
      "var ok = a.length == 10 && a[0] == 0 && a[1] == 3 && a[2] == 7 && a[6] >= 2024 && b.join() == '2';\n"
      "external.QORHSExit(ok ? a[3] : 1);\n"
      "</script></head></html>");
  std::string out;
  EXPECT_EQ(Run("", &out), 132) << out << ReadFile(dir_ + "/hello.log");
}

// Instance ids between processes: the first claims an id and answers
// commands; a second program finds it by the id, reads its identity, sends it
// commands (one without waiting, delivered all the same), broadcasts a
// notification that reaches it and cannot claim the id; once the first is
// killed the id is free.
TEST_F(QorhsRunTest, InstanceIdsBetweenProcesses) {
  WriteApp(
      "<html><head><script>\n"
      "var r = new VBArray(external.QORHSCreateID('shared')).toArray();\n"
      "var seen = '';\n"
      "window.QOROnQORHSBroadcastNotification = function (a, b) { seen += 'b' + a + ':' + b + ';'; };\n"
      "external.QOROnQORHSMessage = function (n, m) {\n"
      "  if (n == 3) return 's' + seen;\n"
      "  if (n == 4) { seen += 'n4;'; return 0; }\n"
      "  return n == 1 ? 5 : 'ok'; };\n"
      "external.QORHSSetExitCode(r[0] == 0 ? 30 : 31);\n"
      "setTimeout(function () { window.close(); }, 25000);\n"
      "</script></head></html>");
  // Its version text names a language and, after that, a version name.
  WriteFile(dir_ + "/Loader.def", std::string(kLoaderDef) + "\tversion: 2.1.7 pt-BR Beta 3\n");
  // The first instance runs as the process itself, so that it can be killed.
  const std::string first = "cd '" + dir_ + "' && XDG_RUNTIME_DIR='" + dir_ + "' exec ./hello > first.txt 2>&1";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", first.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = ReadFile(dir_ + "/hello.log").find("QORHSCreateId: [OK]") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(up) << ReadFile(dir_ + "/hello.log");
  // A second program (another name, so no hand-off) in a folder of its own.
  const std::string peer = dir_ + "/peer";
  ASSERT_EQ(mkdir(peer.c_str(), 0700), 0);
  ASSERT_TRUE(qorhs::testing::PlaceProgram(binary_, peer + "/other"));
  WriteFile(peer + "/other.def", "log\n\tenable: Yes\n\tname: \"other.log\"\napplication\n\tname: Other\n\tid: 2\n");
  WriteFile(peer + "/Loader.def", "application\n\tname: Other\n\tid: 2\n");
  const std::string peerPage =
      "<html><head><script>\n"
      "function A(x) { return new VBArray(x).toArray(); }\n"
      "var r = [];\n"
      "r.push(A(external.QORHSCreateID('shared')).join());\n"
      "var f = A(external.QORHSGetID('shared', 0));\n"
      "r.push(f[0], f.length, f[2], f[3], f[4], f[5], f[9], f[11]);\n"
      "r.push(A(external.QORHSSendMessage(f[1], 1, 'x', 5000, 1)).join());\n"
      "r.push(A(external.QORHSSendMessage(f[1], 2, 'y', 5000, 1)).join());\n"
      "r.push(A(external.QORHSSendMessage(f[1], -1, 'y', 5000, 1)).join());\n"
      "r.push(A(external.QORHSSendMessage(f[1], 4, 'late', 5000, 0))[0]);\n"
      "external.QORHSBroadcastNotification(11, 22);\n"
      "var got = '';\n"
      "for (var i = 0; i < 500 && (got.indexOf('b11:22;') < 0 || got.indexOf('n4;') < 0); i++)\n"
      "  got = String(A(external.QORHSSendMessage(f[1], 3, '', 5000, 1))[1]);\n"
      "r.push(got.indexOf('b11:22;') >= 0, got.indexOf('n4;') >= 0);\n"
      "r.push(external.QORHSCloseID(f[1]), A(external.QORHSCreateID('shared')).join());\n"
      "r.push(A(external.QORHSGetID('nobody', 0)).join());\n"
      "external.QOROutputToConsole('peer: ' + r.join('|'));\n"
      "external.QORHSExit(r.join('|') == '105|0|12|1|Hello|2.1.7|Beta 3|3.7.132|2.5.0|0,5|0,ok|2|0|true|true|0|105|2' ? 40 : 41);\n"
      "</script></head></html>";
  WriteFile(peer + "/Loader.html", peerPage);
  const std::string second = "cd '" + peer + "' && env -u QORHS_BOX_ANSWERS XDG_RUNTIME_DIR='" + dir_ +
                             "' timeout 30 ./other > out.txt 2>&1";
  int status = std::system(second.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 40)
      << ReadFile(peer + "/out.txt") << ReadFile(peer + "/other.log") << ReadFile(dir_ + "/hello.log");
  // Killed without a chance to clean up: the id is free again.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  WriteFile(peer + "/Loader.html",
            "<html><head><script>\n"
            "external.QORHSExit(new VBArray(external.QORHSCreateID('shared')).toArray()[0] == 0 ? 42 : 43);\n"
            "</script></head></html>");
  status = std::system(second.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << ReadFile(peer + "/out.txt");
}

// A page with a syntax error: the error is logged with its text enciphered and
// reported in the QORHS.0017 box; the page's other script still runs.
TEST_F(QorhsRunTest, ScriptErrorIsLoggedReportedAndTheRunGoesOn) {
  WriteApp(
      "<html><head><script>var broken = ;</script>"
      "<script>external.QORHSSetExitCode(6); window.close();</script></head></html>");
  std::string out;
  EXPECT_EQ(Run("", &out), 6) << out;
  EXPECT_NE(out.find("QORHS.0017"), std::string::npos) << out;
  std::string log = ReadFile(dir_ + "/hello.log");
  size_t at = log.find("*** ScriptError: Linha: 1");
  ASSERT_NE(at, std::string::npos) << log;
  size_t urlAt = log.find("URL: ", at);
  ASSERT_NE(urlAt, std::string::npos) << log;
  std::string detail = log.substr(at, log.find("\r\n", urlAt) - at);
  EXPECT_EQ(detail.find("Loader.html"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("SyntaxError"), std::string::npos) << detail;
  EXPECT_LT(at, log.find("QORHSError: Description: \"\", Code: 80000017"));
}

// A browser component older than 5.50 stops the start (QORHS.0005); a newer
// one, or none recorded, lets it run.
TEST_F(QorhsRunTest, BrowserVersionIsCheckedAtStart) {
  struct Case {
    const char* version;  // null: no value recorded
    int code;
  } cases[] = {{"4.0.2600.0", 5}, {"5.0.3700.1", 5}, {"5.50.4134.100", 8}, {"11.0.9600.0", 8}, {nullptr, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version != nullptr ? c.version : "none");
    const std::string registry = dir_ + "/registry.sqlite";
    std::remove(registry.c_str());
    if (c.version != nullptr) {
      plat::testing::ScopedRegistry store(registry);
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      ASSERT_EQ(RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.version),
                               static_cast<DWORD>(std::strlen(c.version) + 1)),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    WriteApp(Page(8));
    std::string out;
    EXPECT_EQ(RunWith("env QORHS_REGISTRY='" + registry + "' ./hello", "", &out), c.code) << out;
    EXPECT_EQ(out.find("QORHS.0005") != std::string::npos, c.code == 5) << out;
  }
}

TEST_F(QorhsRunTest, StartupFailuresShowTheirCodeAndEnd) {
  struct Case {
    const char* what;
    const char* code;
    void (*prepare)(const std::string& dir);
  } cases[] = {
      {"no loader definitions", "QORHS.0019",
       [](const std::string& d) { std::remove((d + "/Loader.def").c_str()); }},
      {"log path is a folder", "QORHS.0006", [](const std::string& d) { mkdir((d + "/hello.log").c_str(), 0700); }},
      {"foreign file where the log goes is not truncated", "QORHS.0006",
       [](const std::string& d) { WriteFile(d + "/hello.log", "precious data\n"); }},
      {"loader file missing", "QORHS.0001", [](const std::string& d) { std::remove((d + "/Loader.html").c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cmd = "rm -rf '" + dir_ + "/hello.log'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    WriteApp(Page(3));
    c.prepare(dir_);
    std::string out;
    EXPECT_EQ(Run("", &out), std::stoi(c.code + 6, nullptr, 16)) << out;  // the error's code (low byte)
    EXPECT_NE(out.find(std::string("Código: ") + c.code), std::string::npos) << out;
    EXPECT_NE(out.find("[MessageBox type=00001010"), std::string::npos) << out;  // MB_ICONHAND | MB_SYSTEMMODAL
  }
}

TEST_F(QorhsRunTest, ForeignLogFileKeepsItsContent) {
  WriteApp(Page(0));
  WriteFile(dir_ + "/hello.log", "precious data\n");
  std::string out;
  Run("", &out);
  EXPECT_EQ(ReadFile(dir_ + "/hello.log"), "precious data\n");
}

TEST_F(QorhsRunTest, SecondInstanceHandsOffAndExitsZero) {
  // The first instance claims the instance name as its id and accepts the
  // command line handed to it (0x2002); its exit code tells whether the text
  // came whole. It stays until the test has made the file "done" (or 50 s
  // have passed), however slowly the second one starts.
  std::string done = "C:" + dir_ + "/done";
  for (char& c : done) c = c == '/' ? '\\' : c;
  std::string escaped;
  for (char c : done) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  WriteApp("<html><head><script>external.QORHSSetExitCode(9); "
           "var r = new VBArray(external.QORHSCreateID('handoff')).toArray(); "
           "external.QOROnQORHSInstanceMsg = function (line) { "
           "external.QORHSSetExitCode(r[0] == 0 && line == 'C:\\\\docs\\\\a b.txt' ? 4 : 8); return 0x2002; }; "
           "var waited = 0; "
           "var t = setInterval(function () { waited += 100; if (external.QORIsFSFile('" + escaped +
           "') == 0 || waited >= 50000) { clearInterval(t); window.close(); } }, 100);</script></head></html>");
  std::string first = "cd '" + dir_ + "' && XDG_RUNTIME_DIR='" + dir_ + "' timeout 60 ./hello 'id(handoff)' > first.txt 2>&1";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", first.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait for the first instance's log to show it is up.
  for (int i = 0; i < 600; ++i) {
    if (ReadFile(dir_ + "/hello.log").find("QORHSCreateId: [OK]") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string out;
  WriteFile(dir_ + "/second.def", "log\n\tenable: Yes\n\tname: \"second.log\"\n");
  EXPECT_EQ(Run("'id(handoff)' 'opt(noloader)' 'def(second.def)' 'C:\\docs\\a b.txt'", &out), 0) << out;
  EXPECT_NE(ReadFile(dir_ + "/second.log").find("HandOffToRunningInstance: handed over"), std::string::npos)
      << ReadFile(dir_ + "/second.log");
  WriteFile(dir_ + "/done", "");
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // The first instance got the line whole and runs on to its own end.
  EXPECT_EQ(WEXITSTATUS(status), 4) << ReadFile(dir_ + "/hello.log");
  EXPECT_NE(ReadFile(dir_ + "/hello.log").find("QORHSInstanceReceiveCommand: [LEAVE] Id: -2"), std::string::npos)
      << ReadFile(dir_ + "/hello.log");
}

// With restart the second instance waits for the first one to close (found
// through the desktop bus each second) and then starts as the instance itself.
TEST_F(QorhsRunTest, RestartWaitsForTheRunningInstanceToClose) {
  std::string release = "C:" + dir_ + "/release";
  for (char& c : release) c = c == '/' ? '\\' : c;
  std::string escaped;
  for (char c : release) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  WriteApp("<html><head><script>external.QORHSSetExitCode(4); "
           "external.QORHSCreateID('restarting'); "
           "var t = setInterval(function () { if (external.QORIsFSFile('" + escaped +
           "') == 0) { clearInterval(t); window.close(); } }, 100);</script></head></html>");
  std::string first =
      "cd '" + dir_ + "' && XDG_RUNTIME_DIR='" + dir_ + "' timeout 60 ./hello 'id(restarting)' > first.txt 2>&1";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", first.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 600; ++i) {
    if (ReadFile(dir_ + "/hello.log").find("QORHSCreateId: [OK]") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string peer = dir_ + "/peer";
  ASSERT_EQ(mkdir(peer.c_str(), 0700), 0);
  ASSERT_TRUE(qorhs::testing::PlaceProgram(binary_, peer + "/other"));
  WriteFile(peer + "/other.def", "log\n\tenable: Yes\n\tname: \"other.log\"\n");
  WriteFile(peer + "/Loader.def", kLoaderDef);
  WriteFile(peer + "/Loader.html", "<html><head><script>external.QORHSExit(42);</script></head></html>");
  const std::string second = "cd '" + peer + "' && env -u QORHS_BOX_ANSWERS XDG_RUNTIME_DIR='" + dir_ +
                             "' timeout 60 ./other 'id(restarting)' 'restart(true)' > out.txt 2>&1";
  auto run = std::async(std::launch::async, [&] { return std::system(second.c_str()); });
  // Once the second one waits, the first one closes.
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    waiting = ReadFile(peer + "/other.log").find("restart - waiting for") != std::string::npos;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(waiting) << ReadFile(peer + "/other.log");
  WriteFile(dir_ + "/release", "");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << ReadFile(dir_ + "/hello.log");
  status = run.get();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << ReadFile(peer + "/out.txt") << ReadFile(peer + "/other.log");
  EXPECT_EQ(ReadFile(peer + "/other.log").find("handed over"), std::string::npos) << ReadFile(peer + "/other.log");
}

TEST_F(QorhsRunTest, PackageBesideTheExecutableIsMountedAndLoaded) {
  WriteFile(dir_ + "/hello.def", kProcessDef);
  std::string pkg = dir_ + "/hello.pkg";
  QORPackageFile* p = QORPackageCreate(QORPKG_TAGGED, pkg.c_str(), QORPKG_TYPE_MULTIPLE, "");
  ASSERT_NE(p, nullptr);
  std::strcpy(p->custom, "hello.app");
  std::string page = Page(6);
  ASSERT_TRUE(QORPackageAddData(p, "\\Loader.html", "1", page.data(), static_cast<DWORD>(page.size())));
  ASSERT_TRUE(QORPackageAddData(p, "\\Loader.def", "1", kLoaderDef, static_cast<DWORD>(std::strlen(kLoaderDef))));
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  std::string out;
  EXPECT_EQ(Run("", &out), 6) << out << ReadFile(dir_ + "/hello.log");
  std::string log = ReadFile(dir_ + "/hello.log");
  EXPECT_NE(log.find("QORHSAdjustLoader: Adjusted to"), std::string::npos) << log;
  EXPECT_NE(log.find("QORCVFS"), std::string::npos) << log;
  EXPECT_NE(log.find("IPCPipeServer: serving \"hello.app\""), std::string::npos) << log;
}

// A package of Page(exitCode) and the loader definitions; flags add
// QORPKG_COMPRESS or QORPKG_ENCRYPT (enciphered with password).
void WritePackage(const std::string& path, DWORD flags, int exitCode, const char* password = nullptr) {
  static const char* t_password = nullptr;
  t_password = password;
  SetPackagePasswordSource(password != nullptr ? +[]() -> const char* { return t_password; } : nullptr);
  QORPackageFile* p = QORPackageCreate(QORPKG_TAGGED | flags, path.c_str(), QORPKG_TYPE_MULTIPLE, "");
  ASSERT_NE(p, nullptr);
  std::strcpy(p->custom, "hello.app");
  std::string page = Page(exitCode);
  ASSERT_TRUE(QORPackageAddData(p, "\\Loader.html", "1", page.data(), static_cast<DWORD>(page.size())));
  ASSERT_TRUE(QORPackageAddData(p, "\\Loader.def", "1", kLoaderDef, static_cast<DWORD>(std::strlen(kLoaderDef))));
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  SetPackagePasswordSource(nullptr);
}

// Every path the traced run opened for writing, created, renamed or removed.
std::vector<std::string> WrittenPaths(const std::string& trace) {
  std::vector<std::string> paths;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("= -1") != std::string::npos) continue;
    bool writes = line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
                  line.find("O_CREAT") != std::string::npos || line.find("mkdir") != std::string::npos ||
                  line.find("rename") != std::string::npos || line.find("unlink") != std::string::npos;
    size_t q = line.find('"');
    if (!writes || q == std::string::npos) continue;
    paths.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
  }
  return paths;
}

TEST_F(QorhsRunTest, BadInputsGiveAClearMessageAnErrorCodeAndWriteNothingOutside) {
  const bool traced = std::system("command -v strace > /dev/null 2>&1") == 0;
  struct Case {
    const char* what;
    std::string args;
    void (*prepare)(const std::string& dir);
    const char* message;  // in the output
  } cases[] = {
      {"package file missing", "missing.pkg", [](const std::string&) {}, "Pacote inválido (file not found)"},
      {"package is a FIFO", "fifo.pkg", [](const std::string& d) { mkfifo((d + "/fifo.pkg").c_str(), 0600); },
       "Pacote inválido (not a regular file)"},
      {"package is a folder", "dir.pkg", [](const std::string& d) { mkdir((d + "/dir.pkg").c_str(), 0700); },
       "Pacote inválido (not a regular file)"},
      {"not a package", "junk.pkg", [](const std::string& d) { WriteFile(d + "/junk.pkg", std::string(600, 'x')); },
       "Pacote inválido (not a package (bad header))"},
      {"truncated package", "cut.pkg",
       [](const std::string& d) {
         WritePackage(d + "/cut.pkg", QORPKG_COMPRESS, 0);
         std::string data = ReadFile(d + "/cut.pkg");
         WriteFile(d + "/cut.pkg", data.substr(0, data.size() - 20));
       },
       "Pacote inválido (contents damaged or truncated)"},
      {"bit-flipped package", "flip.pkg",
       [](const std::string& d) {
         WritePackage(d + "/flip.pkg", QORPKG_COMPRESS, 0);
         std::string data = ReadFile(d + "/flip.pkg");
         data[data.size() - 30] = static_cast<char>(data[data.size() - 30] ^ 0x10);
         WriteFile(d + "/flip.pkg", data);
       },
       "Pacote inválido (contents damaged or truncated)"},
      {"enciphered package, wrong password", "",
       [](const std::string& d) {
         WritePackage(d + "/hello.pkg", QORPKG_ENCRYPT, 0, "right one");
         WriteFile(d + "/hello.def", std::string(kProcessDef) + "package\n\tpassword: wrong one\n");
       },
       "Pacote inválido (wrong password)"},
      {"plain package while a password is set", "",
       [](const std::string& d) {
         WritePackage(d + "/hello.pkg", 0, 0);
         WriteFile(d + "/hello.def", std::string(kProcessDef) + "package\n\tpassword: secret\n");
       },
       "Pacote sem criptografia recusado"},
      {"package named in host form, missing", "", [](const std::string&) {}, "Pacote inválido (file not found)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cmd = "rm -rf '" + dir_ + "'/*.pkg '" + dir_ + "'/*.log '" + dir_ + "/hello.def'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    WriteFile(dir_ + "/hello.def", kProcessDef);
    c.prepare(dir_);
    if (c.args.empty() && std::string(c.what).find("host form") != std::string::npos) c.args = dir_ + "/nothere.pkg";
    std::string args = c.args;
    if (traced) {
      args = "-f -qq -e trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat -o '" + dir_ +
             "/trace.txt' ./hello " + args;
    }
    std::string out;
    int code = traced ? RunWith("strace", args, &out) : Run(args, &out);
    EXPECT_EQ(code, 0x16) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("Código: QORHS.0016"), std::string::npos) << out;
    if (traced) {
      for (const std::string& path : WrittenPaths(ReadFile(dir_ + "/trace.txt"))) {
        EXPECT_TRUE(path.rfind(dir_ + "/", 0) == 0 || path.rfind("/dev/", 0) == 0) << path;
      }
    }
  }
}

TEST_F(QorhsRunTest, EncipheredPackageOpensWithTheSettingsPassword) {
  WritePackage(dir_ + "/hello.pkg", QORPKG_ENCRYPT | QORPKG_COMPRESS, 7, "right one");
  WriteFile(dir_ + "/hello.def", std::string(kProcessDef) + "package\n\tpassword: right one\n");
  std::string out;
  EXPECT_EQ(Run("", &out), 7) << out << ReadFile(dir_ + "/hello.log");
  EXPECT_EQ(ReadFile(dir_ + "/hello.log").find("right one"), std::string::npos);  // never logged
}

TEST_F(QorhsRunTest, PackageAndSettingsGivenInHostForm) {
  WritePackage(dir_ + "/other.pkg", 0, 8);
  WriteFile(dir_ + "/alt.def", "log\n\tenable: Yes\n\tname: \"alt.log\"\n");
  std::string out;
  EXPECT_EQ(Run("'" + dir_ + "/other.pkg' 'def(" + dir_ + "/alt.def)'", &out), 8) << out;
  EXPECT_NE(ReadFile(dir_ + "/alt.log").find("other.pkg"), std::string::npos) << ReadFile(dir_ + "/alt.log");
}

TEST_F(QorhsRunTest, BrokenSettingsAreReportedAndWhatParsedIsUsed) {
  WriteApp(Page(2));
  // The log section parses; the import after it fails.
  WriteFile(dir_ + "/hello.def", "log\n\tenable: Yes\n\tname: \"kept.log\"\n@import nothere.def\n");
  std::string out;
  EXPECT_EQ(Run("", &out), 2) << out;
  EXPECT_NE(out.find("is broken"), std::string::npos) << out;
  std::string log = ReadFile(dir_ + "/kept.log");
  EXPECT_NE(log.find("is broken"), std::string::npos) << log;
}

TEST_F(QorhsRunTest, DamagedResourcesAreLoggedAndTheRunGoesOn) {
  WriteApp(Page(9));
  // One byte inside the appended resources (before the 48-byte trailer).
  // The test writes into the program, so it takes a copy of its own.
  ASSERT_TRUE(qorhs::testing::PlaceProgramCopy(binary_, dir_ + "/hello"));
  std::string exe = ReadFile(dir_ + "/hello");
  ASSERT_GT(exe.size(), 200u);
  exe[exe.size() - 60] = static_cast<char>(exe[exe.size() - 60] ^ 0x01);
  WriteFile(dir_ + "/hello", exe);
  ASSERT_EQ(chmod((dir_ + "/hello").c_str(), 0755), 0);
  std::string out;
  EXPECT_EQ(Run("", &out), 9) << out;
  std::string log = ReadFile(dir_ + "/hello.log");
  EXPECT_NE(log.find("resources are damaged (blob checksum mismatch)"), std::string::npos) << log;
}

TEST_F(QorhsRunTest, SettingsAndOptionsTakeEffect) {
  struct Case {
    const char* what;
    std::string def;          // hello.def
    std::string args;
    const char* logFile;      // the log that must exist (null: none at all)
    const char* inLog;        // a line it must hold
  } cases[] = {
      {"log max size is read", "log\n\tenable: Yes\n\tname: \"hello.log\"\n\tmax size: 3000\n", "", "hello.log",
       "Log Size Limit: 3000 Bytes"},
      {"id option names the instance", kProcessDef, "'id(chosen.instance)'", "hello.log",
       "IPCPipeServer: serving \"chosen.instance\""},
      {"log.enable No wins over the option", "log\n\tenable: No\n", "'log(opt.log)'", nullptr, nullptr},
      {"log.name replaces the option's name", "log\n\tname: \"named.log\"\n", "'log(opt.log)'", "named.log",
       "QORHSInitialize"},
      {"the option alone turns the log on", "application\n\tname: Hello\n", "'log(opt.log)'", "opt.log",
       "QORHSInitialize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cmd = "rm -f '" + dir_ + "'/*.log";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    WriteApp(Page(4));
    WriteFile(dir_ + "/hello.def", c.def);
    std::string out;
    EXPECT_EQ(Run(c.args, &out), 4) << out;
    std::string logs = "cd '" + dir_ + "' && ls *.log > logs.txt 2>/dev/null";
    (void)std::system(logs.c_str());
    std::string listed = ReadFile(dir_ + "/logs.txt");
    if (c.logFile == nullptr) {
      EXPECT_EQ(listed, "");
      continue;
    }
    EXPECT_EQ(listed, std::string(c.logFile) + "\n");
    std::string log = ReadFile(dir_ + "/" + c.logFile);
    EXPECT_NE(log.find(c.inLog), std::string::npos) << log;
  }
}

TEST_F(QorhsRunTest, LogRestartsAtItsSizeLimit) {
  WriteApp(Page(0));
  WriteFile(dir_ + "/hello.def", "log\n\tenable: Yes\n\tname: \"hello.log\"\n\tmax size: 1500\n");
  std::string out;
  // A long command line is logged more than once: the log outgrows 1500 bytes.
  Run("'opt(noloader)' 'C:\\" + std::string(900, 'a') + ".html'", &out);
  std::string log = ReadFile(dir_ + "/hello.log");
  EXPECT_LT(log.size(), 1500u) << log;  // unlimited, this run writes over 2000 bytes
  EXPECT_NE(log.find("[CLOSED]"), std::string::npos) << log;
}

TEST_F(QorhsRunTest, LoaderPathExpandsEnvironmentStrings) {
  WriteFile(dir_ + "/hello.def", kProcessDef);
  ASSERT_EQ(mkdir((dir_ + "/app").c_str(), 0700), 0);
  WriteFile(dir_ + "/app/Loader.def", kLoaderDef);
  WriteFile(dir_ + "/app/Loader.html", Page(12));
  std::string out;
  EXPECT_EQ(RunWith("env QORHS_APP_DIR='" + dir_ + "/app' ./hello", "'%QORHS_APP_DIR%/Loader.html'", &out), 12) << out;
  EXPECT_NE(ReadFile(dir_ + "/hello.log").find("app\\Loader.html\""), std::string::npos) << ReadFile(dir_ + "/hello.log");
}

TEST_F(QorhsRunTest, HelpListsTheOptions) {
  std::string out;
  EXPECT_EQ(Run("--help", &out), 0);
  for (const char* option : {"def(FILE)", "log(FILE)", "id(NAME)", "--version"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option;
  }
}

TEST_F(QorhsRunTest, VersionStillAnswers) {
  std::string out;
  EXPECT_EQ(Run("--version", &out), 0);
  EXPECT_EQ(out.rfind("QORHS ", 0), 0u) << out;
}

// A one-file package holding text, enciphered with the password as its key
// (what the qor: protocol serves as an enciphered page).
void WriteEncipheredPage(const std::string& path, const std::string& text, const char* password) {
  static const char* t_password = nullptr;
  t_password = password;
  SetPackagePasswordSource(+[]() -> const char* { return t_password; });
  QORPackageFile* p = QORPackageCreate(QORPKG_TAGGED | QORPKG_ENCRYPT, path.c_str(), QORPKG_TYPE_SINGLE, "");
  ASSERT_NE(p, nullptr);
  std::strcpy(p->custom, "page");
  ASSERT_TRUE(QORPackageWriteFile(static_cast<DWORD>(text.size()), p, text.data()));
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  SetPackagePasswordSource(nullptr);
}

// With a package password the loader must be an enciphered package: a plain
// page ends the start with 0x80000001, an enciphered one runs.
TEST_F(QorhsRunTest, LoaderUnderAPackagePasswordMustBeEnciphered) {
  const std::string def = std::string(kProcessDef) + "package\n\tpassword: secret\n";
  const struct {
    const char* what;
    bool enciphered;
    const char* password;
    int code;
  } cases[] = {
      {"plain loader, password set", false, "secret", 1},
      {"enciphered loader, password set", true, "secret", 7},
      {"plain loader, no password", false, nullptr, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteApp(Page(7));
    if (c.password != nullptr) WriteFile(dir_ + "/hello.def", def);
    if (c.enciphered) WriteEncipheredPage(dir_ + "/Loader.html", Page(7), c.password);
    std::string out;
    EXPECT_EQ(Run("", &out), c.code) << out << ReadFile(dir_ + "/hello.log");
    EXPECT_EQ(out.find("QORHS.0001") != std::string::npos, c.code == 1) << out;
  }
}

// Under a package password a plain page outside the application is served
// only once the application put it on the safe-URL list.
TEST_F(QorhsRunTest, SafePagesAreServedUnderThePackagePassword) {
  for (const bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "registered" : "not registered");
    WriteApp("");
    WriteFile(dir_ + "/hello.def", std::string(kProcessDef) + "package\n\tpassword: secret\n");
    const std::string safe = "C:" + dir_ + "/safe.html";
    WriteFile(dir_ + "/safe.html", "<html><head><script>external.QORHSExit(9);</script></head></html>");
    const std::string loader =
        "<html><head><script>\n"
        "function start() {\n" +
        std::string(registered ? "  external.QORHSRegisterSafeURL('" + safe + "', true);\n" : "") +
        "  external.QORNewWindow(null, '" + safe + "', 'Safe', -1, -1, 300, 200, 0, null, '', '', 0, '');\n"
        "  setTimeout(function () { external.QORHSExit(4); }, 3000);\n"
        "}\n"
        "</script></head><body onload=\"start()\"></body></html>";
    WriteEncipheredPage(dir_ + "/Loader.html", loader, "secret");
    std::string out;
    EXPECT_EQ(Run("", &out), registered ? 9 : 4) << out << ReadFile(dir_ + "/hello.log");
  }
}

// Two containers opened without names have ids of their own: an access
// token made for one is refused by the other, and a token naming "" by both.
TEST_F(QorhsRunTest, UnnamedContainersHaveTheirOwnIds) {
  WriteApp(
      "<html><head><script>\n"
      "function open() {\n"
      "  return new VBArray(external.QORNewWindow(null, 'about:blank', 'W', -1, -1, 300, 200, 0, null, '', '', 0,\n"
      "                                          '')).toArray()[1];\n"
      "}\n"
      "function start() {\n"
      "  var a = open(), b = open();\n"
      "  var id = /^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$/;\n"
      "  var forA = a.CreateAccessToken('', 1, a.Name), forNone = a.CreateAccessToken('', 2, '');\n"
      "  external.QOROutputToConsole('ids ' + id.test(a.Name) + ' ' + id.test(b.Name) + ' ' + (a.Name != b.Name));\n"
      "  external.QOROutputToConsole('tokens ' + b.SetAccessToken(forA, true) + ' ' + a.SetAccessToken(forA, true) +\n"
      "                              ' ' + a.SetAccessToken(forNone, true) + ' ' + b.SetAccessToken(forNone, true));\n"
      "  external.QORHSExit(3);\n"
      "}\n"
      "</script></head><body onload=\"start()\"></body></html>");
  std::string out;
  EXPECT_EQ(Run("", &out), 3) << out << ReadFile(dir_ + "/hello.log");
  EXPECT_NE(out.find("ids true true true"), std::string::npos) << out;
  EXPECT_NE(out.find("tokens 2 0 2 2"), std::string::npos) << out;
}

// Containers are numbered in the order they are made: the loader's, the
// application's first, answers Id 1 and the windows it opens 2 and 3. The
// loader's container id is a GUID text of its own: a token made for it is
// granted, one made for an empty id is refused.
TEST_F(QorhsRunTest, FirstContainerIsOneAndHasAContainerIdOfItsOwn) {
  WriteApp(
      "<html><head><script>\n"
      "function open() {\n"
      "  return new VBArray(external.QORNewWindow(null, 'about:blank', 'W', -1, -1, 300, 200, 0, null, '', '', 0,\n"
      "                                          '')).toArray()[1];\n"
      "}\n"
      "function start() {\n"
      "  var me = new VBArray(external.QORGetWindow()).toArray()[1];\n"
      "  var a = open(), b = open();\n"
      "  var id = /^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$/;\n"
      "  external.QOROutputToConsole('numbers ' + me.Id + ' ' + a.Id + ' ' + b.Id);\n"
      "  external.QOROutputToConsole('loader id ' + id.test(me.Name) + ' ' + (me.Name != a.Name));\n"
      "  external.QOROutputToConsole('tokens ' + me.SetAccessToken(me.CreateAccessToken('', 1, me.Name), true) +\n"
      "                              ' ' + me.SetAccessToken(me.CreateAccessToken('', 2, ''), true));\n"
      "  external.QORHSExit(3);\n"
      "}\n"
      "</script></head><body onload=\"start()\"></body></html>");
  std::string out;
  EXPECT_EQ(Run("", &out), 3) << out << ReadFile(dir_ + "/hello.log");
  EXPECT_NE(out.find("numbers 1 2 3"), std::string::npos) << out;
  EXPECT_NE(out.find("loader id true true"), std::string::npos) << out;
  EXPECT_NE(out.find("tokens 0 2"), std::string::npos) << out;
}

// The settings' "monitor hosts" are what a host monitor made without a host
// watches: with 127.0.0.1 first among them the page hears that the
// connection is there. Without the setting it watches the built-in list,
// whose first host, a public web site, cannot be reached from a network
// namespace of its own: the page hears nothing and the log names the host.
TEST_F(QorhsRunTest, HostMonitorWithoutAHostWatchesTheSettingsHosts) {
  WriteApp(
      "<html><QOR:Initialize /><head><script>\n"
      "var m = new QORHostMonitor();\n"
      "function done(what) { external.QOROutputToConsole('monitor ' + what); m.Finalize(); external.QORHSExit(3); }\n"
      "m.OnConnectionAvaliable = function () { done('available'); };\n"
      "m.OnConnectionUnavaliable = function () { done('unavailable'); };\n"
      "m.Start();\n"
      "setTimeout(function () { done('silent'); }, 5000);\n"
      "</script></head></html>");
  struct Case {
    const char* settings;
    const char* heard;
  };
  for (const Case& c : {Case{"network\n\tmonitor hosts: 127.0.0.1, gateway.invalid\n", "monitor available"},
                        Case{"", "monitor silent"}}) {
    SCOPED_TRACE(c.settings);
    WriteFile(dir_ + "/Loader.def", std::string(kLoaderDef) + c.settings);
    std::remove((dir_ + "/hello.log").c_str());
    std::string out;
    if (*c.settings != 0) {
      EXPECT_EQ(Run("", &out), 3) << out << ReadFile(dir_ + "/hello.log");
    } else {
      QORHS_NEED_PROGRAMS("unshare");
      // No route and no name server: every probe fails at once.
      EXPECT_EQ(RunWith("unshare -rn env QORHS_DNS_SERVER=127.0.0.1:53 ./hello", "", &out), 3)
          << out << ReadFile(dir_ + "/hello.log");
      EXPECT_NE(ReadFile(dir_ + "/hello.log").find("to host \"www.wikipedia.org\""), std::string::npos)
          << ReadFile(dir_ + "/hello.log");
    }
    EXPECT_NE(out.find(c.heard), std::string::npos) << out;
  }
}

// A UTF-16 page (byte-order mark FF FE) is served whole: the engine reads
// back every character of its non-ASCII text.
TEST_F(QorhsRunTest, Utf16PageIsServedWhole) {
  WriteApp("");
  const std::u16string page =
      u"\xFEFF<html><body><p id=\"t\">Ol\u00E1, a\u00E7\u00E3o \u20AC fim</p><script>"
      u"var t = document.getElementById('t').innerText, codes = [];"
      u"for (var i = 0; i < t.length; ++i) codes.push(t.charCodeAt(i));"
      u"external.QOROutputToConsole('codes ' + codes.join(',')); external.QORHSExit(3);"
      u"</script></body></html>";
  std::string bytes;
  for (char16_t ch : page) {
    bytes.push_back(static_cast<char>(ch & 0xFF));
    bytes.push_back(static_cast<char>(ch >> 8));
  }
  WriteFile(dir_ + "/Loader.html", bytes);
  std::string out;
  EXPECT_EQ(Run("", &out), 3) << out << ReadFile(dir_ + "/hello.log");
  // "Olá, ação € fim"
  EXPECT_NE(out.find("codes 79,108,225,44,32,97,231,227,111,32,8364,32,102,105,109\n"), std::string::npos) << out;
}

// A loopback TCP port that was free a moment ago.
int FreeTcpPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// The HTTP server of page script names the application and its version in
// its answers' Server header, and the application alone in a 404.
TEST_F(QorhsRunTest, HttpServerOfThePageNamesTheApplication) {
  QORHS_NEED_PROGRAMS("curl");
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  WriteApp(
      "<html><QOR:Initialize /><head><script>\n"
      "var s = new QORHTTPServer(" + std::to_string(port) + ");\n"
      "s.OnRequest = function (r) {\n"
      "  if (r.RequestLine.indexOf('/quit') > 0) { setTimeout(function () { external.QORHSExit(3); }, 100); }\n"
      "  if (r.RequestLine.indexOf('/none') > 0) return 'no answer';\n"
      "  return [200, 'hello'];\n"
      "};\n"
      "external.QOROutputToConsole('listening ' + s.StartListener());\n"
      "setTimeout(function () { external.QORHSExit(4); }, 25000);\n"
      "</script></head></html>");
  WriteFile(dir_ + "/Loader.def", std::string(kLoaderDef) + "\tversion: 2.1.7 pt-BR Beta 3\n");
  std::string out;
  auto run = std::async(std::launch::async, [&] { return Run("", &out); });
  const std::string curl = "curl -si --max-time 10 http://127.0.0.1:" + std::to_string(port);
  auto fetch = [&](const std::string& path) {
    std::string text;
    if (FILE* f = popen((curl + path + " 2>/dev/null").c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
      pclose(f);
    }
    return text;
  };
  std::string hello;
  for (int i = 0; i < 200 && hello.empty(); ++i) {
    hello = fetch("/a");
    if (hello.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(hello.find("\r\nServer:Hello 2.1.7\r\n"), std::string::npos) << hello;
  const std::string missing = fetch("/none");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;
  EXPECT_NE(missing.find("\r\nServer: Hello\r\n"), std::string::npos) << missing;
  fetch("/quit");
  EXPECT_EQ(run.get(), 3) << out << ReadFile(dir_ + "/hello.log");
}

// A loopback UDP port that was free a moment ago.
int FreeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Whether the loopback UDP port can be bound now.
bool FreeUdpPortIs(int port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return free;
}

// A DNS server on loopback that answers every query with one response code
// and writes the names asked to a file.
const char kDnsServer[] =
    "import socket, sys\n"
    "port, rcode, names = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind(('127.0.0.1', port))\n"
    "s.settimeout(25)\n"
    "while True:\n"
    "    try:\n"
    "        q, peer = s.recvfrom(512)\n"
    "    except socket.timeout:\n"
    "        break\n"
    "    i, labels = 12, []\n"
    "    while q[i]:\n"
    "        labels.append(q[i + 1:i + 1 + q[i]].decode()); i += 1 + q[i]\n"
    "    with open(names, 'a') as f: f.write('.'.join(labels) + '\\n')\n"
    "    head = q[:2] + bytes([0x81, 0x80 | rcode]) + b'\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00'\n"
    "    s.sendto(head + q[12:i + 5], peer)\n";

// The internet check of page script asks the DNS server for a name under
// the probe domain of the settings, or under a DNS root server's name
// without a "network" section: "no such name" means reachable (0), a
// refusal means not (2).
TEST_F(QorhsRunTest, InternetCheckAsksUnderTheSettingsProbeNameOrARootServers) {
  QORHS_NEED_PROGRAMS("python3");
  WriteFile(dir_ + "/dns.py", kDnsServer);
  const struct {
    int rcode;
    const char* answer;
    const char* settings;
    const char* under;
  } cases[] = {{3, "net 0", "network\n\tdns probe: probe.test\n", ".probe.test"},
               {5, "net 2", "network\n\tdns probe: probe.test\n", ".probe.test"},
               {3, "net 0", "", ".a.root-servers.net"},
               {5, "net 2", "", ".a.root-servers.net"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " " + c.under);
    const int port = FreeUdpPort();
    ASSERT_GT(port, 0);
    std::remove((dir_ + "/names.txt").c_str());
    const std::string script = dir_ + "/dns.py", names = dir_ + "/names.txt", portText = std::to_string(port),
                      rcodeText = std::to_string(c.rcode);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      execlp("python3", "python3", script.c_str(), portText.c_str(), rcodeText.c_str(), names.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once its port is taken.
    for (int i = 0; i < 100 && FreeUdpPortIs(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteApp(
        "<html><QOR:Initialize /><head><script>\n"
        "var m = new QORNetworkMonitor();\n"
        "external.QOROutputToConsole('net ' + m.IsInternetAvailable());\n"
        "external.QORHSExit(3);\n"
        "</script></head></html>");
    WriteFile(dir_ + "/Loader.def", std::string(kLoaderDef) + c.settings);
    std::string out;
    EXPECT_EQ(RunWith("env QORHS_DNS_SERVER=127.0.0.1:" + std::to_string(port) + " ./hello", "", &out), 3)
        << out << ReadFile(dir_ + "/hello.log");
    EXPECT_NE(out.find(c.answer), std::string::npos) << out;
    // The name asked (a refused query may be asked again): a random label, a
    // GUID's 32 hex digits, under the probe name.
    const std::string asked = ReadFile(names);
    const std::string first = asked.substr(0, asked.find('\n'));
    EXPECT_EQ(first.size(), 32u + std::strlen(c.under)) << asked;
    EXPECT_EQ(first.find(c.under), 32u) << asked;
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
  }
}

// Script's QORCreateProfiler("QORHS") reaches the process profiler, which
// has counted since the start: the same profiler each time, already past the
// page's wait; another name gets a new one.
TEST_F(QorhsRunTest, ProcessProfilerIsTheQorhsProfiler) {
  WriteApp(
      "<html><head><script>\n"
      "function A(x) { return new VBArray(x).toArray(); }\n"
      "setTimeout(function () {\n"
      "  var p = A(external.QORCreateProfiler('QORHS')), q = A(external.QORCreateProfiler('QORHS'));\n"
      "  var o = A(external.QORCreateProfiler('other'));\n"
      "  var id = function (h) { return A(external.QORGetIdInfo(h))[2]; };\n"
      "  var age = function (h) { return A(external.QORGetProfilerInfo(h, 0))[1]; };\n"
      "  external.QOROutputToConsole('profiler ' + p[0] + ' ' + (id(p[1]) == id(q[1])) + ' ' + (id(p[1]) != id(o[1])) +\n"
      "      ' ' + (age(p[1]) >= 0.5) + ' ' + (age(o[1]) < 0.5));\n"
      "  external.QORHSExit(3);\n"
      "}, 700);\n"
      "</script></head></html>");
  std::string out;
  EXPECT_EQ(Run("", &out), 3) << out << ReadFile(dir_ + "/hello.log");
  EXPECT_NE(out.find("profiler 0 true true true true"), std::string::npos) << out;
}

// A loader path under the root (one leading backslash) without a package is
// under the executable folder.
TEST_F(QorhsRunTest, LoaderPathUnderTheRootIsUnderTheExecutableFolder) {
  WriteFile(dir_ + "/hello.def", kProcessDef);
  ASSERT_EQ(mkdir((dir_ + "/app").c_str(), 0700), 0);
  WriteFile(dir_ + "/app/Loader.def", kLoaderDef);
  WriteFile(dir_ + "/app/Loader.html", Page(12));
  std::string out;
  EXPECT_EQ(Run("'\\app\\Loader.html'", &out), 12) << out << ReadFile(dir_ + "/hello.log");
}

// A relative loader path given while a package is mounted names a page of
// the package: nothing of that name lies beside the executable.
TEST_F(QorhsRunTest, RelativeLoaderPathIsUnderThePackagesRoot) {
  WriteFile(dir_ + "/hello.def", kProcessDef);
  const std::string pkg = dir_ + "/hello.pkg";
  QORPackageFile* p = QORPackageCreate(QORPKG_TAGGED, pkg.c_str(), QORPKG_TYPE_MULTIPLE, "");
  ASSERT_NE(p, nullptr);
  std::strcpy(p->custom, "hello.app");
  const std::string page = Page(14);
  ASSERT_TRUE(QORPackageAddData(p, "\\main.html", "1", page.data(), static_cast<DWORD>(page.size())));
  ASSERT_TRUE(QORPackageAddData(p, "\\main.def", "1", kLoaderDef, static_cast<DWORD>(std::strlen(kLoaderDef))));
  ASSERT_TRUE(QORPackageClose(p, nullptr, 0));
  QORPackageFile::Delete(p);
  std::string out;
  EXPECT_EQ(Run("main.html", &out), 14) << out << ReadFile(dir_ + "/hello.log");
  const std::string log = ReadFile(dir_ + "/hello.log");
  const size_t adjusted = log.find("QORHSAdjustLoader: Adjusted to");
  ASSERT_NE(adjusted, std::string::npos) << log;
  const std::string line = log.substr(adjusted, log.find('\n', adjusted) - adjusted);
  EXPECT_NE(line.find("main.html"), std::string::npos) << line;
  // Not the executable's folder (the log writes it in its drive form).
  const std::string folder = dir_.substr(dir_.rfind('/') + 1);
  EXPECT_EQ(line.find(folder + "\\main.html"), std::string::npos) << line;
}

// A "QORContainer" element's child starts only after the element heard
// "QOROnInterfaceReady" with its QORContainer object: the handler finds the
// child's document not yet complete, and the child's own script runs after
// it (both note themselves in the process-wide value store).
TEST_F(QorhsRunTest, ChildContainerStartsAfterItsInterfaceIsReady) {
  WriteApp(
      "<html><QOR:Initialize /><body style='margin:0'>\n"
      "<div id=c Method='qor' Loader='C:" + dir_ + "/kid.html'\n"
      "  style='behavior:url(#default#QORContainer);width:100px;height:50px'></div>\n"
      "<script>\n"
      "var g = new QORHSGlobal(); g.order = '';\n"
      "function el(id) { return document.getElementById(id); }\n"
      "el('c').QOROnInterfaceReady = function () {\n"
      "  if (typeof el('c').QORContainer != 'object') { g.order += 'early;'; return; }\n"
      "  g.order += 'ready(' + el('c').QORContainer.QORId.IsDocumentComplete + ');';\n"
      "};\n"
      "setTimeout(function () { external.QOROutputToConsole('order ' + g.order); external.QORHSExit(6); }, 2500);\n"
      "</script></body></html>");
  WriteFile(dir_ + "/kid.html",
            "<html><QOR:Initialize /><body>kid<script>var g = new QORHSGlobal(); g.order += 'kid;';</script>"
            "</body></html>");
  std::string out;
  EXPECT_EQ(Run("", &out), 6) << out << ReadFile(dir_ + "/hello.log");
  // The element's own "QOROnInterfaceReady" from the dummy behaviour on it
  // comes at document ready, before the container's.
  EXPECT_NE(out.find("order early;ready(false);kid;"), std::string::npos) << out;
}

// QORSetContainerSize gives a window's container the size asked for: the
// window around it takes its frame besides (this skinless window has the
// system frame: 3-pixel edges and a 23-pixel caption).
TEST_F(QorhsRunTest, ContainerSizeIsTheSizeOfThePagesWindow) {
  WriteApp("<html><head><script>\n"
           "external.QORNewWindow(null, 'C:" + dir_ + "/sized.html', 'W', -1, -1, 300, 200, 0, null, '', '', 0, '');\n"
           "</script></head></html>");
  WriteFile(dir_ + "/sized.html",
            "<html><body style='margin:0'><script>\n"
            "var code = -1;\n"
            "setTimeout(function () { code = external.QORSetContainerSize(external, 320, 240); }, 300);\n"
            "setTimeout(function () {\n"
            "  var r = new VBArray(external.QORGetWindowRect(external)).toArray();\n"
            "  external.QOROutputToConsole('size ' + code + ' ' + document.documentElement.clientWidth + 'x' +\n"
            "                              document.documentElement.clientHeight + ' window ' + (r[3] - r[1]) + 'x' + (r[4] - r[2]));\n"
            "  external.QORHSExit(6);\n"
            "}, 800);\n"
            "</script></body></html>");
  std::string out;
  EXPECT_EQ(Run("", &out), 6) << out << ReadFile(dir_ + "/hello.log");
  EXPECT_NE(out.find("size 0 320x240 window 326x269"), std::string::npos) << out;
}

}  // namespace
