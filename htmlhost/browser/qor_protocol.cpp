// The "qor:" protocol, its class factory and the security manager (see
// qor_protocol.h).
#include "htmlhost/browser/qor_protocol.h"

#include "core/crypto_key.h"
#include "core/file.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/pathurl.h"
#include "core/textenc.h"
#include "core/wbflags.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/browser/core_script.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/browser/loader_text.h"
#include "package/package.h"
#include "package/vfsfile.h"
#include "package/vfstable.h"
#include "script/return_data.h"
#include "startup/fatal.h"
#include "startup/launch.h"
#include "startup/loaderpage.h"
#include "startup/preproc.h"
#include "startup/protocol.h"

#include <plat/crt.h>
#include <plat/heap.h>
#include <plat/user.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// The codes that Continue passes to the document's handler. They tell a file that exists but could
// not be served from one that is not there.
constexpr DWORD kImportErrorFileExists = 0x80000013u;
constexpr DWORD kImportErrorFileMissing = 0x80000010u;
constexpr DWORD kSwitchFlags = 0x10000u;

// Copies the converted text into a string and frees the heap block that WideToAnsi returned. Null
// input and a failed conversion both come back as an empty string.
std::string AnsiOf(const WCHAR* text) {
  if (text == nullptr) return {};
  char* a = WideToAnsi(text, 0);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

std::u16string WideOf(const std::string& text) {
  WCHAR* w = AnsiToWide(text.c_str(), 0);
  std::u16string out = w != nullptr ? w : u"";
  if (w != nullptr) HeapFree(GetProcessHeap(), 0, w);
  return out;
}

WCHAR LowerW(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; }

bool StartsNoCaseW(const WCHAR* text, const char* prefix) {
  if (text == nullptr) return false;
  // The prefix must be given in lower case, since only the text's letters are folded, and only A
  // to Z. The test for a zero unit stops the scan at the end of a shorter text.
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (text[i] == 0 || LowerW(text[i]) != static_cast<WCHAR>(prefix[i])) return false;
  }
  return true;
}

size_t LengthW(const WCHAR* text) {
  size_t n = 0;
  while (text != nullptr && text[n] != 0) ++n;
  return n;
}

bool StartsNoCaseA(const char* text, const char* prefix) {
  // No separate end test is needed: the text's terminator differs from the prefix character and
  // ends the comparison there.
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// The window that the sink's binding UI names: the sink's IServiceProvider,
// its IWindowForBindingUI service, asked with IAuthenticate as the reason.
HWND BindingWindow(IInternetProtocolSink* sink) {
  if (sink == nullptr) return nullptr;
  IServiceProvider* provider = nullptr;
  if (FAILED(sink->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&provider))) || !provider)
    return nullptr;
  IWindowForBindingUI* binding = nullptr;
  HWND window = nullptr;
  if (SUCCEEDED(provider->QueryService(IID_IWindowForBindingUI, IID_IWindowForBindingUI,
                                       reinterpret_cast<void**>(&binding))) &&
      binding != nullptr) {
    if (FAILED(binding->GetWindow(IID_IAuthenticate, &window))) window = nullptr;
    binding->Release();
  }
  provider->Release();
  return window;
}

// The nearest window from this one up its parent and owner chain that
// carries a container, and that container.
SharedHandle<QORBASECONTAINER> ContainerAbove(HWND window) {
  // The depth limit bounds the walk, so a very long or circular chain of windows ends with an
  // empty handle instead of looping on.
  for (int depth = 0; window != nullptr && depth < 256; ++depth) {
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(window);
    if (c.HasObject()) return c;
    HWND up = GetParent(window);
    // GetParent gives nothing for an owned overlapped window, so the owner is asked for separately
    // to carry the walk from a dialog-like window to the one behind it.
    if (up == nullptr) up = GetWindow(window, GW_OWNER);
    window = up;
  }
  return {};
}

// Fires QOROnImportFileError(url, code) in the container's document and
// answers the handler's code.
LONG FireImportFileError(HWND window, const std::string& url, DWORD code) {
  JSARRAY list;
  QORArgListAddString(&list, url.c_str());
  QORArgListAddUInt(&list, code, QORARG_END);
  return QORInvokeEvent(window, u"QOROnImportFileError", &list, nullptr,
                        QORAPC_RESULTCODE | QORAPC_EXPAND | QORAPC_NOIBC, nullptr, 0, nullptr, {});
}

