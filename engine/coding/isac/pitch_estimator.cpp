// iSAC pitch estimation.
#include "engine/coding/isac/pitch_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/coding/isac/lpc_masking.h"

namespace {

// Turns 240 new samples into four lags and four gains, then pre-filters the input with them.
// VoxIsac_EstimatePitch high-passes the frame and derives a weighted and a whitened signal, block
// by block, from a fresh linear prediction. The weighted signal goes to a half-rate search over
// pairs of lags, one for each half frame; the whitened one drives two Newton-style steps on the
// gains. Memory between frames lives in the caller's state structures, so frames must arrive in
// order and once each. The lag search needs the old lag and gain before the last filter pass
// replaces them.
constexpr int kDecimatedLength = kIsacPitchDecimated + kIsacPitchFrame / 2;  // 192
constexpr int kRow = 69;
constexpr int kRows = 25;
// Zero margin around the surface: the neighbour reads of a peak near the
// first or last searched row reach up to two rows and four columns beyond
// the filled rows, so the margin covers them and they read as zero.
constexpr int kMargin = 2 * kRow + 8;

// Symmetric taps that sum to 1 and give the value halfway between the fourth and the fifth cell
// they cover.
const double kInterpolation[8] = {-0.0006755602864, 0.02184247643159, -0.12203175715679, 0.6008648410116,
                                  0.6008648410116,  -0.12203175715679, 0.02184247643159, -0.0006755602864};

// Weights of the penalty on gains that vary. Index 0 stands for the last gain of the previous
// frame, 1 to 4 for the new ones. The rows sum to zero up to rounding, so equal gains cost
// nothing.
const double kFluctuation[5][5] = {
    {0.29714285714286, -0.30857142857143, -0.05714285714286, 0.05142857142857, 0.01714285714286},
    {-0.30857142857143, 0.67428571428571, -0.27142857142857, -0.14571428571429, 0.05142857142857},
    {-0.05714285714286, -0.27142857142857, 0.65714285714286, -0.27142857142857, -0.05714285714286},
    {0.05142857142857, -0.14571428571429, -0.27142857142857, 0.67428571428571, -0.30857142857143},
    {0.01714285714286, 0.05142857142857, -0.05714285714286, -0.30857142857143, 0.29714285714286}};

// The argument order matters for a lag that is not a number: std::max then returns its first
// argument, so the result is 20.
double LimitLag(double lag) { return std::min(kIsacPitchMaxLag, std::max(kIsacPitchMinLag, lag)); }

// Holds sums of two correlations. Column 2 + j is lag index j of the first half frame; in row r
// the second half frame has index j + 11 - r, so row 11 means equal lags. Hence a step of +70
// raises the first lag alone by one, -69 the second alone, and +1 both. The pointer s refers to
// the object's own storage, so a copy would still read the original's cells.
struct Surface {
  double storage[kMargin + kRows * kRow + kMargin];
  double* s = storage + kMargin;
  Surface() { std::memset(storage, 0, sizeof(storage)); }
  double S(int p) const { return s[p]; }
  // Value half a cell after p along the row, which means both lags raised by 0.5. Reads s[p - 3]
  // to s[p + 4].
  double I(int p) const {
    double v = 0.0;
    for (int k = 0; k < 8; ++k) v += kInterpolation[k] * s[p - 3 + k];
    return v;
  }
};

}  // namespace

void VoxIsac_AllPassPolyphaseBranch(double* samples, const double* factors, int n, double* states) {
  for (int section = 0; section < 2; ++section) {
    const double a = factors[section];
    double z = states[section];
    for (int k = 0; k < n; k += 2) {
      const double x = samples[k];
      const double t = z + a * x;
      // The new state uses the output t as well as the input; this pairing is what makes the
      // section all-pass with a single stored value.
      z = x - a * t;
      samples[k] = t;
    }
    states[section] = z;
  }
}

