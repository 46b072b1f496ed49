// G.729 comfort-noise excitation and SID gain quantisation.
#include "speech/g729_cng.h"

#include <cstdlib>

#include "speech/g729_frame.h"
#include "speech/g729_speech_deps.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace qorhs::speech {

const int16_t G729NoiseEnergyTable[32] = {2,    5,    8,    13,   20,   32,   50,   64,    80,    101,   127,
                                          160,  201,  253,  318,  401,  505,  635,  800,   1007,  1268,  1596,
                                          2010, 2530, 3185, 4009, 5048, 6355, 8000, 10071, 12679, 15962};

namespace {

int16_t Low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }
int16_t Sat16(int64_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }
// -32768 has no positive 16-bit counterpart, so it maps to 32767.
int32_t Abs16(int16_t v) { return v == -32768 ? 32767 : std::abs(static_cast<int32_t>(v)); }

// Number of left shifts that bring a positive 16-bit value to 16384 or above.
int32_t Norm16(int32_t v) {
  // Zero would never reach 16384 and the loop would not end.
  if (v <= 0) return 0;
  int32_t n = 0;
  while (v < 16384) {
    v <<= 1;
    ++n;
  }
  return n;
}

int32_t SatShiftLeft32(int32_t x, int32_t n) {
  // A negative n shifts right; from -31 down only the sign is left, which avoids shifting by the
  // full word width.
  if (n <= 0) return n <= -31 ? (x < 0 ? -1 : 0) : x >> -n;
  const int64_t v = static_cast<int64_t>(x) * (int64_t{1} << (n > 31 ? 31 : n));
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Split 32 x 16 product: high 16 bits times n plus the next 15 bits times n >> 15.
int32_t SplitMultiply(int32_t x, int32_t n) { return (x >> 16) * n + ((((x >> 1) & 0x7FFF) * n) >> 15); }

}  // namespace

// Advances a 16-bit linear congruential generator by wrapping, so the whole state is the seed and
// the order of draws determines everything that follows.
int16_t G729RandomDraw(int16_t* seed) {
  *seed = Low16(static_cast<int32_t>(*seed) * 31821 + 13849);
  return *seed;
}

int16_t G729RandomExcitationParameters(int16_t* seed, int16_t positions[4], int16_t signs[4], int16_t* pitchGain,
                                       int16_t lagPair[2]) {
  // The first draw packs, from bit 0 up: fraction (2 bits), lag (6), position and sign of pulse 0
  // (3 + 1) and of pulse 1 (3 + 1). Seed 0 draws 13849, which gives fraction 0, lag 46, positions
  // 30 and 16 and both signs 0.
  const int32_t r1 = G729RandomDraw(seed);
  int32_t fraction = (r1 & 3) - 1;
  if (fraction == 2) fraction = 0;
  lagPair[0] = static_cast<int16_t>(((r1 >> 2) & 63) + 40);
  lagPair[1] = static_cast<int16_t>(fraction);
  positions[0] = static_cast<int16_t>(5 * ((r1 >> 8) & 7));
  signs[0] = static_cast<int16_t>((r1 >> 11) & 1);
  positions[1] = static_cast<int16_t>(5 * ((r1 >> 12) & 7) + 1);
  signs[1] = static_cast<int16_t>((r1 >> 15) & 1);
  const int32_t r2 = G729RandomDraw(seed);
  positions[2] = static_cast<int16_t>(5 * (r2 & 7) + 2);
  signs[2] = static_cast<int16_t>((r2 >> 3) & 1);
  const int32_t u = (r2 >> 4) & 15;
  // Bit 0 of u picks the track: u = 7 gives 5 * 3 + 3 + 1 = 19. Each pulse has its own remainder
  // modulo 5, so no two positions coincide.
  positions[3] = static_cast<int16_t>(5 * ((u >> 1) & 7) + 3 + (u & 1));
  signs[3] = static_cast<int16_t>((r2 >> 8) & 1);
  const int32_t r3 = G729RandomDraw(seed);
  *pitchGain = static_cast<int16_t>(r3 & 0x1FFF);
  return *pitchGain;
}

