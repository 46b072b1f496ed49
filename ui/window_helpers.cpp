// Window and control helpers (see window_helpers.h).
#include "ui/window_helpers.h"

#include "ui/registered_messages.h"
#include "ui/tree_items.h"
#include "ui/tree_list_words.h"

#include "ui/window_records.h"

#include <plat/gdi.h>
#include <plat/listview.h>
#include <plat/thread.h>
#include <plat/treeview.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <plat/crt.h>

namespace {

// Whole names are compared in any letter case. A handle that is no longer a window gives a length
// of 0 and so matches no class, which lets callers pass one without checking it first.
bool ClassIs(HWND window, const char* name) {
  char cls[129] = {};
  if (GetClassNameA(window, cls, sizeof cls) <= 0) return false;
  return lstrcmpiA(cls, name) == 0;
}

// "#32769" is the system's class for the desktop window. The parent and owner lookups below use
// this test to turn the desktop into null, so that their callers can end a climb on null alone.
bool IsDesktop(HWND window) { return window != nullptr && ClassIs(window, "#32769"); }

// For a handle that is not a window the system answers thread 0, which equals no running thread,
// so the result is false.
bool OnOwnThread(HWND window) { return GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId(); }

RECT PrimaryWorkArea() {
  // The point (0, 0) lies on the primary monitor by definition. The zeroed struct makes the answer
  // an empty rectangle if the monitor query fails.
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcWork;
}

}  // namespace

UINT QORDestroyWindowMessage() { return QORMessageId(QORMsg::DestroyWnd); }

// Null stands both for a missing property and for a window that IsOwnWindow rejects; callers can't
// tell the two apart.
HANDLE GetOwnWindowProp(HWND window, const char* name) {
  return IsOwnWindow(window) ? GetPropA(window, name) : nullptr;
}

HWND GetNonDesktopParent(HWND window) {
  if (window == nullptr || !IsWindow(window)) return nullptr;
  // GA_PARENT gives the real parent and never the owner, which GetParent could return for a popup.
  // For a top-level window that parent is the desktop, so the answer becomes null.
  HWND parent = GetAncestor(window, GA_PARENT);
  return IsDesktop(parent) ? nullptr : parent;
}

HWND GetNonDesktopOwner(HWND window) {
  if (window == nullptr || !IsWindow(window)) return nullptr;
  HWND owner = GetWindow(window, GW_OWNER);
  return IsDesktop(owner) ? nullptr : owner;
}

HWND GetTopLevelWindow(HWND window) {
  // The climb ends at the first window without WS_CHILD, or at a child that has no parent but the
  // desktop. Only a null argument gives null; a dead handle has no style bits and comes back
  // unchanged.
  while (window != nullptr && (GetWindowLongPtrA(window, GWL_STYLE) & WS_CHILD) != 0) {
    HWND parent = GetNonDesktopParent(window);
    if (parent == nullptr) break;
    window = parent;
  }
  return window;
}

bool IsPointOutsideWindow(LONG x, LONG y, HWND window) {
  RECT r{0, 0, 0, 0};
  if (window == nullptr || !GetWindowRect(window, &r)) return true;
  // The right and bottom edges are exclusive, as in every window rectangle: a window from 100 to
  // 200 holds x = 199 but not x = 200.
  if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return true;
  // A shaped window holds only the points of its region.
  HRGN shape = CreateRectRgn(0, 0, 0, 0);
  // Without a region object to copy into, the rectangle test that already passed decides.
  if (shape == nullptr) return false;
  // RGN_ERROR is the usual answer for a window with no region, and then the whole rectangle counts
  // as inside. Regions are kept relative to the window's top left corner, hence the subtraction:
  // for a window at (100, 50) the screen point (130, 70) is tested as (30, 20).
  const bool outside = GetWindowRgn(window, shape) != RGN_ERROR && !PtInRegion(shape, x - r.left, y - r.top);
  // GetWindowRgn fills a copy that belongs to the caller, so it has to be deleted here on every
  // call.
  DeleteObject(shape);
  return outside;
}

