// G.722 wideband codec (ITU-T G.722 sub-band ADPCM) at 64000, 56000 or
// 48000 bit/s, with an optional 8 kHz lower-band-only mode.
//
// At 64000 bit/s each pair of 16 kHz input samples gives one byte: the top
// two bits are the higher-band code, the low six the lower-band code.
#pragma once
#include <cstdint>

struct G722Band {
  int32_t s, sp, sz;
  int32_t r[3];
  int32_t a[3];
  int32_t ap[3];
  int32_t p[3];
  int32_t d[7];
  int32_t b[7];
  int32_t bp[7];
  int32_t sg[7];
  int32_t nb;
  int32_t det;
};

struct G722State {
  int32_t packed;
  int32_t eightK;
  int32_t bitsPerSample;
  int32_t qmfHistory[24];
  G722Band band[2];
  uint32_t inBuffer;
  int32_t inBits;
  uint32_t outBuffer;
  int32_t outBits;
};

constexpr int kVoxG722OptionEightK = 1;
constexpr int kVoxG722OptionPacked = 2;

int16_t VoxG722_Create(G722State** state);
int16_t VoxG722_Free(G722State* state);
// Initialises an encoder or decoder for 64000 bit/s; -1 for null.
int16_t VoxG722_Init(G722State* state);
// Allocates a state when given null; returns the state (null on failure).
G722State* VoxG722_InitState(G722State* state, int rate, int options);
// Bytes written, or -1 for a negative length or null buffers. In the 16 kHz
// mode samples are taken in pairs; an odd last sample is not coded.
int16_t VoxG722_Encode(G722State* state, const int16_t* speech, int16_t length, uint8_t* encoded);
// Samples written (*speechType = 1), or -1 for a negative length, null
// buffers, or a length whose output would not fit a 16-bit count.
int16_t VoxG722_Decode(G722State* state, const uint8_t* encoded, int16_t length, int16_t* decoded,
                       int16_t* speechType);

// The codec loops behind Encode and Decode, and the shared predictor update.
int VoxG722_EncodeSamples(G722State* state, uint8_t* out, const int16_t* amp, int len);
int VoxG722_DecodeSamples(G722State* state, int16_t* amp, const uint8_t* data, int len);
void VoxG722_Block4(G722State* state, int band, int32_t d);