void G729ScaleGaussianExcitation(const int16_t* noise, int32_t inverseRoot, int16_t gain, int16_t* dst, int32_t n) {
  // g2 is about 1.581 times gain, the square root of 2.5.
  const int32_t g2 = gain + ((gain * 19043 + 16384) >> 15);
  const int32_t l = (inverseRoot >> 16) * g2 + ((((inverseRoot >> 1) & 0x7FFF) * g2) >> 15);
  const int32_t c = NormShift32(l);
  // Normalising before taking the top 16 bits keeps the precision of a small factor. The shift by
  // c - 15 below undoes it, for a net result of noise * l / 65536.
  const int32_t hi = static_cast<int32_t>(static_cast<uint32_t>(l) << c) >> 16;
  MultiplyConstant16(noise, hi, dst, n, 15);
  const int32_t s = c - 15;
  if (s < 0) {
    ShiftLeftVectorInPlace16(-s, dst, n);
  } else if (s > 0) {
    // Adds half of the last place so that the right shift rounds.
    AddConstantInPlaceSat16(1 << (s - 1), dst, n);
    ShiftRightVectorInPlace16(s, dst, n);
  }
}

int32_t G729BuildComfortExcitation(const int16_t* gauss, const int16_t positions[4], const int16_t signs[4],
                                   int16_t gain, int16_t pitchGain, int16_t* exc, int16_t* pulseGain, int16_t work[41]) {
  // Doubling turns the Q14 pitch gain into Q15. G729RandomExcitationParameters draws at most 8191,
  // so the adaptive part is scaled by less than 0.5.
  MultiplyConstantInPlace16(2 * pitchGain, exc, 40, 15);
  AddVectorInPlaceScaled16(gauss, exc, 40, 0);
  int16_t maxV = 0;
  int16_t minV = 0;
  MaximumValue16(exc, 40, &maxV);
  MinimumValue16(exc, 40, &minV);
  int32_t m = maxV > Abs16(minV) ? maxV : Abs16(minV);
  int32_t sh = 0;
  if (m != 0) {
    // Brings the peak down to at most 4096 so that the energy of 40 samples fits 32 bits. A peak
    // of 5000 needs 2 shifts to normalise and gives sh = 1; peaks below 4096 are not shifted.
    sh = 3 - Norm16(m);
    if (sh < 0) sh = 0;
  }
  ShiftRightVector16(exc, sh, work, 40);
  int32_t dot = 0;
  DotProductScaled(work, work, 40, &dot, 0);
  const int64_t ener = 2 * static_cast<int64_t>(dot);
  int32_t b = 0;
  for (int32_t i = 0; i < 4; ++i) {
    const int32_t v = exc[positions[i]] >> sh;
    b = Low16(signs[i] != 0 ? b + v : b - v);
  }
  b = Low16(b >> 1);
  const int32_t k = ((gain * 40) >> 5) * gain;
  // The pulse gain solves a quadratic that brings the subframe energy to k / 2, about 0.625 gain
  // squared. b is half the signed sum at the pulse positions, and d is twice the discriminant in
  // the shifted scale.
  int64_t d = (k >> (2 * sh)) + 2 * static_cast<int64_t>(b) * b - ener;
  int32_t result = 1;
  int32_t sh2 = sh + 1;
  // The excitation already holds too much energy for a real root. The adaptive part is dropped and
  // the pulses are solved against the Gaussian part alone.
  if (d < 0) {
    CopyVector16(gauss, exc, 40);
    int32_t t = 0;
    for (int32_t i = 0; i < 4; ++i) t |= Abs16(gauss[positions[i]]);
    sh2 = (t & 0x4000) != 0 ? 2 : 1;
    b = 0;
    for (int32_t i = 0; i < 4; ++i) {
      const int32_t v = gauss[positions[i]] >> sh2;
      b = Low16(signs[i] != 0 ? b + v : b - v);
    }
    // Takes 0.75 of k in two parts, since k * 24576 could overflow 32 bits. Both terms of d are
    // now non-negative, so a root exists.
    const int32_t k75 = ((((k & 0x7FFF) * 24576) >> 15) + (k >> 15) * 24576) >> (2 * sh2 - 2);
    d = k75 + 2 * static_cast<int64_t>(b) * b;
    result = -1;
  }
  const int64_t half = d >> 1;
  int32_t r = 0;
  // Bitwise square root of d / 2, rounded down to an even number because the loop stops at bit 2.
  // A value of 130 gives 8 + 2 = 10.
  for (int32_t bit = 16384; bit >= 2; bit >>= 1) {
    const int64_t cand = r + bit;
    if (cand * cand <= half) r += bit;
  }
  const int16_t x1 = Low16(r - b);
  const int16_t x2 = Low16(-(r + b));
  // Of the two roots the one smaller in magnitude is taken, which disturbs the excitation least; a
  // tie goes to x1.
  const int32_t x = Abs16(x2) < Abs16(x1) ? x2 : x1;
  // Undoes the scaling of the root: with sh = 0 it is halved with rounding, with sh = 1 kept, with
  // sh = 3 multiplied by 4.
  const int32_t s = 2 - sh2;
  int32_t pg;
  if (s > 0) {
    pg = (x + (1 << (s - 1))) >> s;
  } else if (s == 0) {
    pg = x;
  } else {
    pg = Sat16(static_cast<int64_t>(x) * (int64_t{1} << -s));
  }
  if (pg > 5000) pg = 5000;
  if (pg < -5000) pg = -5000;
  *pulseGain = static_cast<int16_t>(pg);
  for (int32_t i = 0; i < 4; ++i) {
    const int32_t p = positions[i];
    exc[p] = Sat16(signs[i] != 0 ? static_cast<int64_t>(exc[p]) + pg : static_cast<int64_t>(exc[p]) - pg);
  }
  return result;
}

