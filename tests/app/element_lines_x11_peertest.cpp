// Runs the packaged probe application under a private Xvfb with its debug
// window open, moves the X pointer onto two buttons with xdotool, and looks
// for each button's "HTML Inspector" line in the file QORHS_DIAGNOSTICS
// names (it receives a copy of every debug-window line).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app_run.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace element_lines_x11_peertest {

// First run of the script: open this page again as a 400 x 300 window
// called "Inspected" and wait for it. Second run (inside that window): add
// buttons "inA" (skinned, class probeA) and "inB" (no skin, class probeB),
// each 190 x 260, show the debug window, write "shown", and close when the
// test creates the file "done".
const char kSteps[] = R"JS(
function box(id, className, left, skiff) {
  var d = document.createElement("div");
  d.id = id;
  d.className = className;
  d.style.cssText = "position:absolute; top:0px; height:260px; width:190px; left:" + left + ";" +
                    (skiff ? " -qor-class:" + skiff + ";" : "");
  document.body.appendChild(d);
  d.addBehavior("#default#QORButton");
}
if (openInnerWindow("Inspected", "inspected")) {
  box("inA", "probeA", "0px", "#inspected");
  box("inB", "probeB", "200px", "");
  note("shown " + external.QORShowDebugWindow());
  setInterval(function () {
    if (new VBArray(external.QORReadTextFile(home + "done", 1)).toArray()[0] === 0) window.close();
  }, 100);
}
)JS";

class ElementLinesX11 : public qorhs::testing::X11ProgramTest {};

TEST_F(ElementLinesX11, MouseMovesOverBehavioursPostTheirLinesToTheDebugWindow) {
  std::filesystem::create_directories(dir_ + "/app");
  for (const char* f : {"probe", "probe.def", "probe.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
  appcalls::WriteFile(dir_ + "/app/steps.js", kSteps);
  const std::string diagnostics = dir_ + "/diagnostics.txt";
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./probe", dir_ + "/app",
                        dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_},
                         {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=null"},
                         {"QORHS_DIAGNOSTICS", diagnostics}});
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes().find("shown") != std::string::npos || !app.Running(); }, 30000))
      << app.Output();
  ASSERT_NE(notes().find("shown 0"), std::string::npos) << notes() << app.Output();
  const std::string window = WaitForWindow("Inspected");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree") << notes() << app.Output();
  const std::string info = X("xwininfo -id " + window);
  const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
  const int width = InfoField(info, "Width:"), height = InfoField(info, "Height:");
  ASSERT_GT(left, -99999) << info;
  ASSERT_GE(width, 100) << info;

  // Aim at the middle of each button and nudge the pointer by a pixel until
  // the button's line is written.
  const std::string behaviorType = "Type: 60007";
  const struct {
    int x;
    std::string line;
  } cases[] = {
      {left + width / 4, "HTML Inspector: Tag: \"DIV\", " + behaviorType +
                             ", Id: \"inA\", Class: \"probeA\", Locale: \"#inspected\", Source: \""},
      {left + 3 * width / 4, "HTML Inspector: Tag: \"DIV\", " + behaviorType +
                                 ", Id: \"inB\", Class: \"probeB\", Locale: \"HDC não definido.\", Source: \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int step = 0;
    const bool posted = appcalls::WaitFor(
        [&] {
          X("xdotool mousemove " + std::to_string(c.x + (step++ % 2)) + " " + std::to_string(top + height / 2));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return appcalls::ReadFile(diagnostics).find(c.line) != std::string::npos;
        },
        20000);
    const std::string written = appcalls::ReadFile(diagnostics);
    ASSERT_TRUE(posted) << info << written << app.Output() << notes();
    // The source is the page's own document.
    const size_t at = written.find(c.line);
    const size_t end = written.find('\n', at);
    const std::string line = written.substr(at, end - at);
    EXPECT_NE(line.find("Loader.html\""), std::string::npos) << line;
    EXPECT_EQ(line.back(), '"') << line;
  }
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(20000), 0) << app.Output() << notes();
}

}  // namespace element_lines_x11_peertest
}  // namespace
