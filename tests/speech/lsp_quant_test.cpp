// The LSP quantiser and its search kernels: worked values, tables against the
// shared data, encoder/decoder round trips and the differential sweep.
#include "speech/lsp_quant.h"

#include <gtest/gtest.h>

#include "testing/needs.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "speech/lsf_convert.h"
#include "speech/lsf_decode.h"
#include "speech/tables_lsp.h"
#include "tests/speech/shared_data.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"
#include "tests/speech/lsf_history.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

using speechtest::FreshHistory;
using speechtest::kInitial;

using qorhs::speech::testing::LoadSharedTable;

TEST(SpeechLspQuant, TablesMatchSharedData) {
  const auto c1 = LoadSharedTable("LsfCodebookStage1");
  QORHS_NEED(!c1.empty(), "G.729 table LsfCodebookStage1 in tests/data/g729");
  const auto c2 = LoadSharedTable("LsfCodebookStage2");
  const auto fg = LoadSharedTable("LsfPredictorCoefficients");
  const auto sfg = LoadSharedTable("SidLsfPredictorCoefficients");
  ASSERT_EQ(c1.size(), 1280u);
  ASSERT_EQ(c2.size(), 320u);
  ASSERT_EQ(fg.size(), 80u);
  ASSERT_EQ(sfg.size(), 80u);
  // The shared files are flat lists in row order, ten coefficients to a row, so entry 1279 is row
  // 127, column 9. The size checks above are ASSERTs because these loops index the lists without a
  // bound of their own.
  for (size_t i = 0; i < 1280; ++i) EXPECT_EQ(kLsfCodebookStage1[i / 10][i % 10], c1[i]);
  for (size_t i = 0; i < 320; ++i) EXPECT_EQ(kLsfCodebookStage2[i / 10][i % 10], c2[i]);
  for (size_t i = 0; i < 80; ++i) {
    EXPECT_EQ(kLsfPredictorCoefficients[i / 40][(i / 10) % 4][i % 10], fg[i]);
    EXPECT_EQ(kSidLsfPredictorCoefficients[i / 40][(i / 10) % 4][i % 10], sfg[i]);
  }
  // The sums are one minus the taps, and the inverses their reciprocals (within rounding).
  for (size_t m = 0; m < 2; ++m)
    for (size_t j = 0; j < 10; ++j) {
      int taps = 0;
      for (size_t k = 0; k < 4; ++k) taps += kLsfPredictorCoefficients[m][k][j];
      EXPECT_NEAR(kLsfPredictorSum[m][j], 32768 - taps, 4);
      // The sum is Q15, where 32768 is one, and its inverse is Q12, where 4096 is one: a sum of
      // 8192 (0.25) would need an inverse of 16384 (4.0).
      EXPECT_NEAR(kLsfPredictorSumInverse[m][j], 4096.0 * 32768.0 / kLsfPredictorSum[m][j], 3.0);
    }
}

TEST(SpeechLspQuant, Weights) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V w(10, 0);
    LsfWeightsCoreVariants[I(L)](kInitial.data(), w.data());
    // Coefficients 4 and 5 carry an extra factor of 1.2, which shows here: 11626 * 1.2 is 13951,
    // within rounding of the 13950 expected. The whole set is then scaled up by a common shift, so
    // the ratios between weights matter, not their absolute size.
    EXPECT_EQ(w, (V{16686, 11626, 11626, 11620, 13950, 13950, 11620, 11626, 11626, 23036}));
    // b[9] = -9875 (lsf[8] = 25360) gives 31805, the largest weight, kept as is.
    V f = {1000, 3500, 6000, 8500, 11000, 13500, 16000, 18500, 25360, 25600};
    LsfWeightsCoreVariants[I(L)](f.data(), w.data());
    EXPECT_EQ(w[9], 31805);
    // Crowding towards pi: the weight saturates at 32767 instead of turning negative.
    f[8] = 25600;
    // The weight of coefficient 9 depends on lsf[8] alone: 15485 - 25600 = -10115, and ten times
    // its square plus one is about 33270 in Q11, past the 16-bit limit. Raising f[9] just keeps
    // the vector increasing.
    f[9] = 25700;
    LsfWeightsCoreVariants[I(L)](f.data(), w.data());
    EXPECT_EQ(w[9], 32767);
    for (int16_t x : w) EXPECT_GT(x, 0);
    // Equal neighbours of coefficient 4: 22528, times 1.2 = 27033, largest, so unscaled.
    f = {1000, 3500, 6000, 8500, 11000, 8500, 16000, 18500, 21000, 23500};
    LsfWeightsCoreVariants[I(L)](f.data(), w.data());
    EXPECT_EQ(w[4], 27033);
  }
}

