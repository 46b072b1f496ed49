// Test helper: a wide device or control name as plain text (the names the
// audio tests use are ASCII).
#pragma once
#include <plat/types.h>

#include <string>

namespace audio_test {

inline std::string Narrow(const WCHAR* w) {
  std::string s;
  for (; *w; ++w) s += static_cast<char>(*w);
  return s;
}

}  // namespace audio_test
