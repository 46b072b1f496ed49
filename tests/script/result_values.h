// Reading what script members answer: named values of result objects and the
// elements of array results.
#pragma once
#include <plat/ole.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A named value of an object (VT_EMPTY when it has none).
inline VARIANT NamedValue(IDispatch* object, const WCHAR* name) {
  VARIANT out;
  VariantInit(&out);
  if (object == nullptr) return out;
  BSTR b = SysAllocString(name);
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, &b, 1, 0, &id);
  SysFreeString(b);
  if (FAILED(hr)) return out;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr);
  return out;
}

inline std::u16string NamedText(IDispatch* object, const WCHAR* name) {
  VARIANT v = NamedValue(object, name);
  std::u16string s = v.vt == VT_BSTR && v.bstrVal != nullptr ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal))
                                                               : u"<not text>";
  VariantClear(&v);
  return s;
}

inline bool NamedBool(IDispatch* object, const WCHAR* name) {
  VARIANT v = NamedValue(object, name);
  const bool b = v.vt == VT_BOOL && v.boolVal != VARIANT_FALSE;
  VariantClear(&v);
  return b;
}

// The elements of a VT_ARRAY|VT_VARIANT result (copies; clear them).
inline std::vector<VARIANT> ArrayItems(const VARIANT& value) {
  std::vector<VARIANT> items;
  if (value.vt != (VT_ARRAY | VT_VARIANT) || value.parray == nullptr) return items;
  LONG lo = 0;
  LONG hi = -1;
  SafeArrayGetLBound(value.parray, 1, &lo);
  SafeArrayGetUBound(value.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    VARIANT v;
    VariantInit(&v);
    SafeArrayGetElement(value.parray, &i, &v);
    items.push_back(v);
  }
  return items;
}

// An array result in a readable form: numbers as digits, texts in quotes
// (characters above 0x7F as \uXXXX), inner arrays in brackets.
inline std::string Render(const VARIANT& value) {
  if (value.vt == VT_I4) return std::to_string(value.lVal);
  if (value.vt == VT_UI4) return std::to_string(value.ulVal);
  if (value.vt == VT_BSTR) {
    std::string s = "\"";
    for (UINT i = 0; value.bstrVal != nullptr && i < SysStringLen(value.bstrVal); ++i) {
      const char16_t c = value.bstrVal[i];
      if (c < 0x80 && c >= 0x20) {
        s += static_cast<char>(c);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
        s += buf;
      }
    }
    return s + "\"";
  }
  if (value.vt == (VT_ARRAY | VT_VARIANT)) {
    std::string s = "[";
    std::vector<VARIANT> items = ArrayItems(value);
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) s += ",";
      s += Render(items[i]);
      VariantClear(&items[i]);
    }
    return s + "]";
  }
  if (value.vt == VT_EMPTY) return "[]";
  return "<vt " + std::to_string(value.vt) + ">";
}
