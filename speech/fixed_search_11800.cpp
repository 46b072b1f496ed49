/*
 * Chooses ten or twelve signed pulses on a 40-sample grid of five interleaved tracks so that their
 * filtered sum matches a target, then packs positions and signs into five index words. The entry
 * point correlates the target with the impulse response, scales the result to 16 bits and hands it
 * to one shared search. That search fixes a sign for each position beforehand, folds the signs
 * into the correlation tables, and from three starting pairs adds pulses two at a time on
 * neighbouring tracks. The set with the best ratio of squared correlation to energy wins. Signs
 * must be settled before the tables are prepared, and the codeword is built last from the same
 * sign array.
 */
#include "speech/fixed_search_11800.h"

#include "speech/codebook_corr.h"
#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/scaled.h"
#include "speech/vector.h"
#include "speech/vector_aux.h"

namespace qorhs::speech {

namespace {
using fx::Low16;
using fx::Sat16;
using fx::WrapAdd32;
using plat::fx::WrapSub32;

// Position p lies on track p % 5 with index p / 5 (0..7). diag[8 * t + i] belongs to position 5 *
// i + t, and cross[64 * t + 8 * i + k] pairs that position with 5 * k + (t + 1) % 5. Position 17
// is track 2, index 3, so its entry is diag[19].
constexpr int32_t kLen = 40;
constexpr int16_t kPlus = 32767;
constexpr int16_t kMinus = -32768;

// Track of each entry s + k of a search starting at track s.
constexpr int16_t kTrackOrder[16] = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0};

// Wrapping correlations of the response with itself: sums[d][m] is the sum of
// hn[n] hn[n + d] over n < m, so r(p, q) = sums[|p - q|][40 - max(p, q)].
struct LagSums {
  // Row d is filled only for m = 0..40 - d; the rest stays uninitialised, and At never reaches it
  // because max(p, q) >= |p - q|.
  int32_t sums[kLen][kLen + 1];
  explicit LagSums(const int16_t* hn) {
    for (int32_t d = 0; d < kLen; ++d) {
      int32_t s = 0;
      sums[d][0] = 0;
      for (int32_t n = 0; n + d < kLen; ++n) {
        s = WrapAdd32(s, static_cast<int32_t>(hn[n]) * hn[n + d]);
        sums[d][n + 1] = s;
      }
    }
  }
  // At(7, 3) reads sums[4][33]: two responses delayed by 7 and 3 overlap in 33 samples inside the
  // block, at a lag of 4.
  int32_t At(int32_t p, int32_t q) const {
    return p > q ? sums[p - q][kLen - p] : sums[q - p][kLen - q];
  }
};

// Q15 weight of a signal from its energy: 1/sqrt(2 e) (512 for e < 256), high
// bits of the Q30 inverse square root.
template <Level L>
int16_t SignWeight(const int16_t* v) {
  int32_t e = 0;
  SumOfSquaresSatAt<L>(v, kLen, 0, &e);
  // The floor of 512 keeps the weight within 16 bits: 2^30 / sqrt(512) >> 11 is about 23170, while
  // w = 256 would already give 32768. The upper clamp stops 2 * e from overflowing.
  int32_t w = e < 256 ? 512 : (e > (1 << 30) - 1 ? plat::fx::kMax32 : 2 * e);
  InverseSqrt32At<L>(&w, 1);
  return Low16(w >> 11);
}

// Picks the winning pair of one stage: x over track ta (outer), y over tb. A
// candidate wins when alpk * sq - psk * alp2 > 0 (32-bit wrap), so the first
// of equal candidates stays. When none passes (only a degenerate response can
// give that) the pair (0, 0) wins with its own energy.
void SearchPair(const int16_t* dn, const int16_t* incA, const int16_t* incB, const int16_t* cross, int32_t ta, int32_t tb,
                int16_t ps, int16_t alp, int32_t* bestX, int32_t* bestY, int16_t* bestAlp) {
  // With these start values the test reduces to sq + alp2 > 0, so an ordinary first candidate is
  // accepted without a special case.
  int16_t psk = -1;
  int16_t alpk = 1;
  int32_t wx = -1;
  int32_t wy = -1;
  int16_t alpFirst = 0;
  for (int32_t x = 0; x < 8; ++x) {
    const int16_t ps1 = Sat16(static_cast<int32_t>(ps) + dn[ta + 5 * x]);
    const int16_t alp1 = Sat16(static_cast<int32_t>(alp) + incA[x]);
    for (int32_t y = 0; y < 8; ++y) {
      const int16_t ps2 = Sat16(static_cast<int32_t>(ps1) + dn[tb + 5 * y]);
      const int16_t alp2 = Sat16(static_cast<int32_t>(alp1) + Low16(static_cast<int32_t>(incB[y]) + cross[8 * x + y]));
      const int16_t sq = Low16((static_cast<int32_t>(ps2) * ps2) >> 15);
      if (x == 0 && y == 0) alpFirst = alp2;
      // Cross-multiplying compares sq / alp2 with psk / alpk without a division. With psk = 100
      // and alpk = 50, a candidate of sq = 150 and alp2 = 80 gives 7500 - 8000 = -500 and loses,
      // as 1.875 < 2.
      if (WrapSub32(static_cast<int32_t>(alpk) * sq, static_cast<int32_t>(psk) * alp2) > 0) {
        psk = sq;
        alpk = alp2;
        wx = x;
        wy = y;
      }
    }
  }
  if (wx < 0) {
    wx = 0;
    wy = 0;
    alpk = alpFirst;
  }
  *bestX = wx;
  *bestY = wy;
  *bestAlp = alpk;
}

// Adds one pulse at p to the filtered innovation y (h2 delayed by p, added or
// subtracted with saturation) and to code; returns its 4-bit code.
template <Level L>
int16_t AddPulse(int32_t p, const int16_t* sign, const int16_t* h2, int16_t* code, int16_t* y) {
  // Bits 0..2 hold the index within the track and bit 3 is set for a negative pulse: a negative
  // pulse at 17 returns 3 + 8 = 11.
  const int16_t index = static_cast<int16_t>(p / 5);
  if (sign[p] > 0) {
    // The amplitude is accumulated, not assigned, because two pulses may land on the same position
    // and must then add up.
    code[p] = Low16(static_cast<int32_t>(code[p]) + 4096);
    AddVectorInPlaceSat16At<L>(h2, y + p, kLen - p);
    return index;
  }
  code[p] = Low16(static_cast<int32_t>(code[p]) - 4096);
  SubtractVectorInPlaceSat16At<L>(h2, y + p, kLen - p);
  return static_cast<int16_t>(index + 8);
}

// The search shared by both codebooks; n is 10 (forward) or 12 (backward).
template <Level L, int32_t N>
void SearchPulses(int16_t* dn, const int16_t* cn, const int16_t* h, int16_t* code, int16_t* y, int16_t* index) {
  // The response sits at 40..79 and its negative at 120..159, each with 40 zeros in front. Reading
  // from 40 - p or 120 - p therefore yields the response delayed by p, so the zeros must stay
  // untouched.
  alignas(32) int16_t impulse[160];
  alignas(32) int16_t cross[5 * 64];
  alignas(16) int16_t diag[40];
  alignas(16) int16_t sign[40];
  alignas(16) int16_t opposite[40];
  alignas(16) int16_t f[40];
  alignas(16) int16_t corr[8];
  alignas(16) int16_t incA[8];
  alignas(16) int16_t incB[8];
  alignas(16) int16_t h2[40];
  int16_t pos[N];
  int16_t best[N];
  ZeroVector16At<L>(impulse, 160);

  // Sign weights: the residual's scaled to just below one, the target's not.
  const int16_t kc = Low16((static_cast<int32_t>(SignWeight<L>(cn)) * 32767) >> 15);
  const int16_t kd = SignWeight<L>(dn);

  int32_t score[kLen];
  for (int32_t p = 0; p < kLen; ++p) {
    // The sign comes from a blend of residual and target correlation, each weighted by its own
    // inverse root energy so that neither dominates by loudness alone.
    const int32_t c = WrapAdd32(static_cast<int32_t>(cn[p]) * kc, static_cast<int32_t>(dn[p]) * kd);
    if (c < 0) {
      sign[p] = kMinus;
      opposite[p] = kPlus;
      // Folding the sign into dn lets the search simply add entries. It alters the caller's array,
      // and an entry can still be negative where the residual outvoted the target.
      dn[p] = Low16(-static_cast<int32_t>(dn[p]));
    } else {
      sign[p] = kPlus;
      opposite[p] = kMinus;
    }
    score[p] = c == plat::fx::kMin32 ? plat::fx::kMax32 : (c < 0 ? -c : c);
  }
  int32_t tmax[5];
  int32_t pmax[5];
  for (int32_t t = 0; t < 5; ++t) {
    // Scores are never negative, so -1 guarantees that each track gets a maximum; on a tie the
    // lowest position stays.
    tmax[t] = -1;
    pmax[t] = t;
    for (int32_t p = t; p < kLen; p += 5)
      if (score[p] > tmax[t]) {
        tmax[t] = score[p];
        pmax[t] = p;
      }
  }

  int16_t* hs = impulse + 40;
  int16_t* hsNeg = impulse + 120;
  PrepareCorrelations11800At<L>(h, sign, opposite, hs, hsNeg, diag, cross);

  int32_t pair[5];
  for (int32_t t = 0; t < 5; ++t) pair[t] = WrapAdd32(tmax[t], tmax[(t + 1) % 5]);
  int32_t starts[3];
  // Takes the three strongest neighbouring track pairs in turn; marking a chosen pair -1 keeps it
  // from being picked again.
  for (int32_t& s : starts) {
    s = 0;
    for (int32_t t = 1; t < 5; ++t)
      if (pair[t] > pair[s]) s = t;
    pair[s] = -1;
  }

  int16_t pskG = -1;
  int16_t alpkG = 1;
  for (int32_t startIndex = 0; startIndex < 3; ++startIndex) {
    const int32_t s = starts[startIndex];
    const int32_t s1 = (s + 1) % 5;
    pos[0] = static_cast<int16_t>(pmax[s]);
    pos[1] = static_cast<int16_t>(pmax[s1]);
    int16_t ps = Low16(static_cast<int32_t>(dn[pos[0]]) + dn[pos[1]]);
    // Energy of the starting pair: both diagonal terms plus the cross term, which is already
    // doubled and signed.
    int16_t alp = Low16(static_cast<int32_t>(diag[8 * s + pos[0] / 5]) + diag[8 * s1 + pos[1] / 5] +
                        cross[64 * s + 8 * (pos[0] / 5) + pos[1] / 5]);
    ZeroVector16At<L>(f, kLen);
    for (int32_t m = 2; m <= N - 2; m += 2) {
      // Only the two pulses placed last are added, so f always holds the signed, filtered sum of
      // the pulses chosen before this stage.
      for (int32_t k = m - 2; k < m; ++k) {
        const int32_t p = pos[k];
        AddVectorInPlaceSat16At<L>((sign[p] >= 0 ? impulse + 40 : impulse + 120) - p, f, kLen);
      }
      // The largest subscript is 4 + 11 = 15, the last entry of the table. Consecutive entries are
      // neighbouring tracks, the only pairs that cross covers.
      const int32_t ta = kTrackOrder[s + m];
      const int32_t tb = kTrackOrder[s + m + 1];
      // corr[k] is the correlation of a pulse at ta + 5 * k with everything placed so far.
      // Shifting by 15, against 16 for diag, supplies the factor 2 of the mixed term, so incA
      // becomes the energy that this pulse adds.
      StridedFirFilterAt<L>(hs, f + ta, kLen - ta, 5, corr, 8, 15);
      for (int32_t k = 0; k < 8; ++k)
        incA[k] = Low16(Low16((static_cast<int32_t>(sign[ta + 5 * k]) * corr[k]) >> 15) + diag[8 * ta + k]);
      StridedFirFilterAt<L>(hs, f + tb, kLen - tb, 5, corr, 8, 15);
      for (int32_t k = 0; k < 8; ++k)
        incB[k] = Low16(Low16((static_cast<int32_t>(sign[tb + 5 * k]) * corr[k]) >> 15) + diag[8 * tb + k]);
      int32_t bx = 0;
      int32_t by = 0;
      SearchPair(dn, incA, incB, cross + 64 * ta, ta, tb, ps, alp, &bx, &by, &alp);
      pos[m] = static_cast<int16_t>(ta + 5 * bx);
      pos[m + 1] = static_cast<int16_t>(tb + 5 * by);
      ps = Sat16(static_cast<int32_t>(ps) + dn[pos[m]] + dn[pos[m + 1]]);
    }
    const int16_t sq = Low16((static_cast<int32_t>(ps) * ps) >> 15);
    // The first starting pair stands when no start passes (degenerate response).
    const bool better = WrapSub32(static_cast<int32_t>(sq) * alpkG, static_cast<int32_t>(pskG) * alp) > 0;
    // Starts compete by the same cross-multiplied ratio as the pairs, now over complete pulse
    // sets.
    if (better) {
      pskG = sq;
      alpkG = alp;
    }
    if (better || startIndex == 0)
      for (int32_t k = 0; k < N; ++k) best[k] = pos[k];
  }

  // The filtered output is built from the caller's response halved, not from the normalised copy
  // used in the search.
  ShiftRightVector16At<L>(h, 1, h2, kLen);
  int16_t trackCodes[5];
  if constexpr (N == 10) {
    BuildCodeword10PulsesAt<L>(best, sign, h2, code, y, trackCodes);
    // The mask drops the sign bit of the upper pulse, which the order of the two codes already
    // implies, along with the 0x100 marker.
    for (int32_t t = 0; t < 5; ++t) index[t] = static_cast<int16_t>(trackCodes[t] & 0x7F);
  } else {
    // The last ten pulses cover every track exactly twice, as the builder needs. The first two lie
    // on the starting tracks and become the third pulse there.
    BuildCodeword10PulsesAt<L>(best + 2, sign, h2, code, y, trackCodes);
    int32_t t1 = 0;
    for (int32_t q = 0; q < 2; ++q) {
      const int32_t p = best[q];
      const int32_t t = p % 5;
      const int16_t c = AddPulse<L>(p, sign, h2, code, y);
      const int16_t v = trackCodes[t];
      const int16_t word = ThreePulseCode11800(static_cast<int16_t>((v >> 4) & 15), static_cast<int16_t>(v & 15), c);
      // The three-pulse word fills 10 bits, so the starting track fits above it from bit 10. The
      // second word needs no track number, being on the next track.
      index[q] = q == 0 ? static_cast<int16_t>((t << 10) | word) : word;
      t1 = t;
    }
    // The remaining three tracks follow in cyclic order after the second starting track, which a
    // reader can derive from the track number in index[0].
    for (int32_t k = 1; k <= 3; ++k) index[1 + k] = static_cast<int16_t>(trackCodes[(t1 + k) % 5] & 0x7F);
  }
}

}  // namespace

