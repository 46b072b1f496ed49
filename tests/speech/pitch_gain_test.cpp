// Adaptive-codebook gain, target update, pitch sharpening and the
// convolution: worked values at every level and the differential sweep.
#include "speech/pitch_gain.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// With a shift of 12, 4096 is a factor of 1.0, so convolving with this response returns the input
// unchanged. The gain test relies on that to know y in advance.
V Unit() {
  V h(40, 0);
  h[0] = 4096;
  return V(h);
}
// Eleven coefficients with a[0] = 4096 and no feedback terms make the synthesis filter an identity
// as well. Tests that need feedback overwrite a[1] in their own copy.
V UnitA() {
  V a(11, 0);
  a[0] = 4096;
  return a;
}

// The refused calls come first, while y is all zero, so one comparison afterwards shows that none
// of them wrote output. The null pointer is passed with otherwise valid arguments.
TEST(SpeechPitchGain, ConvolveShift) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V x(40);
    for (size_t i = 0; i < 40; ++i) x[i] = static_cast<int16_t>(1000 * static_cast<int>(i) - 20000);
    V y(40, 0);
    const V h = Unit();
    EXPECT_EQ(ConvolveShiftVariants[I(L)](nullptr, h.data(), y.data(), 40, -1), StatusNullPointer);
    // Length 0 and shift -1 are both invalid here, and the shift decides the status. The next call
    // repairs only the shift and so reaches the size check.
    EXPECT_EQ(ConvolveShiftVariants[I(L)](x.data(), h.data(), y.data(), 0, -1), StatusBadArgument);
    EXPECT_EQ(ConvolveShiftVariants[I(L)](x.data(), h.data(), y.data(), 0, 0), StatusBadSize);
    EXPECT_EQ(y, V(40, 0));
    EXPECT_EQ(ConvolveShiftVariants[I(L)](x.data(), h.data(), y.data(), 40, 12), StatusOk);
    EXPECT_EQ(y, x);
    // In place, and a two-tap response: y[n] = (x[n] + x[n-1]) / 2.
    V h2(40, 0);
    // 2048 is one half at shift 12. For y[1] the exact result is (-19000 - 20000) / 2 = -19500. If
    // y[0] = -10000 had overwritten x[0] before it was read, the result would be -14500, so the
    // in-place call depends on the order of reads and writes.
    h2[0] = h2[1] = 2048;
    V xy = x;
    EXPECT_EQ(ConvolveShiftVariants[I(L)](xy.data(), h2.data(), xy.data(), 40, 12), StatusOk);
    EXPECT_EQ(xy[0], -10000);
    EXPECT_EQ(xy[1], -19500);
    // The sum keeps its low 16 bits: 32767 * 4096 * 2 >> 12 = 65534 -> -2.
    V big(2, 32767);
    V hb = {4096, 4096};
    V out(2, 0);
    // The first output has a single product, 32767 * 4096 >> 12 = 32767, and fits. Only the second
    // one, with two products, leaves 16 bits.
    ConvolveShiftVariants[I(L)](big.data(), hb.data(), out.data(), 2, 12);
    EXPECT_EQ(out, (V{32767, -2}));
  }
}

