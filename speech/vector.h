// The seventeen vector primitives on 16-bit samples, with their processor
// variants. `NameAt<L>` is the body of level L (the variant `Name_SSE2` is
// `NameAt<Level::Sse2>`); `NameVariants` is the dispatch table; `Name` is
// the dispatcher. Bodies of other primitives call `NameAt<L>` of their own
// level directly, never the dispatcher.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Sets len samples to 0; len must be at least 1, so an empty vector is reported as StatusBadSize.
template <Level L> PrimitiveStatus ZeroVector16At(int16_t* dst, int32_t len);
// For ranges that do not partly overlap; otherwise use MoveVector16At.
template <Level L> PrimitiveStatus CopyVector16At(const int16_t* src, int16_t* dst, int32_t len);
// Gives the result of copying through a temporary buffer, whichever way the ranges overlap.
template <Level L> PrimitiveStatus MoveVector16At(const int16_t* src, int16_t* dst, int32_t len);
// dst = sat16(src1 + src2); dst may be one of the sources.
template <Level L> PrimitiveStatus AddVectorSat16At(const int16_t* src1, const int16_t* src2, int16_t* dst, int32_t len);
// dst = sat16(src2 - src1)
template <Level L> PrimitiveStatus SubtractVectorSat16At(const int16_t* src1, const int16_t* src2, int16_t* dst, int32_t len);
// srcDst = sat16(srcDst - src), so the array updated in place is the one subtracted from.
template <Level L> PrimitiveStatus SubtractVectorInPlaceSat16At(const int16_t* src, int16_t* srcDst, int32_t len);
// Adds the low 16 bits of value, read as signed, to each sample with clamping. The upper half is
// ignored: 65537 adds 1.
template <Level L> PrimitiveStatus AddConstantInPlaceSat16At(int32_t value, int16_t* srcDst, int32_t len);
// srcDst = sat16((src + srcDst) * 2^-scale), ties to even. Any scale is accepted: above 16 the
// result is all zeros, and below -15 it is 32767, -32768 or 0 by the sign of the sum.
template <Level L> PrimitiveStatus AddVectorInPlaceScaled16At(const int16_t* src, int16_t* srcDst, int32_t len, int32_t scale);
// -32768 has no positive 16-bit counterpart and becomes 32767.
template <Level L> PrimitiveStatus AbsVectorInPlaceSat16At(int16_t* srcDst, int32_t len);
// Shifts above 15 act as 15, leaving 0 or -1; a negative shift returns StatusBadShift and changes
// nothing.
template <Level L> PrimitiveStatus ShiftRightVectorInPlace16At(int32_t shift, int16_t* srcDst, int32_t len);
// Rounds toward minus infinity, as an arithmetic shift does. Shift 0 copies src to dst.
template <Level L> PrimitiveStatus ShiftRightVector16At(const int16_t* src, int32_t shift, int16_t* dst, int32_t len);
// Bits shifted out are lost without saturation: 16385 shifted by 2 gives 4. Shifts of 16 or more
// store zeros, and negative ones return StatusBadShift.
template <Level L> PrimitiveStatus ShiftLeftVectorInPlace16At(int32_t shift, int16_t* srcDst, int32_t len);
// Same arithmetic as the in-place form. src must be non-null even when the shift is large enough
// that only zeros are written.
template <Level L> PrimitiveStatus ShiftLeftVector16At(const int16_t* src, int32_t shift, int16_t* dst, int32_t len);
// result receives the value only; MinimumWithIndex16At also gives its position.
template <Level L> PrimitiveStatus MinimumValue16At(const int16_t* src, int32_t len, int16_t* result);
template <Level L> PrimitiveStatus MaximumValue16At(const int16_t* src, int32_t len, int16_t* result);
// result = sat32(sum * 2^-scale), rounded once from the exact sum with ties to even. Samples 1, 2
// and 2 with scale 1 give 2, while 1, 2 and 4 give 4.
template <Level L> PrimitiveStatus SumScaledAt(const int16_t* src, int32_t len, int32_t* result, int32_t scale);
// Scales the exact 64-bit sum of products in the same way, except that a scale above 31 acts as
// 31, so a large sum need not become 0.
template <Level L> PrimitiveStatus DotProductScaledAt(const int16_t* src1, const int16_t* src2, int32_t len, int32_t* result, int32_t scale);

// Status-returning cores of the left shifts (they carry the whole contract of
// ShiftLeftVectorInPlace16 and ShiftLeftVector16, checks included).
template <Level L> PrimitiveStatus ShiftLeftInPlace16CoreAt(int32_t shift, int16_t* srcDst, int32_t len);
// Shift 0 copies and shifts of 16 or more fill with zeros; both cases return before the sign of
// the shift is tested.
template <Level L> PrimitiveStatus ShiftLeft16CoreAt(const int16_t* src, int32_t shift, int16_t* dst, int32_t len);

// The function type in each table must match the body's parameter list, since the entries are
// instances of that body.
inline constexpr VariantTable<PrimitiveStatus(int16_t*, int32_t)> ZeroVector16Variants = QORHS_SPEECH_TABLE_ALL(ZeroVector16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int32_t)> CopyVector16Variants = QORHS_SPEECH_TABLE_ALL(CopyVector16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int32_t)> MoveVector16Variants = QORHS_SPEECH_TABLE_ALL(MoveVector16);
// The last three entries share the Ssse3 body instead of naming later instances. Every level gives
// the same results, so the choice of entry affects only which code runs.
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int32_t)> AddVectorSat16Variants =
    QORHS_SPEECH_TABLE(AddVectorSat16, Generic, Sse2, Sse3, Ssse3, Ssse3, Ssse3);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int32_t)> SubtractVectorSat16Variants =
    QORHS_SPEECH_TABLE(SubtractVectorSat16, Generic, Sse2, Sse3, Ssse3, Ssse3, Ssse3);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int32_t)> SubtractVectorInPlaceSat16Variants =
    QORHS_SPEECH_TABLE(SubtractVectorInPlaceSat16, Generic, Sse2, Sse3, Ssse3, Ssse3, Ssse3);
