// The vector primitives: checks first (pointers, then length, then shift),
// nothing written on an error, then the kernel of the body's level.
#include "speech/vector.h"

#include "speech/fixed.h"
#include "speech/vector_kernels.h"

namespace qorhs::speech {

namespace {
// A compile-time test used with if constexpr, so each instance keeps one route: the reference loop
// for Generic, the kernel call for the other levels.
constexpr bool IsGeneric(Level L) { return L == Level::Generic; }

// SumScaled / DotProductScaled scaling of an exact 64-bit sum.
int32_t ScaleSum64(int64_t s, int32_t scale, int32_t maxRightShift) {
  // Scale 0 only clamps: a sum of 3000000000 becomes 2147483647.
  if (scale == 0) return fx::Sat32(s);
  // Rounding is to nearest with ties to even, so s = 5 with scale 1 gives 2 and s = 7 gives 4. It
  // comes before saturation because a large sum may fit 32 bits once scaled: 2^40 with scale 12
  // gives 2^28.
  if (scale > 0) {
    // A scale above the caller's limit acts as the limit. DotProductScaledAt passes 31, so scale
    // 40 equals scale 31 there; SumScaledAt passes 48, at which a sum of 16-bit samples already
    // rounds to 0.
    if (scale > maxRightShift) {
      if (maxRightShift < 49) return fx::Sat32(fx::RoundHalfEven64(s, maxRightShift));
      return 0;  // |s| < 2^47: the exact rounding is 0
    }
    return fx::Sat32(fx::RoundHalfEven64(s, scale));
  }
  // Negative scale: saturate, then shift left with saturation.
  const int32_t v = fx::Sat32(s);
  // Clamping first loses nothing, since a value at a 32-bit limit stays there when shifted left
  // with saturation. Testing scale <= -31 before the negation keeps INT32_MIN from being negated,
  // which would overflow.
  return plat::fx::SatShl32(v, scale <= -31 ? 31 : -scale);
}
}  // namespace

// Other primitives return through here when their scale or shift leaves only zeros, and some of
// them rely on these pointer and length checks instead of making their own first.
template <Level L>
PrimitiveStatus ZeroVector16At(int16_t* dst, int32_t len) {
  if (dst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  // The kernel counts bytes. Widening before the product keeps 2 * len from overflowing 32 bits
  // when len is 2^30 or more.
  ZeroBytesAt<L>(dst, int64_t{2} * len);
  return StatusOk;
}

// The two ranges must not partly overlap, because the kernel may use memcpy or streaming stores.
// MoveVector16At handles overlapping ranges.
template <Level L>
PrimitiveStatus CopyVector16At(const int16_t* src, int16_t* dst, int32_t len) {
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  CopyBytesAt<L>(src, dst, int64_t{2} * len);
  return StatusOk;
}

// Copies correctly for any overlap. Generic picks the direction of a byte loop so that source
// bytes are read before they are overwritten; the other levels leave this to memmove through
// MoveBytesAt.
template <Level L>
PrimitiveStatus MoveVector16At(const int16_t* src, int16_t* dst, int32_t len) {
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  if constexpr (IsGeneric(L)) {
    // Direction by address alone: forward when src lies above dst.
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    auto* d = reinterpret_cast<unsigned char*>(dst);
    const int64_t bytes = int64_t{2} * len;
    const uintptr_t sa = reinterpret_cast<uintptr_t>(s), da = reinterpret_cast<uintptr_t>(d);
    // With src one sample above dst, each write lands on a byte below the one being read, so it
    // destroys nothing still needed. A backward loop would overwrite source bytes not yet copied.
    if (sa > da) {
      for (int64_t i = 0; i < bytes; ++i) d[i] = s[i];
    } else if (sa < da) {
      // The condition tests i and then decrements it, so the body sees bytes - 1 down to 0. Equal
      // addresses take neither branch, as the data is already in place.
      for (int64_t i = bytes; i-- > 0;) d[i] = s[i];
    }
  } else {
    MoveBytesAt<L>(src, dst, int64_t{2} * len);
  }
  return StatusOk;
}

// Sums clamp instead of wrapping: 30000 + 10000 gives 32767. dst may be the same array as a
// source, which is how the in-place addition uses the same core.
template <Level L>
PrimitiveStatus AddVectorSat16At(const int16_t* src1, const int16_t* src2, int16_t* dst, int32_t len) {
  if (src1 == nullptr || src2 == nullptr || dst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  AddSatCoreAt<L>(src1, src2, dst, len);
  return StatusOk;
}

// The first source is the one taken away: src1[i] = 100 and src2[i] = 30 give -70. Keep the
// argument order when forwarding to the core.
template <Level L>
PrimitiveStatus SubtractVectorSat16At(const int16_t* src1, const int16_t* src2, int16_t* dst, int32_t len) {
  if (src1 == nullptr || src2 == nullptr || dst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  SubtractSatCoreAt<L>(src1, src2, dst, len);
  return StatusOk;
}

// Takes src away from srcDst with clamping, so srcDst[i] = -30000 and src[i] = 10000 give -32768.
template <Level L>
PrimitiveStatus SubtractVectorInPlaceSat16At(const int16_t* src, int16_t* srcDst, int32_t len) {
  if (src == nullptr || srcDst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  SubtractInPlaceSatCoreAt<L>(src, srcDst, len);
  return StatusOk;
}

template <Level L>
PrimitiveStatus AddConstantInPlaceSat16At(int32_t value, int16_t* srcDst, int32_t len) {
  if (srcDst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  // Only the low 16 bits form the constant, so a value of 65536 counts as 0 and leaves the samples
  // alone. The test follows the checks, so bad arguments still report their error.
  if (fx::ArgLow16(value) == 0) return StatusOk;
  AddConstantCoreAt<L>(value, srcDst, len);
  return StatusOk;
}

// Stores (src + srcDst) * 2^-scale in srcDst. Positive scales divide with rounding, negative ones
// multiply with saturation, and each core accepts only its own range of scale.
template <Level L>
PrimitiveStatus AddVectorInPlaceScaled16At(const int16_t* src, int16_t* srcDst, int32_t len, int32_t scale) {
  if (src == nullptr || srcDst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  // The sum lies in [-65536, 65534], so dividing by 2^17 gives at most one half in magnitude, and
  // that tie rounds to the even value 0.
  if (scale > 16) return ZeroVector16At<L>(srcDst, len);
  // For a sum of 7, scale 0 gives 7, scale 1 gives 4 (3.5 to even), scale 2 gives 2 (from 1.75)
  // and scale -2 gives 28. Below -15 any nonzero sum is past the 16-bit limits, so only its sign
  // matters, and the scale is never negated there.
  if (scale == 0) AddInPlaceSatCoreAt<L>(src, srcDst, len);
  else if (scale == 1) AddScaledHalfCoreAt<L>(src, srcDst, len);
  else if (scale > 1) AddScaledRoundCoreAt<L>(src, srcDst, len, scale);
  else if (scale >= -15) AddScaledShiftLeftCoreAt<L>(src, srcDst, len, -scale);
  else AddScaledSignCoreAt<L>(src, srcDst, len);
  return StatusOk;
}

template <Level L>
PrimitiveStatus AbsVectorInPlaceSat16At(int16_t* srcDst, int32_t len) {
  if (srcDst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  AbsVectorCoreAt<L>(srcDst, srcDst, len);
  return StatusOk;
}

// An arithmetic shift without rounding: -5 shifted by 1 gives -3, not -2.
template <Level L>
PrimitiveStatus ShiftRightVectorInPlace16At(int32_t shift, int16_t* srcDst, int32_t len) {
  if (srcDst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  if (shift < 0) return StatusBadShift;
  if (shift == 0) return StatusOk;
  // A shift of 15 already leaves only the sign, 0 or -1, so larger counts give the same result.
  // Without the clamp, counts of 32 or more would be undefined in the scalar loop.
  ShiftRightInPlaceBlocksAt<L>(shift > 15 ? 15 : shift, srcDst, len);
  return StatusOk;
}

template <Level L>
PrimitiveStatus ShiftRightVector16At(const int16_t* src, int32_t shift, int16_t* dst, int32_t len) {
  // Shift 0 is a plain copy, and CopyVector16At makes the same pointer and length checks, so this
  // test can come before them.
  if (shift == 0) return CopyVector16At<L>(src, dst, len);
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  if (shift < 0) return StatusBadShift;
  ShiftRightBlocksAt<L>(src, shift > 15 ? 15 : shift, dst, len);
  return StatusOk;
}

template <Level L>
PrimitiveStatus ShiftLeftInPlace16CoreAt(int32_t shift, int16_t* srcDst, int32_t len) {
  // Shifts above 15 push every bit out of a sample. ZeroVector16At checks the pointer and then the
  // length, so errors keep the order used below.
  if (shift > 15) return ZeroVector16At<L>(srcDst, len);
  if (srcDst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  if (shift < 0) return StatusBadShift;
  if (shift == 0) return StatusOk;
  ShiftLeftInPlaceBlocksAt<L>(shift, srcDst, len);
  return StatusOk;
}

template <Level L>
PrimitiveStatus ShiftLeft16CoreAt(const int16_t* src, int32_t shift, int16_t* dst, int32_t len) {
  if (shift == 0) return CopyVector16At<L>(src, dst, len);
  // After the src check, ZeroVector16At checks dst and len, so a null pointer is still reported
  // before a bad length.
  if (shift >= 16) {
    if (src == nullptr) return StatusNullPointer;  // although src is not read
    return ZeroVector16At<L>(dst, len);
  }
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  // A negative count is an error, not a shift the other way; neither early exit above accepts one.
  if (shift < 0) return StatusBadShift;
  ShiftLeftBlocksAt<L>(src, shift, dst, len);
  return StatusOk;
}

template <Level L>
PrimitiveStatus ShiftLeftVectorInPlace16At(int32_t shift, int16_t* srcDst, int32_t len) {
  return ShiftLeftInPlace16CoreAt<L>(shift, srcDst, len);
}

template <Level L>
PrimitiveStatus ShiftLeftVector16At(const int16_t* src, int32_t shift, int16_t* dst, int32_t len) {
  return ShiftLeft16CoreAt<L>(src, shift, dst, len);
}

// The length check protects the kernel, which reads src[0] before any loop.
template <Level L>
PrimitiveStatus MinimumValue16At(const int16_t* src, int32_t len, int16_t* result) {
  if (src == nullptr || result == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  MinimumCoreAt<L>(src, len, result);
  return StatusOk;
}

template <Level L>
PrimitiveStatus MaximumValue16At(const int16_t* src, int32_t len, int16_t* result) {
  if (src == nullptr || result == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  MaximumCoreAt<L>(src, len, result);
  return StatusOk;
}

// Both routes form the exact sum and round once at the end, so the result does not depend on the
// level: Generic totals in int64_t, the other levels in double.
template <Level L>
PrimitiveStatus SumScaledAt(const int16_t* src, int32_t len, int32_t* result, int32_t scale) {
  if (src == nullptr || result == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  if constexpr (IsGeneric(L)) {
    // Runs of 65536 samples summed in 32 bits (cannot overflow), totals in 64.
    int64_t s = 0;
    for (int32_t i = 0; i < len;) {
      // Comparing len - i avoids the overflow that i + 65536 could cause near INT32_MAX. The
      // lowest possible run total, 65536 * -32768, is exactly -2^31 and still fits.
      const int32_t run = len - i > 65536 ? 65536 : len - i;
      int32_t part = 0;
      for (int32_t k = 0; k < run; ++k) part += src[i + k];
      s += part;
      i += run;
    }
    *result = ScaleSum64(s, scale, 48);
  } else {
    *result = SumInt16CoreAt<L>(src, len, scale);
  }
  return StatusOk;
}

template <Level L>
PrimitiveStatus DotProductScaledAt(const int16_t* src1, const int16_t* src2, int32_t len, int32_t* result, int32_t scale) {
  if (src1 == nullptr || src2 == nullptr || result == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  // A product is at most 2^30 in magnitude and len is below 2^31, so the total stays under 2^61
  // and is scaled only once, from its exact value.
  int64_t p = 0;
  DotProduct64At<L>(src1, src2, len, &p);
  *result = scale > 31 ? fx::Sat32(fx::RoundHalfEven64(p, 31)) : ScaleSum64(p, scale, 31);
  return StatusOk;
}

// The template bodies live in this source file, so other source files can link only to the
// instances produced here. A new primitive needs its own line, with the parameter list of its
// declaration.
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ZeroVector16, (int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, CopyVector16, (const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, MoveVector16, (const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AddVectorSat16, (const int16_t*, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SubtractVectorSat16, (const int16_t*, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SubtractVectorInPlaceSat16, (const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AddConstantInPlaceSat16, (int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AddVectorInPlaceScaled16, (const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AbsVectorInPlaceSat16, (int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ShiftRightVectorInPlace16, (int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ShiftRightVector16, (const int16_t*, int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ShiftLeftVectorInPlace16, (int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ShiftLeftVector16, (const int16_t*, int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ShiftLeftInPlace16Core, (int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ShiftLeft16Core, (const int16_t*, int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, MinimumValue16, (const int16_t*, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, MaximumValue16, (const int16_t*, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SumScaled, (const int16_t*, int32_t, int32_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, DotProductScaled, (const int16_t*, const int16_t*, int32_t, int32_t*, int32_t))

PrimitiveStatus ZeroVector16(int16_t* dst, int32_t len) { return Dispatch(ZeroVector16Variants, dst, len); }
// The dispatchers add no checks of their own: each passes its table and arguments on, and the
// selected body validates them.
PrimitiveStatus CopyVector16(const int16_t* src, int16_t* dst, int32_t len) { return Dispatch(CopyVector16Variants, src, dst, len); }
PrimitiveStatus MoveVector16(const int16_t* src, int16_t* dst, int32_t len) { return Dispatch(MoveVector16Variants, src, dst, len); }
PrimitiveStatus AddVectorSat16(const int16_t* a, const int16_t* b, int16_t* dst, int32_t len) { return Dispatch(AddVectorSat16Variants, a, b, dst, len); }
// a is subtracted from b, as in the body: dst = b - a.
PrimitiveStatus SubtractVectorSat16(const int16_t* a, const int16_t* b, int16_t* dst, int32_t len) { return Dispatch(SubtractVectorSat16Variants, a, b, dst, len); }
PrimitiveStatus SubtractVectorInPlaceSat16(const int16_t* src, int16_t* srcDst, int32_t len) { return Dispatch(SubtractVectorInPlaceSat16Variants, src, srcDst, len); }
PrimitiveStatus AddConstantInPlaceSat16(int32_t value, int16_t* srcDst, int32_t len) { return Dispatch(AddConstantInPlaceSat16Variants, value, srcDst, len); }
PrimitiveStatus AddVectorInPlaceScaled16(const int16_t* src, int16_t* srcDst, int32_t len, int32_t scale) { return Dispatch(AddVectorInPlaceScaled16Variants, src, srcDst, len, scale); }
PrimitiveStatus AbsVectorInPlaceSat16(int16_t* srcDst, int32_t len) { return Dispatch(AbsVectorInPlaceSat16Variants, srcDst, len); }
PrimitiveStatus ShiftRightVectorInPlace16(int32_t shift, int16_t* srcDst, int32_t len) { return Dispatch(ShiftRightVectorInPlace16Variants, shift, srcDst, len); }
PrimitiveStatus ShiftRightVector16(const int16_t* src, int32_t shift, int16_t* dst, int32_t len) { return Dispatch(ShiftRightVector16Variants, src, shift, dst, len); }
PrimitiveStatus ShiftLeftVectorInPlace16(int32_t shift, int16_t* srcDst, int32_t len) { return Dispatch(ShiftLeftVectorInPlace16Variants, shift, srcDst, len); }
PrimitiveStatus ShiftLeftVector16(const int16_t* src, int32_t shift, int16_t* dst, int32_t len) { return Dispatch(ShiftLeftVector16Variants, src, shift, dst, len); }
PrimitiveStatus MinimumValue16(const int16_t* src, int32_t len, int16_t* result) { return Dispatch(MinimumValue16Variants, src, len, result); }
PrimitiveStatus MaximumValue16(const int16_t* src, int32_t len, int16_t* result) { return Dispatch(MaximumValue16Variants, src, len, result); }
PrimitiveStatus SumScaled(const int16_t* src, int32_t len, int32_t* result, int32_t scale) { return Dispatch(SumScaledVariants, src, len, result, scale); }
PrimitiveStatus DotProductScaled(const int16_t* a, const int16_t* b, int32_t len, int32_t* result, int32_t scale) { return Dispatch(DotProductScaledVariants, a, b, len, result, scale); }

}  // namespace qorhs::speech
