// Regions of the GDI stand-in: RGNDATA blocks in and out, combination, and
// regions cut from the alpha of a 32-bit picture.
#include <plat/gdi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include "tests/testing/dib.h"

namespace {

// The count, type and header size are written as given and not checked against the rectangles, so
// a caller can build a header that contradicts its data. The block's length and nRgnSize still
// follow the real rectangles.
std::vector<BYTE> RegionBlock(const std::vector<RECT>& rects, DWORD count, DWORD type = RDH_RECTANGLES,
                              DWORD headerSize = sizeof(RGNDATAHEADER)) {
  std::vector<BYTE> block(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
  RGNDATAHEADER h{};
  h.dwSize = headerSize;
  h.iType = type;
  h.nCount = count;
  h.nRgnSize = static_cast<DWORD>(rects.size() * sizeof(RECT));
  std::memcpy(block.data(), &h, sizeof h);
  if (!rects.empty()) std::memcpy(block.data() + sizeof h, rects.data(), rects.size() * sizeof(RECT));
  return block;
}

TEST(GdiRegion, DataBlocksRoundTripInAnyRectangleOrder) {
  // Out of band order and overlapping: the region is their union.
  std::vector<BYTE> block = RegionBlock({{10, 10, 20, 20}, {0, 0, 5, 5}, {15, 15, 25, 25}}, 3);
  HRGN r = ExtCreateRegion(nullptr, static_cast<DWORD>(block.size()), reinterpret_cast<RGNDATA*>(block.data()));
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(PtInRegion(r, 2, 2));
  EXPECT_TRUE(PtInRegion(r, 24, 24));
  EXPECT_FALSE(PtInRegion(r, 7, 7));
  // The point is on the excluded right edge of the first rectangle, and the overlapping one starts
  // only at row 15, so nothing else covers it.
  EXPECT_FALSE(PtInRegion(r, 20, 10));  // right edges are outside
  RECT box{};
  EXPECT_EQ(GetRgnBox(r, &box), COMPLEXREGION);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.bottom, 25);
  // Without a buffer the call returns the number of bytes needed, which then sizes the real
  // request.
  DWORD need = GetRegionData(r, 0, nullptr);
  ASSERT_GT(need, sizeof(RGNDATAHEADER));
  std::vector<BYTE> out(need);
  ASSERT_EQ(GetRegionData(r, need, reinterpret_cast<RGNDATA*>(out.data())), need);
  HRGN again = ExtCreateRegion(nullptr, need, reinterpret_cast<RGNDATA*>(out.data()));
  ASSERT_NE(again, nullptr);
  // The regions are compared by area, since the data may come back divided into other rectangles
  // than those passed in.
  EXPECT_TRUE(EqualRgn(r, again));
  DeleteObject(again);
  DeleteObject(r);
}

TEST(GdiRegion, BadBlocksAreRefusedBeforeAnythingIsRead) {
  // In the overflow case 0x10000001 * 16 is 0x100000010, which 32 bits cut down to 16, exactly the
  // size of the single RECT present. A size check done in 32 bits would accept it. The short block
  // ends inside the header, so its length has to be tested before any field is used.
  struct Case {
    const char* what;
    std::vector<BYTE> block;
  } cases[] = {
      {"count beyond the block", RegionBlock({{0, 0, 1, 1}}, 2)},
      {"count that overflows 32 bits when multiplied", RegionBlock({{0, 0, 1, 1}}, 0x10000001u)},
      {"wrong type", RegionBlock({{0, 0, 1, 1}}, 1, 2)},
      {"wrong header size", RegionBlock({{0, 0, 1, 1}}, 1, RDH_RECTANGLES, 40)},
      {"short block", std::vector<BYTE>(16)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtCreateRegion(nullptr, static_cast<DWORD>(c.block.size()), reinterpret_cast<const RGNDATA*>(c.block.data())),
              nullptr)
        << c.what;
  }
  // Even the identity transform is refused, and the block itself is valid, so the refusal comes
  // from the transform alone.
  XFORM x{1, 0, 0, 1, 0, 0};
  std::vector<BYTE> ok = RegionBlock({{0, 0, 1, 1}}, 1);
  EXPECT_EQ(ExtCreateRegion(&x, static_cast<DWORD>(ok.size()), reinterpret_cast<RGNDATA*>(ok.data())), nullptr);
  // Empty and inverted rectangles count for nothing.
  std::vector<BYTE> empty = RegionBlock({{5, 5, 5, 9}, {9, 9, 1, 1}}, 2);
  HRGN r = ExtCreateRegion(nullptr, static_cast<DWORD>(empty.size()), reinterpret_cast<RGNDATA*>(empty.data()));
  // A block with no area still gives a valid handle to an empty region; null is kept for refused
  // blocks.
  ASSERT_NE(r, nullptr);
  RECT box;
  EXPECT_EQ(GetRgnBox(r, &box), NULLREGION);
  DeleteObject(r);
}

TEST(GdiRegion, CombineModes) {
  HRGN a = CreateRectRgn(0, 0, 10, 10);
  HRGN b = CreateRectRgn(5, 0, 15, 10);
  // The destination of CombineRgn must already be a region, so an empty one is made first and then
  // overwritten by each case.
  HRGN d = CreateRectRgn(0, 0, 0, 0);
  // The probes separate the parts: x 2 is only in a, 7 is in both and 12 is only in b. Both
  // regions span the same rows, so their union is one rectangle from 0 to 15, while XOR leaves two
  // pieces, 0 to 5 and 10 to 15, and so is complex.
  struct {
    int mode;
    int answer;
    bool in2, in7, in12;
  } cases[] = {
      {RGN_AND, SIMPLEREGION, false, true, false}, {RGN_OR, SIMPLEREGION, true, true, true},
      {RGN_DIFF, SIMPLEREGION, true, false, false}, {RGN_XOR, COMPLEXREGION, true, false, true},
      {RGN_COPY, SIMPLEREGION, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CombineRgn(d, a, b, c.mode), c.answer) << c.mode;
    EXPECT_EQ(PtInRegion(d, 2, 5) != 0, c.in2) << c.mode;
    EXPECT_EQ(PtInRegion(d, 7, 5) != 0, c.in7) << c.mode;
    EXPECT_EQ(PtInRegion(d, 12, 5) != 0, c.in12) << c.mode;
  }
  // This relies on RGN_COPY being the last case: d is then a copy of a, and moves from 0..10 to
  // 100..110.
  EXPECT_EQ(OffsetRgn(d, 100, 0), SIMPLEREGION);
  EXPECT_TRUE(PtInRegion(d, 102, 5));
  for (HRGN r : {a, b, d}) DeleteObject(r);
}

TEST(GdiRegion, RegionFromAlphaCountsRowsFromTheTop) {
  for (int sign : {-1, 1}) {
    std::vector<BYTE> block(sizeof(BITMAPINFOHEADER) + 4, 0);
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = 4;
    h.biHeight = 3 * sign;
    h.biPlanes = 1;
    h.biBitCount = 32;
    std::memcpy(block.data(), &h, sizeof h);
    void* bits = nullptr;
    HBITMAP b = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(block.data()), DIB_RGB_COLORS, &bits,
                                 nullptr, 0);
    ASSERT_NE(b, nullptr);
    // Opaque pixels at (1, 0) and (2, 0) of the displayed picture (its top row).
    size_t topRow = sign < 0 ? 0 : 2;
    BYTE* row = static_cast<BYTE*>(bits) + topRow * 16;
    // Alpha is the fourth byte of a pixel, so these two writes reach pixels 1 and 2. The value 1
    // shows that any alpha above zero counts as part of the region.
    row[4 + 3] = 255;
    row[8 + 3] = 1;
    HRGN r = CreateRegionFromBitmap(b);
    ASSERT_NE(r, nullptr);
    RECT box{};
    EXPECT_EQ(GetRgnBox(r, &box), SIMPLEREGION);
    EXPECT_EQ(box.left, 1);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.right, 3);
    EXPECT_EQ(box.bottom, 1);
    DeleteObject(r);
    DeleteObject(b);
  }
  HBITMAP device = CreateCompatibleBitmap(nullptr, 2, 2);
  EXPECT_EQ(CreateRegionFromBitmap(device), nullptr);  // only DIB sections
  DeleteObject(device);
}

}  // namespace

