// Concealment of missing speech (expand), the background-noise estimate and
// generator, and the fixed-point kernels they share with merge and time
// stretching: random vector, mixing and muting ramps, 4 kHz correlator,
// peak detection with parabolic refinement and the minimum-distortion search.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/coding/signal/signal_processing.h"
#include "engine/coding/signal/spl_fixed.h"

using vox::spl::Sat16;
using vox::spl::Shl;
using vox::spl::Shr;
using vox::spl::ShiftRightSigned;

// Zero-mean noise table in Q13 (unit variance is 8192). Made once by this
// rule: a 32-bit congruential generator x' = 1664525 x + 1013904223 (mod 2^32)
// seeded with 777; each value is the sum of twelve successive x / 2^32 minus 6,
// times 8192, rounded; the first eight values were then set to 2680, 5532,
// 441, 5520, 16170, -5146, -1024, -8733, the mean of the sum moved off the
// other 248 values (each rounded) and the remainder taken from the last one.
const int16_t kJbufRandomVector[256] = {
    2680,   5532,   441,    5520,   16170,  -5146,  -1024,  -8733,  2787,   9707,   6995,   -3388,  -4757,
    -7402,  -3597,  -4370,  -6992,  3896,   -7649,  1908,   1337,   -10367, -13009, 5461,   2862,   11969,
    -10213, 4912,   -11689, 9575,   890,    -2747,  -4582,  -15997, 17284,  -7820,  384,    -2363,  -10224,
    1852,   -10448, 7803,   1173,   6076,   -1679,  -4203,  2092,   7605,   -5589,  5796,   -10868, 5509,
    -17690, 11733,  11019,  17708,  1224,   -2822,  2722,   5194,   8346,   10624,  -11799, -7139,  -317,
    -391,   4630,   1926,   -16566, -11117, -6143,  -1276,  10711,  -3555,  5154,   -9033,  1458,   6920,
    -3440,  1118,   -11839, -14110, -3325,  -1192,  7309,   732,    4306,   5286,   -963,   -10811, -5388,
    -6939,  -6504,  19468,  7170,   14935,  2310,   1473,   4658,   5339,   -8049,  -3949,  1885,   -529,
    -3623,  -46,    -18183, 8372,   301,    9325,   30,     8681,   2674,   17652,  10628,  -2066,  -1745,
    -19050, -4733,  706,    8332,   4131,   2064,   -23548, 4944,   -5110,  -3899,  -10508, -9244,  -2469,
    -11559, 10354,  -11186, 10693,  1315,   3837,   -8651,  1689,   -7654,  -15692, 6882,   -5436,  16343,
    -2729,  828,    2519,   -6128,  2630,   8139,   1282,   -4066,  -4480,  -16203, 787,    -3849,  4261,
    5571,   10363,  -205,   14579,  -6564,  -12472, 17162,  331,    -5753,  7979,   4180,   -4819,  -532,
    1394,   -378,   -7754,  -7725,  3342,   -8006,  7592,   2850,   5773,   -8793,  12641,  -158,   -4064,
    -6236,  5857,   -5191,  11670,  5288,   27080,  -783,   8286,   -2484,  -171,   -2193,  3975,   -3642,
    -408,   3899,   4034,   -10257, 6015,   -8195,  -9378,  15677,  7355,   -6915,  10826,  -11832, -1573,
    -20190, 2582,   6472,   -5057,  1779,   5617,   8980,   6885,   -3944,  -4437,  548,    -4498,  -10280,
    4787,   9487,   10521,  -484,   5657,   11789,  -8506,  -2966,  -1395,  2804,   3316,   13161,  10077,
    3390,   -11582, -3230,  377,    8705,   2288,   -7108,  881,    2548,   -1570,  -14977, -2699,  4463,
    -9845,  -8623,  1363,   2154,   -8809,  13691,  -389,   -1411,  -10934};

// Q12 low-pass filters for decimation to 4 kHz (8, 16, 32 kHz).
const int16_t kJbufDecimationFilters[3][7] = {
    {1229, 1638, 1229, 0, 0, 0, 0},
    {614, 819, 1229, 819, 614, 0, 0},
    {584, 512, 625, 667, 625, 512, 584},
};

namespace {

// The slope tables are indexed by fs / 8000 - 1 and fall with the rate, so a fade lasts equally
// long at each rate. In the units of JbufMute 5243 reaches silence in about 200 samples, 25 ms at
// 8 kHz, and 2621 takes 400 samples at 16 kHz.
constexpr int16_t kMinMuteSlope[6] = {5243, 2621, 1747, 1310, 1048, 873};
// Lower bounds for the slope once three and then seven expansions have passed in a row: at 8 kHz
// 1049 fades out in about 1000 samples and 2097 in about 500.
constexpr int16_t kMuteSlopeFloor3[6] = {1049, 524, 349, 262, 209, 174};
constexpr int16_t kMuteSlopeFloor7[6] = {2097, 1048, 699, 524, 419, 349};
// Rows (threshold, weight a, weight b) for a peak offset of k/16 sample.
constexpr int16_t kParabolaTable[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},   {200, 89, 107},
    {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139}, {270, 162, 144}, {280, 174, 149},
    {300, 200, 160}, {320, 228, 171}, {330, 242, 176}, {340, 257, 181}, {360, 288, 192}};
// Weights of the old sample when new samples are cross-faded in (Q15).
int16_t CrossFadeStep(int fs) { return fs == 8000 ? 5461 : (fs == 16000 ? 2979 : 1560); }

int Norm(int32_t v) { return VoxSpl_NormW32(v); }
int MaxAbs(const int16_t* x, int n) { return n > 0 ? VoxSpl_MaxAbsValueW16(x, n) : 0; }
int32_t Square(int v) { return v * v; }

