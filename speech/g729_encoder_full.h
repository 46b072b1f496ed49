// G.729 multi-rate encoder road: 6.4 kbit/s frames (two-pulse codebook,
// 3 + 3-bit gains, 4-bit relative second delay) in forward-adaptive mode,
// with voice-activity and music detection and discontinuous transmission.
#pragma once
#include <cstdint>

#include "speech/g729_encoder.h"

namespace qorhs::speech {

// One frame of 80 samples. rateMode 2 gives an 8-byte 6.4 kbit/s frame
// (*frameType 2) or, with detection on, for an inactive frame a 2-byte SID
// frame (*frameType 1) or nothing (*frameType 0); rateMode 0 without
// detection takes the 8 kbit/s road of G729EncodeFrameBasic. Statuses: 0;
// -3 null in, out, state or frameType; -4 no high-pass state, a state never
// initialised or no scratch; -5 a rate mode other than 0 and 2, 8 kbit/s with
// detection, or not an encoder state. Nothing changes on a refusal.
int32_t G729EncodeFrameFull(G729EncoderState* state, const int16_t* in, uint8_t* out, int32_t rateMode, int32_t* frameType);

// Second-subframe delay index of 6.4 kbit/s frames (4 bits).
int32_t G729EncodeLagIndex2At6400(int32_t t0, int32_t fraction, int32_t t0FirstSubframe);

// Packs the ten 6.4 kbit/s fields (8, 10, 8, 9, 2, 6, 4, 9, 2, 6 bits) into 8 bytes.
void G729PackFrame6400(const int16_t* fields, uint8_t* out);

}  // namespace qorhs::speech
