// Colour values and wide-text helpers.
#include "ui/color_text.h"
#include "ui/window_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/testing/dib.h"

namespace {

// Checks the colour conversions, the GDI colour setters and the text helpers against fixed values.
// Colours are held as ARGB with alpha in the top byte, while GDI wants red in the lowest byte, so
// several expectations show the bytes turned round. The tests share no state, and those that need
// a pen or a device context make their own.
TEST(ColorText, ParseColorTexts) {
  // Digits are read as one hex number, so "#fff" is 0x000FFF and not a doubled short form. Up to
  // six digits get alpha FF, while the seven of "#1234567" supply their own, here 01. Reading
  // stops at the first character that is no hex digit, and "transparent" needs to match just as a
  // prefix.
  const struct {
    const char16_t* text;
    DWORD want;
  } cases[] = {
      {u"#80FF0000", 0x80FF0000u}, {u"FF0000", 0xFFFF0000u},   {u"Transparent", 0},       {u"TRANSPARENT", 0},
      {u"#transparent", 0},        {u"#fff", 0xFF000FFFu},     {u"#123456", 0xFF123456u}, {u"#00000000", 0},
      {u"#12zz", 0xFF000012u},     {u"", 0xFF000000u},         {u"#", 0xFF000000u},       {u"#1234567", 0x01234567u},
      {u"transparentx", 0}, {u"#zz", 0xFF000000u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseColorW(c.text), c.want) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
  }
  // Null gives 0, unlike the empty text above, which gives opaque black.
  EXPECT_EQ(ParseColorW(nullptr), 0u);
}

TEST(ColorText, PremultiplyAndGdiColour) {
  EXPECT_EQ(PremultiplyAlpha(0x00FF8001u, 0x80), 0x80804000u);  // 255*128/255, 128*128/255 = 64, 1*128/255 = 0
  EXPECT_EQ(PremultiplyAlpha(0xFFFFFFFFu, 0), 0u);
  // The second argument becomes the alpha; the colour's own top byte is ignored.
  EXPECT_EQ(PremultiplyAlpha(0x00123456u, 255), 0xFF123456u);
  EXPECT_EQ(ColorToColorRef(0x80112233u), 0x00332211u);
}

TEST(ColorText, HslOfWhiteAndBlue) {
  // The start values lie outside the valid range, so an output left unwritten would show.
  double h = -1, s = -1, l = -1;
  ColorToHSL(0xFFFFFFFFu, &h, &s, &l);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(l, 1);
  ColorToHSL(0xFF0000FFu, &h, &s, &l);
  EXPECT_NEAR(h, 2.0 / 3, 1e-12);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(l, 0.5);
  // Red is 1, green 0 and blue 128/255, so the hue is (0 - 0.502) / 6 = -0.084, which wraps to
  // about 0.916.
  ColorToHSL(0xFFFF0080u, &h, &s, &l);  // red is the maximum, hue below 0 wraps
  EXPECT_GT(h, 0.9);
  EXPECT_LT(h, 1.0);
}

TEST(ColorText, HueToComponentBranches) {
  const double p = 0.2, q = 0.8;
  // The pieces meet at 1/6, 1/2 and 2/3: rising, flat at q, falling, then flat at p. For 0.1 the
  // result is 0.2 + 0.6 * 0.6 = 0.56.
  EXPECT_NEAR(HueToRGBComponent(p, q, 0.1), p + (q - p) * 0.6, 1e-12);
  EXPECT_NEAR(HueToRGBComponent(p, q, 0.4), q, 1e-12);
  EXPECT_NEAR(HueToRGBComponent(p, q, 0.6), p + (q - p) * (2.0 / 3 - 0.6) * 6, 1e-12);
  EXPECT_NEAR(HueToRGBComponent(p, q, 0.9), p, 1e-12);
  EXPECT_NEAR(HueToRGBComponent(p, q, -0.9), HueToRGBComponent(p, q, 0.1), 1e-12);  // moved into 0..1
  EXPECT_NEAR(HueToRGBComponent(p, q, 1.4), q, 1e-12);
}

TEST(ColorText, PenFromColour) {
  const struct {
    DWORD color;
    int width;
    UINT style;
  } cases[] = {{0xFF102030u, 2, PS_SOLID}, {0, 2, PS_NULL}, {0xFF102030u, 0, PS_NULL}};
  for (const auto& c : cases) {
    // A zero colour or a zero width still yields a real pen handle, of style PS_NULL, which the
    // caller deletes like any other.
    HPEN pen = CreatePenFromColor(c.color, c.width);
    ASSERT_NE(pen, nullptr);
    LOGPEN lp{};
    ASSERT_EQ(GetObjectA(pen, sizeof lp, &lp), static_cast<int>(sizeof lp));
    EXPECT_EQ(lp.lopnStyle, c.style);
    if (c.style == PS_SOLID) {
      EXPECT_EQ(lp.lopnColor, 0x00302010u);
      EXPECT_EQ(lp.lopnWidth.x, 2);
    }
    EXPECT_TRUE(DeleteObject(pen));
  }
}

TEST(ColorText, DcColoursKeptForZero) {
  qorhs::testing::DibCanvas canvas(2, 2, 0);
  SetTextColor(canvas.dc, 0x00ABCDEF);
  SetTextColorFromARGB(0, canvas.dc);
  // SetTextColor returns the previous colour, so setting 0 is how the test reads what the helper
  // left behind.
  EXPECT_EQ(SetTextColor(canvas.dc, 0), 0x00ABCDEFu);
  SetTextColorFromARGB(0xFF112233u, canvas.dc);
  EXPECT_EQ(SetTextColor(canvas.dc, 0), 0x00332211u);
  SetBkColor(canvas.dc, 0x00010203);
  SetBkColorFromARGB(0, canvas.dc);
  EXPECT_EQ(SetBkColor(canvas.dc, 0), 0x00010203u);
  SetBkColorFromARGB(0x00445566u, canvas.dc);  // alpha 0 but not 0: set
  EXPECT_EQ(SetBkColor(canvas.dc, 0), 0x00665544u);
}

TEST(ColorText, WideTextHelpers) {
  EXPECT_TRUE(IsEmptyStringW(nullptr));
  EXPECT_TRUE(IsEmptyStringW(u""));
  EXPECT_FALSE(IsEmptyStringW(u"a"));
  const char16_t* text = u"Hello World";
  // The answer points into the searched text itself, here at offset 6.
  EXPECT_EQ(FindStringNoCaseW(text, u"WORLD"), text + 6);
  EXPECT_EQ(FindStringNoCaseW(text, u""), text);
  EXPECT_EQ(FindStringNoCaseW(text, u"worlds"), nullptr);
  EXPECT_EQ(FindStringNoCaseW(u"", u"x"), nullptr);
  EXPECT_TRUE(CharEqualOptionalCase(u'a', u'A', false));
  EXPECT_FALSE(CharEqualOptionalCase(u'a', u'A', true));
  EXPECT_FALSE(CharEqualOptionalCase(u'\u00e9', u'\u00c9', false));  // only ASCII letters fold
}

TEST(ColorText, BoundedCopies) {
  char16_t dst[6];
  std::fill(std::begin(dst), std::end(dst), u'x');
  // The limit counts characters without the terminator, so a limit of 5 needs a buffer of 6.
  CopyStringBoundedW(dst, u"abcdefgh", 5);
  EXPECT_EQ(std::u16string(dst), u"abcde");
  CopyStringBoundedW(dst, u"ab", 5);
  EXPECT_EQ(std::u16string(dst), u"ab");
  CopyStringBoundedW(dst, nullptr, 5);
  // A null source leaves all six units zero, not just the first.
  for (char16_t c : dst) EXPECT_EQ(c, 0);
  CopyStringBoundedW(nullptr, u"ab", 5);  // nothing happens

  // The destination holds 512 units with the terminator: 511 characters fit, while 512 are cut to
  // 511 and reported as an error.
  std::u16string longText(600, u'q'), exact(512, u'r'), fits(511, u's');
  std::u16string out(512, u'-');
  EXPECT_EQ(CopyStringW512(longText.c_str(), out.data()), static_cast<HRESULT>(0x8007007A));
  EXPECT_EQ(std::u16string(out.c_str()).size(), 511u);
  EXPECT_EQ(CopyStringW512(exact.c_str(), out.data()), static_cast<HRESULT>(0x8007007A));
  EXPECT_EQ(CopyStringW512(fits.c_str(), out.data()), 0);
  EXPECT_EQ(std::u16string(out.c_str()), fits);

  // The text grows in place, so the buffer must have room for both parts and the terminator: 6 + 5
  // + 1 = 12 of 16.
  char16_t buf[16] = u"world";
  PrependStringW(u"hello ", buf);
  EXPECT_EQ(std::u16string(buf), u"hello world");
}

TEST(ColorText, NthDot) {
  const char* v = "1.2.3.4";
  // Dots are counted from 1. They sit at offsets 1, 3 and 5, so a fourth does not exist.
  EXPECT_EQ(FindNthDot(v, 1), v + 1);
  EXPECT_EQ(FindNthDot(v, 3), v + 5);
  EXPECT_EQ(FindNthDot(v, 4), nullptr);
  EXPECT_EQ(FindNthDot(v, 0), nullptr);
  EXPECT_EQ(FindNthDot(v, -1), nullptr);
}

TEST(ColorText, SimilarityScore) {
  const char* reference = "Stop running this script?";
  EXPECT_FLOAT_EQ(StringSimilarityScore(reference, reference), 1.0f);
  EXPECT_EQ(StringSimilarityScore("", reference), 0.0f);
  EXPECT_EQ(StringSimilarityScore(reference, ""), 0.0f);
  // "Stop script?" is a subsequence of the reference: 12 of 25 characters.
  EXPECT_FLOAT_EQ(StringSimilarityScore("Stop script?", reference), 12.0f / 25.0f);
  EXPECT_FLOAT_EQ(StringSimilarityScore("STOP", "stop"), 0.0f);  // case counts
}

}  // namespace
