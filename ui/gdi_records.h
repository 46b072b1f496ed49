// GDI resource helpers of the container's painters (bitmap headers, brushes
// and regions from colours and pictures), the byte buffer that readers of
// packed records use, skin state bits and the keyword lists of container
// options.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>

// Neither 0 nor -1.
bool IsUsableHandle(HANDLE handle);

// ---- bitmap headers ----
// A zero-filled BITMAPINFO (LocalAlloc; LocalFree it) describing the bitmap:
// bit count planes x bits rounded up to 1, 4, 8, 16, 24 or 32, BI_RGB, a
// colour table of 2^bits entries (and biClrUsed) for 1, 4 and 8 bits only,
// biSizeImage ((width x bits + 31) / 32) x 4 x height. Null for a handle that
// is not a bitmap.
BITMAPINFO* CreateBitmapInfoForBitmap(HBITMAP bitmap);
// The header CreateBitmapInfoForBitmap writes for a bitmap description;
// answers the colour table's entry count.
DWORD FillBitmapInfoHeader(const BITMAP& bm, BITMAPINFOHEADER* header);
// Colours in the table behind a header: a core header (size 12) 2^bits;
// otherwise biClrUsed, or 2^bits for 8 bits and fewer, else 0.
DWORD DIBColorCount(const BITMAPINFOHEADER* header);
// Bytes of the colour table (with the BI_BITFIELDS masks) behind a header.
DWORD DIBColorTableSize(const BITMAPINFOHEADER* header);
// A logical palette (version 0x300) of the 4-byte entries: red, green and
// blue from bytes 2, 1 and 0 of each, flags 0. Null for no entries or more
// than 65,535.
HPALETTE CreatePaletteFromEntries(UINT count, const DWORD* entries);
// A 32-bit BI_RGB DIB section stored bottom-up; *bits its pixels.
HBITMAP CreateDIB32(HDC dc, int width, int height, void** bits);

// ---- brushes and regions ----
// Colour 0: the null brush. A colour without alpha (0xFFFFFF or less), or a
// DC whose selected bitmap is not a 32-bit DIB section: a solid brush of the
// colour. Otherwise a 1 x 1 32-bit DIB pattern brush of the colour
// premultiplied by its alpha (a translucent fill).
HBRUSH CreateBrushFromColor(HDC dc, DWORD argb);
// The region of a 32-bit DIB section's pixels whose alpha is not 0, limited
// to the rectangle's size when one is given; null for other bitmaps.
HRGN CreateRegionFromBitmapRect(const RECT* rect, HBITMAP bitmap);

// ---- byte buffer ----
struct QORByteBuffer {
  const BYTE* data;
  size_t capacity;
  size_t cursor;
  DWORD user;
};
void ByteBufferInit(QORByteBuffer* buffer, DWORD user);
// Copies count bytes at the cursor and moves it on (1); 0, nothing copied and
// the cursor kept, when fewer bytes remain.
int ByteBufferRead(QORByteBuffer* buffer, size_t count, void* destination);

// ---- skin state word ----
// 0, 1 or 2 replace the low 16 bits; 0x10000000, 0x20000000 or 0x40000000
// are set (on) or cleared; any other value changes nothing.
void SkinSetStateBits(DWORD value, DWORD* state, bool on);

// ---- keyword lists and key names ----
// Words separated by blanks, commas, semicolons or "|", any case; unknown
// words add nothing. Relations: "callerfriend" 2, "parentfriend" 4,
// "notifyparent" 8. Options: "qor" 0x100000, "allowsrenavigation" 4,
// "usesplash" 8, "exclusive" 0x200000, "waitrender" 0x1000000, "scrollbar"
// 0x400, "root" 0x800, "top" 0x80000000.
DWORD ParseContainerRelationFlags(const char* text);
DWORD ParseContainerOptionFlags(const char* text);
// Non-empty, not starting with "-", no ".-" inside.
bool IsPlainKeyName(const char* text);
// No ".-" inside; a null text counts as true.
bool HasNoDotDash(const char* text);
// The text without a "url(" ... ")" wrapper ("url" in any case, blanks
// before "("), trimmed, then without surrounding quotes; in place.
char* StripCssUrl(char* text);
// In a "file#class" reference: cut at the last "\" when it lies after the
// "#", and remove every "#{...}" part; in place.
char* NormalizeSkinClassRef(char* text);
