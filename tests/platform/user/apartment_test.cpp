// Apartment proxies over the message layer's transport: calls run on the
// object's home thread, interface pointers in arguments, results, arrays and
// by-reference values are wrapped for the receiving thread and come home as
// the original pointers, and every reference is released on its home thread.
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
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/user/thread_calls.h"
#include "testing/apartment_thread.h"

namespace {

// Runs COM calls between real threads and checks where they land and that no reference is lost.
// AptThread makes an Obj on its own thread and leaves it in the global interface table; another
// thread turns the cookie into a pointer with Get, sends arguments with Call, and learns from
// ThreadOf which thread answered. Flatten and Identity serve to compare pointers before and after
// a crossing. The test objects add to two counters shared by all threads, which the fixture reads
// after pumping the last messages, so a test has to drop its references and end its threads before
// it returns.
std::atomic<int> g_live{0};         // test objects alive
// Atomic because Check counts from whatever thread it runs on. SetUp clears it for each test, but
// not g_live, so an object leaked by one test also fails those after it in the same process.
std::atomic<int> g_wrongThread{0};  // references or calls seen off an object's home thread

// A test object bound to the thread that made it. DISPIDs: 1 answers the
// thread it runs on; 2 calls DISPID 1 on argument 0 and answers that; 3
// answers a copy of argument 0; anything else goes to the handler.
class Obj final : public IDispatchEx, public IServiceProvider {
 public:
  using Handler = std::function<HRESULT(Obj* self, DISPID id, DISPPARAMS* p, VARIANT* r, IServiceProvider* caller)>;
  // The creator owns the first reference, and the current thread becomes home for good. Without a
  // handler, DISPIDs other than 1 to 3 answer DISP_E_MEMBERNOTFOUND.
  explicit Obj(Handler h = nullptr) : home(GetCurrentThreadId()), handler_(std::move(h)) { ++g_live; }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    Check();
    ++queries;
    *out = nullptr;
    // IUnknown goes out through the IDispatchEx base each time, since the object has two bases
    // with an IUnknown of their own and identity checks need one fixed address.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDispatchEx) *out = static_cast<IDispatchEx*>(this);
    else if (riid == IID_IServiceProvider) *out = static_cast<IServiceProvider*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override {
    Check();
    return static_cast<ULONG>(++refs);
  }
  ULONG Release() override {
    Check();
    long n = --refs;
    if (n == 0) {
      // What the object holds goes first, still on the home thread: stored may contain proxies of
      // this thread, and service and parent were made here too. n is a local copy, so it can be
      // returned after the delete.
      VariantClear(&stored);
      if (service) service->Release();
      if (parent) parent->Release();
      --g_live;
      delete this;
    }
    return static_cast<ULONG>(n);
  }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* r, EXCEPINFO*, UINT*) override {
    // Plain Invoke has no caller argument, so a handler reached this way gets a null service
    // provider.
    return InvokeEx(id, 0, DISPATCH_METHOD, p, r, nullptr, nullptr);
  }
  HRESULT GetDispID(BSTR, DWORD, DISPID* id) override {
    Check();
    *id = 1;
    return S_OK;
  }
  HRESULT InvokeEx(DISPID id, LCID, WORD, DISPPARAMS* p, VARIANT* r, EXCEPINFO*, IServiceProvider* caller) override {
    Check();
    ++calls;
    if (id == 1) {
      r->vt = VT_I4;
      r->lVal = static_cast<LONG>(GetCurrentThreadId());
      return S_OK;
    }
    if (id == 2) {
      // Answers where argument 0 lives, as seen from here: with a proxy as argument, the result
      // should be the thread of the object behind it.
      DISPPARAMS none{};
      return p->rgvarg[0].pdispVal->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, r, nullptr, nullptr);
    }
    if (id == 3) return VariantCopy(r, &p->rgvarg[0]);
    return handler_ ? handler_(this, id, p, r, caller) : DISP_E_MEMBERNOTFOUND;
  }
  HRESULT DeleteMemberByName(BSTR, DWORD) override { return S_FALSE; }
  HRESULT DeleteMemberByDispID(DISPID) override { return S_FALSE; }
  HRESULT GetMemberProperties(DISPID, DWORD, DWORD*) override { return DISP_E_MEMBERNOTFOUND; }
  HRESULT GetMemberName(DISPID, BSTR*) override { return DISP_E_MEMBERNOTFOUND; }
  HRESULT GetNextDispID(DWORD, DISPID, DISPID*) override { return S_FALSE; }
  HRESULT GetNameSpaceParent(IUnknown** out) override {
    Check();
    *out = parent ? parent->Unknown() : nullptr;
    if (parent) parent->AddRef();
    return parent ? S_OK : E_NOTIMPL;
  }
  HRESULT QueryService(REFGUID, REFIID riid, void** out) override {
    Check();
    *out = nullptr;
    return service ? service->QueryInterface(riid, out) : E_NOINTERFACE;
  }

  // Lent without AddRef, like Unknown below; both give the same address, so tests may compare
  // either with a pointer that came back.
  IDispatch* Dispatch() { return static_cast<IDispatchEx*>(this); }
  IUnknown* Unknown() { return static_cast<IDispatchEx*>(this); }

  const DWORD home;
  std::atomic<long> refs{1};
  std::atomic<int> queries{0};
  std::atomic<int> calls{0};
  VARIANT stored{};         // handlers may keep a value here (home thread only)
  Obj* service = nullptr;   // answers QueryService
  Obj* parent = nullptr;    // answers GetNameSpaceParent

 private:
  ~Obj() = default;
  void Check() {
    if (GetCurrentThreadId() != home) ++g_wrongThread;
  }
  Handler handler_;
};

