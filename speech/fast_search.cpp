// Reduced-complexity 4-pulse fixed-codebook search.
//
// All sums are 32-bit and wrap; energies and squared correlations are kept as
// the low 16 bits of their shifted sums; candidates compete with the strict
// test alpBest * sq > sqBest * alp, so on a tie the earlier candidate stays.
// Every level walks the candidates in the same order and gives the same
// pulses.
#include "speech/fast_search.h"

#include <cstdint>

#include "speech/codebook_corr.h"
#include "speech/fixed.h"
#include "speech/simd.h"
#include "speech/vector.h"
#include "speech/vector_aux.h"

namespace qorhs::speech {
namespace {

using fx::Low16;
using fx::WrapAdd32;

inline int32_t Add(int32_t a, int32_t b) { return WrapAdd32(a, b); }
inline int32_t Twice(int32_t a) { return fx::WrapShl32(a, 1); }

// The strict acceptance test of a candidate (sq, alp) against the best.
inline bool Beats(int16_t sq, int16_t alp, int16_t sqBest, int16_t alpBest) {
  return static_cast<int32_t>(alpBest) * sq > static_cast<int32_t>(sqBest) * alp;
}

// Bits 15..30 of s * s (product modulo 2^32).
inline int16_t SquareQ15(int32_t s) {
  const uint32_t u = static_cast<uint32_t>(s);
  return Low16(static_cast<int32_t>((u * u) >> 15));
}

inline bool Aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

// The 8 x 8 scan of one pair search: rows (outer track) in order, columns
// (inner track) in order within a row. rowTerm[o] is the energy part of the
// outer pulse and the fixed pulses, colTerm[k] that of the inner pulse.
// Returns 1 with best, row and column written, or 0 with nothing written.
//
// The processor levels form a row's eight (sq, alp) pairs with SSE2 in the
// same wrapping arithmetic and test all eight against the best at once; a
// row with a hit is then scanned in order from its first hit, which is
// exactly the sequential scan.
template <Level L>
int32_t PairScan(const int16_t* rowMag, const int16_t* colMag, int16_t psPrev, const int32_t* rowTerm,
                 const int32_t* pairCross, const int32_t* colTerm, int16_t* sqBest, int16_t* alpBest, int32_t* row,
                 int32_t* col) {
  int16_t sqB = *sqBest, alpB = *alpBest;
  int32_t bestRow = -1, bestCol = -1;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    const __m128i colLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colTerm));
    const __m128i colHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colTerm + 4));
    const __m128i magV = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colMag));
    const __m128i magLo = _mm_srai_epi32(_mm_unpacklo_epi16(magV, magV), 16);
    const __m128i magHi = _mm_srai_epi32(_mm_unpackhi_epi16(magV, magV), 16);
    const __m128i eight = _mm_set1_epi32(8);
    __m128i alpBv = _mm_set1_epi32(static_cast<uint16_t>(alpB)), sqBv = _mm_set1_epi32(static_cast<uint16_t>(sqB));
    auto low16 = [](__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); };  // low half, sign-extended
    auto absWrap = [](__m128i v) {  // |v| as a 32-bit pattern
      const __m128i m = _mm_srai_epi32(v, 31);
      return _mm_sub_epi32(_mm_xor_si128(v, m), m);
    };
    for (int32_t o = 0; o < 8; ++o) {
      const __m128i rt = _mm_set1_epi32(rowTerm[o]);
      const int32_t* c = pairCross + 8 * o;
      const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
      const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 4));
      const __m128i alp0 = low16(_mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_add_epi32(colLo, rt), _mm_add_epi32(c0, c0)), eight), 4));
      const __m128i alp1 = low16(_mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_add_epi32(colHi, rt), _mm_add_epi32(c1, c1)), eight), 4));
      // s = magnitude + ps1 in 32 bits, |s| <= 65536; s * s modulo 2^32 is
      // the square of |s| modulo 2^16 (65536 squares to 0 either way), so the
      // 16-bit high and low products give bits 15..30 of it.
      const __m128i ps1 = _mm_set1_epi32(Low16(static_cast<int32_t>(rowMag[o]) + psPrev));
      const __m128i u = _mm_packs_epi32(low16(absWrap(_mm_add_epi32(magLo, ps1))), low16(absWrap(_mm_add_epi32(magHi, ps1))));
      const __m128i lo = _mm_mullo_epi16(u, u), hi = _mm_mulhi_epu16(u, u);
      const __m128i sq16 = _mm_or_si128(_mm_srli_epi16(lo, 15), _mm_slli_epi16(hi, 1));
      const __m128i sq0 = _mm_srai_epi32(_mm_unpacklo_epi16(sq16, sq16), 16);
      const __m128i sq1 = _mm_srai_epi32(_mm_unpackhi_epi16(sq16, sq16), 16);
      // alpB * sq > sqB * alp for all eight lanes, both products exact in 32
      // bits (16-bit values sign-extended, multiplied by (x, 0) pairs); one
      // mask per row, two bits a lane.
      const __m128i h0 = _mm_cmpgt_epi32(_mm_madd_epi16(sq0, alpBv), _mm_madd_epi16(alp0, sqBv));
      const __m128i h1 = _mm_cmpgt_epi32(_mm_madd_epi16(sq1, alpBv), _mm_madd_epi16(alp1, sqBv));
      const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi32(h0, h1)));
      if (hits == 0) continue;
      // Lanes before the first hit do not beat the best; from there on the
      // lanes are tested in order against the best as it changes.
      alignas(16) int16_t sqs[8], alps[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(sqs), _mm_packs_epi32(sq0, sq1));
      _mm_store_si128(reinterpret_cast<__m128i*>(alps), _mm_packs_epi32(alp0, alp1));
      for (int32_t k = __builtin_ctz(hits) / 2; k < 8; ++k) {
        if (Beats(sqs[k], alps[k], sqB, alpB)) {
          sqB = sqs[k];
          alpB = alps[k];
          bestRow = o;
          bestCol = k;
        }
      }
      alpBv = _mm_set1_epi32(static_cast<uint16_t>(alpB));
      sqBv = _mm_set1_epi32(static_cast<uint16_t>(sqB));
    }
  } else
