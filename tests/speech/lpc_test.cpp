// Autocorrelation, lag windows, the backward-adaptive autocorrelation, the
// Levinson-Durbin recursion and their kernels: worked values, checks and
// double-precision cross-checks at every processor level.
#include "speech/lpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "speech/correlation_aligned.h"
#include "speech/tables_lpc.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using W = std::vector<int32_t>;
using speechtest::I;

V Tone(size_t n, double amp, double f, uint32_t seed = 1) {
  V x(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<int32_t>(seed >> 16) - 32768) / 32768.0;
    x[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * f * i / 8000) + 0.1 * amp * noise));
  }
  return x;
}

// --- autocorrelation ------------------------------------------------------------

TEST(SpeechLpc, AutocorrelationOfZerosAndChecks) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const V x(240, 0);
    W r(13, 55);
    int32_t norm = -1;
    ASSERT_EQ(AutocorrelationVariants[I(L)](x.data(), 240, r.data(), 11, &norm), StatusOk);
    EXPECT_EQ(r[0], 1 << 30);
    EXPECT_EQ(norm, 30);
    for (int k = 1; k < 11; ++k) EXPECT_EQ(r[static_cast<size_t>(k)], 0);
    EXPECT_EQ(r[11], 55);

    V r16(11, 55);
    ASSERT_EQ(AutocorrelationNorm16Variants[I(L)](x.data(), 240, r16.data(), 11, &norm), StatusOk);
    EXPECT_EQ(r16, V(11, 0));
    EXPECT_EQ(norm, 0);

    EXPECT_EQ(AutocorrelationVariants[I(L)](x.data(), 0, nullptr, 0, &norm), StatusNullPointer);
    EXPECT_EQ(AutocorrelationVariants[I(L)](x.data(), 0, r.data(), 11, &norm), StatusBadSize);
    EXPECT_EQ(AutocorrelationVariants[I(L)](x.data(), 10, r.data(), 0, &norm), StatusBadSize);
    EXPECT_EQ(AutocorrelationNorm16Variants[I(L)](x.data(), 10, r16.data(), 11, nullptr), StatusNullPointer);
    EXPECT_EQ(AutocorrelationNorm16Variants[I(L)](x.data(), 10, r16.data(), 0, &norm), StatusBadSize);
  }
}

TEST(SpeechLpc, AutocorrelationEnergyLimit) {
  // 32767^2 + 255^2 + 22^2 + 5^2 = 2^30 - 1.
  const V limit = {32767, 255, 22, 5};
  const V over = {32767, 255, 22, 5, 1};
  for (Level L : kAllLevels) {
    W r(3, 9);
    int32_t norm = 9;
    ASSERT_EQ(AutocorrelationVariants[I(L)](limit.data(), 4, r.data(), 3, &norm), StatusOk);
    EXPECT_EQ(r[0], 0x7FFFFFFF);
    EXPECT_EQ(norm, 0);
    W r2(3, 9);
    int32_t norm2 = 9;
    EXPECT_EQ(AutocorrelationVariants[I(L)](over.data(), 5, r2.data(), 3, &norm2), StatusOverflow);
    EXPECT_EQ(r2, W(3, 9));
    EXPECT_EQ(norm2, 9);
    // The 16-bit form saturates instead.
    V r16(3);
    EXPECT_EQ(AutocorrelationNorm16Variants[I(L)](over.data(), 5, r16.data(), 3, &norm2), StatusOk);
    EXPECT_EQ(norm2, 0);
    EXPECT_EQ(r16[0], 32767);
  }
}