IGlobalInterfaceTable* Git() {
  void* p = nullptr;
  CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable, &p);
  return static_cast<IGlobalInterfaceTable*>(p);
}

// An apartment thread that can publish objects made on it.
class AptThread : public qorhs::testing::ApartmentThread {
 public:
  // Registers an object made on this thread in the global interface table.
  DWORD Publish(const std::function<Obj*()>& make) {
    DWORD cookie = 0;
    Run([&] {
      Obj* o = make();
      EXPECT_EQ(Git()->RegisterInterfaceInGlobal(o->Unknown(), IID_IDispatch, &cookie), S_OK);
      // The table took its own reference, so dropping the creator's leaves the table, and later
      // the proxies, to keep the object alive.
      o->Release();
    });
    return cookie;
  }
};

// The pointer belongs to the calling thread's apartment, and the caller owns one reference. T has
// to match iid, since the void pointer is cast unchecked.
template <class T>
T* Get(DWORD cookie, REFIID iid = IID_IDispatch) {
  void* p = nullptr;
  EXPECT_EQ(Git()->GetInterfaceFromGlobal(cookie, iid, &p), S_OK);
  return static_cast<T*>(p);
}

// args are bitwise copies, so no reference is taken and the caller still clears its own values.
// result is initialised, not cleared: an old value in it must be cleared beforehand or is lost.
HRESULT Call(IDispatch* d, DISPID id, VARIANT* result, std::vector<VARIANT> args = {}) {
  DISPPARAMS p{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  VariantInit(result);
  return d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, result, nullptr, nullptr);
}

LONG ThreadOf(IDispatch* d) {
  VARIANT r;
  HRESULT hr = Call(d, 1, &r);
  return SUCCEEDED(hr) && r.vt == VT_I4 ? r.lVal : static_cast<LONG>(hr);
}

// Borrows d without AddRef. Clearing the result therefore uses up a reference the caller has to
// own, such as the first one of a new Obj.
VARIANT Disp(IDispatch* d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = d;
  return v;
}

// A VT_ARRAY|VT_VARIANT holding copies of the given values.
VARIANT Array(std::vector<VARIANT> items) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  // SafeArrayPutElement copies each value, with a reference for each interface and a full copy of
  // a nested array. The inputs stay the caller's to clear, and inner and outer arrays are cleared
  // separately.
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) SafeArrayPutElement(a, &i, &items[i]);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = a;
  return v;
}

// Every interface pointer in v, arrays walked depth first. Null ones are
// left out: a reference to an object whose thread has ended arrives as null.
void Flatten(const VARIANT& v, std::vector<IUnknown*>* out) {
  if (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) {
    if (v.punkVal) out->push_back(v.punkVal);
  } else if (v.vt == (VT_ARRAY | VT_VARIANT)) {
    // Reads only the first dimension, which is enough for the vectors Array makes. The pointers
    // are lent and last as long as v does.
    auto* items = static_cast<VARIANT*>(v.parray->pvData);
    for (ULONG i = 0; i < v.parray->rgsabound[0].cElements; ++i) Flatten(items[i], out);
  }
}
std::vector<IUnknown*> Flatten(const VARIANT& v) {
  std::vector<IUnknown*> out;
  Flatten(v, &out);
  return out;
}

// Gives the IUnknown pointer, by which COM defines identity. It is released at once, so the result
// is good only while the caller holds p.
IUnknown* Identity(IUnknown* p) {
  void* u = nullptr;
  p->QueryInterface(IID_IUnknown, &u);
  static_cast<IUnknown*>(u)->Release();
  return static_cast<IUnknown*>(u);
}