// An enumeration callback: TRUE goes on to the next window, FALSE stops. A class or text that is
// null or empty does not filter; when both are given, both must match. The first match is left in
// the search's found field, which stays as the caller set it when nothing matches.
BOOL ChildWindowFinderProc(HWND window, LPARAM search) {
  auto* s = reinterpret_cast<QORWindowSearch*>(search);
  if (s == nullptr) return FALSE;
  if (s->className != nullptr && *s->className != '\0' && !ClassIs(window, s->className)) return TRUE;
  if (s->text != nullptr && *s->text != '\0') {
    // Up to 1024 characters of the window's text are compared, as a whole and in any letter case,
    // not as a prefix or part.
    char text[1025] = {};
    GetWindowTextA(window, text, sizeof text);
    if (lstrcmpiA(text, s->text) != 0) return TRUE;
  }
  s->found = window;
  return FALSE;
}

HWND FindDescendantOfClass(HWND window, const char* className) {
  if (window == nullptr || !IsWindow(window)) return nullptr;
  QORWindowSearch search{className, nullptr, nullptr};
  // EnumChildWindows visits grandchildren and deeper windows too, so the match need not be a
  // direct child. With a null or empty class name the first descendant visited is the answer.
  EnumChildWindows(window, ChildWindowFinderProc, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Kind 0 answers both for the browser's server window and for a class that is not in the table, so
// 0 alone does not identify a control.
int GetControlKind(HWND window) {
  static const struct {
    const char* name;
    int kind;
  } kKinds[] = {{"Internet Explorer_Server", 0}, {"LISTVIEW", 1},        {"SYSLISTVIEW32", 1},
                {"TREEVIEW", 2},                 {"SYSTREEVIEW32", 2},   {"LISTBOX", 3},
                {"TOOLTIPS_CLASS32", 4},         {"SYSHEADER32", 5},     {"SYSTABCONTROL32", 6}};
  for (const auto& k : kKinds)
    if (ClassIs(window, k.name)) return k.kind;
  return 0;
}

bool IsDialogClassWindow(HWND window) { return window != nullptr && ClassIs(window, "#32770"); }

bool IsRadioButton(HWND window) { return GetOwnWindowProp(window, "BUTTON::RADIOBUTTON") != nullptr; }

HWND ChildWindowUnderCursor(HWND window) {
  if (window == nullptr || !IsWindow(window)) return nullptr;
  POINT at{};
  RECT client{};
  // The cursor is brought into client coordinates once, because the client rectangle and the child
  // rectangles below are compared in that same space.
  if (!GetCursorPos(&at) || !ScreenToClient(window, &at) || !GetClientRect(window, &client)) return nullptr;
  if (at.x < client.left || at.x >= client.right || at.y < client.top || at.y >= client.bottom) return nullptr;
  // Only direct children are tried, from the top of the Z order down, so the uppermost of
  // overlapping children wins. Hidden and disabled ones are passed over, which lets a window
  // beneath them answer.
  for (HWND c = GetWindow(window, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    if (!IsWindowVisible(c) || !IsWindowEnabled(c)) continue;
    RECT r{};
    GetWindowRect(c, &r);
    // Passing exactly two points makes the system treat them as a rectangle and keep left below
    // right even in a mirrored window.
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    if (at.x >= r.left && at.x < r.right && at.y >= r.top && at.y < r.bottom) return c;
  }
  // The point is in the client area but on no usable child, so the window itself is the answer;
  // null is kept for a point outside or a failed query.
  return window;
}

namespace {

// The window rectangle and the client rectangle, both in screen coordinates.
bool FrameAndClient(HWND window, RECT* frame, RECT* client) {
  if (window == nullptr || !IsWindow(window) || !GetWindowRect(window, frame) || !GetClientRect(window, client))
    return false;
  // The client rectangle starts at (0, 0) in its own space, so it must be moved to the screen
  // before its edges can be compared with the frame's.
  MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(client), 2);
  return true;
}

}  // namespace

// Measured at the left edge; 0 also stands for a null or dead window.
int GetWindowBorderWidth(HWND window) {
  RECT frame{}, client{};
  return FrameAndClient(window, &frame, &client) ? static_cast<int>(client.left - frame.left) : 0;
}

int GetWindowBorderHeight(HWND window) {
  RECT frame{}, client{};
  // Measured at the bottom edge, because the top one would include the caption and the menu. A
  // frame ending at 600 with a client area ending at 592 gives 8.
  return FrameAndClient(window, &frame, &client) ? static_cast<int>(frame.bottom - client.bottom) : 0;
}

// For a child style the menu argument carries the control's id, otherwise a menu handle. The text
// is set again after creation through SetWindowTextA, with null turned into an empty text, so the
// control also gets a WM_SETTEXT.
HWND CreateControlWindow(HMENU idOrMenu, const char* text, DWORD exStyle, const char* className, DWORD style, int x,
                         int y, int width, int height, HWND parent, HINSTANCE instance, void* parameter) {
  HWND control =
      CreateWindowExA(exStyle, className, text, style, x, y, width, height, parent, idOrMenu, instance, parameter);
  if (control != nullptr) SetWindowTextA(control, text != nullptr ? text : "");
  return control;
}

// Only the thread that created a window can destroy it, so for other threads, or when forced, a
// message is posted to the window instead. In that case the 1 does not mean the window is gone
// yet: it still has to handle the message.
BOOL DestroyWindowCrossThread(HWND window, BOOL forcePost) {
  if (window == nullptr) return 0;
  if (!forcePost && IsWindow(window) && OnOwnThread(window)) return DestroyWindow(window);
  PostMessageA(window, QORDestroyWindowMessage(), 0, 0);
  return 1;
}

BOOL ShowWindowAsyncSafe(HWND window, int command) {
  // A window carrying this property is left as it is, whatever the command.
  if (GetOwnWindowProp(window, "QORAPPBAR") != nullptr) return 0;
  if (window == nullptr || !IsWindow(window)) return 0;
  // ShowWindowAsync queues the change for the other thread, so the caller does not wait on that
  // thread's message handling.
  return OnOwnThread(window) ? ShowWindow(window, command) : ShowWindowAsync(window, command);
}

BOOL ShowContainerWindow(HWND window, int command) {
  if (window == nullptr || !IsWindow(window)) return 0;
  // This comes before the marks are looked at: SW_RESTORE is not among the commands they replace,
  // so an iconic window is restored and its marks are merely dropped.
  if (IsIconic(window)) command = SW_RESTORE;
  const bool maximized = GetOwnWindowProp(window, "SHOWWINDOW::MAXIMIZED") != nullptr;
  const bool minimized = GetOwnWindowProp(window, "SHOWWINDOW::MINIMIZED") != nullptr;
  if (maximized || minimized) {
    // Only plain show commands are replaced. With the maximized mark SW_SHOW becomes
    // SW_SHOWMAXIMIZED; if both marks are set, maximized wins.
    if (command == SW_SHOW || command == SW_SHOWNOACTIVATE || command == SW_SHOWNA || command == SW_SHOWDEFAULT)
      command = maximized ? SW_SHOWMAXIMIZED : SW_SHOWMINIMIZED;
    // The marks serve one call: they go even when the command was not replaced, so a later SW_SHOW
    // is a plain show.
    RemovePropA(window, "SHOWWINDOW::MAXIMIZED");
    RemovePropA(window, "SHOWWINDOW::MINIMIZED");
  }
  if (!OnOwnThread(window)) return ShowWindowAsync(window, command);
  const BOOL answer = ShowWindow(window, command);
  // ShowWindow runs the window's message handlers, which may destroy it, so the handle is tested
  // again before painting.
  if (IsWindow(window)) UpdateWindow(window);
  return answer;
}

BOOL SetWindowPosSafe(HWND window, UINT flags, HWND insertAfter, int x, int y, int width, int height) {
  if (window == nullptr || !IsWindow(window)) return FALSE;
  // Without the asynchronous flag the call would wait for the thread that owns the window.
  if (!OnOwnThread(window)) flags |= SWP_ASYNCWINDOWPOS;
  // Copied client pixels would carry the background of the old place along, so a window marked
  // transparent has them dropped and is repainted.
  if (GetOwnWindowProp(window, "TRANSPARENT") != nullptr) flags |= SWP_NOCOPYBITS;
  // Added whatever the caller passes: moving a window through here does not activate it.
  flags |= SWP_NOACTIVATE;
  return SetWindowPos(window, insertAfter, x, y, width, height, flags);
}

BOOL InvalidateRectSafe(HWND window, const RECT* rect, BOOL erase) {
  // The null test matters: InvalidateRect with a null window would invalidate every window on the
  // screen. A null rectangle means the whole client area.
  return window != nullptr && IsWindow(window) ? InvalidateRect(window, rect, erase) : FALSE;
}

BOOL InvalidateWindow(HWND window) { return InvalidateRectSafe(window, nullptr, FALSE); }

// The state is a mark and not a count, so one call with FALSE undoes any number of earlier TRUE
// calls. Enabling also invalidates the whole window with erasing, so that it is drawn afresh.
void SetWindowPaintDisabled(HWND window, BOOL disabled) {
  if (window == nullptr || !IsWindow(window)) return;
  if (disabled) {
    SetPropA(window, "PAINT:DISABLED", reinterpret_cast<HANDLE>(1));
  } else {
    RemovePropA(window, "PAINT:DISABLED");
    InvalidateRect(window, nullptr, TRUE);
  }
}

void RestoreIconicOwner(HWND window) {
  HWND owner = GetNonDesktopOwner(window);
  if (owner != nullptr && IsIconic(owner)) ShowContainerWindow(owner, SW_RESTORE);
}

void SetActiveWindowIfVisible(HWND window) {
  if (window != nullptr && IsWindow(window) && IsWindowVisible(window)) SetActiveWindow(window);
}

void SetForegroundWindowSafe(HWND window) {
  if (window != nullptr && IsWindow(window)) SetForegroundWindow(window);
}

void SendSetActiveIEServer(HWND window) {
  if (window != nullptr) SendMessageA(window, QORMessageId(QORMsg::SetActiveIEServer), 0, 1);
}

// The result holds x, y, width and height in the four fields, not edges. Parts left of or above
// the window are cut off, while the right and bottom stay uncut. With a window at (100, 100), the
// rectangle (90, 120, 150, 160) has x -10 and width 60, and becomes (0, 20, 50, 40).
void ScreenRectToWindowRect(RECT* rect, HWND window) {
  RECT w{};
  if (rect == nullptr || window == nullptr || !GetWindowRect(window, &w)) return;
  LONG x = rect->left - w.left;
  LONG y = rect->top - w.top;
  LONG width = rect->right - rect->left;
  LONG height = rect->bottom - rect->top;
  if (x < 0) {
    width += x;
    x = 0;
  }
  if (y < 0) {
    height += y;
    y = 0;
  }
  *rect = RECT{x, y, std::max<LONG>(0, width), std::max<LONG>(0, height)};
}

// The right and bottom edges count as inside, unlike in PtInRect.
bool PointInRectInclusive(const RECT& rect, LONG x, LONG y) {
  return rect.left <= x && x <= rect.right && rect.top <= y && y <= rect.bottom;
}

namespace {

// Horizontal (0 left, 1 centre, 2 right) and vertical (0 top, 1 middle,
// 2 bottom) place of a position code; false for codes without one.
bool PlaceOf(DWORD code, int* h, int* v) {
  static const struct {
    DWORD code;
    int h, v;
  } kPlaces[] = {{kPosLeftTop, 0, 0},     {kPosTopLeft, 0, 0},        {kPosLeftCenter, 0, 1},
                 {kPosCenterLeft, 0, 1},  {kPosLeftBottom, 0, 2},     {kPosBottomLeft, 0, 2},
                 {kPosCenterTop, 1, 0},   {kPosTopCenter, 1, 0},      {kPosCenter, 1, 1},
                 {kPosCenterBottom, 1, 2}, {kPosBottomCenter, 1, 2},  {kPosRightTop, 2, 0},
                 {kPosTopRight, 2, 0},    {kPosRightCenter, 2, 1},    {kPosCenterRight, 2, 1},
                 {kPosRightBottom, 2, 2}, {kPosBottomRight, 2, 2}};
  for (const auto& p : kPlaces) {
    if (p.code == code) {
      *h = p.h;
      *v = p.v;
      return true;
    }
  }
  // The two outputs are left untouched here, so callers must not rely on them after false.
  return false;
}

}  // namespace

// The rectangle is both the area to align in and the result. Centring 50 x 20 in (0, 0, 200, 100)
// gives dx 75 and dy 40, so (75, 40, 125, 60). An item larger than the area gets a negative shift
// when centred or aligned to the far side.
int ComputeAlignedPosition(int width, int height, RECT* rect, DWORD code, const POINT* offsets) {
  if (rect == nullptr) return 0;
  const LONG W = rect->right - rect->left;
  const LONG H = rect->bottom - rect->top;
  LONG dx = 0, dy = 0;
  int h = 0, v = 0;
  if (PlaceOf(code, &h, &v)) {
    dx = h == 0 ? 0 : h == 1 ? (W - width) / 2 : W - width;
    dy = v == 0 ? 0 : v == 1 ? (H - height) / 2 : H - height;
  } else if (offsets != nullptr) {
    // A negative offset counts back from the far edge: -30 in an area 200 wide puts the left edge
    // at 170. Offsets are used only for a code without a place.
    dx = offsets->x < 0 ? W + offsets->x : offsets->x;
    dy = offsets->y < 0 ? H + offsets->y : offsets->y;
  } else {
    // With neither a place nor offsets the result is an empty rectangle at the area's top left
    // corner, and the answer is still 1.
    width = height = 0;
  }
  const LONG left = rect->left + dx;
  const LONG top = rect->top + dy;
  *rect = RECT{left, top, left + width, top + height};
  return 1;
}

DWORD PositionCodeToAlignFlags(DWORD code) {
  int h = 0, v = 0;
  if (!PlaceOf(code, &h, &v)) return 0x10;
  static const DWORD kH[] = {0x1, 0x2, 0x4};
  static const DWORD kV[] = {0x8, 0x10, 0x20};
  // The place goes into the high word, one bit for each direction, beside the fixed 0x10. The
  // centre gives 0x2 | 0x10 = 0x12, so 0x120010.
  return 0x10 | ((kH[h] | kV[v]) << 16);
}

void SubRectFromLayout(const RECT& parent, const RECT& layout, RECT* result) {
  if (result == nullptr) return;
  // Zero takes the parent's value, a negative number counts back from it and a positive one is
  // used as it stands.
  auto resolve = [](LONG s, LONG p) { return s == 0 ? p : (s < 0 ? p + s : s); };
  const LONG left = resolve(layout.left, parent.left);
  const LONG top = resolve(layout.top, parent.top);
  // Right and bottom act as extents added to the layout's left and top, then cut at the parent's
  // edge. In a parent (0, 0, 200, 100) the layout (10, 5, -20, 0) resolves them to 180 and 100,
  // giving 10 + 180 = 190 and min(100, 105) = 100.
  const LONG right = resolve(layout.right, parent.right);
  const LONG bottom = resolve(layout.bottom, parent.bottom);
  *result = RECT{left, top, std::min(parent.right, layout.left + right), std::min(parent.bottom, layout.top + bottom)};
}

void DeflateRectByMargins(RECT* rect, const RECT& margins) {
  if (rect == nullptr) return;
  // A negative margin places the edge back from the opposite one: -30 in a rectangle from 0 to 100
  // moves left to 70. The left and top steps must run first, since they need the right and bottom
  // edges before those shrink.
  rect->left = margins.left < 0 ? rect->right + margins.left : rect->left + margins.left;
  rect->top = margins.top < 0 ? rect->bottom + margins.top : rect->top + margins.top;
  // Clamped to the new left edge, so margins larger than the rectangle leave it empty rather than
  // inverted.
  rect->right = std::max(rect->left, rect->right - margins.right);
  rect->bottom = std::max(rect->top, rect->bottom - margins.bottom);
}

RECT GetWorkArea(HWND window) {
  // The starting window decides once whether the climb follows parents or owners. The nearest
  // visible window on that path picks the monitor; if there is none, the primary work area is
  // used.
  const bool child = window != nullptr && (GetWindowLongPtrA(window, GWL_STYLE) & WS_CHILD) != 0;
  HWND w = window;
  while (w != nullptr && !IsWindowVisible(w)) w = child ? GetNonDesktopParent(w) : GetNonDesktopOwner(w);
  if (w == nullptr) return PrimaryWorkArea();
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &info)) return PrimaryWorkArea();
  return info.rcWork;
}

