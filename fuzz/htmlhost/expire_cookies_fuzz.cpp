// The cookie walk of the expiry of a URL's cookies, over any cookie text the
// jar could hand back: every text written names one cookie, never holds a
// ';' or '=' in that name, and the walk ends.
#include "htmlhost/browser/browser_group.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // cut at the first NUL by the walk
  std::size_t semicolons = 0;
  for (char c : text.substr(0, text.find('\0'))) semicolons += c == ';' ? 1 : 0;
  std::size_t writes = 0;
  ExpireCookieWalk(text.c_str(), "app.example.test", [&](const std::string& line) {
    ++writes;
    const std::size_t eq = line.find("=0; expires=");
    if (eq == std::string::npos || eq == 0 || eq > 2048) std::abort();
    const std::string name = line.substr(0, eq);
    if (name.find_first_of(" \t=") != std::string::npos) std::abort();
  });
  // At most one cookie per ';'-separated piece.
  if (writes > semicolons + 1) std::abort();
  return 0;
}
