// Style properties of element behaviours: composed names, value parsers and
// the readers over a recording element (attribute first, then current style).
#include "htmlhost/behaviors/behavior_style.h"

#include "browser/fakes/html_fakes.h"
#include "core/heap.h"
#include "startup/protocol.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/ole.h>

#include <cstring>
#include <string>

namespace behavior_style_test {

using browser_fakes::FakeHtmlDocument;
using browser_fakes::FakeHtmlElement;

// Checks how style property names are composed and taken apart, how value texts become numbers,
// rectangles, colours and masks, and how the readers combine the two on a fake element. The name
// and value tests mostly call plain functions over tables of cases. The reader tests first set
// attributes or current style texts on the fixture's element, then call a reader, which composes
// names from a variant such as "big" and converts the text it finds. An attribute wins over the
// style, and the caller's default serves when neither is there.
TEST(BehaviorStyleNames, ComposedNames) {
  struct Case {
    const char* variant;
    int layer;
    const char* word;
    const char* expected;
  } cases[] = {
      {"", -1, "tip", "-qor-tip"},
      {"", -1, "z-order", "-qor-z-order"},
      {"big", -1, "z-order", "-qor-big-z-order"},
      {"", 0, "image-file", "-qor-layer0-image-file"},
      {"", 2, "image-file", "-qor-layer2-image-file"},
      {"big", 3, "image-file", "-qor-big-layer3-image-file"},
      {"a--b", -1, "c---d", "-qor-a-b-c-d"},
      {"\"x--y\"", -1, "w", "-qor-\"x--y\"-w"},
  };
  // Layer -1 leaves the layer part out, because 0 is a real layer and appears as "layer0". Runs of
  // hyphens inside a part shrink to one, so "a--b" becomes "a-b", but text in double quotes keeps
  // them.
  for (const Case& c : cases) {
    const auto name = BuildStateClassName("-qor", c.variant, c.layer, c.word);
    ASSERT_TRUE(name.has_value()) << c.expected;
    EXPECT_EQ(*name, c.expected);
  }
}

TEST(BehaviorStyleNames, NameOverTheLimitIsAbsent) {
  // "-qor-" + variant + "-tip": 5 + n + 4 characters.
  const std::string fits(kBehaviorStyleNameLimit - 9, 'v');
  // One character more than the variant that just fits, so its "-tip" name is one over the limit.
  // The longer "-color" name used below is three over.
  const std::string over(kBehaviorStyleNameLimit - 8, 'v');
  const auto a = QorStyleName(fits.c_str(), "tip");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), kBehaviorStyleNameLimit);
  EXPECT_FALSE(QorStyleName(over.c_str(), "tip").has_value());

  // The reader then answers its default even when the element carries the
  // long name.
  auto* document = new FakeHtmlDocument();
  FakeHtmlElement* element = document->MakeElement(u"DIV");
  const std::string longName = "-qor-" + over + "-color";
  element->CurrentStyle()->SetText(std::u16string(longName.begin(), longName.end()), u"#102030");
  RoundFillStyle style;
  // A start value that differs from the colour on the element, so the check shows the name was
  // never looked up and the caller's value survived.
  style.color = 0xFF000001u;
  ReadRoundStyle(element, over.c_str(), &style);
  EXPECT_EQ(style.color, 0xFF000001u);
  element->Release();
  document->Close();
  document->Release();
}

TEST(BehaviorStyleNames, ScriptNamesToStyleNames) {
  struct Case {
    const char* script;
    bool converted;
    const char* css;
  } cases[] = {
      {"qorImageEffectType", true, "-qor-image-effect-type"},
      {"style.qorZOrder", true, "-qor-z-order"},
      {"-qor-big-tip", true, "-qor-big-tip"},
      {"style.-qor-tip", true, "-qor-tip"},
      {"QorTip", false, ""},
      {"color", false, ""},
      {"style.", false, ""},
  };
  // A leading "style." is dropped, and each capital after the lower-case "qor" becomes a hyphen
  // and a small letter. Names that already start with "-qor-" pass through. The output starts
  // empty and must still be empty after a refused name.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(StylePropertyToCssName(c.script, &out), c.converted) << c.script;
    EXPECT_EQ(out, c.css) << c.script;
  }
}

TEST(BehaviorStyleNames, StripPrefix) {
  struct Case {
    const char* name;
    const char* variant;
    const char* word;
  } cases[] = {
      {"-qor-big-tip", "big", "tip"},
      {"style.-qor-big-z-order", "big", "z-order"},
      {"-qor-tip", "", "tip"},
      {"-qor-other-tip", "big", "other-tip"},
      {"abc", "", ""},
      {"", "big", ""},
  };
  // The variant is removed only where it matches, so "-qor-other-tip" read for "big" keeps
  // "other-tip". Text without the "-qor-" prefix gives an empty string, not a null pointer, which
  // EXPECT_STREQ would tell apart.
  for (const Case& c : cases) EXPECT_STREQ(StripStylePropertyPrefix(c.name, c.variant), c.word) << c.name;
}

TEST(BehaviorStyleValues, Rectangles) {
  const RECT box{0, 0, 200, 100};
  struct Case {
    const char* text;
    bool withBox;
    RECT expected;
    const char* rest;
  } cases[] = {
      {"1,2,3,4", false, {1, 2, 3, 4}, nullptr},
      {"1,2,3,4,tail", false, {1, 2, 3, 4}, "tail"},
      {"10,20", false, {10, 0, 0, 0}, nullptr},  // top has no comma after it
      {"1,2,3", false, {1, 2, 0, 0}, nullptr},
      {"50%,50%,0%,-10%", true, {100, 50, 200, 90}, nullptr},
      {"10%,20%,30%,40%", false, {0, 0, 0, 0}, nullptr},  // no reference
      {"-5,x,7px,8,", false, {-5, 0, 7, 8}, ""},
      {"", false, {0, 0, 0, 0}, nullptr},
  };
  for (const Case& c : cases) {
    // Starting from 9 shows that fields the text does not supply are set to 0. The first three
    // numbers count only when a comma follows them; the fourth needs none. With a box of 200 x
    // 100, right and bottom percentages count from the far edges: 0% gives 200 and -10% gives 100
    // - 10 = 90.
    RECT r{9, 9, 9, 9};
    const char* rest = ParseStyleRect(c.text, c.withBox ? &box : nullptr, &r);
    EXPECT_EQ(r.left, c.expected.left) << c.text;
    EXPECT_EQ(r.top, c.expected.top) << c.text;
    EXPECT_EQ(r.right, c.expected.right) << c.text;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.text;
    // Null means that nothing followed the last value, while a comma after it gives a pointer to
    // the remaining text, even if that is empty as in "8,".
    if (c.rest)
      EXPECT_STREQ(rest, c.rest) << c.text;
    else
      EXPECT_EQ(rest, nullptr) << c.text;
  }
}

TEST(BehaviorStyleValues, PointsIntegersAndQuads) {
  struct PointCase {
    const char* text;
    POINT expected;
    const char* rest;
  } points[] = {
      {"10,20", {10, 20}, nullptr},
      {"1,2,rest", {1, 2}, "rest"},
      {"-3,4px", {-3, 4}, nullptr},
      {"7", {0, 0}, nullptr},
      {"", {0, 0}, nullptr},
  };
  for (const PointCase& c : points) {
    // As with rectangles, x counts only when a comma follows, so "7" gives 0, 0 and replaces the
    // 9s.
    POINT p{9, 9};
    const char* rest = ParseStylePoint(c.text, &p);
    EXPECT_EQ(p.x, c.expected.x) << c.text;
    EXPECT_EQ(p.y, c.expected.y) << c.text;
    if (c.rest)
      EXPECT_STREQ(rest, c.rest) << c.text;
    else
      EXPECT_EQ(rest, nullptr) << c.text;
  }

  EXPECT_EQ(ParseIntText(" \"42\" "), 42);
  EXPECT_EQ(ParseIntText("12px"), 12);
  EXPECT_EQ(ParseIntText("'-7'"), -7);
  // A number too large for an int stops at the largest int instead of wrapping.
  EXPECT_EQ(ParseIntText("99999999999"), 2147483647);
  EXPECT_EQ(ParseIntText(""), 0);

  int q[4] = {0, 0, 0, 0};
  // Commas, semicolons and blanks all separate. Reading stops after four numbers, so the 5 is
  // ignored.
  EXPECT_EQ(ParseQuadValues("1,2;3  4 5", q), 4);
  EXPECT_EQ(q[0], 1);
  EXPECT_EQ(q[3], 4);
  // Reading stops at the first item that is no number. Slots beyond the returned count keep what
  // the caller put there, which lets callers preset defaults.
  int r[4] = {8, 8, 8, 8};
  EXPECT_EQ(ParseQuadValues("5 x 6", r), 1);
  EXPECT_EQ(r[0], 5);
  EXPECT_EQ(r[1], 8);
  EXPECT_EQ(ParseQuadValues("", r), 0);
}

