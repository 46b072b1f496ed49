// Which skin layers a window shows and in which state: named caption
// buttons, display conditions, state-record flags, the hovered and forced
// states, and the look of focused, disabled and inactive windows.
#include "ui/skin/window_paint.h"

#include "startup/skinrecord.h"
#include "tests/testing/dib.h"
#include "ui/skin/markup_layout.h"
#include "ui/skin/skin.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace window_paint_test {

// A skin of two layers: the one under test (index 0) and a plain one.
class LayerLook : public ::testing::Test {
 protected:
  void SetUp() override {
    skin_.layerCount = 2;
    for (int i = 0; i < 2; ++i) {
      skin_.layers[i].present = 1;
      skin_.layers[i].stateFrames = 3;
    }
    skin_.hotLayer = -1;
  }
  SkinLayerLook Look(LONG flags = 1, LONG state = 0, SkinPaintWindow window = {}) {
    return SkinLayerLookFor(&skin_, 0, flags, state, window);
  }
  QORBASESKIN skin_;
};

TEST_F(LayerLook, NamedCaptionButtonsFollowTheWindowFlags) {
  skin_.layers[0].name.Assign("maximize");
  const struct {
    DWORD flags;
    bool visible;
  } maximize[] = {{0, false}, {0x10, false}, {0x20, true}, {0x80030, true}};
  for (const auto& c : maximize) {
    SkinPaintWindow w;
    w.windowFlags = c.flags;
    EXPECT_EQ(Look(1, 0, w).visible, c.visible) << c.flags;
    w.maximized = true;  // also when maximised and in another state
    EXPECT_EQ(Look(1, 2, w).visible, c.visible) << c.flags;
  }
  skin_.layers[0].name.Assign("minimize");
  const struct {
    DWORD flags;
    bool visible;
  } minimize[] = {{0, false}, {0x10, false}, {0x80000, false}, {0x80010, true}};
  for (const auto& c : minimize) {
    SkinPaintWindow w;
    w.windowFlags = c.flags;
    EXPECT_EQ(Look(1, 0, w).visible, c.visible) << c.flags;
  }
}

TEST_F(LayerLook, DisplayConditions) {
  const struct {
    LONG display;
    bool maximized;
    bool active;
    LONG state;
    bool visible;
  } cases[] = {
      {0x8, false, true, 0, true},   {0x8, false, false, 0, false},  // gone once another application is active
      {0x10, false, false, 0, true}, {0x10, false, true, 0, false},  {0x2, true, true, 0, true},
      {0x2, false, true, 0, false},  {0x4, false, true, 0, true},    {0x4, true, true, 0, false},
      {0x20, false, true, 1, true},  {0x20, false, true, 0, false},  {0x40, false, true, 0, true},
      {0x40, false, true, 1, false}, {0x60, false, true, 1, true},  // 0x40 counts only without 0x20
  };
  for (const auto& c : cases) {
    skin_.layers[0].display = c.display;
    SkinPaintWindow w;
    w.maximized = c.maximized;
    w.active = c.active;
    EXPECT_EQ(Look(1, c.state, w).visible, c.visible) << c.display << " " << c.maximized << c.active << c.state;
  }
}

TEST_F(LayerLook, RecordFlagsHoverAndForcedStates) {
  EXPECT_FALSE(Look(0).visible);  // not listed, with two layers
  skin_.layerCount = 1;
  EXPECT_TRUE(Look(0).visible);  // a lone layer always shows
  skin_.layerCount = 2;
  EXPECT_EQ(Look(1, 7).state, 2);  // clamped to the state frames
  SkinLayerLook shown = Look(4, 1);
  EXPECT_TRUE(shown.visible);
  EXPECT_EQ(shown.state, 0);
  EXPECT_FALSE(Look(0x20 | 1, 0).visible);  // hidden at rest
  EXPECT_TRUE(Look(0x20 | 1, 1).visible);
  SkinLayerLook notDrawn = Look(2 | 1, 0);
  EXPECT_TRUE(notDrawn.visible);
  EXPECT_FALSE(notDrawn.drawn);
  EXPECT_TRUE(Look(1, 0).drawn);

  skin_.hotLayer = 0;
  EXPECT_EQ(Look(1, 0).state, 2);  // the hovered layer looks pressed
  EXPECT_EQ(Look(8 | 1, 0).state, 0);  // unless it has no pressed look
  EXPECT_EQ(Look(8 | 1, 2).state, 1);
  skin_.hotLayer = -1;

  skin_.layers[0].forcedLayerState = 2;
  EXPECT_EQ(Look(1, 0).state, 2);
  skin_.layers[0].forcedLayerState = static_cast<DWORD>(-5);
  EXPECT_FALSE(Look(1, 0).visible);
  skin_.layers[0].forcedLayerState = 0xFFFFFFFFu;
  skin_.layers[0].property = 0x2;  // kind flag: hidden in state 0
  EXPECT_FALSE(Look(1, 0).visible);
  EXPECT_TRUE(Look(1, 1).visible);
  skin_.layers[0].present = 0;
  EXPECT_FALSE(Look(1, 1).visible);
  EXPECT_FALSE(SkinLayerLookFor(nullptr, 0, 1, 0, {}).visible);
}

