/*
 * Checks the text, timing and lifetime of trace lines by writing through the static Trace calls
 * and reading back what a TraceCapture stored. A typical test creates the facility, sets the
 * capture as callback, writes, removes the callback, releases, and then inspects the lines. Where
 * a VirtualClock is used, it fixes the tick reading, so time differences are exact numbers. The
 * last two tests use real threads, racing writers against release and against a capture that goes
 * out of scope.
 */
#include "engine/voice/trace.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/sync.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/voice/trace_capture.h"

namespace vox {
namespace {

using testing::TraceCapture;

// Wall time 2026-12-12 09:05:03.007 UTC.
void SetWallClock(plat::testing::VirtualClock& clock) {
  // The third field is the day of the week, which SystemTimeToFileTime ignores, so it can stay 0;
  // the day of the month comes fourth.
  SYSTEMTIME st = {2026, 12, 0, 12, 9, 5, 3, 7};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  clock.SetWallTime(ft);
}

std::string ThreadColumn() {
  char buf[32];
  // Ten digits hold the largest 32-bit id, so the column is 12 characters wide for whichever
  // thread writes.
  snprintf(buf, sizeof(buf), "%10u; ", static_cast<unsigned>(plat::CurrentThreadIdFast()));
  return buf;
}

// Every test starts and ends with no facility and the initial filter.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { Trace::SetLevelFilter(0xFF); }
  void TearDown() override { Trace::SetLevelFilter(0xFF); }
};

TEST_F(TraceTest, GoldenApiLine) {
  plat::testing::VirtualClock clock(50000);
  TraceCapture capture;
  Trace::Create();
  ASSERT_EQ(Trace::SetCallback(&capture), 0);
  Trace::SetLevelFilter(0x1F);
  // The id packs 1 into the upper 16 bits and 99 into the lower 16, printed as two columns. This
  // first write also sets the previous API time, so that the second line can show 12.
  Trace::Write(kTraceApiCall, kTraceVoice, (1 << 16) + 99, "first");
  clock.Advance(12);
  SetWallClock(clock);
  Trace::Write(kTraceApiCall, kTraceVoice, (1 << 16) + 99, "SetTraceFilter(filter=0x%x)", 0x1f);
  Trace::SetCallback(nullptr);
  Trace::Release();

  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Columns count from 0: level 0 to 11, time and difference 12 to 33, module 34 to 46, id 47 to
  // 58, thread 59 to 70, message from 71. The substrings in the other tests depend on these
  // positions.
  const std::string expected =
      "APICALL   ; ( 9: 5: 3:  7 |   12)        VOICE:    1    99;" + ThreadColumn() + "SetTraceFilter(filter=0x1f)";
  EXPECT_EQ(lines[1].text, expected);
  EXPECT_EQ(lines[1].level, kTraceApiCall);
  EXPECT_EQ(lines[1].length, static_cast<int32_t>(expected.size() + 1));
  // The first API line compares with the initial reading 0 (capped at 99999).
  EXPECT_EQ(lines[0].text.substr(26, 8), "|50000) ");
}

TEST_F(TraceTest, ColumnWidthsForEveryLevelAndModule) {
  plat::testing::VirtualClock clock;
  TraceCapture capture;
  Trace::Create();
  Trace::SetCallback(&capture);
  // kTraceTimer lies outside the initial 0xFF, so the filter is opened wider; a missing line would
  // shift lines[i] against the tables.
  Trace::SetLevelFilter(0xFFFF);
  const struct {
    TraceLevel level;
    const char* text;
  } levels[] = {{kTraceStateInfo, "STATEINFO ; "}, {kTraceWarning, "WARNING   ; "}, {kTraceError, "ERROR     ; "},
                {kTraceCritical, "CRITICAL  ; "},  {kTraceApiCall, "APICALL   ; "}, {kTraceModuleCall, "MODULECALL; "},
                {kTraceMemory, "MEMORY    ; "},    {kTraceTimer, "TIMER     ; "},   {kTraceStream, "STREAM    ; "},
                {kTraceDebug, "DEBUG     ; "},     {kTraceInfo, "DEBUGINFO ; "}};
  for (const auto& l : levels) Trace::Write(l.level, kTraceVoice, 5, "m");
  const struct {
    int module;
    const char* name;
  } modules[] = {{1, "       VOICE:"},  {2, "       VIDEO:"},  {3, "     UTILITY:"},  {4, "    RTP/RTCP:"},
                 {5, "   TRANSPORT:"},  {6, "        SRTP:"},  {7, "AUDIO CODING:"},  {8, " AUDIO MIX/S:"},
                 {9, " AUDIO MIX/C:"},  {10, "        FILE:"}, {11, "  AUDIO PROC:"}, {16, "VIDEO CODING:"},
                 {17, "   VIDEO MIX:"}, {18, "AUDIO DEVICE:"}, {20, "VIDEO RENDER:"}, {21, "VIDEO CAPTUR:"},
                 {22, "  VIDEO PROC:"}};
  for (const auto& m : modules) Trace::Write(kTraceStateInfo, static_cast<TraceModule>(m.module), 5, "m");
  // Unnamed numbers keep the column width.
  Trace::Write(kTraceStateInfo, static_cast<TraceModule>(13), 5, "m");
  Trace::SetCallback(nullptr);
  Trace::Release();

  auto lines = capture.Lines();
  // 11 levels, 17 modules and the unnamed 13 make 29 lines. The loops below share i and rely on
  // the order of writing.
  ASSERT_EQ(lines.size(), std::size(levels) + std::size(modules) + 1);
  size_t i = 0;
  for (const auto& l : levels) {
    const std::string& text = lines[i++].text;
    EXPECT_EQ(text.substr(0, 12), l.text);
    EXPECT_EQ(text.size(), 72u);  // 71 columns and the one-character message
    EXPECT_EQ(text[12], '(');
    EXPECT_EQ(text.substr(32, 2), ") ");
  }
  for (const auto& m : modules) {
    const std::string& text = lines[i++].text;
    EXPECT_EQ(text.substr(34, 25), std::string(m.name) + "    0     5;") << m.module;
  }
  EXPECT_EQ(lines[i].text.size(), 72u);
  EXPECT_EQ(lines[i].text[58], ';');
}

TEST_F(TraceTest, AllLevelsValueHasAnEmptyLevelColumn) {
  plat::testing::VirtualClock clock;
  TraceCapture capture;
  Trace::Create();
  Trace::SetCallback(&capture);
  Trace::SetLevelFilter(0x1F);
  Trace::Write(kTraceAll, kTraceVoice, 1, "all");
  Trace::SetCallback(nullptr);
  Trace::Release();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text[0], '(');
  // Without the 12-character level column the prefix shrinks from 71 to 59, and the message adds
  // three.
  EXPECT_EQ(lines[0].text.size(), 59u + 3u);
}