// r[k] is exactly R(k) 2^(norm+1) and r[0] = (2 R(0) + 1) 2^norm; lags at
// and beyond n are 0; count 1 writes only the energy.
TEST(SpeechLpc, AutocorrelationMatchesExactSums) {
  const V x = Tone(240, 3000, 440);
  double energy = 0;
  for (int16_t v : x) energy += double(v) * v;
  for (Level L : kAllLevels) {
    W r(13);
    int32_t norm = 0;
    ASSERT_EQ(AutocorrelationVariants[I(L)](x.data(), 240, r.data(), 13, &norm), StatusOk);
    EXPECT_EQ(double(r[0]), (2 * energy + 1) * std::ldexp(1.0, norm));
    EXPECT_GE(r[0], 1 << 30);
    for (int k = 1; k < 13; ++k) {
      double c = 0;
      for (int j = 0; j + k < 240; ++j) c += double(x[static_cast<size_t>(j + k)]) * x[static_cast<size_t>(j)];
      EXPECT_EQ(double(r[static_cast<size_t>(k)]), c * std::ldexp(1.0, norm + 1)) << k;
    }
    W s(6, 7);
    ASSERT_EQ(AutocorrelationVariants[I(L)](x.data(), 3, s.data(), 5, &norm), StatusOk);
    EXPECT_EQ(s[3], 0);
    EXPECT_EQ(s[4], 0);
    EXPECT_EQ(s[5], 7);
    W one(2, 7);
    ASSERT_EQ(AutocorrelationVariants[I(L)](x.data(), 240, one.data(), 1, &norm), StatusOk);
    EXPECT_EQ(one[1], 7);
  }
}

TEST(SpeechLpc, AutocorrelationNorm16RoundsLags) {
  // Eleven samples of 1000 with shift 1: t = (11 - i) 2000000 -> 305, 275, 244.
  const V x(11, 1000);
  for (Level L : kAllLevels) {
    V out(4, 0);
    AutocorrelationLagsRounded16Variants[I(L)](x.data(), 11, out.data(), 4, 1);
    EXPECT_EQ(out[1], 305);
    EXPECT_EQ(out[2], 275);
    EXPECT_EQ(out[3], 244);
    EXPECT_EQ(out[0], 0);  // untouched
    // Saturation both ways.
    const V big = {32767, 32767, -32768, 32767};
    V o(2, 0);
    AutocorrelationLagsRounded16Variants[I(L)](big.data(), 2, o.data(), 2, 31);
    EXPECT_EQ(o[1], 32767);
    AutocorrelationLagsRounded16Variants[I(L)](big.data() + 1, 2, o.data(), 2, 31);
    EXPECT_EQ(o[1], -32768);
  }
  // The primitive: r16[0] = round16 of the normalised doubled energy.
  const V y = Tone(80, 500, 300);
  for (Level L : kAllLevels) {
    V r16(11);
    int32_t norm = 0;
    ASSERT_EQ(AutocorrelationNorm16Variants[I(L)](y.data(), 80, r16.data(), 11, &norm), StatusOk);
    double e = 0, c1 = 0;
    for (size_t i = 0; i < y.size(); ++i) e += double(y[i]) * y[i];
    for (size_t i = 1; i < y.size(); ++i) c1 += double(y[i]) * y[i - 1];
    EXPECT_NEAR(r16[0], 2 * e * std::ldexp(1.0, norm) / 65536, 1.0);
    EXPECT_NEAR(r16[1], 2 * c1 * std::ldexp(1.0, norm) / 65536, 1.0);
  }
}

TEST(SpeechLpc, LagWindow) {
  for (Level L : kAllLevels) {
    W r(13, 0x40000000);
    EXPECT_EQ(ApplyLagWindowVariants[I(L)](r.data(), 13), StatusBadRange);
    EXPECT_EQ(ApplyLagWindowVariants[I(L)](r.data(), 0), StatusBadSize);
    EXPECT_EQ(ApplyLagWindowVariants[I(L)](nullptr, 13), StatusNullPointer);
    EXPECT_EQ(r, W(13, 0x40000000));
    ASSERT_EQ(ApplyLagWindowVariants[I(L)](r.data(), 12), StatusOk);
    for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(r[i], 0x40000000 * (kLagWindow12[i] / 2147483648.0), 4.0) << i;
    EXPECT_EQ(r[12], 0x40000000);
    W neg = {-123456789};
    ApplyLagWindowVariants[I(L)](neg.data(), 1);
    EXPECT_NEAR(neg[0], -123456789 * (kLagWindow12[0] / 2147483648.0), 4.0);
  }
}

