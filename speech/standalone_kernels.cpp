/*
 * Fixed-point speech kernels in plain scalar code: interpolation, convolution, correlation, row
 * energies and dot products, normalisation, and searches for the best pair of pulses. The
 * functions keep no state between calls; results go to caller buffers. Sums mostly wrap at 32
 * bits, and where partial sums are kept in lanes, the grouping is part of the result because the
 * lanes wrap separately before they are joined. Several Mmx names simply forward to the scalar
 * search of the same job.
 */
#include "speech/standalone_kernels.h"

#include <algorithm>
#include <limits>

#include "speech/fixed.h"
#include "speech/primitive.h"

namespace qorhs::speech {

namespace {
// The low 32 bits of a wider value, as a signed 32-bit value.
constexpr int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
constexpr int32_t Sat32Of(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}
// Number of left shifts that bring a positive v into 2^30..2^31 - 1.
int32_t PositiveNorm(int64_t v) {
  int32_t k = 0;
  // v must be positive: zero would never reach 2^30 and the loop would not end. For v = 3 the
  // result is 29, as 3 * 2^28 is still below 2^30.
  while (v < (int64_t{1} << 30)) {
    v <<= 1;
    ++k;
  }
  return k;
}
}  // namespace

// One side of a symmetric filter, six entries per sample; the other side is read from the same
// table with the mirrored fraction.
const int16_t kExcitationInterpolation6[61] = {
    29443, 28346, 25207, 20449, 14701, 8693,  3143,  -1352, -4402, -5865, -5850, -4673, -2783, -672, 1211, 2536,
    3130,  2991,  2259,  1170,  0,     -1001, -1652, -1868, -1666, -1147, -464,  218,   756,   1060, 1099, 904,
    550,   135,   -245,  -514,  -634,  -602,  -451,  -231,  0,     191,   308,   340,   296,   198,  78,   -36,
    -120,  -163,  -165,  -132,  -79,   -19,   34,    73,    91,    89,    70,    38,    0};

// Builds exc[0..n-1] from the signal lag samples back, shifted by a fraction in sixths, or in
// thirds when thirds is nonzero. The caller must provide up to lag + 10 samples before exc.
void InterpolateExcitation6Core(int16_t* exc, int32_t lag32, int32_t frac32, int32_t thirds, int32_t n) {
  const int32_t lag = fx::ArgLow16(lag32);
  const int32_t frac = fx::ArgLow16(frac32);
  // A fraction outside its range would index past the filter.
  if (thirds != 0 ? (frac < -2 || frac > 2) : (frac < -5 || frac > 5)) return;
  // Brings the fraction to 0..5 sixths. In thirds, frac = 1 gives f = -2, which becomes 4 with
  // base one sample earlier, since -2/6 = -1 + 4/6.
  int32_t f = thirds != 0 ? -2 * frac : -frac;
  const int16_t* base = exc - lag;
  if (f < 0) {
    f += 6;
    --base;
  }
  int32_t c[20];
  // With f in 0..5 the two halves reach at most entries 59 and 60, the end of the table.
  for (int32_t k = 0; k < 10; ++k) c[k] = kExcitationInterpolation6[f + 6 * (9 - k)];
  for (int32_t k = 10; k < 20; ++k) c[k] = kExcitationInterpolation6[(6 - f) + 6 * (k - 10)];
  // Must run forward one sample at a time: for a short lag, base reaches samples that this same
  // loop has just written.
  for (int32_t j = 0; j < n; ++j) {
    int32_t s = 16384;
    for (int32_t k = 0; k < 20; ++k) s = fx::WrapAdd32(s, base[j - 9 + k] * c[k]);
    exc[j] = fx::Low16(s >> 15);
  }
}

// y must not overlap x or h, because later outputs read the earlier inputs again. The shift by 12
// drops the fraction without rounding.
void ConvolveShift40Core(const int16_t* x, const int16_t* h, int16_t* y) {
  for (int32_t n = 0; n < 40; ++n) {
    int32_t s = 0;
    for (int32_t i = 0; i <= n; ++i) s = fx::WrapAdd32(s, static_cast<int32_t>(x[i]) * h[n - i]);
    y[n] = fx::Low16(s >> 12);
  }
}

// Writes r[0..m-1] normalised by a common shift, returned in norm. On overflow, or when n or m is
// below 1, r and norm stay untouched.
int32_t AutocorrelationMmx(const int16_t* x, int32_t n, int32_t* r, int32_t m, int32_t* norm) {
  if (n < 1 || m < 1) return 0;
  int32_t lane[2] = {0, 0};
  auto add = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
      const int32_t l = (i % 4) / 2;
      lane[l] = fx::WrapAdd32(lane[l], static_cast<int32_t>(x[i]) * x[i]);
    }
  };
  int32_t i = 0;
  for (; n - i >= 16; i += 16) {
    add(i, i + 16);
    // Checked after each block of 16, so that large lanes are caught before further blocks are
    // added.
    if (lane[0] > (1 << 30) || lane[1] > (1 << 30)) return StatusOverflow;
  }
  if (n - i >= 8) { add(i, i + 8); i += 8; }
  if (n - i >= 4) { add(i, i + 4); i += 4; }
  for (; i < n; ++i) lane[0] = fx::WrapAdd32(lane[0], static_cast<int32_t>(x[i]) * x[i]);
  const int32_t e = fx::WrapAdd32(lane[0], lane[1]);
  if (e >= (1 << 30)) return StatusOverflow;
  // Doubling and adding 1 keeps d nonzero, so silence gives d = 1, k = 30 and r[0] = 2^30. A
  // single sample of 100 gives d = 20001 and k = 16.
  const int32_t d = fx::WrapAdd32(fx::WrapShl32(e, 1), 1);
  const int32_t k = d > 0 ? PositiveNorm(d) : 0;
  r[0] = fx::WrapShl32(d, k);
  *norm = k;
  for (int32_t lagIndex = 1; lagIndex < m; ++lagIndex) {
    int32_t s = 0;
    for (int32_t j = 0; j + lagIndex < n; ++j) s = fx::WrapAdd32(s, static_cast<int32_t>(x[j]) * x[j + lagIndex]);
    // Same scaling as r[0] but without the added 1. A lag of n or more has an empty sum and gives
    // 0.
    r[lagIndex] = fx::WrapShl32(s, 1 + k);
  }
  return StatusOk;
}

