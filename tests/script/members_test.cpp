/*
 * Exercises the member table behind CQORDispatchEx: registered members, expandos that script adds
 * by name, enumeration, property flags and use from several threads. Objects are built with two
 * callbacks, one that resolves names through the table and one that fills the table while the
 * object is being constructed. A name is turned into an id by GetDispID, and that id then drives
 * InvokeEx, GetMemberProperties and deletion. An expando takes two table entries, one for its name
 * and one for its value under a generated key, and several expected counts depend on this. Objects
 * made here belong to the test, which must release them.
 */
#include "script/dispatch.h"

#include "script/member_table.h"
#include "script/return_data.h"
#include "script_fakes.h"

#include <set>
#include <thread>
#include <string>
#include <vector>

namespace members_test {

// Name callback handed to New. It passes on the name but not the DWORD, so LookupMember answers
// from the table alone.
HRESULT Standard(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

// Invoke callback that doubles as the registration hook. Members are added just while inCallback()
// reports construction; for any other call it answers S_OK with an empty result. An InvokeEx that
// ends up here therefore succeeds without storing anything, which ExpandoIdsBelongToTheirObject
// relies on.
HRESULT Register(CQORDispatchEx* object, DISPID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                 IServiceProvider*) {
  if (result) VariantInit(result);
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    CQORDispatchEx::RegisterMember(u"Open", object, 1, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterProperty(u"Count", object, 2);
    CQORDispatchEx::RegisterMember(u"Close", object, 3, QORMEMBER_METHOD);
  }
  return S_OK;
}

class MembersTest : public ComFixture {
 protected:
  // The returned object carries a reference that the caller must release. With the defaults its
  // table starts with three members: Open 1, Count 2 and Close 3.
  CQORDispatchEx* Make(DWORD flags = 0x10001, const WCHAR* name = u"QORList") {
    return CQORDispatchEx::New(name, nullptr, Standard, Register, flags);
  }
  static DISPID Id(CQORDispatchEx* o, const WCHAR* name, DWORD grfdex = 0, HRESULT* hr = nullptr) {
    // A start value that is neither DISPID_UNKNOWN nor an id used here, so a GetDispID that leaves
    // the output alone on failure cannot pass for one that sets it.
    DISPID id = 12345;
    Bstr b(name);
    HRESULT r = o->GetDispID(b, grfdex, &id);
    if (hr) *hr = r;
    return id;
  }
  // Walks the table by feeding the returned id back in as the cursor, starting from
  // DISPID_STARTENUM, until GetNextDispID answers something other than S_OK. GetMemberName hands
  // over a BSTR that has to be freed here.
  static std::vector<std::u16string> Enumerate(CQORDispatchEx* o) {
    std::vector<std::u16string> names;
    DISPID id = DISPID_STARTENUM;
    while (o->GetNextDispID(fdexEnumAll, id, &id) == S_OK) {
      BSTR name = nullptr;
      EXPECT_EQ(o->GetMemberName(id, &name), S_OK);
      names.emplace_back(name ? name : u"");
      SysFreeString(name);
    }
    return names;
  }
};

TEST_F(MembersTest, ExpandoLifeCycle) {
  CQORDispatchEx* o = Make();
  const LONG before = QORMemberTableCount(o->table());
  HRESULT hr = S_OK;
  // A lookup without ensure creates nothing.
  EXPECT_EQ(Id(o, u"color", 0, &hr), DISPID_UNKNOWN);
  EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);
  EXPECT_EQ(QORMemberTableCount(o->table()), before);

  // Ensure gives an id from the registry range, stable on later lookups.
  const DISPID id = Id(o, u"color", fdexNameEnsure, &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_TRUE(QORIsMemberIdRange(id));
  EXPECT_EQ(Id(o, u"color"), id);
  EXPECT_EQ(Id(o, u"color", fdexNameEnsure), id);
  EXPECT_EQ(Id(o, u"Color", 0, &hr), DISPID_UNKNOWN);  // names are case-sensitive

  // Put and get through the id.
  Args put({VStr(u"red")});
  EXPECT_EQ(o->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, put.Put(), nullptr, nullptr, nullptr), S_OK);
  VARIANT got;
  VariantInit(&got);
  ASSERT_EQ(o->InvokeEx(id, 0, DISPATCH_PROPERTYGET, nullptr, &got, nullptr, nullptr), S_OK);
  ASSERT_EQ(got.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(got.bstrVal), u"red");
  VariantClear(&got);
  Args none;
  // The expando holds the string "red", so it can be read and written but not called as a method.
  EXPECT_EQ(o->InvokeEx(id, 0, DISPATCH_METHOD, none.Method(), &got, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  // A put needs the new value as its argument, and none carries no arguments.
  EXPECT_EQ(o->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, none.Method(), nullptr, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);

  // Deleting hides the name; ensure revives it under a fresh id.
  Bstr color(u"color");
  EXPECT_EQ(o->DeleteMemberByName(color, 0), S_OK);
  EXPECT_EQ(Id(o, u"color", 0, &hr), DISPID_UNKNOWN);
  EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);
  const DISPID revived = Id(o, u"color", fdexNameEnsure, &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(Id(o, u"color"), revived);
  EXPECT_EQ(o->DeleteMemberByDispID(revived), S_OK);
  EXPECT_EQ(Id(o, u"color", 0, &hr), DISPID_UNKNOWN);

  // Deleting what does not exist is no error.
  Bstr missing(u"missing");
  EXPECT_EQ(o->DeleteMemberByName(missing, 0), S_OK);
  // Same rule by id: a number that was not handed out by this object is accepted as already gone.
  EXPECT_EQ(o->DeleteMemberByDispID(0x123456), S_OK);
  o->Release();
}

TEST_F(MembersTest, ExpandoIdsBelongToTheirObject) {
  CQORDispatchEx* a = Make();
  CQORDispatchEx* b = Make();
  const DISPID id = Id(a, u"x", fdexNameEnsure);
  Args put({VInt(5)});
  // Another object's id, a removed id and a number in the range do nothing.
  EXPECT_EQ(b->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, put.Put(), nullptr, nullptr, nullptr), S_OK);  // b's callback
  VARIANT got;
  VariantInit(&got);
  // The name x exists in a, but no value has been put yet, so a get finds nothing. It also shows
  // that the 5 sent through b did not land in a.
  EXPECT_EQ(a->InvokeEx(id, 0, DISPATCH_PROPERTYGET, nullptr, &got, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  b->DeleteMemberByDispID(id);
  // The delete through b must leave a's entry alone, so the name still gives the same id.
  EXPECT_EQ(Id(a, u"x"), id);
  // The count takes no object and so covers ids of other tables as well. That is why the check
  // after the release compares before and after instead of expecting a fixed number.
  const std::size_t ids = QORMemberIdCount();
  a->Release();
  EXPECT_LT(QORMemberIdCount(), ids);  // the table's ids went with it
  b->Release();
}

TEST_F(MembersTest, RawObjectsHaveNoBuiltinsOrExpandos) {
  CQORDispatchEx* o = Make(0x40001);
  HRESULT hr = S_OK;
  EXPECT_EQ(Id(o, u"Define", 0, &hr), DISPID_UNKNOWN);
  EXPECT_EQ(Id(o, u"Success", 0, &hr), DISPID_UNKNOWN);
  EXPECT_EQ(Id(o, u"fresh", fdexNameEnsure, &hr), DISPID_UNKNOWN);
  EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);
  // Members added through Register still resolve with these flags; what goes missing is the
  // built-in names and the creation on ensure.
  EXPECT_EQ(Id(o, u"Count"), 2);
  o->Release();
}

TEST_F(MembersTest, KeyedReplacesOrderedKeepsDuplicates) {
  CQORDispatchEx* keyed = Make(0x10001);
  CQORDispatchEx::RegisterMember(u"Close", keyed, 9, QORMEMBER_METHOD);
  EXPECT_EQ(Id(keyed, u"Close"), 9);
  // Close was already there with id 3 from Register. The second registration replaces that entry,
  // so the count stays at 3 and the lookup gives 9.
  EXPECT_EQ(QORMemberTableCount(keyed->table()), 3);
  CQORDispatchEx::RegisterMember(u"", keyed, 10, QORMEMBER_METHOD);  // ignored
  CQORDispatchEx::RegisterMember(nullptr, keyed, 10, QORMEMBER_METHOD);
  EXPECT_EQ(QORMemberTableCount(keyed->table()), 3);

  CQORDispatchEx* ordered = Make(0x10011);
  CQORDispatchEx::RegisterMember(u"Close", ordered, 9, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"", ordered, 11, QORMEMBER_METHOD);
  // Three members from Register, a second Close and the nameless entry: with these flags neither
  // the duplicate nor the empty name is dropped.
  EXPECT_EQ(QORMemberTableCount(ordered->table()), 5);
  EXPECT_EQ(Id(ordered, u"Close"), 3);  // the first of the two
  // A leading number selects by position: the third member.
  EXPECT_EQ(Id(ordered, u"2"), 3);
  // Digits are read up to the first other character, and positions count from 0. The order is Open
  // 1, Count 2, Close 3, Close 9, nameless 11, so "2" and "2x" give id 3, "0" gives 1 and "4"
  // reaches the nameless entry with 11.
  EXPECT_EQ(Id(ordered, u"2x"), 3);
  EXPECT_EQ(Id(ordered, u"0"), 1);
  EXPECT_EQ(Id(ordered, u"4"), 11);
  HRESULT hr = S_OK;
  // Five entries end at position 4, so 5 is one past the end. The 20-digit number does not fit in
  // 64 bits and must be refused rather than wrap round to a valid position.
  EXPECT_EQ(Id(ordered, u"5", 0, &hr), DISPID_UNKNOWN);
  EXPECT_EQ(Id(ordered, u"99999999999999999999", 0, &hr), DISPID_UNKNOWN);
  EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);
  keyed->Release();
  ordered->Release();
}

TEST_F(MembersTest, EnumerationListsPropertiesAndValueKeys) {
  CQORDispatchEx* methodsOnly = CQORDispatchEx::New(u"M", nullptr, Standard, nullptr, 0x10001);
  CQORDispatchEx::RegisterMember(u"Run", methodsOnly, 1, QORMEMBER_METHOD);
  DISPID next = 0;
  // The table holds just the method Run, and methods are skipped, so the very first step already
  // reports the end.
  EXPECT_EQ(methodsOnly->GetNextDispID(fdexEnumAll, DISPID_STARTENUM, &next), S_FALSE);
  methodsOnly->Release();

  CQORDispatchEx* o = Make();
  const DISPID id = Id(o, u"tag", fdexNameEnsure);
  Args put({VInt(3)});
  ASSERT_EQ(o->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, put.Put(), nullptr, nullptr, nullptr), S_OK);
  // The key comes from the process heap and must go back with HeapFree.
  WCHAR* key = QORMakeExpandoKey(o, u"tag");
  std::vector<std::u16string> names = Enumerate(o);
  // Open and Close are methods and are left out. The expando shows up under its value key, not as
  // "tag".
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Count", key}));
  // The key carries the table's id, never an address.
  char expected[64];
  std::snprintf(expected, sizeof expected, "QORHS.QORList.%08X.tag", o->table()->keyId);
  EXPECT_EQ(std::u16string(key), std::u16string(expected, expected + std::strlen(expected)));
  HeapFree(GetProcessHeap(), 0, key);
  BSTR name = nullptr;
  EXPECT_EQ(o->GetMemberName(999, &name), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(name, nullptr);
  o->Release();
}

TEST_F(MembersTest, ValueKeysNeverResolveAsMembers) {
  CQORDispatchEx* o = Make();
  const DISPID id = Id(o, u"v", fdexNameEnsure);
  Args put({VInt(1)});
  ASSERT_EQ(o->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, put.Put(), nullptr, nullptr, nullptr), S_OK);
  WCHAR* key = QORMakeExpandoKey(o, u"v");
  HRESULT hr = S_OK;
  // The value entry sits in the same table under exactly this text, yet a plain lookup must not
  // hand out an id for it.
  EXPECT_EQ(Id(o, key, 0, &hr), DISPID_UNKNOWN);
  EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);
  // Script naming the key with ensure replaces the value entry cleanly.
  const DISPID clash = Id(o, key, fdexNameEnsure, &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_TRUE(QORIsMemberIdRange(clash));
  VARIANT got;
  // The ensure turned the entry under this key into a name entry, so no value can be read from it.
  EXPECT_FALSE(CQORDispatchEx::GetMemberValue(o->table(), key, &got));
  // And a value stored under a name entry's text turns it into a value entry.
  ASSERT_EQ(o->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, put.Put(), nullptr, nullptr, nullptr), S_OK);
  // The id of v still works: its put writes to the same key and makes the entry a value again.
  EXPECT_TRUE(CQORDispatchEx::GetMemberValue(o->table(), key, &got));
  EXPECT_EQ(got.vt, VT_I4);
  HeapFree(GetProcessHeap(), 0, key);
  o->Release();
}

