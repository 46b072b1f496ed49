// iSAC LPC coding.
#include "engine/coding/isac/lpc_coding.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/coding/isac/lpc_tables.h"
#include "engine/coding/isac/ub_lpc.h"

namespace {

// Converts predictors to reflection coefficients and log-area ratios (LARs) and codes these, with
// the gains, as arithmetic-coded indices. The encoders remove means, apply two transforms and
// quantise, then rebuild the values from the quantised form by the steps the decoders use, so that
// both sides filter with the same coefficients. In the lower band the shape is written before the
// gains, which lets the gains be coded again alone. The upper band has vectors of four
// coefficients, interpolated into sets of five whose first slot is left for a gain.
constexpr int kSubframes = 6;
constexpr int kLo = 12;
constexpr int kHi = 6;
constexpr int kShapePerSubframe = kLo + kHi;  // 18
// One subframe of LAR data is 20 values: low gain, high gain, 12 low-band LARs, then 6 high-band
// LARs.
constexpr int kLarPerSubframe = 2 + kShapePerSubframe;
// The single-precision constants are widened on purpose of value: 2.1f as a double is not equal to
// 2.1, and the encoder and decoder must scale by the same number.
const double kScaleLo = static_cast<double>(2.1f);
const double kScaleHi = static_cast<double>(0.45f);
constexpr double kScaleGain = 4.0;
// Splits the range among three models. The encoders here write model 0, and the decoder accepts no
// other.
const uint16_t kModelCdf[4] = {0, 15434, 37548, 65535};
// LARs are held where the reflection coefficient stays clear of +-1.
constexpr double kMaxReflection = 0.999999;

// Clamping first keeps the logarithm finite, with a largest result of about 14.5. A coefficient of
// 0.5 gives log(1.5 / 0.5) = log 3, about 1.0986.
double ToLar(double rc) {
  rc = std::min(kMaxReflection, std::max(-kMaxReflection, rc));
  return std::log((1.0 + rc) / (1.0 - rc));
}

// Inverse of ToLar: for log 3, e is 3 and the result is (3 - 1) / (3 + 1) = 0.5. The limit of 50
// keeps exp from overflowing, which would turn the quotient into infinity over infinity.
double FromLar(double lar) {
  const double e = std::exp(std::min(50.0, std::max(-50.0, lar)));
  return (e - 1.0) / (e + 1.0);
}

// quant[0] is the index that stands for zero and quant[1] the highest index. With 3 and 6, a value
// of 1.4 gives 1 + 3 = 4, while 9 gives 12 and is clipped to 6. A value that is not finite counts
// as zero and gives 3.
int QuantIndex(double v, const int16_t* quant) {
  const double r = std::nearbyint(v);
  const double i = (std::isfinite(r) ? r : 0.0) + quant[0];
  return static_cast<int>(std::min<double>(quant[1], std::max(0.0, i)));
}

// Forward transforms of the 108 scaled shape values (in place).
void ShapeForward(double v[kSubframes][kShapePerSubframe], double u[kSubframes][kShapePerSubframe]) {
  // The first pass mixes the 18 values inside each subframe and the second mixes each position
  // across the 6 subframes. v is only read; the result goes to u.
  double t[kSubframes][kShapePerSubframe];
  for (int k = 0; k < kSubframes; ++k)
    for (int m = 0; m < kShapePerSubframe; ++m) {
      double s = 0.0;
      for (int n = 0; n < kShapePerSubframe; ++n) s += v[k][n] * kIsacLpcShapeLeft[n][m];
      t[k][m] = s;
    }
  for (int j = 0; j < kSubframes; ++j)
    for (int m = 0; m < kShapePerSubframe; ++m) {
      double s = 0.0;
      for (int n = 0; n < kSubframes; ++n) s += t[n][m] * kIsacLpcShapeRight[j][n];
      u[j][m] = s;
    }
}

// Levels of the 108 indices through the transposed transforms to LARs.
void ShapeRebuild(const int32_t* index, double* lars) {
  double u[kSubframes][kShapePerSubframe];
  for (int j = 0; j < kSubframes; ++j)
    for (int m = 0; m < kShapePerSubframe; ++m) {
      const int i = j * kShapePerSubframe + m;
      // quant[2] is where this coefficient's levels begin in the shared table. The index is not
      // checked here, so callers have to clip or check it beforehand.
      u[j][m] = kIsacLpcShapeLevels[kIsacLpcShapeQuant[i][2] + index[i]];
    }
  double t[kSubframes][kShapePerSubframe];
  for (int j = 0; j < kSubframes; ++j)
    for (int n = 0; n < kShapePerSubframe; ++n) {
      double s = 0.0;
      for (int m = 0; m < kShapePerSubframe; ++m) s += u[j][m] * kIsacLpcShapeLeft[n][m];
      t[j][n] = s;
    }
  for (int k = 0; k < kSubframes; ++k)
    for (int n = 0; n < kShapePerSubframe; ++n) {
      double s = 0.0;
      for (int j = 0; j < kSubframes; ++j) s += t[j][n] * kIsacLpcShapeRight[j][k];
      const double scale = n < kLo ? kScaleLo : kScaleHi;
      // Undoes the scaling and mean removal of VoxIsac_EncodeLpcLb. Writing starts at offset 2 of
      // each subframe, so the two gains in lars keep their values.
      lars[kLarPerSubframe * k + 2 + n] = s / scale + kIsacLpcShapeMeans[kShapePerSubframe * k + n];
    }
}

// Takes gains to the log domain, so that quantiser steps are ratios, then mixes the low and high
// gain of each subframe and after that the 6 subframes.
void GainForward(const double* lars, double u[kSubframes][2]) {
  double v[kSubframes][2];
  for (int k = 0; k < kSubframes; ++k)
    for (int h = 0; h < 2; ++h) {
      const double g = lars[kLarPerSubframe * k + h];
      // A gain of zero or below is replaced by 1e-300, whose logarithm is finite at about -691,
      // and QuantIndex then clips the outcome to a valid index.
      v[k][h] = (std::log(g > 0.0 ? g : 1e-300) - kIsacLpcGainMeans[2 * k + h]) * kScaleGain;
    }
  double t[kSubframes][2];
  for (int k = 0; k < kSubframes; ++k)
    for (int m = 0; m < 2; ++m) t[k][m] = v[k][0] * kIsacLpcGainLeft[0][m] + v[k][1] * kIsacLpcGainLeft[1][m];
  for (int j = 0; j < kSubframes; ++j)
    for (int m = 0; m < 2; ++m) {
      double s = 0.0;
      for (int n = 0; n < kSubframes; ++n) s += t[n][m] * kIsacLpcGainRight[j][n];
      u[j][m] = s;
    }
}

void GainIndices(const double* lars, int32_t* index) {
  double u[kSubframes][2];
  GainForward(lars, u);
  for (int j = 0; j < kSubframes; ++j)
    for (int m = 0; m < 2; ++m) index[2 * j + m] = QuantIndex(u[j][m], kIsacLpcGainQuant[2 * j + m]);
}

// Turns indices back into gains by the transposed transforms. The final exp undoes the logarithm
// and gives positive gains, which the lattice synthesis filter needs because it divides by them.
void GainRebuild(const int32_t* index, double* lars) {
  double u[kSubframes][2];
  for (int j = 0; j < kSubframes; ++j)
    for (int m = 0; m < 2; ++m) {
      const int i = 2 * j + m;
      u[j][m] = kIsacLpcGainLevels[kIsacLpcGainQuant[i][2] + index[i]];
    }
  double t[kSubframes][2];
  for (int j = 0; j < kSubframes; ++j)
    for (int n = 0; n < 2; ++n) t[j][n] = u[j][0] * kIsacLpcGainLeft[n][0] + u[j][1] * kIsacLpcGainLeft[n][1];
  for (int k = 0; k < kSubframes; ++k)
    for (int n = 0; n < 2; ++n) {
      double s = 0.0;
      for (int j = 0; j < kSubframes; ++j) s += t[j][n] * kIsacLpcGainRight[j][k];
      lars[kLarPerSubframe * k + n] = std::exp(s / kScaleGain + kIsacLpcGainMeans[2 * k + n]);
    }
}

// Gives the slot, 0 or 1, of the saved arrays for the current block; VoxIsac_EncodeLb sets
// startIndex before coding.
int Block(const IsacSavedFrameData* saved) { return saved->startIndex == 1 ? 1 : 0; }

// Number of four-coefficient vectors for an upper-band width: 12 gives 2 vectors (8 values) and 16
// gives 4 (16 values). Other widths give 0, which callers treat as nothing to do or as an error.
int UbVectors(int16_t bandwidth) { return bandwidth == 12 ? 2 : (bandwidth == 16 ? 4 : 0); }

}  // namespace

