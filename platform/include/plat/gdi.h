// GDI stand-in: graphics objects in one handle table, device-independent
// bitmaps, device bitmaps, regions and the image decoders of the skins.
//
// Bitmaps made for drawing are 32-bit premultiplied BGRA. A DIB section
// keeps the format it was made with (1, 4, 8, 24 or 32 bits with its colour
// table) and the row order its header asked for: top-down for a negative
// height, bottom-up (Windows' order) for a positive one; rows are padded to 4
// bytes. Regions are pixman regions. Handles are 32-bit table ids.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

QORHS_DECLARE_HANDLE(HBITMAP);
QORHS_DECLARE_HANDLE(HRGN);
QORHS_DECLARE_HANDLE(HPALETTE);
using HGDIOBJ = void*;

// Object types (GetObjectType).
#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_DC 3
#define OBJ_PAL 5
#define OBJ_FONT 6
#define OBJ_BITMAP 7
#define OBJ_REGION 8
#define OBJ_MEMDC 10

#define BI_RGB 0u
#define DIB_RGB_COLORS 0u
#define CBM_INIT 4u

// CopyImage and LoadImage.
#define IMAGE_BITMAP 0u
#define IMAGE_ICON 1u
#define IMAGE_CURSOR 2u
#define LR_CREATEDIBSECTION 0x2000u
#define LR_DEFAULTCOLOR 0u

// Region answers and combine modes.
#define RGN_ERROR 0
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3
#define RGN_AND 1
#define RGN_OR 2
#define RGN_XOR 3
#define RGN_DIFF 4
#define RGN_COPY 5
#define RDH_RECTANGLES 1u

#pragma pack(push, 1)
struct BITMAPFILEHEADER {
  WORD bfType;
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14, "BMP file header is 14 bytes");

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BMP information header is 40 bytes");

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

// The header followed by the colour table; callers allocate room for the
// entries they need behind it.
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  void* bmBits;  // the pixels of a DIB section; null for a device bitmap
};

struct DIBSECTION {
  BITMAP dsBm;
  BITMAPINFOHEADER dsBmih;
  DWORD dsBitfields[3];
  HANDLE dshSection;
  DWORD dsOffset;
};

struct RGNDATAHEADER {
  DWORD dwSize;
  DWORD iType;
  DWORD nCount;
  DWORD nRgnSize;
  RECT rcBound;
};
static_assert(sizeof(RGNDATAHEADER) == 32, "region data header is 32 bytes");
struct RGNDATA {
  RGNDATAHEADER rdh;
  char Buffer[1];
};

struct XFORM {
  FLOAT eM11, eM12, eM21, eM22, eDx, eDy;
};

// ---- objects ----

// OBJ_BITMAP, OBJ_REGION, OBJ_PAL, OBJ_MEMDC; 0 for a handle that is not a
// live graphics object.
DWORD GetObjectType(HGDIOBJ object);
// Deletes a bitmap, region or palette. Differs from Windows: a bitmap selected
// into a memory DC is deleted when the DC lets it go.
BOOL DeleteObject(HGDIOBJ object);
// BITMAP (size >= sizeof(BITMAP)) or DIBSECTION (a DIB section and size >=
// sizeof(DIBSECTION)); answers the bytes written, or the size needed when
// buffer is null; 0 for a handle that is not a bitmap.
int GetObjectA(HGDIOBJ object, int size, void* buffer);

// ---- stock objects ----

