// URL monikers: BindToStorage runs the transfer over the internet client on a
// thread of its own and hands every notification to the binding thread, where
// the bind status callback sees them in order: OnStartBinding, OnProgress
// (finding, connecting, sending, the MIME type, begin), per piece of data
// OnProgress(DOWNLOADINGDATA) and OnDataAvailable, then ENDDOWNLOADDATA, the
// last OnDataAvailable and OnStopBinding. IBinding::Abort (from any thread)
// ends the transfer; the callback then sees only OnStopBinding(E_ABORT).
#include <plat/errors.h>
#include <plat/inet.h>
#include <plat/thread.h>
#include <plat/urlcache.h>
#include <plat/urlmon.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/inet/header_store.h"
#include "platform/inet/inet_internal.h"
#include "platform/user/thread_calls.h"

namespace {

constexpr WCHAR kCallbackKey[] = u"_BSCB_Holder_";
// The transfer waits while this much received data is still unread.
constexpr std::size_t kMonikerBacklog = 4u << 20;
constexpr DWORD kMonikerReadPiece = 65536;
// Tests: how long a transfer waits after announcing the end of its data.
std::atomic<unsigned> g_endPauseMs{0};

std::string MonikerNarrow(const WCHAR* text) {
  std::string out;
  for (const WCHAR* c = text; c != nullptr && *c != 0; ++c) out += *c < 0x80 ? static_cast<char>(*c) : '?';
  return out;
}

std::u16string MonikerWiden(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(c);
  return out;
}

// One notification for the binding thread.
struct BindEvent {
  enum Kind { kProgress, kData, kStop } kind = kProgress;
  ULONG status = 0;
  ULONG progress = 0;
  ULONG maximum = 0;
  std::u16string text;
  DWORD flags = 0;
  HRESULT result = S_OK;
};

// What the transfer thread and the binding thread share.
struct TransferState {
  std::mutex lock;
  std::condition_variable room;
  std::deque<BindEvent> events;
  std::string data;  // received, unread from data[readAt]
  std::size_t readAt = 0;
  bool ended = false;     // no more data comes
  bool stopped = false;   // OnStopBinding was queued
  bool drainPosted = false;
  std::atomic<bool> aborted{false};
  plat::inet::HeaderStore headers;
  std::size_t Unread() const { return data.size() - readAt; }
};

class BindStream final : public IStream {
 public:
  explicit BindStream(std::shared_ptr<TransferState> state) : state_(std::move(state)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // What has arrived: S_OK with at least a byte, S_FALSE at the end, E_PENDING
  // while more is on its way.
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (read != nullptr) *read = 0;
    if (buffer == nullptr && size != 0) return STG_E_INVALIDPOINTER_STREAM;
    std::lock_guard<std::mutex> g(state_->lock);
    const std::size_t n = std::min<std::size_t>(size, state_->Unread());
    if (n == 0) return state_->ended || state_->aborted ? S_FALSE : E_PENDING;
    std::memcpy(buffer, state_->data.data() + state_->readAt, n);
    state_->readAt += n;
    if (state_->readAt == state_->data.size()) {
      state_->data.clear();
      state_->readAt = 0;
    } else if (state_->readAt > kMonikerBacklog) {
      state_->data.erase(0, state_->readAt);
      state_->readAt = 0;
    }
    state_->room.notify_all();
    if (read != nullptr) *read = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED_STREAM; }

