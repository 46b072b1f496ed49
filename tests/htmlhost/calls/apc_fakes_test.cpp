// Call delivery against recording fakes of a page's script: containers whose
// browser answers a FakeScriptWindow, so each delivery shows as the exact
// call the script object received; behaviour events through a fake site.
#include "htmlhost/calls/apc.h"

#include "core/comptr.h"
#include "core/marshal.h"
#include "core/variant.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/browser_container.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"
#include "startup/globals.h"

#include <plat/behavior.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "tests/htmlhost/container_fixture.h"
#include "tests/htmlhost/script_fakes.h"

namespace {

using script_fakes::Bool;
using script_fakes::FakeBehavior;
using script_fakes::FakeBehaviorSite;
using script_fakes::FakeBrowser;
using script_fakes::FakeScriptArray;
using script_fakes::FakeScriptElement;
using script_fakes::FakeScriptFunction;
using script_fakes::FakeScriptObject;
using script_fakes::FakeScriptWindow;
using script_fakes::ScriptCall;

std::string Joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) out += (out.empty() ? "" : ";") + e;
  return out;
}

// Evaluates the inline-code wrapper "V=V_Function(); function V_Function(){ return a+b }"
// for integer sums, setting the global V.
HRESULT EvaluateSum(FakeScriptWindow* window, const std::u16string& code) {
  const std::size_t eq = code.find(u'=');
  const std::size_t ret = code.find(u"return ");
  const std::size_t end = code.rfind(u" }");
  if (eq == std::u16string::npos || ret == std::u16string::npos || end == std::u16string::npos) return E_FAIL;
  const std::string sum = script_fakes::Narrow(code.substr(ret + 7, end - ret - 7));
  LONG total = 0;
  std::size_t at = 0;
  while (at < sum.size()) {
    std::size_t used = 0;
    total += std::stol(sum.substr(at), &used);
    at += used;
    if (at < sum.size() && sum[at] == '+') ++at;
  }
  window->SetValue(code.substr(0, eq), script_fakes::Long(total));
  return S_OK;
}

class ApcFakesTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qapcf"));
    CaptureLog();
    liveCalls_ = QORAPCLiveCount();
    blocks_ = LiveMarshalBlockCount();
    window_ = new FakeScriptWindow;
    ContainerBrowserSetFactory(
        [this](ContainerBrowserEvents* events) { return std::make_unique<FakeBrowser>(events, window_); });
  }
  void TearDown() override {
    StopBrowser();
    ContainerBrowserSetFactory(nullptr);
    EXPECT_EQ(QORAPCLiveCount(), liveCalls_);
    EXPECT_EQ(LiveMarshalBlockCount(), blocks_);
    EXPECT_EQ(QORPendingCount(), 0u);
    window_->Release();
    ReleaseLog();
    QORSetProcessState(0);
    StopHost();
  }
  // A ready container whose script is window_.
  HWND Open() {
    if (!QORIBCCreate("", "fake", "page.html", -16384, -16384, 0, 0, nullptr, kQor)) return nullptr;
    HWND w = QORIBCLastWindow();
    Pump();
    return w;
  }
  LONG Deliver(HWND w, const char16_t* name, DWORD flags, VARIANT* arg = nullptr, VARIANT* result = nullptr,
               SharedHandle<QORBASECONTAINER> source = SharedHandle<QORBASECONTAINER>()) {
    return QORDeliverAPC(w, name, nullptr, source, arg, result, flags, nullptr, 0, nullptr);
  }

  FakeScriptWindow* window_ = nullptr;
  LONG liveCalls_ = 0;
  std::size_t blocks_ = 0;
};