void CenterWindowOnWorkArea(HWND window, DWORD flags) {
  RECT r{};
  if (window == nullptr || !GetWindowRect(window, &r)) return;
  const RECT area = GetWorkArea(window);
  LONG w = r.right - r.left;
  LONG h = r.bottom - r.top;
  // Flag 0x80 limits the size to the work area, and the reduced size is applied by the same call
  // that moves the window.
  if (flags & 0x80) {
    w = std::min(w, area.right - area.left);
    h = std::min(h, area.bottom - area.top);
  }
  // Centred within the area itself, so a monitor that does not start at
  // (0, 0) gets the window too.
  const LONG x = area.left + (area.right - area.left) / 2 - w / 2;
  // For an area from 1920 to 3840 and a window 800 wide, the matching x is 1920 + 960 - 400 =
  // 2480.
  const LONG y = area.top + (area.bottom - area.top) / 2 - h / 2;
  SetWindowPosSafe(window, SWP_NOZORDER, nullptr, x, y, w, h);
  // Shown only after the move, so the window appears in its final place. Flag 0x08 leaves a hidden
  // window hidden.
  if (!IsWindowVisible(window) && !(flags & 0x08)) ShowContainerWindow(window, SW_SHOW);
}

BOOL ClampRectToVirtualScreen(HWND window, int width, int height, int x, int y, UINT flags) {
  POINT cursor{};
  GetCursorPos(&cursor);
  RECT area{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN), 0, 0};
  area.right = area.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
  area.bottom = area.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // The work area of the monitor under the cursor is the usual limit; the whole virtual screen
  // remains the limit only when no monitor is found there or its query fails.
  if (HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTONULL)) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoA(monitor, &info)) area = info.rcWork;
  }
  width = std::max(0, width);
  height = std::max(0, height);
  // The far edges are handled before the near ones, so a rectangle too large for the area ends up
  // at its top left. In an area from 0 to 1920, x 1800 with width 300 becomes 1620, while width
  // 2000 gives -80 and is then raised to 0.
  if (x + width > area.right) x = area.right - width;
  if (y + height > area.bottom) y = area.bottom - height;
  x = std::max<int>(x, area.left);
  y = std::max<int>(y, area.top);
  return SetWindowPosSafe(window, flags, nullptr, x, y, width, height);
}

