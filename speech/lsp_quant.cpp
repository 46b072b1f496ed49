/*
 * Quantises a frame's LSPs to four indices packed into two codes. The LSPs become LSFs; then, for
 * each of two prediction modes, the search removes the predicted part, picks a first-stage row and
 * two second-stage half rows, and measures the weighted error. The mode with the smaller error
 * wins. The decoder's own routine then rebuilds the LSFs and advances the history, so the search
 * has to read that history first. Both codebook searches have an SSE2 path for inputs in a checked
 * range and a scalar path for the rest, and the two choose the same rows.
 */
#include "speech/lsp_quant.h"

#include "speech/fixed.h"
#include "speech/lsf_convert.h"
#include "speech/lsf_decode.h"
#include "speech/simd.h"

namespace qorhs::speech {

namespace {
constexpr int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The second-stage codebook column by column (c[j][k] = row k, column j) and
// its largest magnitude, for the eight-rows-at-once search.
struct Stage2Columns {
  // Each column is 32 consecutive values, so an aligned load at c[j][8 * g] fetches column j of
  // rows 8g to 8g + 7.
  alignas(16) int16_t c[10][32];
  int32_t maxMagnitude;
};
// Built on the first call and constant afterwards. C++ makes the initialisation of a local static
// happen once, even when threads arrive together.
const Stage2Columns& Stage2ColumnsTable() {
  static const Stage2Columns t = [] {
    Stage2Columns s{};
    s.maxMagnitude = 0;
    for (int k = 0; k < 32; ++k)
      for (int j = 0; j < 10; ++j) {
        // Widened to 32 bits so that the negation below cannot overflow, even for -32768.
        const int32_t v = kLsfCodebookStage2[k][static_cast<size_t>(j)];
        s.c[j][k] = static_cast<int16_t>(v);
        if ((v < 0 ? -v : v) > s.maxMagnitude) s.maxMagnitude = v < 0 ? -v : v;
      }
    return s;
  }();
  return t;
}

// The first-stage codebook in blocks of four rows: p[g][m] holds columns
// 2m and 2m + 1 of rows 4g .. 4g + 3, pair by pair.
struct Stage1Pairs {
  // Row 6, for example, is g = 1, k = 2, so its columns 4 and 5 lie in p[1][2][4] and p[1][2][5].
  // Adjacent places for a pair let one multiply-add square and sum both columns.
  alignas(16) int16_t p[32][5][8];
};
const Stage1Pairs& Stage1PairsTable() {
  static const Stage1Pairs t = [] {
    Stage1Pairs s{};
    for (int g = 0; g < 32; ++g)
      for (int m = 0; m < 5; ++m)
        for (int k = 0; k < 4; ++k) {
          s.p[g][m][2 * k] = kLsfCodebookStage1[4 * g + k][static_cast<size_t>(2 * m)];
          s.p[g][m][2 * k + 1] = kLsfCodebookStage1[4 * g + k][static_cast<size_t>(2 * m + 1)];
        }
    return s;
  }();
  return t;
}
}  // namespace

template <Level L>
void LsfWeightsCoreAt(const int16_t* f, int16_t* w) {
  int16_t d[10];
  // d measures how much room an LSF has between its neighbours. The first and last LSF have one
  // neighbour only, so a constant stands in for the other side.
  d[0] = fx::Low16(f[1] - 9221);
  for (int i = 1; i < 9; ++i) d[i] = fx::Low16(f[i + 1] - f[i - 1] - 8192);
  d[9] = fx::Low16(15485 - f[8]);
  for (int i = 0; i < 10; ++i) {
    // Well separated LSFs get the base weight 2048 (1.0 in Q11), crowded ones more. For d = -4096,
    // q is 2048 and the weight is 5120 + 2048 = 7168, which is 3.5.
    if (d[i] > 0) {
      w[i] = 2048;
    } else {
      // 1 + 10 (d / 8192)^2 in Q11, limited to 32767 rather than wrapping negative.
      const int32_t q = (static_cast<int32_t>(d[i]) * d[i]) >> 13;
      w[i] = fx::Sat16(((5 * q) >> 1) + 2048);
    }
  }
  // The two middle weights are raised by about 1.2 before the maximum is taken, so the scaling
  // below accounts for them: 2048 becomes 2457.
  w[4] = fx::Sat16((static_cast<int32_t>(w[4]) * 19661) >> 14);
  w[5] = fx::Sat16((static_cast<int32_t>(w[5]) * 19661) >> 14);
  int16_t m = w[0];
  for (int i = 1; i < 10; ++i)
    if (w[i] > m) m = w[i];
  // Every weight is at least 2048, so m is never zero here. One common shift keeps the ratios: if
  // all weights start at 2048, the largest is 2457, the shift is 3, and the results are 16384 and
  // 19656.
  const int sh = fx::Norm16(m);
  if (sh > 0)
    for (int i = 0; i < 10; ++i) w[i] = fx::Sat16(static_cast<int32_t>(w[i]) * (int32_t{1} << sh));
}

template <Level L>
void SearchLsfFirstStageAt(const int16_t* t, int16_t* index) {
  // Starting at the limit with a strict comparison means that row 0 is returned when every
  // distance reaches the limit.
  int64_t best = plat::fx::kMax32;
  int16_t chosen = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    // With every target at or above -9234 each difference to a codebook value
    // (679..23533) lies in -32767..32767, so 16-bit differences are exact and
    // a pair of squares stays below 2^31.
    bool inRange = true;
    for (int j = 0; j < 10; ++j) inRange = inRange && t[j] >= -9234;
    if (inRange) {
      // Four rows at once: lane k of pair block m holds row k's columns 2m
      // and 2m + 1, so one multiply-add gives four pair sums (each below
      // 2^31). A running sum is limited to 2^31 - 1 after each pair: below
      // 2^32 before the limit, it is read as unsigned through its sign bit.
      const Stage1Pairs& pairs = Stage1PairsTable();
      __m128i tp[5];
      // Each 32-bit lane repeats the pair t[2m], t[2m + 1], the even column in the low half to
      // match the order in Stage1Pairs. The unsigned casts keep a negative low half from spreading
      // into the high one.
      for (int m = 0; m < 5; ++m)
        tp[m] = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(t[2 * m + 1])) << 16) |
                                                    static_cast<uint16_t>(t[2 * m])));
      const __m128i limit = _mm_set1_epi32(plat::fx::kMax32);
      // Per lane the first smallest distance and its row; the lanes then
      // give the smallest value, the lowest row among equals.
      __m128i minV = limit, minRow = _mm_setzero_si128(), row = _mm_set_epi32(3, 2, 1, 0);
      const __m128i four = _mm_set1_epi32(4);
      for (int g = 0; g < 32; ++g) {
        __m128i acc = _mm_setzero_si128();
        for (int m = 0; m < 5; ++m) {
          const __m128i d = _mm_sub_epi16(tp[m], _mm_load_si128(reinterpret_cast<const __m128i*>(pairs.p[g][m])));
          const __m128i x = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
          // A sum of 2^31 or more has its sign bit set; the arithmetic shift turns that into all
          // ones, and the mask leaves 2^31 - 1. As the terms are never negative, limiting after
          // each pair gives the same result as limiting the full sum once.
          acc = _mm_and_si128(_mm_or_si128(x, _mm_srai_epi32(x, 31)), limit);
        }
        // Strictly less, so each lane keeps its earliest row among equals. A lane whose distances
        // all reach the limit keeps row 0.
        const __m128i less = _mm_cmplt_epi32(acc, minV);
        minV = _mm_or_si128(_mm_and_si128(less, acc), _mm_andnot_si128(less, minV));
        minRow = _mm_or_si128(_mm_and_si128(less, row), _mm_andnot_si128(less, minRow));
        row = _mm_add_epi32(row, four);
      }
      alignas(16) int32_t v[4], r[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(v), minV);
      _mm_store_si128(reinterpret_cast<__m128i*>(r), minRow);
      int32_t bestDist = plat::fx::kMax32, bestRow = 0;
      for (int k = 0; k < 4; ++k) {
        // Lane order is not row order: lane 0 may hold row 8 and lane 1 row 1 at the same
        // distance, and row 1 must win as in the scalar loop. Ties at the limit are excluded
        // because such a lane's row was never really chosen.
        if (v[k] < bestDist || (v[k] == bestDist && v[k] < plat::fx::kMax32 && r[k] < bestRow)) {
          bestDist = v[k];
          bestRow = r[k];
        }
      }
      chosen = static_cast<int16_t>(bestRow);
      *index = chosen;
      return;
    }
  }
