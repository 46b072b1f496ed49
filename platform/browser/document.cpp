// A loaded page: its realm and window shim, script elements, the legacy
// event dispatch, window timers, loading and unloading.
#include "platform/browser/dom.h"
#include "platform/browser/input.h"
#include "platform/browser/layout.h"
#include "platform/browser/paint.h"
#include "platform/browser/style_tree.h"
#include "platform/user/thread_calls.h"

#include <plat/clock.h>
#include <plat/cookies.h>
#include <plat/file.h>
#include <plat/guids.h>
#include <plat/handles.h>
#include <plat/thread.h>
#include <plat/urlmon.h>
#include <plat/user.h>
#include <plat/webfetch.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace plat::browser {

namespace {

// The window's script side, installed into every realm before the page's
// first script. Globals forward to the native window host; the helpers it
// answers are how the engine enters script (errors are reported there, with
// the window's onerror first).
constexpr char16_t kWindowShim[] = uR"JS((function (g, h) {
  var def = Object.defineProperty;
  delete g.__qorHost;
  function own(n, v) { def(g, n, {value: v, writable: true, enumerable: true, configurable: true}); }
  function live(n, get) {
    def(g, n, {get: get, set: function (v) { own(n, v); }, enumerable: false, configurable: true});
  }
  var proto = Object.create(Object.getPrototypeOf(g));
  Object.setPrototypeOf(g, proto);
  g.window = g; g.self = g; g.top = g; g.parent = g; g.frames = g;
  g.opener = null; g.name = ''; g.status = '';
  g.onload = null; g.onunload = null; g.onbeforeunload = null; g.onerror = null;
  g.onresize = null; g.onscroll = null;
  live('document', function () { return h.document; });
  live('event', function () { return h.event; });
  live('external', function () { return h.external; });
  live('length', function () { return h.frameCount; });
  var call = Function.prototype.call;
  function report(e, url, line) {
    var msg = e && e.message !== undefined ? String(e.message) : String(e);
    var ln = typeof line == 'number' ? line : (e && typeof e.lineNumber == 'number' ? e.lineNumber : 0);
    var num = e && typeof e.number == 'number' ? e.number : -2146827850;
    try {
      var f = g.onerror;
      if (f && call.call(f, g, msg, url, ln) === true) return;
    } catch (x) {}
    h.reportError(msg, url, ln, num);
  }
  g.setTimeout = function (f, t, l) { return h.setTimeout(f, t === undefined ? 0 : t, false, l === undefined ? null : l); };
  g.setInterval = function (f, t, l) { return h.setTimeout(f, t === undefined ? 0 : t, true, l === undefined ? null : l); };
  g.clearTimeout = g.clearInterval = function (id) { h.clearTimeout(id === undefined ? 0 : id); };
  g.alert = function (m) { h.alert(m === undefined ? '' : String(m)); };
  g.confirm = function (m) { return h.confirm(m === undefined ? '' : String(m)); };
  g.prompt = function () { return null; };
  g.attachEvent = function (n, f) { return h.attachEvent(String(n), f); };
  g.detachEvent = function (n, f) { h.detachEvent(String(n), f); };
  g.close = function () { h.close(); };
  function text(v) { return v === undefined || v === null ? '' : String(v); }
  g.open = function (u, n, f) { return h.open(text(u), text(n), text(f)); };
  function pixels(v) { v = Number(v); return isFinite(v) ? Math.floor(v) : 0; }
  g.moveTo = function (x, y) { h.setWindow(264, pixels(x)); h.setWindow(265, pixels(y)); };
  g.resizeTo = function (w, v) { h.setWindow(266, pixels(w)); h.setWindow(267, pixels(v)); };
  // location: the parts of the page URL, read at each use; writes navigate.
  var location = {};
  function part(i) {
    var m = /^([a-z][a-z0-9+.-]*:)?(\/\/([^\/?#]*))?([^?#]*)(\?[^#]*)?(#.*)?$/i.exec(h.url) || [];
    return m[i] || '';
  }
  function go(u) { h.navigate(String(u)); }
  var parts = {protocol: 1, host: 3, pathname: 4, search: 5};
  for (var p in parts) (function (i) { def(location, p, {get: function () { return part(i); }, enumerable: true}); })(parts[p]);
  def(location, 'hostname', {get: function () { return part(3).replace(/:\d*$/, ''); }, enumerable: true});
  def(location, 'port', {get: function () { var m = /:(\d*)$/.exec(part(3)); return m ? m[1] : ''; }, enumerable: true});
  def(location, 'href', {get: function () { return h.url; }, set: go, enumerable: true});
  // A new hash moves within the page (to the element of that id or name).
  def(location, 'hash', {get: function () { return part(6); }, set: function (v) {
    v = String(v);
    go(h.url.replace(/#.*$/, '') + '#' + (v.charAt(0) == '#' ? v.substring(1) : v));
  }, enumerable: true});
  location.assign = go; location.replace = go;
  location.reload = function () { go(h.url); };
  location.toString = function () { return h.url; };
  def(g, 'location', {get: function () { return location; }, set: go, enumerable: true, configurable: true});
  // The virtual screen and the navigator.
  g.screen = {colorDepth: 32};
  var sides = {width: 0, height: 1, availWidth: 2, availHeight: 3};
  for (var n in sides) (function (i) { def(g.screen, n, {get: function () { return h.screenSide(i); }, enumerable: true}); })(sides[n]);
  var ua = String(h.userAgent);
  g.navigator = {userAgent: ua, appName: 'Microsoft Internet Explorer', appCodeName: 'Mozilla',
                 appVersion: ua.replace(/^Mozilla\//, ''), platform: 'Win32', cookieEnabled: true};
  g.clientInformation = g.navigator;
  g.focus = function () { h.focus(); }; g.blur = function () {};
  // The travel log of the page's browser: back, forward and go(n).
  function travel(n) { n = Math.floor(Number(n)); if (isFinite(n) && n) h.travel(n); }
  g.history = {back: function () { travel(-1); }, forward: function () { travel(1); }, go: travel};
  def(g.history, 'length', {get: function () { return h.historyLength; }, enumerable: true});
  // The viewport scrolls as the root element.
  g.scrollTo = g.scroll = function (x, y) {
    var root = h.document.documentElement;
    if (root) { root.scrollLeft = pixels(x); root.scrollTop = pixels(y); }
  };
  // new Option(text, value, defaultSelected, selected).
  g.Option = function (t, v, d, s) {
    var o = h.document.createElement('option');
    if (t !== undefined) o.innerText = String(t);
    if (v !== undefined) o.value = String(v);
    if (d) o.defaultSelected = true;
    if (s || d) o.selected = true;
    return o;
  };
  g.print = function () { h.print(); };
  var missing = ['showModalDialog', 'showModelessDialog', 'createPopup', 'navigate'];
  for (var i = 0; i < missing.length; ++i) (function (n) { g[n] = function () { h.unsupported(n); }; })(missing[i]);
  g.execScript = function (code, l) {
    h.execScript(String(code), l === undefined || l === null ? '' : String(l));
    return null;
  };
  return {
    compile: function (params, body, url) {
      try { return params ? new Function(params, body) : new Function(body); } catch (e) { report(e, url); return null; }
    },
    name: function (n) {
      if (Object.prototype.hasOwnProperty.call(proto, n)) return;
      def(proto, n, {get: function () { return h.named(n); }, set: function (v) { own(n, v); }, configurable: true});
    },
    // window.frames is the window: its length and indexes are the page's
    // frames, in document order (an index past the end is undefined).
    frame: function (i) {
      if (Object.prototype.hasOwnProperty.call(proto, i)) return;
      def(proto, i, {get: function () { return h.frame(i); }, set: function (v) { own(i, v); }, configurable: true});
    },
    report: function (msg, url, line, num) { var e = new Error(msg); e.number = num; report(e, url, line); }
  };
})(this, __qorHost))JS";

// Maps a running timer's id to the page that set it, because TimerProc is handed an id and no
// page. It is per thread, as a timer set without a window fires on the thread that set it.
// AddTimer creates the table with the thread's first timer, and ClearTimer deletes it again with
// the last.
thread_local std::map<UINT_PTR, DocState*>* t_timers = nullptr;

// Guards the map in Fetchers(), which SetSchemeFetcher, Fetch and Navigate may reach from
// different threads. Take it before calling Fetchers().
std::mutex g_fetchersLock;
// The map is built on first use, so a fetcher may be registered during static initialization. Its
// keys are lower-case schemes without the colon, such as "qor"; lookups must lower-case the scheme
// first.
std::map<std::u16string, SchemeFetcher>& Fetchers() {
  static std::map<std::u16string, SchemeFetcher> fetchers;
  return fetchers;
}

// The text of window.name ("" when it is not text).
std::u16string WindowName(IDispatchEx* window) {
  BSTR n = SysAllocString(u"name");
  DISPID id = 0;
  std::u16string out;
  // The lookup does not pass fdexNameEnsure, so asking for a name that is missing does not create
  // it on the window.
  if (SUCCEEDED(window->GetDispID(n, fdexNameCaseSensitive, &id))) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(window->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr)) && v.vt == VT_BSTR &&
        v.bstrVal)
      out.assign(v.bstrVal, SysStringLen(v.bstrVal));
    VariantClear(&v);
  }
  SysFreeString(n);
  return out;
}

// Reads a property and returns it when it holds an object, with a reference the caller must
// release. A missing property, a failing getter and a value of another type, such as null or text,
// give nullptr, so a window whose onerror is still null reads as having no handler.
IDispatch* MemberDispatch(IDispatchEx* obj, const char16_t* name) {
  BSTR n = SysAllocString(name);
  DISPID id = 0;
  IDispatch* out = nullptr;
  if (SUCCEEDED(obj->GetDispID(n, fdexNameCaseSensitive, &id))) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(obj->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr)) && v.vt == VT_DISPATCH &&
        v.pdispVal) {
      out = v.pdispVal;
      // The reference is taken before VariantClear drops the one the variant holds; in the other
      // order the object could be gone before it is returned.
      out->AddRef();
    }
    VariantClear(&v);
  }
  SysFreeString(n);
  return out;
}

// Calls fn(args...) with `this` set when given; args in script order.
HRESULT CallFunction(IDispatch* fn, std::vector<VARIANT>& args, VARIANT* result) {
  // DISPPARAMS wants the last argument first, so (params, body, url) is passed as url, body,
  // params. The copy is bitwise and owns nothing: the strings still belong to args, and the caller
  // clears them there.
  std::vector<VARIANT> rev(args.rbegin(), args.rend());
  DISPPARAMS dp{rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
  VARIANT scratch;
  VariantInit(&scratch);
  const HRESULT hr =
      fn->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &dp, result ? result : &scratch, nullptr, nullptr);
  VariantClear(&scratch);
  return hr;
}

// The variant owns a new string, so whoever calls this clears it. Long and Disp own nothing and
// need no clearing.
VARIANT Text(const std::u16string& s) {
  VARIANT v;
  SetText(&v, s);
  return v;
}

VARIANT Long(LONG n) {
  VARIANT v;
  SetLong(&v, n);
  return v;
}

// A null pointer becomes VT_NULL rather than an empty variant, so script sees null and not
// undefined.
VARIANT Disp(IDispatch* d) {
  VARIANT v;
  VariantInit(&v);
  if (d) {
    v.vt = VT_DISPATCH;
    v.pdispVal = d;  // borrowed: the caller keeps it alive and does not clear
  } else {
    v.vt = VT_NULL;
  }
  return v;
}

// Finds the page through the thread's table and then the code through the page's own. A miss in
// either means the timer was cleared while its message was still on the way, and the call ends
// there.
void TimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  if (!t_timers) return;
  const auto it = t_timers->find(id);
  if (it == t_timers->end()) return;
  DocState* doc = it->second;
  const auto t = doc->timers.find(id);
  if (t == doc->timers.end()) return;
  // The code is copied before it runs. Script may clear this very timer or unload the page, and
  // both free the stored value.
  VARIANT code;
  VariantInit(&code);
  VariantCopy(&code, &t->second.code);
  // A system timer goes on firing until it is killed, so a one-shot is cleared here. Doing it
  // before the call also keeps it from firing again while its code waits in a message loop. The
  // iterator t is dead afterwards for a one-shot; from here on use the copied code.
  if (!t->second.repeat) doc->ClearTimer(id);
  if (code.vt == VT_DISPATCH && code.pdispVal) {
    doc->Invoke(code.pdispVal, doc->global, nullptr, nullptr);
  } else {
    doc->RunScript(ToText(&code), doc->url, 1);
  }
  VariantClear(&code);
}

