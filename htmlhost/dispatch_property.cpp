/*
 * Reaches members of script objects by name through late-bound IDispatch calls: each access first
 * asks for the member's id, then invokes it. The VARIANT builders make arguments for these calls,
 * and whoever receives a filled VARIANT has to clear it.
 */
#include "htmlhost/dispatch_property.h"

bool GetDispatchProperty(IDispatch* object, const char16_t* name, VARIANT* value) {
  // VariantInit overwrites without releasing, so the value must not own anything on entry.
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
  if (GetDispatchProperty(object, name, &v) && v.vt != VT_EMPTY && v.vt != VT_NULL) {
    // The conversion goes to a second VARIANT, so the original and the converted value are each
    // cleared once.
    VARIANT n;
    VariantInit(&n);
    if (SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4))) value = n.lVal;
    VariantClear(&n);
  }
  VariantClear(&v);
  return value;
}

bool PutDispatchProperty(IDispatch* object, const char16_t* name, VARIANT value) {
  if (object == nullptr) return false;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  // A property put must pass its value as a named argument with this id.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p{&value, &put, 1, 1};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr));
}

// The object must not be null here.
HRESULT CallDispatchMethod(IDispatch* object, const char16_t* name, std::vector<VARIANT> args, VARIANT* result) {
  if (result != nullptr) VariantInit(result);
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  // IDispatch takes arguments last first. The copies are shallow and own nothing.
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
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

IDispatch* TakeVariantDispatch(VARIANT* value) {
  IDispatch* d = nullptr;
  if (value->vt == VT_DISPATCH && value->pdispVal != nullptr) {
    d = value->pdispVal;
    // The reference is taken before VariantClear drops the VARIANT's own, which could be the last.
    d->AddRef();
  }
  VariantClear(value);
  return d;
}