#endif
  {
    for (int32_t o = 0; o < 8; ++o) {
      const int16_t ps1 = Low16(static_cast<int32_t>(rowMag[o]) + psPrev);
      for (int32_t k = 0; k < 8; ++k) {
        const int32_t sum = Add(Add(Add(colTerm[k], rowTerm[o]), Twice(pairCross[8 * o + k])), 8);
        const int16_t alp = Low16(sum >> 4);
        const int16_t sq = SquareQ15(static_cast<int32_t>(colMag[k]) + ps1);
        if (Beats(sq, alp, sqB, alpB)) {
          sqB = sq;
          alpB = alp;
          bestRow = o;
          bestCol = k;
        }
      }
    }
  }
  if (bestRow < 0) return 0;
  *sqBest = sqB;
  *alpBest = alpB;
  *row = bestRow;
  *col = bestCol;
  return 1;
}

// Sign product of one entry: (e * f) >> 15 with the low 32 bits of the product.
inline int32_t SignedEntry(int32_t e, int32_t f) { return plat::fx::WrapMul32(e, f) >> 15; }

// Scalar sign step shared by every level.
void ApplyPulseSignsScalar(const int32_t* sign, const int32_t* signInv, int32_t* cross) {
  for (int32_t i = 0; i < 8; ++i) {
    const int32_t* rowSign[3] = {sign[i] < 0 ? signInv : sign, sign[8 + i] < 0 ? signInv : sign,
                                 sign[16 + i] < 0 ? signInv : sign};
    for (int32_t b = 0; b < 9; ++b) {
      const int32_t* s = rowSign[kTrackPairs[b][0]];
      const int32_t tb = kTrackPairs[b][1];
      int32_t* e = cross + 64 * b + 8 * i;
      for (int32_t j = 0; j < 8; ++j) e[j] = SignedEntry(e[j], s[8 * tb + j]);
    }
  }
}

// Local best of a two-pulse phase and the pulses and terms it chose.
struct PairChoice {
  int16_t ps = 0, alp = 0;
  int32_t a = 0, b = 0;  // index on the first and on the second track of the pair
};