using COLORREF = DWORD;  // 0x00BBGGRR
#define RGB(r, g, b) \
  (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                         (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17
#define BS_SOLID 0u
#define BS_NULL 1u
#define BS_DIBPATTERNPT 6u
#define PS_SOLID 0u
#define PS_DOT 2u
#define PS_NULL 5u
#define FW_NORMAL 400
#define FW_BOLD 700
struct LOGBRUSH {
  UINT lbStyle;
  COLORREF lbColor;
  ULONG_PTR lbHatch;
};
struct LOGPEN {
  UINT lopnStyle;
  POINT lopnWidth;
  COLORREF lopnColor;
};
struct LOGFONTA {
  LONG lfHeight, lfWidth, lfEscapement, lfOrientation, lfWeight;
  BYTE lfItalic, lfUnderline, lfStrikeOut, lfCharSet, lfOutPrecision, lfClipPrecision, lfQuality, lfPitchAndFamily;
  char lfFaceName[32];
};
// The stock brushes, pens and fonts above; null for other numbers. They are
// never deleted: DeleteObject answers 1 and keeps them. GetObjectA fills
// LOGBRUSH, LOGPEN or LOGFONTA (DEFAULT_GUI_FONT is "Tahoma" 8 pt, -11
// pixels at 96 dots per inch; SYSTEM_FONT "System", 16 pixels, bold).
HGDIOBJ GetStockObject(int index);

// ---- device contexts ----

// A memory DC with a 1x1 bitmap selected. The screen DC (null) may be passed
// wherever a reference DC is asked for.
HDC CreateCompatibleDC(HDC reference);
BOOL DeleteDC(HDC dc);
#define HGDI_ERROR (reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(-1)))
// Selects a bitmap into a memory DC; answers the previous one, HGDI_ERROR for
// a bitmap selected into another DC, null for a handle that is not a bitmap.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// The bitmap (OBJ_BITMAP) or font (OBJ_FONT) selected into a memory DC; null
// for other DCs and kinds.
HGDIOBJ GetCurrentObject(HDC dc, UINT type);
// A window's DC draws into its top-level window's surface, like a paint DC:
// GetDC at its client origin, limited to its client area, GetWindowDC at its
// window origin, limited to its window rectangle; both within its ancestors'
// client areas and less its visible child windows. ReleaseDC shows what was
// drawn and frees the DC. A null window, a hidden one or one without a
// surface gets the screen DC (one shared handle that draws nowhere and that
// ReleaseDC leaves alone).
HDC GetDC(HWND hwnd);
HDC GetWindowDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);
// LOGPIXELSX/Y 96, BITSPIXEL 32, PLANES 1, HORZRES and VERTRES the primary
// monitor's width and height (SM_CXSCREEN, SM_CYSCREEN).
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define LOGPIXELSX 88
#define LOGPIXELSY 90
int GetDeviceCaps(HDC dc, int index);

// ---- bitmaps ----

// A DIB section of 1, 4, 8, 24 or 32 bits (BI_RGB, colour table from the
// header for 8 bits and less) with zeroed pixels; *bits receives the pixel
// memory. Null (ERROR_INVALID_PARAMETER) for other formats, a zero width or
// height, or more than 256 MiB of pixels.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
// A 32-bit top-down bitmap (never monochrome, unlike Windows).
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// A 32-bit device bitmap of the header's size; with CBM_INIT its pixels are
// converted from the 1- to 32-bit source rows (colour table for 8 bits and
// less), opaque.
HBITMAP CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                       const BITMAPINFO* info, UINT usage);
// With bits null and biBitCount 0: fills the header with the bitmap's format
// (and its colour table for 8 bits and less). Otherwise copies up to lines
// rows from the row start (counted from the bottom, as on Windows) into bits
// in the format the header asks: the bitmap's own format for 8 bits and less
// (colour table included), else 24 or 32 bits, in the row order of the
// header's height sign. Answers the rows copied, 0 on failure.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage);
// IMAGE_BITMAP: a new bitmap with the source's pixels (a DIB section of the
// same format with LR_CREATEDIBSECTION, else a 32-bit device bitmap), scaled
// to cx by cy (nearest pixel) when they are not 0. IMAGE_ICON, IMAGE_CURSOR: a
// new icon with copies of both bitmaps.
HANDLE CopyImage(HANDLE image, UINT type, int cx, int cy, UINT flags);
// Palettes are accepted and change nothing.
HPALETTE CreateHalftonePalette(HDC dc);
struct PALETTEENTRY {
  BYTE peRed, peGreen, peBlue, peFlags;
};
struct LOGPALETTE {
  WORD palVersion;  // 0x300
  WORD palNumEntries;
  PALETTEENTRY palPalEntry[1];  // palNumEntries entries
};
// A logical palette holding the entries (1 to 65,535 of them; version
// 0x300); null with ERROR_INVALID_PARAMETER otherwise. Drawing does not use
// it.
HPALETTE CreatePalette(const LOGPALETTE* palette);
// Copies up to count entries from start; answers how many (the entry count
// when entries is null), 0 for a handle that is no palette.
UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries);

// ---- icons and cursors ----

struct ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  HBITMAP hbmColor;
};
// Icons and cursors made here live in the graphics object table: a 32-bit
// colour DIB section (alpha taken from the AND mask when the image has
// none) and a mask bitmap.
HICON CreateIconIndirect(const ICONINFO* info);
// An icon from one image of an icon file or resource: a BITMAPINFOHEADER
// image (height twice the icon's, colour rows then the AND mask) of 1 to 32
// bits, or a PNG. cx and cy 0 take the image's own size; a differing size is
// scaled. Null for data that does not hold a whole image.
HICON CreateIconFromResourceEx(const BYTE* data, DWORD size, BOOL icon, DWORD version, int cx, int cy,
                               UINT flags);
// New copies of the two bitmaps (the caller deletes them).
BOOL GetIconInfo(HICON icon, ICONINFO* info);
// Destroys an icon or cursor of the graphics object table.
BOOL DestroyCursor(HICON cursor);
// 1 when the handle is an icon or cursor of the graphics object table.
BOOL IsGdiIcon(HICON icon);
// System cursors (instance null): one shared 32x32 cursor per id, made on
// first use; DestroyCursor refuses them. Null for other ids or instances.
// The display shows each as the closest shape it has (plat/display.h).
#define IDC_ARROW (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32512)))
#define IDC_IBEAM (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32513)))
#define IDC_WAIT (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32514)))
#define IDC_CROSS (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32515)))
#define IDC_UPARROW (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32516)))
#define IDC_SIZENWSE (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32642)))
#define IDC_SIZENESW (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32643)))
#define IDC_SIZEWE (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32644)))
#define IDC_SIZENS (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32645)))
#define IDC_SIZEALL (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32646)))
#define IDC_NO (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32648)))
#define IDC_HAND (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32649)))
#define IDC_APPSTARTING (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32650)))
#define IDC_HELP (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(32651)))
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);

#define SHGFI_ICON 0x000000100u
#define SHGFI_SMALLICON 0x000000001u
#define SHGFI_USEFILEATTRIBUTES 0x000000010u
struct SHFILEINFOA {
  HICON hIcon;
  int iIcon;
  DWORD dwAttributes;
  char szDisplayName[MAX_PATH];
  char szTypeName[80];
};
// With SHGFI_ICON and SHGFI_USEFILEATTRIBUTES: a new generic document icon
// (16x16 with SHGFI_SMALLICON, else 32x32) that the caller destroys with
// DestroyCursor; the file is not looked at. Other requests answer 0.
DWORD_PTR SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags);

// ---- regions ----

HRGN CreateRectRgn(int left, int top, int right, int bottom);
// Rectangles of the RGNDATA layout (count bounded by the block's size and by
// 1,000,000); null for a wrong header, a count that does not fit or a
// transform (not supported).
HRGN ExtCreateRegion(const XFORM* transform, DWORD size, const RGNDATA* data);
// Writes the region's data when size is enough; answers the size needed (0
// for a handle that is not a region).
DWORD GetRegionData(HRGN region, DWORD size, RGNDATA* data);
int CombineRgn(HRGN destination, HRGN source1, HRGN source2, int mode);
int GetRgnBox(HRGN region, RECT* box);
BOOL PtInRegion(HRGN region, int x, int y);
BOOL EqualRgn(HRGN a, HRGN b);
int OffsetRgn(HRGN region, int x, int y);
// The window region, in window coordinates (from the window rectangle's top
// left): the window shows, paints and takes the mouse only inside it. On
// success the window owns the region and the handle is deleted; null
// removes the region; redraw repaints the window. The region stays as set
// when the window changes size. 0 on failure.
int SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw);
// Copies the window region into an existing region: its kind, or RGN_ERROR
// when the window has no region.
int GetWindowRgn(HWND hwnd, HRGN region);

// ---- image decoders (files held in memory) ----

