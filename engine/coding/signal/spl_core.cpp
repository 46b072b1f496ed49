// Vector searches, fills, shifts, arithmetic and random numbers of the
// signal-processing library, and its one-time initialisation.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/coding/signal/signal_processing.h"
#include "engine/coding/signal/spl_fixed.h"
#include "engine/coding/signal/spl_tables.h"

using namespace vox::spl;

// Holds the scalar kernels of the library and the function pointers through which some of them can
// be called. The pointers stay null until VoxSpl_Init has run, so that call must finish before
// code uses one unchecked; the functions ending in C and the plain helpers need no set-up. Vector
// routines test their pointers and return early, mostly with a sentinel or no effect, while shift
// counts are largely left to the caller. The arithmetic part builds on itself: normalisation feeds
// bit counts, bit counts feed the scaling choice, and that choice keeps the energy sum within 32
// bits. The random generators keep their state in the caller's seed.
VoxSplMaxAbsValueW16Fn VoxSpl_MaxAbsValueW16 = nullptr;
VoxSplMaxAbsValueW32Fn VoxSpl_MaxAbsValueW32 = nullptr;
VoxSplMaxValueW16Fn VoxSpl_MaxValueW16 = nullptr;
VoxSplMaxValueW32Fn VoxSpl_MaxValueW32 = nullptr;
VoxSplMinValueW16Fn VoxSpl_MinValueW16 = nullptr;
VoxSplMinValueW32Fn VoxSpl_MinValueW32 = nullptr;
VoxSplCrossCorrelationFn VoxSpl_CrossCorrelation = nullptr;
VoxSplDownsampleFastFn VoxSpl_DownsampleFast = nullptr;
VoxSplScaleAndAddVectorsWithRoundFn VoxSpl_ScaleAndAddVectorsWithRound = nullptr;
VoxSplRealFFTFn VoxSpl_RealForwardFFT = nullptr;
VoxSplRealFFTFn VoxSpl_RealInverseFFT = nullptr;

namespace {
// Statically initialised guard: needs no set-up before the first VoxSpl_Init.
std::mutex g_init_lock;
bool g_pointers_installed = false;
}  // namespace

void VoxSpl_InitPointers() {
  VoxSpl_MaxAbsValueW16 = VoxSpl_MaxAbsValueW16C;
  VoxSpl_MaxAbsValueW32 = VoxSpl_MaxAbsValueW32C;
  VoxSpl_MaxValueW16 = VoxSpl_MaxValueW16C;
  VoxSpl_MaxValueW32 = VoxSpl_MaxValueW32C;
  VoxSpl_MinValueW16 = VoxSpl_MinValueW16C;
  VoxSpl_MinValueW32 = VoxSpl_MinValueW32C;
  VoxSpl_CrossCorrelation = VoxSpl_CrossCorrelationC;
  VoxSpl_DownsampleFast = VoxSpl_DownsampleFastC;
  VoxSpl_ScaleAndAddVectorsWithRound = VoxSpl_ScaleAndAddVectorsWithRoundC;
  VoxSpl_RealForwardFFT = VoxSpl_RealForwardFFTC;
  VoxSpl_RealInverseFFT = VoxSpl_RealInverseFFTC;
}

void VoxSpl_Init() {
  // The flag is read and written only under this lock, so concurrent first calls install the
  // pointers once and a late caller waits until they are set.
  std::lock_guard<std::mutex> lock(g_init_lock);
  if (!g_pointers_installed) {
    VoxSpl_InitPointers();
    g_pointers_installed = true;
  }
}

