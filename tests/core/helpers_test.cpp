/*
 * Pins down exact results of small helpers for tick arithmetic, the module's own path, atomic
 * counters, text, macro values and timed list entries. Tests that depend on time or on the module
 * path replace these with a virtual clock or a scoped path, so the answers do not vary between
 * machines. The global variable list and the timed cache list are shared state: a test that fills
 * or sets one must empty or unset it before it ends.
 */
#include "core/helpers.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/text.h"
#include "core/vars.h"

#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/module.h>
#include <plat/testing/clock.h>
#include <plat/testing/files.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Ticks, WrapAware) {
  // The later tick comes first. Across the wrap the result is (0xFFFFFFFF - 0xFFFFFFF0) + 0x10 =
  // 0x1F, although the true distance is 0x20.
  EXPECT_EQ(TickDifference(0x10, 0xFFFFFFF0u), 0x1Fu);
  EXPECT_EQ(TickDifference(500, 200), 300u);
  plat::testing::VirtualClock clock(0x10);
  EXPECT_EQ(GetElapsedTicks(0xFFFFFFF0u), 0x1Fu);
  clock.Advance(5);
  EXPECT_EQ(GetElapsedTicks(0x10), 5u);
}

TEST(OwnModule, PathInLowerCaseAndHandle) {
  {
    plat::testing::ScopedModulePath module("/Tmp/Some Dir/QorHS.Bin");
    char path[MAX_PATH + 1];
    // Filled with a visible character, so the comparison passes only if the call writes its own
    // terminator.
    std::memset(path, 'x', sizeof path);
    DWORD n = GetOwnModulePath(path);
    EXPECT_STREQ(path, "c:\\tmp\\some dir\\qorhs.bin");
    EXPECT_EQ(n, std::strlen(path));
  }
  {
    // A path longer than the buffer is refused, never cut.
    plat::testing::ScopedModulePath module("/" + std::string(300, 'a'));
    char path[MAX_PATH + 1];
    EXPECT_EQ(GetOwnModulePath(path), 0u);
    // The buffer is emptied on refusal, so a caller that ignores the 0 does not read leftover
    // bytes.
    EXPECT_STREQ(path, "");
  }
  EXPECT_NE(GetOwnModuleHandle(), nullptr);
  EXPECT_EQ(GetOwnModuleHandle(), GetModuleHandleA(nullptr));
}

TEST(Atomics, IncrementDecrement) {
  volatile LONG n = 0;
  EXPECT_EQ(AtomicIncrement(&n), 1);
  EXPECT_EQ(AtomicIncrement(&n), 2);
  EXPECT_EQ(AtomicDecrement(&n), 1);
}

TEST(TextHelpers, FindLast) {
  const char* sdp = "v=0\r\nc=IN IP4 10.0.0.1\r\nm=audio 4000\r\nc=IN IP4 10.0.0.2\r\n";
  // Starting the pattern with the line break ties the match to the beginning of a line. The result
  // points into the searched text, at that line break, and is not a copy.
  char* last = StrFindLast(sdp, "\nc=", TRUE);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::strncmp(last, "\nc=IN IP4 10.0.0.2", 18), 0);
  const char* t = "aAaA";
  EXPECT_EQ(StrFindLast(t, "aa", FALSE), t + 2);  // non-overlapping
  // TRUE makes the search case-sensitive, and "aAaA" has no two lower-case letters side by side.
  EXPECT_EQ(StrFindLast(t, "aa", TRUE), nullptr);
  EXPECT_EQ(StrFindLast(t, "", TRUE), nullptr);
  EXPECT_EQ(StrFindLast(nullptr, "a", TRUE), nullptr);
}

TEST(TextHelpers, CompareNoCase) {
  // Null compares as an empty string. Otherwise the result is the difference of the first unequal
  // characters in lower case, so "" against "b" gives 0 - 'b'.
  EXPECT_EQ(StrCompareNoCase(nullptr, ""), 0);
  EXPECT_EQ(StrCompareNoCase("", "b"), -'b');
  EXPECT_EQ(StrCompareNoCase("a", nullptr), 'a');
  EXPECT_EQ(StrCompareNoCase("Hello", "hELLO"), 0);
  EXPECT_LT(StrCompareNoCase("abc", "abd"), 0);
  EXPECT_GT(StrCompareNoCase("abcd", "ABC"), 0);
}

