// Text helpers: searches, in-place edits, heap copies, parsers and formatters.
#include "core/text.h"

#include "core/heap.h"
#include "core/record.h"

#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/strfmt.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool InSet(char c, const char* set, BOOL caseSensitive) {
  for (const char* s = set; *s; ++s)
    if (CharEqual(*s, c, caseSensitive)) return true;
  return false;
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Case-insensitive prefix test of needle at text.
bool StartsNoCase(const char* text, const char* needle) {
  for (; *needle; ++needle, ++text)
    if (AsciiUpper(*text) != AsciiUpper(*needle)) return false;
  return true;
}

char* Mutable(const char* p) { return const_cast<char*>(p); }

// Deletes one character at p in place.
void DeleteAt(char* p) { std::memmove(p, p + 1, std::strlen(p + 1) + 1); }

DWORD ClampToByte(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<DWORD>(v + 0.5);
}

double HueToChannel(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 1.0 / 2) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

}  // namespace

// ---------------------------------------------------------------- searching

BOOL CharEqual(char a, char b, BOOL caseSensitive) {
  return caseSensitive ? a == b : AsciiUpper(a) == AsciiUpper(b);
}

char* StrFind(const char* needle, const char* text) {
  if (!needle || !text) return nullptr;
  return Mutable(std::strstr(text, needle));
}

char* StrFindNoCase(const char* text, const char* needle) {
  if (!text || !needle) return nullptr;
  for (const char* p = text;; ++p) {
    if (StartsNoCase(p, needle)) return Mutable(p);
    if (!*p) return nullptr;
  }
}

char* StrFindChar(char c, const char* text, BOOL caseSensitive) {
  if (!text) return nullptr;
  for (const char* p = text; *p; ++p)
    if (CharEqual(*p, c, caseSensitive)) return Mutable(p);
  return nullptr;
}

char* StrFindCharNoCase(char c, const char* text) { return StrFindChar(c, text, FALSE); }

char* StrFindNthChar(const char* text, char c, int n, BOOL caseSensitive) {
  if (!text || n < 1) return nullptr;
  for (const char* p = text; *p; ++p)
    if (CharEqual(*p, c, caseSensitive) && --n == 0) return Mutable(p);
  return nullptr;
}

int StrCountChar(const char* text, char c, BOOL caseSensitive) {
  if (!text) return 0;
  int count = 0;
  for (const char* p = text; *p; ++p)
    if (CharEqual(*p, c, caseSensitive)) ++count;
  return count;
}

char* StrFindCharOutsideQuotes(const char* set, const char* text, BOOL caseSensitive, BOOL quotes) {
  if (!set || !text) return nullptr;
  bool inQuotes = false;
  for (const char* p = text; *p; ++p) {
    if (quotes && *p == '"' && (p == text || p[-1] != '\\')) {
      inQuotes = !inQuotes;
      continue;
    }
    if (!inQuotes && InSet(*p, set, caseSensitive)) return Mutable(p);
  }
  return nullptr;
}

char* StrFindOneCharOutsideQuotes(char c, const char* text, BOOL caseSensitive, BOOL quotes) {
  const char set[2] = {c, '\0'};
  if (!c) return nullptr;
  return StrFindCharOutsideQuotes(set, text, caseSensitive, quotes);
}

