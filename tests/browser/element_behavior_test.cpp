// Element behaviours named in markup: the host factory asked once per page,
// Init at element creation, Notify(0) at the element's end, Notify(1) after
// parsing in document order, Detach at unload.
#include "browser/harness.h"
#include "platform/browser/dom.h"

#include <plat/painter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace element_behavior_test {

using browser_test::Narrow;
using browser_test::SiteElementId;

// Behaviours, factory, host and event sinks all append here, so one comparison checks the order of
// calls between them as well as the calls themselves.
std::vector<std::string> g_log;
// While this is set, Init appends to the vector. A test that points it at a local vector must set
// it back to null before the vector goes away, and must release the collected sites.
std::vector<IElementBehaviorSite*>* g_sites = nullptr;  // sites kept by a test (one reference each)

// The name given by the factory picks the role: "Sub" adds the submit interface, "Paint" the
// painter, "Pinger" registers and fires events, and "RecAdder" adds a second behaviour. The object
// starts with one reference, which belongs to whoever asked the factory for it, and deletes itself
// when the last one is released.
class RecordingBehavior final : public IElementBehavior, public IElementBehaviorSubmit, public IHTMLPainter {
 public:
  explicit RecordingBehavior(std::string name) : name_(std::move(name)) {}
  // Each interface is cast to its own base, because with several bases the pointers differ.
  // IUnknown is answered through IElementBehavior, so the object keeps one identity.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IElementBehavior) {
      *out = static_cast<IElementBehavior*>(this);
      AddRef();
      return S_OK;
    }
    if (riid == IID_IElementBehaviorSubmit && name_ == "Sub") {  // only "Sub" takes part in submission
      *out = static_cast<IElementBehaviorSubmit*>(this);
      AddRef();
      return S_OK;
    }
    if (riid == IID_IHTMLPainter && name_ == "Paint") {  // only "Paint" paints
      *out = static_cast<IHTMLPainter*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    // The count is kept in a local because the members are gone after the delete, while the return
    // value is still needed.
    const LONG left = --refs_;
    if (left == 0) {
      // Logged before the delete, while `name_` still exists. A "free:" entry shows that the page
      // dropped its last reference.
      g_log.push_back("free:" + name_);
      delete this;
    }
    return static_cast<ULONG>(left);
  }
  // Keeps one reference to the site until Detach or the destructor. The element's id is read now
  // and stored, so later entries can name the element even when the site no longer serves it.
  HRESULT Init(IElementBehaviorSite* site) override {
    site_ = site;
    site_->AddRef();
    if (g_sites) {
      site->AddRef();
      g_sites->push_back(site);
    }
    id_ = SiteElementId(site);
    g_log.push_back("init:" + id_ + ":" + name_);
    // Pinger registers two names. The cookie for onping is kept so that Notify can compare it,
    // while the one for onClick is dropped and looked up again by the test that needs it. The
    // capital in onClick is deliberate input: it must still shadow the page's onclick.
    if (name_ == "Pinger") {
      IElementBehaviorSiteOM* om = nullptr;
      if (SUCCEEDED(site->QueryInterface(IID_IElementBehaviorSiteOM, reinterpret_cast<void**>(&om)))) {
        om->RegisterEvent(u"onping", 1, &cookie_);
        LONG click = 0;
        om->RegisterEvent(u"onClick", 1, &click);
        om->Release();
      }
    }
    return S_OK;
  }
  HRESULT Notify(LONG event, VARIANT*) override {
    g_log.push_back("notify" + std::to_string(event) + ":" + id_);
    // Adds another behaviour to the same element while the content round is under way, so the page
    // must cope with its list of behaviours growing during the round.
    if (event == 0 && name_ == "RecAdder") AddToElement(u"#default#Rec#added");
    // Fires onping once the document is ready. The event is fired only if looking up the name
    // gives the cookie that Init received, so a wrong lookup shows as missing alerts.
    if (event == 1 && name_ == "Pinger") {
      IElementBehaviorSiteOM* om = nullptr;
      if (SUCCEEDED(site_->QueryInterface(IID_IElementBehaviorSiteOM, reinterpret_cast<void**>(&om)))) {
        IDispatch* ev = nullptr;
        LONG cookie = -1;
        if (SUCCEEDED(om->GetEventCookie(u"onping", &cookie)) && cookie == cookie_ &&
            SUCCEEDED(om->CreateEventObject(&ev))) {
          om->FireEvent(cookie, ev);
          // CreateEventObject hands over a reference, which is dropped here once the event has
          // been fired.
          ev->Release();
        }
        om->Release();
      }
    }
    return S_OK;
  }
  // Adds no data to the submission. The entry alone shows which elements were asked, and in what
  // order.
  HRESULT GetSubmitInfo(IHTMLSubmitData*) override {
    g_log.push_back("submit:" + id_);
    return S_OK;
  }
  HRESULT Reset() override { return S_OK; }
  // IHTMLPainter: only OnResize is recorded.
  HRESULT Draw(RECT, RECT, LONG, HDC, void*) override { return S_OK; }
  // Logs width and height as "WxH", for example "resize:p:70x10".
  HRESULT OnResize(SIZE size) override {
    g_log.push_back("resize:" + id_ + ":" + std::to_string(size.cx) + "x" + std::to_string(size.cy));
    return S_OK;
  }
  HRESULT GetPainterInfo(HTML_PAINTER_INFO* info) override {
    *info = HTML_PAINTER_INFO{};
    return S_OK;
  }
  HRESULT HitTestPoint(POINT, BOOL* hit, LONG* part) override {
    *hit = FALSE;
    *part = 0;
    return S_OK;
  }
  // Drops the site and clears the pointer, so the destructor does not release it a second time.
  HRESULT Detach() override {
    g_log.push_back("detach:" + id_);
    if (site_) site_->Release();
    site_ = nullptr;
    return S_OK;
  }

 private:
  // Private, so that only Release can destroy the object. It gives back the site if Detach was not
  // called.
  ~RecordingBehavior() {
    if (site_) site_->Release();
  }
  // addBehavior(url) on the behaviour's own element.
  void AddToElement(const char16_t* url) {
    // Goes through IDispatch by name, the way a script's call would, instead of using a C++
    // shortcut. GetElement hands over a reference that is released at the end, and without a site
    // or an element nothing is added.
    IHTMLElement* element = nullptr;
    if (!site_ || FAILED(site_->GetElement(&element)) || !element) return;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(u"addBehavior")};
    DISPID id = 0;
    if (SUCCEEDED(element->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) {
      VARIANT arg;
      VariantInit(&arg);
      arg.vt = VT_BSTR;
      arg.bstrVal = SysAllocString(url);
      DISPPARAMS params{&arg, nullptr, 1, 0};
      VARIANT result;
      VariantInit(&result);
      // The cookie that addBehavior answers is not needed, but the result is still cleared. The
      // argument's string is freed by its own VariantClear.
      element->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
      VariantClear(&result);
      VariantClear(&arg);
    }
    element->Release();
  }
  std::atomic<LONG> refs_{1};
  std::string name_;
  std::string id_;
  IElementBehaviorSite* site_ = nullptr;
  LONG cookie_ = -1;
};