class Apartments : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::user::InstallApartmentHooks();
    CoInitialize(nullptr);
    MSG m;
    // Peeking gives the thread its message queue, which other threads need before they can post
    // calls to it.
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    g_wrongThread = 0;
  }
  void TearDown() override {
    // Releases sent home by threads that have ended wait as messages here; without this they would
    // not have run when the counters are read.
    plat::testing::PumpUntilIdle();
    CoUninitialize();
    EXPECT_EQ(plat::testing::LiveApartmentProxies(), 0u);
    EXPECT_EQ(g_live.load(), 0) << "every object released";
    EXPECT_EQ(g_wrongThread.load(), 0) << "every reference and call on the home thread";
    plat::apartment::SetTransport({});
  }
};

// The array goes from here to x, from x to y, and back the same way. Each hop wraps the pointers
// for the next thread, and each return has to turn them back into what that thread sent.
TEST_F(Apartments, NestedArrayCrossesTwoThreadsAndComesHomeAsTheOriginals) {
  const LONG me = static_cast<LONG>(GetCurrentThreadId());
  Obj* a = new Obj;
  Obj* b = new Obj;
  AptThread x, y;
  // y: checks that what it got are its proxies of our objects, then echoes.
  DWORD yCookie = y.Publish([&] {
    return new Obj([&](Obj*, DISPID, DISPPARAMS* p, VARIANT* r, IServiceProvider*) {
      for (IUnknown* u : Flatten(p->rgvarg[0])) {
        EXPECT_NE(Identity(u), a->Unknown());
        EXPECT_NE(Identity(u), b->Unknown());
        void* d = nullptr;
        EXPECT_EQ(u->QueryInterface(IID_IDispatch, &d), S_OK);
        // This call lands on the test thread, which is still waiting inside its own call to x, so
        // a waiting thread must serve incoming calls.
        EXPECT_EQ(ThreadOf(static_cast<IDispatch*>(d)), me);
        static_cast<IUnknown*>(d)->Release();
      }
      return VariantCopy(r, &p->rgvarg[0]);
    });
  });
  // x: passes the array on to y and hands back what y answered, which must
  // be x's own proxies again.
  DWORD xCookie = x.Publish([&] {
    return new Obj([&](Obj*, DISPID, DISPPARAMS* p, VARIANT* r, IServiceProvider*) {
      std::vector<IUnknown*> mine = Flatten(p->rgvarg[0]);
      IDispatch* toY = Get<IDispatch>(yCookie);
      // Its contents pass to r by plain assignment below, so it is not cleared here.
      VARIANT back;
      HRESULT hr = Call(toY, 10, &back, {p->rgvarg[0]});
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(Flatten(back), mine) << "pointers that come back are the proxies sent";
      toY->Release();
      *r = back;
      return hr;
    });
  });
  IDispatch* toX = Get<IDispatch>(xCookie);
  VARIANT unk;
  VariantInit(&unk);
  unk.vt = VT_UNKNOWN;
  unk.punkVal = b->Unknown();
  VARIANT inner = Array({Disp(b->Dispatch()), Disp(a->Dispatch())});
  VARIANT outer = Array({Disp(a->Dispatch()), inner, unk});
  VARIANT result;
  ASSERT_EQ(Call(toX, 10, &result, {outer}), S_OK);
  // outer is a, then inner with b and a, then b as VT_UNKNOWN, so walking it depth first gives a,
  // b, a, b.
  std::vector<IUnknown*> expected{a->Dispatch(), b->Dispatch(), a->Dispatch(), b->Unknown()};
  EXPECT_EQ(Flatten(result), expected);
  VariantClear(&result);
  VariantClear(&outer);
  VariantClear(&inner);
  toX->Release();
  // Both threads must end before the pump: the references they took on a and b are then on their
  // way home, and the pump carries out those releases before refs is read.
  x.End();
  y.End();
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(a->refs.load(), 1) << "every reference the other threads took came back";
  EXPECT_EQ(b->refs.load(), 1);
  a->Release();
  b->Release();
}

