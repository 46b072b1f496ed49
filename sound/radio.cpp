// The media player script class and the media graphs it and the play jobs
// build.
#include "sound/radio.h"

#include <plat/codepage.h>
#include <plat/com.h>
#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/wave.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/comptr.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"
#include "ui/container_record.h"

namespace {

constexpr DWORD kRadioInstanceFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;

// One player: what Load was given, its graph and its state-change handler.
struct RadioInstance {
  std::string url;
  LONG device = -1;
  QORRadioGraph* graph = nullptr;
  DWORD handlerCookie = 0;  // global interface table cookie, 0 none
  bool used = false;        // the graph has been given to a Load
};

template <class T>
void ReleaseSlot(T** slot) {
  if (*slot) (*slot)->Release();
  *slot = nullptr;
}

template <class T>
bool Ask(IUnknown* from, REFIID riid, T** out) {
  *out = nullptr;
  return from && SUCCEEDED(from->QueryInterface(riid, reinterpret_cast<void**>(out))) && *out;
}

std::u16string Wide(const char* text) {
  std::u16string out;
  if (!text) return out;
  const int n = MultiByteToWideChar(0, 0, text, -1, nullptr, 0);
  if (n <= 1) return out;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(0, 0, text, -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

HRESULT SeekTo(IMediaSeeking* seeking, LONGLONG position) {
  if (!seeking) return E_POINTER;
  return seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

bool Succeeded(HRESULT hr) { return hr == S_OK || hr == S_FALSE; }

LONG Play(QORRadioGraph* g) {
  if (!g || !g->ready || !g->mediaControl) return 0;
  if (!Succeeded(g->mediaControl->Run())) return 0;
  g->stateFlags = (g->stateFlags & ~kRadioPaused) | kRadioPlaying;
  return 1;
}

LONG Pause(QORRadioGraph* g) {
  if (!g || !g->ready || !g->mediaControl) return 0;
  if (!Succeeded(g->mediaControl->Pause())) return 0;
  g->stateFlags = (g->stateFlags & ~kRadioPlaying) | kRadioPaused;
  return 1;
}

LONG Stop(QORRadioGraph* g) {
  if (!g || !g->ready || !g->mediaControl) return 0;
  const HRESULT hr = g->mediaControl->Stop();
  SeekTo(g->mediaSeeking, 0);
  if (!Succeeded(hr)) return 0;
  g->stateFlags &= ~(kRadioPlaying | kRadioPaused);
  return 1;
}

void DeleteGraph(RadioInstance* r) {
  if (!r->graph) return;
  QORRadioReleaseGraph(r->graph);
  delete r->graph;
  r->graph = nullptr;
}

void FreeInstance(RadioInstance* r) {
  if (!r) return;
  if (r->handlerCookie) RevokeGITCookie(r->handlerCookie);
  // The graph goes with the player: nothing else holds it.
  DeleteGraph(r);
  delete r;
}

void FireStateChange(CQORDispatchEx* object, RadioInstance* r) {
  if (!r->handlerCookie) return;
  JSARRAY args;
  QORArgListAddString(&args, QORRadioStateText(r->graph).c_str());
  QORArgListAddDispatch(&args, static_cast<IDispatchEx*>(object), QORARG_END);
  std::u16string name;
  for (char c : std::to_string(r->handlerCookie)) name += static_cast<char16_t>(c);
  // Before the page is ready for calls (a player driven from onload) the
  // handler is queued until it is, not called now and lost.
  DWORD flags = QORAPC_EXPAND | QORAPC_KEEPNAMECOOKIE;
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(object->owner());
  if (container.HasObject() && !(container->state.load() & QORIBC_READYFORCALLS)) flags |= QORAPC_COALESCE;
  QORInvokeEvent(object->owner(), name.c_str(), &args, nullptr, flags, nullptr, 0, nullptr, {});
}

void ReturnOutcome(CQORDispatchEx* object, VARIANT* result, LONG ok) {
  if (!result) return;
  CQORDispatchEx* ret = QORCreateReturnObject(object->owner(), ok ? 1 : 0, 1, static_cast<DWORD>(-1), QORRESULT_NONZERO);
  if (!ret) return;
  result->vt = VT_DISPATCH;
  result->pdispVal = static_cast<IDispatchEx*>(ret);
}

HRESULT Load(CQORDispatchEx* object, RadioInstance* r, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 2) return DISP_E_BADPARAMCOUNT;
  VARIANT url;
  VariantInit(&url);
  if (const VARIANT* a = QORHSArg(params, 0)) url = *a;
  char* text = VariantToAnsi(url, 0);
  r->url = text ? text : "";
  if (text) HeapFree(GetProcessHeap(), 0, text);
  VARIANT device;
  VariantInit(&device);
  if (const VARIANT* a = QORHSArg(params, 1)) device = *a;
  r->device = VariantToInt(device);
  // Every Load after the first, and one after Close, starts on a fresh graph.
  if (!r->graph || r->used) {
    DeleteGraph(r);
    r->graph = QORRadioNewGraph();
  }
  r->used = true;
  const LONG ok = r->graph ? QORRadioBuildGraph(r->device, r->graph, r->url.c_str()) : 0;
  if (ok) FireStateChange(object, r);
  if (result) {
    ReturnOutcome(object, result, ok);
    auto* ret = result->vt == VT_DISPATCH ? static_cast<CQORDispatchEx*>(static_cast<IDispatchEx*>(result->pdispVal)) : nullptr;
    const WAVEFORMATEX f = ok ? r->graph->format : WAVEFORMATEX{};
    if (ret) {
      QORReturnAddInt(ret, u"PCMChannels", f.nChannels);
      QORReturnAddInt(ret, u"PCMBitsPerSample", f.wBitsPerSample);
      QORReturnAddInt(ret, u"PCMSamplesPerSecond", static_cast<LONG>(f.nSamplesPerSec));
      QORReturnAddInt(ret, u"PCMBytesPerSecond", static_cast<LONG>(f.nAvgBytesPerSec));
    }
  }
  return S_OK;
}

HRESULT CallMember(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  auto* r = static_cast<RadioInstance*>(object->instanceData());
  if (!r || id < DISPID_QORRADIO_LOAD || id > DISPID_QORRADIO_ONSTATECHANGE) return DISP_E_MEMBERNOTFOUND;
  const bool method = (flags & DISPATCH_METHOD) != 0;
  const bool get = (flags & DISPATCH_PROPERTYGET) != 0;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  QORRadioGraph* g = r->graph;
  if (id <= DISPID_QORRADIO_STOP) {
    if (!method) return DISP_E_MEMBERNOTFOUND;
    LONG ok = 0;
    switch (id) {
      case DISPID_QORRADIO_LOAD:
        return Load(object, r, params, result);
      case DISPID_QORRADIO_CLOSE:
        ok = Stop(g);
        DeleteGraph(r);
        break;
      case DISPID_QORRADIO_PLAY:
        ok = Play(g);
        break;
      case DISPID_QORRADIO_PAUSE:
        ok = Pause(g);
        break;
      default:
        ok = Stop(g);
        break;
    }
    if (ok && id != DISPID_QORRADIO_CLOSE) FireStateChange(object, r);
    ReturnOutcome(object, result, ok);
    return S_OK;
  }
  if (put) {
    if (id == DISPID_QORRADIO_STATE) return DISP_E_MEMBERNOTFOUND;
    if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
    const VARIANT value = params->rgvarg[0];
    switch (id) {
      case DISPID_QORRADIO_POSITION:
        if (g) {
          g->position = VariantToDouble(value);
          SeekTo(g->mediaSeeking, static_cast<LONGLONG>(g->position * 10000000.0));
        }
        return S_OK;
      case DISPID_QORRADIO_VOLUME:
        if (g && g->basicAudio) {
          const double v = VariantToDouble(value);
          const double db = v == 0 ? -100.0 : std::min(20.0 * std::log10(v / 100.0), 100.0);
          g->basicAudio->put_Volume(static_cast<LONG>(std::trunc(db * 100.0)));
        }
        return S_OK;
      case DISPID_QORRADIO_ONSTATECHANGE: {
        IDispatch* handler = VariantGetDispatch(value);
        if (r->handlerCookie) RevokeGITCookie(r->handlerCookie);
        r->handlerCookie = GITRegisterInterface(handler);
        if (handler) handler->Release();
        return S_OK;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }
  if (!get) return DISP_E_MEMBERNOTFOUND;
  if (!result) return S_OK;
  switch (id) {
    case DISPID_QORRADIO_POSITION:
      result->vt = VT_R8;
      result->dblVal = g ? g->position : 0.0;
      return S_OK;
    case DISPID_QORRADIO_VOLUME: {
      LONG volume = 0;
      result->vt = VT_R8;
      if (!g || !g->basicAudio || FAILED(g->basicAudio->get_Volume(&volume))) {
        result->dblVal = -1.0;
      } else {
        const LONG db = volume / 100;
        result->dblVal = std::max(0.0, 100.0 * std::pow(10.0, db / 20.0));
      }
      return S_OK;
    }
    case DISPID_QORRADIO_STATE: {
      const std::u16string text = Wide(QORRadioStateText(g).c_str());
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocString(text.c_str());
      return S_OK;
    }
    case DISPID_QORRADIO_ONSTATECHANGE:
      if (IDispatch* handler = r->handlerCookie ? GITGetDispatch(r->handlerCookie) : nullptr) {
        result->vt = VT_DISPATCH;
        result->pdispVal = handler;
      }
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace

// ---- grabber callback ----

HRESULT CISampleGrabberCB::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IUnknown*>(this);
  return S_OK;
}

ULONG CISampleGrabberCB::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CISampleGrabberCB::Release() {
  const LONG left = --refs_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CISampleGrabberCB::SampleCB(double, IMediaSample*) { return S_OK; }

HRESULT CISampleGrabberCB::BufferCB(double, BYTE* buffer, LONG length) {
  QORCBUFFER* ring = ring_.load();
  if (!ring || !buffer || length <= 0) return S_OK;
  QORCBufferLock(ring);
  QORCBufferWrite(ring, buffer, std::min(length, ring->capacity));
  QORCBufferUnlock(ring);
  return S_OK;
}

void CISampleGrabberCB::SetRing(QORCBUFFER* ring) {
  if (ring) InterlockedIncrement(&ring->header.refCount);
  if (QORCBUFFER* old = ring_.exchange(ring)) QORCBufferRelease(old);
}

CISampleGrabberCB::~CISampleGrabberCB() {
  if (QORCBUFFER* old = ring_.exchange(nullptr)) QORCBufferRelease(old);
}

// ---- graphs ----

QORRadioGraph* QORRadioNewGraph() {
  auto* g = new QORRadioGraph;
  void* graph = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &graph)) ||
      !graph) {
    delete g;
    return nullptr;
  }
  g->graphBuilder = static_cast<IGraphBuilder*>(graph);
  if (!Ask(g->graphBuilder, IID_IMediaControl, &g->mediaControl) ||
      !Ask(g->graphBuilder, IID_IMediaEventEx, &g->mediaEvent) ||
      !Ask(g->graphBuilder, IID_IBasicAudio, &g->basicAudio) ||
      !Ask(g->graphBuilder, IID_IVideoWindow, &g->videoWindow) ||
      !Ask(g->graphBuilder, IID_IMediaSeeking, &g->mediaSeeking)) {
    QORRadioReleaseGraph(g);
    delete g;
    return nullptr;
  }
  return g;
}

IBaseFilter* AudioRendererForWaveOut(LONG device) {
  WAVEOUTCAPSW caps{};
  if (waveOutGetDevCapsW(static_cast<UINT_PTR>(static_cast<UINT>(device)), &caps, sizeof caps) != MMSYSERR_NOERROR)
    return nullptr;
  char product[MAXPNAMELEN * 3] = {};
  WideCharToMultiByte(0, 0, caps.szPname, -1, product, sizeof product - 1, nullptr, nullptr);
  const size_t productLength = std::strlen(product);
  void* made = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, &made)) ||
      !made)
    return nullptr;
  auto* devices = static_cast<ICreateDevEnum*>(made);
  IEnumMoniker* monikers = nullptr;
  IBaseFilter* found = nullptr;
  if (devices->CreateClassEnumerator(CLSID_AudioRendererCategory, &monikers, 0) == S_OK && monikers) {
    IMoniker* moniker = nullptr;
    while (!found && monikers->Next(1, &moniker, nullptr) == S_OK && moniker) {
      IPropertyBag* bag = nullptr;
      if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag))) &&
          bag) {
        VARIANT name;
        VariantInit(&name);
        if (SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr))) {
          char* text = VariantToAnsi(name, 0);
          if (text && std::strncmp(text, product, productLength) == 0)
            moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&found));
          if (text) HeapFree(GetProcessHeap(), 0, text);
        }
        VariantClear(&name);
        bag->Release();
      }
      moniker->Release();
      moniker = nullptr;
    }
    monikers->Release();
  }
  devices->Release();
  return found;
}

