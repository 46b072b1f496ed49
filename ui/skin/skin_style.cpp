// "-qor" style readers of an element: properties of its current style.
#include "ui/skin/skin.h"

#include "core/heap.h"
#include "core/textenc.h"

#include <plat/com.h>
#include <plat/crt.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/ole.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Resolves the name to a dispatch id, then does a property get without arguments. The value is
// initialised before the first check, so it is a valid VARIANT even on false; after true the
// caller must clear it.
bool GetProperty(IDispatch* object, const std::u16string& name, VARIANT* value) {
  VariantInit(value);
  if (!object) return false;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name.c_str())};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr));
}

// The text of a property of the element's current style (a heap text), or
// null when the element, its style or the property is absent or empty.
char* GetElementStyleProperty(IDispatch* element, const char* name) {
  if (!element || !name || !*name) return nullptr;
  VARIANT style;
  if (!GetProperty(element, u"currentStyle", &style)) return nullptr;
  // Borrowed from the variant, so usable only until style is cleared below.
  IDispatch* styleObject = style.vt == VT_DISPATCH ? style.pdispVal : nullptr;
  char* text = nullptr;
  if (styleObject) {
    std::u16string wide(name, name + std::strlen(name));
    VARIANT value;
    if (GetProperty(styleObject, wide, &value)) {
      // Numbers and other non-text values are converted in place; if that fails, the property
      // reads as absent.
      if (value.vt != VT_BSTR) VariantChangeType(&value, &value, 0, VT_BSTR);
      if (value.vt == VT_BSTR && value.bstrVal && value.bstrVal[0]) text = WideToAnsi(value.bstrVal, 0);
      VariantClear(&value);
    }
  }
  VariantClear(&style);
  return text;
}

}  // namespace

// Parses the leading decimal number: "12px" gives 12, while "auto" is present but has no digits
// and gives 0, not the default.
int GetStyleInt(IDispatch* element, int defaultValue, const char* property) {
  // Cleared first, so that an older error is not taken for a found property.
  SetLastError(ERROR_SUCCESS);
  char* text = GetElementStyleProperty(element, property);
  if (!text) return defaultValue;
  // Found: callers tell a present property from the default by this error.
  SetLastError(ERROR_INVALID_FUNCTION);
  int value = static_cast<int>(std::strtoul(text, nullptr, 10));
  HeapFree(GetProcessHeap(), 0, text);
  return value;
}

// Unwraps url(...) and one pair of matching quotes: for url("a.png") the last ")" is at 11, the
// inner part is the 7 characters from 4, and a.png remains. Other text comes back unchanged. The
// caller frees the result from the process heap.
char* GetStyleUrl(IDispatch* element, const char* property) {
  char* text = GetElementStyleProperty(element, property);
  if (!text) return nullptr;
  std::string t(text);
  size_t b = t.find_first_not_of(" \t");
  if (b != std::string::npos && t.size() - b >= 5 && _strnicmp(t.c_str() + b, "url(", 4) == 0) {
    size_t close = t.rfind(')');
    // An empty "url()" has its ")" at b + 4 and is returned as it stands.
    if (close != std::string::npos && close > b + 4) {
      std::string inner = t.substr(b + 4, close - b - 4);
      if (inner.size() >= 2 && (inner.front() == '"' || inner.front() == '\'') && inner.back() == inner.front())
        inner = inner.substr(1, inner.size() - 2);
      HeapFree(GetProcessHeap(), 0, text);
      text = static_cast<char*>(HeapAllocZero(inner.size() + 1));
      std::memcpy(text, inner.data(), inner.size());
    }
  }
  return text;
}

char* GetStyleText(IDispatch* element, const char* property) { return GetElementStyleProperty(element, property); }
