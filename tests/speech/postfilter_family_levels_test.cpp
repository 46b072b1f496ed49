// Worked cases of the any-order filters, the bandwidth expansion, the full
// post-filters and their kernels, each run at all six processor levels: the
// values are fixed by the arithmetic, so every level must give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "speech/bandwidth_expansion.h"
#include "speech/filters.h"
#include "speech/postfilter_kernels.h"
#include "speech/postfilter_longterm.h"
#include "speech/postfilter_shortterm.h"
#include "tests/speech/level_index.h"
#include "tests/speech/wrap.h"

namespace postfilter_family_levels_test {
namespace {

using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Runs one check at each level in kAllLevels. SCOPED_TRACE adds the level suffix to failure
// messages, since the assertions in the lambda don't name the level. An ASSERT that fails inside f
// returns from that lambda call only, so the remaining levels still run.
template <class F>
void AtEveryLevel(F&& f) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    f(L);
  }
}

// A deterministic spread of samples.
V Pattern(int32_t n, int32_t amplitude, uint32_t seed) {
  V v(static_cast<size_t>(n));
  uint32_t s = seed * 2654435761u + 1;
  for (auto& x : v) {
    // The unsigned state wraps modulo 2^32, so a seed gives the same samples on every platform.
    // The upper half, 0 to 65535, is reduced to the range -amplitude to amplitude. At amplitude
    // 32767 the modulus is 65535, so -32768 never comes out and tests that need it set it by hand.
    s = s * 1664525u + 1013904223u;
    x = static_cast<int16_t>(static_cast<int32_t>(s >> 16) % (2 * amplitude + 1) - amplitude);
  }
  return v;
}

using speechtest::Low16;
using speechtest::Wrap32;

// A(z) by its definition: low16((sum a[j] x[i-j] + 2048) >> 12), wrapping sum.
V ResidualByDefinition(const V& a, const int16_t* x, int32_t count) {
  // The order follows from the length of a. The pointer x must have n readable samples before it,
  // because output 0 already reaches back to x[-n].
  const int32_t n = static_cast<int32_t>(a.size()) - 1;
  V y(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    // The sum is formed exactly in 64 bits and wrapped afterwards. Wrapping once at the end gives
    // the same low 32 bits as wrapping after each product.
    int64_t acc = 0;
    for (int32_t k = 0; k <= n; ++k) acc += static_cast<int64_t>(a[k]) * x[i - k];
    // The rounding addition can itself leave the 32-bit range, so the sum is wrapped a second time
    // before the shift. The shift rounds down: -2049 + 2048 = -1 gives -1, while -2048 + 2048
    // gives 0.
    y[i] = Low16(Wrap32(Wrap32(acc) + int64_t{2048}) >> 12);
  }
  return y;
}

// 1/A(z) with a memory by its definition: clamped outputs feed back.
V SynthesisByDefinition(const V& a, const V& x, const V& mem, bool* clamped) {
  const int32_t n = static_cast<int32_t>(a.size()) - 1;
  const int32_t count = static_cast<int32_t>(x.size());
  V y(x.size());
  *clamped = false;
  for (int32_t i = 0; i < count; ++i) {
    int64_t acc = static_cast<int64_t>(a[0]) * x[i] + 2048;
    // The memory runs from oldest to newest: at i = 0, j = 1 reads mem[n - 1] and j = n reads
    // mem[0]. Once i reaches n, only outputs of this block are used.
    for (int32_t j = 1; j <= n; ++j) acc -= static_cast<int64_t>(a[j]) * (i - j >= 0 ? y[i - j] : mem[n + i - j]);
    // The accumulator wraps to 32 bits before the shift, so the clamp below sees at most about 19
    // significant bits plus sign. Clamping the unwrapped sum would give another result when the
    // products overflow.
    const int32_t v = Wrap32(acc) >> 12;
    const int32_t c = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
    if (c != v) *clamped = true;
    y[i] = static_cast<int16_t>(c);
  }
  return y;
}

// --- any-order residual and synthesis filters ------------------------------------

TEST(SpeechFilterFamilyLevels, ResidualOrderTenFortyIsTheFortySampleFilter) {
  const V a = {4096, -5000, 3000, -1500, 800, -400, 200, -100, 50, -25, 12};
  // Ten history samples come first, then 41 samples to filter, so both block lengths start at the
  // same xs + 10.
  const V xs = Pattern(51, 20000, 1);
  AtEveryLevel([&](Level L) {
    V y(41), y40(40), y41(41);
    EXPECT_EQ(ResidualFilterVariants[I(L)](a.data(), 10, xs.data() + 10, y.data(), 40), StatusOk);
    EXPECT_EQ(ResidualFilter40Variants[I(L)](xs.data() + 10, a.data(), y40.data()), StatusOk);
    EXPECT_EQ(V(y.begin(), y.begin() + 40), y40);
    // 41 samples run the general loop: the same formula.
    EXPECT_EQ(ResidualFilterVariants[I(L)](a.data(), 10, xs.data() + 10, y41.data(), 41), StatusOk);
    // The extra sample must not disturb the first 40, which ties the general loop to the
    // fixed-size filter.
    EXPECT_EQ(V(y41.begin(), y41.begin() + 40), y40);
    EXPECT_EQ(y41, ResidualByDefinition(a, xs.data() + 10, 41));
  });
}

// The orders sit on and next to multiples of 4, 8 and 16, where a loop that works in groups
// changes its number of leftover taps. The block lengths begin at the order itself, the smallest
// accepted size.
TEST(SpeechFilterFamilyLevels, ResidualEveryOrderAndBlockShape) {
  for (int32_t n : {1, 3, 4, 7, 8, 15, 16, 30, 31, 99, 100}) {
    // Full-scale coefficients and samples let the longer sums leave the 32-bit range, so the
    // wrapping is compared as well as the rounding.
    V a = Pattern(n + 1, 32767, 10 + static_cast<uint32_t>(n));
    // The buffer holds n history samples and the longest block of n + 40, which makes 2n + 40.
    const V x = Pattern(2 * n + 40, 32767, 20 + static_cast<uint32_t>(n));
    for (int32_t count : {n, n + 1, n + 40}) {
      const V expected = ResidualByDefinition(a, x.data() + n, count);
      AtEveryLevel([&](Level L) {
        V y(static_cast<size_t>(count));
        ASSERT_EQ(ResidualFilterVariants[I(L)](a.data(), n, x.data() + n, y.data(), count), StatusOk);
        EXPECT_EQ(y, expected) << "order " << n << " count " << count;
      });
    }
  }
}

