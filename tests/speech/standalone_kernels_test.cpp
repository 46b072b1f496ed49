// The kernels no primitive calls: their worked cases, and where a kernel
// gives another one's results, agreement with it on random inputs.
#include "speech/standalone_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "speech/differential.h"
#include "speech/fixed_search_6400.h"
#include "speech/lpc.h"
#include "speech/pitch_gain.h"
#include "speech/postfilter_longterm.h"
#include "tests/speech/wrap.h"

namespace {

using namespace qorhs::speech;
using speechtest::Rng;
using V = std::vector<int16_t>;
using V32 = std::vector<int32_t>;

using speechtest::Wrap32;
using speechtest::Low16;

using speechtest::Moderate;

// --- excitation interpolation ------------------------------------------------------------

// exc[j] by the two-sided form: sum of base[j - i] h(f + 6i) and
// base[j + 1 + i] h(6 - f + 6i), i < 10, computed in order in place.
void InterpolateBySides(std::vector<int16_t>& buf, int32_t start, int32_t lag, int32_t f, int32_t back, int32_t n) {
  const int16_t* h = kExcitationInterpolation6;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t b = start - lag - back + j;
    int64_t s = 16384;
    for (int32_t i = 0; i < 10; ++i) s += static_cast<int64_t>(buf[b - i]) * h[f + 6 * i] + static_cast<int64_t>(buf[b + 1 + i]) * h[6 - f + 6 * i];
    buf[start + j] = Low16(Wrap32(s) >> 15);
  }
}

TEST(SpeechStandaloneKernels, ExcitationInterpolationCentreAndPhases) {
  int32_t tapSum = 0;
  const int16_t centre[20] = {34, -120, 308, -634, 1099, -1666, 2259, -2783, 3143, 29443,
                              3143, -2783, 2259, -1666, 1099, -634, 308, -120, 34, 0};
  for (int16_t c : centre) tapSum += c;
  EXPECT_EQ(tapSum, 32723);
  // Constant history, a lag beyond the block: every output 999.
  std::vector<int16_t> buf(200, 1000);
  InterpolateExcitation6Core(buf.data() + 100, 60, 0, 0, 40);
  for (int j = 0; j < 40; ++j) EXPECT_EQ(buf[100 + j], 999) << j;

  Rng rng(165);
  struct Row { int32_t frac, thirds, f, back; };
  const Row rows[] = {{0, 0, 0, 0},  {1, 0, 5, 1},  {-3, 0, 3, 0}, {-1, 1, 2, 0}, {-2, 0, 2, 0},
                      {5, 0, 1, 1},  {-5, 0, 5, 0}, {2, 1, 2, 1},  {1, 1, 4, 1}};
  for (const Row& r : rows) {
    for (int32_t lag : {20, 40, 143}) {  // 20: the new samples are read again
      std::vector<int16_t> history = Moderate(rng, 240, 12000);
      std::vector<int16_t> got = history, expected = history;
      InterpolateExcitation6Core(got.data() + 170, lag, r.frac, r.thirds, 40);
      InterpolateBySides(expected, 170, lag, r.f, r.back, 40);
      EXPECT_EQ(got, expected) << "frac " << r.frac << " thirds " << r.thirds << " lag " << lag;
    }
  }
  // frac -1 in thirds is frac -2 in sixths.
  std::vector<int16_t> a = Moderate(rng, 240, 30000), b = a;
  InterpolateExcitation6Core(a.data() + 170, 50, -1, 1, 40);
  InterpolateExcitation6Core(b.data() + 170, 50, -2, 0, 40);
  EXPECT_EQ(a, b);
  // A fraction outside its range writes nothing.
  for (const auto& [frac, thirds] : {std::pair{6, 0}, std::pair{-6, 0}, std::pair{3, 1}, std::pair{-3, 1}}) {
    std::vector<int16_t> keep = a;
    InterpolateExcitation6Core(keep.data() + 170, 50, frac, thirds, 40);
    EXPECT_EQ(keep, a) << frac << "/" << thirds;
  }
}

