/*
 * Checks variable expansion, string table tokens, field and call extraction, and wildcard
 * matching, all on plain char texts. Expansion reads the global variable list, which the fixture's
 * tests fill through Add and which TearDown empties again. Expansion may move the text to another
 * heap block, so the tests carry on with the returned pointer. The extraction tests work on local
 * arrays, where found parts can be cut out in place, and the wildcard tests also check that a
 * pattern is never written to.
 */
#include "core/vars.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/text.h"

#include <plat/heap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

// Fills the global variable list for one test and empties it afterwards.
class VariablesTest : public ::testing::Test {
 protected:
  void TearDown() override { LLListClear(GlobalVariableList(), TRUE); }
  // The large position appends the entry. Order matters, because variables are applied in list
  // order and a later one sees the output of an earlier one.
  static void Add(const char* name, const char* value, DWORD extra = 0) {
    ASSERT_NE(LLListInsertString(GlobalVariableList(), name, 0x7FFFFFFF, StrDupEx(value, 0), nullptr,
                                 LLITEM_PARAM_HEAP | extra),
              nullptr);
  }
  static char* Heap(const char* s) { return StrDupEx(s, 0); }
};

TEST_F(VariablesTest, PlainDoubledAndHashForms) {
  Add("!%appdir%", "C:\\Apps\\My App");
  // Covers three forms: %x% inserts the value, %%x%% inserts it with its backslashes doubled, and
  // #%x% inserts it in lower case.
  char* t = Heap("path=%appdir%; js='%%appdir%%'; low=#%appdir%");
  LONG len = static_cast<LONG>(std::strlen(t)), growth = 0;
  t = ExpandVariables(nullptr, t, &len, &growth, kExpandGrow);
  EXPECT_STREQ(t, "path=C:\\Apps\\My App; js='C:\\\\Apps\\\\My App'; low=c:\\apps\\my app");
  EXPECT_EQ(len, static_cast<LONG>(std::strlen(t)));
  // The value has 14 characters and is inserted three times. The two backslashes added by the
  // doubled form are not counted in growth, though they do count in len.
  EXPECT_EQ(growth, 3 * 14);
  HeapFree(GetProcessHeap(), 0, t);
}

TEST_F(VariablesTest, MeasureModeChangesNothing) {
  Add("%v%", "12345");
  Add("%w%", "a\\b");
  char* t = Heap("[%v%][%%w%%][#%v%]");
  const std::string before(t);
  LONG len = static_cast<LONG>(before.size()), growth = 0;
  char* r = ExpandVariables(nullptr, t, &len, &growth, kExpandMeasure);
  EXPECT_EQ(r, t);
  EXPECT_EQ(std::string(t), before);
  // [12345][a\\b][12345]
  EXPECT_EQ(len, 20);
  EXPECT_EQ(growth, 5 + 3 + 5);
  // len comes in as 20 from the measuring call while the text itself is still 18 long. It is 20
  // again afterwards, so the growth is not added twice.
  r = ExpandVariables(nullptr, t, &len, &growth, kExpandGrow);
  EXPECT_STREQ(r, "[12345][a\\\\b][12345]");
  EXPECT_EQ(len, 20);
  HeapFree(GetProcessHeap(), 0, r);
}

TEST_F(VariablesTest, SelectedFlagAndOrder) {
  Add("%a%", "%b%");  // applied first, so its output is expanded by %b% next
  Add("%b%", "B", kVariableSelected);
  char* t = Heap("%a%/%b%");
  // With kExpandSelected only the flagged %b% is applied and %a% stays. The call below applies
  // both, so %a% turns into %b% and then into B.
  t = ExpandVariables(nullptr, t, nullptr, nullptr, kExpandGrow | kExpandSelected);
  EXPECT_STREQ(t, "%a%/B");
  t = ExpandVariables(nullptr, t, nullptr, nullptr, kExpandGrow);
  EXPECT_STREQ(t, "B/B");
  HeapFree(GetProcessHeap(), 0, t);
}

TEST_F(VariablesTest, TextFormAppliesEveryVariable) {
  Add("%name%", "Demo App");
  Add("%v%", "a\\b");
  EXPECT_EQ(ExpandVariablesText("%name% - %%v%% #%name%"), "Demo App - a\\\\b demo app");
  EXPECT_EQ(ExpandVariablesText("no variables"), "no variables");
  EXPECT_EQ(ExpandVariablesText(""), "");
}

