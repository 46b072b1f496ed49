// Bitmap headers, brushes and regions from colours and pictures, the byte
// buffer, skin state bits and the container keyword lists.
#include "ui/gdi_records.h"

#include "core/proplist.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/testing/dib.h"

namespace {

using qorhs::testing::DibCanvas;
using qorhs::testing::Dib32;

// Rows are padded to 4 bytes: ((width * bits + 31) / 32) * 4. For 33 pixels of 1 bit that is 64 /
// 32 * 4 = 8 bytes, for 3 pixels of 24 bits 103 / 32 * 4 = 12. Up to 8 bits the colour table has 2
// to the power of bits entries, above that none.
TEST(GdiRecords, BitmapInfoHeaderSizes) {
  const struct {
    WORD bits;
    LONG width;
    DWORD entries;
    DWORD sizeImage;  // 10 rows
  } cases[] = {
      {1, 33, 2, 8 * 10},       {4, 9, 16, 8 * 10},     {8, 5, 256, 8 * 10},
      {16, 3, 0, 8 * 10},       {24, 3, 0, 12 * 10},    {32, 3, 0, 12 * 10},
      {2, 16, 16, 8 * 10},  // 2 bits round up to 4
  };
  for (const auto& c : cases) {
    BITMAP bm{};
    bm.bmWidth = c.width;
    bm.bmHeight = 10;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = c.bits;
    BITMAPINFOHEADER h{};
    // The number of entries is both returned and stored in the header, and the two must agree.
    EXPECT_EQ(FillBitmapInfoHeader(bm, &h), c.entries) << c.bits;
    EXPECT_EQ(h.biClrUsed, c.entries) << c.bits;
    EXPECT_EQ(h.biSizeImage, c.sizeImage) << c.bits;
    EXPECT_EQ(h.biCompression, BI_RGB);
    EXPECT_EQ(h.biSize, sizeof(BITMAPINFOHEADER));
  }
}

TEST(GdiRecords, BitmapInfoForDibSections) {
  for (WORD bits : {1, 4, 8, 24, 32}) {
    // The header with room for a full colour table behind it.
    std::vector<BYTE> block(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
    auto& info = *reinterpret_cast<BITMAPINFO*>(block.data());
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 7;
    info.bmiHeader.biHeight = 3;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = bits;
    void* p = nullptr;
    // No device context is needed, because the colour table holds RGB values and not palette
    // indices.
    HBITMAP b = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
    ASSERT_NE(b, nullptr) << bits;
    BITMAPINFO* made = CreateBitmapInfoForBitmap(b);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->bmiHeader.biBitCount, bits);
    EXPECT_EQ(made->bmiHeader.biWidth, 7);
    // Width 7 and 3 rows: 1 bit gives 4 bytes a row and 12 in total, 24 bits give 24 a row and 72
    // in total.
    EXPECT_EQ(made->bmiHeader.biSizeImage, ((7u * bits + 31) / 32) * 4 * 3);
    EXPECT_EQ(DIBColorCount(&made->bmiHeader), bits <= 8 ? (1u << bits) : 0u);
    // The record comes from the local heap and belongs to the caller.
    LocalFree(made);
    DeleteObject(b);
  }
  EXPECT_EQ(CreateBitmapInfoForBitmap(nullptr), nullptr);
}

TEST(GdiRecords, ColourTableSizes) {
  BYTE core[12] = {12, 0, 0, 0, 4, 0, 4, 0, 1, 0, 8, 0};  // core header, 8 bits
  EXPECT_EQ(DIBColorCount(reinterpret_cast<const BITMAPINFOHEADER*>(core)), 256u);
  // A core header has colour entries of 3 bytes, so 256 of them take 768; the larger header uses 4
  // bytes each. The size field at the start tells the two apart.
  EXPECT_EQ(DIBColorTableSize(reinterpret_cast<const BITMAPINFOHEADER*>(core)), 768u);
  // The low byte of the bit count. With 24 bits the pixels hold their colours directly and the
  // table vanishes.
  core[10] = 24;
  EXPECT_EQ(DIBColorTableSize(reinterpret_cast<const BITMAPINFOHEADER*>(core)), 0u);

  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biBitCount = 4;
  EXPECT_EQ(DIBColorTableSize(&h), 64u);
  // A nonzero biClrUsed overrides the count that follows from the bits: 3 entries of 4 bytes
  // instead of 16.
  h.biClrUsed = 3;
  EXPECT_EQ(DIBColorCount(&h), 3u);
  EXPECT_EQ(DIBColorTableSize(&h), 12u);
  h.biClrUsed = 0;
  h.biBitCount = 16;
  h.biCompression = 3;  // BI_BITFIELDS: the three masks
  EXPECT_EQ(DIBColorTableSize(&h), 12u);
  // The masks take up room behind the header, 3 * 4 bytes, but are not colours, so size and count
  // differ here.
  EXPECT_EQ(DIBColorCount(&h), 0u);
}

TEST(GdiRecords, BrushFromColour) {
  // Half-transparent red on a 32-bit DIB section: a premultiplied pattern
  // laid over the white background.
  DibCanvas canvas(4, 4, 0xFFFFFFFFu);
  // The colour is written as alpha, red, green, blue from the top byte down; 0x80 is about half
  // opaque.
  HBRUSH half = CreateBrushFromColor(canvas.dc, 0x80FF0000u);
  ASSERT_NE(half, nullptr);
  LOGBRUSH lb{};
  ASSERT_EQ(GetObjectA(half, sizeof lb, &lb), static_cast<int>(sizeof lb));
  EXPECT_EQ(lb.lbStyle, BS_DIBPATTERNPT);
  RECT r{0, 0, 2, 4};
  ASSERT_TRUE(FillRect(canvas.dc, &r, half));
  // source 0x80800000 over white: 0x80 + 0xFF*0x7F/255 = 0xFF red, 0x7F green and blue.
  EXPECT_EQ(canvas.At(0, 0), 0xFFFF7F7Fu);
  // The filled rectangle covers columns 0 and 1, so this pixel must have kept the background.
  EXPECT_EQ(canvas.At(3, 3), 0xFFFFFFFFu);
  DeleteObject(half);

  // Red with alpha 0 is a plain GDI colour: a solid brush.
  HBRUSH solid = CreateBrushFromColor(canvas.dc, 0x00FF0000u);
  ASSERT_EQ(GetObjectA(solid, sizeof lb, &lb), static_cast<int>(sizeof lb));
  EXPECT_EQ(lb.lbStyle, BS_SOLID);
  // GDI stores red in the lowest byte, so the bytes are swapped compared with the colour passed
  // in.
  EXPECT_EQ(lb.lbColor, 0x000000FFu);
  RECT all{0, 0, 4, 4};
  FillRect(canvas.dc, &all, solid);
  EXPECT_EQ(canvas.At(3, 3), 0xFFFF0000u);
  DeleteObject(solid);

  // No colour: the null brush; a DC without a 32-bit DIB: solid.
  EXPECT_EQ(CreateBrushFromColor(canvas.dc, 0), GetStockObject(NULL_BRUSH));
  HDC plain = CreateCompatibleDC(nullptr);
  HBRUSH onPlain = CreateBrushFromColor(plain, 0x80FF0000u);
  ASSERT_EQ(GetObjectA(onPlain, sizeof lb, &lb), static_cast<int>(sizeof lb));
  EXPECT_EQ(lb.lbStyle, BS_SOLID);
  DeleteObject(onPlain);
  DeleteDC(plain);
}

TEST(GdiRecords, RegionFromBitmap) {
  HBITMAP opaque = qorhs::testing::FilledDib(6, 4, 0xFF000000u);
  HRGN whole = CreateRegionFromBitmapRect(nullptr, opaque);
  HRGN rect = CreateRectRgn(0, 0, 6, 4);
  EXPECT_TRUE(EqualRgn(whole, rect));
  // The 3 x 2 size is applied from the bitmap's own origin. If the position counted as well, the
  // area would lie outside the 6 x 4 bitmap.
  RECT limit{10, 10, 13, 12};  // only its size counts
  HRGN part = CreateRegionFromBitmapRect(&limit, opaque);
  HRGN small = CreateRectRgn(0, 0, 3, 2);
  EXPECT_TRUE(EqualRgn(part, small));
  // White but with alpha 0: the alpha decides what belongs to the region, not the colour.
  HBITMAP clear = qorhs::testing::FilledDib(6, 4, 0x00FFFFFFu);
  HRGN none = CreateRegionFromBitmapRect(nullptr, clear);
  // An empty region is a valid result and must be freed like the others; null is kept for bitmaps
  // whose pixels cannot be read, such as the device bitmap below.
  ASSERT_NE(none, nullptr);
  RECT box{};
  EXPECT_EQ(GetRgnBox(none, &box), NULLREGION);
  HBITMAP device = CreateCompatibleBitmap(nullptr, 4, 4);
  EXPECT_EQ(CreateRegionFromBitmapRect(nullptr, device), nullptr);
  for (HGDIOBJ o : {static_cast<HGDIOBJ>(whole), static_cast<HGDIOBJ>(rect), static_cast<HGDIOBJ>(part),
                    static_cast<HGDIOBJ>(small), static_cast<HGDIOBJ>(none), static_cast<HGDIOBJ>(opaque),
                    static_cast<HGDIOBJ>(clear), static_cast<HGDIOBJ>(device)})
    DeleteObject(o);
}

TEST(GdiRecords, ByteBufferReads) {
  const BYTE data[5] = {1, 2, 3, 4, 5};
  QORByteBuffer b;
  ByteBufferInit(&b, 77);
  EXPECT_EQ(b.user, 77u);
  BYTE out[8] = {};
  EXPECT_EQ(ByteBufferRead(&b, 1, out), 0);  // no data yet
  b.data = data;
  b.capacity = sizeof data;
  ASSERT_EQ(ByteBufferRead(&b, 3, out), 1);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(b.cursor, 3u);
  // Fills the output with a marker, so that a failed read which still copied something would show.
  std::memset(out, 0xEE, sizeof out);
  // Reads are all or nothing: with the cursor at 3 of 5, asking for 3 fails and changes neither
  // the cursor nor the output.
  EXPECT_EQ(ByteBufferRead(&b, 3, out), 0);  // two remain
  EXPECT_EQ(b.cursor, 3u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(ByteBufferRead(&b, 2, out), 1);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(ByteBufferRead(&b, 0, out), 1);
  // The cursor is at 5 now. Adding SIZE_MAX would wrap round to 4 and look as if it fitted, so the
  // check must not rely on that sum.
  EXPECT_EQ(ByteBufferRead(&b, SIZE_MAX, out), 0);  // no wrap-around
}

TEST(GdiRecords, SkinStateBits) {
  DWORD s = 0x10000001u;
  // The low values exclude each other, so 2 replaces 1, while the high bit stays. The high bits
  // set below are added to the state and can be cleared one by one.
  SkinSetStateBits(2, &s, true);
  EXPECT_EQ(s, 0x10000002u);
  SkinSetStateBits(0x40000000u, &s, true);
  EXPECT_EQ(s, 0x50000002u);
  SkinSetStateBits(0x10000000u, &s, false);
  EXPECT_EQ(s, 0x40000002u);
  // Both 3 and 0x30000000 have two bits set; such masks leave the state as it was.
  SkinSetStateBits(3, &s, true);
  SkinSetStateBits(0x30000000u, &s, true);
  EXPECT_EQ(s, 0x40000002u);
}

TEST(GdiRecords, KeywordLists) {
  EXPECT_EQ(ParseContainerOptionFlags("qor"), 0x100000u);
  // Case does not matter, and comma, space, bar and semicolon all separate words.
  EXPECT_EQ(ParseContainerOptionFlags("QOR, exclusive|top root"), 0x100000u | 0x200000u | 0x80000000u | 0x800u);
  EXPECT_EQ(ParseContainerOptionFlags("allowsrenavigation;usesplash waitrender scrollbar"),
            4u | 8u | 0x1000000u | 0x400u);
  // Words must match in full: neither a longer word starting with qor nor one starting with top
  // sets a flag.
  EXPECT_EQ(ParseContainerOptionFlags("qorx topmost"), 0u);
  EXPECT_EQ(ParseContainerOptionFlags(nullptr), 0u);
  // The three relation words add up to 2 + 4 + 8. The option words belong to a separate list, so
  // qor gives 0 here.
  EXPECT_EQ(ParseContainerRelationFlags("callerfriend ParentFriend notifyparent"), 14u);
  EXPECT_EQ(ParseContainerRelationFlags("qor"), 0u);
}

TEST(GdiRecords, KeyNames) {
  // The section goes in front with a dot; an empty or null section leaves the bare key. The result
  // is allocated on the process heap in each case, and the caller frees it.
  char* k = MakeQualifiedKey("key", "section");
  EXPECT_STREQ(k, "section.key");
  HeapFree(GetProcessHeap(), 0, k);
  k = MakeQualifiedKey("key", "");
  EXPECT_STREQ(k, "key");
  HeapFree(GetProcessHeap(), 0, k);
  k = MakeQualifiedKey("key", nullptr);
  EXPECT_STREQ(k, "key");
  HeapFree(GetProcessHeap(), 0, k);
  EXPECT_TRUE(IsPlainKeyName("a.b"));
  EXPECT_FALSE(IsPlainKeyName(""));
  EXPECT_FALSE(IsPlainKeyName("-a"));
  // A dash is refused at the start of a name and directly after a dot; a dot by itself is allowed.
  EXPECT_FALSE(IsPlainKeyName("a.-b"));
  EXPECT_TRUE(HasNoDotDash(nullptr));
  EXPECT_FALSE(HasNoDotDash("x.-"));
}

TEST(GdiRecords, CssUrlAndClassReference) {
  const struct {
    const char* in;
    const char* out;
  } urls[] = {{"url(a.png)", "a.png"},     {"  URL  ( 'b c.png' ) ", "b c.png"}, {"url(\"d.png\")", "d.png"},
              {"plain.png", "plain.png"}, {"\"q.png\"", "q.png"},               {"url(x", "url(x"}};
  for (const auto& u : urls) {
    // The function takes a writable string, so it gets a copy and not the literal. An opening url(
    // without its closing bracket is returned unchanged.
    std::string s = u.in;
    EXPECT_STREQ(StripCssUrl(s.data()), u.out) << u.in;
  }
  // After the # a backslash ends the reference, while one in the path before it stays. Groups of
  // the form #{...} are cut out and the text behind them moves up; an unclosed group is cut to the
  // end.
  const struct {
    const char* in;
    const char* out;
  } refs[] = {{"skins\\a.def#main\\part", "skins\\a.def#main"},
              {"a.def#main#{1,2}x", "a.def#mainx"},
              {"a.def#{x}#{y}", "a.def"},
              {"a.def#main#{open", "a.def#main"},
              {"dir\\a.def#main", "dir\\a.def#main"}};
  for (const auto& r : refs) {
    std::string s = r.in;
    EXPECT_STREQ(NormalizeSkinClassRef(s.data()), r.out) << r.in;
  }
}

TEST(GdiRecords, UsableHandles) {
  EXPECT_FALSE(IsUsableHandle(nullptr));
  EXPECT_FALSE(IsUsableHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1))));
  // The value alone is judged: 5 was never opened here, yet it counts as usable because it is
  // neither null nor -1.
  EXPECT_TRUE(IsUsableHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(5))));
}

