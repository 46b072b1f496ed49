#include "engine/voice/cpu_windows.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "testing/eventually.h"

namespace vox {
namespace {

using plat::testing::VirtualClock;
using qorhs::testing::Eventually;

class CpuWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorhs-cpu-XXXXXX";
    const char* p = mkdtemp(tmpl);
    ASSERT_NE(p, nullptr);
    dir_ = p;
    path_ = dir_ + "/stat";
    CpuWindows::SetStatPath(path_);
  }
  void TearDown() override {
    CpuWindows::SetStatPath("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Replaces the counter file in one step, as the kernel's file changes.
  void WriteStat(const std::string& text) {
    const std::string tmp = dir_ + "/next";
    {
      std::ofstream out(tmp);
      out << text;
    }
    std::filesystem::rename(tmp, path_);
  }
  static std::string Stat(uint64_t idle0, uint64_t busy0, uint64_t idle1, uint64_t busy1) {
    // user nice system idle iowait irq softirq steal guest guest_nice; idle
    // is split over idle and iowait, busy over user and system.
    auto line = [](const char* name, uint64_t idle, uint64_t busy) {
      return std::string(name) + " " + std::to_string(busy - busy / 2) + " 0 " + std::to_string(busy / 2) + " " +
             std::to_string(idle - idle / 4) + " " + std::to_string(idle / 4) + " 0 0 0 0 0\n";
    };
    return line("cpu ", idle0 + idle1, busy0 + busy1) + line("cpu0", idle0, busy0) + line("cpu1", idle1, busy1) +
           "intr 12345 0 0\nctxt 99\n";
  }
  // Moves the clock past the sampler's one-second wait and returns once the
  // sample is taken and the thread waits again.
  static void NextSample(VirtualClock& clock) {
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(1000);
    ASSERT_TRUE(clock.WaitForBlocked(1));
  }

  std::string dir_;
  std::string path_;
};

TEST_F(CpuWindowsTest, LoadFollowsScriptedCountersOnTheVirtualClock) {
  VirtualClock clock;
  // A pipe in place of the file holds the first read until the test writes,
  // so the value before initialisation can be seen.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  std::unique_ptr<CpuWindows> cpu(CpuWindows::Create());
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->CpuUsage(), -1);
  uint32_t cores = 99;
  int32_t* loads = reinterpret_cast<int32_t*>(1);
  EXPECT_EQ(cpu->CpuUsageMultiCore(cores, loads), -1);
  EXPECT_EQ(cores, 0u);
  EXPECT_EQ(loads, nullptr);
  {
    std::ofstream fifo(path_);  // opens once the sampler reads
    fifo << Stat(1000, 1000, 1000, 1000);
  }
  ASSERT_TRUE(Eventually([&] { return cpu->CpuUsage() == 0; }));
  WriteStat(Stat(1000, 1000, 1000, 1000));

  NextSample(clock);  // first sample: only stored
  EXPECT_EQ(cpu->CpuUsage(), 0);

  WriteStat(Stat(1000 + 10, 1000 + 40, 1000 + 20, 1000 + 30));
  NextSample(clock);
  EXPECT_EQ(cpu->CpuUsageMultiCore(cores, loads), 70);  // 30 idle of 100
  ASSERT_EQ(cores, 2u);
  ASSERT_NE(loads, nullptr);
  EXPECT_EQ(loads[0], 80);
  EXPECT_EQ(loads[1], 60);
  EXPECT_EQ(loads[2], 70);
  EXPECT_EQ(cpu->CpuUsage(), 70);

  // One idle tick of three: 100 - 33 (truncated), not 100 - 33.3 rounded.
  WriteStat(Stat(1010 + 1, 1040 + 2, 1020 + 1, 1030 + 2));
  NextSample(clock);
  EXPECT_EQ(cpu->CpuUsage(), 67);

  // Counters going backwards (a reset) only store the new values.
  WriteStat(Stat(500, 500, 500, 500));
  NextSample(clock);
  EXPECT_EQ(cpu->CpuUsage(), 67);

  // An idle difference not below the time difference is no load.
  WriteStat(Stat(600, 500, 600, 500));
  NextSample(clock);
  EXPECT_EQ(cpu->CpuUsage(), 0);

  // A file that cannot be read skips the sample and keeps the load.
  WriteStat(Stat(700, 600, 700, 600));
  NextSample(clock);
  EXPECT_EQ(cpu->CpuUsage(), 50);
  std::filesystem::remove(path_);
  NextSample(clock);
  EXPECT_EQ(cpu->CpuUsage(), 50);

  cpu.reset();  // the clock is not advanced: ending must not wait a second
}

TEST_F(CpuWindowsTest, DestroyRightAfterCreateReturnsWithoutWaitingASecond) {
  VirtualClock clock;
  WriteStat(Stat(10, 10, 10, 10));
  for (int i = 0; i < 20; ++i) {
    CpuWindows* cpu = CpuWindows::Create();
    ASSERT_NE(cpu, nullptr);
    delete cpu;  // would hang: the virtual clock never moves here
  }
}

TEST_F(CpuWindowsTest, UnreadableCountersLeaveTheLoadUnknown) {
  VirtualClock clock;
  for (const char* text : std::initializer_list<const char*>{"", "intr 1 2 3\n", "cpu  1 2\n", nullptr}) {
    SCOPED_TRACE(text ? text : "(no file)");
    if (text) {
      WriteStat(text);
    } else {
      std::filesystem::remove(path_);
    }
    std::unique_ptr<CpuWindows> cpu(CpuWindows::Create());
    ASSERT_TRUE(cpu);
    // A failed initialisation ends the thread on its own.
    ASSERT_TRUE(Eventually([&] {
      uint32_t cores = 0;
      int32_t* loads = nullptr;
      return cpu->CpuUsageMultiCore(cores, loads) == -1 && clock.Blocked() == 0;
    }));
    EXPECT_EQ(cpu->CpuUsage(), -1);
  }
}

TEST_F(CpuWindowsTest, RealCountersGiveALoadInRange) {
  CpuWindows::SetStatPath("");
  std::unique_ptr<CpuWindows> cpu(CpuWindows::Create());
  ASSERT_TRUE(cpu);
  ASSERT_TRUE(Eventually([&] { return cpu->CpuUsage() >= 0; }));
  uint32_t cores = 0;
  int32_t* loads = nullptr;
  const int32_t total = cpu->CpuUsageMultiCore(cores, loads);
  EXPECT_GE(total, 0);
  EXPECT_LE(total, 100);
  EXPECT_GE(cores, 1u);
}

TEST(KeyPressedTest, TrueOnceAfterAKeyWentDownAndUp) {
  KeyPressed();  // clears earlier presses
  EXPECT_FALSE(KeyPressed());
  plat::testing::SetKeyDown('A', true);
  plat::testing::SetKeyDown('A', false);
  EXPECT_TRUE(KeyPressed());
  EXPECT_FALSE(KeyPressed());
  // Only codes 32 to 143 count; the edges are inside.
  for (int vk : {32, 143}) {
    plat::testing::SetKeyDown(vk, true);
    plat::testing::SetKeyDown(vk, false);
    EXPECT_TRUE(KeyPressed()) << vk;
  }
  for (int vk : {31, 144}) {
    plat::testing::SetKeyDown(vk, true);
    plat::testing::SetKeyDown(vk, false);
    EXPECT_FALSE(KeyPressed()) << vk;
  }
  // A key held down is no new press.
  plat::testing::SetKeyDown('B', true);
  EXPECT_TRUE(KeyPressed());
  EXPECT_FALSE(KeyPressed());
  plat::testing::SetKeyDown('B', false);
  EXPECT_FALSE(KeyPressed());
}

}  // namespace
}  // namespace vox
