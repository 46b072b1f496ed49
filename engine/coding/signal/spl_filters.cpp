// Filters and linear prediction of the signal-processing library.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/coding/signal/signal_processing.h"
#include "engine/coding/signal/spl_fixed.h"
#include "engine/coding/signal/spl_tables.h"

using namespace vox::spl;

// Turns signals into autocorrelations, autocorrelations into predictor and reflection
// coefficients, and runs the matching filters. The autocorrelation shifts all its lags by one
// common amount, reported through scale, so the ratios on which both recursions depend are kept.
// Reflection coefficients are Q15 and predictor coefficients Q12, with 4096 as 1.0. Most filters
// read history directly before their buffers, which the caller must provide; VoxSpl_FilterAR keeps
// its history in separate state arrays instead.
int VoxSpl_AutoCorrelation(const int16_t* in, int in_length, int order, int32_t* result, int* scale) {
  if (in == nullptr || result == nullptr || scale == nullptr || in_length < 0) return -1;
  if (order < 0) order = in_length;
  if (order > in_length) return -1;
  const int16_t peak = VoxSpl_MaxAbsValueW16C(in, in_length);
  int scaling = 0;
  if (peak != 0 && in_length > 0) {
    const int nbits = VoxSpl_GetSizeInBits(static_cast<uint32_t>(in_length));
    const int t = VoxSpl_NormW32(Mul16(peak, peak));
    // Picks a shift that lets in_length products add up within 32 bits. For 160 samples with peak
    // 32767, the length needs 8 bits and the square has one spare, so the shift is 7.
    scaling = t > nbits ? 0 : nbits - t;
  }
  for (int lag = 0; lag <= order; ++lag) {
    int32_t sum = 0;
    for (int j = 0; j < in_length - lag; ++j) sum = WrapAdd32(sum, Shr(Mul16(in[j], in[j + lag]), scaling));
    result[lag] = sum;
  }
  *scale = scaling;
  return order + 1;
}

namespace {
// Product of two double-precision values (hi, low) in the form used by the
// Levinson-Durbin recursion.
int32_t DpMul(int16_t hi1, int16_t low1, int16_t hi2, int16_t low2) {
  // Multiplies two split values by summing the high product and both cross products; the product
  // of the low parts is too small to matter and is dropped. The doubling turns Q30 into Q31.
  int32_t p = Mul16(hi1, hi2);
  p = WrapAdd32(p, Mul16(hi1, low2) >> 15);
  p = WrapAdd32(p, Mul16(low1, hi2) >> 15);
  return Shl(p, 1);
}

// 1 - k^2 in Q31 for a reflection coefficient given as (hi, low) in Q31.
int32_t OneMinusKSquare(int16_t k_hi, int16_t k_low) {
  // The shift by 14 instead of 15 counts the cross product twice, as squaring hi + low requires.
  int32_t k2 = Shl(WrapAdd32(Mul16(k_hi, k_low) >> 14, Mul16(k_hi, k_hi)), 1);
  k2 = AbsWrap(k2);
  return WrapSub32(0x7FFFFFFF, k2);
}
}  // namespace