// ---------------------------------------------------------------------------
// Vector searches.
// ---------------------------------------------------------------------------
int16_t VoxSpl_MaxAbsValueW16C(const int16_t* vector, int length) {
  // Magnitudes are never negative, so -1 marks missing or empty input and stays distinct from the
  // 0 of an all-zero vector.
  if (vector == nullptr || length <= 0) return -1;
  int32_t maximum = 0;
  for (int i = 0; i < length; ++i) {
    const int32_t a = vector[i] < 0 ? -static_cast<int32_t>(vector[i]) : vector[i];
    if (a > maximum) maximum = a;
  }
  // Only -32768 can trigger the clamp: its magnitude 32768 is held in 32 bits above, but does not
  // fit the return type.
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

int32_t VoxSpl_MaxAbsValueW32C(const int32_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  uint32_t maximum = 0;
  for (int i = 0; i < length; ++i) {
    const uint32_t v = static_cast<uint32_t>(vector[i]);
    // Negating in unsigned arithmetic keeps the most negative input defined: it becomes
    // 0x80000000, which the return statement clamps to 0x7FFFFFFF.
    const uint32_t a = vector[i] < 0 ? 0u - v : v;
    if (a > maximum) maximum = a;
  }
  return static_cast<int32_t>(maximum > 0x7FFFFFFFu ? 0x7FFFFFFFu : maximum);
}

int16_t VoxSpl_MaxValueW16C(const int16_t* vector, int length) {
  // Empty input yields the start value of the search, so a caller cannot tell it from a vector
  // holding only -32768. The other maximum and minimum value searches follow the same pattern with
  // their own limits.
  if (vector == nullptr || length <= 0) return -32768;
  int16_t m = -32768;
  for (int i = 0; i < length; ++i)
    if (vector[i] > m) m = vector[i];
  return m;
}

int32_t VoxSpl_MaxValueW32C(const int32_t* vector, int length) {
  if (vector == nullptr || length <= 0) return plat::fx::kMin32;
  int32_t m = plat::fx::kMin32;
  for (int i = 0; i < length; ++i)
    if (vector[i] > m) m = vector[i];
  return m;
}

int16_t VoxSpl_MinValueW16C(const int16_t* vector, int length) {
  if (vector == nullptr || length <= 0) return 32767;
  int16_t m = 32767;
  for (int i = 0; i < length; ++i)
    if (vector[i] < m) m = vector[i];
  return m;
}

int32_t VoxSpl_MinValueW32C(const int32_t* vector, int length) {
  if (vector == nullptr || length <= 0) return plat::fx::kMax32;
  int32_t m = plat::fx::kMax32;
  for (int i = 0; i < length; ++i)
    if (vector[i] < m) m = vector[i];
  return m;
}

int VoxSpl_MaxAbsIndexW16(const int16_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  int index = 0;
  // Starting below every magnitude lets element 0 win the first comparison, and the strict test
  // keeps the lowest index on ties. Here -32768 counts as 32768 and so beats 32767, whereas
  // VoxSpl_MaxAbsValueW16C reports 32767 for both.
  int32_t maximum = -1;
  for (int i = 0; i < length; ++i) {
    const int32_t a = vector[i] < 0 ? -static_cast<int32_t>(vector[i]) : vector[i];
    if (a > maximum) {
      maximum = a;
      index = i;
    }
  }
  return index;
}

int VoxSpl_MaxIndexW16(const int16_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  // The search seeds itself with element 0 and moves only on a strictly larger value, so the first
  // of several equal maxima is returned. The other index searches below resolve ties the same way.
  int index = 0;
  for (int i = 1; i < length; ++i)
    if (vector[i] > vector[index]) index = i;
  return index;
}

int VoxSpl_MaxIndexW32(const int32_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  int index = 0;
  for (int i = 1; i < length; ++i)
    if (vector[i] > vector[index]) index = i;
  return index;
}

int VoxSpl_MinIndexW32(const int32_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  int index = 0;
  for (int i = 1; i < length; ++i)
    if (vector[i] < vector[index]) index = i;
  return index;
}

// ---------------------------------------------------------------------------
// Fills and copies.
// ---------------------------------------------------------------------------
void VoxSpl_MemSetW16(int16_t* ptr, int16_t value, int length) {
  if (ptr == nullptr) return;
  for (int i = 0; i < length; ++i) ptr[i] = value;
}

void VoxSpl_MemSetW32(int32_t* ptr, int32_t value, int length) {
  if (ptr == nullptr) return;
  for (int i = 0; i < length; ++i) ptr[i] = value;
}

// The destination pointer names the highest address written, not the start of the buffer. With
// length 3, source[0..2] land in dest[0], dest[-1] and dest[-2], so two valid elements must
// precede dest.
void VoxSpl_MemCpyReversedOrder(int16_t* dest, const int16_t* source, int length) {
  if (dest == nullptr || source == nullptr) return;
  for (int i = 0; i < length; ++i) *(dest - i) = source[i];
}

// Copies the last samples elements and returns how many were copied; for length 10 and samples 3
// these are in[7] to in[9]. Rejected arguments return 0, the same as a request for no samples. The
// memmove permits source and destination to overlap.
int VoxSpl_CopyFromEndW16(const int16_t* in, int length, int samples, int16_t* out) {
  if (in == nullptr || out == nullptr || samples < 0 || samples > length) return 0;
  std::memmove(out, in + (length - samples), sizeof(int16_t) * static_cast<size_t>(samples));
  return samples;
}

// ---------------------------------------------------------------------------
// Shifts and scalings.
// ---------------------------------------------------------------------------
void VoxSpl_VectorBitShiftW16(int16_t* out, int16_t length, const int16_t* in, int16_t right_shifts) {
  if (out == nullptr || in == nullptr) return;
  for (int i = 0; i < length; ++i)
    out[i] = Low16(right_shifts > 0 ? Shr(in[i], right_shifts) : Shl(in[i], -right_shifts));
}

// A positive count shifts right, while zero or a negative count goes through the left shift with
// its sign removed, so -2 means two places left. Each element is read before its own slot is
// written, which makes in-place use possible.
void VoxSpl_VectorBitShiftW32(int32_t* out, int16_t length, const int32_t* in, int16_t right_shifts) {
  if (out == nullptr || in == nullptr) return;
  for (int i = 0; i < length; ++i)
    out[i] = right_shifts > 0 ? Shr(in[i], right_shifts) : Shl(in[i], -right_shifts);
}

void VoxSpl_VectorBitShiftW32ToW16(int16_t* out, int length, const int32_t* in, int16_t right_shifts) {
  if (out == nullptr || in == nullptr) return;
  for (int i = 0; i < length; ++i)
    out[i] = Low16(right_shifts >= 0 ? Shr(in[i], right_shifts) : Shl(in[i], -right_shifts));
}

void VoxSpl_ScaleVector(const int16_t* in, int16_t* out, int16_t gain, int16_t length, int right_shifts) {
  if (out == nullptr || in == nullptr) return;
  for (int i = 0; i < length; ++i) out[i] = Low16(Shr(Mul16(in[i], gain), right_shifts));
}

// Differs from VoxSpl_ScaleVector only in narrowing through Sat16 instead of Low16. The product is
// shifted first, so only the scaled value has to fit 16 bits.
void VoxSpl_ScaleVectorWithSat(const int16_t* in, int16_t* out, int16_t gain, int16_t length,
                               int right_shifts) {
  if (out == nullptr || in == nullptr) return;
  for (int i = 0; i < length; ++i) out[i] = Sat16(Shr(Mul16(in[i], gain), right_shifts));
}

// Each product is shifted by its own amount before the addition, so the two inputs may carry
// different scales, and the fraction of each is dropped separately without rounding.
void VoxSpl_ScaleAndAddVectors(const int16_t* in1, int16_t gain1, int shift1, const int16_t* in2,
                               int16_t gain2, int shift2, int16_t* out, int length) {
  if (in1 == nullptr || in2 == nullptr || out == nullptr) return;
  for (int i = 0; i < length; ++i)
    out[i] = Low16(Shr(Mul16(in1[i], gain1), shift1) + Shr(Mul16(in2[i], gain2), shift2));
}

int VoxSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in1, int16_t scale1, const int16_t* in2,
                                        int16_t scale2, int right_shifts, int16_t* out, int length) {
  if (in1 == nullptr || in2 == nullptr || out == nullptr || length <= 0 || right_shifts < 0) return -1;
  // The rounding term is half of the divisor: a shift of 4 gives 16 >> 1 = 8, and a shift of 0
  // gives 0. A shift of 31 needs its own constant because 1 << 31 does not fit a signed 32-bit
  // value.
  const int32_t round = right_shifts >= 31 ? 0x40000000 : (int32_t{1} << right_shifts) >> 1;
  for (int i = 0; i < length; ++i) {
    // The sum is formed before the single shift, so both products must share one scale. Two
    // products of -32768 by -32768 already add up to 2^31, which is why the additions go through
    // the wrapping helper.
    const int32_t sum = WrapAdd32(WrapAdd32(Mul16(in1[i], scale1), Mul16(in2[i], scale2)), round);
    out[i] = Low16(Shr(sum, right_shifts));
  }
  return 0;
}

