// Window procedures of the container's classes (see window_procs.h).
#include "ui/window_procs.h"

#include "core/diag.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/timer.h"
#include "script/return_data.h"
#include "services/ipc_channel.h"
#include "startup/globals.h"
#include "startup/launch.h"
#include "ui/container_record.h"
#include "ui/desktop_appbar.h"
#include "ui/keyboard_input.h"
#include "ui/menu_window.h"
#include "ui/message_box_window.h"
#include "ui/registered_messages.h"
#include "ui/stacked_windows.h"
#include "ui/window_events.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_state.h"

#include <plat/boxes.h>
#include <plat/gdi.h>
#include <plat/thread.h>
#include <plat/stdctl.h>
#include <plat/tooltip.h>
#include <plat/trackbar.h>
#include <plat/wait.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>

namespace {

std::atomic<QORMainWindowHook> g_mainWindowHook{nullptr};
// The 2000 ms thread timer of the main window that re-adds the notification-area icons.
std::atomic<UINT_PTR> g_iconTimer{0};
std::atomic<UINT_PTR> g_diagnosticsTimer{0};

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

}  // namespace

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
        if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId() && GetWindowBaseWindow(hwnd).HasObject())
          return WindowFireClosing(static_cast<BOOL>(wParam), hwnd);
        return DestroyOnOwnThread(hwnd);
      case QORMsg::ShowPopupMenu:
        return 0;
      default:
        break;
    }
  }
  if (msg == WM_DESTROY) AppBarOnDestroy(hwnd);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(hwnd);
  if (!base.HasObject()) return DefaultPath(hwnd, msg, wParam, lParam);
  const HWND events = EventWindowOf(base);
  switch (msg) {
    case WM_DESTROY: {
      if (HANDLE alive = GetOwnWindowProp(hwnd, "HWND::ALIVEEVENT")) SetEvent(alive);
      // What the window's end asks of its thread and of the process is read
      // now: at WM_NCDESTROY the window's properties are gone.
      if (GetOwnWindowProp(hwnd, "POSTQUITONDESTROY") != nullptr) PostQuitMessage(0);
      if (GetOwnWindowProp(hwnd, kQORUIThreadProperty) != nullptr) QORLeaveUIThreadList(hwnd);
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
      InvalidateWindow(hwnd);
      RaiseUInts(events, u"QOROnWindowSized", {static_cast<ULONG>(lParam & 0xFFFF),
                                               static_cast<ULONG>((lParam >> 16) & 0xFFFF),
                                               static_cast<ULONG>(wParam)}, QOREVENT_QUEUED);
      return 0;
    case WM_ACTIVATE:
      if ((wParam & 0xFFFF) != WA_INACTIVE) {
        RestoreIconicOwner(hwnd);
        if (hwnd == base->window) StackedWindowsLayout(nullptr, base.get(), 0x224);
        RaiseUInts(events, u"QOROnActivateWindow", {}, QOREVENT_QUEUED);
      } else {
        RaiseUInts(events, u"QOROnDeactivateWindow", {}, QOREVENT_QUEUED);
      }
      return 0;
    case WM_ENABLE:
      RaiseUInts(events, wParam == 1 ? u"QOROnEnableWindow" : u"QOROnDisableWindow", {}, QOREVENT_QUEUED);
      return 1;
    case WM_CLOSE:
      // Closing always goes through the close request, on the window's thread.
      PostCloseWindow(TRUE, hwnd, 0);
      return 0;
    case WM_ACTIVATEAPP:
      if (IsApplicationWindow(hwnd))
        RaiseUInts(events, wParam != 0 ? u"QOROnQORHSActivate" : u"QOROnQORHSDeactivate", {}, QOREVENT_QUEUED);
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(base->fonts[0]);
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
          RaiseInts(events, u"QOROnBeforeWindowVisible", {1}, QOREVENT_QUEUED);
        } else if ((pos->flags & SWP_HIDEWINDOW) != 0 && visible) {
          RaiseInts(events, u"QOROnBeforeWindowVisible", {0}, QOREVENT_QUEUED);
        }
      }
      return DefaultPath(hwnd, msg, wParam, lParam);
    }
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      if (pos != nullptr) {
        if (hwnd == base->window) StackedWindowsLayout(pos, base.get(), 0x21A);
        const bool visible = IsWindowVisible(hwnd) != FALSE;
        if ((pos->flags & SWP_SHOWWINDOW) != 0 && visible) {
          RaiseInts(events, u"QOROnAfterWindowVisible", {1}, QOREVENT_QUEUED);
        } else if ((pos->flags & SWP_HIDEWINDOW) != 0 && !visible) {
          RaiseInts(events, u"QOROnAfterWindowVisible", {0}, QOREVENT_QUEUED);
        }
      }
      return DefaultPath(hwnd, msg, wParam, lParam);
    }
    case WM_NCHITTEST:
      // A window without a skin that may not be moved is hit nowhere.
      if (!GetWindowBaseSkin(hwnd).HasObject() && (base->windowFlags & QORWF_NOMOVESIZE) != 0) return HTNOWHERE;
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if (WindowKeyboardInput(hwnd, nullptr, msg, wParam, lParam) == 0) return 0;
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_COMMAND:
      if ((wParam & 0xFFFF) == IDCANCEL) PostCloseWindow(TRUE, hwnd, 0);
      return DefaultPath(hwnd, msg, wParam, lParam);
    case WM_SYSCOMMAND:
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
    default:
      return DefaultPath(hwnd, msg, wParam, lParam);
  }
}

// ---- the main window ----

LRESULT QORHSMainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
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
      LogSetPostHandler(PostLogRecord);
      // The status lines of the debug output window, every 100 ms.
      if (const UINT_PTR diag = g_diagnosticsTimer.exchange(SetTimer(nullptr, 0, 100, DiagnosticsTimerProc)))
        KillTimer(nullptr, diag);
      const UINT_PTR timer = SetTimer(nullptr, 0, 2000, TrayIconTimerProc);
      const UINT_PTR old = g_iconTimer.exchange(timer);
      if (old != 0) KillTimer(nullptr, old);
      return 0;
    }
    case WM_DESTROY: {
      if (const UINT_PTR timer = g_iconTimer.exchange(0)) KillTimer(nullptr, timer);
      if (const UINT_PTR timer = g_diagnosticsTimer.exchange(0)) KillTimer(nullptr, timer);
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
      LogPrint("QORHSMainWindowProc: the session ends");
      QORRequestShutdown();
      return 1;
    case WM_TIMER:
      if (wParam == kRecycleTimerId) return 0;
      return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
    case WM_POWERBROADCAST:
      LogPrint("WM_POWERBROADCAST: wParam: %08X, lParam: %08X", static_cast<unsigned>(wParam),
               static_cast<unsigned>(lParam));
      if (wParam == PBT_APMRESUMEAUTOMATIC) {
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
