// A small media graph over the virtual audio system: the system device
// enumerator lists one audio renderer per wave output device; the file
// reader opens a local file or an http/https address (through the platform's
// internet client, certificates verified) and reads only the start of it to
// learn the format; the filter graph plays it on the renderer added to it,
// through a sample grabber when one is in the graph. A feed thread decodes
// the media as its bytes arrive and keeps a few short buffers queued on the
// wave output face, so memory stays bounded whatever the media's length;
// the grabber's callback gets each buffer as the device finishes it.
#include <plat/codepage.h>
#include <plat/com.h>
#include <plat/dshow.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/inet.h>
#include <plat/path.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/wave.h>

#include "platform/audio/mp3decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Private id by which the graph recognises its own renderers.
constexpr IID kIIDRendererDevice = {0x5E0A3F31, 0x7C2B, 0x4D19, {0x9A, 0x61, 0x2F, 0x0C, 0x44, 0x18, 0xB7, 0xD3}};
constexpr IID kIIDReaderPin = {0x5E0A3F32, 0x7C2B, 0x4D19, {0x9A, 0x61, 0x2F, 0x0C, 0x44, 0x18, 0xB7, 0xD3}};
constexpr IID kIIDGrabber = {0x5E0A3F33, 0x7C2B, 0x4D19, {0x9A, 0x61, 0x2F, 0x0C, 0x44, 0x18, 0xB7, 0xD3}};
constexpr HRESULT kUnsupportedStream = static_cast<HRESULT>(0x80040265);  // VFW_E_UNSUPPORTED_STREAM
constexpr HRESULT kNotConnected = static_cast<HRESULT>(0x80040209);       // VFW_E_NOT_CONNECTED
constexpr HRESULT kAlreadyConnected = static_cast<HRESULT>(0x80040204);   // VFW_E_ALREADY_CONNECTED

using plat::audio::ByteSource;
using plat::audio::MediaStream;

// The host path of a file name in either path form ("" when it has none).
std::string HostPath(const WCHAR* text) {
  if (!text) return {};
  const int n = WideCharToMultiByte(0, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string ansi(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(0, 0, text, -1, ansi.data(), n, nullptr, nullptr);
  std::string host;
  return plat::fs::ToHostPath(ansi.c_str(), &host) == 0 ? host : std::string();
}

template <class... Faces>
class Object : public Faces... {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

class EmptyPins final : public Object<IEnumPins> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IEnumPins*>(this);
    return S_OK;
  }
  HRESULT Next(ULONG, IPin**, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    return S_FALSE;
  }
};

// The audio renderer of one wave output device.
class Renderer final : public Object<IBaseFilter> {
 public:
  explicit Renderer(UINT device) : device_(device) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == kIIDRendererDevice) {
      *out = this;  // no reference: the caller holds the filter
      return S_OK;
    }
    if (riid != IID_IUnknown && riid != IID_IBaseFilter) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IBaseFilter*>(this);
    return S_OK;
  }
  HRESULT EnumPins(IEnumPins** pins) override {
    if (!pins) return E_POINTER;
    *pins = new EmptyPins;
    return S_OK;
  }
  UINT Device() const { return device_; }

 private:
  UINT device_;
};

class Bag final : public Object<IPropertyBag> {
 public:
  explicit Bag(std::u16string name) : name_(std::move(name)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IPropertyBag) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IPropertyBag*>(this);
    return S_OK;
  }
  HRESULT Read(LPCWSTR name, VARIANT* value, IErrorLog*) override {
    if (!name || !value) return E_POINTER;
    if (std::u16string(name) != u"FriendlyName") return E_INVALIDARG;
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(name_.c_str());
    return S_OK;
  }

 private:
  std::u16string name_;
};

class Moniker final : public Object<IMoniker> {
 public:
  Moniker(UINT device, std::u16string name) : device_(device), name_(std::move(name)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IMoniker*>(this);
    return S_OK;
  }
  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    auto* r = new Renderer(device_);
    const HRESULT hr = r->QueryInterface(riid, out);
    r->Release();
    return hr;
  }
  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    auto* b = new Bag(name_);
    const HRESULT hr = b->QueryInterface(riid, out);
    b->Release();
    return hr;
  }

 private:
  UINT device_;
  std::u16string name_;
};

