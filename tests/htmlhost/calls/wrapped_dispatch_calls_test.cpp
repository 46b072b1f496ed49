// Property access by name in English, object classification, value texts
// and the removal of forwarded member names.
#include "htmlhost/calls/dispatch_property.h"
#include "htmlhost/calls/sharing.h"
#include "script/dispatch.h"

#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/webbrowser.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Exercises the by-name property helpers, the object classifier, the value-to-text conversion and
// the removal of forwarded names without opening a page or a window. One stub logs each lookup and
// invocation that reaches it, so a test can check the locale, flags and named arguments as well as
// the returned value. A second stub decides which interfaces it admits to and counts its
// references, which exposes a reference left behind. Where an object of the program's own script
// class is needed, a real one is created with a plain member lookup. Each test builds its own
// objects, so the tests can run in any order.
constexpr DISPID kWidthId = 500;

// One logged invocation. namedId holds the first named argument's id only when named is above 0;
// otherwise it stays 0.
struct SeenCall {
  DISPID id;
  LCID lcid;
  WORD flags;
  UINT named;
  DISPID namedId;
};

// An object with one property, "width", that records how it is reached.
class WidthObject final : public IDispatchEx {
 public:
  // Hands out the pointer without counting, because the object lives on the test's stack and its
  // lifetime is the enclosing scope.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IDispatchEx) {
      *out = this;
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // Fixed answers: the count never appears to reach zero and nothing is ever deleted, however many
  // references a helper takes or drops.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // The locale is logged before the name is compared, so failed lookups leave a trace here too.
  // The comparison is exact and looks at the first name only.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID lcid, DISPID* id) override {
    lookupLcids.push_back(lcid);
    if (std::u16string(names[0]) != u"width") return DISP_E_UNKNOWNNAME;
    *id = kWidthId;
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    return Answer(id, lcid, flags, params, result);
  }
  // Refusing this lookup leaves GetIDsOfNames as the only way to turn a name into an id, so a
  // successful put or get must have gone through it.
  HRESULT GetDispID(BSTR, DWORD, DISPID*) override { return E_NOTIMPL; }
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   IServiceProvider*) override {
    return Answer(id, lcid, flags, params, result);
  }
  HRESULT DeleteMemberByName(BSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT DeleteMemberByDispID(DISPID) override { return E_NOTIMPL; }
  HRESULT GetMemberProperties(DISPID, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetMemberName(DISPID, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetNextDispID(DWORD, DISPID, DISPID*) override { return E_NOTIMPL; }
  HRESULT GetNameSpaceParent(IUnknown**) override { return E_NOTIMPL; }

  std::vector<LCID> lookupLcids;
  std::vector<SeenCall> seen;
  LONG width = 0;

 private:
  // Both Invoke and InvokeEx end here, so the log looks the same whichever route a helper takes.
  // The call is logged before anything is checked, which means refused calls are counted as well.
  // A put stores the value in width; any other flag is treated as a read.
  HRESULT Answer(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result) {
    SeenCall call{id, lcid, flags, params != nullptr ? params->cNamedArgs : 0u, 0};
    // The id array may be null when there are no named arguments, as in the plain read through
    // InvokeExEnglish, so the count is tested first.
    if (call.named > 0) call.namedId = params->rgdispidNamedArgs[0];
    seen.push_back(call);
    if (id != kWidthId) return DISP_E_MEMBERNOTFOUND;
    if (flags & DISPATCH_PROPERTYPUT) {
      // By Automation convention a property put passes its new value as a single argument named
      // DISPID_PROPERTYPUT. A helper that left the name out would get an error here and width
      // would stay 0. The type must be VT_I4 already; nothing is converted.
      if (call.named != 1 || call.namedId != DISPID_PROPERTYPUT || params->rgvarg[0].vt != VT_I4)
        return DISP_E_PARAMNOTOPTIONAL;
      width = params->rgvarg[0].lVal;
      return S_OK;
    }
    if (result != nullptr) {
      result->vt = VT_I4;
      result->lVal = width;
    }
    return S_OK;
  }
};

// Adapts the base class lookup to the callback signature that New expects; the DWORD is ignored.
HRESULT StandardLookup(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

TEST(DispatchByName, PutAndGetUseTheEnglishLocaleAndTheNamedArgument) {
  WidthObject object;
  IDispatchEx* o = &object;
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = 42;
  EXPECT_EQ(SetDispatchPropertyByName(o, u"width", &v), 1);
  EXPECT_EQ(v.lVal, 42);  // the value stays the caller's
  ASSERT_EQ(object.seen.size(), 1u);
  EXPECT_EQ(object.seen[0].id, kWidthId);
  EXPECT_EQ(object.seen[0].lcid, 1033u);
  EXPECT_EQ(object.seen[0].flags, DISPATCH_PROPERTYPUT);
  EXPECT_EQ(object.seen[0].named, 1u);
  EXPECT_EQ(object.width, 42);
  VARIANT out;
  out.vt = VT_BSTR;  // initialised by the call, not freed
  out.bstrVal = nullptr;
  EXPECT_EQ(GetDispatchPropertyByName(o, u"width", &out), 1);
  ASSERT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 42);
  ASSERT_EQ(object.seen.size(), 2u);
  EXPECT_EQ(object.seen[1].lcid, 1033u);
  EXPECT_EQ(object.seen[1].flags, DISPATCH_PROPERTYGET);
  EXPECT_EQ(object.lookupLcids, (std::vector<LCID>{1033u, 1033u}));
  // Unknown names, missing objects: 0, the value left empty.
  EXPECT_EQ(SetDispatchPropertyByName(o, u"height", &v), 0);
  EXPECT_EQ(GetDispatchPropertyByName(o, u"height", &out), 0);
  // The earlier successful read left VT_I4 42 in this variable, so VT_EMPTY proves that the failed
  // read reset it.
  EXPECT_EQ(out.vt, VT_EMPTY);
  // Still two: an unknown name ends at the lookup and no invocation follows.
  EXPECT_EQ(object.seen.size(), 2u);
  EXPECT_EQ(SetDispatchPropertyByName(nullptr, u"width", &v), 0);
  EXPECT_EQ(GetDispatchPropertyByName(nullptr, u"width", &out), 0);
  // InvokeEx in English reaches the member with locale 1033.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(InvokeExEnglish(o, kWidthId, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr), S_OK);
  ASSERT_EQ(object.seen.size(), 3u);
  EXPECT_EQ(object.seen[2].lcid, 1033u);
  EXPECT_EQ(out.lVal, 42);
  // A null object gives an HRESULT here, whereas the by-name helpers answer 0.
  EXPECT_EQ(InvokeExEnglish(nullptr, kWidthId, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr), E_POINTER);
}

// An object answering the HTML element interface, or throwing when asked.
class FakeElement final : public IDispatch {
 public:
  explicit FakeElement(bool element, bool throws = false) : element_(element), throws_(throws) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // Thrown before out is written or a reference is taken, so the classifier has to contain a C++
    // exception and still give an answer.
    if (throws_) throw std::runtime_error("gone");
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || (element_ && iid == IID_IHTMLElement)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // Only counts and never deletes, since these objects are local variables. The count starts at 1
  // for the test itself.
  ULONG Release() override { return --refs_; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  ULONG refs_ = 1;

 private:
  bool element_, throws_;
};

TEST(DispatchByName, ClassifiesElementsAndOwnScriptObjects) {
  // The throwing object also claims to be an element, so its expected 0 can only come from the
  // exception and not from a missing interface.
  FakeElement element(true), plain(false), throwing(true, true);
  CQORDispatchEx* own = CQORDispatchEx::New(u"Own", nullptr, StandardLookup, nullptr, 0);
  // Stores the bare pointer without AddRef. These values are therefore never cleared; a
  // VariantClear would release a reference nobody took and upset the count checked at the end.
  auto dispatchOf = [](IDispatch* d) {
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = d;
    return v;
  };
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = nullptr;
  VARIANT nothing;
  nothing.vt = VT_DISPATCH;
  nothing.pdispVal = nullptr;
  struct Case {
    const char* name;
    VARIANT value;
    int expected;
  } cases[] = {
      {"an HTML element", dispatchOf(&element), 1},
      {"a script object of this process", dispatchOf(own), 2},
      {"another object", dispatchOf(&plain), 0},
      {"an object that throws", dispatchOf(&throwing), 0},
      {"a null object", nothing, 0},
      {"a text", text, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyScriptObject(c.value), c.expected);
  }
  EXPECT_EQ(element.refs_, 1u);  // no reference kept
  own->Release();
}

TEST(DispatchByName, ValuesAsWideText) {
  std::u16string long_text(600, u'x');
  struct Case {
    const char* name;
    VARTYPE vt;
    LONGLONG number;
    const char16_t* text;
    std::u16string expected;
  } cases[] = {
      {"a text", VT_BSTR, 0, u"hello", u"hello"},
      {"an empty text", VT_BSTR, 0, u"", u""},
      {"a long text is cut at 512", VT_BSTR, 0, long_text.c_str(), std::u16string(512, u'x')},
      {"a number in lower-case hex", VT_I4, 0xBEEF, nullptr, u"beef"},
      {"a negative number", VT_I4, -1, nullptr, u"ffffffff"},
      {"an unsigned byte", VT_UI1, 0xAB, nullptr, u"ab"},
      {"a 64-bit number", VT_UI8, 0x123456789ALL, nullptr, u"123456789a"},
      {"a double leaves the buffer", VT_R8, 0, nullptr, u"before"},
      {"empty leaves the buffer", VT_EMPTY, 0, nullptr, u"before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefilled so that an untouched buffer ("before") can be told from one written with an empty
    // text. With 1025 characters the 600-character text would fit, so the cut at 512 comes from
    // the function and not from the array.
    WCHAR buffer[1025] = u"before";
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    // The value owns this copy, which the VariantClear at the end of the loop frees.
    if (c.vt == VT_BSTR) v.bstrVal = SysAllocString(c.text);
    if (c.vt == VT_I4) v.lVal = static_cast<LONG>(c.number);
    if (c.vt == VT_UI1) v.bVal = static_cast<BYTE>(c.number);
    // 0x123456789A needs more than 32 bits: a conversion that read only the low half would print
    // "3456789a".
    if (c.vt == VT_UI8) v.ullVal = static_cast<ULONGLONG>(c.number);
    if (c.vt == VT_R8) v.dblVal = 2.5;
    EXPECT_EQ(VariantToWideTextBuffer(buffer, v), buffer);
    EXPECT_EQ(std::u16string(buffer), c.expected);
    VariantClear(&v);
  }
}

TEST(DispatchByName, RemovingAForwardedMemberNameLeavesOthers) {
  CQORDispatchEx* o = CQORDispatchEx::New(u"Shared", nullptr, StandardLookup, nullptr, 0);
  CQORDispatchEx::RegisterMember(u"Notify", o, DISPID_QOR_FORWARDED_BASE + 7, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Other", o, DISPID_QOR_FORWARDED_BASE + 8, QORMEMBER_METHOD);
  // Differs from the two above in being registered as a property and in having the id 600 instead
  // of one counted from the forwarded base.
  CQORDispatchEx::RegisterProperty(u"Own", o, 600);
  EXPECT_FALSE(RemoveForwardedMemberName(o, u"notify"));  // exact case only
  EXPECT_TRUE(RemoveForwardedMemberName(o, u"Notify"));
  DISPID id = DISPID_UNKNOWN;
  EXPECT_NE(CQORDispatchEx::LookupMember(o, u"Notify", &id), S_OK);
  EXPECT_FALSE(RemoveForwardedMemberName(o, u"Notify"));  // already gone
  EXPECT_EQ(CQORDispatchEx::LookupMember(o, u"Other", &id), S_OK);
  // Removing a neighbour must not renumber the remaining names, because the id is what a later
  // call is made with.
  EXPECT_EQ(id, DISPID_QOR_FORWARDED_BASE + 8);
  // A member of the object's own is not a forwarded one and stays.
  EXPECT_FALSE(RemoveForwardedMemberName(o, u"Own"));
  EXPECT_EQ(CQORDispatchEx::LookupMember(o, u"Own", &id), S_OK);
  EXPECT_FALSE(RemoveForwardedMemberName(nullptr, u"Other"));
  EXPECT_FALSE(RemoveForwardedMemberName(o, u""));
  // The script member that unregisters a forwarded name goes the same way.
  EXPECT_EQ(QORRegisterForwardedMember(u"Other", FALSE, o, SharedHandle<QORBASECONTAINER>()), 0);
  EXPECT_NE(CQORDispatchEx::LookupMember(o, u"Other", &id), S_OK);
  // The first unregistration answered 0; repeating it finds no such name and answers 2. Neither
  // needs a container, as the empty handle shows.
  EXPECT_EQ(QORRegisterForwardedMember(u"Other", FALSE, o, SharedHandle<QORBASECONTAINER>()), 2);
  o->Release();
}

}  // namespace
