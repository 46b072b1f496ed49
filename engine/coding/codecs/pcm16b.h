// PCM16B (L16): 16-bit samples in network byte order.
#pragma once
#include <cstdint>

// Two bytes per sample, most significant first; returns 2n as a 16-bit value
// (nothing is written for n <= 0).
int16_t VoxPcm16b_Encode(const int16_t* speech, int16_t n, uint8_t* encoded);
// lengthBytes >> 1 samples (an odd last byte is ignored), *speechType = 1;
// -1 for a negative length.
int16_t VoxPcm16b_Decode(void* state, const uint8_t* encoded, int16_t lengthBytes, int16_t* speech,
                         int16_t* speechType);
