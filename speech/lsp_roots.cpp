/*
 * Turns the coefficients of an order-10 predictor into ten line spectral pairs on the cosine axis.
 * The coefficients are folded into a sum and a difference polynomial, whose Chebyshev series is
 * then evaluated along a grid; a sign change brackets a root, which bisection and interpolation
 * refine. The scan swaps polynomials after each root because their roots interlace. The scale
 * exponent returned by the polynomial builder must accompany the coefficients into every
 * evaluation. The generic level evaluates grid points on demand and the other levels tabulate them
 * first, but both feed the same scan.
 */
#include "speech/lsp_roots.h"

#include "speech/fixed.h"
#include "speech/simd.h"
#include "speech/tables_lpc.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

// Keeps the low 32 bits, so scalar sums wrap just as 32-bit vector lanes do; saturating here would
// make the two paths differ.
constexpr int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// A 32-bit accumulator t carried as hi = bits 15..30 (signed) and lo = the low 15 bits.
constexpr int32_t Hi(int32_t t) { return fx::Low16(t >> 15); }
// Never negative, because Hi rounds down: t = -1 splits into hi = -1 and lo = 32767, and -32768 +
// 32767 restores -1.
constexpr int32_t Lo(int32_t t) { return t & 0x7FFF; }
// 31-bit reconstruction hi * 32768 + lo (t itself while -2^30 <= t < 2^30).
constexpr int64_t Star(int32_t t) { return int64_t{Hi(t)} * 32768 + Lo(t); }
// t * x in Q15, the low part's product truncated on its own.
constexpr int64_t MulX(int32_t t, int32_t x) { return int64_t{Hi(t)} * x + ((int64_t{Lo(t)} * x) >> 15); }

// Clenshaw recursion of C(x) = T5 + c1 T4 + c2 T3 + c3 T2 + c4 T1 + c5 / 2 in
// Q(e + 15), every sum modulo 2^32; coefficients scaled by 2^cs (2^(cs-1) for
// c5). Returns the Q14 value saturated to 16 bits.
int16_t Clenshaw(const int32_t* c, int32_t x, int32_t e, int32_t cs) {
  // The unit must bring the coefficients to Q(e + 15): Q11 with e = 8 and Q10 with e = 7 both need
  // 2^12, giving Q23 and Q22. The leading coefficient is not passed in; it is taken as 1.0, which
  // is 2^(e + 15) here.
  const int64_t unit = int64_t{1} << cs;  // coefficient scale
  const int32_t t1 = Wrap32(int64_t{x} * (int64_t{1} << (e + 1)) + c[0] * unit);
  const int32_t t2 = Wrap32(c[1] * unit - (int64_t{1} << (e + 15)) + 2 * MulX(t1, x));
  const int32_t t3 = Wrap32(c[2] * unit - Star(t1) + 2 * MulX(t2, x));
  const int32_t t4 = Wrap32(c[3] * unit - Star(t2) + 2 * MulX(t3, x));
  // The closing step differs from the others: the product is added once instead of twice and the
  // last coefficient is halved.
  const int32_t t5 = Wrap32(c[4] * (unit / 2) - Star(t3) + MulX(t4, x));
  // Dropping e + 1 bits takes Q(e + 15) to Q14.
  return fx::Sat16(fx::Shr32(t5, e + 1));
}

// Exponents outside 0..15 are never passed; keep every shift defined.
constexpr int32_t ClampExponent(int32_t e) { return e < 0 ? 0 : (e > 15 ? 15 : e); }

