// Tick extension, NTP conversions and the byte-order helpers.
#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/rtp/rtp_utility.h"

namespace {

using vox::TickExtender;

// Checks that a 32-bit millisecond tick is extended to 64 bits with each wrap counted once, also
// with several threads reading, and that NTP conversion, byte order and name comparison give exact
// values. The tick tests feed TickExtender directly through a callable, or move a VirtualClock and
// read GetTickTimeMs64. In the first test a wrap needs a previous tick above 0xF0000000 and a new
// one below 0x0FFFFFFF, so each limit is tried on both sides.
TEST(TickExtender, CountsAWrapOnlyFromNearTheTopToNearTheBottom) {
  struct Case {
    uint32_t from, to;
    int64_t expected;
  };
  const Case cases[] = {
      {0xFFFFFFF0u, 0x10u, (int64_t{1} << 32) + 0x10},
      {0x80000000u, 0x7FFFFFFFu, 0x7FFFFFFF},  // a step back is not a wrap
      {0xF0000001u, 0x0FFFFFFEu, (int64_t{1} << 32) + 0x0FFFFFFE},
      {0xF0000000u, 0x00000010u, 0x10},        // not above 0xF0000000
      {0xFFFFFFF0u, 0x0FFFFFFFu, 0x0FFFFFFF},  // not below 0x0FFFFFFF
  };
  for (const Case& c : cases) {
    // A fresh extender per case keeps a wrap counted in one case out of the next.
    TickExtender ext;
    EXPECT_EQ(ext.Extend([&] { return c.from; }), c.from);
    EXPECT_EQ(ext.Extend([&] { return c.to; }), c.expected) << std::hex << c.from << " -> " << c.to;
  }
}

TEST(TickExtender, TwoWrapsCountTwice) {
  TickExtender ext;
  // Wraps happen at 0xFFFFFF00 to 5 and at 0xFFFFFFFE to 3; the steps between them only move
  // forward.
  const uint32_t ticks[] = {0xFFFFFF00u, 5u, 0x80000000u, 0xFFFFFFFEu, 3u};
  int64_t last = 0;
  for (uint32_t t : ticks) last = ext.Extend([&] { return t; });
  EXPECT_EQ(last, (int64_t{2} << 32) + 3);
}

TEST(GetTickTimeMs64, FollowsThePlatformTickAcrossTheWrapOnce) {
  plat::testing::VirtualClock clock(0xFFFFFFF0ull);
  const int64_t before = vox::GetTickTimeMs64();
  // Only the low 32 bits are compared, so the test holds whatever wrap count the upper half
  // already has.
  EXPECT_EQ(static_cast<uint32_t>(before), 0xFFFFFFF0u);
  clock.Set(0x100000010ull);
  EXPECT_EQ(timeGetTime(), 0x10u);
  EXPECT_EQ(vox::GetTickTimeMs64(), before + 0x20);
  // A second read at the same tick must not count the wrap again.
  EXPECT_EQ(vox::GetTickTimeMs64(), before + 0x20);
}

// Many threads read the tick while it crosses the wrap; the wrap must be
// counted exactly once and no reader may see time go backwards.
TEST(GetTickTimeMs64, ConcurrentReadersCountTheWrapOnce) {
  plat::testing::VirtualClock clock(0xFFFFFF00ull);
  const int64_t start = vox::GetTickTimeMs64();
  std::atomic<bool> stop{false};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      int64_t last = vox::GetTickTimeMs64();
      while (!stop.load()) {
        const int64_t now = vox::GetTickTimeMs64();
        // Each reader compares only with its own previous value, since reads in different threads
        // have no fixed order.
        if (now < last) backwards.fetch_add(1);
        last = now;
      }
    });
  }
  // The wrap comes after 0x100 of the 0x200 steps, so there are readers on both sides of it.
  for (int step = 0; step < 0x200; ++step) clock.Advance(1);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(vox::GetTickTimeMs64(), start + 0x200);
}

TEST(Ntp, ConversionsRoundTheFractionToSinglePrecision) {
  EXPECT_EQ(vox::NtpToRtpTimestamp(0, 0x80000000u, 8000), 4000u);
  EXPECT_EQ(vox::NtpToRtpTimestamp(1, 0, 90000), 90000u);
  // 65536 * 90000 is 5898240000, which leaves 1603272704 in 32 bits; the expected product wraps
  // the same way.
  EXPECT_EQ(vox::NtpToRtpTimestamp(0x10000, 0, 90000), 0x10000u * 90000u);  // 32-bit wrap
  EXPECT_EQ(vox::NtpToMs(2, 0x40000000u), 2250u);
  EXPECT_EQ(vox::NtpToMs(5000000, 0), 5000000u * 1000u);
}

TEST(Ntp, CurrentRtpTimestampFollowsTheClock) {
  plat::testing::VirtualClock clock(5000);
  vox::DefaultClock* c = vox::DefaultClock::Create();
  const uint32_t a = vox::CurrentRtpTimestamp(c, 8000);
  clock.Advance(1000);
  // A null clock is accepted and must read the same time as the one passed above; 1000 ms at 8000
  // Hz is 8000 ticks.
  const uint32_t b = vox::CurrentRtpTimestamp(nullptr, 8000);
  EXPECT_NEAR(static_cast<double>(b - a), 8000.0, 1.0);
  EXPECT_EQ(c->NowMs(), vox::GetTickTimeMs64());
  delete c;
}

TEST(ByteOrder, WritesAndReadsBigEndian) {
  uint8_t b[4] = {};
  // The 24-bit writer drops the top byte, 0x12.
  vox::AssignUWord24ToBuffer(b, 0x12345678u);
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x56);
  EXPECT_EQ(b[2], 0x78);
  vox::AssignUWord32ToBuffer(b, 0xA1B2C3D4u);
  EXPECT_EQ(vox::BufferToUWord32(b), 0xA1B2C3D4u);
  EXPECT_EQ(b[0], 0xA1);
  vox::AssignUWord16ToBuffer(b, 0xBEDE);
  EXPECT_EQ(vox::BufferToUWord16(b), 0xBEDE);
  EXPECT_EQ(b[1], 0xDE);
}

TEST(EqualPayloadName, ComparesBoundedIgnoringCase) {
  EXPECT_TRUE(vox::EqualPayloadName("PCMU", "pcmu", 4));
  // With a bound of 15 the shorter name ends where the longer has '-', so they differ; with 9 the
  // comparison stops before that.
  EXPECT_FALSE(vox::EqualPayloadName("telephone-event", "telephone", 15));
  EXPECT_TRUE(vox::EqualPayloadName("telephone-event", "telephone", 9));
  EXPECT_FALSE(vox::EqualPayloadName("PCMA", "PCMU", 4));
}

}  // namespace
