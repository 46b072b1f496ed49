/*
 * Checks helpers for zero-terminated narrow and wide text: searches, edits in place, heap copies,
 * number formatting and small predicates. Searches return a pointer into the text they were given,
 * so the tests compare it with the start plus an index, or with null. Edits write into the
 * caller's buffer, which is why the tables copy each literal into a larger array first. Functions
 * that allocate return process-heap blocks, which the tests free through HeapText or by hand.
 */
#include "core/text.h"

#include <plat/clock.h>
#include <plat/heap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Frees a returned block at scope end, even when a check fails with ASSERT. It must not be copied,
// since both copies would free the same block.
struct HeapText {
  char* p;
  explicit HeapText(char* t) : p(t) {}
  ~HeapText() {
    if (p) HeapFree(GetProcessHeap(), 0, p);
  }
};

// ---------------------------------------------------------------- searching

TEST(TextSearch, NullSafe) {
  EXPECT_EQ(StrFind(nullptr, "a"), nullptr);
  EXPECT_EQ(StrFindNoCase(nullptr, "a"), nullptr);
  EXPECT_EQ(StrFindChar('a', nullptr, TRUE), nullptr);
  EXPECT_EQ(StrCountChar(nullptr, 'a', TRUE), 0);
  EXPECT_EQ(StrFindCharOutsideQuotes(",", nullptr, TRUE, TRUE), nullptr);
  EXPECT_EQ(StrEnd(nullptr), nullptr);
  EXPECT_EQ(StrFindListItem(nullptr, "a", TRUE), nullptr);
}

TEST(TextSearch, CaseFoldsAsciiOnly) {
  // Indexes used below: W is at 6, the byte 0xC9 at 7, and the letter l at 2, 3 and 9.
  const char* t = "Hello W\xC9rld";
  EXPECT_EQ(StrFindNoCase(t, "WORLD"), nullptr);  // 0xC9 is not folded to 'o'
  EXPECT_EQ(StrFindNoCase(t, "w\xC9R"), t + 6);
  EXPECT_EQ(StrFindNoCase(t, "\xE9"), nullptr);   // no Latin-1 folding
  EXPECT_EQ(StrFindChar('h', t, FALSE), t);
  EXPECT_EQ(StrFindChar('h', t, TRUE), nullptr);
  EXPECT_EQ(StrFindCharNoCase('L', t), t + 2);
  // Occurrences count from 1: the second l is at 3 and the third at 9. Asking for number 0 or for
  // a fourth gives null.
  EXPECT_EQ(StrFindNthChar(t, 'l', 2, TRUE), t + 3);
  EXPECT_EQ(StrFindNthChar(t, 'L', 3, FALSE), t + 9);
  EXPECT_EQ(StrFindNthChar(t, 'l', 4, TRUE), nullptr);
  EXPECT_EQ(StrFindNthChar(t, 'l', 0, TRUE), nullptr);
  EXPECT_EQ(StrCountChar(t, 'L', FALSE), 3);
  EXPECT_TRUE(CharEqual('a', 'A', FALSE));
  EXPECT_FALSE(CharEqual('a', 'A', TRUE));
  EXPECT_EQ(StrFindTextCase(t, "W"), t + 6);
}

TEST(TextSearch, OutsideQuotes) {
  // A match is any one character of set. In the third case the quote at 4 follows a backslash, so
  // the part opened at 1 closes at 7 and the first free comma is at 9.
  struct Case {
    const char* set;
    const char* text;
    BOOL quotes;
    int index;  // -1 for null
  } cases[] = {
      {",", "a\"b,c\"d", TRUE, -1},
      {",", "a\"b,c\"d", FALSE, 3},
      {",", "a\"b\\\",c\"d,e", TRUE, 9},   // escaped quote keeps the quoted part open
      {",;", "x\"a;b\";y", TRUE, 6},
      {"X", "ax", FALSE, -1},
  };
  for (auto& c : cases) {
    char* r = StrFindCharOutsideQuotes(c.set, c.text, TRUE, c.quotes);
    EXPECT_EQ(r ? r - c.text : -1, c.index) << c.text;
  }
  const char* t = "ax";
  // The third argument is the case switch: with FALSE, X finds the x that the last table row
  // missed.
  EXPECT_EQ(StrFindCharOutsideQuotes("X", t, FALSE, FALSE), t + 1);
  const char* u = "\"a,b\",c";
  EXPECT_EQ(StrFindOneCharOutsideQuotes(',', u, TRUE, TRUE), u + 5);
  const char* k = "\"KEY\" Key";
  // With quotes respected the quoted KEY is skipped and the match is at 6; without, it is found at
  // 1.
  EXPECT_EQ(StrFindTextOutsideQuotesNoCase(k, "key", TRUE), k + 6);
  EXPECT_EQ(StrFindTextOutsideQuotesNoCase(k, "key", FALSE), k + 1);
}

