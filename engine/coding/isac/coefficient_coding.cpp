// iSAC spectrum coding: dithered quantisation of the DFT coefficients and
// their logistic coding under a sixth-order AR envelope, fixed-point so that
// encoder and decoder derive the same envelope bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/coding/isac/entropy_coding.h"
#include "engine/coding/isac/isac_tables.h"
#include "engine/coding/signal/signal_processing.h"

namespace {

// Quantises DFT coefficients onto a dithered grid and codes them under an envelope that the
// decoder can rebuild from a few symbols. The encoder turns the power of the quantised values into
// correlations, reflection coefficients and a gain, then derives the envelope from the quantised
// levels of these, so both ends feed the same integers to the envelope and width steps. The stream
// order is reflection coefficients, gain, values, and both sides must keep to it. Each side seeds
// its dither from the coder's width before the first of these symbols, so the dither costs no
// bits.
constexpr int kOrder = 6;
constexpr int kGroups = 120;
constexpr int kValues = 480;

const int16_t kRcBounds[12] = {-32768, -31441, -27566, -21458, -13612, -4663,
                               4663,   13612,  21458,  27566,  31441,  32767};
const int16_t kRcLevels[kOrder][11] = {
    {-32104, -29007, -23202, -15496, -9279, -2577, 5934, 17535, 24512, 29503, 32104},
    {-32104, -29503, -23494, -15261, -7309, -1399, 6158, 16381, 24512, 29503, 32104},
    {-32104, -29503, -23157, -15186, -7347, -1359, 5829, 17535, 24512, 29503, 32104},
    {-32104, -29503, -24512, -15362, -6665, -342, 6596, 14585, 24512, 29503, 32104},
    {-32104, -29503, -24512, -15005, -6564, -106, 7123, 14920, 24512, 29503, 32104},
    {-32104, -29503, -24512, -15096, -6656, -37, 7036, 14847, 24512, 29503, 32104}};
const int32_t kGainBounds[19] = {0,    21,    35,    59,    99,    166,    280,    475,    815,       1414,
                                 2495, 4505,  8397,  16405, 34431, 81359, 240497, 921600, 2147483647};
// The first five levels are equal, so every gain below 166 rebuilds as 128 whichever of the
// symbols 0 to 4 codes it.
const int32_t kGainLevels[18] = {128,  128,  128,  128,   128,   215,   364,    709,    1268,
                                 1960, 3405, 6078, 11286, 17827, 51918, 134498, 487432, 2048000};

// Q9 cosines of harmonics 1 to 6 at the first 60 of 120 points. At the mirrored point 119 - n the
// even harmonics (odd k) repeat and the odd ones change sign, so half a table is enough.
struct CosTable {
  int16_t v[kOrder][60];
  CosTable() {
    for (int k = 0; k < kOrder; ++k)
      for (int n = 0; n < 60; ++n) v[k][n] = static_cast<int16_t>(std::lround(512.0 * std::cos((k + 1) * M_PI * (n + 0.5) / 120.0)));
  }
};
const CosTable& Cos() {
  static const CosTable table;
  return table;
}

int32_t Saturate(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(std::numeric_limits<int32_t>::max(),
                                                std::max<int64_t>(std::numeric_limits<int32_t>::min(), v)));
}

uint32_t NextSeed(uint32_t seed) { return seed * 196314165u + 907633515u; }
// The rounded top seven bits of the seed as a signed number, -64 to 63, which spans one quantiser
// step of 128.
int32_t DitherSample(uint32_t seed) { return static_cast<int32_t>(seed + (1u << 24)) >> 25; }

int ValueCount(int16_t band) { return band == kIsacSpectrumUpper12 ? 240 : kValues; }

// Positions of the coded values in (real, imag): coded value i comes from
// real[pos[i]] when imag_of[i] is 0, else imag[pos[i]].
void CodedOrder(int16_t band, int* pos, bool* imag_of) {
  int i = 0;
  if (band == kIsacSpectrumUpper16) {
    for (int j = 0; j < kGroups; ++j) {
      // Bin j shares its envelope point with its mirror: group 5 holds bins 5 and 234, real before
      // imaginary.
      const int p[4] = {j, j, 239 - j, 239 - j};
      for (int k = 0; k < 4; ++k, ++i) {
        pos[i] = p[k];
        imag_of[i] = (k & 1) != 0;
      }
    }
    return;
  }
  const int groups = band == kIsacSpectrumUpper12 ? 60 : kGroups;
  for (int j = 0; j < groups; ++j) {
    const int p[4] = {2 * j, 2 * j, 2 * j + 1, 2 * j + 1};
    for (int k = 0; k < 4; ++k, ++i) {
      pos[i] = p[k];
      imag_of[i] = (k & 1) != 0;
    }
  }
}

