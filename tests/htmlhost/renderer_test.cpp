// The renderer site of a real container: its interface table, window
// context, option keys, print/find/context-menu requests turned into page
// events, the page's alerts and the engine prompt, script errors in a window
// that stops them, and the container's script object as a service.
#include "htmlhost/renderer.h"

#include <plat/testing/boxes.h>
#include <plat/urlmon.h>

#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include "container_fixture.h"

namespace {

using RendererTest = BrowserContainerTest;

// The renderer of a container window (the record keeps it alive).
CQORRenderer* RendererOf(HWND w) {
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  return c.HasObject() ? c->renderer : nullptr;
}

IUnknown* Identity(IUnknown* p) {
  IUnknown* u = nullptr;
  if (p == nullptr || FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u)))) return nullptr;
  u->Release();
  return u;
}

TEST_F(RendererTest, InterfacesAnswerInTheirOrder) {
  HWND w = Open("<html></html>");
  CQORRenderer* r = RendererOf(w);
  ASSERT_NE(r, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  struct Case {
    const IID* iid;
    void* expected;
  } cases[] = {
      {&IID_IUnknown, static_cast<IOleClientSite*>(r)},
      {&IID_IOleClientSite, static_cast<IOleClientSite*>(r)},
      {&IID_IOleInPlaceSite, static_cast<IOleInPlaceSite*>(r)},
      {&IID_IOleWindow, static_cast<IOleInPlaceSite*>(r)},
      {&IID_IOleCommandTarget, static_cast<IOleCommandTarget*>(r)},
      {&IID_IOleInPlaceFrame, static_cast<IOleInPlaceFrame*>(r)},
      {&IID_IOleInPlaceUIWindow, static_cast<IOleInPlaceFrame*>(r)},
      {&IID_IOleControlSite, static_cast<IOleControlSite*>(r)},
      {&IID_IDocHostShowUI, static_cast<IDocHostShowUI*>(r)},
      {&IID_IDocHostUIHandler, static_cast<IDocHostUIHandler2*>(r)},
      {&IID_IDocHostUIHandler2, static_cast<IDocHostUIHandler2*>(r)},
      {&IID_IServiceProvider, static_cast<IServiceProvider*>(r)},
      {&IID_IPersist, nullptr},
  };
  for (const Case& k : cases) {
    void* out = reinterpret_cast<void*>(1);
    const HRESULT hr = r->QueryInterface(*k.iid, &out);
    EXPECT_EQ(out, k.expected);
    EXPECT_EQ(hr, k.expected != nullptr ? S_OK : E_NOINTERFACE);
    if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(r->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // IDispatch and IDispatchEx are the container's script object; IWebBrowser2
  // is the control's.
  IDispatch* d = nullptr;
  ASSERT_EQ(r->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&d)), S_OK);
  EXPECT_EQ(Identity(d), Identity(static_cast<IDispatchEx*>(c->external)));
  d->Release();
  IWebBrowser2* browser = nullptr;
  ASSERT_EQ(r->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser)), S_OK);
  BSTR url = nullptr;
  ASSERT_EQ(browser->get_LocationURL(&url), S_OK);
  EXPECT_EQ(Narrow(url), "qor:" + page_);
  SysFreeString(url);
  browser->Release();
  // The extended control is the site's automation face; a null out pointer
  // is an invalid argument.
  EXPECT_EQ(r->GetExtendedControl(nullptr), E_INVALIDARG);
  ASSERT_EQ(r->GetExtendedControl(&d), S_OK);
  EXPECT_EQ(Identity(d), Identity(static_cast<IDispatchEx*>(c->external)));
  d->Release();
  DestroyWindow(w);
}

