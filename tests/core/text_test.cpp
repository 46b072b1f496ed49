#include "core/text.h"

#include <plat/clock.h>
#include <plat/heap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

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
  const char* t = "Hello W\xC9rld";
  EXPECT_EQ(StrFindNoCase(t, "WORLD"), nullptr);  // 0xC9 is not folded to 'o'
  EXPECT_EQ(StrFindNoCase(t, "w\xC9R"), t + 6);
  EXPECT_EQ(StrFindNoCase(t, "\xE9"), nullptr);   // no Latin-1 folding
  EXPECT_EQ(StrFindChar('h', t, FALSE), t);
  EXPECT_EQ(StrFindChar('h', t, TRUE), nullptr);
  EXPECT_EQ(StrFindCharNoCase('L', t), t + 2);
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
  EXPECT_EQ(StrFindCharOutsideQuotes("X", t, FALSE, FALSE), t + 1);
  const char* u = "\"a,b\",c";
  EXPECT_EQ(StrFindOneCharOutsideQuotes(',', u, TRUE, TRUE), u + 5);
  const char* k = "\"KEY\" Key";
  EXPECT_EQ(StrFindTextOutsideQuotesNoCase(k, "key", TRUE), k + 6);
  EXPECT_EQ(StrFindTextOutsideQuotesNoCase(k, "key", FALSE), k + 1);
}

TEST(TextSearch, WideOutsideQuotes) {
  const WCHAR* t = u"'a,b' \"c,d\" e,f";
  EXPECT_EQ(WStrFindOneCharOutsideQuotes(TRUE, u',', t, TRUE, TRUE), t + 13);
  EXPECT_EQ(WStrFindOneCharOutsideQuotes(TRUE, u',', t, TRUE, FALSE), t + 2);
  EXPECT_EQ(WStrFindOneCharOutsideQuotes(TRUE, u',', t, FALSE, TRUE), t + 8);
  const WCHAR* d = u"\"it's\",x";  // a single quote inside double quotes is plain
  EXPECT_EQ(WStrFindCharOutsideQuotes(TRUE, u",", d, TRUE, TRUE), d + 6);
  EXPECT_EQ(WStrFindOneCharOutsideQuotes(FALSE, u'E', t, TRUE, TRUE), t + 12);
}

TEST(TextSearch, StdStringOutsideQuotes) {
  EXPECT_EQ(StdStrFindOutsideQuotes(";", "a';'\";\";b"), 7);
  EXPECT_EQ(StdStrFindOutsideQuotes(";", "'a\\';';b"), 6);
  EXPECT_EQ(StdStrFindOutsideQuotes(";", "'a;b'"), -1);
}

TEST(TextSearch, ListItem) {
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
  EXPECT_EQ(StrReplaceAll(buf, "a", "aa", TRUE), 3);
  EXPECT_STREQ(buf, "aaaaaa");
}

TEST(TextEdit, ReplaceAllTable) {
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
  EXPECT_STREQ(StrReplaceChar(0, b, '/'), "abc");
  std::strcpy(b, "a//b////c");
  EXPECT_STREQ(StrCollapseDoubledChar('/', b), "a/b/c");
  std::strcpy(b, "a,,b,\",,\"");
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
  StrCopyFirstLine(d, sizeof d, "0123456789\n");
  EXPECT_STREQ(d, "0123456");
}

TEST(TextEdit, BufferReplaceSpanGrowsAndShrinks) {
  char* t = StrDupEx("hello world", 0);
  LONG len = 11;
  char* end = StrBufferReplaceSpan(&t, &len, 6, 5, "wonderful planet", 16);
  ASSERT_NE(end, nullptr);
  EXPECT_STREQ(t, "hello wonderful planet");
  EXPECT_EQ(len, 22);
  EXPECT_EQ(end, t + 22);
  EXPECT_GE(HeapSize(GetProcessHeap(), 0, t), 25u);
  end = StrBufferReplaceSpan(&t, &len, 0, 6, "", 0);
  EXPECT_STREQ(t, "wonderful planet");
  EXPECT_EQ(end, t);
  EXPECT_EQ(StrBufferReplaceSpan(&t, &len, 10, 20, "x", 1), nullptr) << "span past the end";
  EXPECT_EQ(StrBufferReplaceSpan(&t, &len, -1, 0, "x", 1), nullptr);
  HeapFree(GetProcessHeap(), 0, t);
}