void Power(const int16_t* q, int16_t band, int32_t* power) {
  // Four squares can add up to 2^32, hence the 64-bit sum; their mean is at most 2^30 and fits
  // int32 again.
  auto sq = [](int16_t v) { return static_cast<int64_t>(v) * v; };
  if (band == kIsacSpectrumUpper12) {
    // Half as many values cover the same 120 envelope points, so each point averages the two parts
    // of one bin.
    for (int j = 0; j < kGroups; ++j) power[j] = static_cast<int32_t>((sq(q[2 * j]) + sq(q[2 * j + 1])) >> 1);
    return;
  }
  for (int j = 0; j < kGroups; ++j)
    power[j] = static_cast<int32_t>((sq(q[4 * j]) + sq(q[4 * j + 1]) + sq(q[4 * j + 2]) + sq(q[4 * j + 3])) >> 2);
}

void Dither(int16_t* dither, uint32_t seed, int16_t avg_pitch_gain, int16_t band) {
  if (band == kIsacSpectrumLowerBand) {
    VoxIsac_DitherLb(dither, seed, avg_pitch_gain);
  } else {
    VoxIsac_DitherUb(dither, seed);
  }
}

// Newton square roots of the curve: the model widths (Q8).
void Widths(const int32_t* curve, uint16_t* widths) {
  const uint32_t first = static_cast<uint32_t>(std::abs(static_cast<int64_t>(curve[0])) & 0xFFFFFFFF);
  // Each root becomes the first guess for the next point, so a width depends on the points before
  // it and both ends must run identical steps. A curve value of 65536 with r at 256 gives 256
  // again and stops at once.
  int64_t r = int64_t{1} << (VoxSpl_GetSizeInBits(first) >> 1);
  for (int k = 0; k < kGroups; ++k) {
    const int64_t x = std::abs(static_cast<int64_t>(curve[k]));
    // A root that reached zero (a zero curve value) would divide by zero next;
    // one is the smallest width the logistic coder can use.
    if (r < 1) r = 1;
    int64_t next = (x / r + r) >> 1;
    for (int step = 0; step < 10 && next != r && next > 0; ++step) {
      r = next;
      next = (x / r + r) >> 1;
    }
    if (next < 1) next = 1;
    widths[k] = static_cast<uint16_t>(std::min<int64_t>(next, 65535));
    r = next;
  }
}

void ArPolynomial(const int16_t* rc, int16_t* ar) { VoxSpl_ReflCoefToLpc(rc, kOrder, ar); }

}  // namespace

void VoxIsac_DitherLb(int16_t* dither, uint32_t seed, int16_t avg_pitch_gain) {
  if (avg_pitch_gain >= 614) {
    // The Q14 scale falls as the pitch gain rises: 16388 (about 1.0) at 614 and 12528 at 1000,
    // where a sample of 40 becomes 31.
    const int16_t g = static_cast<int16_t>(22528 - 10 * avg_pitch_gain);
    for (int k = 0; k < kValues; k += 2) {
      seed = NextSeed(seed);
      const int32_t d = DitherSample(seed);
      const int s = (seed >> 25) & 1;
      dither[k + s] = static_cast<int16_t>((d * g + 8192) >> 14);
      dither[k + 1 - s] = 0;
    }
    return;
  }
  for (int k = 0; k < kValues; k += 3) {
    seed = NextSeed(seed);
    const int16_t d1 = static_cast<int16_t>(DitherSample(seed));
    seed = NextSeed(seed);
    const int16_t d2 = static_cast<int16_t>(DitherSample(seed));
    // Four bits of the second seed choose which value of the triple gets no dither: the last for 0
    // to 4, the middle for 5 to 9, otherwise the first.
    const int c = (seed >> 25) & 15;
    if (c < 5) {
      dither[k] = d1, dither[k + 1] = d2, dither[k + 2] = 0;
    } else if (c < 10) {
      dither[k] = d1, dither[k + 1] = 0, dither[k + 2] = d2;
    } else {
      dither[k] = 0, dither[k + 1] = d1, dither[k + 2] = d2;
    }
  }
}

