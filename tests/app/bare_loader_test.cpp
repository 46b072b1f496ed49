// A bare script file named as the loader on the command line, in the built
// container: it runs inside the loader page built around it, "@exit" leaves
// it early, the page ends the application unless "@noclose" keeps it, and a
// script saved in ANSI reads as its letters.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_run.h"
#include "testing/place_program.h"
#include "testing/test_dir.h"

namespace {
namespace bare_loader_test {

TEST(BareLoader, AScriptLoaderRunsInsideItsPage) {
  struct Case {
    const char* name;
    const char* script;
    int code;
    const char* shown;
    const char* notShown;
  } cases[] = {
      {"noclose",
       "external.QOROutputToConsole(\"bare loader ran\");\n@noclose\nexternal.QORHSSetExitCode(9);\nwindow.close();\n", 9,
       "bare loader ran", nullptr},
      {"exit", "external.QOROutputToConsole(\"before exit\");\n@exit\nexternal.QOROutputToConsole(\"after exit\");\n", 0,
       "before exit", "after exit"},
      // A script saved in ANSI: its c-cedilla (byte E7) reaches script as
      // the letter itself.
      {"ansi",
       "var s = \"\xE7\";\nexternal.QOROutputToConsole(s == \"\\u00e7\" ? \"ansi text read\" : \"ansi text garbled\");\n",
       0, "ansi text read", "garbled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = qorhs::testing::TestDir() + "/" + c.name;
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir + "/bare"));
    appcalls::WriteFile(dir + "/bare.def", "log\n\tenable: Yes\n\tname: \"bare.log\"\n");
    appcalls::WriteFile(dir + "/loader.def", "application\n\tname: Bare\n\tversion: 1.0.0 en-US\n");
    appcalls::WriteFile(dir + "/loader.js", c.script);
    appcalls::Process app("timeout 50 ./bare " + dir + "/loader.js", dir, dir + "/app.out",
                          {{"XDG_RUNTIME_DIR", dir}, {"QORHS_DISPLAY", "headless"}});
    EXPECT_EQ(app.Wait(60000), c.code) << app.Output() << appcalls::ReadFile(dir + "/bare.log");
    EXPECT_NE(app.Output().find(c.shown), std::string::npos) << app.Output();
    if (c.notShown != nullptr) {
      EXPECT_EQ(app.Output().find(c.notShown), std::string::npos) << app.Output();
    }
  }
}

}  // namespace bare_loader_test
}  // namespace
