// Full 8 kbit/s algebraic codebook search.
#include "speech/fixed_search_8000.h"

#include <gtest/gtest.h>

#include <vector>

#include "speech/codebook_corr.h"
#include "tests/speech/differential.h"
#include "tests/speech/fast_search_subframes.h"
#include "tests/speech/level_index.h"

namespace fixed_search_8000_test {
namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using R = std::vector<int32_t>;
using speechtest::I;

// Matrix with every diagonal 1000 (after the shift by 15) and no cross terms:
// every candidate has the same energy, so the largest magnitude sum wins.
R FlatMatrix() {
  R rr(616, 0);
  for (int i = 0; i < 40; ++i) rr[static_cast<size_t>(i)] = 1000 << 15;
  return rr;
}

// Large pulses at track 0 index 2, track 1 index 5 and track 2 index 3:
// threshold 1424, so exactly 22 triples hold two of them and pass.
V ThreeTrackTarget() {
  V dn(40, 0);
  dn[10] = 1000;
  dn[26] = 1000;
  dn[17] = 1000;
  return dn;
}

struct Result { PrimitiveStatus st; V code, out; int16_t budget; };
Result Search(Level L, const V& dn, R rr, int16_t budget, int32_t start) {
  Result r{StatusOk, V(40, 77), V(2, 77), budget};
  r.st = SearchFixedCodebook8000Variants[I(L)](dn.data(), rr.data(), r.code.data(), r.out.data(), &r.budget, start);
  return r;
}

TEST(SpeechFixedCodebook8000, SilentTargetKeepsTheDefaultPulses) {
  for (Level L : kAllLevels) {
    const Result r = Search(L, V(40, 0), FlatMatrix(), 12, 0);
    ASSERT_EQ(r.st, StatusOk);
    EXPECT_EQ(r.budget, 105);  // 30 + 75, no loop ran
    EXPECT_EQ(r.out, (V{15, 0}));
    V code(40, 0);
    for (int p = 0; p < 4; ++p) code[static_cast<size_t>(p)] = 8191;
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(Search(L, V(40, 0), FlatMatrix(), 12, 40).budget, 87);
  }
}

TEST(SpeechFixedCodebook8000, BudgetAcrossSubframes) {
  for (Level L : kAllLevels) {
    const V dn = ThreeTrackTarget();
    // First subframe: the word is replaced, 105 minus the 22 loops remain.
    EXPECT_EQ(Search(L, dn, FlatMatrix(), -5000, 0).budget, 83);
    EXPECT_EQ(Search(L, dn, FlatMatrix(), 83, 40).budget, 83 + 75 - 22);
    // Budget 5 on the second subframe: 80 loops allowed, 22 spent.
    EXPECT_EQ(Search(L, dn, FlatMatrix(), 5, 40).budget, 58);
    // -200: the first passing triple (0, 5, 3) still runs, then the search stops.
    const Result r = Search(L, dn, FlatMatrix(), -200, 40);
    EXPECT_EQ(r.budget, -126);
    EXPECT_EQ(r.out[1], 0 + 8 * 5 + 64 * 3);
    // A budget of one loop: only triple (0, 5, 3) is searched.
    EXPECT_EQ(Search(L, dn, FlatMatrix(), -74, 40).budget, 0);
    EXPECT_EQ(Search(L, dn, FlatMatrix(), -74, 40).out[1], 0 + 8 * 5 + 64 * 3);
  }
}

TEST(SpeechFixedCodebook8000, EqualCandidatesKeepTheEarlierOne) {
  // Pulses on tracks 0, 1 and 2 at index 0, and two equal candidates for the
  // fourth pulse at positions 4 (track 4, l = 0) and 8 (track 3, l = 1):
  // threshold 1424, 22 triples pass, position 4 is met first and stays.
  V dn(40, 0);
  dn[0] = dn[1] = dn[2] = 1000;
  dn[4] = dn[8] = 500;
  V code(40, 0);
  for (size_t p : {0, 1, 2, 4}) code[p] = 8191;
  for (Level L : kAllLevels) {
    const Result r = Search(L, dn, FlatMatrix(), 0, 0);
    EXPECT_EQ(r.out, (V{15, 512})) << LevelSuffix(L);
    EXPECT_EQ(r.code, code) << LevelSuffix(L);
    EXPECT_EQ(r.budget, 83) << LevelSuffix(L);
  }
}

TEST(SpeechFixedCodebook8000, BudgetWordsAtTheEdgesOfSixteenBits) {
  for (Level L : kAllLevels) {
    // 32767 + 75 wraps to -32694: one triple runs in full, then the search stops.
    const Result r = Search(L, ThreeTrackTarget(), FlatMatrix(), 32767, 40);
    EXPECT_EQ(r.budget, -32695) << LevelSuffix(L);
    EXPECT_EQ(r.out[1], 0 + 8 * 5 + 64 * 3) << LevelSuffix(L);
    // -5 starts from 70 and 0 from 75; 22 loops are spent.
    EXPECT_EQ(Search(L, ThreeTrackTarget(), FlatMatrix(), -5, 40).budget, 48) << LevelSuffix(L);
    EXPECT_EQ(Search(L, ThreeTrackTarget(), FlatMatrix(), 0, 40).budget, 53) << LevelSuffix(L);
  }
}

TEST(SpeechFixedCodebook8000, PicksTheStrongestPulsesAndTheirSigns) {
  for (Level L : kAllLevels) {
    V dn = ThreeTrackTarget();
    Result r = Search(L, dn, FlatMatrix(), 0, 0);
    EXPECT_EQ(r.out, (V{15, 2 + 8 * 5 + 64 * 3}));  // fourth pulse: first candidate (position 3)
    dn[34] = -500;  // track 4, index 6
    r = Search(L, dn, FlatMatrix(), 0, 0);
    EXPECT_EQ(r.out, (V{7, 2 + 8 * 5 + 64 * 3 + 512 * 13}));
    EXPECT_EQ(r.code[34], -8192);
    EXPECT_EQ(r.code[10], 8191);
    // Equal track-3 and track-4 candidates of one l: track 3 stays.
    dn[33] = 500;
    dn[34] = 500;
    r = Search(L, dn, FlatMatrix(), 0, 0);
    EXPECT_EQ(r.out[1], 2 + 8 * 5 + 64 * 3 + 512 * 12);
    // Equal ratios at two l: the lower l stays.
    dn[33] = 0;
    dn[4] = 500;
    r = Search(L, dn, FlatMatrix(), 0, 0);
    EXPECT_EQ(r.out[1], 2 + 8 * 5 + 64 * 3 + 512 * 1);
  }
}

TEST(SpeechFixedCodebook8000, RefusalsChangeNothing) {
  const V dn = ThreeTrackTarget();
  for (Level L : kAllLevels) {
    for (int32_t start : {32768, 98304, -40}) {
      const R rr = FlatMatrix();
      R work = rr;
      V code(40, 77), out(2, 77);
      int16_t budget = 9;
      EXPECT_EQ(SearchFixedCodebook8000Variants[I(L)](dn.data(), work.data(), code.data(), out.data(), &budget, start),
                StatusBadRange);
      EXPECT_EQ(work, rr);
      EXPECT_EQ(budget, 9);
      EXPECT_EQ(code, V(40, 77));
    }
    R rr = FlatMatrix();
    V code(40), out(2);
    int16_t budget = 0;
    EXPECT_EQ(SearchFixedCodebook8000Variants[I(L)](nullptr, rr.data(), code.data(), out.data(), &budget, 0), StatusNullPointer);
    EXPECT_EQ(SearchFixedCodebook8000Variants[I(L)](dn.data(), rr.data(), code.data(), out.data(), nullptr, 0), StatusNullPointer);
    EXPECT_EQ(SearchFixedCodebook8000Variants[I(L)](dn.data(), rr.data(), code.data(), out.data(), &budget, 65576), StatusOk);
  }
}

TEST(SpeechFixedCodebook8000, LevelsAgree) {
  speechtest::ForEachCase({40}, [&](const speechtest::Case& c) {
    V h = c.rng.Samples16(40), x = c.rng.Samples16(40), dn(40);
    if (c.offsetSeed == 5) { h.assign(40, 0); h[0] = 4096; h[1] = -1500; h[2] = 700; }
    R rr(616);
    ASSERT_EQ(ImpulseCorrelationMatrix(h.data(), rr.data()), StatusOk);
    ASSERT_EQ(CorrelateTargetWithImpulse(h.data(), x.data(), 40, dn.data()), StatusOk);
    const int16_t budget = static_cast<int16_t>(c.rng.Range(-80, 60));
    const int32_t start = c.rng.Range(0, 1) * 40;
    speechtest::ExpectLevelsAgree(
        c.Label("SearchFixedCodebook8000"),
        [&](speechtest::Arena& ar) {
          ar.Add(dn, c.Offset(0)); ar.Add(rr, c.Offset(1, 4)); ar.AddOutput<int16_t>(40, c.Offset(2));
          ar.AddOutput<int16_t>(2, c.Offset(3)); ar.Add(V{budget}, c.Offset(4)); },
        [&](Level L, speechtest::Arena& ar) {
          return SearchFixedCodebook8000Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1), ar.Ptr<int16_t>(2),
                                                       ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4), start); });
  });
}

