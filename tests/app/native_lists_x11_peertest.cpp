// A page's list and tree views in the built container on an X server of the
// test's own: a report list shows its header and each row's sub-items in
// their columns, a click on its header reaches the page as a column click,
// content written after a tree or a list in the page's markup is laid out,
// shown and clickable, and keys on a tree move its selection and reach the
// tree element, and the page learns whether the mouse or the keyboard
// moved the selection.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_run.h"
#include "app/behavior_page.h"
#include "app/probe_run.h"
#include "tests/testing/needs.h"
#include "tests/testing/x11_program_fixture.h"

namespace native_lists_x11_peertest {

using behavior_page::Found;
using behavior_page::Where;

// The window closes once the test makes "done" (the page notes its lines
// into "inner.out" with inner(line)).
const char kInner[] = R"JS(
setInterval(function () {
  if (new VBArray(external.QORReadTextFile(home + "done", 1)).toArray()[0] === 0) window.close();
}, 50);
)JS";

// First run: opens this page again as a 420 x 300 window of the title and
// waits for it; the second run (inside it) runs `inside`.
std::string InWindow(const std::string& title, const std::string& inside) {
  return "if (openInnerWindow(\"" + title + "\", \"w\", 100, 100, 420, 300)) {" + R"JS(
  document.body.style.cssText = "margin:0; background:#ffffff";
  document.body.innerHTML = "";
)JS" + kInner + inside + "}\n";
}

class NativeListsX11 : public qorhs::testing::X11ProgramTest {
 protected:
  // Starts the steps and waits for "shown" and the window; its X id.
  std::string Start(const std::string& steps, const std::string& title) {
    started_ = appcalls::StartProbeOnDisplay(dir_, display_, steps);
    EXPECT_TRUE(appcalls::WaitFor([&] { return Inner().find("shown\n") != std::string::npos || !started_->Running(); },
                                  30000))
        << started_->Output();
    return WaitForWindow(title);
  }
  std::string Inner() { return appcalls::ReadNotes(dir_ + "/app/inner.out"); }
  bool WaitInner(const std::string& line) {
    return appcalls::WaitFor([&] { return Inner().find(line + "\n") != std::string::npos; }, 20000);
  }
  void Finish() {
    appcalls::WriteFile(dir_ + "/app/done", "done\n");
    EXPECT_EQ(started_->Wait(30000), 0) << started_->Output() << Inner();
  }
  behavior_page::Shot Shot(const std::string& window) {
    return behavior_page::TakeWindow([this](const std::string& c) { return X(c); }, dir_, window, "shot");
  }
  std::unique_ptr<appcalls::Process> started_;
};

// A two-column report list, its rows in red text: header above the rows
// across the list's width, each row's sub-item in the second column.
const std::string kReport = InWindow("Report", R"JS(
  var l = document.createElement("div");
  l.style.cssText = "position:absolute; left:20px; top:20px; width:300px; height:120px;";
  document.body.appendChild(l);
  l.addBehavior("#default#QORListView");
  var v = l.QORListView;
  v.SetMode(1);
  v.AddColumn(0, "Name", 100);
  v.AddColumn(1, "Size", 100);
  v.SetColor("", "", "#C00000");
  v.AddItem(0, "aaa", "bbbb", "", "x", 0, 0);
  l.oncolumnclick = function () {
    inner("column " + new VBArray(window.event.getAttribute("QOREventData")).toArray().join(","));
  };
  setTimeout(function () { inner("shown"); }, 200);
)JS");

constexpr uint32_t kHeaderFace = 0xF0F0F0u;
constexpr uint32_t kRowText = 0xC00000u;

// The header and a red row below it, once both are painted.
bool ReportShown(const behavior_page::Shot& shot) {
  const Found face = Where(shot, kHeaderFace), text = Where(shot, kRowText);
  return face.count > 0 && text.count > 0;
}

