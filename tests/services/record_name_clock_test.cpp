// The recording-name filter: text and wildcard filters, and the age
// selectors measured against the virtual clock's local time.
#include "services/recordname.h"

#include <plat/clock.h>
#include <plat/testing/clock.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The tests build recording names at known distances from a fixed local noon and ask the filter
// whether each one passes. The fixture sets the virtual clock first, and the name builder then
// reads that same clock, so results do not depend on the day or the time zone of the machine. Date
// arithmetic goes through 64-bit tick counts, because calendar fields cannot be subtracted
// directly.
uint64_t Ticks(const SYSTEMTIME& st) {
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

SYSTEMTIME FromTicks(uint64_t ticks) {
  // The first cast drops the upper 32 bits on purpose, and the shift supplies them as the high
  // half.
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  return st;
}

// A recording name of the local time that lies seconds before now.
std::string Recording(int64_t secondsAgo, const char* who = "in [5551234]") {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // A FILETIME tick is 100 nanoseconds, so one second is 10,000,000 ticks. With now at 12:00:00,
  // 60 seconds ago gives 11:59:00, and borrowing across days and months comes out right by itself.
  const SYSTEMTIME at = FromTicks(Ticks(now) - static_cast<uint64_t>(secondsAgo) * 10000000u);
  char name[128];
  std::snprintf(name, sizeof name, "%s %04u-%02u-%02u %02u.%02u.%02u.wav", who, at.wYear, at.wMonth, at.wDay, at.wHour,
                at.wMinute, at.wSecond);
  return name;
}

class RecordNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mid-day local time, so that "today" holds a few hours either way.
    FILETIME base{};
    // The third field is the day of the week, which the conversion to FILETIME ignores, so zero
    // does for it. The date is 15 June 2026.
    SYSTEMTIME noon{2026, 6, 0, 15, 12, 0, 0, 0};
    SystemTimeToFileTime(&noon, &base);
    clock_.SetWallTime(base);
    SYSTEMTIME local{};
    GetLocalTime(&local);
    // The first setting is noon UTC, so the local reading shows the zone's offset. In a zone two
    // hours ahead it reads 14:00, the shift is 43200 - 50400 = -7200 seconds, and the second
    // setting makes local time 12:00.
    const int64_t shift = 12 * 3600 - (local.wHour * 3600 + local.wMinute * 60 + local.wSecond);
    // A negative shift becomes a huge unsigned number, but the addition wraps modulo 2^64 and so
    // still subtracts the right amount.
    const uint64_t t = ((static_cast<uint64_t>(base.dwHighDateTime) << 32) | base.dwLowDateTime) +
                       static_cast<uint64_t>(shift * 10000000);
    clock_.SetWallTime(FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)});
  }
  plat::testing::VirtualClock clock_;
};

TEST_F(RecordNameTest, TextAndWildcardFilters) {
  const std::string name = "out [Alice] 2026-06-10 09.15.00.wav";
  struct Case {
    const char* filter;
    bool passes;
  } cases[] = {
      {"", true},          {"alice", true},       {"ALICE", true},       {"bob", false},
      {"*alice*", true},   {"out*", true},        {"in*", false},        {"in*,out*", true},
      {"*.wav", true},     {"-out*", false},      {"?ut*", true},        {"2026-06-10", true},
  };
  // The table fixes that plain text matches anywhere and ignores case, that a pattern with
  // wildcards has to cover the name from its start, and that a comma separates alternatives:
  // in*,out* passes through its second half. A leading minus turns a match into a refusal.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchRecordFileName(name.c_str(), c.filter, 0) != FALSE, c.passes) << c.filter;
  }
  // The filter still applies with an age selector.
  EXPECT_FALSE(MatchRecordFileName(name.c_str(), "bob", 14));
  EXPECT_TRUE(MatchRecordFileName(name.c_str(), "alice", 14));
}

// Each period gets one age just inside it and one just outside, such as 5 and 7 hours for selector
// 3. Selector 1 passes 11:59 today and refuses noon yesterday. Selectors 0 and 14 accept even 400
// days, and numbers with no period, such as 15 or -1, refuse a name only a minute old.
TEST_F(RecordNameTest, AgeSelectors) {
  const int64_t hour = 3600, day = 24 * hour;
  struct Case {
    int selector;
    int64_t ago;
    bool passes;
  } cases[] = {
      {0, 400 * day, true},    {14, 400 * day, true},   {1, 60, true},          {1, day, false},
      {2, 30 * 60, true},      {2, 2 * hour, false},    {3, 5 * hour, true},    {3, 7 * hour, false},
      {4, 11 * hour, true},    {4, 13 * hour, false},   {5, 23 * hour, true},   {5, 25 * hour, false},
      {6, 47 * hour, true},    {6, 49 * hour, false},   {7, 95 * hour, true},   {7, 97 * hour, false},
      {8, 6 * day, true},      {8, 8 * day, false},     {9, 13 * day, true},    {9, 15 * day, false},
      {10, 29 * day, true},    {10, 31 * day, false},   {11, 89 * day, true},   {11, 91 * day, false},
      {12, 179 * day, true},   {12, 181 * day, false},  {13, 359 * day, true},  {13, 361 * day, false},
      {15, 60, false},         {99, 60, false},         {-1, 60, false},
  };
  for (const Case& c : cases) {
    const std::string name = Recording(c.ago);
    EXPECT_EQ(MatchRecordFileName(name.c_str(), "", c.selector) != FALSE, c.passes)
        << "selector " << c.selector << " " << name;
  }
}

TEST_F(RecordNameTest, SelectorsOtherThanZeroNeedAReadableDateAndTime) {
  // The names fail in different ways: no date, a time of the wrong form, too short to hold either,
  // month 13 and hour 25. Selector 14 sets no age limit for a dated name, yet it still refuses
  // these.
  for (const char* name : {"in [x] someday 09.15.00.wav", "in [x] 2026-06-15 9h15.wav", "short.wav",
                           "in [x] 2026-13-15 09.15.00.wav", "in [x] 2026-06-15 25.00.00.wav"}) {
    EXPECT_TRUE(MatchRecordFileName(name, "", 0)) << name;
    EXPECT_FALSE(MatchRecordFileName(name, "", 14)) << name;
    EXPECT_FALSE(MatchRecordFileName(name, "", 1)) << name;
  }
}

TEST_F(RecordNameTest, DaySelectorReadsTheFilterAsADate) {
  const std::string today = Recording(60);
  // Seven days before the fixture's noon is 8 June, so this name cannot carry today's date.
  const std::string lastWeek = Recording(7 * 24 * 3600);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char date[32];
  std::snprintf(date, sizeof date, "%04u-%02u-%02u", now.wYear, now.wMonth, now.wDay);
  EXPECT_TRUE(MatchRecordFileName(today.c_str(), date, 100));
  EXPECT_FALSE(MatchRecordFileName(lastWeek.c_str(), date, 100));
  // Not a text filter: the date need not occur in the name as written.
  std::snprintf(date, sizeof date, "%u/%u/%u", now.wYear, now.wMonth, now.wDay);
  EXPECT_TRUE(MatchRecordFileName(today.c_str(), date, 100));
  // An unreadable date accepts any name.
  EXPECT_TRUE(MatchRecordFileName(lastWeek.c_str(), "not a date", 100));
  EXPECT_TRUE(MatchRecordFileName("short.wav", "not a date", 100));
}

}  // namespace
