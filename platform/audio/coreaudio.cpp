// The Core Audio face over the virtual audio system.
#include <plat/com.h>
#include <plat/coreaudio.h>
#include <plat/heap.h>
#include <plat/testing/audio.h>
#include <plat/codepage.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/agile_object.h"

// Presents virtual endpoints as COM objects, from device lookup down to streaming. The registered
// factory makes an enumerator, which hands out devices holding a copy of the endpoint's details; a
// device's Activate then creates an audio client, a volume control or a session manager.
// Initialize on the client opens the stream, and only then can GetService supply the render,
// capture and clock objects, which reach that stream through the client and keep it alive. Volume
// and mute are not stored in these objects but read and set by endpoint id. Text and formats
// returned to callers are allocated with CoTaskMemAlloc and become theirs to free.
HRESULT PropVariantClear(PROPVARIANT* p) {
  if (!p) return E_POINTER;
  // A wide string is the one kind of value freed here, matching what PropertyStore::GetValue
  // allocates. Other types are just reset.
  if (p->vt == VT_LPWSTR) CoTaskMemFree(p->pwszVal);
  // Resetting the type to empty makes a second clear of the same value free nothing.
  PropVariantInit(p);
  return S_OK;
}

namespace plat::audio {
namespace {

// Guards the map below. Initialize takes it while already holding the client's own lock, so code
// holding this one must not call into a client.
std::mutex g_failLock;
// Endpoint id to the result Initialize must return for it; entries exist only while a
// ScopedFailInitialize is alive.
std::map<std::string, HRESULT> g_failInitialize;

// Converts in two passes, one to count the characters and one to fill the block. "Mic" counts 3,
// so 4 WCHARs are allocated, the last for the terminator. Returns null when the allocation fails,
// which callers turn into E_OUTOFMEMORY.
LPWSTR CoTaskText(const std::string& utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text skips both passes and
  // becomes a lone terminator.
  const int n = utf8.empty() ? 0
                             : MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((static_cast<size_t>(n) + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), p, n);
  // With an explicit source length the conversion writes no terminator, so it is added by hand.
  p[n] = 0;
  return p;
}

// Null gives an empty string. One character outside ASCII discards the whole result, so a
// shortened id is never looked up.
std::string FromWide(LPCWSTR w) {
  std::string out;
  for (; w && *w; ++w) {
    const char16_t c = *w;
    if (c < 0x80) out += static_cast<char>(c);
    else return {};  // endpoint ids are ASCII
  }
  return out;
}

// A store with exactly one property, the friendly name, copied when the store is opened.
class PropertyStore final : public plat::audio::AgileObject<IPropertyStore> {
 public:
  explicit PropertyStore(std::string name) : name_(std::move(name)) {}
  HRESULT GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    if (index != 0) return E_INVALIDARG;
    *key = PKEY_Device_FriendlyName;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    // Done before the key is compared, so an unknown key succeeds with an empty value instead of
    // an error.
    PropVariantInit(value);
    if (!(key.fmtid == PKEY_Device_FriendlyName.fmtid && key.pid == PKEY_Device_FriendlyName.pid)) return S_OK;
    value->pwszVal = CoTaskText(name_);
    if (!value->pwszVal) return E_OUTOFMEMORY;
    // The type is set only once the text exists; if the allocation fails the caller is left with
    // an empty value.
    value->vt = VT_LPWSTR;
    return S_OK;
  }
  // Endpoint stores are opened for reading only.
  HRESULT SetValue(REFPROPERTYKEY, const PROPVARIANT&) override { return STG_E_ACCESSDENIED; }
  HRESULT Commit() override { return STG_E_ACCESSDENIED; }

 protected:
  const IID& Iid() const override { return IID_IPropertyStore; }

 private:
  std::string name_;
};

// Range, step and channel count come from the copy taken at activation, while level and mute are
// fetched by id on each call, so several objects for one endpoint see each other's changes.
class EndpointVolume final : public plat::audio::AgileObject<IAudioEndpointVolume> {
 public:
  explicit EndpointVolume(EndpointInfo info) : info_(std::move(info)) {}
  HRESULT GetChannelCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = info_.mix.channels;
    return S_OK;
  }
  HRESULT SetMasterVolumeLevel(float db, LPCGUID) override { return SetVolumeDb(info_.id, db); }
  HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID) override {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    // The scalar is linear in decibels, not in amplitude. With a range of -96 to 0 dB, 0.5 becomes
    // -96 + 0.5 * 96 = -48 dB.
    const float db = info_.minDb + level * (info_.maxDb - info_.minDb);
    // Float rounding could land just outside the range at the ends, hence the clamp.
    return SetVolumeDb(info_.id, std::clamp(db, info_.minDb, info_.maxDb));
  }
  HRESULT GetMasterVolumeLevel(float* db) override {
    if (!db) return E_POINTER;
    return GetVolumeDb(info_.id, db);
  }
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    if (!level) return E_POINTER;
    float db = 0;
    HRESULT hr = GetVolumeDb(info_.id, &db);
    if (FAILED(hr)) return hr;
    // The inverse of the scalar setter: -48 dB in a range of -96 to 0 gives 48 / 96 = 0.5. A range
    // of zero width reports full volume rather than dividing by zero.
    const float range = info_.maxDb - info_.minDb;
    *level = range > 0 ? (db - info_.minDb) / range : 1.0f;
    return S_OK;
  }
  HRESULT SetMute(BOOL mute, LPCGUID) override { return plat::audio::SetMute(info_.id, mute != FALSE); }
  HRESULT GetMute(BOOL* mute) override {
    if (!mute) return E_POINTER;
    bool m = false;
    HRESULT hr = plat::audio::GetMute(info_.id, &m);
    // The caller's value is written only on success; on failure it keeps what it held.
    if (SUCCEEDED(hr)) *mute = m ? TRUE : FALSE;
    return hr;
  }
  HRESULT GetVolumeStepInfo(UINT* step, UINT* stepCount) override {
    if (!step || !stepCount) return E_POINTER;
    float db = 0;
    HRESULT hr = GetVolumeDb(info_.id, &db);
    if (FAILED(hr)) return hr;
    // A step of zero or less would break the divisions below, so 1 dB stands in. For -96 to 0 dB
    // in steps of 1.5 there are 64 intervals and so 65 positions, counted from 0; -48 dB is
    // position 32.
    const float inc = info_.stepDb > 0 ? info_.stepDb : 1.0f;
    *stepCount = static_cast<UINT>(std::lround((info_.maxDb - info_.minDb) / inc)) + 1;
    *step = static_cast<UINT>(std::lround((db - info_.minDb) / inc));
    return S_OK;
  }
  HRESULT GetVolumeRange(float* minDb, float* maxDb, float* incrementDb) override {
    if (!minDb || !maxDb || !incrementDb) return E_POINTER;
    *minDb = info_.minDb;
    *maxDb = info_.maxDb;
    *incrementDb = info_.stepDb;
    return S_OK;
  }
  HRESULT QueryHardwareSupport(DWORD* mask) override {
    if (!mask) return E_POINTER;
    *mask = info_.hardwareSupport;
    return S_OK;
  }

 protected:
  const IID& Iid() const override { return IID_IAudioEndpointVolume; }

 private:
  EndpointInfo info_;
};

