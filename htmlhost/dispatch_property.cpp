#include "htmlhost/dispatch_property.h"

bool GetDispatchProperty(IDispatch* object, const char16_t* name, VARIANT* value) {
  VariantInit(value);
  if (object == nullptr) return false;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr));
}

IDispatch* TakeVariantDispatch(VARIANT* value) {
  IDispatch* d = nullptr;
  if (value->vt == VT_DISPATCH && value->pdispVal != nullptr) {
    d = value->pdispVal;
    d->AddRef();
  }
  VariantClear(value);
  return d;
}
