// Any-order residual and synthesis filters and the bandwidth expansion of
// LPC coefficients: worked values and refusals at every processor level.
#include <gtest/gtest.h>

#include <vector>

#include "speech/bandwidth_expansion.h"
#include "speech/filters.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Fills n values from start + step * i * 37, folded by % 20011 and moved down by 10000. For the
// non-negative starts and steps used here the results lie between -10000 and 10010, so the cast to
// int16_t loses nothing. Ramp(51, 1, 7) begins -9993, -9956.
V Ramp(size_t n, int32_t step, int32_t start) {
  V v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>((start + step * static_cast<int32_t>(i) * 37) % 20011 - 10000);
  return v;
}

// A realistic order-10 predictor (Q12).
const V kA10 = {4096, -6000, 5200, -3000, 1800, -900, 500, -300, 150, -80, 30};

// An order-10 residual reads ten samples before its input pointer, so the 51 values split into 10
// of history, 40 of block and one more for the run with count 41.
TEST(SpeechAnyOrderFilters, ResidualOrderTenMatchesTheFortySampleFilter) {
  const V x = Ramp(51, 1, 7);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V ref(40), y(41, 3);
    ASSERT_EQ(ResidualFilter40Variants[I(L)](x.data() + 10, kA10.data(), ref.data()), StatusOk);
    ASSERT_EQ(ResidualFilterVariants[I(L)](kA10.data(), 10, x.data() + 10, y.data(), 40), StatusOk);
    EXPECT_EQ(V(y.begin(), y.begin() + 40), ref);
    EXPECT_EQ(y[40], 3) << "nothing past count";
    // 41 samples run the general loop with the same formula.
    ASSERT_EQ(ResidualFilterVariants[I(L)](kA10.data(), 10, x.data() + 10, y.data(), 41), StatusOk);
    EXPECT_EQ(V(y.begin(), y.begin() + 40), ref);
    // The order is the low 16 bits of its argument.
    V z(40);
    ASSERT_EQ(ResidualFilterVariants[I(L)](kA10.data(), 0x10000 + 10, x.data() + 10, z.data(), 40), StatusOk);
    EXPECT_EQ(z, ref);
  }
}

TEST(SpeechAnyOrderFilters, ResidualOfOrderThirtyByHand) {
  V a(31);
  // The division truncates toward zero: a[1] = -700, a[2] = 150, a[3] = -233.
  for (int j = 0; j <= 30; ++j) a[j] = static_cast<int16_t>(j == 0 ? 4096 : (j % 2 ? -700 : 300) / j);
  const V x = Ramp(60, 3, 11);
  for (Level L : kAllLevels) {
    V y(30);
    ASSERT_EQ(ResidualFilterVariants[I(L)](a.data(), 30, x.data() + 30, y.data(), 30), StatusOk);
    for (int n = 0; n < 30; ++n) {
      // 2048 is half of 4096, so the shift by 12 rounds to nearest. The casts below keep the low
      // 16 bits, which means the expected residual wraps and does not clamp. With j = 30 the first
      // output reaches back to x[0], and the last one ends at x[59].
      int64_t acc = 2048;
      for (int j = 0; j <= 30; ++j) acc += int64_t{a[j]} * x[30 + n - j];
      EXPECT_EQ(y[n], static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(acc >> 12)))) << n;
    }
    // For order 30 the residual filter accepts a count of 30 but refuses 29. The synthesis filters
    // have no such bound: a later test runs order 30 with a count of 1.
    EXPECT_EQ(ResidualFilterVariants[I(L)](a.data(), 30, x.data() + 30, y.data(), 29), StatusBadSize);
  }
}

TEST(SpeechAnyOrderFilters, RefusalsWriteNothing) {
  const V a(31, 100), x(80, 5);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V y(40, 9), io(40, 7);
    EXPECT_EQ(ResidualFilterVariants[I(L)](nullptr, 10, x.data() + 30, y.data(), 40), StatusNullPointer);
    EXPECT_EQ(ResidualFilterVariants[I(L)](a.data(), 10, nullptr, y.data(), 40), StatusNullPointer);
    EXPECT_EQ(ResidualFilterVariants[I(L)](a.data(), 10, x.data() + 30, nullptr, 40), StatusNullPointer);
    EXPECT_EQ(ResidualFilterVariants[I(L)](nullptr, 0, x.data() + 30, y.data(), 0), StatusNullPointer) << "pointers first";
    // The low 16 bits of 0x10000 are 0, so that value is refused just like a plain 0.
    for (int32_t order : {0, -3, 0x10000}) {
      EXPECT_EQ(ResidualFilterVariants[I(L)](a.data(), order, x.data() + 30, y.data(), 40), StatusBadSize) << order;
      EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), order, x.data(), y.data(), 40, nullptr), StatusBadSize);
      EXPECT_EQ(SynthesisFilterAnyOrderInPlaceVariants[I(L)](a.data(), order, io.data(), 40, nullptr), StatusBadSize);
    }
    EXPECT_EQ(ResidualFilterVariants[I(L)](a.data(), 10, x.data() + 30, y.data(), 0), StatusBadSize);
    EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), 30, x.data(), y.data(), 0, nullptr), StatusBadSize);
    EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](nullptr, 30, x.data(), y.data(), 40, nullptr), StatusNullPointer);
    EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), 30, nullptr, y.data(), 40, nullptr), StatusNullPointer);
    EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), 30, x.data(), nullptr, 40, nullptr), StatusNullPointer);
    EXPECT_EQ(SynthesisFilterAnyOrderInPlaceVariants[I(L)](nullptr, 30, io.data(), 40, nullptr), StatusNullPointer);
    EXPECT_EQ(SynthesisFilterAnyOrderInPlaceVariants[I(L)](a.data(), 30, nullptr, 40, nullptr), StatusNullPointer);
    EXPECT_EQ(SynthesisFilterAnyOrderInPlaceVariants[I(L)](a.data(), 30, io.data(), -1, nullptr), StatusBadSize);
    // Checked once after all the refused calls, so a write by any one of them would show against
    // the preset 9 and 7.
    EXPECT_EQ(y, V(40, 9));
    EXPECT_EQ(io, V(40, 7));
  }
}

