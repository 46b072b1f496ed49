// Backward-filtered target and track correlation matrix of a subframe.
#include "speech/codebook_corr.h"

#include <cstdint>

#include "speech/fixed.h"
#include "speech/simd.h"
#include "speech/vector.h"

namespace qorhs::speech {
namespace {

constexpr bool IsGenericLevel(Level L) { return L == Level::Generic; }

// Exact 16x16 product as a pattern for modulo-2^32 sums.
inline uint32_t Product(int16_t a, int16_t b) { return static_cast<uint32_t>(static_cast<int32_t>(a) * b); }

// sum b[j] a[j], j < len, modulo 2^32. The SSE2 form adds pairs of products
// with a 16-bit multiply-add, whose one wrapping case ((-32768)^2 twice gives
// -2^31) is the same number modulo 2^32, so every level gives the same sum.
template <Level L>
inline uint32_t DotWrap(const int16_t* b, const int16_t* a, int32_t len) {
  uint32_t s = 0;
  int32_t j = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    if (len >= 8) {
      __m128i acc = _mm_setzero_si128();
      for (; j + 8 <= len; j += 8) {
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(vb, va));
      }
      acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
      acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
      s = static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
    }
  }
#endif
  for (; j < len; ++j) s += Product(b[j], a[j]);
  return s;
}

// y = 2 * sum x[k + i] h[i], i < n - k, modulo 2^32.
template <Level L>
inline int32_t DoubledCorrelation(const int16_t* h, const int16_t* x, int32_t n, int32_t k) {
  return static_cast<int32_t>(DotWrap<L>(x + k, h, n - k) << 1);
}

// Magnitude of a 32-bit value as unsigned: |-2^31| is 2^31. Counting that
// value as the largest magnitude keeps every narrowed output in -8192..8191.
inline uint32_t Magnitude(int32_t y) { return y < 0 ? 0u - static_cast<uint32_t>(y) : static_cast<uint32_t>(y); }

// Right shift that brings the largest magnitude m to 13 significant bits:
// 18 - min(norm(m), 16); 18 for m = 0 and 18 for m = 2^31.
inline int32_t NarrowingShift(uint32_t m) {
  if (m == 0 || m >= 0x80000000u) return 18;
  int32_t s = fx::Norm32(static_cast<int32_t>(m));
  if (s > 16) s = 16;
  return 18 - s;
}

// Running-sum construction of the track correlation matrix from sample(k):
// for every lag d one running sum of h[m] h[m + d], m = 0, 1, ..., whose
// prefix ending at m = 39 - max(p, q) is the entry of every pair (p, q) at
// distance d. Each product is formed once.
// The vector form keeps the running sums of all lags side by side: after
// term m, sums[m][d] holds the prefix of lag d ending at m (lanes with
// m + d >= 40 multiply zero padding and are never read). The entries are
// then gathered through one index table.
struct TrackCorrelationIndex {
  uint16_t diagonal[kCodebookPositions];
  uint16_t blocks[9][64];
};
constexpr TrackCorrelationIndex MakeTrackCorrelationIndex() {
  TrackCorrelationIndex t{};
  for (int32_t p = 0; p < kCodebookPositions; ++p)
    t.diagonal[8 * (p % 5) + p / 5] = static_cast<uint16_t>((kCodebookPositions - 1 - p) * kCodebookPositions);
  for (int32_t b = 0; b < 9; ++b)
    for (int32_t i = 0; i < 8; ++i)
      for (int32_t j = 0; j < 8; ++j) {
        const int32_t p = 5 * i + kTrackPairs[b][0], q = 5 * j + kTrackPairs[b][1];
        const int32_t lag = p > q ? p - q : q - p, last = kCodebookPositions - 1 - (p > q ? p : q);
        t.blocks[b][8 * i + j] = static_cast<uint16_t>(last * kCodebookPositions + lag);
      }
  return t;
}
inline constexpr TrackCorrelationIndex kTrackCorrelationIndex = MakeTrackCorrelationIndex();