// Two largest magnitudes of one track (8 values, each 0..32767): the lowest
// index first among equals. That is the first index of the largest value,
// then the first index of the largest of the other seven, which the
// processor levels find with two horizontal maxima.
template <Level L>
void TopTwo(const int16_t* m, int32_t* first, int32_t* second) {
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    auto maxAll = [](__m128i v) {
      v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0x4E));
      v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0xB1));
      return _mm_max_epi16(v, _mm_shufflelo_epi16(_mm_shufflehi_epi16(v, 0xB1), 0xB1));
    };
    const __m128i v = simd::Load(m);
    const int32_t p1 = __builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, maxAll(v))))) / 2;
    const __m128i drop = _mm_cmpeq_epi16(_mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0), _mm_set1_epi16(static_cast<int16_t>(p1)));
    const __m128i rest = _mm_or_si128(_mm_andnot_si128(drop, v), drop);  // lane p1 becomes -1
    *first = p1;
    *second = __builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(rest, maxAll(rest))))) / 2;
    return;
  }
#endif
  int32_t max1 = -1, max2 = -1, p1 = 0, p2 = 0;
  // Selects rather than branches: the magnitudes give no pattern to predict.
  for (int32_t i = 0; i < 8; ++i) {
    const int32_t v = m[i];
    const bool above1 = v > max1, above2 = v > max2;
    max2 = above1 ? max1 : (above2 ? v : max2);
    p2 = above1 ? p1 : (above2 ? i : p2);
    max1 = above1 ? v : max1;
    p1 = above1 ? i : p1;
  }
  *first = p1;
  *second = p2;
}

#ifdef QORHS_SPEECH_SSE2
// Eight candidates of a two-pulse phase at once: ps = Low16(magFixed +
// magVar[k]), sq = SquareQ15(ps) (bits 15..30 of the exact square, from the
// 16-bit product halves) and alp = Low16((dFixed + dVar[k] + 2 cross[k] + 2)
// >> 2) in wrapping 32-bit lanes.
inline void PhaseCandidates8(int16_t magFixed, const int16_t* magVar, int32_t dFixed, const int32_t* dVar,
                             const int32_t* cross, int16_t* ps, int16_t* sq, int16_t* alp) {
  const __m128i p = _mm_add_epi16(_mm_set1_epi16(magFixed), simd::Load(magVar));
  simd::Store(ps, p);
  simd::Store(sq, _mm_or_si128(_mm_srli_epi16(_mm_mullo_epi16(p, p), 15), _mm_slli_epi16(_mm_mulhi_epi16(p, p), 1)));
  const __m128i base = _mm_set1_epi32(WrapAdd32(dFixed, 2));
  auto alp4 = [&](int32_t h) {
    const __m128i c = simd::Load32(cross + h);
    const __m128i v = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(base, simd::Load32(dVar + h)), _mm_add_epi32(c, c)), 2);
    return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);  // low 16 bits, sign-extended
  };
  simd::Store(alp, _mm_packs_epi32(alp4(0), alp4(4)));
}
#endif

// The index of the candidate a phase keeps: the last to beat the best so far
// (starting from sq -1, alp 1), or the first when none does.
inline int32_t PhasePick(const int16_t* sq, const int16_t* alp, int32_t count) {
  int16_t sqL = -1, alpL = 1;
  int32_t chosen = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (Beats(sq[k], alp[k], sqL, alpL)) {
      sqL = sq[k];
      alpL = alp[k];
      chosen = k;
    }
  }
  return chosen;
}

}  // namespace

// --- Sign step --------------------------------------------------------------

