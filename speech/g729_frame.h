// G.729 frame formats: frame types and their sizes, rate and codec modes, the
// bit reader and writer, the pitch-delay index helpers and the small
// fixed-point helpers that encoder and decoder share.
#pragma once
#include <cstdint>

namespace qorhs::speech {

// Frame types of a G729FrameBuffer.
inline constexpr int32_t G729FrameLost = -1;
inline constexpr int32_t G729FrameUntransmitted = 0;
inline constexpr int32_t G729FrameSid = 1;
inline constexpr int32_t G729Frame6400 = 2;
inline constexpr int32_t G729Frame8000 = 3;
inline constexpr int32_t G729Frame11800 = 4;
// Largest frame in bytes (11.8 kbit/s).
inline constexpr int32_t G729MaxFrameBytes = 15;
inline constexpr int32_t G729FrameSamples = 80;

// Byte count of a frame type: 2, 8, 10, 15 for types 1..4, 0 for every other.
int32_t G729FrameTypeBytes(int32_t frameType);

// Bit rate to rate mode: 8000 -> 0, 6400 -> 2, 11800 -> 3, else -1.
int32_t G729RateToMode(int32_t bitRate);

// Reads count bits (at most 16) starting bitOffset bits after the most
// significant bit of **cursor, MSB first, right-aligned; advances the cursor
// and offset. Only the bytes holding the requested bits are touched. A count
// of 0 or less reads nothing and returns 0.
int32_t G729ReadBits(const uint8_t** cursor, int32_t* bitOffset, int32_t count);

// Writes the low count bits of value (at most 16) MSB first at the same kind
// of position; the destination bytes must have been zeroed.
void G729WriteBits(uint8_t** cursor, int32_t* bitOffset, int32_t count, int32_t value);

// Parity bit sent with the 8-bit first delay index: (1 + sum of bits 2..7) mod 2.
int32_t G729PitchParity(int32_t index);

// Leading-sign normalisation of a 32-bit value: 0 for 0, else the number of
// left shifts that bring a positive x into 2^30..2^31-1.
int32_t NormShift32(int32_t x);
int16_t SaturatingAdd16(int32_t a, int32_t b);
// Base-2 logarithm of x > 0 as exponent and Q15 fraction; both 0 for x <= 0.
void G729Log2(int32_t x, int16_t* exponent, int16_t* fraction);
extern const int16_t G729LogTable[33];

// An integer pitch lag with its fraction in thirds (-1, 0, 1).
struct G729LagPair {
  int16_t lag;
  int16_t fraction;
};

// Pitch-lag decoding of a subframe (see the decoder): rateMode 2 is 6.4 kbit/s
// (4-bit relative index), 3 is 11.8 kbit/s; subframeStart 0 is subframe 1.
void G729DecodePitchLag(int32_t rateMode, int32_t index, int32_t bad, int32_t subframeStart, G729LagPair* t,
                        int16_t* lastLag, int16_t* lastFraction);

// Delay indices the encoder sends (8 and 11.8 kbit/s).
int32_t G729EncodeLagIndex1(int32_t t0, int32_t fraction);
int32_t G729EncodeLagIndex2(int32_t t0, int32_t fraction, int32_t t0FirstSubframe);

// Decoder parameters of one frame: [0] bad-frame flag, [1] frame type as
// read, [2..] the frame's fields one per sample.
inline constexpr int32_t G729FrameParamCount = 20;

// Reads a frame's fields into params as the decoder does. decoderFamily: 1 the
// Annex A decoder (reads -1, 0, 1, 3, 5), 0 the others (-1, 0, 1, 2, 3, 4).
// Types the decoder does not read leave params unchanged and return 0;
// otherwise 1. bits may be null only for types that carry no bytes. At most
// G729FrameTypeBytes(type) bytes of bits are read (type 5: 2 bytes).
int32_t G729ReadFrameParams(const uint8_t* bits, int32_t frameType, int32_t decoderFamily, int16_t* params);

// Packs the eleven 8 kbit/s fields (first LSP word 8 bits, second 10, delay 8,
// parity 1, positions 13, signs 4, gain 7, delay 5, positions 13, signs 4,
// gain 7) into 10 bytes.
void G729PackFrame8000(const int16_t* fields, uint8_t* out);
// Packs the four SID fields (1, 5, 4, 5 bits) into 2 bytes, the last bit 0.
void G729PackSid(const int16_t* fields, uint8_t* out);

}  // namespace qorhs::speech