#ifdef QORHS_SPEECH_SSE2
template <class Sample>
void BuildTrackCorrelationsVector(Sample sample, int32_t* rrLow, int32_t* rrHigh) {
  alignas(16) int16_t v[kCodebookPositions + 8] = {};
  for (int32_t k = 0; k < kCodebookPositions; ++k) v[k] = sample(k);
  alignas(16) int32_t sums[kCodebookPositions][kCodebookPositions];
  __m128i acc[10];
  for (auto& a : acc) a = _mm_setzero_si128();
  for (int32_t m = 0; m < kCodebookPositions; ++m) {
    const __m128i vm = _mm_set1_epi16(v[m]);
    const int32_t blocks = (kCodebookPositions - m + 7) / 8;  // lags 0 .. 39 - m
    for (int32_t k = 0; k < blocks; ++k) {
      __m128i lo, hi;
      simd::Products32(vm, simd::Load(v + m + 8 * k), lo, hi);
      acc[2 * k] = _mm_add_epi32(acc[2 * k], lo);
      acc[2 * k + 1] = _mm_add_epi32(acc[2 * k + 1], hi);
      _mm_store_si128(reinterpret_cast<__m128i*>(&sums[m][8 * k]), acc[2 * k]);
      _mm_store_si128(reinterpret_cast<__m128i*>(&sums[m][8 * k + 4]), acc[2 * k + 1]);
    }
  }
  const int32_t* flat = &sums[0][0];
  for (int32_t p = 0; p < kCodebookPositions; ++p) rrLow[p] = flat[kTrackCorrelationIndex.diagonal[p]];
  for (int32_t b = 0; b < 9; ++b) {
    int32_t* block = b < 4 ? rrLow + 40 + 64 * b : rrHigh + 64 * (b - 4);
    const uint16_t* index = kTrackCorrelationIndex.blocks[b];
    for (int32_t e = 0; e < 64; ++e) block[e] = flat[index[e]];
  }
}
#endif

template <class Sample>
void BuildTrackCorrelations(Sample sample, int32_t* rrLow, int32_t* rrHigh) {
  int16_t v[kCodebookPositions];
  for (int32_t k = 0; k < kCodebookPositions; ++k) v[k] = sample(k);
  uint32_t prefix[kCodebookPositions][kCodebookPositions];  // [lag][last term]
  for (int32_t d = 0; d < kCodebookPositions; ++d) {
    uint32_t s = 0;
    for (int32_t m = 0; m + d < kCodebookPositions; ++m) {
      s += Product(v[m], v[m + d]);
      prefix[d][m] = s;
    }
  }
  for (int32_t p = 0; p < kCodebookPositions; ++p) rrLow[8 * (p % 5) + p / 5] = static_cast<int32_t>(prefix[0][kCodebookPositions - 1 - p]);
  // Blocks 0..3 go through rrLow, blocks 4..8 through rrHigh (rr + 296), as
  // the processor-level cores address them.
  for (int32_t b = 0; b < 9; ++b) {
    const int32_t ta = kTrackPairs[b][0], tb = kTrackPairs[b][1];
    int32_t* block = b < 4 ? rrLow + 40 + 64 * b : rrHigh + 64 * (b - 4);
    for (int32_t i = 0; i < 8; ++i) {
      for (int32_t j = 0; j < 8; ++j) {
        const int32_t p = 5 * i + ta, q = 5 * j + tb;
        const int32_t lag = p > q ? p - q : q - p, last = kCodebookPositions - 1 - (p > q ? p : q);
        block[8 * i + j] = static_cast<int32_t>(prefix[lag][last]);
      }
    }
  }
}

}  // namespace

// --- Narrowing and correlation kernels ----------------------------------------

