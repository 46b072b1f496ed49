// The small skin steps: a state's colour filled inside its paddings, the
// clip to the skin's client area (checked by pixels), the hover reset and
// the invalidation of one layer's place.
#include "ui/skin/skin_record_ops.h"

#include "tests/ui/skin/skin_pictures.h"
#include "ui/window_helpers.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <cstdint>

namespace skin_record_ops_test {

using Canvas = skin_pictures::WhiteCanvas;
// WhiteCanvas::At masks the alpha byte away, so the untouched background compares as a 24-bit
// white.
constexpr uint32_t kWhite = 0xFFFFFFu;

// A pixel and whether it lies inside the painted area.
struct Probe {
  int x, y;
  bool in;
};

// Two vector layers: layer 0 with states red, green, blue (three frames),
// layer 1 yellow with one frame; layer 0 padded by 2, 3, 4, 5.
void TwoLayers(QORBASESKIN* skin) {
  skin->layerCount = 2;
  skin->layers[0].present = skin->layers[1].present = 1;
  skin->layers[0].type = skin->layers[1].type = 3;
  skin->layers[0].stateFrames = 3;
  skin->layers[1].stateFrames = 1;
  skin->Colors(0, 0).back = 0xFFFF0000u;
  skin->Colors(0, 1).back = 0xFF00FF00u;
  skin->Colors(0, 2).back = 0xFF0000FFu;
  skin->Colors(1, 0).back = 0xFFFFFF00u;
  skin->Colors(1, 1).back = 0xFF000000u;  // beyond the layer's frames
  // The RECT holds insets from each edge, not coordinates. Layer 1 gets none here, so its fill
  // reaches the edges.
  skin->defaultSet.paddings[0] = RECT{2, 3, 4, 5};
}

TEST(SkinFillStateRect, FillsTheStateColourInsideThePaddings) {
  struct Case {
    LONG layer, state;
    uint32_t inside;  // at (10, 10)
    bool padded;
  } cases[] = {
      {0, 0, 0xFF0000u, true},  {0, 1, 0x00FF00u, true}, {0, 2, 0x0000FFu, true},
      {0, 7, 0x0000FFu, true},  // state capped to the last frame
      {1, 1, 0xFFFF00u, false},  // one frame: state 1 gives state 0
      {9, 0, 0xFFFF00u, false},  // layer capped to the last layer
      {-3, 0, 0xFF0000u, true},
  };
  // A fresh skin and canvas for each case keep one fill from hiding what the next one misses.
  for (const Case& k : cases) {
    QORBASESKIN skin;
    TwoLayers(&skin);
    Canvas c(20, 20);
    const RECT all{0, 0, 20, 20};
    EXPECT_EQ(SkinFillStateRect(&all, &skin, c.dc(), k.layer, k.state), 1) << k.layer << "," << k.state;
    EXPECT_EQ(c.At(10, 10), k.inside) << k.layer << "," << k.state;
    // Paddings 2, 3, 4, 5: columns 2..15 and rows 3..14 are filled.
    for (const Probe& p : {Probe{1, 10, false}, Probe{2, 10, true}, Probe{15, 10, true}, Probe{16, 10, false},
                           Probe{10, 2, false}, Probe{10, 3, true}, Probe{10, 14, true}, Probe{10, 15, false}}) {
      const bool filled = c.At(p.x, p.y) != kWhite;
      // For an unpadded layer every probe must be filled, including those a padded layer leaves
      // white.
      EXPECT_EQ(filled, k.padded ? p.in : true) << k.layer << "," << k.state << " at " << p.x << "," << p.y;
    }
  }
}

TEST(SkinFillStateRect, HalfAlphaBlendsOverTheBackground) {
  QORBASESKIN skin;
  TwoLayers(&skin);
  // The top byte is the alpha, 128 of 255, so white should fall to about 255 x 127 / 255 = 127.
  // The tolerance of 2 allows for rounding in the blend.
  skin.Colors(1, 0).back = 0x80000000u;  // half-transparent black
  Canvas c(10, 10);
  const RECT all{0, 0, 10, 10};
  EXPECT_EQ(SkinFillStateRect(&all, &skin, c.dc(), 1, 0), 1);
  const uint32_t p = c.At(5, 5);
  EXPECT_NEAR(static_cast<int>(p & 0xFF), 0x7F, 2);
  EXPECT_EQ(p & 0xFF, (p >> 8) & 0xFF);
}

TEST(SkinFillStateRect, NothingWithoutLayersColourOrRoom) {
  QORBASESKIN none;
  Canvas c(10, 10);
  const RECT all{0, 0, 10, 10};
  EXPECT_EQ(SkinFillStateRect(&all, &none, c.dc(), 0, 0), 0);
  QORBASESKIN clear;
  TwoLayers(&clear);
  // Full red with alpha 0: the alpha decides that there is nothing to paint, not the whole value
  // being zero.
  clear.Colors(1, 0).back = 0x00FF0000u;
  EXPECT_EQ(SkinFillStateRect(&all, &clear, c.dc(), 1, 0), 0);
  QORBASESKIN tight;
  TwoLayers(&tight);
  // Width 6 - 2 - 4 leaves 0 and height 6 - 3 - 5 leaves -2, so the padded rectangle is empty and
  // even inverted.
  const RECT small{0, 0, 6, 6};  // less than the paddings of layer 0
  EXPECT_EQ(SkinFillStateRect(&small, &tight, c.dc(), 0, 0), 0);
  EXPECT_EQ(SkinFillStateRect(nullptr, &tight, c.dc(), 0, 0), 0);
  EXPECT_EQ(SkinFillStateRect(&all, nullptr, c.dc(), 0, 0), 0);
  // All the calls above that got a DC share this canvas, so one look at the end shows that none of
  // them painted.
  EXPECT_EQ(c.At(0, 0), kWhite);
  EXPECT_EQ(c.At(3, 3), kWhite);
}

TEST(SkinClipToClient, OnlyTheContentAreaTakesPaint) {
  QORBASESKIN skin;
  skin.framePresent = 1;
  // The fields are margin widths for left, top, right and bottom. On 30 x 30 they leave columns 3
  // to 27 and rows 8 to 25.
  skin.frame.work.area = RECT{3, 8, 2, 4};  // the top margin holds the caption
  Canvas c(30, 30);
  const RECT all{0, 0, 30, 30};
  EXPECT_EQ(SkinClipToClient(c.dc(), &all, &skin), SIMPLEREGION);
  HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
  // The brush covers the whole canvas, so whatever stays white was held back by the clip alone.
  FillRect(c.dc(), &all, black);
  DeleteObject(black);
  for (const Probe& p : {Probe{2, 15, false}, Probe{3, 15, true}, Probe{27, 15, true}, Probe{28, 15, false},
                         Probe{15, 7, false}, Probe{15, 8, true}, Probe{15, 25, true}, Probe{15, 26, false}})
    EXPECT_EQ(c.At(p.x, p.y) == 0u, p.in) << p.x << "," << p.y;
}

TEST(SkinClipToClient, NoMarginsKeepTheRectangleAndAnEmptyClipStaysEmpty) {
  Canvas c(10, 10);
  const RECT part{2, 2, 6, 6};
  EXPECT_EQ(SkinClipToClient(c.dc(), &part, nullptr), SIMPLEREGION);
  QORBASESKIN thick;
  thick.framePresent = 1;
  // Margins of 5 turn the 4 x 4 part inside out: left 2 + 5 = 7 lies beyond right 6 - 5 = 1. That
  // must give an empty clip, not a swapped rectangle that lets paint through.
  thick.frame.work.area = RECT{5, 5, 5, 5};
  EXPECT_EQ(SkinClipToClient(c.dc(), &part, &thick), NULLREGION);
  EXPECT_EQ(SkinClipToClient(nullptr, &part, &thick), RGN_ERROR);
  EXPECT_EQ(SkinClipToClient(c.dc(), nullptr, &thick), RGN_ERROR);
}

TEST(SkinResetHoverStates, PressedLayerStaysWhileThePrimaryButtonIsDown) {
  for (bool down : {false, true}) {
    QORBASESKIN skin;
    // Every slot of the array is marked although layerCount is not set, so the reset must not stop
    // at the layer count.
    for (SkinLayer& l : skin.layers) l.mouseOver = 1;
    skin.hotLayer = 4;
    skin.secondLayer = 2;
    plat::testing::SetKeyDown(VK_LBUTTON, down);
    SkinResetHoverStates(&skin);
    // The faked key state lives outside the skin, so it is put back before the checks and cannot
    // leak into the next pass or test.
    plat::testing::SetKeyDown(VK_LBUTTON, false);
    for (const SkinLayer& l : skin.layers) EXPECT_EQ(l.mouseOver, 0);
    EXPECT_EQ(skin.hotLayer, -1);
    // The hot layer is dropped either way; secondLayer keeps 2 only while the button is held.
    EXPECT_EQ(skin.secondLayer, down ? 2 : -1) << down;
  }
  SkinResetHoverStates(nullptr);
}

class SkinInvalidateLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "SkinRecordOpsTest";
    RegisterClassExA(&wc);
    // The window has to be visible, since a hidden one collects no update region.
    window_ = CreateWindowExA(0, "SkinRecordOpsTest", "", WS_POPUP | WS_VISIBLE, 0, 0, 100, 60, nullptr, nullptr,
                              nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    // Creating a visible window leaves it wholly invalid. Clearing that makes the later update
    // rectangle show only what the test invalidated.
    ValidateRect(window_, nullptr);
    skin_.ownerWindow = window_;
    skin_.layerCount = 3;
    // Layer 0: a 20 x 10 static picture at the right bottom; layer 1 a mesh;
    // layer 2 without a type (no placement).
    skin_.layers[0].type = 1;
    // The last mesh coordinates give the picture's size, 20 wide and 10 high.
    skin_.layers[0].mesh.horizontal[3] = 20;
    skin_.layers[0].mesh.vertical[3] = 10;
    skin_.layers[0].staticAlignment = static_cast<LONG>(kPosRightBottom);
    skin_.layers[1].type = 2;
  }
  void TearDown() override {
    // The window must go before the leak check, or it would itself be a live object.
    DestroyWindow(window_);
    EXPECT_EQ(scope_.Leaks(), "");
  }
  RECT Update() {
    // Passing FALSE asks for no erase, and the query does not validate, so repeated calls see the
    // same region.
    RECT r{0, 0, 0, 0};
    GetUpdateRect(window_, &r, FALSE);
    return r;
  }
  HWND window_ = nullptr;
  QORBASESKIN skin_;
  plat::testing::DesktopScope scope_;
};

