// The script engine against a recording native object: the calls each
// script form makes, conversions, script wrappers and errors.
#include "script/recording_dispatch.h"

#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/script.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using plat::script::ScriptRealm;

namespace {

// Binds a recording native object to the script global o and runs snippets against it. Tests check
// the text Run returns, the calls the object logged, or its reference count.
class ScriptEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    obj.Add(u"x", 1, kProp);
    obj.Add(u"m", 2, kMethod);
    // A dual member: it can be read as a value and also called.
    obj.Add(u"d", 3, fdexPropCanGet | fdexPropCanCall);
    obj.Add(u"bad", 4, kProp);
    obj.members[u"bad"].getResult = DISP_E_MEMBERNOTFOUND;
    obj.Add(u"boom", 5, kMethod);
    obj.members[u"boom"].throwsNative = true;
    // Makes the object itself callable, which is why typeof o answers function and o(3) becomes an
    // invoke of id 0.
    obj.valueProps = fdexPropCanCall;
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = &obj;
    ASSERT_EQ(realm.SetGlobal(u"o", &v), S_OK);
  }
  // Runs code; answers the result description or "error:<number>:<message>".
  std::string Run(const std::u16string& code) {
    // The realm reports a script error as DISP_E_EXCEPTION with details in the EXCEPINFO, whose
    // description string belongs to the caller and is freed here.
    VARIANT r;
    EXCEPINFO ei{};
    const HRESULT hr = realm.Eval(code, &r, &ei);
    std::string out;
    if (hr == DISP_E_EXCEPTION) {
      out = "error:" + std::to_string(ei.scode) + ":" +
            Narrow(std::u16string(ei.bstrDescription, SysStringLen(ei.bstrDescription)));
      SysFreeString(ei.bstrDescription);
    } else {
      out = Describe(r);
    }
    VariantClear(&r);
    return out;
  }
  // Native objects handed to script outlive the realm, as references would keep them.
  FunctionDispatch& Native(FunctionDispatch::Fn fn) {
    // Each object lives in its own allocation, so the returned reference stays valid when the
    // vector grows.
    natives.push_back(std::make_unique<FunctionDispatch>(std::move(fn)));
    return *natives.back();
  }
  // Members are destroyed in reverse order, so realm, declared last, drops its references while
  // obj and natives still exist. Moving realm above them would let it release objects that are
  // already gone.
  RecordingDispatch obj;
  std::vector<std::unique_ptr<FunctionDispatch>> natives;
  ScriptRealm realm;
};

TEST_F(ScriptEngine, SnippetsMakeExactlyTheseCalls) {
  struct Case {
    const char16_t* code;
    std::vector<std::string> log;
  };
  // Arguments are logged in DISPPARAMS order, last one first, so o.m(1, 'a') shows the text before
  // the number. Named id -3 is DISPID_PROPERTYPUT and -613 is DISPID_THIS. The digits in 0x16384
  // are decimal: the value is DISPATCH_CONSTRUCT, 0x4000.
  const Case cases[] = {
      {u"o.x", {"GetDispID(x,0x1)", "GetMemberProperties(1,0x257)", "InvokeEx(1,0x2,[],named[])"}},
      {u"o.x = 5", {"GetDispID(x,0x3)", "InvokeEx(1,0x4,[I4:5],named[-3])"}},
      {u"o.m(1, 'a')", {"GetDispID(m,0x1)", "GetMemberProperties(2,0x257)", "InvokeEx(2,0x1,[BSTR:a,I4:1],named[])"}},
      {u"new o.m(7)", {"GetDispID(m,0x1)", "GetMemberProperties(2,0x257)", "InvokeEx(2,0x16384,[I4:7],named[])"}},
      {u"'x' in o", {"GetDispID(x,0x1)"}},
      {u"'nope' in o", {"GetDispID(nope,0x1)"}},
      {u"o.nope", {"GetDispID(nope,0x1)"}},
      {u"delete o.x", {"DeleteMemberByName(x,0x1)"}},
      {u"o(3)", {"InvokeEx(0,0x1,[DISPATCH,I4:3],named[-613])"}},
      {u"new o(1, 2)", {"InvokeEx(0,0x16384,[I4:2,I4:1],named[])"}},
  };
  for (const auto& c : cases) {
    // Sets the members up again, since one snippet deletes x, and binds o afresh for each case.
    SetUp();
    // Cleared after the setup, so only calls made by the snippet are compared.
    obj.log.clear();
    Run(c.code);
    EXPECT_EQ(obj.log, c.log) << Narrow(c.code);
  }
}

