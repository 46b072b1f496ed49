// BrowserControl: the document engine behind the WebBrowser class. A container
// creates it through CoCreateInstance, gives it its client site and drives it
// through IWebBrowser2; the page's alerts, window.external and script errors go
// to the site's IDocHostShowUI, IDocHostUIHandler and IOleCommandTarget, and
// navigation events to the sinks advised on the DWebBrowserEvents2 point.
#include <plat/boxes.h>
#include <plat/browser.h>
#include <plat/codepage.h>
#include <plat/com.h>
#include <plat/dragdrop.h>
#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/script.h>
#include <plat/stdctl.h>
#include <plat/thread.h>
#include <plat/tooltip.h>
#include <plat/user.h>
#include <plat/urlmon.h>
#include <plat/webbrowser.h>
#include <plat/webfetch.h>

#include "platform/browser/dom.h"
#include "platform/browser/travel_log.h"
#include "platform/user/thread_calls.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace plat::browser {
namespace {

// The classes of the control's window chain.
constexpr char kEmbeddingClass[] = "Shell Embedding";
constexpr char kViewClass[] = "Shell DocObject View";
constexpr char kServerClass[] = "Internet Explorer_Server";
constexpr UINT kMouseLeave = 0x02A3;  // WM_MOUSELEAVE
std::u16string Trimmed(const std::u16string& t) {
  const size_t a = t.find_first_not_of(u" \t");
  if (a == std::u16string::npos) return std::u16string();
  return t.substr(a, t.find_last_not_of(u" \t") - a + 1);
}

std::u16string LowerText(std::u16string t) {
  for (char16_t& ch : t) {
    if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch + 32);
  }
  return t;
}

// The value text of a feature of a window.open feature text ("width=300,
// toolbar=no,status"): names without case, blanks around the parts ignored,
// a name alone has an empty value; false when the name is absent.
bool FeatureText(const std::u16string& features, const std::u16string& name, std::u16string* value) {
  size_t start = 0;
  while (start <= features.size()) {
    size_t end = features.find(u',', start);
    if (end == std::u16string::npos) end = features.size();
    const std::u16string part = features.substr(start, end - start);
    start = end + 1;
    const size_t eq = part.find(u'=');
    if (LowerText(Trimmed(part.substr(0, eq))) != name) continue;
    *value = eq == std::u16string::npos ? std::u16string() : Trimmed(part.substr(eq + 1));
    return true;
  }
  return false;
}

// A yes-or-no feature: "yes", "1" or the name alone turn it on, anything
// else off; false when the name is absent.
bool FeatureFlag(const std::u16string& features, const std::u16string& name, bool* on) {
  std::u16string text;
  if (!FeatureText(features, name, &text)) return false;
  text = LowerText(text);
  *on = text.empty() || text == u"yes" || text == u"1";
  return true;
}

// A content type this engine shows as a page: text and markup (no type
// at all is taken as markup).
bool ShowableType(const std::string& contentType) {
  const std::string type = MediaType(contentType);
  return type.empty() || type.rfind("text/", 0) == 0 || type.find("html") != std::string::npos ||
         type.find("xml") != std::string::npos;
}

// A number of a window.open feature text ("width=300,left=10px"); false
// when absent or not a number.
bool FeatureValue(const std::u16string& features, const std::u16string& name, LONG* value) {
  std::u16string text;
  if (FeatureText(features, name, &text)) {
    size_t i = 0;
    const bool negative = i < text.size() && text[i] == u'-';
    if (negative) ++i;
    if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return false;
    long long n = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      n = n * 10 + (text[i] - u'0');
      if (n > 0x7FFFFFFF) return false;
    }
    *value = static_cast<LONG>(negative ? -n : n);
    return true;
  }
  return false;
}

// NewWindow3 flags of window.open: asked from a page event's handler, and
// with a feature text (a window rather than a tab).
constexpr DWORD kOpenUserInited = 0x2;
constexpr DWORD kOpenSuggestWindow = 0x40000;

std::u16string FromBstr(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

BSTR ToBstr(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// The text of a Navigate2 URL argument: a BSTR, directly or by reference.
bool UrlOf(const VARIANT* v, std::u16string& out) {
  while (v && v->vt == (VT_BYREF | VT_VARIANT)) v = v->pvarVal;
  if (!v) return false;
  if (v->vt == VT_BSTR) {
    out = FromBstr(v->bstrVal);
    return true;
  }
  if (v->vt == (VT_BYREF | VT_BSTR) && v->pbstrVal) {
    out = FromBstr(*v->pbstrVal);
    return true;
  }
  return false;
}

std::u16string FromTaskText(OLECHAR* text) {
  std::u16string s;
  if (!text) return s;
  for (const OLECHAR* p = text; *p; ++p) s += *p;
  CoTaskMemFree(text);
  return s;
}

class BrowserControl;

// The controls alive on this thread: an opener is used only while it is one
// of them (a window opened on another thread gets no opener).
// Each has a serial, so a new control at a freed one's address is not taken
// for it.
thread_local std::map<const BrowserControl*, unsigned> t_liveControls;
thread_local unsigned t_controlSerial = 0;
// The "Internet Explorer_Server" windows of this thread's controls.
thread_local std::map<HWND, BrowserControl*> t_serverWindows;

// The tip of an element's advisory title: one tooltip per server window,
// with one tool over the window's client area while the mouse is over a
// titled element. A tool put anew for each titled element makes the tip
// wait for the pointer to rest on that element.
struct TitleTip {
  HWND tip = nullptr;
  const void* owner = nullptr;  // the titled element the tool stands for
  std::u16string title;
  bool tool = false;
};
thread_local std::map<HWND, TitleTip> t_titleTips;
constexpr UINT_PTR kTitleToolId = 1;

TOOLINFOA TitleTool(HWND server) {
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  ti.hwnd = server;
  ti.uId = kTitleToolId;
  GetClientRect(server, &ti.rect);
  return ti;
}

// Follows the pointer over the page: the tool stands for the titled element
// under it (none where there is none), and the tooltip sees the message.
void TitleTipMouse(HWND server, UINT message, WPARAM wparam, LPARAM lparam, const std::u16string& title,
                   const void* owner) {
  TitleTip& t = t_titleTips[server];
  MSG m{server, message, wparam, lparam, 0, {}};
  // A leaving mouse is told before its tool goes; other messages after the
  // tool is put, so that they find it.
  if (message == kMouseLeave && t.tip != nullptr) SendMessageA(t.tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
  if (owner != t.owner || title != t.title) {
    if (t.tool && t.tip != nullptr) {
      TOOLINFOA ti = TitleTool(server);
      SendMessageA(t.tip, TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&ti));
    }
    t.tool = false;
    t.owner = owner;
    t.title = title;
    if (!title.empty()) {
      if (t.tip == nullptr && plat::RegisterToolTipClass()) {
        const HWND top = GetAncestor(server, GA_ROOT);
        t.tip = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0,
                                0, 0, top != nullptr ? top : server, nullptr, nullptr, nullptr);
        if (t.tip != nullptr) SendMessageA(t.tip, TTM_SETMAXTIPWIDTH, 0, GetSystemMetrics(SM_CXSCREEN));
      }
      if (t.tip != nullptr) {
        const int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(title.c_str()),
                                          static_cast<int>(title.size()), nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<size_t>(std::max(n, 0)), '\0');
        if (n > 0)
          WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(title.c_str()), static_cast<int>(title.size()),
                              text.data(), n, nullptr, nullptr);
        TOOLINFOA ti = TitleTool(server);
        ti.lpszText = text.data();
        t.tool = SendMessageA(t.tip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&ti)) != 0;
      }
    }
  }
  if (message != kMouseLeave && t.tip != nullptr) SendMessageA(t.tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
}

void TitleTipGone(HWND server) {
  auto it = t_titleTips.find(server);
  if (it == t_titleTips.end()) return;
  if (it->second.tip != nullptr && IsWindow(it->second.tip)) DestroyWindow(it->second.tip);
  t_titleTips.erase(it);
}

// The one connection point: DWebBrowserEvents2. Its references are the control's.
class EventPoint final : public IConnectionPoint {
 public:
  explicit EventPoint(BrowserControl* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = DIID_DWebBrowserEvents2;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    IDispatch* d = nullptr;
    if (FAILED(sink->QueryInterface(DIID_DWebBrowserEvents2, reinterpret_cast<void**>(&d))) || !d) {
      if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))) || !d) return CONNECT_E_CANNOTCONNECT;
    }
    *cookie = sinks_.Add(d);
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override { return sinks_.Remove(cookie); }
  HRESULT EnumConnections(IEnumConnections** connections) override {
    if (connections) *connections = nullptr;
    return E_NOTIMPL;
  }

  // Calls every sink advised now; a sink advised or removed meanwhile is left
  // out or still called once, each holding a reference for the call.
  void Fire(DISPID id, DISPPARAMS* params) {
    for (IDispatch* d : sinks_.Snapshot()) {
      VARIANT r;
      VariantInit(&r);
      d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, params, &r, nullptr, nullptr);
      VariantClear(&r);
      d->Release();
    }
  }
  void Clear() { sinks_.Clear(); }

 private:
  BrowserControl* owner_;
  SinkList sinks_;
};

// The document's site: each request goes to the client site's interface for it.
class SiteAdapter final : public DocumentSite {
 public:
  explicit SiteAdapter(BrowserControl* owner) : owner_(owner) {}
  int ShowMessage(const std::u16string& text, UINT type) override;
  IDispatch* GetExternal() override;
  IDispatch* GetExternalFor(const std::u16string& url) override;
  bool OnScriptError(const ScriptError& error) override;
  void OnDocumentCreated(const std::u16string& url) override;
  void OnWindowClose() override;
  void OnWindowSet(DISPID event, LONG value) override;
  void OnFocus() override;
  void OnPrint() override;
  void OnContextMenu(DWORD kind, POINT screen, IDispatch* element) override;
  IDispatch* OnOpenWindow(const std::u16string& url, const std::u16string& name, const std::u16string& features,
                          bool userInput) override;
  void OnNavigate(const std::u16string& url) override;
  bool OnNamedNavigate(const std::u16string& url, const std::u16string& name) override;
  void OnTravel(LONG steps) override;
  LONG HistoryLength() override;
  bool OnFrameNavigate(IDispatch* frame, const std::u16string& url) override;
  void OnFrameEvent(DISPID event, IDispatch* frame, const std::u16string& url) override;
  bool OnFrameNavigateError(IDispatch* frame, const std::u16string& url, LONG status) override;
  bool AskCredentials(const std::u16string& url, std::string* user, std::string* password) override;
  std::u16string UserAgent() override;
  std::u16string HostStyleSheet() override;
  IServiceProvider* CallerContext() override;
  HWND BindingWindow() override;
  void OnRepaint() override;

 private:
  BrowserControl* owner_;
};

class BrowserControl final : public IWebBrowser2,
                             public IOleObject,
                             public IOleInPlaceObject,
                             public IOleInPlaceActiveObject,
                             public IPersistStreamInit,
                             public IConnectionPointContainer,
                             public IProvideClassInfo2,
                             public IServiceProvider,
                             public IOleCommandTarget,
                             public IViewObject {
 public:
  BrowserControl() : points_(this), adapter_(this), doc_(&adapter_), log_(new TravelLog()) {
    log_->SetTraveller(&BrowserControl::TravelThunk, this);
    t_liveControls[this] = ++t_controlSerial;
  }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IWebBrowser2)
      *out = static_cast<IWebBrowser2*>(this);
    else if (riid == IID_IOleObject) *out = static_cast<IOleObject*>(this);
    else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceObject) *out = static_cast<IOleInPlaceObject*>(this);
    else if (riid == IID_IPersist || riid == IID_IPersistStreamInit) *out = static_cast<IPersistStreamInit*>(this);
    else if (riid == IID_IConnectionPointContainer) *out = static_cast<IConnectionPointContainer*>(this);
    else if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) *out = static_cast<IProvideClassInfo2*>(this);
    else if (riid == IID_IServiceProvider) *out = static_cast<IServiceProvider*>(this);
    else if (riid == IID_IOleCommandTarget) *out = static_cast<IOleCommandTarget*>(this);
    else if (riid == IID_IViewObject) *out = static_cast<IViewObject*>(this);
    else if (riid == IID_IOleInPlaceActiveObject) *out = static_cast<IOleInPlaceActiveObject*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

  // IDispatch: the control offers no late-bound members.
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; ids && i < count; ++i) ids[i] = -1;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

  // IWebBrowser2
  // Back and forward load the neighbouring travel-log entry; without one
  // they fail and nothing loads.
  HRESULT GoBack() override { return Travel(-1); }
  HRESULT GoForward() override { return Travel(1); }
  // Loads the page again; the travel log keeps its entries.
  HRESULT Refresh2(VARIANT*) override {
    const std::u16string url = doc_.Url();
    if (url.empty()) return S_OK;
    Fire0(DISPID_DOWNLOADBEGIN);
    return Navigate(url, nullptr, true);
  }
  // Ends the fetch of a page on the way and those of the shown page's parts.
  HRESULT Stop() override {
    ++generation_;  // a posted load that has not started is dropped
    pending_ = false;
    CancelWebLoad();
    doc_.StopFetches();
    return S_OK;
  }
  HRESULT get_Application(IDispatch** application) override {
    if (!application) return E_POINTER;
    *application = static_cast<IWebBrowser2*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT get_Document(IDispatch** document) override {
    if (!document) return E_POINTER;
    *document = nullptr;
    IDispatchEx* d = nullptr;
    if (FAILED(doc_.GetDocument(&d)) || !d) return S_FALSE;
    *document = d;
    return S_OK;
  }
  HRESULT get_LocationName(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = ToBstr(doc_.Url());
    return S_OK;
  }
  HRESULT get_LocationURL(BSTR* url) override {
    if (!url) return E_POINTER;
    // While a frame's document asks for window.external, the site sees the
    // frame's address, as it sees a page's address when the page asks.
    *url = ToBstr(askingUrl_ ? *askingUrl_ : doc_.Url());
    return S_OK;
  }
  HRESULT get_Busy(VARIANT_BOOL* busy) override {
    if (!busy) return E_POINTER;
    *busy = pending_ || loading_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_ReadyState(READYSTATE* state) override {
    if (!state) return E_POINTER;
    const std::u16string r = doc_.ReadyState();
    *state = r == u"complete"      ? READYSTATE_COMPLETE
             : r == u"interactive" ? READYSTATE_INTERACTIVE
             : r == u"loading"     ? READYSTATE_LOADING
                                   : READYSTATE_UNINITIALIZED;
    return S_OK;
  }
  HRESULT Navigate2(VARIANT* url, VARIANT*, VARIANT* frame, VARIANT* postData, VARIANT* headers) override {
    std::u16string target;
    if (!UrlOf(url, target)) return E_INVALIDARG;
    if (!BeforeNavigate(target, frame, postData, headers)) return S_OK;
    return Navigate(target);
  }
  HRESULT ExecWB(OLECMDID command, OLECMDEXECOPT option, VARIANT* in, VARIANT* out) override {
    return Exec(nullptr, static_cast<DWORD>(command), static_cast<DWORD>(option), in, out);
  }
  HRESULT get_RegisterAsBrowser(VARIANT_BOOL* registered) override {
    if (!registered) return E_POINTER;
    *registered = asBrowser_;
    return S_OK;
  }
  HRESULT put_RegisterAsBrowser(VARIANT_BOOL registered) override {
    asBrowser_ = registered ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_RegisterAsDropTarget(VARIANT_BOOL* registered) override {
    if (!registered) return E_POINTER;
    *registered = asDropTarget_;
    return S_OK;
  }
  HRESULT put_RegisterAsDropTarget(VARIANT_BOOL registered) override {
    asDropTarget_ = registered ? VARIANT_TRUE : VARIANT_FALSE;
    UpdateDropTarget();
    return S_OK;
  }
  HRESULT put_ToolBar(int shown) override { return FireFlag(DISPID_ONTOOLBAR, shown != 0); }
  HRESULT put_MenuBar(VARIANT_BOOL shown) override { return FireFlag(DISPID_ONMENUBAR, shown != VARIANT_FALSE); }
  HRESULT put_StatusBar(VARIANT_BOOL shown) override { return FireFlag(DISPID_ONSTATUSBAR, shown != VARIANT_FALSE); }
  HRESULT put_AddressBar(VARIANT_BOOL shown) override {
    return FireFlag(DISPID_ONADDRESSBAR, shown != VARIANT_FALSE);
  }
  HRESULT put_Resizable(VARIANT_BOOL resizable) override {
    return FireFlag(DISPID_WINDOWSETRESIZABLE, resizable != VARIANT_FALSE);
  }
  HRESULT put_Visible(VARIANT_BOOL visible) override { return FireFlag(DISPID_ONVISIBLE, visible != VARIANT_FALSE); }
  // An event with one VT_BOOL argument.
  HRESULT FireFlag(DISPID event, bool on) {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BOOL;
    arg.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    DISPPARAMS dp{&arg, nullptr, 1, 0};
    Fire(event, &dp);
    return S_OK;
  }
  // While the control is a drop target and has its windows, the drop target
  // the host hands out (IDocHostUIHandler::GetDropTarget) is registered on
  // the "Internet Explorer_Server" window; the control has none of its own.
  void UpdateDropTarget() {
    if (dropWindow_ != nullptr) {
      RevokeDragDrop(dropWindow_);
      dropWindow_ = nullptr;
    }
    if (asDropTarget_ != VARIANT_TRUE || server_ == nullptr || !IsWindow(server_) || !site_) return;
    IDocHostUIHandler* ui = Ask<IDocHostUIHandler>(IID_IDocHostUIHandler);
    if (ui == nullptr) return;
    IDropTarget* target = nullptr;
    if (ui->GetDropTarget(nullptr, &target) == S_OK && target != nullptr) {
      if (RegisterDragDrop(server_, target) == S_OK) dropWindow_ = server_;
      target->Release();
    }
    ui->Release();
  }

  // IOleObject
  HRESULT SetClientSite(IOleClientSite* site) override {
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
    if (!site_) return S_OK;
    // The host's display settings and option keys, kept for the pages to come.
    if (IDocHostUIHandler* ui = Ask<IDocHostUIHandler>(IID_IDocHostUIHandler)) {
      DOCHOSTUIINFO info;
      std::memset(&info, 0, sizeof info);
      info.cbSize = sizeof info;
      if (SUCCEEDED(ui->GetHostInfo(&info))) {
        hostFlags_ = info.dwFlags;
        // DOCHOSTUIFLAG_SCROLL_NO keeps the page's scroll bar away.
        doc_.SetPageScrollBar((hostFlags_ & 0x8u) == 0);
        hostCss_ = FromTaskText(info.pchHostCss);
        hostNamespaces_ = FromTaskText(info.pchHostNS);
      }
      ui->Release();
    }
    if (IDocHostUIHandler2* ui2 = Ask<IDocHostUIHandler2>(IID_IDocHostUIHandler2)) {
      LPOLESTR key = nullptr;
      if (SUCCEEDED(ui2->GetOverrideKeyPath(&key, 0))) overrideKey_ = FromTaskText(key);
      ui2->Release();
    }
    return S_OK;
  }
  HRESULT GetClientSite(IOleClientSite** site) override {
    if (!site) return E_POINTER;
    *site = site_;
    if (site_) site_->AddRef();
    return S_OK;
  }
  HRESULT Close(DWORD) override {
    if (dropWindow_ != nullptr) RevokeDragDrop(dropWindow_);
    dropWindow_ = nullptr;
    ++generation_;
    pending_ = false;
    CancelWebLoad();
    if (firing_ > 0) {
      // Called from inside the page's own script or an event of this control:
      // the page unloads once that call has returned.
      AddRef();
      if (!plat::user::PostToThread(GetCurrentThreadId(), [this] {
            doc_.Unload();
            Release();
          }))
        Release();
      return S_OK;
    }
    doc_.Unload();
    return S_OK;
  }
  // The verb records the host window (protocols ask for it as their
  // binding window) and, once, makes the control's window chain in it:
  // "Shell Embedding" > "Shell DocObject View" > "Internet Explorer_Server",
  // placed at the given rectangle. The windows draw nothing (headless) and
  // go with their parent.
  HRESULT DoVerb(LONG, MSG*, IOleClientSite*, LONG, HWND parent, const RECT* position) override {
    if (parent == nullptr) return S_OK;
    hostWindow_ = parent;
    if (position != nullptr) position_ = *position;
    if (embedding_ != nullptr && IsWindow(embedding_)) return S_OK;
    const DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    const int width = position_.right - position_.left;
    const int height = position_.bottom - position_.top;
    embedding_ = CreateWindowExA(0, kEmbeddingClass, "", style, position_.left, position_.top, width, height, parent,
                                 nullptr, nullptr, nullptr);
    view_ = embedding_ != nullptr ? CreateWindowExA(0, kViewClass, "", style, 0, 0, width, height, embedding_, nullptr,
                                                    nullptr, nullptr)
                                  : nullptr;
    server_ = view_ != nullptr ? CreateWindowExA(0, kServerClass, "", style, 0, 0, width, height, view_, nullptr,
                                                 nullptr, nullptr)
                               : nullptr;
    if (server_ != nullptr) t_serverWindows[server_] = this;
    UpdateDropTarget();
    // A window chain that could not be made (the parent gone, say) is an
    // activation that failed.
    return server_ != nullptr ? S_OK : E_FAIL;
  }
  HWND HostWindow() const { return hostWindow_; }
  // The server window paints the page again at its next WM_PAINT.
  void Repaint() {
    if (server_ != nullptr && IsWindow(server_)) InvalidateRect(server_, nullptr, FALSE);
  }

  // IOleInPlaceObject: the control's window is its "Shell Embedding" window.
  HRESULT GetWindow(HWND* hwnd) override {
    if (!hwnd) return E_POINTER;
    *hwnd = embedding_ != nullptr && IsWindow(embedding_) ? embedding_ : nullptr;
    return *hwnd != nullptr ? S_OK : E_FAIL;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceActiveObject: the page's keyboard shortcuts. F5 loads the
  // page again; Ctrl with plus or minus (keypad or main keys) zooms in or
  // out by a tenth of the normal size; Ctrl+P is a print request and Ctrl+F
  // a find request.
  HRESULT TranslateAccelerator(MSG* msg) override {
    if (msg == nullptr || msg->message != WM_KEYDOWN) return S_FALSE;
    const bool control = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
    const WPARAM key = msg->wParam;
    if (key == VK_F5 && !control) {
      Refresh2(nullptr);
      return S_OK;
    }
    if (!control) return S_FALSE;
    if (key == VK_ADD || key == VK_OEM_PLUS || key == VK_SUBTRACT || key == VK_OEM_MINUS) {
      const LONG step = key == VK_ADD || key == VK_OEM_PLUS ? 10 : -10;
      zoom_ = std::clamp(zoom_ + step, kZoomMin, kZoomMax);
      doc_.SetView(-1, -1, zoom_);
      return S_OK;
    }
    if (key == 'P') {
      PrintRequest();
      return S_OK;
    }
    if (key == 'F') {
      FindRequest();
      return S_OK;
    }
    return S_FALSE;
  }
  HRESULT OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  HRESULT EnableModeless(BOOL) override { return S_OK; }
  HRESULT InPlaceDeactivate() override { return S_OK; }
  HRESULT UIDeactivate() override { return S_OK; }
  // Moves the window chain: the embedding window to the position, the
  // windows inside it to its whole client area.
  HRESULT SetObjectRects(const RECT* position, const RECT*) override {
    if (!position) return E_POINTER;
    position_ = *position;
    doc_.SetView(position_.right - position_.left, position_.bottom - position_.top, zoom_);
    if (embedding_ == nullptr || !IsWindow(embedding_)) return S_OK;
    const int width = position_.right - position_.left;
    const int height = position_.bottom - position_.top;
    constexpr UINT kMove = SWP_NOZORDER | SWP_NOACTIVATE;
    SetWindowPos(embedding_, nullptr, position_.left, position_.top, width, height, kMove);
    if (view_ != nullptr && IsWindow(view_)) SetWindowPos(view_, nullptr, 0, 0, width, height, kMove);
    if (server_ != nullptr && IsWindow(server_)) SetWindowPos(server_, nullptr, 0, 0, width, height, kMove);
    return S_OK;
  }
  HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }

  // IPersistStreamInit
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_WebBrowser;
    return S_OK;
  }
  HRESULT InitNew() override { return S_OK; }

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
    if (points) *points = nullptr;
    return E_NOTIMPL;
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (iid != DIID_DWebBrowserEvents2) return CONNECT_E_NOCONNECTION;
    *point = &points_;
    AddRef();
    return S_OK;
  }

  // IProvideClassInfo2
  HRESULT GetClassInfo(ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetGUID(DWORD kind, GUID* guid) override {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
      *guid = GUID_NULL;
      return E_INVALIDARG;
    }
    *guid = DIID_DWebBrowserEvents2;
    return S_OK;
  }

  // IViewObject: the page as the server window shows it, its top left at
  // the bounds' top left, within the bounds.
  HRESULT Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, const RECTL* bounds, const RECTL*,
               BOOL (*)(ULONG_PTR), ULONG_PTR) override {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!dc || !bounds) return E_INVALIDARG;
    doc_.Paint(dc, POINT{bounds->left, bounds->top}, RECT{bounds->left, bounds->top, bounds->right, bounds->bottom});
    return S_OK;
  }
  HRESULT GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, void** colors) override {
    if (colors) *colors = nullptr;
    return E_NOTIMPL;
  }
  HRESULT Freeze(DWORD, LONG, void*, DWORD*) override { return E_NOTIMPL; }
  HRESULT Unfreeze(DWORD) override { return E_NOTIMPL; }
  HRESULT SetAdvise(DWORD, DWORD, IUnknown*) override { return E_NOTIMPL; }
  HRESULT GetAdvise(DWORD*, DWORD*, IUnknown**) override { return E_NOTIMPL; }

  // IServiceProvider: the travel log.
  HRESULT QueryService(REFGUID service, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (service != IID_ITravelLogStg) return E_NOINTERFACE;
    return log_->QueryInterface(riid, out);
  }

  // ---- for the site adapter ----
  template <class I>
  I* Ask(REFIID iid) {
    I* p = nullptr;
    if (!site_ || FAILED(site_->QueryInterface(iid, reinterpret_cast<void**>(&p)))) return nullptr;
    return p;
  }
  Document& doc() { return doc_; }
  // history.back, forward and go(n) of the page.
  HRESULT TravelBy(int steps) { return Travel(steps); }
  LONG HistoryLength() {
    DWORD count = 0;
    if (FAILED(log_->GetCount(TLEF_RELATIVE_BACK | TLEF_RELATIVE_FORE | TLEF_RELATIVE_INCLUDE_CURRENT, &count)))
      return 0;
    return static_cast<LONG>(count);
  }
  HRESULT NavigateTo(const std::u16string& url) {
    if (!BeforeNavigate(url, nullptr, nullptr, nullptr)) return S_OK;
    return Navigate(url);
  }
  // The new document of a load exists: the travel log takes it, then
  // NavigateComplete2 and the back (2) and forward (1) command states. A
  // reload fires none of them.
  void OnDocumentCreated(const std::u16string& url) {
    SetOpenerOf(doc_);
    if (reloading_) return;
    if (!(travelling_ && log_->MakeCurrent(travelling_))) log_->Visited(url, u"");
    FireUrlEvent(DISPID_NAVIGATECOMPLETE2, url);
    FireCommandState(2, BackOrForward(-1));
    FireCommandState(1, BackOrForward(1));
    // The lock shows whether the page came over a checked secure channel
    // (an https page loads only with a trusted certificate); its key
    // strength is not known here. Told when it changes.
    const LONG icon = url.size() >= 6 && LowerText(url.substr(0, 6)) == u"https:" ? kSecureLockUnknownBits
                                                                                    : kSecureLockUnsecure;
    if (icon != secureIcon_) {
      secureIcon_ = icon;
      FireWindowSet(DISPID_SETSECURELOCKICON, icon);
    }
  }
  bool BackOrForward(int offset) {
    TravelEntry* e = log_->Relative(offset);
    if (e) e->Release();
    return e != nullptr;
  }
  // BeforeNavigate2(pDisp, URL, Flags, TargetFrameName, PostData, Headers,
  // Cancel), inside the call that asks for the navigation: false when a
  // sink cancelled it.
  // BeforeNavigate2 of this browser, or with `source` of a frame's (which
  // downloads nothing of the control's).
  bool BeforeNavigate(const std::u16string& url, VARIANT* frame, VARIANT* postData, VARIANT* headers,
                      IDispatch* source = nullptr) {
    VARIANT urlValue, flags, frameValue, postValue, headersValue;
    for (VARIANT* v : {&urlValue, &flags, &frameValue, &postValue, &headersValue}) VariantInit(v);
    urlValue.vt = VT_BSTR;
    urlValue.bstrVal = ToBstr(url);
    flags.vt = VT_I4;
    flags.lVal = 0;
    auto copy = [](VARIANT* to, VARIANT* from) {
      while (from && from->vt == (VT_BYREF | VT_VARIANT)) from = from->pvarVal;
      if (from && from->vt != VT_ERROR) VariantCopy(to, from);
    };
    copy(&frameValue, frame);
    copy(&postValue, postData);
    copy(&headersValue, headers);
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT args[7];
    for (VARIANT& a : args) VariantInit(&a);
    args[0].vt = VT_BYREF | VT_BOOL;
    args[0].pboolVal = &cancel;
    VARIANT* byRef[] = {&headersValue, &postValue, &frameValue, &flags, &urlValue};
    for (int i = 0; i < 5; ++i) {
      args[i + 1].vt = VT_BYREF | VT_VARIANT;
      args[i + 1].pvarVal = byRef[i];
    }
    args[6].vt = VT_DISPATCH;
    args[6].pdispVal = source ? source : static_cast<IWebBrowser2*>(this);
    DISPPARAMS dp{args, nullptr, 7, 0};
    Fire(DISPID_BEFORENAVIGATE2, &dp);
    for (VARIANT* v : {&urlValue, &flags, &frameValue, &postValue, &headersValue}) VariantClear(v);
    if (cancel != VARIANT_FALSE) return false;
    if (source) return true;
    // Another fragment of the page downloads nothing.
    if (!IsFragmentOfCurrent(url)) Fire0(DISPID_DOWNLOADBEGIN);
    return true;
  }
  // The address is the loaded page's own with a fragment.
  bool IsFragmentOfCurrent(const std::u16string& url) {
    const size_t hash = url.find(u'#');
    if (hash == std::u16string::npos || doc_.ReadyState() != u"complete") return false;
    const std::u16string current = doc_.Url();
    return current.substr(0, current.find(u'#')) == url.substr(0, hash);
  }
  // A fragment navigation: the page stays; the travel log takes the
  // address, then NavigateComplete2, the command states and DocumentComplete.
  void MoveToFragment(const std::u16string& url, TravelEntry* entry) {
    if (!doc_.MoveToFragment(url)) return;
    if (!(entry && log_->MakeCurrent(entry))) log_->Visited(url, Title());
    FireUrlEvent(DISPID_NAVIGATECOMPLETE2, url);
    FireCommandState(2, BackOrForward(-1));
    FireCommandState(1, BackOrForward(1));
    FireUrlEvent(DISPID_DOCUMENTCOMPLETE, url);
  }
  void Fire0(DISPID id) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Fire(id, &none);
  }
  // CommandStateChange(Command, Enable).
  void FireCommandState(LONG command, bool enable) {
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BOOL;
    args[0].boolVal = enable ? VARIANT_TRUE : VARIANT_FALSE;
    args[1].vt = VT_I4;
    args[1].lVal = command;
    DISPPARAMS dp{args, nullptr, 2, 0};
    Fire(DISPID_COMMANDSTATECHANGE, &dp);
  }
  // ProgressChange(Progress, ProgressMax).
  void FireProgress(LONG progress, LONG most) {
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_I4;
    args[0].lVal = most;
    args[1].vt = VT_I4;
    args[1].lVal = progress;
    DISPPARAMS dp{args, nullptr, 2, 0};
    Fire(DISPID_PROGRESSCHANGE, &dp);
  }
  // TitleChange(Text).
  void FireTitle(const std::u16string& title) {
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = ToBstr(title);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BYREF | VT_VARIANT;
    arg.pvarVal = &text;
    DISPPARAMS dp{&arg, nullptr, 1, 0};
    Fire(DISPID_TITLECHANGE, &dp);
    VariantClear(&text);
  }

  // Events: a callback into the host or the page may close or release this
  // control; the counter defers the unload and the reference keeps it alive.
  // DocumentComplete of each frame document, inner ones first, naming the
  // frame's own browser object.
  void FireFrameCompletes() {
    std::vector<Document::FrameInfo> frames = doc_.Frames();
    for (auto& f : frames) {
      FireUrlEvent(DISPID_DOCUMENTCOMPLETE, f.url, f.browser);
      f.browser->Release();
    }
  }
  void FireUrlEvent(DISPID id, const std::u16string& url, IDispatch* source = nullptr) {
    VARIANT urlValue;
    VariantInit(&urlValue);
    urlValue.vt = VT_BSTR;
    urlValue.bstrVal = ToBstr(url);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BYREF | VT_VARIANT;  // URL
    args[0].pvarVal = &urlValue;
    args[1].vt = VT_DISPATCH;  // pDisp: this browser, or a frame's
    args[1].pdispVal = source ? source : static_cast<IWebBrowser2*>(this);
    DISPPARAMS dp{args, nullptr, 2, 0};
    Fire(id, &dp);
    VariantClear(&urlValue);
  }
  // An event of (a false flag, Cancel): answers the sinks' Cancel.
  bool FireFlagAndCancel(DISPID id) {
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BYREF | VT_BOOL;
    args[0].pboolVal = &cancel;
    args[1].vt = VT_BOOL;
    args[1].boolVal = VARIANT_FALSE;
    DISPPARAMS dp{args, nullptr, 2, 0};
    Fire(id, &dp);
    return cancel != VARIANT_FALSE;
  }
  // WindowClosing(IsChildWindow, Cancel): answers the sinks' Cancel.
  bool FireWindowClosing() { return FireFlagAndCancel(DISPID_WINDOWCLOSING); }
  // The page asks for the focus: the site's IProtectFocus decides (no
  // such service: allowed); the control's innermost window takes it.
  void TakeFocus() {
    BOOL allow = TRUE;
    if (IServiceProvider* services = Ask<IServiceProvider>(IID_IServiceProvider)) {
      IProtectFocus* protect = nullptr;
      if (SUCCEEDED(services->QueryService(IID_IProtectFocus, IID_IProtectFocus, reinterpret_cast<void**>(&protect))) &&
          protect) {
        if (FAILED(protect->AllowFocusChange(&allow))) allow = FALSE;
        protect->Release();
      }
      services->Release();
    }
    HWND target = server_ != nullptr && IsWindow(server_) ? server_ : nullptr;
    if (allow && target != nullptr) SetFocus(target);
  }
  // window.open: the site's INewWindowManager decides first (a refusal
  // fires nothing), then NewWindow3(ppDisp, Cancel, dwFlags, bstrUrlContext,
  // bstrUrl). A sink that lets it go on and hands back a browser gets the
  // address loaded there; the answer is that browser's script window.
  // A browser registered as one (RegisterAsBrowser) whose window has the
  // name navigates to the URL, as a navigation of its own: its window
  // (one reference, or null when it was cancelled) through *window. False
  // when no such browser lives on this thread.
  static bool NavigateNamed(const std::u16string& url, const std::u16string& name, IDispatch** window) {
    *window = nullptr;
    if (name.empty() || name[0] == u'_') return false;
    BrowserControl* found = nullptr;
    for (const auto& [control, serial] : t_liveControls) {
      (void)serial;
      if (control->asBrowser_ != VARIANT_TRUE) continue;
      IDispatchEx* own = nullptr;
      if (FAILED(const_cast<BrowserControl*>(control)->doc_.GetWindow(&own)) || !own) continue;
      const bool named = WindowNameOf(own) == name;
      own->Release();
      if (named) {
        found = const_cast<BrowserControl*>(control);
        break;
      }
    }
    if (!found) return false;
    found->AddRef();
    if (found->BeforeNavigate(url, nullptr, nullptr, nullptr)) {
      found->Navigate(url);
      IDispatchEx* own = nullptr;
      if (SUCCEEDED(found->doc_.GetWindow(&own)) && own) *window = own;
    }
    static_cast<IWebBrowser2*>(found)->Release();
    return true;
  }
  IDispatch* OpenWindow(const std::u16string& url, const std::u16string& name, const std::u16string& features,
                        bool userInput) {
    // A window of that name takes the page; only without one is a new
    // window asked for.
    if (IDispatch* named = nullptr; NavigateNamed(url, name, &named)) return named;
    const DWORD flags = (userInput ? kOpenUserInited : 0u) | (features.empty() ? 0u : kOpenSuggestWindow);
    if (IServiceProvider* services = Ask<IServiceProvider>(IID_IServiceProvider)) {
      INewWindowManager* manager = nullptr;
      HRESULT verdict = S_OK;
      if (SUCCEEDED(services->QueryService(IID_INewWindowManager, IID_INewWindowManager,
                                           reinterpret_cast<void**>(&manager))) &&
          manager) {
        verdict = manager->EvaluateNewWindow(url.c_str(), name.c_str(), doc_.Url().c_str(), features.c_str(), FALSE,
                                             flags, userInput ? kOpenUserInited : 0u);
        manager->Release();
      }
      services->Release();
      if (FAILED(verdict)) return nullptr;
    }
    IDispatch* placed = nullptr;
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT args[5];
    for (VARIANT& a : args) VariantInit(&a);
    args[4].vt = VT_BYREF | VT_DISPATCH;
    args[4].ppdispVal = &placed;
    args[3].vt = VT_BYREF | VT_BOOL;
    args[3].pboolVal = &cancel;
    args[2].vt = VT_I4;
    args[2].lVal = static_cast<LONG>(flags);
    args[1].vt = VT_BSTR;
    args[1].bstrVal = ToBstr(doc_.Url());
    args[0].vt = VT_BSTR;
    args[0].bstrVal = ToBstr(url);
    DISPPARAMS dp{args, nullptr, 5, 0};
    Fire(DISPID_NEWWINDOW3, &dp);
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    if (cancel != VARIANT_FALSE || placed == nullptr) {
      if (placed) placed->Release();
      return nullptr;
    }
    IWebBrowser2* other = nullptr;
    const HRESULT asked = placed->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&other));
    placed->Release();
    if (FAILED(asked) || other == nullptr) return nullptr;
    VARIANT target, none;
    VariantInit(&target);
    VariantInit(&none);
    target.vt = VT_BSTR;
    target.bstrVal = ToBstr(url);
    // Each page of the window opened here sees this page's window as its opener.
    auto* opened = dynamic_cast<BrowserControl*>(other);
    if (opened) {
      opened->opener_ = this;
      opened->openerSerial_ = t_liveControls[this];
    }
    other->Navigate2(&target, &none, &none, &none, &none);
    VariantClear(&target);
    if (opened) opened->SetOpenerOf(opened->doc_);
    // A browser of this engine tells its own sinks where the page wants
    // the window: WindowSetLeft, Top, Width and Height from the features,
    // then, when both width and height were named, the page's area it asks
    // for (ClientToHostWindow).
    if (auto* control = dynamic_cast<BrowserControl*>(other)) {
      const DISPID events[] = {DISPID_WINDOWSETLEFT, DISPID_WINDOWSETTOP, DISPID_WINDOWSETWIDTH,
                               DISPID_WINDOWSETHEIGHT};
      const char16_t* names[] = {u"left", u"top", u"width", u"height"};
      LONG size[2] = {0, 0};
      int named = 0;
      for (int i = 0; i < 4; ++i) {
        LONG value = 0;
        if (!FeatureValue(features, names[i], &value)) continue;
        control->FireWindowSet(events[i], value);
        if (i >= 2) {
          size[i - 2] = value;
          ++named;
        }
      }
      if (named == 2) control->FireClientToHostWindow(size[0], size[1]);
    }
    // The bars and sizing the features name, then the window shows.
    bool on = false;
    if (FeatureFlag(features, u"toolbar", &on)) other->put_ToolBar(on ? 1 : 0);
    const VARIANT_BOOL kFlag[2] = {VARIANT_FALSE, VARIANT_TRUE};
    if (FeatureFlag(features, u"menubar", &on)) other->put_MenuBar(kFlag[on]);
    if (FeatureFlag(features, u"status", &on)) other->put_StatusBar(kFlag[on]);
    if (FeatureFlag(features, u"location", &on)) other->put_AddressBar(kFlag[on]);
    if (FeatureFlag(features, u"resizable", &on)) other->put_Resizable(kFlag[on]);
    other->put_Visible(VARIANT_TRUE);
    IDispatch* window = nullptr;
    IDispatch* document = nullptr;
    if (SUCCEEDED(other->get_Document(&document)) && document) {
      IDispatchEx* ex = nullptr;
      if (SUCCEEDED(document->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) && ex) {
        BSTR member = SysAllocString(u"parentWindow");
        DISPID id = 0;
        VARIANT v;
        VariantInit(&v);
        DISPPARAMS none0{nullptr, nullptr, 0, 0};
        if (ex->GetDispID(member, fdexNameCaseSensitive, &id) == S_OK &&
            SUCCEEDED(ex->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none0, &v, nullptr, nullptr)) &&
            v.vt == VT_DISPATCH && v.pdispVal) {
          window = v.pdispVal;
          window->AddRef();
        }
        VariantClear(&v);
        SysFreeString(member);
        ex->Release();
      }
      document->Release();
    }
    other->Release();
    return window;
  }
  // window.opener of the document: the current window of the control that
  // opened this one, while that control lives on this thread.
  void SetOpenerOf(Document& doc) {
    const auto live = t_liveControls.find(opener_);
    if (opener_ == nullptr || live == t_liveControls.end() || live->second != openerSerial_) return;
    IDispatchEx* from = nullptr;
    IDispatchEx* window = nullptr;
    if (SUCCEEDED(opener_->doc_.GetWindow(&from)) && from && SUCCEEDED(doc.GetWindow(&window)) && window) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_DISPATCH;
      v.pdispVal = from;
      SetWindowValue(window, u"opener", &v);
    }
    if (window) window->Release();
    if (from) from->Release();
  }
  // ClientToHostWindow(CX, CY) by reference: the host may change them;
  // this engine sizes no window of its own, so the answer is not read.
  void FireClientToHostWindow(LONG width, LONG height) {
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BYREF | VT_I4;
    args[0].plVal = &height;
    args[1].vt = VT_BYREF | VT_I4;
    args[1].plVal = &width;
    DISPPARAMS dp{args, nullptr, 2, 0};
    Fire(DISPID_CLIENTTOHOSTWINDOW, &dp);
  }
  // StatusTextChange(Text) when the text changes.
  void ShowStatus(const std::u16string& text) {
    if (text == statusText_) return;
    statusText_ = text;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = ToBstr(text);
    DISPPARAMS dp{&arg, nullptr, 1, 0};
    Fire(DISPID_STATUSTEXTCHANGE, &dp);
    VariantClear(&arg);
  }
  // FileDownload(ActiveDocument, Cancel) for a file that is no document.
  void FireFileDownload() { FireFlagAndCancel(DISPID_FILEDOWNLOAD); }
  // WindowSetLeft, Top, Width or Height with its value.
  void FireWindowSet(DISPID event, LONG value) {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = value;
    DISPPARAMS dp{&arg, nullptr, 1, 0};
    Fire(event, &dp);
  }
  // NavigateError(pDisp, URL, Frame, StatusCode, Cancel): true when a sink
  // cancelled the error page.
  bool FireNavigateError(const std::u16string& url, LONG status, IDispatch* source = nullptr) {
    VARIANT urlValue, frame, code;
    VariantInit(&urlValue);
    VariantInit(&frame);
    VariantInit(&code);
    urlValue.vt = VT_BSTR;
    urlValue.bstrVal = ToBstr(url);
    frame.vt = VT_BSTR;
    frame.bstrVal = SysAllocString(u"");
    code.vt = VT_I4;
    code.lVal = status;
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT args[5];
    for (VARIANT& a : args) VariantInit(&a);
    args[0].vt = VT_BYREF | VT_BOOL;
    args[0].pboolVal = &cancel;
    args[1].vt = VT_BYREF | VT_VARIANT;
    args[1].pvarVal = &code;
    args[2].vt = VT_BYREF | VT_VARIANT;
    args[2].pvarVal = &frame;
    args[3].vt = VT_BYREF | VT_VARIANT;
    args[3].pvarVal = &urlValue;
    args[4].vt = VT_DISPATCH;
    args[4].pdispVal = source ? source : static_cast<IWebBrowser2*>(this);
    DISPPARAMS dp{args, nullptr, 5, 0};
    Fire(DISPID_NAVIGATEERROR, &dp);
    VariantClear(&urlValue);
    VariantClear(&frame);
    return cancel != VARIANT_FALSE;
  }
  void Fire(DISPID id, DISPPARAMS* dp) {
    AddRef();
    ++firing_;
    points_.Fire(id, dp);
    --firing_;
    Release();
  }
  // Runs a call into the page (script) with unloads deferred until it returns.
  // IOleCommandTarget: the unload question (37), the optical zoom (63),
  // printing (6) and find (32).
  HRESULT QueryStatus(const GUID* group, ULONG count, OLECMD* commands, OLECMDTEXT*) override {
    if (group) return OLECMDERR_E_UNKNOWNGROUP;
    if (!commands) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
      const ULONG id = commands[i].cmdID;
      commands[i].cmdf = id == OLECMDID_ONUNLOAD || id == OLECMDID_OPTICAL_ZOOM || id == OLECMDID_PRINT ||
                                 id == OLECMDID_FIND
                             ? kCommandUsable
                             : 0;
    }
    return S_OK;
  }
  HRESULT Exec(const GUID* group, DWORD command, DWORD, VARIANT* in, VARIANT* out) override {
    if (group) return OLECMDERR_E_UNKNOWNGROUP;
    if (command == OLECMDID_ONUNLOAD) {
      // The page may ask, through the site's message box, to stay.
      std::u16string question;
      bool leave = true;
      if (doc_.BeforeUnload(&question))
        leave = adapter_.ShowMessage(question, MB_OKCANCEL | MB_ICONEXCLAMATION) == IDOK;
      if (out) {
        VariantClear(out);
        out->vt = VT_BOOL;
        out->boolVal = leave ? VARIANT_TRUE : VARIANT_FALSE;
      }
      return S_OK;
    }
    if (command == OLECMDID_OPTICAL_ZOOM) {
      if (in && in->vt != VT_EMPTY) {
        const VARIANT* v = in;
        while (v && v->vt == (VT_BYREF | VT_VARIANT)) v = v->pvarVal;
        if (!v || v->vt != VT_I4 || v->lVal < kZoomMin || v->lVal > kZoomMax) return E_INVALIDARG;
        zoom_ = v->lVal;
        doc_.SetView(-1, -1, zoom_);
      }
      if (out) {
        VariantClear(out);
        out->vt = VT_I4;
        out->lVal = zoom_;
      }
      return S_OK;
    }
    // Printing goes to the default printer without a dialog; print
    // preview and page setup have no window here.
    if (command == OLECMDID_PRINT) {
      // A painter that closes the page while it prints closes it afterwards.
      AddRef();
      ++firing_;
      const HRESULT hr = doc_.Print();
      --firing_;
      Release();
      return hr;
    }
    if (command == OLECMDID_FIND) {
      FindRequest();
      return S_OK;
    }
    return OLECMDERR_E_NOTSUPPORTED;
  }

  const std::u16string* askingUrl_ = nullptr;  // a frame document asking for window.external

  template <class F>
  auto Guarded(F&& f) {
    ++firing_;
    struct Done {
      int& n;
      ~Done() { --n; }
    } done{firing_};
    return f();
  }

  // A print request of the page (window.print, Ctrl+P): the client site's
  // command target may take it; when it answers a failure, such as
  // OLECMDERR_E_NOTSUPPORTED, or has no command target, the browser prints
  // the page to the default printer. A print that fails is logged; the page
  // goes on either way.
  void PrintRequest() {
    HRESULT hr = OLECMDERR_E_NOTSUPPORTED;
    if (IOleCommandTarget* target = Ask<IOleCommandTarget>(IID_IOleCommandTarget)) {
      hr = Guarded([&] {
        return target->Exec(&CGID_DocHostCommandHandler, OLECMDID_PRINT, OLECMDEXECOPT_DONTPROMPTUSER, nullptr,
                            nullptr);
      });
      target->Release();
    }
    if (SUCCEEDED(hr)) return;
    hr = Exec(nullptr, OLECMDID_PRINT, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, nullptr);
    if (hr != S_OK) {
      char line[96];
      std::snprintf(line, sizeof line, "*** Print: the document was not printed (%08X)", static_cast<unsigned>(hr));
      plat::script::LogLine(line);
    }
  }

  // A find request of the user (Ctrl+F, the find command): the client
  // site's command target shows what it finds with; the engine has no find
  // window of its own.
  void FindRequest() {
    if (IOleCommandTarget* target = Ask<IOleCommandTarget>(IID_IOleCommandTarget)) {
      (void)Guarded([&] {
        return target->Exec(&CGID_DocHostCommandHandler, OLECMDID_SHOWFIND, OLECMDEXECOPT_DODEFAULT, nullptr,
                            nullptr);
      });
      target->Release();
    }
  }

  // The host information's style sheet, for the pages to come.
  const std::u16string& HostCss() const { return hostCss_; }

 private:
  ~BrowserControl() {
    t_liveControls.erase(this);
    const auto server = t_serverWindows.find(server_);
    if (server != t_serverWindows.end() && server->second == this) t_serverWindows.erase(server);
    if (dropWindow_ != nullptr) RevokeDragDrop(dropWindow_);
    CancelWebLoad();
    log_->SetTraveller(nullptr, nullptr);
    log_->Release();
    points_.Clear();
    doc_.Unload();
    if (site_) site_->Release();
  }

  // The load runs on a later message turn, so a page that navigates its own
  // control (or a sink that does) is never unloaded under its running script.
  // A load for a travel-log entry makes that entry current instead of
  // adding one; a reload adds none.
  HRESULT Navigate(const std::u16string& url, TravelEntry* entry = nullptr, bool reload = false) {
    const unsigned gen = ++generation_;
    pending_ = true;
    CancelWebLoad();
    AddRef();
    if (entry) entry->AddRef();
    const bool fragment = !reload && IsFragmentOfCurrent(url);
    auto run = [this, gen, url, entry, reload, fragment] {
      if (gen == generation_) {
        if (fragment) {
          pending_ = false;
          MoveToFragment(url, entry);
        } else {
          Load(url, entry, reload);
        }
      }
      if (entry) entry->Release();
      Release();
    };
    if (!plat::user::PostToThread(GetCurrentThreadId(), run)) run();
    return S_OK;
  }
  static HRESULT TravelThunk(void* self, TravelEntry* entry) {
    auto* control = static_cast<BrowserControl*>(self);
    if (!control->BeforeNavigate(TravelLog::UrlOf(entry), nullptr, nullptr, nullptr)) return S_OK;
    return control->Navigate(TravelLog::UrlOf(entry), entry);
  }
  HRESULT Travel(int offset) {
    TravelEntry* entry = log_->Relative(offset);
    if (!entry) return E_FAIL;
    if (!BeforeNavigate(TravelLog::UrlOf(entry), nullptr, nullptr, nullptr)) {
      entry->Release();
      return S_OK;
    }
    const HRESULT hr = Navigate(TravelLog::UrlOf(entry), entry);
    entry->Release();
    return hr;
  }
  // The page's title (document.title), empty when it has none.
  std::u16string Title() {
    IDispatchEx* d = nullptr;
    if (FAILED(doc_.GetDocument(&d)) || !d) return {};
    std::u16string title;
    BSTR name = SysAllocString(u"title");
    DISPID id = 0;
    if (d->GetDispID(name, fdexNameCaseSensitive, &id) == S_OK) {
      VARIANT v;
      VariantInit(&v);
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      if (SUCCEEDED(d->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr)) && v.vt == VT_BSTR)
        title = FromBstr(v.bstrVal);
      VariantClear(&v);
    }
    SysFreeString(name);
    d->Release();
    return title;
  }
  void Load(const std::u16string& url, TravelEntry* entry, bool reload) {
    pending_ = false;
    if (IsWebAddress(url)) {
      if (!reload) FireProgress(0, kProgressMax);
      StartWebLoad(url, entry, reload);
      return;
    }
    loading_ = true;
    if (!reload) FireProgress(0, kProgressMax);
    ++firing_;
    travelling_ = entry;
    reloading_ = reload;
    const LoadResult r = doc_.Navigate(url);
    travelling_ = nullptr;
    reloading_ = false;
    --firing_;
    loading_ = false;
    if (r != LoadResult::kOk) {
      // HTTP-style status of the failure: 404 for a missing file, else an
      // unknown protocol (INET_E_UNKNOWN_PROTOCOL).
      FireNavigateError(url, r == LoadResult::kNotFound ? 404 : static_cast<LONG>(0x800C000Du));
      Fire0(DISPID_DOWNLOADCOMPLETE);
      return;
    }
    LoadedWhenParsed(reload);
  }
  // Loaded once the page's parse is over: now, or when a script it waits
  // for has come (the page is still loading meanwhile).
  void LoadedWhenParsed(bool reload) {
    loading_ = true;
    const unsigned generation = generation_;
    doc_.WhenParsed([this, generation, reload] {
      if (generation != generation_) return;
      loading_ = false;
      AddRef();  // events may release this control
      Loaded(reload);
      Release();
    });
  }
  // The tail of a load that gave a page: title, download and document
  // complete, progress done.
  void Loaded(bool reload) {
    const std::u16string title = Title();
    log_->SetCurrentTitle(title);
    if (reload) {
      Fire0(DISPID_DOWNLOADCOMPLETE);
      return;
    }
    if (!title.empty()) FireTitle(title);
    Fire0(DISPID_DOWNLOADCOMPLETE);
    FireFrameCompletes();
    FireUrlEvent(DISPID_DOCUMENTCOMPLETE, doc_.Url());
    FireProgress(-1, kProgressMax);
  }

  // ---- web pages ----
  // A web page is fetched on a worker thread with the parts its markup
  // names; the page shown stays, live, until the answer arrives on this
  // control's thread. A newer navigation, Stop, Close or the control's end
  // cancels the fetch (the worker's transfer ends within a second) and drops
  // its answer.
  void CancelWebLoad() {
    if (!web_) return;
    web_->Cancel();
    web_.reset();
    loading_ = false;
  }
  void StartWebLoad(const std::u16string& url, TravelEntry* entry, bool reload) {
    CancelWebLoad();
    loading_ = true;
    plat::inet::WebRequest request =
        WebPartRequest(url, IsWebAddress(doc_.Url()) ? doc_.Url() : std::u16string(), adapter_.UserAgent());
    // A page may take as long as it keeps coming; a server that sends
    // nothing for the part time-out ends it with INET_E_CONNECTION_TIMEOUT.
    request.timeoutSeconds = 0;
    request.stallSeconds = kWebPartTimeoutSeconds;
    if (entry) entry->AddRef();
    std::shared_ptr<TravelEntry> held(entry, [](TravelEntry* e) {
      if (e) e->Release();
    });
    const unsigned generation = generation_;
    web_ = WebJob::Start(
        std::move(request), true,
        [this](const std::u16string&, std::string* user, std::string* password) {
          return AskCredentials(user, password);
        },
        [this, generation, url, held, reload](WebJob::Result& got) {
          WebArrived(generation, url, held.get(), reload, got);
        });
  }

 public:
  // The site's IAuthenticate service answers for a server that asks for
  // credentials; false when it has none or gives no user name.
  bool AskCredentials(std::string* user, std::string* password) {
    IServiceProvider* services = Ask<IServiceProvider>(IID_IServiceProvider);
    if (!services) return false;
    IAuthenticate* auth = nullptr;
    if (FAILED(services->QueryService(IID_IAuthenticate, IID_IAuthenticate, reinterpret_cast<void**>(&auth))))
      auth = nullptr;
    services->Release();
    if (!auth) return false;
    HWND window = nullptr;
    LPWSTR name = nullptr, secret = nullptr;
    const HRESULT hr = Guarded([&] { return auth->Authenticate(&window, &name, &secret); });
    auth->Release();
    const bool ok = SUCCEEDED(hr) && name != nullptr && *name != 0;
    auto take = [](LPWSTR text, std::string* out) {
      if (!text) return;
      std::u16string wide(text);
      if (out) *out = Utf8(wide);
      std::fill(wide.begin(), wide.end(), u'\0');
      std::fill(text, text + std::char_traits<char16_t>::length(text), u'\0');
      CoTaskMemFree(text);
    };
    take(name, ok ? user : nullptr);
    take(secret, ok ? password : nullptr);
    return ok;
  }

 private:
  void WebArrived(unsigned generation, const std::u16string& url, TravelEntry* entry, bool reload,
                  const WebJob::Result& got) {
    web_.reset();
    loading_ = false;
    if (generation != generation_) return;
    AddRef();  // events may release this control
    struct Keep {
      BrowserControl* c;
      ~Keep() { c->Release(); }
    } keep{this};
    const plat::inet::WebResponse& r = got.response;
    if (r.error != 0) {
      if (r.tooLarge)
        std::fprintf(stderr, "document engine: %s is larger than %zu bytes\n",
                     Utf8(url.substr(0, url.find_first_of(u"?#"))).c_str(), kMaxWebDocumentBytes);
      if (!FireNavigateError(url, WebFailureStatus(r)) && generation == generation_) doc_.LoadFailed();
      Fire0(DISPID_DOWNLOADCOMPLETE);
      return;
    }
    // An HTTP error: the server's page shows unless a sink cancels.
    if (r.status >= 400 && FireNavigateError(url, r.status)) {
      Fire0(DISPID_DOWNLOADCOMPLETE);
      return;
    }
    if (generation != generation_) return;
    // A file to save rather than a page to show: the sinks hear of it
    // (FileDownload) and the page on show stays. This engine keeps no
    // downloaded files of its own; a host that lets the download go on
    // fetches it through its own means.
    if (r.attachment || !ShowableType(r.contentType)) {
      FireFileDownload();
      Fire0(DISPID_DOWNLOADCOMPLETE);
      return;
    }
    loading_ = true;
    ++firing_;
    travelling_ = entry;
    reloading_ = reload;
    doc_.LoadWebBytes(r.body, WebAddressOf(r, url), r.contentType.empty() ? "text/html" : r.contentType, got.parts);
    travelling_ = nullptr;
    reloading_ = false;
    --firing_;
    loading_ = false;
    LoadedWhenParsed(reload);
  }


  std::atomic<ULONG> refs_{1};
  EventPoint points_;
  SiteAdapter adapter_;
  Document doc_;
  IOleClientSite* site_ = nullptr;
  DWORD hostFlags_ = 0;
  std::u16string hostCss_, hostNamespaces_, overrideKey_;
  RECT position_{};
  HWND hostWindow_ = nullptr;
  HWND embedding_ = nullptr;
  HWND view_ = nullptr;
  HWND server_ = nullptr;
  VARIANT_BOOL asBrowser_ = VARIANT_FALSE;
  // Optical zoom in percent, within the range the command accepts.
  static constexpr LONG kZoomMin = 10;
  static constexpr LONG kZoomMax = 1000;
  static constexpr DWORD kCommandUsable = 0x3;  // supported and enabled
  LONG zoom_ = 100;
  // SetSecureLockIcon values: no lock, and a secure page of unknown key size.
  static constexpr LONG kSecureLockUnsecure = 0;
  static constexpr LONG kSecureLockUnknownBits = 2;
  LONG secureIcon_ = kSecureLockUnsecure;
  std::u16string statusText_;  // the last StatusTextChange text
  VARIANT_BOOL asDropTarget_ = VARIANT_TRUE;
  HWND dropWindow_ = nullptr;  // the window our drop target is registered on
  unsigned generation_ = 0;
  int firing_ = 0;
  bool pending_ = false;
  bool loading_ = false;
  std::shared_ptr<WebJob> web_;  // the web page being fetched
  TravelLog* log_;  // one reference
  TravelEntry* travelling_ = nullptr;  // the entry the running load shows again
  bool reloading_ = false;
  BrowserControl* opener_ = nullptr;  // the control whose page opened this one
  unsigned openerSerial_ = 0;
  static constexpr LONG kProgressMax = 10000;
};

HRESULT EventPoint::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
  *out = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}
ULONG EventPoint::AddRef() { return static_cast<IWebBrowser2*>(owner_)->AddRef(); }
ULONG EventPoint::Release() { return static_cast<IWebBrowser2*>(owner_)->Release(); }
HRESULT EventPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  *container = owner_;
  owner_->AddRef();
  return S_OK;
}

int SiteAdapter::ShowMessage(const std::u16string& text, UINT type) {
  IDocHostShowUI* ui = owner_->Ask<IDocHostShowUI>(IID_IDocHostShowUI);
  if (!ui) return 1;  // no host answer: OK (IDOK)
  BSTR t = ToBstr(text);
  BSTR caption = SysAllocString(u"");
  LRESULT result = 1;
  const HRESULT hr = owner_->Guarded([&] { return ui->ShowMessage(nullptr, t, caption, type, nullptr, 0, &result); });
  ui->Release();
  SysFreeString(t);
  SysFreeString(caption);
  return hr == S_OK ? static_cast<int>(result) : 1;
}

IDispatch* SiteAdapter::GetExternal() {
  IDocHostUIHandler* ui = owner_->Ask<IDocHostUIHandler>(IID_IDocHostUIHandler);
  if (!ui) return nullptr;
  IDispatch* external = nullptr;
  if (FAILED(owner_->Guarded([&] { return ui->GetExternal(&external); }))) external = nullptr;
  ui->Release();
  return external;
}

IDispatch* SiteAdapter::GetExternalFor(const std::u16string& url) {
  const std::u16string* before = owner_->askingUrl_;
  owner_->askingUrl_ = &url;
  IDispatch* external = GetExternal();
  owner_->askingUrl_ = before;
  return external;
}

HWND SiteAdapter::BindingWindow() { return owner_->HostWindow(); }

IServiceProvider* SiteAdapter::CallerContext() {
  return owner_->Ask<IServiceProvider>(IID_IServiceProvider);
}

bool SiteAdapter::OnScriptError(const ScriptError&) {
  IOleCommandTarget* target = owner_->Ask<IOleCommandTarget>(IID_IOleCommandTarget);
  if (!target) return true;
  // The site reads the error from the document's window.event; its VT_BOOL
  // answer false stops the page's script.
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  IDispatchEx* d = nullptr;
  if (SUCCEEDED(owner_->doc().GetDocument(&d)) && d) {
    in.vt = VT_DISPATCH;
    in.pdispVal = d;
  }
  const HRESULT hr =
      owner_->Guarded([&] { return target->Exec(&CGID_DocHostCommandHandler, IDM_SHOWSCRIPTERROR, 0, &in, &out); });
  target->Release();
  const bool stop = SUCCEEDED(hr) && out.vt == VT_BOOL && out.boolVal == VARIANT_FALSE;
  VariantClear(&in);
  VariantClear(&out);
  return !stop;
}

void SiteAdapter::OnDocumentCreated(const std::u16string& url) { owner_->OnDocumentCreated(url); }

void SiteAdapter::OnWindowClose() { owner_->FireWindowClosing(); }
void SiteAdapter::OnWindowSet(DISPID event, LONG value) { owner_->FireWindowSet(event, value); }
void SiteAdapter::OnFocus() { owner_->TakeFocus(); }
void SiteAdapter::OnPrint() { owner_->PrintRequest(); }

void SiteAdapter::OnContextMenu(DWORD kind, POINT screen, IDispatch* element) {
  // The host's answer decides whether a menu shows; the engine has none of
  // its own to show when the host declines.
  IDocHostUIHandler* ui = owner_->Ask<IDocHostUIHandler>(IID_IDocHostUIHandler);
  if (!ui) return;
  (void)owner_->Guarded([&] { return ui->ShowContextMenu(kind, &screen, element, element); });
  ui->Release();
}
IDispatch* SiteAdapter::OnOpenWindow(const std::u16string& url, const std::u16string& name,
                                     const std::u16string& features, bool userInput) {
  return owner_->OpenWindow(url, name, features, userInput);
}

void SiteAdapter::OnNavigate(const std::u16string& url) { owner_->NavigateTo(url); }
void SiteAdapter::OnTravel(LONG steps) { (void)owner_->TravelBy(static_cast<int>(steps)); }
LONG SiteAdapter::HistoryLength() { return owner_->HistoryLength(); }

bool SiteAdapter::OnNamedNavigate(const std::u16string& url, const std::u16string& name) {
  IDispatch* window = nullptr;
  if (!BrowserControl::NavigateNamed(url, name, &window)) return false;
  if (window) window->Release();
  return true;
}

bool SiteAdapter::OnFrameNavigate(IDispatch* frame, const std::u16string& url) {
  return owner_->BeforeNavigate(url, nullptr, nullptr, nullptr, frame);
}

void SiteAdapter::OnFrameEvent(DISPID event, IDispatch* frame, const std::u16string& url) {
  owner_->FireUrlEvent(event, url, frame);
}

bool SiteAdapter::AskCredentials(const std::u16string&, std::string* user, std::string* password) {
  return owner_->AskCredentials(user, password);
}

bool SiteAdapter::OnFrameNavigateError(IDispatch* frame, const std::u16string& url, LONG status) {
  return owner_->FireNavigateError(url, status, frame);
}

std::u16string SiteAdapter::HostStyleSheet() { return owner_->HostCss(); }

void SiteAdapter::OnRepaint() { owner_->Repaint(); }

std::u16string SiteAdapter::UserAgent() {
  // The site's ambient user agent, read through its IDispatch.
  IDispatch* ambient = owner_->Ask<IDispatch>(IID_IDispatch);
  if (!ambient) return {};
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT v;
  VariantInit(&v);
  std::u16string ua;
  if (SUCCEEDED(owner_->Guarded([&] {
        return ambient->Invoke(DISPID_AMBIENT_USERAGENT, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr,
                               nullptr);
      })) &&
      v.vt == VT_BSTR)
    ua = FromBstr(v.bstrVal);
  VariantClear(&v);
  ambient->Release();
  return ua;
}

HRESULT CreateBrowser(IUnknown* outer, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* b = new BrowserControl;
  const HRESULT hr = b->QueryInterface(riid, out);
  static_cast<IWebBrowser2*>(b)->Release();
  return hr;
}

// Other threads drive the control through this proxy (global interface
// table); every call runs on the control's thread.
#define QORHS_IWEBBROWSER2_PROXY_METHODS(M, L)                                                         \
  QORHS_IDISPATCH_PROXY_METHODS(M, L)                                                                  \
  M(GoBack, (), ())                                                                                    \
  M(GoForward, (), ())                                                                                 \
  M(Refresh2, (VARIANT * level), (level))                                                              \
  M(Stop, (), ())                                                                                      \
  M(get_Application, (IDispatch * *application), (application))                                       \
  M(get_Document, (IDispatch * *document), (document))                                                 \
  M(get_LocationName, (BSTR * name), (name))                                                           \
  M(get_LocationURL, (BSTR * url), (url))                                                              \
  M(get_Busy, (VARIANT_BOOL * busy), (busy))                                                           \
  M(get_ReadyState, (READYSTATE * state), (state))                                                     \
  M(Navigate2, (VARIANT * url, VARIANT * flags, VARIANT * target, VARIANT * postData, VARIANT * headers), \
    (url, flags, target, postData, headers))                                                           \
  M(ExecWB, (OLECMDID command, OLECMDEXECOPT option, VARIANT * in, VARIANT * out),                     \
    (command, option, in, ::plat::apartment::Out(out)))                                                \
  M(get_RegisterAsBrowser, (VARIANT_BOOL * registered), (registered))                                  \
  M(put_RegisterAsBrowser, (VARIANT_BOOL registered), (registered))                                    \
  M(get_RegisterAsDropTarget, (VARIANT_BOOL * registered), (registered))                               \
  M(put_RegisterAsDropTarget, (VARIANT_BOOL registered), (registered))                                  \
  M(put_ToolBar, (int shown), (shown))                                                                 \
  M(put_MenuBar, (VARIANT_BOOL shown), (shown))                                                        \
  M(put_StatusBar, (VARIANT_BOOL shown), (shown))                                                      \
  M(put_AddressBar, (VARIANT_BOOL shown), (shown))                                                     \
  M(put_Resizable, (VARIANT_BOOL resizable), (resizable))                                              \
  M(put_Visible, (VARIANT_BOOL visible), (visible))
QORHS_INTERFACE_PROXY(WebBrowserProxy, IWebBrowser2, QORHS_IWEBBROWSER2_PROXY_METHODS);

}  // namespace

// The server window takes the page's mouse and keyboard input.
LRESULT ServerWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_GETDLGCODE:
      // The page keeps every key: Tab, Enter and Escape move and act within
      // it, never between the native controls of its window.
      return DLGC_WANTALLKEYS | DLGC_WANTARROWS | DLGC_WANTTAB | DLGC_WANTCHARS;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR: {
      const auto it = t_serverWindows.find(hwnd);
      if (it == t_serverWindows.end()) break;
      BrowserControl* control = it->second;
      control->AddRef();
      control->doc().KeyInput(message, wparam, lparam);
      control->Release();
      return 0;
    }
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case kMouseLeave:
    case WM_MOUSEWHEEL: {
      const auto it = t_serverWindows.find(hwnd);
      if (it == t_serverWindows.end()) break;
      POINT client{static_cast<SHORT>(lparam & 0xFFFF), static_cast<SHORT>((lparam >> 16) & 0xFFFF)};
      POINT screen = client;
      // The wheel's point is on the screen; the others' in the client area.
      if (message == WM_MOUSEWHEEL)
        ScreenToClient(hwnd, &client);
      else
        ClientToScreen(hwnd, &screen);
      BrowserControl* control = it->second;
      // A press in the page gives its window the keyboard.
      if ((message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN) && GetFocus() != hwnd) SetFocus(hwnd);
      control->AddRef();
      control->doc().MouseInput(message, client.x, client.y, screen.x, screen.y, wparam);
      if (message != WM_MOUSEWHEEL && t_serverWindows.count(hwnd) != 0) {
        const void* owner = nullptr;
        const std::u16string title =
            message == kMouseLeave ? std::u16string() : control->doc().TitleAt(client.x, client.y, &owner);
        TitleTipMouse(hwnd, message, wparam, lparam, title, owner);
      }
      // The status text names the link under the pointer, empty elsewhere.
      if (message == WM_MOUSEMOVE || message == kMouseLeave)
        control->ShowStatus(message == kMouseLeave ? std::u16string() : control->doc().LinkAt(client.x, client.y));
      control->Release();
      return 0;
    }
    case WM_SETCURSOR: {
      // The parent may answer first; then the page's cursor over its own
      // client area, the arrow where the page asks for none.
      const auto it = t_serverWindows.find(hwnd);
      if (it == t_serverWindows.end() || reinterpret_cast<HWND>(wparam) != hwnd || LOWORD(lparam) != HTCLIENT) break;
      if (HWND parent = GetParent(hwnd); parent != nullptr && SendMessageA(parent, message, wparam, lparam) != 0)
        return TRUE;
      POINT at{0, 0};
      GetCursorPos(&at);
      ScreenToClient(hwnd, &at);
      BrowserControl* control = it->second;
      control->AddRef();
      unsigned id = control->doc().CursorAt(at.x, at.y);
      control->Release();
      if (id == 0) id = 32512;  // IDC_ARROW
      if (HCURSOR shown = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(uintptr_t{id}))) {
        SetCursor(shown);
        return TRUE;
      }
      break;
    }
    case WM_PAINT: {
      const auto it = t_serverWindows.find(hwnd);
      if (it == t_serverWindows.end()) break;
      PAINTSTRUCT ps{};
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc) {
        BrowserControl* control = it->second;
        control->AddRef();
        // The page's own background covers what it paints; the rest is white.
        FillRect(dc, &ps.rcPaint, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        control->doc().Paint(dc, POINT{0, 0}, ps.rcPaint);
        control->Release();
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT: {
      // The page into the given DC, the client area's top left at its origin.
      const auto it = t_serverWindows.find(hwnd);
      HDC dc = reinterpret_cast<HDC>(wparam);
      if (it == t_serverWindows.end() || dc == nullptr) break;
      RECT client{};
      GetClientRect(hwnd, &client);
      BrowserControl* control = it->second;
      control->AddRef();
      FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      control->doc().Paint(dc, POINT{0, 0}, client);
      control->Release();
      return 0;
    }
    case WM_NCDESTROY:
      t_serverWindows.erase(hwnd);
      TitleTipGone(hwnd);
      break;
    default: break;
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

void RegisterBrowserClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    plat::com::RegisterClass(CLSID_WebBrowser, "WebBrowser", &CreateBrowser, plat::com::Threading::Apartment);
    // Window surfaces start with the first graphics object: the server
    // windows' first WM_PAINT must already find them.
    DeleteObject(CreateSolidBrush(0));
    for (const char* name : {kEmbeddingClass, kViewClass, kServerClass}) {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = std::strcmp(name, kServerClass) == 0 ? &ServerWindowProc : &DefWindowProcA;
      if (std::strcmp(name, kServerClass) == 0) wc.style = CS_DBLCLKS;
      wc.lpszClassName = name;
      RegisterClassExA(&wc);
    }
    plat::apartment::RegisterInterfaceProxy(IID_IWebBrowser2,
                                            &plat::apartment::MakeInterfaceProxy<WebBrowserProxy>);
  });
}

}  // namespace plat::browser