TEST_F(MembersTest, DispatchValuesAreHeldByCookie) {
  CQORDispatchEx* o = Make();
  RecordingFunction f;
  const DISPID id = Id(o, u"onload", fdexNameEnsure);
  Args put({VDisp(&f)});
  ASSERT_EQ(o->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, put.Put(), nullptr, nullptr, nullptr), S_OK);
  WCHAR* key = QORMakeExpandoKey(o, u"onload");
  VARIANT got;
  DWORD cookie = 0;
  // The value comes back as the same object pointer, along with the cookie it is held by; -1 would
  // mean there is none.
  ASSERT_TRUE(CQORDispatchEx::GetMemberValue(o->table(), key, &got, &cookie));
  EXPECT_NE(cookie, static_cast<DWORD>(-1));
  ASSERT_EQ(got.vt, VT_DISPATCH);
  EXPECT_EQ(got.pdispVal, static_cast<IDispatch*>(&f));
  VariantClear(&got);
  HeapFree(GetProcessHeap(), 0, key);
  // Taken after got is cleared, so got's own reference is not counted. Comparing the difference
  // cancels references that other holders keep across the release.
  const long held = f.refs.load();
  o->Release();
  EXPECT_EQ(f.refs.load(), held - 1);  // the table's reference went with it
}

