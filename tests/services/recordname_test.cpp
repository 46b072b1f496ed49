// The recording-name test: text and wildcard tests, and the age periods
// measured against the virtual clock's local time in both directions.
#include "services/recordname.h"

#include <plat/clock.h>
#include <plat/testing/clock.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// A local time is shifted by a signed number of seconds, printed as a recording name and given to
// the matcher with a text and a period. The fixture pins the virtual clock to local noon
// beforehand, which makes every offset land on a known date and hour. Offsets run both ways, since
// a name dated in the future is judged by its distance too. The remaining tests use names and
// texts whose outcome does not follow from an age.
uint64_t Ticks(const SYSTEMTIME& st) {
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

SYSTEMTIME FromTicks(uint64_t ticks) {
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  return st;
}

SYSTEMTIME LocalAt(int64_t seconds) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // The product is taken while still signed, then cast. For -60 it is -600,000,000 ticks, which
  // wraps as unsigned, and the wrapping addition lands 60 seconds before now.
  return FromTicks(Ticks(now) + static_cast<uint64_t>(seconds * 10000000));
}

// A stored recording's name for the local time `seconds` from now (negative: before).
std::string Recording(int64_t seconds, const char* texts = "[1001] [5551234]") {
  const SYSTEMTIME at = LocalAt(seconds);
  char name[128];
  // Stored names put the month first, then the day and the year, so the fixture's date prints as
  // 06-15-2026. A different order would make the period tests fail on unreadable names.
  std::snprintf(name, sizeof name, "%s %02u-%02u-%04u %02u.%02u.%02u.wav", texts, at.wMonth, at.wDay, at.wYear,
                at.wHour, at.wMinute, at.wSecond);
  return name;
}

class RecordName : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local noon on the dot, so that "today" holds hours either way.
    FILETIME base{};
    SYSTEMTIME noon{2026, 6, 0, 15, 12, 0, 0, 0};
    SystemTimeToFileTime(&noon, &base);
    clock_.SetWallTime(base);
    // The clock already stands at noon UTC here, so this reading differs from 12:00 by exactly the
    // zone's offset, which the shift below takes away. In a zone five hours behind it reads 07:00
    // and the shift is +18000 seconds.
    SYSTEMTIME local{};
    GetLocalTime(&local);
    const int64_t shift = 12 * 3600 - (local.wHour * 3600 + local.wMinute * 60 + local.wSecond);
    const uint64_t t = Ticks(noon) + static_cast<uint64_t>(shift * 10000000);
    clock_.SetWallTime(FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)});
  }
  plat::testing::VirtualClock clock_;
};

TEST_F(RecordName, TextTests) {
  // The name begins with a bracket, so 1001* fails on its first character while ?1001* passes, the
  // question mark taking the bracket. The text .wav finds nothing here although the name ends in
  // it.
  const char* name = "[1001] [5551234] 05-06-2014 10.30.15.wav";
  struct Case {
    const char* text;
    BOOL passes;
  } cases[] = {
      {"", 1},         {"5551", 1},  {"9999", 0},   {"*1001*", 1},     {"*9999*,*555*", 1},
      {"1001*", 0},    {"?1001*", 1}, {"[1001]", 0}, {"05-06-2014", 1}, {".wav", 0},
  };
  // The result is compared with 1 itself, not merely with non-zero, so the matcher has to return
  // exactly 0 or 1.
  for (const Case& c : cases) EXPECT_EQ(QORRecordFileMatches(name, c.text, 0), c.passes) << c.text;
  // The text test holds with a period too.
  EXPECT_EQ(QORRecordFileMatches(name, "9999", 14), 0);
  EXPECT_EQ(QORRecordFileMatches(name, "5551", 14), 1);
  // A name with no '.' before its ".wav" is used whole.
  EXPECT_EQ(QORRecordFileMatches("call.wav", ".wav", 0), 1);
  EXPECT_EQ(QORRecordFileMatches("call.WAV", "call.w", 0), 1);
  // A null name behaves as an empty one: it passes the empty text and fails any text that needs a
  // character.
  EXPECT_EQ(QORRecordFileMatches(nullptr, "", 0), 1);
  EXPECT_EQ(QORRecordFileMatches(nullptr, "x", 0), 0);
}