// Level and mute of the session on one endpoint. Only the id is kept, so objects for the same
// endpoint act on the same setting.
class SimpleVolume final : public plat::audio::AgileObject<ISimpleAudioVolume> {
 public:
  explicit SimpleVolume(std::string id) : id_(std::move(id)) {}
  HRESULT SetMasterVolume(float level, LPCGUID) override { return SetSessionVolume(id_, level); }
  HRESULT GetMasterVolume(float* level) override {
    if (!level) return E_POINTER;
    return GetSessionVolume(id_, level);
  }
  HRESULT SetMute(BOOL mute, LPCGUID) override { return SetSessionMute(id_, mute != FALSE); }
  HRESULT GetMute(BOOL* mute) override {
    if (!mute) return E_POINTER;
    bool m = false;
    HRESULT hr = GetSessionMute(id_, &m);
    if (SUCCEEDED(hr)) *mute = m ? TRUE : FALSE;
    return hr;
  }

 protected:
  const IID& Iid() const override { return IID_ISimpleAudioVolume; }

 private:
  std::string id_;
};

class SessionManager final : public plat::audio::AgileObject<IAudioSessionManager> {
 public:
  explicit SessionManager(std::string id) : id_(std::move(id)) {}
  HRESULT GetSimpleAudioVolume(LPCGUID session, DWORD crossProcess, ISimpleAudioVolume** volume) override {
    if (!volume) return E_POINTER;
    *volume = nullptr;
    // Just the default session is served, named by a null pointer or GUID_NULL, and only within
    // the process.
    if ((session && *session != GUID_NULL) || crossProcess) return E_INVALIDARG;
    EndpointInfo info;
    // Checked again here because the endpoint may have gone or changed state since the manager was
    // activated.
    if (!FindEndpoint(id_, &info) || info.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    *volume = new SimpleVolume(id_);
    return S_OK;
  }

 protected:
  const IID& Iid() const override { return IID_IAudioSessionManager; }

 private:
  std::string id_;
};

// Declared early because the services point to the client and the client creates the services;
// their bodies follow once the client is complete.
class AudioClient;

// The three services share the client's state; each holds a reference on it.
class RenderClient final : public plat::audio::AgileObject<IAudioRenderClient> {
 public:
  explicit RenderClient(AudioClient* client);
  ~RenderClient() override;
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override;
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override;

 protected:
  const IID& Iid() const override { return IID_IAudioRenderClient; }

 private:
  // A plain pointer, kept valid by the AddRef in the constructor and the Release in the
  // destructor.
  AudioClient* client_;
};

// Passes packets straight from the stream, with no staging buffer as on the render side.
class CaptureClient final : public plat::audio::AgileObject<IAudioCaptureClient> {
 public:
  explicit CaptureClient(AudioClient* client);
  ~CaptureClient() override;
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpcPosition) override;
  HRESULT ReleaseBuffer(UINT32 frames) override;
  HRESULT GetNextPacketSize(UINT32* frames) override;

 protected:
  const IID& Iid() const override { return IID_IAudioCaptureClient; }

 private:
  AudioClient* client_;
};

class Clock final : public plat::audio::AgileObject<IAudioClock> {
 public:
  explicit Clock(AudioClient* client);
  ~Clock() override;
  HRESULT GetFrequency(UINT64* frequency) override;
  HRESULT GetPosition(UINT64* position, UINT64* qpcPosition) override;
  HRESULT GetCharacteristics(DWORD* characteristics) override {
    if (!characteristics) return E_POINTER;
    *characteristics = 0;
    return S_OK;
  }

 protected:
  const IID& Iid() const override { return IID_IAudioClock; }

 private:
  AudioClient* client_;
};

// Describes 16-bit PCM. Stereo at 48000 Hz gives a block of 4 bytes and 192000 bytes per second.
// Null when out of memory.
WAVEFORMATEX* MakeFormat(const Format& f) {
  auto* w = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
  if (!w) return nullptr;
  w->wFormatTag = WAVE_FORMAT_PCM;
  w->nChannels = f.channels;
  w->nSamplesPerSec = f.rate;
  w->wBitsPerSample = 16;
  w->nBlockAlign = static_cast<WORD>(2 * f.channels);
  w->nAvgBytesPerSec = f.rate * w->nBlockAlign;
  w->cbSize = 0;
  return w;
}