template <Level L>
PrimitiveStatus CrossCorrelateShift32At(const int16_t* a, const int16_t* b, int32_t n, int32_t* out, int32_t shift) {
  if (a == nullptr || b == nullptr || out == nullptr) return StatusNullPointer;
  if (n <= 0) return StatusBadSize;
  auto put = [&](int32_t i, int32_t v) {
    // Counts beyond 31 act as the processor-level sub-kernels do: a left
    // shift of 32 or more gives 0, a right shift acts as 31.
    if (shift < 0) out[i] = shift <= -32 ? 0 : fx::WrapShl32(v, -shift);
    else out[i] = fx::Shr32(v, shift);
  };
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    constexpr int32_t kMax = 160;
    if (n <= kMax) {
      // Copies padded with zeros: every dot product runs in whole blocks of
      // eight, the padding adding products of zero.
      alignas(16) int16_t pa[kMax + 16], pb[kMax + 16];
      int32_t c = 0;
      for (; n - c >= 8; c += 8) {
        simd::Store(pa + c, simd::Load(a + c));
        simd::Store(pb + c, simd::Load(b + c));
      }
      for (; c < n; ++c) {
        pa[c] = a[c];
        pb[c] = b[c];
      }
      for (int32_t z = n; z < n + 16; z += 8) {
        simd::Store(pa + z, _mm_setzero_si128());
        simd::Store(pb + z, _mm_setzero_si128());
      }
      // The output shift on four lanes: a left shift of 32 or more gives 0,
      // a right shift of 31 or more the sign, as put does.
      const __m128i count = _mm_cvtsi32_si128(shift < 0 ? (shift <= -32 ? 32 : -shift) : shift);
      // Four outputs at once: output i + k runs the blocks of output i, its
      // extra terms reading the zeros past pb[n - 1]; the four sums are then
      // reduced together.
      int32_t i = 0;
      for (; n - i >= 4; i += 4) {
        __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        for (int32_t j = 0; j < n - i; j += 8) {
          const __m128i va = _mm_load_si128(reinterpret_cast<const __m128i*>(pa + j));
          for (int32_t k = 0; k < 4; ++k) acc[k] = _mm_add_epi32(acc[k], _mm_madd_epi16(simd::Load(pb + i + k + j), va));
        }
        const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(acc[0], acc[1]), _mm_unpackhi_epi32(acc[0], acc[1]));
        const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(acc[2], acc[3]), _mm_unpackhi_epi32(acc[2], acc[3]));
        const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
        simd::Store32(out + i, shift < 0 ? _mm_sll_epi32(sums, count) : _mm_sra_epi32(sums, count));
      }
      for (; i < n; ++i) {
        __m128i acc = _mm_setzero_si128();
        for (int32_t j = 0; j < n - i; j += 8)
          acc = _mm_add_epi32(acc, _mm_madd_epi16(simd::Load(pb + i + j), _mm_load_si128(reinterpret_cast<const __m128i*>(pa + j))));
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
        put(i, _mm_cvtsi128_si32(acc));
      }
      return StatusOk;
    }
  }
#endif
  for (int32_t i = 0; i < n; ++i) put(i, static_cast<int32_t>(DotWrap<L>(b + i, a, n - i)));
  return StatusOk;
}

template <Level L>
void RoundShiftToInt16SatAt(const int32_t* src, int16_t* dst, int32_t n, int32_t shift) {
  for (int32_t i = 0; i < n; ++i) {
    int32_t v;
    if (shift <= 0) {
      v = shift <= -32 ? 0 : fx::WrapShl32(src[i], -shift);
    } else {
      const int32_t s = shift > 31 ? 31 : shift;
      v = fx::WrapAdd32(src[i], static_cast<int32_t>(uint32_t{1} << (s - 1))) >> s;
    }
    dst[i] = fx::Sat16(v);
  }
}

namespace {
// Sat16(src >> shift) for shift >= 0 (32 or more: the sign), eight at a time
// at the processor levels: arithmetic shift, then the saturating pack.
template <Level L>
void ShiftSaturateBlocks(const int32_t* src, int16_t* dst, int32_t count, int32_t shift) {
  int32_t i = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    const __m128i c = _mm_cvtsi32_si128(shift);
    for (; count - i >= 8; i += 8)
      simd::Store(dst + i, _mm_packs_epi32(_mm_sra_epi32(simd::Load32(src + i), c), _mm_sra_epi32(simd::Load32(src + i + 4), c)));
  }
#endif
  for (; i < count; ++i) dst[i] = fx::Sat16(fx::Shr32(src[i], shift));
}

