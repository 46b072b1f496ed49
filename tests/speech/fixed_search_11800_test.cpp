// 11.8 kbit/s algebraic codebook search and its kernels.
#include "speech/fixed_search_11800.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "speech/codebook_corr.h"
#include "tests/speech/differential.h"
#include "tests/speech/fast_search_subframes.h"
#include "tests/speech/level_index.h"

namespace qorhs::speech {
namespace {
using V = std::vector<int16_t>;
using speechtest::Rng;
using speechtest::I;
// The casts keep container indexing free of sign-conversion warnings. The argument must not be
// negative, since -1 would become a huge index.
size_t U(int32_t i) { return static_cast<size_t>(i); }

// Sign vectors in these tests hold one of these two values per position. They act as factors near
// +1 and exactly -1 on a scale of 32768, which is why products with the positive one can lose a
// unit.
constexpr int16_t kPos = 32767;
constexpr int16_t kNeg = -32768;

// --- Codeword packing --------------------------------------------------------

struct Built { V code = V(40, 0), y = V(40, 0), words = V(5, 0); };

// Runs the packing kernel of one level on ten positions, given as two per track in track order.
// The sign vector is indexed by position (0 to 39), not by pulse number.
Built Build(Level L, const V& positions, const V& sign, const V& h2) {
  Built b;
  BuildCodeword10PulsesVariants[I(L)](positions.data(), sign.data(), h2.data(), b.code.data(), b.y.data(), b.words.data());
  return b;
}

// Ten positions: the two given ones in track t, the other tracks at indices 0 and 1.
V TenPulses(int32_t t, int16_t a, int16_t b) {
  // Position p lies in track p % 5 at index p / 5. TenPulses(2, 7, 2) yields 0, 5, 1, 6, 7, 2, 3,
  // 8, 4, 9, so the pair under test sits at places 2t and 2t + 1.
  V pos;
  for (int32_t k = 0; k < 5; ++k) {
    if (k == t) {
      pos.push_back(a);
      pos.push_back(b);
    } else {
      pos.push_back(static_cast<int16_t>(k));
      pos.push_back(static_cast<int16_t>(k + 5));
    }
  }
  return pos;
}

TEST(SpeechCodeword11800, PairWordsOfTheWorkedCases) {
  for (Level L : kAllLevels) {
    // An all-zero response keeps the filtered output out of this test, leaving only pulses and
    // words to check.
    const V h2(40, 0);
    // Positions 7 and 2 of track 2, both positive: word 1, both pulses 4096.
    Built b = Build(L, TenPulses(2, 7, 2), V(40, kPos), h2);
    // Position 7 is index 1 and position 2 is index 0. With equal signs the smaller index goes
    // into the high field: 0 * 16 + 1 = 1. The kernel's raw word also carries bits above the low
    // seven, so the mask isolates the part that DecodeSevenBits reads.
    EXPECT_EQ(b.words[2] & 0x7F, 1);
    EXPECT_EQ(b.words[2], 0x101);
    EXPECT_EQ(b.code[2], 4096);
    EXPECT_EQ(b.code[7], 4096);
    // Index 5 positive, index 3 negative in track 1 (codes 5 and 11): 91.
    V sign(40, kPos);
    // Position 16 is track 1, index 3. A negative pulse adds 8 to its index, giving code 11. With
    // unlike signs the larger index goes into the high field: 5 * 16 + 11 = 91.
    sign[16] = kNeg;
    b = Build(L, TenPulses(1, 26, 16), sign, h2);
    EXPECT_EQ(b.words[1] & 0x7F, 91);
    b = Build(L, TenPulses(1, 16, 26), sign, h2);  // the order of the pulses does not matter
    EXPECT_EQ(b.words[1] & 0x7F, 91);
    EXPECT_EQ(b.code[16], -4096);
    // The same position twice: +-8192, both nibbles the same code.
    sign[23] = kNeg;
    // Position 23 is index 4 of track 3, so its negative code is 4 + 8 = 12. Position 16 is still
    // marked negative from the case above, but no pulse lands there: track 1 uses positions 1 and
    // 6.
    b = Build(L, TenPulses(3, 23, 23), sign, h2);
    EXPECT_EQ(b.code[23], -8192);
    EXPECT_EQ(b.words[3], 0x100 + 16 * 12 + 12);
  }
}

TEST(SpeechCodeword11800, FilteredCodewordSaturatesPulseByPulse) {
  for (Level L : kAllLevels) {
    V h2(40, 0);
    // A pulse adds h2 unscaled, so two pulses on position 0 would reach 60000. The second tap is
    // small enough that y[1] = 100 + 100 + 30000 stays in range and must come out exact, next to a
    // neighbour that clips.
    h2[0] = 30000;
    h2[1] = 100;
    V pos = TenPulses(0, 0, 0);  // two pulses on position 0
    Built b = Build(L, pos, V(40, kPos), h2);
    EXPECT_EQ(b.y[0], 32767);  // 30000 + 30000 saturated
    EXPECT_EQ(b.y[1], 200 + 30000);  // position 1 gets h2[1] twice and h2[0] from its own pulse
  }
}

TEST(SpeechCodeword11800, ThreePulseCodes) {
  // Indices 6, 1 and 4, all positive: 198 (then (0 << 10) | 198 as word 0).
  EXPECT_EQ(ThreePulseCode11800(6, 1, 4), 198);
  // Equal signs put the indices in rising order from the top field down: 1 * 128 + 4 * 16 + 6 =
  // 198. The argument order must not change the word.
  EXPECT_EQ(ThreePulseCode11800(1, 4, 6), 198);
  // Codes 2, 13 and 7 (index 5 negative): 679.
  EXPECT_EQ(ThreePulseCode11800(13, 2, 7), 679);
  // Code 13 is index 5 with a negative sign; indices 2 and 7 are positive. The odd sign belongs to
  // the middle index, so that one goes on top: 5 * 128 + 2 * 16 + 7 = 679. DecodeTenBits reads the
  // sign pattern back from this ordering.
  EXPECT_EQ(ThreePulseCode11800(7, 13, 2), 679);
  // All negative behaves as all positive, with the sign in the low code.
  EXPECT_EQ(ThreePulseCode11800(14, 9, 12), (1 << 7) | (4 << 4) | 14);
}

// --- Strided correlation ------------------------------------------------------

V Strided(Level L, const V& x, const V& y, int32_t len, int32_t stride, int32_t count, int32_t shift) {
  // The value 77 marks outputs the kernel did not write, which the calls with count 0 and -3 rely
  // on.
  V out(8, 77);
  StridedFirFilterVariants[I(L)](x.data(), y.data(), len, stride, out.data(), count, shift);
  return out;
}

TEST(SpeechStridedFir, WorkedValues) {
  for (Level L : kAllLevels) {
    // Output k sums 40 - 5k products of 1000000, then rounds and shifts by 15. For k = 0, 40000000
    // / 32768 = 1220.7 gives 1221; for k = 7, five products give 152.6 and so 153.
    EXPECT_EQ(Strided(L, V(40, 1000), V(40, 1000), 40, 5, 8, 15), (V{1221, 1068, 916, 763, 610, 458, 305, 153}));
    // The sum is 2 * 32767 * 32767 = 2^31 - 2^17 + 2. Narrowing keeps the low 16 bits, which are
    // 2, and does not saturate.
    EXPECT_EQ(Strided(L, V(2, 32767), V(2, 32767), 2, 1, 1, 0)[0], 2);
    // A product here is 2^30, which is 32768 after the shift. An even number of products (40, 30,
    // 20, 10) leaves zero in the low 16 bits, and an odd number (35, 25, 15, 5) leaves -32768.
    EXPECT_EQ(Strided(L, V(40, kNeg), V(80, kNeg), 40, 5, 8, 15), (V{0, kNeg, 0, kNeg, 0, kNeg, 0, kNeg}));
    // Eight products of 15 give 120 and then 60; three give 45, which rounds to 23. The third
    // output would have 8 - 10 = -2 products, and a length that is not positive must yield 0.
    V r = Strided(L, V(8, 3), V(18, 5), 8, 5, 3, 1);
    EXPECT_EQ((V{r[0], r[1], r[2]}), (V{60, 23, 0}));
    EXPECT_EQ(Strided(L, V(8, 3), V(8, 5), 8, 5, 0, 1), V(8, 77));
    EXPECT_EQ(Strided(L, V(8, 3), V(8, 5), 8, 5, -3, 1), V(8, 77));
    EXPECT_EQ(Strided(L, V(10, 3), V(10, 5), 5, 5, 2, 0)[1], 0);  // n exactly 0
  }
}

// --- Correlation preparation and matrix ---------------------------------------

struct Prepared { V hn = V(40, 9), hneg = V(40, 9), diag = V(40, 9), rr = V(320, 9); };

// Runs the preparation for one level. The output buffers start at 9, so an entry the kernel skips
// shows up even where zero is expected.
Prepared Prepare(Level L, const V& h, const V& sign) {
  V neg(40);
  // The second sign vector must be the exact opposite of the first at every position, because the
  // kernel is handed both.
  for (size_t i = 0; i < 40; ++i) neg[i] = sign[i] < 0 ? kPos : kNeg;
  Prepared p;
  PrepareCorrelations11800Variants[I(L)](h.data(), sign.data(), neg.data(), p.hn.data(), p.hneg.data(), p.diag.data(),
                                         p.rr.data());
  return p;
}

V Impulse(std::initializer_list<std::pair<int, int16_t>> taps) {
  V h(40, 0);
  for (auto [i, v] : taps) h[U(i)] = v;
  return h;
}

TEST(SpeechPrepareCorrelations11800, WorkedValues) {
  for (Level L : kAllLevels) {
    // Both amplitudes must normalize to the same response: the kernel scales by the energy, so
    // loudness drops out. 5792 is 4096 times the square root of two, 5792.6, rounded down.
    for (int16_t a : {int16_t{4096}, int16_t{1}}) {
      const Prepared p = Prepare(L, Impulse({{0, a}}), V(40, kPos));
      V hn(40, 0);
      hn[0] = 5792;
      EXPECT_EQ(p.hn, hn);
      EXPECT_EQ(p.hneg[0], -5792);
      // A lone first tap lies inside the subframe for all 40 pulse positions, so the energies are
      // equal: (5792 * 5792 + 32768) >> 16 = 512. The cross terms vanish because two different
      // positions never overlap.
      EXPECT_EQ(p.diag, V(40, 512));
      EXPECT_EQ(p.rr, V(320, 0));
    }
    // The scaled value -5792.6 is rounded toward minus infinity, so the magnitude is one larger
    // than for a positive tap. The negated copy mirrors that value and is not rounded again.
    Prepared p = Prepare(L, Impulse({{0, -1}}), V(40, kPos));
    EXPECT_EQ(p.hn[0], -5793);
    EXPECT_EQ(p.hneg[0], 5793);
    // Zero energy must not upset the scaling; zeros come out in all four arrays.
    p = Prepare(L, V(40, 0), V(40, kPos));
    EXPECT_EQ(p.hn, V(40, 0));
    EXPECT_EQ(p.hneg, V(40, 0));
    EXPECT_EQ(p.diag, V(40, 0));
    EXPECT_EQ(p.rr, V(320, 0));
    // Only a pulse at position 0 still has tap 39 inside the subframe, so a single diagonal entry
    // is nonzero. The check allows one unit either way for the rounding of the scale.
    p = Prepare(L, Impulse({{39, 700}}), V(40, kPos));
    EXPECT_GE(p.diag[0], 511);
    EXPECT_LE(p.diag[0], 513);
    EXPECT_EQ(std::count(p.diag.begin(), p.diag.end(), 0), 39);
    // The energy is 2^29, and each tap scales to just under 4096. Position 0 sees both taps, (2 *
    // 4095 * 4095 + 32768) >> 16 = 512. Entry 39 is position 39, which sees one tap and gets 256.
    p = Prepare(L, Impulse({{0, 16384}, {1, 16384}}), V(40, kPos));
    EXPECT_EQ(p.hn[0], 4095);
    EXPECT_EQ(p.hn[1], 4095);
    EXPECT_EQ(p.diag[0], 512);
    EXPECT_EQ(p.diag[39], 256);
    // Positions 0 and 1 share one product, and (4095 * 4095 + 16384) >> 15 = 512. The cross terms
    // are shifted by one bit less than the diagonal, so they are already doubled, as the energy of
    // a pulse pair needs.
    EXPECT_EQ(p.rr[0], 511);  // 512 less one for two positive pulses
  }
}

TEST(SpeechPrepareCorrelations11800, SignProductRule) {
  Rng rng(11);
  V h(40);
  for (auto& v : h) v = static_cast<int16_t>(rng.Range(-3000, 3000));
  for (Level L : kAllLevels) {
    // Two negative signs multiply to a positive one, so flipping the whole sign vector must leave
    // the signed matrix unchanged.
    const Prepared plus = Prepare(L, h, V(40, kPos));
    const Prepared minus = Prepare(L, h, V(40, kNeg));
    V mixed(40, kPos);
    for (int p = 1; p < 40; p += 5) mixed[U(p)] = kNeg;  // track 1 negative
    const Prepared mix = Prepare(L, h, mixed);
    EXPECT_EQ(plus.rr, minus.rr);
    V raw(320), diag(40);
    // Feeding the normalized response to the bare matrix kernel recovers the values before the
    // signs are applied, which serve as the reference for both sign patterns.
    ImpulseCorrelationMatrix11800Variants[I(L)](plus.hn.data(), diag.data(), raw.data());
    EXPECT_EQ(diag, plus.diag);
    for (size_t e = 0; e < 320; ++e) {
      // A positive sign product multiplies by 32767 / 32768 and rounds down: 512 becomes 511,
      // while 0 and -5 stay as they are. A negative product multiplies by exactly -1, so it loses
      // nothing.
      const int16_t want = raw[e] >= 1 ? static_cast<int16_t>(raw[e] - 1) : raw[e];
      EXPECT_EQ(plus.rr[e], want) << e;
      const bool touchesTrack1 = e < 128;  // blocks (0, 1) and (1, 2)
      // Blocks 2, 3 and 4 pair tracks 2-3, 3-4 and 4-0, where both signs are positive, so they
      // follow the same rule as the all-positive matrix.
      EXPECT_EQ(mix.rr[e], touchesTrack1 ? static_cast<int16_t>(-raw[e]) : want) << e;
    }
  }
}

TEST(SpeechPrepareCorrelations11800, LoudResponseGivesZeros) {
  // The two-tap case above, with energy 2^29, is still scaled. At 2^30 the kernel must deliver
  // zeros in all outputs, just as it does for a silent response.
  V h(40, 0);
  for (int i = 0; i < 16; ++i) h[U(i)] = 8192;  // energy exactly 2^30
  for (Level L : kAllLevels) {
    const Prepared p = Prepare(L, h, V(40, kPos));
    EXPECT_EQ(p.hn, V(40, 0));
    EXPECT_EQ(p.hneg, V(40, 0));
    EXPECT_EQ(p.diag, V(40, 0));
    EXPECT_EQ(p.rr, V(320, 0));
  }
}

int64_t Exact(const V& h, int p, int q) {
  // Reference for one matrix entry: the response delayed to p and to q, multiplied over the part
  // of the subframe that both cover. For p = 3 and q = 10 the lag is 7 and n runs from 0 to 29.
  // The 64-bit sum cannot wrap, so callers decide how to narrow it.
  const int lag = std::abs(p - q);
  int64_t s = 0;
  for (int n = 0; n <= 39 - std::max(p, q); ++n) s += int64_t{h[U(n)]} * h[U(n + lag)];
  return s;
}

struct Matrix { V diag = V(40, 9), rr = V(320, 9); std::vector<int32_t> wide = std::vector<int32_t>(320, 9); V wideDiag = V(40, 9); };

// Runs the 16-bit matrix kernel and its 32-bit core on the same response, so that a test can
// compare the narrowed results with the full sums.
Matrix Correlate(Level L, const V& h) {
  Matrix m;
  ImpulseCorrelationMatrix11800Variants[I(L)](h.data(), m.diag.data(), m.rr.data());
  std::vector<int32_t> slots(40);
  // The core takes one sample per 32-bit slot with the upper half zero. Without the uint16_t cast
  // a negative sample would be sign-extended and fill the upper half with ones.
  for (size_t i = 0; i < 40; ++i) slots[i] = static_cast<uint16_t>(h[i]);
  ImpulseCorrelationMatrix11800CoreVariants[I(L)](slots.data(), m.wideDiag.data(), m.wide.data());
  return m;
}

TEST(SpeechImpulseMatrix11800, WorkedValues) {
  for (Level L : kAllLevels) {
    Matrix m = Correlate(L, V(40, 0));
    EXPECT_EQ(m.diag, V(40, 0));
    EXPECT_EQ(m.rr, V(320, 0));
    // The wide sums include the rounding constant 16384, half of the later shift by 15, so even a
    // silent response leaves it in every entry.
    EXPECT_EQ(m.wide, std::vector<int32_t>(320, 16384));
    // 256 * 256 = 65536 is one unit after the shift by 16. In the next case 181 * 181 = 32761 is
    // just below half a unit and must round to 0.
    m = Correlate(L, Impulse({{0, 256}}));
    EXPECT_EQ(m.diag, V(40, 1));
    EXPECT_EQ(m.wide, std::vector<int32_t>(320, 16384));
    m = Correlate(L, Impulse({{0, 181}}));
    EXPECT_EQ(m.diag, V(40, 0));
    m = Correlate(L, Impulse({{0, 5792}}));
    EXPECT_EQ(m.diag, V(40, 512));
    Rng rng(3);
    V h(40);
    // With samples up to 4000, forty products stay below 640000000, so the 32-bit sums cannot wrap
    // and compare directly with the exact ones.
    for (auto& v : h) v = static_cast<int16_t>(rng.Range(-4000, 4000));
    m = Correlate(L, h);
    // Entries are numbered 64 * block + 8 * i + k, where block b pairs track b with track b + 1
    // and the last block pairs track 4 with track 0. Entry 256 therefore opens block 4, and entry
    // 255 closes block 3.
    EXPECT_EQ(m.wide[256], 16384 + Exact(h, 4, 0));  // positions 4 and 0: n = 0..35, lag 4
    EXPECT_EQ(m.wide[255], 16384 + int64_t{h[0]} * h[1]);  // positions 38 and 39
    EXPECT_EQ(m.diag[39], static_cast<int16_t>((int64_t{h[0]} * h[0] + 32768) >> 16));
    EXPECT_EQ(m.diag, m.wideDiag);
    for (size_t e = 0; e < 320; ++e) EXPECT_EQ(m.rr[e], static_cast<int16_t>(m.wide[e] >> 15)) << e;
  }
}

TEST(SpeechImpulseMatrix11800, WrappedSumsKeepTheirLowBits) {
  // One product is 400000000, so six already pass 2^31 and the longer sums wrap. Entries with few
  // products stay in range, so both situations are covered.
  const V h(40, 20000);
  for (Level L : kAllLevels) {
    const Matrix m = Correlate(L, h);
    for (int b = 0; b < 5; ++b)
      for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 8; ++k) {
          const size_t e = U(64 * b + 8 * i + k);
          // Converting the 64-bit reference to uint32_t reduces it modulo 2^32, which is the
          // wrapped result required of the kernel.
          const uint32_t want = static_cast<uint32_t>(16384 + Exact(h, 5 * i + b, 5 * k + (b + 1) % 5));
          EXPECT_EQ(static_cast<uint32_t>(m.wide[e]), want);
          EXPECT_EQ(m.rr[e], static_cast<int16_t>(static_cast<uint16_t>(want >> 15))) << e;
        }
    // The diagonal is stored track by track: position p is entry 8 * (p % 5) + p / 5, so position
    // 7 is entry 17.
    for (int p = 0; p < 40; ++p)
      EXPECT_EQ(m.diag[U(8 * (p % 5) + p / 5)], static_cast<int16_t>(static_cast<uint16_t>(
                                                    (static_cast<uint32_t>(Exact(h, p, p)) + 32768u) >> 16)));
  }
}

// --- Target preparation: shifted cross-correlation and rounded narrowing ------

TEST(SpeechCrossCorrelateShift32, WrapCases) {
  for (Level L : kAllLevels) {
    std::vector<int32_t> d(3, 7);
    const V big(3, 32767);
    ASSERT_EQ(CrossCorrelateShift32Variants[I(L)](big.data(), big.data(), 3, d.data(), 0), StatusOk);
    // Three products make 3221028867, too large for a signed 32-bit value, and the expected result
    // is that number less 2^32. Neither the sum nor the shift saturates.
    const int64_t three = 3 * int64_t{32767} * 32767;
    EXPECT_EQ(d[0], three - (int64_t{1} << 32));
    // A negative shift moves left. Doubling gives 6442057734, and taking off 2^32 leaves
    // 2147090438.
    CrossCorrelateShift32Variants[I(L)](big.data(), big.data(), 3, d.data(), -1);
    EXPECT_EQ(d[0], 2 * three - (int64_t{1} << 32));
    const V low(2, kNeg);
    // Two products of 2^30 wrap to the most negative value, while the next lag has a single
    // product and fits.
    CrossCorrelateShift32Variants[I(L)](low.data(), low.data(), 2, d.data(), 0);
    EXPECT_EQ(d[0], INT32_MIN);
    EXPECT_EQ(d[1], 1073741824);
    const V one{3}, two{-5};
    CrossCorrelateShift32Variants[I(L)](one.data(), two.data(), 1, d.data(), 0);
    EXPECT_EQ(d[0], -15);
    // A right shift is arithmetic and does not round: -15 ends at -1 and 9 ends at 0.
    CrossCorrelateShift32Variants[I(L)](one.data(), two.data(), 1, d.data(), 31);
    EXPECT_EQ(d[0], -1);
    CrossCorrelateShift32Variants[I(L)](one.data(), one.data(), 1, d.data(), 31);
    EXPECT_EQ(d[0], 0);
    CrossCorrelateShift32Variants[I(L)](one.data(), one.data(), 1, d.data(), -31);  // 9: lowest bit to the top
    EXPECT_EQ(d[0], INT32_MIN);
  }
}

TEST(SpeechCrossCorrelateShift32, KernelBoundariesAndOffsetsAgree) {
  // The lengths come in neighbours (8 and 9, 80 and 81, 736 and 737), so a level that changes its
  // loop at such a length is tried on both sides.
  for (int32_t n : {1, 8, 9, 80, 81, 736, 737}) {
    for (int o = 0; o < 8; ++o) {
      const speechtest::Case c{n, o, Rng(static_cast<uint64_t>(100 * n + o))};
      const V a = c.rng.Samples16(n), b = c.rng.Samples16(n);
      // Shifts of 40 and -40 exceed the width of the 32-bit result; the levels have to agree on
      // those as well.
      for (int32_t shift : {0, 3, -2, 31, -31, 40, -40}) {
        speechtest::ExpectLevelsAgree(
            c.Label("CrossCorrelateShift32 shift " + std::to_string(shift)),
            [&](speechtest::Arena& ar) {
              ar.Add(a, c.Offset(0));
              ar.Add(b, 2 * static_cast<size_t>(o));  // every even offset of h
              ar.AddOutput<int32_t>(n, c.Offset(2, 4));
            },
            [&](Level L, speechtest::Arena& ar) {
              return CrossCorrelateShift32Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), n, ar.Ptr<int32_t>(2),
                                                         shift);
            });
      }
    }
  }
}

