// G.711 A-law (PCMA) and mu-law (PCMU) on full 16-bit samples.
// The state arguments are unused (the codec is stateless) and may be null.
#pragma once
#include <cstdint>

// One code byte per sample; n, or -1 for n < 0 (nothing written).
int16_t VoxG711_EncodeA(void* state, const int16_t* speech, int16_t n, uint8_t* encoded);
int16_t VoxG711_EncodeU(void* state, const int16_t* speech, int16_t n, uint8_t* encoded);
// One sample per byte, *speechType = 1; the length, or -1 for a negative length.
int16_t VoxG711_DecodeA(void* state, const uint8_t* encoded, int16_t lengthBytes, int16_t* speech,
                        int16_t* speechType);
int16_t VoxG711_DecodeU(void* state, const uint8_t* encoded, int16_t lengthBytes, int16_t* speech,
                        int16_t* speechType);

// Single-sample forms.
uint8_t VoxG711_LinearToAlaw(int16_t x);
uint8_t VoxG711_LinearToUlaw(int16_t x);
int16_t VoxG711_AlawToLinear(uint8_t a);
int16_t VoxG711_UlawToLinear(uint8_t u);