int16_t ThreePulseCode11800(int16_t a, int16_t b, int16_t c) {
  // Order by index (bits 0..2); equal indices mean equal codes.
  auto exchange = [](int16_t& u, int16_t& v) {
    if ((u & 7) > (v & 7)) {
      const int16_t w = u;
      u = v;
      v = w;
    }
  };
  exchange(a, b);
  exchange(a, c);
  exchange(b, c);
  const int16_t lo = a, mid = b, hi = c;
  // One bit per sorted pulse, 1 for negative. A pattern and its complement share a case because
  // only the sign of full is stored; the order of the three indices tells which pulse differs from
  // the others.
  const int32_t sel = ((lo >> 3) & 1) * 4 + ((mid >> 3) & 1) * 2 + ((hi >> 3) & 1);
  int32_t upper, middle, full;
  switch (sel) {
    case 0:
    case 7:
      upper = lo & 7, middle = mid & 7, full = hi;
      break;
    case 1:
    case 6:
      upper = hi & 7, middle = lo & 7, full = mid;
      break;
    case 2:
    case 5:
      upper = mid & 7, middle = lo & 7, full = hi;
      break;
    default:
      upper = mid & 7, middle = hi & 7, full = lo;
      break;
  }
  // Codes 2, 5 and 12 (index 4, negative) sort to 2, 12, 5, so sel = 2 and the word is 4 * 128 + 2
  // * 16 + 5 = 549.
  return static_cast<int16_t>((upper << 7) | (middle << 4) | full);
}

