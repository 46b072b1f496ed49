// The fast 4-pulse codebook search and its sign and pair kernels.
#include "speech/fast_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "speech/codebook_corr.h"
#include "speech/differential.h"
#include "tests/speech/fast_search_subframes.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using speechtest::Arena;
using speechtest::Case;
using speechtest::ExpectLevelsAgree;
using V = std::vector<int16_t>;
using W = std::vector<int32_t>;
using speechtest::I;

// Tests the search that places one pulse in each of tracks 0, 1 and 2 and a fourth in track 3 or
// 4, along with the kernels it is built from. Prepare turns a synthetic subframe into the target
// correlations dn and the matrix rr, RunSearch passes them to one level, and ExpectConsistent
// checks that code, index and signs describe the same four pulses. The search rewrites rr, so
// Result carries the matrix back for comparison. Other tests use a diagonal matrix, where the best
// pulses are known beforehand, and the last one compares the levels kernel by kernel.
struct Result {
  V code;
  int16_t signs = 0, index = 0;
  W rr;
};

// Runs the search at one level on a 64-byte-aligned or offset matrix.
Result RunSearch(Level L, const V& dn, const W& rrIn, size_t rrOffset = 0) {
  Arena ar;
  // The buffers are addressed below by the order in which they are added here: dn, matrix, code,
  // then the two output words.
  ar.Add(dn, 0);
  ar.Add(rrIn, rrOffset);
  ar.AddOutput<int16_t>(40, 2);
  ar.AddOutput<int16_t>(2, 6);
  EXPECT_EQ(SearchFixedCodebookFastVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3)), StatusOk);
  EXPECT_EQ(ar.Contents<int16_t>(0), dn) << "dn changed";
  // -1 means that no guard area around the buffers was overwritten.
  EXPECT_EQ(ar.DamagedGuard(), -1);
  Result r;
  r.code = ar.Contents<int16_t>(2);
  const V out = ar.Contents<int16_t>(3);
  r.signs = out[0];
  r.index = out[1];
  r.rr = ar.Contents<int32_t>(1);
  return r;
}

// Pulse positions decoded from the index alone.
std::vector<int> Decode(int16_t index) {
  // Going through uint16_t keeps a negative index from spreading its sign bit into the fields.
  const int v = static_cast<uint16_t>(index);
  // Three fields of 3 bits hold the places in tracks 0, 1 and 2, bit 9 chooses track 4 over track
  // 3, and bits 10 to 12 hold the place in that track. For example, 4747 = 3 + 8 + 128 + 512 +
  // 4096 gives positions 15, 6, 12 and 24.
  return {5 * (v & 7), 5 * ((v >> 3) & 7) + 1, 5 * ((v >> 6) & 7) + 2, 5 * ((v >> 10) & 7) + 3 + ((v >> 9) & 1)};
}

// Checks the result's own consistency against dn: four pulses at the decoded
// positions, each +8191 for dn >= 0 and -8192 otherwise, sign bits to match.
void ExpectConsistent(const Result& r, const V& dn) {
  // The index uses 13 bits and the signs 4; higher bits must be clear. ASSERT leaves this helper
  // early, because positions decoded from a bad index prove nothing.
  ASSERT_EQ(r.index & ~0x1FFF, 0);
  ASSERT_EQ(r.signs & ~0xF, 0);
  const std::vector<int> pos = Decode(r.index);
  int nonzero = 0;
  for (int16_t v : r.code) nonzero += v != 0;
  // The four positions differ modulo 5, so pulses cannot fall on each other and the count must be
  // exactly 4.
  EXPECT_EQ(nonzero, 4);
  for (int k = 0; k < 4; ++k) {
    const bool positive = dn[pos[k]] >= 0;
    EXPECT_EQ(r.code[pos[k]], positive ? 8191 : -8192) << "pulse " << k << " at " << pos[k];
    EXPECT_EQ((r.signs >> k) & 1, positive ? 1 : 0) << "sign bit " << k;
  }
}