TEST(SpeechFilterFamilyLevels, ResidualRoundingAndWrap) {
  // Order 1, a = {1, 0}: the sum is x itself.
  const V a = {1, 0};
  // Each row lies at or near a rounding boundary of (sum + 2048) >> 12. For example, 2047 gives
  // 4095 >> 12 = 0, while 2048 gives 4096 >> 12 = 1.
  const struct { int16_t sum, out; } rows[] = {{-2048, 0}, {-2049, -1}, {2047, 0}, {2048, 1}, {-2047, 0}, {4095, 1}};
  for (const auto& r : rows) {
    const V x = {0, r.sum};
    AtEveryLevel([&](Level L) {
      // The start value 7 is not an expected output, so a kernel that writes nothing fails.
      int16_t y = 7;
      ASSERT_EQ(ResidualFilterVariants[I(L)](a.data(), 1, x.data() + 1, &y, 1), StatusOk);
      EXPECT_EQ(y, r.out) << "sum " << r.sum;
    });
  }
  // 2.0 in Q12 times full scale wraps: 65534 stored as -2.
  const V a2 = {8192, 0, 0};
  // Two history samples and four outputs. The sum 8192 * 32767 + 2048 shifts down to 65534, which
  // the narrowing to 16 bits turns into -2 without a clamp.
  const V x2(6, 32767);
  AtEveryLevel([&](Level L) {
    V y(4);
    ASSERT_EQ(ResidualFilterVariants[I(L)](a2.data(), 2, x2.data() + 2, y.data(), 4), StatusOk);
    EXPECT_EQ(y, V(4, -2));
  });
}

// Each row pairs an invalid call with its status and checks that the output buffer keeps its fill.
// Rows with several invalid arguments also fix the order of the checks: a null pointer is reported
// ahead of a zero order or count.
TEST(SpeechFilterFamilyLevels, FilterRefusalsWriteNothing) {
  const V a(31, 100);
  const V x(120, 3);
  struct Row {
    const char* what;
    std::function<PrimitiveStatus(Level, int16_t*)> call;
    PrimitiveStatus status;
  };
  // A count of 0 and a count below the order are size errors, whereas 32768, one more than int16_t
  // can hold, is a range error. The buffers are far shorter than that count, so the refusal has to
  // come before any sample is touched.
  const std::vector<Row> rows = {
      {"residual count 29 order 30", [&](Level L, int16_t* y) { return ResidualFilterVariants[I(L)](a.data(), 30, x.data() + 30, y, 29); }, StatusBadSize},
      {"residual order 2^16", [&](Level L, int16_t* y) { return ResidualFilterVariants[I(L)](a.data(), 0x10000, x.data() + 30, y, 40); }, StatusBadSize},
      {"residual count 0", [&](Level L, int16_t* y) { return ResidualFilterVariants[I(L)](a.data(), 1, x.data() + 30, y, 0); }, StatusBadSize},
      {"residual count 32768", [&](Level L, int16_t* y) { return ResidualFilterVariants[I(L)](a.data(), 1, x.data() + 30, y, 32768); }, StatusBadRange},
      {"residual null wins", [&](Level L, int16_t*) { return ResidualFilterVariants[I(L)](a.data(), 0, x.data() + 30, nullptr, 0); }, StatusNullPointer},
      {"synthesis order 2^16", [&](Level L, int16_t* y) { return SynthesisFilterAnyOrderVariants[I(L)](a.data(), 0x10000, x.data(), y, 40, nullptr); }, StatusBadSize},
      {"synthesis count 0", [&](Level L, int16_t* y) { return SynthesisFilterAnyOrderVariants[I(L)](a.data(), 30, x.data(), y, 0, nullptr); }, StatusBadSize},
      {"synthesis null", [&](Level L, int16_t* y) { return SynthesisFilterAnyOrderVariants[I(L)](nullptr, 30, x.data(), y, 0, nullptr); }, StatusNullPointer},
      {"in place order -1", [&](Level L, int16_t* y) { return SynthesisFilterAnyOrderInPlaceVariants[I(L)](a.data(), -1, y, 40, nullptr); }, StatusBadSize},
      {"in place null", [&](Level L, int16_t*) { return SynthesisFilterAnyOrderInPlaceVariants[I(L)](a.data(), 30, nullptr, 0, nullptr); }, StatusNullPointer},
  };
  for (const Row& r : rows) {
    AtEveryLevel([&](Level L) {
      // The fill 0x1234 differs from the zero of a fresh vector, so even a kernel that only
      // cleared its output would be caught.
      V y(40, 0x1234);
      EXPECT_EQ(r.call(L, y.data()), r.status) << r.what;
      EXPECT_EQ(y, V(40, 0x1234)) << r.what;
    });
  }
  // The smallest accepted residual block: count = order.
  AtEveryLevel([&](Level L) {
    V y(30);
    EXPECT_EQ(ResidualFilterVariants[I(L)](a.data(), 30, x.data() + 30, y.data(), 30), StatusOk);
    EXPECT_EQ(y, ResidualByDefinition(a, x.data() + 30, 30));
  });
}

