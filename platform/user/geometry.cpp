// Window position and visibility (SetWindowPos, ShowWindow), coordinate
// mapping, the monitor table, system metrics and the synthetic cursor.
#include <plat/display.h>
#include <plat/testing/user.h>
#include <plat/thread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>

#include "platform/user/thread_calls.h"
#include "platform/user/user_internal.h"

namespace plat::user::detail {
namespace {

constexpr int kD = plat::testing::SpyEntry::kDirect;

// Both rectangles are in screen coordinates, and right and bottom lie one past the last pixel, as
// Inside tests them.
struct Monitor {
  RECT monitor;
  RECT work;
};

// The work area ends 40 pixels above the bottom of the screen. The same row stands in whenever the
// source is empty.
const Monitor kDefaultMonitor{RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}};

// The monitors the answers come from (primary first): a test's table while a
// MonitorScope lasts; else the display's own where it shows a desktop; else
// the one default monitor. The app-bar recorder's work area replaces the
// primary monitor's while bars are placed.
std::mutex g_displayLock;
// Kept without the reserved work area, so that dropping the reservation brings back the work area
// the monitor had before. Guarded by g_displayLock, like the other plain globals here.
std::vector<Monitor> g_source{kDefaultMonitor};
// While set, Refresh returns before it asks the display for anything.
bool g_scoped = false;
// g_reserved counts only while this is set.
bool g_haveReserved = false;
RECT g_reserved{};
// The display the source was read from, and its generation and serial then.
const plat::display::Backend* g_readFrom = nullptr;
// Refresh reads the monitors again when the display, its generation or its serial differs from
// what is kept here.
uint64_t g_readGeneration = 0;
uint64_t g_readSerial = 0;

// The table that the queries answer from; hold g_displayLock while using the reference. It always
// has at least one row, with the primary monitor at index 0, so front() needs no check.
std::vector<Monitor>& Monitors() {
  static std::vector<Monitor> m{kDefaultMonitor};
  return m;
}

// The table from the source and the reserved work area.
void RebuildLocked() {
  // Works on a copy, so that the reserved area laid over the first row never gets into g_source.
  std::vector<Monitor> table = g_source.empty() ? std::vector<Monitor>{kDefaultMonitor} : g_source;
  if (g_haveReserved) table.front().work = g_reserved;
  Monitors() = std::move(table);
}

RECT FromDisplay(const plat::display::Rect& r) { return RECT{r.left, r.top, r.right, r.bottom}; }

// Reads the display's monitors again when they may have changed. The display
// is asked without the table's lock (its own lock may be busy presenting).
void Refresh() {
  {
    std::lock_guard lk(g_displayLock);
    if (g_scoped) return;
  }
  // Generation and serial are read before the monitor list. If the list changes in between, the
  // older numbers are stored with it and the next call sees a difference and reads again; the
  // other order could keep a stale table.
  const uint64_t generation = plat::display::CurrentGeneration();
  plat::display::Backend& backend = plat::display::Current();
  // Only the x11 display supplies its own monitors; with any other the default monitor stands.
  const bool desktop = backend.Name() == "x11";
  const uint64_t serial = backend.MonitorsSerial();
  {
    std::lock_guard lk(g_displayLock);
    if (!desktop) {
      // A null g_readFrom means the source did not come from a display, so there is nothing to put
      // back.
      if (g_readFrom == nullptr) return;
      g_readFrom = nullptr;
      g_source = {kDefaultMonitor};
      RebuildLocked();
      return;
    }
    if (g_readFrom == &backend && g_readGeneration == generation && g_readSerial == serial) return;
  }
  std::vector<Monitor> list;
  for (const plat::display::Monitor& m : backend.Monitors()) {
    // Empty monitors get no row, and one without a work area counts as usable in full.
    if (m.monitor.Empty()) continue;
    const Monitor row{FromDisplay(m.monitor), m.work.Empty() ? FromDisplay(m.monitor) : FromDisplay(m.work)};
    // The primary goes to the front whatever its place in the display's list, because index 0 is
    // what the handles and metrics treat as primary.
    if (m.primary) {
      list.insert(list.begin(), row);
    } else {
      list.push_back(row);
    }
  }
  std::lock_guard lk(g_displayLock);
  // The lock was free while the display was asked, so a MonitorScope may have begun meanwhile and
  // its table must stay. An empty answer keeps the former table too.
  if (g_scoped || list.empty()) return;
  g_source = std::move(list);
  g_readFrom = &backend;
  g_readGeneration = generation;
  g_readSerial = serial;
  RebuildLocked();
}
// Guarded by g_displayLock, in screen coordinates.
POINT g_cursorPoint{0, 0};
std::atomic<bool> g_swapButtons{false};

// Monitor handles are 1-based indexes into the table (primary first).
HMONITOR ToHandle(size_t index) { return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(index + 1)); }

