// PCM16B (L16) packing of 16-bit samples in network byte order.
#include "engine/coding/codecs/pcm16b.h"

#include <plat/fixed.h>

// Converts between 16-bit samples and byte pairs, high byte first, using shifts so that the result
// does not depend on the machine's byte order; 0x1234 is stored as 0x12, 0x34.
int16_t VoxPcm16b_Encode(const int16_t* speech, int16_t n, uint8_t* encoded) {
  if (n > 0 && speech != nullptr && encoded != nullptr) {
    for (int i = 0; i < n; ++i) {
      const uint16_t v = static_cast<uint16_t>(speech[i]);
      encoded[2 * i] = static_cast<uint8_t>(v >> 8);
      encoded[2 * i + 1] = static_cast<uint8_t>(v & 0xFF);
    }
  }
  return plat::fx::Low16(2 * static_cast<int32_t>(n));
}

int16_t VoxPcm16b_Decode(void* /*state*/, const uint8_t* encoded, int16_t lengthBytes, int16_t* speech,
                         int16_t* speechType) {
  // One byte holds no whole sample, so lengths 0 and 1 pass even with null buffers and return 0.
  // Five bytes give 2 samples, and the last byte is ignored.
  if (lengthBytes < 0 || (lengthBytes > 1 && (encoded == nullptr || speech == nullptr))) return -1;
  const int n = lengthBytes >> 1;
  for (int i = 0; i < n; ++i)
    speech[i] = static_cast<int16_t>(static_cast<uint16_t>((encoded[2 * i] << 8) | encoded[2 * i + 1]));
  if (speechType != nullptr) *speechType = 1;
  return static_cast<int16_t>(n);
}
