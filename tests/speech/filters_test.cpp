// Synthesis, residual, impulse-response, high-pass and pre-emphasis filters:
// worked values, argument checks, block splitting and double-precision
// models, at every processor level.
#include "speech/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Ten zero outputs to stand for y[-10] to y[-1]. They add nothing to the sums, but for the
// saturating forms a non-null memory also selects clamping and the StatusOverflow return. The same
// call with nullptr starts from the same silence, wraps, and returns StatusOk.
const V kZeros10(10, 0);

// --- synthesis filters -----------------------------------------------------------

// a = (8192, -4096, 0, ...): y[0] = 2 x[0] (would be 40000 for x[0] = 20000),
// y[1] = y[0] when x[1] = 0, so the stored first sample shows in the second.
TEST(SpeechFilters, SynthesisSaturatesWithMemoryAndWrapsWithout) {
  V a(11, 0);
  a[0] = 8192;
  a[1] = -4096;
  for (Level L : kAllLevels) {
    // Count 2 ends while the recursion still reaches into the memory for earlier outputs. Counts
    // 11 and 12 end just after it has ten outputs of its own, and 40 runs well past that point.
    for (int32_t count : {2, 11, 12, 40}) {
      SCOPED_TRACE(::testing::Message() << LevelSuffix(L) << " count " << count);
      V x(static_cast<size_t>(count), 0);
      x[0] = 20000;
      V y(x.size(), 0);
      // 8192 * 20000 / 4096 = 40000 is clamped to 32767. From then on y[n] = 4096 * y[n-1] / 4096,
      // so the clamped value is held to the end of the block, whatever the count.
      EXPECT_EQ(SynthesisFilterVariants[I(L)](a.data(), x.data(), y.data(), count, 12, kZeros10.data()), StatusOverflow);
      EXPECT_EQ(y[0], 32767);
      EXPECT_EQ(y[1], 32767);  // the clamped value feeds back
      EXPECT_EQ(y.back(), 32767);

      // With no memory the stored sample is 40000 - 65536 = -25536, and the unit feedback repeats
      // that wrapped value, not 40000.
      EXPECT_EQ(SynthesisFilterVariants[I(L)](a.data(), x.data(), y.data(), count, 12, nullptr), StatusOk);
      EXPECT_EQ(y[0], -25536);  // 40000 wrapped
      EXPECT_EQ(y[1], -25536);

      // The in-place forms overwrite their input, so a new copy of x is needed before each call.
      V xy = x;
      EXPECT_EQ(SynthesisFilterInPlaceSatVariants[I(L)](a.data(), xy.data(), count, 12, kZeros10.data()), StatusOverflow);
      EXPECT_EQ(xy[0], 32767);
      xy = x;
      EXPECT_EQ(SynthesisFilterInPlaceSatVariants[I(L)](a.data(), xy.data(), count, 12, nullptr), StatusOk);
      EXPECT_EQ(xy[0], -25536);
      // The plain in-place form never saturates or warns.
      xy = x;
      // Here the zero memory supplies history and nothing more: unlike in the two saturating
      // forms, passing it does not switch clamping on.
      EXPECT_EQ(SynthesisFilterInPlaceVariants[I(L)](a.data(), xy.data(), count, 12, kZeros10.data()), StatusOk);
      EXPECT_EQ(xy[0], -25536);
      EXPECT_EQ(xy[1], -25536);
    }
  }
}

