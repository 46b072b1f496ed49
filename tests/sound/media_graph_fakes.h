// Recording fakes of the media graph classes: the filter graph, the ASF
// reader with its pins, the sample grabber and the system device enumerator
// with audio renderers named as the test says. Registered for the life of a
// MediaGraphFakes; every call is logged in order; every object counts
// itself alive.
#pragma once
#include <plat/coreaudio.h>
#include <plat/dshow.h>
#include <plat/heap.h>
#include <plat/testing/com.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace media_graph_fakes {

// Shared by the fakes through g_state. A test sets the results and names it wants before the code
// under test runs, then reads the log and the values left behind.
struct State {
  std::vector<std::string> log;
  // Back at 0 once every fake has been released, so a test can find a reference that was not given
  // back.
  std::atomic<int> alive{0};
  std::vector<std::u16string> rendererNames{u"Speakers (virtual)"};
  HRESULT loadResult = S_OK;      // the ASF reader's Load
  HRESULT renderResult = S_OK;    // Render and RenderFile
  HRESULT controlResult = S_OK;   // Run, Pause, Stop
  HRESULT getVolumeResult = S_OK;
  LONG volume = 0;                // as put_Volume left it
  // 12.345 seconds.
  LONGLONG duration = 123450000;  // 100 ns units
  // PCM, stereo, 44100 Hz, 16 bits: 4 bytes a frame, 176400 bytes a second.
  WAVEFORMATEX format{1, 2, 44100, 176400, 4, 16, 0};
  ISampleGrabberCB* callback = nullptr;  // as the grabber was given it (no reference of its own)
};
// Set only while a MediaGraphFakes lives. Creating or destroying a fake writes through it
// unchecked, so all fakes must be released before that object goes.
inline State* g_state = nullptr;

inline void Log(const std::string& entry) {
  if (g_state) g_state->log.push_back(entry);
}

// Keeps the low byte of each character, which is right for ASCII names only. A null pointer gives
// an empty string.
inline std::string Narrow16(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// Counts references and itself alive.
template <class... Faces>
class FakeObject : public Faces... {
 public:
  FakeObject() { ++g_state->alive; }
  // The count starts at 1, so whoever creates a fake owns that reference and can hand it out
  // without another AddRef.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The result is kept in a local because the members are gone after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Protected, so outside code cannot delete a fake past its count. Virtual, so that the delete in
  // Release also runs the derived destructors.
  virtual ~FakeObject() { --g_state->alive; }

 private:
  std::atomic<ULONG> refs_{1};
};

class FakePin final : public FakeObject<IPin> {
 public:
  explicit FakePin(PIN_DIRECTION d) : direction_(d) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IPin*>(this);
    return S_OK;
  }
  HRESULT QueryDirection(PIN_DIRECTION* d) override {
    *d = direction_;
    return S_OK;
  }

 private:
  PIN_DIRECTION direction_;
};

class FakeEnumPins final : public FakeObject<IEnumPins> {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // Hands out one pin a call, whatever number was asked for. The new pin's first reference belongs
  // to the caller.
  HRESULT Next(ULONG, IPin** pins, ULONG* fetched) override {
    // Output, input, output, then S_FALSE. Code that wants output pins must ask each for its
    // direction and skip the middle one. The pins are made anew by each enumerator, so pointers
    // from two walks never match.
    if (at_ >= 3) return S_FALSE;
    // An input pin between two output pins.
    pins[0] = new FakePin(at_ == 1 ? PINDIR_INPUT : PINDIR_OUTPUT);
    ++at_;
    // COM lets the caller pass null here when asking for a single item.
    if (fetched) *fetched = 1;
    return S_OK;
  }

 private:
  int at_ = 0;
};