WCHAR* WStrFindCharOutsideQuotes(BOOL caseSensitive, const WCHAR* set, const WCHAR* text, BOOL doubleQuotes,
                                 BOOL singleQuotes) {
  if (!set || !text) return nullptr;
  auto fold = [&](WCHAR c) -> WCHAR {
    return (!caseSensitive && c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c;
  };
  WCHAR open = 0;
  for (const WCHAR* p = text; *p; ++p) {
    bool escaped = p != text && p[-1] == u'\\';
    if (!escaped && ((*p == u'"' && doubleQuotes) || (*p == u'\'' && singleQuotes))) {
      if (!open) {
        open = *p;
        continue;
      }
      if (open == *p) {
        open = 0;
        continue;
      }
    }
    if (open) continue;
    for (const WCHAR* s = set; *s; ++s)
      if (fold(*s) == fold(*p)) return const_cast<WCHAR*>(p);
  }
  return nullptr;
}

WCHAR* WStrFindOneCharOutsideQuotes(BOOL caseSensitive, WCHAR c, const WCHAR* text, BOOL doubleQuotes,
                                    BOOL singleQuotes) {
  const WCHAR set[2] = {c, 0};
  if (!c) return nullptr;
  return WStrFindCharOutsideQuotes(caseSensitive, set, text, doubleQuotes, singleQuotes);
}

ptrdiff_t StdStrFindOutsideQuotes(const char* set, const std::string& text) {
  if (!set) return -1;
  char open = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool escaped = i > 0 && text[i - 1] == '\\';
    if (!escaped && (c == '"' || c == '\'')) {
      if (!open) {
        open = c;
        continue;
      }
      if (open == c) {
        open = 0;
        continue;
      }
    }
    if (!open && c && std::strchr(set, c)) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

char* StrFindTextOutsideQuotesNoCase(const char* text, const char* needle, BOOL quotes) {
  if (!text || !needle) return nullptr;
  bool inQuotes = false;
  for (const char* p = text;; ++p) {
    if (quotes && *p == '"' && (p == text || p[-1] != '\\')) {
      inQuotes = !inQuotes;
    } else if (!inQuotes && StartsNoCase(p, needle)) {
      return Mutable(p);
    }
    if (!*p) return nullptr;
  }
}

char* StrFindTextCase(const char* text, const char* needle) { return StrFind(needle, text); }

char* StrFindListItem(const char* list, const char* name, BOOL caseSensitive) {
  if (!list || !name || !*name) return nullptr;
  const char* hit = caseSensitive ? StrFind(name, list) : StrFindNoCase(list, name);
  if (!hit) return nullptr;
  if (hit != list && !std::strchr(" ,;", hit[-1])) return nullptr;
  const char* end = hit + std::strlen(name);
  if (*end && !std::strchr(" ,:;=", *end)) return nullptr;
  return Mutable(end);
}

char* StrEnd(const char* text) { return text ? Mutable(text + std::strlen(text)) : nullptr; }

// ---------------------------------------------------------------- in-place edits

char* StrDeleteFirstChar(char* text) {
  if (text && *text) DeleteAt(text);
  return text;
}

char* StrInsertAt(char* position, const char* insert, size_t length) {
  std::memmove(position + length, position, std::strlen(position) + 1);
  std::memcpy(position, insert, length);
  return position;
}

char* StrPrependUnchecked(const char* prefix, char* text) { return StrInsertAt(text, prefix, std::strlen(prefix)); }

char* StrPrepend(const char* prefix, char* text) {
  if (!prefix || !text || !*prefix) return text;
  return StrPrependUnchecked(prefix, text);
}

char* StrAppendInt(char* text, int number) {
  if (!text) return nullptr;
  std::sprintf(text + std::strlen(text), "%d", number);
  return text;
}

int StrReplaceAll(char* text, const char* find, const char* replacement, BOOL caseSensitive) {
  if (!text || !find || !*find) return 0;
  if (!replacement) replacement = "";
  if (std::strcmp(find, replacement) == 0) return 0;
  size_t findLen = std::strlen(find), replLen = std::strlen(replacement);
  int count = 0;
  char* p = text;
  for (;;) {
    char* hit = caseSensitive ? StrFind(find, p) : StrFindNoCase(p, find);
    if (!hit) break;
    std::memmove(hit + replLen, hit + findLen, std::strlen(hit + findLen) + 1);
    std::memcpy(hit, replacement, replLen);
    p = hit + replLen;  // search on after the inserted replacement
    ++count;
  }
  return count;
}

char* StrReplaceChar(char replacement, char* text, char c) {
  if (!text || !c || c == replacement) return text;
  char* w = text;
  for (char* r = text; *r; ++r) {
    if (*r == c) {
      if (replacement) *w++ = replacement;
    } else {
      *w++ = *r;
    }
  }
  *w = '\0';
  return text;
}

char* StrCollapseDoubledChar(char c, char* text) {
  if (!text || !c) return text;
  char* w = text;
  for (char* r = text; *r; ++r)
    if (!(*r == c && w != text && w[-1] == c)) *w++ = *r;
  *w = '\0';
  return text;
}

char* StrStripCharOutsideQuotes(char* text, char c, BOOL collapse) {
  if (!text || !c) return text;
  bool inQuotes = false;
  char* w = text;
  for (char* r = text; *r; ++r) {
    if (*r == '"' && (r == text || r[-1] != '\\')) inQuotes = !inQuotes;
    if (!inQuotes && *r == c && (!collapse || r[1] == c)) continue;
    *w++ = *r;
  }
  *w = '\0';
  return text;
}

char* StrCollapseBlanks(char* text) { return StrStripCharOutsideQuotes(text, ' ', TRUE); }

char* StrKeepAlnum(char* text) {
  if (!text) return text;
  char* w = text;
  for (char* r = text; *r; ++r) {
    char c = *r;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) *w++ = c;
  }
  *w = '\0';
  return text;
}

char* StrTrimChar(char* text, char c) {
  if (!text || !c) return text;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == c) text[--n] = '\0';
  size_t start = 0;
  while (text[start] == c) ++start;
  if (start) std::memmove(text, text + start, n - start + 1);
  return text;
}