TEST_F(RendererTest, WindowContextCoversTheClientArea) {
  HWND w = Open("<html></html>");
  CQORRenderer* r = RendererOf(w);
  ASSERT_NE(r, nullptr);
  SetWindowPos(w, nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER);
  RECT client{};
  GetClientRect(w, &client);
  IOleInPlaceFrame* frame = nullptr;
  IOleInPlaceUIWindow* doc = reinterpret_cast<IOleInPlaceUIWindow*>(1);
  RECT position{}, clip{};
  OLEINPLACEFRAMEINFO info{};
  ASSERT_EQ(r->GetWindowContext(&frame, &doc, &position, &clip, &info), S_OK);
  EXPECT_EQ(frame, static_cast<IOleInPlaceFrame*>(r));
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(position.right, client.right - client.left);
  EXPECT_EQ(position.bottom, client.bottom - client.top);
  EXPECT_EQ(position.left, 0);
  EXPECT_EQ(clip.right, position.right);
  EXPECT_EQ(info.cb, 20u);
  // The frame of the browser is the container window, the host control.
  EXPECT_EQ(info.hwndFrame, GetBrowserControlWindow(w));
  EXPECT_EQ(info.fMDIApp, FALSE);
  EXPECT_EQ(info.cAccelEntries, 0u);
  frame->Release();
  HWND got = nullptr;
  EXPECT_EQ(r->GetWindow(&got), S_OK);
  EXPECT_EQ(got, GetBrowserControlWindow(w));
  // Once the window is gone the site has no window.
  r->AddRef();
  DestroyWindow(w);
  EXPECT_EQ(r->GetWindow(&got), S_FALSE);
  EXPECT_EQ(got, nullptr);
  r->Release();
}

// The control's verb puts its window chain into the container window; the
// chain follows the container's size and paints nothing of its own.
TEST_F(RendererTest, BrowserWindowsFollowTheContainerWindow) {
  HWND w = Open("<html></html>");
  HWND embedding = FindShellEmbeddingWindow(w);
  HWND view = FindShellDocObjectViewWindow(w);
  HWND server = FindIEServerWindow(w);
  ASSERT_NE(embedding, nullptr);
  ASSERT_NE(view, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(GetParent(embedding), GetBrowserControlWindow(w));
  EXPECT_EQ(GetParent(view), embedding);
  EXPECT_EQ(GetParent(server), view);
  for (HWND marked : {embedding, view, server}) {
    EXPECT_EQ(GetPropA(marked, "PAINTING::NO"), reinterpret_cast<HANDLE>(1));
  }
  SetWindowPos(w, nullptr, 0, 0, 500, 300, SWP_NOMOVE | SWP_NOZORDER);
  RECT client{}, inner{};
  GetClientRect(w, &client);
  GetClientRect(server, &inner);
  EXPECT_EQ(inner.right - inner.left, client.right - client.left);
  EXPECT_EQ(inner.bottom - inner.top, client.bottom - client.top);
  GetWindowRect(embedding, &inner);
  EXPECT_EQ(inner.right - inner.left, client.right - client.left);
  DestroyWindow(w);
  EXPECT_FALSE(IsWindow(server));
}

// The browser-control operations of the site: the rectangle is kept by the
// site and given to the control's window chain; the verbs answer 1 with a
// browser and 0 once the site lost it.
TEST_F(RendererTest, BrowserControlOperationsPlaceAndShowTheControl) {
  HWND w = Open("<html></html>");
  CQORRenderer* r = RendererOf(w);
  ASSERT_NE(r, nullptr);
  const HWND embedding = FindShellEmbeddingWindow(w);
  ASSERT_NE(embedding, nullptr);
  EXPECT_TRUE(SetBrowserControlRect(5, 7, 105, 57, r));
  EXPECT_EQ(r->ControlRect().left, 5);
  EXPECT_EQ(r->ControlRect().bottom, 57);
  RECT placed{};
  GetWindowRect(embedding, &placed);
  MapWindowPoints(nullptr, GetBrowserControlWindow(w), reinterpret_cast<POINT*>(&placed), 2);
  EXPECT_EQ(placed.left, 5);
  EXPECT_EQ(placed.top, 7);
  EXPECT_EQ(placed.right - placed.left, 100);
  EXPECT_EQ(placed.bottom - placed.top, 50);
  EXPECT_TRUE(ShowBrowserControl(r));
  EXPECT_TRUE(ActivateBrowserControl(r));
  EXPECT_EQ(FindShellEmbeddingWindow(w), embedding);  // the chain is made once
  EXPECT_FALSE(ShowBrowserControl(nullptr));
  r->AddRef();
  DestroyWindow(w);
  EXPECT_FALSE(ShowBrowserControl(r));
  EXPECT_FALSE(ActivateBrowserControl(r));
  EXPECT_FALSE(SetBrowserControlRect(0, 0, 1, 1, r));
  r->Release();
}

// A browser that refuses every verb: showing and in-place activation report
// the refusal.
class RefusingBrowser final : public IOleObject {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IOleObject) return E_NOINTERFACE;
    *out = static_cast<IOleObject*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT SetClientSite(IOleClientSite*) override { return S_OK; }
  HRESULT GetClientSite(IOleClientSite** site) override {
    if (site != nullptr) *site = nullptr;
    return E_FAIL;
  }
  HRESULT Close(DWORD) override { return S_OK; }
  HRESULT DoVerb(LONG verb, MSG*, IOleClientSite*, LONG, HWND, const RECT*) override {
    verbs.push_back(verb);
    return E_FAIL;
  }
  ULONG refs = 1;
  std::vector<LONG> verbs;
};