TEST_F(Apartments, ProxyPassedToAThirdThreadCallsTheHomeThread) {
  AptThread x, y;
  DWORD oCookie = x.Publish([] { return new Obj; });
  // y keeps what it is given (DISPID 10), calls it later (11) and drops it (12).
  DWORD yCookie = y.Publish([&] {
    return new Obj([&](Obj* self, DISPID id, DISPPARAMS* p, VARIANT* r, IServiceProvider*) -> HRESULT {
      if (id == 10) {
        VariantCopy(&self->stored, &p->rgvarg[0]);
        // One proxy per object on this thread: the one from the table is the same.
        IUnknown* fromTable = Get<IUnknown>(oCookie, IID_IUnknown);
        EXPECT_EQ(Identity(self->stored.pdispVal), fromTable);
        fromTable->Release();
        return S_OK;
      }
      if (id == 11) {
        r->vt = VT_I4;
        r->lVal = ThreadOf(self->stored.pdispVal);
        return S_OK;
      }
      return VariantClear(&self->stored);
    });
  });
  IDispatch* o = Get<IDispatch>(oCookie);
  IDispatch* toY = Get<IDispatch>(yCookie);
  VARIANT r;
  // DISPID 2 makes y call the object through the proxy it was just given; the answer is x's
  // thread, not ours, although the pointer came from us.
  ASSERT_EQ(Call(toY, 2, &r, {Disp(o)}), S_OK);
  EXPECT_EQ(r.lVal, static_cast<LONG>(x.tid));
  ASSERT_EQ(Call(toY, 10, &r, {Disp(o)}), S_OK);
  o->Release();  // y's proxy does not depend on ours
  EXPECT_EQ(plat::testing::LiveApartmentProxies(), 2u) << "our proxy of y and y's proxy of the object";
  ASSERT_EQ(Call(toY, 11, &r), S_OK);
  EXPECT_EQ(r.lVal, static_cast<LONG>(x.tid));
  ASSERT_EQ(Call(toY, 12, &r), S_OK);
  toY->Release();
  x.End();
  y.End();
}

TEST_F(Apartments, ByReferenceValuesAreWrappedBothWays) {
  const LONG me = static_cast<LONG>(GetCurrentThreadId());
  AptThread x;
  std::atomic<LONG> seen{0};
  // 10: VT_BYREF|VT_VARIANT; 11: VT_BYREF|VT_DISPATCH; 12: VT_BYREF|VT_ARRAY.
  // Each calls what it finds and puts a new object of this thread there.
  DWORD cookie = x.Publish([&] {
    return new Obj([&](Obj*, DISPID id, DISPPARAMS* p, VARIANT*, IServiceProvider*) -> HRESULT {
      VARIANT& arg = p->rgvarg[0];
      if (id == 10 && arg.vt == (VT_BYREF | VT_VARIANT) && arg.pvarVal->vt == VT_DISPATCH) {
        seen = ThreadOf(arg.pvarVal->pdispVal);
        // Gives back the callee's reference to the old value; the new object's first reference
        // then moves into the slot and belongs to the caller.
        VariantClear(arg.pvarVal);
        *arg.pvarVal = Disp((new Obj)->Dispatch());
        return S_OK;
      }
      if (id == 11 && arg.vt == (VT_BYREF | VT_DISPATCH)) {
        seen = ThreadOf(*arg.ppdispVal);
        (*arg.ppdispVal)->Release();
        *arg.ppdispVal = (new Obj)->Dispatch();
        return S_OK;
      }
      if (id == 12 && arg.vt == (VT_BYREF | VT_ARRAY | VT_VARIANT)) {
        auto* items = static_cast<VARIANT*>((*arg.pparray)->pvData);
        seen = ThreadOf(items[0].pdispVal);
        VARIANT fresh = Disp((new Obj)->Dispatch());
        LONG i = 0;
        // The array releases the old element and takes a copy of fresh, whose own reference is
        // then cleared.
        SafeArrayPutElement(*arg.pparray, &i, &fresh);
        VariantClear(&fresh);
        return S_OK;
      }
      return E_INVALIDARG;
    });
  });
  IDispatch* o = Get<IDispatch>(cookie);
  Obj* a = new Obj;
  VARIANT r;

  VARIANT held = Disp(a->Dispatch());
  // The callee will release what it replaces, so held needs a reference of its own: a goes from 1
  // to 2 here and is back at 1 after the swap.
  a->AddRef();
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &held;
  ASSERT_EQ(Call(o, 10, &r, {ref}), S_OK);
  EXPECT_EQ(seen.load(), me) << "the callee got a proxy of our object";
  ASSERT_EQ(held.vt, VT_DISPATCH);
  EXPECT_EQ(ThreadOf(held.pdispVal), static_cast<LONG>(x.tid)) << "and handed back a proxy of its own";
  VariantClear(&held);

  IDispatch* slot = a->Dispatch();
  a->AddRef();
  ref.vt = VT_BYREF | VT_DISPATCH;
  ref.ppdispVal = &slot;
  // Cleared so that the answer of the call before cannot pass for this one's.
  seen = 0;
  ASSERT_EQ(Call(o, 11, &r, {ref}), S_OK);
  EXPECT_EQ(seen.load(), me);
  EXPECT_NE(slot, a->Dispatch());
  EXPECT_EQ(ThreadOf(slot), static_cast<LONG>(x.tid));
  slot->Release();

  VARIANT arr = Array({Disp(a->Dispatch())});
  ref.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
  ref.pparray = &arr.parray;
  seen = 0;
  ASSERT_EQ(Call(o, 12, &r, {ref}), S_OK);
  EXPECT_EQ(seen.load(), me);
  std::vector<IUnknown*> now = Flatten(arr);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(ThreadOf(static_cast<IDispatch*>(now[0])), static_cast<LONG>(x.tid));
  VariantClear(&arr);

  EXPECT_EQ(a->refs.load(), 1) << "replaced values were released";
  a->Release();
  o->Release();
  x.End();
}