char* StrTrim(char* text) {
  if (!text) return text;
  size_t n = std::strlen(text);
  while (n > 0 && IsBlankOrTab(text[n - 1])) text[--n] = '\0';
  size_t start = 0;
  while (IsBlankOrTab(text[start])) ++start;
  if (start) std::memmove(text, text + start, n - start + 1);
  return text;
}

char* StrTrimQuotes(char* text) {
  if (!StrTrim(text)) return text;
  size_t n = std::strlen(text);
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  if (n >= 2 && isQuote(text[0]) && isQuote(text[n - 1])) {
    text[n - 1] = '\0';
    std::memmove(text, text + 1, n - 1);
  }
  return text;
}

char* StrNormalizeBlanks(char* text) {
  if (!StrTrim(text)) return text;
  StrStripCharOutsideQuotes(text, ' ', TRUE);
  StrStripCharOutsideQuotes(text, '\t', TRUE);
  return text;
}

char* StrCopyFirstLine(char* dest, size_t destSize, const char* text) {
  if (!dest || !text || !*text || destSize == 0) return dest;
  size_t w = 0;
  for (const char* p = text; *p && *p != '\n' && w + 1 < destSize; ++p)
    if (*p != '\r') dest[w++] = *p;
  dest[w] = '\0';
  return dest;
}

char* StrBufferReplaceSpan(char** text, LONG* length, LONG position, LONG oldLength, const char* newText,
                           LONG newLength) {
  if (!text || !*text || !length || position < 0 || oldLength < 0 || newLength < 0 || *length < 0 ||
      position > *length || oldLength > *length - position || (newLength > 0 && !newText))
    return nullptr;
  LONG oldTotal = *length;
  LONG newTotal = oldTotal - oldLength + newLength;
  char* buf = *text;
  if (newTotal > oldTotal) {
    buf = static_cast<char*>(HeapReAllocZero(buf, static_cast<SIZE_T>(newTotal) + 1));  // new length + 3
    *text = buf;
  }
  std::memmove(buf + position + newLength, buf + position + oldLength,
               static_cast<size_t>(oldTotal - position - oldLength));
  if (newLength) std::memcpy(buf + position, newText, static_cast<size_t>(newLength));
  buf[newTotal] = '\0';
  *length = newTotal;
  return buf + position + newLength;
}

WCHAR* WStrBufferAppendChar(LONG* capacity, WCHAR** text, LONG* length, WCHAR c) {
  if (!capacity || !text || !length || *length < 0) return nullptr;
  if (!*text || *length + 1 >= *capacity) {
    LONG grown = *capacity + 1024;
    if (grown < *length + 2) grown = *length + 2;
    auto* block = static_cast<WCHAR*>(HeapReAllocZero(*text, static_cast<SIZE_T>(grown) * sizeof(WCHAR)));
    *text = block;
    *capacity = grown;
  }
  (*text)[(*length)++] = c;
  (*text)[*length] = 0;
  return *text;
}

// ---------------------------------------------------------------- copies

char* StrDupEx(const char* text, size_t spare) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(HeapAllocZero(n + spare + 1));
  std::memcpy(copy, text, n);
  return copy;
}

void* MemDupBytes(const void* bytes, size_t n) {
  if (!bytes) return nullptr;
  void* copy = HeapAllocZero(n + 1);  // n + 3 bytes
  std::memcpy(copy, bytes, n);
  return copy;
}

char* StrCopyN(size_t n, char* buffer, const char* text) {
  if (!buffer) return buffer;
  if (!text) {
    std::memset(buffer, 0, n + 1);
    return buffer;
  }
  std::strncpy(buffer, text, n);
  buffer[n] = '\0';
  return buffer;
}