TEST(SpeechFilterFamilyLevels, SynthesisOrderArgumentAndWholeMemory) {
  // Order 30, one sample, with a memory: every memory value takes part.
  V a(31);
  a[0] = 4096;
  // The coefficients run from -463 to 610 and the memory from 100 to 3000, so swapping the order
  // of either one changes the sum.
  for (int j = 1; j <= 30; ++j) a[j] = static_cast<int16_t>(j * 37 - 500);
  V mem(30);
  for (int j = 0; j < 30; ++j) mem[j] = static_cast<int16_t>(100 * (j + 1));
  int64_t acc = 4096 * 1000 + 2048;
  // The newest memory value, mem[29] = 3000, meets a[1], and the oldest, mem[0] = 100, meets
  // a[30]. The history adds 4898000 to 4098048, and 8996048 >> 12 gives 2196, well inside the
  // 16-bit range, so the status is StatusOk.
  for (int j = 1; j <= 30; ++j) acc -= static_cast<int64_t>(a[j]) * mem[30 - j];
  const int16_t expected = static_cast<int16_t>(acc >> 12);
  const V x = {1000};
  // 2^16 + 10 is order 10.
  const V a10 = {4096, -3000, 2000, -1000, 500, -250, 125, -60, 30, -15, 7};
  const V x10 = Pattern(40, 8000, 3);
  const V mem10 = Pattern(10, 8000, 4);
  AtEveryLevel([&](Level L) {
    int16_t y = 0;
    EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), 30, x.data(), &y, 1, mem.data()), StatusOk);
    EXPECT_EQ(y, expected);
    V y1(40), y2(40);
    // Only the low half of the order counts: 0x1000A acts as 10, whereas the refused 0x10000 has a
    // low half of 0. Statuses are compared too, so the two filters must agree on whether the block
    // clamped.
    const auto s1 = SynthesisFilterAnyOrderVariants[I(L)](a10.data(), 0x1000A, x10.data(), y1.data(), 40, mem10.data());
    const auto s2 = SynthesisFilterVariants[I(L)](a10.data(), x10.data(), y2.data(), 40, 12, mem10.data());
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(y1, y2);
  });
}

// The same input runs with and without a memory because the memory pointer also selects the
// overflow rule. With a memory, outputs clamp and StatusOverflow is returned; with a null memory
// they wrap and the status stays StatusOk.
TEST(SpeechFilterFamilyLevels, SynthesisOrderOneSaturationAndWrap) {
  // y[n] = x[n] + y[n-1] (a[1] = -1.0 in Q12).
  const V a = {4096, -4096};
  const V x = {20000, 20000, -100};
  const V mem = {0};
  AtEveryLevel([&](Level L) {
    V y(3);
    EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), 1, x.data(), y.data(), 3, mem.data()), StatusOverflow);
    // The second output would be 20000 + 20000 = 40000 and clamps to 32767. The third is then
    // 32767 - 100 = 32667, not 39900 as it would be if the unclamped value were kept.
    EXPECT_EQ(y, (V{20000, 32767, 32667}));  // the clamped value feeds back
    EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), 1, x.data(), y.data(), 3, nullptr), StatusOk);
    // Here 40000 is stored as 40000 - 65536 = -25536, and the next output continues from that
    // wrapped value.
    EXPECT_EQ(y, (V{20000, -25536, -25636}));  // wraps without a memory
    V io = x;
    EXPECT_EQ(SynthesisFilterAnyOrderInPlaceVariants[I(L)](a.data(), 1, io.data(), 3, mem.data()), StatusOverflow);
    EXPECT_EQ(io, (V{20000, 32767, 32667}));
    // y[-1] comes from the memory.
    const V mem2 = {-300};
    EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](a.data(), 1, x.data() + 2, y.data(), 1, mem2.data()), StatusOk);
    // With only the last input sample, -100, and a stored output of -300, the result is -100 - 300
    // = -400.
    EXPECT_EQ(y[0], -400);
  });
}

TEST(SpeechFilterFamilyLevels, SynthesisOrdersEightAndSixteenEveryTail) {
  for (int32_t n : {8, 16}) {
    // The counts n to n + 3 leave 0 to 3 samples after groups of four, and 64 gives a longer block
    // with none left over.
    for (int32_t count : {n, n + 1, n + 2, n + 3, 64}) {
      V a = Pattern(n + 1, 1500, 30 + static_cast<uint32_t>(count));
      a[0] = 4096;
      // Negating -32768 in 16 bits gives -32768 again. A kernel that stores negated coefficients
      // as int16_t would therefore use this tap with the wrong sign.
      if (n == 8) a[3] = -32768;  // used exactly, as every level must
      const V x = Pattern(count, 30000, 40 + static_cast<uint32_t>(count));
      const V mem = Pattern(n, 30000, 50 + static_cast<uint32_t>(count));
      bool clamped = false;
      const V expected = SynthesisByDefinition(a, x, mem, &clamped);
      AtEveryLevel([&](Level L) {
        V y(static_cast<size_t>(count));
        const auto st = SynthesisFilterAnyOrderVariants[I(L)](a.data(), n, x.data(), y.data(), count, mem.data());
        // The expected status comes from the reference run, which records whether any output was
        // clamped, so values and status are checked against the same definition.
        EXPECT_EQ(st, clamped ? StatusOverflow : StatusOk) << n << "/" << count;
        EXPECT_EQ(y, expected) << n << "/" << count;
        // The in-place form overwrites its input, so it gets a fresh copy and must match both the
        // output and the status of the two-buffer form.
        V io = x;
        EXPECT_EQ(SynthesisFilterAnyOrderInPlaceVariants[I(L)](a.data(), n, io.data(), count, mem.data()), st);
        EXPECT_EQ(io, expected);
      });
    }
  }
  // Unit filter with zero memory passes the input through.
  V unit(17, 0);
  unit[0] = 4096;
  const V x = Pattern(40, 32767, 5);
  AtEveryLevel([&](Level L) {
    V y(40);
    // The temporary zero memory lives until the end of the full expression, so its pointer stays
    // valid during the call.
    EXPECT_EQ(SynthesisFilterAnyOrderVariants[I(L)](unit.data(), 16, x.data(), y.data(), 40, V(16, 0).data()), StatusOk);
    EXPECT_EQ(y, x);
  });
}

// --- bandwidth expansion ------------------------------------------------------------

