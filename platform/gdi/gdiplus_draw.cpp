// GDI+ shapes over the GDI stand-in: paths flattened to polygons, filled or
// stroked by sampling pixel centres (4 x 4 samples with anti-aliasing) and
// laid over the memory DC's bitmap source-over. Drawing puts pixel (x, y)'s
// centre at (x, y), as GDI+ does without a pixel offset, so a rectangle path
// of width w - 1 is filled over w - 1 pixels and outlined over w; regions
// take pixel (x, y) as the square from (x, y) to (x + 1, y + 1), so a path of
// width w gives a region w pixels wide.
#include "platform/gdi/gdi_internal.h"

#include <plat/gdiplus.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace Gdiplus {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Bounds of one figure.
struct FigureBox {
  double minX, minY, maxX, maxY;
};

std::vector<FigureBox> FigureBoxes(const std::vector<std::vector<PointF>>& figures) {
  std::vector<FigureBox> boxes;
  boxes.reserve(figures.size());
  for (const auto& poly : figures) {
    FigureBox b{1e30, 1e30, -1e30, -1e30};
    for (const PointF& p : poly) {
      b.minX = std::min<double>(b.minX, p.X);
      b.minY = std::min<double>(b.minY, p.Y);
      b.maxX = std::max<double>(b.maxX, p.X);
      b.maxY = std::max<double>(b.maxY, p.Y);
    }
    boxes.push_back(b);
  }
  return boxes;
}

// Whether the point lies inside the polygons (alternate rule). With boxes
// (one per figure), figures that no ray from the point can cross are skipped.
bool InsidePolygons(const std::vector<std::vector<PointF>>& figures, double x, double y,
                    const std::vector<FigureBox>* boxes = nullptr) {
  bool inside = false;
  for (size_t f = 0; f < figures.size(); ++f) {
    const auto& poly = figures[f];
    const size_t n = poly.size();
    if (n < 3) continue;
    if (boxes && (y < (*boxes)[f].minY || y > (*boxes)[f].maxY || x > (*boxes)[f].maxX)) continue;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
      const double yi = poly[i].Y, yj = poly[j].Y;
      if ((yi > y) != (yj > y)) {
        const double xCross = poly[j].X + (y - yj) * (poly[i].X - poly[j].X) / (yi - yj);
        if (x < xCross) inside = !inside;
      }
    }
  }
  return inside;
}

