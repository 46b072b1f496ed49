// Backward-filtered target, track correlation matrix and their kernels:
// worked values, brute-force references and the level differential.
#include "speech/codebook_corr.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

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

// The matrix from its definition: phi(p, q) = sum over n = max(p, q)..39 of
// h[n - p] h[n - q], modulo 2^32, placed by the layout table.
W BruteForceMatrix(const V& h) {
  auto phi = [&](int p, int q) {
    uint32_t s = 0;
    for (int n = std::max(p, q); n < 40; ++n) s += static_cast<uint32_t>(int32_t{h[n - p]} * h[n - q]);
    return static_cast<int32_t>(s);
  };
  static const int kBase[9] = {40, 104, 168, 232, 296, 360, 424, 488, 552};
  static const int kPair[9][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}};
  W rr(616);
  for (int t = 0; t < 5; ++t)
    for (int i = 0; i < 8; ++i) rr[8 * t + i] = phi(5 * i + t, 5 * i + t);
  for (int b = 0; b < 9; ++b)
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) rr[kBase[b] + 8 * i + j] = phi(5 * i + kPair[b][0], 5 * j + kPair[b][1]);
  return rr;
}

// Backward filtering from its definition with 64-bit sums.
V BruteForceTarget(const V& h, const V& x) {
  const int n = static_cast<int>(h.size());
  std::vector<int32_t> c(n);
  uint32_t m = 0;
  for (int k = 0; k < n; ++k) {
    int64_t s = 0;
    for (int i = 0; i + k < n; ++i) s += int64_t{x[k + i]} * h[i];
    c[k] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(2 * s)));
    const uint32_t a = c[k] < 0 ? 0u - static_cast<uint32_t>(c[k]) : static_cast<uint32_t>(c[k]);
    m = std::max(m, a);
  }
  int norm = 0;
  if (m != 0 && m < 0x80000000u) norm = 31 - std::bit_width(m);  // shifts into 2^30..2^31-1
  const int s = 18 - std::min(norm, 16);
  V d(n);
  for (int k = 0; k < n; ++k) d[k] = static_cast<int16_t>(c[k] >> s);
  return d;
}

std::vector<V> SampleResponses() {
  std::vector<V> out;
  speechtest::Rng rng(77);
  for (uint32_t seed = 1; seed <= 12; ++seed) out.push_back(speechtest::MakeSubframe(seed).h);
  out.push_back(rng.Samples16(40));
  out.push_back(V(40, -32768));  // every sum wraps
  out.push_back(V(40, 32767));
  out.push_back(V(40, 1));
  return out;
}

TEST(SpeechCodebookCorr, MatrixCoreMatchesDefinition) {
  for (const V& h : SampleResponses()) {
    const W ref = BruteForceMatrix(h);
    W rr(620, 0x11111111);
    ImpulseCorrelationMatrixCoreAt<Level::Generic>(h.data(), rr.data());
    EXPECT_EQ(W(rr.begin(), rr.begin() + 616), ref);
    EXPECT_EQ(rr[616], 0x11111111);
    for (Level L : kAllLevels) {
      SCOPED_TRACE(LevelSuffix(L));
      W k(620, 0x22222222);
      ImpulseCorrelationMatrixKernelVariants[I(L)](h.data(), k.data());
      EXPECT_EQ(W(k.begin(), k.begin() + 616), ref);
      EXPECT_EQ(k[616], 0x22222222);
    }
  }
}

TEST(SpeechCodebookCorr, MatrixWorkedValues) {
  W rr(616);
  V unit(40, 0);
  unit[0] = 4096;
  ImpulseCorrelationMatrixCoreAt<Level::Generic>(unit.data(), rr.data());
  for (int e = 0; e < 616; ++e) EXPECT_EQ(rr[e], e < 40 ? 16777216 : 0) << e;
  V last(40, 0);
  last[39] = 100;
  ImpulseCorrelationMatrixCoreAt<Level::Generic>(last.data(), rr.data());
  for (int e = 0; e < 616; ++e) EXPECT_EQ(rr[e], e == 0 ? 10000 : 0) << e;
  V ones(40, 1);
  ImpulseCorrelationMatrixCoreAt<Level::Generic>(ones.data(), rr.data());
  EXPECT_EQ(rr[0], 40);
  EXPECT_EQ(rr[7], 5);
  EXPECT_EQ(rr[40], 39);
  EXPECT_EQ(rr[48], 35);  // phi(5, 1) = 40 - 5
  EXPECT_EQ(rr[615], 1);
  V big(40, -32768);
  ImpulseCorrelationMatrixCoreAt<Level::Generic>(big.data(), rr.data());
  EXPECT_EQ(rr[0], 0);  // 40 * 2^30 modulo 2^32
}

