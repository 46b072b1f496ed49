// Drawing into memory DCs: copies, stretches, alpha blends against the
// blend formula, fills, clip regions with saved states and the viewport.
#include <plat/gdi.h>
#include <plat/testing/gdi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A 32-bit DIB section selected into its own memory DC.
struct Surface {
  // The DC, the bitmap and the bitmap the DC held at first, which has to go back before the DC is
  // deleted.
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  // Points into the memory of the DIB section. It is not freed separately and ends with the
  // bitmap.
  uint32_t* bits = nullptr;
  int width = 0, height = 0;
  bool bottomUp = false;
  Surface(int w, int h, bool bottomUpRows = false) : width(w), height(h), bottomUp(bottomUpRows) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // The sign of the height picks the row order: negative stores the top row first.
    info.bmiHeader.biHeight = bottomUpRows ? h : -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* p = nullptr;
    bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<uint32_t*>(p);
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bitmap);
  }
  // The order matters: a bitmap should not be deleted while it is selected into a DC, so the old
  // one is put back first.
  ~Surface() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  // A copy would release the same handles a second time.
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  // Rows from the top of the picture.
  uint32_t& At(int x, int y) { return bits[(bottomUp ? height - 1 - y : y) * width + x]; }
  // Writes memory directly, so neither the clip region nor the viewport of the DC has an effect.
  void Fill(uint32_t v) {
    for (int i = 0; i < width * height; ++i) bits[i] = v;
  }
};

TEST(GdiDraw, BitBltCopiesAllFourBytesAndCutsAtTheSource) {
  Surface src(4, 4), dst(8, 8);
  // Each pixel encodes its own place as y * 16 + x, so a wrong offset shows in the value. The 0x80
  // on top shows that the fourth byte is copied too.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) src.At(x, y) = 0x80000000u | static_cast<uint32_t>(y * 16 + x);
  dst.Fill(0xFF112233u);
  // Half of the source rectangle lies past the source's right edge.
  ASSERT_TRUE(BitBlt(dst.dc, 1, 2, 4, 2, src.dc, 2, 1, SRCCOPY));
  // The source starts at (2, 1), which holds 0x12. One step right and down is (3, 2), or 0x23, the
  // last column the source has.
  EXPECT_EQ(dst.At(1, 2), 0x80000012u);
  EXPECT_EQ(dst.At(2, 3), 0x80000023u);
  EXPECT_EQ(dst.At(3, 2), 0xFF112233u);  // nothing from beyond the source
  EXPECT_EQ(dst.At(0, 2), 0xFF112233u);
  EXPECT_EQ(dst.At(1, 4), 0xFF112233u);
}

TEST(GdiDraw, BottomUpPicturesCopyUpright) {
  Surface src(2, 3, true), dst(2, 3, false);
  src.At(0, 0) = 0xFF0000FFu;  // top-left of the picture: stored in the last row
  ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 2, 3, src.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(dst.bits[0], 0xFF0000FFu);
  // Stored row 2 times width 2 is index 4, the start of the last row in memory.
  EXPECT_EQ(src.bits[2 * 2], 0xFF0000FFu);
}

TEST(GdiDraw, StretchBltScalesByNearestPixel) {
  Surface src(2, 1), dst(8, 2);
  src.At(0, 0) = 0xFF0000FFu;
  src.At(1, 0) = 0xFF00FF00u;
  ASSERT_TRUE(StretchBlt(dst.dc, 0, 0, 8, 2, src.dc, 0, 0, 2, 1, SRCCOPY));
  // Each source pixel covers four columns: x = 3 maps to 3 * 2 / 8 = 0 and x = 4 to 1.
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(dst.At(x, 0), x < 4 ? 0xFF0000FFu : 0xFF00FF00u) << x;
    EXPECT_EQ(dst.At(x, 1), dst.At(x, 0)) << x;
  }
  // Columns 1 and 2 are asked for and column 2 does not exist. BitBlt cuts such a rectangle,
  // whereas this call has to fail.
  EXPECT_FALSE(StretchBlt(dst.dc, 0, 0, 8, 2, src.dc, 1, 0, 2, 1, SRCCOPY));  // past the source
}

