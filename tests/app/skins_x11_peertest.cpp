// The packaged skins application (tests/app/skins) on an X server of the
// test's own (Xvfb): the window's skin reaches its browser container.
// - a window class set by script through "qorWindowClass" reaches the
//   container: QORIBC.StateSet reads the class's current set, and setting
//   it changes the window's frame picture;
// - elements of one class draw each its own state: of two radio buttons
//   only the checked one looks selected, of two buttons only the focused
//   one looks focused;
// - a window background element shows the window's skin inside its own box
//   only: the page around it and the elements beside it stay visible;
// - a rounded rectangle's line in a colour whose alpha byte is 0 shows;
// - buttons whose class is named by a path with the "loader:" prefix or
//   rooted at "/" show the class;
// - a skinned button whose DrawEnabled turns false disappears; with blink
//   set it comes and goes;
// - while a modeless message box's check box is checked, a list's unchecked
//   row shows the unchecked look of the same class; a box on the screen
//   shows its own check box checked beside that row, also once the pointer
//   passed over both;
// - an image with a picture of its own shows its class like its sibling,
//   and the class keeps its picture;
// - an autosized button takes its size from its class's first layer font;
// - a button of a class with one vector layer shows the layer's default,
//   over and down colours;
// - a skinned image's "-qor-tip" becomes its title;
// - a page's alert, a box inside the page's window, shows the message box
//   classes: the box's back colour and its button's face;
// - QORShowSplash shows the splash strip the window's class describes.
// The page notes each step and waits for the test's answer, so every
// picture is taken while the step holds. Every picture is read back pixel
// by pixel: each part has a colour of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "app/behavior_page.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace skins_x11_peertest {

using behavior_page::CountColor;
using behavior_page::Shot;

constexpr uint32_t kFrameA = 0x40C0C0u;  // the class's frame picture
constexpr uint32_t kFrameB = 0xC0C040u;  // the frame picture of the "alt" set
constexpr uint32_t kSplash = 0xE02070u;  // the class's splash strip
constexpr uint32_t kOff = 0x3060A0u;     // pair.hdc: the default look
constexpr uint32_t kOn = 0xA03060u;      // the "selected" look
constexpr uint32_t kFocus = 0x60A030u;   // the focused look
constexpr size_t kLook = 40u * 20u;      // one element's look
constexpr uint32_t kPage = 0xFFFFFFu;    // the page's background
constexpr size_t kBackground = 200u * 120u;  // the window background element
constexpr uint32_t kBack = 0x8040C0u;        // the class's back colour
constexpr uint32_t kLine = 0xFF0000u;        // the rounded rectangle's line
constexpr uint32_t kFace = 0x20C0A0u;        // btn.hdc#face
constexpr uint32_t kBoxOn = 0xE0A000u;       // check.hdc: checked
constexpr uint32_t kPic = 0xC0C0F0u;         // img.hdc#pic
constexpr uint32_t kBoxOff = 0x00A0E0u;      // check.hdc: not checked
constexpr uint32_t kBoxBack = 0x30B050u;     // box.hdc#messagebox
constexpr uint32_t kBoxButton = 0xB03050u;   // box.hdc#messagebox.button