// Each bit is translated on its own and bits outside the table are dropped: 0x42 gives 0x100 | 0x8
// = 0x108.
DWORD ListViewColumnFormat(DWORD flags) {
  static const DWORD kMap[][2] = {{0x2, 0x100}, {0x4, 0x200}, {0x8, 0x400}, {0x10, 0x800},
                                  {0x20, 0x4},  {0x40, 0x8},  {0x80, 0x1},  {0x100, 0x2}};
  DWORD out = 0;
  for (const auto& m : kMap)
    if (flags & m[0]) out |= m[1];
  return out;
}

// The two bits are independent: 0x20 gives 4, 0x40 gives 2 and both give 6.
DWORD ToolTipFlagsFromStyle(DWORD style) { return ((style & 0x20) ? 4u : 0u) | ((style & 0x40) ? 2u : 0u); }

// The length of the longest common subsequence, counted in bytes with letter case significant,
// divided by the reference's length. The order of arguments matters: "abc" against the reference
// "abcd" scores 3 / 4 = 0.75, while "abcd" against "abc" scores 1.
float StringSimilarityScore(const char* text, const char* reference) {
  if (text == nullptr || reference == nullptr || *text == '\0' || *reference == '\0') return 0.0f;
  const size_t n = std::strlen(reference);
  // Two rows of counters over the reference text.
  std::vector<size_t> previous(n + 1, 0), current(n + 1, 0);
  for (const char* t = text; *t != '\0'; ++t) {
    for (size_t j = 1; j <= n; ++j) {
      // A match extends the best run without either character; otherwise the better of skipping
      // one of them is kept. Index 0 of both rows is never written and stays 0 as the border.
      current[j] = *t == reference[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
    }
    // After the swap the finished row is in previous, which is why the result is read from there.
    previous.swap(current);
  }
  return static_cast<float>(previous[n]) / static_cast<float>(n);
}

LRESULT SendEraseBackground(HWND window, HDC dc) {
  if (window == nullptr || !IsWindow(window)) return 0;
  const WPARAM wParam = reinterpret_cast<WPARAM>(dc);
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
    return SendMessageA(window, WM_ERASEBKGND, wParam, 0);
  DWORD_PTR answer = 0;
  // A plain send could block this thread on a hung window. These flags give up on a hung receiver,
  // while one that still responds may take longer than the 250 milliseconds. Failure answers 0,
  // the same as a background not erased.
  if (SendMessageTimeoutA(window, WM_ERASEBKGND, wParam, 0, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, 250,
                          &answer) == 0)
    return 0;
  return static_cast<LRESULT>(answer);
}

LRESULT PaintParentBackgroundAt(HWND child, int x, int y, HWND parent, HDC dc) {
  if (child == nullptr || parent == nullptr || dc == nullptr || !IsWindow(child) || !IsWindow(parent)) return 0;
  POINT at{x, y};
  // The point goes from the child's client space to the parent's. With the child at (30, 40) in
  // the parent, its (0, 0) becomes (30, 40), and the shifted origin makes the parent draw that
  // spot at the DC's former origin.
  MapWindowPoints(child, parent, &at, 1);
  // The DCs here have one mapping mode: moving the viewport origin back by
  // the point is the same as moving the window origin forward by it.
  POINT saved{0, 0};
  OffsetViewportOrgEx(dc, -at.x, -at.y, &saved);
  const LRESULT answer = SendEraseBackground(parent, dc);
  // The caller's DC must get its old origin back, or its later drawing would be displaced.
  SetViewportOrgEx(dc, saved.x, saved.y, nullptr);
  return answer;
}

// Finds where the system would put a new top-level window: one of the given window's size is
// created at the default position, never shown, measured and destroyed. A null window gives size
// 0, and (-1, -1) reports that creation failed.
POINT CreateDummyWindow(HWND window) {
  static constexpr char kDummyClass[] = "QORHS Dummy Window";
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = kDummyClass;
  RegisterClassExA(&wc);  // fails harmlessly once the class exists
  RECT size{0, 0, 0, 0};
  if (window != nullptr) GetWindowRect(window, &size);
  HWND dummy = CreateWindowExA(0, kDummyClass, "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                               size.right - size.left, size.bottom - size.top, nullptr, nullptr, nullptr, nullptr);
  if (dummy == nullptr) return POINT{-1, -1};
  RECT placed{};
  GetWindowRect(dummy, &placed);
  DestroyWindow(dummy);
  return POINT{placed.left, placed.top};
}

// The caller chooses the failure value, so that a stored parameter of 0 can be told from a row
// that does not exist.
LPARAM ListViewGetItemParam(int row, HWND list, LPARAM failed) {
  LVITEMA item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  if (!SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item))) return failed;
  return item.lParam;
}

