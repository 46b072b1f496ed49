// Skin drawing: copies against stretches, the mesh painter's scan list,
// tiling, image records (frames, press offset, mask clip), layer caches.
#include "ui/skin/skin.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/testing/gdi.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tests/testing/dib.h"

namespace skin_draw_test {

// A 32-bit top-down DIB section whose pixel (x, y) is fill(x, y), opaque
// unless fill says otherwise.
HBITMAP MakeBitmap(int w, int h, const std::function<uint32_t(int, int)>& fill) {
  uint32_t* p = nullptr;
  HBITMAP b = qorhs::testing::Dib32(w, h, &p);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[y * w + x] = fill(x, y);
  return b;
}

SharedHandle<SkinImage> MakeImage(int w, int h, const std::function<uint32_t(int, int)>& fill) {
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), MakeBitmap(w, h, fill), kSkinBitmap);
  image->premultiplied = 1;  // the pictures here are opaque or already premultiplied
  return image;
}

// A drawing surface: a memory DC with a DIB section, cleared to a marker.
struct Canvas : qorhs::testing::DibCanvas {
  static constexpr uint32_t kBlank = 0xFF010203u;
  Canvas(int width, int height) : DibCanvas(width, height, kBlank) {}
};

// Cell colours of a 30 x 30 mesh picture with 10-pixel cells: cell n
// (1..9, row by row) is 0xFF0000nn.
uint32_t CellColor(int x, int y) { return 0xFF000000u | static_cast<uint32_t>((y / 10) * 3 + (x / 10) + 1); }

TEST(SkinDraw, EqualSizesCopyOtherSizesStretch) {
  SharedHandle<SkinImage> image = MakeImage(16, 16, [](int, int) { return 0xFF00FF00u; });
  struct Case {
    int w, h;
    long bitBlt, stretchBlt;
  } cases[] = {{16, 16, 1, 0}, {32, 16, 0, 1}, {8, 8, 1, 0}};  // 8x8: the source shrinks to the destination
  for (const Case& c : cases) {
    Canvas canvas(32, 32);
    SkinBlit b;
    b.dc = canvas.dc;
    b.image = image.get();
    const RECT r{0, 0, c.w, c.h};
    plat::testing::ResetGdiCallCounts();
    EXPECT_EQ(DrawBitmapStretched(&b, &r), 1);
    EXPECT_EQ(plat::testing::GdiCallCounts().bitBlt, c.bitBlt) << c.w;
    EXPECT_EQ(plat::testing::GdiCallCounts().stretchBlt, c.stretchBlt) << c.w;
    EXPECT_EQ(canvas.At(c.w - 1, c.h - 1), 0xFF00FF00u);
  }
  SkinImage none;
  SkinBlit b;
  b.image = &none;
  const RECT r{0, 0, 4, 4};
  EXPECT_EQ(DrawBitmapStretched(&b, &r), 0);
  EXPECT_EQ(DrawBitmapAlpha(&r, 4, &b), 0);
}

TEST(SkinDraw, ScanListChoosesTheMeshParts) {
  SharedHandle<SkinImage> image = MakeImage(30, 30, CellColor);
  const LONG lists[4] = {0, 10, 20, 30};
  // The cell of the 50 x 50 destination a point lies in (right column and
  // bottom row are the last 10 pixels).
  auto cellOf = [](int x, int y) { return (y < 10 ? 0 : y < 40 ? 3 : 6) + (x < 10 ? 1 : x < 40 ? 2 : 3); };
  struct Case {
    const char* scan;
    std::string cells;  // cells drawn
  } cases[] = {{"left,center,right", "12346789"}, {"right", "369"}, {"center", "28"}, {"left center", "12478"},
               {"", ""}, {"up, down", ""}};
  for (const Case& c : cases) {
    Canvas canvas(50, 50);
    const RECT dest{0, 0, 50, 50};
    EXPECT_EQ(SkinDrawMeshImage(canvas.dc, nullptr, &dest, c.scan, lists, lists, 0, image.get()), 1);
    for (int y = 0; y < 50; y += 3)
      for (int x = 0; x < 50; x += 3) {
        const int cell = cellOf(x, y);
        const bool drawn = c.cells.find(static_cast<char>('0' + cell)) != std::string::npos;
        // Tiled middles repeat the source cell.
        ASSERT_EQ(canvas.At(x, y), drawn ? 0xFF000000u | static_cast<uint32_t>(cell) : Canvas::kBlank)
            << c.scan << " at " << x << "," << y;
      }
    HRGN clip = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(GetClipRgn(canvas.dc, clip), 0);  // the painter's clip is gone
    DeleteObject(clip);
  }
}

