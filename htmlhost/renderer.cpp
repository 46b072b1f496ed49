// The site of a container's browser control (see renderer.h).
#include "htmlhost/renderer.h"

#include "htmlhost/browser/drag_drop.h"

#include "core/crypto_key.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/textenc.h"
#include "core/wbflags.h"
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/browser/qor_protocol.h"
#include "htmlhost/browser_host.h"
#include "htmlhost/browser_managers.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/calls/dispatch_property.h"
#include "htmlhost/container_browser.h"
#include "script/dispatch.h"
#include "script/return_data.h"
#include "startup/fatal.h"
#include "startup/globals.h"
#include "ui/container_record.h"
#include "ui/message_box_layout.h"
#include "ui/message_box_window.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/boxes.h>
#include <plat/heap.h>
#include <plat/user.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Event-call options: the answer as a result code; with the arguments
// expanded (context menu); coalesced (find).
constexpr DWORD kEventOptions = QORAPC_RESULTCODE;
constexpr DWORD kFindOptions = QORAPC_RESULTCODE | QORAPC_COALESCE;
constexpr DWORD kContextMenuOptions = QORAPC_RESULTCODE | QORAPC_EXPAND;

// The converted buffer comes from the process heap and is freed here once copied. A failed
// conversion gives an empty string, so callers need no null check.
std::string Ansi(const std::u16string& text, size_t spare = 0) {
  char* a = WideToAnsi(text.c_str(), spare);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

// Task memory, because the engine that receives these strings through a COM out parameter frees
// them with CoTaskMemFree. The size counts the terminator; null when the allocation fails.
OLECHAR* TaskText(const std::u16string& text) {
  auto* out = static_cast<OLECHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
  return out;
}

std::u16string Wide(const std::string& text) {
  WCHAR* w = AnsiToWide(text.c_str(), 0);
  std::u16string out = w != nullptr ? w : u"";
  if (w != nullptr) HeapFree(GetProcessHeap(), 0, w);
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: in "a\nb" with "[br]" the match is at 1 and the next search starts at 5. The
// searched text must not be empty, or the loop would find a match at each position without end.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// The text enciphered for the log with the package key (base64); "" when it
// cannot be enciphered, so the clear text never reaches the log.
std::string EncipherForLog(const std::string& text) {
  char key[kKeyTextSize] = "";
  GetDefaultPackageKey(key, FALSE);
  char* sealed = LogEncryptText(text.c_str(), key);
  // The key is wiped as soon as the cipher call is over, before the result is looked at, so its
  // clear text does not stay on the stack on either outcome.
  WipeKeyText(key, sizeof key);
  std::string out = sealed != nullptr ? sealed : "";
  if (sealed != nullptr) HeapFree(GetProcessHeap(), 0, sealed);
  return out;
}

// Tests the text before the first colon as a URL scheme. "qor:x" has its colon at 3 and passes;
// "C:\a" has it at 1 and fails; "dir/a:b" fails on the slash.
bool HasScheme(const std::u16string& url) {
  const size_t colon = url.find(u':');
  if (colon == std::u16string::npos || colon < 2) return false;  // "C:" is a drive
  for (size_t i = 0; i < colon; ++i) {
    const char16_t c = url[i];
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    // Digits, plus, minus and dot count from the second character on; a scheme has to begin with a
    // letter.
    const bool other = i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.');
    if (!letter && !other) return false;
  }
  return true;
}

// The prefix must be given in lower case: the text alone is folded, and in the ASCII range only.
bool StartsWithNoCase(const std::u16string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

// Accepts the three numeric types listed and drops the fraction of a double. A missing property
// and a value of another type both read as 0, so callers cannot tell them from a real 0.
LONG ReadLong(IDispatch* object, const char16_t* name) {
  VARIANT v;
  if (!GetDispatchProperty(object, name, &v)) return 0;
  LONG out = v.vt == VT_I4 ? v.lVal : v.vt == VT_I2 ? v.iVal : v.vt == VT_R8 ? static_cast<LONG>(v.dblVal) : 0;
  VariantClear(&v);
  return out;
}

// The text is copied before VariantClear frees the string it came from. A missing property or one
// that is not a string reads as empty text.
std::u16string ReadText(IDispatch* object, const char16_t* name) {
  VARIANT v;
  if (!GetDispatchProperty(object, name, &v)) return {};
  std::u16string out = v.vt == VT_BSTR && v.bstrVal != nullptr ? std::u16string(v.bstrVal) : std::u16string();
  VariantClear(&v);
  return out;
}

// Calls a function of the container's own page while its document is still
// loading (the call delivery takes calls only once it completed), with the
// list as call delivery passes it: one array argument, or with
// QORAPC_EXPAND each element in turn. 0x2001 or 0x2002 by the answer, 104
// without the function.
LONG CallLoadingPage(QORBASECONTAINER* c, const WCHAR* name, JSARRAY* args, DWORD options) {
  IDispatchEx* window = GetDocumentScriptDispatch(c->browser);
  if (window == nullptr) return QORAPC_NOTFOUND;
  BSTR member = SysAllocString(name);
  DISPID id = DISPID_UNKNOWN;
  // The lookup is case sensitive, so a page function whose name differs in case counts as not
  // found.
  HRESULT hr = window->GetDispID(member, fdexNameCaseSensitive, &id);
  SysFreeString(member);
  LONG code = QORAPC_NOTFOUND;
  if (SUCCEEDED(hr)) {
    VARIANT array;
    VariantInit(&array);
    // Holds plain bitwise copies that own nothing: the strings and objects in them belong to the
    // array. So the array must outlive the call, and these copies must not be cleared, or their
    // contents would be released twice.
    std::vector<VARIANT> passed;
    if (args != nullptr && QORArgListCount(args) > 0 && QORArgListToSafeArray(args, &array) != nullptr &&
        array.vt == (VT_ARRAY | VT_VARIANT) && array.parray != nullptr) {
      if ((options & QORAPC_EXPAND) != 0) {
        const auto* items = static_cast<const VARIANT*>(array.parray->pvData);
        const LONG n = static_cast<LONG>(array.parray->rgsabound[0].cElements);
        // For the context menu the list is id, x, y, element, so the vector becomes element, y, x,
        // id and the page function sees the order of the list.
        for (LONG i = n - 1; i >= 0; --i) passed.push_back(items[i]);  // DISPPARAMS: last first
      } else {
        passed.push_back(array);
      }
    }
    DISPPARAMS params{passed.empty() ? nullptr : passed.data(), nullptr, static_cast<UINT>(passed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    c->callCounter.fetch_add(1);
    hr = window->InvokeEx(id, 1033, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    // Only a real boolean false counts as QORAPC_FALSE. A function that returns nothing, returns
    // another type or fails with an error still gives QORAPC_TRUE, because it was found.
    code = SUCCEEDED(hr) && result.vt == VT_BOOL && result.boolVal == VARIANT_FALSE ? QORAPC_FALSE : QORAPC_TRUE;
    VariantClear(&result);
    // Frees the array and with it the values the call parameters pointed to, hence after InvokeEx.
    // When no list was given the variant is still empty and nothing happens.
    VariantClear(&array);
  }
  window->Release();
  return code;
}

// A page event of the container: through call delivery in its event window,
// or straight into its own page while that is still loading. The page gets
// the arguments alone (no calling-container object first).
LONG FirePageEvent(const SharedHandle<QORBASECONTAINER>& container, const WCHAR* name, JSARRAY* args, DWORD options) {
  QORBASECONTAINER* c = container.get();
  if (c == nullptr || !QORBaseContainerIsUsable(container)) return QORAPC_NOTFOUND;
  HWND target = c->eventWindow != nullptr ? c->eventWindow : c->window;
  // The direct call needs both conditions: the container does not take calls yet and the event
  // goes to its own window. An event for a separate event window goes through call delivery even
  // while this container is loading.
  if ((c->state.load() & QORIBC_READYFORCALLS) == 0 && target == c->window) {
    return CallLoadingPage(c, name, args, options);
  }
  return QORInvokeEvent(target, name, args, nullptr, options, nullptr, 0, nullptr, SharedHandle<QORBASECONTAINER>());
}

}  // namespace

bool IsQorOrLocalAddress(const std::u16string& url) {
  // An unknown address is not local. DocumentUrl gives empty text when there is no browser or no
  // address, so this line keeps GetExternal from granting the native interface in that state.
  if (url.empty()) return false;
  // A "qor:" URL that wraps a web address has that address's origin.
  if (StartsWithNoCase(url, "qor:")) return !QORWrapsWebAddress(url);
  if (StartsWithNoCase(url, "file:")) return true;
  // What is left without a scheme is a plain path: "C:\page.htm" is accepted, while "https:" and
  // "about:" addresses are refused.
  return !HasScheme(url);
}

// The two flag sets exclude each other; the no-scroll flag is added to either one unless the
// container asks for scroll bars.
DWORD RendererHostFlags(DWORD containerFlags) {
  DWORD flags = (containerFlags & WB_ALLOWSQOR) != 0 ? kHostFlagsQor : kHostFlagsOther;
  if ((containerFlags & WB_ALLOWSSCROLLBAR) == 0) flags |= kHostFlagScrollNo;
  return flags;
}

// The host flags and the download control are worked out here from the container flags passed in,
// and the same flags later decide what the page is granted.
CQORRenderer::CQORRenderer(const SharedHandle<QORBASECONTAINER>& container, DWORD containerFlags)
    : container_(container),
      flags_(containerFlags),
      hostFlags_(RendererHostFlags(containerFlags)),
      downloadControl_((containerFlags & WB_ALLOWSQOR) != 0 ? kDownloadControlQor : kDownloadControlOther) {}

CQORRenderer::~CQORRenderer() {
  if (external_ != nullptr) external_->Release();
}

void CQORRenderer::SetExternal(CQORDispatchEx* external) {
  // The new object is referenced before the old one is released, so setting the object already
  // held cannot drop its last reference. Null just gives the held one up.
  if (external != nullptr) external->AddRef();
  if (external_ != nullptr) external_->Release();
  external_ = external;
}

void CQORRenderer::SetBrowser(IUnknown* browser, DWORD cookie) {
  browser_ = browser;
  browserCookie_ = cookie;
}

namespace {

// DoVerb of the site's browser with the verb; false when the browser
// refused it (an in-place activation that failed, say).
bool BrowserControlVerb(CQORRenderer* site, LONG verb) {
  if (site == nullptr || site->Browser() == nullptr) return false;
  IOleObject* ole = nullptr;
  if (FAILED(site->Browser()->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole))) || ole == nullptr)
    return false;
  HWND window = nullptr;
  // The result is not checked: without a live container window the handle stays null and the verb
  // is sent with no parent window.
  site->GetWindow(&window);
  RECT area = site->ControlRect();
  const HRESULT hr = ole->DoVerb(verb, nullptr, static_cast<IOleClientSite*>(site), 0, window, &area);
  ole->Release();
  if (FAILED(hr)) LogPrint("*** BrowserControlVerb: verb %ld refused (%08X)", static_cast<long>(verb),
                           static_cast<unsigned>(hr));
  // Success codes other than S_OK count as accepted too.
  return SUCCEEDED(hr);
}

}  // namespace

bool ShowBrowserControl(CQORRenderer* site) { return BrowserControlVerb(site, OLEIVERB_SHOW); }

bool ActivateBrowserControl(CQORRenderer* site) { return BrowserControlVerb(site, OLEIVERB_INPLACEACTIVATE); }

bool SetBrowserControlRect(LONG left, LONG top, LONG right, LONG bottom, CQORRenderer* site) {
  if (site == nullptr) return false;
  const RECT area{left, top, right, bottom};
  // The rectangle is stored even when there is no browser yet, since a later show or activate verb
  // takes its area from ControlRect.
  site->SetControlRect(area);
  if (site->Browser() == nullptr) return false;
  IOleInPlaceObject* place = nullptr;
  if (FAILED(site->Browser()->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&place))) ||
      place == nullptr)
    return false;
  // The same rectangle serves as position and as clip, so the control is not cut within its own
  // area.
  place->SetObjectRects(&area, &area);
  place->Release();
  return true;
}

// After this the site answers as one without a browser: IWebBrowser2 and the automation interfaces
// give E_NOINTERFACE, DocumentUrl is empty and GetExternal hands out nothing.
void CQORRenderer::Detach() {
  SetExternal(nullptr);
  browser_ = nullptr;
  browserCookie_ = 0;
}

HRESULT CQORRenderer::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IWebBrowser2) {
    // This interface and the automation ones below are answered by other objects, which take the
    // reference themselves. The early return therefore skips the AddRef of the site at the end.
    return browser_ != nullptr ? browser_->QueryInterface(riid, out) : E_NOINTERFACE;
  }
  if (riid == IID_IDispatch || riid == IID_IDispatchEx) {
    // The site's automation face is the container's script object.
    if (external_ != nullptr) return external_->QueryInterface(riid, out);
    return E_NOINTERFACE;
  }
  // Each interface has its own base part in the object, so the cast picks the pointer that fits.
  // IUnknown goes through IOleClientSite each time, which keeps the identity pointer the same for
  // COM comparisons.
  if (riid == IID_IOleClientSite || riid == IID_IUnknown) {
    *out = static_cast<IOleClientSite*>(this);
  } else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) {
    *out = static_cast<IOleInPlaceSite*>(this);
  } else if (riid == IID_IOleCommandTarget) {
    *out = static_cast<IOleCommandTarget*>(this);
  } else if (riid == IID_IOleInPlaceFrame || riid == IID_IOleInPlaceUIWindow) {
    *out = static_cast<IOleInPlaceFrame*>(this);
  } else if (riid == IID_IOleControlSite) {
    *out = static_cast<IOleControlSite*>(this);
  } else if (riid == IID_IDocHostShowUI) {
    *out = static_cast<IDocHostShowUI*>(this);
  } else if (riid == IID_IDocHostUIHandler || riid == IID_IDocHostUIHandler2) {
    *out = static_cast<IDocHostUIHandler2*>(this);
  } else if (riid == IID_IServiceProvider) {
    *out = static_cast<IServiceProvider*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CQORRenderer::AddRef() { return ++refs_; }

ULONG CQORRenderer::Release() {
  // The count is kept in a local because the member is gone once the object has deleted itself.
  const ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HWND CQORRenderer::ContainerWindow() const {
  const QORBASECONTAINER* c = container_.get();
  HWND w = c != nullptr ? c->window : nullptr;
  // The record can still hold the handle of a window that has been destroyed, so it is checked and
  // callers get null instead of a stale handle.
  return w != nullptr && IsWindow(w) ? w : nullptr;
}

std::u16string CQORRenderer::DocumentUrl() const {
  IWebBrowser2* browser = nullptr;
  if (browser_ == nullptr ||
      FAILED(browser_->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser))) || browser == nullptr) {
    return {};
  }
  BSTR url = nullptr;
  if (FAILED(browser->get_LocationURL(&url))) url = nullptr;
  browser->Release();
  std::u16string out = url != nullptr ? std::u16string(url) : std::u16string();
  // SysFreeString accepts null, so the failed case needs no branch of its own.
  SysFreeString(url);
  return out;
}