template <Level L>
void StridedFirFilterAt(const int16_t* x, const int16_t* y, int32_t len, int32_t stride, int16_t* dst, int32_t count,
                        int32_t shift) {
  if (count <= 0) return;
  const int32_t s = shift & 31;
  const int32_t r = s == 0 ? 0 : static_cast<int32_t>(uint32_t{1} << (s - 1));
  for (int32_t k = 0; k < count; ++k) {
    const int64_t start = int64_t{k} * stride;
    // The overlap shrinks as the offset grows: with len = 38 and stride 5, k = 7 starts at 35 and
    // sums 3 products. An offset at or past len leaves the sum zero.
    const int64_t n = int64_t{len} - start;
    int32_t sum = 0;
    for (int64_t i = 0; i < n; ++i) sum = WrapAdd32(sum, static_cast<int32_t>(x[i]) * y[start + i]);
    dst[k] = Low16(WrapAdd32(sum, r) >> s);
  }
}

template <Level L>
void ImpulseCorrelationMatrix11800At(const int16_t* hn, int16_t* diag, int16_t* rr) {
  const LagSums r(hn);
  // Diagonal terms are shifted by 16 but cross terms below by 15. The cross terms thus carry the
  // factor 2 of (u + v)^2 = u^2 + v^2 + 2uv, and the search can add the entries directly.
  for (int32_t p = 0; p < kLen; ++p) diag[8 * (p % 5) + p / 5] = Low16(WrapAdd32(r.At(p, p), 32768) >> 16);
  for (int32_t b = 0; b < 5; ++b)
    for (int32_t i = 0; i < 8; ++i)
      for (int32_t k = 0; k < 8; ++k)
        rr[64 * b + 8 * i + k] = Low16(WrapAdd32(r.At(5 * i + b, 5 * k + (b + 1) % 5), 16384) >> 15);
}

template <Level L>
void ImpulseCorrelationMatrix11800CoreAt(const int32_t* slots, int16_t* diag, int32_t* cross) {
  int16_t hn[kLen];
  for (int32_t n = 0; n < kLen; ++n) hn[n] = Low16(slots[n]);
  const LagSums r(hn);
  for (int32_t p = 0; p < kLen; ++p) diag[8 * (p % 5) + p / 5] = Low16(WrapAdd32(r.At(p, p), 32768) >> 16);
  for (int32_t b = 0; b < 5; ++b)
    for (int32_t i = 0; i < 8; ++i)
      for (int32_t k = 0; k < 8; ++k)
        cross[64 * b + 8 * i + k] = WrapAdd32(r.At(5 * i + b, 5 * k + (b + 1) % 5), 16384);
}

template <Level L>
void ApplyPulseSigns11800At(int16_t* rr, const int16_t* sign, const int16_t* negsign) {
  for (int32_t t = 0; t < 5; ++t)
    for (int32_t i = 0; i < 8; ++i) {
      // Choosing the opposite array for a negative row pulse makes one multiplication apply both
      // signs. An entry of 1000 becomes -1000 for unlike signs and 999 for like ones, since 32767
      // is just under one.
      const int16_t* s = sign[t + 5 * i] < 0 ? negsign : sign;
      for (int32_t k = 0; k < 8; ++k) {
        int16_t& e = rr[64 * t + 8 * i + k];
        e = Low16((static_cast<int32_t>(e) * s[(t + 1) % 5 + 5 * k]) >> 15);
      }
    }
}

