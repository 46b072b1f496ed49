/*
 * Filters an excitation vector over a 40-sample subframe and measures its gain against a target,
 * subtracts the scaled filtered vector from that target, and adds a delayed, scaled copy of a
 * vector to itself. Calls go through Dispatch to a level template, which rejects bad arguments and
 * then runs kernels that check nothing. Both gain functions leave the filtered vector in y, the
 * kind of vector the target update takes as z, so the gain call comes first. Scalar and vector
 * paths have to agree bit for bit, so both wrap at the same points. Nothing is kept between calls.
 */
#include "speech/pitch_gain.h"

#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/simd.h"

namespace qorhs::speech {

namespace {

// The target-update kernels cover this length in blocks of eight or four with no tail loop, so it
// has to stay a multiple of eight. The 40-point convolution forms repeat it as a literal.
constexpr int32_t kSubframe = 40;

// One sample of the target update: x - ((g y) >> 14), 16-bit wrapping.
inline int16_t TargetSample(int16_t x, int16_t y, int16_t g) { return fx::Low16(x - ((static_cast<int32_t>(g) * y) >> 14)); }

// One sharpened sample: v + low16((g d) >> 15), 16-bit wrapping.
inline int16_t SharpenSample(int16_t v, int16_t d, int16_t g) { return fx::Low16(v + fx::Low16((static_cast<int32_t>(g) * d) >> 15)); }

// Runs strictly upwards, because with lag < count a sample reads ones this loop has already
// sharpened. For g = 16384, lag = 2 and v = {100, 0, 0, 0, 0} after two zero samples, the pulse
// returns as 50 at index 2 and as 25 at index 4.
inline void SharpenLoop(int16_t g, int32_t lag, int16_t* v, int32_t count) {
  for (int32_t i = 0; i < count; ++i) v[i] = SharpenSample(v[i], v[i - lag], g);
}

#ifdef QORHS_SPEECH_SSE2
// Bits 15..30 of the eight products g * d: the low half's bit 15 joined to
// the high half shifted up by one.
inline __m128i ProductBits15(__m128i g, __m128i d) {
  // The two halves never share a bit, since the left shift clears position 0 for bit 15. For g =
  // 16384 and d = 6 the product is 0x18000: the low half gives 1, the high half gives 2, and the
  // result is 3, the same as 98304 >> 15.
  return _mm_or_si128(_mm_srli_epi16(_mm_mullo_epi16(g, d), 15), _mm_slli_epi16(_mm_mulhi_epi16(g, d), 1));
}
// Bits 14..29 of the eight products g * y.
inline __m128i ProductBits14(__m128i g, __m128i y) {
  // Here two bits come from the low half: g = 16384 and y = 5 give 0x14000, so 1 from the low half
  // and 4 from the high half make 5.
  return _mm_or_si128(_mm_srli_epi16(_mm_mullo_epi16(g, y), 14), _mm_slli_epi16(_mm_mulhi_epi16(g, y), 2));
}
inline __m128i Load4(const int16_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store4(int16_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Sharpening in blocks of eight (wide, lag >= 8) or four (lag >= 4): every delayed
// sample a block reads is final before the block runs, so the recursion is
// exact; the sums wrap like the scalar formula.
inline void SharpenBlocks(int16_t g, int32_t lag, int16_t* v, int32_t count, bool wide) {
  const __m128i gv = _mm_set1_epi16(g);
  int32_t i = 0;
  // A block at i reads v[i - lag .. i - lag + 7]. At lag 8 the last of these is v[i - 1]; at lag 7
  // it would be v[i], which the same block is about to change. Groups of four need lag >= 4 for
  // the same reason.
  if (wide && lag >= 8)
    for (; count - i >= 8; i += 8)
      simd::Store(v + i, _mm_add_epi16(simd::Load(v + i), ProductBits15(gv, simd::Load(v + i - lag))));
  if (lag >= 4)
    for (; count - i >= 4; i += 4) Store4(v + i, _mm_add_epi16(Load4(v + i), ProductBits15(gv, Load4(v + i - lag))));
  // Does the last few samples, or the whole run when lag is below 4 and i is still 0. With count =
  // 15, lag = 9 and wide set, the split is 8 + 4 + 3.
  SharpenLoop(g, lag, v + i, count - i);
}
#endif

// Order-10 all-pole filter 1/A(z) of a 40-sample block from zero state, Q12,
// rounding, 32-bit wrapping accumulator, outputs kept to their low 16 bits.
// The past outputs stay in registers (p1..p10 = y[n-1]..y[n-10], zero before
// the block) and the newest one enters the sum last.
void ZeroStateSynthesis40(const int16_t* a, const int16_t* x, int16_t* y) {
  const int32_t c0 = a[0], c1 = a[1], c2 = a[2], c3 = a[3], c4 = a[4], c5 = a[5];
  const int32_t c6 = a[6], c7 = a[7], c8 = a[8], c9 = a[9], c10 = a[10];
  int32_t p1 = 0, p2 = 0, p3 = 0, p4 = 0, p5 = 0, p6 = 0, p7 = 0, p8 = 0, p9 = 0, p10 = 0;
  for (int n = 0; n < kSubframe; ++n) {
    // 2048 is half of the divisor 4096 behind the later shift, so the result is rounded. The sum
    // is unsigned because signed overflow would be undefined. With a[0] = 4096 and the other
    // coefficients zero, y equals x.
    uint32_t acc = static_cast<uint32_t>(c0 * x[n]) + 2048u;
    acc -= static_cast<uint32_t>(c10 * p10) + static_cast<uint32_t>(c9 * p9) + static_cast<uint32_t>(c8 * p8) +
           static_cast<uint32_t>(c7 * p7) + static_cast<uint32_t>(c6 * p6) + static_cast<uint32_t>(c5 * p5) +
           static_cast<uint32_t>(c4 * p4) + static_cast<uint32_t>(c3 * p3) + static_cast<uint32_t>(c2 * p2);
    acc -= static_cast<uint32_t>(c1 * p1);
    const int16_t out = fx::Low16(static_cast<int32_t>(acc) >> 12);
    y[n] = out;
    // Oldest first, so each value moves on before it is overwritten. The history receives the
    // 16-bit output, so an output that wrapped also feeds later samples in its wrapped form.
    p10 = p9; p9 = p8; p8 = p7; p7 = p6; p6 = p5; p5 = p4; p4 = p3; p3 = p2; p2 = p1; p1 = out;
  }
}

inline bool Aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

}  // namespace

template <Level L>
void ConvolveShiftCoreAt(const int16_t* x, const int16_t* h, int16_t* y, int32_t length, int32_t shift) {
  const int s = shift > 31 ? 31 : static_cast<int>(shift);  // larger shifts leave only the sign
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    if (length <= 160) {
      // Each output as a dot product of x with the reversed response; pairwise
      // multiply-adds and 32-bit lane sums wrap exactly as the modular sum.
      alignas(16) int16_t hr[160];
      // Reversing h turns each output into a forward dot product. As hr is also a complete copy, y
      // may overwrite h from here on.
      for (int32_t j = 0; j < length; ++j) hr[j] = h[length - 1 - j];
      // Goes downwards because y may be x: output n needs x[0..n], so each store hits an entry
      // that no later pass reads.
      for (int32_t n = length - 1; n >= 0; --n) {
        // Makes hp[i] equal h[n - i]. For length 40 and n = 2, hp starts at hr[37] and holds h[2],
        // h[1], h[0].
        const int16_t* hp = hr + (length - 1 - n);
        const int32_t count = n + 1;
        __m128i acc = _mm_setzero_si128();
        int32_t i = 0;
        for (; count - i >= 8; i += 8) acc = _mm_add_epi32(acc, _mm_madd_epi16(simd::Load(x + i), simd::Load(hp + i)));
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
        int32_t sum = fx::WrapAdd32(fx::WrapAdd32(lanes[0], lanes[1]), fx::WrapAdd32(lanes[2], lanes[3]));
        for (; i < count; ++i) sum = fx::WrapAdd32(sum, static_cast<int32_t>(x[i]) * hp[i]);
        y[n] = fx::Low16(sum >> s);
      }
      return;
    }
  }
#endif
  // From the last output down, so that y may share storage with x or h.
  for (int32_t n = length - 1; n >= 0; --n) {
    int32_t acc = 0;
    for (int32_t i = 0; i <= n; ++i) acc = fx::WrapAdd32(acc, static_cast<int32_t>(x[i]) * h[n - i]);
    y[n] = fx::Low16(acc >> s);
  }
}

template <Level L>
void ConvolveShift40By12At(const int16_t* x, const int16_t* h, int16_t* y) {
  ConvolveShiftCoreAt<L>(x, h, y, 40, 12);
}

template <Level L>
void ConvolveShift40At(const int16_t* x, const int16_t* h, int16_t* y, int32_t shift) {
  ConvolveShiftCoreAt<L>(x, h, y, 40, shift);
}

template <Level L>
PrimitiveStatus ConvolveShiftAt(const int16_t* x, const int16_t* h, int16_t* y, int32_t length, int32_t shift) {
  // The kernels rely on these checks: a negative shift count would be undefined in the core. With
  // several bad arguments the first failing test decides the status, and y is left untouched.
  if (x == nullptr || h == nullptr || y == nullptr) return StatusNullPointer;
  if (shift < 0) return StatusBadArgument;
  if (length <= 0) return StatusBadSize;
  if constexpr (L != Level::Generic) {
    // The 40-sample forms end in the same core with the length fixed, so taking this branch
    // doesn't change the result.
    if (length == 40) {
      if (shift == 12) {
        ConvolveShift40By12At<L>(x, h, y);
      } else {
        ConvolveShift40At<L>(x, h, y, shift);
      }
      return StatusOk;
    }
  }
  ConvolveShiftCoreAt<L>(x, h, y, length, shift);
  return StatusOk;
}

template <Level L>
void UpdateTargetCoreAt(const int16_t* y, const int16_t* x, int16_t* out, int32_t g) {
  const int16_t g16 = fx::ArgLow16(g);
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    const __m128i gv = _mm_set1_epi16(g16);
    // Both inputs of a block are loaded before its store, so out may be the same array as x or y.
    for (int32_t b = 0; b < kSubframe; b += 8)
      simd::Store(out + b, _mm_sub_epi16(simd::Load(x + b), ProductBits14(gv, simd::Load(y + b))));
    return;
  }
#endif
  // Blocks of eight, each read before it is written (out may be x or y).
  for (int32_t b = 0; b < kSubframe; b += 8) {
    int16_t r[8];
    for (int k = 0; k < 8; ++k) r[k] = TargetSample(x[b + k], y[b + k], g16);
    for (int k = 0; k < 8; ++k) out[b + k] = r[k];
  }
}

template <Level L>
void UpdateTargetUnalignedCoreAt(const int16_t* y, const int16_t* x, int16_t* out, int32_t g) {
  const int16_t g16 = fx::ArgLow16(g);
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    const __m128i gv = _mm_set1_epi16(g16);
    for (int32_t b = 0; b < kSubframe; b += 4) Store4(out + b, _mm_sub_epi16(Load4(x + b), ProductBits14(gv, Load4(y + b))));
    return;
  }
#endif
  for (int32_t b = 0; b < kSubframe; b += 4) {
    int16_t r[4];
    for (int k = 0; k < 4; ++k) r[k] = TargetSample(x[b + k], y[b + k], g16);
    for (int k = 0; k < 4; ++k) out[b + k] = r[k];
  }
}

