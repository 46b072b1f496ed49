// GDI+ fills, gradients and rounded frames.
#include "ui/gdip_shapes.h"

#include <algorithm>

using namespace Gdiplus;

void GdipSetupGraphics(bool quality, Graphics* graphics, int fontSize) {
  if (!graphics) return;
  // A transform or page unit left by earlier drawing would shift or scale what follows.
  graphics->ResetTransform();
  graphics->SetPageUnit(UnitPixel);
  if (quality) {
    graphics->SetSmoothingMode(SmoothingModeAntiAlias);
    graphics->SetInterpolationMode(InterpolationModeHighQuality);
    graphics->SetTextRenderingHint(fontSize >= 20 ? TextRenderingHintAntiAlias : TextRenderingHintClearTypeGridFit);
  } else {
    graphics->SetSmoothingMode(SmoothingModeHighSpeed);
    graphics->SetInterpolationMode(InterpolationModeLowQuality);
    graphics->SetTextRenderingHint(TextRenderingHintSingleBitPerPixelGridFit);
  }
}

// The corner values are the widths of the arcs' boxes, so they act as diameters: a corner of 10 is
// rounded with radius 5. The graphics object is optional; its page unit is switched to pixels
// during the work and put back at the end.
void GdipRoundRectPath(GraphicsPath* path, Graphics* graphics, int x, int y, int width, int height, int topLeft,
                       int topRight, int bottomRight, int bottomLeft) {
  if (!path) return;
  const Unit unit = graphics ? graphics->GetPageUnit() : UnitPixel;
  if (graphics) graphics->SetPageUnit(UnitPixel);
  path->Reset();
  if (!topLeft && !topRight && !bottomRight && !bottomLeft) {
    path->AddRectangle(RectF{static_cast<REAL>(x), static_cast<REAL>(y), static_cast<REAL>(width - 1),
                             static_cast<REAL>(height - 1)});
  } else {
    const auto size = [](int c) { return static_cast<REAL>(c ? c : 1); };
    const REAL tl = size(topLeft), tr = size(topRight), br = size(bottomRight), bl = size(bottomLeft);
    const REAL fx = static_cast<REAL>(x), fy = static_cast<REAL>(y), w = static_cast<REAL>(width),
               h = static_cast<REAL>(height);
    // The arcs run clockwise from the top-left, and GDI+ joins each to the one before with a
    // straight line, so their order makes the top, right and bottom edges; CloseFigure adds the
    // left one.
    path->AddArc(fx, fy, tl, tl, 180, 90);
    // The 2 subtracted keeps the curve inside the frame: with x 0, width 100 and corner 10 the box
    // runs from 88 to 98.
    path->AddArc(fx + w - tr - 2, fy, tr, tr, 270, 90);
    path->AddArc(fx + w - br - 2, fy + h - br - 2, br, br, 0, 90);
    path->AddArc(fx, fy + h - bl - 2, bl, bl, 90, 90);
    path->CloseFigure();
  }
  if (graphics) graphics->SetPageUnit(unit);
}

DWORD ColorApplyAlpha(DWORD argb, int mode, int amount) {
  if (mode != 2) return argb;
  // The product is formed in 64 bits, so a large amount cannot overflow. Alpha 0x80 with amount 50
  // gives 128 x 50 / 100 = 64, or 0x40; results outside 0..255 are clamped before the shift.
  const int64_t alpha = static_cast<int64_t>(argb >> 24) * amount / 100;
  return (static_cast<DWORD>(std::clamp<int64_t>(alpha, 0, 255)) << 24) | (argb & 0x00FFFFFFu);
}

