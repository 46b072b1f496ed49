// Window procedures of the container's classes (see window_procs.h).
#include "ui/window_procs.h"

#include "core/diag.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/timer.h"
#include "script/return_data.h"
#include "services/ipc_channel.h"
#include "services/system_functions.h"
#include "startup/globals.h"
#include "startup/launch.h"
#include "startup/settings.h"
#include "startup/skinrecord.h"
#include "ui/container_record.h"
#include "ui/desktop_appbar.h"
#include "ui/image_stream.h"
#include "ui/keyboard_input.h"
#include "ui/menu_records.h"
#include "ui/text_out.h"
#include "ui/window_framework.h"
#include "ui/menu_window.h"
#include "ui/message_box_window.h"
#include "ui/registered_messages.h"
#include "ui/router.h"
#include "ui/router_standard.h"
#include "ui/stacked_windows.h"
#include "ui/window_events.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"
#include "ui/window_state.h"

#include <plat/boxes.h>
#include <plat/crt.h>
#include <plat/gdi.h>
#include <plat/shellapi.h>
#include <plat/thread.h>
#include <plat/stdctl.h>
#include <plat/tooltip.h>
#include <plat/trackbar.h>
#include <plat/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstddef>
#include <initializer_list>
#include <string>

namespace {

std::atomic<QORMainWindowHook> g_mainWindowHook{nullptr};
// The 2000 ms thread timer of the main window that re-adds the notification-area icons.
std::atomic<UINT_PTR> g_iconTimer{0};
// The 100 ms thread timer of the main window that posts the diagnostics lines.
std::atomic<UINT_PTR> g_diagnosticsTimer{0};

// Starts a thread timer in the slot, stopping the one it held.
void RestartThreadTimer(std::atomic<UINT_PTR>* slot, UINT period, TIMERPROC proc) {
  const UINT_PTR old = slot->exchange(SetTimer(nullptr, 0, period, proc));
  if (old != 0) KillTimer(nullptr, old);
}
void StopThreadTimer(std::atomic<UINT_PTR>* slot) {
  if (const UINT_PTR timer = slot->exchange(0)) KillTimer(nullptr, timer);
}

std::atomic<int (*)(HWND, UINT, WPARAM)> g_skinMouseInput{nullptr};
std::atomic<bool (*)(HWND)> g_skinLetsClickThrough{nullptr};
std::atomic<bool (*)(HWND, LPARAM)> g_skinTipText{nullptr};
std::atomic<LONG (*)(QORBASESKIN*, const char*)> g_skinStateSet{nullptr};
std::atomic<void (*)(HWND)> g_forgetCreated{nullptr};
std::atomic<LONG (*)(LPARAM, HWND, UINT)> g_preprocess{nullptr};
std::atomic<LONG (*)(const RECT*, QORBASESKIN*, HDC)> g_drawBackground{nullptr};

// The common first step of the container window procedures.
bool Preprocessed(HWND hwnd, UINT msg, LPARAM lParam) {
  const auto preprocess = g_preprocess.load();
  return preprocess != nullptr && preprocess(lParam, hwnd, msg) != 0;
}
std::atomic<bool (*)(HWND, bool, std::string*)> g_lookName{nullptr};
std::atomic<void (*)(int)> g_hideTrackingTips{nullptr};

// The tracking tips of the process hide when a container window is
// destroyed, sized, moved, shown, hidden, activated or pressed.
void HideTrackingTips(HWND events, int reason) {
  if (events == nullptr) return;
  if (const auto hide = g_hideTrackingTips.load()) hide(reason);
}

// Whether a window's place counts as maximised: zoomed, docked as an app bar,
// or filling its monitor's work area (or the skin's maximum size) from the
// left or top edge.
bool LooksMaximized(HWND hwnd, const QORBASESKIN* skin) {
  if (IsZoomed(hwnd) || GetOwnWindowProp(hwnd, kAppBarProperty) != nullptr) return true;
  RECT r{0, 0, 0, 0};
  if (!GetWindowRect(hwnd, &r)) return false;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  LONG width = 1920, height = 1040;
  if (GetMonitorInfoA(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info)) {
    width = info.rcWork.right - info.rcWork.left;
    height = info.rcWork.bottom - info.rcWork.top;
  }
  if (skin->maxSize.x > 0) width = skin->maxSize.x;
  if (skin->maxSize.y > 0) height = skin->maxSize.y;
  return (r.left == 0 || r.top == 0) && r.right >= width && r.bottom >= height;
}

// After a change of place: the skin shows the container's maximised or
// normal look when the state changed or the window is being shown.
void FollowMaximizedLook(HWND hwnd, QORBASEWINDOW* base, HWND events, const WINDOWPOS* pos) {
  const auto setStateSet = g_skinStateSet.load();
  if (events == nullptr || setStateSet == nullptr) return;
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(hwnd);
  if (!skin.HasObject()) return;
  const DWORD maximized = LooksMaximized(hwnd, skin.get()) ? 1 : 0;
  if (maximized == base->maximizedState && (pos->flags & SWP_SHOWWINDOW) == 0) return;
  std::string name;
  const auto lookName = g_lookName.load();
  if (lookName == nullptr || !lookName(events, maximized != 0, &name) || name.empty())
    name = maximized != 0 ? "maximized" : "default";
  setStateSet(skin.get(), name.c_str());
  base->maximizedState = maximized;
}

// The cursor lies in the window's caption band: from its top down by the
// height of the skin's top frame part.
bool InCaptionBand(HWND hwnd) {
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(hwnd);
  if (!skin.HasObject()) return false;
  const LONG caption = SkinContentMargins(skin.get()).top;
  RECT r{0, 0, 0, 0};
  POINT cursor{0, 0};
  if (caption <= 0 || !GetWindowRect(hwnd, &r) || !GetCursorPos(&cursor)) return false;
  return cursor.x >= r.left && cursor.x < r.right && cursor.y >= r.top && cursor.y < r.top + caption;
}

// The size limits of a skinned window: the skin's maximised size and place
// and tracking sizes where it sets them (-1 unset), the monitor's work area
// for an unset maximised size and place, the tracking maximum within the
// system's.
void SkinMinMaxInfo(HWND hwnd, const QORBASESKIN* skin, MINMAXINFO* mmi) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  const bool monitor = GetMonitorInfoA(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info) != FALSE;
  const RECT work = info.rcWork;
  auto pick = [](LONG value, LONG* out, bool haveDefault, LONG fallback) {
    if (value != -1) {
      *out = value;
    } else if (haveDefault) {
      *out = fallback;
    }
  };
  pick(skin->maxSize.x, &mmi->ptMaxSize.x, monitor, work.right - work.left);
  pick(skin->maxSize.y, &mmi->ptMaxSize.y, monitor, work.bottom - work.top);
  pick(skin->maxPosition.x, &mmi->ptMaxPosition.x, monitor, work.left);
  pick(skin->maxPosition.y, &mmi->ptMaxPosition.y, monitor, work.top);
  pick(skin->maxTracking.x, &mmi->ptMaxTrackSize.x, false, 0);
  pick(skin->maxTracking.y, &mmi->ptMaxTrackSize.y, false, 0);
  mmi->ptMaxTrackSize.x = std::min<LONG>(mmi->ptMaxTrackSize.x, GetSystemMetrics(SM_CXMAXTRACK));
  mmi->ptMaxTrackSize.y = std::min<LONG>(mmi->ptMaxTrackSize.y, GetSystemMetrics(SM_CYMAXTRACK));
  // The least tracking size: the skin's, else its frame's borders.
  const RECT margins = SkinContentMargins(skin);
  mmi->ptMinTrackSize.x = skin->minTracking.x != -1 ? skin->minTracking.x : margins.left + margins.right;
  mmi->ptMinTrackSize.y = skin->minTracking.y != -1 ? skin->minTracking.y : margins.top + margins.bottom;
}