// Right shift that keeps a sum of `length` squares of values up to maxAbs in 31 bits.
int EnergyShift(int maxAbs, int length) {
  // For values up to 16384 and 128 terms the shift is 31 - 2 - 23 = 6, which brings a possible sum
  // of 2^35 down to 2^29.
  const int s = 31 - Norm(Square(maxAbs)) - Norm(length);
  return s > 0 ? s : 0;
}

// Correlation coefficient in Q14 of a cross term c with energies e1, e2.
int16_t CorrelationCoefficient(int32_t c, int32_t e1, int32_t e2) {
  if (e1 < 1 || e2 < 1) return 0;
  // Each energy is cut to 15 bits so that the product below fits 32 bits.
  int s1 = 16 - Norm(e1);
  int s2 = 16 - Norm(e2);
  if (s1 < 0) s1 = 0;
  if (s2 < 0) s2 = 0;
  // The total shift must be even, because the square root halves it.
  if ((s1 + s2) & 1) s1 += 1;
  const int32_t den = VoxSpl_SqrtFloor((e1 >> s1) * (e2 >> s2));
  if (den <= 0) return 0;
  // Applies the scale of the root to the cross term and lifts it to Q14. With c, e1 and e2 all
  // 2^20, both shifts are 6, the root is 16384, the numerator is 2^28 and the result is 16384,
  // which is 1.0.
  const int32_t num = ShiftRightSigned(c, (s1 + s2) / 2 - 14);
  int32_t r = VoxSpl_DivW32W16(num, static_cast<int16_t>(den));
  // Rounding in the root can push the quotient past one, so it is held to the Q14 range.
  if (r > 16384) r = 16384;
  if (r < -16384) r = -16384;
  return static_cast<int16_t>(r);
}

int FsMult(const JbufSignal* s) { return s->fs / 8000; }

// Longest piece of noise or concealment one expand call makes.
constexpr int kMaxNoise = 520;

}  // namespace

// ---------------------------------------------------------------------------
// Kernels.
// ---------------------------------------------------------------------------
void JbufRandomVector(uint32_t* seed, int16_t* out, int n, int16_t increment) {
  // The seed moves before the table is read: from seed 0 with increment 1 the first value is entry
  // 1, 5532. Only the low eight bits select the entry, so the walk wraps round the table.
  for (int i = 0; i < n; ++i) {
    *seed += static_cast<uint32_t>(increment);
    out[i] = kJbufRandomVector[*seed & 255];
  }
}

void JbufMix(int16_t* out, const int16_t* voiced, const int16_t* unvoiced, int16_t* factor, int16_t step, int n) {
  // The factor is the Q14 share of the voiced input, and it falls by step after each sample. At
  // 8192, inputs of 1000 and 200 give 600. Nothing holds it within 0 to 16384 here, so the caller
  // has to choose n and step to fit.
  int32_t f = *factor;
  for (int i = 0; i < n; ++i) {
    const int32_t v = (voiced[i] * f + unvoiced[i] * (16384 - f) + 8192) >> 14;
    out[i] = Sat16(v);
    f -= step;
  }
  *factor = Sat16(f);
}

void JbufMute(int16_t* x, int16_t slope, int n) {
  // The gain carries six more bits than Q14, so slopes far below one Q14 unit per sample still add
  // up. It starts at one and stops at zero.
  int32_t g = (16384 << 6) + 32;
  for (int i = 0; i < n; ++i) {
    x[i] = Sat16((x[i] * (g >> 6) + 8192) >> 14);
    g -= slope;
    if (g < 0) g = 0;
  }
}

// Scales a block from the stored factor onwards and stores the factor reached, so consecutive
// blocks join without a jump. A negative step fades out instead, which BackgroundNoise uses.
void JbufUnmute(const int16_t* in, int16_t* factor, int16_t* out, int16_t step, int n) {
  int32_t f = *factor;
  int32_t g = (f << 6) + 32;
  for (int i = 0; i < n; ++i) {
    out[i] = Sat16((in[i] * f + 8192) >> 14);
    g += step;
    if (g < 0) g = 0;
    f = g >> 6;
    if (f > 16384) f = 16384;
  }
  *factor = static_cast<int16_t>(f);
}

// Expects the peak between its two neighbours in y. The index comes in as a 4 kHz position and
// leaves in samples of the full rate, 2 * M for each 4 kHz sample.
void JbufParabolicFit(const int16_t* y, int M, int* index, int16_t* value) {
  static const int kP1[] = {0, 8, 16};
  static const int kP2[] = {0, 4, 8, 12, 16};
  static const int kP4[] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
  static const int kPOther[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};
  const int* P = M == 1 ? kP1 : (M == 2 ? kP2 : (M == 4 ? kP4 : kPOther));
  const int32_t y0 = y[0], y1 = y[1], y2 = y[2];
  // The parabola through the three points is y0 + num / 2 * t + den / 2 * t * t, with the middle
  // point at t = 1; at a peak den is negative.
  const int32_t num = 4 * y1 - 3 * y0 - y2;
  const int32_t den = y0 - 2 * y1 + y2;
  const int32_t t = 120 * num;
  const int32_t stp = kParabolaTable[P[M]][0] - kParabolaTable[P[M - 1]][0];
  // The table thresholds are 240 times the position t, and this one lies halfway between two grid
  // points, so comparing against it rounds the vertex to the nearest grid point without dividing.
  const int32_t strt = (kParabolaTable[P[M]][0] + kParabolaTable[P[M - 1]][0]) >> 1;
  auto valueAt = [&](int row) {
    const int64_t v = (static_cast<int64_t>(den) * kParabolaTable[row][1] +
                       static_cast<int64_t>(num) * kParabolaTable[row][2] + 256 * static_cast<int64_t>(y0)) >>
                      8;
    return Sat16(v);
  };
  // For y = 100, 120, 110 and M = 2, num is 70 and den is -30, which puts the vertex near 1.17.
  // Here t is 8400, above 30 * 270, so the right branch moves one step: index 20 becomes 81 and
  // the value 120.
  if (t < -den * strt) {
    int32_t lmt = strt - stp;
    int f = 1;
    while (f != M && t <= -den * lmt) {
      ++f;
      lmt -= stp;
    }
    *value = valueAt(P[M - f]);
    *index = *index * 2 * M - f;
  } else if (t > -den * (strt + stp)) {
    int32_t lmt = strt + 2 * stp;
    int f = 1;
    while (f != M && t >= -den * lmt) {
      ++f;
      lmt += stp;
    }
    *value = valueAt(P[M + f]);
    *index = *index * 2 * M + f;
  } else {
    *value = static_cast<int16_t>(y1);
    *index = *index * 2 * M;
  }
}

