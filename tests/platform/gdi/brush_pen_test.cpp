// Pattern brushes from packed DIBs and pens.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/gdi.h>

#include <cstring>
#include <vector>

#include "tests/testing/dib.h"

namespace {

// A packed 32-bit DIB of w x h pixels given top row first; bottomUp stores
// them in Windows' order (positive height).
std::vector<BYTE> PackedDib(int w, int h, const std::vector<uint32_t>& topFirst, bool bottomUp) {
  // The pixels follow the header directly, since a 32-bit DIB without bit masks has no colour
  // table.
  std::vector<BYTE> out(sizeof(BITMAPINFOHEADER) + topFirst.size() * 4);
  BITMAPINFOHEADER hdr{};
  hdr.biSize = sizeof hdr;
  hdr.biWidth = w;
  hdr.biHeight = bottomUp ? h : -h;
  hdr.biPlanes = 1;
  hdr.biBitCount = 32;
  std::memcpy(out.data(), &hdr, sizeof hdr);
  for (int y = 0; y < h; ++y) {
    // With h = 2, a bottom-up DIB takes picture row 0 into memory row 1 and picture row 1 into
    // memory row 0. Both layouts therefore describe the same picture.
    const int row = bottomUp ? h - 1 - y : y;
    std::memcpy(out.data() + sizeof hdr + static_cast<size_t>(row) * w * 4, &topFirst[static_cast<size_t>(y) * w],
                static_cast<size_t>(w) * 4);
  }
  return out;
}

TEST(PatternBrush, TilesFromTheDeviceOriginInBothRowOrders) {
  for (bool bottomUp : {false, true}) {
    // 2 x 2 opaque tiles: red, green on top; blue, white below.
    auto dib = PackedDib(2, 2, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu}, bottomUp);
    HBRUSH b = CreateDIBPatternBrushPt(dib.data(), DIB_RGB_COLORS);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetObjectType(b), static_cast<DWORD>(OBJ_BRUSH));
    qorhs::testing::DibCanvas canvas(5, 5, 0xFF000000u);
    // The rectangle starts at an odd position on purpose. Tiles laid from its corner would make
    // (1, 1) red; laid from the device origin, (1, 1) is the tile's lower right pixel, white.
    RECT r{1, 1, 5, 5};
    ASSERT_TRUE(FillRect(canvas.dc, &r, b));
    EXPECT_EQ(canvas.At(0, 0), 0xFF000000u);  // outside the rectangle
    EXPECT_EQ(canvas.At(2, 2), 0xFFFF0000u);  // tiles anchored at (0, 0)
    // The tile pixel is the position modulo 2: (3, 2) gives (1, 0), green, and (2, 3) gives (0,
    // 1), blue.
    EXPECT_EQ(canvas.At(3, 2), 0xFF00FF00u);
    EXPECT_EQ(canvas.At(2, 3), 0xFF0000FFu);
    EXPECT_EQ(canvas.At(1, 1), 0xFFFFFFFFu);
    EXPECT_TRUE(DeleteObject(b));
  }
}

TEST(PatternBrush, TranslucentOnePixelBlends) {
  auto dib = PackedDib(1, 1, {0x40400000u}, true);  // red at a quarter, premultiplied
  HBRUSH b = CreateDIBPatternBrushPt(dib.data(), DIB_RGB_COLORS);
  ASSERT_NE(b, nullptr);
  // The canvas starts opaque blue, so the blended pixel must stay opaque: 0x40 + 0xBF = 0xFF.
  qorhs::testing::DibCanvas canvas(2, 1, 0xFF0000FFu);
  RECT r{0, 0, 1, 1};
  FillRect(canvas.dc, &r, b);
  // 0x40 + 0xFF * 0xBF / 255 alpha, red 0x40, blue 0xFF * 0xBF / 255.
  EXPECT_EQ(canvas.At(0, 0), 0xFF4000BFu);
  // The rectangle's right edge is exclusive, so the pixel at x = 1 keeps the background.
  EXPECT_EQ(canvas.At(1, 0), 0xFF0000FFu);
  DeleteObject(b);
}

TEST(PatternBrush, RefusesOtherFormats) {
  auto dib = PackedDib(1, 1, {0}, true);
  // The header is changed in place inside dib, so each call below sees the same block with a
  // different field altered.
  auto* h = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
  h->biBitCount = 24;
  EXPECT_EQ(CreateDIBPatternBrushPt(dib.data(), DIB_RGB_COLORS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The depth is set back first, leaving the width as the sole reason for the next refusals.
  h->biBitCount = 32;
  // The block holds a single pixel, so this width has to be refused from the header, before pixels
  // are read.
  h->biWidth = 257;
  EXPECT_EQ(CreateDIBPatternBrushPt(dib.data(), DIB_RGB_COLORS), nullptr);
  h->biWidth = 0;
  EXPECT_EQ(CreateDIBPatternBrushPt(dib.data(), DIB_RGB_COLORS), nullptr);
  EXPECT_EQ(CreateDIBPatternBrushPt(nullptr, DIB_RGB_COLORS), nullptr);
}

TEST(Pens, StylesWidthAndColour) {
  // A COLORREF uses its low three bytes for the colour. The extra 0x01 in the top byte must be
  // gone when the pen is read back.
  HPEN p = CreatePen(static_cast<int>(PS_SOLID), 3, 0x01123456u);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetObjectType(p), static_cast<DWORD>(OBJ_PEN));
  LOGPEN lp{};
  // With a null buffer GetObjectA answers the size it would need and writes nothing.
  EXPECT_EQ(GetObjectA(p, 0, nullptr), static_cast<int>(sizeof lp));
  ASSERT_EQ(GetObjectA(p, sizeof lp, &lp), static_cast<int>(sizeof lp));
  EXPECT_EQ(lp.lopnStyle, PS_SOLID);
  EXPECT_EQ(lp.lopnWidth.x, 3);
  EXPECT_EQ(lp.lopnColor, 0x00123456u);
  EXPECT_TRUE(DeleteObject(p));
  EXPECT_EQ(GetObjectType(p), 0u);
  // An unsupported style yields no pen instead of falling back to a solid one.
  EXPECT_EQ(CreatePen(7, 1, 0), nullptr);
}

TEST(CurrentObject, BitmapOfAMemoryDc) {
  qorhs::testing::DibCanvas canvas(1, 1, 0);
  EXPECT_EQ(GetCurrentObject(canvas.dc, OBJ_BITMAP), static_cast<HGDIOBJ>(canvas.bitmap));
  // The screen's DC has no bitmap to hand out, unlike the memory DC above.
  EXPECT_EQ(GetCurrentObject(GetDC(nullptr), OBJ_BITMAP), nullptr);
}

}  // namespace