// Left and top belong to the rectangle, right and bottom do not: x = 1920 is outside a monitor
// spanning 0 to 1920, so a point on a shared edge belongs to one monitor only.
bool Inside(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// Squared distance from p to the nearest pixel of r, 0 when p is inside. The + 1 is there because
// right and bottom are exclusive: for (1930, 1090) and a 1920 by 1080 monitor at the origin, dx
// and dy are both 11 and the result is 242.
long long DistanceSq(const RECT& r, POINT p) {
  long long dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - r.right + 1 : 0);
  long long dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - r.bottom + 1 : 0);
  return dx * dx + dy * dy;
}

// Area shared by a and b, 0 when they only touch. Both signs are tested before multiplying, since
// rectangles apart in both directions, say w = -10 and h = -10, would otherwise yield an area of
// 100.
long long Overlap(const RECT& a, const RECT& b) {
  long long w = std::min(a.right, b.right) - std::max(a.left, b.left);
  long long h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return (w > 0 && h > 0) ? w * h : 0;
}

// Frame widths of a window: left, top, right, bottom.
RECT Frame(DWORD style, DWORD exStyle) { return StyleFrame(style, exStyle); }

// The client area's distances from the window's edges.
RECT Insets(const WindowPtr& w) {
  {
    std::lock_guard lk(w->mu);
    // Until CalcClientArea has stored an answer from the window procedure, the widths come from
    // the styles.
    if (w->calcDone) return w->insets;
  }
  return Frame(w->style.load(), w->exStyle.load());
}

}  // namespace

// The widest matching edge wins, so the tests run from thick to thin. WS_CAPTION with
// WS_THICKFRAME gives {8, 31, 8, 8}; WS_EX_CLIENTEDGE on top of that gives {10, 33, 10, 10}.
RECT StyleFrame(DWORD style, DWORD exStyle) {
  LONG edge = 0;
  if (style & WS_THICKFRAME)
    edge = 8;
  else if (style & WS_DLGFRAME)
    edge = 3;
  else if (style & WS_BORDER)
    edge = 1;
  if (exStyle & WS_EX_CLIENTEDGE) edge += 2;
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so the whole mask is compared; a
  // window with a border alone gets no caption height.
  LONG caption = (style & WS_CAPTION) == WS_CAPTION ? 23 : 0;
  return RECT{edge, edge + caption, edge, edge};
}

