// Decode-time filter (per-second maxima over twenty seconds) and the
// timestamp ring of the decoded-frame path.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/video/decode_time_filter.h"
#include "engine/video/timestamp_ring.h"

namespace vox {
namespace decode_time_filter_test {

// Feeds (decode time, finish time) samples; each decode started `time` ms
// before it finished.
int32_t Feed(DecodeTimeFilter& f, const std::vector<std::pair<int32_t, int64_t>>& samples) {
  // The start is nowMs - time, so StopTimer has to return exactly the time that was fed in.
  // Samples must be listed by rising finish time.
  for (const auto& [time, nowMs] : samples) EXPECT_EQ(time, f.StopTimer(nowMs - time, nowMs));
  return f.RequiredDecodeTimeMs();
}

TEST(DecodeTimeFilterTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int64_t>> samples;
    int32_t expected;
  };
  // The second sample opens the first window. In the third row that is at 1100, 7 is the one later
  // sample in it, and 90 arrives 1100 ms after the opening, so it closes the window with 7 stored.
  // In the fifth row, at 22300, the maxima stored at 1100 and 2200 are over 20000 ms old, while
  // the 3 from 3300 is 19000 ms old and still counts.
  const Case cases[] = {
      {"the first sample after reset changes nothing", {{50, 1000}}, 0},
      {"maximum within one second after the ignored first", {{99, 1000}, {5, 1100}, {30, 1300}, {8, 1900}}, 30},
      {"the sample opening a window is not counted",
       {{1, 1000}, {5, 1100}, {7, 1200}, {90, 2200}},
       7},
      {"a window without samples stores the opening sample",
       {{1, 1000}, {5, 1100}, {40, 2200}},
       40},
      {"windows older than twenty seconds are forgotten",
       {{1, 1000}, {60, 1100}, {4, 2200}, {3, 3300}, {2, 21200}, {2, 22300}},
       3},
      {"twenty windows are kept",
       {{1, 0}, {70, 1000}, {1, 2000}, {1, 3000}, {1, 4000}, {1, 5000}, {1, 6000},
        {1, 7000}, {1, 8000}, {1, 9000}, {1, 10000}, {1, 11000}, {1, 12000}, {1, 13000},
        {1, 14000}, {1, 15000}, {1, 16000}, {1, 17000}, {1, 18000}, {1, 19000}, {1, 19990}},
       70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeTimeFilter f;
    EXPECT_EQ(c.expected, Feed(f, c.samples));
  }
}

TEST(DecodeTimeFilterTest, ResetForgetsEverythingAndIgnoresTheNextFirstSample) {
  DecodeTimeFilter f;
  EXPECT_EQ(30, Feed(f, {{1, 1000}, {30, 1100}}));
  f.Reset();
  EXPECT_EQ(0, f.RequiredDecodeTimeMs());
  // The 80 is the first sample after the reset and is ignored; the 12 that follows is the first to
  // count.
  EXPECT_EQ(0, Feed(f, {{80, 1200}}));
  EXPECT_EQ(12, Feed(f, {{12, 1300}}));
}

TEST(TimestampRingTest, TenSlotsHoldNineAndTheTenthAddLosesTheFirst) {
  TimestampRing ring(10);
  int values[10] = {};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(0, ring.Add(100u * (i + 1), &values[i])) << i;
  // The return value of -1 reports the lost oldest entry, not a refused add: the new one is
  // stored, and the loop below still gets it under 1000.
  EXPECT_EQ(-1, ring.Add(1000u, &values[9]));
  EXPECT_EQ(nullptr, ring.Pop(100u));  // lost
  for (int i = 1; i < 10; ++i) EXPECT_EQ(&values[i], ring.Pop(100u * (i + 1))) << i;
  EXPECT_EQ(nullptr, ring.Pop(1000u));
}

TEST(TimestampRingTest, PopCases) {
  int a = 0, b = 0, c = 0;
  struct Case {
    const char* name;
    uint32_t pop;
    void* expected;
    uint32_t next;  // popped afterwards
    void* expectedNext;
  };
  const Case cases[] = {
      {"unknown timestamp between stored ones drops the older", 250u, nullptr, 200u, nullptr},
      {"the remaining newer entry survives that", 250u, nullptr, 300u, &c},
      {"a timestamp older than all removes nothing", 50u, nullptr, 100u, &a},
      {"a popped entry is not handed out again", 200u, &b, 200u, nullptr},
      {"popping a newer entry skips older ones", 300u, &c, 100u, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TimestampRing ring(10);
    ring.Add(100u, &a);
    ring.Add(200u, &b);
    ring.Add(300u, &c);
    // Pop discards entries older than the requested timestamp even when it finds no match. Asking
    // for 250 drops 100 and 200 and stops at 300, which is newer and stays.
    EXPECT_EQ(k.expected, ring.Pop(k.pop));
    EXPECT_EQ(k.expectedNext, ring.Pop(k.next));
  }
}

TEST(TimestampRingTest, OverwrittenEntriesAreNeverHandedOut) {
  int values[25] = {};
  for (int32_t length : {0, 1, 2, 3, 10}) {
    SCOPED_TRACE(length);
    TimestampRing ring(length);
    // One slot stays unused, and a length of 0 falls back to 10 slots. So length 3 keeps just 23
    // and 24 of the 25 entries, and length 1 has a capacity of 0 and hands out nothing.
    const int32_t capacity = (length <= 0 ? 10 : length) - 1;
    for (int i = 0; i < 25; ++i) ring.Add(static_cast<uint32_t>(i), &values[i]);
    for (int i = 0; i < 25; ++i) {
      void* got = ring.Pop(static_cast<uint32_t>(i));
      if (i < 25 - capacity)
        EXPECT_EQ(nullptr, got) << i;
      else
        EXPECT_EQ(&values[i], got) << i;
    }
    EXPECT_EQ(nullptr, ring.Pop(24u));
  }
}

}  // namespace decode_time_filter_test
}  // namespace vox
