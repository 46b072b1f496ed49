// Typed readers of definition stores.
#include "startup/textview.h"
#include "startup/defaccess.h"

#include "core/color.h"
#include "core/log.h"
#include "core/proplist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <plat/crt.h>

namespace {

using qorhs::startup_text::IsBlank;
// Finds a text value in a definition store and converts it to the type each reader offers. All
// readers go through one lookup, which keeps a missing key (null) apart from a key without a value
// (an empty text). Defaults apply only to missing keys; text that cannot be converted gives the
// converter's result instead, such as 0. Color, rectangle, point, alpha and frame rate readers
// work on a copy cut to 259 characters, the others on the stored text itself.
const char* Lookup(const char* key, const char* section, LLListHolder* store) {
  if (!store || !key) return nullptr;
  LONG found = 0;
  void* v = PropListGetValue(store, section && *section ? section : nullptr, key, nullptr, &found);
  if (!found) return nullptr;
  return v ? static_cast<const char*>(v) : "";
}

}  // namespace

BOOL DefGetString(const char* key, const char* section, LLListHolder* store, char* out, size_t length,
                  const char* defaultValue) {
  const char* v = Lookup(key, section, store);
  // Without an output buffer the call only tests whether the key exists.
  if (!out || !length) return v != nullptr;
  const char* src = v ? v : (defaultValue ? defaultValue : "");
  size_t n = std::strlen(src);
  if (n > length - 1) n = length - 1;
  // memmove allows out to overlap the source text.
  std::memmove(out, src, n);
  out[n] = 0;
  return v != nullptr;
}

BOOL DefGetBoolean(const char* key, const char* section, LLListHolder* store, BOOL defaultValue) {
  const char* v = Lookup(key, section, store);
  if (!v) return defaultValue;
  // Any other text, "1" and the empty one included, is FALSE and does not fall back to the
  // default.
  return (_stricmp(v, "YES") == 0 || _stricmp(v, "TRUE") == 0) ? TRUE : FALSE;
}

