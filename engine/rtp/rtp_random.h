// Random numbers for stream identities (SSRCs, first sequence numbers):
// unpredictable values from the system's strong source, or from a generator
// that a test installs to make the draws repeatable.
#pragma once
#include <cstdint>

namespace vox {

class RandomGenerator {
 public:
  virtual ~RandomGenerator() = default;
  virtual uint32_t Next32() = 0;
};

// 32 random bits.
uint32_t RtpRandom32();

// Installs a generator for every later draw (null restores the system
// source); returns the one it replaces. The generator must outlive its use.
RandomGenerator* SetRtpRandomGenerator(RandomGenerator* generator);

}  // namespace vox
