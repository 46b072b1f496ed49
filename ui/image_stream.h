// Pictures read from memory blocks: icon entries chosen from an icon file,
// BMP headers, the default interface font, the held-keys bit set and the
// dialog codes of controls.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

// A picture file held in memory and read as a stream: a read past the end
// reads nothing and leaves the position where it was.
struct ImageHolder {
  BYTE* data;       // heap block (HeapAlloc), freed by ImageHolderFree
  DWORD size;
  DWORD position;
  HBITMAP bitmap;
  HICON icon;
  DWORD spare;
  BOOL loaded;
};
// Copies count bytes at the position and moves on (1); 0 when fewer remain.
int ImageHolderRead(ImageHolder* holder, void* destination, DWORD count);
// When loaded: the bitmap and icon are destroyed and the data freed.
void ImageHolderFree(ImageHolder* holder);

// From an icon file in the holder, for the wanted width (0: any): entries
// with a colour count and 4 bits or fewer are passed over, and with a width
// given so are entries of another width; the first remaining entry with the
// screen's bits per pixel is taken, else the first without a colour count,
// else (no width given) entry 0. The icon is kept in the holder (an earlier
// one is destroyed first) and returned; null when nothing fits or the file
// is cut short.
HICON DecodeIconFromStream(ImageHolder* holder, int width);

// Reads an optional BMP file header ("BM") and the DIB header at the
// position: a 12-byte core header is widened to an information header (its
// RGB triples to RGBQUADs). Answers a LocalAlloc block (LocalFree it) with the
// 40-byte header, the colour table and, for 16 and 32 bits, three bit masks;
// the stream is left at the pixel bits (the file header's offset when there
// was one). Null for other header sizes and for counts the data cannot hold.
BITMAPINFO* ReadDIBHeaderFromStream(ImageHolder* holder);

// A device bitmap from a packed DIB: the information header, its colour
// table (DIBColorTableSize) and then the pixel rows. The palette is
// accepted and changes nothing (the screen has 32 bits per pixel).
HBITMAP CreateBitmapFromDIB(HPALETTE palette, const BITMAPINFO* packed);
// A BMP file (or a DIB without file header) at the holder's position:
// ReadDIBHeaderFromStream, then the pixel rows read from the stream, made a
// bitmap by CreateBitmapFromDIB. The bitmap is kept in the holder (an
// earlier one is deleted) and returned; null for compressed rows or rows
// the data does not hold.
HBITMAP DecodeBitmapFromStream(ImageHolder* holder);

// The decoders of picture files held in memory (the caller keeps the bytes;
// they are read through a holder of their own): a BMP file as a bitmap, an
// icon file's entry for the wanted width (0: any) as an icon. Null when the
// file gives none.
HBITMAP DecodeBMPFile(const BYTE* data, DWORD size);
HICON DecodeICOFile(const BYTE* data, DWORD size, int width);

// "Segoe UI" and 12 from Windows 6 on, "Tahoma" and 11 on Windows 5, else
// "Arial" and 12.
const char* GetDefaultUIFontName();
int GetDefaultUIFontSize();

// Keys held down (GetAsyncKeyState high bit): left Shift 0x1, right Shift 0x2,
// left Ctrl 0x4, right Ctrl 0x8, left Alt 0x10, right Alt 0x20, left Windows
// 0x40, right Windows 0x80, Num Lock 0x100, Caps Lock 0x200, Scroll Lock
// 0x400, left button 0x1000, right button 0x2000, middle button 0x4000,
// Cancel 0x8000, Applications 0x10000.
DWORD GetInputStateFlags();

// "BUTTON": 0x2004, or 0x2044 with the property "BUTTON::RADIOBUTTON";
// other classes 0x4; "STATIC" adds 0x100. Class names in any case.
DWORD GetControlDialogCode(HWND window);
