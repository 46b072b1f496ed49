// The browser a container drives: the platform's browser control (a COM
// object of the class registry) with the container's site and event sink.
// The site object answers the control's questions through InterimSite.
#include "htmlhost/interim_renderer.h"

#include "core/log.h"
#include "htmlhost/interim_site.h"
#include "script/dispatch.h"

#include <plat/browser.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/webbrowser.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Task-memory copy of a wide text (the receiver frees it).
OLECHAR* TaskText(const std::u16string& text) {
  // The extra unit makes room for the terminating zero, which c_str() supplies: "ab" takes three
  // units, not two.
  auto* out = static_cast<OLECHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
  return out;
}

// A property of a script object (GetIDsOfNames, then a property get).
bool GetProperty(IDispatch* object, const char16_t* name, VARIANT* value) {
  // Set before the first return, so a caller may read or clear the VARIANT even when the result is
  // false. Exec relies on this and does not look at the result.
  VariantInit(value);
  if (object == nullptr) return false;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr));
}

// The object held by a VARIANT (one reference), or null.
IDispatch* TakeDispatch(VARIANT* value) {
  IDispatch* d = nullptr;
  if (value->vt == VT_DISPATCH && value->pdispVal != nullptr) {
    // The new reference is taken before VariantClear drops the one in the VARIANT, so the object
    // cannot die in between. The caller must release it.
    d = value->pdispVal;
    d->AddRef();
  }
  // Cleared whatever it held, so the caller can use the same VARIANT for its next read.
  VariantClear(value);
  return d;
}

// A property that is missing, cannot be read or has another type counts as 0. Script numbers may
// come as 16-bit, 32-bit or floating values, and a floating value loses its fraction: 12.0 gives
// 12.
LONG ReadLong(IDispatch* object, const char16_t* name) {
  VARIANT v;
  if (!GetProperty(object, name, &v)) return 0;
  LONG out = v.vt == VT_I4 ? v.lVal : v.vt == VT_I2 ? v.iVal : v.vt == VT_R8 ? static_cast<LONG>(v.dblVal) : 0;
  VariantClear(&v);
  return out;
}

// Only a BSTR is taken and no other type is converted, so a numeric property reads as empty text.
// The text is copied before VariantClear frees the BSTR.
std::u16string ReadText(IDispatch* object, const char16_t* name) {
  VARIANT v;
  if (!GetProperty(object, name, &v)) return {};
  std::u16string out = v.vt == VT_BSTR && v.bstrVal != nullptr ? std::u16string(v.bstrVal) : std::u16string();
  VariantClear(&v);
  return out;
}

// The URL a browser event carries (a BSTR, possibly by reference).
std::u16string EventUrl(const VARIANT& arg) {
  const VARIANT* v = &arg;
  // One level of reference is followed; the text still belongs to the event's sender and is only
  // copied here.
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
  return v->vt == VT_BSTR && v->bstrVal != nullptr ? std::u16string(v->bstrVal) : std::u16string();
}

// The browser's site: client site, document host, message host and command
// target of one container's control.
class Renderer final : public IOleClientSite, public IDocHostUIHandler2, public IDocHostShowUI,
                       public IOleCommandTarget, public IServiceProvider {
 public:
  // The site is a plain pointer without a reference. Detach must run before the site goes away,
  // because the control may keep this object longer than that.
  explicit Renderer(InterimSite* site) : site_(site) {}
  void Detach() { site_ = nullptr; }
  void SetBrowser(IWebBrowser2* browser) { browser_ = browser; }  // not counted: the browser holds us

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Several bases each bring their own IUnknown. COM compares objects by that pointer, so
    // IUnknown must be answered with the same base each time.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (riid == IID_IDocHostUIHandler || riid == IID_IDocHostUIHandler2) {
      *out = static_cast<IDocHostUIHandler2*>(this);
    } else if (riid == IID_IDocHostShowUI) {
      *out = static_cast<IDocHostShowUI*>(this);
    } else if (riid == IID_IOleCommandTarget) {
      *out = static_cast<IOleCommandTarget*>(this);
    } else if (riid == IID_IServiceProvider) {
      *out = static_cast<IServiceProvider*>(this);
    } else {
      return E_NOINTERFACE;
    }
    // The pointer handed out carries a reference of its own, which the caller releases.
    AddRef();
    return S_OK;
  }

  // IServiceProvider: the calling container's script object, by which
  // built-in members find the container a call comes from.
  HRESULT QueryService(REFGUID service, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // After Detach, or for another service, there is no object and the answer is E_NOINTERFACE.
    IDispatch* object = site_ != nullptr && service == SID_QORContainerScriptObject ? site_->ContainerObject() : nullptr;
    if (object == nullptr) return E_NOINTERFACE;
    // ContainerObject returned one reference. QueryInterface adds the caller's own, so the first
    // is released below whether or not the interface was found.
    const HRESULT hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is read once into a local, since after the delete the member no longer exists.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // IOleClientSite
  HRESULT SaveObject() override { return E_NOTIMPL; }
  HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  HRESULT GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
  HRESULT ShowObject() override { return S_OK; }
  HRESULT OnShowWindow(BOOL) override { return S_OK; }
  HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IDocHostUIHandler2
  HRESULT ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override { return E_NOTIMPL; }
  // Asks the site for the flags, style sheet and namespaces and passes the texts on as task
  // memory, which the control frees. Once detached it fails and leaves the structure as it was.
  HRESULT GetHostInfo(DOCHOSTUIINFO* info) override {
    if (info == nullptr) return E_POINTER;
    if (site_ == nullptr) return E_FAIL;
    std::u16string css, ns;
    site_->GetHostInfo(&info->dwFlags, &css, &ns);
    info->cbSize = 20;
    info->dwDoubleClick = 0;
    info->pchHostCss = TaskText(css);
    // A container without namespaces gives null here rather than an allocated empty text.
    info->pchHostNS = ns.empty() ? nullptr : TaskText(ns);
    return S_OK;
  }
  HRESULT ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                 IOleInPlaceUIWindow*) override {
    return S_OK;
  }
  HRESULT HideUI() override { return S_OK; }
  HRESULT UpdateUI() override { return S_OK; }
  HRESULT EnableModeless(BOOL) override { return E_NOTIMPL; }
  HRESULT OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  HRESULT TranslateAccelerator(MSG*, const GUID*, DWORD) override { return E_NOTIMPL; }
  HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD reserved) override { return GetOverrideKeyPath(key, reserved); }
  HRESULT GetDropTarget(IDropTarget*, IDropTarget**) override { return E_NOTIMPL; }
  // Looks up the address of the current document at each call, because the site decides by address
  // whether the page gets an object. A refusal is S_OK with a null object, not an error.
  HRESULT GetExternal(IDispatch** external) override {
    if (external == nullptr) return E_POINTER;
    *external = nullptr;
    // The site is tested first: Close detaches before it releases the browser, so a non-null site_
    // also means that the uncounted browser_ is still alive.
    if (site_ == nullptr || browser_ == nullptr) return S_OK;
    BSTR url = nullptr;
    // A failed read counts as no address. The site then sees an empty text, for which
    // IsQorOrLocalAddress is false, and the page gets no object. SysFreeString accepts the null.
    if (FAILED(browser_->get_LocationURL(&url))) url = nullptr;
    *external = site_->GetExternal(url != nullptr ? std::u16string(url) : std::u16string());
    SysFreeString(url);
    return S_OK;
  }
  HRESULT TranslateUrl(DWORD, LPOLESTR, LPOLESTR* translated) override {
    if (translated != nullptr) *translated = nullptr;
    return S_OK;
  }
  HRESULT FilterDataObject(IDataObject*, IDataObject** filtered) override {
    if (filtered != nullptr) *filtered = nullptr;
    return S_OK;
  }
  // No per-application option keys: the engine reads no registry settings.
  HRESULT GetOverrideKeyPath(LPOLESTR* key, DWORD) override {
    if (key != nullptr) *key = nullptr;
    return S_OK;
  }

  // IDocHostShowUI
  HRESULT ShowMessage(HWND, LPOLESTR text, LPOLESTR, DWORD type, LPOLESTR, DWORD, LRESULT* result) override {
    // S_FALSE tells the control that the host showed nothing, so it puts up its own message box.
    if (site_ == nullptr) return S_FALSE;
    const int answer = site_->ShowMessage(text != nullptr ? std::u16string(text) : std::u16string(), type);
    // The message box's button code goes back as it is and becomes the result of the page's alert
    // or confirm.
    if (result != nullptr) *result = answer;
    return S_OK;
  }
  HRESULT ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch*) override { return S_OK; }

  // IOleCommandTarget
  HRESULT QueryStatus(const GUID*, ULONG, OLECMD*, OLECMDTEXT*) override { return OLECMDERR_E_UNKNOWNGROUP; }
  // Handles one command, the script error report. The control passes the document in "in" and
  // reads from "out" whether the script may go on; other groups and commands get the matching
  // OLECMDERR code.
  HRESULT Exec(const GUID* group, DWORD command, DWORD, VARIANT* in, VARIANT* out) override {
    if (group == nullptr || !(*group == CGID_DocHostCommandHandler)) return OLECMDERR_E_UNKNOWNGROUP;
    if (command != IDM_SHOWSCRIPTERROR) return OLECMDERR_E_NOTSUPPORTED;
    if (site_ == nullptr || in == nullptr || in->vt != VT_DISPATCH || in->pdispVal == nullptr) return S_OK;
    // The error is read from the document's window.event.
    VARIANT v;
    GetProperty(in->pdispVal, u"parentWindow", &v);
    // If the property read failed, the VARIANT is empty and window is null. GetProperty accepts a
    // null object, so the next read then fails in the same way and event is null too.
    IDispatch* window = TakeDispatch(&v);
    GetProperty(window, u"event", &v);
    IDispatch* event = TakeDispatch(&v);
    if (window != nullptr) window->Release();
    if (event == nullptr) return S_OK;
    const bool keepRunning =
        site_->OnScriptError(ReadLong(event, u"errorLine"), ReadLong(event, u"errorCharacter"),
                             ReadText(event, u"errorMessage"), ReadLong(event, u"errorCode"),
                             ReadText(event, u"errorUrl"));
    event->Release();
    if (out != nullptr) {
      // The control's VARIANT may already hold a value, which is released before the type is
      // overwritten.
      VariantClear(out);
      out->vt = VT_BOOL;
      out->boolVal = keepRunning ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return S_OK;
  }

 private:
  // Private, so the object can go only through Release and cannot be placed on the stack.
  ~Renderer() = default;
  // Starts at 1 for the creator. ControlBrowser holds that reference and gives it up at the end of
  // Close.
  std::atomic<ULONG> refs_{1};
  InterimSite* site_;
  IWebBrowser2* browser_ = nullptr;
};

// The container's DWebBrowserEvents2 sink.
class EventSink final : public IDispatch {
 public:
  // Neither pointer is counted. Invoke tests site_ before anything reaches browser_, so Detach
  // also ends the use of the browser.
  EventSink(InterimSite* site, IWebBrowser2* browser) : site_(site), browser_(browser) {}
  void Detach() { site_ = nullptr; }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The events interface is a dispatch interface without a vtable of its own, so its IID is
    // answered with the plain IDispatch pointer.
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
  // Turns the browser's events into calls on the site. Arguments stand in reverse order in rgvarg:
  // for two arguments, the source browser is at [1] and the address at [0]. The count is tested
  // before an argument is read, and unknown events are answered with S_OK.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (site_ == nullptr || params == nullptr) return S_OK;
    const UINT n = params->cArgs;
    switch (id) {
      case DISPID_NAVIGATECOMPLETE2:
        if (n == 2 && IsTopLevel(params->rgvarg[1])) {
          // The order matters: the first call marks the container as not ready for the new
          // document, and the second may then prepare that document before its script runs.
          site_->OnNavigateStarted();
          site_->OnDocumentCreated(EventUrl(params->rgvarg[0]));
        }
        break;
      case DISPID_DOCUMENTCOMPLETE:
        // A page with frames completes once for each frame too. Without the source test the site
        // would take the first frame to finish for the whole page.
        if (n == 2 && IsTopLevel(params->rgvarg[1])) site_->OnDocumentComplete();
        break;
      case DISPID_WINDOWCLOSING:
        site_->OnWindowClosing();
        break;
      case DISPID_NAVIGATEERROR:
        // Five arguments, last one first, put the address, second in order, at index 5 - 2 = 3.
        // The source is not tested, so failed loads of frames are reported as well.
        if (n == 5) site_->OnNavigateError(EventUrl(params->rgvarg[3]));
        break;
      default:
        break;
    }
    return S_OK;
  }

 private:
  ~EventSink() = default;
  // Events of frames carry their own browser; the container acts on its own.
  bool IsTopLevel(const VARIANT& source) const {
    if (source.vt != VT_DISPATCH || source.pdispVal == nullptr) return false;
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    // One object may show different pointers for different interfaces. Only its IUnknown pointer
    // is the same each time, so both sides are asked for it before the comparison.
    source.pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    browser_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    const bool same = a != nullptr && a == b;
    // Both queries added a reference, which must be given back whether or not the pointers
    // matched.
    if (a != nullptr) a->Release();
    if (b != nullptr) b->Release();
    return same;
  }
  std::atomic<ULONG> refs_{1};
  InterimSite* site_;
  IWebBrowser2* browser_;  // not counted: the browser holds the sink
};

// Owns the browser control and the two objects it calls back, Renderer for questions and EventSink
// for events. Start builds and connects them, and Close takes them apart in reverse; a Start that
// stops halfway needs no cleanup of its own, since Create drops the object and the destructor runs
// Close on whatever exists.
class ControlBrowser final : public InterimBrowser {
 public:
  ~ControlBrowser() override { Close(); }

  // Must succeed before the other methods are of use. On false some members may already be set,
  // and the object is to be destroyed, not started again.
  bool Start(InterimSite* site) {
    plat::browser::RegisterBrowserClasses();
    if (FAILED(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IWebBrowser2,
                                reinterpret_cast<void**>(&browser_))) ||
        browser_ == nullptr) {
      LogPrint("!InterimBrowser: the browser control cannot be created");
      return false;
    }
    renderer_ = new Renderer(site);
    // Set before the control learns of the site, because GetExternal needs the browser to look up
    // the document's address.
    renderer_->SetBrowser(browser_);
    IOleObject* ole = nullptr;
    if (FAILED(browser_->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole))) || ole == nullptr) {
      return false;
    }
    // Comes before activation, during which the control already puts questions to its client site.
    ole->SetClientSite(renderer_);
    // In place in the container's window, which the protocol finds the
    // container by.
    RECT area{0, 0, 0, 0};
    // The area is empty at this point, so the control becomes active in the window without taking
    // up any room.
    ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, renderer_, 0, site->Window(), &area);
    ole->Release();
    IPersistStreamInit* persist = nullptr;
    if (SUCCEEDED(browser_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist))) &&
        persist != nullptr) {
      // Gives the control a fresh, empty state, as it is loaded from no stream.
      persist->InitNew();
      persist->Release();
    }
    sink_ = new EventSink(site, browser_);
    IConnectionPointContainer* points = nullptr;
    if (SUCCEEDED(browser_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points))) &&
        points != nullptr) {
      if (SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &point_)) && point_ != nullptr) {
        // The cookie identifies the connection for Unadvise. It stays 0 on each path that fails,
        // and the test below uses that as the one sign of missing events.
        if (FAILED(point_->Advise(static_cast<IDispatch*>(sink_), &cookie_))) cookie_ = 0;
      }
      points->Release();
    }
    // Without events no document would be reported complete and the container would never become
    // ready, so this counts as a failed start.
    if (cookie_ == 0) {
      LogPrint("!InterimBrowser: the browser's events cannot be connected");
      return false;
    }
    return true;
  }

  bool Navigate(const std::u16string& url) override {
    if (browser_ == nullptr) return false;
    VARIANT target;
    VariantInit(&target);
    target.vt = VT_BSTR;
    target.bstrVal = SysAllocString(url.c_str());
    // The result tells only whether the control accepted the request. A load that fails later
    // arrives as DISPID_NAVIGATEERROR.
    const HRESULT hr = browser_->Navigate2(&target, nullptr, nullptr, nullptr, nullptr);
    // Frees the BSTR, which the VARIANT has owned since the assignment above.
    VariantClear(&target);
    return SUCCEEDED(hr);
  }
  // The control hands out a plain IDispatch, which is exchanged for the wider interface. The first
  // reference is released in either case, so the caller owns exactly one, or gets null.
  IDispatchEx* Document() override {
    if (browser_ == nullptr) return nullptr;
    IDispatch* d = nullptr;
    if (FAILED(browser_->get_Document(&d)) || d == nullptr) return nullptr;
    IDispatchEx* ex = nullptr;
    if (FAILED(d->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)))) ex = nullptr;
    d->Release();
    return ex;
  }
  IDispatchEx* ScriptWindow() override { return DocumentObject(u"parentWindow"); }
  IDispatchEx* ScriptObject() override { return DocumentObject(u"Script"); }
  // An object property of the current document as IDispatchEx.
  IDispatchEx* DocumentObject(const char16_t* name) {
    IDispatchEx* doc = Document();
    if (doc == nullptr) return nullptr;
    VARIANT v;
    // The result is not tested: after a failure the VARIANT is empty and TakeDispatch returns
    // null.
    GetProperty(doc, name, &v);
    doc->Release();
    IDispatch* w = TakeDispatch(&v);
    if (w == nullptr) return nullptr;
    IDispatchEx* ex = nullptr;
    if (FAILED(w->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)))) ex = nullptr;
    w->Release();
    return ex;
  }
  std::u16string LocationUrl() const override {
    if (browser_ == nullptr) return {};
    BSTR url = nullptr;
    if (FAILED(browser_->get_LocationURL(&url)) || url == nullptr) return {};
    std::u16string out = url;
    SysFreeString(url);
    return out;
  }
  // May be called more than once, and the destructor calls it again: each pointer is set to null
  // after its release, so a second run finds nothing to do.
  void Close() override {
    // Both objects are cut off from the site first, because closing the control can still raise
    // events and questions.
    if (sink_ != nullptr) sink_->Detach();
    if (renderer_ != nullptr) renderer_->Detach();
    if (point_ != nullptr) {
      // Disconnects while the browser is still alive. This also drops the browser's reference to
      // the sink.
      if (cookie_ != 0) point_->Unadvise(cookie_);
      point_->Release();
      point_ = nullptr;
    }
    cookie_ = 0;
    if (browser_ != nullptr) {
      IOleObject* ole = nullptr;
      if (SUCCEEDED(browser_->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole))) && ole != nullptr) {
        ole->Close(OLECLOSE_NOSAVE);
        // The control holds a reference to the renderer as its client site, and the renderer a
        // bare pointer back. This breaks the tie before the browser is released.
        ole->SetClientSite(nullptr);
        ole->Release();
      }
      browser_->Release();
      browser_ = nullptr;
    }
    // The sink and the renderer go last, so that they still exist if the browser calls them while
    // it shuts down.
    if (sink_ != nullptr) {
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
  Renderer* renderer_ = nullptr;
  EventSink* sink_ = nullptr;
  IConnectionPoint* point_ = nullptr;
  DWORD cookie_ = 0;
};

}  // namespace

namespace {
// Guards the function that Factory() returns; both users take the lock before they touch it.
std::mutex g_factoryLock;
InterimBrowserFactory& Factory() {
  // Allocated once and never deleted, so it can still be used while static objects are destroyed
  // at program end.
  static auto* factory = new InterimBrowserFactory;
  return *factory;
}
}  // namespace

void InterimBrowserSetFactory(InterimBrowserFactory factory) {
  std::lock_guard<std::mutex> g(g_factoryLock);
  Factory() = std::move(factory);
}

std::unique_ptr<InterimBrowser> InterimBrowser::Create(InterimSite* site) {
  if (site == nullptr) return nullptr;
  InterimBrowserFactory factory;
  {
    std::lock_guard<std::mutex> g(g_factoryLock);
    // Copied under the lock and called outside it, so a factory may itself call
    // InterimBrowserSetFactory without a deadlock, and slow creation does not block other threads.
    factory = Factory();
  }
  if (factory) return factory(site);
  auto browser = std::make_unique<ControlBrowser>();
  // On failure the unique_ptr destroys the half-built browser, which releases its parts through
  // Close.
  if (!browser->Start(site)) return nullptr;
  return browser;
}