TEST(SpeechStandaloneKernels, ConvolutionOfFortySamples) {
  V x(40), unit(40, 0), y(40);
  for (int n = 0; n < 40; ++n) x[n] = static_cast<int16_t>(n * 800 - 16000);
  unit[0] = 4096;
  ConvolveShift40Core(x.data(), unit.data(), y.data());
  EXPECT_EQ(y, x);
  const V full(40, 32767);
  ConvolveShift40Core(full.data(), full.data(), y.data());
  EXPECT_EQ(y[0], -16);
  EXPECT_EQ(y[1], -32);
  EXPECT_EQ(y[2], -48);
  EXPECT_EQ(y[3], -64);
  V half(40, 0);
  half[0] = 2048;
  ConvolveShift40Core(V(40, 1000).data(), half.data(), y.data());
  EXPECT_EQ(y, V(40, 500));
  Rng rng(40);
  for (int t = 0; t < 50; ++t) {
    const V xs = rng.Samples16(40), hs = t % 2 ? rng.Samples16(40) : Moderate(rng, 40, 4096);
    V ref(40);
    ASSERT_EQ(ConvolveShiftAt<Level::Generic>(xs.data(), hs.data(), ref.data(), 40, 12), StatusOk);
    ConvolveShift40Core(xs.data(), hs.data(), y.data());
    EXPECT_EQ(y, ref) << t;
  }
}

// --- autocorrelation and the 4/16-tap filter -------------------------------------------------

TEST(SpeechStandaloneKernels, AutocorrelationWorkedCases) {
  V32 r(3, 7);
  int32_t norm = 7;
  EXPECT_EQ(AutocorrelationMmx(V(8, 0).data(), 8, r.data(), 2, &norm), StatusOk);
  EXPECT_EQ(r[0], 1073741824);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 7);  // only m values written
  EXPECT_EQ(norm, 30);
  // Eight full-scale negative samples wrap the lanes to 0, unlike the
  // primitive, which reports the overflow.
  const V loud(8, -32768);
  EXPECT_EQ(AutocorrelationMmx(loud.data(), 8, r.data(), 2, &norm), StatusOk);
  EXPECT_EQ(r[0], 1073741824);
  EXPECT_EQ(norm, 30);
  V32 pr(2);
  int32_t pn = 0;
  EXPECT_EQ(AutocorrelationAt<Level::Generic>(loud.data(), 8, pr.data(), 2, &pn), StatusOverflow);
  // E = 2^30 - 1: no shift.
  const V edge = {32767, 255, 22, 5, 0, 0, 0, 0};
  EXPECT_EQ(AutocorrelationMmx(edge.data(), 8, r.data(), 2, &norm), StatusOk);
  EXPECT_EQ(r[0], 2147483647);
  EXPECT_EQ(norm, 0);
  // E = 2^30: overflow, nothing written.
  const V over = {32767, 255, 22, 5, 1, 0, 0, 0};
  V32 keep(2, 5);
  int32_t keepNorm = 5;
  EXPECT_EQ(AutocorrelationMmx(over.data(), 8, keep.data(), 2, &keepNorm), StatusOverflow);
  EXPECT_EQ(keep, V32(2, 5));
  EXPECT_EQ(keepNorm, 5);
  // A 16-sample block whose lane passes 2^30 stops there.
  V big(32, 0);
  for (int i : {0, 1, 4, 5, 8}) big[i] = 16000;  // lane 0: 5 * 16000^2 > 2^30
  EXPECT_EQ(AutocorrelationMmx(big.data(), 32, keep.data(), 2, &keepNorm), StatusOverflow);
}