HRESULT RenderOutputPins(IBaseFilter* filter, IGraphBuilder* graph) {
  if (!filter || !graph) return E_POINTER;
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || !pins) return E_FAIL;
  HRESULT last = E_FAIL;
  IPin* pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK && pin) {
    PIN_DIRECTION direction = PINDIR_INPUT;
    if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_OUTPUT) last = graph->Render(pin);
    pin->Release();
    pin = nullptr;
  }
  pins->Release();
  return last;
}

LONG QORRadioBuildGraph(LONG device, QORRadioGraph* g, const char* url) {
  if (!g || !g->graphBuilder) return 0;
  IBaseFilter* renderer = AudioRendererForWaveOut(device);
  if (!renderer) return 0;
  void* made = nullptr;
  auto fail = [&] {
    ReleaseSlot(&g->sourceFilter);
    ReleaseSlot(&g->sampleGrabber);
    renderer->Release();
    return 0;
  };
  if (FAILED(CoCreateInstance(CLSID_WMAsfReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &made)) || !made)
    return fail();
  g->sourceFilter = static_cast<IBaseFilter*>(made);
  if (FAILED(g->graphBuilder->AddFilter(g->sourceFilter, nullptr))) return fail();
  if (FAILED(g->graphBuilder->AddFilter(renderer, nullptr))) return fail();
  made = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &made)) || !made)
    return fail();
  g->sampleGrabber = static_cast<IBaseFilter*>(made);
  if (FAILED(g->graphBuilder->AddFilter(g->sampleGrabber, nullptr))) return fail();

  IFileSourceFilter* source = nullptr;
  if (!Ask(g->sourceFilter, IID_IFileSourceFilter, &source)) return fail();
  BSTR wideUrl = SysAllocString(Wide(url).c_str());
  const HRESULT loaded = source->Load(wideUrl ? wideUrl : u"", nullptr);
  SysFreeString(wideUrl);
  source->Release();
  if (FAILED(loaded)) return fail();

  ISampleGrabber* grabber = nullptr;
  if (!Ask(g->sampleGrabber, IID_ISampleGrabber, &grabber)) return fail();
  AM_MEDIA_TYPE type{};
  type.majortype = MEDIATYPE_Audio;
  type.subtype = MEDIASUBTYPE_PCM;
  type.bFixedSizeSamples = TRUE;
  type.bTemporalCompression = FALSE;
  type.formattype = FORMAT_WaveFormatEx;
  auto* callback = new CISampleGrabberCB;
  if (FAILED(grabber->SetMediaType(&type)) || FAILED(grabber->SetOneShot(FALSE)) ||
      FAILED(grabber->SetBufferSamples(TRUE)) || FAILED(grabber->SetCallback(callback, 1))) {
    callback->Release();
    grabber->Release();
    return fail();
  }
  ReleaseSlot(&g->grabberCallback);
  g->grabberCallback = callback;

  if (FAILED(RenderOutputPins(g->sourceFilter, g->graphBuilder))) {
    grabber->Release();
    return fail();
  }
  g->videoWindow->put_AutoShow(0);
  g->videoWindow->put_Visible(0);
  g->videoWindow->SetWindowPosition(0, 0, 0, 0);

  AM_MEDIA_TYPE connected{};
  if (SUCCEEDED(grabber->GetConnectedMediaType(&connected))) {
    if (connected.pbFormat && connected.cbFormat >= sizeof(WAVEFORMATEX) - sizeof(WORD))
      std::memcpy(&g->format, connected.pbFormat, std::min<size_t>(connected.cbFormat, sizeof g->format));
    if (connected.pbFormat) CoTaskMemFree(connected.pbFormat);
    if (connected.pUnk) connected.pUnk->Release();
  }
  grabber->Release();
  if (g->ring) QORCBufferRelease(g->ring);
  g->ring = QORCBufferNew(static_cast<LONG>(std::min<DWORD>(g->format.nAvgBytesPerSec, 0x7FFFFFFF)));
  g->grabberCallback->SetRing(g->ring);

  g->stateFlags |= kRadioLoaded;
  g->ready = 1;
  LONGLONG duration = 0;
  g->mediaSeeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
  if (SUCCEEDED(g->mediaSeeking->GetDuration(&duration))) g->duration = duration / 10000;
  renderer->Release();
  return 1;
}

