// iSAC masking (LPC) analysis.
#include "engine/coding/isac/lpc_masking.h"

#include <cmath>
#include <cstring>

namespace {

// Each 40-sample step of a band becomes an all-pole model and a gain. Samples slide through a
// 256-sample buffer, are windowed and autocorrelated, and Levinson-Durbin yields a polynomial that
// is then bandwidth-expanded; the residual energy of the expanded polynomial sets the gain. The
// lower band does this in one call, while the upper band returns models and correlations first and
// gets its gains from a second call. Buffers, smoothed correlations and the last energy persist in
// the caller's state, so blocks must arrive in order.
constexpr int kSubframes = 6;
constexpr int kSubframeLength = 40;
constexpr int kTail = kIsacMaskingBuffer - kSubframeLength;  // 216
// About 0.0398; it keeps the gain finite at zero residual, capping it near 25 times the level.
const double kHearingThreshold = std::pow(10.0, -1.4);

double SignalLevel(double snr_db) { return std::pow(10.0, 0.05 * snr_db) / 3.46; }

// The sum starts at 0.0001 so that silence still gives finite ratios and logarithms in
// Fluctuation.
double Energy(const double* x, int n) {
  double e = 0.0001;
  for (int k = 0; k < n; ++k) e += x[k] * x[k];
  return e;
}

// Mean absolute level change in dB over four steps, the first measured from the previous call's
// last quarter, so old_energy must be above zero.
double Fluctuation(const double* e, double old_energy) {
  return 0.25 * (std::fabs(10.0 * std::log10(e[3] / e[2])) + std::fabs(10.0 * std::log10(e[2] / e[1])) +
                 std::fabs(10.0 * std::log10(e[1] / e[0])) + std::fabs(10.0 * std::log10(e[0] / old_energy)));
}

// Evaluates the quadratic form of a with the Toeplitz matrix of r, which holds for any polynomial,
// not just the optimum one that Levinson-Durbin returns its error for.
double Residual(const double* a, const double* r, int order) {
  double e = 0.0;
  for (int i = 0; i <= order; ++i)
    for (int j = 0; j <= order; ++j) e += a[i] * r[i > j ? i - j : j - i] * a[j];
  // The quadratic form is non-negative in exact arithmetic; rounding may
  // leave it a hair below zero, which the square root must not see.
  return e > 0.0 ? e : 0.0;
}

void Append(double* buffer, const double* in) {
  std::memmove(buffer, buffer + kSubframeLength, sizeof(double) * kTail);
  std::memcpy(buffer + kTail, in, sizeof(double) * kSubframeLength);
}

void Windowed(const double* buffer, double* out) {
  for (int k = 0; k < kIsacMaskingWindow; ++k) out[k] = buffer[k] * kIsacMaskingWindowTable[k];
}

}  // namespace

void VoxIsac_AutoCorrelation(double* r, const double* x, int n, int order) {
  for (int l = 0; l <= order; ++l) {
    double sum = 0.0;
    for (int k = 0; k < n - l; ++k) sum += x[k] * x[k + l];
    r[l] = sum;
  }
}

double VoxIsac_LevinsonDurbin(double* a, double* k, const double* r, int order) {
  a[0] = 1.0;
  // The negated test also sends a NaN energy down the flat-predictor path.
  if (!(r[0] >= 1e-10)) {
    for (int i = 1; i <= order; ++i) a[i] = 0.0;
    for (int i = 0; i < order; ++i) k[i] = 0.0;
    return 0.0;
  }
  k[0] = -r[1] / r[0];
  a[1] = k[0];
  double e = r[0] + k[0] * r[1];
  for (int m = 1; m < order; ++m) {
    double b = r[m + 1];
    for (int i = 1; i <= m; ++i) b += a[i] * r[m + 1 - i];
    k[m] = -b / e;
    // Updates mirrored pairs in place, so both old values are read first. For m = 3 the pairs are
    // (1, 3) and (2, 2); the middle one must be updated only once.
    for (int i = 1; i <= (m + 1) / 2; ++i) {
      const int j = m + 1 - i;
      const double ai = a[i];
      const double aj = a[j];
      a[i] = ai + k[m] * aj;
      if (j != i) a[j] = aj + k[m] * ai;
    }
    a[m + 1] = k[m];
    // Since b = -k[m] * e, this multiplies the error by 1 - k[m]^2.
    e += b * k[m];
  }
  return e;
}