void VoxIsac_Poly2Rc(double* a, int order, double* rc) {
  if (order < 1) return;
  rc[order - 1] = a[order];
  double prev[kLo + 1];
  for (int m = order - 1; m >= 1; --m) {
    const double r = rc[m];
    const double d = 1.0 - r * r;
    // Each new a[k] needs the old a[k] and a[m + 1 - k], so the pass reads from a copy.
    std::memcpy(prev, a, sizeof(double) * static_cast<size_t>(order + 1));
    // A reflection coefficient of exactly +-1 makes d zero; the tiny substitute avoids dividing by
    // zero, and ToLar later clamps what comes out.
    for (int k = 1; k <= m; ++k) a[k] = (prev[k] - r * prev[m + 1 - k]) / (d != 0.0 ? d : 1e-300);
    rc[m - 1] = a[m];
  }
}

// Step-up recursion, the inverse of VoxIsac_Poly2Rc. For rc = {0.4, 0.25} the first pass gives
// a[1] = 0.4 and the second gives a[2] = 0.25 and a[1] = 0.4 + 0.25 * 0.4 = 0.5.
void VoxIsac_Rc2Poly(const double* rc, int order, double* a) {
  a[0] = 1.0;
  double prev[kLo + 1];
  for (int m = 1; m <= order; ++m) {
    std::memcpy(prev, a, sizeof(double) * static_cast<size_t>(m));
    a[m] = rc[m - 1];
    for (int k = 1; k < m; ++k) a[k] = prev[k] + rc[m - 1] * prev[m - k];
  }
}