TEST(BehaviorStyleValues, LightnessColours) {
  // Hue is a fraction of a full turn, so 1/3 is green, and the result is 0xRRGGBB without alpha.
  // In the last check, lightness 0.75 at full saturation spreads the channels from 0.5 to 1,
  // giving 0x80 and 0xFF.
  EXPECT_EQ(HSLToRGB(0, 0, 0.5), 0x808080u);
  EXPECT_EQ(HSLToRGB(0, 0, 1), 0xFFFFFFu);
  EXPECT_EQ(HSLToRGB(0, 1, 0.5), 0xFF0000u);
  EXPECT_EQ(HSLToRGB(1.0 / 3, 1, 0.5), 0x00FF00u);
  EXPECT_EQ(HSLToRGB(2.0 / 3, 1, 0.5), 0x0000FFu);
  EXPECT_EQ(HSLToRGB(0, 1, 0.75), 0xFF8080u);
}

TEST(BehaviorStyleValues, KeywordsAndAlpha) {
  // The second argument is the answer when no keyword matches.
  EXPECT_EQ(ZOrderFromKeywords("below-flow none", 3), 0);
  EXPECT_EQ(ZOrderFromKeywords("above-flow", 3), 6);
  EXPECT_EQ(ZOrderFromKeywords("window-top", 3), 8);
  EXPECT_EQ(ZOrderFromKeywords("Replace-All", 3), 3);  // exact case
  EXPECT_EQ(ZOrderFromKeywords("", 5), 5);

  // The scale runs backwards: 255 minus 2.54 times the percentage. So 50 gives 255 - 127 = 128,
  // and 100 ends at 1, not 0. Empty text counts like 0 percent.
  EXPECT_EQ(AlphaFromPercentText("100"), 1);
  EXPECT_EQ(AlphaFromPercentText("0"), 255);
  EXPECT_EQ(AlphaFromPercentText("50"), 128);
  // A percentage far below zero saturates instead of overflowing.
  EXPECT_EQ(AlphaFromPercentText("-1e12"), INT32_MAX);
  EXPECT_EQ(AlphaFromPercentText(""), 255);
}

TEST(BehaviorStyleValues, EventsMask) {
  struct Case {
    const char* text;
    LONG mask;
  } cases[] = {
      {"", 0x001},
      {"focus blur", 0x007},
      {"Over,OUT;down:up", 0x0F1},
      {"move scroll position", 0x309},
      {"downs overt", 0x001},  // whole items only
      {"focus any", -1},
  };
  // Bit 0 is set even for empty text. Case does not matter, blanks, commas, semicolons and colons
  // all separate, and unknown words add nothing. The word "any" gives -1, that is all bits,
  // whatever stands beside it.
  for (const Case& c : cases) EXPECT_EQ(ParseEventsMask(c.text), c.mask) << c.text;
}

class BehaviorStyleReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    document_ = new FakeHtmlDocument();
    element_ = document_->MakeElement(u"DIV");
  }
  // The element's reference goes first, then the document is closed and released. A test that
  // makes further elements has to release those itself.
  void TearDown() override {
    element_->Release();
    document_->Close();
    document_->Release();
  }
  // The VARIANT owns the string from SysAllocString, and VariantClear frees it after the call; it
  // relies on vt being VT_BSTR.
  void Attribute(const std::u16string& name, const std::u16string& text) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text.c_str());
    element_->SetAttribute(name, v);
    VariantClear(&v);
  }
  void Style(const std::u16string& name, const std::u16string& text) { element_->CurrentStyle()->SetText(name, text); }
  FakeHtmlDocument* document_ = nullptr;
  FakeHtmlElement* element_ = nullptr;
};

