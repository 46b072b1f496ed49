// The markup renderer with the fixed-metric test font: 12 points are 16
// pixels, every character 8 pixels wide, ascent 13, line 16.
#include "ui/skin/markup.h"
#include "ui/skin/markup_layout.h"
#include "ui/skin/skin.h"

#include <plat/gdi.h>
#include <plat/gdiplus.h>
#include <plat/testing/gdi.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <cstdint>
#include <string>
#include <vector>

namespace markup_layout_test {

struct Canvas {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  uint32_t* bits = nullptr;
  int w, h;
  Canvas(int width, int height) : w(width), h(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* p = nullptr;
    bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<uint32_t*>(p);
    for (int i = 0; i < w * h; ++i) bits[i] = 0xFFFFFFFFu;
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bitmap);
  }
  ~Canvas() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  uint32_t At(int x, int y) const { return bits[y * w + x] & 0xFFFFFFu; }
};

// Lays a text out (measuring, nothing drawn) into a kept layout.
struct Laid {
  MarkupLayout* layout = nullptr;
  RECT rect{};
  LONG result = 0;
  Laid(const char* text, int width, int height, DWORD flags = 0) {
    rect = RECT{0, 0, width, height};
    MarkupBlend blend;
    result = DrawTextAsMarkup(&layout, &blend, text, -1, &rect, "QORHS Test", 12, 400, 0, flags);
  }
  ~Laid() { MarkupLayoutDelete(layout); }
  Laid(const Laid&) = delete;
  Laid& operator=(const Laid&) = delete;
  // The element of the n-th token with this text (texts and tags alike).
  const MarkupElement* Find(const std::u16string& text, int n = 0) const {
    if (!layout) return nullptr;
    for (const MarkupTokenItem& t : layout->tokens)
      if (t.text == text && n-- == 0) return t.element.get();
    return nullptr;
  }
  int Count(const std::u16string& text) const {
    int n = 0;
    for (const MarkupTokenItem& t : layout->tokens) n += t.text == text;
    return n;
  }
};

struct Position {
  const char* name;
  const char* text;
  int width;
  DWORD flags;
  std::u16string token;
  int occurrence;
  float x, y, w;
  bool drawn;
};

TEST(MarkupLayout, PositionsWithTheTestFont) {
  plat::testing::UseTestFont font;
  const Position cases[] = {
      {"first run", "abc", 200, 0, u"abc", 0, 0, 0, 24, true},
      {"line feed removed", "one\ntwo", 200, 0, u"onetwo", 0, 0, 0, 48, true},
      {"br breaks", "one[br]two", 200, 0, u"two", 0, 0, 16, 24, true},
      {"wrapped word", "aaaa bbbb cccc", 76, kMarkupWrap, u"cccc", 0, 0, 16, 32, true},
      {"blank at the break", "aaaa bbbb cccc", 76, kMarkupWrap, u" ", 1, 72, 0, 0, true},
      {"word wider than the line", "ab abcdefghijklmnop", 40, kMarkupWrap, u"abcdefghijklmnop", 0, 0, 16, 128, true},
      {"no wrap flag", "aaaa bbbb cccc", 76, 0, u"cccc", 0, 80, 0, 32, true},
      // 80 + 24 overflow 60 by 44, cut further by a third of "...": 28 wide.
      {"nobr cut run", "[nobr]abcdefghij", 60, kMarkupWrap, u"abcdefghij", 0, 0, 0, 28, true},
      {"nobr ellipsis", "[nobr]abcdefghij", 60, kMarkupWrap, u"...", 0, 28, 0, 24, true},
      {"maxwidth ellipsis", "[maxwidth=50]aaaa bbbb cccc", 200, 0, u"...", 0, 72, 0, 24, true},
      {"beyond maxwidth", "[maxwidth=50]aaaa bbbb cccc", 200, 0, u"cccc", 0, 96, 0, 0, false},
      {"maxwidth ends at p", "[maxwidth=50]aaaa bbbb cccc[p]dd", 200, 0, u"dd", 0, 0, 16, 16, true},
      {"pause is a paragraph", "a[pause]b", 200, 0, u"b", 0, 0, 16, 8, true},
      {"mark is a maximum width", "[mark maxwidth=8]ab cd", 200, 0, u"...", 0, 16, 0, 24, true},
      {"pitch kept after a big font", "[font size=24]A[/font][br]b[br]c", 200, 0, u"c", 0, 0, 64, 8, true},
      {"smaller font on the baseline", "[font size=24]A[/font]b", 200, 0, u"b", 0, 16, 13, 8, true},
      {"centred line", "abc", 100, kMarkupCenter, u"abc", 0, 38, 0, 24, true},
      {"right-aligned line", "abc", 100, kMarkupRight, u"abc", 0, 76, 0, 24, true},
      {"align tag", "[align=right]ab", 100, 0, u"ab", 0, 84, 0, 16, true},
      {"left indent", "[lid]a[br]b", 100, 0, u"b", 0, 25, 16, 8, true},
      // A circle of 9 points (6 wide, ascent 10) and a margin of 4 indent the
      // bullet's lines; no line height yet, so the paragraph stays at the top.
      {"bullet", "[bl][p]one two", 40, kMarkupWrap, u"symbol char=circle margin=4", 0, 0, 3, 6, true},
      {"bullet indent", "[bl][p]one two", 40, kMarkupWrap, u"two", 0, 10, 16, 24, true},
      {"shadow grows the run", "[shadow]ab", 100, 0, u"ab", 0, 0, 0, 17.2f, true},
  };
  for (const Position& c : cases) {
    SCOPED_TRACE(c.name);
    Laid l(c.text, c.width, 100, c.flags);
    ASSERT_EQ(l.result, 1);
    const MarkupElement* e = l.Find(c.token, c.occurrence);
    ASSERT_NE(e, nullptr);
    EXPECT_FLOAT_EQ(e->x, c.x);
    EXPECT_FLOAT_EQ(e->y, c.y);
    EXPECT_FLOAT_EQ(e->width, c.w);
    EXPECT_EQ((e->flags & kMarkupOverflowed) == 0, c.drawn);
  }
}

