// iSAC complex FFT. The length is factorised as Singleton's method does
// (square factors, square-free factors, the square factors again), which
// fixes the limits; the transform itself runs as a self-sorting (Stockham)
// mixed-radix pass per factor between the two scratch buffers, so no
// digit-reversal pass is needed.
#include "engine/coding/isac/fft.h"

#include <cmath>
#include <cstdlib>

namespace {

// Transforms complex arrays of one or more dimensions in place. The entry point checks the
// dimensions and runs one mixed-radix call per dimension; that call factorises the length, copies
// each line of data into scratch, does one pass per factor and copies the result back. The scratch
// buffers and factors live in the caller's state, so calls that run at the same time need separate
// states.
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Fills state->factors; returns the factor count, or -1 past 11 factors.
// *square_free receives the product of the square-free factors.
int Factorise(int n, IsacFftState* state, int* square_free) {
  int squares[kIsacFftMaxFactors];
  int nsq = 0;
  int frees[kIsacFftMaxFactors * 2];
  int nfree = 0;
  int rest = n;
  auto add_square = [&](int f) {
    if (nsq >= kIsacFftMaxFactors) return false;
    squares[nsq++] = f;
    return true;
  };
  // Each factor 16 is the square of a radix-4 step. For n = 240 this leaves 15, so the factors end
  // up as 4, 3, 5, 4 and square_free is 15.
  while (rest % 16 == 0) {
    if (!add_square(4)) return -1;
    rest /= 16;
  }
  for (int j = 3; j * j <= rest; j += 2) {
    while (rest % (j * j) == 0) {
      if (!add_square(j)) return -1;
      rest /= j * j;
    }
  }
  *square_free = 1;
  if (rest <= 4) {
    if (rest > 1) {
      frees[nfree++] = rest;
      *square_free = rest;
    }
  } else {
    if (rest % 4 == 0) {
      if (!add_square(2)) return -1;
      rest /= 4;
    }
    *square_free = rest;
    // The rest has no repeated prime by now, so one division per candidate is enough.
    for (int j = 2; j <= rest; j = (j == 2) ? 3 : j + 2) {
      if (rest % j == 0) {
        if (nfree >= kIsacFftMaxFactors * 2) return -1;
        frees[nfree++] = j;
        rest /= j;
      }
    }
  }
  const int total = 2 * nsq + nfree;
  if (total > kIsacFftMaxFactors) return -1;
  int k = 0;
  for (int i = 0; i < nsq; ++i) state->factors[k++] = squares[i];
  for (int i = 0; i < nfree; ++i) state->factors[k++] = frees[i];
  for (int i = nsq - 1; i >= 0; --i) state->factors[k++] = squares[i];
  return total;
}

}  // namespace