TEST(GdiRecords, PaletteFromEntries) {
  const DWORD entries[] = {0x00112233u, 0xFFA0B0C0u, 0x00000001u};
  HPALETTE palette = CreatePaletteFromEntries(3, entries);
  ASSERT_NE(palette, nullptr);
  // Without an output buffer the call returns the number of entries.
  EXPECT_EQ(GetPaletteEntries(palette, 0, 0, nullptr), 3u);
  PALETTEENTRY out[4] = {};
  // Four are requested from index 1 but two exist, so the count returned is smaller than the
  // request.
  ASSERT_EQ(GetPaletteEntries(palette, 1, 4, out), 2u);  // from the second on
  EXPECT_EQ(out[0].peRed, 0xA0);
  EXPECT_EQ(out[0].peGreen, 0xB0);
  EXPECT_EQ(out[0].peBlue, 0xC0);
  // The top byte of an entry, 0xFF here, is dropped and must not end up in the flags.
  EXPECT_EQ(out[0].peFlags, 0);
  EXPECT_EQ(out[1].peBlue, 0x01);
  ASSERT_EQ(GetPaletteEntries(palette, 0, 1, out), 1u);
  EXPECT_EQ(out[0].peRed, 0x11);
  EXPECT_EQ(out[0].peBlue, 0x33);
  EXPECT_EQ(GetPaletteEntries(palette, 3, 1, out), 0u);
  DeleteObject(palette);
  EXPECT_EQ(GetPaletteEntries(palette, 0, 1, out), 0u);
  EXPECT_EQ(CreatePaletteFromEntries(0, entries), nullptr);
  EXPECT_EQ(CreatePaletteFromEntries(3, nullptr), nullptr);
  // The palette header counts entries in 16 bits, so 0x10000 does not fit. It must be refused
  // before the array is read, as that holds three.
  EXPECT_EQ(CreatePaletteFromEntries(0x10000, entries), nullptr);
}

}  // namespace
