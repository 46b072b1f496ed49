// Where script errors wait and when they are reported: call frames (host
// calls made by script), dispatch frames (message turns), no frame at all;
// execScript and its language check; entry-thread trimming; the unpin of a
// wrapper released on another thread.
#include "script/recording_dispatch.h"

#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/script.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using plat::script::ScriptError;
using plat::script::ScriptRealm;

namespace {

std::string Text(const std::u16string& s) { return Narrow(s); }

class ScriptFrames : public ::testing::Test {
 public:
  void SetUp() override {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // a message queue for this thread
    realm.SetErrorReporter([this](const ScriptError& e) {
      reports.push_back(Text(e.message) + "@" + Text(e.url) + ":" + std::to_string(e.line) + ":" +
                        std::to_string(e.character) + ":" + std::to_string(e.number));
    });
  }
  // Defines a native function global.
  FunctionDispatch& Native(const char16_t* name, FunctionDispatch::Fn fn) {
    natives.push_back(std::make_unique<FunctionDispatch>(std::move(fn)));
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = natives.back().get();
    realm.SetGlobal(name, &v);
    return *natives.back();
  }
  std::string Run(const std::u16string& code) {
    VARIANT r;
    EXCEPINFO ei{};
    const HRESULT hr = realm.Eval(code, &r, &ei);
    std::string out;
    if (hr == DISP_E_EXCEPTION) {
      out = "error:" + Text(std::u16string(ei.bstrDescription, SysStringLen(ei.bstrDescription)));
      SysFreeString(ei.bstrDescription);
    } else {
      out = Describe(r);
    }
    VariantClear(&r);
    return out;
  }
  std::vector<std::unique_ptr<FunctionDispatch>> natives;
  std::vector<std::string> reports;
  size_t reportsInside = 99;
  RecordingDispatch host;  // outlives the realm, as references would keep it
  ScriptRealm realm;
};

TEST_F(ScriptFrames, WithoutAFrameAnErrorIsReportedAtOnce) {
  VARIANT r;
  EXCEPINFO ei{};
  EXPECT_EQ(realm.EvalFrom(u"var a = 1;\n\nnull.x;", u"qor://app/page.htm", &r, &ei), DISP_E_EXCEPTION);
  SysFreeString(ei.bstrDescription);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].substr(reports[0].find('@')), "@qor://app/page.htm:3:0:-2146823281");
  reports.clear();
  // Errors made by the engine or the prelude carry the script's line too.
  host.Add(u"bad", 4, kProp);
  host.members[u"bad"].getResult = DISP_E_MEMBERNOTFOUND;
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = &host;
  realm.SetGlobal(u"host", &v);
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"\n\nhost.bad", "Object doesn't support this property or method@u:3:0:-2147352573"},
      {u"\nthrow new Error('plain')", "plain@u:2:0:0"},
      {u"\n\n\nthrow Error(7, 'numbered')", "numbered@u:4:0:7"},
      {u"\nnew ActiveXObject('x')", "Automation server can't create object@u:2:0:-2146827859"},
      {u"@if (1)", "Expected '@end'@u:0:0:-2146827286"},
  };
  for (const auto& [code, expect] : cases) {
    reports.clear();
    realm.EvalFrom(u"@cc_on", u"u", nullptr, nullptr);
    EXPECT_EQ(realm.EvalFrom(code, u"u", nullptr, nullptr), DISP_E_EXCEPTION);
    ASSERT_EQ(reports.size(), 1u) << Text(code);
    EXPECT_EQ(reports[0], expect) << Text(code);
  }
  EXPECT_EQ(host.refs, 2u);
}

// Errors of entries made inside a host call wait for the call to return: the
// one handed back to the calling script is thrown there, not reported; the
// others are reported when the call returns.
TEST_F(ScriptFrames, CallFramesHandBackOrReport) {
  FunctionDispatch* self = nullptr;
  FunctionDispatch& run = Native(u"run", [&](const std::vector<VARIANT*>& args, VARIANT* result) {
    const std::u16string code(args[0]->bstrVal, SysStringLen(args[0]->bstrVal));
    EXCEPINFO* handBack = self->excep;
    EXCEPINFO mine{};
    const bool swallow = args.size() > 1;
    const HRESULT hr = realm.Eval(code, result, swallow ? &mine : handBack);
    SysFreeString(mine.bstrDescription);
    reportsInside = reports.size();
    return swallow ? S_OK : hr;
  });
  self = &run;
  EXPECT_EQ(Run(u"var mine = new RangeError('r'); try { run('throw mine') } catch (e) { e === mine }"),
            "BOOL:true");
  EXPECT_TRUE(reports.empty());
  // Swallowed by the native side: reported when the host call returns, before
  // the calling script goes on.
  EXPECT_EQ(Run(u"run('throw new Error(\"lost\")', 1); 'after'"), "BSTR:after");
  EXPECT_EQ(reportsInside, 0u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].substr(0, 5), "lost@");
  // Not caught by the calling script either: reported once, at the outermost entry.
  reports.clear();
  EXPECT_EQ(Run(u"run('throw new Error(\"through\")')"), "error:through");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].substr(0, 8), "through@");
}