constexpr UINT_PTR kRecycleTimerId = 220;
constexpr DWORD kDeviceTypeInterface = 5;

// The container of a window's base window when it can take events; the
// window its events go to.
HWND EventWindowOf(const SharedHandle<QORBASEWINDOW>& base) {
  if (!base.HasObject()) return nullptr;
  if (!QORBaseContainerIsUsable(base->container)) return nullptr;
  return base->container->window;
}

void RaiseUInts(HWND target, const WCHAR* name, std::initializer_list<ULONG> values, DWORD flags) {
  if (target == nullptr) return;
  JSARRAY args;
  for (ULONG v : values) QORArgListAddUInt(&args, v, QORARG_END);
  QORRaiseWindowEvent(target, name, &args, nullptr, flags);
  QORArgListClear(&args);
}

void RaiseInts(HWND target, const WCHAR* name, std::initializer_list<LONG> values, DWORD flags) {
  if (target == nullptr) return;
  JSARRAY args;
  for (LONG v : values) QORArgListAddInt(&args, v, QORARG_END);
  QORRaiseWindowEvent(target, name, &args, nullptr, flags);
  QORArgListClear(&args);
}

// Destroy on the window's own thread, else pass the request on to it.
LRESULT DestroyOnOwnThread(HWND hwnd) {
  DestroyWindowCrossThread(hwnd, FALSE);
  return 0;
}

bool IsDialogWindow(HWND hwnd) { return IsDialogClassWindow(hwnd); }

LRESULT DefaultPath(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (IsDialogWindow(hwnd)) return 0;
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// The window is the application's top-level window.
bool IsApplicationWindow(HWND hwnd) {
  HWND app = QORIBCMainContainerWindow();
  return app != nullptr && GetTopLevelWindow(app) == hwnd;
}

// The posted log line of another thread reaches the main window.
BOOL PostLogRecord(LogPostRecord* record) {
  HWND main = QORGetMainWindow();
  if (main == nullptr || record == nullptr) return FALSE;
  return PostMessageA(main, QORMessageId(QORMsg::AsynchLog), 0, reinterpret_cast<LPARAM>(record));
}

LRESULT MainWindowDeviceChange(WPARAM wParam, LPARAM lParam) {
  if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE) return 1;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  if (header == nullptr) return 1;
  const WCHAR* name = wParam == DBT_DEVICEARRIVAL ? u"QOROnDeviceInsert" : u"QOROnDeviceRemove";
  HWND app = QORIBCMainContainerWindow();
  JSARRAY args;
  if (header->dbch_devicetype == kDeviceTypeInterface && header->dbch_size > sizeof(DEV_BROADCAST_HDR)) {
    // The name ends inside the record the sender sized.
    const char* bytes = reinterpret_cast<const char*>(lParam);
    std::string device;
    for (size_t i = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name); i < header->dbch_size && bytes[i] != '\0'; ++i)
      device += bytes[i];
    QORArgListAddUInt(&args, 0, QORARG_END);
    QORArgListAddString(&args, device.c_str());
  } else if (header->dbch_devicetype == DBT_DEVTYP_VOLUME && header->dbch_size >= sizeof(DEV_BROADCAST_VOLUME)) {
    const auto* v = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam);
    QORArgListAddUInt(&args, 1, QORARG_END);
    QORArgListAddUInt(&args, v->dbcv_unitmask, QORARG_END);
    QORArgListAddUInt(&args, v->dbcv_flags, QORARG_END);
  } else {
    return 1;
  }
  QORRaiseWindowEvent(app, name, &args, nullptr, QOREVENT_ASYNC);
  QORArgListClear(&args);
  return 1;
}