// Finds the largest values one after another and destroys data on the way. The resulting indices
// are in full-rate samples, as set by JbufParabolicFit.
int JbufPeakDetection(int16_t* data, int length, int peaks, int M, int* indices, int16_t* values) {
  // When several peaks are wanted, the last value is left out of the search and serves only as a
  // right neighbour.
  const int searchLength = peaks == 1 ? length : length - 1;
  if (searchLength < 1) {
    for (int p = 0; p < peaks; ++p) {
      indices[p] = 0;
      values[p] = data[0];
    }
    return 0;
  }
  for (int p = 0; p < peaks; ++p) {
    int k = VoxSpl_MaxIndexW16(data, searchLength);
    if (k < 0) k = 0;
    const int last = searchLength - 1;
    // The first value has no left neighbour, so it is taken without a fit.
    if (k == 0) {
      values[p] = data[0];
      indices[p] = 0;
    } else if (k < last || data[k + 1] < data[k]) {
      int index = k;
      JbufParabolicFit(data + k - 1, M, &index, &values[p]);
      indices[p] = index;
    } else {
      // A maximum at the end of the range that does not fall afterwards is placed halfway to the
      // next value; for k = 49 and M = 1 that is index 99.
      values[p] = static_cast<int16_t>((data[k] + data[k + 1]) >> 1);
      indices[p] = (2 * k + 1) * M;
    }
    if (p != peaks - 1) {
      // Clearing two values on either side keeps the next round from finding the flank of the same
      // peak.
      const int lo = k - 2 < 0 ? 0 : k - 2;
      const int hi = k + 2 > last ? last : k + 2;
      for (int i = lo; i <= hi; ++i) data[i] = 0;
    }
  }
  return 0;
}

// Compares the segment with itself lag samples earlier by summed absolute differences, so maxLag
// samples must precede data. Equal sums keep the smaller lag; an empty lag range returns minLag
// with a distortion of 0.
int JbufMinDistortion(const int16_t* data, int minLag, int maxLag, int length, int32_t* distortion) {
  int best = minLag;
  int32_t bestSum = INT32_MAX;
  for (int lag = minLag; lag <= maxLag; ++lag) {
    int32_t sum = 0;
    for (int i = 0; i < length; ++i) {
      const int32_t d = data[i] - data[i - lag];
      sum += d < 0 ? -d : d;
    }
    if (sum < bestSum) {
      bestSum = sum;
      best = lag;
    }
  }
  *distortion = bestSum == INT32_MAX ? 0 : bestSum;
  return best;
}

// Other rates than the three listed return -1 and leave the output untouched. The factor is the
// rate divided by 4 kHz, 4 at 16 kHz for example.
int JbufDecimate4k(const int16_t* first, int inLength, int16_t* out, int outLength, int fs, bool delayCompensation) {
  int row, taps, factor, delay;
  switch (fs) {
    case 8000: row = 0; taps = 3; factor = 2; delay = 2; break;
    case 16000: row = 1; taps = 5; factor = 4; delay = 3; break;
    case 32000: row = 2; taps = 7; factor = 8; delay = 4; break;
    default: return -1;
  }
  return VoxSpl_DownsampleFast(first, inLength, out, outLength, kJbufDecimationFilters[row], taps, factor,
                               delayCompensation ? delay : 0);
}

// Autocorrelation of lags 0..order: each product is shifted right before
// the wrapping sum. Every channel's output runs this each 10 ms, so eight
// products at a time go through SSE2; the sum wraps modulo 2^32 either way,
// so the order of the additions does not change the result.
void JbufAutoCorrelationShifted(const int16_t* x, int n, int order, int shift, int32_t* r) {
  // As Shr: no shift at 0 or below, the sign alone from 31 on.
  const int s = shift <= 0 ? 0 : (shift > 31 ? 31 : shift);
  for (int k = 0; k <= order; ++k) {
    uint32_t sum = 0;
    // Starting at k keeps the lagged sample inside x, so nothing before the block is read.
    int i = k;
#if defined(__SSE2__)
    const __m128i count = _mm_cvtsi32_si128(s);
    __m128i acc = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i - k));
      // Interleaving the low and high halves rebuilds the full 32-bit products, which are then
      // shifted exactly as in the plain loop below.
      const __m128i lo = _mm_mullo_epi16(a, b);
      const __m128i hi = _mm_mulhi_epi16(a, b);
      acc = _mm_add_epi32(acc, _mm_sra_epi32(_mm_unpacklo_epi16(lo, hi), count));
      acc = _mm_add_epi32(acc, _mm_sra_epi32(_mm_unpackhi_epi16(lo, hi), count));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    // Handles the last samples when fewer than eight remain, or the whole lag where SSE2 is not
    // available.
    for (; i < n; ++i) sum += static_cast<uint32_t>((x[i] * x[i - k]) >> s);
    r[k] = static_cast<int32_t>(sum);
  }
}

