// The browser control driven the way a container drives it: created from the
// class registry, sited with a client site, navigated through IWebBrowser2,
// its events taken on the DWebBrowserEvents2 connection point.
#include <plat/browser.h>
#include <plat/com.h>
#include <plat/thread.h>
#include <plat/heap.h>
#include <plat/script.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/user.h>
#include <plat/urlmon.h>
#include <plat/webbrowser.h>

#include <gtest/gtest.h>

#include "browser/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using browser_test::ObjectProperty;

// Converts by count, so a zero inside the text is kept. A unit of 0x80 or above becomes '?', which
// keeps the log plain ASCII with one character for each UTF-16 unit.
std::string Narrow(const OLECHAR* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  return out;
}
// A null BSTR stands for the empty string in COM, so it gives an empty text; the length comes from
// the BSTR itself and not from a terminator.
std::string Narrow(BSTR b) { return b ? Narrow(b, SysStringLen(b)) : std::string(); }
std::string NarrowZ(const OLECHAR* s) {
  size_t n = 0;
  while (s && s[n]) ++n;
  return Narrow(s, n);
}

// Text handed out through a COM out parameter belongs to the caller, who frees it with
// CoTaskMemFree, so it must come from the task allocator. The loop runs to i == n in order to copy
// the terminating zero as well.
OLECHAR* TaskText(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  auto* p = static_cast<OLECHAR*>(CoTaskMemAlloc((n + 1) * sizeof(OLECHAR)));
  for (size_t i = 0; i <= n; ++i) p[i] = s[i];
  return p;
}

// A property of a dispatch object read the way a site reads it.
std::string Property(IDispatch* d, const char16_t* name) {
  if (!d) return "<none>";
  DISPID id = 0;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  if (FAILED(d->GetIDsOfNames(IID_NULL, &n, 1, 0, &id))) return "<unknown>";
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  if (FAILED(d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr))) return "<failed>";
  std::string out;
  if (r.vt == VT_DISPATCH) {
    out = r.pdispVal ? "<object>" : "null";
  } else {
    // The conversion goes into a second VARIANT, so the original value and the text are each
    // cleared once. If the value does not convert to text, the answer stays empty.
    VARIANT t;
    VariantInit(&t);
    if (SUCCEEDED(VariantChangeType(&t, &r, 0, VT_BSTR))) out = Narrow(t.bstrVal);
    VariantClear(&t);
  }
  VariantClear(&r);
  return out;
}

// A container's client site: records what the control asks of it.
class TestSite final : public IOleClientSite,
                       public IDocHostUIHandler2,
                       public IDocHostShowUI,
                       public IOleCommandTarget,
                       public IDispatchEx,
                       public IServiceProvider,
                       public IAuthenticate {
 public:
  // The log is borrowed and must outlive the site. The fixture shares one log between the site and
  // the event sink, so the order of entries shows how the control interleaves site calls with
  // events.
  explicit TestSite(std::vector<std::string>* log) : log_(log) {}

  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    // Each interface is answered through its own base, because with multiple inheritance the
    // addresses differ; IUnknown goes through IOleClientSite each time, so identity comparisons
    // hold. IServiceProvider is offered only while credentials are set, which makes a site without
    // them look like one that cannot authenticate.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) *out = static_cast<IOleClientSite*>(this);
    else if (riid == IID_IDocHostUIHandler || riid == IID_IDocHostUIHandler2) *out = static_cast<IDocHostUIHandler2*>(this);
    else if (riid == IID_IDocHostShowUI) *out = static_cast<IDocHostShowUI*>(this);
    else if (riid == IID_IOleCommandTarget) *out = static_cast<IOleCommandTarget*>(this);
    else if (riid == IID_IDispatch || riid == IID_IDispatchEx) *out = static_cast<IDispatchEx*>(this);
    else if (riid == IID_IServiceProvider && !credentials.empty()) *out = static_cast<IServiceProvider*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // The count only goes up and down, nothing is deleted at zero. It starts at 1 for the test's own
  // hold, and TearDown expects 1 again, so a reference the control forgot to give back fails the
  // test.
  ULONG Release() override { return --refs; }  // lives on the test's stack

  // IServiceProvider (while the site has credentials): IAuthenticate only.
  HRESULT QueryService(REFGUID service, REFIID riid, void** out) override {
    *out = nullptr;
    // The service and the interface must both be IAuthenticate; a request for another service is
    // refused even though the site object implements more interfaces.
    if (service != IID_IAuthenticate || riid != IID_IAuthenticate) return E_NOINTERFACE;
    *out = static_cast<IAuthenticate*>(this);
    AddRef();
    return S_OK;
  }
  // IAuthenticate: the site's user name and password ("user:password"),
  // noting the thread that asked.
  HRESULT Authenticate(HWND* window, LPWSTR* user, LPWSTR* password) override {
    *window = nullptr;
    authenticated.push_back(GetCurrentThreadId());
    // Splits at the first colon, so "u:p" gives the user "u" and the password "p", and a password
    // may itself contain colons. The credentials must have a colon. Both halves are task memory
    // that the caller frees.
    const size_t colon = credentials.find(u':');
    *user = TaskText(credentials.substr(0, colon).c_str());
    *password = TaskText(credentials.substr(colon + 1).c_str());
    return S_OK;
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
  // The size the control filled in goes to the log, where the siting test compares it with
  // sizeof(DOCHOSTUIINFO). Both strings pass to the caller as task memory. The form rule sets a
  // colour and a width, so that the style sheet test can override one and inherit the other.
  HRESULT GetHostInfo(DOCHOSTUIINFO* info) override {
    log_->push_back("GetHostInfo size=" + std::to_string(info->cbSize));
    info->dwFlags = 0x0C012094;
    info->pchHostCss = TaskText(u"FORM{ color: red; width: 3px }");
    info->pchHostNS = TaskText(u"QORHS;QOR;");
    return S_OK;
  }
  HRESULT ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*, IOleInPlaceUIWindow*) override {
    return S_OK;
  }
  HRESULT HideUI() override { return S_OK; }
  HRESULT UpdateUI() override { return S_OK; }
  HRESULT EnableModeless(BOOL) override { return E_NOTIMPL; }
  HRESULT OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  HRESULT TranslateAccelerator(MSG*, const GUID*, DWORD) override { return E_NOTIMPL; }
  // Forwards to the other method, so a control that asked either way would log the same
  // "GetOverrideKeyPath" entry and get the same path.
  HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD) override { return GetOverrideKeyPath(key, 0); }
  HRESULT GetDropTarget(IDropTarget*, IDropTarget** replacement) override {
    *replacement = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetExternal(IDispatch** external) override {
    // With a browser set, the entry carries the address that browser reports at the moment of the
    // request. The frame test uses this to tell a request made for the inner page from one made
    // for the outer page.
    if (urlSource) {
      // The address the site sees while it is asked.
      BSTR url = nullptr;
      urlSource->get_LocationURL(&url);
      log_->push_back("GetExternal " + Narrow(url));
      SysFreeString(url);
    } else {
      log_->push_back("GetExternal");
    }
    *external = nullptr;
    // Success with a null object is a valid answer, and the page then sees window.external as
    // null. Otherwise the site hands itself out with a reference added for the caller.
    if (!giveExternal) return S_OK;
    *external = static_cast<IDispatchEx*>(this);
    AddRef();
    return S_OK;
  }
  // A borrowed pointer: the test that sets it must clear it before the fixture releases the
  // browser.
  IWebBrowser2* urlSource = nullptr;  // not counted
  HRESULT TranslateUrl(DWORD, LPOLESTR, LPOLESTR* translated) override {
    *translated = nullptr;
    return S_FALSE;
  }
  HRESULT FilterDataObject(IDataObject*, IDataObject** filtered) override {
    *filtered = nullptr;
    return S_FALSE;
  }
  HRESULT GetOverrideKeyPath(LPOLESTR* key, DWORD) override {
    log_->push_back("GetOverrideKeyPath");
    *key = TaskText(u"SOFTWARE\\Test\\MSHTML\\QOR");
    return S_OK;
  }

  // IDocHostShowUI
  HRESULT ShowMessage(HWND, LPOLESTR text, LPOLESTR, DWORD type, LPOLESTR, DWORD, LRESULT* result) override {
    // The entry joins the text and the message box flags. The tests see 48 for alert (exclamation
    // icon), 33 for confirm (question icon 32 plus OK/Cancel 1) and 49 for the question before
    // unloading (48 plus 1). The answer is a button id: 1 is OK, 2 is Cancel.
    log_->push_back("ShowMessage " + NarrowZ(text) + "/" + std::to_string(type));
    *result = messageAnswer;
    return S_OK;
  }
  HRESULT ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch*) override { return S_OK; }

  // IOleCommandTarget: command 40 reads the error from the document's window.event.
  HRESULT QueryStatus(const GUID*, ULONG, OLECMD*, OLECMDTEXT*) override { return OLECMDERR_E_UNKNOWNGROUP; }
  HRESULT Exec(const GUID* group, DWORD command, DWORD, VARIANT* in, VARIANT* out) override {
    // A missing group is refused just like a foreign one, so the command numbers below are read
    // only within the document host's own group.
    if (!group || *group != CGID_DocHostCommandHandler) return OLECMDERR_E_UNKNOWNGROUP;
    if (command == OLECMDID_PRINT) {
      log_->push_back("Print");
      // The configured code goes back unchanged: a success code, S_FALSE included, means the site
      // has dealt with printing, and a failure code leaves it to the browser.
      return printAnswer;
    }
    if (command != IDM_SHOWSCRIPTERROR) return OLECMDERR_E_NOTSUPPORTED;
    std::string entry = "ScriptError";
    if (in && in->vt == VT_DISPATCH && in->pdispVal) {
      IDispatch* window = ObjectProperty(in->pdispVal, u"parentWindow");
      IDispatch* event = ObjectProperty(window, u"event");
      entry += " line=" + Property(event, u"errorLine") + " message=" + Property(event, u"errorMessage");
      if (event) event->Release();
      if (window) window->Release();
    }
    log_->push_back(entry);
    // The answer is a boolean in the out argument, not the return code: true lets the page's
    // scripts go on after the error, false stops them.
    if (out) {
      out->vt = VT_BOOL;
      out->boolVal = keepScriptRunning ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return S_OK;
  }

  // IDispatchEx: the object pages see as window.external; "ping" records its argument.
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    // The comparison is exact, case included. The number 7 is the site's own choice for this
    // member; Invoke and GetMemberProperties test for the same number, so the three must change
    // together.
    if (NarrowZ(names[0]) != "ping") return DISP_E_UNKNOWNNAME;
    ids[0] = 7;
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT* result, EXCEPINFO*, UINT*) override {
    // The control asks the site for its user agent as an ambient property. With no text set, the
    // request falls through to "member not found", which leaves the control to its own user agent.
    if (id == DISPID_AMBIENT_USERAGENT && !userAgent.empty() && result) {
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocString(userAgent.c_str());
      return S_OK;
    }
    if (id != 7) return DISP_E_MEMBERNOTFOUND;
    VARIANT t;
    VariantInit(&t);
    // Arguments are stored last to first, so the highest index holds the first one. It is
    // converted to text, which is why ping(5) logs "5"; with no argument the VARIANT stays empty
    // and the entry ends after the blank.
    if (dp->cArgs > 0) VariantChangeType(&t, &dp->rgvarg[dp->cArgs - 1], 0, VT_BSTR);
    log_->push_back("external.ping " + Narrow(t.vt == VT_BSTR ? t.bstrVal : nullptr));
    VariantClear(&t);
    // The callback comes last, after the entry is logged and the text freed, since it may close
    // and release the control while the page's script is still inside this call.
    if (onPing) onPing();
    return S_OK;
  }
  HRESULT GetDispID(BSTR name, DWORD, DISPID* id) override {
    LPOLESTR n = name;
    return GetIDsOfNames(IID_NULL, &n, 1, 0, id);
  }
  HRESULT InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                   IServiceProvider*) override {
    return Invoke(id, IID_NULL, 0, flags, dp, result, ei, nullptr);
  }
  HRESULT DeleteMemberByName(BSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT DeleteMemberByDispID(DISPID) override { return E_NOTIMPL; }
  // Describes ping as a plain method, callable but neither readable nor assignable, and answers
  // only the bits the caller asked for in fetch.
  HRESULT GetMemberProperties(DISPID id, DWORD fetch, DWORD* props) override {
    if (id != 7) return DISP_E_MEMBERNOTFOUND;
    *props = fetch & (fdexPropCanCall | fdexPropCannotGet | fdexPropCannotPut);
    return S_OK;
  }
  HRESULT GetMemberName(DISPID, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetNextDispID(DWORD, DISPID, DISPID*) override { return S_FALSE; }
  HRESULT GetNameSpaceParent(IUnknown** parent) override {
    *parent = nullptr;
    return E_NOTIMPL;
  }

  int refs = 1;
  LRESULT messageAnswer = 1;
  bool keepScriptRunning = true;
  HRESULT printAnswer = OLECMDERR_E_NOTSUPPORTED;  // the browser prints
  bool giveExternal = false;
  std::u16string userAgent;
  std::function<void()> onPing;
  std::u16string credentials;           // "user:password" for IAuthenticate; none when empty
  std::vector<DWORD> authenticated;     // the threads that asked for them

 private:
  std::vector<std::string>* log_;
};

// A DWebBrowserEvents2 sink: records each event with its arguments.
class EventSink final : public IDispatch {
 public:
  // The browser is borrowed without a reference. The sink compares it with the sender of an event
  // and asks it for its state, so it must not be used once the test has released the control.
  EventSink(std::vector<std::string>* log, IWebBrowser2* browser) : log_(log), browser_(browser) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != DIID_DWebBrowserEvents2) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override {
    // Events carry a null interface id and are plain method calls; the two checks hold for each
    // event, logged or not.
    EXPECT_EQ(iid, IID_NULL);
    EXPECT_EQ(flags, DISPATCH_METHOD);
    // Arguments arrive in reverse order: rgvarg[cArgs - 1] is the first.
    auto arg = [&](UINT i) -> VARIANT& { return dp->rgvarg[dp->cArgs - 1 - i]; };
    // Addresses arrive as a VARIANT that points to another VARIANT holding the string. An
    // unexpected outer type fails the test, while an inner value that is not a string gives "?" in
    // the log.
    auto url = [&](UINT i) {
      const VARIANT& v = arg(i);
      EXPECT_EQ(v.vt, VT_BYREF | VT_VARIANT);
      return v.pvarVal && v.pvarVal->vt == VT_BSTR ? Narrow(v.pvarVal->bstrVal) : std::string("?");
    };
    // The first argument is the browser object the event is about. It equals this control's own
    // pointer for the top page, logged as " top"; an event for a frame carries a different object
    // and is logged as " ?".
    auto isTop = [&] { return arg(0).vt == VT_DISPATCH && arg(0).pdispVal == static_cast<IDispatch*>(browser_); };
    std::string e;
    switch (id) {
      case DISPID_NAVIGATECOMPLETE2: {
        // The state is read while the event is running, because it changes later. A newly loading
        // top page gives 1 (loading); a fragment change or a frame's navigation gives 4
        // (complete), as the page on show is already finished.
        READYSTATE rs = READYSTATE_UNINITIALIZED;
        browser_->get_ReadyState(&rs);
        e = "NavigateComplete2 " + url(1) + (isTop() ? " top" : " ?") + " state=" + std::to_string(rs);
        break;
      }
      case DISPID_DOCUMENTCOMPLETE: e = "DocumentComplete " + url(1) + (isTop() ? " top" : " ?"); break;
      case DISPID_NAVIGATEERROR: {
        // The status is the fourth argument, again a VARIANT behind a pointer. Another shape is
        // logged as -1, which no test expects, so it would show up as a mismatch.
        const VARIANT& code = arg(3);
        e = "NavigateError " + url(1) + " " +
            std::to_string(code.vt == (VT_BYREF | VT_VARIANT) && code.pvarVal->vt == VT_I4 ? code.pvarVal->lVal : -1);
        break;
      }
      case DISPID_WINDOWCLOSING: {
        EXPECT_EQ(dp->cArgs, 2u);
        EXPECT_EQ(arg(0).vt, VT_BOOL);
        EXPECT_EQ(arg(1).vt, VT_BYREF | VT_BOOL);
        // After the entry is made, the cancel flag is set to true, so the page's window.close()
        // does not close anything; a test that wants the control closed does it in onEvent.
        e = std::string("WindowClosing child=") + (arg(0).boolVal ? "true" : "false");
        *arg(1).pboolVal = VARIANT_TRUE;
        break;
      }
      case DISPID_BEFORENAVIGATE2: {
        EXPECT_EQ(dp->cArgs, 7u);
        // The address, flags, frame, post data and headers come as pointers to VARIANTs, and inner
        // follows them. Of the post data only the element count is logged: an array of 7 bytes
        // gives "post=7", and a missing array or text gives "none".
        auto inner = [&](UINT i) -> const VARIANT& { return *arg(i).pvarVal; };
        const VARIANT& post = inner(4);
        std::string bytes = "none";
        if (post.vt == (VT_ARRAY | VT_UI1) && post.parray) bytes = std::to_string(post.parray->rgsabound[0].cElements);
        e = "BeforeNavigate2 " + url(1) + " flags=" + std::to_string(inner(2).lVal) + " frame=" +
            (inner(3).vt == VT_BSTR ? Narrow(inner(3).bstrVal) : "none") + " post=" + bytes + " headers=" +
            (inner(5).vt == VT_BSTR ? Narrow(inner(5).bstrVal) : "none") + (isTop() ? " top" : " ?");
        EXPECT_EQ(arg(6).vt, VT_BYREF | VT_BOOL);
        // Applies to one navigation and then resets itself, so a test that goes on navigating does
        // not have to clear it. It works whether or not the event is logged.
        if (cancelNext) {
          *arg(6).pboolVal = VARIANT_TRUE;
          cancelNext = false;
        }
        break;
      }
      case DISPID_WINDOWSETLEFT:
      case DISPID_WINDOWSETTOP:
      case DISPID_WINDOWSETWIDTH:
      case DISPID_WINDOWSETHEIGHT:
        EXPECT_EQ(dp->cArgs, 1u);
        e = "WindowSet " + std::to_string(id) + "=" + std::to_string(arg(0).lVal);
        break;
      case DISPID_NEWWINDOW3: {
        EXPECT_EQ(dp->cArgs, 5u);
        EXPECT_EQ(arg(0).vt, VT_BYREF | VT_DISPATCH);
        EXPECT_EQ(arg(1).vt, VT_BYREF | VT_BOOL);
        char flagsText[16];
        // The flags go into the log in hexadecimal, so a value of 0x40000 reads "flags=40000".
        std::snprintf(flagsText, sizeof flagsText, "%lX", static_cast<unsigned long>(arg(2).lVal));
        e = std::string("NewWindow3 flags=") + flagsText + " from=" + Narrow(arg(3).bstrVal) + " url=" +
            Narrow(arg(4).bstrVal);
        // The browser handed back is an out parameter, so the receiver gets a reference of its own
        // and the test keeps the one it has. Without a browser to offer, the cancel flag is set
        // instead and the page's window.open answers null.
        if (placeNew != nullptr) {
          placeNew->AddRef();
          *arg(0).ppdispVal = placeNew;
        } else {
          *arg(1).pboolVal = VARIANT_TRUE;
        }
        break;
      }
      case DISPID_DOWNLOADBEGIN: e = "DownloadBegin"; break;
      case DISPID_DOWNLOADCOMPLETE: e = "DownloadComplete"; break;
      case DISPID_PROGRESSCHANGE: e = "ProgressChange " + std::to_string(arg(0).lVal) + "/" + std::to_string(arg(1).lVal); break;
      case DISPID_COMMANDSTATECHANGE:
        e = "CommandStateChange " + std::to_string(arg(0).lVal) + "=" + (arg(1).boolVal ? "on" : "off");
        break;
      case DISPID_TITLECHANGE: e = "TitleChange " + url(0); break;
      case DISPID_CLIENTTOHOSTWINDOW:
        EXPECT_EQ(dp->cArgs, 2u);
        EXPECT_EQ(arg(0).vt, VT_BYREF | VT_I4);
        EXPECT_EQ(arg(1).vt, VT_BYREF | VT_I4);
        e = "ClientToHostWindow " + std::to_string(*arg(0).plVal) + "x" + std::to_string(*arg(1).plVal);
        break;
      case DISPID_FILEDOWNLOAD:
        EXPECT_EQ(dp->cArgs, 2u);
        EXPECT_EQ(arg(0).vt, VT_BOOL);
        EXPECT_EQ(arg(1).vt, VT_BYREF | VT_BOOL);
        e = std::string("FileDownload active=") + (arg(0).boolVal ? "true" : "false");
        break;
      case DISPID_STATUSTEXTCHANGE:
        EXPECT_EQ(dp->cArgs, 1u);
        EXPECT_EQ(arg(0).vt, VT_BSTR);
        e = "StatusTextChange '" + (arg(0).bstrVal ? Narrow(arg(0).bstrVal) : std::string()) + "'";
        break;
      default: e = "event " + std::to_string(id);
    }
    // Progress and command events only when the test asks for every event.
    if (!all && (id == DISPID_BEFORENAVIGATE2 || id == DISPID_DOWNLOADBEGIN || id == DISPID_DOWNLOADCOMPLETE ||
                 id == DISPID_PROGRESSCHANGE || id == DISPID_COMMANDSTATECHANGE || id == DISPID_TITLECHANGE)) {
      // Filtering comes after the switch, so the argument checks and cancelNext have taken effect
      // even for an event that is left out of the log. onEvent is not called for such an event.
      return S_OK;
    }
    log_->push_back(e);
    // Runs after the entry is in the log, so whatever the handler causes, such as closing the
    // control, is logged behind the event that triggered it.
    if (onEvent) onEvent(id);
    return S_OK;
  }
  int refs = 1;
  std::function<void(DISPID)> onEvent;
  bool all = false;         // log the progress and command events too
  bool cancelNext = false;  // cancel the next BeforeNavigate2
  IDispatch* placeNew = nullptr;  // where a new window opens (null: refused)

 private:
  std::vector<std::string>* log_;
  IWebBrowser2* browser_;
};