// Solves for the predictor one order at a time, using each new reflection coefficient to update
// the earlier ones. Returns 1 on success and 0 for bad arguments or an unstable filter. In the
// unstable case K already holds the coefficients found so far, while A is untouched because it is
// written only at the end.
int16_t VoxSpl_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, int16_t order) {
  if (R == nullptr || A == nullptr || K == nullptr || order < 1 || order > kVoxSplMaxLpcOrder) return 0;
  int16_t R_hi[kVoxSplMaxLpcOrder + 1], R_low[kVoxSplMaxLpcOrder + 1];
  int16_t A_hi[kVoxSplMaxLpcOrder + 1], A_low[kVoxSplMaxLpcOrder + 1];
  int16_t A_upd_hi[kVoxSplMaxLpcOrder + 1], A_upd_low[kVoxSplMaxLpcOrder + 1];

  // All lags get the shift that normalises R[0], which keeps their ratios and makes R[0] a
  // suitable divisor for VoxSpl_DivW32HiLow.
  const int norm0 = VoxSpl_NormW32(R[0]);
  for (int i = 0; i <= order; ++i) {
    const int32_t v = Shl(R[i], norm0);
    R_hi[i] = HiPart(v);
    R_low[i] = LowPart(v);
  }

  // First reflection coefficient K = -R[1] / R[0] (Q31).
  int32_t t2 = Rebuild(R_hi[1], R_low[1]);
  int32_t t3 = AbsWrap(t2);
  int32_t t1 = VoxSpl_DivW32HiLow(t3, R_hi[0], R_low[0]);
  if (t2 > 0) t1 = plat::fx::WrapNeg32(t1);
  int16_t K_hi = HiPart(t1);
  int16_t K_low = LowPart(t1);
  K[0] = K_hi;
  // Predictor coefficients can exceed 1.0, so they are held in Q27, which leaves room for
  // magnitudes below 16.
  t1 >>= 4;  // A[1] in Q27
  A_hi[1] = HiPart(t1);
  A_low[1] = LowPart(t1);

  // Alpha = R[0] * (1 - K^2).
  t1 = OneMinusKSquare(K_hi, K_low);
  t1 = DpMul(R_hi[0], R_low[0], HiPart(t1), LowPart(t1));
  // The prediction error shrinks with each order. It is renormalised to keep the divisor precise,
  // and alpha_exp accumulates the shifts that must be undone after each division.
  int alpha_exp = VoxSpl_NormW32(t1);
  t1 = Shl(t1, alpha_exp);
  int16_t alpha_hi = HiPart(t1);
  int16_t alpha_low = LowPart(t1);

  for (int i = 2; i <= order; ++i) {
    t1 = 0;
    for (int j = 1; j < i; ++j) t1 = WrapAdd32(t1, DpMul(R_hi[j], R_low[j], A_hi[i - j], A_low[i - j]));
    // A Q31 lag times a Q27 coefficient gives Q27, so four places align the sum with R[i], whose
    // coefficient is an implicit 1.0.
    t1 = Shl(t1, 4);
    t1 = WrapAdd32(t1, Rebuild(R_hi[i], R_low[i]));

    t2 = AbsWrap(t1);
    t3 = VoxSpl_DivW32HiLow(t2, alpha_hi, alpha_low);
    if (t1 > 0) t3 = plat::fx::WrapNeg32(t3);

    // De-normalise, saturating when the coefficient would not fit.
    const int norm = VoxSpl_NormW32(t3);
    // Dividing by the normalised error made the quotient 2^alpha_exp too small; this restores it
    // if there are enough spare bits. A saturated value then fails the stability test below.
    if (t3 == 0 || norm >= alpha_exp) {
      t3 = Shl(t3, alpha_exp);
    } else {
      t3 = t3 > 0 ? plat::fx::kMax32 : plat::fx::kMin32;
    }
    K_hi = HiPart(t3);
    K_low = LowPart(t3);
    K[i - 1] = K_hi;
    // Stops at a magnitude of about 0.9995, before the remaining error gets too close to zero to
    // divide by.
    if ((K_hi < 0 ? -static_cast<int32_t>(K_hi) : K_hi) > 32750) return 0;  // unstable

    // Results go to separate arrays because entry i - j is still needed in its old form when its
    // mirror is computed.
    for (int j = 1; j < i; ++j) {
      int32_t a = Rebuild(A_hi[j], A_low[j]);
      a = WrapAdd32(a, DpMul(K_hi, K_low, A_hi[i - j], A_low[i - j]));
      A_upd_hi[j] = HiPart(a);
      A_upd_low[j] = LowPart(a);
    }
    t3 >>= 4;  // K in Q27
    A_upd_hi[i] = HiPart(t3);
    A_upd_low[i] = LowPart(t3);

    t1 = OneMinusKSquare(K_hi, K_low);
    t1 = DpMul(alpha_hi, alpha_low, HiPart(t1), LowPart(t1));
    const int n = VoxSpl_NormW32(t1);
    t1 = Shl(t1, n);
    alpha_hi = HiPart(t1);
    alpha_low = LowPart(t1);
    alpha_exp += n;

    for (int j = 1; j <= i; ++j) {
      A_hi[j] = A_upd_hi[j];
      A_low[j] = A_upd_low[j];
    }
  }

  A[0] = 4096;
  for (int i = 1; i <= order; ++i) {
    const int32_t a = Rebuild(A_hi[i], A_low[i]);
    // Doubling moves Q27 to Q28, and dropping 16 bits with rounding leaves Q12; 1.0 would pass
    // from 2^27 to 4096.
    A[i] = static_cast<int16_t>(WrapAdd32(Shl(a, 1), 32768) >> 16);
  }
  return 1;
}