TEST(SpeechLpc, TablesMatchDefinitions) {
  const int16_t hi[12] = {32728, 32619, 32438, 32187, 31867, 31480, 31029, 30517, 29946, 29321, 28645, 27923};
  const int16_t lo[12] = {11904, 17280, 30720, 25856, 24192, 28992, 24384, 7360, 19520, 14784, 22092, 12924};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(kLagWindow12[i], hi[i] * 65536 + lo[i] * 2);
  EXPECT_EQ(kBackwardLpcWindow[0], 14795);
  EXPECT_EQ(kBackwardLpcWindow[109], 32403);
  EXPECT_EQ(kBackwardLpcWindow[112], 32767);
  EXPECT_EQ(kBackwardLpcWindow[144], 1565);
  for (int i = 1; i < 110; ++i) EXPECT_GT(kBackwardLpcWindow[i], kBackwardLpcWindow[i - 1]);
  for (int i = 113; i < 145; ++i) EXPECT_LT(kBackwardLpcWindow[i], kBackwardLpcWindow[i - 1]);
}

// --- backward-adaptive autocorrelation --------------------------------------------

TEST(SpeechLpc, BackwardAutocorrelation) {
  int32_t size = 0;
  EXPECT_EQ(BackwardLpcStateSize(&size), StatusOk);
  EXPECT_EQ(size, 124);
  EXPECT_EQ(BackwardLpcStateSize(nullptr), StatusNullPointer);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    BackwardLpcMemory mem;
    std::memset(&mem, 0x5A, sizeof mem);
    EXPECT_EQ(BackwardLpcStateResetVariants[I(L)](nullptr), StatusNullPointer);
    ASSERT_EQ(BackwardLpcStateResetVariants[I(L)](&mem), StatusOk);
    for (int32_t v : mem.lag) EXPECT_EQ(v, 0);
    const V zeros(145, 0);
    W r(31, 9);
    ASSERT_EQ(BackwardLpcAutocorrelationVariants[I(L)](zeros.data(), r.data(), &mem), StatusOk);
    EXPECT_EQ(r, W(31, 0));
    for (int32_t v : mem.lag) EXPECT_EQ(v, 0);
    EXPECT_EQ(BackwardLpcAutocorrelationVariants[I(L)](zeros.data(), nullptr, &mem), StatusNullPointer);

    // The same history again and again: the memory grows towards
    // A / (1 - 0.3164); r never passes 0x3FFFFFFF.
    const V quiet = Tone(145, 2000, 500);
    V w(145);
    ApplyWindowVariants[I(L)](quiet.data(), kBackwardLpcWindow, w.data(), 145, 15);
    double a0 = 0;
    for (int j = 30; j < 110; ++j) a0 += double(w[static_cast<size_t>(j)]) * w[static_cast<size_t>(j)];
    int32_t prev = 0;
    for (int frame = 0; frame < 30; ++frame) {
      ASSERT_EQ(BackwardLpcAutocorrelationVariants[I(L)](quiet.data(), r.data(), &mem), StatusOk);
      EXPECT_GE(mem.lag[0], prev);
      prev = mem.lag[0];
    }
    const double limit = a0 / (1 - 10368.0 / 32768);
    EXPECT_LT(limit, 2147483647.0);
    EXPECT_NEAR(mem.lag[0], limit, limit * 1e-4);
    // A loud history: saturated memory, clamped outputs.
    const V loud = Tone(145, 20000, 500);
    for (int frame = 0; frame < 5; ++frame) {
      ASSERT_EQ(BackwardLpcAutocorrelationVariants[I(L)](loud.data(), r.data(), &mem), StatusOk);
      for (int32_t v : r) EXPECT_LE(v, 0x3FFFFFFF);
    }
    EXPECT_EQ(mem.lag[0], 0x7FFFFFFF);
    EXPECT_EQ(r[0], 0x3FFFFFFF);
  }
}