HRESULT CQORRenderer::GetWindow(HWND* hwnd) {
  if (hwnd == nullptr) return E_POINTER;
  *hwnd = ContainerWindow();
  // S_FALSE passes a SUCCEEDED test, so a caller has to look at the handle itself to learn that
  // there is no window.
  return *hwnd != nullptr ? S_OK : S_FALSE;
}

HRESULT CQORRenderer::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position,
                                       RECT* clip, OLEINPLACEFRAMEINFO* info) {
  // The site is its own frame. The pointer handed out is a counted reference that the caller
  // releases, hence the AddRef.
  if (frame != nullptr) {
    *frame = static_cast<IOleInPlaceFrame*>(this);
    AddRef();
  }
  // A null document window tells the control that frame and document window are the same.
  if (document != nullptr) *document = nullptr;
  HWND window = ContainerWindow();
  // Stays all zero without a window, so the position and clip reported are then empty rather than
  // undefined.
  RECT client{0, 0, 0, 0};
  if (window != nullptr) GetClientRect(window, &client);
  const RECT area{0, 0, client.right - client.left, client.bottom - client.top};
  if (position != nullptr) *position = area;
  if (clip != nullptr) *clip = area;
  if (info != nullptr) {
    info->cb = 20;
    info->fMDIApp = FALSE;
    info->hwndFrame = window;
    info->haccel = nullptr;
    info->cAccelEntries = 0;
  }
  return S_OK;
}

