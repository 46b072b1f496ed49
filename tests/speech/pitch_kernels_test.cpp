// Correlation-lag kernels of the pitch searches: worked values and edges at
// every level, and the level sweep.
#include "speech/pitch_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <climits>
#include <string>
#include <tuple>
#include <vector>

#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

TEST(SpeechPitchKernels, MaxAutocorrelationLagChecksAndEdges) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V x(200, 0);
    int32_t max = 7, lag = 7;
    // The pointer sits behind 150 samples of history because lags look backwards from it.
    const int16_t* cur = x.data() + 150;
    // The length is 0 here too, yet the null pointer is reported. The later length-0 call with
    // valid pointers gets the size status, and both outputs must still hold 7 after all four
    // refusals.
    EXPECT_EQ(MaxAutocorrelationLagVariants[I(L)](nullptr, 0, 1, 2, &max, &lag), StatusNullPointer);
    EXPECT_EQ(MaxAutocorrelationLagVariants[I(L)](cur, 40, 1, 2, nullptr, &lag), StatusNullPointer);
    EXPECT_EQ(MaxAutocorrelationLagVariants[I(L)](cur, 40, 1, 2, &max, nullptr), StatusNullPointer);
    EXPECT_EQ(MaxAutocorrelationLagVariants[I(L)](cur, 0, 1, 2, &max, &lag), StatusBadSize);
    EXPECT_EQ(max, 7);
    EXPECT_EQ(lag, 7);
    // Silence: every lag ties at 0, the first wins.
    ASSERT_EQ(MaxAutocorrelationLagVariants[I(L)](cur, 40, 37, 43, &max, &lag), StatusOk);
    // A later lag must be strictly greater to replace the best one, so among equal values the
    // smallest lag stays.
    EXPECT_EQ(lag, 37);
    EXPECT_EQ(max, 0);
    // Empty range.
    ASSERT_EQ(MaxAutocorrelationLagVariants[I(L)](cur, 40, 44, 43, &max, &lag), StatusOk);
    // An empty range still counts as success and overwrites both outputs, with lag 0 and the
    // lowest 32-bit value.
    EXPECT_EQ(lag, 0);
    EXPECT_EQ(max, INT_MIN);
    // One product per lag: sums at the doubling limits.
    struct Row { int16_t a, b; int32_t want; };
    // The sum is doubled with saturation. 2 * 32767^2 = 2147352578 still fits, 2 * 2^30 = 2^31
    // clamps to INT_MAX, and -2 * 32768 * 32767 = -2147418112 fits on the negative side.
    for (Row r : {Row{32767, 32767, 2147352578}, Row{-32768, -32768, INT_MAX}, Row{-32768, 32767, -2147418112},
                  Row{1, 1, 2}}) {
      V y(10, 0);
      y[9] = r.a;
      y[4] = r.b;
      // With length 1 and lag 5 the only product is y[9] * y[4].
      ASSERT_EQ(MaxAutocorrelationLagVariants[I(L)](y.data() + 9, 1, 5, 5, &max, &lag), StatusOk);
      EXPECT_EQ(lag, 5);
      EXPECT_EQ(max, r.want) << r.a << "*" << r.b;
    }
  }
}

// Three pairs (x[i], x[i - lag]) whose products add up to c:
// 32767 * 32767, 32767 * q and rem * 1, all carrying the sign of c.
void PlacePairs(int16_t* x, int32_t lag, int32_t stride, int64_t c) {
  // The sign is carried by the current samples alone, so the three past samples are never
  // negative.
  const int s = c < 0 ? -1 : 1;
  // The magnitude of c must be at least 32767^2, or the remainder turns negative, and small enough
  // that r / 32767 fits in 16 bits. For c = 2^30 the remainder is 65535, which splits into 2 *
  // 32767 + 1 * 1.
  const int64_t r = (c < 0 ? -c : c) - 32767LL * 32767;
  const int16_t first[3] = {static_cast<int16_t>(s * 32767), static_cast<int16_t>(s * 32767), static_cast<int16_t>(s * (r % 32767))};
  const int16_t second[3] = {32767, static_cast<int16_t>(r / 32767), 1};
  for (int i = 0; i < 3; ++i) {
    // The stride spaces the pairs out, so a kernel that uses every second sample still meets all
    // three. The lag must keep past and current positions from overlapping, as lag 5 with stride 1
    // and lag 100 with stride 2 do.
    x[i * stride] = first[i];
    x[i * stride - lag] = second[i];
  }
}

