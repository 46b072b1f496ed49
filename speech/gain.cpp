/*
 * Converts between rows of a two-stage codebook and the pitch and codebook gains: decoding looks
 * rows up, QuantizeGains searches for those that fit best. Both directions predict the codebook
 * gain from the predictor memory and the code energy, scale it by the correction factor of the
 * chosen rows, and then hand that factor to the memory. Encoder and decoder therefore stay in step
 * only while they process the same rows in the same order. The workers are templates over an
 * instruction level, and the public functions pick a variant through Dispatch.
 */
#include "speech/gain.h"

#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/gain_predict.h"
#include "speech/simd.h"
#include "speech/tables_gain.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

constexpr int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// The argument is cut to its low 16 bits before the saturating negation.
constexpr int16_t Neg16(int32_t a) { return plat::fx::SatNeg16(fx::Low16(a)); }
constexpr int32_t High16(int32_t v) { return v >> 16; }
// Right shift by a count that may reach or pass 31.
constexpr int32_t ShrCapped(int32_t v, int32_t s) { return fx::Shr32(v, s < 0 ? 0 : (s > 31 ? 31 : s)); }

// Quantised code gain in Q1 from the predicted mantissa/exponent and the
// correction factor (Q13).
int16_t CodeGain(int16_t g0, int16_t e0, int32_t factor, int extraShift) {
  // With g0 = 16384, factor = 8192, e0 = 3 and extraShift = 11 the product 2^27 is shifted by 14
  // and gives 8192. A negative total shift counts as zero, so nothing is shifted left.
  const int32_t p = static_cast<int32_t>(g0) * factor;
  return fx::Sat16(ShrCapped(p, e0 + extraShift));
}

// 2 * num * inv scaled by 2^-s (left shifts saturate), high half.
int32_t ScaledQuotientHigh(int16_t num, int16_t inv, int32_t s) {
  int32_t p = Wrap32(int64_t{2} * num * inv);
  if (s < 0) {
    // The cap at 31 keeps the 64-bit product below exact, since p is at most 2^31 in size; Sat32
    // then limits it.
    const int k = -s > 31 ? 31 : -s;
    p = fx::Sat32(static_cast<int64_t>(p) * (int64_t{1} << k));
  } else {
    p = ShrCapped(p, s);
  }
  return High16(p);
}

// Normalised high half of a numerator formed from two products at their
// exponents; returns the mantissa and its exponent y + n - 16.
void CombineNumerator(int32_t n1, int32_t y1, int32_t n2, int32_t y2, int16_t* num, int32_t* exp) {
  // Forms n1 * 2^-y1 - n2 * 2^-y2 at the smaller exponent, with both halved so that the difference
  // cannot overflow. For n1 = 1000, y1 = 10, n2 = 600, y2 = 8 this gives 125 - 300 = -175 with y =
  // 7, and -175 / 128 equals 1000 / 1024 - 600 / 256.
  int32_t nn;
  int32_t y;
  if (y1 > y2) {
    nn = fx::WrapSub32(ShrCapped(n1, y1 - y2 + 1), n2 >> 1);
    y = y2 - 1;
  } else {
    nn = fx::WrapSub32(n1 >> 1, ShrCapped(n2, y2 - y1 + 1));
    y = y1 - 1;
  }
  const int n = fx::Norm32(nn);
  *num = static_cast<int16_t>(High16(fx::WrapShl32(nn, n)));
  *exp = y + n - 16;
}

// Mantissa round16(A << n) and count n of A = 2S + 1.
void Normalise(int32_t s, int16_t* mant, int32_t* n) {
  // Twice s plus one is odd and so not zero, which keeps the normalisation defined: s = 0 gives
  // the mantissa 16384 with n = 30.
  const int32_t a = fx::WrapAdd32(fx::WrapShl32(s, 1), 1);
  *n = fx::Norm32(a);
  *mant = fx::Round16(fx::WrapShl32(a, *n));
}