void VoxSpl_ElementwiseVectorMult(int16_t* out, const int16_t* in, const int16_t* win, int16_t length,
                                  int right_shifts) {
  if (out == nullptr || in == nullptr || win == nullptr) return;
  for (int i = 0; i < length; ++i) out[i] = Low16(Shr(Mul16(in[i], win[i]), right_shifts));
}

// The window is walked backwards: win must point at its last element, and length - 1 elements
// before it must be readable. The input still runs forwards.
void VoxSpl_ReverseOrderMultArrayElements(int16_t* out, const int16_t* in, const int16_t* win,
                                          int16_t length, int right_shifts) {
  if (out == nullptr || in == nullptr || win == nullptr) return;
  for (int i = 0; i < length; ++i) out[i] = Low16(Shr(Mul16(in[i], *(win - i)), right_shifts));
}

void VoxSpl_AddVectorsAndShift(int16_t* out, const int16_t* in1, const int16_t* in2, int16_t length,
                               int right_shifts) {
  if (out == nullptr || in1 == nullptr || in2 == nullptr) return;
  for (int i = 0; i < length; ++i) out[i] = Low16(Shr(in1[i] + in2[i], right_shifts));
}

// The constant is added before the shift, so it must be given in the scale of in * gain; passing
// half of 1 << right_shifts makes it act as a rounding term.
void VoxSpl_AffineTransformVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                  int right_shifts, int length) {
  if (out == nullptr || in == nullptr) return;
  for (int i = 0; i < length; ++i)
    out[i] = Low16(Shr(WrapAdd32(Mul16(in[i], gain), add_constant), right_shifts));
}