// Feeds the message to the skin's caption buttons.
void SkinMouseInput(HWND hwnd, UINT msg, WPARAM wParam) {
  if (const auto input = g_skinMouseInput.load()) input(hwnd, msg, wParam);
}

// A press on the window (not on a frame part) held and moved beyond the
// system drag distance moves the window as if its caption were dragged.
void MaybeStartDrag(HWND hwnd, QORBASEWINDOW* base) {
  if (base->skin.HasObject() && base->skin->hotLayer >= 0) {
    // The press belongs to a layer of the skin.
    base->pressPoint = POINT{-1, -1};
    return;
  }
  const POINT press = base->pressPoint;
  if (press.x == -1 && press.y == -1) return;
  const int vk = GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
  if ((GetAsyncKeyState(vk) & 0x8000) == 0 || (base->windowFlags & QORWF_NOMOVESIZE) != 0) return;
  if (WindowFrameHitTest(press.x, hwnd, press.y) != 0) return;
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  if (std::abs(cursor.x - press.x) <= GetSystemMetrics(SM_CXDRAG) &&
      std::abs(cursor.y - press.y) <= GetSystemMetrics(SM_CYDRAG))
    return;
  base->pressPoint = POINT{-1, -1};
  StartWindowDrag(hwnd);
}

// The hit test of a skinned window: the layer under the cursor names the
// part by the top four bits of its command code; without one the skin's
// frame decides for windows that may be moved and for app bars (a bar docked
// on the left sizes only at its right edge, one on the right only at its
// left). HTNOWHERE for a fixed window; 0 leaves it to the default path.
LRESULT SkinnedHitTest(HWND hwnd, QORBASEWINDOW* base, bool fixed) {
  constexpr LRESULT kGrowBox = 4;  // HTGROWBOX
  static constexpr LRESULT kLayerCodes[] = {0,      HTCLIENT,     HTLEFT,        HTTOP,   HTTOPLEFT, HTTOPRIGHT,
                                            HTBOTTOM, HTBOTTOMLEFT, HTBOTTOMRIGHT, HTRIGHT, kGrowBox,  HTCAPTION};
  const LONG layer = base->skin->hotLayer;
  if (layer >= 0 && layer < kSkinLayers) {
    const DWORD kind = base->skin->layers[layer].hitAction >> 28;
    if (kind == 0 || kind >= sizeof kLayerCodes / sizeof kLayerCodes[0]) return 0;
    if (kLayerCodes[kind] == HTCAPTION && fixed) return HTNOWHERE;
    return kLayerCodes[kind];
  }
  const AppBarRecord* bar = AppBarRecordOf(hwnd);
  if (fixed && bar == nullptr) return HTNOWHERE;
  const int code = WindowFrameHitTest(-1, hwnd, -1);
  if (bar != nullptr) {
    if (bar->edge == static_cast<LONG>(ABE_LEFT) && code != HTRIGHT) return code != 0 ? HTNOWHERE : 0;
    if (bar->edge == static_cast<LONG>(ABE_RIGHT) && code != HTLEFT) return code != 0 ? HTNOWHERE : 0;
  }
  return code;
}

// Input the user-input gate refuses is answered with the asterisk beep.
bool InputRefused(HWND hwnd) {
  if (WindowFireUserInputEnabled(hwnd) != 0) return false;
  MessageBeep(MB_ICONASTERISK);
  return true;
}

}  // namespace

void QORSetWindowSkinProcs(const QORWindowSkinProcs& procs) {
  g_skinMouseInput.store(procs.mouseInput);
  g_skinLetsClickThrough.store(procs.letsClickThrough);
  g_skinTipText.store(procs.tipText);
  g_skinStateSet.store(procs.setStateSet);
  g_forgetCreated.store(procs.forgetCreated);
  g_preprocess.store(procs.preprocess);
  g_drawBackground.store(procs.drawBackground);
}

bool QORSkinLetsClickThrough(HWND window) {
  const auto through = g_skinLetsClickThrough.load();
  return through != nullptr && through(window);
}

void QORHideTrackingTipsFor(int reason) {
  if (const auto hide = g_hideTrackingTips.load()) hide(reason);
}

void QORSetWindowHostProcs(const QORWindowHostProcs& procs) {
  g_lookName.store(procs.lookName);
  g_hideTrackingTips.store(procs.hideTrackingTips);
}

QORMainWindowHook QORSetMainWindowHook(QORMainWindowHook hook) { return g_mainWindowHook.exchange(hook); }

// ---- the shared procedure ----

LRESULT CommonWindowProcEntry(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return CommonWindowProc(hwnd, msg, wParam, lParam);
}

