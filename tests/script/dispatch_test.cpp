/*
 * Drives CQORDispatchEx through its COM interfaces: name lookup under the construction flags,
 * lifecycle notifications, shared member tables, marshalling and the global interface table.
 * Objects come from CQORDispatchEx::New, which takes a lookup callback and an invoke callback,
 * either of which may be null. RecordingInvoke stores what it sees in g_log, and the tests read
 * that log to learn when and how the object called out. Live objects and server locks are read
 * through free functions, so tests compare them with a value taken beforehand. References are
 * released by hand, and several tests use the final count to show that the calls before it were
 * balanced.
 */
#include "script/dispatch.h"

#include "script/member_table.h"
#include "script_fakes.h"

#include <plat/testing/com.h>
#include <plat/thread.h>

#include <functional>

#include <string>
#include <thread>
#include <vector>

namespace dispatch_test {

// Records every invoke-callback call with the in-callback word it saw.
struct CallbackLog {
  // The in-callback word has to be sampled during the call, because it reads 0 again once New has
  // returned.
  struct Call {
    DISPID id;
    WORD flags;
    DWORD inCallback;
    bool zero;  // every argument after the object zero
  };
  std::vector<Call> calls;
};
// The invoke callback gets no context argument from the test, so its records go to a global.
CallbackLog g_log;

HRESULT RecordingInvoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* ei, IServiceProvider* caller) {
  // An id of 0 does not mark a notification by itself, as DISPID_VALUE is also 0. A script `new`
  // on that id carries DISPATCH_CONSTRUCT in flags, so testing the other arguments too keeps the
  // two apart.
  g_log.calls.push_back({id, flags, object->inCallback(),
                         id == 0 && lcid == 0 && flags == 0 && !params && !result && !ei && !caller});
  // Notifications pass no result pointer, so it is tested before being set to empty.
  if (result) VariantInit(result);
  return S_OK;
}

// Answers 77 for every name (shows which names reach the lookup callback).
HRESULT AnswerAll(CQORDispatchEx*, const WCHAR*, DWORD, DISPID* id) {
  *id = 77;
  return S_OK;
}

// Drops the DWORD of name flags, so LookupMember works from the object and the name alone.
HRESULT Standard(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

class DispatchTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    // Cleared after the base setup, so nothing recorded earlier counts towards a test's expected
    // number of calls.
    g_log.calls.clear();
  }
};

// Tries the built-in names against combinations of construction flags, with AnswerAll as lookup
// callback. An id of 77 therefore means that the name was passed on, and the name's own id means
// that the object answered itself.
TEST_F(DispatchTest, BuiltinNamesByConstructionFlags) {
  struct Name {
    const WCHAR* name;
    DISPID id;
    // The group says which flag governs the name: DefineGroup names go to the callback under
    // 0x20000, Results names are built in only with 0x10000, and Always names depend on neither.
    enum { Always, DefineGroup, Results } group;
  };
  const Name names[] = {
      {u"Define", DISPID_QOR_DEFINE, Name::DefineGroup},
      {u"Based", DISPID_QOR_BASED, Name::DefineGroup},
      {u"QOROnReadyStateChange", DISPID_QOR_ONREADYSTATECHANGE, Name::Always},
      {u"QORReadyState", DISPID_QOR_READYSTATE, Name::Always},
      {u"Success", DISPID_QOR_SUCCESS, Name::Results},
      {u"Error", DISPID_QOR_ERROR, Name::Results},
      {u"ErrorCode", DISPID_QOR_ERRORCODE, Name::Results},
      {u"SystemErrorCode", DISPID_QOR_SYSTEMERRORCODE, Name::Results},
      {u"ErrorDescription", DISPID_QOR_ERRORDESCRIPTION, Name::Results},
  };
  const DWORD flagSet[] = {0, 0x1, 0x10, 0x10000, 0x20000, 0x40000, 0x80000};
  for (DWORD base : flagSet) {
    // Runs the base as it stands and again with bit 0x1 added, so 0x10000 is tried as 0x10000 and
    // as 0x10001.
    for (DWORD flags : {base, base | 0x1u}) {
      CQORDispatchEx* o = CQORDispatchEx::New(u"T", nullptr, AnswerAll, RecordingInvoke, flags);
      for (const Name& n : names) {
        SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << flags << " name " << n.id);
        // A start value that exposes a failing lookup which leaves the id unwritten instead of
        // setting DISPID_UNKNOWN.
        DISPID id = 12345;
        Bstr name(n.name);
        HRESULT hr = o->GetDispID(name, fdexNameCaseSensitive, &id);
        DISPID expected;
        HRESULT expectedHr = S_OK;
        // This case has to come first: 0x40000 wins even when bit 0x1 is clear, so flags 0x40000
        // alone still give 77 and S_OK.
        if (flags & 0x40000) {
          expected = 77;  // raw: every name goes to the callback
        } else if (!(flags & 0x1)) {
          // Without bit 0x1 the callback is not consulted either, since AnswerAll would have
          // returned 77 and S_OK.
          expected = DISPID_UNKNOWN;
          expectedHr = DISP_E_UNKNOWNNAME;
        } else if (n.group == Name::DefineGroup && (flags & 0x20000)) {
          // For example, 0x20001 sends Define to the callback, while 0x1 and 0x10001 keep it built
          // in.
          expected = 77;
        } else if (n.group == Name::Results && !(flags & 0x10000)) {
          // For example, flags 0x1 send Success to the callback, while 0x10001 answers it with
          // DISPID_QOR_SUCCESS.
          expected = 77;
        } else {
          expected = n.id;
        }
        EXPECT_EQ(hr, expectedHr);
        EXPECT_EQ(id, expected);
      }
      o->Release();
    }
  }
}