class Monikers final : public Object<IEnumMoniker> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IEnumMoniker*>(this);
    return S_OK;
  }
  HRESULT Next(ULONG count, IMoniker** out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!out || count == 0) return E_POINTER;
    WAVEOUTCAPSW caps{};
    if (next_ >= waveOutGetNumDevs() || waveOutGetDevCapsW(next_, &caps, sizeof caps) != MMSYSERR_NOERROR)
      return S_FALSE;
    out[0] = new Moniker(next_, caps.szPname);
    ++next_;
    if (fetched) *fetched = 1;
    return S_OK;
  }

 private:
  UINT next_ = 0;
};

class DeviceEnum final : public Object<ICreateDevEnum> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_ICreateDevEnum) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<ICreateDevEnum*>(this);
    return S_OK;
  }
  HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (category != CLSID_AudioRendererCategory || waveOutGetNumDevs() == 0) return S_FALSE;
    *out = new Monikers;
    return S_OK;
  }
};

// A local file read in order.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  int Read(uint8_t* to, int size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, to, static_cast<size_t>(size));
      if (n >= 0) return static_cast<int>(n);
      if (errno != EINTR) return -1;
    }
  }
  // From the file's status: seeking to the end to learn it would leave the
  // next read there, and the rest of the file unread.
  int64_t Size() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }

 private:
  int fd_;
};

// Lets the graph abort a network read that blocks its feed thread: Cancel
// closes the open session, which ends the pending read with an error.
struct ReadCancel {
  std::mutex lock;
  HINTERNET session = nullptr;  // the session of the media being read
  // True when a session was open (and is closed now).
  bool Cancel() {
    std::lock_guard<std::mutex> g(lock);
    if (!session) return false;
    InternetCloseHandle(session);  // closes its children too
    session = nullptr;
    return true;
  }
};
using SharedCancel = std::shared_ptr<ReadCancel>;