TEST(SkinDraw, MeshTilesRepeatTheSourceCellAndStopAtTheEdges) {
  // The middle column's pixels carry their column inside the cell.
  SharedHandle<SkinImage> image =
      MakeImage(30, 30, [](int x, int y) { return CellColor(x, y) | (static_cast<uint32_t>(x % 10) << 8); });
  const LONG lists[4] = {0, 10, 20, 30};
  Canvas canvas(60, 45);
  const RECT dest{0, 0, 47, 45};
  SkinDrawMeshImage(canvas.dc, nullptr, &dest, "left,center,right", lists, lists, 0, image.get());
  // Top middle from x 10 to 37: tiles of 10 starting at 10, the last cut.
  EXPECT_EQ(canvas.At(13, 0) >> 8 & 0xFF, 3u);
  EXPECT_EQ(canvas.At(25, 0) >> 8 & 0xFF, 5u);
  EXPECT_EQ(canvas.At(36, 0) & 0xFF, 2u);
  EXPECT_EQ(canvas.At(37, 0) & 0xFF, 3u);  // the right column starts here
  EXPECT_EQ(canvas.At(46, 44) & 0xFF, 9u);
  EXPECT_EQ(canvas.At(47, 44), Canvas::kBlank);  // clipped to the destination
}

TEST(SkinDraw, TilingCutsTheLastRowAndColumn) {
  SharedHandle<SkinImage> image =
      MakeImage(10, 10, [](int x, int y) { return 0xFF000000u | static_cast<uint32_t>(x << 8 | y); });
  Canvas canvas(40, 40);
  const RECT dest{5, 5, 30, 20};
  EXPECT_EQ(SkinTileImage(canvas.dc, &dest, image.get()), 1);
  EXPECT_EQ(canvas.At(5, 5), 0xFF000000u);
  EXPECT_EQ(canvas.At(17, 8), 0xFF000000u | (2u << 8) | 3u);
  EXPECT_EQ(canvas.At(29, 19), 0xFF000000u | (4u << 8) | 4u);
  EXPECT_EQ(canvas.At(30, 10), Canvas::kBlank);
  EXPECT_EQ(canvas.At(10, 20), Canvas::kBlank);
  EXPECT_EQ(canvas.At(4, 5), Canvas::kBlank);
}

// An image record of 20 x 10 frames over a strip whose pixel carries its column.
struct Record {
  SkinImageRef picture;
  Record(LONG index) {
    picture.image = MakeImage(80, 10, [](int x, int) { return 0xFF000000u | static_cast<uint32_t>(x); });
    picture.file.Assign("strip.png");
    picture.width = 20;
    picture.height = 10;
    picture.index = index;
    picture.alignment = static_cast<LONG>(0x80700000u);  // lefttop
  }
};

