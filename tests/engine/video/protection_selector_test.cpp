// Protection selector: choosing and removing methods, the channel state it
// hands to them, and its loss filters.
#include <cmath>

#include <gtest/gtest.h>

#include "engine/video/protection_selector.h"

namespace vox {
namespace protection_selector_test {

TEST(ProtectionSelectorTest, SetAndRemoveMethods) {
  ProtectionSelector s(0);
  EXPECT_EQ(s.SelectedMethod(), nullptr);
  EXPECT_FALSE(s.UpdateMethod());
  EXPECT_FALSE(s.RemoveMethod(kProtectionFec));

  ASSERT_TRUE(s.SetMethod(kProtectionNackFec));
  ProtectionMethod* m = s.SelectedMethod();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Type(), kProtectionNackFec);
  EXPECT_FALSE(s.SetMethod(kProtectionNackFec));  // already selected: kept
  EXPECT_EQ(s.SelectedMethod(), m);

  EXPECT_TRUE(s.RemoveMethod(kProtectionNack));  // another type: kept
  EXPECT_EQ(s.SelectedMethod(), m);
  EXPECT_TRUE(s.SetMethod(kProtectionNack));
  EXPECT_EQ(s.SelectedMethod()->Type(), kProtectionNack);
  EXPECT_TRUE(s.RemoveMethod(kProtectionNack));
  EXPECT_EQ(s.SelectedMethod(), nullptr);

  EXPECT_TRUE(s.SetMethod(kProtectionFec));
  EXPECT_FALSE(s.SetMethod(kProtectionNone));  // not a method: none left
  EXPECT_EQ(s.SelectedMethod(), nullptr);
  EXPECT_TRUE(s.SetMethod(kProtectionFec));
  s.Reset(100);
  EXPECT_EQ(s.SelectedMethod(), nullptr);
}

TEST(ProtectionSelectorTest, HandsTheChannelStateToTheMethod) {
  ProtectionSelector s(0);
  s.UpdateRtt(50);
  s.UpdateBitRate(900.0f);
  s.UpdateFrameRate(30.0f);
  s.UpdateFrameSize(704, 576);
  s.UpdateNumLayers(0);  // counts as one layer
  s.UpdateLossPr(25);
  s.UpdateKeyFrameSize(9000.0f);
  s.UpdateResidualPacketLoss(0.01f);
  s.UpdatePacketsPerFrame(4.0f, 10);
  s.UpdatePacketsPerFrame(6.0f, 1010);  // 1000 ms later: weight 0.9999^1000 on the old value
  s.UpdatePacketsPerFrameKey(8.0f, 20);
  ASSERT_TRUE(s.SetMethod(kProtectionFec));
  ASSERT_TRUE(s.UpdateMethod());
  const ProtectionParameters& p = s.Parameters();
  EXPECT_EQ(p.rtt, 50);
  EXPECT_FLOAT_EQ(p.lossPr, 25.0f / 255.0f);
  EXPECT_FLOAT_EQ(p.bitRate, 900.0f);
  EXPECT_FLOAT_EQ(p.frameRate, 30.0f);
  EXPECT_EQ(p.codecWidth, 704);
  EXPECT_EQ(p.codecHeight, 576);
  EXPECT_EQ(p.numLayers, 1);
  EXPECT_FLOAT_EQ(p.keyFrameSize, 9000.0f);
  EXPECT_FLOAT_EQ(p.residualPacketLossFec, 0.01f);
  const float a = std::pow(0.9999f, 1000.0f);
  EXPECT_NEAR(p.packetsPerFrame, a * 4.0f + (1.0f - a) * 6.0f, 1e-4f);
  EXPECT_FLOAT_EQ(p.packetsPerFrameKey, 8.0f);
  EXPECT_EQ(s.SelectedMethod()->ProtectionFactorDelta(), 95);
  EXPECT_EQ(s.SelectedMethod()->ProtectionFactorKey(), 255);
}

TEST(ProtectionSelectorTest, FilteredLossModes) {
  ProtectionSelector s(0);
  EXPECT_EQ(s.FilteredLoss(0, kLossNoFilter, 40), 40);
  EXPECT_EQ(s.FilteredLoss(0, kLossAverage, 40), 40);  // same instant: no weight on the new one
  // One second on: the average moves by 1 - 0.9999^1000 toward 140.
  const float a = std::pow(0.9999f, 1000.0f);
  EXPECT_EQ(s.FilteredLoss(1000, kLossAverage, 140), static_cast<int>(a * 40.0f + (1.0f - a) * 140.0f + 0.5f));
}

TEST(ProtectionSelectorTest, MaxLossOfTheLastTenSeconds) {
  ProtectionSelector s(0);
  struct Step {
    int64_t nowMs;
    uint8_t loss;
    uint8_t expected;
  };
  const Step steps[] = {
      {0, 10, 10},
      {400, 60, 60},     // same second: the running maximum
      {800, 5, 60},
      {1000, 200, 200},  // a new second: the sample counts at once
      {1500, 0, 200},
      {5000, 20, 200},
      {11000, 30, 200},  // the 200 entry is 10 s old: still in
      {11001, 0, 30},    // now older than 10 s: out
      {12000, 25, 30},
      {30000, 0, 0},     // everything older
  };
  for (const Step& st : steps) EXPECT_EQ(s.FilteredLoss(st.nowMs, kLossMax, st.loss), st.expected) << st.nowMs;
}

}  // namespace protection_selector_test
}  // namespace vox
