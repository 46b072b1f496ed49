// Gain decoding, the gain quantiser and its codebook search: worked values,
// refusals, encoder/decoder round trips and the differential sweep.
#include "speech/gain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "speech/gain_predict.h"
#include "speech/tables_gain.h"
#include "speech/vector.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;
const V kFreshMemory(4, kGainPredictorInitial);

TEST(SpeechGain, DecodeGoodSubframe) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const int32_t energy = 4 * 8192 * 8192;
    V mem = kFreshMemory;
    V gains = {-1, -1};
    const uint16_t idx[2] = {0, 4};  // rows 5 and 0
    EXPECT_EQ(DecodeGainsVariants[I(L)](energy, mem.data(), idx, gains.data()), StatusOk);
    EXPECT_EQ(gains[0], 4068);
    int16_t g0 = 0, e0 = 0;
    PredictCodeGainVariants[0](kFreshMemory.data(), energy, &g0, &e0);
    EXPECT_EQ(gains[1], ((g0 * (11954 >> 1)) >> (e0 + 11)));
    V expectMem = kFreshMemory;
    UpdateGainPredictorVariants[0](expectMem.data(), 11954);
    EXPECT_EQ(mem, expectMem);
    // Indices are read from their 3- and 4-bit fields: 8 and 16 decode like 0 and 0.
    V m1 = kFreshMemory, m2 = kFreshMemory;
    V g1 = {0, 0}, g2 = {0, 0};
    const uint16_t zero[2] = {0, 0};
    const uint16_t wide[2] = {8, 16};
    DecodeGainsVariants[I(L)](energy, m1.data(), zero, g1.data());
    DecodeGainsVariants[I(L)](energy, m2.data(), wide, g2.data());
    EXPECT_EQ(g1, g2);
    EXPECT_EQ(m1, m2);
    // A nearly silent code vector after loud subframes saturates the code gain.
    V loud = {20000, 20000, 20000, 20000};
    EXPECT_EQ(DecodeGainsVariants[I(L)](1, loud.data(), zero, g1.data()), StatusOk);
    EXPECT_EQ(g1[1], 32767);
    loud = {20000, 20000, 20000, 20000};
    EXPECT_EQ(DecodeGains6400Variants[I(L)](1, 1, loud.data(), zero, g1.data()), StatusOk);
    EXPECT_EQ(g1[1], 32767);
  }
}

TEST(SpeechGain, DecodeLostSubframes) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V mem = {0, 0, 0, 0};
    V gains = {32767, 1000};
    EXPECT_EQ(DecodeGainsVariants[I(L)](0, mem.data(), nullptr, gains.data()), StatusOk);
    EXPECT_EQ(gains, (V{29490, 979}));
    EXPECT_EQ(mem, (V{-4096, 0, 0, 0}));
    gains = {20000, 1000};
    DecodeGainsVariants[I(L)](123456, mem.data(), nullptr, gains.data());
    EXPECT_EQ(gains[0], 17999);
    EXPECT_EQ(mem, (V{-5120, -4096, 0, 0}));  // mean -1024, less 4096
    // A long run ends at the floor and stays there.
    for (int i = 0; i < 40; ++i) DecodeGainsVariants[I(L)](0, mem.data(), nullptr, gains.data());
    EXPECT_EQ(mem, kFreshMemory);
    EXPECT_LE(gains[0], 29490);
    // 6.4 kbit/s: the caller's attenuation.
    gains = {16000, 1001};
    mem = {0, 0, 0, 0};
    EXPECT_EQ(DecodeGains6400Variants[I(L)](0, 32767, mem.data(), nullptr, gains.data()), StatusOk);
    EXPECT_EQ(gains, (V{15999, 1000}));
    EXPECT_EQ(mem[0], -4096);
  }
}