// The second-stage columns twice over (entry k is row k & 15), so that eight
// consecutive window rows load at once from any start, and whether every
// (a[1] + b[1]) >> 1 of the two stages stays above -32768 (then the code gain
// of a candidate fits 16 bits).
struct GainStage2Columns {
  alignas(16) int16_t b0[32];
  alignas(16) int16_t b1[32];
  bool gainFits;
};
// Built once, on first use. gainFits guards the vector search: a half sum of -32768 with g0 =
// -32768 would give a gain of 32768, too large for a 16-bit lane, so the scalar loop is used
// instead.
const GainStage2Columns& GainStage2ColumnsTable() {
  static const GainStage2Columns t = [] {
    GainStage2Columns c{};
    c.gainFits = true;
    for (int k = 0; k < 32; ++k) {
      c.b0[k] = kGainCodebookStage2[static_cast<size_t>(k & 15)][0];
      c.b1[k] = kGainCodebookStage2[static_cast<size_t>(k & 15)][1];
    }
    for (const GainRow& a : kGainCodebookStage1)
      for (const GainRow& b : kGainCodebookStage2)
        if (((a[1] + b[1]) >> 1) <= -32768) c.gainFits = false;
    return c;
  }();
  return t;
}

}  // namespace

// Tries the 4 by 8 window of rows from start1 and start2 and writes the pair with the smallest
// weighted error. If no candidate beats the starting maximum, the two indices keep the values the
// caller put there.
template <Level L>
void SearchGainCodebookAt(int32_t gcode0, int32_t start1, int32_t start2, const int16_t* hi, const int16_t* lo, int16_t* index1,
                          int16_t* index2, int32_t tame) {
  const int32_t g0 = fx::ArgLow16(gcode0);
  int32_t best = plat::fx::kMax32;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    const GainStage2Columns& cols = GainStage2ColumnsTable();
    if (cols.gainFits) {
      // The eight window rows of stage 2 side by side in 16-bit lanes. gp
      // wraps to 16 bits as Low16 does; (a1 + b1) >> 1 is formed without
      // overflow as (a1 >> 1) + (b1 >> 1) + (a1 & b1 & 1); every product is
      // exact in 32 bits, and Low16(p >> 15) is bits 15..30 of p, taken from
      // the 16-bit low and high product halves.
      const int r2 = start2 & 15;
      const __m128i b0 = simd::Load(cols.b0 + r2), b1 = simd::Load(cols.b1 + r2);
      const __m128i one = _mm_set1_epi16(1), g0v = _mm_set1_epi16(static_cast<int16_t>(g0));
      auto q15 = [](__m128i x, __m128i y) {
        return _mm_or_si128(_mm_srli_epi16(_mm_mullo_epi16(x, y), 15), _mm_slli_epi16(_mm_mulhi_epi16(x, y), 1));
      };
      alignas(16) int32_t energy[4][8];
      for (int i = 0; i < 4; ++i) {
        const GainRow& a = kGainCodebookStage1[static_cast<size_t>((start1 + i) & 7)];
        const __m128i gp = _mm_add_epi16(_mm_set1_epi16(a[0]), b0);
        const __m128i a1 = _mm_set1_epi16(a[1]);
        const __m128i f = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(a1, 1), _mm_srai_epi16(b1, 1)),
                                        _mm_and_si128(_mm_and_si128(a1, b1), one));
        __m128i gcLo, gcHi;
        simd::Products32(g0v, f, gcLo, gcHi);
        const __m128i gc = _mm_packs_epi32(_mm_srai_epi32(gcLo, 15), _mm_srai_epi32(gcHi, 15));  // within 16 bits
        // The order matches the coefficients: gp^2, gp, gc^2, gc, gp * gc.
        const __m128i t[5] = {q15(gp, gp), gp, q15(gc, gc), gc, q15(gp, gc)};
        __m128i e0 = _mm_setzero_si128(), e1 = _mm_setzero_si128();
        for (int k = 0; k < 5; ++k) {
          __m128i p0, p1, r0, r1;
          simd::Products32(_mm_set1_epi16(hi[k]), t[k], p0, p1);
          simd::Products32(_mm_set1_epi16(lo[k]), t[k], r0, r1);
          e0 = _mm_add_epi32(e0, _mm_add_epi32(p0, _mm_srai_epi32(r0, 15)));
          e1 = _mm_add_epi32(e1, _mm_add_epi32(p1, _mm_srai_epi32(r1, 15)));
        }
        if (tame == 1) {
          // Candidates with gp >= 16383 take no part: their energy becomes the
          // starting best, which no candidate replaces by equalling it.
          const __m128i skip = _mm_cmpgt_epi16(gp, _mm_set1_epi16(16382));
          const __m128i s0 = _mm_unpacklo_epi16(skip, skip), s1 = _mm_unpackhi_epi16(skip, skip);
          const __m128i maxV = _mm_set1_epi32(plat::fx::kMax32);
          e0 = _mm_or_si128(_mm_andnot_si128(s0, e0), _mm_and_si128(s0, maxV));
          e1 = _mm_or_si128(_mm_andnot_si128(s1, e1), _mm_and_si128(s1, maxV));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(&energy[i][0]), e0);
        _mm_store_si128(reinterpret_cast<__m128i*>(&energy[i][4]), e1);
      }
      // Scanning in row order with a strict comparison keeps the first of equal candidates, just
      // as the scalar loop does.
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
          if (energy[i][j] < best) {
            best = energy[i][j];
            *index1 = static_cast<int16_t>((start1 + i) & 7);
            *index2 = static_cast<int16_t>((start2 + j) & 15);
          }
      return;
    }
  }
