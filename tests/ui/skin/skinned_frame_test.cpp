// The skin's window region: a mesh frame's transparent border pixels and a
// rounded vector frame cut the window, at attachment and at each new size;
// hit tests and the screen follow the region. A skinned frame also takes
// the whole window as its client area and colours its controls.
#include "ui/skin/skin_window_hooks.h"

#include "startup/skinrecord.h"
#include "ui/skin/skin.h"
#include "ui/window_framework.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <gtest/gtest.h>
#include <plat/display.h>
#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>

#include <cstdint>
#include <memory>

#include "tests/testing/dib.h"

namespace skinned_frame_test {

// A 30 x 30 mesh picture of 10-pixel cells whose four corner cells are
// transparent in the triangle next to the picture's corner (x + y < 6 seen
// from that corner).
SharedHandle<SkinImage> CornerCutPicture() {
  uint32_t* bits = nullptr;
  HBITMAP b = qorhs::testing::Dib32(30, 30, &bits);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) {
      const int dx = x < 15 ? x : 29 - x, dy = y < 15 ? y : 29 - y;
      bits[y * 30 + x] = dx + dy < 6 ? 0u : 0xFF3080C0u;
    }
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), b, kSkinBitmap);
  image->premultiplied = 1;
  return image;
}

class SkinWindowRegion : public ::testing::Test {
 public:
  void SetUp() override {
    display_ = plat::display::MakeHeadless();
    scope_ = std::make_unique<plat::testing::DisplayScope>(*display_);
    QORInstallSkinWindowHooks();
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CommonWindowProc;
    wc.hbrBackground = CreateSolidBrush(RGB(200, 0, 0));
    wc.lpszClassName = "SkinWindowRegionTest";
    RegisterClassExA(&wc);
    window_ = CreateWindowExA(0, "SkinWindowRegionTest", "w", WS_POPUP | WS_VISIBLE, 100, 100, 200, 100, nullptr,
                              nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    base_ = CreateBaseWindow(window_, "", "Test", 0);
    ASSERT_TRUE(base_.HasObject());
    ASSERT_TRUE(base_->skin.HasObject());
  }
  void TearDown() override {
    QORSetWindowSkinProcs(QORWindowSkinProcs());
    QORSetWindowRegionProc(nullptr);
    base_ = SharedHandle<QORBASEWINDOW>();
    RemoveWindowParam(window_);
    DestroyWindow(window_);
    UnregisterClassA("SkinWindowRegionTest", nullptr);
    scope_.reset();
    display_.reset();
  }
  void MeshFrame() {
    QORBASESKIN* skin = base_->skin.get();
    skin->layerCount = 1;
    SkinLayer& l = skin->layers[0];
    l.present = 1;
    l.type = 2;
    l.stateFrames = 1;
    const LONG cuts[4] = {0, 10, 20, 30};
    for (int k = 0; k < 4; ++k) l.mesh.horizontal[k] = l.mesh.vertical[k] = cuts[k];
    l.image.image = CornerCutPicture();
  }
  // Whether the window's region holds the window point; false without one.
  bool RegionHolds(int x, int y) {
    HRGN r = CreateRectRgn(0, 0, 0, 0);
    const bool holds = GetWindowRgn(window_, r) != RGN_ERROR && PtInRegion(r, x, y);
    DeleteObject(r);
    return holds;
  }
  uint32_t Screen(int x, int y) { return display_->Compose(plat::display::Rect{x, y, x + 1, y + 1}).at(0); }

  std::unique_ptr<plat::display::Backend> display_;
  std::unique_ptr<plat::testing::DisplayScope> scope_;
  HWND window_ = nullptr;
  SharedHandle<QORBASEWINDOW> base_;
};

TEST_F(SkinWindowRegion, AMeshFrameCutsItsTransparentCornersAtAttachmentAndAtEachSize) {
  MeshFrame();
  ASSERT_TRUE(CreateToolTipWindow(window_, "", base_->skin));
  plat::testing::PumpUntilIdle();
  struct Case {
    int x, y;
    bool inside;
  } at200[] = {{0, 0, false},   {5, 0, false},    {6, 0, true},     {3, 3, true},
               {199, 0, false}, {194, 0, false},  {193, 0, true},   {0, 99, false},
               {199, 99, false}, {100, 50, true}, {100, 0, true},   {0, 50, true}};
  for (const Case& c : at200) EXPECT_EQ(RegionHolds(c.x, c.y), c.inside) << c.x << "," << c.y;
  // The mouse and the screen follow the region.
  EXPECT_EQ(WindowFromPoint(POINT{101, 101}), nullptr);
  EXPECT_EQ(WindowFromPoint(POINT{110, 110}), window_);
  EXPECT_EQ(Screen(101, 101), plat::display::kDesktopColour);
  EXPECT_NE(Screen(200, 150), plat::display::kDesktopColour);

  // At a new size the region is built for that size.
  SetWindowPos(window_, nullptr, 0, 0, 300, 150, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  plat::testing::PumpUntilIdle();
  EXPECT_FALSE(RegionHolds(299, 149));
  EXPECT_FALSE(RegionHolds(296, 147));
  EXPECT_TRUE(RegionHolds(290, 140));
  EXPECT_TRUE(RegionHolds(250, 75));
  EXPECT_EQ(WindowFromPoint(POINT{100 + 299, 100 + 149}), nullptr);
  EXPECT_EQ(WindowFromPoint(POINT{100 + 250, 100 + 75}), window_);
  EXPECT_EQ(Screen(100 + 299, 100 + 149), plat::display::kDesktopColour);
}

TEST_F(SkinWindowRegion, ARoundedVectorFrameGivesItsShape) {
  QORBASESKIN* skin = base_->skin.get();
  skin->layerCount = 1;
  SkinLayer& l = skin->layers[0];
  l.present = 1;
  l.type = 3;
  l.roundCorners = RECT{20, 20, 20, 20};
  ASSERT_TRUE(CreateToolTipWindow(window_, "", base_->skin));
  EXPECT_FALSE(RegionHolds(0, 0));
  EXPECT_FALSE(RegionHolds(199, 99));
  EXPECT_FALSE(RegionHolds(2, 2));
  EXPECT_TRUE(RegionHolds(10, 10));
  EXPECT_TRUE(RegionHolds(100, 0));
  EXPECT_TRUE(RegionHolds(100, 50));
}

TEST_F(SkinWindowRegion, ACheckBoxAndASkinWithoutFrameKeepTheWholeWindow) {
  // No frame layer: no region.
  ASSERT_TRUE(CreateToolTipWindow(window_, "", base_->skin));
  HRGN r = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetWindowRgn(window_, r), RGN_ERROR);
  // A check box keeps its rectangle whatever its skin.
  MeshFrame();
  SetPropA(window_, "BUTTON::CHECKBOX", reinterpret_cast<HANDLE>(1));
  EXPECT_FALSE(ApplySkinWindowRegion(window_, base_->skin.get()));
  EXPECT_EQ(GetWindowRgn(window_, r), RGN_ERROR);
  RemovePropA(window_, "BUTTON::CHECKBOX");
  EXPECT_TRUE(ApplySkinWindowRegion(window_, base_->skin.get()));
  EXPECT_EQ(GetWindowRgn(window_, r), COMPLEXREGION);
  DeleteObject(r);
}

TEST_F(SkinWindowRegion, ASkinnedWindowsClientAreaIsTheWholeWindow) {
  HWND sizable = CreateWindowExA(0, "SkinWindowRegionTest", "s", WS_POPUP | WS_THICKFRAME | WS_VISIBLE, 50, 50, 200,
                                 100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(sizable, nullptr);
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(sizable, "", "Sizable", 0);
  ASSERT_TRUE(base.HasObject());
  RECT c{};
  GetClientRect(sizable, &c);
  EXPECT_EQ(c.right, 184);  // the 8-pixel sizing border of the style
  // A skin without layers leaves the default frame.
  ASSERT_TRUE(CreateToolTipWindow(sizable, "", base->skin));
  GetClientRect(sizable, &c);
  EXPECT_EQ(c.right, 184);

  base->skin->layerCount = 1;
  base->skin->layers[0].present = 1;
  base->skin->layers[0].type = 3;
  ASSERT_TRUE(CreateToolTipWindow(sizable, "", base->skin));
  GetClientRect(sizable, &c);
  EXPECT_EQ(c.right, 200);
  EXPECT_EQ(c.bottom, 100);
  POINT origin{0, 0};
  ClientToScreen(sizable, &origin);
  EXPECT_EQ(origin.x, 50);
  EXPECT_EQ(origin.y, 50);
  SetWindowPos(sizable, nullptr, 0, 0, 260, 140, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  GetClientRect(sizable, &c);
  EXPECT_EQ(c.right, 260);
  EXPECT_EQ(c.bottom, 140);
  base = SharedHandle<QORBASEWINDOW>();
  RemoveWindowParam(sizable);
  DestroyWindow(sizable);
}

TEST_F(SkinWindowRegion, ControlsTakeTheSkinsColours) {
  ASSERT_TRUE(plat::RegisterStandardControlClasses());
  QORBASESKIN* skin = base_->skin.get();
  skin->layerCount = 1;
  skin->layers[0].present = 1;
  skin->layers[0].type = 3;
  SkinStateColors& normal = skin->Colors(0, 0);
  normal.fore = 0xFF0000FFu;      // blue text
  normal.back = 0xFFFF0000u;      // on red
  normal.disabled = 0xFF00FF00u;  // green when read-only
  SetCursorPos(0, 0);             // over none of the controls
  HWND label = CreateWindowExA(0, "STATIC", "WWW", WS_CHILD | WS_VISIBLE, 10, 10, 120, 40, window_, nullptr, nullptr,
                               nullptr);
  HWND field = CreateWindowExA(0, "EDIT", "WWW", WS_CHILD | WS_VISIBLE | ES_READONLY, 10, 50, 120, 40, window_,
                               nullptr, nullptr, nullptr);
  ASSERT_NE(label, nullptr);
  ASSERT_NE(field, nullptr);
  // Ink of a colour: the channel well above the other two.
  auto ink = [](const qorhs::testing::DibCanvas& c, int shift) {
    int n = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const uint32_t p = c.At(x, y);
        const int v = (p >> shift) & 0xFF, a = (p >> ((shift + 8) % 24)) & 0xFF, b = (p >> ((shift + 16) % 24)) & 0xFF;
        n += v > a + 64 && v > b + 64 ? 1 : 0;
      }
    return n;
  };
  qorhs::testing::DibCanvas first(120, 40, 0xFF000000u);
  SendMessageA(label, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(first.dc), 0);
  EXPECT_EQ(first.At(0, 39), 0xFFFF0000u);
  EXPECT_GT(ink(first, 0), 10) << "blue text";
  HANDLE kept = GetPropA(label, "BACKGROUNDBRUSH");
  ASSERT_NE(kept, nullptr);
  // The next paint replaces the kept brush.
  qorhs::testing::DibCanvas again(120, 40, 0xFF000000u);
  SendMessageA(label, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(again.dc), 0);
  EXPECT_EQ(GetObjectType(static_cast<HGDIOBJ>(kept)), 0u);
  EXPECT_NE(GetPropA(label, "BACKGROUNDBRUSH"), nullptr);

  qorhs::testing::DibCanvas readOnly(120, 40, 0xFF000000u);
  SendMessageA(field, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(readOnly.dc), 0);
  EXPECT_EQ(readOnly.At(0, 39), 0xFFFF0000u);
  EXPECT_GT(ink(readOnly, 8), 10) << "green text";
  EXPECT_EQ(ink(readOnly, 0), 0);

  // A window without skin layers leaves the controls their own colours.
  skin->layerCount = 0;
  qorhs::testing::DibCanvas plain(120, 40, 0xFF000000u);
  SendMessageA(label, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(plain.dc), 0);
  EXPECT_EQ(plain.At(0, 39), 0xFFF0F0F0u);
  EXPECT_EQ(ink(plain, 0), 0);
  DestroyWindow(label);
  DestroyWindow(field);
}

}  // namespace skinned_frame_test