TEST(SpeechLspQuant, SearchWorkedValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V h = FreshHistory();
    V lsfq(10, 0);
    V code(4, -1);
    EXPECT_EQ(QuantizeLspSearchVariants[I(L)](kInitial.data(), h.data(), lsfq.data(), code.data()), StatusOk);
    // The four codes are the predictor, the first-stage row, and the second-stage rows for the
    // lower and the upper five coefficients.
    EXPECT_EQ(code, (V{0, 120, 10, 10}));
    EXPECT_EQ(lsfq, (V{2413, 4765, 6873, 9510, 11712, 14088, 16410, 18482, 20847, 23485}));
    // The search also shifts the history and puts the new codevector in its first ten values.
    // These differ from lsfq, which blends that codevector with the older rows through the
    // predictor.
    EXPECT_EQ(V(h.begin(), h.begin() + 10), (V{2654, 5014, 6443, 9964, 11759, 14237, 16513, 17837, 20304, 23746}));

    // The first call moved h, so it is reset: the codes depend on the history as well as on the
    // input. The second input makes the search pick predictor 1, so both predictors are exercised.
    h = FreshHistory();
    const V lsf = {1500, 3000, 5500, 8000, 11000, 13500, 16500, 19000, 21500, 24000};
    EXPECT_EQ(QuantizeLspSearchVariants[I(L)](lsf.data(), h.data(), lsfq.data(), code.data()), StatusOk);
    EXPECT_EQ(code, (V{1, 121, 29, 17}));
    EXPECT_EQ(lsfq, (V{1583, 3122, 5382, 7862, 11224, 13666, 16230, 19129, 21122, 23715}));

    EXPECT_EQ(QuantizeLspSearchVariants[I(L)](lsf.data(), nullptr, lsfq.data(), code.data()), StatusNullPointer);
  }
}

TEST(SpeechLspQuant, StageSearchKernels) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (int i : {0, 5, 77, 127}) {
      V t(kLsfCodebookStage1[static_cast<size_t>(i)].begin(), kLsfCodebookStage1[static_cast<size_t>(i)].end());
      int16_t index = -1;
      SearchLsfFirstStageVariants[I(L)](t.data(), &index);
      EXPECT_EQ(index, i);
      for (int k : {3, 31}) {
        V tk(10);
        // A first-stage row plus second-stage row k leaves exactly row k once the first-stage row
        // is taken away, so both half searches, each free to choose its own row, must land on k.
        // kInitial serves here just as a set of positive weights.
        for (size_t j = 0; j < 10; ++j) tk[j] = static_cast<int16_t>(t[j] + kLsfCodebookStage2[static_cast<size_t>(k)][j]);
        int16_t lo = -1, hi = -1;
        SearchLsfSecondStageVariants[I(L)](tk.data(), kInitial.data(), i, &lo, &hi);
        EXPECT_EQ(lo, k);
        EXPECT_EQ(hi, k);
      }
    }
    // Every distance saturated: the first entry.
    const V far(10, -32768);
    int16_t index = -1;
    SearchLsfFirstStageVariants[I(L)](far.data(), &index);
    // index starts at -1, so a 0 shows that the kernel stores a result even when no distance gets
    // below the saturated limit. The levels must share this tie rule, or their codes would differ.
    EXPECT_EQ(index, 0);
    // The candidate distance of the exact residual is 0.
    const V c = kInitial;
    int32_t dist = -1;
    // The arguments are weights, candidate, output, target and predictor sum. Passing c as both
    // candidate and target makes each difference 0, so neither the weights nor the sum can affect
    // the result.
    LsfCandidateDistanceCoreVariants[I(L)](kInitial.data(), c.data(), &dist, c.data(), kLsfPredictorSum[0].data());
    EXPECT_EQ(dist, 0);
  }
}