class FakeAsfReader final : public FakeObject<IBaseFilter, IFileSourceFilter> {
 public:
  // Each interface is a base of its own with its own address, so the pointer must be cast to the
  // one asked for before it becomes void*. IUnknown always goes through IBaseFilter, since COM
  // tells objects apart by that pointer. An unknown interface leaves null behind.
  HRESULT QueryInterface(REFIID riid, void** out) override {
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
  // References taken through either interface land in the one count of FakeObject.
  ULONG AddRef() override { return FakeObject::AddRef(); }
  ULONG Release() override { return FakeObject::Release(); }
  HRESULT EnumPins(IEnumPins** pins) override {
    *pins = new FakeEnumPins;
    return S_OK;
  }
  // No file is opened. The name is logged and the result is whatever the test set, so a failing
  // load needs no bad file.
  HRESULT Load(LPCWSTR name, const AM_MEDIA_TYPE*) override {
    Log("Load(" + Narrow16(name) + ")");
    return g_state->loadResult;
  }
};

class FakeGrabber final : public FakeObject<IBaseFilter, ISampleGrabber> {
 public:
  ~FakeGrabber() override {
    // Gives back the reference taken in SetCallback.
    if (callback_) callback_->Release();
    // Only the pointers are compared, as the callback may already be gone. A callback set later
    // through another grabber stays in place.
    if (g_state->callback == callback_) g_state->callback = nullptr;
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IBaseFilter)
      *out = static_cast<IBaseFilter*>(this);
    else if (riid == IID_ISampleGrabber)
      *out = static_cast<ISampleGrabber*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return FakeObject::AddRef(); }
  ULONG Release() override { return FakeObject::Release(); }
  HRESULT EnumPins(IEnumPins** pins) override {
    *pins = new FakeEnumPins;
    return S_OK;
  }
  HRESULT SetOneShot(BOOL on) override {
    Log("SetOneShot(" + std::to_string(on) + ")");
    return S_OK;
  }
  HRESULT SetMediaType(const AM_MEDIA_TYPE* t) override {
    // Logged as pcm only if every one of these fields is right, so a single wrong field shows in
    // the log as other.
    const bool pcm = t->majortype == MEDIATYPE_Audio && t->subtype == MEDIASUBTYPE_PCM &&
                     t->formattype == FORMAT_WaveFormatEx && t->bFixedSizeSamples && !t->bTemporalCompression;
    Log(pcm ? "SetMediaType(pcm)" : "SetMediaType(other)");
    return S_OK;
  }
  // Fills in only the format block and its size, the rest stays zero. The block comes from the COM
  // allocator, and the caller has to free it with CoTaskMemFree.
  HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* t) override {
    *t = AM_MEDIA_TYPE{};
    t->cbFormat = sizeof(WAVEFORMATEX);
    t->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    *reinterpret_cast<WAVEFORMATEX*>(t->pbFormat) = g_state->format;
    return S_OK;
  }
  HRESULT SetBufferSamples(BOOL on) override {
    Log("SetBufferSamples(" + std::to_string(on) + ")");
    return S_OK;
  }
  HRESULT SetCallback(ISampleGrabberCB* cb, LONG which) override {
    Log("SetCallback(" + std::to_string(which) + ")");
    // The new callback is referenced before the old one is released, so setting the same one twice
    // cannot destroy it in between.
    if (cb) cb->AddRef();
    if (callback_) callback_->Release();
    callback_ = cb;
    // Lets a test call the callback itself, as a running graph would deliver samples. It is valid
    // only as long as this grabber holds its reference.
    g_state->callback = cb;
    return S_OK;
  }

 private:
  ISampleGrabberCB* callback_ = nullptr;
};

class FakeRenderer final : public FakeObject<IBaseFilter> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    // On refusal the out pointer is left as it was, so callers must go by the result.
    if (riid != IID_IUnknown && riid != IID_IBaseFilter) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IBaseFilter*>(this);
    return S_OK;
  }
  HRESULT EnumPins(IEnumPins** pins) override {
    *pins = new FakeEnumPins;
    return S_OK;
  }
};