// Serves "Rec", "Rec#..." and "Pinger"; refuses every other name.
class RecordingFactory final : public IElementBehaviorFactory, public IServiceProvider {
 public:
  // A refused interface returns before the shared AddRef, so a failed query leaves the count
  // unchanged.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IElementBehaviorFactory) {
      *out = static_cast<IElementBehaviorFactory*>(this);
    } else if (riid == IID_IServiceProvider) {
      *out = static_cast<IServiceProvider*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // Starts at zero because the object is not owned through its count. The number only tells a test
  // how many references are still held, and it must be back at zero before the factory goes out of
  // scope.
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }  // lives on the test's stack
  // Counts requests for the factory service, so a test can check that the page asks once and keeps
  // the answer.
  HRESULT QueryService(REFGUID service, REFIID riid, void** out) override {
    if (service != IID_IElementBehaviorFactory) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ++asked;
    return QueryInterface(riid, out);
  }
  // Logs the request before deciding, so refused names show up too, and a missing site is marked
  // ":nosite". That suffix would make the expected logs fail.
  HRESULT FindBehavior(const WCHAR* name, const WCHAR* url, IElementBehaviorSite* site,
                       IElementBehavior** behavior) override {
    const std::string n = Narrow(name), u = Narrow(url);
    g_log.push_back("find:" + n + ":" + u + (site ? "" : ":nosite"));
    *behavior = nullptr;
    // `rfind("Rec", 0) != 0` is a prefix test: "Rec#big#x" and "RecAdder" are served, "Nope" is
    // not. The other names must match exactly. The new behaviour's first reference passes to the
    // caller.
    if (n.rfind("Rec", 0) != 0 && n != "Pinger" && n != "Sub" && n != "Paint") return E_NOINTERFACE;
    *behavior = new RecordingBehavior(n);
    return S_OK;
  }
  std::atomic<LONG> refs{0};
  int asked = 0;
};

// Joins the page to the test: alerts go to the shared log and the factory is offered as the
// caller's services. A null factory stands for a host that has no behaviours to offer.
class BehaviorSiteHost final : public browser_test::TestSite {
 public:
  explicit BehaviorSiteHost(RecordingFactory* factory) : factory_(factory) {}
  int ShowMessage(const std::u16string& text, UINT) override {
    g_log.push_back("alert:" + Narrow(text));
    return 1;
  }
  // The returned pointer carries a reference that the caller must release. The lifecycle test
  // checks that the factory's count returns to zero after the unload.
  IServiceProvider* CallerContext() override {
    if (!factory_) return nullptr;
    IServiceProvider* services = factory_;
    services->AddRef();
    return services;
  }

 private:
  RecordingFactory* factory_;
};

// The order of the members matters. `doc` is declared last and so destroyed first, while the site
// and factory it points to still exist. The members go away after TearDown has run, so clearing
// the log in SetUp keeps anything logged then out of the next test.
class ElementBehaviors : public ::testing::Test {
 protected:
  void SetUp() override { g_log.clear(); }
  void TearDown() override { g_log.clear(); }
  void Load(const std::u16string& html) { doc.LoadText(html, u"qor://test/page.htm"); }

  plat::testing::VirtualClock clock;
  RecordingFactory factory;
  BehaviorSiteHost site{&factory};
  plat::browser::Document doc{&site};
};

