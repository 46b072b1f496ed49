// Speech frames of the 11.8 kbit/s encoder road: forward mode with quantised
// LSPs, or backward mode with the order-30 filter of the past synthesis.
#pragma once
#include <cstdint>

namespace qorhs::speech {

struct G729EncoderState;

// Codes the frame in speechHistory (front end done: a + 11 holds the frame's
// unquantised filter, rc its first two reflection coefficients, lspNew its
// LSPs; a[0..10] is free) into the 15 bytes of out; *frameType := 4. The
// synthesis history has not moved yet. cursor: the scratch still free.
int32_t G729EncodeSpeech11800(G729EncoderState* state, int16_t* a, const int16_t* lspNew, const int16_t* rc,
                              uint8_t* out, int32_t* frameType, uint8_t* cursor);

// Parity of the seven most significant bits of an 8-bit delay index.
int32_t G729PitchParity11800(int32_t index);

// Packs params[1..] of an 11.8 kbit/s frame (mode word first) into 15 bytes.
void G729PackFrame11800(const int16_t* params, uint8_t* out);

}  // namespace qorhs::speech
