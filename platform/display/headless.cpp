// The headless backend: surfaces in memory, composed into the virtual screen
// only when asked.
#include <png.h>

#include <algorithm>
#include <cstdio>

#include "platform/display/display_internal.h"

namespace plat::display::detail {

// Accepts a rectangle only when neither side exceeds kMaxSide, which bounds one surface at 8192 x
// 8192 = 67,108,864 pixels. CreateSurface and SetGeometry ask here before they allocate.
bool Headless::SizeOk(const Rect& r) {
  return !r.Empty() && r.Width() <= kMaxSide && r.Height() <= kMaxSide;
}

// Returns 0 for a refused size. Ids count up from 1, so 0 never names a surface and PlaceAbove can
// use it to mean the bottom. A new surface goes on top of the stack but stays out of Compose until
// SetVisible.
SurfaceId Headless::CreateSurface(const SurfaceParams& params) {
  if (!SizeOk(params.rect)) return 0;
  std::lock_guard lk(mu_);
  const SurfaceId id = next_++;
  Surface& s = surfaces_[id];
  s.rect = params.rect;
  s.kind = params.kind;
  s.title = params.title;
  // Opaque white until the first Present. The vector must hold exactly width x height pixels at
  // all times, as every row offset in this class is computed from the width.
  s.pixels.assign(static_cast<size_t>(params.rect.Width()) * static_cast<size_t>(params.rect.Height()), 0xFFFFFFFFu);
  stacking_.push_back(id);
  return id;
}

bool Headless::DestroySurface(SurfaceId id) {
  std::lock_guard lk(mu_);
  if (surfaces_.erase(id) == 0) return false;
  // Table and stacking change under the same lock: Compose looks up each stacked id with at(),
  // which would throw on an id left behind.
  stacking_.erase(std::remove(stacking_.begin(), stacking_.end(), id), stacking_.end());
  return true;
}

bool Headless::SetGeometry(SurfaceId id, const Rect& rect) {
  if (!SizeOk(rect)) return false;
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return false;
  Surface& s = it->second;
  if (rect.Width() != s.rect.Width() || rect.Height() != s.rect.Height()) {
    // A new image of the new size keeps what the old one had where both reach.
    std::vector<uint32_t> fresh(static_cast<size_t>(rect.Width()) * static_cast<size_t>(rect.Height()), 0xFFFFFFFFu);
    // From 100x50 to 80x60, w is 80 and h is 50: the left 80 pixels of each old row survive and
    // the ten new rows at the bottom stay white. Rows are copied singly because the two images
    // differ in row length.
    const int w = std::min(rect.Width(), s.rect.Width());
    const int h = std::min(rect.Height(), s.rect.Height());
    for (int y = 0; y < h; ++y)
      std::copy_n(s.pixels.begin() + static_cast<ptrdiff_t>(y) * s.rect.Width(), w,
                  fresh.begin() + static_cast<ptrdiff_t>(y) * rect.Width());
    s.pixels.swap(fresh);
  }
  // Stored last, since the copy above still needs the old width to find the old rows.
  s.rect = rect;
  return true;
}

bool Headless::SetVisible(SurfaceId id, bool visible) {
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return false;
  it->second.visible = visible;
  return true;
}

bool Headless::SetTitle(SurfaceId id, std::string_view title) {
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return false;
  it->second.title.assign(title);
  return true;
}

bool Headless::PlaceAbove(SurfaceId id, SurfaceId below) {
  std::lock_guard lk(mu_);
  // Everything is checked before the stack is touched, so a refused call leaves the order as it
  // was.
  if (id == below || !surfaces_.count(id) || (below != 0 && !surfaces_.count(below))) return false;
  stacking_.erase(std::remove(stacking_.begin(), stacking_.end(), id), stacking_.end());
  // Searched only after id has been removed, because the removal shifts positions. With 1, 2, 3
  // from the bottom, placing 1 above 3 first leaves 2, 3 and then gives 2, 3, 1.
  auto at = below == 0 ? stacking_.begin() : std::find(stacking_.begin(), stacking_.end(), below) + 1;
  stacking_.insert(at, id);
  return true;
}

// Rectangles are in surface coordinates and are kept uncut; Compose cuts them to the surface. An
// empty list removes the shape, so the whole surface shows again.
bool Headless::SetShape(SurfaceId id, const std::vector<Rect>& rects) {
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return false;
  it->second.shape.clear();
  for (const Rect& r : rects)
    if (!r.Empty()) it->second.shape.push_back(r);
  // A shape of nothing but empty rectangles hides the whole surface.
  if (!rects.empty() && it->second.shape.empty()) it->second.shape.push_back(Rect{0, 0, 0, 0});
  return true;
}

bool Headless::Present(SurfaceId id, const uint32_t* pixels, int width, int height, int stride,
                       const Rect& damage) {
  // The stride counts bytes, not pixels: a row 100 pixels wide needs at least 400. It may be
  // larger when the caller's rows are padded.
  if (pixels == nullptr || width <= 0 || height <= 0 || stride < width * 4) return false;
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return false;
  Surface& s = it->second;
  // The image must be the surface's own size; the damage is cut to it.
  if (width != s.rect.Width() || height != s.rect.Height()) return false;
  // For a 200x100 image, damage of -5, 10, 50, 300 becomes 0, 10, 50, 100. Damage wholly outside
  // copies nothing and still succeeds.
  const int left = std::max(0, damage.left), top = std::max(0, damage.top);
  const int right = std::min(width, damage.right), bottom = std::min(height, damage.bottom);
  const auto* base = reinterpret_cast<const unsigned char*>(pixels);
  for (int y = top; y < bottom; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(base + static_cast<ptrdiff_t>(y) * stride);
    if (right > left)
      std::copy(row + left, row + right, s.pixels.begin() + static_cast<ptrdiff_t>(y) * width + left);
  }
  return true;
}

bool Headless::SetCursor(SurfaceId id, PointerShape shape) {
  // An image cursor needs its picture, so it can be set only through SetCursorImage.
  if (shape >= PointerShape::kImage) return false;
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return false;
  it->second.cursor = shape;
  // Keeps the pair consistent: CursorImageOf returns an empty image once a plain shape is chosen.
  it->second.cursorImage = CursorImage{};
  return true;
}

bool Headless::CursorImageOk(const CursorImage& image) {
  // The hot spot must be a pixel of the image: at width 32, hotX runs from 0 to 31.
  return image.width >= 1 && image.height >= 1 && image.width <= kMaxCursorSide && image.height <= kMaxCursorSide &&
         image.hotX >= 0 && image.hotY >= 0 && image.hotX < image.width && image.hotY < image.height &&
         image.pixels.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
}

bool Headless::SetCursorImage(SurfaceId id, const CursorImage& image) {
  if (!CursorImageOk(image)) return false;
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return false;
  it->second.cursor = PointerShape::kImage;
  it->second.cursorImage = image;
  return true;
}

CursorImage Headless::CursorImageOf(SurfaceId id) const {
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  return it == surfaces_.end() ? CursorImage{} : it->second.cursorImage;
}

PointerShape Headless::CursorOf(SurfaceId id) const {
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  return it == surfaces_.end() ? PointerShape::kArrow : it->second.cursor;
}

void Headless::SetInputSink(InputSink sink) {
  std::lock_guard lk(sinkMu_);
  sink_ = std::move(sink);
}

void Headless::Deliver(const InputEvent& e) {
  InputSink sink;
  {
    std::lock_guard lk(sinkMu_);
    // Copied under the lock but called after it is released, so a sink may itself call
    // SetInputSink without deadlock. A sink just replaced can therefore still receive an event
    // already on its way.
    sink = sink_;
  }
  if (sink) sink(e);
}

std::vector<Monitor> Headless::Monitors() {
  // One fixed primary monitor whose work area ends 40 rows above its bottom edge. The x11 backend
  // also falls back on it when it has no monitors of its own to report.
  return {Monitor{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1040}, true}};
}