// A PNG of any colour type as a 32-bit top-down DIB section with colours
// premultiplied by alpha; *hasAlpha (may be null) tells whether a pixel is not
// opaque. Null for data that is not a whole PNG or a picture over 16384
// pixels a side.
HBITMAP DecodePNGToBitmap(const BYTE* data, DWORD size, BOOL* hasAlpha);
// A BMP file (BITMAPFILEHEADER, BITMAPINFOHEADER of 40 bytes or more, colour
// table and BI_RGB rows of 1 to 32 bits) as a 32-bit device bitmap; null for
// anything else or sizes that do not fit the buffer.
HBITMAP LoadBMPFromBuffer(const BYTE* data, DWORD size);
// From an icon file held in memory: the entry whose width equals the asked
// size (0: the first entry), preferring a 32-bit one; null when there is none.
HICON DecodeIconResource(const BYTE* data, DWORD size, int width);
// A JPEG (baseline or progressive, libjpeg-turbo) as an opaque 32-bit
// top-down DIB section; null for damaged or cut data or a picture over
// 16384 pixels a side.
HBITMAP DecodeJPEGToBitmap(const BYTE* data, DWORD size);
// The first picture of a GIF (giflib) at its own size as a 32-bit top-down
// DIB section, its transparent colour (from the graphics control extension
// before it) clear; *hasAlpha (may be null) tells whether it has one in use.
// Null for damaged data or a picture over 16384 pixels a side.
HBITMAP DecodeGIFToBitmap(const BYTE* data, DWORD size, BOOL* hasAlpha);
// The whole rectangle of a 32-bit DIB section minus each pixel whose alpha is 0,
// rows counted from the top of the picture; null for other bitmaps.
HRGN CreateRegionFromBitmap(HBITMAP bitmap);

// ---- drawing (memory DCs) ----
//
// Drawing lands in the bitmap selected into a memory DC; the screen DC and
// window DCs accept the calls and draw nothing (the window manager is
// headless). Coordinates are logical: device = logical + viewport origin.
// Clip regions are in device coordinates.

#define SRCCOPY 0x00CC0020u
#define BLACKNESS 0x00000042u
#define WHITENESS 0x00FF0062u
#define PATCOPY 0x00F00021u
#define PATINVERT 0x005A0049u
#define DSTINVERT 0x00550009u
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4
#define AC_SRC_OVER 0x00
#define AC_SRC_ALPHA 0x01

struct BLENDFUNCTION {
  BYTE BlendOp;
  BYTE BlendFlags;
  BYTE SourceConstantAlpha;
  BYTE AlphaFormat;
};

// Copies a rectangle of the source DC's bitmap. SRCCOPY copies the 32 bits of
// a 32-bit source as they are (alpha included, as Windows does); sources of
// fewer bits arrive opaque. BLACKNESS and WHITENESS fill opaque. Parts outside
// the source bitmap leave the destination as it was. Other operations fail.
BOOL BitBlt(HDC dc, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop);
// Fills the rectangle (a negative width or height extends it left or up)
// from the DC's selected brush (SelectObject; WHITE_BRUSH at first):
// PATCOPY paints the brush (a pattern brush source-over), PATINVERT XORs its
// colour into the pixels, DSTINVERT inverts them, BLACKNESS and WHITENESS
// fill; pixels stay opaque. Other operations: ERROR_INVALID_PARAMETER.
BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop);
// SRCCOPY scaled: nearest pixel for BLACKONWHITE, WHITEONBLACK and
// COLORONCOLOR (the default), bilinear for HALFTONE. Negative sizes (mirror
// images) and source rectangles outside the source bitmap fail.
BOOL StretchBlt(HDC dc, int x, int y, int width, int height, HDC source, int sx, int sy, int swidth, int sheight,
                DWORD rop);
int SetStretchBltMode(HDC dc, int mode);
int GetStretchBltMode(HDC dc);
// Source over destination with a constant alpha ca:
// dst = src * ca / 255 + dst * (1 - srcA * ca / 255^2), premultiplied;
// without AC_SRC_ALPHA the source counts as opaque. The source rectangle
// must lie inside the source bitmap and both sizes be positive.
BOOL AlphaBlend(HDC dc, int x, int y, int width, int height, HDC source, int sx, int sy, int swidth, int sheight,
                BLENDFUNCTION blend);

