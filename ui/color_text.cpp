// Colour values and wide-text helpers.
#include "ui/color_text.h"

#include "core/color.h"

#include <algorithm>
#include <cstring>

namespace {

// The terminator gives -1 like any other non-digit, which ends the reading loop of ParseColorW.
int HexDigitValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 0xF7 is the division sign, not a letter, and 0xFF has its capital outside Latin-1, so both stay
// as they are.
WCHAR UpperW(WCHAR c) {
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 32);
  // Latin-1 letters (the code page of the texts these helpers compare).
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<WCHAR>(c - 32);
  return c;
}

size_t LengthW(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

DWORD ParseColorW(const WCHAR* text) {
  if (!text) return 0;
  if (*text == u'#') ++text;
  static const char kTransparent[] = "transparent";
  size_t i = 0;
  while (kTransparent[i] && UpperW(text[i]) == UpperW(static_cast<WCHAR>(kTransparent[i]))) ++i;
  // Both texts must end together; a word that merely begins like "transparent" goes on to the
  // hexadecimal reading.
  if (!kTransparent[i] && !text[i]) return 0;
  // Reading stops at the first character that is not a hexadecimal digit;
  // only the last eight digits can count (the value is 32 bits).
  DWORD v = 0;
  for (const WCHAR* p = text; HexDigitValue(*p) >= 0; ++p) v = (v << 4) | static_cast<DWORD>(HexDigitValue(*p));
  // Eight digits bring their own alpha, "#80FF0000" being 0x80FF0000, while "#FF0000" is made
  // opaque as 0xFFFF0000.
  if (LengthW(text) > 6) return v;
  return 0xFF000000u | (v & 0x00FFFFFFu);
}

// The alpha byte of the colour itself is ignored. With alpha 128 a channel of 200 becomes 25600 /
// 255, rounded down to 100.
DWORD PremultiplyAlpha(DWORD color, BYTE alpha) {
  const DWORD a = alpha;
  const DWORD r = ((color >> 16) & 0xFF) * a / 255, g = ((color >> 8) & 0xFF) * a / 255, b = (color & 0xFF) * a / 255;
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Any output pointer may be null and is then skipped.
void ColorToHSL(DWORD argb, double* hue, double* saturation, double* lightness) {
  const double r = ((argb >> 16) & 0xFF) / 255.0, g = ((argb >> 8) & 0xFF) / 255.0, b = (argb & 0xFF) / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double h = 0, s = 0;
  const double l = (mx + mn) / 2;
  // Greys keep hue and saturation 0; their zero difference would otherwise be a divisor below.
  if (mx != mn) {
    const double d = mx - mn;
    s = l < 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
    if (r == mx) h = (g - b) / d;
    else if (g == mx) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    // The hue is in sixths of the circle until here: pure blue gives 4 / 6. Magenta gives -1 / 6,
    // which the next step turns into 5 / 6.
    h /= 6;
    if (h < 0) h += 1;
  }
  if (hue) *hue = h;
  if (saturation) *saturation = s;
  if (lightness) *lightness = l;
}

// One correction each way is enough for a hue moved by a third, since t then lies within -1..2.
// The four returns are the rising, high, falling and low parts of the channel's curve.
double HueToRGBComponent(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (6 * t < 1) return p + (q - p) * 6 * t;
  if (2 * t < 1) return q;
  if (3 * t < 2) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

// The caller owns the pen in both cases. A null pen can be selected like any other and draws no
// line.
HPEN CreatePenFromColor(DWORD argb, int width) {
  if (width != 0 && argb != 0) return CreatePen(static_cast<int>(PS_SOLID), width, ColorToColorRef(argb));
  return CreatePen(static_cast<int>(PS_NULL), 0, 0);
}

void SetBkColorFromARGB(DWORD argb, HDC dc) {
  // 0 is also what ParseColorW answers for "transparent" and for a null text.
  if (argb != 0) SetBkColor(dc, ColorToColorRef(argb));
}

void SetTextColorFromARGB(DWORD argb, HDC dc) {
  if (argb != 0) SetTextColor(dc, ColorToColorRef(argb));
}

bool IsEmptyStringW(const WCHAR* text) { return !text || !*text; }

const WCHAR* FindStringNoCaseW(const WCHAR* text, const WCHAR* pattern) {
  if (!text || !pattern) return nullptr;
  for (const WCHAR* start = text;; ++start) {
    size_t i = 0;
    while (pattern[i] && start[i] && UpperW(start[i]) == UpperW(pattern[i])) ++i;
    // Tested before the end of the text, so an empty pattern is found at the start even of an
    // empty text.
    if (!pattern[i]) return start;
    if (!*start) return nullptr;
  }
}

bool CharEqualOptionalCase(WCHAR a, WCHAR b, bool matchCase) {
  if (!matchCase) {
    if (a >= u'a' && a <= u'z') a = static_cast<WCHAR>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<WCHAR>(b - 32);
  }
  return a == b;
}

void CopyStringBoundedW(WCHAR* destination, const WCHAR* source, size_t count) {
  if (!destination) return;
  if (!source) {
    std::memset(destination, 0, (count + 1) * sizeof(WCHAR));
    return;
  }
  // The length includes the terminator. "ab" with count 5 copies three characters and writes
  // another 0 at index 3; with count 2 it copies "ab" and ends it at index 2.
  const size_t n = std::min(LengthW(source) + 1, count);
  std::memcpy(destination, source, n * sizeof(WCHAR));
  destination[n] = 0;
}

HRESULT CopyStringW512(const WCHAR* source, WCHAR* destination) {
  if (!destination) return 0;
  if (!source) {
    destination[0] = 0;
    return 0;
  }
  size_t i = 0;
  for (; i < 512 && source[i]; ++i) destination[i] = source[i];
  if (i == 512) {  // no room left for the terminator
    destination[511] = 0;
    return static_cast<HRESULT>(0x8007007A);
  }
  destination[i] = 0;
  return 0;
}

void PrependStringW(const WCHAR* prefix, WCHAR* text) {
  if (!prefix || !text) return;
  const size_t p = LengthW(prefix), t = LengthW(text);
  // The text moves first, terminator included, before the prefix overwrites its start; memmove
  // because the two ranges can overlap.
  std::memmove(text + p, text, (t + 1) * sizeof(WCHAR));
  std::memcpy(text, prefix, p * sizeof(WCHAR));
}

const char* FindNthDot(const char* text, int n) {
  if (!text || n <= 0) return nullptr;
  // n counts down only on dots: in "a.b.c" with n = 2 the answer points at ".c".
  for (const char* p = text; *p; ++p)
    if (*p == '.' && --n == 0) return p;
  return nullptr;
}
