// The container-control members of the container group, the container's
// behaviour list and its splash window (see container_control.h).
#include "htmlhost/container_control.h"

#include "core/comptr.h"
#include "core/variant.h"
#include "core/wbflags.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/renderer.h"
#include "script/dispatch.h"
#include "script/injection.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/menu_records.h"
#include "ui/skin/desktop_splash.h"
#include "ui/stacked_windows.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/webbrowser.h>

#include <chrono>
#include <map>
#include <mutex>

namespace container_control {

// A raw flag: the low 16 bits of the value as they stand, tested for
// non-zero (a boolean true or a small non-zero number counts as set).
bool RawFlag(const VARIANT* v) { return v != nullptr && v->uiVal != 0; }

// Converts the argument through VariantToBool instead of reading its low 16 bits. RawFlag takes a
// VT_I4 of 65536 as clear because its low half is zero. A missing argument counts as false in
// both.
bool BoolArg(const VARIANT* v) { return v != nullptr && VariantToBool(*v) != FALSE; }

// The container an object belongs to: a container object by its id, one of
// our native objects by its owner window, the calling page's own window or
// script object by identity. Empty when none.
SharedHandle<QORBASECONTAINER> ContainerOf(const VARIANT* v, HWND caller) {
  // The empty handle is the single failure answer here. Callers test it with HasObject and turn it
  // into result code 2.
  SharedHandle<QORBASECONTAINER> none;
  // There is no coercion: only a VT_DISPATCH with a non-null pointer can name a container.
  if (v == nullptr || v->vt != VT_DISPATCH || v->pdispVal == nullptr) return none;
  if (CQORDispatchEx* native = QueryQORDispatchEx(v->pdispVal)) {
    SharedHandle<QORBASECONTAINER> c;
    if (IsDispatchObjectNamed(native, u"QORIBC") && native->instanceData() != nullptr) {
      // The instance data of a "QORIBC" object holds a registry id, not a pointer, so the
      // container may be gone while script still holds the object. The valid flag reports that,
      // and the handle is then replaced by the empty one.
      BOOL valid = TRUE;
      c = SharedHandle<QORBASECONTAINER>::FromTemp(
          SharedHandleBase::FromRegistryIdEx(*static_cast<DWORD*>(native->instanceData()), &valid));
      if (!valid) c = none;
    } else {
      // Other native objects carry no container id, so the lookup climbs from their owner window
      // to the base container window and takes the container from there.
      c = GetBaseContainer(FindBaseContainerWindow(native->owner()));
    }
    // The reference from the query is given back only after the instance data and the owner window
    // have been read from the object.
    native->Release();
    return QORBaseContainerIsUsable(c) ? c : none;
  }
  // A foreign object can only stand for the calling page itself, so it is compared with the
  // caller's own browser and no other container is searched.
  SharedHandle<QORBASECONTAINER> own = GetBaseContainer(caller);
  ContainerBrowser* browser = IBCGetWebBrowser(own);
  if (browser == nullptr) return none;
  IDispatchEx* script = browser->ScriptObject();
  IDispatchEx* window = browser->ScriptWindow();
  // Both faces are tried because a page may hand over either its script global object or its
  // window. Each getter returned one reference, so both are released before the answer is given,
  // whatever the comparison said.
  const bool same = ComIsSameObject(v->pdispVal, script) || ComIsSameObject(v->pdispVal, window);
  if (script != nullptr) script->Release();
  if (window != nullptr) window->Release();
  return same ? own : none;
}

// The container of the optional object argument, else the calling container.
SharedHandle<QORBASECONTAINER> TargetContainer(const VARIANT* object, HWND caller) {
  // An object that was passed but names no container gives the empty handle. It does not fall back
  // to the caller, so a stale object cannot make a member act on the calling container by mistake.
  if (object != nullptr) return ContainerOf(object, caller);
  SharedHandle<QORBASECONTAINER> own = GetBaseContainer(caller);
  return QORBaseContainerIsUsable(own) ? own : SharedHandle<QORBASECONTAINER>();
}

void ReturnList(VARIANT* result, std::initializer_list<LONG> values) {
  // Script may ignore the return value, in which case there is nowhere to put a list and none is
  // built.
  if (result == nullptr) return;
  JSARRAY list;
  // The add function takes a run of values closed by QORARG_END, so each call here appends exactly
  // one number.
  for (LONG v : values) QORArgListAddInt(&list, v, QORARG_END);
  QORArgListToVariant(result, &list);
}

// Enables or disables the window (WS_DISABLED) and tells it through
// WM_ENABLE when its state changed.
void EnableContainerWindow(HWND window, bool enable) {
  const LONG_PTR style = GetWindowLongPtrA(window, GWL_STYLE);
  // Only the WS_DISABLED bit changes and the other style bits are carried over. Equal old and new
  // styles mean the window is already in the wanted state, and then no WM_ENABLE is sent.
  const LONG_PTR wanted = enable ? (style & ~static_cast<LONG_PTR>(WS_DISABLED)) : (style | WS_DISABLED);
  if (wanted == style) return;
  SetWindowLongPtrA(window, GWL_STYLE, wanted);
  SendMessageA(window, WM_ENABLE, enable ? 1 : 0, 0);
}

LONG SetContainerCursor(const SharedHandle<QORBASECONTAINER>& c, LONG kind) {
  // Code 2 means there is no container or no window base for its window. All later paths answer 0,
  // including a kind outside 0 to 3, which changes nothing.
  if (!c.HasObject() || !GetWindowBaseWindow(c->window).HasObject()) return 2;
  // The cursor choice is kept as window properties on the browser's inner server window, not on
  // the container window.
  HWND server = FindIEServerWindow(c->window);
  static const char* const kNames[] = {"HANDCURSOR", "WAITCURSOR", "ARROWCURSOR"};
  if (kind == 0) {
    // Kind 0 returns to the page's own cursor by removing all three marks, since the kind set
    // earlier is not recorded elsewhere.
    for (const char* name : kNames) RemovePropA(server, name);
    return 0;
  }
  if (kind < 1 || kind > 3) return 0;
  static const LPCSTR kCursors[] = {IDC_HAND, IDC_WAIT, IDC_ARROW};
  // A skin without a cursor of its own shows the system cursor of the kind.
  LoadCursorA(nullptr, kCursors[kind - 1]);
  // The kind counts from 1 and the name table from 0: kind 2 sets kNames[1], "WAITCURSOR". The
  // value 1 is only a non-null mark, not a real handle.
  SetPropA(server, kNames[kind - 1], reinterpret_cast<HANDLE>(1));
  return 0;
}

// Sets one of two browser properties: RegisterAsBrowser when asBrowser is true, else
// RegisterAsDropTarget. Answers 0 on success and 2 when there is no browser or the call fails.
LONG SetBrowserFlag(const SharedHandle<QORBASECONTAINER>& c, bool asBrowser, bool value) {
  IWebBrowser2* browser = QORContainerWebBrowser(c);
  if (browser == nullptr) return 2;
  // Automation booleans use -1 for true, so the C++ bool is mapped to VARIANT_TRUE instead of
  // being cast to 1.
  const VARIANT_BOOL v = value ? VARIANT_TRUE : VARIANT_FALSE;
  const HRESULT hr = asBrowser ? browser->put_RegisterAsBrowser(v) : browser->put_RegisterAsDropTarget(v);
  browser->Release();
  return SUCCEEDED(hr) ? 0 : 2;
}

// Accepts two forms. With two arguments they are the other container and the flag, and the
// caller's container is the first party. With three they are both containers and then the flag.
// The dispatcher has already limited the count to 2 or 3.
LONG AttachInput(CQORDispatchEx* object, DISPPARAMS* params) {
  const UINT count = QORHSArgCount(params);
  SharedHandle<QORBASECONTAINER> first;
  SharedHandle<QORBASECONTAINER> second;
  bool attach = false;
  if (count == 2) {
    first = TargetContainer(nullptr, object->owner());
    second = ContainerOf(QORHSArg(params, 0), object->owner());
    attach = RawFlag(QORHSArg(params, 1));
  } else {
    first = ContainerOf(QORHSArg(params, 0), object->owner());
    second = ContainerOf(QORHSArg(params, 1), object->owner());
    attach = RawFlag(QORHSArg(params, 2));
  }
  if (!first.HasObject() || !second.HasObject()) return 2;
  // Input is joined between the threads of the top-level windows, so a container embedded in
  // another window acts through its outermost one.
  HWND a = GetTopLevelWindow(first->window);
  HWND b = GetTopLevelWindow(second->window);
  // Only windows of this process are joined.
  DWORD pa = 0;
  DWORD pb = 0;
  // A thread id of 0 means the window no longer exists. Testing it first keeps a process id that
  // was never filled in from deciding the outcome.
  if (GetWindowThreadProcessId(a, &pa) == 0 || GetWindowThreadProcessId(b, &pb) == 0 ||
      pa != GetCurrentProcessId() || pb != GetCurrentProcessId()) {
    return 2;
  }
  return SetFocusAcrossThreads(a, b, attach ? TRUE : FALSE) != 0 ? 0 : 2;
}

LONG ExecScript(const SharedHandle<QORBASECONTAINER>& c, const VARIANT* script) {
  // The text is used as it stands: anything but a non-empty string runs nothing.
  if (!c.HasObject() || script == nullptr || script->vt != VT_BSTR || script->bstrVal == nullptr ||
      SysStringLen(script->bstrVal) == 0) {
    return 2;
  }
  // The document comes with one reference, which must be released after the script has run. The
  // code handed back is the one QORExecScript gives, not one translated here.
  IDispatchEx* document = GetDocumentFromBrowser(IBCGetWebBrowser(c));
  if (document == nullptr) return 2;
  const LONG code = QORExecScript(script->bstrVal, document);
  document->Release();
  return code;
}

// Runs once per constructed group object. Each id in the table needs a case in the switch of
// QORContainerControlMembers, or script finds the name but its call ends in DISP_E_MEMBERNOTFOUND.
void RegisterNames(CQORDispatchEx* object) {
  static const struct {
    const char16_t* name;
    DISPID id;
  } kMembers[] = {
      {u"QORShowContainer", DISPID_QORHS_SHOWCONTAINER},
      {u"QOREnableContainer", DISPID_QORHS_ENABLECONTAINER},
      {u"QORGetContainerRect", DISPID_QORHS_GETCONTAINERRECT},
      {u"QORSetContainerCursor", DISPID_QORHS_SETCONTAINERCURSOR},
      {u"QORSetContainerEventHandler", DISPID_QORHS_SETCONTAINEREVENTHANDLER},
      {u"QORRegisterContainerAsBrowser", DISPID_QORHS_REGISTERCONTAINERASBROWSER},
      {u"QORRegisterContainerAsDropTarget", DISPID_QORHS_REGISTERCONTAINERASDROPTARGET},
      {u"QORForceInterfaceUpdate", DISPID_QORHS_FORCEINTERFACEUPDATE},
      {u"QORShowSplash", DISPID_QORHS_SHOWSPLASH},
      {u"QOREnableUserInput", DISPID_QORHS_ENABLEUSERINPUT},
      {u"QORAttachInput", DISPID_QORHS_ATTACHINPUT},
      {u"QORExecScript", DISPID_QORHS_EXECSCRIPT},
      {u"QORHideMenus", DISPID_QORHS_HIDEMENUS},
  };
  for (const auto& m : kMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
}

// ---- behaviour lists, by container id ----

std::mutex g_behaviorLock;
using BehaviorLists = std::map<DWORD, std::vector<std::shared_ptr<CQORBehavior>>>;
// The map is allocated once and never deleted, so it stays usable for windows that close while the
// process's static objects are being destroyed. Its contents may be touched only under
// g_behaviorLock.
BehaviorLists& Behaviors() {
  static auto* lists = new BehaviorLists;
  return *lists;
}
// The background behaviours, by container id, under the same lock.
BehaviorLists& BackgroundBehaviors() {
  static auto* lists = new BehaviorLists;
  return *lists;
}

// ---- the container window's end ----

// The container's splash and behaviour list end with its window: the first
// of them subclasses the window (on its own thread) to hear WM_DESTROY.
const char kCloseWatchProperty[] = "QORCONTROL::OLDWNDPROC";

// Declared ahead because the window procedure below calls it, while its body needs the splash
// helpers defined further down.
void ReleaseContainerExtras(const SharedHandle<QORBASECONTAINER>& container);

LRESULT CloseWatchProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The previous procedure is read before the message is handled, because WM_NCDESTROY removes the
  // property and the message must still be passed on at the end.
  const auto old = reinterpret_cast<WNDPROC>(GetPropA(hwnd, kCloseWatchProperty));
  if (msg == WM_DESTROY) {
    // WM_DESTROY reaches a window before its children are destroyed, so the splash cover can still
    // be found by its control id at this point.
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(hwnd);
    if (c.HasObject()) ReleaseContainerExtras(c);
  } else if (msg == WM_NCDESTROY) {
    RemovePropA(hwnd, kCloseWatchProperty);
    // The old procedure is put back only while this one is still the outermost. If something
    // subclassed the window later, writing here would cut that procedure out of the chain.
    if (old != nullptr && GetWindowLongPtrA(hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(CloseWatchProc)) {
      SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
    }
  }
  return old != nullptr ? CallWindowProcA(old, hwnd, msg, wParam, lParam) : DefWindowProcA(hwnd, msg, wParam, lParam);
}

void WatchContainerClose(HWND window) {
  // The property doubles as the "already watched" mark. Without this test a second call would
  // store CloseWatchProc as its own predecessor, and each message would then recurse without end.
  if (window == nullptr || !IsWindow(window) || GetPropA(window, kCloseWatchProperty) != nullptr) return;
  // A call from another thread installs nothing and leaves no mark, so a later call on the
  // window's own thread can still set up the watch.
  if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) return;
  const LONG_PTR old = GetWindowLongPtrA(window, GWLP_WNDPROC);
  if (old == 0) return;
  // The property must be in place before the procedure is swapped, since CloseWatchProc finds its
  // predecessor only through it.
  SetPropA(window, kCloseWatchProperty, reinterpret_cast<HANDLE>(old));
  SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CloseWatchProc));
}