TEST(SpeechStandaloneKernels, AutocorrelationMatchesThePrimitive) {
  Rng rng(170);
  for (int t = 0; t < 300; ++t) {
    const int32_t n = rng.Range(8, 120);
    const int32_t m = rng.Range(2, std::min(13, n - 3));
    // Small enough that no lane wraps: E < 2^30.
    const int32_t amplitude = std::max(1, static_cast<int32_t>(32000 / std::sqrt(static_cast<double>(n))));
    const V x = t % 5 == 0 ? V(static_cast<size_t>(n), 0) : Moderate(rng, n, rng.Range(0, amplitude));
    V32 r(static_cast<size_t>(m)), ref(static_cast<size_t>(m));
    int32_t norm = -1, refNorm = -1;
    const auto st = AutocorrelationMmx(x.data(), n, r.data(), m, &norm);
    const auto refSt = AutocorrelationAt<Level::Generic>(x.data(), n, ref.data(), m, &refNorm);
    ASSERT_EQ(st, refSt) << t;
    if (st == StatusOk) {
      EXPECT_EQ(r, ref) << "n " << n << " m " << m;
      EXPECT_EQ(norm, refNorm);
    }
  }
}

TEST(SpeechStandaloneKernels, FourOrSixteenTapFilter) {
  const V quarter(4, 16384);
  // Output 0 and 1 form a pair (saturated); output 2 is the odd last one.
  const V x = {32767, 32767, 32767, 32767, 1, 0};
  V y(3);
  InterpolationFilter4Or16TapMmx(quarter.data(), x.data(), 4, y.data(), 3);
  EXPECT_EQ(y[0], 32767);
  EXPECT_EQ(y[1], 32767);
  EXPECT_EQ(y[2], -32768);  // 1073725440 -> 32768, low 16 bits
  // 16 taps (asked for as 16 or as 5): every output keeps its low 16 bits,
  // as the interpolation filter does; in range the 4-tap path agrees too.
  Rng rng(160);
  for (int t = 0; t < 60; ++t) {
    const int32_t count = rng.Range(1, 41);
    const V h = rng.Samples16(16);
    const V xs = t % 2 ? rng.Samples16(count + 15) : Moderate(rng, count + 15, 4096);
    V ref(static_cast<size_t>(count)), got(static_cast<size_t>(count));
    ASSERT_EQ(InterpolationFilterQ15At<Level::Generic>(h.data(), xs.data(), 16, ref.data(), count), StatusOk);
    InterpolationFilter4Or16TapMmx(h.data(), xs.data(), t % 3 ? 16 : 5, got.data(), count);
    EXPECT_EQ(got, ref) << t;
    const V small = Moderate(rng, count + 3, 4096);
    const V h4 = Moderate(rng, 4, 32767);
    ASSERT_EQ(InterpolationFilterQ15At<Level::Generic>(h4.data(), small.data(), 4, ref.data(), count), StatusOk);
    InterpolationFilter4Or16TapMmx(h4.data(), small.data(), 4, got.data(), count);
    EXPECT_EQ(got, ref) << t;
  }
  V none = {5};
  InterpolationFilter4Or16TapMmx(quarter.data(), x.data(), 4, none.data(), 0);
  EXPECT_EQ(none[0], 5);
}

// --- sliding correlations -----------------------------------------------------------------

TEST(SpeechStandaloneKernels, SlidingCorrelations) {
  V32 y(8, 0);
  SlidingCorrelation80(V(80, 16384).data(), V(100, 16384).data(), y.data(), 8);
  EXPECT_EQ(y, V32(8, 0));  // 80 * 2^28 doubled is 10 * 2^32
  for (int32_t blockLength : {80, 160}) {
    const V h(static_cast<size_t>(blockLength), 32767), x(static_cast<size_t>(blockLength) + 10, 32767);
    V32 out(4, 0);
    (blockLength == 80 ? SlidingCorrelation80 : SlidingCorrelation160)(h.data(), x.data(), out.data(), 4);
    const int32_t expected = Wrap32(int64_t{2} * blockLength * 32767 * 32767);
    EXPECT_LT(expected, 0);
    EXPECT_EQ(out, V32(4, expected)) << blockLength;
  }
  // The same values at an address one sample further on give the same
  // outputs; n = 5 gives four, n = 1 none.
  Rng rng(171);
  const V h = rng.Samples16(160);
  const V x = rng.Samples16(200);
  V shifted(201);
  std::copy(x.begin(), x.end(), shifted.begin() + 1);
  V32 a(6, 9), b(6, 9);
  SlidingCorrelation160(h.data(), x.data(), a.data(), 5);
  SlidingCorrelation160(h.data(), shifted.data() + 1, b.data(), 5);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[4], 9);
  EXPECT_EQ(a[5], 9);
  for (int i = 0; i < 4; ++i) {
    int64_t s = 0;
    for (int j = 0; j < 160; ++j) s += static_cast<int64_t>(h[j]) * x[i + j];
    EXPECT_EQ(a[i], Wrap32(2 * s)) << i;
  }
  V32 c(2, 9);
  SlidingCorrelation80(h.data(), x.data(), c.data(), 1);
  EXPECT_EQ(c, V32(2, 9));
}

