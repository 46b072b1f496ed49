// Sharing across containers in real pages: object scopes, forwarded
// interfaces, the process store QORHSGlobal and the family store QORGlobal,
// with containers on two UI threads.
#include "htmlhost/calls/sharing.h"

#include "core/comptr.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "startup/globals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/htmlhost/container_fixture.h"
#include "tests/htmlhost/ui_thread.h"

namespace {

const char kPage[] =
    "<html><QOR:Initialize /><script>var log = [];\n"
    "function slow(v) { log.push('slow' + v); return 5; }\n"
    "function run(code) { try { return String((0, eval)(code)); } catch (e) { return 'throw ' + e.number + ' ' + "
    "e.message; } }\n"
    "</script><body></body></html>";

class SharingTest : public PageHostTest {
 protected:
  void SetUp() override {
    // Objects of one UI thread reach another through apartment proxies.
    plat::user::InstallApartmentHooks();
    ASSERT_NO_FATAL_FAILURE(StartHost("qshare"));
    CaptureLog();
  }
  void TearDown() override {
    StopBrowser();
    ReleaseLog();
    QORSetProcessState(0);
    StopHost();
  }
  HWND Open(const std::string& name, HWND parent = nullptr, DWORD flags = kQor) {
    const std::string path = WritePage(kPage, name);
    if (!QORIBCCreate("", "share", path.c_str(), -16384, -16384, 0, 0, parent, flags)) return nullptr;
    HWND w = QORIBCLastWindow();
    Pump();
    return w;
  }
  // Runs the code in the page with the page's run(): its value as text, or
  // "throw <number> <message>".
  static std::string Js(HWND w, const std::string& code) {
    std::string quoted;
    for (char c : code) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    return Eval(w, Wide("run(\"" + quoted + "\")").c_str());
  }
};

TEST_F(SharingTest, ProcessStoreIsSharedAcrossThreadsAndRefusesFunctions) {
  HWND a = Open("a.html");
  ASSERT_NE(a, nullptr);
  UiThread other;
  HWND b = nullptr;
  ASSERT_TRUE(other.Run([&] { b = Open("b.html", nullptr, WB_ALLOWSQOR); }));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Js(a, "var g = new QORHSGlobal(); g.text = 'hi'; g.n = 41; g.Success"), "true");
  std::string seen;
  ASSERT_TRUE(other.Run([&] { seen = Js(b, "var h = new QORHSGlobal(); h.text + ':' + (h.n + 1)"); }));
  EXPECT_EQ(seen, "hi:42");
  // A value written on the other thread is read here.
  ASSERT_TRUE(other.Run([&] { seen = Js(b, "h.back = 'b'; h.back"); }));
  EXPECT_EQ(Js(a, "g.back"), "b");
  // Objects cannot be stored: the key is logged enciphered.
  EXPECT_EQ(Js(a, "g.f = function () {}; 'stored'").rfind("throw -2147352560", 0), 0u);
  const std::string lines = LinesWith("QORGLOBAL - Bad Callee: ");
  EXPECT_NE(lines, "");
  EXPECT_EQ(lines.find("QORHS.QORHSGlobal"), std::string::npos) << lines;
  // Nothing was stored, and the refused name is no member of the store.
  EXPECT_EQ(Js(a, "[typeof g.f, 'f' in g, 'text' in g].join()"), "undefined,false,true");
  // The paths are read-only.
  std::strcpy(QORHSProcess()->executableFolder, "/opt/app/");
  EXPECT_EQ(Js(a, "g.QORHSPath"), "/opt/app/");
  EXPECT_EQ(Js(a, "g.QORHSPath = 'x'").rfind("throw -2147352571", 0), 0u);
  EXPECT_EQ(Js(a, "g.LoaderPath = 'x'").rfind("throw -2147352571", 0), 0u);
  EXPECT_EQ(Js(a, "g.Lock(); g.TryLock(); g.Release(); 'ok'"), "ok");
  ASSERT_TRUE(other.Run([&] { DestroyWindow(b); }));
  DestroyWindow(a);
}