template <Level L>
void PrepareCorrelations11800At(const int16_t* h, const int16_t* sign, const int16_t* negsign, int16_t* hn, int16_t* hneg,
                                int16_t* diag, int16_t* rr) {
  int32_t energy = 0;
  SumOfSquaresSatAt<L>(h, kLen, 0, &energy);
  if (energy <= 0 || energy >= (1 << 30)) {
    // No response, or one too loud to normalise: all outputs zero.
    ZeroVector16At<L>(hn, kLen);
    ZeroVector16At<L>(hneg, kLen);
  } else {
    // Shifting samples by c scales energy by 2^(2c), which lands in 2^28..2^30. For energy 2^20,
    // Norm32 is 10, c is 4 and the energy becomes 2^28.
    const int32_t c = (fx::Norm32(energy) - 1) >> 1;
    ShiftLeftVector16At<L>(h, c, hn, kLen);
    int32_t v = (energy << (2 * c)) >> 11;
    InverseSqrt32At<L>(&v, 1);
    // The root brings the response energy to about 2^25 whatever its original loudness: 2^28 gives
    // d near 11585 and 2^28 * d^2 / 2^30 is roughly 2^25. The diagonal entry for position 0 is
    // then about 512.
    const int32_t d = Low16(v >> 8);
    for (int32_t n = 0; n < kLen; ++n) {
      hn[n] = Low16((static_cast<int32_t>(hn[n]) * d) >> 15);
      hneg[n] = Low16(-static_cast<int32_t>(hn[n]));
    }
  }
  ImpulseCorrelationMatrix11800At<L>(hn, diag, rr);
  ApplyPulseSigns11800At<L>(rr, sign, negsign);
}

