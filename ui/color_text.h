// Colour values of the container's painters (32-bit ARGB: alpha in the top
// byte, then red, green, blue) and the wide-text helpers they share.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>

// "#" optional; "transparent" (any case) is 0; otherwise hexadecimal up to
// the first other character: more than six digits keep their alpha byte,
// six or fewer are opaque (0xFF000000 | low 24 bits). "#fff" is 0xFF000FFF.
DWORD ParseColorW(const WCHAR* text);
// Red, green and blue each times alpha / 255 (rounded down); alpha on top.
DWORD PremultiplyAlpha(DWORD color, BYTE alpha);
// Hue, saturation and lightness in 0..1 of the colour's red, green and blue.
void ColorToHSL(DWORD argb, double* hue, double* saturation, double* lightness);
// One channel of the HSL to RGB conversion.
double HueToRGBComponent(double p, double q, double t);
// The GDI colour (0x00BBGGRR) of an ARGB colour.
inline COLORREF ColorToColorRef(DWORD argb) {
  return ((argb >> 16) & 0xFF) | (argb & 0xFF00) | ((argb & 0xFF) << 16);
}
// A solid pen of that width and colour; a null pen when either is 0.
HPEN CreatePenFromColor(DWORD argb, int width);
// The DC's background or text colour; a colour of 0 leaves the DC as it is.
void SetBkColorFromARGB(DWORD argb, HDC dc);
void SetTextColorFromARGB(DWORD argb, HDC dc);

// ---- wide text ----
bool IsEmptyStringW(const WCHAR* text);
// The first place of the pattern in the text, characters compared upper-cased.
const WCHAR* FindStringNoCaseW(const WCHAR* text, const WCHAR* pattern);
// Without matchCase only ASCII letters are folded.
bool CharEqualOptionalCase(WCHAR a, WCHAR b, bool matchCase);
// Copies min(length + 1, count) characters and a terminator at that index:
// destination holds count + 1 characters. A null source empties it.
void CopyStringBoundedW(WCHAR* destination, const WCHAR* source, size_t count);
// Into a 512-character destination; a source of 512 characters or more is
// cut at its 512th character (which becomes the terminator) and answers
// 0x8007007A, else 0.
HRESULT CopyStringW512(const WCHAR* source, WCHAR* destination);
// Moves the text behind the prefix; the buffer must hold both.
void PrependStringW(const WCHAR* prefix, WCHAR* text);
// The n-th "." of the text; null for n <= 0 or fewer dots.
const char* FindNthDot(const char* text, int n);
