// Bitmaps of the GDI stand-in: DIB sections in both row orders, conversion
// from palette and 24-bit sources, GetDIBits, copies and the handle table.
#include <plat/gdi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A BITMAPINFO with room for a colour table.
struct Info {
  // Header and colour table lie in one contiguous block, as the API expects. The block belongs to
  // this object, so the pointer from get() is good only while the object lives.
  std::vector<BYTE> block;
  // A negative height asks for top-down rows. Without colours the block still has room for one
  // table entry, which keeps it as large as a full BITMAPINFO, and biClrUsed stays 0.
  explicit Info(int width, int height, int bits, std::vector<RGBQUAD> colors = {}) {
    block.assign(sizeof(BITMAPINFOHEADER) + 4 * (colors.empty() ? 1 : colors.size()), 0);
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<WORD>(bits);
    h.biClrUsed = static_cast<DWORD>(colors.size());
    std::memcpy(block.data(), &h, sizeof h);
    if (!colors.empty()) std::memcpy(block.data() + sizeof h, colors.data(), 4 * colors.size());
  }
  BITMAPINFO* get() { return reinterpret_cast<BITMAPINFO*>(block.data()); }
};

// Reads the pixel in column x of memory row y, whichever picture row that is. The stride is in
// bytes and x in pixels, hence the factor 4; memcpy avoids alignment and aliasing trouble.
uint32_t At(const void* rows, int stride, int x, int y) {
  uint32_t v;
  std::memcpy(&v, static_cast<const BYTE*>(rows) + static_cast<size_t>(y) * stride + 4 * x, 4);
  return v;
}

// 32-bit rows from the top of the picture.
std::vector<uint32_t> Read32(HBITMAP b, int w, int h) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  // The negative height makes GetDIBits deliver the top row first however the bitmap stores its
  // rows, so pixel (x, y) is always px[y * w + x].
  Info info(w, -h, 32);
  EXPECT_EQ(GetDIBits(nullptr, b, 0, static_cast<UINT>(h), px.data(), info.get(), DIB_RGB_COLORS), h);
  return px;
}

TEST(GdiBitmap, DibSectionRowOrderFollowsTheHeightSign) {
  for (int sign : {-1, 1}) {
    Info info(3, 2 * sign, 32);
    void* bits = nullptr;
    HBITMAP b = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(bits, nullptr);
    // Memory row 0 is the top row of a top-down DIB and the bottom row of a bottom-up one.
    uint32_t first = 0xFF112233u;
    std::memcpy(bits, &first, 4);
    std::vector<uint32_t> px = Read32(b, 3, 2);
    // In the bottom-up case memory row 0 is picture row 1, so its first pixel turns up at 1 * 3 +
    // 0 = 3.
    EXPECT_EQ(sign < 0 ? px[0] : px[3], first) << "height sign " << sign;
    DIBSECTION ds{};
    ASSERT_EQ(GetObjectA(b, sizeof ds, &ds), static_cast<int>(sizeof ds));
    EXPECT_EQ(ds.dsBm.bmBits, bits);
    // Three pixels of four bytes each; 32-bit rows need no padding.
    EXPECT_EQ(ds.dsBm.bmWidthBytes, 12);
    EXPECT_EQ(ds.dsBmih.biHeight, 2 * sign);
    EXPECT_EQ(GetObjectType(b), static_cast<DWORD>(OBJ_BITMAP));
    EXPECT_TRUE(DeleteObject(b));
    EXPECT_FALSE(DeleteObject(b));  // stale handle
    EXPECT_EQ(GetObjectType(b), 0u);
  }
}

