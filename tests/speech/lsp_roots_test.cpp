// LPC to LSP root search: worked values, the fallback to the previous LSPs,
// the polynomial builder and the two-lane evaluator, and a comparison with
// the roots of the double-precision polynomials.
#include "tests/speech/shared_data.h"
#include "speech/lsp_roots.h"

#include <gtest/gtest.h>

#include "testing/needs.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <fstream>
#include <string>
#include <vector>

#include "speech/tables_lpc.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Q12 predictor with the given resonances (radius, angle).
V PredictorFromPoles(const std::vector<std::pair<double, double>>& poles) {
  std::vector<double> a = {1.0};
  for (const auto& [r, w] : poles) {
    std::vector<double> n(a.size() + 2, 0.0);
    for (size_t i = 0; i < a.size(); ++i) {
      // Multiplies by 1 - 2r cos(w) z^-1 + r^2 z^-2, one conjugate pole pair, so the order grows
      // by two: r = 0.5 with cos(w) = 0.5 gives 1, -0.5, 0.25. It takes five pairs to reach the
      // eleven coefficients read below.
      n[i] += a[i];
      n[i + 1] += -2 * r * std::cos(w) * a[i];
      n[i + 2] += r * r * a[i];
    }
    a = n;
  }
  V q(11);
  // A 16-bit Q12 value covers -8 to just under 8, so the chosen resonances must keep the expanded
  // coefficients inside that range.
  for (size_t i = 0; i < 11; ++i) q[i] = static_cast<int16_t>(std::lround(a[i] * 4096));
  return q;
}

// Roots (cosines, decreasing) of the sum and difference polynomials of a,
// in double precision: Clenshaw evaluation and bisection on a fine scan.
std::vector<double> ExactLsp(const V& a) {
  double f[2][6] = {{1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}};
  for (int i = 0; i < 5; ++i) {
    // Subtracting or adding the previous term divides out the fixed roots at z = -1 and z = 1,
    // leaving five roots for each polynomial. A flat filter gives 1, -1, 1, -1, 1, -1 for the sum
    // and six ones for the difference.
    f[0][i + 1] = (a[static_cast<size_t>(i + 1)] + a[static_cast<size_t>(10 - i)]) / 4096.0 - f[0][i];
    f[1][i + 1] = (a[static_cast<size_t>(i + 1)] - a[static_cast<size_t>(10 - i)]) / 4096.0 + f[1][i];
  }
  auto c = [&](int p, double x) {
    // Evaluates T5(x) + f1 T4(x) + ... + f4 T1(x) + f5 / 2 with x = cos(w). The last term is
    // halved because the middle coefficient of a symmetric polynomial has no mirror partner.
    double b2 = 1, b1 = 2 * x + f[p][1];
    for (int k = 2; k <= 4; ++k) {
      const double b0 = 2 * x * b1 - b2 + f[p][k];
      b2 = b1;
      b1 = b0;
    }
    return x * b1 - b2 + f[p][5] / 2;
  };
  std::vector<double> roots;
  for (int p = 0; p < 2; ++p) {
    const int steps = 200000;
    double xh = 1.0, yh = c(p, xh);
    for (int s = 1; s <= steps; ++s) {
      const double xl = 1.0 - 2.0 * s / steps, yl = c(p, xl);
      // The scan step is 1e-5, so two roots of one polynomial closer than that would cancel each
      // other's sign change and be missed; the caller guards against this by requiring ten roots.
      if (yh * yl <= 0) {
        double hi = xh, lo = xl;
        for (int b = 0; b < 60; ++b) {
          const double m = (hi + lo) / 2;
          // The half with the sign change is kept, so the root stays between lo and hi. Sixty
          // halvings of 1e-5 go below the resolution of a double.
          if ((c(p, m) > 0) == (c(p, hi) > 0)) hi = m; else lo = m;
        }
        roots.push_back((hi + lo) / 2);
      }
      xh = xl;
      yh = yl;
    }
  }
  std::sort(roots.begin(), roots.end(), std::greater<double>());
  return roots;
}

TEST(SpeechLspRoots, FlatSpectrumGivesEquallySpacedRoots) {
  V a(11, 0);
  a[0] = 4096;
  // The previous LSPs hold 1234, which is none of the expected roots, so a fallback that copied
  // them would fail the comparison. For k = 1 the expected value is 32768 cos(pi / 11), about
  // 31441.
  const V old(10, 1234);
  for (Level L : kAllLevels) {
    for (auto* table : {&LpcToLspVariants, &LpcToLspCoarseVariants}) {
      V lsp(10, 0);
      ASSERT_EQ((*table)[I(L)](a.data(), old.data(), lsp.data()), StatusOk);
      for (int k = 1; k <= 10; ++k)
        EXPECT_NEAR(lsp[static_cast<size_t>(k - 1)], 32768 * std::cos(M_PI * k / 11), 4.0) << LevelSuffix(L) << " k " << k;
    }
  }
}

