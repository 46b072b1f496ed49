// The anchor application (tests/app/anchor) in the built container on a
// real X server: a child container without the application's own content
// flag opens its page at "Far.html#far", whose empty anchor stands right
// above a blue bar 1500 pixels down. At document complete the child's view
// has moved to the anchor: the bar shows at the top of the child's window, right under the
// red line that the parent page draws above the child's element.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/behavior_page.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace anchor_x11_peertest {

using behavior_page::Shot;
using behavior_page::Where;

class AnchorX11 : public qorhs::testing::X11ProgramTest {
 protected:
  Shot Take(const std::string& name) {
    return behavior_page::TakeWindow([this](const std::string& c) { return X(c); }, dir_, window_, name);
  }
  std::string window_;
};

TEST_F(AnchorX11, AWebChildOpenedAtAFragmentShowsItsAnchor) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  for (const char* f : {"anchor", "anchor.def", "anchor.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_ANCHOR_APP_DIR) + "/" + f, dir_ + "/" + f);
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./anchor", dir_,
                        dir_ + "/app.out", {{"XDG_RUNTIME_DIR", dir_}});
  ASSERT_TRUE(appcalls::WaitFor([&] { return std::filesystem::exists(dir_ + "/shown"); }, 30000)) << app.Output();
  window_ = WaitForWindow("Anchor");
  ASSERT_FALSE(window_.empty());
  constexpr uint32_t kRed = 0xC00000u;
  constexpr uint32_t kBlue = 0x0000C0u;
  // The window paints on its own time: the bar shows within a bounded wait.
  Shot shot;
  behavior_page::Found bar;
  const bool shown = appcalls::WaitFor(
      [&] {
        bar = Where(shot = Take("shot"), kBlue);
        return bar.count > 0;
      },
      10000);
  appcalls::WriteFile(dir_ + "/done", "done\n");
  ASSERT_EQ(app.Wait(30000), 42) << app.Output();
  ASSERT_TRUE(shown) << "no pixel of the anchor's bar on screen";
  const behavior_page::Found line = Where(shot, kRed);
  ASSERT_EQ(line.count, 160 * 4);
  // The bar is the first thing in the child's view: it starts at the top of
  // the child's window, right under the line, 30 pixels high.
  EXPECT_EQ(bar.top, line.bottom);
  EXPECT_EQ(bar.bottom - bar.top, 30);
  EXPECT_EQ(bar.left, line.left);
  EXPECT_GT(bar.right - bar.left, 100);
  EXPECT_LE(bar.right, line.right);
  EXPECT_EQ(bar.count, (bar.right - bar.left) * 30);
}

}  // namespace anchor_x11_peertest
}  // namespace
