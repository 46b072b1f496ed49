// Notification-area icons and app bars, recorded (see plat/shellapi.h); the
// icons also show in the desktop's tray, whose clicks reach their owners.
#include <plat/errors.h>
#include <plat/shellapi.h>
#include <plat/testing/shell.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/user/user_internal.h"

namespace {

// Records notification icons and app bars in two static lists guarded by g_shellLock, and passes
// changes on to the display. An icon request edits its record under the lock, copies it, and hands
// the copy to the tray after unlocking. Placing an app bar trims the primary work area; removing
// the last placed one clears that override. Messages to bar owners are collected under the lock
// and posted once it is free. The testing functions read copies of the same lists, imitate a
// click, or empty everything.
std::mutex g_shellLock;
// Taken before g_shellLock and the display's lock, never under them.
std::mutex g_watchLock;

// The reference is to the shared list itself, so callers hold g_shellLock for as long as they use
// it or an iterator into it.
std::vector<plat::testing::TrayIcon>& Icons() {
  static std::vector<plat::testing::TrayIcon> icons;
  return icons;
}

// Text of a fixed field: up to its first NUL, at most size - 1 characters.
template <size_t N>
std::string Field(const char (&text)[N]) {
  return std::string(text, strnlen(text, N - 1));
}

std::vector<plat::testing::TrayIcon>::iterator FindIcon(HWND hwnd, UINT id) {
  return std::find_if(Icons().begin(), Icons().end(),
                      [&](const plat::testing::TrayIcon& i) { return i.hwnd == hwnd && i.id == id; });
}

// Copies only the groups whose flag is set, so a NIM_MODIFY with just NIF_TIP keeps the earlier
// icon, callback and balloon. The four balloon values travel together under NIF_INFO.
void Apply(plat::testing::TrayIcon* icon, const NOTIFYICONDATAA& d) {
  if (d.uFlags & NIF_MESSAGE) icon->callbackMessage = d.uCallbackMessage;
  if (d.uFlags & NIF_ICON) icon->icon = d.hIcon;
  if (d.uFlags & NIF_TIP) icon->tip = Field(d.szTip);
  if (d.uFlags & NIF_INFO) {
    icon->info = Field(d.szInfo);
    icon->infoTitle = Field(d.szInfoTitle);
    icon->timeout = d.uTimeout;
    icon->infoFlags = d.dwInfoFlags;
  }
}

// ---- app bars ----

struct Bar {
  HWND hwnd;
  UINT callbackMessage;
  // Means nothing until `placed` is true; ABM_NEW fills in ABE_LEFT merely as a start value.
  UINT edge;
  // The rectangle as Place adjusted it, not as the caller proposed it.
  RECT rect;
  // False from ABM_NEW until the first successful ABM_SETPOS; until then the bar takes nothing
  // from the work area.
  bool placed;
  int activations = 0;
  int posChanges = 0;
};
std::vector<Bar>& Bars() {
  static std::vector<Bar> bars;
  return bars;
}
bool g_haveBase = false;
// The work area before the first bar was placed, valid only while g_haveBase is true. Areas are
// computed from it afresh, so repeated updates do not subtract the same strip twice.
RECT g_baseWork{};

// The work area left by the placed bars other than `except`.
RECT AreaWithout(HWND except) {
  // With a base of 0,0 to 1920,1080, a top bar ending at 30 and a bottom bar starting at 1040
  // leave 0,30 to 1920,1040. The min and max let the innermost bar on an edge decide, whatever the
  // list order.
  RECT area = g_haveBase ? g_baseWork : plat::user::detail::PrimaryWorkArea();
  for (const Bar& b : Bars()) {
    if (!b.placed || b.hwnd == except) continue;
    switch (b.edge) {
      case ABE_LEFT: area.left = std::max(area.left, b.rect.right); break;
      case ABE_TOP: area.top = std::max(area.top, b.rect.bottom); break;
      case ABE_RIGHT: area.right = std::min(area.right, b.rect.left); break;
      case ABE_BOTTOM: area.bottom = std::min(area.bottom, b.rect.top); break;
    }
  }
  return area;
}

// Sets the work area the bars leave; true when it changed.
bool UpdateWorkArea() {
  // Needs g_shellLock held, as it reads the bars and the base. The area is read before and after
  // the update, so a bar that moves without altering the result reports no change.
  const RECT before = plat::user::detail::PrimaryWorkArea();
  const bool anyPlaced = std::any_of(Bars().begin(), Bars().end(), [](const Bar& b) { return b.placed; });
  if (!anyPlaced) {
    if (g_haveBase) plat::user::detail::ClearPrimaryWorkArea();
    g_haveBase = false;
  } else {
    plat::user::detail::SetPrimaryWorkArea(AreaWithout(nullptr));
  }
  const RECT after = plat::user::detail::PrimaryWorkArea();
  return before.left != after.left || before.top != after.top || before.right != after.right ||
         before.bottom != after.bottom;
}

// Tells the top-level windows that the work area changed; called without the
// recorder's lock, since windows of this thread answer at once and may ask
// the recorder again.
void BroadcastWorkAreaChange() { SendNotifyMessageA(HWND_BROADCAST, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0); }

// The rectangle moved onto its edge of the free area, keeping its thickness.
RECT Place(HWND hwnd, UINT edge, const RECT& proposed) {
  // The bar's own strip is left out, or a bar that is placed again would be pushed inward by its
  // former position. Only the thickness of the proposal counts: a 30 high ABE_TOP bar in a free
  // area of 0,0 to 1920,1040 gets 0,0 to 1920,30. An inverted proposal has thickness 0, and one
  // too thick is cut to the free area.
  const RECT area = AreaWithout(hwnd);
  RECT r = area;
  const LONG width = std::max<LONG>(0, proposed.right - proposed.left);
  const LONG height = std::max<LONG>(0, proposed.bottom - proposed.top);
  switch (edge) {
    case ABE_LEFT: r.right = std::min(area.right, area.left + width); break;
    case ABE_TOP: r.bottom = std::min(area.bottom, area.top + height); break;
    case ABE_RIGHT: r.left = std::max(area.left, area.right - width); break;
    case ABE_BOTTOM: r.top = std::max(area.top, area.bottom - height); break;
  }
  return r;
}

}  // namespace

BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data) {
  if (data == nullptr || data->cbSize != sizeof(NOTIFYICONDATAA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Copy of the record for the display calls below, which run after the lock is released, when
  // `found` may no longer be valid.
  plat::testing::TrayIcon shown{};
  {
    std::lock_guard lock(g_shellLock);
    auto found = FindIcon(data->hWnd, data->uID);
    switch (message) {
      case NIM_ADD: {
        // A window and id pair is unique in the list; adding it a second time fails and leaves the
        // first record as it was.
        if (found != Icons().end() || !IsWindow(data->hWnd)) return FALSE;
        plat::testing::TrayIcon icon{data->hWnd, data->uID, 0, nullptr, "", "", "", 0, 0, 0};
        Apply(&icon, *data);
        Icons().push_back(icon);
        shown = icon;
        break;
      }
      case NIM_MODIFY:
        if (found == Icons().end()) return FALSE;
        Apply(&*found, *data);
        shown = *found;
        break;
      case NIM_DELETE:
        if (found == Icons().end()) return FALSE;
        Icons().erase(found);
        break;
      case NIM_SETVERSION:
        if (found == Icons().end()) return FALSE;
        found->version = data->uVersion;
        shown = *found;
        break;
      default:
        return FALSE;
    }
  }
  // The desktop's tray shows the icon, its tip and its changes.
  if (message == NIM_DELETE) {
    plat::user::detail::DisplayTrayRemove(data->hWnd, data->uID);
  } else {
    plat::user::detail::DisplayTrayIcon(shown.hwnd, shown.id, shown.callbackMessage, shown.version, shown.icon,
                                        shown.tip);
    // A balloon with text shows; an empty one only takes the last away.
    if ((data->uFlags & NIF_INFO) != 0 && !shown.info.empty()) {
      plat::display::Balloon balloon;
      balloon.app = shown.tip;
      balloon.title = shown.infoTitle;
      balloon.text = shown.info;
      // A timeout of 0 keeps the Balloon's own default. The cap of 600000 also keeps the cast to
      // int in range.
      if (shown.timeout != 0) balloon.timeoutMs = static_cast<int>(std::min<UINT>(shown.timeout, 600000));
      balloon.kind = static_cast<int>(shown.infoFlags & 0x3);
      plat::user::detail::DisplayBalloon(balloon);
    }
  }
  return TRUE;
}

namespace {

// Does the list work under g_shellLock and leaves the broadcast to the caller through
// workAreaChanged, which is written only by ABM_REMOVE and a successful ABM_SETPOS.
UINT_PTR AppBarMessage(DWORD message, APPBARDATA* data, bool* workAreaChanged) {
  std::lock_guard lock(g_shellLock);
  auto found = std::find_if(Bars().begin(), Bars().end(), [&](const Bar& b) { return b.hwnd == data->hWnd; });
  if (message == ABM_NEW) {
    if (found != Bars().end() || !IsWindow(data->hWnd)) return FALSE;
    Bars().push_back(Bar{data->hWnd, data->uCallbackMessage, ABE_LEFT, RECT{}, false});
    return TRUE;
  }
  // From here on the window must be registered, even for ABM_GETSTATE.
  if (found == Bars().end()) return FALSE;
  switch (message) {
    case ABM_REMOVE:
      Bars().erase(found);
      *workAreaChanged = UpdateWorkArea();
      return TRUE;
    case ABM_QUERYPOS:
    case ABM_SETPOS:
      if (data->uEdge > ABE_BOTTOM) return FALSE;
      // Both messages write the adjusted rectangle back to the caller; only ABM_SETPOS records it.
      // Passing a query's answer on to ABM_SETPOS yields the same rectangle while the bars and the
      // base stay the same.
      data->rc = Place(data->hWnd, data->uEdge, data->rc);
      if (message == ABM_SETPOS) {
        // The base has to be taken before UpdateWorkArea first trims the area, or this bar's strip
        // would already be missing from it.
        if (!g_haveBase) {
          g_baseWork = plat::user::detail::PrimaryWorkArea();
          g_haveBase = true;
        }
        found->edge = data->uEdge;
        found->rect = data->rc;
        found->placed = true;
        *workAreaChanged = UpdateWorkArea();
      }
      return TRUE;
    case ABM_GETSTATE:
      return ABS_ALWAYSONTOP;
    case ABM_ACTIVATE:
      ++found->activations;
      return TRUE;
    case ABM_WINDOWPOSCHANGED:
      ++found->posChanges;
      return TRUE;
  }
  return FALSE;
}

}  // namespace

UINT_PTR SHAppBarMessage(DWORD message, APPBARDATA* data) {
  if (data == nullptr || data->cbSize != sizeof(APPBARDATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool workAreaChanged = false;
  UINT_PTR answer = FALSE;
  {
    // Registering the first bar or removing the last starts or stops the
    // desktop's watch for full-screen windows, in the order the bars came
    // and went.
    std::lock_guard watch(g_watchLock);
    answer = AppBarMessage(message, data, &workAreaChanged);
    if (answer != FALSE && (message == ABM_NEW || message == ABM_REMOVE)) {
      bool any = false;
      {
        std::lock_guard lock(g_shellLock);
        any = !Bars().empty();
      }
      plat::user::detail::DisplayWatchFullScreen(any);
    }
  }
  // The desktop reserves the bar's strip, or gives it back.
  if (answer != FALSE && (message == ABM_SETPOS || message == ABM_REMOVE) && IsWindow(data->hWnd))
    plat::user::detail::DisplaySync(data->hWnd);
  // Sent with both locks released: a window of this thread handles it inside the call, and its own
  // SHAppBarMessage would have to take g_watchLock again.
  if (workAreaChanged) BroadcastWorkAreaChange();
  return answer;
}

// Writes the edge and strip only when it returns true; a bar that is registered but not yet placed
// gives false.
bool plat::user::detail::AppBarDock(HWND hwnd, UINT* edge, RECT* strip) {
  std::lock_guard lock(g_shellLock);
  for (const Bar& b : Bars())
    if (b.hwnd == hwnd && b.placed) {
      *edge = b.edge;
      *strip = b.rect;
      return true;
    }
  return false;
}

void plat::user::detail::AppBarsWorkAreaChanged() {
  // Window and callback pairs are copied out so that posting happens without g_shellLock. Bars
  // without a callback message cannot be told and are skipped.
  std::vector<std::pair<HWND, UINT>> told;
  {
    std::lock_guard lock(g_shellLock);
    for (const Bar& b : Bars())
      if (b.placed && b.callbackMessage != 0) told.emplace_back(b.hwnd, b.callbackMessage);
  }
  for (const auto& [hwnd, callback] : told) PostMessageA(hwnd, callback, ABN_POSCHANGED, 0);
}

void plat::user::detail::AppBarsFullScreen(bool open) {
  std::vector<std::pair<HWND, UINT>> told;
  {
    std::lock_guard lock(g_shellLock);
    // Unlike the work area notice, this one also goes to bars that are not placed yet.
    for (const Bar& b : Bars())
      if (b.callbackMessage != 0) told.emplace_back(b.hwnd, b.callbackMessage);
  }
  for (const auto& [hwnd, callback] : told) PostMessageA(hwnd, callback, ABN_FULLSCREENAPP, open ? 1 : 0);
}

namespace plat::testing {

std::vector<TrayIcon> TrayIcons() {
  std::lock_guard lock(g_shellLock);
  return Icons();
}

// Posts the owner's callback message with the icon id in wParam and the action in lParam, whatever
// version the icon recorded. False for an unknown icon, one without a callback, or a failed post.
bool ClickTrayIcon(HWND hwnd, UINT id, UINT action) {
  UINT callback = 0;
  {
    std::lock_guard lock(g_shellLock);
    auto found = FindIcon(hwnd, id);
    if (found == Icons().end() || found->callbackMessage == 0) return false;
    callback = found->callbackMessage;
  }
  return PostMessageA(hwnd, callback, id, static_cast<LPARAM>(action)) != FALSE;
}

std::vector<AppBar> AppBars() {
  std::lock_guard lock(g_shellLock);
  std::vector<AppBar> out;
  for (const Bar& b : Bars()) out.push_back(AppBar{b.hwnd, b.callbackMessage, b.edge, b.rect, b.placed, b.activations, b.posChanges});
  return out;
}

void ResetShellRecorders() {
  std::lock_guard lock(g_shellLock);
  Icons().clear();
  Bars().clear();
  // Runs after the bars are cleared, so it finds none placed and drops the base and the work area
  // override.
  UpdateWorkArea();
}

}  // namespace plat::testing
