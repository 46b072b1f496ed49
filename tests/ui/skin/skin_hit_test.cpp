// Skin hit testing (padded rectangles, mesh cells, hit frames, the hot
// layer) and state-set switching with its posted layout.
#include "ui/skin/skin.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "tests/testing/dib.h"

namespace skin_hit_test {

// A 32-bit DIB section (bottom-up when asked) whose pixel alpha at (x, y),
// rows from the top of the picture, is alpha(x, y).
SharedHandle<SkinImage> AlphaImage(int w, int h, const std::function<bool(int, int)>& opaque, bool bottomUp = false) {
  uint32_t* p = nullptr;
  HBITMAP b = qorhs::testing::Dib32(w, h, &p, bottomUp);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[(bottomUp ? h - 1 - y : y) * w + x] = opaque(x, y) ? 0xFF808080u : 0;
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), b, kSkinBitmap);
  return image;
}

void SetMesh(SkinLayer* l, LONG x0, LONG x1, LONG x2, LONG x3, LONG y0, LONG y1, LONG y2, LONG y3) {
  const LONG h[4] = {x0, x1, x2, x3}, v[4] = {y0, y1, y2, y3};
  for (int i = 0; i < 4; ++i) {
    l->mesh.horizontal[i] = h[i];
    l->mesh.vertical[i] = v[i];
  }
}

TEST(SkinHit, PaddedRectangleIncludesItsEdges) {
  // A 30-pixel opaque static frame placed at the padded rectangle's corner,
  // wider than the 20 x 20 rectangle: only the rectangle limits the hits.
  QORBASESKIN skin;
  skin.layerCount = 1;
  SkinLayer& l = skin.layers[0];
  l.type = 1;
  l.stateFrames = 1;
  l.staticAlignment = static_cast<LONG>(0x80700000u);  // lefttop
  SetMesh(&l, 0, 0, 30, 30, 0, 0, 30, 30);
  l.image.image = AlphaImage(60, 30, [](int, int) { return true; });
  skin.defaultSet.paddings[0] = RECT{5, 5, 15, 15};  // R = (5, 5) to (25, 25) in 40 x 40
  struct Case {
    LONG x, y, hit;
  } cases[] = {{5, 5, 1}, {25, 25, 1}, {25, 5, 1}, {26, 10, 0}, {10, 26, 0}, {4, 10, 0}, {15, 15, 1}};
  for (const Case& c : cases) EXPECT_EQ(SkinHitTestLayers(&skin, c.x, c.y, 40, 40, 1, 1), c.hit) << c.x << "," << c.y;
}

TEST(SkinHit, MeshCentreTestsOnePixel) {
  for (const bool only : {true, false}) {
    QORBASESKIN skin;
    skin.layerCount = 1;
    SkinLayer& l = skin.layers[0];
    l.type = 2;
    l.stateFrames = 1;
    SetMesh(&l, 0, 10, 20, 30, 0, 10, 20, 30);
    // Hit frame at columns 30..59: (x1 + 1, y1 + 1) = (11, 11) alone is set,
    // or everything but it.
    l.image.image = AlphaImage(60, 30, [&](int x, int y) { return (x == 41 && y == 11) == only; });
    for (LONG x : {12L, 50L, 87L})
      for (LONG y : {12L, 40L, 88L}) EXPECT_EQ(SkinHitTestLayers(&skin, x, y, 100, 100, 1, 1), only ? 1 : 0) << x << "," << y;
  }
}

TEST(SkinHit, MeshBorderCellsMapIntoTheFrame) {
  QORBASESKIN skin;
  skin.layerCount = 1;
  SkinLayer& l = skin.layers[0];
  l.type = 2;
  l.stateFrames = 1;
  SetMesh(&l, 0, 10, 20, 30, 0, 10, 20, 30);
  // In the hit frame only the column x = 5 of the frame (left cells) and the
  // frame's last row (bottom cells) are set.
  l.image.image = AlphaImage(60, 30, [](int x, int y) { return x - 30 == 5 || y == 29; });
  struct Case {
    LONG x, y, hit;
  } cases[] = {
      {5, 3, 1},   {6, 3, 0},    // cell 1 unchanged
      {5, 50, 1},                // cell 4: wraps rows, column kept
      {40, 99, 1}, {40, 98, 0},  // cell 8: the bottom row anchored at the far edge
      {95, 99, 1},               // cell 9
      {95, 50, 0},               // cell 6 maps to column 25
  };
  for (const Case& c : cases) EXPECT_EQ(SkinHitTestLayers(&skin, c.x, c.y, 100, 100, 1, 1), c.hit) << c.x << "," << c.y;
}

TEST(SkinHit, RightColumnIsAnchoredAtThePaddedEdge) {
  // With a left padding the right column still maps onto the frame's last
  // columns: the point on R's last pixel column tests frame column 29.
  QORBASESKIN skin;
  skin.layerCount = 1;
  SkinLayer& l = skin.layers[0];
  l.type = 2;
  l.stateFrames = 1;
  SetMesh(&l, 0, 10, 20, 30, 0, 10, 20, 30);
  l.image.image = AlphaImage(60, 30, [](int x, int) { return x == 59; });
  skin.defaultSet.paddings[0] = RECT{10, 0, 0, 0};
  EXPECT_EQ(SkinHitTestLayers(&skin, 99, 3, 100, 100, 1, 1), 1);
  EXPECT_EQ(SkinHitTestLayers(&skin, 99, 50, 100, 100, 1, 1), 1);
  EXPECT_EQ(SkinHitTestLayers(&skin, 98, 3, 100, 100, 1, 1), 0);
}

TEST(SkinHit, StaticLayerTestsTheFrameAfterItsStateFrames) {
  struct Case {
    int width;
    int opaqueFrom, opaqueTo;
    bool bottomUp;
    LONG hit;
  } cases[] = {
      {80, 60, 80, false, 1},  // fourth frame set
      {80, 60, 80, true, 1},   // same picture stored bottom-up
      {80, 0, 60, false, 0},   // state frames set, hit frame clear
      {60, 0, 60, false, 1},   // no hit frame: the first frame, as drawn, is tested
      {60, 20, 60, false, 0},  // no hit frame and a clear first frame
      {70, 0, 70, false, 1},   // a partial fourth frame is no hit frame
  };
  for (const Case& c : cases) {
    QORBASESKIN skin;
    skin.layerCount = 1;
    SkinLayer& l = skin.layers[0];
    l.type = 1;
    l.stateFrames = 3;
    l.staticAlignment = static_cast<LONG>(0x80700000u);
    SetMesh(&l, 0, 0, 20, 20, 0, 0, 10, 10);
    // Only the top row is set, so the row order matters too.
    l.image.image = AlphaImage(c.width, 10, [&](int x, int y) { return x >= c.opaqueFrom && x < c.opaqueTo && y == 0; },
                               c.bottomUp);
    EXPECT_EQ(SkinHitTestLayers(&skin, 4, 0, 50, 50, 1, 1), c.hit) << c.width << " " << c.opaqueFrom;
    EXPECT_EQ(SkinHitTestLayers(&skin, 4, 5, 50, 50, 1, 1), 0) << c.width;
  }
}

