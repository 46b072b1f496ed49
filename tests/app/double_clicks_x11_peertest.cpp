// Double clicks through X in the built container: two presses of the left
// button in the double-click time (xdotool click --repeat 2) reach a page
// element as a double click (ondblclick), a tree item as the tree's
// double-click event, which also expands the item, and a list row as the
// list's.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/x11_program_fixture.h"

namespace double_clicks_x11_peertest {

// First run: open this page again as a 600 x 300 window called "Clicks" and
// wait until it closes. Second run: a box on the left third, a tree of one
// tall parent item with a child in the middle third, and a report list of
// one row (below its header, 100 pixels down) on the right third, each
// noting its clicks; "done" closes the window.
const char kSteps[] = R"JS(
if (openInnerWindow("Clicks", "clicks", 100, 100, 600, 300)) {
  document.body.style.margin = "0";
  var box = document.createElement("div");
  box.style.cssText = "position:absolute; left:0px; top:0px; width:180px; height:300px; background:#0000FF;";
  box.onclick = function () { inner("click"); };
  box.ondblclick = function () { inner("dblclick"); };
  document.body.appendChild(box);
  var t = document.createElement("div");
  t.style.cssText = "position:absolute; left:200px; top:0px; width:200px; height:300px;";
  document.body.appendChild(t);
  t.addBehavior("#default#QORTreeView");
  var parent = t.QORTreeView.AddItem(0, "last", "Pai", "", 300, "p", 0, 0).Item;
  t.QORTreeView.AddItem(parent, "last", "Filho", "", 20, "c", 0, 0);
  t.attachEvent("onitemdblclick", function () { inner("item dblclick"); });
  t.attachEvent("onitemafterexpand", function () { inner("expanded"); });
  var l = document.createElement("div");
  l.style.cssText = "position:absolute; left:400px; top:100px; width:200px; height:150px;";
  document.body.appendChild(l);
  l.addBehavior("#default#QORListView");
  l.QORListView.SetMode(1);
  l.QORListView.AddColumn(0, "Nome", 180);
  l.QORListView.AddItem(0, "linha", "", "", "r", 0, 0);
  l.attachEvent("onitemdblclick", function () { inner("row dblclick"); });
  inner("shown");
  setInterval(function () { if (has("done")) window.close(); }, 50);
}
)JS";

class DoubleClicksX11 : public qorhs::testing::X11ProgramTest {};

TEST_F(DoubleClicksX11, TwoQuickPressesAreADoubleClickOnAnElementATreeItemAndAListRow) {
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app->Running(); }, 30000))
      << app->Output();
  const std::string id = WaitForWindow("Clicks");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree") << app->Output();
  const std::string info = X("xwininfo -id " + id);
  const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
  const int width = InfoField(info, "Width:"), height = InfoField(info, "Height:");
  auto doubleClick = [&](int x, int y) {
    X("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click --repeat 2 1");
  };
  // The box: the middle of the window's left third.
  doubleClick(left + width / 6, top + height / 2);
  EXPECT_TRUE(appcalls::WaitFor([&] { return inner().find("dblclick\n") != std::string::npos; }, 20000)) << inner();
  // The tree's one tall item: the middle of the window's middle third.
  doubleClick(left + width / 2, top + height / 2);
  EXPECT_TRUE(appcalls::WaitFor(
      [&] { return inner().find("item dblclick\n") != std::string::npos && inner().find("expanded\n") != std::string::npos; },
      20000))
      << inner();
  // The list's row: below the window's top edge (about 26 pixels), the
  // list's 100 pixels and its header (about 20).
  doubleClick(left + width * 5 / 6, top + 155);
  EXPECT_TRUE(appcalls::WaitFor([&] { return inner().find("row dblclick\n") != std::string::npos; }, 20000)) << inner();
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
  // Two clicks then the double click, in the order a page sees them.
  const std::string notes = inner();
  EXPECT_NE(notes.find("click\ndblclick\n"), std::string::npos) << notes;
}

}  // namespace double_clicks_x11_peertest