// A single-file package item: its header checked and its body decoded with
// the package key; false (logged) when either fails.
bool OpenPackageItem(BYTE** data, DWORD* size, const char* url) {
  // Checked first because the header is copied out of the data in full further down. On every
  // failure *data stays as it was, and the caller frees it.
  if (*size < kPackageHeaderSize) {
    LogPrint("QORHSPreParseData - QORPackageCheckHeader has FAILED - File: \"%s\"", url);
    return false;
  }
  char key[kKeyTextSize] = {};
  GetDefaultPackageKey(key, FALSE);
  QORPackageFile* package = QORPackageFile::Create(kPackageTypeOpening, 0);
  if (package == nullptr) {
    WipeKeyText(key, sizeof key);
    return false;
  }
  size_t n = std::strlen(url);
  // A longer address is cut to fit the fixed path field, leaving one place for the terminator.
  if (n >= sizeof package->path) n = sizeof package->path - 1;
  std::memcpy(package->path, url, n);
  package->path[n] = '\0';
  std::memcpy(&package->header, *data, kPackageHeaderSize);
  bool ok = false;
  if (!QORPackageCheckHeader(package, key)) {
    LogPrint("QORHSPreParseData - QORPackageCheckHeader has FAILED - File: \"%s\"", url);
  } else {
    DWORD length = *size - kPackageHeaderSize;
    BYTE* body = static_cast<BYTE*>(HeapAllocZero(length + 1));
    std::memcpy(body, *data + kPackageHeaderSize, length);
    BYTE* plain = QORPackageDecodeBody(body, &length, key, package, package->header.flags);
    // The decoder may change length, so it is tested again after the call: a package that decodes
    // to nothing counts as a failure, not as an empty file.
    if (plain == nullptr || length == 0) {
      if (plain != nullptr) HeapFree(GetProcessHeap(), 0, plain);
      LogPrint("QORHSPreParseData - Contents is empty - File: \"%s\"", url);
    } else {
      // The enciphered block is freed only once the plain text is in hand, and the caller's
      // pointer and size change together.
      HeapFree(GetProcessHeap(), 0, *data);
      *data = plain;
      *size = length;
      ok = true;
    }
  }
  // The key text is wiped from the stack whether or not the decoding worked; the early return
  // above does the same for itself.
  WipeKeyText(key, sizeof key);
  QORPackageFile::Delete(package);
  return ok;
}

// ---- the protocol ----

