// Events of HTML elements and of element behaviours, fired from native code
// (see apc.h). A behaviour event may be posted to the window of the
// behaviour's container as "CMSG_FIREBEHAVIOREVENT" and fired there.
#include "core/comptr.h"
#include "core/log.h"
#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "script/variant_bridge.h"
#include "ui/variant_handle.h"

#include <plat/behavior.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/user.h>

#include <string>
#include <vector>

namespace {

// The id of a member of an object; with ensure, an expando is made when the
// object can make one.
HRESULT MemberId(IDispatch* object, const WCHAR* name, bool ensure, DISPID* id) {
  *id = DISPID_UNKNOWN;
  BSTR b = SysAllocString(name);
  HRESULT hr = E_FAIL;
  IDispatchEx* ex = nullptr;
  if (SUCCEEDED(object->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) && ex != nullptr) {
    hr = ex->GetDispID(b, ensure ? fdexNameEnsure : 0, id);
    ex->Release();
  } else {
    LPOLESTR names[1] = {b};
    hr = object->GetIDsOfNames(IID_NULL, names, 1, 0x409, id);
  }
  SysFreeString(b);
  return hr;
}

HRESULT GetMember(IDispatch* object, const WCHAR* name, VARIANT* out) {
  VariantInit(out);
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = MemberId(object, name, false, &id);
  if (FAILED(hr)) return hr;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return object->Invoke(id, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr);
}

HRESULT PutMember(IDispatch* object, const WCHAR* name, const VARIANT& value) {
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = MemberId(object, name, true, &id);
  if (FAILED(hr)) return hr;
  VARIANT v;
  VariantInit(&v);
  VariantCopy(&v, const_cast<VARIANT*>(&value));
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p{&v, &put, 1, 1};
  hr = object->Invoke(id, IID_NULL, 0x409, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
  VariantClear(&v);
  return hr;
}

// Calls a method with the arguments in script order.
HRESULT CallMember(IDispatch* object, const WCHAR* name, std::vector<VARIANT> args, VARIANT* out) {
  VariantInit(out);
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = MemberId(object, name, false, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  return object->Invoke(id, IID_NULL, 0x409, DISPATCH_METHOD, &p, out, nullptr, nullptr);
}

VARIANT Text(const WCHAR* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

VARIANT Object(IDispatch* object) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = object;
  return v;
}

// A value given by reference, as the attribute value of an event object.
bool HasValue(const VARIANT* value) { return value != nullptr && value->vt != VT_EMPTY; }

HWND WindowOf(IUnknown* object) {
  if (object == nullptr) return nullptr;
  IOleWindow* window = nullptr;
  if (FAILED(object->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&window))) || window == nullptr) {
    return nullptr;
  }
  HWND hwnd = nullptr;
  if (FAILED(window->GetWindow(&hwnd))) hwnd = nullptr;
  window->Release();
  return hwnd;
}

// The window of a behaviour's container: the window of its element's
// document, which the site answers; a site without one leaves it to a
// behaviour that answers a window of its own.
HWND BehaviorWindow(IUnknown* behavior, IElementBehaviorSiteOM* site) {
  HWND window = WindowOf(site);
  return window != nullptr ? window : WindowOf(behavior);
}

// A posted behaviour event; the receiving thread owns it.
struct BehaviorEventRecord {
  std::u16string event;
  IUnknown* behavior = nullptr;           // one reference
  std::u16string attribute;               // empty when none was given
  VariantHolder* value = nullptr;         // null when no value was given
  VariantHolder** valueOut = nullptr;     // always null when posted
  BOOL result = FALSE;
  // One reference. The site lives on its element's thread, the window's
  // thread that receives the record, so it is held directly: the posting
  // thread may end its apartment before the record arrives.
  IElementBehaviorSiteOM* site = nullptr;
  DWORD flags = 0;
};

void FreeBehaviorEventRecord(BehaviorEventRecord* record) {
  if (record == nullptr) return;
  if (record->site != nullptr) record->site->Release();
  if (record->behavior != nullptr) record->behavior->Release();
  VariantHolderFree(record->value);
  delete record;
}

}  // namespace

VARIANT_BOOL QORFireElementEvent(IDispatch* element, const WCHAR* event, const WCHAR* attribute, VARIANT* value,
                                 VARIANT* result) {
  VARIANT answer;
  VariantInit(&answer);
  VariantSetUInt(&answer, 0);
  VARIANT_BOOL fired = VARIANT_FALSE;
  const bool withAttribute = attribute != nullptr && *attribute != 0 && value != nullptr;
  VARIANT document;
  VARIANT eventObject;
  VariantInit(&document);
  VariantInit(&eventObject);
  if (element != nullptr && event != nullptr && SUCCEEDED(GetMember(element, u"document", &document)) &&
      document.vt == VT_DISPATCH && document.pdispVal != nullptr &&
      SUCCEEDED(CallMember(document.pdispVal, u"createEventObject", {}, &eventObject)) &&
      eventObject.vt == VT_DISPATCH && eventObject.pdispVal != nullptr) {
    IDispatch* ev = eventObject.pdispVal;
    if (withAttribute) PutMember(ev, attribute, *value);
    VARIANT name = Text(event);
    VARIANT self = Object(ev);
    VARIANT answered;
    const HRESULT hr = CallMember(element, u"fireEvent", {name, self}, &answered);
    VariantClear(&name);
    if (SUCCEEDED(hr) && answered.vt == VT_BOOL && answered.boolVal != VARIANT_FALSE) {
      fired = VARIANT_TRUE;
      VARIANT returned;
      if (SUCCEEDED(GetMember(ev, u"returnValue", &returned))) {
        VariantClear(&answer);
        answer = returned;
      }
    }
    VariantClear(&answered);
    // A handler answers a value by setting this attribute of the event object.
    if (withAttribute) {
      VARIANT returned;
      if (SUCCEEDED(GetMember(ev, u"QORReturnValue", &returned))) {
        VariantClear(&answer);
        answer = returned;
      }
    }
  }
  VariantClear(&eventObject);
  VariantClear(&document);
  if (value != nullptr) {
    VariantClear(value);
    VariantInit(value);
  }
  if (result != nullptr) {
    VariantClear(result);
    VariantInit(result);
    VariantCopy(result, &answer);
  }
  VariantClear(&answer);
  return fired;
}

