// Cookie texts from script and pages (InternetSetCookieExA's checks): any
// URL, name and attribute text either is refused or makes one well-formed
// jar line; nothing is stored.
#include <plat/cookies.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/inet/inet_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  // First byte: flags; then URL, name and data split at NULs.
  const unsigned flags = (data[0] & 1) ? INTERNET_COOKIE_HTTPONLY : 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t a = rest.find('\0');
  const std::size_t b = a == std::string::npos ? std::string::npos : rest.find('\0', a + 1);
  std::string url = rest.substr(0, a);
  const std::string name = a == std::string::npos ? "" : rest.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  const std::string text = b == std::string::npos ? "v" : rest.substr(b + 1);
  if ((data[0] & 2) != 0) url = "http://" + url;
  const unsigned long error = plat::inet::CheckCookieText(url.c_str(), (data[0] & 4) ? nullptr : name.c_str(),
                                                          text.c_str(), flags);
  if (error == 31) std::abort();  // taken, but the jar line would be malformed
  return 0;
}