TEST(SpeechRoundShiftToInt16Sat, ShiftTable) {
  struct Row { int32_t shift, in; int16_t out; };
  // Right shifts add half a unit and shift arithmetically, so ties go upward: 3 becomes 2 and -3
  // becomes -1. Left shifts wrap before the saturation, which is why 2^30 shifted by two is 0. The
  // rounding addition wraps too: 2147450880 + 32768 reaches 2^31 and ends at -32768.
  const Row rows[] = {{0, 40000, 32767},        {0, -40000, -32768},      {0, 1234, 1234},   {1, 3, 2},
                      {1, -3, -1},              {1, 1, 1},                {1, -1, 0},        {1, 65535, 32767},
                      {2, 5, 1},                {2, -5, -1},              {2, 6, 2},         {2, -6, -1},
                      {-15, 1, 32767},          {-15, -1, -32768},        {-2, 1073741824, 0},
                      {16, 2147450879, 32767},  {16, 2147450880, -32768}};
  for (Level L : kAllLevels)
    for (const Row& r : rows) {
      int16_t out = 99;
      RoundShiftToInt16SatVariants[I(L)](&r.in, &out, 1, r.shift);
      EXPECT_EQ(out, r.out) << "shift " << r.shift << " in " << r.in;
    }
  // Counts 0 and below write nothing; longer counts give the value-by-value results.
  for (Level L : kAllLevels) {
    int16_t out = 99;
    const int32_t in = 5;
    RoundShiftToInt16SatVariants[I(L)](&in, &out, 0, 1);
    RoundShiftToInt16SatVariants[I(L)](&in, &out, -4, 1);
    EXPECT_EQ(out, 99);
    Rng rng(8);
    // The counts fall on and around multiples of 4, 8, 16 and 32, so block loops and their
    // leftovers are both exercised.
    for (int32_t count : {1, 3, 4, 7, 8, 15, 16, 31, 32, 33, 40}) {
      const std::vector<int32_t> src = rng.Samples32(count);
      for (int32_t shift : {-15, -1, 0, 1, 7, 16, 31}) {
        V all(U(count)), one(U(count));
        RoundShiftToInt16SatVariants[I(L)](src.data(), all.data(), count, shift);
        // The reference converts one value per call with the generic level, so no block loop of
        // any length can influence it.
        for (int32_t i = 0; i < count; ++i)
          RoundShiftToInt16SatVariants[I(Level::Generic)](&src[U(i)], &one[U(i)], 1, shift);
        EXPECT_EQ(all, one) << count << " " << shift;
      }
    }
  }
}

// --- The whole search ---------------------------------------------------------

struct Searched { PrimitiveStatus st; V code = V(40, 55), y = V(40, 55), idx = V(5, 55); };

// Runs the complete search for one level. Outputs start at 55, a value that neither a pulse
// amplitude nor an untouched zero could be mistaken for.
Searched Search(Level L, int32_t mode, const V& x, const V& res2, const V& h) {
  Searched s;
  s.st = SearchFixedCodebook11800Variants[I(L)](mode, x.data(), res2.data(), h.data(), s.code.data(), s.y.data(),
                                                s.idx.data());
  return s;
}

// Decoder of the index words: the innovation they stand for (+-4096 per pulse).
void AddPulseTo(V& code, int t, int index, bool negative) {
  // Pulses accumulate, so two on one position give 8192 in magnitude.
  int16_t& c = code[U(t + 5 * index)];
  c = static_cast<int16_t>(c + (negative ? -4096 : 4096));
}

void DecodeSevenBits(V& code, int t, int word) {
  // Word 91 splits into low index 3 with a negative sign and high index 5. As 5 is above 3 the
  // signs differ, so index 5 is positive. In word 76 both indices are 4, so both pulses are
  // negative and the position ends at -8192.
  const int low = word & 7, lowNeg = (word >> 3) & 1, high = (word >> 4) & 7;
  AddPulseTo(code, t, low, lowNeg != 0);
  // The high pulse shares the low sign when its index is not above the low one.
  AddPulseTo(code, t, high, high <= low ? lowNeg != 0 : lowNeg == 0);
}