TEST_F(Apartments, CallsAfterTheHomeThreadEndedFailAndTouchNothing) {
  AptThread x, y;
  DWORD cookie = x.Publish([] { return new Obj; });
  DWORD yCookie = y.Publish([] {
    return new Obj([](Obj*, DISPID, DISPPARAMS* p, VARIANT* r, IServiceProvider*) {
      r->vt = VT_ERROR;
      // The null parameters and result rely on the proxy being disconnected: the call has to fail
      // before it reaches an Obj, which writes its answer through r.
      r->scode = p->rgvarg[0].pdispVal->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr);
      return S_OK;
    });
  });
  IDispatch* o = Get<IDispatch>(cookie);
  void* ex = nullptr;
  // Fetched while x still runs, so that below a second interface of the same proxy can be tried
  // after the end.
  ASSERT_EQ(o->QueryInterface(IID_IDispatchEx, &ex), S_OK);
  x.End();
  EXPECT_EQ(g_live.load(), 1) << "the object was released on its thread when it ended";

  Obj* a = new Obj;
  VARIANT r;
  // The failure has to come before packing: wrapping the argument would query a or take a
  // reference, which the next two checks would show.
  EXPECT_EQ(Call(o, 2, &r, {Disp(a->Dispatch())}), RPC_E_DISCONNECTED);
  EXPECT_EQ(a->refs.load(), 1);
  EXPECT_EQ(a->queries.load(), 0) << "the argument was not even packed";
  DISPID id = 0;
  EXPECT_EQ(static_cast<IDispatchEx*>(ex)->GetDispID(nullptr, 0, &id), RPC_E_DISCONNECTED);
  void* sp = nullptr;
  // IServiceProvider was not asked for before the end, so the proxy would need the home thread to
  // answer.
  EXPECT_EQ(o->QueryInterface(IID_IServiceProvider, &sp), RPC_E_DISCONNECTED);
  // Passed on, it stays disconnected on the next thread.
  IDispatch* toY = Get<IDispatch>(yCookie);
  ASSERT_EQ(Call(toY, 10, &r, {Disp(o)}), S_OK);
  EXPECT_EQ(r.scode, RPC_E_DISCONNECTED);
  toY->Release();
  static_cast<IUnknown*>(ex)->Release();
  o->Release();
  a->Release();
  y.End();
}

TEST_F(Apartments, IdentityInterfacesAndServices) {
  const LONG me = static_cast<LONG>(GetCurrentThreadId());
  AptThread x;
  Obj* home = nullptr;
  DWORD cookie = x.Publish([&] {
    home = new Obj([](Obj*, DISPID, DISPPARAMS*, VARIANT* r, IServiceProvider* caller) -> HRESULT {
      // The caller's service provider is a proxy calling the caller's thread.
      if (!caller) return E_POINTER;
      IDispatch* d = nullptr;
      // QueryService in Obj ignores the service id, so IID_NULL will do. The object it finds lives
      // with the caller, and the ThreadOf below therefore gives the caller's thread.
      HRESULT hr = caller->QueryService(IID_NULL, IID_IDispatch, reinterpret_cast<void**>(&d));
      if (FAILED(hr)) return hr;
      r->vt = VT_I4;
      r->lVal = ThreadOf(d);
      d->Release();
      return S_OK;
    });
    home->service = new Obj;
    home->parent = new Obj;
    return home;
  });
  IUnknown* u1 = Get<IUnknown>(cookie, IID_IUnknown);
  IUnknown* u2 = Get<IUnknown>(cookie, IID_IUnknown);
  EXPECT_EQ(u1, u2) << "one proxy per object and thread";
  IDispatchEx* ex = nullptr;
  ASSERT_EQ(u1->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)), S_OK);
  EXPECT_EQ(Identity(ex), u1);

  int before = home->queries.load();
  void* none = nullptr;
  EXPECT_EQ(u1->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(home->queries.load(), before) << "an interface without a proxy is refused without asking";

  IServiceProvider* sp = nullptr;
  ASSERT_EQ(u1->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&sp)), S_OK);
  IDispatch* service = nullptr;
  ASSERT_EQ(sp->QueryService(IID_NULL, IID_IDispatch, reinterpret_cast<void**>(&service)), S_OK);
  EXPECT_NE(Identity(service), u1);
  EXPECT_EQ(ThreadOf(service), static_cast<LONG>(x.tid));
  IUnknown* parent = nullptr;
  ASSERT_EQ(ex->GetNameSpaceParent(&parent), S_OK);
  EXPECT_NE(Identity(parent), u1);
  EXPECT_NE(Identity(parent), Identity(service));

  Obj* mine = new Obj;
  mine->service = new Obj;
  DISPPARAMS noArgs{};
  VARIANT r;
  VariantInit(&r);
  // InvokeEx rather than Invoke, as only it carries a caller. mine stays on this thread and
  // supplies its service, so the answer is me.
  ASSERT_EQ(ex->InvokeEx(10, 0, DISPATCH_METHOD, &noArgs, &r, nullptr, mine), S_OK);
  EXPECT_EQ(r.lVal, me);

  mine->Release();
  parent->Release();
  service->Release();
  sp->Release();
  ex->Release();
  u2->Release();
  u1->Release();
  x.End();
}