// Precomputes the noise of the first 32 subframes of the sequence that starts at seed 11111, once,
// on first use.
const G729GaussianTables& G729GetGaussianTables() {
  static const G729GaussianTables tables = [] {
    G729GaussianTables t{};
    int16_t seed = 11111;
    for (int32_t j = 0; j < 32; ++j) {
      int16_t positions[4], signs[4], pitchGain, lag[2];
      // The parameters are thrown away, but their three draws must come before the noise, as in
      // G729ComfortNoiseSubframe, or the table would not match the live sequence.
      G729RandomExcitationParameters(&seed, positions, signs, &pitchGain, lag);
      GaussianNoise(&seed, t.rows[j], 40);
      t.seeds[j] = seed;
      int32_t e = 0;
      DotProductScaled(t.rows[j], t.rows[j], 40, &e, 0);
      InverseSqrt32(&e, 1);
      t.inverseRoots[j] = e;
    }
    return t;
  }();
  return tables;
}

// Moves one eighth of the way to the new gain: 800 with a sid of 1600 gives 700 + 200 = 900.
int16_t G729SmoothNoiseGain(int32_t previous, int32_t sid) {
  return SaturatingAdd16((previous * 28672 + 16384) >> 15, (sid * 4096 + 16384) >> 15);
}