#endif
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) {
      // Window rows wrap inside the codebooks, so no start reads past them.
      const int r1 = (start1 + i) & 7;
      const int r2 = (start2 + j) & 15;
      const GainRow& a = kGainCodebookStage1[static_cast<size_t>(r1)];
      const GainRow& b = kGainCodebookStage2[static_cast<size_t>(r2)];
      const int32_t gp = fx::Low16(a[0] + b[0]);
      // In Q14 a gain of 1.0 is 16384, so taming leaves out candidates that reach about one.
      if (tame == 1 && gp >= 16383) continue;
      const int32_t gc = (g0 * ((a[1] + b[1]) >> 1)) >> 15;
      const int32_t t[5] = {fx::Low16((gp * gp) >> 15), gp, fx::Low16((gc * gc) >> 15), gc, fx::Low16((gp * gc) >> 15)};
      int32_t e = 0;
      for (int k = 0; k < 5; ++k) e = fx::WrapAdd32(e, fx::WrapAdd32(hi[k] * t[k], (lo[k] * t[k]) >> 15));
      if (e < best) {
        best = e;
        *index1 = static_cast<int16_t>(r1);
        *index2 = static_cast<int16_t>(r2);
      }
    }
  }
}

template <Level L>
PrimitiveStatus DecodeGainsAt(int32_t codeEnergy, int16_t* predictor, const uint16_t* indices, int16_t* gains) {
  if (predictor == nullptr || gains == nullptr) return StatusNullPointer;
  // Null indices mean a lost frame: the gains passed in are the previous ones and are scaled in
  // place by about 0.9 and 0.98, so a pitch gain of 16384 becomes 14745. The predictor gets its
  // erasure update instead of a factor.
  if (indices == nullptr) {
    gains[0] = fx::Low16((static_cast<int32_t>(gains[0]) * 29491) >> 15);
    gains[1] = fx::Low16((static_cast<int32_t>(gains[1]) * 32111) >> 15);
    UpdateGainPredictorErasureAt<L>(predictor);
    return StatusOk;
  }
  const GainRow& a = kGainCodebookStage1[static_cast<size_t>(kGainIndexMapStage1[indices[0] & 7u])];
  const GainRow& b = kGainCodebookStage2[static_cast<size_t>(kGainIndexMapStage2[indices[1] & 15u])];
  int16_t g0 = 0;
  int16_t e0 = 0;
  PredictCodeGainAt<L>(predictor, codeEnergy, &g0, &e0);
  // The full sum goes to the predictor, its half to CodeGain.
  const int32_t f = a[1] + b[1];
  gains[0] = fx::Low16(a[0] + b[0]);
  gains[1] = CodeGain(g0, e0, f >> 1, 11);
  UpdateGainPredictorAt<L>(predictor, f);
  return StatusOk;
}