// What NarrowingShift needs of y[0..len-1]: the generic body takes the largest
// magnitude; the processor levels OR the magnitudes together, which has the
// same highest bit, so the same shift follows.
template <Level L>
uint32_t MagnitudeBits(const int32_t* y, int32_t len) {
  uint32_t m = 0;
  int32_t j = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    __m128i acc = _mm_setzero_si128();
    for (; len - j >= 4; j += 4) {
      const __m128i v = simd::Load32(y + j), sign = _mm_srai_epi32(v, 31);
      acc = _mm_or_si128(acc, _mm_sub_epi32(_mm_xor_si128(v, sign), sign));
    }
    acc = _mm_or_si128(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_or_si128(acc, _mm_shuffle_epi32(acc, 0xB1));
    m = static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
    for (; j < len; ++j) m |= Magnitude(y[j]);
    return m;
  }
#endif
  for (; j < len; ++j) {
    const uint32_t a = Magnitude(y[j]);
    if (a > m) m = a;
  }
  return m;
}
}  // namespace

template <Level L>
void ShiftSaturateInt32ToInt16CoreAt(const int32_t* src, int16_t* dst, int32_t count, int32_t shift) {
  // Shifts of 32 or more leave only the sign (0 or -1).
  if (shift >= 0) {
    ShiftSaturateBlocks<L>(src, dst, count, shift);
    return;
  }
  for (int32_t i = 0; i < count; ++i) dst[i] = fx::Sat16(fx::Shr32(src[i], shift));
}

template <Level L>
void ShiftSaturateInt32ToInt16At(const int32_t* src, int16_t* dst, int32_t n, int32_t shift) {
  if (n <= 0 || shift < 0) return;
  ShiftSaturateBlocks<L>(src, dst, n, shift);
}

// --- Backward filtering -----------------------------------------------------

template <Level L>
void CorrelateTargetWithImpulseUpTo60At(const int16_t* h, const int16_t* x, int16_t* d, int32_t len) {
  int32_t y[60];
  CrossCorrelateShift32At<L>(h, x, len, y, -1);
  ShiftSaturateInt32ToInt16At<L>(y, d, len, NarrowingShift(MagnitudeBits<L>(y, len)));
}

template <Level L>
void CorrelateTargetWithImpulseUpTo80At(const int16_t* h, const int16_t* x, int16_t* d, int32_t len, int32_t* scratch) {
  CrossCorrelateShift32At<L>(h, x, len, scratch, -1);
  ShiftSaturateInt32ToInt16At<L>(scratch, d, len, NarrowingShift(MagnitudeBits<L>(scratch, len)));
}

template <Level L>
void CorrelateTargetWithImpulseCoreAt(const int16_t* h, const int16_t* x, int16_t* d, int32_t n, int32_t* headroom) {
  if constexpr (L == Level::Sse41 || L == Level::Avx) {
    if (n <= 80) {
      alignas(16) int32_t scratch[kUpTo80ScratchWords];
      CorrelateTargetWithImpulseUpTo80At<L>(h, x, d, n, scratch);
      return;
    }
  } else if constexpr (!IsGenericLevel(L)) {
    if (n <= 60) {
      CorrelateTargetWithImpulseUpTo60At<L>(h, x, d, n);
      return;
    }
  }
  if (n <= 160) {
    // One pass of dot products kept aside: the largest magnitude, then the
    // outputs from the kept values.
    int32_t y[160];
    uint32_t m = 0;
    for (int32_t k = 0; k < n; ++k) {
      y[k] = DoubledCorrelation<L>(h, x, n, k);
      const uint32_t a = Magnitude(y[k]);
      if (a > m) m = a;
    }
    const int32_t r = NarrowingShift(m);
    for (int32_t k = 0; k < n; ++k) d[k] = fx::Low16(y[k] >> r);
    *headroom = r;
    return;
  }
  // Two passes of dot products: the largest magnitude, then the outputs.
  uint32_t m = 0;
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t a = Magnitude(DoubledCorrelation<L>(h, x, n, k));
    if (a > m) m = a;
  }
  const int32_t r = NarrowingShift(m);
  for (int32_t k = 0; k < n; ++k) d[k] = fx::Low16(DoubledCorrelation<L>(h, x, n, k) >> r);
  *headroom = r;
}