// Builds the predictor from Q15 reflection coefficients by the step-up recursion. With k = {16384,
// 8192}, a[1] starts at 2048; the next order sets a[2] to 1024 and a[1] to 2048 + 512 = 2560. A
// use_order below 1 still writes a[0].
void VoxSpl_ReflCoefToLpc(const int16_t* k, int use_order, int16_t* a) {
  if (k == nullptr || a == nullptr || use_order > kVoxSplMaxLpcOrder) return;
  a[0] = 4096;
  if (use_order < 1) return;
  int16_t any[kVoxSplMaxLpcOrder + 1];
  a[1] = static_cast<int16_t>(k[0] >> 3);
  for (int m = 1; m < use_order; ++m) {
    any[m + 1] = static_cast<int16_t>(k[m] >> 3);
    // The new row is collected in any because a[i] and a[m + 1 - i] each depend on the other's old
    // value.
    for (int i = 1; i <= m; ++i) any[i] = Low16(a[i] + (Mul16(a[m + 1 - i], k[m]) >> 15));
    for (int i = 1; i <= m + 1; ++i) a[i] = any[i];
  }
}

// Derives reflection coefficients by a Schur recursion on two 16-bit rows, without forming
// predictor coefficients. P[0] carries the remaining error and P[1] the next numerator.
void VoxSpl_AutoCorrToReflCoef(const int32_t* R, int use_order, int16_t* K) {
  if (R == nullptr || K == nullptr || use_order < 1 || use_order > kVoxSplMaxLpcOrder) return;
  int16_t P[kVoxSplMaxLpcOrder + 1], W[kVoxSplMaxLpcOrder + 1];
  const int s = VoxSpl_NormW32(R[0]);
  for (int i = 0; i <= use_order; ++i) {
    const int16_t acf = static_cast<int16_t>(Shl(R[i], s) >> 16);
    P[i] = acf;
    W[i] = acf;
  }
  for (int n = 1; n <= use_order; ++n) {
    const int32_t p1 = P[1] < 0 ? -static_cast<int32_t>(P[1]) : P[1];
    // A numerator above the error would mean a coefficient beyond 1.0, so this and all later
    // coefficients are set to zero.
    if (P[0] < p1) {
      for (int i = n - 1; i < use_order; ++i) K[i] = 0;
      return;
    }
    int16_t k = 0;
    if (P[1] != 0) {
      // 15-step restoring division |P[1]| / P[0] in Q15.
      int32_t num = p1;
      const int32_t den = P[0];
      int32_t q = 0;
      // With P[0] = 16384 and P[1] = 8192, the first step sets a bit and 14 more shifts carry it
      // to 16384, or 0.5. Equal values give 32767, so the quotient always fits.
      for (int step = 0; step < 15; ++step) {
        num <<= 1;
        q <<= 1;
        if (num >= den) {
          num -= den;
          q += 1;
        }
      }
      k = static_cast<int16_t>(P[1] > 0 ? -q : q);
    }
    K[n - 1] = k;
    if (n == use_order) return;
    // Reduces the error by the factor 1 - k^2; in the example above, 16384 becomes 12288.
    P[0] = Sat16(P[0] + ((Mul16(P[1], k) + 16384) >> 15));
    for (int i = 1; i <= use_order - n; ++i) {
      const int16_t next = P[i + 1];
      // P[i] has to be updated before W[i], because it needs the old W[i].
      P[i] = Sat16(next + ((Mul16(W[i], k) + 16384) >> 15));
      W[i] = Sat16(W[i] + ((Mul16(next, k) + 16384) >> 15));
    }
  }
}