double SegmentDistance(const PointF& a, const PointF& b, double x, double y) {
  const double vx = b.X - a.X, vy = b.Y - a.Y;
  const double len2 = vx * vx + vy * vy;
  double t = len2 > 0 ? ((x - a.X) * vx + (y - a.Y) * vy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double dx = a.X + t * vx - x, dy = a.Y + t * vy - y;
  return std::sqrt(dx * dx + dy * dy);
}

// Whether figure f joins its last point to its first: always without
// closing marks (fills), else as the figure was made.
bool FigureClosed(const std::vector<bool>* closed, size_t f) {
  return closed == nullptr || f >= closed->size() || (*closed)[f];
}

// The number of edges of a figure of n points: the closing edge counts for a
// closed figure of three points or more.
size_t EdgeCount(size_t n, bool closed) { return n < 2 ? 0 : n - 1 + (closed && n > 2 ? 1 : 0); }

// Distance from the point to the nearest outline edge (without closing
// marks, every figure closed). With boxes, figures whose bounds lie farther
// than the nearest edge found are skipped.
double OutlineDistance(const std::vector<std::vector<PointF>>& figures, double x, double y,
                       const std::vector<FigureBox>* boxes = nullptr, const std::vector<bool>* closed = nullptr) {
  double best = 1e30;
  for (size_t f = 0; f < figures.size(); ++f) {
    const auto& poly = figures[f];
    if (boxes) {
      const FigureBox& b = (*boxes)[f];
      const double dx = std::max({b.minX - x, 0.0, x - b.maxX}), dy = std::max({b.minY - y, 0.0, y - b.maxY});
      if (dx >= best || dy >= best) continue;
    }
    const size_t n = poly.size();
    if (n == 1) best = std::min(best, SegmentDistance(poly[0], poly[0], x, y));
    for (size_t i = 0, edges = EdgeCount(n, FigureClosed(closed, f)); i < edges; ++i)
      best = std::min(best, SegmentDistance(poly[i], poly[(i + 1) % n], x, y));
  }
  return best;
}

bool Bounds(const std::vector<std::vector<PointF>>& figures, double grow, int* x0, int* y0, int* x1, int* y1) {
  double minX = 1e30, minY = 1e30, maxX = -1e30, maxY = -1e30;
  for (const auto& poly : figures)
    for (const auto& p : poly) {
      minX = std::min<double>(minX, p.X);
      minY = std::min<double>(minY, p.Y);
      maxX = std::max<double>(maxX, p.X);
      maxY = std::max<double>(maxY, p.Y);
    }
  if (minX > maxX) return false;
  constexpr double kLimit = 1 << 20;  // far outside any picture
  *x0 = static_cast<int>(std::floor(std::max(-kLimit, minX - grow)));
  *y0 = static_cast<int>(std::floor(std::max(-kLimit, minY - grow)));
  *x1 = static_cast<int>(std::ceil(std::min(kLimit, maxX + grow)));
  *y1 = static_cast<int>(std::ceil(std::min(kLimit, maxY + grow)));
  return true;
}

using Coverage = double (*)(const void* shape, double x, double y);

// Lays the brush colour over the DC's pixels by the shape's coverage.
// With anti-aliasing, a pixel whose every sample is in or out of the shape
// is settled by one test at its centre: `whole` answers 1 or 0 then, or -1
// when the samples must be taken.
Status Paint(HDC dc, SmoothingMode smoothing, const Brush* brush, ARGB solid, const void* shape, Coverage cover,
             Coverage whole, int x0, int y0, int x1, int y1) {
  using namespace plat::gdi;
  auto m = FindMemoryDc(dc);
  if (!m) return GetObjectType(dc) == OBJ_DC ? Ok : InvalidParameter;
  auto bitmap = FindBitmap(HandleOf<HBITMAP>(m->selected));
  if (!bitmap || bitmap->bpp != 32) return Ok;
  const POINT v = m->state.viewport;
  pixman_region32_t allowed;
  pixman_region32_init_rect(&allowed, 0, 0, static_cast<unsigned>(bitmap->width), static_cast<unsigned>(bitmap->height));
  LimitToDc(*m, &allowed);
  const bool smooth = smoothing == SmoothingModeAntiAlias || smoothing == SmoothingModeHighQuality;
  for (int y = y0; y < y1; ++y) {
    const int dy = y + v.y;
    if (dy < 0 || dy >= bitmap->height) continue;
    auto* row = reinterpret_cast<uint32_t*>(bitmap->Row(dy));
    for (int x = x0; x < x1; ++x) {
      const int dx = x + v.x;
      if (dx < 0 || dx >= bitmap->width || !pixman_region32_contains_point(&allowed, dx, dy, nullptr)) continue;
      double c = 0;
      if (smooth && (c = whole(shape, x, y)) >= 0) {
      } else if (smooth) {
        c = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx) c += cover(shape, x + (sx + 0.5) / 4 - 0.5, y + (sy + 0.5) / 4 - 0.5);
        c /= 16;
      } else {
        c = cover(shape, x, y);
      }
      if (c <= 0) continue;
      const ARGB colour = brush ? brush->ColorAt(static_cast<REAL>(x), static_cast<REAL>(y)) : solid;
      const double a = ((colour >> 24) & 0xFF) / 255.0 * c;
      const uint32_t d = row[dx];
      uint32_t out = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        const double s = ((colour >> shift) & 0xFF) * a;
        const double value = s + ((d >> shift) & 0xFF) * (1 - a);
        out |= static_cast<uint32_t>(std::lround(std::clamp(value, 0.0, 255.0))) << shift;
      }
      const double alpha = a * 255 + ((d >> 24) & 0xFF) * (1 - a);
      out |= static_cast<uint32_t>(std::lround(std::clamp(alpha, 0.0, 255.0))) << 24;
      row[dx] = out;
    }
  }
  pixman_region32_fini(&allowed);
  return Ok;
}

