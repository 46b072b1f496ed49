// Downloads into files that page script chooses (see downloads.h).
#include "htmlhost/browser/downloads.h"

#include "core/pathurl.h"
#include "htmlhost/calls/apc.h"
#include "package/vfs.h"
#include "script/handle_object.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"

#include <plat/clock.h>
#include <plat/codepage.h>
#include <plat/file.h>
#include <plat/ole.h>
#include <plat/path.h>
#include <plat/thread.h>
#include <plat/urlcache.h>
#include <plat/urlmon.h>
#include <plat/user.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// "QOROnBeginDownloadFile" waits for its answer; the others are queued.
constexpr DWORD kDownloadAskFlags = QORAPC_NOIBC;                    // 0x100
// With the coalesce flag an event is not waited for, so the download does not stall while the page
// handles progress, end or cancel events.
constexpr DWORD kDownloadTellFlags = QORAPC_NOIBC | QORAPC_COALESCE;  // 0x101
constexpr DWORD kDownloadProgressGap = 250;  // ms between progress events
// Size of one read in OnDataAvailable, whose buffer of this size lives on the stack.
constexpr ULONG kDownloadPiece = 16384;
constexpr std::size_t kDownloadNameLimit = 259;

class CQORBindStatusCallback;

// The callbacks that script handles hold, by the handles' identity.
std::mutex g_downloadLock;
// Allocated once and never deleted, so a download or script handle still active while the process
// exits does not meet a destroyed map. An entry owns one reference to its callback, taken in
// EventArgs and given back by DestroyDownloadHandle. Access it under g_downloadLock.
std::map<DWORD, CQORBindStatusCallback*>& DownloadHandles() {
  static auto* held = new std::map<DWORD, CQORBindStatusCallback*>;
  return *held;
}
// Incremented before use, so the first download gets id 1.
std::atomic<DWORD> g_downloadIds{0};

// Converts to the ANSI code page; null and empty text both give an empty string.
std::string DownloadAnsi(const WCHAR* text) {
  if (text == nullptr || *text == 0) return {};
  // The length -1 makes the count include the terminator: "ab" gives 3, and the string is cut back
  // to 2 below. A result of 0 is a failure and 1 is a lone terminator, so both end as empty.
  const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// The counterpart of DownloadAnsi, with the same handling of the terminator and of failures.
std::u16string DownloadWide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 1) return {};
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), n);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// %XX decoded in place, nothing after a '?' or '#'.
void DownloadUnescape(std::string* text) {
  if (text->empty()) return;
  // The API rewrites a zero-terminated buffer, so it works on a copy; if it fails, the text stays
  // as it was.
  std::vector<char> buffer(text->begin(), text->end());
  buffer.push_back('\0');
  DWORD size = 0;
  if (UrlUnescapeA(buffer.data(), nullptr, &size, URL_UNESCAPE_INPLACE | URL_DONT_UNESCAPE_EXTRA_INFO) == S_OK)
    *text = buffer.data();
}

// Removes a whole run of blanks and quotes at both ends, matched or not; text made only of these
// becomes empty.
std::string StripQuotes(std::string text) {
  const std::size_t a = text.find_first_not_of(" \t\"'");
  if (a == std::string::npos) return {};
  const std::size_t b = text.find_last_not_of(" \t\"'");
  return text.substr(a, b - a + 1);
}