// Element b and the inner script are part of a's content, so "notify0:a" must wait for "notify0:b"
// and "alert:inner". The ready round then goes a, b in document order, before the body's onload.
// The name given to the factory is the url without "#default#", so "#default#Rec#big#x" asks for
// "Rec#big#x".
TEST_F(ElementBehaviors, LifecycleRunsInitAtCreationContentAtEndAndReadyAfterParsing) {
  Load(u"<body onload=\"alert('load')\">"
       u"<div id=a style=\"behavior:url(#default#Rec)\">"
       u"<span id=b style=\"color:red; BEHAVIOR: url('#default#Rec#big#x')\"></span>"
       u"<script>alert('inner')</script></div>"
       u"<p id=c>plain</p><script>alert('after')</script></body>");
  const std::vector<std::string> expected = {
      "find:Rec:#default#Rec", "init:a:Rec",     "find:Rec#big#x:#default#Rec#big#x",
      "init:b:Rec#big#x",      "notify0:b",      "alert:inner",
      "notify0:a",             "alert:after",    "notify1:a",
      "notify1:b",             "alert:load",
  };
  EXPECT_EQ(g_log, expected);
  EXPECT_EQ(factory.asked, 1);  // once per document

  g_log.clear();
  doc.Unload();
  // Each behaviour is detached and released before the next one is touched, so "free:Rec" comes
  // before "detach:b".
  const std::vector<std::string> detached = {"detach:a", "free:Rec", "detach:b", "free:Rec#big#x"};
  EXPECT_EQ(g_log, detached);
  EXPECT_EQ(factory.refs.load(), 0);  // the page let go of the factory
}

// Of the three urls on a, the factory refuses Nope, is not asked about other.htc and serves Rec.
// One refusal must not stop the rest of the list. On b, "none" leads to no request at all.
TEST_F(ElementBehaviors, RefusedNamesAndOtherUrlsAreSkippedAndTheRestAttach) {
  Load(u"<div id=a style='behavior: url(#default#Nope) url(other.htc) url(\"#default#Rec\")'></div>"
       u"<div id=b style='behavior:none'></div>");
  const std::vector<std::string> expected = {"find:Nope:#default#Nope", "find:Rec:#default#Rec", "init:a:Rec",
                                             "notify0:a", "notify1:a"};
  EXPECT_EQ(g_log, expected);
}

// Pinger fires while it handles notify1, so the alerts follow that entry. The registered name
// onping reaches handlers with the type "ping", first on the element and then on its parent, where
// srcElement is still p.
TEST_F(ElementBehaviors, ABehaviourFiresItsRegisteredEventToThePageHandler) {
  Load(u"<div id=outer onping=\"alert('outer:' + event.type + ':' + event.srcElement.id)\">"
       u"<div id=p style='behavior:url(#default#Pinger)' onping=\"alert('ping:' + event.type)\"></div></div>");
  const std::vector<std::string> expected = {"find:Pinger:#default#Pinger", "init:p:Pinger", "notify0:p",
                                             "notify1:p", "alert:ping:ping", "alert:outer:ping:p"};
  EXPECT_EQ(g_log, expected);
}

// A sink of element events: logs each member id; answers false when asked to.
class LoggingSink final : public IDispatch {
 public:
  explicit LoggingSink(std::string name, bool refuse = false) : name_(std::move(name)), refuse_(refuse) {}
  // Only IUnknown and IDispatch are answered. A query for the event interface itself fails, so
  // Advise has to accept a sink that is a plain IDispatch.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }  // lives on the test's stack
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // The expected call is a plain method call with the event object as its single argument.
  // Anything else gets ":bad" added and fails the log comparison. A refusing sink answers false
  // through the result, when there is one.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    const bool withEvent = params && params->cArgs == 1 && params->rgvarg[0].vt == VT_DISPATCH;
    g_log.push_back(name_ + ":" + std::to_string(id) + (flags == DISPATCH_METHOD && withEvent ? "" : ":bad"));
    if (refuse_ && result) {
      result->vt = VT_BOOL;
      result->boolVal = VARIANT_FALSE;
    }
    return S_OK;
  }
  std::atomic<LONG> refs{0};

 private:
  std::string name_;
  bool refuse_;
};

// The element's connection point for its default event interface, found as
// a host finds it: the class info's default source id, then the container.
IConnectionPoint* ElementPoint(plat::browser::Document& doc, const char16_t* id) {
  // Gives back a point that the caller must release, or null when the element or one of its
  // interfaces cannot be had.
  VARIANT r;
  VariantInit(&r);
  EXCEPINFO ei{};
  const std::u16string js = std::u16string(u"document.getElementById('") + id + u"')";
  if (FAILED(doc.Eval(js, &r, &ei)) || r.vt != VT_DISPATCH || !r.pdispVal) return nullptr;
  IProvideClassInfo2* info = nullptr;
  IConnectionPointContainer* points = nullptr;
  IConnectionPoint* point = nullptr;
  GUID source = GUID_NULL;
  // The steps run in order and the first failure ends the chain, which leaves `point` at its
  // initial null. The last step is tested with FAILED, so the assignment below runs only when the
  // lookup itself fails.
  if (SUCCEEDED(r.pdispVal->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info))) &&
      SUCCEEDED(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source)) &&
      SUCCEEDED(r.pdispVal->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points))) &&
      FAILED(points->FindConnectionPoint(source, &point)))
    point = nullptr;
  // These were needed just to find the point, which holds its own reference. They are released
  // whether or not the search succeeded.
  if (info) info->Release();
  if (points) points->Release();
  VariantClear(&r);
  return point;
}