// The third entry repeats Sse2, unlike the vector additions above, which name Sse3 there.
inline constexpr VariantTable<PrimitiveStatus(int32_t, int16_t*, int32_t)> AddConstantInPlaceSat16Variants =
    QORHS_SPEECH_TABLE(AddConstantInPlaceSat16, Generic, Sse2, Sse2, Ssse3, Ssse3, Ssse3);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int32_t, int32_t)> AddVectorInPlaceScaled16Variants =
    QORHS_SPEECH_TABLE_ALL(AddVectorInPlaceScaled16);
inline constexpr VariantTable<PrimitiveStatus(int16_t*, int32_t)> AbsVectorInPlaceSat16Variants = QORHS_SPEECH_TABLE_ALL(AbsVectorInPlaceSat16);
inline constexpr VariantTable<PrimitiveStatus(int32_t, int16_t*, int32_t)> ShiftRightVectorInPlace16Variants =
    QORHS_SPEECH_TABLE_ALL(ShiftRightVectorInPlace16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int16_t*, int32_t)> ShiftRightVector16Variants =
    QORHS_SPEECH_TABLE_ALL(ShiftRightVector16);
inline constexpr VariantTable<PrimitiveStatus(int32_t, int16_t*, int32_t)> ShiftLeftVectorInPlace16Variants =
    QORHS_SPEECH_TABLE_ALL(ShiftLeftVectorInPlace16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int16_t*, int32_t)> ShiftLeftVector16Variants =
    QORHS_SPEECH_TABLE_ALL(ShiftLeftVector16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int16_t*)> MinimumValue16Variants = QORHS_SPEECH_TABLE_ALL(MinimumValue16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int16_t*)> MaximumValue16Variants = QORHS_SPEECH_TABLE_ALL(MaximumValue16);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int32_t*, int32_t)> SumScaledVariants = QORHS_SPEECH_TABLE_ALL(SumScaled);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int32_t, int32_t*, int32_t)> DotProductScaledVariants =
    QORHS_SPEECH_TABLE_ALL(DotProductScaled);
// The cores have tables of their own beside those of the public left shifts, so they too can be
// selected by level, although no dispatcher for them is declared below.
inline constexpr VariantTable<PrimitiveStatus(int32_t, int16_t*, int32_t)> ShiftLeftInPlace16CoreVariants =
    QORHS_SPEECH_TABLE_ALL(ShiftLeftInPlace16Core);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int16_t*, int32_t)> ShiftLeft16CoreVariants =
    QORHS_SPEECH_TABLE_ALL(ShiftLeft16Core);

// Dispatchers.
PrimitiveStatus ZeroVector16(int16_t* dst, int32_t len);
// The ranges must not partly overlap; MoveVector16 is the call for that.
PrimitiveStatus CopyVector16(const int16_t* src, int16_t* dst, int32_t len);
PrimitiveStatus MoveVector16(const int16_t* src, int16_t* dst, int32_t len);
PrimitiveStatus AddVectorSat16(const int16_t* src1, const int16_t* src2, int16_t* dst, int32_t len);
// dst = sat16(src2 - src1), the same operand order as the body.
PrimitiveStatus SubtractVectorSat16(const int16_t* src1, const int16_t* src2, int16_t* dst, int32_t len);
PrimitiveStatus SubtractVectorInPlaceSat16(const int16_t* src, int16_t* srcDst, int32_t len);
// value comes first here and in the body, as the shift does in the in-place shifts.
PrimitiveStatus AddConstantInPlaceSat16(int32_t value, int16_t* srcDst, int32_t len);
// scale is an exponent, not a factor: 1 halves the sum and -1 doubles it.
PrimitiveStatus AddVectorInPlaceScaled16(const int16_t* src, int16_t* srcDst, int32_t len, int32_t scale);
PrimitiveStatus AbsVectorInPlaceSat16(int16_t* srcDst, int32_t len);
PrimitiveStatus ShiftRightVectorInPlace16(int32_t shift, int16_t* srcDst, int32_t len);
// The shift stands between src and dst, unlike in the in-place form, where it comes first.
PrimitiveStatus ShiftRightVector16(const int16_t* src, int32_t shift, int16_t* dst, int32_t len);
PrimitiveStatus ShiftLeftVectorInPlace16(int32_t shift, int16_t* srcDst, int32_t len);
PrimitiveStatus ShiftLeftVector16(const int16_t* src, int32_t shift, int16_t* dst, int32_t len);
PrimitiveStatus MinimumValue16(const int16_t* src, int32_t len, int16_t* result);
PrimitiveStatus MaximumValue16(const int16_t* src, int32_t len, int16_t* result);
// result is written only when StatusOk is returned, so it keeps its old value on an error.
PrimitiveStatus SumScaled(const int16_t* src, int32_t len, int32_t* result, int32_t scale);
PrimitiveStatus DotProductScaled(const int16_t* src1, const int16_t* src2, int32_t len, int32_t* result, int32_t scale);

}  // namespace qorhs::speech