TEST(SkinDraw, ImageRecordBlendsItsFrame) {
  QORBASESKIN skin;
  Record r(2);
  Canvas canvas(40, 20);
  const RECT dest{0, 0, 40, 20};
  plat::testing::ResetGdiCallCounts();
  EXPECT_EQ(SkinDrawImageRef(&dest, 40, 20, &skin, &r.picture, 0, 0, 255, canvas.dc, -1), 1);
  EXPECT_EQ(plat::testing::GdiCallCounts().alphaBlend, 1);
  EXPECT_EQ(canvas.At(0, 0), 0xFF000000u | 40u);
  EXPECT_EQ(canvas.At(19, 9), 0xFF000000u | 59u);
  EXPECT_EQ(canvas.At(20, 0), Canvas::kBlank);
  r.picture.index = -1;  // a negative index draws nothing
  Canvas other(40, 20);
  EXPECT_EQ(SkinDrawImageRef(&dest, 40, 20, &skin, &r.picture, 0, 0, 255, other.dc, -1), 0);
  EXPECT_EQ(other.At(0, 0), Canvas::kBlank);
}

TEST(SkinDraw, PressedStateMovesOnePixelExceptInFrameSkins) {
  struct Case {
    LONG frame;
    DWORD state;
    LONG layer;
    LONG stateRelative;
    int x;  // where the frame's first column lands
  } cases[] = {{0, 0, 0, 0, 0}, {0, 2, 0, 0, 1}, {1, 2, 0, 0, 0},
               {0, 2, -1, 0, 0}, {0, 2, -1, 1, 1}, {0, 1, 0, 0, 0}};
  for (const Case& c : cases) {
    QORBASESKIN skin;
    skin.framePresent = c.frame;
    Record r(0);
    r.picture.stateRelative = c.stateRelative;
    Canvas canvas(40, 20);
    const RECT dest{0, 0, 40, 20};
    SkinDrawImageRef(&dest, 40, 20, &skin, &r.picture, c.state, 0, 255, canvas.dc, c.layer);
    EXPECT_EQ(canvas.At(c.x, c.x), 0xFF000000u) << c.frame << " " << c.state << " " << c.layer;
    EXPECT_EQ(canvas.At(c.x + 19, c.x), 0xFF000000u | 19u);
    if (c.x) {
      EXPECT_EQ(canvas.At(0, 0), Canvas::kBlank);
    }
  }
}

TEST(SkinDraw, MaskRegionClipsTheRecord) {
  QORBASESKIN skin;
  Record r(0);
  r.picture.alignment = static_cast<LONG>(0x80500000u);  // stretched over the available size
  // A 20 x 20 mask whose left half is set; its mesh takes 10-pixel borders,
  // so the drawing's right column (from the mask's empty right half) is cut.
  r.picture.maskRegion = NewGDIObjectHandle(CreateRectRgn(0, 0, 10, 20));
  const LONG lists[4] = {0, 10, 10, 20};
  for (int i = 0; i < 4; ++i) r.picture.maskMesh.horizontal[i] = r.picture.maskMesh.vertical[i] = lists[i];
  Canvas canvas(40, 20);
  const RECT dest{0, 0, 40, 20};
  SkinDrawImageRef(&dest, 40, 20, &skin, &r.picture, 0, 0, 255, canvas.dc, -1);
  ASSERT_TRUE(r.picture.clipRegion.HasObject());  // kept for the next draw
  EXPECT_NE(canvas.At(29, 5), Canvas::kBlank);
  EXPECT_EQ(canvas.At(30, 5), Canvas::kBlank);
  EXPECT_EQ(canvas.At(39, 19), Canvas::kBlank);
  HRGN clip = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetClipRgn(canvas.dc, clip), 0);  // the DC's state is restored
  DeleteObject(clip);
}