// Sinks hear an element's events before its page handlers, with the member
// ids behaviour sinks expect; a false answer is the event's returnValue. A
// name a behaviour registered reaches the sinks of its element and above
// but no page handler from that element up, while the behaviour's own
// firing of it reaches the page handlers and no sink.
TEST_F(ElementBehaviors, SinksHearElementEventsAndRegisteredNamesShadowThePage) {
  std::vector<IElementBehaviorSite*> sites;
  g_sites = &sites;
  Load(u"<div id=outer onclick=\"alert('outer:' + event.srcElement.id)\">"
       u"<div id=p style='behavior:url(#default#Pinger)' onclick=\"alert('p')\"></div>"
       u"<div id=q onclick=\"alert('q:' + event.returnValue)\"></div></div>");
  // The load has created the one behaviour of interest. Collecting stops here so that later Init
  // calls cannot reach the local vector.
  g_sites = nullptr;
  ASSERT_EQ(sites.size(), 1u);
  LoggingSink onP("p"), onQ("q", true), onOuter("outer");
  IConnectionPoint* p = ElementPoint(doc, u"p");
  IConnectionPoint* q = ElementPoint(doc, u"q");
  IConnectionPoint* outer = ElementPoint(doc, u"outer");
  ASSERT_TRUE(p && q && outer);
  IID iid = GUID_NULL;
  EXPECT_EQ(p->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID_HTMLElementEvents);
  DWORD cp = 0, cq = 0, co = 0;
  ASSERT_EQ(p->Advise(&onP, &cp), S_OK);
  ASSERT_EQ(q->Advise(&onQ, &cq), S_OK);
  ASSERT_EQ(outer->Advise(&onOuter, &co), S_OK);
  g_log.clear();

  // Four actions run in one script. Pinger registered onClick, so the click on p reaches the sinks
  // of p and outer but no alert. Mouse down is not registered, but the page has no handler for it.
  // The click on q runs sink and handler at each level, and the style write raises propertychange
  // on p alone.
  doc.Eval(u"var p = document.getElementById('p'); p.fireEvent('onclick'); p.fireEvent('onmousedown');"
           u"document.getElementById('q').fireEvent('onclick'); p.style.color = 'red'; 1",
           nullptr, nullptr);
  // At q the sink answers false before the page handler runs, so the handler reads returnValue as
  // false and logs "alert:q:false". The false answer does not stop the event from rising to outer.
  const std::vector<std::string> native = {
      "p:-600", "outer:-600",                          // shadowed: no page handler at p or above
      "p:-605", "outer:-605",                          // not registered: sinks and nothing else
      "q:-600", "alert:q:false", "outer:-600", "alert:outer:q",
      "p:" + std::to_string(static_cast<DISPID>(0x80010013u)),  // propertychange does not bubble
  };
  EXPECT_EQ(g_log, native);

  // The behaviour's own event: page handlers only.
  g_log.clear();
  // The name is looked up on the behaviour's own site, and the event is fired with the cookie
  // found. The page's onclick handlers at p and outer now run, and the sinks, still advised, log
  // nothing.
  IElementBehaviorSiteOM* om = nullptr;
  ASSERT_EQ(sites[0]->QueryInterface(IID_IElementBehaviorSiteOM, reinterpret_cast<void**>(&om)), S_OK);
  LONG cookie = -1;
  IDispatch* ev = nullptr;
  ASSERT_EQ(om->GetEventCookie(u"onClick", &cookie), S_OK);
  ASSERT_EQ(om->CreateEventObject(&ev), S_OK);
  EXPECT_EQ(om->FireEvent(cookie, ev), S_OK);
  ev->Release();
  om->Release();
  const std::vector<std::string> own = {"alert:p", "alert:outer:p"};
  EXPECT_EQ(g_log, own);

  // Unadvised sinks hear nothing more; a wrong cookie is refused.
  g_log.clear();
  EXPECT_EQ(p->Unadvise(cp), S_OK);
  // The cookie was used up by the call before, so the second call must report that there is no
  // such connection.
  EXPECT_EQ(p->Unadvise(cp), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(q->Unadvise(cq), S_OK);
  doc.Eval(u"document.getElementById('q').fireEvent('onclick'); 1", nullptr, nullptr);
  // With q's sink gone nothing sets returnValue, so the handler reads undefined where it read
  // false before. The sink on outer is still advised and still hears the event.
  const std::vector<std::string> after = {"alert:q:undefined", "outer:-600", "alert:outer:q"};
  EXPECT_EQ(g_log, after);

  // Unloading drops the sinks still advised.
  doc.Unload();
  // The sinks live on the stack, so a reference still held after the unload would point to dead
  // objects once the test returns.
  EXPECT_EQ(onOuter.refs.load(), 0);
  EXPECT_EQ(onP.refs.load(), 0);
  // These references belong to the test. The points and sites must outlive the unloaded page,
  // because they are released only now.
  p->Release();
  q->Release();
  outer->Release();
  for (IElementBehaviorSite* s : sites) s->Release();
}

// The host answers null for its services. The log then holds the script's alert and no "find"
// entry, which shows that the page neither asks nor stops loading.
TEST_F(ElementBehaviors, APageWithoutAHostFactoryLoadsWithoutBehaviours) {
  BehaviorSiteHost bare(nullptr);
  plat::browser::Document page(&bare);
  page.LoadText(u"<div id=a style='behavior:url(#default#Rec)'></div><script>alert('ran')</script>",
                u"qor://test/page.htm");
  EXPECT_EQ(g_log, std::vector<std::string>{"alert:ran"});
}

// The rule for `QOR\:BUTTON` must match the tag qor:button, so case is ignored, and the backslash
// makes the colon part of the name. Both behaviours attach as their element is created: "init:a"
// comes before the script inside a has run.
TEST_F(ElementBehaviors, SheetRulesNameBehavioursAtCreation) {
  Load(u"<style>.rec { behavior: url(#default#Rec) } QOR\\:BUTTON { behavior: url(#default#Rec#big) }</style>"
       u"<div id=a class=rec><script>alert('inner')</script></div><qor:button id=b></qor:button>"
       u"<div id=c class=rec style='behavior: none'></div>");
  const std::vector<std::string> expected = {
      "find:Rec:#default#Rec", "init:a:Rec",   "alert:inner",  "notify0:a", "find:Rec#big:#default#Rec#big",
      "init:b:Rec#big",        "notify0:b",    "notify1:a",    "notify1:b",
  };
  EXPECT_EQ(g_log, expected);  // the inline "none" on c wins over the sheet
}

// When a is created no rule names a behaviour for it yet. The sheet that follows is applied after
// the last script, and find, Init and both notifications then run in one go.
TEST_F(ElementBehaviors, ALateSheetAttachesBeforeTheDocumentIsReady) {
  Load(u"<div id=a class=late></div><style>.late { behavior: url(#default#Rec) }</style>"
       u"<script>alert('parsed')</script>");
  const std::vector<std::string> expected = {"alert:parsed", "find:Rec:#default#Rec", "init:a:Rec", "notify0:a",
                                             "notify1:a"};
  EXPECT_EQ(g_log, expected);
}

// The class is set while the element is still outside the page, so nothing happens until
// appendChild. Find, Init and Notify(0) then run inside that call, which puts them before
// "alert:appended".
TEST_F(ElementBehaviors, InsertedElementsAndClassChangesAttachTheirBehaviours) {
  Load(u"<style>.rec { behavior: url(#default#Rec) } .other { behavior: url(#default#Rec#2) }</style>"
       u"<div id=host></div>"
       u"<script>var d = document.createElement('div'); d.id = 'early'; d.className = 'rec';"
       u"document.getElementById('host').appendChild(d); alert('appended')</script>");
  const std::vector<std::string> loading = {"find:Rec:#default#Rec", "init:early:Rec", "notify0:early",
                                            "alert:appended", "notify1:early"};
  EXPECT_EQ(g_log, loading);  // during loading, Notify(1) waits for the document

  g_log.clear();
  VARIANT r;
  VariantInit(&r);
  // The element is inserted, moved and then given a second class. In the sheet `.other` comes
  // after `.rec`, yet the first behaviour stays attached: the expected log has no "detach:late"
  // entry.
  ASSERT_EQ(S_OK, doc.Eval(u"var n = document.createElement('span'); n.id = 'late'; n.className = 'rec';"
                                    u"document.body.appendChild(n); document.getElementById('host').appendChild(n);"
                                    u"n.className = 'rec other'; 1",
                                    &r, nullptr));
  VariantClear(&r);
  // In a ready document all three steps run during the insertion; moving
  // the element attaches nothing new; a class naming one more attaches it.
  const std::vector<std::string> ready = {"find:Rec:#default#Rec", "init:late:Rec",     "notify0:late",
                                          "notify1:late",          "find:Rec#2:#default#Rec#2", "init:late:Rec#2",
                                          "notify0:late",          "notify1:late"};
  EXPECT_EQ(g_log, ready);
}

// Setting style.behavior in a ready page runs all the steps at once. The color write that follows
// must not attach the behaviour again, so the log holds a single find.
TEST_F(ElementBehaviors, AStyleWriteNamingABehaviourAttachesIt) {
  Load(u"<div id=a></div>");
  g_log.clear();
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(S_OK, doc.Eval(u"var a = document.getElementById('a'); a.style.behavior = 'url(#default#Rec)';"
                           u"a.style.color = 'red'; 1",
                           &r, nullptr));
  VariantClear(&r);
  EXPECT_EQ(g_log, (std::vector<std::string>{"find:Rec:#default#Rec", "init:a:Rec", "notify0:a", "notify1:a"}));
}

// The form is submitted twice, so "alert:onsubmit" appears twice, but only the second run is
// allowed and asks the behaviours. For s2 the inline style wins over the class rule, so it gets
// Rec instead of Sub.
TEST_F(ElementBehaviors, FormSubmitAsksTheFormsSubmitBehavioursAfterOnsubmit) {
  Load(u"<style>.sub { behavior: url(#default#Sub) }</style>"
       u"<form id=f class=sub onsubmit=\"alert('onsubmit'); return window.allow\">"
       u"<span id=s1 class=sub></span><div><span id=s2 class=sub style='behavior: url(#default#Rec)'></span></div>"
       u"</form><span id=out class=sub></span>");
  g_log.clear();
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(S_OK, doc.Eval(u"window.allow = false; document.getElementById('f').submit();"
                           u"window.allow = true; document.getElementById('f').submit(); 1",
                           &r, nullptr));
  VariantClear(&r);
  // A handler answering false stops the submission; s2's inline style names
  // a behaviour without submit data; the span outside the form and the
  // form's own behaviour are not asked.
  EXPECT_EQ(g_log, (std::vector<std::string>{"alert:onsubmit", "alert:onsubmit", "submit:s1"}));
}

// Submit buttons submit their form by a click and by Enter in a text field
// of the form, through onsubmit (which may cancel) to the submit behaviours.
TEST_F(ElementBehaviors, SubmitButtonsSubmitByClickAndByEnter) {
  // Every input and button is a block of 50 by 16 pixels and the body has no margin, so a control
  // can be hit by a point just inside its top left corner.
  Load(u"<style>.sub { behavior: url(#default#Sub) } input, button { display: block; width: 50px; height: 16px }"
       u"</style><body style='margin:0'>"
       u"<form id=f onsubmit=\"alert('onsubmit'); return window.allow\"><span id=s1 class=sub></span>"
       u"<input id=t><input id=go type=submit onclick='return window.clickOk'><button id=b><b id=inner>b</b></button>"
       u"<button id=nb type=button>n</button><input id=off type=submit disabled></form>"
       u"<input id=lone type=submit></body>");
  // Answers the script's value as text, or an empty string when the script or the conversion
  // fails.
  auto eval = [&](const char16_t* js) {
    VARIANT r;
    VariantInit(&r);
    std::string out;
    if (SUCCEEDED(doc.Eval(js, &r, nullptr)) && SUCCEEDED(VariantChangeType(&r, &r, 0, VT_BSTR)))
      out = Narrow(std::u16string(r.bstrVal, SysStringLen(r.bstrVal)));
    VariantClear(&r);
    return out;
  };
  // Presses and releases the left button at the same point, 3 pixels in from the left and 3 below
  // the element's top.
  auto click = [&](const char16_t* id) {
    const LONG y = std::stol(eval((u"document.getElementById('" + std::u16string(id) + u"').offsetTop").c_str())) + 3;
    doc.MouseInput(WM_LBUTTONDOWN, 3, y, 3, y, MK_LBUTTON);
    doc.MouseInput(WM_LBUTTONUP, 3, y, 3, y, 0);
  };
  eval(u"window.allow = true; window.clickOk = true; 1");
  g_log.clear();
  // Each row pairs a click with the log it must leave. An empty list means that not even onsubmit
  // was called: nb is a plain button, off is disabled and lone has no form.
  const struct {
    const char16_t* id;
    std::vector<std::string> log;
  } kClicks[] = {
      {u"go", {"alert:onsubmit", "submit:s1"}},
      {u"inner", {"alert:onsubmit", "submit:s1"}},  // BUTTON submits by default
      {u"nb", {}},
      {u"off", {}},
      {u"lone", {}},  // outside a form
  };
  for (const auto& c : kClicks) {
    click(c.id);
    EXPECT_EQ(g_log, c.log) << Narrow(c.id);
    g_log.clear();
  }
  // onsubmit answering false cancels.
  eval(u"window.allow = false; 1");
  // The handler was called and answered false, so s1 is not asked.
  click(u"go");
  EXPECT_EQ(g_log, (std::vector<std::string>{"alert:onsubmit"}));
  g_log.clear();
  // Enter in the text field clicks the form's first submit button.
  eval(u"window.allow = true; document.getElementById('t').focus(); 1");
  // The key goes to the focused text field, yet the log equals that of a click on the button. The
  // page's button `go` comes before `b` and is the one used.
  doc.KeyInput(WM_CHAR, u'\r', 1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"alert:onsubmit", "submit:s1"}));
  g_log.clear();
  eval(u"window.clickOk = false; 1");  // the button's onclick cancels its default action
  // Its onclick now answers false, so the submission ends before onsubmit and the log stays empty.
  doc.KeyInput(WM_CHAR, u'\r', 1);
  EXPECT_EQ(g_log, std::vector<std::string>{});
}