void DecodeTenBits(V& code, int t, int word) {
  // Ten bits hold three indices but only the sign of the lowest field. Among three signs at most
  // one differs from the other two, and the order of the indices tells which: none, the middle,
  // the largest or the smallest.
  const int a = (word >> 7) & 7, b = (word >> 4) & 7, f = word & 7;
  const bool fNeg = ((word >> 3) & 1) != 0;
  AddPulseTo(code, t, f, fNeg);
  if (a <= b && b <= f) {  // all three signs equal
    // Example: word 198 has indices 1, 4 and 6 in rising order, so three positive pulses.
    AddPulseTo(code, t, a, fNeg);
    AddPulseTo(code, t, b, fNeg);
  } else if (b < a && a < f) {  // the middle one differs
    // Example: word 679 has indices 5, 2 and 7. Index 5 lies between the others, so it is negative
    // while 2 and 7 are positive.
    AddPulseTo(code, t, a, !fNeg);
    AddPulseTo(code, t, b, fNeg);
  } else if (b <= f && f < a) {  // the largest differs
    // Example: word 788 has indices 6, 1 and 4 with a positive stored sign; 6 is the largest, so
    // it alone is negative.
    AddPulseTo(code, t, a, !fNeg);
    AddPulseTo(code, t, b, fNeg);
  } else {  // the smallest (the full code) differs
    // Example: word 465 has indices 3, 5 and 1 with a positive stored sign, so pulses 3 and 5 are
    // both negative.
    AddPulseTo(code, t, a, !fNeg);
    AddPulseTo(code, t, b, !fNeg);
  }
}