// The style of the text run right after the tag "/b".
int StyleAfterEndBold(const Laid& l) {
  const auto& tokens = l.layout->tokens;
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i].text == u"/b" && tokens[i + 1].kind == kMarkupText && tokens[i + 1].element)
      return l.layout->fontKeys[static_cast<size_t>(tokens[i + 1].element->font)].style;
  return -1;
}

TEST(MarkupLayout, BoldFromTheFlagOutlastsAnInnerEnd) {
  plat::testing::UseTestFont font;
  Laid bold("[b]a[/b]b", 200, 100, kMarkupBold);
  EXPECT_EQ(StyleAfterEndBold(bold), 1);
  Laid plain("[b]a[/b]b", 200, 100, 0);
  EXPECT_EQ(StyleAfterEndBold(plain), 0);
}

TEST(MarkupLayout, SymbolsAndShadowDefaults) {
  plat::testing::UseTestFont font;
  Laid l("[symbol char=check][symbol char=circle][symbol char=cicle][shadow]x", 200, 100);
  struct {
    int n;
    WCHAR c;
  } symbols[] = {{0, u'a'}, {1, u'='}, {2, u'q'}};
  int seen = 0;
  for (const MarkupTokenItem& t : l.layout->tokens) {
    if (!t.element || t.element->kind != kMarkupSymbol) continue;
    ASSERT_LT(seen, 3);
    EXPECT_EQ(t.element->symbol, symbols[seen].c);
    const MarkupFontKey& key = l.layout->fontKeys[static_cast<size_t>(t.element->font)];
    EXPECT_EQ(key.face, "Webdings");
    EXPECT_EQ(key.size, 9);  // three quarters of 12
    ++seen;
  }
  EXPECT_EQ(seen, 3);
  const MarkupElement* x = l.Find(u"x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->effect, 1);
  EXPECT_EQ(x->effectColor, 0x60000000u);
  EXPECT_FLOAT_EQ(x->shadowX, 1.2f);
  EXPECT_FLOAT_EQ(x->shadowY, 1.2f);
}

TEST(MarkupLayout, MeasureOnlyRoundsUpAndDrawsNothing) {
  plat::testing::UseTestFont font;
  Canvas canvas(100, 60);
  MarkupBlend blend;
  blend.dc = canvas.dc;
  RECT r{5, 5, 95, 55};
  EXPECT_EQ(DrawTextAsMarkup(nullptr, &blend, "[shadow]abc[br]d", -1, &r, "QORHS Test", 12, 400, 0, kMarkupMeasure), 1);
  // 24 + 1.2 wide; two lines of 16 + 1.2.
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, 26);
  EXPECT_EQ(r.bottom, 35);  // the second line keeps the pitch of 17.2
  for (int i = 0; i < canvas.w * canvas.h; ++i) ASSERT_EQ(canvas.bits[i], 0xFFFFFFFFu);

  RECT empty{1, 2, 3, 4};
  EXPECT_EQ(DrawTextAsMarkup(nullptr, &blend, "", -1, &empty, "QORHS Test", 12, 400, 0, kMarkupMeasure), 0);
  EXPECT_EQ(empty.right, 0);
  EXPECT_EQ(empty.bottom, 0);
}