template <Level L>
PrimitiveStatus DecodeGains6400At(int32_t codeEnergy, int16_t attenuation, int16_t* predictor, const uint16_t* indices, int16_t* gains) {
  if (predictor == nullptr || gains == nullptr) return StatusNullPointer;
  if (indices == nullptr) {
    // One Q15 factor from the caller fades both gains, unlike the two fixed factors in
    // DecodeGains; 16384 would halve them.
    gains[0] = fx::Low16((static_cast<int32_t>(gains[0]) * attenuation) >> 15);
    gains[1] = fx::Low16((static_cast<int32_t>(gains[1]) * attenuation) >> 15);
    UpdateGainPredictorErasureAt<L>(predictor);
    return StatusOk;
  }
  const GainRow& a = kGainCodebook6400Stage1[static_cast<size_t>(kGainIndexMap6400Stage1[indices[0] & 7u])];
  const GainRow& b = kGainCodebook6400Stage2[static_cast<size_t>(kGainIndexMap6400Stage2[indices[1] & 7u])];
  int16_t g0 = 0;
  int16_t e0 = 0;
  PredictCodeGainAt<L>(predictor, codeEnergy, &g0, &e0);
  const int32_t f = (a[1] + b[1]) >> 1;
  gains[0] = fx::Low16(a[0] + b[0]);
  gains[1] = CodeGain(g0, e0, f, 12);
  UpdateGainPredictorAt<L>(predictor, f);
  return StatusOk;
}