// --- five-tap pitch search loops ------------------------------------------------------------

// T[i][m] = h[i - m] for m <= i, else 0.
V ConvolutionTable(const V& h) {
  V t(60 * 8, 0);
  for (int i = 0; i < 60; ++i)
    for (int m = 0; m < 8 && m <= i; ++m) t[8 * i + m] = h[i - m];
  return t;
}

TEST(SpeechStandaloneKernels, FiveFilteredRows) {
  Rng rng(172);
  V h = Moderate(rng, 61, 30000);
  h[0] = 8192;
  const V table = ConvolutionTable(h);
  V x(64, 0);
  x[4] = 4;
  V d(5 * 64, 0x77);
  FilteredExcitationFiveRows(h.data(), x.data(), table.data(), d.data());
  for (int i = 0; i < 60; ++i) EXPECT_EQ(d[4 * 64 + i], Low16((4 * h[i] + 16384) >> 15)) << i;
  for (int r = 3; r >= 0; --r) {
    EXPECT_EQ(d[64 * r], 0);
    for (int j = 1; j < 60; ++j) EXPECT_EQ(d[64 * r + j], d[64 * (r + 1) + j - 1]) << r << "/" << j;
  }
  for (int r = 0; r < 5; ++r)
    for (int j = 60; j < 64; ++j) EXPECT_EQ(d[64 * r + j], 0);
  // Rows 0..3 with excitation: (x[r] + 2) >> 2 first, then the rounded,
  // saturated step; x[r] = h[j] = -32768 gives the product -32768.
  V hx = h;
  hx[5] = -32768;
  const V x2 = {-32768, 32767, -3, 6, 1000, 0, -500};
  V xs(64, 0);
  std::copy(x2.begin(), x2.end(), xs.begin());
  FilteredExcitationFiveRows(hx.data(), xs.data(), ConvolutionTable(hx).data(), d.data());
  EXPECT_EQ(d[3 * 64], 2);   // (6 + 2) >> 2
  EXPECT_EQ(d[2 * 64], -1);  // (-3 + 2) >> 2
  EXPECT_EQ(d[0], -8192);
  const int32_t p = -32768;  // x[0] h[5] rounded, kept to 16 bits
  EXPECT_EQ(d[5], std::clamp(d[64 + 4] + p, -32768, 32767));
}

