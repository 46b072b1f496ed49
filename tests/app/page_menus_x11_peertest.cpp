// The page's menu and find requests in the built container, on the test's
// own X server: a right click on an element of the page runs the page's
// QOROnContextMenu with the menu kind, the pointer's screen point and that
// element; a right click whose "contextmenu" handler cancels asks nothing;
// Ctrl+F runs the page's QOROnShowFind.
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/app_run.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace page_menus_x11_peertest {

// First run: open this page again as a 400 x 300 window "Menus" at
// (100, 100) and wait for it. Second run (inside it): a plain box, a link
// and a box whose contextmenu handler cancels, side by side; each request
// writes a line to "inner.out"; the file "done" closes the window.
const char kSteps[] = R"JS(
if (openInnerWindow("Menus", "menus")) {
  function box(tag, id, left) {
    var d = document.createElement(tag);
    d.id = id;
    d.style.cssText = "position:absolute; top:100px; width:100px; height:100px; display:block; left:" + left + "px;";
    d.innerText = id;
    document.body.appendChild(d);
    return d;
  }
  box("div", "plain", 0);
  box("a", "link", 130).href = "#nowhere";
  box("div", "kept", 260).oncontextmenu = function () { inner("kept by the page"); return false; };
  this.QOROnContextMenu = function (a) {
    var v = arguments.length == 1 ? new VBArray(a).toArray() : arguments;
    inner("menu " + v[0] + " " + v[1] + " " + v[2] + " " + v[3].id);
    return true;
  };
  this.QOROnShowFind = function () { inner("find"); return true; };
  inner("shown");
  setInterval(function () { if (has("done")) window.close(); }, 100);
}
)JS";

class PageMenusX11 : public qorhs::testing::X11ProgramTest {};

TEST_F(PageMenusX11, RightClickAndCtrlFReachThePage) {
  std::filesystem::create_directories(dir_ + "/app");
  for (const char* f : {"probe", "probe.def", "probe.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
  appcalls::WriteFile(dir_ + "/app/steps.js", kSteps);
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 90 ./probe", dir_ + "/app",
                        dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_},
                         {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=null"}});
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app.Running(); }, 30000))
      << app.Output();
  const std::string window = WaitForWindow("Menus");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree") << app.Output();
  const std::string info = X("xwininfo -id " + window);
  const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
  ASSERT_GT(left, -99999) << info;
  ASSERT_GT(top, -99999) << info;

  // The page's client area starts at the window's corner (no frame without
  // a window manager); the boxes sit 100 pixels down.
  const struct {
    int x;
    std::string line;
  } cases[] = {
      {left + 50, "menu 0 " + std::to_string(left + 50) + " " + std::to_string(top + 150) + " plain"},
      {left + 180, "menu 5 " + std::to_string(left + 180) + " " + std::to_string(top + 150) + " link"},
  };
  std::string expected = "shown\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    X("xdotool mousemove " + std::to_string(c.x) + " " + std::to_string(top + 150) + " click 3");
    expected += c.line + "\n";
    ASSERT_TRUE(appcalls::WaitFor([&] { return inner() == expected; }, 20000)) << inner() << app.Output();
  }
  // A handler that cancels the event keeps the request from the page's
  // function.
  X("xdotool mousemove " + std::to_string(left + 310) + " " + std::to_string(top + 150) + " click 3");
  expected += "kept by the page\n";
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner() == expected; }, 20000)) << inner();

  X("xdotool windowfocus --sync " + window);
  X("xdotool key ctrl+f");
  expected += "find\n";
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner() == expected; }, 20000)) << inner() << app.Output();
  // A plain F is the page's own key.
  X("xdotool key f");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(inner(), expected);

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(30000), 0) << app.Output() << inner();
}

}  // namespace page_menus_x11_peertest
}  // namespace