HRESULT CQORRenderer::GetExtendedControl(IDispatch** control) {
  if (control == nullptr) return E_INVALIDARG;
  // The site's own automation face (the container's script object): a
  // pointer to another of its interfaces would not answer IDispatch calls.
  return QueryInterface(IID_IDispatch, reinterpret_cast<void**>(control));
}

HRESULT CQORRenderer::GetHostInfo(DOCHOSTUIINFO* info) {
  if (info == nullptr) return E_POINTER;
  const QORBASECONTAINER* c = container_.get();
  info->cbSize = 20;
  info->dwFlags = hostFlags_;
  info->dwDoubleClick = 0;
  // Both texts are rebuilt on each call, so changes to the container's loader rules show up the
  // next time the engine asks. The loader rules follow the built-in one, and in CSS the later rule
  // wins at equal weight.
  hostCss_ = kHostFormRule;
  if (c != nullptr && !c->loaderCss.empty()) hostCss_ += Wide(c->loaderCss);
  hostNs_.clear();
  // Other containers get no host namespaces at all: the text stays empty and a null pointer is
  // returned for it.
  if ((flags_ & WB_ALLOWSQOR) != 0) {
    hostNs_ = kHostNamespaces;
    if (c != nullptr && !c->hostNamespaces.empty()) hostNs_ += Wide(c->hostNamespaces);
  }
  info->pchHostCss = TaskText(hostCss_);
  info->pchHostNS = hostNs_.empty() ? nullptr : TaskText(hostNs_);
  return S_OK;
}

HRESULT CQORRenderer::GetOverrideKeyPath(LPOLESTR* key, DWORD) {
  if (key == nullptr) return S_OK;
  // The two kinds of container read their engine settings from separate registry keys, so a
  // setting for one does not act on the other. The application name is filled in, and a path too
  // long for the buffer is cut.
  const char* format = (flags_ & WB_ALLOWSQOR) != 0 ? "SOFTWARE\\Talvane\\%s\\MSHTML\\QOR"
                                                    : "SOFTWARE\\Talvane\\%s\\MSHTML\\WebBrowser";
  char path[2049];
  std::snprintf(path, sizeof path, format, QORHSProcess()->applicationName);
  *key = TaskText(Wide(path));
  return S_OK;
}

HRESULT CQORRenderer::GetDropTarget(IDropTarget*, IDropTarget** replacement) {
  if (replacement == nullptr) return E_POINTER;
  *replacement = nullptr;
  // The container's page takes every drop on its window.
  QORBASECONTAINER* c = container_.get();
  // With no window to drop on, the engine is told that there is no replacement and keeps its own
  // drop target.
  if (c == nullptr || c->window == nullptr) return E_NOTIMPL;
  *replacement = new CDropTarget(c->window);
  return S_OK;
}

HRESULT CQORRenderer::GetExternal(IDispatch** external) {
  if (external == nullptr) return E_POINTER;
  *external = nullptr;
  // The native interface is granted only to the application's own content:
  // a WB_ALLOWSQOR container showing "qor:" or local documents.
  if ((flags_ & WB_ALLOWSQOR) == 0 || !IsQorOrLocalAddress(DocumentUrl())) return S_OK;
  // The address is read anew on each request, so a container that has moved on to a web page is
  // refused even if an earlier document was granted the object. Null also results when no script
  // object is set.
  if (FAILED(QueryInterface(IID_IDispatch, reinterpret_cast<void**>(external)))) *external = nullptr;
  return S_OK;
}