TEST_F(BehaviorStyleReaderTest, AttributeFirstThenStyleThenDefault) {
  Style(u"-qor-tip", u"from style");
  EXPECT_EQ(GetStyleString(element_, "-qor-tip", "dflt"), "from style");
  // Presence decides, not content: an attribute that exists with empty text still counts as a
  // value, so neither the style nor the default is used.
  Attribute(u"-qor-tip", u"");
  EXPECT_EQ(GetStyleString(element_, "-qor-tip", "dflt"), "");  // an empty attribute hides the style
  EXPECT_TRUE(HasStyleValue(element_, "-qor-tip"));
  EXPECT_EQ(GetStyleString(element_, "-qor-none", "dflt"), "dflt");
  EXPECT_FALSE(HasStyleValue(element_, "-qor-none"));
  // Outer blanks are trimmed before the quotes are removed; the blank inside the quotes stays.
  Style(u"-qor-quoted", u"  \"a b\"  ");
  EXPECT_EQ(GetStyleString(element_, "-qor-quoted", ""), "a b");
  EXPECT_EQ(GetStyleString(nullptr, "-qor-tip", "dflt"), "dflt");
}

TEST_F(BehaviorStyleReaderTest, TypedReaders) {
  Style(u"flagYes", u"Yes");
  Style(u"flagNo", u"no");
  Style(u"flagEmpty", u"");
  Attribute(u"flagAttr", u"TRUE");
  EXPECT_TRUE(GetStyleBool(element_, "flagYes", false));
  EXPECT_FALSE(GetStyleBool(element_, "flagNo", true));
  EXPECT_TRUE(GetStyleBool(element_, "flagEmpty", true));
  EXPECT_TRUE(GetStyleBool(element_, "flagAttr", false));
  EXPECT_FALSE(GetStyleBool(element_, "flagattr", false));  // attribute names are case-sensitive here

  Style(u"width", u"12px");
  Attribute(u"height", u"7");
  EXPECT_EQ(GetStyleNumber(element_, "width", 3), 12);
  EXPECT_EQ(GetStyleNumber(element_, "height", 3), 7);
  EXPECT_EQ(GetStyleNumber(element_, "depth", 3), 3);

  Style(u"half", u"50%");
  Style(u"plain", u"30");
  Style(u"minus", u"-10%");
  // Only texts with a percent sign are scaled by the 200: 50% gives 100, but a plain 30 stays 30.
  // The -10% would be -20 and is raised to 0.
  EXPECT_EQ(GetStylePercent(element_, "half", 200, 1), 100);
  EXPECT_EQ(GetStylePercent(element_, "plain", 200, 1), 30);
  EXPECT_EQ(GetStylePercent(element_, "minus", 200, 1), 0);
  EXPECT_EQ(GetStylePercent(element_, "absent", 200, 1), 1);

  Style(u"fill", u"#112233");
  Style(u"fillAlpha", u"#80112233");
  // Six digits get full alpha added; with eight digits the first pair is the alpha.
  EXPECT_EQ(GetStyleColor(element_, "fill", 5), 0xFF112233u);
  EXPECT_EQ(GetStyleColor(element_, "fillAlpha", 5), 0x80112233u);
  EXPECT_EQ(GetStyleColor(element_, "absent", 5), 5u);

  int quad[4] = {0, 0, 0, 0};
  Style(u"corners", u"1, 2; 3,4");
  EXPECT_TRUE(ParseQuadText(element_, "corners", quad));
  EXPECT_EQ(quad[2], 3);
  EXPECT_FALSE(ParseQuadText(element_, "absent", quad));
}