template <Level L>
void PitchSharpeningCoreAt(int32_t g, int32_t lag, int16_t* v, int32_t count) {
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    SharpenBlocks(fx::ArgLow16(g), lag, v, count, false);  // groups of four
    return;
  }
#endif
  SharpenLoop(fx::ArgLow16(g), lag, v, count);
}

template <Level L>
void PitchSharpeningWideCoreAt(int32_t g, int32_t lag, int16_t* v, int32_t count) {
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    // The flag only permits blocks of eight. SharpenBlocks still tests the lag, so a lag of 5 is
    // done in fours here too.
    SharpenBlocks(fx::ArgLow16(g), lag, v, count, true);
    return;
  }
#endif
  SharpenLoop(fx::ArgLow16(g), lag, v, count);
}

template <Level L>
PrimitiveStatus AdaptiveCodebookGainSynthAt(const int16_t* x, const int16_t* a, const int16_t* v, int16_t* y, int16_t* gain) {
  if (x == nullptr || a == nullptr || v == nullptr || y == nullptr || gain == nullptr) return StatusNullPointer;
  int16_t filtered[kSubframe];
  // Filtering into a local array lets y share storage with a or v. The target x is still read
  // after y has been written, so y must not overlap x.
  ZeroStateSynthesis40(a, v, filtered);
  for (int i = 0; i < kSubframe; ++i) y[i] = filtered[i];
  PitchGainTerms terms{};
  ComputePitchGainAt<L>(0, filtered, x, &terms, gain);
  return StatusOk;
}