class FakeBag final : public FakeObject<IPropertyBag> {
 public:
  explicit FakeBag(std::u16string name) : name_(std::move(name)) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  HRESULT Read(LPCWSTR property, VARIANT* v, IErrorLog*) override {
    // Any property but the name is refused, so the code under test must ask for exactly this one.
    if (std::u16string(property) != u"FriendlyName") return E_INVALIDARG;
    v->vt = VT_BSTR;
    // The string belongs to the caller, who frees it by clearing the variant.
    v->bstrVal = SysAllocString(name_.c_str());
    return S_OK;
  }

 private:
  std::u16string name_;
};

class FakeMoniker final : public FakeObject<IMoniker> {
 public:
  explicit FakeMoniker(std::u16string name) : name_(std::move(name)) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** out) override {
    // Logged before the interface check, so the log tells which renderer was chosen even if the
    // bind then fails.
    Log("BindToObject(" + Narrow16(name_.c_str()) + ")");
    if (riid != IID_IBaseFilter) return E_NOINTERFACE;
    *out = static_cast<IBaseFilter*>(new FakeRenderer);
    return S_OK;
  }
  // Not logged: reading names while searching leaves no trace, and only the device really bound
  // appears.
  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** out) override {
    if (riid != IID_IPropertyBag) return E_NOINTERFACE;
    *out = static_cast<IPropertyBag*>(new FakeBag(name_));
    return S_OK;
  }

 private:
  std::u16string name_;
};

class FakeEnumMoniker final : public FakeObject<IEnumMoniker> {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  HRESULT Next(ULONG, IMoniker** out, ULONG* fetched) override {
    // The names are read from the shared state at each call, in the order the test listed them.
    if (at_ >= g_state->rendererNames.size()) return S_FALSE;
    // One moniker a call, and its first reference goes to the caller.
    out[0] = new FakeMoniker(g_state->rendererNames[at_++]);
    if (fetched) *fetched = 1;
    return S_OK;
  }

 private:
  size_t at_ = 0;
};

class FakeDeviceEnum final : public FakeObject<ICreateDevEnum> {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid != IID_IUnknown && riid != IID_ICreateDevEnum) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<ICreateDevEnum*>(this);
    return S_OK;
  }
  HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD) override {
    *out = nullptr;
    // An empty category gives S_FALSE with a null enumerator, as the system does. SUCCEEDED
    // accepts S_FALSE, so callers have to compare with S_OK or check the pointer.
    if (category != CLSID_AudioRendererCategory || g_state->rendererNames.empty()) return S_FALSE;
    *out = new FakeEnumMoniker;
    return S_OK;
  }
};