namespace {
#ifdef QORHS_SPEECH_SSE2
// The vector sign step; with kShiftFirst each entry is first shifted right
// by 15, the scaling the search applies to the whole matrix.
template <bool kShiftFirst>
void ApplyPulseSignsVector(int32_t* cross, const int32_t* sign, const int32_t* signInv) {
  // e * f modulo 2^32 for f = 32767 is (e << 15) - e, for f = -32768 it is
  // -(e << 15); with m = all ones for f < 0: ((e << 15) ^ m) - (e | m).
  for (int32_t i = 0; i < 8; ++i) {
    const int32_t* rowSign[3] = {sign[i] < 0 ? signInv : sign, sign[8 + i] < 0 ? signInv : sign,
                                 sign[16 + i] < 0 ? signInv : sign};
    for (int32_t b = 0; b < 9; ++b) {
      const int32_t* s = rowSign[kTrackPairs[b][0]] + 8 * kTrackPairs[b][1];
      int32_t* e = cross + 64 * b + 8 * i;
      for (int32_t h = 0; h < 8; h += 4) {
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(e + h));
        if constexpr (kShiftFirst) v = _mm_srai_epi32(v, 15);
        const __m128i f = _mm_load_si128(reinterpret_cast<const __m128i*>(s + h));
        const __m128i m = _mm_srai_epi32(f, 31);
        const __m128i p = _mm_sub_epi32(_mm_xor_si128(_mm_slli_epi32(v, 15), m), _mm_or_si128(v, m));
        _mm_store_si128(reinterpret_cast<__m128i*>(e + h), _mm_srai_epi32(p, 15));
      }
    }
  }
}
#endif
}  // namespace

template <Level L>
void ApplyPulseSignsFastCoreAt(int32_t* cross, const int32_t* sign, const int32_t* signInv) {
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    ApplyPulseSignsVector<false>(cross, sign, signInv);
    return;
  }
#endif
  ApplyPulseSignsScalar(sign, signInv, cross);
}

template <Level L>
void ApplyPulseSignsFastAt(const int32_t* sign, const int32_t* signInv, int32_t* cross) {
  if constexpr (L != Level::Generic) {
    if (Aligned16(cross) && Aligned16(sign) && Aligned16(signInv)) {
      ApplyPulseSignsFastCoreAt<L>(cross, sign, signInv);
      return;
    }
  }
  ApplyPulseSignsScalar(sign, signInv, cross);
}

// --- Pair search --------------------------------------------------------------

template <Level L>
int32_t SearchPulsePairFastCoreAt(const int16_t* absTarget, int32_t alpPrevTwice, int32_t psPrev, const int32_t* rowCrossA,
                                  const int32_t* rowCrossB, const int32_t* rowDiag, const int32_t* pairCross, int32_t,
                                  int16_t* sqBest, int16_t* alpBest, const int32_t* colTerm) {
  int32_t rowTerm[8];
  for (int32_t i = 0; i < 8; ++i)
    rowTerm[i] = Add(Add(Add(Twice(rowCrossA[i]), Twice(rowCrossB[i])), Twice(alpPrevTwice)), rowDiag[i]);
  int32_t row = 0, col = 0;
  if (!PairScan<L>(absTarget, absTarget + 8, fx::ArgLow16(psPrev), rowTerm, pairCross, colTerm, sqBest, alpBest, &row, &col))
    return -1;
  return 10 * row + col;
}

template <Level L>
int32_t SearchFixedCodebookFastPairsBlocksAt(const int16_t* absTarget, int32_t alpPrevTwice, int32_t psPrev,
                                             const int32_t* rowCross, const int32_t* rowDiag, const int32_t* pairCross,
                                             int32_t, const int32_t* colTerm, int16_t* sqBest, int16_t* alpBest,
                                             int32_t* bestColumn, int32_t* bestRow) {
  int32_t rowTerm[8];
  for (int32_t i = 0; i < 8; ++i)
    rowTerm[i] = Add(Add(Add(Twice(rowCross[i]), Twice(rowCross[8 + i])), Twice(alpPrevTwice)), rowDiag[i]);
  return PairScan<L>(absTarget, absTarget + 8, fx::ArgLow16(psPrev), rowTerm, pairCross, colTerm, sqBest, alpBest, bestRow,
                  bestColumn);
}