TEST(SpeechFixedCodebook8000, CodecLikeFramesAgreeAtEveryLevel) {
  // Pairs of speech-like subframes with the budget carried from one to the next.
  for (uint32_t frame = 1; frame <= 24; ++frame) {
    std::vector<Result> first;
    for (Level L : kAllLevels) {
      int16_t budget = 0;
      for (uint32_t sub = 0; sub < 2; ++sub) {
        const speechtest::Subframe sf = speechtest::MakeSubframe(2 * frame + sub);
        V dn(40);
        R rr(616);
        ASSERT_EQ(CorrelateTargetWithImpulse(sf.h.data(), sf.x.data(), 40, dn.data()), StatusOk);
        ASSERT_EQ(ImpulseCorrelationMatrix(sf.h.data(), rr.data()), StatusOk);
        const Result r = Search(L, dn, rr, budget, static_cast<int32_t>(40 * sub));
        ASSERT_EQ(r.st, StatusOk);
        budget = r.budget;
        if (L == Level::Generic) {
          first.push_back(r);
        } else {
          EXPECT_EQ(r.code, first[sub].code) << LevelSuffix(L) << " frame " << frame;
          EXPECT_EQ(r.out, first[sub].out) << LevelSuffix(L) << " frame " << frame;
          EXPECT_EQ(r.budget, first[sub].budget) << LevelSuffix(L) << " frame " << frame;
        }
      }
    }
  }
}

}  // namespace
}  // namespace fixed_search_8000_test