TEST(SpeechFilters, SynthesisMemoryTermsAndShift13) {
  V a(11, 0);
  a[0] = 4096;
  a[1] = -4096;  // y[n] = x[n] + y[n-1]
  V mem(10, 0);
  // The memory runs from oldest to newest, so index 9 is y[-1]. Hence y[0] = 1 + 7 = 8, and each
  // later output is one higher: y[19] = 27.
  mem[9] = 7;
  for (Level L : kAllLevels) {
    V x(20, 1), y(20);
    ASSERT_EQ(SynthesisFilterVariants[I(L)](a.data(), x.data(), y.data(), 20, 12, mem.data()), StatusOk);
    for (int n = 0; n < 20; ++n) EXPECT_EQ(y[static_cast<size_t>(n)], 8 + n);
    // a[0] = 8192 with shift 13 passes x through.
    V b(11, 0);
    // The product is an exact multiple of 8192, so rounding changes nothing and even 32767 and
    // -32768 come back unchanged. Thirteen samples take the filter past its ten-sample history.
    b[0] = 8192;
    V x2 = {1, -2, 32767, -32768, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    V y2(x2.size());
    ASSERT_EQ(SynthesisFilterVariants[I(L)](b.data(), x2.data(), y2.data(), 13, 13, nullptr), StatusOk);
    EXPECT_EQ(y2, x2);
  }
}

// Checks that filter state lives entirely in the last ten outputs: a caller may cut a signal into
// blocks if it carries those ten samples over itself, since the filter does not write to the
// memory it is given.
TEST(SpeechFilters, SynthesisEightySamplesEqualTwoBlocksOfForty) {
  const V a = {4096, -5000, 3000, -1200, 700, -300, 200, -100, 50, -20, 10};
  V x(80);
  // A repeatable spread of values within -10000 to 10000, for example -10000, -2081, 5838 for the
  // first three samples.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>((static_cast<int>(i) * 7919) % 20001 - 10000);
  V mem0 = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10};
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V whole(80), parts(80);
    const PrimitiveStatus s80 = SynthesisFilterVariants[I(L)](a.data(), x.data(), whole.data(), 80, 12, mem0.data());
    V mem = mem0;
    const PrimitiveStatus s1 = SynthesisFilterVariants[I(L)](a.data(), x.data(), parts.data(), 40, 12, mem.data());
    EXPECT_EQ(mem, mem0);  // only read
    // Outputs 30 to 39 are the ten newest of the first block, already in oldest-to-newest order,
    // so they can serve directly as the history of samples 40 onward.
    mem.assign(parts.begin() + 30, parts.begin() + 40);
    const PrimitiveStatus s2 = SynthesisFilterVariants[I(L)](a.data(), x.data() + 40, parts.data() + 40, 40, 12, mem.data());
    EXPECT_EQ(parts, whole);
    // Overflow is reported per call, so the single long call must warn exactly when at least one
    // of the two halves does.
    EXPECT_EQ(s80, (s1 == StatusOverflow || s2 == StatusOverflow) ? StatusOverflow : StatusOk);

    // The two tables have the same signature, so one loop serves both. Statuses are ignored here
    // because only the samples are compared.
    for (auto* table : {&SynthesisFilterInPlaceVariants, &SynthesisFilterInPlaceSatVariants}) {
      V one = x, two = x;
      (*table)[I(L)](a.data(), one.data(), 80, 12, mem0.data());
      (*table)[I(L)](a.data(), two.data(), 40, 12, mem0.data());
      // The history must be taken after the first half has been filtered. Before that, these ten
      // places still hold inputs, while the recursion needs outputs.
      V m(two.begin() + 30, two.begin() + 40);
      (*table)[I(L)](a.data(), two.data() + 40, 40, 12, m.data());
      EXPECT_EQ(one, two);
    }
  }
}

TEST(SpeechFilters, SynthesisArgumentChecks) {
  const V a(11, 0);
  V x(8), y(8);
  for (Level L : kAllLevels) {
    // Several arguments are bad at once to pin the order of the checks: a null pointer is reported
    // ahead of count 0 and shift 99, and a bad count ahead of a bad shift.
    EXPECT_EQ(SynthesisFilterVariants[I(L)](nullptr, x.data(), y.data(), 0, 99, nullptr), StatusNullPointer);
    EXPECT_EQ(SynthesisFilterVariants[I(L)](a.data(), nullptr, y.data(), 8, 12, nullptr), StatusNullPointer);
    EXPECT_EQ(SynthesisFilterVariants[I(L)](a.data(), x.data(), nullptr, 8, 12, nullptr), StatusNullPointer);
    EXPECT_EQ(SynthesisFilterVariants[I(L)](a.data(), x.data(), y.data(), 0, 99, nullptr), StatusBadSize);
    // The nearest values on either side of the accepted shifts, 12 and 13.
    for (int32_t shift : {11, 14}) {
      EXPECT_EQ(SynthesisFilterVariants[I(L)](a.data(), x.data(), y.data(), 8, shift, nullptr), StatusBadScale);
      EXPECT_EQ(SynthesisFilterInPlaceVariants[I(L)](a.data(), x.data(), 8, shift, nullptr), StatusBadScale);
      EXPECT_EQ(SynthesisFilterInPlaceSatVariants[I(L)](a.data(), x.data(), 8, shift, nullptr), StatusBadScale);
      EXPECT_EQ(SynthesisImpulseResponseVariants[I(L)](a.data(), y.data(), 8, shift), StatusBadScale);
    }
    EXPECT_EQ(SynthesisFilterInPlaceVariants[I(L)](a.data(), nullptr, -1, 12, nullptr), StatusNullPointer);
    EXPECT_EQ(SynthesisFilterInPlaceSatVariants[I(L)](a.data(), x.data(), -1, 12, nullptr), StatusBadSize);
    EXPECT_EQ(SynthesisImpulseResponseVariants[I(L)](a.data(), nullptr, 8, 12), StatusNullPointer);
    // Count 0 and shift 14 are both invalid, and the size is what gets reported.
    EXPECT_EQ(SynthesisImpulseResponseVariants[I(L)](a.data(), y.data(), 0, 14), StatusBadSize);
    EXPECT_EQ(ResidualFilter40Variants[I(L)](x.data(), nullptr, y.data()), StatusNullPointer);
  }
}