// Takes the text before the first colon as a scheme if it starts with a letter and goes on with
// letters, digits, '+', '-' or '.'. So "page.htm?t=a:b" has none, because the '?' before the colon
// fails the test.
bool HasScheme(const std::u16string& url) {
  const size_t colon = url.find(u':');
  if (colon == std::u16string::npos || colon < 2) return false;  // "C:" is a drive
  for (size_t i = 0; i < colon; ++i) {
    const char16_t c = url[i];
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' ||
                                                                                 c == u'-' || c == u'.'))))
      return false;
  }
  return true;
}

std::u16string Resolve(const std::u16string& base, const std::u16string& url) {
  if (url.empty()) return base;
  // A base of a scheme with a namespace handler: the handler combines.
  if (!HasNameSpace(url) && HasNameSpace(base)) {
    // When the handler cannot combine the two, the general rules below are used for its scheme as
    // well.
    std::u16string combined;
    if (CombineThroughNameSpace(base, url, &combined)) return combined;
  }
  if (HasScheme(url) || base.empty()) return url;
  // A fragment keeps the base's query; anything else replaces both.
  if (url[0] == u'#') return base.substr(0, base.find(u'#')) + url;
  std::u16string b = base.substr(0, base.find_first_of(u"?#"));
  if (url[0] == u'/') {
    // Against the base's authority ("qor://app/...") or its scheme root.
    const size_t colon = b.find(u':');
    if (colon != std::u16string::npos && b.compare(colon + 1, 2, u"//") == 0 && url.compare(0, 2, u"//") != 0) {
      const size_t slash = b.find(u'/', colon + 3);
      return (slash == std::u16string::npos ? b : b.substr(0, slash)) + url;
    }
    // Reached by "//host/x", which takes just the scheme of the base, and by a base without "//"
    // after its scheme. A base with no colon leaves the address as it is.
    return colon != std::u16string::npos ? b.substr(0, colon + 1) + url : url;
  }
  const size_t slash = b.find_last_of(u"/\\");
  std::u16string dir = slash == std::u16string::npos ? std::u16string() : b.substr(0, slash + 1);
  std::u16string rel = url;
  // Each leading "../" takes one folder off dir. The search starts at size - 2 to step over the
  // trailing slash: for "a/b/" it starts at the 'b', finds the slash at 1 and leaves "a/". With no
  // further slash to stop at, the rest of rel is joined as it stands.
  while (rel.compare(0, 3, u"../") == 0 && dir.size() > 1) {
    const size_t up = dir.find_last_of(u"/\\", dir.size() - 2);
    if (up == std::u16string::npos) break;
    dir.resize(up + 1);
    rel.erase(0, 3);
  }
  while (rel.compare(0, 2, u"./") == 0) rel.erase(0, 2);
  return dir + rel;
}

// Replaces bytes with the file's content. An empty file succeeds with no bytes; a file that does
// not open leaves bytes untouched; a read that fails midway returns false with what had been read
// so far.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  char buf[65536];
  DWORD got = 0;
  // The loop ends in two ways, and ok tells them apart: a successful read of 0 bytes is the end of
  // the file, while a failed read leaves ok false.
  bool ok = true;
  while ((ok = ReadFile(f, buf, sizeof buf, &got, nullptr) != FALSE) && got > 0) bytes.append(buf, got);
  CloseHandle(f);
  return ok;
}

// Chooses the type by the ending alone, without regard to case. Unknown endings become text/plain,
// which LoadBytes shows as text instead of parsing as markup. A query has to be cut off
// beforehand, as Fetch does for file: addresses, or the ending would not match.
std::string MimeOf(const std::u16string& path) {
  const std::u16string p = Lower(path);
  auto ends = [&](const char16_t* e) {
    const std::u16string s(e);
    return p.size() >= s.size() && p.compare(p.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(u".htm") || ends(u".html") || ends(u".hta")) return "text/html";
  if (ends(u".js")) return "application/javascript";
  if (ends(u".css")) return "text/css";
  return "text/plain";
}

// Decodes on UTF-8 bytes, so "%C3%A9" yields the two bytes of one character. "a%20b" becomes "a
// b", since 2 * 16 + 0 = 32 is the space. A '%' without two hex digits after it is copied
// unchanged.
std::string PercentDecode(const std::u16string& s) {
  const std::string u = Utf8(s);
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    if (u[i] == '%' && i + 2 < u.size() && hex(u[i + 1]) >= 0 && hex(u[i + 2]) >= 0) {
      out += static_cast<char>(hex(u[i + 1]) * 16 + hex(u[i + 2]));
      i += 2;
    } else {
      out += u[i];
    }
  }
  return out;
}

}  // namespace

std::u16string ResolveUrl(const std::u16string& base, const std::u16string& url) { return Resolve(base, url); }
std::u16string WindowNameOf(IDispatchEx* window) { return WindowName(window); }
IDispatch* MemberOf(IDispatchEx* object, const char16_t* name) { return MemberDispatch(object, name); }

// Registers the fetcher for a scheme or replaces the present one; an empty fetcher removes the
// entry. A fetch already running is not affected, because Fetch works on its own copy.
void SetSchemeFetcher(const std::u16string& scheme, SchemeFetcher fetcher) {
  std::lock_guard<std::mutex> lock(g_fetchersLock);
  if (fetcher)
    Fetchers()[Lower(scheme)] = std::move(fetcher);
  else
    Fetchers().erase(Lower(scheme));
}

// ---- the window host ----

namespace {
// These ids tie a name in Members to its case in Get or Call. They start at 1 because 0 is
// DISPID_VALUE, the default member of an object.
enum : DISPID {
  kWDocument = 1, kWEvent, kWExternal, kWSetTimeout, kWClearTimeout, kWAlert, kWConfirm, kWAttachEvent,
  kWDetachEvent, kWClose, kWCc, kWReportError, kWNamed, kWUnsupported, kWUrl, kWNavigate, kWUserAgent,
  kWExecScript, kWSetWindow, kWFocus, kWOpen, kWFrameCount, kWFrame, kWPrint, kWTravel,
  kWHistoryLength, kWScreenSide,
};
}

// The names the window shim uses on its host object. A new one needs an entry here and a case in
// Get (kGet) or Call (kCall); without the case the use ends in DISP_E_MEMBERNOTFOUND.
const std::vector<DispObj::Member>& WindowHost::Members() const {
  static const std::vector<Member> members = {
      {u"document", kWDocument, kGet}, {u"event", kWEvent, kGet}, {u"external", kWExternal, kGet},
      {u"setTimeout", kWSetTimeout, kCall}, {u"clearTimeout", kWClearTimeout, kCall}, {u"alert", kWAlert, kCall},
      {u"confirm", kWConfirm, kCall}, {u"attachEvent", kWAttachEvent, kCall},
      {u"detachEvent", kWDetachEvent, kCall}, {u"close", kWClose, kCall}, {u"cc", kWCc, kCall},
      {u"reportError", kWReportError, kCall}, {u"named", kWNamed, kCall},
      {u"unsupported", kWUnsupported, kCall}, {u"url", kWUrl, kGet}, {u"navigate", kWNavigate, kCall},
      {u"userAgent", kWUserAgent, kGet}, {u"execScript", kWExecScript, kCall},
      {u"setWindow", kWSetWindow, kCall}, {u"focus", kWFocus, kCall}, {u"open", kWOpen, kCall},
      {u"frameCount", kWFrameCount, kGet}, {u"frame", kWFrame, kCall}, {u"print", kWPrint, kCall},
      {u"travel", kWTravel, kCall}, {u"historyLength", kWHistoryLength, kGet},
      {u"screenSide", kWScreenSide, kCall},
  };
  return members;
}