TEST_F(ApcFakesTest, ResultCodesOfReturnedValues) {
  FakeScriptArray* array = new FakeScriptArray({script_fakes::Long(5), script_fakes::Text(u"a")});
  FakeScriptArray* textFirst = new FakeScriptArray({script_fakes::Text(u"a")});
  FakeScriptObject* plain = new FakeScriptObject("object");
  auto returning = [](IDispatch* object) {
    return [object](ScriptCall& c) {
      object->AddRef();
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_DISPATCH;
      v.pdispVal = object;
      c.Return(v);
      return S_OK;
    };
  };
  window_->Define(u"t", [](ScriptCall& c) { c.Return(Bool(true)); return S_OK; });
  window_->Define(u"f", [](ScriptCall& c) { c.Return(Bool(false)); return S_OK; });
  window_->Define(u"seven", [](ScriptCall& c) { c.Return(script_fakes::Long(7)); return S_OK; });
  window_->Define(u"text", [](ScriptCall& c) { c.Return(script_fakes::Text(u"x")); return S_OK; });
  window_->Define(u"arr", returning(array));
  window_->Define(u"textArr", returning(textFirst));
  window_->Define(u"obj", returning(plain));
  window_->Define(u"denied", [](ScriptCall&) { return E_ACCESSDENIED; });
  window_->Define(u"throws", [](ScriptCall&) { return DISP_E_EXCEPTION; });
  window_->onExecScript = EvaluateSum;
  window_->Define(u"QOROnContainerReady", [](ScriptCall&) { return S_OK; });
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  // The ready-state handler reached the page through call delivery.
  EXPECT_EQ(Joined(window_->Log()), "QOROnContainerReady()");
  window_->ClearLog();
  struct Case {
    const char16_t* name;
    LONG code;
  } cases[] = {
      {u"t", 0x2001},          {u"f", 0x2002},    {u"seven", 7},  {u"text", 504},     {u"arr", 5},
      {u"textArr", 504},       {u"obj", 501},     {u"JS:return 1+1", 2}, {u"denied", 102}, {u"throws", 104},
      {u"nothingHere", 104},
  };
  for (const Case& k : cases) {
    lines_.clear();
    EXPECT_EQ(Deliver(w, k.name, QORAPC_NOIBC | QORAPC_RESULTCODE), k.code) << Narrow(k.name);
    // Only a refused call is logged.
    EXPECT_EQ(LinesWith("***"), k.code == 102 ? LinesWith("*** Forbidden Interface: \"denied\"") : "")
        << Narrow(k.name);
    if (k.code == 102) {
      EXPECT_NE(LinesWith("Trying Message Yielding"), "");
    }
  }
  // Each function ran once, as a method without arguments; the inline code
  // defined its variable, then ran through execScript.
  const std::vector<std::string> log = window_->Log();
  EXPECT_EQ(log.front(), "t()");
  EXPECT_NE(Joined(log).find("execScript(BSTR:QORHS3D1F6A529C0E4a7b8E215B6C7D8E9F01"), std::string::npos);
  EXPECT_EQ(Joined(log).find("nothingHere"), std::string::npos);
  // Without 0x200 the value is the result; a returned array stays the result with 0x200.
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(Deliver(w, u"seven", QORAPC_NOIBC, nullptr, &r), 0);
  EXPECT_EQ(script_fakes::Describe(r), "I4:7");
  VariantClear(&r);
  EXPECT_EQ(Deliver(w, u"arr", QORAPC_NOIBC | QORAPC_RESULTCODE, nullptr, &r), 5);
  EXPECT_EQ(script_fakes::Describe(r), "ARRAY[2]");
  VariantClear(&r);
  // A process that no longer runs calls answers 0x2002, logs, and calls nothing.
  for (DWORD state : {3u, 4u, 0x80000000u}) {
    QORSetProcessState(state);
    window_->ClearLog();
    lines_.clear();
    VARIANT arg = script_fakes::Long(1);
    EXPECT_EQ(Deliver(w, u"seven", QORAPC_NOIBC | QORAPC_RESULTCODE, &arg), 0x2002);
    EXPECT_EQ(arg.vt, VT_EMPTY);
    EXPECT_NE(LinesWith("*** QORDeliverAPC: [INVALID TO INVOKE]"), "");
    EXPECT_EQ(Joined(window_->Log()), "");
  }
  QORSetProcessState(0);
  DestroyWindow(w);
  array->Release();
  textFirst->Release();
  plain->Release();
}

TEST_F(ApcFakesTest, ArgumentsContainerObjectAndFunctionObjects) {
  window_->Define(u"g", [](ScriptCall&) { return S_OK; });
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> self = GetWindowContainer(w);
  struct Case {
    DWORD flags;
    bool withSource;
    const char* expected;
  } cases[] = {
      {0, false, "g(I4:3)"},
      {0, true, "g(DISPATCH,I4:3)"},
      {QORAPC_NOIBC, true, "g(I4:3)"},
      {QORAPC_EXPAND, true, "g(DISPATCH,I4:1,BSTR:b)"},
      {QORAPC_EXPAND | QORAPC_NOIBC, false, "g(I4:1,BSTR:b)"},
  };
  for (const Case& k : cases) {
    window_->ClearLog();
    VARIANT arg;
    if (k.flags & QORAPC_EXPAND) {
      JSARRAY list;
      QORArgListAddInt(&list, 1, QORARG_END);
      QORArgListAddString(&list, "b");
      QORArgListToSafeArray(&list, &arg);
    } else {
      arg = script_fakes::Long(3);
    }
    EXPECT_EQ(Deliver(w, u"g", k.flags, &arg, nullptr, k.withSource ? self : SharedHandle<QORBASECONTAINER>()), 0);
    EXPECT_EQ(Joined(window_->Log()), k.expected) << k.flags;
  }
  // A function object by its cookie: DISPID_VALUE with itself as this; the
  // cookie is revoked after the call unless 0x400 keeps it.
  auto* fn = new FakeScriptFunction([](ScriptCall& c) {
    c.Return(script_fakes::Long(c.args.size() == 1 ? 11 : -1));
    return S_OK;
  });
  for (DWORD keep : {0u, QORAPC_KEEPNAMECOOKIE}) {
    const DWORD cookie = GITRegisterInterface(static_cast<IDispatchEx*>(fn));
    const std::string text = std::to_string(cookie);
    const std::u16string name(text.begin(), text.end());
    VARIANT arg = script_fakes::Long(2);
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(Deliver(w, name.c_str(), QORAPC_NOIBC | keep, &arg, &r), 0);
    EXPECT_EQ(script_fakes::Describe(r), "I4:11");
    IDispatch* still = GITGetDispatch(cookie);
    EXPECT_EQ(still != nullptr, keep != 0);
    if (still != nullptr) still->Release();
    if (keep) RevokeGITCookie(cookie);
  }
  EXPECT_EQ(Joined(fn->Log()), "function(I4:2) this;function(I4:2) this");
  // A cookie that no longer resolves: 311.
  EXPECT_EQ(Deliver(w, u"4000000:g", QORAPC_NOIBC), 311);
  fn->Release();
  DestroyWindow(w);
}

TEST_F(ApcFakesTest, CrossThreadCallWaitsAndRunsOnTheWindowThread) {
  std::atomic<DWORD> ranOn{0};
  window_->Define(u"add", [&](ScriptCall& c) {
    ranOn = GetCurrentThreadId();
    c.Return(script_fakes::Long(VariantToInt(*c.Arg(0)) + 1));
    return S_OK;
  });
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  std::atomic<bool> done{false};
  LONG code = -1;
  VARIANT result;
  VariantInit(&result);
  std::thread sender([&] {
    CoInitialize(nullptr);
    VARIANT arg = script_fakes::Long(41);
    code = QORDeliverAPC(w, u"add", nullptr, SharedHandle<QORBASECONTAINER>(), &arg, &result, QORAPC_NOIBC, nullptr,
                         0, nullptr);
    CoUninitialize();
    done = true;
  });
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return done.load(); }, [&] { Pump(); }));
  sender.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(script_fakes::Describe(result), "I4:42");
  EXPECT_EQ(ranOn.load(), GetCurrentThreadId());
  DestroyWindow(w);
}

// An asynchronous event goes to the window of the element's document, which
// the site answers; it reaches the site there even when the posting thread
// ended its apartment at once.
TEST_F(ApcFakesTest, AsyncBehaviorEventsFindTheDocumentsWindowAndTheirSite) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  auto* element = new FakeScriptElement;
  auto* site = new FakeBehaviorSite(element, w);
  auto* windowless = new FakeBehavior(nullptr);  // answers no window of its own
  std::string seen;
  site->onFire = [&](const std::u16string& name, IDispatch* ev) {
    auto* object = static_cast<FakeScriptObject*>(static_cast<IDispatchEx*>(ev));
    VARIANT data = object->Value(u"QOREventData");
    seen = script_fakes::Narrow(name) + ":" + script_fakes::Describe(data);
    VariantClear(&data);
    return S_OK;
  };
  IElementBehaviorSiteOM* om = site;
  LONG cookie = 0;
  ASSERT_EQ(om->RegisterEvent(u"onping", 1, &cookie), S_OK);
  const ULONG siteRefs = site->Refs();
  BOOL posted = FALSE;
  std::thread poster([&] {
    CoInitialize(nullptr);
    VARIANT value = script_fakes::Text(u"t");
    posted = QORFireBehaviorEvent(static_cast<IElementBehavior*>(windowless), om, u"onping", QORBEHAVIOREVENT_ASYNC,
                                  u"QOREventData", &value, nullptr);
    VariantClear(&value);
    CoUninitialize();
  });
  poster.join();
  EXPECT_TRUE(posted);
  EXPECT_EQ(seen, "");
  EXPECT_EQ(site->Refs(), siteRefs + 1);  // the posted record holds the site
  Pump();
  EXPECT_EQ(seen, "onping:BSTR:t");
  EXPECT_EQ(site->ThreadOfLastFire(), GetCurrentThreadId());
  EXPECT_EQ(site->Refs(), siteRefs);
  EXPECT_EQ(windowless->Refs(), 1u);

  // A site without a window and a behaviour without one: nothing is posted.
  auto* bare = new FakeBehaviorSite(element);
  EXPECT_FALSE(QORFireBehaviorEvent(static_cast<IElementBehavior*>(windowless), bare, u"onping",
                                    QORBEHAVIOREVENT_ASYNC, nullptr, nullptr, nullptr));
  bare->Release();
  windowless->Release();
  site->Release();
  element->Release();
  DestroyWindow(w);
}