namespace {

// A copy taken under the window's lock. For a child it is relative to the parent's client origin,
// for a top-level window to the screen.
RECT RectOf(const WindowPtr& w) {
  std::lock_guard lk(w->mu);
  return w->rect;
}

// The returned pointer keeps the parent's record alive after the tree lock is let go.
WindowPtr ParentOf(const WindowPtr& w) {
  std::shared_lock lk(TreeLock());
  return w->parentRec;
}

// Screen position of the window's client origin.
POINT ClientOrigin(const WindowPtr& w) {
  // Adds up rectangle and inset at each level to the top. A parent at x = 100 with inset 8 and a
  // child at 20 with inset 2 give 108 + 22 = 130. No lock is held across the recursion.
  RECT r = RectOf(w);
  RECT f = Insets(w);
  POINT p{r.left + f.left, r.top + f.top};
  if (WindowPtr parent = ParentOf(w)) {
    POINT o = ClientOrigin(parent);
    p.x += o.x;
    p.y += o.y;
  }
  return p;
}

// Window rectangle in screen coordinates. The offset is the parent's client origin, not its outer
// corner, because child positions count from there.
RECT ScreenRect(const WindowPtr& w) {
  RECT r = RectOf(w);
  if (WindowPtr parent = ParentOf(w)) {
    POINT o = ClientOrigin(parent);
    r.left += o.x;
    r.right += o.x;
    r.top += o.y;
    r.bottom += o.y;
  }
  return r;
}

// The caller holds g_displayLock. Only a strictly smaller distance replaces the best, so on a tie
// the earlier row wins, and with it the primary. The -1 marks that no row has been measured yet.
size_t NearestMonitorLocked(POINT p) {
  auto& ms = Monitors();
  size_t best = 0;
  long long bestD = -1;
  for (size_t i = 0; i < ms.size(); ++i) {
    long long d = DistanceSq(ms[i].monitor, p);
    if (bestD < 0 || d < bestD) {
      best = i;
      bestD = d;
    }
  }
  return best;
}

// Picks the monitor sharing the most area with r, or the one nearest its centre when none shares
// any. Refresh comes before the lock because it takes the same non-recursive mutex.
RECT WorkAreaNear(const RECT& r) {
  Refresh();
  std::lock_guard lk(g_displayLock);
  auto& ms = Monitors();
  size_t best = 0;
  long long bestArea = 0;
  for (size_t i = 0; i < ms.size(); ++i) {
    long long a = Overlap(ms[i].monitor, r);
    if (a > bestArea) {
      best = i;
      bestArea = a;
    }
  }
  if (bestArea == 0) best = NearestMonitorLocked(POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
  return ms[best].work;
}

// Runs fn on the window's thread: at once on the own thread, else as a
// sent call (waits) or, when `async`, queued. False when the owner is gone.
bool OnOwner(const WindowPtr& w, bool async, const std::function<void()>& fn) {
  if (w->tid == GetCurrentThreadId()) {
    fn();
    return true;
  }
  if (async) return PostToThread(w->tid, fn);
  return CallOnThread(w->tid, fn) == 0;  // S_OK
}

// A top-level window that is not top-most while a visible top-most one is.
bool BelowShownTopmost(const WindowPtr& w) {
  // Children are ordered among their siblings, so only top-level windows are compared here.
  if ((w->style.load() & WS_CHILD) || (w->exStyle.load() & WS_EX_TOPMOST)) return false;
  std::shared_lock tree(TreeLock());
  for (const auto& [key, o] : TopLevel())
    if (o != w && (o->exStyle.load() & WS_EX_TOPMOST) && (o->style.load() & WS_VISIBLE)) return true;
  return false;
}

// Does the move on the owner's thread: asks the window, works out the new rectangle and client
// area, stores them, changes visibility and order, then invalidates, updates the display and
// reports the result.
BOOL SetWindowPosHere(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  WindowPtr w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  WINDOWPOS wp{hwnd, insertAfter, x, y, cx, cy, flags};
  // The window procedure may alter wp, so position, size, order and flags are all taken from wp
  // after this call and not from the parameters.
  if (!(flags & SWP_NOSENDCHANGING)) CallProc(w, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&wp), kD, 0);
  // The procedure may have destroyed the window. w still holds the record, but the handle no
  // longer finds a live one.
  if (!Find(hwnd)) return FALSE;
  flags = wp.flags;
  RECT old = RectOf(w);
  RECT r = old;
  if (!(flags & SWP_NOMOVE)) {
    // A move carries the old size along: {10, 10, 110, 60} moved to (50, 20) becomes {50, 20, 150,
    // 70}.
    r.right = wp.x + (old.right - old.left);
    r.bottom = wp.y + (old.bottom - old.top);
    r.left = wp.x;
    r.top = wp.y;
  }
  if (!(flags & SWP_NOSIZE)) {
    // Counts from the left and top set just above, so it has to follow the move. A negative width
    // or height becomes 0.
    r.right = r.left + std::max(0, wp.cx);
    r.bottom = r.top + std::max(0, wp.cy);
  }
  const bool moved = r.left != old.left || r.top != old.top;
  const bool sized = (r.right - r.left) != (old.right - old.left) || (r.bottom - r.top) != (old.bottom - old.top);
  // Must run before the new rectangle is stored, because CalcClientArea reads w->rect as the old
  // one for the message.
  if (sized || (flags & SWP_FRAMECHANGED)) CalcClientArea(w, r, &wp);
  {
    std::lock_guard lk(w->mu);
    w->rect = r;
  }
  const bool wasVisible = (w->style.load() & WS_VISIBLE) != 0;
  if (flags & SWP_SHOWWINDOW) w->style.fetch_or(WS_VISIBLE);
  if (flags & SWP_HIDEWINDOW) w->style.fetch_and(~static_cast<DWORD>(WS_VISIBLE));
  // The top-most bit changes before the reorder, which reads it to decide whether the window goes
  // above or below its top-most siblings.
  if (!(flags & SWP_NOZORDER)) {
    if (wp.hwndInsertAfter == HWND_TOPMOST) w->exStyle.fetch_or(WS_EX_TOPMOST);
    if (wp.hwndInsertAfter == HWND_NOTOPMOST) w->exStyle.fetch_and(~static_cast<DWORD>(WS_EX_TOPMOST));
    std::unique_lock lk(TreeLock());
    ReorderSiblingsTreeLocked(w, wp.hwndInsertAfter);
  }
  // True only on the change from hidden to visible; SWP_SHOWWINDOW on a visible window does not
  // count.
  const bool shown = !wasVisible && (w->style.load() & WS_VISIBLE);
  // No bits are copied along with a child window that moves: it paints
  // again at its new place, and its parent where it stood.
  const bool childMoved = moved && (w->style.load() & WS_CHILD) != 0;
  // A top-level window that merely moves is not painted again unless SWP_NOCOPYBITS asks for it.
  if ((sized || shown || childMoved || (moved && (flags & SWP_NOCOPYBITS))) && !(flags & SWP_NOREDRAW) &&
      IsWindowVisible(hwnd))
    InvalidateTree(hwnd);
  if (childMoved && wasVisible && !(flags & SWP_NOREDRAW)) {
    const HWND parent = GetParent(hwnd);
    // The old rectangle of a child is already in its parent's client coordinates, which is what
    // InvalidateRect takes.
    if (parent != nullptr && IsWindowVisible(parent)) InvalidateRect(parent, &old, TRUE);
  }
  // Reports what really happened. A request that left place or size as they were gets SWP_NOMOVE
  // or SWP_NOSIZE added, which lets SendMoveAndSize leave out WM_MOVE, and WM_SIZE unless the
  // frame changed.
  WINDOWPOS done{hwnd, wp.hwndInsertAfter, r.left, r.top, r.right - r.left, r.bottom - r.top, flags};
  if (!moved) done.flags |= SWP_NOMOVE;
  if (!sized) done.flags |= SWP_NOSIZE;
  DisplaySync(hwnd);
  // A window shown below a shown top-most one takes its place in the
  // display's stacking as in the window list (a new surface starts on top,
  // over top-most windows too); otherwise it stays where the display put it.
  if (!(flags & SWP_NOZORDER) || (shown && BelowShownTopmost(w))) DisplayRestack(hwnd);
  CallProc(w, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&done), kD, 0);
  return TRUE;
}

// Turns the command into style bits, a target rectangle and flags, and leaves the placing to
// SetWindowPosHere. The result is whether the window was visible before, not whether the call
// worked.
BOOL ShowWindowHere(HWND hwnd, int command) {
  WindowPtr w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const DWORD style = w->style.load();
  const bool wasVisible = (style & WS_VISIBLE) != 0;
  const bool minimized = (style & WS_MINIMIZE) != 0;
  const bool maximized = (style & WS_MAXIMIZE) != 0;
  UINT swp = SWP_NOZORDER | SWP_NOACTIVATE;
  RECT target{};
  bool place = false;
  bool show = true;
  // Saves the rectangle to restore to, and only from the normal state: minimizing a maximized
  // window must not overwrite the earlier normal rectangle. The states tested are those on entry,
  // so it still works after the style bits change.
  auto remember = [&] {
    if (!minimized && !maximized) {
      std::lock_guard lk(w->mu);
      w->normal = w->rect;
    }
  };
  switch (command) {
    case SW_HIDE:
      show = false;
      break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
      if (!minimized) {
        remember();
        w->style.fetch_and(~static_cast<DWORD>(WS_MAXIMIZE));
        w->style.fetch_or(WS_MINIMIZE);
        // A minimized window is parked far off the screen at 160 by 28, so its current rectangle
        // says nothing about the monitor it belongs to.
        target = RECT{-32000, -32000, -32000 + 160, -32000 + 28};
        place = true;
      }
      break;
    case SW_SHOWMAXIMIZED: {
      RECT from = ScreenRect(w);
      // The parked rectangle would pick the wrong monitor, so a minimized window is judged by its
      // normal one.
      if (minimized) {
        std::lock_guard lk(w->mu);
        from = w->normal;
      }
      RECT work = WorkAreaNear(from);
      MINMAXINFO mmi{};
      // Proposes the monitor's work area, 1920 by 1040 at the origin on the default monitor. The
      // window procedure may change size and position, and its answer becomes the target.
      mmi.ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
      mmi.ptMaxPosition = POINT{work.left, work.top};
      mmi.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
      CallProc(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi), kD, 0);
      if (!Find(hwnd)) return wasVisible;
      // Has to come before SetWindowPosHere replaces w->rect.
      remember();
      w->style.fetch_and(~static_cast<DWORD>(WS_MINIMIZE));
      w->style.fetch_or(WS_MAXIMIZE);
      target = RECT{mmi.ptMaxPosition.x, mmi.ptMaxPosition.y, mmi.ptMaxPosition.x + mmi.ptMaxSize.x,
                    mmi.ptMaxPosition.y + mmi.ptMaxSize.y};
      place = true;
      break;
    }
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWDEFAULT:
      if (minimized || maximized) {
        // Minimizing clears WS_MAXIMIZE, so a window that was maximized before it was minimized
        // also comes back to its normal rectangle.
        w->style.fetch_and(~static_cast<DWORD>(WS_MINIMIZE | WS_MAXIMIZE));
        // The lock ends with this block; SetWindowPosHere takes w->mu again further down.
        std::lock_guard lk(w->mu);
        target = w->normal;
        place = true;
      }
      break;
    default:  // SW_SHOW, SW_SHOWNOACTIVATE, SW_SHOWNA
      break;
  }
  if (show != wasVisible) {
    // Sent only when visibility changes, and before WS_VISIBLE itself does.
    CallProc(w, WM_SHOWWINDOW, show ? TRUE : FALSE, 0, kD, 0);
    if (!Find(hwnd)) return wasVisible;
    swp |= show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW;
  }
  if (place) {
    // The style bits have changed, so the client area is asked for again even if the size stays
    // equal.
    swp |= SWP_FRAMECHANGED;
  } else {
    // target is still all zeros here, and these flags keep it from being applied.
    swp |= SWP_NOMOVE | SWP_NOSIZE;
    if (show == wasVisible) return wasVisible;
  }
  SetWindowPosHere(hwnd, nullptr, target.left, target.top, target.right - target.left, target.bottom - target.top,
                   swp);
  return wasVisible;
}

}  // namespace