std::vector<SurfaceId> Headless::Stacking() const {
  std::lock_guard lk(mu_);
  return stacking_;
}

Rect Headless::GeometryOf(SurfaceId id) const {
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  return it == surfaces_.end() ? Rect{} : it->second.rect;
}

bool Headless::IsVisible(SurfaceId id) const {
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  return it != surfaces_.end() && it->second.visible;
}

std::string Headless::TitleOf(SurfaceId id) const {
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  return it == surfaces_.end() ? std::string() : it->second.title;
}

// An unknown id reads as kFramed, just like a real framed surface; Exists tells them apart.
SurfaceKind Headless::KindOf(SurfaceId id) const {
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  return it == surfaces_.end() ? SurfaceKind::kFramed : it->second.kind;
}

bool Headless::Exists(SurfaceId id) const {
  std::lock_guard lk(mu_);
  return surfaces_.count(id) != 0;
}

bool Headless::CopyPixels(SurfaceId id, const Rect& r, std::vector<uint32_t>* out) const {
  std::lock_guard lk(mu_);
  auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return false;
  const Surface& s = it->second;
  // Refuses instead of cutting. Callers cut beforehand, but the surface may have been resized
  // since they read its geometry, so the bounds are tested again under the lock.
  if (r.left < 0 || r.top < 0 || r.right > s.rect.Width() || r.bottom > s.rect.Height() || r.Empty()) return false;
  out->resize(static_cast<size_t>(r.Width()) * static_cast<size_t>(r.Height()));
  for (int y = r.top; y < r.bottom; ++y)
    std::copy_n(s.pixels.begin() + static_cast<ptrdiff_t>(y) * s.rect.Width() + r.left, r.Width(),
                out->begin() + static_cast<ptrdiff_t>(y - r.top) * r.Width());
  return true;
}