TEST(SpeechFilterFamilyLevels, BandwidthExpansionCases) {
  AtEveryLevel([&](Level L) {
    const auto bw = BandwidthExpansionVariants[I(L)];
    // count 1: only dst[0].
    V src = {1234, 5678};
    // The 77 marks the element past a count of 1. It must survive the first call and be replaced
    // by the second.
    V dst = {0, 77};
    EXPECT_EQ(bw(src.data(), 16384, dst.data(), 1, 15), StatusOk);
    EXPECT_EQ(dst, (V{1234, 77}));
    // count 2: dst[1] = P(src[1], g).
    EXPECT_EQ(bw(src.data(), 16384, dst.data(), 2, 15), StatusOk);
    // The first coefficient is copied unscaled. The second is (5678 * 16384 + 16384) >> 15 = 2839,
    // with the half rounded down by the shift.
    EXPECT_EQ(dst, (V{1234, 2839}));
    // g = 32767: the powers 32767, 32766, ... each rounded from the previous.
    V full(11, 32767), w(11);
    EXPECT_EQ(bw(full.data(), 32767, w.data(), 11, 15), StatusOk);
    // At i = 1 the power is 32767, and (32767 * 32767 + 16384) >> 15 = 32766. Deriving each power
    // from the unrounded gain instead would drift away from this exact step of one.
    for (int i = 1; i < 11; ++i) EXPECT_EQ(w[i], 32767 - i) << i;  // P(32767, 32768 - i)
    // g = 0.5 on 4096: 4096, 2048, ..., 4.
    V q12(11, 4096), half(11);
    EXPECT_EQ(bw(q12.data(), 16384, half.data(), 11, 15), StatusOk);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(half[i], 4096 >> i);
    // shift 0 saturates.
    V big = {1, 20000}, out(2);
    // The product 20000 * 2 = 40000 is held at 32767, yet the call returns StatusOk: saturation is
    // not reported here, unlike in the synthesis filters with a memory.
    EXPECT_EQ(bw(big.data(), 2, out.data(), 2, 0), StatusOk);
    EXPECT_EQ(out[1], 32767);
    // (-32768)(-32768) at shift 15 wraps to -32768.
    V neg = {1, -32768}, wn(2);
    EXPECT_EQ(bw(neg.data(), -32768, wn.data(), 2, 15), StatusOk);
    EXPECT_EQ(wn[1], -32768);
    // In place equals separate buffers.
    V coeffs = Pattern(31, 32767, 9), sep(31);
    // The separate-buffer call must come first, because the in-place call destroys the
    // coefficients it would need.
    EXPECT_EQ(bw(coeffs.data(), 32113, sep.data(), 31, 15), StatusOk);
    EXPECT_EQ(bw(coeffs.data(), 32113, coeffs.data(), 31, 15), StatusOk);
    EXPECT_EQ(coeffs, sep);
    // Refusals in order, nothing written.
    V keep = {9, 9};
    // The scale is checked before the size, so a shift of -1 with count 0 reports StatusBadScale.
    // The null pointer case below shows that pointers come before both.
    EXPECT_EQ(bw(src.data(), 1, keep.data(), 0, -1), StatusBadScale);
    EXPECT_EQ(bw(src.data(), 1, keep.data(), 0, 15), StatusBadSize);
    EXPECT_EQ(bw(src.data(), 1, keep.data(), 2, 32), StatusBadScale);
    EXPECT_EQ(bw(nullptr, 1, keep.data(), 0, -1), StatusNullPointer);
    EXPECT_EQ(keep, (V{9, 9}));
  });
}

// --- long-term post-filter ---------------------------------------------------------

TEST(SpeechFilterFamilyLevels, LongTermRefusalsWriteNothing) {
  // The subframe is the last 40 samples, and the 152 before it are history, enough to reach back
  // past the largest accepted delay of 143.
  const V res = Pattern(192, 3000, 11);
  // Each refused row is one step outside an accepted limit. Delays run from 18 to 143 and gamma
  // from 0 to 16384, with both ends included.
  const struct { int32_t gamma, delay; PrimitiveStatus st; } rows[] = {
      {0, 17, StatusBadRange}, {0, 144, StatusBadRange}, {-1, 60, StatusBadRange},
      {16385, 60, StatusBadRange}, {0, 18, StatusOk}, {16384, 143, StatusOk},
  };
  for (const auto& r : rows) {
    AtEveryLevel([&](Level L) {
      V out(40, 0x4321);
      int16_t d = 0x4321;
      EXPECT_EQ(LongTermPostFilterVariants[I(L)](r.gamma, r.delay, res.data() + 152, out.data(), &d), r.st);
      if (r.st != StatusOk) {
        EXPECT_EQ(out, V(40, 0x4321));
        EXPECT_EQ(d, 0x4321);
      }
      // A null pointer wins over the range checks.
      EXPECT_EQ(LongTermPostFilterVariants[I(L)](r.gamma, r.delay, res.data() + 152, out.data(), nullptr),
                StatusNullPointer);
    });
  }
}

TEST(SpeechFilterFamilyLevels, LongTermSwitchesOff) {
  V silent(192, 0);
  // A sine of period 80 correlates negatively at lags 39..41.
  V anti(192);
  // Forty samples are half a period, so the sample at lag 40 is the negative of the current one
  // and the correlation there is negative.
  for (int n = 0; n < 192; ++n) anti[n] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * n / 80.0)));
  // A loud first sample over a faint history: the delayed energies stay below
  // 32768 after scaling.
  V faint(192, 1);
  faint[152] = 4000;
  const struct { const char* what; const V* res; int32_t delay; } rows[] = {
      {"silence", &silent, 60}, {"anti-correlated", &anti, 40}, {"weak delayed signal", &faint, 60}};
  for (const auto& r : rows) {
    AtEveryLevel([&](Level L) {
      V out(40, 0x4321);
      int16_t d = 0x4321;
      // Gamma is at its largest accepted value, so an unchanged block means that the filter was
      // switched off and not merely weak. The reported delay 0 signals the same to the caller.
      EXPECT_EQ(LongTermPostFilterVariants[I(L)](16384, r.delay, r.res->data() + 152, out.data(), &d), StatusOk);
      EXPECT_EQ(d, 0) << r.what;
      EXPECT_EQ(out, V(r.res->begin() + 152, r.res->end())) << r.what;
    });
  }
}