// Solid brushes (deleted with DeleteObject); FillRect writes opaque pixels.
HBRUSH CreateSolidBrush(COLORREF color);
// A pattern brush from a packed DIB (BITMAPINFOHEADER then the rows) of 32
// bits BI_RGB, at most 256 pixels a side; the pixels count as premultiplied
// BGRA, so FillRect lays the tiles over the destination (source over): a 1x1
// pattern with alpha below 255 is a translucent fill. Null
// (ERROR_INVALID_PARAMETER) for other formats. Differs from Windows, which
// also takes patterns of fewer bits and copies them without blending.
HBRUSH CreateDIBPatternBrushPt(const void* packedDib, UINT usage);
// A pen of PS_SOLID, PS_DOT or PS_NULL with its width and colour; GetObjectA
// fills LOGPEN. Null (ERROR_INVALID_PARAMETER) for other styles.
using HPEN = HANDLE;
HPEN CreatePen(int style, int width, COLORREF color);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// The dotted frame that marks a focus or a selection: every second pixel of
// the rectangle's one-pixel border (those whose device x + y is even) gets
// its colour inverted (XOR of the colour bytes, alpha kept), so drawing the
// same rectangle again removes it. An empty rectangle draws nothing. Screen
// and window DCs draw nowhere and answer TRUE.
BOOL DrawFocusRect(HDC dc, const RECT* rect);

// Clipping. SelectClipRgn copies the region (null removes the clip) and
// answers the clip's kind (NULLREGION, SIMPLEREGION, COMPLEXREGION) or RGN_ERROR.
// Selecting a region with SelectObject does the same.
int SelectClipRgn(HDC dc, HRGN region);
int ExtSelectClipRgn(HDC dc, HRGN region, int mode);
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom);
int ExcludeClipRect(HDC dc, int left, int top, int right, int bottom);
// 1 and a copy of the clip in the region when the DC has one, 0 without, -1
// for a bad handle.
int GetClipRgn(HDC dc, HRGN region);
// The clip's bounds (the bitmap's rectangle without a clip) in logical units.
int GetClipBox(HDC dc, RECT* rect);

BOOL SetViewportOrgEx(HDC dc, int x, int y, POINT* previous);
BOOL GetViewportOrgEx(HDC dc, POINT* origin);
BOOL OffsetViewportOrgEx(HDC dc, int dx, int dy, POINT* previous);

// Saves the clip, viewport origin and stretch mode; answers the new level
// (1, 2, ...) or 0. RestoreDC takes a level (negative: relative to the top).
int SaveDC(HDC dc);
BOOL RestoreDC(HDC dc, int level);

// ---- owner-drawn controls ----

#ifndef WM_MEASUREITEM
#define WM_MEASUREITEM 0x002Cu
#endif
#ifndef WM_INITDIALOG
#define WM_INITDIALOG 0x0110u
#endif
#define ODT_MENU 1u
#define ODT_LISTBOX 2u
#define ODT_COMBOBOX 3u
#define ODT_BUTTON 4u
struct MEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemWidth;
  UINT itemHeight;
  ULONG_PTR itemData;
};

// ---- fonts and text ----
//
// Faces come from fontconfig through a fixed map: "Segoe UI", "Tahoma",
// "Arial", "MS Shell Dlg" and any unknown face are DejaVu Sans, "Courier New",
// "Courier", "Lucida Console" and "monospace" are DejaVu Sans Mono, "serif"
// is DejaVu Serif, "Webdings" maps its symbol letters onto DejaVu
// symbols ("4" and "3" triangles, "=" a disc, "a" a check mark, ...). Glyphs
// are rendered by FreeType with grey anti-aliasing and hinting off, so the
// results do not depend on the machine's font settings. The fixed-metric
// test font "QORHS Test" (also every face while plat::testing::UseTestFont
// is in force) advances h/2 per character at an em height of h, with
// ascent round(0.8 h), descent h - ascent, each glyph a box one pixel inside
// its cell and blanks empty.

using HFONT = HANDLE;
struct SIZE {
  LONG cx;
  LONG cy;
};
struct TEXTMETRICA {
  LONG tmHeight, tmAscent, tmDescent, tmInternalLeading, tmExternalLeading, tmAveCharWidth, tmMaxCharWidth,
      tmWeight, tmOverhang, tmDigitizedAspectX, tmDigitizedAspectY;
  BYTE tmFirstChar, tmLastChar, tmDefaultChar, tmBreakChar, tmItalic, tmUnderlined, tmStruckOut, tmPitchAndFamily,
      tmCharSet;
};
#define TRANSPARENT 1
#define OPAQUE 2