#endif
  for (int i = 0; i < 128; ++i) {
    // Exact differences and squares; the sum is limited to 2^31 - 1.
    int64_t d = 0;
    for (int j = 0; j < 10; ++j) {
      const int64_t e = static_cast<int64_t>(t[j]) - kLsfCodebookStage1[static_cast<size_t>(i)][static_cast<size_t>(j)];
      d += e * e;
    }
    // Matches the limit in the vector path, so that very distant targets give the same index on
    // both.
    if (d > plat::fx::kMax32) d = plat::fx::kMax32;
    if (d < best) {
      best = d;
      chosen = static_cast<int16_t>(i);
    }
  }
  *index = chosen;
}

template <Level L>
void SearchLsfSecondStageAt(const int16_t* t, const int16_t* w, int32_t first, int16_t* indexLow, int16_t* indexHigh) {
  const LsfRow& row1 = kLsfCodebookStage1[first & 127];
  int16_t e[10];
  // What the first stage leaves over; the second stage only has to approximate this remainder.
  for (int j = 0; j < 10; ++j) e[j] = fx::Low16(t[j] - row1[static_cast<size_t>(j)]);
  int32_t bestLow = plat::fx::kMax32;
  int32_t bestHigh = plat::fx::kMax32;
  int16_t low = 0;
  int16_t high = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    // Eight rows at once from the column-major copy of the codebook. When
    // every |e[j]| + the largest codebook magnitude stays within 16 bits, u
    // is exact in 16 bits, u * w is exact in 32, (u * w) >> 15 fits 16 bits
    // again and u * that is exact in 32; the sums wrap as the scalar sums do.
    const Stage2Columns& cols = Stage2ColumnsTable();
    bool inRange = true;
    // e[j] is promoted to int before the negation, so -32768 is handled and simply fails the test,
    // leaving the work to the scalar loop.
    for (int j = 0; j < 10; ++j) inRange = inRange && (e[j] < 0 ? -e[j] : e[j]) + cols.maxMagnitude <= 32767;
    if (inRange) {
      alignas(16) int32_t dist[2][32];
      for (int g = 0; g < 4; ++g) {
        // The first index is the half (columns 0 to 4 or 5 to 9), the second the lower or upper
        // four of the eight rows.
        __m128i acc[2][2] = {{_mm_setzero_si128(), _mm_setzero_si128()}, {_mm_setzero_si128(), _mm_setzero_si128()}};
        for (int j = 0; j < 10; ++j) {
          const __m128i u = _mm_sub_epi16(_mm_set1_epi16(e[j]), _mm_load_si128(reinterpret_cast<const __m128i*>(&cols.c[j][8 * g])));
          __m128i lo, hi;
          simd::Products32(u, _mm_set1_epi16(w[j]), lo, hi);
          const __m128i v = _mm_packs_epi32(_mm_srai_epi32(lo, 15), _mm_srai_epi32(hi, 15));
          simd::Products32(u, v, lo, hi);
          __m128i* a = acc[j < 5 ? 0 : 1];
          a[0] = _mm_add_epi32(a[0], lo);
          a[1] = _mm_add_epi32(a[1], hi);
        }
        for (int h = 0; h < 2; ++h) {
          _mm_store_si128(reinterpret_cast<__m128i*>(&dist[h][8 * g]), acc[h][0]);
          _mm_store_si128(reinterpret_cast<__m128i*>(&dist[h][8 * g + 4]), acc[h][1]);
        }
      }
      // The choice is made in row order with a strict comparison, so the lowest row wins among
      // equals, exactly as in the scalar loop.
      for (int k = 0; k < 32; ++k) {
        if (dist[0][k] < bestLow) {
          bestLow = dist[0][k];
          low = static_cast<int16_t>(k);
        }
        if (dist[1][k] < bestHigh) {
          bestHigh = dist[1][k];
          high = static_cast<int16_t>(k);
        }
      }
      *indexLow = low;
      *indexHigh = high;
      return;
    }
  }