// The body of an http or https answer, read as it arrives through the
// platform's internet client (which verifies certificates).
class HttpSource final : public ByteSource {
 public:
  ~HttpSource() override {
    if (cancel_) {
      std::lock_guard<std::mutex> g(cancel_->lock);
      if (cancel_->session != session_) return;  // closed by Cancel
      cancel_->session = nullptr;
    }
    if (session_) InternetCloseHandle(session_);  // closes its children too
  }
  // Null when the address is not one, the server cannot be reached, its
  // certificate is not trusted or the answer is not 200.
  static std::unique_ptr<HttpSource> Open(const std::string& url, const SharedCancel& cancel) {
    const bool secure = url.rfind("https://", 0) == 0;
    if (!secure && url.rfind("http://", 0) != 0) return nullptr;
    const std::string rest = url.substr(secure ? 8 : 7);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string object = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = authority;
    INTERNET_PORT port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    if (const size_t colon = authority.rfind(':'); colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
      host = authority.substr(0, colon);
      const std::string digits = authority.substr(colon + 1);
      if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      const unsigned long value = std::stoul(digits);
      if (value == 0 || value > 65535) return nullptr;
      port = static_cast<INTERNET_PORT>(value);
    }
    if (host.empty() || host.find('@') != std::string::npos) return nullptr;
    std::unique_ptr<HttpSource> source(new HttpSource);
    source->session_ = InternetOpenA("QORHS", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (!source->session_) return nullptr;
    if (cancel) {
      std::lock_guard<std::mutex> g(cancel->lock);
      if (cancel->session) InternetCloseHandle(cancel->session);
      cancel->session = source->session_;
      source->cancel_ = cancel;
    }
    HINTERNET connection = InternetConnectA(source->session_, host.c_str(), port, nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0);
    if (!connection) return nullptr;
    const DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES |
                        INTERNET_FLAG_NO_UI | (secure ? static_cast<DWORD>(INTERNET_FLAG_SECURE) : 0u);
    source->request_ = HttpOpenRequestA(connection, "GET", object.c_str(), nullptr, nullptr, nullptr, flags, 0);
    if (!source->request_ || !HttpSendRequestA(source->request_, nullptr, 0, nullptr, 0)) return nullptr;
    DWORD status = 0, length = sizeof status;
    if (!HttpQueryInfoA(source->request_, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr) ||
        status != 200)
      return nullptr;
    DWORD size = 0;
    length = sizeof size;
    if (HttpQueryInfoA(source->request_, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &size, &length, nullptr))
      source->size_ = size;
    return source;
  }
  int Read(uint8_t* to, int size) override {
    DWORD got = 0;
    if (!InternetReadFile(request_, to, static_cast<DWORD>(size), &got)) return -1;
    return static_cast<int>(got);
  }
  int64_t Size() const override { return size_; }

 private:
  HttpSource() = default;
  HINTERNET session_ = nullptr;
  HINTERNET request_ = nullptr;
  int64_t size_ = -1;
  SharedCancel cancel_;
};

// Opens the media of a file name or address from its start; null when it
// cannot be opened or holds no decodable audio (with mp3Only, no MP3).
std::unique_ptr<MediaStream> OpenMedia(const std::u16string& name, bool mp3Only, const SharedCancel& cancel) {
  std::u16string text = name;
  if (text.rfind(u"file:///", 0) == 0)
    text.erase(0, 7);
  else if (text.rfind(u"file:", 0) == 0)
    text.erase(0, 5);
  std::string ansi;
  for (char16_t c : text) {
    if (c > 0x7F) {
      ansi.clear();
      break;
    }
    ansi += static_cast<char>(c);
  }
  if (!ansi.empty() && (ansi.rfind("http://", 0) == 0 || ansi.rfind("https://", 0) == 0)) {
    std::unique_ptr<HttpSource> web = HttpSource::Open(ansi, cancel);
    return web ? MediaStream::Open(std::move(web), mp3Only) : nullptr;
  }
  if (text.find(u"://") != std::u16string::npos) return nullptr;
  const std::string path = HostPath(text.c_str());
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return MediaStream::Open(std::make_unique<FileSource>(fd), mp3Only);
}

// What a reader's pin carries: the opened media (taken by the graph that
// renders it) and how to open it again from the start (for seeks).
struct MediaOrigin {
  std::u16string name;
  bool mp3Only = false;
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint64_t frames = 0;
  bool network = false;  // read from a web server, not a local file
  SharedCancel cancel = std::make_shared<ReadCancel>();
  std::mutex lock;
  std::unique_ptr<MediaStream> opened;
};
using SharedOrigin = std::shared_ptr<MediaOrigin>;

SharedOrigin MakeOrigin(const std::u16string& name, bool mp3Only) {
  auto origin = std::make_shared<MediaOrigin>();
  std::unique_ptr<MediaStream> stream = OpenMedia(name, mp3Only, origin->cancel);
  if (!stream) return nullptr;
  origin->name = name;
  origin->network = name.rfind(u"http://", 0) == 0 || name.rfind(u"https://", 0) == 0;
  origin->mp3Only = mp3Only;
  origin->rate = stream->Rate();
  origin->channels = stream->Channels();
  origin->frames = stream->Frames();
  origin->opened = std::move(stream);
  return origin;
}

// The file reader's one output pin: the media of its file or address.
class ReaderPin final : public Object<IPin> {
 public:
  explicit ReaderPin(SharedOrigin origin) : origin_(std::move(origin)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == kIIDReaderPin) {
      *out = this;  // no reference: the caller holds the pin
      return S_OK;
    }
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IPin*>(this);
    return S_OK;
  }
  HRESULT QueryDirection(PIN_DIRECTION* direction) override {
    if (!direction) return E_POINTER;
    *direction = PINDIR_OUTPUT;
    return S_OK;
  }
  const SharedOrigin& Origin() const { return origin_; }

 private:
  SharedOrigin origin_;
};

class OnePin final : public Object<IEnumPins> {
 public:
  explicit OnePin(SharedOrigin origin) : origin_(std::move(origin)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IEnumPins*>(this);
    return S_OK;
  }
  HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!pins || count == 0) return E_POINTER;
    if (given_) return S_FALSE;
    given_ = true;
    pins[0] = new ReaderPin(origin_);
    if (fetched) *fetched = 1;
    return S_OK;
  }

 private:
  SharedOrigin origin_;
  bool given_ = false;
};