TEST_F(BehaviorStyleReaderTest, RoundFill) {
  Style(u"-qor-big-corners", u"1,2,3,4");
  Style(u"-qor-big-color", u"#00102030");
  Style(u"-qor-big-color2", u"#405060");
  // The single word "dual" turns on both the gradient and the dual flag.
  Style(u"-qor-big-mode", u"dual");
  Style(u"-qor-big-direction", u"vertical");
  // Alpha uses the backward percent scale, so 100 is read as 1.
  Style(u"-qor-big-alpha", u"100");
  RoundFillStyle style;
  style.dual = true;
  ReadRoundStyle(element_, "big", &style);
  EXPECT_EQ(style.corner[0], 1);
  EXPECT_EQ(style.corner[3], 4);
  EXPECT_EQ(style.color, 0xFF102030u);  // alpha forced
  EXPECT_EQ(style.color2, 0xFF405060u);
  EXPECT_TRUE(style.gradient);
  EXPECT_TRUE(style.dual);
  EXPECT_TRUE(style.vertical);
  EXPECT_EQ(style.alpha, 1);
  EXPECT_EQ(style.alpha2, 1);  // follows the first alpha

  // Another variant reads none of these names: dual is cleared on every read.
  RoundFillStyle other;
  other.dual = true;
  ReadRoundStyle(element_, "", &other);
  EXPECT_FALSE(other.dual);
  EXPECT_FALSE(other.gradient);
  EXPECT_EQ(other.alpha, 255);
}

TEST_F(BehaviorStyleReaderTest, TextFormatFlags) {
  struct Case {
    const char16_t* name;
    const char16_t* value;
    DWORD expected;  // the flags beside word wrap and left alignment
  } cases[] = {
      {u"textAlign", u"left", 0},
      {u"textAlign", u"justify", 0},
      {u"textAlign", u"Center", kTextAlignCenter},
      {u"textAlign", u"right", kTextAlignRight},
      {u"fontWeight", u"bold", kTextBold},
      {u"fontWeight", u"700", kTextBold},
      {u"fontWeight", u"600", 0},
      {u"fontStyle", u"italic", kTextItalic},
      {u"textDecoration", u"underline", kTextUnderline},
      {u"textDecoration", u"line-through", kTextStrikeOut},
      {u"textOverflow", u"ellipsis", kTextEllipsis},
      {u"textOverflow", u"ellipsiscenter", kTextEllipsisCenter},
      {u"verticalAlign", u"baseline", kTextVAlignTop},
      {u"verticalAlign", u"middle", kTextVAlignMiddle},
      {u"verticalAlign", u"bottom", kTextVAlignBottom},
      {u"whiteSpace", u"no-wrap", 0},
      {u"whiteSpace", u"nowrap", 0},
      {u"whiteSpace", u"NoWrap", 0},
      {u"whiteSpace", u"pre-wrap", kTextWordWrap},
      {u"whiteSpace", u"normal", kTextWordWrap},
  };
  for (const Case& c : cases) {
    // A new element for each case keeps one property from affecting the next reading.
    FakeHtmlElement* e = document_->MakeElement(u"SPAN");
    e->CurrentStyle()->SetText(c.name, c.value);
    TextStyle style;
    ReadTextStyle(e, &style);
    // Builds the flags that apply beside the tested one. Word wrap is on by default, but the
    // whiteSpace rows state it themselves, so there the base starts at 0. Left alignment is added
    // unless the row expects centre or right. So "bold" expects wrap, left and bold, while
    // "nowrap" expects left alone.
    DWORD base = kTextWordWrap;
    if (std::u16string(c.name) == u"whiteSpace") base = 0;
    if (std::u16string(c.name) != u"textAlign" || (c.expected & (kTextAlignCenter | kTextAlignRight)) == 0)
      base |= kTextAlignLeft;
    EXPECT_EQ(style.format, base | c.expected) << std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value));
    e->Release();
  }

  Style(u"textPrefix", u"[");
  Style(u"color", u"#102030");
  Style(u"paddingLeft", u"6px");
  TextStyle style;
  ReadTextStyle(element_, &style);
  EXPECT_EQ(style.prefix, "[");
  EXPECT_EQ(style.color, 0xFF102030u);
  EXPECT_EQ(style.paddingLeft, 6);
  EXPECT_EQ(style.paddingTop, 0);
  EXPECT_EQ(style.fontWeight, 400);
}

