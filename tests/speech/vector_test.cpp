// Worked values and status matrices of the vector primitives, at every level.
#include "speech/vector.h"

#include <gtest/gtest.h>

#include <vector>

#include "speech/vector_kernels.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Passes several bad arguments at once, so that the status returned reveals which check runs
// first. Each call here must be rejected, and the shared array v is compared with its snapshot
// after each level.
TEST(SpeechVector, StatusOrderNullBeforeSizeBeforeShift) {
  int16_t v[4] = {1, 2, 3, 4};
  const V before(v, v + 4);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    // Every primitive: len 0 / -1 with valid pointers: -6; null with len 0: -8.
    for (int32_t n : {0, -1}) {
      EXPECT_EQ(ZeroVector16Variants[I(L)](v, n), StatusBadSize);
      EXPECT_EQ(ZeroVector16Variants[I(L)](nullptr, n), StatusNullPointer);
      EXPECT_EQ(CopyVector16Variants[I(L)](v, nullptr, n), StatusNullPointer);
      EXPECT_EQ(AddVectorSat16Variants[I(L)](v, v, v, n), StatusBadSize);
      EXPECT_EQ(AddVectorSat16Variants[I(L)](v, nullptr, v, n), StatusNullPointer);
      EXPECT_EQ(MinimumValue16Variants[I(L)](v, n, nullptr), StatusNullPointer);
      EXPECT_EQ(SumScaledVariants[I(L)](nullptr, n, nullptr, 0), StatusNullPointer);
    }
    // In-place left shift: shift 16 behaves as ZeroVector16 (its checks).
    EXPECT_EQ(ShiftLeftVectorInPlace16Variants[I(L)](16, nullptr, 4), StatusNullPointer);
    // Shift 16 on valid data would zero v, so the length check has to come before any write.
    EXPECT_EQ(ShiftLeftVectorInPlace16Variants[I(L)](16, v, 0), StatusBadSize);
    EXPECT_EQ(ShiftLeftVectorInPlace16Variants[I(L)](-1, nullptr, 4), StatusNullPointer);
    EXPECT_EQ(ShiftLeftVectorInPlace16Variants[I(L)](-1, v, 0), StatusBadSize);
    // Only with a good pointer and a good length does the negative shift itself get reported.
    EXPECT_EQ(ShiftLeftVectorInPlace16Variants[I(L)](-1, v, 4), StatusBadShift);
    EXPECT_EQ(ShiftRightVectorInPlace16Variants[I(L)](-1, v, 4), StatusBadShift);
    // Shift 0 of the out-of-place shifts is a copy, status included.
    EXPECT_EQ(ShiftRightVector16Variants[I(L)](nullptr, 0, v, 4), StatusNullPointer);
    EXPECT_EQ(ShiftLeftVector16Variants[I(L)](nullptr, 0, v, 4), StatusNullPointer);
    // Shift 20: a null source still gives -8, a null destination -8 from the zeroing.
    EXPECT_EQ(ShiftLeftVector16Variants[I(L)](nullptr, 20, v, 4), StatusNullPointer);
    EXPECT_EQ(ShiftLeftVector16Variants[I(L)](v, 20, nullptr, 4), StatusNullPointer);
    EXPECT_EQ(ShiftLeftVector16Variants[I(L)](v, -1, v, 0), StatusBadSize);
    EXPECT_EQ(ShiftLeftVector16Variants[I(L)](v, -1, v, 4), StatusBadShift);
    // A variant that wrote before finishing its checks would show up here, even if its status was
    // right.
    EXPECT_EQ(V(v, v + 4), before);
  }
}