// Answers the shim's property reads. A page that is closed but still attached can be read, unlike
// Call, which refuses it.
HRESULT WindowHost::Get(DISPID id, VARIANT* out) {
  if (!doc_) return E_FAIL;
  switch (id) {
    case kWDocument: SetDispatch(out, doc_->root); return S_OK;
    // Events nest when a handler causes another event, so the list works as a stack: the innermost
    // one is window.event, and the outer one shows again when it ends.
    case kWEvent: SetDispatch(out, doc_->events.empty() ? nullptr : doc_->events.back()); return S_OK;
    case kWExternal:
      // The site is asked once per page, at the first use. The flag is needed besides the pointer
      // because a null answer has to be remembered too. The page owns the reference, and Teardown
      // releases it.
      if (!doc_->externalAsked) {
        doc_->externalAsked = true;
        if (doc_->site) doc_->external = doc_->site->GetExternal();
      }
      SetDispatch(out, doc_->external);
      return S_OK;
    case kWUrl: SetText(out, doc_->url); return S_OK;
    case kWFrameCount: SetLong(out, static_cast<LONG>(doc_->FrameElements().size())); return S_OK;
    case kWHistoryLength: SetLong(out, doc_->site ? doc_->site->HistoryLength() : 0); return S_OK;
    case kWUserAgent: {
      std::u16string ua = doc_->site ? doc_->site->UserAgent() : std::u16string();
      SetText(out, ua.empty() ? std::u16string(kEngineUserAgent) : ua);
      return S_OK;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

// Carries out the shim's calls. Before each DISP_E_EXCEPTION returned here, pendingError_ and
// pendingNumber_ are filled in, as they carry the message and number of the error. Results that
// are not set leave out as it came.
HRESULT WindowHost::Call(DISPID id, const Args& args, VARIANT* out) {
  if (!doc_ || doc_->closed) {
    pendingError_ = u"script of a closed document";
    pendingNumber_ = static_cast<LONG>(E_FAIL);
    return DISP_E_EXCEPTION;
  }
  switch (id) {
    case kWSetTimeout: {
      const VARIANT* code = args[0];
      // The shim passes null when script gave no language, and that must count as no language and
      // not as the name of one.
      const std::u16string lang = args[3] && args[3]->vt == VT_NULL ? std::u16string() : ToText(args[3]);
      if (!lang.empty() && !EqualNoCase(lang, u"jscript") && !EqualNoCase(lang, u"javascript")) {
        pendingError_ = EqualNoCase(lang, u"vbscript") ? u"VBScript is not supported" : lang + u" is not supported";
        pendingNumber_ = static_cast<LONG>(E_FAIL);
        return DISP_E_EXCEPTION;
      }
      // Something that is neither a function nor text sets no timer and yields id 0, the same
      // answer AddTimer gives when it fails. Clearing id 0 later does nothing.
      if (!code || (code->vt != VT_DISPATCH && code->vt != VT_BSTR)) {
        SetLong(out, 0);
        return S_OK;
      }
      SetLong(out, static_cast<LONG>(doc_->AddTimer(code, ToLong(args[1], 0), ToBool(args[2]))));
      return S_OK;
    }
    case kWClearTimeout: doc_->ClearTimer(static_cast<UINT_PTR>(ToLong(args[0], 0))); return S_OK;
    case kWAlert:
      if (doc_->site) doc_->site->ShowMessage(ToText(args[0]), 0x30);
      return S_OK;
    // Without a site there is nobody to ask, and the question counts as confirmed.
    case kWConfirm: SetBool(out, !doc_->site || doc_->site->ShowMessage(ToText(args[0]), 0x21) == 1); return S_OK;
    case kWAttachEvent:
    case kWDetachEvent: {
      const std::u16string name = Lower(ToText(args[0]));
      const VARIANT* f = args[1];
      // The name must be "on" and at least one more letter. The list is kept under the rest in
      // lower case, so "onLoad" is stored as "load", the key FireWindow looks up.
      if (name.size() < 3 || name.compare(0, 2, u"on") != 0 || !f || f->vt != VT_DISPATCH || !f->pdispVal) {
        SetBool(out, false);
        return S_OK;
      }
      AttachOrDetachHandler(attached[name.substr(2)], f->pdispVal, id == kWAttachEvent, out);
      return S_OK;
    }
    case kWClose:
      if (doc_->site) doc_->site->OnWindowClose();
      return S_OK;
    case kWFocus:
      if (doc_->site) doc_->site->OnFocus();
      return S_OK;
    case kWScreenSide: {
      // The primary monitor's width and height, then its work area's.
      MONITORINFO info{};
      info.cbSize = sizeof info;
      if (!GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) return S_OK;
      // The index is the one the shim's screen object passes: 0 and 1 are the monitor's width and
      // height, 2 and 3 those of the work area. Index 3, for example, is not below 2, so it takes
      // rcWork, and being odd it takes the height.
      const RECT& r = ToLong(args[0], 0) < 2 ? info.rcMonitor : info.rcWork;
      SetLong(out, ToLong(args[0], 0) % 2 == 0 ? r.right - r.left : r.bottom - r.top);
      return S_OK;
    }
    case kWTravel: {
      const LONG steps = ToLong(args[0], 0);
      if (steps != 0 && doc_->site) doc_->site->OnTravel(steps);
      return S_OK;
    }
    case kWPrint:
      // The page goes on whatever became of the print.
      if (doc_->site)
        doc_->site->OnPrint();
      else
        doc_->LogOnce(u"printing without a host");
      return S_OK;
    case kWOpen: {
      // An empty address opens a blank page.
      const std::u16string given = ToText(args[0]);
      // The empty case comes first because Resolve would turn an empty address into the page's
      // own.
      const std::u16string target = given.empty() ? std::u16string(u"about:blank") : Resolve(doc_->BaseUrl(), given);
      // The last argument tells the site whether an event is being handled at this moment, that
      // is, whether the call comes from inside a handler.
      IDispatch* opened =
          doc_->site ? doc_->site->OnOpenWindow(target, ToText(args[1]), ToText(args[2]), !doc_->events.empty())
                     : nullptr;
      SetDispatch(out, opened);
      // The site hands over a reference of its own, which is given up once the result has been
      // set.
      if (opened) opened->Release();
      return S_OK;
    }
    case kWSetWindow: {
      const LONG event = ToLong(args[0], 0);
      // Just the four codes that moveTo and resizeTo send get through; others are dropped
      // silently.
      if (doc_->site && event >= 264 && event <= 267) doc_->site->OnWindowSet(event, ToLong(args[1], 0));
      return S_OK;
    }
    case kWExecScript: {
      // Errors are the realm's: reported (or handed back to the calling
      // script, which then sees the original error object).
      if (!doc_->realm || doc_->scriptStopped) return E_FAIL;
      EXCEPINFO ei;
      std::memset(&ei, 0, sizeof ei);
      const HRESULT hr = doc_->realm->ExecScript(ToText(args[0]), ToText(args[1]), out, &ei);
      if (FAILED(hr)) return PassException(hr, ei);
      return S_OK;
    }
    case kWNavigate: {
      const std::u16string target = Resolve(doc_->BaseUrl(), ToText(args[0]));
      if (doc_->site)
        doc_->site->OnNavigate(target);
      else
        doc_->LogOnce(u"navigation without a host");
      return S_OK;
    }
    case kWCc: {
      std::u16string text, message;
      if (!doc_->cc.Process(ToText(args[0]), text, message)) {
        pendingError_ = message;
        pendingNumber_ = plat::script::kSyntaxErrorNumber;
        return DISP_E_EXCEPTION;
      }
      SetText(out, text);
      return S_OK;
    }
    case kWReportError: {
      // This goes to Report and not to RealmError, because the shim's report function has already
      // offered the error to window.onerror. Going through RealmError would call the handler
      // twice.
      ScriptError e;
      e.message = ToText(args[0]);
      e.url = ToText(args[1]);
      e.line = ToLong(args[2], 0);
      e.number = ToLong(args[3], 0);
      doc_->Report(e);
      return S_OK;
    }
    case kWNamed: return doc_->Named(ToText(args[0]), out);
    case kWFrame: {
      // Past the end: undefined (out stays VT_EMPTY).
      const std::vector<Node*> frames = doc_->FrameElements();
      // A missing index reads as -1 and so falls out of range like one past the end.
      const LONG i = ToLong(args[0], -1);
      if (i >= 0 && static_cast<size_t>(i) < frames.size()) return doc_->FrameWindow(frames[i], out);
      return S_OK;
    }
    case kWUnsupported:
      // The log has one line per name and page, while the script error below is raised on each
      // call.
      doc_->LogOnce(ToText(args[0]));
      pendingError_ = u"not supported: " + ToText(args[0]);
      pendingNumber_ = static_cast<LONG>(E_NOTIMPL);
      return DISP_E_EXCEPTION;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// ---- script entries ----

namespace {
// Clears the structure after freeing its strings, so a second call on it does no harm;
// SysFreeString accepts null.
void FreeExcepInfo(EXCEPINFO& ei) {
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrHelpFile);
  std::memset(&ei, 0, sizeof ei);
}

// Calls fn with `this` (the named DISPID_THIS argument) and the arguments in
// script order. An error escaping a script function is the realm's: it is
// reported, or waits in the frame of the host call that led here.
HRESULT CallWithThis(IDispatch* fn, IDispatch* self, const std::vector<VARIANT>& args, VARIANT* result) {
  std::vector<VARIANT> rg;
  DISPID named = DISPID_THIS;
  // A named argument comes first in the array, followed by the others in reverse. A call f(a, b)
  // with `this` set to w is passed as w, b, a, with three arguments of which one is named.
  if (self) rg.push_back(Disp(self));
  rg.insert(rg.end(), args.rbegin(), args.rend());
  DISPPARAMS dp{rg.empty() ? nullptr : rg.data(), self ? &named : nullptr, static_cast<UINT>(rg.size()),
                self ? 1u : 0u};
  VARIANT scratch;
  VariantInit(&scratch);
  EXCEPINFO ei;
  std::memset(&ei, 0, sizeof ei);
  // The handler may detach or replace itself while it runs; this reference keeps the function
  // alive until the call is back.
  fn->AddRef();
  IDispatchEx* ex = nullptr;
  HRESULT hr;
  // Script functions are called through InvokeEx. An object that has no IDispatchEx gets the same
  // arguments through plain Invoke.
  if (SUCCEEDED(fn->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) && ex) {
    hr = ex->InvokeEx(DISPID_VALUE, 0, DISPATCH_METHOD, &dp, result ? result : &scratch, &ei, nullptr);
    ex->Release();
  } else {
    hr = fn->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &dp, result ? result : &scratch, &ei, nullptr);
  }
  fn->Release();
  FreeExcepInfo(ei);
  VariantClear(&scratch);
  return hr;
}
}  // namespace

bool DocState::RunScript(const std::u16string& code, const std::u16string& url, LONG line) {
  if (closed || scriptStopped || !realm) return false;
  // Counts this call among those running in the page. Script may unload the page from inside, and
  // Teardown waits while depth is above 0, so the members used after the script returns are still
  // there. The other entries into script hold the same guard.
  Depth busy(this);
  // Leading newlines: error lines of inline script count from the top of the file.
  std::u16string padded(line > 1 ? static_cast<size_t>(line - 1) : 0, u'\n');
  padded += code;
  EXCEPINFO ei;
  std::memset(&ei, 0, sizeof ei);
  const HRESULT hr = realm->EvalFrom(padded, url, nullptr, &ei);
  FreeExcepInfo(ei);
  return SUCCEEDED(hr);
}

// Calls a handler with at most one argument. The result is initialized before the early return, so
// a caller may clear it whether or not the call took place.
bool DocState::Invoke(IDispatch* fn, IDispatch* self, IDispatch* arg, VARIANT* result) {
  if (result) VariantInit(result);
  if (closed || scriptStopped || !fn) return false;
  Depth busy(this);
  std::vector<VARIANT> args;
  if (arg) args.push_back(Disp(arg));
  return SUCCEEDED(CallWithThis(fn, self, args, result));
}

// Receives the errors the realm reports. A page whose script can still run offers them to
// window.onerror; if that does not end the matter, or the page is closed or stopped, the error
// goes on to Report.
void DocState::RealmError(const plat::script::ScriptError& e) {
  Depth busy(this);
  // window.onerror(message, url, line) first: true ends the report.
  if (!closed && !scriptStopped && global) {
    if (IDispatch* onerror = MemberDispatch(global, u"onerror")) {
      std::vector<VARIANT> args{Text(e.message), Text(e.url), Long(e.line)};
      VARIANT r;
      VariantInit(&r);
      CallWithThis(onerror, global, args, &r);
      onerror->Release();
      for (VARIANT& a : args) VariantClear(&a);
      // Just a boolean true counts as handled. A handler that returns 1 or a text lets the report
      // go on.
      const bool handled = r.vt == VT_BOOL && r.boolVal;
      VariantClear(&r);
      if (handled) return;
    }
  }
  ScriptError error;
  error.message = e.message;
  error.url = e.url;
  error.line = e.line;
  error.number = e.number;
  Report(error);
}

// Builds a function from parameter names and a body through the shim's compile helper. A syntax
// error is reported by the helper, which then returns null, so callers get nullptr and need not
// report it again. A function returned carries a reference for the caller to release.
IDispatch* DocState::Compile(const std::u16string& params, const std::u16string& body, const std::u16string& url) {
  if (closed || scriptStopped || !fnCompile) return nullptr;
  Depth busy(this);
  std::vector<VARIANT> args{Text(params), Text(body), Text(url)};
  VARIANT r;
  VariantInit(&r);
  CallFunction(fnCompile, args, &r);
  for (VARIANT& a : args) VariantClear(&a);
  IDispatch* fn = nullptr;
  if (r.vt == VT_DISPATCH && r.pdispVal) {
    fn = r.pdispVal;
    fn->AddRef();
  }
  VariantClear(&r);
  return fn;
}

// Records an error and shows it to the site. For the time of the site's call, an event with the
// error's fields is on top of the stack, so code that reads window.event then finds them.
void DocState::Report(const ScriptError& error) {
  // Recording comes before the test for closed. Unload sets errors to null, and that is what ends
  // the recording for an unloaded page.
  if (errors) errors->push_back(error);
  if (closed) return;
  Depth busy(this);
  auto* ev = new EventObj();
  VARIANT v = Long(error.line);
  ev->SetField(u"errorLine", &v);
  v = Long(0);
  ev->SetField(u"errorCharacter", &v);
  v = Long(error.number);
  ev->SetField(u"errorCode", &v);
  v = Text(error.message);
  ev->SetField(u"errorMessage", &v);
  VariantClear(&v);
  v = Text(error.url);
  ev->SetField(u"errorUrl", &v);
  VariantClear(&v);
  v = Text(u"error");
  ev->SetField(u"type", &v);
  VariantClear(&v);
  events.push_back(ev);
  const bool go = !site || site->OnScriptError(error);
  events.pop_back();
  ev->Release();
  if (!go) {
    // The site stopped this document's script: its realm refuses further entries.
    scriptStopped = true;
    if (realm) realm->Close();
  }
}

// Remembers what was logged for this page, so a script that repeats an unsupported call in a loop
// writes one line.
void DocState::LogOnce(const std::u16string& what) {
  if (std::find(logged.begin(), logged.end(), what) != logged.end()) return;
  logged.push_back(what);
  std::fprintf(stderr, "document engine: %s not supported (%s:%d)\n", Utf8(what).c_str(), Utf8(url).c_str(), 0);
}

// ---- cookies ----

namespace {

std::u16string Trim(const std::u16string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == u' ' || s[a] == u'\t')) ++a;
  while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t')) --b;
  return s.substr(a, b - a);
}

// Seconds since 1970 of a cookie date ("Thu, 01 Jan 1970 00:00:00 GMT", also
// with '-' between the date's parts); false when it does not read as one.
bool CookieDate(const std::u16string& text, int64_t* seconds) {
  // Drops the weekday with its comma and turns '-' and ':' into blanks. "Thu, 01-Jan-1970 00:00:00
  // GMT" splits into 01, Jan, 1970, 00, 00, 00, GMT. The first six are used; the zone is not
  // looked at, and the time is taken as UTC.
  std::u16string t = text.substr(text.find(u',') == std::u16string::npos ? 0 : text.find(u',') + 1);
  for (auto& c : t)
    if (c == u'-' || c == u':') c = u' ';
  std::vector<std::u16string> words;
  std::u16string w;
  // The blank added at the end closes the last word, which would otherwise not be stored.
  for (char16_t c : t + u" ") {
    if (c == u' ') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (words.size() < 6) return false;
  static const char16_t* const kMonths[] = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                            u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
  int month = -1;
  // Compares three letters, so "January" and "JAN" both match. A shorter word matches no month and
  // leaves month at -1, which fails the test below.
  for (int i = 0; i < 12; ++i)
    if (Lower(words[1]).compare(0, 3, kMonths[i]) == 0) month = i + 1;
  auto num = [](const std::u16string& s, long* out) {
    // At most four digits are read, so the sum cannot overflow. A sign or another character makes
    // the whole date unreadable.
    if (s.empty() || s.size() > 4) return false;
    long v = 0;
    for (char16_t c : s) {
      if (c < u'0' || c > u'9') return false;
      v = v * 10 + (c - u'0');
    }
    *out = v;
    return true;
  };
  long day = 0, year = 0, h = 0, m = 0, sec = 0;
  if (month < 0 || !num(words[0], &day) || !num(words[2], &year) || !num(words[3], &h) || !num(words[4], &m) ||
      !num(words[5], &sec))
    return false;
  // Two-digit years up to 69 belong to this century and the rest to the last one: 69 is 2069, 70
  // is 1970.
  if (year < 100) year += year < 70 ? 2000 : 1900;
  // Years are counted from March, which puts the leap day at the end, so January and February
  // belong to the year before. Days are then counted in blocks of 400 years, each 146097 days
  // long.
  const long y = year - (month <= 2);
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  // The day within the year that starts on 1 March, from 0. For 29 February 2000 the month term is
  // (153 * 11 + 2) / 5 = 337, and 28 more give 365, the last day of a leap year.
  const long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 to 1 January 1970. For that date y is 1969, era 4, yoe 369, doy 306
  // and doe 134685 + 92 - 3 + 306 = 135080; 4 * 146097 + 135080 - 719468 is 0.
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  *seconds = days * 86400 + h * 3600 + m * 60 + sec;
  return true;
}

// A FILETIME counts steps of 100 nanoseconds from 1601. Ten million of them make a second, and
// 11644473600 seconds lie between 1601 and 1970.
int64_t NowSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(t / 10000000ULL) - 11644473600LL;
}

}  // namespace

std::u16string DocState::CookieText() const {
  // A web page reads the process's cookie jar, which its requests use too;
  // HttpOnly cookies stay hidden from script.
  if (IsWebAddress(url)) {
    const std::string address = Utf8(url);
    std::string text(256, '\0');
    // The first try has 256 bytes; when that is too small, the next uses the size the call asked
    // for. More than one retry is allowed because the jar is shared and may grow in between. After
    // four tries, or on another error, the page sees no cookies.
    for (int tries = 0; tries < 4; ++tries) {
      DWORD size = static_cast<DWORD>(text.size());
      if (InternetGetCookieExA(address.c_str(), nullptr, text.data(), &size, 0, nullptr)) {
        text.resize(std::strlen(text.c_str()));
        return FromUtf8(text.data(), text.size());
      }
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
      text.assign(size, '\0');
    }
    return {};
  }
  std::u16string out;
  for (const auto& [name, value] : cookies) {
    if (!out.empty()) out += u"; ";
    // Pairs are joined as "a=1; b=2". A cookie set without a name is given back as its bare value,
    // without '='.
    out += name.empty() ? value : name + u"=" + value;
  }
  return out;
}

void DocState::SetCookie(const std::u16string& text) {
  // A web page's cookie goes to the jar, as if its server had set it; one
  // that asks for HttpOnly is refused there.
  if (IsWebAddress(url)) {
    (void)InternetSetCookieExA(Utf8(url).c_str(), nullptr, Utf8(text).c_str(), 0, 0);
    return;
  }
  // Any other page: "name=value; attribute=value...": the first pair is the
  // cookie; a max-age of 0 or less or an expiry date already past removes it.
  // Only this page keeps it; nothing is stored.
  std::vector<std::u16string> parts;
  size_t at = 0;
  // Cuts the text at each ';' and trims the pieces: "a=1; path=/" gives "a=1" and "path=/". At
  // least one piece is stored even for an empty text, which is why parts[0] may be read below
  // without a test.
  for (;;) {
    const size_t semi = text.find(u';', at);
    parts.push_back(Trim(text.substr(at, semi == std::u16string::npos ? std::u16string::npos : semi - at)));
    if (semi == std::u16string::npos) break;
    at = semi + 1;
  }
  // Without '=' the whole first piece is the value and the name stays empty. The first '='
  // divides, so "a=b=c" is the name "a" with the value "b=c".
  const size_t eq = parts[0].find(u'=');
  const std::u16string name = eq == std::u16string::npos ? std::u16string() : Trim(parts[0].substr(0, eq));
  const std::u16string value = eq == std::u16string::npos ? parts[0] : Trim(parts[0].substr(eq + 1));
  if (name.empty() && value.empty()) return;
  bool expired = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t e = parts[i].find(u'=');
    if (e == std::u16string::npos) continue;
    const std::u16string key = Lower(Trim(parts[i].substr(0, e)));
    const std::u16string v = Trim(parts[i].substr(e + 1));
    int64_t when = 0;
    if (key == u"max-age" && !v.empty()) {
      VARIANT t;
      SetText(&t, v);
      expired = ToLong(&t, 1) <= 0;
      VariantClear(&t);
    } else if (key == u"expires" && CookieDate(v, &when)) {
      expired = when <= NowSeconds();
    }
  }
  // The name alone identifies a cookie. A new value takes the old one's place in the list, so the
  // order script reads stays the same; cookies without a name share one entry.
  const auto it = std::find_if(cookies.begin(), cookies.end(), [&](const auto& c) { return c.first == name; });
  if (expired) {
    if (it != cookies.end()) cookies.erase(it);
  } else if (it != cookies.end()) {
    it->second = value;
  } else {
    cookies.emplace_back(name, value);
  }
}