// Double-precision model of 1/A(z) with the same Q12 coefficients: the fixed
// point output only adds its own rounding, shaped by the (short) response.
TEST(SpeechFilters, SynthesisMatchesDoubleModelOnTones) {
  // The absolute values of this filter's impulse response sum to about 1.87. An input peak of 9000
  // therefore stays below 17000, which is why StatusOk can be required although the memory turns
  // on saturation.
  const V a = {4096, -2458, 819, 0, 0, 0, 0, 0, 0, 0, 0};  // 1 - 0.6 z^-1 + 0.2 z^-2
  for (Level L : kAllLevels) {
    for (double f : {200.0, 1000.0, 3100.0}) {
      V x(160), y(160);
      for (size_t n = 0; n < x.size(); ++n) x[n] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * f * n / 8000)));
      ASSERT_EQ(SynthesisFilterVariants[I(L)](a.data(), x.data(), y.data(), 160, 12, kZeros10.data()), StatusOk);
      std::vector<double> ref(160, 0.0);
      for (size_t n = 0; n < ref.size(); ++n) {
        double v = x[n];
        // The bound j <= n skips outputs before the block, matching the zero memory given to the
        // filter. The feedback uses the unrounded reference, so the filter's own rounding is not
        // copied into the model. Errors of half a unit per sample can build up to about 0.5 * 1.87
        // = 0.93, inside the tolerance of 2.
        for (size_t j = 1; j <= 10 && j <= n; ++j) v -= a[j] / 4096.0 * ref[n - j];
        ref[n] = v;
        EXPECT_NEAR(y[n], ref[n], 2.0) << LevelSuffix(L) << " f " << f << " n " << n;
      }
    }
  }
}

TEST(SpeechFilters, ImpulseResponse) {
  V a(11, 0);
  a[0] = 4096;
  a[1] = -2048;  // one pole at 0.5: 4096, 2048, ..., 2, 1, then held at 1 by the rounding
  for (Level L : kAllLevels) {
    // With 11 values the response ends at 4096 / 1024 = 4. Only the run of 40 gets to the held
    // value of 1, which starts at n = 12.
    for (int32_t count : {11, 40}) {
      // The filler 99 is not an expected value at any position, so an output that was not written
      // would show.
      V h(static_cast<size_t>(count), 99);
      ASSERT_EQ(SynthesisImpulseResponseVariants[I(L)](a.data(), h.data(), count, 12), StatusOk);
      int32_t expect = 4096;
      for (int32_t n = 0; n < count; ++n) {
        EXPECT_EQ(h[static_cast<size_t>(n)], expect) << LevelSuffix(L) << " n " << n;
        // Follows the rounded recursion: from 2 comes 1, and from 1 comes (2048 + 2048) >> 12 = 1
        // again, so the tail does not fall to zero as an exact half-pole would.
        expect = expect > 1 ? expect / 2 : 1;
      }
    }
    // No feedback: a[0] then zeros; a pole at 1.0 holds 4096.
    V b(11, 0);
    b[0] = 1234;
    V h(15, 7);
    // The impulse has the size of one unit at the given shift, so h[0] is a[0] itself. The old
    // contents of h, all 7, must be replaced by zeros.
    SynthesisImpulseResponseVariants[I(L)](b.data(), h.data(), 15, 12);
    EXPECT_EQ(h[0], 1234);
    for (size_t n = 1; n < h.size(); ++n) EXPECT_EQ(h[n], 0);
    b[0] = 4096;
    b[1] = -4096;
    SynthesisImpulseResponseVariants[I(L)](b.data(), h.data(), 4, 12);
    EXPECT_EQ(h[3], 4096);
    // Q13: a[0] = 8192 with a pole at 0.5 in Q13.
    V c(11, 0);
    c[0] = 8192;
    c[1] = -4096;
    SynthesisImpulseResponseVariants[I(L)](c.data(), h.data(), 15, 13);
    EXPECT_EQ(h[0], 8192);
    // (4096 * 8192 + 4096) >> 13 = 4096: one halving per step, as in the Q12 case, with the
    // coefficients and the shift both one bit larger.
    EXPECT_EQ(h[1], 4096);
    EXPECT_EQ(h[2], 2048);
  }
}

