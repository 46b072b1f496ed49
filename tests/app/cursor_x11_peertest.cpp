// The cursor application in the built container on an X server of the
// test's own: the pointer, moved with xdotool, shows the arrow over the
// page, the sizing arrow over the bottom-right corner of the window's
// sizable skin, the arrow again back on the page, the hand over a link and
// the I-beam over a text field. The shown cursor is
// read through XFixes and compared with the same cursor-font glyphs defined
// by the test on a window of its own.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "app/app_run.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace cursor_x11_peertest {

// What identifies a cursor image: its size, hot spot and pixels.
struct Look {
  int width = 0, height = 0, xhot = 0, yhot = 0;
  uint64_t sum = 0;
  std::string name;
  bool operator==(const Look& o) const {
    return width == o.width && height == o.height && xhot == o.xhot && yhot == o.yhot && sum == o.sum;
  }
  std::string Text() const {
    std::ostringstream s;
    s << width << "x" << height << " hot " << xhot << "," << yhot << " sum " << sum << " name '" << name << "'";
    return s.str();
  }
};

class CursorX11 : public qorhs::testing::X11ProgramTest {
 protected:
  void SetUp() override {
    X11ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    dpy_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy_, nullptr);
    int event = 0, error = 0;
    ASSERT_TRUE(XFixesQueryExtension(dpy_, &event, &error));
  }
  void TearDown() override {
    if (dpy_ != nullptr) {
      for (Cursor c : made_) XFreeCursor(dpy_, c);
      if (probe_ != 0) XDestroyWindow(dpy_, probe_);
      XCloseDisplay(dpy_);
    }
    X11ProgramTest::TearDown();
  }

  Look Shown() {
    Look l;
    XSync(dpy_, False);
    XFixesCursorImage* image = XFixesGetCursorImage(dpy_);
    if (image == nullptr) return l;
    l.width = image->width;
    l.height = image->height;
    l.xhot = image->xhot;
    l.yhot = image->yhot;
    for (size_t i = 0; i < static_cast<size_t>(image->width) * image->height; ++i)
      l.sum = l.sum * 1000003u + static_cast<uint32_t>(image->pixels[i]);
    if (image->name != nullptr) l.name = image->name;
    XFree(image);
    return l;
  }

  // The look of a cursor-font glyph: shown on a window of the test's own
  // with the pointer on it.
  Look Reference(unsigned glyph) {
    if (probe_ == 0) {
      XSetWindowAttributes a{};
      a.override_redirect = True;
      probe_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 1800, 1000, 60, 60, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect, &a);
      XMapRaised(dpy_, probe_);
    }
    const Cursor c = XCreateFontCursor(dpy_, glyph);
    made_.push_back(c);
    XDefineCursor(dpy_, probe_, c);
    XWarpPointer(dpy_, None, probe_, 0, 0, 0, 0, 30, 30);
    return Shown();
  }

  // Moves the pointer to (x, y) and waits (bounded) until the shown cursor
  // is `want`; the last look seen otherwise.
  Look MoveAndWait(int x, int y, const Look& want) {
    X("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    Look seen = Shown();
    appcalls::WaitFor(
        [&] {
          seen = Shown();
          return seen == want;
        },
        5000);
    return seen;
  }

  Display* dpy_ = nullptr;
  Window probe_ = 0;
  std::vector<Cursor> made_;
};

TEST_F(CursorX11, ThePointerShowsTheArrowOnThePageAndTheSizingArrowOnTheEdge) {
  for (const char* f : {"cursor", "cursor.def", "cursor.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_CURSOR_APP_DIR) + "/" + f, dir_ + "/" + f);
  const Look arrow = Reference(XC_left_ptr), corner = Reference(XC_bottom_right_corner);
  const Look hand = Reference(XC_hand2), ibeam = Reference(XC_xterm);
  ASSERT_GT(arrow.width, 0);
  ASSERT_FALSE(arrow == corner) << arrow.Text();

  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./cursor", dir_, dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_}});
  ASSERT_TRUE(appcalls::WaitFor(
      [&] { return app.Output().find("cursor: ready") != std::string::npos || !app.Running(); }, 30000));
  ASSERT_NE(app.Output().find("cursor: ready"), std::string::npos) << app.Output();
  const std::string window = WaitForWindow("Cursor");
  ASSERT_FALSE(window.empty()) << app.Output();
  const std::string info = X("xwininfo -id " + window);
  const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
  const int width = InfoField(info, "Width:"), height = InfoField(info, "Height:");
  ASSERT_EQ(width, 400) << info;
  ASSERT_EQ(height, 300) << info;

  // The plain page: the arrow.
  Look seen = MoveAndWait(left + 300, top + 200, arrow);
  EXPECT_EQ(seen, arrow) << "page: " << seen.Text() << "; arrow " << arrow.Text();
  // Two pixels inside the bottom-right corner, within the skin's 6-pixel
  // grip: the sizing arrow.
  seen = MoveAndWait(left + width - 2, top + height - 2, corner);
  EXPECT_EQ(seen, corner) << "corner: " << seen.Text() << "; sizing " << corner.Text() << "\n" << app.Output();
  // Back on the page: the arrow again.
  seen = MoveAndWait(left + 300, top + 200, arrow);
  EXPECT_EQ(seen, arrow) << "page again: " << seen.Text();
  // The link: the hand; the text field: the I-beam.
  seen = MoveAndWait(left + 50, top + 48, hand);
  EXPECT_EQ(seen, hand) << "link: " << seen.Text() << "; hand " << hand.Text();
  seen = MoveAndWait(left + 100, top + 90, ibeam);
  EXPECT_EQ(seen, ibeam) << "field: " << seen.Text() << "; I-beam " << ibeam.Text();
}

}  // namespace cursor_x11_peertest