TEST(SpeechFilterFamilyLevels, LongTermGainBoundedAtOne) {
  // A history periodic with period 50 and a subframe twice as loud: the
  // correlation exceeds the delayed energy, so the gain is bounded to 1 and
  // gp = 1 / (1 + gamma): 21845 for gamma = 0.5, 32767 for gamma = 0.
  const int32_t period = 50;
  const V cycle = Pattern(period, 900, 21);
  V res(192);
  // The delay of 50 is longer than the 40-sample subframe, so the delayed samples come from the
  // history alone. Each one is exactly half the current sample.
  for (int n = 0; n < 192; ++n) res[n] = static_cast<int16_t>(cycle[n % period] * (n >= 152 ? 2 : 1));
  const struct { int32_t gamma, gp; } rows[] = {{16384, 21845}, {0, 32767}};
  for (const auto& r : rows) {
    AtEveryLevel([&](Level L) {
      V out(40);
      int16_t d = 0;
      ASSERT_EQ(LongTermPostFilterVariants[I(L)](r.gamma, period, res.data() + 152, out.data(), &d), StatusOk);
      EXPECT_EQ(d, period);
      for (int n = 0; n < 40; ++n) {
        // The two weights add to 32768. For a current sample of 1800 and a delayed one of 900, gp
        // = 21845 gives 1500, while gp = 32767 gives 1800, so gamma 0 leaves the sample as it was.
        const int32_t expected = (r.gp * res[152 + n] + (32768 - r.gp) * res[152 + n - period] + 16384) >> 15;
        EXPECT_EQ(out[n], expected) << "gamma " << r.gamma << " n " << n;
      }
    });
  }
}

TEST(SpeechFilterFamilyLevels, PeakScaleShift) {
  // The rows follow the position of the highest set bit of the peak magnitude, minus 11 and capped
  // at 3. A peak of 2047 has bit 10 on top and gives -1, and 2048 has bit 11 and gives 0. Silence
  // has no such bit and gets 3.
  const struct { int16_t peak; int16_t shift; } rows[] = {
      {0, 3},     {1, -11},   {2, -10},   {2047, -1}, {2048, 0},     {4095, 0},     {4096, 1},
      {8191, 1},  {8192, 2},  {16384, 3}, {32767, 3}, {-32768, 3}, {-2048, 0}, {-1, -11},
  };
  for (const auto& r : rows) {
    // The peak is placed at the first, a middle and the last sample, so a scan that skips either
    // end fails.
    for (int at : {0, 100, 191}) {
      V w(192, 0);
      w[static_cast<size_t>(at)] = r.peak;
      // A neighbour of opposite sign and half the size shows that the largest magnitude decides.
      // The modulo puts the neighbour of sample 191 at index 0.
      if (r.peak > 1) w[(static_cast<size_t>(at) + 1) % 192] = static_cast<int16_t>(-(r.peak / 2));
      AtEveryLevel([&](Level L) {
        int16_t s = 99;
        ScaleResidualByPeakVariants[I(L)](w.data(), &s);
        EXPECT_EQ(s, r.shift) << "peak " << r.peak << " at " << at;
      });
    }
  }
}

TEST(SpeechFilterFamilyLevels, InterpolationRoundsAndTruncates) {
  // A sum of -16384 rounds to 0; a sum of 1073725440 gives 32768, kept as its
  // low 16 bits at every level, also in the 4-tap, 41-output shape.
  const V quarter = {16384, 16384, 16384, 16384};
  V x(44, 0);
  x[0] = 32767; x[1] = 32767; x[2] = 1;  // output 0: 16384 * 65535
  x[10] = -1;                             // output 7..10 include -16384
  const V one = {1, 0, 0, 0};
  V xm(44, 0);
  xm[3] = -16384;
  AtEveryLevel([&](Level L) {
    V y(41);
    ASSERT_EQ(InterpolationFilterQ15Variants[I(L)](quarter.data(), x.data(), 4, y.data(), 41), StatusOk);
    // Output 0 covers x[0] to x[3]. With the rounding term the sum is exactly 2^30, and 2^30 >> 15
    // = 32768 is stored as -32768, so a saturating narrowing would fail here.
    EXPECT_EQ(y[0], -32768);
    EXPECT_EQ(y[10], 0);  // (-16384 + 16384) >> 15
    ASSERT_EQ(InterpolationFilterQ15Variants[I(L)](one.data(), xm.data(), 4, y.data(), 6), StatusOk);
    EXPECT_EQ(y[3], 0);
    EXPECT_EQ(InterpolationFilterQ15Variants[I(L)](one.data(), xm.data(), 4, y.data(), 0), StatusBadSize);
    // The null input is reported ahead of the zero tap count and the zero output count.
    EXPECT_EQ(InterpolationFilterQ15Variants[I(L)](one.data(), nullptr, 0, y.data(), 0), StatusNullPointer);
  });
}