HRESULT CQORRenderer::TranslateUrl(DWORD, LPOLESTR, LPOLESTR* translated) {
  if (translated != nullptr) *translated = nullptr;
  return S_OK;
}

HRESULT CQORRenderer::FilterDataObject(IDataObject*, IDataObject** filtered) {
  if (filtered != nullptr) *filtered = nullptr;
  return S_OK;
}

HRESULT CQORRenderer::ShowContextMenu(DWORD id, POINT* point, IUnknown* commandReserved, IDispatch*) {
  IDispatch* element = nullptr;
  if (commandReserved == nullptr ||
      FAILED(commandReserved->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&element))) ||
      element == nullptr) {
    // Without an element to pass on, the page is not asked and the engine shows its own menu.
    return E_NOTIMPL;
  }
  JSARRAY args;
  // The order of the list is the parameter order of the page function, since these options expand
  // it: menu id, x, y, element. A missing point is passed as 0, 0.
  QORArgListAddInt(&args, static_cast<LONG>(id), QORARG_END);
  QORArgListAddInt(&args, point != nullptr ? point->x : 0, QORARG_END);
  QORArgListAddInt(&args, point != nullptr ? point->y : 0, QORARG_END);
  QORArgListAddDispatch(&args, element, QORARG_END);
  element->Release();
  const LONG answer = FirePageEvent(container_, u"QOROnContextMenu", &args, kContextMenuOptions);
  QORArgListClear(&args);
  // S_OK suppresses the engine's menu and E_NOTIMPL lets it appear. The defaults are opposite:
  // with WB_ALLOWSQOR the menu needs an explicit kRendererActionContinue, elsewhere it appears
  // unless the page answers kRendererActionCancel.
  if ((flags_ & WB_ALLOWSQOR) != 0) return answer == kRendererActionContinue ? E_NOTIMPL : S_OK;
  return answer == kRendererActionCancel ? S_OK : E_NOTIMPL;
}