// Serves "qor:" pages from a table for the duration of a test.
class QorFiles {
 public:
  // The fetcher holds this object's address and looks pages up in its table, so the object has to
  // stay where it is until its destructor removes the fetcher. Addresses match as whole strings;
  // one that is not in the table answers false, which the control reports as status 404.
  explicit QorFiles(std::map<std::u16string, std::string> files) : files_(std::move(files)) {
    plat::browser::SetSchemeFetcher(u"qor", [this](const std::u16string& url, std::string& bytes, std::string& mime) {
      const auto it = files_.find(url);
      if (it == files_.end()) return false;
      bytes = it->second;
      mime = "text/html";
      return true;
    });
  }
  ~QorFiles() { plat::browser::SetSchemeFetcher(u"qor", nullptr); }

 private:
  std::map<std::u16string, std::string> files_;
};

// Creates the control from its class id, takes its events in sink and records events and site
// calls in one log. The control is not sited by SetUp: a test calls Attach first, then navigates,
// then runs the thread's messages, because loads are posted. Tests may release the control
// themselves if they set the pointers to null.
class BrowserControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    plat::browser::RegisterBrowserClasses();
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue: loads are posted to it
    ASSERT_EQ(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                               reinterpret_cast<void**>(&ole)),
              S_OK);
    // ole and browser are two references to one control, and each is released separately. The sink
    // can be made only now because it needs the browser pointer.
    ASSERT_EQ(ole->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser)), S_OK);
    sink = std::make_unique<EventSink>(&log, browser);
    IConnectionPointContainer* cpc = nullptr;
    ASSERT_EQ(ole->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
    ASSERT_EQ(cpc->FindConnectionPoint(DIID_DWebBrowserEvents2, &point), S_OK);
    cpc->Release();
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);
  }
  void TearDown() override {
    // The order matters: events are disconnected first, so closing logs nothing more, then the
    // control is closed, loses its site and is released. The null checks let a test drop the
    // control itself. The counts are compared after the last messages have run, since those may
    // still hold references.
    if (point) {
      point->Unadvise(cookie);
      point->Release();
    }
    if (ole) {
      ole->Close(OLECLOSE_NOSAVE);
      ole->SetClientSite(nullptr);
      ole->Release();
    }
    if (browser) browser->Release();
    RunUntilIdle();
    EXPECT_EQ(site.refs, 1);
    EXPECT_EQ(sink->refs, 1);
    CoUninitialize();
  }
  void RunUntilIdle() {
    MSG m;
    // The bound stops a control that keeps posting messages to itself from hanging the test; after
    // 100000 messages the loop gives up and the checks that follow decide.
    for (int guard = 0; guard < 100000 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++guard) DispatchMessageA(&m);
  }
  // Runs this thread's messages until `done` holds, for at most 30 seconds.
  bool PumpUntil(const std::function<bool()>& done) {
    // Measured in real time, not on the fixture's virtual clock, because it waits for sockets and
    // worker threads. The short sleep leaves them the processor. After the condition holds, the
    // messages already queued still run, and the condition is asked once more for the answer.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end) {
      RunUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RunUntilIdle();
    return done();
  }
  HRESULT Navigate(const char16_t* url) {
    // The four optional arguments are passed as empty VARIANTs, which count as not given. The
    // address is freed right after the call although the load runs later, so the control has to
    // have taken what it needs by then.
    VARIANT u, empty;
    VariantInit(&u);
    VariantInit(&empty);
    u.vt = VT_BSTR;
    u.bstrVal = SysAllocString(url);
    const HRESULT hr = browser->Navigate2(&u, &empty, &empty, &empty, &empty);
    VariantClear(&u);
    return hr;
  }
  std::string Location() {
    BSTR b = nullptr;
    EXPECT_EQ(browser->get_LocationURL(&b), S_OK);
    std::string s = Narrow(b);
    SysFreeString(b);
    return s;
  }
  std::string DocumentProperty(const char16_t* name) {
    IDispatch* d = nullptr;
    if (browser->get_Document(&d) != S_OK || !d) return "<no document>";
    std::string s = Property(d, name);
    d->Release();
    return s;
  }
  // Runs statements in the page, then answers its global __r as text.
  std::string Exec(const char16_t* code) {
    IDispatch* d = nullptr;
    if (browser->get_Document(&d) != S_OK || !d) return "<no document>";
    IDispatch* window = ObjectProperty(d, u"parentWindow");
    d->Release();
    if (!window) return "<no window>";
    IDispatchEx* ex = nullptr;
    window->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex));
    window->Release();
    if (!ex) return "<no window>";
    // The code runs through the window's execScript, looked up by its exact name. The result is
    // not taken from the call: the code has to store it in the global __r, which is read
    // afterwards. Code that leaves __r alone makes this answer the value of an earlier call, or a
    // marker if there is none.
    BSTR name = SysAllocString(u"execScript");
    DISPID exec = 0;
    std::string answer = "<no execScript>";
    if (ex->GetDispID(name, fdexNameCaseSensitive, &exec) == S_OK) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(code);
      DISPPARAMS p{&v, nullptr, 1, 0};
      ex->InvokeEx(exec, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
      VariantClear(&v);
      answer = Property(ex, u"__r");
    }
    SysFreeString(name);
    ex->Release();
    return answer;
  }
  // Sites the control as a container does.
  void Attach() {
    // The site is set before InitNew, so the control can ask it for host information and the key
    // path; the siting test finds exactly these two entries in the log.
    ASSERT_EQ(ole->SetClientSite(&site), S_OK);
    IPersistStreamInit* persist = nullptr;
    ASSERT_EQ(ole->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist)), S_OK);
    EXPECT_EQ(persist->InitNew(), S_OK);
    persist->Release();
  }

  plat::testing::VirtualClock clock;
  std::vector<std::string> log;
  // Takes the address of log, so log has to stay declared above it: members are built in order of
  // declaration and destroyed in reverse.
  TestSite site{&log};
  IOleObject* ole = nullptr;
  IWebBrowser2* browser = nullptr;
  std::unique_ptr<EventSink> sink;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
};

TEST_F(BrowserControlTest, SitingAsksForHostInfoAndKeyPath) {
  Attach();
  EXPECT_EQ(log, (std::vector<std::string>{"GetHostInfo size=" + std::to_string(sizeof(DOCHOSTUIINFO)),
                                           "GetOverrideKeyPath"}));
  IOleClientSite* got = nullptr;
  EXPECT_EQ(ole->GetClientSite(&got), S_OK);
  EXPECT_EQ(got, static_cast<IOleClientSite*>(&site));
  got->Release();
  IProvideClassInfo2* info = nullptr;
  ASSERT_EQ(ole->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info)), S_OK);
  GUID source{};
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_EQ(source, DIID_DWebBrowserEvents2);
  info->Release();
  // Identity: every face answers the same IUnknown.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  ole->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  browser->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
}

TEST_F(BrowserControlTest, NavigationIsPostedAndFiresCompleteEventsAroundTheLoad) {
  QorFiles files({{u"qor://app/index.htm",
                   "<html><head><title>T</title></head><body onload=\"alert('onload ' + document.readyState)\">"
                   "<script>alert('script ' + document.readyState)</script></body></html>"}});
  Attach();
  log.clear();
  ASSERT_EQ(Navigate(u"qor://app/index.htm"), S_OK);
  VARIANT_BOOL busy = VARIANT_FALSE;
  // Read before any message has run: the control is busy from the moment the request is accepted,
  // although the load itself has not begun.
  browser->get_Busy(&busy);
  EXPECT_EQ(busy, VARIANT_TRUE);
  EXPECT_TRUE(log.empty());  // nothing happens inside Navigate2
  RunUntilIdle();
  // The page's inline script runs after NavigateComplete2 while the document is still loading, and
  // the onload handler runs before DocumentComplete, with the document already complete. The 48 at
  // the end of each message is alert's icon flag.
  EXPECT_EQ(log, (std::vector<std::string>{"NavigateComplete2 qor://app/index.htm top state=1",
                                           "ShowMessage script loading/48", "ShowMessage onload complete/48",
                                           "DocumentComplete qor://app/index.htm top"}));
  EXPECT_EQ(Location(), "qor://app/index.htm");
  EXPECT_EQ(DocumentProperty(u"readyState"), "complete");
  READYSTATE rs = READYSTATE_UNINITIALIZED;
  browser->get_ReadyState(&rs);
  EXPECT_EQ(rs, READYSTATE_COMPLETE);
  browser->get_Busy(&busy);
  EXPECT_EQ(busy, VARIANT_FALSE);
}

TEST_F(BrowserControlTest, AFailedNavigationFiresOnlyNavigateError) {
  QorFiles files({});
  Attach();
  log.clear();
  ASSERT_EQ(Navigate(u"qor://app/missing.htm"), S_OK);
  // The second request comes before any message has run and replaces the first, so the log has no
  // 404 for missing.htm. The unsupported scheme gives 0x800C000D, which the sink prints as a
  // signed number, -2146697203.
  ASSERT_EQ(Navigate(u"gopher://example.invalid/"), S_OK);  // only the later request runs
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"NavigateError gopher://example.invalid/ " + std::to_string(static_cast<LONG>(0x800C000Du))}));
  ASSERT_EQ(Navigate(u"qor://app/missing.htm"), S_OK);
  RunUntilIdle();
  EXPECT_EQ(log.back(), "NavigateError qor://app/missing.htm 404");
  EXPECT_EQ(Location(), "about:blank");
  VARIANT bad;
  VariantInit(&bad);
  // An address that is not a string is refused by the call itself, so there is no event to wait
  // for.
  bad.vt = VT_I4;
  EXPECT_EQ(browser->Navigate2(&bad, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(BrowserControlTest, MessagesAndExternalGoThroughTheSite) {
  QorFiles files({{u"qor://app/a.htm",
                   "<script>alert(confirm('sure?')); alert(window.external == null);</script>"},
                  {u"qor://app/b.htm", "<script>external.ping(5); external.ping('x');</script>"}});
  Attach();
  // The answer 2 makes confirm return false, which the page then shows through alert. The entry
  // "GetExternal" falls between the messages because the page's host object is requested when
  // script first touches window.external.
  site.messageAnswer = 2;  // IDCANCEL
  log.clear();
  Navigate(u"qor://app/a.htm");
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"NavigateComplete2 qor://app/a.htm top state=1", "ShowMessage sure?/33",
                                           "ShowMessage false/48", "GetExternal", "ShowMessage true/48",
                                           "DocumentComplete qor://app/a.htm top"}));
  site.giveExternal = true;
  log.clear();
  Navigate(u"qor://app/b.htm");
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"NavigateComplete2 qor://app/b.htm top state=1", "GetExternal",
                                           "external.ping 5", "external.ping x",
                                           "DocumentComplete qor://app/b.htm top"}));
}

TEST_F(BrowserControlTest, TheHostStyleSheetStylesThePagesLowest) {
  QorFiles files({{u"qor://app/s.htm",
                   "<style>form { color: blue }</style><form id=f></form>"
                   "<script>var s = document.getElementById('f').currentStyle; alert(s.color + ' ' + s.width)</script>"}});
  Attach();
  log.clear();
  Navigate(u"qor://app/s.htm");
  RunUntilIdle();
  // The page sets only the colour, and its blue beats the host's red; the width comes from the
  // host's rule since nothing in the page sets it. The script asks for both computed values,
  // giving "blue 3px".
  EXPECT_EQ(log, (std::vector<std::string>{"NavigateComplete2 qor://app/s.htm top state=1", "ShowMessage blue 3px/48",
                                           "DocumentComplete qor://app/s.htm top"}));
}

TEST_F(BrowserControlTest, ScriptErrorsReachTheSiteWhoseAnswerCanStopScript) {
  QorFiles files({{u"qor://app/e.htm",
                   "<html>\n<script>\nnoSuchFunction();\n</script>\n<script>alert('after');</script>\n</html>"}});
  Attach();
  for (const bool keep : {true, false}) {
    site.keepScriptRunning = keep;
    log.clear();
    Navigate(u"qor://app/e.htm");
    RunUntilIdle();
    ASSERT_GE(log.size(), 3u);
    // Entry 0 is NavigateComplete2, so the error is entry 1. The call stands on the third line of
    // the whole page, not of its script block, and that is the line reported.
    EXPECT_EQ(log[1].rfind("ScriptError line=3 message=", 0), 0u) << log[1];
    EXPECT_NE(log[1].find("noSuchFunction"), std::string::npos) << log[1];
    // With true the second script block still runs and shows its message; with false no further
    // script runs and the page goes straight to DocumentComplete. The keep value is set before
    // each load because the page is loaded afresh.
    EXPECT_EQ(log[2], keep ? "ShowMessage after/48" : "DocumentComplete qor://app/e.htm top");
  }
}

TEST_F(BrowserControlTest, WindowCloseFiresWindowClosingAndClosesNothing) {
  QorFiles files({{u"qor://app/c.htm", "<script>function bye() { window.close(); alert('still here'); }</script>"}});
  Attach();
  Navigate(u"qor://app/c.htm");
  RunUntilIdle();
  log.clear();
  IDispatch* d = nullptr;
  ASSERT_EQ(browser->get_Document(&d), S_OK);
  IDispatch* window = ObjectProperty(d, u"parentWindow");
  d->Release();
  ASSERT_NE(window, nullptr);
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(u"bye");
  // Calls the page's function by its name on the window, as a host would. The message after
  // window.close() shows that the call returned into a running script, and the checks below that
  // the page stayed loaded.
  ASSERT_EQ(window->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(window->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
  window->Release();
  EXPECT_EQ(log, (std::vector<std::string>{"WindowClosing child=false", "ShowMessage still here/48"}));
  EXPECT_EQ(Location(), "qor://app/c.htm");
  EXPECT_EQ(DocumentProperty(u"readyState"), "complete");
}

TEST_F(BrowserControlTest, CloseFromInsideAnEventUnloadsAfterTheCallReturns) {
  QorFiles files({{u"qor://app/c.htm",
                   "<body onunload=\"alert('unload')\"><script>window.close(); alert('returned');</script></body>"}});
  Attach();
  // Closes the control while the page's own window.close() is still on the stack. The log shows
  // that the close is held back: the script ends, DocumentComplete fires, and only then does the
  // unload handler run, after which there is no document.
  sink->onEvent = [this](DISPID id) {
    if (id == DISPID_WINDOWCLOSING) ole->Close(OLECLOSE_NOSAVE);
  };
  Navigate(u"qor://app/c.htm");
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"GetHostInfo size=" + std::to_string(sizeof(DOCHOSTUIINFO)),
                                           "GetOverrideKeyPath", "NavigateComplete2 qor://app/c.htm top state=1",
                                           "WindowClosing child=false", "ShowMessage returned/48",
                                           "DocumentComplete qor://app/c.htm top", "ShowMessage unload/48"}));
  EXPECT_EQ(DocumentProperty(u"readyState"), "<no document>");
}

TEST_F(BrowserControlTest, PagesNavigateTheControlThroughLocation) {
  QorFiles files({{u"qor://app/a.htm",
                   "<script>alert(navigator.userAgent); location.href = 'b.htm'; alert('still a');</script>"},
                  {u"qor://app/b.htm", "<script>alert('b')</script>"}});
  Attach();
  site.userAgent = u"Site agent";
  log.clear();
  Navigate(u"qor://app/a.htm");
  RunUntilIdle();
  // Setting location.href only asks for the navigation. The rest of the script and the first
  // page's DocumentComplete come before anything of b.htm, and the relative name is resolved
  // against the first page's address.
  EXPECT_EQ(log, (std::vector<std::string>{"NavigateComplete2 qor://app/a.htm top state=1", "ShowMessage Site agent/48",
                                           "ShowMessage still a/48", "DocumentComplete qor://app/a.htm top",
                                           "NavigateComplete2 qor://app/b.htm top state=1", "ShowMessage b/48",
                                           "DocumentComplete qor://app/b.htm top"}));
  EXPECT_EQ(Location(), "qor://app/b.htm");
}

TEST_F(BrowserControlTest, AContainerMayCloseAndReleaseTheControlFromPageScript) {
  // The page calls its container (window.external) from a timer; the
  // container closes and drops the control while that script still runs.
  QorFiles files({{u"qor://app/x.htm",
                   "<body onunload=\"alert('unload')\"><script>setTimeout(function () {"
                   " external.ping('close'); alert('after'); external.ping('again'); }, 10);</script></body>"}});
  Attach();
  site.giveExternal = true;
  Navigate(u"qor://app/x.htm");
  RunUntilIdle();
  // Set after the page has loaded and before its timer is due. The callback releases what the
  // fixture holds and sets each pointer to null, which TearDown relies on, and it does so in the
  // fixture's own order: events, close, site, references.
  site.onPing = [this] {
    site.onPing = nullptr;
    point->Unadvise(cookie);
    point->Release();
    point = nullptr;
    ole->Close(OLECLOSE_NOSAVE);
    ole->SetClientSite(nullptr);
    ole->Release();
    ole = nullptr;
    browser->Release();
    browser = nullptr;  // the last reference: the control is gone
  };
  log.clear();
  // The page's timer is due at 10 ms on the virtual clock; advancing by 20 makes it due without
  // real waiting, and the messages run next carry it out.
  clock.Advance(20);
  RunUntilIdle();
  // The unload ran; the rest of the running script reached nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"GetExternal", "external.ping close", "ShowMessage unload/48"}));
}

TEST_F(BrowserControlTest, AnotherThreadDrivesTheControlThroughTheGlobalTable) {
  QorFiles files({{u"qor://app/t.htm", "<p>x</p>"}});
  Attach();
  // Installed before the other thread starts, so that its calls can be carried to this thread. The
  // transport is set to an empty one at the end, so later tests do not inherit it.
  plat::user::InstallApartmentHooks();
  IGlobalInterfaceTable* git = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                             reinterpret_cast<void**>(&git)),
            S_OK);
  DWORD entry = 0;
  // The table turns the interface into a number that may cross threads. The other thread gets its
  // own pointer from that number and does not use browser directly; the entry is revoked after the
  // thread has ended.
  ASSERT_EQ(git->RegisterInterfaceInGlobal(browser, IID_IWebBrowser2, &entry), S_OK);
  const DWORD home = GetCurrentThreadId();
  std::atomic<bool> done{false};
  std::string url, threadOfEvents;
  HRESULT navigated = E_FAIL;
  VARIANT_BOOL registered = VARIANT_FALSE;
  std::thread other([&] {
    CoInitialize(nullptr);
    IWebBrowser2* remote = nullptr;
    if (SUCCEEDED(git->GetInterfaceFromGlobal(entry, IID_IWebBrowser2, reinterpret_cast<void**>(&remote))) && remote) {
      VARIANT u;
      VariantInit(&u);
      u.vt = VT_BSTR;
      u.bstrVal = SysAllocString(u"qor://app/t.htm");
      navigated = remote->Navigate2(&u, nullptr, nullptr, nullptr, nullptr);
      VariantClear(&u);
      // Setting and reading back the property from the other thread checks a value in both
      // directions. It stays set on the control, but registered receives only what the remote
      // getter wrote.
      remote->put_RegisterAsBrowser(VARIANT_TRUE);
      remote->get_RegisterAsBrowser(&registered);
      remote->Release();
    }
    CoUninitialize();
    done = true;
  });
  // Each logged event overwrites the text, so at the end it names the thread of the last one. It
  // has to be the thread that created the control, although the navigation was requested
  // elsewhere.
  sink->onEvent = [&](DISPID) { threadOfEvents = GetCurrentThreadId() == home ? "home" : "other"; };
  // The control's thread serves the calls and then loads the page.
  // Until the other thread is done, however long a loaded machine takes: it
  // waits on this thread for every call, so joining earlier would hang.
  while (!done) {
    RunUntilIdle();
    std::this_thread::yield();
  }
  other.join();
  RunUntilIdle();
  EXPECT_EQ(navigated, S_OK);
  EXPECT_EQ(registered, VARIANT_TRUE);
  EXPECT_EQ(Location(), "qor://app/t.htm");
  EXPECT_EQ(threadOfEvents, "home");
  git->RevokeInterfaceFromGlobal(entry);
  git->Release();
  plat::apartment::SetTransport({});
}

TEST_F(BrowserControlTest, ConnectionPointAndRegistrationProperties) {
  QorFiles files({{u"qor://app/p.htm", "<p>x</p>"}});
  Attach();
  // A number that was not handed out is refused and leaves the real connection in place, which the
  // second call then removes.
  EXPECT_EQ(point->Unadvise(cookie + 100), CONNECT_E_NOCONNECTION);
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(point->GetConnectionPointContainer(&cpc), S_OK);
  IConnectionPoint* other = nullptr;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, &other), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(other, nullptr);
  cpc->Release();
  ASSERT_EQ(point->Unadvise(cookie), S_OK);
  log.clear();
  Navigate(u"qor://app/p.htm");
  RunUntilIdle();
  EXPECT_TRUE(log.empty());  // no sink: no events
  EXPECT_EQ(Location(), "qor://app/p.htm");
  // Connects the sink again and overwrites cookie, because TearDown disconnects with that number
  // and the old one is no longer valid.
  ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);

  // Before each read v holds the opposite of the value expected next, so a getter that reports
  // success without writing would be caught.
  VARIANT_BOOL v = VARIANT_TRUE;
  EXPECT_EQ(browser->get_RegisterAsBrowser(&v), S_OK);
  EXPECT_EQ(v, VARIANT_FALSE);
  EXPECT_EQ(browser->put_RegisterAsBrowser(VARIANT_TRUE), S_OK);
  EXPECT_EQ(browser->get_RegisterAsBrowser(&v), S_OK);
  EXPECT_EQ(v, VARIANT_TRUE);
  EXPECT_EQ(browser->put_RegisterAsDropTarget(VARIANT_FALSE), S_OK);
  EXPECT_EQ(browser->get_RegisterAsDropTarget(&v), S_OK);
  EXPECT_EQ(v, VARIANT_FALSE);
}

}  // namespace

namespace {
namespace control_travel_test {

// The control's travel log as "title@url" lines of the entries the flags pick.
std::string Entries(ITravelLogStg* log, DWORD flags) {
  IEnumTravelLogEntry* e = nullptr;
  if (log->EnumEntries(flags, &e) != S_OK || e == nullptr) return "<none>";
  std::string out;
  ITravelLogEntry* entry = nullptr;
  ULONG n = 0;
  while (e->Next(1, &entry, &n) == S_OK && n == 1) {
    LPOLESTR title = nullptr;
    LPOLESTR url = nullptr;
    entry->GetTitle(&title);
    entry->GetURL(&url);
    out += (out.empty() ? "" : " ") + NarrowZ(title) + "@" + NarrowZ(url);
    CoTaskMemFree(title);
    CoTaskMemFree(url);
    entry->Release();
  }
  e->Release();
  return out;
}

// The travel log is reached as a service of the browser, not by querying its interfaces. The
// answer is null when the service is missing; otherwise the caller owns the reference and releases
// it.
ITravelLogStg* TravelLogOf(IWebBrowser2* browser) {
  IServiceProvider* sp = nullptr;
  if (browser->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&sp)) != S_OK) return nullptr;
  ITravelLogStg* log = nullptr;
  sp->QueryService(IID_ITravelLogStg, IID_ITravelLogStg, reinterpret_cast<void**>(&log));
  sp->Release();
  return log;
}

TEST_F(BrowserControlTest, TravelLogFollowsLoadsBackForwardAndReloads) {
  QorFiles files({{u"qor://app/a.htm", "<html><head><title>A</title></head></html>"},
                  {u"qor://app/b.htm", "<html><head><title>B</title></head></html>"}});
  Attach();
  // This local name hides the fixture's event log for the rest of the test: log here is the travel
  // log.
  ITravelLogStg* log = TravelLogOf(browser);
  ASSERT_NE(log, nullptr);
  // Starts at a value no step can produce, so the zero checked below must have been written by the
  // call.
  DWORD count = 99;
  EXPECT_EQ(log->GetCount(TLEF_ABSOLUTE, &count), S_OK);
  EXPECT_EQ(count, 0u);  // nothing loaded yet
  EXPECT_EQ(browser->GoBack(), E_FAIL);
  ASSERT_EQ(Navigate(u"qor://app/a.htm"), S_OK);
  RunUntilIdle();
  ASSERT_EQ(Navigate(u"qor://app/missing.htm"), S_OK);  // a failed load adds nothing
  RunUntilIdle();
  ASSERT_EQ(Navigate(u"qor://app/b.htm"), S_OK);
  RunUntilIdle();
  EXPECT_EQ(Entries(log, TLEF_ABSOLUTE), "A@qor://app/a.htm B@qor://app/b.htm");
  // history.length counts the entries before and after the page's.
  EXPECT_EQ(Exec(u"__r = history.length"), "2");
  VARIANT level;
  VariantInit(&level);
  EXPECT_EQ(browser->Refresh2(&level), S_OK);
  RunUntilIdle();
  EXPECT_EQ(Entries(log, TLEF_ABSOLUTE), "A@qor://app/a.htm B@qor://app/b.htm");
  log->GetCount(TLEF_RELATIVE_BACK, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(browser->GoForward(), E_FAIL);
  EXPECT_EQ(browser->GoBack(), S_OK);
  RunUntilIdle();
  EXPECT_EQ(Location(), "qor://app/a.htm");
  EXPECT_EQ(Exec(u"__r = history.length"), "2");
  EXPECT_EQ(Entries(log, TLEF_RELATIVE_FORE), "B@qor://app/b.htm");
  EXPECT_EQ(Entries(log, TLEF_RELATIVE_INCLUDE_CURRENT), "A@qor://app/a.htm");
  ITravelLogEntry* next = nullptr;
  // Offsets count from the page on show: after going back to A, entry 1 is B. Travelling there
  // moves the position and leaves the list as it is, so B is current again and A is at -1.
  ASSERT_EQ(log->GetRelativeEntry(1, &next), S_OK);
  EXPECT_EQ(log->TravelTo(next), S_OK);
  RunUntilIdle();
  EXPECT_EQ(Location(), "qor://app/b.htm");
  // The page on show cannot be removed; another can.
  EXPECT_NE(log->RemoveEntry(next), S_OK);
  next->Release();
  ITravelLogEntry* back = nullptr;
  ASSERT_EQ(log->GetRelativeEntry(-1, &back), S_OK);
  EXPECT_EQ(log->RemoveEntry(back), S_OK);
  back->Release();
  EXPECT_EQ(Entries(log, TLEF_ABSOLUTE), "B@qor://app/b.htm");
  EXPECT_EQ(Exec(u"__r = history.length"), "1");
  log->Release();
}

TEST_F(BrowserControlTest, GoldenEventLogsOfLoadsFailuresReloadsAndCancels) {
  QorFiles files({{u"qor://app/a.htm", "<html><head><title>A</title></head><body></body></html>"},
                  {u"qor://app/b.htm", "<html><body>untitled</body></html>"}});
  Attach();
  sink->all = true;
  log.clear();
  VARIANT u, frame, post, headers;
  // The VARIANTs are filled one by one below and cleared together only after the load has been
  // checked; the vector of 7 bytes is what shows as "post=7" in the log.
  for (VARIANT* v : {&u, &frame, &post, &headers}) VariantInit(v);
  u.vt = VT_BSTR;
  u.bstrVal = SysAllocString(u"qor://app/a.htm");
  frame.vt = VT_BSTR;
  frame.bstrVal = SysAllocString(u"main");
  post.vt = VT_ARRAY | VT_UI1;
  post.parray = SafeArrayCreateVector(VT_UI1, 0, 7);
  headers.vt = VT_BSTR;
  headers.bstrVal = SysAllocString(u"X-A: 1");
  ASSERT_EQ(browser->Navigate2(&u, nullptr, &frame, &post, &headers), S_OK);
  // BeforeNavigate2 and DownloadBegin inside the call, the rest on the next turn.
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeNavigate2 qor://app/a.htm flags=0 frame=main post=7 headers=X-A: 1 top",
                                           "DownloadBegin"}));
  RunUntilIdle();
  // Command 2 is going back and command 1 going forward, both off for the first page. Progress
  // runs from 0/10000 to -1/10000, and this last entry comes after DocumentComplete; tests that
  // wait for a finished load look for it.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "BeforeNavigate2 qor://app/a.htm flags=0 frame=main post=7 headers=X-A: 1 top", "DownloadBegin",
                     "ProgressChange 0/10000", "NavigateComplete2 qor://app/a.htm top state=1",
                     "CommandStateChange 2=off", "CommandStateChange 1=off", "TitleChange A", "DownloadComplete",
                     "DocumentComplete qor://app/a.htm top", "ProgressChange -1/10000"}));
  for (VARIANT* v : {&u, &frame, &post, &headers}) VariantClear(v);

  // A second page: back is on; a page without a title has no TitleChange.
  log.clear();
  ASSERT_EQ(Navigate(u"qor://app/b.htm"), S_OK);
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeNavigate2 qor://app/b.htm flags=0 frame=none post=none headers=none top",
                                           "DownloadBegin", "ProgressChange 0/10000",
                                           "NavigateComplete2 qor://app/b.htm top state=1", "CommandStateChange 2=on",
                                           "CommandStateChange 1=off", "DownloadComplete",
                                           "DocumentComplete qor://app/b.htm top", "ProgressChange -1/10000"}));

  // A reload: DownloadBegin and DownloadComplete only.
  log.clear();
  VARIANT level;
  VariantInit(&level);
  ASSERT_EQ(browser->Refresh2(&level), S_OK);
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"DownloadBegin", "DownloadComplete"}));

  // A failed load: NavigateError, then DownloadComplete.
  log.clear();
  ASSERT_EQ(Navigate(u"qor://app/missing.htm"), S_OK);
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "BeforeNavigate2 qor://app/missing.htm flags=0 frame=none post=none headers=none top",
                     "DownloadBegin", "ProgressChange 0/10000", "NavigateError qor://app/missing.htm 404",
                     "DownloadComplete"}));

  // A cancelled navigation: nothing after BeforeNavigate2, nothing loads.
  log.clear();
  // The sink cancels the next request inside Navigate2. The call still answers S_OK, and the
  // address stays what the failed load before it had left, about:blank.
  sink->cancelNext = true;
  ASSERT_EQ(Navigate(u"qor://app/a.htm"), S_OK);
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeNavigate2 qor://app/a.htm flags=0 frame=none post=none headers=none top"}));
  EXPECT_EQ(Location(), "about:blank");

  // The failed load added no entry: back from b reaches a, whose entry is
  // shown again (the log stays) and turns forward on.
  log.clear();
  ASSERT_EQ(browser->GoBack(), S_OK);
  RunUntilIdle();
  EXPECT_EQ(Location(), "qor://app/a.htm");
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeNavigate2 qor://app/a.htm flags=0 frame=none post=none headers=none top",
                                           "DownloadBegin", "ProgressChange 0/10000",
                                           "NavigateComplete2 qor://app/a.htm top state=1", "CommandStateChange 2=off",
                                           "CommandStateChange 1=on", "TitleChange A", "DownloadComplete",
                                           "DocumentComplete qor://app/a.htm top", "ProgressChange -1/10000"}));
}

TEST_F(BrowserControlTest, MoveToAndResizeToFireTheWindowSetEvents) {
  QorFiles files({{u"qor://app/m.htm", "<html><body></body></html>"}});
  Attach();
  ASSERT_EQ(Navigate(u"qor://app/m.htm"), S_OK);
  RunUntilIdle();
  log.clear();
  IDispatch* d = nullptr;
  ASSERT_EQ(browser->get_Document(&d), S_OK);
  IDispatch* window = ObjectProperty(d, u"parentWindow");
  d->Release();
  ASSERT_NE(window, nullptr);
  IDispatchEx* ex = nullptr;
  ASSERT_EQ(window->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)), S_OK);
  window->Release();
  BSTR name = SysAllocString(u"execScript");
  DISPID exec = 0;
  ASSERT_EQ(ex->GetDispID(name, fdexNameCaseSensitive, &exec), S_OK);
  VARIANT code;
  VariantInit(&code);
  code.vt = VT_BSTR;
  // The fraction is cut off, so 20.7 arrives as 20, and text that is no number arrives as 0. Each
  // call fires two events, one for each value: left and top as 264 and 265, width and height as
  // 266 and 267.
  code.bstrVal = SysAllocString(u"moveTo(10, 20.7); resizeTo(800, 'x');");
  DISPPARAMS p{&code, nullptr, 1, 0};
  EXPECT_EQ(ex->InvokeEx(exec, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);
  VariantClear(&code);
  SysFreeString(name);
  ex->Release();
  EXPECT_EQ(log, (std::vector<std::string>{"WindowSet 264=10", "WindowSet 265=20", "WindowSet 266=800",
                                           "WindowSet 267=0"}));
}

// Another fragment of the loaded page: the page stays (its globals too),
// no download events; the travel log takes the address, back returns.
TEST_F(BrowserControlTest, FragmentNavigationKeepsThePage) {
  QorFiles files({{u"qor://app/f.htm", "<html><head><title>F</title></head><body><a name='part'></a></body></html>"}});
  Attach();
  ASSERT_EQ(Navigate(u"qor://app/f.htm"), S_OK);
  RunUntilIdle();
  // A global that lives only as long as this document. Finding it after a navigation proves that
  // the page was not loaded again; losing it proves that it was.
  Exec(u"window.kept = 'yes'; __r = '';");
  sink->all = true;
  log.clear();
  ASSERT_EQ(Navigate(u"qor://app/f.htm#part"), S_OK);
  RunUntilIdle();
  // No download or progress entries, and the state is 4 instead of 1, because the document was
  // complete all along. Going back becomes possible since the new address got its own travel log
  // entry.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "BeforeNavigate2 qor://app/f.htm#part flags=0 frame=none post=none headers=none top",
                     "NavigateComplete2 qor://app/f.htm#part top state=4", "CommandStateChange 2=on",
                     "CommandStateChange 1=off", "DocumentComplete qor://app/f.htm#part top"}));
  EXPECT_EQ(Exec(u"__r = window.kept + ' ' + location.hash;"), "yes #part");
  EXPECT_EQ(Location(), "qor://app/f.htm#part");
  // Back to the page without the fragment: again no reload.
  log.clear();
  ASSERT_EQ(browser->GoBack(), S_OK);
  RunUntilIdle();
  EXPECT_EQ(Location(), "qor://app/f.htm");
  EXPECT_EQ(Exec(u"__r = String(window.kept);"), "undefined");  // the page address without '#': a load
}

// window.open asks the sinks through NewWindow3 (a feature text suggests a
// window); a refusal answers null, a browser handed back loads the address
// and its window is the answer.
TEST_F(BrowserControlTest, WindowOpenFiresNewWindow3AndLoadsInTheBrowserHandedBack) {
  QorFiles files({{u"qor://app/o.htm", "<html><body><script>var mark = 'o';</script></body></html>"},
                  {u"qor://app/p.htm", "<html><head><title>P</title></head><body><script>"
                                       "if (opener) opener.back = 'p saw ' + opener.mark;</script></body></html>"}});
  Attach();
  ASSERT_EQ(Navigate(u"qor://app/o.htm"), S_OK);
  RunUntilIdle();
  log.clear();
  // With no browser in placeNew the sink refuses, so both calls answer null. The relative name
  // reaches the event as a full address, and a feature text adds 0x40000 to the flags.
  EXPECT_EQ(Exec(u"var w = window.open('p.htm'); __r = String(w);"), "null");
  EXPECT_EQ(Exec(u"var w = window.open('p.htm', 'n', 'width=300'); __r = String(w);"), "null");
  EXPECT_EQ(log, (std::vector<std::string>{"NewWindow3 flags=0 from=qor://app/o.htm url=qor://app/p.htm",
                                           "NewWindow3 flags=40000 from=qor://app/o.htm url=qor://app/p.htm"}));
  // From a handler of a page event: user initiated.
  log.clear();
  // The same call made inside a click handler carries flag 2, although the click is fired by
  // script here.
  Exec(u"document.body.attachEvent('onclick', function () { window.open('p.htm'); });"
       u" document.body.fireEvent('onclick'); __r = '';");
  EXPECT_EQ(log, (std::vector<std::string>{"NewWindow3 flags=2 from=qor://app/o.htm url=qor://app/p.htm"}));
  // Accepted: a second control, handed back through ppDisp.
  IWebBrowser2* second = nullptr;
  // A second control with no site and no travel yet. The test owns this reference, and the sink
  // adds one for each window it hands back.
  ASSERT_EQ(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IWebBrowser2,
                             reinterpret_cast<void**>(&second)),
            S_OK);
  sink->placeNew = second;
  log.clear();
  // An empty address still asks the sinks, with about:blank as the target, and the answer is the
  // second control's window object.
  EXPECT_EQ(Exec(u"var w = window.open(''); __r = typeof w;"), "object");
  EXPECT_EQ(log, (std::vector<std::string>{"NewWindow3 flags=0 from=qor://app/o.htm url=about:blank"}));
  Exec(u"window.open('p.htm'); __r = '';");
  RunUntilIdle();
  // The opened window's page sees this page's window as its opener; this
  // page, opened by nobody, has none.
  EXPECT_EQ(Exec(u"__r = String(window.back) + ' ' + String(opener);"), "p saw o null");
  BSTR where = nullptr;
  ASSERT_EQ(second->get_LocationURL(&where), S_OK);
  EXPECT_EQ(Narrow(where), "qor://app/p.htm");
  SysFreeString(where);
  // The opened browser's own sinks hear where and how large the page wants
  // its window, and the page's area when both its sizes are named.
  {
    std::vector<std::string> heard;
    // Lives on the stack of this block and listens to the second control only, so it must be
    // disconnected before the block ends. The first sink does not hear these events; they are
    // fired by the browser that opens.
    EventSink secondSink(&heard, second);
    IConnectionPointContainer* cpc = nullptr;
    ASSERT_EQ(second->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
    IConnectionPoint* secondPoint = nullptr;
    ASSERT_EQ(cpc->FindConnectionPoint(DIID_DWebBrowserEvents2, &secondPoint), S_OK);
    cpc->Release();
    DWORD secondCookie = 0;
    ASSERT_EQ(secondPoint->Advise(static_cast<IDispatch*>(&secondSink), &secondCookie), S_OK);
    // Only the features a page names produce events. Width and height together also give
    // ClientToHostWindow with both numbers, while height alone gives just its own WindowSet entry.
    const struct {
      const char16_t* features;
      std::vector<std::string> events;
    } cases[] = {
        {u"left=5,top=7", {"WindowSet 264=5", "WindowSet 265=7"}},
        {u"width=300,height=120", {"WindowSet 266=300", "WindowSet 267=120", "ClientToHostWindow 300x120"}},
        {u"height=90", {"WindowSet 267=90"}},
    };
    for (const auto& c : cases) {
      heard.clear();
      Exec((u"window.open('p.htm', '', '" + std::u16string(c.features) + u"'); __r = '';").c_str());
      RunUntilIdle();
      std::vector<std::string> sized;
      // Keeps the size and position events and drops those of the page load, which differ from the
      // point of the check and would make the expected lists long.
      for (const std::string& e : heard)
        if (e.rfind("WindowSet", 0) == 0 || e.rfind("ClientToHostWindow", 0) == 0) sized.push_back(e);
      EXPECT_EQ(sized, c.events) << "case " << (&c - cases);
    }
    secondPoint->Unadvise(secondCookie);
    secondPoint->Release();
  }
  // Cleared before the second control is released, since the sink holds it without a reference of
  // its own. Closing comes before the last release, and the messages left over are run afterwards.
  sink->placeNew = nullptr;
  IOleObject* secondOle = nullptr;
  if (SUCCEEDED(second->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&secondOle))) && secondOle) {
    secondOle->Close(OLECLOSE_NOSAVE);
    secondOle->Release();
  }
  second->Release();
  RunUntilIdle();
}

}  // namespace control_travel_test
}  // namespace

namespace {
namespace control_commands_test {

// Runs a command of the control's command target; the answer as text
// ("bool:true", "i4:150") or the failure code.
std::string RunCommand(IWebBrowser2* browser, const GUID* group, DWORD command, VARIANT* in) {
  // The command target is queried and released for each call. A failure is printed as an unsigned
  // decimal, so E_INVALIDARG (0x80070057) reads "hr:2147942487"; a result of another type is shown
  // by its type number.
  IOleCommandTarget* target = nullptr;
  if (browser->QueryInterface(IID_IOleCommandTarget, reinterpret_cast<void**>(&target)) != S_OK || !target)
    return "<no command target>";
  VARIANT out;
  VariantInit(&out);
  const HRESULT hr = target->Exec(group, command, OLECMDEXECOPT_DONTPROMPTUSER, in, &out);
  target->Release();
  std::string answer;
  if (hr != S_OK) answer = "hr:" + std::to_string(static_cast<unsigned long>(static_cast<ULONG>(hr)));
  else if (out.vt == VT_BOOL) answer = out.boolVal ? "bool:true" : "bool:false";
  else if (out.vt == VT_I4) answer = "i4:" + std::to_string(out.lVal);
  else answer = "vt:" + std::to_string(out.vt);
  VariantClear(&out);
  return answer;
}

TEST_F(BrowserControlTest, UnloadCommandAsksThroughTheSiteOnlyWhenThePageAsks) {
  QorFiles files({{u"qor://app/ask.htm", "<script>onbeforeunload = function () { return 'Unsaved work'; };</script>"},
                  {u"qor://app/quiet.htm", "<script>var n = 0; onbeforeunload = function () { ++n; };</script>"}});
  Attach();
  struct Case {
    const char16_t* url;
    LRESULT siteAnswer;
    const char* answer;
    std::vector<std::string> asked;
  };
  // The third case has the site ready to answer Cancel, yet the result is true: the handler
  // returns nothing, so there is no question and the prepared answer is not used.
  const Case cases[] = {
      {u"qor://app/ask.htm", 1 /* IDOK */, "bool:true", {"ShowMessage Unsaved work/49"}},
      {u"qor://app/ask.htm", 2 /* IDCANCEL */, "bool:false", {"ShowMessage Unsaved work/49"}},
      {u"qor://app/quiet.htm", 2, "bool:true", {}},
  };
  for (const Case& c : cases) {
    Navigate(c.url);
    RunUntilIdle();
    site.messageAnswer = c.siteAnswer;
    log.clear();
    EXPECT_EQ(RunCommand(browser, nullptr, OLECMDID_ONUNLOAD, nullptr), c.answer) << NarrowZ(c.url);
    EXPECT_EQ(log, c.asked) << NarrowZ(c.url);
    // The page stays loaded whatever the answer: leaving is the caller's decision.
    EXPECT_EQ(Location(), NarrowZ(c.url));
    EXPECT_EQ(DocumentProperty(u"readyState"), "complete");
  }
  // The counter page is the last one loaded, and its handler has run once so far. This shows that
  // the handler is really called by the command even when nobody is asked; ExecWB below runs it
  // again.
  EXPECT_EQ(Exec(u"__r = n"), "1");
  // Through ExecWB the same.
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(browser->ExecWB(OLECMDID_ONUNLOAD, OLECMDEXECOPT_DODEFAULT, nullptr, &out), S_OK);
  EXPECT_EQ(out.vt, VT_BOOL);
  EXPECT_EQ(out.boolVal, VARIANT_TRUE);
}

TEST_F(BrowserControlTest, OpticalZoomKeepsAValidPercent) {
  Attach();
  VARIANT in;
  VariantInit(&in);
  EXPECT_EQ(RunCommand(browser, nullptr, OLECMDID_OPTICAL_ZOOM, nullptr), "i4:100");
  struct Case {
    VARTYPE vt;
    LONG value;
    const char* answer;
  };
  // The range is 10 to 1000 with both ends allowed, as the pairs 10 and 9, 1000 and 1001 show.
  // Text is refused even though "200" would convert to a number in range: only VT_I4 is taken.
  const Case cases[] = {
      {VT_I4, 150, "i4:150"}, {VT_I4, 10, "i4:10"},     {VT_I4, 1000, "i4:1000"},
      {VT_I4, 9, "hr:2147942487"}, {VT_I4, 1001, "hr:2147942487"}, {VT_I4, -100, "hr:2147942487"},
      {VT_BSTR, 0, "hr:2147942487"},
  };
  for (const Case& c : cases) {
    VariantInit(&in);
    in.vt = c.vt;
    if (c.vt == VT_I4) in.lVal = c.value;
    else in.bstrVal = SysAllocString(u"200");
    EXPECT_EQ(RunCommand(browser, nullptr, OLECMDID_OPTICAL_ZOOM, &in), c.answer) << c.value;
    VariantClear(&in);
  }
  // A refused value keeps the last good one.
  EXPECT_EQ(RunCommand(browser, nullptr, OLECMDID_OPTICAL_ZOOM, nullptr), "i4:1000");
  VARIANT put;
  VariantInit(&put);
  put.vt = VT_I4;
  put.lVal = 125;
  EXPECT_EQ(browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, &put, nullptr), S_OK);
  EXPECT_EQ(RunCommand(browser, nullptr, OLECMDID_OPTICAL_ZOOM, nullptr), "i4:125");
}

TEST_F(BrowserControlTest, CommandsOfOtherGroupsOrNumbersAreRefused) {
  Attach();
  static const GUID kOtherGroup = {0x12345678, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(RunCommand(browser, &kOtherGroup, OLECMDID_ONUNLOAD, nullptr),
            "hr:" + std::to_string(static_cast<ULONG>(OLECMDERR_E_UNKNOWNGROUP)));
  // The null group stands for the standard commands, so here the number is what is refused; the
  // case before has a known number in a foreign group. The two failures have different codes.
  EXPECT_EQ(RunCommand(browser, nullptr, 12345, nullptr),
            "hr:" + std::to_string(static_cast<ULONG>(OLECMDERR_E_NOTSUPPORTED)));
  IOleCommandTarget* target = nullptr;
  ASSERT_EQ(browser->QueryInterface(IID_IOleCommandTarget, reinterpret_cast<void**>(&target)), S_OK);
  OLECMD cmds[] = {{OLECMDID_ONUNLOAD, 0}, {OLECMDID_OPTICAL_ZOOM, 0}, {OLECMDID_PRINT, 0}, {OLECMDID_PRINTPREVIEW, 0}};
  EXPECT_EQ(target->QueryStatus(nullptr, 4, cmds, nullptr), S_OK);
  // 3 is supported (1) plus enabled (2). Print preview gets 0, not supported, although the call as
  // a whole succeeds.
  EXPECT_EQ(cmds[0].cmdf, 3u);
  EXPECT_EQ(cmds[1].cmdf, 3u);
  EXPECT_EQ(cmds[2].cmdf, 3u);
  EXPECT_EQ(cmds[3].cmdf, 0u);
  target->Release();
}

// The print scheduler named to the process while it lives: a loopback port
// that takes no connections (bound, not listening).
class DeadScheduler {
 public:
  // Binding with port 0 lets the system choose a free port, which getsockname then reports. The
  // socket stays open for the object's lifetime, so no other program can take the port, and
  // without listen a connection to it is refused at once.
  DeadScheduler() {
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &length), 0);
    if (const char* was = std::getenv("CUPS_SERVER")) saved_ = was, had_ = true;
    ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(ntohs(at.sin_port))).c_str(), 1);
  }
  // Puts the variable back as it was. had_ tells a variable that was set to an empty text from one
  // that was not set, which has to be removed again.
  ~DeadScheduler() {
    if (had_) ::setenv("CUPS_SERVER", saved_.c_str(), 1);
    else ::unsetenv("CUPS_SERVER");
    close(socket_);
  }
  DeadScheduler(const DeadScheduler&) = delete;
  DeadScheduler& operator=(const DeadScheduler&) = delete;

 private:
  int socket_ = -1;
  std::string saved_;
  bool had_ = false;
};

// window.print() and Ctrl+P are print requests: the site's command target
// is asked first, and only a failure answer (OLECMDERR_E_NOTSUPPORTED, or
// a group it does not know) leaves printing to the browser. A print that
// fails is logged, and the page's script goes on.
TEST_F(BrowserControlTest, PrintRequestsGoToTheSiteFirstAndThePageGoesOn) {
  DeadScheduler dead;
  std::vector<std::string> lines;
  plat::script::SetLogSink([&lines](const std::string& line) { lines.push_back(line); });
  // Removes the log sink however the test ends, a failed ASSERT included. The sink refers to
  // lines, so this object is declared after it and therefore destroyed before it.
  struct SinkBack {
    ~SinkBack() { plat::script::SetLogSink(nullptr); }
  } sinkBack;
  QorFiles files({{u"qor://app/p.htm", "<p>page text</p><iframe id=f src=\"inner.htm\"></iframe>"},
                  {u"qor://app/inner.htm", "<p>inner</p>"}});
  Attach();
  Navigate(u"qor://app/p.htm");
  RunUntilIdle();
  IOleInPlaceActiveObject* active = nullptr;
  ASSERT_EQ(browser->QueryInterface(IID_IOleInPlaceActiveObject, reinterpret_cast<void**>(&active)), S_OK);
  struct Case {
    const char* name;
    const char16_t* call;  // empty: Ctrl+P
    HRESULT siteAnswer;
    size_t failedPrints;
  };
  // Taking the request means any success code, so S_FALSE also keeps the browser from printing.
  // Each failure code leads to one print attempt, which fails against the dead scheduler and
  // leaves one line in the script log.
  const Case cases[] = {
      {"the site takes it", u"window.print()", S_OK, 0},
      {"the site takes it with S_FALSE", u"print()", S_FALSE, 0},
      {"left to the browser, which finds no printer", u"window.print()", OLECMDERR_E_NOTSUPPORTED, 1},
      {"a site that knows no such group", u"window.print()", OLECMDERR_E_UNKNOWNGROUP, 1},
      {"a frame's request is the page's", u"f.contentWindow.print()", OLECMDERR_E_NOTSUPPORTED, 1},
      {"Ctrl+P taken by the site", u"", S_OK, 0},
      {"Ctrl+P left to the browser", u"", OLECMDERR_E_NOTSUPPORTED, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.printAnswer = c.siteAnswer;
    log.clear();
    lines.clear();
    if (c.call[0] != 0) {
      // print() has no value, so typeof gives "undefined"; the text joined to it shows that the
      // statement after the call still ran, whether or not the print failed.
      const std::u16string code = u"var v = " + std::u16string(c.call) + u"; __r = typeof v + ' then on'";
      EXPECT_EQ(Exec(code.c_str()), "undefined then on");
    } else {
      // The message carries only the letter, and the state of Ctrl is looked up separately, so the
      // key is marked as down for this one call and up again before the next case.
      plat::testing::SetKeyDown(VK_CONTROL, true);
      MSG m{};
      m.message = WM_KEYDOWN;
      m.wParam = 'P';
      EXPECT_EQ(active->TranslateAccelerator(&m), S_OK);
      plat::testing::SetKeyDown(VK_CONTROL, false);
    }
    // The site is asked exactly once for each request, also when the request comes from a frame
    // and when the browser prints afterwards.
    EXPECT_EQ(log, std::vector<std::string>{"Print"});
    size_t failed = 0;
    for (const std::string& line : lines) failed += line.rfind("*** Print: the document was not printed (", 0) == 0;
    EXPECT_EQ(failed, c.failedPrints);
  }
  active->Release();
}

TEST_F(BrowserControlTest, FramesCompleteBeforeTheTopAndAskForExternalAsThemselves) {
  QorFiles files({{u"qor://app/outer.htm",
                   "<iframe src=\"inner.htm\"></iframe><script>var e = external;</script>"},
                  {u"qor://app/inner.htm", "<script>var e = external;</script>"}});
  Attach();
  site.urlSource = browser;
  log.clear();
  Navigate(u"qor://app/outer.htm");
  RunUntilIdle();
  // The frame's script asks before the outer page's script, which comes later in the markup, and
  // the address at that moment is the frame's own. The frame's DocumentComplete also comes before
  // the top page's, marked "?" because its sender is the frame's object.
  EXPECT_EQ(log, (std::vector<std::string>{"NavigateComplete2 qor://app/outer.htm top state=1",
                                           "GetExternal qor://app/inner.htm", "GetExternal qor://app/outer.htm",
                                           "DocumentComplete qor://app/inner.htm ?",
                                           "DocumentComplete qor://app/outer.htm top"}));
  EXPECT_EQ(Location(), "qor://app/outer.htm");
  site.urlSource = nullptr;
}

TEST_F(BrowserControlTest, AFrameNavigatesByItselfWithItsOwnEvents) {
  QorFiles files({{u"qor://app/outer.htm", "<iframe id=f src=\"inner.htm\"></iframe>"},
                  {u"qor://app/inner.htm", "<p>inner</p>"},
                  {u"qor://app/other.htm", "<iframe src=\"inner.htm\"></iframe><script>var mark = 'other';</script>"}});
  Attach();
  Navigate(u"qor://app/outer.htm");
  RunUntilIdle();
  // Cancelled at BeforeNavigate2: the frame keeps its document.
  sink->all = true;
  sink->cancelNext = true;
  log.clear();
  // The page's element with id f is reachable as a global, and its contentWindow is the frame's
  // window. The script only asks for the navigation, so it goes on to set __r.
  EXPECT_EQ(Exec(u"f.contentWindow.location.href = 'other.htm'; __r = 'asked'"), "asked");
  RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "BeforeNavigate2 qor://app/other.htm flags=0 frame=none post=none headers=none ?"}));
  EXPECT_EQ(Exec(u"__r = f.contentWindow.document.URL"), "qor://app/inner.htm");
  // Allowed: the new document, its own frame and then the frame complete; the page stays.
  log.clear();
  Exec(u"f.contentWindow.location.href = 'other.htm'; __r = ''");
  RunUntilIdle();
  // A frame's load fires no download, progress or title events. The state is 4 because the browser
  // asked is the top one, whose page stays complete, and the nested inner.htm finishes before the
  // frame that holds it.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "BeforeNavigate2 qor://app/other.htm flags=0 frame=none post=none headers=none ?",
                     "NavigateComplete2 qor://app/other.htm ? state=4", "DocumentComplete qor://app/inner.htm ?",
                     "DocumentComplete qor://app/other.htm ?"}));
  EXPECT_EQ(Exec(u"__r = f.contentWindow.mark + ' ' + f.contentWindow.document.URL"), "other qor://app/other.htm");
  EXPECT_EQ(Location(), "qor://app/outer.htm");
  // window.open in a frame asks through the page's browser (refused here).
  sink->all = false;
  log.clear();
  EXPECT_EQ(Exec(u"__r = String(f.contentWindow.open('sub/x.htm'))"), "null");
  // The address is completed to a full one, while the "from" part names the top page, outer.htm,
  // and not the document in the frame that made the call.
  EXPECT_EQ(log, (std::vector<std::string>{"NewWindow3 flags=0 from=qor://app/outer.htm url=qor://app/sub/x.htm"}));
}

}  // namespace control_commands_test
}  // namespace

namespace {

// In-place activation in a window that is gone fails; in a live one it makes
// the control's window chain.
TEST_F(BrowserControlTest, ActivationInAWindowThatIsGoneFails) {
  Attach();
  HWND gone = CreateWindowExA(0, "Shell Embedding", "", 0, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(gone, nullptr);
  DestroyWindow(gone);
  RECT place{0, 0, 200, 100};
  // The handle still has a value but no window behind it. The failure leaves the control usable:
  // the next attempt, in a live window, succeeds and creates a child there.
  EXPECT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, gone, &place), E_FAIL);
  HWND parent = CreateWindowExA(0, "Shell Embedding", "", 0, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, parent, &place), S_OK);
  EXPECT_NE(FindWindowExA(parent, nullptr, "Shell Embedding", nullptr), nullptr);
  DestroyWindow(parent);
}

// The page's mouse input comes from the "Internet Explorer_Server" window,
// laid out at the rectangle the container gives.
TEST_F(BrowserControlTest, ServerWindowMouseMessagesReachThePage) {
  QorFiles files({{u"qor://app/m.htm",
                   "<body style='margin:0'><div id=a style='height:30px'></div><div id=b style='height:30px'></div>"
                   "<script>var log = []; function rec() { log.push(event.type + ':' + event.srcElement.id + ':' +"
                   " event.clientY); } var n = ['mouseover', 'mousedown', 'mouseup', 'click', 'mouseout'];"
                   " for (var i = 0; i < n.length; ++i) document.attachEvent('on' + n[i], rec);</script>"}});
  Attach();
  HWND parent = CreateWindowExA(0, "Shell Embedding", "", 0, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  // From 10 to 210 the rectangle is 200 pixels wide, which is the width the layout check expects
  // of a block without margins.
  RECT place{10, 10, 210, 110};
  ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, parent, &place), S_OK);
  IOleInPlaceObject* inplace = nullptr;
  ASSERT_EQ(ole->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inplace)), S_OK);
  EXPECT_EQ(inplace->SetObjectRects(&place, &place), S_OK);
  inplace->Release();
  Navigate(u"qor://app/m.htm");
  RunUntilIdle();
  HWND embedding = FindWindowExA(parent, nullptr, "Shell Embedding", nullptr);
  // The page's window sits three levels below the parent. Each step is tried only if the one
  // before found something, because a null parent would make the search start at the desktop.
  HWND view = embedding ? FindWindowExA(embedding, nullptr, "Shell DocObject View", nullptr) : nullptr;
  HWND server = view ? FindWindowExA(view, nullptr, "Internet Explorer_Server", nullptr) : nullptr;
  ASSERT_NE(server, nullptr);
  // The layout follows the rectangle: 200 pixels across.
  EXPECT_EQ(Exec(u"__r = document.getElementById('a').offsetWidth"), "200");
  // The position is packed with x in the low word and y in the high word, relative to the server
  // window. At y = 40 it falls into the second 30 pixel block, so the events name b; the control's
  // own offset of 10 does not enter.
  const LPARAM at = static_cast<LPARAM>(5 | (40 << 16));
  SendMessageA(server, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageA(server, WM_LBUTTONUP, 0, at);
  EXPECT_EQ(Exec(u"__r = log.join(' ')"), "mouseover:b:40 mousedown:b:40 mouseup:b:40 click:b:40");
  // The page is replaced and its messages are run before the window that carries the control is
  // destroyed.
  Navigate(u"about:blank");
  RunUntilIdle();
  DestroyWindow(parent);
}

// The pointer over a link names the link's address in the status text
// (resolved against the page, inside the link's children too), empty again
// off links and when the pointer leaves the window; a move that keeps the
// text tells nothing.
TEST_F(BrowserControlTest, ThePointerOverALinkSetsTheStatusText) {
  QorFiles files({{u"qor://app/s.htm",
                   "<body style='margin:0'><div style='height:30px'><a href='next.htm?x=1'><b>next</b></a></div>"
                   "<div style='height:30px'>plain</div>"
                   "<div style='height:30px'><a href='javascript:void 0'>run</a></div></body>"}});
  Attach();
  HWND parent = CreateWindowExA(0, "Shell Embedding", "", 0, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  RECT place{0, 0, 200, 100};
  ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, parent, &place), S_OK);
  Navigate(u"qor://app/s.htm");
  RunUntilIdle();
  HWND embedding = FindWindowExA(parent, nullptr, "Shell Embedding", nullptr);
  HWND view = embedding ? FindWindowExA(embedding, nullptr, "Shell DocObject View", nullptr) : nullptr;
  HWND server = view ? FindWindowExA(view, nullptr, "Internet Explorer_Server", nullptr) : nullptr;
  ASSERT_NE(server, nullptr);
  log.clear();
  // Seven messages, six entries. (6,6) is still on the first link and adds nothing; (5,45) is
  // plain text and empties the status; (5,75) is the script link. The fifth message empties it
  // again, and (150,5) lies on the link's line but right of its text, so it ends empty too.
  const struct {
    UINT message;
    int x, y;
  } moves[] = {
      {WM_MOUSEMOVE, 5, 5},  {WM_MOUSEMOVE, 6, 6}, {WM_MOUSEMOVE, 5, 45},  {WM_MOUSEMOVE, 5, 75},
      {0x02A3, 0, 0},        {WM_MOUSEMOVE, 5, 5}, {WM_MOUSEMOVE, 150, 5},
  };
  for (const auto& m : moves) SendMessageA(server, m.message, 0, static_cast<LPARAM>(m.x | (m.y << 16)));
  EXPECT_EQ(log, (std::vector<std::string>{"StatusTextChange 'qor://app/next.htm?x=1'", "StatusTextChange ''",
                                           "StatusTextChange 'javascript:void 0'", "StatusTextChange ''",
                                           "StatusTextChange 'qor://app/next.htm?x=1'", "StatusTextChange ''"}));
  Navigate(u"about:blank");
  RunUntilIdle();
  DestroyWindow(parent);
}

// Keys sent to the "Internet Explorer_Server" window reach the focused
// element; a press in the page gives the window the keyboard.
TEST_F(BrowserControlTest, ServerWindowKeyMessagesReachTheFocusedElement) {
  QorFiles files({{u"qor://app/k.htm",
                   "<body style='margin:0'><input id=f style='display:block;width:100px;height:20px'>"
                   "<script>var log = []; function rec() { log.push(event.type + ':' + event.srcElement.tagName + ':' +"
                   " event.keyCode); } var n = ['keydown', 'keypress', 'keyup'];"
                   " for (var i = 0; i < n.length; ++i) document.attachEvent('on' + n[i], rec);</script>"}});
  Attach();
  HWND parent = CreateWindowExA(0, "Shell Embedding", "", 0, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  RECT place{0, 0, 200, 100};
  ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, parent, &place), S_OK);
  Navigate(u"qor://app/k.htm");
  RunUntilIdle();
  HWND embedding = FindWindowExA(parent, nullptr, "Shell Embedding", nullptr);
  HWND view = embedding ? FindWindowExA(embedding, nullptr, "Shell DocObject View", nullptr) : nullptr;
  HWND server = view ? FindWindowExA(view, nullptr, "Internet Explorer_Server", nullptr) : nullptr;
  ASSERT_NE(server, nullptr);
  // The focus starts on the parent, so finding it on the server window after the click shows that
  // the click moved it. The point (5,5) lies inside the 100 by 20 input, which becomes the active
  // element.
  SetFocus(parent);
  const LPARAM at = static_cast<LPARAM>(5 | (5 << 16));
  SendMessageA(server, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageA(server, WM_LBUTTONUP, 0, at);
  EXPECT_EQ(GetFocus(), server);
  EXPECT_EQ(Exec(u"__r = document.activeElement.id"), "f");
  // Sent messages do not pass through a loop's translation, so the WM_CHAR that normally follows a
  // key press is given separately. This also lets a character arrive without its key.
  const struct {
    UINT message;
    WPARAM wparam;
  } kKeys[] = {{WM_KEYDOWN, 'H'}, {WM_CHAR, 'h'}, {WM_KEYUP, 'H'}, {WM_KEYDOWN, 'I'}, {WM_CHAR, 'i'},
               {WM_KEYUP, 'I'},   {WM_CHAR, 0x08}, {WM_CHAR, '!'}};
  // The field goes from "h" to "hi", back to "h" by the backspace 0x08, and then to "h!". The
  // backspace edits the field but fires no keypress, so the list of events goes from the second
  // keyup directly to code 33, the '!'.
  for (const auto& k : kKeys) SendMessageA(server, k.message, k.wparam, 1);
  EXPECT_EQ(Exec(u"__r = log.join(' ')"),
            "keydown:INPUT:72 keypress:INPUT:104 keyup:INPUT:72 keydown:INPUT:73 keypress:INPUT:105 keyup:INPUT:73 "
            "keypress:INPUT:33");
  EXPECT_EQ(Exec(u"__r = document.getElementById('f').value"), "h!");
  Navigate(u"about:blank");
  RunUntilIdle();
  DestroyWindow(parent);
}

// A loopback HTTP server on threads of the test, one per connection: canned
// answers by path; "/stall" takes the request and answers nothing until the
// client goes; "/held..." answers once the test lets it go (or after 20 s).
class CannedServer {
 public:
  // Port 0 lets the system choose a free port, so tests can run side by side. The socket already
  // listens when the constructor returns, so a client may connect before the serving thread has
  // reached accept.
  CannedServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length), 0);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    // The flags are set first, so held and stalled answers can end. Shutting the listener down
    // makes accept fail and the serving thread return. That thread is joined before the connection
    // threads, because it is the one that adds to connections_.
    stopping_ = true;
    release = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    for (std::thread& t : connections_) t.join();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::u16string Url(const std::string& path) const {
    const std::string s = "http://127.0.0.1:" + std::to_string(port_) + path;
    return std::u16string(s.begin(), s.end());
  }
  // Written by the server's threads and read by the test, hence atomic. They let a test wait until
  // the server has reached a given point instead of guessing a delay; a test may set them back to
  // false to use them again.
  std::atomic<bool> stallOpen{false}, stallClosed{false}, slowAsked{false}, release{false};
  std::atomic<int> frameAsked{0}, heldAsked{0};

 private:
  void Serve() {
    for (;;) {
      const int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      // One thread for each connection, so an answer that is held or stalled does not keep the
      // server from taking the next request.
      connections_.emplace_back([this, c] { Answer(c); });
    }
  }
  // Until the test lets held answers go; false after 20 s.
  bool Hold() {
    // 2000 waits of 10 ms make the 20 seconds. The limit keeps a test that never sets release from
    // blocking its connection thread forever.
    for (int i = 0; i < 2000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return release.load();
  }
  void Answer(int c) {
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the headers, or until the client stops sending. A
    // request's body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // Assumes GET: the path starts at index 4 and runs to the next blank. In "GET /w.htm HTTP/1.1"
    // that blank is at 10, so 6 characters are taken. A shorter request gives an empty path and
    // ends as a 404.
    const std::string path = request.size() > 4 ? request.substr(4, request.find(' ', 4) - 4) : std::string();
    std::string status = "200 OK", body, type = "text/html";
    if (path == "/file.zip") {
      type = "application/zip";
      body = "<html><head><title>Zip</title></head><body>zip</body></html>";
    } else if (path == "/save.htm") {
      // The extra header travels inside the status text, since the answer is put together as the
      // status, a line break and the content type. The 401 below is built the same way.
      status = "200 OK\r\nContent-Disposition: attachment; filename=\"save.htm\"";
      body = "<html><head><title>Saved</title></head><body>saved</body></html>";
    } else if (path == "/w.htm") {
      body = "<html><head><title>W</title></head><body>web<div id=box>box</div></body></html>";
    } else if (path == "/s.htm") {
      body = "<html><head><title>S</title><script src='s.js'></script></head><body>slow"
             "<iframe src='f.htm'></iframe></body></html>";
    } else if (path == "/f.htm") {
      ++frameAsked;
      body = "<html><head><script src='fs.js'></script></head><body>frame</body></html>";
    } else if (path == "/s.js") {
      body = "document.title = 'ran';";
    } else if (path == "/fs.js") {
      // The frame page's script, held until the test lets it go.
      slowAsked = true;
      Hold();
      body = "parent.document.title += ' in frame';";
    } else if (path == "/guarded.htm") {
      body = "<html><head><script>var order = [];</script><script src='guarded.js'></script></head>"
             "<body>guarded</body></html>";
    } else if (path.compare(0, 12, "/guarded.js?") == 0 || path == "/guarded.js") {
      // Basic u:p, answered once the test lets it go.
      if (request.find("\r\nAuthorization: Basic dTpw\r\n") == std::string::npos) {
        status = "401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"";
      } else {
        // Counts only requests that carried the credentials; the first, refused request does not
        // get here. A test that waits for this number therefore knows that the client has been
        // asked and has come back.
        ++heldAsked;
        if (!Hold()) status = "503 Not Let Go";
        body = "order.push('let in');";
      }
    } else if (path.compare(0, 5, "/held") == 0) {
      ++heldAsked;
      if (!Hold()) status = "503 Not Let Go";
      // The script and the style sheet are matched by their full path. Another path that begins
      // with "/held", such as "/heldframe.htm", gets the small page.
      body = path == "/held.js"    ? "order.push('ran');"
             : path == "/held.css" ? "#box { display: block; width: 123px }"
                                   : "<html><head><title>late frame</title></head><body>late</body></html>";
    } else if (path == "/stall") {
      stallOpen = true;
      // The 200 ms limit on recv makes the loop come round regularly to look at stopping_. A
      // result of 0 means that the client closed the connection, the sign that its fetch was
      // ended; a timeout alone only means more waiting.
      timeval wait{0, 200000};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      for (;;) {
        const ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && (errno != EAGAIN || stopping_.load()))) break;
      }
      stallClosed = true;
      close(c);
      return;
    } else {
      status = "404 Not Found";
      body = "<html><head><title>Missing</title></head><body>missing</body></html>";
    }
    const std::string answer = "HTTP/1.0 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // the serving thread's
};

// A web page loads on a worker thread with the events of a local page; an
// HTTP error status is a NavigateError and the server's page shows; a
// refused connection leaves an empty page; a stalled fetch keeps the page
// shown and Stop ends its connection.
TEST_F(BrowserControlTest, WebPagesLoadWithTheEventsOfLocalOnes) {
  CannedServer server;
  Attach();
  sink->all = true;
  // Makes a condition for PumpUntil: the newest entry equals the given text. The log is taken by
  // reference, to see entries that arrive while pumping, and the text by value, since the returned
  // condition outlives the call.
  auto ends = [&](const std::string& last) { return [&log = log, last] { return !log.empty() && log.back() == last; }; };
  const std::u16string w = server.Url("/w.htm");
  const std::string ws(w.begin(), w.end());
  log.clear();
  ASSERT_EQ(Navigate(w.c_str()), S_OK);
  ASSERT_TRUE(PumpUntil(ends("ProgressChange -1/10000"))) << ::testing::PrintToString(log);
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeNavigate2 " + ws + " flags=0 frame=none post=none headers=none top",
                                           "DownloadBegin", "ProgressChange 0/10000",
                                           "NavigateComplete2 " + ws + " top state=1", "CommandStateChange 2=off",
                                           "CommandStateChange 1=off", "TitleChange W", "DownloadComplete",
                                           "DocumentComplete " + ws + " top", "ProgressChange -1/10000"}));
  EXPECT_EQ(DocumentProperty(u"title"), "W");

  const std::u16string missing = server.Url("/gone.htm");
  const std::string ms(missing.begin(), missing.end());
  log.clear();
  ASSERT_EQ(Navigate(missing.c_str()), S_OK);
  ASSERT_TRUE(PumpUntil(ends("ProgressChange -1/10000"))) << ::testing::PrintToString(log);
  // Differs from a failed "qor:" load: the server sent a page with its 404, so after NavigateError
  // the load goes on to NavigateComplete2 and DocumentComplete, and the address becomes that of
  // the missing page.
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeNavigate2 " + ms + " flags=0 frame=none post=none headers=none top",
                                           "DownloadBegin", "ProgressChange 0/10000", "NavigateError " + ms + " 404",
                                           "NavigateComplete2 " + ms + " top state=1", "CommandStateChange 2=on",
                                           "CommandStateChange 1=off", "TitleChange Missing", "DownloadComplete",
                                           "DocumentComplete " + ms + " top", "ProgressChange -1/10000"}));

  // A file to save, one the server marks so and one of a type that is no
  // page: FileDownload, and the page on show stays.
  for (const char* file : {"/file.zip", "/save.htm"}) {
    SCOPED_TRACE(file);
    const std::u16string f = server.Url(file);
    const std::string fs(f.begin(), f.end());
    log.clear();
    ASSERT_EQ(Navigate(f.c_str()), S_OK);
    ASSERT_TRUE(PumpUntil(ends("DownloadComplete"))) << ::testing::PrintToString(log);
    // There is no NavigateComplete2 and no error; the fetch ends with DownloadComplete, so that is
    // what the wait looks for. The address and title are still those of the 404 page loaded
    // before.
    EXPECT_EQ(log, (std::vector<std::string>{"BeforeNavigate2 " + fs + " flags=0 frame=none post=none headers=none top",
                                             "DownloadBegin", "ProgressChange 0/10000", "FileDownload active=false",
                                             "DownloadComplete"}));
    EXPECT_EQ(Location(), ms);
    EXPECT_EQ(DocumentProperty(u"title"), "Missing");
  }

  // Nothing listens on a port just closed.
  int refused = 0;
  {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    // Binding and closing is a way to learn a port number nobody is using at that moment, so the
    // connection attempt below is refused instead of timing out.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&at), &length), 0);
    refused = ntohs(at.sin_port);
    close(s);
  }
  const std::string rs = "http://127.0.0.1:" + std::to_string(refused) + "/";
  log.clear();
  ASSERT_EQ(Navigate(std::u16string(rs.begin(), rs.end()).c_str()), S_OK);
  ASSERT_TRUE(PumpUntil(ends("DownloadComplete"))) << ::testing::PrintToString(log);
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeNavigate2 " + rs + " flags=0 frame=none post=none headers=none top",
                                           "DownloadBegin", "ProgressChange 0/10000",
                                           "NavigateError " + rs + " " + std::to_string(static_cast<LONG>(0x800C0004u)),
                                           "DownloadComplete"}));
  EXPECT_EQ(Location(), "about:blank");

  // A page's script and frame from the web, and the frame page's own script,
  // are fetched with the page, off this thread: while the server holds the
  // last of them, the page shown stays live here.
  ASSERT_EQ(Navigate(w.c_str()), S_OK);
  ASSERT_TRUE(PumpUntil(ends("ProgressChange -1/10000")));
  const std::u16string slow = server.Url("/s.htm");
  ASSERT_EQ(Navigate(slow.c_str()), S_OK);
  // This flag is raised by the last link of a chain: s.htm names the frame f.htm, whose page names
  // fs.js. When it is set, the rest has been requested, and the old page is still the one on show.
  ASSERT_TRUE(PumpUntil([&] { return server.slowAsked.load(); }));
  EXPECT_EQ(Location(), ws);
  EXPECT_EQ(DocumentProperty(u"title"), "W");
  server.release = true;
  ASSERT_TRUE(PumpUntil([&] { return Location() == std::string(slow.begin(), slow.end()); }));
  ASSERT_TRUE(PumpUntil(ends("ProgressChange -1/10000")));
  // The page's script sets the title to "ran" and the frame's script appends to it, so the text
  // proves that both ran, in this order.
  EXPECT_EQ(DocumentProperty(u"title"), "ran in frame");
  EXPECT_EQ(server.frameAsked.load(), 1);  // the frame's page came with the page

  // A stalled server: the page shown stays until Stop ends the fetch.
  ASSERT_EQ(Navigate(w.c_str()), S_OK);
  ASSERT_TRUE(PumpUntil(ends("ProgressChange -1/10000")));
  const std::u16string stall = server.Url("/stall");
  log.clear();
  ASSERT_EQ(Navigate(stall.c_str()), S_OK);
  // Waits until the server has the request, so that Stop meets a fetch in progress. The shown
  // document is complete while the browser reports busy: the two states belong to different pages.
  ASSERT_TRUE(PumpUntil([&] { return server.stallOpen.load(); }));
  EXPECT_EQ(Location(), ws);
  EXPECT_EQ(DocumentProperty(u"readyState"), "complete");
  VARIANT_BOOL busy = VARIANT_FALSE;
  browser->get_Busy(&busy);
  EXPECT_EQ(busy, VARIANT_TRUE);
  ASSERT_EQ(browser->Stop(), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return server.stallClosed.load(); }));
  browser->get_Busy(&busy);
  EXPECT_EQ(busy, VARIANT_FALSE);
  EXPECT_EQ(Location(), ws);
  // Stop adds no event to the log, neither an error nor a DownloadComplete.
  EXPECT_EQ(log.back(), "ProgressChange 0/10000");  // nothing after the fetch began
}

// Parts that script adds to a web page load off this thread: the page runs
// on while the server holds them; an inserted script runs when its source
// arrives, then fires load (a missing one fires error), a style sheet lays
// the page out again, and a frame completes when its page comes.
TEST_F(BrowserControlTest, PartsAddedLaterArriveWithoutHoldingThePage) {
  CannedServer server;
  Attach();
  sink->all = true;
  const std::u16string w = server.Url("/w.htm");
  ASSERT_EQ(Navigate(w.c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return DocumentProperty(u"readyState") == "complete"; }));
  const std::string width = Exec(u"__r = document.getElementById('box').offsetWidth");
  // The width before the style sheet must differ from the 123 pixels it sets, or the later wait
  // would prove nothing.
  ASSERT_NE(width, "123");
  log.clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exec(u"var order = [];"
                 "function add(src) { var s = document.createElement('script');"
                 " s.onload = function () { order.push('load ' + src); };"
                 " s.onerror = function () { order.push('error ' + src); };"
                 " s.src = src; document.body.appendChild(s); }"
                 "add('held.js'); add('gone.js');"
                 "var l = document.createElement('link'); l.rel = 'stylesheet'; l.href = 'held.css';"
                 "document.getElementsByTagName('head')[0].appendChild(l);"
                 "var f = document.createElement('iframe'); f.src = 'heldframe.htm'; document.body.appendChild(f);"
                 "order.push('inserted'); __r = order.join()"),
            "inserted");
  // The server holds its answers for up to 20 seconds, so a script call that waited for one of
  // them would go past this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The missing script's error comes; the held ones wait.
  ASSERT_TRUE(PumpUntil([&] { return Exec(u"__r = order.join()") == "inserted,error gone.js"; }));
  // Three held requests are at the server together: the script, the style sheet and the frame
  // page. The width is still the old one, since none has been answered.
  ASSERT_TRUE(PumpUntil([&] { return server.heldAsked.load() == 3; }));
  EXPECT_EQ(Exec(u"__r = document.getElementById('box').offsetWidth"), width);
  server.release = true;
  // The inserted script runs first and its load handler follows. The missing script was added
  // second but finished long before, so insertion order does not decide the order of completion.
  ASSERT_TRUE(PumpUntil([&] { return Exec(u"__r = order.join()") == "inserted,error gone.js,ran,load held.js"; }))
      << Exec(u"__r = order.join()");
  EXPECT_TRUE(PumpUntil([&] { return Exec(u"__r = document.getElementById('box').offsetWidth") == "123"; }));
  const std::u16string held = server.Url("/heldframe.htm");
  const std::string frame(held.begin(), held.end());
  EXPECT_TRUE(PumpUntil([&] {
    return std::find(log.begin(), log.end(), "DocumentComplete " + frame + " ?") != log.end();
  })) << ::testing::PrintToString(log);
  EXPECT_EQ(Exec(u"__r = frames[0].document.title"), "late frame");
}

// A part on the way when the page goes (another navigation, closing) or
// Stop is asked: its transfer ends, and it never runs against the page that
// follows.
TEST_F(BrowserControlTest, LeavingAPageEndsTheFetchesOfItsParts) {
  CannedServer server;
  Attach();
  const std::u16string w = server.Url("/w.htm");
  ASSERT_EQ(Navigate(w.c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return DocumentProperty(u"readyState") == "complete"; }));
  Exec(u"var s = document.createElement('script'); s.src = 'stall'; document.body.appendChild(s);"
       "var h = document.createElement('script'); h.src = 'held.js'; document.body.appendChild(h);");
  EXPECT_FALSE(server.stallClosed.load());
  // Both requests have to be at the server before the page is left; otherwise the navigation could
  // come before the fetches and there would be nothing to end.
  ASSERT_TRUE(PumpUntil([&] { return server.stallOpen.load() && server.heldAsked.load() == 1; }));
  ASSERT_EQ(Navigate(w.c_str()), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return server.stallClosed.load(); }));
  ASSERT_TRUE(PumpUntil([&] { return DocumentProperty(u"readyState") == "complete"; }));
  // Declared in the new page so that the old page's held.js, if it ran here, would add "ran" to
  // it. The empty list at the end is the proof that it did not.
  Exec(u"var order = []");
  server.release = true;
  // Real time, so that an answer just released could still cross the socket and reach this
  // thread's queue before the messages are run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RunUntilIdle();
  EXPECT_EQ(Exec(u"__r = order.join()"), "");
  // Stop ends them too; the page stays.
  server.stallOpen = server.stallClosed = false;
  Exec(u"var s = document.createElement('script'); s.src = 'stall'; document.body.appendChild(s);");
  ASSERT_TRUE(PumpUntil([&] { return server.stallOpen.load(); }));
  ASSERT_EQ(browser->Stop(), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return server.stallClosed.load(); }));
  EXPECT_EQ(DocumentProperty(u"title"), "W");
}

// A part whose server asks for credentials: the host is asked on this
// thread, and the part is fetched again off it, for a script the page's
// markup names (before the page shows) and for one script inserts.
TEST_F(BrowserControlTest, CredentialsForPartsAreAskedHereAndTheFetchGoesOffTheThread) {
  CannedServer server;
  Attach();
  site.credentials = u"u:p";
  const std::u16string w = server.Url("/w.htm");
  ASSERT_EQ(Navigate(w.c_str()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return DocumentProperty(u"readyState") == "complete"; }));
  const std::u16string guarded = server.Url("/guarded.htm");
  ASSERT_EQ(Navigate(guarded.c_str()), S_OK);
  // Reaching 1 means that the site was asked and the script was requested again with credentials,
  // while the new page is not on show yet.
  ASSERT_TRUE(PumpUntil([&] { return server.heldAsked.load() == 1; }));
  // The page shown stays live while the part is held.
  EXPECT_EQ(Location(), std::string(w.begin(), w.end()));
  EXPECT_EQ(Exec(u"__r = document.title"), "W");
  server.release = true;
  ASSERT_TRUE(PumpUntil([&] { return Location() == std::string(guarded.begin(), guarded.end()); }));
  ASSERT_TRUE(PumpUntil([&] { return DocumentProperty(u"readyState") == "complete"; }));
  EXPECT_EQ(Exec(u"__r = order.join()"), "let in");
  // Closes the gate again before the second script is inserted, so that its answer is held too and
  // the elapsed time measures only the inserting.
  server.release = false;
  const auto start = std::chrono::steady_clock::now();
  Exec(u"var s = document.createElement('script'); s.onload = function () { order.push('load'); };"
       "s.src = 'guarded.js?again'; document.body.appendChild(s);");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(PumpUntil([&] { return server.heldAsked.load() == 2; }));
  server.release = true;
  // The first "let in" comes from the script in the markup, the second from the inserted one,
  // whose load handler then adds "load". The query "?again" makes its address differ from the
  // first script's while the server still answers it the same way.
  EXPECT_TRUE(PumpUntil([&] { return Exec(u"__r = order.join()") == "let in,let in,load"; }))
      << Exec(u"__r = order.join()");
  // One entry for each guarded script, both naming the thread that created the control, although
  // the fetches themselves run elsewhere.
  EXPECT_EQ(site.authenticated, (std::vector<DWORD>{GetCurrentThreadId(), GetCurrentThreadId()}));
}

}  // namespace