char* StrFormatAllocV(va_list args, size_t spare, const char* format) {
  if (!format) return nullptr;
  va_list ap;
  va_copy(ap, args);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n < 0) return nullptr;
  auto* text = static_cast<char*>(HeapAllocZero(static_cast<size_t>(n) + spare + 1));
  va_copy(ap, args);
  std::vsnprintf(text, static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  return text;
}

char* StrFormatAlloc(size_t spare, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = StrFormatAllocV(ap, spare, format);
  va_end(ap);
  return text;
}

WCHAR* WStrFormatAllocV(va_list args, size_t spare, const WCHAR* format) {
  if (!format) return nullptr;
  std::u16string s = plat::VFormatW(format, args);
  WCHAR* text = HeapAllocWide(s.size() + spare);
  std::memcpy(text, s.data(), s.size() * sizeof(WCHAR));
  return text;
}

WCHAR* WStrFormatAlloc(size_t spare, const WCHAR* format, ...) {
  va_list ap;
  va_start(ap, format);
  WCHAR* text = WStrFormatAllocV(ap, spare, format);
  va_end(ap);
  return text;
}

WCHAR* WStrAppendFormat(WCHAR* text, const WCHAR* format, ...) {
  if (!text || !format) return text;
  va_list ap;
  va_start(ap, format);
  std::u16string s = plat::VFormatW(format, ap);
  va_end(ap);
  if (s.size() > 4095) s.resize(4095);
  WCHAR* end = text;
  while (*end) ++end;
  std::memcpy(end, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return text;
}

// ---------------------------------------------------------------- parsing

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

DWORD ColorToGray(DWORD color) {
  DWORD b0 = color & 0xFF, b1 = (color >> 8) & 0xFF, b2 = (color >> 16) & 0xFF;
  DWORD g = (b0 * 30 + b1 * 59 + b2 * 11) / 100;
  return (color & 0xFF000000u) | (g * 0x010101u);
}

DWORD ColorAdjustLightness(DWORD argb, int percent) {
  double r = ((argb >> 16) & 0xFF) / 255.0, g = ((argb >> 8) & 0xFF) / 255.0, b = (argb & 0xFF) / 255.0;
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double h = 0, s = 0, l = (mx + mn) / 2;
  if (mx != mn) {
    double d = mx - mn;
    s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    if (mx == r) h = (g - b) / d + (g < b ? 6 : 0);
    else if (mx == g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h /= 6;
  }
  l = std::clamp(l + percent / 100.0, 0.0, 1.0);
  double nr, ng, nb;
  if (s == 0) {
    nr = ng = nb = l;
  } else {
    double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
    double p = 2 * l - q;
    nr = HueToChannel(p, q, h + 1.0 / 3);
    ng = HueToChannel(p, q, h);
    nb = HueToChannel(p, q, h - 1.0 / 3);
  }
  return (argb & 0xFF000000u) | (ClampToByte(nr * 255) << 16) | (ClampToByte(ng * 255) << 8) | ClampToByte(nb * 255);
}

DWORD ParseColor(const char* text, BOOL options) {
  if (!text) return 0;
  const char* p = std::strchr(text, '#');
  p = p ? p + 1 : text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  size_t left = std::strlen(p);
  if (left < 3) return 0;
  auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (!(isHex(p[0]) && isHex(p[1]) && isHex(p[2]))) {
    static const struct {
      const char* name;
      DWORD value;
    } kNames[] = {{"black", 0xFF000000u}, {"white", 0xFFFFFFFFu}, {"red", 0xFFFF0000u},
                  {"green", 0xFF00FF00u}, {"blue", 0xFF0000BBu},  {"pink", 0xFFFF00FFu},
                  {"gray", 0xFF808080u},  {"yellow", 0xFFFFFF00u}, {"cyan", 0xFF00FFFFu}};
    for (const auto& n : kNames) {
      if (std::strlen(n.name) == left && StartsNoCase(p, n.name)) return n.value;
    }
    return 0;  // "transparent" and every unknown name
  }
  if (left < 6) return 0;
  size_t hexLen = std::strcspn(p, " ");
  unsigned long long v = std::strtoull(p, nullptr, 16);
  DWORD color = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v);
  if (hexLen < 8) color |= 0xFF000000u;
  if (options && p[hexLen] == ' ') {
    const char* o = p + hexLen;
    while (*o) {
      if (*o == ' ' && o[1] == 'a') {
        char* end;
        unsigned long a = std::strtoul(o + 2, &end, 0);
        color = (color & 0x00FFFFFFu) | (static_cast<DWORD>(a & 0xFF) << 24);
        o = end;
      } else if (*o == ' ' && o[1] == 'l') {
        char* end;
        long pct = std::strtol(o + 2, &end, 0);
        pct = std::clamp(pct, -1000L, 1000L);
        color = ColorAdjustLightness(color, static_cast<int>(pct));
        o = end;
      } else if (*o == ' ' && o[1] == 'g') {
        color = ColorToGray(color);
        o += 2;
      } else {
        ++o;
      }
    }
  }
  return color;
}

BOOL ParseTimeOfDay(SYSTEMTIME* time, const char* text) {
  if (!time) return FALSE;
  time->wHour = time->wMinute = time->wSecond = time->wMilliseconds = 0;
  if (!text) return TRUE;
  std::string copy(text);
  StrTrimQuotes(copy.data());
  copy.resize(std::strlen(copy.c_str()));
  int colons = 0;
  for (char& c : copy)
    if (c == ':') {
      c = ' ';
      ++colons;
    }
  long v[4] = {0, 0, 0, 0};
  int want = colons > 2 ? 4 : 3;
  const char* p = copy.c_str();
  for (int i = 0; i < want; ++i) {
    char* end;
    long n = std::strtol(p, &end, 10);
    if (end == p) break;
    v[i] = n;
    p = end;
  }
  if (v[0] < 0 || v[0] >= 24 || v[1] < 0 || v[1] > 60 || v[2] < 0 || v[2] > 60 || v[3] < 0 || v[3] > 999)
    return FALSE;
  time->wHour = static_cast<WORD>(v[0]);
  time->wMinute = static_cast<WORD>(v[1]);
  time->wSecond = static_cast<WORD>(v[2]);
  time->wMilliseconds = static_cast<WORD>(v[3]);
  return TRUE;
}

int PercentValue(int a, int b) {
  if (b == 0) return 0;
  double r = b * (a / 100.0);
  if (r < 0) return 0;
  return r >= 2147483647.0 ? INT_MAX : static_cast<int>(r);
}

int ParseSizeOrPercent(const char* text, int total) {
  if (!text) return 0;
  int n = static_cast<int>(std::clamp(std::strtol(text, nullptr, 10), static_cast<long>(INT_MIN),
                                      static_cast<long>(INT_MAX)));
  return std::strchr(text, '%') ? PercentValue(n, total) : n;
}

int DayOfWeek(int month, int year, int day) {
  if (month < 3) {
    month += 12;
    year -= 1;
  }
  int y = year;
  int r = ((y % 100) / 4 + (26 * month - 54) / 10 + y / 400 + y % 100 + day - 2 * (y / 100) + 777) % 7;
  return r < 0 ? r + 7 : r;
}

// ---------------------------------------------------------------- formatting

BOOL FormatDuration(int seconds, char* buffer) {
  if (!buffer) return FALSE;
  if (seconds > 0) {
    int h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    char* w = buffer;
    size_t room = 32;
    auto add = [&](int value, const char* word) {
      if (!value) return;
      int n = std::snprintf(w, room, "%s%02d %s", w == buffer ? "" : " ", value, word);
      if (n > 0 && static_cast<size_t>(n) < room) {
        w += n;
        room -= static_cast<size_t>(n);
      }
    };
    add(h, "hr");
    add(m, "min");
    add(s, "seg");
  }
  return buffer[0] != '\0';
}

char* FormatFileTime(BOOL local, const FILETIME* time, char* buffer) {
  if (!buffer) return buffer;
  std::strcpy(buffer, "00/00/0000 00:00:00");
  if (!time) return buffer;
  // 1 January 1800 00:00 as a FILETIME.
  const DWORD kLow1800 = 0xD6534000u, kHigh1800 = 0x00DF1A8Cu;
  if (time->dwLowDateTime == 0 || time->dwHighDateTime == 0 || time->dwLowDateTime == kLow1800 ||
      time->dwHighDateTime == kHigh1800)
    return buffer;
  FILETIME ft = *time;
  if (local && !FileTimeToLocalFileTime(time, &ft)) return buffer;
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return buffer;
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, "%02u/%02u/%04u %02u:%02u:%02u", st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute,
                st.wSecond);
  StrCopyN(19, buffer, tmp);
  return buffer;
}