TEST(SpeechAnyOrderFilters, OrderOneWithAndWithoutMemory) {
  const V a = {4096, -2048};  // y[n] = x[n] + y[n-1] / 2
  const V x = {1000, 0, 0, 0};
  const V mem = {400};
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V y(4);
    ASSERT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), 1, x.data(), y.data(), 4, mem.data()), StatusOk);
    // With the memory the first output is 1000 + 400 / 2 = 1200, then each halves the one before.
    EXPECT_EQ(y, (V{1200, 600, 300, 150}));
    ASSERT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), 1, x.data(), y.data(), 4, nullptr), StatusOk);
    EXPECT_EQ(y, (V{1000, 500, 250, 125}));
    // An integrator overflows: clamped with 12 when a memory is given,
    // wrapped with status 0 without one; the memory is only read.
    const V up = {4096, -4096};
    const V big = {30000, 30000, -100};
    V zero = {0};
    ASSERT_EQ(SynthesisFilterAnyOrderVariants[I(L)](up.data(), 1, big.data(), y.data(), 3, zero.data()), StatusOverflow);
    // The clamped value is what feeds back: 30000 + 30000 becomes 32767, and the third output is
    // 32767 - 100 = 32667. y has four slots and the call fills three, so the comparison stops
    // there.
    EXPECT_EQ(V(y.begin(), y.begin() + 3), (V{30000, 32767, 32667}));
    EXPECT_EQ(zero, V{0});
    ASSERT_EQ(SynthesisFilterAnyOrderVariants[I(L)](up.data(), 1, big.data(), y.data(), 3, nullptr), StatusOk);
    // Here 60000 wraps to 60000 - 65536 = -5536, and the wrapped value feeds the next output.
    EXPECT_EQ(V(y.begin(), y.begin() + 3), (V{30000, -5536, -5636}));
    V io = big;
    ASSERT_EQ(SynthesisFilterAnyOrderInPlaceVariants[I(L)](up.data(), 1, io.data(), 3, zero.data()), StatusOverflow);
    EXPECT_EQ(io, (V{30000, 32767, 32667}));
  }
}

TEST(SpeechAnyOrderFilters, OrderThirtyFirstSampleUsesTheWholeMemory) {
  V a(31), mem(30);
  for (int j = 0; j <= 30; ++j) a[j] = static_cast<int16_t>(j == 0 ? 4096 : 10 * j - 170);
  for (int k = 0; k < 30; ++k) mem[k] = static_cast<int16_t>(300 - 23 * k);
  const V x = {1234};
  int64_t acc = int64_t{4096} * 1234 + 2048;
  // The memory runs from oldest to newest, so a[1] pairs with mem[29] and a[30] with mem[0]. The
  // products sum to 532000, giving (5054464 + 2048 - 532000) >> 12 = 1104, well inside 16 bits, so
  // the expected status is StatusOk.
  for (int j = 1; j <= 30; ++j) acc -= int64_t{a[j]} * mem[30 - j];
  for (Level L : kAllLevels) {
    V y(1);
    ASSERT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), 30, x.data(), y.data(), 1, mem.data()), StatusOk);
    EXPECT_EQ(y[0], static_cast<int16_t>(acc >> 12)) << LevelSuffix(L);
  }
}

