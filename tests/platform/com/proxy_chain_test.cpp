// An object of thread A handed from A to B and from B to C: C's proxy calls A
// directly, so the end of B changes nothing for C. Covers both ways a proxy
// travels: through the global interface table (B registers its proxy) and as
// a call argument (B passes its proxy to an object of C).
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/guids.h>
#include <plat/ole.h>
#include <plat/testing/com.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "platform/user/thread_calls.h"
#include "testing/apartment_thread.h"

namespace proxy_chain_test {

std::atomic<int> g_objects{0};    // test objects alive
std::atomic<int> g_offHome{0};    // references or calls seen off an object's home thread

// Bound to the thread that made it. DISPID 1 answers the thread it runs on;
// 10 keeps argument 0; 11 answers DISPID 1 of the kept object; 12 drops it.
class HomeObject final : public IDispatch {
 public:
  HomeObject() : home_(GetCurrentThreadId()) { VariantInit(&kept_), ++g_objects; }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    Check();
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override {
    Check();
    return static_cast<ULONG>(++refs_);
  }
  ULONG Release() override {
    Check();
    long n = --refs_;
    if (n == 0) {
      VariantClear(&kept_);
      --g_objects;
      delete this;
    }
    return static_cast<ULONG>(n);
  }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* r, EXCEPINFO*, UINT*) override {
    Check();
    switch (id) {
      case 1:
        r->vt = VT_I4;
        r->lVal = static_cast<LONG>(GetCurrentThreadId());
        return S_OK;
      case 10:
        return VariantCopy(&kept_, &p->rgvarg[0]);
      case 11: {
        if (kept_.vt != VT_DISPATCH) return E_UNEXPECTED;
        DISPPARAMS none{};
        return kept_.pdispVal->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, r, nullptr, nullptr);
      }
      case 12:
        return VariantClear(&kept_);
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  ~HomeObject() = default;
  void Check() const {
    if (GetCurrentThreadId() != home_) ++g_offHome;
  }
  const DWORD home_;
  std::atomic<long> refs_{1};
  VARIANT kept_;
};

IGlobalInterfaceTable* Git() {
  void* p = nullptr;
  CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable, &p);
  return static_cast<IGlobalInterfaceTable*>(p);
}

// An apartment thread that can make and publish the test's object.
class Apartment : public qorhs::testing::ApartmentThread {
 public:
  // Makes an object here and registers it in the global interface table.
  DWORD Publish() {
    DWORD cookie = 0;
    Run([&] {
      auto* o = new HomeObject;
      EXPECT_EQ(Git()->RegisterInterfaceInGlobal(o, IID_IDispatch, &cookie), S_OK);
      o->Release();
    });
    return cookie;
  }
};

HRESULT Call(IDispatch* d, DISPID id, VARIANT* result, VARIANT* arg = nullptr) {
  DISPPARAMS p{arg, nullptr, arg ? 1u : 0u, 0};
  VariantInit(result);
  return d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, result, nullptr, nullptr);
}

// The thread an object's DISPID 1 ran on, or the failure.
LONG ThreadOf(IDispatch* d, DISPID id = 1) {
  VARIANT r;
  HRESULT hr = Call(d, id, &r);
  return SUCCEEDED(hr) && r.vt == VT_I4 ? r.lVal : static_cast<LONG>(hr);
}

IDispatch* FromGit(DWORD cookie) {
  void* p = nullptr;
  EXPECT_EQ(Git()->GetInterfaceFromGlobal(cookie, IID_IDispatch, &p), S_OK);
  return static_cast<IDispatch*>(p);
}

IUnknown* Identity(IUnknown* p) {
  void* u = nullptr;
  p->QueryInterface(IID_IUnknown, &u);
  static_cast<IUnknown*>(u)->Release();
  return static_cast<IUnknown*>(u);
}

// The test's own thread is the third apartment, C.
class ProxyChain : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::user::InstallApartmentHooks();
    CoInitialize(nullptr);
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    g_offHome = 0;
  }
  void TearDown() override {
    plat::testing::PumpUntilIdle();
    CoUninitialize();
    EXPECT_EQ(plat::testing::LiveApartmentProxies(), 0u);
    EXPECT_EQ(g_objects.load(), 0) << "every object released";
    EXPECT_EQ(g_offHome.load(), 0) << "every reference and call on the home thread";
    plat::apartment::SetTransport({});
  }
};