TEST_F(MembersTest, MemberPropertiesFollowCallKindsAndExceptions) {
  struct Case {
    const WCHAR* object;
    DWORD flags;
    DISPID id;
    HRESULT hr;
    DWORD props;
  };
  constexpr DWORD get = fdexPropCanGet, put = fdexPropCanPut, call = fdexPropCanCall;
  // The mask asks for four kinds of flags, so a row's expected value lists exactly which of them
  // are granted.
  const DWORD all = get | put | call | fdexPropCanConstruct;
  CQORDispatchEx* probe = Make();
  const DISPID expando = Id(probe, u"e", fdexNameEnsure);
  probe->Release();
  // Ids 1 and 2 come from Register. The other rows show that the object's flags decide as well as
  // the id: DISPID_QOR_DEFINE is callable with 0x10001 but not found with 0x30001, and
  // DISPID_VALUE is found with 0x10001 yet grants nothing, while with 0 it grants call and
  // construct.
  const Case cases[] = {
      {u"QORList", 0x10001, 1, S_OK, call},                         // registered method
      {u"QORList", 0x10001, 2, S_OK, get | put},                    // registered property
      {u"QORList", 0x10001, 77, DISP_E_MEMBERNOTFOUND, 0},          // unknown
      {u"QORList", 0x10001, DISPID_QOR_DEFINE, S_OK, call},
      {u"QORList", 0x10001, DISPID_QOR_BASED, S_OK, get},
      {u"QORList", 0x30001, DISPID_QOR_DEFINE, DISP_E_MEMBERNOTFOUND, 0},
      {u"QORList", 0x10001, DISPID_QOR_READYSTATE, S_OK, get | put},
      {u"QORList", 0x10001, DISPID_QOR_ERRORCODE, S_OK, get | put},
      {u"QORList", 0x00001, DISPID_QOR_ERRORCODE, DISP_E_MEMBERNOTFOUND, 0},
      {u"QORList", 0x10001, DISPID_QOR_FORWARDED_BASE + 5, S_OK, call},
      {u"QORList", 0x10001, DISPID_VALUE, S_OK, 0},
      {u"QORList", 0x00000, DISPID_VALUE, S_OK, call | fdexPropCanConstruct},
      {u"QORHS", 0x80001, 2, S_OK, get | put},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "id 0x" << std::hex << c.id << " flags 0x" << c.flags);
    CQORDispatchEx* o = Make(c.flags, c.object);
    // Preset to a value no row expects, so the rows with 0 prove that the output is written on
    // failure too.
    DWORD props = 0xFFFF;
    EXPECT_EQ(o->GetMemberProperties(c.id, all, &props), c.hr);
    EXPECT_EQ(props, c.props);
    o->Release();
  }
  (void)expando;

  // Rows whose script form differs from the registered kind.
  CQORDispatchEx* qorhs = CQORDispatchEx::New(u"QORHS", nullptr, Standard, nullptr, 0x80001);
  // Registered as a property but reported as callable only. The two methods below go the other way
  // and are reported as readable besides callable.
  CQORDispatchEx::RegisterProperty(u"QORGetFocus", qorhs, 20);
  CQORDispatchEx::RegisterMember(u"QORGetThread", qorhs, 21, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORCreateDetachedContainer", qorhs, 22, QORMEMBER_METHOD);
  DWORD props = 0;
  EXPECT_EQ(qorhs->GetMemberProperties(20, all, &props), S_OK);
  EXPECT_EQ(props, call);
  EXPECT_EQ(qorhs->GetMemberProperties(21, all, &props), S_OK);
  EXPECT_EQ(props, call | get);
  EXPECT_EQ(qorhs->GetMemberProperties(22, all, &props), S_OK);
  EXPECT_EQ(props, call | get);
  EXPECT_EQ(qorhs->GetMemberProperties(21, get, &props), S_OK);  // the mask selects
  EXPECT_EQ(props, get);
  qorhs->Release();

  // Expandos read as properties; result values too.
  CQORDispatchEx* o = Make();
  const DISPID e = Id(o, u"e", fdexNameEnsure);
  EXPECT_EQ(o->GetMemberProperties(e, all, &props), S_OK);
  EXPECT_EQ(props, get | put);
  o->Release();
  CQORDispatchEx* r = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  QORReturnAddInt(r, u"Size", 4);
  const DISPID size = Id(r, u"Size");
  EXPECT_EQ(r->GetMemberProperties(size, all, &props), S_OK);
  // A result value is read-only to script, unlike the expando above, which also grants put.
  EXPECT_EQ(props, get);
  r->Release();
}