TEST(TextEdit, WideBufferAppendGrowsBy1024) {
  WCHAR* t = nullptr;
  LONG cap = 0, len = 0;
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
  EXPECT_GE(HeapSize(GetProcessHeap(), 0, b.p), 9u);
  std::strcat(b.p, "defgh");  // the spare room is usable
  EXPECT_STREQ(b.p, "abcdefgh");
  const unsigned char raw[3] = {1, 0, 2};
  void* m = MemDupBytes(raw, 3);
  ASSERT_NE(m, nullptr);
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
  EXPECT_EQ(std::u16string(buf.c_str()).size(), 1u + 4095u);
}

// ---------------------------------------------------------------- parsing

TEST(TextParse, IPv4) {
  struct Case {
    const char* text;
    DWORD address;
    BOOL isText;
  } cases[] = {
      {"192.168.1.10", 0x0A01A8C0u, TRUE},
      {"0.0.0.0", 0, TRUE},
      {"255.255.255.255", 0xFFFFFFFFu, TRUE},
      {"1.2.3.256", 0, FALSE},
      {"1.2.3", 0, FALSE},
      {"1..2.3", 0, FALSE},
      {"01.2.3.4", 0x04030201u, TRUE},
      {"1.2.3.4.5", 0x04030201u, FALSE},
      {"1.2.3.0004", 0x04030201u, FALSE},
      {"a.b.c.d", 0, FALSE},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ParseIPv4Address(c.text), c.address) << c.text;
    EXPECT_EQ(IsIPv4Text(c.text), c.isText) << c.text;
  }
  std::string longText(5000, '1');
  EXPECT_EQ(ParseIPv4Address(longText.c_str()), 0u);
  char b[16];
  EXPECT_STREQ(IPToString(0x0A01A8C0u, b), "192.168.1.10");
  EXPECT_STREQ(IPToString(0xFFFFFFFFu, b), "255.255.255.255");
}

TEST(TextParse, Color) {
  struct Case {
    const char* text;
    BOOL options;
    DWORD argb;
  } cases[] = {
      {"#FF8000", FALSE, 0xFFFF8000u},
      {"0x80112233", FALSE, 0x80112233u},
      {"#80112233", FALSE, 0x80112233u},
      {"blue", FALSE, 0xFF0000BBu},
      {"BLUE", FALSE, 0xFF0000BBu},
      {"Transparent", FALSE, 0},
      {"blue a128", TRUE, 0},  // a name with options is no name
      {"purple", FALSE, 0},
      {"#ab", FALSE, 0},
      {"#abcd", FALSE, 0},
      {"#FF8000 a0x80", TRUE, 0x80FF8000u},
      {"#FF8000 a128", FALSE, 0xFFFF8000u},
      {"#102030 g", TRUE, 0xFF232323u},
      {"#808080 l100", TRUE, 0xFFFFFFFFu},
      {"#808080 l-100", TRUE, 0xFF000000u},
      {"", FALSE, 0},
  };
  for (auto& c : cases) EXPECT_EQ(ParseColor(c.text, c.options), c.argb) << c.text;
  EXPECT_EQ(ParseColor(nullptr, TRUE), 0u);
}

TEST(TextParse, ColorLightnessKeepsAlphaAndHue) {
  DWORD red = 0x80FF0000u;
  EXPECT_EQ(ColorAdjustLightness(red, 0), red);
  DWORD lighter = ColorAdjustLightness(red, 25);
  EXPECT_EQ(lighter, 0x80FF8080u);
  EXPECT_EQ(ColorToGray(0x12102030u), 0x12232323u);
}