// The blend of one channel by the documented formula.
int Expected(int s, int sa, int d, int ca) {
  // The source channel is already multiplied by its alpha, so only the constant alpha scales it.
  // For 64 at alpha 128 over 128 with ca 255: 64 + 128 * (1 - 128 / 255) = 127.75, which rounds to
  // 128.
  return static_cast<int>(s * ca / 255.0 + d * (1.0 - sa * ca / (255.0 * 255.0)) + 0.5);
}

TEST(GdiDraw, AlphaBlendFollowsTheBlendFormula) {
  struct Case {
    uint32_t src, dst;
    BYTE ca, format;
  } cases[] = {
      {0x80402010u, 0xFF808080u, 255, AC_SRC_ALPHA}, {0x80402010u, 0xFF808080u, 128, AC_SRC_ALPHA},
      {0x00000000u, 0xFF336699u, 200, AC_SRC_ALPHA}, {0xFFFFFFFFu, 0x00000000u, 60, AC_SRC_ALPHA},
      {0x40404040u, 0x80102030u, 90, AC_SRC_ALPHA},  {0x20406080u, 0xFF000000u, 100, 0},
  };
  for (const Case& c : cases) {
    Surface src(1, 1), dst(1, 1);
    src.At(0, 0) = c.src;
    dst.At(0, 0) = c.dst;
    ASSERT_TRUE(AlphaBlend(dst.dc, 0, 0, 1, 1, src.dc, 0, 0, 1, 1, BLENDFUNCTION{AC_SRC_OVER, 0, c.ca, c.format}));
    // Without AC_SRC_ALPHA the source's alpha byte is ignored and counts as 255, so 0x20406080
    // blends as 0xFF406080.
    const uint32_t s = c.format ? c.src : (c.src | 0xFF000000u);
    for (int shift = 0; shift < 32; shift += 8) {
      const int want = Expected((s >> shift) & 0xFF, s >> 24, (c.dst >> shift) & 0xFF, c.ca);
      const int got = static_cast<int>((dst.At(0, 0) >> shift) & 0xFF);
      // A difference of 1 is allowed because the formula here uses floating point and an integer
      // blend may round otherwise. The alpha byte is checked like the colours.
      EXPECT_LE(std::abs(got - want), 1) << std::hex << c.src << " over " << c.dst << " ca " << std::dec
                                         << int(c.ca) << " byte " << shift / 8;
    }
  }
}