// Finds the unquantised optimum of both gains, uses it to choose a small window of rows, and
// searches that window for the least weighted error. The predictor memory is changed at the end,
// so a subframe must be quantised once only. A null pointer or a tame flag other than 0 or 1
// returns before anything is written.
template <Level L>
PrimitiveStatus QuantizeGainsAt(const int16_t* target, const int16_t* filteredAdaptive, const int16_t* code, const int16_t* filteredCode,
                                int16_t* predictor, int16_t* gains, int16_t* rows, int32_t tameFlag) {
  if (target == nullptr || filteredAdaptive == nullptr || filteredCode == nullptr || predictor == nullptr || gains == nullptr ||
      rows == nullptr || code == nullptr)
    return StatusNullPointer;
  const int32_t tame = fx::ArgLow16(tameFlag);
  if (tame < 0 || tame > 1) return StatusBadRange;
  constexpr int32_t kLen = 40;

  // Coefficients c_k with exponents e_k of the weighted error
  // c0 gp^2 + c1 gp + c2 gc^2 + c3 gc + c4 gp gc.
  int16_t c[5];
  int32_t e[5];
  PitchGainTerms terms{};
  int16_t gp = 0;
  ComputePitchGainAt<L>(0, filteredAdaptive, target, &terms, &gp);
  const int32_t ex = gp == 0 ? -15 : terms.xyShift;
  c[0] = terms.yy;
  e[0] = Neg16(terms.yyShift);
  c[1] = Neg16(terms.xy);
  // A coefficient stands for c * 2^-e, so adding one to the shift before negating doubles it. That
  // supplies the 2 in -2 * xy.
  e[1] = Neg16(ex + 1);

  alignas(16) int16_t s[kLen];
  ShiftRightVector16At<L>(filteredCode, 3, s, kLen);
  int32_t e22 = 0;
  int32_t ex2 = 0;
  int32_t e12 = 0;
  SumOfSquaresSatAt<L>(s, kLen, 0, &e22);
  CrossCorrelation32At<L>(target, s, kLen, &ex2);
  CrossCorrelation32At<L>(filteredAdaptive, s, kLen, &e12);
  int16_t r = 0;
  int32_t n = 0;
  Normalise(e22, &r, &n);
  c[2] = r;
  // The exponent undoes the high half (16), the doubling in Normalise (1), the shift by 3 in both
  // factors (6) and the squared Q12 scale (24): 16 - 1 + 6 - 24 = -3, hence n + 3.
  e[2] = n + 3;
  Normalise(ex2, &r, &n);
  c[3] = Neg16(r);
  // Here one factor is shifted and in Q12, and the cross term counts twice: 16 - 1 + 3 - 12 + 1 =
  // 7. The same holds for c[4], without the negation.
  e[3] = n - 7;
  Normalise(e12, &r, &n);
  c[4] = r;
  e[4] = n - 7;

  int32_t codeEnergy = 0;
  SumOfSquaresSatAt<L>(code, kLen, 0, &codeEnergy);
  int16_t g0 = 0;
  int16_t x0 = 0;
  PredictCodeGainAt<L>(predictor, codeEnergy, &g0, &x0);

  // Common denominator c0 c2 - c4^2 / 4 and its inverse.
  const int32_t l1 = fx::MultSat32(c[0], c[2]);
  // The offsets -1 here and +1 in x2 weigh the products 4 to 1, so den32 is 4 * c0 * c2 - c4^2 up
  // to a common scale. The one with the larger exponent is shifted right to align them.
  const int32_t x1 = e[0] + e[2] - 1;
  const int32_t l2 = fx::MultSat32(c[4], c[4]);
  const int32_t x2 = 2 * e[4] + 1;
  int32_t den32;
  int32_t xden;
  if (x1 > x2) {
    den32 = fx::WrapSub32(ShrCapped(l1, x1 - x2), l2);
    xden = x2;
  } else {
    den32 = fx::WrapSub32(l1, ShrCapped(l2, x2 - x1));
    xden = x1;
  }
  const int nd = fx::Norm32(den32);
  const int32_t den = High16(fx::WrapShl32(den32, nd));
  const int32_t xd = xden + nd - 16;
  // den is at least 16384 after normalising, and 2^29 / 16384 = 32768 fits 16 bits only as a
  // negative number. The minus sign also supplies the one in the solution for the gains. A den of
  // zero or less takes the fixed value.
  const int16_t inv = den > 0 ? fx::Low16(-((int32_t{1} << 29) / den)) : static_cast<int16_t>(-32767);
  const int32_t xi = 29 - xd;

  // Unquantised optimum gains: pitch bg0 (Q9), code bg1 (Q2).
  int16_t num = 0;
  int32_t ny = 0;
  // The numerator is 2 * c1 * c2 - c3 * c4; the + 1 in the second exponent cancels the doubling of
  // that product. The code gain below uses the same form with the roles exchanged.
  CombineNumerator(Wrap32(int64_t{2} * c[2] * c[1]), e[2] + e[1], Wrap32(int64_t{2} * c[3] * c[4]), e[3] + e[4] + 1, &num, &ny);
  int32_t bg0 = ScaledQuotientHigh(num, inv, ny + xi - 24);
  // 481 is about 0.94 in Q9 and keeps the window choice below a pitch gain of one.
  if (tame == 1 && bg0 > 481) bg0 = 481;
  CombineNumerator(Wrap32(int64_t{2} * c[0] * c[3]), e[0] + e[3], Wrap32(int64_t{2} * c[1] * c[4]), e[1] + e[4] + 1, &num, &ny);
  const int32_t bg1 = ScaledQuotientHigh(num, inv, ny + xi - 17);

  // Predicted gain in Q4.
  const int32_t gq4 = x0 >= 4 ? ShrCapped(g0, x0 - 4) : fx::Sat16(static_cast<int64_t>(g0) << (4 - x0));

  // Pre-selection of the candidate windows.
  const int32_t a = static_cast<int32_t>((int64_t{63762} * bg0 + 55633) >> 16);
  int32_t xv = Wrap32(static_cast<int64_t>(bg1) * 128 - int64_t{2} * a * gq4) >> 14;
  if (xv < -32768) xv = -32768;
  const int32_t tx = static_cast<int32_t>(fx::Low16(xv)) * -34206;
  const int32_t b = static_cast<int32_t>((int64_t{63762} * bg0 - 1690642) >> 16);
  const int32_t bq = fx::Low16(Wrap32(static_cast<int64_t>(b) * gq4) >> 15);
  int32_t yv = Wrap32(int64_t{2} * bq * 31548 - ((int64_t{31881} * bg1) >> 2)) >> 14;
  if (yv > 32767) yv = 32767;
  const int32_t ty = static_cast<int32_t>(fx::Low16(yv)) * -34206;
  // Counting the thresholds passed gives the first row of a window, cand1 from 0 to 4 and cand2
  // from 0 to 8. Windows of four and eight rows then stay inside the 8 and 16 rows, and 32 of 128
  // pairs are tried.
  int32_t cand1 = 0;
  while (cand1 < 4 && ty > ((kGainPreselectThresholdsStage1[static_cast<size_t>(cand1)] * gq4) >> 2)) ++cand1;
  int32_t cand2 = 0;
  while (cand2 < 8 && tx > ((kGainPreselectThresholdsStage2[static_cast<size_t>(cand2)] * gq4) >> 4)) ++cand2;

  // The five terms at one exponent, as high and low parts.
  const int32_t m[5] = {e[0] + 13, e[1] + 14, e[2] + 2 * x0 - 21, e[3] + x0 - 3, e[4] + x0 - 4};
  // The smallest exponent is the common one because the other terms then need right shifts only,
  // which cannot overflow.
  int32_t emin = m[0];
  for (int k = 1; k < 5; ++k)
    if (m[k] < emin) emin = m[k];
  int16_t hi[5];
  int16_t lo[5];
  for (int k = 0; k < 5; ++k) {
    const int32_t v = ShrCapped(static_cast<int32_t>(c[k]) * 65536, m[k] - emin);
    hi[k] = static_cast<int16_t>(High16(v));
    // Splits v into hi * 65536 + 2 * lo, dropping its lowest bit, so the search can form v * t /
    // 65536 from 16-bit products. For v = 98307, hi is 1 and lo is 16385.
    lo[k] = static_cast<int16_t>((v >> 1) & 0x7FFF);
  }

  // The window start is the result if taming rules out the whole window.
  int16_t row1 = static_cast<int16_t>(cand1);
  int16_t row2 = static_cast<int16_t>(cand2);
  SearchGainCodebookAt<L>(g0, cand1, cand2, hi, lo, &row1, &row2, tame);

  const GainRow& ga = kGainCodebookStage1[static_cast<size_t>(row1)];
  const GainRow& gb = kGainCodebookStage2[static_cast<size_t>(row2)];
  // Rebuilds the gains with the formulas of DecodeGains, using the prediction made before the
  // predictor is updated, so the encoder works with the values the decoder will get.
  const int32_t f = ga[1] + gb[1];
  gains[0] = fx::Low16(ga[0] + gb[0]);
  gains[1] = CodeGain(g0, x0, f >> 1, 11);
  UpdateGainPredictorAt<L>(predictor, f);
  // These are codebook rows, not codewords; the caller maps them before sending.
  rows[0] = row1;
  rows[1] = row2;
  return StatusOk;
}