TEST(TextSearch, WideOutsideQuotes) {
  // The three commas sit at 2 in single quotes, at 8 in double quotes and at 13 outside both, so
  // the index found tells which quotes were respected. The fourth argument switches double quotes
  // and the fifth single ones.
  const WCHAR* t = u"'a,b' \"c,d\" e,f";
  EXPECT_EQ(WStrFindOneCharOutsideQuotes(TRUE, u',', t, TRUE, TRUE), t + 13);
  EXPECT_EQ(WStrFindOneCharOutsideQuotes(TRUE, u',', t, TRUE, FALSE), t + 2);
  EXPECT_EQ(WStrFindOneCharOutsideQuotes(TRUE, u',', t, FALSE, TRUE), t + 8);
  const WCHAR* d = u"\"it's\",x";  // a single quote inside double quotes is plain
  EXPECT_EQ(WStrFindCharOutsideQuotes(TRUE, u",", d, TRUE, TRUE), d + 6);
  // The first argument is the case switch: FALSE lets E match the e at 12.
  EXPECT_EQ(WStrFindOneCharOutsideQuotes(FALSE, u'E', t, TRUE, TRUE), t + 12);
}

TEST(TextSearch, StdStringOutsideQuotes) {
  EXPECT_EQ(StdStrFindOutsideQuotes(";", "a';'\";\";b"), 7);
  // Returns an index, or -1, instead of a pointer. The backslash at 2 keeps the single-quoted part
  // open past the quote at 3, so the semicolon at 6 is the first one free.
  EXPECT_EQ(StdStrFindOutsideQuotes(";", "'a\\';';b"), 6);
  EXPECT_EQ(StdStrFindOutsideQuotes(";", "'a;b'"), -1);
}

TEST(TextSearch, ListItem) {
  // The result points just past the name, where parameters would follow: in the first row the name
  // covers 6 to 12, giving 13. A comma, semicolon, equals sign, colon or the end of the text
  // closes a name; another letter, as in "deflatex", does not.
  struct Case {
    const char* list;
    const char* name;
    BOOL cs;
    int end;  // -1 null
  } cases[] = {
      {"gzip, deflate;q=1", "deflate", TRUE, 13},
      {"gzip,Deflate", "deflate", FALSE, 12},
      {"gzip,Deflate", "deflate", TRUE, -1},
      {"xdeflate, deflate", "deflate", TRUE, -1},  // only the first occurrence is examined
      {"deflatex", "deflate", TRUE, -1},
      {"a=1", "a", TRUE, 1},
      {"b:2", "b", TRUE, 1},
  };
  for (auto& c : cases) {
    char* r = StrFindListItem(c.list, c.name, c.cs);
    EXPECT_EQ(r ? r - c.list : -1, c.end) << c.list << " / " << c.name;
  }
}

// ---------------------------------------------------------------- in-place edits

TEST(TextEdit, ReplaceAllTerminatesWhenReplacementHoldsFind) {
  char buf[32] = "aaa";
  // The search goes on after the inserted text. If it looked at the new letters again, each "aa"
  // would supply further matches without end.
  EXPECT_EQ(StrReplaceAll(buf, "a", "aa", TRUE), 3);
  EXPECT_STREQ(buf, "aaaaaa");
}

TEST(TextEdit, ReplaceAllTable) {
  // An empty search text, or one equal to its replacement, changes nothing and counts 0. A row may
  // grow, so the buffer below has room to spare.
  struct Case {
    const char* in;
    const char* find;
    const char* repl;
    BOOL cs;
    int count;
    const char* out;
  } cases[] = {
      {"Hello hello", "hello", "bye", FALSE, 2, "bye bye"},
      {"Hello hello", "hello", "bye", TRUE, 1, "Hello bye"},
      {"abc", "b", "", TRUE, 1, "ac"},
      {"abc", "abc", "abc", TRUE, 0, "abc"},
      {"abc", "", "x", TRUE, 0, "abc"},
      {"a\r\nb", "\r\n", "[br]", TRUE, 1, "a[br]b"},
  };
  for (auto& c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    EXPECT_EQ(StrReplaceAll(buf, c.find, c.repl, c.cs), c.count) << c.in;
    EXPECT_STREQ(buf, c.out);
  }
  EXPECT_EQ(StrReplaceAll(nullptr, "a", "b", TRUE), 0);
}