TEST_F(NativeListsX11, ReportListShowsItsHeaderAndSubItemColumns) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  const std::string id = Start(kReport, "Report");
  ASSERT_FALSE(id.empty()) << started_->Output();
  behavior_page::Shot shot;
  const bool shown = appcalls::WaitFor([&] { return ReportShown(shot = Shot(id)); }, 10000);
  Finish();
  ASSERT_TRUE(shown) << "no header or no row on screen";
  const Found face = Where(shot, kHeaderFace), text = Where(shot, kRowText);
  // The header spans the list (300 pixels) at its top.
  EXPECT_EQ(face.right - face.left, 300);
  EXPECT_GE(face.bottom - face.top, 15);
  EXPECT_LE(face.bottom - face.top, 20);
  // The row below it shows its sub-item in the second column.
  EXPECT_GE(text.top, face.bottom);
  EXPECT_GE(text.left, face.left + 100);
  EXPECT_LT(text.right, face.left + 200);
}

TEST_F(NativeListsX11, AClickOnAReportHeaderIsAColumnClick) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  const std::string id = Start(kReport, "Report");
  ASSERT_FALSE(id.empty()) << started_->Output();
  behavior_page::Shot shot;
  const bool shown = appcalls::WaitFor([&] { return ReportShown(shot = Shot(id)); }, 10000);
  ASSERT_TRUE(shown) << "no header on screen";
  const Found face = Where(shot, kHeaderFace);
  // The middle of the second column's header.
  X("xdotool mousemove --window " + id + " " + std::to_string(face.left + 150) + " " +
    std::to_string(face.top + 10) + " click 1");
  EXPECT_TRUE(WaitInner("column 1")) << Inner();
  Finish();
}

// A page whose markup has a tree or a list followed by a green box at a
// fixed place: the box's place as the page reads it, and its clicks.
std::string AfterControl(const std::string& behavior) {
  return R"JS(
var page = "<html><head><script>" +
  "function go() {" +
  "  var d = document.getElementById('d');" +
  "  external.QORWriteTextFile(" + JSON.stringify(home) + " + 'inner.out', 'top ' + d.offsetTop + '\\nshown\\n', 2);" +
  "  d.onclick = function () {" +
  "    external.QORWriteTextFile(" + JSON.stringify(home) + " + 'inner.out', 'clicked\\n', 2);" +
  "  };" +
  "  setInterval(function () {" +
  "    if (new VBArray(external.QORReadTextFile(" + JSON.stringify(home) + " + 'done', 1)).toArray()[0] === 0)" +
  "      window.close();" +
  "  }, 50);" +
  "}" +
  "</script></head><body onload='go()' style='margin:0; background:#ffffff'>" +
  "<div id=c style='position:absolute; left:20px; top:20px; width:150px; height:100px;" +
  " behavior:url(#default#)JS" + behavior + R"JS()'></div>" +
  "<div id=d style='position:absolute; left:200px; top:200px; width:50px; height:30px; background:#00C000'></div>" +
  "</body></html>";
external.QORWriteTextFile(home + "page.html", page, 2);
var opened = new VBArray(external.QORNewWindow(null, home + "page.html", "After", 100, 100, 420, 300, 0, null, "w",
                                               "", 0x2 | 0x40, "")).toArray();
if (opened[0] == 0) external.QORWaitWindowToClose(opened[1]);
finish(opened[0] == 0 ? 0 : 5);
)JS";
}

