// iSAC upper-band LPC parameter transforms and quantisers.
#include "engine/coding/isac/ub_lpc.h"

#include <cmath>

namespace {

// Converts upper-band LAR vectors and six gains into quantiser indices and back. LARs lose their
// mean, are multiplied by one matrix within each vector and another across vectors, and are then
// quantised; gains go through a logarithm, one matrix and the quantiser. The way back uses the
// same constants with transposed matrices, in reverse order. No state is kept between calls, so
// both directions agree only as long as these tables do.
constexpr double kMean12[4] = {0.03748928306641, 0.09453441192543, -0.01112522344398, 0.03800237516842};
constexpr double kMean16[4] = {0.454978, 0.364747, 0.102999, 0.104523};

// Each row is a direction of unit length, and the way back multiplies by the transpose instead of
// an inverse. Replacement rows must therefore stay orthonormal, or the round trip no longer
// returns its input.
constexpr double kIntra12[4][4] = {
    {-0.00075365493856, -0.05809964887743, -0.23397966154116, 0.97050367376411},
    {0.00625021257734, -0.17299965610679, 0.95977735920651, 0.22104179375008},
    {0.20543384258374, -0.96202143495696, -0.15301870801552, -0.09432375099565},
    {-0.97865075648479, -0.20300322280841, -0.02581111653779, -0.01913568980258}};
constexpr double kIntra16[4][4] = {{-0.020528, -0.085858, -0.002431, 0.996093},
                                   {-0.033155, 0.036102, 0.998786, 0.004866},
                                   {0.202627, 0.974853, -0.02894, 0.088132},
                                   {-0.978479, 0.202454, -0.039785, -0.002811}};

// This matrix is symmetric and orthonormal, so at bandwidth 12 it is its own inverse and both
// directions give the same product.
constexpr double kInter12[2][2] = {{0.7065059797046, -0.70770707262373}, {-0.70770707262373, -0.7065059797046}};
constexpr double kInter16[4][4] = {{0.291675, -0.515786, 0.644927, 0.482658},
                                   {-0.64722, 0.479712, 0.289556, 0.516856},
                                   {0.643084, 0.485489, -0.289307, 0.516763},
                                   {-0.287185, -0.517823, -0.645389, 0.482553}};

// Entry 4 * v + e of the tables below belongs to element e of vector v. The first entry has 13
// levels from -0.9, so its highest value is -0.9 + 12 * 0.15 = 0.9.
constexpr double kLarStep = 0.15;
constexpr double kLarLowest12[8] = {-0.9, -1.05, -1.35, -1.8, -1.35, -1.65, -2.25, -3.45};
constexpr int kLarLevels12[8] = {13, 15, 19, 27, 19, 24, 32, 48};
constexpr double kLarLowest16[16] = {-0.825, -0.975, -1.125, -2.175, -0.975, -1.125, -1.425, -2.625,
                                     -1.425, -1.275, -1.875, -3.675, -1.725, -1.875, -2.325, -5.475};
constexpr int kLarLevels16[16] = {13, 15, 17, 29, 15, 16, 20, 35, 20, 20, 27, 54, 25, 27, 33, 70};

constexpr double kMeanLogGain = -3.3822;
// The last column holds nearly equal weights of about 0.41, so it acts as a scaled average: six
// log gains of 1 give about 2.45 there. That coefficient also has the widest range, 170 levels
// from -12.7 up to 4.2.
constexpr double kGain[6][6] = {{-0.15086, 0.327872, 0.36722, 0.504613, 0.55927, 0.409234},
                                {0.457128, -0.613591, -0.289283, -0.029734, 0.39376, 0.41824},
                                {-0.626043, 0.136489, -0.439118, -0.448323, 0.135987, 0.420869},
                                {0.526617, 0.480187, 0.242552, -0.488754, -0.158713, 0.411331},
                                {-0.302587, -0.494953, 0.588112, -0.063035, -0.40429, 0.38751},
                                {0.086378, 0.147714, -0.428875, 0.5483, -0.570121, 0.401391}};
constexpr double kGainStep = 0.1;
constexpr double kGainLowest[6] = {-0.8, -1.0, -1.2, -2.2, -3.0, -12.7};
constexpr int kGainLevels[6] = {17, 20, 25, 45, 77, 170};

// Number of LAR vectors at a bandwidth, 0 when the bandwidth is not served.
int Vectors(int16_t bandwidth) {
  return bandwidth == 12 ? 2 : bandwidth == 16 ? 4 : 0;
}

// Whatever is not 12 selects the bandwidth 16 table, here and in Inter, so callers must have
// turned other bandwidths away through Vectors first.
const double* Intra(int16_t bandwidth, int r) {
  return bandwidth == 12 ? kIntra12[r] : kIntra16[r];
}

double Inter(int16_t bandwidth, int r, int c) {
  return bandwidth == 12 ? kInter12[r][c] : kInter16[r][c];
}

// Picks the nearest level and overwrites x with its value, so the caller continues with what a
// decoder will rebuild. With lowest -0.9, step 0.15 and 13 levels, 0.2 gives index 7 and becomes
// 0.15, while 5.0 is held at index 12 and becomes 0.9.
int32_t Quantise(double& x, double lowest, double step, int levels) {
  double q = std::floor((x - lowest) / step + 0.5);
  if (!(q >= 0)) q = 0;  // also a value that is not a number
  if (q > levels - 1) q = levels - 1;
  x = lowest + step * q;
  return static_cast<int32_t>(q);
}

}  // namespace