void VoxIsac_DitherUb(int16_t* dither, uint32_t seed) {
  for (int k = 0; k < kValues; ++k) {
    seed = NextSeed(seed);
    // The shift narrows the samples to -16..15. All 480 entries are filled, even for a band that
    // codes 240.
    dither[k] = static_cast<int16_t>(DitherSample(seed) >> 2);
  }
}

void VoxIsac_FindCorrelation(const int32_t* power, int32_t* corr) {
  int64_t s[60];
  int64_t t[60];
  for (int k = 0; k < 60; ++k) {
    // Folding about the middle halves the cosine sums below: even harmonics need just the sums s,
    // odd harmonics just the differences t.
    s[k] = (static_cast<int64_t>(power[k]) + power[119 - k] + 16) >> 5;
    t[k] = (static_cast<int64_t>(power[k]) - power[119 - k] + 16) >> 5;
  }
  // Sums are kept in 64 bits and held to the int32 range: a spectrum near
  // full scale would otherwise wrap the correlations into nonsense.
  int64_t r0 = 2;
  for (int k = 0; k < 60; ++k) r0 += s[k];
  // The start value of 2 keeps corr[0] positive for an all-zero spectrum, where each s[k] rounds
  // to 0.
  corr[0] = Saturate(r0);
  const CosTable& cos = Cos();
  for (int k = 0; k < kOrder; ++k) {
    const int64_t* src = (k % 2 == 0) ? t : s;
    int64_t sum = 0;
    for (int n = 0; n < 60; ++n) sum += (cos.v[k][n] * src[n] + 256) >> 9;
    corr[k + 1] = Saturate(sum);
  }
}

void VoxIsac_FindInvArSpec(const int16_t* ar, int32_t gain, int32_t* curve) {
  int64_t squares = 0;
  for (int n = 0; n <= kOrder; ++n) squares += static_cast<int64_t>(ar[n]) * ar[n];
  // The factor 65 after a shift by 6 lifts the zero lag by 1/64. For ar = {4096, 0, ...} and gain
  // 1268 the inner result is 260 instead of 256, c0 is 644 and the curve is flat at 82432.
  const int64_t c0 = (((((squares >> 6) * 65 + 32768) >> 16) * gain) + 256) >> 9;
  int64_t g = gain;
  int64_t rounding = 256;
  int shift = 9;
  // Shifting the gain first shortens the products. The two table levels this large are multiples
  // of 8, so they lose no bits by it.
  if (gain > 400000) {
    g = gain >> 3;
    rounding = 32;
    shift = 6;
  }
  int64_t c[kOrder + 1];
  c[0] = c0;
  for (int k = 1; k <= kOrder; ++k) {
    int64_t sum = 16384;
    for (int n = k; n <= kOrder; ++n) sum += static_cast<int64_t>(ar[n - k]) * ar[n];
    sum >>= 15;
    // The other lags keep one bit more than c0, which supplies the factor two that each of them
    // carries in a cosine series.
    c[k] = (sum * g + rounding) >> shift;
  }
  const CosTable& cos = Cos();
  int64_t full[kGroups];
  for (int n = 0; n < 60; ++n) full[n] = c0 << 7;
  for (int k = 1; k < kOrder; k += 2)
    for (int n = 0; n < 60; ++n) full[n] += (cos.v[k][n] * c[k + 1] + 2) >> 2;
  const int32_t c1 = Saturate(c[1]);
  const int v = c1 != 0 ? VoxSpl_NormW32(c1) : VoxSpl_NormW32(Saturate(c[2]));
  // Lags of the odd harmonics drop u low bits so that c[1] has at least 9 bits of headroom. The
  // lost bits alter the curve, so the shift is part of the format both ends share.
  const int u = v < 9 ? 9 - v : 0;
  for (int n = 0; n < 60; ++n) {
    int64_t d = (cos.v[0][n] * (c[1] >> u) + 2) >> 2;
    for (int k = 2; k < kOrder; k += 2) d += (cos.v[k][n] * (c[k + 1] >> u) + 2) >> 2;
    const int64_t moved = d * (int64_t{1} << u);
    // The mirrored point must be written first, while full[n] still holds just the even harmonics.
    full[119 - n] = full[n] - moved;
    full[n] = full[n] + moved;
  }
  for (int n = 0; n < kGroups; ++n) curve[n] = Saturate(full[n]);
}