TEST(SpeechFilters, ResidualFilter40) {
  V buf(50);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<int16_t>(i * 311 - 7000);
  // The filter takes no memory argument: it reads x[-10] to x[-1] directly, so the caller must
  // have ten valid samples in front of the block.
  const int16_t* x = buf.data() + 10;
  for (Level L : kAllLevels) {
    V a(11, 0), y(40);
    a[0] = 4096;
    ResidualFilter40Variants[I(L)](x, a.data(), y.data());
    EXPECT_EQ(y, V(x, x + 40));
    a.assign(11, 0);
    // A lone a[10] is a pure delay of ten samples, so y[0] has to be x[-10], which is buf[0]. This
    // shows that the whole history is reached.
    a[10] = 4096;
    ResidualFilter40Variants[I(L)](x, a.data(), y.data());
    EXPECT_EQ(y, V(buf.begin(), buf.begin() + 40));
  }
  // Rounding of s = 2047, 2048, -2048, -2049 and the wrap of a large sum.
  struct Row { int16_t a0, x0, a1, x1; int16_t expect; };
  // Output is (s + 2048) >> 12 with a shift that rounds down, so -2048 gives 0 but -2049 gives -1.
  // In the fifth row 4096 * 32767 + 2048 + 2048 = 2^27, and 2^27 >> 12 = 32768 is stored as
  // -32768. In the last row the result 262128 keeps its low 16 bits, -16.
  const Row rows[] = {{1, 2047, 0, 0, 0}, {1, 2048, 0, 0, 1}, {1, -2048, 0, 0, 0}, {1, -2049, 0, 0, -1},
                      {4096, 32767, 1, 2048, -32768}, {32767, 32767, 0, 0, -16}};
  for (Level L : kAllLevels) {
    for (const Row& r : rows) {
      V in(50, 0), a(11, 0), y(40);
      // For y[1], a[1] multiplies the sample before it. So the row's x1 goes into x[0] and its x0
      // into x[1].
      in[10] = r.x1;  // x[0]
      in[11] = r.x0;  // x[1]
      a[0] = r.a0;
      a[1] = r.a1;
      ResidualFilter40Variants[I(L)](in.data() + 10, a.data(), y.data());
      EXPECT_EQ(y[1], r.expect) << LevelSuffix(L);
    }
  }
}

// The kernels on their own: the first output of a pure gain, wrapped or clamped.
TEST(SpeechFilters, SynthesisKernelsClampAndWrapFirstSample) {
  for (Level L : kAllLevels) {
    V a(11, 0);
    a[0] = 32767;
    V x(12, 0), y(12);
    x[0] = 32767;
    // The wrapping kernel has no memory argument and no status to check. The saturating one takes
    // the memory between input and output and returns nonzero once something was clamped.
    SynthesisFilterCoreVariants[I(L)](a.data(), x.data(), y.data(), 12, 12);
    EXPECT_EQ(y[0], -16);  // low 16 bits of 262128
    EXPECT_NE(SynthesisFilterSatCoreVariants[I(L)](a.data(), x.data(), kZeros10.data(), y.data(), 12, 12), 0);
    EXPECT_EQ(y[0], 32767);
    // 98303 is 65536 + 32767, so its low 16 bits already read 32767. The sample looks the same
    // whether clamped or wrapped, and only the return value shows that the overflow was noticed.
    a[0] = 32765;
    x[0] = 12289;  // v = 98303
    EXPECT_NE(SynthesisFilterSatCoreVariants[I(L)](a.data(), x.data(), kZeros10.data(), y.data(), 12, 12), 0);
    EXPECT_EQ(y[0], 32767);
    // (32765 * 100 + 2048) >> 12 = 800 fits in 16 bits, so the same kernel must now report no
    // clamping.
    x[0] = 100;
    EXPECT_EQ(SynthesisFilterSatCoreVariants[I(L)](a.data(), x.data(), kZeros10.data(), y.data(), 12, 12), 0);
    // A feedback coefficient of -32768 acts exactly: 4096 * 32768 / 4096 = 32768, wrapped.
    V b(11, 0);
    b[0] = 4096;
    b[1] = -32768;
    V m(10, 0);
    m[9] = 4096;
    V z(12, 0);
    // The input is all zeros, so z[0] consists of the memory term alone. The buffer is passed as
    // both input and output.
    SynthesisFilterInPlaceCoreVariants[I(L)](b.data(), z.data(), m.data(), z.data(), 12, 12);
    EXPECT_EQ(z[0], -32768);
  }
}