void VoxIsac_DecimateAllPass(const double* input, double* states, int n, double* output) {
  static const double kOdd[2] = {0.0347, 0.3826};
  static const double kEven[2] = {0.1544, 0.744};
  double v[kIsacPitchFrame];
  if (n <= 0 || n > kIsacPitchFrame) return;
  // v is the input one sample late: its odd places hold input[0], input[2] and so on, its even
  // places the carried sample and then input[1], input[3]. Both branches pass a constant
  // unchanged, so a steady 1 settles at 2 in the output.
  v[0] = states[4];
  for (int k = 1; k < n; ++k) v[k] = input[k - 1];
  states[4] = input[n - 1];
  VoxIsac_AllPassPolyphaseBranch(v + 1, kOdd, n - 1, states);
  VoxIsac_AllPassPolyphaseBranch(v, kEven, n, states + 2);
  for (int k = 0; k < n / 2; ++k) output[k] = v[2 * k] + v[2 * k + 1];
}

void VoxIsac_PitchCorrelation(const double* signal, double* correlations) {
  const double* x = signal + kIsacPitchDecimated;
  constexpr int kLength = 60;
  // The small start value keeps the division finite when the past is all zeros.
  double y = 1e-13;
  double c = 0.0;
  for (int n = 0; n < kLength; ++n) {
    y += signal[n] * signal[n];
    c += x[n] * signal[n];
  }
  correlations[kIsacPitchCorrelations - 1] = c / std::sqrt(y);
  // Works from the longest lag down: the value above is lag 72 at index 64, and k = 64 gives lag 8
  // at index 0. The energy of x is not divided out; being the same for each lag, it does not
  // affect their ranking.
  for (int k = 1; k < kIsacPitchCorrelations; ++k) {
    y = y - signal[k - 1] * signal[k - 1] + signal[kLength - 1 + k] * signal[kLength - 1 + k];
    // Rounding can leave a running energy slightly below zero after a loud
    // stretch followed by silence; the floor keeps the root real.
    if (y < 1e-13) y = 1e-13;
    c = 0.0;
    for (int n = 0; n < kLength; ++n) c += x[n] * signal[k + n];
    correlations[kIsacPitchCorrelations - 1 - k] = c / std::sqrt(y);
  }
}

// The grid is turned by 45 degrees against the lags: t[0][0] to t[2][2] spans lag1 from -1 to +1,
// t[0][2] to t[2][0] spans lag2, and the four edge cells lie 0.5 off in both. b0 and b1 are the
// slopes, the a values the negated curvature, and a 2 x 2 Cholesky solve finds the maximum.
void VoxIsac_Interpolate2D(const double t[3][3], double* lag1, double* lag2, double* peak) {
  const double c = t[1][1];
  const double b0 = 0.5 * (t[1][2] + t[2][1] - t[0][1] - t[1][0]);
  const double b1 = 0.5 * (t[1][0] + t[2][1] - t[0][1] - t[1][2]);
  double a01 = -0.5 * (t[0][1] + t[2][1] - t[1][0] - t[1][2]);
  const double t1 = 0.5 * (t[0][0] + t[2][2]) - c;
  const double t2 = 0.5 * (t[2][0] + t[0][2]) - c;
  // Zero for an exact quadratic, whose edge cells add up to 4c + t1 + t2. Otherwise half of the
  // misfit goes to each axis.
  const double d = t[0][1] + t[1][2] + t[1][0] + t[2][1] - 4.0 * c - t1 - t2;
  double a00 = -t1 - 0.5 * d;
  double a11 = -t2 - 0.5 * d;
  // Without a clear downward curve in both directions there is no maximum to move to, so the lags
  // stay put. The negated tests also catch values that are not numbers.
  if (!(a00 >= 1e-7) || !(a00 * a11 - a01 * a01 >= 1e-7)) {
    *peak = c;
    return;
  }
  a00 = std::sqrt(a00);
  a01 = a01 / a00;
  a11 = std::sqrt(a11 - a01 * a01);
  const double u = b0 / a00;
  const double w = (b1 - u * a01) / a11;
  double delta2 = w / a11;
  // Uses delta2 before it is halved, because the 0.5 here already covers the whole bracket;
  // swapping this with the next line would change delta1.
  double delta1 = 0.5 * (u - delta2 * a01) / a00;
  delta2 = 0.5 * delta2;
  const double norm = delta1 * delta1 + delta2 * delta2;
  // norm is the squared length, so a step of (2, 0) has norm 4 and becomes (0.5, 0).
  if (norm > 1.0) {
    delta1 /= norm;
    delta2 /= norm;
  }
  *peak = 0.5 * (b0 * delta1 + b1 * delta2) + c;
  *lag1 += delta1;
  *lag2 += delta2;
}

