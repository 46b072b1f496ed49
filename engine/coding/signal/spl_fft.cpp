// Fixed-point radix-2 complex FFT and inverse FFT, the bit-reversal
// permutation and the real-FFT entry points built on them.
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/coding/signal/signal_processing.h"

namespace {

// Transforms interleaved real and imaginary 16-bit values in place, for up to 1024 complex points.
// Both transforms expect their input in bit-reversed order, so VoxSpl_ComplexBitReverse has to run
// first; the real-FFT entry points copy, reorder and transform in that sequence. The forward
// transform halves at every stage, giving a fixed gain of 1/n, while the inverse shifts only when
// the peak demands it and returns the total shift. Both share one sine table, which is built on
// first use.
constexpr int kMaxStages = 10;

// Entry i = trunc(32767 * sin(2 * pi * i / 1024)); the cosine of index j is
// entry j + 256.
const std::array<int16_t, 768>& SineTable() {
  // A function-local static is initialised once, even with concurrent first callers. The largest
  // sine index used is 511, so the cosine offset of 256 reaches 767, the last entry.
  static const std::array<int16_t, 768> table = [] {
    std::array<int16_t, 768> t{};
    for (int i = 0; i < 768; ++i)
      t[i] = static_cast<int16_t>(std::trunc(32767.0 * std::sin(2.0 * M_PI * i / 1024.0)));
    return t;
  }();
  return table;
}

// The swap pairs (i, r), i < r, r the bit reversal of i, in increasing i.
std::vector<std::pair<int16_t, int16_t>> ReversalPairs(int stages) {
  std::vector<std::pair<int16_t, int16_t>> pairs;
  const int n = 1 << stages;
  for (int i = 1; i < n; ++i) {
    int r = 0;
    for (int b = 0; b < stages; ++b) r |= ((i >> b) & 1) << (stages - 1 - b);
    // Listing a pair only when i < r swaps it once and skips indices that map to themselves; a
    // second swap would undo the first. For 3 stages the pairs are (1,4) and (3,6).
    if (i < r) pairs.emplace_back(static_cast<int16_t>(i), static_cast<int16_t>(r));
  }
  return pairs;
}

const std::vector<std::pair<int16_t, int16_t>>& PairsFor(int stages) {
  static const std::vector<std::pair<int16_t, int16_t>> p7 = ReversalPairs(7);
  static const std::vector<std::pair<int16_t, int16_t>> p8 = ReversalPairs(8);
  // Any count other than 7 selects the table for 8, so callers must check the stage count first.
  return stages == 7 ? p7 : p8;
}

// Swaps complex elements a and b (both 16-bit halves together).
inline void SwapElements(int16_t* frfi, int a, int b) {
  std::swap(frfi[2 * a], frfi[2 * b]);
  std::swap(frfi[2 * a + 1], frfi[2 * b + 1]);
}

int16_t PeakMagnitude(const int16_t* v, int length) {
  // The fallback lets the inverse transform work before VoxSpl_Init has installed the pointer.
  return VoxSpl_MaxAbsValueW16 != nullptr ? VoxSpl_MaxAbsValueW16(v, length) : VoxSpl_MaxAbsValueW16C(v, length);
}

}  // namespace

int VoxSpl_ComplexFFT(int16_t* frfi, int stages, int mode) {
  if (frfi == nullptr || stages < 0 || stages > kMaxStages) return -1;
  const int n = 1 << stages;
  const int16_t* sine = SineTable().data();
  int k = 9;
  for (int l = 1; l < n; l <<= 1, --k) {
    const int step = l << 1;
    for (int m = 0; m < l; ++m) {
      // The table step halves as the butterfly span doubles. With l = 4, k is 7 and the indices 0,
      // 128, 256 and 384 stand for 0, 45, 90 and 135 degrees.
      const int idx = m << k;
      const int32_t wr = sine[idx + 256];
      // The negated sine gives the forward rotation; the inverse transform uses the positive one.
      const int32_t wi = -sine[idx];
      for (int i = m; i < n; i += step) {
        const int j = i + l;
        const int32_t rj = frfi[2 * j], ij = frfi[2 * j + 1];
        const int32_t qr0 = frfi[2 * i], qi0 = frfi[2 * i + 1];
        if (mode == 0) {
          const int32_t tr = (wr * rj - wi * ij) >> 15;
          const int32_t ti = (wr * ij + wi * rj) >> 15;
          // Halving both outputs at every stage limits growth and gives the overall factor 1/n.
          frfi[2 * j] = static_cast<int16_t>((qr0 - tr) >> 1);
          frfi[2 * j + 1] = static_cast<int16_t>((qi0 - ti) >> 1);
          frfi[2 * i] = static_cast<int16_t>((qr0 + tr) >> 1);
          frfi[2 * i + 1] = static_cast<int16_t>((qi0 + ti) >> 1);
        } else {
          // This mode keeps 14 fraction bits in the products and scales the other operand by 16384
          // to match. The final shift of 15 drops those bits and halves, with 16384 as its
          // rounding term.
          const int32_t tr = (wr * rj - wi * ij + 1) >> 1;
          const int32_t ti = (wr * ij + wi * rj + 1) >> 1;
          const int32_t qr = qr0 * 16384, qi = qi0 * 16384;
          frfi[2 * j] = static_cast<int16_t>((qr - tr + 16384) >> 15);
          frfi[2 * j + 1] = static_cast<int16_t>((qi - ti + 16384) >> 15);
          frfi[2 * i] = static_cast<int16_t>((qr + tr + 16384) >> 15);
          frfi[2 * i + 1] = static_cast<int16_t>((qi + ti + 16384) >> 15);
        }
      }
    }
  }
  return 0;
}