// Gains are in units where 16384 is 1.0. Filtering through an identity makes y equal to v, so the
// expected gain depends only on how the target relates to v: a negated target or a silent one
// gives 0, and the upper limit 1.2 * 16384 rounds to 19661.
TEST(SpeechPitchGain, GainOfFilteredVector) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V v(40);
    // The pattern runs from -4300 to 4700 in even values, so the halved and the 1.5-fold targets
    // are exact and the latter peaks at 7050, well inside 16 bits.
    for (size_t i = 0; i < 40; ++i) v[i] = static_cast<int16_t>((static_cast<int>(i) % 7 - 3) * 1500 + 200);
    struct Row { V x; int16_t gain; };
    V twice(40), half(40), larger(40), neg(40);
    for (size_t i = 0; i < 40; ++i) {
      half[i] = static_cast<int16_t>(v[i] / 2);
      larger[i] = static_cast<int16_t>(v[i] * 3 / 2);
      neg[i] = static_cast<int16_t>(-v[i]);
    }
    // Target equal to y: 1.0; half of y (y twice the target): 0.5; 1.5 y: limited to 1.2.
    const std::vector<Row> rows = {{v, 16384}, {half, 8192}, {larger, 19661}, {neg, 0}, {V(40, 0), 0}};
    for (const Row& r : rows) {
      V y(40, 0);
      int16_t g = -1;
      // The temporary returned by Unit() lives until the end of the full expression, so its data
      // pointer stays valid for the duration of the call.
      EXPECT_EQ(AdaptiveCodebookGainVariants[I(L)](r.x.data(), Unit().data(), v.data(), y.data(), &g), StatusOk);
      EXPECT_EQ(y, v);
      EXPECT_NEAR(g, r.gain, 1);
      int16_t gs = -1;
      V ys(40, 0);
      EXPECT_EQ(AdaptiveCodebookGainSynthVariants[I(L)](r.x.data(), UnitA().data(), v.data(), ys.data(), &gs), StatusOk);
      EXPECT_EQ(ys, v);
      // The two entry points differ only in how they filter v. With equal filtered vectors and the
      // same target they must reach the same gain exactly, without the tolerance used above.
      EXPECT_EQ(gs, g);
    }
    // Samples of magnitude 1: the added 1 of the energy lowers the gain.
    const V ones(40, 1);
    int16_t g = -1;
    V y(40, 0);
    AdaptiveCodebookGainVariants[I(L)](ones.data(), Unit().data(), ones.data(), y.data(), &g);
    // The band reaches up to 16324, still below 1.0, so a gain computed without the added 1 fails
    // here as well as in the next line.
    EXPECT_NEAR(g, 16074, 250);
    EXPECT_LT(g, 16384);
    V keep(40, 9);
    EXPECT_EQ(AdaptiveCodebookGainVariants[I(L)](v.data(), nullptr, v.data(), keep.data(), &g), StatusNullPointer);
    EXPECT_EQ(AdaptiveCodebookGainSynthVariants[I(L)](v.data(), UnitA().data(), v.data(), keep.data(), nullptr), StatusNullPointer);
    // One call lacks the response, the other the gain pointer. The untouched 9s show that pointers
    // are checked before any filtered sample is written.
    EXPECT_EQ(keep, V(40, 9));
  }
}

// Only the filtered vector is examined here; the gain is computed but not compared. Each call must
// start from zero filter memory, since y still holds the previous result when the second call
// begins.
TEST(SpeechPitchGain, ZeroStateSynthesis) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    // One pole at 0.5: y[n] = (4096 v[n] + 2048 y[n-1] + 2048) >> 12.
    V a = UnitA();
    a[1] = -2048;
    V v(40, 0);
    v[0] = 1000;
    V y(40, 0);
    int16_t g = 0;
    AdaptiveCodebookGainSynthVariants[I(L)](v.data(), a.data(), v.data(), y.data(), &g);
    // The feedback coefficient is subtracted, so -2048 adds half of the last output. The added
    // 2048 rounds: 125 becomes 62.5 and then 63, and 63 becomes 32. Once the output is 1, (2048 +
    // 2048) >> 12 is 1 again, so the tail never decays to 0.
    EXPECT_EQ(V(y.begin(), y.begin() + 12), (V{1000, 500, 250, 125, 63, 32, 16, 8, 4, 2, 1, 1}));
    EXPECT_EQ(y[39], 1);
    // An integrator wraps: 20000 + 20000 is stored as -25536.
    a[1] = -4096;
    const V loud(40, 20000);
    AdaptiveCodebookGainSynthVariants[I(L)](loud.data(), a.data(), loud.data(), y.data(), &g);
    EXPECT_EQ(y[0], 20000);
    EXPECT_EQ(y[1], -25536);
  }
}

// Each row follows out = x - ((g * z) >> 14) with a flooring shift, and the result keeps its low
// 16 bits.
TEST(SpeechPitchGain, UpdateTarget) {
  struct Row { int32_t g; int16_t z; int16_t x; int16_t out; };
  // With g = -1 and z = 1 the product -1 floors to -1, so 100 becomes 101, while +1 floors to 0.
  // For 32767 * 32767 the shifted product is 65532, and 0 - 65532 wraps to 4. In the last row only
  // the low 16 bits of the gain count: 0x10000 + 16384 acts as 1.0, giving 20 - 10 = 10.
  const std::vector<Row> rows = {{0, 12345, -77, -77},        {16384, -1, 32767, -32768}, {16384, 32767, -32768, 1},
                                 {-1, 1, 100, 101},           {1, 1, 100, 100},           {-32768, -32768, 555, 555},
                                 {32767, 32767, 0, 4},        {0x10000 + 16384, 10, 20, 10}};
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (const Row& r : rows) {
      // The two starts lie 2 bytes apart, so they cannot both be 16-byte aligned. The 48-sample
      // buffers leave room for 40 samples from either start.
      for (int offset = 0; offset < 2; ++offset) {
        std::vector<int16_t> zb(48, r.z), xb(48, r.x), ob(48, 0);
        EXPECT_EQ(UpdateTargetVariants[I(L)](r.g, zb.data() + offset, xb.data() + offset, ob.data() + offset), StatusOk);
        EXPECT_EQ(ob[static_cast<size_t>(offset)], r.out);
        // Inputs are constant across the buffer, so the first and the last of the 40 outputs must
        // both equal the row's value.
        EXPECT_EQ(ob[static_cast<size_t>(offset) + 39], r.out);
        // In place on x.
        EXPECT_EQ(UpdateTargetVariants[I(L)](r.g, zb.data() + offset, xb.data() + offset, xb.data() + offset), StatusOk);
        EXPECT_EQ(xb[static_cast<size_t>(offset) + 20], r.out);
      }
    }
    V z(40, 1);
    EXPECT_EQ(UpdateTargetVariants[I(L)](0, z.data(), nullptr, z.data()), StatusNullPointer);
  }
}

