// The markup language: tokens of marked-up texts, tag attributes, word
// lists, symbol names and shadow offsets.
#include "ui/skin/markup.h"

#include "core/list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace markup_test {

// Tokens as "t:text" and "g:tag".
std::vector<std::u16string> Tokens(const char16_t* text, char16_t open = u'[', char16_t close = u']') {
  // The caller owns the returned list and has to delete it with LLListDelete.
  LLList* list = MarkupTokenize(text, open, close);
  std::vector<std::u16string> out;
  // A null list and an empty one both come out as an empty vector, which is why the null text
  // below is checked on MarkupTokenize directly.
  if (!list) return out;
  LONG kind = 0;
  // MarkupToken returns null for the first index past the end, which ends the loop, and sets the
  // kind of each token it returns.
  for (LONG i = 0; const WCHAR* t = MarkupToken(list, i, &kind); ++i)
    out.push_back((kind == kMarkupTag ? u"g:" : u"t:") + std::u16string(t));
  // The tokens were copied into strings above, so the list can go before they are returned.
  LLListDelete(list);
  return out;
}

using V = std::vector<std::u16string>;

// Each blank is a token of its own, so two blanks in a row give two. In "[a[b]" the second bracket
// starts the tag anew, and the pending "[a" turns into text.
TEST(Markup, TokenizesTagsWordsAndBlanks) {
  struct Case {
    const char16_t* text;
    V tokens;
  } cases[] = {
      {u"[b]bold  text[/b]", {u"g:b", u"t:bold", u"t: ", u"t: ", u"t:text", u"g:/b"}},
      {u"one\ntwo[br]three", {u"t:onetwo", u"g:br", u"t:three"}},  // line feeds are removed
      {u"a \\[b] c", {u"t:a", u"t: ", u"t:[b]", u"t: ", u"t:c"}},  // the escaped bracket opens no tag
      {u"[font face=\"x\\]y\"]", {u"g:font face=\"x\\]y\""}},       // backslashes stay in tags
      {u"text [unfinished", {u"t:text", u"t: "}},                   // an open tag at the end is dropped
      {u"[ 'c' ]x", {u"g: 'c' ", u"t:x"}},                       // inside the brackets nothing is trimmed
      {u"a]b", {u"t:a]b"}},
      {u"[a[b]", {u"t:[a", u"g:b"}},
      {u"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << std::string(c.text, c.text + 8).size();
  // With angle brackets as the delimiters, square brackets are ordinary characters and "x[y]"
  // stays one word.
  EXPECT_EQ(Tokens(u"<b>x[y]", u'<', u'>'), (V{u"g:b", u"t:x[y]"}));
  EXPECT_EQ(MarkupTokenize(nullptr, u'[', u']'), nullptr);
  // A tag run given whole: blanks, then one quote on each side, then the brackets.
  LLList* list = LLListCreate(nullptr);
  // The order matters: the outer blanks hide the quotes and the quotes hide the brackets, so the
  // run shrinks to "[b]" in quotes, then [b], then b.
  const std::u16string run = u" \"[b]\" ";
  MarkupAddTextRun(run.c_str(), run.size(), list, TRUE);
  LONG kind = 0;
  // Must stop the test on null, since building a string from a null pointer is undefined.
  ASSERT_NE(MarkupToken(list, 0, &kind), nullptr);
  EXPECT_EQ(std::u16string(MarkupToken(list, 0, &kind)), u"b");
  EXPECT_EQ(kind, kMarkupTag);
  LLListDelete(list);
}

TEST(Markup, LongTagsAndManyTokensAreBounded) {
  std::u16string tag = u"[" + std::u16string(kMarkupMaxTag * 3, u'x') + u"]";
  V t = Tokens(tag.c_str());
  // The excess of a long tag is dropped, not carried over into further tokens.
  ASSERT_EQ(t.size(), 1u);
  // The 2 is the "g:" that Tokens puts in front of the tag.
  EXPECT_EQ(t[0].size(), kMarkupMaxTag + 2);
  std::u16string many;
  // Each round adds two tokens, the word and its blank, so the text asks for more than twice the
  // limit.
  for (LONG i = 0; i < kMarkupMaxTokens + 100; ++i) many += u"a ";
  LLList* list = MarkupTokenize(many.c_str(), u'[', u']');
  EXPECT_EQ(LLListCount(list), kMarkupMaxTokens);
  LLListDelete(list);
}

TEST(Markup, AttributesByFormat) {
  // Room for 15 characters and the terminating zero, which is the length the overlong href is cut
  // to.
  WCHAR text[16];
  struct Case {
    const char16_t* tag;
    const char16_t* name;
    LONG found;
    std::u16string value;
  } words[] = {
      {u"font face=Arial size=12", u"face", 1, u"Arial"},
      {u"font face = Arial", u"face", 1, u"Arial"},
      {u"font face=\"DejaVu Sans\" size=3", u"face", 1, u"\"DejaVu Sans\""},  // quotes kept
      {u"font typeface=x face=y", u"face", 1, u"y"},                           // only after a separator
      {u"font,FACE=z", u"face", 1, u"z"},
      {u"font face:x", u"face", 0, u""},
      {u"font face=", u"face", 0, u""},
      {u"link href=aaaaaaaaaaaaaaaaaaaaaaaa", u"href", 1, u"aaaaaaaaaaaaaaa"},  // cut to the buffer
  };
  for (const auto& c : words) {
    text[0] = 0;
    EXPECT_EQ(MarkupGetAttribute(c.name, c.tag, "=%s", text, 16), c.found);
    // On a miss only the return value counts; the buffer is not compared.
    if (c.found) {
      EXPECT_EQ(std::u16string(text), c.value);
    }
  }
  int size = 0;
  // The number ends at the first character that cannot belong to it, so "-12px" reads as -12. The
  // buffer size matters for text only and is 0 here.
  EXPECT_EQ(MarkupGetAttribute(u"size", u"font size=-12px", "=%d", &size, 0), 1);
  EXPECT_EQ(size, -12);
  EXPECT_EQ(MarkupGetAttribute(u"size", u"font size=big", "=%d", &size, 0), 0);
  double d = 0;
  // Unlike in scanf, "%g" stores a double here, so a pointer to a float would be overrun.
  EXPECT_EQ(MarkupGetAttribute(u"angle", u"shadow angle=22.5", "=%g", &d, 0), 1);
  EXPECT_DOUBLE_EQ(d, 22.5);
  // Only the three formats are read; anything else is refused.
  EXPECT_EQ(MarkupGetAttribute(u"size", u"font size=1", "=%n", &size, 0), 0);
  // The format has to match as a whole; beginning with a known one is not enough.
  EXPECT_EQ(MarkupGetAttribute(u"size", u"font size=1", "=%s%s", text, 16), 0);
}

TEST(Markup, WordLists) {
  // Words match whole and without regard to case, between blanks, semicolons or commas. The list
  // "vcenter center" is expected to miss "center", although it also stands there as a word of its
  // own.
  struct Case {
    const char16_t* list;
    const char16_t* word;
    LONG has;
  } cases[] = {{u"left vcenter", u"vcenter", 1}, {u"left;Center", u"center", 1}, {u"vcenter", u"center", 0},
               {u"centered", u"center", 0},      {u"a,right", u"right", 1},     {u"vcenter center", u"center", 0},
               {u"", u"left", 0}};
  for (const Case& c : cases) EXPECT_EQ(MarkupHasWord(c.list, c.word), c.has);
}

TEST(Markup, SymbolNamesAndShadowOffsets) {
  EXPECT_EQ(MarkupSymbolChar(u"check"), u'a');
  EXPECT_EQ(MarkupSymbolChar(u"circle"), u'=');
  // A name in its own right with another character than "circle", so the two spellings are not
  // interchangeable.
  EXPECT_EQ(MarkupSymbolChar(u"cicle"), u'q');
  EXPECT_EQ(MarkupSymbolChar(u"play"), u'4');
  // This name yields its own first letter, with its case kept.
  EXPECT_EQ(MarkupSymbolChar(u"Zed"), u'Z');
  double x = 0, y = 0;
  MarkupShadowOffset(315, 3, &x, &y);
  // Each axis gets the full distance of 3, not 3 * cos 45°, about 2.1. Angles run counterclockwise
  // while y grows downward, so 315° points right and down.
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 3);
  MarkupShadowOffset(90, 2, &x, &y);
  // Compared exactly: a plain 2 * cos 90° in doubles would leave a tiny remainder instead of 0.
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, -2);
}

}  // namespace markup_test