TEST(SpeechLspRoots, MatchesRootsOfTheDoublePolynomials) {
  const std::vector<std::vector<std::pair<double, double>>> filters = {
      {{0.85, 0.3}, {0.7, 0.9}, {0.6, 1.6}, {0.5, 2.2}, {0.4, 2.8}},
      {{0.9, 0.5}, {0.9, 1.1}, {0.5, 1.9}, {0.6, 2.5}, {0.3, 3.0}},
      {{0.95, 0.2}, {0.4, 1.0}, {0.8, 1.5}, {0.7, 2.4}, {0.5, 2.9}},
  };
  for (const auto& poles : filters) {
    const V a = PredictorFromPoles(poles);
    const std::vector<double> exact = ExactLsp(a);
    ASSERT_EQ(exact.size(), 10u);
    const V old(10, 0);
    for (Level L : kAllLevels) {
      V fine(10), coarse(10);
      ASSERT_EQ(LpcToLspVariants[I(L)](a.data(), old.data(), fine.data()), StatusOk);
      ASSERT_EQ(LpcToLspCoarseVariants[I(L)](a.data(), old.data(), coarse.data()), StatusOk);
      for (size_t k = 0; k < 10; ++k) {
        EXPECT_NEAR(fine[k], 32768 * exact[k], 8.0) << LevelSuffix(L) << " k " << k;
        EXPECT_NEAR(coarse[k], 32768 * exact[k], 12.0) << LevelSuffix(L) << " k " << k;
      }
    }
  }
}

