// The DirectSound face over the virtual audio system.
//
// A playback buffer is a ring of the caller's bytes. While it plays, an
// endpoint stream consumes it: every call on the buffer first brings the
// stream up to date (its device position is the play cursor) and then hands
// the stream the ring's bytes up to 10 ms ahead of the play cursor (the write
// cursor). A capture buffer's stream is drained into the ring at every call;
// the read cursor is the end of what arrived, the capture cursor the stream's
// device position.
#include <plat/dsound.h>
#include <plat/audio.h>
#include <plat/testing/dsound.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/audio/agile_object.h"

namespace {

using plat::audio::Flow;

// Counts simulated buffer losses. A PlayBuffer remembers the value it saw at creation or at its
// last Restore and counts as lost while the two differ, so one increment loses all existing play
// buffers without a list of them.
std::atomic<uint32_t> g_lostGeneration{0};

// The GUID of an endpoint id "{0.0.x.00000000}.{GUID}".
bool EndpointGuid(const std::string& id, GUID* out) {
  // The match begins at the closing brace of the first group, so skipping two characters leaves
  // the text starting at the GUID's own opening brace, which CLSIDFromString requires.
  const size_t dot = id.find("}.{");
  if (dot == std::string::npos) return false;
  const std::string text = id.substr(dot + 2);
  std::u16string wide(text.begin(), text.end());
  return SUCCEEDED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), out));
}

// The endpoint of a device GUID, or the flow's default for none.
HRESULT FindDevice(Flow flow, const GUID* device, std::string* id) {
  // GUID_NULL is treated like a null pointer: both pick the default console endpoint.
  if (!device || *device == GUID_NULL) {
    return SUCCEEDED(plat::audio::DefaultEndpoint(flow, plat::audio::kConsole, id)) ? S_OK : DSERR_NODRIVER;
  }
  for (const plat::audio::EndpointInfo& e : plat::audio::Endpoints(flow, DEVICE_STATE_ACTIVE)) {
    GUID g;
    // An endpoint whose id holds no parsable GUID is passed over and can be reached only as the
    // default.
    if (EndpointGuid(e.id, &g) && g == *device) {
      *id = e.id;
      return S_OK;
    }
  }
  return DSERR_NODRIVER;
}

// Admits only 8-bit or 16-bit PCM whose block align matches its layout, for example 4 for 16-bit
// stereo. The buffers rely on this: they divide by nBlockAlign and treat a sample as one or two
// bytes.
HRESULT CheckFormat(const std::string& id, const WAVEFORMATEX* f, DWORD bytes) {
  if (!f || f->wFormatTag != WAVE_FORMAT_PCM || (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) ||
      !f->nChannels || f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 || !f->nSamplesPerSec)
    return DSERR_BADFORMAT;
  // The ring must hold at least one frame, which also keeps its size from being zero where the
  // cursors are taken modulo it.
  if (bytes < f->nBlockAlign || bytes > 0x0FFFFFFFu) return DSERR_INVALIDPARAM;
  if (!plat::audio::FormatSupported(id, plat::audio::Format{f->nSamplesPerSec, f->nChannels})) return DSERR_BADFORMAT;
  return S_OK;
}

// Two regions of a ring for a span starting at offset.
HRESULT LockRing(std::vector<uint8_t>& ring, DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2) {
  const DWORD size = static_cast<DWORD>(ring.size());
  if (!p1 || !n1 || offset >= size || bytes > size) return DSERR_INVALIDPARAM;
  // The first region runs at most to the ring's end and the rest wraps to offset 0. With a ring of
  // 1000 bytes, offset 900 and 300 bytes asked, the first region is 100 bytes and the second 200.
  const DWORD first = std::min(bytes, size - offset);
  *p1 = ring.data() + offset;
  *n1 = first;
  if (p2) *p2 = bytes > first ? ring.data() : nullptr;
  if (n2) *n2 = bytes - first;
  if (bytes > first && !p2) return DSERR_INVALIDPARAM;
  return S_OK;
}