 private:
  static constexpr HRESULT STG_E_INVALIDPOINTER_STREAM = static_cast<HRESULT>(0x80030009u);
  static constexpr HRESULT STG_E_ACCESSDENIED_STREAM = static_cast<HRESULT>(0x80030005u);
  ~BindStream() = default;
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<TransferState> state_;
};

class Binding final : public IBinding, public IWinInetHttpInfo {
 public:
  Binding(IBindStatusCallback* callback, std::shared_ptr<TransferState> state)
      : callback_(callback), state_(std::move(state)), thread_(GetCurrentThreadId()) {
    callback_->AddRef();
  }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IBinding) {
      *out = static_cast<IBinding*>(this);
    } else if (riid == IID_IWinInetInfo || riid == IID_IWinInetHttpInfo) {
      *out = static_cast<IWinInetHttpInfo*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Abort() override {
    {
      std::lock_guard<std::mutex> g(state_->lock);
      if (state_->stopped) return S_FALSE;
      state_->aborted = true;
      state_->stopped = true;
      state_->events.clear();
      BindEvent stop;
      stop.kind = BindEvent::kStop;
      stop.result = E_ABORT;
      state_->events.push_back(std::move(stop));
      state_->room.notify_all();
    }
    PostDrain();
    return S_OK;
  }
  HRESULT Suspend() override { return E_NOTIMPL; }
  HRESULT Resume() override { return E_NOTIMPL; }
  HRESULT SetPriority(LONG) override { return S_OK; }
  HRESULT GetPriority(LONG* priority) override {
    if (priority == nullptr) return E_INVALIDARG;
    *priority = 0;
    return S_OK;
  }
  HRESULT GetBindResult(CLSID*, DWORD*, LPWSTR*, DWORD*) override { return E_NOTIMPL; }

  HRESULT QueryOption(DWORD, LPVOID, DWORD*) override { return E_NOTIMPL; }
  HRESULT QueryInfo(DWORD option, LPVOID buffer, DWORD* size, DWORD*, DWORD*) override {
    if (size == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(state_->lock);
    if (plat::inet::QueryHeaderStore(state_->headers, option, buffer, size, nullptr)) return S_OK;
    return HRESULT_FROM_WIN32(GetLastError());
  }

  // Transfer thread: queues a notification (dropped once the bind stopped).
  void Queue(BindEvent event) {
    {
      std::lock_guard<std::mutex> g(state_->lock);
      if (state_->stopped) return;
      if (event.kind == BindEvent::kStop) state_->stopped = true;
      state_->events.push_back(std::move(event));
    }
    PostDrain();
  }

  // Binding thread: hands the queued notifications to the callback in order.
  void Drain() {
    if (draining_) return;  // a callback pumping messages reaches here again
    draining_ = true;
    for (;;) {
      BindEvent event;
      {
        std::lock_guard<std::mutex> g(state_->lock);
        if (state_->events.empty() || callback_ == nullptr) {
          state_->drainPosted = false;
          break;
        }
        event = std::move(state_->events.front());
        state_->events.pop_front();
      }
      Deliver(event);
    }
    draining_ = false;
  }

  bool Aborted() const { return state_->aborted; }

 private:
  ~Binding() {
    if (callback_ != nullptr) callback_->Release();
  }

  void PostDrain() {
    {
      std::lock_guard<std::mutex> g(state_->lock);
      if (state_->drainPosted) return;
      state_->drainPosted = true;
    }
    AddRef();
    if (!plat::user::PostToThread(thread_, [this] {
          Drain();
          Release();
        })) {
      Release();
    }
  }

  void Deliver(const BindEvent& event) {
    IBindStatusCallback* callback = callback_;
    switch (event.kind) {
      case BindEvent::kProgress:
        callback->OnProgress(event.progress, event.maximum, event.status,
                             event.text.empty() ? nullptr : event.text.c_str());
        break;
      case BindEvent::kData: {
        FORMATETC format;
        STGMEDIUM medium;
        medium.pstm = new BindStream(state_);
        callback->OnDataAvailable(event.flags, event.progress, &format, &medium);
        medium.pstm->Release();
        break;
      }
      case BindEvent::kStop:
        callback_ = nullptr;
        callback->OnStopBinding(event.result, nullptr);
        callback->Release();
        break;
    }
  }

  std::atomic<ULONG> refs_{1};
  IBindStatusCallback* callback_;
  std::shared_ptr<TransferState> state_;
  DWORD thread_;
  bool draining_ = false;
};

// Closes the client handles of one transfer.
struct MonikerHandles {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  ~MonikerHandles() {
    if (request != nullptr) InternetCloseHandle(request);
    if (connection != nullptr) InternetCloseHandle(connection);
    if (session != nullptr) InternetCloseHandle(session);
  }
};

BindEvent MonikerProgress(ULONG status, ULONG progress, ULONG maximum, const std::u16string& text) {
  BindEvent e;
  e.status = status;
  e.progress = progress;
  e.maximum = maximum;
  e.text = text;
  return e;
}

BindEvent MonikerDataEvent(DWORD flags, ULONG total) {
  BindEvent e;
  e.kind = BindEvent::kData;
  e.flags = flags;
  e.progress = total;
  return e;
}

BindEvent MonikerStopEvent(HRESULT result) {
  BindEvent e;
  e.kind = BindEvent::kStop;
  e.result = result;
  return e;
}

// The transfer thread: holds one reference on the binding until it ends.
void RunTransfer(Binding* binding, std::shared_ptr<TransferState> state, std::string url) {
  const std::u16string wideUrl = MonikerWiden(url);
  auto finish = [&](HRESULT result) {
    binding->Queue(MonikerStopEvent(result));
    binding->Release();
  };
  plat::inet::UrlParts parts;
  plat::inet::ParseUrl(url, &parts);
  binding->Queue(MonikerProgress(BINDSTATUS_FINDINGRESOURCE, 0, 0, MonikerWiden(parts.host)));
  MonikerHandles h;
  h.session = InternetOpenA("QORHS", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (h.session != nullptr)
    h.connection = InternetConnectA(h.session, parts.host.c_str(), parts.port, nullptr, nullptr,
                                    INTERNET_SERVICE_HTTP, 0, 0);
  if (h.connection == nullptr) return finish(INET_E_CANNOT_CONNECT);
  binding->Queue(MonikerProgress(BINDSTATUS_CONNECTING, 0, 0, MonikerWiden(parts.host)));
  h.request = HttpOpenRequestA(h.connection, "GET", parts.object.c_str(), nullptr, nullptr, nullptr,
                               static_cast<DWORD>(INTERNET_FLAG_NO_UI) | static_cast<DWORD>(INTERNET_FLAG_RELOAD) |
                                   (parts.secure ? static_cast<DWORD>(INTERNET_FLAG_SECURE) : 0u),
                               0);
  if (h.request == nullptr) return finish(INET_E_CANNOT_CONNECT);
  binding->Queue(MonikerProgress(BINDSTATUS_SENDINGREQUEST, 0, 0, wideUrl));
  if (!HttpSendRequestA(h.request, nullptr, 0, nullptr, 0)) return finish(INET_E_CANNOT_CONNECT);
  if (state->aborted) return finish(E_ABORT);
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!HttpQueryInfoA(h.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
    return finish(INET_E_DOWNLOAD_FAILURE);
  if (status == 404 || status == 410) return finish(INET_E_RESOURCE_NOT_FOUND);
  if (status < 200 || status > 299) return finish(INET_E_DOWNLOAD_FAILURE);
  std::string headers(16384, '\0');
  DWORD headersSize = static_cast<DWORD>(headers.size());
  if (!HttpQueryInfoA(h.request, HTTP_QUERY_RAW_HEADERS_CRLF, headers.data(), &headersSize, nullptr) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    headers.assign(headersSize, '\0');
    if (!HttpQueryInfoA(h.request, HTTP_QUERY_RAW_HEADERS_CRLF, headers.data(), &headersSize, nullptr))
      headersSize = 0;
  }
  headers.resize(headersSize);
  std::string value;
  ULONG maximum = 0;
  {
    std::lock_guard<std::mutex> g(state->lock);
    state->headers.SetBlock(headers);
    if (state->headers.Find("Content-Length", 0, &value)) maximum = static_cast<ULONG>(std::strtoul(value.c_str(), nullptr, 10));
    if (!state->headers.Find("Content-Type", 0, &value)) value.clear();
  }
  if (!value.empty()) binding->Queue(MonikerProgress(BINDSTATUS_MIMETYPEAVAILABLE, 0, maximum, MonikerWiden(value)));
  binding->Queue(MonikerProgress(BINDSTATUS_BEGINDOWNLOADDATA, 0, maximum, wideUrl));
  std::string piece(kMonikerReadPiece, '\0');
  ULONG total = 0;
  bool first = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(state->lock);
      state->room.wait(g, [&] { return state->Unread() < kMonikerBacklog || state->aborted; });
    }
    if (state->aborted) return finish(E_ABORT);
    DWORD got = 0;
    if (!InternetReadFile(h.request, piece.data(), kMonikerReadPiece, &got)) return finish(INET_E_DOWNLOAD_FAILURE);
    if (got == 0) break;
    {
      std::lock_guard<std::mutex> g(state->lock);
      state->data.append(piece.data(), got);
    }
    total += got;
    binding->Queue(MonikerProgress(BINDSTATUS_DOWNLOADINGDATA, total, maximum, wideUrl));
    binding->Queue(MonikerDataEvent(first ? BSCF_FIRSTDATANOTIFICATION : 0x2u, total));
    first = false;
  }
  {
    std::lock_guard<std::mutex> g(state->lock);
    state->ended = true;
  }
  binding->Queue(MonikerProgress(BINDSTATUS_ENDDOWNLOADDATA, total, maximum, wideUrl));
  if (const unsigned pause = g_endPauseMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  binding->Queue(MonikerDataEvent((first ? BSCF_FIRSTDATANOTIFICATION : 0u) | BSCF_LASTDATANOTIFICATION |
                               BSCF_DATAFULLYAVAILABLE,
                           total));
  finish(S_OK);
}

class UrlMoniker final : public IMoniker {
 public:
  explicit UrlMoniker(std::string url) : url_(std::move(url)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMoniker) {
      *out = static_cast<IMoniker*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT BindToStorage(IBindCtx* context, IMoniker*, REFIID riid, void** out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (context == nullptr) return E_INVALIDARG;
    if (riid != IID_IStream) return E_NOINTERFACE;
    IUnknown* held = nullptr;
    if (FAILED(context->GetObjectParam(kCallbackKey, &held)) || held == nullptr) return E_INVALIDARG;
    IBindStatusCallback* callback = nullptr;
    const HRESULT qi = held->QueryInterface(IID_IBindStatusCallback, reinterpret_cast<void**>(&callback));
    held->Release();
    if (FAILED(qi) || callback == nullptr) return E_INVALIDARG;
    DWORD flags = 0;
    BINDINFO info;
    HRESULT hr = callback->GetBindInfo(&flags, &info);
    if (FAILED(hr) || info.dwBindVerb != BINDVERB_GET) {
      callback->Release();
      return FAILED(hr) ? hr : E_NOTIMPL;
    }
    auto state = std::make_shared<TransferState>();
    auto* binding = new Binding(callback, state);
    callback->Release();
    hr = callback->OnStartBinding(0, binding);
    if (FAILED(hr)) {
      binding->Release();
      return hr;
    }
    // The transfer thread takes over this reference.
    std::thread(RunTransfer, binding, std::move(state), url_).detach();
    return MK_S_ASYNCHRONOUS;
  }

 private:
  ~UrlMoniker() = default;
  std::atomic<ULONG> refs_{1};
  std::string url_;
};

class AsyncBindCtx final : public IBindCtx {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IBindCtx) {
      *out = static_cast<IBindCtx*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT RegisterObjectParam(LPCWSTR key, IUnknown* object) override {
    if (key == nullptr || object == nullptr) return E_INVALIDARG;
    object->AddRef();
    std::lock_guard<std::mutex> g(lock_);
    IUnknown*& slot = params_[key];
    if (slot != nullptr) slot->Release();
    slot = object;
    return S_OK;
  }
  HRESULT GetObjectParam(LPCWSTR key, IUnknown** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (key == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    auto it = params_.find(key);
    if (it == params_.end()) return E_FAIL;
    *object = it->second;
    (*object)->AddRef();
    return S_OK;
  }
  HRESULT RevokeObjectParam(LPCWSTR key) override {
    if (key == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    auto it = params_.find(key);
    if (it == params_.end()) return S_FALSE;
    it->second->Release();
    params_.erase(it);
    return S_OK;
  }

 private:
  ~AsyncBindCtx() {
    for (auto& [key, object] : params_) object->Release();
  }
  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  std::map<std::u16string, IUnknown*> params_;
};

}  // namespace

HRESULT CreateURLMonikerEx(IMoniker* context, LPCWSTR url, IMoniker** moniker, DWORD flags) {
  if (moniker == nullptr) return E_INVALIDARG;
  *moniker = nullptr;
  if (url == nullptr || context != nullptr || (flags & ~URL_MK_UNIFORM) != 0) return E_INVALIDARG;
  const std::string narrow = MonikerNarrow(url);
  plat::inet::UrlParts parts;
  if (!plat::inet::ParseUrl(narrow, &parts)) return MK_E_SYNTAX;
  *moniker = new UrlMoniker(narrow);
  return S_OK;
}

namespace plat::testing {
void SetMonikerEndPause(unsigned ms) { g_endPauseMs.store(ms); }
}  // namespace plat::testing

HRESULT CreateAsyncBindCtx(DWORD reserved, IBindStatusCallback* callback, IUnknown*, IBindCtx** context) {
  if (context == nullptr) return E_INVALIDARG;
  *context = nullptr;
  if (reserved != 0 || callback == nullptr) return E_INVALIDARG;
  auto* made = new AsyncBindCtx;
  made->RegisterObjectParam(kCallbackKey, callback);
  *context = made;
  return S_OK;
}