class SkinsX11 : public qorhs::testing::X11ProgramTest {
 protected:
  void SetUp() override {
    X11ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    QORHS_NEED_PROGRAMS("xwd", "convert");
    for (const char* f : {"skins", "skins.def", "skins.pkg"})
      qorhs::testing::PlaceApplicationFile(std::string(QORHS_SKINS_APP_DIR) + "/" + f, dir_ + "/" + f);
  }
  Shot Take() {
    X("xwd -id " + window_ + " -silent -out " + dir_ + "/shot.xwd");
    X("convert xwd:" + dir_ + "/shot.xwd BMP3:" + dir_ + "/shot.bmp");
    return behavior_page::ReadBmp(dir_ + "/shot.bmp");
  }
  // Pictures of the window until one satisfies the test (at most 10 s): the
  // last one taken.
  Shot TakeUntil(const std::function<bool(const Shot&)>& good) {
    Shot shot;
    appcalls::WaitFor(
        [&] {
          shot = Take();
          return shot.w >= 100 && good(shot);
        },
        10000);
    return shot;
  }
  std::string Notes() { return appcalls::ReadNotes(dir_ + "/skins.out"); }
  // Waits for the page's note of the step, answers it and gives the note.
  std::string Step(const std::string& name, appcalls::Process& app) {
    std::string line;
    appcalls::WaitFor(
        [&] {
          const std::string notes = "\n" + Notes();
          const auto at = notes.find("\n" + name + " ");
          if (at != std::string::npos) line = notes.substr(at + 1, notes.find('\n', at + 1) - at - 1);
          return !line.empty() || !app.Running();
        },
        30000);
    return line;
  }
  void Answer(const std::string& name) {
    answers_ += name + "\n";
    std::ofstream(dir_ + "/skins.in", std::ios::trunc) << answers_;
  }
  std::string window_;
  std::string answers_;
};