// While a stream is open, the play cursor is start_ plus the bytes the stream has played, modulo
// the ring size. Without a stream it is start_ alone, so code that closes the stream must first
// decide what start_ becomes.
class PlayBuffer final : public plat::audio::AgileObject<IDirectSoundBuffer> {
 public:
  // The ring starts out as silence, which is 0x80 for unsigned 8-bit samples and 0 for 16-bit
  // ones.
  PlayBuffer(std::string id, const WAVEFORMATEX& f, DWORD bytes)
      : id_(std::move(id)), format_(f), ring_(bytes, f.wBitsPerSample == 8 ? 0x80 : 0),
        lost_(g_lostGeneration.load()) {
    // Ten milliseconds in whole frames: 44100 Hz 16-bit stereo gives 441 * 4 = 1764 bytes. Rates
    // below 100 Hz would divide to 0, so one frame is the minimum.
    lead_ = std::max<DWORD>(f.nBlockAlign, f.nSamplesPerSec / 100 * f.nBlockAlign);
  }
  ~PlayBuffer() override {
    if (stream_) stream_->Stop();
  }

  HRESULT GetCurrentPosition(DWORD* play, DWORD* write) override {
    std::lock_guard<std::mutex> g(lock_);
    Update();
    const DWORD size = Size();
    const DWORD p = static_cast<DWORD>((start_ + PlayedBytes()) % size);
    if (play) *play = p;
    // A stopped buffer has no lead, so both cursors coincide.
    if (write) *write = playing_ ? static_cast<DWORD>((p + lead_) % size) : p;
    return S_OK;
  }
  HRESULT GetStatus(DWORD* status) override {
    if (!status) return DSERR_INVALIDPARAM;
    std::lock_guard<std::mutex> g(lock_);
    // Without this a buffer that has run past its end would still be reported as playing.
    Update();
    *status = (playing_ ? DSBSTATUS_PLAYING : 0) | (playing_ && looping_ ? DSBSTATUS_LOOPING : 0) |
              (Lost() ? DSBSTATUS_BUFFERLOST : 0);
    return S_OK;
  }
  HRESULT GetVolume(LONG* volume) override {
    if (!volume) return DSERR_INVALIDPARAM;
    *volume = volume_;
    return S_OK;
  }
  // The caller gets pointers straight into ring_ and writes through them after the mutex is
  // released, so ring_ must keep its size and storage for the buffer's whole life.
  HRESULT Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, DWORD) override {
    std::lock_guard<std::mutex> g(lock_);
    if (Lost()) return DSERR_BUFFERLOST;
    Update();
    return LockRing(ring_, offset, bytes, p1, n1, p2, n2);
  }
  // The bytes were written in place, so the arguments are not needed. The update feeds the stream
  // from the ring as it now stands; bytes handed over earlier are not sent again.
  HRESULT Unlock(void*, DWORD, void*, DWORD) override {
    std::lock_guard<std::mutex> g(lock_);
    Update();
    return S_OK;
  }
  // Only the generation is brought up to date; the ring's contents and the position stay as they
  // were. It takes no lock because lost_ is atomic.
  HRESULT Restore() override {
    lost_ = g_lostGeneration.load();
    return S_OK;
  }
  HRESULT Play(DWORD, DWORD, DWORD flags) override {
    std::lock_guard<std::mutex> g(lock_);
    if (Lost()) return DSERR_BUFFERLOST;
    // Runs before the loop flag changes, so a one-shot buffer that has already reached its end is
    // closed and rewound first, and this call then starts it from offset 0.
    Update();
    looping_ = (flags & DSBPLAY_LOOPING) != 0;
    // On a buffer that is still playing, only the loop flag changes; the stream and the position
    // carry on.
    if (playing_) return S_OK;
    std::shared_ptr<plat::audio::Stream> s;
    const HRESULT hr = plat::audio::OpenStream(id_, plat::audio::Format{format_.nSamplesPerSec, format_.nChannels},
                                               1000000, &s);
    if (FAILED(hr)) return hr;
    if (FAILED(s->Start())) return DSERR_NODRIVER;
    // Members change only once the stream has started, so a failed open or start leaves the buffer
    // stopped at its old position.
    stream_ = s;
    fed_ = 0;
    playing_ = true;
    // Queues the first 10 ms at once instead of waiting for the caller's next call.
    Feed();
    return S_OK;
  }
  HRESULT SetCurrentPosition(DWORD position) override {
    std::lock_guard<std::mutex> g(lock_);
    if (position >= Size()) return DSERR_INVALIDPARAM;
    Update();
    const bool was = playing_;
    // The stream's position counts from its own start, so a jump replaces the stream rather than
    // moving it; a fresh one counts from 0 at the new start_.
    StopStream();
    // Rounds down to a frame boundary, so that channels and sample bytes stay aligned: with 4-byte
    // frames, 1003 becomes 1000.
    start_ = position - position % format_.nBlockAlign;
    if (was) {
      std::shared_ptr<plat::audio::Stream> s;
      if (SUCCEEDED(plat::audio::OpenStream(id_, plat::audio::Format{format_.nSamplesPerSec, format_.nChannels},
                                            1000000, &s)) &&
          SUCCEEDED(s->Start())) {
        stream_ = s;
        playing_ = true;
        Feed();
      }
    }
    return S_OK;
  }
  // Takes effect from the next feed; what the stream already holds keeps the old gain. volume_ is
  // atomic, so no lock is needed.
  HRESULT SetVolume(LONG volume) override {
    if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
    volume_ = volume;
    return S_OK;
  }
  HRESULT Stop() override {
    std::lock_guard<std::mutex> g(lock_);
    Update();
    // The cursor stays where the stream had played.
    start_ = static_cast<DWORD>((start_ + PlayedBytes()) % Size());
    StopStream();
    return S_OK;
  }

 protected:
  const IID& Iid() const override { return IID_IDirectSoundBuffer; }

 private:
  DWORD Size() const { return static_cast<DWORD>(ring_.size()); }
  bool Lost() const { return lost_ != g_lostGeneration.load(); }
  // Bytes played since the current stream opened, not since the buffer was created. The count does
  // not wrap at the ring's end; callers add start_ and take the modulo.
  uint64_t PlayedBytes() {
    if (!stream_) return 0;
    uint64_t frames = 0, qpc = 0;
    stream_->Position(&frames, &qpc);
    return frames * format_.nBlockAlign;
  }
  // Leaves start_ alone: callers set it before or after, depending on where the cursor should
  // rest.
  void StopStream() {
    if (stream_) stream_->Stop();
    stream_.reset();
    playing_ = false;
    fed_ = 0;
  }
  // Brings the stream up to date; a buffer that does not loop stops at its end.
  void Update() {
    if (!stream_) return;
    const uint64_t played = PlayedBytes();
    // A one-shot buffer ends at the ring's end, not after a full lap: with 88200 bytes and start_
    // at 44100 it stops after 44100 played bytes and rewinds to 0.
    if (!looping_ && start_ + played >= Size()) {
      start_ = 0;
      StopStream();
      return;
    }
    Feed();
  }
  // Hands the stream the ring's bytes up to the write cursor.
  void Feed() {
    const uint64_t played = PlayedBytes();
    // After a stall the device played silence past what it was fed; the
    // cursor moved on all the same, so the feed goes on from there (and the
    // catch-up stays within the stream's buffer).
    if (fed_ < played) fed_ = played;
    uint64_t target = played + lead_;
    // Keeps a one-shot buffer from wrapping and feeding the ring's beginning again.
    if (!looping_) target = std::min<uint64_t>(target, Size() - start_);
    // Also guards the unsigned subtraction below from going under zero.
    if (target <= fed_) return;
    // Volume is in hundredths of a decibel, so -2000 gives a gain of 0.1. The minimum is made true
    // silence.
    const double gain = volume_ <= DSBVOLUME_MIN ? 0.0 : std::pow(10.0, volume_ / 2000.0);
    // Only what is new is sent: with 4-byte frames, 4000 bytes played, 4800 fed and a lead of
    // 1764, the target is 5764 and 241 frames go out.
    const uint32_t frames = static_cast<uint32_t>((target - fed_) / format_.nBlockAlign);
    std::vector<int16_t> out(static_cast<size_t>(frames) * format_.nChannels);
    const DWORD size = Size();
    for (size_t i = 0; i < out.size(); ++i) {
      const uint64_t at = (start_ + fed_ + i * (format_.wBitsPerSample / 8)) % size;
      // Unsigned 8-bit samples are centred on 128 and widened, so 0 becomes -32768, 128 becomes 0
      // and 255 becomes 32512. The 16-bit ones are little-endian, and the second byte's own modulo
      // handles a sample split across the ring's end.
      int32_t v = format_.wBitsPerSample == 8 ? (static_cast<int32_t>(ring_[at]) - 128) * 256
                                              : static_cast<int16_t>(ring_[at] | (ring_[(at + 1) % size] << 8));
      if (gain != 1.0) v = static_cast<int32_t>(std::lround(v * gain));
      out[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
    // fed_ moves only when the write succeeds, so refused bytes are offered again at the next call
    // unless the device has played past them.
    if (SUCCEEDED(stream_->Write(out.data(), frames, false)))
      fed_ += static_cast<uint64_t>(frames) * format_.nBlockAlign;
  }

  // Guards the stream, the cursors and the play flags. volume_ and lost_ are atomic because some
  // methods touch them without it.
  std::mutex lock_;
  const std::string id_;
  const WAVEFORMATEX format_;
  std::vector<uint8_t> ring_;
  std::shared_ptr<plat::audio::Stream> stream_;
  DWORD lead_ = 0;
  DWORD start_ = 0;    // ring offset where the stream's position 0 lies
  uint64_t fed_ = 0;   // bytes handed to the stream since it started
  bool playing_ = false, looping_ = false;
  std::atomic<LONG> volume_{0};
  std::atomic<uint32_t> lost_;
};

// received_ is a running total that never wraps by itself; taken modulo the ring size it gives
// both the next write offset and the read cursor.
class CaptureBuffer final : public plat::audio::AgileObject<IDirectSoundCaptureBuffer> {
 public:
  CaptureBuffer(std::string id, const WAVEFORMATEX& f, DWORD bytes)
      : id_(std::move(id)), format_(f), ring_(bytes, f.wBitsPerSample == 8 ? 0x80 : 0) {}
  ~CaptureBuffer() override {
    if (stream_) stream_->Stop();
  }

  HRESULT GetCurrentPosition(DWORD* capture, DWORD* read) override {
    std::lock_guard<std::mutex> g(lock_);
    Drain();
    const DWORD size = static_cast<DWORD>(ring_.size());
    uint64_t produced = received_;
    if (stream_) {
      uint64_t frames = 0, qpc = 0;
      stream_->Position(&frames, &qpc);
      // The device may be ahead of the last complete packet, so the capture cursor can lead the
      // read cursor but never trails it. With 4000 bytes received and the device at 1100 frames of
      // 4 bytes, the cursors are 4400 and 4000.
      produced = std::max<uint64_t>(produced, frames * format_.nBlockAlign);
    }
    if (capture) *capture = static_cast<DWORD>(produced % size);
    if (read) *read = static_cast<DWORD>(received_ % size);
    return S_OK;
  }
  HRESULT GetStatus(DWORD* status) override {
    if (!status) return DSERR_INVALIDPARAM;
    std::lock_guard<std::mutex> g(lock_);
    *status = stream_ ? (DSCBSTATUS_CAPTURING | (looping_ ? DSCBSTATUS_LOOPING : 0)) : 0;
    return S_OK;
  }
  HRESULT Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2, DWORD) override {
    std::lock_guard<std::mutex> g(lock_);
    Drain();
    return LockRing(ring_, offset, bytes, p1, n1, p2, n2);
  }
  HRESULT Unlock(void*, DWORD, void*, DWORD) override { return S_OK; }
  HRESULT Start(DWORD flags) override {
    std::lock_guard<std::mutex> g(lock_);
    looping_ = (flags & DSCBSTART_LOOPING) != 0;
    // A second Start keeps the running stream and its count and changes only the loop flag.
    if (stream_) return S_OK;
    std::shared_ptr<plat::audio::Stream> s;
    const HRESULT hr = plat::audio::OpenStream(id_, plat::audio::Format{format_.nSamplesPerSec, format_.nChannels},
                                               10000000, &s);
    if (FAILED(hr)) return hr;
    if (FAILED(s->Start())) return DSERR_NODRIVER;
    stream_ = s;
    // A new run writes from ring offset 0 again, over what the previous run left there.
    received_ = 0;
    return S_OK;
  }
  HRESULT Stop() override {
    std::lock_guard<std::mutex> g(lock_);
    // Packets that are already complete are saved before the stream is dropped. received_ is kept,
    // so both cursors then rest at the end of the data.
    Drain();
    if (stream_) stream_->Stop();
    stream_.reset();
    return S_OK;
  }

 protected:
  const IID& Iid() const override { return IID_IDirectSoundCaptureBuffer; }

 private:
  // Moves every complete packet of the stream into the ring.
  void Drain() {
    if (!stream_) return;
    const size_t size = ring_.size();
    for (;;) {
      plat::audio::Packet p;
      if (stream_->NextPacket(&p) != S_OK || !p.frames) break;
      const size_t samples = static_cast<size_t>(p.frames) * format_.nChannels;
      for (size_t i = 0; i < samples; ++i) {
        // A packet without data counts as silence but still advances the cursor, which keeps the
        // ring in step with time.
        const int16_t v = p.data ? p.data[i] : 0;
        if (format_.wBitsPerSample == 8) {
          // Keeps the high byte and shifts it to unsigned: -32768 becomes 0, 0 becomes 128 and
          // 32767 becomes 255.
          ring_[received_ % size] = static_cast<uint8_t>((v >> 8) + 128);
          received_ += 1;
        } else {
          ring_[received_ % size] = static_cast<uint8_t>(v & 0xFF);
          ring_[(received_ + 1) % size] = static_cast<uint8_t>((v >> 8) & 0xFF);
          received_ += 2;
        }
      }
      // Comes after the copy, since p.data is read straight from the packet.
      stream_->ReleasePacket();
    }
  }

  std::mutex lock_;
  const std::string id_;
  const WAVEFORMATEX format_;
  std::vector<uint8_t> ring_;
  std::shared_ptr<plat::audio::Stream> stream_;
  uint64_t received_ = 0;  // bytes received since the start
  bool looping_ = false;
};