int ListViewFindItemByParam(LPARAM param, HWND list) {
  LVFINDINFOA find{};
  find.flags = LVFI_PARAM | LVFI_WRAP;
  find.lParam = param;
  // Starting after item -1 searches from the first row on; the answer is the row, or -1 when no
  // item holds the parameter.
  return static_cast<int>(
      SendMessageA(list, LVM_FINDITEMA, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&find)));
}

bool ListViewDeleteColumn(int column, HWND list) {
  // The control answers FALSE for a column it does not have.
  return SendMessageA(list, LVM_DELETECOLUMN, static_cast<WPARAM>(column), 0) != FALSE;
}

bool ListViewInsertColumn(int column, int width, const char* text, HWND list) {
  // The column struct wants a writable text pointer, so the text is copied; the copy lives until
  // the message has been handled.
  std::string copy = text != nullptr ? text : "";
  LVCOLUMNA c{};
  c.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
  c.fmt = LVCFMT_LEFT;
  c.cx = width;
  c.pszText = copy.data();
  c.iSubItem = column;
  return SendMessageA(list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&c)) != -1;
}

// Null may mean no item, a failed query or an item that stores null.
void* TreeViewGetItemData(HTREEITEM item, HWND tree) {
  if (item == nullptr) return nullptr;
  TVITEMEXA it{};
  it.mask = TVIF_PARAM | TVIF_HANDLE;
  it.hItem = item;
  if (!SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it))) return nullptr;
  return reinterpret_cast<void*>(it.lParam);
}