int VoxIsac_RemoveLarMeanUb(double* data, int16_t bandwidth) {
  const int n = Vectors(bandwidth);
  if (n == 0) return -1;
  const double* mean = bandwidth == 12 ? kMean12 : kMean16;
  for (int v = 0; v < n; ++v)
    for (int e = 0; e < 4; ++e) data[4 * v + e] -= mean[e];
  return 0;
}

int VoxIsac_AddLarMeanUb(double* data, int16_t bandwidth) {
  const int n = Vectors(bandwidth);
  if (n == 0) return -1;
  const double* mean = bandwidth == 12 ? kMean12 : kMean16;
  for (int v = 0; v < n; ++v)
    for (int e = 0; e < 4; ++e) data[4 * v + e] += mean[e];
  return 0;
}

// The output must not overlap the input: each sum reads all four inputs of a vector after earlier
// results have been stored.
int VoxIsac_DecorrelateLarIntra(const double* data, double* out, int16_t bandwidth) {
  const int n = Vectors(bandwidth);
  if (n == 0) return -1;
  for (int v = 0; v < n; ++v) {
    for (int r = 0; r < 4; ++r) {
      double sum = 0.0;
      for (int c = 0; c < 4; ++c) sum += Intra(bandwidth, r)[c] * data[4 * v + c];
      out[4 * v + r] = sum;
    }
  }
  return 0;
}

int VoxIsac_CorrelateLarIntra(const double* data, double* out, int16_t bandwidth) {
  const int n = Vectors(bandwidth);
  if (n == 0) return -1;
  for (int v = 0; v < n; ++v) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0.0;
      // Summing over the rows applies the transpose of the matrix used in
      // VoxIsac_DecorrelateLarIntra.
      for (int r = 0; r < 4; ++r) sum += Intra(bandwidth, r)[c] * data[4 * v + r];
      out[4 * v + c] = sum;
    }
  }
  return 0;
}

int VoxIsac_DecorrelateLarInter(const double* data, double* out, int16_t bandwidth) {
  const int n = Vectors(bandwidth);
  if (n == 0) return -1;
  for (int e = 0; e < 4; ++e) {
    for (int r = 0; r < n; ++r) {
      double sum = 0.0;
      // Element e is combined across the vectors of the frame while the other elements stay out of
      // it; r picks a column here and a row in VoxIsac_CorrelateLarInter.
      for (int m = 0; m < n; ++m) sum += Inter(bandwidth, m, r) * data[4 * m + e];
      out[4 * r + e] = sum;
    }
  }
  return 0;
}

int VoxIsac_CorrelateLarInter(const double* data, double* out, int16_t bandwidth) {
  const int n = Vectors(bandwidth);
  if (n == 0) return -1;
  for (int e = 0; e < 4; ++e) {
    for (int r = 0; r < n; ++r) {
      double sum = 0.0;
      for (int m = 0; m < n; ++m) sum += Inter(bandwidth, r, m) * data[4 * m + e];
      out[4 * r + e] = sum;
    }
  }
  return 0;
}

int VoxIsac_QuantizeLarUb(double* data, int32_t* indices, int16_t bandwidth) {
  const int n = Vectors(bandwidth);
  if (n == 0) return -1;
  const double* lowest = bandwidth == 12 ? kLarLowest12 : kLarLowest16;
  const int* levels = bandwidth == 12 ? kLarLevels12 : kLarLevels16;
  for (int i = 0; i < 4 * n; ++i) indices[i] = Quantise(data[i], lowest[i], kLarStep, levels[i]);
  return 0;
}

int VoxIsac_DequantizeLarUb(const int32_t* indices, double* out, int16_t bandwidth) {
  const int n = Vectors(bandwidth);
  if (n == 0) return -1;
  const double* lowest = bandwidth == 12 ? kLarLowest12 : kLarLowest16;
  // Index 7 with lowest -0.9 gives 0.15, the same value VoxIsac_QuantizeLarUb left in data. The
  // index is not limited here, so it has to lie within the level count already.
  for (int i = 0; i < 4 * n; ++i) out[i] = lowest[i] + kLarStep * indices[i];
  return 0;
}

int VoxIsac_LpcGainToLogUb(double* gains) {
  // Gains must be positive for a finite result; a gain of 1 becomes 3.3822.
  for (int i = 0; i < 6; ++i) gains[i] = std::log(gains[i]) - kMeanLogGain;
  return 0;
}

int VoxIsac_DecorrelateLpcGainUb(const double* data, double* out) {
  for (int i = 0; i < 6; ++i) {
    double sum = 0.0;
    // Outputs follow the columns of kGain, whereas the intra-vector LAR matrix has its outputs
    // along the rows.
    for (int j = 0; j < 6; ++j) sum += kGain[j][i] * data[j];
    out[i] = sum;
  }
  return 0;
}

int VoxIsac_CorrelateLpcGainUb(const double* data, double* out) {
  for (int i = 0; i < 6; ++i) {
    double sum = 0.0;
    for (int j = 0; j < 6; ++j) sum += kGain[i][j] * data[j];
    out[i] = sum;
  }
  return 0;
}

int VoxIsac_QuantizeLpcGainUb(double* data, int32_t* indices) {
  for (int i = 0; i < 6; ++i) indices[i] = Quantise(data[i], kGainLowest[i], kGainStep, kGainLevels[i]);
  return 0;
}

int VoxIsac_DequantizeLpcGainUb(const int32_t* indices, double* out) {
  for (int i = 0; i < 6; ++i) out[i] = kGainLowest[i] + kGainStep * indices[i];
  return 0;
}

int VoxIsac_LpcGainToLinearUb(double* data) {
  // The mean is added back before the exponential, mirroring VoxIsac_LpcGainToLogUb.
  for (int i = 0; i < 6; ++i) data[i] = std::exp(data[i] + kMeanLogGain);
  return 0;
}