TEST_F(SharingTest, FamilyStoreStaysUnderOneTopContainer) {
  HWND top = Open("top.html");
  ASSERT_NE(top, nullptr);
  HWND child = Open("child.html", top, WB_ALLOWSQOR);
  ASSERT_NE(child, nullptr);
  HWND stranger = Open("stranger.html", nullptr, WB_ALLOWSQOR);
  ASSERT_NE(stranger, nullptr);
  UiThread other;
  HWND far = nullptr;  // a child of the same top container on another thread
  ASSERT_TRUE(other.Run([&] { far = Open("far.html", child, WB_ALLOWSQOR); }));
  ASSERT_NE(far, nullptr);

  EXPECT_EQ(Js(top, "var f = new QORGlobal(1, 2); f.shared = 'family'; f.Success"), "true");
  EXPECT_EQ(Js(child, "new QORGlobal().shared"), "family");
  std::string seen;
  ASSERT_TRUE(other.Run([&] { seen = Js(far, "var q = new QORGlobal(); q.fromFar = 7; q.shared"); }));
  EXPECT_EQ(seen, "family");
  EXPECT_EQ(Js(top, "f.fromFar"), "7");
  // Another top container has a store of its own.
  EXPECT_EQ(Js(stranger, "var s = new QORGlobal(); s.shared = 'own'; s.shared"), "own");
  EXPECT_EQ(Js(top, "f.shared"), "family");
  EXPECT_EQ(Js(top, "f.Lock(); f.Release(); 'ok'"), "ok");

  // While the top container is being destroyed no store is made.
  SharedHandle<QORBASECONTAINER> t = GetWindowContainer(top);
  t->state.fetch_or(QORIBC_CLOSING);
  EXPECT_EQ(Js(child, "new QORGlobal()"), "throw -2147467259 constructor returned no object");
  t->state.fetch_and(~QORIBC_CLOSING);
  EXPECT_EQ(Js(child, "new QORGlobal().shared"), "family");
  ASSERT_TRUE(other.Run([&] { DestroyWindow(far); }));
  DestroyWindow(stranger);
  DestroyWindow(child);
  DestroyWindow(top);
}

TEST_F(SharingTest, ScopeWrapsAPageObjectAndAddsEventMembers) {
  HWND w = Open("scope.html");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Js(w, "var o = {a: 1, twice: function (x) { return 2 * x; }}; var s = new QORHSObjectScope(o, 'unused');"
                  "s.a + ',' + s.twice(4)"),
            "1,8");
  EXPECT_EQ(Js(w, "s.b = 'put'; o.b"), "put");
  EXPECT_EQ(Js(w, "s.Based === o"), "true");
  EXPECT_EQ(Js(w, "s.AddEventListener('ev', function (x) { log.push('ev' + x); }) > 0"), "true");
  Js(w, "s.FireEvent('ev', 3)");
  Pump();
  EXPECT_EQ(Js(w, "log.join()"), "ev3");
  EXPECT_EQ(Js(w, "new QORHSObjectScope(5)"), "throw -2147467259 constructor returned no object");
  EXPECT_EQ(Js(w, "new QORHSObjectScope(o, 1, 2)").rfind("throw -2147352562", 0), 0u);
  EXPECT_EQ(Js(w, "new QORHSObjectScope()").rfind("throw -2147352562", 0), 0u);
  DestroyWindow(w);
}

TEST_F(SharingTest, ScopeNativeCreateAnswersNullWithoutAnObject) {
  HWND w = Open("native.html");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(QORHSObjectScope::Create(nullptr, GetWindowContainer(w)), nullptr);
  // The class object answers VT_NULL to a number.
  VARIANT cls;
  ASSERT_EQ(ReadGlobal(w, u"QORHSObjectScope", &cls), S_OK);
  ASSERT_EQ(cls.vt, VT_DISPATCH);
  VARIANT five = Int(5);
  DISPPARAMS p{&five, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  IDispatchEx* ex = nullptr;
  ASSERT_EQ(cls.pdispVal->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)), S_OK);
  EXPECT_EQ(ex->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, &p, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_NULL);
  ex->Release();
  VariantClear(&cls);
  DestroyWindow(w);
}

