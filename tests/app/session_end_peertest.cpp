// The desktop's end of the session reaches the built container: SIGTERM and
// SIGHUP close every container in order, release a page that waits forever
// on a child process, and leave the log with its closing mark; volumes that
// appear in and leave a mount table a test rewrites reach the page's device
// handlers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/probe_run.h"

namespace session_end_peertest {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct SignalCase {
  int signal;
  const char* name;
  bool ownThread;  // the waiting page runs in a window on a thread of its own
};

// The page waits, with its messages running, for a program that outlives
// the test's patience: the loop around it can end only once the shutdown
// has let that wait go. With a window of its own, the first page opens this
// page again on a thread of its own and waits for that window.
std::string WaitingSteps(bool ownThread) {
  const std::string wait =
      "note('waiting');\n"
      "external.QORShellExecute('', 'C:\\\\bin\\\\sh', '-c \"exec sleep 60\"', '', 0, external, 1);\n";
  if (!ownThread) return wait;
  return "if (new VBArray(external.QORReadTextFile(home + 'opened', 1)).toArray()[0] !== 0) {\n"
         "  external.QORWriteTextFile(home + 'opened', 'opened\\n', 2);\n"
         "  var w = new VBArray(external.QORNewWindow(null, String(document.URL), 'Waiting', 0, 0, 200, 100, 0,"
         " null, 'waiting', '', 0x40, '')).toArray();\n"
         "  if (w[0] == 0) external.QORWaitWindowToClose(w[1]);\n"
         "} else {\n" +
         wait + "}\n";
}

class SessionEnd : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SessionEnd, ASignalClosesTheContainersAndReleasesAPageWaitingForever) {
  appcalls::ProbeRun run("session-end");
  run.Start(WaitingSteps(GetParam().ownThread));
  ASSERT_TRUE(appcalls::WaitFor([&] { return Has(run.Notes(), "waiting\n"); }, 30000)) << run.Notes();
  ASSERT_EQ(kill(run.Pid(), GetParam().signal), 0);
  const int code = run.Wait(30000);
  const std::string log = appcalls::ReadFile(run.App("probe.log"));
  EXPECT_EQ(code, 0) << run.Output() << log;
  // In order: the session's end, the containers closing (state 1), closed
  // (state 3: the page's wait lets go), the main window, the end of the main
  // loop and the log's closing mark last.
  const size_t ends = log.find("QORHSMainWindowProc: the session ends");
  const size_t closing = log.find("QORHSShutdownWindowsThread: closing the container windows");
  const size_t closed = log.find("QORHSShutdownWindowsThread: container windows closed");
  const size_t main = log.find("QORRequestShutdown: closing the main window");
  const size_t exit = log.find("QORHSMain: exit code 0");
  const size_t mark = log.rfind("[CLOSED]");
  for (size_t at : {ends, closing, closed, main, exit, mark}) ASSERT_NE(at, std::string::npos) << log;
  EXPECT_LT(ends, closing);
  EXPECT_LT(closing, closed);
  EXPECT_LT(closed, main);
  EXPECT_LT(main, exit);
  EXPECT_LT(exit, mark);
  // The containers closed at once; the bounded wait for them was not used up.
  EXPECT_FALSE(Has(log, "container windows still open")) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, SessionEnd,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM", false}, SignalCase{SIGHUP, "SIGHUP", false},
                                           SignalCase{SIGTERM, "SIGTERMOwnThread", true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// The log of a run that ended by the session's end holds its marks in order.
void ExpectEndedInOrder(const std::string& log) {
  const size_t ends = log.find("QORHSMainWindowProc: the session ends");
  const size_t exit = log.find("QORHSMain: exit code 0");
  const size_t mark = log.rfind("[CLOSED]");
  for (size_t at : {ends, exit, mark}) ASSERT_NE(at, std::string::npos) << log;
  EXPECT_LT(ends, exit);
  EXPECT_LT(exit, mark);
}

TEST(SessionEndKept, ASignalWhileThePageIsBusyEndsTheProgramAfterTheBusySpell) {
  appcalls::ProbeRun run("session-busy");
  // The main thread serves nothing for 8 s: longer than the session's end
  // waits for an answer.
  run.Start("note('busy');\n"
            "var until = new Date().getTime() + 8000;\n"
            "while (new Date().getTime() < until) {}\n"
            "note('free');\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return Has(run.Notes(), "busy\n"); }, 30000)) << run.Notes();
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  const int code = run.Wait(60000);
  const std::string log = appcalls::ReadFile(run.App("probe.log"));
  EXPECT_EQ(code, 0) << run.Output() << log;
  EXPECT_TRUE(Has(run.Notes(), "free\n")) << run.Notes();
  ExpectEndedInOrder(log);
}

// Whether the process has its SIGTERM handler in place (the signal mask of
// caught signals in /proc).
bool CatchesSigterm(pid_t pid) {
  const std::string status = appcalls::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigCgt:\t");
  if (at == std::string::npos) return false;
  const unsigned long long caught = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  return (caught & (1ull << (SIGTERM - 1))) != 0;
}

TEST(SessionEndKept, ASignalDuringStartUpEndsTheProgramOnceItsWindowExists) {
  appcalls::ProbeRun run("session-early");
  // Without the session's end the page would wait for ever.
  run.Start("note('started');\n");
  // The signal goes as soon as the program catches it, before the start-up
  // has gone much further.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!CatchesSigterm(run.Pid()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(CatchesSigterm(run.Pid()));
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  const int code = run.Wait(60000);
  const std::string log = appcalls::ReadFile(run.App("probe.log"));
  EXPECT_EQ(code, 0) << run.Output() << log;
  ExpectEndedInOrder(log);
}

// A mountinfo table with the given mounts (mount point, type).
std::string Table(std::initializer_list<std::pair<const char*, const char*>> mounts) {
  std::string text = "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  int id = 30;
  for (const auto& [point, type] : mounts)
    text += std::to_string(id++) + " 22 8:17 / " + point + " rw,nosuid shared:5 - " + type + " /dev/sdb1 rw\n";
  return text;
}

// Replaces the table whole, as the kernel's table changes at once.
void Publish(const std::string& path, const std::string& text) {
  appcalls::WriteFile(path + ".new", text);
  std::rename((path + ".new").c_str(), path.c_str());
}

TEST(VolumeChanges, MountsUnderTheVolumeRootsReachThePageOnceEach) {
  appcalls::ProbeRun run("volumes");
  const std::string table = run.dir() + "/mountinfo";
  // A volume mounted before the start is no arrival; it keeps D:.
  Publish(table, Table({{"/vol/old", "vfat"}}));
  run.Start("function QOROnDeviceInsert() { note('insert ' + Array.prototype.join.call(arguments, ',')); }\n"
            "function QOROnDeviceRemove() { note('remove ' + Array.prototype.join.call(arguments, ',')); }\n"
            "note('ready');\n"
            "setInterval(function () {\n"
            "  if (new VBArray(external.QORReadTextFile(home + 'done', 1)).toArray()[0] === 0) finish(0);\n"
            "}, 50);\n",
            {{"QORHS_MOUNTINFO", table}, {"QORHS_VOLUME_ROOTS", "/vol:/run/media"}});
  ASSERT_TRUE(appcalls::WaitFor([&] { return Has(run.Notes(), "ready\n"); }, 30000)) << run.Notes();
  // A USB disk arrives at E: (D: is taken); a mount outside the roots is
  // no volume.
  Publish(table, Table({{"/vol/old", "vfat"}, {"/vol/usb\\040disk", "vfat"}, {"/srv/user/x", "ext4"}}));
  EXPECT_TRUE(appcalls::WaitFor([&] { return Has(run.Notes(), "insert 1,16,0\n"); }, 20000)) << run.Notes();
  Publish(table, Table({{"/vol/old", "vfat"}}));
  EXPECT_TRUE(appcalls::WaitFor([&] { return Has(run.Notes(), "remove 1,16,0\n"); }, 20000)) << run.Notes();
  // A network share takes the free letter again and says it is one.
  Publish(table, Table({{"/vol/old", "vfat"}, {"/run/media/share", "nfs4"}}));
  EXPECT_TRUE(appcalls::WaitFor([&] { return Has(run.Notes(), "insert 1,16,2\n"); }, 20000)) << run.Notes();
  appcalls::WriteFile(run.App("done"), "done\n");
  EXPECT_EQ(run.Wait(30000), 0) << run.Output();
  const std::string notes = run.Notes();
  // Once each, in order, and nothing for the volume present at the start.
  EXPECT_EQ(notes, "ready\ninsert 1,16,0\nremove 1,16,0\ninsert 1,16,2\nexit 0\n") << notes;
}

}  // namespace session_end_peertest