// Any taps value other than 4 means 16. h is applied without reversal, and x must hold count +
// taps - 1 samples.
void InterpolationFilter4Or16TapMmx(const int16_t* h, const int16_t* x, int32_t taps, int16_t* y, int32_t count) {
  const int32_t t = taps == 4 ? 4 : 16;
  for (int32_t i = 0; i < count; ++i) {
    int32_t s = 16384;
    for (int32_t k = 0; k < t; ++k) s = fx::WrapAdd32(s, static_cast<int32_t>(h[k]) * x[i + k]);
    const int32_t v = s >> 15;
    // The 4-tap pairs are packed with saturation; an odd last output and
    // every 16-tap output keep their low 16 bits.
    const bool paired = t == 4 && (i < count - 1 || count % 2 == 0);
    // With count = 5, a 4-tap output of 40000 becomes 32767 at positions 0..3 but -25536 at
    // position 4.
    y[i] = paired ? fx::Sat16(v) : fx::Low16(v);
  }
}

namespace {
void SlidingCorrelation(const int16_t* h, int32_t blockLength, const int16_t* x, int32_t* y, int32_t n) {
  // Outputs come in pairs: n = 5 writes four values and leaves y[4] alone.
  const int32_t outputs = n < 2 ? 0 : 2 * (n / 2);
  for (int32_t i = 0; i < outputs; ++i) {
    int32_t s = 0;
    for (int32_t j = 0; j < blockLength; ++j) s = fx::WrapAdd32(s, static_cast<int32_t>(h[j]) * x[i + j]);
    y[i] = fx::WrapShl32(s, 1);
  }
}
}  // namespace

void SlidingCorrelation80(const int16_t* h, const int16_t* x, int32_t* y, int32_t n) { SlidingCorrelation(h, 80, x, y, n); }
void SlidingCorrelation160(const int16_t* h, const int16_t* x, int32_t* y, int32_t n) { SlidingCorrelation(h, 160, x, y, n); }