// A negative height is the character (em) height, a positive one the cell
// height (ascent + descent), 0 a 16-pixel em. Deleted with DeleteObject.
HFONT CreateFontIndirectA(const LOGFONTA* font);
HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCSTR face);
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
int SetBkMode(HDC dc, int mode);
COLORREF GetTextColor(HDC dc);
COLORREF GetBkColor(HDC dc);
BOOL GetTextMetricsA(HDC dc, TEXTMETRICA* metrics);
// Advances rounded to whole pixels per character; cy is the cell height.
BOOL GetTextExtentPoint32W(HDC dc, const WCHAR* text, int count, SIZE* size);
BOOL GetTextExtentPoint32A(HDC dc, LPCSTR text, int count, SIZE* size);
// The text's cells from (x, y) at their top left, in the text colour; with
// OPAQUE the cells are filled with the background colour first.
BOOL TextOutW(HDC dc, int x, int y, const WCHAR* text, int count);
BOOL TextOutA(HDC dc, int x, int y, LPCSTR text, int count);

#define DT_LEFT 0x0000u
#define DT_CENTER 0x0001u
#define DT_RIGHT 0x0002u
#define DT_VCENTER 0x0004u
#define DT_BOTTOM 0x0008u
#define DT_SINGLELINE 0x0020u
#define DT_EXPANDTABS 0x0040u
#define DT_NOPREFIX 0x0800u
// One line of text in the rectangle (count -1: up to the NUL), through
// TextOutA: left, centred or right, at the top, centred or at the bottom
// (the vertical choices need DT_SINGLELINE); tabs step to multiples of eight
// average character widths with DT_EXPANDTABS; without DT_NOPREFIX "&&"
// shows "&" and a single "&" is dropped (no underline is drawn). Line breaks
// are not taken: the text is always one line. Answers the line height, 0
// for a null text or rectangle.
int DrawTextA(HDC dc, LPCSTR text, int count, RECT* rect, UINT format);
// The same through TextOutW.
int DrawTextW(HDC dc, const WCHAR* text, int count, RECT* rect, UINT format);

// ---- printing ----

// The default printer: the default destination of the CUPS scheduler that
// the environment names (CUPS_SERVER, else the user's and the machine's
// client settings). FALSE with ERROR_FILE_NOT_FOUND when there is none or
// the scheduler cannot be reached; FALSE with ERROR_INSUFFICIENT_BUFFER
// when the name (*size characters with its NUL) does not fit.
BOOL GetDefaultPrinterA(LPSTR buffer, DWORD* size);

// A printer DC: driver "WINSPOOL", device the printer's name (the output
// is not checked until EndDoc). Its device units are pixels at 96 dots per
// inch over the whole A4 sheet: GetDeviceCaps answers HORZRES/VERTRES (the sheet),
// LOGPIXELSX/Y 96. Unlike Windows it is a memory-DC record whose clip,
// viewport, font and colours work as in a memory DC; FillRect, TextOutW
// (and DrawTextW), BitBlt, StretchBlt and AlphaBlend draw onto the page
// as vector graphics with real text; other drawing calls draw nothing.
// DeleteDC abandons an unfinished document. Null with
// ERROR_INVALID_PARAMETER for another driver or no device name.
HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR output, const void* devmode);

struct DOCINFOA {
  int cbSize;
  LPCSTR lpszDocName;
  LPCSTR lpszOutput;  // a file to write the document to instead of printing it
  LPCSTR lpszDatatype;
  DWORD fwType;
};
// Starts a document on a printer DC: its pages become one PDF document.
// Answers a positive job number, or <= 0 (ERROR_INVALID_HANDLE for another
// DC, ERROR_INVALID_PARAMETER for a document already started).
int StartDocA(HDC dc, const DOCINFOA* info);
// Starts and ends one sheet; > 0 on success, <= 0 outside a document (or
// for a StartPage within a page, an EndPage outside one).
int StartPage(HDC dc);
int EndPage(HDC dc);
// Ends the document: with lpszOutput the PDF is written to that file;
// otherwise it is handed to the printer as one job (application/pdf).
// > 0 when the file was written or the printer took the job; <= 0 with
// ERROR_WRITE_FAULT for a file that cannot be written, ERROR_INVALID_PRINTER_NAME
// when the printer refuses the job or cannot be reached, and
// ERROR_INVALID_PARAMETER for a document without pages.
int EndDoc(HDC dc);
// Abandons the document; nothing is printed.
int AbortDoc(HDC dc);