HRESULT CQORRenderer::PrintEvent(const WCHAR* name) {
  const LONG answer = FirePageEvent(container_, name, nullptr, kEventOptions);
  return answer == kRendererActionCancel ? OLECMDERR_E_NOTSUPPORTED : S_OK;
}

// Commands of other groups, and those sent without a group, are refused before the number is
// looked at, because the same number means something else in another group.
HRESULT CQORRenderer::Exec(const GUID* group, DWORD command, DWORD, VARIANT* in, VARIANT* out) {
  if (group == nullptr || !(*group == CGID_DocHostCommandHandler)) return OLECMDERR_E_UNKNOWNGROUP;
  switch (command) {
    case 6:
    case 44:
    case 49:
      return PrintEvent(u"QOROnPrint");
    case 7:
    case 50:
      return PrintEvent(u"QOROnPrintPreview");
    case 8:
    case 43:
      return PrintEvent(u"QOROnPageSetup");
    case kRendererCommandFind:
      // The answer of the page is not used: the command counts as handled whether or not the page
      // has the function.
      FirePageEvent(container_, u"QOROnShowFind", nullptr, kFindOptions);
      return S_OK;
    case kRendererCommandScriptError:
      return ScriptError(in, out);
    default:
      return OLECMDERR_E_NOTSUPPORTED;
  }
}