TEST_F(ApcFakesTest, BehaviorEventsThroughTheSiteOrTheElementMethod) {
  HWND w = Open();
  ASSERT_NE(w, nullptr);
  auto* element = new FakeScriptElement;
  auto* site = new FakeBehaviorSite(element);
  auto* fakeBehavior = new FakeBehavior(w);
  IElementBehavior* behavior = fakeBehavior;
  std::string seen;
  site->onFire = [&](const std::u16string& name, IDispatch* ev) {
    // The handler sees the attribute and answers through returnValue.
    auto* object = static_cast<FakeScriptObject*>(static_cast<IDispatchEx*>(ev));
    VARIANT data = object->Value(u"QOREventData");
    seen = script_fakes::Narrow(name) + ":" + script_fakes::Describe(data);
    VariantClear(&data);
    object->SetValue(u"returnValue", script_fakes::Long(9));
    return S_OK;
  };
  IElementBehaviorSiteOM* om = site;
  // Not registered, and the element has no such method: false.
  EXPECT_FALSE(QORFireBehaviorEvent(behavior, om, u"onping", QORBEHAVIOREVENT_SYNC, nullptr, nullptr, nullptr));
  // Registered: fired through the site with the event object; the value is its returnValue.
  LONG cookie = 0;
  ASSERT_EQ(om->RegisterEvent(u"onping", 1, &cookie), S_OK);
  VARIANT value = script_fakes::Text(u"d");
  VariantHolder* out = nullptr;
  EXPECT_TRUE(QORFireBehaviorEvent(behavior, om, u"onping", QORBEHAVIOREVENT_SYNC, u"QOREventData", &value, &out));
  EXPECT_EQ(seen, "onping:BSTR:d");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(script_fakes::Describe(out->value), "I4:9");
  VariantHolderFree(out);
  out = nullptr;
  // Not registered: the element's method of that name runs; the value stays 0x2001.
  element->Define(u"onpong", [](ScriptCall& c) { c.Return(script_fakes::Long(5)); return S_OK; });
  EXPECT_TRUE(QORFireBehaviorEvent(behavior, om, u"onpong", QORBEHAVIOREVENT_SYNC, nullptr, nullptr, &out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(script_fakes::Describe(out->value), "UI4:8193");
  VariantHolderFree(out);
  EXPECT_EQ(Joined(element->Log()), "onpong()");
  // No site: false, nothing asked.
  EXPECT_FALSE(QORFireBehaviorEvent(behavior, nullptr, u"onping", QORBEHAVIOREVENT_SYNC, nullptr, nullptr, nullptr));
  // Asynchronous: posted to the behaviour's window and fired there on a
  // later message turn; the record lets go of the behaviour and the site.
  seen.clear();
  VARIANT later = script_fakes::Text(u"e");
  EXPECT_TRUE(
      QORFireBehaviorEvent(behavior, om, u"onping", QORBEHAVIOREVENT_ASYNC, u"QOREventData", &later, nullptr));
  EXPECT_EQ(seen, "");
  EXPECT_EQ(fakeBehavior->Refs(), 2u);
  Pump();
  EXPECT_EQ(seen, "onping:BSTR:e");
  EXPECT_EQ(site->ThreadOfLastFire(), GetCurrentThreadId());
  EXPECT_EQ(fakeBehavior->Refs(), 1u);
  // A behaviour without a window cannot post: false.
  auto* orphan = new FakeBehavior(nullptr);
  EXPECT_FALSE(QORFireBehaviorEvent(static_cast<IElementBehavior*>(orphan), om, u"onping", QORBEHAVIOREVENT_ASYNC, nullptr, nullptr, nullptr));
  orphan->Release();
  // Events still queued when the window goes are dropped with their references.
  seen.clear();
  EXPECT_TRUE(QORFireBehaviorEvent(behavior, om, u"onping", QORBEHAVIOREVENT_ASYNC, nullptr, nullptr, nullptr));
  EXPECT_EQ(fakeBehavior->Refs(), 2u);
  DestroyWindow(w);
  Pump();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(fakeBehavior->Refs(), 1u);
  VariantClear(&later);
  VariantClear(&value);
  behavior->Release();
  site->Release();
  element->Release();
}

}  // namespace