void QORRadioReleaseGraph(QORRadioGraph* g) {
  if (!g) return;
  // Stopped first, so the streaming thread is done with the ring.
  if (g->mediaControl) g->mediaControl->Stop();
  if (g->ring) QORCBufferRelease(g->ring);
  g->ring = nullptr;
  ReleaseSlot(&g->sourceFilter);
  ReleaseSlot(&g->furtherFilter);
  ReleaseSlot(&g->sampleGrabber);
  ReleaseSlot(&g->grabberCallback);
  ReleaseSlot(&g->graphBuilder);
  ReleaseSlot(&g->mediaControl);
  ReleaseSlot(&g->mediaEvent);
  ReleaseSlot(&g->basicAudio);
  ReleaseSlot(&g->videoWindow);
  ReleaseSlot(&g->mediaSeeking);
  g->ready = 0;
  g->stateFlags = 0;
}

std::string QORRadioStateText(const QORRadioGraph* g) {
  std::string text;
  if (g) {
    if (g->stateFlags & kRadioLoaded) text += " loaded ";
    if (g->stateFlags & kRadioPlaying) text += " playing ";
    if (g->stateFlags & kRadioPaused) text += " paused ";
  }
  std::string out;
  for (char c : text)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
  return out;
}

// ---- file graphs ----