// ---- script elements ----

namespace {
// An inserted script's readystatechange and load (or error, when its file
// is missing) run on a later message turn, so handlers attached after the
// insertion still see them.
void PostScriptEvents(Node* node, bool found) {
  // The closure holds the element; a closure that never runs (the thread
  // ends without another message turn) still releases it.
  node->AddRef();
  std::shared_ptr<Node> held(node, [](Node* n) { n->Release(); });
  // The page is reached through the node at the time the closure runs, not captured now. Teardown
  // sets doc to null on the nodes it collects, so a turn that comes after the page has gone finds
  // null and fires nothing.
  auto fire = [held, found] {
    Node* s = held.get();
    DocState* d = s->doc;
    if (d && !d->closed && found) {
      auto* ev = new EventObj();
      d->Fire(s, u"readystatechange", ev);
      ev->Release();
    }
    d = s->doc;  // a handler may have unloaded the page
    if (d && !d->closed) {
      auto* ev = new EventObj();
      d->Fire(s, found ? u"load" : u"error", ev);
      ev->Release();
    }
  };
  plat::user::PostToThread(GetCurrentThreadId(), std::move(fire));
}
}  // namespace

// Decides when and how a script element runs. A parser's script behind a waiting one is queued; a
// language that is not JavaScript is reported; "for" text becomes a handler; "defer" waits for
// Finish. What is left runs from its source, fetched later or now, or from its own text.
void DocState::RunScriptElement(Node* s, bool inserted) {
  if (closed || s->scriptStarted) return;
  // The parser's scripts: those of the markup, and those document.write
  // puts in while the page parses. One of them waiting for its source holds
  // back the others, in document order.
  const bool byParser = parsing && (!inserted || writing > 0);
  // The queue holds a reference, as script may remove the element meanwhile. scriptStarted is
  // still false at this point, so ResumeParse can pass the element in again.
  if (byParser && blocking) {
    s->AddRef();
    waitingScripts.push_back(s);
    return;
  }
  // Set before the script runs, so a script that moves or inserts its own element is not started a
  // second time. Finish sets it back for deferred scripts, which come through here twice.
  s->scriptStarted = true;
  // While the page parses, this script's document.write goes in after it.
  struct WriteTarget {
    DocState* d;
    Node* script;
    Node* after;
    ~WriteTarget() {
      d->writeScript = script;
      d->writeAfter = after;
    }
  } writeTarget{this, writeScript, writeAfter};
  // Both markers start at this element, and the destructor above restores the previous ones on
  // each way out. A script written by another script thus gives the outer one its write position
  // back.
  if (parsing) writeScript = writeAfter = s;
  // Marks the script as done on whichever return is taken. Paths that put off the run set done.s
  // to null, so the mark waits for the real run.
  struct Done {
    Node* s;
    ~Done() {
      if (s) s->scriptDone = true;
    }
  } done{s};
  std::u16string text;
  for (const Node* k : s->kids)
    if (k->type == Node::kText) text += k->text;
  const std::u16string forAttr = s->Attr(u"for");
  const std::u16string type = Lower(s->Attr(u"type"));
  const std::u16string lang = Lower(s->Attr(u"language"));
  auto has = [&](const char16_t* word) {
    return type.find(word) != std::u16string::npos || lang.find(word) != std::u16string::npos;
  };
  // Goes through the shim's report helper, so window.onerror sees the message first, with the line
  // of the element in the page.
  auto fail = [&](const std::u16string& message) {
    if (!fnReport) return;
    std::vector<VARIANT> args{Text(message), Text(url), Long(s->line), Long(static_cast<LONG>(E_FAIL))};
    CallFunction(fnReport, args, nullptr);
    for (VARIANT& a : args) VariantClear(&a);
  };
  // Looked for inside both attributes and ahead of the lists below, so these two cases get their
  // own message instead of the general one.
  if (has(u"vbscript")) return fail(u"VBScript is not supported");
  if (has(u"encode")) return fail(u"encoded script is not supported");
  static const char16_t* const kTypes[] = {u"", u"text/javascript", u"text/jscript", u"application/javascript",
                                           u"javascript", u"jscript"};
  if (std::none_of(std::begin(kTypes), std::end(kTypes), [&](const char16_t* t) { return type == t; }))
    return fail(s->Attr(u"type") + u" is not supported");
  // Compares the beginning, so versions such as "javascript1.2" pass.
  if (!lang.empty() && lang.compare(0, 10, u"javascript") != 0 && lang.compare(0, 7, u"jscript") != 0)
    return fail(s->Attr(u"language") + u" is not supported");
  if (!forAttr.empty()) {
    // <script for="window" event="onerror()">: the text becomes that object's handler.
    std::u16string ev = s->Attr(u"event");
    std::u16string params;
    // Splits the event text at its brackets: "onerror(msg, url)" gives the name "onerror" and the
    // parameters "msg, url". Without brackets the parameter list is empty, and if the closing one
    // is missing the rest of the text is taken.
    const size_t open = ev.find(u'(');
    if (open != std::u16string::npos) {
      const size_t close = ev.find(u')', open);
      params = ev.substr(open + 1, close == std::u16string::npos ? std::u16string::npos : close - open - 1);
      ev.resize(open);
    }
    while (!ev.empty() && ev.back() == u' ') ev.pop_back();
    if (ev.empty()) return;
    // A null function means a syntax error that Compile has already had reported, so there is
    // nothing more to say here.
    IDispatch* fn = Compile(params, text, url);
    if (!fn) return;
    VARIANT v = Disp(fn);
    if (EqualNoCase(forAttr, u"window")) {
      // The handler is stored as a property of the window, created when it does not exist yet.
      // FireWindow finds it there by its name.
      BSTR n = SysAllocStringLen(ev.data(), static_cast<UINT>(ev.size()));
      DISPID id = 0;
      if (global && SUCCEEDED(global->GetDispID(n, fdexNameCaseSensitive | fdexNameEnsure, &id))) {
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS dp{&v, &named, 1, 1};
        global->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
      }
      SysFreeString(n);
    } else if (Node* target = root ? root->FindById(forAttr) : nullptr) {
      // The element is looked up now, so it has to be in the tree before this script. The slot is
      // the one HandlerOf reads when the event fires.
      target->SetSlot(ev, &v, false);
    }
    fn->Release();
    return;
  }
  if (parsing && s->FindSlot(u"defer", false) >= 0) {
    done.s = nullptr;  // runs after parsing
    s->AddRef();
    deferred.push_back(s);
    return;
  }
  const std::u16string src = s->Attr(u"src");
  // A parser's script whose web source did not come with the page: the
  // walk and the parser's later scripts wait, off the window thread, until
  // it arrives and runs (its document.write goes in after it then).
  if (byParser && realm && !src.empty()) {
    // This reference belongs to the closure, and the one taken below belongs to `blocking`. When
    // FetchLater declines, the closure goes with its reference, and the script is fetched at once
    // further down.
    s->AddRef();
    std::shared_ptr<Node> held(s, [](Node* n) { n->Release(); });
    if (FetchLater(Resolve(BaseUrl(), src), [this, held, src, inserted](const WebPart& part) {
          Node* script = held.get();
          {
            Depth busy(this);
            script->scriptDone = true;
            // It runs as the parser's script it is: what it writes comes
            // before the scripts that waited for it.
            std::vector<Node*> later;
            // The waiting scripts are set aside while this one runs. If B and C wait and this
            // script writes D, which has to be fetched, and then E, the queue is E when the run
            // ends, and B and C are put back behind it.
            later.swap(waitingScripts);
            // The wait may have been dropped in the meantime, and then the reference of `blocking`
            // is already released. The closure's own reference keeps the element alive beyond this
            // release.
            if (blocking == script) {
              blocking = nullptr;
              script->Release();
            }
            Node* const wasScript = writeScript;
            Node* const wasAfter = writeAfter;
            writeScript = writeAfter = script;
            if (!part.ok) {
              std::fprintf(stderr, "document engine: script %s not found\n", Utf8(src).c_str());
              if (inserted) PostScriptEvents(script, false);
            } else {
              RunScript(DecodeScript(part.bytes, part.mime), part.url, 1);
              if (inserted) PostScriptEvents(script, true);
            }
            writeScript = wasScript;
            writeAfter = wasAfter;
            waitingScripts.insert(waitingScripts.end(), later.begin(), later.end());
          }
          ResumeParse();
        })) {
      s->AddRef();
      blocking = s;
      done.s = nullptr;
      return;
    }
  }
  // A script that script inserted (other than by document.write while the
  // page parses) runs when its web source arrives, then fires its events;
  // the page goes on meanwhile.
  if (inserted && !writing && !src.empty()) {
    s->AddRef();
    std::shared_ptr<Node> held(s, [](Node* n) { n->Release(); });
    if (FetchLater(Resolve(BaseUrl(), src), [this, held, src](const WebPart& part) {
          Node* script = held.get();
          Depth busy(this);
          // The element is marked as done here because the call that started the fetch returned
          // without doing so.
          script->scriptDone = true;
          if (!part.ok) {
            std::fprintf(stderr, "document engine: script %s not found\n", Utf8(src).c_str());
            PostScriptEvents(script, false);
            return;
          }
          RunScript(DecodeScript(part.bytes, part.mime), part.url, 1);
          PostScriptEvents(script, true);
        })) {
      done.s = nullptr;
      return;
    }
  }
  if (!src.empty()) {
    std::string bytes, mime;
    std::u16string abs;
    // Fetched on the spot, including parts that came with the page. The script runs under the
    // address in abs, which after a redirect is the final one, so its errors name the file that
    // was really read.
    if (!Fetch(src, bytes, mime, &abs)) {
      std::fprintf(stderr, "document engine: script %s not found\n", Utf8(src).c_str());
      if (inserted) PostScriptEvents(s, false);
      return;
    }
    RunScript(DecodeScript(bytes, mime), abs, 1);
    if (inserted) PostScriptEvents(s, true);
    return;
  }
  // Inline text keeps the element's line, so errors point into the page and not into the script.
  RunScript(text, url, s->line);
  if (inserted) PostScriptEvents(s, true);
}