TEST(SpeechAnyOrderFilters, OrderTenHandsOverToTheOrderTenFilters) {
  const V x = Ramp(40, 5, 3);
  const V mem = Ramp(10, 7, 1);
  V loud = x;
  for (auto& v : loud) v = static_cast<int16_t>(v * 3);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    // &x is a const V* and &loud a plain V*; without the cast the braced list has no single
    // element type and the loop would not compile. The null pointer below is cast for the same
    // reason.
    for (const V* in : {&x, static_cast<const V*>(&loud)}) {
      for (const int16_t* m : {mem.data(), static_cast<const int16_t*>(nullptr)}) {
        V ref(40), y(40);
        // The status is taken from the order-10 filter and not fixed, since it may depend on
        // whether the tripled input clamps when a memory is given.
        const auto st = SynthesisFilterVariants[I(L)](kA10.data(), in->data(), ref.data(), 40, 12, m);
        EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](kA10.data(), 10, in->data(), y.data(), 40, m), st);
        EXPECT_EQ(y, ref);
        V io = *in;
        EXPECT_EQ(SynthesisFilterAnyOrderInPlaceVariants[I(L)](kA10.data(), 10, io.data(), 40, m), st);
        EXPECT_EQ(io, ref);
      }
    }
  }
}

TEST(SpeechBandwidthExpansion, WorkedValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const auto f = BandwidthExpansionVariants[I(L)];
    // Halving powers of 0.5.
    V src(11, 4096), dst(11);
    ASSERT_EQ(f(src.data(), 16384, dst.data(), 11, 15), StatusOk);
    // The first coefficient is copied and coefficient i is scaled by the i-th power of g / 32768,
    // here 4096 / 2^i.
    EXPECT_EQ(dst, (V{4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4}));
    // 0.99997: each power rounded from the one before loses one.
    V ones(6, 32767), pw(6);
    ASSERT_EQ(f(ones.data(), 32767, pw.data(), 6, 15), StatusOk);
    for (int i = 1; i < 6; ++i) {
      const int32_t power = 32768 - i;  // 32767, 32766, 32765, ...
      // For i = 1 this is (32767 * 32767 + 16384) >> 15 = 32766.
      EXPECT_EQ(pw[i], static_cast<int16_t>((32767 * power + 0x4000) >> 15)) << i;
    }
    // count 1 copies the first coefficient only; count 2 uses g itself.
    V one = {777, 5};
    V out = {0, 99};
    ASSERT_EQ(f(one.data(), 12345, out.data(), 1, 15), StatusOk);
    EXPECT_EQ(out, (V{777, 99}));
    ASSERT_EQ(f(one.data(), 16384, out.data(), 2, 15), StatusOk);
    // 5 * 0.5 = 2.5 rounds up: (5 * 16384 + 16384) >> 15 = 3.
    EXPECT_EQ(out, (V{777, 3}));
    // Shift 0 saturates; other shifts round then saturate.
    V s20 = {1, 20000, 20000};
    V o(3);
    ASSERT_EQ(f(s20.data(), 2, o.data(), 3, 0), StatusOk);
    // 20000 * 2 = 40000 exceeds 16 bits and saturates; the leading 1 is copied without scaling.
    EXPECT_EQ(o, (V{1, 32767, 32767}));
    ASSERT_EQ(f(src.data(), 8192, o.data(), 3, 14), StatusOk);
    EXPECT_EQ(o, (V{4096, 2048, 1024}));
    // Shift 15 wraps the one product that leaves 16 bits.
    V m = {0, -32768};
    ASSERT_EQ(f(m.data(), -32768, o.data(), 2, 15), StatusOk);
    // (-32768 * -32768 + 16384) >> 15 = 32768, which wraps back to -32768.
    EXPECT_EQ(o[1], -32768);
    // In place gives the same as separate buffers.
    V a = kA10, b(11);
    ASSERT_EQ(f(kA10.data(), 22938, b.data(), 11, 15), StatusOk);
    // A coefficient must be read before its slot is overwritten, and the power must not be taken
    // from the buffer.
    ASSERT_EQ(f(a.data(), 22938, a.data(), 11, 15), StatusOk);
    EXPECT_EQ(a, b);
    // The low 16 bits of g count.
    ASSERT_EQ(f(kA10.data(), 0x10000 + 22938, a.data(), 11, 15), StatusOk);
    EXPECT_EQ(a, b);
  }
}

TEST(SpeechBandwidthExpansion, RefusalsInOrder) {
  const V src(11, 4096);
  for (Level L : kAllLevels) {
    const auto f = BandwidthExpansionVariants[I(L)];
    V dst(11, 5);
    EXPECT_EQ(f(nullptr, 1, dst.data(), 11, 15), StatusNullPointer);
    EXPECT_EQ(f(src.data(), 1, nullptr, 11, 15), StatusNullPointer);
    // Both the shift and the count are bad here, so the status shows which is tested first.
    EXPECT_EQ(f(src.data(), 1, dst.data(), 0, -1), StatusBadScale) << "the shift before the count";
    EXPECT_EQ(f(src.data(), 1, dst.data(), 11, 32), StatusBadScale);
    EXPECT_EQ(f(src.data(), 1, dst.data(), 0, 15), StatusBadSize);
    EXPECT_EQ(dst, V(11, 5)) << LevelSuffix(L);
  }
}

}  // namespace
