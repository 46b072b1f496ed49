// C-runtime pieces with Windows semantics: the per-thread 15-bit generator.
#include <plat/rand.h>

#include <cstdint>

namespace {
thread_local uint32_t t_rand_state = 1;
}

namespace plat {
int rand() {
  t_rand_state = t_rand_state * 214013u + 2531011u;
  return static_cast<int>((t_rand_state >> 16) & 0x7FFF);
}

void srand(unsigned seed) { t_rand_state = seed; }
}  // namespace plat