// ---------------------------------------------------------------------------
// Expand.
// ---------------------------------------------------------------------------
namespace {

// 4 kHz correlation of the history's end with itself at lags 10..63; 54 values.
void Correlator(const JbufSignal* s, const int16_t* historyEnd, int16_t* corr16) {
  const int M = FsMult(s);
  int16_t d4[124];
  const int span = 124 * 2 * M;
  // The filter reads up to 6 samples before the window; the history holds them.
  if (JbufDecimate4k(historyEnd - span, span, d4, 124, s->fs, false) != 0) {
    std::memset(corr16, 0, 54 * sizeof(int16_t));
    return;
  }
  const int maxAbs = MaxAbs(d4, 124);
  // The samples are scaled to fill 16 bits first, so quiet speech keeps its precision in the
  // shifted products.
  const int norm = Norm(maxAbs) - 16;
  VoxSpl_VectorBitShiftW16(d4, 124, d4, static_cast<int16_t>(-norm));
  int32_t corr[54];
  // The last 60 samples are compared with segments starting 10 samples earlier and moving back one
  // at a time, so output i belongs to lag 10 + i.
  VoxSpl_CrossCorrelation(corr, d4 + 64, d4 + 54, 60, 54, 6, -1);
  const int32_t maxCorr = VoxSpl_MaxAbsValueW32(corr, 54);
  // Leaves the correlations below 2^13 in size, which keeps the products in JbufParabolicFit
  // within 32 bits.
  int shift = 18 - Norm(maxCorr);
  if (shift < 0) shift = 0;
  VoxSpl_VectorBitShiftW32ToW16(corr16, 54, corr, static_cast<int16_t>(shift));
}

// Runs on the first expansion of a loss and derives from the history what later calls reuse: lags,
// expansion vectors, noise filter and gain, voiced share and fade slope. It also fills the random
// vector for this first block. The history itself is only read.
void Analyse(JbufSignal* s, int16_t* random, int* randomLength) {
  JbufExpandState& e = s->expand;
  const int M = FsMult(s);
  const int N = e.overlap;
  const int16_t* hEnd = s->speech + s->end;
  const JbufMasterSlaveInfo* ms = s->msInfo;

  e.lagDirection = 1;
  // JbufExpand moves the index before using it, so starting at -1 makes the first block use entry
  // 0.
  e.lagIndex = -1;
  e.muteFactor = 16384;
  s->bgn.muteFactor = 0;
  s->seedIncrement = 1;

  int distLag, corrLag;
  // Role 1 stores its lags further down and role 2 takes them over here, so both channels repeat
  // the same period. This needs the role 1 channel to run first.
  if (ms != nullptr && ms->role == 2 && ms->distortionLag > 0) {
    distLag = ms->distortionLag;
    corrLag = ms->correlationLag;
  } else {
    int16_t corr16[54];
    Correlator(s, hEnd, corr16);
    int idx[3];
    int16_t val[3];
    JbufPeakDetection(corr16, 51, 3, M, idx, val);
    int refined[3];
    int32_t dist[3];
    int cand[3];
    for (int i = 0; i < 3; ++i) {
      // Correlation index 0 stands for lag 10 at 4 kHz, which is 20 * M samples at the full rate;
      // with M = 2 an index of 81 becomes lag 121.
      cand[i] = idx[i] + 20 * M;
      // Each candidate is refined at full rate within 4 * M samples on either side, held to lags
      // from 20 * M to 120 * M - 1.
      int lo = cand[i] - 4 * M, hi = cand[i] + 4 * M;
      if (lo < 20 * M) lo = 20 * M;
      if (hi > 120 * M - 1) hi = 120 * M - 1;
      if (hi < lo) hi = lo;
      refined[i] = JbufMinDistortion(hEnd - 20 * M, lo, hi, 20 * M, &dist[i]);
    }
    int shift = 0;
    for (int i = 0; i < 3; ++i) {
      // One common shift brings the distortions to 15 bits, so their order is kept and the
      // products below fit 32 bits.
      const int sh = 16 - Norm(dist[i]);
      if (sh > shift) shift = sh;
    }
    int32_t d16[3];
    for (int i = 0; i < 3; ++i) d16[i] = dist[i] >> shift;
    int best = 0;
    // Chooses the highest ratio of correlation to distortion by cross-multiplying, which also
    // copes with a distortion of zero. Distortions 100 and 80 with correlations 5000 and 4500
    // compare 400000 with 450000, so the second candidate wins.
    if (d16[1] * static_cast<int32_t>(val[0]) < d16[0] * static_cast<int32_t>(val[1])) best = 1;
    if (d16[2] * static_cast<int32_t>(val[best]) < d16[best] * static_cast<int32_t>(val[2])) best = 2;
    distLag = refined[best];
    corrLag = cand[best];
    if (ms != nullptr && ms->role == 1) {
      s->msInfo->distortionLag = static_cast<int16_t>(distLag);
      s->msInfo->correlationLag = static_cast<int16_t>(corrLag);
    }
  }

  // Correlation coefficient at the best lag between the two estimates.
  const int maxLag = distLag > corrLag ? distLag : corrLag;
  const int minLag = distLag < corrLag ? distLag : corrLag;
  // The comparison covers the lag plus ten samples, held between 60 * M and 120 * M: at 8 kHz a
  // lag of 30 uses 60 samples and a lag of 115 uses 120.
  int Lc = distLag + 10 < 120 * M ? distLag + 10 : 120 * M;
  if (Lc < 60 * M) Lc = 60 * M;
  const int span = maxLag - minLag + 1;
  const int16_t* tail = hEnd - Lc;
  // The peak search also covers the maxLag samples before the tail, because the lagged segments
  // reach that far back.
  const int cshift = EnergyShift(MaxAbs(hEnd - Lc - maxLag, Lc + maxLag), Lc);
  int32_t cc[130 * 4];
  VoxSpl_CrossCorrelation(cc, tail, tail - minLag, static_cast<int16_t>(Lc), static_cast<int16_t>(span),
                          static_cast<int16_t>(cshift), -1);
  const int bestIdx = VoxSpl_MaxIndexW32(cc, span);
  const int bestLag = minLag + (bestIdx < 0 ? 0 : bestIdx);
  const int32_t e1 = VoxSpl_DotProductWithScale(tail, tail, Lc, cshift);
  const int32_t e2 = VoxSpl_DotProductWithScale(tail - bestLag, tail - bestLag, Lc, cshift);
  const int16_t corrCoef = CorrelationCoefficient(cc[bestIdx < 0 ? 0 : bestIdx], e1, e2);

  // Expansion vectors and the energy ratio of the last two periods (Q13).
  const int W = N + maxLag;
  const int16_t* A = hEnd - W;
  const int16_t* B = A - distLag;
  const int eshift = EnergyShift(MaxAbs(B, W + distLag), W);
  const int32_t c1 = VoxSpl_DotProductWithScale(A, A, W, eshift);
  const int32_t c2 = VoxSpl_DotProductWithScale(B, B, W, eshift);
  int32_t ratio;
  std::memcpy(e.expandVector0, A, static_cast<size_t>(W) * sizeof(int16_t));
  // The older period is matched to the level of the newer one only while their energies differ by
  // less than a factor of four, that is two in amplitude.
  if ((c1 >> 2) < c2 && (c2 >> 2) < c1) {
    int k = 16 - Norm(c2);
    if (k < 0) k = 0;
    // The quotient is the energy ratio in Q13, and the root of it shifted by 13 more bits is the
    // amplitude ratio in Q13: twice the energy gives 16384 and then 11585, about 1.41.
    const int32_t q = VoxSpl_DivW32W16(ShiftRightSigned(c1, k - 13), static_cast<int16_t>(c2 >> k));
    ratio = VoxSpl_SqrtFloor(Shl(q, 13));
    for (int i = 0; i < W; ++i) e.expandVector1[i] = Sat16((B[i] * ratio + 4096) >> 13);
  } else {
    std::memcpy(e.expandVector1, A, static_cast<size_t>(W) * sizeof(int16_t));
    // Outside that range the ratio is set to its limit, 2.0 for a steep rise and 0.5 otherwise,
    // and both vectors hold the newest samples.
    ratio = ((c1 >> 2) >= c2 && c2 > 0) ? 16384 : 4096;
  }

  // The three lags cycled through.
  if (distLag != corrLag) {
    // Lags 50 and 53 give the cycle 50, 51 and 52, which moves from the distortion lag towards the
    // correlation lag.
    const int sum = distLag + corrLag;
    e.lags[0] = static_cast<int16_t>(distLag);
    e.lags[1] = static_cast<int16_t>(sum >> 1);
    e.lags[2] = static_cast<int16_t>(distLag > corrLag ? (sum - 1) >> 1 : (sum + 1) >> 1);
  } else {
    e.lags[0] = e.lags[1] = e.lags[2] = static_cast<int16_t>(distLag);
  }
  e.maxLag = static_cast<int16_t>(maxLag);

  // Unvoiced filter from the last 160M samples.
  {
    const int L = 160 * M;
    const int16_t* x = hEnd - L;
    int n = Norm(MaxAbs(x, L)) - 16;
    if (n < 0) n = 0;
    // Each bit of headroom in the samples frees two bits in their products, hence the factor of
    // two.
    int shift = 7 - 2 * n;
    if (shift < 0) shift = 0;
    int32_t r[7];
    JbufAutoCorrelationShifted(x, L, 6, shift, r);
    int16_t K[6];
    std::memset(e.arFilter, 0, sizeof(e.arFilter));
    // The value 4096 is 1.0 in Q12, so noise passes unshaped when there is no energy or no usable
    // solution.
    e.arFilter[0] = 4096;
    if (r[0] > 0) {
      int16_t a[7];
      if (VoxSpl_LevinsonDurbin(r, a, K, 6) == 1) std::memcpy(e.arFilter, a, sizeof(a));
    }
  }

  // Random vector of the first expansion.
  int K = distLag < 40 ? 2 * distLag : distLag;
  const int len = K + 30;
  if (len <= 256) {
    std::memcpy(random, kJbufRandomVector, static_cast<size_t>(len) * sizeof(int16_t));
  } else {
    std::memcpy(random, kJbufRandomVector, 256 * sizeof(int16_t));
    // The increment starts at 1 and grows by 2, so it stays odd, and an odd stride visits all 256
    // table entries before it repeats.
    s->seedIncrement = static_cast<int16_t>((s->seedIncrement + 2) & 255);
    JbufRandomVector(&s->seed, random + 256, len - 256, s->seedIncrement);
  }
  *randomLength = len;

  // Unvoiced gain from the LPC residual of the last 128 samples.
  std::memcpy(e.arFilterState, hEnd - 6, sizeof(e.arFilterState));
  {
    int16_t res[128];
    VoxSpl_FilterMAFastQ12(hEnd - 128, res, e.arFilter, 7, 128);
    // 128 squares of 4000 add up to 2048000000, just inside 31 bits, so larger residual peaks need
    // the products shifted.
    const int sh = MaxAbs(res, 128) >= 4001 ? 4 : 0;
    const int32_t en = VoxSpl_DotProductWithScale(res, res, 128, sh);
    int n = Norm(en) - 3;
    // The exponent must be odd: together with the 7 bits for 128 samples it becomes even and can
    // be halved exactly.
    if ((n & 1) == 0) n += 1;
    e.arGain = static_cast<int16_t>(VoxSpl_SqrtFloor(ShiftRightSigned(en, -n)));
    // Takes out the scaling, the sample count and the Q13 unit of the noise table at once. A
    // residual of 100 throughout has energy 1280000, gain 12800 and shift 20, so unit noise of
    // 8192 comes out at 100.
    e.arGainShift = static_cast<int16_t>(13 + ((n - sh + 7) >> 1));
  }

  // Voiced share from the correlation coefficient.
  const int32_t x = corrCoef;
  // At or below about 0.48 the block is all noise. Above it a cubic gives the voiced share; a
  // coefficient of 1.0 yields 16424, which is cut to 16384.
  if (x > 7875) {
    const int32_t x2 = (x * x) >> 14;
    const int32_t x3 = (x * x2) >> 14;
    int32_t f = (5776 * x3 - 16422 * x2 + 19931 * x - (5179 << 14)) >> 12;
    if (f < 0) f = 0;
    if (f > 16384) f = 16384;
    e.voiceMixFactor = static_cast<int16_t>(f);
  } else {
    e.voiceMixFactor = 0;
  }

  // Mute slope and onset.
  if (ratio <= 12288) {
    // Sets the slope so that one lag lowers the gain from 1 to the measured ratio: a ratio of 4096
    // and a lag of 80 give 524288 / 80 = 6553 per sample.
    const int32_t S = (8192 - ratio) << 7;
    int32_t slope;
    if (e.voiceMixFactor <= 13107) {
      slope = VoxSpl_DivW32W16(S > 0 ? S : 0, static_cast<int16_t>(distLag));
      if (slope < kMinMuteSlope[M - 1]) slope = kMinMuteSlope[M - 1];
    } else {
      // Strongly voiced speech has no minimum slope and fades only if its level was already
      // falling, at a ratio of 8028 (0.98) or less.
      slope = ratio <= 8028 ? VoxSpl_DivW32W16(S, static_cast<int16_t>(distLag)) : 0;
    }
    e.muteSlope = Sat16(slope);
    e.onset = 0;
  } else {
    // The level rose by more than half, so the slope is a share of the drop that would return to
    // the earlier level within one lag. A ratio of 16384 and a lag of 100 give 5242, and half of
    // that, 2621, is used.
    const int32_t S = VoxSpl_DivW32W16ResW16(Shl(ratio - 8192, 12),
                                             Sat16((distLag * ratio) >> 8));
    e.muteSlope = Sat16(ratio < 14747 ? (S + 4) >> 3 : (S + 1) >> 1);
    e.onset = 1;
  }
}

// Background noise of n samples into out (silence without an estimate).
void BackgroundNoise(JbufSignal* s, const int16_t* random, int16_t* out, int n, bool noiseOnly) {
  JbufBackgroundNoise& b = s->bgn;
  const int M = FsMult(s);
  if (!b.initialised) {
    std::memset(out, 0, static_cast<size_t>(n) * sizeof(int16_t));
    return;
  }
  int16_t scaled[kMaxNoise];
  int16_t filtered[kMaxNoise + 8];
  const int shift = b.scaleShift;
  const int32_t round = shift > 1 ? (int32_t{1} << (shift - 1)) : 0;
  VoxSpl_AffineTransformVector(scaled, random, b.scale, round, shift, n);
  // The eight samples before the output hold the filter memory; loading and storing them around
  // the filter lets consecutive noise blocks join smoothly.
  std::memcpy(filtered, b.filterState, sizeof(b.filterState));
  VoxSpl_FilterARFastQ12(scaled, filtered + 8, b.filter, 9, n);
  std::memcpy(b.filterState, filtered + n, sizeof(b.filterState));
  const JbufExpandState& e = s->expand;
  if (b.mode == 1 && e.consecutiveExpands > 199 && b.muteFactor > 0) {
    // With this step the noise fades out over about 32768 samples at 8 kHz and 65536 at 16 kHz,
    // roughly four seconds in both cases.
    const int16_t step = M == 1 ? -32 : (M == 2 ? -16 : (M == 4 ? -8 : -5));
    JbufUnmute(filtered + 8, &b.muteFactor, out, step, n);
  } else if (b.muteFactor < 16384 && !noiseOnly) {
    // Here the noise keeps its present level; in the other branch it rises with the slope by which
    // the concealment fades.
    if (e.stopMuting || b.mode == 2 || (b.mode == 1 && e.consecutiveExpands > 199)) {
      for (int i = 0; i < n; ++i) out[i] = Sat16((filtered[8 + i] * b.muteFactor + 8192) >> 14);
    } else {
      JbufUnmute(filtered + 8, &b.muteFactor, out, e.muteSlope, n);
    }
  } else {
    std::memcpy(out, filtered + 8, static_cast<size_t>(n) * sizeof(int16_t));
  }
}

}  // namespace