// Accepts plain 16-bit PCM only; the extensible tag is refused even if it describes the same
// samples. Average bytes per second and cbSize are not looked at. The output is written only when
// the format passes.
bool ReadFormat(const WAVEFORMATEX* w, Format* f) {
  if (w->wFormatTag != WAVE_FORMAT_PCM || w->wBitsPerSample != 16 || w->nChannels == 0 ||
      w->nBlockAlign != 2 * w->nChannels || w->nSamplesPerSec == 0)
    return false;
  f->rate = w->nSamplesPerSec;
  f->channels = w->nChannels;
  return true;
}

// Has no stream until Initialize succeeds, and that stream is then kept for the client's life. The
// services rely on this: GetService refuses to create them earlier, so they use the stream without
// a null check.
class AudioClient final : public plat::audio::AgileObject<IAudioClient> {
 public:
  explicit AudioClient(EndpointInfo info) : info_(std::move(info)) {}

  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME,
                     const WAVEFORMATEX* format, LPCGUID) override {
    if (!format) return E_POINTER;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // Held from the check through the opening, so two threads calling Initialize cannot both open
    // a stream.
    std::lock_guard g(lock_);
    if (stream_) return AUDCLNT_E_ALREADY_INITIALIZED;
    {
      // A forced result is returned before the format is read, so it applies whatever format is
      // asked for.
      std::lock_guard f(g_failLock);
      auto it = g_failInitialize.find(info_.id);
      if (it != g_failInitialize.end()) return it->second;
    }
    Format f;
    if (!ReadFormat(format, &f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    HRESULT hr = OpenStream(info_.id, f, duration, &stream_);
    if (FAILED(hr)) {
      // Leaves the client uninitialized after a failure, so Initialize can be tried again with
      // another format.
      stream_.reset();
      return hr;
    }
    eventMode_ = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    return S_OK;
  }
  HRESULT GetBufferSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    std::lock_guard g(lock_);
    if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = stream_->BufferFrames();
    return S_OK;
  }
  // Reports one default period of the endpoint, as recorded at activation, rather than a measured
  // delay.
  HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
    if (!latency) return E_POINTER;
    std::lock_guard g(lock_);
    if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
    *latency = info_.period100ns;
    return S_OK;
  }
  HRESULT GetCurrentPadding(UINT32* frames) override {
    if (!frames) return E_POINTER;
    // Takes a shared reference under the lock and then calls the stream with the lock released.
    auto s = stream();
    if (!s) return AUDCLNT_E_NOT_INITIALIZED;
    return s->Padding(frames);
  }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format, WAVEFORMATEX** closest) override {
    // Cleared first, so each failure path leaves the caller with null rather than a stale pointer.
    if (closest) *closest = nullptr;
    if (!format) return E_POINTER;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    Format f;
    // An exact match returns S_OK with no suggestion. Otherwise the mix format is suggested with
    // S_FALSE, which still passes SUCCEEDED, so callers have to compare against S_OK.
    if (ReadFormat(format, &f) && FormatSupported(info_.id, f)) return S_OK;
    if (!closest) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    *closest = MakeFormat(info_.mix);
    return *closest ? S_FALSE : E_OUTOFMEMORY;
  }
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (!format) return E_POINTER;
    *format = MakeFormat(info_.mix);
    return *format ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    // Either pointer may be null, but not both.
    if (!defaultPeriod && !minimumPeriod) return E_POINTER;
    if (defaultPeriod) *defaultPeriod = info_.period100ns;
    if (minimumPeriod) *minimumPeriod = info_.minPeriod100ns;
    return S_OK;
  }
  HRESULT Start() override {
    std::lock_guard g(lock_);
    if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
    // In event mode SetEventHandle must come between Initialize and Start.
    if (eventMode_ && !event_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    return stream_->Start();
  }
  HRESULT Stop() override {
    auto s = stream();
    if (!s) return AUDCLNT_E_NOT_INITIALIZED;
    return s->Stop();
  }
  HRESULT Reset() override {
    auto s = stream();
    if (!s) return AUDCLNT_E_NOT_INITIALIZED;
    return s->Reset();
  }
  HRESULT SetEventHandle(HANDLE event) override {
    if (!event) return E_INVALIDARG;
    std::lock_guard g(lock_);
    if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
    // Remembered so that Start can tell an event was given; the stream gets the handle as well, to
    // signal it.
    event_ = event;
    stream_->SetEventHandle(event);
    return S_OK;
  }
  HRESULT GetService(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto s = stream();
    if (!s) return AUDCLNT_E_NOT_INITIALIZED;
    if (iid == IID_IAudioRenderClient) {
      // The direction is checked before anything is created: rendering needs a render endpoint,
      // capturing a capture endpoint. The clock works with both.
      if (s->flow() != Flow::kRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *out = static_cast<IAudioRenderClient*>(new RenderClient(this));
    } else if (iid == IID_IAudioCaptureClient) {
      if (s->flow() != Flow::kCapture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *out = static_cast<IAudioCaptureClient*>(new CaptureClient(this));
    } else if (iid == IID_IAudioClock) {
      *out = static_cast<IAudioClock*>(new Clock(this));
    } else {
      return E_NOINTERFACE;
    }
    return S_OK;
  }

  // The returned reference keeps the stream alive for the length of the caller's use, without
  // holding the lock.
  std::shared_ptr<Stream> stream() {
    std::lock_guard g(lock_);
    return stream_;
  }
  // Render staging: the caller's frames until ReleaseBuffer.
  std::mutex serviceLock;
  // Lives in the client rather than in RenderClient, so two render services of one client share a
  // single hold and cannot both have a buffer out. Guarded by serviceLock, like the two fields
  // below.
  std::vector<int16_t> staging;
  // Frames granted by the last GetBuffer, the upper limit for ReleaseBuffer.
  UINT32 staged = 0;
  // True from a successful GetBuffer until the ReleaseBuffer that accepts it.
  bool holding = false;

 protected:
  const IID& Iid() const override { return IID_IAudioClient; }

 private:
  EndpointInfo info_;
  std::mutex lock_;
  std::shared_ptr<Stream> stream_;
  bool eventMode_ = false;
  HANDLE event_ = nullptr;
};

// Keeps the client, and through it the stream, alive even after the application has released its
// own client pointer.
RenderClient::RenderClient(AudioClient* client) : client_(client) { client_->AddRef(); }
RenderClient::~RenderClient() { client_->Release(); }

// Hands out the staging buffer, not the stream's memory; nothing is queued until ReleaseBuffer.
// The pointer is good only until then, as the next call may move the storage.
HRESULT RenderClient::GetBuffer(UINT32 frames, BYTE** data) {
  if (!data) return E_POINTER;
  *data = nullptr;
  auto s = client_->stream();
  std::lock_guard g(client_->serviceLock);
  if (client_->holding) return AUDCLNT_E_OUT_OF_ORDER;
  UINT32 padding = 0;
  HRESULT hr = s->Padding(&padding);
  if (FAILED(hr)) return hr;
  // Only free space can be asked for: with a buffer of 4800 frames and 4000 still queued, 800 is
  // granted and 801 refused.
  if (frames > s->BufferFrames() - padding) return AUDCLNT_E_BUFFER_TOO_LARGE;
  // Zero filled, so frames the caller leaves untouched play as silence rather than as samples from
  // an earlier round.
  client_->staging.assign(static_cast<size_t>(frames) * s->format().channels, 0);
  client_->staged = frames;
  client_->holding = true;
  *data = reinterpret_cast<BYTE*>(client_->staging.data());
  return S_OK;
}

// Ends the hold and queues the first frames of the staging buffer. Fewer than were granted may be
// given; the rest are dropped.
HRESULT RenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) {
  auto s = client_->stream();
  std::lock_guard g(client_->serviceLock);
  // Releasing nothing when nothing is held is accepted as harmless.
  if (!client_->holding) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
  // Returns with the hold still in place, so the caller can release again with a valid count.
  if (frames > client_->staged) return AUDCLNT_E_INVALID_SIZE;
  // Cleared before the write, so the hold is over even if the write fails.
  client_->holding = false;
  if (frames == 0) return S_OK;
  return s->Write(client_->staging.data(), frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
}

CaptureClient::CaptureClient(AudioClient* client) : client_(client) { client_->AddRef(); }
CaptureClient::~CaptureClient() { client_->Release(); }

HRESULT CaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                 UINT64* qpcPosition) {
  // The two positions are optional and may be null; the other three outputs are required.
  if (!data || !frames || !flags) return E_POINTER;
  Packet p;
  // The caller gets a pointer to the packet's own samples, not a copy, and gives the packet back
  // through ReleaseBuffer.
  HRESULT hr = client_->stream()->NextPacket(&p);
  if (FAILED(hr)) return hr;
  *data = reinterpret_cast<BYTE*>(const_cast<int16_t*>(p.data));
  *frames = p.frames;
  *flags = p.flags;
  if (devicePosition) *devicePosition = p.devicePosition;
  if (qpcPosition) *qpcPosition = p.qpcPosition;
  // Passes the stream's own code on instead of S_OK, so a success code with a special meaning
  // still reaches the caller.
  return hr;
}

// The frame count is not passed on; the call applies to the current packet as a whole.
HRESULT CaptureClient::ReleaseBuffer(UINT32) { return client_->stream()->ReleasePacket(); }

HRESULT CaptureClient::GetNextPacketSize(UINT32* frames) {
  if (!frames) return E_POINTER;
  return client_->stream()->NextPacketSize(frames);
}

Clock::Clock(AudioClient* client) : client_(client) { client_->AddRef(); }
Clock::~Clock() { client_->Release(); }

// The unit for GetPosition: position divided by frequency is seconds, so 24000 at 48000 Hz is half
// a second.
HRESULT Clock::GetFrequency(UINT64* frequency) {
  if (!frequency) return E_POINTER;
  *frequency = client_->stream()->format().rate;
  return S_OK;
}

HRESULT Clock::GetPosition(UINT64* position, UINT64* qpcPosition) {
  if (!position) return E_POINTER;
  // Read into locals first, so a failure leaves the caller's outputs untouched.
  uint64_t pos = 0, qpc = 0;
  HRESULT hr = client_->stream()->Position(&pos, &qpc);
  if (FAILED(hr)) return hr;
  *position = pos;
  if (qpcPosition) *qpcPosition = qpc;
  return S_OK;
}

// Name and id come from the copy made at creation, but activation and state look the endpoint up
// afresh, so a device object can outlive its endpoint.
class Device final : public plat::audio::AgileObject<IMMDevice> {
 public:
  explicit Device(EndpointInfo info) : info_(std::move(info)) {}
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The new object is given these current details, not the ones stored when the device was
    // found.
    EndpointInfo now;
    if (!FindEndpoint(info_.id, &now) || now.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (iid == IID_IAudioClient) *out = static_cast<IAudioClient*>(new AudioClient(now));
    else if (iid == IID_IAudioEndpointVolume) *out = static_cast<IAudioEndpointVolume*>(new EndpointVolume(now));
    else if (iid == IID_IAudioSessionManager) *out = static_cast<IAudioSessionManager*>(new SessionManager(now.id));
    else return E_NOINTERFACE;
    return S_OK;
  }
  HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = nullptr;
    if (access != STGM_READ) return E_ACCESSDENIED;
    *store = new PropertyStore(info_.name);
    return S_OK;
  }
  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = CoTaskText(info_.id);
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    // An endpoint that can no longer be found is reported as not present, with success, rather
    // than as an error.
    EndpointInfo now;
    *state = FindEndpoint(info_.id, &now) ? now.state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 protected:
  const IID& Iid() const override { return IID_IMMDevice; }

 private:
  EndpointInfo info_;
};