// Linear interpolation of the root between (xa, ya) above and (xb, yb) below,
// d = ya - yb (16 bits).
int16_t Interpolate(int16_t xa, int16_t xb, int16_t yb, int16_t d) {
  // Equal end values leave no slope to divide by, so the lower end is the answer.
  if (d == 0) return xb;
  // Work on the magnitude; -32768 has no 16-bit negation and is taken as 32767.
  const int32_t m = d == -32768 ? 32767 : (d < 0 ? -d : d);
  const int32_t e = fx::Norm16(static_cast<int16_t>(m));
  // Normalised reciprocal of m. With xa - xb = 800, yb = -100 and d = 400: e = 6 and r = 1342095
  // >> 6 = 20970.
  int32_t r = fx::Low16((536838144 / m) >> e);
  const int32_t dx = fx::Sat16(static_cast<int32_t>(xa) - xb);
  // Now the inverse slope dx / m in Q10: 20970 * 800 >> 13 = 2047 in the example, close to 2 *
  // 1024.
  r = fx::Low16((r * dx) >> (19 - e));
  if (d < 0) r = r == -32768 ? 32767 : -r;
  // Step from xb to the zero crossing: -100 * 2047 >> 10 = -200, so the root is xb + 200, a
  // quarter of the interval as expected.
  const int32_t g = fx::Low16((static_cast<int32_t>(yb) * r) >> 10);
  return fx::Low16(static_cast<int32_t>(xb) - g);
}

// The cell-by-cell scan. eval(x, poly) gives the value of polynomial poly
// (0 sum, 1 difference) at x; atGrid(j, poly) its value at grid[j].
template <class Eval, class AtGrid>
int32_t Scan(Eval&& eval, AtGrid&& atGrid, const int16_t* grid, int32_t gridSize, int32_t bisections, int16_t* lsp) {
  // Reads grid[0] up to grid[gridSize], so the grid needs gridSize + 1 points in descending order.
  // Roots are stored as they are found, which means lsp is partly overwritten even when fewer than
  // ten turn up.
  int32_t found = 0;
  int poly = 0;
  int16_t xlow = grid[0];
  int16_t ylow = atGrid(0, poly);
  for (int32_t j = 1; j <= gridSize && found < 10; ++j) {
    int16_t xhigh = xlow, yhigh = ylow;
    xlow = grid[j];
    ylow = atGrid(j, poly);
    // A zero at either end counts as a crossing. At most one root is taken per pass.
    if (static_cast<int32_t>(yhigh) * ylow > 0) continue;
    for (int32_t b = 0; b < bisections; ++b) {
      // Halving before adding drops the low bits of odd values: 3 and 5 give 1 + 2 = 3.
      const int16_t xmid = static_cast<int16_t>((xlow >> 1) + (xhigh >> 1));
      const int16_t ymid = eval(xmid, poly);
      // The sign change lies between xlow and xmid, so the upper end moves down; otherwise the
      // lower end moves up. Either way the end values stay in step with their abscissae, as the
      // interpolation needs both.
      if (static_cast<int32_t>(ylow) * ymid <= 0) {
        xhigh = xmid;
        yhigh = ymid;
      } else {
        xlow = xmid;
        ylow = ymid;
      }
    }
    const int16_t root = Interpolate(xhigh, xlow, ylow, fx::Sat16(static_cast<int32_t>(yhigh) - ylow));
    lsp[found++] = root;
    poly ^= 1;
    // The next bracket starts at this root and not at grid[j], so the rest of the current cell is
    // still searched. ylow must be recomputed because it belonged to the other polynomial.
    xlow = root;
    ylow = eval(xlow, poly);
  }
  return found;
}

struct GridChoice {
  const int16_t* grid;
  int32_t size;
};
// Any selector other than 0 picks the 50-interval grid. The size is clamped to the chosen grid,
// which also bounds the table of grid values in SearchLspRootsAt: at most 61 of its 64 entries per
// polynomial are filled.
GridChoice PickGrid(int32_t gridSelector, int32_t gridSize) {
  const bool fine = gridSelector == 0;
  const int32_t most = fine ? 60 : 50;
  return {fine ? kLspSearchGrid60 : kLspSearchGrid50, gridSize < 0 ? 0 : (gridSize > most ? most : gridSize)};
}

}  // namespace

// f[0] is not read; the recursion supplies the leading 1.0 itself.
int16_t LspChebyshev(const int16_t* f, int16_t x, int32_t q) {
  const int32_t c[5] = {f[1], f[2], f[3], f[4], f[5]};
  return Clenshaw(c, x, ClampExponent(q), 12);
}

