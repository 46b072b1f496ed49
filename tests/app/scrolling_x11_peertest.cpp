// The scrolling application (tests/app/scrolling) in the built container on
// a real X server: a "Scrollable" child container (a green page) stands
// over its element; after the page scrolled down by 50 pixels its window
// stands 50 pixels higher, where the element now is, and after the content
// above the element grew by 20 pixels it stands 20 pixels lower.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/behavior_page.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace scrolling_x11_peertest {

using behavior_page::Shot;
using behavior_page::Found;
using behavior_page::Where;

class ScrollingX11 : public qorhs::testing::X11ProgramTest {
 protected:
  Shot Take(const std::string& name) {
    return behavior_page::TakeWindow([this](const std::string& c) { return X(c); }, dir_, window_, name);
  }
  std::string window_;
};

TEST_F(ScrollingX11, AScrollableContainerFollowsItsElementWhenThePageScrolls) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  for (const char* f : {"scrolling", "scrolling.def", "scrolling.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_SCROLLING_APP_DIR) + "/" + f, dir_ + "/" + f);
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./scrolling", dir_,
                        dir_ + "/app.out", {{"XDG_RUNTIME_DIR", dir_}});
  ASSERT_TRUE(appcalls::WaitFor([&] { return std::filesystem::exists(dir_ + "/shown"); }, 30000)) << app.Output();
  window_ = WaitForWindow("Scrolling");
  ASSERT_FALSE(window_.empty());
  constexpr uint32_t kGreen = 0x00C000u;
  // The window paints on its own time: the child's page shows within a
  // bounded wait.
  Shot before;
  ASSERT_TRUE(appcalls::WaitFor([&] { return Where(before = Take("before"), kGreen).count == 60 * 40; }, 10000))
      << "green pixels: " << Where(before, kGreen).count;
  const Found first = Where(before, kGreen);
  EXPECT_EQ(first.right - first.left, 60);
  EXPECT_EQ(first.bottom - first.top, 40);

  appcalls::WriteFile(dir_ + "/scroll", "scroll\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return std::filesystem::exists(dir_ + "/scrolled"); }, 10000)) << app.Output();
  Shot after;
  Found moved;
  EXPECT_TRUE(appcalls::WaitFor(
      [&] {
        moved = Where(after = Take("after"), kGreen);
        return moved.count == 60 * 40 && moved.top != first.top;
      },
      10000));
  // The space above the element grows: only the document's paint tells the
  // container that its element moved.
  appcalls::WriteFile(dir_ + "/grow", "grow\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return std::filesystem::exists(dir_ + "/grown"); }, 10000)) << app.Output();
  Shot last;
  Found grown;
  EXPECT_TRUE(appcalls::WaitFor(
      [&] {
        grown = Where(last = Take("grown"), kGreen);
        return grown.count == 60 * 40 && grown.top != moved.top;
      },
      10000));
  appcalls::WriteFile(dir_ + "/done", "done\n");
  ASSERT_EQ(app.Wait(30000), 42) << app.Output();
  // The element stood 80 pixels from the top of the page and 30 after the
  // scroll; the child window moved with it, nothing else about it changed.
  EXPECT_EQ(appcalls::ReadFile(dir_ + "/shown"), "80\n");
  EXPECT_EQ(appcalls::ReadFile(dir_ + "/scrolled"), "30\n");
  EXPECT_EQ(moved.count, 60 * 40);
  EXPECT_EQ(moved.top, first.top - 50);
  EXPECT_EQ(moved.left, first.left);
  EXPECT_EQ(moved.right - moved.left, 60);
  EXPECT_EQ(moved.bottom - moved.top, 40);
  EXPECT_EQ(appcalls::ReadFile(dir_ + "/grown"), "50\n");
  EXPECT_EQ(grown.count, 60 * 40);
  EXPECT_EQ(grown.top, moved.top + 20);
  EXPECT_EQ(grown.left, first.left);
}

}  // namespace scrolling_x11_peertest
}  // namespace
