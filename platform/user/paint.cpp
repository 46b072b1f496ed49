// Painting state: update rectangles, WM_PAINT bookkeeping, BeginPaint.
// A window's paint state lives under its thread's queue lock, which also
// keeps the thread's count of windows needing paint, so retrieval looks at
// the windows only while that count is not zero.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/user/surface_paint.h"
#include "platform/user/user_internal.h"

using namespace plat::user::detail;
using plat::user::surface::PaintArea;

namespace {

std::atomic<const plat::user::surface::Hooks*> g_hooks{nullptr};

RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.right <= r.left || r.bottom <= r.top) r = RECT{};
  return r;
}

bool IsChild(HWND h) { return (static_cast<DWORD>(GetWindowLongPtrA(h, GWL_STYLE)) & WS_CHILD) != 0; }

// A window's client rectangle in the surface of its top-level window.
RECT ClientInSurface(HWND h, const RECT& topRect) {
  RECT c{};
  GetClientRect(h, &c);
  POINT o{0, 0};
  ClientToScreen(h, &o);
  return RECT{o.x - topRect.left, o.y - topRect.top, o.x - topRect.left + c.right, o.y - topRect.top + c.bottom};
}

// Leaves a shown window out of a paint area: its window rectangle, or only
// what its region holds when it has one.
void ExcludeShown(HWND c, const RECT& tr, PaintArea* a) {
  if (!(static_cast<DWORD>(GetWindowLongPtrA(c, GWL_STYLE)) & WS_VISIBLE)) return;
  RECT cr{};
  GetWindowRect(c, &cr);
  const RECT at{cr.left - tr.left, cr.top - tr.top, cr.right - tr.left, cr.bottom - tr.top};
  std::vector<RECT> shape;
  if (!plat::user::surface::GetWindowShape(c, &shape)) {
    a->exclude.push_back(at);
    return;
  }
  for (const RECT& x : shape) {
    const RECT part = Intersect(at, RECT{x.left + at.left, x.top + at.top, x.right + at.left, x.bottom + at.top});
    if (part.right > part.left) a->exclude.push_back(part);
  }
}

// Where a paint of the window may draw: its client area (whole: its window
// rectangle) within the update rectangle, inside every ancestor's client
// area, less its visible child windows (children always paint themselves)
// and, where it clips siblings, the siblings shown above it. False when
// nothing shows.
bool AreaOf(HWND hwnd, const RECT& update, PaintArea* a, bool whole = false) {
  if (!IsWindowVisible(hwnd)) return false;
  HWND top = hwnd;
  while (IsChild(top)) {
    HWND parent = GetParent(top);
    if (parent == nullptr) break;
    top = parent;
  }
  RECT tr{};
  if (!GetWindowRect(top, &tr)) return false;
  a->top = top;
  a->width = tr.right - tr.left;
  a->height = tr.bottom - tr.top;
  RECT client = ClientInSurface(hwnd, tr);
  if (whole) {
    RECT wr{};
    GetWindowRect(hwnd, &wr);
    client = RECT{wr.left - tr.left, wr.top - tr.top, wr.right - tr.left, wr.bottom - tr.top};
  }
  a->origin = POINT{client.left, client.top};
  RECT inc = Intersect(client, RECT{update.left + client.left, update.top + client.top, update.right + client.left,
                                    update.bottom + client.top});
  for (HWND p = hwnd; p != top && IsChild(p);) {
    p = GetParent(p);
    if (p == nullptr) break;
    inc = Intersect(inc, ClientInSurface(p, tr));
  }
  a->include = Intersect(inc, RECT{0, 0, a->width, a->height});
  if (a->include.right <= a->include.left) return false;
  for (HWND p = hwnd; p != nullptr;) {
    std::vector<RECT> shape;
    if (plat::user::surface::GetWindowShape(p, &shape)) {
      RECT wr{};
      GetWindowRect(p, &wr);
      for (RECT& r : shape) {
        r.left += wr.left - tr.left;
        r.right += wr.left - tr.left;
        r.top += wr.top - tr.top;
        r.bottom += wr.top - tr.top;
      }
      a->shapes.push_back(std::move(shape));
    }
    if (p == top || !IsChild(p)) break;
    p = GetParent(p);
  }
  for (HWND c = GetWindow(hwnd, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) ExcludeShown(c, tr, a);
  // A window that clips its siblings (and each such ancestor on the way up)
  // leaves out the siblings above it: a lower one that repaints cannot draw
  // over a higher one.
  for (HWND p = hwnd; p != top && IsChild(p);) {
    if ((static_cast<DWORD>(GetWindowLongPtrA(p, GWL_STYLE)) & WS_CLIPSIBLINGS) != 0)
      for (HWND s = GetWindow(p, GW_HWNDPREV); s != nullptr; s = GetWindow(s, GW_HWNDPREV)) ExcludeShown(s, tr, a);
    p = GetParent(p);
    if (p == nullptr) break;
  }
  return true;
}

// Clears the update state (queue lock held).
void ValidateLocked(Queue* q, Window* w) {
  if (w->needsPaint) --q->paintCount;
  w->needsPaint = false;
  w->erase = false;
  w->update = RECT{};
}

}  // namespace

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  RECT r;
  if (rect) {
    r = *rect;
  } else {
    std::lock_guard lk(w->mu);
    r = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  }
  Queue* q = w->queue.get();
  if (!q) return TRUE;  // the desktop window
  std::lock_guard lk(q->mu);
  if (!w->alive.load()) return TRUE;
  if (!w->needsPaint) {
    w->update = r;
    w->needsPaint = true;
    ++q->paintCount;
  } else {
    w->update.left = std::min(w->update.left, r.left);
    w->update.top = std::min(w->update.top, r.top);
    w->update.right = std::max(w->update.right, r.right);
    w->update.bottom = std::max(w->update.bottom, r.bottom);
  }
  w->erase = w->erase || erase;
  WakeLocked(q, QS_PAINT);
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  if (Queue* q = w->queue.get()) {
    std::lock_guard lk(q->mu);
    ValidateLocked(q, w.get());
  }
  return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  Queue* q = w->queue.get();
  if (!q) {
    if (rect) *rect = RECT{};
    return FALSE;
  }
  std::lock_guard lk(q->mu);
  if (rect) *rect = w->needsPaint ? w->update : RECT{};
  return w->needsPaint ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  bool paint = false;
  if (Queue* q = w->queue.get()) {
    std::lock_guard lk(q->mu);
    paint = w->needsPaint;
  }
  if (paint) SendMessageA(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

// The DC draws into the top-level window's surface, clipped to what of the
// window shows; without the graphics library, or for a hidden window, the
// paint is only validated and there is no DC.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return nullptr;
  bool erase = false;
  RECT r{};
  if (Queue* q = w->queue.get()) {
    std::lock_guard lk(q->mu);
    erase = w->erase;
    r = w->update;
    ValidateLocked(q, w.get());
  }
  HDC dc = nullptr;
  PaintArea area;
  const plat::user::surface::Hooks* hooks = g_hooks.load(std::memory_order_acquire);
  if (hooks != nullptr && ps != nullptr && AreaOf(hwnd, r, &area)) dc = hooks->open(area);
  if (erase) SendMessageA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  if (ps) {
    memset(ps, 0, sizeof *ps);
    ps->hdc = dc;
    ps->rcPaint = r;
    ps->fErase = erase ? FALSE : TRUE;
    // What EndPaint presents, in surface coordinates.
    if (dc != nullptr) ps->rcPaint = RECT{area.include.left - area.origin.x, area.include.top - area.origin.y,
                                          area.include.right - area.origin.x, area.include.bottom - area.origin.y};
  }
  return dc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  const plat::user::surface::Hooks* hooks = g_hooks.load(std::memory_order_acquire);
  if (ps == nullptr || ps->hdc == nullptr || hooks == nullptr) return TRUE;
  POINT o{0, 0};
  RECT top{};
  HWND root = hwnd;
  while (IsChild(root) && GetParent(root) != nullptr) root = GetParent(root);
  ClientToScreen(hwnd, &o);
  GetWindowRect(root, &top);
  const int dx = o.x - top.left, dy = o.y - top.top;
  hooks->close(ps->hdc, RECT{ps->rcPaint.left + dx, ps->rcPaint.top + dy, ps->rcPaint.right + dx,
                             ps->rcPaint.bottom + dy});
  return TRUE;
}

