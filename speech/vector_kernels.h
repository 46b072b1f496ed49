// Kernels beneath the vector primitives: byte fill/copy/move, the saturating
// and scaled arithmetic cores, extremes, the 64-bit dot product, the scaled
// sum and the shift blocks. Each family is one template over the level; the
// generic instance is the reference formula and every other instance gives
// exactly its results. Kernels check nothing: their callers pass valid
// pointers, count >= 1 and shifts/scales inside the kernel's range.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "speech/cpu.h"
#include "speech/fixed.h"
#include "speech/primitive.h"
#include "speech/simd.h"

namespace qorhs::speech {

// ---------------------------------------------------------------- bytes --

// Non-temporal store decisions of the byte kernels (cacheBytes 0: unknown).
inline bool UseNonTemporalFill(int64_t count, int64_t cacheBytes) {
  // Streaming bypasses the cache, so it is kept for fills at least as large as the cache. An
  // unknown cache size means ordinary stores.
  return count > 524288 && cacheBytes > 0 && count >= cacheBytes;
}
// The smallest streamed copy depends on the level, and half the cache is a second lower bound.
// With a 256 KiB cache, Sse2 streams a copy of 200000 bytes, while Sse3 needs 524288.
template <Level L>
inline bool UseNonTemporalCopy(int64_t count, int64_t cacheBytes) {
  if (cacheBytes <= 0) return false;
  if constexpr (L == Level::Sse2) return count > 131072 && count >= cacheBytes / 2;
  else if constexpr (L == Level::Sse3) return count >= 524288 && count >= cacheBytes / 2;
  else return count >= 1048576 && count >= cacheBytes / 2;
}

#ifdef QORHS_SPEECH_SSE2
// Aligned non-temporal stores over the 16-byte-aligned middle of [dst, dst+count).
inline void StreamFill(unsigned char* d, int64_t count) {
  // _mm_stream_si128 needs a 16-byte-aligned address, so single bytes are written until d + i is
  // aligned.
  int64_t i = 0;
  while (i < count && (reinterpret_cast<uintptr_t>(d + i) & 15u)) d[i++] = 0;
  const __m128i z = _mm_setzero_si128();
  for (; count - i >= 16; i += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), z);
  // Streaming stores are weakly ordered; the fence makes them visible before any store that
  // follows.
  _mm_sfence();
  for (; i < count; ++i) d[i] = 0;
}
// Only the destination is aligned. The source may have any alignment, which is why it is read with
// unaligned loads.
inline void StreamCopy(const unsigned char* s, unsigned char* d, int64_t count) {
  int64_t i = 0;
  while (i < count && (reinterpret_cast<uintptr_t>(d + i) & 15u)) { d[i] = s[i]; ++i; }
  for (; count - i >= 16; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
  _mm_sfence();
  for (; i < count; ++i) d[i] = s[i];
}
#endif

template <Level L>
inline void* ZeroBytesAt(void* dst, int64_t count) {
  auto* d = static_cast<unsigned char*>(dst);
  if (count <= 0) return dst;
  if constexpr (!simd::kVector<L>) {
    // Single bytes up to a 4-byte boundary, then groups of 32, then the tail. Since i carries
    // through all three loops, short counts simply end early.
    int64_t i = 0;
    while (i < count && (reinterpret_cast<uintptr_t>(d + i) & 3u)) d[i++] = 0;
    const uint32_t zero = 0;
    for (; count - i >= 32; i += 32)
      for (int w = 0; w < 8; ++w) std::memcpy(d + i + 4 * w, &zero, 4);
    for (; i < count; ++i) d[i] = 0;
  } else {
#ifdef QORHS_SPEECH_SSE2
    // The plain size test comes first so that small fills never ask for the cache size.
    if (count > 524288 && UseNonTemporalFill(count, LargestCacheSize())) {
      StreamFill(d, count);
      return dst;
    }
#endif
    std::memset(d, 0, static_cast<size_t>(count));
  }
  return dst;
}

// Returns dst, as memcpy does, and does nothing for a count of 0 or less. The ranges must not
// overlap.
template <Level L>
inline void* CopyBytesAt(const void* src, void* dst, int64_t count) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (count <= 0) return dst;
  if constexpr (!simd::kVector<L>) {
    int64_t i = 0;
    while (i < count && (reinterpret_cast<uintptr_t>(d + i) & 3u)) { d[i] = s[i]; ++i; }
    for (; count - i >= 32; i += 32) std::memcpy(d + i, s + i, 32);
    for (; i < count; ++i) d[i] = s[i];
  } else {
#ifdef QORHS_SPEECH_SSE2
    // 131072 is the lowest limit among the levels in UseNonTemporalCopy, so this early test
    // rejects nothing that function would accept. Lowering a limit there means lowering it here.
    if (count > 131072 && UseNonTemporalCopy<L>(count, LargestCacheSize())) {
      StreamCopy(s, d, count);
      return dst;
    }
#endif
    std::memcpy(d, s, static_cast<size_t>(count));
  }
  return dst;
}