struct Prepared {
  V dn;
  W rr;
};
Prepared Prepare(uint32_t seed) {
  const auto f = speechtest::MakeSubframe(seed);
  // 616 entries are 40 diagonal energies followed by nine blocks of 8 x 8 cross terms. Tracks 3
  // and 4 have no block together, since they share one pulse.
  Prepared p{V(40), W(616)};
  EXPECT_EQ(CorrelateTargetWithImpulse(f.h.data(), f.x.data(), 40, p.dn.data()), StatusOk);
  EXPECT_EQ(ImpulseCorrelationMatrix(f.h.data(), p.rr.data()), StatusOk);
  return p;
}

// A diagonal-only matrix: equal energies, no cross terms (a unit impulse).
W UnitMatrix() {
  V h(40, 0);
  h[0] = 4096;
  W rr(616);
  EXPECT_EQ(ImpulseCorrelationMatrix(h.data(), rr.data()), StatusOk);
  return rr;
}

TEST(SpeechFastSearch, ZeroTarget) {
  const Prepared p = Prepare(3);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const Result r = RunSearch(L, V(40, 0), p.rr);
    // A correlation of zero counts as positive, so all four sign bits are set.
    EXPECT_EQ(r.signs, 15);
    EXPECT_EQ(r.index, 0);
    V expect(40, 0);
    // Index 0 means the first place in tracks 0 to 3, which are samples 0 to 3.
    std::fill(expect.begin(), expect.begin() + 4, int16_t{8191});
    EXPECT_EQ(r.code, expect);
  }
}

TEST(SpeechFastSearch, RealisticSubframesAreConsistent) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    const Prepared p = Prepare(seed);
    // The generic search on an aligned matrix is the reference; its own result is checked first,
    // so that agreement between levels means something.
    const Result ref = RunSearch(Level::Generic, p.dn, p.rr);
    ExpectConsistent(ref, p.dn);
    for (Level L : kAllLevels) {
      // The offsets are in bytes and step by one int32_t, which covers each 4-byte placement of
      // the matrix within 16 bytes.
      for (size_t off : {size_t{0}, size_t{4}, size_t{8}, size_t{12}}) {
        const Result r = RunSearch(L, p.dn, p.rr, off);
        EXPECT_EQ(r.code, ref.code) << "seed " << seed << " level " << LevelSuffix(L) << " offset " << off;
        EXPECT_EQ(r.index, ref.index);
        EXPECT_EQ(r.signs, ref.signs);
        // The matrix is compared too, because the search scales it and applies signs in place.
        EXPECT_EQ(r.rr, ref.rr);
      }
    }
  }
}

TEST(SpeechFastSearch, FindsTheLargestTargetPerTrack) {
  // With equal energies and no cross terms the best codeword holds the
  // largest magnitude of tracks 0, 1 and 2 and the largest of tracks 3 and 4.
  const W rr = UnitMatrix();
  speechtest::Rng rng(11);
  for (int rep = 0; rep < 60; ++rep) {
    V dn(40);
    std::vector<int> perm(40);
    for (int i = 0; i < 40; ++i) perm[i] = i;
    // This shuffles the positions, so the order of magnitudes has no relation to the tracks.
    for (int i = 39; i > 0; --i) std::swap(perm[i], perm[rng.Range(0, i)]);
    // The magnitudes are 200, 400 up to 8000, all different, so each track has one clear winner
    // whatever the signs are.
    for (int i = 0; i < 40; ++i) dn[perm[i]] = static_cast<int16_t>((i + 1) * 200 * (rng.Range(0, 1) ? 1 : -1));
    auto best = [&](std::initializer_list<int> tracks) {
      int pos = -1;
      for (int t : tracks)
        for (int i = 0; i < 8; ++i)
          if (pos < 0 || std::abs(dn[5 * i + t]) > std::abs(dn[pos])) pos = 5 * i + t;
      return pos;
    };
    // Tracks 3 and 4 compete for the single fourth pulse, so they share one entry.
    const std::vector<int> expect = {best({0}), best({1}), best({2}), best({3, 4})};
    for (Level L : kAllLevels) {
      const Result r = RunSearch(L, dn, rr);
      ExpectConsistent(r, dn);
      EXPECT_EQ(Decode(r.index), expect) << "rep " << rep << " level " << LevelSuffix(L);
    }
  }
}