TEST(SkinPaintModes, FocusedDisabledAndInactiveWindows) {
  SkinPaintMode m = SkinPaintModeFor(kSkinDisabled | 2, true);
  EXPECT_EQ(m.stateIndex, 0);
  EXPECT_EQ(m.blend, 60);
  EXPECT_TRUE(m.titleHidden);
  m = SkinPaintModeFor(kSkinFocus, true);
  EXPECT_EQ(m.stateIndex, 1);
  EXPECT_EQ(m.blend, 0);
  EXPECT_FALSE(m.titleHidden);
  // A skin with a disabled record of its own draws with it, unblended.
  m = SkinPaintModeFor(kSkinDisabled | 2, false);
  EXPECT_EQ(m.stateIndex, 2);
  EXPECT_EQ(m.blend, 0);
  EXPECT_FALSE(m.titleHidden);
  EXPECT_EQ(SkinFrameBlend(false), 75);
  EXPECT_EQ(SkinFrameBlend(true), 0);
}

// The title's alignment keyword places the text in its rectangle as the
// keyword says: the ink of a short title lies at the left, middle or right
// and at the top, middle or bottom of a 200 x 60 rectangle.
TEST(SkinTitle, AlignmentKeywordsPlaceTheText) {
  enum { kStart, kMiddle, kEnd };
  struct Case {
    const char* word;
    int across, down;
  } cases[] = {
      {"lefttop", kStart, kStart},      {"leftcenter", kStart, kMiddle},    {"centerleft", kStart, kMiddle},
      {"leftbottom", kStart, kEnd},     {"bottomleft", kStart, kEnd},       {"topcenter", kMiddle, kStart},
      {"centertop", kMiddle, kStart},   {"center", kMiddle, kMiddle},       {"bottomcenter", kMiddle, kEnd},
      {"centerbottom", kMiddle, kEnd},  {"righttop", kEnd, kStart},         {"topright", kEnd, kStart},
      {"rightcenter", kEnd, kMiddle},   {"centerright", kEnd, kMiddle},     {"rightbottom", kEnd, kEnd},
      {"bottomright", kEnd, kEnd},      {"Center", kStart, kStart},         {"stretched", kStart, kStart},
  };
  constexpr int kW = 200, kH = 60;
  for (const Case& c : cases) {
    QORBASESKIN skin;
    skin.titleAlignment = ParseImagePositionKeyword(c.word, 0);
    SkinFont font;
    font.face.Assign("QORHS Test");
    font.height = 12;
    qorhs::testing::DibCanvas canvas(kW, kH, 0xFFFFFFFFu);
    MarkupBlend blend;
    blend.dc = canvas.dc;
    const RECT rect{0, 0, kW, kH};
    ASSERT_EQ(SkinDrawTitle(&font, &rect, &skin, "Mid", 0xFF000000u, 0, 0, &blend), TRUE) << c.word;
    int left = kW, right = -1, top = kH, bottom = -1;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        if ((canvas.At(x, y) & 0xFFFFFFu) != 0xFFFFFFu) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    ASSERT_GE(right, 0) << c.word << ": nothing drawn";
    const int midX = (left + right) / 2, midY = (top + bottom) / 2;
    switch (c.across) {
      case kStart: EXPECT_LT(left, 10) << c.word; break;
      case kMiddle: EXPECT_NEAR(midX, kW / 2, 6) << c.word; break;
      default: EXPECT_GT(right, kW - 10) << c.word; break;
    }
    switch (c.down) {
      case kStart: EXPECT_LT(top, 12) << c.word; break;
      case kMiddle: EXPECT_NEAR(midY, kH / 2, 6) << c.word; break;
      default: EXPECT_GT(bottom, kH - 12) << c.word; break;
    }
  }
}

}  // namespace window_paint_test
