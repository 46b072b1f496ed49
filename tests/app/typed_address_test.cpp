// A typed address completed by page script in the built container follows
// the Ctrl and Shift keys the user holds at the time of the call.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_run.h"
#include "testing/place_program.h"
#include "testing/test_dir.h"

namespace {
namespace typed_address_test {

TEST(TypedAddress, CompletionFollowsTheHeldKeys) {
  const std::string dir = qorhs::testing::TestDir() + "/typed";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir + "/typed"));
  appcalls::WriteFile(dir + "/typed.def", "log\n\tenable: Yes\n\tname: \"typed.log\"\n");
  appcalls::WriteFile(dir + "/loader.def", "application\n\tname: Typed\n\tversion: 1.0.0 en-US\n");
  // 0x11 is Ctrl, 0x10 Shift; the second argument of the key event is true
  // for a release.
  appcalls::WriteFile(dir + "/loader.js",
                      "function typed(label) {\n"
                      "  var a = external.QORAdjustURLString(\"word\", 2);\n"
                      "  external.QOROutputToConsole(label + \"=[\" + a[1] + \"]\");\n"
                      "}\n"
                      "typed(\"free\");\n"
                      "external.QORSimulateKeyboardEvent(0x11, false);\n"
                      "typed(\"ctrl\");\n"
                      "external.QORSimulateKeyboardEvent(0x10, false);\n"
                      "typed(\"both\");\n"
                      "external.QORSimulateKeyboardEvent(0x11, true);\n"
                      "typed(\"shift\");\n"
                      "external.QORSimulateKeyboardEvent(0x10, true);\n"
                      "window.close();\n");
  appcalls::Process app("timeout 50 ./typed " + dir + "/loader.js", dir, dir + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir}, {"QORHS_DISPLAY", "headless"}});
  EXPECT_EQ(app.Wait(60000), 0) << app.Output() << appcalls::ReadFile(dir + "/typed.log");
  const std::string out = app.Output();
  for (const char* line : {"free=[http://word]", "ctrl=[http://www.word.com]", "both=[http://www.word.com.br]",
                           "shift=[http://www.word.br]"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace typed_address_test
}  // namespace