// Hour periods are tried on both sides of their edge, such as 59 and 61 minutes for period 2. Day
// periods include their last day: with period 8, 7 days back is 8 June and passes, while 8 days
// back fails. Period 1 accepts 15:00 today and refuses noon on either neighbouring day.
TEST_F(RecordName, PeriodsInBothDirections) {
  const int64_t minute = 60, hour = 3600, day = 24 * hour;
  struct Case {
    DWORD period;
    int64_t at;  // seconds from now
    BOOL passes;
  } cases[] = {
      {0, -400 * day, 1},    {14, -400 * day, 1},   {14, 400 * day, 1},
      {1, -hour, 1},         {1, 3 * hour, 1},      {1, -day, 0},          {1, day, 0},
      {2, -59 * minute, 1},  {2, -61 * minute, 0},  {2, 59 * minute, 1},   {2, 61 * minute, 0},
      {3, -5 * hour, 1},     {3, -7 * hour, 0},     {4, -11 * hour, 1},    {4, 13 * hour, 0},
      {5, -23 * hour, 1},    {5, -25 * hour, 0},    {6, 47 * hour, 1},     {6, -49 * hour, 0},
      {7, -95 * hour, 1},    {7, -97 * hour, 0},
      {8, -7 * day, 1},      {8, -8 * day, 0},      {8, 6 * day, 1},       {8, 8 * day, 0},
      {9, -14 * day, 1},     {9, -15 * day, 0},     {10, -30 * day, 1},    {10, -31 * day, 0},
      {11, 90 * day, 1},     {11, -91 * day, 0},    {12, -180 * day, 1},   {12, -181 * day, 0},
      {13, -360 * day, 1},   {13, -361 * day, 0},
      {15, -minute, 0},      {99, -minute, 0},      {0xFFFFFFFF, -minute, 0},
  };
  for (const Case& c : cases) {
    const std::string name = Recording(c.at);
    EXPECT_EQ(QORRecordFileMatches(name.c_str(), "", c.period), c.passes) << "period " << c.period << " " << name;
  }
  // Periods of days compare dates only: late yesterday is one day back.
  EXPECT_EQ(QORRecordFileMatches(Recording(-(12 * hour + 1)).c_str(), "", 1), 0);
}

TEST_F(RecordName, PeriodHundredTakesTheTextAsADate) {
  // From noon these land at 09:00 and 20:00 on 15 June. Both pass against a text whose clock time
  // is far from theirs, which shows that only the date counts.
  const std::string morning = Recording(-3 * 3600), evening = Recording(8 * 3600);
  const std::string lastWeek = Recording(-7 * 24 * 3600);
  EXPECT_EQ(QORRecordFileMatches(morning.c_str(), "06/15/2026 00:00:00", 100), 1);
  // Double quotes around the date are accepted as part of the text.
  EXPECT_EQ(QORRecordFileMatches(evening.c_str(), "\"06/15/2026 23:59:59\"", 100), 1);
  EXPECT_EQ(QORRecordFileMatches(lastWeek.c_str(), "06/15/2026 00:00:00", 100), 0);
  EXPECT_EQ(QORRecordFileMatches(lastWeek.c_str(), "06/08/2026", 100), 1);
  // Not a date (or a dashed one): no date test and no text test.
  for (const char* text : {"not a date", "2026-06-15", "13/15/2026 10:00:00", "06/15/2026 25:00:00"})
    EXPECT_EQ(QORRecordFileMatches(lastWeek.c_str(), text, 100), 1) << text;
}

TEST_F(RecordName, NamesWithoutAStoredDateMatchOnlyPeriodZero) {
  // Each name breaks the stored form in its own way: year first, 15 as a month, 31 February, month
  // 0, hour 25, a word for the date, and names too short to hold one. Period 14 refuses them too,
  // though it accepts dated names of any tested age.
  for (const char* name : {"[1001] [555] 2026-06-15 12.00.00.wav", "[1001] [555] 15-06-2026 12.00.00.wav",
                           "[1001] [555] 02-31-2026 12.00.00.wav", "[1001] [555] 00-15-2026 12.00.00.wav",
                           "[1001] [555] 06-15-2026 25.00.00.wav", "[1001] [555] someday 12.00.00.wav",
                           "short.wav", ""}) {
    EXPECT_EQ(QORRecordFileMatches(name, "", 0), 1) << name;
    for (DWORD period : {1u, 2u, 8u, 14u})
      EXPECT_EQ(QORRecordFileMatches(name, "", period), 0) << name << " " << period;
  }
}

}  // namespace