// Applies the same transform as VoxSpl_AffineTransformVector but accumulates onto the present
// contents of out, which must therefore be initialised.
void VoxSpl_AddAffineVectorToVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                    int right_shifts, int length) {
  if (out == nullptr || in == nullptr) return;
  for (int i = 0; i < length; ++i)
    out[i] = Low16(out[i] + Shr(WrapAdd32(Mul16(in[i], gain), add_constant), right_shifts));
}

// ---------------------------------------------------------------------------
// Arithmetic.
// ---------------------------------------------------------------------------
uint32_t VoxSpl_DivU32U16(uint32_t num, uint16_t den) { return den == 0 ? 0xFFFFFFFFu : num / den; }

int32_t VoxSpl_DivW32W16(int32_t num, int16_t den) {
  // A zero divisor gives the largest positive value whatever the sign of num, so callers cannot
  // read a sign from that result.
  if (den == 0) return 0x7FFFFFFF;
  // The one quotient that does not fit 32 bits saturates.
  if (num == plat::fx::kMin32 && den == -1) return 0x7FFFFFFF;
  return num / den;
}

int16_t VoxSpl_DivW32W16ResW16(int32_t num, int16_t den) {
  if (den == 0) return 0x7FFF;
  // The full 32-bit quotient is narrowed here, so the caller must keep it within 16 bits; 100000 /
  // 2 = 50000 would already be too large.
  return Low16(VoxSpl_DivW32W16(num, den));
}

// Long division on magnitudes produces 31 fraction bits, and the sign is applied last. For 1 / 4
// the second step sets a bit and 29 more shifts carry it to 2^29, which is 0.25 in Q31. When |num|
// is at least |den|, including a zero den with a non-zero num, every step subtracts and the
// magnitude becomes 0x7FFFFFFF.
int32_t VoxSpl_DivResultInQ31(int32_t num, int32_t den) {
  if (num == 0) return 0;
  // The 64-bit magnitude also holds that of the most negative 32-bit input, and leaves room for
  // the doubling in each step.
  int64_t n = num < 0 ? -static_cast<int64_t>(num) : num;
  const int64_t d = den < 0 ? -static_cast<int64_t>(den) : den;
  uint32_t result = 0;
  for (int i = 0; i < 31; ++i) {
    n <<= 1;
    result <<= 1;
    if (n >= d) {
      n -= d;
      result |= 1;
    }
  }
  const int32_t r = static_cast<int32_t>(result & 0x7FFFFFFFu);
  return ((num < 0) != (den < 0)) ? -r : r;
}