// The length includes element 0, so callers pass order + 1. In-place use works because each
// element is read before it is written.
void VoxIsac_BandwidthExpand(double* out, const double* in, double coef, int length) {
  if (length < 1) return;
  out[0] = in[0];
  double c = coef;
  for (int i = 1; i < length; ++i) {
    out[i] = c * in[i];
    c *= coef;
  }
}

void VoxIsac_GetVarScaleLb(const double* input, const int16_t* pitch_gains, double* old_energy, double* scale) {
  double e[4];
  // Four quarters of 60 samples cover samples 12 to 251 of the 264.
  for (int k = 0; k < 4; ++k) e[k] = Energy(input + 12 + 60 * k, 60);
  const double c = Fluctuation(e, *old_energy);
  // Strong pitch pushes the scale towards 1: with a steady level, gains of 0 give exp(-1.4) =
  // 0.247, while gains of 1024 (p = 0.25) give about 0.94.
  const double p = 0.25 * (pitch_gains[0] + pitch_gains[1] + pitch_gains[2] + pitch_gains[3]) / 4096.0;
  *scale = std::exp(-1.4 * std::exp(-200.0 * p * p * p) / (1.0 + 0.4 * c));
  *old_energy = e[3];
}

void VoxIsac_GetVarScaleUb(const double* input, double* old_energy, double* scale) {
  double e[4];
  for (int k = 0; k < 4; ++k) e[k] = Energy(input + 60 * k, 60);
  const double c = Fluctuation(e, *old_energy);
  *scale = std::exp(-1.4 / (1.0 + 0.4 * c));
  *old_energy = e[3];
}

void VoxIsac_LpcAnalysisLb(const double* low, const double* high, IsacMaskingState* state, double snr_db,
                           const int16_t* pitch_gains, double* low_coefficients, double* high_coefficients) {
  constexpr int kLo = kIsacLpcOrderLo;
  constexpr int kHi = kIsacLpcOrderHi;
  const double level = SignalLevel(snr_db);
  double v = 0.0;
  VoxIsac_GetVarScaleLb(low, pitch_gains, &state->oldEnergy, &v);
  const double w = 0.35 * (0.5 + 0.5 * v);
  // Overwrites the newest 24 buffered samples with this block's first 24. It must precede the
  // first Append, which shifts them so that they join the samples from low + 24 on.
  std::memcpy(state->bufferLo + kIsacMaskingBuffer - 24, low, sizeof(double) * 24);
  for (int k = 0; k < kSubframes; ++k) {
    Append(state->bufferLo, low + 24 + kSubframeLength * k);
    Append(state->bufferHi, high + kSubframeLength * k);
    double windowed[kIsacMaskingWindow];
    double rl[kLo + 2];
    double rh[kHi + 1];
    Windowed(state->bufferLo, windowed);
    VoxIsac_AutoCorrelation(rl, windowed, kIsacMaskingWindow, kLo + 1);
    Windowed(state->bufferHi, windowed);
    VoxIsac_AutoCorrelation(rh, windowed, kIsacMaskingWindow, kHi);

    double ql[kLo + 1];
    double qh[kHi + 1];
    // Correlation of the signal as if filtered by 1 - w z^-1, obtained without filtering. Lag n
    // needs lags n - 1 and n + 1, hence the extra lag in rl; at lag 0 both neighbours equal rl[1].
    ql[0] = (1.0 + w * w) * rl[0] - 2.0 * w * rl[1];
    for (int n = 1; n <= kLo; ++n) ql[n] = (1.0 + w * w) * rl[n] - w * (rl[n - 1] + rl[n + 1]);
    // The high band gets only a constant factor, the squared gain of that same filter at half the
    // sampling rate.
    for (int n = 0; n <= kHi; ++n) qh[n] = (1.0 + w) * (1.0 + w) * rh[n];
    ql[0] += 1e-6;
    qh[0] += 1e-6;
    for (int n = 0; n <= kLo; ++n) {
      // A slight recursive smoothing with unit gain: for constant q the state settles at q / 0.99,
      // and 0.0099 * q / 0.99 + 0.99 * q is q again.
      state->corrLo[n] = 0.01 * state->corrLo[n] + ql[n];
      ql[n] = 0.0099 * state->corrLo[n] + 0.99 * ql[n];
    }
    for (int n = 0; n <= kHi; ++n) {
      state->corrHi[n] = 0.01 * state->corrHi[n] + qh[n];
      qh[n] = 0.0099 * state->corrHi[n] + 0.99 * qh[n];
    }
    double al[kLo + 1];
    double ah[kHi + 1];
    double refl[kLo];
    VoxIsac_LevinsonDurbin(al, refl, ql, kLo);
    VoxIsac_LevinsonDurbin(ah, refl, qh, kHi);
    VoxIsac_BandwidthExpand(al, al, 0.9, kLo + 1);
    VoxIsac_BandwidthExpand(ah, ah, 0.8, kHi + 1);
    // Measured after the expansion, because the polynomial has changed and the recursion's
    // returned error no longer applies.
    const double el = Residual(al, ql, kLo);
    const double eh = Residual(ah, qh, kHi);
    double* outl = low_coefficients + (kLo + 1) * k;
    double* outh = high_coefficients + (kHi + 1) * k;
    outl[0] = level / (std::sqrt(el) / v + kHearingThreshold);
    outh[0] = level / (std::sqrt(eh) / v + kHearingThreshold);
    for (int n = 1; n <= kLo; ++n) outl[n] = al[n];
    for (int n = 1; n <= kHi; ++n) outh[n] = ah[n];
  }
}

