// The window group's position, size and state members: reading the state
// and rectangle, moving and sizing, the container's client size, the best
// position of a new window, the min/max tracking sizes, stacking placement,
// minimising, maximising and restoring, and the topmost state.
#include "htmlhost/members/qorhs_window_group.h"

#include "core/list.h"
#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/members/member_helpers.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "startup/skinrecord.h"
#include "ui/stacked_windows.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_state.h"

#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/user.h>

#include <cstdio>
#include <string>

namespace window_place {

constexpr DISPID kGetWindowState = 20004;
constexpr DISPID kGetWindowRect = 20005;
constexpr DISPID kSetWindowPos = 20401;
constexpr DISPID kSetWindowSize = 20402;
constexpr DISPID kSetContainerSize = 15017;
constexpr DISPID kGetBestPosition = 20120;
constexpr DISPID kSetWindowMinMaxInfo = 20406;
constexpr DISPID kSetWindowPlacement = 20010;
constexpr DISPID kMinimizeWindow = 20301;
constexpr DISPID kMaximizeWindow = 20302;
constexpr DISPID kRestoreWindow = 20303;
constexpr DISPID kFullScreenWindow = 20304;
constexpr DISPID kSetWindowAlwaysOnTop = 20400;

// Bits of QORGetWindowState.
constexpr DWORD kStateMaximized = 0x1;
constexpr DWORD kStateMinimized = 0x2;
constexpr DWORD kStateTopmost = 0x20;
constexpr DWORD kStateForeground = 0x40;
constexpr DWORD kStateActive = 0x80;
constexpr DWORD kStateFocused = 0x100;
constexpr DWORD kStateVisible = 0x200;
constexpr DWORD kStateEnabled = 0x400;

constexpr LONG kNotApplicable = 502;
constexpr char kNoPositionText[] = "{ \"left\": -1, \"top\": -1 }";

using qor_member::Int;
using qor_member::RawFlag;
using qor_member::Target;
using qor_member::TopOf;
using qor_member::Value;
using qor_member::WriteFailure;
using qor_member::WriteList;

// The container an argument names (empty when it names none).
SharedHandle<QORBASECONTAINER> Named(const DISPPARAMS* params, UINT i, HWND caller) {
  return QORScriptObjectContainer(QORHSArg(params, i), caller);
}

DWORD StateBits(HWND top) {
  DWORD bits = 0;
  if (IsZoomed(top)) bits |= kStateMaximized;
  if (IsIconic(top)) bits |= kStateMinimized;
  if ((GetWindowLongPtrA(top, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0) bits |= kStateTopmost;
  if (GetForegroundWindow() == top) bits |= kStateForeground;
  if (GetActiveWindow() == top) bits |= kStateActive;
  if (GetFocus() == top) bits |= kStateFocused;
  if (IsWindowVisible(top)) bits |= kStateVisible;
  if (IsWindowEnabled(top)) bits |= kStateEnabled;
  return bits;
}

LONG SetPosMember(const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(Named(params, 0, caller));
  if (top == nullptr) return 2;
  const int x = Int(params, 1), y = Int(params, 2), width = Int(params, 3), height = Int(params, 4);
  UINT flags = SWP_NOZORDER;
  if (width < 0 && height < 0) flags |= SWP_NOSIZE;
  if (QORHSArgCount(params) > 5 && VariantToBool(Value(params, 5))) {
    if (!IsWindow(top)) return 2;
    return ClampRectToVirtualScreen(top, width, height, x, y, flags) ? 0 : 2;
  }
  return SetWindowPosSafe(top, flags, nullptr, x, y, width, height) ? 0 : 2;
}

LONG SetSizeMember(const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(Named(params, 0, caller));
  RECT now{};
  if (top == nullptr || !GetWindowRect(top, &now)) return 2;
  int width = Int(params, 1), height = Int(params, 2);
  if (width < 0) width = now.right - now.left;
  if (height < 0) height = now.bottom - now.top;
  return SetWindowPosSafe(top, SWP_NOMOVE | SWP_NOZORDER, nullptr, 0, 0, width, height) ? 0 : 2;
}

// The outer size a window takes so that its container window gets a
// client area of *width by *height, laid out as the window lays out its
// container: a skinned window keeps its skin's frame insets (the content
// margins, caption band included) around the container, measured from its
// outer edge; a window without a skin frame adds its own borders and
// caption. False when the window cannot be measured or its skin gives the
// frame from the far edge (negative numbers name no inset).
bool AdjustRectForSkinFrame(HWND top, LONG* width, LONG* height) {
  RECT outer{}, client{};
  if (!GetWindowRect(top, &outer) || !GetClientRect(top, &client)) return false;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(top);
  QORBASESKIN* skin = base.HasObject() && base->skin.HasObject() ? base->skin.get() : nullptr;
  if (skin != nullptr && (skin->layerCount > 0 || skin->framePresent != 0)) {
    EnterCriticalSection(&skin->lock);
    const RECT frame = skin->frame.work.area;
    const RECT m = SkinContentMargins(skin);
    LeaveCriticalSection(&skin->lock);
    if (skin->framePresent != 0 && (frame.left < 0 || frame.top < 0 || frame.right < 0 || frame.bottom < 0))
      return false;
    *width += m.left + m.right;
    *height += m.top + m.bottom;
    return true;
  }
  *width += (outer.right - outer.left) - (client.right - client.left);
  *height += (outer.bottom - outer.top) - (client.bottom - client.top);
  return true;
}

LONG SetContainerSizeMember(const DISPPARAMS* params, HWND caller) {
  SharedHandle<QORBASECONTAINER> c = Named(params, 0, caller);
  HWND top = TopOf(c);
  RECT now{};
  // The container window's own sides are what -1 keeps.
  if (top == nullptr || !GetWindowRect(c->window, &now)) return 2;
  LONG width = Int(params, 1), height = Int(params, 2);
  if (width == -1) width = now.right - now.left;
  if (height == -1) height = now.bottom - now.top;
  if (!AdjustRectForSkinFrame(top, &width, &height)) return 2;
  return SetWindowPosSafe(top, SWP_NOMOVE | SWP_NOZORDER, nullptr, 0, 0, width, height) ? 0 : 2;
}

void ReturnBestPosition(const DISPPARAMS* params, HWND caller, VARIANT* result) {
  HWND top = TopOf(Target(params, 0, caller));
  char text[64];
  if (top == nullptr) {
    std::snprintf(text, sizeof text, "%s", kNoPositionText);
  } else {
    const POINT p = CreateDummyWindow(top);
    std::snprintf(text, sizeof text, "{ \"left\": %d, \"top\": %d }", static_cast<int>(p.x), static_cast<int>(p.y));
  }
  if (result != nullptr) {
    VariantClear(result);
    VariantFromString(text, result);
  }
}

// ---- min/max information ----
// Until the container window answers WM_GETMINMAXINFO itself, a window
// whose sizes script set gets a procedure in front of its own that answers
// it from the skin record; everything else goes on to the procedure it
// replaced (kept in a window property).
constexpr char kMinMaxProcProperty[] = "QORMINMAX::PROC";

LRESULT MinMaxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto previous = reinterpret_cast<WNDPROC>(GetPropA(hwnd, kMinMaxProcProperty));
  if (msg == WM_GETMINMAXINFO && lParam != 0) {
    // The window's own answer first; the set numbers then replace its values.
    if (previous != nullptr) CallWindowProcA(previous, hwnd, msg, wParam, lParam);
    SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(hwnd);
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(hwnd);
    if (!skin.HasObject() && base.HasObject()) skin = base->skin;
    if (skin.HasObject()) {
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
      EnterCriticalSection(&skin->lock);
      const POINT size = skin->maxSize, position = skin->maxPosition, minTrack = skin->minTracking,
                  maxTrack = skin->maxTracking;
      LeaveCriticalSection(&skin->lock);
      const RECT work = GetWorkArea(hwnd);
      mmi->ptMaxSize.x = size.x != -1 ? size.x : work.right - work.left;
      mmi->ptMaxSize.y = size.y != -1 ? size.y : work.bottom - work.top;
      mmi->ptMaxPosition.x = position.x != -1 ? position.x : work.left;
      mmi->ptMaxPosition.y = position.y != -1 ? position.y : work.top;
      if (minTrack.x != -1) mmi->ptMinTrackSize.x = minTrack.x;
      if (minTrack.y != -1) mmi->ptMinTrackSize.y = minTrack.y;
      if (maxTrack.x != -1) mmi->ptMaxTrackSize.x = maxTrack.x;
      if (maxTrack.y != -1) mmi->ptMaxTrackSize.y = maxTrack.y;
      if (mmi->ptMaxTrackSize.x > GetSystemMetrics(SM_CXMAXTRACK))
        mmi->ptMaxTrackSize.x = GetSystemMetrics(SM_CXMAXTRACK);
      if (mmi->ptMaxTrackSize.y > GetSystemMetrics(SM_CYMAXTRACK))
        mmi->ptMaxTrackSize.y = GetSystemMetrics(SM_CYMAXTRACK);
    }
    return 0;
  }
  if (msg == WM_NCDESTROY) {
    RemovePropA(hwnd, kMinMaxProcProperty);
    if (previous != nullptr) {
      SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
      return CallWindowProcA(previous, hwnd, msg, wParam, lParam);
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  return previous != nullptr ? CallWindowProcA(previous, hwnd, msg, wParam, lParam)
                             : DefWindowProcA(hwnd, msg, wParam, lParam);
}

void InstallMinMaxProc(HWND top) {
  if (reinterpret_cast<WNDPROC>(GetWindowLongPtrA(top, GWLP_WNDPROC)) == MinMaxProc) return;
  // The property is in place before the procedure can be called.
  SetPropA(top, kMinMaxProcProperty, reinterpret_cast<HANDLE>(GetWindowLongPtrA(top, GWLP_WNDPROC)));
  SetWindowLongPtrA(top, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MinMaxProc));
}

LONG SetMinMaxMember(const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(Named(params, 0, caller));
  SharedHandle<QORBASEWINDOW> base = top != nullptr ? GetWindowBaseWindow(top) : SharedHandle<QORBASEWINDOW>();
  if (!base.HasObject() || !base->skin.HasObject()) return 2;
  LONG n[8];
  for (UINT i = 0; i < 8; ++i) n[i] = Int(params, i + 1);
  QORBASESKIN* skin = base->skin.get();
  EnterCriticalSection(&skin->lock);
  skin->maxSize = POINT{n[0], n[1]};
  skin->maxPosition = POINT{n[2], n[3]};
  // Script names the maximum tracking size first; the record keeps the
  // minimum first.
  skin->maxTracking = POINT{n[4], n[5]};
  skin->minTracking = POINT{n[6], n[7]};
  LeaveCriticalSection(&skin->lock);
  InstallMinMaxProc(base->window);
  return 0;
}

// ---- stacking placement ----
using ContainerRef = SharedHandle<QORBASECONTAINER>;

// The position of the item kept for the container in the list, or -1.
LONG FindStacked(LLList* list, const QORBASECONTAINER* container) {
  if (list == nullptr) return -1;
  LLListGuard guard(list);
  LONG position = 0;
  for (LLITEM* item = list->head; item != nullptr; item = item->next, ++position) {
    const auto* kept = static_cast<const ContainerRef*>(item->value);
    if (kept != nullptr && kept->get() == container) return position;
  }
  return -1;
}

LONG SetPlacementMember(const DISPPARAMS* params, HWND caller) {
  SharedHandle<QORBASECONTAINER> target = Named(params, 0, caller);
  SharedHandle<QORBASECONTAINER> anchor = Named(params, 1, caller);
  const std::string text = [&] {
    char* t = VariantToAnsi(Value(params, 6), 0);
    std::string s = t != nullptr ? t : "";
    if (t != nullptr) HeapFree(GetProcessHeap(), 0, t);
    return s;
  }();
  const LONG mode = Int(params, 7);
  HWND top = TopOf(target);
  SharedHandle<QORBASEWINDOW> base = top != nullptr ? GetWindowBaseWindow(top) : SharedHandle<QORBASEWINDOW>();
  if (!base.HasObject()) return 2;
  for (int host = 1; host <= 4; ++host) {
    SharedHandle<QORBASECONTAINER> c = Named(params, static_cast<UINT>(host + 1), caller);
    HWND hostTop = TopOf(c);
    SharedHandle<QORBASEWINDOW> hostBase =
        hostTop != nullptr ? GetWindowBaseWindow(hostTop) : SharedHandle<QORBASEWINDOW>();
    if (!hostBase.HasObject()) continue;
    LLList* list = hostBase->lists[host].list;
    const LONG found = FindStacked(list, target.get());
    if (mode == 0 && found < 0) {
      QORAddFollower(hostBase.get(), host, target, false);
    } else if (mode == 1 && found >= 0) {
      LLListRemoveAt(list, found);
    }
    if (host == 3) hostBase->placementMode = text;
    // Followers take the host's place, order and visibility at once.
    if (host <= 3)
      StackedWindowsLayout(nullptr, hostBase.get(),
                           QORSTACK_MOVE | QORSTACK_ZORDER | QORSTACK_VISIBILITY | QORSTACK_ASYNC);
  }
  if (HWND anchorTop = TopOf(anchor); anchorTop != nullptr) base->zOrderAnchor = mode != 0 ? nullptr : anchorTop;
  return 0;
}

// ---- minimise, maximise, restore ----
LONG StateMember(DISPID id, const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(Target(params, 0, caller));
  if (top == nullptr) return 2;
  // The flag is read and has no effect.
  if (QORHSArgCount(params) > 1) (void)VariantToBool(Value(params, 1));
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(top);
  if (!base.HasObject() || !base->skin.HasObject()) return kNotApplicable;
  if (id == kMinimizeWindow) WindowFireMinimize(top, true);
  // Maximise and restore are the one toggle: a maximised window is restored,
  // any other maximised.
  if (id == kMaximizeWindow || id == kRestoreWindow) WindowFireRestoreMaximize(top, true);
  return 0;
}

LONG AlwaysOnTopMember(const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(Target(params, 1, caller));
  if (top == nullptr) return 2;
  const bool topmost = RawFlag(params, 0);
  return SetWindowPosSafe(top, SWP_NOSIZE | SWP_NOMOVE, topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0) ? 0 : 2;
}

// The members that answer one code.
constexpr qor_member::CodeMethod kPlaceCodeMethods[] = {
    {kSetWindowPos, 5, 6, SetPosMember},
    {kSetWindowSize, 3, 3, SetSizeMember},
    {kSetContainerSize, 3, 3, SetContainerSizeMember},
    {kSetWindowMinMaxInfo, 9, 9, SetMinMaxMember},
    {kSetWindowPlacement, 8, 8, SetPlacementMember},
    {kSetWindowAlwaysOnTop, 1, 2, AlwaysOnTopMember},
};

}  // namespace window_place

HRESULT QORHSInvokeWindowPlaceMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                      VARIANT* result) {
  using namespace window_place;
  HWND caller = object->owner();
  HRESULT hr = S_OK;
  if (qor_member::AnswerCodeMethod(kPlaceCodeMethods, id, flags, params, caller, result, &hr)) return hr;
  switch (id) {
    case kGetWindowState: {
      if ((hr = QORHSCheckCall(flags, params, 0, 1)) != S_OK) return hr;
      HWND top = TopOf(Target(params, 0, caller));
      if (top == nullptr) {
        WriteFailure(result);
        return S_OK;
      }
      JSARRAY list;
      QORArgListAddUInt(&list, 0, QORARG_END);
      QORArgListAddUInt(&list, StateBits(top), QORARG_END);
      WriteList(result, &list);
      return S_OK;
    }
    case kGetWindowRect: {
      if ((hr = QORHSCheckCall(flags, params, 0, 1)) != S_OK) return hr;
      HWND top = TopOf(Target(params, 0, caller));
      RECT r{};
      if (top == nullptr || !GetWindowRect(top, &r)) {
        WriteFailure(result);
        return S_OK;
      }
      JSARRAY list;
      QORArgListAddUInt(&list, 0, QORARG_END);
      for (LONG v : {r.left, r.top, r.right, r.bottom}) QORArgListAddInt(&list, v, QORARG_END);
      WriteList(result, &list);
      return S_OK;
    }
    case kGetBestPosition:
      if ((hr = QORHSCheckCall(flags, params, 0, 1)) != S_OK) return hr;
      ReturnBestPosition(params, caller, result);
      return S_OK;
    case kMinimizeWindow:
    case kMaximizeWindow:
    case kRestoreWindow:
    case kFullScreenWindow:
      if ((hr = QORHSCheckCall(flags, params, 0, 2)) != S_OK) return hr;
      QORHSReturnInt(result, StateMember(id, params, caller));
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}