class QorProtocol final : public IInternetProtocol,
                          public IInternetProtocolInfo,
                          public IInternetProtocolSink,
                          public IWinInetInfo {
 public:
  QorProtocol() = default;
  // The object holds a counted sink and a heap block through plain pointers, so a copy would
  // release both twice.
  QorProtocol(const QorProtocol&) = delete;
  QorProtocol& operator=(const QorProtocol&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // A class with several COM bases has several IUnknown pointers. IUnknown is answered through
    // IInternetProtocol every time, because COM compares that pointer to decide whether two
    // interfaces belong to one object.
    if (riid == IID_IUnknown || riid == IID_IInternetProtocolRoot || riid == IID_IInternetProtocol) {
      *object = static_cast<IInternetProtocol*>(this);
    } else if (riid == IID_IInternetProtocolSink) {
      *object = static_cast<IInternetProtocolSink*>(this);
    } else if (riid == IID_IInternetProtocolInfo) {
      *object = static_cast<IInternetProtocolInfo*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // ---- IInternetProtocolRoot ----
  HRESULT Start(LPCWSTR url, IInternetProtocolSink* sink, IUnknown*, DWORD flags, DWORD_PTR) override {
    // With PI_PARSE_URL the caller wants the address parsed but no data, so nothing is stored or
    // reported.
    if (flags & PI_PARSE_URL) return S_OK;
    if (sink == nullptr) return E_POINTER;
    // The new sink is counted before the old one is released, so passing the same sink again
    // cannot destroy it in between.
    sink->AddRef();
    if (sink_ != nullptr) sink_->Release();
    sink_ = sink;
    // Kept as a member because Continue needs the address after this call has returned.
    url_ = AnsiOf(url);
    BYTE* data = nullptr;
    DWORD size = 0;
    if (!QORHSPreParseData(&data, &size, sink, url_.c_str())) {
      // The failure is answered on the browser's thread (Continue).
      PROTOCOLDATA pending;
      pending.grfFlags = kSwitchFlags;
      sink->Switch(&pending);
      return S_OK;
    }
    // The content is stored and the position reset before anything is reported, because the sink
    // may call Read from inside ReportData. A block from an earlier Start is freed here.
    if (content_ != nullptr) HeapFree(GetProcessHeap(), 0, content_);
    content_ = data;
    size_ = size;
    position_ = 0;
    sink->ReportProgress(BINDSTATUS_CACHECONTROL, url);
    sink->ReportProgress(BINDSTATUS_FINDINGRESOURCE, url);
    sink->ReportProgress(BINDSTATUS_CONNECTING, url);
    sink->ReportProgress(BINDSTATUS_SENDINGREQUEST, url);
    char mime[128] = "";
    GetContentMimeType(mime, url_.c_str());
    std::string type = mime;
    // The lower-case copy serves only the search, so the type itself keeps its spelling.
    // "text/html" becomes "text/html;charset=utf-8", while a type that already names a charset in
    // any case is left alone.
    std::string lower = type;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lower.find("charset") == std::string::npos) type += ";charset=utf-8";
    sink->ReportProgress(BINDSTATUS_MIMETYPEAVAILABLE, WideOf(type).c_str());
    // The whole content is in memory by now, so progress and maximum are equal and a single report
    // covers it. The final result follows the data.
    sink->ReportData(BSCF_DATAFULLYAVAILABLE, size_, size_);
    sink->ReportResult(S_OK, 0, nullptr);
    return S_OK;
  }

  HRESULT Continue(PROTOCOLDATA*) override {
    // Reached after Start has called Switch, which passes the failure to the browser's thread,
    // where the container's document can be called. The protocol data is not read, as url_ and
    // sink_ hold all that is needed.
    SharedHandle<QORBASECONTAINER> c = ContainerAbove(BindingWindow(sink_));
    if (c.HasObject() && (c->flags & WB_ALLOWSQOR) != 0) {
      // The file is looked up only now, to tell the handler whether it is missing or was present
      // but could not be read, was refused or failed to decode.
      const DWORD code = QORFileExists(url_.c_str()) ? kImportErrorFileExists : kImportErrorFileMissing;
      LONG answer = FireImportFileError(c->window, url_, code);
      if (answer == QORAPC_NOTFOUND) {
        // Above the window that frames the container.
        HWND frame = QORContainerFrameWindow(c->window);
        HWND up = GetParent(frame);
        if (up == nullptr) up = GetWindow(frame, GW_OWNER);
        SharedHandle<QORBASECONTAINER> parent = ContainerAbove(up);
        // The parent's document is asked only when the container's own has no handler. The parent
        // gets the same address and code, and its answer replaces the first one.
        if (parent.HasObject()) answer = FireImportFileError(parent->window, url_, code);
      }
      // A handler that answers false ends the program. Any other answer, or no handler at all,
      // goes on to report the failed load.
      if (answer == QORAPC_FALSE) QORFatalExit();
    }
    if (sink_ != nullptr) sink_->ReportResult(S_FALSE, 0, nullptr);
    return S_OK;
  }

  HRESULT Abort(HRESULT, DWORD) override { return S_OK; }
  HRESULT Terminate(DWORD) override {
    // Drops the sink, after which the forwarding methods answer E_UNEXPECTED. The content stays
    // until the object is destroyed, so Read does not depend on the sink.
    if (sink_ != nullptr) sink_->Release();
    sink_ = nullptr;
    return S_OK;
  }
  HRESULT Suspend() override { return E_NOTIMPL; }
  HRESULT Resume() override { return E_NOTIMPL; }

  // ---- IInternetProtocol ----
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    // With 100 bytes of content and the position at 90, a request for 64 copies 10 and returns
    // S_OK; the next call returns S_FALSE, which means the end. This test also keeps the
    // subtraction below from wrapping.
    if (position_ >= size_) return S_FALSE;
    const ULONG n = size < size_ - position_ ? size : size_ - position_;
    if (n > 0 && buffer != nullptr) std::memcpy(buffer, content_ + position_, n);
    position_ += n;
    if (read != nullptr) *read = n;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT LockRequest(DWORD) override { return S_OK; }
  HRESULT UnlockRequest() override { return S_OK; }

  // ---- IInternetProtocolInfo ----
  HRESULT ParseUrl(LPCWSTR url, PARSEACTION action, DWORD, LPWSTR result, DWORD resultSize, DWORD* resultLength,
                   DWORD) override {
    return QorParseSecurityUrl(url, action, result, resultSize, resultLength);
  }
  HRESULT CombineUrl(LPCWSTR base, LPCWSTR relative, DWORD, LPWSTR result, DWORD resultSize, DWORD* resultLength,
                     DWORD) override {
    return QorCombineUrl(base, relative, result, resultSize, resultLength);
  }
  // INET_E_DEFAULT_ACTION leaves the question to the system's own handling.
  HRESULT CompareUrl(LPCWSTR, LPCWSTR, DWORD) override { return INET_E_DEFAULT_ACTION; }
  HRESULT QueryInfo(LPCWSTR, DWORD, DWORD, LPVOID, DWORD, DWORD*, DWORD) override { return INET_E_DEFAULT_ACTION; }

  // ---- IInternetProtocolSink: forwarded to the client sink ----
  HRESULT Switch(PROTOCOLDATA* data) override { return sink_ ? sink_->Switch(data) : E_UNEXPECTED; }
  HRESULT ReportProgress(ULONG status, LPCWSTR text) override {
    return sink_ ? sink_->ReportProgress(status, text) : E_UNEXPECTED;
  }
  HRESULT ReportData(DWORD flags, ULONG progress, ULONG progressMax) override {
    return sink_ ? sink_->ReportData(flags, progress, progressMax) : E_UNEXPECTED;
  }
  HRESULT ReportResult(HRESULT result, DWORD error, LPCWSTR text) override {
    return sink_ ? sink_->ReportResult(result, error, text) : E_UNEXPECTED;
  }

  // ---- IWinInetInfo ----
  HRESULT QueryOption(DWORD, LPVOID, DWORD*) override { return S_OK; }

  static HRESULT QorParseSecurityUrl(LPCWSTR url, PARSEACTION action, LPWSTR result, DWORD resultSize,
                                     DWORD* resultLength);
  static HRESULT QorCombineUrl(LPCWSTR base, LPCWSTR relative, LPWSTR result, DWORD resultSize,
                               DWORD* resultLength);

 private:
  ~QorProtocol() {
    if (sink_ != nullptr) sink_->Release();
    if (content_ != nullptr) HeapFree(GetProcessHeap(), 0, content_);
  }

  // Starts at 1, so the creator holds a reference and must release it. The private destructor
  // leaves Release as the way to destroy the object.
  std::atomic<ULONG> refs_{1};
  IInternetProtocolSink* sink_ = nullptr;
  DWORD size_ = 0;
  BYTE* content_ = nullptr;
  DWORD position_ = 0;
  std::string url_;
};

HRESULT QorProtocol::QorParseSecurityUrl(LPCWSTR url, PARSEACTION action, LPWSTR result, DWORD resultSize,
                                         DWORD* resultLength) {
  // The prefix test also turns away a null address, so url + 4 below is valid.
  if (action != PARSE_SECURITY_URL || !StartsNoCaseW(url, "qor:")) return INET_E_DEFAULT_ACTION;
  if (result == nullptr || resultLength == nullptr) return E_POINTER;
  const WCHAR* text = url + 4;
  const char* scheme = nullptr;
  if (IsLocalPathW(text)) {
    scheme = "file:///";
  } else if (IsWebURLW(text)) {
    scheme = "http://";
  } else {
    return INET_E_DEFAULT_ACTION;
  }
  const size_t schemeLength = std::strlen(scheme);
  const size_t textLength = LengthW(text);
  const DWORD needed = static_cast<DWORD>(schemeLength + textLength + 2);
  if (resultSize <= needed) {
    *resultLength = needed + 2;
    return S_FALSE;
  }
  // A text that already carries the scheme ("file", "http") loses it and
  // the separators behind it.
  if (textLength >= 4) {
    bool same = true;
    for (size_t i = 0; i < 4; ++i) same = same && LowerW(text[i]) == static_cast<WCHAR>(scheme[i]);
    if (same) {
      text += textLength < schemeLength ? textLength : schemeLength;
      while (*text == u'/' || *text == u'\\') ++text;
    }
  }
  size_t at = 0;
  for (; scheme[at] != '\0'; ++at) result[at] = static_cast<WCHAR>(scheme[at]);
  for (; *text != 0; ++text) result[at++] = *text;
  result[at] = 0;
  *resultLength = needed;
  return S_OK;
}

HRESULT QorProtocol::QorCombineUrl(LPCWSTR base, LPCWSTR relative, LPWSTR result, DWORD resultSize,
                                   DWORD* resultLength) {
  if (relative == nullptr || relative[0] == 0) return INET_E_DEFAULT_ACTION;
  // A null result is accepted together with a size of 0. Such a call then ends in S_FALSE with the
  // length to allocate.
  if (resultLength == nullptr || (result == nullptr && resultSize > 0)) return E_POINTER;
  const std::u16string baseText = base != nullptr ? base : u"";
  std::u16string combined;
  if (relative[0] == u'#') {
    combined = baseText + relative;
  } else {
    // The folder of the base: a plain local path cut after its last
    // backslash, or a web address cut after its last slash.
    std::u16string folder = baseText;
    // StripQORSchemeW works in place on a terminated text, so the terminator is made part of the
    // string first and the string is then cut back to its new length.
    folder.push_back(0);
    StripQORSchemeW(folder.data());
    folder.resize(LengthW(folder.data()));
    if (IsLocalPathW(folder.c_str())) {
      // FileURLToPath may lengthen a path by its two leading backslashes.
      folder.append(4, u'\0');
      FileURLToPath(folder.data());
      folder.resize(LengthW(folder.data()));
      const size_t cut = folder.rfind(u'\\');
      folder = cut == std::u16string::npos ? std::u16string() : folder.substr(0, cut + 1);
    } else if (IsWebURLW(folder.c_str())) {
      for (char16_t& c : folder) c = c == u'\\' ? u'/' : c;
      const size_t cut = folder.rfind(u'/');
      folder = cut == std::u16string::npos ? std::u16string() : folder.substr(0, cut + 1);
    } else {
      folder.clear();
    }
    // A folder this long is dropped, and the relative address is then resolved without a base.
    if (folder.size() >= MAX_PATH) folder.clear();
    const std::string ansiFolder = AnsiOf(folder.c_str());
    const std::string ansiRelative = AnsiOf(relative);
    DWORD capacity = static_cast<DWORD>(ansiRelative.size() + ansiFolder.size() + 1024);
    char* text = static_cast<char*>(HeapAllocZero(capacity));
    std::memcpy(text, ansiRelative.c_str(), ansiRelative.size() + 1);
    // The buffer and its capacity go in by address, so the text is read and freed through the
    // pointer as it stands after the call.
    ResolveLoaderPath(&text, &capacity, ansiFolder.empty() ? nullptr : ansiFolder.c_str());
    combined = WideOf(text);
    HeapFree(GetProcessHeap(), 0, text);
  }
  const DWORD n = static_cast<DWORD>(combined.size());
  // For 20 characters the buffer must hold at least 22. A smaller one gets S_FALSE and a length of
  // 23, while success reports 21, the characters and the terminator.
  if (resultSize <= n + 1) {
    *resultLength = n + 3;
    return S_FALSE;
  }
  std::memcpy(result, combined.c_str(), (combined.size() + 1) * sizeof(WCHAR));
  *resultLength = n + 1;
  return S_OK;
}

class QorProtocolFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    auto* protocol = new QorProtocol;
    // The new object starts with one reference and a successful query adds a second. The Release
    // below leaves the caller with exactly one, or destroys the object when the interface is not
    // supported.
    const HRESULT hr = protocol->QueryInterface(riid, object);
    protocol->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
};