// Each polynomial has a known root at one end of the axis, and the running subtraction (f1) or
// addition (f2) divides it out. Q11 is tried first and given up at the first coefficient outside
// 16 bits, before f1 or f2 is written.
int32_t LspPolynomialsFromLpc(const int16_t* lpc, int16_t* f1, int16_t* f2, int32_t lpcQ) {
  if (lpcQ == 12) {
    int32_t p1[6] = {2048}, p2[6] = {2048};
    bool fits = true;
    for (int32_t i = 0; i < 5 && fits; ++i) {
      // Q12 halved is Q11, with 2048 as 1.0. For lpc[1] = -8000 and lpc[10] = 1000: -7000 >> 1 =
      // -3500, less 2048 gives -5548.
      p1[i + 1] = ((lpc[i + 1] + lpc[10 - i]) >> 1) - p1[i];
      p2[i + 1] = ((lpc[i + 1] - lpc[10 - i]) >> 1) + p2[i];
      fits = p1[i + 1] >= -32768 && p1[i + 1] <= 32767 && p2[i + 1] >= -32768 && p2[i + 1] <= 32767;
    }
    if (fits) {
      for (int32_t i = 0; i < 6; ++i) {
        f1[i] = static_cast<int16_t>(p1[i]);
        f2[i] = static_cast<int16_t>(p2[i]);
      }
      return 8;
    }
  }
  // Everything is rebuilt from the start in Q10, where 1.0 is 1024; the same example gives -1750 -
  // 1024 = -2774. Results that still do not fit saturate.
  f1[0] = f2[0] = 1024;
  for (int32_t i = 0; i < 5; ++i) {
    f1[i + 1] = fx::Sat16(((lpc[i + 1] + lpc[10 - i]) >> 2) - f1[i]);
    f2[i + 1] = fx::Sat16(((lpc[i + 1] - lpc[10 - i]) >> 2) + f2[i]);
  }
  return 7;
}

// Uses gridSize as given, without the clamp of PickGrid. The sum polynomial must be entry 0, since
// the scan starts with it.
int32_t SearchLspRootsRetry(int32_t q, int32_t gridSize, int32_t bisections, const int16_t* grid, const int16_t* f1,
                            const int16_t* f2, int16_t* lsp, int32_t /*lpcQ*/) {
  const int16_t* polys[2] = {f1, f2};
  return Scan([&](int16_t x, int poly) { return LspChebyshev(polys[poly], x, q); },
              [&](int32_t j, int poly) { return LspChebyshev(polys[poly], grid[j], q); }, grid, gridSize, bisections,
              lsp);
}

template <Level L>
void LspChebyshevManyAt(const int16_t* f, const int16_t* x, int32_t count, int32_t q, int16_t* y) {
  const int32_t e = ClampExponent(q);
  const int32_t c[5] = {f[1], f[2], f[3], f[4], f[5]};
  int32_t i = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    // Four abscissae per block, every step modulo 2^32 as in Clenshaw. The
    // 16 x 16-bit products come from madd with a zero upper half in x.
    const __m128i e1 = _mm_cvtsi32_si128(e + 1);
    // The constant 1.0 of the recursion is folded into the second coefficient, saving a
    // subtraction per block.
    const __m128i c0 = _mm_set1_epi32(c[0] * 4096), c1 = _mm_set1_epi32(c[1] * 4096 - (1 << (e + 15)));
    const __m128i c2 = _mm_set1_epi32(c[2] * 4096), c3 = _mm_set1_epi32(c[3] * 4096);
    const __m128i c4 = _mm_set1_epi32(c[4] * 2048), low15 = _mm_set1_epi32(0x7FFF);
    // The left shift discards bit 31, so the lane holds bits 15..30 with their sign, the same
    // value as Hi.
    auto hi = [](__m128i t) { return _mm_srai_epi32(_mm_slli_epi32(t, 1), 16); };
    auto mulX = [&](__m128i t, __m128i xz) {
      return _mm_add_epi32(_mm_madd_epi16(hi(t), xz), _mm_srai_epi32(_mm_madd_epi16(_mm_and_si128(t, low15), xz), 15));
    };
    auto star = [&](__m128i t) { return _mm_add_epi32(_mm_slli_epi32(hi(t), 15), _mm_and_si128(t, low15)); };
    for (; count - i >= 4; i += 4) {
      const __m128i xs = simd::WidenLo(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i)));
      // hi() leaves sign bits in the upper half of each lane; clearing that half of x stops madd
      // from adding them to the product.
      const __m128i xz = _mm_and_si128(xs, _mm_set1_epi32(0xFFFF));
      const __m128i t1 = _mm_add_epi32(_mm_sll_epi32(xs, e1), c0);
      const __m128i m1 = mulX(t1, xz);
      const __m128i t2 = _mm_add_epi32(c1, _mm_add_epi32(m1, m1));
      const __m128i m2 = mulX(t2, xz);
      const __m128i t3 = _mm_add_epi32(_mm_sub_epi32(c2, star(t1)), _mm_add_epi32(m2, m2));
      const __m128i m3 = mulX(t3, xz);
      const __m128i t4 = _mm_add_epi32(_mm_sub_epi32(c3, star(t2)), _mm_add_epi32(m3, m3));
      const __m128i t5 = _mm_add_epi32(_mm_sub_epi32(c4, star(t3)), mulX(t4, xz));
      // The arithmetic shift followed by the saturating pack matches the shift and Sat16 at the
      // end of Clenshaw.
      const __m128i r = _mm_sra_epi32(t5, e1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i), _mm_packs_epi32(r, r));
    }
  }