// Each input set has its gain in slot 0, where a plain predictor would have 1. The gains are
// copied as they are and the predictors go through a local copy, so the inputs stay intact.
void VoxIsac_Poly2Lar(const double* low, int order_lo, const double* high, int order_hi, int subframes,
                      double* lars) {
  for (int k = 0; k < subframes; ++k) {
    const double* lo = low + (order_lo + 1) * k;
    const double* hi = high + (order_hi + 1) * k;
    double* out = lars + (2 + order_lo + order_hi) * k;
    out[0] = lo[0];
    out[1] = hi[0];
    double a[kLo + 1];
    double rc[kLo];
    a[0] = 1.0;
    for (int n = 1; n <= order_lo; ++n) a[n] = lo[n];
    VoxIsac_Poly2Rc(a, order_lo, rc);
    for (int n = 0; n < order_lo; ++n) out[2 + n] = ToLar(rc[n]);
    for (int n = 1; n <= order_hi; ++n) a[n] = hi[n];
    VoxIsac_Poly2Rc(a, order_hi, rc);
    for (int n = 0; n < order_hi; ++n) out[2 + order_lo + n] = ToLar(rc[n]);
  }
}

void VoxIsac_Lar2Poly(const double* lars, double* low, int order_lo, double* high, int order_hi, int subframes) {
  for (int k = 0; k < subframes; ++k) {
    const double* in = lars + (2 + order_lo + order_hi) * k;
    double* lo = low + (order_lo + 1) * k;
    double* hi = high + (order_hi + 1) * k;
    double rc[kLo];
    for (int n = 0; n < order_lo; ++n) rc[n] = FromLar(in[2 + n]);
    VoxIsac_Rc2Poly(rc, order_lo, lo);
    for (int n = 0; n < order_hi; ++n) rc[n] = FromLar(in[2 + order_lo + n]);
    VoxIsac_Rc2Poly(rc, order_hi, hi);
    // The gains go in last, because VoxIsac_Rc2Poly has just put 1.0 into slot 0 of both sets.
    lo[0] = in[0];
    hi[0] = in[1];
  }
}

