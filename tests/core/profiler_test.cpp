// Profiler laps and clock readings on the virtual clock.
#include "core/profiler.h"

#include "core/log.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>

#include <string>
#include <vector>

namespace {

class Profiler : public ::testing::Test {
 protected:
  void SetUp() override { QORProfilerInit(&p_, "test profiler"); }
  void TearDown() override { QORProfilerFree(&p_); }
  plat::testing::VirtualClock clock_{5000};
  QORProfiler p_;
};

TEST_F(Profiler, LapsWithNewMark) {
  EXPECT_STREQ(p_.name, "test profiler");
  clock_.Advance(100);
  EXPECT_DOUBLE_EQ(QORProfilerLap(&p_, 1), 0.1);
  clock_.Advance(100);
  EXPECT_DOUBLE_EQ(QORProfilerLap(&p_, 1), 0.1);
  EXPECT_EQ(p_.lapCount, 2.0);
  EXPECT_DOUBLE_EQ(p_.lapTotal, 0.2);
  EXPECT_DOUBLE_EQ(p_.lastLap, 0.1);
  EXPECT_DOUBLE_EQ(p_.average.average, 0.1);
}

TEST_F(Profiler, LapWithoutMarkKeepsTheMark) {
  clock_.Advance(100);
  EXPECT_DOUBLE_EQ(QORProfilerLap(&p_, 0), 0.1);
  clock_.Advance(150);
  EXPECT_DOUBLE_EQ(QORProfilerLap(&p_, 0), 0.25);
}

TEST_F(Profiler, CounterJumpIsReturnedButNotRecorded) {
  clock_.Advance(100);
  QORProfilerLap(&p_, 1);
  // The tick count saw 2 s less than the counter: a jump of the counter.
  p_.markTick -= 2000;
  clock_.Advance(100);
  EXPECT_DOUBLE_EQ(QORProfilerLap(&p_, 1), 0.1);
  EXPECT_EQ(p_.lapCount, 1.0);
  EXPECT_DOUBLE_EQ(p_.lapTotal, 0.1);
  // 500 ms of disagreement is still accepted.
  p_.markTick -= 500;
  clock_.Advance(100);
  QORProfilerLap(&p_, 1);
  EXPECT_EQ(p_.lapCount, 2.0);
}

TEST_F(Profiler, LapAcrossTickWrapIsAccepted) {
  clock_.Set(0xFFFFFF00ull);
  QORProfilerReset(&p_);
  clock_.Advance(0x200);
  EXPECT_DOUBLE_EQ(QORProfilerLap(&p_, 1), 0.512);
  EXPECT_EQ(p_.lapCount, 1.0);
}

TEST_F(Profiler, NowAndAutoRestart) {
  double a = QORProfilerNow(&p_);
  clock_.Advance(2000);
  EXPECT_DOUBLE_EQ(QORProfilerNow(&p_) - a, 2.0);
  clock_.Advance(300);
  QORProfilerLap(&p_, 1);
  EXPECT_EQ(p_.lapCount, 1.0);
  p_.autoRestart = 1;
  QORProfilerReset(&p_);
  EXPECT_EQ(p_.restartPending, 1);  // a reset leaves a restart pending
  clock_.Advance(300);
  // The pending restart resets first, so this lap starts now and the counts restart.
  EXPECT_DOUBLE_EQ(QORProfilerLap(&p_, 0), 0.0);
  EXPECT_EQ(p_.restartPending, 0);
  EXPECT_EQ(p_.lapCount, 1.0);
  EXPECT_DOUBLE_EQ(p_.lapTotal, 0.0);
}

std::vector<std::string> g_lines;
void Sink(const char* line, void*) { g_lines.push_back(line); }

TEST(ProfilerGlobal, ApplicationReadyLogsTheFirstLap) {
  plat::testing::VirtualClock clock(1000);
  QORProfilerGlobalInit();
  clock.Advance(1234);
  void* ctx = nullptr;
  LogSink prev = SetLogSink(&Sink, nullptr, &ctx);
  LogApplicationReady("Demo");
  LogApplicationReady("Demo");
  SetLogSink(prev, ctx);
  QORProfilerGlobalFree();
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "*** Demo initialized in 1.234 seconds");
  EXPECT_EQ(g_lines[1], g_lines[0]);  // the mark stays
}

}  // namespace
