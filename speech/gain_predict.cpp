/*
 * Predicts the fixed-codebook gain from the energies of four past subframes, working in decibels
 * through table-driven base-2 logarithm and power functions. PredictCodeGainAt only reads the
 * memory; afterwards one of the two update functions pushes a new entry, from the chosen
 * correction factor or, for a lost subframe, from the mean.
 */
#include "speech/gain_predict.h"

#include "speech/fixed.h"
#include "speech/tables_gain.h"

namespace qorhs::speech {

template <Level L>
void Log2SplitAt(int32_t x, int16_t* exponent, int16_t* fraction) {
  if (x <= 0) {
    *exponent = 0;
    *fraction = 0;
    return;
  }
  const int n = fx::Norm32(x);
  const int32_t xn = fx::WrapShl32(x, n);
  // The normalised value has its top bit at 30, so i is 0..31. The next 15 bits interpolate
  // towards entry i + 1.
  const int i = (xn >> 25) - 32;
  const int32_t a = (xn >> 10) & 0x7FFF;
  const int32_t ti = kLog2Table[static_cast<size_t>(i)];
  const int32_t diff = ti - kLog2Table[static_cast<size_t>(i) + 1];
  *exponent = static_cast<int16_t>(30 - n);
  *fraction = static_cast<int16_t>((ti * 32768 - a * diff) >> 15);
}

template <Level L>
int32_t Power2At(int16_t exponent, int16_t fraction) {
  const int i = (fraction >> 10) & 31;
  const int32_t a = (fraction & 0x3FF) << 5;
  const int32_t ti = kPower2Table[static_cast<size_t>(i)];
  const int32_t diff = ti - kPower2Table[static_cast<size_t>(i) + 1];
  const int32_t x = ti * 65536 - 2 * a * diff;  // 2^30 .. 2^31 - 1
  const int s = 30 - exponent;
  if (s <= 0) return x;  // exponents above 30 are outside the contract
  if (s >= 31) return 0;
  // Adds the last bit shifted out, which rounds halves up.
  return (x >> s) + ((x >> (s - 1)) & 1);
}

template <Level L>
void UpdateGainPredictorErasureAt(int16_t* energies) {
  int32_t m = (static_cast<int32_t>(energies[0]) + energies[1] + energies[2] + energies[3]) >> 2;
  m = fx::Sat16(m - 4096);
  // Four entries of -14336 would give -18432, so the floor holds them at -14336.
  if (m < -14336) m = -14336;
  energies[3] = energies[2];
  energies[2] = energies[1];
  energies[1] = energies[0];
  energies[0] = static_cast<int16_t>(m);
}

template <Level L>
void PredictCodeGainAt(const int16_t* memory, int32_t energy, int16_t* gcode0, int16_t* expGcode0) {
  int16_t e = 0;
  int16_t f = 0;
  Log2SplitAt<Level::Generic>(fx::Sat32(int64_t{2} * energy), &e, &f);
  // 127.3 - 10 log10(2E) dB in Q13, then the MA prediction in Q23.
  const int64_t t = int64_t{-24660} * e + ((int64_t{-24660} * f) >> 15) + 1042816;
  const int64_t l = t * 1024 + int64_t{5571} * memory[0] + int64_t{4751} * memory[1] + int64_t{2785} * memory[2] +
                    int64_t{1556} * memory[3];
  const int32_t g = fx::Sat16(l >> 15);  // predicted energy, Q8 dB
  // 5439 in Q15 is about 1 / 6.02, turning dB into a base-2 exponent in Q23. For 30 dB, g = 7680
  // gives e2 = 4 and f2 = 32098, a gain of about 31.5.
  const int32_t m = g * 5439;
  const int32_t e2 = m >> 23;
  const int16_t f2 = static_cast<int16_t>((m >> 8) & 0x7FFF);
  *gcode0 = static_cast<int16_t>(Power2At<L>(14, f2));
  *expGcode0 = static_cast<int16_t>(14 - e2);
}

template <Level L>
void UpdateGainPredictorAt(int16_t* memory, int32_t gamma) {
  // Moves the oldest entry first so none is overwritten before it is copied.
  memory[3] = memory[2];
  memory[2] = memory[1];
  memory[1] = memory[0];
  int16_t e = 0;
  int16_t f = 0;
  Log2SplitAt<Level::Generic>(gamma, &e, &f);
  const int32_t v = (static_cast<int32_t>(e) - 13) * 65536 + 2 * f;  // log2(gamma) in Q16
  // Saturates once log2(gamma) reaches 4 in magnitude. Gamma = 16384 gives 6165, or 6.02 dB in
  // Q10.
  const int32_t w = fx::Sat32(static_cast<int64_t>(v) * 8192);
  memory[0] = fx::Low16(((w >> 16) * 24660) >> 15);
}

QORHS_SPEECH_INSTANTIATE(void, Log2Split, (int32_t, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(int32_t, Power2, (int16_t, int16_t))
QORHS_SPEECH_INSTANTIATE(void, UpdateGainPredictorErasure, (int16_t*))
QORHS_SPEECH_INSTANTIATE(void, PredictCodeGain, (const int16_t*, int32_t, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, UpdateGainPredictor, (int16_t*, int32_t))

}  // namespace qorhs::speech
