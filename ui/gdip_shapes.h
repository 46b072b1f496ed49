// GDI+ fills, gradients and rounded frames of the container's painters.
#pragma once
#include <plat/gdi.h>
#include <plat/gdiplus.h>
#include <plat/types.h>

// Five words passed by value: solid flag, first ARGB colour, gradient flag,
// second ARGB colour, dual flag.
struct QORFill {
  DWORD solid;
  DWORD colour;
  DWORD gradient;
  DWORD colour2;
  DWORD dual;
};

// Pixel units, no transform; quality: anti-aliasing, high-quality
// interpolation and grid-fitted ClearType text (anti-aliased text from a font
// of 20 on); otherwise high speed, low quality, single-bit text.
void GdipSetupGraphics(bool quality, Gdiplus::Graphics* graphics, int fontSize);
// The outline of a frame with four corner sizes (top-left, top-right,
// bottom-right, bottom-left): all 0 gives the rectangle (x, y, width - 1,
// height - 1); otherwise four arcs, a corner of 0 counting as 1.
void GdipRoundRectPath(Gdiplus::GraphicsPath* path, Gdiplus::Graphics* graphics, int x, int y, int width, int height,
                       int topLeft, int topRight, int bottomRight, int bottomLeft);
// Mode 2: alpha becomes alpha x amount / 100; other modes keep the colour.
DWORD ColorApplyAlpha(DWORD argb, int mode, int amount);

// Solid fill of the first colour; with the gradient flag the gradient at 0°.
void FillRectangleGdip(HDC dc, int y, int height, int x, int width, QORFill fill);
void FillRectGdip(const RECT& rect, HDC dc, QORFill fill);
// Linear gradient from the first to the second colour at the angle; at 0°
// with the dual flag first, second, first at 0, 0.5 and 1.
void FillGradientGdip(HDC dc, int left, int top, int right, int bottom, QORFill fill, int angle);

// Flag bits of DrawRoundedFrameGdip.
constexpr DWORD kFrameRegion = 0x1;        // answer the region (width and height grow by 1)
constexpr DWORD kFrameInsetPen = 0x2;      // the line stays inside the shape
constexpr DWORD kFrameDefaultSmooth = 0x4; // no anti-aliasing
constexpr DWORD kFrameDefaultInterp = 0x8; // default interpolation
// Fills the frame with the fill colour and, with a line width above 0, draws
// its outline in the line colour (the fill colour when that is 0); with
// kFrameRegion nothing is drawn and the frame's GDI region is answered.
HRGN DrawRoundedFrameGdip(HDC dc, int x, int y, int width, int height, int topLeft, int topRight, int bottomRight,
                          int bottomLeft, int lineWidth, QORFill line, QORFill fill, DWORD flags);
// A 1-pixel 0xFFFF0000 frame around the rectangle less one pixel right and bottom.
void DrawSelectionFrameGdip(HDC dc, const RECT& rect);
