// GDI+ session start and end. The headless desktop draws through GDI+ calls
// that need no session state, so a session is a token and a count.
#pragma once
#include <plat/types.h>

namespace Gdiplus {

enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
};

using DebugEventProc = void (*)(int level, char* message);
using NotificationHookProc = Status (*)(ULONG_PTR* token);
using NotificationUnhookProc = void (*)(ULONG_PTR token);

struct GdiplusStartupInput {
  UINT GdiplusVersion = 1;
  DebugEventProc DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};

struct GdiplusStartupOutput {
  NotificationHookProc NotificationHook;
  NotificationUnhookProc NotificationUnhook;
};

// Opens a session: version 1 only (else UnsupportedGdiplusVersion); a null
// token or input, or a suppressed background thread without an output record
// to take the hooks, InvalidParameter. With SuppressBackgroundThread the output
// receives hooks that succeed and do nothing (there is no background thread).
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
// Closes the session of the token; an unknown token is ignored.
void GdiplusShutdown(ULONG_PTR token);

}  // namespace Gdiplus

// ---- drawing: graphics over a memory DC, paths, brushes, pens, regions ----
//
// A subset for the shapes the painters draw: paths of arcs, lines and
// rectangles (flattened to polygons), filled with a solid or linear gradient
// brush or outlined with a pen, drawn into the 32-bit bitmap of a memory DC
// (its viewport origin and clip honoured), and turned into GDI regions. A
// pixel counts as inside a shape when its centre is (alternate fill rule):
// drawing puts pixel (x, y)'s centre at (x, y) (no pixel offset), regions at
// (x + 0.5, y + 0.5).
// With SmoothingModeAntiAlias edges are covered at 4 x 4 samples a pixel.
// Pens are round-joined; PenAlignmentInset keeps the line inside the shape.
// The page unit is pixels in every mode and no world transform is applied
// (SetPageUnit and ResetTransform are accepted). Results are not
// pixel-for-pixel those of Windows.
#include <plat/gdi.h>

#include <memory>
#include <vector>

namespace Gdiplus {

using REAL = float;
using ARGB = DWORD;

enum Unit { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2, UnitPoint = 3 };
enum SmoothingMode { SmoothingModeDefault = 0, SmoothingModeHighSpeed = 1, SmoothingModeHighQuality = 2,
                     SmoothingModeNone = 3, SmoothingModeAntiAlias = 4 };
enum InterpolationMode { InterpolationModeDefault = 0, InterpolationModeLowQuality = 1,
                         InterpolationModeHighQuality = 2 };
enum TextRenderingHint { TextRenderingHintSystemDefault = 0, TextRenderingHintSingleBitPerPixelGridFit = 1,
                         TextRenderingHintAntiAlias = 4, TextRenderingHintClearTypeGridFit = 5 };
enum PenAlignment { PenAlignmentCenter = 0, PenAlignmentInset = 1 };
enum LinearGradientMode { LinearGradientModeHorizontal = 0 };

struct PointF {
  REAL X, Y;
};
struct RectF {
  REAL X, Y, Width, Height;
};

class Color {
 public:
  Color() = default;
  explicit Color(ARGB value) : argb_(value) {}
  ARGB GetValue() const { return argb_; }

 private:
  ARGB argb_ = 0xFF000000u;
};

class GraphicsPath {
 public:
  // Clears every figure.
  Status Reset();
  // An elliptic arc in the rectangle, from startAngle sweeping sweepAngle
  // degrees (clockwise on screen), joined to the figure's last point.
  Status AddArc(REAL x, REAL y, REAL width, REAL height, REAL startAngle, REAL sweepAngle);
  Status AddLine(REAL x1, REAL y1, REAL x2, REAL y2);
  // A closed figure of its own.
  Status AddRectangle(const RectF& rect);
  // Closes the current figure; the next point starts a new one.
  Status CloseFigure();
  // The bounds of every point (0 for an empty path).
  Status GetBounds(RectF* bounds) const;
  // Figures as flattened polygons (for the rasteriser).
  const std::vector<std::vector<PointF>>& Figures() const { return figures_; }

