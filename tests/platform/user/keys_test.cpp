#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <atomic>
#include <thread>

namespace {

TEST(GetAsyncKeyStateTest, DownBitAndPressedSinceLastQuery) {
  constexpr int kKey = 0x51;
  GetAsyncKeyState(kKey);
  EXPECT_EQ(GetAsyncKeyState(kKey), 0);
  plat::testing::SetKeyDown(kKey, true);
  EXPECT_EQ(static_cast<unsigned short>(GetAsyncKeyState(kKey)), 0x8001u);
  EXPECT_EQ(static_cast<unsigned short>(GetAsyncKeyState(kKey)), 0x8000u);
  plat::testing::SetKeyDown(kKey, true);  // still down: no new press
  EXPECT_EQ(static_cast<unsigned short>(GetAsyncKeyState(kKey)), 0x8000u);
  plat::testing::SetKeyDown(kKey, false);
  EXPECT_EQ(GetAsyncKeyState(kKey), 0);
  plat::testing::SetKeyDown(kKey, true);
  plat::testing::SetKeyDown(kKey, false);
  EXPECT_EQ(GetAsyncKeyState(kKey), 1);
  EXPECT_EQ(GetAsyncKeyState(kKey), 0);
}

TEST(GetAsyncKeyStateTest, CodesOutsideTheRangeAnswerZero) {
  for (int vk : {-1, 0, 255, 256, 100000}) {
    plat::testing::SetKeyDown(vk, true);
    EXPECT_EQ(GetAsyncKeyState(vk), 0) << vk;
  }
}

TEST(GetAsyncKeyStateTest, OnePressSeenByExactlyOneOfManyQueryingThreads) {
  constexpr int kKey = 0x70;
  GetAsyncKeyState(kKey);
  for (int round = 0; round < 200; ++round) {
    plat::testing::SetKeyDown(kKey, true);
    plat::testing::SetKeyDown(kKey, false);
    std::atomic<int> seen{0};
    std::thread a([&] { seen += GetAsyncKeyState(kKey) & 1; });
    std::thread b([&] { seen += GetAsyncKeyState(kKey) & 1; });
    a.join();
    b.join();
    ASSERT_EQ(seen.load(), 1);
  }
}

}  // namespace
