// Shared by the RTP tests that run outside programs: whether a program is
// installed, and an exact read from a pipe or file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace rtp_test {

inline bool HaveProgram(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool ReadExact(FILE* f, uint8_t* buf, size_t n) { return fread(buf, 1, n, f) == n; }

}  // namespace rtp_test