TEST_F(VariablesTest, GrowShrinksAfterLargeInsert) {
  std::string big(3000, 'x');
  Add("%big%", big.c_str());
  char* t = Heap("<%big%>");
  LONG growth = 0;
  t = ExpandVariables(nullptr, t, nullptr, &growth, kExpandGrow);
  EXPECT_EQ(std::string(t), "<" + big + ">");
  EXPECT_EQ(growth, 3000);
  // 3002 characters and 3 more bytes. The exact size shows that room reserved while growing is
  // given back.
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, t), big.size() + 2 + 3);
  HeapFree(GetProcessHeap(), 0, t);
}

TEST_F(VariablesTest, WithoutGrowNeverPassesTheHeapBlock) {
  Add("%v%", "a long value that does not fit");
  char* t = Heap("%v%");  // a block of 5 bytes
  SIZE_T cap = HeapSize(GetProcessHeap(), 0, t);
  t = ExpandVariables(nullptr, t, nullptr, nullptr, 0);
  // The value is cut to what the block holds: 5 bytes keep the four characters "a lo" and the
  // terminator.
  EXPECT_EQ(std::strlen(t), cap - 1);
  EXPECT_EQ(std::string(t), std::string("a long value that does not fit").substr(0, cap - 1));
  HeapFree(GetProcessHeap(), 0, t);
}

TEST_F(VariablesTest, EmptyAndNullTextsUnchanged) {
  Add("%v%", "x");
  EXPECT_EQ(ExpandVariables(nullptr, nullptr, nullptr, nullptr, kExpandGrow), nullptr);
  // A stack array passed with kExpandGrow: an empty text has to be returned before the function
  // tries to resize its block.
  char empty[1] = "";
  EXPECT_EQ(ExpandVariables(nullptr, empty, nullptr, nullptr, kExpandGrow), empty);
}

TEST(ReplaceVariable, InPlaceForms) {
  char t[64] = "#%N% and %%N%% and %N%";
  // len goes in as 0 and comes back as the true length, 20. growth is 3 * 3: the value has three
  // characters, and the backslash put before the quote is not counted.
  LONG len = 0, growth = 0;
  ReplaceVariable(&len, t, "!%N%", "A\"B", &growth, 0);
  EXPECT_STREQ(t, "a\"b and A\\\"B and A\"B");
  EXPECT_EQ(len, static_cast<LONG>(std::strlen(t)));
  EXPECT_EQ(growth, 9);
}

// ---------------------------------------------------------------- string table

std::map<std::string, std::string>* g_table = nullptr;

// A plain function pointer, so the table is reached through g_table. A hit returns a new heap
// copy, and an unknown key returns null, which leaves its token in the text.
char* Lookup(const char* key) {
  auto it = g_table->find(key);
  return it == g_table->end() ? nullptr : StrDupEx(it->second.c_str(), 0);
}

TEST(StringTable, TokensReplaced) {
  // The value of "loop" is its own token. Inserted text must not be scanned again, or the
  // expansion would never end.
  std::map<std::string, std::string> table{{"hello", "Ol\xC3\xA1"}, {"empty", ""}, {"loop", "%[[loop]]%"}};
  g_table = &table;
  SetStringTableLookup(Lookup);
  char* t = StrDupEx("a %[[hello]]% b %[d[hello]]% c %[[missing]]% d %[x[hello]]% e %[[empty]]%|%[[loop]]%", 0);
  LONG len = static_cast<LONG>(std::strlen(t));
  ExpandStringTableTokens(&t, &len, FALSE);
  // An unknown key and the unknown prefix x stay as they were, the prefix d works like the plain
  // form, and an empty value removes its token.
  EXPECT_STREQ(t, "a Ol\xC3\xA1 b Ol\xC3\xA1 c %[[missing]]% d %[x[hello]]% e |%[[loop]]%");
  EXPECT_EQ(len, static_cast<LONG>(std::strlen(t)));
  HeapFree(GetProcessHeap(), 0, t);

  t = StrDupEx("%[$[hello]]%", 0);
  ExpandStringTableTokens(&t, nullptr, TRUE);
  // The two UTF-8 bytes C3 A1 come out as the single ANSI byte E1.
  EXPECT_STREQ(t, "Ol\xE1");
  HeapFree(GetProcessHeap(), 0, t);

  // Also stops later calls from reaching the local table after this test has returned.
  SetStringTableLookup(nullptr);
  t = StrDupEx("%[[hello]]%", 0);
  EXPECT_TRUE(ExpandStringTableTokens(&t, nullptr, FALSE));
  EXPECT_STREQ(t, "%[[hello]]%");
  HeapFree(GetProcessHeap(), 0, t);
}

