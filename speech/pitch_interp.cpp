#include "speech/pitch_interp.h"

#include "speech/fixed.h"
#include "speech/simd.h"
#include "speech/tables_pitch.h"

namespace qorhs::speech {
namespace {

// Output j of the interpolation: exact sum where the centre pair is small,
// the saturating chain of the reference arithmetic (L_mac) elsewhere.
inline int16_t InterpolateOne(const int16_t* p, const int16_t* c1, const int16_t* c2) {
  const int32_t centre = static_cast<int32_t>(p[0]) + p[1];
  if (centre > -9656 && centre < 9656) {
    int64_t s = 0;
    for (int32_t i = 0; i < 10; ++i)
      s += static_cast<int64_t>(p[-i]) * c1[3 * i] + static_cast<int64_t>(p[1 + i]) * c2[3 * i];
    return fx::Low16(static_cast<int32_t>(((2 * s + 32768) >> 16) & 0xFFFF));
  }
  int32_t s = 0;
  for (int32_t i = 0; i < 10; ++i) {
    s = fx::MacSat32(s, p[-i], c1[3 * i]);
    s = fx::MacSat32(s, p[1 + i], c2[3 * i]);
  }
  return fx::Round16(s);
}

#ifdef QORHS_SPEECH_SSE2
// Eight outputs j..j+7 at once as a 20-tap filter over x0[j-9 .. j+17],
// tap pairs through the 16-bit multiply-add. For phases 0..3 the sum of the
// taps' magnitudes is below 2^16, so every exact sum fits 32 bits and
// bits 16..31 of 2s + 2^15 are the generic result. Lanes whose centre pair is
// large take the saturating chain. Everything is read before anything is
// stored, so the caller only has to keep the block's outputs off its inputs.
inline void InterpolateBlock8(int16_t* out, const int16_t* x0, const __m128i* taps, const int16_t* c1,
                              const int16_t* c2) {
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  for (int32_t m = 0; m < 20; m += 2) {
    const __m128i a = simd::Load(x0 - 9 + m), b = simd::Load(x0 - 8 + m);
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), taps[m / 2]));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), taps[m / 2]));
  }
  const __m128i r = _mm_set1_epi32(32768);
  lo = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(lo, 1), r), 16);
  hi = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(hi, 1), r), 16);
  const __m128i packed = _mm_packs_epi32(lo, hi);
  // Centre pairs x0[k] + x0[k+1] at or beyond +-9656, found eight at a time
  // (the saturating 16-bit sum crosses those bounds exactly when the true sum
  // does), take the per-lane path.
  const __m128i centre = _mm_adds_epi16(simd::Load(x0), simd::Load(x0 + 1));
  const __m128i large =
      _mm_or_si128(_mm_cmpgt_epi16(centre, _mm_set1_epi16(9655)), _mm_cmplt_epi16(centre, _mm_set1_epi16(-9655)));
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(large));
  if (mask == 0) {
    simd::Store(out, packed);
    return;
  }
  alignas(16) int16_t v[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(v), packed);
  while (mask != 0) {
    const int32_t k = __builtin_ctz(mask) / 2;
    v[k] = InterpolateOne(x0 + k, c1, c2);
    mask &= ~(3u << (2 * k));
  }
  simd::Store(out, _mm_load_si128(reinterpret_cast<const __m128i*>(v)));
}
#endif

}  // namespace

template <Level L>
void InterpolatePitchExcitationCoreAt(int16_t* out, const int16_t* x0, int32_t phase) {
  const int16_t* c1 = kPitchInterpolationFilter + phase;
  const int16_t* c2 = kPitchInterpolationFilter + (3 - phase);
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    // A block of eight reads inputs x0[j-9 .. j+17]; with the outputs at
    // least 18 elements past x0 (or 9 before it) no input of a block is an
    // output of the same block, which the scalar order would already have
    // rewritten.
    const intptr_t gap = (reinterpret_cast<intptr_t>(out) - reinterpret_cast<intptr_t>(x0)) / 2;
    if (phase >= 0 && phase <= 3 && (gap >= 18 || gap <= -9)) {
      __m128i taps[10];
      int16_t w[20];
      for (int32_t i = 0; i < 10; ++i) {
        w[9 - i] = c1[3 * i];
        w[10 + i] = c2[3 * i];
      }
      for (int32_t m = 0; m < 10; ++m)
        taps[m] = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(w[2 * m])) |
                                 static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(w[2 * m + 1])) << 16));
      for (int32_t j = 0; j < 40; j += 8) InterpolateBlock8(out + j, x0 + j, taps, c1, c2);
      return;
    }
  }
#endif
  for (int32_t j = 0; j < 40; ++j) out[j] = InterpolateOne(x0 + j, c1, c2);
}

template <Level L>
PrimitiveStatus InterpolatePitchExcitationAt(const int16_t* lag, int16_t* exc) {
  if (exc == nullptr || lag == nullptr) return StatusNullPointer;
  const int32_t t = lag[0], f = lag[1];
  if (t < 18 || t > 144) return StatusBadIndex;
  if (f < -1 || f > 1) return StatusBadIndex;
  int16_t* e = exc + kPitchHistory;
  const int32_t phase = f == 1 ? 2 : -f;
  const int16_t* x0 = f == 1 ? e - t - 1 : e - t;
  InterpolatePitchExcitationCoreAt<L>(e, x0, phase);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(void, InterpolatePitchExcitationCore, (int16_t*, const int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, InterpolatePitchExcitation, (const int16_t*, int16_t*))

PrimitiveStatus InterpolatePitchExcitation(const int16_t* lag, int16_t* exc) {
  return Dispatch(InterpolatePitchExcitationVariants, lag, exc);
}

}  // namespace qorhs::speech