TEST_F(ScriptEngine, MethodCallIsOneInvokeAndThunksAreReused) {
  obj.calls = 0;
  EXPECT_EQ(Run(u"o.m(1, 'a')"), "I4:42");
  // The method is invoked once and its value is not read beforehand.
  EXPECT_EQ(obj.calls, 1);
  // Two reads of a method give the same function object, so scripts can compare methods by
  // identity.
  EXPECT_EQ(Run(u"o.m === o.m"), "BOOL:true");
  EXPECT_EQ(Run(u"typeof o.m"), "BSTR:function");
  EXPECT_EQ(Run(u"typeof o"), "BSTR:function");
  // A dual member reads its value when compared or turned into text.
  EXPECT_EQ(Run(u"o.d == 42"), "BOOL:true");
}

TEST_F(ScriptEngine, IdentityAndRoundTrip) {
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = &obj;
  // The same native pointer under a second name must lead to the same script object, or the
  // comparison below would be false.
  realm.SetGlobal(u"o2", &v);
  EXPECT_EQ(Run(u"o === o2"), "BOOL:true");
  // Sorted first, so the test does not depend on the enumeration order.
  EXPECT_EQ(Run(u"var k = []; for (var n in o) k.push(n); k.sort().join()"), "BSTR:bad,boom,d,m,x");
}

TEST_F(ScriptEngine, FailuresThrowErrorsWithNumbers) {
  // The number is the failed HRESULT read as a signed value: DISP_E_MEMBERNOTFOUND, 0x80020003, is
  // -2147352573.
  EXPECT_EQ(Run(u"try { o.bad } catch (e) { e.number + ':' + e.description }"),
            "BSTR:-2147352573:Object doesn't support this property or method");
  EXPECT_EQ(Run(u"o.bad"), "error:-2147352573:Object doesn't support this property or method");
  // A native C++ exception becomes a script Error, never crossing the engine.
  EXPECT_EQ(Run(u"try { o.boom() } catch (e) { (e instanceof Error) + ':' + e.message }"),
            "BSTR:true:native failure");
  // An Error without a number of its own is reported as E_FAIL, 0x80004005, which is -2147467259.
  EXPECT_EQ(Run(u"throw new Error('plain')"), "error:-2147467259:plain");
}

TEST_F(ScriptEngine, NumbersAndTextToVariant) {
  // Whole numbers that fit a signed 32-bit integer become VT_I4, and 2147483648, one past the
  // limit, becomes VT_R8. Negative zero must also be a double, because an integer would lose the
  // sign. Text keeps embedded zeros and unpaired surrogates unchanged.
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"2147483647", "I4:2147483647"}, {u"2147483648", "R8:2.14748e+09"}, {u"-2147483648", "I4:-2147483648"},
      {u"-0", "R8:-0"},                 {u"1.5", "R8:1.5"},                 {u"null", "NULL"},
      {u"undefined", "EMPTY"},          {u"true", "BOOL:true"},             {u"'a\\u0000b'", "BSTR:a\\u0000b"},
      {u"'\\ud800x'", "BSTR:\\uD800x"}, {u"'\\ud83d\\ude00'", "BSTR:\\uD83D\\uDE00"},
      {u"'\U0001F600'.length", "I4:2"},
  };
  for (const auto& [code, expect] : cases) EXPECT_EQ(Run(code), expect) << Narrow(code);
}

TEST_F(ScriptEngine, VariantsToScript) {
  VARIANT v;
  v.vt = VT_UI4;
  // The top bit is set, so a conversion through a signed integer would show up as -2147483648.
  v.ulVal = 0x80000000u;
  realm.SetGlobal(u"u", &v);
  EXPECT_EQ(Run(u"u === 2147483648"), "BOOL:true");
  // Holds an unpaired low surrogate, an embedded zero and a valid pair. The explicit length of 5
  // is needed because a zero-terminated copy would stop after two characters.
  const char16_t text[] = {u'a', 0xDC00, 0, 0xD83D, 0xDE00};
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(text, 5);
  realm.SetGlobal(u"s", &v);
  EXPECT_EQ(Run(u"s.length + ':' + s.charCodeAt(1) + ':' + s.charCodeAt(2) + ':' + s.charCodeAt(4)"),
            "BSTR:5:56320:0:56832");
  EXPECT_EQ(Run(u"s"), "BSTR:a\\uDC00\\u0000\\uD83D\\uDE00");
  VariantClear(&v);
  // References are read through.
  LONG n = 7;
  v.vt = VT_BYREF | VT_I4;
  v.plVal = &n;
  realm.SetGlobal(u"r", &v);
  VARIANT inner;
  inner.vt = VT_R8;
  inner.dblVal = 2.5;
  v.vt = VT_BYREF | VT_VARIANT;
  v.pvarVal = &inner;
  realm.SetGlobal(u"rv", &v);
  BSTR b = SysAllocString(u"hi");
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &b;
  realm.SetGlobal(u"rb", &v);
  // Freed before the script runs, so setting the global must already have copied the text out of
  // the reference.
  SysFreeString(b);
  EXPECT_EQ(Run(u"r + ':' + rv + ':' + rb"), "BSTR:7:2.5:hi");
}

