// Interactive capture of a screen area and writing images to files in the
// format their extension names.
#pragma once
#include <plat/gdi.h>
#include <plat/gdiplus.h>
#include <plat/types.h>

// A GDI+ image with the status of the last operation on it.
struct GdipImageRecord {
  Gdiplus::Image* image = nullptr;
  Gdiplus::Status lastStatus = Gdiplus::Ok;
};

// Title of the capture overlay while it is up.
constexpr char kCaptureOverlayTitle[] = "QORHS Capture";

// The encoder MIME type for the file's extension (the text after the last
// ".", any case): bmp, jpg, gif, tif, png; null for any other.
const char16_t* ImageMimeForFile(const char* path);
// Writes the image in the format of the path's extension: 1 when written;
// 0 for an extension without a format or when the write failed (the status
// then stays in the record).
LONG GetImageEncoderForFile(const char* path, GdipImageRecord* image);
// Writes a bitmap (any depth GetDIBits reads) to the file in the format of
// its extension; 1 when written, else 0.
LONG SaveBitmapForFile(HBITMAP bitmap, const char* path);
// Lets the user drag a rectangle over the screen and answers a new bitmap
// of that area (the caller deletes it), or null when the user cancelled or
// the area was empty. selected, when given, receives the area in screen
// coordinates.
HBITMAP SKINTakeScreenShot(RECT* selected = nullptr);