TEST(SpeechPitchKernels, MaxAutocorrelationLagDoubling) {
  struct Row { int64_t c; int32_t want; };
  for (Level L : kAllLevels)
    for (Row r : {Row{1073741823, 2147483646}, Row{1073741824, INT_MAX}, Row{-1073741824, INT_MIN},
                  Row{-1073741823, -2147483646}, Row{-1073741825, INT_MIN}}) {
      V z(20, 0);
      // Starting at z[10], lag 5 places the past samples at z[5] to z[7], inside the buffer and
      // clear of the current ones at z[10] to z[12].
      PlacePairs(z.data() + 10, 5, 1, r.c);
      int32_t max = 0, lag = 0;
      ASSERT_EQ(MaxAutocorrelationLagVariants[I(L)](z.data() + 10, 3, 5, 5, &max, &lag), StatusOk);
      EXPECT_EQ(lag, 5);
      EXPECT_EQ(max, r.want) << r.c << " " << LevelSuffix(L);
    }
}

TEST(SpeechPitchKernels, MaxAutocorrelationLagTiesKeepTheSmallestLag) {
  V x(200, 0);
  for (int i = 0; i < 200; i += 10) x[i] = 1000;  // period 10: lags 20, 30, ... tie
  int32_t max = 0, lag = 0;
  for (Level L : kAllLevels) {
    // The block from x[150] holds four pulses, so each matching lag scores 2 * 4 * 1000 * 1000.
    // Within 15 to 45 the lags 20, 30 and 40 tie, and 20 wins.
    ASSERT_EQ(MaxAutocorrelationLagVariants[I(L)](x.data() + 150, 40, 15, 45, &max, &lag), StatusOk);
    EXPECT_EQ(lag, 20);
    EXPECT_EQ(max, 2 * 4 * 1000000);
  }
}

// Each output is a product scaled down by 31 bits, of which the low 16 bits are kept: 65536 * 2^30
// >> 31 is 32768, stored as -32768.
TEST(SpeechPitchKernels, MultiplyQ31Vectors) {
  for (Level L : kAllLevels) {
    const int32_t a[] = {32768, 65536, INT_MAX, 0, -65536};
    const int32_t b[] = {1 << 30, 1 << 30, INT_MAX, 12345, 1 << 30};
    int16_t out[6] = {9, 9, 9, 9, 9, 9};
    MultiplyQ31VectorsVariants[I(L)](a, b, out, 5);
    // For INT_MAX squared an exact product would end in -2. The expected -6 comes from splitting
    // each factor into its upper 16 and next 15 bits and cutting the cross products: 2147352578 +
    // 2 * 65532 = 2147483642, whose low half is -6. The sixth element, still 9, shows that nothing
    // is written past the count.
    EXPECT_EQ(V(out, out + 6), (V{16384, -32768, -6, 0, -32768, 9}));
    // A count of 0 must leave the earlier results in place.
    MultiplyQ31VectorsVariants[I(L)](a, b, out, 0);
    EXPECT_EQ(out[0], 16384);
  }
}

// The count is given in samples, not products: only even indices enter the sum, which is then
// doubled.
TEST(SpeechPitchKernels, DotProductDecimated) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const V x = {3, 100, 5, 100}, y = {7, 100, 11, 100};
    int32_t r = -1;
    EXPECT_EQ(DotProductDecimatedVariants[I(L)](x.data(), y.data(), 1, &r), StatusOk);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(DotProductDecimatedVariants[I(L)](x.data(), y.data(), 2, &r), StatusOk);
    // Raising the count from 1 to 2 adds only the odd index 1, so the result stays 2 * 3 * 7 = 42.
    // A count of 3 brings in index 2 and adds 2 * 5 * 11 = 110.
    EXPECT_EQ(r, 42);
    EXPECT_EQ(DotProductDecimatedVariants[I(L)](x.data(), y.data(), 3, &r), StatusOk);
    EXPECT_EQ(r, 42 + 110);
    const V full(223, 32767), neg(223, -32768);
    // 223 samples give 112 products near 2^30, far beyond 32 bits. The result is clamped and the
    // overflow is reported in the status, in both directions.
    EXPECT_EQ(DotProductDecimatedVariants[I(L)](full.data(), full.data(), 223, &r), StatusOverflow);
    EXPECT_EQ(r, INT_MAX);
    EXPECT_EQ(DotProductDecimatedVariants[I(L)](full.data(), neg.data(), 223, &r), StatusOverflow);
    EXPECT_EQ(r, INT_MIN);
    r = 5;
    EXPECT_EQ(DotProductDecimatedVariants[I(L)](x.data(), y.data(), 3, nullptr), StatusNullPointer);
    EXPECT_EQ(DotProductDecimatedVariants[I(L)](nullptr, y.data(), 3, &r), StatusNullPointer);
    EXPECT_EQ(DotProductDecimatedVariants[I(L)](x.data(), y.data(), 0, &r), StatusBadSize);
    EXPECT_EQ(r, 5);
  }
}