TEST(MarkupLayout, DrawsColouredTextInsideItsRectangle) {
  plat::testing::UseTestFont font;
  Canvas canvas(100, 40);
  MarkupBlend blend;
  blend.dc = canvas.dc;
  RECT r{10, 4, 30, 40};  // room for two and a half characters
  EXPECT_EQ(DrawTextAsMarkup(nullptr, &blend, "[color=#ff0000]abcd", -1, &r, "QORHS Test", 12, 400, 0x0000FF, 0), 1);
  // The test font fills each cell but its outer pixel.
  EXPECT_EQ(canvas.At(12, 8), 0xFF0000u);
  EXPECT_EQ(canvas.At(17, 8), 0xFFFFFFu);  // between two cells
  EXPECT_EQ(canvas.At(22, 8), 0xFF0000u);
  EXPECT_EQ(canvas.At(28, 8), 0xFF0000u);
  EXPECT_EQ(canvas.At(31, 8), 0xFFFFFFu);  // clipped at the rectangle
  EXPECT_EQ(canvas.At(12, 2), 0xFFFFFFu);

  // The caller's colour without a colour tag; mode 2 with 0 percent draws nothing.
  Canvas second(40, 20);
  blend.dc = second.dc;
  RECT s{0, 0, 40, 20};
  DrawTextAsMarkup(nullptr, &blend, "a", -1, &s, "QORHS Test", 12, 400, 0x0000FF, 0);
  EXPECT_EQ(second.At(3, 5), 0x0000FFu);
  Canvas third(40, 20);
  blend.dc = third.dc;
  blend.mode = 2;
  blend.percent = 0;
  DrawTextAsMarkup(nullptr, &blend, "a", -1, &s, "QORHS Test", 12, 400, 0x0000FF, 0);
  EXPECT_EQ(third.At(3, 5), 0xFFFFFFu);
}

TEST(MarkupLayout, ShadowBlendsAtItsAlpha) {
  plat::testing::UseTestFont font;
  Canvas canvas(40, 20);
  MarkupBlend blend;
  blend.dc = canvas.dc;
  RECT r{0, 0, 40, 20};
  DrawTextAsMarkup(nullptr, &blend, "[shadow]a", -1, &r, "QORHS Test", 12, 400, 0xFF0000, 0);
  // The glyph fills x 1 to 6; its shadow, one pixel right and down, 2 to 7:
  // black at alpha 0x60 over white.
  EXPECT_EQ(canvas.At(3, 8), 0xFF0000u);
  const uint32_t shadow = canvas.At(7, 8);
  for (int shift : {0, 8, 16}) EXPECT_NEAR(static_cast<int>((shadow >> shift) & 0xFF), 255 - 0x60, 1);
  EXPECT_EQ(canvas.At(9, 8), 0xFFFFFFu);
}