// Reads the error details from the event object of the failing document, passes them to the page
// and logs them for WB_ALLOWSQOR containers. The value put in the out variant tells the engine
// whether scripts go on running.
HRESULT CQORRenderer::ScriptError(VARIANT* in, VARIANT* out) {
  QORBASECONTAINER* c = container_.get();
  HWND window = c != nullptr ? c->window : nullptr;
  // Containers are named by their registry ids, never by addresses.
  LogPrint("*** ScriptError: IBC: %08X, hwnd: %08X", c != nullptr ? c->id : 0u,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(window)));
  auto answer = [out](bool keepRunning) {
    if (out == nullptr) return;
    // Clearing first frees what the variant held, so it has to arrive initialised.
    VariantClear(out);
    out->vt = VT_BOOL;
    out->boolVal = keepRunning ? VARIANT_TRUE : VARIANT_FALSE;
  };
  if (SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
      base.HasObject() && (base->windowFlags & QORWF_NOSCRIPTERRORS) != 0) {
    // A window with this flag stops its scripts quietly: the page gets no event and the details
    // are not read.
    answer(false);
    return S_OK;
  }
  // Without a document the out variant is left as it came; the same goes for a document that
  // yields no event object below.
  if (in == nullptr || in->vt != VT_DISPATCH || in->pdispVal == nullptr) return S_OK;
  VARIANT v;
  // The path is document, parentWindow, event; the error properties read below hang on that last
  // object.
  GetDispatchProperty(in->pdispVal, u"parentWindow", &v);
  IDispatch* parent = TakeVariantDispatch(&v);
  GetDispatchProperty(parent, u"event", &v);
  IDispatch* event = TakeVariantDispatch(&v);
  if (parent != nullptr) parent->Release();
  if (event == nullptr) return S_OK;
  const LONG line = ReadLong(event, u"errorLine");
  const LONG character = ReadLong(event, u"errorCharacter");
  const LONG code = ReadLong(event, u"errorCode");
  const std::u16string message = ReadText(event, u"errorMessage");
  const std::u16string url = ReadText(event, u"errorUrl");
  event->Release();
  const bool qor = (flags_ & WB_ALLOWSQOR) != 0;
  JSARRAY args;
  // These options do not expand the list, so the page function gets the six values as one array:
  // line, character, message, code, address and the WB_ALLOWSQOR flag.
  QORArgListAddInt(&args, line, QORARG_END);
  QORArgListAddInt(&args, character, QORARG_END);
  QORArgListAddBSTR(&args, message.c_str(), QORARG_END);
  QORArgListAddInt(&args, code, QORARG_END);
  QORArgListAddBSTR(&args, url.c_str(), QORARG_END);
  QORArgListAddBool(&args, qor ? TRUE : FALSE, QORARG_END);
  const LONG delivered = FirePageEvent(container_, u"QOROnScriptError", &args, kEventOptions);
  QORArgListClear(&args);
  if (qor) {
    // Page text is never part of the format; message and address are enciphered.
    const std::string sealedMessage = EncipherForLog(Ansi(message));
    const std::string sealedUrl = EncipherForLog(Ansi(url));
    // The literal is split after the hex escape because "d" is a hex digit too; joined up, the
    // escape would swallow it and no longer fit in a char.
    LogPrint("*** ScriptError: Linha: %d\r\nCaracter: %d\r\nErro: %s\r\nC\xF3" "digo: %08x\r\nURL: %s\r\n",
             static_cast<int>(line), static_cast<int>(character), sealedMessage.c_str(),
             static_cast<unsigned>(code), sealedUrl.c_str());
    // Raised only when the page has no handler of its own; a handler that ran, whatever it
    // answered, replaces this report.
    if (delivered == QORAPC_NOTFOUND) QORHSError(nullptr, 0x80000017u, nullptr, FALSE);
  }
  answer(true);
  return S_OK;
}