// Forward words belong to tracks 0 to 4 in order. Backward words follow the tracks from a starting
// track that changes from codeword to codeword.
V Decode(bool backward, const V& idx) {
  V code(40, 0);
  if (!backward) {
    for (int t = 0; t < 5; ++t) DecodeSevenBits(code, t, idx[U(t)]);
    return code;
  }
  // Bits 10 to 12 of the first word name the starting track. That track and the next carry three
  // pulses, the other three carry two. With s = 3 the words describe tracks 3, 4, 0, 1 and 2.
  const int s = (idx[0] >> 10) & 7;
  DecodeTenBits(code, s, idx[0] & 0x3FF);
  DecodeTenBits(code, (s + 1) % 5, idx[1]);
  for (int k = 2; k < 5; ++k) DecodeSevenBits(code, (s + k) % 5, idx[U(k)]);
  return code;
}

// y rebuilt from code: h/2 delayed to every pulse (no saturation on these inputs).
V Convolve(const V& code, const V& h) {
  V y(40, 0);
  for (int p = 0; p < 40; ++p) {
    // The response is halved before the multiplication, as a tap of 5 shows: two pulses add 2 + 2
    // = 4, not 5. Swapping these steps would break the exact comparison with y.
    const int amp = code[U(p)] / 4096;
    for (int n = p; n < 40; ++n) y[U(n)] = static_cast<int16_t>(y[U(n)] + amp * (h[U(n - p)] >> 1));
  }
  return y;
}

V PulsesPerTrack(const V& code) {
  V count(5, 0);
  // A position holding -8192 counts as two pulses. This works because pulses that share a position
  // have the same sign; opposite ones would cancel and be missed.
  for (int p = 0; p < 40; ++p) count[U(p % 5)] = static_cast<int16_t>(count[U(p % 5)] + std::abs(code[U(p)] / 4096));
  return count;
}

V DecayingResponse(Rng& rng) {
  V h(40);
  // The bound shrinks by an eighth per tap: 4096, 3585, 3137 and so on. No tap exceeds 4096, so
  // twelve pulses add at most 12 * 2048 = 24576 to a sample, and y cannot saturate in tests that
  // use this response.
  int32_t a = 4096;
  for (auto& v : h) {
    v = static_cast<int16_t>(rng.Range(-a, a));
    a = a * 7 / 8 + 1;
  }
  // A fixed first tap guarantees a response with energy, whatever the random values are.
  h[0] = 4096;
  return h;
}

