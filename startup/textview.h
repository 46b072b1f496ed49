// Small text-view helpers shared by the settings, class-definition and
// loader parsers: blanks are space and tab only (the dictionary text rule).
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/heap.h"

namespace qorhs::startup_text {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The first n characters at most, as a string.
inline std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// A NUL-terminated copy in a zero-filled process-heap block.
inline char* HeapText(std::string_view s) {
  char* p = static_cast<char*>(HeapAllocZero(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  return p;
}

}  // namespace qorhs::startup_text