// ---- one behaviour list of a container ----

// Adds the behaviour to the container's list, at its head or at its end; the
// list ends with the container's window.
void AddToList(BehaviorLists& lists, const SharedHandle<QORBASECONTAINER>& container,
               std::shared_ptr<CQORBehavior> behavior, bool atHead) {
  if (!container.HasObject() || !behavior) return;
  // The watch is set before the lock is taken, so no window calls are made while the behaviour
  // lock is held.
  WatchContainerClose(container->window);
  std::lock_guard<std::mutex> g(g_behaviorLock);
  // Indexing creates the list on the container's first behaviour. RemoveFromList and TakeList
  // erase the entry again, so an id in the map normally means a list with something in it.
  auto& list = lists[container->id];
  // Inserting at the head gives newest first: adding A and then B yields B, A. Inserting at the
  // end yields A, B.
  list.insert(atHead ? list.begin() : list.end(), std::move(behavior));
}

// Takes the behaviour out of the container's list; an emptied list goes.
void RemoveFromList(BehaviorLists& lists, const SharedHandle<QORBASECONTAINER>& container,
                    const CQORBehavior* behavior) {
  if (!container.HasObject()) return;
  std::shared_ptr<CQORBehavior> gone;  // released outside the lock
  // The guard is declared after `gone` and so is destroyed first. The last release of a behaviour
  // calls into COM objects, which could come back to these lists, and std::mutex cannot be locked
  // again by the same thread.
  std::lock_guard<std::mutex> g(g_behaviorLock);
  auto it = lists.find(container->id);
  if (it == lists.end()) return;
  auto& list = it->second;
  for (auto b = list.begin(); b != list.end(); ++b) {
    // Matched by address, and only the first match goes. A behaviour that was added twice must be
    // removed twice.
    if (b->get() == behavior) {
      gone = std::move(*b);
      list.erase(b);
      break;
    }
  }
  if (list.empty()) lists.erase(it);
}

