// Fixed-point operators of the speech primitives, built on plat/fixed.h.
// The notation follows the ITU-T G.729 basic operators: sat16/sat32 clamp,
// the low 16 bits wrap, right shifts floor, 16x16 products are exact.
// Nothing here relies on signed overflow.
#pragma once
#include <plat/fixed.h>

#include <cstdint>

namespace qorhs::speech::fx {

using plat::fx::Low16;
using plat::fx::Norm16;
using plat::fx::Norm32;
using plat::fx::Sat16;
using plat::fx::Sat32;
using plat::fx::Shr32;
using plat::fx::WrapAdd32;
using plat::fx::WrapShl32;
using plat::fx::WrapSub32;

// Rounding term of a right shift by s: 0 for s <= 0, else 2^(s-1) (s <= 31).
constexpr int64_t RoundingTerm(int s) { return s <= 0 ? 0 : (int64_t{1} << (s - 1)); }

// Arithmetic right shift of a 64-bit value; counts of 63 or more give 0 or -1.
constexpr int64_t Shr64(int64_t v, int s) { return s <= 0 ? v : (s >= 63 ? (v < 0 ? -1 : 0) : (v >> s)); }

// The high half of v rounded: 32767 when v >= 0x7FFF8000, else (v + 32768) >> 16.
constexpr int16_t Round16(int32_t v) {
  return v >= 0x7FFF8000 ? int16_t{32767} : static_cast<int16_t>((static_cast<int64_t>(v) + 32768) >> 16);
}

// Q15 multiply: sat16((x * y) >> 15); (-32768)(-32768) gives 32767.
constexpr int16_t Mult16(int16_t x, int16_t y) { return Sat16((static_cast<int32_t>(x) * y) >> 15); }

// Doubled product with saturation (L_mult): sat32(2 * a * b).
constexpr int32_t MultSat32(int16_t a, int16_t b) { return Sat32(int64_t{2} * a * b); }
// acc + 2ab and acc - 2ab, saturated (L_mac, L_msu).
constexpr int32_t MacSat32(int32_t acc, int16_t a, int16_t b) { return Sat32(static_cast<int64_t>(acc) + int64_t{2} * a * b); }
constexpr int32_t MsuSat32(int32_t acc, int16_t a, int16_t b) { return Sat32(static_cast<int64_t>(acc) - int64_t{2} * a * b); }

// Shift by n (L_shl): left and saturating for n > 0, arithmetic right for n <= 0.
constexpr int32_t ShlSat32(int32_t v, int n) { return n <= 0 ? plat::fx::Shr32(v, -n) : plat::fx::SatShl32(v, n); }

// Double-precision split of a 32-bit value: hi = v >> 16, lo = (v >> 1) & 0x7FFF.
constexpr int16_t Hi16(int32_t v) { return static_cast<int16_t>(v >> 16); }
constexpr int16_t Lo15(int32_t v) { return static_cast<int16_t>((v >> 1) & 0x7FFF); }

// Mpy32(u, v) = 2 * (hi(u)hi(v) + (hi(u)lo(v) >> 15) + (lo(u)hi(v) >> 15)).
// The sum only leaves the 32-bit range for u, v both in {-2^31, -2^31 + 1}
// (-1.0 times -1.0); there the result saturates to 2^31 - 1, as the
// saturating basic operators give, instead of wrapping to -1.0.
constexpr int32_t Mpy32(int32_t u, int32_t v) {
  const int64_t hu = Hi16(u), hv = Hi16(v), lu = Lo15(u), lv = Lo15(v);
  const int64_t s = hu * hv + ((hu * lv) >> 15) + ((lu * hv) >> 15);
  return Sat32(2 * s);
}
// Product of a 32-bit v with a 16-bit c: 2 * (hi(v)c + ((lo(v)c) >> 15)),
// saturated in its one overflowing case (v = -2^31 or -2^31 + 1, c = -32768).
constexpr int32_t Mpy32By16(int32_t v, int16_t c) {
  const int64_t h = Hi16(v), l = Lo15(v);
  return Sat32(2 * (h * c + ((l * c) >> 15)));
}

// Round half to even of x / 2^s for 1 <= s <= 62 (s <= 0 returns x).
constexpr int64_t RoundHalfEven64(int64_t x, int s) {
  if (s <= 0) return x;
  if (s >= 63) return 0;  // |x| < 2^62 assumed by every caller
  const int64_t q = x >> s;                          // floor
  const int64_t rem = x - q * (int64_t{1} << s);     // 0 <= rem < 2^s
  const int64_t half = int64_t{1} << (s - 1);
  if (rem > half || (rem == half && (q & 1) != 0)) return q + 1;
  return q;
}

// Doubled and saturated correlation: 2^31 - 1 above 2^30 - 1, -2^31 below
// -2^30, else 2s.
constexpr int32_t Sat2(int64_t s) {
  if (s > 1073741823) return plat::fx::kMax32;
  if (s < -1073741824) return plat::fx::kMin32;
  return static_cast<int32_t>(2 * s);
}

// A 32-bit argument that carries a 16-bit quantity is used by its low half.
constexpr int16_t ArgLow16(int32_t v) { return Low16(v); }

}  // namespace qorhs::speech::fx