TEST(SpeechLpc, WindowAndLagKernels) {
  for (Level L : kAllLevels) {
    const V x = {-32768, 32767, 256};
    const V w = {32767, 32767, 256};
    V y(3);
    ApplyWindowVariants[I(L)](x.data(), w.data(), y.data(), 3, 15);
    EXPECT_EQ(y[0], -32767);
    EXPECT_EQ(y[1], 32766);
    ApplyWindowVariants[I(L)](x.data() + 2, w.data() + 2, y.data(), 1, 0);
    EXPECT_EQ(y[0], 0);  // 65536 keeps its low 16 bits

    // Lags over a segment with history; count 1 is the energy.
    const V seg(90, -32768);
    W r(31, 1);
    AutocorrelationLags32Variants[I(L)](seg.data() + 10, 80, r.data(), 1);
    EXPECT_EQ(r[0], 0x7FFFFFFF);
    EXPECT_EQ(r[1], 1);
    V s = Tone(40, 300, 1000);
    W q(5);
    AutocorrelationLags32WrapVariants[I(L)](s.data() + 4, 36, q.data(), 5);
    for (int k = 0; k < 5; ++k) {
      int64_t e = 0;
      for (int j = 0; j < 36; ++j) e += int32_t{s[static_cast<size_t>(4 + j)]} * s[static_cast<size_t>(4 + j - k)];
      EXPECT_EQ(q[static_cast<size_t>(k)], e);
    }

    // Saturating shift of the 32-bit lag kernel; counts above 31 clamp.
    const V loud(5, 20000);
    W o(2);
    AutocorrelationLagsCoreVariants[I(L)](loud.data(), 5, o.data(), 2, 3, 1);
    EXPECT_EQ(o[0], 0x7FFFFFFF);
    const V mixed = {20000, -20000, 20000, -20000, 20000, -20000};
    AutocorrelationLagsCoreVariants[I(L)](mixed.data(), 6, o.data(), 1, 12, 1);
    EXPECT_EQ(o[0], INT32_MIN);
    AutocorrelationLagsCoreVariants[I(L)](mixed.data(), 6, o.data(), 1, 40, 6);
    EXPECT_EQ(o[0], 0);  // lag 6 >= n
  }
}

// --- Levinson-Durbin -----------------------------------------------------------------

// r of an order-10 AR process (poles inside radius 0.85), normalised like the
// codec's (r[0] near 2^31) with a small white-noise correction.
W ArAutocorrelation(int32_t order) {
  const double poles[5][2] = {{0.85, 0.3}, {0.7, 0.9}, {0.6, 1.6}, {0.5, 2.2}, {0.4, 2.8}};
  std::vector<double> a = {1.0};
  for (const auto& p : poles) {
    const double c1 = -2 * p[0] * std::cos(p[1]), c2 = p[0] * p[0];
    std::vector<double> n(a.size() + 2, 0.0);
    for (size_t i = 0; i < a.size(); ++i) {
      n[i] += a[i];
      n[i + 1] += c1 * a[i];
      n[i + 2] += c2 * a[i];
    }
    a = n;
  }
  // Filter white noise and measure.
  std::vector<double> y(40000, 0.0);
  uint32_t seed = 7;
  for (size_t n = 0; n < y.size(); ++n) {
    seed = seed * 1664525u + 1013904223u;
    double v = (static_cast<int32_t>(seed >> 8) - (1 << 23)) / double(1 << 23);
    for (size_t j = 1; j < a.size() && j <= n; ++j) v -= a[j] * y[n - j];
    y[n] = v;
  }
  std::vector<double> R(static_cast<size_t>(order) + 1, 0.0);
  for (size_t k = 0; k < R.size(); ++k)
    for (size_t n = k; n < y.size(); ++n) R[k] += y[n] * y[n - k];
  W r(R.size());
  for (size_t k = 0; k < R.size(); ++k) r[k] = static_cast<int32_t>(std::lround(R[k] / (R[0] * 1.0001) * 2147000000.0));
  return r;
}

