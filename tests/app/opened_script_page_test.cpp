// A bare script file opened as a new window's page, in the built container:
// the window runs it inside a loader page built around it, as the loader of
// the application does with its own script.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_run.h"
#include "testing/place_program.h"
#include "testing/test_dir.h"

namespace {
namespace opened_script_page_test {

TEST(OpenedScriptPage, ANewWindowRunsABareScriptInsideItsPage) {
  const std::string dir = qorhs::testing::TestDir() + "/opened";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir + "/opener"));
  appcalls::WriteFile(dir + "/opener.def", "log\n\tenable: Yes\n\tname: \"opener.log\"\n");
  appcalls::WriteFile(dir + "/loader.def", "application\n\tname: Opener\n\tversion: 1.0.0 en-US\n");
  // The loader opens child.js (named by its drive path) on a thread of its own and waits for it to
  // close; the child sets the exit code the application ends with.
  appcalls::WriteFile(dir + "/loader.js",
                      "@noclose\n"
                      "var opened = new VBArray(external.QORNewWindow(null, \"C:" + dir +
                          "/child.js\", \"Child\", 0, 0, 200, 100, 0, null, \"child\", \"\", 0x40, \"\")).toArray();\n"
                          "if (opened[0] == 0) external.QORWaitWindowToClose(opened[1]);\n"
                          "else external.QOROutputToConsole(\"child not opened: \" + opened.join());\n"
                          "window.close();\n");
  appcalls::WriteFile(dir + "/child.js",
                      "external.QOROutputToConsole(\"child script ran in \" + typeof document.body);\n"
                      "@noclose\n"
                      "external.QORHSSetExitCode(7);\n"
                      "window.close();\n");
  appcalls::Process app("timeout 30 ./opener " + dir + "/loader.js", dir, dir + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir}, {"QORHS_DISPLAY", "headless"}});
  EXPECT_EQ(app.Wait(40000), 7) << app.Output() << appcalls::ReadFile(dir + "/opener.log");
  EXPECT_NE(app.Output().find("child script ran in object"), std::string::npos) << app.Output();
}

}  // namespace opened_script_page_test
}  // namespace
