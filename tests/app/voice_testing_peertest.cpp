// The voice engine's testing library: one beside the built container's
// executable is loaded at start and its export called; one in the current
// folder only is not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/probe_run.h"

namespace voice_testing_peertest {

namespace fs = std::filesystem;

struct Place {
  const char* name;
  bool besideExecutable;  // else in the current folder
};

class VoiceTesting : public ::testing::TestWithParam<Place> {};

TEST_P(VoiceTesting, OnlyALibraryBesideTheExecutableIsLoaded) {
  appcalls::ProbeRun run("voice-testing");
  const std::string here = run.dir() + "/here";
  fs::create_directories(here);
  const std::string folder = GetParam().besideExecutable ? run.App("") : here + "/";
  fs::copy_file(QORHS_VOICE_TESTING_LIBRARY, folder + "VoiceEngineTestingDynamic.so");
  const std::string marker = run.dir() + "/marker";
  appcalls::WriteFile(run.App("steps.js"), "note('running');\nfinish(42);\n");
  // Started from the other folder, by its full path.
  appcalls::Process app(run.App("probe"), here, run.dir() + "/app.out",
                        {{"VOICE_TESTING_MARKER", marker},
                         {"QORHS_AUDIO", "render:Out=wav:" + run.dir() + "/out.wav;capture:Mic=null"},
                         {"XDG_RUNTIME_DIR", run.dir()},
                         {"QORHS_DISPLAY", "headless"}});
  EXPECT_EQ(app.Wait(60000), 42) << app.Output();
  EXPECT_EQ(run.Notes(), "running\nexit 42\n");
  EXPECT_EQ(appcalls::ReadFile(marker), GetParam().besideExecutable ? "loaded\n" : "") << app.Output();
}

INSTANTIATE_TEST_SUITE_P(Places, VoiceTesting,
                         ::testing::Values(Place{"beside", true}, Place{"current", false}),
                         [](const ::testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

}  // namespace voice_testing_peertest