// A skin with one mesh layer of three state frames (30 x 30 each) and a
// centre colour per state.
struct MeshSkin {
  QORBASESKIN skin;
  MeshSkin() {
    skin.layerCount = 1;
    SkinLayer& l = skin.layers[0];
    l.type = 2;
    l.stateFrames = 3;
    l.image.image = MakeImage(90, 30, [](int x, int y) { return CellColor(x % 30, y) | (static_cast<uint32_t>(x / 30) << 16); });
    const LONG lists[4] = {0, 10, 20, 30};
    for (int i = 0; i < 4; ++i) l.mesh.horizontal[i] = l.mesh.vertical[i] = lists[i];
    l.mesh.scan.Assign("left,center,right");
    l.mesh.states[0].color = 0xFF112233u;
    l.mesh.states[1].color = 0xFF445566u;
    skin.Colors(0, 2).back = 0xFF778899u;  // state 2 has no mesh colour
  }
};

TEST(SkinDraw, LayerCachesFollowThePreparedSize) {
  MeshSkin m;
  SkinLayer& l = m.skin.layers[0];
  const RECT small{0, 0, 300, 100};
  EXPECT_EQ(SkinPrepareLayers(&small, &m.skin, nullptr), 1);
  ASSERT_NE(l.stripCache, nullptr);
  ASSERT_TRUE(l.stripCache->HasObject());
  EXPECT_EQ((*l.stripCache)->width, 900);
  SkinImage* strip = l.stripCache->get();
  plat::testing::ResetGdiCallCounts();
  EXPECT_EQ(SkinPrepareLayers(&small, &m.skin, nullptr), 1);  // same size: nothing to do
  EXPECT_EQ(plat::testing::GdiCallCounts().bitBlt, 0);
  EXPECT_EQ(l.stripCache->get(), strip);

  const RECT wide{0, 0, 1200, 100};
  EXPECT_EQ(SkinPrepareLayers(&wide, &m.skin, nullptr), 1);
  EXPECT_EQ(l.stripCache, nullptr);
  ASSERT_NE(l.segmentCache, nullptr);
  ASSERT_EQ(l.segmentCache->size(), 15u);
  EXPECT_EQ((*l.segmentCache)[0]->width, 10);    // left column of frame 0
  EXPECT_EQ((*l.segmentCache)[0]->height, 100);
  EXPECT_EQ((*l.segmentCache)[2]->width, 1180);  // top middle strip
  EXPECT_EQ(m.skin.preparedWidth, 1200);

  SkinReset(&m.skin);
  EXPECT_EQ(l.segmentCache, nullptr);
  EXPECT_EQ(m.skin.prepared, 0);
}

TEST(SkinDraw, StripAndSegmentDrawsShowTheStateFrame) {
  for (const bool segments : {false, true}) {
    MeshSkin m;
    const LONG width = segments ? 1200 : 100;
    const RECT size{0, 0, width, 60};
    SkinPrepareLayers(&size, &m.skin, nullptr);
    for (LONG state = 0; state < 3; ++state) {
      Canvas canvas(width, 60);
      const RECT placement{0, 0, width, 60};  // x, y, width, height
      m.skin.layers[0].layerState = static_cast<DWORD>(state);
      if (segments)
        SkinDrawLayerSegments(&m.skin, nullptr, 0, state, &placement, 0, 255, canvas.dc);
      else
        SkinDrawLayerStrip(0, &m.skin, nullptr, &placement, 0, 255, canvas.dc);
      const uint32_t frame = static_cast<uint32_t>(state) << 16;
      EXPECT_EQ(canvas.At(0, 0), 0xFF000001u | frame) << segments << state;
      EXPECT_EQ(canvas.At(width - 1, 59), 0xFF000009u | frame) << segments << state;
      EXPECT_EQ(canvas.At(width / 2, 0), 0xFF000002u | frame) << segments << state;
      EXPECT_EQ(canvas.At(0, 30), 0xFF000004u | frame) << segments << state;
      const uint32_t centre[] = {0xFF112233u, 0xFF445566u, 0xFF778899u};
      EXPECT_EQ(canvas.At(width / 2, 30), centre[state]) << segments << state;
    }
  }
}