TEST(TextParse, TimeOfDay) {
  struct Case {
    const char* text;
    BOOL ok;
    WORD h, m, s, ms;
  } cases[] = {
      {"12:34:56", TRUE, 12, 34, 56, 0},
      {"\"08:05\"", TRUE, 8, 5, 0, 0},
      {"23:59:60:999", TRUE, 23, 59, 60, 999},
      {"24:00", FALSE, 0, 0, 0, 0},
      {"10:61", FALSE, 0, 0, 0, 0},
      {"1:2:3:1000", FALSE, 0, 0, 0, 0},
      {"noon", TRUE, 0, 0, 0, 0},
      {"", TRUE, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    SYSTEMTIME t;
    std::memset(&t, 0x55, sizeof t);
    EXPECT_EQ(ParseTimeOfDay(&t, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t.wHour, c.h) << c.text;
      EXPECT_EQ(t.wMinute, c.m);
      EXPECT_EQ(t.wSecond, c.s);
      EXPECT_EQ(t.wMilliseconds, c.ms);
    }
  }
}

TEST(TextParse, SizeOrPercent) {
  EXPECT_EQ(ParseSizeOrPercent("50%", 300), 150);
  EXPECT_EQ(ParseSizeOrPercent("120", 300), 120);
  EXPECT_EQ(ParseSizeOrPercent("50%", 0), 0);
  EXPECT_EQ(ParseSizeOrPercent(nullptr, 300), 0);
}

TEST(TextParse, DayOfWeek) {
  struct Case {
    int m, y, d, dow;
  } cases[] = {
      {1, 2024, 1, 1},   // Monday
      {2, 2012, 12, 0},  // Sunday
      {2, 2024, 29, 4},  // Thursday
      {12, 1999, 31, 5}, // Friday
      {3, 2000, 1, 3},   // Wednesday
      {7, 1969, 20, 0},  // Sunday
  };
  for (auto& c : cases) EXPECT_EQ(DayOfWeek(c.m, c.y, c.d), c.dow) << c.m << "/" << c.d << "/" << c.y;
}

// ---------------------------------------------------------------- formatting

TEST(TextFormat, Duration) {
  struct Case {
    int seconds;
    const char* text;
  } cases[] = {
      {3661, "01 hr 01 min 01 seg"}, {3600, "01 hr"},        {3660, "01 hr 01 min"},
      {3601, "01 hr 01 seg"},        {61, "01 min 01 seg"},  {120, "02 min"},
      {5, "05 seg"},                 {0x7FFFFFFF, "596523 hr 14 min 07 seg"},
  };
  for (auto& c : cases) {
    char b[32] = "";
    EXPECT_TRUE(FormatDuration(c.seconds, b));
    EXPECT_STREQ(b, c.text);
  }
  char b[32] = "";
  EXPECT_FALSE(FormatDuration(0, b));
  std::strcpy(b, "old");
  EXPECT_TRUE(FormatDuration(0, b));
  EXPECT_STREQ(b, "old");
}

TEST(TextFormat, FileTime) {
  char b[20];
  SYSTEMTIME st{2024, 3, 0, 5, 14, 7, 9, 0};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  EXPECT_STREQ(FormatFileTime(FALSE, &ft, b), "03/05/2024 14:07:09");
  FILETIME zero{0, 5};
  EXPECT_STREQ(FormatFileTime(FALSE, &zero, b), "00/00/0000 00:00:00");
  FILETIME y1800{0xD6534000u, 0x00DF1A8Cu};
  EXPECT_STREQ(FormatFileTime(FALSE, &y1800, b), "00/00/0000 00:00:00");
  FILETIME half1800{0x12345678u, 0x00DF1A8Cu};
  EXPECT_STREQ(FormatFileTime(FALSE, &half1800, b), "00/00/0000 00:00:00");
}

TEST(TextFormat, NumberGroupedAndByteSize) {
  char b[64];
  EXPECT_STREQ(FormatNumberGrouped(1234567, b, sizeof b), "1.234.567");
  EXPECT_STREQ(FormatNumberGrouped(-1234.6, b, sizeof b), "-1.235");
  EXPECT_STREQ(FormatNumberGrouped(12, b, sizeof b), "12");
  char small[4];
  EXPECT_STREQ(FormatNumberGrouped(1234567, small, sizeof small), "1.2");
  EXPECT_STREQ(FormatByteSize(b, 1536), "1.50 KB");
}

TEST(TextFormat, SystemTimeDiff) {
  SYSTEMTIME a{2024, 1, 0, 1, 0, 0, 0, 0}, b{2024, 1, 0, 1, 0, 0, 1, 500};
  EXPECT_DOUBLE_EQ(SystemTimeDiff(&a, &b), 1500.0);
  EXPECT_DOUBLE_EQ(SystemTimeDiff(&b, &a), 1500.0);
}

// ---------------------------------------------------------------- numbers

TEST(TextNumbers, Percents) {
  EXPECT_EQ(PercentOf(1, 3), 33);
  EXPECT_EQ(PercentOf(0, 3), 0);
  EXPECT_EQ(PercentOf(3, 0), 0);
  EXPECT_EQ(PercentOf(-1, 3), 0);
  EXPECT_EQ(PercentOf(2000000000, 1), INT_MAX);
  EXPECT_EQ(PercentValue(25, 200), 50);
  EXPECT_EQ(PercentValue(-25, 200), 0);
  EXPECT_EQ(ReduceByPercent(-200, 25), 150);
  EXPECT_EQ(ReduceByPercent(INT_MIN, 0), INT_MAX);
  EXPECT_EQ(PercentBetween(15, 10, 20), 50);
  EXPECT_EQ(PercentBetween(5, 10, 20), 0);
  EXPECT_EQ(PercentBetween(25, 10, 20), 100);
  EXPECT_EQ(PercentBetween(5, 10, 10), 0);
}

TEST(TextNumbers, Decibels) {
  EXPECT_DOUBLE_EQ(PercentToDecibels(100), 0);
  EXPECT_NEAR(PercentToDecibels(50), -6.0206, 1e-4);
  EXPECT_DOUBLE_EQ(PercentToDecibels(0), 100);
  EXPECT_NEAR(DecibelsToPercent(-6.0206), 50, 1e-3);
  EXPECT_DOUBLE_EQ(RatioToDecibels(0, 5), -90);
  EXPECT_NEAR(RatioToDecibels(10, 1), 20, 1e-9);
  EXPECT_NEAR(DecibelsToSample(0), 32767, 1e-9);
}

TEST(TextNumbers, BitsAndRounding) {
  struct Case {
    DWORD n, p;
  } pow2[] = {{0, 0}, {1, 1}, {3, 4}, {4, 4}, {1000, 1024}, {0x80000000u, 0x80000000u}, {0x80000001u, 0}};
  for (auto& c : pow2) EXPECT_EQ(NextPowerOfTwo(c.n), c.p) << c.n;
  EXPECT_DOUBLE_EQ(RoundHalfAway(2.5), 3);
  EXPECT_DOUBLE_EQ(RoundHalfAway(-2.5), -3);
  EXPECT_DOUBLE_EQ(RoundHalfAway(2.4), 2);
  EXPECT_DOUBLE_EQ(RoundHalfAway(9007199254740993.0), 9007199254740993.0);
  DWORD v = 0;
  EXPECT_EQ(SetBit(31, &v, TRUE), 0x80000000u);
  EXPECT_TRUE(IsBitSet(31, v));
  EXPECT_EQ(SetBit(31, &v, FALSE), 0u);
  EXPECT_EQ(SetBit(32, &v, TRUE), 0u);
  EXPECT_FALSE(IsBitSet(-1, 0xFFFFFFFFu));
}

// ---------------------------------------------------------------- predicates

TEST(TextPredicates, Small) {
  EXPECT_TRUE(IsEmptyString(nullptr));
  EXPECT_TRUE(IsEmptyString(""));
  EXPECT_FALSE(IsEmptyString("a"));
  EXPECT_FALSE(IsValidHandle(nullptr));
  EXPECT_FALSE(IsValidHandle(INVALID_HANDLE_VALUE));
  EXPECT_TRUE(IsValidHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(8))));
  EXPECT_FALSE(IsValidSocket(static_cast<uintptr_t>(-1)));
  EXPECT_TRUE(IsValidSocket(3));
  EXPECT_FALSE(IsValidPointerNonNull(nullptr));
  char* block = StrDupEx("x", 0);
  EXPECT_TRUE(IsValidPointerNonNull(block));
  HeapFree(GetProcessHeap(), 0, block);
}

TEST(TextPredicates, NameAndPort) {
  struct Case {
    const char* a;
    const char* b;
    BOOL match;
  } cases[] = {
      {"Host:5060", "host:5060", TRUE}, {"host:5060", "host:5061", FALSE}, {"host:5060", "host", TRUE},
      {"host", "host:5060", FALSE},     {"hosta", "host", FALSE},          {"host", "HOST", TRUE},
  };
  for (auto& c : cases) EXPECT_EQ(MatchNameAndPort(c.a, c.b), c.match) << c.a << " " << c.b;
}

}  // namespace