// Sharpening works in place and feeds on itself: v[i] gains (g * v[i - lag]) >> 15, where v[i -
// lag] may already be sharpened. The caller must provide lag samples in front of v.
TEST(SpeechPitchGain, PitchSharpening) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V buf(40, 0);
    buf[0] = 1000;  // v[-5]
    int16_t* v = buf.data() + 5;
    EXPECT_EQ(PitchSharpeningVariants[I(L)](16384, 5, v, 35), StatusOk);
    EXPECT_EQ(v[0], 500);
    // v[5] reads the new v[0], so the pulse halves at each lag: 1000, 500, 250, 125. v[1] looks
    // back to v[-4], which is 0.
    EXPECT_EQ(v[5], 250);
    EXPECT_EQ(v[10], 125);
    EXPECT_EQ(v[1], 0);
    // Short lags and the kernels' lags give the sequential result.
    for (int32_t lag : {1, 3, 4, 7, 8, 20}) {
      V b(60);
      for (size_t i = 0; i < 60; ++i) b[i] = static_cast<int16_t>((static_cast<int>(i) * 37) % 200 - 100);
      V ref = b;
      // The reference overwrites ref while walking upward, so for lags under 40 later samples see
      // earlier results. The longest lag, 20, reads exactly back to b[0].
      for (int32_t i = 0; i < 40; ++i) ref[static_cast<size_t>(20 + i)] = static_cast<int16_t>(ref[static_cast<size_t>(20 + i)] + ((13107 * ref[static_cast<size_t>(20 + i - lag)]) >> 15));
      EXPECT_EQ(PitchSharpeningVariants[I(L)](13107, lag, b.data() + 20, 40), StatusOk);
      EXPECT_EQ(b, ref) << lag;
    }
    // 16-bit overflow keeps the low 16 bits at every level and lag.
    for (int32_t lag : {2, 5, 9}) {
      V b(20, 30000);
      EXPECT_EQ(PitchSharpeningVariants[I(L)](26214, lag, b.data() + 10, 1), StatusOk);
      // 26214 * 30000 >> 15 is 23999, and 30000 + 23999 - 65536 = -11537. With a count of 1 only
      // b[10] changes, so every lag reads an untouched 30000.
      EXPECT_EQ(b[10], -11537);
    }
    V b(10, 7);
    EXPECT_EQ(PitchSharpeningVariants[I(L)](16384, 2, b.data() + 2, 0), StatusBadSize);
    // With both a null pointer and a zero count, the pointer decides the status.
    EXPECT_EQ(PitchSharpeningVariants[I(L)](16384, 2, nullptr, 0), StatusNullPointer);
    EXPECT_EQ(b, V(10, 7));
  }
}

