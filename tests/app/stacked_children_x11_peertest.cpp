// Overlapping child windows of a page in the built container on an X server
// of the test's own: of two child containers, the lower one redrawing its
// page on a timer, the top-most one keeps the overlap whatever the lower
// one paints.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app_run.h"
#include "app/behavior_page.h"
#include "app/probe_run.h"
#include "tests/testing/needs.h"
#include "tests/testing/x11_program_fixture.h"

namespace stacked_children_x11_peertest {

using behavior_page::Found;
using behavior_page::Where;

constexpr uint32_t kLowFirst = 0xC80000u;   // the lower container's page, in turn
constexpr uint32_t kLowSecond = 0x0000C8u;  // with this colour
constexpr uint32_t kHigh = 0x00C800u;       // the top-most container's page

// First run: opens this page again as a 420 x 300 window called "Stacked".
// Second run (inside it): a 200 x 120 child container at (20, 20) whose
// page changes its colour every 100 ms, then a top-most one of the same
// size at (120, 60) over its lower right part; "done" closes the window.
const char kSteps[] = R"JS(
if (openInnerWindow("Stacked", "w", 100, 100, 420, 300)) {
  document.body.style.cssText = "margin:0; background:#ffffff";
  document.body.innerHTML = "";
  function child(left, top, code, topMost) {
    var c = document.createElement("div");
    c.style.cssText = "position:absolute; width:200px; height:120px; left:" + left + "px; top:" + top + "px";
    c.setAttribute("LoaderAsCode", code);
    if (topMost) c.setAttribute("TopMost", "true");
    document.body.appendChild(c);
    c.addBehavior("#default#QORContainer");
  }
  child(20, 20, "<html><body style='margin:0; background:#C80000'><script>" +
      "var n = 0; setInterval(function () {" +
      " document.body.style.background = ++n % 2 ? '#0000C8' : '#C80000'; }, 100);" +
      "</script></body></html>", false);
  child(120, 60, "<html><body style='margin:0; background:#00C800'></body></html>", true);
  inner("shown");
  setInterval(function () { if (has("done")) window.close(); }, 50);
}
)JS";

class StackedChildrenX11 : public qorhs::testing::X11ProgramTest {};

TEST_F(StackedChildrenX11, TheTopMostChildKeepsTheOverlapWhileTheLowerOneRepaints) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app->Running(); }, 30000))
      << app->Output();
  const std::string id = WaitForWindow("Stacked");
  ASSERT_FALSE(id.empty()) << app->Output();
  int shots = 0;
  auto shot = [&] {
    return behavior_page::TakeWindow([this](const std::string& c) { return X(c); }, dir_, id,
                                     "shot" + std::to_string(shots++));
  };
  // The top-most page shows whole once both children are in place.
  behavior_page::Shot s;
  const bool shown = appcalls::WaitFor(
      [&] {
        s = shot();
        const Found high = Where(s, kHigh);
        return high.right - high.left == 200 && high.bottom - high.top == 120 && high.count == 200 * 120;
      },
      20000);
  ASSERT_TRUE(shown) << "top-most child: " << Where(s, kHigh).count << " pixels";
  const Found high = Where(s, kHigh);
  // While the lower page shows each of its colours in turn (it paints
  // again), the overlap stays the top-most page's: every pixel of it is
  // still there in each shot.
  bool first = false, second = false;
  int least = 200 * 120;
  EXPECT_TRUE(appcalls::WaitFor(
      [&] {
        s = shot();
        const Found now = Where(s, kHigh);
        if (now.count < least) least = now.count;
        first = first || Where(s, kLowFirst).count > 0;
        second = second || Where(s, kLowSecond).count > 0;
        return first && second && shots >= 6;
      },
      20000))
      << "lower colours seen: " << first << ", " << second;
  EXPECT_EQ(least, 200 * 120) << "the lower child drew over the top-most one";
  const Found now = Where(s, kHigh);
  EXPECT_EQ(now.left, high.left);
  EXPECT_EQ(now.top, high.top);
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output() << inner();
}

}  // namespace stacked_children_x11_peertest