TEST_F(TraceTest, IdForms) {
  plat::testing::VirtualClock clock;
  TraceCapture capture;
  Trace::Create();
  Trace::SetCallback(&capture);
  // -1 is printed whole as one number; split like the others it would read 65535 twice. The last
  // id, 131071, has the largest possible lower half and still fits its five columns.
  Trace::Write(kTraceStateInfo, kTraceUtility, -1, "a");
  Trace::Write(kTraceStateInfo, kTraceUtility, (2 << 16) + 5, "b");
  Trace::Write(kTraceStateInfo, kTraceUtility, (1 << 16) + 0xFFFF, "c");
  Trace::SetCallback(nullptr);
  Trace::Release();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text.substr(34, 25), "     UTILITY:         -1;");
  EXPECT_EQ(lines[1].text.substr(34, 25), "     UTILITY:    2     5;");
  EXPECT_EQ(lines[2].text.substr(34, 25), "     UTILITY:    1 65535;");
}

TEST_F(TraceTest, LongMessageIsCutTo254Characters) {
  plat::testing::VirtualClock clock;
  TraceCapture capture;
  Trace::Create();
  Trace::SetCallback(&capture);
  const std::string message(300, 'x');
  Trace::Write(kTraceWarning, kTraceFile, 1, "%s", message.c_str());
  Trace::SetCallback(nullptr);
  Trace::Release();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The prefix takes 71 of the 254 characters, which leaves 183 of the 300 x's. The length counts
  // the terminating zero as well.
  EXPECT_EQ(lines[0].length, 255);
  EXPECT_EQ(lines[0].text.size(), 254u);
  EXPECT_EQ(lines[0].text.substr(71), std::string(183, 'x'));
}

