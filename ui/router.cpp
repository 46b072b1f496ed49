// The container window message router (see router.h).
#include "ui/router.h"

#include "core/comptr.h"
#include "core/timer.h"
#include "script/handle_object.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/control_messages.h"
#include "ui/keyboard_input.h"
#include "ui/menu_window.h"
#include "ui/registered_messages.h"
#include "ui/router_standard.h"
#include "ui/desktop_motion.h"
#include "ui/tree_scroll.h"
#include "ui/gdip_shapes.h"
#include "ui/tree_items.h"
#include "ui/tree_view_object.h"
#include "ui/window_events.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include "startup/skinrecord.h"

#include <plat/heap.h>
#include <plat/guids.h>
#include <plat/wait.h>
#include <plat/ole.h>

#include <atomic>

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
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(hwnd);
  if (!QORBaseContainerIsUsable(c)) return 0;
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  // The icon as the handle its page made it with (the icon id is the
  // record's registry id).
  JSARRAY args;
  if (QORArgListAddObjectHandle(&args, hwnd, kQORHandleKindTrayIcon, static_cast<DWORD>(wParam)) != 0) return 0;
  QORArgListAddUInt(&args, static_cast<ULONG>(cursor.x), QORARG_END);
  QORArgListAddUInt(&args, static_cast<ULONG>(cursor.y), QORARG_END);
  QORArgListAddString(&args, button);
  HWND target = c->eventWindow != nullptr ? c->eventWindow : c->window;
  QORRaiseWindowEvent(target, event, &args, nullptr, QOREVENT_QUEUED);
  QORArgListClear(&args);
  return 0;
}

// The browser window made active; a first activation clicks it once outside
// any content while "IESERVERACTIVATING" is set (the element events mark the
// window activated when they see that click); lParam asks for the focus with
// the text selected.
LRESULT RouteSetActiveIEServer(HWND hwnd, LPARAM lParam) {
  if (!IsWindowVisible(hwnd)) return 0;
  SetActiveWindowIfVisible(hwnd);
  if (GetOwnWindowProp(hwnd, "IESERVERACTIVATED") == nullptr) {
    SetPropA(hwnd, "IESERVERACTIVATING", reinterpret_cast<HANDLE>(1));
    constexpr LPARAM kOutside = static_cast<LPARAM>(0x80008000u);  // (-32768, -32768)
    SendMessageA(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, kOutside);
    SendMessageA(hwnd, WM_LBUTTONUP, MK_LBUTTON, kOutside);
    RemovePropA(hwnd, "IESERVERACTIVATING");
  }
  if (lParam != 0) SetFocusSelectAll(hwnd);
  return 0;
}

// A constructor called on this thread for a waiting sender.
LRESULT RouteScopedConstruct(LPARAM lParam) {
  auto* request = reinterpret_cast<QORScopedConstructRequest*>(lParam);
  if (request == nullptr) return 0;
  request->hr = DISP_E_EXCEPTION;
  if (IDispatchEx* constructor = GITGetDispatchEx(request->constructor)) {
    request->hr = constructor->InvokeEx(DISPID_VALUE, 0x409, DISPATCH_CONSTRUCT, request->params, request->result,
                                        request->exception, request->caller);
    constructor->Release();
    if (request->hr == S_OK && request->result != nullptr && request->result->vt == VT_DISPATCH &&
        request->result->pdispVal != nullptr) {
      IDispatchEx* made = nullptr;
      if (request->result->pdispVal->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&made)) == S_OK) {
        request->object = GITRegisterUnknown(made);
        made->Release();
      }
    }
  }
  if (request->done != nullptr) SetEvent(request->done);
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
    case QORMsg::IBCPrint:
    case QORMsg::IBCPrintPreview:
    case QORMsg::IBCShowPageSetup:
      // Nothing printed: the answer is a failure, never success.
      return static_cast<LRESULT>(E_FAIL);
    default:
      (void)hwnd;
      return 0;
  }
}

// ---- painting ----

std::atomic<QORRouterSkinPaintProc> g_skinPaint{nullptr};
std::atomic<QORRouterSkinPaintProc> g_headerPaint{nullptr};
std::atomic<QORRouterStaticImageProc> g_staticImagePaint{nullptr};

bool HasMark(HWND hwnd, const char* name) { return GetPropA(hwnd, name) != nullptr; }

// The window's own skin when it has a layer to show.
SharedHandle<QORBASESKIN> PaintedSkin(HWND hwnd) {
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(hwnd);
  if (!skin.HasObject() || skin->layerCount <= 0) return SharedHandle<QORBASESKIN>();
  return skin;
}