void VoxIsac_InitialPitchEstimate(const double* weighted, double previous_lag, double previous_gain,
                                  IsacPitchAnalysisState* state, double* lags) {
  double d[kDecimatedLength];
  std::memcpy(d, state->decimated, sizeof(state->decimated));
  VoxIsac_DecimateAllPass(weighted, state->decimator, kIsacPitchFrame, d + kIsacPitchDecimated);
  // Recursive: it reads the two filtered values before k, so the state has to store filtered
  // samples. The copy back therefore comes after this loop.
  for (int k = kIsacPitchDecimated; k < kDecimatedLength; ++k) d[k] = d[k] + 0.75 * d[k - 1] - 0.25 * d[k - 2];
  std::memcpy(state->decimated, d + kDecimatedLength - kIsacPitchDecimated, sizeof(state->decimated));

  double c1[kIsacPitchCorrelations];
  double c2[kIsacPitchCorrelations];
  // d opens with 72 old samples. This call matches new samples 0 to 59 with their past; the next
  // one, 60 further on, matches samples 60 to 119.
  VoxIsac_PitchCorrelation(d, c1);
  VoxIsac_PitchCorrelation(d + 60, c2);

  // Bias towards the previous frame's lag.
  const double log_lag = std::log(0.5 * previous_lag);
  // An old gain of 0.45 gives 0.81, capped to 0.8, so the correlation at the old lag grows by 80
  // percent; an old gain of 0 gives no bias. An old lag of 50 is 25 at the half rate, index 17.
  const double bias = std::min(0.8, 4.0 * previous_gain * previous_gain);
  for (int j = 0; j < kIsacPitchCorrelations; ++j) {
    const double r = std::log(j + 8.0) - log_lag;
    c1[j] *= 1.0 + bias * std::exp(-5.0 * r * r);
  }
  static const double kTaper[3] = {0.2, 0.5, 0.98};
  for (int k = 0; k < 3; ++k) {
    c1[k] *= kTaper[k];
    c1[kIsacPitchCorrelations - 1 - k] *= kTaper[k];
    c2[k] *= kTaper[k];
    c2[kIsacPitchCorrelations - 1 - k] *= kTaper[k];
  }

  Surface surface;
  double* s = surface.s;
  double largest = 0.0;
  int largest_at = 0;
  auto put = [&](int p, double v) {
    s[p] = v;
    if (v > largest) {
      largest = v;
      largest_at = p;
    }
  };
  for (int j = 0; j < kIsacPitchCorrelations; ++j) put(11 * kRow + 2 + j, c1[j] + c2[j]);
  for (int m = 0; m <= 10; ++m) {
    const double factor = m == 0 ? 0.2 : (m == 1 ? 0.9 : 1.0);
    const int last = 53 + m;
    for (int j = 0; j <= last; ++j) {
      const int i2 = j + 11 - m;
      const double q = (j + 12.0) / (i2 + 12.0);
      // Equals factor times 1 - (1 - q)^2, so pairs of unequal lags count less, above all at short
      // lags. For m = 1 and j = 0, i2 is 10, q is 12 / 22 and f is about 0.71.
      const double f = factor * q * (2.0 - q);
      put(m * kRow + 2 + j, f * (c1[j] + c2[i2]));
      put((22 - m) * kRow + 13 - m + j, f * (c1[i2] + c2[j]));
    }
  }

  const double threshold = 0.6 * largest;
  int peaks[kIsacPitchMaxPeaks];
  int count = 0;
  auto consider = [&](int p) {
    const double v = s[p];
    // The four neighbours differ from p by one step in a single lag. The cells at p - 1 and p + 1,
    // where both lags move, are not tested here.
    if (v > threshold && v > s[p - 70] && v > s[p - 69] && v > s[p + 69] && v > s[p + 70]) peaks[count++] = p;
  };
  // Rows 0 and 22 are left out, as are the two outermost filled cells at either end of a row. The
  // count test stops the scan at ten peaks, taken in row order and not by height, and keeps writes
  // inside peaks.
  for (int m = 1; m <= 11 && count < kIsacPitchMaxPeaks; ++m)
    for (int k = 2; k <= 51 + m && count < kIsacPitchMaxPeaks; ++k) consider(m * kRow + 2 + k);
  for (int m = 12; m <= 21 && count < kIsacPitchMaxPeaks; ++m)
    for (int k = m - 9; k <= 62 && count < kIsacPitchMaxPeaks; ++k) consider(m * kRow + 2 + k);

  // With nothing above zero on the surface, largest_at is still 0, which gives l1 = 6 and l2 = 17,
  // and both are raised to 20.
  if (count == 0) {
    const int row = largest_at / kRow;
    const double l1 = largest_at - kRow * row + 6;
    const double l2 = l1 + 11 - row;
    lags[0] = lags[1] = LimitLag(l1);
    lags[2] = lags[3] = LimitLag(l2);
    return;
  }

  // The best starts at 0 with the first candidate in hand, so a frame where
  // no candidate's biased value exceeds 0 keeps the first.
  double best = 0.0;
  double best_l1 = 0.0;
  double best_l2 = 0.0;
  for (int n = 0; n < count; ++n) {
    const int p = peaks[n];
    // These are the surface at half steps in (l1, l2): a at (-0.5, +0.5), b at (-0.5, -0.5), c at
    // (+0.5, +0.5) and e at (+0.5, -0.5).
    const double a = surface.I(p - 70);
    const double b = surface.I(p - 1);
    const double c = surface.I(p);
    const double e = surface.I(p + 69);
    const double v = s[p];
    double most = a;
    if (b > most) most = b;
    if (c > most) most = c;
    if (e > most) most = e;
    const int row = p / kRow;
    double l1 = p - kRow * row + 6;
    double l2 = l1 + 11 - row;
    double t[3][3];
    auto fill = [&t](double t00, double t01, double t02, double t10, double t11, double t12, double t20, double t21,
                     double t22) {
      t[0][0] = t00, t[0][1] = t01, t[0][2] = t02;
      t[1][0] = t10, t[1][1] = t11, t[1][2] = t12;
      t[2][0] = t20, t[2][1] = t21, t[2][2] = t22;
    };
    const Surface& u = surface;
    // The fit is centred on the largest of the five values. When a half-step point wins, the lags
    // move with it and the nine cells shift by the same amount, keeping the layout
    // VoxIsac_Interpolate2D expects.
    if (v > most) {
      fill(u.S(p - 70), b, u.S(p + 69), a, v, e, u.S(p - 69), c, u.S(p + 70));
    } else if (a == most) {
      l1 -= 0.5, l2 += 0.5;
      fill(u.I(p - 140), u.S(p - 70), b, u.S(p - 139), a, v, u.I(p - 139), u.S(p - 69), c);
    } else if (b == most) {
      l1 -= 0.5, l2 -= 0.5;
      fill(u.I(p - 71), u.S(p - 1), u.I(p + 68), u.S(p - 70), b, u.S(p + 69), a, v, e);
    } else if (c == most) {
      l1 += 0.5, l2 += 0.5;
      fill(a, v, e, u.S(p - 69), c, u.S(p + 70), u.I(p - 69), u.S(p + 1), u.I(p + 70));
    } else {
      l1 += 0.5, l2 -= 0.5;
      fill(b, u.S(p + 69), u.I(p + 138), v, e, u.S(p + 139), c, u.S(p + 70), u.I(p + 139));
    }
    double value = 0.0;
    VoxIsac_Interpolate2D(t, &l1, &l2, &value);
    // Lags are at least 6 here, so the logarithm is finite.
    const double biased = value * std::pow(0.85, std::log(l1 + l2));
    if (n == 0 || biased > best) {
      if (biased > best) best = biased;
      best_l1 = l1;
      best_l2 = l2;
    }
  }
  lags[0] = lags[1] = LimitLag(2.0 * best_l1);
  lags[2] = lags[3] = LimitLag(2.0 * best_l2);
}