TEST_F(RendererTest, RefusedVerbsAreReportedAsFailures) {
  HWND w = Open("<html></html>");
  CQORRenderer* r = RendererOf(w);
  ASSERT_NE(r, nullptr);
  IUnknown* own = r->Browser();
  const DWORD cookie = r->BrowserCookie();
  RefusingBrowser refusing;
  r->SetBrowser(&refusing, cookie);
  EXPECT_FALSE(ShowBrowserControl(r));
  EXPECT_FALSE(ActivateBrowserControl(r));
  EXPECT_EQ(refusing.verbs, (std::vector<LONG>{OLEIVERB_SHOW, OLEIVERB_INPLACEACTIVATE}));
  EXPECT_EQ(refusing.refs, 1u);
  r->SetBrowser(own, cookie);
  EXPECT_TRUE(ShowBrowserControl(r));
  DestroyWindow(w);
}

TEST_F(RendererTest, OptionKeysAndHostInfoFollowTheContainer) {
  std::snprintf(QORHSProcess()->applicationName, sizeof QORHSProcess()->applicationName, "%s", "hostapp");
  struct Case {
    DWORD flags;
    const char16_t* key;
    DWORD hostFlags;
    const char16_t* namespaces;
  } cases[] = {
      // The application's first container: 0x4611B880 has no scroll bars.
      {0x4611B880u, u"SOFTWARE\\Talvane\\hostapp\\MSHTML\\QOR", 0x0C01209Cu, u"QORHS;QOR;"},
      {WB_MAINWINDOW, u"SOFTWARE\\Talvane\\hostapp\\MSHTML\\WebBrowser", 0x0C87609Eu, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    HWND w = Open("<html></html>", k.flags);
    CQORRenderer* r = RendererOf(w);
    ASSERT_NE(r, nullptr);
    for (bool option : {false, true}) {
      LPOLESTR key = nullptr;
      ASSERT_EQ(option ? r->GetOptionKeyPath(&key, 0) : r->GetOverrideKeyPath(&key, 0), S_OK);
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(std::u16string(key), k.key);
      CoTaskMemFree(key);
    }
    EXPECT_EQ(r->GetOverrideKeyPath(nullptr, 0), S_OK);
    // The loader style sheet and namespace text follow the defaults.
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
    c->loaderCss = "BODY{margin:0}";
    c->hostNamespaces = "MY;";
    DOCHOSTUIINFO info{};
    ASSERT_EQ(r->GetHostInfo(&info), S_OK);
    EXPECT_EQ(info.dwFlags, k.hostFlags);
    EXPECT_EQ(std::u16string(info.pchHostCss), std::u16string(kHostFormRule) + u"BODY{margin:0}");
    if (k.namespaces != nullptr) {
      ASSERT_NE(info.pchHostNS, nullptr);
      EXPECT_EQ(std::u16string(info.pchHostNS), std::u16string(k.namespaces) + u"MY;");
    } else {
      EXPECT_EQ(info.pchHostNS, nullptr);
    }
    EXPECT_EQ(r->HostStyleSheet(), std::u16string(info.pchHostCss));
    CoTaskMemFree(info.pchHostCss);
    CoTaskMemFree(info.pchHostNS);
    DestroyWindow(w);
  }
}

// Print, preview and page-setup requests run the page's handler: the
// browser prints itself only when the handler answers false; a page
// without the handler gets no printing. Find runs its handler; other
// commands and groups are not the site's.
TEST_F(RendererTest, CommandsBecomePageEvents) {
  const std::string handlers =
      "<html><script>var seen = [];\n"
      "function QOROnPrint() { seen.push('print'); return printAnswer; }\n"
      "function QOROnPrintPreview() { seen.push('preview'); return true; }\n"
      "function QOROnShowFind() { seen.push('find'); }\n"
      "var printAnswer = true;</script></html>";
  HWND w = Open(handlers);
  CQORRenderer* r = RendererOf(w);
  ASSERT_NE(r, nullptr);
  const GUID other = IID_IUnknown;
  EXPECT_EQ(r->Exec(nullptr, 6, 0, nullptr, nullptr), OLECMDERR_E_UNKNOWNGROUP);
  EXPECT_EQ(r->Exec(&other, 6, 0, nullptr, nullptr), OLECMDERR_E_UNKNOWNGROUP);
  EXPECT_EQ(r->QueryStatus(&CGID_DocHostCommandHandler, 0, nullptr, nullptr), OLECMDERR_E_UNKNOWNGROUP);
  struct Case {
    DWORD command;
    const char* answer;  // printAnswer for the call
    HRESULT result;
    const char* seen;
  } cases[] = {
      {6, "true", S_OK, "print"},
      {44, "false", OLECMDERR_E_NOTSUPPORTED, "print"},
      {49, "true", S_OK, "print"},
      {7, "true", S_OK, "preview"},
      {50, "true", S_OK, "preview"},
      {8, "true", S_OK, ""},  // no QOROnPageSetup: nothing prints
      {43, "true", S_OK, ""},
      {99, "true", OLECMDERR_E_NOTSUPPORTED, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    Eval(w, (u"seen = []; printAnswer = " + Wide(k.answer)).c_str());
    EXPECT_EQ(r->Exec(&CGID_DocHostCommandHandler, k.command, 0, nullptr, nullptr), k.result);
    EXPECT_EQ(Eval(w, u"seen.join(',')"), k.seen);
  }
  Eval(w, u"seen = []");
  EXPECT_EQ(r->Exec(&CGID_DocHostCommandHandler, kRendererCommandFind, 0, nullptr, nullptr), S_OK);
  Pump();  // find is delivered on a later turn
  EXPECT_EQ(Eval(w, u"seen.join(',')"), "find");
  DestroyWindow(w);
}

// While the process is shutting down no page event runs: the browser prints.
TEST_F(RendererTest, PrintDuringShutdownIsLeftToTheBrowser) {
  HWND w = Open("<html><script>var seen = 0; function QOROnPrint() { seen++; return true; }</script></html>");
  CQORRenderer* r = RendererOf(w);
  ASSERT_NE(r, nullptr);
  QORSetProcessState(3);  // the containers are closed
  EXPECT_EQ(r->Exec(&CGID_DocHostCommandHandler, 6, 0, nullptr, nullptr), OLECMDERR_E_NOTSUPPORTED);
  QORSetProcessState(0);
  EXPECT_EQ(Eval(w, u"seen"), "0");
  DestroyWindow(w);
}

TEST_F(RendererTest, ContextMenuFollowsThePageAndTheContainerKind) {
  struct Case {
    DWORD flags;
    const char* script;
    HRESULT result;  // E_NOTIMPL: the browser's own menu
  } cases[] = {
      {kQor, "", S_OK},
      {WB_MAINWINDOW, "", E_NOTIMPL},
      {kQor, "function QOROnContextMenu(id, x, y, e) { args = [id, x, y, typeof e].join(','); return true; }",
       E_NOTIMPL},
      {kQor, "function QOROnContextMenu() { return false; }", S_OK},
      {WB_MAINWINDOW, "function QOROnContextMenu(id, x, y, e) { args = [id, x, y, typeof e].join(','); return false; }",
       S_OK},
      {WB_MAINWINDOW, "function QOROnContextMenu() { return true; }", E_NOTIMPL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.script) + (k.flags == kQor ? " (qor)" : " (plain)"));
    HWND w = Open(std::string("<html><script>var args = '';") + k.script + "</script></html>", k.flags);
    CQORRenderer* r = RendererOf(w);
    ASSERT_NE(r, nullptr);
    IDispatchEx* doc = GetDocumentFromBrowser(IBCGetWebBrowser(GetWindowContainer(w)));
    ASSERT_NE(doc, nullptr);
    POINT at{12, 34};
    EXPECT_EQ(r->ShowContextMenu(2, &at, nullptr, nullptr), E_NOTIMPL);  // no element
    EXPECT_EQ(r->ShowContextMenu(2, &at, doc, nullptr), k.result);
    if (std::string(k.script).find("args =") != std::string::npos) {
      EXPECT_EQ(Global(w, u"args"), "2,12,34,object");
    }
    doc->Release();
    DestroyWindow(w);
  }
}

// The engine's long-running-script prompt is answered "no" without a box
// (the box itself is answered in the message box members' tests).
TEST_F(RendererTest, EnginePromptIsAnsweredNoUnseen) {
  SetEnginePromptText("A script on this page is causing your web browser to run slowly.");
  HWND w = Open("<html></html>");
  CQORRenderer* r = RendererOf(w);
  ASSERT_NE(r, nullptr);
  for (const char16_t* text : {u"A script on this page is causing your web browser to run slowly.",
                               u"A script on this page is causing the browser to run slowly"}) {
    SCOPED_TRACE(Narrow(text));
    std::u16string copy = text;
    LRESULT answer = -1;
    EXPECT_EQ(r->ShowMessage(nullptr, copy.data(), nullptr, 0x24, nullptr, 0, &answer), S_OK);
    EXPECT_EQ(answer, IDNO);
  }
  SetEnginePromptText("");
  DestroyWindow(w);
}

// A window whose record stops script errors gets "stop" without any event.
TEST_F(RendererTest, ScriptErrorInAWindowThatStopsThem) {
  HWND w = Open("<html><script>var handled = 0; function QOROnScriptError() { handled++; }</script></html>");
  CQORRenderer* r = RendererOf(w);
  ASSERT_NE(r, nullptr);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
  ASSERT_TRUE(base.HasObject());
  base->windowFlags |= QORWF_NOSCRIPTERRORS;
  IDispatchEx* doc = GetDocumentFromBrowser(IBCGetWebBrowser(GetWindowContainer(w)));
  ASSERT_NE(doc, nullptr);
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_DISPATCH;
  in.pdispVal = doc;
  EXPECT_EQ(r->Exec(&CGID_DocHostCommandHandler, kRendererCommandScriptError, 0, &in, &out), S_OK);
  EXPECT_EQ(out.vt, VT_BOOL);
  EXPECT_EQ(out.boolVal, VARIANT_FALSE);
  EXPECT_EQ(Eval(w, u"handled"), "0");
  // Without the mark, an error the document cannot describe is ignored.
  base->windowFlags &= ~QORWF_NOSCRIPTERRORS;
  VariantClear(&out);
  EXPECT_EQ(r->Exec(&CGID_DocHostCommandHandler, kRendererCommandScriptError, 0, nullptr, &out), S_OK);
  EXPECT_EQ(out.vt, VT_EMPTY);
  VariantClear(&in);
  DestroyWindow(w);
}

// An error after the page loaded reaches its handler through call delivery,
// the arguments as one list; without a handler a WB_ALLOWSQOR container
// reports QORHS.0017 and a plain one reports nothing.
TEST_F(RendererTest, ScriptErrorAfterLoadReachesTheHandler) {
  struct Case {
    DWORD flags;
    bool handler;
    size_t boxes;
    const char* handled;
  } cases[] = {
      {kQor, true, 0, "number,number,string,number,string,true"},
      {WB_MAINWINDOW, true, 0, "number,number,string,number,string,false"},
      {kQor, false, 1, ""},
      {WB_MAINWINDOW, false, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.flags) + (k.handler ? " with handler" : " without handler"));
    const std::string handler =
        k.handler ? "function QOROnScriptError(a) { handled = [typeof a[0], typeof a[1], typeof a[2], typeof a[3],"
                    " typeof a[4], a[5]].join(','); }"
                  : "";
    HWND w = Open("<html><script>var handled = '';" + handler + "</script></html>", k.flags);
    ASSERT_NE(GetWindowContainer(w)->state.load() & QORIBC_READYFORCALLS, 0u);
    plat::boxes::ScopedBoxScript boxes;
    // The engine's report of an error the page did not catch.
    Eval(w, u"reportError('boom', 'qor:x.html', 3, 5)");
    Pump();
    EXPECT_EQ(Global(w, u"handled"), k.handled);
    EXPECT_EQ(boxes.Boxes().size(), k.boxes);
    DestroyWindow(w);
  }
}