std::vector<uint32_t> Headless::Compose(const Rect& area) const {
  // Each side may reach 4 x 8192 = 32768 pixels; beyond that, or for an empty area, the result is
  // an empty vector.
  if (area.Empty() || area.Width() > 4 * kMaxSide || area.Height() > 4 * kMaxSide) return {};
  const int aw = area.Width();
  std::vector<uint32_t> out(static_cast<size_t>(aw) * static_cast<size_t>(area.Height()), kDesktopColour);
  std::lock_guard lk(mu_);
  // Painted bottom to top, so a higher surface overwrites what lies under it. Pixels are copied as
  // they are, with no alpha blending.
  for (SurfaceId id : stacking_) {
    const Surface& s = surfaces_.at(id);
    if (!s.visible) continue;
    // The overlap is in screen coordinates. With the area starting at 100 and the surface at 80,
    // left is 100: reading starts at surface column 20 and writing at output column 0.
    const int left = std::max(area.left, s.rect.left), right = std::min(area.right, s.rect.right);
    const int top = std::max(area.top, s.rect.top), bottom = std::min(area.bottom, s.rect.bottom);
    if (right <= left || bottom <= top) continue;
    for (int y = top; y < bottom; ++y) {
      const int sy = y - s.rect.top;
      const uint32_t* src = s.pixels.data() + static_cast<ptrdiff_t>(sy) * s.rect.Width();
      uint32_t* dst = out.data() + static_cast<ptrdiff_t>(y - area.top) * aw;
      if (s.shape.empty()) {
        std::copy(src + (left - s.rect.left), src + (right - s.rect.left), dst + (left - area.left));
        continue;
      }
      for (const Rect& r : s.shape) {
        // The 0, 0, 0, 0 rectangle that SetShape stores for an all-empty shape matches no row
        // here, which is what hides the surface.
        if (sy < r.top || sy >= r.bottom) continue;
        const int l = std::max(left, s.rect.left + r.left), rr = std::min(right, s.rect.left + r.right);
        if (rr > l) std::copy(src + (l - s.rect.left), src + (rr - s.rect.left), dst + (l - area.left));
      }
    }
  }
  return out;
}

}  // namespace plat::display::detail

namespace plat::display {

std::unique_ptr<Backend> MakeHeadless() { return std::make_unique<detail::Headless>(); }

bool WritePng(const std::string& path, const std::vector<uint32_t>& pixels, int width, int height) {
  // libpng reads height rows of width pixels from the buffer without knowing its size, so the
  // count must match exactly.
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height))
    return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  // The screen is opaque (premultiplied and straight BGRA are then the same):
  // the alpha byte is forced to 255.
  std::vector<uint32_t> opaque(pixels);
  for (uint32_t& p : opaque) p |= 0xFF000000u;
  image.format = PNG_FORMAT_BGRA;
  // The row stride is given in components, four bytes to a pixel here.
  const int ok = png_image_write_to_file(&image, path.c_str(), 0, opaque.data(), width * 4, nullptr);
  png_image_free(&image);
  return ok != 0;
}

}  // namespace plat::display