// The scaled copy the primitive must correlate, derived from the energy.
V ExpectedScaledCopy(const V& h) {
  int64_t e = 0;
  for (int16_t v : h) e += int64_t{v} * v;
  const int64_t E = std::min<int64_t>(e, INT32_MAX);
  V out(40, 0);
  if (E < 32768) return out;
  if (E >= int64_t{32001} * 32768) {
    for (int i = 0; i < 40; ++i) out[i] = static_cast<int16_t>(h[i] >> 1);
    return out;
  }
  const int log2 = std::bit_width(static_cast<uint64_t>(E)) - 1;  // 15..29
  const int k = (29 - log2) / 2;
  for (int i = 0; i < 40; ++i) out[i] = static_cast<int16_t>(h[i] * (1 << k));
  return out;
}

TEST(SpeechCodebookCorr, MatrixPrimitiveScaling) {
  std::vector<V> cases = SampleResponses();
  V tiny(40, 0);
  tiny[0] = 181;  // energy 32761: below 32768
  cases.push_back(tiny);
  V at32000(40, 0);
  at32000[0] = 32000;
  at32000[1] = 4958;  // energy >> 15 is exactly 32000: unscaled
  cases.push_back(at32000);
  V above(40, 0);
  above[0] = 32000;
  above[1] = 4962;  // energy >> 15 is 32001: halved
  cases.push_back(above);
  cases.push_back(V(40, 0));
  for (const V& h : cases) {
    const W ref = BruteForceMatrix(ExpectedScaledCopy(h));
    for (Level L : kAllLevels) {
      SCOPED_TRACE(LevelSuffix(L));
      V copy = h;
      W rr(620, 0x33333333);
      EXPECT_EQ(ImpulseCorrelationMatrixVariants[I(L)](copy.data(), rr.data()), StatusOk);
      EXPECT_EQ(W(rr.begin(), rr.begin() + 616), ref);
      EXPECT_EQ(rr[616], 0x33333333);
      EXPECT_EQ(copy, h);
    }
  }
  // Tiny energy gives the all-zero matrix; the 32000 step leaves h as is.
  W rr(616, 5);
  ASSERT_EQ(ImpulseCorrelationMatrix(tiny.data(), rr.data()), StatusOk);
  EXPECT_EQ(rr, W(616, 0));
  ASSERT_EQ(ImpulseCorrelationMatrix(at32000.data(), rr.data()), StatusOk);
  EXPECT_EQ(rr[0], 32000 * 32000 + 4958 * 4958);
  ASSERT_EQ(ImpulseCorrelationMatrix(above.data(), rr.data()), StatusOk);
  EXPECT_EQ(rr[0], 16000 * 16000 + 2481 * 2481);
  // Codec responses: every entry shifted by 15 stays in 16 bits.
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    const V h = speechtest::MakeSubframe(seed).h;
    ASSERT_EQ(ImpulseCorrelationMatrix(h.data(), rr.data()), StatusOk);
    for (int32_t e : rr) {
      EXPECT_LE(e >> 15, 32767);
      EXPECT_GE(e >> 15, -32768);
    }
    EXPECT_GE(rr[0], 1 << 27);  // normalised energy: 2^27 .. 2^30
    EXPECT_LT(rr[0], 1 << 30);
  }
  EXPECT_EQ(ImpulseCorrelationMatrix(nullptr, rr.data()), StatusNullPointer);
  EXPECT_EQ(ImpulseCorrelationMatrix(tiny.data(), nullptr), StatusNullPointer);
}