TEST_F(TraceTest, FilterDecidesWhichLevelsAppear) {
  plat::testing::VirtualClock clock;
  TraceCapture capture;
  Trace::Create();
  Trace::SetCallback(&capture);
  uint32_t filter = 0;
  Trace::LevelFilter(filter);
  EXPECT_EQ(filter, 0xFFu);
  Trace::Write(kTraceTimer, kTraceVoice, 1, "hidden");
  EXPECT_EQ(capture.Lines().size(), 0u);
  EXPECT_EQ(Trace::SetLevelFilter(0xFFFF), 0);
  Trace::Write(kTraceTimer, kTraceVoice, 1, "shown");
  EXPECT_EQ(capture.Count("shown"), 1);
  Trace::SetLevelFilter(0x1F);
  Trace::Write(kTraceMemory, kTraceVoice, 1, "memory");
  EXPECT_EQ(capture.Count("memory"), 0);
  Trace::SetCallback(nullptr);
  Trace::Release();
}

TEST_F(TraceTest, ApiAndOtherLinesKeepTheirOwnPreviousTime) {
  plat::testing::VirtualClock clock(10000);
  TraceCapture capture;
  Trace::Create();
  Trace::SetCallback(&capture);
  Trace::SetLevelFilter(0x1F);
  Trace::Write(kTraceApiCall, kTraceVoice, 1, "api1");
  clock.Advance(5);
  Trace::Write(kTraceStateInfo, kTraceVoice, 1, "state1");
  clock.Advance(7);
  Trace::Write(kTraceApiCall, kTraceVoice, 1, "api2");
  Trace::Write(kTraceStateInfo, kTraceVoice, 1, "state2");
  Trace::SetCallback(nullptr);
  Trace::Release();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  auto diff = [](const std::string& text) { return text.substr(26, 6); };
  // The writes happen at 10000, 10005, 10012 and 10012. Both kinds start from a previous time of
  // 0, so their first lines show the full reading; then api2 gives 10012 - 10000 = 12 and state2
  // gives 10012 - 10005 = 7.
  EXPECT_EQ(diff(lines[0].text), "|10000");
  EXPECT_EQ(diff(lines[1].text), "|10005");
  EXPECT_EQ(diff(lines[2].text), "|   12");  // the state line in between does not count
  EXPECT_EQ(diff(lines[3].text), "|    7");
}

TEST_F(TraceTest, TimeDifferenceCapsAndWraps) {
  // The start lies 16 ms below the 32-bit wrap. After 32 ms the low 32 bits read 16, and 16 -
  // 0xFFFFFFF0 modulo 2^32 is 32. The later step of 200000 shows as 99999, the most five digits
  // hold.
  plat::testing::VirtualClock clock(0xFFFFFFF0ull);
  TraceCapture capture;
  Trace::Create();
  Trace::SetCallback(&capture);
  Trace::Write(kTraceStateInfo, kTraceVoice, 1, "a");  // huge difference from 0: shown as 0
  clock.Advance(0x20);                                  // across the 32-bit wrap
  Trace::Write(kTraceStateInfo, kTraceVoice, 1, "b");
  clock.Advance(200000);
  Trace::Write(kTraceStateInfo, kTraceVoice, 1, "c");
  Trace::SetCallback(nullptr);
  Trace::Release();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text.substr(26, 6), "|    0");
  EXPECT_EQ(lines[1].text.substr(26, 6), "|   32");
  EXPECT_EQ(lines[2].text.substr(26, 6), "|99999");
}

