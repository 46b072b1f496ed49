// The custom LIKE rule of the script database class (patterns and values are
// database data): no crash on any bytes, an answer of 0 or 1, and a plain
// text always matching itself and its first run of letters and digits as "%run%".
#include "script/sqlite_object.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  // The pattern, a NUL, then the value.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string pattern = input.substr(0, cut);
  const std::string value = cut == std::string::npos ? std::string() : input.substr(cut + 1).c_str();
  const int r = QORSQLiteCustomLike(pattern.c_str(), value.c_str());
  Check(r == 0 || r == 1);
  // The first run of ASCII letters and digits in the value: no prefix or
  // list rule applies to it.
  std::string plain;
  for (char c : value) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) plain.push_back(c);
    else if (!plain.empty()) break;
  }
  Check(QORSQLiteCustomLike(plain.c_str(), plain.c_str()) == 1);
  Check(QORSQLiteCustomLike(("%" + plain + "%").c_str(), value.c_str()) == 1);
  return 0;
}