HRESULT CQORRenderer::ShowMessage(HWND, LPOLESTR text, LPOLESTR, DWORD type, LPOLESTR, DWORD, LRESULT* result) {
  std::string message = Ansi(text != nullptr ? std::u16string(text) : std::u16string(), 1024);
  // The pair has to go first: if single line feeds were replaced before it, each "\r\n" would
  // leave a stray carriage return in front of "[br]".
  ReplaceAll(&message, "\r\n", "[br]");
  ReplaceAll(&message, "\n", "[br]");
  // The engine's own long-running-script prompt is answered "no" unseen.
  const char* prompt = EnginePromptText();
  // The score is taken on the message after its line breaks became "[br]". A null or empty prompt
  // text skips the test, and every message is then shown.
  if (prompt != nullptr && *prompt != '\0' && StringSimilarityScore(message.c_str(), prompt) >= 0.75f) {
    if (result != nullptr) *result = IDNO;
    return S_OK;
  }
  // The container's own box, owned by the browser window; over a shown
  // page it is modal to that window alone (a child of it).
  HWND window = ContainerWindow();
  HWND server = window != nullptr ? FindIEServerWindow(window) : nullptr;
  HWND owner = server != nullptr ? server : window;
  // A browser window that exists but is hidden still owns the box, but without the child-modal
  // option.
  const DWORD options = server != nullptr && IsWindowVisible(server) ? kMessageBoxOptionChildModal : 0;
  // Keeps the button set and drops the icon bits. An odd button set also gets 0x100, which makes
  // the second button the default: type 0x21 gives 1 + 256 = 0x101, while type 0x24 gives 4.
  const DWORD boxType = (type & 0xFu) | ((type & 1u) * 256u);
  const LONG_PTR answer = CreateMessageBoxWindow(owner, message.c_str(), "", "%applicationname%", boxType, options, "",
                                                 "", "", "", "", "", "", nullptr, nullptr, nullptr, "");
  if (result != nullptr) *result = static_cast<LRESULT>(answer);
  return S_OK;
}

HRESULT CQORRenderer::QueryService(REFGUID service, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The container's script object: how a native object finds the container
  // a call comes from.
  if (service == SID_QORContainerScriptObject && riid == IID_IDispatchEx) {
    // The caller gets its own reference from QueryInterface. Before SetExternal and after Detach
    // there is no object to find.
    return external_ != nullptr ? external_->QueryInterface(riid, out) : E_NOINTERFACE;
  }
  // The security manager: qor: pages are the application's own (local
  // machine zone, every action allowed); one per request.
  if (service == IID_IInternetSecurityManager && riid == IID_IInternetSecurityManager) {
    IInternetSecurityManager* manager = QORNewSecurityManager();
    const HRESULT hr = manager->QueryInterface(riid, out);
    // Drops the reference from creation. If QueryInterface succeeded, the caller's reference keeps
    // the manager alive; if not, it goes away here. The factory below follows the same pattern.
    manager->Release();
    return hr;
  }
  // The element-behaviour factory: one per request (the document asks once).
  if (service == IID_IElementBehaviorFactory) {
    auto* factory = new CQORRendererFactory(container_);
    const HRESULT hr = factory->QueryInterface(riid, out);
    factory->Release();
    return hr;
  }
  // The popup, download and focus decisions: one object per request.
  return QORCreateBrowserManager(service, riid, container_, out);
}