template <Level L>
void BuildCodeword10PulsesAt(const int16_t* positions, const int16_t* sign, const int16_t* h2, int16_t* code, int16_t* y,
                             int16_t* trackCodes) {
  ZeroVector16At<L>(code, kLen);
  ZeroVector16At<L>(y, kLen);
  // -1 marks a track without a pulse, as real codes are never negative. Positions must hold
  // exactly two per track; a third would be merged with an already packed word.
  for (int32_t t = 0; t < 5; ++t) trackCodes[t] = -1;
  for (int32_t i = 0; i < 10; ++i) {
    const int32_t p = positions[i];
    const int16_t b = AddPulse<L>(p, sign, h2, code, y);
    int16_t& w = trackCodes[p % 5];
    if (w < 0) {
      w = b;
      continue;
    }
    const int16_t a = w;
    // Order encodes the relative sign: like signs put the smaller index high, unlike signs the
    // larger. Codes 3 and 13 differ in sign, so 13 goes high: 16 * 13 + 3 = 211, whose low 7 bits
    // hold 5 and 3, and 5 > 3 means unlike. Equal indices always share a sign, because each
    // position has only one.
    const bool sameSign = ((a ^ b) & 8) == 0;
    const bool aHigh = sameSign ? a <= b : (a & 7) > (b & 7);
    w = static_cast<int16_t>(0x100 + (aHigh ? 16 * a + b : 16 * b + a));
  }
}

template <Level L>
void SearchPulses11800ForwardAt(int16_t* dn, const int16_t* cn, const int16_t* h, int16_t* code, int16_t* y,
                                int16_t* index) {
  SearchPulses<L, 10>(dn, cn, h, code, y, index);
}

template <Level L>
void SearchPulses11800BackwardAt(int16_t* dn, const int16_t* cn, const int16_t* h, int16_t* code, int16_t* y,
                                 int16_t* index) {
  SearchPulses<L, 12>(dn, cn, h, code, y, index);
}

template <Level L>
PrimitiveStatus SearchFixedCodebook11800At(int32_t mode, const int16_t* x, const int16_t* res2, const int16_t* h,
                                           int16_t* code, int16_t* y, int16_t* indices) {
  if (x == nullptr || res2 == nullptr || h == nullptr || code == nullptr || y == nullptr || indices == nullptr)
    return StatusNullPointer;
  int32_t c[kLen];
  CrossCorrelateShift32At<L>(h, x, kLen, c, 0);
  // Headroom from the sum of the five track maxima (unsigned, wrapping).
  uint32_t sum = 5;
  // The minimum value is skipped because its negation does not fit in 32 bits. Starting the sum at
  // 5 keeps it non-zero for a silent target.
  for (int32_t t = 0; t < 5; ++t) {
    int32_t m = 0;
    for (int32_t p = t; p < kLen; p += 5)
      if (c[p] != plat::fx::kMin32) {
        const int32_t a = c[p] < 0 ? -c[p] : c[p];
        if (a > m) m = a;
      }
    sum += static_cast<uint32_t>(m);
  }
  const int32_t n = sum >= 0x80000000u ? 0 : fx::Norm32(static_cast<int32_t>(sum));
  int16_t d[kLen];
  // The shift brings the sum of the track maxima below 2^14, so two pulses per track stay under
  // 2^15. A sum of 2^20 has Norm32 10, shift 7, and becomes 8192. Sums under 2^13 make the shift
  // count negative.
  RoundShiftToInt16SatAt<L>(c, d, kLen, 17 - n);
  // Only the low half of mode counts: zero selects ten pulses, anything else twelve. Both forms
  // write five index words.
  if (Low16(mode) == 0) SearchPulses11800ForwardAt<L>(d, res2, h, code, y, indices);
  else SearchPulses11800BackwardAt<L>(d, res2, h, code, y, indices);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SearchFixedCodebook11800,
                         (int32_t, const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, SearchPulses11800Forward,
                         (int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, SearchPulses11800Backward,
                         (int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, PrepareCorrelations11800,
                         (const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, ImpulseCorrelationMatrix11800, (const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, ImpulseCorrelationMatrix11800Core, (const int32_t*, int16_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, ApplyPulseSigns11800, (int16_t*, const int16_t*, const int16_t*))
QORHS_SPEECH_INSTANTIATE(void, StridedFirFilter,
                         (const int16_t*, const int16_t*, int32_t, int32_t, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, BuildCodeword10Pulses,
                         (const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*))

PrimitiveStatus SearchFixedCodebook11800(int32_t mode, const int16_t* x, const int16_t* res2, const int16_t* h,
                                         int16_t* code, int16_t* y, int16_t* indices) {
  return Dispatch(SearchFixedCodebook11800Variants, mode, x, res2, h, code, y, indices);
}

}  // namespace qorhs::speech