// Fills five rows of 64, where row r is the response to the excitation starting at x[r]. Row 4 is
// computed in full; the others build on the row after them.
void FilteredExcitationFiveRows(const int16_t* h, const int16_t* x, const int16_t* T, int16_t* D) {
  // Row 4: the response values h[d] as the table holds them (row d, column 0).
  int16_t* row4 = D + 4 * 64;
  for (int32_t i = 0; i < 60; ++i) {
    int32_t s = 0;
    for (int32_t j = 0; j <= i; ++j) s = fx::WrapAdd32(s, static_cast<int32_t>(x[4 + j]) * T[8 * (i - j)]);
    row4[i] = fx::Low16(fx::WrapAdd32(s, 16384) >> 15);
  }
  std::fill(row4 + 60, row4 + 64, int16_t{0});
  // Must go downwards: row r is row r + 1 delayed by one sample plus the contribution of x[r].
  for (int32_t r = 3; r >= 0; --r) {
    int16_t* row = D + 64 * r;
    const int16_t* above = D + 64 * (r + 1);
    // Column 0 uses a fixed quarter with rounding instead of h[0]: x[r] = 10 gives 3.
    row[0] = static_cast<int16_t>((x[r] + 2) >> 2);
    for (int32_t j = 1; j < 60; ++j) {
      const int32_t p = fx::Low16((static_cast<int32_t>(x[r]) * h[j] + 16384) >> 15);
      row[j] = fx::Sat16(above[j - 1] + p);
    }
    // Zero padding lets sums over all 64 columns, as in SumOfSquaresRows64, take nothing from the
    // tail.
    std::fill(row + 60, row + 64, int16_t{0});
  }
}

void SumOfSquaresRows64(const int16_t* rows, int32_t* out, int32_t count, int16_t* /*scratch*/) {
  for (int32_t r = 0; r < count; ++r) {
    int32_t s = 0;
    for (int32_t k = 0; k < 64; ++k) s = fx::WrapAdd32(s, static_cast<int32_t>(rows[64 * r + k]) * rows[64 * r + k]);
    out[r] = s;
  }
}

void DotProductRows20(const int16_t* a, const int16_t* b, int32_t* out, int32_t count) {
  for (int32_t r = 0; r < count; ++r) {
    int32_t lane[2] = {0, 0};
    for (int32_t k = 0; k < 20; ++k) {
      const int32_t l = (k % 4) / 2;
      lane[l] = fx::WrapAdd32(lane[l], static_cast<int32_t>(a[k]) * b[20 * r + k]);
    }
    // Lanes of 2^30 each give 2^31, which saturates to INT32_MAX; one wrapping sum would turn
    // negative instead.
    out[r] = Sat32Of(static_cast<int64_t>(lane[0]) + lane[1]);
  }
}

void DotProductRows64(const int16_t* a, const int16_t* b, int32_t* out, int32_t count, int16_t* /*scratch*/) {
  for (int32_t r = 0; r < count; ++r) {
    int32_t lane[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < 64; ++k) {
      const int32_t q = (k % 8) / 2;
      lane[q] = fx::WrapAdd32(lane[q], static_cast<int32_t>(a[k]) * b[64 * r + k]);
    }
    // Two levels: lanes wrap when joined in pairs, and just the last addition saturates.
    out[r] = Sat32Of(static_cast<int64_t>(fx::WrapAdd32(lane[0], lane[1])) + fx::WrapAdd32(lane[2], lane[3]));
  }
}

// Scales the whole vector by one shift so that its largest magnitude fills 16 bits. The shift k is
// not returned.
void NormalizeInt32ToInt16(const int32_t* x, int16_t* y, int32_t n) {
  int64_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] == INT32_MIN) continue;  // its absolute value stays negative
    m = std::max<int64_t>(m, x[i] < 0 ? -static_cast<int64_t>(x[i]) : x[i]);
  }
  // The test for zero is needed because PositiveNorm does not end on it.
  const int32_t k = m == 0 ? 0 : PositiveNorm(m);
  for (int32_t i = 0; i < n; ++i) {
    const int64_t v = x[i];
    // A maximum of 5 gives k = 28, so 5 is multiplied by 2^12 to 20480.
    if (k >= 16) {
      // Exact for the values that set the shift; -2^31 leaves nothing.
      y[i] = x[i] == INT32_MIN ? int16_t{0} : static_cast<int16_t>(v * (int64_t{1} << (k - 16)));
    } else if (k >= 1) {
      // A maximum of 100000 gives k = 14 and s = 2, so it becomes 25000.
      const int32_t s = 16 - k;
      y[i] = fx::Sat16(static_cast<int32_t>((v + (int64_t{1} << (s - 1))) >> s));
    } else {
      // The clamp keeps the rounding addition within 32 bits: 2147450879 + 32768 is exactly 2^31 -
      // 1.
      y[i] = fx::Sat16(static_cast<int32_t>((std::min<int64_t>(v, 2147450879) + 32768) >> 16));
    }
  }
}