TEST(SpeechFixedCodebook11800, NullPointers) {
  V a(40, 1), o(40), idx(5);
  for (Level L : kAllLevels) {
    auto f = SearchFixedCodebook11800Variants[I(L)];
    EXPECT_EQ(f(0, nullptr, a.data(), a.data(), o.data(), o.data(), idx.data()), StatusNullPointer);
    EXPECT_EQ(f(0, a.data(), nullptr, a.data(), o.data(), o.data(), idx.data()), StatusNullPointer);
    EXPECT_EQ(f(0, a.data(), a.data(), nullptr, o.data(), o.data(), idx.data()), StatusNullPointer);
    EXPECT_EQ(f(0, a.data(), a.data(), a.data(), nullptr, o.data(), idx.data()), StatusNullPointer);
    EXPECT_EQ(f(0, a.data(), a.data(), a.data(), o.data(), nullptr, idx.data()), StatusNullPointer);
    // The missing index buffer is the last argument, so this checks that the pointers are tested
    // before the code buffer is written.
    V code(40, 5);
    EXPECT_EQ(f(0, a.data(), a.data(), a.data(), code.data(), o.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(code, V(40, 5));
  }
}

TEST(SpeechFixedCodebook11800, DecodedIndicesRebuildTheInnovation) {
  Rng rng(2026);
  for (int trial = 0; trial < 40; ++trial) {
    V x(40), res2(40);
    for (auto& v : x) v = static_cast<int16_t>(rng.Range(-6000, 6000));
    for (auto& v : res2) v = static_cast<int16_t>(rng.Range(-3000, 3000));
    const V h = DecayingResponse(rng);
    for (int32_t mode : {0, 1}) {
      // Copies to prove that the search leaves its inputs alone, although the pulse searches
      // beneath it negate the target in place.
      const V x0 = x, r0 = res2, h0 = h;
      const Searched s = Search(Level::Generic, mode, x, res2, h);
      ASSERT_EQ(s.st, StatusOk);
      EXPECT_EQ(x, x0);
      EXPECT_EQ(res2, r0);
      EXPECT_EQ(h, h0);
      // Indices, pulses and filtered output are checked against one another: the words must decode
      // to the code, and the code convolved with the response must give y.
      EXPECT_EQ(Decode(mode != 0, s.idx), s.code) << "trial " << trial << " mode " << mode;
      EXPECT_EQ(Convolve(s.code, h), s.y) << "trial " << trial << " mode " << mode;
      const V count = PulsesPerTrack(s.code);
      if (mode == 0) {
        EXPECT_EQ(count, V(5, 2));
        // Two pulses fill exactly seven bits, so nothing from the packing kernel's upper bits may
        // remain in the final words.
        for (int t = 0; t < 5; ++t) EXPECT_LT(s.idx[U(t)], 128);
      } else {
        const int start = s.idx[0] >> 10;
        // Three bits could name tracks 5 to 7, which do not exist. The assertion stops the test
        // before such a value is used below.
        ASSERT_LT(start, 5);
        for (int t = 0; t < 5; ++t) {
          const bool three = t == start || t == (start + 1) % 5;
          EXPECT_EQ(count[U(t)], three ? 3 : 2) << t;
        }
        EXPECT_LT(s.idx[1], 1024);
      }
    }
  }
}

TEST(SpeechFixedCodebook11800, RealisticSubframesDecodeAndFilter) {
  int compared = 0;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    const speechtest::Subframe f = speechtest::MakeSubframe(seed);
    V res2 = f.x;
    // Every third sample is reversed and reduced, so there the two inputs disagree about the pulse
    // sign and the search has to weigh them.
    for (size_t k = 0; k < 40; k += 3) res2[k] = static_cast<int16_t>(-res2[k] / 3);
    for (int32_t mode : {0, 1}) {
      const Searched s = Search(Level::Generic, mode, f.x, res2, f.h);
      EXPECT_EQ(Decode(mode != 0, s.idx), s.code) << seed << " mode " << mode;
      // Saturating per pulse, in the order the pulses were added, equals the
      // plain convolution whenever no partial sum leaves 16 bits.
      V direct = Convolve(s.code, f.h);
      // Convolve keeps the low 16 bits, whereas the search saturates, so the two may differ once a
      // sum leaves the range. The sums are redone here in 32 bits to find the subframes where the
      // comparison holds.
      bool fits = true;
      for (int n = 0; n < 40; ++n) {
        int32_t acc = 0;
        for (int p = 0; p <= n; ++p) acc += s.code[U(p)] / 4096 * (f.h[U(n - p)] >> 1);
        fits = fits && acc >= -32768 && acc <= 32767;
      }
      if (fits) {
        EXPECT_EQ(direct, s.y) << seed << " mode " << mode;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);  // the subframes reach the comparison
}

TEST(SpeechFixedCodebook11800, ModeIsReadAsSixteenBits) {
  Rng rng(5);
  V x(40), res2(40);
  for (auto& v : x) v = static_cast<int16_t>(rng.Range(-6000, 6000));
  for (auto& v : res2) v = static_cast<int16_t>(rng.Range(-3000, 3000));
  const V h = DecayingResponse(rng);
  const Searched forward = Search(Level::Generic, 0, x, res2, h);
  // The low 16 bits of 0x10000 are zero, so this must be a forward search even though the full
  // value is not zero.
  const Searched wrapped = Search(Level::Generic, 0x10000, x, res2, h);
  EXPECT_EQ(wrapped.idx, forward.idx);
  EXPECT_EQ(wrapped.code, forward.code);
  // Any nonzero low half selects the backward search: 0x10001 reads as 1, and -1 has all sixteen
  // bits set. The total of twelve pulses, against ten for forward, reveals which search ran.
  for (int32_t backward : {1, 0x10001, -1}) {
    const V count = PulsesPerTrack(Search(Level::Generic, backward, x, res2, h).code);
    EXPECT_EQ(std::accumulate(count.begin(), count.end(), 0), 12) << backward;
  }
}

TEST(SpeechFixedCodebook11800, SilentTargetStillGivesAFullCodeword) {
  Rng rng(9);
  V res2(40);
  for (auto& v : res2) v = static_cast<int16_t>(rng.Range(-3000, 3000));
  const V h = DecayingResponse(rng);
  for (int32_t mode : {0, 1}) {
    const Searched s = Search(Level::Generic, mode, V(40, 0), res2, h);
    EXPECT_EQ(Decode(mode != 0, s.idx), s.code);
    const V count = PulsesPerTrack(s.code);
    // A silent target offers no correlation to maximize, yet the pulse count per mode must hold so
    // that the words stay decodable.
    EXPECT_EQ(std::accumulate(count.begin(), count.end(), 0), mode ? 12 : 10);
    // Signs follow res2 alone: every pulse has the sign of res2 there (0 counts positive).
    for (int p = 0; p < 40; ++p)
      if (s.code[U(p)] != 0) {
        EXPECT_EQ(s.code[U(p)] < 0, res2[U(p)] < 0) << p;
      }
  }
}

TEST(SpeechFixedCodebook11800, DeltaResponsePicksTheLargestTargetsOfEachTrack) {
  // With a single-tap response every new pulse on a fresh position costs the
  // same energy, so the two largest target values of every track win.
  V h(40, 0);
  h[0] = 4096;
  V x(40, 0);
  // Background values between -5 and 5 make the other candidates nonzero but far too small to win.
  for (int p = 0; p < 40; ++p) x[U(p)] = static_cast<int16_t>((p * 37) % 11 - 5);
  V want(40, 0);
  const int picks[5][2] = {{10, 30}, {6, 21}, {12, 37}, {3, 23}, {19, 34}};
  for (int t = 0; t < 5; ++t)
    for (int k = 0; k < 2; ++k) {
      const int p = picks[t][k];
      // Mixing the signs checks that magnitude decides the choice and that the pulse takes the
      // sign of the target. Position 30, for instance, gets -4200 and expects -4096. The other
      // input is zero, so it cannot affect the signs.
      const bool negative = (p % 3) == 0;
      x[U(p)] = static_cast<int16_t>(negative ? -(3000 + 40 * p) : 3000 + 40 * p);
      want[U(p)] = negative ? -4096 : 4096;
    }
  for (Level L : kAllLevels) {
    const Searched s = Search(L, 0, x, V(40, 0), h);
    EXPECT_EQ(s.code, want) << LevelSuffix(L);
  }
}

TEST(SpeechFixedCodebook11800, EqualScoresInATrackTakeTheLowestPosition) {
  // Track 0 holds three equal values: its track maximum is position 0 and the
  // stage that adds its second pulse keeps the first of the tied candidates.
  V h(40, 0);
  h[0] = 4096;
  V x(40, 0);
  for (int p : {0, 10, 20}) x[U(p)] = 4000;
  const std::pair<int, int16_t> others[] = {{11, 3900}, {26, 3800}, {2, 3000}, {17, 2900}, {8, 2800},
                                            {33, 2700}, {14, 2600}, {39, 2500}};
  for (auto [p, v] : others) x[U(p)] = v;
  V want(40, 0);
  // Positions 0 and 10 are expected and 20 is not, although all three hold 4000. The remaining
  // tracks have two clearly separate values each, so only track 0 tests the tie.
  for (int p : {0, 10, 11, 26, 2, 17, 8, 33, 14, 39}) want[U(p)] = 4096;
  for (Level L : kAllLevels) EXPECT_EQ(Search(L, 0, x, V(40, 0), h).code, want) << LevelSuffix(L);
}

TEST(SpeechFixedCodebook11800, EqualPairSumsAndEqualCodevectorsKeepTheLowestStart) {
  // Every track holds three equal values at its first three positions: all
  // pair sums tie (track 0 starts first), every start reaches the same
  // criterion (the earlier start stays) and every tie inside a stage keeps the
  // lowest fresh position.
  V h(40, 0);
  h[0] = 4096;
  V x(40, 0);
  // The first 15 positions are indices 0, 1 and 2 of the five tracks.
  for (int p = 0; p < 15; ++p) x[U(p)] = 3000;
  V want(40, 0);
  // Starting at track 0 gives tracks 0 and 1 three pulses (0, 5, 10 and 1, 6, 11) and the others
  // their two lowest positions, which together are exactly positions 0 to 11.
  for (int p = 0; p < 12; ++p) want[U(p)] = 4096;
  for (Level L : kAllLevels) {
    const Searched s = Search(L, 1, x, V(40, 0), h);
    EXPECT_EQ(s.idx[0] >> 10, 0) << LevelSuffix(L);
    EXPECT_EQ(s.code, want) << LevelSuffix(L);
    EXPECT_EQ(Decode(true, s.idx), s.code);
  }
}

TEST(SpeechFixedCodebook11800, LoudTargetKeepsItsSigns) {
  // Track 0 carries the whole target: its eight scaled values of 16384 have
  // an energy of 2^31, so the doubled energy behind the target's weight must
  // saturate; a wrapped one would turn the weight negative and every pulse
  // of the target against it.
  V h(40, 0);
  h[0] = 4096;
  V x(40, 0);
  for (int p = 0; p < 40; p += 5) x[U(p)] = 32767;
  for (Level L : kAllLevels)
    for (int32_t mode : {0, 1}) {
      const Searched s = Search(L, mode, x, V(40, 0), h);
      // Pulses may double up on a position, so only the sign is fixed here; the sum below makes
      // sure that the track has received its pulses.
      for (int p = 0; p < 40; p += 5) EXPECT_GE(s.code[U(p)], 0) << p;
      int inTrack0 = 0;
      for (int p = 0; p < 40; p += 5) inTrack0 += s.code[U(p)] / 4096;
      EXPECT_GE(inTrack0, 2);
    }
}

// --- Every level against the generic one -------------------------------------

V Target(const speechtest::Case& c) {
  // The kind of target repeats every 4 seeds, the response every 3 and the silent second input
  // every 5. These periods share no factor, so the kinds combine freely instead of always meeting
  // the same partner.
  switch (c.offsetSeed % 4) {
    case 0: return c.rng.Samples16(40);                        // random with edge values
    case 1: return c.rng.Constant<int16_t>(40, c.offsetSeed % 8 < 4 ? int16_t{32767} : int16_t{-32768});  // saturating
    case 2: {                                                  // speech-like levels
      V v(40);
      for (auto& s : v) s = static_cast<int16_t>(c.rng.Range(-4000, 4000));
      return v;
    }
    default: return V(40, 0);
  }
}

V Response(const speechtest::Case& c) {
  // Unrestricted samples can be loud enough to reach the all-zero preparation, while the decaying
  // ones give an ordinary search.
  if (c.offsetSeed % 3 == 0) return c.rng.Samples16(40);
  Rng& rng = c.rng;
  return DecayingResponse(rng);
}

TEST(SpeechFixedCodebook11800, LevelsAgree) {
  speechtest::ForEachCase({40, 40, 40, 40, 40, 40}, [&](const speechtest::Case& c) {
    const V x = Target(c), res2 = c.offsetSeed % 5 == 4 ? V(40, 0) : c.rng.Samples16(40), h = Response(c);
    for (int32_t mode : {0, 1, 0x10000}) {
      speechtest::ExpectLevelsAgree(
          c.Label("SearchFixedCodebook11800 mode " + std::to_string(mode)),
          [&](speechtest::Arena& ar) {
            ar.Add(x, c.Offset(0));
            ar.Add(res2, c.Offset(1));
            ar.Add(h, c.Offset(2));
            ar.AddOutput<int16_t>(40, c.Offset(3));
            ar.AddOutput<int16_t>(40, c.Offset(4));
            ar.AddOutput<int16_t>(5, c.Offset(5));
          },
          [&](Level L, speechtest::Arena& ar) {
            return SearchFixedCodebook11800Variants[I(L)](mode, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                                          ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4), ar.Ptr<int16_t>(5));
          });
      // The searches themselves, with the target they negate in place.
      const auto& search = mode == 1 ? SearchPulses11800BackwardVariants : SearchPulses11800ForwardVariants;
      speechtest::ExpectLevelsAgree(
          c.Label("SearchPulses11800 mode " + std::to_string(mode)),
          [&](speechtest::Arena& ar) {
            ar.Add(x, c.Offset(0));
            ar.Add(res2, c.Offset(1));
            ar.Add(h, c.Offset(2));
            ar.AddOutput<int16_t>(40, c.Offset(3));
            ar.AddOutput<int16_t>(40, c.Offset(4));
            ar.AddOutput<int16_t>(5, c.Offset(5));
          },
          [&](Level L, speechtest::Arena& ar) {
            search[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3),
                         ar.Ptr<int16_t>(4), ar.Ptr<int16_t>(5));
            // The pulse searches return nothing, so a constant status leaves the buffers as the
            // only thing compared.
            return StatusOk;
          });
    }
  });
}

TEST(SpeechFixedCodebook11800Kernels, LevelsAgree) {
  speechtest::ForEachCase({40, 40, 40, 40}, [&](const speechtest::Case& c) {
    // A constant 20000 has far more energy than 2^30, so the preparation must give zeros while the
    // bare matrix kernel runs into wrapped sums.
    const V h = c.offsetSeed % 2 ? Response(c) : c.rng.Constant<int16_t>(40, int16_t{20000});
    V sign(40), neg(40);
    for (size_t p = 0; p < 40; ++p) {
      sign[p] = (c.rng.Next() & 1) ? kNeg : kPos;
      neg[p] = sign[p] < 0 ? kPos : kNeg;
    }
    speechtest::ExpectLevelsAgree(
        c.Label("PrepareCorrelations11800"),
        [&](speechtest::Arena& ar) {
          ar.Add(h, c.Offset(0));
          ar.Add(sign, c.Offset(1));
          ar.Add(neg, c.Offset(2));
          for (int k = 3; k < 6; ++k) ar.AddOutput<int16_t>(40, c.Offset(k));
          ar.AddOutput<int16_t>(320, c.Offset(6));
        },
        [&](Level L, speechtest::Arena& ar) {
          PrepareCorrelations11800Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                                 ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4), ar.Ptr<int16_t>(5),
                                                 ar.Ptr<int16_t>(6));
          return StatusOk;
        });
    std::vector<int32_t> slots(40);
    for (size_t i = 0; i < 40; ++i) slots[i] = static_cast<uint16_t>(h[i]);
    speechtest::ExpectLevelsAgree(
        c.Label("ImpulseCorrelationMatrix11800"),
        [&](speechtest::Arena& ar) {
          ar.Add(h, c.Offset(0));
          ar.Add(slots, c.Offset(1, 4));
          ar.AddOutput<int16_t>(40, c.Offset(2));
          ar.AddOutput<int16_t>(320, c.Offset(3));
          ar.AddOutput<int16_t>(40, c.Offset(4));
          ar.AddOutput<int32_t>(320, c.Offset(5, 4));
          ar.AddOutput<int16_t>(320, c.Offset(6));
        },
        [&](Level L, speechtest::Arena& ar) {
          ImpulseCorrelationMatrix11800Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
          ImpulseCorrelationMatrix11800CoreVariants[I(L)](ar.Ptr<int32_t>(1), ar.Ptr<int16_t>(4), ar.Ptr<int32_t>(5));
          // Applies the signs in place to the matrix written by the first call, so it must come
          // after it. The agreement then covers both kernels through one buffer.
          ApplyPulseSigns11800Variants[I(L)](ar.Ptr<int16_t>(3), sign.data(), neg.data());
          return StatusOk;
        });
    const V y = c.rng.Samples16(120);
    for (int32_t shift : {0, 1, 15, 31, 32, -1}) {
      // Stride 0 repeats the full-length sum for every output. With stride 7 the last three of the
      // nine outputs have no products left, and with stride 5 the ninth has exactly none.
      for (int32_t stride : {0, 1, 5, 7}) {
        speechtest::ExpectLevelsAgree(
            c.Label("StridedFirFilter stride " + std::to_string(stride) + " shift " + std::to_string(shift)),
            [&](speechtest::Arena& ar) {
              ar.Add(h, c.Offset(0));
              ar.Add(y, c.Offset(1));
              ar.AddOutput<int16_t>(9, c.Offset(2));
            },
            [&](Level L, speechtest::Arena& ar) {
              StridedFirFilterVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), 40, stride, ar.Ptr<int16_t>(2), 9,
                                             shift);
              return StatusOk;
            });
      }
    }
    V positions(10);
    // Both indices of a track are drawn independently, so the same position can come up twice and
    // the double pulse is covered too.
    for (int t = 0; t < 5; ++t)
      for (int k = 0; k < 2; ++k) positions[U(2 * t + k)] = static_cast<int16_t>(t + 5 * c.rng.Range(0, 7));
    V h2 = c.rng.Samples16(40);
    speechtest::ExpectLevelsAgree(
        c.Label("BuildCodeword10Pulses"),
        [&](speechtest::Arena& ar) {
          ar.Add(positions, c.Offset(0));
          ar.Add(sign, c.Offset(1));
          ar.Add(h2, c.Offset(2));
          ar.AddOutput<int16_t>(40, c.Offset(3));
          ar.AddOutput<int16_t>(40, c.Offset(4));
          ar.AddOutput<int16_t>(5, c.Offset(5));
        },
        [&](Level L, speechtest::Arena& ar) {
          BuildCodeword10PulsesVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                              ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4), ar.Ptr<int16_t>(5));
          return StatusOk;
        });
  });
}