template <Level L>
int32_t SearchFixedCodebookFastPairsAt(const int16_t* mag, int16_t psA, int16_t alpA, const int32_t* d, const int32_t* p,
                                       const int32_t* q, int32_t stride, const int32_t* cross, int16_t* best, int32_t* outer,
                                       int32_t* inner) {
  const int32_t innerP = stride == 8 ? 192 : 128, innerQ = stride == 8 ? 192 : 64;
  alignas(32) int32_t colTerm[8];
  for (int32_t k = 0; k < 8; ++k)
    colTerm[k] = Add(Add(d[8 + k], Twice(Add(p[innerP + 8 * k], q[innerQ + stride * k]))), 4) & ~7;
  if (L != Level::Generic && Aligned16(d) && Aligned16(mag) && Aligned16(cross)) {
    alignas(32) int32_t gathered[16];
    for (int32_t o = 0; o < 8; ++o) {
      gathered[o] = p[8 * o];
      gathered[8 + o] = q[stride * o];
    }
    const int32_t alpTwice = 2 * static_cast<int32_t>(alpA);
    if constexpr (L == Level::Sse2 || L == Level::Sse3) {
      const int32_t v = SearchPulsePairFastCoreAt<L>(mag, alpTwice, psA, gathered, gathered + 8, d, cross, stride, best,
                                                     best + 1, colTerm);
      if (v < 0) return 0;
      *outer = v / 10;
      *inner = v % 10;
      return 1;
    } else {
      return SearchFixedCodebookFastPairsBlocksAt<L>(mag, alpTwice, psA, gathered, d, cross, stride, colTerm, best,
                                                     best + 1, inner, outer);
    }
  }
  int32_t rowTerm[8];
  for (int32_t o = 0; o < 8; ++o)
    rowTerm[o] = Add(Add(d[o], fx::WrapShl32(alpA, 2)), Twice(Add(p[8 * o], q[stride * o])));
  return PairScan<L>(mag, mag + 8, psA, rowTerm, cross, colTerm, best, best + 1, outer, inner);
}

// --- The search ---------------------------------------------------------------