LRESULT CommonWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg >= 0xC000) {
    switch (QORMessageOf(msg)) {
      case QORMsg::Timer:
        return QORTimerDispatch(lParam);
      case QORMsg::AppBar:
        AppBarOnNotify(hwnd, wParam, lParam);
        return DefWindowProcA(hwnd, msg, wParam, lParam);
      case QORMsg::AppBarSetPosition:
        AppBarOnSetPosition(hwnd);
        return 0;
      // Destroy and close requests are honoured with or without a base
      // window, so that a window of another thread always goes.
      case QORMsg::DestroyWnd:
        return DestroyOnOwnThread(hwnd);
      case QORMsg::CloseWindow:
        // On the window's own thread a container window asks its page first;
        // the closing posts the destroy request when it goes on.
        if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) {
          if (SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(hwnd); base.HasObject()) {
            // Once shutdown has begun the windows close with all the others,
            // without asking their pages.
            if (QORGetProcessState() != 0) base->stateFlags |= QORWS_CLOSINGALL;
            return WindowFireClosing(static_cast<BOOL>(wParam), hwnd);
          }
        }
        return DestroyOnOwnThread(hwnd);
      case QORMsg::ShowPopupMenu:
        return 0;
      default:
        break;
    }
  }
  if (msg == WM_DESTROY) {
    AppBarOnDestroy(hwnd);
    if (const auto forget = g_forgetCreated.load()) forget(hwnd);
  }
  if (msg == WM_NCDESTROY) {
    const LRESULT answer = DefaultPath(hwnd, msg, wParam, lParam);
    WindowDestroyCleanup(hwnd);
    return answer;
  }
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(hwnd);
  if (!base.HasObject()) return DefaultPath(hwnd, msg, wParam, lParam);
  const HWND events = EventWindowOf(base);
  switch (msg) {
    case WM_DESTROY: {
      // A popup menu that this window kept open goes with it.
      if (GetOwnWindowProp(hwnd, "IGNOREHIDEPOPUPMENU") != nullptr) {
        RemovePropA(hwnd, "IGNOREHIDEPOPUPMENU");
        HidePopupMenu(hwnd);
      }
      HideTrackingTips(events, -1);
      if (HANDLE alive = GetOwnWindowProp(hwnd, "HWND::ALIVEEVENT")) SetEvent(alive);
      // The quit and the thread's window list are the destroy clean-up's,
      // at WM_NCDESTROY.
      const bool application = IsApplicationWindow(hwnd);
      RemoveWindowParam(hwnd);
      if (application && QORGetProcessState() == 0) {
        LogPrint("CommonWindowProc: the application window is gone; the process ends");
        QORRequestShutdown();
      }
      return 0;
    }
    case WM_MOVE:
      // Signed: a window left of or above the screen reports negative values.
      RaiseInts(events, u"QOROnWindowMoved", {static_cast<short>(lParam & 0xFFFF),
                                              static_cast<short>((lParam >> 16) & 0xFFFF)}, QOREVENT_QUEUED);
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_SIZE:
      // The skin's layout starts again and the children follow; a top-level
      // window's skin region follows its size.
      AdjustWindowFrame(hwnd);
      if ((GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_CHILD) == 0 && base->skin.HasObject())
        ApplySkinWindowRegion(hwnd, base->skin.get());
      InvalidateWindow(hwnd);
      RaiseUInts(events, u"QOROnWindowSized", {static_cast<ULONG>(lParam & 0xFFFF),
                                               static_cast<ULONG>((lParam >> 16) & 0xFFFF),
                                               static_cast<ULONG>(wParam)}, QOREVENT_QUEUED);
      return 0;
    case WM_ACTIVATE:
      HideTrackingTips(events, 16);
      // The skin draws the frame as active or inactive.
      InvalidateWindow(hwnd);
      if ((wParam & 0xFFFF) != WA_INACTIVE) {
        RestoreIconicOwner(hwnd);
        if (hwnd == base->window) StackedWindowsLayout(nullptr, base.get(), 0x224);
        if (HWND browser = FindDescendantOfClass(hwnd, "Internet Explorer_Server"); browser != nullptr && IsWindowVisible(browser))
          SendMessageA(browser, QORMessageId(QORMsg::SetActiveIEServer), 0, 0);
        RaiseUInts(events, u"QOROnActivateWindow", {}, QOREVENT_QUEUED);
      } else {
        RaiseUInts(events, u"QOROnDeactivateWindow", {}, QOREVENT_QUEUED);
      }
      AppBarTellShell(hwnd, ABM_ACTIVATE);
      return 0;
    case WM_ENABLE:
      InvalidateWindow(hwnd);
      RaiseUInts(events, wParam == 1 ? u"QOROnEnableWindow" : u"QOROnDisableWindow", {}, QOREVENT_QUEUED);
      return 1;
    case WM_SETFOCUS: {
      // A busy or disabled window keeps the focus where it is.
      if (WindowInputCheck(hwnd) == 0) return 0;
      // The page hears it first; unless it cancels, the focus goes on to the
      // browser window (whose WM_KILLFOCUS here then raises the blur).
      if (events != nullptr) {
        JSARRAY none;
        if (QORRaiseWindowEvent(events, u"QOROnWindowFocus", &none, nullptr, QOREVENT_ANSWER) != QORANSWER_CANCEL)
          SetFocusSelectAll(FindDescendantOfClass(hwnd, "Internet Explorer_Server"));
      }
      SkinMouseInput(hwnd, msg, wParam);
      return 1;
    }
    case WM_KILLFOCUS:
      RaiseUInts(events, u"QOROnWindowBlur", {}, QOREVENT_QUEUED);
      SkinMouseInput(hwnd, msg, wParam);
      return 1;
    case WM_NCACTIVATE:
      if (GetOwnWindowProp(hwnd, "NOACTIVATE") != nullptr) return 0;
      HidePopupMenu(hwnd);
      // The skin paints the caption; the default one never shows.
      return IsDialogWindow(hwnd) ? DefWindowProcA(hwnd, msg, wParam, lParam) : 1;
    case WM_SETTEXT: {
      // The marked-up rendering of the old text goes with it.
      RemoveTextOutRecord(hwnd);
      const LRESULT answer = DefWindowProcA(hwnd, msg, wParam, lParam);
      InvalidateWindow(hwnd);
      return answer;
    }
    case WM_SETCURSOR:
      if (UpdateWindowCursor(reinterpret_cast<HWND>(wParam)) != 0) return 1;
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_CANCELMODE:
      // A control that holds the mouse lets it go.
      if (GetOwnWindowProp(hwnd, "HWNDCAPTUREMOUSE") != nullptr) {
        ReleaseCapture();
        RemovePropA(hwnd, "HWNDCAPTUREMOUSE");
      }
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_NOTIFY:
      if (const auto tip = g_skinTipText.load(); tip != nullptr && tip(hwnd, lParam)) return 0;
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_TIMER:
      SkinMouseInput(hwnd, msg, wParam);
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_NCLBUTTONDOWN:
    case WM_LBUTTONDOWN:
      if (InputRefused(hwnd)) return 0;
      GetCursorPos(&base->pressPoint);
      HideTrackingTips(events, 128);
      HidePopupMenu(hwnd);
      SkinMouseInput(hwnd, msg, wParam);
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_NCLBUTTONUP:
    case WM_LBUTTONUP:
      if (InputRefused(hwnd)) return 0;
      SkinMouseInput(hwnd, msg, wParam);
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_NCLBUTTONDBLCLK:
    case WM_LBUTTONDBLCLK:
      if (InputRefused(hwnd)) return 0;
      if (events != nullptr) {
        HideTrackingTips(events, 128);
        JSARRAY none;
        if (QORRaiseWindowEvent(events, u"QOROnWindowDblClick", &none, nullptr, QOREVENT_ANSWER) != QORANSWER_CANCEL &&
            InCaptionBand(hwnd))
          WindowFireRestoreMaximize(hwnd, true);
      }
      return 0;
    case WM_MOUSEMOVE:
      MaybeStartDrag(hwnd, base.get());
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_NCRBUTTONDOWN:
    case WM_RBUTTONDOWN:
      if (InputRefused(hwnd)) return 0;
      GetCursorPos(&base->rightPressPoint);
      HideTrackingTips(events, 128);
      HidePopupMenu(hwnd);
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_CLOSE:
      // Closing always goes through the close request, on the window's thread.
      PostCloseWindow(TRUE, hwnd, 0);
      return 0;
    case WM_ACTIVATEAPP:
      if (IsApplicationWindow(hwnd)) {
        // Pages may take the focus while the application is active.
        QORSetFocusSwitch(wParam != 0);
        RaiseUInts(events, wParam != 0 ? u"QOROnQORHSActivate" : u"QOROnQORHSDeactivate", {}, QOREVENT_QUEUED);
        // A pending flash stops with the change (the mark may be set from
        // another thread).
        if (std::atomic_ref<LONG>(base->flashCount).exchange(0) != 0) FlashWindow(hwnd, FALSE);
      }
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(base->fonts[0]);
    case WM_GETMINMAXINFO: {
      SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(hwnd);
      if (!skin.HasObject() || lParam == 0) return DefaultPath(hwnd, msg, wParam, lParam);
      SkinMinMaxInfo(hwnd, skin.get(), reinterpret_cast<MINMAXINFO*>(lParam));
      return 0;
    }
    case WM_WINDOWPOSCHANGING: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      if (pos != nullptr) {
        if (GetOwnWindowProp(hwnd, "NOACTIVATE") != nullptr) pos->flags |= SWP_NOACTIVATE;
        if (hwnd == QORGetMainWindow()) {
          // The main window never moves or shows.
          pos->flags &= ~SWP_SHOWWINDOW;
          pos->flags |= SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
        } else if (base->zOrderAnchor != nullptr && IsWindow(base->zOrderAnchor)) {
          pos->hwndInsertAfter = base->zOrderAnchor;
          pos->flags &= ~SWP_NOZORDER;
        }
        if (hwnd == base->window) StackedWindowsLayout(pos, base.get(), 0x215);
        const bool visible = IsWindowVisible(hwnd) != FALSE;
        if ((pos->flags & SWP_SHOWWINDOW) != 0 && !visible) {
          HideTrackingTips(events, 8);
          RaiseInts(events, u"QOROnBeforeWindowVisible", {1}, QOREVENT_QUEUED);
        } else if ((pos->flags & SWP_HIDEWINDOW) != 0 && visible) {
          HideTrackingTips(events, 8);
          RaiseInts(events, u"QOROnBeforeWindowVisible", {0}, QOREVENT_QUEUED);
        }
        // A top-most window keeps its place above its siblings at every
        // change of its z-order.
        if (GetOwnWindowProp(hwnd, "TOPMOST") != nullptr) pos->hwndInsertAfter = HWND_TOPMOST;
      }
      return DefaultPath(hwnd, msg, wParam, lParam);
    }
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      if (pos != nullptr) {
        FollowMaximizedLook(hwnd, base.get(), events, pos);
        if (hwnd == base->window) StackedWindowsLayout(pos, base.get(), 0x21A);
        const bool visible = IsWindowVisible(hwnd) != FALSE;
        if ((pos->flags & SWP_SHOWWINDOW) != 0 && visible) {
          RaiseInts(events, u"QOROnAfterWindowVisible", {1}, QOREVENT_QUEUED);
        } else if ((pos->flags & SWP_HIDEWINDOW) != 0 && !visible) {
          RaiseInts(events, u"QOROnAfterWindowVisible", {0}, QOREVENT_QUEUED);
        }
        AppBarTellShell(hwnd, ABM_WINDOWPOSCHANGED);
      }
      return DefaultPath(hwnd, msg, wParam, lParam);
    }
    case WM_NCHITTEST: {
      SkinMouseInput(hwnd, msg, wParam);
      const bool fixed = (base->windowFlags & QORWF_NOMOVESIZE) != 0;
      // A window without a skin that may not be moved is hit nowhere.
      if (!GetWindowBaseSkin(hwnd).HasObject()) return fixed ? HTNOWHERE : DefaultPath(hwnd, msg, wParam, lParam);
      const LRESULT code = SkinnedHitTest(hwnd, base.get(), fixed);
      return code != 0 ? code : DefaultPath(hwnd, msg, wParam, lParam);
    }
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if (WindowKeyboardInput(hwnd, nullptr, msg, wParam, lParam) == 0) return 0;
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_COMMAND: {
      if ((wParam & 0xFFFF) == IDCANCEL) PostCloseWindow(TRUE, hwnd, 0);
      // A control that reports a change of its state (codes 1 and 8) is repainted.
      const WORD code = static_cast<WORD>((wParam >> 16) & 0xFFFF);
      if ((code == 1 || code == 8) && lParam != 0) InvalidateWindow(reinterpret_cast<HWND>(lParam));
      return DefaultPath(hwnd, msg, wParam, lParam);
    }
    case WM_GETDLGCODE:
      return static_cast<LRESULT>(GetControlDialogCode(hwnd));
    case WM_SYSCOMMAND:
      HidePopupMenu(hwnd);
      switch (wParam & 0xFFF0) {
        case SC_CLOSE:
          if ((base->windowFlags & QORWF_NOCLOSE) != 0) return 1;
          break;
        case SC_KEYMENU:
        case SC_MOUSEMENU:
          // The page shows its own window menu; the system one never shows.
          WindowFireShowMenu(hwnd);
          return 1;
        case SC_MINIMIZE:
          WindowFireMinimize(hwnd, true);
          return 1;
        case SC_MAXIMIZE:
          WindowFireRestoreMaximize(hwnd, true);
          return 1;
        case SC_RESTORE:
          WindowToggleMinimize(hwnd);
          return 1;
        case SC_MOVE:
          if ((base->windowFlags & QORWF_NOMOVESIZE) != 0) return 1;
          break;
        default:
          break;
      }
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_SIZING: {
      const auto* r = reinterpret_cast<const RECT*>(lParam);
      HideTrackingTips(events, 4);
      if (events != nullptr && r != nullptr) {
        if (base->sizing == 0) {
          base->sizing = 1;
          RaiseInts(events, u"QOROnEnterUserWindowSizing", {r->right, r->bottom}, QOREVENT_QUEUED);
        } else {
          JSARRAY args;
          for (LONG v : {r->left, r->top, r->right, r->bottom}) QORArgListAddInt(&args, v, QORARG_END);
          QORArgListAddString(&args, "12345");
          QORRaiseWindowEvent(events, u"QOROnWindowResizing", &args, nullptr, QOREVENT_QUEUED);
          QORArgListClear(&args);
        }
      }
      return 1;
    }
    case WM_MOVING: {
      const auto* r = reinterpret_cast<const RECT*>(lParam);
      HideTrackingTips(events, 4);
      if (events != nullptr && r != nullptr) {
        if (base->moving == 0) {
          base->moving = 1;
          RaiseInts(events, u"QOROnEnterUserWindowMoving", {r->left, r->top}, QOREVENT_QUEUED);
        } else {
          RaiseInts(events, u"QOROnWindowMoving", {r->left, r->top, r->right, r->bottom}, QOREVENT_QUEUED);
        }
      }
      return DefaultPath(hwnd, msg, wParam, lParam);
    }
    case WM_ENTERSIZEMOVE:
      HidePopupMenu(hwnd);
      return 0;
    case WM_EXITSIZEMOVE: {
      RECT r{0, 0, 0, 0};
      GetWindowRect(hwnd, &r);
      if (base->moving != 0) {
        base->moving = 0;
        RaiseInts(events, u"QOROnLeaveUserWindowMoving", {r.left, r.top}, QOREVENT_QUEUED);
      }
      if (base->sizing != 0) {
        base->sizing = 0;
        RaiseInts(events, u"QOROnLeaveUserWindowSizing", {r.right - r.left, r.bottom - r.top}, QOREVENT_QUEUED);
      }
      return 0;
    }
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC: {
      const auto control = reinterpret_cast<HWND>(lParam);
      if (!base->skin.HasObject() || base->skin->layerCount <= 0 || control == nullptr)
        return DefaultPath(hwnd, msg, wParam, lParam);
      // A control with a skin of its own is coloured from it.
      SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(control);
      if (!skin.HasObject() || skin->layerCount <= 0) skin = base->skin;
      LONG state = 0;
      char cls[16] = {};
      GetClassNameA(control, cls, sizeof cls);
      if (_stricmp(cls, "EDIT") == 0 && (GetWindowLongPtrA(control, GWL_STYLE) & ES_READONLY) != 0) {
        state = static_cast<LONG>(kSkinDisabled);
      } else {
        // Hover: the cursor over the control; pressed: with the button down.
        POINT cursor{0, 0};
        GetCursorPos(&cursor);
        if (WindowFromPoint(cursor) == control) state = (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0 ? 2 : 1;
      }
      return reinterpret_cast<LRESULT>(ControlBackgroundBrush(control, reinterpret_cast<HDC>(wParam), state, skin.get()));
    }
    case WM_NCCALCSIZE: {
      if (!base->skin.HasObject() || base->skin->layerCount <= 0 || lParam == 0)
        return DefaultPath(hwnd, msg, wParam, lParam);
      // The skin draws the whole window: the client area given by the
      // default answer is widened by the border widths on all four sides.
      RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
      const RECT window = *r;
      DefWindowProcA(hwnd, msg, wParam, lParam);
      const LONG border = window.bottom - r->bottom;
      *r = RECT{r->left - (r->left - window.left), r->top - border, r->right + (window.right - r->right),
                r->bottom + border};
      return 0;
    }
    case WM_ERASEBKGND: {
      if (GetOwnWindowProp(hwnd, "PAINTING::DEFAULT") != nullptr) return DefaultPath(hwnd, msg, wParam, lParam);
      const auto dc = reinterpret_cast<HDC>(wParam);
      if (GetOwnWindowProp(hwnd, "QORSPLASH") != nullptr || dc == nullptr) return 1;
      SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(hwnd);
      const bool skinned = skin.HasObject() && skin->layerCount > 0;
      const SharedHandle<QORBASECONTAINER> container = base->container;
      if (container.HasObject() && (container->state.load() & QORIBC_ANYDOCUMENTCOMPLETE) == 0) {
        // Until its page is complete the window shows its painted look.
        if (LRESULT painted = 0; skinned) QORRoutePaint(hwnd, WM_PRINTCLIENT, wParam, PRF_CLIENT, nullptr, &painted);
        return 1;
      }
      RECT area{0, 0, 0, 0};
      if (GetClipBox(dc, &area) == NULLREGION || area.right <= area.left) GetClientRect(hwnd, &area);
      if (!skinned) {
        // The system window colour.
        FillRect(dc, &area, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      } else if (const auto draw = g_drawBackground.load()) {
        draw(&area, skin.get(), dc);
      }
      return 1;
    }
    case WM_PAINT:
    case WM_PRINT:
    case WM_PRINTCLIENT:
    case WM_SETICON:
      // A skinned window draws its skin frame, caption and icon.
      if (LRESULT painted = 0; QORRoutePaint(hwnd, msg, wParam, lParam, nullptr, &painted)) return painted;
      return DefaultPath(hwnd, msg, wParam, lParam);
    default:
      return DefaultPath(hwnd, msg, wParam, lParam);
  }
}