char* FormatNumberGrouped(double number, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  buffer[0] = '\0';
  char value[400];
  if (!std::isfinite(number) || std::snprintf(value, sizeof value, "%.3f", number) >= static_cast<int>(sizeof value))
    return buffer;
  NUMBERFMTA f{0, 1, 3, const_cast<char*>(","), const_cast<char*>("."), 1};
  int need = GetNumberFormatA(1033, 0, value, &f, nullptr, 0);
  if (need <= 0) return buffer;
  std::vector<char> out(static_cast<size_t>(need));
  GetNumberFormatA(1033, 0, value, &f, out.data(), need);
  StrCopyN(std::min(size - 1, static_cast<size_t>(need - 1)), buffer, out.data());
  return buffer;
}

char* FormatByteSize(char* buffer, LONGLONG size) { return StrFormatByteSize64A(size, buffer, 64); }

double SystemTimeDiff(const SYSTEMTIME* a, const SYSTEMTIME* b) {
  FILETIME fa, fb;
  if (!a || !b || !SystemTimeToFileTime(a, &fa) || !SystemTimeToFileTime(b, &fb)) return 0;
  ULONGLONG va = (static_cast<ULONGLONG>(fa.dwHighDateTime) << 32) | fa.dwLowDateTime;
  ULONGLONG vb = (static_cast<ULONGLONG>(fb.dwHighDateTime) << 32) | fb.dwLowDateTime;
  return static_cast<double>(va > vb ? va - vb : vb - va) / 10000.0;
}