TEST(SpeechCodebookCorr, TargetWorkedValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    auto run = [&](const V& h, const V& x) {
      V d(h.size() + 1, 0x5A5A);
      EXPECT_EQ(CorrelateTargetWithImpulseVariants[I(L)](h.data(), x.data(), static_cast<int32_t>(h.size()), d.data()), StatusOk);
      EXPECT_EQ(d.back(), 0x5A5A);
      d.pop_back();
      return d;
    };
    EXPECT_EQ(run({5}, {3}), V{7});
    EXPECT_EQ(run({1}, {1}), V{0});
    V unit(40, 0);
    unit[0] = 4096;
    EXPECT_EQ(run(unit, V(40, -16383)), V(40, -8192));
    EXPECT_EQ(run(unit, V(40, 1000)), V(40, 8000));
    EXPECT_EQ(run(unit, V(40, 0)), V(40, 0));
    EXPECT_EQ(run(V(40, 0), V(40, 1234)), V(40, 0));
    // Wrapped sums: 2 * 40 * 2^30 is 0 modulo 2^32.
    EXPECT_EQ(run(V(40, -32768), V(40, -32768))[0], 0);
    // A doubled sum of exactly -2^31 counts as the largest magnitude.
    EXPECT_EQ(run({-32768, -32768}, {32767, 1}), (V{-8192, -1}));
    V d(4, 9);
    EXPECT_EQ(CorrelateTargetWithImpulseVariants[I(L)](unit.data(), unit.data(), 0, nullptr), StatusNullPointer);
    EXPECT_EQ(CorrelateTargetWithImpulseVariants[I(L)](nullptr, unit.data(), 4, d.data()), StatusNullPointer);
    EXPECT_EQ(CorrelateTargetWithImpulseVariants[I(L)](unit.data(), nullptr, 4, d.data()), StatusNullPointer);
    EXPECT_EQ(CorrelateTargetWithImpulseVariants[I(L)](unit.data(), unit.data(), 0, d.data()), StatusBadSize);
    EXPECT_EQ(CorrelateTargetWithImpulseVariants[I(L)](unit.data(), unit.data(), -3, d.data()), StatusBadSize);
    EXPECT_EQ(d, V(4, 9));
  }
}

TEST(SpeechCodebookCorr, TargetMatchesDefinitionAndRange) {
  speechtest::Rng rng(5);
  for (int32_t n : {1, 2, 7, 39, 40, 41, 60, 61, 80, 81, 100}) {
    for (int rep = 0; rep < 20; ++rep) {
      V h = rng.Samples16(n), x = rng.Samples16(n);
      if (rep % 4 == 1) h = V(n, static_cast<int16_t>(rep % 8 == 1 ? -32768 : 32767));
      if (rep % 4 == 2 && n == 40) {
        const auto f = speechtest::MakeSubframe(static_cast<uint32_t>(rep));
        h = f.h;
        x = f.x;
      }
      const V ref = BruteForceTarget(h, x);
      for (Level L : kAllLevels) {
        V d(n);
        ASSERT_EQ(CorrelateTargetWithImpulseVariants[I(L)](h.data(), x.data(), n, d.data()), StatusOk);
        EXPECT_EQ(d, ref) << "n=" << n << " rep=" << rep << " level " << LevelSuffix(L);
        for (int16_t v : d) {
          EXPECT_GE(v, -8192);
          EXPECT_LE(v, 8191);
        }
      }
    }
  }
}

