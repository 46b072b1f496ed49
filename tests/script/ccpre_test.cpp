// The conditional compilation pre-processor: each construct, nesting, lines
// kept, error texts, state across blocks.
#include <gtest/gtest.h>
#include <plat/ccpre.h>

#include <string>

using plat::script::CcPreprocessor;

namespace {

// Feeds script text to CcPreprocessor and compares the output or the error text with what is
// expected. Pre widens the input, runs Process and returns either the squeezed output or the
// message after "error: ", so one string comparison covers both outcomes. The last test keeps one
// object across calls to see which state survives. The test of positions calls Process directly,
// because squeezing would lose the offsets.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Output with runs of blanks squeezed to one, so the table shows what remains.
std::string Squeeze(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    // Only spaces are squeezed and trimmed. Line breaks stay, so "//@cc_on\nx" must still come out
    // as a break and x.
    if (c == u' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(static_cast<char>(c));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

std::string Pre(CcPreprocessor& cc, const std::string& text) {
  std::u16string out, error;
  if (!cc.Process(Widen(text), out, error)) return "error: " + Narrow(error);
  return Squeeze(out);
}

TEST(CcPreprocessor, Constructs) {
  // Expressions are evaluated: 1 << 4 | 1 gives 17, and 5 > 3 && 2 gives 2, the right operand
  // rather than true. A negative value is put in parentheses, so 1-@n with -3 does not become
  // 1--3, which script would read as a decrement.
  const std::pair<const char*, const char*> cases[] = {
      {"a = 1;", "a = 1;"},
      {"/*@ x @*/", "/*@ x @*/"},  // before @cc_on: an ordinary comment
      {"@if (1) x @end", "error: Conditional compilation is turned off"},
      {"'@if' + /@x/ + \"@\" // @y", "'@if' + /@x/ + \"@\" // @y"},
      {"@cc_on; x", "; x"},
      {"/*@cc_on x = 1; @*/", "x = 1;"},
      {"//@cc_on\nx", "\nx"},
      {"/*@cc_on @*/ /*@if (1) x=1; @end @*/", "x=1;"},
      {"/*@cc_on @*/ /*@if (0) x=1; @else x=2; @end @*/", "x=2;"},
      {"/*@cc_on @*/ /*@set @v = 3 @*/ x = @v", "x = 3"},
      {"/*@cc_on @*/ /*@cc_on x=1; @*/", "x=1;"},
      {"@cc_on //@if (1)\nx\n//@end", "\nx\n"},
      {"/*@cc_on @*/ /*@ x @*/", "x"},
      {"@cc_on @if (@_jscript) a @else b @end", "a"},
      {"@cc_on @if (@_jscript_version >= 5.8) a @elif (1) b @else c @end", "a"},
      {"@cc_on @if (@_mac) a @elif (@_win32 && !@_mac) b @else c @end", "b"},
      {"@cc_on @if (0) a @elif (0) b @else c @end", "c"},
      {"@cc_on @if (1) @if (0) a @else b @end @else c @end", "b"},
      {"@cc_on @if (0) @if (1) a @end @else c @end", "c"},
      {"@cc_on @set @v = 2 * (3 + 4) x = @v", "x = 14"},
      {"@cc_on @set v = 1 << 4 | 1 x = @v", "x = 17"},
      {"@cc_on x = @undefinedName", "x = NaN"},
      {"@cc_on x = @_jscript_version", "x = 5.8"},
      {"@cc_on @set @n = -3 x = 1-@n", "x = 1-(-3)"},
      {"@cc_on @set @b = 5 > 3 && 2 x = @b", "x = 2"},
      {"@cc_on @set @b = 1 === true x = @b", "x = false"},
      {"@cc_on @if (1) a", "error: Expected '@end'"},
      {"@cc_on @end", "error: Expected '@if'"},
      {"@cc_on @if 1 a @end", "error: Expected '('"},
      {"@cc_on @set @x 1", "error: Expected '='"},
      {"@cc_on @if ((1) a @end", "error: Expected ')'"},
      {"a = b / c; d = e / f", "a = b / c; d = e / f"},
      {"x = a[1] / 2 / @q", "error: Conditional compilation is turned off"},
  };
  for (const auto& [in, expect] : cases) {
    // A fresh object for each row, as an earlier @cc_on would stay in force and break the rows
    // that expect "turned off".
    CcPreprocessor cc;
    EXPECT_EQ(Pre(cc, in), expect) << in;
  }
}

TEST(CcPreprocessor, LinesAndPositionsAreKept) {
  CcPreprocessor cc;
  const std::u16string in = u"@cc_on\n@if (0)\nskipped();\n'a\\nb'\n@else\nkept();\n@end\nlast();";
  std::u16string out, error;
  ASSERT_TRUE(cc.Process(in, out, error));
  EXPECT_EQ(out.size(), in.size());
  size_t lines = 0;
  for (char16_t c : out) lines += c == u'\n';
  // The \\n inside the quotes is a backslash and a letter, not a line break, so the input has
  // seven breaks.
  EXPECT_EQ(lines, 7u);
  EXPECT_EQ(out.find(u"skipped"), std::u16string::npos);
  EXPECT_EQ(out.find(u"kept();"), in.find(u"kept();"));
  EXPECT_EQ(out.find(u"last();"), in.find(u"last();"));
}

TEST(CcPreprocessor, StatePersistsAcrossBlocksAndFailedBlocksChangeNothing) {
  CcPreprocessor cc;
  // The core script header, then a later block testing its variable.
  EXPECT_EQ(Pre(cc, "@cc_on;@set @qorhstype=0;@set @qorhsdebug=1;"), "; ; ;");
  EXPECT_TRUE(cc.On());
  EXPECT_EQ(Pre(cc, "@if (@qorhsdebug) debug(); @end"), "debug();");
  // The block sets the variable to 0 before it fails for want of @end. The next call still takes
  // the debug() branch, which shows that the earlier value 1 survived.
  EXPECT_EQ(Pre(cc, "@set @qorhsdebug = 0; @if (1) x"), "error: Expected '@end'");
  EXPECT_EQ(Pre(cc, "@if (@qorhsdebug) debug(); @else quiet(); @end"), "debug();");
}

}  // namespace