// Refines a coarse reciprocal with one Newton step, approx * (2 - den * approx), then multiplies
// by num. The divisor must be normalised with den_hi at least 16384: there 0x1FFFFFFF / 16384 is
// 32767, while any smaller positive den_hi gives an approx beyond 16 bits. The numerator must stay
// below the divisor for the Q31 result to fit.
int32_t VoxSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low) {
  // Q14 reciprocal of the high part.
  const int16_t approx = Low16(VoxSpl_DivW32W16(0x1FFFFFFF, den_hi));
  // 2.0 - den * approx in Q30.
  int32_t t = WrapSub32(0x7FFFFFFF, Shl(Mul16(den_hi, approx), 1));
  t = WrapSub32(t, Shl(Mul16(den_low, approx) >> 15, 1));
  // 1 / den in Q29.
  int16_t t_hi = HiPart(t);
  int16_t t_low = LowPart(t);
  t = Shl(WrapAdd32(Mul16(t_hi, approx), Mul16(t_low, approx) >> 15), 1);
  t_hi = HiPart(t);
  t_low = LowPart(t);
  const int16_t num_hi = HiPart(num);
  const int16_t num_low = LowPart(num);
  int32_t r = WrapAdd32(Mul16(num_hi, t_hi), Mul16(num_hi, t_low) >> 15);
  r = WrapAdd32(r, Mul16(num_low, t_hi) >> 15);
  // The high half of num is Q15 and that of the Q29 reciprocal is Q13, so the product is Q28 and
  // three places bring it to Q31.
  return Shl(r, 3);
}

int16_t VoxSpl_NormW32(int32_t value) { return static_cast<int16_t>(plat::fx::Norm32(value)); }

// Counts leading zeros by halving the tested field. For 0x00012345 the 16-bit test adds nothing
// and the others add 8, 4, 2 and 1, giving 15. Zero returns 0 rather than 32, so
// VoxSpl_GetSizeInBits has to handle it separately.
int16_t VoxSpl_NormU32(uint32_t value) {
  if (value == 0) return 0;
  int16_t zeros = 0;
  if (!(value & 0xFFFF0000u)) { zeros = 16; }
  if (!((value << zeros) & 0xFF000000u)) zeros += 8;
  if (!((value << zeros) & 0xF0000000u)) zeros += 4;
  if (!((value << zeros) & 0xC0000000u)) zeros += 2;
  if (!((value << zeros) & 0x80000000u)) zeros += 1;
  return zeros;
}

int16_t VoxSpl_GetSizeInBits(uint32_t value) {
  if (value == 0) return 0;
  return static_cast<int16_t>(32 - VoxSpl_NormU32(value));
}

namespace {
// 1 + x/2 - 0.5(x/2)^2 + 0.5(x/2)^3 - 0.625(x/2)^4 + 0.875(x/2)^5 with x = in - 1,
// for a Q31 input between 0.5 and 1.
int32_t VoxSpl_SqrtLocal(int32_t in) {
  // Halving the input and subtracting 0.5 gives x/2 directly in Q31, between -0.25 and 0.
  int32_t B = WrapSub32(in >> 1, 0x40000000);
  const int16_t x_half = static_cast<int16_t>(B >> 16);
  // Adding 1.0 takes two steps of 0.5 because 1.0 itself does not fit in Q31.
  B = WrapAdd32(B, 0x40000000);
  B = WrapAdd32(B, 0x40000000);
  const int32_t x2 = Shl(Mul16(x_half, x_half), 1);
  int32_t A = plat::fx::WrapNeg32(x2);
  B = WrapAdd32(B, A >> 1);
  const int16_t a16 = static_cast<int16_t>(A >> 16);
  A = Shl(Mul16(a16, a16), 1);
  int16_t t16 = static_cast<int16_t>(A >> 16);
  // -20480 is -0.625 in Q15, applied to the fourth power; 28672 below is 0.875 for the fifth
  // power.
  B = WrapAdd32(B, Shl(Mul16(-20480, t16), 1));
  A = Shl(Mul16(x_half, t16), 1);
  t16 = static_cast<int16_t>(A >> 16);
  B = WrapAdd32(B, Shl(Mul16(28672, t16), 1));
  t16 = static_cast<int16_t>(x2 >> 16);
  A = Shl(Mul16(x_half, t16), 1);
  B = WrapAdd32(B, A >> 1);
  // Adds half a unit of the upper 16 bits, since the caller keeps only those.
  B = WrapAdd32(B, 32768);
  return B;
}
}  // namespace

