// Global interface table proxies over the message layer.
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
#include <future>
#include <thread>

namespace {

// id 1: returns the thread it runs on; id 2: invokes id 1 on the IDispatch in
// argument 0 and returns its answer; id 3: returns a new object of its own.
class Fake final : public IDispatch {
 public:
  static std::atomic<int> live;
  Fake() { ++live; }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (!n) {
      releasedOn = GetCurrentThreadId();
      --live;
      delete this;
    }
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* r, EXCEPINFO*, UINT*) override {
    VariantInit(r);
    if (id == 1) {
      r->vt = VT_I4;
      r->lVal = static_cast<LONG>(GetCurrentThreadId());
      return S_OK;
    }
    if (id == 2 && p && p->cArgs == 1 && p->rgvarg[0].vt == VT_DISPATCH) {
      DISPPARAMS none{};
      return p->rgvarg[0].pdispVal->Invoke(1, IID_IUnknown, 0, DISPATCH_METHOD, &none, r, nullptr, nullptr);
    }
    if (id == 3) {
      r->vt = VT_DISPATCH;
      r->pdispVal = new Fake();
      return S_OK;
    }
    return E_INVALIDARG;
  }
  static std::atomic<DWORD> releasedOn;

 private:
  std::atomic<ULONG> refs_{1};
};
std::atomic<int> Fake::live{0};
std::atomic<DWORD> Fake::releasedOn{0};

IGlobalInterfaceTable* Git() {
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                             &p),
            S_OK);
  return static_cast<IGlobalInterfaceTable*>(p);
}

LONG CallId(IDispatch* d, DISPID id, VARIANT* arg = nullptr) {
  DISPPARAMS params{arg, nullptr, arg ? 1u : 0u, 0};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(d->Invoke(id, IID_IUnknown, 0, DISPATCH_METHOD, &params, &r, nullptr, nullptr), S_OK);
  LONG v = r.vt == VT_I4 ? r.lVal : -1;
  VariantClear(&r);
  return v;
}

TEST(UserApartment, ProxyCallsRunOnOwnerWithCallbacksHome) {
  plat::user::InstallApartmentHooks();
  CoInitialize(nullptr);
  IGlobalInterfaceTable* git = Git();
  std::promise<std::pair<DWORD, DWORD>> ready;  // cookie, owner
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    CoInitialize(nullptr);
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    Fake* f = new Fake();
    DWORD cookie = 0;
    EXPECT_EQ(git->RegisterInterfaceInGlobal(f, IID_IDispatch, &cookie), S_OK);
    f->Release();
    ready.set_value({cookie, GetCurrentThreadId()});
    // Pump until told to stop.
    HANDLE h = stop;
    while (MsgWaitForMultipleObjectsEx(1, &h, INFINITE, QS_ALLINPUT, 0) != WAIT_OBJECT_0)
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    git->RevokeInterfaceFromGlobal(cookie);
    plat::testing::PumpUntilIdle();
    CoUninitialize();
  });
  auto [cookie, ownerTid] = ready.get_future().get();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, &a), S_OK);
  ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, &b), S_OK);
  IDispatch* d = static_cast<IDispatch*>(a);
  EXPECT_EQ(static_cast<IUnknown*>(b), static_cast<IUnknown*>(d)) << "one proxy per object and thread";
  static_cast<IUnknown*>(b)->Release();
  EXPECT_EQ(CallId(d, 1), static_cast<LONG>(ownerTid));
  // A callback into our object while we wait: runs here, on our thread.
  Fake* mine = new Fake();
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DISPATCH;
  arg.pdispVal = mine;
  EXPECT_EQ(CallId(d, 2, &arg), static_cast<LONG>(GetCurrentThreadId()));
  // A returned object is wrapped for us and runs on the owner.
  {
    DISPPARAMS none{};
    VARIANT r;
    VariantInit(&r);
    ASSERT_EQ(d->Invoke(3, IID_IUnknown, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr), S_OK);
    ASSERT_EQ(r.vt, VT_DISPATCH);
    EXPECT_EQ(CallId(r.pdispVal, 1), static_cast<LONG>(ownerTid));
    VariantClear(&r);
  }
  d->Release();
  mine->Release();
  SetEvent(stop);
  owner.join();
  EXPECT_EQ(Fake::live.load(), 0) << "every object released";
  EXPECT_EQ(plat::testing::LiveApartmentProxies(), 0u);
  git->Release();
  CloseHandle(stop);
  CoUninitialize();
  plat::apartment::SetHooks({});
}

TEST(UserApartment, CallsAfterOwnerEndedAreDisconnected) {
  plat::user::InstallApartmentHooks();
  CoInitialize(nullptr);
  IGlobalInterfaceTable* git = Git();
  std::promise<std::pair<DWORD, DWORD>> ready;
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    CoInitialize(nullptr);
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    Fake* f = new Fake();
    DWORD cookie = 0;
    git->RegisterInterfaceInGlobal(f, IID_IDispatch, &cookie);
    f->Release();
    ready.set_value({cookie, GetCurrentThreadId()});
    HANDLE h = stop;
    while (MsgWaitForMultipleObjectsEx(1, &h, INFINITE, QS_ALLINPUT, 0) != WAIT_OBJECT_0)
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    git->RevokeInterfaceFromGlobal(cookie);
    plat::testing::PumpUntilIdle();
    CoUninitialize();
  });
  auto [cookie, ownerTid] = ready.get_future().get();
  void* a = nullptr;
  ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, &a), S_OK);
  IDispatch* d = static_cast<IDispatch*>(a);
  SetEvent(stop);
  owner.join();
  DISPPARAMS none{};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(d->Invoke(1, IID_IUnknown, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr), RPC_E_DISCONNECTED);
  EXPECT_EQ(plat::user::CallOnThread(ownerTid, [] {}), plat::user::kDisconnected);
  d->Release();
  EXPECT_EQ(plat::testing::LiveApartmentProxies(), 0u);
  git->Release();
  CloseHandle(stop);
  CoUninitialize();
  plat::apartment::SetHooks({});
}

}  // namespace