namespace {
constexpr int64_t kQ12SumMin = -134217728;
constexpr int64_t kQ12SumMax = 134215679;
// The limits are -32768 * 4096 and 32767 * 4096 + 2047, the widest sums that still round into 16
// bits, so clamping before the shift is enough.
int16_t RoundQ12Clamped(int64_t sum) {
  if (sum < kQ12SumMin) sum = kQ12SumMin;
  if (sum > kQ12SumMax) sum = kQ12SumMax;
  return static_cast<int16_t>((sum + 2048) >> 12);
}
}  // namespace

// Output i reads in[i] back to in[i - B_length + 1], so B_length - 1 valid samples must lie before
// in.
void VoxSpl_FilterMAFastQ12(const int16_t* in, int16_t* out, const int16_t* B, int16_t B_length,
                            int16_t length) {
  if (in == nullptr || out == nullptr || B == nullptr || B_length <= 0) return;
  for (int i = 0; i < length; ++i) {
    int64_t sum = 0;
    for (int j = 0; j < B_length; ++j) sum += static_cast<int64_t>(B[j]) * in[i - j];
    out[i] = RoundQ12Clamped(sum);
  }
}

// Feeds back its own rounded and clamped outputs, so out must be preceded by coefficients_length -
// 1 earlier outputs. The first coefficient scales the input.
void VoxSpl_FilterARFastQ12(const int16_t* in, int16_t* out, const int16_t* coefficients,
                            int coefficients_length, int length) {
  if (in == nullptr || out == nullptr || coefficients == nullptr || coefficients_length <= 0) return;
  for (int i = 0; i < length; ++i) {
    int64_t sum = static_cast<int64_t>(coefficients[0]) * in[i];
    for (int j = 1; j < coefficients_length; ++j) sum -= static_cast<int64_t>(coefficients[j]) * out[i - j];
    out[i] = RoundQ12Clamped(sum);
  }
}

// Recursive filter that carries the rounding remainder of each output in filtered_low, so that
// feedback works on more than 16 bits. a[0] is never read and counts as 4096, matching the input
// shift of 12. Returns the number of samples filtered, or -1 if a length does not fit.
int VoxSpl_FilterAR(const int16_t* a, int a_length, const int16_t* x, int x_length, int16_t* state,
                    int state_length, int16_t* state_low, int state_low_length, int16_t* filtered,
                    int16_t* filtered_low, int filtered_low_length) {
  if (a == nullptr || x == nullptr || state == nullptr || state_low == nullptr || filtered == nullptr ||
      filtered_low == nullptr || a_length < 1 || x_length < 0 || state_length < a_length - 1 ||
      state_low_length < state_length || filtered_low_length < x_length) {
    return -1;
  }
  for (int i = 0; i < x_length; ++i) {
    int32_t o = Shl(x[i], 12);
    int32_t o_low = 0;
    // Feedback taps that reach outputs of this call are handled first; the next loop takes the
    // remaining ones from the saved state.
    const int stop = (i + 1 < a_length) ? i + 1 : a_length;
    for (int j = 1; j < stop; ++j) {
      o = WrapSub32(o, Mul16(a[j], filtered[i - j]));
      o_low = WrapSub32(o_low, Mul16(a[j], filtered_low[i - j]));
    }
    for (int j = i + 1; j < a_length; ++j) {
      // The newest saved sample sits at the end of state: for i = 0, tap 1 reads the last entry
      // and tap 2 the one before it.
      const int s = state_length - 1 - (j - i - 1);
      o = WrapSub32(o, Mul16(a[j], state[s]));
      o_low = WrapSub32(o_low, Mul16(a[j], state_low[s]));
    }
    o = WrapAdd32(o, o_low >> 12);
    filtered[i] = Low16(WrapAdd32(o, 2048) >> 12);
    // Stores what rounding removed from the Q12 value, for use by later samples.
    filtered_low[i] = Low16(WrapSub32(o, Shl(filtered[i], 12)));
  }
  if (x_length >= state_length) {
    VoxSpl_CopyFromEndW16(filtered, x_length, a_length - 1, state);
    VoxSpl_CopyFromEndW16(filtered_low, x_length, a_length - 1, state_low);
  } else {
    // Short blocks slide the history down and append the new outputs. Going upwards reads each
    // entry before it is overwritten.
    for (int i = 0; i < state_length - x_length; ++i) {
      state[i] = state[i + x_length];
      state_low[i] = state_low[i + x_length];
    }
    for (int i = 0; i < x_length; ++i) {
      state[state_length - x_length + i] = filtered[i];
      state_low[state_length - x_length + i] = filtered_low[i];
    }
  }
  return x_length;
}