// Copy for any overlap (the SIMD levels; the generic MoveVector16 loops itself).
template <Level L>
inline void* MoveBytesAt(const void* src, void* dst, int64_t count) {
  if (count > 0 && src != dst) std::memmove(dst, src, static_cast<size_t>(count));
  return dst;
}

// ------------------------------------------------------------ arithmetic --

template <Level L>
inline void AddSatCoreAt(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n) {
  // The scalar lambda handles one sample and the block lambda eight. Both read index i before
  // writing it, so dst may be one of the sources.
  auto scalar = [&](int32_t i) { dst[i] = plat::fx::SatAdd16(a[i], b[i]); };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    simd::Elementwise16(dst, n, 23, 16, scalar, [&](int32_t i) {
      simd::Store(dst + i, _mm_adds_epi16(simd::Load(a + i), simd::Load(b + i)));
    });
    return;
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}

// dst = sat16(src2 - src1)
template <Level L>
inline void SubtractSatCoreAt(const int16_t* src1, const int16_t* src2, int16_t* dst, int32_t n) {
  // Subtraction does not commute: src2 stands first here and in the SIMD form, and the two must
  // stay in step.
  auto scalar = [&](int32_t i) { dst[i] = plat::fx::SatSub16(src2[i], src1[i]); };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    simd::Elementwise16(dst, n, 23, 16, scalar, [&](int32_t i) {
      simd::Store(dst + i, _mm_subs_epi16(simd::Load(src2 + i), simd::Load(src1 + i)));
    });
    return;
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}

// srcDst = sat16(srcDst - src)
template <Level L>
inline void SubtractInPlaceSatCoreAt(const int16_t* src, int16_t* srcDst, int32_t n) {
  // srcDst is passed as the second source, the one subtracted from, and again as the destination.
  SubtractSatCoreAt<L>(src, srcDst, srcDst, n);
}

// srcDst = sat16(src + srcDst)
template <Level L>
inline void AddInPlaceSatCoreAt(const int16_t* src, int16_t* srcDst, int32_t n) {
  AddSatCoreAt<L>(src, srcDst, srcDst, n);
}

template <Level L>
inline void AddConstantCoreAt(int32_t value, int16_t* srcDst, int32_t n) {
  // The same 16-bit constant serves both routes, so the upper half of value cannot affect either
  // one.
  const int16_t c = fx::ArgLow16(value);
  auto scalar = [&](int32_t i) { srcDst[i] = plat::fx::SatAdd16(srcDst[i], c); };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    const __m128i vc = _mm_set1_epi16(c);
    simd::Elementwise16(srcDst, n, 23, 16, scalar, [&](int32_t i) {
      simd::Store(srcDst + i, _mm_adds_epi16(simd::Load(srcDst + i), vc));
    });
    return;
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}

// srcDst = 32767, -32768 or 0 by the sign of src + srcDst.
template <Level L>
inline void AddScaledSignCoreAt(const int16_t* src, int16_t* srcDst, int32_t n) {
  auto scalar = [&](int32_t i) {
    const int32_t t = static_cast<int32_t>(src[i]) + srcDst[i];
    srcDst[i] = static_cast<int16_t>(t > 0 ? 32767 : (t < 0 ? -32768 : 0));
  };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    const __m128i zero = _mm_setzero_si128();
    simd::Elementwise16(srcDst, n, 23, 16, scalar, [&](int32_t i) {
      // Saturating the 16-bit sum changes its size but never its sign, and only the sign matters
      // here.
      const __m128i s = _mm_adds_epi16(simd::Load(src + i), simd::Load(srcDst + i));
      // The saturated sum in the upper half of a 32-bit lane, packed back with saturation.
      const __m128i lo = _mm_unpacklo_epi16(zero, s), hi = _mm_unpackhi_epi16(zero, s);
      // A sum of 1 becomes 65536 in its lane and packs to 32767; -1 becomes -65536 and packs to
      // -32768; 0 stays 0.
      simd::Store(srcDst + i, _mm_packs_epi32(lo, hi));
    });
    return;
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}

