// Glyphs and advances are kept per face and size: a text drawn again, and
// the same characters at another size, come out as when first drawn.
#include <plat/gdi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace text_repeat_test {

// Draws a string into a bitmap of its own and returns the pixels, so that drawings can be compared
// whole. Each call creates and deletes its own DC, font and bitmap, so only state kept behind the
// GDI calls can carry over from one drawing to the next. The test draws at two heights, repeats
// both, and then measures one string twice.
std::vector<uint32_t> Draw(int height, const char* text) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 120;
  info.bmiHeader.biHeight = -40;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* p = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
  auto* bits = static_cast<uint32_t*>(p);
  for (int i = 0; i < 120 * 40; ++i) bits[i] = 0xFFFFFFFFu;
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  HFONT font = CreateFontA(-height, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Tahoma");
  HGDIOBJ oldFont = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  TextOutA(dc, 2, 2, text, static_cast<int>(std::char_traits<char>::length(text)));
  // Copied before DeleteObject(bitmap), which frees the memory that bits points to.
  std::vector<uint32_t> out(bits, bits + 120 * 40);
  SelectObject(dc, oldFont);
  SelectObject(dc, old);
  DeleteObject(font);
  DeleteDC(dc);
  DeleteObject(bitmap);
  return out;
}

size_t Inked(const std::vector<uint32_t>& pixels) {
  size_t n = 0;
  // The mask ignores the top byte, so a pixel that is still white does not count even if drawing
  // changed its alpha.
  for (uint32_t v : pixels) n += (v & 0xFFFFFFu) != 0xFFFFFFu;
  return n;
}

TEST(GdiTextRepeat, RedrawMatchesFirstDrawAtEachSize) {
  const std::vector<uint32_t> small = Draw(12, "Hello, glyphs");
  const std::vector<uint32_t> large = Draw(24, "Hello, glyphs");
  // Two blank drawings would also compare equal, so ink is required first.
  ASSERT_GT(Inked(small), 0u);
  EXPECT_GT(Inked(large), Inked(small));
  // The height 24 drawing came in between, so glyphs kept from it and wrongly reused would show
  // here.
  EXPECT_EQ(Draw(12, "Hello, glyphs"), small);
  EXPECT_EQ(Draw(24, "Hello, glyphs"), large);
  SIZE a{}, b{};
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT font = CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Tahoma");
  HGDIOBJ old = SelectObject(dc, font);
  GetTextExtentPoint32A(dc, "Hello", 5, &a);
  GetTextExtentPoint32A(dc, "Hello", 5, &b);
  SelectObject(dc, old);
  DeleteObject(font);
  DeleteDC(dc);
  EXPECT_GT(a.cx, 0);
  EXPECT_EQ(a.cx, b.cx);
}

}  // namespace text_repeat_test