TEST_F(ScriptEngine, DatesInLocalTime) {
  VARIANT v;
  v.vt = VT_DATE;
  // VT_DATE counts days from 1899-12-30, and the fraction is the time of day: 0.75 * 24 is 18
  // hours.
  v.date = 45000.75;  // 2023-03-15 18:00 local time
  realm.SetGlobal(u"d", &v);
  EXPECT_EQ(Run(u"d.getFullYear() + '-' + (d.getMonth() + 1) + '-' + d.getDate() + ' ' + d.getHours()"),
            "BSTR:2023-3-15 18");
  VARIANT back;
  ASSERT_EQ(realm.Eval(u"new Date(1899, 11, 29, 6, 0, 0)", &back, nullptr), S_OK);
  ASSERT_EQ(back.vt, VT_DATE);
  // For negative dates the whole part selects the day and the fraction still counts forward from
  // midnight. Day -1 is 1899-12-29 and 6:00 adds .25, giving -1.25; plain arithmetic would give
  // -0.75.
  EXPECT_DOUBLE_EQ(back.date, -1.25);  // the day before the epoch, a quarter day in
  ASSERT_EQ(realm.Eval(u"d", &back, nullptr), S_OK);
  EXPECT_DOUBLE_EQ(back.date, 45000.75);
}

TEST_F(ScriptEngine, NativeReferencesAreReleasedPromptly) {
  // The proxy's holder keeps one reference, whatever script does with the proxy.
  EXPECT_EQ(Run(u"var keep = o; o.m(1); keep.x"), "I4:42");
  // One reference is the object's own and one the proxy's; the second variable keep adds none.
  EXPECT_EQ(obj.refs, 2u);
  // Dropping every script reference releases the native object by the end of the entry.
  EXPECT_EQ(Run(u"keep = null; delete this.o; 1"), "I4:1");
  EXPECT_EQ(obj.refs, 1u);
}

// A minimal service provider standing for the document's host chain.
class Caller final : public IServiceProvider {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IServiceProvider) return E_NOINTERFACE;
    *out = static_cast<IServiceProvider*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Only counts and never deletes, since the test keeps the object on its stack.
  ULONG Release() override { return --refs; }
  HRESULT QueryService(REFGUID, REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG refs = 1;
};

TEST_F(ScriptEngine, HostCallsCarryTheRealmsCallerContext) {
  Caller caller;
  Run(u"o.m()");
  // Before a context is set, host calls carry no caller.
  EXPECT_EQ(obj.lastCaller, nullptr);
  realm.SetCallerContext(&caller);
  EXPECT_EQ(caller.refs, 2u);
  // The object remembers just the latest caller, so ending with o.x checks the property read; the
  // call of the object itself is checked separately below.
  Run(u"o.m(); o.x");
  EXPECT_EQ(obj.lastCaller, &caller);
  Run(u"o(1)");
  EXPECT_EQ(obj.lastCaller, &caller);
  // Clearing the context drops the realm's reference, which has to happen before caller goes out
  // of scope.
  realm.SetCallerContext(nullptr);
  EXPECT_EQ(caller.refs, 1u);
}