void G729ComfortNoiseSubframe(int16_t* exc, int16_t gain, int16_t* seed, int16_t* tableIndex, G729ComfortDraw* draw) {
  int16_t positions[4], signs[4], pitchGain, lagPair[2];
  G729RandomExcitationParameters(seed, positions, signs, &pitchGain, lagPair);
  // The adaptive vector of the random lag (the buffer starts 154 samples back).
  InterpolatePitchExcitation(lagPair, exc - 154);
  int16_t noise[40];
  int32_t inverseRoot = 0;
  const int16_t* v = noise;
  // The stored seed is the state after that row's noise, so the live branch continues the sequence
  // once the table is used up. Table index 0 belongs with seed 11111.
  if (*tableIndex < 32) {
    const G729GaussianTables& t = G729GetGaussianTables();
    v = t.rows[*tableIndex];
    inverseRoot = t.inverseRoots[*tableIndex];
    *seed = t.seeds[*tableIndex];
    *tableIndex = static_cast<int16_t>(*tableIndex + 1);
  } else {
    GaussianNoise(seed, noise, 40);
    DotProductScaled(noise, noise, 40, &inverseRoot, 0);
    InverseSqrt32(&inverseRoot, 1);
  }
  int16_t g[40];
  G729ScaleGaussianExcitation(v, inverseRoot, gain, g, 40);
  int16_t pulseGain = 0;
  int16_t work[41];
  const int32_t kept = G729BuildComfortExcitation(g, positions, signs, gain, pitchGain, exc, &pulseGain, work);
  if (draw != nullptr) {
    // A negative result means the adaptive part was dropped, so the reported pitch gain is 0.
    draw->pitchGain = kept < 0 ? int16_t{0} : pitchGain;
    draw->lag = lagPair[0];
  }
}

int32_t G729QuantizeSidGain(int32_t energy, int16_t* quantisedEnergy, int32_t shift) {
  int16_t e = 0, f = 0;
  G729Log2(energy, &e, &f);
  // y is a base-2 logarithm with 1024 units per doubling, after removing the scaling of the energy
  // by shift.
  const int32_t y = Low16(((f + 16) >> 5) + (e - shift) * 1024);
  int32_t index;
  if (y <= -2721) {
    index = 0;
    *quantisedEnergy = -12;
  } else if (y > 22111) {
    index = 31;
    *quantisedEnergy = 66;
  } else if (y <= 4762) {
    index = ((y + 3401) * 24) >> 15;
    if (index < 1) index = 1;
    *quantisedEnergy = static_cast<int16_t>(4 * index - 8);
  } else {
    // The upper range moves in steps of 2, the lower one in steps of 4. For y = 10240, an energy
    // of 1024, 9900 * 193 >> 17 is 14, so the index is 13 and the level 30, close to 10
    // log10(1024).
    index = (((y - 340) * 193) >> 17) - 1;
    if (index < 6) index = 6;
    *quantisedEnergy = static_cast<int16_t>(2 * index + 4);
  }
  return index;
}

void G729ComputeSidGain(const int16_t* energies, const int16_t* shifts, int32_t count, int16_t* quantisedEnergy,
                        int32_t* index) {
  static const int32_t kFactor[3] = {820, 52, 26};
  static const int32_t kMargin[3] = {0, 0, 1};
  int32_t x;
  int32_t shift;
  if (count <= 0) {
    // Here the shift is applied to the energy itself, so none is left for the quantiser to remove.
    x = SplitMultiply(SatShiftLeft32(energies[0], shifts[0]), kFactor[0]);
    shift = 0;
  } else {
    if (count > 2) count = 2;
    int32_t minShift = shifts[0];
    for (int32_t i = 1; i < count; ++i) minShift = shifts[i] < minShift ? shifts[i] : minShift;
    // Aligns the energies to one scale, using the smallest shift so that none overflows. Two
    // energies get one bit less, leaving room for their sum.
    shift = minShift + 16 - kMargin[count];
    int64_t sum = 0;
    for (int32_t i = 0; i < count; ++i) sum += SatShiftLeft32(energies[i], shift - shifts[i]);
    const int32_t s32 = static_cast<int32_t>(sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : sum));
    // The factor for two energies is half that for one, so their sum is averaged.
    x = SplitMultiply(s32, kFactor[count]);
  }
  *index = G729QuantizeSidGain(x, quantisedEnergy, shift);
}

}  // namespace qorhs::speech