// Takes up a parse that a script had stopped. First the queued scripts run, then the walk goes on,
// and when that reaches its end the parsed callback finishes the page. If another script starts to
// wait on the way, this returns and is called again once that one has run.
void DocState::ResumeParse() {
  if (closed || blocking) return;
  {
    Depth busy(this);
    // The outer loop repeats because the scripts that ran may have queued new ones. Working on a
    // swapped-out list lets those new ones land ahead of what is left of it.
    while (!closed && !blocking && !waitingScripts.empty()) {
      std::vector<Node*> queue;
      queue.swap(waitingScripts);
      size_t i = 0;
      for (; i < queue.size() && !closed && !blocking; ++i) {
        // Run as the parser's (written) scripts they are.
        if (queue[i]->doc == this) {
          // Raising `writing` makes RunScriptElement treat the element as the parser's although it
          // is passed as inserted. Without it, a source still to be fetched would no longer hold
          // back the scripts after it.
          ++writing;
          RunScriptElement(queue[i], true);
          --writing;
        }
        queue[i]->Release();
      }
      // Those left wait behind the scripts that the ones that ran wrote.
      waitingScripts.insert(waitingScripts.end(), queue.begin() + static_cast<std::ptrdiff_t>(i), queue.end());
    }
    // ContinueParse returning false means that the walk has stopped again, so the page is not
    // finished yet and the callback stays in place.
    if (closed || blocking || !ContinueParse(*this) || closed) return;
  }
  if (parsed) {
    // Moved out before the call, so it runs once and does not live in a member that it may itself
    // cause to be destroyed. Nothing of this object is used after it.
    std::function<void()> then = std::move(parsed);
    parsed = nullptr;
    then();
  }
}

// Gives up a waiting parse without finishing it: the parsed callback is dropped, not called, and
// the references of the queue and of `blocking` are released. Calling it again does nothing, so
// Unload and Teardown can both use it.
void DocState::DropParse() {
  parseWalk.reset();
  parsed = nullptr;
  if (blocking) blocking->Release();
  blocking = nullptr;
  std::vector<Node*> queue;
  queue.swap(waitingScripts);
  for (Node* n : queue) n->Release();
}

// Does what is due when a node joins the page: makes its id and name readable on the window, runs
// scripts, loads frames, attaches behaviours, then goes through its children in order. Nodes other
// than elements have nothing to do here.
void DocState::Connected(Node* n, bool runScripts) {
  if (n->type != Node::kElement) return;
  const std::u16string id = n->Id(), name = n->Attr(u"name");
  if (!id.empty()) DefineName(id);
  if (!name.empty() && name != id) DefineName(name);
  if (n->tag == u"script") {
    // With runScripts off, scripts are marked as started instead, so a later insertion does not
    // run them either.
    if (runScripts)
      RunScriptElement(n, true);
    else
      n->scriptStarted = true;
  }
  if (runScripts && (n->tag == u"iframe" || n->tag == u"frame")) LoadFrame(n);
  AttachJoinedBehaviors(*this, n);
  // Children may be removed by the scripts that run: walk a counted copy.
  std::vector<Node*> kids = n->kids;
  for (Node* k : kids) k->AddRef();
  for (Node* k : kids) {
    // A script that ran earlier in this loop may have moved or removed the child; one that is no
    // longer here is skipped. The counted reference keeps the pointer valid for the test.
    if (k->parent == n) Connected(k, runScripts);
    k->Release();
  }
}

// Defines a getter for the name once per page. It sits on the window's prototype, so a global of
// the same name set by the page hides it, and it asks Named at each read, so it need not be
// removed when elements come and go.
void DocState::DefineName(const std::u16string& name) {
  if (name.empty() || !fnName || closed) return;
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(name);
  Depth busy(this);
  std::vector<VARIANT> args{Text(name)};
  CallFunction(fnName, args, nullptr);
  VariantClear(&args[0]);
}

void DocState::DefineFrameIndexes() {
  if (!fnFrame || closed) return;
  Depth busy(this);
  while (frameIndexes < static_cast<LONG>(frames.size())) {
    // The counter moves on before the call, so a nested call does not define the same index again.
    // With two frames and none defined yet, 0 and 1 are defined, and the next call starts at 2.
    std::vector<VARIANT> args{Long(frameIndexes++)};
    CallFunction(fnFrame, args, nullptr);
  }
}

// Looks through the whole tree for elements with this id or name. None gives undefined, one gives
// the element itself, several give a collection; a frame with a loaded window and that name takes
// precedence over these.
HRESULT DocState::Named(const std::u16string& name, VARIANT* out) {
  std::vector<Node*> all, hits;
  if (root) root->Collect(u"*", all);
  for (Node* n : all)
    if (n->Id() == name || n->Attr(u"name") == name) hits.push_back(n);
  if (hits.empty()) return S_OK;  // undefined
  // A frame reached by its name is its window, as window.frames[name] is.
  for (Node* n : hits)
    if ((n->tag == u"iframe" || n->tag == u"frame") && n->Attr(u"name") == name && HasFrame(n))
      return FrameWindow(n, out);
  if (hits.size() == 1) {
    SetDispatch(out, hits[0]);
    return S_OK;
  }
  auto* c = new Collection(this, hits);
  SetDispatch(out, c);
  c->Release();
  return S_OK;
}

Node* DocState::CreateElement(const std::u16string& tagName) { return new Node(this, Node::kElement, tagName); }

// ---- events ----

HRESULT DocState::HandlerOf(Node* node, const std::u16string& type, IDispatch** fn) {
  *fn = nullptr;
  // Finds the handler in the "on" slot of a node. S_OK comes with a function the caller must
  // release; S_FALSE means there is none to call. The slot holds a function set by script or the
  // text of an attribute, and text is compiled below.
  const VARIANT* v = node->SlotValue(u"on" + type, false);
  if (!v) return S_FALSE;
  if (v->vt == VT_DISPATCH && v->pdispVal) {
    *fn = v->pdispVal;
    (*fn)->AddRef();
    return S_OK;
  }
  if (v->vt != VT_BSTR) return S_FALSE;
  auto it = node->compiled.find(type);
  if (it == node->compiled.end()) {
    // Inline handlers compile on first use, as a function of one parameter `event`.
    IDispatch* f = Compile(u"event", ToText(v), url);
    // A failed compile is stored too, as null, so a handler with a syntax error is reported at its
    // first event and not at each one after.
    it = node->compiled.emplace(type, f).first;
  }
  *fn = it->second;
  if (*fn) (*fn)->AddRef();
  return *fn ? S_OK : S_FALSE;
}

// Sends an event from target up to the root. At a node, behaviours come first, then its "on"
// handler, then the attached functions; closing the page, cancelling the bubble or a type that
// does not bubble ends the walk. False means that a handler refused the default action.
bool DocState::Fire(Node* target, const std::u16string& type, EventObj* ev) {
  static const char16_t* const kNoBubble[] = {u"focus", u"blur", u"load", u"propertychange", u"resize", u"move",
                                              u"scroll", u"readystatechange", u"error"};
  const bool bubbles = std::none_of(std::begin(kNoBubble), std::end(kNoBubble), [&](const char16_t* t) { return type == t; });
  VARIANT v = Text(type);
  ev->SetField(u"type", &v);
  VariantClear(&v);
  v = Disp(target);
  ev->SetField(u"srcElement", &v);
  ev->AddRef();
  events.push_back(ev);
  // A behaviour's own event (its site fires it) reaches page handlers only;
  // a native event of a name a behaviour registered reaches the sinks of its
  // element and above, but no page handler from that element up.
  const bool fromBehavior = behaviorFiring == target;
  // Cleared as soon as it is read, so events that the handlers cause in turn are not taken for the
  // behaviour's own.
  behaviorFiring = nullptr;
  bool shadowed = false;
  // Hold the path: handlers may take nodes out of the tree.
  std::vector<Node*> path;
  // The path is fixed before the first handler runs. A node moved during the event still gets its
  // turn, and new parents do not.
  for (Node* n = target; n; n = n->parent) {
    n->AddRef();
    path.push_back(n);
  }
  for (Node* n : path) {
    if (closed) break;
    if (!fromBehavior) {
      ElementEventsFire(n, type, ev);
      if (closed) break;
      if (!shadowed && BehaviorRegisteredEvent(n, type)) shadowed = true;
      if (shadowed) {
        if (ev->CancelBubble() || !bubbles) break;
        continue;
      }
    }
    IDispatch* h = nullptr;
    if (HandlerOf(n, type, &h) == S_OK) {
      VARIANT r;
      Invoke(h, n, ev, &r);
      // Just a boolean false refuses the default; a handler that returns nothing leaves the event
      // as it is. The refusal is written to returnValue, the field a handler can also set itself.
      if (r.vt == VT_BOOL && r.boolVal == VARIANT_FALSE) {
        VARIANT f;
        SetBool(&f, false);
        ev->SetField(u"returnValue", &f);
      }
      VariantClear(&r);
      h->Release();
    }
    const auto it = n->attached.find(type);
    if (it != n->attached.end()) {
      // Works on a counted copy, because a handler may attach or detach while the list is walked.
      // One that is detached during this event is still called for it.
      std::vector<IDispatch*> list = it->second;
      for (IDispatch* f : list) f->AddRef();
      for (IDispatch* f : list) {
        // Attached functions get the window as `this`, while the "on" handler above gets the node.
        Invoke(f, global, ev, nullptr);
        f->Release();
      }
    }
    if (ev->CancelBubble() || !bubbles) break;
  }
  for (Node* n : path) n->Release();
  if (!events.empty()) events.pop_back();
  const bool ok = !ev->ReturnedFalse();
  ev->Release();
  return ok;
}