TEST(SpeechFilterFamilyLevels, LaggedCorrelationSaturatesAtEveryLevel) {
  // 40 samples, 2 lags, a lag-0 sum of exactly 2^30: doubled and saturated.
  V x(40, 0), y(41, 0);
  // Both samples are -32768, so their product is 2^30 and twice that is one more than int32_t can
  // hold. At lag 1 the only nonzero x meets a zero, hence the expected 0.
  x[0] = -32768;
  y[1] = -32768;  // y[0] of the call
  // 120 samples and 124 lags: the doubled sums, saturated where they leave
  // the range, at every level.
  const V x120 = Pattern(120, 32767, 111), y120 = Pattern(120 + 123, 32767, 112);
  std::vector<int32_t> expected(124);
  for (int k = 0; k < 124; ++k) {
    int64_t s = 0;
    // Lag k reads k samples further back. The last lag, 123, starts at y120[0], which is why 123
    // samples precede the block.
    for (int j = 0; j < 120; ++j) s += static_cast<int64_t>(x120[j]) * y120[123 + j - k];
    const int32_t w = Wrap32(s);
    // The sum wraps to 32 bits first and only the doubling saturates. A sum of 2^30 - 1 still
    // doubles exactly, 2^30 does not, and -2^30 doubles exactly to INT32_MIN.
    expected[k] = w > 1073741823 ? 2147483647 : w < -1073741824 ? INT32_MIN : 2 * w;
  }
  AtEveryLevel([&](Level L) {
    int32_t out[2] = {1, 1};
    CorrelationLagsSatWrapVariants[I(L)](x.data(), y.data() + 1, 40, out, 2);
    EXPECT_EQ(out[0], 2147483647);
    EXPECT_EQ(out[1], 0);
    std::vector<int32_t> o(124);
    CorrelationLagsSatWrapVariants[I(L)](x120.data(), y120.data() + 123, 120, o.data(), 124);
    EXPECT_EQ(o, expected);
    int32_t none[3] = {5, 5, 5};
    // With no samples each lag is an empty sum, so the outputs must be overwritten with 0 and not
    // left at 5.
    CorrelationLagsSatWrapVariants[I(L)](x.data(), y.data() + 2, 0, none, 3);
    EXPECT_EQ(none[0], 0);
    EXPECT_EQ(none[1], 0);
    EXPECT_EQ(none[2], 0);
  });
}

// --- short-term post-filter and tilt ---------------------------------------------------

TEST(SpeechFilterFamilyLevels, TiltCompensationCases) {
  const V x = Pattern(41, 32767, 61);
  // Each input has 41 samples because the filter reads the sample before the block. Output n
  // therefore belongs to element n + 1 of these vectors.
  V c1000(41, 1000), c100(41, 100), step(41, 1000), alt(41);
  step[0] = 0;
  for (int n = 0; n < 41; ++n) alt[n] = static_cast<int16_t>(n % 2 ? -20000 : 20000);
  AtEveryLevel([&](Level L) {
    const auto tilt = TiltCompensationVariants[I(L)];
    V y(40);
    // k = 0 (and 2^16, the same low half): the block passes unchanged.
    for (int32_t k : {0, 0x10000}) {
      EXPECT_EQ(tilt(k, x.data(), y.data()), StatusOk);
      EXPECT_EQ(y, V(x.begin() + 1, x.end()));
    }
    // k = -32768: a constant block is kept; an alternating loud one clamps.
    EXPECT_EQ(tilt(-32768, c1000.data(), y.data()), StatusOk);
    EXPECT_EQ(y, V(40, 1000));
    EXPECT_EQ(tilt(-32768, alt.data(), y.data()), StatusOk);
    // Output 0 comes from -20000 after 20000: (-20000 - 0.9 * 20000) / 0.1 = -380000, which clamps
    // to -32768. The next one has the opposite signs.
    for (int n = 0; n < 40; ++n) EXPECT_EQ(y[n], n % 2 ? 32767 : -32768) << n;
    // k = 32767: (1000 + 0.2 * 0) / 0.8 and (100 + 20) / 0.8.
    EXPECT_EQ(tilt(32767, step.data(), y.data()), StatusOk);
    EXPECT_EQ(y[0], 1250);
    EXPECT_EQ(tilt(32767, c100.data(), y.data()), StatusOk);
    EXPECT_EQ(y, V(40, 150));
    EXPECT_EQ(tilt(0, x.data(), nullptr), StatusNullPointer);
  });
}

TEST(SpeechFilterFamilyLevels, TiltCoefficientsAndCore) {
  // The rows fit mu near 0.9 k for negative k and 0.2 k for positive k, with a equal to mu halved
  // and rounded down. The denominator is 32768 - |mu|, held at 32767, and the gain is 2^26 / den
  // at shift 12 or 2^29 / den at shift 15. For den = 3277, 2^26 / 3277 gives 20478.
  const struct { int32_t k, mu, a, den, gain, shift; } rows[] = {
      {0, 0, 0, 32767, 2048, 12},
      {-32768, -29491, -14746, 3277, 20478, 12},
      {32767, 6554, 3277, 26214, 20480, 15},
      {-1, -1, -1, 32767, 2048, 12},
      {1, 0, 0, 32767, 16384, 15},
  };
  for (const auto& r : rows) {
    const TiltCoefficients c = DeriveTiltCoefficients(r.k);
    EXPECT_EQ(c.mu, r.mu) << r.k;
    EXPECT_EQ(c.a, r.a) << r.k;
    EXPECT_EQ(c.den, r.den) << r.k;
    EXPECT_EQ(c.gain, r.gain) << r.k;
    EXPECT_EQ(c.shift, r.shift) << r.k;
  }
  const V x = Pattern(41, 12000, 71);
  V c1000(41, 1000), step(41, 1000), over(41, 0);
  step[0] = 0;
  over[0] = -32768;
  over[1] = 32767;
  AtEveryLevel([&](Level L) {
    const auto core = TiltFilterCoreVariants[I(L)];
    V y(40), ref(40);
    const TiltCoefficients z = DeriveTiltCoefficients(0);
    core(x.data(), y.data(), z.a, z.gain, z.shift, z.round);
    EXPECT_EQ(y, V(x.begin() + 1, x.end()));
    const TiltCoefficients lo = DeriveTiltCoefficients(-32768);
    core(c1000.data(), y.data(), lo.a, lo.gain, lo.shift, lo.round);
    EXPECT_EQ(y, V(40, 1000));
    const TiltCoefficients hi = DeriveTiltCoefficients(32767);
    core(step.data(), y.data(), hi.a, hi.gain, hi.shift, hi.round);
    EXPECT_EQ(y[0], 1250);
    // In range the core and the primitive agree.
    const V quiet = Pattern(41, 1500, 72);
    // Samples of at most 1500 bound the strongest case by (1500 + 0.9 * 1500) / 0.1 = 28500. No
    // output leaves the 16-bit range, so the wrapping core and the clamping primitive can be
    // compared for both signs of k.
    for (int32_t k : {-32768, -12345, -1, 0, 1, 9999, 32767}) {
      const TiltCoefficients c = DeriveTiltCoefficients(k);
      core(quiet.data(), y.data(), c.a, c.gain, c.shift, c.round);
      ASSERT_EQ(TiltCompensationVariants[I(L)](k, quiet.data(), ref.data()), StatusOk);
      EXPECT_EQ(y, ref) << k;
    }
    // Out of range the core wraps (the primitive clamps).
    core(over.data(), y.data(), lo.a, lo.gain, lo.shift, lo.round);
    EXPECT_EQ(y[0], -32767);
    ASSERT_EQ(TiltCompensationVariants[I(L)](-32768, over.data(), ref.data()), StatusOk);
    EXPECT_EQ(ref[0], 32767);
    // The shift is taken modulo 32.
    V y44(40);
    // A shift of 44 is 32 + 12, so it must act as 12. A plain C++ shift of a 32-bit value by 44
    // would be undefined, so a kernel has to reduce the count itself.
    core(x.data(), y44.data(), lo.a, lo.gain, 44, lo.round);
    core(x.data(), y.data(), lo.a, lo.gain, 12, lo.round);
    EXPECT_EQ(y44, y);
  });
}

