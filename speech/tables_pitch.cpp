/*
 * Holds read-only filter taps, impulse responses and weights, plus jump constants for a 16-bit
 * linear congruential generator. The jump constants are worked out by a constexpr function,
 * spot-checked by static_assert and copied into plain arrays by macros; the other tables are
 * literals. Nothing here runs at start-up, so other static initialisers may read the tables. The
 * header must stay included, since its extern declarations give these const arrays external
 * linkage.
 */
#include "speech/tables_pitch.h"

#include <array>

namespace qorhs::speech {

// One half of a symmetric filter. At fraction 0 one side uses entries 0, 3 .. 27 and the other 3,
// 6 .. 30, so the closing zero is a tap that gets read.
const int16_t kPitchInterpolationFilter[31] = {
    29443, 25207, 14701, 3143, -4402, -5850, -2783, 1211, 3130, 2259, 0,
    -1652, -1666, -464, 756, 1099, 550, -245, -634, -451, 0,
    308, 296, 78, -120, -165, -79, 34, 91, 70, 0};

const int16_t kDispersionImpulses[3][40] = {
    {14690, 11518, 1268, -2762, -5672, 7514, -36, -2808, -3041, 4823, 2952, -8425, 3785, 1455,
     2179, -8638, 8051, -2104, -1455, 777, 1108, -2386, 2254, -364, -675, -2104, 6046, -5682,
     1072, 3123, -5059, 5312, -2330, -3729, 6924, -3890, 675, -1776, 29, 10145},
    {30274, 3831, -4037, 2972, -1049, -1003, 2477, -3044, 2815, -2232, 1753, -1612, 1714, -1776,
     1543, -1009, 429, -170, 472, -1265, 2176, -2707, 2523, -1622, 344, 826, -1530, 1724,
     -1658, 1701, -2064, 2644, -3061, 2897, -1979, 557, 780, -1370, 842, 655},
    {32767, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

struct JumpTables {
  int16_t mul[12][4];
  int16_t add[12][4];
};

// A_j and B_j of j generator steps, computed once at compile time.
constexpr JumpTables MakeJumpTables() {
  std::array<uint16_t, 49> a{}, b{};
  a[0] = 1;
  b[0] = 0;
  // One more step after j - 1 steps multiplies both constants by 31821 and adds 13849 to B; the
  // casts reduce modulo 2^16. For j = 2 this gives 44841 and 38814, stored as the signed values
  // -20695 and -26722.
  for (int j = 1; j <= 48; ++j) {
    a[j] = static_cast<uint16_t>(31821u * a[j - 1]);
    b[j] = static_cast<uint16_t>(31821u * b[j - 1] + 13849u);
  }
  JumpTables t{};
  for (int r = 0; r < 11; ++r)
    for (int k = 0; k < 4; ++k) {
      t.mul[r][k] = static_cast<int16_t>(a[r + 1]);
      t.add[r][k] = static_cast<int16_t>(b[r + 1]);
    }
  // Applied to one state copied into four lanes, this row yields the states 12, 24, 36 and 48
  // steps on; rows 0..10 then reach the 11 states after each.
  for (int k = 0; k < 4; ++k) {
    t.mul[11][k] = static_cast<int16_t>(a[12 * (k + 1)]);
    t.add[11][k] = static_cast<int16_t>(b[12 * (k + 1)]);
  }
  return t;
}

constexpr JumpTables kJump = MakeJumpTables();
static_assert(kJump.mul[0][0] == 31821 && kJump.add[0][0] == 13849);
static_assert(kJump.mul[11][0] == 16561 && kJump.add[11][0] == -8188);

}  // namespace

// An array cannot initialise another array, so the macros spell out each element.
#define QORHS_ROW(T, r) {T[r][0], T[r][1], T[r][2], T[r][3]}
#define QORHS_ROWS(T)                                                                                         \
  {QORHS_ROW(T, 0), QORHS_ROW(T, 1), QORHS_ROW(T, 2), QORHS_ROW(T, 3), QORHS_ROW(T, 4), QORHS_ROW(T, 5),        \
   QORHS_ROW(T, 6), QORHS_ROW(T, 7), QORHS_ROW(T, 8), QORHS_ROW(T, 9), QORHS_ROW(T, 10), QORHS_ROW(T, 11)}
const int16_t kGaussianJumpMultipliers[12][4] = QORHS_ROWS(kJump.mul);
const int16_t kGaussianJumpOffsets[12][4] = QORHS_ROWS(kJump.add);
#undef QORHS_ROWS
#undef QORHS_ROW

const int16_t kPostFilterShortInterpolation[7][4] = {
    {-1597, 31650, 2873, -188},   {-2147, 28469, 7041, -484},   {-1992, 23705, 12266, -933},
    {-1492, 18050, 18050, -1492}, {-933, 12266, 23705, -1992},  {-484, 7041, 28469, -2147},
    {-188, 2873, 31650, -1597}};

const int16_t kPostFilterLongInterpolation[7][16] = {
    {-59, 130, -266, 501, -887, 1595, -3390, 31915, 4439, -1874, 1023, -579, 315, -156, 72, -40},
    {-101, 218, -453, 859, -1527, 2727, -5579, 29436, 9639, -3773, 2030, -1150, 631, -317, 147, -77},
    {-122, 258, -543, 1041, -1860, 3303, -6549, 25569, 15206, -5392, 2850, -1614, 892, -455, 212, -106},
    {-123, 253, -538, 1044, -1876, 3319, -6414, 20676, 20676, -6414, 3319, -1876, 1044, -538, 253, -123},
    {-106, 212, -455, 892, -1614, 2850, -5392, 15206, 25569, -6549, 3303, -1860, 1041, -543, 258, -122},
    {-77, 147, -317, 631, -1150, 2030, -3773, 9639, 29436, -5579, 2727, -1527, 859, -453, 218, -101},
    {-40, 72, -156, 315, -579, 1023, -1874, 4439, 31915, -3390, 1595, -887, 501, -266, 130, -59}};

// Each entry is the one before times 18022 / 32768, rounded, so rounding carries on: entry 3 is
// 5451, where 0.55^3 taken directly in Q15 rounds to 5452.
const int16_t kPostFilterNumeratorPowers[11] = {32767, 18022, 9912, 5451, 2998, 1649, 907, 499, 274, 151, 83};
const int16_t kPostFilterDenominatorPowers[11] = {32767, 22938, 16057, 11240, 7868, 5508, 3856, 2699, 1889, 1322, 925};

}  // namespace qorhs::speech