TEST(SpeechLspQuant, QuantizeLspPacksAndAdvances) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V lsp(10, 0);
    ASSERT_EQ(LsfToLsp(kInitial.data(), lsp.data()), StatusOk);
    V h = FreshHistory();
    V lspq(10, 0);
    V codes(2, -1);
    EXPECT_EQ(QuantizeLspVariants[I(L)](lsp.data(), h.data(), lspq.data(), codes.data()), StatusOk);
    // The same as the search on the converted LSFs, packed.
    V lsf(10, 0);
    // The reference starts from the LSPs converted back, not from kInitial, since two fixed-point
    // conversions need not return the same integers.
    LspToLsf(lsp.data(), lsf.data());
    V h2 = FreshHistory();
    V lsfq(10, 0);
    V code(4, 0);
    QuantizeLspSearchVariants[0](lsf.data(), h2.data(), lsfq.data(), code.data());
    // Packing puts the predictor bit above the 7-bit first-stage index, and the lower-half index
    // above the 5-bit upper-half one, so the codes {1, 121, 29, 17} would become 249 and 945.
    EXPECT_EQ(codes[0], code[0] * 128 + code[1]);
    EXPECT_EQ(codes[1], code[2] * 32 + code[3]);
    EXPECT_EQ(h, h2);
    V expectLsp(10, 0);
    LsfToLsp(lsfq.data(), expectLsp.data());
    EXPECT_EQ(lspq, expectLsp);
    // The same input again on the moved history gives another result.
    V lspq2(10, 0);
    V codes2(2, -1);
    EXPECT_EQ(QuantizeLspVariants[I(L)](lsp.data(), h.data(), lspq2.data(), codes2.data()), StatusOk);
    EXPECT_NE(lspq2, lspq);
    // A null history writes nothing.
    V untouched(10, 5);
    V c3(2, 9);
    EXPECT_EQ(QuantizeLspVariants[I(L)](lsp.data(), nullptr, untouched.data(), c3.data()), StatusNullPointer);
    EXPECT_EQ(QuantizeLspVariants[I(L)](lsp.data(), h.data(), untouched.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(untouched, V(10, 5));
    EXPECT_EQ(c3, V(2, 9));
  }
}

// Ten increasing LSFs in the codec's range, with some crowding.
V RandomLsf(speechtest::Rng& rng) {
  V v(10);
  int32_t x = rng.Range(40, 2500);
  for (size_t j = 0; j < 10; ++j) {
    // After nine steps x can reach about 2500 + 9 * 4000 = 38500, which does not fit 16 bits, so
    // it is capped before the cast, and the last few values may be equal. Steps can be as small as
    // 150, so inputs can be tighter than the 321 spacing asserted on decoded vectors.
    v[j] = static_cast<int16_t>(std::min(x, 25681));
    x += rng.Range(150, 4000);
  }
  return v;
}