namespace plat::user::surface {

void SetHooks(const Hooks* hooks) { g_hooks.store(hooks, std::memory_order_release); }

bool WindowDcArea(HWND hwnd, bool whole, PaintArea* area) {
  if (area == nullptr || !IsWindow(hwnd)) return false;
  RECT all{};
  if (whole) {
    RECT wr{};
    GetWindowRect(hwnd, &wr);
    all = RECT{0, 0, wr.right - wr.left, wr.bottom - wr.top};
  } else {
    GetClientRect(hwnd, &all);
  }
  return AreaOf(hwnd, all, area, whole);
}

bool SetWindowShape(HWND hwnd, const std::vector<RECT>* rects, bool redraw) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return false;
  {
    std::lock_guard lk(w->mu);
    w->hasShape = rects != nullptr;
    w->shape = rects ? *rects : std::vector<RECT>{};
    ++w->shapeSerial;
  }
  DisplaySync(hwnd);
  if (redraw && IsWindowVisible(hwnd)) {
    // A child's parent paints what the child no longer covers.
    HWND parent = IsChild(hwnd) ? GetParent(hwnd) : nullptr;
    InvalidateTree(parent != nullptr ? parent : hwnd);
  }
  return true;
}

bool GetWindowShape(HWND hwnd, std::vector<RECT>* rects) {
  WindowPtr w = Find(hwnd);
  if (!w) return false;
  std::lock_guard lk(w->mu);
  if (!w->hasShape) return false;
  if (rects) *rects = w->shape;
  return true;
}

}  // namespace plat::user::surface

namespace plat::user::detail {

const plat::user::surface::Hooks* SurfaceHooks() { return g_hooks.load(std::memory_order_acquire); }

bool ShapeHolds(HWND hwnd, POINT p) {
  WindowPtr w = Find(hwnd);
  if (!w) return false;
  std::lock_guard lk(w->mu);
  if (!w->hasShape) return true;
  for (const RECT& r : w->shape)
    if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) return true;
  return false;
}

void InvalidateTree(HWND hwnd) {
  InvalidateRect(hwnd, nullptr, TRUE);
  for (HWND c = GetWindow(hwnd, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
    if (static_cast<DWORD>(GetWindowLongPtrA(c, GWL_STYLE)) & WS_VISIBLE) InvalidateTree(c);
}

}  // namespace plat::user::detail
