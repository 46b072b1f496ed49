// The paintings application (tests/app/paintings) in the built container on
// a real X server: a styled tree shows its lines in their colours, its
// selected line in the selected colour, the expand button of its skin on
// the item with children and, as it overflows, the thumb of its simulated
// scroll bar; a message box shows its icon and its image body, another
// box's animated image body plays; a
// child-modal alert is centred again when its window grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/behavior_page.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace paintings_x11_peertest {

using behavior_page::CountColor;
using behavior_page::Shot;
using behavior_page::Found;
using behavior_page::Where;

// The colours of the application's styles and pictures.
constexpr uint32_t kItem = 0xC80000u;          // "-qor-color-item"
constexpr uint32_t kItemSelected = 0xC8C800u;  // "-qor-color-item-selected"
constexpr uint32_t kThumb = 0xC800C8u;         // "-qor-color-scroll-thumb"
constexpr uint32_t kButton = 0x00C800u;        // the collapsed frame of buttons.bmp (10 x 10)
constexpr uint32_t kIcon = 0xFF8000u;          // icon.bmp (32 x 32, a core header)
constexpr uint32_t kBody = 0x8000FFu;          // body.bmp (40 x 30)
constexpr uint32_t kFrame0 = 0x0080FFu;        // anim.bmp, first 24 x 24 frame
constexpr uint32_t kFrame1 = 0xFF0080u;        // anim.bmp, second frame
constexpr uint32_t kButtonFace = 0xF0F0F0u;    // the face of an unskinned box button

class PaintingsX11 : public qorhs::testing::X11ProgramTest {
 protected:
  Shot Take(const std::string& window, const std::string& name) {
    return behavior_page::TakeWindow([this](const std::string& c) { return X(c); }, dir_, window, name);
  }
  bool Marked(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }
};