TEST_F(SkinInvalidateLayerTest, OnlyTheLayersPlaceIsInvalidated) {
  const RECT client{0, 0, 100, 60};
  EXPECT_EQ(SkinInvalidateLayer(&skin_, 0, &client), 1);
  // Right-bottom placement of 20 x 10 in 100 x 60 starts at 100 - 20 = 80 and 60 - 10 = 50.
  const RECT u = Update();
  EXPECT_EQ(u.left, 80);
  EXPECT_EQ(u.top, 50);
  EXPECT_EQ(u.right, 100);
  EXPECT_EQ(u.bottom, 60);
  // Update regions add up, so the first layer's place is cleared before the next call is measured.
  ValidateRect(window_, nullptr);
  EXPECT_EQ(SkinInvalidateLayer(&skin_, 1, &client), 1);
  EXPECT_EQ(Update().right, 100);
  EXPECT_EQ(Update().left, 0);
}

TEST_F(SkinInvalidateLayerTest, NoPlacementWindowOrLayerInvalidatesNothing) {
  const RECT client{0, 0, 100, 60};
  EXPECT_EQ(SkinInvalidateLayer(&skin_, 2, &client), 0);
  EXPECT_EQ(SkinInvalidateLayer(&skin_, 3, &client), 0);  // beyond the layer count
  EXPECT_EQ(SkinInvalidateLayer(&skin_, -1, &client), 0);
  EXPECT_EQ(SkinInvalidateLayer(&skin_, 0, nullptr), 0);
  QORBASESKIN windowless;
  windowless.layerCount = 1;
  // Type 2 has a placement, as layer 1 of the fixture shows, so the absent owner window is the
  // only reason for the 0.
  windowless.layers[0].type = 2;
  EXPECT_EQ(SkinInvalidateLayer(&windowless, 0, &client), 0);
  // One query covers all the calls above: FALSE means that no update region is pending.
  EXPECT_EQ(GetUpdateRect(window_, nullptr, FALSE), FALSE);
}

}  // namespace skin_record_ops_test