// A form without a submit button is submitted by Enter only in its one
// single-line text field.
TEST_F(ElementBehaviors, EnterSubmitsAFormWithoutButtonsWhenItHasOneField) {
  // The second form has a text field and a password field. The password field counts as well, so
  // Enter in b submits nothing and "alert:two" is missing from the log.
  Load(u"<style>.sub { behavior: url(#default#Sub) }</style><body>"
       u"<form onsubmit=\"alert('one')\"><span id=s1 class=sub></span><input id=a></form>"
       u"<form onsubmit=\"alert('two')\"><input id=b><input id=c type=password></form></body>");
  g_log.clear();
  for (const char16_t* id : {u"a", u"b"}) {
    VARIANT r;
    VariantInit(&r);
    ASSERT_EQ(S_OK, doc.Eval(u"document.getElementById('" + std::u16string(id) + u"').focus()", &r, nullptr));
    doc.KeyInput(WM_CHAR, u'\r', 1);
  }
  EXPECT_EQ(g_log, (std::vector<std::string>{"alert:one", "submit:s1"}));
}

// Painters hear OnResize, with the device size, after a pass that changed
// their element's size; a move alone or the first pass says nothing.
TEST_F(ElementBehaviors, PaintersHearOnResizeAfterAPassChangedTheSize) {
  Load(u"<body style='margin:0'><div id=top style='height:10px'></div>"
       u"<div id=p style='behavior:url(#default#Paint); width:50px; height:10px'></div></body>");
  auto eval = [&](const char16_t* js) {
    VARIANT r;
    VariantInit(&r);
    ASSERT_EQ(S_OK, doc.Eval(js, &r, nullptr));
    VariantClear(&r);
  };
  // Reading offsetWidth forces a layout pass. This first one gives the painter's element its size,
  // and the log is cleared after it so that the checks below see later passes only.
  eval(u"document.getElementById('p').offsetWidth");
  g_log.clear();
  // The div above grows from 10 to 30 pixels, which moves p down by 20 but leaves its size alone.
  eval(u"document.getElementById('top').style.height = '30px'; document.getElementById('p').offsetWidth");
  EXPECT_EQ(g_log, std::vector<std::string>{});
  eval(u"document.getElementById('p').style.width = '70px'; document.getElementById('p').offsetWidth");
  EXPECT_EQ(g_log, (std::vector<std::string>{"resize:p:70x10"}));
  g_log.clear();
  doc.SetView(-1, -1, 200);  // the zoom doubles the device size
  // The element is now 70 by 12 in page units, which at 200 percent is 140 by 24 on the device.
  // Zoom and height changed before the same pass, so a single entry is expected.
  eval(u"document.getElementById('p').style.height = '12px'; document.getElementById('p').offsetWidth");
  EXPECT_EQ(g_log, (std::vector<std::string>{"resize:p:140x24"}));
}