TEST_F(Apartments, ProxyReleasedDuringItsOwnCallLivesUntilTheCallReturns) {
  AptThread x;
  DWORD cookie = x.Publish([] {
    return new Obj([](Obj* self, DISPID, DISPPARAMS* p, VARIANT* r, IServiceProvider*) {
      DISPPARAMS none{};
      HRESULT hr = p->rgvarg[0].pdispVal->Invoke(20, IID_NULL, 0, DISPATCH_METHOD, &none, r, nullptr, nullptr);
      ++self->calls;  // still alive: the proxy's reference went home only after this call
      return hr;
    });
  });
  IDispatch* o = Get<IDispatch>(cookie);
  ASSERT_EQ(Git()->RevokeInterfaceFromGlobal(cookie), S_OK);  // our proxy holds the only reference
  // Called back while we wait in o's call: drops our only reference to o.
  Obj* callback = new Obj([&](Obj*, DISPID, DISPPARAMS*, VARIANT* r, IServiceProvider*) {
    std::exchange(o, nullptr)->Release();
    r->vt = VT_I4;
    r->lVal = 7;
    return S_OK;
  });
  // A plain copy without a reference, needed because the callback empties o in mid-call. After the
  // call returns it points to a proxy that is gone.
  IDispatch* target = o;
  VARIANT r;
  ASSERT_EQ(Call(target, 10, &r, {Disp(callback->Dispatch())}), S_OK);
  EXPECT_EQ(r.lVal, 7);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(plat::testing::LiveApartmentProxies(), 0u) << "gone once the call returned";
  callback->Release();
  x.End();
}

// An interface of a library of its own, proxied the same way as the built-in ones.
constexpr IID IID_ITestPipe = {0x2F1B9C40, 0x5A7E, 0x4C21, {0x9D, 0x03, 0x6E, 0x11, 0xA4, 0x58, 0xC2, 0x7B}};
// The four methods cover a value sent, a value returned, interface pointers both ways in one call,
// and a plain number returned.
struct ITestPipe : IUnknown {
  virtual HRESULT Put(VARIANT* value) = 0;
  virtual HRESULT Take(VARIANT* value) = 0;
  virtual HRESULT Swap(IDispatch* given, IDispatch** back) = 0;
  virtual HRESULT Thread(LONG* tid) = 0;

 protected:
  ~ITestPipe() = default;
};
// Each row gives a method's name, its parameters and the arguments to pass on. Put and Take have
// the same parameter type, so only the Out mark on Take tells that its value just travels back.
#define TEST_PIPE_PROXY_METHODS(M, L)                     \
  M(Put, (VARIANT * value), (value))                      \
  M(Take, (VARIANT * value), (::plat::apartment::Out(value))) \
  M(Swap, (IDispatch * given, IDispatch * *back), (given, back)) \
  M(Thread, (LONG * tid), (tid))
QORHS_INTERFACE_PROXY(TestPipeProxy, ITestPipe, TEST_PIPE_PROXY_METHODS);

