// The container group's finders: the caller's, the top, main and parent
// containers, the enumerations, the check that an object still has a
// container, the thread object of a container's window, and containers
// made inside another container's document.
#include "htmlhost/members/qorhs_window_group.h"

#include "htmlhost/browser_container.h"
#include "htmlhost/members/member_helpers.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "core/variant.h"
#include "core/helpers.h"
#include "ui/gdi_records.h"
#include "ui/window_helpers.h"

#include <plat/heap.h>
#include <plat/stdctl.h>
#include <plat/user.h>

#include <string>

namespace {

// QORHSRegisterContainerFinders ties script names to these ids and QORHSInvokeContainerFinders
// switches on them, so a new member needs an entry in both. Most cases resolve a container,
// starting from the calling object's window or an object argument, and hand it to Found, which
// builds the answer. A lookup that finds nothing therefore ends as an ordinary [2] result, while a
// wrong argument count or call kind is returned as an HRESULT.
constexpr DISPID DISPID_QORHS_GETCONTAINER = 15001;
constexpr DISPID DISPID_QORHS_GETTOPCONTAINER = 15002;
constexpr DISPID DISPID_QORHS_GETPARENTCONTAINER = 15003;
constexpr DISPID DISPID_QORHS_VALIDATECONTAINER = 15004;
constexpr DISPID DISPID_QORHS_ENUMTOPLEVELCONTAINERS = 15018;
constexpr DISPID DISPID_QORHS_ENUMCONTAINERS = 15019;
constexpr DISPID DISPID_QORHS_GETMAINCONTAINER = 20012;
constexpr DISPID DISPID_QORHS_GETTHREAD = 1045;
constexpr DISPID DISPID_QORHS_CREATEDETACHEDCONTAINER = 1046;

// The list is simply dropped when the caller asked for no result.
void Finish(VARIANT* result, JSARRAY* list) {
  if (result != nullptr) QORArgListToVariant(result, list);
}

// Answers [2], the failure form shared by the finders that otherwise return an object.
void Failed(VARIANT* result) {
  JSARRAY list;
  QORArgListAddUInt(&list, 2, QORARG_END);
  Finish(result, &list);
}

// Answers [0, container object]. An empty handle is a valid input and gives [2], so callers can
// pass on a failed lookup without testing it first.
void Found(VARIANT* result, const SharedHandle<QORBASECONTAINER>& c) {
  if (!QORBaseContainerIsUsable(c)) {
    Failed(result);
    return;
  }
  JSARRAY list;
  QORArgListAddUInt(&list, 0, QORARG_END);
  ReturnContainerObject(c, &list);
  Finish(result, &list);
}

// The container an optional object argument names; without one the caller's.
// An object that has no container gives an empty handle.
SharedHandle<QORBASECONTAINER> ArgumentContainer(DISPPARAMS* params, HWND caller) {
  // Only a missing argument selects the caller's container. An argument without a container stays
  // empty, so QORGetTopContainer and QORGetParentContainer answer [2] for it and do not silently
  // use the caller's.
  if (QORHSArgCount(params) == 0) return GetBaseContainer(FindBaseContainerWindow(caller));
  return QORScriptObjectContainer(QORHSArg(params, 0), caller);
}

HRESULT GetThreadObject(DISPPARAMS* params, HWND caller, VARIANT* result) {
  SharedHandle<QORBASECONTAINER> c = ArgumentContainer(params, caller);
  // Unlike the top and parent finders, this one falls back to the caller's container even when an
  // argument was given but has no usable container.
  if (!QORBaseContainerIsUsable(c)) c = GetBaseContainer(FindBaseContainerWindow(caller));
  HWND top = QORBaseContainerIsUsable(c) ? GetTopLevelWindow(c->window) : nullptr;
  // The window property is an untyped pointer, so it must have been stored as an IDispatch
  // pointer; the cast cannot adjust a pointer to another base.
  auto* thread = top != nullptr ? static_cast<IDispatch*>(GetOwnWindowProp(top, "QORTHREADOBJECT")) : nullptr;
  if (thread == nullptr) {
    Failed(result);
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddUInt(&list, 0, QORARG_END);
  // No reference was taken on the thread object here, so none is released, unlike an object this
  // code creates itself.
  QORArgListAddDispatch(&list, thread, QORARG_END);
  Finish(result, &list);
  return S_OK;
}

// A plain child STATIC control of the parent, as large as its client area,
// left to its own painting ("PAINTING::DEFAULT") as every host control.
HWND CreateStaticControl(HWND parent) {
  // The STATIC class has to be registered before CreateWindowExA can create a window of it.
  plat::RegisterStandardControlClasses();
  // A client rectangle starts at 0,0, so an 800 by 600 client area gives a child of that size at
  // the origin. If the call fails, the zeroed rectangle gives an empty control.
  RECT area{0, 0, 0, 0};
  GetClientRect(parent, &area);
  HWND host = CreateWindowExA(0, WC_STATICA, "", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, 0,
                              area.right - area.left, area.bottom - area.top, parent, nullptr, GetOwnModuleHandle(),
                              nullptr);
  // The value 1 only makes the property non-null; it is not a real handle.
  if (host != nullptr) SetPropA(host, "PAINTING::DEFAULT", reinterpret_cast<HANDLE>(1));
  return host;
}

// (parent, page, arguments, options, relation, name, title, key): a
// container in a STATIC child of the parent container's document window.
HRESULT CreateDetachedContainer(DISPPARAMS* params, HWND caller, VARIANT* result) {
  // The caller's container is kept apart from the parent, as AttachContainerWindow takes both.
  // They are the same when the first argument names no usable container.
  SharedHandle<QORBASECONTAINER> own = GetBaseContainer(FindBaseContainerWindow(caller));
  SharedHandle<QORBASECONTAINER> parent = QORScriptObjectContainer(QORHSArg(params, 0), caller);
  if (!QORBaseContainerIsUsable(parent)) parent = own;
  const std::string page = qor_member::Text(QORHSArg(params, 1));
  // Passed on as the script's own value and not turned into text like its neighbours. The pointer
  // refers to the call's parameters, so it is good only during this call.
  const VARIANT* arguments = QORHSArg(params, 2);
  const std::string optionText = qor_member::Text(QORHSArg(params, 3));
  const std::string relationText = qor_member::Text(QORHSArg(params, 4));
  const std::string name = qor_member::Text(QORHSArg(params, 5));
  const std::string title = qor_member::Text(QORHSArg(params, 6));
  const std::string key = qor_member::Text(QORHSArg(params, 7));
  // Empty text means no flags and skips the parser; the relation is treated the same way.
  const DWORD options = optionText.empty() ? 0 : ParseContainerOptionFlags(optionText.c_str());
  const DWORD relation = relationText.empty() ? 0 : ParseContainerRelationFlags(relationText.c_str());
  // The new container goes inside the parent's document window, found by its class name. A parent
  // without such a window gives no host, and the call answers [2].
  HWND document = QORBaseContainerIsUsable(parent) ? FindDescendantOfClass(parent->window, "Internet Explorer_Server")
                                                   : nullptr;
  HWND host = document != nullptr ? CreateStaticControl(document) : nullptr;
  SharedHandle<QORBASECONTAINER> made;
  if (host != nullptr) {
    // The top bit of the options is passed separately, and the full value follows near the end.
    // Options of 0x80000003 give 0x80000000 here and 0x80000003 there.
    made = AttachContainerWindow(host, own, parent, options & 0x80000000u, name.c_str(), page.c_str(), arguments,
                                 title.c_str(), key.c_str(), options, relation);
    // A window no container took is not left behind in the document.
    if (!made.HasObject()) DestroyWindow(host);
  }
  // Made is still empty if the parent, the document window, the control or the container could not
  // be had, so all of these reach script as the same [2].
  Found(result, made);
  return S_OK;
}

}  // namespace

void QORHSRegisterContainerFinders(CQORDispatchEx* object) {
  CQORDispatchEx::RegisterMember(u"QORGetContainer", object, DISPID_QORHS_GETCONTAINER, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORGetTopContainer", object, DISPID_QORHS_GETTOPCONTAINER, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORGetMainContainer", object, DISPID_QORHS_GETMAINCONTAINER, QORMEMBER_METHOD);
  // A second name for the main container: it shares the id of QORGetMainContainer, so both run the
  // same case.
  CQORDispatchEx::RegisterMember(u"QORGetBaseContainer", object, DISPID_QORHS_GETMAINCONTAINER, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORGetParentContainer", object, DISPID_QORHS_GETPARENTCONTAINER,
                                 QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORValidateContainer", object, DISPID_QORHS_VALIDATECONTAINER, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QOREnumTopLevelContainers", object, DISPID_QORHS_ENUMTOPLEVELCONTAINERS,
                                 QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QOREnumContainers", object, DISPID_QORHS_ENUMCONTAINERS, QORMEMBER_METHOD);
  // The one member registered as a property; its case accepts a method call as well.
  CQORDispatchEx::RegisterMember(u"QORGetThread", object, DISPID_QORHS_GETTHREAD, QORMEMBER_PROPERTY);
  CQORDispatchEx::RegisterMember(u"QORCreateDetachedContainer", object, DISPID_QORHS_CREATEDETACHEDCONTAINER,
                                 QORMEMBER_METHOD);
}

HRESULT QORHSInvokeContainerFinders(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                    VARIANT* result) {
  // The window of the object that script called through is the starting point for finding the
  // caller's container.
  HWND caller = object->owner();
  HRESULT hr = S_OK;
  switch (id) {
    case DISPID_QORHS_GETCONTAINER:
      if ((hr = QORHSCheckCall(flags, params, 0, 0)) != S_OK) return hr;
      Found(result, GetBaseContainer(FindBaseContainerWindow(caller)));
      return S_OK;
    case DISPID_QORHS_GETTOPCONTAINER: {
      if ((hr = QORHSCheckCall(flags, params, 0, 1)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> c = ArgumentContainer(params, caller);
      // The search upwards starts at the resolved container's window, which may be read only after
      // the usability test.
      Found(result, QORBaseContainerIsUsable(c) ? GetBaseContainer(FindTopContainerWindow(c->window))
                                                : SharedHandle<QORBASECONTAINER>());
      return S_OK;
    }
    case DISPID_QORHS_GETMAINCONTAINER:
      if ((hr = QORHSCheckCall(flags, params, 0, 0)) != S_OK) return hr;
      // Does not depend on the caller: each window gets the same main container.
      Found(result, GetBaseContainer(QORIBCMainContainerWindow()));
      return S_OK;
    case DISPID_QORHS_GETPARENTCONTAINER: {
      if ((hr = QORHSCheckCall(flags, params, 0, 1)) != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> c = ArgumentContainer(params, caller);
      // A container with no container around it leaves parent null, which gives [2] and not the
      // container itself.
      HWND parent = QORBaseContainerIsUsable(c) ? GetBaseContainerOfWindow(c->window) : nullptr;
      Found(result, parent != nullptr ? GetBaseContainer(parent) : SharedHandle<QORBASECONTAINER>());
      return S_OK;
    }
    case DISPID_QORHS_VALIDATECONTAINER:
      if ((hr = QORHSCheckCall(flags, params, 1, 1)) != S_OK) return hr;
      // Answers just a code, 0 or 2, with no object. The caller's container is not used as a
      // fallback, since that would hide that the argument has lost its own.
      QORHSReturnInt(result, QORBaseContainerIsUsable(QORScriptObjectContainer(QORHSArg(params, 0), caller)) ? 0 : 2);
      return S_OK;
    case DISPID_QORHS_ENUMTOPLEVELCONTAINERS:
    case DISPID_QORHS_ENUMCONTAINERS: {
      if ((hr = QORHSCheckCall(flags, params, 0, 0)) != S_OK) return hr;
      JSARRAY list;
      // The success code comes first even when no window follows, so an empty enumeration answers
      // [0].
      QORArgListAddUInt(&list, 0, QORARG_END);
      for (HWND w : QORContainerWindowList()) {
        if (id == DISPID_QORHS_ENUMTOPLEVELCONTAINERS) {
          // Top-level: the container fills a top-level window, or is one.
          HWND frame = QORContainerFrameWindow(w);
          // A frame that is not its own top-level window is nested in another window and is
          // skipped. QOREnumContainers does not apply this filter and lists nested containers too.
          if (GetTopLevelWindow(frame) != frame) continue;
        }
        ReturnContainerObject(GetBaseContainer(w), &list);
      }
      Finish(result, &list);
      return S_OK;
    }
    case DISPID_QORHS_GETTHREAD:
      // Answered for a call and for a property read alike.
      if ((flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0) return DISP_E_MEMBERNOTFOUND;
      if (QORHSArgCount(params) > 1) return DISP_E_BADPARAMCOUNT;
      return GetThreadObject(params, caller, result);
    case DISPID_QORHS_CREATEDETACHEDCONTAINER:
      // Answered for any call kind, with exactly eight arguments.
      if (QORHSArgCount(params) != 8) return DISP_E_BADPARAMCOUNT;
      return CreateDetachedContainer(params, caller, result);
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}