TEST(SpeechCodebookCorr, SmallKernels) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    W out(2, 7);
    const V m2 = {-32768, -32768};
    EXPECT_EQ(CrossCorrelateShift32Variants[I(L)](m2.data(), m2.data(), 2, out.data(), 0), StatusOk);
    EXPECT_EQ(out, (W{INT32_MIN, 1 << 30}));
    const V a = {3, -4, 5}, b = {7, 11, -13};
    W o3(3);
    CrossCorrelateShift32Variants[I(L)](a.data(), b.data(), 3, o3.data(), -1);
    EXPECT_EQ(o3, (W{2 * (21 - 44 - 65), 2 * (33 + 52), 2 * (-39)}));
    CrossCorrelateShift32Variants[I(L)](a.data(), b.data(), 3, o3.data(), 31);
    EXPECT_EQ(o3, (W{-1, 0, -1}));
    EXPECT_EQ(CrossCorrelateShift32Variants[I(L)](a.data(), b.data(), 0, o3.data(), 0), StatusBadSize);
    EXPECT_EQ(CrossCorrelateShift32Variants[I(L)](a.data(), nullptr, 0, o3.data(), 0), StatusNullPointer);

    const W src = {3, -3, 65535, -65537, INT32_MAX};
    V dst(5);
    RoundShiftToInt16SatVariants[I(L)](src.data(), dst.data(), 5, 1);
    EXPECT_EQ(dst, (V{2, -1, 32767, -32768, -32768}));  // the rounding addition wraps
    RoundShiftToInt16SatVariants[I(L)](src.data(), dst.data(), 5, 0);
    EXPECT_EQ(dst, (V{3, -3, 32767, -32768, 32767}));
    const W s3 = {5000, 4095};
    V d3(2);
    RoundShiftToInt16SatVariants[I(L)](s3.data(), d3.data(), 2, -3);
    EXPECT_EQ(d3, (V{32767, 32760}));

    const W ss = {INT32_MAX, INT32_MIN, -1, 1, 65535, 65536, -65536, -65537};
    V n8(8);
    ShiftSaturateInt32ToInt16Variants[I(L)](ss.data(), n8.data(), 8, 1);
    EXPECT_EQ(n8, (V{32767, -32768, -1, 0, 32767, 32767, -32768, -32768}));
    ShiftSaturateInt32ToInt16Variants[I(L)](ss.data(), n8.data(), 2, 15);
    EXPECT_EQ(n8[0], 32767);
    EXPECT_EQ(n8[1], -32768);
    V keep(8, 4);
    ShiftSaturateInt32ToInt16Variants[I(L)](ss.data(), keep.data(), 8, -1);
    EXPECT_EQ(keep, V(8, 4));
    const W s0 = {32767, 32768, -32768, -32769};
    V d0(4);
    ShiftSaturateInt32ToInt16Variants[I(L)](s0.data(), d0.data(), 4, 0);
    EXPECT_EQ(d0, (V{32767, 32767, -32768, -32768}));
  }
}

// --- Level differential ---------------------------------------------------------

std::pair<V, V> Inputs(const Case& c) {
  if (c.offsetSeed == 7) {
    return {c.rng.Constant<int16_t>(c.n, -32768), c.rng.Constant<int16_t>(c.n, c.n % 2 ? int16_t{-32768} : int16_t{32767})};
  }
  if (c.offsetSeed >= 3 && c.n == 40) {
    auto f = speechtest::MakeSubframe(static_cast<uint32_t>(c.n * 8 + c.offsetSeed));
    return {f.h, f.x};
  }
  return {c.rng.Samples16(c.n), c.rng.Samples16(c.n)};
}