TEST(TextHelpers, Utf8ToAnsiInPlace) {
  // Two- and three-byte sequences each shrink to one byte, so writing cannot overtake reading and
  // source and destination may be the same buffer.
  char t[] = "a\xC3\xA7\xC3\xA3o \xE2\x82\xAC";
  EXPECT_STREQ(Utf8ToAnsiInPlace(t, t), "a\xE7\xE3o \x80");
}

TEST(TextHelpers, TakeTextCopy) {
  char* cursor = nullptr;
  // With an empty cursor and no destination the text is copied and kept in the cursor. A later
  // call with a destination moves that copy out and empties the cursor, ignoring the text passed
  // with it.
  char* copy = TakeTextCopy("abc", &cursor, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy, cursor);
  EXPECT_STREQ(copy, "abc");
  EXPECT_EQ(TakeTextCopy("other", &cursor, nullptr), copy) << "a filled cursor is kept";
  char dest[8];
  EXPECT_EQ(TakeTextCopy("ignored", &cursor, dest), dest);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(cursor, nullptr);
  char* none = nullptr;
  TakeTextCopy(nullptr, &none, dest);
  EXPECT_STREQ(dest, "");
}

TEST(TextHelpers, BreakTagsAndStdStrings) {
  // Each break becomes four characters, so the text grows from 7 to 12 and the array needs room
  // beyond its initial content. A lone carriage return is left alone.
  char t[64] = "a\r\nb\nc\r";
  EXPECT_STREQ(NewlinesToBreakTags(t), "a[br]b[br]c\r");
  std::string s = "xaxax";
  // The replacement contains the search text, so the scan must continue behind what it inserted or
  // it would never finish.
  StdStrReplaceAll(s, "x", "xx");
  EXPECT_EQ(s, "xxaxxaxx");
  StdStrReplaceAll(s, "", "y");
  EXPECT_EQ(s, "xxaxxaxx");
  StdStrEraseChars(s, "a");
  EXPECT_EQ(s, "xxxxxx");
  std::string path = "C:\\a /b:c";
  // The second argument is a set of single characters, not a substring.
  StdStrEraseChars(path, "\\/: ");
  EXPECT_EQ(path, "Cabc");
}

TEST(TextHelpers, SignWithDeadZone) {
  // Values nearer to zero than 0.001 count as zero; the limit itself already has a sign.
  struct Case {
    float v;
    int sign;
  } cases[] = {{0.0009f, 0}, {-0.001f, -1}, {0.001f, 1}, {0.0f, 0}, {-0.0005f, 0}, {1e30f, 1}, {-1e30f, -1}};
  for (auto& c : cases) EXPECT_EQ(SignWithDeadZone(c.v), c.sign) << c.v;
}

TEST(TextHelpers, ParseDate) {
  // The order is month, day, year, so 13 in front fails. In the quoted case the ten characters
  // taken include the opening quote, and removing it leaves nine, too few for a date. Weekdays
  // count from Sunday as 0.
  struct Case {
    const char* text;
    BOOL ok;
    WORD y, m, d, dow;
  } cases[] = {
      {"02/12/2012", TRUE, 2012, 2, 12, 0},
      {"01-01-2024 ", TRUE, 2024, 1, 1, 1},
      {"\"01-01-2024\"", FALSE, 0, 0, 0, 0},  // ten characters are copied before the quotes go
      {"02/12/201", FALSE, 0, 0, 0, 0},
      {"13/12/2012", FALSE, 0, 0, 0, 0},
      {"02/32/2012", FALSE, 0, 0, 0, 0},
      {"02/12/2012 and more", TRUE, 2012, 2, 12, 0},  // only ten characters are read
      {nullptr, FALSE, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    SYSTEMTIME st;
    // Filled with junk so that the zeros expected in the failing cases show the structure was
    // cleared, not just left alone.
    std::memset(&st, 0x77, sizeof st);
    EXPECT_EQ(ParseDateMMDDYYYY(&st, c.text), c.ok) << (c.text ? c.text : "null");
    EXPECT_EQ(st.wYear, c.y);
    EXPECT_EQ(st.wMonth, c.m);
    EXPECT_EQ(st.wDay, c.d);
    EXPECT_EQ(st.wDayOfWeek, c.dow);
  }
}

TEST(TextHelpers, MacroCopy) {
  LLList* list = GlobalVariableList();
  LLListInsertString(list, "!%qorhsversion%", 0x7FFFFFFF, StrDupEx("1.2.3", 0), nullptr, LLITEM_PARAM_HEAP);
  LLListInsertString(list, "%app%", 0x7FFFFFFF, StrDupEx("Demo", 0), nullptr, LLITEM_PARAM_HEAP);
  // The result is a separate heap copy that the caller must free; the list keeps its own value.
  // Names match by exact case.
  char* v = GetMacroVariableCopy("!%qorhsversion%");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "1.2.3");
  HeapFree(GetProcessHeap(), 0, v);
  v = GetMacroVariableCopy("%app%");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "Demo");
  HeapFree(GetProcessHeap(), 0, v);
  EXPECT_EQ(GetMacroVariableCopy("%APP%"), nullptr);
  EXPECT_EQ(GetMacroVariableCopy("%none%"), nullptr);
  LLListClear(list, TRUE);
}