TEST(MarkupLayout, LinksMarkTheirElements) {
  plat::testing::UseTestFont font;
  Laid l("a[link href=\" page.htm \"]b[/link]c", 200, 100);
  size_t start = 0;
  while (start < l.layout->tokens.size() && l.layout->tokens[start].text.rfind(u"link", 0) != 0) ++start;
  ASSERT_LT(start, l.layout->tokens.size());
  const MarkupElement* link = l.layout->tokens[start].element.get();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->kind, kMarkupLink);
  EXPECT_EQ(link->href, "page.htm");
  EXPECT_EQ(link->flags & kMarkupLinkStart, kMarkupLinkStart);
  const MarkupElement* b = l.Find(u"b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->link, static_cast<LONG>(start));
  EXPECT_TRUE(b->flags & kMarkupInLink);
  const MarkupElement* c = l.Find(u"c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->link, -1);
  EXPECT_FALSE(c->flags & kMarkupInLink);
}

TEST(MarkupLayout, FaceNameCannotAddTags) {
  plat::testing::UseTestFont font;
  MarkupLayout* layout = nullptr;
  MarkupBlend blend;
  RECT r{0, 0, 200, 50};
  ASSERT_EQ(DrawTextAsMarkup(&layout, &blend, "x", -1, &r, "Face\"][b][br", 12, 400, 0, 0), 1);
  int tags = 0;
  for (const MarkupTokenItem& t : layout->tokens) {
    EXPECT_NE(t.text, u"b");
    EXPECT_NE(t.text, u"br");
    tags += t.kind == kMarkupTag;
    if (t.text == u"x") {
      ASSERT_NE(t.element, nullptr);
      EXPECT_EQ(layout->fontKeys[static_cast<size_t>(t.element->font)].face, "Facebbr");  // quotes and brackets dropped
      EXPECT_EQ(layout->fontKeys[static_cast<size_t>(t.element->font)].style, 0);
    }
  }
  EXPECT_EQ(tags, 7);  // def, start, font, align, color, /font, end
  MarkupLayoutDelete(layout);
}

TEST(MarkupLayout, BlockAlignsVertically) {
  plat::testing::UseTestFont font;
  Laid centre("ab", 100, 100, kMarkupVCenter);
  EXPECT_FLOAT_EQ(centre.layout->yOffset, 42);
  Laid bottom("ab[br]c", 100, 100, kMarkupBottom);
  EXPECT_FLOAT_EQ(bottom.layout->yOffset, 68);
  Laid over("ab[br]c", 100, 20, kMarkupBottom);
  EXPECT_FLOAT_EQ(over.layout->yOffset, -12);
}

TEST(MarkupLayout, CacheIsReusedForTheSameRectangleOnly) {
  plat::testing::UseTestFont font;
  Canvas canvas(100, 40);
  MarkupBlend blend;
  blend.dc = canvas.dc;
  MarkupLayout* cache = nullptr;
  RECT r{0, 0, 60, 20};
  ASSERT_EQ(DrawTextAsMarkup(&cache, &blend, "aaaa bbbb", -1, &r, "QORHS Test", 12, 400, 0, kMarkupWrap), 1);
  ASSERT_NE(cache, nullptr);
  const MarkupLayout* first = cache;
  const size_t tokens = cache->tokens.size();
  const LONG passes = MarkupLayoutPasses();
  Canvas again(100, 40);  // the kept layout draws on its own
  blend.dc = again.dc;
  ASSERT_EQ(DrawTextAsMarkup(&cache, &blend, "aaaa bbbb", -1, &r, "QORHS Test", 12, 400, 0, kMarkupWrap), 1);
  EXPECT_EQ(cache, first);
  EXPECT_EQ(MarkupLayoutPasses(), passes);
  EXPECT_EQ(cache->tokens.size(), tokens);  // the inserted break stays
  EXPECT_EQ(again.At(3, 18), 0x000000u);   // "bbbb" on the second line
  RECT wider{0, 0, 61, 20};
  ASSERT_EQ(DrawTextAsMarkup(&cache, &blend, "aaaa bbbb", -1, &wider, "QORHS Test", 12, 400, 0, kMarkupWrap), 1);
  EXPECT_GT(MarkupLayoutPasses(), passes);
  EXPECT_EQ(cache->width, 61);
  MarkupLayoutDelete(cache);
}

TEST(MarkupLayout, FitModeShrinksAndEnds) {
  plat::testing::UseTestFont font;
  struct Case {
    const char* name;
    const char* text;
    int width;
    std::u16string run;
    int size;
  } cases[] = {
      // 15 points are 20 pixels: ten characters of 10 fill 100.
      {"fits at 15", "[font size=40 fit=yes]abcdefghij[/font]", 100, u"abcdefghij", 15},
      {"no bounds: stops at 1", "[font size=40 fit=yes]abcdefghij[/font]", 5, u"abcdefghij", 1},
      {"stops at fitminsize", "[font size=40 fit=yes fitminsize=20]abcdefghij[/font]", 5, u"abcdefghij", 20},
      {"starts at fitmaxsize", "[font size=40 fit=yes fitmaxsize=30]ab[/font]", 100, u"ab", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Laid l(c.text, c.width, 100);
    ASSERT_EQ(l.result, 1);
    const MarkupElement* run = l.Find(c.run);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(l.layout->fontKeys[static_cast<size_t>(run->font)].size, c.size);
  }
}

}  // namespace markup_layout_test

namespace markup_layout_test {

// The test font's "a" at 12 points from (0, 0): a box from x 1 to 7 and y 1
// to 15 (16-pixel cells, 8 wide).
TEST(MarkupLayout, OutlineStrokesTheGlyphEdgeAndFillsWhenAsked) {
  plat::testing::UseTestFont font;
  Canvas plain(30, 24), filled(30, 24);
  MarkupBlend blend;
  RECT r{0, 0, 30, 24};
  blend.dc = plain.dc;
  DrawTextAsMarkup(nullptr, &blend, "[outline color=#0000ff size=3]a", -1, &r, "QORHS Test", 12, 400, 0xFF0000, 0);
  EXPECT_EQ(plain.At(1, 8), 0x0000FFu);   // on the edge
  EXPECT_EQ(plain.At(0, 8), 0x0000FFu);   // within half the pen outside
  EXPECT_EQ(plain.At(4, 8), 0xFFFFFFu);   // inside: the run itself is not drawn
  EXPECT_EQ(plain.At(10, 8), 0xFFFFFFu);  // beyond the pen
  blend.dc = filled.dc;
  DrawTextAsMarkup(nullptr, &blend, "[outline color=#0000ff size=3 Fill=#00ff00]a", -1, &r, "QORHS Test", 12, 400,
                   0xFF0000, 0);
  EXPECT_EQ(filled.At(4, 8), 0x00FF00u);
  EXPECT_EQ(filled.At(0, 8), 0x0000FFu);
}

TEST(MarkupLayout, GlowThickensTowardTheGlyphs) {
  plat::testing::UseTestFont font;
  Canvas canvas(30, 24);
  MarkupBlend blend;
  blend.dc = canvas.dc;
  RECT r{0, 0, 30, 24};
  // Size 4: pens 1 to 4 pixels wide, the path not moved (4 / 2 - 2 = 0);
  // without anti-aliasing a pixel is under the pens that reach its centre.
  DrawTextAsMarkup(nullptr, &blend, "[def quality=none][glow color=#40000000 size=4]a", -1, &r, "QORHS Test", 12, 400,
                   0xFF0000, 0);
  // Black at alpha 0x40 once per pen: the glyph's right edge (x 7) lies
  // under all four, x 8 under the three of width 2 and more, x 9 under the
  // widest only.
  const double a = 0x40 / 255.0;
  const int pens[] = {4, 3, 1, 0};
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(static_cast<int>(canvas.At(7 + i, 8) & 0xFF), 255 * std::pow(1 - a, pens[i]), 2) << 7 + i;
  EXPECT_EQ(canvas.At(4, 8), 0xFFFFFFu);   // the glyph's inside stays
  EXPECT_EQ(canvas.At(12, 8), 0xFFFFFFu);  // beyond the widest pen
}

TEST(MarkupLayout, DefTransformsMoveAndMirrorTheDrawing) {
  plat::testing::UseTestFont font;
  Canvas moved(60, 44), mirrored(60, 44);
  MarkupBlend blend;
  RECT r{0, 0, 60, 44};
  blend.dc = moved.dc;
  DrawTextAsMarkup(nullptr, &blend, "[def orgleft=20 orgtop=2]a", -1, &r, "QORHS Test", 12, 400, 0xFF0000, 0);
  EXPECT_EQ(moved.At(4, 8), 0xFFFFFFu);
  EXPECT_EQ(moved.At(24, 10), 0xFF0000u);
  EXPECT_EQ(moved.At(24, 1), 0xFFFFFFu);  // the box starts at y 3
  EXPECT_EQ(moved.At(24, 4), 0xFF0000u);
  // Mirrored about y = 20: rows 1 to 14 go to 26 to 39.
  blend.dc = mirrored.dc;
  DrawTextAsMarkup(nullptr, &blend, "[def mirror=yes]a", -1, &r, "QORHS Test", 12, 400, 0xFF0000, 0);
  EXPECT_EQ(mirrored.At(4, 8), 0xFFFFFFu);
  EXPECT_EQ(mirrored.At(4, 30), 0xFF0000u);
  EXPECT_EQ(mirrored.At(4, 41), 0xFFFFFFu);
  // A later def resets the transform.
  Canvas reset(60, 44);
  blend.dc = reset.dc;
  DrawTextAsMarkup(nullptr, &blend, "[def orgleft=20]a[def]b", -1, &r, "QORHS Test", 12, 400, 0xFF0000, 0);
  EXPECT_EQ(reset.At(24, 8), 0xFF0000u);  // "a" moved
  EXPECT_EQ(reset.At(12, 8), 0xFF0000u);  // "b" in its own place
}

// An image under a def transform moves with it, as text does.
TEST(MarkupLayout, DefTransformsMoveImagesToo) {
  // An opaque 8 x 8 green picture as a bitmap file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("markup_def_image_" + std::to_string(getpid()) + ".bmp")).string();
  {
    Canvas picture(8, 8);
    RECT all{0, 0, 8, 8};
    HBRUSH green = CreateSolidBrush(RGB(0, 0xC0, 0));
    FillRect(picture.dc, &all, green);
    DeleteObject(green);
    SelectObject(picture.dc, picture.old);
    ASSERT_TRUE(SaveBitmapFile(picture.bitmap, path.c_str()));
    picture.old = SelectObject(picture.dc, picture.bitmap);
  }
  const std::string image = "[image url=\"" + path + "\"]";
  RECT r{0, 0, 60, 44};
  MarkupBlend blend;
  Canvas plain(60, 44), moved(60, 44);
  blend.dc = plain.dc;
  DrawTextAsMarkup(nullptr, &blend, image.c_str(), -1, &r, "QORHS Test", 12, 400, 0xFF0000, 0);
  EXPECT_EQ(plain.At(3, 3), 0x00C000u);
  EXPECT_EQ(plain.At(24, 6), 0xFFFFFFu);
  blend.dc = moved.dc;
  DrawTextAsMarkup(nullptr, &blend, ("[def orgleft=20 orgtop=2]" + image).c_str(), -1, &r, "QORHS Test", 12, 400,
                   0xFF0000, 0);
  EXPECT_EQ(moved.At(3, 3), 0xFFFFFFu);  // not in its own place
  EXPECT_EQ(moved.At(21, 3), 0x00C000u);
  EXPECT_EQ(moved.At(27, 9), 0x00C000u);
  EXPECT_EQ(moved.At(29, 5), 0xFFFFFFu);  // the picture ends at x 28
  // Mirrored about y = 20: the picture's rows go to 32 to 39.
  Canvas mirrored(60, 44);
  blend.dc = mirrored.dc;
  DrawTextAsMarkup(nullptr, &blend, ("[def mirror=yes]" + image).c_str(), -1, &r, "QORHS Test", 12, 400, 0xFF0000,
                   0);
  EXPECT_EQ(mirrored.At(3, 3), 0xFFFFFFu);
  EXPECT_EQ(mirrored.At(3, 35), 0x00C000u);
  std::remove(path.c_str());
}

// Runs are measured with GDI+ MeasureString (fractional advances), not with
// GDI's whole-pixel advances: with DejaVu Sans ("Segoe UI") the two differ.
TEST(MarkupLayout, RunsAreMeasuredWithMeasureString) {
  const char16_t text[] = u"iiiiiiiiiiiiiiii";
  const INT length = 16;
  HDC dc = CreateCompatibleDC(nullptr);
  Gdiplus::RectF box{};
  {
    const Gdiplus::FontFamily family(u"Segoe UI");
    const Gdiplus::Font font(&family, 16, Gdiplus::FontStyleRegular, Gdiplus::UnitPixel);
    Gdiplus::StringFormat format(*Gdiplus::StringFormat::GenericTypographic());
    format.SetFormatFlags(0x1800);
    Gdiplus::Graphics g(dc);
    ASSERT_EQ(g.MeasureString(text, length, &font, Gdiplus::PointF{0, 0}, &format, &box), Gdiplus::Ok);
  }
  HFONT gdiFont = CreateFontA(-16, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Segoe UI");
  HGDIOBJ old = SelectObject(dc, gdiFont);
  SIZE gdi{};
  GetTextExtentPoint32W(dc, text, length, &gdi);
  SelectObject(dc, old);
  DeleteObject(gdiFont);
  DeleteDC(dc);
  ASSERT_NE(static_cast<LONG>(std::ceil(box.Width)), gdi.cx);  // the sample tells the two apart

  RECT r{0, 0, 1000, 100};
  MarkupBlend blend;
  ASSERT_EQ(DrawTextAsMarkup(nullptr, &blend, "iiiiiiiiiiiiiiii", -1, &r, "Segoe UI", 12, 400, 0xFF000000u,
                             kMarkupMeasure),
            1);
  EXPECT_EQ(r.right, static_cast<LONG>(std::ceil(box.Width)));
}

}  // namespace markup_layout_test