// Fires an event at the window: the global "on" property, or the body's handler if that holds no
// function, then the functions attached through the shim. A closed page counts as not objecting
// and returns true.
bool DocState::FireWindow(const std::u16string& type) {
  if (closed || !global) return true;
  auto* ev = new EventObj();
  VARIANT v = Text(type);
  ev->SetField(u"type", &v);
  VariantClear(&v);
  events.push_back(ev);
  const std::u16string prop = u"on" + type;
  IDispatch* fn = MemberDispatch(global, prop.c_str());
  if (!fn && root) {
    // <body onload="..."> is the window's handler.
    std::vector<Node*> bodies;
    root->Collect(u"body", bodies);
    if (!bodies.empty()) HandlerOf(bodies[0], type, &fn);
  }
  if (fn) {
    Invoke(fn, global, ev, nullptr);
    fn->Release();
  }
  if (host && !closed) {
    const auto it = host->attached.find(type);
    if (it != host->attached.end()) {
      std::vector<IDispatch*> list = it->second;
      for (IDispatch* f : list) f->AddRef();
      for (IDispatch* f : list) {
        Invoke(f, global, ev, nullptr);
        f->Release();
      }
    }
  }
  if (!events.empty()) events.pop_back();
  const bool ok = !ev->ReturnedFalse();
  ev->Release();
  return ok;
}

// ---- timers ----

UINT_PTR DocState::AddTimer(const VARIANT* code, LONG ms, bool repeat) {
  if (closed) return 0;
  // With no window given, the system chooses the id, and TimerProc is called from this thread's
  // message loop. Negative delays are taken as 0.
  const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(ms < 0 ? 0 : ms), &TimerProc);
  if (!id) return 0;
  Timer t;
  VariantInit(&t.code);
  // Makes the timer's own copy, following a by-reference variant to its value, because the
  // caller's arguments end with the call. The entry in timers owns this copy, and ClearTimer frees
  // it.
  VariantCopyInd(&t.code, code);
  t.repeat = repeat;
  timers[id] = t;
  if (!t_timers) t_timers = new std::map<UINT_PTR, DocState*>();
  (*t_timers)[id] = this;
  return id;
}

// An id that does not belong to this page is ignored, so script cannot stop the timers of another
// page on the same thread by number.
void DocState::ClearTimer(UINT_PTR id) {
  const auto it = timers.find(id);
  if (it == timers.end()) return;
  KillTimer(nullptr, id);
  // The code is taken out here and freed at the very end. Releasing a function can set off other
  // work, which then finds both tables already without this timer.
  VARIANT code = it->second.code;
  timers.erase(it);
  if (t_timers) {
    t_timers->erase(id);
    // The thread's table goes with its last timer: a page thread that ends
    // leaves nothing behind.
    if (t_timers->empty()) {
      delete t_timers;
      t_timers = nullptr;
    }
  }
  VariantClear(&code);
}

// Takes the first entry again each time, since ClearTimer erases it and would leave a loop
// iterator dead.
void DocState::ClearTimers() {
  while (!timers.empty()) ClearTimer(timers.begin()->first);
}

// ---- fetching ----

bool IsWebAddress(const std::u16string& url) { return plat::inet::IsWebAddress(Utf8(url.substr(0, 8))); }

// Gives one number for two kinds of failure: an HRESULT when no answer came, or the HTTP status,
// such as 404, when the server did answer. Navigate tells them apart by the range from 400 to 599.
LONG WebFailureStatus(const plat::inet::WebResponse& r) {
  switch (r.error) {
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return static_cast<LONG>(0x800C0005u);  // INET_E_RESOURCE_NOT_FOUND
    case ERROR_INTERNET_CANNOT_CONNECT: return static_cast<LONG>(0x800C0004u);      // INET_E_CANNOT_CONNECT
    case ERROR_INTERNET_TIMEOUT: return static_cast<LONG>(0x800C000Bu);             // INET_E_CONNECTION_TIMEOUT
    case ERROR_INTERNET_INVALID_CA: return static_cast<LONG>(0x800C0019u);          // INET_E_INVALID_CERTIFICATE
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR: return static_cast<LONG>(0x800C000Eu);  // INET_E_SECURITY_PROBLEM
    case ERROR_INTERNET_INVALID_URL: return static_cast<LONG>(0x800C0002u);         // INET_E_INVALID_URL
    case ERROR_HTTP_REDIRECT_FAILED: return static_cast<LONG>(0x800C0014u);         // INET_E_REDIRECT_FAILED
    case 0: return r.status;                                                        // an HTTP error status
    default: return static_cast<LONG>(0x800C0008u);                                 // INET_E_DOWNLOAD_FAILURE
  }
}

// Loads one address completely before it returns. It tries the blank page, files, the web,
// namespace handlers and registered fetchers, in that order. The absolute address is set before
// the first attempt, so it is known on failure too, and for web parts it becomes the final one.
bool DocState::Fetch(const std::u16string& rel, std::string& bytes, std::string& mime, std::u16string* absolute) {
  const std::u16string abs = Resolve(BaseUrl(), rel);
  if (absolute) *absolute = abs;
  bytes.clear();
  mime.clear();
  const std::u16string lower = Lower(abs);
  if (lower == u"about:blank") {
    mime = "text/html";
    return true;
  }
  if (!HasScheme(abs) || lower.compare(0, 5, u"file:") == 0) {
    std::u16string path = abs;
    if (lower.compare(0, 5, u"file:") == 0) {
      path = abs.substr(5);
      if (path.compare(0, 3, u"///") == 0)
        path = path.substr(2);
      else if (path.compare(0, 2, u"//") == 0)
        path = path.substr(2);
      // The query and fragment are cut before decoding, so an encoded "%3F" remains part of the
      // file's name and does not start a query.
      path = path.substr(0, path.find_first_of(u"?#"));
      const std::string decoded = PercentDecode(path);
      mime = MimeOf(path);
      return ReadWholeFile(decoded, bytes);
    }
    mime = MimeOf(path);
    return ReadWholeFile(Utf8(path), bytes);
  }
  if (IsWebAddress(abs)) {
    // A part of a page (script, style sheet, frame) from the web; a failed
    // fetch or an HTTP error status is a missing part. Parts fetched with
    // the page are taken as they came.
    if (prefetched) {
      const auto it = prefetched->parts.find(abs.substr(0, abs.find(u'#')));
      if (it != prefetched->parts.end()) {
        // A failed part still hands over its bytes and type. They may be the server's error page,
        // which Navigate keeps for ShowErrorPage.
        if (!it->second.ok) {
          fetchStatus = it->second.failure;
          if (absolute) *absolute = it->second.url;
          bytes = it->second.bytes;
          mime = it->second.mime;
          return false;
        }
        if (absolute) *absolute = it->second.url;
        bytes = it->second.bytes;
        mime = it->second.mime;
        return true;
      }
    }
    plat::inet::WebRequest request = WebPartRequest(abs, url, site ? site->UserAgent() : std::u16string());
    plat::inet::WebResponse response = plat::inet::FetchWeb(request);
    // A server that asks for credentials: the host's answer, once.
    if (response.error == 0 && response.status == 401 && response.authAsked && site &&
        site->AskCredentials(abs, &request.user, &request.password)) {
      response = plat::inet::FetchWeb(request);
      // The password's characters are overwritten once the second request has returned.
      std::fill(request.password.begin(), request.password.end(), '\0');
    }
    WebPart part = WebPartOf(std::move(response));
    if (!part.ok) {
      fetchStatus = part.failure;
      if (absolute) *absolute = part.url;
      bytes = std::move(part.bytes);
      mime = std::move(part.mime);
      return false;
    }
    if (absolute) *absolute = part.url;
    bytes = std::move(part.bytes);
    mime = std::move(part.mime);
    return true;
  }
  // A namespace handler goes before a registered fetcher. If it fails, that is final; the fetchers
  // get their turn just when no handler exists.
  switch (LoadThroughNameSpace(abs, site ? site->BindingWindow() : nullptr, bytes, mime)) {
    case NameSpaceLoad::kLoaded: return true;
    case NameSpaceLoad::kFailed: return false;
    case NameSpaceLoad::kNoHandler: break;
  }
  const std::u16string scheme = lower.substr(0, lower.find(u':'));
  // The fetcher is copied under the lock and called after it is released. Called with the lock
  // held, a fetcher that loads something itself or registers another would block on it.
  SchemeFetcher fetcher;
  {
    std::lock_guard<std::mutex> lock(g_fetchersLock);
    const auto it = Fetchers().find(scheme);
    if (it != Fetchers().end()) fetcher = it->second;
  }
  if (!fetcher) return false;
  return fetcher(abs, bytes, mime);
}

// ---- Document ----

struct Document::Impl {
  DocumentSite* site;
  std::unique_ptr<DocState> state;
  // Each page gets a pointer to this list in Begin, and its errors are added here, so the list
  // goes on across the pages of this document.
  std::vector<ScriptError> errors;
  // The address of the page begun last. Url falls back on it when no page is loaded.
  std::u16string url;
  bool notify = true;  // off while a failed navigation leaves its empty page
  LONG failureStatus = 0;  // of the last failed Navigate
  // The server's page of the last navigation that failed with an HTTP
  // error status (empty without one): shown when the host lets it.
  struct ErrorPage {
    std::string bytes, mime;
    std::u16string url;
  } errorPage;
  std::shared_ptr<const WebParts> prefetched;  // for the next page begun
  std::shared_ptr<WebJob> navigation;  // a web page NavigateThen fetches
  std::function<void()> afterParse;  // WhenParsed's, for the page that parses
  // Held while this lives: a parse that ends later tells whether the page's
  // script ended the document with it.
  std::shared_ptr<int> life = std::make_shared<int>(0);
  std::u16string windowName;  // window.name outlives the pages of this document
  LONG viewWidth = 800, viewHeight = 600, viewZoom = 100;  // the control's view, for every page
  bool pageScrollBar = false;                              // for every page

  void Begin(const std::u16string& pageUrl);
  void Finish();
};

namespace {
// Asks the host's security manager whether a qor: or local page may run
// script; other pages, a host without a manager, and a manager that leaves
// the decision to the engine (INET_E_DEFAULT_ACTION) run it.
bool ScriptAllowedByHost(IServiceProvider* services, const std::u16string& url) {
  // Local means qor:, file: or an address without a scheme; an empty address does not count as
  // local and runs its script.
  const std::u16string lower = Lower(url);
  const bool local = lower.compare(0, 4, u"qor:") == 0 || lower.compare(0, 5, u"file:") == 0 ||
                     (!url.empty() && !HasScheme(url));
  if (!local) return true;
  IInternetSecurityManager* manager = nullptr;
  if (FAILED(services->QueryService(IID_IInternetSecurityManager, IID_IInternetSecurityManager,
                                    reinterpret_cast<void**>(&manager))) ||
      manager == nullptr)
    return true;
  // Starts as allowed, so a manager that answers without writing a policy does not block the page
  // by chance.
  DWORD policy = URLPOLICY_ALLOW;
  const HRESULT hr = manager->ProcessUrlAction(url.c_str(), URLACTION_SCRIPT_RUN, reinterpret_cast<BYTE*>(&policy),
                                               sizeof policy, nullptr, 0, 0, 0);
  manager->Release();
  // Script is refused in one case: the manager answers S_OK with a policy other than allow, and
  // URLPOLICY_QUERY counts among those.
  return hr != S_OK || policy == URLPOLICY_ALLOW;
}
}  // namespace