// Codes the shape and replaces the predictors in low and high with the ones the decoder will
// rebuild. The gains come back unquantised, ready for VoxIsac_EncodeLpcGainLb.
int VoxIsac_EncodeLpcLb(double* low, double* high, IsacBitstream* stream, IsacSavedFrameData* saved) {
  double lars[kIsacLpcLarValues];
  VoxIsac_Poly2Lar(low, kLo, high, kHi, kSubframes, lars);
  double v[kSubframes][kShapePerSubframe];
  for (int k = 0; k < kSubframes; ++k)
    for (int n = 0; n < kShapePerSubframe; ++n) {
      const double scale = n < kLo ? kScaleLo : kScaleHi;
      v[k][n] = (lars[kLarPerSubframe * k + 2 + n] - kIsacLpcShapeMeans[kShapePerSubframe * k + n]) * scale;
    }
  double u[kSubframes][kShapePerSubframe];
  ShapeForward(v, u);
  const int block = Block(saved);
  int32_t symbols[1 + kIsacLpcShapeCoefficients];
  const uint16_t* tables[1 + kIsacLpcShapeCoefficients];
  symbols[0] = 0;
  tables[0] = kModelCdf;
  // index points into symbols just past the model symbol, so filling it also fills the list handed
  // to the arithmetic coder.
  int32_t* index = symbols + 1;
  for (int j = 0; j < kSubframes; ++j)
    for (int m = 0; m < kShapePerSubframe; ++m) {
      const int i = j * kShapePerSubframe + m;
      index[i] = QuantIndex(u[j][m], kIsacLpcShapeQuant[i]);
      tables[1 + i] = kIsacLpcShapeCdf[i];
      saved->lpcShapeIndex[kIsacLpcShapeCoefficients * block + i] = index[i];
    }
  const int result = VoxIsac_ArithEncodeCdf(stream, symbols, tables, 1 + kIsacLpcShapeCoefficients);
  ShapeRebuild(index, lars);
  VoxIsac_Lar2Poly(lars, low, kLo, high, kHi, kSubframes);
  // 78 is 6 subframes of 13 values and 42 is 6 of 7. The gains stored with them are still
  // unquantised, and VoxIsac_EncodeStoredDataLb scales these to make new gain indices.
  std::memcpy(saved->lpcCoeffsLow + 78 * block, low, sizeof(double) * 78);
  std::memcpy(saved->lpcCoeffsHigh + 42 * block, high, sizeof(double) * 42);
  return result;
}

// Codes the 12 gains and overwrites them in low and high with their quantised values; the
// predictors are not touched. A retry in VoxIsac_EncodeLb therefore has to put its own scaled
// gains back before each call.
int VoxIsac_EncodeLpcGainLb(double* low, double* high, IsacBitstream* stream, IsacSavedFrameData* saved) {
  double lars[kIsacLpcLarValues] = {};
  for (int k = 0; k < kSubframes; ++k) {
    lars[kLarPerSubframe * k] = low[(kLo + 1) * k];
    lars[kLarPerSubframe * k + 1] = high[(kHi + 1) * k];
  }
  int32_t index[kIsacLpcGainCoefficients];
  GainIndices(lars, index);
  const int block = Block(saved);
  for (int i = 0; i < kIsacLpcGainCoefficients; ++i) saved->lpcGainIndex[kIsacLpcGainCoefficients * block + i] = index[i];
  const int result = VoxIsac_ArithEncodeCdf(stream, index, kIsacLpcGainCdf, kIsacLpcGainCoefficients);
  GainRebuild(index, lars);
  for (int k = 0; k < kSubframes; ++k) {
    low[(kLo + 1) * k] = lars[kLarPerSubframe * k];
    high[(kHi + 1) * k] = lars[kLarPerSubframe * k + 1];
  }
  return result;
}

// Reads in the order the encoder writes: one model symbol, 108 shape indices, 12 gain indices.
// lars is filled after all checks have passed, so on an error it keeps its old contents.
int VoxIsac_DecodeLpcCoef(IsacBitstream* stream, double* lars) {
  int32_t model = -1;
  const uint16_t* model_table[1] = {kModelCdf};
  const uint16_t model_start = 1;
  const int r = VoxIsac_ArithDecodeCdfStep(&model, stream, model_table, &model_start, 1);
  if (r < 0) return r;
  if (model != 0) return kIsacErrLpcModel;
  int32_t shape[kIsacLpcShapeCoefficients];
  if (VoxIsac_ArithDecodeCdfStep(shape, stream, kIsacLpcShapeCdf, kIsacLpcShapeStart, kIsacLpcShapeCoefficients) < 0)
    return kIsacErrDecodeLpc;
  int32_t gain[kIsacLpcGainCoefficients];
  if (VoxIsac_ArithDecodeCdfStep(gain, stream, kIsacLpcGainCdf, kIsacLpcGainStart, kIsacLpcGainCoefficients) < 0)
    return kIsacErrDecodeLpc;
  // The rebuild functions use these indices directly as table offsets, so each is held to its
  // quantiser's highest index first.
  for (int i = 0; i < kIsacLpcShapeCoefficients; ++i)
    if (shape[i] < 0 || shape[i] > kIsacLpcShapeQuant[i][1]) return kIsacErrDecodeLpc;
  for (int i = 0; i < kIsacLpcGainCoefficients; ++i)
    if (gain[i] < 0 || gain[i] > kIsacLpcGainQuant[i][1]) return kIsacErrDecodeLpc;
  ShapeRebuild(shape, lars);
  GainRebuild(gain, lars);
  return 0;
}

int VoxIsac_DecodeLpc(IsacBitstream* stream, double* low, double* high) {
  double lars[kIsacLpcLarValues];
  const int r = VoxIsac_DecodeLpcCoef(stream, lars);
  // An unsupported model keeps its own error code; other failures are reported as one general LPC
  // decoding error.
  if (r == kIsacErrLpcModel) return r;
  if (r < 0) return kIsacErrDecodeLpc;
  VoxIsac_Lar2Poly(lars, low, kLo, high, kHi, kSubframes);
  return 0;
}

// Writes the same symbols in the same order as VoxIsac_EncodeLpcLb followed by
// VoxIsac_EncodeLpcGainLb, but from stored indices and without quantising again.
int VoxIsac_EncodeLpcStoredLb(const int32_t* shape_indices, const int32_t* gain_indices, IsacBitstream* stream) {
  int32_t symbols[1 + kIsacLpcShapeCoefficients];
  const uint16_t* tables[1 + kIsacLpcShapeCoefficients];
  symbols[0] = 0;
  tables[0] = kModelCdf;
  for (int i = 0; i < kIsacLpcShapeCoefficients; ++i) {
    symbols[1 + i] = shape_indices[i];
    tables[1 + i] = kIsacLpcShapeCdf[i];
  }
  const int result = VoxIsac_ArithEncodeCdf(stream, symbols, tables, 1 + kIsacLpcShapeCoefficients);
  if (result < 0) return result;
  return VoxIsac_ArithEncodeCdf(stream, gain_indices, kIsacLpcGainCdf, kIsacLpcGainCoefficients);
}

// Makes gain indices without writing to a stream. Slot 0 of each set is all it reads, so the
// predictors may hold anything.
void VoxIsac_TranscodeLpcCoef(const double* low, const double* high, int32_t* gain_indices) {
  double lars[kIsacLpcLarValues] = {};
  for (int k = 0; k < kSubframes; ++k) {
    lars[kLarPerSubframe * k] = low[(kLo + 1) * k];
    lars[kLarPerSubframe * k + 1] = high[(kHi + 1) * k];
  }
  GainIndices(lars, gain_indices);
}

// Replaces each vector a1..a4 in place by four LARs. The vectors carry neither a gain nor the
// leading 1, which is added here for the recursion.
void VoxIsac_Poly2LarUb(double* vectors, int16_t bandwidth) {
  const int n = UbVectors(bandwidth);
  for (int v = 0; v < n; ++v) {
    double a[5] = {1.0, vectors[4 * v], vectors[4 * v + 1], vectors[4 * v + 2], vectors[4 * v + 3]};
    double rc[4];
    VoxIsac_Poly2Rc(a, 4, rc);
    for (int e = 0; e < 4; ++e) vectors[4 * v + e] = ToLar(rc[e]);
  }
}

// Fills count sets along a straight line from a to b, both ends included: with count 6, a LAR
// going from 0 to 1 takes the values 0, 0.2, 0.4, 0.6, 0.8 and 1. Interpolating LARs rather than
// coefficients keeps the filters in between stable. Slot 0 of each set is left for the gain.
void VoxIsac_Lar2PolyInterpolUb(const double* a, const double* b, double* sets, int count) {
  for (int i = 0; i < count; ++i) {
    double rc[4];
    for (int e = 0; e < 4; ++e) {
      const double step = count > 1 ? (b[e] - a[e]) / (count - 1) : 0.0;
      rc[e] = FromLar(a[e] + i * step);
    }
    double poly[5];
    VoxIsac_Rc2Poly(rc, 4, poly);
    for (int e = 1; e <= 4; ++e) sets[5 * i + e] = poly[e];
  }
}

namespace {

void InterpolateUb(const double* lars, double* sets, int16_t bandwidth) {
  if (bandwidth == 12) {
    VoxIsac_Lar2PolyInterpolUb(lars, lars + 4, sets, 6);
    return;
  }
  // Three runs of 5 sets start at sets 0, 4 and 8, so neighbouring runs share the set at their
  // common vector and the total is 13 sets, not 15.
  for (int c = 0; c < 3; ++c) VoxIsac_Lar2PolyInterpolUb(lars + 4 * c, lars + 4 * (c + 1), sets + 5 * 4 * c, 5);
}

void LarsToVectors(const double* lars, double* vectors, int n) {
  for (int v = 0; v < n; ++v) {
    double rc[4];
    for (int e = 0; e < 4; ++e) rc[e] = FromLar(lars[4 * v + e]);
    double poly[5];
    VoxIsac_Rc2Poly(rc, 4, poly);
    for (int e = 0; e < 4; ++e) vectors[4 * v + e] = poly[e + 1];
  }
}

// Undoes the encoder's steps in reverse order: it decorrelates intra first and inter second, so
// here inter comes first, then intra, and the means are added last.
void RebuildUb(double* data, int16_t bandwidth) {
  double t[16];
  VoxIsac_CorrelateLarInter(data, t, bandwidth);
  VoxIsac_CorrelateLarIntra(t, data, bandwidth);
  VoxIsac_AddLarMeanUb(data, bandwidth);
}

}  // namespace

// Replaces vectors with their quantised form and fills the predictor part of sets. An unsupported
// bandwidth returns -1 before anything is written.
int VoxIsac_EncodeLpcUb(double* vectors, IsacBitstream* stream, double* sets, int16_t bandwidth,
                        int32_t* shape_indices) {
  const int n = UbVectors(bandwidth);
  if (n == 0) return -1;
  double lars[16];
  std::memcpy(lars, vectors, sizeof(double) * static_cast<size_t>(4 * n));
  VoxIsac_Poly2LarUb(lars, bandwidth);
  double t[16];
  double u[16];
  VoxIsac_RemoveLarMeanUb(lars, bandwidth);
  VoxIsac_DecorrelateLarIntra(lars, t, bandwidth);
  VoxIsac_DecorrelateLarInter(t, u, bandwidth);
  VoxIsac_QuantizeLarUb(u, shape_indices, bandwidth);
  // From here on u holds rebuilt LARs, so the vectors and the interpolated sets derive from the
  // same values.
  RebuildUb(u, bandwidth);
  LarsToVectors(u, vectors, n);
  InterpolateUb(u, sets, bandwidth);
  const uint16_t* const* tables = bandwidth == 12 ? kIsacLpcShapeCdfUb12 : kIsacLpcShapeCdfUb16;
  return VoxIsac_ArithEncodeCdf(stream, shape_indices, tables, 4 * n);
}

// Codes six gains through log, decorrelation and quantising, then runs the steps backwards so that
// the caller goes on with the decoded gains. Width 16 has 12 gains and so needs two calls.
int VoxIsac_EncodeLpcGainUb(double* gains, IsacBitstream* stream, int32_t* indices) {
  double data[6];
  std::memcpy(data, gains, sizeof(data));
  VoxIsac_LpcGainToLogUb(data);
  double u[6];
  VoxIsac_DecorrelateLpcGainUb(data, u);
  VoxIsac_QuantizeLpcGainUb(u, indices);
  VoxIsac_CorrelateLpcGainUb(u, data);
  VoxIsac_LpcGainToLinearUb(data);
  std::memcpy(gains, data, sizeof(data));
  return VoxIsac_ArithEncodeCdf(stream, indices, kIsacLpcGainCdfUb, 6);
}

// Takes the path of VoxIsac_EncodeLpcGainUb up to the indices but leaves the caller's gains as
// they are.
int VoxIsac_StoreLpcGainUb(const double* gains, IsacBitstream* stream) {
  double data[6];
  std::memcpy(data, gains, sizeof(data));
  VoxIsac_LpcGainToLogUb(data);
  double u[6];
  VoxIsac_DecorrelateLpcGainUb(data, u);
  int32_t indices[6];
  VoxIsac_QuantizeLpcGainUb(u, indices);
  return VoxIsac_ArithEncodeCdf(stream, indices, kIsacLpcGainCdfUb, 6);
}

// Reads the shape first and then one group of six gains, or two groups for width 16. lars needs
// room for 8 or 16 values and gains for 6 or 12.
int VoxIsac_DecodeLpcCoefUb(IsacBitstream* stream, double* lars, double* gains, int16_t bandwidth) {
  const int n = UbVectors(bandwidth);
  if (n == 0) return kIsacErrDecodeLpc;
  int32_t shape[16];
  const uint16_t* const* tables = bandwidth == 12 ? kIsacLpcShapeCdfUb12 : kIsacLpcShapeCdfUb16;
  const uint16_t* starts = bandwidth == 12 ? kIsacLpcShapeStartUb12 : kIsacLpcShapeStartUb16;
  if (VoxIsac_ArithDecodeCdfStep(shape, stream, tables, starts, 4 * n) < 0) return kIsacErrDecodeLpc;
  // The cumulative tables have one entry per level plus one, so a symbol
  // the stepping decoder finds is a level of its quantiser.
  for (int i = 0; i < 4 * n; ++i)
    if (shape[i] < 0) return kIsacErrDecodeLpc;
  VoxIsac_DequantizeLarUb(shape, lars, bandwidth);
  RebuildUb(lars, bandwidth);
  const int groups = bandwidth == 16 ? 2 : 1;
  for (int g = 0; g < groups; ++g) {
    int32_t index[6];
    if (VoxIsac_ArithDecodeCdfStep(index, stream, kIsacLpcGainCdfUb, kIsacLpcGainStartUb, 6) < 0)
      return kIsacErrDecodeLpc;
    for (int i = 0; i < 6; ++i)
      if (index[i] < 0) return kIsacErrDecodeLpc;
    double u[6];
    VoxIsac_DequantizeLpcGainUb(index, u);
    double* out = gains + 6 * g;
    VoxIsac_CorrelateLpcGainUb(u, out);
    VoxIsac_LpcGainToLinearUb(out);
  }
  return 0;
}

int VoxIsac_DecodeInterpolLpcUb(IsacBitstream* stream, double* sets, int16_t bandwidth) {
  double lars[16];
  double gains[12];
  if (VoxIsac_DecodeLpcCoefUb(stream, lars, gains, bandwidth) < 0) return kIsacErrDecodeLpc;
  InterpolateUb(lars, sets, bandwidth);
  if (bandwidth == 12) {
    // Width 12 has as many gains as sets, so gain i belongs to set i; width 16 has 13 sets for 12
    // gains, which shifts them by one.
    for (int i = 0; i < 6; ++i) sets[5 * i] = gains[i];
  } else {
    sets[0] = 0.0;  // computed but carries no gain; the filters start at set 1
    for (int i = 0; i < 12; ++i) sets[5 * (i + 1)] = gains[i];
  }
  return 0;
}