class Pipe final : public ITestPipe {
 public:
  Pipe() : home(GetCurrentThreadId()) {
    ++g_live;
    VariantInit(&held_);
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    Check();
    *out = nullptr;
    if (!(riid == IID_IUnknown) && !(riid == IID_ITestPipe)) return E_NOINTERFACE;
    *out = static_cast<ITestPipe*>(this);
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
      VariantClear(&held_);
      --g_live;
      delete this;
    }
    return static_cast<ULONG>(n);
  }
  HRESULT Put(VARIANT* value) override {
    Check();
    givenThread = 0;
    // Keeps the thread of the last pointer only. The cast needs values that hold IDispatch
    // pointers, even those typed VT_UNKNOWN.
    for (IUnknown* u : Flatten(*value)) givenThread = ThreadOf(static_cast<IDispatch*>(u));
    VariantClear(&held_);
    return VariantCopy(&held_, value);
  }
  HRESULT Take(VARIANT* value) override {
    Check();
    *value = held_;
    // The value was moved, not copied, so held_ is emptied to keep Release from clearing it a
    // second time; a second Take gives an empty value.
    VariantInit(&held_);
    return S_OK;
  }
  HRESULT Swap(IDispatch* given, IDispatch** back) override {
    Check();
    givenThread = ThreadOf(given);
    *back = (new Obj)->Dispatch();
    return S_OK;
  }
  HRESULT Thread(LONG* tid) override {
    Check();
    *tid = static_cast<LONG>(GetCurrentThreadId());
    return S_OK;
  }
  const DWORD home;
  std::atomic<LONG> givenThread{0};

 private:
  ~Pipe() = default;
  void Check() {
    if (GetCurrentThreadId() != home) ++g_wrongThread;
  }
  std::atomic<long> refs_{1};
  VARIANT held_;
};

TEST_F(Apartments, RegisteredInterfaceProxiesMarshalEveryParameterKind) {
  const LONG me = static_cast<LONG>(GetCurrentThreadId());
  AptThread x;
  Pipe* pipe = nullptr;
  DWORD cookie = 0;
  x.Run([&] {
    pipe = new Pipe;
    // Registered as IUnknown, because no proxy class for ITestPipe is registered at this point and
    // the test first wants the refusal.
    EXPECT_EQ(Git()->RegisterInterfaceInGlobal(pipe, IID_IUnknown, &cookie), S_OK);
    pipe->Release();
  });
  IUnknown* u = Get<IUnknown>(cookie, IID_IUnknown);
  ITestPipe* p = nullptr;
  EXPECT_EQ(u->QueryInterface(IID_ITestPipe, reinterpret_cast<void**>(&p)), E_NOINTERFACE) << "no proxy class yet";
  plat::apartment::RegisterInterfaceProxy(IID_ITestPipe, &plat::apartment::MakeInterfaceProxy<TestPipeProxy>);
  ASSERT_EQ(u->QueryInterface(IID_ITestPipe, reinterpret_cast<void**>(&p)), S_OK);
  EXPECT_EQ(Identity(p), u);

  LONG tid = 0;
  ASSERT_EQ(p->Thread(&tid), S_OK);
  EXPECT_EQ(tid, static_cast<LONG>(x.tid));

  Obj* a = new Obj;
  VARIANT inner = Array({Disp(a->Dispatch())});
  VARIANT value = Array({inner, Disp(a->Dispatch())});
  ASSERT_EQ(p->Put(&value), S_OK);
  EXPECT_EQ(pipe->givenThread.load(), me) << "the kept copy holds proxies calling us";
  EXPECT_EQ(Flatten(value), (std::vector<IUnknown*>{a->Dispatch(), a->Dispatch()})) << "our value is unchanged";
  VARIANT back;
  VariantInit(&back);
  ASSERT_EQ(p->Take(&back), S_OK);
  // Pipe hands over the proxies it kept, and on the way back they become a's own pointer again,
  // twice, as in the value sent.
  EXPECT_EQ(Flatten(back), Flatten(value)) << "and comes home as our own pointers";
  VariantClear(&back);
  VariantClear(&value);
  VariantClear(&inner);

  IDispatch* swapped = nullptr;
  ASSERT_EQ(p->Swap(a->Dispatch(), &swapped), S_OK);
  EXPECT_EQ(pipe->givenThread.load(), me);
  EXPECT_EQ(ThreadOf(swapped), static_cast<LONG>(x.tid));
  swapped->Release();

  // A null factory takes the registration back. p and u are released after it, so existing proxies
  // must not depend on it.
  plat::apartment::RegisterInterfaceProxy(IID_ITestPipe, nullptr);
  p->Release();
  u->Release();
  x.End();
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(a->refs.load(), 1);
  a->Release();
}

