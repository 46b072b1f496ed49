// G.711 companding of 16-bit samples (the 13-bit A-law and 14-bit mu-law
// linear ranges scaled to 16 bits).
#include "engine/coding/codecs/g711.h"

namespace {
// Index of the highest set bit (-1 for 0).
inline int TopBit(uint32_t v) { return v == 0 ? -1 : 31 - __builtin_clz(v); }
}  // namespace

uint8_t VoxG711_LinearToAlaw(int16_t x) {
  uint8_t mask;
  int32_t v;
  if (x >= 0) {
    mask = 0xD5;
    v = x;
  } else {
    mask = 0x55;
    // The complement maps -32768 to 32767, where a plain negation would need 32768.
    v = ~static_cast<int32_t>(x);  // -x - 1
  }
  // OR-ing in 0xFF puts everything below 256 in segment 0. For x = 1000 the top bit is 9, so the
  // segment is 2, the shift 5, the code 0x2F and the result 0xFA.
  const int seg = TopBit(static_cast<uint32_t>(v) | 0xFFu) - 7;
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  const int shift = seg == 0 ? 4 : seg + 3;
  const int code = (seg << 4) | ((v >> shift) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

uint8_t VoxG711_LinearToUlaw(int16_t x) {
  uint8_t mask;
  int32_t v;
  if (x >= 0) {
    mask = 0xFF;
    // The bias of 132 lines the segment limits up with powers of two: 1000 becomes 1132, segment
    // 3, code 0x31, sent as 0xCE.
    v = x + 132;
  } else {
    mask = 0x7F;
    v = 131 - x;
  }
  const int seg = TopBit(static_cast<uint32_t>(v) | 0xFFu) - 7;
  // Biased values from 32768 up, such as x = 32636, fall past segment 7 and clip to the largest
  // code.
  if (seg >= 8) return static_cast<uint8_t>(mask ^ 0x7F);
  return static_cast<uint8_t>(mask ^ ((seg << 4) | ((v >> (seg + 3)) & 0x0F)));
}

int16_t VoxG711_AlawToLinear(uint8_t a) {
  const int ap = a ^ 0x55;
  int t = (ap & 0x0F) << 4;
  const int seg = (ap & 0x70) >> 4;
  // Restores the implied leading bit (0x100) and adds half a step (8), landing mid-interval: 0xFA
  // gives (240 + 264) << 1 = 1008. Segment 0 has no leading bit.
  t = seg == 0 ? t + 8 : (t + 0x108) << (seg - 1);
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

int16_t VoxG711_UlawToLinear(uint8_t u) {
  const int up = static_cast<uint8_t>(~u);
  // Rebuilds the biased magnitude, and the bias comes off afterwards: 0xCE gives 140 << 3 = 1120,
  // then 988. Both 0xFF and 0x7F decode to 0.
  const int t = (((up & 0x0F) << 3) + 0x84) << ((up & 0x70) >> 4);
  return static_cast<int16_t>((u & 0x80) ? t - 0x84 : 0x84 - t);
}

int16_t VoxG711_EncodeA(void* /*state*/, const int16_t* speech, int16_t n, uint8_t* encoded) {
  // Null buffers are accepted when n is 0.
  if (n < 0 || (n > 0 && (speech == nullptr || encoded == nullptr))) return -1;
  for (int i = 0; i < n; ++i) encoded[i] = VoxG711_LinearToAlaw(speech[i]);
  return n;
}

int16_t VoxG711_EncodeU(void* /*state*/, const int16_t* speech, int16_t n, uint8_t* encoded) {
  if (n < 0 || (n > 0 && (speech == nullptr || encoded == nullptr))) return -1;
  for (int i = 0; i < n; ++i) encoded[i] = VoxG711_LinearToUlaw(speech[i]);
  return n;
}

int16_t VoxG711_DecodeA(void* /*state*/, const uint8_t* encoded, int16_t lengthBytes, int16_t* speech,
                        int16_t* speechType) {
  if (lengthBytes < 0 || (lengthBytes > 0 && (encoded == nullptr || speech == nullptr))) return -1;
  // The buffers must not overlap: each sample takes two bytes and would overwrite codes not yet
  // read.
  for (int i = 0; i < lengthBytes; ++i) speech[i] = VoxG711_AlawToLinear(encoded[i]);
  if (speechType != nullptr) *speechType = 1;
  return lengthBytes;
}

int16_t VoxG711_DecodeU(void* /*state*/, const uint8_t* encoded, int16_t lengthBytes, int16_t* speech,
                        int16_t* speechType) {
  if (lengthBytes < 0 || (lengthBytes > 0 && (encoded == nullptr || speech == nullptr))) return -1;
  for (int i = 0; i < lengthBytes; ++i) speech[i] = VoxG711_UlawToLinear(encoded[i]);
  if (speechType != nullptr) *speechType = 1;
  return lengthBytes;
}