class FakeGraph final : public FakeObject<IGraphBuilder, IMediaControl, IMediaEventEx, IBasicAudio, IVideoWindow,
                                          IMediaSeeking> {
 public:
  ~FakeGraph() override {
    // Drops the references taken in AddFilter. A filter that nobody else holds is destroyed here,
    // while the shared state must still be there.
    for (IBaseFilter* f : filters_) f->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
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
  ULONG AddRef() override { return FakeObject::AddRef(); }
  ULONG Release() override { return FakeObject::Release(); }
  HRESULT AddFilter(IBaseFilter* f, LPCWSTR) override {
    Log("AddFilter");
    // The graph keeps a reference of its own, so the caller may release the filter straight after
    // adding it.
    f->AddRef();
    filters_.push_back(f);
    return S_OK;
  }
  // Nothing is connected or played. The pin is not looked at, and the test decides the outcome.
  HRESULT Render(IPin*) override {
    Log("Render");
    return g_state->renderResult;
  }
  HRESULT RenderFile(LPCWSTR file, LPCWSTR) override {
    Log("RenderFile(" + Narrow16(file) + ")");
    return g_state->renderResult;
  }
  HRESULT Run() override {
    Log("Run");
    // Run, Pause and Stop share one result, so a test cannot fail one of them alone without
    // changing the state between calls.
    return g_state->controlResult;
  }
  HRESULT Pause() override {
    Log("Pause");
    return g_state->controlResult;
  }
  HRESULT Stop() override {
    Log("Stop");
    return g_state->controlResult;
  }
  HRESULT put_Volume(LONG v) override {
    Log("put_Volume(" + std::to_string(v) + ")");
    // The range is in hundredths of a decibel, 0 being full volume and -10000 silence. A value
    // outside it is logged but leaves the stored volume alone.
    if (v > 0 || v < -10000) return E_INVALIDARG;
    g_state->volume = v;
    return S_OK;
  }
  HRESULT get_Volume(LONG* v) override {
    *v = g_state->volume;
    return g_state->getVolumeResult;
  }
  HRESULT put_AutoShow(LONG on) override {
    Log("put_AutoShow(" + std::to_string(on) + ")");
    return S_OK;
  }
  HRESULT put_Visible(LONG on) override {
    Log("put_Visible(" + std::to_string(on) + ")");
    return S_OK;
  }
  HRESULT SetWindowPosition(LONG l, LONG t, LONG w, LONG h) override {
    Log("SetWindowPosition(" + std::to_string(l) + "," + std::to_string(t) + "," + std::to_string(w) + "," +
        std::to_string(h) + ")");
    return S_OK;
  }
  HRESULT SetTimeFormat(const GUID* f) override {
    // Only the 100 ns format is told apart by name, the unit in which the duration is given.
    Log(*f == TIME_FORMAT_MEDIA_TIME ? "SetTimeFormat(media)" : "SetTimeFormat(other)");
    return S_OK;
  }
  HRESULT GetDuration(LONGLONG* d) override {
    *d = g_state->duration;
    return S_OK;
  }
  HRESULT SetPositions(LONGLONG* current, DWORD flags, LONGLONG* stop, DWORD stopFlags) override {
    // A null start position is logged as -1, and of the stop position only its presence. A seek to
    // 0 with flags 1 and no stop reads SetPositions(0,1,-,0).
    Log("SetPositions(" + std::to_string(current ? *current : -1) + "," + std::to_string(flags) + "," +
        (stop ? "stop" : "-") + "," + std::to_string(stopFlags) + ")");
    return S_OK;
  }

 private:
  std::vector<IBaseFilter*> filters_;
};

template <class T, class Face>
HRESULT Make(IUnknown*, REFIID riid, void** out) {
  // The new object has one reference, QueryInterface adds the caller's, and Release drops the
  // first. If the interface is refused, that Release deletes the object and nothing leaks.
  auto* made = new T;
  // Face names the base to go through, since a class with several interfaces has several IUnknown
  // bases and a plain conversion would be ambiguous.
  const HRESULT hr = static_cast<Face*>(made)->QueryInterface(riid, out);
  static_cast<Face*>(made)->Release();
  return hr;
}

// The four classes registered while alive.
class MediaGraphFakes {
 public:
  // Only one of these may live at a time: a second would take over the pointer and clear it when
  // it ends.
  MediaGraphFakes() { g_state = &state; }
  ~MediaGraphFakes() { g_state = nullptr; }
  // Declared before the registrations, so it is built before them and destroyed after they have
  // been withdrawn.
  State state;

 private:
  plat::testing::ScopedClassRegistration graph_{CLSID_FilterGraph, "FilterGraph", &Make<FakeGraph, IGraphBuilder>};
  plat::testing::ScopedClassRegistration reader_{CLSID_WMAsfReader, "WMAsfReader", &Make<FakeAsfReader, IBaseFilter>};
  plat::testing::ScopedClassRegistration grabber_{CLSID_SampleGrabber, "SampleGrabber", &Make<FakeGrabber, IBaseFilter>};
  plat::testing::ScopedClassRegistration devices_{CLSID_SystemDeviceEnum, "SystemDeviceEnum",
                                                  &Make<FakeDeviceEnum, ICreateDevEnum>};
};

}  // namespace media_graph_fakes
