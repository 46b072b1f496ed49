// G.729 multi-rate encoder road: 6.4 kbit/s frames (two-pulse codebook,
// 3 + 3-bit gains, 4-bit relative second delay) and 8 kbit/s frames in
// forward-adaptive mode, with voice-activity and music detection and
// discontinuous transmission.
#pragma once
#include <cstdint>

#include "speech/g729_encoder.h"

namespace qorhs::speech {

// One frame of 80 samples. rateMode 2 gives an 8-byte 6.4 kbit/s frame
// (*frameType 2), rateMode 0 a 10-byte 8 kbit/s frame (*frameType 3; without
// detection through G729EncodeFrameBasic); with detection on, an inactive
// frame gives a 2-byte SID frame (*frameType 1) or nothing (*frameType 0).
// Statuses: 0; -3 null in, out, state or frameType; -4 no high-pass state, a
// state never initialised or no scratch; -5 a rate mode other than 0 and 2,
// or not an encoder state. Nothing changes on a refusal.
int32_t G729EncodeFrameFull(G729EncoderState* state, const int16_t* in, uint8_t* out, int32_t rateMode, int32_t* frameType);

// Second-subframe delay index of 6.4 kbit/s frames (4 bits).
int32_t G729EncodeLagIndex2At6400(int32_t t0, int32_t fraction, int32_t t0FirstSubframe);

// In-place synthesis of n samples (at least 30) through a 30-sample memory:
// offset 0 runs the order-30 filter on the whole buffer, another offset the
// order-10 filter (outputs wrap) on the buffer from that offset on; the
// memory then holds the last 30 outputs.
void G729SynthesisSubframeInPlace(const int16_t* a, int16_t* x, int32_t n, G729FilterMemory* memory, int32_t offset);

// The weighted speech, the synthesis of the comfort-noise excitation and the
// error memories of an inactive frame, both subframes: a the two unquantised
// filters (11 coefficients each), aq the two comfort-noise filters, gamma1
// and gamma2 the subframes' weighting factors; ap (22 samples) and work (40)
// are scratch. Every memory keeps its last 30 samples, and 8192 enters the
// pitch-gain history per subframe.
void G729WeightSubframes(G729EncoderState* state, const int16_t* a, const int16_t* aq, const int16_t* gamma1,
                         const int16_t* gamma2, int16_t* ap, int16_t* work);

// Packs the ten 6.4 kbit/s fields (8, 10, 8, 9, 2, 6, 4, 9, 2, 6 bits) into 8 bytes.
void G729PackFrame6400(const int16_t* fields, uint8_t* out);

}  // namespace qorhs::speech