// ---- the main window ----

LRESULT QORHSMainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (Preprocessed(hwnd, msg, lParam)) return 1;
  // A message that arrived on the process's instance channel.
  if (IPCMsgOnWindowMessage(msg, wParam, lParam)) return 0;
  if (const QORMainWindowHook hook = g_mainWindowHook.load()) {
    LRESULT handled = 0;
    if (hook(hwnd, msg, wParam, lParam, &handled)) return handled;
  }
  if (msg >= 0xC000) {
    const QORMsg m = QORMessageOf(msg);
    switch (m) {
      case QORMsg::MicAccessDenied:
        RaiseUInts(QORIBCMainContainerWindow(), u"QOROnMicrophoneAccessDenied", {static_cast<ULONG>(lParam)},
                   QOREVENT_ASYNC);
        return 0;
      case QORMsg::LastSessionNotClosed:
        RaiseUInts(QORIBCMainContainerWindow(), u"QOROnQORHSLastSessionNotProperlyClosed",
                   {static_cast<ULONG>(wParam)}, QOREVENT_ASYNC);
        return 0;
      case QORMsg::SystemBroadcast:
        RaiseUInts(QORIBCMainContainerWindow(), u"QOROnQORHSBroadcastNotification",
                   {static_cast<ULONG>(wParam), static_cast<ULONG>(lParam)}, QOREVENT_QUEUED);
        return 0;
      case QORMsg::InstanceNotify:
        // Instance commands: wParam is the size of the sender's view, lParam the command id.
        if (QORMessageHandler h = QORGetMessageHandler(m)) return h(hwnd, wParam, lParam);
        return 0;
      case QORMsg::HotKey:
        // The debug output window, only in an unsigned executable.
        if (!QORHSProcess()->signedBuild && wParam == 1) {
          if (QORMessageHandler h = QORGetMessageHandler(m)) return h(hwnd, wParam, lParam);
        }
        return 0;
      case QORMsg::NotificationAreaDummy:
        // Passed on to the container window that owns the icon.
        if (QORMessageHandler h = QORGetMessageHandler(m)) return h(hwnd, wParam, lParam);
        return 0;
      case QORMsg::AsynchLog:
        LogDeliverPosted(reinterpret_cast<LogPostRecord*>(lParam));
        return 0;
      default:
        break;
    }
  }
  switch (msg) {
    case WM_CREATE: {
      QORSetMainWindow(hwnd);
      // Clears any app-bar registration the shell still holds for it.
      AppBarRegisterAndRemove(hwnd);
      CreateBaseWindow(hwnd, "", "QORHSMain", 0x18);
      if (SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(hwnd); base.HasObject())
        CreateToolTipWindow(hwnd, "", base->skin);
      LogSetPostHandler(PostLogRecord);
      RestartThreadTimer(&g_diagnosticsTimer, 100, DiagnosticsTimerProc);
      // The heap-recycle period of the settings; script may set another later.
      if (const LONG recycle = ApplicationSettings()->memoryRecycleInterval; recycle > 0)
        SetTimer(hwnd, kRecycleTimerId, static_cast<UINT>(recycle), nullptr);
      RestartThreadTimer(&g_iconTimer, 2000, TrayIconTimerProc);
      return 0;
    }
    case WM_DESTROY: {
      StopThreadTimer(&g_iconTimer);
      StopThreadTimer(&g_diagnosticsTimer);
      LogSetPostHandler(nullptr);
      // The main loop marks the window; its destruction ends that loop.
      if (GetPropA(hwnd, "POSTQUITONDESTROY") != nullptr) {
        RemovePropA(hwnd, "POSTQUITONDESTROY");
        PostQuitMessage(0);
      }
      QORSetMainWindow(nullptr);
      return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
    }
    case WM_NCDESTROY:
      QORSetProcessState(0x80000000u);
      return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
    case WM_COMMAND:
      if ((wParam & 0xFFFF) == 1000) return QORHSLaunch();
      // The exit command ends the process through the normal shutdown, with
      // the exit code stored by then.
      if ((wParam & 0xFFFF) == 1001) QORRequestShutdown();
      return 0;
    case WM_QUERYENDSESSION:
      // The containers close in order and the log gets its closing mark.
      LogPrint("QORHSMainWindowProc: the session ends");
      QORStartShutdown();
      return 1;
    case WM_TIMER:
      if (wParam == kRecycleTimerId) return 0;
      return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
    case WM_POWERBROADCAST:
      LogPrint("WM_POWERBROADCAST: wParam: %08X, lParam: %08X", static_cast<unsigned>(wParam),
               static_cast<unsigned>(lParam));
      if (wParam == PBT_APMRESUMEAUTOMATIC) {
        // Addresses may have changed while the machine slept.
        ClearHostAddressCache();
        JSARRAY none;
        QORRaiseWindowEvent(QORIBCMainContainerWindow(), u"QOROnSystemResume", &none, nullptr, QOREVENT_ASYNC);
      }
      return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
    case WM_DEVICECHANGE:
      return MainWindowDeviceChange(wParam, lParam);
    case WM_CONTEXTMENU:
      return 1;
    default:
      return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
  }
}