TEST(SpeechStandaloneKernels, RowEnergiesAndScores) {
  // 20-term scores: lane A wraps on its own, the lane sum saturates.
  V a(20, 0), b(20, 0);
  for (int k : {0, 1, 4, 5}) a[k] = b[k] = 32767;
  V32 out(1);
  DotProductRows20(a.data(), b.data(), out.data(), 1);
  EXPECT_EQ(out[0], -262140);
  const V full(20, 32767);
  DotProductRows20(full.data(), full.data(), out.data(), 1);
  EXPECT_EQ(out[0], 2147483647);
  Rng rng(1720);
  const V rows = rng.Samples16(64 * 3);
  V32 e(3);
  SumOfSquaresRows64(rows.data(), e.data(), 3, nullptr);
  for (int r = 0; r < 3; ++r) {
    int64_t s = 0;
    for (int k = 0; k < 64; ++k) s += rows[64 * r + k] * rows[64 * r + k];
    EXPECT_EQ(e[r], Wrap32(s));
  }
  V shifted(65);
  std::copy(rows.begin(), rows.begin() + 64, shifted.begin() + 1);
  V32 e1(1);
  SumOfSquaresRows64(shifted.data() + 1, e1.data(), 1, nullptr);
  EXPECT_EQ(e1[0], e[0]);
  // 64-term correlations: lanes by (k mod 8) / 2, only the last add saturates.
  const V a64 = rng.Samples16(64);
  V32 c(3);
  DotProductRows64(a64.data(), rows.data(), c.data(), 3, nullptr);
  for (int r = 0; r < 3; ++r) {
    int64_t lane[4] = {0, 0, 0, 0};
    for (int k = 0; k < 64; ++k) lane[(k % 8) / 2] += static_cast<int64_t>(a64[k]) * rows[64 * r + k];
    const int64_t s = static_cast<int64_t>(Wrap32(lane[0] + lane[1])) + Wrap32(lane[2] + lane[3]);
    EXPECT_EQ(c[r], s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : s) << r;
  }
  // Each lane of a full-scale row wraps on its own (16 * 32767^2).
  const V max64(64, 32767);
  DotProductRows64(max64.data(), max64.data(), c.data(), 1, nullptr);
  EXPECT_EQ(c[0], 4 * Wrap32(int64_t{16} * 32767 * 32767));
  // One full-scale product per lane: both lane pairs positive, the last
  // addition saturates.
  V spread(64, 0);
  for (int k : {0, 2, 4, 6}) spread[k] = 32767;
  DotProductRows64(spread.data(), spread.data(), c.data(), 1, nullptr);
  EXPECT_EQ(c[0], 2147483647);
}

TEST(SpeechStandaloneKernels, CommonShiftNarrowing) {
  const struct { V32 x; V y; } rows[] = {
      {{65536, -3}, {16384, -1}},
      {{2147483647, -2147483647}, {32767, -32768}},
      {{32767, -32768}, {16384, -16384}},
      {{INT32_MIN, 5}, {0, 20480}},
      {{INT32_MIN, 100000}, {-32768, 25000}},  // k = 14: -2^31 gives -32768
      {{0, 0, 0}, {0, 0, 0}},
      {{1, -1}, {16384, -16384}},
  };
  for (const auto& r : rows) {
    V y(r.x.size(), 0x55);
    NormalizeInt32ToInt16(r.x.data(), y.data(), static_cast<int32_t>(r.x.size()));
    EXPECT_EQ(y, r.y) << r.x[0] << ", " << r.x[1];
  }
  V untouched = {9};
  NormalizeInt32ToInt16(nullptr, untouched.data(), 0);
  EXPECT_EQ(untouched[0], 9);
}

// --- pulse-pair searches ---------------------------------------------------------------------

