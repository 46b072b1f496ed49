// A small media graph over the virtual audio system: the system device
// enumerator lists one audio renderer per wave output device; the filter
// graph renders MP3 files (decoded whole by libavcodec, converted by
// libswresample) on the renderer added to it, and renders the output pin of
// its file reader (any format libavformat reads: WMA/ASF, MP3, WAV, ...)
// through a sample grabber, when one is in the graph, to that renderer. The
// sound plays through the wave output face; the grabber hands each stretch
// of PCM to its callback as the device plays it.
#include <plat/codepage.h>
#include <plat/com.h>
#include <plat/dshow.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/thread.h>
#include <plat/wave.h>

#include "platform/audio/mp3decode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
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
constexpr size_t kMaxFileBytes = 256u << 20;

using plat::audio::Pcm;

// Reads and decodes an MP3 file whole.
bool DecodeMp3File(const std::string& path, Pcm* out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size <= 0 || static_cast<size_t>(size) > kMaxFileBytes) return false;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), size)) return false;
  return plat::audio::DecodeMp3(data.data(), data.size(), out);
}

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

using SharedPcm = std::shared_ptr<const Pcm>;

// The file reader's one output pin: the decoded audio of its file.
class ReaderPin final : public Object<IPin> {
 public:
  explicit ReaderPin(SharedPcm pcm) : pcm_(std::move(pcm)) {}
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
  const SharedPcm& Audio() const { return pcm_; }

 private:
  SharedPcm pcm_;
};

class OnePin final : public Object<IEnumPins> {
 public:
  explicit OnePin(SharedPcm pcm) : pcm_(std::move(pcm)) {}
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
    pins[0] = new ReaderPin(pcm_);
    if (fetched) *fetched = 1;
    return S_OK;
  }

 private:
  SharedPcm pcm_;
  bool given_ = false;
};