int VoxSpl_ComplexIFFT(int16_t* frfi, int stages, int mode) {
  if (frfi == nullptr || stages < 0 || stages > kMaxStages) return -1;
  const int n = 1 << stages;
  const int16_t* sine = SineTable().data();
  int scale = 0;
  int k = 9;
  for (int l = 1; l < n; l <<= 1, --k) {
    // Scale down ahead of a stage that could overflow.
    const int16_t peak = PeakMagnitude(frfi, 2 * n);
    int shift = 0;
    // An output component can reach the peak times 1 + sqrt(2). As 13573 * 2.414 is about 32768, a
    // larger peak needs one shift, and one above twice that needs two.
    if (peak > 13573) ++shift;
    if (peak > 27146) ++shift;
    // The unscaled result is the output times 2^scale, so callers need the returned total; -1 is
    // reserved for rejected arguments.
    scale += shift;
    // Half of the divisor 1 << (14 + shift) used below.
    const int32_t round = 8192 << shift;
    const int step = l << 1;
    for (int m = 0; m < l; ++m) {
      const int idx = m << k;
      const int32_t wr = sine[idx + 256];
      const int32_t wi = sine[idx];
      for (int i = m; i < n; i += step) {
        const int j = i + l;
        const int32_t rj = frfi[2 * j], ij = frfi[2 * j + 1];
        const int32_t qr0 = frfi[2 * i], qi0 = frfi[2 * i + 1];
        if (mode == 0) {
          const int32_t tr = (wr * rj - wi * ij) >> 15;
          const int32_t ti = (wr * ij + wi * rj) >> 15;
          frfi[2 * j] = static_cast<int16_t>((qr0 - tr) >> shift);
          frfi[2 * j + 1] = static_cast<int16_t>((qi0 - ti) >> shift);
          frfi[2 * i] = static_cast<int16_t>((qr0 + tr) >> shift);
          frfi[2 * i + 1] = static_cast<int16_t>((qi0 + ti) >> shift);
        } else {
          const int32_t tr = (wr * rj - wi * ij + 1) >> 1;
          const int32_t ti = (wr * ij + wi * rj + 1) >> 1;
          const int32_t qr = qr0 * 16384, qi = qi0 * 16384;
          const int s = 14 + shift;
          frfi[2 * j] = static_cast<int16_t>((qr - tr + round) >> s);
          frfi[2 * j + 1] = static_cast<int16_t>((qi - ti + round) >> s);
          frfi[2 * i] = static_cast<int16_t>((qr + tr + round) >> s);
          frfi[2 * i + 1] = static_cast<int16_t>((qi + ti + round) >> s);
        }
      }
    }
  }
  return scale;
}

void VoxSpl_ComplexBitReverse(int16_t* frfi, int stages) {
  if (frfi == nullptr || stages < 0 || stages > kMaxStages) return;
  if (stages == 7 || stages == 8) {
    for (const auto& [a, b] : PairsFor(stages)) SwapElements(frfi, a, b);
    return;
  }
  const int n = 1 << stages;
  const int nn = n - 1;
  // mr counts in bit-reversed order by adding one at the top bit and carrying downwards. For n = 8
  // it runs 4, 2, 6 as m runs 1, 2, 3, and a swap happens only where mr exceeds m, so no pair is
  // swapped twice.
  int mr = 0;
  for (int m = 1; m <= nn; ++m) {
    int l = n;
    do {
      l >>= 1;
    } while (l > nn - mr);
    mr = (mr & (l - 1)) + l;
    if (mr > m) SwapElements(frfi, m, mr);
  }
}

RealFFT* VoxSpl_CreateRealFFT(int order) {
  if (order < 0 || order > kMaxStages) return nullptr;
  // The object comes from malloc, so it must be released with free, not delete. A null result
  // means a bad order or a failed allocation.
  RealFFT* self = static_cast<RealFFT*>(std::malloc(sizeof(RealFFT)));
  if (self != nullptr) self->order = order;
  return self;
}

int VoxSpl_RealForwardFFTC(RealFFT* self, const int16_t* in, int16_t* out) {
  if (self == nullptr || in == nullptr || out == nullptr) return -1;
  // Copies 2^order complex pairs, so both buffers need 2^(order + 1) values: 256 for order 7. The
  // memmove also allows in and out to be the same buffer.
  std::memmove(out, in, sizeof(int16_t) << (self->order + 1));
  VoxSpl_ComplexBitReverse(out, self->order);
  return VoxSpl_ComplexFFT(out, self->order, 1);
}

int VoxSpl_RealInverseFFTC(RealFFT* self, const int16_t* in, int16_t* out) {
  if (self == nullptr || in == nullptr || out == nullptr) return -1;
  std::memmove(out, in, sizeof(int16_t) << (self->order + 1));
  VoxSpl_ComplexBitReverse(out, self->order);
  // A non-negative result is the number of right shifts applied, not just a success code.
  return VoxSpl_ComplexIFFT(out, self->order, 1);
}