// Asks the window procedure for the client area and stores its distances from the edges of r.
// Without pos the message carries one rectangle; with pos it carries the new window, the old
// window and the old client area, and the first is read back as the answer.
void CalcClientArea(const WindowPtr& w, const RECT& r, WINDOWPOS* pos) {
  RECT client = r;
  if (pos == nullptr) {
    CallProc(w, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&client), kD, 0);
  } else {
    const RECT old = RectOf(w);
    const RECT f = Insets(w);
    NCCALCSIZE_PARAMS params{{r, old, RECT{old.left + f.left, old.top + f.top, old.right - f.right, old.bottom - f.bottom}},
                             pos};
    CallProc(w, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params), kD, 0);
    client = params.rgrc[0];
  }
  // The client area stays inside the window; an answer beyond it is cut.
  client.left = std::clamp(client.left, r.left, r.right);
  // Each far edge is clamped against the near edge already cut, so width and height never go
  // negative. For a window {0, 0, 100, 50} and the answer {8, 31, 92, 20}, bottom becomes 31 and
  // the insets are {8, 31, 8, 19}.
  client.right = std::clamp(client.right, client.left, r.right);
  client.top = std::clamp(client.top, r.top, r.bottom);
  client.bottom = std::clamp(client.bottom, client.top, r.bottom);
  std::lock_guard lk(w->mu);
  // Stored as widths rather than coordinates, so they stay valid when the window only moves.
  w->insets = RECT{client.left - r.left, client.top - r.top, r.right - client.right, r.bottom - client.bottom};
  w->calcDone = true;
}

