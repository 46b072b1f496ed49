// COM runtime and the global interface table.
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/ole.h>
#include <plat/testing/com.h>
#include <plat/thread.h>

#include <thread>

#include "platform/com/fake_dispatch.h"

namespace git_test {

const CLSID kFakeClass = {0x1234ABCD, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Creation function for the class registry. The new object starts at one reference, the query adds
// the caller's and Release drops the first: 1, 2, 1. If riid is refused the count goes from 1 to
// 0, which deletes the object.
HRESULT MakeFake(IUnknown*, REFIID riid, void** out) {
  auto* f = new FakeDispatch;
  HRESULT hr = f->QueryInterface(riid, out);
  f->Release();
  return hr;
}

// Runs each test body on a thread with COM initialised. Expecting S_OK and not S_FALSE also proves
// that the thread came in uninitialised.
class ComThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // The caller owns the returned reference. A failed creation is recorded without stopping the
  // test.
  IGlobalInterfaceTable* Git() {
    IGlobalInterfaceTable* git = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)),
              S_OK);
    return git;
  }
};

TEST(ComRuntime, InitialisationCountsAndModels) {
  // Initialisation is counted per thread, so a new thread gives a known start at zero.
  std::thread([] {
    EXPECT_FALSE(plat::com::IsThreadInitialized());
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // S_FALSE is still a success and raises the count to 2, so it needs its own CoUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    // A refused change of model adds nothing to the count, which is why two CoUninitialize calls
    // are enough: 2, 1, 0.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    EXPECT_TRUE(plat::com::IsThreadInitialized());
    CoUninitialize();
    EXPECT_FALSE(plat::com::IsThreadInitialized());
    // With the count back at zero the thread is free to pick the other model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_TRUE(plat::com::IsThreadMultithreaded());
    CoUninitialize();
  }).join();
}