// Exact results for small inputs, chosen at the edges where wrapping, saturation and rounding
// differ. Every variant must give the same values.
TEST(SpeechVector, WorkedValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V a = {5, -5, 0, -32768};
    // A count beyond the 16-bit width fills with the sign, so negatives end at -1 and the rest at
    // 0.
    ASSERT_EQ(ShiftRightVectorInPlace16Variants[I(L)](40, a.data(), 4), StatusOk);
    EXPECT_EQ(a, (V{0, -1, 0, -1}));
    a = {16384, -16385, 1};
    ShiftLeftVectorInPlace16Variants[I(L)](1, a.data(), 3);
    // The left shift wraps and does not saturate: 32768 becomes -32768, and -32770 + 65536 =
    // 32766.
    EXPECT_EQ(a, (V{-32768, 32766, 2}));
    a = {16384};
    ShiftLeftVectorInPlace16Variants[I(L)](2, a.data(), 1);
    EXPECT_EQ(a, (V{0}));
    a = {-32768, -1, 0, 32767};
    AbsVectorInPlaceSat16Variants[I(L)](a.data(), 4);
    EXPECT_EQ(a, (V{32767, 1, 0, 32767}));

    int16_t d = 0;
    const int16_t one = 1, m1 = -1, mn = -32768, mx = 32767;
    // The first operand is subtracted from the second: -32768 - 1 clamps to -32768. The opposite
    // order would give 32769 and clamp to 32767.
    SubtractVectorSat16Variants[I(L)](&one, &mn, &d, 1);
    EXPECT_EQ(d, -32768);
    SubtractVectorSat16Variants[I(L)](&m1, &mx, &d, 1);
    EXPECT_EQ(d, 32767);

    // dst is a by-value copy that the kernel overwrites with (src + dst) / 2^scale, rounded with
    // ties to even and then saturated.
    auto scaled = [&](V src, V dst, int32_t scale) {
      AddVectorInPlaceScaled16Variants[I(L)](src.data(), dst.data(), static_cast<int32_t>(dst.size()), scale);
      return dst;
    };
    EXPECT_EQ(scaled({3, -3, 1, -1}, {0, 0, 0, 0}, 1), (V{2, -2, 0, 0}));
    // 6 / 4 = 1.5 rounds to 2, while 2 / 4 = 0.5 rounds to 0; the negatives mirror this.
    EXPECT_EQ(scaled({6, 2, -2, -6}, {0, 0, 0, 0}, 2), (V{2, 0, 0, -2}));
    // At scale 17 even the extreme sum, -65536 / 131072 = -0.5, rounds to 0, so the output is zero
    // for any input.
    EXPECT_EQ(scaled({1, 2, 3}, {4, 5, 6}, 17), (V{0, 0, 0}));
    EXPECT_EQ(scaled({5, -5, 0}, {0, 0, 0}, -16), (V{32767, -32768, 0}));
    EXPECT_EQ(scaled({10000}, {10000}, -1), (V{32767}));
    // The sum must keep more than 16 bits until it is scaled: 65534 / 65536 rounds to 1, but a sum
    // clamped first to 32767 would give 0.
    EXPECT_EQ(scaled({32767}, {32767}, 16), (V{1}));
    EXPECT_EQ(scaled({30000, -30000}, {30000, -30000}, 0), (V{32767, -32768}));

    a = {32765, -32768};
    AddConstantInPlaceSat16Variants[I(L)](5, a.data(), 2);
    EXPECT_EQ(a, (V{32767, -32763}));
    a = {1, 2};
    // Only the low 16 bits of the constant count, so 0x30005 adds 5 and 0x70000 below adds
    // nothing.
    AddConstantInPlaceSat16Variants[I(L)](0x30005, a.data(), 2);
    EXPECT_EQ(a, (V{6, 7}));
    EXPECT_EQ(AddConstantInPlaceSat16Variants[I(L)](0x70000, a.data(), 2), StatusOk);
    EXPECT_EQ(a, (V{6, 7}));

    V m = {1, 2, 3, 4, 5};
    // The ranges overlap with the destination ahead, so a plain ascending copy would spread the
    // first 1 over the whole vector.
    MoveVector16Variants[I(L)](m.data(), m.data() + 1, 4);
    EXPECT_EQ(m, (V{1, 1, 2, 3, 4}));
    m = {1, 2, 3, 4, 5};
    // Here the destination lies behind the source; the last element is outside the destination and
    // keeps its 5.
    MoveVector16Variants[I(L)](m.data() + 1, m.data(), 4);
    EXPECT_EQ(m, (V{2, 3, 4, 5, 5}));

    int16_t r16 = 0;
    // Nine values are one more than a 128-bit register holds, and the minimum sits in the ninth,
    // so a skipped tail would return 2.
    const V nine = {9, 8, 7, 6, 5, 4, 3, 2, -1};
    MinimumValue16Variants[I(L)](nine.data(), 9, &r16);
    EXPECT_EQ(r16, -1);
    MaximumValue16Variants[I(L)](nine.data(), 9, &r16);
    EXPECT_EQ(r16, 9);
  }
}