// The WM_MOVE and WM_SIZE that DefWindowProc sends for WM_WINDOWPOSCHANGED.
void SendMoveAndSize(HWND hwnd, const WINDOWPOS* wp) {
  WindowPtr w = Find(hwnd);
  if (!w || !wp) return;
  if (!(wp->flags & SWP_NOMOVE)) {
    // WM_MOVE carries the client origin relative to the parent's client area, so the parent's
    // share is taken off again: a child at (20, 20) with a 1-pixel border reports (21, 21).
    POINT origin = ClientOrigin(w);
    if (WindowPtr parent = ParentOf(w)) {
      POINT po = ClientOrigin(parent);
      origin.x -= po.x;
      origin.y -= po.y;
    }
    CallProc(w, WM_MOVE, 0, MAKELONG(origin.x, origin.y), kD, 0);
  }
  // A frame change can alter the client area while the outer size stays the same, so it sends
  // WM_SIZE as well.
  if (!(wp->flags & SWP_NOSIZE) || (wp->flags & SWP_FRAMECHANGED)) {
    const DWORD style = w->style.load();
    RECT c{};
    GetClientRect(hwnd, &c);
    WPARAM kind = (style & WS_MINIMIZE) ? SIZE_MINIMIZED : (style & WS_MAXIMIZE) ? SIZE_MAXIMIZED : SIZE_RESTORED;
    // A minimized window reports a client size of 0 by 0 whatever its parked rectangle would give.
    if (kind == SIZE_MINIMIZED) c = RECT{0, 0, 0, 0};
    CallProc(w, WM_SIZE, kind, MAKELONG(c.right, c.bottom), kD, 0);
  }
}

}  // namespace plat::user::detail

using namespace plat::user::detail;

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  WindowPtr w = FindFail(hwnd);
  // An unknown window has its last error set by FindFail; a null rect just returns FALSE.
  if (!w || !rect) return FALSE;
  *rect = ScreenRect(w);
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  WindowPtr w = FindFail(hwnd);
  if (!w || !rect) return FALSE;
  // Client coordinates start at 0, 0. An 800 by 600 window with insets {8, 31, 8, 8} has a client
  // area of 784 by 561; a frame larger than the window gives 0.
  RECT r = RectOf(w);
  RECT f = Insets(w);
  *rect = RECT{0, 0, std::max<LONG>(0, r.right - r.left - f.left - f.right),
               std::max<LONG>(0, r.bottom - r.top - f.top - f.bottom)};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  WindowPtr w = FindFail(hwnd);
  if (!w || !point) return FALSE;
  POINT o = ClientOrigin(w);
  point->x += o.x;
  point->y += o.y;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  WindowPtr w = FindFail(hwnd);
  if (!w || !point) return FALSE;
  POINT o = ClientOrigin(w);
  point->x -= o.x;
  point->y -= o.y;
  return TRUE;
}

// A null window stands for the screen, whose origin stays 0, 0. The offset is the difference of
// the two client origins and is returned even when points is null.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  POINT a{0, 0}, b{0, 0};
  if (from && !ClientToScreen(from, &a)) return 0;
  if (to && !ClientToScreen(to, &b)) return 0;
  LONG dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; points && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  // Windows with the same origin return 0 just as a failure does; the cleared last error lets the
  // caller tell them apart.
  SetLastError(0);
  return MAKELONG(dx, dy);
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  BOOL result = FALSE;
  const bool async = (flags & SWP_ASYNCWINDOWPOS) != 0;
  // The flag has done its work once the thread is chosen, so the window is not shown it in
  // WM_WINDOWPOSCHANGING.
  const UINT f = flags & ~static_cast<UINT>(SWP_ASYNCWINDOWPOS);
  // Queued for another thread: the call returns before the move runs, so the
  // queued work keeps nothing of this frame.
  if (async && w->tid != GetCurrentThreadId())
    return plat::user::PostToThread(w->tid, [hwnd, insertAfter, x, y, cx, cy, f] {
             SetWindowPosHere(hwnd, insertAfter, x, y, cx, cy, f);
           })
               ? TRUE
               : FALSE;
  // Capturing result by reference is sound only because OnOwner waits here; a queued call could
  // write to it after this frame is gone.
  if (!OnOwner(w, false, [&result, hwnd, insertAfter, x, y, cx, cy, f] {
        result = SetWindowPosHere(hwnd, insertAfter, x, y, cx, cy, f);
      }))
    return FALSE;
  return result;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint) {
  return SetWindowPos(hwnd, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0u : SWP_NOREDRAW));
}

BOOL ShowWindow(HWND hwnd, int command) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  BOOL result = FALSE;
  if (!OnOwner(w, false, [&result, hwnd, command] { result = ShowWindowHere(hwnd, command); })) return FALSE;
  return result;
}

