#include "engine/rtp/rtp_random.h"

#include <plat/random.h>

#include <atomic>
#include <cstdlib>

namespace vox {

namespace {
std::atomic<RandomGenerator*> g_generator{nullptr};
}

uint32_t RtpRandom32() {
  if (RandomGenerator* g = g_generator.load(std::memory_order_acquire)) return g->Next32();
  uint32_t v = 0;
  // The stream identity must not be guessable; without the system source
  // there is no safe value to fall back on.
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    std::abort();
  return v;
}

RandomGenerator* SetRtpRandomGenerator(RandomGenerator* generator) {
  return g_generator.exchange(generator, std::memory_order_acq_rel);
}

}  // namespace vox
