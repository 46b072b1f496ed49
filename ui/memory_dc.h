// Memory device contexts that painters draw into before one blit to the
// target, the image slots that hold a picture with its size, and the small
// handle helpers around them.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

struct QORMemoryDC {
  HDC dc;
  HBITMAP bitmap;
  HGDIOBJ previous;
  RECT source;  // where the result goes on the target
  RECT own;     // (0, 0, width, height)
  BOOL ready;
  BOOL done;
};

// A DC compatible with dc holding a copy of the bitmap (a 32-bit DIB section
// keeps its alpha) or, without one, a new bitmap of width x height (nothing
// for a width of 0 or less). With a source rectangle that part of dc is
// copied in and remembered as the target, else the target is (0, 0, width,
// height). Null, with everything made freed, on failure.
HDC CreateMemoryDC(HDC dc, const RECT* source, QORMemoryDC* record, int width, int height, HBITMAP bitmap);
// Draws the result onto the target (a 32-bit DIB section source-over with
// its alpha, anything else copied), then takes the DC apart; the bitmap is
// deleted unless kept, and then answered.
HBITMAP BlitImageSlot(QORMemoryDC* record, HDC target, BOOL keepBitmap);
// Takes a made DC apart without drawing.
void MemoryDCRelease(QORMemoryDC* record);

// A bitmap of the size with the source's pixels: a 32-bit DIB section (alpha
// kept) for a 32-bit DIB source, else a device bitmap. Null for a missing
// source or a size of 0 or less.
HBITMAP CreateBitmapCopy(int height, HDC dc, HBITMAP source, int width);
// CopyImage, as a DIB section for a 32-bit DIB section; null for none.
HBITMAP CopyBitmapKeepAlpha(HBITMAP bitmap);
// A bitmap of the DC's kind (the screen's without one); nothing for a height
// of 0 or less.
HBITMAP CreateScreenCompatibleBitmap(int height, HDC dc, int width);

// An icon (with its two bitmaps) is destroyed, anything else deleted.
void DestroyIconOrBitmap(HANDLE handle);
// Takes the icon out of the holder and destroys it.
void DestroyIconHandle(HICON* holder);
// The region selected as the clip, then freed (an icon is destroyed instead).
void SelectAndFreeClipRegion(HDC dc, HANDLE region);
// A new region with the DC's clip (empty without one).
HRGN GetClipRegion(HDC dc);
void ReleaseDCAndClear(HDC* holder, HWND window);
void DeleteDCAndClear(HDC* holder);

struct QORImageSlot {
  HANDLE image;  // an icon or bitmap
  int width;
  int height;
  BOOL set;
};
// Frees the previous image of a set slot, keeps the new one with its size.
void ImageSlotSet(QORImageSlot* slot, HANDLE image);
// Frees the slot's image and clears it.
void ImageSlotReset(QORImageSlot* slot);
// A copy of the slot's bitmap, or null.
HBITMAP CopyImageSlotBitmap(const QORImageSlot* slot);

// Width and height of the rectangle; false (both 0) when it is inverted.
bool RectGetSize(const RECT& rect, SIZE* size);
// Up to four comma-separated integers (missing ones 0); answers how many.
int ParseIntList4(int out[4], const char* text);
// The "HWNDCAPTUREMOUSE" property less one (it stores its value plus one);
// 0 without it or for a window of another process.
UINT_PTR GetMouseCaptureProperty(HWND window);
// The "checked" property of an own window.
HANDLE GetCheckedProperty(HWND window);