TEST_F(RendererTest, ServicesGiveTheContainersScriptObjectOnly) {
  HWND w = Open("<html></html>");
  CQORRenderer* r = RendererOf(w);
  ASSERT_NE(r, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  void* out = nullptr;
  ASSERT_EQ(r->QueryService(SID_QORContainerScriptObject, IID_IDispatchEx, &out), S_OK);
  EXPECT_EQ(Identity(static_cast<IDispatchEx*>(out)), Identity(static_cast<IDispatchEx*>(c->external)));
  static_cast<IDispatchEx*>(out)->Release();
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(r->QueryService(SID_QORContainerScriptObject, IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(r->QueryService(IID_IUnknown, IID_IUnknown, &out), E_NOINTERFACE);
  EXPECT_EQ(r->QueryService(IID_IUnknown, IID_IUnknown, nullptr), E_POINTER);
  DestroyWindow(w);
}

// The engine's security manager: the application's qor: pages are on the
// local machine and may run script; other addresses are left to the engine.
TEST_F(RendererTest, ServicesGiveTheQorSecurityManager) {
  HWND w = Open("<html></html>");
  CQORRenderer* r = RendererOf(w);
  ASSERT_NE(r, nullptr);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(r->QueryService(IID_IInternetSecurityManager, IID_IUnknown, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(r->QueryService(IID_IInternetSecurityManager, IID_IInternetSecurityManager, &out), S_OK);
  auto* manager = static_cast<IInternetSecurityManager*>(out);
  DWORD zone = 99;
  EXPECT_EQ(manager->MapUrlToZone(u"qor:C:\\app\\Page.html", &zone, 0), S_OK);
  EXPECT_EQ(zone, URLZONE_LOCAL_MACHINE);
  EXPECT_EQ(manager->MapUrlToZone(u"qor:http://example.invalid/", &zone, 0), INET_E_DEFAULT_ACTION);
  DWORD policy = 3;
  EXPECT_EQ(manager->ProcessUrlAction(u"qor:C:\\app\\Page.html", URLACTION_SCRIPT_RUN, reinterpret_cast<BYTE*>(&policy),
                                      sizeof policy, nullptr, 0, 0, 0),
            S_OK);
  EXPECT_EQ(policy, URLPOLICY_ALLOW);
  EXPECT_EQ(manager->Release(), 0u);
  DestroyWindow(w);
}

TEST(StringSimilarity, ScoresTheReferenceCovered) {
  struct Case {
    const char* text;
    const char* reference;
    float score;
  } cases[] = {
      {"abc", "abc", 1.0f}, {"", "abc", 0.0f},   {"abc", "", 0.0f},   {"axbxc", "abc", 1.0f},
      {"ab", "abcd", 0.5f}, {"ABC", "abc", 0.0f}, {"cba", "abc", 1.0f / 3.0f},
  };
  for (const Case& k : cases) EXPECT_FLOAT_EQ(StringSimilarityScore(k.text, k.reference), k.score) << k.text;
}

}  // namespace