class QorSecurityManager final : public IInternetSecurityManager {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IInternetSecurityManager) return E_NOINTERFACE;
    *object = static_cast<IInternetSecurityManager*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT SetSecuritySite(IInternetSecurityMgrSite*) override { return INET_E_DEFAULT_ACTION; }
  HRESULT GetSecuritySite(IInternetSecurityMgrSite**) override { return INET_E_DEFAULT_ACTION; }
  HRESULT MapUrlToZone(LPCWSTR url, DWORD* zone, DWORD) override {
    // Addresses other than the application's own are passed back to the default security manager,
    // which then decides their zone.
    if (!LocalMachineUrl(url) || zone == nullptr) return INET_E_DEFAULT_ACTION;
    *zone = URLZONE_LOCAL_MACHINE;
    return S_OK;
  }
  HRESULT GetSecurityId(LPCWSTR url, BYTE* id, DWORD* size, DWORD_PTR) override {
    if (id == nullptr || size == nullptr || *size < 16) return INET_E_DEFAULT_ACTION;
    // The buffer is cleared before the address is tested, so its old content is lost even when the
    // answer is the default action.
    std::memset(id, 0, *size);
    if (!LocalMachineUrl(url)) return INET_E_DEFAULT_ACTION;
    // The id is the 5 bytes of "file:" followed by the 4-byte zone number, 9 bytes in all, and is
    // the same for all of the application's own addresses. Pages served from them therefore share
    // one security identity.
    std::memcpy(id, "file:", 5);
    const DWORD zone = URLZONE_LOCAL_MACHINE;
    std::memcpy(id + 5, &zone, 4);
    *size = 9;
    return S_OK;
  }
  HRESULT ProcessUrlAction(LPCWSTR url, DWORD, BYTE* policy, DWORD policySize, BYTE*, DWORD, DWORD,
                           DWORD) override {
    // The action number is not looked at: for the application's own addresses each action is
    // allowed. The policy is a DWORD, hence the least size of 4.
    if (!LocalMachineUrl(url) || policy == nullptr || policySize < 4) return INET_E_DEFAULT_ACTION;
    const DWORD allow = URLPOLICY_ALLOW;
    std::memcpy(policy, &allow, 4);
    return S_OK;
  }
  HRESULT QueryCustomPolicy(LPCWSTR, REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) override {
    return INET_E_DEFAULT_ACTION;
  }
  HRESULT SetZoneMapping(DWORD, LPCWSTR, DWORD) override { return INET_E_DEFAULT_ACTION; }
  HRESULT GetZoneMappings(DWORD, IEnumString**, DWORD) override { return INET_E_DEFAULT_ACTION; }

 private:
  // "qor:" URLs of the application's own content; one that wraps a web
  // address keeps the web origin.
  static bool LocalMachineUrl(LPCWSTR url) {
    // The order matters: the prefix test rejects a null address before a string is built from it.
    return StartsNoCaseW(url, "qor:") && !QORWrapsWebAddress(std::u16string(url));
  }
  std::atomic<ULONG> refs_{1};
};

}  // namespace

