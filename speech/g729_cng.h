// G.729 comfort noise: the random excitation generator shared by the decoder
// and the encoder's inactive-frame path, and the SID gain quantiser.
#pragma once
#include <cstdint>

namespace qorhs::speech {

// The 32 comfort-noise gains of the SID energy index.
extern const int16_t G729NoiseEnergyTable[32];

// One draw of the generator: seed := seed * 31821 + 13849 (16-bit), returned.
int16_t G729RandomDraw(int16_t* seed);

// Three draws: pulse positions and signs, the adaptive lag pair and the pitch
// gain (returned, Q14, below 0.5).
int16_t G729RandomExcitationParameters(int16_t* seed, int16_t positions[4], int16_t signs[4], int16_t* pitchGain,
                                       int16_t lagPair[2]);
// Scales a Gaussian vector (with the Q30 inverse root of its energy) to the
// comfort-noise gain.
void G729ScaleGaussianExcitation(const int16_t* noise, int32_t inverseRoot, int16_t gain, int16_t* dst, int32_t n);
// Adds the scaled Gaussian vector and four pulses to the adaptive vector in
// exc. Returns 1, or -1 when the adaptive part had to be dropped.
int32_t G729BuildComfortExcitation(const int16_t* gauss, const int16_t positions[4], const int16_t signs[4],
                                   int16_t gain, int16_t pitchGain, int16_t* exc, int16_t* pulseGain, int16_t work[41]);

// The first 32 Gaussian subframes after a seed reset (built once on first use).
struct G729GaussianTables {
  int16_t rows[32][40];
  int16_t seeds[32];
  int32_t inverseRoots[32];
};
const G729GaussianTables& G729GetGaussianTables();

// Comfort-noise gain after an inactive frame: 0.875 of the previous gain plus
// 0.125 of the SID gain, each product rounded, the sum saturated.
int16_t G729SmoothNoiseGain(int32_t previous, int32_t sid);

// What a comfort-noise subframe drew, for the encoder's taming history: the
// pitch gain kept (0 when the pulses were dropped) and the integer lag.
struct G729ComfortDraw {
  int16_t pitchGain;
  int16_t lag;
};

// Comfort-noise excitation of one 40-sample subframe at exc (the adaptive
// vector is read from exc's history). Advances seed and tableIndex; reports
// the draw when draw is not null.
void G729ComfortNoiseSubframe(int16_t* exc, int16_t gain, int16_t* seed, int16_t* tableIndex,
                              G729ComfortDraw* draw = nullptr);

// SID gain quantiser: energies with their exponents, count 0..2.
int32_t G729QuantizeSidGain(int32_t energy, int16_t* quantisedEnergy, int32_t shift);
void G729ComputeSidGain(const int16_t* energies, const int16_t* shifts, int32_t count, int16_t* quantisedEnergy,
                        int32_t* index);

}  // namespace qorhs::speech
