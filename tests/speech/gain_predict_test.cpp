// Logarithm, power and gain-predictor kernels: worked values at every level,
// tables against their rules and the shared data, differential sweep.
#include "speech/gain_predict.h"

#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "speech/tables_gain.h"
#include "tests/speech/shared_data.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

TEST(SpeechGainPredict, TablesFollowTheirRules) {
  for (size_t i = 0; i <= 32; ++i) EXPECT_EQ(kLog2Table[i], std::lround(32767.0 * std::log2(1.0 + i / 32.0))) << i;
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(kPower2Table[i], std::lround(16384.0 * std::pow(2.0, i / 32.0))) << i;
  EXPECT_EQ(kPower2Table[32], 32767);
  const std::vector<int> values = qorhs::speech::testing::LoadSharedTable("Power2Table");
  QORHS_NEED(!values.empty(), "G.729 table Power2Table in tests/data/g729");
  ASSERT_EQ(values.size(), 33u);
  for (size_t i = 0; i < 33; ++i) EXPECT_EQ(kPower2Table[i], values[i]);
}

TEST(SpeechGainPredict, Log2AndPower2) {
  struct L2 { int32_t x; int16_t e; int16_t f; };
  const std::vector<L2> logs = {{0, 0, 0}, {-5, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 19167},
                                {2147483647, 30, 32766}, {1073741824, 30, 0}, {65535, 15, 32766}};
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (const L2& c : logs) {
      int16_t e = -1, f = -1;
      Log2SplitVariants[I(L)](c.x, &e, &f);
      EXPECT_EQ(e, c.e) << c.x;
      EXPECT_EQ(f, c.f) << c.x;
    }
    EXPECT_EQ(Power2Variants[I(L)](14, 0), 16384);
    EXPECT_EQ(Power2Variants[I(L)](14, 16384), 23170);
    EXPECT_EQ(Power2Variants[I(L)](14, 32767), 32766);
    EXPECT_EQ(Power2Variants[I(L)](30, 0), 1073741824);
  }
}

TEST(SpeechGainPredict, ErasureUpdate) {
  struct Row { V in; int16_t newest; };
  const std::vector<Row> rows = {{{0, 0, 0, 0}, -4096}, {{-14336, -14336, -14336, -14336}, -14336}, {{1, 1, 1, 2}, -4095},
                                 {{-1, -1, -1, -2}, -4098}, {{32767, 32767, 32767, 32767}, 28671}, {{-20000, -20000, 0, 0}, -14096}, {{-20000, -20000, -20000, 0}, -14336}};
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (const Row& r : rows) {
      V m = r.in;
      UpdateGainPredictorErasureVariants[I(L)](m.data());
      EXPECT_EQ(m, (V{r.newest, r.in[0], r.in[1], r.in[2]}));
    }
  }
}

TEST(SpeechGainPredict, UpdateGainPredictor) {
  struct Row { int32_t gamma; int16_t newest; };
  const std::vector<Row> rows = {{8192, 0}, {16384, 6165}, {4096, -6165}, {1516, -15007}, {0, -24660}};
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (const Row& r : rows) {
      V m = {11, 22, 33, 44};
      UpdateGainPredictorVariants[I(L)](m.data(), r.gamma);
      EXPECT_EQ(m, (V{r.newest, 11, 22, 33})) << r.gamma;
    }
  }
}

TEST(SpeechGainPredict, PredictCodeGain) {
  struct Row { V memory; int32_t energy; int16_t g0; int16_t e0; };
  const std::vector<Row> rows = {
      {{0, 0, 0, 0}, 268435456, 25511, 8},
      {{-14336, -14336, -14336, -14336}, 268435456, 22843, 12},
      {{0, 0, 0, 0}, 0, 17922, -7},
      {{0, 0, 0, 0}, 1073741823, 25526, 9},
      {{0, 0, 0, 0}, 1073741824, 25526, 9},
      {{0, 0, 0, 0}, 2147483647, 25526, 9},
      {{32767, 32767, 32767, 32767}, 0, 19423, -7},
  };
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (const Row& r : rows) {
      int16_t g0 = -1, e0 = -1;
      PredictCodeGainVariants[I(L)](r.memory.data(), r.energy, &g0, &e0);
      EXPECT_EQ(g0, r.g0) << r.energy;
      EXPECT_EQ(e0, r.e0) << r.energy;
    }
  }
}

TEST(SpeechGainPredict, LevelsAgree) {
  speechtest::Rng rng(162);
  for (int round = 0; round < 2000; ++round) {
    const int32_t x = rng.Sample32();
    const int16_t fr = static_cast<int16_t>(rng.Range(0, 32767));
    const int16_t ex = static_cast<int16_t>(rng.Range(0, 30));
    const V mem = rng.Samples16(4);
    speechtest::ExpectLevelsAgree(
        "GainPredictionKernels", [&](speechtest::Arena& ar) { ar.Add(mem, 2 * (round % 4)); ar.AddOutput<int16_t>(4, 2); ar.AddOutput<int32_t>(1, 4); },
        [&](Level L, speechtest::Arena& ar) {
          int16_t* out = ar.Ptr<int16_t>(1);
          Log2SplitVariants[I(L)](x, out, out + 1);
          PredictCodeGainVariants[I(L)](ar.Ptr<int16_t>(0), x, out + 2, out + 3);
          *ar.Ptr<int32_t>(2) = Power2Variants[I(L)](ex, fr);
          UpdateGainPredictorVariants[I(L)](ar.Ptr<int16_t>(0), x);
          UpdateGainPredictorErasureVariants[I(L)](ar.Ptr<int16_t>(0));
        });
  }
}

}  // namespace
