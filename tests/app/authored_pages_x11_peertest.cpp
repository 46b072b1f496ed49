// Pages as application authors write them, on the probe application under a
// real X server: each case's steps build a page, read what the engine made of
// it from page script (element geometry and object model answers) and note
// it as "name value" lines for the test to check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "app/app_run.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace authored_pages_x11_peertest {

class AuthoredPagesX11 : public qorhs::testing::X11ProgramTest {
 protected:
  // Runs the probe with `steps` (which end with finish(0)) and answers the
  // noted lines as name -> rest of the line.
  std::map<std::string, std::string> Run(const std::string& steps) {
    std::filesystem::create_directories(dir_ + "/app");
    for (const char* f : {"probe", "probe.def", "probe.pkg"})
      qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
    appcalls::WriteFile(dir_ + "/app/steps.js", steps);
    appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./probe", dir_ + "/app",
                          dir_ + "/app.out",
                          {{"XDG_RUNTIME_DIR", dir_},
                           {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=null"}});
    EXPECT_EQ(app.Wait(40000), 0) << app.Output();
    notes_ = appcalls::ReadNotes(dir_ + "/app/probe.out");
    std::map<std::string, std::string> out;
    std::istringstream lines(notes_);
    for (std::string line; std::getline(lines, line);) {
      const size_t space = line.find(' ');
      out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return out;
  }
  static int Number(const std::map<std::string, std::string>& notes, const std::string& name) {
    const auto it = notes.find(name);
    return it == notes.end() ? -99999 : std::atoi(it->second.c_str());
  }
  std::string notes_;
};

// `<br>` ends a line wherever it comes from (innerHTML, the DOM); two in a
// row leave an empty line, one at the end of a block adds none. Generic
// families draw in faces of their own: the mono face gives "iiii" and
// "WWWW" one width, the serif face differs from the default face.
TEST_F(AuthoredPagesX11, LineBreaksAndGenericFaces) {
  const auto notes = Run(R"JS(
document.body.innerHTML =
    "<div id=one>x</div><div id=two>x<br>y</div><div id=three>x<br><br>y</div><div id=end>x<br></div>" +
    "<div id=inner>a <span>b<br>c</span></div><div id=built>x</div>" +
    "<span id=mi style='font-family:monospace'>iiii</span> <span id=mw style='font-family:monospace'>WWWW</span> " +
    "<pre><span id=pi>iiii</span></pre><span id=si style='font-family:serif'>iiiiWWWW</span> <span id=di>iiiiWWWW</span> " +
    "<span id=dw>WWWW</span> <span id=dii>iiii</span>";
var built = document.getElementById("built");
built.appendChild(document.createElement("br"));
built.appendChild(document.createTextNode("y"));
function h(id) { return document.getElementById(id).offsetHeight; }
function w(id) { return document.getElementById(id).offsetWidth; }
note("one " + h("one"));
note("two " + h("two"));
note("three " + h("three"));
note("end " + h("end"));
note("inner " + h("inner"));
note("built " + h("built"));
note("monoI " + w("mi"));
note("monoW " + w("mw"));
note("preI " + w("pi"));
note("serif " + w("si"));
note("sans " + w("di"));
note("sansW " + w("dw"));
note("sansI " + w("dii"));
finish(0);
)JS");
  const int line = Number(notes, "one");
  ASSERT_GT(line, 0) << notes_;
  EXPECT_EQ(Number(notes, "two"), 2 * line) << notes_;
  EXPECT_EQ(Number(notes, "three"), 3 * line) << notes_;
  EXPECT_EQ(Number(notes, "end"), line) << notes_;
  EXPECT_EQ(Number(notes, "inner"), 2 * line) << notes_;
  EXPECT_EQ(Number(notes, "built"), 2 * line) << notes_;
  // The default face is proportional; the mono face is not.
  EXPECT_NE(Number(notes, "sansW"), Number(notes, "sansI")) << notes_;
  EXPECT_GT(Number(notes, "monoI"), 0) << notes_;
  EXPECT_EQ(Number(notes, "monoI"), Number(notes, "monoW")) << notes_;
  EXPECT_EQ(Number(notes, "preI"), Number(notes, "monoI")) << notes_;
  EXPECT_NE(Number(notes, "serif"), Number(notes, "sans")) << notes_;
}

// A first child's top margin collapses through parents that have no top
// border or padding: the box lands at its own margin, not at the sum.
TEST_F(AuthoredPagesX11, TopMarginsCollapseThroughParents) {
  const auto notes = Run(R"JS(
function top(html) {
  document.body.innerHTML = html;
  return document.getElementById("x").getBoundingClientRect().top;
}
note("one " + top("<div id=x style='margin-top:20px;height:10px'></div>"));
note("two " + top("<div><div id=x style='margin-top:20px;height:10px'></div></div>"));
note("three " + top("<div style='margin-top:5px'><div><div id=x style='margin-top:20px;height:10px'></div></div></div>"));
note("bordered " + top("<div style='border-top:1px solid'><div id=x style='margin-top:20px;height:10px'></div></div>"));
note("padded " + top("<div style='padding-top:2px'><div id=x style='margin-top:20px;height:10px'></div></div>"));
finish(0);
)JS");
  EXPECT_EQ(Number(notes, "one"), 20) << notes_;
  EXPECT_EQ(Number(notes, "two"), 20) << notes_;
  EXPECT_EQ(Number(notes, "three"), 20) << notes_;
  EXPECT_EQ(Number(notes, "bordered"), 8 + 1 + 20) << notes_;
  EXPECT_EQ(Number(notes, "padded"), 8 + 2 + 20) << notes_;
}

}  // namespace authored_pages_x11_peertest
}  // namespace