TEST(SpeechPitchKernels, MaxCorrelationLagDecimated) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V x(223, 0);
    // 143 samples of history precede t, enough for the largest lag, and 80 samples follow from t
    // on.
    const int16_t* t = x.data() + 143;
    int32_t best = 1, lag = 1;
    MaxCorrelationLagDecimatedVariants[I(L)](t, 20, 40, 1, &best, &lag);
    EXPECT_EQ(lag, 20);
    EXPECT_EQ(best, 0);
    MaxCorrelationLagDecimatedVariants[I(L)](t, 40, 40, 1, &best, &lag);
    // The end of the range is exclusive, so 40 to 40 holds no lag and gives lag 0 with INT_MIN.
    // The range 20 to 40 before it ties at 0 and keeps its first lag.
    EXPECT_EQ(lag, 0);
    EXPECT_EQ(best, INT_MIN);
    // One even-sample product: 32767^2 doubles exactly.
    V y(223, 0);
    y[143] = 32767;
    y[143 - 84] = 32767;
    MaxCorrelationLagDecimatedVariants[I(L)](y.data() + 143, 80, 143, 2, &best, &lag);
    // Lag 84 is visited because it lies an even distance from the start 80 under a step of 2.
    EXPECT_EQ(lag, 84);
    EXPECT_EQ(best, 2147352578);
    // Step 2 visits only even offsets: lag 85 is never looked at.
    V z(223, 0);
    z[143] = 1000;
    z[143 - 85] = 1000;
    MaxCorrelationLagDecimatedVariants[I(L)](z.data() + 143, 80, 143, 2, &best, &lag);
    // With lag 85 skipped, every visited lag scores 0 and the first one, 80, is kept. A step of 1
    // finds 85 with 2 * 1000 * 1000.
    EXPECT_EQ(lag, 80);
    EXPECT_EQ(best, 0);
    MaxCorrelationLagDecimatedVariants[I(L)](z.data() + 143, 80, 143, 1, &best, &lag);
    EXPECT_EQ(lag, 85);
    EXPECT_EQ(best, 2000000);
    // Odd samples never count.
    V o(223, 0);
    o[143 + 1] = 1000;
    o[143 + 1 - 30] = 1000;
    MaxCorrelationLagDecimatedVariants[I(L)](o.data() + 143, 20, 40, 1, &best, &lag);
    // Even and odd are counted from the pointer passed in, not from the start of the buffer: the
    // pulse at index 144 is sample 1 of the block and is skipped, though lag 30 would match it.
    EXPECT_EQ(best, 0);
  }
}

TEST(SpeechPitchKernels, MaxCorrelationLagDecimatedLimits) {
  struct Row { int64_t c; int32_t want; };
  for (Level L : kAllLevels)
    for (Row r : {Row{1073741823, 2147483646}, Row{1073741824, INT_MAX}, Row{-1073741824, INT_MIN},
                  Row{-1073741825, INT_MIN}}) {
      V x(223, 0);
      int16_t* t = x.data() + 143;
      // With stride 2 the three current samples are t[0], t[2] and t[4]. The range 100 to 101
      // holds lag 100 alone, so the clamped sum of that lag is what comes back.
      PlacePairs(t, 100, 2, r.c);  // products on even samples only
      int32_t best = 0, lag = 0;
      MaxCorrelationLagDecimatedVariants[I(L)](t, 100, 101, 1, &best, &lag);
      EXPECT_EQ(best, r.want) << r.c;
      EXPECT_EQ(lag, 100);
    }
}

