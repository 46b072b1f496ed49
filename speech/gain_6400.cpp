/*
 * Chooses the pitch and code gain of a subframe from two 8-row codebooks by minimising a weighted
 * error that is quadratic in both gains. QuantizeGains6400At forms five error coefficients as
 * 16-bit mantissas with exponents, solves for the unquantised optimum and uses it to place a
 * six-row window in each codebook. SearchGainCodebook6400At then tries the 36 pairs with the
 * coefficients aligned to one exponent. The predictor memory links the calls: it is read to
 * predict the code gain and rewritten at the end, so subframes must be quantised in order.
 */
#include "speech/gain_6400.h"

#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/gain_predict.h"
#include "speech/tables_gain.h"
#include "speech/vector.h"

namespace qorhs::speech {

// Both threshold pairs are multiplied by the predicted code gain before use, so the window depends
// on the optimum gains relative to the prediction.
const std::array<int16_t, 2> kGainPreselectThresholds6400Stage1 = {9919, 19675};
const std::array<int16_t, 2> kGainPreselectThresholds6400Stage2 = {17233, 25144};
// Row 2 of stage 1 is transmitted as 6. The quantiser hands back plain rows, so this mapping is
// left to its caller.
const std::array<int16_t, 8> kGainCodeword6400Stage1 = {0, 4, 6, 5, 2, 1, 7, 3};
const std::array<int16_t, 8> kGainCodeword6400Stage2 = {0, 4, 3, 7, 5, 1, 6, 2};

namespace {

constexpr int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
constexpr int16_t Neg16(int32_t a) { return plat::fx::SatNeg16(fx::Low16(a)); }
constexpr int32_t High16(int32_t v) { return v >> 16; }
// Negative counts become 0 and counts above 31 become 31, so an exponent difference of any size is
// a defined shift.
constexpr int32_t ShrCapped(int32_t v, int32_t s) { return fx::Shr32(v, s < 0 ? 0 : (s > 31 ? 31 : s)); }
// The product is at most 2^62 in magnitude, so it is exact before saturation. Callers pass s >= 0.
int32_t ShlSat(int32_t v, int32_t s) { return fx::Sat32(static_cast<int64_t>(v) * (int64_t{1} << (s > 31 ? 31 : s))); }

// Mantissa round16(A << n) and count n of A = 2S + 1.
void Normalise(int32_t s, int16_t* mant, int32_t* n) {
  // The added 1 keeps A non-zero, so there is a bit to normalise: S = 0 gives A = 1, n = 30 and
  // mantissa 16384.
  const int32_t a = fx::WrapAdd32(fx::WrapShl32(s, 1), 1);
  *n = fx::Norm32(a);
  *mant = fx::Round16(fx::WrapShl32(a, *n));
}

// Normalised high half of N and its exponent y + n.
void NormaliseNumerator(int32_t nn, int32_t y, int16_t* num, int32_t* exp) {
  const int n = fx::Norm32(nn);
  *num = static_cast<int16_t>(High16(fx::WrapShl32(nn, n)));
  *exp = y + n;
}

}  // namespace

// The caller must preset index1 and index2 with usable rows, because taming can reject every pair.
template <Level L>
void SearchGainCodebook6400At(int32_t gcode0, int32_t start1, int32_t start2, const int32_t* hi, const int32_t* lo, int16_t* index1,
                              int16_t* index2, int32_t tame) {
  const int32_t g0 = fx::ArgLow16(gcode0);
  int32_t best = plat::fx::kMax32;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // Window rows wrap inside the codebooks, so no start reads past them.
      const int r1 = (start1 + i) & 7;
      const int r2 = (start2 + j) & 7;
      const GainRow& a = kGainCodebook6400Stage1[static_cast<size_t>(r1)];
      const GainRow& b = kGainCodebook6400Stage2[static_cast<size_t>(r2)];
      const int32_t gp = fx::Low16(a[0] + b[0]);
      // With taming on, pitch gains from 16383 in Q14 (just under 1.0) upwards are not considered.
      if (tame == 1 && gp >= 16383) continue;
      const int32_t gc = (g0 * ((a[1] + b[1]) >> 1)) >> 15;
      // The order of the terms must match that of hi and lo: gp^2, gp, gc^2, gc, gp gc.
      const int32_t t[5] = {fx::Low16((gp * gp) >> 15), gp, fx::Low16((gc * gc) >> 15), gc, fx::Low16((gc * gp) >> 15)};
      int32_t e = 0;
      for (int k = 0; k < 5; ++k)
        e = fx::WrapAdd32(e, fx::WrapAdd32(Wrap32(static_cast<int64_t>(hi[k]) * t[k]), Wrap32(static_cast<int64_t>(lo[k]) * t[k]) >> 15));
      // The strict comparison keeps the first of equal candidates, so the loop order is part of
      // the result.
      if (e < best) {
        best = e;
        *index1 = static_cast<int16_t>(r1);
        *index2 = static_cast<int16_t>(r2);
      }
    }
  }
}

// Both argument checks return before the outputs or the predictor are touched.
template <Level L>
PrimitiveStatus QuantizeGains6400At(const int16_t* target, const int16_t* filteredAdaptive, const int16_t* code, const int16_t* filteredCode,
                                    int16_t* predictor, int16_t* gains, int16_t* rows, int32_t tameFlag) {
  if (target == nullptr || filteredAdaptive == nullptr || filteredCode == nullptr || predictor == nullptr || gains == nullptr ||
      rows == nullptr || code == nullptr)
    return StatusNullPointer;
  // Only the low 16 bits of the flag count: 0x10001 is taken as 1.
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
  // A zero pitch gain replaces the shift by -15, which makes e[1] 14.
  const int32_t ex = gp == 0 ? -15 : terms.xyShift;
  c[0] = terms.yy;
  e[0] = Neg16(terms.yyShift);
  // The error contains -2 gp <x, y>: the minus sign goes into c[1] and the factor 2 into the extra
  // 1 of the exponent.
  c[1] = Neg16(terms.xy);
  e[1] = Neg16(ex + 1);

  // After the shift by 3 a sample is at most 4096 in magnitude, so the energy is at most 40 * 2^24
  // = 671088640 and 2S + 1 still fits in 32 bits.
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
  // For a filtered code in Q12 the true energy is 64 S 2^-24, which equals c[2] 2^-(n + 3).
  e[2] = n + 3;
  Normalise(ex2, &r, &n);
  c[3] = Neg16(r);
  e[3] = n - 7;
  Normalise(e12, &r, &n);
  c[4] = r;
  e[4] = n - 7;

  int32_t codeEnergy = 0;
  SumOfSquaresSatAt<L>(code, kLen, 0, &codeEnergy);
  int16_t g0 = 0;
  int16_t x0 = 0;
  PredictCodeGainAt<L>(predictor, codeEnergy, &g0, &x0);

  // Common denominator c0 c2 - c4^2 (products not doubled) and its inverse.
  const int32_t l1 = static_cast<int32_t>(c[0]) * c[2];
  const int32_t x1 = e[0] + e[2] - 1;
  const int32_t l2 = static_cast<int32_t>(c[4]) * c[4];
  const int32_t x2 = 2 * e[4] + 1;
  int32_t den32;
  int32_t xden;
  // The product with the larger exponent is shifted right to the smaller one before subtracting.
  if (x1 > x2) {
    den32 = fx::WrapSub32(ShrCapped(l1, x1 - x2), l2);
    xden = x2;
  } else {
    den32 = fx::WrapSub32(l1, ShrCapped(l2, x2 - x1));
    xden = x1;
  }
  const int nd = fx::Norm32(den32);
  const int32_t den = High16(fx::WrapShl32(den32, nd));
  const int32_t xd = xden + nd - 17;
  // The reciprocal is negative because the optimum is minus numerator over denominator: den =
  // 20000 gives -26843. For den = 16384 the quotient 32768 would not fit in 16 bits, so -32767
  // stands in, as it does for den <= 0.
  const int32_t inv = (den <= 0 || den == 16384) ? -32767 : -((int32_t{1} << 29) / den);
  const int32_t xi = 29 - xd;

  // Optimum pitch gain bg0 (Q9).
  int16_t num = 0;
  int32_t ny = 0;
  {
    const int32_t n1 = Wrap32(static_cast<int64_t>(c[2]) * c[1]);
    const int32_t y1 = e[2] + e[1];
    const int32_t n2 = Wrap32(static_cast<int64_t>(c[3]) * c[4]);
    const int32_t y2 = e[3] + e[4] + 1;
    // Each product is halved here, hence the exponent y - 1.
    if (y1 > y2)
      NormaliseNumerator(fx::WrapSub32(ShrCapped(n1, y1 - y2 + 1), n2 >> 1), y2 - 1, &num, &ny);
    else
      NormaliseNumerator(fx::WrapSub32(n1 >> 1, ShrCapped(n2, y2 - y1 + 1)), y1 - 1, &num, &ny);
  }
  int32_t bg0;
  {
    const int32_t sh = (ny - 17) + xi - 24;
    const int32_t p = num * inv;
    bg0 = High16(sh >= 1 ? ShrCapped(p, sh - 1) : ShlSat(p, 1 - sh));
    // 481 in Q9 is about 0.94, the ceiling of the optimum under taming.
    if (tame == 1 && bg0 > 481) bg0 = 481;
  }
  // Optimum code gain bg1 (Q2).
  {
    const int32_t n1 = Wrap32(static_cast<int64_t>(c[0]) * c[3]);
    const int32_t y1 = e[0] + e[3];
    const int32_t n2 = Wrap32(static_cast<int64_t>(c[1]) * c[4]);
    const int32_t y2 = e[1] + e[4] + 1;
    // The products are not halved here although the exponent still drops by one; the 17 in the
    // shift below allows for that and leaves bg1 in Q2.
    if (y1 > y2)
      NormaliseNumerator(fx::WrapSub32(ShrCapped(n1, y1 - y2), n2), y2 - 1, &num, &ny);
    else
      NormaliseNumerator(fx::WrapSub32(n1, ShrCapped(n2, y2 - y1)), y1 - 1, &num, &ny);
  }
  int32_t bg1;
  {
    const int32_t sh = (ny - 16) + xi - 17;
    const int32_t p = Wrap32(int64_t{2} * num * inv);
    bg1 = High16(sh < 0 ? ShlSat(p, -sh) : ShrCapped(p, sh));
  }

  // Predicted gain in Q4.
  const int32_t gq4 = x0 >= 4 ? ShrCapped(g0, x0 - 4) : fx::Sat16(static_cast<int64_t>(g0) << (4 - x0));

  // Pre-selection of the candidate windows.
  const int32_t a = fx::Low16((18756 * bg0 + 19322) >> 15);
  const int32_t xv = fx::Low16(Wrap32(static_cast<int64_t>(bg1) * 32 - static_cast<int64_t>(a) * gq4) >> 13);
  const int32_t tx = xv * -28940;
  const int32_t b = fx::Low16((18756 * bg0 - 659074) >> 15);
  const int32_t bq = fx::Low16((b * gq4) >> 15);
  const int32_t yv = fx::Low16(Wrap32(int64_t{26166} * bq - ((int64_t{18756} * bg1) >> 3)) >> 13);
  const int32_t ty = yv * -28940;
  // Each threshold passed moves the window down one row, so a start is 0, 1 or 2 and start + 5
  // stays within row 7. Stage 1 is steered by ty, stage 2 by tx.
  int32_t cand1 = 0;
  while (cand1 < 2 && ty > ((kGainPreselectThresholds6400Stage1[static_cast<size_t>(cand1)] * gq4) >> 2)) ++cand1;
  int32_t cand2 = 0;
  while (cand2 < 2 && tx > ((kGainPreselectThresholds6400Stage2[static_cast<size_t>(cand2)] * gq4) >> 5)) ++cand2;

  // The five terms at one exponent, as high and low parts. A term 31 or
  // more below the largest keeps only its sign (-1 or 0).
  const int32_t m[5] = {e[0] + 13, e[1] + 14, e[2] + 2 * x0 - 19, e[3] + x0 - 2, e[4] + x0 - 3};
  // m[k] adds to e[k] the scale of the matching search term: gp is Q14, gp^2 >> 15 is Q13 and gc
  // has exponent x0 - 2. Shifting down to the smallest exponent avoids any left shift.
  int32_t emin = m[0];
  for (int k = 1; k < 5; ++k)
    if (m[k] < emin) emin = m[k];
  int32_t hi[5];
  int32_t lo[5];
  for (int k = 0; k < 5; ++k) {
    const int32_t v = ShrCapped(static_cast<int32_t>(c[k]) * 65536, m[k] - emin);
    hi[k] = High16(v);
    lo[k] = (v >> 1) & 0x7FFF;
  }

  // The window starts serve as the result if the search accepts no pair.
  int16_t row1 = static_cast<int16_t>(cand1);
  int16_t row2 = static_cast<int16_t>(cand2);
  SearchGainCodebook6400At<L>(g0, cand1, cand2, hi, lo, &row1, &row2, tame);

  const GainRow& ga = kGainCodebook6400Stage1[static_cast<size_t>(row1)];
  const GainRow& gb = kGainCodebook6400Stage2[static_cast<size_t>(row2)];
  // This must be the same halved sum as in the search; it is the Q13 correction factor that the
  // predictor update expects.
  const int32_t f = (ga[1] + gb[1]) >> 1;
  const int32_t g = Wrap32(int64_t{2} * g0 * f);
  gains[0] = fx::Low16(ga[0] + gb[0]);
  gains[1] = static_cast<int16_t>(High16(x0 >= 3 ? ShrCapped(g, x0 - 3) : ShlSat(g, 3 - x0)));
  // The update comes after the prediction, which needs the memory of the earlier subframes.
  UpdateGainPredictorAt<L>(predictor, f);
  rows[0] = row1;
  rows[1] = row2;
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(void, SearchGainCodebook6400,
                         (int32_t, int32_t, int32_t, const int32_t*, const int32_t*, int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, QuantizeGains6400,
                         (const int16_t*, const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, int32_t))

PrimitiveStatus QuantizeGains6400(const int16_t* target, const int16_t* filteredAdaptive, const int16_t* code, const int16_t* filteredCode,
                                  int16_t* predictor, int16_t* gains, int16_t* rows, int32_t tameFlag) {
  return Dispatch(QuantizeGains6400Variants, target, filteredAdaptive, code, filteredCode, predictor, gains, rows, tameFlag);
}

}  // namespace qorhs::speech