// A copy of the container's list.
std::vector<std::shared_ptr<CQORBehavior>> CopyOfList(const BehaviorLists& lists,
                                                      const SharedHandle<QORBASECONTAINER>& container) {
  if (!container.HasObject()) return {};
  std::lock_guard<std::mutex> g(g_behaviorLock);
  auto it = lists.find(container->id);
  // The copy shares ownership, so the behaviours stay alive for the caller even if they leave the
  // list meanwhile. Changes to the copy do not reach the container.
  return it != lists.end() ? it->second : std::vector<std::shared_ptr<CQORBehavior>>{};
}

// Takes the container's whole list away; the caller holds the lock.
std::vector<std::shared_ptr<CQORBehavior>> TakeList(BehaviorLists& lists, DWORD containerId) {
  std::vector<std::shared_ptr<CQORBehavior>> taken;
  auto it = lists.find(containerId);
  if (it == lists.end()) return taken;
  // The behaviours are moved out, not released. The caller decides when they die and must let that
  // happen after the lock is gone.
  taken = std::move(it->second);
  lists.erase(it);
  return taken;
}

}  // namespace container_control

using namespace container_control;

IWebBrowser2* QORContainerWebBrowser(const SharedHandle<QORBASECONTAINER>& container) {
  // The renderer is tested separately because a usable container may have none, and its cookie is
  // needed for the lookup. The caller owns the returned reference.
  if (!QORBaseContainerIsUsable(container) || container->renderer == nullptr) return nullptr;
  // Any thread takes the browser from the global interface table.
  return static_cast<IWebBrowser2*>(GITGetWebBrowser(container->renderer->BrowserCookie()));
}

