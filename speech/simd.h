// Block runners shared by the processor-level bodies. A SIMD path exists only
// where the differential tests show it equal to the scalar formula; every
// level may also run the scalar formula alone. The SIMD paths use SSE2 only,
// which every x86-64 processor has, so each level's body is safe to run on
// any machine the program runs on (the level decides speed, never results).
#pragma once
#include <cstdint>

#include "speech/primitive.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define QORHS_SPEECH_SSE2 1
#endif

namespace qorhs::speech::simd {

template <Level L>
inline constexpr bool kVector =
#ifdef QORHS_SPEECH_SSE2
    L != Level::Generic;
#else
    false;
#endif

// Elements to the next 16-byte boundary of p (0..7 for 16-bit elements).
inline int32_t LeadToAlign16(const void* p, int32_t elementSize) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p) & 15u;
  return a == 0 ? 0 : static_cast<int32_t>((16u - a) / static_cast<uintptr_t>(elementSize));
}

// Element-wise 16-bit loop: below `threshold` elements the scalar formula
// runs alone; otherwise a scalar lead-in brings dst to a 16-byte boundary,
// blocks of `block` elements (a multiple of 8) run `vec8` once per 8, and the
// scalar formula finishes the rest. scalar(i) computes element i; vec8(i)
// computes elements i..i+7 (reading before writing, so in-place is fine).
template <class Scalar, class Vec8>
inline void Elementwise16(const int16_t* dst, int32_t count, int32_t threshold, int32_t block,
                          Scalar scalar, Vec8 vec8) {
  int32_t i = 0;
  if (count >= threshold) {
    int32_t lead = LeadToAlign16(dst, 2);
    if (lead > count) lead = count;
    for (; i < lead; ++i) scalar(i);
    for (; count - i >= block; i += block)
      for (int32_t k = 0; k < block; k += 8) vec8(i + k);
  }
  for (; i < count; ++i) scalar(i);
}

#ifdef QORHS_SPEECH_SSE2
inline __m128i Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load32(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void Store32(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Sign-extended 32-bit lanes of the low and high four 16-bit lanes.
inline __m128i WidenLo(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline __m128i WidenHi(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }
// Exact 32-bit products of eight 16-bit lane pairs: lanes 0..3 in lo, 4..7 in hi.
inline void Products32(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
  const __m128i l = _mm_mullo_epi16(a, b), h = _mm_mulhi_epi16(a, b);
  lo = _mm_unpacklo_epi16(l, h);
  hi = _mm_unpackhi_epi16(l, h);
}
// sat16((p + r) >> s) of eight exact products, for 0 <= s <= 15 (p + r fits 32 bits).
inline __m128i ScaleRoundPack(__m128i lo, __m128i hi, __m128i r, __m128i cnt) {
  return _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(lo, r), cnt), _mm_sra_epi32(_mm_add_epi32(hi, r), cnt));
}
// Sum of four signed 32-bit lanes, each sign-extended to 64 bits.
inline int64_t SumLanes64(__m128i v) {
  alignas(16) int32_t l[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
  return static_cast<int64_t>(l[0]) + l[1] + l[2] + l[3];
}
#endif

}  // namespace qorhs::speech::simd
