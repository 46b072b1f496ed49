// Lifetimes across the engine boundary: every native object handed to script
// is destroyed once script and engine let go (a destructor counter), host
// identity survives a collection of cycles, and an allocator that fails after
// N bytes gives script errors, never a crash.
#include "script/recording_dispatch.h"

#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/script.h>
#include <plat/testing/script.h>

#include <atomic>
#include <cstdlib>
#include <string>

using plat::script::ScriptRealm;

namespace {

std::atomic<int> g_live{0};

// A native object that deletes itself at its last release and counts the
// instances alive; member `make` answers a new one, `self` this one.
class Counted final : public IDispatchEx {
 public:
  Counted() { ++g_live; }
  ~Counted() {
    VariantClear(&kept_);
    --g_live;
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IDispatchEx) return E_NOINTERFACE;
    *out = static_cast<IDispatchEx*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID l, WORD f, DISPPARAMS* p, VARIANT* r, EXCEPINFO* e, UINT*) override {
    return InvokeEx(id, l, f, p, r, e, nullptr);
  }
  HRESULT GetDispID(BSTR name, DWORD, DISPID* id) override {
    const std::u16string n(name, SysStringLen(name));
    if (n == u"make") *id = 1;
    else if (n == u"self") *id = 2;
    else if (n == u"keep") *id = 3;
    else if (n == u"fail") *id = 4;
    else return DISP_E_UNKNOWNNAME;
    return S_OK;
  }
  HRESULT InvokeEx(DISPID id, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO*, IServiceProvider*) override {
    if (id == 4) return E_ACCESSDENIED;
    if (id == 3) {  // keeps its argument (a script value) until the next call
      VariantClear(&kept_);
      if (p->cArgs > 0) VariantCopy(&kept_, &p->rgvarg[p->cArgs - 1]);
      return S_OK;
    }
    if (!result) return S_OK;
    if (id == DISPID_VALUE) {
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocString(u"counted");
      return S_OK;
    }
    result->vt = VT_DISPATCH;
    if (id == 1) {
      result->pdispVal = new Counted();
    } else {
      AddRef();
      result->pdispVal = this;
    }
    return S_OK;
  }
  HRESULT DeleteMemberByName(BSTR, DWORD) override { return S_FALSE; }
  HRESULT DeleteMemberByDispID(DISPID) override { return S_FALSE; }
  HRESULT GetMemberProperties(DISPID id, DWORD mask, DWORD* props) override {
    if (id == DISPID_VALUE) return E_NOTIMPL;
    *props = (id == 2 ? fdexPropCanGet : fdexPropCanCall) & mask;
    return S_OK;
  }
  HRESULT GetMemberName(DISPID, BSTR*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT GetNextDispID(DWORD, DISPID, DISPID*) override { return S_FALSE; }
  HRESULT GetNameSpaceParent(IUnknown**) override { return E_NOTIMPL; }

 private:
  std::atomic<ULONG> refs_{1};
  VARIANT kept_{};
};

void SetRoot(ScriptRealm& realm) {
  auto* root = new Counted();
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = root;
  realm.SetGlobal(u"root", &v);
  root->Release();
}

// The work each case runs: host objects, thunks, cycles through both sides,
// wrappers kept by native code, host errors, SAFEARRAY-free conversions.
constexpr const char16_t* kWork =
    u"var list = [];"
    u"for (var i = 0; i < 20; ++i) list.push(root.make());"
    u"var cyc = { host: root.make(), name: 'c' + i }; cyc.self = cyc; cyc.m = cyc.host.make;"
    u"root.keep({ back: cyc, f: function () { return list.length; } });"
    u"try { root.fail() } catch (e) { list.push(e.number) }"
    u"root.self === root.self && list.join('').length";

TEST(ScriptLifetime, EveryNativeObjectIsDestroyed) {
  {
    ScriptRealm realm;
    SetRoot(realm);
    VARIANT r;
    ASSERT_EQ(realm.Eval(kWork, &r, nullptr), S_OK);
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_GT(g_live.load(), 20);
    // A second realm of the same heap sees the same native object as its own proxy.
    ScriptRealm other;
    VARIANT back;
    ASSERT_EQ(realm.Eval(u"root", &back, nullptr), S_OK);
    other.SetGlobal(u"fromFirst", &back);
    VariantClear(&back);
    ASSERT_EQ(other.Eval(u"fromFirst.make(); fromFirst.self === fromFirst", &r, nullptr), S_OK);
    EXPECT_EQ(Describe(r), "BOOL:true");
  }
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(plat::script::LiveHeaps(), 0);
}

// A cycle through a host proxy collected by the mark-and-sweep pass, then the
// same native object handed in again: a fresh proxy, no freed one.
TEST(ScriptLifetime, IdentitySurvivesCollectingCycles) {
  {
    ScriptRealm realm;
    SetRoot(realm);
    VARIANT r;
    ASSERT_EQ(realm.Eval(u"typeof Duktape.fin", &r, nullptr), S_OK);
    EXPECT_EQ(Describe(r), "BSTR:undefined");  // page script cannot run code inside a collection
    VariantClear(&r);
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(realm.Eval(u"(function () { var a = { s: root.self }; a.a = a; })(); CollectGarbage();"
                           u"var s1 = root.self, s2 = root.self; s1 === s2 && s1 === root",
                           &r, nullptr),
                S_OK);
      EXPECT_EQ(Describe(r), "BOOL:true");
    }
  }
  EXPECT_EQ(g_live.load(), 0);
}