TEST(SpeechFilterFamilyLevels, FirstReflectionDefinedEverywhere) {
  V zero(21, 0);  // an all-zero response: no tilt, no division by zero
  V loud(20, 32767);  // the autocorrelation overflows: no tilt
  V ramp(20);
  // The ramp falls from 3000 to 150 in equal steps. Its lag-1 to lag-0 ratio is 2660 / 2870, about
  // 0.93, which puts the coefficient well below -16384.
  for (int n = 0; n < 20; ++n) ramp[n] = static_cast<int16_t>(3000 - 150 * n);
  AtEveryLevel([&](Level L) {
    EXPECT_EQ(FirstReflectionVariants[I(L)](zero.data(), 20), 0);
    EXPECT_EQ(FirstReflectionVariants[I(L)](loud.data(), 20), 0);
    const int32_t k = FirstReflectionVariants[I(L)](ramp.data(), 20);
    EXPECT_LT(k, -16384);  // a smooth response: strongly positive r1
    EXPECT_GE(k, -32767);
    V x = Pattern(41, 10000, 81);
    // The copy includes the sample before the block, so the comparison also catches a write to
    // x[-1].
    const V before = x;
    EXPECT_EQ(TiltFromFirstReflectionVariants[I(L)](zero.data(), x.data() + 1), StatusOk);
    EXPECT_EQ(x, before);  // k = 0 leaves the block; x[-1] is read, not updated
  });
}

TEST(SpeechFilterFamilyLevels, ResponseSumScalingThresholds) {
  // g0 = sum|h| / 4: 1024 leaves the input, 1025 scales by 32736 / 32768,
  // 2048 halves it, a sum of 131072 or more scales by 1024 / 32767.
  const struct { int32_t sum; int16_t out; } rows[] = {
      {4099, 1000}, {4100, 999}, {8192, 500}, {131071, 31}, {200000, 31},
  };
  for (const auto& r : rows) {
    // 20 samples whose magnitudes add to the sum (|-32768| counts as 32767).
    V h(20, 0);
    int32_t left = r.sum;
    for (int n = 0; n < 20 && left > 0; ++n) {
      const int32_t v = left > 32767 ? 32767 : left;
      // The signs alternate so that a plain sum would largely cancel, and only a sum of magnitudes
      // meets the thresholds. For 131071 the entries are four of magnitude 32767 and one of 3.
      h[n] = static_cast<int16_t>(n % 2 ? -v : v);
      left -= v;
    }
    if (left > 0) h[19] = -32768;
    const V x(40, 1000);
    AtEveryLevel([&](Level L) {
      V y(40, 0);
      ScaleByResponseSumVariants[I(L)](h.data(), 20, x.data(), y.data(), 40);
      EXPECT_EQ(y, V(40, r.out)) << "sum " << r.sum;
    });
  }
}