HRESULT QORContainerControlMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  // The construct notification carries no member call, so it only registers names and must be
  // handled before the DISPID is looked at.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    RegisterNames(object);
    return S_OK;
  }
  HRESULT hr = S_OK;
  const HWND caller = object->owner();
  switch (id) {
    case DISPID_QORHS_SHOWCONTAINER:
    case DISPID_QORHS_ENABLECONTAINER: {
      // The last two numbers are the least and most arguments accepted. A refused call returns its
      // HRESULT as it is, whereas a container that cannot be found is reported as S_OK with the
      // script value 2.
      if ((hr = QORHSCheckCall(flags, params, 1, 2)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> c = TargetContainer(QORHSArg(params, 1), caller);
      if (!c.HasObject()) {
        QORHSReturnInt(result, 2);
        return S_OK;
      }
      const bool on = RawFlag(QORHSArg(params, 0));
      if (id == DISPID_QORHS_SHOWCONTAINER) {
        // Show and hide act on the frame window of the container. The flags keep its position,
        // size, z-order and the active window as they are.
        SetWindowPosSafe(QORContainerFrameWindow(c->window),
                         SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE |
                             (on ? SWP_SHOWWINDOW : SWP_HIDEWINDOW),
                         nullptr, 0, 0, 0, 0);
      } else {
        EnableContainerWindow(QORContainerFrameWindow(c->window), on);
      }
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_GETCONTAINERRECT: {
      if ((hr = QORHSCheckCall(flags, params, 0, 1)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> c = TargetContainer(QORHSArg(params, 0), caller);
      RECT r{};
      if (!c.HasObject() || !GetWindowRect(QORContainerFrameWindow(c->window), &r)) {
        // Failure is also a list, with the code as its only element, so script can read element 0
        // in either case.
        ReturnList(result, {2});
        return S_OK;
      }
      // The rectangle is in screen coordinates and its far edges become sizes: left 100, top 50,
      // right 400, bottom 250 gives 0, 100, 50, 300, 200.
      ReturnList(result, {0, r.left, r.top, r.right - r.left, r.bottom - r.top});
      return S_OK;
    }
    case DISPID_QORHS_SETCONTAINERCURSOR: {
      if ((hr = QORHSCheckCall(flags, params, 1, 2)) != S_OK) return hr;
      const VARIANT* kind = QORHSArg(params, 0);
      QORHSReturnInt(result, SetContainerCursor(TargetContainer(QORHSArg(params, 1), caller),
                                                kind != nullptr ? VariantToInt(*kind) : 0));
      return S_OK;
    }
    case DISPID_QORHS_SETCONTAINEREVENTHANDLER: {
      if ((hr = QORHSCheckCall(flags, params, 1, 1)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> target = ContainerOf(QORHSArg(params, 0), caller);
      SharedHandle<QORBASECONTAINER> own = TargetContainer(nullptr, caller);
      if (!target.HasObject() || !own.HasObject()) {
        QORHSReturnInt(result, 2);
        return S_OK;
      }
      // The link is stored on the calling container and points at the window of the container
      // passed in, not the other way round. It is a plain window handle and keeps nothing alive.
      own->eventWindow = target->window;
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_REGISTERCONTAINERASBROWSER: {
      if ((hr = QORHSCheckCall(flags, params, 1, 1)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> c = ContainerOf(QORHSArg(params, 0), caller);
      LONG code = 2;
      // A container with WB_ALLOWSQOR is refused and the code stays 2, the same answer as for an
      // unknown container.
      if (c.HasObject() && (c->flags & WB_ALLOWSQOR) == 0) {
        code = SetBrowserFlag(c, true, true);
        // The state bit is set only after the control accepted the registration, so it never
        // claims one that failed. An atomic or leaves the other state bits alone.
        if (code == 0) c->state.fetch_or(QORIBC_REGISTEREDASBROWSER);
      }
      QORHSReturnInt(result, code);
      return S_OK;
    }
    case DISPID_QORHS_REGISTERCONTAINERASDROPTARGET: {
      if ((hr = QORHSCheckCall(flags, params, 1, 2)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> c = TargetContainer(QORHSArg(params, 1), caller);
      QORHSReturnInt(result, c.HasObject() ? SetBrowserFlag(c, false, RawFlag(QORHSArg(params, 0))) : 2);
      return S_OK;
    }
    case DISPID_QORHS_FORCEINTERFACEUPDATE: {
      if ((hr = QORHSCheckCall(flags, params, 0, 1)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> c = TargetContainer(QORHSArg(params, 0), caller);
      // Unlike the other members with an optional object, this one falls back to the calling
      // container even when an object was passed but names none.
      if (!c.HasObject()) c = TargetContainer(nullptr, caller);
      if (!c.HasObject()) {
        QORHSReturnInt(result, 2);
        return S_OK;
      }
      QORContainerForceInterfaceUpdate(c);
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_SHOWSPLASH:
    case DISPID_QORHS_ENABLEUSERINPUT: {
      if ((hr = QORHSCheckCall(flags, params, 2, 2)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> c = ContainerOf(QORHSArg(params, 0), caller);
      if (!c.HasObject()) {
        QORHSReturnInt(result, 2);
        return S_OK;
      }
      const bool on = BoolArg(QORHSArg(params, 1));
      if (id == DISPID_QORHS_SHOWSPLASH) {
        if (on) {
          ShowSplashWindow(c->window);
          // Showing the splash also arms the close watch, so the cover is taken down when the
          // container window is destroyed.
          WatchContainerClose(c->window);
        } else {
          RemoveSplash(c->window);
        }
      } else if (on) {
        // Input is refused while the property exists, so enabling means removing it. Repeating
        // either call has no further effect.
        RemovePropA(c->window, "QORDISABLEUSERINPUT");
      } else {
        SetPropA(c->window, "QORDISABLEUSERINPUT", reinterpret_cast<HANDLE>(1));
      }
      QORHSReturnInt(result, 0);
      return S_OK;
    }
    case DISPID_QORHS_ATTACHINPUT:
      if ((hr = QORHSCheckCall(flags, params, 2, 3)) != S_OK) return hr;
      QORHSReturnInt(result, AttachInput(object, params));
      return S_OK;
    case DISPID_QORHS_EXECSCRIPT:
      if ((hr = QORHSCheckCall(flags, params, 1, 2)) != S_OK) return hr;
      QORHSReturnInt(result, ExecScript(TargetContainer(QORHSArg(params, 1), caller), QORHSArg(params, 0)));
      return S_OK;
    case DISPID_QORHS_HIDEMENUS:
      if ((hr = QORHSCheckCall(flags, params, 0, 0)) != S_OK) return hr;
      HidePopupMenu(nullptr);
      QORHSReturnInt(result, 2);
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// ---- behaviours ----

CQORBehavior::CQORBehavior(IUnknown* behavior, IElementBehaviorSiteOM* site,
                           std::shared_ptr<QORBehaviorPaintSite> paintSite, HWND window)
    : behavior_(behavior), site_(site), paintSite_(std::move(paintSite)), window_(window) {
  // Both pointers may be null. Those that are set get their own reference here, matched by the
  // releases in the destructor, which is why the class forbids copying.
  if (behavior_ != nullptr) behavior_->AddRef();
  if (site_ != nullptr) site_->AddRef();
}

CQORBehavior::~CQORBehavior() {
  if (site_ != nullptr) site_->Release();
  if (behavior_ != nullptr) behavior_->Release();
}

void CQORBehavior::ReleaseDrawCache() {
  paintState_ = 0;
  drawCache_.clear();
  // clear() alone would keep the buffer's capacity, so the vector is also asked to give the memory
  // back.
  drawCache_.shrink_to_fit();
  fullRepaint_ = true;
}

void CQORBehavior::Invalidate() {
  // The paint site and the window are independent and either may be absent. The window is
  // invalidated without erasing its background.
  if (paintSite_) paintSite_->InvalidateRect(nullptr);
  if (window_ != nullptr) InvalidateRect(window_, nullptr, FALSE);
  if (paintSite_) {
    paintSite_->InvalidatePainterInfo();
    paintSite_->InvalidateElement();
  }
}

void QORContainerAddBehavior(const SharedHandle<QORBASECONTAINER>& container, std::shared_ptr<CQORBehavior> behavior) {
  AddToList(Behaviors(), container, std::move(behavior), false);
}

void QORContainerRemoveBehavior(const SharedHandle<QORBASECONTAINER>& container, const CQORBehavior* behavior) {
  RemoveFromList(Behaviors(), container, behavior);
}

std::vector<std::shared_ptr<CQORBehavior>> QORContainerBehaviors(const SharedHandle<QORBASECONTAINER>& container) {
  return CopyOfList(Behaviors(), container);
}

void QORContainerAddBackgroundBehavior(const SharedHandle<QORBASECONTAINER>& container,
                                       std::shared_ptr<CQORBehavior> behavior) {
  AddToList(BackgroundBehaviors(), container, std::move(behavior), true);
}

void QORContainerRemoveBackgroundBehavior(const SharedHandle<QORBASECONTAINER>& container,
                                          const CQORBehavior* behavior) {
  RemoveFromList(BackgroundBehaviors(), container, behavior);
}

std::vector<std::shared_ptr<CQORBehavior>> QORContainerBackgroundBehaviors(
    const SharedHandle<QORBASECONTAINER>& container) {
  return CopyOfList(BackgroundBehaviors(), container);
}

int QORContainerForceInterfaceUpdate(const SharedHandle<QORBASECONTAINER>& container) {
  // A copy of the list: the event handlers may add or remove behaviours.
  const auto behaviors = QORContainerBehaviors(container);
  for (const auto& b : behaviors) {
    VariantHolder* value = nullptr;
    // The event is synchronous, so the handler has finished before the drawing is dropped and the
    // new paint shows what it changed. Any value it returned belongs to this loop and is freed
    // unread.
    QORFireBehaviorEvent(b->Behavior(), b->Site(), u"QOROnInterfaceUpdate", QORBEHAVIOREVENT_SYNC, nullptr, nullptr,
                         &value);
    if (value != nullptr) VariantHolderFree(value);
    // The cached drawing goes before the invalidation, so that the paint that follows cannot reuse
    // it.
    b->ReleaseDrawCache();
    b->Invalidate();
  }
  // Counts the snapshot, so a behaviour that a handler removed during the loop is still included
  // and one that it added is not.
  return static_cast<int>(behaviors.size());
}

// ---- splash ----

HWND QORSplashWindow(const SharedHandle<QORBASECONTAINER>& container) {
  if (!container.HasObject() || container->window == nullptr) return nullptr;
  return GetDlgItem(container->window, kSplashCoverId);
}

namespace container_control {

// Removes the window's splash and waits, answering messages sent to this
// thread meanwhile, until the splash thread has destroyed its cover (at
// most kSplashJoinMs of real time).
constexpr auto kSplashJoinMs = std::chrono::milliseconds(5000);

void EndSplashOf(HWND window) {
  // The cover is looked up before the removal starts, because afterwards the lookup could fail
  // while the window is still being torn down.
  HWND cover = GetDlgItem(window, kSplashCoverId);
  RemoveSplash(window);
  if (cover == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + kSplashJoinMs;
  while (IsWindow(cover) && std::chrono::steady_clock::now() < deadline) {
    MSG m;
    // The peek delivers messages sent from other threads and leaves posted ones in the queue.
    // Without it, a splash thread that sends to this thread would block until the deadline.
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    Sleep(1);
  }
}

void ReleaseContainerExtras(const SharedHandle<QORBASECONTAINER>& container) {
  // The splash ends before the lock is taken: the wait can run message handlers on this thread,
  // and one that used the behaviour lists would otherwise deadlock.
  EndSplashOf(container->window);
  std::vector<std::shared_ptr<CQORBehavior>> gone, backgrounds;  // released outside the lock
  std::lock_guard<std::mutex> g(g_behaviorLock);
  gone = TakeList(Behaviors(), container->id);
  backgrounds = TakeList(BackgroundBehaviors(), container->id);
}

}  // namespace container_control

void QORContainerEndSplash(HWND window) {
  // A null or already destroyed window is ignored, so callers need not check whether the container
  // window still exists.
  if (window != nullptr && IsWindow(window)) container_control::EndSplashOf(window);
}