TEST_F(DispatchTest, NoLookupCallbackKnowsNoNames) {
  // Flags 0x10001 would make Success a built-in name, so the failure below comes from the null
  // lookup callback: without one, even built-in names are unknown.
  CQORDispatchEx* o = CQORDispatchEx::New(u"T", nullptr, nullptr, RecordingInvoke, 0x10001);
  DISPID id = 5;
  Bstr name(u"Success");
  EXPECT_EQ(o->GetDispID(name, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  o->Release();
}

TEST_F(DispatchTest, FlagsZeroStillReachesCallbackWithNew) {
  // Flags 0 close the lookup by name but not the call by id, so InvokeEx below still reaches
  // RecordingInvoke.
  CQORDispatchEx* o = CQORDispatchEx::New(u"QORList", nullptr, Standard, RecordingInvoke, 0);
  DISPID id = 0;
  Bstr name(u"anything");
  // Asking for the name to be created with fdexNameEnsure does not help either; the lookup still
  // fails.
  EXPECT_EQ(o->GetDispID(name, fdexNameEnsure, &id), DISP_E_UNKNOWNNAME);
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(o->InvokeEx(DISPID_VALUE, 0x409, DISPATCH_CONSTRUCT, &none, &result, nullptr, nullptr), S_OK);
  ASSERT_EQ(g_log.calls.size(), 2u);  // construct notification, then the new
  EXPECT_EQ(g_log.calls[1].flags, DISPATCH_CONSTRUCT);
  // An ordinary call sees 0 here, which is how the callback can tell it from a construct or
  // destroy notification.
  EXPECT_EQ(g_log.calls[1].inCallback, 0u);
  DWORD props = 0;
  // The second argument is a mask of the properties asked about; both come back set for the
  // default member.
  EXPECT_EQ(o->GetMemberProperties(DISPID_VALUE, fdexPropCanCall | fdexPropCanConstruct, &props), S_OK);
  EXPECT_EQ(props, fdexPropCanCall | fdexPropCanConstruct);
  o->Release();
}

TEST_F(DispatchTest, LifecycleNotificationsRunOnceEach) {
  CQORDispatchEx* o = CQORDispatchEx::New(u"T", nullptr, Standard, RecordingInvoke, 0x10001);
  // The construct notification is sent before New returns, so one entry is present before the test
  // makes a call of its own.
  ASSERT_EQ(g_log.calls.size(), 1u);
  EXPECT_EQ(g_log.calls[0].inCallback, QORDISPEX_CONSTRUCTING);
  EXPECT_TRUE(g_log.calls[0].zero);
  EXPECT_EQ(o->inCallback(), 0u);
  o->AddRef();
  // The count goes from 2 to 1, so nothing is sent. The next Release reaches 0 and sends the
  // destroy notification.
  EXPECT_EQ(o->Release(), 1u);
  EXPECT_EQ(g_log.calls.size(), 1u);
  EXPECT_EQ(o->Release(), 0u);
  ASSERT_EQ(g_log.calls.size(), 2u);
  EXPECT_EQ(g_log.calls[1].inCallback, QORDISPEX_DESTROYING);
  EXPECT_TRUE(g_log.calls[1].zero);
}

TEST_F(DispatchTest, DestroyRevokesTheHandlerCookie) {
  RecordingFunction handler;
  CQORDispatchEx* o = CQORDispatchEx::New(u"T", nullptr, Standard, RecordingInvoke, 0x1);
  Args put({VDisp(&handler)});
  ASSERT_EQ(o->InvokeEx(DISPID_QOR_ONREADYSTATECHANGE, 0, DISPATCH_PROPERTYPUT, put.Put(), nullptr, nullptr,
                        nullptr),
            S_OK);
  // Read while the object still holds the handler, so the drop after its release can be measured
  // exactly.
  const long held = handler.refs.load();
  EXPECT_GT(held, 2);  // the argument and the table hold it
  o->Release();
  // The argument list is still in scope and keeps its own reference, so the drop of one is the
  // reference the object had kept.
  EXPECT_EQ(handler.refs.load(), held - 1);
}

TEST_F(DispatchTest, SharedTableIsSeenByEveryInstance) {
  CQORDispatchEx* a = CQORDispatchEx::New(u"C", nullptr, Standard, nullptr, 0x10001);
  // Passing a's table handle makes b share its members. c has the same class name but no handle,
  // so a member registered through a stays unknown to it.
  CQORDispatchEx* b = CQORDispatchEx::New(u"C", nullptr, Standard, nullptr, 0x10001, a->tableHandle());
  CQORDispatchEx* c = CQORDispatchEx::New(u"C", nullptr, Standard, nullptr, 0x10001);
  CQORDispatchEx::RegisterMember(u"Close", a, 7, QORMEMBER_METHOD);
  DISPID id = 0;
  Bstr close(u"Close");
  EXPECT_EQ(b->GetDispID(close, 0, &id), S_OK);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(c->GetDispID(close, 0, &id), DISP_E_UNKNOWNNAME);
  a->Release();
  EXPECT_EQ(b->GetDispID(close, 0, &id), S_OK);  // the table outlives the first holder
  b->Release();
  c->Release();
}

TEST_F(DispatchTest, QueryInterfaceFaces) {
  CQORDispatchEx* o = CQORDispatchEx::New(u"T", nullptr, Standard, nullptr, 0x1);
  EXPECT_EQ(o->QueryInterface(IID_IDispatch, nullptr), E_POINTER);
  // The class id is accepted as an interface id as well and yields the same pointer as
  // IDispatchEx.
  for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID_IDispatchEx, &QORDispatchExClassId()}) {
    void* p = nullptr;
    ASSERT_EQ(o->QueryInterface(*iid, &p), S_OK);
    EXPECT_EQ(p, static_cast<IDispatchEx*>(o));
    static_cast<IUnknown*>(p)->Release();
  }
  void* m = nullptr;
  ASSERT_EQ(o->QueryInterface(IID_IMarshal, &m), S_OK);
  // IMarshal is a separate base class whose address can differ from the IDispatchEx one, so the
  // comparison goes through static_cast.
  EXPECT_EQ(m, static_cast<IMarshal*>(o));
  static_cast<IMarshal*>(m)->Release();
  // Starts as non-null to show that a refused query clears the out pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(o->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // Reaching 0 shows that the successful queries above added one reference apiece and the refused
  // one added none.
  EXPECT_EQ(o->Release(), 0u);
}


