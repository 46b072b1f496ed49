// G.729 main-body encoder at 8 kbit/s: full-grid LSP search, perceptual
// weighting A(z/g1)/A(z/g2) with factors adapted per subframe, fractional
// closed-loop pitch in both subframes, the full algebraic codebook search
// and separate synthesis and error memories.
#pragma once
#include <cstdint>

#include "speech/g729_encoder.h"

namespace qorhs::speech {

// One 8 kbit/s frame of 80 samples into 10 bytes; *frameType := 3. Statuses:
// 0; -3 null state, in, out or frameType; -4 no high-pass state, a state never
// initialised or no scratch attached; -5 not an encoder state. Nothing
// changes on a refusal. params[0..10] receive the frame's eleven fields.
int32_t G729EncodeFrameBasic(G729EncoderState* state, const int16_t* in, uint8_t* out, int32_t* frameType);

// Log-area ratios (Q11) of the first count reflection coefficients (Q15), by
// the piecewise-linear approximation of the main-body encoder.
void G729ReflectionToLogArea(const int16_t* rc, int16_t* lar, int32_t count);

// Weighting factors of one subframe from its log-area ratios lar[0..1] and
// its ten LSFs (normalised frequencies, Q15): *smooth is the hysteresis flag
// (updated), *gamma1 and *gamma2 receive the factors (Q15); work holds ten
// samples.
void G729AdaptWeightingFactors(const int16_t* lar, const int16_t* lsf, int16_t* smooth, int16_t* gamma1,
                               int16_t* gamma2, int16_t* work);

}  // namespace qorhs::speech