TEST(GdiBitmap, RefusesFormatsAndSizesItCannotHold) {
  // Starting from a non-null value shows that the failed call itself clears the pointer.
  void* bits = reinterpret_cast<void*>(1);
  Info sixteen(4, 4, 16);
  EXPECT_EQ(CreateDIBSection(nullptr, sixteen.get(), DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
  EXPECT_EQ(bits, nullptr);
  // At four bytes a pixel this would take 40,000,000,000 bytes, far beyond what 32-bit size
  // arithmetic can hold.
  Info huge(100000, 100000, 32);
  EXPECT_EQ(CreateDIBSection(nullptr, huge.get(), DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
  Info empty(0, 4, 32);
  EXPECT_EQ(CreateDIBSection(nullptr, empty.get(), DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
}

TEST(GdiBitmap, DeviceBitmapFromPaletteAnd24BitSources) {
  // RGBQUAD lists blue, green, red. Entry 1 therefore reads back as 0xFF302010, entry 2 as pure
  // blue 0xFF0000FF and entry 3 as pure green 0xFF00FF00.
  std::vector<RGBQUAD> colors = {{0, 0, 0, 0}, {0x10, 0x20, 0x30, 0}, {0xFF, 0, 0, 0}, {0, 0xFF, 0, 0}};
  struct Case {
    int bits;
    std::vector<BYTE> rows;  // bottom-up, 2x2, rows padded to 4 bytes
    uint32_t topLeft, topRight, bottomLeft;
  } cases[] = {
      // 1 bit: bottom row 10, top row 01.
      {1, {0x80, 0, 0, 0, 0x40, 0, 0, 0}, 0xFF000000u, 0xFF302010u, 0xFF302010u},
      // 4 bits: bottom row (2,3), top row (1,0).
      {4, {0x23, 0, 0, 0, 0x10, 0, 0, 0}, 0xFF302010u, 0xFF000000u, 0xFF0000FFu},
      // 8 bits.
      {8, {3, 2, 0, 0, 1, 0, 0, 0}, 0xFF302010u, 0xFF000000u, 0xFF00FF00u},
      // 24 bits: BGR triples.
      {24, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}, 0xFF090807u, 0xFF0C0B0Au, 0xFF030201u},
  };
  // The first bytes of each source are the bottom row. In the 24-bit case a row is six bytes plus
  // two of padding, so the top row starts at byte 8 and its triple 7, 8, 9 becomes 0xFF090807.
  for (const Case& c : cases) {
    // The 1-bit source can index two colours only; the 4-bit and 8-bit ones use all four, and
    // 24-bit pixels carry their colour themselves, so they get no table.
    Info info(2, 2, c.bits, c.bits <= 8 ? std::vector<RGBQUAD>(colors.begin(), colors.begin() + (c.bits == 1 ? 2 : 4))
                                        : std::vector<RGBQUAD>{});
    HBITMAP b = CreateDIBitmap(nullptr, &info.get()->bmiHeader, CBM_INIT, c.rows.data(), info.get(), DIB_RGB_COLORS);
    ASSERT_NE(b, nullptr) << c.bits;
    BITMAP bm{};
    ASSERT_EQ(GetObjectA(b, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmBits, nullptr);  // a device bitmap shows no pixels
    EXPECT_EQ(bm.bmBitsPixel, 32);
    // The result is always 32-bit and top row first: px[0] and px[1] are the top row and px[2]
    // starts the bottom one.
    std::vector<uint32_t> px = Read32(b, 2, 2);
    EXPECT_EQ(px[0], c.topLeft) << c.bits << " bits";
    EXPECT_EQ(px[1], c.topRight) << c.bits << " bits";
    EXPECT_EQ(px[2], c.bottomLeft) << c.bits << " bits";
    DeleteObject(b);
  }
}

TEST(GdiBitmap, GetDIBitsWritesBottomUpRowsAndThePaletteOfEightBitBitmaps) {
  std::vector<RGBQUAD> colors(256);
  // Blue rises with the index while red falls, so either channel tells which palette entry a
  // converted pixel came from.
  for (int i = 0; i < 256; ++i) colors[i] = RGBQUAD{static_cast<BYTE>(i), 0, static_cast<BYTE>(255 - i), 0};
  Info info(4, -2, 8, colors);
  void* bits = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(b, nullptr);
  static_cast<BYTE*>(bits)[0] = 7;  // top-left
  // Four 8-bit pixels fill a row of exactly four bytes, so offset 4 is the start of the second
  // row.
  static_cast<BYTE*>(bits)[4] = 9;  // bottom-left
  Info query(0, 0, 0, std::vector<RGBQUAD>(256));
  // A bit count of zero together with a null pixel pointer asks GetDIBits to fill in the bitmap's
  // header instead of copying rows.
  query.get()->bmiHeader.biBitCount = 0;
  ASSERT_TRUE(GetDIBits(nullptr, b, 0, 0, nullptr, query.get(), DIB_RGB_COLORS));
  EXPECT_EQ(query.get()->bmiHeader.biBitCount, 8);
  EXPECT_EQ(query.get()->bmiHeader.biWidth, 4);
  // The positive height requests bottom-up rows although the bitmap itself is top-down, so the two
  // rows must come out swapped.
  Info out(4, 2, 8, std::vector<RGBQUAD>(256));
  BYTE rows[8] = {};
  ASSERT_EQ(GetDIBits(nullptr, b, 0, 2, rows, out.get(), DIB_RGB_COLORS), 2);
  EXPECT_EQ(rows[0], 9);  // bottom row first
  EXPECT_EQ(rows[4], 7);
  EXPECT_EQ(out.get()->bmiColors[200].rgbBlue, 200);
  EXPECT_EQ(out.get()->bmiColors[200].rgbRed, 55);
  // 24-bit output of the same bitmap converts through the palette.
  Info out24(4, 2, 24);
  // Four pixels of three bytes make 12 bytes, already a multiple of four, and two such rows make
  // 24.
  BYTE rgb[24] = {};
  ASSERT_EQ(GetDIBits(nullptr, b, 0, 2, rgb, out24.get(), DIB_RGB_COLORS), 2);
  // The bottom-left pixel has index 9, which the palette turns into blue 9, green 0 and red 255 -
  // 9 = 246, stored in that order.
  EXPECT_EQ(rgb[0], 9);
  EXPECT_EQ(rgb[2], 246);
  DeleteObject(b);
}

TEST(GdiBitmap, CopyImageMakesAnIndependentDibSection) {
  Info info(2, -2, 32);
  void* bits = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(b, nullptr);
  // Only the top-left pixel is set; the scaled copy below relies on its right neighbour still
  // being zero.
  uint32_t v = 0x80402010u;
  std::memcpy(bits, &v, 4);
  auto copy = static_cast<HBITMAP>(CopyImage(b, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  ASSERT_NE(copy, nullptr);
  DIBSECTION ds{};
  ASSERT_EQ(GetObjectA(copy, sizeof ds, &ds), static_cast<int>(sizeof ds));
  ASSERT_NE(ds.dsBm.bmBits, bits);
  EXPECT_EQ(At(ds.dsBm.bmBits, 8, 0, 0), v);
  uint32_t other = 0;
  // Clearing the source after the copy must not show in the copy, which proves that the two do not
  // share pixels.
  std::memcpy(bits, &other, 4);
  EXPECT_EQ(At(ds.dsBm.bmBits, 8, 0, 0), v);
  // Scaled copies take the nearest pixel.
  auto big = static_cast<HBITMAP>(CopyImage(copy, IMAGE_BITMAP, 4, 4, LR_CREATEDIBSECTION));
  ASSERT_NE(big, nullptr);
  std::vector<uint32_t> px = Read32(big, 4, 4);
  // Doubling turns source pixel (0, 0) into a 2 x 2 block. px[5] is (1, 1) and lies in that block,
  // while px[2] is (2, 0) and comes from the zero pixel at (1, 0).
  EXPECT_EQ(px[0], v);
  EXPECT_EQ(px[5], v);
  EXPECT_EQ(px[2], 0u);
  DeleteObject(big);
  DeleteObject(copy);
  DeleteObject(b);
}

TEST(GdiBitmap, ASelectedBitmapIsDeletedWhenItsDcLetsItGo) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  HBITMAP b = CreateCompatibleBitmap(nullptr, 8, 8);
  // The previous bitmap is kept because selecting it back is what releases b later on.
  HGDIOBJ old = SelectObject(dc, b);
  ASSERT_NE(old, nullptr);
  HDC other = CreateCompatibleDC(nullptr);
  EXPECT_EQ(SelectObject(other, b), HGDI_ERROR);  // held by the first DC
  // The call reports success although b is in use: the deletion is put off, the handle stays
  // valid, and selecting the old bitmap back completes it.
  EXPECT_TRUE(DeleteObject(b));
  EXPECT_EQ(GetObjectType(b), static_cast<DWORD>(OBJ_BITMAP));  // still selected
  SelectObject(dc, old);
  EXPECT_EQ(GetObjectType(b), 0u);
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_TRUE(DeleteDC(other));
  EXPECT_EQ(GetDeviceCaps(GetDC(nullptr), BITSPIXEL), 32);
}

}  // namespace

namespace {

TEST(GdiObjects, StockObjectsAreNeverDeleted) {
  HGDIOBJ white = GetStockObject(WHITE_BRUSH);
  ASSERT_NE(white, nullptr);
  EXPECT_EQ(GetStockObject(WHITE_BRUSH), white);
  EXPECT_EQ(GetObjectType(white), static_cast<DWORD>(OBJ_BRUSH));
  // Deleting a stock object answers TRUE yet changes nothing, so code that deletes whatever it was
  // given does no harm to the shared brush.
  EXPECT_TRUE(DeleteObject(white));
  EXPECT_EQ(GetObjectType(white), static_cast<DWORD>(OBJ_BRUSH));
  LOGBRUSH lb{};
  ASSERT_EQ(GetObjectA(white, sizeof lb, &lb), static_cast<int>(sizeof lb));
  EXPECT_EQ(lb.lbColor, RGB(255, 255, 255));
  LOGPEN lp{};
  ASSERT_EQ(GetObjectA(GetStockObject(NULL_PEN), sizeof lp, &lp), static_cast<int>(sizeof lp));
  EXPECT_EQ(lp.lopnStyle, PS_NULL);
  LOGFONTA lf{};
  ASSERT_EQ(GetObjectA(GetStockObject(DEFAULT_GUI_FONT), sizeof lf, &lf), static_cast<int>(sizeof lf));
  EXPECT_STREQ(lf.lfFaceName, "Tahoma");
  // A negative height gives the character height rather than the height of the whole cell.
  EXPECT_EQ(lf.lfHeight, -11);
  EXPECT_EQ(GetObjectType(GetStockObject(SYSTEM_FONT)), static_cast<DWORD>(OBJ_FONT));
  // Index 9 falls in the gap between the last stock pen and the first stock font.
  EXPECT_EQ(GetStockObject(9), nullptr);
  EXPECT_EQ(GetStockObject(-1), nullptr);
}

}  // namespace
