// Through the real container (the probe application, tests/app/probe): page
// script that starts the recording upload client makes the names it gives a
// QORSIP recording carry a one-character prefix, and stopping the client
// ends that.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app_run.h"
#include "testing/place_program.h"

namespace {
namespace recording_prefix_peertest {

using appcalls::Process;
using appcalls::ReadNotes;
using appcalls::WriteFile;

TEST(RecordingPrefixApp, UploadClientStartedByScriptStripsThePrefix) {
  char tmpl[] = "/tmp/qorhs-recprefix-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/app");
  for (const char* f : {"probe", "probe.def", "probe.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir + "/app/" + f);
  // The client watches a folder that stays empty and would send to a port
  // nothing listens on: only its being configured matters here.
  WriteFile(dir + "/app/steps.js",
            "var acc = new QORSIP();\n"
            "note('started ' + external.QORStartSIPRecordClient(home + 'outbox', '127.0.0.1:1'));\n"
            "acc.RecordOutputFile = '#call.wav';\n"
            "note('client ' + acc.RecordOutputFile.File);\n"
            "note('stopped ' + external.QORStopSIPRecordClient());\n"
            "acc.RecordOutputFile = '#call.wav';\n"
            "note('none ' + acc.RecordOutputFile.File);\n"
            "finish(42);\n");
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", dir}, {"QORHS_DISPLAY", "headless"}};
  Process app("./probe", dir + "/app", dir + "/app.out", env);
  const int code = app.Wait(60000);
  const std::string notes = ReadNotes(dir + "/app/probe.out");
  EXPECT_EQ(code, 42) << notes << app.Output();
  EXPECT_NE(notes.find("client call.wav\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("stopped 1\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("none #call.wav\n"), std::string::npos) << notes;
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace recording_prefix_peertest
}  // namespace