TEST(SpeechGain, Decode6400) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const int32_t energy = 2 * 8192 * 8192;
    for (uint16_t a = 0; a < 8; ++a) {
      for (uint16_t b = 0; b < 8; ++b) {
        V mem = kFreshMemory;
        V gains = {0, 0};
        const uint16_t idx[2] = {a, b};
        EXPECT_EQ(DecodeGains6400Variants[I(L)](energy, 1, mem.data(), idx, gains.data()), StatusOk);
        const GainRow& r1 = kGainCodebook6400Stage1[static_cast<size_t>(kGainIndexMap6400Stage1[a])];
        const GainRow& r2 = kGainCodebook6400Stage2[static_cast<size_t>(kGainIndexMap6400Stage2[b])];
        EXPECT_EQ(gains[0], r1[0] + r2[0]);
        const int32_t f = (r1[1] + r2[1]) >> 1;
        int16_t g0 = 0, e0 = 0;
        PredictCodeGainVariants[0](kFreshMemory.data(), energy, &g0, &e0);
        EXPECT_EQ(gains[1], (g0 * f) >> (e0 + 12));
        V expectMem = kFreshMemory;
        UpdateGainPredictorVariants[0](expectMem.data(), f);
        EXPECT_EQ(mem, expectMem);
        // Indices beyond 3 bits are folded, never read past the maps.
        V mem2 = kFreshMemory;
        V gains2 = {0, 0};
        const uint16_t wide[2] = {static_cast<uint16_t>(a + 8), static_cast<uint16_t>(b + 0xFFF8)};
        DecodeGains6400Variants[I(L)](energy, 1, mem2.data(), wide, gains2.data());
        EXPECT_EQ(gains2, gains);
      }
    }
    V gains = {5, 6};
    V mem = kFreshMemory;
    EXPECT_EQ(DecodeGains6400Variants[I(L)](0, 1, nullptr, nullptr, gains.data()), StatusNullPointer);
    EXPECT_EQ(DecodeGains6400Variants[I(L)](0, 1, mem.data(), nullptr, nullptr), StatusNullPointer);
    EXPECT_EQ(DecodeGainsVariants[I(L)](0, nullptr, nullptr, gains.data()), StatusNullPointer);
    EXPECT_EQ(DecodeGainsVariants[I(L)](0, mem.data(), nullptr, nullptr), StatusNullPointer);
    EXPECT_EQ(gains, (V{5, 6}));
    EXPECT_EQ(mem, kFreshMemory);
  }
}

TEST(SpeechGain, SearchGainCodebookWorkedValues) {
  struct Row { int32_t g0, s1, s2; V hi; int32_t tame; int16_t r1, r2; };
  const std::vector<Row> rows = {
      {20000, 2, 5, {0, 0, 0, 0, 0}, 0, 2, 5},
      {20000, 0, 0, {1, 0, 0, 0, 0}, 0, 0, 0},
      {20000, 0, 0, {0, 0, 1, 0, 0}, 0, 0, 1},
      {20000, 4, 8, {0, -1, 0, 0, 0}, 0, 5, 15},
      {20000, 4, 8, {0, -1, 0, 0, 0}, 1, 4, 9},
  };
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (const Row& r : rows) {
      const V lo(5, 0);
      int16_t i1 = static_cast<int16_t>(r.s1), i2 = static_cast<int16_t>(r.s2);
      SearchGainCodebookVariants[I(L)](r.g0, r.s1, r.s2, r.hi.data(), lo.data(), &i1, &i2, r.tame);
      EXPECT_EQ(i1, r.r1);
      EXPECT_EQ(i2, r.r2);
    }
  }
}

// A subframe as the encoder sees it: target, filtered adaptive vector, a
// four-pulse code vector (Q13) and its filtered form.
struct Subframe { V target, adaptive, code, filteredCode; };
Subframe RandomSubframe(speechtest::Rng& rng) {
  Subframe s{V(40), V(40), V(40, 0), V(40)};
  const int32_t scale = rng.Range(1, 4000);
  for (size_t i = 0; i < 40; ++i) {
    s.adaptive[i] = static_cast<int16_t>(rng.Range(-scale, scale));
    s.filteredCode[i] = static_cast<int16_t>(rng.Range(-8000, 8000) / (1 + static_cast<int32_t>(i) / 4));
    const int32_t mix = (s.adaptive[i] * rng.Range(0, 20)) / 16 + s.filteredCode[i] / 8 + rng.Range(-scale, scale) / 4;
    s.target[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, mix)));
  }
  for (int p = 0; p < 4; ++p) s.code[static_cast<size_t>(rng.Range(0, 39))] = static_cast<int16_t>(rng.Range(0, 1) ? 8191 : -8192);
  return s;
}