#endif
  // Each half's error depends on its own five columns only, so one pass over 32 rows finds the
  // best of all 1024 combinations.
  for (int k = 0; k < 32; ++k) {
    int32_t dl = 0;
    int32_t dh = 0;
    for (int j = 0; j < 10; ++j) {
      const int32_t u = static_cast<int32_t>(e[j]) - kLsfCodebookStage2[static_cast<size_t>(k)][static_cast<size_t>(j)];
      // Weighted square with the shift inside, which rounds down: at w = 16384, u = 101 gives 101
      // * 50 = 5050 but u = -101 gives -101 * -51 = 5151. Moving the shift outside would change
      // the distances and could change the chosen rows.
      const int32_t term = u * ((u * w[j]) >> 15);
      if (j < 5)
        dl = fx::WrapAdd32(dl, term);
      else
        dh = fx::WrapAdd32(dh, term);
    }
    if (dl < bestLow) {
      bestLow = dl;
      low = static_cast<int16_t>(k);
    }
    if (dh < bestHigh) {
      bestHigh = dh;
      high = static_cast<int16_t>(k);
    }
  }
  *indexLow = low;
  *indexHigh = high;
}

template <Level L>
void LsfCandidateDistanceCoreAt(const int16_t* w, const int16_t* c, int32_t* distance, const int16_t* r, const int16_t* s) {
  int32_t sum = 0;
  for (int j = 0; j < 10; ++j) {
    // Scaling by the mode's sum turns a code vector error into the LSF error it causes after
    // prediction. Without it the two modes, which have different sums, could not be compared. With
    // c - r = 200, s = 16384 and w = 16384, x is 100, g is 800 and the term is 80000.
    const int32_t x = ((static_cast<int32_t>(c[j]) - r[j]) * s[j]) >> 15;
    const int32_t g = fx::Sat16((static_cast<int64_t>(x) * w[j]) >> 11);
    sum = fx::WrapAdd32(sum, Wrap32(static_cast<int64_t>(x) * g));
  }
  *distance = sum;
}