LONG DefParseNumber(const char* text) {
  if (!text) return 0;
  while (IsBlank(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // A dot anywhere in the rest of the text selects the floating-point path. The result is cut
  // toward zero: "-2.9" gives -2.
  if (std::strchr(text, '.')) {
    double d = std::strtod(text, nullptr);
    if (negative) d = -d;
    if (!(d == d)) return 0;  // not a number
    // Limits are applied before the cast, because converting a double outside the range of LONG is
    // undefined.
    if (d >= 2147483647.0) return 0x7FFFFFFF;
    if (d <= -2147483648.0) return static_cast<LONG>(0x80000000u);
    return static_cast<LONG>(d);
  }
  int base = 10;
  if ((text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))) {
    text += 2;
    base = 16;
  } else if (text[0] == 'x' || text[0] == 'X') {
    text += 1;
    base = 16;
  } else if (text[0] == '0') {
    // A leading zero means octal, so "010" is 8, while "08" stops at the 8 and gives 0.
    base = 8;
  }
  unsigned long long v = 0;
  for (const char* p = text; *p; ++p) {
    int digit;
    char c = *p;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    if (digit >= base) break;
    // Keeps the low 32 bits, so integers wrap where the dotted form is limited: "4294967297" gives
    // 1 and "0xFFFFFFFF" gives -1.
    v = (v * static_cast<unsigned>(base) + static_cast<unsigned>(digit)) & 0xFFFFFFFFull;
  }
  uint32_t u = static_cast<uint32_t>(v);
  // Negated as unsigned, where wrapping is defined; signed negation of the lowest value would
  // overflow.
  if (negative) u = 0u - u;
  return static_cast<LONG>(u);
}

LONG DefGetNumber(const char* key, const char* section, LLListHolder* store, LONG defaultValue) {
  const char* v = Lookup(key, section, store);
  return v ? DefParseNumber(v) : defaultValue;
}

BOOL DefReadLogMaxSize(LLListHolder* store) {
  const char* v = Lookup("max size", "log", store);
  // Without the key the current log limit stays as it is.
  if (!v) return FALSE;
  while (IsBlank(*v)) ++v;
  long long n = std::strtoll(v, nullptr, 10);
  LogSetSizeLimit(static_cast<DWORD>(n));
  return TRUE;
}

namespace {

// The value cut to the 260-character work buffer of the typed readers.
const char* LookupCut(const char* key, const char* section, LLListHolder* store, char (&buffer)[260]) {
  const char* v = Lookup(key, section, store);
  if (!v) return nullptr;
  // Returns the caller's buffer, so the result lives only as long as that array.
  std::snprintf(buffer, sizeof buffer, "%s", v);
  return buffer;
}

// Reads up to n comma-separated decimal integers; missing ones are 0.
void ParseIntegers(const char* text, LONG* out, int n) {
  // Zeros first, so a list that ends early leaves the rest at 0: "10,,30" read as four numbers
  // gives 10, 0, 30, 0.
  for (int i = 0; i < n; ++i) out[i] = 0;
  if (!text) return;
  const char* p = text;
  for (int i = 0; i < n; ++i) {
    while (IsBlank(*p)) ++p;
    long v = std::strtol(p, nullptr, 10);
    // Where long is wider than 32 bits, values outside the range of LONG are held at its limits.
    out[i] = v > 0x7FFFFFFFL ? 0x7FFFFFFF : v < -0x7FFFFFFFL - 1 ? static_cast<LONG>(0x80000000u) : static_cast<LONG>(v);
    const char* comma = std::strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
}

}  // namespace

RECT ParseRectText(const char* text) {
  LONG v[4];
  // The four numbers are taken as left, top, right, bottom; their order is not checked.
  ParseIntegers(text, v, 4);
  return RECT{v[0], v[1], v[2], v[3]};
}

POINT ParsePointText(const char* text) {
  LONG v[2];
  ParseIntegers(text, v, 2);
  return POINT{v[0], v[1]};
}

BOOL DefGetColor(const char* key, const char* section, LLListHolder* store, DWORD* out, DWORD defaultValue,
                 BOOL modifiers) {
  char buffer[260];
  const char* v = LookupCut(key, section, store, buffer);
  if (out) *out = v ? ParseColor(v, modifiers) : defaultValue;
  return v != nullptr;
}

BOOL DefGetRect(const char* key, const char* section, LLListHolder* store, RECT* out, const RECT* defaultValue) {
  char buffer[260];
  const char* v = LookupCut(key, section, store, buffer);
  if (out) {
    // When the key is missing and no default is given, *out keeps what the caller had in it.
    // DefGetPoint does the same.
    if (v)
      *out = ParseRectText(v);
    else if (defaultValue)
      *out = *defaultValue;
  }
  return v != nullptr;
}

BOOL DefGetPoint(const char* key, const char* section, LLListHolder* store, POINT* out, const POINT* defaultValue) {
  char buffer[260];
  const char* v = LookupCut(key, section, store, buffer);
  if (out) {
    if (v)
      *out = ParsePointText(v);
    else if (defaultValue)
      *out = *defaultValue;
  }
  return v != nullptr;
}

BOOL DefGetAlphaPercent(const char* key, const char* section, LLListHolder* store, LONG* out, LONG defaultValue) {
  char buffer[260];
  const char* v = LookupCut(key, section, store, buffer);
  if (out) {
    if (v) {
      // Scales a percentage to an alpha value, cutting the fraction. The single-precision factor
      // lies just under 2.55, so 100 gives 254.99 and ends as 254, and 50 ends as 127.
      long percent = std::strtol(v, nullptr, 10);
      // 2.55 as the single-precision number it was written as.
      double alpha = static_cast<double>(percent) * static_cast<double>(2.55f);
      if (alpha > 2147483647.0) alpha = 2147483647.0;
      if (alpha < -2147483648.0) alpha = -2147483648.0;
      *out = static_cast<LONG>(alpha);
    } else {
      *out = defaultValue;
    }
  }
  return v != nullptr;
}

BOOL DefGetSplashFrameRate(LLListHolder* store, double* out, double defaultValue) {
  char buffer[260];
  const char* v = LookupCut("splash.frames/s", "#class", store, buffer);
  // Text that does not start with a number gives 0.0 rather than the default, so a caller that
  // divides by the rate must check it.
  if (out) *out = v ? std::strtod(v, nullptr) : defaultValue;
  return v != nullptr;
}
