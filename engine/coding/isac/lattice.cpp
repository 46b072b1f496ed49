// iSAC lattice filters, in single precision as the coded frames expect.
#include "engine/coding/isac/lattice.h"

#include <cmath>

namespace {

// Runs two inverse lattice filters over a 240-sample half-band frame, block by block. For each
// block PrepareBlock turns one coefficient set into sines, cosines and a combined gain; the
// analysis filter multiplies its last stage by that gain and the synthesis filter divides its
// input by it. With equal sets and matching states the second undoes the first. The backward state
// links blocks and calls, so frames must be filtered in order.
constexpr int kN = kIsacLatticeBlockLength;

struct Block {
  float s[kIsacLatticeMaxOrder];
  float c[kIsacLatticeMaxOrder];
  float gain;
};

// Reflection form and gain of block u's coefficient set.
void PrepareBlock(int order, const double* sets, int u, Block* b) {
  // Worked on as a copy because VoxIsac_DirectToLattice overwrites its input.
  double a[kIsacLatticeMaxOrder + 1];
  const double* set = sets + u * (order + 1);
  a[0] = 1.0;
  for (int k = 1; k <= order; ++k) a[k] = set[k];
  VoxIsac_DirectToLattice(a, order, b->s, b->c);
  b->gain = static_cast<float>(set[0]);
  // Each analysis stage divides by its cosine, so the product of the cosines is folded into the
  // gain to cancel that. For order 1 the output becomes gain * (x[n] + a1 * x[n-1]).
  for (int k = 0; k < order; ++k) b->gain *= b->c[k];
}

}  // namespace

void VoxIsac_DirectToLattice(double* a, int order, float* s, float* c) {
  if (order < 1) return;
  float t[kIsacLatticeMaxOrder + 1];
  s[order - 1] = static_cast<float>(a[order]);
  float q = 1.0f - s[order - 1] * s[order - 1];
  c[order - 1] = std::sqrt(q);
  // Each pass strips the top reflection coefficient and leaves the predictor one order lower. With
  // a = {1, 0.5, 0.25}, s[1] = 0.25 and q = 0.9375, so s[0] = (0.5 - 0.25 * 0.5) / 0.9375 = 0.4. A
  // stable predictor keeps q above zero.
  for (int m = order - 1; m >= 1; --m) {
    const float r = 1.0f / q;
    for (int k = 1; k <= m; ++k) {
      t[k] = (static_cast<float>(a[k]) - s[m] * static_cast<float>(a[m - k + 1])) * r;
    }
    for (int k = 1; k < m; ++k) a[k] = t[k];
    s[m - 1] = t[m];
    q = 1.0f - s[m - 1] * s[m - 1];
    c[m - 1] = std::sqrt(q);
  }
}

void VoxIsac_LatticeAnalysisFilter(int order, float* forward_state, float* backward_state, const float* input,
                                   const double* coefficient_sets, double* output) {
  if (order < 1 || order > kIsacLatticeMaxOrder) return;
  float f[kIsacLatticeMaxOrder + 1][kN];
  float g[kIsacLatticeMaxOrder + 1][kN];
  for (int u = 0; u < kIsacLatticeBlocks; ++u) {
    Block b;
    PrepareBlock(order, coefficient_sets, u, &b);
    float ic[kIsacLatticeMaxOrder];
    for (int k = 0; k < order; ++k) ic[k] = 1.0f / b.c[k];
    for (int n = 0; n < kN; ++n) f[0][n] = g[0][n] = input[kN * u + n];
    // Sample 0 takes the delayed g of each stage from the last sample of the previous block.
    for (int k = 1; k <= order; ++k) {
      f[k][0] = ic[k - 1] * (f[k - 1][0] + b.s[k - 1] * backward_state[k - 1]);
      g[k][0] = b.c[k - 1] * backward_state[k - 1] + b.s[k - 1] * f[k][0];
    }
    for (int k = 0; k < order; ++k) {
      for (int n = 0; n < kN - 1; ++n) {
        f[k + 1][n + 1] = ic[k] * (f[k][n + 1] + b.s[k] * g[k][n]);
        g[k + 1][n + 1] = b.c[k] * g[k][n] + b.s[k] * f[k + 1][n + 1];
      }
    }
    for (int n = 0; n < kN; ++n) output[kN * u + n] = b.gain * f[order][n];
    for (int k = 0; k <= order; ++k) {
      forward_state[k] = f[k][kN - 1];
      backward_state[k] = g[k][kN - 1];
    }
  }
}

void VoxIsac_LatticeSynthesisFilter(int order, float* forward_state, float* backward_state, const double* input,
                                    const double* coefficient_sets, float* output) {
  if (order < 1 || order > kIsacLatticeMaxOrder) return;
  float f[kIsacLatticeMaxOrder + 1][kN];
  float g[kIsacLatticeMaxOrder + 1][kN];
  for (int u = 0; u < kIsacLatticeBlocks; ++u) {
    Block b;
    PrepareBlock(order, coefficient_sets, u, &b);
    const float r = 1.0f / b.gain;
    for (int n = 0; n < kN; ++n) f[order][n] = r * static_cast<float>(input[kN * u + n]);
    for (int k = order - 1; k >= 0; --k) {
      f[k][0] = b.c[k] * f[k + 1][0] - b.s[k] * backward_state[k];
      g[k + 1][0] = b.s[k] * f[k + 1][0] + b.c[k] * backward_state[k];
    }
    g[0][0] = f[0][0];
    // This runs sample by sample, because g[k][n] feeds sample n + 1 and is known only once all
    // stages have run for sample n.
    for (int n = 0; n < kN - 1; ++n) {
      for (int k = order - 1; k >= 0; --k) {
        f[k][n + 1] = b.c[k] * f[k + 1][n + 1] - b.s[k] * g[k][n];
        g[k + 1][n + 1] = b.s[k] * f[k + 1][n + 1] + b.c[k] * g[k][n];
      }
      g[0][n + 1] = f[0][n + 1];
    }
    for (int n = 0; n < kN; ++n) output[kN * u + n] = f[0][n];
    for (int k = 0; k <= order; ++k) {
      forward_state[k] = f[k][kN - 1];
      backward_state[k] = g[k][kN - 1];
    }
  }
}