// ---------------------------------------------------------------- field extraction

TEST(ExtractField, SipParameterWithRemoval) {
  char t[] = "tag=abc;to-tag=xyz;foo=1";
  char v[32];
  DWORD found = 0;
  // A leading ^ inverts a set: the skip passes over blanks and '=', and the value runs up to the
  // next ';'. 22 is 16 + 4 + 2, where 2 removes the field together with its ';' and 4 asks for a
  // name that stands alone. The result points to where the field was, offset 8.
  char* pos = StrExtractField(t, "to-tag", v, sizeof v, "^ \t=", "^;", 22, &found);
  EXPECT_STREQ(v, "xyz");
  EXPECT_EQ(found, 1u);
  EXPECT_STREQ(t, "tag=abc;foo=1");
  EXPECT_EQ(pos, t + 8);
}

TEST(ExtractField, WithoutRemovalTextUnchanged) {
  char t[] = "tag=abc; to-tag = xyz;foo=1";
  char v[32];
  DWORD found = 0;
  // 0x14 is the same set of flags without 2, so the text stays whole.
  char* pos = StrExtractField(t, "to-tag", v, sizeof v, "^ \t=", "^;", 0x14, &found);
  EXPECT_STREQ(v, "xyz");
  EXPECT_STREQ(t, "tag=abc; to-tag = xyz;foo=1");
  EXPECT_EQ(pos, t + 22);  // after the ';' that ends the value
}

TEST(ExtractField, AloneSkipsPartialNames) {
  char t[] = "to-tag=1;tag=2";
  char v[8];
  // "tag" first appears inside "to-tag". With flag 4 the '-' counts as part of a name, so that
  // match is passed over.
  StrExtractField(t, "tag", v, sizeof v, "^=", "^;", 4, nullptr);
  EXPECT_STREQ(v, "2");
  StrExtractField(t, "tag", v, sizeof v, "^=", "^;", 0, nullptr);
  EXPECT_STREQ(v, "1") << "without flag 4 the first match counts";
}

TEST(ExtractField, LastValueRemovesPrecedingEnd) {
  char t[] = "a=1;tag=2";
  char v[8];
  // The last field has no ';' after it, so the one before it is removed instead. Otherwise the
  // text would end in a stray separator.
  char* pos = StrExtractField(t, "tag", v, sizeof v, "^=", "^;", 2 | 4 | 0x10, nullptr);
  EXPECT_STREQ(v, "2");
  EXPECT_STREQ(t, "a=1");
  EXPECT_EQ(pos, t + 3);
}

TEST(ExtractField, QuotesAndSetsAndCuts) {
  char t[] = "name=\"a;b\";rest";
  char v[16];
  // Flag 8 lets quotes protect the ';' inside them, and the quotes stay in the value. The name
  // matches in any case until flag 1 is added.
  StrExtractField(t, "NAME", v, sizeof v, "^=", "^;", 8, nullptr);
  EXPECT_STREQ(v, "\"a;b\"");
  StrExtractField(t, "NAME", v, sizeof v, "^=", "^;", 8 | 1, nullptr);
  EXPECT_STREQ(v, "") << "case-sensitive name not found";
  char d[] = "   12345abc";
  // Starts at 7 so that the check for 1 proves it was written.
  DWORD found = 7;
  StrExtractField(d, nullptr, v, sizeof v, "0123456789", "0123456789", 0, &found);
  EXPECT_STREQ(v, "12345");  // skip stops at a digit, value runs over digits
  EXPECT_EQ(found, 1u);
  char small[4];
  char l[] = "k=abcdefgh";
  // Without a value set the value runs to the end of the text. It is cut to three characters so
  // that the terminator fits.
  StrExtractField(l, "k", small, sizeof small, "^=", nullptr, 0, nullptr);
  EXPECT_STREQ(small, "abc");
  char n[] = "abc";
  EXPECT_EQ(StrExtractField(n, "zz", v, sizeof v, nullptr, nullptr, 0, &found), n);
  EXPECT_EQ(found, 0u);
}