TEST(SpeechFastSearch, TiesKeepTheFirstCandidate) {
  // Equal magnitudes everywhere: no later candidate beats the first one.
  const W rr = UnitMatrix();
  for (Level L : kAllLevels) {
    // A later candidate must be strictly better to replace the best one, so with equal magnitudes
    // the search stays at index 0.
    const Result r = RunSearch(L, V(40, 100), rr);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.signs, 15);
  }
  // A tie between a track-3 and a track-4 codeword keeps track 3.
  V dn(40, 10);
  dn[15] = 4000;  // track 0, index 3
  dn[6] = 4000;   // track 1, index 1
  dn[12] = 4000;  // track 2, index 2
  dn[23] = 4000;  // track 3, index 4
  dn[24] = 4000;  // track 4, index 4: same ratio
  for (Level L : kAllLevels) {
    // Positions 23 and 24 give equal sums and energies. Track 3 is kept, so it has to be tried
    // before track 4 or the tie decided in its favour.
    const Result r = RunSearch(L, dn, rr);
    EXPECT_EQ(Decode(r.index), (std::vector<int>{15, 6, 12, 23}));
  }
  // The same with track 4 strictly better takes track 4: bit 9 set.
  dn[24] = 4001;
  for (Level L : kAllLevels) {
    const Result r = RunSearch(L, dn, rr);
    EXPECT_EQ(Decode(r.index), (std::vector<int>{15, 6, 12, 24}));
    EXPECT_EQ(r.index, 3 + 8 * 1 + 64 * 2 + 512 + 1024 * 4);
  }
}

TEST(SpeechFastSearch, SignsAndMatrixAfterTheCall) {
  const Prepared p = Prepare(17);
  V dn = p.dn;
  // Making dn non-negative gives all pulses the same sign, so the expected matrix follows from one
  // formula.
  for (auto& v : dn) v = static_cast<int16_t>(std::abs(v));
  const Result r = RunSearch(Level::Generic, dn, p.rr);
  EXPECT_EQ(r.signs, 15);
  for (int e = 0; e < 616; ++e) {
    // The search first shifts the whole matrix right by 15. Diagonal entries stay like that, while
    // cross entries are also multiplied by 32767 / 32768 and rounded down: 100 becomes 99, but
    // -100 stays -100.
    const int32_t shifted = p.rr[e] >> 15;
    // Same signs everywhere: cross entries lose one unit when positive.
    const int32_t expect = e < 40 ? shifted : static_cast<int32_t>((int64_t{shifted} * 32767) >> 15);
    EXPECT_EQ(r.rr[e], expect) << e;
  }
  // -32768 in dn is a magnitude of 32767 with a negative pulse.
  V neg(40, 0);
  neg[0] = -32768;
  const Result rn = RunSearch(Level::Generic, neg, UnitMatrix());
  EXPECT_EQ(rn.code[0], -8192);
  EXPECT_EQ(rn.signs & 1, 0);
  ExpectConsistent(rn, neg);
}

TEST(SpeechFastSearch, NoAcceptedCandidateGivesTheFirstCandidate) {
  // An all-zero matrix with an all-zero target accepts no candidate; the
  // result still names one codeword consistently.
  for (Level L : kAllLevels) {
    const Result r = RunSearch(L, V(40, 0), W(616, 0));
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.signs, 15);
    ExpectConsistent(r, V(40, 0));
  }
}