#endif
  // Handles the last count % 4 values, or all of them where no vector block ran.
  for (; i < count; ++i) y[i] = Clenshaw(c, x[i], e, 12);
}

template <Level L>
int32_t LspPolynomialsFromLpcAt(const int16_t* a, LspCoefficientPairs* sumSum, LspCoefficientPairs* diffDiff,
                                LspCoefficientPairs* sumDiff, LspCoefficientPairs* diffSum, int32_t mode) {
  int16_t f1[6], f2[6];
  const int32_t e = LspPolynomialsFromLpc(a, f1, f2, mode);
  for (int32_t k = 0; k < 5; ++k) {
    sumSum->lane[k][0] = sumSum->lane[k][1] = f1[k + 1];
    diffDiff->lane[k][0] = diffDiff->lane[k][1] = f2[k + 1];
    sumDiff->lane[k][0] = f1[k + 1];
    sumDiff->lane[k][1] = f2[k + 1];
    diffSum->lane[k][0] = f2[k + 1];
    diffSum->lane[k][1] = f1[k + 1];
  }
  return e;
}

namespace {
void PairEvaluate(const LspCoefficientPairs* pairs, int32_t x0, int32_t x1, int32_t e, int32_t shift, int16_t* y0,
                  int16_t* y1) {
  const int32_t ex = ClampExponent(e);
  // The larger coefficient scale needs both shift 13 and exponent 8; any other combination falls
  // back to 12.
  const int32_t cs = (shift == 13 && ex == 8) ? 13 : 12;
  int32_t c0[5], c1[5];
  for (int32_t k = 0; k < 5; ++k) {
    c0[k] = pairs->lane[k][0];
    c1[k] = pairs->lane[k][1];
  }
  // Each lane carries its coefficient as a 16-bit value.
  for (int32_t k = 0; k < 5; ++k) {
    c0[k] = fx::Low16(c0[k]);
    c1[k] = fx::Low16(c1[k]);
  }
  *y0 = Clenshaw(c0, fx::Low16(x0), ex, cs);
  *y1 = Clenshaw(c1, fx::Low16(x1), ex, cs);
}
}  // namespace

template <Level L>
int32_t LspChebyshevPairCoreAt(const LspCoefficientPairs* pairs, int32_t x0, int32_t x1, int32_t e, int16_t* out0,
                               int32_t shift) {
  int16_t y1 = 0;
  PairEvaluate(pairs, x0, x1, e, shift, out0, &y1);
  // Zero extension turns -2 into 65534, so a caller must narrow the result to 16 bits to recover
  // the sign.
  return static_cast<int32_t>(static_cast<uint16_t>(y1));
}

template <Level L>
void LspChebyshevPairCoreOutAt(const LspCoefficientPairs* pairs, int32_t x0, int32_t x1, int32_t e, int16_t* out0,
                               int16_t* out1, int32_t shift) {
  PairEvaluate(pairs, x0, x1, e, shift, out0, out1);
}