TEST(SpeechGain, QuantizeRefusals) {
  speechtest::Rng rng(151);
  const Subframe s = RandomSubframe(rng);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V mem = kFreshMemory;
    V gains = {1, 2};
    V rows = {3, 4};
    for (int32_t flag : {2, -1, 0x10002}) {
      EXPECT_EQ(QuantizeGainsVariants[I(L)](s.target.data(), s.adaptive.data(), s.code.data(), s.filteredCode.data(), mem.data(), gains.data(),
                                            rows.data(), flag),
                StatusBadRange);
    }
    EXPECT_EQ(QuantizeGainsVariants[I(L)](s.target.data(), s.adaptive.data(), nullptr, s.filteredCode.data(), mem.data(), gains.data(),
                                          rows.data(), 7),
              StatusNullPointer);
    EXPECT_EQ(QuantizeGainsVariants[I(L)](s.target.data(), s.adaptive.data(), s.code.data(), s.filteredCode.data(), nullptr, gains.data(),
                                          rows.data(), 0),
              StatusNullPointer);
    EXPECT_EQ(mem, kFreshMemory);
    EXPECT_EQ(gains, (V{1, 2}));
    EXPECT_EQ(rows, (V{3, 4}));
    // 0x10001 counts as 1.
    EXPECT_EQ(QuantizeGainsVariants[I(L)](s.target.data(), s.adaptive.data(), s.code.data(), s.filteredCode.data(), mem.data(), gains.data(),
                                          rows.data(), 0x10001),
              StatusOk);
    // All-zero vectors: the largest predicted gain saturates the code gain.
    const V zero(40, 0);
    mem = kFreshMemory;
    EXPECT_EQ(QuantizeGainsVariants[I(L)](zero.data(), zero.data(), zero.data(), zero.data(), mem.data(), gains.data(), rows.data(), 0),
              StatusOk);
    EXPECT_EQ(gains[1], 32767);
  }
}

TEST(SpeechGain, QuantiseThenDecodeOverLongRuns) {
  static constexpr int16_t kEncodeMap1[8] = {5, 1, 4, 7, 3, 0, 6, 2};
  static constexpr int16_t kEncodeMap2[16] = {4, 6, 0, 2, 12, 14, 8, 10, 15, 11, 9, 13, 7, 3, 1, 5};
  speechtest::Rng rng(150);
  V enc = kFreshMemory;
  V dec = kFreshMemory;
  int tamedSeen = 0;
  for (int sub = 0; sub < 4000; ++sub) {
    const Subframe s = RandomSubframe(rng);
    const int32_t tame = sub % 7 == 0 ? 1 : 0;
    V gains = {0, 0};
    V rows = {-1, -1};
    ASSERT_EQ(QuantizeGains(s.target.data(), s.adaptive.data(), s.code.data(), s.filteredCode.data(), enc.data(), gains.data(), rows.data(), tame),
              StatusOk);
    ASSERT_TRUE(rows[0] >= 0 && rows[0] <= 7 && rows[1] >= 0 && rows[1] <= 15);
    if (tame == 1) {
      ASSERT_LT(kGainCodebookStage1[static_cast<size_t>(rows[0])][0] + kGainCodebookStage2[static_cast<size_t>(rows[1])][0], 16383);
      ++tamedSeen;
    }
    int32_t energy = 0;
    ASSERT_EQ(DotProductScaled(s.code.data(), s.code.data(), 40, &energy, 0), StatusOk);
    const uint16_t idx[2] = {static_cast<uint16_t>(kEncodeMap1[rows[0]]), static_cast<uint16_t>(kEncodeMap2[rows[1]])};
    V dg = {0, 0};
    ASSERT_EQ(DecodeGains(energy, dec.data(), idx, dg.data()), StatusOk);
    ASSERT_EQ(dg, gains) << "subframe " << sub;
    ASSERT_EQ(dec, enc) << "subframe " << sub;
  }
  EXPECT_GT(tamedSeen, 0);
}

// A target made of known gains: after a few subframes (the predictor starts
// at -14 dB and climbs at most about 12 dB per subframe) the quantised gains
// come close to them.
TEST(SpeechGain, QuantisedGainsTrackTheTarget) {
  speechtest::Rng rng(1512);
  for (int trial = 0; trial < 40; ++trial) {
    const int32_t gp = rng.Range(4000, 18000);  // Q14
    const int32_t gc = rng.Range(150, 3000);    // Q1
    V y1(40), y2(40), x(40), code(40, 0);
    for (size_t i = 0; i < 40; ++i) {
      y1[i] = static_cast<int16_t>(rng.Range(-3000, 3000));
      y2[i] = static_cast<int16_t>(rng.Range(-3000, 3000));
      x[i] = static_cast<int16_t>((y1[i] * gp) / 16384 + (y2[i] * gc) / 8192);
    }
    for (int p = 0; p < 4; ++p) code[static_cast<size_t>(rng.Range(0, 39))] = 8191;
    V mem = kFreshMemory;
    V gains = {0, 0};
    V rows = {0, 0};
    for (int sub = 0; sub < 12; ++sub)
      ASSERT_EQ(QuantizeGains(x.data(), y1.data(), code.data(), y2.data(), mem.data(), gains.data(), rows.data(), 0), StatusOk);
    EXPECT_NEAR(gains[0], gp, 1600) << trial;
    EXPECT_GT(gains[1], gc * 45 / 100) << trial;
    EXPECT_LT(gains[1], gc * 16 / 10) << trial;
  }
}