// A path's figures with their bounds; a stroke's half width.
struct Shape {
  const std::vector<std::vector<PointF>>* figures = nullptr;
  const std::vector<bool>* closed = nullptr;  // a stroke's closing marks
  std::vector<FigureBox> boxes;
  double halfWidth = 0;
  bool inset = false;
  // The edges near the pixel being sampled (set by StrokeWhole when the
  // pixel needs its samples): only they can reach a sample.
  mutable std::vector<std::pair<PointF, PointF>> near;
  mutable bool nearReady = false;
};

double FillCoverage(const void* shape, double x, double y) {
  const auto* s = static_cast<const Shape*>(shape);
  return InsidePolygons(*s->figures, x, y, &s->boxes) ? 1 : 0;
}

// Samples lie within 0.54 pixels of the centre: a centre a pixel or more
// away from every edge has all of them on its side.
double FillWhole(const void* shape, double x, double y) {
  const auto* s = static_cast<const Shape*>(shape);
  if (OutlineDistance(*s->figures, x, y, &s->boxes) < 1) return -1;
  return InsidePolygons(*s->figures, x, y, &s->boxes) ? 1 : 0;
}

double StrokeWhole(const void* shape, double x, double y) {
  const auto* s = static_cast<const Shape*>(shape);
  s->nearReady = false;
  if (s->inset) return -1;
  const double d = OutlineDistance(*s->figures, x, y, &s->boxes, s->closed);
  if (d > s->halfWidth + 1) return 0;
  if (d < s->halfWidth - 1) return 1;
  // Samples lie within 0.54 of the centre: edges farther than the half width
  // plus that from the centre cannot reach any of them.
  const double reach = s->halfWidth + 0.6;
  s->near.clear();
  const auto& figures = *s->figures;
  for (size_t f = 0; f < figures.size(); ++f) {
    const FigureBox& b = s->boxes[f];
    if (x < b.minX - reach || x > b.maxX + reach || y < b.minY - reach || y > b.maxY + reach) continue;
    const auto& poly = figures[f];
    const size_t n = poly.size();
    if (n == 1) s->near.emplace_back(poly[0], poly[0]);
    for (size_t i = 0, edges = EdgeCount(n, FigureClosed(s->closed, f)); i < edges; ++i)
      if (SegmentDistance(poly[i], poly[(i + 1) % n], x, y) <= reach) s->near.emplace_back(poly[i], poly[(i + 1) % n]);
  }
  s->nearReady = true;
  return -1;
}

double StrokeCoverage(const void* shape, double x, double y) {
  const auto* s = static_cast<const Shape*>(shape);
  if (s->nearReady) {
    for (const auto& [a, b] : s->near)
      if (SegmentDistance(a, b, x, y) <= s->halfWidth) return 1;
    return 0;
  }
  const double d = OutlineDistance(*s->figures, x, y, &s->boxes, s->closed);
  if (s->inset) return d <= 2 * s->halfWidth && InsidePolygons(*s->figures, x, y, &s->boxes) ? 1 : 0;
  return d <= s->halfWidth ? 1 : 0;
}

ARGB Mix(ARGB a, ARGB b, double t) {
  ARGB out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double v = ((a >> shift) & 0xFF) * (1 - t) + ((b >> shift) & 0xFF) * t;
    out |= static_cast<ARGB>(std::lround(v)) << shift;
  }
  return out;
}

}  // namespace

void GraphicsPath::Add(PointF p) {
  if (!open_) {
    figures_.emplace_back();
    closed_.push_back(false);
    open_ = true;
  }
  figures_.back().push_back(p);
}

