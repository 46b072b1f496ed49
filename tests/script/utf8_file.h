// Script test sources are UTF-8 files; the engine takes UTF-16 text.
#pragma once
#include <plat/codepage.h>

#include <fstream>
#include <sstream>
#include <string>

namespace script_test {

// Converts in two passes, one to count the units and one to fill. Empty input returns early
// because MultiByteToWideChar fails on length 0, and a failed count gives an empty string.
inline std::u16string Utf8ToUtf16(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Binary mode keeps line ends as stored. A file that cannot be opened gives an empty string.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace script_test
