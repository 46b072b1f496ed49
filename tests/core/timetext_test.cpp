// Time texts and time arithmetic.
#include "core/timetext.h"

#include <plat/clock.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

TEST(TextParse, TimeOfDay) {
  // Missing parts become 0, and surrounding quotes are accepted. Second 60 passes, but hour 24,
  // minute 61 and millisecond 1000 are refused. A text without a time, such as "noon" or an empty
  // one, succeeds as midnight.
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
    // Filled with a pattern so that a field the parser forgets to write shows up as 0x5555 instead
    // of passing as 0.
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

TEST(TextParse, DayOfWeek) {
  // The arguments go month, year, day, and the result counts from Sunday as 0.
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

TEST(TextFormat, Duration) {
  // Parts that are zero are left out. For the largest int, 2147483647 = 596523 * 3600 + 847, and
  // 847 = 14 * 60 + 7.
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
  // Zero seconds writes nothing. The result then tells whether the buffer already held text, so
  // the caller must pass an initialised buffer.
  EXPECT_FALSE(FormatDuration(0, b));
  std::strcpy(b, "old");
  EXPECT_TRUE(FormatDuration(0, b));
  EXPECT_STREQ(b, "old");
}

TEST(TextFormat, FileTime) {
  // Exactly fits the 19 characters of "03/05/2024 14:07:09" and the terminator.
  char b[20];
  SYSTEMTIME st{2024, 3, 0, 5, 14, 7, 9, 0};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  EXPECT_STREQ(FormatFileTime(FALSE, &ft, b), "03/05/2024 14:07:09");
  // Not zero as a whole, but only about 36 minutes past the start of FILETIME in 1601, and still
  // shown as no date.
  FILETIME zero{0, 5};
  EXPECT_STREQ(FormatFileTime(FALSE, &zero, b), "00/00/0000 00:00:00");
  FILETIME y1800{0xD6534000u, 0x00DF1A8Cu};
  EXPECT_STREQ(FormatFileTime(FALSE, &y1800, b), "00/00/0000 00:00:00");
  // Same high half as the value above with another low half, and the result is still the zero
  // text.
  FILETIME half1800{0x12345678u, 0x00DF1A8Cu};
  EXPECT_STREQ(FormatFileTime(FALSE, &half1800, b), "00/00/0000 00:00:00");
}

// In place, the time becomes the local time the formatter shows for the original.
TEST(TextFormat, FileTimeToLocalInPlaceAgreesWithTheLocalFormat) {
  // At 23:30 UTC, a zone half an hour or more to the east moves the date as well as the hour. Both
  // texts come from the same zone, so the test holds wherever it runs.
  SYSTEMTIME st{2024, 7, 0, 15, 23, 30, 0, 0};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  char local[20];
  char converted[20];
  FormatFileTime(TRUE, &ft, local);
  FILETIME copy = ft;
  EXPECT_EQ(FileTimeToLocalInPlace(&copy), &copy);
  EXPECT_STREQ(FormatFileTime(FALSE, &copy, converted), local);
  EXPECT_EQ(FileTimeToLocalInPlace(nullptr), nullptr);
}

TEST(TextFormat, SystemTimeDiff) {
  // The difference is in milliseconds and has no sign: 1 s and 500 ms give 1500 in either order.
  SYSTEMTIME a{2024, 1, 0, 1, 0, 0, 0, 0}, b{2024, 1, 0, 1, 0, 0, 1, 500};
  EXPECT_DOUBLE_EQ(SystemTimeDiff(&a, &b), 1500.0);
  EXPECT_DOUBLE_EQ(SystemTimeDiff(&b, &a), 1500.0);
}

}  // namespace