TEST(ExtractCalls, RemovesEveryCall) {
  char t[] = "run log(C:\\a b.log) x log( \"q)\" ) y log(z";
  char out[64] = "";
  // A ')' inside quotes does not end the call. The arguments are trimmed and joined with one
  // space, and the unclosed "log(z" stays in the text.
  EXPECT_TRUE(ExtractCallArguments(t, "log", out, sizeof out));
  EXPECT_STREQ(out, "C:\\a b.log \"q)\"");
  EXPECT_STREQ(t, "run  x  y log(z");
  char none[] = "nothing here";
  char out2[8] = "";
  EXPECT_FALSE(ExtractCallArguments(none, "log", out2, sizeof out2));
  char cut[] = "a(123456789)";
  EXPECT_TRUE(ExtractCallArguments(cut, "a", out2, sizeof out2));
  EXPECT_STREQ(out2, "1234567");
}

// ---------------------------------------------------------------- wildcards

TEST(Wildcards, Match) {
  // Flag 1 makes the match case-sensitive. Flag 2 lets the text hold wildcards too, so "ab*"
  // matches the pattern "abc".
  struct Case {
    const char* pattern;
    const char* text;
    DWORD flags;
    BOOL match;
  } cases[] = {
      {"*.txt", "notes.TXT", 0, TRUE},
      {"*.txt", "notes.TXT", 1, FALSE},
      {"a***b", "axxb", 0, TRUE},
      {"?", "", 0, FALSE},
      {"?", "x", 0, TRUE},
      {"*", "", 0, TRUE},
      {"a*b*c", "abbbc", 0, TRUE},
      {"a*b*c", "abbb", 0, FALSE},
      {"*?", "ab", 0, TRUE},
      {"*x?", "axbxc", 0, TRUE},
      {"abc", "ab*", 2, TRUE},
      {"abc", "a?c", 2, TRUE},
      {"abc", "a?d", 2, FALSE},
      {"abc", "a?c", 0, FALSE},
  };
  for (auto& c : cases) {
    // Starts at -1 to prove that a failed match writes it as well: 0 then, and the full text
    // length on success.
    LONG matched = -1;
    EXPECT_EQ(WildcardMatch(c.pattern, c.text, c.flags, &matched), c.match) << c.pattern << " / " << c.text;
    EXPECT_EQ(matched, c.match ? static_cast<LONG>(std::strlen(c.text)) : 0);
  }
}

TEST(Wildcards, PatternIsNeverWritten) {
  const char pattern[] = "a**b";  // read-only storage would fault on a write
  char copy[8];
  // In a writable copy, a change made by the matcher would show up in the comparison below.
  std::strcpy(copy, pattern);
  EXPECT_TRUE(WildcardMatch(copy, "ab", 0, nullptr));
  EXPECT_STREQ(copy, "a**b");
  EXPECT_TRUE(WildcardMatch("x***y", "xzzy", 0, nullptr));  // a literal in read-only storage
}

TEST(Wildcards, ListInclusionAndExclusion) {
  // A leading '-' excludes. A name that matches no entry is selected if the list has an exclusion
  // and refused if it has only inclusions: "a.bin" passes "*.txt, -*.log" but not "*.txt". Quotes
  // keep a comma inside one entry.
  struct Case {
    const char* list;
    const char* name;
    BOOL selected;
  } cases[] = {
      {nullptr, "a.txt", TRUE},
      {"", "a.txt", TRUE},
      {"*", "a.txt", TRUE},
      {"*.txt, -*.log", "a.txt", TRUE},
      {"*.txt, -*.log", "a.log", FALSE},
      {"*.txt, -*.log", "a.bin", TRUE},
      {"*.txt", "a.bin", FALSE},
      {"-*.log", "a.txt", TRUE},
      {" \"a,b*\" , x", "a,bc", TRUE},
      {"'*.txt'", "q.txt", TRUE},
  };
  // A null char pointer must not be streamed, so the message prints "null" for it.
  for (auto& c : cases) EXPECT_EQ(MatchWildcardList(c.list, c.name, 0), c.selected) << (c.list ? c.list : "null") << " " << c.name;
}

}  // namespace