template <Level L>
void BuildLsfCodevectorAt(int32_t i1, int32_t i2, int32_t i3, int16_t* c) {
  lsfdetail::BuildSpreadCodevector<L>(i1 & 127, i2 & 31, i3 & 31, c);
}

template <Level L>
PrimitiveStatus SearchLsfCodebooksAt(const int16_t* lsf, const LsfPredictorTable* coef, const int16_t* history,
                                     const std::array<LsfRow, 2>* sum, const std::array<LsfRow, 2>* inverse, int16_t* code,
                                     int16_t* scratch) {
  int16_t w[10];
  // The weights depend on the input LSFs alone, so both modes share them.
  LsfWeightsCoreAt<L>(lsf, w);
  int16_t chosen[2][3];
  int32_t dist[2];
  for (int m = 0; m < 2; ++m) {
    int16_t r[10];
    // The calls in this loop form a chain: the residual is the target of both stages, the second
    // stage needs the first stage's row, and the distance is taken on the spread vector because
    // that is what the decoder will use.
    LsfPredictionResidualCoreAt<L>(lsf, r, (*coef)[static_cast<size_t>(m)].data(), history, (*inverse)[static_cast<size_t>(m)].data());
    SearchLsfFirstStageAt<L>(r, &chosen[m][0]);
    SearchLsfSecondStageAt<L>(r, w, chosen[m][0], &chosen[m][1], &chosen[m][2]);
    // Scratch is overwritten for each mode, so on return it holds mode 1's vector even when mode 0
    // wins.
    BuildLsfCodevectorAt<L>(chosen[m][0], chosen[m][1], chosen[m][2], scratch);
    LsfCandidateDistanceCoreAt<L>(w, scratch, &dist[m], r, (*sum)[static_cast<size_t>(m)].data());
  }
  // Equal distances choose mode 0.
  const int mode = dist[1] < dist[0] ? 1 : 0;
  code[0] = static_cast<int16_t>(mode);
  code[1] = chosen[mode][0];
  code[2] = chosen[mode][1];
  code[3] = chosen[mode][2];
  return StatusOk;
}