// --- high-pass filter -------------------------------------------------------------

const int16_t kEncoderCoeffs[6] = {4096, 7807, -3733, 1899, -3798, 1899};
// The order is a0, a1, a2, b0, b1, b2. The a0 entry shows the scale, 4096 for shift 12 and 8192
// for shift 13, so a set must be used with its own shift. In both sets b0 + b1 + b2 = 0, here 7699
// - 15398 + 7699, which removes a constant input. The feedback terms a1 and a2 are added, the
// opposite sign to the synthesis filters.
const int16_t kDecoderCoeffs[6] = {8192, 15836, -7667, 7699, -15398, 7699};

TEST(SpeechFilters, HighPassStateAndChecks) {
  int32_t size = 0;
  EXPECT_EQ(HighPassFilterStateSize(&size), StatusOk);
  EXPECT_EQ(size, 24);
  EXPECT_EQ(HighPassFilterStateSize(nullptr), StatusNullPointer);
  HighPassFilterState st{};
  EXPECT_EQ(HighPassFilterInit(nullptr, &st), StatusNullPointer);
  EXPECT_EQ(HighPassFilterInit(kEncoderCoeffs, nullptr), StatusNullPointer);
  // Old history is planted first so that the checks below can see Init clear it as well as copy
  // the coefficients.
  st.y1 = 5;
  st.x2 = 9;
  ASSERT_EQ(HighPassFilterInit(kEncoderCoeffs, &st), StatusOk);
  EXPECT_EQ(st.y1, 0);
  EXPECT_EQ(st.x2, 0);
  EXPECT_EQ(st.a1, 7807);
  EXPECT_EQ(st.b2, 1899);
  for (Level L : kAllLevels) {
    HighPassFilterState s = st;
    // A nonzero history makes any change by a rejected call visible in the byte comparison below.
    s.y1 = 123456;
    const HighPassFilterState before = s;
    V x = {100, 200, 300};
    const V x0 = x;
    // Shift 14 stays wrong in the first three calls while a worse argument is added each time: the
    // order of reporting is null pointer, then size, then scale.
    EXPECT_EQ(HighPassFilterIir2Variants[I(L)](x.data(), 3, 14, &s), StatusBadScale);
    EXPECT_EQ(HighPassFilterIir2Variants[I(L)](x.data(), 0, 14, &s), StatusBadSize);
    EXPECT_EQ(HighPassFilterIir2Variants[I(L)](nullptr, 0, 14, &s), StatusNullPointer);
    EXPECT_EQ(HighPassFilterIir2Variants[I(L)](x.data(), 3, 12, nullptr), StatusNullPointer);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
  }
}

TEST(SpeechFilters, HighPassZerosSplitAndDecay) {
  for (Level L : kAllLevels) {
    for (const int16_t* coeffs : {kEncoderCoeffs, kDecoderCoeffs}) {
      // This compares addresses, not contents: the loop runs over the two array pointers
      // themselves.
      const int32_t shift = coeffs == kEncoderCoeffs ? 12 : 13;
      HighPassFilterState st{};
      HighPassFilterInit(coeffs, &st);
      V zeros(80, 0);
      ASSERT_EQ(HighPassFilterIir2Variants[I(L)](zeros.data(), 80, shift, &st), StatusOk);
      EXPECT_EQ(zeros, V(80, 0));
      EXPECT_EQ(st.y1, 0);
      EXPECT_EQ(st.y2, 0);

      // 80 in one call equals 40 + 40.
      V x(80);
      // A fixed scrambled sequence: the mask leaves 0 to 16383, and the subtraction centres it on
      // zero, from -8192 to 8191.
      for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(((i * 2654435761u) >> 16) & 0x3FFF) - 8192;
      // Each run needs its own copy of the state, because the filter updates it on every
      // successful call. The halves share b, which carries the history from one to the other.
      HighPassFilterState a = st, b = st;
      V one = x, two = x;
      HighPassFilterIir2Variants[I(L)](one.data(), 80, shift, &a);
      HighPassFilterIir2Variants[I(L)](two.data(), 40, shift, &b);
      HighPassFilterIir2Variants[I(L)](two.data() + 40, 40, shift, &b);
      EXPECT_EQ(one, two);
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

      // A constant input decays to 0 (the numerator sums to zero).
      V c(800, 5000);
      HighPassFilterState s{};
      HighPassFilterInit(coeffs, &s);
      HighPassFilterIir2Variants[I(L)](c.data(), 800, shift, &s);
      // The poles have a radius of about 0.955 for the first set and 0.967 for the second, so
      // after 700 samples the start-up response to 5000 is far below half a unit and exact zeros
      // can be required.
      for (size_t i = 700; i < c.size(); ++i) EXPECT_EQ(c[i], 0) << LevelSuffix(L) << " shift " << shift;
    }
  }
}