TEST_F(ElementBehaviors, AddBehaviorAnswersACookieAndRemoveBehaviorDetaches) {
  Load(u"<div id=a></div>");
  g_log.clear();
  VARIANT r;
  VariantInit(&r);
  // Both served names give positive, distinct cookies, while the refused name and the file url
  // give 0. Removing the first cookie answers true once and false the second time.
  ASSERT_EQ(S_OK, doc.Eval(u"var a = document.getElementById('a');"
                                    u"var c1 = a.addBehavior('#default#Rec'); var c2 = a.addBehavior('#default#Rec#x');"
                                    u"var bad = a.addBehavior('#default#Nope'); var file = a.addBehavior('x.htc');"
                                    u"[c1 > 0, c2 > 0 && c2 != c1, bad, file, a.removeBehavior(c1),"
                                    u" a.removeBehavior(c1)].join()",
                                    &r, nullptr));
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(Narrow(std::u16string(r.bstrVal, SysStringLen(r.bstrVal))), "true,true,0,0,true,false");
  VariantClear(&r);
  // There is no "find" for x.htc, so a file url is turned down without asking the factory.
  // Removing the first behaviour detaches and frees it at once.
  const std::vector<std::string> expected = {
      "find:Rec:#default#Rec",   "init:a:Rec",      "notify0:a", "notify1:a", "find:Rec#x:#default#Rec#x",
      "init:a:Rec#x",            "notify0:a",       "notify1:a", "find:Nope:#default#Nope",
      "detach:a",                "free:Rec",
  };
  EXPECT_EQ(g_log, expected);
  g_log.clear();
  doc.Unload();
  // The removed behaviour must not be detached again, so the unload finds just the second one.
  EXPECT_EQ(g_log, (std::vector<std::string>{"detach:a", "free:Rec#x"}));
}