struct Budget {
  std::atomic<bool> armed{false};
  std::atomic<size_t> left{0};
  std::atomic<size_t> failures{0};
  bool Take(size_t n) {
    if (!armed) return true;
    size_t have = left.load();
    while (have >= n)
      if (left.compare_exchange_weak(have, have - n)) return true;
    ++failures;
    return false;
  }
};

void* Alloc(void* u, size_t n) { return static_cast<Budget*>(u)->Take(n) ? std::malloc(n) : nullptr; }
void* Realloc(void* u, void* p, size_t n) { return static_cast<Budget*>(u)->Take(n) ? std::realloc(p, n) : nullptr; }
void Free(void*, void* p) { std::free(p); }

TEST(ScriptLifetime, FailingAllocatorGivesErrorsNotCrashes) {
  Budget budget;
  const plat::testing::ScriptAllocator allocator{&Alloc, &Realloc, &Free, &budget};
  plat::testing::SetScriptAllocator(&allocator);
  {
    ScriptRealm realm;
    SetRoot(realm);
    size_t failed = 0;
    for (size_t n = 0; n < 400000; n = n * 5 / 4 + 16) {
      budget.left = n;
      budget.failures = 0;
      budget.armed = true;
      VARIANT r;
      EXCEPINFO ei{};
      const HRESULT hr = realm.Eval(kWork, &r, &ei);
      budget.armed = false;
      EXPECT_TRUE(hr == S_OK || hr == DISP_E_EXCEPTION || hr == E_OUTOFMEMORY) << n << ": " << std::hex << hr;
      if (hr != S_OK) ++failed;
      if (budget.failures == 0) {
        EXPECT_EQ(hr, S_OK) << n << " " << (ei.bstrDescription ? Narrow(ei.bstrDescription) : "");
      }
      VariantClear(&r);
      SysFreeString(ei.bstrDescription);
      ASSERT_EQ(realm.Eval(u"list = cyc = null; root.keep(); 1 + 1", &r, nullptr), S_OK) << n;
      EXPECT_EQ(Describe(r), "I4:2");
    }
    EXPECT_GT(failed, 3u);
  }
  plat::testing::SetScriptAllocator(nullptr);
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(plat::script::LiveHeaps(), 0);
}

}  // namespace