// srcDst = sat16((src + srcDst) * 2^k), k = 1..15.
template <Level L>
inline void AddScaledShiftLeftCoreAt(const int16_t* src, int16_t* srcDst, int32_t n, int32_t k) {
  auto scalar = [&](int32_t i) {
    // The product is formed in 64 bits because 65534 * 2^15 reaches about 2^31 and would leave no
    // margin in 32 bits.
    const int64_t t = static_cast<int64_t>(static_cast<int32_t>(src[i]) + srcDst[i]) * (int64_t{1} << k);
    srcDst[i] = fx::Sat16(t);
  };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    const __m128i cnt = _mm_cvtsi32_si128(k);
    simd::Elementwise16(srcDst, n, 23, 16, scalar, [&](int32_t i) {
      // Clamping the sum early is harmless because k is at least 1: a true sum of 40000 becomes
      // 32767, doubles to 65534 and packs to 32767 all the same.
      const __m128i s = _mm_adds_epi16(simd::Load(src + i), simd::Load(srcDst + i));
      // The widest lane is -32768 * 2^15 = -2^30, so the 32-bit shift cannot overflow and the pack
      // does the final clamp.
      const __m128i lo = _mm_sll_epi32(simd::WidenLo(s), cnt), hi = _mm_sll_epi32(simd::WidenHi(s), cnt);
      simd::Store(srcDst + i, _mm_packs_epi32(lo, hi));
    });
    return;
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}

// srcDst = (src + srcDst) rounded half to even by 2^scale, scale = 1..16.
template <Level L>
inline void AddScaledRoundCoreAt(const int16_t* src, int16_t* srcDst, int32_t n, int32_t scale) {
  auto scalar = [&](int32_t i) {
    // The sum needs 17 bits. Even halved it lies in [-32768, 32767], so the cast after rounding
    // loses nothing.
    const int32_t t = static_cast<int32_t>(src[i]) + srcDst[i];
    srcDst[i] = static_cast<int16_t>(fx::RoundHalfEven64(t, scale));
  };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    const __m128i cnt = _mm_cvtsi32_si128(scale);
    // The bias is one less than half the divisor, so an exact tie rounds up only when the extra
    // bit in part is added.
    const __m128i bias = _mm_set1_epi32((1 << (scale - 1)) - 1);
    const __m128i one = _mm_set1_epi32(1);
    auto part = [&](__m128i t) {
      // This is the lowest bit that survives the shift, set when the truncated quotient is odd. At
      // scale 1, t = 5 has bit 0 and gives 5 >> 1 = 2, while t = 7 has bit 1 and gives 8 >> 1 = 4.
      const __m128i bit = _mm_and_si128(_mm_srl_epi32(t, cnt), one);
      return _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(t, bias), bit), cnt);
    };
    simd::Elementwise16(srcDst, n, 15, 8, scalar, [&](int32_t i) {
      const __m128i a = simd::Load(src + i), b = simd::Load(srcDst + i);
      // Both operands are widened before the addition, because a 16-bit sum could wrap or clamp
      // before the division.
      const __m128i lo = part(_mm_add_epi32(simd::WidenLo(a), simd::WidenLo(b)));
      const __m128i hi = part(_mm_add_epi32(simd::WidenHi(a), simd::WidenHi(b)));
      simd::Store(srcDst + i, _mm_packs_epi32(lo, hi));
    });
    return;
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}

// srcDst = (src + srcDst) halved, ties to even.
template <Level L>
inline void AddScaledHalfCoreAt(const int16_t* src, int16_t* srcDst, int32_t n) {
  AddScaledRoundCoreAt<L>(src, srcDst, n, 1);
}

// dst = |src|, -32768 giving 32767; src may be dst.
template <Level L>
inline void AbsVectorCoreAt(const int16_t* src, int16_t* dst, int32_t n) {
  auto scalar = [&](int32_t i) { dst[i] = plat::fx::SatAbs16(src[i]); };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    simd::Elementwise16(dst, n, 16, 16, scalar, [&](int32_t i) {
      const __m128i x = simd::Load(src + i);
      // The mask is all ones for negative samples and 0 for the rest.
      const __m128i m = _mm_srai_epi16(x, 15);
      // For -5 the xor gives 4 and subtracting -1 gives 5. For -32768 the xor gives 32767, and the
      // saturating subtraction holds it there.
      simd::Store(dst + i, _mm_subs_epi16(_mm_xor_si128(x, m), m));
    });
    return;
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}