namespace {
// The search. With shiftPairs the pair entries rr[40 ..] still lack the
// right shift by 15, which the vector sign step then applies on the way
// (the diagonal rr[0 .. 39] is shifted already).
template <Level L>
void FastSearchBody(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out, bool shiftPairs) {
  alignas(32) int32_t sign[40];
  alignas(32) int32_t signInv[40];
  alignas(32) int16_t mag[40];
  for (int32_t t = 0; t < 5; ++t) {
    for (int32_t i = 0; i < 8; ++i) {
      const int16_t v = dn[5 * i + t];
      const int32_t e = 8 * t + i;
      if (v >= 0) {
        sign[e] = 32767;
        signInv[e] = -32768;
        mag[e] = v;
      } else {
        sign[e] = -32768;
        signInv[e] = 32767;
        mag[e] = v == -32768 ? int16_t{32767} : static_cast<int16_t>(-v);
      }
    }
  }
#ifdef QORHS_SPEECH_SSE2
  if (shiftPairs) {
    ApplyPulseSignsVector<true>(rr + 40, sign, signInv);
  } else
#endif
  {
    ApplyPulseSignsFastAt<L>(sign, signInv, rr + 40);
  }

  int32_t top[5][2] = {};
  for (int32_t t = 2; t < 5; ++t) TopTwo<L>(mag + 8 * t, &top[t][0], &top[t][1]);

  const int32_t* const D0 = rr;
  const int32_t* const D1 = rr + 8;
  const int32_t* const D2 = rr + 16;
  const int32_t* const C01 = rr + TrackBlockBase(0, 1);
  const int32_t* const C02 = rr + TrackBlockBase(0, 2);
  const int32_t* const C12 = rr + TrackBlockBase(1, 2);

  // Global best and the chosen pulses. Before any acceptance they name the
  // first candidate of the search (indices 0 with the fourth pulse on
  // track 3), so the index and the codeword always agree.
  int16_t best[2] = {-1, 1};  // sq, alp
  int32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0, rt = 3;

  for (int32_t t = 3; t <= 4; ++t) {
    const int32_t* const Dt = rr + 8 * t;
    const int32_t* const C0t = rr + TrackBlockBase(0, t);
    const int32_t* const C1t = rr + TrackBlockBase(1, t);
    const int32_t* const C2t = rr + TrackBlockBase(2, t);

    // Phase a: track 2 (its two best positions) against track t. A phase
    // that accepts nothing keeps its first candidate.
    auto pairAlp2 = [](int32_t da, int32_t db, int32_t c) { return Low16(Add(Add(Add(da, db), Twice(c)), 2) >> 2); };
    PairChoice a;
#ifdef QORHS_SPEECH_SSE2
    if constexpr (simd::kVector<L>) {
      alignas(16) int16_t ps[16], sq[16], alp[16];
      for (int32_t w = 0; w < 2; ++w) {
        const int32_t i2 = top[2][w];
        PhaseCandidates8(mag[16 + i2], mag + 8 * t, D2[i2], Dt, C2t + 8 * i2, ps + 8 * w, sq + 8 * w, alp + 8 * w);
      }
      const int32_t k = PhasePick(sq, alp, 16);
      a = {ps[k], alp[k], top[2][k / 8], k % 8};
    } else
#endif
    {
      int16_t sqL = -1, alpL = 1;
      bool first = true;
      for (int32_t w = 0; w < 2; ++w) {
        const int32_t i2 = top[2][w];
        for (int32_t j = 0; j < 8; ++j) {
          const int16_t ps = Low16(static_cast<int32_t>(mag[16 + i2]) + mag[8 * t + j]);
          const int16_t sq = SquareQ15(ps);
          const int16_t alp = pairAlp2(D2[i2], Dt[j], C2t[8 * i2 + j]);
          const bool beats = Beats(sq, alp, sqL, alpL);
          if (beats) {
            sqL = sq;
            alpL = alp;
          }
          if (beats || first) a = {ps, alp, i2, j};
          first = false;
        }
      }
    }
    // Phase b: tracks 0 and 1 around the pulses of phase a.
    int32_t o = 0, k = 0;
    bool improved;
    if constexpr (L == Level::Generic) {
      alignas(32) int32_t colTerm[8], rowTerm[8];
      for (int32_t n = 0; n < 8; ++n)
        colTerm[n] = Add(Add(D1[n], Twice(Add(C12[8 * n + a.a], C1t[8 * n + a.b]))), 4) & ~7;
      for (int32_t m = 0; m < 8; ++m)
        rowTerm[m] = Add(Add(D0[m], fx::WrapShl32(a.alp, 2)), Twice(Add(C02[8 * m + a.a], C0t[8 * m + a.b])));
      improved = PairScan<L>(mag, mag + 8, a.ps, rowTerm, C01, colTerm, &best[0], &best[1], &o, &k) != 0;
    } else {
      improved = SearchFixedCodebookFastPairsAt<L>(mag, a.ps, a.alp, rr, C02 + a.a, C0t + a.b, 8, C01, best, &o, &k) != 0;
    }
    if (improved) {
      r0 = o;
      r1 = k;
      r2 = a.a;
      r3 = a.b;
      rt = t;
    }

    // Phase c: track 0 against track t (its two best positions).
    PairChoice c;
#ifdef QORHS_SPEECH_SSE2
    if constexpr (simd::kVector<L>) {
      alignas(16) int16_t ps[16], sq[16], alp[16];
      alignas(16) int32_t column[8];
      for (int32_t w = 0; w < 2; ++w) {
        const int32_t jt = top[t][w];
        for (int32_t m = 0; m < 8; ++m) column[m] = C0t[8 * m + jt];
        PhaseCandidates8(mag[8 * t + jt], mag, Dt[jt], D0, column, ps + 8 * w, sq + 8 * w, alp + 8 * w);
      }
      const int32_t k = PhasePick(sq, alp, 16);
      c = {ps[k], alp[k], k % 8, top[t][k / 8]};
    } else
#endif
    {
      int16_t sqL = -1, alpL = 1;
      bool first = true;
      for (int32_t w = 0; w < 2; ++w) {
        const int32_t jt = top[t][w];
        for (int32_t m = 0; m < 8; ++m) {
          const int16_t ps = Low16(static_cast<int32_t>(mag[m]) + mag[8 * t + jt]);
          const int16_t sq = SquareQ15(ps);
          const int16_t alp = pairAlp2(D0[m], Dt[jt], C0t[8 * m + jt]);
          const bool beats = Beats(sq, alp, sqL, alpL);
          if (beats) {
            sqL = sq;
            alpL = alp;
          }
          if (beats || first) c = {ps, alp, m, jt};
          first = false;
        }
      }
    }
    // Phase d: tracks 1 and 2 around the pulses of phase c.
    if constexpr (L == Level::Generic) {
      alignas(32) int32_t colTerm[8], rowTerm[8];
      for (int32_t m = 0; m < 8; ++m)
        colTerm[m] = Add(Add(D2[m], Twice(Add(C2t[8 * m + c.b], C02[8 * c.a + m]))), 4) & ~7;
      for (int32_t n = 0; n < 8; ++n)
        rowTerm[n] = Add(Add(D1[n], fx::WrapShl32(c.alp, 2)), Twice(Add(C1t[8 * n + c.b], C01[8 * c.a + n])));
      improved = PairScan<L>(mag + 8, mag + 16, c.ps, rowTerm, C12, colTerm, &best[0], &best[1], &o, &k) != 0;
    } else {
      improved =
          SearchFixedCodebookFastPairsAt<L>(mag + 8, c.ps, c.alp, rr + 8, C1t + c.b, C01 + 8 * c.a, 1, C12, best, &o, &k) != 0;
    }
    if (improved) {
      r0 = c.a;
      r1 = o;
      r2 = k;
      r3 = c.b;
      rt = t;
    }
  }

  out[1] = Low16(r0 | (r1 << 3) | (r2 << 6) | (512 * rt - 1536 + 1024 * r3));
  ZeroVector16At<L>(code, 40);
  const int32_t pos[4] = {5 * r0, 5 * r1 + 1, 5 * r2 + 2, 5 * r3 + rt};
  const int32_t entry[4] = {r0, 8 + r1, 16 + r2, 8 * rt + r3};
  int32_t bits = 0;
  for (int32_t n = 0; n < 4; ++n) {
    code[pos[n]] = Low16(sign[entry[n]] >> 2);
    if (sign[entry[n]] > 0) bits |= 1 << n;
  }
  out[0] = static_cast<int16_t>(bits);
}
}  // namespace

