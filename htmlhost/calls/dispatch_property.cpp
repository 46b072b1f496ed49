/*
 * Wraps late-bound access to script objects: a name is first turned into a DISPID, and that id is
 * then invoked as a property get, a property put or a method call. One group of helpers passes
 * locale 0 and the other locale 1033, but both follow the same two steps and report a failed
 * lookup without invoking. Around them stand small makers of VARIANTs for arguments and readers
 * that classify, unwrap or print a value that came back. VARIANTs passed in as arguments stay the
 * caller's, whereas those made or filled here are the caller's to clear.
 */
#include "htmlhost/calls/dispatch_property.h"

#include "script/dispatch.h"

#include <plat/webbrowser.h>

#include <cstdio>

bool GetDispatchProperty(IDispatch* object, const char16_t* name, VARIANT* value) {
  // Comes before the object test so that even a null object leaves a value that can be cleared;
  // the value pointer itself must not be null.
  VariantInit(value);
  if (object == nullptr) return false;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr));
}

LONG GetDispatchLong(IDispatch* object, const char16_t* name, LONG fallback) {
  VARIANT v;
  LONG value = fallback;
  // Empty is ruled out before the conversion because VT_EMPTY would convert to 0 and hide the
  // fallback. With a fallback of 7, an empty property gives 7 and the text "12" gives 12.
  if (GetDispatchProperty(object, name, &v) && v.vt != VT_EMPTY && v.vt != VT_NULL) {
    VARIANT n;
    VariantInit(&n);
    if (SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4))) value = n.lVal;
    VariantClear(&n);
  }
  // Valid after a failed read too, since GetDispatchProperty initialises the value first.
  VariantClear(&v);
  return value;
}

bool PutDispatchProperty(IDispatch* object, const char16_t* name, VARIANT value) {
  if (object == nullptr) return false;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  // Automation expects the new value of a put as a named argument with this id; without it many
  // objects refuse the call.
  DISPID put = DISPID_PROPERTYPUT;
  // The by-value parameter is a shallow copy, so a string or object in it still belongs to the
  // caller and is not cleared here.
  DISPPARAMS p{&value, &put, 1, 1};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr));
}

// The object must not be null. A failed lookup returns its HRESULT with the result, if one was
// asked for, already initialised.
HRESULT CallDispatchMethod(IDispatch* object, const char16_t* name, std::vector<VARIANT> args, VARIANT* result) {
  if (result != nullptr) VariantInit(result);
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  // DISPPARAMS holds arguments last first, so (a, b, c) is passed as c, b, a. The copies are
  // shallow and therefore not cleared.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  return object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

VARIANT TextVariant(const char16_t* text) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

VARIANT LongVariant(LONG value) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT BoolVariant(bool value) {
  VARIANT v;
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so a plain bool must not be stored directly.
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

IDispatch* TakeVariantDispatch(VARIANT* value) {
  IDispatch* d = nullptr;
  // Only a plain VT_DISPATCH is taken; a VT_UNKNOWN or by-reference value gives null and is
  // cleared all the same.
  if (value->vt == VT_DISPATCH && value->pdispVal != nullptr) {
    d = value->pdispVal;
    // Must precede the VariantClear below, which releases the reference the VARIANT held and could
    // otherwise destroy the object.
    d->AddRef();
  }
  VariantClear(value);
  return d;
}

HRESULT InvokeExEnglish(IDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, IServiceProvider* caller) {
  if (object == nullptr) return E_POINTER;
  return object->InvokeEx(id, 1033, flags, params, result, exception, caller);
}

namespace {

// The member's DISPID by name with locale 1033.
bool EnglishDispId(IDispatch* object, const WCHAR* name, DISPID* id) {
  if (object == nullptr || name == nullptr) return false;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  return SUCCEEDED(object->GetIDsOfNames(IID_NULL, names, 1, 1033, id));
}

}  // namespace

LONG SetDispatchPropertyByName(IDispatch* object, const WCHAR* name, VARIANT* value) {
  DISPID id = DISPID_UNKNOWN;
  if (value == nullptr || !EnglishDispId(object, name, &id)) return 0;
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p{value, &named, 1, 1};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 1033, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr)) ? 1 : 0;
}

LONG GetDispatchPropertyByName(IDispatch* object, const WCHAR* name, VARIANT* value) {
  if (value == nullptr) return 0;
  // Done before the lookup, so the caller can clear the value even when the name is unknown.
  VariantInit(value);
  DISPID id = DISPID_UNKNOWN;
  if (!EnglishDispId(object, name, &id)) return 0;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 1033, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr)) ? 1 : 0;
}

int ClassifyScriptObject(const VARIANT& value) {
  IUnknown* object = nullptr;
  if (value.vt == VT_DISPATCH) object = value.pdispVal;
  if (value.vt == VT_UNKNOWN) object = value.punkVal;
  // Numbers, strings, by-reference values and null objects all end here as 0.
  if (object == nullptr) return 0;
  try {
    void* p = nullptr;
    // Asked first, so an object that answers both interfaces counts as an element. Each pointer
    // gained is only proof of the interface and is released at once.
    if (SUCCEEDED(object->QueryInterface(IID_IHTMLElement, &p)) && p != nullptr) {
      static_cast<IUnknown*>(p)->Release();
      return 1;
    }
    p = nullptr;
    if (SUCCEEDED(object->QueryInterface(QORDispatchExClassId(), &p)) && p != nullptr) {
      static_cast<IUnknown*>(p)->Release();
      return 2;
    }
  } catch (...) {
    return 0;
  }
  return 0;
}

WCHAR* VariantToWideTextBuffer(WCHAR* buffer, const VARIANT& value) {
  if (buffer == nullptr) return buffer;
  // Signed values pass through the unsigned type of their own width, which keeps the digits to
  // that width: a VT_I2 of -1 prints as ffff and a VT_I4 of -1 as ffffffff.
  unsigned long long number = 0;
  switch (value.vt) {
    case VT_BSTR: {
      // A null BSTR gives an empty text. Copying ends at the first zero or after 512 characters,
      // which puts the terminator at index 512 at the latest.
      std::size_t n = 0;
      if (value.bstrVal != nullptr)
        while (n < 512 && value.bstrVal[n] != 0) ++n;
      for (std::size_t i = 0; i < n; ++i) buffer[i] = value.bstrVal[i];
      buffer[n] = 0;
      return buffer;
    }
    case VT_I1: number = static_cast<unsigned char>(value.cVal); break;
    case VT_UI1: number = value.bVal; break;
    case VT_I2: number = static_cast<unsigned short>(value.iVal); break;
    case VT_UI2: number = value.uiVal; break;
    case VT_I4: case VT_INT: number = static_cast<unsigned int>(value.lVal); break;
    case VT_UI4: case VT_UINT: number = value.ulVal; break;
    case VT_I8: number = static_cast<unsigned long long>(value.llVal); break;
    case VT_UI8: number = value.ullVal; break;
    default: return buffer;
  }
  // Sixteen digits and a terminator are the most a 64-bit number needs, so the text is not cut.
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%llx", number);
  for (int i = 0; i < n; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
  buffer[n] = 0;
  return buffer;
}