// The file reader: Load opens a local file (a path in either form, or a
// "file:" URL) or an http/https address and reads only the start of it to
// learn the format (any format libavformat reads); its output pin carries
// the media. Other URLs are refused.
class FileReader final : public Object<IBaseFilter, IFileSourceFilter> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IBaseFilter)
      *out = static_cast<IBaseFilter*>(this);
    else if (riid == IID_IFileSourceFilter)
      *out = static_cast<IFileSourceFilter*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return Object::AddRef(); }
  ULONG Release() override { return Object::Release(); }
  HRESULT Load(LPCWSTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    SharedOrigin origin = MakeOrigin(name, false);
    if (!origin) return kUnsupportedStream;
    std::lock_guard<std::mutex> g(lock_);
    origin_ = std::move(origin);
    return S_OK;
  }
  HRESULT EnumPins(IEnumPins** pins) override {
    if (!pins) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (origin_)
      *pins = new OnePin(origin_);
    else
      *pins = new EmptyPins;
    return S_OK;
  }

 private:
  std::mutex lock_;
  SharedOrigin origin_;
};

// The sample grabber: passes audio through unchanged and hands it to its
// callback (BufferCB, the only form this graph gives) as it plays. Its
// media type asks for PCM audio; the graph connects it to a reader's PCM.
class Grabber final : public Object<IBaseFilter, ISampleGrabber> {
 public:
  ~Grabber() override {
    if (callback_) callback_->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == kIIDGrabber) {
      *out = this;  // no reference: the caller holds the filter
      return S_OK;
    }
    if (riid == IID_IUnknown || riid == IID_IBaseFilter)
      *out = static_cast<IBaseFilter*>(this);
    else if (riid == IID_ISampleGrabber)
      *out = static_cast<ISampleGrabber*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return Object::AddRef(); }
  ULONG Release() override { return Object::Release(); }
  HRESULT EnumPins(IEnumPins** pins) override {
    if (!pins) return E_POINTER;
    *pins = new EmptyPins;
    return S_OK;
  }
  HRESULT SetOneShot(BOOL oneShot) override { return oneShot ? E_NOTIMPL : S_OK; }
  HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override {
    if (!type) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (connected_) return kAlreadyConnected;
    major_ = type->majortype;
    subtype_ = type->subtype;
    return S_OK;
  }
  HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) override {
    if (!type) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (!connected_) return kNotConnected;
    *type = AM_MEDIA_TYPE{};
    type->majortype = MEDIATYPE_Audio;
    type->subtype = MEDIASUBTYPE_PCM;
    type->bFixedSizeSamples = TRUE;
    type->bTemporalCompression = FALSE;
    type->lSampleSize = format_.nBlockAlign;
    type->formattype = FORMAT_WaveFormatEx;
    type->cbFormat = 18;  // a WAVEFORMATEX as stored: cbSize is its last field
    type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    if (!type->pbFormat) return E_OUTOFMEMORY;
    std::memcpy(type->pbFormat, &format_, sizeof(WAVEFORMATEX));
    return S_OK;
  }
  HRESULT SetBufferSamples(BOOL) override { return S_OK; }
  HRESULT SetCallback(ISampleGrabberCB* callback, LONG which) override {
    if (which != 0 && which != 1) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    if (callback) callback->AddRef();
    if (callback_) callback_->Release();
    callback_ = callback;
    which_ = which;
    return S_OK;
  }

  // The graph connects it to 16-bit PCM of this layout; false when its
  // media type asks for something else.
  bool Connect(uint32_t rate, uint16_t channels) {
    std::lock_guard<std::mutex> g(lock_);
    if ((major_ != GUID_NULL && major_ != MEDIATYPE_Audio) || (subtype_ != GUID_NULL && subtype_ != MEDIASUBTYPE_PCM))
      return false;
    format_ = WAVEFORMATEX{};
    format_.wFormatTag = WAVE_FORMAT_PCM;
    format_.nChannels = channels;
    format_.nSamplesPerSec = rate;
    format_.wBitsPerSample = 16;
    format_.nBlockAlign = static_cast<WORD>(channels * 2);
    format_.nAvgBytesPerSec = rate * format_.nBlockAlign;
    connected_ = true;
    return true;
  }
  // The callback with a reference, or null (none, or the sample form).
  ISampleGrabberCB* BufferCallback() {
    std::lock_guard<std::mutex> g(lock_);
    if (!callback_ || which_ != 1) return nullptr;
    callback_->AddRef();
    return callback_;
  }

 private:
  std::mutex lock_;
  GUID major_ = GUID_NULL, subtype_ = GUID_NULL;
  bool connected_ = false;
  WAVEFORMATEX format_{};
  ISampleGrabberCB* callback_ = nullptr;
  LONG which_ = 0;
};

