// The file name a Content-Disposition value offers, and the naming of a
// download from its URL and that value, on any text: the name script sees
// never holds a path separator or a control character, never starts with a
// drive prefix, is never "." or "..", and stays within 259 characters. The
// input splits at its first NUL into the header value and the URL.
#include "htmlhost/browser/downloads.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void CheckSafeName(const std::string& name) {
  if (name.size() > 259) std::abort();
  if (name.find_first_of("/\\") != std::string::npos) std::abort();
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')) std::abort();
  if (name == "." || name == "..") std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string value = input.substr(0, split);
  CheckSafeName(DownloadNameFromDisposition(value));
  if (split != std::string::npos) {
    std::u16string url;
    for (unsigned char c : input.substr(split + 1)) url += c != 0 ? static_cast<char16_t>(c) : u'?';
    const DownloadNaming naming = NameDownload(url.c_str(), value);
    CheckSafeName(naming.name);
  }
  return 0;
}