void VoxIsac_HighPassFilter(const double* input, double* output, double* states, int n) {
  for (int k = 0; k < n; ++k) {
    const double x = input[k];
    const double y = x + states[1];
    // Must come before the next line, since it needs the old states[0].
    states[1] = states[0] - 1.9952459171827 * x + 1.86864659625574 * y;
    states[0] = 0.996004 * x - 0.8836 * y;
    output[k] = y;
  }
}

void VoxIsac_AllZeroFilter(const double* input, const double* coefficients, int n, int order, double* output) {
  for (int k = 0; k < n; ++k) {
    double sum = 0.0;
    for (int j = 0; j <= order; ++j) sum += coefficients[j] * input[k - j];
    output[k] = sum;
  }
}

void VoxIsac_AllPoleFilter(double* samples, const double* coefficients, int n, int order) {
  if (coefficients[0] > 0.9999 && coefficients[0] < 1.0001) {
    for (int k = 0; k < n; ++k) {
      double sum = samples[k];
      for (int j = 1; j <= order; ++j) sum -= coefficients[j] * samples[k - j];
      samples[k] = sum;
    }
  } else {
    const double scale = 1.0 / coefficients[0];
    for (int k = 0; k < n; ++k) {
      double sum = samples[k] * scale;
      for (int j = 1; j <= order; ++j) sum -= coefficients[j] * scale * samples[k - j];
      samples[k] = sum;
    }
  }
}