// A fixed list taken at enumeration; endpoints added later do not appear. Each Item call makes a
// new device object, even for the same index.
class Collection final : public plat::audio::AgileObject<IMMDeviceCollection> {
 public:
  explicit Collection(std::vector<EndpointInfo> items) : items_(std::move(items)) {}
  HRESULT GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(items_.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (index >= items_.size()) return E_INVALIDARG;
    *device = new Device(items_[index]);
    return S_OK;
  }

 protected:
  const IID& Iid() const override { return IID_IMMDeviceCollection; }

 private:
  std::vector<EndpointInfo> items_;
};

class Enumerator final : public plat::audio::AgileObject<IMMDeviceEnumerator> {
 public:
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    // State bits outside the defined mask are refused rather than ignored.
    if (flow < eRender || flow > eAll || (stateMask & ~DEVICE_STATEMASK_ALL) != 0) return E_INVALIDARG;
    std::vector<EndpointInfo> items;
    // eAll passes both tests, so render endpoints come first and capture ones follow: with two
    // render and one capture, the capture endpoint has index 2.
    if (flow != eCapture) items = Endpoints(Flow::kRender, stateMask);
    if (flow != eRender) {
      auto c = Endpoints(Flow::kCapture, stateMask);
      items.insert(items.end(), c.begin(), c.end());
    }
    *devices = new Collection(std::move(items));
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    // eAll is valid for listing but not here, since a default belongs to one direction.
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
    std::string id;
    // The cast works only while Role keeps the same numeric values as ERole.
    HRESULT hr = DefaultEndpoint(flow == eRender ? Flow::kRender : Flow::kCapture, static_cast<Role>(role), &id);
    if (FAILED(hr)) return hr;
    EndpointInfo info;
    if (!FindEndpoint(id, &info)) return E_NOTFOUND;
    *device = new Device(info);
    return S_OK;
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (!id || !device) return E_POINTER;
    *device = nullptr;
    EndpointInfo info;
    if (!FindEndpoint(FromWide(id), &info)) return E_NOTFOUND;
    *device = new Device(info);
    return S_OK;
  }

 protected:
  const IID& Iid() const override { return IID_IMMDeviceEnumerator; }
};