// Four threads run 200 rounds on the same eight names, ka to kh, so creating, overwriting, reading
// and enumerating collide on shared entries. Threads count failures in an atomic, and the main
// thread checks it after the joins.
TEST_F(MembersTest, ConcurrentCallersShareOneObject) {
  CQORDispatchEx* o = Make();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        o->AddRef();
        std::u16string name = u"k";
        name += static_cast<char16_t>(u'a' + (i % 8));
        DISPID id = 0;
        Bstr b(name.c_str());
        if (o->GetDispID(b, fdexNameEnsure, &id) != S_OK) ++failures;
        Args put({VInt(t * 1000 + i)});
        if (o->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, put.Put(), nullptr, nullptr, nullptr) != S_OK) ++failures;
        VARIANT got;
        VariantInit(&got);
        // Another thread may have overwritten the value between the put and the get, so the type
        // is checked and not the number.
        if (o->InvokeEx(id, 0, DISPATCH_PROPERTYGET, nullptr, &got, nullptr, nullptr) != S_OK || got.vt != VT_I4)
          ++failures;
        DISPID next = DISPID_STARTENUM;
        // The ids are ignored. What matters is that a walk ends while other threads add entries
        // behind and ahead of its cursor.
        while (o->GetNextDispID(fdexEnumAll, next, &next) == S_OK) {
        }
        o->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(QORMemberTableCount(o->table()), 3 + 8 + 8);  // members, expando names, their values
  // Each round paired its AddRef with a Release, so the reference from Make must be the last one
  // left.
  EXPECT_EQ(o->Release(), 0u);
}

}  // namespace members_test