TEST(SpeechStandaloneKernels, SixteenBitPairSearchCases) {
  // Zero energies, one target correlation of 1000 on the column track.
  for (const auto& [ta, tb] : {std::pair<int16_t, int16_t>{1, 3}, {0, 4}, {2, 0}}) {
    V dn(40, 0);
    dn[tb + 10] = 1000;
    const V zero8(8, 0), zero64(64, 0);
    const int16_t tracks[2] = {ta, tb};
    const int16_t ps = 0;
    int16_t alp = 0, posA = -1, posB = -1;
    SearchPulses11800PairCoreMmx(tracks, &ps, &alp, &posA, &posB, dn.data(), zero8.data(), zero8.data(), zero64.data());
    EXPECT_EQ(posA, ta);
    EXPECT_EQ(posB, tb + 10);
    EXPECT_EQ(alp, 0);
  }
  // Equal energies of 1000: the largest squared correlation wins, the first
  // on ties; the energy is returned.
  V dn(40, 0);
  dn[2 + 5 * 3] = 3000;  // row track 2, index 3
  dn[2 + 5 * 6] = 3000;  // index 6: a tie, the earlier row stays
  dn[4 + 5 * 1] = 500;   // column track 4, index 1
  dn[4 + 5 * 7] = 500;
  const V zero8(8, 0), zero64(64, 0);
  const int16_t starts[2] = {2, 4};
  const int16_t ps = 0;
  int16_t alp = 1000, row = -1, col = -1;
  SearchPulsePair16(starts, &ps, &alp, &row, &col, dn.data(), zero8.data(), zero8.data(), zero64.data());
  EXPECT_EQ(row, 2 + 5 * 3);
  EXPECT_EQ(col, 4 + 5 * 1);
  EXPECT_EQ(alp, 1000);
  // -32768 as the pair correlation never beats the starting best.
  V neg(40, 0);
  for (int i = 0; i < 8; ++i) neg[1 + 5 * i] = -20000, neg[3 + 5 * i] = -20000;
  const int16_t s13[2] = {1, 3};
  int16_t a2 = 100;
  SearchPulsePair16(s13, &ps, &a2, &row, &col, neg.data(), zero8.data(), zero8.data(), zero64.data());
  EXPECT_EQ(PairSquare(-32768), -32768);
  EXPECT_EQ(a2, 1);  // no winner: the starting energy and the first positions
  EXPECT_EQ(row, 1);
  EXPECT_EQ(col, 3);
  // Negative energies and no correlation: no winner either.
  const V minus8(8, -400);
  int16_t a3 = -100;
  SearchPulsePair16Mmx(s13, &ps, &a3, &row, &col, V(40, 0).data(), minus8.data(), minus8.data(), zero64.data());
  EXPECT_EQ(a3, 1);
  EXPECT_EQ(row, 1);
  EXPECT_EQ(col, 3);
  // Starts off the tracks: nothing written.
  const int16_t bad[2] = {5, 0};
  int16_t a4 = 7, r4 = 7, c4 = 7;
  SearchPulsePair16(bad, &ps, &a4, &r4, &c4, dn.data(), zero8.data(), zero8.data(), zero64.data());
  EXPECT_EQ(a4, 7);
  EXPECT_EQ(r4, 7);
  EXPECT_EQ(c4, 7);
}

// A plain scan of the 16-bit contract, for the random comparison.
struct Pair16Result { int16_t row, col, alp; };
Pair16Result ScanPair16(int32_t b, int32_t c, int16_t p, int16_t a, const V& dn, const V& rt, const V& ct, const V& cross) {
  auto sat = [](int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); };
  int32_t best = -1, bestAlp = 1, bi = 0, bj = 0;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      const int16_t ps = sat(dn[c + 5 * j] + sat(dn[b + 5 * i] + p));
      const int16_t alp = sat(sat(cross[8 * i + j] + ct[j]) + sat(rt[i] + a));
      const int32_t sq = static_cast<int16_t>(static_cast<uint16_t>((ps * ps) >> 15));
      const int32_t negBest = static_cast<int16_t>(static_cast<uint16_t>(-best));
      if (Wrap32(static_cast<int64_t>(sq) * bestAlp + static_cast<int64_t>(alp) * negBest) > 0) {
        best = sq, bestAlp = alp, bi = i, bj = j;
      }
    }
  return {static_cast<int16_t>(b + 5 * bi), static_cast<int16_t>(c + 5 * bj), static_cast<int16_t>(bestAlp)};
}

