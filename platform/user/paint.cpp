// Painting state: update rectangles, WM_PAINT bookkeeping, BeginPaint.
// A window's paint state lives under its thread's queue lock, which also
// keeps the thread's count of windows needing paint, so retrieval looks at
// the windows only while that count is not zero.
#include <algorithm>
#include <cstring>

#include "platform/user/user_internal.h"

using namespace plat::user::detail;

namespace {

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
  if (erase) SendMessageA(hwnd, WM_ERASEBKGND, 0, 0);
  if (ps) {
    memset(ps, 0, sizeof *ps);
    ps->rcPaint = r;
    ps->fErase = erase ? FALSE : TRUE;
  }
  return nullptr;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }
