// The site of a container's browser and its event sink (see interim_site.h).
#include "htmlhost/interim_site.h"
#include "htmlhost/qor_protocol.h"

#include "htmlhost/interim_external.h"

#include "core/crypto_key.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/textenc.h"
#include "core/vars.h"
#include "core/wbflags.h"
#include "htmlhost/apc.h"
#include "htmlhost/interim_renderer.h"
#include "htmlhost/interim_container.h"
#include "startup/fatal.h"

#include <plat/boxes.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Marks, inside OnScriptError, that the page has no handler. The value is set and tested there and
// does not leave that function.
constexpr LONG kNoScriptFunction = 104;

// Copies the converted text into a std::string and frees the heap buffer at once, so callers have
// nothing to release. A failed conversion gives "", and the copy ends at the first zero character.
std::string Ansi(const std::u16string& text, size_t spare = 0) {
  char* a = WideToAnsi(text.c_str(), spare);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. "from" must not be empty, or the loop would not end.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// The text with the macros applied.
std::string ExpandMacroText(const std::string& text) {
  // A heap block is needed because ExpandVariables may hand back a different one. Only the
  // returned pointer is used and freed from here on.
  char* block = static_cast<char*>(HeapAllocZero(text.size() + 1));
  std::memcpy(block, text.c_str(), text.size() + 1);
  LONG length = static_cast<LONG>(text.size());
  block = ExpandVariables(nullptr, block, &length, nullptr, kExpandGrow);
  // Without a result the text is returned with its macros unexpanded.
  std::string out = block != nullptr ? block : text;
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
  return out;
}

// The text enciphered for the log with the package key (base64); "" when it
// cannot be enciphered, so the clear text never reaches the log.
std::string EncipherForLog(const std::string& text) {
  char key[kKeyTextSize] = "";
  GetDefaultPackageKey(key, FALSE);
  char* sealed = LogEncryptText(text.c_str(), key);
  // The clear key is wiped as soon as it has been used, before anything else can return or throw.
  WipeKeyText(key, sizeof key);
  std::string out = sealed != nullptr ? sealed : "";
  if (sealed != nullptr) HeapFree(GetProcessHeap(), 0, sealed);
  return out;
}

bool HasScheme(const std::u16string& url) {
  const size_t colon = url.find(u':');
  if (colon == std::u16string::npos || colon < 2) return false;  // "C:" is a drive
  for (size_t i = 0; i < colon; ++i) {
    const char16_t c = url[i];
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    // Digits and the three signs may follow the first character but not begin the scheme.
    const bool other = i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.');
    if (!letter && !other) return false;
  }
  return true;
}

// Only the text is folded to lower case, and only A to Z, so the prefix must be given in lower
// case.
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

}  // namespace

bool IsQorOrLocalAddress(const std::u16string& url) {
  if (url.empty()) return false;
  // A "qor:" URL that wraps a web address has that address's origin.
  if (StartsWithNoCase(url, "qor:")) return !QORWrapsWebAddress(url);
  // The "qor:" and "file:" tests must come before HasScheme, which is true for both and would
  // refuse them. What is left passes only without a scheme, so "about:blank" is refused.
  if (StartsWithNoCase(url, "file:")) return true;
  return !HasScheme(url);
}

InterimSite::InterimSite(const SharedHandle<QORBASECONTAINER>& container, DWORD flags)
    : container_(container), flags_(flags) {
  hostFlags_ = (flags & WB_ALLOWSQOR) != 0 ? kHostFlagsQor : kHostFlagsOther;
  // For example, a WB_ALLOWSQOR container without scroll bars gets 0x0C012094 | 0x8 = 0x0C01209C.
  if ((flags & WB_ALLOWSSCROLLBAR) == 0) hostFlags_ |= kHostFlagScrollNo;
}

HWND InterimSite::Window() const {
  // The handle is read through the container at each call rather than kept, so a container that is
  // gone gives null.
  QORBASECONTAINER* c = container_.get();
  return c != nullptr ? c->window : nullptr;
}

void InterimSite::GetHostInfo(DWORD* flags, std::u16string* styleSheet, std::u16string* namespaces) const {
  if (flags != nullptr) *flags = hostFlags_;
  if (styleSheet != nullptr) *styleSheet = u"FORM{ behavior: url( #default#QORForm ); }\r\n";
  if (namespaces != nullptr) *namespaces = (flags_ & WB_ALLOWSQOR) != 0 ? u"QORHS;QOR;" : u"";
}

IDispatch* InterimSite::GetExternal(const std::u16string& documentUrl) {
  // The native interface is granted only to the application's own content.
  if ((flags_ & WB_ALLOWSQOR) == 0 || !IsQorOrLocalAddress(documentUrl)) return nullptr;
  QORBASECONTAINER* c = container_.get();
  // The script object may be absent even while the container lives.
  if (c == nullptr || c->external == nullptr) return nullptr;
  IDispatch* external = nullptr;
  if (FAILED(reinterpret_cast<IUnknown*>(c->external)->QueryInterface(IID_IDispatch,
                                                                       reinterpret_cast<void**>(&external)))) {
    return nullptr;
  }
  // QueryInterface has added the reference that the caller must release.
  return external;
}

// Depends only on whether a script object exists; the flag and address tests belong to
// GetExternal. Renderer uses it to answer QueryService and releases the reference itself.
IDispatch* InterimSite::ContainerObject() {
  QORBASECONTAINER* c = container_.get();
  if (c == nullptr || c->external == nullptr) return nullptr;
  IDispatch* object = nullptr;
  if (FAILED(reinterpret_cast<IUnknown*>(c->external)->QueryInterface(IID_IDispatch,
                                                                       reinterpret_cast<void**>(&object)))) {
    return nullptr;
  }
  return object;
}

int InterimSite::ShowMessage(const std::u16string& text, UINT type) {
  std::string message = Ansi(text, 1024);
  // The pair must be replaced before the single "\n". The other way round, "a\r\nb" would become
  // "a\r[br]b" with a stray "\r".
  ReplaceAll(&message, "\r\n", "[br]");
  ReplaceAll(&message, "\n", "[br]");
  const std::string title = ExpandMacroText("%applicationname%");
  // Keeps the button set from the low four bits and drops icon and other bits. An odd type also
  // makes the second button the default: 0x31 gives 0x1 | 0x100 = 0x101, OK and Cancel with Cancel
  // preselected.
  const UINT boxType = (type & 0xFu) | ((type & 1u) * 256u);
  // The box has no owner when the container is gone.
  HWND owner = container_.HasObject() ? container_->window : nullptr;
  return MessageBoxA(owner, message.c_str(), title.c_str(), boxType);
}

HRESULT InterimSite::CallPageFunction(const WCHAR* name, VARIANT* args, UINT count, VARIANT* result) {
  QORBASECONTAINER* c = container_.get();
  IDispatchEx* window = c != nullptr ? GetDocumentScriptDispatch(c->browser) : nullptr;
  // A page without a script window is reported like a page without the function, so the caller has
  // one case to handle.
  if (window == nullptr) return DISP_E_UNKNOWNNAME;
  // GetDispID requires a real BSTR, so the plain name is copied into one for the call.
  BSTR member = SysAllocString(name);
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = window->GetDispID(member, fdexNameCaseSensitive, &id);
  SysFreeString(member);
  if (SUCCEEDED(hr)) {
    // DISPPARAMS order: the last argument first.
    std::vector<VARIANT> reversed(args, args + count);
    // The vector holds bitwise copies. The BSTRs in them still belong to the caller's args, which
    // is why nothing is cleared here. With six arguments the swaps are 0-5, 1-4 and 2-3.
    for (UINT i = 0; i < count / 2; ++i) std::swap(reversed[i], reversed[count - 1 - i]);
    DISPPARAMS params{count != 0 ? reversed.data() : nullptr, nullptr, count, 0};
    c->callCounter.fetch_add(1);
    hr = window->InvokeEx(id, 1033, DISPATCH_METHOD, &params, result, nullptr, nullptr);
  } else {
    // Each lookup failure becomes this one code, so that OnScriptError can tell a missing function
    // from one that ran and failed.
    hr = DISP_E_UNKNOWNNAME;
  }
  window->Release();
  return hr;
}