TEST_F(Apartments, ExceptionsReachTheCallerAndLeakNothing) {
  AptThread x;
  DWORD cookie = x.Publish([] {
    // The return type is spelled out, since a lambda that only throws would be deduced as void and
    // not fit Handler.
    return new Obj([](Obj*, DISPID, DISPPARAMS*, VARIANT*, IServiceProvider*) -> HRESULT {
      throw std::runtime_error("thrown at home");
    });
  });
  IDispatch* o = Get<IDispatch>(cookie);
  Obj* a = new Obj;
  VARIANT r;
  VARIANT arg = Array({Disp(a->Dispatch())});
  EXPECT_THROW(Call(o, 10, &r, {arg}), std::runtime_error);
  VariantClear(&arg);
  x.Run([] {});  // let the home thread run what was handed to it
  plat::testing::PumpUntilIdle();
  // The reference taken on a for the crossing must come back on this path as well.
  EXPECT_EQ(a->refs.load(), 1);
  a->Release();
  o->Release();
  x.End();
}

// Several threads wrap, call and release the same objects while one of the
// homes ends under them.
TEST_F(Apartments, StressManyThreadsSameObjects) {
  // Four workers of 60 rounds make 240, and h2 is ended once at least 120 are done, while others
  // are still to come.
  constexpr int kWorkers = 4;
  constexpr int kRounds = 60;
  AptThread h1, h2;
  // A hub calls DISPID 1 on every interface in argument 0, keeps it, and
  // answers what the previous caller left.
  auto hub = [] {
    return new Obj([](Obj* self, DISPID, DISPPARAMS* p, VARIANT* r, IServiceProvider*) -> HRESULT {
      for (IUnknown* u : Flatten(p->rgvarg[0])) {
        void* d = nullptr;
        if (SUCCEEDED(u->QueryInterface(IID_IDispatch, &d))) {
          ThreadOf(static_cast<IDispatch*>(d));
          static_cast<IUnknown*>(d)->Release();
        }
      }
      *r = self->stored;
      // The old value now belongs to r. Without this, VariantCopy would clear stored first and
      // release what r is about to return.
      VariantInit(&self->stored);
      return VariantCopy(&self->stored, &p->rgvarg[0]);
    });
  };
  DWORD c1 = h1.Publish(hub);
  DWORD c2 = h2.Publish(hub);
  std::atomic<int> rounds{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      // Each worker is an apartment with its own message queue, because the hubs and other workers
      // call the object it makes.
      CoInitialize(nullptr);
      MSG m;
      PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
      for (int i = 0; i < kRounds; ++i) {
        void* p1 = nullptr;
        void* p2 = nullptr;
        Git()->GetInterfaceFromGlobal(c1, IID_IDispatch, &p1);
        Git()->GetInterfaceFromGlobal(c2, IID_IDispatch, &p2);  // fails once h2 has ended
        Obj* own = new Obj;
        // The first pass calls h1 and passes h2 along, the second the other way round; a target
        // that is null, as p2 is after h2 ended, is skipped.
        for (int t = 0; t < 2; ++t) {
          auto* target = static_cast<IDispatch*>(t == 0 ? p1 : p2);
          auto* other = static_cast<IDispatch*>(t == 0 ? p2 : p1);
          if (!target) continue;
          // The other hub, and our object twice, once in a nested array. (A
          // hub is not sent itself: it would keep itself alive.)
          VARIANT inner = Array({Disp(own->Dispatch()), other ? Disp(other) : VARIANT{}});
          VARIANT arg = Array({Disp(own->Dispatch()), inner});
          VARIANT r;
          HRESULT hr = Call(target, 10, &r, {arg});
          VariantClear(&arg);
          VariantClear(&inner);
          if (hr != S_OK && hr != RPC_E_DISCONNECTED) ++failures;
          // What another worker left: call its object now and then.
          std::vector<IUnknown*> got = Flatten(r);
          if (!got.empty() && i % 4 == 0) ThreadOf(static_cast<IDispatch*>(got[0]));
          VariantClear(&r);
        }
        own->Release();
        if (p1) static_cast<IUnknown*>(p1)->Release();
        if (p2) static_cast<IUnknown*>(p2)->Release();
        ++rounds;
      }
      // Must come before CoUninitialize, so that releases of this worker's objects that others
      // sent home still run.
      plat::testing::PumpUntilIdle();
      CoUninitialize();
    });
  }
  while (rounds.load() < kWorkers * kRounds / 2) std::this_thread::yield();
  h2.End();
  // h1 stays up until the workers are joined, so only h2 vanishes under them.
  for (std::thread& t : workers) t.join();
  h1.End();
  EXPECT_EQ(failures.load(), 0);
  // Nothing here revokes the cookies, so the ending threads must have cleared their own table
  // entries.
  EXPECT_EQ(plat::testing::GitEntryCount(), 0u);
}

}  // namespace