// Values at the top of the range: v is the half-scale sum b0 x0 + b1 x1 + ...
TEST(SpeechFilters, HighPassRangeLimits) {
  // With a1 and a2 left at zero, v = b0 * x0 + b1 * 1. The state keeps it as v * 16 for shift 12
  // and v * 8 for shift 13, that is, with 16 fraction bits. The output is (v + 2048) >> 12,
  // clamped, for both shifts. So 1000 * 1000 is stored as 16000000 and comes out as 244.
  struct Row { int32_t shift; int16_t b0, x0, b1; int32_t y1; int16_t out; };
  const Row rows[] = {
      {12, 4096, 32767, 4095, 0x7FFFFFF0, 32767},   // v = 2^27 - 1: y1 = 2^31 - 16
      {12, 4096, 32767, 4096, 0x7FFFFFFF, 32767},   // v = 2^27: y1 clamps
      {12, 4096, -32768, 0, INT32_MIN, -32768},     // v = -2^27
      {13, 8192, 32767, 8191, 0x7FFFFFF8, 32767},   // v = 2^28 - 1: y1 = 2^31 - 8
      {13, 8192, 32767, 8192, 0x7FFFFFFF, 32767},   // v = 2^28: y1 clamps
      {12, 1000, 1000, 0, 16000000, 244},           // (1000000 + 2048) >> 12
  };
  for (Level L : kAllLevels) {
    for (const Row& r : rows) {
      HighPassFilterState st{};
      st.a0 = 1234;  // unused by the recurrence
      st.b0 = r.b0;
      st.b1 = r.b1;
      st.x1 = 1;
      // The feedback coefficients are zero, so 77 cannot affect the output. It is there to be seen
      // moving into y2.
      st.y1 = 77;
      int16_t x = r.x0;
      HighPassFilterIir2Variants[I(L)](&x, 1, r.shift, &st);
      EXPECT_EQ(st.y1, r.y1) << LevelSuffix(L) << " b1 " << r.b1;
      EXPECT_EQ(x, r.out);
      EXPECT_EQ(st.y2, 77);  // the old y1 moved on
      EXPECT_EQ(st.x2, 1);
      EXPECT_EQ(st.x1, r.x0);
    }
  }
}

// The double-precision model of the biquad: the stored state keeps about
// 31 bits, so the output is the rounded model within one or two units.
TEST(SpeechFilters, HighPassMatchesDoubleModelOnTones) {
  for (Level L : kAllLevels) {
    for (const int16_t* c : {kEncoderCoeffs, kDecoderCoeffs}) {
      const bool q12 = c == kEncoderCoeffs;
      const double scale = q12 ? 4096.0 : 8192.0;
      for (double f : {300.0, 1000.0, 3400.0}) {
        HighPassFilterState st{};
        HighPassFilterInit(c, &st);
        V x(240);
        for (size_t n = 0; n < x.size(); ++n) x[n] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * f * n / 8000)));
        V y = x;
        ASSERT_EQ(HighPassFilterIir2Variants[I(L)](y.data(), 240, q12 ? 12 : 13, &st), StatusOk);
        double y1 = 0, y2 = 0, x1 = 0, x2 = 0;
        for (size_t n = 0; n < x.size(); ++n) {
          // The model keeps its history unrounded and applies the same coefficient order and signs
          // as the filter.
          const double v = (c[3] * double(x[n]) + c[4] * x1 + c[5] * x2 + c[1] * y1 + c[2] * y2) / scale;
          y2 = y1;
          y1 = v;
          x2 = x1;
          x1 = x[n];
          // The shift 13 set yields twice its recurrence value as output, so the doubling is
          // applied here only and must not be fed back into y1.
          const double out = q12 ? v : 2 * v;
          EXPECT_NEAR(y[n], out, 2.0) << LevelSuffix(L) << " f " << f << " n " << n;
        }
      }
    }
  }
}