TEST(GdiDraw, AlphaBlendRefusesSourcesOutsideTheBitmap) {
  Surface src(4, 4), dst(4, 4);
  const BLENDFUNCTION bf{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  EXPECT_FALSE(AlphaBlend(dst.dc, 0, 0, 4, 4, src.dc, 1, 0, 4, 4, bf));
  EXPECT_FALSE(AlphaBlend(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, 0, 4, bf));
  // The target rectangle may reach past its 4 x 4 bitmap, since only the source rectangle has to
  // fit.
  EXPECT_TRUE(AlphaBlend(dst.dc, 0, 0, 8, 8, src.dc, 0, 0, 4, 4, bf));
}

TEST(GdiDraw, ClipRegionsSaveRestoreAndViewportOrigin) {
  Surface src(10, 10), dst(10, 10);
  src.Fill(0xFFFFFFFFu);
  dst.Fill(0);
  HRGN clip = CreateRectRgn(2, 2, 6, 6);
  EXPECT_EQ(SelectClipRgn(dst.dc, clip), SIMPLEREGION);
  DeleteObject(clip);  // the DC keeps a copy
  // The return value is the depth of the saved states, so the first one is 1.
  EXPECT_EQ(SaveDC(dst.dc), 1);
  // Cutting a hole out of the 4 x 4 clip leaves a ring, which no single rectangle can describe.
  EXPECT_EQ(ExcludeClipRect(dst.dc, 3, 3, 5, 5), COMPLEXREGION);
  ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 10, 10, src.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(dst.At(2, 2), 0xFFFFFFFFu);
  EXPECT_EQ(dst.At(3, 3), 0u);  // excluded
  EXPECT_EQ(dst.At(6, 6), 0u);  // outside the clip
  // -1 means the state saved last.
  ASSERT_TRUE(RestoreDC(dst.dc, -1));
  ASSERT_TRUE(BitBlt(dst.dc, 0, 0, 10, 10, src.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(dst.At(3, 3), 0xFFFFFFFFu);  // the exclusion went with the saved state
  // GetClipRgn fills an existing region, so an empty one is created first. It returns 1 if the DC
  // has a clip region and 0 if it has none.
  HRGN out = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetClipRgn(dst.dc, out), 1);
  EXPECT_TRUE(PtInRegion(out, 5, 5));
  // Right and bottom edges are exclusive: a clip from 2 to 6 ends with column 5.
  EXPECT_FALSE(PtInRegion(out, 6, 5));
  EXPECT_EQ(SelectClipRgn(dst.dc, nullptr), SIMPLEREGION);
  EXPECT_EQ(GetClipRgn(dst.dc, out), 0);
  DeleteObject(out);

  // Logical (0,0) lands at device (7,7); the clip stays in device units.
  dst.Fill(0);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  SetViewportOrgEx(dst.dc, 7, 7, nullptr);
  const RECT r{0, 0, 5, 5};
  // The 5 x 5 rectangle covers device columns 7 to 11, of which the 10-wide surface shows 7 to 9.
  ASSERT_EQ(FillRect(dst.dc, &r, red), 1);
  EXPECT_EQ(dst.At(7, 7), 0xFFFF0000u);
  EXPECT_EQ(dst.At(9, 9), 0xFFFF0000u);
  EXPECT_EQ(dst.At(6, 6), 0u);
  RECT box{};
  GetClipBox(dst.dc, &box);
  // The box comes back in logical units: device 0 to 10 less the origin of 7 gives -7 to 3.
  EXPECT_EQ(box.left, -7);
  EXPECT_EQ(box.right, 3);
  DeleteObject(red);
}

TEST(GdiDraw, CallCountsTellCopiesFromStretches) {
  Surface src(16, 16), dst(32, 16);
  // The counters carry over from earlier calls, so they are reset just before the ones to be
  // counted.
  plat::testing::ResetGdiCallCounts();
  BitBlt(dst.dc, 0, 0, 16, 16, src.dc, 0, 0, SRCCOPY);
  StretchBlt(dst.dc, 0, 0, 32, 16, src.dc, 0, 0, 16, 16, SRCCOPY);
  const auto c = plat::testing::GdiCallCounts();
  EXPECT_EQ(c.bitBlt, 1);
  EXPECT_EQ(c.stretchBlt, 1);
  EXPECT_EQ(c.alphaBlend, 0);
}

// Which pixels of the surface differ from the fill colour, as a picture of
// '#' (changed to the inverted colour) and '.' (untouched) rows.
std::string Marks(Surface& s, uint32_t fill) {
  std::string out;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const uint32_t v = s.At(x, y);
      // The XOR leaves the alpha byte alone, so 0xFF2050A0 must become 0xFFDFAF5F. A change of
      // alpha or a half-done inversion shows up as '?'.
      out += v == fill ? '.' : v == (fill ^ 0x00FFFFFFu) ? '#' : '?';
    }
    out += '\n';
  }
  return out;
}