TEST(SpeechLspRoots, FallsBackToPreviousLsps) {
  // A(z) = 1 + 8 z^-1: far from minimum phase, its polynomials lack roots on the circle.
  V a(11, 0);
  a[0] = 4096;
  a[1] = 32767;
  const V old = {30000, 25000, 20000, 15000, 10000, 5000, 0, -5000, -10000, -15000};
  for (Level L : kAllLevels) {
    V roots(10);
    EXPECT_LT(SearchLspRootsVariants[I(L)](60, 4, 0, a.data(), roots.data(), 12), 10);
    EXPECT_LT(SearchLspRootsVariants[I(L)](50, 2, 1, a.data(), roots.data(), 12), 10);
    V lsp(10, 7);
    // Fewer than ten roots makes the converters copy the previous vector, still with StatusOk, so
    // the status does not tell a caller that the root search fell short.
    EXPECT_EQ(LpcToLspVariants[I(L)](a.data(), old.data(), lsp.data()), StatusOk);
    EXPECT_EQ(lsp, old);
    lsp.assign(10, 7);
    EXPECT_EQ(LpcToLspCoarseVariants[I(L)](a.data(), old.data(), lsp.data()), StatusOk);
    EXPECT_EQ(lsp, old);
    // Checks: a null previous vector is refused even for a good filter.
    V flat(11, 0);
    flat[0] = 4096;
    lsp.assign(10, 7);
    EXPECT_EQ(LpcToLspVariants[I(L)](flat.data(), nullptr, lsp.data()), StatusNullPointer);
    EXPECT_EQ(LpcToLspCoarseVariants[I(L)](nullptr, old.data(), lsp.data()), StatusNullPointer);
    EXPECT_EQ(LpcToLspCoarseVariants[I(L)](flat.data(), old.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(lsp, V(10, 7));
  }
}

TEST(SpeechLspRoots, PolynomialBuilderFallsBackToQ10) {
  V a(11, 0);
  a[0] = 4096;
  a[1] = 1000;
  a[10] = 300;
  int16_t f1[6], f2[6];
  ASSERT_EQ(LspPolynomialsFromLpc(a.data(), f1, f2, 12), 8);
  EXPECT_EQ(f1[0], 2048);
  // Halving takes Q12 to Q11: (1000 + 300) / 2 = 650 and (1000 - 300) / 2 = 350. Then the leading
  // 2048 is subtracted for the sum polynomial and added for the difference one. A return value of
  // 8 goes with Q11, 7 with Q10.
  EXPECT_EQ(f1[1], 650 - 2048);
  EXPECT_EQ(f2[1], 350 + 2048);
  EXPECT_EQ(f1[2], 0 - (650 - 2048));
  // Large same-sign a[1], a[10] and opposite a[2], a[9]: Q11 overflows.
  a[1] = a[10] = 32767;
  a[2] = a[9] = -32768;
  // In Q11, f1[1] would be 32767 - 2048 = 30719 and f1[2] would be -32768 - 30719 = -63487, which
  // does not fit 16 bits. In Q10 they are 15359 and -31743, which do.
  ASSERT_EQ(LspPolynomialsFromLpc(a.data(), f1, f2, 12), 7);
  EXPECT_EQ(f1[0], 1024);
  EXPECT_EQ(f1[1], (65534 >> 2) - 1024);
  EXPECT_EQ(f1[2], -16384 - f1[1]);
  for (Level L : kAllLevels) {
    LspCoefficientPairs ss, dd, sd, ds;
    ASSERT_EQ(LspPolynomialsFromLpcVariants[I(L)](a.data(), &ss, &dd, &sd, &ds, 12), 7);
    for (int k = 0; k < 5; ++k) {
      // The leading coefficient is not stored, so lane[k] holds f[k + 1]. The names give the order
      // within a pair: sd has the sum polynomial first and the difference polynomial second.
      EXPECT_EQ(ss.lane[k][0], f1[k + 1]);
      EXPECT_EQ(ss.lane[k][1], f1[k + 1]);
      EXPECT_EQ(dd.lane[k][1], f2[k + 1]);
      EXPECT_EQ(sd.lane[k][0], f1[k + 1]);
      EXPECT_EQ(sd.lane[k][1], f2[k + 1]);
      EXPECT_EQ(ds.lane[k][0], f2[k + 1]);
      EXPECT_EQ(ds.lane[k][1], f1[k + 1]);
    }
    // The search still runs on Q10 polynomials (whatever it finds).
    V lsp(10);
    const int32_t n = SearchLspRootsVariants[I(L)](60, 4, 0, a.data(), lsp.data(), 12);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 10);
  }
}

TEST(SpeechLspRoots, PairEvaluatorMatchesSingleEvaluation) {
  const V a = PredictorFromPoles({{0.9, 0.5}, {0.9, 1.1}, {0.5, 1.9}, {0.6, 2.5}, {0.3, 3.0}});
  int16_t f1[6], f2[6];
  const int32_t q = LspPolynomialsFromLpc(a.data(), f1, f2, 12);
  const int16_t xs[] = {32760, 32000, 16384, 0, -1, -20000, -32760};
  bool sawNegative = false;
  for (Level L : kAllLevels) {
    LspCoefficientPairs ss, dd, sd, ds;
    ASSERT_EQ(LspPolynomialsFromLpcVariants[I(L)](a.data(), &ss, &dd, &sd, &ds, 12), q);
    for (int16_t x0 : xs) {
      for (int16_t x1 : xs) {
        int16_t y0 = 0, y1 = 0;
        const int32_t ret = LspChebyshevPairCoreVariants[I(L)](&sd, x0, x1, q, &y0, 12);
        EXPECT_EQ(y0, LspChebyshev(f1, x0, q));
        // The second result comes back zero-extended: -5 returns as 65531, and a caller has to
        // narrow it to 16 bits to regain the sign. sawNegative makes sure the sample points reach
        // such a case, as nonnegative values look the same with either extension.
        EXPECT_EQ(ret, static_cast<int32_t>(static_cast<uint16_t>(LspChebyshev(f2, x1, q))));
        sawNegative = sawNegative || LspChebyshev(f2, x1, q) < 0;
        LspChebyshevPairCoreOutVariants[I(L)](&ds, x0, x1, q, &y0, &y1, 12);
        EXPECT_EQ(y0, LspChebyshev(f2, x0, q));
        EXPECT_EQ(y1, LspChebyshev(f1, x1, q));
        LspChebyshevPairCoreOutVariants[I(L)](&ss, x0, x1, q, &y0, &y1, 12);
        EXPECT_EQ(y0, LspChebyshev(f1, x0, q));
        EXPECT_EQ(y1, LspChebyshev(f1, x1, q));
      }
    }
  }
  EXPECT_TRUE(sawNegative);
}

TEST(SpeechLspRoots, GridsMatchSharedData) {
  EXPECT_EQ(kLspSearchGrid60[1], 32723);
  EXPECT_EQ(kLspSearchGrid60[30], 0);
  EXPECT_EQ(kLspSearchGrid60[40], -16384);
  EXPECT_EQ(kLspSearchGrid50[4], 31738);
  EXPECT_EQ(kLspSearchGrid50[25], 0);
  // Entry 60 is the last real point, held at -32760 instead of the -32768 that cos(pi) would give,
  // and entries 61 to 64 repeat it. The file comparison below therefore covers 61 points, and 51
  // for the other grid.
  for (int i = 60; i < 65; ++i) EXPECT_EQ(kLspSearchGrid60[i], -32760);
  for (int i = 50; i < 53; ++i) EXPECT_EQ(kLspSearchGrid50[i], -32760);
  for (const auto& [file, grid, points] : {std::tuple<const char*, const int16_t*, int>{"LspSearchGrid60", kLspSearchGrid60, 61},
                                           {"LspSearchGrid50", kLspSearchGrid50, 51}}) {
    const std::vector<int> values = qorhs::speech::testing::LoadSharedTable(file);
    QORHS_NEED(!values.empty(), std::string("G.729 table ") + file + " in tests/data/g729");
    ASSERT_EQ(values.size(), static_cast<size_t>(points));
    for (int i = 0; i < points; ++i) EXPECT_EQ(grid[i], values[static_cast<size_t>(i)]) << file << " " << i;
  }
}

}  // namespace