// Each round starts fully opaque and changes one pixel of the second row. With alpha 0 the region
// must have a hole exactly there; with alpha 1 it must stay whole, so a nearly clear pixel is not
// taken for a clear one.
TEST(GdiRegion, RegionFromBitmapFindsEachClearPixel) {
  // Rows are scanned a block of pixels at a time: every width up to past two
  // blocks and every place counts, tails included.
  for (int w = 1; w <= 19; ++w)
    for (int at = 0; at < w; ++at)
      for (BYTE alpha : {BYTE{0}, BYTE{1}}) {
        uint32_t* bits = nullptr;
        HBITMAP b = qorhs::testing::Dib32(w, 2, &bits);
        for (int i = 0; i < 2 * w; ++i) bits[i] = 0xFF000000u;
        bits[w + at] = static_cast<uint32_t>(alpha) << 24;  // second row
        HRGN r = CreateRegionFromBitmap(b);
        ASSERT_NE(r, nullptr);
        HRGN want = CreateRectRgn(0, 0, w, 2);
        if (alpha == 0) {
          HRGN hole = CreateRectRgn(at, 1, at + 1, 2);
          // CombineRgn allows the destination to be one of its sources, so the hole is cut from
          // want in place.
          CombineRgn(want, want, hole, RGN_DIFF);
          DeleteObject(hole);
        }
        EXPECT_TRUE(EqualRgn(r, want)) << w << " " << at << " " << int(alpha);
        DeleteObject(want);
        DeleteObject(r);
        DeleteObject(b);
      }
}