int VoxIsac_LpcAnalysisUb(const double* input, IsacMaskingState* state, double* coefficients,
                          double (*corr)[kIsacUbCorrLags], double* scales, int16_t bandwidth) {
  if (bandwidth != 12 && bandwidth != 16) return -1;
  const int subframes = bandwidth == 12 ? 6 : 12;
  VoxIsac_GetVarScaleUb(input, &state->oldEnergy, &scales[0]);
  double* out = coefficients;
  for (int i = 0; i < subframes; ++i) {
    // The second half's scale continues from the energy stored by the first call, so it cannot be
    // computed earlier than that.
    if (i == 6) VoxIsac_GetVarScaleUb(input + 240, &state->oldEnergy, &scales[1]);
    Append(state->bufferLo, input + kSubframeLength * i);
    double windowed[kIsacMaskingWindow];
    Windowed(state->bufferLo, windowed);
    double r[kIsacUbCorrLags + 1];
    VoxIsac_AutoCorrelation(r, windowed, kIsacMaskingWindow, kIsacUbCorrLags);
    // Stored before the 1e-6 is added, for every subframe, since the gain step needs them even
    // where no model is kept.
    for (int n = 0; n < kIsacUbCorrLags; ++n) corr[i][n] = r[n];
    const bool selected = bandwidth == 12 ? (i == 0 || i == 5) : (i == 3 || i == 7 || i == 11);
    if (!selected) continue;
    r[0] += 1e-6;
    double a[kIsacLpcOrderUb + 1];
    double refl[kIsacLpcOrderUb];
    VoxIsac_LevinsonDurbin(a, refl, r, kIsacLpcOrderUb);
    double expanded[kIsacLpcOrderUb + 1];
    VoxIsac_BandwidthExpand(expanded, a, 0.9, kIsacLpcOrderUb + 1);
    for (int n = 1; n <= kIsacLpcOrderUb; ++n) *out++ = expanded[n];
  }
  return 0;
}

// Each set pairs with the correlation row of the same index, so count must not exceed the
// subframes analysed.
void VoxIsac_LpcGainUb(double snr_db, const double* sets, int count, double* gains,
                       const double (*corr)[kIsacUbCorrLags], const double* scales) {
  const double level = SignalLevel(snr_db);
  for (int i = 0; i < count; ++i) {
    const double scale = i >= 6 ? scales[1] : scales[0];
    double a[kIsacLpcOrderUb + 1] = {1.0};
    for (int n = 1; n <= kIsacLpcOrderUb; ++n) a[n] = sets[(kIsacLpcOrderUb + 1) * i + n];
    const double e = Residual(a, corr[i], kIsacLpcOrderUb);
    gains[i] = level / (std::sqrt(e) / scale + kHearingThreshold);
  }
}