Status GraphicsPath::Reset() {
  figures_.clear();
  closed_.clear();
  open_ = false;
  return Ok;
}

Status GraphicsPath::AddArc(REAL x, REAL y, REAL width, REAL height, REAL startAngle, REAL sweepAngle) {
  if (!(width > 0) || !(height > 0) || !std::isfinite(startAngle) || !std::isfinite(sweepAngle)) return InvalidParameter;
  const double cx = x + width / 2.0, cy = y + height / 2.0, rx = width / 2.0, ry = height / 2.0;
  const double sweep = std::clamp<double>(sweepAngle, -360, 360);
  const int steps = std::max(2, static_cast<int>(std::ceil(std::fabs(sweep) / 360.0 * 64)));
  for (int i = 0; i <= steps; ++i) {
    const double a = (startAngle + sweep * i / steps) * kPi / 180;
    Add(PointF{static_cast<REAL>(cx + rx * std::cos(a)), static_cast<REAL>(cy + ry * std::sin(a))});
  }
  return Ok;
}

Status GraphicsPath::AddLine(REAL x1, REAL y1, REAL x2, REAL y2) {
  Add(PointF{x1, y1});
  Add(PointF{x2, y2});
  return Ok;
}

Status GraphicsPath::AddRectangle(const RectF& r) {
  open_ = false;
  Add(PointF{r.X, r.Y});
  Add(PointF{r.X + r.Width, r.Y});
  Add(PointF{r.X + r.Width, r.Y + r.Height});
  Add(PointF{r.X, r.Y + r.Height});
  closed_.back() = true;
  open_ = false;
  return Ok;
}

Status GraphicsPath::CloseFigure() {
  if (open_) closed_.back() = true;
  open_ = false;
  return Ok;
}

Status GraphicsPath::GetBounds(RectF* bounds) const {
  if (!bounds) return InvalidParameter;
  *bounds = RectF{0, 0, 0, 0};
  bool any = false;
  REAL minX = 0, minY = 0, maxX = 0, maxY = 0;
  for (const auto& poly : figures_)
    for (const auto& p : poly) {
      if (!any) {
        minX = maxX = p.X;
        minY = maxY = p.Y;
        any = true;
      }
      minX = std::min(minX, p.X);
      minY = std::min(minY, p.Y);
      maxX = std::max(maxX, p.X);
      maxY = std::max(maxY, p.Y);
    }
  if (any) *bounds = RectF{minX, minY, maxX - minX, maxY - minY};
  return Ok;
}

LinearGradientBrush::LinearGradientBrush(const RectF& rect, const Color& first, const Color& second, REAL angle,
                                         BOOL)
    : colors_{first.GetValue(), second.GetValue()}, positions_{0, 1} {
  const double a = angle * kPi / 180;
  dx_ = static_cast<REAL>(std::cos(a));
  dy_ = static_cast<REAL>(std::sin(a));
  // The rectangle's corners projected on the direction: the least is where
  // the first colour stands, the span reaches the greatest.
  double lo = 1e30, hi = -1e30;
  for (double cx : {0.0, 1.0})
    for (double cy : {0.0, 1.0}) {
      const double p = (rect.X + cx * rect.Width) * dx_ + (rect.Y + cy * rect.Height) * dy_;
      lo = std::min(lo, p);
      hi = std::max(hi, p);
    }
  start_ = static_cast<REAL>(lo);
  extent_ = static_cast<REAL>(hi - lo);
}

Status LinearGradientBrush::SetLinePresetBlend(const Color* colors, const REAL* positions, int count) {
  if (!colors || !positions || count < 2) return InvalidParameter;
  colors_.clear();
  positions_.clear();
  for (int i = 0; i < count; ++i) {
    colors_.push_back(colors[i].GetValue());
    positions_.push_back(positions[i]);
  }
  return Ok;
}

