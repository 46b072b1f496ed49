// C-runtime and string names with Windows semantics.
//
// The '_' forms fold ASCII letters only; lstrcmpiA folds Windows-1252 letters
// as well (accented capitals compare equal to their small forms).
#pragma once
#include <plat/types.h>

#include <cstddef>

namespace plat::crt_detail {
inline int FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
}  // namespace plat::crt_detail

// Compares ignoring ASCII case; <0, 0 or >0 like strcmp, ordered by the
// lower-case forms.
inline int _stricmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    int d = plat::crt_detail::FoldAscii(*x) - plat::crt_detail::FoldAscii(*y);
    if (d != 0 || *x == 0) return d;
  }
}

// As _stricmp over at most n characters.
inline int _strnicmp(const char* a, const char* b, size_t n) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (; n > 0; --n, ++x, ++y) {
    int d = plat::crt_detail::FoldAscii(*x) - plat::crt_detail::FoldAscii(*y);
    if (d != 0 || *x == 0) return d;
  }
  return 0;
}

// Windows-1252 case folding (the letters of 0xC0-0xDE and the three with
// small forms in 0x8A-0x9F compare equal to them). A null text sorts first.
// Windows orders by its word-sort tables; here the folded bytes decide.
int lstrcmpiA(LPCSTR a, LPCSTR b);
// Bytewise; a null text sorts first.
int lstrcmpA(LPCSTR a, LPCSTR b);
// Null counts as 0 characters.
int lstrlenA(LPCSTR s);