// Each call writes one lag of concealment and reports its length through len, so a longer gap
// takes repeated calls. Analyse runs on the first call, and the following ones continue from the
// stored state.
int JbufExpand(JbufSignal* s, int16_t* out, int16_t* len, bool bgnOnly) {
  JbufExpandState& e = s->expand;
  const int M = FsMult(s);
  const int N = e.overlap;
  int16_t random[1024];
  int randomLength = 0;
  if (s->msInfo == nullptr) return -kJbufMasterSlaveError;

  // Noise alone reads len as a request: it is capped at 510, and a value of zero or less asks for
  // 120 * M. The expansion count and the mode stay as they were.
  if (bgnOnly) {
    int n = *len;
    if (n > 510) n = 510;
    if (n <= 0) n = 120 * M;
    JbufRandomVector(&s->seed, random, n, s->seedIncrement);
    BackgroundNoise(s, random, out, n, true);
    *len = static_cast<int16_t>(n);
    if (!e.stopMuting) s->expandSamples += static_cast<uint32_t>(n);
    return 0;
  }

  const bool first = e.consecutiveExpands == 0;
  if (first) {
    Analyse(s, random, &randomLength);
  } else {
    randomLength = e.maxLag;
    for (int done = 0; done < randomLength; done += 256) {
      const int piece = randomLength - done < 256 ? randomLength - done : 256;
      // A new increment for each piece makes the table be read in a different order, so the noise
      // does not repeat block after block.
      s->seedIncrement = static_cast<int16_t>((s->seedIncrement + 2) & 255);
      JbufRandomVector(&s->seed, random + done, piece, s->seedIncrement);
    }
  }

  if (first) e.currentVoiceMixFactor = 16384;
  // The index swings through 0, 1, 2, 1, 0 and so on, turning round at both ends.
  e.lagIndex = static_cast<int16_t>(e.lagIndex + e.lagDirection);
  if (e.lagIndex <= 0) {
    e.lagIndex = 0;
    e.lagDirection = 1;
  } else if (e.lagIndex >= 2) {
    e.lagIndex = 2;
    e.lagDirection = -1;
  }
  int lag = e.lags[e.lagIndex];
  if (lag > e.maxLag) lag = e.maxLag;

  // Voiced part: N + lag samples of the expansion vectors.
  int16_t voiced[130 * 4 + 8];
  // A lag shorter than maxLag skips the oldest samples, so the piece used still ends where the
  // history ends.
  const int off = e.maxLag - lag;
  for (int i = 0; i < N + lag; ++i) {
    const int32_t p = e.expandVector0[off + i], q = e.expandVector1[off + i];
    // The three settings mix the newer and older period as 1:0, 3:1 and 1:1, so successive blocks
    // differ slightly.
    voiced[i] = static_cast<int16_t>(e.lagIndex == 0 ? p : (e.lagIndex == 1 ? (3 * p + q + 2) >> 2 : (p + q + 1) >> 1));
  }
  if (e.muteFactor >= 820 && e.currentVoiceMixFactor > 8192) {
    const int16_t step = CrossFadeStep(s->fs);
    int32_t a = 32768 - step, b = step;
    // Rewrites the last N history samples so that they lead into the new block; the output then
    // continues from voiced + N. At 8 kHz the weight of the old signal falls to 2 of 32768 on the
    // sixth sample.
    int16_t* ov = s->speech + s->end - N;
    for (int i = 0; i < N; ++i) {
      ov[i] = Sat16((b * ((e.muteFactor * voiced[i]) >> 14) + a * ov[i] + 16384) >> 15);
      a -= step;
      b += step;
    }
  }
  // Once the concealment is silent, the following calls make the longest blocks. The present call
  // already has its lag and random length from above.
  if (e.muteFactor == 0 && (s->msInfo->role == 0)) {
    e.lags[0] = e.lags[1] = e.lags[2] = e.maxLag = static_cast<int16_t>(120 * M);
  }

  // Unvoiced part: shaped noise.
  int16_t unvoiced[130 * 4 + 8];
  {
    int16_t scaled[130 * 4];
    const int sh = e.arGainShift;
    const int32_t round = sh > 0 ? (int32_t{1} << (sh - 1)) : 0;
    VoxSpl_AffineTransformVector(scaled, random, e.arGain, round, sh, lag);
    // The filter memory begins as the last six history samples and afterwards as the end of the
    // previous noise, so the shaped noise has no break.
    std::memcpy(unvoiced, e.arFilterState, sizeof(e.arFilterState));
    VoxSpl_FilterARFastQ12(scaled, unvoiced + 6, e.arFilter, 7, lag);
    std::memcpy(e.arFilterState, unvoiced + lag, sizeof(e.arFilterState));
  }

  // Mix voiced and unvoiced, the voiced share ramping towards its target.
  {
    const int v = Norm(e.maxLag);
    // The step depends on the size of maxLag: for 100 it is 64 per sample and for 200 it is 32.
    // The shift in the next line divides by the same number, which gives the samples needed to
    // reach the target.
    const int16_t step = e.stopMuting ? 0 : static_cast<int16_t>(Shr(256, 26 - v));
    int n = Shr(e.currentVoiceMixFactor - e.voiceMixFactor, v - 18);
    if (n > lag) n = lag;
    if (n < 0) n = 0;
    JbufMix(out, voiced + N, unvoiced + 6, &e.currentVoiceMixFactor, step, n);
    if (n < lag) {
      // The ramp ended inside this block, so the share is set exactly to its target for the rest;
      // with a step of 0 it stays where it was.
      if (step != 0) e.currentVoiceMixFactor = e.voiceMixFactor;
      const int32_t f = e.currentVoiceMixFactor;
      for (int i = n; i < lag; ++i)
        out[i] = Sat16((voiced[N + i] * f + unvoiced[6 + i] * (16384 - f) + 8192) >> 14);
    }
  }

  if (e.consecutiveExpands >= 3 && e.muteSlope < kMuteSlopeFloor3[M - 1]) e.muteSlope = kMuteSlopeFloor3[M - 1];
  if (e.consecutiveExpands >= 7 && e.muteSlope < kMuteSlopeFloor7[M - 1]) e.muteSlope = kMuteSlopeFloor7[M - 1];

  // The first block after a sharp rise in level keeps its full level, and the fade begins with the
  // next one.
  if (!(first && e.onset)) {
    for (int i = 0; i < lag; ++i) out[i] = Sat16((out[i] * e.muteFactor + 8192) >> 14);
    if (!e.stopMuting) {
      JbufMute(out, e.muteSlope, lag);
      // Follows the ramp JbufMute has just applied, so the next block starts at the level where
      // this one ended. From 16384 with slope 6553 and a lag of 80 the factor becomes 8065.
      int32_t m = ((16384 - ((lag * e.muteSlope + 8192) >> 6)) * e.muteFactor + 8192) >> 14;
      if (m < 0) m = 0;
      // If the factor no longer falls after several expansions, it is set to zero so that the
      // concealment does end.
      if (e.consecutiveExpands > 3 && m >= e.muteFactor) m = 0;
      e.muteFactor = static_cast<int16_t>(m);
    }
  }

  // Background noise under the concealment.
  {
    int16_t noise[130 * 4];
    BackgroundNoise(s, random, noise, lag, false);
    for (int i = 0; i < lag; ++i) out[i] = Sat16(static_cast<int32_t>(out[i]) + noise[i]);
  }
  e.consecutiveExpands = static_cast<int16_t>(e.consecutiveExpands + 1);
  // When the counter wraps, it restarts at 200: zero would trigger a new analysis, and a value
  // under 200 would undo the long-expansion noise handling.
  if (e.consecutiveExpands < 0) e.consecutiveExpands = 200;
  s->mode = kJbufModeExpand;
  *len = static_cast<int16_t>(lag);
  if (!e.stopMuting) s->expandSamples += static_cast<uint32_t>(lag);
  return 0;
}