// A scope made in one container over the page of a container on another
// thread reads and writes that page's globals; the calls run on the page's
// own thread while this one waits.
TEST_F(SharingTest, ScopeOverAnotherThreadsPageReadsAndWritesItsGlobals) {
  HWND a = Open("a.html");
  ASSERT_NE(a, nullptr);
  UiThread other;
  HWND b = nullptr;
  DWORD cookie = 0;
  ASSERT_TRUE(other.Run([&] {
    b = Open("b.html", nullptr, WB_ALLOWSQOR);
    Js(b, "var g2 = 'two'; function where(x) { return 'b:' + x; }");
    IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(GetWindowContainer(b)));
    cookie = GITRegisterInterface(window);
    window->Release();
  }));
  ASSERT_NE(cookie, 0u);
  IDispatch* proxy = GITGetDispatch(cookie);
  ASSERT_NE(proxy, nullptr);
  CQORDispatchEx* scope = QORHSObjectScope::Create(proxy, GetWindowContainer(a));
  proxy->Release();
  ASSERT_NE(scope, nullptr);
  SetGlobal(a, u"remote", scope);
  scope->Release();
  EXPECT_EQ(Js(a, "remote.g2"), "two");
  EXPECT_EQ(Js(a, "remote.g3 = 'from a'; remote.g3 + ',' + remote.g2"), "from a,two");
  std::string seen;
  ASSERT_TRUE(other.Run([&] { seen = Js(b, "g3"); }));
  EXPECT_EQ(seen, "from a");
  // A function of that page is called through the scope, on its own thread.
  EXPECT_EQ(Js(a, "remote.where(5)"), "b:5");
  ASSERT_TRUE(other.Run([&] {
    RevokeGITCookie(cookie);
    DestroyWindow(b);
  }));
  DestroyWindow(a);
}

TEST_F(SharingTest, ForwardedMemberAnswersAtOnceAndRunsOnItsOwnerThread) {
  HWND a = Open("a.html");
  ASSERT_NE(a, nullptr);
  UiThread other;
  HWND b = nullptr;
  ASSERT_TRUE(other.Run([&] { b = Open("b.html", nullptr, WB_ALLOWSQOR); }));
  CQORDispatchEx* ibc = NewQORIBCObject(GetWindowContainer(b));
  ASSERT_NE(ibc, nullptr);
  SetGlobal(a, u"ibc", ibc);
  ibc->Release();
  EXPECT_EQ(Js(a, "ibc.RegisterInterface('slow', true)"), "0");
  EXPECT_EQ(Js(a, "ibc.RegisterInterface('missing', true)"), "2");
  EXPECT_EQ(Js(a, "ibc.RegisterInterface('slow')").rfind("throw -2147352562", 0), 0u);
  // The call answers 1 before the page function has run.
  EXPECT_EQ(Js(a, "ibc.slow(9)"), "1");
  std::string seen;
  for (int i = 0; i < 1000 && seen != "slow9"; ++i) {
    ASSERT_TRUE(other.Run([&] { seen = Js(b, "log.join()"); }));
  }
  EXPECT_EQ(seen, "slow9");
  EXPECT_EQ(QORForwardedCallCount(), 0);
  EXPECT_EQ(Js(a, "ibc.RegisterInterface('slow', false)"), "0");
  EXPECT_EQ(Js(a, "ibc.RegisterInterface('slow', false)"), "2");
  EXPECT_EQ(Js(a, "ibc.slow(1)").rfind("throw ", 0), 0u);
  ASSERT_TRUE(other.Run([&] { DestroyWindow(b); }));
  DestroyWindow(a);
}

TEST_F(SharingTest, ForwardedCallToAGoneWindowIsDropped) {
  HWND a = Open("a.html");
  HWND b = Open("b.html", nullptr, WB_ALLOWSQOR);
  ASSERT_NE(b, nullptr);
  CQORDispatchEx* ibc = NewQORIBCObject(GetWindowContainer(b));
  ASSERT_NE(ibc, nullptr);
  SetGlobal(a, u"ibc", ibc);
  ibc->Release();
  EXPECT_EQ(Js(a, "ibc.RegisterInterface('slow', true)"), "0");
  EXPECT_EQ(Js(a, "ibc.slow(1)"), "1");
  EXPECT_EQ(QORForwardedCallCount(), 1);
  DestroyWindow(b);
  EXPECT_EQ(QORForwardedCallCount(), 0);
  EXPECT_EQ(Js(a, "ibc.slow(2)"), "1");
  EXPECT_EQ(QORForwardedCallCount(), 0);
  DestroyWindow(a);
}

}  // namespace