int VoxIsac_EncodeRc(int16_t* rc, IsacBitstream* stream) {
  int32_t index[kOrder];
  const uint16_t* tables[kOrder];
  for (int k = 0; k < kOrder; ++k) {
    const int16_t v = rc[k];
    int i;
    // The search runs outwards from the middle cell. For -20000 it stops at j = 4 and gives index
    // 3, the cell from -21458 to -13612. A value equal to -4663 belongs to index 4, one equal to
    // 4663 to index 5.
    if (v <= kRcBounds[5]) {
      int j = 5;
      while (j > 1 && v < kRcBounds[j - 1]) --j;
      i = j - 1;
    } else if (v > kRcBounds[6]) {
      i = 6;
      while (i < 10 && v > kRcBounds[i + 1]) ++i;
    } else {
      i = 5;
    }
    index[k] = i;
    // The caller gets the level back in place of its coefficient and builds the envelope from what
    // the decoder will see.
    rc[k] = kRcLevels[k][i];
    tables[k] = kIsacSpecRcCdf[k];
  }
  return VoxIsac_ArithEncodeCdf(stream, index, tables, kOrder);
}

int VoxIsac_DecodeRc(IsacBitstream* stream, int16_t* rc) {
  const uint16_t* tables[kOrder];
  uint16_t start[kOrder];
  for (int k = 0; k < kOrder; ++k) {
    tables[k] = kIsacSpecRcCdf[k];
    start[k] = 5;
  }
  int32_t index[kOrder];
  if (VoxIsac_ArithDecodeCdfStep(index, stream, tables, start, kOrder) < 0) return kIsacErrDecodeSpectrum;
  for (int k = 0; k < kOrder; ++k) {
    if (index[k] < 0 || index[k] > 10) return kIsacErrDecodeSpectrum;
    rc[k] = kRcLevels[k][index[k]];
  }
  return 0;
}

int VoxIsac_QuantizeSpecGain(int32_t gain) {
  int index = 11;
  if (gain <= kGainBounds[11]) {
    // A gain of 1000 steps down from 10 past 2495 and 1414 and stops at index 8. Negative gains
    // end at index 0.
    index = 10;
    while (index > 0 && gain < kGainBounds[index]) --index;
  } else if (gain > kGainBounds[12]) {
    index = 12;
    while (index < 17 && gain > kGainBounds[index + 1]) ++index;
  }
  return index;
}

int32_t VoxIsac_SpecGainLevel(int index) { return kGainLevels[index]; }

int VoxIsac_EncodeSpec(const int16_t* real, const int16_t* imag, int16_t avg_pitch_gain, int16_t band,
                       IsacBitstream* stream) {
  if (band < kIsacSpectrumLowerBand || band > kIsacSpectrumUpper16) return kIsacErrDecodeSpectrum;
  const int count = ValueCount(band);
  int16_t dither[kValues];
  // Must come before EncodeRc: the decoder reads its seed from the width at this same point of the
  // stream.
  Dither(dither, stream->width, avg_pitch_gain, band);
  int pos[kValues];
  bool imag_of[kValues];
  CodedOrder(band, pos, imag_of);
  int16_t q[kValues];
  for (int i = 0; i < count; ++i) {
    const int16_t x = imag_of[i] ? imag[pos[i]] : real[pos[i]];
    const int16_t t = static_cast<int16_t>(x + dither[i] + 64);
    // Rounds x plus dither to a multiple of 128 and takes the dither off again. With x = 300 and
    // dither 10, 374 masks to 256 and q is 246, within half a step of x.
    q[i] = static_cast<int16_t>(static_cast<int16_t>(t & 0xFF80) - dither[i]);
  }
  int32_t power[kGroups];
  Power(q, band, power);
  int32_t corr[kOrder + 1];
  VoxIsac_FindCorrelation(power, corr);

  // Brings corr[0] to 13 significant bits to bound the products below. For 1000000, whose norm is
  // 11, h is -7 and the result 7812. A negative h shifts right.
  const int h = VoxSpl_NormW32(corr[0]) - 18;
  for (int k = 0; k <= kOrder; ++k) corr[k] = h > 0 ? Saturate(static_cast<int64_t>(corr[k]) << h) : corr[k] >> -h;
  int16_t rc[kOrder];
  VoxSpl_AutoCorrToReflCoef(corr, kOrder, rc);
  int result = VoxIsac_EncodeRc(rc, stream);
  if (result < 0) return result;
  int16_t ar[kOrder + 1];
  ArPolynomial(rc, ar);

  // Energy left after prediction, taken with the quantised polynomial rather than the ideal one.
  // Rounding can push it below zero, so it is clamped before the scaling by h is undone.
  int64_t energy = 0;
  for (int j = 0; j <= kOrder; ++j) {
    for (int n = 0; n <= kOrder; ++n) {
      const int64_t r = corr[j > n ? j - n : n - j];
      energy += (ar[j] * ((r * ar[n] + 256) >> 9) + 4) >> 3;
    }
  }
  if (energy < 0) energy = 0;
  energy = h > 0 ? energy >> h : energy << -h;
  const int32_t e = static_cast<int32_t>(std::min<int64_t>(energy, 0x7FFFFFFF));
  const int32_t gain = VoxSpl_DivResultInQ31(120, e);

  const int gi = VoxIsac_QuantizeSpecGain(gain);
  const int32_t gain_symbol = gi;
  const uint16_t* gain_table[1] = {kIsacSpecGainCdf};
  result = VoxIsac_ArithEncodeCdf(stream, &gain_symbol, gain_table, 1);
  if (result < 0) return result;

  int32_t curve[kGroups];
  VoxIsac_FindInvArSpec(ar, kGainLevels[gi], curve);
  uint16_t widths[kGroups];
  Widths(curve, widths);
  return VoxIsac_ArithEncodeLogistic(stream, q, widths, count, band == kIsacSpectrumUpper12 ? 1 : 0);
}

