// The classic 15-bit rand/srand with per-thread state.
// ::rand is glibc's (31-bit, process-wide) and is not used in project code.
#pragma once

#define PLAT_RAND_MAX 0x7FFF

namespace plat {
// (state = state * 214013 + 2531011) >> 16 & 0x7FFF; each thread starts with seed 1.
int rand();
// Seeds the calling thread's generator only.
void srand(unsigned seed);
}  // namespace plat