// No type information and no namespace parent: each answers E_NOTIMPL and
// clears its out value.
TEST_F(DispatchTest, TypeInfoAndNamespaceParentAreNotImplemented) {
  CQORDispatchEx* o = CQORDispatchEx::New(u"T", nullptr, Standard, nullptr, 0x1);
  UINT count = 7;
  EXPECT_EQ(o->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(count, 0u);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(o->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, nullptr);
  IUnknown* parent = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(o->GetNameSpaceParent(&parent), E_NOTIMPL);
  EXPECT_EQ(parent, nullptr);
  EXPECT_EQ(o->Release(), 0u);
}
TEST_F(DispatchTest, IdentityHelpers) {
  CQORDispatchEx* o = CQORDispatchEx::New(u"QORImageList", nullptr, Standard, nullptr, 0x1);
  // The result carries its own reference, which the caller must release; a foreign object or null
  // gives nullptr and nothing to release.
  CQORDispatchEx* found = QueryQORDispatchEx(static_cast<IDispatchEx*>(o));
  EXPECT_EQ(found, o);
  found->Release();
  RecordingFunction foreign;
  EXPECT_EQ(QueryQORDispatchEx(&foreign), nullptr);
  EXPECT_EQ(QueryQORDispatchEx(nullptr), nullptr);

  VARIANT v = VDisp(o);
  // This reference is separate from the variant's, so both the Release and the VariantClear below
  // are needed.
  CQORDispatchEx* fromVariant = QORVariantToDispatchEx(v);
  EXPECT_EQ(fromVariant, o);
  fromVariant->Release();
  VariantClear(&v);
  VARIANT f = VDisp(&foreign);
  EXPECT_EQ(QORVariantToDispatchEx(f), nullptr);
  VariantClear(&f);

  EXPECT_TRUE(IsDispatchObjectNamed(o, u"QORImageList"));
  // The comparison is case-sensitive and covers the whole name: a small l in the middle fails, and
  // so does a mere prefix.
  EXPECT_FALSE(IsDispatchObjectNamed(o, u"QORImagelist"));
  EXPECT_FALSE(IsDispatchObjectNamed(o, u"QORImage"));
  EXPECT_FALSE(IsDispatchObjectNamed(nullptr, u"QORImageList"));
  CQORDispatchEx* unnamed = CQORDispatchEx::New(nullptr, nullptr, Standard, nullptr, 0x1);
  // A null name is not treated as an empty one.
  EXPECT_FALSE(IsDispatchObjectNamed(unnamed, u""));
  unnamed->Release();
  o->Release();
}

TEST_F(DispatchTest, MarshalContextsAndData) {
  CQORDispatchEx* o = CQORDispatchEx::New(u"T", nullptr, Standard, nullptr, 0x1);
  CLSID clsid{};
  DWORD size = 0;
  MemoryStream stream;
  // In these two contexts all three calls must refuse, and the refused MarshalInterface must leave
  // the stream empty.
  for (DWORD context : {MSHCTX_NOSHAREDMEM, MSHCTX_DIFFERENTMACHINE}) {
    EXPECT_EQ(o->GetUnmarshalClass(IID_IDispatch, nullptr, context, nullptr, 0, &clsid), E_FAIL);
    EXPECT_EQ(o->GetMarshalSizeMax(IID_IDispatch, nullptr, context, nullptr, 0, &size), E_FAIL);
    EXPECT_EQ(o->MarshalInterface(&stream, IID_IDispatch, nullptr, context, nullptr, 0), E_FAIL);
  }
  EXPECT_TRUE(stream.bytes.empty());
  for (DWORD context : {MSHCTX_LOCAL, MSHCTX_INPROC}) {
    EXPECT_EQ(o->GetUnmarshalClass(IID_IDispatch, nullptr, context, nullptr, 0, &clsid), S_OK);
    EXPECT_EQ(clsid, QORDispatchExClassId());
    EXPECT_EQ(o->GetMarshalSizeMax(IID_IDispatch, nullptr, context, nullptr, 0, &size), S_OK);
    // The data is a single pointer, the object's IDispatchEx address, so the size is 8 bytes in a
    // 64-bit build.
    EXPECT_EQ(size, sizeof(void*));
  }
  ASSERT_EQ(o->MarshalInterface(&stream, IID_IUnknown, nullptr, MSHCTX_INPROC, nullptr, 0), S_OK);
  EXPECT_EQ(stream.bytes.size(), sizeof(void*));

  // Unmarshal through the registered class factory, as COM does.
  DWORD cookie = RegisterQORDispatchExClassFactory();
  ASSERT_NE(cookie, 0u);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(QORDispatchExClassId(), CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // The checks below are relative to this count: one more after CreateInstance, two more after
  // LockServer(TRUE).
  const LONG locks = QORDispatchExServerLocks();
  IMarshal* unmarshaller = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IMarshal, reinterpret_cast<void**>(&unmarshaller)), S_OK);
  EXPECT_EQ(QORDispatchExServerLocks(), locks + 1);
  IDispatchEx* back = nullptr;
  ASSERT_EQ(unmarshaller->UnmarshalInterface(&stream, IID_IDispatchEx, reinterpret_cast<void**>(&back)), S_OK);
  // The same pointer comes back, not a proxy, and it carries a reference that has to be released.
  EXPECT_EQ(back, static_cast<IDispatchEx*>(o));
  back->Release();

  // Releasing the data or disconnecting takes nothing from the object:
  // marshalled data again names it.
  const std::size_t live = QORDispatchExLiveCount();
  EXPECT_EQ(o->ReleaseMarshalData(&stream), S_OK);
  EXPECT_EQ(o->DisconnectObject(0), S_OK);
  EXPECT_EQ(QORDispatchExLiveCount(), live);
  MemoryStream again;
  ASSERT_EQ(o->MarshalInterface(&again, IID_IDispatch, nullptr, MSHCTX_LOCAL, nullptr, 0), S_OK);
  ASSERT_EQ(unmarshaller->UnmarshalInterface(&again, IID_IDispatchEx, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, static_cast<IDispatchEx*>(o));
  back->Release();

  // Data naming no live object unmarshals to nothing.
  MemoryStream forged;
  // A readable address that simply is not a dispatch object. A null test would let it pass, so the
  // unmarshaller has to compare it with the objects that are alive.
  void* bogus = &forged;
  forged.Write(&bogus, sizeof bogus, nullptr);
  back = reinterpret_cast<IDispatchEx*>(1);
  EXPECT_EQ(unmarshaller->UnmarshalInterface(&forged, IID_IDispatchEx, reinterpret_cast<void**>(&back)), E_FAIL);
  EXPECT_EQ(back, nullptr);
  // An empty stream cannot supply a whole pointer, so the call fails as well.
  MemoryStream shortData;
  EXPECT_EQ(unmarshaller->UnmarshalInterface(&shortData, IID_IDispatchEx, reinterpret_cast<void**>(&back)), E_FAIL);
  unmarshaller->Release();

  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, nullptr), E_POINTER);
  // A non-null outer object asks for aggregation, which is refused with the out pointer cleared.
  EXPECT_EQ(factory->CreateInstance(static_cast<IDispatchEx*>(o), IID_IDispatch, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  // Two above the baseline, although the unmarshaller has already been released by this point.
  EXPECT_EQ(QORDispatchExServerLocks(), locks + 2);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(factory->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
  factory->Release();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  o->Release();
}

TEST_F(DispatchTest, OnlyObjectsStillAliveUnmarshalAndNamesOfAnyLengthStay) {
  DWORD cookie = RegisterQORDispatchExClassFactory();
  ASSERT_NE(cookie, 0u);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(QORDispatchExClassId(), CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  IMarshal* unmarshaller = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IMarshal, reinterpret_cast<void**>(&unmarshaller)), S_OK);
  const std::size_t before = QORDispatchExLiveCount();
  // Names up to and past the length kept inside the object.
  const std::u16string names[] = {u"", u"Q", u"QORReturn", u"FifteenLetters!", u"SixteenLetters!!",
                                  u"A much longer class name than any"};
  std::vector<CQORDispatchEx*> objects;
  // Index i gets names[i % 6], so each of the six names is used 100 times; the check further down
  // relies on the same rule.
  for (int i = 0; i < 600; ++i) {
    const std::u16string& name = names[i % 6];
    objects.push_back(CQORDispatchEx::New(name.c_str(), nullptr, Standard, nullptr, 0x1));
  }
  EXPECT_EQ(QORDispatchExLiveCount(), before + objects.size());
  // Every third one goes, in a scattered order.
  std::vector<bool> alive(objects.size(), true);
  for (std::size_t k = 0; k < objects.size(); ++k) {
    // 7919 shares no factor with 600, so k runs through each index once in scattered order: k = 1
    // gives 119 and k = 2 gives 238. The 200 multiples of 3 are released and 400 objects stay.
    std::size_t i = (k * 7919) % objects.size();
    if (i % 3 == 0) {
      objects[i]->Release();
      alive[i] = false;
    }
  }
  EXPECT_EQ(QORDispatchExLiveCount(), before + 400);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    MemoryStream data;
    // Writes by hand the pointer that MarshalInterface would write, because a released object can
    // no longer be asked for it. No dispatch object is created after the releases, so a freed
    // address cannot belong to a new one.
    void* raw = static_cast<IDispatchEx*>(objects[i]);
    data.Write(&raw, sizeof raw, nullptr);
    IDispatchEx* back = nullptr;
    const HRESULT hr = unmarshaller->UnmarshalInterface(&data, IID_IDispatchEx, reinterpret_cast<void**>(&back));
    if (!alive[i]) {
      EXPECT_EQ(hr, E_FAIL) << i;
      continue;
    }
    ASSERT_EQ(hr, S_OK) << i;
    EXPECT_EQ(back, static_cast<IDispatchEx*>(objects[i]));
    // Gives back the reference from unmarshalling; otherwise the live count could not return to
    // its starting value at the end.
    back->Release();
    ASSERT_NE(objects[i]->name(), nullptr);
    EXPECT_EQ(std::u16string(objects[i]->name()), names[i % 6]) << i;
    EXPECT_TRUE(IsDispatchObjectNamed(objects[i], names[i % 6].c_str()));
  }
  for (std::size_t i = 0; i < objects.size(); ++i)
    if (alive[i]) objects[i]->Release();
  EXPECT_EQ(QORDispatchExLiveCount(), before);
  unmarshaller->Release();
  factory->Release();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(DispatchTest, GlobalInterfaceTableHandsOtherThreadsTheObjectItself) {
  // With a transport installed, other threads get proxies of ordinary objects.
  plat::apartment::Transport transport;
  // Calls fail and posts are refused, so nothing can be carried to the main thread while the
  // worker runs.
  transport.call = [](DWORD, const std::function<void()>&) -> HRESULT { return RPC_E_DISCONNECTED; };
  transport.post = [](DWORD, std::function<void()>) { return false; };
  plat::testing::ScopedApartmentTransport scoped(transport);
  CQORDispatchEx* o = CQORDispatchEx::New(u"T", nullptr, Standard, nullptr, 0x1);
  RecordingFunction ordinary;
  DWORD cookie = GITRegisterInterface(static_cast<IDispatchEx*>(o));
  DWORD ordinaryCookie = GITRegisterInterface(&ordinary);
  ASSERT_NE(cookie, 0u);
  IDispatchEx* seen = nullptr;
  IDispatch* seenOrdinary = nullptr;
  std::thread t([&] {
    CoInitialize(nullptr);
    seen = GITGetDispatchEx(cookie);
    if (seen) seen->Release();  // the main thread's reference keeps it alive
    seenOrdinary = GITGetDispatch(ordinaryCookie);
    if (seenOrdinary) seenOrdinary->Release();
    CoUninitialize();
  });
  // The thread writes seen and seenOrdinary without a lock; the join orders those writes before
  // the reads below.
  t.join();
  EXPECT_EQ(seen, static_cast<IDispatchEx*>(o));
  // An ordinary object is not handed over as itself (a proxy, or nothing with this dead transport).
  EXPECT_NE(seenOrdinary, static_cast<IDispatch*>(&ordinary));
  // An agile object may be used directly from another apartment, which fits the worker getting o
  // itself despite the dead transport.
  EXPECT_TRUE(plat::apartment::IsAgile(static_cast<IDispatchEx*>(o)));
  EXPECT_TRUE(RevokeGITCookie(cookie));
  EXPECT_TRUE(RevokeGITCookie(ordinaryCookie));
  // Revoking the cookie has dropped the table's reference, so this one is the last.
  EXPECT_EQ(o->Release(), 0u);
}

}  // namespace dispatch_test