TEST(TextEdit, CharEdits) {
  // Quotes are stripped as a pair even if they differ, but a lone quote stays. Normalizing trims
  // both ends and shortens runs of the same blank, so two spaces and two tabs become one of each.
  // Blanks inside double quotes are kept.
  struct Case {
    const char* in;
    char* (*fn)(char*);
    const char* out;
  } cases[] = {
      {"  a b \t", StrTrim, "a b"},
      {" \"quoted\" ", StrTrimQuotes, "quoted"},
      {"'x\"", StrTrimQuotes, "x"},
      {"\"", StrTrimQuotes, "\""},
      {"a  b   \"c  d\"", StrCollapseBlanks, "a b \"c  d\""},
      {"\t a  \t\tb  \"x  y\"  ", StrNormalizeBlanks, "a \tb \"x  y\""},
      {"a-b_c 9!", StrKeepAlnum, "abc9"},
      {"xabc", StrDeleteFirstChar, "abc"},
      {"", StrDeleteFirstChar, ""},
  };
  for (auto& c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    EXPECT_STREQ(c.fn(buf), c.out) << "[" << c.in << "]";
  }
  char b[32];
  std::strcpy(b, "xxaxbxx");
  EXPECT_STREQ(StrTrimChar(b, 'x'), "axb");
  std::strcpy(b, "a.b.c");
  EXPECT_STREQ(StrReplaceChar('/', b, '.'), "a/b/c");
  // A replacement of 0 removes the character instead of cutting the text short there.
  EXPECT_STREQ(StrReplaceChar(0, b, '/'), "abc");
  std::strcpy(b, "a//b////c");
  EXPECT_STREQ(StrCollapseDoubledChar('/', b), "a/b/c");
  std::strcpy(b, "a,,b,\",,\"");
  // FALSE removes each comma outside quotes, while TRUE keeps one from each run. The commas within
  // quotes survive both.
  EXPECT_STREQ(StrStripCharOutsideQuotes(b, ',', FALSE), "ab\",,\"");
  std::strcpy(b, "a,,b,\",,\"");
  EXPECT_STREQ(StrStripCharOutsideQuotes(b, ',', TRUE), "a,b,\",,\"");
  std::strcpy(b, "world");
  EXPECT_STREQ(StrPrepend("hello ", b), "hello world");
  EXPECT_STREQ(StrPrepend(nullptr, b), "hello world");
  std::strcpy(b, "n=");
  EXPECT_STREQ(StrAppendInt(b, -42), "n=-42");
}

TEST(TextEdit, CopyFirstLineCutsAndKeepsDestinationOnEmpty) {
  char d[8] = "keep";
  StrCopyFirstLine(d, sizeof d, "");
  EXPECT_STREQ(d, "keep");
  StrCopyFirstLine(d, sizeof d, "ab\r\ncd");
  EXPECT_STREQ(d, "ab");
  // The size includes the terminator, so 8 bytes take 7 characters. An empty source, as above,
  // leaves the destination untouched.
  StrCopyFirstLine(d, sizeof d, "0123456789\n");
  EXPECT_STREQ(d, "0123456");
}

TEST(TextEdit, BufferReplaceSpanGrowsAndShrinks) {
  char* t = StrDupEx("hello world", 0);
  LONG len = 11;
  // Replacing 5 characters at offset 6 by 16 gives 11 - 5 + 16 = 22, and the result points behind
  // the inserted text, 6 + 16 = 22. The block may move, so t is passed by address and old pointers
  // into it must not be used.
  char* end = StrBufferReplaceSpan(&t, &len, 6, 5, "wonderful planet", 16);
  ASSERT_NE(end, nullptr);
  EXPECT_STREQ(t, "hello wonderful planet");
  EXPECT_EQ(len, 22);
  EXPECT_EQ(end, t + 22);
  EXPECT_GE(HeapSize(GetProcessHeap(), 0, t), 25u);
  end = StrBufferReplaceSpan(&t, &len, 0, 6, "", 0);
  EXPECT_STREQ(t, "wonderful planet");
  EXPECT_EQ(end, t);
  // The text is 16 long now, and 10 + 20 reaches past it. A refused call leaves t usable, and the
  // test still has to free it.
  EXPECT_EQ(StrBufferReplaceSpan(&t, &len, 10, 20, "x", 1), nullptr) << "span past the end";
  EXPECT_EQ(StrBufferReplaceSpan(&t, &len, -1, 0, "x", 1), nullptr);
  HeapFree(GetProcessHeap(), 0, t);
}

TEST(TextEdit, WideBufferAppendGrowsBy1024) {
  WCHAR* t = nullptr;
  LONG cap = 0, len = 0;
  // Starts from a null buffer with no capacity. Steps of 1024 characters give 2048 for 2000
  // characters and a terminator, and 1999 % 26 is 23, so the last letter is x.
  for (int i = 0; i < 2000; ++i) ASSERT_NE(WStrBufferAppendChar(&cap, &t, &len, static_cast<WCHAR>(u'a' + i % 26)), nullptr);
  EXPECT_EQ(len, 2000);
  EXPECT_EQ(cap, 2048);
  EXPECT_EQ(t[0], u'a');
  EXPECT_EQ(t[1999], static_cast<WCHAR>(u'a' + 1999 % 26));
  EXPECT_EQ(t[2000], 0);
  HeapFree(GetProcessHeap(), 0, t);
}

