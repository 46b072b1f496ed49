// iSAC transform pair and CRC-32.
#include "engine/coding/isac/transform.h"

#include <cmath>

namespace {

// Turns two real 240-sample signals into 240 complex coefficients and back with one complex FFT,
// and computes a checksum. The forward path rotates both signals into one complex sequence,
// transforms it and separates the result by pairing bin k with bin 239 - k. The inverse undoes
// these steps in reverse order, so a change of sign, scale or table on one side needs its match on
// the other. BuildTables fills the cosine, sine and checksum tables that the three routines share.
constexpr double kPi = 3.14159265358979323846;

IsacTransformTables BuildTables() {
  IsacTransformTables t{};
  // Phases accumulate by repeated addition, as the coded streams expect.
  const double step1 = kPi / 240.0;
  double phase = 0.0;
  for (int k = 0; k < 240; ++k) {
    t.cos1[k] = std::cos(phase);
    t.sin1[k] = std::sin(phase);
    phase += step1;
  }
  const double step2 = 239.0 * kPi / 240.0;
  phase = 0.5 * step2;
  for (int k = 0; k < 120; ++k) {
    t.cos2[k] = std::cos(phase);
    t.sin2[k] = std::sin(phase);
    phase += step2;
  }
  // Each entry is the register after eight zero bits follow byte i: for i = 1 seven shifts give
  // 0x80000000 and the eighth leaves 0x04C11DB7.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    t.crc[i] = r;
  }
  return t;
}

int16_t RoundQ7(double v) {
  const double r = std::nearbyint(128.0 * v);
  // The clamp has to precede the cast, since converting an out-of-range double to int16_t is
  // undefined; 300.0 scales to 38400 and gives 32767.
  if (r > 32767.0) return 32767;
  if (r < -32768.0) return -32768;
  return static_cast<int16_t>(r);
}

}  // namespace

const IsacTransformTables& VoxIsac_TransformTables() {
  static const IsacTransformTables tables = BuildTables();
  return tables;
}

void VoxIsac_Time2Spec(const double* x1, const double* x2, int16_t* real, int16_t* imag,
                       IsacTransformState* state) {
  const IsacTransformTables& t = VoxIsac_TransformTables();
  double tr[240];
  double ti[240];
  // The half cancels the doubling that the pairwise sums of the inverse produce.
  const double f = 0.5 / std::sqrt(240.0);
  for (int k = 0; k < 240; ++k) {
    tr[k] = f * (x1[k] * t.cos1[k] + x2[k] * t.sin1[k]);
    ti[k] = f * (x2[k] * t.cos1[k] - x1[k] * t.sin1[k]);
  }
  const int dims[1] = {240};
  VoxIsac_Fft(1, dims, tr, ti, -1, 1, &state->fft);
  for (int k = 0; k < 120; ++k) {
    const int j = 239 - k;
    const double xr = tr[k] + tr[j];
    const double yi = tr[j] - tr[k];
    const double xi = ti[k] - ti[j];
    const double yr = ti[k] + ti[j];
    const double c = t.cos2[k];
    const double s = t.sin2[k];
    real[k] = RoundQ7(xr * c - xi * s);
    imag[k] = RoundQ7(xr * s + xi * c);
    real[j] = RoundQ7(-yr * s - yi * c);
    imag[j] = RoundQ7(yi * s - yr * c);
  }
}

void VoxIsac_Spec2Time(const double* real, const double* imag, double* y1, double* y2, IsacTransformState* state) {
  const IsacTransformTables& t = VoxIsac_TransformTables();
  for (int k = 0; k < 120; ++k) {
    const int j = 239 - k;
    const double c = t.cos2[k];
    const double s = t.sin2[k];
    const double xr = real[k] * c + imag[k] * s;
    const double xi = imag[k] * c - real[k] * s;
    const double yr = -imag[j] * c - real[j] * s;
    const double yi = imag[j] * s - real[j] * c;
    y1[k] = xr - yi;
    y1[j] = xr + yi;
    y2[k] = xi + yr;
    y2[j] = yr - xi;
  }
  const int dims[1] = {240};
  VoxIsac_Fft(1, dims, y1, y2, 1, 240, &state->fft);
  const double g = std::sqrt(240.0);
  for (int k = 0; k < 240; ++k) {
    // The new y1 value waits in a, because the y2 line still needs the old one.
    const double a = (y1[k] * t.cos1[k] - y2[k] * t.sin1[k]) * g;
    y2[k] = (y2[k] * t.cos1[k] + y1[k] * t.sin1[k]) * g;
    y1[k] = a;
  }
}

int VoxIsac_GetCrc(const uint8_t* bytes, int16_t length, uint32_t* crc) {
  if (bytes == nullptr) return -1;
  const IsacTransformTables& t = VoxIsac_TransformTables();
  // A length of zero or less skips the loop and yields a checksum of 0.
  uint32_t r = 0xFFFFFFFFu;
  for (int i = 0; i < length; ++i) r = (r << 8) ^ t.crc[(bytes[i] ^ (r >> 24)) & 0xFF];
  *crc = ~r;
  return 0;
}