 private:
  void Add(PointF p);
  std::vector<std::vector<PointF>> figures_;
  bool open_ = false;
};

class Brush {
 public:
  virtual ~Brush() = default;
  // Straight (not premultiplied) ARGB at the device point.
  virtual ARGB ColorAt(REAL x, REAL y) const = 0;
};

class SolidBrush final : public Brush {
 public:
  explicit SolidBrush(const Color& color) : color_(color) {}
  ARGB ColorAt(REAL, REAL) const override { return color_.GetValue(); }

 private:
  Color color_;
};

// Colours change along the direction of the angle (degrees, clockwise from
// the x axis) across the rectangle: the first colour where the rectangle's
// projection begins, the second where it ends.
class LinearGradientBrush final : public Brush {
 public:
  LinearGradientBrush(const RectF& rect, const Color& first, const Color& second, REAL angle, BOOL scalable);
  // Colour stops at positions 0..1 (ascending) instead of the two colours.
  Status SetLinePresetBlend(const Color* colors, const REAL* positions, int count);
  ARGB ColorAt(REAL x, REAL y) const override;

 private:
  REAL dx_, dy_, start_, extent_;
  std::vector<ARGB> colors_;
  std::vector<REAL> positions_;
};

class Pen {
 public:
  Pen(const Color& color, REAL width) : color_(color), width_(width) {}
  Status SetAlignment(PenAlignment alignment) {
    alignment_ = alignment;
    return Ok;
  }
  ARGB Colour() const { return color_.GetValue(); }
  REAL Width() const { return width_; }
  PenAlignment Alignment() const { return alignment_; }

 private:
  Color color_;
  REAL width_;
  PenAlignment alignment_ = PenAlignmentCenter;
};

class Graphics;

class Region {
 public:
  explicit Region(const GraphicsPath* path);
  // A new GDI region of the pixels the path covers (the caller deletes it).
  HRGN GetHRGN(const Graphics* graphics) const;

 private:
  GraphicsPath path_;
};

class Graphics {
 public:
  // Draws into the 32-bit bitmap selected into the DC (other DCs accept the
  // calls and draw nothing).
  explicit Graphics(HDC dc) : dc_(dc) {}
  static Graphics* FromHDC(HDC dc) { return new Graphics(dc); }
  Status SetPageUnit(Unit unit) {
    unit_ = unit;
    return Ok;
  }
  Unit GetPageUnit() const { return unit_; }
  Status SetSmoothingMode(SmoothingMode mode) {
    smoothing_ = mode;
    return Ok;
  }
  SmoothingMode GetSmoothingMode() const { return smoothing_; }
  Status SetInterpolationMode(InterpolationMode mode) {
    interpolation_ = mode;
    return Ok;
  }
  InterpolationMode GetInterpolationMode() const { return interpolation_; }
  Status SetTextRenderingHint(TextRenderingHint hint) {
    hint_ = hint;
    return Ok;
  }
  TextRenderingHint GetTextRenderingHint() const { return hint_; }
  Status ResetTransform() { return Ok; }
  Status FillPath(const Brush* brush, const GraphicsPath* path);
  Status DrawPath(const Pen* pen, const GraphicsPath* path);
  Status FillRectangle(const Brush* brush, REAL x, REAL y, REAL width, REAL height);
  Status DrawRectangle(const Pen* pen, REAL x, REAL y, REAL width, REAL height);

 private:
  HDC dc_;
  Unit unit_ = UnitDisplay;
  SmoothingMode smoothing_ = SmoothingModeDefault;
  InterpolationMode interpolation_ = InterpolationModeDefault;
  TextRenderingHint hint_ = TextRenderingHintSystemDefault;
};

}  // namespace Gdiplus
