// Protection methods: FEC protection factors and their conversion, the costs
// of NACK, FEC and both, the hybrid method's rules, and the zero paths.
#include <cmath>

#include <gtest/gtest.h>

#include "engine/video/protection_method.h"

namespace vox {
namespace protection_method_test {

// 900 kbit/s at 30 frames/s at the rate table's reference size (704 x 576):
// 30 kbit per frame, rate index 5, four packets of 1460 bytes per frame.
ProtectionParameters Channel(float lossPr, int32_t rtt = 100) {
  ProtectionParameters p;
  p.rtt = rtt;
  p.lossPr = lossPr;
  p.bitRate = 900.0f;
  p.frameRate = 30.0f;
  p.packetsPerFrame = 4.0f;
  p.packetsPerFrameKey = 8.0f;
  p.codecWidth = 704;
  p.codecHeight = 576;
  p.numLayers = 1;
  return p;
}

TEST(ProtectionMethodTest, ZeroLossGivesNoFec) {
  FecMethod fec;
  ASSERT_TRUE(fec.UpdateParameters(Channel(0.0f)));
  EXPECT_EQ(fec.ProtectionFactorDelta(), 0);
  EXPECT_EQ(fec.ProtectionFactorKey(), 0);
  EXPECT_EQ(fec.RequiredBitRate(), 0.0f);
  EXPECT_EQ(fec.ResidualPacketLossFec(), 0.0f);
  NackFecMethod hybrid(20, -1);
  ASSERT_TRUE(hybrid.UpdateParameters(Channel(0.0f)));
  EXPECT_EQ(hybrid.ProtectionFactorDelta(), 0);
  EXPECT_EQ(hybrid.ProtectionFactorKey(), 0);
  EXPECT_EQ(hybrid.RequiredBitRate(), 0.0f);
}

TEST(ProtectionMethodTest, TenPercentLossAtRateIndexFive) {
  FecMethod fec;
  ASSERT_TRUE(fec.UpdateParameters(Channel(0.1f)));
  // Delta 69 and key 2 x 69 capped at 128, as shares of the media packets.
  EXPECT_EQ(fec.ProtectionFactorDelta(), 95);
  EXPECT_EQ(fec.ProtectionFactorKey(), 255);
  EXPECT_NEAR(fec.RequiredBitRate(), 900.0f * 69.0f / 255.0f, 1e-3f);
  EXPECT_GT(fec.ResidualPacketLossFec(), 0.0f);
  EXPECT_LT(fec.ResidualPacketLossFec(), 25.0f / 255.0f);  // FEC regains some
  EXPECT_EQ(fec.EffectivePacketLoss(), 0);
  EXPECT_FALSE(fec.UepProtectionDelta());
  EXPECT_FALSE(fec.UepProtectionKey());
  EXPECT_EQ(fec.MaxFramesFec(), 1);
}

TEST(ProtectionMethodTest, ConvertFecRate) {
  const int cases[][2] = {{0, 0}, {51, 64}, {69, 95}, {127, 253}, {128, 255}, {200, 255}, {255, 255}};
  for (const auto& c : cases) EXPECT_EQ(FecMethod::ConvertFECRate(static_cast<uint8_t>(c[0])), c[1]) << c[0];
}

TEST(ProtectionMethodTest, SingleSmallPacketFramesGetTheTableFactor) {
  // 1 kbit per frame: one packet, so no first-partition floor; rate index 0
  // has nothing below loss 51.
  ProtectionParameters p = Channel(0.1f);
  p.bitRate = 30.0f;
  FecMethod fec;
  fec.UpdateParameters(p);
  EXPECT_EQ(fec.ProtectionFactorDelta(), 0);
  EXPECT_EQ(fec.ProtectionFactorKey(), FecMethod::ConvertFECRate(25));  // at least the loss
}

TEST(ProtectionMethodTest, HybridRetransmitsDeltaFramesAtLowRtt) {
  const float residual = 25.0f / 255.0f;  // no delta FEC: nothing regained
  NackFecMethod hybrid(20, -1);
  ASSERT_TRUE(hybrid.UpdateParameters(Channel(0.1f, 10)));
  EXPECT_EQ(hybrid.ProtectionFactorDelta(), 0);
  EXPECT_EQ(hybrid.ProtectionFactorKey(), 255);
  EXPECT_NEAR(hybrid.ResidualPacketLossFec(), residual, 1e-6f);
  EXPECT_NEAR(hybrid.RequiredBitRate(), 900.0f * residual / (1.0f + residual), 1e-3f);

  ASSERT_TRUE(hybrid.UpdateParameters(Channel(0.1f, 50)));
  EXPECT_EQ(hybrid.ProtectionFactorDelta(), 95);
  const float left = hybrid.ResidualPacketLossFec();
  EXPECT_LT(left, residual);
  EXPECT_NEAR(hybrid.RequiredBitRate(), 900.0f * 69.0f / 255.0f + 900.0f * left / (1.0f + left), 1e-3f);

  // Without an upper bound the resend cost always counts; with one it stops.
  NackFecMethod bounded(20, 40);
  ASSERT_TRUE(bounded.UpdateParameters(Channel(0.1f, 50)));
  EXPECT_NEAR(bounded.RequiredBitRate(), 900.0f * 69.0f / 255.0f, 1e-3f);
}

TEST(ProtectionMethodTest, MaxFramesFec) {
  struct Case {
    int32_t rtt, layers, expected;
  };
  const Case cases[] = {{100, 1, 6}, {500, 1, 6}, {30, 1, 2}, {0, 1, 1}, {100, 2, 3}, {100, 3, 1}};
  for (const Case& c : cases) {
    NackFecMethod hybrid(20, -1);
    ProtectionParameters p = Channel(0.1f, c.rtt);
    p.numLayers = c.layers;
    hybrid.UpdateParameters(p);
    EXPECT_EQ(hybrid.MaxFramesFec(), c.expected) << c.rtt << " ms, " << c.layers << " layers";
  }
}

TEST(ProtectionMethodTest, HybridTurnsFecOffWhenFramesAreSmall) {
  struct Case {
    uint16_t width, height;
    float bitRate;
    int32_t rtt, layers;
    bool fecOn;
  };
  const Case cases[] = {
      {352, 288, 100.0f, 50, 1, false},   // 375 bytes per frame < 400
      {352, 288, 100.0f, 200, 1, true},   // long round trip: FEC stays
      {352, 288, 100.0f, 50, 3, true},    // three layers: FEC stays
      {352, 288, 120.0f, 50, 1, true},    // 500 bytes per frame
      {640, 480, 150.0f, 50, 1, false},   // 625 < 700
      {1280, 720, 210.0f, 50, 1, false},  // 875 < 1000
      {1280, 720, 300.0f, 50, 1, true},
  };
  for (const Case& c : cases) {
    ProtectionParameters p = Channel(0.1f, c.rtt);
    p.codecWidth = c.width;
    p.codecHeight = c.height;
    p.bitRate = c.bitRate;
    p.numLayers = c.layers;
    NackFecMethod hybrid(20, -1);
    hybrid.UpdateParameters(p);
    EXPECT_EQ(hybrid.ProtectionFactorKey() != 0, c.fecOn) << c.width << "x" << c.height << " " << c.bitRate;
    FecMethod fec;  // the FEC method alone keeps its factors
    fec.UpdateParameters(p);
    EXPECT_NE(fec.ProtectionFactorKey(), 0);
  }
}

TEST(ProtectionMethodTest, NackCost) {
  NackMethod nack;
  ASSERT_TRUE(nack.UpdateParameters(Channel(0.25f)));
  EXPECT_FLOAT_EQ(nack.RequiredBitRate(), 900.0f * 0.25f / 1.25f);
  EXPECT_EQ(nack.ProtectionFactorDelta(), 0);
  EXPECT_EQ(nack.Type(), kProtectionNack);
}

TEST(ProtectionMethodTest, ZeroRatesAndSizesGiveNoProtection) {
  struct Case {
    const char* name;
    float bitRate, frameRate;
    uint16_t width;
    float packets;
  };
  const Case cases[] = {
      {"no frame rate", 900.0f, 0.0f, 704, 4.0f},
      {"no bit rate", 0.0f, 30.0f, 704, 4.0f},
  };
  for (const Case& c : cases) {
    ProtectionParameters p = Channel(0.6f, 50);
    p.bitRate = c.bitRate;
    p.frameRate = c.frameRate;
    for (int kind = 0; kind < 2; ++kind) {
      FecMethod fec;
      NackFecMethod hybrid(20, -1);
      ProtectionMethod& m = kind == 0 ? static_cast<ProtectionMethod&>(fec) : hybrid;
      m.UpdateParameters(p);
      EXPECT_EQ(m.ProtectionFactorDelta(), 0) << c.name;
      EXPECT_EQ(m.ProtectionFactorKey(), 0) << c.name;
      EXPECT_TRUE(std::isfinite(m.RequiredBitRate())) << c.name;
      EXPECT_TRUE(std::isfinite(m.ResidualPacketLossFec())) << c.name;
      EXPECT_EQ(m.MaxFramesFec() >= 1, true);
    }
  }
  // Unknown picture size and no packet counts: the reference size and a
  // key-frame boost of 2.
  ProtectionParameters p = Channel(0.1f);
  p.codecWidth = 0;
  p.codecHeight = 0;
  p.packetsPerFrame = 0.0f;
  p.packetsPerFrameKey = -1.0f;
  FecMethod fec;
  fec.UpdateParameters(p);
  EXPECT_EQ(fec.ProtectionFactorDelta(), 95);
  EXPECT_EQ(fec.ProtectionFactorKey(), 255);
}

}  // namespace protection_method_test
}  // namespace vox