TEST(SpeechPitchGain, LevelsAgree) {
  speechtest::ForEachCase(speechtest::DefaultLengths(), [](const speechtest::Case& c) {
    // The work of the convolution grows with the square of the length, so the cap at 200 bounds it
    // for the longer cases.
    const int32_t n = c.n > 200 ? 200 : c.n;
    const V x = c.rng.Samples16(n);
    const V h = c.rng.Samples16(n);
    // The range takes in the refused shift -1 as well as shifts beyond 31, so the levels must also
    // agree on the status and on oversized shifts.
    const int32_t shift = c.rng.Range(-1, 40);
    speechtest::ExpectLevelsAgree(
        c.Label("ConvolveShift"),
        [&](speechtest::Arena& ar) { ar.Add(x, c.Offset(0)); ar.Add(h, c.Offset(1)); ar.AddOutput<int16_t>(n, c.Offset(2)); },
        [&](Level L, speechtest::Arena& ar) {
          return ConvolveShiftVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), n, shift);
        });
    speechtest::ExpectLevelsAgree(
        c.Label("ConvolveShift in place"), [&](speechtest::Arena& ar) { ar.Add(x, c.Offset(0)); ar.Add(h, c.Offset(1)); },
        [&](Level L, speechtest::Arena& ar) {
          return ConvolveShiftVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(0), n, 12);
        });
    // Sharpening over a buffer of lag + count samples.
    const int32_t lag = c.rng.Range(0, 60);
    const int32_t count = c.rng.Range(0, 40);
    // At least one sample is kept beyond the history, so the buffer is not empty even when lag and
    // count are both 0.
    const V buf = c.rng.Samples16(lag + (count > 0 ? count : 1));
    // The gain is a full 32-bit draw, so the levels must also agree on how they treat its upper
    // bits.
    const int32_t g = c.rng.Sample32();
    speechtest::ExpectLevelsAgree(
        c.Label("PitchSharpening"), [&](speechtest::Arena& ar) { ar.Add(buf, c.Offset(3)); },
        [&](Level L, speechtest::Arena& ar) { return PitchSharpeningVariants[I(L)](g, lag, ar.Ptr<int16_t>(0) + lag, count); });
    // Both kernels work in place, so each gets its own copy of the buffer.
    speechtest::ExpectLevelsAgree(
        c.Label("PitchSharpeningCore+WideCore"), [&](speechtest::Arena& ar) { ar.Add(buf, c.Offset(3)); ar.Add(buf, c.Offset(4)); },
        [&](Level L, speechtest::Arena& ar) {
          const int32_t k = lag < 8 ? 8 : lag;  // the kernels' lag range
          // Raising a short lag to 8 can push the block past the end. Lag 3 with count 10 gives a
          // buffer of 13 samples, but 8 + 10 = 18, so the kernels are skipped.
          if (k + count <= static_cast<int32_t>(buf.size())) {
            PitchSharpeningCoreVariants[I(L)](g, k, ar.Ptr<int16_t>(0) + k, count);
            PitchSharpeningWideCoreVariants[I(L)](g, k, ar.Ptr<int16_t>(1) + k, count);
          }
        });
    // These routines work on a fixed 40 samples whatever c.n is, so a few lengths are enough to
    // vary data and offsets.
    if (c.n == 40 || c.n == 80 || c.n == 100) {
      const V t = c.rng.Samples16(40), v = c.rng.Samples16(40), hh = c.rng.Samples16(40), a = c.rng.Samples16(11);
      const int32_t gt = c.rng.Sample32();
      speechtest::ExpectLevelsAgree(
          c.Label("AdaptiveCodebookGain+Synth"),
          [&](speechtest::Arena& ar) {
            ar.Add(t, c.Offset(0)); ar.Add(hh, c.Offset(1)); ar.Add(v, c.Offset(2)); ar.Add(a, c.Offset(3));
            ar.AddOutput<int16_t>(40, c.Offset(4)); ar.AddOutput<int16_t>(4, 0);
          },
          [&](Level L, speechtest::Arena& ar) {
            int16_t* g2 = ar.Ptr<int16_t>(5);
            // Both calls write the same filtered-vector buffer, so the second result replaces the
            // first. The gains go to separate slots, g2[0] and g2[1], and both remain.
            const PrimitiveStatus s1 = AdaptiveCodebookGainVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(4), g2);
            const PrimitiveStatus s2 =
                AdaptiveCodebookGainSynthVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(4), g2 + 1);
            // Packing the two statuses into one number lets the single returned value expose a
            // difference in either.
            return s1 * 100 + s2;
          });
      speechtest::ExpectLevelsAgree(
          c.Label("UpdateTarget"),
          [&](speechtest::Arena& ar) { ar.Add(v, c.Offset(0)); ar.Add(t, c.Offset(1)); ar.AddOutput<int16_t>(40, c.Offset(2)); },
          [&](Level L, speechtest::Arena& ar) {
            const PrimitiveStatus s1 = UpdateTargetVariants[I(L)](gt, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2));
            // The in-place call must come last because it overwrites the target that the first
            // call reads.
            const PrimitiveStatus s2 = UpdateTargetVariants[I(L)](gt, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(1));
            return s1 * 100 + s2;
          });
      speechtest::ExpectLevelsAgree(
          c.Label("UpdateTargetCore+Unaligned"),
          [&](speechtest::Arena& ar) { ar.Add(v, 0); ar.Add(t, 0); ar.AddOutput<int16_t>(40, 0); ar.Add(v, c.Offset(3)); ar.Add(t, c.Offset(4)); },
          [&](Level L, speechtest::Arena& ar) {
            // The first kernel gets buffers at offset 0, the second its own copies at the case's
            // offsets and in place on the target. Both take the gain as the last argument, whereas
            // UpdateTarget takes it first.
            UpdateTargetCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), gt);
            UpdateTargetUnalignedCoreVariants[I(L)](ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4), ar.Ptr<int16_t>(4), gt);
          });
    }
  });
}

}  // namespace
