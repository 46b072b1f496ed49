// The QORMenu item methods with argument lists of any shape: counts 0 to 8,
// numbers, texts, menu objects and empty values in any place. Every call
// answers without fault, and the menus free their records at the end.
#include "ui/menu_object.h"
#include "ui/menu_records.h"

#include <plat/ole.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Makes a menu the way script's "new" does, by a construct call on the class object with the name
// as its one argument. It returns null if no object comes back.
IDispatch* MakeMenu(CQORDispatchEx* classObject, const char16_t* name) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = SysAllocString(name);
  DISPPARAMS params{&arg, nullptr, 1, 0};
  VARIANT r;
  VariantInit(&r);
  classObject->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, &params, &r, nullptr, nullptr);
  VariantClear(&arg);
  // The result is deliberately not cleared: its reference passes to the caller, who must release
  // it.
  return r.vt == VT_DISPATCH ? r.pdispVal : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t recordsBefore = MenuRecordCount();
  CQORDispatchEx* classObject = CQORDispatchEx::New(u"QORMenu", nullptr, QORMenu::LookupName, QORMenu::Invoke, 0);
  if (classObject == nullptr) return 0;
  IDispatch* menu = MakeMenu(classObject, u"fuzz");
  IDispatch* other = MakeMenu(classObject, u"other");
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size && menu != nullptr && other != nullptr) {
    // Member numbers run from 1 to 17.
    const DISPID id = 1 + next() % 17;
    const UINT count = next() % 9;
    std::vector<VARIANT> args(count);
    for (VARIANT& v : args) {
      VariantInit(&v);
      const uint8_t kind = next();
      switch (kind % 4) {
        // The signed byte gives -128 to 127, so negative numbers turn up in any argument place.
        case 0: v.vt = VT_I4; v.lVal = static_cast<int8_t>(next()); break;
        case 1: {
          std::u16string text;
          // Up to 23 characters, zeros included; SysAllocStringLen takes the length explicitly, so
          // a zero does not cut the text short.
          for (uint8_t n = next() % 24; n > 0; --n) text.push_back(static_cast<char16_t>(next()));
          v.vt = VT_BSTR;
          v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
          break;
        }
        // The added reference balances the release when the arguments are cleared. The called menu
        // itself is never passed as an argument.
        case 2: v.vt = VT_DISPATCH; v.pdispVal = other; other->AddRef(); break;
        default: break;  // empty
      }
    }
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, count, 0};
    VARIANT r;
    VariantInit(&r);
    menu->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &r, nullptr, nullptr);
    VariantClear(&r);
    for (VARIANT& v : args) VariantClear(&v);
  }
  if (menu != nullptr) menu->Release();
  if (other != nullptr) other->Release();
  classObject->Release();
  // Checked only after both menus and the class object are released, so a record still alive here
  // has leaked.
  if (MenuRecordCount() != recordsBefore) std::abort();
  return 0;
}
