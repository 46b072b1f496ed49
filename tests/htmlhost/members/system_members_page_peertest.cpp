// The process, environment and device members of the system group as page
// script of a real container uses them, against helper processes and the
// system's own tools (ps, getent, python3).
#include <plat/testing/sysrec.h>
#include "tests/htmlhost/container_fixture.h"

#include "core/sysprobe.h"
#include "script/qorhs_system.h"

#include "testing/child_process.h"
#include "testing/needs.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace {
namespace system_members_page_test {

// A helper program under a name of its own (a copy of sleep) that waits the
// given seconds; killed and reaped at the end.
class Helper {
 public:
  // Failures of the copy and the permission change go into ec and are not checked here. They show
  // up as a failed spawn, which leaves pid_ at -1, so a test has to assert pid() > 0 before using
  // it.
  Helper(const std::string& dir, const std::string& name, const char* seconds) {
    path_ = dir + "/" + name;
    std::error_code ec;
    std::filesystem::copy_file("/bin/sleep", path_, ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    // The argument strings are named locals because argv needs writable char pointers that stay
    // valid through the spawn call.
    std::string arg0 = path_, arg1 = seconds;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Helper() {
    // The guard matters because kill(-1, ...) would signal every process the test may signal, not
    // just a helper that failed to start.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // SIGKILL alone would leave a zombie that still holds the pid; the wait releases it.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// Splits on any whitespace, so it reads both the one-per-line output of ps and the space-joined
// ids a page produces. Order and repeats are lost, and empty text gives an empty set.
std::set<std::string> Pids(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.insert(word);
  return out;
}

class SystemMembersPageTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    QORHSInstallSystemMembers();
  }
  // Runs body as page script and returns what it pushed onto r, joined with ';'. items() turns an
  // undefined result into an empty array, so a length of 0 means the member returned no array or
  // an empty one. num() reports a thrown error by its number, such as -2147352562 (0x8002000E, a
  // bad parameter count). Pushed values must not contain ';' where the caller splits the trace.
  std::string RunPage(const std::string& body) {
    HWND w = Open(
        "<html><script>\n"
        "function items(a) { return a === undefined ? [] : new VBArray(a).toArray(); }\n"
        "function num(f) { try { f(); return 'ok'; } catch (e) { return String(e.number); } }\n"
        "var r = [];\n" +
        body +
        "var trace = r.join(';');\n"
        "</script></html>");
    if (w == nullptr) return "(no window)";
    // The global has to be read while the page still exists, so the window is destroyed only
    // afterwards.
    const std::string trace = Global(w, u"trace");
    DestroyWindow(w);
    return trace;
  }
};

TEST_F(SystemMembersPageTest, RunningProcessesMatchPs) {
  QORHS_NEED_PROGRAMS("ps");
  // The test's own pid in the name keeps helpers of parallel runs apart, so a lookup by name
  // should find exactly one process.
  const std::string name = "qorhelper" + std::to_string(getpid());
  Helper helper(dir_, name, "60");
  ASSERT_GT(helper.pid(), 0);
  const std::set<std::string> before = Pids(qorhs::testing::RunCommand("ps -e -o pid="));
  // Element 0 of each result is a status, so ids are taken from index 1. An entry looks like
  // "qorhelper12", 345 with the name in quotes, and the replace strips all but 345. A leading '-'
  // in the filter asks for every process except the named one.
  const std::string trace = RunPage(
      "var all = items(external.QOREnumRunningProcesses('*'));\n"
      "var ids = []; for (var i = 1; i < all.length; ++i) ids.push(all[i].replace(/^\".*\", /, ''));\n"
      "r.push(all[0], ids.join(' '));\n"
      "var mine = items(external.QORGetProcessIdByPath('" + name + "'));\n"
      "r.push(mine.join(' '));\n"
      "r.push(items(external.QOREnumRunningProcesses('" + name + "')).join('|'));\n"
      "var others = items(external.QOREnumRunningProcesses('-" + name + "'));\n"
      "r.push(others.join('|').indexOf('" + name + "') < 0 && others.length > 1);\n"
      "r.push(items(external.QORGetProcessIdByPath('')).length + ',' +\n"
      "       items(external.QORGetProcessIdByPath('no such name')).length);\n");
  const std::set<std::string> after = Pids(qorhs::testing::RunCommand("ps -e -o pid="));
  std::vector<std::string> parts;
  std::stringstream in(trace);
  std::string part;
  while (std::getline(in, part, ';')) parts.push_back(part);
  ASSERT_EQ(parts.size(), 6u) << trace;
  EXPECT_EQ(parts[0], "0");
  const std::set<std::string> listed = Pids(parts[1]);
  for (const std::string& pid : before) {
    // Processes start and end between the snapshots, the ps commands themselves among them. Only a
    // pid seen both before and after the page ran must be in its list.
    if (after.count(pid) != 0) {
      EXPECT_EQ(listed.count(pid), 1u) << "pid " << pid << " that ps lists";
    }
  }
  EXPECT_EQ(parts[2], "0 " + std::to_string(helper.pid()));
  EXPECT_EQ(parts[3], "0|\"" + name + "\", " + std::to_string(helper.pid()));
  EXPECT_EQ(parts[4], "true");
  // An empty path and an unknown name give no elements at all, not even a status.
  EXPECT_EQ(parts[5], "0,0");
}

TEST_F(SystemMembersPageTest, TerminateAndWait) {
  // One helper outlives the test unless it is terminated, the other ends by itself after 0.2
  // seconds, so both ways for a wait to finish are covered.
  Helper waiting(dir_, "qorwait" + std::to_string(getpid()), "60");
  Helper ending(dir_, "qorend" + std::to_string(getpid()), "0.2");
  ASSERT_GT(waiting.pid(), 0);
  ASSERT_GT(ending.pid(), 0);
  const std::string w = std::to_string(waiting.pid());
  const std::string e = std::to_string(ending.pid());
  // The expected values follow the calls: the 50 ms wait runs out while the helper still sleeps
  // (2), the short helper ends (0), the long one is terminated (0) and then seen as closed (0). A
  // pid with no process gives 2 from both members, and a missing argument throws.
  EXPECT_EQ(RunPage("r.push(external.QORWaitProcessToClose(" + w + ", 50, 1));\n"
                    "r.push(external.QORWaitProcessToClose(" + e + ", 60000, 0));\n"
                    "r.push(external.QORTerminateProcess(" + w + ", 0));\n"
                    "r.push(external.QORWaitProcessToClose(" + w + ", 60000, 1));\n"
                    "r.push(external.QORTerminateProcess(0x7ffffff0, 0));\n"
                    "r.push(external.QORWaitProcessToClose(0x7ffffff0, 10, 1));\n"
                    "r.push(num(function () { external.QORTerminateProcess(1); }));\n"),
            "2;0;0;0;2;2;-2147352562");
  int status = 0;
  // Getting the pid back shows that the page's wait left the exit status uncollected, and the
  // signal check shows that sleep did not simply finish.
  ASSERT_EQ(waitpid(waiting.pid(), &status, 0), waiting.pid());
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(SystemMembersPageTest, ProcessInfoAndIds) {
  const std::string own = std::to_string(getpid());
  // Empty class and title strings find this process, but a null title finds nothing. Trailing
  // arguments may be omitted, as the call with only 'x' shows, while a fifth one throws.
  EXPECT_EQ(RunPage("r.push(items(external.QORGetProcessInfo('', '', null, null)).join(','));\n"
                    "r.push(items(external.QORGetProcessInfo('', null, null, null)).length);\n"
                    "r.push(items(external.QORGetProcessInfo('NoSuchClass', 'No such title', null, null)).length);\n"
                    "r.push(items(external.QORGetProcessInfo('', '', 'NoSuchChild', null)).length);\n"
                    "r.push(items(external.QORGetProcessInfo('x')).length);\n"
                    "r.push(external.QORGetCurrentProcessId());\n"
                    "r.push(num(function () { external.QORGetProcessInfo('a', 'b', 'c', 'd', 'e'); }));\n"),
            "0," + own + ";0;0;0;0;" + own + ";-2147352562");
}

TEST_F(SystemMembersPageTest, NamesAndIdentifiers) {
  QORHS_NEED_PROGRAMS("getent", "/usr/bin/python3");
  std::istringstream getent(qorhs::testing::RunCommand("getent ahostsv4 localhost"));
  std::string address;
  // Extraction stops at the first blank, which keeps the address and drops the rest of the getent
  // output.
  getent >> address;
  const std::string trace = RunPage(
      "r.push(items(external.QORDNSToIP('localhost')).join(','));\n"
      "r.push(items(external.QORDNSToIP('')).length);\n"
      "var u = items(external.QORCreateUUID()); r.push(u.join(','));\n"
      "r.push(items(external.QORCreateUUID())[1] != u[1]);\n"
      "r.push(external.QORSetHTTPProxyAuthentication('user', 'secret'));\n"
      "var t0 = external.QORGetTickCount(); var t1 = external.QORSleep(20);\n"
      "r.push((t1 - t0 >= 20) + ',' + (external.QORSleep(5000, 0) - t1 < 5000));\n");
  std::vector<std::string> parts;
  std::stringstream in(trace);
  std::string part;
  while (std::getline(in, part, ';')) parts.push_back(part);
  ASSERT_EQ(parts.size(), 6u) << trace;
  EXPECT_EQ(parts[0], "0," + address);
  EXPECT_EQ(parts[1], "0");
  // For "0,<uuid>" this takes the text after the comma. Without a comma, npos + 1 wraps to 0 and
  // the whole text is kept.
  const std::string uuid = parts[2].substr(parts[2].find(',') + 1);
  EXPECT_EQ(parts[2].substr(0, 2), "0,");
  const std::string parsed = qorhs::testing::RunCommand(
      "/usr/bin/python3 -c 'import sys, uuid; print(str(uuid.UUID(sys.argv[1])))' " + uuid);
  // Python accepts several spellings but prints the lower-case hyphenated form, so equality also
  // checks the format. The newline comes from print.
  EXPECT_EQ(parsed, uuid + "\n");
  EXPECT_EQ(parts[3], "true");
  EXPECT_EQ(parts[4], "0");
  EXPECT_EQ(parts[5], "true,true");
}

TEST_F(SystemMembersPageTest, BootTimeIsTheKernels) {
  QORHS_NEED_PROGRAMS("date");
  // Without the loaded entry points the statistics are not offered.
  FreeDynamicAPIs();
  EXPECT_EQ(RunPage("r.push(items(external.QORGetSystemBootTime()).join(','));\n"), "309");
  ASSERT_TRUE(LoadDynamicAPIs());
  std::string btime;
  std::istringstream stat(qorhs::testing::RunCommand("cat /proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    // rfind with position 0 is a prefix test; "btime 1700000000" leaves "1700000000", the boot
    // time in seconds since the epoch.
    if (line.rfind("btime ", 0) == 0) btime = line.substr(6);
  }
  ASSERT_FALSE(btime.empty());
  // date formats in its local time zone, so the member has to report local time too.
  std::string expected = qorhs::testing::RunCommand("date -d @" + btime + " '+%m/%d/%Y %H:%M:%S'");
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(RunPage("r.push(items(external.QORGetSystemBootTime()).join(','));\n"
                    "r.push(num(function () { external.QORGetSystemBootTime(1); }));\n"),
            "0," + expected + ";-2147352562");
  FreeDynamicAPIs();
}

TEST_F(SystemMembersPageTest, DrivesAndDevicePaths) {
  // A machine without serial ports: the device table holds nothing of this
  // machine's own.
  plat::testing::ScopedSystemRecorders recorders;
  // Backslashes are escaped for C++ and again for script, so eight in the source become two in the
  // device path. The two long paths differ in case, trailing GUID and the \ref suffix, yet compare
  // as equal (0), while two empty ones give 2. The 4294967293 for drive c is -3 as an unsigned
  // 32-bit number. Drive Q stands for a drive that is not there: its type is 1 where C has 3, and
  // its volume queries return no elements.
  EXPECT_EQ(RunPage("r.push(items(external.QORFormatDrive('1')).length);\n"
                    "r.push(items(external.QORFormatDrive('')).length);\n"
                    "r.push(items(external.QORFormatDrive('c')).join(','));\n"
                    "r.push(external.QORCompareDeviceInterface("
                    "'\\\\\\\\?\\\\USB#VID_0781&PID_5567#4C53#{a5dcbf10-6530-11d2-901f-00c04fb951ed}',"
                    "'\\\\\\\\?\\\\usb#vid_0781&pid_5567#4c53#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\\\\ref'));\n"
                    "r.push(external.QORCompareDeviceInterface('', ''));\n"
                    "r.push(items(external.QORGetVolumeType('c')).join(','));\n"
                    "r.push(items(external.QORGetVolumeType('C:\\\\x')).join(','));\n"
                    "r.push(items(external.QORGetVolumeType('Q')).join(','));\n"
                    "var id = items(external.QORHSGetVolumeID('pre', 'C:\\\\'));\n"
                    "r.push(id[0], /^pre\\.03\\.[a-z0-9]+\\.[0-9A-F]{8}$/.test(id[1]));\n"
                    "r.push(items(external.QORHSGetVolumeID('pre', 'Q:\\\\')).length);\n"
                    "var docs = items(external.QORShellGetPath(5));\n"
                    "r.push(docs[0], /^C:\\\\.*Documents$/.test(docs[1]));\n"
                    "r.push(items(external.QORShellGetPath(2)).length);\n"
                    "r.push(items(external.QORQueryCOMPortDevices(0)).join(','));\n"
                    "r.push(items(external.QORGetUSBVolumeInfo('Q', 0)).length);\n"
                    "r.push(external.QORRestartSystemIconCache());\n"),
            "0;0;4294967293;0;2;0,3;0,3;0,1;0;true;0;0;true;0;104;0;0");
}

}  // namespace system_members_page_test
}  // namespace