// The file reader: Load decodes a local file (a path in either form, or a
// "file:" URL) of any format libavformat reads; its output pin carries the
// audio. Other URLs are refused.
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
    std::u16string text(name);
    if (text.rfind(u"file:///", 0) == 0)
      text.erase(0, 7);
    else if (text.rfind(u"file:", 0) == 0)
      text.erase(0, 5);
    else if (text.find(u"://") != std::u16string::npos)
      return kUnsupportedStream;
    auto pcm = std::make_shared<Pcm>();
    if (!plat::audio::DecodeMediaFile(HostPath(text.c_str()), pcm.get())) return kUnsupportedStream;
    std::lock_guard<std::mutex> g(lock_);
    pcm_ = std::move(pcm);
    return S_OK;
  }
  HRESULT EnumPins(IEnumPins** pins) override {
    if (!pins) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (pcm_)
      *pins = new OnePin(pcm_);
    else
      *pins = new EmptyPins;
    return S_OK;
  }

 private:
  std::mutex lock_;
  SharedPcm pcm_;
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

  // The graph connects it to PCM of this layout; false when its media type
  // asks for something else.
  bool Connect(const Pcm& pcm) {
    std::lock_guard<std::mutex> g(lock_);
    if ((major_ != GUID_NULL && major_ != MEDIATYPE_Audio) || (subtype_ != GUID_NULL && subtype_ != MEDIASUBTYPE_PCM))
      return false;
    format_ = WAVEFORMATEX{};
    format_.wFormatTag = WAVE_FORMAT_PCM;
    format_.nChannels = pcm.channels;
    format_.nSamplesPerSec = pcm.rate;
    format_.wBitsPerSample = 16;
    format_.nBlockAlign = static_cast<WORD>(pcm.channels * 2);
    format_.nAvgBytesPerSec = pcm.rate * format_.nBlockAlign;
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

// Hands the grabber's callback what the device has played, every 20 ms of
// platform time, from the device position; stops when told or at the end.
// The callback runs under the feed's lock, so that once Stop returns it is
// not called again.
struct GrabberFeed {
  std::mutex lock;
  bool stop = false;
  HWAVEOUT wave = nullptr;
  SharedPcm pcm;
  size_t base = 0;  // frame the device started from
  size_t fed = 0;   // frames handed on since then
  ISampleGrabberCB* callback = nullptr;

  ~GrabberFeed() {
    if (callback) callback->Release();
  }
  void Stop() {
    std::lock_guard<std::mutex> g(lock);
    stop = true;
  }
  // One step; false once the feed is over.
  bool Step() {
    std::lock_guard<std::mutex> g(lock);
    if (stop) return false;
    MMTIME t{};
    t.wType = TIME_SAMPLES;
    if (waveOutGetPosition(wave, &t, sizeof t) != MMSYSERR_NOERROR) return false;
    const size_t total = pcm->Frames() - base;
    const size_t played = std::min<size_t>(t.u.sample, total);
    if (played > fed) {
      const int16_t* from = pcm->samples.data() + (base + fed) * pcm->channels;
      const double time = static_cast<double>(base + fed) / pcm->rate;
      callback->BufferCB(time, reinterpret_cast<BYTE*>(const_cast<int16_t*>(from)),
                         static_cast<LONG>((played - fed) * pcm->channels * 2));
      fed = played;
    }
    return fed < total;
  }
};

DWORD GrabberFeedThread(LPVOID param) {
  std::unique_ptr<std::shared_ptr<GrabberFeed>> held(static_cast<std::shared_ptr<GrabberFeed>*>(param));
  const std::shared_ptr<GrabberFeed> feed = *held;
  held.reset();
  while (feed->Step()) Sleep(20);
  return 0;
}

// The filter graph: plays the rendered file on its renderer's device.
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
    const SharedPcm pcm = static_cast<ReaderPin*>(mine)->Audio();
    std::lock_guard<std::mutex> g(lock_);
    if (device_ < 0 || !pcm || !pcm->channels) return kUnsupportedStream;
    if (grabber_ && !grabber_->Connect(*pcm)) return kUnsupportedStream;
    CloseLocked();
    pcm_ = pcm;
    base_ = 0;
    return S_OK;
  }
  HRESULT RenderFile(LPCWSTR file, LPCWSTR) override {
    if (!file) return E_POINTER;
    auto pcm = std::make_shared<Pcm>();
    if (!DecodeMp3File(HostPath(file), pcm.get())) return kUnsupportedStream;
    std::lock_guard<std::mutex> g(lock_);
    if (device_ < 0) return kUnsupportedStream;  // no renderer to play on
    CloseLocked();
    pcm_ = std::move(pcm);
    base_ = 0;
    return S_OK;
  }

  HRESULT Run() override {
    std::lock_guard<std::mutex> g(lock_);
    if (!pcm_ || !pcm_->channels) return E_UNEXPECTED;
    if (running_) return S_OK;
    return StartLocked() ? S_OK : E_FAIL;
  }
  // Pausing keeps the position and lets go of the device.
  HRESULT Pause() override {
    std::lock_guard<std::mutex> g(lock_);
    if (!pcm_ || !pcm_->channels) return E_UNEXPECTED;
    base_ = PositionLocked();
    CloseLocked();
    return S_OK;
  }
  HRESULT Stop() override { return Pause(); }

  HRESULT put_Volume(LONG volume) override {
    if (volume < -10000 || volume > 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    volume_ = volume;
    // A playing graph goes on from where it is at the new volume.
    if (running_ && wave_) {
      base_ = PositionLocked();
      CloseLocked();
      if (!StartLocked()) return E_FAIL;
    }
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
  HRESULT GetDuration(LONGLONG* duration) override {
    if (!duration) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (!pcm_ || !pcm_->rate) return E_UNEXPECTED;
    *duration = static_cast<LONGLONG>(pcm_->Frames()) * 10000000 / pcm_->rate;
    return S_OK;
  }
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG*, DWORD) override {
    if ((currentFlags & 3) != AM_SEEKING_AbsolutePositioning) return S_OK;
    if (!current) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (!pcm_ || !pcm_->rate) return E_UNEXPECTED;
    const LONGLONG frame = std::max<LONGLONG>(*current, 0) * pcm_->rate / 10000000;
    const bool wasRunning = running_;
    CloseLocked();
    base_ = std::min<size_t>(static_cast<size_t>(frame), pcm_->Frames());
    if (wasRunning && !StartLocked()) return E_FAIL;
    return S_OK;
  }

 private:

  size_t PositionLocked() {
    if (!wave_) return base_;
    MMTIME t{};
    t.wType = TIME_SAMPLES;
    if (waveOutGetPosition(wave_, &t, sizeof t) != MMSYSERR_NOERROR) return base_;
    return std::min(base_ + t.u.sample, pcm_->Frames());
  }
  bool StartLocked() {
    if (base_ >= pcm_->Frames()) {
      running_ = true;  // at the end: nothing more to play
      return true;
    }
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = pcm_->channels;
    f.nSamplesPerSec = pcm_->rate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = static_cast<WORD>(pcm_->channels * 2);
    f.nAvgBytesPerSec = pcm_->rate * f.nBlockAlign;
    if (waveOutOpen(&wave_, static_cast<UINT>(device_), &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
      wave_ = nullptr;
      return false;
    }
    // The graph's volume scales its own samples (hundredths of a dB).
    const int16_t* from = pcm_->samples.data() + base_ * pcm_->channels;
    const size_t count = (pcm_->Frames() - base_) * pcm_->channels;
    playing_.assign(from, from + count);
    if (volume_ != 0) {
      const double scale = std::pow(10.0, volume_ / 2000.0);
      for (int16_t& v : playing_) v = static_cast<int16_t>(std::lround(v * scale));
    }
    header_ = WAVEHDR{};
    header_.lpData = reinterpret_cast<LPSTR>(playing_.data());
    header_.dwBufferLength = static_cast<DWORD>(count * 2);
    if (waveOutPrepareHeader(wave_, &header_, sizeof header_) != MMSYSERR_NOERROR ||
        waveOutWrite(wave_, &header_, sizeof header_) != MMSYSERR_NOERROR) {
      CloseLocked();
      return false;
    }
    running_ = true;
    if (ISampleGrabberCB* callback = grabber_ ? grabber_->BufferCallback() : nullptr) {
      auto feed = std::make_shared<GrabberFeed>();
      feed->wave = wave_;
      feed->pcm = pcm_;
      feed->base = base_;
      feed->callback = callback;
      auto* param = new std::shared_ptr<GrabberFeed>(feed);
      if (HANDLE thread = CreateThread(nullptr, 0, GrabberFeedThread, param, 0, nullptr)) {
        CloseHandle(thread);
        feed_ = std::move(feed);
      } else {
        delete param;
      }
    }
    return true;
  }
  void CloseLocked() {
    running_ = false;
    // The feed stops before the device it reads goes.
    if (feed_) feed_->Stop();
    feed_.reset();
    if (!wave_) return;
    waveOutReset(wave_);
    waveOutUnprepareHeader(wave_, &header_, sizeof header_);
    waveOutClose(wave_);
    wave_ = nullptr;
  }

  std::mutex lock_;
  std::vector<IBaseFilter*> filters_;
  int device_ = -1;
  Grabber* grabber_ = nullptr;  // one of filters_, which holds it
  std::shared_ptr<GrabberFeed> feed_;
  SharedPcm pcm_;
  std::vector<int16_t> playing_;  // what the device plays, from base_ on
  size_t base_ = 0;  // frame the device started from
  HWAVEOUT wave_ = nullptr;
  WAVEHDR header_{};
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