// Each object is returned with its first reference, which the caller owns and must release.
IClassFactory* QORNewProtocolFactory() { return new QorProtocolFactory; }
IInternetSecurityManager* QORNewSecurityManager() { return new QorSecurityManager; }

bool QORWrapsWebAddress(const std::u16string& url) {
  if (!StartsNoCaseW(url.c_str(), "qor:")) return false;
  return IsWebURLW(url.c_str() + 4) != FALSE;
}

bool QORIsApplicationUrl(const std::u16string& url) {
  // An address without the scheme is false here as well as in QORWrapsWebAddress, so the two
  // functions are not opposites.
  if (!StartsNoCaseW(url.c_str(), "qor:")) return false;
  return !QORWrapsWebAddress(url);
}

namespace {

bool IsHtmlPageName(const char* name) {
  // The last dot decides and the extension must match to the end: "a.b.html" is a page,
  // "a.html.txt" is not.
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && (_stricmp(dot + 1, "htm") == 0 || _stricmp(dot + 1, "html") == 0);
}

char LowerA(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The first HTML page a container serves gets its loader style sheet: the
// file the container names, expanded, in a STYLE element behind the page's
// head tag. The container's flag is set either way, so it happens once.
void InsertLoaderStyleSheet(BYTE** data, DWORD* length, IInternetProtocolSink* sink) {
  SharedHandle<QORBASECONTAINER> c = ContainerAbove(BindingWindow(sink));
  if (!c.HasObject() || c->loaderCss.empty()) return;
  // The flag is set and tested in one atomic step, so of two pages loading at the same time only
  // one goes on. It is set before the file is checked, so a missing style sheet is not tried again
  // for a later page.
  if ((c->state.fetch_or(QORIBC_LOADERCSSINSERTED) & QORIBC_LOADERCSSINSERTED) != 0) return;
  // Only a file is read here: a style sheet given as text (a container
  // element's "LoaderCSS") reaches the page through the host style sheet,
  // and opening its text as a path would stall the page's thread.
  const DWORD attributes = GetFileAttributesExt(c->loaderCss.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  char* css = nullptr;
  DWORD cssLength = 0;
  if (!ExpandLoaderDirectives(c->loaderCss.c_str(), &css, &cssLength, kPreprocKeepUtf8) || css == nullptr) {
    if (css != nullptr) HeapFree(GetProcessHeap(), 0, css);
    return;
  }
  const size_t at = LoaderStyleSheetInsertPoint(reinterpret_cast<const char*>(*data), *length);
  // Without a head tag the page is left as it is, and only the style sheet's text is freed.
  if (at != std::string::npos) {
    std::string element = "\r\n<STYLE id=\"QORLoaderCSS\">\r\n";
    element.append(css, cssLength);
    element += "\r\n</STYLE>\r\n";
    // With a page of 100 bytes, an insert point of 30 and an element of 200, the new block holds
    // 300: the first 30 bytes, the element at 30 and the remaining 70 at 230. The extra zeroed
    // byte keeps the text terminated.
    const DWORD grown = *length + static_cast<DWORD>(element.size());
    BYTE* block = static_cast<BYTE*>(HeapAllocZero(grown + 1));
    std::memcpy(block, *data, at);
    std::memcpy(block + at, element.data(), element.size());
    std::memcpy(block + at + element.size(), *data + at, *length - at);
    HeapFree(GetProcessHeap(), 0, *data);
    *data = block;
    *length = grown;
  }
  HeapFree(GetProcessHeap(), 0, css);
}

}  // namespace

// The loader style sheet goes right behind the '>' of the first
// "head" tag ('<', blanks or tabs, "head", any case), both looked for
// outside double quotes (a quote behind a backslash does not count); npos
// without such a tag.
size_t LoaderStyleSheetInsertPoint(const char* text, size_t size) {
  // The scan has two stages: until open is set it looks for the tag, then for the '>' that closes
  // it. In "<html><head><body>" the tag opens at 6, its '>' is at 11 and the answer is 12.
  bool quoted = false;
  size_t open = std::string::npos;
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (open == std::string::npos) {
      // The size test comes first so that the three characters ahead are read only when they lie
      // inside the text.
      if (i + 4 > size || LowerA(c) != 'h' || LowerA(text[i + 1]) != 'e' || LowerA(text[i + 2]) != 'a' ||
          LowerA(text[i + 3]) != 'd') {
        continue;
      }
      size_t back = i;
      while (back > 0 && (text[back - 1] == ' ' || text[back - 1] == '\t')) --back;
      // Requiring '<' before the word keeps "</head>" and plain text from matching.
      if (back == 0 || text[back - 1] != '<') continue;
      open = back - 1;
      // Together with the loop's own step this moves past the four letters of "head".
      i += 3;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string::npos;
}

// The address that the page header of "<QOR:Initialize />" loads the Core
// script from ("qor:/QORHSCore.js").
static bool IsCoreScriptAddress(const char* url) {
  const char* rest = StartsNoCaseA(url, "qor:") ? url + 4 : url;
  // The separator is required, so "qor:QORHSCore.js" is served as an ordinary file, while
  // "qor:/QORHSCore.js" and "/QORHSCore.js" mean the prepared script. A name in a subfolder does
  // not match either.
  if (*rest != '/' && *rest != '\\') return false;
  while (*rest == '/' || *rest == '\\') ++rest;
  return _stricmp(rest, "QORHSCore.js") == 0;
}

bool QORHSPreParseData(BYTE** content, DWORD* size, IInternetProtocolSink* sink, const char* url) {
  if (content == nullptr || size == nullptr || url == nullptr) return false;
  *content = nullptr;
  *size = 0;
  if (IsCoreScriptAddress(url)) {
    // The Core script, prepared once per process; empty when there is none.
    LoadCoreScript();
    const std::string core = CoreScriptText();
    // Each request gets its own copy on the process heap, because the receiver frees the content
    // with HeapFree. An empty script still succeeds, with size 0.
    BYTE* copy = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, core.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, core.data(), core.size());
    copy[core.size()] = 0;
    *content = copy;
    *size = static_cast<DWORD>(core.size());
    return true;
  }
  BYTE* data = nullptr;
  DWORD length = 0;
  std::string path = url;
  // Pages held in memory are found in start-up's table by their address;
  // they are the container's own and count as inside the application.
  bool inside = true;
  // Memory pages are looked up by the full address, before any query is cut off, and skip the file
  // and package checks below.
  if (char* page = FindLoaderMemoryPage(url, &length)) {
    data = reinterpret_cast<BYTE*>(page);
    // Pages held in memory make sure the Core script is prepared (its result
    // does not matter here), then pass the loader directives under their
    // address; on failure the page is served as it is.
    LoadCoreScript();
    char* text = page;
    ExpandLoaderDirectives(url, &text, &length, kPreprocGivenText | kPreprocExitRewrite);
    data = reinterpret_cast<BYTE*>(text);
  } else {
    // The query and fragment are not part of the file name: "qor:a.htm?x=1#top" is read as
    // "qor:a.htm". The extension tests further down need the shortened path too.
    const size_t query = path.find_first_of("?#");
    if (query != std::string::npos) path.resize(query);
    inside = QORStripAppPathPrefix(path.c_str()) != nullptr;
    if (!ReadFileToHeap(path.c_str(), &data, &length)) return false;
    // Text from outside the application passes the package rules.
    if (!inside && IsTextContentFile(path.c_str()) && !QORPackageContentAllowed(path.c_str(), data, length)) {
      LogPrint("QORHSPreParseData - \"%s\" is not an enciphered package [REFUSED]", path.c_str());
      HeapFree(GetProcessHeap(), 0, data);
      return false;
    }
    // The marker is 10 characters long, so the length test keeps the comparison inside the data.
    // Decoding has to come before the directives, which work on plain text.
    if (length >= 10 && StartsNoCaseA(reinterpret_cast<const char*>(data), "qorpackage")) {
      if (!OpenPackageItem(&data, &length, url)) {
        HeapFree(GetProcessHeap(), 0, data);
        return false;
      }
    }
    if (IsTextContentFile(path.c_str())) {
      // Served text passes the loader directives; on failure the file is
      // served as it is.
      char* text = reinterpret_cast<char*>(data);
      // The text and its length go in by address, so data is set again from the pointer
      // afterwards; the steps below must not use the old one.
      ExpandLoaderDirectives(path.c_str(), &text, &length, kPreprocGivenText | kPreprocExitRewrite);
      data = reinterpret_cast<BYTE*>(text);
    }
  }
  // This runs after the page's directives were expanded. The style sheet is expanded separately
  // and so does not pass through them a second time.
  if (IsHtmlPageName(path.c_str())) InsertLoaderStyleSheet(&data, &length, sink);
  // The font is filled in before the loader-script wrap: the run-time marker
  // is looked for at the end of the text.
  char* text = reinterpret_cast<char*>(data);
  FillSystemFontPlaceholders(path.c_str(), &text, &length);
  data = reinterpret_cast<BYTE*>(text);
  // The record is asked for only for content of the application itself; text from outside is never
  // wrapped.
  if (inside && TakeLoaderScriptRecord(path.c_str())) data = WrapLoaderScript(data, &length);
  *content = data;
  *size = length;
  return true;
}
