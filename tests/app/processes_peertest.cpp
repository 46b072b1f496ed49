// Other users' processes reach the built container's process list with
// their names: the container runs as another user than a sleeping program
// (whose executable link the kernel keeps from it), and the page finds that
// program by its name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/probe_run.h"
#include "testing/needs.h"

namespace processes_peertest {

namespace fs = std::filesystem;

TEST(Processes, AnotherUsersProcessIsListedWithItsName) {
  QORHS_NEED_PROGRAMS("setpriv", "sleep", "which");
  if (geteuid() != 0) GTEST_SKIP() << "running the container as another user needs root";
  appcalls::ProbeRun run("processes");
  // The program sleeps as root; the container runs as nobody.
  const std::string sleeper = run.dir() + "/qorhs-sleeper";
  std::string sleepPath;
  ASSERT_TRUE(appcalls::Run("which sleep", &sleepPath));
  fs::copy_file(sleepPath.substr(0, sleepPath.find('\n')), sleeper);
  fs::permissions(sleeper, fs::perms::owner_all);
  appcalls::Process sleeping(sleeper + " 120", run.dir(), run.dir() + "/sleeper.out");
  ASSERT_TRUE(appcalls::WaitFor(
      [&] { return appcalls::ReadFile("/proc/" + std::to_string(sleeping.pid()) + "/comm") == "qorhs-sleeper\n"; },
      10000));
  std::string out;
  ASSERT_TRUE(appcalls::Run("chmod -R a+rwX " + run.dir(), &out)) << out;
  run.Start("var r = new VBArray(external.QOREnumRunningProcesses('qorhs-sleep*')).toArray();\n"
            "note(r.join(';'));\n"
            "note(new VBArray(external.QORGetProcessIdByPath('qorhs-sleeper')).toArray().join(';'));\n"
            "finish(42);\n",
            {{"HOME", run.dir()}}, "", "setpriv --reuid=65534 --regid=65534 --clear-groups");
  ASSERT_EQ(run.Wait(60000), 42) << run.Notes() << run.Output();
  const std::string pid = std::to_string(sleeping.pid());
  EXPECT_EQ(run.Notes(), "0;\"qorhs-sleeper\", " + pid + "\n0;" + pid + "\nexit 42\n");
}

}  // namespace processes_peertest
