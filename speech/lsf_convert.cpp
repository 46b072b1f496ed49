/*
 * Converts sets of ten line spectral values between cosine form and frequency form, and turns the
 * cosine form into tenth-order predictor coefficients. For the predictor, the even and odd cosines
 * are expanded into two polynomials, each gains one more first-order factor, and their sums and
 * differences give the coefficients. Going to frequency searches a cosine table downwards and
 * interpolates. Going back scales the frequency to a table position and interpolates with slopes.
 * No state is kept between calls.
 */
#include "speech/lsf_convert.h"

#include "speech/fixed.h"
#include "speech/tables_lsp.h"

namespace qorhs::speech {

namespace {

constexpr int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Expands one polynomial from the five LSPs lsp[first], lsp[first + 2], ...
// as the product of the sections 1 - 2q z^-1 + z^-2 (Q24, wrapping).
void ExpandPolynomial(const int16_t* lsp, int first, int32_t* f) {
  // 16777216 is 1.0 in Q24. A Q15 cosine times 1024 is 2q in Q24, so 16384 (0.5) gives f[1] =
  // -16777216, or -1.0.
  f[0] = 16777216;
  f[1] = -static_cast<int32_t>(lsp[first]) * 1024;
  for (int i = 2; i <= 5; ++i) {
    const int32_t l = lsp[first + 2 * (i - 1)];
    // The product of i - 1 sections is symmetric with degree 2(i - 1), so its coefficient i equals
    // coefficient i - 2. That is why f[0..5] is enough.
    f[i] = f[i - 2];
    // Runs downwards because each step needs f[j - 1] and f[j - 2] from before this section was
    // applied.
    for (int j = i; j >= 2; --j) {
      const int32_t hi = f[j - 1] >> 16;
      const int32_t lo = (f[j - 1] >> 1) & 0x7FFF;
      const int32_t t = Wrap32(int64_t{4} * (hi * l + ((lo * l) >> 15)));
      f[j] = Wrap32(static_cast<int64_t>(f[j]) - t + f[j - 2]);
    }
    // Must follow the inner loop, whose step j = 2 reads the old f[1].
    f[1] = Wrap32(static_cast<int64_t>(f[1]) - l * 1024);
  }
}

// Downward search of the cosine segment that holds each LSP.
template <class Emit>
void ArccosSearch(const int16_t* lsp, Emit&& emit) {
  // The index carries over from one LSP to the next and never rises again, so the input must be in
  // descending order for each value to get its own segment.
  int ind = 63;
  for (int i = 9; i >= 0; --i) {
    while (kLsfCosineTable[static_cast<size_t>(ind)] < lsp[i]) --ind;  // stops at entry 0 (32767)
    // Zero or negative, since the loop stops at an entry not below the LSP.
    const int32_t diff = static_cast<int32_t>(lsp[i]) - kLsfCosineTable[static_cast<size_t>(ind)];
    emit(i, ind, static_cast<int64_t>(diff) * kLsfArccosSlopeTable[static_cast<size_t>(ind)]);
  }
}

}  // namespace

// Both polynomials in one pass, so their two serial chains overlap. The
// product hi(f) l + ((lo(f) l) >> 15) is ((f with bit 0 cleared) l) >> 16
// exactly: one 64-bit product per step.
void ExpandPolynomialPair(const int16_t* lsp, int32_t* f1, int32_t* f2) {
  auto step = [](int32_t f, int32_t l) {
    return Wrap32(int64_t{4} * ((static_cast<int64_t>(f & ~int32_t{1}) * l) >> 16));
  };
  f1[0] = 16777216;
  f2[0] = 16777216;
  f1[1] = -static_cast<int32_t>(lsp[0]) * 1024;
  f2[1] = -static_cast<int32_t>(lsp[1]) * 1024;
  for (int i = 2; i <= 5; ++i) {
    const int32_t l1 = lsp[2 * (i - 1)], l2 = lsp[1 + 2 * (i - 1)];
    f1[i] = f1[i - 2];
    f2[i] = f2[i - 2];
    for (int j = i; j >= 2; --j) {
      f1[j] = Wrap32(static_cast<int64_t>(f1[j]) - step(f1[j - 1], l1) + f1[j - 2]);
      f2[j] = Wrap32(static_cast<int64_t>(f2[j]) - step(f2[j - 1], l2) + f2[j - 2]);
    }
    f1[1] = Wrap32(static_cast<int64_t>(f1[1]) - l1 * 1024);
    f2[1] = Wrap32(static_cast<int64_t>(f2[1]) - l2 * 1024);
  }
}

template <Level L>
void LspToPolynomialsCoreAt(const int16_t* lsp, int32_t* f1, int32_t* f2) {
  // Both branches must give identical coefficients, so a change to the arithmetic of one belongs
  // in the other too.
  if constexpr (L == Level::Generic) {
    ExpandPolynomial(lsp, 0, f1);
    ExpandPolynomial(lsp, 1, f2);
  } else {
    ExpandPolynomialPair(lsp, f1, f2);
  }
  // Multiplies f1 by 1 + z^-1 and f2 by 1 - z^-1 in place. Going downwards keeps f[i - 1]
  // unmodified until it has been used.
  for (int i = 5; i >= 1; --i) {
    f1[i] = fx::WrapAdd32(f1[i], f1[i - 1]);
    f2[i] = fx::WrapSub32(f2[i], f2[i - 1]);
  }
}

template <Level L>
void PolynomialsToLpcCoreAt(int16_t* a, const int32_t* f1, const int32_t* f2) {
  a[0] = 4096;
  for (int i = 1; i <= 5; ++i) {
    // The sums of i = 1..4 saturate before the rounding term; the fifth sum and
    // every difference wrap (the reference arithmetic of this conversion).
    const int32_t sum = i <= 4 ? fx::Sat32(static_cast<int64_t>(f1[i]) + f2[i]) : fx::WrapAdd32(f1[i], f2[i]);
    // The shift by 13 takes Q24 to Q12 and halves the sum; 4096 rounds to nearest. A sum of
    // 16777216 gives 2048, or 0.5.
    a[i] = fx::Sat16(fx::WrapAdd32(sum, 4096) >> 13);
    // f1 is now symmetric and f2 antisymmetric, so the mirrored coefficient is half the
    // difference.
    a[11 - i] = fx::Sat16(fx::WrapAdd32(fx::WrapSub32(f1[i], f2[i]), 4096) >> 13);
  }
}

template <Level L>
PrimitiveStatus LsfToLspTableAt(const int16_t* slope, int32_t shift, const int16_t* v, int16_t* lsp) {
  const int s = shift < 0 ? 0 : static_cast<int>(shift);
  for (int i = 0; i < 10; ++i) {
    // Entries before the refused one have already been written to lsp.
    if (v[i] < 0) return StatusBadLsf;
    // The high bits pick the segment and the low 8 bits the place within it: 384 gives segment 1,
    // fraction 128. Inputs from 16384 up would pass entry 63, hence the clamp.
    int k = v[i] >> 8;
    if (k > 63) k = 63;
    const int32_t f = v[i] & 0xFF;
    lsp[i] = fx::Low16(kLsfCosineTable[static_cast<size_t>(k)] + fx::Shr32(f * slope[k], s));
  }
  return StatusOk;
}

template <Level L>
PrimitiveStatus LspToLpcAt(const int16_t* lsp, int16_t* a) {
  if (lsp == nullptr || a == nullptr) return StatusNullPointer;
  int32_t f1[6];
  int32_t f2[6];
  LspToPolynomialsCoreAt<L>(lsp, f1, f2);
  PolynomialsToLpcCoreAt<L>(a, f1, f2);
  return StatusOk;
}

template <Level L>
PrimitiveStatus LspToNormalizedFrequencyAt(const int16_t* lsp, int16_t* f) {
  if (lsp == nullptr || f == nullptr) return StatusNullPointer;
  // All ten inputs are read before the output is written, so the two arrays may overlap.
  int16_t out[10];
  // One segment spans 256 units, the scale LsfToLspTableAt splits again; an LSP equal to table
  // entry 10 gives 2560.
  ArccosSearch(lsp, [&](int i, int ind, int64_t prod) { out[i] = fx::Low16(static_cast<int32_t>((ind << 8) + ((prod + 0x800) >> 12))); });
  for (int i = 0; i < 10; ++i) f[i] = out[i];
  return StatusOk;
}

template <Level L>
PrimitiveStatus LspToLsfAt(const int16_t* lsp, int16_t* lsf) {
  if (lsp == nullptr || lsf == nullptr) return StatusNullPointer;
  int16_t out[10];
  ArccosSearch(lsp, [&](int i, int ind, int64_t prod) {
    // omega / pi in Q15. An LSP below the last table entry would reach 32768
    // here: it is limited to 32767 (pi) instead of wrapping to -pi.
    const int16_t g = fx::Sat16(static_cast<int32_t>((ind << 9) + (prod >> 11)));
    // 3217 / 1024 approximates pi, so the result is in radians, Q13: 32767 becomes 25735.
    out[i] = fx::Low16((static_cast<int32_t>(g) * 3217) >> 12);
  });
  for (int i = 0; i < 10; ++i) lsf[i] = out[i];
  return StatusOk;
}

template <Level L>
PrimitiveStatus LsfToLspAt(const int16_t* lsf, int16_t* lsp) {
  if (lsf == nullptr || lsp == nullptr) return StatusNullPointer;
  int16_t x[10];
  // 20861 / 32768 is about 2 / pi, which maps pi in Q13 to the end of the table: 25735 gives
  // 16383, segment 63 with fraction 255. A negative frequency stays negative and is refused by the
  // table step.
  for (int i = 0; i < 10; ++i) x[i] = fx::Low16((static_cast<int32_t>(lsf[i]) * 20861) >> 15);
  return LsfToLspTableAt<L>(kLsfCosineSlopeTable.data(), 12, x, lsp);
}

QORHS_SPEECH_INSTANTIATE(void, LspToPolynomialsCore, (const int16_t*, int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, PolynomialsToLpcCore, (int16_t*, const int32_t*, const int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, LsfToLspTable, (const int16_t*, int32_t, const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, LspToLpc, (const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, LspToNormalizedFrequency, (const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, LspToLsf, (const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, LsfToLsp, (const int16_t*, int16_t*))

PrimitiveStatus LspToLpc(const int16_t* lsp, int16_t* a) { return Dispatch(LspToLpcVariants, lsp, a); }
PrimitiveStatus LspToNormalizedFrequency(const int16_t* lsp, int16_t* f) { return Dispatch(LspToNormalizedFrequencyVariants, lsp, f); }
PrimitiveStatus LspToLsf(const int16_t* lsp, int16_t* lsf) { return Dispatch(LspToLsfVariants, lsp, lsf); }
PrimitiveStatus LsfToLsp(const int16_t* lsf, int16_t* lsp) { return Dispatch(LsfToLspVariants, lsf, lsp); }

}  // namespace qorhs::speech