TEST_F(ProxyChain, ProxyRegisteredByAMiddleThreadOutlivesIt) {
  const size_t entries = plat::testing::GitEntryCount();
  Apartment a;
  auto b = std::make_unique<Apartment>();
  const DWORD fromA = a.Publish();
  DWORD fromB = 0;
  b->Run([&] {
    IDispatch* proxy = FromGit(fromA);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(ThreadOf(proxy), static_cast<LONG>(a.tid));
    EXPECT_EQ(Git()->RegisterInterfaceInGlobal(proxy, IID_IDispatch, &fromB), S_OK);
    proxy->Release();
  });
  IDispatch* c = FromGit(fromB);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ThreadOf(c), static_cast<LONG>(a.tid));
  b->End();
  b.reset();
  EXPECT_EQ(ThreadOf(c), static_cast<LONG>(a.tid)) << "C's proxy calls A, not the ended B";
  // The entry B made stands for A's object: it outlives B, and C's proxies
  // from either cookie are one.
  IDispatch* again = FromGit(fromB);
  ASSERT_NE(again, nullptr);
  IDispatch* direct = FromGit(fromA);
  EXPECT_EQ(Identity(again), Identity(c));
  EXPECT_EQ(Identity(direct), Identity(c));
  EXPECT_EQ(ThreadOf(again), static_cast<LONG>(a.tid));
  again->Release();
  direct->Release();
  // On A itself the entry gives the object, not a proxy.
  a.Run([&] {
    IDispatch* home = FromGit(fromB);
    EXPECT_EQ(plat::testing::LiveApartmentProxies(), 1u) << "only C's proxy";
    EXPECT_EQ(ThreadOf(home), static_cast<LONG>(a.tid));
    home->Release();
  });
  c->Release();
  EXPECT_EQ(Git()->RevokeInterfaceFromGlobal(fromB), S_OK);
  EXPECT_EQ(Git()->RevokeInterfaceFromGlobal(fromA), S_OK);
  a.End();
  EXPECT_EQ(plat::testing::GitEntryCount(), entries);
}

TEST_F(ProxyChain, ProxyPassedOnByAMiddleThreadOutlivesIt) {
  Apartment a;
  auto b = std::make_unique<Apartment>();
  const DWORD fromA = a.Publish();
  auto* keeper = new HomeObject;  // C's object: keeps what B gives it
  DWORD keeperCookie = 0;
  ASSERT_EQ(Git()->RegisterInterfaceInGlobal(keeper, IID_IDispatch, &keeperCookie), S_OK);
  b->Run([&] {
    IDispatch* proxy = FromGit(fromA);
    IDispatch* toC = FromGit(keeperCookie);
    ASSERT_NE(proxy, nullptr);
    ASSERT_NE(toC, nullptr);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_DISPATCH;
    arg.pdispVal = proxy;
    VARIANT r;
    EXPECT_EQ(Call(toC, 10, &r, &arg), S_OK);
    proxy->Release();
    toC->Release();
  });
  EXPECT_EQ(ThreadOf(keeper, 11), static_cast<LONG>(a.tid));
  b->End();
  b.reset();
  EXPECT_EQ(ThreadOf(keeper, 11), static_cast<LONG>(a.tid)) << "the kept proxy calls A, not the ended B";
  VARIANT r;
  EXPECT_EQ(Call(keeper, 12, &r), S_OK);
  EXPECT_EQ(Git()->RevokeInterfaceFromGlobal(keeperCookie), S_OK);
  EXPECT_EQ(Git()->RevokeInterfaceFromGlobal(fromA), S_OK);
  keeper->Release();
  a.End();
}

// A proxy whose object's thread has ended cannot be registered: the table
// never holds an entry that stands for nothing.
TEST_F(ProxyChain, DisconnectedProxyIsNotRegistered) {
  auto a = std::make_unique<Apartment>();
  const DWORD fromA = a->Publish();
  IDispatch* c = FromGit(fromA);
  ASSERT_NE(c, nullptr);
  a->End();
  a.reset();
  EXPECT_EQ(ThreadOf(c), static_cast<LONG>(RPC_E_DISCONNECTED));
  DWORD cookie = 123;
  EXPECT_EQ(Git()->RegisterInterfaceInGlobal(c, IID_IDispatch, &cookie), RPC_E_DISCONNECTED);
  EXPECT_EQ(cookie, 0u);
  c->Release();
}

}  // namespace proxy_chain_test
