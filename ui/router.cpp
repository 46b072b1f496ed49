// The container window message router (see router.h).
#include "ui/router.h"

#include "core/timer.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/router_standard.h"
#include "ui/window_events.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/heap.h>
#include <plat/ole.h>

namespace {

// Releases the reference a message carries for an object that nobody took.
void ReleaseCarriedReference(LPARAM lParam) {
  if (auto* object = reinterpret_cast<IUnknown*>(lParam)) object->Release();
}

LRESULT RouteDestroy(HWND hwnd) {
  if (hwnd == nullptr) return 0;
  // A request that arrives on a wrong thread is passed on, never acted on.
  DestroyWindowCrossThread(hwnd, FALSE);
  return 0;
}

LRESULT RouteNotificationArea(HWND hwnd, WPARAM wParam, LPARAM lParam) {
  const WCHAR* event = nullptr;
  const char* button = nullptr;
  if (!QORNotificationAreaEvent(static_cast<UINT>(lParam & 0xFFFF), &event, &button)) return 0;
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(hwnd);
  if (!QORBaseContainerIsUsable(c)) return 0;
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  JSARRAY args;
  QORArgListAddUInt(&args, static_cast<ULONG>(wParam), QORARG_END);
  QORArgListAddUInt(&args, static_cast<ULONG>(cursor.x), QORARG_END);
  QORArgListAddUInt(&args, static_cast<ULONG>(cursor.y), QORARG_END);
  QORArgListAddString(&args, button);
  HWND target = c->eventWindow != nullptr ? c->eventWindow : c->window;
  QORRaiseWindowEvent(target, event, &args, nullptr, QOREVENT_QUEUED);
  QORArgListClear(&args);
  return 0;
}

// What the router does with a message whose owner installed no handler.
LRESULT RouteUnhandled(QORMsg m, HWND hwnd, WPARAM wParam, LPARAM lParam) {
  switch (m) {
    case QORMsg::Blink:
    case QORMsg::RedrawBehavior:
      ReleaseCarriedReference(lParam);
      return 0;
    case QORMsg::ExecuteAsynchScript:
      // A heap text handed over with flag 0x01 is freed; a cookie (0x04) is not a text.
      if ((lParam & 0x04) == 0 && (lParam & 0x01) != 0 && wParam != 0)
        HeapFree(GetProcessHeap(), 0, reinterpret_cast<void*>(wParam));
      return 0;
    case QORMsg::AttachedContainer:
      return 1;
    default:
      (void)hwnd;
      return 0;
  }
}

}  // namespace

bool QORNotificationAreaEvent(UINT mouseMessage, const WCHAR** event, const char** button) {
  const WCHAR* e = nullptr;
  const char* b = "undefined";
  switch (mouseMessage) {
    case WM_MOUSEMOVE: e = u"QOROnNAMouseMove"; break;
    case WM_LBUTTONDBLCLK: e = u"QOROnNADoubleClick"; b = "any"; break;
    case WM_LBUTTONDOWN: e = u"QOROnNAMouseDown"; b = "left"; break;
    case WM_LBUTTONUP: e = u"QOROnNAMouseUp"; b = "left"; break;
    case WM_RBUTTONDOWN: e = u"QOROnNAMouseDown"; b = "right"; break;
    case WM_RBUTTONUP: e = u"QOROnNAMouseUp"; b = "right"; break;
    case WM_CONTEXTMENU:
    case 0x400:  // NIN_SELECT
    case 0x401:  // NIN_KEYSELECT
      e = u"QOROnNAContextMenu";
      break;
    default:
      return false;
  }
  if (event != nullptr) *event = e;
  if (button != nullptr) *button = b;
  return true;
}

bool QORRouteRegisteredMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (msg < 0xC000) return false;
  const QORMsg m = QORMessageOf(msg);
  LRESULT answer = 0;
  switch (m) {
    case QORMsg::Timer:
      answer = QORTimerDispatch(lParam);
      break;
    case QORMsg::DestroyWnd:
      answer = RouteDestroy(hwnd);
      break;
    case QORMsg::RedrawWindow:
      InvalidateWindow(hwnd);
      break;
    case QORMsg::NotificationArea:
      if (QORMessageHandler h = QORGetMessageHandler(m)) {
        answer = h(hwnd, wParam, lParam);
      } else {
        answer = RouteNotificationArea(hwnd, wParam, lParam);
      }
      break;
    case QORMsg::SipTcpEvent:
    case QORMsg::HttpServerEvent:
    case QORMsg::Blink:
    case QORMsg::SetActiveIEServer:
    case QORMsg::RedrawBehavior:
    case QORMsg::IBCZoom:
    case QORMsg::WebBrowserScrollTo:
    case QORMsg::IBCPrint:
    case QORMsg::IBCPrintPreview:
    case QORMsg::IBCShowPageSetup:
    case QORMsg::PlaySoundFinalize:
    case QORMsg::ExecuteAsynchScript:
    case QORMsg::FireBehaviorEvent:
    case QORMsg::AttachContainer:
    case QORMsg::AttachedContainer:
    case QORMsg::WBHistory:
    case QORMsg::NavigateAsynch:
    case QORMsg::InvokeEx:
    case QORMsg::InvokeInterface:
    case QORMsg::AdjustRelatedScroll:
    case QORMsg::ScopedObjectConstructor:
      if (QORMessageHandler h = QORGetMessageHandler(m)) {
        answer = h(hwnd, wParam, lParam);
      } else {
        answer = RouteUnhandled(m, hwnd, wParam, lParam);
      }
      break;
    default:
      return false;
  }
  if (result != nullptr) *result = answer;
  return true;
}

LRESULT ContainerWindowRouter(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!IsOwnWindow(hwnd)) return 0;
  auto* param = static_cast<QORWINDOWPARAM*>(GetPropA(hwnd, "QORWINDOWPARAM"));
  if (param == nullptr) return 0;
  if (msg != WM_DESTROY && msg != WM_NCDESTROY) {
    LRESULT routed = 0;
    if (QORRouteRegisteredMessage(hwnd, msg, wParam, lParam, &routed)) return routed;
  }
  const WNDPROC previous = param->previousProc;
  if (LRESULT handled = 0; QORRouteStandardMessage(hwnd, msg, wParam, lParam, previous, &handled)) return handled;
  LRESULT answer = previous != nullptr ? CallWindowProcA(previous, hwnd, msg, wParam, lParam)
                                       : DefWindowProcA(hwnd, msg, wParam, lParam);
  if (msg == WM_DESTROY) {
    // The control leaves its thread's window list and its record goes while
    // its properties can still be read (the original procedure is restored).
    QORLeaveUIThreadList(hwnd);
    WindowDestroyCleanup(hwnd);
  }
  return answer;
}
