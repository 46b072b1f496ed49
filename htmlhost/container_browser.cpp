// The browser a container drives (see container_browser.h): the platform's
// browser control, a COM object of the class registry, sited on the
// container's renderer, with the container's event sink.
#include "htmlhost/container_browser.h"

#include "core/comptr.h"
#include "core/log.h"
#include "core/textenc.h"
#include "core/wbflags.h"
#include "htmlhost/browser/browser_events.h"
#include "htmlhost/browser/event_sink.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/calls/dispatch_property.h"
#include "htmlhost/container_control.h"
#include "htmlhost/members/container_external.h"
#include "htmlhost/renderer.h"
#include "script/dispatch.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/skin/desktop_splash.h"

#include <plat/browser.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/user.h>
#include <plat/webbrowser.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// The container's DWebBrowserEvents2 sink.
class EventSink final : public IDispatch {
 public:
  // The new sink starts with one reference, which belongs to the creator. Neither pointer is
  // counted, so Detach has to run before the events object or the browser goes away.
  EventSink(ContainerBrowserEvents* events, IWebBrowser2* browser) : events_(events), browser_(browser) {}
  // After this, Invoke answers S_OK without doing anything and ContainerCopy gives an empty
  // handle. A browser that still holds the sink can keep calling it.
  void Detach() { events_ = nullptr; }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != DIID_DWebBrowserEvents2) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count != nullptr) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Runs for every event the control fires. It first settles whether the event is the container's
  // own, then does the splash and zoom work, and last hands the event to IBCHandleBrowserEvent,
  // whose result goes back to the control.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (events_ == nullptr || params == nullptr) return S_OK;
    // pDisp is the first argument of the navigation events: the event is
    // the container's own when it names this browser, else a frame's.
    bool topLevel = false;
    switch (id) {
      case DISPID_BEFORENAVIGATE2:
      case DISPID_NAVIGATECOMPLETE2:
      case DISPID_DOCUMENTCOMPLETE:
      case DISPID_NAVIGATEERROR:
        // DISPPARAMS holds the arguments in reverse, so the first one is at the highest index:
        // with the seven arguments of BeforeNavigate2, pDisp is rgvarg[6]. The cArgs test keeps an
        // empty list from being indexed at -1.
        topLevel = params->cArgs > 0 && IsTopLevel(params->rgvarg[params->cArgs - 1]);
        break;
      default:
        break;
    }
    if (id == DISPID_BEFORENAVIGATE2 && topLevel) events_->NoteNavigationBegun();
    if (id == DISPID_DOCUMENTCOMPLETE) {
      // Zoom is applied on the completion of a frame too, which usually comes before that of the
      // whole page. The splash waits for the top-level document.
      events_->ApplyZoomOnce();
      if (topLevel) events_->EndStartSplash();
    }
    // The event works on a copy of the container handle, let go of by the
    // hook once the event is handled.
    SharedHandle<QORBASECONTAINER> container;
    GetSinkContainer(this, &container);
    const HRESULT hr = IBCHandleBrowserEvent(container, id, params, topLevel);
    ReleaseContainerHandleStub(std::move(container));
    return hr;
  }
  SharedHandle<QORBASECONTAINER> ContainerCopy() const {
    return events_ != nullptr ? events_->Container() : SharedHandle<QORBASECONTAINER>();
  }

 private:
  ~EventSink() = default;
  // Events of frames carry their own browser; the container acts on its own.
  bool IsTopLevel(const VARIANT& source) const {
    if (source.vt != VT_DISPATCH || source.pdispVal == nullptr) return false;
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    // COM guarantees a stable pointer only for IUnknown. Two other interface pointers of the same
    // object may differ, so both sides are asked for IUnknown before they are compared.
    source.pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    browser_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    // The null test matters when both queries fail: null would equal null, and a foreign source
    // would count as the container's own browser.
    const bool same = a != nullptr && a == b;
    if (a != nullptr) a->Release();
    if (b != nullptr) b->Release();
    return same;
  }
  std::atomic<ULONG> refs_{1};
  ContainerBrowserEvents* events_;
  IWebBrowser2* browser_;  // not counted: the browser holds the sink
};