int VoxIsac_FftMixedRadix(double* re, double* im, int total, int n, int span, int sign, int max_factor,
                          int max_perm, IsacFftState* state) {
  if (n < 2) return 0;
  // The size of sign is the distance between successive complex elements in the arrays and its
  // sign is that of the exponent, so zero has no meaning.
  if (sign == 0 || span < n || span % n != 0) return -1;
  const int stride_unit = std::abs(sign);
  int square_free = 1;
  const int nf = Factorise(n, state, &square_free);
  if (nf < 0) return -1;
  for (int i = 0; i < nf; ++i) {
    const int p = state->factors[i];
    if (p != 2 && p != 3 && p != 4 && p != 5 && p > max_factor) return -1;
  }
  if (square_free - 1 > max_perm) return -1;
  // The last of the limits; up to here a failure leaves re and im untouched.
  if (n > kIsacFftScratch) return -1;

  const double dir = sign < 0 ? -1.0 : 1.0;
  const int inner = span / n;  // distance between successive elements
  double* ar = state->work[0];
  double* ai = state->work[1];
  double* br = state->work[2];
  double* bi = state->work[3];
  double wr[kIsacFftScratch];  // p-th roots of unity of the current pass
  double wi[kIsacFftScratch];

  for (int outer = 0; outer < total; outer += span) {
    for (int o = 0; o < inner; ++o) {
      const int base = outer + o;
      for (int j = 0; j < n; ++j) {
        // Gathers one line of the current dimension, whose elements lie inner * stride_unit apart.
        const int at = (base + j * inner) * stride_unit;
        ar[j] = re[at];
        ai[j] = im[at];
      }
      double* xr = ar;
      double* xi = ai;
      double* yr = br;
      double* yi = bi;
      int len = n;  // length still to transform
      int s = 1;    // number of interleaved sub-sequences
      for (int f = 0; f < nf; ++f) {
        const int p = state->factors[f];
        // At the start of each pass len * s equals n. For 240 with a first factor of 4, m is 60
        // and s grows from 1 to 4.
        const int m = len / p;
        for (int t = 0; t < p; ++t) {
          const double a = dir * kTwoPi * t / p;
          wr[t] = std::cos(a);
          wi[t] = std::sin(a);
        }
        for (int q = 0; q < m; ++q) {
          for (int r = 0; r < p; ++r) {
            // Twiddle of output r of this butterfly group.
            const double a = dir * kTwoPi * static_cast<double>(q * r) / len;
            const double tr = std::cos(a);
            const double ti = std::sin(a);
            for (int k = 0; k < s; ++k) {
              double sr = 0.0;
              double si = 0.0;
              for (int j = 0; j < p; ++j) {
                const int idx = k + s * (q + m * j);
                // The root exponent is reduced modulo p because just p roots are tabulated.
                const int w = (j * r) % p;
                sr += xr[idx] * wr[w] - xi[idx] * wi[w];
                si += xr[idx] * wi[w] + xi[idx] * wr[w];
              }
              // Writing the p outputs of a butterfly side by side puts the results in natural
              // order as the passes go on.
              const int out = k + s * (p * q + r);
              yr[out] = sr * tr - si * ti;
              yi[out] = sr * ti + si * tr;
            }
          }
        }
        // After the swap xr and xi point at the newest data, so the copy back works for odd and
        // even pass counts alike.
        double* swap_r = xr;
        double* swap_i = xi;
        xr = yr;
        xi = yi;
        yr = swap_r;
        yi = swap_i;
        len = m;
        s *= p;
      }
      for (int j = 0; j < n; ++j) {
        const int at = (base + j * inner) * stride_unit;
        re[at] = xr[j];
        im[at] = xi[j];
      }
    }
  }
  return 0;
}

int VoxIsac_Fft(int count, const int* dims, double* re, double* im, int sign, int scaling, IsacFftState* state) {
  // Without a usable count, dims is read as a list that ends in zero.
  if (count == 0 || dims[0] == 0) {
    count = 0;
    while (dims[count] != 0) ++count;
  }
  long long total = 1;
  int largest = 1;
  for (int i = 0; i < count; ++i) {
    if (dims[i] <= 0) return -1;
    // The product is held in 64 bits so that one too large for int is caught rather than wrapped.
    total *= dims[i];
    if (total > 0x7FFFFFFF) return -1;
    if (dims[i] > largest) largest = dims[i];
  }
  int span = 1;
  for (int i = 0; i < count; ++i) {
    // The first dimension is contiguous. With dims 60 and 4, span is 60 and then 240, so the
    // second call steps 60 elements at a time.
    span *= dims[i];
    const int rc = VoxIsac_FftMixedRadix(re, im, static_cast<int>(total), dims[i], span, sign, largest, largest,
                                         state);
    if (rc != 0) return rc;
  }
  if (scaling != 0 && scaling != 1) {
    // A negative scaling divides by the number of elements, a positive one by itself; 0 and 1
    // leave the result unscaled.
    const double scale = 1.0 / static_cast<double>(scaling < 0 ? total : scaling);
    const int step = std::abs(sign);
    for (long long i = 0; i < total; ++i) {
      re[i * step] *= scale;
      im[i * step] *= scale;
    }
  }
  return 0;
}