void FillGradientGdip(HDC dc, int left, int top, int right, int bottom, QORFill fill, int angle) {
  Graphics g(dc);
  g.SetPageUnit(UnitPixel);
  const RectF rect{static_cast<REAL>(left), static_cast<REAL>(top), static_cast<REAL>(right - left),
                   static_cast<REAL>(bottom - top)};
  LinearGradientBrush brush(rect, Color(fill.colour), Color(fill.colour2), static_cast<REAL>(angle), FALSE);
  // At angle 0 the colours run from left to right, so this puts the second colour in the middle
  // and the first at both sides. At other angles the dual flag has no effect.
  if (angle == 0 && fill.dual) {
    const Color colors[3] = {Color(fill.colour), Color(fill.colour2), Color(fill.colour)};
    const REAL positions[3] = {0, 0.5f, 1};
    brush.SetLinePresetBlend(colors, positions, 3);
  }
  g.FillRectangle(&brush, rect.X, rect.Y, rect.Width, rect.Height);
}

void FillRectangleGdip(HDC dc, int y, int height, int x, int width, QORFill fill) {
  if (fill.gradient) {
    // The vertical pair comes first in this function's parameters, so the values are reordered
    // into edges here. Returning before a Graphics is made leaves the DC to the one in
    // FillGradientGdip.
    FillGradientGdip(dc, x, y, x + width, y + height, fill, 0);
    return;
  }
  Graphics g(dc);
  g.SetPageUnit(UnitPixel);
  g.ResetTransform();
  SolidBrush brush{Color(fill.colour)};
  g.FillRectangle(&brush, static_cast<REAL>(x), static_cast<REAL>(y), static_cast<REAL>(width),
                  static_cast<REAL>(height));
}

void FillRectGdip(const RECT& rect, HDC dc, QORFill fill) {
  // A rectangle with left 10, top 20, right 110, bottom 50 is passed as 20, 30, 10, 100.
  FillRectangleGdip(dc, rect.top, rect.bottom - rect.top, rect.left, rect.right - rect.left, fill);
}

HRGN DrawRoundedFrameGdip(HDC dc, int x, int y, int width, int height, int topLeft, int topRight, int bottomRight,
                          int bottomLeft, int lineWidth, QORFill line, QORFill fill, DWORD flags) {
  Graphics g(dc);
  g.SetPageUnit(UnitPixel);
  if (!(flags & kFrameDefaultSmooth)) g.SetSmoothingMode(SmoothingModeAntiAlias);
  if (!(flags & kFrameDefaultInterp)) g.SetInterpolationMode(InterpolationModeHighQuality);
  // GDI regions leave out their right and bottom edges, so the shape is enlarged by one pixel to
  // make up for it.
  if (flags & kFrameRegion) {
    ++width;
    ++height;
  }
  GraphicsPath path;
  GdipRoundRectPath(&path, &g, x, y, width, height, topLeft, topRight, bottomRight, bottomLeft);
  // The caller owns this region and must delete it, unless it passes it to a call that takes
  // ownership, such as SetWindowRgn.
  if (flags & kFrameRegion) return Region(&path).GetHRGN(&g);
  SolidBrush brush{Color(fill.colour)};
  g.FillPath(&brush, &path);
  if (lineWidth > 0) {
    Pen pen(Color(line.colour ? line.colour : fill.colour), static_cast<REAL>(lineWidth));
    // A pen is centred on the path by default, so half of a wide line would fall outside the
    // shape.
    if (flags & kFrameInsetPen) pen.SetAlignment(PenAlignmentInset);
    g.DrawPath(&pen, &path);
  }
  return nullptr;
}

void DrawSelectionFrameGdip(HDC dc, const RECT& rect) {
  Graphics g(dc);
  g.SetPageUnit(UnitPixel);
  SolidBrush clear{Color(0)};
  // A 1-pixel outline covers one pixel more than its width and height: from 0 to 100 the width is
  // 99, and columns 0 to 99 are touched.
  const REAL w = static_cast<REAL>(rect.right - rect.left - 1), h = static_cast<REAL>(rect.bottom - rect.top - 1);
  g.FillRectangle(&clear, static_cast<REAL>(rect.left), static_cast<REAL>(rect.top), w, h);
  Pen pen(Color(0xFFFF0000u), 1);
  g.DrawRectangle(&pen, static_cast<REAL>(rect.left), static_cast<REAL>(rect.top), w, h);
}