// Builds the per-level variants of the workers above; the Variants names passed to Dispatch below
// belong to them.
QORHS_SPEECH_INSTANTIATE(void, SearchGainCodebook, (int32_t, int32_t, int32_t, const int16_t*, const int16_t*, int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, DecodeGains, (int32_t, int16_t*, const uint16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, DecodeGains6400, (int32_t, int16_t, int16_t*, const uint16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, QuantizeGains,
                         (const int16_t*, const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, int32_t))

PrimitiveStatus DecodeGains(int32_t codeEnergy, int16_t* predictor, const uint16_t* indices, int16_t* gains) {
  return Dispatch(DecodeGainsVariants, codeEnergy, predictor, indices, gains);
}
PrimitiveStatus DecodeGains6400(int32_t codeEnergy, int16_t attenuation, int16_t* predictor, const uint16_t* indices, int16_t* gains) {
  return Dispatch(DecodeGains6400Variants, codeEnergy, attenuation, predictor, indices, gains);
}
PrimitiveStatus QuantizeGains(const int16_t* target, const int16_t* filteredAdaptive, const int16_t* code, const int16_t* filteredCode,
                              int16_t* predictor, int16_t* gains, int16_t* rows, int32_t tameFlag) {
  return Dispatch(QuantizeGainsVariants, target, filteredAdaptive, code, filteredCode, predictor, gains, rows, tameFlag);
}

}  // namespace qorhs::speech