TEST(SpeechFastSearch, NullPointers) {
  // The fill values 3, 4 and 5 let the checks after the loop show that a rejected call wrote
  // nothing.
  V dn(40), code(40, 3), out(2, 4);
  W rr(616, 5);
  for (Level L : kAllLevels) {
    EXPECT_EQ(SearchFixedCodebookFastVariants[I(L)](nullptr, rr.data(), code.data(), out.data()), StatusNullPointer);
    EXPECT_EQ(SearchFixedCodebookFastVariants[I(L)](dn.data(), nullptr, code.data(), out.data()), StatusNullPointer);
    EXPECT_EQ(SearchFixedCodebookFastVariants[I(L)](dn.data(), rr.data(), nullptr, out.data()), StatusNullPointer);
    EXPECT_EQ(SearchFixedCodebookFastVariants[I(L)](dn.data(), rr.data(), code.data(), nullptr), StatusNullPointer);
  }
  EXPECT_EQ(rr, W(616, 5));
  EXPECT_EQ(code, V(40, 3));
  EXPECT_EQ(out, V(2, 4));
}

TEST(SpeechFastSearch, SignKernelValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (bool aligned : {true, false}) {
      alignas(16) int32_t sign[40], inv[40];
      for (int e = 0; e < 40; ++e) {
        const bool negative = e >= 8 && e < 16;  // every position of track 1
        // A factor of -32768 negates exactly after the shift by 15, while 32767 falls just short
        // of 1. inv holds the opposite factor for each position, so opposite signs can be applied
        // without computing it.
        sign[e] = negative ? -32768 : 32767;
        inv[e] = negative ? 32767 : -32768;
      }
      // The eight spare entries leave room to move rr until the cross blocks at rr + 40 are, or
      // are not, 16-byte aligned.
      std::vector<int32_t> store(616 + 8);
      int32_t* rr = store.data();
      while (((reinterpret_cast<uintptr_t>(rr + 40) & 15) == 0) != aligned) ++rr;
      const W vals = {1, 32767, 0, -1, -32767, -32768, 40000, 32768};
      // The eight values repeat in step with the rows, so entries 40 + j and 104 + j both start
      // out as vals[j]. 40000 and 32768 do not fit in 16 bits, so a kernel that narrows its input
      // would fail.
      for (int e = 0; e < 616; ++e) rr[e] = vals[e % 8];
      ApplyPulseSignsFastVariants[I(L)](sign, inv, rr + 40);
      // The kernel receives the address of the cross blocks and must leave the 40 diagonal entries
      // before it unchanged.
      for (int e = 0; e < 40; ++e) EXPECT_EQ(rr[e], vals[e % 8]);
      // Row 0 of block (0,1): position 0 (+) against track 1 (-), negated exactly.
      const W negated = {-1, -32767, 0, 1, 32767, 32768, -40000, -32768};
      for (int j = 0; j < 8; ++j) EXPECT_EQ(rr[40 + j], negated[j]) << j;
      // Row 0 of block (0,2): same signs, times 32767 / 32768 rounded down.
      const W same = {0, 32766, 0, -1, -32767, -32767, 39998, 32767};
      // 32767 * 32767 >> 15 = 32766 and 40000 * 32767 >> 15 = 39998. A value of -1 stays -1,
      // because the shift rounds down.
      for (int j = 0; j < 8; ++j) EXPECT_EQ(rr[104 + j], same[j]) << j;
    }
  }
}