TEST(SpeechStandaloneKernels, SixteenBitPairSearchFormsAgree) {
  Rng rng(1231);
  for (int t = 0; t < 400; ++t) {
    const int16_t starts[2] = {static_cast<int16_t>(rng.Range(0, 4)), static_cast<int16_t>(rng.Range(0, 4))};
    const V dn = t % 3 ? Moderate(rng, 40, 8000) : rng.Samples16(40);
    const V rt = Moderate(rng, 8, t % 4 ? 4000 : 32767), ct = Moderate(rng, 8, 4000);
    const V cross = Moderate(rng, 64, t % 4 ? 4000 : 32767);
    const int16_t p = static_cast<int16_t>(rng.Range(-8000, 8000));
    const int16_t a0 = static_cast<int16_t>(rng.Range(-2000, 20000));
    const Pair16Result ref = ScanPair16(starts[0], starts[1], p, a0, dn, rt, ct, cross);
    using Fn = void (*)(const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, const int16_t*, const int16_t*,
                        const int16_t*, const int16_t*);
    for (Fn fn : {static_cast<Fn>(&SearchPulsePair16), static_cast<Fn>(&SearchPulsePair16Mmx),
                  static_cast<Fn>(&SearchPulses11800PairCoreMmx)}) {
      int16_t alp = a0, row = -1, col = -1;
      fn(starts, &p, &alp, &row, &col, dn.data(), rt.data(), ct.data(), cross.data());
      EXPECT_EQ(row, ref.row) << t;
      EXPECT_EQ(col, ref.col) << t;
      EXPECT_EQ(alp, ref.alp) << t;
    }
  }
}

TEST(SpeechStandaloneKernels, ThirtyTwoBitPairSearchMatchesTheSearchOf6400) {
  Rng rng(1232);
  int wins = 0;
  for (int t = 0; t < 600; ++t) {
    const int32_t rowStart = rng.Range(0, 4), colStart = rng.Range(0, 4);
    // Magnitudes whose pair sums and energy terms whose sums, shifted by 4,
    // stay inside the 16-bit range: no sum wraps or saturates.
    V mag(40);
    for (auto& v : mag) v = static_cast<int16_t>(rng.Range(0, t % 5 ? 6000 : 16383));
    V32 diagRow(8), diagCol(8), block(64);
    for (auto& v : diagRow) v = rng.Range(1 << 15, 1 << 17);
    for (auto& v : diagCol) v = rng.Range(1 << 15, 1 << 17);
    for (auto& v : block) v = rng.Range(-(1 << 14), 1 << 16);
    const int16_t sq0 = static_cast<int16_t>(t % 7 == 0 ? 32767 : rng.Range(-1, 20000));
    const int16_t al0 = static_cast<int16_t>(t % 7 == 0 ? 1 : rng.Range(1, 32767));
    int16_t sqA = sq0, alA = al0, colA = -7, rowA = -7, sqB = sq0, alB = al0, colB = -7, rowB = -7;
    const int32_t ra = SearchPulsePair32(mag.data(), diagRow.data(), block.data(), diagCol.data(), rowStart, colStart, &colA,
                                         &rowA, &sqA, &alA);
    const int32_t rb = SearchPulsePair6400CoreAt<Level::Generic>(mag.data(), diagRow.data(), block.data(), diagCol.data(),
                                                                 rowStart, colStart, &colB, &rowB, &sqB, &alB);
    ASSERT_EQ(ra, rb) << t;
    EXPECT_EQ(colA, colB) << t;
    EXPECT_EQ(rowA, rowB) << t;
    EXPECT_EQ(sqA, sqB) << t;
    EXPECT_EQ(alA, alB) << t;
    wins += ra;
    int16_t sqC = sq0, alC = al0, colC = -7, rowC = -7;
    EXPECT_EQ(SearchPulsePair6400CoreMmx(mag.data(), diagRow.data(), block.data(), diagCol.data(), rowStart, colStart, &colC,
                                         &rowC, &sqC, &alC),
              ra);
    EXPECT_EQ(colC, colA);
    EXPECT_EQ(rowC, rowA);
    EXPECT_EQ(sqC, sqA);
    EXPECT_EQ(alC, alA);
    int16_t sqD = sq0, alD = al0, colD = -7, rowD = -7;
    EXPECT_EQ(SearchPulsePair32Mmx(mag.data(), diagRow.data(), block.data(), diagCol.data(), rowStart, colStart, &colD,
                                   &rowD, &sqD, &alD),
              ra);
    EXPECT_EQ(colD, colA);
    EXPECT_EQ(alD, alA);
  }
  EXPECT_GT(wins, 0);
  EXPECT_LT(wins, 600);
}

TEST(SpeechStandaloneKernels, ThirtyTwoBitPairSearchCases) {
  const V32 one8(8, 16), zero64(64, 0);
  V mag(40, 0);
  mag[0 + 5 * 2] = 4000;
  mag[0 + 5 * 5] = 4000;  // same ratio later: the earlier row stays
  // Every energy a = (16 + 16) >> 4 = 2; the incoming best (32767, 1) holds.
  int16_t sq = 32767, alpha = 1, col = 9, row = 9;
  EXPECT_EQ(SearchPulsePair32(mag.data(), one8.data(), zero64.data(), one8.data(), 0, 1, &col, &row, &sq, &alpha), 0);
  EXPECT_EQ(sq, 32767);
  EXPECT_EQ(alpha, 1);
  EXPECT_EQ(col, 9);
  EXPECT_EQ(row, 9);
  sq = 0;
  alpha = 1;
  EXPECT_EQ(SearchPulsePair32(mag.data(), one8.data(), zero64.data(), one8.data(), 0, 1, &col, &row, &sq, &alpha), 1);
  EXPECT_EQ(row, 10);
  EXPECT_EQ(col, 1);
  EXPECT_EQ(sq, PairSquare(4000));
  EXPECT_EQ(alpha, 2);
  // Energy limits: e of 16 * 32768 clamps to 32767; e from -16 to -1 gives
  // -1; a sum reaching 2^31 wraps negative. The first pair beats (0, 1)
  // whatever its energy, and every pair shares it.
  const struct { int32_t rowBase, colTerm; int16_t alp; } energies[] = {
      {16 * 32768, 0, 32767}, {16 * 32768 - 1, 0, 32767}, {-1, 0, -1}, {-16, 0, -1}, {-17, 0, -2}, {INT32_MAX, 1, -32768}};
  for (const auto& e : energies) {
    const V32 rb(8, e.rowBase), ct(8, e.colTerm);
    V single(40, 0);
    single[3] = 200;
    int16_t s = 0, a = 1, c = -1, r = -1;
    EXPECT_EQ(SearchPulsePair32(single.data(), rb.data(), zero64.data(), ct.data(), 3, 3, &c, &r, &s, &a), 1);
    EXPECT_EQ(a, e.alp) << e.rowBase;
  }
  // Starts off the tracks: 0, nothing written.
  sq = 0;
  alpha = 1;
  EXPECT_EQ(SearchPulsePair32(mag.data(), one8.data(), zero64.data(), one8.data(), 0, 5, &col, &row, &sq, &alpha), 0);
  EXPECT_EQ(sq, 0);
}

TEST(SpeechStandaloneKernels, PairCorrelationMatrixFromWords) {
  V32 ones(40, 1), out(552);
  ImpulseCorrelationMatrix6400Mmx(ones.data(), out.data());
  EXPECT_EQ(out[0], 40);
  EXPECT_EQ(out[1], 35);
  EXPECT_EQ(out[40], 39);
  EXPECT_EQ(out[104], 39);
  V32 impulse(40, 0);
  impulse[0] = 1;
  ImpulseCorrelationMatrix6400Mmx(impulse.data(), out.data());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], 1) << i;
  for (int q = 0; q < 8; ++q)
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) EXPECT_EQ(out[40 + 64 * q + 8 * i + j], q == 1 && i == j ? 1 : 0) << q << i << j;
  Rng rng(1733);
  for (int t = 0; t < 40; ++t) {
    const V h = t % 2 ? rng.Samples16(40) : Moderate(rng, 40, 8192);
    V32 words(40);
    for (int k = 0; k < 40; ++k) words[k] = static_cast<uint16_t>(h[k]);
    V32 ref(kPairCorrelationEntries, 0);
    ImpulseCorrelationMatrix6400At<Level::Generic>(h.data(), ref.data());
    ImpulseCorrelationMatrix6400Mmx(words.data(), out.data());
    EXPECT_EQ(out, V32(ref.begin(), ref.begin() + 552)) << t;
  }
}

}  // namespace