// Class factory for the enumerator; aggregation is refused, so outer must be null.
HRESULT CreateEnumerator(IUnknown* outer, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* e = new Enumerator;
  HRESULT hr = e->QueryInterface(riid, out);
  // Drops the creation reference. After a successful query the caller's reference remains; after a
  // failed one this destroys the object.
  e->Release();
  return hr;
}

}  // namespace

// May be called repeatedly and from several threads; the class is registered once.
void RegisterCoreAudioClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    plat::com::RegisterClass(CLSID_MMDeviceEnumerator, "MMDeviceEnumerator", &CreateEnumerator,
                             plat::com::Threading::Both);
  });
}

}  // namespace plat::audio

namespace plat::testing {

// Makes Initialize fail for this endpoint while the object lives. Clients already initialized keep
// their streams. The map holds one result per id, so a later one replaces an earlier.
ScopedFailInitialize::ScopedFailInitialize(const std::string& id, HRESULT hr) : id_(id) {
  std::lock_guard g(plat::audio::g_failLock);
  plat::audio::g_failInitialize[id] = hr;
}

ScopedFailInitialize::~ScopedFailInitialize() {
  std::lock_guard g(plat::audio::g_failLock);
  // From here on Initialize opens streams on the endpoint normally again.
  plat::audio::g_failInitialize.erase(id_);
}

}  // namespace plat::testing