TEST(SpeechFastSearch, PairKernels) {
  alignas(16) int16_t mag[16];
  alignas(16) int32_t rowCross[16], diag[8], cross[64], col[8];
  // Entries 0 to 7 belong to the first track of the pair and 8 to 15 to the second.
  for (int i = 0; i < 16; ++i) mag[i] = static_cast<int16_t>(1000 + 500 * i);
  for (int i = 0; i < 16; ++i) rowCross[i] = 0;
  for (int i = 0; i < 8; ++i) diag[i] = 1000, col[i] = 1000;
  for (int i = 0; i < 64; ++i) cross[i] = 0;
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    // Nothing beats an unreachable best: -1 / 0 and nothing written.
    int16_t sq = 32767, alp = 1;
    // The presets -5 and -6 show whether the block search touches its position outputs when it
    // finds nothing better.
    int32_t c = -5, r = -6;
    EXPECT_EQ(SearchPulsePairFastCoreVariants[I(L)](mag, 0, 0, rowCross, rowCross + 8, diag, cross, 0, &sq, &alp, col), -1);
    EXPECT_EQ(SearchFixedCodebookFastPairsBlocksVariants[I(L)](mag, 0, 0, rowCross, diag, cross, 0, col, &sq, &alp, &c, &r), 0);
    EXPECT_EQ(sq, 32767);
    EXPECT_EQ(alp, 1);
    EXPECT_EQ(c, -5);
    EXPECT_EQ(r, -6);
    // Magnitudes rise with the index, energies are equal: the last pair wins.
    sq = -1;
    alp = 1;
    EXPECT_EQ(SearchPulsePairFastCoreVariants[I(L)](mag, 0, 0, rowCross, rowCross + 8, diag, cross, 0, &sq, &alp, col), 77);
    // The last pair has magnitudes 1000 + 500 * 7 = 4500 and 1000 + 500 * 15 = 8500. Their sum
    // 13000 squared and shifted by 15 gives 5157.
    const int32_t s = 4500 + 8500;
    EXPECT_EQ(sq, static_cast<int16_t>((s * s) >> 15));
    // The energies 1000 and 1000 are added and rounded to a sixteenth: 2008 >> 4 = 125.
    EXPECT_EQ(alp, (2000 + 8) >> 4);
    // The call above stored its winner in sq and alp, so they must be reset or the same pair could
    // not win again.
    sq = -1;
    alp = 1;
    EXPECT_EQ(SearchFixedCodebookFastPairsBlocksVariants[I(L)](mag, 0, 0, rowCross, diag, cross, 0, col, &sq, &alp, &c, &r), 1);
    EXPECT_EQ(c, 7);
    EXPECT_EQ(r, 7);
    // Equal magnitudes: proportional candidates, the first one stays.
    alignas(16) int16_t flat[16];
    std::fill(flat, flat + 16, int16_t{300});
    sq = -1;
    alp = 1;
    EXPECT_EQ(SearchPulsePairFastCoreVariants[I(L)](flat, 0, 0, rowCross, rowCross + 8, diag, cross, 0, &sq, &alp, col), 0);
  }
}

// --- Level differential on realistic subframes ----------------------------------

