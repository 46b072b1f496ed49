// iSAC complex FFT: in-place, multi-dimensional, mixed radix, over separate
// real and imaginary arrays of doubles. Scratch lives in the state record;
// nothing is allocated per call.
#pragma once
#include <cstdint>

constexpr int kIsacFftScratch = 2048;
constexpr int kIsacFftMaxFactors = 11;

struct IsacFftState {
  double work[4][kIsacFftScratch];  // ping-pong buffers (real, imaginary)
  int32_t perm[kIsacFftScratch];
  int32_t factors[kIsacFftMaxFactors];
};

// Transforms `count` dimensions (dims[0] varies fastest). With count 0 or
// dims[0] 0, dims is a list ending with 0. sign -1: forward (e^-i), +1:
// inverse (e^+i); |sign| is the element stride. scaling 0 or 1: unscaled; > 1:
// divide by it; < 0: divide by the total number of points. Returns 0, or -1
// for a dimension <= 0, more than 11 factors, an odd factor or square-free
// product beyond the largest dimension, or a dimension longer than the
// scratch (2048 points).
int VoxIsac_Fft(int count, const int* dims, double* re, double* im, int sign, int scaling, IsacFftState* state);

// One dimension of length n whose cumulative span (product of this and the
// earlier dimensions) is `span`, over `total` points. Returns 0 or -1.
int VoxIsac_FftMixedRadix(double* re, double* im, int total, int n, int span, int sign, int max_factor,
                          int max_perm, IsacFftState* state);
