// Network address texts.
#include "core/netaddr.h"

#include "core/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

DWORD ParseIPv4Address(const char* text) {
  if (!text) return 0;
  char copy[68];
  StrCopyN(sizeof copy - 1, copy, text);
  DWORD address = 0;
  const char* p = copy;
  for (int part = 0; part < 4; ++part) {
    if (*p < '0' || *p > '9') return 0;
    unsigned value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      if (value > 255) return 0;
    }
    address |= static_cast<DWORD>(value) << (8 * part);
    if (part < 3) {
      if (*p != '.') return 0;
      ++p;
    }
  }
  return address;
}

BOOL IsIPv4Text(const char* text) {
  if (!text) return FALSE;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    int digits = 0, value = 0;
    while (*p >= '0' && *p <= '9') {
      if (++digits > 3) return FALSE;
      value = value * 10 + (*p++ - '0');
    }
    if (digits == 0 || value > 255) return FALSE;
    if (part < 3 && *p++ != '.') return FALSE;
  }
  return *p == '\0';
}

char* IPToString(DWORD address, char* buffer) {
  if (!buffer) return buffer;
  std::snprintf(buffer, 16, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                (address >> 24) & 0xFF);
  return buffer;
}

BOOL MatchNameAndPort(const char* a, const char* b) {
  if (!a || !b) return FALSE;
  const char* ca = std::strchr(a, ':');
  const char* cb = std::strchr(b, ':');
  size_t la = ca ? static_cast<size_t>(ca - a) : std::strlen(a);
  size_t lb = cb ? static_cast<size_t>(cb - b) : std::strlen(b);
  if (la != lb) return FALSE;
  for (size_t i = 0; i < la; ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return FALSE;
  // The port counts only when b has one: "srv:80" matches "srv", but "srv" does not match
  // "srv:80".
  if (cb) {
    if (!ca) return FALSE;
    return std::strtol(ca + 1, nullptr, 10) == std::strtol(cb + 1, nullptr, 10);
  }
  return TRUE;
}
