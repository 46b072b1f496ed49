// Keyboard focus, activation and the foreground, thread input attachment,
// key state, dialog navigation and the message beep. Focus and activation
// are kept per input group: a thread is its own group until
// AttachThreadInput joins it to another thread's.
#include "platform/user/thread_calls.h"
#include "platform/user/user_internal.h"

#include <plat/errors.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace {

std::mutex g_focusLock;
// Thread id -> input group id (the id of the thread that formed the group).
std::map<DWORD, DWORD> g_groups;
// Input group id -> focused window.
std::map<DWORD, HWND> g_focus;
// Input group id -> active window; the process-wide foreground window.
std::map<DWORD, HWND> g_active;
HWND g_foreground = nullptr;
std::atomic<LONG> g_beeps{0};
std::atomic<UINT> g_lastBeep{0};

DWORD GroupOfLocked(DWORD tid) {
  auto it = g_groups.find(tid);
  return it == g_groups.end() ? tid : it->second;
}

HWND FocusOfLocked(DWORD group) {
  auto it = g_focus.find(group);
  return it == g_focus.end() ? nullptr : it->second;
}

LONG_PTR FocusStyleOf(HWND w) { return GetWindowLongPtrA(w, GWL_STYLE); }

// Only a window of the caller's input group can take the focus or the
// activation: else false with the error set.
bool InGroupLocked(HWND w, DWORD group) {
  if (!IsWindow(w)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (GroupOfLocked(GetWindowThreadProcessId(w, nullptr)) != group) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// A window that can take the focus by Tab: visible, enabled, with WS_TABSTOP.
bool IsTabStop(HWND w) {
  const auto style = static_cast<DWORD>(FocusStyleOf(w));
  return (style & WS_TABSTOP) != 0 && (style & WS_VISIBLE) != 0 && (style & WS_DISABLED) == 0;
}

}  // namespace

HWND GetFocus() {
  std::lock_guard<std::mutex> g(g_focusLock);
  HWND f = FocusOfLocked(GroupOfLocked(GetCurrentThreadId()));
  return IsWindow(f) ? f : nullptr;
}

HWND SetFocus(HWND hwnd) {
  const DWORD self = GetCurrentThreadId();
  HWND previous = nullptr;
  {
    std::lock_guard<std::mutex> g(g_focusLock);
    const DWORD group = GroupOfLocked(self);
    if (hwnd != nullptr && !InGroupLocked(hwnd, group)) return nullptr;
    previous = FocusOfLocked(group);
    if (!IsWindow(previous)) previous = nullptr;
    if (previous == hwnd) return previous;
    g_focus[group] = hwnd;
  }
  // The messages are sent without the lock: their handlers may move the focus.
  if (previous != nullptr) SendMessageA(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  if (hwnd != nullptr) SendMessageA(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
  return previous;
}

BOOL AttachThreadInput(DWORD attach, DWORD to, BOOL join) {
  if (attach == to || attach == 0 || to == 0 || !plat::user::ThreadHasQueue(attach) ||
      !plat::user::ThreadHasQueue(to)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(g_focusLock);
  if (join) {
    const DWORD from = GroupOfLocked(attach);
    const DWORD target = GroupOfLocked(to);
    if (from == target) return TRUE;
    // Every thread of the attaching group joins the target group.
    for (auto& [tid, group] : g_groups)
      if (group == from) group = target;
    g_groups[attach] = target;
    g_groups[to] = target;
    if (FocusOfLocked(target) == nullptr) g_focus[target] = FocusOfLocked(from);
    g_focus.erase(from);
    if (g_active.count(target) == 0 && g_active.count(from) != 0) g_active[target] = g_active[from];
    g_active.erase(from);
    return TRUE;
  }
  if (GroupOfLocked(attach) != GroupOfLocked(to)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The detached thread forms its own group again; a focus or active window
  // of its own goes with it. A group bears the id of the thread it formed
  // around: when that thread leaves, the others go on under one of theirs.
  const DWORD group = GroupOfLocked(attach);
  g_groups.erase(attach);
  DWORD rest = group;
  if (group == attach) {
    rest = 0;
    for (auto& [tid, g] : g_groups) {
      if (g != attach) continue;
      if (rest == 0) rest = tid;
      g = rest;
    }
  }
  for (std::map<DWORD, HWND>* table : {&g_focus, &g_active}) {
    auto it = table->find(group);
    if (it == table->end()) continue;
    HWND w = it->second;
    table->erase(it);
    if (w == nullptr) continue;
    if (GetWindowThreadProcessId(w, nullptr) == attach) {
      (*table)[attach] = w;
    } else if (rest != 0) {
      (*table)[rest] = w;
    }
  }
  return TRUE;
}

namespace {

HWND TopLevelOf(HWND w) {
  while ((FocusStyleOf(w) & WS_CHILD) != 0 && GetParent(w) != nullptr) w = GetParent(w);
  return w;
}

HWND ActiveOfLocked(DWORD group) {
  auto it = g_active.find(group);
  return it == g_active.end() || !IsWindow(it->second) ? nullptr : it->second;
}

// Runs fn on the thread of window w: at once on that thread, else queued to
// it without waiting (its thread may be waiting for the caller).
void OnThreadOf(HWND w, std::function<void()> fn) {
  const DWORD tid = GetWindowThreadProcessId(w, nullptr);
  if (tid == GetCurrentThreadId()) {
    fn();
  } else {
    plat::user::PostToThread(tid, std::move(fn));
  }
}

// Whether a window is to hear that it became active (or inactive): the
// messages run on its thread after the change, and a change that a later
// one undid meanwhile is not told (the window would act on a state that is
// gone, e.g. take the activation back), nor is one the window already heard.
bool Told(HWND w, bool active) {
  plat::user::detail::WindowPtr rec = plat::user::detail::Find(w);
  if (!rec) return false;
  {
    std::lock_guard<std::mutex> g(g_focusLock);
    const bool now = ActiveOfLocked(GroupOfLocked(GetWindowThreadProcessId(w, nullptr))) == w;
    if (now != active) return false;
  }
  return rec->toldActive.exchange(active) != active;
}

// The window that lost the activation hears it, caption first; an input
// group left without an active window keeps no focus either, and its focus
// window hears that.
void TellDeactivated(HWND from, HWND to) {
  if (from == nullptr) return;
  OnThreadOf(from, [from, to] {
    if (!IsWindow(from)) return;
    if (Told(from, false)) {
      SendMessageA(from, WM_NCACTIVATE, FALSE, 0);
      SendMessageA(from, WM_ACTIVATE, MAKELONG(WA_INACTIVE, IsIconic(from) ? 1 : 0), reinterpret_cast<LPARAM>(to));
    }
    HWND lost = nullptr;
    {
      std::lock_guard<std::mutex> g(g_focusLock);
      const DWORD group = GroupOfLocked(GetWindowThreadProcessId(from, nullptr));
      if (ActiveOfLocked(group) == nullptr) {
        lost = FocusOfLocked(group);
        g_focus.erase(group);
      }
    }
    if (lost != nullptr && IsWindow(lost)) SendMessageA(lost, WM_KILLFOCUS, 0, 0);
  });
}

// The window that gained the activation hears it, caption first; then,
// while it is still active and not minimised, it takes the focus unless its
// handler put the focus into it.
void TellActivated(HWND to, HWND from) {
  if (to == nullptr) return;
  plat::user::detail::EndFlash(to);
  OnThreadOf(to, [to, from] {
    if (!IsWindow(to)) return;
    if (Told(to, true)) {
      SendMessageA(to, WM_NCACTIVATE, TRUE, 0);
      SendMessageA(to, WM_ACTIVATE, MAKELONG(WA_ACTIVE, IsIconic(to) ? 1 : 0), reinterpret_cast<LPARAM>(from));
    }
    if (!IsWindow(to) || IsIconic(to) || GetActiveWindow() != to) return;
    for (HWND f = GetFocus(); f != nullptr; f = GetParent(f))
      if (f == to) return;
    SetFocus(to);
  });
}

// Makes top (null: none of the process's windows) the foreground window and
// the active window of its input group. The active window of the group that
// had the foreground before goes inactive when the group changes, as does
// the one top replaces in its own group.
void MoveForeground(HWND top) {
  HWND lostForeground = nullptr, lostActive = nullptr;
  bool gained = false;
  {
    std::lock_guard<std::mutex> g(g_focusLock);
    HWND old = IsWindow(g_foreground) ? g_foreground : nullptr;
    const DWORD group = top != nullptr ? GroupOfLocked(GetWindowThreadProcessId(top, nullptr)) : 0;
    if (old != nullptr) {
      const DWORD oldGroup = GroupOfLocked(GetWindowThreadProcessId(old, nullptr));
      if (top == nullptr || oldGroup != group) {
        lostForeground = ActiveOfLocked(oldGroup);
        g_active.erase(oldGroup);
      }
    }
    g_foreground = top;
    if (top != nullptr) {
      HWND previous = ActiveOfLocked(group);
      if (previous != top) {
        lostActive = previous;
        gained = true;
      }
      g_active[group] = top;
    }
  }
  TellDeactivated(lostForeground, top);
  TellDeactivated(lostActive, top);
  if (gained) TellActivated(top, lostActive != nullptr ? lostActive : lostForeground);
}

}  // namespace

BOOL SetForegroundWindow(HWND hwnd) {
  if (hwnd == nullptr || !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  MoveForeground(TopLevelOf(hwnd));
  return TRUE;
}

void plat::user::detail::DesktopForeground(HWND top) { MoveForeground(top); }

HWND GetForegroundWindow() {
  std::lock_guard<std::mutex> g(g_focusLock);
  return IsWindow(g_foreground) ? g_foreground : nullptr;
}

HWND SetActiveWindow(HWND hwnd) {
  // Only top-level windows are active: a child activates its own.
  if (hwnd != nullptr && IsWindow(hwnd)) hwnd = TopLevelOf(hwnd);
  HWND previous = nullptr;
  {
    std::lock_guard<std::mutex> g(g_focusLock);
    const DWORD group = GroupOfLocked(GetCurrentThreadId());
    if (hwnd != nullptr && !InGroupLocked(hwnd, group)) return nullptr;
    previous = ActiveOfLocked(group);
    if (previous == hwnd) return previous;
    g_active[group] = hwnd;
  }
  // Sent without the lock: the handlers may move the focus or activation.
  TellDeactivated(previous, hwnd);
  TellActivated(hwnd, previous);
  return previous;
}

HWND GetActiveWindow() {
  std::lock_guard<std::mutex> g(g_focusLock);
  return ActiveOfLocked(GroupOfLocked(GetCurrentThreadId()));
}

bool plat::user::ThreadInputAttached(DWORD a, DWORD b) {
  std::lock_guard<std::mutex> g(g_focusLock);
  return a != b && GroupOfLocked(a) == GroupOfLocked(b);
}

void keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extra) {
  (void)extra;
  const bool up = (flags & KEYEVENTF_KEYUP) != 0;
  HWND target = GetFocus();
  if (target == nullptr) {
    // No window takes it: every thread sees the change at once.
    plat::testing::SetKeyDown(vk, !up);
    return;
  }
  LPARAM lParam = 1 | (static_cast<LPARAM>(scan) << 16);
  if (flags & KEYEVENTF_EXTENDEDKEY) lParam |= static_cast<LPARAM>(1) << 24;
  if (up) lParam |= static_cast<LPARAM>(0xC0000000u);
  // The message carries the change: the focus window's thread sees it in
  // GetKeyState when it takes the message.
  plat::user::detail::PostKeyInput(target, up ? WM_KEYUP : WM_KEYDOWN, vk, lParam);
}

int GetDlgCtrlID(HWND hwnd) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if ((FocusStyleOf(hwnd) & WS_CHILD) == 0) return 0;
  return static_cast<int>(GetWindowLongPtrA(hwnd, GWLP_ID));
}

HWND GetDlgItem(HWND dialog, int id) {
  for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
    if (GetDlgCtrlID(c) == id) return c;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

namespace {

// The dialog's windows in tab order: its children in z-order, each followed
// by its own windows when it is shown, enabled and no tab stop itself (a
// window that only hosts controls lends them to the dialog).
void CollectTabOrder(HWND parent, std::vector<HWND>* order) {
  for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    order->push_back(c);
    const auto style = static_cast<DWORD>(FocusStyleOf(c));
    if (!IsTabStop(c) && (style & WS_VISIBLE) != 0 && (style & WS_DISABLED) == 0) CollectTabOrder(c, order);
  }
}

}  // namespace

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> order;
  CollectTabOrder(dialog, &order);
  if (order.empty()) return nullptr;
  // The control, or the window of the order that holds it.
  const auto n = static_cast<std::ptrdiff_t>(order.size());
  std::ptrdiff_t start = -1;
  for (HWND w = control; w != nullptr && w != dialog && start < 0; w = GetParent(w)) {
    const auto at = std::find(order.begin(), order.end(), w);
    if (at != order.end()) start = at - order.begin();
  }
  // Walk from it, wrapping around, and take the first tab stop met; none
  // but the control: the control.
  std::ptrdiff_t i = start >= 0 ? start : (previous ? 0 : n - 1);
  for (std::ptrdiff_t k = 0; k < n; ++k) {
    i = previous ? (i + n - 1) % n : (i + 1) % n;
    if (i == start) break;
    if (IsTabStop(order[static_cast<size_t>(i)])) return order[static_cast<size_t>(i)];
  }
  return start >= 0 ? order[static_cast<size_t>(start)] : nullptr;
}

BOOL MessageBeep(UINT type) {
  g_lastBeep.store(type);
  g_beeps.fetch_add(1);
  return TRUE;
}

namespace plat::testing {

LONG MessageBeepCount() { return g_beeps.load(); }
UINT LastMessageBeep() { return g_lastBeep.load(); }

}  // namespace plat::testing

namespace {

bool ShowsPoint(HWND w, POINT p) {
  if ((static_cast<DWORD>(FocusStyleOf(w)) & WS_VISIBLE) == 0) return false;
  RECT r{0, 0, 0, 0};
  return GetWindowRect(w, &r) && p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom &&
         plat::user::detail::ShapeHolds(w, POINT{p.x - r.left, p.y - r.top});
}

struct PointSearch {
  POINT point;
  HWND found;
  const std::vector<HWND>* passed;  // windows that let the point through
};

bool Passed(const PointSearch& s, HWND w) {
  return s.passed != nullptr && std::find(s.passed->begin(), s.passed->end(), w) != s.passed->end();
}

BOOL FindTopLevelAt(HWND w, LPARAM data) {
  auto* s = reinterpret_cast<PointSearch*>(data);
  if (!ShowsPoint(w, s->point) || Passed(*s, w)) return TRUE;
  s->found = w;
  return FALSE;
}

// The deepest window that shows the point, leaving out the passed ones.
HWND SearchPoint(POINT point, const std::vector<HWND>* passed) {
  PointSearch search{point, nullptr, passed};
  EnumWindows(FindTopLevelAt, reinterpret_cast<LPARAM>(&search));
  HWND w = search.found;
  // Descend to the first child, in z-order, that shows the point.
  for (bool deeper = w != nullptr; deeper;) {
    deeper = false;
    for (HWND c = GetWindow(w, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
      if (ShowsPoint(c, point) && !Passed(search, c)) {
        w = c;
        deeper = true;
        break;
      }
    }
  }
  return w;
}

constexpr LRESULT kHitTransparent = -1;  // HTTRANSPARENT

}  // namespace

HWND WindowFromPoint(POINT point) { return SearchPoint(point, nullptr); }

namespace plat::user::detail {

HWND InputWindowFromPoint(POINT point, LRESULT* hitCode) {
  std::vector<HWND> passed;
  const LPARAM at = static_cast<LPARAM>((static_cast<uint32_t>(point.y & 0xFFFF) << 16) |
                                        static_cast<uint32_t>(point.x & 0xFFFF));
  for (int guard = 0; guard < 16; ++guard) {
    HWND w = SearchPoint(point, &passed);
    if (w == nullptr) return nullptr;
    LRESULT hit = HTCLIENT;
    if (GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId()) {
      hit = SendMessageA(w, WM_NCHITTEST, 0, at);
    } else {
      DWORD_PTR answer = HTCLIENT;
      if (SendMessageTimeoutA(w, WM_NCHITTEST, 0, at, SMTO_ABORTIFHUNG, 200, &answer) != 0)
        hit = static_cast<LRESULT>(answer);
    }
    if (hit != kHitTransparent) {
      if (hitCode != nullptr) *hitCode = hit;
      return w;
    }
    passed.push_back(w);
  }
  return nullptr;
}

}  // namespace plat::user::detail