TEST(SpeechLspQuant, EncoderAndDecoderStayInStep) {
  speechtest::Rng rng(114);
  // Encoder and decoder keep separate histories that must stay equal bit for bit: a frame is
  // predicted from the four before it, so a difference of one unit would carry into later frames.
  // The ASSERTs stop at the first such frame.
  V enc = FreshHistory();
  V dec = FreshHistory();
  for (int frame = 0; frame < 3000; ++frame) {
    const V lsf = RandomLsf(rng);
    V lsp(10, 0);
    LsfToLsp(lsf.data(), lsp.data());
    V lspq(10, 0);
    V codes(2, 0);
    ASSERT_EQ(QuantizeLsp(lsp.data(), enc.data(), lspq.data(), codes.data()), StatusOk);
    // Undoes the packing: 249 splits into predictor 1 and row 121, and 945 into 945 >> 5 = 29 and
    // 945 & 31 = 17.
    const int16_t idx[4] = {static_cast<int16_t>((codes[0] >> 7) & 1), static_cast<int16_t>(codes[0] & 127),
                            static_cast<int16_t>((codes[1] >> 5) & 31), static_cast<int16_t>(codes[1] & 31)};
    V lsfd(10, 0);
    const PrimitiveStatus st = DecodeLsf(idx, dec.data(), lsfd.data());
    ASSERT_GE(st, 0);
    V lspd(10, 0);
    ASSERT_EQ(LsfToLsp(lsfd.data(), lspd.data()), StatusOk);
    ASSERT_EQ(lspd, lspq) << "frame " << frame;
    ASSERT_EQ(enc, dec) << "frame " << frame;
    // Decoded LSFs are ordered, spaced and inside the limits.
    ASSERT_GE(lsfd[0], 40);
    ASSERT_LE(lsfd[9], 25681);
    // The loop ends before the last pair: lsfd[9] has its own cap at 25681, so its gap to lsfd[8]
    // is not held to 321.
    for (size_t j = 1; j < 9; ++j) ASSERT_GE(lsfd[j] - lsfd[j - 1], 321);
  }
}