TEST(GdiDraw, FocusRectInvertsEverySecondBorderPixelAndADrawAgainRemovesIt) {
  // A border pixel is inverted when its device x + y is even. In "frame" the top row y = 1 changes
  // x = 1, 3, 5 and the row below changes x = 6 but not x = 1. In "viewport" the rectangle moves
  // to (1, 1)-(5, 5) before the dots are chosen. In "huge" all four borders lie off the surface.
  struct Case {
    const char* name;
    RECT rect;
    POINT viewport;
    RECT clip;  // empty: no clip
    const char* expect;
  };
  const Case cases[] = {
      {"frame", {1, 1, 7, 5}, {0, 0}, {},
       "........\n"
       ".#.#.#..\n"
       "......#.\n"
       ".#......\n"
       "..#.#.#.\n"
       "........\n"},
      // Odd corners: the dots follow the device checkerboard, not the corner.
      {"odd start", {2, 1, 7, 4}, {0, 0}, {},
       "........\n"
       "...#.#..\n"
       "..#...#.\n"
       "...#.#..\n"
       "........\n"
       "........\n"},
      {"one row", {0, 2, 8, 3}, {0, 0}, {},
       "........\n"
       "........\n"
       "#.#.#.#.\n"
       "........\n"
       "........\n"
       "........\n"},
      {"one pixel", {2, 2, 3, 3}, {0, 0}, {},
       "........\n"
       "........\n"
       "..#.....\n"
       "........\n"
       "........\n"
       "........\n"},
      {"empty", {3, 3, 3, 6}, {0, 0}, {},
       "........\n"
       "........\n"
       "........\n"
       "........\n"
       "........\n"
       "........\n"},
      {"inside out", {6, 5, 1, 1}, {0, 0}, {},
       "........\n"
       "........\n"
       "........\n"
       "........\n"
       "........\n"
       "........\n"},
      {"viewport", {-1, -1, 3, 3}, {2, 2}, {},
       "........\n"
       ".#.#....\n"
       "....#...\n"
       ".#......\n"
       "..#.#...\n"
       "........\n"},
      {"past the edges", {-4, -4, 40, 3}, {0, 0}, {},
       "........\n"
       "........\n"
       "#.#.#.#.\n"
       "........\n"
       "........\n"
       "........\n"},
      {"huge", {-2000000000, -2000000000, 2000000000, 2000000000}, {0, 0}, {},
       "........\n"
       "........\n"
       "........\n"
       "........\n"
       "........\n"
       "........\n"},
      {"clipped", {1, 1, 7, 5}, {0, 0}, {0, 0, 4, 6},
       "........\n"
       ".#.#....\n"
       "........\n"
       ".#......\n"
       "..#.....\n"
       "........\n"},
  };
  const uint32_t fill = 0xFF2050A0u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s(8, 6);
    s.Fill(fill);
    SetViewportOrgEx(s.dc, c.viewport.x, c.viewport.y, nullptr);
    // A value-initialised clip has right equal to left, so no region is selected and the whole
    // surface stays open.
    if (c.clip.right > c.clip.left) {
      HRGN clip = CreateRectRgn(c.clip.left, c.clip.top, c.clip.right, c.clip.bottom);
      SelectClipRgn(s.dc, clip);
      DeleteObject(clip);
    }
    ASSERT_TRUE(DrawFocusRect(s.dc, &c.rect));
    EXPECT_EQ(Marks(s, fill), c.expect);
    // The same pixels are inverted again, which brings back the fill colour.
    ASSERT_TRUE(DrawFocusRect(s.dc, &c.rect));
    EXPECT_EQ(Marks(s, fill), "........\n........\n........\n........\n........\n........\n");
  }
}

TEST(GdiDraw, FocusRectKeepsAlphaAndCountsItsCalls) {
  Surface s(4, 4);
  s.Fill(0x80402010u);
  const RECT r{0, 0, 4, 4};
  plat::testing::ResetGdiCallCounts();
  ASSERT_TRUE(DrawFocusRect(s.dc, &r));
  // 0x402010 XOR 0xFFFFFF is 0xBFDFEF, with the alpha 0x80 kept. The neighbour at (1, 0) has an
  // odd sum and stays.
  EXPECT_EQ(s.At(0, 0), 0x80BFDFEFu);
  EXPECT_EQ(s.At(1, 0), 0x80402010u);
  ASSERT_TRUE(DrawFocusRect(s.dc, &r));
  EXPECT_EQ(s.At(0, 0), 0x80402010u);
  EXPECT_EQ(plat::testing::GdiCallCounts().drawFocusRect, 2);
  // A window DC draws nowhere; a null rectangle or a handle of no DC fails.
  EXPECT_TRUE(DrawFocusRect(GetDC(nullptr), &r));
  EXPECT_FALSE(DrawFocusRect(s.dc, nullptr));
  EXPECT_FALSE(DrawFocusRect(reinterpret_cast<HDC>(static_cast<uintptr_t>(0x7FFF0001)), &r));
}

}  // namespace