TEST(SkinDraw, PaintRectangleLimitsTheBlend) {
  MeshSkin m;
  const RECT size{0, 0, 100, 60};
  SkinPrepareLayers(&size, &m.skin, nullptr);
  Canvas canvas(100, 60);
  const RECT placement{0, 0, 100, 60};
  const RECT paint{40, 20, 60, 40};
  SkinDrawLayerStrip(0, &m.skin, &paint, &placement, 0, 255, canvas.dc);
  EXPECT_EQ(canvas.At(50, 30), 0xFF112233u);
  EXPECT_EQ(canvas.At(0, 0), Canvas::kBlank);
  EXPECT_EQ(canvas.At(39, 30), Canvas::kBlank);
}

TEST(SkinDraw, MenuItemHighlightTakesTheStateFrame) {
  struct Case {
    DWORD flags;
    uint32_t frame;  // which frame's colour lands
    bool faded;      // blended at alpha 60
  } cases[] = {{0, 0, false}, {2, 2, false}, {7, 2, false}, {kSkinFocus, 1, false}, {kSkinDisabled | 2, 0, true}};
  for (const Case& c : cases) {
    QORBASESKIN skin;
    skin.layerCount = 2;
    SkinLayer& l = skin.layers[1];
    l.type = 1;
    l.stateFrames = 3;
    l.staticAlignment = static_cast<LONG>(0x80700000u);  // lefttop
    l.image.image = MakeImage(30, 10, [](int x, int) { return 0xFF000000u | static_cast<uint32_t>(x / 10 + 1) * 0x40; });
    const LONG lists[4] = {0, 0, 10, 10};
    for (int i = 0; i < 4; ++i) l.mesh.horizontal[i] = l.mesh.vertical[i] = lists[i];
    skin.defaultSet.paddings[1] = RECT{2, 3, 0, 0};
    l.layerState = 0x55;
    Canvas canvas(20, 20);
    const RECT item{100, 100, 120, 120};  // the item's own bitmap starts at 0,0
    EXPECT_EQ(SkinDrawMenuItemLayer(&skin, canvas.dc, &item, c.flags), 1);
    EXPECT_EQ(l.layerState, 0x55u);  // given back
    EXPECT_EQ(canvas.At(1, 1), Canvas::kBlank);  // the padding
    const uint32_t want = (c.frame + 1) * 0x40;
    if (c.faded) {
      EXPECT_NE(canvas.At(2, 3), 0xFF000000u | want);
      EXPECT_NEAR(static_cast<int>(canvas.At(2, 3) & 0xFF), (want * 60 + 3 * 195) / 255, 2);
    } else {
      EXPECT_EQ(canvas.At(2, 3), 0xFF000000u | want) << c.flags;
      EXPECT_EQ(canvas.At(11, 12), 0xFF000000u | want);
      EXPECT_EQ(canvas.At(12, 13), Canvas::kBlank);
    }
  }
}

TEST(SkinDraw, SelectedBitmapBlendsAndGoesBack) {
  HBITMAP picture = MakeBitmap(4, 4, [](int, int) { return 0xFF00FF00u; });
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, picture);
  Canvas canvas(8, 8);
  const RECT dest{0, 0, 8, 8};
  EXPECT_EQ(DrawSelectedBitmapAlpha(&dest, canvas.dc, mem), 1);
  EXPECT_EQ(canvas.At(7, 7), 0xFF00FF00u);
  EXPECT_EQ(SelectObject(mem, old), picture);  // still selected, still alive
  DeleteDC(mem);
  EXPECT_TRUE(DeleteObject(picture));
}