// A full-scale input through the decoder's filter drives the accumulator past
// 32 bits: the output clamps with the sign of the true value.
TEST(SpeechFilters, HighPassClampsInsteadOfWrapping) {
  for (Level L : kAllLevels) {
    HighPassFilterState st{};
    HighPassFilterInit(kDecoderCoeffs, &st);
    V x(80);
    // Two samples at the top of the range, then two at the bottom: a full-scale square wave with a
    // period of four samples.
    for (size_t n = 0; n < x.size(); ++n) x[n] = (n / 2) % 2 ? int16_t{-32768} : int16_t{32767};
    // The filter works in place, so the model needs this copy of the original input.
    const V in = x;
    HighPassFilterIir2Variants[I(L)](x.data(), 80, 13, &st);
    // Compare signs with a double model wherever the model's output is large.
    double y1 = 0, y2 = 0, x1 = 0, x2 = 0;
    int clamped = 0;
    for (size_t n = 0; n < in.size(); ++n) {
      const double v = (7699.0 * in[n] - 15398.0 * x1 + 7699.0 * x2 + 15836.0 * y1 - 7667.0 * y2) / 8192.0;
      y2 = y1;
      y1 = v;
      x2 = x1;
      x1 = in[n];
      // The limit is 40000 rather than 32767 to leave a margin: near the clamping point the model
      // and the fixed-point filter could fall on different sides. Values in between are not
      // checked.
      if (2 * v > 40000) {
        EXPECT_EQ(x[n], 32767) << n;
        ++clamped;
      }
      if (2 * v < -40000) {
        EXPECT_EQ(x[n], -32768) << n;
        ++clamped;
      }
    }
    // Without this the loop could pass having compared nothing.
    EXPECT_GT(clamped, 20);
  }
}

// --- pre-emphasis -----------------------------------------------------------------

TEST(SpeechFilters, PreemphasisWorkedValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const V x = {4096, 4096, 0, 0};
    V y(4);
    int16_t mem = 0;
    ASSERT_EQ(PreemphasisFilterVariants[I(L)](22938, x.data(), y.data(), 4, &mem), StatusOk);
    // y[n] = x[n] minus the factor times x[n-1], in Q15. 22938 * 4096 / 32768 = 2867.25 is taken
    // as 2867, which gives 4096 - 2867 = 1229 and then 0 - 2867.
    EXPECT_EQ(y, (V{4096, 1229, -2867, 0}));
    EXPECT_EQ(mem, 0);
    // In place gives the same.
    V xy = x;
    mem = 0;
    // In place, the previous input has to be kept aside before its slot is overwritten. Using the
    // stored output instead would change every sample that follows a nonzero one.
    PreemphasisFilterVariants[I(L)](22938, xy.data(), xy.data(), 4, &mem);
    EXPECT_EQ(xy, y);
    // count 1: the memory term only; the memory takes the input.
    V one = {1000};
    mem = 2000;
    PreemphasisFilterVariants[I(L)](16384, one.data(), one.data(), 1, &mem);
    // 1000 - 2000 / 2 = 0. The memory then holds the input 1000, not this output.
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(mem, 1000);
    // The factor is the low half of its argument: 0x10000 + 16384 acts as 16384.
    one[0] = 1000;
    mem = 2000;
    PreemphasisFilterVariants[I(L)](0x10000 + 16384, one.data(), one.data(), 1, &mem);
    EXPECT_EQ(one[0], 0);
    // Saturation: 32767 + 26214 clamps; (-1.0)(-1.0) is 32767 in the Q15 product.
    V s = {-32768, 32767};
    mem = 0;
    PreemphasisFilterVariants[I(L)](26214, s.data(), s.data(), 2, &mem);
    EXPECT_EQ(s[1], 32767);
    V t = {-32768, 0};
    mem = 0;
    PreemphasisFilterVariants[I(L)](-32768, t.data(), t.data(), 2, &mem);
    EXPECT_EQ(t[1], -32767);
    // Outside +-16384 the product stays exact.
    V u = {16384, 0};
    mem = 0;
    PreemphasisFilterVariants[I(L)](22938, u.data(), u.data(), 2, &mem);
    // 16384 * 22938 / 32768 = 11469 with no remainder.
    EXPECT_EQ(u[1], -11469);
    // Checks.
    EXPECT_EQ(PreemphasisFilterVariants[I(L)](1, nullptr, y.data(), 0, &mem), StatusNullPointer);
    EXPECT_EQ(PreemphasisFilterVariants[I(L)](1, x.data(), y.data(), 4, nullptr), StatusNullPointer);
    // A rejected call must leave both the output and the memory as they were.
    const V y0 = y;
    mem = 77;
    EXPECT_EQ(PreemphasisFilterVariants[I(L)](1, x.data(), y.data(), 0, &mem), StatusBadSize);
    EXPECT_EQ(y, y0);
    EXPECT_EQ(mem, 77);
  }
}