int32_t VoxSpl_Sqrt(int32_t value) {
  if (value == 0) return 0;
  const int sh = VoxSpl_NormW32(value);
  int32_t A = Shl(value, sh);
  // Rounding to the upper half is skipped above this bound, where adding 32768 would pass
  // 0x7FFFFFFF.
  if (A <= 0x7FFF7FFF) {
    A = WrapAdd32(A, 32768);
  } else {
    A = 0x7FFFFFFF;
  }
  const int16_t x_norm = static_cast<int16_t>(A >> 16);
  A = plat::fx::SatAbs32(Shl(x_norm, 16));
  A = VoxSpl_SqrtLocal(A);
  // An even shift leaves an odd power of two under the root, so the result is multiplied by 23170
  // / 32768, about 1/sqrt(2), and kept with one more bit. For value 4, sh is 28 and the normalised
  // input 0.5 has a root near 0.7076; the product is about 0.5004, or 32792 in Q16, and 32792 >>
  // 14 is 2.
  if ((sh & 1) == 0) {
    const int16_t t16 = static_cast<int16_t>(A >> 16);
    A = WrapAdd32(Shl(Mul16(23170, t16), 1), 32768);
    A = static_cast<int32_t>(static_cast<uint32_t>(A) & 0x7FFF0000u) >> 15;
  } else {
    A = A >> 16;
  }
  A &= 0xFFFF;
  return A >> (sh >> 1);
}

int32_t VoxSpl_SqrtFloor(int32_t value) {
  if (value <= 0) return 0;
  int64_t v = value;
  int64_t root = 0;
  // Decides one result bit per pass, with root holding twice the value found so far. For 10, n = 1
  // subtracts 4 and sets root to 4, then n = 0 subtracts 5 and sets root to 6; halving gives 3.
  for (int n = 15; n >= 0; --n) {
    const int64_t trial = (root + (int64_t{1} << n)) << n;
    if (v >= trial) {
      v -= trial;
      root |= int64_t{2} << n;
    }
  }
  return static_cast<int32_t>(root >> 1);
}

namespace {
// Advances the caller's seed in place and keeps 31 bits, so equal seeds replay equal sequences.
// Threads sharing one seed must synchronise themselves.
uint32_t IncreaseSeed(uint32_t* seed) {
  *seed = (*seed * 69069u + 1u) & 0x7FFFFFFFu;
  return *seed;
}
}  // namespace

int16_t VoxSpl_RandN(uint32_t* seed) {
  if (seed == nullptr) return 0;
  // Shifting a 31-bit state by 23 leaves an index from 0 to 255.
  return kRandNTable[IncreaseSeed(seed) >> 23];
}

int16_t VoxSpl_RandUArray(int16_t* vector, int16_t length, uint32_t* seed) {
  if (vector == nullptr || seed == nullptr || length <= 0) return length > 0 ? 0 : length;
  // The upper 15 bits of the state are used, so the values lie between 0 and 32767 and are never
  // negative.
  for (int i = 0; i < length; ++i) vector[i] = static_cast<int16_t>(IncreaseSeed(seed) >> 16);
  return length;
}

int32_t VoxSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2, int length, int scaling) {
  if (vector1 == nullptr || vector2 == nullptr) return 0;
  int32_t sum = 0;
  // Each product is shifted before it is added, which protects the sum from overflow but drops low
  // bits in every term.
  for (int i = 0; i < length; ++i) sum = WrapAdd32(sum, Shr(Mul16(vector1[i], vector2[i]), scaling));
  return sum;
}

// Finds the right shift for each square so that times of them can be summed in 32 bits. For 256
// samples with peak 32767, the count needs 9 bits and the square has one spare bit, so the shift
// is 8.
int16_t VoxSpl_GetScalingSquare(const int16_t* in, int length, int times) {
  const int16_t nbits = VoxSpl_GetSizeInBits(static_cast<uint32_t>(times));
  // Missing or empty input keeps -1, whose square is 1, so the normalisation below still sees a
  // non-zero value.
  int32_t peak = -1;
  if (in != nullptr) {
    for (int i = 0; i < length; ++i) {
      const int32_t a = in[i] < 0 ? -static_cast<int32_t>(in[i]) : in[i];
      if (a > peak) peak = a;
    }
  }
  if (peak == 0) return 0;
  const int16_t t = VoxSpl_NormW32(peak * peak);
  return t >= nbits ? 0 : static_cast<int16_t>(nbits - t);
}

// The sum is the energy divided by 2^s, so the value stored in scale_factor is needed to compare
// energies of different vectors.
int32_t VoxSpl_Energy(const int16_t* in, int length, int* scale_factor) {
  const int s = VoxSpl_GetScalingSquare(in, length, length);
  int32_t energy = 0;
  if (in != nullptr) {
    for (int i = 0; i < length; ++i) energy = WrapAdd32(energy, Shr(Mul16(in[i], in[i]), s));
  }
  if (scale_factor != nullptr) *scale_factor = s;
  return energy;
}