TEST_F(PaintingsX11, TreeLinesBoxPicturesAndTheChildModalBoxShowOnScreen) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  for (const char* f : {"paintings", "paintings.def", "paintings.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PAINTINGS_APP_DIR) + "/" + f, dir_ + "/" + f);
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./paintings", dir_,
                        dir_ + "/app.out", {{"XDG_RUNTIME_DIR", dir_}});
  auto notes = [&] { return appcalls::ReadFile(dir_ + "/paintings.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return Marked("tree") || !app.Running(); }, 30000)) << app.Output();
  ASSERT_TRUE(Marked("tree")) << app.Output() << notes();
  const std::string page = WaitForWindow("Paintings");
  ASSERT_FALSE(page.empty());

  // The tree: seven lines of 20 pixels in 100 overflow it. The window
  // paints on its own time: the lines show within a bounded wait.
  Shot tree;
  EXPECT_TRUE(appcalls::WaitFor(
      [&] {
        tree = Take(page, "tree");
        return CountColor(tree, kButton) == 100 && CountColor(tree, kThumb) > 0;
      },
      10000))
      << "button " << CountColor(tree, kButton) << ", thumb " << CountColor(tree, kThumb) << "\n"
      << notes();
  // The item with children shows the collapsed frame of the skin's image
  // list in its button, whole.
  const Found button = Where(tree, kButton);
  EXPECT_EQ(button.right - button.left, 10);
  EXPECT_EQ(button.bottom - button.top, 10);
  // Lines in the item colour, the selected one in the selected colour, the
  // back colour behind the lines; all within the tree's 150 x 100 pixels.
  const Found item = Where(tree, kItem), selected = Where(tree, kItemSelected);
  EXPECT_GT(item.count, 4 * 20 * 100) << notes();
  EXPECT_GT(selected.count, 20 * 100);
  EXPECT_LE(selected.bottom - selected.top, 20);
  EXPECT_GE(selected.top, item.top + 40);  // the third line
  EXPECT_LE(item.right - item.left, 150);
  EXPECT_LE(item.bottom - item.top, 100);
  // The thumb stands at the tree's right edge, as wide as its bar (8).
  const Found thumb = Where(tree, kThumb);
  EXPECT_EQ(thumb.right - thumb.left, 8);
  EXPECT_LE(thumb.right, item.right + 8);
  EXPECT_GE(thumb.left, item.left + 100);

  // The message box: its icon and its image body, whole.
  appcalls::WriteFile(dir_ + "/treeshot", "treeshot\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return Marked("box") || !app.Running(); }, 10000)) << app.Output();
  const std::string box = WaitForWindow("Icons");
  ASSERT_FALSE(box.empty()) << X("xwininfo -root -tree") << notes();
  Shot boxShot;
  const bool pictures = appcalls::WaitFor(
      [&] {
        boxShot = Take(box, "box");
        return CountColor(boxShot, kIcon) == 32 * 32 && CountColor(boxShot, kBody) == 40 * 30;
      },
      10000);
  EXPECT_TRUE(pictures) << "icon " << CountColor(boxShot, kIcon) << ", body " << CountColor(boxShot, kBody);
  const Found icon = Where(boxShot, kIcon), body = Where(boxShot, kBody);
  EXPECT_EQ(icon.right - icon.left, 32);
  EXPECT_EQ(body.right - body.left, 40);
  EXPECT_LT(icon.left, body.left);  // the body stands beside the icon, under the text
  X("xdotool key --window " + box + " Return");

  // A box whose image body is the skin's animated image (a strip of two
  // 24 x 24 frames at five frames a second): both frames show in turn.
  ASSERT_TRUE(appcalls::WaitFor([&] { return Marked("animated") || !app.Running(); }, 10000)) << app.Output();
  const std::string animated = WaitForWindow("Animated");
  ASSERT_FALSE(animated.empty()) << notes();
  bool firstFrame = false, secondFrame = false;
  int shots = 0;
  EXPECT_TRUE(appcalls::WaitFor(
      [&] {
        const Shot s = Take(animated, "animated" + std::to_string(shots++));
        firstFrame = firstFrame || CountColor(s, kFrame0) == 24 * 24;
        secondFrame = secondFrame || CountColor(s, kFrame1) == 24 * 24;
        return firstFrame && secondFrame;
      },
      10000))
      << "first frame " << firstFrame << ", second frame " << secondFrame;
  X("xdotool key --window " + animated + " Return");
  ASSERT_TRUE(appcalls::WaitFor([&] { return Marked("alert") || !app.Running(); }, 10000)) << app.Output();

  // The alert: a child-modal box inside the page's window, found by the
  // face of its "OK" button. Once the window is 200 pixels wider and 100
  // higher, the box stands 100 pixels further right and 50 lower.
  EXPECT_EQ(CountColor(tree, kButtonFace), 0u);
  // The reference is taken once the box has settled: two shots in a row
  // agree on its place and size (a slow run may catch it while it paints).
  Shot before;
  Found first;
  int alertShots = 0;
  ASSERT_TRUE(appcalls::WaitFor(
      [&] {
        before = Take(page, "alert0-" + std::to_string(alertShots++));
        if (CountColor(before, kButtonFace) <= 500) return false;
        const Found now = Where(before, kButtonFace);
        const bool settled = now.count == first.count && now.left == first.left && now.top == first.top &&
                             now.right == first.right && now.bottom == first.bottom;
        first = now;
        return settled;
      },
      10000))
      << notes();
  X("xdotool windowsize " + page + " 500 300");
  Shot after;
  Found moved;
  EXPECT_TRUE(appcalls::WaitFor(
      [&] {
        after = Take(page, "alert1");
        moved = Where(after, kButtonFace);
        return after.w == 500 && moved.count == first.count && moved.left != first.left;
      },
      10000))
      << "shot " << after.w << " x " << after.h << ", button at " << moved.left << "," << moved.top;
  EXPECT_EQ(moved.left, first.left + 100);
  EXPECT_EQ(moved.top, first.top + 50);

  X("xdotool key --window " + page + " Return");
  EXPECT_EQ(app.Wait(30000), 42) << app.Output() << notes();
  EXPECT_NE(notes().find("items=true,true"), std::string::npos) << notes();
  EXPECT_NE(notes().find("box=0,1,"), std::string::npos) << notes();
}

}  // namespace paintings_x11_peertest
}  // namespace
