// The indented definition grammar: its tokens, and the same definition lines
// read by both stores that use it (dictionary texts and class definitions).
#include "startup/deftokens.h"

#include "core/proplist.h"
#include "startup/dict.h"
#include "startup/skiff.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<DefToken> Tokens(const std::string& text, bool acceptBlocks = true) {
  DefTokenizer tokens(text.data(), text.size(), {"import", "language"}, 1024, 64);
  std::vector<DefToken> out;
  DefToken t;
  while (tokens.Next(&t)) {
    if (acceptBlocks && t.kind == DefTokenKind::Value && t.opensBlock) tokens.AcceptBlock(t);
    out.push_back(t);
  }
  return out;
}

TEST(DefTokens, LinesBecomeTokensWithTheirLevels) {
  std::string text =
      "app\r\n"
      "\tname: Demo\n"
      "\n"
      "\t\t%shared%:: v: w\r"
      "-\t:item one\n"
      "  @import  C:\\x.def\n"
      "-@language C:\\pt.def\n"
      "@import\n";  // no argument: a section named so
  auto t = Tokens(text);
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[0].kind, DefTokenKind::Section);
  EXPECT_EQ(t[0].name, "app");
  EXPECT_EQ(t[0].level, 0u);
  EXPECT_EQ(t[1].kind, DefTokenKind::Value);
  EXPECT_EQ(t[1].name, "name");
  EXPECT_EQ(t[1].value, "Demo");
  EXPECT_EQ(t[1].level, 1u);
  EXPECT_EQ(t[1].lineNumber, 2u);
  EXPECT_EQ(t[2].kind, DefTokenKind::Value);  // blank line 3 skipped
  EXPECT_EQ(t[2].lineNumber, 4u);
  EXPECT_EQ(t[2].level, 2u);
  EXPECT_TRUE(t[2].percent);
  EXPECT_EQ(t[2].name, "shared");
  EXPECT_EQ(t[2].value, "v: w");
  EXPECT_EQ(t[3].kind, DefTokenKind::Value);  // "-\t:item one": a disabled value named "-", not an item
  EXPECT_TRUE(t[3].disabled);
  EXPECT_EQ(t[3].name, "-");
  EXPECT_EQ(t[3].value, "item one");
  EXPECT_EQ(t[4].kind, DefTokenKind::Directive);
  EXPECT_EQ(t[4].word, "import");
  EXPECT_EQ(t[4].arg, "C:\\x.def");
  EXPECT_EQ(t[4].indent, 2u);
  EXPECT_EQ(t[4].level, 0u);  // spaces are no levels
  EXPECT_EQ(t[5].kind, DefTokenKind::Directive);
  EXPECT_TRUE(t[5].disabled);
  EXPECT_EQ(t[5].word, "language");
  EXPECT_EQ(t[6].kind, DefTokenKind::Section);
  EXPECT_EQ(t[6].name, "@import");
}

TEST(DefTokens, BlocksCollectTheirLinesUntilTheirEnd) {
  std::string text =
      "\tscript: #begin\n"
      "\t\tif (a) {\n"
      "\tend other\n"
      "   x: 1\n"
      "\t#END x\n"  // "end" is lowercase; the name is compared in any case
      "\t#end Script\n"
      "after: 2\n";
  auto t = Tokens(text);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].opensBlock);
  EXPECT_EQ(t[1].kind, DefTokenKind::Block);
  EXPECT_EQ(t[1].name, "script");
  EXPECT_EQ(t[1].level, 1u);
  EXPECT_EQ(t[1].lineNumber, 6u);
  // The opening line's indentation (one tab) comes off every line.
  EXPECT_EQ(t[1].block, "\tif (a) {\r\nend other\r\n  x: 1\r\n#END x\r\n");
  EXPECT_EQ(t[2].name, "after");

  // A block the reader does not take leaves its lines as ordinary lines.
  auto plain = Tokens(text, false);
  ASSERT_EQ(plain.size(), 7u);
  EXPECT_EQ(plain[1].kind, DefTokenKind::Section);

  // The block text stops growing at its limit; an unclosed block stays open.
  std::string big = "b: #begin\n" + std::string(100, 'x') + "\n" + std::string(10, 'y') + "\n#end b\n";
  auto cut = Tokens(big);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].block, std::string(100, 'x') + "\r\n");
  DefTokenizer open("-x: #begin\nline\n", 16, {}, 1024, 1024);
  DefToken d;
  ASSERT_TRUE(open.Next(&d));
  open.AcceptBlock(d);
  EXPECT_FALSE(open.Next(&d));
  EXPECT_TRUE(open.InBlock());
  EXPECT_EQ(open.BlockName(), "x");
}