// An element that script took out of the page keeps its behaviour until the
// page unloads; then the behaviour is detached like the others, and its site
// (a hosted control may still fire through it afterwards) answers E_FAIL
// instead of reaching the page that is gone.
TEST_F(ElementBehaviors, AnElementTakenOutOfThePageIsDetachedAtUnload) {
  std::vector<IElementBehaviorSite*> sites;
  g_sites = &sites;
  Load(u"<body><div id=a></div><div id=b></div></body>");
  VARIANT r;
  VariantInit(&r);
  // The behaviour on a is added first, so sites[0] belongs to a. The script then takes a out of
  // the page and keeps it in a global, which leaves it alive outside the tree.
  ASSERT_EQ(S_OK, doc.Eval(u"var a = document.getElementById('a'); a.addBehavior('#default#Rec');"
                           u"document.getElementById('b').addBehavior('#default#Rec');"
                           u"document.body.removeChild(a); window.keep = a; 1",
                           &r, nullptr));
  VariantClear(&r);
  g_sites = nullptr;
  ASSERT_EQ(sites.size(), 2u);
  IElementBehaviorSiteOM* om = nullptr;
  ASSERT_EQ(sites[0]->QueryInterface(IID_IElementBehaviorSiteOM, reinterpret_cast<void**>(&om)), S_OK);
  LONG cookie = -1;
  // Registering while the page is still there gives a valid cookie. The E_FAIL after the unload
  // then comes from the missing page and not from an unknown event.
  ASSERT_EQ(om->RegisterEvent(u"onping", 0, &cookie), S_OK);
  // Held past the unload, as a behaviour's event sink holds its element.
  IHTMLElement* held = nullptr;
  ASSERT_EQ(sites[0]->GetElement(&held), S_OK);
  ASSERT_NE(held, nullptr);
  g_log.clear();
  doc.Unload();
  // Both behaviours are detached with the page: the one in it and the one
  // taken out.
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "detach:a"), 1) << ::testing::PrintToString(g_log);
  // Counting checks that each behaviour is detached exactly once without fixing which of the two
  // goes first.
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "detach:b"), 1) << ::testing::PrintToString(g_log);
  EXPECT_EQ(om->FireEvent(cookie, nullptr), E_FAIL);
  om->Release();
  held->Release();
  for (IElementBehaviorSite* site : sites) site->Release();
}

// A behaviour that its element's behaviour adds during the content round
// hears that round once, while the page loads and in a ready page alike.
TEST_F(ElementBehaviors, ABehaviourAddedInTheContentRoundHearsItOnce) {
  // RecAdder adds Rec#added from inside its own Notify(0). The new behaviour gets Init and one
  // "notify0:a" of its own, and must not be reached again as the round continues. The two
  // "notify1:a" entries at the end belong to one behaviour each.
  Load(u"<div id=a style='behavior:url(#default#RecAdder)'></div>");
  const std::vector<std::string> loading = {
      "find:RecAdder:#default#RecAdder", "init:a:RecAdder", "notify0:a", "find:Rec#added:#default#Rec#added",
      "init:a:Rec#added",                "notify0:a",       "notify1:a", "notify1:a",
  };
  EXPECT_EQ(g_log, loading);

  // The new page replaces the first one in the same document, and the log is cleared afterwards so
  // that entries from that change do not count.
  Load(u"<div id=a></div>");
  g_log.clear();
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(S_OK, doc.Eval(u"String(document.getElementById('a').addBehavior('#default#RecAdder') > 0)", &r,
                           nullptr));
  VariantClear(&r);
  const std::vector<std::string> ready = {
      "find:RecAdder:#default#RecAdder", "init:a:RecAdder", "notify0:a", "find:Rec#added:#default#Rec#added",
      "init:a:Rec#added",                "notify0:a",       "notify1:a", "notify1:a",
  };
  EXPECT_EQ(g_log, ready);
}

// The site's window is the window of the element's document; its paint
// face takes requests while the element's document is open.
TEST_F(ElementBehaviors, SitesAnswerTheDocumentsWindowAndTakePaintRequests) {
  // A made-up handle that is only compared, so no real window is needed.
  const HWND hostWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5150));
  // Adds a window to the usual factory host. BindingWindow is where the site's answer to GetWindow
  // must come from.
  class WindowedHost final : public browser_test::TestSite {
   public:
    WindowedHost(RecordingFactory* factory, HWND window) : factory_(factory), window_(window) {}
    IServiceProvider* CallerContext() override {
      factory_->AddRef();
      return factory_;
    }
    HWND BindingWindow() override { return window_; }

   private:
    RecordingFactory* factory_;
    HWND window_;
  } host(&factory, hostWindow);
  std::vector<IElementBehaviorSite*> sites;
  g_sites = &sites;
  plat::browser::Document page(&host);
  page.LoadText(u"<div id=a style='behavior:url(#default#Rec)'></div>", u"qor://test/page.htm");
  ASSERT_EQ(sites.size(), 1u);
  IOleWindow* window = nullptr;
  ASSERT_EQ(sites[0]->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&window)), S_OK);
  HWND answered = nullptr;
  EXPECT_EQ(window->GetWindow(&answered), S_OK);
  EXPECT_EQ(answered, hostWindow);
  // A null output pointer is reported as an error and must not be written through.
  EXPECT_EQ(window->GetWindow(nullptr), E_POINTER);
  IHTMLPaintSite* paint = nullptr;
  ASSERT_EQ(sites[0]->QueryInterface(IID_IHTMLPaintSite, reinterpret_cast<void**>(&paint)), S_OK);
  RECT part{1, 2, 3, 4};
  // A null rectangle and a given one must both be accepted while the page is open.
  EXPECT_EQ(paint->InvalidateRect(nullptr), S_OK);
  EXPECT_EQ(paint->InvalidateRect(&part), S_OK);
  EXPECT_EQ(paint->InvalidatePainterInfo(), S_OK);

  // After the page unloads the site serves no element.
  page.Unload();
  // `answered` still holds the handle from the earlier call, so the null check shows that the
  // failing call resets its output. The two interfaces were taken before the unload and must stay
  // callable until released.
  EXPECT_EQ(window->GetWindow(&answered), E_FAIL);
  EXPECT_EQ(answered, nullptr);
  EXPECT_EQ(paint->InvalidateRect(nullptr), E_FAIL);
  EXPECT_EQ(paint->InvalidatePainterInfo(), E_FAIL);
  paint->Release();
  window->Release();
  g_sites = nullptr;
  for (IElementBehaviorSite* s : sites) s->Release();
}

// Prefix and "url" match in either case, and quotes and spaces are dropped. An unclosed
// "url(#default#Open" still yields Open, while "url(#default#" has no name after the prefix and
// yields nothing. Urls without the prefix go to the second list.
TEST(ElementBehaviorNames, DefaultNamesComeOutOfTheUrlList) {
  struct Case {
    const char16_t* value;
    std::vector<std::string> names;
    std::vector<std::string> others;
  };
  const Case cases[] = {
      {u"url(#default#QORButton)", {"QORButton"}, {}},
      {u"URL( '#DEFAULT#QORButton#big' )", {"QORButton#big"}, {}},
      {u"url(\"#default#A\"), url(#default#B) url(x.htc)", {"A", "B"}, {"x.htc"}},
      {u"none", {}, {}},
      {u"url(#default#", {}, {}},
      {u"url(#default#Open", {"Open"}, {}},
      {u"url()", {}, {}},
      {u"", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> others;
    std::vector<std::string> names, otherNames;
    for (const auto& n : plat::browser::DefaultBehaviorNames(c.value, &others)) names.push_back(Narrow(n));
    for (const auto& o : others) otherNames.push_back(Narrow(o));
    EXPECT_EQ(names, c.names) << Narrow(c.value);
    EXPECT_EQ(otherNames, c.others) << Narrow(c.value);
  }
}

// The first value declares the property twice, once as "Behavior " with a space before the colon,
// and the later url(b) wins. A word without a colon is no declaration, and an empty value reads
// the same as a missing one.
TEST(ElementBehaviorNames, InlineStyleValueTakesTheLastDeclarationIgnoringCase) {
  EXPECT_EQ(Narrow(plat::browser::InlineStyleValue(u"color:red; Behavior : url(a) ;behavior:url(b)", u"behavior")),
            "url(b)");
  EXPECT_EQ(Narrow(plat::browser::InlineStyleValue(u"color:red", u"behavior")), "");
  EXPECT_EQ(Narrow(plat::browser::InlineStyleValue(u"behavior", u"behavior")), "");
  EXPECT_EQ(Narrow(plat::browser::InlineStyleValue(u";;behavior:;", u"behavior")), "");
}

}  // namespace element_behavior_test
