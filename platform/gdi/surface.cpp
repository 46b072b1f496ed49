// Window surfaces: each top-level window that paints has a 32-bit picture of
// its whole rectangle; BeginPaint's DC and a window's own DC (GetDC,
// GetWindowDC) draw into it at the window's origin, limited to what of that
// window shows, and EndPaint or ReleaseDC hands the drawn part to the display.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/gdi/gdi_internal.h"
#include "platform/user/surface_paint.h"

#include <plat/errors.h>

#include <vector>

namespace plat::gdi {
namespace {

// The largest window side a surface is made for (the display's limit).
constexpr int kMaxSurfaceSide = 8192;

// The mutex guards the map, and each entry owns its bitmap: SurfaceOf adds and replaces entries,
// Forget removes them, and both delete the bitmap they drop.
struct SurfaceTable {
  std::mutex mu;
  std::map<HWND, uint32_t> bitmaps;  // top-level window -> bitmap id
};

// The table is never destroyed, so a call that arrives while static objects are being torn down at
// exit still finds a live mutex and map.
SurfaceTable& Surfaces() {
  static auto* t = new SurfaceTable;
  return *t;
}

// The window's surface picture of the given size; a new size starts white.
std::shared_ptr<Bitmap> SurfaceOf(HWND top, int width, int height, uint32_t* id) {
  SurfaceTable& t = Surfaces();
  std::lock_guard lk(t.mu);
  auto it = t.bitmaps.find(top);
  if (it != t.bitmaps.end()) {
    auto b = FindBitmap(HandleOf<HBITMAP>(it->second));
    if (b && b->width == width && b->height == height) {
      *id = it->second;
      return b;
    }
    // Reached when the size changed or the stored id no longer finds a bitmap. The old pixels are
    // not carried over to the new picture.
    DeleteObject(HandleOf<HBITMAP>(it->second));
    t.bitmaps.erase(it);
  }
  BYTE* bits = nullptr;
  HBITMAP made = NewDibSection32(width, height, &bits);
  auto b = FindBitmap(made);
  // Nothing is recorded on failure, so the next call for this window tries again.
  if (!b) return nullptr;
  // The stride is in bytes, so a stride of 400 and 50 rows give 100 * 50 = 5000 pixels to fill.
  std::fill_n(reinterpret_cast<uint32_t*>(b->bits), b->stride / 4 * static_cast<size_t>(height), 0xFFFFFFFFu);
  t.bitmaps[top] = IdOf(made);
  *id = IdOf(made);
  return b;
}

// Makes a memory DC with the window's surface selected and sets its visible region to the include
// rectangle, less the excluded rectangles, within every shape. Null means that no DC could be made
// for the area.
HDC Open(const plat::user::surface::PaintArea& a) {
  if (a.top == nullptr || a.width <= 0 || a.height <= 0 || a.width > kMaxSurfaceSide || a.height > kMaxSurfaceSide)
    return nullptr;
  uint32_t id = 0;
  if (!SurfaceOf(a.top, a.width, a.height, &id)) return nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  auto m = FindMemoryDc(dc);
  if (!m) return nullptr;
  // The DC is new and not yet handed out: no other thread reaches it.
  m->selected = id;
  // A non-null windowTop is what marks a DC as a window's: Close and CloseWindowDc leave other DCs
  // alone.
  m->windowTop = a.top;
  auto visible = std::make_shared<Region>();
  // Initialising does not free what a region already holds, so it is released first.
  pixman_region32_fini(&visible->r);
  pixman_region32_init_rect(&visible->r, a.include.left, a.include.top,
                            static_cast<unsigned>(a.include.right - a.include.left),
                            static_cast<unsigned>(a.include.bottom - a.include.top));
  for (const RECT& x : a.exclude) {
    // An empty or inverted rectangle has nothing to cut, and a negative side would turn into a
    // huge one in the unsigned casts below.
    if (x.right <= x.left || x.bottom <= x.top) continue;
    pixman_region32_t cut;
    pixman_region32_init_rect(&cut, x.left, x.top, static_cast<unsigned>(x.right - x.left),
                              static_cast<unsigned>(x.bottom - x.top));
    pixman_region32_subtract(&visible->r, &visible->r, &cut);
    pixman_region32_fini(&cut);
  }
  // Each shape narrows the result further. A shape without a usable rectangle gives an empty
  // region, which leaves nothing visible.
  for (const std::vector<RECT>& shape : a.shapes) {
    std::vector<pixman_box32_t> boxes;
    for (const RECT& x : shape)
      if (x.right > x.left && x.bottom > x.top) boxes.push_back({x.left, x.top, x.right, x.bottom});
    pixman_region32_t within;
    pixman_region32_init_rects(&within, boxes.data(), static_cast<int>(boxes.size()));
    pixman_region32_intersect(&visible->r, &visible->r, &within);
    pixman_region32_fini(&within);
  }
  m->visible = visible;
  m->origin = a.origin;
  // Logical (0, 0) now falls on the window's origin: with an origin of (8, 30), text put at (5, 5)
  // lands at (13, 35) on the surface.
  m->state.viewport = a.origin;
  return dc;
}

// Presents the painted part and deletes the DC, even when there is nothing to present. The surface
// stays in the table for the next Open.
void Close(HDC dc, const RECT& painted) {
  auto m = FindMemoryDc(dc);
  if (!m || m->windowTop == nullptr) return;
  if (auto b = FindBitmap(HandleOf<HBITMAP>(m->selected))) {
    // Clips to the picture: on a 200 by 100 surface, {-5, 10, 250, 40} becomes {0, 10, 200, 40}.
    const RECT damage{std::max<LONG>(0, painted.left), std::max<LONG>(0, painted.top),
                      std::min<LONG>(b->width, painted.right), std::min<LONG>(b->height, painted.bottom)};
    if (damage.right > damage.left && damage.bottom > damage.top)
      plat::user::surface::Present(m->windowTop, reinterpret_cast<const uint32_t*>(b->bits), b->width, b->height,
                                   static_cast<int>(b->stride), damage);
  }
  DeleteDC(dc);
}

void FillWith(HDC dc, const RECT& rect, HBRUSH brush) { FillRect(dc, &rect, brush); }

void Forget(HWND top) {
  SurfaceTable& t = Surfaces();
  std::lock_guard lk(t.mu);
  auto it = t.bitmaps.find(top);
  if (it == t.bitmaps.end()) return;
  DeleteObject(HandleOf<HBITMAP>(it->second));
  t.bitmaps.erase(it);
}

// The clip is applied before the origin moves, so it is read in the coordinates in force on entry;
// in the other order it would shift by the offset. The returned level is what Leave needs to undo
// both.
int Enter(HDC dc, POINT offset, const RECT& clip) {
  const int level = SaveDC(dc);
  IntersectClipRect(dc, clip.left, clip.top, clip.right, clip.bottom);
  OffsetViewportOrgEx(dc, offset.x, offset.y, nullptr);
  return level;
}

void Leave(HDC dc, int level) { RestoreDC(dc, level); }

// The initialisers are positional and must follow the field order of Hooks.
constexpr plat::user::surface::Hooks kHooks{Open, Close, FillWith, Forget, Enter, Leave};

}  // namespace

// Narrows the region in place, in device units, by the DC's own clip and then by what the window
// shows; a limit that is not set leaves it unchanged.
void LimitToDc(const MemoryDc& dc, pixman_region32_t* region) {
  if (dc.state.hasClip && dc.state.clip) pixman_region32_intersect(region, region, &dc.state.clip->r);
  if (dc.visible) pixman_region32_intersect(region, region, &dc.visible->r);
}

void InstallSurfaceHooks() { plat::user::surface::SetHooks(&kHooks); }

HDC OpenWindowDc(HWND hwnd, bool whole) {
  plat::user::surface::PaintArea area;
  if (!plat::user::surface::WindowDcArea(hwnd, whole, &area)) return nullptr;
  return Open(area);
}

// False means the DC is not a window's and has been left untouched. What was drawn is not tracked,
// so the bounding box of the whole visible region is presented.
bool CloseWindowDc(HDC dc) {
  auto m = FindMemoryDc(dc);
  if (!m || m->windowTop == nullptr) return false;
  RECT shown{};
  if (m->visible) {
    const pixman_box32_t* e = pixman_region32_extents(&m->visible->r);
    shown = RECT{e->x1, e->y1, e->x2, e->y2};
  }
  Close(dc, shown);
  return true;
}

}  // namespace plat::gdi