TEST(SpeechGain, LevelsAgree) {
  speechtest::Rng rng(1510);
  for (int round = 0; round < 500; ++round) {
    const bool wild = round % 2 == 1;
    Subframe s = RandomSubframe(rng);
    if (wild) s = Subframe{rng.Samples16(40), rng.Samples16(40), rng.Samples16(40), rng.Samples16(40)};
    const V mem = wild ? rng.Samples16(4) : kFreshMemory;
    const int32_t tame = rng.Range(0, 1) + (round % 9 == 0 ? 0x10000 : 0);
    const size_t o = static_cast<size_t>(2 * (round % 8));
    speechtest::ExpectLevelsAgree(
        "QuantizeGains",
        [&](speechtest::Arena& ar) {
          ar.Add(s.target, o); ar.Add(s.adaptive, 14 - o); ar.Add(s.code, 2); ar.Add(s.filteredCode, 12);
          ar.Add(mem, o); ar.AddOutput<int16_t>(2, 4); ar.AddOutput<int16_t>(2, 6);
        },
        [tame](Level L, speechtest::Arena& ar) {
          return QuantizeGainsVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4),
                                             ar.Ptr<int16_t>(5), ar.Ptr<int16_t>(6), tame);
        });
    const int32_t energy = rng.Sample32();
    const std::vector<uint16_t> idx = {static_cast<uint16_t>(rng.Next()), static_cast<uint16_t>(rng.Next())};
    const bool lost = round % 4 == 0;
    const V gains = rng.Samples16(2);
    const int16_t att = rng.Sample16();
    speechtest::ExpectLevelsAgree(
        "DecodeGains+DecodeGains6400",
        [&](speechtest::Arena& ar) { ar.Add(mem, o); ar.Add(idx, 2); ar.Add(gains, 14 - o); ar.Add(mem, 6); ar.Add(gains, 8); },
        [&](Level L, speechtest::Arena& ar) {
          const uint16_t* ip = lost ? nullptr : ar.Ptr<uint16_t>(1);
          const PrimitiveStatus a = DecodeGainsVariants[I(L)](energy, ar.Ptr<int16_t>(0), ip, ar.Ptr<int16_t>(2));
          const PrimitiveStatus b = DecodeGains6400Variants[I(L)](energy, att, ar.Ptr<int16_t>(3), ip, ar.Ptr<int16_t>(4));
          return a * 100 + b;
        });
    const V hi = rng.Samples16(5);
    V lo = rng.Samples16(5);
    for (auto& x : lo) x = static_cast<int16_t>(x & 0x7FFF);
    // Realistic predicted gains and windows, then arbitrary ones (any 16-bit
    // gain, negative low parts, starts that wrap).
    const bool wildGain = round % 4 >= 2;
    if (wildGain) lo = rng.Samples16(5);
    const int32_t g0 = wildGain ? rng.Sample32() : rng.Range(16384, 32767);
    const int32_t s1 = wildGain ? rng.Range(-20, 20) : rng.Range(0, 4), s2 = wildGain ? rng.Range(-40, 40) : rng.Range(0, 8);
    const int32_t t = rng.Range(0, 1);
    speechtest::ExpectLevelsAgree(
        "SearchGainCodebook",
        [&](speechtest::Arena& ar) { ar.Add(hi, o); ar.Add(lo, 14 - o); ar.Add(V{static_cast<int16_t>(s1), static_cast<int16_t>(s2)}, 2); },
        [=](Level L, speechtest::Arena& ar) {
          int16_t* out = ar.Ptr<int16_t>(2);
          SearchGainCodebookVariants[I(L)](g0, s1, s2, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), out, out + 1, t);
        });
  }
}

}  // namespace