// Solves the Toeplitz system sum_j a_j r|i-j| = -r_i (i = 1..p) by elimination.
std::vector<double> ToeplitzSolve(const W& r, int p) {
  std::vector<std::vector<double>> m(static_cast<size_t>(p), std::vector<double>(static_cast<size_t>(p) + 1));
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) m[static_cast<size_t>(i)][static_cast<size_t>(j)] = r[static_cast<size_t>(std::abs(i - j))];
    m[static_cast<size_t>(i)][static_cast<size_t>(p)] = -double(r[static_cast<size_t>(i + 1)]);
  }
  for (int c = 0; c < p; ++c) {
    for (int i = c + 1; i < p; ++i) {
      const double f = m[static_cast<size_t>(i)][static_cast<size_t>(c)] / m[static_cast<size_t>(c)][static_cast<size_t>(c)];
      for (int j = c; j <= p; ++j) m[static_cast<size_t>(i)][static_cast<size_t>(j)] -= f * m[static_cast<size_t>(c)][static_cast<size_t>(j)];
    }
  }
  std::vector<double> a(static_cast<size_t>(p));
  for (int i = p - 1; i >= 0; --i) {
    double v = m[static_cast<size_t>(i)][static_cast<size_t>(p)];
    for (int j = i + 1; j < p; ++j) v -= m[static_cast<size_t>(i)][static_cast<size_t>(j)] * a[static_cast<size_t>(j)];
    a[static_cast<size_t>(i)] = v / m[static_cast<size_t>(i)][static_cast<size_t>(i)];
  }
  return a;
}

TEST(SpeechLpc, LevinsonMatchesToeplitzSolve) {
  for (int32_t order : {1, 2, 10, 16}) {
    const W r = ArAutocorrelation(order);
    const std::vector<double> ref = ToeplitzSolve(r, order);
    // Reflection coefficients and error by the floating-point recursion.
    std::vector<double> a(1, 1.0), rc;
    double err = r[0];
    for (int m = 1; m <= order; ++m) {
      double s = r[static_cast<size_t>(m)];
      for (int j = 1; j < m; ++j) s += a[static_cast<size_t>(j)] * r[static_cast<size_t>(m - j)];
      const double k = -s / err;
      rc.push_back(k);
      std::vector<double> n = a;
      n.push_back(k);
      for (int j = 1; j < m; ++j) n[static_cast<size_t>(j)] = a[static_cast<size_t>(j)] + k * a[static_cast<size_t>(m - j)];
      a = n;
      err *= 1 - k * k;
    }
    for (Level L : kAllLevels) {
      SCOPED_TRACE(::testing::Message() << LevelSuffix(L) << " order " << order);
      V aq(static_cast<size_t>(order) + 1), rq(static_cast<size_t>(order));
      int16_t e = 0;
      ASSERT_EQ(LevinsonDurbinVariants[I(L)](r.data(), order, aq.data(), rq.data(), &e), StatusOk);
      EXPECT_EQ(aq[0], 4096);
      for (int i = 1; i <= order; ++i) EXPECT_NEAR(aq[static_cast<size_t>(i)], 4096 * ref[static_cast<size_t>(i - 1)], 4.0) << i;
      for (int i = 0; i < order; ++i) EXPECT_NEAR(rq[static_cast<size_t>(i)], 32768 * rc[static_cast<size_t>(i)], 8.0) << i;
      EXPECT_NEAR(e, err / 65536, err / 65536 * 0.01 + 2);
    }
  }
}