TEST_F(SkinsX11, WindowClassReachesTheContainerStateSetAndSplash) {
  appcalls::Process run("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./skins", dir_, dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_}});
  // The class applied: the container reads its state set (the default one,
  // named by the empty text) and the frame picture shows.
  EXPECT_EQ(Step("class", run), "class []") << Notes() << run.Output();
  window_ = WaitForWindow("Skins");
  ASSERT_FALSE(window_.empty()) << X("xwininfo -root -tree") << Notes() << run.Output();
  const Shot first = TakeUntil([](const Shot& s) { return CountColor(s, kFrameA) > 100u; });
  EXPECT_GT(CountColor(first, kFrameA), 100u);
  EXPECT_EQ(CountColor(first, kFrameB), 0u);
  Answer("class");
  // The "alt" set: read back, and its frame picture replaces the first.
  EXPECT_EQ(Step("alt", run), "alt [alt]") << Notes() << run.Output();
  const Shot alt = TakeUntil([](const Shot& s) { return CountColor(s, kFrameB) > 100u; });
  EXPECT_GT(CountColor(alt, kFrameB), 100u);
  EXPECT_LT(CountColor(alt, kFrameA), CountColor(first, kFrameA));
  Answer("alt");
  // One look each: the checked radio's, the focused button's; the other
  // radio and the other button show the default look.
  EXPECT_EQ(Step("shared", run), "shared true") << Notes() << run.Output();
  const auto own = [](const Shot& s) {
    return CountColor(s, kOn) == kLook && CountColor(s, kFocus) == kLook && CountColor(s, kOff) == 2 * kLook;
  };
  const Shot shared = TakeUntil(own);
  EXPECT_EQ(CountColor(shared, kOn), kLook);
  EXPECT_EQ(CountColor(shared, kFocus), kLook);
  EXPECT_EQ(CountColor(shared, kOff), 2 * kLook);
  Answer("shared");
  // The class's back colour fills the element's box (but for the 10 x 10
  // element above it), and the page and the looks beside it stay.
  EXPECT_EQ(Step("background", run), "background shown") << Notes() << run.Output();
  const Shot background = TakeUntil([](const Shot& s) { return CountColor(s, kBack) >= kBackground - 100u; });
  EXPECT_GE(CountColor(background, kBack), kBackground - 100u);
  EXPECT_LE(CountColor(background, kBack), kBackground);
  EXPECT_GE(CountColor(background, kPage) + kBackground, CountColor(shared, kPage));
  EXPECT_EQ(CountColor(background, kOn) + CountColor(background, kFocus) + CountColor(background, kOff), 4 * kLook);
  Answer("background");
  // The line shows, 100 pixels long and 4 wide.
  EXPECT_EQ(Step("lines", run), "lines added") << Notes() << run.Output();
  const Shot lines = TakeUntil([](const Shot& s) { return CountColor(s, kLine) >= 100u * 3u; });
  EXPECT_GE(CountColor(lines, kLine), 100u * 3u);
  EXPECT_LE(CountColor(lines, kLine), 104u * 5u);
  Answer("lines");
  // Both buttons show the class.
  EXPECT_EQ(Step("paths", run), "paths added") << Notes() << run.Output();
  const Shot paths = TakeUntil([](const Shot& s) { return CountColor(s, kFace) == 2 * kLook; });
  EXPECT_EQ(CountColor(paths, kFace), 2 * kLook);
  Answer("paths");
  // The third button shows, goes with DrawEnabled false, and blinks.
  EXPECT_EQ(Step("drawon", run), "drawon added") << Notes() << run.Output();
  const auto faces = [](size_t n) { return [n](const Shot& s) { return CountColor(s, kFace) == n * kLook; }; };
  EXPECT_EQ(CountColor(TakeUntil(faces(3)), kFace), 3 * kLook);
  Answer("drawon");
  EXPECT_EQ(Step("drawoff", run), "drawoff set") << Notes() << run.Output();
  EXPECT_EQ(CountColor(TakeUntil(faces(2)), kFace), 2 * kLook);
  Answer("drawoff");
  EXPECT_EQ(Step("blink", run), "blink set") << Notes() << run.Output();
  bool shown = false, hidden = false;
  appcalls::WaitFor(
      [&] {
        const size_t n = CountColor(Take(), kFace);
        shown = shown || n == 3 * kLook;
        hidden = hidden || (shown && n == 2 * kLook);
        return shown && hidden;
      },
      10000);
  EXPECT_TRUE(shown && hidden) << "the blinking button shows and goes";
  Answer("blink");
  // The row's box: unchecked, whatever the message box's check box shows.
  EXPECT_EQ(Step("boxes", run), "boxes opened") << Notes() << run.Output();
  const Shot boxes = TakeUntil([](const Shot& s) { return CountColor(s, kBoxOff) >= 100u; });
  EXPECT_GE(CountColor(boxes, kBoxOff), 100u);
  EXPECT_EQ(CountColor(boxes, kBoxOn), 0u);
  Answer("boxes");
  // A box on the screen shows its own check box checked, the row its own
  // unchecked; each keeps its look while the pointer passes over the other
  // and over itself, which paints both again.
  EXPECT_EQ(Step("checked", run), "checked opened") << Notes() << run.Output();
  const std::string box = WaitForWindow("Checked");
  ASSERT_FALSE(box.empty()) << Notes() << run.Output();
  const auto boxShot = [&](const std::string& name) {
    Shot shot;
    appcalls::WaitFor(
        [&] {
          shot = behavior_page::TakeWindow([this](const std::string& c) { return X(c); }, dir_, box, name);
          return CountColor(shot, kBoxOn) >= 100u;
        },
        10000);
    return shot;
  };
  const Shot checked = boxShot("box0");
  EXPECT_GE(CountColor(checked, kBoxOn), 100u);
  EXPECT_EQ(CountColor(checked, kBoxOff), 0u);
  const behavior_page::Found mark = behavior_page::Where(checked, kBoxOn);
  const behavior_page::Found row = behavior_page::Where(boxes, kBoxOff);
  const auto centre = [](const behavior_page::Found& f) {
    return std::to_string((f.left + f.right) / 2) + " " + std::to_string((f.top + f.bottom) / 2);
  };
  for (const char* pass : {"1", "2"}) {
    X("xdotool mousemove --window " + box + " " + centre(mark));
    X("xdotool mousemove --window " + window_ + " " + centre(row));
    const Shot rowAfter = TakeUntil([](const Shot& s) { return CountColor(s, kBoxOff) >= 100u; });
    EXPECT_GE(CountColor(rowAfter, kBoxOff), 100u) << pass;
    EXPECT_EQ(CountColor(rowAfter, kBoxOn), 0u) << pass;
    const Shot boxAfter = boxShot(std::string("box") + pass);
    EXPECT_GE(CountColor(boxAfter, kBoxOn), 100u) << pass;
    EXPECT_EQ(CountColor(boxAfter, kBoxOff), 0u) << pass;
  }
  X("xdotool key --window " + box + " Escape");
  Answer("checked");
  // Both images show the class; the default look (off.bmp) stays on the two
  // elements of pair.hdc only.
  EXPECT_EQ(Step("images", run), "images added") << Notes() << run.Output();
  const Shot images = TakeUntil([](const Shot& s) { return CountColor(s, kPic) == 2 * kLook; });
  EXPECT_EQ(CountColor(images, kPic), 2 * kLook);
  EXPECT_EQ(CountColor(images, kOff), 2 * kLook);
  Answer("images");
  // Once both buttons show, the one of the larger font is wider.
  EXPECT_EQ(Step("fonts", run), "fonts added") << Notes() << run.Output();
  TakeUntil([](const Shot& s) { return CountColor(s, kPic) >= 2 * kLook + 2 * 100u; });
  Answer("fonts");
  const std::string widths = Step("fontwidths", run);
  int big = 0, small = 0;
  ASSERT_EQ(std::sscanf(widths.c_str(), "fontwidths %d,%d", &big, &small), 2) << widths;
  EXPECT_GT(big, small + 40) << widths;
  Answer("fontwidths");
  // The vector layer's colour of each state fills the button inside its
  // one-pixel line (38 x 18 pixels).
  const struct {
    const char* step;
    const char* note;
    uint32_t color;
  } states[] = {{"vector", "vector added", 0x112233u}, {"over", "over set", 0x445566u}, {"down", "down set", 0x778899u}};
  for (const auto& state : states) {
    EXPECT_EQ(Step(state.step, run), state.note) << Notes() << run.Output();
    const Shot shot = TakeUntil([&](const Shot& s) { return CountColor(s, state.color) == 38u * 18u; });
    EXPECT_EQ(CountColor(shot, state.color), 38u * 18u) << state.step;
    Answer(state.step);
  }
  // Once the image shows, its title is its tip.
  EXPECT_EQ(Step("tips", run), "tips added") << Notes() << run.Output();
  TakeUntil([](const Shot& s) { return CountColor(s, kPic) >= 3 * kLook; });
  Answer("tips");
  EXPECT_EQ(Step("tiptitle", run), "tiptitle StyleTip") << Notes() << run.Output();
  Answer("tiptitle");
  // The alert (at least 100 x 30 pixels beside its button) shows the box's
  // back colour, and its "OK" button (at least 80 x 30 pixels, less its
  // label) the button class.
  EXPECT_EQ(Step("alert", run), "alert opened") << Notes() << run.Output();
  const auto skinned = [](const Shot& s) {
    return CountColor(s, kBoxBack) >= 100u * 30u && CountColor(s, kBoxButton) >= 60u * 25u;
  };
  const Shot alert = TakeUntil(skinned);
  EXPECT_GE(CountColor(alert, kBoxBack), 100u * 30u);
  EXPECT_GE(CountColor(alert, kBoxButton), 60u * 25u);
  X("xdotool key --window " + window_ + " Return");
  Answer("alert");
  // The class's splash strip shows (60 x 20 pixels).
  EXPECT_EQ(Step("splash", run), "splash 0") << Notes() << run.Output();
  const Shot splash = TakeUntil([](const Shot& s) { return CountColor(s, kSplash) >= 60u * 20u; });
  EXPECT_GE(CountColor(splash, kSplash), 60u * 20u);
  Answer("splash");
  EXPECT_EQ(run.Wait(30000), 42) << Notes() << run.Output();
}

}  // namespace skins_x11_peertest
}  // namespace
