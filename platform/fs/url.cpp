// URL escaping and unescaping of the shell's path functions.
#include <plat/path.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {
// Escapes and unescapes URL text byte by byte into a local string, then copies it out if it fits.
// Both functions use *size the same way: capacity on entry, length without the NUL on success, and
// the needed size with the NUL when the buffer is too small.
constexpr HRESULT kEPointer = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT kEInvalidArg = static_cast<HRESULT>(0x80070057u);

bool Unsafe(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  // strchr would also find the terminating NUL, but zero has already returned above.
  return std::strchr("\"<>%{}|\\^`", c) != nullptr;
}
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

HRESULT UrlEscapeA(LPCSTR url, LPSTR out, DWORD* size, DWORD flags) {
  if (!url || !out || !size) return kEInvalidArg;
  std::string r;
  bool extra = false;
  for (const char* p = url; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c == '?' || c == '#') && (flags & URL_DONT_ESCAPE_EXTRA_INFO)) extra = true;
    // The spaces-only flag outranks the rest, so spaces are escaped even after '?'. By default '%'
    // stays, which keeps existing escapes from being escaped twice.
    bool escape = (flags & URL_ESCAPE_SPACES_ONLY) ? c == ' '
                  : extra                          ? false
                  : c == '%'                       ? (flags & URL_ESCAPE_PERCENT) != 0
                                                   : Unsafe(c);
    if (escape) {
      char buf[4];
      // Three characters and the NUL fill buf exactly; a space becomes "%20".
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  if (r.size() + 1 > *size) {
    *size = static_cast<DWORD>(r.size() + 1);
    return kEPointer;
  }
  std::memcpy(out, r.c_str(), r.size() + 1);
  *size = static_cast<DWORD>(r.size());
  return 0;
}

HRESULT UrlUnescapeA(LPSTR url, LPSTR out, DWORD* size, DWORD flags) {
  if (!url) return kEInvalidArg;
  std::string r;
  bool stop = false;
  for (const char* p = url; *p; ++p) {
    if ((*p == '?' || *p == '#') && (flags & URL_DONT_UNESCAPE_EXTRA_INFO)) stop = true;
    // Hex gives -1 for the NUL, so a '%' at the end stops the test before p[2] is read. A
    // malformed escape is copied as it stands.
    if (!stop && *p == '%' && Hex(p[1]) >= 0 && Hex(p[2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
      r += static_cast<char>(Hex(p[1]) * 16 + Hex(p[2]));
      p += 2;
    } else {
      r += *p;
    }
  }
  // In this mode out and size are not used and may be null.
  if (flags & URL_UNESCAPE_INPLACE) {
    std::memcpy(url, r.c_str(), r.size() + 1);  // never longer than the input
    return 0;
  }
  if (!out || !size) return kEInvalidArg;
  if (r.size() + 1 > *size) {
    *size = static_cast<DWORD>(r.size() + 1);
    return kEPointer;
  }
  std::memcpy(out, r.c_str(), r.size() + 1);
  *size = static_cast<DWORD>(r.size());
  return 0;
}
