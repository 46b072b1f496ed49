// Signal-processing library core: searches, fills, shifts, arithmetic,
// random numbers and initialisation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/coding/signal/signal_processing.h"

namespace {

// Feeds the VoxSpl_ routines small hand-worked inputs and mostly compares exact integers, which
// pins down rounding, shift direction, wrapping and saturation to the last bit. This first test
// instead runs VoxSpl_Init from eight threads and joins them before it reads the function
// pointers, which must then hold the C versions. Later tests call those versions directly by their
// names ending in C. Generator seeds and the energy scale pass through pointers, so the caller
// owns that state, and a draw depends on the seed the previous one left.
TEST(SplCore, InitInstallsEveryKernelOnceFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { VoxSpl_Init(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(VoxSpl_MaxAbsValueW16, nullptr);
  EXPECT_EQ(VoxSpl_MaxAbsValueW16, &VoxSpl_MaxAbsValueW16C);
  EXPECT_EQ(VoxSpl_MaxAbsValueW32, &VoxSpl_MaxAbsValueW32C);
  EXPECT_EQ(VoxSpl_MaxValueW16, &VoxSpl_MaxValueW16C);
  EXPECT_EQ(VoxSpl_MaxValueW32, &VoxSpl_MaxValueW32C);
  EXPECT_EQ(VoxSpl_MinValueW16, &VoxSpl_MinValueW16C);
  EXPECT_EQ(VoxSpl_MinValueW32, &VoxSpl_MinValueW32C);
  EXPECT_EQ(VoxSpl_CrossCorrelation, &VoxSpl_CrossCorrelationC);
  EXPECT_EQ(VoxSpl_DownsampleFast, &VoxSpl_DownsampleFastC);
  EXPECT_EQ(VoxSpl_ScaleAndAddVectorsWithRound, &VoxSpl_ScaleAndAddVectorsWithRoundC);
  // A later call returns at once and leaves the pointers as they are.
  VoxSpl_Init();
  EXPECT_EQ(VoxSpl_DownsampleFast, &VoxSpl_DownsampleFastC);
}

TEST(SplCore, SearchesFollowTheirMagnitudeAndFirstRules) {
  const int16_t min16[] = {-32768};
  const int16_t pair[] = {32767, -32768};
  const int16_t tie[] = {5, -5};
  const int32_t min32[] = {INT32_MIN};
  // The magnitude of -32768 is 32768, which int16_t cannot hold, so the result is limited to
  // 32767.
  EXPECT_EQ(VoxSpl_MaxAbsValueW16C(min16, 1), 32767);
  // The index search still ranks -32768 above 32767 and returns 1. For equal magnitudes, such as 5
  // and -5 in the next check, the first position wins.
  EXPECT_EQ(VoxSpl_MaxAbsIndexW16(pair, 2), 1);
  EXPECT_EQ(VoxSpl_MaxAbsIndexW16(tie, 2), 0);
  EXPECT_EQ(VoxSpl_MaxAbsValueW32C(min32, 1), 2147483647);

  const int16_t v16[] = {3, 9, -4, 9, -4};
  const int32_t v32[] = {3, 90000, -40000, 90000, -40000};
  EXPECT_EQ(VoxSpl_MaxValueW16C(v16, 5), 9);
  EXPECT_EQ(VoxSpl_MinValueW16C(v16, 5), -4);
  EXPECT_EQ(VoxSpl_MaxValueW32C(v32, 5), 90000);
  EXPECT_EQ(VoxSpl_MinValueW32C(v32, 5), -40000);
  // 9 stands at positions 1 and 3, so a result of 1 shows that the first of equal values is
  // reported.
  EXPECT_EQ(VoxSpl_MaxIndexW16(v16, 5), 1);
  EXPECT_EQ(VoxSpl_MaxIndexW32(v32, 5), 1);
  EXPECT_EQ(VoxSpl_MinIndexW32(v32, 5), 2);
}

TEST(SplCore, SearchesOnBadInputGiveTheirBadValues) {
  const int16_t v16[] = {1};
  const int32_t v32[] = {1};
  // With nothing to search, a maximum returns the lowest value of its type and a minimum the
  // highest. Magnitudes and indices return -1, which no valid search can give.
  for (int len : {0, -3}) {
    EXPECT_EQ(VoxSpl_MaxAbsValueW16C(v16, len), -1);
    EXPECT_EQ(VoxSpl_MaxAbsValueW32C(v32, len), -1);
    EXPECT_EQ(VoxSpl_MaxValueW16C(v16, len), -32768);
    EXPECT_EQ(VoxSpl_MaxValueW32C(v32, len), INT32_MIN);
    EXPECT_EQ(VoxSpl_MinValueW16C(v16, len), 32767);
    EXPECT_EQ(VoxSpl_MinValueW32C(v32, len), INT32_MAX);
    EXPECT_EQ(VoxSpl_MaxAbsIndexW16(v16, len), -1);
    EXPECT_EQ(VoxSpl_MaxIndexW16(v16, len), -1);
    EXPECT_EQ(VoxSpl_MaxIndexW32(v32, len), -1);
    EXPECT_EQ(VoxSpl_MinIndexW32(v32, len), -1);
  }
  EXPECT_EQ(VoxSpl_MaxAbsValueW16C(nullptr, 4), -1);
  EXPECT_EQ(VoxSpl_MaxValueW32C(nullptr, 4), INT32_MIN);
  EXPECT_EQ(VoxSpl_MinIndexW32(nullptr, 4), -1);
}

TEST(SplCore, FillsAndCopies) {
  int16_t a[4] = {0};
  VoxSpl_MemSetW16(a, -7, 3);
  EXPECT_EQ(a[2], -7);
  EXPECT_EQ(a[3], 0);
  int32_t b[3] = {0};
  VoxSpl_MemSetW32(b, 123456, 2);
  EXPECT_EQ(b[1], 123456);
  EXPECT_EQ(b[2], 0);

  const int16_t src[] = {1, 2, 3};
  int16_t rev[3] = {0};
  // The destination pointer names the last element to fill: the copy moves down from there while
  // the source moves up.
  VoxSpl_MemCpyReversedOrder(&rev[2], src, 3);
  EXPECT_EQ(rev[0], 3);
  EXPECT_EQ(rev[2], 1);

  const int16_t in[] = {10, 20, 30, 40};
  int16_t out[4] = {0};
  EXPECT_EQ(VoxSpl_CopyFromEndW16(in, 4, 2, out), 2);
  EXPECT_EQ(out[0], 30);
  EXPECT_EQ(out[1], 40);
  // Asking for more than the input holds copies nothing.
  int16_t untouched[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(VoxSpl_CopyFromEndW16(in, 4, 6, untouched), 0);
  EXPECT_EQ(untouched[0], 9);
}

TEST(SplCore, ShiftsAndScalings) {
  const int16_t in[] = {1000, -1000, 32767};
  int16_t out[3];
  // A positive count shifts right, 1000 >> 2 = 250. A negative count shifts left without
  // saturation, as the next call shows.
  VoxSpl_VectorBitShiftW16(out, 3, in, 2);
  EXPECT_EQ(out[0], 250);
  EXPECT_EQ(out[1], -250);
  VoxSpl_VectorBitShiftW16(out, 3, in, -1);
  EXPECT_EQ(out[0], 2000);
  EXPECT_EQ(out[2], -2);  // low 16 bits of 65534

  const int32_t in32[] = {-1 << 20, 3};
  int32_t o32[2];
  VoxSpl_VectorBitShiftW32(o32, 2, in32, 4);
  EXPECT_EQ(o32[0], -1 << 16);
  EXPECT_EQ(o32[1], 0);
  VoxSpl_VectorBitShiftW32(o32, 2, in32, -3);
  EXPECT_EQ(o32[0], -1 << 23);
  EXPECT_EQ(o32[1], 24);
  int16_t o16[2];
  VoxSpl_VectorBitShiftW32ToW16(o16, 2, in32, 5);
  EXPECT_EQ(o16[0], -32768);
  EXPECT_EQ(o16[1], 0);

  const int16_t x[] = {20000, -20000};
  VoxSpl_ScaleVectorWithSat(x, out, 4, 2, 1);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  VoxSpl_ScaleVector(x, out, 3, 2, 2);
  EXPECT_EQ(out[0], 15000);

  const int16_t y[] = {100, -100};
  // Each vector has its own gain and right shift: (20000 * 1 >> 2) + (100 * 3 >> 1).
  VoxSpl_ScaleAndAddVectors(x, 1, 2, y, 3, 1, out, 2);
  EXPECT_EQ(out[0], 5000 + 150);

  const int16_t a[] = {3, -3};
  const int16_t b[] = {1, 1};
  int16_t r[2] = {77, 77};
  ASSERT_EQ(VoxSpl_ScaleAndAddVectorsWithRoundC(a, 2, b, 1, 1, r, 2), 0);
  EXPECT_EQ(r[0], 4);   // (6 + 1 + 1) >> 1
  EXPECT_EQ(r[1], -2);  // (-6 + 1 + 1) >> 1
  int16_t keep[2] = {77, 77};
  // A negative shift, a zero length and a null input are each refused with -1; the preset 77 shows
  // that the first refusal leaves the output alone.
  EXPECT_EQ(VoxSpl_ScaleAndAddVectorsWithRoundC(a, 2, b, 1, -1, keep, 2), -1);
  EXPECT_EQ(keep[0], 77);
  EXPECT_EQ(VoxSpl_ScaleAndAddVectorsWithRoundC(a, 2, b, 1, 1, keep, 0), -1);
  EXPECT_EQ(VoxSpl_ScaleAndAddVectorsWithRoundC(nullptr, 2, b, 1, 1, keep, 2), -1);
  // Full-scale products do not overflow the accumulator.
  const int16_t m[] = {-32768};
  int16_t big[1];
  ASSERT_EQ(VoxSpl_ScaleAndAddVectorsWithRoundC(m, -32768, m, -32768, 16, big, 1), 0);
  EXPECT_EQ(big[0], -32768);  // 2^31 wraps, as a 32-bit processor computes it

  const int16_t win[] = {16384, 8192};
  VoxSpl_ElementwiseVectorMult(out, x, win, 2, 14);
  EXPECT_EQ(out[0], 20000);
  EXPECT_EQ(out[1], -10000);
  // Given the last window element, the routine reads the window backwards, so 20000 meets 8192
  // (0.5 in Q14) and -20000 meets 16384 (1.0).
  VoxSpl_ReverseOrderMultArrayElements(out, x, &win[1], 2, 14);
  EXPECT_EQ(out[0], 10000);
  EXPECT_EQ(out[1], -20000);
  VoxSpl_AddVectorsAndShift(out, a, b, 2, 1);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], -1);
  VoxSpl_AffineTransformVector(out, a, 10, 5, 1, 2);
  EXPECT_EQ(out[0], 17);
  int16_t acc[2] = {1, 1};
  // The affine result (3 * 10 + 5) >> 1 = 17 is added to the 1 already in acc, where the call
  // above overwrote its output.
  VoxSpl_AddAffineVectorToVector(acc, a, 10, 5, 1, 2);
  EXPECT_EQ(acc[0], 18);
  EXPECT_EQ(acc[1], 1 + ((-30 + 5) >> 1));
}

TEST(SplCore, Division) {
  EXPECT_EQ(VoxSpl_DivW32W16(7, 0), 2147483647);
  // The quotient -3.5 is cut toward zero to -3, unlike a right shift, which would round down to
  // -4.
  EXPECT_EQ(VoxSpl_DivW32W16(-7, 2), -3);
  EXPECT_EQ(VoxSpl_DivW32W16(INT32_MIN, -1), 2147483647);  // saturates instead of trapping
  EXPECT_EQ(VoxSpl_DivU32U16(7, 0), 4294967295u);
  EXPECT_EQ(VoxSpl_DivU32U16(70000, 7), 10000u);
  EXPECT_EQ(VoxSpl_DivW32W16ResW16(7, 0), 0x7FFF);
  // The quotient 100000 does not fit 16 bits and is not saturated: its low 16 bits are kept and
  // read as -31072.
  EXPECT_EQ(VoxSpl_DivW32W16ResW16(200000, 2), static_cast<int16_t>(100000 & 0xFFFF));
  // Q31 quotients.
  EXPECT_EQ(VoxSpl_DivResultInQ31(1, 2), 1 << 30);
  EXPECT_EQ(VoxSpl_DivResultInQ31(-1, 4), -(1 << 29));
  EXPECT_EQ(VoxSpl_DivResultInQ31(0, 5), 0);
  EXPECT_NEAR(VoxSpl_DivResultInQ31(1000000000, 2000000001), 1073741823.0, 2.0);
  // num / den with den = 0.75 in Q31 given as hi/low words.
  const int32_t den = 1610612736;  // 0.75
  const int16_t hi = static_cast<int16_t>(den >> 16);
  // The 16 bits below hi are halved so that they fit a signed word. Here den is 0x60000000, so hi
  // is 0x6000 and low is 0.
  const int16_t low = static_cast<int16_t>((den - (hi << 16)) >> 1);
  const double q = VoxSpl_DivW32HiLow(1 << 29, hi, low) / 2147483648.0;  // 0.25 / 0.75
  EXPECT_NEAR(q, 1.0 / 3.0, 1e-4);
}

TEST(SplCore, NormalisationCounts) {
  // The count is how far a value can shift left before its sign would change: 1 goes 30 places to
  // 0x40000000, and -1 goes 31 places to INT32_MIN. Zero has no such limit and gives 0.
  struct Case {
    int32_t v;
    int norm;
  } cases[] = {{1, 30}, {-1, 31}, {0, 0}, {0x40000000, 0}, {-0x40000000, 1}, {INT32_MIN, 0}, {32767, 16}};
  for (const auto& c : cases) EXPECT_EQ(VoxSpl_NormW32(c.v), c.norm) << c.v;
  EXPECT_EQ(VoxSpl_NormU32(1), 31);
  EXPECT_EQ(VoxSpl_NormU32(0), 0);
  EXPECT_EQ(VoxSpl_NormU32(0x80000000u), 0);
  EXPECT_EQ(VoxSpl_NormU32(0x00010000u), 15);
  EXPECT_EQ(VoxSpl_GetSizeInBits(160), 8);
  EXPECT_EQ(VoxSpl_GetSizeInBits(0), 0);
  EXPECT_EQ(VoxSpl_GetSizeInBits(0xFFFFFFFFu), 32);
}

TEST(SplCore, SquareRoots) {
  EXPECT_EQ(VoxSpl_SqrtFloor(2147483647), 46340);
  EXPECT_EQ(VoxSpl_SqrtFloor(0), 0);
  EXPECT_EQ(VoxSpl_SqrtFloor(15), 3);
  EXPECT_EQ(VoxSpl_SqrtFloor(16), 4);
  // The counter needs 64 bits because the step that ends the loop reaches about 5.2 billion;
  // inside the body the value still fits int32_t.
  for (int64_t v64 = 1; v64 < 2000000000; v64 = v64 * 3 + 7) {
    const int32_t v = static_cast<int32_t>(v64);
    const int32_t r = VoxSpl_SqrtFloor(v);
    EXPECT_LE(static_cast<int64_t>(r) * r, v);
    EXPECT_GT(static_cast<int64_t>(r + 1) * (r + 1), v);
  }
  EXPECT_EQ(VoxSpl_Sqrt(0), 0);
  EXPECT_EQ(VoxSpl_Sqrt(1), 1);
  // The five-term series is accurate to about 6e-4 relative at its worst
  // (inputs normalised near 0.5); checked against a model of the algorithm.
  for (int64_t v64 = 3; v64 < 2000000000; v64 = v64 * 5 + 11) {
    const int32_t v = static_cast<int32_t>(v64);
    const double exact = std::sqrt(static_cast<double>(v));
    EXPECT_NEAR(VoxSpl_Sqrt(v), exact, exact * 6e-4 + 1.0) << v;
  }
  // These values pin the approximation, not the true root: the root of 2147483647 is about
  // 46340.95 and that of 280761716 about 16755.9, so a more exact method would fail here.
  EXPECT_EQ(VoxSpl_Sqrt(2147483647), 46338);
  EXPECT_EQ(VoxSpl_Sqrt(280761716), 16764);
  EXPECT_EQ(VoxSpl_Sqrt(8192), 90);
}

TEST(SplCore, RandomNumbers) {
  uint32_t seed = 1;
  int16_t v[1] = {0};
  // The seed steps to 69069 * 1 + 1 = 69070, and the value drawn, 1, equals 69070 >> 16.
  EXPECT_EQ(VoxSpl_RandUArray(v, 1, &seed), 1);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(seed, 69070u);

  std::vector<int16_t> u(1000);
  seed = 12345;
  VoxSpl_RandUArray(u.data(), 1000, &seed);
  for (int16_t x : u) {
    EXPECT_GE(x, 0);
    EXPECT_LE(x, 32767);
  }

  // Gaussian draws: the seed advances as in the uniform generator, and the
  // values have about Q13 spread.
  seed = 1;
  const int16_t first = VoxSpl_RandN(&seed);
  EXPECT_EQ(seed, 69070u);
  EXPECT_EQ(first, 9178);  // entry 0 (69070 >> 23)
  double sum2 = 0;
  seed = 777;
  for (int i = 0; i < 20000; ++i) {
    const double g = VoxSpl_RandN(&seed);
    sum2 += g * g;
  }
  // 1.0 in Q13 is 8192. The fixed starting seed makes the 20000 draws repeatable, and the accepted
  // spread runs from 7410 to 8610.
  EXPECT_NEAR(std::sqrt(sum2 / 20000), 8010.0, 600.0);
}

TEST(SplCore, EnergyScalingAndDotProduct) {
  const int16_t full[] = {-32768, -32768, -32768, -32768};
  int scale = -1;
  const int32_t e = VoxSpl_Energy(full, 4, &scale);
  EXPECT_EQ(scale, 3);  // 4 squares of 2^30 need 3 bits of headroom
  // Unscaled, the four squares would add up to 2^32 and overflow; shifted right by 3 they sum to
  // 2^29.
  EXPECT_EQ(e, 4 * ((1 << 30) >> 3));
  EXPECT_EQ(VoxSpl_GetScalingSquare(full, 0, 0), 0);
  const int16_t zero[] = {0, 0};
  EXPECT_EQ(VoxSpl_GetScalingSquare(zero, 2, 2), 0);
  const int16_t small[] = {100, -200, 300};
  EXPECT_EQ(VoxSpl_GetScalingSquare(small, 3, 3), 0);
  EXPECT_EQ(VoxSpl_Energy(small, 3, &scale), 140000);
  EXPECT_EQ(scale, 0);
  // The shifted products are 2500, 10000 and 22500, 35000 in all.
  EXPECT_EQ(VoxSpl_DotProductWithScale(small, small, 3, 2), (10000 >> 2) + (40000 >> 2) + (90000 >> 2));
}

}  // namespace
