/*
 * Places four signed pulses in 40 positions, one each on tracks 0, 1 and 2 and the last on track 3
 * or 4. The correlation matrix is shifted down and given the target's signs in place, after which
 * three nested loops pick the first three pulses and a helper tries all 16 places for the fourth.
 * A threshold on the partial correlation skips weak triples, and a budget carried between calls
 * limits how many triples are tried. The caller's matrix is changed by the call, so a second
 * search needs a freshly computed one.
 */
#include "speech/fixed_search_8000.h"

#include "speech/codebook_corr.h"
#include "speech/fixed.h"
#include "speech/vector_aux.h"

namespace qorhs::speech {

namespace {
using fx::Low16;
using fx::WrapAdd32;
using plat::fx::WrapMul32;
using plat::fx::WrapSub32;

inline int32_t Twice(int32_t v) { return fx::WrapShl32(v, 1); }
inline int16_t Magnitude(int16_t v) { return plat::fx::SatAbs16(v); }

}  // namespace

template <Level L>
void ApplyPulseSigns8000At(const int16_t* signs, int32_t* blocks) {
  // The Q15 sign product from the sum of the two +-1 words.
  static constexpr int32_t kFactor[3] = {32767, -32767, 32766};
  // The odd words of a track's 16 hold the +-1 signs. Their sum of -2, 0 or 2 maps to factor 0, 1
  // or 2, so equal signs keep the term and opposite signs negate it.
  for (int32_t b = 0; b < 9; ++b) {
    const int16_t* rowA = signs + 16 * kTrackPairs[b][0];
    const int16_t* rowB = signs + 16 * kTrackPairs[b][1];
    int32_t* block = blocks + 64 * b;
    for (int32_t i = 0; i < 8; ++i)
      for (int32_t j = 0; j < 8; ++j) {
        int32_t& e = block[8 * i + j];
        // The product stays within 32 bits because the entries were shifted right by 15
        // beforehand; on unshifted values it could wrap.
        e = WrapMul32(e, kFactor[(rowA[2 * i + 1] + rowB[2 * j + 1] + 2) >> 1]) >> 15;
      }
  }
}

template <Level L>
int32_t SearchLastPulse8000At(const int16_t* dn34, const int32_t* diag34, const int32_t* row03, const int32_t* row13,
                              const int32_t* row23, int16_t* alpBest, int16_t* sqBest, int32_t ps2, int32_t alp2) {
  int16_t bestE = *alpBest, bestS = *sqBest;
  int32_t found = -1;
  for (int32_t c = 0; c < 16; ++c) {
    // c interleaves the tracks: the low bit picks track 3 or 4 and the rest the place, so c = 5 is
    // place 2 on track 4, position 14. The offset of 64 relies on each track-4 block directly
    // following the track-3 block of the same row track.
    const int32_t k = c >> 1;
    const int32_t o = (c & 1) * 64;
    int32_t s = WrapAdd32(alp2, diag34[(c & 1) * 8 + k]);
    s = WrapAdd32(s, Twice(row03[o + k]));
    s = WrapAdd32(s, Twice(row13[o + k]));
    s = WrapAdd32(s, Twice(row23[o + k]));
    const int16_t alpha = Low16(static_cast<int32_t>(static_cast<uint32_t>(s) >> 4));
    const int16_t ps = Low16(Low16(ps2) + dn34[c]);
    const int16_t sq = Low16(static_cast<int32_t>(static_cast<uint32_t>(int32_t{ps} * ps) >> 15));
    // True when sq / alpha exceeds bestS / bestE, written as products to avoid a division.
    // Equality keeps the earlier candidate.
    if (WrapSub32(int32_t{bestS} * alpha, int32_t{bestE} * sq) < 0) {
      bestS = sq;
      bestE = alpha;
      found = c;
    }
  }
  *alpBest = bestE;
  *sqBest = bestS;
  return found;
}

template <Level L>
void SearchFixedCodebook8000CoreAt(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out, int16_t* budget,
                                   int32_t subframeStart) {
  // Unused tries carry over: the first subframe starts with 30 + 75 = 105, and if 60 are spent the
  // next one gets 45 + 75 = 120.
  int16_t left = Low16((subframeStart == 0 ? 30 : *budget) + 75);
  *budget = left;

  // Sign table (per track: the Q15 sign and the +-1 sign of each position),
  // applied to the cross blocks; the diagonals keep theirs.
  alignas(16) int16_t signTable[5 * 16];
  // Zero counts as positive here and again when the pulses are written; the two tests must agree,
  // or the cross terms would not match the final code.
  for (int32_t p = 0; p < 40; ++p) {
    int16_t* entry = signTable + 16 * (p % 5) + 2 * (p / 5);
    entry[0] = dn[p] >= 0 ? 32767 : -32768;
    entry[1] = dn[p] >= 0 ? 1 : -1;
  }
  ApplyPulseSigns8000At<L>(signTable, rr + 40);

  // Absolute correlations: tracks 0, 1, 2, then tracks 3 and 4 interleaved.
  alignas(16) int16_t a[40];
  for (int32_t t = 0; t < 3; ++t)
    for (int32_t i = 0; i < 8; ++i) a[8 * t + i] = Magnitude(dn[5 * i + t]);
  // Same order as the candidate number c of the last-pulse search: positions 3, 4, 8, 9 and so on.
  // The mag helper below therefore fits tracks 0 to 2 only.
  for (int32_t c = 0; c < 16; ++c) a[24 + c] = Magnitude(dn[5 * (c >> 1) + 3 + (c & 1)]);
  auto mag = [&](int32_t t, int32_t i) { return a[8 * t + i]; };
  auto diag = [&](int32_t t, int32_t i) { return rr[8 * t + i]; };
  auto cross = [&](int32_t ta, int32_t i, int32_t tb, int32_t j) { return rr[TrackBlockBase(ta, tb) + 8 * i + j]; };

  // Threshold: the mean plus 0.4 of the way to the sum of the track maxima.
  int32_t sum = 0, maxSum = 0;
  for (int32_t t = 0; t < 3; ++t) {
    int16_t m = mag(t, 0);
    for (int32_t i = 0; i < 8; ++i) {
      sum += mag(t, i);
      if (mag(t, i) > m) m = mag(t, i);
    }
    maxSum += m;
  }
  const int16_t mean = Low16(sum >> 3);
  // With sum = 8000 and maxSum = 3000, the mean is 1000 and the threshold 1000 + 799 = 1799.
  const int16_t thr = Low16(mean + ((static_cast<int32_t>(Low16(maxSum - mean)) * 13107) >> 15));

  int16_t bestS = 0, bestE = 32767;
  int32_t sel[4] = {0, 0, 0, 0};
  bool done = false;
  for (int32_t i0 = 0; i0 < 8 && !done; ++i0)
    for (int32_t i1 = 0; i1 < 8 && !done; ++i1) {
      // Energy of the first two pulses, computed once per pair and extended for the third and
      // fourth pulse instead of being summed anew.
      const int32_t e1 = WrapAdd32(WrapAdd32(Low16(diag(0, i0)), diag(1, i1)), Twice(cross(0, i0, 1, i1)));
      for (int32_t i2 = 0; i2 < 8 && !done; ++i2) {
        const int16_t ps2 = Low16(Low16(mag(0, i0) + mag(1, i1)) + mag(2, i2));
        // Skipped triples cost no budget. An all-zero dn skips all of them, which leaves places 0,
        // 0, 0, 0 and so positions 0, 1, 2 and 3.
        if (ps2 <= thr) continue;
        const int32_t e2 = WrapAdd32(WrapAdd32(WrapAdd32(e1, diag(2, i2)), Twice(cross(0, i0, 2, i2))), Twice(cross(1, i1, 2, i2)));
        // Each row pointer fixes one chosen pulse, so the helper only has to step through places
        // of tracks 3 and 4. It updates bestE and bestS itself; c only tells whether the places
        // must be taken over.
        const int32_t c = SearchLastPulse8000At<L>(a + 24, rr + 24, rr + TrackBlockBase(0, 3) + 8 * i0,
                                                   rr + TrackBlockBase(1, 3) + 8 * i1, rr + TrackBlockBase(2, 3) + 8 * i2,
                                                   &bestE, &bestS, ps2, e2);
        if (c >= 0) {
          sel[0] = i0;
          sel[1] = i1;
          sel[2] = i2;
          sel[3] = c;
        }
        // Counted after the try, so a triple that passes the threshold is searched before the
        // budget can end the loops.
        left = Low16(left - 1);
        *budget = left;
        if (left <= 0) done = true;
      }
    }

  // Places 1, 2, 3 and 5 give positions 5, 11, 17 and 14, and the index below becomes 1 + 16 + 192
  // + 2560 = 2769: three bits for each of the first three pulses and four for the last.
  const int32_t pos[4] = {5 * sel[0], 5 * sel[1] + 1, 5 * sel[2] + 2, 5 * (sel[3] >> 1) + 3 + (sel[3] & 1)};
  for (int32_t p = 0; p < 40; ++p) code[p] = 0;
  int32_t signs = 0;
  for (int32_t k = 0; k < 4; ++k) {
    const bool positive = dn[pos[k]] >= 0;
    code[pos[k]] = positive ? 8191 : -8192;
    if (positive) signs |= 1 << k;
  }
  out[0] = static_cast<int16_t>(signs);
  out[1] = static_cast<int16_t>(sel[0] + 8 * sel[1] + 64 * sel[2] + 512 * sel[3]);
}

template <Level L>
PrimitiveStatus SearchFixedCodebook8000At(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out, int16_t* budget,
                                          int32_t subframeStart) {
  if (dn == nullptr || rr == nullptr || code == nullptr || out == nullptr || budget == nullptr) return StatusNullPointer;
  // Rejected before anything is written, so rr and the budget keep their values on an error.
  if (Low16(subframeStart) < 0) return StatusBadRange;
  // Must come before the core, which expects the reduced scale for its sign products and energy
  // sums.
  ShiftRightVectorInPlace32At<L>(15, rr, kTrackCorrelationEntries);
  SearchFixedCodebook8000CoreAt<L>(dn, rr, code, out, budget, subframeStart);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SearchFixedCodebook8000,
                         (const int16_t*, int32_t*, int16_t*, int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, ApplyPulseSigns8000, (const int16_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(int32_t, SearchLastPulse8000,
                         (const int16_t*, const int32_t*, const int32_t*, const int32_t*, const int32_t*, int16_t*,
                          int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, SearchFixedCodebook8000Core, (const int16_t*, int32_t*, int16_t*, int16_t*, int16_t*, int32_t))

PrimitiveStatus SearchFixedCodebook8000(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out, int16_t* budget,
                                        int32_t subframeStart) {
  return Dispatch(SearchFixedCodebook8000Variants, dn, rr, code, out, budget, subframeStart);
}

}  // namespace qorhs::speech
