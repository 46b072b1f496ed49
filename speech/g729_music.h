// Music detection of the multi-rate encoder: statistics of the reflection
// coefficients, the residual energy and the pitch (gain and lag stability)
// over inactive and active frames; at 11.8 kbit/s it turns an inactive
// decision of the voice-activity detector back into an active one for music
// and other stationary non-speech signals.
#pragma once
#include <cstdint>

#include "speech/g729_vad.h"

namespace qorhs::speech {

// rateMode: 0, 2 or 3; r0 and exponent: the frame's energy autocorrelation
// and its exponent; rc: ten reflection coefficients (Q15); lags: the five
// open-loop lags of the history; gains: the five pitch gains (Q14);
// previousLpcMode: 1 when the last frame used the backward-adaptive filter;
// *marker: the detector's decision, set to 1 where music is found. 0, or -3
// for a null pointer (nothing changed).
int32_t G729MusicDetect(int32_t rateMode, int32_t r0, int32_t exponent, const int16_t* rc, const int16_t* lags,
                        const int16_t* gains, int32_t previousLpcMode, int16_t* marker, G729VadState* state);

}  // namespace qorhs::speech