TEST(SpeechLspQuant, LevelsAgree) {
  speechtest::Rng rng(125);
  for (int round = 0; round < 300; ++round) {
    const bool wild = round % 3 == 2;
    const V lsf = wild ? rng.Samples16(10) : RandomLsf(rng);
    V hist = FreshHistory();
    if (wild) {
      hist = rng.Samples16(40);
    } else {
      // Between 0 and 4 frames are quantised first, always by variant 0, so that the levels start
      // from the same history. Four frames replace all four initial rows.
      for (int k = 0; k < round % 5; ++k) {
        V q(10), c(4);
        QuantizeLspSearchVariants[0](RandomLsf(rng).data(), hist.data(), q.data(), c.data());
      }
    }
    V lsp(10, 0);
    LsfToLsp(lsf.data(), lsp.data());
    if (wild) lsp = rng.Samples16(10);
    // o steps through the even values 0 to 14 and partner buffers get 14 - o, so over eight rounds
    // the two inputs are paired differently, for example 4 with 10, and never share a value.
    const size_t o = static_cast<size_t>(2 * (round % 8));
    speechtest::ExpectLevelsAgree(
        "QuantizeLsp",
        [&](speechtest::Arena& ar) { ar.Add(lsp, o); ar.Add(hist, 14 - o); ar.AddOutput<int16_t>(10, 2); ar.AddOutput<int16_t>(2, o); },
        [](Level L, speechtest::Arena& ar) {
          return QuantizeLspVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
        });
    speechtest::ExpectLevelsAgree(
        "QuantizeLspSearch",
        [&](speechtest::Arena& ar) { ar.Add(lsf, o); ar.Add(hist, 14 - o); ar.AddOutput<int16_t>(10, 2); ar.AddOutput<int16_t>(4, o); },
        [](Level L, speechtest::Arena& ar) {
          return QuantizeLspSearchVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
        });
    const int m = round % 2;
    speechtest::ExpectLevelsAgree(
        "SearchLsfCodebooks",
        [&](speechtest::Arena& ar) { ar.Add(lsf, o); ar.Add(hist, 14 - o); ar.AddOutput<int16_t>(4, 0); ar.AddOutput<int16_t>(16, 0); },
        [](Level L, speechtest::Arena& ar) {
          return SearchLsfCodebooksVariants[I(L)](ar.Ptr<int16_t>(0), &kLsfPredictorCoefficients, ar.Ptr<int16_t>(1), &kLsfPredictorSum,
                                                  &kLsfPredictorSumInverse, ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
        });
    speechtest::ExpectLevelsAgree(
        "LsfWeightsCore", [&](speechtest::Arena& ar) { ar.Add(lsf, o); ar.AddOutput<int16_t>(10, 14 - o); },
        [](Level L, speechtest::Arena& ar) { LsfWeightsCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1)); });
    // Arbitrary targets, and targets around the range where every difference
    // to the first-stage codebook fits 16 bits (-9234 and up).
    V target = rng.Samples16(10);
    // The edge comes from -9234 - 23534 = -32768, the lowest 16-bit value: codebook entries up to
    // 23534 still give a difference that fits. Starting the range at -9300 puts some coefficients
    // just beyond that edge.
    if (round % 2 == 0)
      for (auto& x : target) x = static_cast<int16_t>(rng.Range(-9300, 26000));
    const V weights = rng.Samples16(10);
    const int32_t first = rng.Range(0, 127);
    speechtest::ExpectLevelsAgree(
        "SearchLsfFirstStage+SecondStage",
        [&](speechtest::Arena& ar) { ar.Add(target, o); ar.Add(weights, 14 - o); ar.AddOutput<int16_t>(3, 0); },
        [first](Level L, speechtest::Arena& ar) {
          int16_t* out = ar.Ptr<int16_t>(2);
          SearchLsfFirstStageVariants[I(L)](ar.Ptr<int16_t>(0), out);
          SearchLsfSecondStageVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), first, out + 1, out + 2);
        });
    // First-stage targets whose every distance reaches the 2^31 - 1 limit
    // (the first row stays chosen), and ones right at the range edges.
    const int16_t flat = round % 3 == 0 ? int16_t{-9234} : (round % 3 == 1 ? int16_t{32767} : int16_t{-9235});
    const V far(10, flat);
    speechtest::ExpectLevelsAgree(
        "SearchLsfFirstStage far",
        [&](speechtest::Arena& ar) { ar.Add(far, o); ar.AddOutput<int16_t>(1, 0); },
        [](Level L, speechtest::Arena& ar) { SearchLsfFirstStageVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1)); });
    // Second-stage targets near the chosen first-stage row (the vector
    // rows-at-once search), with arbitrary and extreme weights.
    V near(10), edgeWeights(10);
    for (int j = 0; j < 10; ++j) {
      near[j] = static_cast<int16_t>(kLsfCodebookStage1[first][static_cast<size_t>(j)] + rng.Range(-3000, 3000));
      edgeWeights[j] = round % 3 == 0 ? int16_t{-32768} : (round % 3 == 1 ? int16_t{32767} : weights[j]);
    }
    speechtest::ExpectLevelsAgree(
        "SearchLsfSecondStage near",
        [&](speechtest::Arena& ar) { ar.Add(near, o); ar.Add(edgeWeights, 14 - o); ar.AddOutput<int16_t>(2, 0); },
        [first](Level L, speechtest::Arena& ar) {
          int16_t* out = ar.Ptr<int16_t>(2);
          SearchLsfSecondStageVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), first, out, out + 1);
        });
    const V cand = rng.Samples16(10);
    speechtest::ExpectLevelsAgree(
        "LsfCandidateDistanceCore",
        [&](speechtest::Arena& ar) { ar.Add(weights, o); ar.Add(cand, 2); ar.Add(target, 14 - o); ar.AddOutput<int32_t>(1, 4); },
        [m](Level L, speechtest::Arena& ar) {
          LsfCandidateDistanceCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int32_t>(3), ar.Ptr<int16_t>(2),
                                                 kLsfPredictorSum[static_cast<size_t>(m)].data());
        });
    // The indices are not limited to the 128 and 32 rows of the codebooks, so the levels must
    // agree on out-of-range values too.
    const int32_t i1 = rng.Sample32(), i2 = rng.Sample32(), i3 = rng.Sample32();
    speechtest::ExpectLevelsAgree(
        "BuildLsfCodevector", [&](speechtest::Arena& ar) { ar.AddOutput<int16_t>(10, o); },
        [=](Level L, speechtest::Arena& ar) { BuildLsfCodevectorVariants[I(L)](i1, i2, i3, ar.Ptr<int16_t>(0)); });
  }
}

}  // namespace