TEST_F(ScriptEngine, ByteSafeArrayRoundTripsThroughVBArray) {
  // The lower bound is 1, so the three bytes have the indexes 1 to 3. This tells VBArray's own
  // indexes apart from script's zero-based ones.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 1, 3);
  BYTE* data = nullptr;
  SafeArrayAccessData(sa, reinterpret_cast<void**>(&data));
  data[0] = 0;
  data[1] = 200;
  data[2] = 255;
  SafeArrayUnaccessData(sa);
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = sa;
  realm.SetGlobal(u"sa", &v);
  // In the expected text, 131 is lower bound 1, upper bound 3 and one dimension. getItem(2) is the
  // second byte, 200, while sa[0] is the first, so 30 is length 3 followed by the value 0.
  EXPECT_EQ(Run(u"var a = new VBArray(sa); a.toArray().join() + '|' + a.lbound() + a.ubound() + a.dimensions() + '|' + "
                u"a.getItem(2) + '|' + sa.length + sa[0]"),
            "BSTR:0,200,255|131|200|30");
  // The numbers are 0x800A0000 plus the classic script error: 13 for a type mismatch here and 9
  // for an index out of range on the next line.
  EXPECT_EQ(Run(u"try { new VBArray(5) } catch (e) { e.number }"), "I4:-2146828275");
  EXPECT_EQ(Run(u"try { new VBArray(sa).getItem(9) } catch (e) { e.number }"), "I4:-2146828279");
  VARIANT back;
  // The array coming back keeps its element type and lower bound. It is separate from sa, so each
  // is freed on its own.
  ASSERT_EQ(realm.Eval(u"sa", &back, nullptr), S_OK);
  ASSERT_EQ(back.vt, VT_ARRAY | VT_UI1);
  SafeArrayAccessData(back.parray, reinterpret_cast<void**>(&data));
  EXPECT_EQ(data[1], 200);
  SafeArrayUnaccessData(back.parray);
  LONG lb = 0;
  SafeArrayGetLBound(back.parray, 1, &lb);
  EXPECT_EQ(lb, 1);
  VariantClear(&back);
  SafeArrayDestroy(sa);
}