// The same definition lines read as a dictionary text and as the body of a
// class (one tab deeper, under "@define"): both stores hold the same values.
class BothStores : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDefinitionState();
    ResetSkinClasses();
  }
  void TearDown() override {
    ResetSkinClasses();
    ResetDefinitionState();
  }
};

TEST_F(BothStores, SameLinesSameValues) {
  struct Case {
    const char* lines;
    std::vector<std::pair<const char*, const char*>> values;  // key, value; null value: absent
  } cases[] = {
      {"app\n\tname: Demo\n\twindow\n\t\twidth: 640\nother: 1\n",
       {{"app", ""}, {"app.name", "Demo"}, {"app.window.width", "640"}, {"other", "1"}}},
      {"-hidden: 1\nshown: 2\n-sec\n\tx: 3\nsec2\n\t-y: 4\n",
       {{"hidden", nullptr}, {"-hidden", nullptr}, {"shown", "2"}, {"-sec.x", nullptr}, {"sec2.y", nullptr},
        {"sec2.-y", nullptr}}},
      {"text: #begin\nline one\n\tline two\n  x: y\n#end text\nafter: x\n",
       {{"text", "line one\r\n\tline two\r\n  x: y\r\n"}, {"x", nullptr}, {"after", "x"}}},
      {"-off: #begin\nnot: stored\n- end off\non: 1\n",
       {{"off", nullptr}, {"-off", nullptr}, {"not", nullptr}, {"on", "1"}}},
      {"list\n\t:first\n\t: second\n", {{"list.00000001", "first"}, {"list.00000002", " second"}}},
      {"%shared%: v\nurl:: http://x/y\n", {{"shared", "v"}, {"url", "http://x/y"}}},
      {"-@import C:\\nowhere\\x.def\nk: 1\n", {{"k", "1"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string lines = c.lines;
    LLListHolder* dict = NewDefinitionStore();
    ASSERT_TRUE(DefParseText(lines.data(), lines.size(), "C:\\nowhere\\t.def", dict, FALSE, kDefParseNoFiles))
        << lines;
    // The class text: a "@define" line, then every line one tab deeper.
    std::string name = "#both" + std::to_string(++n);
    std::string classText = "@define " + name + " as public\n";
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      classText += "\t" + lines.substr(start, end - start + 1);
      start = end + 1;
    }
    ASSERT_EQ(1, ParseSkiffClasses(nullptr, classText.c_str(), static_cast<DWORD>(classText.size()), nullptr))
        << classText;
    SkinClassHandle h;
    FindSkinClass(name.c_str(), &h, nullptr);
    ASSERT_TRUE(h.HasObject()) << name;
    for (const auto& [key, value] : c.values) {
      LONG inDict = 0, inClass = 0;
      void* d = PropListGetValue(dict, nullptr, key, nullptr, &inDict);
      void* k = PropListGetValue(h->store, "#class", key, nullptr, &inClass);
      if (!value) {
        EXPECT_FALSE(inDict) << lines << key;
        EXPECT_FALSE(inClass) << lines << key;
        continue;
      }
      ASSERT_TRUE(inDict) << lines << key;
      ASSERT_TRUE(inClass) << lines << key;
      EXPECT_STREQ(static_cast<const char*>(d), value) << lines << key;
      EXPECT_STREQ(static_cast<const char*>(k), value) << lines << key;
    }
    ReleaseDefinitionStore(dict);
  }
}

}  // namespace