TEST(SpeechFilters, PreemphasisInPlaceWithMemoryBeforeTheBlock) {
  for (Level L : kAllLevels) {
    V buf = {0, 100, 100, 100};
    // The memory pointer is the slot just before the block. It is read as the previous sample, 0,
    // and then receives the last input, so buf[0] ends as 100. The block becomes 100 - 0, 100 -
    // 50, 100 - 50.
    ASSERT_EQ(PreemphasisInPlaceVariants[I(L)](16384, buf.data() + 1, 3, buf.data()), StatusOk);
    EXPECT_EQ(buf, (V{100, 100, 50, 50}));
    V z = {-1, 5};
    int16_t mem = 0;
    PreemphasisInPlaceVariants[I(L)](1, z.data(), 2, &mem);
    EXPECT_EQ(z[1], 6);  // (-1 * 1) >> 15 = -1
    V c0 = {3, 4, 5};
    mem = 9;
    // A zero factor leaves the samples alone, yet the memory must still move on to the last input
    // for the next block.
    PreemphasisInPlaceVariants[I(L)](0, c0.data(), 3, &mem);
    EXPECT_EQ(c0, (V{3, 4, 5}));
    EXPECT_EQ(mem, 5);
    // Past 16 bits the generic member wraps and the processor-level members
    // clamp: 32767 + 26214 reads -6555 or 32767; the one product that
    // reaches 2^15 (-32768 * -32768) takes 0 to -32768 or 32767.
    const bool generic = L == Level::Generic;
    V big = {-32768, 32767};
    mem = 0;
    PreemphasisInPlaceVariants[I(L)](26214, big.data(), 2, &mem);
    EXPECT_EQ(big[1], generic ? -6555 : 32767) << I(L);
    V corner = {-32768, 0};
    mem = 0;
    PreemphasisInPlaceVariants[I(L)](-32768, corner.data(), 2, &mem);
    EXPECT_EQ(corner[1], generic ? -32768 : 32767) << I(L);
    EXPECT_EQ(corner[0], -32768);
    EXPECT_EQ(mem, 0);
    EXPECT_EQ(PreemphasisInPlaceVariants[I(L)](1, nullptr, 0, &mem), StatusNullPointer);
    EXPECT_EQ(PreemphasisInPlaceVariants[I(L)](1, big.data(), 0, &mem), StatusBadSize);
  }
}

TEST(SpeechFilters, PreemphasisSplitAndDoubleModel) {
  V x(120);
  for (size_t n = 0; n < x.size(); ++n) x[n] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 700 * n / 8000)));
  for (Level L : kAllLevels) {
    V one(120), two(120);
    int16_t m1 = 321, m2 = 321;
    PreemphasisFilterVariants[I(L)](22938, x.data(), one.data(), 120, &m1);
    // Blocks of 50 and 70 are not multiples of four, and m2 carries the last input across the cut.
    // The nonzero start of 321 makes the first sample depend on the memory too.
    PreemphasisFilterVariants[I(L)](22938, x.data(), two.data(), 50, &m2);
    PreemphasisFilterVariants[I(L)](22938, x.data() + 50, two.data() + 50, 70, &m2);
    EXPECT_EQ(one, two);
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(m1, x.back());
    // Starts at 1 because the first output uses the memory, not an x value. The factor 22938 /
    // 32768 is 0.700012, which at a peak of 12000 adds about 0.15 to the rounding error, still
    // within 1.5.
    for (size_t n = 1; n < x.size(); ++n) EXPECT_NEAR(one[n], x[n] - 0.7 * x[n - 1], 1.5);
  }
}

}  // namespace
