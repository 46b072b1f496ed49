// The recording-name test: filters, and the age selectors against a fixed now.
#include "services/recordname.h"

#include <gtest/gtest.h>

namespace {

SYSTEMTIME Now() {
  SYSTEMTIME st{};
  st.wYear = 2024;
  st.wMonth = 5;
  st.wDay = 10;
  st.wHour = 12;
  return st;
}

TEST(RecordName, Filters) {
  const char* name = "[1001] [Maria Silva] 2024-05-10 11.30.00.wav";
  struct Case {
    const char* filter;
    bool match;
  } cases[] = {
      {"", true},          {"maria", true},       {"SILVA", true}, {"joao", false},
      {"*Maria*", true},   {"[1001]*", true},    {"*.wav", true}, {"*.mp3,-*.wav", false},
      {"?1001*", true},
  };
  const SYSTEMTIME now = Now();
  for (const Case& c : cases) EXPECT_EQ(MatchRecordFileName(name, c.filter, 0, &now) != 0, c.match) << c.filter;
}

TEST(RecordName, AgeSelectors) {
  const SYSTEMTIME now = Now();  // 2024-05-10 12:00:00
  struct Case {
    const char* name;
    DWORD age;
    bool match;
  } cases[] = {
      {"[a] [b] 2024-05-10 11.30.00.wav", 1, true},   // today
      {"[a] [b] 2024-05-09 23.59.59.wav", 1, false},
      {"[a] [b] 2024-05-10 11.30.00.wav", 2, true},   // within an hour
      {"[a] [b] 2024-05-10 10.30.00.wav", 2, false},
      {"[a] [b] 2024-05-10 06.30.00.wav", 3, true},   // 6 hours
      {"[a] [b] 2024-05-08 13.00.00.wav", 6, true},   // 48 hours
      {"[a] [b] 2024-05-08 11.00.00.wav", 6, false},
      {"[a] [b] 2024-05-04 12.00.00.wav", 8, true},   // 7 days
      {"[a] [b] 2024-05-02 12.00.00.wav", 8, false},
      {"[a] [b] 2023-06-01 12.00.00.wav", 13, true},  // 360 days
      {"[a] [b] 10-05-2024 11.00.00.wav", 1, true},   // day first
      {"[a] [b] 2024-05-11 11.00.00.wav", 2, false},  // in the future
      {"[a] [b] garbage 11.00.00.wav", 14, false},    // no readable date
      {"[a] [b] 2024-05-01 11.00.00.wav", 14, true},
      {"[a] [b] 2024-05-01 11.00.00.wav", 15, false},  // unknown selector
  };
  for (const Case& c : cases) EXPECT_EQ(MatchRecordFileName(c.name, "", c.age, &now) != 0, c.match) << c.name << " " << c.age;
}

TEST(RecordName, DayFromTheFilter) {
  const SYSTEMTIME now = Now();
  EXPECT_TRUE(MatchRecordFileName("[a] [b] 2024-05-01 11.00.00.wav", "2024-05-01", 100, &now));
  EXPECT_FALSE(MatchRecordFileName("[a] [b] 2024-05-02 11.00.00.wav", "2024-05-01", 100, &now));
  EXPECT_TRUE(MatchRecordFileName("[a] [b] 2024-05-02 11.00.00.wav", "not a date", 100, &now));
}

}  // namespace