TEST_F(BehaviorStyleReaderTest, ImageEffects) {
  ImageEffect none;
  // A mark to prove that a failed read leaves the caller's structure untouched.
  none.first = 77;
  EXPECT_FALSE(ReadImageEffect(element_, "", &none));
  EXPECT_EQ(none.first, 77u);

  Style(u"-qor-image-effect-type", u"gcb acb");
  Style(u"-qor-image-effect-acb-alpha", u"100");
  ImageEffect acb;
  EXPECT_TRUE(ReadImageEffect(element_, "", &acb));
  EXPECT_EQ(acb.flags, 2u);  // acb is tested first
  // Here 100 percent gives 254, the opposite direction to AlphaFromPercentText, which gives 1 for
  // the same text.
  EXPECT_EQ(acb.first, 254u);

  Style(u"-qor-x-image-effect-type", u"dlb");
  Style(u"-qor-x-image-effect-dlb-color-fore", u"#010203");
  Style(u"-qor-x-image-effect-dlb-color-back", u"#040506");
  ImageEffect dlb;
  EXPECT_TRUE(ReadImageEffect(element_, "x", &dlb));
  EXPECT_EQ(dlb.flags, 8u);
  EXPECT_EQ(dlb.first, 0xFF010203u);
  EXPECT_EQ(dlb.second, 0xFF040506u);
}

TEST_F(BehaviorStyleReaderTest, FilePaths) {
  // What the loader makes of the bare path.
  const std::string bare = "skins/back.png";
  // The zeroed block supplies the terminator that memcpy does not copy, and the extra 300 bytes
  // leave room for a longer resolved path.
  DWORD capacity = static_cast<DWORD>(bare.size() + 300);
  char* path = static_cast<char*>(HeapAllocZero(capacity));
  std::memcpy(path, bare.data(), bare.size());
  // Both path and capacity are passed by address, so the call may change them. The code below must
  // use and free the pointer as it stands afterwards, and copy the text out before freeing it.
  // Asking the loader itself keeps the expected path independent of the folder the test runs in.
  ResolveLoaderPath(&path, &capacity, nullptr);
  const std::string expected = path;
  ASSERT_NE(expected.find("back.png"), std::string::npos);
  HeapFree(GetProcessHeap(), 0, path);

  Style(u"-qor-image-file", u"url('skins/back.png')");
  Attribute(u"imageFile", u"\"skins/back.png\"");
  EXPECT_EQ(GetStyleFilePath(element_, "-qor-image-file"), expected);
  EXPECT_EQ(GetStyleFilePath(element_, "imageFile"), expected);
  EXPECT_EQ(GetStyleFilePath(element_, "-qor-absent"), "");
}