BOOL ShowWindowAsync(HWND hwnd, int command) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  // On the own thread the result is the former visibility; for another thread it only tells
  // whether the call was queued.
  if (w->tid == GetCurrentThreadId()) return ShowWindowHere(hwnd, command);
  return plat::user::PostToThread(w->tid, [hwnd, command] { ShowWindowHere(hwnd, command); }) ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
  // Uses Find and not FindFail, so a dead handle reads as not minimized and the last error stays
  // as it was.
  WindowPtr w = Find(hwnd);
  return w && (w->style.load() & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL IsZoomed(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  return w && (w->style.load() & WS_MAXIMIZE) ? TRUE : FALSE;
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
  Refresh();
  std::lock_guard lk(g_displayLock);
  auto& ms = Monitors();
  for (size_t i = 0; i < ms.size(); ++i)
    if (Inside(ms[i].monitor, point)) return ToHandle(i);
  // Reached when no monitor contains the point. With a flag other than these two the answer is
  // null.
  if (flags == MONITOR_DEFAULTTOPRIMARY) return ToHandle(0);
  if (flags == MONITOR_DEFAULTTONEAREST) return ToHandle(NearestMonitorLocked(point));
  return nullptr;
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
  if (!rect) return nullptr;
  Refresh();
  {
    // This block lets go of the lock before MonitorFromPoint, which takes it again. With equal
    // areas the earlier monitor wins.
    std::lock_guard lk(g_displayLock);
    auto& ms = Monitors();
    size_t best = 0;
    long long bestArea = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
      long long a = Overlap(ms[i].monitor, *rect);
      if (a > bestArea) {
        best = i;
        bestArea = a;
      }
    }
    if (bestArea > 0) return ToHandle(best);
  }
  return MonitorFromPoint(POINT{(rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2}, flags);
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
  WindowPtr w = Find(hwnd);
  // A window that is not found still gets the primary monitor unless the caller asked for null.
  if (!w) return flags == MONITOR_DEFAULTTONULL ? nullptr : ToHandle(0);
  RECT r = ScreenRect(w);
  // Uses the place the window will return to, since a minimized one is parked off the screen.
  if (w->style.load() & WS_MINIMIZE) {
    std::lock_guard lk(w->mu);
    r = w->normal;
  }
  return MonitorFromRect(&r, flags);
}

BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info) {
  if (!info || (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEXA))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const size_t index = static_cast<size_t>(reinterpret_cast<uintptr_t>(monitor));
  Refresh();
  std::lock_guard lk(g_displayLock);
  auto& ms = Monitors();
  // Handles are index plus one, so 0 is never valid. The check uses the current table, so a handle
  // from a longer, earlier one is refused.
  if (index == 0 || index > ms.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->rcMonitor = ms[index - 1].monitor;
  info->rcWork = ms[index - 1].work;
  info->dwFlags = index == 1 ? MONITORINFOF_PRIMARY : 0;
  // The size field tells which structure the caller passed; only the larger has room for the
  // device name.
  if (info->cbSize == sizeof(MONITORINFOEXA)) {
    auto* ex = reinterpret_cast<MONITORINFOEXA*>(info);
    snprintf(ex->szDevice, sizeof ex->szDevice, "\\\\.\\DISPLAY%zu", index);
  }
  return TRUE;
}

int GetSystemMetrics(int index) {
  // Only metrics that depend on the monitors ask the display first; the others need no fresh
  // table.
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN:
    case SM_CXMAXTRACK:
    case SM_CYMAXTRACK:
    case SM_CXMAXIMIZED:
    case SM_CYMAXIMIZED:
    case SM_XVIRTUALSCREEN:
    case SM_YVIRTUALSCREEN:
    case SM_CXVIRTUALSCREEN:
    case SM_CYVIRTUALSCREEN:
    case SM_CMONITORS:
      Refresh();
      break;
  }
  std::lock_guard lk(g_displayLock);
  auto& ms = Monitors();
  const Monitor& primary = ms.front();
  // v grows to the bounds of all monitors. With one at {-1280, 0, 0, 1024} beside the default, it
  // is {-1280, 0, 1920, 1080}, so the virtual screen starts at -1280 and is 3200 wide.
  RECT v = primary.monitor;
  for (const Monitor& m : ms) {
    v.left = std::min(v.left, m.monitor.left);
    v.top = std::min(v.top, m.monitor.top);
    v.right = std::max(v.right, m.monitor.right);
    v.bottom = std::max(v.bottom, m.monitor.bottom);
  }
  switch (index) {
    case SM_CXSCREEN: return primary.monitor.right - primary.monitor.left;
    case SM_CYSCREEN: return primary.monitor.bottom - primary.monitor.top;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVSCROLL:
    case SM_CXHSCROLL: return 17;
    case SM_CYCAPTION: return 23;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_SWAPBUTTON: return g_swapButtons.load() ? 1 : 0;
    case SM_CXSIZEFRAME:
    case SM_CYSIZEFRAME:
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
    case SM_CXDRAG:
    case SM_CYDRAG: return 4;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CXMAXTRACK: return v.right - v.left + 12;
    case SM_CYMAXTRACK: return v.bottom - v.top + 12;
    case SM_CXMAXIMIZED: return primary.work.right - primary.work.left;
    case SM_CYMAXIMIZED: return primary.work.bottom - primary.work.top;
    case SM_XVIRTUALSCREEN: return v.left;
    case SM_YVIRTUALSCREEN: return v.top;
    case SM_CXVIRTUALSCREEN: return v.right - v.left;
    case SM_CYVIRTUALSCREEN: return v.bottom - v.top;
    case SM_CMONITORS: return static_cast<int>(ms.size());
  }
  return 0;
}