// Buffers the feed keeps queued on the device: 40 of 50 ms, two seconds
// ahead of what the device plays.
constexpr size_t kFeedBuffers = 40;
constexpr uint32_t kFeedBufferMs = 50;

// One run of a graph: the feed thread decodes the media as its bytes arrive
// and keeps kFeedBuffers buffers queued on the opened device, handing each
// finished buffer to the grabber's callback. The graph touches the record
// only through the atomics until the thread has ended.
struct Feed {
  struct Queued {
    std::vector<int16_t> raw;     // as decoded
    std::vector<int16_t> scaled;  // at the volume, as the device plays it
    WAVEHDR header{};
  };
  // Set up by the graph before the thread starts.
  HWAVEOUT wave = nullptr;
  uint16_t channels = 0;
  std::function<std::unique_ptr<MediaStream>()> reopen;
  std::unique_ptr<MediaStream> stream;  // null: reopen and skip `skip` frames
  uint64_t skip = 0;
  std::vector<int16_t> carry;  // decoded, not yet played: goes first
  ISampleGrabberCB* callback = nullptr;
  // Shared with the graph: set with stop, wakes the thread's pauses, which
  // run on the platform clock.
  HANDLE wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<bool> reading{false};  // inside a read of the media
  std::atomic<LONG> volume{0};
  // The thread's own; the graph reads them after the thread has ended.
  std::deque<Queued> queued;
  uint64_t reclaimed = 0;  // samples of the buffers finished and let go
  bool ended = false;  // the media is over (or could not be read further)

  ~Feed() {
    if (callback) callback->Release();
    if (wake) CloseHandle(wake);
  }

  // Decoded samples for one more buffer into out; false when there are none.
  bool Fill(std::vector<int16_t>* out, size_t want) {
    while (carry.size() < want && !ended) {
      if (!stream) {
        reading = true;
        stream = reopen ? reopen() : nullptr;
        reading = false;
        if (!stream) {
          ended = true;
          break;
        }
      }
      std::vector<int16_t> more;
      reading = true;
      const bool decoded = stream->Next(&more);
      reading = false;
      if (!decoded) {
        ended = true;
        break;
      }
      if (skip > 0) {
        const uint64_t frames = more.size() / channels;
        const uint64_t dropped = std::min<uint64_t>(frames, skip);
        skip -= dropped;
        more.erase(more.begin(), more.begin() + static_cast<long>(dropped * channels));
      }
      carry.insert(carry.end(), more.begin(), more.end());
      if (stop.load()) break;
    }
    const size_t take = std::min(want, carry.size());
    if (take == 0) return false;
    out->assign(carry.begin(), carry.begin() + static_cast<long>(take));
    carry.erase(carry.begin(), carry.begin() + static_cast<long>(take));
    return true;
  }

  // Queues decoded buffers of `want` samples until kFeedBuffers are queued.
  void Top(size_t want) {
    while (queued.size() < kFeedBuffers && !stop.load()) {
      Queued q;
      if (!Fill(&q.raw, want)) break;
      q.scaled = q.raw;
      if (const LONG v = volume.load(); v != 0) {
        const double scale = std::pow(10.0, v / 2000.0);
        for (int16_t& x : q.scaled) x = static_cast<int16_t>(std::lround(x * scale));
      }
      queued.push_back(std::move(q));
      Queued& at = queued.back();
      at.header.lpData = reinterpret_cast<LPSTR>(at.scaled.data());
      at.header.dwBufferLength = static_cast<DWORD>(at.scaled.size() * 2);
      if (waveOutPrepareHeader(wave, &at.header, sizeof at.header) != MMSYSERR_NOERROR ||
          waveOutWrite(wave, &at.header, sizeof at.header) != MMSYSERR_NOERROR) {
        // The device refuses it: the samples go back to be played later.
        carry.insert(carry.begin(), at.raw.begin(), at.raw.end());
        waveOutUnprepareHeader(wave, &at.header, sizeof at.header);
        queued.pop_back();
        ended = true;
        break;
      }
    }
  }