// Makes the noise in pieces of at most 510 samples and returns how many were written, which is
// less than n if a piece fails.
int JbufGenerateBackgroundNoise(JbufSignal* s, int16_t* out, int n) {
  int done = 0;
  while (done < n) {
    int16_t len = static_cast<int16_t>(n - done > 510 ? 510 : n - done);
    const int16_t stop = s->expand.stopMuting;
    s->expand.stopMuting = 1;  // noise generation is not concealment
    const int r = JbufExpand(s, out + done, &len, true);
    s->expand.stopMuting = stop;
    if (r != 0 || len <= 0) break;
    done += len;
  }
  return done;
}

// ---------------------------------------------------------------------------
// Background-noise estimate.
// ---------------------------------------------------------------------------
void JbufUpdateBackgroundNoise(JbufSignal* s) {
  JbufBackgroundNoise& b = s->bgn;
  const bool vadUse = s->vad.enabled != 0;
  // With the detector in use, frames marked active leave the whole estimate untouched, and the
  // energy threshold no longer decides.
  if (vadUse && s->vad.decision != 0) return;
  int16_t* x = s->speech + s->end - 256;
  int16_t saved[8];
  std::memcpy(saved, x - 8, sizeof(saved));
  std::memset(x - 8, 0, sizeof(saved));
  int shift = 8 - Norm(Square(MaxAbs(x, 256)));
  if (shift < 0) shift = 0;
  int32_t r[9];
  JbufAutoCorrelationShifted(x, 256, 8, shift, r);
  std::memcpy(x - 8, saved, sizeof(saved));
  // The 256-sample sum divided by 256, less the shift already applied, gives the mean energy per
  // sample.
  const int32_t f = r[0] >> (8 - shift);

  if (!vadUse && f >= b.updateThreshold) {
    // The threshold grows by 229/65536 of itself, the fraction carried in the low part.
    int64_t low = b.updateThresholdLow;
    low += static_cast<int64_t>(b.updateThreshold & 0xFFFF) * 229 +
           ((static_cast<int64_t>(static_cast<int16_t>(b.updateThresholdLow & 0xFFFF)) * 229) >> 16);
    // The threshold creeps up by about 0.35 percent for each louder frame, so a lasting rise in
    // background level is accepted in time; 65536 grows to 65765.
    const int64_t t = static_cast<int64_t>(b.updateThreshold) + (b.updateThreshold >> 16) * 229 + (low >> 16);
    b.updateThreshold = plat::fx::Sat32(t);
    b.updateThresholdLow = static_cast<int32_t>(low & 0xFFFF);
    // The peak energy decays by 1/1024 per frame, and the threshold is kept at no less than about
    // a millionth of it.
    int32_t mx = b.energyMax - (b.energyMax >> 10);
    if (f > mx) mx = f;
    b.energyMax = mx;
    const int32_t floor = static_cast<int32_t>((static_cast<int64_t>(mx) + (1 << 19)) >> 20);
    if (b.updateThreshold < floor) b.updateThreshold = floor;
    return;
  }
  if (r[0] <= 0) return;
  // The threshold drops to a quieter frame at once, even if the filter checks below then reject
  // that frame.
  if (f < b.updateThreshold) {
    b.updateThreshold = f > 1 ? f : 1;
    b.updateThresholdLow = 0;
  }
  int16_t a[9], K[8];
  if (VoxSpl_LevinsonDurbin(r, a, K, 8) != 1) return;
  int16_t res[64];
  const int16_t* tail = s->speech + s->end - 64;
  VoxSpl_FilterMAFastQ12(tail, res, a, 9, 64);
  int64_t e64 = 0;
  for (int i = 0; i < 64; ++i) e64 += res[i] * res[i];
  const int32_t e = plat::fx::Sat32(e64);
  // Skips frames whose residual energy per sample is under a twentieth of the signal energy, since
  // such predictable sound is not noise. With f = 1000 the 64 residual samples must total at least
  // 3200.
  if (20 * static_cast<int64_t>(e) < 64 * static_cast<int64_t>(f) || f <= 0) return;
  std::memcpy(b.filter, a, sizeof(a));
  std::memcpy(b.filterState, s->speech + s->end - 8, sizeof(b.filterState));
  b.energy = f > 1 ? f : 1;
  b.updateThreshold = b.energy;
  b.updateThresholdLow = 0;
  int n = Norm(e) - 1;
  // An even exponent can be halved exactly when the square root is taken.
  n &= ~1;
  b.scale = static_cast<int16_t>(VoxSpl_SqrtFloor(ShiftRightSigned(e, -n)));
  // The 16 covers 13 bits for the noise table and 3 for the root of 64 samples. A residual of 100
  // gives energy 640000, scale 25600 and shift 21, so unit noise of 8192 becomes 100.
  b.scaleShift = static_cast<int16_t>((n >> 1) + 16);
  // From here on BackgroundNoise produces shaped noise instead of silence.
  b.initialised = 1;
}
