// Skin painting checked by pixels on a memory DC: caption-button layers by
// the window's standing, the focused, hovered and disabled looks, the title,
// and header items in their hover and pressed states.
#include "ui/skin/window_paint.h"

#include "startup/skinrecord.h"
#include "tests/ui/skin/skin_pictures.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/header.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <cstdint>

namespace caption_paint_test {

using skin_pictures::MakeDib;
using skin_pictures::PixelAt;

// Each test paints a small skin onto a fresh white surface and reads single pixels back, so the
// colour found tells which layer was drawn and in which state. The fixture supplies a two-layer
// skin that a test adjusts before it calls Paint, which hands the fixture's skin to
// SkinPaintLayers. The header test builds its own skin, attaches it to a real top-level window and
// paints through HeaderItemPaintSkin. White where a layer belongs means that the layer was left
// out.
constexpr uint32_t kWhite = 0xFFFFFFu;
// Skin colours carry an alpha byte on top, while pixels read back have none: kRed is compared as
// 0xFF0000.
constexpr DWORD kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kBlue = 0xFF0000FFu;

// A white surface, 40 x 20 unless sized.
class Surface : public skin_pictures::WhiteCanvas {
 public:
  explicit Surface(int width = 40, int height = 20) : WhiteCanvas(width, height) {}
};

// Vector layers with the state colours red (rest), green (over) and blue
// (down); layer 0 paints the left half, layer 1 the right half.
class CaptionPaint : public ::testing::Test {
 protected:
  void SetUp() override {
    skin_.layerCount = 2;
    for (int i = 0; i < 2; ++i) {
      SkinLayer& l = skin_.layers[i];
      l.present = 1;
      l.type = 3;
      l.stateFrames = 3;
      skin_.Colors(i, 0).back = kRed;
      skin_.Colors(i, 1).back = kGreen;
      skin_.Colors(i, 2).back = kBlue;
      skin_.defaultSet.flags[i] = kSetListed;
    }
    // Paddings are insets from the surface's edges: on a width of 40, a right inset of 20 leaves
    // layer 0 the columns 0 to 19, and a left inset of 20 leaves layer 1 the columns 20 to 39. The
    // tests therefore sample x = 5 and x = 35.
    skin_.defaultSet.paddings[0] = RECT{0, 0, 20, 0};
    skin_.defaultSet.paddings[1] = RECT{20, 0, 0, 0};
    // -1 means that no layer is hovered; 0 would name the first layer.
    skin_.hotLayer = -1;
  }
  LONG Paint(const Surface& s, SkinPaintWindow window = {}, const char* title = "") {
    return SkinPaintLayers(&skin_, s.dc(), 0, 0, s.width(), s.height(), window, title);
  }
  QORBASESKIN skin_;
};

TEST_F(CaptionPaint, LayersPaintTheirRestStateInTheirArea) {
  Surface s;
  EXPECT_EQ(Paint(s), 1);
  EXPECT_EQ(s.At(5, 10), 0xFF0000u);
  EXPECT_EQ(s.At(35, 10), 0xFF0000u);
  // A hovered layer shows its pressed look; a focused window state 1.
  skin_.hotLayer = 1;
  // A new surface for each paint keeps pixels of the previous one from satisfying the check.
  Surface hovered;
  Paint(hovered);
  EXPECT_EQ(hovered.At(5, 10), 0xFF0000u);
  EXPECT_EQ(hovered.At(35, 10), 0x0000FFu);
  skin_.hotLayer = -1;
  skin_.state = kSkinFocus;
  Surface focused;
  Paint(focused);
  EXPECT_EQ(focused.At(5, 10), 0x00FF00u);
}

TEST_F(CaptionPaint, MaximizeLayerNeedsAWindowThatMayBeMaximised) {
  skin_.layers[1].name.Assign("maximize");
  // Only 0x20 lets the layer named "maximize" appear; with 0x0 or 0x10 its half stays white, while
  // layer 0 is drawn every time.
  for (DWORD flags : {0x0u, 0x10u, 0x20u}) {
    Surface s;
    SkinPaintWindow w;
    w.windowFlags = flags;
    Paint(s, w);
    EXPECT_EQ(s.At(5, 10), 0xFF0000u) << flags;
    EXPECT_EQ(s.At(35, 10), flags == 0x20u ? 0xFF0000u : kWhite) << flags;
  }
}

TEST_F(CaptionPaint, ActiveOnlyLayerGoesWhenAnotherApplicationIsActive) {
  skin_.layers[1].display = 0x8;
  for (bool active : {true, false}) {
    Surface s;
    SkinPaintWindow w;
    w.active = active;
    Paint(s, w);
    EXPECT_EQ(s.At(35, 10), active ? 0xFF0000u : kWhite) << active;
  }
}

TEST_F(CaptionPaint, DisabledWindowPaintsStateZeroAtSixtyPercentWithoutTitle) {
  // One layer over the whole area with a black title.
  skin_.layerCount = 1;
  skin_.defaultSet.paddings[0] = RECT{0, 0, 0, 0};
  skin_.Colors(0, 0).fore = 0xFF000000u;
  // The title is black in both states this test can reach, so a missing dark pixel proves the
  // title was skipped, not drawn in another colour.
  skin_.Colors(0, 2).fore = 0xFF000000u;
  const RECT all{0, 0, 120, 30};
  Surface enabled(120, 30);
  skin_.state = 2;
  SkinPaintWindow w;
  Paint(enabled, w, "WWWW");
  EXPECT_EQ(enabled.At(118, 1), 0x0000FFu);
  EXPECT_TRUE(enabled.HasDark(all));

  Surface disabled(120, 30);
  // State 2 stays set under the disabled bit, yet the red of state 0 must appear instead of blue.
  skin_.state = kSkinDisabled | 2;
  Paint(disabled, w, "WWWW");
  // Red at 60 per cent over white.
  const uint32_t p = disabled.At(118, 1);
  EXPECT_EQ((p >> 16) & 0xFF, 0xFFu);
  // White shows through at 40 per cent: 0.4 * 255 = 102 for green and blue, while red stays 255 in
  // both colours. The tolerance of 2 allows for rounding.
  EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), 102, 2);
  EXPECT_NEAR(static_cast<int>(p & 0xFF), 102, 2);
  EXPECT_FALSE(disabled.HasDark(all));
}