// Both ends of the lag range are inclusive here. An empty range leaves the outputs as they were,
// unlike MaxAutocorrelationLag, which overwrites them.
TEST(SpeechPitchKernels, SearchIntegerPitchLag) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V d(40, 0), exc(200, 0);
    int16_t* e = exc.data() + 150;
    int32_t best = 5, lag = 5;
    // Empty range writes nothing.
    SearchIntegerPitchLagVariants[I(L)](d.data(), e, 40, 30, 29, &best, &lag);
    EXPECT_EQ(best, 5);
    EXPECT_EQ(lag, 5);
    // count 0: every value 0, the first lag.
    SearchIntegerPitchLagVariants[I(L)](d.data(), e, 0, 30, 35, &best, &lag);
    EXPECT_EQ(lag, 30);
    EXPECT_EQ(best, 0);
    // All negative: the least negative one.
    d[0] = 100;
    // Only d[0] is non-zero, so each lag scores 2 * 100 * e[-lag]: -1000, -600, -600 and -1800 for
    // lags 30 to 33.
    e[-30] = -5; e[-31] = -3; e[-32] = -3; e[-33] = -9;
    SearchIntegerPitchLagVariants[I(L)](d.data(), e, 40, 30, 33, &best, &lag);
    EXPECT_EQ(lag, 31);  // ties: 31 before 32
    EXPECT_EQ(best, -600);
    // Saturated values do not replace the first saturated lag.
    V big(40, 32767), ex2(200, 0);
    // Only the 150 samples before the block are loud. From lag 40 on, a 40-sample block reads
    // nothing but those, so every lag saturates.
    for (int j = 0; j < 150; ++j) ex2[j] = 32767;
    SearchIntegerPitchLagVariants[I(L)](big.data(), ex2.data() + 150, 40, 40, 45, &best, &lag);
    EXPECT_EQ(lag, 40);
    EXPECT_EQ(best, INT_MAX);
    SearchIntegerPitchLagVariants[I(L)](big.data(), ex2.data() + 150, 40, 43, 43, &best, &lag);
    // The previous call left best at INT_MAX, and this lag only equals it. Reporting 43 shows that
    // each call starts its comparison afresh.
    EXPECT_EQ(lag, 43);
    // Pairs of (-32768)^2 (a pair sum of 2^31) and mixed lengths: the
    // exact sums, the largest first lag.
    V low(43, -32768), ex3(200, -32768);
    // This sample is the first one read at lag 41, so its product is negative there, while lag 40
    // starts one sample later and misses it.
    ex3[150 - 41] = 32767;
    for (int32_t n : {40, 43, 7}) {
      SearchIntegerPitchLagVariants[I(L)](low.data(), ex3.data() + 150, n, 40, 41, &best, &lag);
      EXPECT_EQ(lag, 40) << n;
      const int64_t sum40 = int64_t{n} << 30;
      // n * 2^31 exceeds INT_MAX for all three lengths, so the clamped value is expected. Adding
      // just two such products in 32 bits would already wrap to a negative number. Lag 41
      // saturates as well, which leaves the tie to the lower lag.
      EXPECT_EQ(best, sum40 * 2 > INT_MAX ? INT_MAX : static_cast<int32_t>(sum40 * 2)) << n;
    }
    V mixed(40);
    for (int j = 0; j < 40; ++j) mixed[j] = static_cast<int16_t>(j % 3 == 0 ? -32768 : 9000 - 400 * j);
    V ex4(200);
    for (int j = 0; j < 200; ++j) ex4[j] = static_cast<int16_t>(j % 2 == 0 ? -32768 : 12345 - 111 * j);
    // The reference starts at the lowest value with the first lag, so that lag stands if no sum
    // rises above INT_MIN.
    int32_t want = INT_MIN, wantLag = 20;
    for (int32_t t = 20; t <= 30; ++t) {
      int64_t s = 0;
      for (int j = 0; j < 40; ++j) s += int64_t{mixed[j]} * ex4[150 + j - t];
      // The sum is kept exact in 64 bits and clamped once after doubling, so clamping partial sums
      // along the way could give a different result.
      const int32_t v = static_cast<int32_t>(std::clamp<int64_t>(2 * s, INT_MIN, INT_MAX));
      // The strict comparison keeps the lower lag on a tie, as the kernel must.
      if (v > want) {
        want = v;
        wantLag = t;
      }
    }
    SearchIntegerPitchLagVariants[I(L)](mixed.data(), ex4.data() + 150, 40, 20, 30, &best, &lag);
    EXPECT_EQ(best, want);
    EXPECT_EQ(lag, wantLag);
  }
}