// --- pulse pairs ---------------------------------------------------------------------------

int16_t PairSquare(int16_t ps) { return fx::Low16((static_cast<int32_t>(ps) * ps) >> 15); }

// Compares sq / alp with sqBest / alpBest by cross-multiplying, which avoids a division and
// assumes positive denominators. 100/10 against 90/10 gives 1000 - 900 > 0; equal ratios do not
// win, so the earlier pair stays.
bool PairBeats(int16_t sq, int16_t alp, int16_t sqBest, int16_t alpBest) {
  const int32_t negBest = fx::Low16(-static_cast<int32_t>(sqBest));
  return Wrap32(static_cast<int64_t>(sq) * alpBest + static_cast<int64_t>(alp) * negBest) > 0;
}

namespace {
// Positions run as start + 5 * i with i up to 7, so a start of at most 4 keeps them within 0..39.
bool TrackStart(int32_t s) { return s >= 0 && s <= 4; }
}  // namespace

// Adds two pulses to those already placed, whose correlation and energy come in through psPrev and
// alpPrev. alpPrev is replaced by the energy of the winner, while a bad start leaves all outputs
// alone.
void SearchPulsePair16(const int16_t* starts, const int16_t* psPrev, int16_t* alpPrev, int16_t* outRow, int16_t* outCol,
                       const int16_t* dn, const int16_t* rowTerm, const int16_t* colTerm, const int16_t* cross) {
  const int32_t b = starts[0], c = starts[1];
  if (!TrackStart(b) || !TrackStart(c)) return;
  const int32_t p = *psPrev, a = *alpPrev;
  // With this seed the first pair wins whenever sq + alp is positive.
  int16_t sqBest = -1, alpBest = 1;
  // With no winner the tracks' first positions stand.
  int32_t bi = 0, bj = 0;
  for (int32_t i = 0; i < 8; ++i) {
    const int32_t ps1 = fx::Sat16(dn[b + 5 * i] + p);
    const int32_t alp1 = fx::Sat16(rowTerm[i] + a);
    for (int32_t j = 0; j < 8; ++j) {
      const int16_t ps = fx::Sat16(dn[c + 5 * j] + ps1);
      const int16_t alp = fx::Sat16(fx::Sat16(cross[8 * i + j] + colTerm[j]) + alp1);
      const int16_t sq = PairSquare(ps);
      if (PairBeats(sq, alp, sqBest, alpBest)) {
        sqBest = sq;
        alpBest = alp;
        bi = i;
        bj = j;
      }
    }
  }
  *outRow = static_cast<int16_t>(b + 5 * bi);
  *outCol = static_cast<int16_t>(c + 5 * bj);
  *alpPrev = alpBest;
}