TEST(SpeechVector, SumAndDotProductScaling) {
  // Long enough to overflow 32 bits: 70000 * 32767 = 2293690000, and 131072 * -32768 = -2^32.
  const V big(70000, 32767), neg(131072, -32768);
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    int32_t r = 0;
    SumScaledVariants[I(L)](big.data(), 70000, &r, 0);
    EXPECT_EQ(r, INT32_MAX);
    SumScaledVariants[I(L)](neg.data(), 131072, &r, 0);
    EXPECT_EQ(r, INT32_MIN);
    for (auto [x, scale, want] : {std::tuple{3, 1, 2}, {1, 1, 0}, {-3, 1, -2}, {-1, 1, 0}, {5, 1, 2}, {1, -40, INT32_MAX}, {-1, -40, INT32_MIN}}) {
      const int16_t v = static_cast<int16_t>(x);
      SumScaledVariants[I(L)](&v, 1, &r, scale);
      EXPECT_EQ(r, want) << x << " scale " << scale;
    }
    // The sum's scale is not capped at 31: -2^32 / 2^49 rounds to 0, whereas a cap would give -2.
    SumScaledVariants[I(L)](neg.data(), 131072, &r, 49);
    EXPECT_EQ(r, 0);
    SumScaledVariants[I(L)](neg.data(), 131072, &r, 100);
    EXPECT_EQ(r, 0);
    const V two30(32768, -32768);  // sum -2^30
    // Scale -1 doubles -2^30 to -2^31, which is exactly INT32_MIN.
    SumScaledVariants[I(L)](two30.data(), 32768, &r, -1);
    EXPECT_EQ(r, INT32_MIN);

    const V m2 = {-32768, -32768};
    DotProductScaledVariants[I(L)](m2.data(), m2.data(), 2, &r, 0);
    EXPECT_EQ(r, INT32_MAX);
    const V m32(32, -32768);
    DotProductScaledVariants[I(L)](m32.data(), m32.data(), 32, &r, 0);
    EXPECT_EQ(r, INT32_MAX);
    // Scaling comes before saturation: 2^35 / 2^5 = 2^30, although the unscaled sum above clamps.
    DotProductScaledVariants[I(L)](m32.data(), m32.data(), 32, &r, 5);
    EXPECT_EQ(r, 1 << 30);
    const V m64(64, -32768);  // 64 products of 2^30: 2^36
    // Unlike the sum, the dot product caps its scale: 2^36 / 2^31 = 32, where a true scale of 40
    // would round to 0.
    DotProductScaledVariants[I(L)](m64.data(), m64.data(), 64, &r, 40);
    EXPECT_EQ(r, 32);  // the scale acts as 31
    // Every scale above 31 acts as 31, 36 included.
    DotProductScaledVariants[I(L)](m64.data(), m64.data(), 64, &r, 36);
    EXPECT_EQ(r, 32);
    // Scale 30 is below the cap and applies as given: 2^36 / 2^30 = 64.
    DotProductScaledVariants[I(L)](m64.data(), m64.data(), 64, &r, 30);
    EXPECT_EQ(r, 64);
    const V three = {3};
    const V one = {1};
    DotProductScaledVariants[I(L)](three.data(), one.data(), 1, &r, -2);
    EXPECT_EQ(r, 12);
  }
}

