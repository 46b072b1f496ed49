// PatBlt with the DC's selected brush: copies, XOR and inversion, fills,
// the viewport and clip, and brushes selected and given back.
#include <plat/gdi.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/testing/dib.h"

namespace patblt_test {

using qorhs::testing::DibCanvas;

TEST(GdiPatBlt, OperationsWithTheSelectedBrush) {
  DibCanvas c(10, 4, 0xFF102030u);
  // The first brush is white.
  ASSERT_TRUE(PatBlt(c.dc, 0, 0, 1, 1, PATCOPY));
  EXPECT_EQ(c.At(0, 0), 0xFFFFFFFFu);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  HGDIOBJ old = SelectObject(c.dc, red);
  EXPECT_EQ(old, GetStockObject(WHITE_BRUSH));
  struct Case {
    DWORD rop;
    int x;
    uint32_t expected;
  } cases[] = {
      {PATCOPY, 1, 0xFFFF0000u},
      {PATINVERT, 2, 0xFFEF2030u},  // 0x10 ^ 0xFF in red
      {DSTINVERT, 3, 0xFFEFDFCFu},
      {BLACKNESS, 4, 0xFF000000u},
      {WHITENESS, 5, 0xFFFFFFFFu},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(PatBlt(c.dc, k.x, 0, 1, 2, k.rop)) << k.rop;
    EXPECT_EQ(c.At(k.x, 0), k.expected) << k.rop;
    EXPECT_EQ(c.At(k.x, 1), k.expected) << k.rop;
    EXPECT_EQ(c.At(k.x, 2), 0xFF102030u) << k.rop;  // below the rectangle
  }
  // PATINVERT twice gives the pixels back.
  ASSERT_TRUE(PatBlt(c.dc, 2, 0, 1, 1, PATINVERT));
  EXPECT_EQ(c.At(2, 0), 0xFF102030u);
  // A negative size extends left and up; the viewport moves and the clip cuts.
  SetViewportOrgEx(c.dc, 1, 1, nullptr);
  IntersectClipRect(c.dc, 0, 0, 8, 2);  // device 1..9 x 1..3
  ASSERT_TRUE(PatBlt(c.dc, 9, 3, -3, -2, PATCOPY));  // logical 6..9 x 1..3, device 7..10 x 2..4
  EXPECT_EQ(c.At(7, 2), 0xFFFF0000u);
  EXPECT_EQ(c.At(8, 2), 0xFFFF0000u);
  EXPECT_EQ(c.At(9, 2), 0xFF102030u);  // clipped
  EXPECT_EQ(c.At(7, 3), 0xFF102030u);  // clipped
  EXPECT_EQ(c.At(6, 2), 0xFF102030u);
  // The null brush paints nothing; unknown operations fail.
  SelectObject(c.dc, GetStockObject(NULL_BRUSH));
  ASSERT_TRUE(PatBlt(c.dc, 0, 0, 10, 4, PATCOPY));
  EXPECT_EQ(c.At(8, 2), 0xFFFF0000u);
  EXPECT_FALSE(PatBlt(c.dc, 0, 0, 1, 1, SRCCOPY));
  EXPECT_FALSE(PatBlt(nullptr, 0, 0, 1, 1, PATCOPY));
  EXPECT_EQ(SelectObject(c.dc, old), GetStockObject(NULL_BRUSH));
  DeleteObject(red);
}

TEST(GdiPatBlt, SaveAndRestoreKeepTheBrush) {
  DibCanvas c(4, 1, 0xFF000000u);
  HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
  const int saved = SaveDC(c.dc);
  SelectObject(c.dc, green);
  PatBlt(c.dc, 0, 0, 1, 1, PATCOPY);
  RestoreDC(c.dc, saved);
  PatBlt(c.dc, 1, 0, 1, 1, PATCOPY);
  EXPECT_EQ(c.At(0, 0), 0xFF00FF00u);
  EXPECT_EQ(c.At(1, 0), 0xFFFFFFFFu);  // white again after the restore
  DeleteObject(green);
}

}  // namespace patblt_test