TEST(SpeechFilterFamilyLevels, ShortTermFixedSaturationReported) {
  const V a = {4096, -4000, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  AtEveryLevel([&](Level L) {
    // Ten history samples precede the 40-sample block, and input and output are the same pointer,
    // so the filter runs in place.
    V buf(50, 30000);
    V h(20);
    EXPECT_EQ(ShortTermPostFilterFixedVariants[I(L)](a.data(), buf.data() + 10, buf.data() + 10, h.data()), StatusOverflow);
    EXPECT_EQ(*std::max_element(buf.begin() + 10, buf.end()), 32767);
    // A flat filter leaves a quiet block as it is.
    const V flat = {4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    V q(50, 0);
    for (int n = 10; n < 50; ++n) q[n] = static_cast<int16_t>(n * 10);
    // The expected block is copied before the call, since the filter overwrites q. A difference of
    // 1 is allowed because the stages may round.
    const V expect(q.begin() + 10, q.end());
    EXPECT_EQ(ShortTermPostFilterFixedVariants[I(L)](flat.data(), q.data() + 10, q.data() + 10, h.data()), StatusOk);
    for (int n = 0; n < 40; ++n) EXPECT_NEAR(q[10 + n], expect[n], 1) << n;
    EXPECT_EQ(ShortTermPostFilterFixedVariants[I(L)](a.data(), nullptr, q.data() + 10, h.data()), StatusNullPointer);
  });
}

// --- adaptive gain control -----------------------------------------------------------

int32_t Decay(int32_t g) { return (g * 32358 + 16384) >> 15; }

TEST(SpeechFilterFamilyLevels, AdaptiveGainControlCases) {
  const V loud = Pattern(40, 12000, 91);
  V twice(40);
  // Division truncates toward zero, so an odd sample is not exactly half. The expected outputs
  // below are therefore computed from twice and not from loud.
  for (int n = 0; n < 40; ++n) twice[n] = static_cast<int16_t>(loud[n] / 2);
  const V zero(40, 0);
  AtEveryLevel([&](Level L) {
    const auto agc = AdaptiveGainControlVariants[I(L)];
    // Null pointers: nothing changes.
    V io = loud;
    int16_t g = 16384;
    EXPECT_EQ(agc(loud.data(), io.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(agc(nullptr, io.data(), &g), StatusNullPointer);
    EXPECT_EQ(io, loud);
    EXPECT_EQ(g, 16384);
    // A silent post-filtered block: gain 0, block unchanged.
    io = zero;
    EXPECT_EQ(agc(loud.data(), io.data(), &g), StatusOk);
    EXPECT_EQ(g, 0);
    EXPECT_EQ(io, zero);
    // Both silent: the gain decays per sample.
    g = 20000;
    EXPECT_EQ(agc(zero.data(), io.data(), &g), StatusOk);
    int32_t expect = 20000;
    // The gain moves once per sample and not once per block, so the reference applies the rounded
    // decay 40 times. A single multiplication by the 40th power would round differently.
    for (int n = 0; n < 40; ++n) expect = Decay(expect);
    EXPECT_EQ(g, expect);
    EXPECT_EQ(io, zero);
    // Silent input, loud block: the decaying gain scales each sample.
    io = loud;
    g = 16384;
    EXPECT_EQ(agc(zero.data(), io.data(), &g), StatusOk);
    int32_t gg = 16384;
    for (int n = 0; n < 40; ++n) {
      gg = Decay(gg);
      // The gain is Q14 and is updated before it is applied: the first sample is already scaled by
      // Decay(16384) = 16179.
      EXPECT_EQ(io[n], (gg * loud[n] + 8192) >> 14) << n;
    }
    EXPECT_EQ(g, gg);
    // Gain 0 and silent input: every sample becomes 0.
    io = loud;
    g = 0;
    EXPECT_EQ(agc(zero.data(), io.data(), &g), StatusOk);
    EXPECT_EQ(io, zero);
    EXPECT_EQ(g, 0);
    // Equal levels at unit gain: unchanged.
    io = loud;
    g = 16384;
    EXPECT_EQ(agc(loud.data(), io.data(), &g), StatusOk);
    EXPECT_EQ(io, loud);
    // Decay(16384) is 16179, so the gain stays at unity only if the level term adds back 205, half
    // of the 410 in the louder case below.
    EXPECT_EQ(g, 16384);
    // An input twice as loud: the ratio saturates (g0 = 410) and the gain
    // climbs to the fixed point of g = round(0.9875 g) + 410, which is
    // 32729 in this arithmetic, and stays there.
    g = 16384;
    for (int sub = 0; sub < 20; ++sub) {
      // The block is scaled in place, so it is reloaded for each subframe. The gain alone carries
      // over, and 20 subframes give it 800 updates to settle.
      io = twice;
      EXPECT_EQ(agc(loud.data(), io.data(), &g), StatusOk);
    }
    EXPECT_EQ(g, 32729);
    EXPECT_EQ(Decay(32729) + 410, 32729);
    io = twice;
    EXPECT_EQ(agc(loud.data(), io.data(), &g), StatusOk);
    EXPECT_EQ(g, 32729);
    for (int n = 0; n < 40; ++n) EXPECT_EQ(io[n], (32729 * twice[n] + 8192) >> 14) << n;
  });
}

TEST(SpeechFilterFamilyLevels, MultiplyVectorsInPlaceScaledCases) {
  AtEveryLevel([&](Level L) {
    const auto mul = MultiplyVectorsInPlaceScaled16Variants[I(L)];
    V g(40, 16384), v = Pattern(40, 32767, 101);
    const V before = v;
    EXPECT_EQ(mul(g.data(), v.data(), 40, 14), StatusOk);
    // At scale 14 the rounding half is 8192, too small to change an exact product: (16384 * v +
    // 8192) >> 14 is v for either sign.
    EXPECT_EQ(v, before);  // unit gain in Q14
    V g1 = {32767}, v1 = {-32768};
    EXPECT_EQ(mul(g1.data(), v1.data(), 1, 14), StatusOk);
    EXPECT_EQ(v1[0], -32768);  // -65535 clamped
    V g0 = {3, -5}, v0 = {20000, 7};
    EXPECT_EQ(mul(g0.data(), v0.data(), 2, 0), StatusOk);  // scale 0: no rounding
    // The product 60000 clamps to 32767 while the call still returns StatusOk, so a caller can't
    // learn of saturation from the status.
    EXPECT_EQ(v0, (V{32767, -35}));
    V gl = {2, 2}, vl = {100, 100};
    EXPECT_EQ(mul(gl.data(), vl.data(), 1, 0), StatusOk);
    EXPECT_EQ(vl, (V{200, 100}));  // len 1 changes one sample
    V gm = {-32768}, vm = {-32768};
    EXPECT_EQ(mul(gm.data(), vm.data(), 1, 31), StatusOk);
    EXPECT_EQ(vm[0], 1);  // (2^30 + 2^30) >> 31, formed without overflow
    // Size and scale are each refused alone, and the null pointer is reported even when both
    // others are invalid. The final comparison shows that vl still holds the values of the last
    // accepted call.
    EXPECT_EQ(mul(gl.data(), vl.data(), 0, 14), StatusBadSize);
    EXPECT_EQ(mul(nullptr, vl.data(), 0, -1), StatusNullPointer);
    EXPECT_EQ(mul(gl.data(), vl.data(), 2, -1), StatusBadScale);
    EXPECT_EQ(mul(gl.data(), vl.data(), 2, 32), StatusBadScale);
    EXPECT_EQ(vl, (V{200, 100}));
  });
}

}  // namespace
}  // namespace postfilter_family_levels_test