  static size_t BufferSamples(uint32_t rate, uint16_t channels) {
    return static_cast<size_t>(rate) * kFeedBufferMs / 1000 * channels;
  }

  void Loop(uint32_t rate) {
    const size_t want = BufferSamples(rate, channels);
    while (!stop.load()) {
      while (!queued.empty() &&
             (std::atomic_ref<DWORD>(queued.front().header.dwFlags).load(std::memory_order_acquire) & WHDR_DONE)) {
        Queued& q = queued.front();
        reclaimed += q.raw.size();
        if (callback)
          callback->BufferCB(0, reinterpret_cast<BYTE*>(q.raw.data()), static_cast<LONG>(q.raw.size() * 2));
        waveOutUnprepareHeader(wave, &q.header, sizeof q.header);
        queued.pop_front();
      }
      Top(want);
      if (ended && queued.empty()) return;
      WaitForSingleObject(wake, 10);
    }
  }
};

struct FeedStart {
  std::shared_ptr<Feed> feed;
  uint32_t rate;
};

DWORD FeedThread(LPVOID param) {
  std::unique_ptr<FeedStart> start(static_cast<FeedStart*>(param));
  start->feed->Loop(start->rate);
  return 0;
}

// The filter graph: plays the rendered media on its renderer's device.
class Graph final
    : public Object<IGraphBuilder, IMediaControl, IMediaEventEx, IBasicAudio, IVideoWindow, IMediaSeeking> {
 public:
  ~Graph() override {
    std::lock_guard<std::mutex> g(lock_);
    CloseLocked();
    for (IBaseFilter* f : filters_) f->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IGraphBuilder)
      *out = static_cast<IGraphBuilder*>(this);
    else if (riid == IID_IMediaControl)
      *out = static_cast<IMediaControl*>(this);
    else if (riid == IID_IMediaEventEx)
      *out = static_cast<IMediaEventEx*>(this);
    else if (riid == IID_IBasicAudio)
      *out = static_cast<IBasicAudio*>(this);
    else if (riid == IID_IVideoWindow)
      *out = static_cast<IVideoWindow*>(this);
    else if (riid == IID_IMediaSeeking)
      *out = static_cast<IMediaSeeking*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return Object::AddRef(); }
  ULONG Release() override { return Object::Release(); }

  HRESULT AddFilter(IBaseFilter* filter, LPCWSTR) override {
    if (!filter) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    filter->AddRef();
    filters_.push_back(filter);
    void* mine = nullptr;
    if (filter->QueryInterface(kIIDRendererDevice, &mine) == S_OK && mine)
      device_ = static_cast<int>(static_cast<Renderer*>(mine)->Device());
    mine = nullptr;
    if (!grabber_ && filter->QueryInterface(kIIDGrabber, &mine) == S_OK && mine) grabber_ = static_cast<Grabber*>(mine);
    return S_OK;
  }
  // A file reader's output pin: through the graph's sample grabber, when it
  // has one, to its renderer. Other pins: nothing here connects them.
  HRESULT Render(IPin* pin) override {
    if (!pin) return kUnsupportedStream;
    void* mine = nullptr;
    if (pin->QueryInterface(kIIDReaderPin, &mine) != S_OK || !mine) return kUnsupportedStream;
    const SharedOrigin origin = static_cast<ReaderPin*>(mine)->Origin();
    std::lock_guard<std::mutex> g(lock_);
    if (device_ < 0 || !origin || !origin->channels) return kUnsupportedStream;
    if (grabber_ && !grabber_->Connect(origin->rate, origin->channels)) return kUnsupportedStream;
    return TakeLocked(origin);
  }
  // MP3 files only, opened from their start as the reader opens media.
  HRESULT RenderFile(LPCWSTR file, LPCWSTR) override {
    if (!file) return E_POINTER;
    const SharedOrigin origin = MakeOrigin(file, true);
    if (!origin) return kUnsupportedStream;
    std::lock_guard<std::mutex> g(lock_);
    if (device_ < 0) return kUnsupportedStream;  // no renderer to play on
    return TakeLocked(origin);
  }

  HRESULT Run() override {
    std::lock_guard<std::mutex> g(lock_);
    if (!origin_) return E_UNEXPECTED;
    if (running_) return S_OK;
    return StartLocked() ? S_OK : E_FAIL;
  }
  // Pausing keeps the position (and what was decoded past it) and lets go
  // of the device.
  HRESULT Pause() override {
    std::lock_guard<std::mutex> g(lock_);
    if (!origin_) return E_UNEXPECTED;
    CloseLocked();
    return S_OK;
  }
  HRESULT Stop() override { return Pause(); }

  HRESULT put_Volume(LONG volume) override {
    if (volume < -10000 || volume > 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    volume_ = volume;
    // A playing graph's next buffers take the new volume.
    if (feed_) feed_->volume = volume;
    return S_OK;
  }
  HRESULT get_Volume(LONG* volume) override {
    if (!volume) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    *volume = volume_;
    return S_OK;
  }
  // Audio only: the video window stays hidden.
  HRESULT put_AutoShow(LONG) override { return S_OK; }
  HRESULT put_Visible(LONG) override { return S_OK; }
  HRESULT SetWindowPosition(LONG, LONG, LONG, LONG) override { return S_OK; }

  HRESULT SetTimeFormat(const GUID* format) override {
    if (!format) return E_POINTER;
    return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
  }
  // Known when the media tells its length (a stream may not).
  HRESULT GetDuration(LONGLONG* duration) override {
    if (!duration) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (!origin_ || !origin_->rate || !origin_->frames) return E_UNEXPECTED;
    *duration = static_cast<LONGLONG>(origin_->frames * 10000000 / origin_->rate);
    return S_OK;
  }
  // A new position opens the media again from its start and decodes up to
  // the position, on the feed thread.
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG*, DWORD) override {
    if ((currentFlags & 3) != AM_SEEKING_AbsolutePositioning) return S_OK;
    if (!current) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (!origin_ || !origin_->rate) return E_UNEXPECTED;
    uint64_t frame = static_cast<uint64_t>(std::max<LONGLONG>(*current, 0)) * origin_->rate / 10000000;
    if (origin_->frames) frame = std::min<uint64_t>(frame, origin_->frames);
    const bool wasRunning = running_;
    CloseLocked();
    if (frame != base_ || (!stream_ && skip_ != frame)) {
      stream_.reset();
      carry_.clear();
      skip_ = frame;
      base_ = frame;
    }
    if (wasRunning && !StartLocked()) return E_FAIL;
    return S_OK;
  }

 private:
  HRESULT TakeLocked(const SharedOrigin& origin) {
    CloseLocked();
    std::unique_ptr<MediaStream> opened;
    {
      std::lock_guard<std::mutex> o(origin->lock);
      opened = std::move(origin->opened);
    }
    origin_ = origin;
    stream_ = std::move(opened);
    carry_.clear();
    base_ = 0;
    skip_ = 0;
    return S_OK;
  }
  bool StartLocked() {
    if (origin_->frames && base_ >= origin_->frames) {
      running_ = true;  // at the end: nothing more to play
      return true;
    }
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = origin_->channels;
    f.nSamplesPerSec = origin_->rate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = static_cast<WORD>(origin_->channels * 2);
    f.nAvgBytesPerSec = origin_->rate * f.nBlockAlign;
    HWAVEOUT wave = nullptr;
    if (waveOutOpen(&wave, static_cast<UINT>(device_), &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return false;
    auto feed = std::make_shared<Feed>();
    feed->wave = wave;
    feed->channels = origin_->channels;
    const SharedOrigin origin = origin_;
    feed->reopen = [origin] { return OpenMedia(origin->name, origin->mp3Only, origin->cancel); };
    feed->stream = std::move(stream_);
    feed->skip = skip_;
    feed->carry = std::move(carry_);
    carry_.clear();
    feed->volume = volume_;
    feed->callback = grabber_ ? grabber_->BufferCallback() : nullptr;
    // The first buffers of a local file are queued before the device runs
    // dry; a web server's media is read only on the feed thread, so that a
    // server that stalls never holds up the caller.
    if (!origin_->network) feed->Top(Feed::BufferSamples(origin_->rate, origin_->channels));
    auto* start = new FeedStart{feed, origin_->rate};
    HANDLE thread = CreateThread(nullptr, 0, FeedThread, start, 0, nullptr);
    if (!thread) {
      // What was queued goes back as if the run had been paused at once.
      delete start;
      feed_ = std::move(feed);
      CloseLocked();
      return false;
    }
    feed_ = std::move(feed);
    thread_ = thread;
    running_ = true;
    return true;
  }
  // Ends the run: the position advances by what the device played; what was
  // decoded and not played stays for the next run.
  void CloseLocked() {
    running_ = false;
    if (!feed_) return;
    feed_->stop = true;
    SetEvent(feed_->wake);
    // A read that may wait on the network is aborted, not waited for: the
    // media is then opened again from its start by the next run.
    const bool aborted = thread_ && feed_->reading.load() && origin_ && origin_->cancel->Cancel();
    if (thread_) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
      thread_ = nullptr;
    }
    Feed& f = *feed_;
    MMTIME t{};
    t.wType = TIME_SAMPLES;
    const uint64_t played = waveOutGetPosition(f.wave, &t, sizeof t) == MMSYSERR_NOERROR ? t.u.sample : 0;
    waveOutReset(f.wave);
    // The unplayed rest of the queued buffers, then what was decoded after.
    std::vector<int16_t> unplayed;
    uint64_t at = f.reclaimed;
    const uint64_t playedSamples = played * f.channels;
    for (Feed::Queued& q : f.queued) {
      const uint64_t end = at + q.raw.size();
      if (end > playedSamples) {
        const uint64_t from = playedSamples > at ? playedSamples - at : 0;
        unplayed.insert(unplayed.end(), q.raw.begin() + static_cast<long>(from), q.raw.end());
      }
      at = end;
      waveOutUnprepareHeader(f.wave, &q.header, sizeof q.header);
    }
    waveOutClose(f.wave);
    base_ += played;
    if (origin_ && origin_->frames) base_ = std::min<uint64_t>(base_, origin_->frames);
    unplayed.insert(unplayed.end(), f.carry.begin(), f.carry.end());
    carry_ = std::move(unplayed);
    stream_ = std::move(f.stream);
    skip_ = f.skip;
    if (aborted || (f.ended && carry_.empty())) {
      // Over, or its read aborted: a next run opens the media again and
      // skips to where the device stopped.
      stream_.reset();
      carry_.clear();
      skip_ = base_;
    }
    feed_.reset();
  }

  std::mutex lock_;
  std::vector<IBaseFilter*> filters_;
  int device_ = -1;
  Grabber* grabber_ = nullptr;  // one of filters_, which holds it
  SharedOrigin origin_;
  // Between runs: the decoder, positioned after carry_, which starts at
  // frame base_; without a decoder the next run opens the media again and
  // skips skip_ frames.
  std::unique_ptr<MediaStream> stream_;
  std::vector<int16_t> carry_;
  uint64_t base_ = 0;
  uint64_t skip_ = 0;
  std::shared_ptr<Feed> feed_;
  HANDLE thread_ = nullptr;
  bool running_ = false;
  LONG volume_ = 0;
};

template <class T, class Face>
HRESULT Create(IUnknown* outer, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* made = new T;
  const HRESULT hr = static_cast<Face*>(made)->QueryInterface(riid, out);
  static_cast<Face*>(made)->Release();
  return hr;
}

}  // namespace

namespace plat::audio {

void RegisterMediaGraphClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    plat::com::RegisterClass(CLSID_FilterGraph, "FilterGraph", &Create<Graph, IGraphBuilder>, plat::com::Threading::Both);
    plat::com::RegisterClass(CLSID_SystemDeviceEnum, "SystemDeviceEnum", &Create<DeviceEnum, ICreateDevEnum>,
                             plat::com::Threading::Both);
    plat::com::RegisterClass(CLSID_WMAsfReader, "WMAsfReader", &Create<FileReader, IBaseFilter>,
                             plat::com::Threading::Both);
    plat::com::RegisterClass(CLSID_SampleGrabber, "SampleGrabber", &Create<Grabber, IBaseFilter>,
                             plat::com::Threading::Both);
  });
}

}  // namespace plat::audio
