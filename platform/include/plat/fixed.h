// Fixed-point building blocks shared by the codec and signal code.
// Nothing here relies on signed overflow: wrapping forms go through unsigned
// arithmetic, saturating forms clamp, shifts of negative values are done on
// the two's-complement bit pattern. All are constexpr and header-only.
#pragma once
#include <cstdint>

namespace plat::fx {

constexpr int32_t kMax16 = 32767;
constexpr int32_t kMin16 = -32768;
constexpr int32_t kMax32 = 2147483647;
constexpr int32_t kMin32 = -2147483647 - 1;

// Wrapping 32-bit arithmetic (modulo 2^32), as a 32-bit processor computes it.
constexpr int32_t WrapAdd32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
constexpr int32_t WrapSub32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
constexpr int32_t WrapMul32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
constexpr int32_t WrapNeg32(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
// Left shift keeping the low 32 bits of the pattern.
constexpr int32_t WrapShl32(int32_t a, int n) { return static_cast<int32_t>(static_cast<uint32_t>(a) << (n & 31)); }

// Wrapping 16-bit: the low 16 bits of a value, read as signed.
constexpr int16_t Low16(int32_t a) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) & 0xFFFFu)); }
constexpr int16_t WrapAdd16(int16_t a, int16_t b) { return Low16(static_cast<int32_t>(a) + b); }
constexpr int16_t WrapSub16(int16_t a, int16_t b) { return Low16(static_cast<int32_t>(a) - b); }
constexpr int16_t WrapShl16(int16_t a, int n) { return Low16(WrapShl32(a, n)); }

// Saturation to the 16- and 32-bit ranges.
constexpr int16_t Sat16(int32_t a) { return static_cast<int16_t>(a > kMax16 ? kMax16 : (a < kMin16 ? kMin16 : a)); }
constexpr int16_t Sat16(int64_t a) { return static_cast<int16_t>(a > kMax16 ? kMax16 : (a < kMin16 ? kMin16 : a)); }
constexpr int32_t Sat32(int64_t a) { return static_cast<int32_t>(a > kMax32 ? kMax32 : (a < kMin32 ? kMin32 : a)); }

// Saturating 16- and 32-bit sums and differences.
constexpr int16_t SatAdd16(int16_t a, int16_t b) { return Sat16(static_cast<int32_t>(a) + b); }
constexpr int16_t SatSub16(int16_t a, int16_t b) { return Sat16(static_cast<int32_t>(a) - b); }
constexpr int32_t SatAdd32(int32_t a, int32_t b) { return Sat32(static_cast<int64_t>(a) + b); }
constexpr int32_t SatSub32(int32_t a, int32_t b) { return Sat32(static_cast<int64_t>(a) - b); }
constexpr int16_t SatNeg16(int16_t a) { return a == kMin16 ? static_cast<int16_t>(kMax16) : static_cast<int16_t>(-a); }
constexpr int32_t SatNeg32(int32_t a) { return a == kMin32 ? kMax32 : -a; }
constexpr int16_t SatAbs16(int16_t a) { return a < 0 ? SatNeg16(a) : a; }
constexpr int32_t SatAbs32(int32_t a) { return a < 0 ? SatNeg32(a) : a; }

// Arithmetic right shift (rounds toward minus infinity); n >= 31 gives 0 or -1.
constexpr int32_t Shr32(int32_t a, int n) { return n >= 31 ? (a < 0 ? -1 : 0) : (a >> n); }
constexpr int16_t Shr16(int16_t a, int n) { return static_cast<int16_t>(n >= 15 ? (a < 0 ? -1 : 0) : (a >> n)); }

// Saturating left shifts: the result clamps instead of losing high bits.
constexpr int32_t SatShl32(int32_t a, int n) {
  if (n <= 0) return a;
  if (a == 0) return 0;
  if (n >= 31) return a > 0 ? kMax32 : kMin32;
  const int64_t r = static_cast<int64_t>(a) * (int64_t{1} << n);
  return Sat32(r);
}
constexpr int16_t SatShl16(int16_t a, int n) {
  if (n <= 0) return a;
  if (a == 0) return 0;
  if (n >= 15) return static_cast<int16_t>(a > 0 ? kMax16 : kMin16);
  return Sat16(static_cast<int32_t>(a) * (int32_t{1} << n));
}

// Number of left shifts that normalise a value (as the ITU-T basic operators
// norm_s/norm_l): 0 for 0, and for -1 the full width minus one.
constexpr int Norm16(int16_t a) {
  if (a == 0) return 0;
  if (a == -1) return 15;
  int32_t v = a < 0 ? ~static_cast<int32_t>(a) : a;
  int n = 0;
  while (v < 0x4000) { v <<= 1; ++n; }
  return n;
}
constexpr int Norm32(int32_t a) {
  if (a == 0) return 0;
  if (a == -1) return 31;
  uint32_t v = a < 0 ? ~static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
  int n = 0;
  while (v < 0x40000000u) { v <<= 1; ++n; }
  return n;
}

}  // namespace plat::fx
