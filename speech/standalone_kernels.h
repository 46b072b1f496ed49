// Kernels that no primitive body calls, kept as plain scalar functions with
// their own contracts: adaptive-codebook interpolation at 1/6 resolution, a
// 40-sample convolution, a one-pass autocorrelation, a 4- or 16-tap FIR
// filter, sliding correlations of a fixed block, the inner loops of a
// five-tap pitch search, and the two-track pulse-pair searches with the
// correlation matrix of the 6.4 kbit/s search. None of them checks its
// arguments beyond what keeps its reads and writes inside its arrays.
#pragma once
#include <cstdint>

namespace qorhs::speech {

// --- excitation interpolation and convolution ------------------------------------------

// Adaptive-codebook vector at the lag plus a fraction (frac in sixths, -5..5,
// or in thirds, -2..2, when thirds != 0): exc[j] = low16((sum of 20 taps of
// the 1/6-resolution filter against exc[j - lag - 9 ..] + 16384) >> 15),
// written in order over j < n so that short lags reuse new samples. Reads
// lag + 10 samples before exc (one more for a positive fraction). lag and
// frac are the low 16 bits of their arguments; a fraction outside its range
// writes nothing.
void InterpolateExcitation6Core(int16_t* exc, int32_t lag, int32_t frac, int32_t thirds, int32_t n);
// The 61 coefficients h(0..60) of the interpolation filter (Q15).
extern const int16_t kExcitationInterpolation6[61];

// y[n] = low16((sum_{i <= n} x[i] h[n - i]) >> 12), n < 40, the sum wrapping.
void ConvolveShift40Core(const int16_t* x, const int16_t* h, int16_t* y);

// --- autocorrelation and FIR ----------------------------------------------------------------

// Energy of x[0..n-1] in two 32-bit lanes (sample pairs 4b, 4b+1 and 4b+2,
// 4b+3), wrapping; 12 and nothing written when a lane exceeds 2^30 after a
// 16-sample block or the total is 2^30 or more. Else r[0] = (2E + 1) 2^k,
// *norm = k (k brings r[0] into 2^30..2^31 - 1; 0 for a negative total),
// r[L] = 2 R(L) 2^k for 1 <= L < m, wrapping; returns 0. Meant for n >= 8,
// 2 <= m <= n - 3; other n >= 1 and m >= 1 get the same formulas, m < 1 or
// n < 1 writes nothing and returns 0.
int32_t AutocorrelationMmx(const int16_t* x, int32_t n, int32_t* r, int32_t m, int32_t* norm);
// taps == 4: outputs in pairs sat16((sum + 16384) >> 15), an odd last one
// low16; any other taps value: 16 taps, every output low16. Sums wrap.
// Reads x[0..count + T - 2]; count <= 0 writes nothing.
void InterpolationFilter4Or16TapMmx(const int16_t* h, const int16_t* x, int32_t taps, int16_t* y, int32_t count);

// --- sliding correlations -------------------------------------------------------------------

// y[i] = 2 sum_{j < N} h[j] x[i + j] modulo 2^32 for i < 2 floor(n / 2)
// (N = 80 or 160); n < 2 writes nothing; an odd n leaves y[n - 1] alone.
void SlidingCorrelation80(const int16_t* h, const int16_t* x, int32_t* y, int32_t n);
void SlidingCorrelation160(const int16_t* h, const int16_t* x, int32_t* y, int32_t n);

// --- five-tap pitch search loops ----------------------------------------------------------------

// Five rows of 64 (60 values, 4 zeros) at D[64 r]: row 4 the convolution of
// x[4..63] with the response held in T (T[i][m] = h[i - m], zero for m > i,
// 60 rows of 8), rounded by 2^15 and kept to 16 bits; rows 3..0 each the row
// above moved one place on plus the rounded products x[r] h[j] (saturated),
// starting with (x[r] + 2) >> 2. Reads h[1..59].
void FilteredExcitationFiveRows(const int16_t* h, const int16_t* x, const int16_t* T, int16_t* D);
// out[r] = sum of squares of rows[64 r .. 64 r + 63], modulo 2^32, r < count.
// The scratch area of the vector form is not needed (may be null).
void SumOfSquaresRows64(const int16_t* rows, int32_t* out, int32_t count, int16_t* scratch);
// out[r] = sat32(A + B) with A, B the wrapping sums of a[k] b[20 r + k] over
// k mod 4 in {0, 1} and in {2, 3}.
void DotProductRows20(const int16_t* a, const int16_t* b, int32_t* out, int32_t count);
// out[r] = sat32(wrap(L0 + L1) + wrap(L2 + L3)), Lq the wrapping sum of
// a[k] b[64 r + k] over (k mod 8) div 2 = q. Scratch not needed (may be null).
void DotProductRows64(const int16_t* a, const int16_t* b, int32_t* out, int32_t count, int16_t* scratch);
// y[i] = sat16(sat(x[i] 2^k + 32768) >> 16), k the common shift that brings
// the largest |x[i]| (-2^31 not counted) into 2^30..2^31 - 1 (0 for none).
void NormalizeInt32ToInt16(const int32_t* x, int16_t* y, int32_t n);

// --- pulse-pair searches ----------------------------------------------------------------------

// Squared correlation of a candidate: bits 15..30 of ps ps, as signed 16 bits.
int16_t PairSquare(int16_t ps);
// (sq, alp) beats (sqBest, alpBest): low32(sq alpBest - alp sqBest) > 0, the
// negation of sqBest in 16 bits.
bool PairBeats(int16_t sq, int16_t alp, int16_t sqBest, int16_t alpBest);

// Best pair of the row track starting at starts[0] and the column track at
// starts[1] (positions start + 5i), both 0..4, against (-1, 1), with 16-bit
// energy terms on top of the pulses placed so far (*psPrev, *alpPrev).
// Writes the winner's positions and *alpPrev = its energy; with no winner
// the tracks' first positions and *alpPrev = 1. Starts outside 0..4: nothing
// written.
void SearchPulsePair16(const int16_t* starts, const int16_t* psPrev, int16_t* alpPrev, int16_t* outRow, int16_t* outCol,
                       const int16_t* dn, const int16_t* rowTerm, const int16_t* colTerm, const int16_t* cross);
// Best pair with 32-bit energy terms, alp = sat16((2 cross + colTerm +
// rowBase) >> 4) wrapping, against the incoming (*sqBest, *alpBest). Returns
// 1 and writes all four outputs when some pair beat it, else 0 and writes
// nothing (also for starts outside 0..4).
int32_t SearchPulsePair32(const int16_t* dn, const int32_t* rowBase, const int32_t* cross, const int32_t* colTerm,
                          int32_t rowStart, int32_t colStart, int16_t* outCol, int16_t* outRow, int16_t* sqBest,
                          int16_t* alpBest);
// The same contracts under the names of their other forms.
void SearchPulsePair16Mmx(const int16_t* starts, const int16_t* psPrev, int16_t* alpPrev, int16_t* outRow, int16_t* outCol,
                          const int16_t* dn, const int16_t* rowTerm, const int16_t* colTerm, const int16_t* cross);
void SearchPulses11800PairCoreMmx(const int16_t* tracks, const int16_t* ps, int16_t* alp, int16_t* posA, int16_t* posB,
                                  const int16_t* dn, const int16_t* incA, const int16_t* incB, const int16_t* cross);
int32_t SearchPulsePair32Mmx(const int16_t* dn, const int32_t* rowBase, const int32_t* cross, const int32_t* colTerm,
                             int32_t rowStart, int32_t colStart, int16_t* outCol, int16_t* outRow, int16_t* sqBest,
                             int16_t* alpBest);
int32_t SearchPulsePair6400CoreMmx(const int16_t* mag, const int32_t* diagRow, const int32_t* block, const int32_t* diagCol,
                                   int32_t rowStart, int32_t colStart, int16_t* posCol, int16_t* posRow, int16_t* sq,
                                   int16_t* alpha);

// The 552 entries of the 6.4 kbit/s pair correlation matrix from a response
// given as 40 32-bit words (h[k] in the low 16 bits of word k; the high
// halves are not used): 40 track-major diagonals, then eight 8 x 8 blocks.
void ImpulseCorrelationMatrix6400Mmx(const int32_t* h32, int32_t* out);

}  // namespace qorhs::speech