// A file name from a text that came from outside: the last path part, no
// drive prefix, no control characters, not "." or "..".
std::string SafeFileName(std::string name) {
  // The cut is at the last slash of either kind, so "a/b\\c.txt" gives "c.txt" and folder steps
  // such as "../" are lost with the rest of the path.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::string clean;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  clean = StripQuotes(clean);
  // Drive prefixes go after the control characters and quotes that could
  // hide one, however many there are.
  while (clean.size() >= 2 && clean[1] == ':' &&
         ((clean[0] >= 'A' && clean[0] <= 'Z') || (clean[0] >= 'a' && clean[0] <= 'z'))) {
    // Stripping again after each cut exposes the next prefix: "a:b:x.txt" becomes "b:x.txt" and
    // then "x.txt", where the second character is a dot and the loop stops.
    clean = StripQuotes(clean.substr(2));
  }
  // This catches an empty name as well as a name of dots alone, whatever their number.
  // NameDownload reads the empty result as having no usable name.
  if (clean.find_first_not_of('.') == std::string::npos) return {};
  if (clean.size() > kDownloadNameLimit) {
    // Cut in the stem, keeping the extension when it is short.
    const std::size_t dot = clean.rfind('.');
    // The extension counts its dot and is kept only below 32 characters. A 300 character name
    // ending in ".txt" has an extension of 4, so 255 characters of the stem and these 4 make 259.
    // A longer or absent extension counts as 0 and the name is simply cut.
    const std::size_t extension = dot != std::string::npos && clean.size() - dot < 32 ? clean.size() - dot : 0;
    clean = clean.substr(0, kDownloadNameLimit - extension) + clean.substr(clean.size() - extension);
  }
  return clean;
}

// The raw value of the "filename" parameter: after "filename", blanks and
// '=', a quoted text or a text up to a blank, tab, '=' or ';'.
std::string DispositionFileName(const std::string& value) {
  // Search position; it moves past a "filename" that turned out not to be the plain parameter, so
  // a later one can still be found.
  std::size_t at = 0;
  for (;;) {
    std::size_t found = std::string::npos;
    // For "attachment; filename=a.txt" the match is at 12, the '=' at 20 and the value starts at
    // 21, giving "a.txt".
    for (std::size_t i = at; i + 8 <= value.size(); ++i) {
      bool same = true;
      // Setting bit 0x20 folds ASCII capitals to small letters, so "FileName" matches too.
      for (std::size_t k = 0; k < 8 && same; ++k) same = (value[i + k] | 0x20) == "filename"[k];
      if (!same) continue;
      // The word must start the value or follow a separator, otherwise the tail of a longer
      // parameter name such as "xfilename" would match.
      if (i > 0 && value[i - 1] != ';' && value[i - 1] != ' ' && value[i - 1] != '\t') continue;
      found = i;
      break;
    }
    if (found == std::string::npos) return {};
    std::size_t p = found + 8;
    while (p < value.size() && (value[p] == ' ' || value[p] == '\t')) ++p;
    if (p >= value.size() || value[p] != '=') {  // "filename*=" and the like
      at = found + 8;
      continue;
    }
    ++p;
    while (p < value.size() && (value[p] == ' ' || value[p] == '\t' || value[p] == '=')) ++p;
    if (p < value.size() && value[p] == '"') {
      // Inside quotes blanks and semicolons belong to the name. Without a closing quote the whole
      // remainder is taken.
      const std::size_t close = value.find('"', p + 1);
      return value.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
    }
    // An unquoted name ends at the first blank, so "filename=my file.txt" yields "my".
    const std::size_t end = value.find_first_of(" \t=;", p);
    return value.substr(p, end == std::string::npos ? std::string::npos : end - p);
  }
}

// Tested before an event is built, since the argument list and the call both use the container's
// window, which can vanish while a transfer is running.
bool DownloadContainerAlive(const SharedHandle<QORBASECONTAINER>& container) {
  return QORBaseContainerIsUsable(container) && container->window != nullptr && IsWindow(container->window);
}