TEST(SpeechFixedCodebook11800, DegenerateResponseStillGivesADefinedCodeword) {
  // An all-zero response leaves every candidate at zero energy: the first
  // starting pair and index 0 of every searched track.
  V x(40), res2(40);
  Rng rng(4);
  for (auto& v : x) v = static_cast<int16_t>(rng.Range(-6000, 6000));
  for (auto& v : res2) v = static_cast<int16_t>(rng.Range(-3000, 3000));
  for (int32_t mode : {0, 1}) {
    // The generic result is checked for consistency first and then serves as the reference. With
    // zero energy everywhere no candidate is better than another, so the levels agree only if they
    // keep the same first choice.
    const Searched ref = Search(Level::Generic, mode, x, res2, V(40, 0));
    EXPECT_EQ(Decode(mode != 0, ref.idx), ref.code);
    EXPECT_EQ(ref.y, V(40, 0));
    const V count = PulsesPerTrack(ref.code);
    EXPECT_EQ(std::accumulate(count.begin(), count.end(), 0), mode ? 12 : 10);
    for (Level L : kAllLevels) {
      const Searched s = Search(L, mode, x, res2, V(40, 0));
      EXPECT_EQ(s.idx, ref.idx);
      EXPECT_EQ(s.code, ref.code);
    }
  }
}

}  // namespace
}  // namespace qorhs::speech
