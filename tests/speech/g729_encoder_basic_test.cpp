// The 8 kbit/s main-body encoder: the pole-zero weighting filter, log-area
// ratios and adaptive weighting factors, the frame encoder's refusals and
// dispatch, its agreement with our main-body decoder and across processor
// levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "speech/cpu.h"
#include "speech/filters.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_encoder_basic.h"
#include "speech/g729_frame.h"
#include "speech/pole_zero_weighting.h"
#include "tests/speech/differential.h"
#include "tests/speech/g729_peer_fixture.h"
#include "tests/speech/level_index.h"

namespace qorhs::speech {
namespace {

using V = std::vector<int16_t>;
using speechtest::I;

// --- pole-zero weighting filter ----------------------------------------------

TEST(SpeechPoleZeroWeighting, NullPointersWriteNothing) {
  V c(22, 0), x(50, 5), y(40, 7), mem(10, 9);
  for (Level L : kAllLevels) {
    auto f = ShortTermPostFilterVariants[I(L)];
    EXPECT_EQ(f(nullptr, x.data(), y.data(), mem.data()), StatusNullPointer);
    EXPECT_EQ(f(c.data(), nullptr, y.data(), mem.data()), StatusNullPointer);
    EXPECT_EQ(f(c.data(), x.data(), nullptr, mem.data()), StatusNullPointer);
    EXPECT_EQ(f(c.data(), x.data(), y.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(mem, V(10, 9)) << LevelSuffix(L);
    EXPECT_EQ(y, V(40, 7)) << LevelSuffix(L);
  }
}

TEST(SpeechPoleZeroWeighting, UnitCoefficientsAreTheIdentity) {
  V c(22, 0);
  c[0] = 4096;
  c[11] = 4096;
  speechtest::Rng rng(5);
  const V x = rng.Samples16(50);
  for (Level L : kAllLevels) {
    V y(40), mem = rng.Samples16(10);
    ASSERT_EQ(ShortTermPostFilterVariants[I(L)](c.data(), x.data(), y.data(), mem.data()), StatusOk);
    EXPECT_EQ(y, V(x.begin() + 10, x.end())) << LevelSuffix(L);
    EXPECT_EQ(mem, V(x.begin() + 40, x.end())) << LevelSuffix(L);
  }
}

TEST(SpeechPoleZeroWeighting, WorkedPoleAndZero) {
  // N = 1 - 0.5 z^-1, D = 1 - 0.5 z^-1 written as c[12] = -2048: a pole and a
  // zero that cancel, so a step stays a step once the memory agrees.
  V c(22, 0);
  c[0] = 4096;
  c[1] = -2048;
  c[11] = 4096;
  c[12] = -2048;
  V x(50, 1000), y(40), mem(10, 1000);
  ASSERT_EQ(ShortTermPostFilter(c.data(), x.data(), y.data(), mem.data()), StatusOk);
  EXPECT_EQ(y, V(40, 1000));
  // Zero memory: e = 500 throughout, v[n] = 500 + v[n-1] / 2 rounded half up.
  V zero(10, 0);
  ASSERT_EQ(ShortTermPostFilter(c.data(), x.data(), y.data(), zero.data()), StatusOk);
  EXPECT_EQ(y[0], 500);
  EXPECT_EQ(y[1], 750);
  EXPECT_EQ(y[2], 875);
  EXPECT_EQ(y[39], 1000);
}

TEST(SpeechPoleZeroWeighting, OutputsWrapInsteadOfSaturating) {
  // Gain 2 in the numerator: 20000 becomes 40000, kept as its low 16 bits.
  V c(22, 0);
  c[0] = 8192;
  c[11] = 4096;
  V x(50, 20000), y(40), mem(10, 0);
  for (Level L : kAllLevels) {
    ASSERT_EQ(ShortTermPostFilterVariants[I(L)](c.data(), x.data(), y.data(), mem.data()), StatusOk);
    EXPECT_EQ(y[0], static_cast<int16_t>(40000 - 65536)) << LevelSuffix(L);
  }
}

TEST(SpeechPoleZeroWeighting, LevelsAgree) {
  speechtest::ForEachCase({40}, [&](const speechtest::Case& c) {
    V coeffs = c.rng.Samples16(22);
    V x = c.rng.Samples16(50);
    V mem = c.rng.Samples16(10);
    if (c.offsetSeed == 3) {  // realistic weighting filters on speech-like input
      for (int32_t k = 0; k < 22; ++k) coeffs[static_cast<size_t>(k)] = static_cast<int16_t>(c.rng.Range(-900, 900));
      coeffs[0] = coeffs[11] = 4096;
    }
    if (c.offsetSeed == 5) {
      coeffs = c.rng.Constant<int16_t>(22, -32768);
      x = c.rng.Constant<int16_t>(50, 32767);
    }
    speechtest::ExpectLevelsAgree(
        c.Label("ShortTermPostFilter"),
        [&](speechtest::Arena& ar) {
          ar.Add(coeffs, c.Offset(0));
          ar.Add(x, c.Offset(1));
          ar.AddOutput<int16_t>(40, c.Offset(2));
          ar.Add(mem, c.Offset(3));
        },
        [&](Level L, speechtest::Arena& ar) {
          return ShortTermPostFilterVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                                   ar.Ptr<int16_t>(3));
        });
  });
}

TEST(SpeechPoleZeroWeighting, KernelsAgreeWithTheFilterAtEveryLevel) {
  speechtest::Rng rng(17);
  for (int round = 0; round < 50; ++round) {
    const V c = rng.Samples16(22);
    const V x = rng.Samples16(50);
    const V mem0 = rng.Samples16(10);
    V want(40), wantMem = mem0;
    ASSERT_EQ(ShortTermPostFilterVariants[0](c.data(), x.data(), want.data(), wantMem.data()), StatusOk);
    for (Level L : kAllLevels) {
      // Fused kernel: the same outputs and memory.
      alignas(16) int16_t work[48];
      V y(40), mem = mem0;
      ShortTermPostFilterFusedCoreVariants[I(L)](c.data(), x.data(), y.data(), mem.data(), work);
      EXPECT_EQ(y, want) << LevelSuffix(L);
      EXPECT_EQ(mem, wantMem) << LevelSuffix(L);
      // Numerator kernel: the residual of the first eleven coefficients.
      V r(40), residual(40);
      ShortTermPostFilterNumeratorCoreVariants[I(L)](x.data() + 10, c.data(), r.data());
      ResidualFilter40(x.data() + 10, c.data(), residual.data());
      EXPECT_EQ(r, residual) << LevelSuffix(L);
    }
  }
}

TEST(SpeechPoleZeroWeighting, StagesAlone) {
  speechtest::Rng rng(18);
  const V x = rng.Samples16(50);
  const V mem0 = rng.Samples16(10);
  V c = rng.Samples16(22);
  for (auto& v : c) v = static_cast<int16_t>(v / 8);
  for (Level L : kAllLevels) {
    // D = 1: the output is the numerator's, and the memory its last ten.
    V allZero = c;
    allZero[11] = 4096;
    for (int k = 12; k < 22; ++k) allZero[static_cast<size_t>(k)] = 0;
    V y(40), mem = mem0, r(40);
    ShortTermPostFilterVariants[I(L)](allZero.data(), x.data(), y.data(), mem.data());
    ResidualFilter40(x.data() + 10, allZero.data(), r.data());
    EXPECT_EQ(y, r) << LevelSuffix(L);
    EXPECT_EQ(mem, V(r.begin() + 30, r.end())) << LevelSuffix(L);
    // N = 1: the all-pole filter 1/D(z) of the subframe from the memory.
    V allPole = c;
    allPole[0] = 4096;
    for (int k = 1; k < 11; ++k) allPole[static_cast<size_t>(k)] = 0;
    allPole[11] = 4096;
    mem = mem0;
    ShortTermPostFilterVariants[I(L)](allPole.data(), x.data(), y.data(), mem.data());
    V poles(x.begin() + 10, x.end());
    SynthesisFilterInPlace(allPole.data() + 11, poles.data(), 40, 12, mem0.data());
    EXPECT_EQ(y, poles) << LevelSuffix(L);
  }
}

TEST(SpeechPoleZeroWeighting, ConsecutiveSubframesFilterContinuously) {
  speechtest::Rng rng(19);
  V c = rng.Samples16(22);
  for (auto& v : c) v = static_cast<int16_t>(v / 16);
  c[0] = c[11] = 4096;
  const V x = rng.Samples16(90);
  for (Level L : kAllLevels) {
    V mem(10, 0), y(80);
    ShortTermPostFilterVariants[I(L)](c.data(), x.data(), y.data(), mem.data());
    ShortTermPostFilterVariants[I(L)](c.data(), x.data() + 40, y.data() + 40, mem.data());
    // The same 80 outputs in one run of the two stages.
    V want(80), w(90, 0);
    for (int n = 0; n < 80; ++n) {
      int64_t s = 0;
      for (int k = 0; k <= 10; ++k) s += int64_t{c[static_cast<size_t>(k)]} * x[static_cast<size_t>(10 + n - k)];
      const int16_t e = static_cast<int16_t>((static_cast<int32_t>(static_cast<uint32_t>(s)) + 2048) >> 12);
      int64_t t = int64_t{c[11]} * e;
      for (int k = 1; k <= 10; ++k) t -= int64_t{c[static_cast<size_t>(11 + k)]} * w[static_cast<size_t>(10 + n - k)];
      w[static_cast<size_t>(10 + n)] = static_cast<int16_t>((static_cast<int32_t>(static_cast<uint32_t>(t)) + 2048) >> 12);
      want[static_cast<size_t>(n)] = w[static_cast<size_t>(10 + n)];
    }
    EXPECT_EQ(y, want) << LevelSuffix(L);
  }
}

TEST(SpeechPoleZeroWeighting, FullScaleFeedbackCoefficientIsExactAtEveryLevel) {
  // d[3] = -32768 against a past output of 1000 adds 32768 * 1000 (the
  // generic result; no level takes the coefficient as -32767).
  V c(22, 0);
  c[0] = 4096;
  c[11] = 4096;
  c[14] = -32768;
  V x(50, 0), mem(10, 0);
  mem[7] = 1000;  // y[-3]
  for (Level L : kAllLevels) {
    V y(40), m = mem;
    ShortTermPostFilterVariants[I(L)](c.data(), x.data(), y.data(), m.data());
    EXPECT_EQ(y[0], 8000) << LevelSuffix(L);  // (32768000 + 2048) >> 12
  }
  // r = 32767 with d[0] = 8192 and no feedback: low 16 bits of 65534.
  V wrap(22, 0);
  wrap[0] = 4096;
  wrap[11] = 8192;
  V full(50, 32767), y(40), m(10, 0);
  for (Level L : kAllLevels) {
    ShortTermPostFilterVariants[I(L)](wrap.data(), full.data(), y.data(), m.data());
    EXPECT_EQ(y[0], -2) << LevelSuffix(L);
  }
}

// --- log-area ratios and weighting factors -----------------------------------

TEST(G729BasicWeighting, LogAreaRatiosOfEachSegment) {
  const struct {
    int16_t rc, lar;
  } cases[] = {{0, 0},         {15, 0},       {16, 1},       {-1, 0},         {20799, 1299},
               {20800, 1301},  {29055, 2447}, {29056, 2454}, {31119, 3190},   {31120, 3193},
               {32767, 4560},  {-32768, -4560}, {-20800, -1301}, {-31120, -3193}};
  for (const auto& k : cases) {
    int16_t lar = 12345;
    G729ReflectionToLogArea(&k.rc, &lar, 1);
    EXPECT_EQ(lar, k.lar) << "rc " << k.rc;
  }
  const int16_t rc[3] = {29056, -20800, 777};
  int16_t lar[3] = {1, 1, 1};
  G729ReflectionToLogArea(rc, lar, 2);
  EXPECT_EQ(lar[0], 2454);
  EXPECT_EQ(lar[1], -1301);
  EXPECT_EQ(lar[2], 1);  // only count values written
}

// Ten LSFs whose smallest doubled neighbour difference is 2 * gap.
V LsfWithGap(int16_t gap) {
  V lsf(10);
  for (int i = 0; i < 10; ++i) lsf[static_cast<size_t>(i)] = static_cast<int16_t>(1000 + 1400 * i);
  lsf[5] = static_cast<int16_t>(lsf[4] + gap);
  return lsf;
}

TEST(G729BasicWeighting, HysteresisOfTheSmoothFlag) {
  const V lsf = LsfWithGap(340);
  const struct {
    int16_t before, l0, l1, after;
  } cases[] = {
      {1, -3563, 1337, 0},  // both beyond the thresholds: leaves smooth
      {1, -3562, 1337, 1},  {1, -3563, 1336, 1},
      {0, -3116, 890, 0},  // both inside: stays
      {0, -3115, 890, 1},   {0, -3116, 889, 1},
  };
  V work(10);
  for (const auto& k : cases) {
    int16_t smooth = k.before, g1 = 0, g2 = 0;
    const int16_t lar[2] = {k.l0, k.l1};
    G729AdaptWeightingFactors(lar, lsf.data(), &smooth, &g1, &g2, work.data());
    EXPECT_EQ(smooth, k.after) << k.before << " " << k.l0 << " " << k.l1;
    if (k.after == 1) {
      EXPECT_EQ(g1, 30802);
      EXPECT_EQ(g2, 19661);
    } else {
      EXPECT_EQ(g1, 32113);
      EXPECT_EQ(g2, 19968);  // d = 680: (1024 - 400) << 5
    }
  }
}

TEST(G729BasicWeighting, SecondFactorFollowsTheClosestLsfPairWithinLimits) {
  const struct {
    int16_t gap, g2;
  } cases[] = {{340, 19968}, {50, 22938}, {1000, 13107}, {0, 22938}};
  V work(10);
  for (const auto& k : cases) {
    const V lsf = LsfWithGap(k.gap);
    int16_t smooth = 0, g1 = 0, g2 = 0;
    const int16_t lar[2] = {-4000, 2000};
    G729AdaptWeightingFactors(lar, lsf.data(), &smooth, &g1, &g2, work.data());
    EXPECT_EQ(smooth, 0);
    EXPECT_EQ(g2, k.g2) << "gap " << k.gap;
  }
}

// --- the frame encoder -------------------------------------------------------

// Encoder (codec mode 4 unless given) and main-body decoder on aligned memory.
struct Pair {
  testing::Ours ours;
  G729EncoderState* enc = ours.enc;
  G729DecoderState* dec = ours.dec;
  explicit Pair(int32_t codecMode = 4) {
    EXPECT_EQ(G729EncoderInit(enc, codecMode, 0), 0);
    EXPECT_EQ(G729DecoderInit(dec, 0), 0);
  }
};

V Noise(size_t frames, int amplitude, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  V v(80 * frames);
  for (auto& s : v) s = static_cast<int16_t>(d(g));
  return v;
}

// A tone of the given pitch with harmonics, level changes and quiet gaps.
V Voiced(size_t frames, double f0, double amplitude) {
  V v(80 * frames);
  double phase = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    phase += 2 * M_PI * (f0 * (1.0 + 0.1 * std::sin(static_cast<double>(i) / 900.0))) / 8000.0;
    double s = 0;
    for (int h = 1; h <= 6; ++h) s += std::sin(h * phase) / h;
    const double level = (i / 1600) % 4 == 3 ? 0.01 : 1.0;
    v[i] = static_cast<int16_t>(amplitude * level * s);
  }
  return v;
}

TEST(G729BasicEncoder, RefusalsChangeNothing) {
  Pair p;
  const V pcm(80, 100);
  uint8_t out[10] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  int32_t type = -9;
  std::vector<uint8_t> before(sizeof(G729EncoderState));
  std::memcpy(before.data(), p.enc, before.size());
  EXPECT_EQ(G729EncodeFrameBasic(nullptr, pcm.data(), out, &type), G729StatusNull);
  EXPECT_EQ(G729EncodeFrameBasic(p.enc, nullptr, out, &type), G729StatusNull);
  EXPECT_EQ(G729EncodeFrameBasic(p.enc, pcm.data(), nullptr, &type), G729StatusNull);
  EXPECT_EQ(G729EncodeFrameBasic(p.enc, pcm.data(), out, nullptr), G729StatusNull);
  HighPassFilterState* const hp = p.enc->highPass;
  p.enc->highPass = nullptr;
  EXPECT_EQ(G729EncodeFrameBasic(p.enc, pcm.data(), out, &type), G729StatusNotReady);
  p.enc->highPass = hp;
  p.enc->stateBytes = 0;
  EXPECT_EQ(G729EncodeFrameBasic(p.enc, pcm.data(), out, &type), G729StatusNotReady);
  p.enc->stateBytes = G729EncoderSize();
  // A decoder state is not an encoder state.
  EXPECT_EQ(G729EncodeFrameBasic(reinterpret_cast<G729EncoderState*>(p.dec), pcm.data(), out, &type),
            G729StatusBadMode);
  p.enc->magic = 0x1234;
  EXPECT_EQ(G729EncodeFrameBasic(p.enc, pcm.data(), out, &type), G729StatusBadMode);
  p.enc->magic = G729EncoderMagic;
  EXPECT_EQ(std::memcmp(before.data(), p.enc, before.size()), 0);
  EXPECT_EQ(type, -9);
  EXPECT_EQ(out[0], 0xAA);
}

TEST(G729BasicEncoder, DispatchSendsEightKilobitFramesWithoutDetectionHere) {
  const V pcm = Voiced(3, 150, 6000);
  // Codec mode 4 at rate 0 and codec mode 0 take the main-body road and give
  // the same bytes as calling it directly.
  for (int32_t mode : {0, 4}) {
    Pair viaDispatch(mode), direct(mode);
    for (size_t f = 0; f < 3; ++f) {
      uint8_t a[10] = {}, b[10] = {};
      int32_t ta = -1, tb = -1;
      ASSERT_EQ(G729EncodeFrame(viaDispatch.enc, pcm.data() + 80 * f, a, 0, &ta), 0);
      ASSERT_EQ(G729EncodeFrameBasic(direct.enc, pcm.data() + 80 * f, b, &tb), 0);
      EXPECT_EQ(ta, G729Frame8000);
      EXPECT_EQ(tb, G729Frame8000);
      EXPECT_EQ(std::memcmp(a, b, 10), 0) << "mode " << mode << " frame " << f;
    }
  }
  // With detection on, 8 kbit/s frames take the multi-rate road: a loud
  // first frame is active speech.
  Pair vad(4);
  ASSERT_EQ(G729EncoderSetVad(vad.enc, 1), 0);
  uint8_t out[15] = {};
  int32_t type = -1;
  EXPECT_EQ(G729EncodeFrame(vad.enc, pcm.data(), out, 0, &type), 0);
  EXPECT_EQ(type, G729Frame8000);
}

// Encodes pcm frame by frame and decodes each frame with the main-body
// decoder; returns the number of frames whose synthesis differs and collects
// the decoder's output.
size_t LoopMismatches(Pair& p, const V& pcm, V* decoded = nullptr, std::vector<uint8_t>* stream = nullptr) {
  size_t mismatches = 0;
  for (size_t f = 0; f + 80 <= pcm.size(); f += 80) {
    uint8_t bits[10];
    int32_t type = -1;
    EXPECT_EQ(G729EncodeFrame(p.enc, pcm.data() + f, bits, 0, &type), 0);
    EXPECT_EQ(type, G729Frame8000);
    int16_t out[80];
    EXPECT_EQ(G729DecodeFrame(p.dec, bits, type, out), 0);
    if (std::memcmp(p.enc->synthFrame, p.dec->synthHistory + G729BasicFrameOffset, 80 * sizeof(int16_t)) != 0)
      ++mismatches;
    if (decoded != nullptr) decoded->insert(decoded->end(), out, out + 80);
    if (stream != nullptr) stream->insert(stream->end(), bits, bits + 10);
  }
  return mismatches;
}

TEST(G729BasicEncoder, DecoderSynthesisEqualsEncoderSynthesis) {
  const struct {
    const char* name;
    V pcm;
  } inputs[] = {{"silence", V(80 * 20, 0)},
                {"noise", Noise(60, 3000, 7)},
                {"quiet noise", Noise(30, 30, 8)},
                {"voiced 120 Hz", Voiced(100, 120, 8000)},
                {"voiced 330 Hz (lags below 40)", Voiced(60, 330, 8000)},
                {"fixture voice", testing::VoicedSignal(80)}};
  for (const auto& in : inputs) {
    Pair p;
    EXPECT_EQ(LoopMismatches(p, in.pcm), 0u) << in.name;
  }
}

// Segmental SNR (dB, 10 ms segments, each limited to -10..60 dB, segments
// of silence skipped) of the main-body decoder's synthesis, before its
// post-filter, against the encoder's pre-processed speech.
double SynthesisSegmentalSnr(const V& pcm, int32_t rateMode) {
  Pair p;
  if (rateMode == 1) G729EncoderInit(p.enc, 1, 0);
  double sum = 0;
  int segments = 0;
  for (size_t f = 0; f + 80 <= pcm.size(); f += 80) {
    uint8_t bits[10];
    int32_t type = -1;
    EXPECT_EQ(G729EncodeFrame(p.enc, pcm.data() + f, bits, rateMode, &type), 0);
    int16_t out[80];
    EXPECT_EQ(G729DecodeFrame(p.dec, bits, type, out), 0);
    // After the frame's shift the coded speech sits at speechHistory[40..119].
    const int16_t* ref = p.enc->speechHistory + 40;
    const int16_t* syn = p.dec->synthHistory + G729BasicFrameOffset;
    double sig = 0, noise = 0;
    for (int n = 0; n < 80; ++n) {
      sig += double(ref[n]) * ref[n];
      noise += (double(ref[n]) - syn[n]) * (double(ref[n]) - syn[n]);
    }
    if (f < 800 || sig < 80.0 * 100 * 100) continue;
    double snr = noise == 0 ? 60.0 : 10.0 * std::log10(sig / noise);
    snr = snr < -10 ? -10 : (snr > 60 ? 60 : snr);
    sum += snr;
    ++segments;
  }
  return segments == 0 ? 0 : sum / segments;
}

TEST(G729BasicEncoder, CodesAtLeastAsCloselyAsAnnexA) {
  // The main-body searches are full where Annex A's are reduced, so its
  // synthesis comes at least as close to the speech.
  const V inputs[] = {Voiced(100, 140, 8000), testing::VoicedSignal(100), Noise(60, 4000, 9)};
  for (const V& pcm : inputs) {
    const double basic = SynthesisSegmentalSnr(pcm, 0);
    const double annexA = SynthesisSegmentalSnr(pcm, 1);
    EXPECT_GE(basic, annexA - 0.1);
  }
}

TEST(G729BasicEncoder, ShortLagsSharpenAndStayInRange) {
  // 400 Hz: open-loop lags near 20, so both subframes sharpen.
  const V pcm = Voiced(30, 400, 9000);
  Pair p;
  bool shortLag = false;
  for (size_t f = 0; f < 30; ++f) {
    uint8_t bits[10];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(p.enc, pcm.data() + 80 * f, bits, 0, &type), 0);
    // Delay index 3 T0 - 58 + fraction with T0 < 40 stays below 62.
    if (p.enc->params[2] < 62) shortLag = true;
    EXPECT_GE(p.enc->sharpening, 3277);
    EXPECT_LE(p.enc->sharpening, 13017);
    EXPECT_EQ(p.enc->params[3], G729PitchParity(p.enc->params[2]));
  }
  EXPECT_TRUE(shortLag);
}

TEST(G729BasicEncoder, FullScaleAndIdenticalEncodersAgree) {
  V pcm = Noise(10, 32767, 3);
  for (size_t i = 0; i < 160; ++i) pcm[i] = (i & 1) != 0 ? 32767 : -32768;
  Pair a, b;
  for (size_t f = 0; f < 10; ++f) {
    uint8_t x[10], y[10];
    int32_t tx = -1, ty = -1;
    ASSERT_EQ(G729EncodeFrameBasic(a.enc, pcm.data() + 80 * f, x, &tx), 0);
    ASSERT_EQ(G729EncodeFrameBasic(b.enc, pcm.data() + 80 * f, y, &ty), 0);
    EXPECT_EQ(std::memcmp(x, y, 10), 0);
  }
}

TEST(G729BasicEncoder, EveryLevelWritesTheSameFrames) {
  testing::LevelGuard guard;
  V pcm = Voiced(40, 180, 9000);
  const V noise = Noise(40, 2000, 4);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(pcm[i] / 2 + noise[i]);
  std::vector<uint8_t> reference;
  for (Level L : kAllLevels) {
    CpuDispatchLevel.store(static_cast<int32_t>(L));
    Pair p;
    std::vector<uint8_t> stream;
    EXPECT_EQ(LoopMismatches(p, pcm, nullptr, &stream), 0u) << LevelSuffix(L);
    if (L == Level::Generic) {
      reference = stream;
    } else {
      EXPECT_EQ(stream, reference) << LevelSuffix(L);
    }
  }
}

}  // namespace
}  // namespace qorhs::speech