// The forward lag maximum: worked values at every level. Lags look into the
// signal's future; an empty range, and a range whose every doubled value is
// -2^31, report lag 0 and -2^31; sums wrap before they are doubled.
TEST(SpeechPitchKernels, MaxForwardCorrelationLagTable) {
  // Worked rows: with n = 2 the alternating ones score 2 at lags 2 and 4, so 2 is kept. Two
  // products of 32767^2 add up to 2147352578, still within 32 bits, and clamp only on doubling.
  // Eight products of 2^30 wrap to 0 before doubling, so the result is 0 rather than a clamped
  // maximum.
  struct Row {
    const char* what;
    V x;
    int32_t n, lagMin, lagMax;
    // Lag 0 beside INT_MIN means that no lag was taken. The sum -2147418112 doubles and clamps to
    // INT_MIN, which is not greater than the starting value, so lag 1 is not recorded.
    int32_t max, lag;
  } rows[] = {
      {"ties keep the lowest lag", {1, 0, 1, 0, 1, 0, 1}, 2, 1, 4, 2, 2},
      {"one lag", {300, 7, -200}, 1, 2, 2, -120000, 2},
      {"doubling saturates high", {32767, 32767, 32767, 32767}, 2, 1, 1, INT_MAX, 1},
      {"below -2^30 is never taken", {-32768, 32767, -32768}, 2, 1, 1, INT_MIN, 0},
      {"(-32768)^2 pairs wrap the sum to 0", V(9, -32768), 8, 1, 1, 0, 1},
      {"empty range", {5, 5, 5}, 1, 2, 1, INT_MIN, 0},
      {"the future only", {2, 0, 0, 3, 0, 0, 0}, 1, 0, 3, 12, 3},
  };
  for (Level L : kAllLevels) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(LevelSuffix(L)) + ": " + r.what);
      // The signal starts its own allocation: nothing before x is read.
      std::vector<int16_t> x(r.x);
      int32_t max = 7, lag = 7;
      // The lag bounds come before the length in the call, whereas a row lists the length first.
      // The signal must hold at least n + lagMax samples.
      MaxForwardCorrelationLagVariants[I(L)](x.data(), r.lagMin, r.lagMax, r.n, &max, &lag);
      EXPECT_EQ(max, r.max);
      EXPECT_EQ(lag, r.lag);
    }
  }
}

// The lane maximum over v[-lag]: lanes of four lags, the tail on lane 0,
// ties to the lower lag, empty lanes at -2^31 and lag 0; the same five
// entries at every level.
TEST(SpeechPitchKernels, MaxValueWithLag32Table) {
  struct Row {
    const char* what;
    // Both bounds are inclusive, so lo = hi is a single lag and hi = lo - 1 an empty range.
    int32_t lo, hi;
    std::vector<std::pair<int32_t, int32_t>> values;  // lag, value (others 0)
    int32_t fill;
    // Lags are taken from hi downwards in groups of four, one per entry 0 to 3, and the last one
    // to four lags go to entry 4. For 10 to 21 the groups are 21..18 and 17..14, and 13..10 form
    // the tail. Entry 0 compares lags 21 and 17, both 5, and keeps 17; the tail finds 5 at lag 11.
    int32_t lags[5], maxes[5];
  } rows[] = {
      {"lanes and tail", 10, 21, {{21, 5}, {17, 5}, {20, 7}, {15, 9}, {11, 5}}, 0,
       {17, 20, 15, 14, 11}, {5, 7, 9, 0, 5}},
      {"one lag: the tail alone", 30, 30, {{30, -4}}, 0,
       {0, 0, 0, 0, 30}, {INT_MIN, INT_MIN, INT_MIN, INT_MIN, -4}},
      {"empty range", 31, 30, {}, 0, {0, 0, 0, 0, 0}, {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN}},
      {"-2^31 everywhere still takes lags", 0, 7, {}, INT_MIN,
       {7, 6, 5, 4, 0}, {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN}},
      {"sixteen lags, greatest in the tail", 100, 116, {{100, INT_MAX}, {116, 3}, {101, 3}}, -1,
       {116, 103, 102, 101, 100}, {3, -1, -1, 3, INT_MAX}},
  };
  for (Level L : kAllLevels) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(LevelSuffix(L)) + ": " + r.what);
      std::vector<int32_t> storage(130, r.fill);
      // Lags index backwards from v, so the pointer sits 120 entries in. The largest lag in the
      // rows, 116, still lands at storage[4].
      int32_t* v = storage.data() + 120;
      for (const auto& [lagOf, value] : r.values) v[-lagOf] = value;
      // The starting 7s show that even an empty range writes all five entries, replacing them with
      // lag 0 and INT_MIN.
      alignas(16) int32_t lags[5] = {7, 7, 7, 7, 7};
      alignas(16) int32_t maxes[5] = {7, 7, 7, 7, 7};
      MaxValueWithLag32Variants[I(L)](v, r.lo, r.hi, lags, maxes);
      for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(lags[j], r.lags[j]) << "entry " << j;
        EXPECT_EQ(maxes[j], r.maxes[j]) << "entry " << j;
      }
    }
  }
}