TEST(SpeechFastSearchDifferential, SearchAndKernels) {
  // Here n is not a length; it selects the kind of input. 40 to 46 keep the prepared subframe, and
  // 47 to 49 replace parts of it as noted below.
  speechtest::ForEachCase({40, 41, 42, 43, 44, 45, 46, 47, 48, 49}, [&](const Case& c) {
    const Prepared p = Prepare(static_cast<uint32_t>(1000 + c.n * 8 + c.offsetSeed));
    V dn = p.dn;
    W rr = p.rr;
    if (c.n == 49) dn = c.rng.Samples16(40), rr = c.rng.Samples32(616);  // outside the codec's ranges
    if (c.n == 48) dn = V(40, 0);
    if (c.n == 47)  // few distinct magnitudes: ties for the two best of every track
      for (auto& v : dn) v = static_cast<int16_t>(c.rng.Range(-3, 3) * 1000);
    // Cases with offsetSeed below 4 keep the matrix aligned and the others move it, so that both
    // placements are compared.
    const size_t rrOff = c.offsetSeed < 4 ? 0 : c.Offset(1, 4);
    ExpectLevelsAgree(c.Label("SearchFixedCodebookFast"),
                      [&](Arena& ar) { ar.Add(dn, c.Offset(0)); ar.Add(rr, rrOff); ar.AddOutput<int16_t>(40, c.Offset(2)); ar.AddOutput<int16_t>(2, c.Offset(3)); },
                      [&](Level L, Arena& ar) {
                        return SearchFixedCodebookFastVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
                      });
    // The core expects entries already shifted right by 15, a step that the full search does
    // itself, so the test does it here.
    W shifted = rr;
    for (auto& e : shifted) e >>= 15;
    ExpectLevelsAgree(c.Label("SearchFixedCodebookFastCore"),
                      [&](Arena& ar) { ar.Add(dn, c.Offset(0)); ar.Add(shifted, rrOff); ar.AddOutput<int16_t>(40, c.Offset(2)); ar.AddOutput<int16_t>(2, c.Offset(3)); },
                      [&](Level L, Arena& ar) {
                        SearchFixedCodebookFastCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
                      });
    // Sign step: signs from dn, entries shifted or raw (outside 16 bits).
    W sign(40), inv(40);
    // dn interleaves the tracks (position 5 * i + t), while the kernels want each track's eight
    // values together (8 * t + i). For track 1, place 2, dn[11] goes to sign[10].
    for (int t = 0; t < 5; ++t)
      for (int i = 0; i < 8; ++i) {
        sign[8 * t + i] = dn[5 * i + t] >= 0 ? 32767 : -32768;
        inv[8 * t + i] = dn[5 * i + t] >= 0 ? -32768 : 32767;
      }
    for (const W* m : {&shifted, &rr}) {
      ExpectLevelsAgree(c.Label("ApplyPulseSignsFast"),
                        [&](Arena& ar) { ar.Add(sign, 0); ar.Add(inv, 0); ar.Add(*m, rrOff); },
                        [&](Level L, Arena& ar) { ApplyPulseSignsFastVariants[I(L)](ar.Ptr<int32_t>(0), ar.Ptr<int32_t>(1), ar.Ptr<int32_t>(2) + 40); });
      // The core takes the matrix before the two sign arrays, the reverse of the function above,
      // and here it is given an aligned matrix.
      ExpectLevelsAgree(c.Label("ApplyPulseSignsFastCore"),
                        [&](Arena& ar) { ar.Add(sign, 0); ar.Add(inv, 0); ar.Add(*m, 0); },
                        [&](Level L, Arena& ar) { ApplyPulseSignsFastCoreVariants[I(L)](ar.Ptr<int32_t>(2) + 40, ar.Ptr<int32_t>(0), ar.Ptr<int32_t>(1)); });
    }
    // Pair searches on the signed matrix, both phases' shapes.
    W signedRr = shifted;
    // The signed matrix is built once from one table entry, so a difference found below comes from
    // the pair searches and not from the sign step.
    ApplyPulseSignsFastVariants[0](sign.data(), inv.data(), signedRr.data() + 40);
    V mag(40);
    for (int t = 0; t < 5; ++t)
      for (int i = 0; i < 8; ++i) mag[8 * t + i] = static_cast<int16_t>(std::min(32767, std::abs(int32_t{dn[5 * i + t]})));
    const int a = c.rng.Range(0, 7), b = c.rng.Range(0, 7), t = c.rng.Range(3, 4);
    int16_t psA = static_cast<int16_t>(c.rng.Range(0, 16000)), alpA = static_cast<int16_t>(c.rng.Range(-100, 8000));
    // -1 over 1 accepts the first candidate, whereas 30000 over 1 is hard to beat and exercises
    // the path where nothing is found.
    int16_t bestIn[2] = {static_cast<int16_t>(c.offsetSeed == 3 ? 30000 : -1), 1};
    if (c.n == 49) {  // any 16-bit values, wrapping sums and squares included
      psA = c.rng.Sample16();
      alpA = c.rng.Sample16();
      bestIn[0] = c.rng.Sample16();
      bestIn[1] = c.rng.Sample16();
      for (auto& v : mag) v = c.rng.Sample16();
    }
    const int base0t = TrackBlockBase(0, t), base1t = TrackBlockBase(1, t);
    // Phase 0 starts at track 0, and phase 1 moves the magnitudes and diagonal on by 8 to start at
    // track 1. A fixed pulse in a later track is a column of a block, with entries 8 apart; in
    // phase 1 pulse a lies in track 0 and is a row, hence step 1 from 40 + 8 * a.
    for (int phase = 0; phase < 2; ++phase) {
      ExpectLevelsAgree(c.Label("SearchFixedCodebookFastPairs phase " + std::to_string(phase)),
                        [&](Arena& ar) {
                          ar.Add(mag, 0);
                          ar.Add(signedRr, rrOff);
                          ar.Add(V(bestIn, bestIn + 2), 0);
                          // The position outputs start at -3 and -4, so a level that writes them
                          // without accepting a pair would differ from one that does not.
                          ar.Add(W{-3, -4}, 4);
                        },
                        [&](Level L, Arena& ar) {
                          const int32_t* m = ar.Ptr<int32_t>(1);
                          int32_t* io = ar.Ptr<int32_t>(3);
                          if (phase == 0)
                            return SearchFixedCodebookFastPairsVariants[I(L)](ar.Ptr<int16_t>(0), psA, alpA, m, m + 104 + a, m + base0t + b, 8,
                                                                              m + 40, ar.Ptr<int16_t>(2), io, io + 1);
                          return SearchFixedCodebookFastPairsVariants[I(L)](ar.Ptr<int16_t>(0) + 8, psA, alpA, m + 8, m + base1t + b,
                                                                            m + 40 + 8 * a, 1, m + 296, ar.Ptr<int16_t>(2), io, io + 1);
                        });
    }
    W rowCross(16), col(8);
    // The step of 37 spreads the picks over the 576 cross entries, and the 40 skips the diagonal.
    for (int i = 0; i < 16; ++i) rowCross[i] = signedRr[40 + (i * 37 + a) % 576];
    for (int i = 0; i < 8; ++i) col[i] = (signedRr[8 + i] + 2 * signedRr[296 + 8 * i + b]) & ~7;
    ExpectLevelsAgree(c.Label("SearchPulsePairFastCore"),
                      [&](Arena& ar) { ar.Add(mag, 0); ar.Add(rowCross, 0); ar.Add(signedRr, 0); ar.Add(col, 0); ar.Add(V(bestIn, bestIn + 2), 0); },
                      [&](Level L, Arena& ar) {
                        int16_t* best = ar.Ptr<int16_t>(4);
                        return SearchPulsePairFastCoreVariants[I(L)](ar.Ptr<int16_t>(0), 2 * alpA, psA, ar.Ptr<int32_t>(1), ar.Ptr<int32_t>(1) + 8,
                                                                     ar.Ptr<int32_t>(2), ar.Ptr<int32_t>(2) + 40, 8, best, best + 1, ar.Ptr<int32_t>(3));
                      });
    ExpectLevelsAgree(c.Label("SearchFixedCodebookFastPairsBlocks"),
                      [&](Arena& ar) { ar.Add(mag, 0); ar.Add(rowCross, 0); ar.Add(signedRr, 0); ar.Add(col, 0); ar.Add(V(bestIn, bestIn + 2), 0); ar.Add(W{-3, -4}, 0); },
                      [&](Level L, Arena& ar) {
                        int16_t* best = ar.Ptr<int16_t>(4);
                        int32_t* io = ar.Ptr<int32_t>(5);
                        return SearchFixedCodebookFastPairsBlocksVariants[I(L)](ar.Ptr<int16_t>(0), 2 * alpA, psA, ar.Ptr<int32_t>(1),
                                                                                ar.Ptr<int32_t>(2), ar.Ptr<int32_t>(2) + 40, 1, ar.Ptr<int32_t>(3),
                                                                                best, best + 1, io, io + 1);
                      });
  });
}

}  // namespace