// Builds an empty page ready for parsing: the tree's root, the window host, the realm with the
// shim in it, and the helpers the shim returns. The order matters, as the host must be in the
// realm before the shim runs, and the shim before any script of the page.
void Document::Impl::Begin(const std::u16string& pageUrl) {
  auto s = std::make_unique<DocState>();
  s->site = site;
  s->errors = &errors;
  s->url = pageUrl;
  url = pageUrl;
  s->root = new Node(s.get(), Node::kDocument, u"");
  s->host = new WindowHost(s.get());
  SetLayoutView(*s, viewWidth, viewHeight, viewZoom);
  AllowPageScrollBar(*s, pageScrollBar);
  // The realm exists before parsing starts.
  s->prefetched = std::move(prefetched);
  s->realm = std::make_unique<plat::script::ScriptRealm>();
  // Native objects learn the calling page's host through the caller context.
  if (IServiceProvider* caller = site != nullptr ? site->CallerContext() : nullptr) {
    s->realm->SetCallerContext(caller);
    // Whether the application's own (qor:) and local pages run script is the
    // host's security manager's decision.
    if (!ScriptAllowedByHost(caller, pageUrl)) s->scriptStopped = true;
    caller->Release();
  }
  // Script errors: window.onerror, then the site.
  s->realm->SetErrorReporter([st = s.get()](const plat::script::ScriptError& e) { st->RealmError(e); });
  // The variant lends the host object to the realm and is not cleared here. The shim receives the
  // host as an argument and deletes the global, so the page's script does not find it by name.
  VARIANT h;
  VariantInit(&h);
  h.vt = VT_DISPATCH;
  h.pdispVal = s->host;
  s->realm->SetGlobal(u"__qorHost", &h);
  VARIANT helpers;
  VariantInit(&helpers);
  EXCEPINFO ei;
  std::memset(&ei, 0, sizeof ei);
  // Evaluated on the realm directly and so not held back by scriptStopped; the window exists even
  // on a page whose own script may not run. If it fails, the helpers stay null, and Compile,
  // DefineName and DefineFrameIndexes return without doing anything.
  const HRESULT hr = s->realm->Eval(kWindowShim, &helpers, &ei);
  if (FAILED(hr)) {
    std::fprintf(stderr, "*** CRITICAL: document engine: window script failed: %s\n",
                 ei.bstrDescription ? Utf8(std::u16string(ei.bstrDescription, SysStringLen(ei.bstrDescription))).c_str() : "");
  }
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrHelpFile);
  s->realm->GetGlobal(&s->global);
  if (helpers.vt == VT_DISPATCH && helpers.pdispVal) {
    IDispatchEx* ex = nullptr;
    if (SUCCEEDED(helpers.pdispVal->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)))) {
      s->fnCompile = MemberDispatch(ex, u"compile");
      s->fnName = MemberDispatch(ex, u"name");
      s->fnFrame = MemberDispatch(ex, u"frame");
      s->fnReport = MemberDispatch(ex, u"report");
      ex->Release();
    }
  }
  VariantClear(&helpers);
  // Unload read this from the previous page, so a name set there can be read by the next one.
  if (!windowName.empty() && s->global) {
    VARIANT name;
    SetText(&name, windowName);
    SetWindowValue(s->global, u"name", &name);
    VariantClear(&name);
  }
  if (site) {
    const std::u16string hostCss = site->HostStyleSheet();
    if (!hostCss.empty()) SetHostStyleSheet(*s, hostCss);
  }
  s->ready = u"loading";
  // The page is put in place last. The calls to the site above happen while this document still
  // has no page.
  state = std::move(s);
}

// Ends the load: runs deferred scripts, announces the ready document, then fires load. Any of
// these may run script that closes the page, hence the tests in between; the caller's Depth guard
// keeps s itself alive.
void Document::Impl::Finish() {
  DocState* s = state.get();
  if (!s) return;
  // Cleared before the deferred scripts run, so they do not count as the parser's and are not
  // deferred again.
  s->parsing = false;
  s->ready = u"interactive";
  // Deferred scripts run after parsing, in document order.
  std::vector<Node*> deferred;
  deferred.swap(s->deferred);
  for (Node* n : deferred) {
    if (!s->closed) {
      n->scriptStarted = false;
      n->RemoveSlot(u"defer", false);
      // Neither the parser's nor inserted, such a script takes the direct path in RunScriptElement
      // and is fetched and run before the next one starts. That keeps document order.
      s->RunScriptElement(n);
    }
    n->Release();
  }
  if (s->closed) return;
  NotifyDocumentReady(*s);
  if (s->closed) return;
  s->ready = u"complete";
  s->FireWindow(u"load");
}

Document::Document(DocumentSite* site) : impl_(std::make_unique<Impl>()) { impl_->site = site; }

Document::~Document() { Unload(); }

namespace {

// Declared ahead because this and TeardownWhenIdle call each other.
void Teardown(std::unique_ptr<DocState> s);

// A page unloaded from inside its own script (a host object's method, a site
// callback) is torn down once no engine call of it is left on the stack: the
// last call to return posts the teardown (no polling, so a script that waits
// in a message loop for long does not keep its thread busy).
void TeardownWhenIdle(DocState* s) {
  // Takes over the page. While calls of it are on the stack it is just flagged, and
  // TeardownPendingDocument resumes from there; otherwise it is destroyed now.
  if (s->depth > 0) {
    s->teardownPending = true;
    return;
  }
  Teardown(std::unique_ptr<DocState>(s));
}

void Teardown(std::unique_ptr<DocState> s) {
  if (s->depth > 0) {
    TeardownWhenIdle(s.release());
    return;
  }
  // Break the cycles through script: handlers, attached functions, expandos.
  std::vector<Node*> all;
  // The list is used twice, here and for clearing doc further down. It holds plain pointers, so
  // the root, which keeps the tree, must not be released before the second use.
  if (s->root) {
    s->root->Collect(u"*", all);
    for (Node* n : all) n->Scrub();
    s->root->Scrub();
  }
  // Elements with behaviours that script took out of the page: their
  // behaviours are detached now, while their sites can still reach the page
  // (a hosted control destroyed later must find them ended), and they stop
  // pointing at the page. Held meanwhile: a released handler may free one.
  std::vector<Node*> holders;
  holders.swap(s->behaviorHolders);
  for (Node* n : holders) n->AddRef();
  for (Node* n : holders) n->Scrub();
  if (s->host) {
    // Swapped out first, so a release that leads back to the host finds an empty map and not one
    // in the middle of a walk.
    std::map<std::u16string, std::vector<IDispatch*>> a;
    a.swap(s->host->attached);
    for (auto& [name, list] : a)
      for (IDispatch* f : list) f->Release();
    s->host->Detach();
  }
  for (Node* n : s->deferred) n->Release();
  s->deferred.clear();
  s->DropParse();
  if (s->behaviorFactory) s->behaviorFactory->Release();
  s->behaviorFactory = nullptr;
  for (IDispatch** p : {&s->fnCompile, &s->fnName, &s->fnFrame, &s->fnReport, &s->external}) {
    if (*p) (*p)->Release();
    *p = nullptr;
  }
  // References into script are given up before the realm closes, and the realm is destroyed while
  // the nodes still know their page.
  if (s->global) s->global->Release();
  s->global = nullptr;
  if (s->realm) s->realm->Close();
  s->realm.reset();
  // Nodes that script still holds outlive the page: they stop pointing at it.
  for (Node* n : all) n->doc = nullptr;
  for (Node* n : holders) {
    n->doc = nullptr;
    n->behaviorHolder = false;
    n->Release();
  }
  if (s->root) {
    s->root->doc = nullptr;
    s->root->Release();
  }
  if (s->host) s->host->Release();
}

}  // namespace

// Clears the flag and moves the teardown to a later message turn, where the depth is tested again
// in case script is running once more. If the message cannot be posted, the same test is made
// right away.
void TeardownPendingDocument(DocState* s) {
  s->teardownPending = false;
  // Posted, not run here: the returning call's frame may still use the page.
  if (!plat::user::PostToThread(GetCurrentThreadId(), [s] { TeardownWhenIdle(s); })) TeardownWhenIdle(s);
}

// Takes the page down in steps: stop the navigation, fire unload, unload frames, save window.name,
// close the page, then free it. Without a page just the navigation is stopped.
void Document::Unload() {
  if (impl_->navigation) impl_->navigation->Cancel();
  impl_->navigation.reset();
  impl_->afterParse = nullptr;
  // The page leaves this document before its unload handler runs, so a handler that leads back
  // here finds no page and cannot unload it twice.
  std::unique_ptr<DocState> s = std::move(impl_->state);
  if (!s) return;
  if (!s->closed) {
    // The guard ends with this block. Held any longer, Teardown would see a depth above 0 and
    // postpone itself.
    DocState::Depth busy(s.get());
    s->FireWindow(u"unload");
  }
  s->UnloadFrames();
  // Read after the unload handler, which may still change the name, and before the realm is
  // closed.
  if (s->global) impl_->windowName = WindowName(s->global);
  // Closed at once: no further script, timers, site calls or error records.
  s->closed = true;
  s->site = nullptr;
  s->errors = nullptr;
  s->ClearTimers();
  s->CancelWebFetches();
  s->DropParse();
  if (s->realm) s->realm->Close();
  Teardown(std::move(s));
}

std::vector<Document::FrameInfo> Document::Frames() const {
  std::vector<FrameInfo> out;
  if (impl_->state) impl_->state->CollectFrames(out);
  return out;
}

bool Document::BeforeUnload(std::u16string* message) {
  std::u16string text;
  const bool asks = impl_ && impl_->state && impl_->state->BeforeUnload(&text);
  if (message) *message = asks ? text : std::u16string();
  return asks;
}

// Replaces the page by one parsed from this text. If the parse runs through, Finish is called
// here; if it stops for a script, this returns with the page still loading, and the parsed
// callback finishes it later.
void Document::LoadText(const std::u16string& html, const std::u16string& url) {
  Unload();
  impl_->Begin(url);
  if (impl_->site && impl_->notify) impl_->site->OnDocumentCreated(url);
  // Read after the site's notification, since the site may have unloaded the page or begun another
  // from there.
  DocState* s = impl_->state.get();
  if (!s) return;
  DocState::Depth busy(s);  // the page outlives its parse even when script unloads it
  s->parsing = true;
  // A walk that waits for a script ends on a later message turn.
  Impl* impl = impl_.get();
  s->parsed = [impl, s, life = std::weak_ptr<int>(impl_->life)] {
    if (impl->state.get() != s || s->closed) return;
    {
      DocState::Depth busy(s);
      impl->Finish();
    }
    // Finish runs script that may destroy this whole document, and impl with it. The weak pointer
    // is therefore tested first, before impl is touched.
    if (life.expired() || impl->state.get() != s || s->closed || !impl->afterParse) return;
    std::function<void()> then = std::move(impl->afterParse);
    impl->afterParse = nullptr;
    then();
  };
  if (!ParseDocument(*s, html)) return;
  // The parse ended in one go, so the callback is dropped; otherwise the page could be finished
  // twice.
  s->parsed = nullptr;
  impl_->Finish();
}

// Calls `then` at once unless the present page's parse is waiting for a script. In that case it is
// kept until the page is finished, and it is dropped uncalled if the page is unloaded or stopped
// before that.
void Document::WhenParsed(std::function<void()> then) {
  DocState* s = impl_->state.get();
  if (s && !s->closed && s->parsing && s->parseWalk) {
    impl_->afterParse = std::move(then);
    return;
  }
  then();
}

void Document::LoadBytes(const std::string& bytes, const std::u16string& url, const std::string& mime) {
  std::u16string text = DecodePage(bytes, mime);
  // A plain text document shows its text as it stands, not as markup.
  if (MediaType(mime) == "text/plain") {
    // Escaping '&' and '<' is enough to keep the text from being read as markup: "a<b" becomes
    // "a&lt;b".
    std::u16string shown = u"<html><head></head><body><pre>";
    for (char16_t c : text) {
      if (c == u'&')
        shown += u"&amp;";
      else if (c == u'<')
        shown += u"&lt;";
      else
        shown += c;
    }
    text = shown + u"</pre></body></html>";
  }
  LoadText(text, url);
}

LONG Document::FailureStatus() const { return impl_->failureStatus; }

// Shows the kept error page once; a second call returns false. It is moved out before loading
// because the load may run script that navigates and stores a new one.
bool Document::ShowErrorPage() {
  if (impl_->errorPage.url.empty()) return false;
  const Impl::ErrorPage page = std::move(impl_->errorPage);
  impl_->errorPage = {};
  LoadBytes(page.bytes, page.url, page.mime.empty() ? "text/html" : page.mime);
  return true;
}

void Document::ShareWebParts(std::shared_ptr<const WebParts> parts) { impl_->prefetched = std::move(parts); }

void Document::LoadWebBytes(const std::string& bytes, const std::u16string& url, const std::string& mime,
                            std::shared_ptr<const WebParts> parts) {
  impl_->prefetched = std::move(parts);
  LoadBytes(bytes, url, mime);
  impl_->prefetched.reset();
}

// Leaves an empty page in place of one that could not be loaded. The site is not told of its
// creation, so it does not take the blank page for the one it asked for.
void Document::LoadFailed() {
  impl_->notify = false;
  LoadText(u"", u"about:blank");
  impl_->notify = true;
}

LoadResult Document::Navigate(const std::u16string& url) {
  // A page that is not shown, used just to run Fetch with the right base, site and prefetched
  // parts. The present page stays until the new bytes are there.
  DocState probe;
  probe.url = impl_->state ? impl_->state->url : std::u16string();
  probe.site = impl_->site;
  probe.prefetched = impl_->prefetched;
  std::string bytes, mime;
  std::u16string abs;
  const std::u16string lower = Lower(url);
  // Sorts out schemes that nothing can load before fetching is tried. The lock ends with the
  // lambda and is free again when Fetch takes it.
  const bool known = !HasScheme(url) || lower.compare(0, 5, u"file:") == 0 || lower == u"about:blank" ||
                     IsWebAddress(url) || HasNameSpace(url) || [&] {
    std::lock_guard<std::mutex> lock(g_fetchersLock);
    return Fetchers().count(lower.substr(0, lower.find(u':'))) > 0;
  }();
  impl_->errorPage = {};
  if (!known || !probe.Fetch(url, bytes, mime, &abs)) {
    // Just an HTTP error from a web address leaves an error page to show; after a failed
    // connection there is none.
    if (IsWebAddress(abs) && probe.fetchStatus >= 400 && probe.fetchStatus < 600)
      impl_->errorPage = {std::move(bytes), std::move(mime), abs};
    // An unknown scheme comes first, then the status the fetch left. A failure without a status,
    // such as a missing local file, counts as 404.
    impl_->failureStatus = !known                    ? static_cast<LONG>(0x800C000Du)  // INET_E_UNKNOWN_PROTOCOL
                           : probe.fetchStatus != 0 ? probe.fetchStatus
                                                    : 404;
    LoadFailed();
    return known ? LoadResult::kNotFound : LoadResult::kUnknownProtocol;
  }
  LoadBytes(bytes, abs, mime.empty() ? "text/html" : mime);
  return LoadResult::kOk;
}

// Stops loading but keeps the page as far as it got. A navigation under way is cancelled, and its
// done callback is not called from here.
void Document::StopFetches() {
  if (impl_->navigation) impl_->navigation->Cancel();
  impl_->navigation.reset();
  if (!impl_->state) return;
  impl_->state->CancelWebFetches();
  impl_->state->StopFrameFetches();
  if (impl_->state->parseWalk) {
    // A parse that waited for a script ends where it stands, as stopped
    // pages do: no later script runs and no load follows.
    impl_->state->DropParse();
    impl_->state->parsing = false;
    impl_->state->ready = u"complete";
    impl_->afterParse = nullptr;
  }
}

// Navigates without waiting for the web. done receives the result and a flag: false when it is
// called before this returns, true when it comes through a waiting parse or a finished fetch. A
// newer navigation cancels the one before.
void Document::NavigateThen(const std::u16string& url, std::function<void(LoadResult, bool)> done) {
  if (impl_->navigation) impl_->navigation->Cancel();
  impl_->navigation.reset();
  const std::u16string base = impl_->state ? impl_->state->url : std::u16string();
  const std::u16string abs = Resolve(base, url);
  const std::u16string key = abs.substr(0, abs.find(u'#'));
  // Prefetched parts are stored without a fragment, so the key has none either. A page that is
  // already there loads directly, like a local one.
  const bool came = impl_->prefetched && impl_->prefetched->parts.count(key);
  if (!IsWebAddress(abs) || came) {
    const LoadResult r = Navigate(url);
    if (r == LoadResult::kOk && impl_->state && impl_->state->parseWalk) {
      // Its parse waits for a script: it completes when that is over.
      WhenParsed([done = std::move(done)] { done(LoadResult::kOk, true); });
      return;
    }
    done(r, false);
    return;
  }
  // A document without a page shows an empty one meanwhile.
  if (!impl_->state) LoadFailed();
  DocumentSite* site = impl_->site;
  // The present page's address goes into the request just when it is a web address; a local path
  // is left out.
  plat::inet::WebRequest request =
      WebPartRequest(abs, IsWebAddress(base) ? base : std::u16string(), site ? site->UserAgent() : std::u16string());
  impl_->navigation = WebJob::Start(
      std::move(request), true,
      [site](const std::u16string& address, std::string* user, std::string* password) {
        return site && site->AskCredentials(address, user, password);
      },
      [this, abs, done = std::move(done)](WebJob::Result& got) {
        impl_->navigation.reset();
        const plat::inet::WebResponse& r = got.response;
        // No answer and an HTTP error both count as not found. The server's page is kept in the
        // second case, and an empty page is shown until the host asks for it.
        if (r.error != 0 || r.status >= 400) {
          impl_->failureStatus = WebFailureStatus(r);
          impl_->errorPage = {};
          if (r.error == 0) impl_->errorPage = {r.body, r.contentType, WebAddressOf(r, abs)};
          LoadFailed();
          done(LoadResult::kNotFound, true);
          return;
        }
        LoadWebBytes(r.body, WebAddressOf(r, abs), r.contentType.empty() ? "text/html" : r.contentType, got.parts);
        // Success is reported after the page has finished, which can be a later turn if its parse
        // waits for a script.
        WhenParsed([done] { done(LoadResult::kOk, true); });
      });
}

// Runs code for the host directly in the page's realm. An error goes back to the caller through
// `error`, and the caller frees its strings.
HRESULT Document::Eval(const std::u16string& code, VARIANT* result, EXCEPINFO* error) {
  if (result) VariantInit(result);
  if (!impl_->state || !impl_->state->realm) return E_FAIL;
  return impl_->state->realm->Eval(code, result, error);
}

// Returns the root node with a reference for the caller, or a null pointer and E_FAIL when no page
// is loaded. GetWindow works the same way for the window.
HRESULT Document::GetDocument(IDispatchEx** document) {
  if (!document) return E_POINTER;
  *document = nullptr;
  if (!impl_->state) return E_FAIL;
  *document = impl_->state->root;
  (*document)->AddRef();
  return S_OK;
}

HRESULT Document::GetWindow(IDispatchEx** window) {
  if (!window) return E_POINTER;
  *window = nullptr;
  if (!impl_->state || !impl_->state->global) return E_FAIL;
  *window = impl_->state->global;
  (*window)->AddRef();
  return S_OK;
}

// The element comes with a reference the caller must release; nullptr means no page or no such id.
IDispatchEx* Document::GetElementById(const std::u16string& id) {
  if (!impl_->state) return nullptr;
  Node* n = impl_->state->root->FindById(id);
  if (n) n->AddRef();
  return n;
}

// A negative width or height leaves the former value, while the zoom is taken as given. The values
// are kept here so that Begin can apply them to later pages.
void Document::SetView(LONG width, LONG height, LONG zoomPercent) {
  if (width >= 0) impl_->viewWidth = width;
  if (height >= 0) impl_->viewHeight = height;
  impl_->viewZoom = zoomPercent;
  if (impl_->state) SetLayoutView(*impl_->state, impl_->viewWidth, impl_->viewHeight, zoomPercent);
}

void Document::SetPageScrollBar(bool shown) {
  impl_->pageScrollBar = shown;
  if (impl_->state) AllowPageScrollBar(*impl_->state, shown);
}

void Document::MouseInput(UINT message, LONG x, LONG y, LONG screenX, LONG screenY, WPARAM keys) {
  if (impl_->state) plat::browser::MouseInput(*impl_->state, message, POINT{x, y}, POINT{screenX, screenY}, keys);
}

unsigned Document::CursorAt(LONG x, LONG y) {
  return impl_->state ? plat::browser::CursorAt(*impl_->state, POINT{x, y}) : 0;
}

std::u16string Document::TitleAt(LONG x, LONG y, const void** owner) {
  if (owner != nullptr) *owner = nullptr;
  return impl_->state ? plat::browser::TitleAt(*impl_->state, POINT{x, y}, owner) : std::u16string();
}

std::u16string Document::LinkAt(LONG x, LONG y) {
  return impl_->state ? plat::browser::LinkAt(*impl_->state, POINT{x, y}) : std::u16string();
}

void Document::Paint(HDC dc, POINT origin, const RECT& update) {
  if (impl_->state) PaintPage(*impl_->state, dc, origin, update);
}

// Prints the page on the default printer. S_OK means that the print job was completed; a page that
// is closed or yields no sheets gives E_FAIL.
HRESULT Document::Print() {
  if (!impl_->state || impl_->state->closed) return E_FAIL;
  DWORD size = 256;
  std::string printer(size, '\0');
  // Tries with 256 bytes, and once more with the size the call asked for. The name is then cut at
  // its terminator.
  if (!GetDefaultPrinterA(printer.data(), &size)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return HRESULT_FROM_WIN32(GetLastError());
    printer.assign(size, '\0');
    if (!GetDefaultPrinterA(printer.data(), &size)) return HRESULT_FROM_WIN32(GetLastError());
  }
  printer.resize(std::strlen(printer.c_str()));
  HDC dc = CreateDCA("WINSPOOL", printer.c_str(), nullptr, nullptr);
  if (!dc) return HRESULT_FROM_WIN32(GetLastError());
  const std::string title = Utf8(impl_->state->url);
  DOCINFOA info{static_cast<int>(sizeof(DOCINFOA)), title.c_str(), nullptr, nullptr, 0};
  HRESULT hr = E_FAIL;
  if (StartDocA(dc, &info) > 0) {
    // Half an inch of margin on every side of the sheet.
    constexpr LONG kMargin = 48;
    // The printable area less the margin on each side: a sheet of 816 by 1056 units leaves the
    // rectangle from 48,48 to 768,1008.
    const RECT area{kMargin, kMargin, GetDeviceCaps(dc, HORZRES) - kMargin, GetDeviceCaps(dc, VERTRES) - kMargin};
    if (PrintPages(*impl_->state, dc, area) > 0) {
      hr = EndDoc(dc) > 0 ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    } else {
      AbortDoc(dc);
    }
  }
  // Reached on each path once the device context exists, whether the job was finished, aborted or
  // not started.
  DeleteDC(dc);
  return hr;
}

void Document::KeyInput(UINT message, WPARAM wparam, LPARAM lparam) {
  if (impl_->state) plat::browser::KeyInput(*impl_->state, message, wparam, lparam);
}

std::u16string Document::Url() const { return impl_->state ? impl_->state->url : impl_->url; }
// Moves within the loaded page without loading it again. False means there is no page; a fragment
// that matches nothing still changes the address and returns true.
bool Document::MoveToFragment(const std::u16string& url) {
  if (!impl_->state) return false;
  DocState& doc = *impl_->state;
  doc.url = url;
  // The page scrolls to the element of that id, else to the link of that
  // name, as scrollIntoView puts it.
  const size_t hash = url.find(u'#');
  const std::u16string name = hash == std::u16string::npos ? std::u16string() : url.substr(hash + 1);
  if (name.empty() || !doc.root || doc.closed) return true;
  Node* target = doc.root->FindById(name);
  if (!target) {
    std::vector<Node*> links;
    doc.root->Collect(u"a", links);
    for (Node* a : links)
      if (a->Attr(u"name") == name) {
        target = a;
        break;
      }
  }
  if (!target) return true;
  // scrollIntoView may run handlers that remove the element, so it is held for the length of the
  // call.
  target->AddRef();
  BSTR member = SysAllocString(u"scrollIntoView");
  DISPID id = 0;
  if (SUCCEEDED(target->GetDispID(member, fdexNameCaseSensitive, &id))) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    (void)target->InvokeEx(id, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
  }
  SysFreeString(member);
  target->Release();
  return true;
}
std::u16string Document::ReadyState() const { return impl_->state ? impl_->state->ready : u"uninitialized"; }
size_t Document::TimerCount() const { return impl_->state ? impl_->state->timers.size() : 0; }
const std::vector<ScriptError>& Document::Errors() const { return impl_->errors; }

namespace {
// Writes the tree as indented text, two blanks for each level, without comments. Text is put in
// quotes, and an element appears as tag, id and class, such as div#main.box. The root itself is
// not printed; its children start at level 0.
void Dump(const Node* n, int depth, std::u16string& out) {
  for (const Node* k : n->kids) {
    if (k->type == Node::kComment) continue;
    out.append(static_cast<size_t>(depth) * 2, u' ');
    if (k->type == Node::kText) {
      out += u'"';
      out += k->text;
      out += u"\"\n";
      continue;
    }
    out += k->tag;
    const std::u16string id = k->Id(), cls = k->Attr(u"class");
    if (!id.empty()) out += u"#" + id;
    if (!cls.empty()) out += u"." + cls;
    out += u'\n';
    Dump(k, depth + 1, out);
  }
}
}  // namespace

std::u16string Document::DumpTree() const {
  std::u16string out;
  if (impl_->state) Dump(impl_->state->root, 0, out);
  return out;
}

}  // namespace plat::browser
