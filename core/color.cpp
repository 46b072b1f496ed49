// Colour texts and colour arithmetic.
#include "core/color.h"

#include "core/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Case-insensitive prefix test of needle at text.
bool StartsNoCase(const char* text, const char* needle) {
  // If the text is shorter than the needle, its terminator fails the comparison, so nothing past
  // it is read.
  for (; *needle; ++needle, ++text)
    if (AsciiUpper(*text) != AsciiUpper(*needle)) return false;
  return true;
}

DWORD ClampToByte(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  // Adding a half rounds to the nearest value; 255 itself still truncates to 255.
  return static_cast<DWORD>(v + 0.5);
}

double HueToChannel(double p, double q, double t) {
  // Hue is measured in whole turns. Callers shift it by at most a third, so one wrap in either
  // direction is enough.
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 1.0 / 2) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

}  // namespace

DWORD ColorToGray(DWORD color) {
  DWORD b0 = color & 0xFF, b1 = (color >> 8) & 0xFF, b2 = (color >> 16) & 0xFF;
  // The weights add up to 100, so the result stays within 0..255. The multiplication below copies
  // it into the three low bytes, and the top byte is kept.
  DWORD g = (b0 * 30 + b1 * 59 + b2 * 11) / 100;
  return (color & 0xFF000000u) | (g * 0x010101u);
}

DWORD ColorAdjustLightness(DWORD argb, int percent) {
  double r = ((argb >> 16) & 0xFF) / 255.0, g = ((argb >> 8) & 0xFF) / 255.0, b = (argb & 0xFF) / 255.0;
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double h = 0, s = 0, l = (mx + mn) / 2;
  // With equal channels hue and saturation stay 0, which also avoids dividing by zero.
  if (mx != mn) {
    double d = mx - mn;
    s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    // Adding 6 keeps the hue from going negative when blue exceeds green.
    if (mx == r) h = (g - b) / d + (g < b ? 6 : 0);
    else if (mx == g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h /= 6;
  }
  // The percentage is added to the lightness, not multiplied: pure red has 0.5, so 20 makes it 0.7
  // and 0xFFFF0000 becomes 0xFFFF6666.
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
  // Anything before the first '#' is skipped; without one, parsing starts at the beginning.
  p = p ? p + 1 : text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  size_t left = std::strlen(p);
  if (left < 3) return 0;
  auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // Three leading hex digits mean a number. None of the names below starts that way, so the two
  // forms cannot be confused.
  if (!(isHex(p[0]) && isHex(p[1]) && isHex(p[2]))) {
    static const struct {
      const char* name;
      DWORD value;
    } kNames[] = {{"black", 0xFF000000u}, {"white", 0xFFFFFFFFu}, {"red", 0xFFFF0000u},
                  {"green", 0xFF00FF00u}, {"blue", 0xFF0000BBu},  {"pink", 0xFFFF00FFu},
                  {"gray", 0xFF808080u},  {"yellow", 0xFFFFFF00u}, {"cyan", 0xFF00FFFFu}};
    for (const auto& n : kNames) {
      // The length test turns the prefix match into a whole-word match, so a name followed by
      // options is not recognised.
      if (std::strlen(n.name) == left && StartsNoCase(p, n.name)) return n.value;
    }
    return 0;  // "transparent" and every unknown name
  }
  if (left < 6) return 0;
  size_t hexLen = std::strcspn(p, " ");
  unsigned long long v = std::strtoull(p, nullptr, 16);
  DWORD color = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v);
  // Fewer than 8 characters before the first space means no alpha was given, so the colour becomes
  // opaque: "#FF8000" gives 0xFFFF8000.
  if (hexLen < 8) color |= 0xFF000000u;
  if (options && p[hexLen] == ' ') {
    const char* o = p + hexLen;
    // Options apply from left to right, each to the result so far: " a" replaces the alpha, " l"
    // shifts the lightness and " g" turns the colour gray.
    while (*o) {
      if (*o == ' ' && o[1] == 'a') {
        char* end;
        // Base 0 accepts decimal, 0x and octal forms. With no number the value is 0 and end is o +
        // 2, so the scan still moves forward.
        unsigned long a = std::strtoul(o + 2, &end, 0);
        color = (color & 0x00FFFFFFu) | (static_cast<DWORD>(a & 0xFF) << 24);
        o = end;
      } else if (*o == ' ' && o[1] == 'l') {
        char* end;
        long pct = std::strtol(o + 2, &end, 0);
        // Keeps the value in int range for the cast; beyond 100 either way the lightness is at its
        // limit anyway.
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
