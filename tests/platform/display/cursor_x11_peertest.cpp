// The cursor of a window on a real X server (an Xvfb of the test's own)
// through the x11 backend made the process's for the test: each system
// cursor set with SetCursor shows as its cursor-font glyph, read through
// XFixes and compared with the same glyph defined by the test on a window
// of its own; a cursor of an image of its own shows that image; a null
// cursor shows nothing.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <gtest/gtest.h>
#include <plat/display.h>
#include <plat/gdi.h>
#include <plat/testing/display.h>
#include <plat/user.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/testing/needs.h"
#include "tests/platform/display/own_cursor.h"
#include "tests/testing/xvfb.h"

namespace cursor_x11_peertest {

using plat::display::PointerShape;

// A cursor image's size, hot spot and pixels.
struct Look {
  int width = 0, height = 0, xhot = 0, yhot = 0;
  std::vector<uint32_t> pixels;
  bool operator==(const Look&) const = default;
};

LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

class X11Cursor : public ::testing::Test {
 public:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("Xvfb");
    server_ = std::make_unique<qorhs::testing::Xvfb>("1280x800x24");
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    std::string error;
    x11_ = plat::display::MakeX11(server_->display().c_str(), &error);
    ASSERT_NE(x11_, nullptr) << error;
    scope_ = std::make_unique<plat::testing::DisplayScope>(*x11_);
    dpy_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    int event = 0, fault = 0;
    ASSERT_TRUE(XFixesQueryExtension(dpy_, &event, &fault));
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = PlainProc;  // no class cursor: moves leave the cursor alone
      wc.lpszClassName = "X11CursorPeerClass";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    GetCursorPos(&pointer_);
    cursor_ = GetCursor();
  }
  void TearDown() override {
    if (window_ != nullptr) DestroyWindow(window_);
    if (dpy_ != nullptr) {
      for (Cursor c : made_) XFreeCursor(dpy_, c);
      if (probe_ != 0) XDestroyWindow(dpy_, probe_);
      XCloseDisplay(dpy_);
    }
    scope_.reset();
    x11_.reset();
    server_.reset();
    SetCursorPos(pointer_.x, pointer_.y);
    SetCursor(cursor_);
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
      l.pixels.push_back(static_cast<uint32_t>(image->pixels[i]));
    XFree(image);
    return l;
  }
  void PointerTo(int x, int y) {
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }
  // The glyph as the test's own window shows it.
  Look Reference(int glyph) {
    if (probe_ == 0) {
      XSetWindowAttributes a{};
      a.override_redirect = True;
      probe_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 1000, 600, 60, 60, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect, &a);
      XMapRaised(dpy_, probe_);
    }
    const Cursor c = XCreateFontCursor(dpy_, static_cast<unsigned>(glyph));
    made_.push_back(c);
    XDefineCursor(dpy_, probe_, c);
    PointerTo(1030, 630);
    return Shown();
  }

 protected:
  std::unique_ptr<qorhs::testing::Xvfb> server_;
  std::unique_ptr<plat::display::Backend> x11_;
  std::unique_ptr<plat::testing::DisplayScope> scope_;
  Display* dpy_ = nullptr;
  Window probe_ = 0;
  std::vector<Cursor> made_;
  HWND window_ = nullptr;
  POINT pointer_{0, 0};
  HCURSOR cursor_ = nullptr;
};

TEST_F(X11Cursor, SystemCursorsShowTheirGlyphs) {
  const struct {
    LPCSTR id;
    int glyph;
  } kCases[] = {
      {IDC_ARROW, XC_left_ptr},          {IDC_IBEAM, XC_xterm},
      {IDC_WAIT, XC_watch},              {IDC_CROSS, XC_crosshair},
      {IDC_UPARROW, XC_sb_up_arrow},     {IDC_SIZENWSE, XC_bottom_right_corner},
      {IDC_SIZENESW, XC_bottom_left_corner}, {IDC_SIZEWE, XC_sb_h_double_arrow},
      {IDC_SIZENS, XC_sb_v_double_arrow}, {IDC_SIZEALL, XC_fleur},
      {IDC_NO, XC_X_cursor},             {IDC_HAND, XC_hand2},
      {IDC_APPSTARTING, XC_watch},       {IDC_HELP, XC_question_arrow},
  };
  std::vector<Look> references;
  for (const auto& c : kCases) references.push_back(Reference(c.glyph));
  ASSERT_GT(references[0].width, 0);
  EXPECT_NE(references[0], references[5]);  // the arrow and the sizing arrow differ

  window_ = CreateWindowExA(0, "X11CursorPeerClass", "cursor", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200, nullptr,
                            nullptr, nullptr, nullptr);
  ASSERT_NE(window_, nullptr);
  plat::testing::X11Sync(*x11_);
  // A new window shows the arrow, not the root window's cursor.
  PointerTo(250, 200);
  SetCursorPos(250, 200);
  EXPECT_EQ(Shown(), references[0]);
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(kCases[i].id));
    SetCursor(LoadCursorA(nullptr, kCases[i].id));
    plat::testing::X11Sync(*x11_);
    EXPECT_EQ(Shown(), references[i]);
  }
  // A cursor of its own: its image and hot spot.
  const HCURSOR own = cursor_testing::MakeOwnCursor();
  ASSERT_NE(own, nullptr);
  SetCursor(own);
  plat::testing::X11Sync(*x11_);
  const Look image = Shown();
  EXPECT_EQ(image.width, 16);
  EXPECT_EQ(image.height, 16);
  EXPECT_EQ(image.xhot, 3);
  EXPECT_EQ(image.yhot, 5);
  ASSERT_EQ(image.pixels.size(), 256u);
  EXPECT_EQ(image.pixels[0], 0xFFFF0000u);
  EXPECT_EQ(image.pixels[16 * 8 - 1], 0xFFFF0000u);
  EXPECT_EQ(image.pixels[16 * 8] >> 24, 0u);
  EXPECT_EQ(image.pixels[255] >> 24, 0u);
  // No cursor: an image with nothing visible in it.
  SetCursor(nullptr);
  plat::testing::X11Sync(*x11_);
  const Look hidden = Shown();
  ASSERT_FALSE(hidden.pixels.empty());
  for (uint32_t p : hidden.pixels) EXPECT_EQ(p >> 24, 0u);
  DestroyCursor(own);
}

}  // namespace cursor_x11_peertest