TEST_F(NativeListsX11, ContentAfterATreeOrAListIsLaidOutShownAndClickable) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  constexpr uint32_t kGreen = 0x00C000u;
  for (const char* behavior : {"QORTreeView", "QORListView"}) {
    SCOPED_TRACE(behavior);
    // Each page in a run of its own, from a fresh start.
    for (const char* left : {"done", "inner.out", "opened"}) std::filesystem::remove(dir_ + "/app/" + left);
    const std::string id = Start(AfterControl(behavior), "After");
    ASSERT_FALSE(id.empty()) << started_->Output();
    EXPECT_NE(Inner().find("top 200\n"), std::string::npos) << Inner();
    behavior_page::Shot shot;
    const bool shown = appcalls::WaitFor([&] { return Where(shot = Shot(id), kGreen).count > 0; }, 10000);
    EXPECT_TRUE(shown) << "the box after the control is not on screen";
    if (shown) {
      const Found box = Where(shot, kGreen);
      EXPECT_EQ(box.right - box.left, 50);
      EXPECT_EQ(box.bottom - box.top, 30);
      X("xdotool mousemove --window " + id + " " + std::to_string(box.left + 25) + " " +
        std::to_string(box.top + 15) + " click 1");
      EXPECT_TRUE(WaitInner("clicked")) << Inner();
    }
    Finish();
  }
}

// A tree with three items, the keyboard on it after a click on its first
// item: Down moves the selection and the tree element hears the key; each
// selection change tells the page whether the mouse or the keyboard made it.
const std::string kTreeKeys = InWindow("Keys", R"JS(
  var t = document.createElement("div");
  t.style.cssText = "position:absolute; left:20px; top:20px; width:150px; height:100px;";
  document.body.appendChild(t);
  t.addBehavior("#default#QORTreeView");
  var items = [];
  for (var i = 0; i < 3; ++i) items.push(t.QORTreeView.AddItem(0, "last", "item" + i, "", 20, "i" + i, 0, 0).Item);
  var mark = document.createElement("div");
  mark.style.cssText = "position:absolute; left:300px; top:20px; width:10px; height:10px; background:#0000C0";
  document.body.appendChild(mark);
  t.onkeydown = function () {
    inner("key " + window.event.getAttribute("QOREventData"));
  };
  t.onitemselectionchanged = function () {
    var d = new VBArray(window.event.getAttribute("QOREventData")).toArray();
    inner("selected " + d[1] + " " + d[d.length - 1]);
  };
  setTimeout(function () { inner("shown"); }, 200);
)JS");

TEST_F(NativeListsX11, DownOnATreeMovesItsSelectionAndReachesTheElement) {
  const std::string id = Start(kTreeKeys, "Keys");
  ASSERT_FALSE(id.empty()) << started_->Output();
  QORHS_NEED_PROGRAMS("xwd", "convert");
  // The blue mark at (300, 20) of the page tells where the page lies in
  // the window.
  behavior_page::Shot shot;
  ASSERT_TRUE(appcalls::WaitFor([&] { return Where(shot = Shot(id), 0x0000C0u).count > 0; }, 10000));
  const Found mark = Where(shot, 0x0000C0u);
  X("xdotool windowfocus --sync " + id);
  // The first item's text: 60 pixels into the tree, halfway down its
  // 20-pixel line.
  X("xdotool mousemove --window " + id + " " + std::to_string(mark.left - 300 + 80) + " " +
    std::to_string(mark.top - 20 + 30) + " click 1");
  // Each change names its cause last: the click, then the key.
  auto cause = [&](const std::string& item) {
    const std::string lines = Inner(), line = "selected " + item + " ";
    const size_t at = lines.find(line), end = at == std::string::npos ? at : lines.find('\n', at);
    return end == std::string::npos ? std::string() : lines.substr(at + line.size(), end - at - line.size());
  };
  ASSERT_TRUE(appcalls::WaitFor([&] { return !cause("i0").empty(); }, 20000)) << Inner();
  EXPECT_EQ(cause("i0"), "bymouse");
  X("xdotool key Down");
  EXPECT_TRUE(WaitInner("key 40")) << Inner();
  ASSERT_TRUE(appcalls::WaitFor([&] { return !cause("i1").empty(); }, 20000)) << Inner();
  EXPECT_EQ(cause("i1"), "bykeyboard");
  // The key reached the element once, before the change it made was told.
  const std::string lines = Inner();
  EXPECT_EQ(lines.find("key 40\n"), lines.rfind("key 40\n")) << lines;
  Finish();
}

}  // namespace native_lists_x11_peertest