TEST(SpeechVectorKernels, ScaledSumTail) {
  // SumInt16Core: convergent rounding from the double, saturated to 32 bits.
  for (auto [sum, s, want] : {std::tuple<double, int32_t, int32_t>{3, 1, 2}, {5, 1, 2}, {-3, 1, -2}, {3e9, 0, INT32_MAX},
                              {-3e9, 0, INT32_MIN}, {1073741824.0, -1, INT32_MAX}, {140737488355327.0, 49, 0}, {-140737488355327.0, 49, 0},
                              {-2147483648.5, 0, INT32_MIN}, {2147483646.5, 0, 2147483646}}) {
    // The half in 2147483646.5 checks ties to even right at the upper limit: it stays 2147483646.
    EXPECT_EQ(SumInt16TailAt<Level::Sse2>(sum, s), want) << sum << " " << s;
    EXPECT_EQ(SumInt16TailAt<Level::Avx>(sum, s), want) << sum << " " << s;
  }
  // Exact over chunk boundaries at an odd element offset.
  for (int32_t n : {65536, 65537, 200000}) {
    // The spare element lets the data start at v + 1, two bytes into the buffer.
    std::vector<int16_t> v(static_cast<size_t>(n) + 1);
    int64_t exact = 0;
    for (int32_t i = 0; i < n; ++i) {
      v[static_cast<size_t>(i) + 1] = static_cast<int16_t>(i % 3 == 0 ? -32768 : 32767 - i % 7);
      exact += v[static_cast<size_t>(i) + 1];
    }
    // Comparing doubles for equality is valid here: the sum stays below 200000 * 32768, about
    // 6.6e9, far under the 2^53 limit for exact integers.
    EXPECT_EQ(SumInt16BlocksAt<Level::Sse3>(v.data() + 1, n), static_cast<double>(exact)) << n;
  }
}

TEST(SpeechVectorKernels, NonTemporalDecisions) {
  // The same size is accepted or refused depending on the second argument, and 0 there refuses it.
  // 524288 is refused even with a small second argument of 1024.
  EXPECT_TRUE(UseNonTemporalFill(600000, 512 * 1024));
  EXPECT_FALSE(UseNonTemporalFill(600000, 16 * 1024 * 1024));
  EXPECT_FALSE(UseNonTemporalFill(600000, 0));
  EXPECT_FALSE(UseNonTemporalFill(524288, 1024));
  EXPECT_TRUE(UseNonTemporalCopy<Level::Sse2>(131073, 262144));
  // The arguments match the line above; only the level differs, so each level's threshold has to
  // be kept separately.
  EXPECT_FALSE(UseNonTemporalCopy<Level::Sse3>(131073, 262144));
  EXPECT_TRUE(UseNonTemporalCopy<Level::Sse3>(524288, 1048576));
  EXPECT_FALSE(UseNonTemporalCopy<Level::Ssse3>(524288, 1048576));
  EXPECT_TRUE(UseNonTemporalCopy<Level::Avx>(1048576, 2097152));
}

TEST(SpeechVectorKernels, LargeFillAndCopyKeepContents) {
  // Big enough for the non-temporal paths wherever the processor reports a cache.
  const int32_t n = 700000;
  // The 16 spare elements leave room for the offsets and for untouched 7s around the copied range.
  std::vector<int16_t> src(static_cast<size_t>(n) + 16), dst(static_cast<size_t>(n) + 16, 7);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int16_t>(i * 31);
  for (Level L : kAllLevels) {
    // Must be refilled for each level, because the zeroing at the end of the previous pass
    // overwrites dst[4], which is checked below as a guard.
    std::fill(dst.begin(), dst.end(), 7);
    // Offsets 3 and 5 give source and destination different alignments. The elements just before
    // and just after the copy must stay 7.
    ASSERT_EQ(CopyVector16Variants[static_cast<size_t>(L)](src.data() + 3, dst.data() + 5, n), StatusOk);
    EXPECT_TRUE(std::equal(src.begin() + 3, src.begin() + 3 + n, dst.begin() + 5)) << LevelSuffix(L);
    EXPECT_EQ(dst[4], 7);
    EXPECT_EQ(dst[static_cast<size_t>(n) + 5], 7);
    ASSERT_EQ(ZeroVector16Variants[static_cast<size_t>(L)](dst.data() + 1, n), StatusOk);
    // Counting zeros over the whole range catches a gap anywhere, and dst[0] shows that the fill
    // did not start early.
    EXPECT_EQ(std::count(dst.begin() + 1, dst.begin() + 1 + n, 0), n);
    EXPECT_EQ(dst[0], 7);
  }
}

}  // namespace