template <Level L>
int32_t SearchLspRootsAt(int32_t gridSize, int32_t bisections, int32_t gridSelector, const int16_t* lpc, int16_t* lsp,
                         int32_t lpcQ) {
  const GridChoice choice = PickGrid(gridSelector, gridSize);
  const int16_t* const grid = choice.grid;
  const int32_t points = choice.size;
  if constexpr (L == Level::Generic) {
    int16_t f1[6], f2[6];
    const int32_t q = LspPolynomialsFromLpc(lpc, f1, f2, lpcQ);
    return SearchLspRootsRetry(q, points, bisections, grid, f1, f2, lsp, lpcQ);
  } else {
    // Every grid value of both polynomials at once, four abscissae per
    // block; the bisection and root points follow one by one.
    int16_t f1[6], f2[6];
    const int32_t q = LspPolynomialsFromLpc(lpc, f1, f2, lpcQ);
    // Both polynomials are tabulated over the whole grid, since which one a grid point needs
    // depends on the roots found before it.
    int16_t atGrid[2][64];
    LspChebyshevManyAt<L>(f1, grid, points + 1, q, atGrid[0]);
    LspChebyshevManyAt<L>(f2, grid, points + 1, q, atGrid[1]);
    const int32_t e = ClampExponent(q);
    int32_t c[2][5];
    for (int32_t k = 0; k < 5; ++k) {
      c[0][k] = f1[k + 1];
      c[1][k] = f2[k + 1];
    }
    return Scan([&](int16_t x, int poly) { return Clenshaw(c[poly], x, e, 12); },
                [&](int32_t j, int poly) { return atGrid[poly][j]; }, grid, points, bisections, lsp);
  }
}

template <Level L>
PrimitiveStatus LpcToLspAt(const int16_t* a, const int16_t* oldLsp, int16_t* lsp) {
  if (a == nullptr || oldLsp == nullptr || lsp == nullptr) return StatusNullPointer;
  // A partial set of roots is replaced as a whole, and the status does not report it. oldLsp must
  // not overlap lsp, which the search has already written to.
  if (SearchLspRootsAt<L>(60, 4, 0, a, lsp, 12) < 10) CopyVector16At<L>(oldLsp, lsp, 10);
  return StatusOk;
}

template <Level L>
PrimitiveStatus LpcToLspCoarseAt(const int16_t* a, const int16_t* oldLsp, int16_t* lsp) {
  if (a == nullptr || oldLsp == nullptr || lsp == nullptr) return StatusNullPointer;
  if (SearchLspRootsAt<L>(50, 2, 1, a, lsp, 12) < 10) CopyVector16At<L>(oldLsp, lsp, 10);
  return StatusOk;
}

// The template bodies are defined in this source file while the header's tables refer to them, so
// a new kernel needs its own entry here.
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, LpcToLsp, (const int16_t*, const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, LpcToLspCoarse, (const int16_t*, const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(int32_t, SearchLspRoots, (int32_t, int32_t, int32_t, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(int32_t, LspPolynomialsFromLpc,
                         (const int16_t*, LspCoefficientPairs*, LspCoefficientPairs*, LspCoefficientPairs*,
                          LspCoefficientPairs*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, LspChebyshevMany, (const int16_t*, const int16_t*, int32_t, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(int32_t, LspChebyshevPairCore,
                         (const LspCoefficientPairs*, int32_t, int32_t, int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, LspChebyshevPairCoreOut,
                         (const LspCoefficientPairs*, int32_t, int32_t, int32_t, int16_t*, int16_t*, int32_t))

PrimitiveStatus LpcToLsp(const int16_t* a, const int16_t* oldLsp, int16_t* lsp) {
  return Dispatch(LpcToLspVariants, a, oldLsp, lsp);
}
PrimitiveStatus LpcToLspCoarse(const int16_t* a, const int16_t* oldLsp, int16_t* lsp) {
  return Dispatch(LpcToLspCoarseVariants, a, oldLsp, lsp);
}

}  // namespace qorhs::speech