int VoxIsac_DecodeSpec(IsacBitstream* stream, int16_t avg_pitch_gain, int16_t band, double* real, double* imag) {
  if (band < kIsacSpectrumLowerBand || band > kIsacSpectrumUpper16) return kIsacErrDecodeSpectrum;
  const int count = ValueCount(band);
  int16_t dither[kValues];
  Dither(dither, stream->width, avg_pitch_gain, band);
  int16_t rc[kOrder];
  if (VoxIsac_DecodeRc(stream, rc) < 0) return kIsacErrDecodeSpectrum;
  int16_t ar[kOrder + 1];
  ArPolynomial(rc, ar);
  const uint16_t* gain_table[1] = {kIsacSpecGainCdf};
  const uint16_t gain_start = 11;
  int32_t gi = -1;
  if (VoxIsac_ArithDecodeCdfStep(&gi, stream, gain_table, &gain_start, 1) < 0) return kIsacErrDecodeSpectrum;
  // Checked before gi indexes the 18 gain levels.
  if (gi < 0 || gi > 17) return kIsacErrDecodeSpectrum;
  int32_t curve[kGroups];
  VoxIsac_FindInvArSpec(ar, kGainLevels[gi], curve);
  uint16_t widths[kGroups];
  Widths(curve, widths);
  int16_t values[kValues];
  // The coded values are multiples of 128 less the dither, so the decoder needs the same dither to
  // land on the encoder's grid.
  const int length =
      VoxIsac_ArithDecodeLogistic(values, stream, widths, dither, count, band == kIsacSpectrumUpper12 ? 1 : 0);
  if (length < 1) return kIsacErrDecodeSpectrum;

  int pos[kValues];
  bool imag_of[kValues];
  CodedOrder(band, pos, imag_of);
  // Upper12 fills just bins 0 to 119; the others stay at zero.
  for (int k = 0; k < 240; ++k) real[k] = imag[k] = 0.0;
  if (band == kIsacSpectrumLowerBand) {
    // Weights each group by p1 over the curve plus 33 or 40, in Q10, which pulls quantised values
    // towards zero where the inverse spectrum is high, that is where the signal is weak. At gains
    // up to 614 a curve of 0 gives 30/33, about 0.91, and a curve of 30.0 (Q16) gives 30/63, about
    // 0.48.
    const int32_t p1 = avg_pitch_gain <= 614 ? 30 * 1024 : 36 * 1024;
    const int64_t p2 = avg_pitch_gain <= 614 ? 32768 + 33 * 65536 : 32768 + 40 * 65536;
    for (int j = 0; j < kGroups; ++j) {
      const int64_t den = (curve[j] + p2) >> 16;
      const int16_t w = VoxSpl_DivW32W16ResW16(p1, static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, den))));
      for (int k = 0; k < 4; ++k) {
        const int i = 4 * j + k;
        const double v = static_cast<double>((static_cast<int64_t>(values[i]) * w + 512) >> 10) / 128.0;
        (imag_of[i] ? imag : real)[pos[i]] = v;
      }
    }
  } else {
    for (int i = 0; i < count; ++i) (imag_of[i] ? imag : real)[pos[i]] = values[i] / 128.0;
  }
  return length;
}
