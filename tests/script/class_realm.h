// A script realm whose globals are class objects of native script classes,
// so tests can write `new QORList()` as a page does and read back a text.
#pragma once
#include "script/dispatch.h"
#include "script_fakes.h"
#include "utf8_file.h"

#include <plat/codepage.h>
#include <plat/ole.h>
#include <plat/script.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace script_test {

inline std::string Utf16ToUtf8(const std::u16string& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

class ClassRealmFixture : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    realm_ = std::make_unique<plat::script::ScriptRealm>();
  }
  void TearDown() override {
    realm_.reset();
    for (CQORDispatchEx* c : classes_) c->Release();
    classes_.clear();
    ComFixture::TearDown();
  }
  // Defines a global class object of that name with the callbacks given.
  void AddClass(const char16_t* name, QORLookupNameProc lookup, QORInvokeProc invoke) {
    CQORDispatchEx* c = CQORDispatchEx::New(name, nullptr, lookup, invoke, 0);
    ASSERT_NE(c, nullptr);
    classes_.push_back(c);
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = static_cast<IDispatchEx*>(c);
    ASSERT_EQ(realm_->SetGlobal(name, &v), S_OK);
  }
  void SetGlobalText(const char16_t* name, const std::string& utf8) {
    VARIANT v;
    v.vt = VT_BSTR;
    const std::u16string w = Utf8ToUtf16(utf8);
    v.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    EXPECT_EQ(realm_->SetGlobal(name, &v), S_OK);
    VariantClear(&v);
  }
  // Runs the code; its value as text (UTF-8), or "error: <message>".
  std::string Run(const std::string& code) {
    VARIANT r;
    VariantInit(&r);
    EXCEPINFO ei{};
    const HRESULT hr = realm_->Eval(Utf8ToUtf16(code), &r, &ei);
    if (hr != S_OK) {
      std::string message = ei.bstrDescription != nullptr
                                ? Utf16ToUtf8(std::u16string(ei.bstrDescription, SysStringLen(ei.bstrDescription)))
                                : "";
      SysFreeString(ei.bstrDescription);
      SysFreeString(ei.bstrSource);
      SysFreeString(ei.bstrHelpFile);
      VariantClear(&r);
      return "error: " + message;
    }
    std::string out;
    if (r.vt == VT_BSTR) out = Utf16ToUtf8(std::u16string(r.bstrVal, SysStringLen(r.bstrVal)));
    else out = "(not a text)";
    VariantClear(&r);
    return out;
  }
  // The native object a global holds (one reference), or null.
  CQORDispatchEx* Global(const std::string& name) {
    VARIANT r;
    VariantInit(&r);
    if (realm_->Eval(Utf8ToUtf16(name), &r, nullptr) != S_OK) return nullptr;
    CQORDispatchEx* o = QORVariantToDispatchEx(r);
    VariantClear(&r);
    return o;
  }

  std::unique_ptr<plat::script::ScriptRealm> realm_;
  std::vector<CQORDispatchEx*> classes_;
};

}  // namespace script_test