TEST(SpeechLpc, LevinsonChecksAndFailures) {
  W r(31, 0);
  V a(31, 7), rc(30, 7);
  int16_t err = 7;
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    a.assign(31, 7);
    rc.assign(30, 7);
    err = 7;
    r.assign(31, 0);
    r[0] = 65535;
    EXPECT_EQ(LevinsonDurbinVariants[I(L)](r.data(), 10, a.data(), rc.data(), &err), StatusOverflow);
    EXPECT_EQ(a, V(31, 7));
    EXPECT_EQ(err, 7);
    r[0] = 65536;
    EXPECT_EQ(LevinsonDurbinVariants[I(L)](r.data(), 10, a.data(), rc.data(), &err), StatusOk);
    // Zero lags: a flat predictor.
    EXPECT_EQ(a[0], 4096);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(a[static_cast<size_t>(i)], 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rc[static_cast<size_t>(i)], 0);
    EXPECT_EQ(a[11], 7);
    EXPECT_EQ(LevinsonDurbinVariants[I(L)](r.data(), 0, a.data(), rc.data(), &err), StatusBadRange);
    EXPECT_EQ(LevinsonDurbinVariants[I(L)](r.data(), 31, a.data(), rc.data(), &err), StatusBadRange);
    EXPECT_EQ(LevinsonDurbinVariants[I(L)](r.data(), 31, a.data(), rc.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(LevinsonDurbinVariants[I(L)](nullptr, 10, a.data(), rc.data(), &err), StatusNullPointer);

    // Order 1 alone: K1 = -r1 / r0 = -0.5.
    W r1 = {0x40000000, 0x20000000};
    V a1(2), rc1(1);
    ASSERT_EQ(LevinsonDurbinVariants[I(L)](r1.data(), 1, a1.data(), rc1.data(), &err), StatusOk);
    EXPECT_NEAR(a1[1], -2048, 1);
    EXPECT_NEAR(rc1[0], -16384, 1);
    EXPECT_NEAR(err, 0x40000000 * 0.75 / 65536, 2);

    // r = (1, 0, 1): the second reflection coefficient is -1.0 -> unstable.
    W bad = {0x40000000, 0, 0x40000000, 0, 0, 0, 0, 0, 0, 0, 0};
    a.assign(31, 7);
    rc.assign(30, 7);
    err = 7;
    EXPECT_EQ(LevinsonDurbinVariants[I(L)](bad.data(), 10, a.data(), rc.data(), &err), StatusOverflow);
    EXPECT_EQ(a, V(31, 7));
    EXPECT_EQ(rc, V(30, 7));
    EXPECT_EQ(err, 7);
    V rc2 = {11, 22};
    EXPECT_EQ(LevinsonDurbin10Variants[I(L)](bad.data(), a.data(), rc2.data(), &err), StatusOverflow);
    EXPECT_EQ(rc2, (V{11, 22}));
    EXPECT_EQ(LevinsonDurbin10Variants[I(L)](bad.data(), a.data(), nullptr, nullptr), StatusNullPointer);
    EXPECT_EQ(LevinsonDurbin10Variants[I(L)](bad.data(), nullptr, rc2.data(), &err), StatusNullPointer);
    const W good = ArAutocorrelation(10);
    ASSERT_EQ(LevinsonDurbin10Variants[I(L)](good.data(), a.data(), rc2.data(), &err), StatusOk);
    V full(10);
    V a2(11);
    LevinsonDurbinVariants[I(L)](good.data(), 10, a2.data(), full.data(), &err);
    EXPECT_EQ(rc2[0], full[0]);
    EXPECT_EQ(rc2[1], full[1]);
  }
}

// Reflection-coefficient limit: |hi(K)| = 32750 passes, 32751 fails.
TEST(SpeechLpc, LevinsonStabilityThreshold) {
  for (Level L : kAllLevels) {
    int16_t accepted = 0;
    bool sawReject = false;
    // Sweep r2 at r1 = 0 (so K2 = -r2 / r0) across the threshold.
    for (int32_t r2 = 0x40000000 - 0x200000; r2 <= 0x40000000; r2 += 1024) {
      W r = {0x40000000, 0, r2};
      V a(3), rc(2);
      int16_t err = 0;
      const PrimitiveStatus st = LevinsonDurbinVariants[I(L)](r.data(), 2, a.data(), rc.data(), &err);
      if (st == StatusOk) {
        EXPECT_GE(rc[1], -32750);
        accepted = rc[1];
        EXPECT_FALSE(sawReject) << "accepted after a rejection";
      } else {
        EXPECT_EQ(st, StatusOverflow);
        sawReject = true;
      }
    }
    EXPECT_TRUE(sawReject);
    EXPECT_EQ(accepted, -32750);
  }
}

TEST(SpeechLpc, LevinsonKernels) {
  for (Level L : kAllLevels) {
    // DP(2^31 - 1, 2^31 - 1) = 2^31 - 6; DP(-2^31, -2^31) wraps to -2^31.
    W r = {0, 0x7FFFFFFF};
    W alpha = {0x7FFFFFFF};
    int32_t sum = 0;
    LevinsonDurbinCorrelationSumVariants[I(L)](r.data(), alpha.data(), 1, &sum);
    EXPECT_EQ(sum, 0x7FFFFFFA);
    r[1] = INT32_MIN;
    alpha[0] = INT32_MIN;
    LevinsonDurbinCorrelationSumVariants[I(L)](r.data(), alpha.data(), 1, &sum);
    EXPECT_EQ(sum, INT32_MIN);
    // Q27 to Q12 with rounding, clamping and the wrapped addition.
    const W q = {8192, 16384, 1 << 30, -(1 << 30), 0x7FFFFFFF - 16383};
    V out(5, 9);
    LevinsonDurbinToQ12Variants[I(L)](q.data(), out.data(), 5);
    EXPECT_EQ(out, (V{0, 1, 32767, -32768, -32768}));
    LevinsonDurbinToQ12Variants[I(L)](q.data(), out.data(), 0);
    EXPECT_EQ(out[0], 0);
    W dst(3, 5);
    LevinsonDurbinCopyVariants[I(L)](q.data(), dst.data(), 0);
    EXPECT_EQ(dst, W(3, 5));
    // Update with K = 0.5: next[j] = alpha[j] + alpha[i-1-j] / 2.
    const W cur = {1 << 20, 1 << 22, -(1 << 21)};
    W next(3);
    LevinsonDurbinUpdateVariants[I(L)](cur.data(), next.data(), 0x40000000 >> 1, 3);
    EXPECT_NEAR(next[0], 0, 2);
    EXPECT_NEAR(next[1], (1 << 22) + (1 << 21), 2);
    EXPECT_NEAR(next[2], -(1 << 21) + (1 << 19), 2);
  }
}

// --- aligned correlation kernels --------------------------------------------------

TEST(SpeechLpc, AlignedCorrelationKernels) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    alignas(16) int16_t x[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    int16_t ybuf[16] = {};
    for (int i = 0; i < 16; ++i) ybuf[i] = 2;
    int32_t max = 0;
    // Equal correlations keep offset 0.
    EXPECT_EQ(MaxCorrelationLagAlignedCoreVariants[I(L)](x, 4, ybuf + 8, 3, &max), 0);
    EXPECT_EQ(max, 16);
    // All negative: the least negative wins.
    int16_t yn[12] = {-1, -1, -1, -1, -1, -1, -1, -1, -9, -9, -9, -9};
    EXPECT_EQ(MaxCorrelationLagAlignedCoreVariants[I(L)](x, 4, yn + 8, 3, &max), 2);
    EXPECT_EQ(max, -40);
    EXPECT_EQ(MaxCorrelationLagAlignedCoreVariants[I(L)](x, 0, yn + 8, 3, &max), 0);
    EXPECT_EQ(max, 0);
    // Doubling limits: 0x40000000 -> 0x7FFFFFFF, -0x40000000 -> -2^31.
    alignas(16) int16_t h[8] = {-32768, 0, 0, 0, 0, 0, 0, 0};
    int16_t p[4] = {0, 0, 0, -32768};
    MaxCorrelationLagAlignedCoreVariants[I(L)](h, 1, p + 3, 1, &max);
    EXPECT_EQ(max, 0x7FFFFFFF);
    int16_t m[4] = {0, 0, 0, 32767};
    alignas(16) int16_t hh[8] = {-32768, 0, 0, 0, 0, 0, 0, 0};
    int32_t out2[2];
    CorrelationLagsForwardSatCoreVariants[I(L)](hh, 1, m + 3, out2, 1);
    EXPECT_EQ(out2[0], 2 * -32768 * 32767);

    // Lag-1 autocorrelation with a wrapping shift.
    alignas(16) int16_t a[8] = {16384, 16384, 16384, 0, 0, 0, 0, 0};
    int32_t o[5];
    AutocorrelationLag1ShiftCoreVariants[I(L)](a, 2, o, 5, 0);
    EXPECT_EQ(o[0], 2 * 16384 * 16384);
    EXPECT_EQ(o[1], 16384 * 16384);  // one product
    EXPECT_EQ(o[2], 0);  // lags from len on are 0
    AutocorrelationLag1ShiftCoreVariants[I(L)](a, 1, o, 1, 2);  // acc 2^28 << 2 = 2^30
    EXPECT_EQ(o[0], 1 << 30);
    AutocorrelationLag1ShiftCoreVariants[I(L)](a, 1, o, 1, 3);  // 2^31 wraps
    EXPECT_EQ(o[0], INT32_MIN);
    AutocorrelationLag1ShiftCoreVariants[I(L)](a, 2, o, 2, 32);
    EXPECT_EQ(o[0], 0);
    EXPECT_EQ(o[1], 0);

    // Even lags, rounded: 2^31 - 2^15 wraps to -32768; 3 * 2^15 gives 2.
    alignas(16) int16_t e[8] = {1, 0, 3, 0, 0, 0, 0, 0};
    int16_t r16[2];
    AutocorrelationEvenLagsRoundCoreVariants[I(L)](e, 1, r16, 1, 15);  // 3 << 15
    EXPECT_EQ(r16[0], 2);
    alignas(16) int16_t f[8] = {32767, 0, 1, 0, 0, 0, 0, 0};
    AutocorrelationEvenLagsRoundCoreVariants[I(L)](f, 1, r16, 1, 16);  // 32767 << 16 = 2^31 - 2^16
    EXPECT_EQ(r16[0], 32767);
    alignas(16) int16_t w[8] = {255, 0, 257, 0, 0, 0, 0, 0};
    AutocorrelationEvenLagsRoundCoreVariants[I(L)](w, 1, r16, 1, 15);  // 65535 << 15 = 2^31 - 2^15
    EXPECT_EQ(r16[0], -32768);
    alignas(16) int16_t g[8] = {-1, 0, 1, 0, 0, 0, 0, 0};
    AutocorrelationEvenLagsRoundCoreVariants[I(L)](g, 1, r16, 1, 15);  // -2^15 + 2^15 = 0
    EXPECT_EQ(r16[0], 0);

    // 80-sample forward correlations equal the general kernel.
    int16_t xs[80], ys[90];
    for (int i = 0; i < 80; ++i) xs[i] = static_cast<int16_t>(i * 97 - 4000);
    for (int i = 0; i < 90; ++i) ys[i] = static_cast<int16_t>(3000 - i * 61);
    int32_t c80[10], cn[10];
    CorrelationLags80ForwardSatCoreVariants[I(L)](xs, ys, c80, 10);
    CorrelationLagsForwardSatCoreVariants[I(L)](xs, 80, ys, cn, 10);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(c80[k], cn[k]);
  }
}