DWORD QORSoundOpenFileGraph(const char* path, QORFileGraph* g, LONG device) {
  if (!g) return 0;
  std::u16string wide = Wide(path);
  if (wide.size() > 260) wide.resize(260);
  void* made = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &made)) || !made)
    return 0;
  g->graphBuilder = static_cast<IGraphBuilder*>(made);
  if (!Ask(g->graphBuilder, IID_IMediaControl, &g->mediaControl) ||
      !Ask(g->graphBuilder, IID_IMediaEventEx, &g->mediaEvent) ||
      !Ask(g->graphBuilder, IID_IMediaSeeking, &g->mediaSeeking))
    return 0;
  g->mediaSeeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
  if (IBaseFilter* renderer = AudioRendererForWaveOut(device)) {
    if (SUCCEEDED(g->graphBuilder->AddFilter(renderer, nullptr)) &&
        SUCCEEDED(g->graphBuilder->RenderFile(wide.c_str(), nullptr)))
      g->ready = 1;
    renderer->Release();
  }
  LONGLONG duration = 0;
  if (g->ready && SUCCEEDED(g->mediaSeeking->GetDuration(&duration))) g->duration = duration / 10000;
  return g->ready;
}

LONG QORFileGraphSeek(QORFileGraph* g, double seconds) {
  if (!g || !g->mediaSeeking) return 0;
  return SeekTo(g->mediaSeeking, static_cast<LONGLONG>(seconds * 10000000.0)) == S_OK ? 1 : 0;
}