void VoxIsac_WeightingFilter(const double* input, double* weighted, double* whitened, IsacWeightingState* state) {
  constexpr int kOrder = kIsacWeightingOrder;
  constexpr int kBlock = 60;
  double b[2 * kIsacPitchFrame];
  std::memcpy(b, state->history, sizeof(state->history));
  std::memcpy(b + kIsacPitchFrame, input, sizeof(double) * kIsacPitchFrame);
  std::memcpy(state->history, input, sizeof(double) * kIsacPitchFrame);
  double wbuf[kOrder + kIsacPitchFrame];
  double hbuf[kOrder + kIsacPitchFrame];
  std::memcpy(wbuf, state->weightedState, sizeof(state->weightedState));
  std::memcpy(hbuf, state->whitenedState, sizeof(state->whitenedState));
  static const double kFlat[kOrder + 1] = {1.0, 0, 0, 0, 0, 0, 0};
  for (int n = 0; n < 4; ++n) {
    double e[kIsacPitchFrame];
    // For n = 0 the window covers b[60] to b[299], so it ends with the block filtered below and
    // needs no later samples.
    for (int k = 0; k < kIsacPitchFrame; ++k) e[k] = state->window[k] * b[kBlock + kBlock * n + k];
    double r[kOrder + 1];
    VoxIsac_AutoCorrelation(r, e, kIsacPitchFrame, kOrder);
    // Keeps r[0] at 1 or more, so a silent window does not hand the recursion a zero energy.
    r[0] = 1.01 * r[0] + 1.0;
    double a[kOrder + 1];
    double refl[kOrder];
    VoxIsac_LevinsonDurbin(a, refl, r, kOrder);
    double expanded[kOrder + 1];
    VoxIsac_BandwidthExpand(expanded, a, 0.9, kOrder + 1);
    const double* in = b + kIsacPitchFrame + kBlock * n;
    double* w = wbuf + kOrder + kBlock * n;
    double* h = hbuf + kOrder + kBlock * n;
    // The prediction filter followed by one over its expanded form gives w; h takes the expanded
    // filter instead. Six earlier outputs sit before each block, from the state or from the block
    // before.
    VoxIsac_AllZeroFilter(in, a, kBlock, kOrder, w);
    VoxIsac_AllPoleFilter(w, expanded, kBlock, kOrder);
    VoxIsac_AllZeroFilter(in, expanded, kBlock, kOrder, h);
    VoxIsac_AllPoleFilter(h, kFlat, kBlock, kOrder);
  }
  std::memcpy(state->weightedState, wbuf + kIsacPitchFrame, sizeof(state->weightedState));
  std::memcpy(state->whitenedState, hbuf + kIsacPitchFrame, sizeof(state->whitenedState));
  std::memcpy(weighted, wbuf + kOrder, sizeof(double) * kIsacPitchFrame);
  std::memcpy(whitened, hbuf + kOrder, sizeof(double) * kIsacPitchFrame);
}