TEST_F(ComThread, ClassRegistry) {
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(kFakeClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &out), REGDB_E_CLASSNOTREG);
  {
    // The registration lasts until the closing brace; the same creation fails before and after
    // this block.
    plat::testing::ScopedClassRegistration reg(kFakeClass, "Fake", &MakeFake);
    ASSERT_EQ(CoCreateInstance(kFakeClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatchEx, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(CoCreateInstance(kFakeClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &out), REGDB_E_CLASSNOTREG);
    auto* outer = new FakeDispatch;
    // MakeFake ignores its outer argument and would succeed, so the refusal has to come from the
    // runtime before it is called.
    EXPECT_EQ(CoCreateInstance(kFakeClass, outer->Unknown(), CLSCTX_ALL, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
    outer->Release();
    const IID unknownIid = {9, 9, 9, {9}};
    // Here MakeFake does run: the object's own QueryInterface refuses the riid and clears out, and
    // the object is deleted again.
    EXPECT_EQ(CoCreateInstance(kFakeClass, nullptr, CLSCTX_ALL, unknownIid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(kFakeClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &out), S_OK);
    static_cast<IUnknown*>(out)->Release();
    factory->Release();
  }
  EXPECT_EQ(CoCreateInstance(kFakeClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &out), REGDB_E_CLASSNOTREG);
}

TEST_F(ComThread, GitRegisterGetRevoke) {
  IGlobalInterfaceTable* git = Git();
  ASSERT_NE(git, nullptr);
  // The table is shared by the whole process, so counts are compared with this starting value and
  // not with zero.
  size_t before = plat::testing::GitEntryCount();
  auto* obj = new FakeDispatch;
  DWORD cookie = 0;
  ASSERT_EQ(git->RegisterInterfaceInGlobal(obj->Unknown(), IID_IUnknown, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(obj->refs.load(), 2);  // the entry's reference
  EXPECT_EQ(plat::testing::GitEntryCount(), before + 1);

  IDispatchEx* ex = nullptr;
  // The entry was registered as IID_IUnknown, yet another interface of the object can be asked
  // for.
  ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatchEx, reinterpret_cast<void**>(&ex)), S_OK);
  EXPECT_EQ(ex, static_cast<IDispatchEx*>(obj));  // same thread: the object itself
  ex->Release();

  DWORD second = 0;
  // Registering the same object again makes a separate entry, so revoking the second cookie leaves
  // the first one valid.
  ASSERT_EQ(git->RegisterInterfaceInGlobal(obj->Unknown(), IID_IUnknown, &second), S_OK);
  EXPECT_NE(second, cookie);
  ASSERT_EQ(git->RevokeInterfaceFromGlobal(second), S_OK);

  ASSERT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
  // The count goes from 2 back to 1, leaving the creator's reference.
  EXPECT_EQ(obj->refs.load(), 1);
  void* out = nullptr;
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
  EXPECT_EQ(git->RegisterInterfaceInGlobal(nullptr, IID_IUnknown, &cookie), E_INVALIDARG);
  EXPECT_EQ(plat::testing::GitEntryCount(), before);
  obj->Release();
  git->Release();
}

TEST_F(ComThread, EndOfApartmentDropsItsEntries) {
  IGlobalInterfaceTable* git = Git();
  // The object is made on this thread but registered by the worker, so the entry follows the
  // apartment that registered it, not the one that created the object.
  auto* obj = new FakeDispatch;
  DWORD cookie = 0;
  size_t before = plat::testing::GitEntryCount();
  std::thread([&] {
    CoInitialize(nullptr);
    ASSERT_EQ(git->RegisterInterfaceInGlobal(obj->Unknown(), IID_IDispatch, &cookie), S_OK);
    EXPECT_EQ(plat::testing::GitEntryCount(), before + 1);
    CoUninitialize();  // the apartment ends: its entries are released on this thread
    EXPECT_EQ(obj->refs.load(), 1);
  }).join();
  void* out = nullptr;
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, &out), E_INVALIDARG);
  EXPECT_EQ(plat::testing::GitEntryCount(), before);

  // A thread that ends without uninitialising ends its apartment as well.
  std::thread([&] {
    CoInitialize(nullptr);
    ASSERT_EQ(git->RegisterInterfaceInGlobal(obj->Unknown(), IID_IDispatch, &cookie), S_OK);
  }).join();
  // Checked after join, because the entry goes away as part of the thread's end.
  EXPECT_EQ(plat::testing::GitEntryCount(), before);
  EXPECT_EQ(obj->refs.load(), 1);
  obj->Release();
}

TEST_F(ComThread, WithoutTransportOtherThreadsGetTheObjectItself) {
  // An empty transport leaves no way to call into another apartment, so no proxy can be made.
  plat::testing::ScopedApartmentTransport none({});
  IGlobalInterfaceTable* git = Git();
  auto* bound = new FakeDispatch;
  DWORD cookie = 0;
  ASSERT_EQ(git->RegisterInterfaceInGlobal(bound->Unknown(), IID_IUnknown, &cookie), S_OK);

  std::thread([&] {
    void* out = nullptr;
    // The cookie is valid at this point; the call fails because this thread has not initialised
    // COM, and the same call succeeds just after CoInitialize.
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, &out), CO_E_NOTINITIALIZED);
    CoInitialize(nullptr);
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, &out), S_OK);
    // Compared as raw addresses, which works because QueryInterface and Dispatch both use the
    // IDispatchEx base.
    EXPECT_EQ(out, static_cast<void*>(bound->Dispatch()));
    static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);  // nobody to hand the release to: at once
    CoUninitialize();
  }).join();
  // The entry's reference was dropped by the other thread, with the creator's still held.
  EXPECT_EQ(bound->refs.load(), 1);
  EXPECT_EQ(plat::testing::LiveProxyCount(), 0u);
  bound->Release();
}

namespace {
// A live class object whose instances are FakeDispatch objects.
class FakeFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  // Reaching zero deletes nothing, so the count serves only for the test to inspect.
  ULONG Release() override { return static_cast<ULONG>(--refs); }  // lives on the test's stack
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    // Counted before the outer check, so a refused aggregation counts as well.
    ++created;
    if (outer) return CLASS_E_NOAGGREGATION;
    return MakeFake(nullptr, riid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  std::atomic<long> refs{1};
  int created = 0;
};
}  // namespace

TEST_F(ComThread, LiveClassObjectsComeFirst) {
  FakeFactory factory;
  // The class is now known twice, through MakeFake in the registry and through the live factory
  // below; created tells which of them served a request.
  plat::testing::ScopedClassRegistration reg(kFakeClass, "Fake", &MakeFake);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kFakeClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_EQ(factory.refs.load(), 2);
  void* out = nullptr;
  ASSERT_EQ(CoCreateInstance(kFakeClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(factory.created, 1);
  ASSERT_EQ(CoGetClassObject(kFakeClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &out), S_OK);
  EXPECT_EQ(out, static_cast<IClassFactory*>(&factory));
  static_cast<IUnknown*>(out)->Release();

  // Must come before factory leaves scope, since the runtime holds a pointer to it. The count
  // falls from 2 to 1.
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs.load(), 1);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  ASSERT_EQ(CoCreateInstance(kFakeClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &out), S_OK);  // the registry
  static_cast<IUnknown*>(out)->Release();
  // Still 1, so the last object came through MakeFake and not through the revoked factory.
  EXPECT_EQ(factory.created, 1);
}

}  // namespace git_test
