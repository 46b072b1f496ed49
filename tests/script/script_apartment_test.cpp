// A script function handed to another thread through the global interface
// table: the other thread gets a proxy whose calls run on the script's own
// thread while that thread pumps; the wrapper itself refuses foreign threads.
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/guids.h>
#include <plat/ole.h>
#include <plat/script.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <thread>

namespace {

IGlobalInterfaceTable* Git() {
  void* p = nullptr;
  CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable, &p);
  return static_cast<IGlobalInterfaceTable*>(p);
}

// The same function is called twice from a second thread: first through the bare pointer, which
// must fail, then through a proxy from the table, which must reach the script.
TEST(ScriptApartment, GitProxyCallRunsOnTheOwnerThreadWhileItPumps) {
  plat::user::InstallApartmentHooks();
  CoInitialize(nullptr);
  MSG m;
  // Peeking makes the system create this thread's message queue before another thread needs to
  // post to it.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  {
    plat::script::ScriptRealm realm;
    VARIANT f;
    ASSERT_EQ(realm.Eval(u"var calls = []; (function (a) { calls.push(a); return a * 2; })", &f, nullptr), S_OK);
    ASSERT_EQ(f.vt, VT_DISPATCH);
    IGlobalInterfaceTable* git = Git();
    DWORD cookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(f.pdispVal, IID_IDispatch, &cookie), S_OK);

    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HRESULT direct = S_OK, viaProxy = E_FAIL;
    LONG answer = 0;
    // Carried across without marshaling on purpose, to show the wrapper's own thread check.
    IDispatch* raw = f.pdispVal;
    std::thread other([&] {
      CoInitialize(nullptr);
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      VARIANT r;
      VariantInit(&r);
      direct = raw->Invoke(DISPID_VALUE, IID_NULL, 0x409, DISPATCH_METHOD, &none, &r, nullptr, nullptr);
      IDispatch* proxy = nullptr;
      if (SUCCEEDED(Git()->GetInterfaceFromGlobal(cookie, IID_IDispatch, reinterpret_cast<void**>(&proxy))) && proxy) {
        VARIANT arg;
        arg.vt = VT_I4;
        arg.lVal = 21;
        DISPPARAMS one{&arg, nullptr, 1, 0};
        viaProxy = proxy->Invoke(DISPID_VALUE, IID_NULL, 0x409, DISPATCH_METHOD, &one, &r, nullptr, nullptr);
        answer = r.vt == VT_I4 ? r.lVal : -1;
        proxy->Release();
      }
      CoUninitialize();
      // Signalled last, so this thread's COM teardown is over before the owner stops pumping.
      SetEvent(done);
    });
    // A plain join would deadlock: the proxy call waits for this thread to handle messages. The
    // wait returns WAIT_OBJECT_0 for the event and a different value for new input, which is then
    // pumped.
    while (MsgWaitForMultipleObjectsEx(1, &done, INFINITE, QS_ALLINPUT, 0) != WAIT_OBJECT_0)
      plat::testing::PumpUntilIdle();
    other.join();
    CloseHandle(done);
    EXPECT_EQ(direct, RPC_E_WRONG_THREAD);
    EXPECT_EQ(viaProxy, S_OK);
    EXPECT_EQ(answer, 42);
    VARIANT seen;
    ASSERT_EQ(realm.Eval(u"calls.join()", &seen, nullptr), S_OK);
    // A single 21 shows that the refused direct call never entered the function.
    EXPECT_EQ(std::u16string(seen.bstrVal, SysStringLen(seen.bstrVal)), u"21");
    VariantClear(&seen);
    git->RevokeInterfaceFromGlobal(cookie);
    git->Release();
    VariantClear(&f);
    plat::testing::PumpUntilIdle();
  }
  // Checked outside the block, because the realm has to be destroyed first.
  EXPECT_EQ(plat::script::LiveHeaps(), 0);
  CoUninitialize();
  plat::apartment::SetTransport({});
}

}  // namespace
