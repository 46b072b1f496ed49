// C-runtime pieces with Windows semantics: the per-thread 15-bit generator
// and the string names of plat/crt.h.
#include <plat/crt.h>
#include <plat/rand.h>

#include <cstdint>
#include <cstring>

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


namespace {
// Small form of a Windows-1252 letter; other bytes stay.
unsigned char Fold1252(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  if (c == 0x8A || c == 0x8C || c == 0x8E) return static_cast<unsigned char>(c + 16);
  if (c == 0x9F) return 0xFF;
  return c;
}
}  // namespace

int lstrcmpiA(LPCSTR a, LPCSTR b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    int d = Fold1252(*x) - Fold1252(*y);
    if (d != 0) return d < 0 ? -1 : 1;
    if (*x == 0) return 0;
  }
}

int lstrcmpA(LPCSTR a, LPCSTR b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  int d = std::strcmp(a, b);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

int lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