// One body serves both extremes, with kMin choosing the comparison at compile time. n must be at
// least 1, since src[0] seeds the result.
template <Level L, bool kMin>
inline int16_t ExtremeAt(const int16_t* src, int32_t n) {
  int16_t best = src[0];
  int32_t i = 1;
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    if (n >= 8) {
      __m128i acc = simd::Load(src);
      // Whole registers only. With n = 19 the loop covers samples 0 to 15, and the reload below
      // covers 11 to 18; seeing a sample twice cannot change an extreme.
      for (i = 8; n - i >= 8; i += 8)
        acc = kMin ? _mm_min_epi16(acc, simd::Load(src + i)) : _mm_max_epi16(acc, simd::Load(src + i));
      // The last 8 elements again (overlapping what was seen).
      acc = kMin ? _mm_min_epi16(acc, simd::Load(src + n - 8)) : _mm_max_epi16(acc, simd::Load(src + n - 8));
      alignas(16) int16_t lanes[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
      best = lanes[0];
      // Reduces the eight lane results to one value; no scalar tail is needed after the reload.
      for (int k = 1; k < 8; ++k) best = kMin ? (lanes[k] < best ? lanes[k] : best) : (lanes[k] > best ? lanes[k] : best);
      return best;
    }
#endif
  }
  // Generic scans everything here from index 1, and the SIMD levels come here only for fewer than
  // 8 samples.
  for (; i < n; ++i) best = kMin ? (src[i] < best ? src[i] : best) : (src[i] > best ? src[i] : best);
  return best;
}
template <Level L>
inline void MinimumCoreAt(const int16_t* src, int32_t n, int16_t* result) { *result = ExtremeAt<L, true>(src, n); }
template <Level L>
inline void MaximumCoreAt(const int16_t* src, int32_t n, int16_t* result) { *result = ExtremeAt<L, false>(src, n); }

// Exact 64-bit sum of src1[i] * src2[i]; count <= 0 gives 0.
template <Level L>
inline void DotProduct64At(const int16_t* a, const int16_t* b, int32_t n, int64_t* result) {
  int64_t sum = 0;
  int32_t i = 0;
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    // Pair sums of the multiply-add lie in [-2^31 + 2^16, 2^31]; only 2^31
    // does not fit, so 1 is taken off every pair sum (then all fit), the
    // lanes are sign-extended to 64 bits and the ones are added back.
    const __m128i one = _mm_set1_epi32(1);
    int64_t biased = 0;
    for (; n - i >= 8; i += 8) {
      // Four samples of -32768 make a pair sum of 2^31, which the multiply-add wraps to -2^31.
      // Taking 1 off wraps it back to 2^31 - 1, the correct biased value.
      const __m128i p = _mm_sub_epi32(_mm_madd_epi16(simd::Load(a + i), simd::Load(b + i)), one);
      // Each register holds four pair sums, so four ones are restored per step.
      biased += simd::SumLanes64(p) + 4;
    }
    sum = biased;
#endif
  }
  // Finishes the last 0 to 7 products at the SIMD levels, or computes all of them for Generic. A
  // single product fits 32 bits, as its largest magnitude is 2^30.
  for (; i < n; ++i) sum += static_cast<int32_t>(a[i]) * b[i];
  *result = sum;
}

// ----------------------------------------------------------- scaled sum --

// Exact sum of n >= 1 samples, as a double (the total stays below 2^47).
template <Level L>
inline double SumInt16BlocksAt(const int16_t* x, int32_t n) {
  // Doubles hold integers exactly up to 2^53, so adding the run totals loses nothing.
  double acc0 = 0, acc1 = 0;
  int32_t i = 0;
  while (i < n) {
    const int32_t run = (n - i) > 65536 ? 65536 : (n - i);
    int32_t lane0 = 0, lane1 = 0;  // at most 32768 samples each: no overflow
    int32_t k = 0;
    for (; k + 1 < run; k += 2) { lane0 += x[i + k]; lane1 += x[i + k + 1]; }
    // Only the final run can have an odd length, because full runs hold 65536 samples; its last
    // sample joins lane0.
    if (k < run) lane0 += x[i + k];
    acc0 += static_cast<double>(lane0);
    acc1 += static_cast<double>(lane1);
    i += run;
  }
  return acc0 + acc1;
}