// The incoming sqBest and alpBest are the score to beat, so a caller can carry them across several
// track pairs.
int32_t SearchPulsePair32(const int16_t* dn, const int32_t* rowBase, const int32_t* cross, const int32_t* colTerm,
                          int32_t rowStart, int32_t colStart, int16_t* outCol, int16_t* outRow, int16_t* sqBest,
                          int16_t* alpBest) {
  if (!TrackStart(rowStart) || !TrackStart(colStart)) return 0;
  int16_t sqB = *sqBest, alpB = *alpBest;
  int32_t bi = -1, bj = -1;
  for (int32_t i = 0; i < 8; ++i) {
    for (int32_t j = 0; j < 8; ++j) {
      const int16_t ps = fx::Sat16(dn[colStart + 5 * j] + dn[rowStart + 5 * i]);
      // Energy is twice the cross term plus both diagonal terms: 2 * 100 + 300 + 500 = 1000, which
      // the shift by 4 reduces to 62.
      const int32_t e = fx::WrapAdd32(fx::WrapAdd32(fx::WrapShl32(cross[8 * i + j], 1), colTerm[j]), rowBase[i]);
      const int16_t alp = fx::Sat16(e >> 4);
      const int16_t sq = PairSquare(ps);
      if (PairBeats(sq, alp, sqB, alpB)) {
        sqB = sq;
        alpB = alp;
        bi = i;
        bj = j;
      }
    }
  }
  // No pair beat the incoming score, so the outputs keep their values.
  if (bi < 0) return 0;
  *sqBest = sqB;
  *alpBest = alpB;
  *outCol = static_cast<int16_t>(colStart + 5 * bj);
  *outRow = static_cast<int16_t>(rowStart + 5 * bi);
  return 1;
}

void SearchPulsePair16Mmx(const int16_t* starts, const int16_t* psPrev, int16_t* alpPrev, int16_t* outRow, int16_t* outCol,
                          const int16_t* dn, const int16_t* rowTerm, const int16_t* colTerm, const int16_t* cross) {
  SearchPulsePair16(starts, psPrev, alpPrev, outRow, outCol, dn, rowTerm, colTerm, cross);
}
void SearchPulses11800PairCoreMmx(const int16_t* tracks, const int16_t* ps, int16_t* alp, int16_t* posA, int16_t* posB,
                                  const int16_t* dn, const int16_t* incA, const int16_t* incB, const int16_t* cross) {
  SearchPulsePair16(tracks, ps, alp, posA, posB, dn, incA, incB, cross);
}
int32_t SearchPulsePair32Mmx(const int16_t* dn, const int32_t* rowBase, const int32_t* cross, const int32_t* colTerm,
                             int32_t rowStart, int32_t colStart, int16_t* outCol, int16_t* outRow, int16_t* sqBest,
                             int16_t* alpBest) {
  return SearchPulsePair32(dn, rowBase, cross, colTerm, rowStart, colStart, outCol, outRow, sqBest, alpBest);
}
int32_t SearchPulsePair6400CoreMmx(const int16_t* mag, const int32_t* diagRow, const int32_t* block, const int32_t* diagCol,
                                   int32_t rowStart, int32_t colStart, int16_t* posCol, int16_t* posRow, int16_t* sq,
                                   int16_t* alpha) {
  return SearchPulsePair32(mag, diagRow, block, diagCol, rowStart, colStart, posCol, posRow, sq, alpha);
}

// Output is 552 values: 40 diagonal terms, track by track, then eight 8 x 8 blocks of cross terms.
void ImpulseCorrelationMatrix6400Mmx(const int32_t* h32, int32_t* out) {
  int32_t h[40];
  for (int32_t k = 0; k < 40; ++k) h[k] = fx::Low16(h32[k]);
  auto phi = [&](int32_t m, int32_t n) {
    const int32_t d = m > n ? m - n : n - m;
    // The sum ends where the later pulse's response leaves the 40-sample frame: phi(39, 39) is
    // just h[0] squared.
    const int32_t last = 39 - std::max(m, n);
    int32_t s = 0;
    for (int32_t k = 0; k <= last; ++k) s = fx::WrapAdd32(s, h[k] * h[k + d]);
    return s;
  };
  for (int32_t t = 0; t < 5; ++t)
    for (int32_t p = 0; p < 8; ++p) out[8 * t + p] = phi(5 * p + t, 5 * p + t);
  // Block order is fixed by this list; i steps the first track and j the second, matching the 8 *
  // i + j indexing of cross in SearchPulsePair32.
  static constexpr int32_t kTracks[8][2] = {{0, 1}, {1, 1}, {0, 3}, {3, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}};
  for (int32_t q = 0; q < 8; ++q)
    for (int32_t i = 0; i < 8; ++i)
      for (int32_t j = 0; j < 8; ++j) out[40 + 64 * q + 8 * i + j] = phi(5 * i + kTracks[q][0], 5 * j + kTracks[q][1]);
}

}  // namespace qorhs::speech