template <Level L>
void SearchFixedCodebookFastCoreAt(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out) {
  FastSearchBody<L>(dn, rr, code, out, false);
}

template <Level L>
PrimitiveStatus SearchFixedCodebookFastAt(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out) {
  if (dn == nullptr || rr == nullptr || code == nullptr || out == nullptr) return StatusNullPointer;
  if (simd::kVector<L> && Aligned16(rr)) {
    // One pass over the pair entries: the shift joins the sign step.
    ShiftRightVectorInPlace32At<L>(15, rr, 40);
    FastSearchBody<L>(dn, rr, code, out, true);
    return StatusOk;
  }
  ShiftRightVectorInPlace32At<L>(15, rr, kTrackCorrelationEntries);
  SearchFixedCodebookFastCoreAt<L>(dn, rr, code, out);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(void, ApplyPulseSignsFastCore, (int32_t*, const int32_t*, const int32_t*))
QORHS_SPEECH_INSTANTIATE(void, ApplyPulseSignsFast, (const int32_t*, const int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(int32_t, SearchPulsePairFastCore,
                         (const int16_t*, int32_t, int32_t, const int32_t*, const int32_t*, const int32_t*, const int32_t*,
                          int32_t, int16_t*, int16_t*, const int32_t*))
QORHS_SPEECH_INSTANTIATE(int32_t, SearchFixedCodebookFastPairsBlocks,
                         (const int16_t*, int32_t, int32_t, const int32_t*, const int32_t*, const int32_t*, int32_t,
                          const int32_t*, int16_t*, int16_t*, int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(int32_t, SearchFixedCodebookFastPairs,
                         (const int16_t*, int16_t, int16_t, const int32_t*, const int32_t*, const int32_t*, int32_t,
                          const int32_t*, int16_t*, int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, SearchFixedCodebookFastCore, (const int16_t*, int32_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SearchFixedCodebookFast, (const int16_t*, int32_t*, int16_t*, int16_t*))

PrimitiveStatus SearchFixedCodebookFast(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out) {
  return Dispatch(SearchFixedCodebookFastVariants, dn, rr, code, out);
}

}  // namespace qorhs::speech