template <Level L>
PrimitiveStatus AdaptiveCodebookGainAt(const int16_t* x, const int16_t* h, const int16_t* v, int16_t* y, int16_t* gain) {
  if (x == nullptr || h == nullptr || v == nullptr || y == nullptr || gain == nullptr) return StatusNullPointer;
  int16_t filtered[kSubframe];
  // The status can be ignored: the pointers were tested above, and length 40 with shift 12 passes
  // the remaining checks.
  ConvolveShiftAt<L>(v, h, filtered, kSubframe, 12);
  for (int i = 0; i < kSubframe; ++i) y[i] = filtered[i];
  PitchGainTerms terms{};
  ComputePitchGainAt<L>(0, filtered, x, &terms, gain);
  return StatusOk;
}

template <Level L>
PrimitiveStatus UpdateTargetAt(int32_t g, const int16_t* z, const int16_t* x, int16_t* out) {
  if (z == nullptr || x == nullptr || out == nullptr) return StatusNullPointer;
  if constexpr (L == Level::Generic) {
    const int16_t g16 = fx::ArgLow16(g);
    for (int32_t i = 0; i < kSubframe; ++i) out[i] = TargetSample(x[i], z[i], g16);
  } else {
    if (Aligned16(z) && Aligned16(x) && Aligned16(out))
      UpdateTargetCoreAt<L>(z, x, out, g);
    else
      UpdateTargetUnalignedCoreAt<L>(z, x, out, g);
  }
  return StatusOk;
}