TEST(ListHelpers, FindParamByKeyAndHolder) {
  LLListHolder holder{};
  LLList* list = LLListCreate(&holder);
  ASSERT_NE(list, nullptr);
  int marker = 0;
  // The flag 0 matters: the param is a stack variable, so the list must not free it.
  LLListInsertString(list, "First", 0x7FFFFFFF, &marker, nullptr, 0);
  LLListInsertString(list, "second", 0x7FFFFFFF, nullptr, nullptr, 0);
  EXPECT_EQ(LLListFindParamByKey("FIRST", list), &marker);
  EXPECT_EQ(LLListFindParamByKey("third", list), nullptr);
  EXPECT_EQ(LLListFindParamByKey(nullptr, list), nullptr);
  void* secondData = LLListHolderGetItem(&holder, 1, FALSE);
  ASSERT_NE(secondData, nullptr);
  EXPECT_STREQ(static_cast<char*>(secondData), "second");
  EXPECT_EQ(LLListHolderFind(&holder, secondData), 1);
  EXPECT_EQ(LLListHolderFind(nullptr, secondData), -1);
  LLListHolderDelete(&holder);
}

TEST(TimedCache, SweepHonoursLifetimes) {
  plat::testing::VirtualClock clock(0xFFFFFFF0u - 40000);  // the sweep crosses the tick wrap
  LLListHolder holder{};
  LLList* cache = LLListCreate(&holder);
  LLITEM* timed = LLListInsertString(cache, "timed", 0x7FFFFFFF, nullptr, nullptr, 0);
  LLITEM* forever = LLListInsertString(cache, "forever", 0x7FFFFFFF, nullptr, nullptr, 0);
  LLITEM* renewed = LLListInsertString(cache, "renewed", 0x7FFFFFFF, nullptr, nullptr, 0);
  ASSERT_TRUE(timed && forever && renewed);
  timed->lifetime = 60000;
  // A lifetime of -1 marks an entry that no sweep removes.
  forever->lifetime = -1;
  renewed->lifetime = 60000;
  SetTimedCacheList(cache);

  clock.Advance(30000);
  TimedCacheSweep(nullptr, 0, 0, 0);
  EXPECT_EQ(LLListCount(cache), 3);
  // A newer tick restarts the lifetime, so this entry outlasts the one inserted beside it with the
  // same 60000 ms.
  renewed->tick = GetTickCount();  // read again

  // Across the wrap the elapsed count is (0xFFFFFFFF - start) + now, one
  // short of the true distance, so the entry goes one tick later.
  clock.Advance(29999);
  TimedCacheSweep(nullptr, 0, 0, 0);
  EXPECT_EQ(LLListCount(cache), 3);
  // The total is now 60001 ms, counted as 60000 across the wrap, which reaches the limit. The
  // renewed entry is only about 30000 ms old and stays.
  clock.Advance(2);
  TimedCacheSweep(nullptr, 0, 0, 0);
  EXPECT_EQ(LLListCount(cache), 2);
  EXPECT_EQ(LLListFindText(cache, "timed"), -1);

  clock.Advance(30000);
  TimedCacheSweep(nullptr, 0, 0, 0);
  EXPECT_EQ(LLListCount(cache), 1);
  EXPECT_EQ(LLListFindText(cache, "forever"), 0);

  // The sweep must lose its pointer before the list is deleted, or the next call would walk freed
  // items.
  SetTimedCacheList(nullptr);
  TimedCacheSweep(nullptr, 0, 0, 0);  // no cache: nothing happens
  LLListHolderDelete(&holder);
}

}  // namespace
