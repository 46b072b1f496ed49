// A command sent to an instance whose page has no handler for it is done
// at once with the result code 2 (never the sender's own text); once the page
// has a handler, the same command is answered.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/app_run.h"
#include "testing/place_program.h"

namespace appcalls {
namespace instance_unserved_peertest {

TEST(InstanceCommands, ACommandNoHandlerTookEndsWithResultTwo) {
  char tmpl[] = "/tmp/qorhs-unserved-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/app");
  for (const char* f : {"probe", "probe.def", "probe.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir + "/app/" + f);
  // The instance sends to itself: its own main window serves the command.
  WriteFile(dir + "/app/steps.js",
            "function arr(v) { try { return new VBArray(v).toArray(); } catch (e) { return ['not an array ' + v]; } }\n"
            "var own = arr(external.QORHSCreateID('unserved-probe'));\n"
            "var h = arr(external.QORHSGetID('unserved-probe', 0));\n"
            "note('found ' + own[0] + ' ' + h[0]);\n"
            "note('unhandled ' + arr(external.QORHSSendMessage(h[1], 5, 'ping', 5000, 1)).join());\n"
            "this.QOROnQORHSMessage = function (id, text) { return 'pong ' + id + ' ' + text; };\n"
            "note('handled ' + arr(external.QORHSSendMessage(h[1], 5, 'ping', 5000, 1)).join());\n"
            "external.QORHSCloseID(own[1]);\n"
            "finish(42);\n");
  const std::map<std::string, std::string> env = {{"QORHS_AUDIO", "render:Out=null;capture:Mic=null"},
                                                  {"XDG_RUNTIME_DIR", dir},
                                                  {"QORHS_DISPLAY", "headless"}};
  int code = -1;
  std::string output;
  {
    Process app("./probe", dir + "/app", dir + "/app.out", env);
    code = app.Wait(60000);
    output = app.Output();
  }
  const std::string notes = ReadNotes(dir + "/app/probe.out");
  EXPECT_EQ(code, 42) << notes << output;
  EXPECT_NE(notes.find("found 0 0\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("unhandled 0,2\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("handled 0,pong 5 ping\n"), std::string::npos) << notes;
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace instance_unserved_peertest
}  // namespace appcalls