bool InterimSite::OnScriptError(LONG line, LONG character, const std::u16string& message, LONG code,
                                const std::u16string& url) {
  QORBASECONTAINER* c = container_.get();
  const DWORD id = c != nullptr ? c->id : 0;
  HWND window = c != nullptr ? c->window : nullptr;
  // The window handle is cut to 32 bits to fit the eight hex digits.
  LogPrint("*** ScriptError: IBC: %08X, hwnd: %08X", id, static_cast<unsigned>(reinterpret_cast<uintptr_t>(window)));
  const bool qor = (flags_ & WB_ALLOWSQOR) != 0;
  // The page's own handler: line, character, message, code, address, and
  // whether the container has the native interface.
  VARIANT args[6];
  for (VARIANT& a : args) VariantInit(&a);
  args[0].vt = VT_I4;
  args[0].lVal = line;
  args[1].vt = VT_I4;
  args[1].lVal = character;
  args[2].vt = VT_BSTR;
  args[2].bstrVal = SysAllocString(message.c_str());
  args[3].vt = VT_I4;
  args[3].lVal = code;
  args[4].vt = VT_BSTR;
  args[4].bstrVal = SysAllocString(url.c_str());
  args[5].vt = VT_BOOL;
  args[5].boolVal = qor ? VARIANT_TRUE : VARIANT_FALSE;
  VARIANT result;
  VariantInit(&result);
  // The page's handler runs before the details are logged. Its return value is cleared unread, so
  // it cannot change the outcome.
  const HRESULT hr = CallPageFunction(u"QOROnScriptError", args, 6, &result);
  VariantClear(&result);
  // Frees the two BSTRs; for the numbers and the flag this does nothing.
  for (VARIANT& a : args) VariantClear(&a);
  // A handler that exists but fails still counts as delivered, so no second report follows for it.
  const LONG delivered = hr == DISP_E_UNKNOWNNAME ? kNoScriptFunction : 0;
  // Other containers log only the line with the id and window above.
  if (qor) {
    // Page text is never part of the format; message and address are enciphered.
    const std::string sealedMessage = EncipherForLog(Ansi(message));
    const std::string sealedUrl = EncipherForLog(Ansi(url));
    // The literal is split after \xF3 because the "d" of "digo" is a hex digit and would otherwise
    // be read as part of the escape.
    LogPrint("*** ScriptError: Linha: %d\r\nCaracter: %d\r\nErro: %s\r\nC\xF3" "digo: %08x\r\nURL: %s\r\n",
             static_cast<int>(line), static_cast<int>(character), sealedMessage.c_str(),
             static_cast<unsigned>(code), sealedUrl.c_str());
    if (delivered == kNoScriptFunction) QORHSError(nullptr, 0x80000017u, nullptr, FALSE);
  }
  // Renderer::Exec passes this on to the control as VARIANT_TRUE.
  return true;
}

void InterimSite::OnNavigateStarted() {
  // Arms OnDocumentComplete for one run. Until then the container is marked as not ready for
  // calls, since the old document is gone and the new one has not finished.
  readyPending_ = true;
  if (container_.HasObject()) container_->state.fetch_and(~QORIBC_READYFORCALLS);
}

void InterimSite::OnDocumentCreated(const std::u16string& url) {
  // Both conditions are the ones GetExternal uses, so the globals are given only to documents that
  // can also get window.external.
  if ((flags_ & WB_ALLOWSQOR) == 0 || !IsQorOrLocalAddress(url)) return;
  QORHSRegisterGlobals(container_);
}

void InterimSite::OnDocumentComplete() {
  QORBASECONTAINER* c = container_.get();
  // A second completion without a new navigation in between finds the mark cleared and is ignored.
  if (c == nullptr || !readyPending_) return;
  // Cleared before the page's function is called, because that call can run script which leads
  // back here.
  readyPending_ = false;
  // Set before the event, so the container already takes calls while QOROnContainerReady runs.
  c->state.fetch_or(QORIBC_READYFORCALLS);
  ++readyCalls_;
  // On the container's own thread the call runs before this returns.
  QORInvokeEvent(c->window, u"QOROnContainerReady", nullptr, nullptr, QORAPC_NOIBC, nullptr, 0, nullptr,
                 SharedHandle<QORBASECONTAINER>());
}

void InterimSite::OnNavigateError(const std::u16string& url) {
  // A container that is gone is logged with id 0.
  LogPrint("!QORIBC: container %08X cannot load \"%s\"", container_.HasObject() ? container_->id : 0,
           Ansi(url).c_str());
}

void InterimSite::OnWindowClosing() {
  // Posted rather than sent, so the browser's event call returns before the window handles
  // WM_CLOSE. Closing at once would take the browser down inside its own call.
  if (container_.HasObject() && container_->window != nullptr) PostMessageA(container_->window, WM_CLOSE, 0, 0);
}