TEST_F(BehaviorStyleReaderTest, RoundedRectangle) {
  Style(u"RoundRectLineColor", u"#102030");
  // Ten percent of the width 200 gives 20, which lands in the first border only. The third border
  // has its own property, and the second stays 0.
  Style(u"RoundRectBorderWidth", u"10%");
  Style(u"RoundRectBorder3", u"5");
  // Negative positions count back from the far edge, and a right value of 0 means the edge itself.
  // In a 200 x 100 box this gives left 190, top 5, right 200 and bottom 80.
  Style(u"RoundRectClipping3", u"-10,5,0,-20");
  Style(u"RoundRectLine1", u"-10,-5,20,30");
  Style(u"RoundRectLine1Width", u"50%");
  Style(u"RoundRectLine2", u"1,2,3,4");
  Style(u"RoundRectLine2Color", u"#0000FF");
  Style(u"RoundRectLabel", u"'Total'");
  RoundRectStyle style;
  ReadRoundRectStyle(element_, 200, 100, &style);
  EXPECT_EQ(style.lineColor, 0xFF102030u);
  EXPECT_EQ(style.labelFontColor, style.lineColor);
  EXPECT_EQ(style.lineWidth, 1);
  EXPECT_EQ(style.border[0], 20);
  EXPECT_EQ(style.border[1], 0);
  EXPECT_EQ(style.border[2], 5);
  EXPECT_EQ(style.label, "Total");
  // The third clipping rectangle counts without a first one.
  EXPECT_EQ(style.clippingFlags, 1ull << 2);
  EXPECT_EQ(style.clipping[2].left, 190);
  EXPECT_EQ(style.clipping[2].top, 5);
  EXPECT_EQ(style.clipping[2].right, 200);
  EXPECT_EQ(style.clipping[2].bottom, 80);
  EXPECT_EQ(style.lineFlags, 3ull);
  EXPECT_EQ(style.lines[0].points.left, 190);
  EXPECT_EQ(style.lines[0].points.top, 95);
  EXPECT_EQ(style.lines[0].points.right, 20);
  EXPECT_EQ(style.lines[0].color, style.lineColor);
  EXPECT_EQ(style.lines[0].width, 100);
  EXPECT_EQ(style.lines[1].color, 0xFF0000FFu);
  EXPECT_EQ(style.lines[1].width, 1);

  // The combined property wins over the single ones still set on the element: the first border
  // becomes 1, not 20.
  Style(u"RoundRectBorders", u"1;2;3;4");
  ReadRoundRectStyle(element_, 200, 100, &style);
  EXPECT_EQ(style.border[0], 1);
  EXPECT_EQ(style.border[3], 4);
}

TEST_F(BehaviorStyleReaderTest, VisibilityAndFocus) {
  FakeHtmlElement* parent = document_->MakeElement(u"DIV");
  parent->AddChild(element_);
  EXPECT_TRUE(IsElementShown(element_));
  EXPECT_TRUE(IsElementShownInTree(element_));
  // IsElementShown looks at the element's own style alone, so a hidden parent changes only the
  // answer of IsElementShownInTree. Keywords match in any case.
  parent->CurrentStyle()->SetText(u"visibility", u"Hidden");
  EXPECT_TRUE(IsElementShown(element_));
  EXPECT_FALSE(IsElementShownInTree(element_));
  parent->CurrentStyle()->SetText(u"visibility", u"visible");
  Style(u"display", u"NONE");
  EXPECT_FALSE(IsElementShown(element_));
  EXPECT_FALSE(IsElementShownInTree(element_));
  Style(u"display", u"block");
  EXPECT_TRUE(IsElementShownInTree(element_));
  EXPECT_EQ(GetCurrentDisplay(element_), "block");

  // True means that the mark is absent; "on" turns the answer to false.
  EXPECT_TRUE(ReadUnselectable(element_));
  Attribute(u"unselectable", u"on");
  EXPECT_FALSE(ReadUnselectable(element_));
  // Only the extra parent is released here, as TearDown releases element_.
  parent->Release();
}

TEST_F(BehaviorStyleReaderTest, Tooltips) {
  struct Case {
    const char* variant;
    const char* state;
    bool found;
    const char16_t* title;
  } cases[] = {
      {"", "hover", true, u"state tip"},     // -qor-hover-tip
      {"", "down", true, u"plain tip"},      // falls back to -qor-tip
      {"", "", true, u"plain tip"},          // the default set (kept as no name)
      {"", nullptr, false, u""},             // no state: nothing is read
      {"big", "hover", true, u"big hover"},  // -qor-big-hover-tip
      {"big", "down", false, u""},
  };
  Style(u"-qor-hover-tip", u"state tip");
  Style(u"-qor-tip", u"plain tip");
  Style(u"-qor-big-hover-tip", u"big hover");
  for (const Case& c : cases) {
    // The old title shows that a failed read empties the title instead of keeping it. The last row
    // also shows that a variant without a tip does not fall back to the plain "-qor-tip", which is
    // still set.
    element_->SetText(u"title", u"old");
    const char* state = c.state != nullptr ? c.state : "(none)";
    EXPECT_EQ(ReadTip(element_, c.variant, c.state), c.found) << c.variant << "/" << state;
    EXPECT_EQ(element_->Text(u"title"), c.title) << c.variant << "/" << state;
  }
}

}  // namespace behavior_style_test