// ---- the other classes ----

LRESULT QORHSCtrlWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) return 0;
  // A destroy request is honoured here too (handles of controls destroy by posting it).
  if (msg == QORMessageId(QORMsg::DestroyWnd)) return DestroyOnOwnThread(hwnd);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}
LRESULT QORHSMenuWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (Preprocessed(hwnd, msg, lParam)) return 1;
  bool handled = false;
  const LRESULT answer = MenuWindowMessage(hwnd, msg, wParam, lParam, &handled);
  if (handled) return answer;
  return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
}

// ---- registration ----

namespace {

constexpr const char* kClassNames[] = {"QORHS Dummy Window", "QORHS Ctrl Window", "QORHS Window",
                                       "QORHS Menu Window", "QORHS MessageBox Window", "QORHS Main Window"};

}  // namespace

DWORD QORRegisterWindowClasses(HINSTANCE instance, WNDPROC containerProc, QORClassRegistrar registrar) {
  if (registrar == nullptr) registrar = RegisterClassExA;
  // The common controls the container's windows create.
  plat::RegisterToolTipClass();
  plat::RegisterTrackBarClass();
  plat::RegisterStandardControlClasses();
  const WNDPROC procs[] = {DefWindowProcA,      QORHSCtrlWindowProc, containerProc != nullptr ? containerProc : DefWindowProcA,
                           QORHSMenuWindowProc, dlgMessageBox,       QORHSMainWindowProc};
  const DWORD codes[] = {0x8000000Fu, 0x8000000Eu, 0x8000000Eu, 0x8000000Eu, 0x8000000Eu, 0x80000008u};
  HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW);
  for (size_t i = 0; i < sizeof kClassNames / sizeof kClassNames[0]; ++i) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = i == 0 ? CS_DBLCLKS : CS_DBLCLKS | CS_PARENTDC;
    wc.lpfnWndProc = procs[i];
    wc.hInstance = instance;
    wc.hCursor = arrow;
    wc.lpszClassName = kClassNames[i];
    if (registrar(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      LogPrint("QORRegisterWindowClasses: \"%s\" failed with %u", kClassNames[i],
               static_cast<unsigned>(GetLastError()));
      return codes[i];
    }
  }
  return 0;
}

void QORUnregisterWindowClasses(HINSTANCE instance) {
  for (const char* name : kClassNames) UnregisterClassA(name, instance);
}