BOOL QORFireBehaviorEvent(IUnknown* behavior, IElementBehaviorSiteOM* site, const WCHAR* event, DWORD flags,
                          const WCHAR* attribute, VARIANT* value, VariantHolder** valueOut) {
  if (site == nullptr || event == nullptr) return FALSE;
  if (flags & QORBEHAVIOREVENT_ASYNC) {
    HWND window = BehaviorWindow(behavior, site);
    if (window == nullptr || !IsWindow(window)) return FALSE;
    auto* record = new BehaviorEventRecord;
    record->event = event;
    record->behavior = behavior;
    if (behavior != nullptr) behavior->AddRef();
    if (attribute != nullptr) record->attribute = attribute;
    if (value != nullptr) record->value = VariantDupHeap(*value);
    record->site = site;
    site->AddRef();
    record->flags = flags;
    if (!PostMessageA(window, QORFireBehaviorEventMessage(), 0, reinterpret_cast<LPARAM>(record))) {
      // Nothing was posted: the caller learns that the event was not fired.
      FreeBehaviorEventRecord(record);
      return FALSE;
    }
    return TRUE;
  }
  VARIANT holder;
  VariantInit(&holder);
  VariantSetUInt(&holder, QORAPC_TRUE);
  BOOL ok = FALSE;
  IDispatch* ev = nullptr;
  if (SUCCEEDED(site->CreateEventObject(&ev)) && ev != nullptr && attribute != nullptr && *attribute != 0 &&
      HasValue(value)) {
    PutMember(ev, attribute, *value);
  }
  LONG cookie = 0;
  if (SUCCEEDED(site->GetEventCookie(event, &cookie))) {
    // The behaviour registered the event: the page's handlers of the element run.
    ok = SUCCEEDED(site->FireEvent(cookie, ev));
    VARIANT returned;
    if (ok && ev != nullptr && SUCCEEDED(GetMember(ev, u"returnValue", &returned))) {
      VariantClear(&holder);
      holder = returned;
    }
  } else {
    // Not registered: a method of that name on the element is called.
    IElementBehaviorSite* plain = nullptr;
    IHTMLElement* element = nullptr;
    if (SUCCEEDED(site->QueryInterface(IID_IElementBehaviorSite, reinterpret_cast<void**>(&plain))) &&
        plain != nullptr) {
      if (FAILED(plain->GetElement(&element))) element = nullptr;
      plain->Release();
    }
    IDispatchEx* ex = nullptr;
    if (element != nullptr &&
        SUCCEEDED(element->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) && ex != nullptr) {
      BSTR name = SysAllocString(event);
      DISPID id = DISPID_UNKNOWN;
      if (ex->GetDispID(name, fdexNameCaseSensitive, &id) == S_OK) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT ignored;
        VariantInit(&ignored);
        ok = SUCCEEDED(ex->InvokeEx(id, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &ignored, nullptr, nullptr));
        VariantClear(&ignored);
      }
      SysFreeString(name);
      ex->Release();
    }
    if (element != nullptr) element->Release();
  }
  if (ev != nullptr) ev->Release();
  if (ok && valueOut != nullptr) *valueOut = VariantDupHeap(holder);
  VariantClear(&holder);
  return ok;
}

void QORReceiveBehaviorEvent(HWND, LPARAM lParam) {
  auto* record = reinterpret_cast<BehaviorEventRecord*>(lParam);
  if (record == nullptr) return;
  IElementBehaviorSiteOM* site = record->site;
  if (site != nullptr) {
    site->AddRef();
    VARIANT value;
    VariantCopyFromHandle(&value, record->value);
    record->result = QORFireBehaviorEvent(record->behavior, site, record->event.c_str(), QORBEHAVIOREVENT_SYNC,
                                          record->attribute.empty() ? nullptr : record->attribute.c_str(), &value,
                                          nullptr);
    VariantClear(&value);
    site->Release();
  }
  FreeBehaviorEventRecord(record);
}

void QORDiscardBehaviorEvents(HWND window) {
  MSG m;
  const UINT msg = QORFireBehaviorEventMessage();
  while (PeekMessageA(&m, window, msg, msg, PM_REMOVE)) {
    FreeBehaviorEventRecord(reinterpret_cast<BehaviorEventRecord*>(m.lParam));
  }
}