TEST(SpeechPitchKernels, LevelsAgree) {
  speechtest::ForEachCase(speechtest::DefaultLengths(), [&](const speechtest::Case& c) {
    const int32_t hist = 150;
    // One seed fills the signal with -32768, whose products of 2^30 push the sums out of 32 bits.
    // The others use random samples.
    const V sig = c.offsetSeed == 7 ? c.rng.Constant<int16_t>(hist + c.n, -32768) : c.rng.Samples16(hist + c.n);
    // The upper bound can fall one below the lower, so empty ranges are swept too.
    const int32_t lo = c.rng.Range(1, 100), hi = lo + c.rng.Range(-1, 45) ;
    speechtest::ExpectLevelsAgree(c.Label("MaxAutocorrelationLag"),
                                  [&](speechtest::Arena& ar) {
                                    ar.Add(sig, c.Offset(0)); ar.AddOutput<int32_t>(1, c.Offset(1, 4)); ar.AddOutput<int32_t>(1, c.Offset(2, 4)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    // Capping the lag at 149 keeps the furthest read inside the
                                    // 150 history samples. The lower bound stays at 100 or less,
                                    // so the cap cannot empty a range.
                                    return MaxAutocorrelationLagVariants[I(L)](ar.Ptr<int16_t>(0) + hist, c.n, lo, hi > 149 ? 149 : hi,
                                                                               ar.Ptr<int32_t>(1), ar.Ptr<int32_t>(2)); });
    speechtest::ExpectLevelsAgree(c.Label("DotProductDecimated"),
                                  [&](speechtest::Arena& ar) { ar.Add(sig, c.Offset(0)); ar.AddOutput<int32_t>(1, c.Offset(1, 4)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    // The signal is correlated with its own part 150 samples
                                    // later; both operands have c.n samples within the one buffer.
                                    return DotProductDecimatedVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(0) + hist, c.n, ar.Ptr<int32_t>(1)); });
    const std::vector<int32_t> a32 = c.rng.Samples32(c.n), b32 = c.rng.Samples32(c.n);
    speechtest::ExpectLevelsAgree(c.Label("MultiplyQ31Vectors"),
                                  [&](speechtest::Arena& ar) { ar.Add(a32, c.Offset(0, 4)); ar.Add(b32, c.Offset(1, 4)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    MultiplyQ31VectorsVariants[I(L)](ar.Ptr<int32_t>(0), ar.Ptr<int32_t>(1), ar.Ptr<int16_t>(2), c.n); });
    if (c.n == 40 || c.n == 80 || c.n == 100) {
      // 223 samples are 143 of history plus 80 from the pointer on. Two seeds use the full-scale
      // constants, where many lags tie or saturate and the levels must still pick the same one.
      const V frame = c.offsetSeed == 6   ? c.rng.Constant<int16_t>(223, 32767)
                      : c.offsetSeed == 5 ? c.rng.Constant<int16_t>(223, -32768)
                                          : c.rng.Samples16(223);
      // The triples are start, exclusive end and step. They include the empty range 30 to 30, a
      // step of 3 and lags shorter than the block.
      for (const auto& range : {std::tuple<int32_t, int32_t, int32_t>{20, 40, 1}, {40, 80, 1}, {80, 143, 2}, {30, 30, 1}, {25, 60, 3}, {1, 12, 1}}) {
        const int32_t start = std::get<0>(range), end = std::get<1>(range), step = std::get<2>(range);
        speechtest::ExpectLevelsAgree(c.Label("MaxCorrelationLagDecimated"),
                                      [&](speechtest::Arena& ar) {
                                        ar.Add(frame, c.Offset(0)); ar.AddOutput<int32_t>(1, c.Offset(1, 4)); ar.AddOutput<int32_t>(1, c.Offset(2, 4)); },
                                      [&](Level L, speechtest::Arena& ar) {
                                        MaxCorrelationLagDecimatedVariants[I(L)](ar.Ptr<int16_t>(0) + 143, start, end, step,
                                                                                 ar.Ptr<int32_t>(1), ar.Ptr<int32_t>(2)); });
      }
      const V d = c.rng.Samples16(c.n);
      // Here the ends are inclusive: 50 to 50 is one lag, 30 to 29 is empty, and 143 reaches the
      // oldest sample of the frame.
      for (const auto& bounds : {std::pair<int32_t, int32_t>{20, 26}, {134, 143}, {30, 29}, {50, 50}}) {
        const int32_t lo2 = bounds.first, hi2 = bounds.second;
        speechtest::ExpectLevelsAgree(c.Label("SearchIntegerPitchLag"),
                                      [&](speechtest::Arena& ar) {
                                        ar.Add(d, c.Offset(0)); ar.Add(frame, c.Offset(1));
                                        ar.AddOutput<int32_t>(1, c.Offset(2, 4)); ar.AddOutput<int32_t>(1, c.Offset(3, 4)); },
                                      [&](Level L, speechtest::Arena& ar) {
                                        // The length is fixed at 40 whatever c.n is, which the
                                        // enclosing condition allows because d then has at least
                                        // 40 samples.
                                        SearchIntegerPitchLagVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1) + 143, 40, lo2, hi2,
                                                                            ar.Ptr<int32_t>(2), ar.Ptr<int32_t>(3)); });
      }
    }
    // Forward lags read past the block, so the signal has 50 extra samples, and the upper lag is
    // capped at 50 to match. The last read is then index c.n - 1 + 50, the final sample.
    const V future = c.offsetSeed == 7 ? c.rng.Constant<int16_t>(c.n + 50, -32768) : c.rng.Samples16(c.n + 50);
    const int32_t fLo = c.rng.Range(0, 30), fHi = std::min(fLo + c.rng.Range(-1, 25), 50);
    speechtest::ExpectLevelsAgree(c.Label("MaxForwardCorrelationLag"),
                                  [&](speechtest::Arena& ar) {
                                    ar.Add(future, c.Offset(0)); ar.AddOutput<int32_t>(1, c.Offset(1, 4)); ar.AddOutput<int32_t>(1, c.Offset(2, 4)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    MaxForwardCorrelationLagVariants[I(L)](ar.Ptr<int16_t>(0), fLo, fHi, c.n,
                                                                           ar.Ptr<int32_t>(1), ar.Ptr<int32_t>(2)); });
    // The constant table makes every lag tie, which exercises the rule that the lower lag wins in
    // each entry.
    const std::vector<int32_t> values = c.offsetSeed == 7 ? std::vector<int32_t>(120, 9) : c.rng.Samples32(120);
    const int32_t vLo = c.rng.Range(0, 50), vHi = vLo + c.rng.Range(-1, 60);
    speechtest::ExpectLevelsAgree(c.Label("MaxValueWithLag32"),
                                  [&](speechtest::Arena& ar) {
                                    ar.Add(values, c.Offset(0, 4)); ar.AddOutput<int32_t>(5, c.Offset(1, 4)); ar.AddOutput<int32_t>(5, c.Offset(2, 4)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    // Lag 0 is the last of the 120 values. The largest upper
                                    // bound, 50 + 60 = 110, reads index 9, still inside the table.
                                    MaxValueWithLag32Variants[I(L)](ar.Ptr<int32_t>(0) + 119, vLo, vHi, ar.Ptr<int32_t>(1),
                                                                    ar.Ptr<int32_t>(2)); });
  });
}

}  // namespace
