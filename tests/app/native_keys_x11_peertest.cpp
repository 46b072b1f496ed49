// Keys among a page's native controls in the built container on an X server
// of the test's own: with the keyboard on one tree view of the page, Tab
// looks for the next tab stop among all the window's windows (the trees are
// none) instead of giving the keyboard to a window that only hosts a
// control, so Down then still moves the tree's selection; Return ends a
// label edit on a tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace native_keys_x11_peertest {

// First run: open this page again as a window called "Trees" and wait for
// it. Second run (inside it): two tree views side by side; once "native"
// exists the keyboard goes to the first (a label edit begun and cancelled).
// Steps whose first run opens this page again as a 420 x 300 window of the
// title and waits for it; the second run (inside it) runs `inside`, which
// may note lines into "inner.out" with inner(line).
std::string InWindow(const std::string& title, const std::string& inside) {
  return "if (openInnerWindow(\"" + title + "\", \"w\", 100, 100, 420, 300)) {\n" + inside + "}\n";
}

const std::string kSteps = InWindow("Trees", R"JS(
  function tree(left) {
    var t = document.createElement("div");
    t.style.cssText = "position:absolute; top:20px; width:150px; height:100px; left:" + left + "px;";
    document.body.appendChild(t);
    t.addBehavior("#default#QORTreeView");
    var items = [];
    for (var i = 0; i < 3; ++i) items.push(t.QORTreeView.AddItem(0, "last", "", "", 20, "i" + i, 0, 0).Item);
    return {element: t, items: items};
  }
  var first = tree(20), second = tree(220);
  second.element.QORTreeView.SelectItem(second.items[0]);
  second.element.onitemselectionchanged = function () { inner("second changed"); };
  first.element.onitemselectionchanged = function () { inner("first changed"); };
  inner("shown");
  var moved = false;
  setInterval(function () {
    if (new VBArray(external.QORReadTextFile(home + "done", 1)).toArray()[0] === 0) window.close();
    if (moved || new VBArray(external.QORReadTextFile(home + "native", 1)).toArray()[0] !== 0) return;
    moved = true;
    first.element.QORTreeView.BeginItemLabelEdit(first.items[0]);
    first.element.QORTreeView.EndItemLabelEdit(first.items[0], true);
    inner("native");
  }, 50);
)JS");

class NativeKeysX11 : public qorhs::testing::X11ProgramTest {};

TEST_F(NativeKeysX11, TabOnATreeLeavesTheKeysWithTheControlsSoDownStillMoves) {
  std::unique_ptr<appcalls::Process> started = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  appcalls::Process& app = *started;
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app.Running(); }, 30000))
      << app.Output();
  const std::string id = WaitForWindow("Trees");
  ASSERT_FALSE(id.empty()) << app.Output();
  X("xdotool windowfocus --sync " + id);
  appcalls::WriteFile(dir_ + "/app/native", "native\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("native\n") != std::string::npos; }, 20000)) << inner();
  const std::string before = inner();
  X("xdotool key Tab");
  X("xdotool key Down");
  // No other tree is a tab stop: the keyboard stays with the first tree,
  // whose selection Down moves.
  EXPECT_TRUE(appcalls::WaitFor([&] { return inner().find("first changed\n", before.size()) != std::string::npos; },
                                20000))
      << inner();
  EXPECT_EQ(inner().find("second changed\n", before.size()), std::string::npos) << inner();
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(30000), 0) << app.Output() << inner();
}

// A label edit begun by script on a tree of the page: typed text and Return
// end it as EndItemLabelEdit does, and the tree tells the page.
const std::string kEditSteps = InWindow("Edits", R"JS(
  var t = document.createElement("div");
  t.style.cssText = "position:absolute; left:20px; top:20px; width:150px; height:100px;";
  document.body.appendChild(t);
  t.addBehavior("#default#QORTreeView");
  var item = t.QORTreeView.AddItem(0, "last", "", "", 20, "old", 0, 0).Item;
  t.onafterlabeledit = function () { inner("after edit"); };
  inner("shown");
  var begun = false;
  setInterval(function () {
    if (new VBArray(external.QORReadTextFile(home + "done", 1)).toArray()[0] === 0) window.close();
    if (begun || new VBArray(external.QORReadTextFile(home + "edit", 1)).toArray()[0] !== 0) return;
    begun = true;
    t.QORTreeView.BeginItemLabelEdit(item);
    inner("editing");
  }, 50);
)JS");

TEST_F(NativeKeysX11, ReturnEndsATreeLabelEdit) {
  std::unique_ptr<appcalls::Process> started = appcalls::StartProbeOnDisplay(dir_, display_, kEditSteps);
  appcalls::Process& app = *started;
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app.Running(); }, 30000))
      << app.Output();
  const std::string id = WaitForWindow("Edits");
  ASSERT_FALSE(id.empty()) << app.Output();
  X("xdotool windowfocus --sync " + id);
  appcalls::WriteFile(dir_ + "/app/edit", "edit\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("editing\n") != std::string::npos; }, 20000)) << inner();
  X("xdotool type new");
  X("xdotool key Return");
  EXPECT_TRUE(appcalls::WaitFor([&] { return inner().find("after edit\n") != std::string::npos; }, 20000))
      << inner();
  // The window is still open: Return did not go to the window.
  EXPECT_TRUE(app.Running());
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(30000), 0) << app.Output() << inner();
}

}  // namespace native_keys_x11_peertest