class DirectSound final : public plat::audio::AgileObject<IDirectSound> {
 public:
  explicit DirectSound(std::string id) : id_(std::move(id)) {}
  HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** out, IUnknown* outer) override {
    if (!out) return DSERR_INVALIDPARAM;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!desc || desc->dwSize < sizeof(DSBUFFERDESC)) return DSERR_INVALIDPARAM;
    const HRESULT hr = CheckFormat(id_, desc->lpwfxFormat, desc->dwBufferBytes);
    if (FAILED(hr)) return hr;
    // The buffer gets its own copy of the endpoint id and no pointer back here, so it does not
    // depend on this object staying alive.
    auto* b = new (std::nothrow) PlayBuffer(id_, *desc->lpwfxFormat, desc->dwBufferBytes);
    if (!b) return E_OUTOFMEMORY;
    *out = b;
    return S_OK;
  }
  HRESULT SetCooperativeLevel(HWND window, DWORD level) override {
    window_ = window;
    level_ = level;
    return S_OK;
  }

 protected:
  const IID& Iid() const override { return IID_IDirectSound; }

 private:
  const std::string id_;
  HWND window_ = nullptr;
  DWORD level_ = 0;
};

class DirectSoundCapture final : public plat::audio::AgileObject<IDirectSoundCapture> {
 public:
  explicit DirectSoundCapture(std::string id) : id_(std::move(id)) {}
  HRESULT CreateCaptureBuffer(const DSCBUFFERDESC* desc, IDirectSoundCaptureBuffer** out, IUnknown* outer) override {
    if (!out) return DSERR_INVALIDPARAM;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!desc || desc->dwSize < sizeof(DSCBUFFERDESC)) return DSERR_INVALIDPARAM;
    const HRESULT hr = CheckFormat(id_, desc->lpwfxFormat, desc->dwBufferBytes);
    if (FAILED(hr)) return hr;
    auto* b = new (std::nothrow) CaptureBuffer(id_, *desc->lpwfxFormat, desc->dwBufferBytes);
    if (!b) return E_OUTOFMEMORY;
    *out = b;
    return S_OK;
  }

 protected:
  const IID& Iid() const override { return IID_IDirectSoundCapture; }

 private:
  const std::string id_;
};

// The private property set: property 7 enumerates every active endpoint
// with its wave device index.
class PropertySet final : public plat::audio::AgileObject<IKsPropertySet> {
 public:
  HRESULT Get(REFGUID set, ULONG id, void*, ULONG, void* data, ULONG length, ULONG* returned) override {
    if (set != DSPROPSETID_DirectSoundDevice || id != DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A) return E_NOTIMPL;
    // The data block is input here: it carries the caller's callback and context, and the results
    // go out through that callback.
    if (!data || length < sizeof(DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A_DATA)) return E_INVALIDARG;
    const auto* e = static_cast<const DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A_DATA*>(data);
    if (!e->Callback) return E_INVALIDARG;
    if (returned) *returned = 0;
    for (Flow flow : {Flow::kRender, Flow::kCapture}) {
      const std::vector<plat::audio::EndpointInfo> list = plat::audio::Endpoints(flow, DEVICE_STATE_ACTIVE);
      for (size_t i = 0; i < list.size(); ++i) {
        DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_A_DATA d{};
        // Skipping an endpoint does not renumber the later ones, because the wave index is the
        // position in the full list. It starts again at 0 for capture.
        if (!EndpointGuid(list[i].id, &d.DeviceId)) continue;
        // The description points into these local copies, so its strings are valid only during the
        // callback.
        std::string name = list[i].name, module = "qorhs-audio", iface = list[i].id;
        d.Type = 0;
        d.DataFlow = flow == Flow::kRender ? DIRECTSOUNDDEVICE_DATAFLOW_RENDER : DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE;
        d.Description = name.data();
        d.Module = module.data();
        d.Interface = iface.data();
        d.WaveDeviceId = static_cast<ULONG>(i);
        // A callback that returns FALSE ends the whole enumeration, including the capture
        // endpoints still to come, and this counts as success.
        if (!e->Callback(&d, e->Context)) return S_OK;
      }
    }
    return S_OK;
  }
  HRESULT Set(REFGUID, ULONG, void*, ULONG, void*, ULONG) override { return E_NOTIMPL; }
  HRESULT QuerySupport(REFGUID set, ULONG id, ULONG* support) override {
    if (!support) return E_POINTER;
    *support = set == DSPROPSETID_DirectSoundDevice && id == DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A ? 1u : 0u;
    return *support ? S_OK : E_NOTIMPL;
  }