TEST_F(ScriptEngine, WrappersOfScriptObjects) {
  VARIANT a, b, plain;
  ASSERT_EQ(realm.Eval(u"var arr = [1, , 'z']; arr", &a, nullptr), S_OK);
  ASSERT_EQ(realm.Eval(u"arr", &b, nullptr), S_OK);
  ASSERT_EQ(a.vt, VT_DISPATCH);
  // Both variables hold their own reference to the shared wrapper, and each is cleared at the end.
  EXPECT_EQ(a.pdispVal, b.pdispVal);  // one wrapper per object
  auto* w = static_cast<IDispatchEx*>(a.pdispVal);
  // QueryInterface table.
  void* out = nullptr;
  EXPECT_EQ(w->QueryInterface(IID_IDispatchEx, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(w->QueryInterface(IID_IServiceProvider, &out), E_NOINTERFACE);
  // -2700: the array's elements, holes as VT_EMPTY.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  ASSERT_EQ(w->InvokeEx(-2700, 0x409, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), S_OK);
  ASSERT_EQ(r.vt, VT_ARRAY | VT_VARIANT);
  VARIANT* el = nullptr;
  SafeArrayAccessData(r.parray, reinterpret_cast<void**>(&el));
  EXPECT_EQ(Describe(el[0]) + Describe(el[1]) + Describe(el[2]), "I4:1EMPTYBSTR:z");
  SafeArrayUnaccessData(r.parray);
  VariantClear(&r);
  ASSERT_EQ(realm.Eval(u"({a: 1})", &plain, nullptr), S_OK);
  // The special id answers for arrays only; a plain object reports that it has no such member.
  EXPECT_EQ(static_cast<IDispatchEx*>(plain.pdispVal)->InvokeEx(-2700, 0x409, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // Names: get, put, call through DISPIDs that are the same on every object.
  DISPID id = 0;
  BSTR name = SysAllocString(u"length");
  ASSERT_EQ(w->GetDispID(name, 0, &id), S_OK);
  SysFreeString(name);
  ASSERT_EQ(w->InvokeEx(id, 0x409, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(Describe(r), "I4:3");
  // A call from another thread is refused.
  HRESULT foreign = S_OK;
  // Joined at once, so the captured locals stay valid while the thread uses them.
  std::thread([&] { foreign = w->InvokeEx(id, 0x409, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr); }).join();
  EXPECT_EQ(foreign, RPC_E_WRONG_THREAD);
  // Back in script the wrapper unwraps to the original object.
  realm.SetGlobal(u"back", &a);
  EXPECT_EQ(Run(u"back === arr"), "BOOL:true");
  const int live = plat::script::LiveWrappers();
  VariantClear(&a);
  VariantClear(&b);
  VariantClear(&plain);
  // Three variables are cleared but only two wrappers disappear, because a and b share one.
  EXPECT_EQ(plat::script::LiveWrappers(), live - 2);  // the last release unpins
}

TEST_F(ScriptEngine, ScriptFunctionCalledFromNative) {
  VARIANT f;
  // Answers -1 unless this is undefined, so the result also shows that a native call without
  // DISPID_THIS supplies no this value.
  ASSERT_EQ(realm.Eval(u"(function (a, b) { 'use strict'; return this === undefined ? a - b : -1; })", &f, nullptr), S_OK);
  VARIANT args[2];
  args[0].vt = VT_I4;
  // With the reversed order, a is 10 and b is 3, so the expected result is 7; swapped arguments
  // would give -7.
  args[0].lVal = 3;  // b (rgvarg is reversed)
  args[1].vt = VT_I4;
  args[1].lVal = 10;
  DISPPARAMS dp{args, nullptr, 2, 0};
  VARIANT r;
  ASSERT_EQ(static_cast<IDispatchEx*>(f.pdispVal)->InvokeEx(0, 0x409, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(Describe(r), "I4:7");
  VariantClear(&f);
  // The global wrapper: ensure creates, put then get.
  IDispatchEx* g = nullptr;
  ASSERT_EQ(realm.GetGlobal(&g), S_OK);
  DISPID id = 0;
  BSTR name = SysAllocString(u"made");
  // The name does not exist yet. fdexNameEnsure creates it, so the id can be used for the put that
  // follows.
  ASSERT_EQ(g->GetDispID(name, fdexNameEnsure, &id), S_OK);
  SysFreeString(name);
  VARIANT val;
  val.vt = VT_I4;
  val.lVal = 9;
  // A property put has to pass its value as an argument named DISPID_PROPERTYPUT.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS pdp{&val, &put, 1, 1};
  ASSERT_EQ(g->InvokeEx(id, 0x409, DISPATCH_PROPERTYPUT, &pdp, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Run(u"made"), "I4:9");
  g->Release();
}

TEST_F(ScriptEngine, ClosedRealmRefusesEntries) {
  EXPECT_EQ(Run(u"1"), "I4:1");
  // Later entries fail with an ordinary script error instead of running, so callers need no
  // separate closed state.
  realm.Close();
  EXPECT_EQ(Run(u"1"), "error:-2147467259:script of a closed document");
}

// Native code running script from inside a host call: the entry uses another
// thread of the realm, so globals it defines are seen by the waiting script,
// and its error reaches the waiting script as the same object.
TEST_F(ScriptEngine, ReentryFromAHostCall) {
  // The callback needs the object that Native is about to create, so it captures this pointer by
  // reference. It is filled in before any script can call the function.
  FunctionDispatch* self = nullptr;
  FunctionDispatch& run = Native([&](const std::vector<VARIANT*>& args, VARIANT* result) {
    // Passing on the EXCEPINFO of the running call lets the inner error travel back to the waiting
    // script as the same object.
    EXCEPINFO* ei = self->excep;
    const std::u16string code(args[0]->bstrVal, SysStringLen(args[0]->bstrVal));
    return realm.Eval(code, result, ei);
  });
  self = &run;
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = &run;
  realm.SetGlobal(u"run", &v);
  // The inner script returns 10 and leaves the global at 5, which is read only after the call, so
  // the sum is 15.
  EXPECT_EQ(Run(u"run('var fromInside = 5; fromInside * 2') + fromInside"), "I4:15");
  EXPECT_EQ(Run(u"var mine = new RangeError('r'); try { run('throw mine') } catch (e) { e === mine }"),
            "BOOL:true");
  // Without a token (the native side lost the EXCEPINFO) the number still arrives.
  EXPECT_EQ(Run(u"try { run('null.x') } catch (e) { e instanceof Error }"), "BOOL:true");
}

// Script and native code call each other without end, and the engine has to stop this with a
// catchable error before the native stack runs out.
TEST_F(ScriptEngine, NestingLimit) {
  FunctionDispatch* self = nullptr;
  FunctionDispatch& again = Native([&](const std::vector<VARIANT*>&, VARIANT* result) {
    return realm.Eval(u"deeper()", result, self->excep);
  });
  self = &again;
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = &again;
  realm.SetGlobal(u"again", &v);
  // The outer Run is the first entry and brings depth to 1. Each again() adds one entry and one
  // level, so entry 128 reaches depth 128 and the next is refused. The error number is 0x800A0000
  // plus 28.
  EXPECT_EQ(Run(u"var depth = 0; function deeper() { ++depth; return again(); }"
                u"try { deeper() } catch (e) { depth + ':' + e.number + ':' + e.message }"),
            "BSTR:128:-2146828260:Out of stack space");
}

}  // namespace
