// Shared pieces of the tests that drive the QORSIP script object: a hidden
// window registered as an HTML container, the VARIANT and InvokeEx helpers, and
// a fixture holding the QORSIP constructor as page script sees it.
#pragma once
#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/user.h>
#include <plat/winsock.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "script/variant_bridge.h"
#include "sip/sip_qorsip.h"

namespace qorsiptest {

inline HRESULT Lookup(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

inline VARIANT VInt(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

inline VARIANT VText(const WCHAR* text) {
  VARIANT x;
  VariantInit(&x);
  VariantSetBSTR(&x, text);
  return x;
}

inline std::string Text(const VARIANT& v) {
  char* a = VariantToAnsi(v, 0);
  std::string s = a ? a : "";
  if (a) HeapFree(GetProcessHeap(), 0, a);
  return s;
}
// A result read once: the text, and the variant cleared.
inline std::string Text(VARIANT&& v) {
  std::string s = Text(static_cast<const VARIANT&>(v));
  VariantClear(&v);
  return s;
}

// Invokes member id of o with args in script order (a put passes the value as
// the named DISPID_PROPERTYPUT argument); the args are cleared afterwards.
inline HRESULT Call(CQORDispatchEx* o, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* r) {
  std::reverse(args.begin(), args.end());
  DISPID named = DISPID_PROPERTYPUT;
  const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
  DISPPARAMS p{args.empty() ? nullptr : args.data(), put ? &named : nullptr, static_cast<UINT>(args.size()),
               put ? 1u : 0u};
  HRESULT hr = o->InvokeEx(id, 0, flags, &p, r, nullptr, nullptr);
  for (VARIANT& a : args) VariantClear(&a);
  return hr;
}

// A hidden window of window class className carrying a QORBASECONTAINER record,
// as an HTML container's window carries its own. Null when the window could not
// be made; *owner (when given) receives the record's handle.
inline HWND OpenContainerWindow(const char* className, SharedHandle<QORBASECONTAINER>** owner = nullptr) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = className;
  RegisterClassExA(&wc);
  HWND window = CreateWindowExA(0, className, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (!window) return nullptr;
  auto* record = new QORBASECONTAINER;
  auto* handle = new SharedHandle<QORBASECONTAINER>(record);
  record->id = handle->GetRegistryId();
  record->window = window;
  SetPropA(window, "QORBASECONTAINER", handle);
  if (owner) *owner = handle;
  return window;
}

// Undoes OpenContainerWindow (nothing for a null window).
inline void CloseContainerWindow(HWND window) {
  if (!window) return;
  delete static_cast<SharedHandle<QORBASECONTAINER>*>(RemovePropA(window, "QORBASECONTAINER"));
  DestroyWindow(window);
}

// The QORSIP constructor object page script reaches on window.
inline CQORDispatchEx* NewQorsipConstructor(HWND window) {
  return CQORDispatchEx::New(u"QORSIP", window, Lookup, QORSIP::Invoke, QORDISPEX_NAMES | QORDISPEX_RESULTS);
}

// COM and sockets up, a container window, and the QORSIP constructor on it.
class QorsipObjectTest : public ::testing::Test {
 protected:
  explicit QorsipObjectTest(const char* windowClass) : windowClass_(windowClass) {}

  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    WSADATA d;
    ws::WSAStartup(0x0202, &d);
    window_ = OpenContainerWindow(windowClass_, &owner_);
    ASSERT_NE(window_, nullptr);
    ctor_ = NewQorsipConstructor(window_);
    ASSERT_NE(ctor_, nullptr);
  }
  void TearDown() override {
    ctor_->Release();
    CloseContainerWindow(window_);
    ws::WSACleanup();
    CoUninitialize();
  }

  // new QORSIP(args...): the object, or null.
  CQORDispatchEx* Construct(std::initializer_list<VARIANT> args, HRESULT* hr = nullptr) {
    std::vector<VARIANT> rev(args.begin(), args.end());
    std::reverse(rev.begin(), rev.end());
    DISPPARAMS p{rev.empty() ? nullptr : rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
    VARIANT r;
    VariantInit(&r);
    HRESULT h = ctor_->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, &p, &r, nullptr, nullptr);
    if (hr) *hr = h;
    CQORDispatchEx* o = h == S_OK ? QORVariantToDispatchEx(r) : nullptr;
    VariantClear(&r);
    return o;
  }
  static VARIANT Get(CQORDispatchEx* o, DISPID id) {
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(Call(o, id, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    return r;
  }
  static void Put(CQORDispatchEx* o, DISPID id, VARIANT v) {
    EXPECT_EQ(Call(o, id, DISPATCH_PROPERTYPUT, {v}, nullptr), S_OK);
  }
  static VARIANT Method(CQORDispatchEx* o, DISPID id, std::vector<VARIANT> args, HRESULT expected = S_OK) {
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(Call(o, id, DISPATCH_METHOD, std::move(args), &r), expected);
    return r;
  }
  static SIPHandle TransactionOf(CQORDispatchEx* o) { return SIPTransactionFromDispatch(o); }

  const char* windowClass_;
  HWND window_ = nullptr;
  SharedHandle<QORBASECONTAINER>* owner_ = nullptr;
  CQORDispatchEx* ctor_ = nullptr;
};

}  // namespace qorsiptest