// The window keeps the region's rectangles; the region handle is deleted on
// success, as the window now owns the region.
int SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw) {
  if (region == nullptr) return plat::user::surface::SetWindowShape(hwnd, nullptr, redraw != FALSE) ? 1 : 0;
  auto r = plat::gdi::FindRegion(region);
  if (!r) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  int n = 0;
  // The rectangles belong to the region, so they are copied out before the handle is deleted
  // below.
  const pixman_box32_t* boxes = pixman_region32_rectangles(&r->r, &n);
  std::vector<RECT> rects;
  rects.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) rects.push_back(RECT{boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
  // On failure the region handle is not deleted and stays with the caller.
  if (!plat::user::surface::SetWindowShape(hwnd, &rects, redraw != FALSE)) return 0;
  DeleteObject(region);
  return 1;
}

// Replaces the contents of an existing region with the window's shape; the handle stays the
// caller's.
int GetWindowRgn(HWND hwnd, HRGN region) {
  auto r = plat::gdi::FindRegion(region);
  std::vector<RECT> rects;
  if (!r || !plat::user::surface::GetWindowShape(hwnd, &rects)) return RGN_ERROR;
  std::vector<pixman_box32_t> boxes;
  boxes.reserve(rects.size());
  for (const RECT& x : rects) boxes.push_back({x.left, x.top, x.right, x.bottom});
  pixman_region32_t copy;
  pixman_region32_init_rects(&copy, boxes.data(), static_cast<int>(boxes.size()));
  pixman_region32_copy(&r->r, &copy);
  pixman_region32_fini(&copy);
  // Counted after pixman has merged the rectangles: {0, 0, 10, 10} and {10, 0, 20, 10} become one,
  // which is reported as SIMPLEREGION.
  const int count = pixman_region32_n_rects(&r->r);
  return count == 0 ? NULLREGION : count == 1 ? SIMPLEREGION : COMPLEXREGION;
}