template <Level L>
PrimitiveStatus CorrelateTargetWithImpulseAt(const int16_t* h, const int16_t* x, int32_t n, int16_t* d) {
  if (h == nullptr || x == nullptr || d == nullptr) return StatusNullPointer;
  if (n < 1) return StatusBadSize;
  int32_t headroom = 2;
  CorrelateTargetWithImpulseCoreAt<L>(h, x, d, n, &headroom);
  return StatusOk;
}

// --- Track correlation matrix -------------------------------------------------

template <Level L>
void ImpulseCorrelationMatrixCoreAt(const int16_t* h, int32_t* rr) {
  BuildTrackCorrelations([h](int32_t k) { return h[k]; }, rr, rr + 296);
}

template <Level L>
void ImpulseCorrelationMatrixWideCoreAt(const int16_t* h, int32_t* work, int32_t* rr, int32_t* rr2) {
  // Widened samples: the 16-bit pattern in the low half, 0 in the high half.
  for (int32_t k = 0; k < kCodebookPositions; ++k) work[k] = static_cast<int32_t>(static_cast<uint16_t>(h[k]));
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    BuildTrackCorrelationsVector([work](int32_t k) { return fx::Low16(work[k]); }, rr, rr2);
    return;
  }
#endif
  BuildTrackCorrelations([work](int32_t k) { return fx::Low16(work[k]); }, rr, rr2);
}

template <Level L>
void ImpulseCorrelationMatrixKernelAt(const int16_t* h, int32_t* rr) {
  if constexpr (IsGenericLevel(L)) {
    ImpulseCorrelationMatrixCoreAt<L>(h, rr);
  } else {
    alignas(32) int32_t work[kCodebookPositions];
    ImpulseCorrelationMatrixWideCoreAt<L>(h, work, rr, rr + 296);
  }
}

template <Level L>
PrimitiveStatus ImpulseCorrelationMatrixAt(const int16_t* h, int32_t* rr) {
  if (h == nullptr || rr == nullptr) return StatusNullPointer;
  int32_t energy = 0;
  DotProductScaledAt<L>(h, h, kCodebookPositions, &energy, 0);
  const int32_t e = energy >> 15;
  alignas(32) int16_t scaled[kCodebookPositions];
  if (e <= 0) {
    ZeroVector16At<L>(scaled, kCodebookPositions);
  } else if (e > 32000) {
    ShiftRightVector16At<L>(h, 1, scaled, kCodebookPositions);
  } else {
    // Half the normalisation of the doubled energy keeps every sample in 16 bits.
    const int32_t k = (fx::Norm32(energy) - 1) >> 1;
    ShiftLeftVector16At<L>(h, k, scaled, kCodebookPositions);
  }
  ImpulseCorrelationMatrixKernelAt<L>(scaled, rr);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, CrossCorrelateShift32, (const int16_t*, const int16_t*, int32_t, int32_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, RoundShiftToInt16Sat, (const int32_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, ShiftSaturateInt32ToInt16Core, (const int32_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, ShiftSaturateInt32ToInt16, (const int32_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, CorrelateTargetWithImpulseUpTo60, (const int16_t*, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, CorrelateTargetWithImpulseUpTo80, (const int16_t*, const int16_t*, int16_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, CorrelateTargetWithImpulseCore, (const int16_t*, const int16_t*, int16_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, CorrelateTargetWithImpulse, (const int16_t*, const int16_t*, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, ImpulseCorrelationMatrixCore, (const int16_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, ImpulseCorrelationMatrixWideCore, (const int16_t*, int32_t*, int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, ImpulseCorrelationMatrixKernel, (const int16_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ImpulseCorrelationMatrix, (const int16_t*, int32_t*))

PrimitiveStatus CorrelateTargetWithImpulse(const int16_t* h, const int16_t* x, int32_t n, int16_t* d) {
  return Dispatch(CorrelateTargetWithImpulseVariants, h, x, n, d);
}
PrimitiveStatus ImpulseCorrelationMatrix(const int16_t* h, int32_t* rr) { return Dispatch(ImpulseCorrelationMatrixVariants, h, rr); }

}  // namespace qorhs::speech
