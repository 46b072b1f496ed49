// Fixed-point helpers of the signal-processing code, built on plat::fx.
// Everything wraps or saturates explicitly, so no signed overflow occurs.
#pragma once
#include <cstdint>

#include <plat/fixed.h>

namespace vox::spl {

using plat::fx::Low16;
using plat::fx::Sat16;
using plat::fx::Sat32;
using plat::fx::WrapAdd32;
using plat::fx::WrapMul32;
using plat::fx::WrapSub32;

// Product of two 16-bit values; always fits 32 bits.
constexpr int32_t Mul16(int32_t a, int32_t b) { return a * b; }

// Left shift keeping the low 32 bits; 32 or more gives 0.
constexpr int32_t Shl(int32_t a, int n) {
  return n <= 0 ? a : (n >= 32 ? 0 : plat::fx::WrapShl32(a, n));
}
// Arithmetic right shift; a count of 0 or less leaves the value.
constexpr int32_t Shr(int32_t a, int n) { return n <= 0 ? a : plat::fx::Shr32(a, n); }
// Right shift for n >= 0, left shift by -n for n < 0.
constexpr int32_t ShiftRightSigned(int32_t a, int n) { return n >= 0 ? Shr(a, n) : Shl(a, -n); }

// Magnitude as a 32-bit processor computes it (INT32_MIN stays INT32_MIN).
constexpr int32_t AbsWrap(int32_t a) { return a < 0 ? plat::fx::WrapNeg32(a) : a; }

// floor(d * c / 65536) for a uint16 coefficient, without 64-bit arithmetic.
constexpr int32_t ScaleDiff(uint16_t c, int32_t d) {
  return WrapAdd32((d >> 16) * static_cast<int32_t>(c),
                   static_cast<int32_t>((static_cast<uint32_t>(d & 0xFFFF) * c) >> 16));
}

// Splitting a 32-bit value into the high and low words of the double-precision form.
constexpr int16_t HiPart(int32_t v) { return static_cast<int16_t>(v >> 16); }
constexpr int16_t LowPart(int32_t v) {
  return static_cast<int16_t>(WrapSub32(v, Shl(v >> 16, 16)) >> 1);
}
constexpr int32_t Rebuild(int16_t hi, int16_t low) { return WrapAdd32(Shl(hi, 16), Shl(low, 1)); }

}  // namespace vox::spl