TEST(SpeechCodebookCorrDifferential, Target) {
  const std::vector<int32_t> lengths = {1, 2, 3, 7, 8, 9, 16, 39, 40, 41, 59, 60, 61, 79, 80, 81, 100, 159, 160, 161, 737};
  speechtest::ForEachCase(lengths, [&](const Case& c) {
    auto [h, x] = Inputs(c);
    ExpectLevelsAgree(c.Label("CorrelateTargetWithImpulse"),
                      [&](Arena& ar) { ar.Add(h, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                      [&](Level L, Arena& ar) {
                        return CorrelateTargetWithImpulseVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, ar.Ptr<int16_t>(2));
                      });
    ExpectLevelsAgree(c.Label("CorrelateTargetWithImpulseCore"),
                      [&](Arena& ar) { ar.Add(h, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                      [&](Level L, Arena& ar) {
                        int32_t headroom = 2;  // left out of the comparison: its value is not a result
                        CorrelateTargetWithImpulseCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n, &headroom);
                      });
    if (c.n <= 60) {
      ExpectLevelsAgree(c.Label("CorrelateTargetWithImpulseUpTo60"),
                        [&](Arena& ar) { ar.Add(h, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                        [&](Level L, Arena& ar) {
                          CorrelateTargetWithImpulseUpTo60Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n);
                        });
    }
    if (c.n <= 80) {
      ExpectLevelsAgree(c.Label("CorrelateTargetWithImpulseUpTo80"),
                        [&](Arena& ar) { ar.Add(h, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                        [&](Level L, Arena& ar) {
                          alignas(16) int32_t scratch[kUpTo80ScratchWords];
                          CorrelateTargetWithImpulseUpTo80Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n, scratch);
                        });
    }
    for (int32_t shift : {INT32_MIN, -33, -32, -31, -1, 0, 1, 15, 31, 32, 40, INT32_MAX}) {
      ExpectLevelsAgree(c.Label("CrossCorrelateShift32 s=" + std::to_string(shift)),
                        [&](Arena& ar) { ar.Add(h, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.AddOutput<int32_t>(c.n, c.Offset(2, 4)); },
                        [&](Level L, Arena& ar) {
                          return CrossCorrelateShift32Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, ar.Ptr<int32_t>(2), shift);
                        });
    }
  });
}

TEST(SpeechCodebookCorrDifferential, Narrowing) {
  speechtest::ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    auto src = c.rng.Samples32(c.n);
    for (int32_t shift : {-33, -31, -13, -1, 0, 1, 2, 15, 18, 31, 32, 40}) {
      auto setup = [&](Arena& ar) { ar.Add(src, c.Offset(0, 4)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); };
      const std::string tag = " s=" + std::to_string(shift);
      ExpectLevelsAgree(c.Label("RoundShiftToInt16Sat" + tag), setup, [&](Level L, Arena& ar) {
        RoundShiftToInt16SatVariants[I(L)](ar.Ptr<int32_t>(0), ar.Ptr<int16_t>(1), c.n, shift);
      });
      ExpectLevelsAgree(c.Label("ShiftSaturateInt32ToInt16" + tag), setup, [&](Level L, Arena& ar) {
        ShiftSaturateInt32ToInt16Variants[I(L)](ar.Ptr<int32_t>(0), ar.Ptr<int16_t>(1), c.n, shift);
      });
      if (shift >= 1) {
        ExpectLevelsAgree(c.Label("ShiftSaturateInt32ToInt16Core" + tag), setup, [&](Level L, Arena& ar) {
          ShiftSaturateInt32ToInt16CoreVariants[I(L)](ar.Ptr<int32_t>(0), ar.Ptr<int16_t>(1), c.n, shift);
        });
      }
    }
  });
}

TEST(SpeechCodebookCorrDifferential, Matrix) {
  speechtest::ForEachCase({40, 41, 42, 43, 44, 45, 46, 47}, [&](const Case& c) {
    V h = c.n == 40 ? c.rng.Samples16(40) : speechtest::MakeSubframe(static_cast<uint32_t>(c.n * 8 + c.offsetSeed)).h;
    if (c.offsetSeed == 7) h = c.rng.Constant<int16_t>(40, c.n % 2 ? int16_t{-32768} : int16_t{32767});
    if (c.n == 41) std::fill(h.begin() + 1, h.end(), int16_t{0});
    ExpectLevelsAgree(c.Label("ImpulseCorrelationMatrix"),
                      [&](Arena& ar) { ar.Add(h, c.Offset(0)); ar.AddOutput<int32_t>(616, c.Offset(1, 4)); },
                      [&](Level L, Arena& ar) { return ImpulseCorrelationMatrixVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1)); });
    ExpectLevelsAgree(c.Label("ImpulseCorrelationMatrixKernel"),
                      [&](Arena& ar) { ar.Add(h, c.Offset(0)); ar.AddOutput<int32_t>(616, c.Offset(1, 4)); },
                      [&](Level L, Arena& ar) { ImpulseCorrelationMatrixKernelVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1)); });
    ExpectLevelsAgree(c.Label("ImpulseCorrelationMatrixWideCore"),
                      [&](Arena& ar) { ar.Add(h, c.Offset(0)); ar.AddOutput<int32_t>(616, c.Offset(1, 4)); ar.AddOutput<int32_t>(40, 0); },
                      [&](Level L, Arena& ar) {
                        int32_t* rr = ar.Ptr<int32_t>(1);
                        ImpulseCorrelationMatrixWideCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(2), rr, rr + 296);
                      });
    ExpectLevelsAgree(c.Label("ImpulseCorrelationMatrix null"),
                      [&](Arena& ar) { ar.Add(h, c.Offset(0)); ar.AddOutput<int32_t>(616, c.Offset(1, 4)); },
                      [&](Level L, Arena& ar) {
                        return ImpulseCorrelationMatrixVariants[I(L)](c.offsetSeed % 2 ? nullptr : ar.Ptr<int16_t>(0),
                                                                      c.offsetSeed % 2 ? ar.Ptr<int32_t>(1) : nullptr);
                      });
  });
}

}  // namespace