TEST(SkinHit, MouseOverWordsAndTheHotLayer) {
  QORBASESKIN skin;
  skin.layerCount = 3;
  for (int i = 0; i < 3; ++i) {
    SkinLayer& l = skin.layers[i];
    l.type = 1;
    l.stateFrames = 1;
    l.staticAlignment = static_cast<LONG>(0x80700000u);
    SetMesh(&l, 0, 0, 10, 10, 0, 0, 10, 10);
    l.image.image = AlphaImage(20, 10, [](int, int) { return true; });
  }
  skin.layers[2].image.image.Release();  // no picture: never reacts
  skin.layers[2].mouseOver = 7;
  skin.defaultSet.flags[0] = kSetListed | kSetOverdraw;
  skin.defaultSet.flags[1] = kSetListed;
  skin.defaultSet.flags[2] = 0;  // not listed: never the hot layer

  EXPECT_EQ(SkinHitTestLayers(&skin, 5, 5, 50, 50, 3, 1), 1);
  EXPECT_EQ(skin.layers[0].mouseOver, 1);
  EXPECT_EQ(skin.layers[0].mouseOverChanged, 1);
  EXPECT_EQ(skin.layers[2].mouseOver, 7);  // skipped
  EXPECT_EQ(skin.hotLayer, 1);             // layer 0 is an overdraw layer

  EXPECT_EQ(SkinHitTestLayers(&skin, 6, 6, 50, 50, 3, 1), 1);
  EXPECT_EQ(skin.layers[1].mouseOverChanged, 0);  // no change

  EXPECT_EQ(SkinHitTestLayers(&skin, 30, 30, 50, 50, 3, 1), 0);
  EXPECT_EQ(skin.layers[1].mouseOver, 0);
  EXPECT_EQ(skin.layers[1].mouseOverChanged, 1);
  EXPECT_EQ(skin.hotLayer, -1);

  // Without the update flag the words stay, but the hot layer follows them.
  skin.layers[1].mouseOver = 1;
  EXPECT_EQ(SkinHitTestLayers(&skin, 30, 30, 50, 50, 3, 0), 0);
  EXPECT_EQ(skin.layers[1].mouseOver, 1);
  EXPECT_EQ(skin.hotLayer, 1);
  // Only the first layer tested; "nohit" in the set skips it.
  skin.defaultSet.flags[0] |= kSetNoHit;
  EXPECT_EQ(SkinHitTestLayers(&skin, 5, 5, 50, 50, 1, 1), 0);

  QORBASESKIN empty;
  EXPECT_EQ(SkinHitTestLayers(&empty, 500, 500, 10, 10, 15, 1), 1);
  EXPECT_EQ(empty.hotLayer, -1);
}

class SkinStateSetTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(scope_.Leaks(), ""); }
  plat::testing::DesktopScope scope_;
};

int CountSizes(HWND w) {
  int n = 0;
  MSG m;
  while (PeekMessageA(&m, w, 0, 0, PM_REMOVE))
    if (m.message == WM_SIZE && m.wParam == 0 && m.lParam == 0) ++n;
  return n;
}

TEST_F(SkinStateSetTest, NamesSwitchAndPostALayout) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "SkinStateSetTest";
  RegisterClassExA(&wc);
  HWND top = CreateWindowExA(0, "SkinStateSetTest", "", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
  HWND child = CreateWindowExA(0, "SkinStateSetTest", "", WS_CHILD, 0, 0, 5, 5, top, nullptr, nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  CountSizes(top);

  QORBASESKIN skin;
  skin.ownerWindow = top;
  // A new skin has no named state set: its name is empty, so a switch is a change.
  EXPECT_STREQ(skin.currentStateSet, "");
  struct Step {
    const char* name;
    LONG result;
    const char* current;
  } steps[] = {{"focus", 1, ""}, {"focus", 1, ""}, {"blue", 1, "blue"}, {"blue", 0, "blue"}, {nullptr, 0, "blue"},
               {"default", 1, ""}};
  for (const Step& s : steps) {
    skin.frame.regionDirty = 0;
    EXPECT_EQ(SkinSetStateSet(&skin, s.name), s.result) << (s.name ? s.name : "null");
    EXPECT_STREQ(skin.currentStateSet, s.current);
    EXPECT_EQ(skin.frame.regionDirty, s.result);
    EXPECT_EQ(CountSizes(top), s.result) << (s.name ? s.name : "null");
  }
  // A child owner lays out through its parent: nothing is posted to it.
  skin.ownerWindow = child;
  EXPECT_EQ(SkinSetStateSet(&skin, "green"), 1);
  EXPECT_EQ(CountSizes(child), 0);
  DestroyWindow(top);
}

}  // namespace skin_hit_test
