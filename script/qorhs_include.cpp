// The include group of the QORHS object (see qorhs_include.h).
#include "script/qorhs_include.h"

#include "core/handle.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "script/injection.h"
#include "script/qorhs.h"
#include "script/return_data.h"

#include <plat/heap.h>
#include <plat/webbrowser.h>

#include <string>

namespace {

// Answers three script calls on one dispatch object: inserting a script file into the page,
// reading a handle object, and naming the kind of an object. QORHSInvokeIncludeGroup registers the
// names while the object is being constructed; later calls pass its id and container checks and
// reach one handler. Each handler lets QORHSCheckCall judge flags and argument count first, and
// that HRESULT goes back unchanged. After that a handler answers S_OK and reports failure in the
// result value. ObjectOf and ElementOf return counted references that their caller must release.
constexpr LONG kInserted = 0;
constexpr LONG kFailed = 2;

// The object a script value holds (one reference), by reference or not; null for other values.
IUnknown* ObjectOf(const VARIANT* value) {
  // The depth limit ends the walk for a variant that refers to itself; after 64 steps the type is
  // still by-reference VARIANT, so the switch yields null.
  for (int depth = 0; value != nullptr && value->vt == (VT_BYREF | VT_VARIANT) && depth < 64; ++depth)
    value = value->pvarVal;
  if (value == nullptr) return nullptr;
  IUnknown* object = nullptr;
  switch (value->vt) {
    case VT_DISPATCH:
    case VT_UNKNOWN: object = value->punkVal; break;
    case VT_BYREF | VT_DISPATCH: object = value->ppdispVal != nullptr ? *value->ppdispVal : nullptr; break;
    case VT_BYREF | VT_UNKNOWN: object = value->ppunkVal != nullptr ? *value->ppunkVal : nullptr; break;
    default: break;
  }
  // The variant keeps its own reference, so the returned pointer outlives a change to the variant.
  if (object != nullptr) object->AddRef();
  return object;
}

// The page element a script value holds (one reference), or null.
IDispatch* ElementOf(const VARIANT* value) {
  IUnknown* object = ObjectOf(value);
  if (object == nullptr) return nullptr;
  IHTMLElement* element = nullptr;
  if (FAILED(object->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(&element)))) element = nullptr;
  // The element holds a reference of its own from QueryInterface, so dropping this one leaves it
  // alive.
  object->Release();
  return element;
}

// A text argument: a BSTR as it is, anything else through the ANSI conversion.
std::u16string TextOf(const VARIANT* value) {
  if (value == nullptr) return {};
  const VARIANT* v = value;
  // One level of reference is unwrapped here, where ObjectOf follows a whole chain.
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
  // The length comes from the BSTR itself, so embedded NULs are copied too; a null BSTR counts as
  // empty text.
  if (v->vt == VT_BSTR) return v->bstrVal != nullptr ? std::u16string(v->bstrVal, SysStringLen(v->bstrVal)) : u"";
  char* ansi = VariantToAnsi(*v, 0);
  if (ansi == nullptr) return {};
  WCHAR* wide = AnsiToWide(ansi, 0);
  HeapFree(GetProcessHeap(), 0, ansi);
  std::u16string out = wide != nullptr ? wide : u"";
  if (wide != nullptr) HeapFree(GetProcessHeap(), 0, wide);
  return out;
}

HRESULT Include(WORD flags, DISPPARAMS* params, VARIANT* result) {
  const HRESULT hr = QORHSCheckCall(flags, params, 4, 4);
  if (hr != S_OK) return hr;
  LONG code = kFailed;
  if (IDispatch* element = ElementOf(QORHSArg(params, 3))) {
    const std::u16string address = TextOf(QORHSArg(params, 0));
    const std::u16string language = TextOf(QORHSArg(params, 1));
    const VARIANT* options = QORHSArg(params, 2);
    // Bits above the low 16 are ignored: 0x10000 gives FALSE, 0x10001 gives TRUE.
    const BOOL defer = options != nullptr && (VariantToInt(*options) & 0xFFFF) != 0 ? TRUE : FALSE;
    // An empty address leaves the code at kFailed without touching the page.
    if (!address.empty() &&
        QORInjectDocumentScript(element, address.c_str(), language.c_str(), defer, nullptr) == 1) {
      code = kInserted;
    }
    element->Release();
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

HRESULT GetIdInfo(WORD flags, DISPPARAMS* params, VARIANT* result) {
  const HRESULT hr = QORHSCheckCall(flags, params, 1, 1);
  if (hr != S_OK) return hr;
  JSARRAY list;
  SharedHandle<QORHANDLE> handle;
  if (const VARIANT* arg = QORHSArg(params, 0)) QORHandleFromVariant(&handle, *arg);
  QORHANDLE* record = handle.HasObject() ? handle.get() : nullptr;
  // A record of kind 0 is answered like a missing one, with the single element kFailed.
  if (record != nullptr && record->kind != 0) {
    // Another container's thread may replace the texts meanwhile: copies.
    std::string name, text;
    QORHandleReadTexts(record, &name, &text);
    QORArgListAddInt(&list, 0, QORARG_END);
    QORArgListAddUInt(&list, static_cast<ULONG>(record->kind), QORARG_END);
    QORArgListAddString(&list, name.c_str());
    QORArgListAddString(&list, text.c_str());
  } else {
    QORArgListAddInt(&list, kFailed, QORARG_END);
  }
  if (result != nullptr) QORArgListToVariant(result, &list);
  return S_OK;
}

HRESULT GetObjectType(WORD flags, DISPPARAMS* params, VARIANT* result) {
  const HRESULT hr = QORHSCheckCall(flags, params, 1, 1);
  if (hr != S_OK) return hr;
  const char* type = "UNKNOWN";
  const VARIANT* arg = QORHSArg(params, 0);
  // The element test comes first; ElementOf has dropped its references when it answers null, so
  // ObjectOf takes a fresh one.
  if (IDispatch* element = ElementOf(arg)) {
    type = "DHTML";
    element->Release();
  } else if (IUnknown* object = ObjectOf(arg)) {
    if (CQORDispatchEx* own = QueryQORDispatchEx(object)) {
      type = "QOR";
      own->Release();
    }
    object->Release();
  }
  if (result != nullptr) VariantFromString(type, result);
  return S_OK;
}

}  // namespace

HRESULT QORHSInvokeIncludeGroup(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                                VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  // Early returns below then leave an empty variant. VariantInit does not free earlier content.
  if (result != nullptr) VariantInit(result);
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    CQORDispatchEx::RegisterMember(u"QORInclude", object, DISPID_QORHS_INCLUDE, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORGetIdInfo", object, DISPID_QORHS_GETIDINFO, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORGetObjectType", object, DISPID_QORHS_GETOBJECTTYPE, QORMEMBER_METHOD);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (id != DISPID_QORHS_INCLUDE && id != DISPID_QORHS_GETIDINFO && id != DISPID_QORHS_GETOBJECTTYPE)
    return DISP_E_MEMBERNOTFOUND;
  // A container that may not use the API gets the same answer as an unknown id.
  if (!QORHSContainerUsable(object->owner())) return DISP_E_MEMBERNOTFOUND;
  switch (id) {
    case DISPID_QORHS_INCLUDE: return Include(flags, params, result);
    case DISPID_QORHS_GETIDINFO: return GetIdInfo(flags, params, result);
    // The id filter above leaves just GETOBJECTTYPE for this branch; a new id needs both the
    // filter and a case.
    default: return GetObjectType(flags, params, result);
  }
}