// Sets the new state and returns the former one in a single atomic step.
BOOL SwapMouseButton(BOOL swap) { return g_swapButtons.exchange(swap != FALSE) ? TRUE : FALSE; }

namespace plat::user::detail {

RECT PrimaryMonitorRect() {
  Refresh();
  std::lock_guard lk(g_displayLock);
  return Monitors().front().monitor;
}

RECT PrimaryWorkArea() {
  Refresh();
  std::lock_guard lk(g_displayLock);
  return Monitors().front().work;
}

// Held apart from the source, so it is laid over the primary monitor again each time Refresh
// brings in a new list.
void SetPrimaryWorkArea(const RECT& work) {
  std::lock_guard lk(g_displayLock);
  g_haveReserved = true;
  g_reserved = work;
  RebuildLocked();
}

void ClearPrimaryWorkArea() {
  std::lock_guard lk(g_displayLock);
  g_haveReserved = false;
  RebuildLocked();
}

}  // namespace plat::user::detail

BOOL GetCursorPos(POINT* point) {
  if (!point) return FALSE;
  std::lock_guard lk(g_displayLock);
  *point = g_cursorPoint;
  return TRUE;
}

void plat::user::detail::NoteCursorPoint(int x, int y) {
  std::lock_guard lk(g_displayLock);
  g_cursorPoint = POINT{x, y};
}

// The pointer put to a place, even its own, makes the system ask the window
// under it for its cursor at once, as a move of the mouse does.
BOOL SetCursorPos(int x, int y) {
  // The lock is free again before the window under the point is looked up and asked.
  plat::user::detail::NoteCursorPoint(x, y);
  LRESULT hit = HTCLIENT;
  if (HWND target = plat::user::detail::InputWindowFromPoint(POINT{x, y}, &hit))
    plat::user::detail::AskForCursor(target, hit, WM_MOUSEMOVE);
  return TRUE;
}

namespace plat::testing {

MonitorScope::MonitorScope(std::vector<MonitorSpec> monitors) {
  std::vector<Monitor> table;
  for (const MonitorSpec& m : monitors) table.push_back(Monitor{m.monitor, m.work});
  // table has the same order as monitors, so the position found here fits both. The rotation
  // brings the primary to the front and keeps the others in order: A, B, C with C primary becomes
  // C, A, B. With none marked, the first one counts as primary.
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorSpec& m) { return m.primary; });
  if (primary != monitors.end())
    std::rotate(table.begin(), table.begin() + (primary - monitors.begin()),
                table.begin() + (primary - monitors.begin()) + 1);
  std::lock_guard lk(g_displayLock);
  // An empty list leaves the current monitors in place, though the cursor still goes back to the
  // origin.
  if (!table.empty()) {
    g_source = std::move(table);
    g_scoped = true;
    g_haveReserved = false;
    RebuildLocked();
  }
  g_cursorPoint = POINT{0, 0};
}

MonitorScope::~MonitorScope() {
  std::lock_guard lk(g_displayLock);
  g_source = {kDefaultMonitor};
  g_scoped = false;
  g_haveReserved = false;
  // Forgetting the display makes the next Refresh on a desktop read its monitors again.
  g_readFrom = nullptr;
  RebuildLocked();
  g_cursorPoint = POINT{0, 0};
}

}  // namespace plat::testing