// Owns the control and everything attached to it. Start builds the parts in order and Close takes
// them down; Close also copes with a half-finished Start, because it tests each pointer and cookie
// before using it.
class ControlBrowser final : public ContainerBrowser {
 public:
  ~ControlBrowser() override { Close(); }

  // False may leave some parts already created. The caller then destroys the object, and the
  // destructor's Close releases whatever was acquired up to that point.
  bool Start(CQORRenderer* renderer, ContainerBrowserEvents* events) {
    plat::browser::RegisterBrowserClasses();
    if (FAILED(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IWebBrowser2,
                                reinterpret_cast<void**>(&browser_))) ||
        browser_ == nullptr) {
      LogPrint("!ContainerBrowser: the browser control cannot be created");
      return false;
    }
    renderer_ = renderer;
    // The counterpart is the Release at the end of Close, so the renderer outlives the control
    // that is sited on it.
    renderer_->AddRef();
    // Other threads reach the control through the global interface table.
    if (IGlobalInterfaceTable* git = QORGlobalInterfaceTable()) {
      // A cookie of 0 stands for "not registered". A failure here does not stop the start: the
      // renderer is given 0, and Close skips the revoke.
      if (FAILED(git->RegisterInterfaceInGlobal(browser_, IID_IWebBrowser2, &cookie_git_))) cookie_git_ = 0;
    }
    renderer_->SetBrowser(browser_, cookie_git_);
    IOleObject* ole = nullptr;
    if (FAILED(browser_->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole))) || ole == nullptr) {
      return false;
    }
    // The control needs its client site before it is activated, since in-place activation asks the
    // site for the window and the rectangles.
    ole->SetClientSite(static_cast<IOleClientSite*>(renderer_));
    ole->Release();
    // Embedded and activated in place in the container's window, which the
    // protocol finds the container by.
    HWND window = nullptr;
    renderer_->GetWindow(&window);
    RECT area{0, 0, 0, 0};
    if (window != nullptr) GetClientRect(window, &area);
    renderer_->SetControlRect(area);
    // The call gets nothing but the renderer, so the browser and the rectangle have to be stored
    // there beforehand. With no window the rectangle stays 0,0,0,0.
    if (!ActivateBrowserControl(renderer_)) return false;
    IPersistStreamInit* persist = nullptr;
    if (SUCCEEDED(browser_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist))) &&
        persist != nullptr) {
      persist->InitNew();
      persist->Release();
    }
    // The creator's reference stays in sink_ until Close. Advise makes the control take one of its
    // own.
    sink_ = new EventSink(events, browser_);
    IConnectionPointContainer* points = nullptr;
    if (SUCCEEDED(browser_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points))) &&
        points != nullptr) {
      if (SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &point_)) && point_ != nullptr) {
        // cookie_ stays 0 if there is no connection point container, no matching point, or Advise
        // fails, so the single test below covers all three cases.
        if (FAILED(point_->Advise(static_cast<IDispatch*>(sink_), &cookie_))) cookie_ = 0;
      }
      points->Release();
    }
    if (cookie_ == 0) {
      LogPrint("!ContainerBrowser: the browser's events cannot be connected");
      return false;
    }
    return true;
  }

  // True means only that the control accepted the request. Loading goes on afterwards, and its
  // outcome arrives through the event sink.
  bool Navigate(const std::u16string& url) override {
    if (browser_ == nullptr) return false;
    VARIANT target;
    VariantInit(&target);
    target.vt = VT_BSTR;
    target.bstrVal = SysAllocString(url.c_str());
    const HRESULT hr = browser_->Navigate2(&target, nullptr, nullptr, nullptr, nullptr);
    VariantClear(&target);
    return SUCCEEDED(hr);
  }
  // The caller owns the returned reference. Null when the control is closed, has no document, or
  // has one without IDispatchEx.
  IDispatchEx* Document() override {
    if (browser_ == nullptr) return nullptr;
    IDispatch* d = nullptr;
    if (FAILED(browser_->get_Document(&d)) || d == nullptr) return nullptr;
    IDispatchEx* ex = nullptr;
    if (FAILED(d->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)))) ex = nullptr;
    d->Release();
    return ex;
  }
  // The window and the script object are looked up on the current document at each call, so a
  // pointer kept from before a navigation may belong to the previous page.
  IDispatchEx* ScriptWindow() override { return DocumentObject(u"parentWindow"); }
  IDispatchEx* ScriptObject() override { return DocumentObject(u"Script"); }
  // An object property of the current document as IDispatchEx.
  IDispatchEx* DocumentObject(const char16_t* name) {
    IDispatchEx* doc = Document();
    if (doc == nullptr) return nullptr;
    VARIANT v;
    GetDispatchProperty(doc, name, &v);
    doc->Release();
    IDispatch* w = TakeVariantDispatch(&v);
    if (w == nullptr) return nullptr;
    IDispatchEx* ex = nullptr;
    if (FAILED(w->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)))) ex = nullptr;
    // The reference taken out of the variant is given up here; the one returned in ex comes from
    // QueryInterface and is the caller's.
    w->Release();
    return ex;
  }
  // Hands out a counted reference, which the caller must release.
  IUnknown* Control() override {
    if (browser_ == nullptr) return nullptr;
    browser_->AddRef();
    return browser_;
  }
  std::u16string LocationUrl() const override {
    if (browser_ == nullptr) return {};
    BSTR url = nullptr;
    if (FAILED(browser_->get_LocationURL(&url)) || url == nullptr) return {};
    std::u16string out = url;
    SysFreeString(url);
    return out;
  }
  void SetRects(const RECT& area) override {
    if (browser_ == nullptr || renderer_ == nullptr) return;
    SetBrowserControlRect(area.left, area.top, area.right, area.bottom, renderer_);
  }
  void Show() override {
    if (browser_ != nullptr && renderer_ != nullptr) ShowBrowserControl(renderer_);
  }
  // Can be called more than once, and the destructor calls it again: each pointer and cookie is
  // reset once it has been released.
  void Close() override {
    // The page stops loading before anything of it is let go.
    if (browser_ != nullptr) browser_->Stop();
    // Detached before the teardown starts, because deactivating and closing the control can still
    // fire events, which would otherwise reach the container.
    if (sink_ != nullptr) sink_->Detach();
    if (renderer_ != nullptr) renderer_->Detach();
    if (cookie_git_ != 0) {
      // The global table holds its own reference to the control, so the control could not go away
      // while the registration lasts.
      if (IGlobalInterfaceTable* git = QORGlobalInterfaceTable()) git->RevokeInterfaceFromGlobal(cookie_git_);
      cookie_git_ = 0;
    }
    if (point_ != nullptr) {
      // Unadvise makes the control drop its reference to the sink. It needs the same connection
      // point that issued the cookie, which is why point_ is kept since Start.
      if (cookie_ != 0) point_->Unadvise(cookie_);
      point_->Release();
      point_ = nullptr;
    }
    cookie_ = 0;
    if (browser_ != nullptr) {
      IOleInPlaceObject* place = nullptr;
      if (SUCCEEDED(browser_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&place))) &&
          place != nullptr) {
        place->InPlaceDeactivate();
        place->UIDeactivate();
        place->Release();
      }
      IOleObject* ole = nullptr;
      if (SUCCEEDED(browser_->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole))) && ole != nullptr) {
        ole->Close(OLECLOSE_NOSAVE);
        // Makes the control let go of the renderer as its site, before this object's own
        // references to the two are released.
        ole->SetClientSite(nullptr);
        ole->Release();
      }
      browser_->Release();
      browser_ = nullptr;
    }
    if (sink_ != nullptr) {
      // The sink goes after the browser, so sink_ is valid for as long as the control may call it.
      sink_->Release();
      sink_ = nullptr;
    }
    if (renderer_ != nullptr) {
      renderer_->Release();
      renderer_ = nullptr;
    }
  }

 private:
  IWebBrowser2* browser_ = nullptr;
  CQORRenderer* renderer_ = nullptr;  // one reference
  EventSink* sink_ = nullptr;
  // Cookie of the global interface table, 0 when nothing is registered. It is separate from
  // cookie_, which belongs to the event connection.
  DWORD cookie_git_ = 0;
  IConnectionPoint* point_ = nullptr;
  DWORD cookie_ = 0;
};

}  // namespace

namespace {
// Guards the stored factory, which may be replaced on one thread while another creates a browser.
std::mutex g_factoryLock;
ContainerBrowserFactory& Factory() {
  // Allocated once and not deleted, so it remains usable while other static objects are being
  // destroyed at exit.
  static auto* factory = new ContainerBrowserFactory;
  return *factory;
}
}  // namespace

// Affects browsers created from now on. An empty factory brings ControlBrowser back.
void ContainerBrowserSetFactory(ContainerBrowserFactory factory) {
  std::lock_guard<std::mutex> g(g_factoryLock);
  Factory() = std::move(factory);
}

std::unique_ptr<ContainerBrowser> ContainerBrowser::Create(CQORRenderer* renderer, ContainerBrowserEvents* events) {
  if (events == nullptr) return nullptr;
  ContainerBrowserFactory factory;
  {
    std::lock_guard<std::mutex> g(g_factoryLock);
    // The factory is copied under the lock and called outside it, so a factory that itself sets a
    // new one does not deadlock.
    factory = Factory();
  }
  // An installed factory comes before the renderer check, so it also works with a null renderer.
  if (factory) return factory(events);
  if (renderer == nullptr) return nullptr;
  QORInstallBrowserEvents();
  auto browser = std::make_unique<ControlBrowser>();
  if (!browser->Start(renderer, events)) return nullptr;
  return browser;
}

// The pointer is borrowed from the container and must not be deleted by the caller. Null when the
// container is not usable.
ContainerBrowser* IBCGetWebBrowser(const SharedHandle<QORBASECONTAINER>& container) {
  return QORBaseContainerIsUsable(container) ? container->browser : nullptr;
}

IDispatchEx* GetDocumentFromBrowser(ContainerBrowser* browser) {
  return browser != nullptr ? browser->Document() : nullptr;
}

// Gives the document's parentWindow, not its Script object. The caller releases it.
IDispatchEx* GetDocumentScriptDispatch(ContainerBrowser* browser) {
  return browser != nullptr ? browser->ScriptWindow() : nullptr;
}

// The window must not be null. The result covers both the name lookup and the call; the value the
// script returns is discarded.
HRESULT ExecScriptInWindow(IDispatchEx* window, const std::u16string& code) {
  BSTR member = SysAllocString(u"execScript");
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = window->GetDispID(member, fdexNameCaseSensitive, &id);
  SysFreeString(member);
  if (FAILED(hr)) return hr;
  VARIANT args[2];  // DISPPARAMS order: language, then code
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(u"JScript");
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(code.c_str());
  DISPPARAMS p{args, nullptr, 2, 0};
  VARIANT r;
  VariantInit(&r);
  hr = InvokeExEnglish(window, id, DISPATCH_METHOD, &p, &r, nullptr, nullptr);
  VariantClear(&r);
  VariantClear(&args[0]);
  VariantClear(&args[1]);
  return hr;
}

// ---- the container's answers to its browser's events ----
ContainerBrowserEvents::ContainerBrowserEvents(const SharedHandle<QORBASECONTAINER>& container, DWORD flags)
    : container_(container), flags_(flags) {}

void ContainerBrowserEvents::OnNavigateStarted() {
  readyPending_ = true;
  // The flag is cleared atomically, since state is shared. It stays off until a document
  // completes.
  if (container_.HasObject()) container_->state.fetch_and(~QORIBC_READYFORCALLS);
}

// Announces readiness once for each started navigation: one start followed by two completions
// gives one QOROnContainerReady, since the second finds readyPending_ false.
void ContainerBrowserEvents::OnDocumentComplete() {
  QORBASECONTAINER* c = container_.get();
  if (c == nullptr || !readyPending_) return;
  // Cleared before the page's function runs. If that function starts a navigation, the flag it
  // sets survives and the next completion is announced too.
  readyPending_ = false;
  // Set before the event, so the page's handler already finds the container marked ready.
  c->state.fetch_or(QORIBC_READYFORCALLS);
  ++readyCalls_;
  EndStartSplash();
  // On the container's own thread the call runs before this returns.
  QORInvokeEvent(c->window, u"QOROnContainerReady", nullptr, nullptr, QORAPC_NOIBC, nullptr, 0, nullptr,
                 SharedHandle<QORBASECONTAINER>());
}

// Reached from the sink and from OnDocumentComplete, so the window property is tested each time to
// see whether a splash is there.
void ContainerBrowserEvents::EndStartSplash() {
  QORBASECONTAINER* c = container_.get();
  if ((flags_ & WB_USESPLASH) == 0 || c == nullptr || c->window == nullptr) return;
  if (GetPropA(c->window, "QORSPLASH") != nullptr) RemoveSplash(c->window);
}

void ContainerBrowserEvents::ApplyZoomOnce() {
  // An unusable container leaves zoomApplied_ false, so a later document completion tries again.
  if (zoomApplied_ || !QORBaseContainerIsUsable(container_)) return;
  QORIBCApplyZoom(container_);
  zoomApplied_ = true;
}

// The cut is at the first ? or #, so "page.htm?id=5#top" is logged as "page.htm". Without either
// character the whole address is kept.
void ContainerBrowserEvents::OnNavigateError(const std::u16string& url) {
  // The log shows where the page was, not its query or fragment (which may
  // carry tokens).
  const std::u16string shown = url.substr(0, url.find_first_of(u"?#"));
  char* text = WideToAnsi(shown.c_str(), 0);
  LogPrint("!QORIBC: container %08X cannot load \"%s\"", container_.HasObject() ? container_->id : 0,
           text != nullptr ? text : "");
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
}

void ContainerBrowserEvents::OnWindowClosing() {
  // The close request goes to the window that frames the container.
  if (!container_.HasObject() || container_->window == nullptr) return;
  HWND frame = QORContainerFrameWindow(container_->window);
  if ((container_->flags & WB_QORLOADERWINDOW) != 0) {
    // The start page closing its own window ends the application: its request
    // goes to the window as a checked close. Alt+F4 and the closing of all
    // windows still leave the start window alone while the process runs.
    PostMessageA(frame, QORMessageId(QORMsg::CloseWindow), 0, 1);
    return;
  }
  // Posted rather than sent, so the browser's closing event returns before the frame begins to
  // close.
  PostMessageA(frame, WM_CLOSE, 0, 0);
}

// The result is empty for a container not registered as a browser. Otherwise it is a boolean that
// starts as true and changes only if the page's unload check answers.
void QORContainerQuit(const SharedHandle<QORBASECONTAINER>& container, VARIANT* result) {
  if (result == nullptr) return;
  VariantInit(result);
  if (!container.HasObject() || (container->state.load() & QORIBC_REGISTEREDASBROWSER) == 0) return;
  result->vt = VT_BOOL;
  result->boolVal = VARIANT_TRUE;
  if (!QORBaseContainerIsUsable(container)) return;
  IWebBrowser2* browser = QORContainerWebBrowser(container);
  if (browser == nullptr) return;
  IOleCommandTarget* commands = nullptr;
  if (SUCCEEDED(browser->QueryInterface(IID_IOleCommandTarget, reinterpret_cast<void**>(&commands))) &&
      commands != nullptr) {
    VARIANT leave;
    VariantInit(&leave);
    // A failed command or an answer that is not a boolean leaves the result at true.
    if (SUCCEEDED(commands->Exec(nullptr, OLECMDID_ONUNLOAD, OLECMDEXECOPT_DODEFAULT, nullptr, &leave)) &&
        leave.vt == VT_BOOL) {
      // Any nonzero value becomes VARIANT_TRUE, so an answer of 1 is returned as -1.
      result->boolVal = leave.boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
    }
    VariantClear(&leave);
    commands->Release();
  }
  browser->Release();
}

void GetSinkContainer(IDispatch* sink, SharedHandle<QORBASECONTAINER>* out) {
  if (out == nullptr) return;
  // The cast checks the sink's real type. Null or some other IDispatch object yields an empty
  // handle instead of a wrong read.
  const auto* own = dynamic_cast<const EventSink*>(sink);
  *out = own != nullptr ? own->ContainerCopy() : SharedHandle<QORBASECONTAINER>();
}

// Takes the handle by value, so the event's copy, moved in by Invoke, ends here.
LONG ReleaseContainerHandleStub(SharedHandle<QORBASECONTAINER> container) {
  container.Release();
  return 0;
}