// An error in a handler that runs inside a message turn is reported when
// that turn ends.
TEST_F(ScriptFrames, DispatchFramesReportWhenTheMessageIsDone) {
  struct Probe {
    ScriptFrames* test;
    size_t seenInside = 99;
  } probe{this};
  static Probe* s_probe;
  s_probe = &probe;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = "ScriptFramesTest";
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_APP) {
      s_probe->test->realm.Eval(u"throw new Error('in handler')", nullptr, nullptr);
      s_probe->test->realm.Eval(u"null.y", nullptr, nullptr);
      s_probe->seenInside = s_probe->test->reports.size();
      return 0;
    }
    return DefWindowProcA(h, m, w, l);
  };
  RegisterClassExA(&wc);
  HWND w = CreateWindowExA(0, "ScriptFramesTest", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  PostMessageA(w, WM_APP, 0, 0);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(probe.seenInside, 0u);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].substr(0, 11), "in handler@");
  EXPECT_EQ(reports[1].substr(reports[1].rfind(':')), ":-2146823281");
  // A handler inside a pumping host call: its error is reported when its own
  // message is done, while the waiting script still waits.
  reports.clear();
  Native(u"pump", [&](const std::vector<VARIANT*>&, VARIANT*) {
    PostMessageA(w, WM_APP, 0, 0);
    plat::testing::PumpUntilIdle();
    reportsInside = reports.size();
    return S_OK;
  });
  EXPECT_EQ(Run(u"pump(); 5"), "I4:5");
  EXPECT_EQ(reportsInside, 2u);
  DestroyWindow(w);
}

TEST_F(ScriptFrames, ErrorsWhileReportingAreLoggedOnly) {
  std::vector<std::string> log;
  plat::script::SetLogSink([&](const std::string& line) { log.push_back(line); });
  int calls = 0;
  realm.SetErrorReporter([&](const ScriptError&) {
    ++calls;
    realm.Eval(u"onerrorFails()", nullptr, nullptr);  // a page's onerror that throws
  });
  EXPECT_EQ(Run(u"throw new Error('first')"), "error:first");
  plat::script::SetLogSink(nullptr);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("while reporting"), std::string::npos) << log[0];
}

TEST_F(ScriptFrames, ExecScriptChecksTheLanguage) {
  for (const char16_t* lang : {u"JScript", u"javascript", u"JAVASCRIPT", u""}) {
    VARIANT r;
    EXPECT_EQ(realm.ExecScript(u"var viaExec = 3; function fromExec() { return 4; }", lang, &r, nullptr), S_OK);
    VariantClear(&r);
  }
  EXPECT_EQ(Run(u"viaExec + fromExec()"), "I4:7");
  EXCEPINFO ei{};
  EXPECT_EQ(realm.ExecScript(u"x = 1", u"VBScript", nullptr, &ei), DISP_E_EXCEPTION);
  EXPECT_EQ(Text(std::u16string(ei.bstrDescription, SysStringLen(ei.bstrDescription))), "VBScript is not supported");
  SysFreeString(ei.bstrDescription);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].substr(0, 26), "VBScript is not supported@");
  EXPECT_EQ(Run(u"typeof x"), "BSTR:undefined");
  // Called by script through the window: the calling script sees the error,
  // which is then not reported twice.
  reports.clear();
  FunctionDispatch* self = nullptr;
  FunctionDispatch& exec = Native(u"execScript", [&](const std::vector<VARIANT*>& args, VARIANT* result) {
    const std::u16string code(args[0]->bstrVal, SysStringLen(args[0]->bstrVal));
    const std::u16string lang = args.size() > 1 ? std::u16string(args[1]->bstrVal, SysStringLen(args[1]->bstrVal)) : u"";
    return realm.ExecScript(code, lang, result, self->excep);
  });
  self = &exec;
  EXPECT_EQ(Run(u"try { execScript('1', 'VBScript') } catch (e) { e.message }"), "BSTR:VBScript is not supported");
  EXPECT_EQ(Run(u"var t = new TypeError('own'); try { execScript('throw t') } catch (e) { e === t }"), "BOOL:true");
  EXPECT_TRUE(reports.empty());
}