 protected:
  const IID& Iid() const override { return IID_IKsPropertySet; }
};

class PrivateFactory final : public plat::audio::AgileObject<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* p = new (std::nothrow) PropertySet();
    if (!p) return E_OUTOFMEMORY;
    // QueryInterface takes the caller's reference and the Release after it drops the creating one,
    // so an unsupported interface id leaves nothing allocated.
    const HRESULT hr = p->QueryInterface(riid, out);
    p->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 protected:
  const IID& Iid() const override { return IID_IClassFactory; }
};

}  // namespace

HRESULT DirectSoundCreate(const GUID* device, IDirectSound** out, IUnknown* outer) {
  if (!out) return DSERR_INVALIDPARAM;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  std::string id;
  // The device is resolved once. An object made for the default endpoint stays on that endpoint
  // even if the default changes later.
  const HRESULT hr = FindDevice(Flow::kRender, device, &id);
  if (FAILED(hr)) return hr;
  auto* d = new (std::nothrow) DirectSound(id);
  if (!d) return E_OUTOFMEMORY;
  *out = d;
  return S_OK;
}

HRESULT DirectSoundCaptureCreate(const GUID* device, IDirectSoundCapture** out, IUnknown* outer) {
  if (!out) return DSERR_INVALIDPARAM;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  std::string id;
  const HRESULT hr = FindDevice(Flow::kCapture, device, &id);
  if (FAILED(hr)) return hr;
  auto* d = new (std::nothrow) DirectSoundCapture(id);
  if (!d) return E_OUTOFMEMORY;
  *out = d;
  return S_OK;
}

HRESULT DirectSoundDllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only the private property set's class comes from here; the playback and capture objects have
  // their own create functions.
  if (clsid != CLSID_DirectSoundPrivate) return CLASS_E_CLASSNOTAVAILABLE;
  auto* f = new (std::nothrow) PrivateFactory();
  if (!f) return E_OUTOFMEMORY;
  const HRESULT hr = f->QueryInterface(riid, out);
  f->Release();
  return hr;
}

namespace plat::testing {

// Play buffers then fail Lock and Play with DSERR_BUFFERLOST until Restore is called on them.
// Buffers created afterwards start with the new count, and capture buffers do not look at it.
void LoseDirectSoundBuffers() { ++g_lostGeneration; }

}  // namespace plat::testing