template <Level L>
PrimitiveStatus PitchSharpeningAt(int32_t g, int32_t lag, int16_t* v, int32_t n) {
  if (v == nullptr) return StatusNullPointer;
  if (n <= 0) return StatusBadSize;
  if constexpr (L == Level::Generic) {
    SharpenLoop(fx::ArgLow16(g), lag, v, n);
  } else {
    // Below lag 4 even a group of four would read samples it has yet to write, so these lags go
    // sample by sample.
    if (lag <= 3)
      SharpenLoop(fx::ArgLow16(g), lag, v, n);
    else if ((L == Level::Sse41 || L == Level::Avx) && lag >= 8)
      PitchSharpeningWideCoreAt<L>(g, lag, v, n);
    else
      PitchSharpeningCoreAt<L>(g, lag, v, n);
  }
  return StatusOk;
}

// The template bodies exist only in this source file, so the variants named by the header's tables
// have to be instantiated here. A new kernel needs its own entry.
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ConvolveShift, (const int16_t*, const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, ConvolveShiftCore, (const int16_t*, const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, ConvolveShift40By12, (const int16_t*, const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, ConvolveShift40, (const int16_t*, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, UpdateTargetCore, (const int16_t*, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, UpdateTargetUnalignedCore, (const int16_t*, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, PitchSharpeningCore, (int32_t, int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, PitchSharpeningWideCore, (int32_t, int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AdaptiveCodebookGainSynth, (const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AdaptiveCodebookGain, (const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, UpdateTarget, (int32_t, const int16_t*, const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, PitchSharpening, (int32_t, int32_t, int16_t*, int32_t))

PrimitiveStatus AdaptiveCodebookGainSynth(const int16_t* x, const int16_t* a, const int16_t* v, int16_t* y, int16_t* gain) {
  return Dispatch(AdaptiveCodebookGainSynthVariants, x, a, v, y, gain);
}
PrimitiveStatus AdaptiveCodebookGain(const int16_t* x, const int16_t* h, const int16_t* v, int16_t* y, int16_t* gain) {
  return Dispatch(AdaptiveCodebookGainVariants, x, h, v, y, gain);
}
PrimitiveStatus UpdateTarget(int32_t g, const int16_t* z, const int16_t* x, int16_t* out) { return Dispatch(UpdateTargetVariants, g, z, x, out); }
PrimitiveStatus PitchSharpening(int32_t g, int32_t lag, int16_t* v, int32_t n) { return Dispatch(PitchSharpeningVariants, g, lag, v, n); }
PrimitiveStatus ConvolveShift(const int16_t* x, const int16_t* h, int16_t* y, int32_t length, int32_t shift) {
  return Dispatch(ConvolveShiftVariants, x, h, y, length, shift);
}

}  // namespace qorhs::speech