// X waits in a pumping host call; a message handler runs Y, which calls
// execScript into X: X's new global is there when X's wait returns.
TEST_F(ScriptFrames, ExecScriptIntoARealmThatWaits) {
  ScriptRealm y;
  static ScriptRealm* s_y;
  s_y = &y;
  natives.push_back(std::make_unique<FunctionDispatch>([&](const std::vector<VARIANT*>& args, VARIANT* result) {
    const std::u16string code(args[0]->bstrVal, SysStringLen(args[0]->bstrVal));
    return realm.ExecScript(code, u"JScript", result, nullptr);
  }));
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = natives.back().get();
  y.SetGlobal(u"intoX", &v);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = "ScriptFramesWaitTest";
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_APP) {
      s_y->Eval(u"intoX('var definedByY = \"y was here\"')", nullptr, nullptr);
      return 0;
    }
    return DefWindowProcA(h, m, w, l);
  };
  RegisterClassExA(&wc);
  HWND w = CreateWindowExA(0, "ScriptFramesWaitTest", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  Native(u"waitPumping", [&](const std::vector<VARIANT*>&, VARIANT*) {
    PostMessageA(w, WM_APP, 0, 0);
    plat::testing::PumpUntilIdle();
    return S_OK;
  });
  EXPECT_EQ(Run(u"waitPumping(); definedByY"), "BSTR:y was here");
  EXPECT_TRUE(reports.empty());
  DestroyWindow(w);
  s_y = nullptr;
}

TEST_F(ScriptFrames, IdleEntryThreadsAreTrimmed) {
  Native(u"again", [&](const std::vector<VARIANT*>& args, VARIANT* result) {
    return realm.Eval(u"deeper(" + std::u16string(1, static_cast<char16_t>(u'0' + args[0]->lVal)) + u")", result,
                      nullptr);
  });
  EXPECT_EQ(Run(u"function deeper(n) { return n > 0 ? again(n - 1) : 'bottom'; } deeper(7)"), "BSTR:bottom");
  EXPECT_EQ(realm.EntryThreads(), plat::script::kIdleEntryThreads);
  // Trimmed threads are gone for good; entries keep working.
  EXPECT_EQ(Run(u"deeper(3)"), "BSTR:bottom");
  EXPECT_EQ(realm.EntryThreads(), plat::script::kIdleEntryThreads);
}

// The last release from another thread posts the unpin to the owner thread.
TEST_F(ScriptFrames, ForeignFinalReleaseUnpinsOnTheOwnerThread) {
  VARIANT obj;
  ASSERT_EQ(realm.Eval(u"({ kept: 1 })", &obj, nullptr), S_OK);
  ASSERT_EQ(obj.vt, VT_DISPATCH);
  const int live = plat::script::LiveWrappers();
  IDispatch* p = obj.pdispVal;
  std::thread([p] { p->Release(); }).join();
  EXPECT_EQ(plat::script::LiveWrappers(), live);  // not yet: the owner has not pumped
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(plat::script::LiveWrappers(), live - 1);
  // The same object handed out again gets a working wrapper.
  ASSERT_EQ(realm.Eval(u"var o2 = { kept: 2 }; o2", &obj, nullptr), S_OK);
  p = obj.pdispVal;
  std::thread([p] { p->Release(); }).join();
  // Handed out again before the posted unpin ran: a new wrapper takes over.
  VARIANT again;
  ASSERT_EQ(realm.Eval(u"o2", &again, nullptr), S_OK);
  plat::testing::PumpUntilIdle();
  IDispatchEx* ex = nullptr;
  ASSERT_EQ(again.pdispVal->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)), S_OK);
  BSTR name = SysAllocString(u"kept");
  DISPID id = 0;
  EXPECT_EQ(ex->GetDispID(name, 0, &id), S_OK);
  SysFreeString(name);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  EXPECT_EQ(ex->InvokeEx(id, 0x409, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(Describe(r), "I4:2");
  ex->Release();
  VariantClear(&again);
  EXPECT_EQ(plat::script::LiveWrappers(), live - 1);
}

}  // namespace