// The skin of the window behind a child, painted into the DC at the child's
// place: the parent's own skin, else the skin of the parent's base window.
void PaintParentBackground(HWND hwnd, HDC dc, QORRouterSkinPaintProc paint) {
  HWND parent = GetParent(hwnd);
  if (parent == nullptr || (GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_CHILD) == 0) return;
  SharedHandle<QORBASESKIN> skin = PaintedSkin(parent);
  if (!skin.HasObject()) {
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(parent);
    if (base.HasObject() && base->window == parent && base->skin.HasObject() && base->skin->layerCount > 0)
      skin = base->skin;
  }
  if (!skin.HasObject()) return;
  RECT area{};
  GetClientRect(parent, &area);
  POINT at{0, 0};
  MapWindowPoints(hwnd, parent, &at, 1);
  POINT saved{0, 0};
  OffsetViewportOrgEx(dc, -at.x, -at.y, &saved);
  paint(parent, skin.get(), dc, area.right - area.left, area.bottom - area.top);
  SetViewportOrgEx(dc, saved.x, saved.y, nullptr);
}

// A memory DC with a bitmap of the size compatible with the DC.
struct PaintBuffer {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  PaintBuffer(HDC target, LONG width, LONG height) {
    if (width <= 0 || height <= 0) return;
    bitmap = CreateCompatibleBitmap(target, width, height);
    if (bitmap == nullptr) return;
    dc = CreateCompatibleDC(target);
    if (dc != nullptr) old = SelectObject(dc, bitmap);
  }
  ~PaintBuffer() {
    if (dc != nullptr) {
      SelectObject(dc, old);
      DeleteDC(dc);
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
  }
  PaintBuffer(const PaintBuffer&) = delete;
  PaintBuffer& operator=(const PaintBuffer&) = delete;
  bool ok() const { return dc != nullptr; }
};

LRESULT CallPrevious(WNDPROC previous, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return previous != nullptr ? CallWindowProcA(previous, hwnd, msg, wParam, lParam)
                             : DefWindowProcA(hwnd, msg, wParam, lParam);
}

// The skin frame around a skinned edit's (or combo box's) content, after
// the control painted.
LRESULT PaintEditFrame(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, WNDPROC previous, QORBASESKIN* skin,
                       QORRouterSkinPaintProc paint) {
  const LRESULT answer = CallPrevious(previous, hwnd, msg, wParam, lParam);
  HDC dc = msg == WM_PAINT ? GetDC(hwnd) : reinterpret_cast<HDC>(wParam);
  if (dc == nullptr) return answer;
  RECT client{};
  GetClientRect(hwnd, &client);
  // The content lies inside the skin's margins; a skin's caption lies
  // inside its top margin (the work area counts it), so nothing more is
  // taken off for it.
  const RECT margins = SkinContentMargins(skin);
  {
    PaintBuffer buffer(dc, client.right, client.bottom);
    if (buffer.ok()) {
      BitBlt(buffer.dc, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
      PaintParentBackground(hwnd, buffer.dc, paint);
      paint(hwnd, skin, buffer.dc, client.right, client.bottom);
      const int saved = SaveDC(dc);
      ExcludeClipRect(dc, margins.left, margins.top, client.right - margins.right, client.bottom - margins.bottom);
      BitBlt(dc, 0, 0, client.right, client.bottom, buffer.dc, 0, 0, SRCCOPY);
      RestoreDC(dc, saved);
    }
  }
  if (msg == WM_PAINT) ReleaseDC(hwnd, dc);
  return answer;
}

// A static that shows a picture or a tree's simulated scroll bar.
bool StaticShowsPicture(HWND hwnd) {
  if (HasMark(hwnd, "QORIMAGE::MARSHAL")) return true;
  if (IsMotionRecord(GetPropA(hwnd, kMotionProperty))) return true;
  auto* simulated = static_cast<HWND>(GetPropA(hwnd, "SCROLLBAR:SIMULATE"));
  return simulated != nullptr && IsWindow(simulated);
}

// Such a static, drawn into one memory bitmap: the parent's background
// behind a "TRANSPARENT" one, its skin, then the scroll bar or the picture.
LRESULT PaintPictureStatic(HWND hwnd, UINT msg, WPARAM wParam, QORBASESKIN* skin, QORRouterSkinPaintProc paint) {
  PAINTSTRUCT ps{};
  HDC dc = msg == WM_PAINT ? BeginPaint(hwnd, &ps) : reinterpret_cast<HDC>(wParam);
  if (dc != nullptr) {
    RECT client{};
    GetClientRect(hwnd, &client);
    PaintBuffer buffer(dc, client.right, client.bottom);
    if (buffer.ok()) {
      BitBlt(buffer.dc, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
      auto* simulated = static_cast<HWND>(GetPropA(hwnd, "SCROLLBAR:SIMULATE"));
      if (simulated != nullptr && IsWindow(simulated)) {
        PaintSimulatedScrollBar(hwnd, simulated, buffer.dc, client, [&](HDC target) {
          PaintParentBackground(hwnd, target, paint);
        });
      } else {
        if (HasMark(hwnd, "TRANSPARENT")) PaintParentBackground(hwnd, buffer.dc, paint);
        if (skin != nullptr) paint(hwnd, skin, buffer.dc, client.right, client.bottom);
        if (const QORRouterStaticImageProc image = g_staticImagePaint.load())
          image(hwnd, buffer.dc, client.right, client.bottom);
      }
      BitBlt(dc, 0, 0, client.right, client.bottom, buffer.dc, 0, 0, SRCCOPY);
    }
  }
  if (msg == WM_PAINT) EndPaint(hwnd, &ps);
  return 1;
}

}  // namespace

void QORSetRouterSkinPainter(QORRouterSkinPaintProc paint) { g_skinPaint.store(paint); }

void QORSetRouterHeaderPainter(QORRouterSkinPaintProc paint) { g_headerPaint.store(paint); }

void QORSetRouterStaticImagePainter(QORRouterStaticImageProc paint) { g_staticImagePaint.store(paint); }

bool QORRoutePaint(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, WNDPROC previous, LRESULT* result) {
  if (msg == WM_SETICON) {
    // A skin draws the icon in its caption: the window repaints with it.
    if (!PaintedSkin(hwnd).HasObject()) return false;
    *result = CallPrevious(previous, hwnd, msg, wParam, lParam);
    InvalidateRect(hwnd, nullptr, FALSE);
    return true;
  }
  if (msg != WM_PAINT && msg != WM_PRINT && msg != WM_PRINTCLIENT) return false;
  if (HasMark(hwnd, "PAINTING::DEFAULT")) return false;
  // The browser's page window paints its page itself, whatever marks it has.
  if (IsWindowOfClass(hwnd, "Internet Explorer_Server")) return false;
  if (HasMark(hwnd, "PAINTING::NO") || HasMark(hwnd, "PAINT:DISABLED")) {
    if (msg == WM_PAINT) {
      PAINTSTRUCT ps{};
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
    } else {
      CallPrevious(previous, hwnd, msg, wParam, lParam);
    }
    *result = 1;
    return true;
  }
  if (MenuPaintScrollButton(hwnd, msg, wParam, result)) return true;
  auto paint = g_skinPaint.load();
  if (paint == nullptr) return false;
  // The browser window paints its document itself.
  if ((GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_CHILD) != 0 && GetDlgCtrlID(hwnd) == 2000) return false;
  SharedHandle<QORBASESKIN> skin = PaintedSkin(hwnd);
  if (IsWindowOfClass(hwnd, "STATIC") && StaticShowsPicture(hwnd)) {
    *result = PaintPictureStatic(hwnd, msg, wParam, skin.get(), paint);
    return true;
  }
  if (!skin.HasObject()) return false;
  // Edits, and combo boxes, which draw their selection themselves here,
  // keep their content inside the skin's frame.
  if (IsWindowOfClass(hwnd, "EDIT") || IsWindowOfClass(hwnd, "RICHEDIT20A") || IsWindowOfClass(hwnd, "COMBOBOX")) {
    *result = PaintEditFrame(hwnd, msg, wParam, lParam, previous, skin.get(), paint);
    return true;
  }
  // Tree and list views paint themselves; a skinned header's items are
  // painted in its skin.
  for (const char* own : {"SysTreeView32", "TREEVIEW", "SysListView32", "LISTVIEW"})
    if (IsWindowOfClass(hwnd, own)) return false;
  QORRouterSkinPaintProc ownPaint = paint;
  if (IsWindowOfClass(hwnd, "SysHeader32")) {
    ownPaint = g_headerPaint.load();
    if (ownPaint == nullptr) return false;
  }
  PAINTSTRUCT ps{};
  HDC dc = msg == WM_PAINT ? BeginPaint(hwnd, &ps) : reinterpret_cast<HDC>(wParam);
  if (dc != nullptr) {
    RECT client{};
    GetClientRect(hwnd, &client);
    PaintBuffer buffer(dc, client.right, client.bottom);
    if (buffer.ok()) {
      BitBlt(buffer.dc, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
      if (HasMark(hwnd, "TRANSPARENT")) PaintParentBackground(hwnd, buffer.dc, paint);
      ownPaint(hwnd, skin.get(), buffer.dc, client.right, client.bottom);
      BitBlt(dc, 0, 0, client.right, client.bottom, buffer.dc, 0, 0, SRCCOPY);
    }
  }
  if (msg == WM_PAINT) EndPaint(hwnd, &ps);
  // A print of the window with its children: they come over the skin.
  if (msg == WM_PRINT && dc != nullptr && (lParam & PRF_CHILDREN) != 0)
    DefWindowProcA(hwnd, WM_PRINT, wParam, PRF_CHILDREN | (lParam & ~(PRF_CLIENT | PRF_ERASEBKGND)));
  *result = 1;
  return true;
}

bool QORPaintWindowBackground(HWND hwnd, HDC dc, const RECT& area) {
  const QORRouterSkinPaintProc paint = g_skinPaint.load();
  if (paint == nullptr || dc == nullptr) return false;
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, area.left, area.top, area.right, area.bottom);
  SharedHandle<QORBASESKIN> skin = PaintedSkin(hwnd);
  if (skin.HasObject()) {
    RECT client{};
    GetClientRect(hwnd, &client);
    paint(hwnd, skin.get(), dc, client.right, client.bottom);
  } else {
    PaintParentBackground(hwnd, dc, paint);
  }
  RestoreDC(dc, saved);
  return true;
}

bool QOREraseTransparentTree(HWND tree, HDC dc) {
  TreeViewBehaviorLink* link = TreeViewBehaviorOf(tree);
  const TreeStyle* style = link != nullptr ? link->Style() : nullptr;
  RECT box{};
  if (style == nullptr || dc == nullptr || GetClipBox(dc, &box) == NULLREGION || box.right <= box.left ||
      box.bottom <= box.top)
    return false;
  const LONG width = box.right - box.left, height = box.bottom - box.top;
  {
    PaintBuffer buffer(dc, width, height);
    if (!buffer.ok()) return false;
    POINT saved{0, 0};
    OffsetViewportOrgEx(buffer.dc, -box.left, -box.top, &saved);
    if (style->back.hasFirst) {
      QORFill fill{};
      fill.colour = style->back.first;
      if (style->back.hasSecond) {
        fill.gradient = 1;
        fill.colour2 = style->back.second;
      } else {
        fill.solid = 1;
      }
      FillRectGdip(box, buffer.dc, fill);
    } else if (const QORRouterSkinPaintProc paint = g_skinPaint.load()) {
      PaintParentBackground(tree, buffer.dc, paint);
    }
    SetViewportOrgEx(buffer.dc, saved.x, saved.y, nullptr);
    BitBlt(dc, box.left, box.top, width, height, buffer.dc, 0, 0, SRCCOPY);
  }
  if (HWND parent = GetParent(tree))
    if (HWND bar = GetDlgItem(parent, static_cast<int>(kRelatedScrollBarId))) InvalidateRect(bar, nullptr, TRUE);
  return true;
}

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
    case QORMsg::SetActiveIEServer:
      answer = RouteSetActiveIEServer(hwnd, lParam);
      break;
    case QORMsg::ScopedObjectConstructor:
      answer = RouteScopedConstruct(lParam);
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
  if (LRESULT painted = 0; QORRoutePaint(hwnd, msg, wParam, lParam, previous, &painted)) return painted;
  if (LRESULT handled = 0; QORRouteControlMessage(hwnd, msg, wParam, lParam, previous, &handled)) return handled;
  if (LRESULT handled = 0; QORRouteStandardMessage(hwnd, msg, wParam, lParam, previous, &handled)) return handled;
  LRESULT answer = previous != nullptr ? CallWindowProcA(previous, hwnd, msg, wParam, lParam)
                                       : DefWindowProcA(hwnd, msg, wParam, lParam);
  if (msg == WM_DESTROY) QORLeaveUIThreadList(hwnd);
  // Everything the window collected goes after its own last message.
  if (msg == WM_NCDESTROY) WindowDestroyCleanup(hwnd);
  return answer;
}