TEST(SkinDraw, ClientClipIsCutOutOfTheDc) {
  QORBASESKIN skin;
  Canvas canvas(20, 20);
  SharedHandle<GDIObject> out;
  EXPECT_EQ(SkinSelectClientClip(&skin, &out, canvas.dc), 1);  // no region kept: nothing selected
  HRGN probe = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetClipRgn(canvas.dc, probe), 0);
  skin.frame.clipRegion = NewGDIObjectHandle(CreateRectRgn(0, 0, 1, 1));
  skin.frame.clipX = 5;
  skin.frame.clipY = 5;
  skin.frame.clipWidth = 10;
  skin.frame.clipHeight = 10;
  SkinSelectClientClip(&skin, &out, canvas.dc);
  ASSERT_TRUE(out.HasObject());
  EXPECT_EQ(out->handle, skin.frame.clipRegion->handle);
  ASSERT_EQ(GetClipRgn(canvas.dc, probe), 1);
  EXPECT_TRUE(PtInRegion(probe, 0, 0));
  EXPECT_FALSE(PtInRegion(probe, 5, 5));  // XOR takes the client rectangle out
  EXPECT_TRUE(PtInRegion(probe, 15, 15));
  EXPECT_EQ(SkinClearIconCursor(&skin, canvas.dc), 1);
  EXPECT_EQ(GetClipRgn(canvas.dc, probe), 0);
  DeleteObject(probe);
}

TEST(SkinDraw, RegionReplaceRectTakesTheSourcePiece) {
  HRGN target = CreateRectRgn(0, 0, 40, 40);
  HRGN source = CreateRectRgn(100, 100, 105, 110);  // 5 x 10 set at the source origin
  const RECT r{10, 10, 20, 20};
  EXPECT_EQ(RegionReplaceRect(target, source, &r, 100, 100), 1);
  EXPECT_TRUE(PtInRegion(target, 14, 19));   // from the source
  EXPECT_FALSE(PtInRegion(target, 15, 10));  // the rest of the rectangle is replaced by nothing
  EXPECT_TRUE(PtInRegion(target, 20, 10));   // outside the rectangle: kept
  EXPECT_EQ(RegionReplaceRect(target, nullptr, &r, 0, 0), 0);
  EXPECT_EQ(RegionReplaceRect(nullptr, source, &r, 0, 0), 0);
  DeleteObject(source);
  DeleteObject(target);
}

class SkinChildClip : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(scope_.Leaks(), ""); }
  plat::testing::DesktopScope scope_;
};

TEST_F(SkinChildClip, VisibleDirectChildrenAreExcluded) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "SkinChildClip";
  RegisterClassExA(&wc);
  HWND top = CreateWindowExA(0, "SkinChildClip", "", WS_POPUP | WS_VISIBLE, 100, 100, 60, 60, nullptr, nullptr, nullptr,
                             nullptr);
  HWND shown = CreateWindowExA(0, "SkinChildClip", "", WS_CHILD | WS_VISIBLE, 10, 10, 10, 10, top, nullptr, nullptr,
                               nullptr);
  CreateWindowExA(0, "SkinChildClip", "", WS_CHILD, 30, 10, 10, 10, top, nullptr, nullptr, nullptr);  // hidden
  CreateWindowExA(0, "SkinChildClip", "", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, shown, nullptr, nullptr,
                  nullptr);  // a grandchild inside the shown child
  Canvas canvas(60, 60);
  EXPECT_EQ(ExcludeChildWindows(top, canvas.dc), 1);
  HRGN clip = CreateRectRgn(0, 0, 0, 0);
  ASSERT_EQ(GetClipRgn(canvas.dc, clip), 1);
  RECT wr{}, cr{};
  GetWindowRect(shown, &cr);
  GetWindowRect(top, &wr);
  const int x = cr.left - wr.left, y = cr.top - wr.top;
  EXPECT_FALSE(PtInRegion(clip, x, y));
  EXPECT_FALSE(PtInRegion(clip, x + 9, y + 9));
  EXPECT_TRUE(PtInRegion(clip, x + 10, y));
  EXPECT_TRUE(PtInRegion(clip, x + 20, y));  // the hidden child stays painted
  DeleteObject(clip);
  DestroyWindow(top);
}

}  // namespace skin_draw_test