ARGB LinearGradientBrush::ColorAt(REAL x, REAL y) const {
  double t = extent_ > 0 ? ((x * dx_ + y * dy_) - start_) / extent_ : 0;
  t = std::clamp(t, 0.0, 1.0);
  if (t <= positions_.front()) return colors_.front();
  for (size_t i = 1; i < positions_.size(); ++i)
    if (t <= positions_[i]) {
      const double span = positions_[i] - positions_[i - 1];
      return Mix(colors_[i - 1], colors_[i], span > 0 ? (t - positions_[i - 1]) / span : 1);
    }
  return colors_.back();
}

Region::Region(const GraphicsPath* path) {
  if (path) path_ = *path;
}

HRGN Region::GetHRGN(const Graphics*) const {
  const auto& figures = path_.Figures();
  int x0, y0, x1, y1;
  HRGN out = CreateRectRgn(0, 0, 0, 0);
  if (!out || !Bounds(figures, 1, &x0, &y0, &x1, &y1)) return out;
  std::vector<pixman_box32_t> boxes;
  for (int y = y0; y < y1; ++y) {
    int x = x0;
    while (x < x1) {
      while (x < x1 && !InsidePolygons(figures, x + 0.5, y + 0.5)) ++x;
      const int begin = x;
      while (x < x1 && InsidePolygons(figures, x + 0.5, y + 0.5)) ++x;
      if (x > begin) boxes.push_back({begin, y, x, y + 1});
    }
  }
  auto region = plat::gdi::FindRegion(out);
  pixman_region32_fini(&region->r);
  if (!pixman_region32_init_rects(&region->r, boxes.data(), static_cast<int>(boxes.size())))
    pixman_region32_init(&region->r);
  return out;
}

const std::vector<std::vector<PointF>>& Graphics::Transformed(const GraphicsPath* path,
                                                              std::vector<std::vector<PointF>>* store) const {
  if (transform_.IsIdentity()) return path->Figures();
  *store = path->Figures();
  for (auto& figure : *store)
    for (PointF& p : figure) p = transform_.Apply(p);
  return *store;
}

Status Graphics::FillPath(const Brush* brush, const GraphicsPath* path) {
  if (!brush || !path) return InvalidParameter;
  std::vector<std::vector<PointF>> store;
  const auto& figures = Transformed(path, &store);
  int x0, y0, x1, y1;
  if (!Bounds(figures, 1, &x0, &y0, &x1, &y1)) return Ok;
  Shape shape;
  shape.figures = &figures;
  shape.boxes = FigureBoxes(figures);
  return Paint(dc_, smoothing_, brush, 0, &shape, FillCoverage, FillWhole, x0, y0, x1, y1);
}

Status Graphics::DrawPath(const Pen* pen, const GraphicsPath* path) {
  if (!pen || !path) return InvalidParameter;
  std::vector<std::vector<PointF>> store;
  const auto& figures = Transformed(path, &store);
  Shape shape;
  shape.figures = &figures;
  shape.closed = &path->Closed();
  shape.boxes = FigureBoxes(figures);
  shape.halfWidth = std::max<REAL>(pen->Width(), 1) / 2.0;
  shape.inset = pen->Alignment() == PenAlignmentInset;
  int x0, y0, x1, y1;
  if (!Bounds(figures, shape.halfWidth + 1, &x0, &y0, &x1, &y1)) return Ok;
  return Paint(dc_, smoothing_, nullptr, pen->Colour(), &shape, StrokeCoverage, StrokeWhole, x0, y0, x1, y1);
}

Status Graphics::FillRectangle(const Brush* brush, REAL x, REAL y, REAL width, REAL height) {
  GraphicsPath p;
  p.AddRectangle(RectF{x, y, width, height});
  return FillPath(brush, &p);
}

Status Graphics::DrawRectangle(const Pen* pen, REAL x, REAL y, REAL width, REAL height) {
  GraphicsPath p;
  p.AddRectangle(RectF{x, y, width, height});
  return DrawPath(pen, &p);
}

}  // namespace Gdiplus