// sat32 of v * 2^-s rounded to nearest, ties to even. The rounding is done
// explicitly, so the result does not depend on the floating-point mode.
template <Level L>
inline int32_t SumInt16TailAt(double v, int32_t s) {
  // Halving is exact here, and from 64 steps on the value is far below one half, so it is set to
  // 0. Doubling stops at 64 steps because any nonzero sum has passed the 32-bit range by then; the
  // 64-bit negation covers INT32_MIN.
  if (s > 0) { for (int32_t k = 0; k < s && k < 64; ++k) v *= 0.5; if (s >= 64) v = 0; }
  else if (s < 0) { for (int32_t k = 0; k < -static_cast<int64_t>(s) && k < 64; ++k) v *= 2.0; }
  // Both limits are tested before the cast, since converting an out-of-range double to int32_t is
  // undefined.
  if (v >= 2147483647.0) return plat::fx::kMax32;
  if (v <= -2147483648.0) return plat::fx::kMin32;
  // After floor, d lies in [0, 1) for negative values too: -2.5 gives f = -3 and d = 0.5.
  double f = std::floor(v);
  const double d = v - f;
  // A tie moves up only from an odd floor, so 2.5 stays 2, 3.5 becomes 4 and -2.5 becomes -2.
  if (d > 0.5 || (d == 0.5 && std::fmod(f, 2.0) != 0.0)) f += 1.0;
  if (f > 2147483647.0) return plat::fx::kMax32;
  return static_cast<int32_t>(f);
}

// Scaling is a separate step after the whole sum, so rounding happens once and not per run.
template <Level L>
inline int32_t SumInt16CoreAt(const int16_t* x, int32_t n, int32_t s) {
  return SumInt16TailAt<L>(SumInt16BlocksAt<L>(x, n), s);
}

// ---------------------------------------------------------- shift blocks --

template <Level L>
inline void ShiftLeftBlocksAt(const int16_t* src, int32_t shift, int16_t* dst, int32_t n) {
  // Works in 32 bits and keeps the low half, so overflow wraps as in the 16-bit SIMD shift: 16385
  // shifted by 2 is 65540, stored as 4.
  auto scalar = [&](int32_t i) { dst[i] = fx::Low16(fx::WrapShl32(src[i], shift)); };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    const __m128i cnt = _mm_cvtsi32_si128(shift);
    simd::Elementwise16(dst, n, 8, 8, scalar,
                        [&](int32_t i) { simd::Store(dst + i, _mm_sll_epi16(simd::Load(src + i), cnt)); });
    return;
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}
// src may equal dst, as the in-place form below relies on. The count must already be clamped to 15
// or less.
template <Level L>
inline void ShiftRightBlocksAt(const int16_t* src, int32_t shift, int16_t* dst, int32_t n) {
  auto scalar = [&](int32_t i) { dst[i] = static_cast<int16_t>(src[i] >> shift); };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    // One count register serves every lane, so the shift is the same for all samples.
    const __m128i cnt = _mm_cvtsi32_si128(shift);
    simd::Elementwise16(dst, n, 8, 8, scalar,
                        [&](int32_t i) { simd::Store(dst + i, _mm_sra_epi16(simd::Load(src + i), cnt)); });
    return;
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}
// Reuses the two-array kernel with the same pointer twice; each sample depends only on its own
// index.
template <Level L>
inline void ShiftLeftInPlaceBlocksAt(int32_t shift, int16_t* srcDst, int32_t n) {
  ShiftLeftBlocksAt<L>(srcDst, shift, srcDst, n);
}
template <Level L>
inline void ShiftRightInPlaceBlocksAt(int32_t shift, int16_t* srcDst, int32_t n) {
  ShiftRightBlocksAt<L>(srcDst, shift, srcDst, n);
}
// In-place arithmetic right shift of 32-bit words, shift 1..31.
template <Level L>
inline void ShiftRightInPlace32BlocksAt(int32_t shift, int32_t* v, int32_t n) {
  int32_t i = 0;
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    const __m128i cnt = _mm_cvtsi32_si128(shift);
    // Handles four words at a time without an alignment step, leaving at most three for the loop
    // below.
    for (; n - i >= 4; i += 4) simd::Store32(v + i, _mm_sra_epi32(simd::Load32(v + i), cnt));
#endif
  }
  // Generic starts here with i = 0, so this loop then does all the work.
  for (; i < n; ++i) v[i] = v[i] >> shift;
}

}  // namespace qorhs::speech