template <Level L>
PrimitiveStatus QuantizeLspSearchAt(const int16_t* lsf, int16_t* history, int16_t* lsfq, int16_t* code) {
  if (lsf == nullptr || history == nullptr || lsfq == nullptr || code == nullptr) return StatusNullPointer;
  alignas(32) int16_t scratch[16];
  int16_t found[4];
  // Only reads the history. DecodeLsfAt below shifts it, so swapping the two would make the search
  // predict from the wrong rows.
  SearchLsfCodebooksAt<L>(lsf, &kLsfPredictorCoefficients, history, &kLsfPredictorSum, &kLsfPredictorSumInverse, found, scratch);
  for (int i = 0; i < 4; ++i) code[i] = found[i];
  return DecodeLsfAt<L>(found, history, lsfq);
}

template <Level L>
PrimitiveStatus QuantizeLspAt(const int16_t* lsp, int16_t* history, int16_t* lspq, int16_t* codes) {
  if (lsp == nullptr || history == nullptr || lspq == nullptr || codes == nullptr) return StatusNullPointer;
  int16_t lsf[10];
  int16_t lsfq[10];
  int16_t idx[4];
  LspToLsfAt<L>(lsp, lsf);
  QuantizeLspSearchAt<L>(lsf, history, lsfq, idx);  // its clamping warnings are not passed on
  // Mode sits above the 7-bit first-stage row, and the two 5-bit rows share the second code: mode
  // 1 with row 5 gives 133, rows 3 and 7 give 103.
  codes[0] = static_cast<int16_t>(idx[0] * 128 + idx[1]);
  codes[1] = static_cast<int16_t>(idx[2] * 32 + idx[3]);
  // The decoder lifts the first LSF to at least 40 and the later ones above it, so the conversion
  // meets no negative LSF.
  return LsfToLspAt<L>(lsfq, lspq);
}

QORHS_SPEECH_INSTANTIATE(void, LsfWeightsCore, (const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, SearchLsfFirstStage, (const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, SearchLsfSecondStage, (const int16_t*, const int16_t*, int32_t, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, LsfCandidateDistanceCore, (const int16_t*, const int16_t*, int32_t*, const int16_t*, const int16_t*))
QORHS_SPEECH_INSTANTIATE(void, BuildLsfCodevector, (int32_t, int32_t, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SearchLsfCodebooks,
                         (const int16_t*, const LsfPredictorTable*, const int16_t*, const std::array<LsfRow, 2>*,
                          const std::array<LsfRow, 2>*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, QuantizeLspSearch, (const int16_t*, int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, QuantizeLsp, (const int16_t*, int16_t*, int16_t*, int16_t*))

PrimitiveStatus QuantizeLsp(const int16_t* lsp, int16_t* history, int16_t* lspq, int16_t* codes) {
  return Dispatch(QuantizeLspVariants, lsp, history, lspq, codes);
}

}  // namespace qorhs::speech
