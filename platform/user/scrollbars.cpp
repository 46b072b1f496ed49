// Scroll bars of windows: the range, page and position of each window's
// horizontal and vertical bar. The bars are not drawn; the windows that
// scroll keep their view in them, and callers read and move it as they
// would a drawn bar's.
#include <algorithm>
#include <climits>

#include "platform/user/user_internal.h"

using namespace plat::user::detail;

namespace {

// The window's bar for SB_HORZ or SB_VERT; null (with the error set) for
// another bar or a dead window.
Window::ScrollBar* BarOf(const WindowPtr& w, int bar) {
  if (!w) return nullptr;
  if (bar != SB_HORZ && bar != SB_VERT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &w->scroll[bar];
}

// Page within 0 .. range size; position within min .. max - page + 1.
void ClampBar(Window::ScrollBar* b) {
  const long long span = static_cast<long long>(b->max) - b->min + 1;
  b->page = static_cast<UINT>(std::clamp<long long>(b->page, 0, std::max<long long>(0, span)));
  const long long top = std::max<long long>(b->min, static_cast<long long>(b->max) - std::max<long long>(1, b->page) + 1);
  b->pos = static_cast<int>(std::clamp<long long>(b->pos, b->min, top));
}

}  // namespace

int SetScrollInfo(HWND hwnd, int bar, LPCSCROLLINFO info, BOOL redraw) {
  (void)redraw;
  WindowPtr w = FindFail(hwnd);
  Window::ScrollBar* b = BarOf(w, bar);
  if (b == nullptr) return 0;
  std::lock_guard lk(w->mu);
  if (info == nullptr) return b->pos;
  b->set = true;
  if (info->fMask & SIF_RANGE) {
    b->min = info->nMin;
    b->max = std::max(info->nMin, info->nMax);
  }
  if (info->fMask & SIF_PAGE) b->page = info->nPage;
  if (info->fMask & SIF_POS) b->pos = info->nPos;
  ClampBar(b);
  b->trackPos = b->pos;
  return b->pos;
}

BOOL GetScrollInfo(HWND hwnd, int bar, LPSCROLLINFO info) {
  WindowPtr w = FindFail(hwnd);
  Window::ScrollBar* b = BarOf(w, bar);
  if (b == nullptr || info == nullptr) return FALSE;
  std::lock_guard lk(w->mu);
  if (!b->set) {
    SetLastError(ERROR_NO_SCROLLBARS);
    return FALSE;
  }
  if (info->fMask & SIF_RANGE) {
    info->nMin = b->min;
    info->nMax = b->max;
  }
  if (info->fMask & SIF_PAGE) info->nPage = b->page;
  if (info->fMask & SIF_POS) info->nPos = b->pos;
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = b->trackPos;
  return TRUE;
}

int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw) {
  (void)redraw;
  WindowPtr w = FindFail(hwnd);
  Window::ScrollBar* b = BarOf(w, bar);
  if (b == nullptr) return 0;
  std::lock_guard lk(w->mu);
  const int old = b->pos;
  b->set = true;
  b->pos = pos;
  ClampBar(b);
  b->trackPos = b->pos;
  return old;
}

int GetScrollPos(HWND hwnd, int bar) {
  WindowPtr w = FindFail(hwnd);
  Window::ScrollBar* b = BarOf(w, bar);
  if (b == nullptr) return 0;
  std::lock_guard lk(w->mu);
  return b->pos;
}

BOOL SetScrollRange(HWND hwnd, int bar, int minPos, int maxPos, BOOL redraw) {
  (void)redraw;
  if (static_cast<long long>(maxPos) - minPos > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WindowPtr w = FindFail(hwnd);
  Window::ScrollBar* b = BarOf(w, bar);
  if (b == nullptr) return FALSE;
  std::lock_guard lk(w->mu);
  b->set = true;
  b->min = minPos;
  b->max = std::max(minPos, maxPos);
  ClampBar(b);
  b->trackPos = b->pos;
  return TRUE;
}

BOOL GetScrollRange(HWND hwnd, int bar, int* minPos, int* maxPos) {
  WindowPtr w = FindFail(hwnd);
  Window::ScrollBar* b = BarOf(w, bar);
  if (b == nullptr || minPos == nullptr || maxPos == nullptr) return FALSE;
  std::lock_guard lk(w->mu);
  *minPos = b->set ? b->min : 0;
  *maxPos = b->set ? b->max : 0;
  return TRUE;
}