TEST(SpeechLpc, UncalledLagKernels) {
  const V x = {1000, -2000, 3000, -4000, 5000};
  for (Level L : kAllLevels) {
    W r(4, 77);
    AutocorrelationLagsShiftedVariants[I(L)](x.data(), r.data(), 1, 4, 5);
    EXPECT_EQ(r[0], 77);
    EXPECT_EQ(r[1], 2 * (1000 * -2000 + -2000 * 3000 + 3000 * -4000 + -4000 * 5000));
    AutocorrelationLagsShiftedVariants[I(L)](x.data(), r.data(), 32, 4, 5);
    EXPECT_EQ(r[2], 0);
    const V big(30, -32768);
    W d(2), s(2);
    CrossCorrelationLagsDoubledVariants[I(L)](big.data(), big.data(), 4, d.data(), 1, nullptr);
    EXPECT_EQ(d[0], 0);  // 4 * 2^30 * 2 wraps to 0
    CrossCorrelationLagsDoubledSatVariants[I(L)](big.data(), big.data(), 4, s.data(), 1, nullptr);
    EXPECT_EQ(s[0], 0x7FFFFFFF);
    CrossCorrelationLagsDoubledSatVariants[I(L)](x.data(), x.data(), 3, s.data(), 2, nullptr);
    EXPECT_EQ(s[1], 2 * (1000 * -2000 + -2000 * 3000 + 3000 * -4000));
  }
}

}  // namespace