namespace {

// Solves h x = rhs for the symmetric positive definite h (lower triangle
// used) by an LDL^T factorisation. Leaves x at zero when a pivot is not
// positive, so a degenerate system moves nothing.
void SolveSymmetric(double h[4][4], const double* rhs, double* x) {
  double l[4][4] = {};
  double d[4];
  for (int j = 0; j < 4; ++j) {
    double v = h[j][j];
    for (int k = 0; k < j; ++k) v -= l[j][k] * l[j][k] * d[k];
    if (!(v > 0.0) || !std::isfinite(v)) {
      for (int k = 0; k < 4; ++k) x[k] = 0.0;
      return;
    }
    d[j] = v;
    l[j][j] = 1.0;
    for (int i = j + 1; i < 4; ++i) {
      double w = h[i][j];
      for (int k = 0; k < j; ++k) w -= l[i][k] * l[j][k] * d[k];
      l[i][j] = w / v;
    }
  }
  double y[4];
  for (int i = 0; i < 4; ++i) {
    y[i] = rhs[i];
    for (int k = 0; k < i; ++k) y[i] -= l[i][k] * y[k];
  }
  // Runs upwards from the last unknown, because each x[i] needs the ones after it.
  for (int i = 3; i >= 0; --i) {
    x[i] = y[i] / d[i];
    for (int k = i + 1; k < 4; ++k) x[i] -= l[k][i] * x[k];
  }
}

}  // namespace

