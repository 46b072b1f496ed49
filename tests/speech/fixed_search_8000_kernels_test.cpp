// Kernels of the full 8 kbit/s codebook search: the sign application to the
// cross blocks and the fourth-pulse step.
#include <gtest/gtest.h>

#include <vector>

#include "speech/fixed_search_8000.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace qorhs::speech {
namespace {

using speechtest::I;

// A sign table with every position of track t signed as sign[t].
std::vector<int16_t> SignTable(const int sign[5]) {
  std::vector<int16_t> s(80);
  for (int t = 0; t < 5; ++t)
    for (int k = 0; k < 8; ++k) {
      // Each position holds a pair: a Q15 multiplier, then the plain sign. +1 has no exact Q15
      // form and becomes 32767, while -1 is exactly -32768.
      s[static_cast<size_t>(16 * t + 2 * k)] = sign[t] > 0 ? 32767 : -32768;
      s[static_cast<size_t>(16 * t + 2 * k + 1)] = static_cast<int16_t>(sign[t]);
    }
  return s;
}

// The expected values follow from multiplying the two Q15 signs first and then scaling v by that
// product, shifting right by 15 and rounding down each time. For two positive signs the product is
// 32766, so 100 gives 99; scaling v twice by 32767 would give 98. Two negative signs saturate to
// 32767, so 32767 gives 32766.
TEST(SpeechPulseSigns8000, ProductsOfTheSigns) {
  const struct {
    int signA, signB;
    int32_t v, want;
  } cases[] = {{1, 1, 32767, 32765},   {1, 1, -1, -1},         {1, 1, 100, 99},       {1, 1, -32768, -32766},
               {1, -1, 32767, -32767}, {-1, 1, -32768, 32767}, {-1, -1, 32767, 32766}, {-1, -1, -32768, -32767}};
  for (const auto& k : cases) {
    // Track 0 signed signA, track 1 signB: block (0,1) takes the product.
    const int sign[5] = {k.signA, k.signB, 1, 1, 1};
    const std::vector<int16_t> table = SignTable(sign);
    for (Level L : kAllLevels) {
      std::vector<int32_t> blocks(9 * 64, k.v);
      ApplyPulseSigns8000Variants[I(L)](table.data(), blocks.data());
      EXPECT_EQ(blocks[0], k.want) << k.signA << k.signB << " " << k.v << " " << LevelSuffix(L);
      EXPECT_EQ(blocks[63], k.want);
    }
  }
}

// Matrix rows for the fourth-pulse step: diag34 and rows of blocks (0,3),
// (1,3), (2,3) with their track-4 rows 64 entries on.
struct LastPulseInput {
  // Candidates interleave the tracks: entry 2 * l belongs to track 3 and entry 2 * l + 1 to track
  // 4.
  std::vector<int16_t> dn34 = std::vector<int16_t>(16, 0);
  std::vector<int32_t> diag34 = std::vector<int32_t>(16, 0);
  std::vector<int32_t> rows = std::vector<int32_t>(3 * 128, 0);
  // alp and sq carry the best score so far in and out. The result is the index of the winning
  // candidate, or -1 when none beats that score.
  int32_t Run(Level L, int16_t* alp, int16_t* sq, int32_t ps2, int32_t alp2) const {
    return SearchLastPulse8000Variants[I(L)](dn34.data(), diag34.data(), rows.data(), rows.data() + 128,
                                             rows.data() + 256, alp, sq, ps2, alp2);
  }
};

TEST(SpeechLastPulse8000, NothingBeatsTheStartOfASilentTarget) {
  LastPulseInput in;
  for (Level L : kAllLevels) {
    // Every candidate has sq 0 here, and only a strictly better score replaces the start, so the
    // pair must come back untouched.
    int16_t alp = 32767, sq = 0;
    EXPECT_EQ(in.Run(L, &alp, &sq, 0, 0), -1) << LevelSuffix(L);
    EXPECT_EQ(alp, 32767);
    EXPECT_EQ(sq, 0);
  }
}

TEST(SpeechLastPulse8000, EqualScoresKeepTheEarlierCandidate) {
  LastPulseInput in;
  for (auto& d : in.diag34) d = 4096;  // alp = 4096 >> 4 = 256 for all
  in.dn34[5] = 1000;                   // candidate 5: sq = 1000^2 >> 15 = 30
  in.dn34[9] = 1000;                   // candidate 9 scores the same
  for (Level L : kAllLevels) {
    int16_t alp = 32767, sq = 0;
    EXPECT_EQ(in.Run(L, &alp, &sq, 0, 0), 5) << LevelSuffix(L);
    EXPECT_EQ(alp, 256);
    EXPECT_EQ(sq, 30);
    // Against that best, an equal score does not replace it: -1, unchanged.
    EXPECT_EQ(in.Run(L, &alp, &sq, 0, 0), -1) << LevelSuffix(L);
    EXPECT_EQ(alp, 256);
    EXPECT_EQ(sq, 30);
  }
  // A cross term of candidate 9's track-4 row lowers its energy: it wins.
  in.dn34[9] = 1000;
  in.rows[64 + 4] = -512;  // candidate 9 = track 4, index 4: alp (4096 - 1024) >> 4 = 192
  int16_t alp = 32767, sq = 0;
  // sq is 30 for both, so 30 / 192 beats the 30 / 256 of candidate 5 although 5 comes first. The
  // entry -512 counts twice in the energy, hence the 1024.
  EXPECT_EQ(in.Run(Level::Generic, &alp, &sq, 0, 0), 9);
  EXPECT_EQ(alp, 192);
}

TEST(SpeechLastPulse8000, LevelsAgree) {
  speechtest::ForEachCase({16}, [&](const speechtest::Case& c) {
    std::vector<int16_t> dn = c.rng.Samples16(16);
    // Targets are made non-negative; negating -32768 would give 32768, which does not fit 16 bits,
    // so it becomes 32767.
    for (auto& d : dn) d = static_cast<int16_t>(d < 0 ? (d == -32768 ? 32767 : -d) : d);
    // One buffer holds the 16 diagonal terms and then three row groups of 128 entries, which the
    // call below addresses from mat + 16.
    std::vector<int32_t> m(16 + 3 * 128);
    for (auto& v : m) v = c.rng.Sample16() / 4;
    const int32_t ps2 = c.rng.Range(0, 32767);
    const int32_t alp2 = c.rng.Range(0, 1 << 20);
    const std::vector<int16_t> best = {static_cast<int16_t>(c.rng.Range(1, 32767)), static_cast<int16_t>(c.rng.Range(0, 3000))};
    speechtest::ExpectLevelsAgree(
        c.Label("SearchLastPulse8000"),
        [&](speechtest::Arena& ar) {
          ar.Add(dn, c.Offset(0));
          ar.Add(m, c.Offset(1, 4));
          ar.Add(best, c.Offset(2));
          // The kernel returns a candidate index instead of a status, so the index goes into an
          // output slot and the lambda itself returns StatusOk.
          ar.AddOutput<int32_t>(1, c.Offset(3, 4));
        },
        [&](Level L, speechtest::Arena& ar) {
          const int32_t* mat = ar.Ptr<int32_t>(1);
          int16_t* b = ar.Ptr<int16_t>(2);
          *ar.Ptr<int32_t>(3) = SearchLastPulse8000Variants[I(L)](ar.Ptr<int16_t>(0), mat, mat + 16, mat + 16 + 128,
                                                                  mat + 16 + 256, b, b + 1, ps2, alp2);
          return StatusOk;
        });
  });
}

TEST(SpeechPulseSigns8000, LevelsAgree) {
  speechtest::ForEachCase({64}, [&](const speechtest::Case& c) {
    std::vector<int16_t> table(80);
    for (size_t p = 0; p < 40; ++p) {
      // Signs vary by position here, not by track as in SignTable, but both entries of a pair must
      // express the same sign.
      const bool negative = (c.rng.Next() & 1) != 0;
      table[2 * p] = negative ? -32768 : 32767;
      table[2 * p + 1] = negative ? -1 : 1;
    }
    std::vector<int32_t> blocks(9 * 64);
    for (auto& v : blocks) v = c.rng.Sample16();
    speechtest::ExpectLevelsAgree(
        c.Label("ApplyPulseSigns8000"),
        [&](speechtest::Arena& ar) {
          ar.Add(table, c.Offset(0));
          ar.Add(blocks, c.Offset(1, 4));
        },
        [&](Level L, speechtest::Arena& ar) {
          ApplyPulseSigns8000Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1));
          return StatusOk;
        });
  });
}

}  // namespace
}  // namespace qorhs::speech