TEST_F(CaptionPaint, ViewportMovesForTheCallOnly) {
  skin_.layerCount = 1;
  skin_.defaultSet.paddings[0] = RECT{0, 0, 0, 0};
  Surface s(40, 20);
  // The 5 x 5 area starts at (30, 10), so (32, 12) lies inside it and (2, 2) outside.
  EXPECT_EQ(SkinPaintLayers(&skin_, s.dc(), 30, 10, 5, 5, SkinPaintWindow{}, ""), 1);
  EXPECT_EQ(s.At(32, 12), 0xFF0000u);
  EXPECT_EQ(s.At(2, 2), kWhite);
  // Starting from -1 makes a failed query show up as a mismatch.
  POINT origin{-1, -1};
  GetViewportOrgEx(s.dc(), &origin);
  EXPECT_EQ(origin.x, 0);
  EXPECT_EQ(origin.y, 0);
}

TEST_F(CaptionPaint, HeaderItemsShowHoverAndPressedStates) {
  ASSERT_TRUE(plat::RegisterHeaderControlClass());
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "CaptionPaintTestWindow";
  RegisterClassExA(&wc);
  HWND top = CreateWindowExA(0, "CaptionPaintTestWindow", "", WS_POPUP | WS_VISIBLE, 10, 10, 300, 100, nullptr,
                             nullptr, nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  HWND header = CreateWindowExA(0, WC_HEADERA, "", WS_CHILD | WS_VISIBLE, 0, 0, 200, 20, top, nullptr, nullptr,
                                nullptr);
  ASSERT_NE(header, nullptr);
  for (int i = 0; i < 2; ++i) {
    char text[] = "Coluna";
    HDITEMA item{};
    item.mask = HDI_WIDTH | HDI_TEXT;
    item.cxy = 100;
    item.pszText = text;
    SendMessageA(header, HDM_INSERTITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
  }
  const RECT area{0, 0, 100, 20};
  {
    Surface none(100, 20);
    EXPECT_FALSE(HeaderItemPaintSkin(header, &area, none.dc(), 0));  // no skin yet
  }
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(top, "", "t", 0);
  ASSERT_TRUE(base.HasObject());
  auto* skin = new QORBASESKIN;
  // This reference keeps the raw skin pointer valid for the text check after the paints.
  SharedHandle<QORBASESKIN> held(skin);
  skin->layerCount = 1;
  skin->layers[0].present = 1;
  skin->layers[0].type = 3;
  skin->layers[0].stateFrames = 3;
  skin->Colors(0, 0).back = kRed;
  skin->Colors(0, 1).back = kGreen;
  skin->Colors(0, 2).back = kBlue;
  base->skin = held;

  auto paint = [&](POINT cursor, bool down) {
    // The simulated mouse takes screen coordinates: with the window at (10, 10), header point (50,
    // 10) becomes (60, 20).
    ClientToScreen(header, &cursor);
    plat::testing::MouseMove(cursor.x, cursor.y);
    plat::testing::SetKeyDown(VK_LBUTTON, down);
    Surface s(100, 20);
    EXPECT_TRUE(HeaderItemPaintSkin(header, &area, s.dc(), 0));
    plat::testing::SetKeyDown(VK_LBUTTON, false);
    // The item's text is its title, drawn in the middle.
    EXPECT_TRUE(s.HasDark(RECT{20, 0, 80, 20}));
    // The corner lies clear of the centred text, so it shows the plain state colour.
    return s.At(1, 1);
  };
  // Items are 100 wide, so x = 150 is over item 1 and the painted item 0 stays at rest.
  EXPECT_EQ(paint(POINT{150, 10}, false), 0xFF0000u);  // over the other item
  EXPECT_EQ(paint(POINT{50, 10}, false), 0x00FF00u);
  EXPECT_EQ(paint(POINT{50, 10}, true), 0x0000FFu);
  EXPECT_STREQ(skin->ownerText.c_str(), "Coluna");

  base->skin.Release();
  RemoveWindowParam(top);
  DestroyWindow(top);
}

}  // namespace caption_paint_test