// A caller that already knows the child count passes it and spares the first query.
bool TreeViewItemHasChildren(const int* childCount, HTREEITEM item, HWND tree) {
  int count = I_CHILDRENAUTO;
  if (childCount != nullptr) {
    count = *childCount;
  } else {
    TVITEMEXA it{};
    it.mask = TVIF_CHILDREN | TVIF_HANDLE;
    it.hItem = item;
    if (item != nullptr && SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it))) count = it.cChildren;
  }
  // I_CHILDRENAUTO leaves the question to the control, so the tree is asked for an actual first
  // child. Otherwise the stored count decides, and only 1 means children.
  if (count == I_CHILDRENAUTO)
    return SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(item)) != 0;
  return count == 1;
}

int TreeViewItemPosition(HTREEITEM item, HWND tree, const RECT* client) {
  RECT line{};
  // TVM_GETITEMRECT reads the item's handle from the start of the very rectangle it then fills.
  std::memcpy(&line, &item, sizeof item);
  if (client == nullptr || !SendMessageA(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&line))) return 1;
  // 1 means below the view, -1 above it and 0 fully inside. A line cut by the bottom edge counts
  // as below, and this test comes first, so a line reaching past both edges answers 1. An item
  // without a rectangle also answers 1.
  if (line.bottom > client->bottom) return 1;
  if (line.top < client->top) return -1;
  return 0;
}