// ---------------------------------------------------------------- copies

TEST(TextCopy, DupAndFormat) {
  HeapText a(StrDupEx(nullptr, 4));
  EXPECT_STREQ(a.p, "");
  HeapText b(StrDupEx("abc", 5));
  EXPECT_STREQ(b.p, "abc");
  // Three letters, 5 spare bytes and the terminator make 9.
  EXPECT_GE(HeapSize(GetProcessHeap(), 0, b.p), 9u);
  std::strcat(b.p, "defgh");  // the spare room is usable
  EXPECT_STREQ(b.p, "abcdefgh");
  const unsigned char raw[3] = {1, 0, 2};
  void* m = MemDupBytes(raw, 3);
  ASSERT_NE(m, nullptr);
  // The block is 3 bytes longer than asked for, and the byte after the copy is zero. The zero
  // inside raw shows that the copy goes by count and does not stop there.
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, m), 6u);
  EXPECT_EQ(std::memcmp(m, raw, 3), 0);
  EXPECT_EQ(static_cast<unsigned char*>(m)[3], 0);
  HeapFree(GetProcessHeap(), 0, m);
  EXPECT_EQ(MemDupBytes(nullptr, 3), nullptr);
  HeapText f(StrFormatAlloc(2, "%s-%d", "x", 7));
  EXPECT_STREQ(f.p, "x-7");
  WCHAR* w = WStrFormatAlloc(0, u"%s=%d", u"k", 5);
  EXPECT_EQ(std::u16string(w), u"k=5");
  HeapFree(GetProcessHeap(), 0, w);
}

TEST(TextCopy, CopyNTerminatesAtN) {
  char b[6];
  std::memset(b, 'z', sizeof b);
  // The number counts characters without the terminator, which lands in b[5], so the buffer needs
  // one byte more than n. Filling it with z first exposes bytes that were not written.
  StrCopyN(5, b, "abcdefgh");
  EXPECT_STREQ(b, "abcde");
  std::memset(b, 'z', sizeof b);
  StrCopyN(5, b, nullptr);
  for (char c : b) EXPECT_EQ(c, 0);
}

TEST(TextCopy, WideAppendFormatCutsAt4096) {
  std::u16string big(5000, u'x');
  std::u16string buf(6000, u'\0');
  buf[0] = u'>';
  WStrAppendFormat(buf.data(), u"%s", big.c_str());
  // One appended piece holds 4096 characters with its terminator, so 4095 of the 5000 follow the
  // ">" already there. Going through c_str measures up to the first zero, not the 6000 reserved.
  EXPECT_EQ(std::u16string(buf.c_str()).size(), 1u + 4095u);
}

// ---------------------------------------------------------------- formatting

TEST(TextFormat, NumberGroupedAndByteSize) {
  char b[64];
  // The thousands separator is a point, and fractions are rounded: -1234.6 becomes -1.235. A short
  // buffer cuts the text, leaving room for the terminator.
  EXPECT_STREQ(FormatNumberGrouped(1234567, b, sizeof b), "1.234.567");
  EXPECT_STREQ(FormatNumberGrouped(-1234.6, b, sizeof b), "-1.235");
  EXPECT_STREQ(FormatNumberGrouped(12, b, sizeof b), "12");
  char small[4];
  EXPECT_STREQ(FormatNumberGrouped(1234567, small, sizeof small), "1.2");
  // 1536 / 1024 is 1.5. Here the point marks the decimals, unlike in the grouped numbers above.
  EXPECT_STREQ(FormatByteSize(b, 1536), "1.50 KB");
}

// ---------------------------------------------------------------- predicates

TEST(TextPredicates, Small) {
  EXPECT_TRUE(IsEmptyString(nullptr));
  EXPECT_TRUE(IsEmptyString(""));
  EXPECT_FALSE(IsEmptyString("a"));
  EXPECT_FALSE(IsValidHandle(nullptr));
  EXPECT_FALSE(IsValidHandle(INVALID_HANDLE_VALUE));
  // No handle was opened for the value 8: the check looks at the value alone and turns down null
  // and INVALID_HANDLE_VALUE.
  EXPECT_TRUE(IsValidHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(8))));
  EXPECT_FALSE(IsValidSocket(static_cast<uintptr_t>(-1)));
  EXPECT_TRUE(IsValidSocket(3));
  EXPECT_FALSE(IsValidPointerNonNull(nullptr));
  char* block = StrDupEx("x", 0);
  EXPECT_TRUE(IsValidPointerNonNull(block));
  HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace
