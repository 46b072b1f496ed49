/*
 * Chooses two signed pulses among 40 positions so that the code filtered by the impulse response
 * fits the target best, and rebuilds the same code from index and sign bits. The response is
 * scaled by its energy and correlated into a matrix, the target's signs are folded into the cross
 * terms, and each track pairing is then searched on magnitudes alone. One running best, held as a
 * squared correlation and an energy, passes from pairing to pairing. Search and decoder share the
 * two position tables, so the transmitted places mean the same on both sides.
 */
#include "speech/fixed_search_6400.h"

#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/vector.h"
#include "speech/vector_aux.h"

namespace qorhs::speech {

// The index carries places in these two tables, so reordering either one changes the meaning of
// coded indices. Both tables hold track 1 (1, 6, .. 36), so the two pulses can land on the same
// sample.
const std::array<int16_t, 16> kPulse1Positions6400 = {1, 3, 6, 8, 11, 13, 16, 18, 21, 23, 26, 28, 31, 33, 36, 38};
const std::array<int16_t, 32> kPulse2Positions6400 = {0,  2,  4,  5,  7,  9,  10, 12, 14, 15, 17, 19, 20, 22, 24, 25,
                                                      27, 29, 30, 32, 34, 35, 37, 39, 1,  6,  11, 16, 21, 26, 31, 36};

namespace {

// The eight pairings in search order: (outer track, inner track, block,
// outer pulse is the first pulse).
struct Pairing {
  // Outer is the row track and inner the column track of the block, so both must agree with the
  // kPairBlockTracks entry that block selects.
  int16_t outer;
  int16_t inner;
  int16_t block;
  bool outerIsFirst;
};
// First-pulse tracks 1 and 3 each meet second-pulse tracks 0, 1, 2 and 4. A tie keeps the earlier
// pair, so this order decides between equal scores.
constexpr Pairing kPairings[8] = {{0, 1, 0, false}, {1, 1, 1, false}, {0, 3, 2, false}, {3, 4, 3, true},
                                  {1, 2, 4, true},  {1, 3, 5, false}, {1, 4, 6, true},  {2, 3, 7, false}};

// Q15 sign factor by the sum of the two signs (-2, 0, +2).
int32_t SignFactor(int32_t sum) { return sum < 0 ? 32767 : (sum == 0 ? -32767 : 32766); }

// 30 - floor(log2 e) for e > 0.
int32_t NormalisationCount(int32_t e) {
  int32_t n = 0;
  // Zero would never reach 2^30 and the loop would not end; the caller handles energies below
  // 32768 before it gets here.
  while (e < (int32_t{1} << 30)) {
    e <<= 1;
    ++n;
  }
  return n;
}

int32_t PlaceOf(const int16_t* table, int32_t count, int32_t value) {
  for (int32_t i = 0; i < count; ++i)
    if (table[i] == value) return i;
  // The search does not reach this fallback: the positions it can pick, and its defaults 1 and 0,
  // all stand in their tables.
  return 0;
}

}  // namespace

int32_t InverseGray(int32_t g) {
  int32_t n = g;
  // Folds every right shift of g into the result: g = 7 gives 7 ^ 3 ^ 1 = 5, and Gray(5) is 7
  // again. g must not be negative, since the shift would then never reach 0.
  for (int32_t s = g >> 1; s != 0; s >>= 1) n ^= s;
  return n;
}

template <Level L>
void ImpulseCorrelationMatrix6400At(const int16_t* h, int32_t* rr) {
  // r(p, q) = sum of h[n] h[n + |p - q|] for n = 0 .. 39 - max(p, q), modulo 2^32.
  const auto corr = [h](int32_t p, int32_t q) {
    const int32_t lag = p > q ? p - q : q - p;
    // Stopping at 39 minus the later position keeps n + lag within the 40 samples: p = 6, q = 10
    // gives lag 4 and n up to 29.
    const int32_t last = 39 - (p > q ? p : q);
    uint32_t sum = 0;
    for (int32_t n = 0; n <= last; ++n) sum += static_cast<uint32_t>(static_cast<int32_t>(h[n]) * h[n + lag]);
    return static_cast<int32_t>(sum);
  };
  for (int32_t t = 0; t < 5; ++t)
    for (int32_t m = 0; m < 8; ++m) rr[8 * t + m] = corr(5 * m + t, 5 * m + t);
  for (int32_t b = 0; b < 8; ++b) {
    const int32_t a = kPairBlockTracks[static_cast<size_t>(b)][0];
    const int32_t c = kPairBlockTracks[static_cast<size_t>(b)][1];
    for (int32_t m = 0; m < 8; ++m)
      for (int32_t l = 0; l < 8; ++l) rr[40 + 64 * b + 8 * m + l] = corr(5 * m + a, 5 * l + c);
  }
}

template <Level L>
PrimitiveStatus PrepareCorrelations6400At(const int16_t* h, int32_t* rr) {
  int32_t energy = 0;
  SumOfSquaresSatAt<L>(h, 40, 0, &energy);  // a clamped energy selects the halving branch
  alignas(16) int16_t scaled[40];
  const int32_t k = energy >> 15;
  if (k <= 0) {
    ZeroVector16At<L>(scaled, 40);
  } else if (k > 32000) {
    ShiftRightVector16At<L>(h, 1, scaled, 40);
  } else {
    // Doubling the samples multiplies the energy by 4, hence half the count. Energy 32768
    // normalises by 15, so s = 7 and the scaled energy is 2^29. The scaled energy stays below
    // 2^30, so no shifted sample leaves the 16-bit range.
    const int32_t s = (NormalisationCount(energy) - 1) >> 1;
    if (s == 0)
      CopyVector16At<L>(h, scaled, 40);
    else
      ShiftLeftVector16At<L>(h, s, scaled, 40);
  }
  ImpulseCorrelationMatrix6400At<L>(scaled, rr);
  return StatusOk;
}

template <Level L>
void SignMagnitude6400CoreAt(const int16_t* d, int16_t* sign, int16_t* mag) {
  for (int32_t p = 0; p < 40; ++p) {
    sign[p] = d[p] < 0 ? int16_t{-1} : int16_t{1};
    mag[p] = plat::fx::SatAbs16(d[p]);
  }
}

template <Level L>
int32_t SearchPulsePair6400CoreAt(const int16_t* mag, const int32_t* diagRow, const int32_t* block, const int32_t* diagCol,
                                  int32_t rowStart, int32_t colStart, int16_t* posCol, int16_t* posRow, int16_t* sq, int16_t* alpha) {
  int32_t bestSq = *sq;
  int32_t bestAlpha = *alpha;
  int32_t bestRow = -1;
  int32_t bestCol = -1;
  for (int32_t m = 0; m < 8; ++m) {
    const int32_t r = rowStart + 5 * m;
    for (int32_t l = 0; l < 8; ++l) {
      const int32_t c = colStart + 5 * l;
      const int32_t ps = fx::Low16(static_cast<int32_t>(mag[r]) + mag[c]);
      const int32_t q = fx::Low16((ps * ps) >> 15);
      // Energy of the pair: both diagonals plus twice the cross term, whose sign was already
      // folded in by the caller.
      const uint32_t sum = static_cast<uint32_t>(diagRow[m]) + static_cast<uint32_t>(diagCol[l]) +
                           2u * static_cast<uint32_t>(block[8 * m + l]);
      const int32_t e = fx::Low16(static_cast<int32_t>(sum >> 4));
      // q / e > bestSq / bestAlpha, the difference of the products modulo 2^32.
      const uint32_t diff = static_cast<uint32_t>(q * bestAlpha) - static_cast<uint32_t>(e * bestSq);
      // Cross-multiplying avoids a division. The test is strict, so the first of several equal
      // pairs is kept.
      if (static_cast<int32_t>(diff) > 0) {
        bestSq = q;
        bestAlpha = e;
        bestRow = r;
        bestCol = c;
      }
    }
  }
  // Without a better pair the outputs stay untouched, and the caller's running best carries over
  // to the next pairing.
  if (bestRow < 0) return 0;
  *sq = static_cast<int16_t>(bestSq);
  *alpha = static_cast<int16_t>(bestAlpha);
  *posCol = static_cast<int16_t>(bestCol);
  *posRow = static_cast<int16_t>(bestRow);
  return 1;
}

template <Level L>
PrimitiveStatus SearchFixedCodebook6400At(const int16_t* dn, const int16_t* h, int16_t* code, int16_t* y, int16_t* sign,
                                          int16_t* index) {
  if (dn == nullptr || h == nullptr || code == nullptr || y == nullptr || sign == nullptr || index == nullptr) return StatusNullPointer;
  // Zeroed because the correlation step fills only 552 of the 616 entries while the shift below
  // runs over all of them.
  alignas(32) int32_t rr[kPairCorrelationEntries] = {};
  PrepareCorrelations6400At<L>(h, rr);
  ShiftRightVectorInPlace32At<L>(15, rr, kPairCorrelationEntries);

  // Signs and magnitudes; -32768 takes the largest magnitude, 32767.
  alignas(16) int16_t s[40];
  alignas(16) int16_t mag[40];
  SignMagnitude6400CoreAt<L>(dn, s, mag);
  // Signs folded into the cross blocks.
  for (int32_t b = 0; b < 8; ++b) {
    const int32_t ta = kPairBlockTracks[static_cast<size_t>(b)][0];
    const int32_t tb = kPairBlockTracks[static_cast<size_t>(b)][1];
    for (int32_t m = 0; m < 8; ++m)
      for (int32_t l = 0; l < 8; ++l) {
        int32_t& v = rr[40 + 64 * b + 8 * m + l];
        // Equal signs keep the cross term and opposite signs negate it, so the search can add
        // plain magnitudes. The shift rounds down: v = 100 becomes 99 for equal signs and -100 for
        // opposite ones. Diagonals need no factor, as a sign squared is 1.
        const int64_t p = static_cast<int64_t>(v) * SignFactor(s[5 * m + ta] + s[5 * l + tb]);
        v = static_cast<int32_t>(p >> 15);
      }
  }

  int16_t p1 = 1;
  int16_t p2 = 0;
  // A ratio of 0 / 32767 loses to any pair with a positive squared correlation and energy. An
  // all-zero dn beats it nowhere, which leaves the default positions 1 and 0.
  int16_t bestSq = 0;
  int16_t bestAlpha = 32767;
  for (const Pairing& pr : kPairings) {
    int16_t posInner = 0;
    int16_t posOuter = 0;
    if (SearchPulsePair6400CoreAt<L>(mag, rr + 8 * pr.outer, rr + 40 + 64 * pr.block, rr + 8 * pr.inner, pr.outer, pr.inner, &posInner,
                                     &posOuter, &bestSq, &bestAlpha) == 1) {
      // Rows belong to the outer track, so the flag decides which found position takes the first
      // pulse's table and sign bit.
      p1 = pr.outerIsFirst ? posOuter : posInner;
      p2 = pr.outerIsFirst ? posInner : posOuter;
    }
  }

  const int32_t j1 = PlaceOf(kPulse1Positions6400.data(), 16, p1);
  // For p1 = 6 and p2 = 5 the places are j1 = 2 and i2 = 3, their Gray codes 3 and 2, and the
  // index 2 * 16 + 3 = 35.
  const int32_t i2 = PlaceOf(kPulse2Positions6400.data(), 32, p2);
  *index = static_cast<int16_t>(Gray(i2) * 16 + Gray(j1));
  *sign = static_cast<int16_t>((s[p1] > 0 ? 1 : 0) + (s[p2] > 0 ? 2 : 0));

  ZeroVector16At<L>(code, 40);
  code[p1] = s[p1] > 0 ? int16_t{8191} : int16_t{-8192};
  // Added rather than stored, so two pulses on one position build up: 8191 + 8191 = 16382. Their
  // signs are equal then, as both come from the same dn value.
  code[p2] = fx::Low16(code[p2] + (s[p2] > 0 ? 8191 : -8192));

  ZeroVector16At<L>(y, 40);
  // Uses the caller's h, not the scaled copy behind the correlations. The first pulse can be
  // stored directly into the zeroed y; the second is added with saturation where the responses
  // overlap.
  for (int32_t m = 0; m < 40 - p1; ++m) y[p1 + m] = s[p1] > 0 ? h[m] : fx::Low16(-static_cast<int32_t>(h[m]));
  if (s[p2] > 0)
    AddVectorInPlaceSat16At<L>(h, y + p2, 40 - p2);
  else
    SubtractVectorInPlaceSat16At<L>(h, y + p2, 40 - p2);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(void, ImpulseCorrelationMatrix6400, (const int16_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, PrepareCorrelations6400, (const int16_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, SignMagnitude6400Core, (const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(int32_t, SearchPulsePair6400Core,
                         (const int16_t*, const int32_t*, const int32_t*, const int32_t*, int32_t, int32_t, int16_t*, int16_t*, int16_t*,
                          int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SearchFixedCodebook6400, (const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, int16_t*))

PrimitiveStatus SearchFixedCodebook6400(const int16_t* dn, const int16_t* h, int16_t* code, int16_t* y, int16_t* sign, int16_t* index) {
  return Dispatch(SearchFixedCodebook6400Variants, dn, h, code, y, sign, index);
}

void BuildCodeword6400(int32_t index, int32_t sign, int16_t* code) {
  // Undoes the packing of the search: 35 gives Gray codes 3 and 2, places 2 and 3, and positions 6
  // and 5. The masks ignore bits above bit 8 and keep both table lookups in range.
  const int32_t j1 = InverseGray(index & 15);
  const int32_t i2 = InverseGray((index >> 4) & 31);
  const int32_t p1 = kPulse1Positions6400[static_cast<size_t>(j1)];
  const int32_t p2 = kPulse2Positions6400[static_cast<size_t>(i2)];
  for (int32_t i = 0; i < 40; ++i) code[i] = 0;
  code[p1] = (sign & 1) != 0 ? int16_t{8191} : int16_t{-8192};
  code[p2] = fx::Low16(code[p2] + ((sign & 2) != 0 ? 8191 : -8192));
}

}  // namespace qorhs::speech