DWORD QORFileGraphStop(QORFileGraph* g) {
  if (!g || !g->ready) return 0;
  g->mediaControl->Stop();
  SeekTo(g->mediaSeeking, 0);
  return g->ready;
}

DWORD QORFileGraphPause(QORFileGraph* g) {
  if (!g || !g->ready) return 0;
  g->mediaControl->Pause();
  return g->ready;
}

DWORD QORFileGraphRun(QORFileGraph* g) {
  if (!g || !g->ready) return 0;
  g->mediaControl->Run();
  return g->ready;
}

void QORFileGraphRelease(QORFileGraph* g) {
  if (!g) return;
  if (g->mediaControl) g->mediaControl->Stop();
  ReleaseSlot(&g->mediaSeeking);
  ReleaseSlot(&g->mediaEvent);
  ReleaseSlot(&g->mediaControl);
  ReleaseSlot(&g->graphBuilder);
  g->ready = 0;
}

// ---- the script class ----

namespace QORRadio {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  if (result) VariantInit(result);
  if (object->inCallback() & QORDISPEX_DESTROYING) {
    FreeInstance(static_cast<RadioInstance*>(object->instanceData()));
    object->setInstanceData(nullptr);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) {
    CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), LookupName, Invoke, kRadioInstanceFlags);
    if (!made) {
      if (result) result->vt = VT_NULL;
      return S_OK;
    }
    auto* r = new RadioInstance;
    r->graph = QORRadioNewGraph();
    made->setInstanceData(r);
    static const struct {
      const char16_t* name;
      DISPID id;
      DWORD kind;
    } kMembers[] = {{u"Load", DISPID_QORRADIO_LOAD, QORMEMBER_METHOD},
                    {u"Close", DISPID_QORRADIO_CLOSE, QORMEMBER_METHOD},
                    {u"Play", DISPID_QORRADIO_PLAY, QORMEMBER_METHOD},
                    {u"Pause", DISPID_QORRADIO_PAUSE, QORMEMBER_METHOD},
                    {u"Stop", DISPID_QORRADIO_STOP, QORMEMBER_METHOD},
                    {u"Position", DISPID_QORRADIO_POSITION, QORMEMBER_PROPERTY},
                    {u"Volume", DISPID_QORRADIO_VOLUME, QORMEMBER_PROPERTY},
                    {u"State", DISPID_QORRADIO_STATE, QORMEMBER_PROPERTY},
                    {u"QOROnStateChange", DISPID_QORRADIO_ONSTATECHANGE, QORMEMBER_PROPERTY},
                    {u"Scope", DISPID_QORRADIO_SCOPE, QORMEMBER_PROPERTY}};
    for (const auto& m : kMembers) CQORDispatchEx::RegisterMember(m.name, made, m.id, m.kind);
    CQORDispatchEx::SetResultState(made, r->graph ? 1 : 0, 1, static_cast<DWORD>(-1), QORRESULT_NONZERO);
    if (result) {
      result->vt = VT_DISPATCH;
      result->pdispVal = static_cast<IDispatchEx*>(made);
    } else {
      made->Release();
    }
    return S_OK;
  }
  return CallMember(object, id, flags, params, result);
}

}  // namespace QORRadio

void QORRadioInstallClass() { QORHSSetClassCallbacks(u"QORRadio", QORRadio::LookupName, QORRadio::Invoke); }