void VoxIsac_EstimatePitch(const double* input, double* output, IsacPitchAnalysisState* state, double* lags,
                           double* gains) {
  double h[kIsacPitchFrame];
  VoxIsac_HighPassFilter(input, h, state->highpass, kIsacPitchFrame);

  double w[kIsacPitchFrameWithLookahead];
  double weighted[kIsacPitchFrame];
  // The 24 carried samples go first, so the gains are fitted on a signal that lags the new input
  // by 24 samples. x below is built the same way, which keeps the two aligned.
  std::memcpy(w, state->whitened, sizeof(state->whitened));
  VoxIsac_WeightingFilter(h, weighted, w + kIsacPitchLookahead, &state->weighting);
  std::memcpy(state->whitened, w + kIsacPitchFrame, sizeof(state->whitened));

  VoxIsac_InitialPitchEstimate(weighted, state->weightedFilter.oldLag, state->weightedFilter.oldGain, state, lags);

  double energy = 0.0;
  for (double v : w) energy += v * v;
  // A whitened frame of exact zeros (digital silence) has no energy term:
  // its gradient and curvature are left out instead of becoming infinite.
  const double weight = energy > 0.0 ? 1.0 / energy : 0.0;

  for (int k = 0; k < kIsacPitchSubframes; ++k) gains[k] = 0.27;
  const double previous = state->weightedFilter.oldGain;
  // The derivatives depend on the gains, so the filter is run again for the second step. Both runs
  // start from the same memory, as this mode leaves the state alone.
  for (int iteration = 0; iteration < 2; ++iteration) {
    double y[kIsacPitchFrameWithLookahead];
    double d[kIsacPitchSubframes][kIsacPitchFrameWithLookahead];
    VoxIsac_PitchFilterPreGains(w, y, d, &state->weightedFilter, lags, gains);
    double gradient[4];
    double hessian[4][4] = {};
    for (int k = 0; k < 4; ++k) {
      double g = 0.0;
      for (int n = 0; n < kIsacPitchFrameWithLookahead; ++n) g += y[n] * d[k][n];
      gradient[k] = weight * g;
      for (int m = 0; m <= k; ++m) {
        double v = 0.0;
        for (int n = 0; n < kIsacPitchFrameWithLookahead; ++n) v += d[k][n] * d[m][n];
        // Products of first derivatives stand in for the full curvature (Gauss-Newton). Only the
        // lower triangle is summed here.
        hessian[k][m] = weight * v;
      }
    }
    for (int k = 0; k < 4; ++k) {
      double g = kFluctuation[k + 1][0] * previous;
      for (int m = 0; m < 4; ++m) g += kFluctuation[k + 1][m + 1] * gains[m];
      gradient[k] += 3.0 * g;
      for (int m = 0; m <= k; ++m) hessian[k][m] += 3.0 * kFluctuation[k + 1][m + 1];
    }
    for (int k = 0; k < 4; ++k) {
      // Slope and curvature of a penalty 0.005 / (1 - gain), which rises as a gain nears 1. At the
      // start value 0.27, u is about 1.37.
      const double u = 1.0 / (1.0 - gains[k]);
      const double scale = k == 3 ? 1.33 : 1.0;
      gradient[k] += scale * 0.005 * u * u;
      hessian[k][k] += scale * 0.01 * u * u * u;
    }
    for (int k = 0; k < 4; ++k) {
      for (int m = k + 1; m < 4; ++m) hessian[k][m] = hessian[m][k];
    }
    double rhs[4];
    for (int k = 0; k < 4; ++k) rhs[k] = -gradient[k];
    double delta[4];
    SolveSymmetric(hessian, rhs, delta);
    for (int k = 0; k < 4; ++k) {
      double g = gains[k] + delta[k];
      // Without this test an infinite step upwards would end at the maximum gain instead of 0.
      if (!std::isfinite(g)) g = 0.0;
      gains[k] = std::min(kIsacPitchMaxGain, std::max(0.0, g));
    }
  }

  double unused[kIsacPitchFrame];
  // Called for its effect on the state: it moves the weighted filter's memory on by 240 samples
  // and stores the final lag and gain for the next frame.
  VoxIsac_PitchFilterPre(w, unused, &state->weightedFilter, lags, gains);

  double x[kIsacPitchFrameWithLookahead];
  std::memcpy(x, state->input, sizeof(state->input));
  std::memcpy(x + kIsacPitchLookahead, input, sizeof(double) * kIsacPitchFrame);
  // Filters the unweighted input, without the high-pass, using a filter memory of its own.
  VoxIsac_PitchFilterPreLookahead(x, output, &state->inputFilter, lags, gains);
  std::memcpy(state->input, x + kIsacPitchFrame, sizeof(state->input));
}
