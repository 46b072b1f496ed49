#include "speech/synthesis_blocked.h"

#include "speech/simd.h"

namespace qorhs::speech {

namespace {

// The last step of an output: the wrapped sum shifted, then clamped (kSat)
// or cut to 16 bits.
template <bool kSat>
inline int32_t Finish(uint32_t acc, int32_t shift, int32_t& clamped) {
  const int32_t v = static_cast<int32_t>(acc) >> shift;
  if constexpr (kSat) {
    const int32_t s = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
    clamped |= s != v ? 1 : 0;
    return s;
  } else {
    return static_cast<int16_t>(v);
  }
}

// The step inside a block: the shifted sum feeds on at once, and `flagged`
// notes an output beyond 16 bits, read off the sum itself (in range exactly
// when the sum lies in [-2^(15+shift), 2^(15+shift))). A flagged block runs
// again through Finish, so every output that stands was in range and equals
// its own low 16 bits.
template <int32_t shift>
inline int32_t Cut(uint32_t acc, uint32_t& flagged) {
  flagged |= (acc + (uint32_t{1} << (15 + shift))) >> (16 + shift);
  return static_cast<int32_t>(acc) >> shift;
}

// One output after another; past[0..9] oldest first. Used for the tail of a
// call and to run again a block in which an output was clamped.
template <bool kSat>
int32_t Recurrence(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift, const int16_t* past) {
  int32_t p[10];
  for (int32_t j = 0; j < 10; ++j) p[j] = past[9 - j];  // p[0] = y[-1]
  const uint32_t round = uint32_t{1} << (shift - 1);
  int32_t clamped = 0;
  for (int32_t n = 0; n < count; ++n) {
    uint32_t acc = static_cast<uint32_t>(a[0] * x[n]) + round;
    for (int32_t j = 0; j < 10; ++j) acc -= static_cast<uint32_t>(a[j + 1] * p[j]);
    const int32_t out = Finish<kSat>(acc, shift, clamped);
    y[n] = static_cast<int16_t>(out);
    for (int32_t j = 9; j > 0; --j) p[j] = p[j - 1];
    p[0] = out;
  }
  return clamped;
}

}  // namespace

namespace {

// The body with the shift fixed (12 or 13), so every step shifts by a constant.
template <bool kSat, int32_t shift>
int32_t Blocked(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, const int16_t* mem) {
  // The ten outputs before the next block, oldest first (past[6..15]).
  alignas(16) int16_t past[16] = {};
  int32_t clampedAny = 0;
  int32_t n = 0;
#ifdef QORHS_SPEECH_SSE2
  if (count >= 8) {
    const int32_t c1 = a[1], c2 = a[2], c3 = a[3], c4 = a[4], c5 = a[5], c6 = a[6], c7 = a[7];
    // The outputs before a block as 32-bit pairs (older, newer): pair m
    // holds (y[n0-2-2m], y[n0-1-2m]), taken by output k with (a[k+2+2m],
    // a[k+1+2m]); taps past a[10] are 0. Outputs 0 and 1 take pair 0 one
    // product at a time, so the block's first outputs wait on no vector sum.
    // Built by vector loads: a[3..10] shifted down gives every later window
    // with zeros past a[10].
    const __m128i tail = simd::Load(a + 3);
    __m128i colLo[5], colHi[5];
    colLo[0] = _mm_unpacklo_epi16(simd::Load(a + 2), simd::Load(a + 1));
    colHi[0] = _mm_unpackhi_epi16(simd::Load(a + 2), simd::Load(a + 1));
    const __m128i windows[8] = {tail,
                                _mm_srli_si128(tail, 2),
                                _mm_srli_si128(tail, 4),
                                _mm_srli_si128(tail, 6),
                                _mm_srli_si128(tail, 8),
                                _mm_srli_si128(tail, 10),
                                _mm_srli_si128(tail, 12),
                                _mm_srli_si128(tail, 14)};
    for (int32_t m = 1; m < 5; ++m) {
      // near: a[1+2m ..], far: a[2+2m ..].
      const __m128i near = windows[2 * m - 2], far = windows[2 * m - 1];
      colLo[m] = _mm_unpacklo_epi16(far, near);
      colHi[m] = _mm_unpackhi_epi16(far, near);
    }
    colLo[0] = _mm_and_si128(colLo[0], _mm_setr_epi32(0, 0, -1, -1));
    // (x, 1) against (a[0], rounding term): a[0] x + 2^(shift-1).
    const __m128i head =
        _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a[0]) | (uint32_t{1} << (shift - 1 + 16))));
    const __m128i ones = _mm_set1_epi16(1);
    // recent: the last eight outputs (y[n0-8] .. y[n0-1]); older: the two
    // before them in its 32-bit lane 3.
    __m128i recent = _mm_setzero_si128(), older = _mm_setzero_si128();
    if (mem != nullptr) {
      recent = simd::Load(mem + 2);
      older = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int32_t>(static_cast<uint16_t>(mem[0]) |
                                                                       (static_cast<uint32_t>(mem[1]) << 16))),
                                0x00);
    }
    int32_t last = _mm_extract_epi16(recent, 7), beforeLast = _mm_extract_epi16(recent, 6);
    last = static_cast<int16_t>(last);
    beforeLast = static_cast<int16_t>(beforeLast);
    // Modular products: a flagged output may lie beyond 16 bits until its
    // block runs again.
    auto m = [](int32_t c, int32_t v) { return static_cast<uint32_t>(c) * static_cast<uint32_t>(v); };
    // recent6: recent without its last two outputs, ready two outputs sooner
    // for the pairs that do not hold them.
    __m128i recent6 = recent;
    while (n < count) {
      const int32_t left = count - n;
      __m128i xv;
      if (left >= 8) {
        xv = simd::Load(x + n);
      } else {
        // The last outputs run as one block on zero-padded input; only the
        // real ones are kept.
        alignas(16) int16_t padded[8] = {};
        for (int32_t k = 0; k < left; ++k) padded[k] = x[n + k];
        xv = simd::Load(padded);
      }
      const __m128i q4 = _mm_shuffle_epi32(older, 0xFF), q3 = _mm_shuffle_epi32(recent6, 0x00);
      const __m128i q2 = _mm_shuffle_epi32(recent6, 0x55), q1 = _mm_shuffle_epi32(recent6, 0xAA);
      const __m128i q0 = _mm_shuffle_epi32(recent, 0xFF);
      __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(xv, ones), head);
      __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(xv, ones), head);
      // Oldest pairs first: the newest outputs join the sum last.
      lo = _mm_sub_epi32(lo, _mm_add_epi32(_mm_madd_epi16(q4, colLo[4]), _mm_madd_epi16(q3, colLo[3])));
      hi = _mm_sub_epi32(hi, _mm_add_epi32(_mm_madd_epi16(q4, colHi[4]), _mm_madd_epi16(q3, colHi[3])));
      lo = _mm_sub_epi32(lo, _mm_add_epi32(_mm_madd_epi16(q2, colLo[2]), _mm_madd_epi16(q1, colLo[1])));
      hi = _mm_sub_epi32(hi, _mm_add_epi32(_mm_madd_epi16(q2, colHi[2]), _mm_madd_epi16(q1, colHi[1])));
      hi = _mm_sub_epi32(hi, _mm_madd_epi16(q0, colHi[0]));
      const __m128i lo2 = _mm_sub_epi32(lo, _mm_madd_epi16(q0, colLo[0]));  // lanes 2 and 3 only
      alignas(16) uint32_t v[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(v), lo2);
      _mm_store_si128(reinterpret_cast<__m128i*>(v + 4), hi);
      // The terms inside the block, the newest output last.
      uint32_t flagged = 0;
      const int32_t y0 = Cut<shift>(static_cast<uint32_t>(_mm_cvtsi128_si32(lo)) - m(c2, beforeLast) - m(c1, last),
                                    flagged);
      const int32_t y1 = Cut<shift>(static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(lo, 4))) -
                                        m(c3, beforeLast) - m(c2, last) - m(c1, y0),
                                    flagged);
      const int32_t y2 = Cut<shift>(v[2] - m(c2, y0) - m(c1, y1), flagged);
      const int32_t y3 = Cut<shift>(v[3] - m(c3, y0) - m(c2, y1) - m(c1, y2), flagged);
      const int32_t y4 = Cut<shift>(v[4] - m(c4, y0) - m(c3, y1) - m(c2, y2) - m(c1, y3), flagged);
      const int32_t y5 = Cut<shift>(v[5] - m(c5, y0) - m(c4, y1) - m(c3, y2) - m(c2, y3) - m(c1, y4), flagged);
      const int32_t y6 =
          Cut<shift>(v[6] - m(c6, y0) - m(c5, y1) - m(c4, y2) - m(c3, y3) - m(c2, y4) - m(c1, y5), flagged);
      const int32_t y7 = Cut<shift>(
          v[7] - m(c7, y0) - m(c6, y1) - m(c5, y2) - m(c4, y3) - m(c3, y4) - m(c2, y5) - m(c1, y6), flagged);
      if (flagged != 0) {
        // An output beyond 16 bits is clamped (or cut) and that value feeds
        // back: the outputs run again one after another from the block's
        // start (a short last block: only its real outputs).
        simd::Store(past, older);  // y[n0-10], y[n0-9] in past[6..7]
        simd::Store(past + 8, recent);
        if (left < 8) break;
        alignas(16) int16_t in[8];
        simd::Store(in, xv);
        clampedAny |= Recurrence<kSat>(a, in, y + n, 8, shift, past + 6);
        older = recent;
        recent = recent6 = simd::Load(y + n);
        last = y[n + 7];
        beforeLast = y[n + 6];
        n += 8;
        continue;
      }
      __m128i out = _mm_cvtsi32_si128(y0);
      out = _mm_insert_epi16(out, y1, 1);
      out = _mm_insert_epi16(out, y2, 2);
      out = _mm_insert_epi16(out, y3, 3);
      out = _mm_insert_epi16(out, y4, 4);
      out = _mm_insert_epi16(out, y5, 5);
      const __m128i out6 = out;
      out = _mm_insert_epi16(out, y6, 6);
      out = _mm_insert_epi16(out, y7, 7);
      if (left < 8) {
        alignas(16) int16_t tail[8];
        simd::Store(tail, out);
        for (int32_t k = 0; k < left; ++k) y[n + k] = tail[k];
        n = count;
        break;
      }
      simd::Store(y + n, out);
      older = recent;
      recent = out;
      recent6 = out6;
      last = y7;
      beforeLast = y6;
      n += 8;
    }
    if (n < count) {
      // Only a short last block with an output beyond 16 bits ends here;
      // past holds its start.
      return clampedAny | Recurrence<kSat>(a, x + n, y + n, count - n, shift, past + 6);
    }
    return clampedAny;
  }
#endif
  if (n == 0 && mem != nullptr)
    for (int32_t j = 0; j < 10; ++j) past[6 + j] = mem[j];
  if (n < count) clampedAny |= Recurrence<kSat>(a, x + n, y + n, count - n, shift, past + 6);
  return clampedAny;
}

}  // namespace

template <bool kSat>
int32_t SynthesisBlocked10(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift,
                           const int16_t* mem) {
  const uintptr_t xs = reinterpret_cast<uintptr_t>(x), ys = reinterpret_cast<uintptr_t>(y);
  if (ys > xs && ys < xs + 2 * static_cast<uintptr_t>(count)) return -1;
  return shift == 13 ? Blocked<kSat, 13>(a, x, y, count, mem) : Blocked<kSat, 12>(a, x, y, count, mem);
}

template int32_t SynthesisBlocked10<true>(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t, const int16_t*);
template int32_t SynthesisBlocked10<false>(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t, const int16_t*);

}  // namespace qorhs::speech