FILETIME* FileTimeToLocalInPlace(FILETIME* time) {
  if (!time) return nullptr;
  FILETIME local;
  if (!FileTimeToLocalFileTime(time, &local)) return nullptr;
  *time = local;
  return time;
}

// ---------------------------------------------------------------- numbers

int PercentOf(int a, int b) {
  if (a == 0 || b == 0) return 0;
  double r = static_cast<double>(a) * 100.0 / b;
  if (r < 0) return 0;
  return r >= 2147483647.0 ? INT_MAX : static_cast<int>(r);
}

int ReduceByPercent(int value, int percent) {
  long long v = value < 0 ? -static_cast<long long>(value) : value;
  long long cut = static_cast<long long>((static_cast<double>(v) / 100.0) * percent);
  long long r = v - cut;
  return static_cast<int>(std::clamp(r, static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX)));
}

int PercentBetween(int value, int low, int high) {
  if (high == low) return 0;
  double r = (static_cast<double>(value) - low) / (static_cast<double>(high) - low) * 100.0;
  return static_cast<int>(std::clamp(r, 0.0, 100.0));
}

double PercentToDecibels(double percent) {
  if (!(percent > 0)) return 100;
  double db = 20 * std::log10(percent / 100);
  return db > 100 ? 100 : db;
}

double DecibelsToPercent(double decibels) {
  double p = std::pow(10.0, decibels / 20) * 100;
  return p < 0 ? 0 : p;
}

double RatioToDecibels(DWORD a, DWORD b) {
  if (a == 0) return -90;
  return 20 * std::log10(static_cast<double>(a) / b);
}

double DecibelsToSample(double decibels) { return std::pow(10.0, decibels / 20) * 32767; }

DWORD NextPowerOfTwo(DWORD n) {
  if (n == 0 || n > 0x80000000u) return 0;
  DWORD p = 1;
  while (p < n) p <<= 1;
  return p;
}

double RoundHalfAway(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;  // beyond 2^52 (or NaN): unchanged
  return std::round(x);
}

BOOL IsBitSet(int n, DWORD value) {
  if (n < 0 || n > 31) return FALSE;
  return (value >> n) & 1u;
}

DWORD SetBit(int n, DWORD* value, BOOL on) {
  if (!value) return 0;
  if (n >= 0 && n <= 31) {
    if (on) *value |= 1u << n;
    else *value &= ~(1u << n);
  }
  return *value;
}

// ---------------------------------------------------------------- predicates

BOOL IsEmptyString(const char* text) { return !text || !*text; }

BOOL IsValidHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

BOOL IsValidSocket(uintptr_t socket) { return socket != 0 && socket != static_cast<uintptr_t>(-1); }

BOOL IsValidPointerNonNull(const void* pointer) {
  if (!pointer) return FALSE;
  return QORIsValidPointer(pointer, 1);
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
  if (cb) {
    if (!ca) return FALSE;
    return std::strtol(ca + 1, nullptr, 10) == std::strtol(cb + 1, nullptr, 10);
  }
  return TRUE;
}