// Walks the children of the item and, by recursion, those of expanded children, raising the
// maximum as it goes. The value is never reset here, so the caller has to set a starting value.
BOOL TreeViewMeasureExpanded(HWND tree, HTREEITEM item, int* tallest) {
  if (tallest == nullptr) return 0;
  auto next = [tree](UINT code, HTREEITEM from) {
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(from)));
  };
  for (HTREEITEM c = next(TVGN_CHILD, item); c != nullptr; c = next(TVGN_NEXT, c)) {
    TVITEMEXA it{};
    it.mask = TVIF_STATE | TVIF_INTEGRAL;
    it.hItem = c;
    it.stateMask = TVIS_EXPANDED;
    // An item that can't be read is skipped together with its subtree, and the walk goes on with
    // its next sibling.
    if (!SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it))) continue;
    *tallest = std::max(*tallest, it.iIntegral);
    if (it.state & TVIS_EXPANDED) TreeViewMeasureExpanded(tree, c, tallest);
  }
  return 1;
}

BOOL CalcItemButtonRects(RECT* button, int level, RECT* image, const RECT* line, const TreeViewItem* record,
                         RECT* text) {
  // A spacer record has no parts; on 0 the output rectangles stay unchanged. Each output may be
  // null when the caller does not need that part.
  if (line == nullptr || record == nullptr || record->isSpacer) return 0;
  const TreeItemParts parts = TreeItemPartRects(*line, level, record->button != 0, record->image != 0);
  if (button != nullptr) *button = parts.button;
  if (image != nullptr) *image = parts.image;
  if (text != nullptr) *text = parts.text;
  return 1;
}