int VoxSpl_DownsampleFastC(const int16_t* in, int in_length, int16_t* out, int out_length,
                           const int16_t* coefficients, int coefficients_length, int factor, int delay) {
  if (in == nullptr || out == nullptr || coefficients == nullptr || out_length <= 0 ||
      coefficients_length <= 0 || factor <= 0 || delay < 0) {
    return -1;
  }
  // One past the last input index used: delay 2, factor 4 and 3 outputs read around 2, 6 and 10,
  // giving 11. The 64-bit arithmetic keeps large factors from overflowing.
  const int64_t end = static_cast<int64_t>(delay) + static_cast<int64_t>(factor) * (out_length - 1) + 1;
  if (in_length < end) return -1;
  int k = 0;
  for (int64_t i = delay; i < end; i += factor) {
    int64_t sum = 2048;
    // The filter looks backwards from i, so if delay is below coefficients_length - 1, samples
    // before in must be valid.
    for (int j = 0; j < coefficients_length; ++j) sum += static_cast<int64_t>(coefficients[j]) * in[i - j];
    out[k++] = Sat16(sum >> 12);
  }
  return 0;
}

void VoxSpl_CrossCorrelationC(int32_t* out, const int16_t* seq1, const int16_t* seq2, int16_t dim_seq,
                              int16_t dim_cross, int16_t right_shifts, int16_t step_seq2) {
  if (out == nullptr || seq1 == nullptr || seq2 == nullptr) return;
  for (int i = 0; i < dim_cross; ++i) {
    // A negative step moves seq2 towards lower addresses, so the caller must make the whole range
    // readable on that side.
    const int16_t* s2 = seq2 + static_cast<std::ptrdiff_t>(step_seq2) * i;
    int32_t sum = 0;
    for (int j = 0; j < dim_seq; ++j) sum = WrapAdd32(sum, Shr(Mul16(seq1[j], s2[j]), right_shifts));
    out[i] = sum;
  }
}

void VoxSpl_GetHanningWindow(int16_t* v, int16_t size) {
  if (v == nullptr || size <= 0) return;
  const int32_t step = VoxSpl_DivW32W16(int32_t{1} << 30, size);
  // Starts half a table entry back for sizes up to 512 and a quarter entry for larger ones. For
  // size 256 the step is one entry, so the first position is 0.5 and the last 255.5, using each of
  // the indices 0 to 255 once.
  int32_t index = size <= 512 ? -(int32_t{1} << 21) : -(int32_t{1} << 20);
  for (int i = 0; i < size; ++i) {
    index = WrapAdd32(index, step);
    int t = index >> 22;
    if (t < 0) t = 0;
    if (t > 255) t = 255;
    v[i] = kHanningTable[t];
  }
}