// Lives by its reference count: the bind, the handle map and temporary users each hold references.
// The transfer runs through OnStartBinding, OnProgress with the begin status (which opens the
// target), OnDataAvailable for the bytes and OnStopBinding for the cleanup. Abort and the last
// Release can come from script, so the binding and the abort state are guarded by lock_.
class CQORBindStatusCallback final : public IBindStatusCallback,
                                     public IHttpNegotiate,
                                     public IAuthenticate,
                                     public IServiceProvider {
 public:
  CQORBindStatusCallback(const SharedHandle<QORBASECONTAINER>& container, BOOL quit)
      : container_(container), quit_(quit != FALSE), id_(++g_downloadIds) {}

  // ---- IUnknown ----
  HRESULT QueryInterface(REFIID riid, void** out) override {
    // IHttpNegotiate is not answered here; it is handed out by QueryService, through
    // IServiceProvider.
    if (out == nullptr) return E_INVALIDARG;
    if (riid == IID_IUnknown || riid == IID_IBindStatusCallback) {
      *out = static_cast<IBindStatusCallback*>(this);
    } else if (riid == IID_IAuthenticate) {
      *out = static_cast<IAuthenticate*>(this);
    } else if (riid == IID_IServiceProvider) {
      *out = static_cast<IServiceProvider*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because the object may be gone after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // ---- IBindStatusCallback ----
  HRESULT OnStartBinding(DWORD, IBinding* binding) override {
    if (binding == nullptr) return E_INVALIDARG;
    // The reference is taken before the old binding is dropped, so being given the same binding
    // twice does not destroy it.
    binding->AddRef();
    std::lock_guard<std::mutex> g(lock_);
    if (binding_ != nullptr) binding_->Release();
    binding_ = binding;
    return S_OK;
  }
  HRESULT GetPriority(LONG*) override { return E_NOTIMPL; }
  HRESULT OnLowResource(DWORD) override { return E_NOTIMPL; }
  HRESULT OnProgress(ULONG progress, ULONG maximum, ULONG status, LPCWSTR text) override {
    switch (status) {
      case BINDSTATUS_BEGINDOWNLOADDATA:
        BeginDownload(maximum, text);
        break;
      case BINDSTATUS_DOWNLOADINGDATA: {
        if (!DownloadContainerAlive(container_)) break;
        const DWORD now = GetTickCount();
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x100
        // it is 0x110, or 272 ms, which is more than 250 and lets the event through. Notifications
        // inside the gap are dropped, not saved up.
        if (static_cast<DWORD>(now - lastProgress_) <= kDownloadProgressGap) break;
        JSARRAY args;
        EventArgs(&args);
        QORArgListAddUInt(&args, progress, QORARG_END);
        Fire(u"QOROnDownloadingFile", &args, kDownloadTellFlags, nullptr);
        lastProgress_ = now;
        break;
      }
      case BINDSTATUS_ENDDOWNLOADDATA:
        // Ended before the page hears of it: a Cancel from now on finds
        // nothing to stop.
        {
          std::lock_guard<std::mutex> g(lock_);
          ended_ = true;
        }
        if (DownloadContainerAlive(container_)) {
          JSARRAY args;
          EventArgs(&args);
          Fire(u"QOROnEndDownloadFile", &args, kDownloadTellFlags, nullptr);
        }
        break;
      default:
        break;
    }
    return S_OK;
  }
  HRESULT OnStopBinding(HRESULT, LPCWSTR) override {
    // The state is copied out under the lock and the event is fired without it, because a Cancel
    // reaching Abort needs the same mutex.
    bool aborted = false;
    LONG reason = 0;
    {
      std::lock_guard<std::mutex> g(lock_);  // a Cancel may come from another thread
      aborted = aborted_;
      reason = reason_;
    }
    if (aborted && DownloadContainerAlive(container_)) {
      JSARRAY args;
      EventArgs(&args);
      QORArgListAddUInt(&args, static_cast<ULONG>(reason), QORARG_END);
      Fire(u"QOROnCancelDownloadFile", &args, kDownloadTellFlags, nullptr);
    }
    // The file is closed here and not left to the destructor, since a script handle can keep this
    // object alive long after the transfer.
    VFSCloseHandle(&target_);
    IBinding* binding = nullptr;
    {
      // Clearing binding_ under the lock turns a later Abort into a no-op. It also ends the mutual
      // hold between callback and binding; the release itself happens outside the lock.
      std::lock_guard<std::mutex> g(lock_);
      binding = binding_;
      binding_ = nullptr;
    }
    if (binding != nullptr) binding->Release();
    // Ends the message loop in DownloadFileAsyncThread. The message goes to the calling thread, so
    // a callback made with quit set must be bound on a thread whose loop may end.
    if (quit_) PostQuitMessage(0);
    return S_OK;
  }
  // Asks for an asynchronous GET with the newest data and no user interface. Pulling the data
  // means OnDataAvailable has to read the stream until it has nothing more to give.
  HRESULT GetBindInfo(DWORD* flags, BINDINFO* info) override {
    if (flags == nullptr || info == nullptr || info->cbSize == 0) return E_INVALIDARG;
    *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_GETNEWESTVERSION | BINDF_PULLDATA | BINDF_NO_UI;
    *info = BINDINFO{};
    // The assignment above also zeroed the size the caller had set, so it is filled in again.
    info->cbSize = sizeof(BINDINFO);
    info->dwBindVerb = BINDVERB_GET;
    return S_OK;
  }
  HRESULT OnDataAvailable(DWORD flags, DWORD, FORMATETC*, STGMEDIUM* medium) override {
    if (medium == nullptr || medium->pstm == nullptr) return E_INVALIDARG;
    char buffer[kDownloadPiece + 2];
    HRESULT hr;
    for (;;) {
      // Set to zero for each round, because a read may fail without touching it. Bytes that arrive
      // together with a non-S_OK result are still written before the loop ends.
      ULONG got = 0;
      hr = medium->pstm->Read(buffer, kDownloadPiece, &got);
      if (got > 0) {
        total_ += got;
        // Until the page has named a file and it could be opened, the data is read and dropped.
        if (target_ != INVALID_HANDLE_VALUE) {
          DWORD written = 0;
          // A short write counts as a failure too, so a full disk stops the download and does not
          // leave a gap in the file.
          if (!VFSWriteFile(&written, target_, buffer, got) || written != got) {
            Abort(kDownloadCannotWrite);
            return S_FALSE;
          }
        }
      }
      if (hr != S_OK) break;
    }
    // In earlier notifications the stream's own result, such as E_PENDING, is passed on to say
    // more data is expected. In the last one the end-of-stream result is turned into S_OK.
    return (flags & BSCF_LASTDATANOTIFICATION) != 0 ? S_OK : hr;
  }
  HRESULT OnObjectAvailable(REFIID, IUnknown*) override { return E_NOTIMPL; }

  // ---- IHttpNegotiate ----
  HRESULT BeginningTransaction(LPCWSTR, LPCWSTR, DWORD, LPWSTR* additional) override {
    // No extra request headers are added; the out pointer is cleared so that the caller does not
    // use a stale one.
    if (additional != nullptr) *additional = nullptr;
    return S_OK;
  }
  HRESULT OnResponse(DWORD, LPCWSTR, LPCWSTR, LPWSTR* additional) override {
    if (additional != nullptr) *additional = nullptr;
    return S_OK;
  }

  // ---- IAuthenticate ----
  HRESULT Authenticate(HWND* window, LPWSTR* user, LPWSTR* password) override {
    // No window and no credentials are offered, so this code supplies no login of its own.
    if (window != nullptr) *window = nullptr;
    if (user != nullptr) *user = nullptr;
    if (password != nullptr) *password = nullptr;
    return S_OK;
  }

  // ---- IServiceProvider ----
  HRESULT QueryService(REFGUID service, REFIID riid, void** out) override {
    if (out == nullptr) return E_INVALIDARG;
    if (service == IID_IHttpNegotiate && riid == IID_IHttpNegotiate) {
      *out = static_cast<IHttpNegotiate*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

  // Stops the download with the reason; the cancel event follows from
  // OnStopBinding. Any thread.
  void Abort(LONG reason) {
    IBinding* binding = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      // The first reason wins: a write failure followed by a Cancel is still reported as the write
      // failure. There is no binding before OnStartBinding or after OnStopBinding, and then
      // nothing happens.
      if (aborted_ || binding_ == nullptr) return;
      // The page's Cancel after the end event: the download has ended.
      if (ended_ && reason == kDownloadCancelled) return;
      aborted_ = true;
      reason_ = reason;
      binding = binding_;
      // The extra reference keeps the binding valid if OnStopBinding releases binding_ in the
      // meantime.
      binding->AddRef();
    }
    // Called without the lock, because the abort can lead to OnStopBinding on this same thread and
    // lock_ is not recursive.
    binding->Abort();
    binding->Release();
  }

  DWORD id() const { return id_; }

 private:
  // Private, so the object can only be destroyed through Release. This cleans up when
  // OnStopBinding never ran, for example when the bind failed early.
  ~CQORBindStatusCallback() {
    VFSCloseHandle(&target_);
    if (binding_ != nullptr) binding_->Release();
  }

  void BeginDownload(ULONG maximum, LPCWSTR text) {
    if (text == nullptr || *text == 0) return Abort(kDownloadNoAddress);
    std::string disposition;
    IBinding* binding = nullptr;
    {
      // A local reference is used for the header query, so the lock is not held during calls into
      // the binding.
      std::lock_guard<std::mutex> g(lock_);
      binding = binding_;
      if (binding != nullptr) binding->AddRef();
    }
    if (binding != nullptr) {
      IWinInetHttpInfo* info = nullptr;
      if (SUCCEEDED(binding->QueryInterface(IID_IWinInetHttpInfo, reinterpret_cast<void**>(&info)))) {
        char value[2048] = {};
        // One byte less than the buffer, which was zeroed, so the value is terminated in any case.
        // If the query fails, the header counts as absent and the name comes from the URL.
        DWORD size = sizeof value - 1;
        if (info->QueryInfo(HTTP_QUERY_CONTENT_DISPOSITION, value, &size, nullptr, nullptr) == S_OK)
          disposition = value;
        info->Release();
      }
      binding->Release();
    }
    const DownloadNaming naming = NameDownload(text, disposition);
    // Checked right before the question, since EventArgs and Fire use the window without checking
    // it.
    if (!DownloadContainerAlive(container_)) return Abort(kDownloadCancelled);
    JSARRAY args;
    EventArgs(&args);
    QORArgListAddBSTR(&args, DownloadWide(naming.url).c_str(), QORARG_END);
    QORArgListAddBSTR(&args, DownloadWide(naming.location).c_str(), QORARG_END);
    QORArgListAddBSTR(&args, DownloadWide(naming.name).c_str(), QORARG_END);
    QORArgListAddUInt(&args, maximum, QORARG_END);
    VARIANT answer;
    VariantInit(&answer);
    // The answer must be known before data can be stored, so this call holds up the bind
    // notification until the page has replied.
    Fire(u"QOROnBeginDownloadFile", &args, kDownloadAskFlags, &answer);
    // Anything but a string is a refusal, including the empty variant left when no page function
    // answers.
    if (answer.vt != VT_BSTR || answer.bstrVal == nullptr) {
      VariantClear(&answer);
      return Abort(kDownloadDeclined);
    }
    targetPath_ = DownloadAnsi(answer.bstrVal);
    VariantClear(&answer);
    target_ = CreateFileExt(targetPath_.c_str(), GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, FALSE);
    if (target_ == INVALID_HANDLE_VALUE) return Abort(kDownloadCannotCreate);
    // An existing longer file must not keep bytes behind the downloaded data.
    if (!VFSSetEndOfFile(target_)) return Abort(kDownloadCannotWrite);
  }

  // Starts an event's argument list with the download's handle object.
  void EventArgs(JSARRAY* args) {
    {
      // The first event enters this callback in the map with one reference, and later events reuse
      // the entry. If script has dropped its handles in between, the next event enters it again.
      // The reference is taken under the lock so that an entry is not seen without it.
      std::lock_guard<std::mutex> g(g_downloadLock);
      auto [it, added] = DownloadHandles().emplace(id_, this);
      if (added) AddRef();
    }
    QORArgListAddObjectHandle(args, container_->window, kQORHandleKindDownload, id_);
  }
  // Calls the page function with the list, which it then clears.
  void Fire(const char16_t* name, JSARRAY* args, DWORD flags, VARIANT* result) {
    QORInvokeEvent(container_->window, name, args, result, flags, nullptr, 0, nullptr,
                   SharedHandle<QORBASECONTAINER>());
    QORArgListClear(args);
  }

  // Starts at one for the creator; BindDownload gives that reference back once the bind context
  // has been made.
  std::atomic<ULONG> refs_{1};
  SharedHandle<QORBASECONTAINER> container_;
  const bool quit_;
  const DWORD id_;
  std::mutex lock_;  // binding_, aborted_, ended_, reason_
  IBinding* binding_ = nullptr;
  // Stays invalid until BeginDownload opens the file; OnDataAvailable tests it before writing.
  HANDLE target_ = INVALID_HANDLE_VALUE;
  DWORD total_ = 0;
  bool aborted_ = false;
  bool ended_ = false;  // all data arrived: the end event is (being) given
  // Tick count of the last progress event.
  DWORD lastProgress_ = 0;
  std::string targetPath_;
  LONG reason_ = 0;
};

// ---- the handles of kind 27 ----

CQORBindStatusCallback* TakeDownloadHandle(DWORD id) {
  // Finding and erasing happen under one lock, so two destroy calls for the same id cannot both
  // get the map's reference. Ownership of it passes to the caller.
  std::lock_guard<std::mutex> g(g_downloadLock);
  auto it = DownloadHandles().find(id);
  if (it == DownloadHandles().end()) return nullptr;
  CQORBindStatusCallback* callback = it->second;
  DownloadHandles().erase(it);
  return callback;
}

void DestroyDownloadHandle(QORHANDLE* record) {
  // The release runs after g_downloadLock is free, because it may be the last one and then closes
  // the file and releases the binding.
  if (CQORBindStatusCallback* callback = TakeDownloadHandle(static_cast<DWORD>(record->nativeValue)))
    callback->Release();
}

void CancelDownloadHandle(QORHANDLE* record) {
  CQORBindStatusCallback* callback = nullptr;
  {
    std::lock_guard<std::mutex> g(g_downloadLock);
    auto it = DownloadHandles().find(static_cast<DWORD>(record->nativeValue));
    if (it == DownloadHandles().end()) return;
    callback = it->second;
    // Taken while the map is still locked; otherwise a destroy on another thread could free the
    // callback before Abort runs.
    callback->AddRef();
  }
  callback->Abort(kDownloadCancelled);
  callback->Release();
}

void InstallDownloadHandles() {
  static std::once_flag once;
  // Runs before the first callback is created, so destroy and cancel are already known when the
  // first handle reaches script.
  std::call_once(once, [] {
    QORHandleKindProcs procs;
    procs.destroy = DestroyDownloadHandle;
    procs.cancel = CancelDownloadHandle;
    QORHandleSetKindProcs(kQORHandleKindDownload, procs);
  });
}

// Binds the URL with a new callback on the calling thread; the callback
// lives on through the bind's references.
bool BindDownload(const SharedHandle<QORBASECONTAINER>& container, const WCHAR* url, BOOL quit) {
  InstallDownloadHandles();
  IMoniker* moniker = nullptr;
  if (FAILED(CreateURLMonikerEx(nullptr, url, &moniker, URL_MK_UNIFORM))) return false;
  IBindStatusCallback* callback = NewDownloadCallback(container, quit);
  IBindCtx* context = nullptr;
  HRESULT hr = CreateAsyncBindCtx(0, callback, nullptr, &context);
  // The bind context holds its own reference. If making the context failed, this release destroys
  // the callback.
  callback->Release();
  if (SUCCEEDED(hr)) {
    IStream* stream = nullptr;
    // An asynchronous bind normally returns a success code without a stream, and the data then
    // arrives through OnDataAvailable. A stream that is returned at once is not needed.
    hr = moniker->BindToStorage(context, nullptr, IID_IStream, reinterpret_cast<void**>(&stream));
    if (stream != nullptr) stream->Release();
    context->Release();
  }
  moniker->Release();
  return SUCCEEDED(hr);
}

struct DownloadThreadParameter {
  SharedHandle<QORBASECONTAINER> container;
  std::u16string url;
};

DWORD DownloadFileAsyncThread(LPVOID parameter) {
  auto* block = static_cast<DownloadThreadParameter*>(parameter);
  MSG m;
  // Looking for a message creates the thread's message queue before the bind can post to it.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  OleInitialize(nullptr);
  if (BindDownload(block->container, block->url.c_str(), TRUE)) {
    // Runs until OnStopBinding posts the quit message; comparing with 0 also ends the loop on the
    // error result -1.
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
  // The thread owns the block, so it is freed on both paths, whether the bind succeeded or not.
  delete block;
  OleUninitialize();
  return 0;
}

// ---- the image thread ----

struct ImageRequest {
  std::string url;
  IUnknown* behavior = nullptr;  // one reference, or null
};
// While running is false the queue is empty: the thread clears the flag only when nothing is left,
// and a request whose thread could not start is taken out again.
struct ImageQueue {
  std::deque<ImageRequest> requests;
  bool running = false;
};
std::mutex g_imageLock;  // the queues and their running flags
std::map<DWORD, ImageQueue>& ImageQueues() {
  static auto* queues = new std::map<DWORD, ImageQueue>;
  return *queues;
}
std::atomic<BehaviorImageArrived> g_imageArrived{nullptr};

struct ImageThreadParameter {
  SharedHandle<QORBASECONTAINER> container;
};

// Takes the next request, or clears the running flag when there is none or
// the container is gone (its queue then goes, references released).
bool NextImageRequest(const SharedHandle<QORBASECONTAINER>& container, DWORD id, ImageRequest* out) {
  // Requests of a dead container are moved here so that their behaviours are released after the
  // lock is gone; a release may run foreign code.
  std::deque<ImageRequest> dropped;
  bool taken = false;
  {
    std::lock_guard<std::mutex> g(g_imageLock);
    auto it = ImageQueues().find(id);
    if (it == ImageQueues().end()) return false;
    if (!QORBaseContainerIsUsable(container)) {
      dropped.swap(it->second.requests);
      ImageQueues().erase(it);
    } else if (it->second.requests.empty()) {
      // The emptiness test and the flag change share one lock. A request queued just afterwards
      // sees the flag cleared and starts a new thread, so none is left waiting.
      it->second.running = false;
    } else {
      *out = std::move(it->second.requests.front());
      it->second.requests.pop_front();
      taken = true;
    }
  }
  for (ImageRequest& r : dropped)
    if (r.behavior != nullptr) r.behavior->Release();
  return taken;
}

DWORD BrowserDownloadThread(LPVOID parameter) {
  auto* block = static_cast<ImageThreadParameter*>(parameter);
  // Copied before the block is deleted; the copy keeps the container object reachable for the
  // whole thread.
  const SharedHandle<QORBASECONTAINER> container = block->container;
  delete block;
  OleInitialize(nullptr);
  const DWORD id = container->id;
  ImageRequest request;
  while (NextImageRequest(container, id, &request)) {
    std::string url = request.url;
    if (url.size() >= 4 && (url[0] | 0x20) == 'q' && (url[1] | 0x20) == 'o' && (url[2] | 0x20) == 'r' && url[3] == ':')
      url.erase(0, 4);
    char path[MAX_PATH] = {};
    if (SUCCEEDED(URLDownloadToCacheFileA(nullptr, url.c_str(), path, sizeof path, 0, nullptr)) &&
        request.behavior != nullptr) {
      // The hook is called on this thread, before the redraw message is posted, so the receiver
      // finds the new image in place.
      if (BehaviorImageArrived hook = g_imageArrived.load()) hook(request.behavior, path);
      const HWND window = container->window;
      // This reference travels with the message. If there is no window or posting fails, nobody
      // will receive it and it is released here.
      request.behavior->AddRef();
      if (window == nullptr || !PostMessageA(window, QORMessageId(QORMsg::RedrawBehavior), 0,
                                             reinterpret_cast<LPARAM>(request.behavior)))
        request.behavior->Release();
    }
    // Gives back the reference taken in QueueBehaviorImage, whether or not the download worked.
    if (request.behavior != nullptr) request.behavior->Release();
    // Drops the pointer that has just been released, and the URL, before the next round.
    request = ImageRequest{};
  }
  OleUninitialize();
  return 0;
}

}  // namespace

// The exchange is atomic because the image threads read the hook while it may be replaced.
BehaviorImageArrived SetBehaviorImageArrived(BehaviorImageArrived hook) { return g_imageArrived.exchange(hook); }

bool QueueBehaviorImage(const SharedHandle<QORBASECONTAINER>& container, const char* url, IUnknown* behavior) {
  if (url == nullptr || !QORBaseContainerIsUsable(container)) return false;
  if (behavior != nullptr) behavior->AddRef();
  // Held until return, also across CreateThread. The new thread's first NextImageRequest therefore
  // waits until running is set; otherwise it could finish and clear the flag before it is set to
  // true here.
  std::lock_guard<std::mutex> g(g_imageLock);
  ImageQueue& queue = ImageQueues()[container->id];
  queue.requests.push_back(ImageRequest{url, behavior});
  if (queue.running) return true;
  auto* block = new ImageThreadParameter{container};
  HANDLE thread = CreateThread(nullptr, 0, BrowserDownloadThread, block, 0, nullptr);
  if (thread == nullptr) {
    delete block;
    if (behavior != nullptr) behavior->Release();
    // Still the request added above, since the lock was not released in between.
    queue.requests.pop_back();
    return false;
  }
  CloseHandle(thread);
  queue.running = true;
  return true;
}

bool BehaviorImageThreadRunning(const SharedHandle<QORBASECONTAINER>& container) {
  if (!container.HasObject()) return false;
  std::lock_guard<std::mutex> g(g_imageLock);
  auto it = ImageQueues().find(container->id);
  return it != ImageQueues().end() && it->second.running;
}

IBindStatusCallback* NewDownloadCallback(const SharedHandle<QORBASECONTAINER>& container, BOOL quit) {
  return new CQORBindStatusCallback(container, quit);
}

LONG StartDownloadFileAsync(BOOL ownThread, const SharedHandle<QORBASECONTAINER>& container, const WCHAR* url) {
  if (url == nullptr || *url == 0) return 0;
  if (ownThread) {
    auto* block = new DownloadThreadParameter{container, url};
    HANDLE thread = CreateThread(nullptr, 0, DownloadFileAsyncThread, block, 0, nullptr);
    if (thread == nullptr) {
      // The thread owns the block only once it has started. After that, a bind that fails there is
      // not reported to the caller.
      delete block;
      return 0;
    }
    CloseHandle(thread);
    return 1;
  }
  return BindDownload(container, url, FALSE) ? 1 : 0;
}

std::string DownloadNameFromDisposition(const std::string& value) {
  std::string name = StripQuotes(DispositionFileName(value));
  // Decoding comes before SafeFileName, so a slash written as %2F is seen as a slash: "a%2Fb.txt"
  // ends as "b.txt".
  DownloadUnescape(&name);
  return SafeFileName(name);
}

DownloadNaming NameDownload(const WCHAR* statusText, const std::string& disposition) {
  DownloadNaming out;
  std::string url = DownloadAnsi(statusText);
  DownloadUnescape(&url);
  {
    std::vector<char> buffer(url.begin(), url.end());
    // Normalising can change the length in place, so there is room to grow. The padding also keeps
    // the buffer non-empty and terminated for an empty URL.
    buffer.resize(url.size() + 4096, '\0');
    if (!url.empty()) SmartNormalizePathInPlace(buffer.data(), buffer.size());
    url = buffer.data();
  }
  out.url = url;
  out.name = disposition.empty() ? std::string() : DownloadNameFromDisposition(disposition);
  if (out.name.empty()) {
    const std::string path = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = path.find_last_of("/\\");
    out.name = SafeFileName(slash == std::string::npos ? path : path.substr(slash + 1));
    out.location = StripQuotes(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
  } else {
    std::vector<char> copy(url.begin(), url.end());
    copy.push_back('\0');
    URLComponents parts;
    QORParseURL(copy.data(), &parts);
    // Absent URL parts may be null pointers, and a std::string must not be built from null.
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    out.location = StripQuotes(text(parts.scheme) + text(parts.slashes) + text(parts.host) + text(parts.path));
    // Comes after the texts have been copied into the location.
    parts.Free();
  }
  return out;
}

LONG DownloadHandleCount() {
  std::lock_guard<std::mutex> g(g_downloadLock);
  return static_cast<LONG>(DownloadHandles().size());
}

bool DownloadFileAsyncService(const SharedHandle<QORBASECONTAINER>& container, const std::string& url) {
  // An empty or unconvertible URL becomes empty here, which StartDownloadFileAsync turns down, so
  // the answer is false.
  const std::u16string wide = DownloadWide(url);
  return StartDownloadFileAsync(FALSE, container, wide.c_str()) == 1;
}