TEST_F(TraceTest, FacilityLifetime) {
  plat::testing::VirtualClock clock(5000);
  TraceCapture capture;
  EXPECT_EQ(Trace::SetCallback(&capture), -1);  // no facility yet
  Trace::Write(kTraceError, kTraceVoice, 1, "lost");
  Trace::Create();
  Trace::Create();  // a second reference shares the facility
  EXPECT_EQ(Trace::SetCallback(&capture), 0);
  Trace::Write(kTraceApiCall, kTraceVoice, 1, "one");
  Trace::Release();
  Trace::Write(kTraceApiCall, kTraceVoice, 1, "two");  // still alive
  Trace::Release();
  Trace::Write(kTraceApiCall, kTraceVoice, 1, "after release");
  EXPECT_EQ(Trace::SetCallback(&capture), -1);

  clock.Advance(100);
  Trace::Create();  // fresh: no callback, previous times 0
  Trace::Write(kTraceStateInfo, kTraceVoice, 1, "no callback");
  Trace::SetCallback(&capture);
  Trace::Write(kTraceApiCall, kTraceVoice, 1, "fresh");
  Trace::SetCallback(nullptr);
  Trace::Write(kTraceApiCall, kTraceVoice, 1, "removed");
  Trace::Release();

  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].text.find("one"), std::string::npos);
  EXPECT_NE(lines[1].text.find("two"), std::string::npos);
  EXPECT_NE(lines[2].text.find("fresh"), std::string::npos);
  // 5100 shows that the new facility began from 0; with the old API time of 5000 kept, this would
  // be 100.
  EXPECT_EQ(lines[2].text.substr(26, 6), "| 5100");
}

// Writers on several threads while the facility is created and released
// over and over: no line is torn and nothing is used after deletion.
TEST_F(TraceTest, ConcurrentWritesAndLifetimeChanges) {
  TraceCapture capture;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run; stop is shared and outlives
    // the writers, which are joined below.
    writers.emplace_back([&stop, t] {
      while (!stop.load()) Trace::Write(kTraceStateInfo, kTraceVoice, t, "writer %d", t);
    });
  }
  for (int i = 0; i < 2000; ++i) {
    Trace::Create();
    Trace::SetCallback(&capture);
    // This thread holds the only reference, so the facility goes away here while writers may be
    // inside Write, with the callback still set.
    Trace::Release();
  }
  stop = true;
  for (auto& w : writers) w.join();
  for (const auto& line : capture.Lines()) {
    // 71 columns and the eight characters of "writer 0" to "writer 3" give 79.
    ASSERT_EQ(line.text.size(), 79u);
    ASSERT_EQ(line.length, 80);
  }
}

// A scoped capture leaving scope while another thread writes: the line
// under way finishes before the capture is destroyed, and none reaches it
// afterwards (the sanitizer runs see a use after scope otherwise).
TEST_F(TraceTest, ScopedCaptureLeavesScopeWhileAnotherThreadWrites) {
  // This reference lasts through all 500 rounds, so the facility stays alive while captures come
  // and go.
  Trace::Create();
  std::atomic<bool> stop{false};
  std::thread writer([&stop] {
    while (!stop.load()) Trace::Write(kTraceStateInfo, kTraceVoice, 1, "line");
  });
  for (int i = 0; i < 500; ++i) {
    // Waiting for a line makes sure that the writer is using this capture before it is destroyed.
    testing::ScopedTraceCapture capture;
    while (capture.Count("line") == 0) std::this_thread::yield();
  }
  stop = true;
  writer.join();
  Trace::Release();
}

}  // namespace
}  // namespace vox
