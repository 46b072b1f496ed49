// waveOut/waveIn over the virtual audio system's streams.
#include <plat/audio.h>
#include <plat/clock.h>
#include <plat/testing/wave.h>
#include <plat/wave.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/timer_internal.h"

namespace {

using plat::audio::Flow;
using plat::audio::Format;
using plat::audio::Stream;

// Render streams hold this much ahead of the play position.
constexpr int64_t kRenderBuffer100ns = 1000000;  // 100 ms
// Twice kIdleCaptureNs, so a check each 100 ms comes before unread packets fill the buffer.
constexpr int64_t kCaptureBuffer100ns = 2000000;  // 200 ms
// An input with no header queued still looks at its stream this often, so
// that what it drops is counted before the stream's buffer overflows.
constexpr uint64_t kIdleCaptureNs = 100000000;  // 100 ms
// Handle ids start well above any device index, so a message sent to an
// index is never taken for a handle.
constexpr uint32_t kFirstHandle = 0x10000;

// Headers belong to the client, which may poll dwFlags while the timer thread updates them, hence
// the atomic access. The acquire here pairs with the release in StoreFlags: whoever sees WHDR_DONE
// also sees the data and the byte count stored before it.
DWORD LoadFlags(const WAVEHDR* h) { return std::atomic_ref<const DWORD>(h->dwFlags).load(std::memory_order_acquire); }
void StoreFlags(WAVEHDR* h, DWORD f) { std::atomic_ref<DWORD>(h->dwFlags).store(f, std::memory_order_release); }
void StoreRecorded(WAVEHDR* h, DWORD n) {
  std::atomic_ref<DWORD>(h->dwBytesRecorded).store(n, std::memory_order_release);
}

// One open wave handle: a stream plus the client's queued headers. Calls and the timer's Tick both
// take m and run UpdateLocked, which moves data between headers and stream, marks finished headers
// DONE and arms the timer for the next moment of interest. A client that only polls flags
// therefore still sees progress. Methods ending in Locked expect m to be held.
struct Device {
  uint32_t handle = 0;
  Flow flow = Flow::kRender;
  UINT index = 0;
  std::string endpoint;
  Format format;
  unsigned wrapBits = 32;

  std::mutex m;
  std::shared_ptr<Stream> stream;
  bool started = false;
  // The client's own headers, oldest first. Nothing is copied, so a header and its data must stay
  // in place until it is marked DONE.
  std::deque<WAVEHDR*> queue;
  // Output: bytes of each queued header handed to the stream; frames written
  // to the stream since the last reset; frames of header data played.
  std::deque<DWORD> handed;
  uint64_t written = 0;
  uint64_t played = 0;
  // Input: position base at the last reset; frames dropped with no header.
  uint64_t inputBase = 0;
  uint64_t dropped = 0;
  // The device's own update: a one-shot timer at the next moment a header
  // can finish (see ArmLocked); its key and due time; no more after Close.
  uint64_t timerKey = 0;
  uint64_t timerDue = plat::clock::kNever;
  uint64_t timerSerial = 0;  // of the timer armed last; an older one that fires does nothing
  bool closed = false;

  // Open accepts only 16-bit PCM, hence two bytes per channel.
  uint32_t BlockAlign() const { return format.channels * 2u; }

  void UpdateLocked() {
    if (stream && started) {
      if (flow == Flow::kRender)
        UpdateOutputLocked();
      else
        UpdateInputLocked();
    }
    // Reached for a stopped device as well, where the due time is kNever and a timer still armed
    // is cancelled.
    ArmLocked();
  }

  // When the device must next update itself for a caller that only watches
  // its headers' flags: when the head header's last frame has played, when
  // the output stream has played half of what it holds (to top it up), or
  // when the next input packet is complete. Nothing between those moments,
  // so an idle device costs no wake-ups.
  uint64_t NextDueLocked(uint64_t now) {
    if (closed || !stream || !started || format.rate == 0) return plat::clock::kNever;
    const uint64_t rate = format.rate;
    // Rounds up so the timer does not fire before the frame is over: one frame at 48000 Hz is
    // 20833.3 ns and becomes 20834.
    auto after = [&](uint64_t frames) { return now + (frames * 1000000000ull + rate - 1) / rate; };
    if (flow == Flow::kRender) {
      if (queue.empty()) return plat::clock::kNever;
      const WAVEHDR* h = queue.front();
      // All of the head header is in the stream, so only its end matters. With 4800 frames, of
      // which 1200 have played, 3600 remain, or 75 ms at 48000 Hz. At least one frame is waited
      // for, so the timer does not fire again at once.
      if (handed.front() == h->dwBufferLength)
        return after(std::max<uint64_t>(h->dwBufferLength / BlockAlign() - h->reserved, 1));
      uint32_t padding = 0;
      if (stream->Padding(&padding) != S_OK) return plat::clock::kNever;
      // The head is only partly handed over, so wake when half the stream's content has played,
      // but no sooner than after 1 ms.
      return after(std::max<uint64_t>(padding / 2, rate / 1000));
    }
    if (queue.empty()) return now + kIdleCaptureNs;
    const uint32_t period = stream->PeriodFrames();
    uint64_t frames = 0, qpc = 0;
    if (period == 0 || stream->Position(&frames, &qpc) != S_OK) return plat::clock::kNever;
    // Frames left in the current period: at position 1000 with periods of 480, 40 are already in,
    // so 440 remain.
    return after(period - frames % period);
  }

  // Arms the one-shot timer for NextDueLocked; a running Tick re-arms it.
  void ArmLocked();

  void UpdateOutputLocked() {
    uint32_t padding = 0;
    if (stream->Padding(&padding) != S_OK) return;
    // Silence the stream plays on an empty queue does not enter here, as written counts only
    // header data and the padding only queued frames. With 4800 written and 1200 still queued,
    // 3600 have played.
    const uint64_t playedNow = written - padding;
    // Headers whose last frame has been played are done.
    uint64_t advance = playedNow - played;
    played = playedNow;
    // Shares the newly played frames out over the headers in order. With headers of 1000 and 500
    // frames and an advance of 1200, the first is finished and the second has 200 frames played.
    while (advance > 0 && !queue.empty()) {
      WAVEHDR* h = queue.front();
      const uint64_t remainingFrames = (h->dwBufferLength / BlockAlign()) - h->reserved;
      const uint64_t take = std::min(advance, remainingFrames);
      // The header's reserved field holds its played frames while queued. Queue sets it to 0, and
      // the client must leave it alone.
      h->reserved += take;
      advance -= take;
      if (h->reserved == h->dwBufferLength / BlockAlign() && handed.front() == h->dwBufferLength) {
        StoreFlags(h, (LoadFlags(h) & ~WHDR_INQUEUE) | WHDR_DONE);
        queue.pop_front();
        handed.pop_front();
      }
    }
    // Top the stream up from the queued headers.
    uint32_t free = stream->BufferFrames() - padding;
    for (size_t i = 0; i < queue.size() && free > 0; ++i) {
      WAVEHDR* h = queue[i];
      // Only whole frames can be written: with 4-byte frames, a header of 4099 bytes has 4096 to
      // hand over.
      const DWORD whole = h->dwBufferLength / BlockAlign() * BlockAlign();
      if (handed[i] >= whole) continue;
      const uint32_t frames = std::min<uint32_t>(free, (whole - handed[i]) / BlockAlign());
      if (stream->Write(reinterpret_cast<const int16_t*>(h->lpData + handed[i]), frames, false) != S_OK) break;
      handed[i] += frames * BlockAlign();
      // Counts the odd bytes at the end as handed too, so the comparison with dwBufferLength
      // holds: 4096 becomes 4099 in that case.
      if (handed[i] == whole) handed[i] = h->dwBufferLength;
      written += frames;
      free -= frames;
    }
    // Headers too short for one frame finish as soon as they reach the head.
    while (!queue.empty() && queue.front()->dwBufferLength < BlockAlign()) {
      StoreFlags(queue.front(), (LoadFlags(queue.front()) & ~WHDR_INQUEUE) | WHDR_DONE);
      queue.pop_front();
      handed.pop_front();
    }
  }

  // Empties the stream of complete packets. A packet may span several headers: 1920 bytes meeting
  // a header with room for 1000 fill it, and the other 920 go to the next one.
  void UpdateInputLocked() {
    plat::audio::Packet p;
    while (stream->NextPacket(&p) == S_OK && p.frames > 0) {
      const uint8_t* src = reinterpret_cast<const uint8_t*>(p.data);
      size_t left = size_t{p.frames} * BlockAlign();
      while (left > 0) {
        if (queue.empty()) {
          // With no header to take it, the rest of the packet is lost and counted in frames; the
          // packet is still released below.
          dropped += left / BlockAlign();
          break;
        }
        WAVEHDR* h = queue.front();
        const DWORD room = h->dwBufferLength - h->dwBytesRecorded;
        const size_t n = std::min<size_t>(room, left);
        std::memcpy(h->lpData + h->dwBytesRecorded, src, n);
        // The byte count is stored before FinishHeadLocked sets DONE, so a client that sees the
        // flag reads the final count.
        StoreRecorded(h, h->dwBytesRecorded + static_cast<DWORD>(n));
        src += n;
        left -= n;
        if (h->dwBytesRecorded == h->dwBufferLength) FinishHeadLocked();
      }
      // Needed before the next NextPacket, which refuses to hand out a packet while one is held.
      stream->ReleasePacket();
    }
  }

  void FinishHeadLocked() {
    WAVEHDR* h = queue.front();
    queue.pop_front();
    StoreFlags(h, (LoadFlags(h) & ~WHDR_INQUEUE) | WHDR_DONE);
  }

  // Every queued header back DONE; the position starts again at 0.
  void ResetLocked() {
    if (stream) {
      // Stop comes first because Reset refuses a running stream.
      stream->Stop();
      stream->Reset();
    }
    // The next waveOutWrite starts an output again; an input waits for waveInStart.
    started = false;
    for (WAVEHDR* h : queue) StoreFlags(h, (LoadFlags(h) & ~WHDR_INQUEUE) | WHDR_DONE);
    queue.clear();
    handed.clear();
    written = played = 0;
    inputBase = 0;
  }

  // Output counts header frames played, so pauses with an empty queue do not advance it. Input
  // follows the stream's frame count, which also runs on while packets are dropped.
  uint64_t PositionFramesLocked() {
    if (flow == Flow::kRender) return played;
    uint64_t frames = 0, qpc = 0;
    if (stream && stream->Position(&frames, &qpc) == S_OK) return frames - inputBase;
    return 0;
  }
};

struct Failure {
  MMRESULT error = 0;
  unsigned count = 0;  // 0: every call
};

// Process-wide state: the open devices by handle id, and settings per endpoint or function name.
// Its mutex is not held together with a device's m, so the two have no lock order to respect.
struct Registry {
  std::mutex m;
  std::map<uint32_t, std::shared_ptr<Device>> devices;
  uint32_t next = kFirstHandle;
  std::map<std::string, unsigned> wrapBits;
  std::map<std::string, Failure> failures;
  std::map<std::string, DWORD> volumes;  // per endpoint, left low word
  std::map<std::string, DWORD> support;  // wave-out support flags per endpoint
};
Registry& R() {
  static Registry r;
  return r;
}

// Returns null for an unknown id and for a handle of the other direction. The shared pointer keeps
// the device alive if another thread closes it meanwhile.
std::shared_ptr<Device> Find(const void* h, Flow flow) {
  const auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
  std::lock_guard g(R().m);
  auto it = R().devices.find(id);
  if (it == R().devices.end() || it->second->flow != flow) return nullptr;
  return it->second;
}

// The failure to inject into the named call, if any.
bool Injected(const char* function, MMRESULT* error) {
  std::lock_guard g(R().m);
  auto it = R().failures.find(function);
  if (it == R().failures.end()) return false;
  *error = it->second.error;
  // A count of 2 fails two calls and is then removed; a count of 0 is not decremented and lasts
  // until the entry is erased.
  if (it->second.count > 0 && --it->second.count == 0) R().failures.erase(it);
  return true;
}

// The timer carries the handle id and not a pointer, so one that fires after Close finds no device
// and returns.
void Tick(uint32_t handle, uint64_t serial) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard g(R().m);
    auto it = R().devices.find(handle);
    if (it == R().devices.end()) return;
    d = it->second;
  }
  std::lock_guard g(d->m);
  // A newer timer has been armed since this one was, so its key and due time must not be cleared
  // here.
  if (d->timerSerial != serial) return;
  // A one-shot timer is spent once it fires. Clearing the key lets ArmLocked, called from
  // UpdateLocked, set the next one instead of keeping this one.
  d->timerKey = 0;
  d->timerDue = plat::clock::kNever;
  d->UpdateLocked();
}

void Device::ArmLocked() {
  const uint64_t due = NextDueLocked(plat::clock::NowNs());
  // Nothing to do if the same time is already armed, or if no timer is wanted and none was.
  if (due == timerDue && (timerKey != 0 || due == plat::clock::kNever)) return;
  // Within a millisecond of the armed time the armed timer stays: every touch
  // of the device computes the time anew, and re-arming wakes the timer thread.
  constexpr uint64_t kSlackNs = 1000000;
  if (timerKey != 0 && due != plat::clock::kNever && timerDue + kSlackNs >= due && due + kSlackNs >= timerDue)
    return;
  // A callback already running for the old key finds the device locked and
  // re-arms after this; it never waits here.
  if (timerKey != 0) plat::clock::CancelTimer(timerKey, false);
  timerKey = 0;
  timerDue = due;
  if (due == plat::clock::kNever) return;
  const uint32_t id = handle;
  // The new number makes a Tick of the cancelled timer that is already on its way return without
  // effect.
  const uint64_t serial = ++timerSerial;
  timerKey = plat::clock::AddTimer(due, 0, [id, serial] { Tick(id, serial); });
}

std::vector<plat::audio::EndpointInfo> Active(Flow flow) { return plat::audio::Endpoints(flow, DEVICE_STATE_ACTIVE); }

// Copies a narrow text into a wide buffer of `chars`, cut and terminated.
void CopyWide(const std::string& s, WCHAR* out, size_t chars) {
  if (chars == 0) return;
  // Leaves room for the terminator: a buffer of 32 takes at most 31 characters. Each byte becomes
  // one wide character.
  const size_t n = std::min(s.size(), chars - 1);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(s[i]);
  out[n] = 0;
}

// Turns the default endpoint's id into a position in the active list, which is what wave device
// numbers are. Gives -1 when there is no default or it is not in that list.
int DefaultIndex(Flow flow, plat::audio::Role role) {
  std::string id;
  if (plat::audio::DefaultEndpoint(flow, role, &id) != S_OK) return -1;
  const auto eps = Active(flow);
  for (size_t i = 0; i < eps.size(); ++i)
    if (eps[i].id == id) return static_cast<int>(i);
  return -1;
}

template <class Caps>
MMRESULT DevCaps(Flow flow, UINT_PTR device, Caps* caps, UINT size, bool output, std::string* endpoint = nullptr) {
  if (!caps || size < sizeof(Caps)) return MMSYSERR_INVALPARAM;
  const auto eps = Active(flow);
  std::string name;
  // Both forms of -1 are accepted, because a 32-bit WAVE_MAPPER widened to UINT_PTR differs from a
  // pointer-sized -1 on a 64-bit platform.
  if (device == WAVE_MAPPER || device == static_cast<UINT_PTR>(-1)) {
    if (eps.empty()) return MMSYSERR_BADDEVICEID;
    name = "Microsoft Sound Mapper";
    const int i = DefaultIndex(flow, plat::audio::kConsole);
    // Without a default the mapper still has capabilities, but the endpoint text stays as the
    // caller passed it.
    if (endpoint && i >= 0) *endpoint = eps[static_cast<size_t>(i)].id;
  } else if (device < eps.size()) {
    name = eps[device].name;
    if (endpoint) *endpoint = eps[device].id;
  } else {
    // A handle names its device.
    auto d = Find(reinterpret_cast<void*>(device), flow);
    if (!d || d->index >= eps.size()) return MMSYSERR_BADDEVICEID;
    name = eps[d->index].name;
    if (endpoint) *endpoint = eps[d->index].id;
  }
  std::memset(caps, 0, sizeof(Caps));
  caps->wMid = 1;
  caps->wPid = output ? 100 : 101;
  caps->vDriverVersion = 0x0600;
  CopyWide(name, caps->szPname, MAXPNAMELEN);
  caps->dwFormats = WAVE_FORMAT_48M16 | WAVE_FORMAT_48S16;
  caps->wChannels = 2;
  return MMSYSERR_NOERROR;
}

template <class H>
MMRESULT Open(Flow flow, H* out, UINT device, const WAVEFORMATEX* fmt, DWORD_PTR callback, DWORD flags) {
  (void)callback;
  if (!fmt) return MMSYSERR_INVALPARAM;
  // Only polling is offered: opens that ask for an event, window, thread or function callback are
  // refused.
  if ((flags & CALLBACK_TYPEMASK) != CALLBACK_NULL) return MMSYSERR_NOTSUPPORTED;
  const auto eps = Active(flow);
  int index;
  if (device == WAVE_MAPPER) {
    if (flags & WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE) {
      index = DefaultIndex(flow, plat::audio::kCommunications);
    } else {
      index = DefaultIndex(flow, plat::audio::kConsole);
    }
    if (index < 0) return MMSYSERR_BADDEVICEID;
  } else {
    if (device >= eps.size()) return MMSYSERR_BADDEVICEID;
    index = static_cast<int>(device);
  }
  const auto& ep = eps[static_cast<size_t>(index)];
  const Format format{fmt->nSamplesPerSec, fmt->nChannels};
  // The block alignment must agree with 16-bit samples, as later sizes are computed from the
  // channel count alone.
  const bool pcm16 = fmt->wFormatTag == WAVE_FORMAT_PCM && fmt->wBitsPerSample == 16 &&
                     fmt->nBlockAlign == fmt->nChannels * 2u && fmt->nChannels > 0;
  if (!pcm16 || !plat::audio::FormatSupported(ep.id, format)) return WAVERR_BADFORMAT;
  // A query ends after the format check and before out is looked at, so it may pass a null handle
  // pointer and opens nothing.
  if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
  if (!out) return MMSYSERR_INVALPARAM;

  auto d = std::make_shared<Device>();
  d->flow = flow;
  d->index = static_cast<UINT>(index);
  d->endpoint = ep.id;
  d->format = format;
  const HRESULT hr = plat::audio::OpenStream(
      ep.id, format, flow == Flow::kRender ? kRenderBuffer100ns : kCaptureBuffer100ns, &d->stream);
  if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT) return WAVERR_BADFORMAT;
  if (hr != S_OK) return MMSYSERR_NODRIVER;
  {
    std::lock_guard g(R().m);
    auto wb = R().wrapBits.find(ep.id);
    // Read once at open, so SetPositionWrapBits affects only handles opened after it.
    if (wb != R().wrapBits.end()) d->wrapBits = wb->second;
    d->handle = R().next++;
    // When the 32-bit counter wraps, it goes back to kFirstHandle, so the low numbers stay
    // reserved for device indexes.
    if (R().next == 0) R().next = kFirstHandle;
    R().devices[d->handle] = d;
  }
  *out = reinterpret_cast<H>(static_cast<uintptr_t>(d->handle));
  return MMSYSERR_NOERROR;
}

MMRESULT Close(const void* h, Flow flow) {
  auto d = Find(h, flow);
  if (!d) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard g(d->m);
    // Brings the queue up to date first, so headers that have finished by now do not block the
    // close.
    d->UpdateLocked();
    if (!d->queue.empty()) return WAVERR_STILLPLAYING;
  }
  {
    std::lock_guard g(R().m);
    // From here no new call or Tick can find the device; those that already hold it are dealt with
    // below.
    R().devices.erase(d->handle);
  }
  uint64_t key = 0;
  {
    std::lock_guard g(d->m);
    d->closed = true;
    // The key is taken under the lock but cancelled without it: cancelling with true waits for a
    // running Tick, which needs this same mutex to finish.
    key = d->timerKey;
    d->timerKey = 0;
  }
  // A callback in progress sees the device closed and arms nothing.
  if (key != 0) plat::clock::CancelTimer(key, true);
  std::lock_guard g(d->m);
  if (d->stream) d->stream->Stop();
  d->stream.reset();
  return MMSYSERR_NOERROR;
}

MMRESULT Prepare(const void* h, Flow flow, LPWAVEHDR hdr, UINT size) {
  auto d = Find(h, flow);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (!hdr || size < sizeof(WAVEHDR) || !hdr->lpData) return MMSYSERR_INVALPARAM;
  // Sets the flags to PREPARED alone, clearing whatever the client left there.
  StoreFlags(hdr, WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT Unprepare(const void* h, Flow flow, LPWAVEHDR hdr, UINT size) {
  auto d = Find(h, flow);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (!hdr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  std::lock_guard g(d->m);
  // Without this update, a header whose last frame has just played would still be reported as in
  // use.
  d->UpdateLocked();
  if (LoadFlags(hdr) & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  StoreFlags(hdr, LoadFlags(hdr) & ~WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT Queue(const void* h, Flow flow, LPWAVEHDR hdr, UINT size) {
  auto d = Find(h, flow);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (!hdr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  const DWORD f = LoadFlags(hdr);
  if (!(f & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (f & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  std::lock_guard g(d->m);
  // DONE is cleared before the update below, which may finish the header again within this same
  // call.
  StoreFlags(hdr, (f & ~WHDR_DONE) | WHDR_INQUEUE);
  hdr->reserved = 0;
  d->queue.push_back(hdr);
  if (flow == Flow::kRender) {
    // Pushed together with queue, since output code reads both by the same index.
    d->handed.push_back(0);
    // The first write starts an output by itself; an input only queues the header until
    // waveInStart.
    if (!d->started) {
      d->started = d->stream->Start() == S_OK;
    }
  } else {
    StoreRecorded(hdr, 0);
  }
  d->UpdateLocked();
  return MMSYSERR_NOERROR;
}

MMRESULT Position(const void* h, Flow flow, LPMMTIME t, UINT size) {
  auto d = Find(h, flow);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (!t || size < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
  std::lock_guard g(d->m);
  d->UpdateLocked();
  const uint64_t frames = d->PositionFramesLocked();
  // Imitates a position counter narrower than 32 bits: with 8 bits the mask is 255 and frame 300
  // reads as 44. For TIME_BYTES the mask applies after the conversion to bytes.
  const uint64_t mask = d->wrapBits >= 32 ? 0xFFFFFFFFull : ((uint64_t{1} << d->wrapBits) - 1);
  if (t->wType == TIME_BYTES) {
    t->u.cb = static_cast<DWORD>((frames * d->BlockAlign()) & mask);
  } else {
    // Any other requested unit is answered in samples, and wType tells the caller so.
    t->wType = TIME_SAMPLES;
    t->u.sample = static_cast<DWORD>(frames & mask);
  }
  return MMSYSERR_NOERROR;
}

// The device a message is addressed to: an index, WAVE_MAPPER or a handle.
int MessageTarget(const void* h, Flow flow, size_t count) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  // Indexes are tried before handles; the two cannot clash, since handle ids start at
  // kFirstHandle.
  if (v < count) return static_cast<int>(v);
  if (auto d = Find(h, flow)) return static_cast<int>(d->index);
  return -1;
}

MMRESULT Message(const void* h, Flow flow, UINT msg, DWORD_PTR p1, DWORD_PTR p2, const char* function) {
  const auto eps = Active(flow);
  if (msg == DRVM_MAPPER_PREFERRED_GET) {
    if (!p1 || !p2) return MMSYSERR_INVALPARAM;
    const int i = DefaultIndex(flow, plat::audio::kConsole);
    *reinterpret_cast<DWORD*>(p1) = i < 0 ? static_cast<DWORD>(-1) : static_cast<DWORD>(i);
    *reinterpret_cast<DWORD*>(p2) = 0;
    return MMSYSERR_NOERROR;
  }
  const bool fid = msg == DRV_QUERYFUNCTIONINSTANCEID || msg == DRV_QUERYFUNCTIONINSTANCEIDSIZE;
  const bool iface = msg == DRV_QUERYDEVICEINTERFACE || msg == DRV_QUERYDEVICEINTERFACESIZE;
  if (!fid && !iface) return MMSYSERR_NOTSUPPORTED;
  const int i = MessageTarget(h, flow, eps.size());
  if (i < 0 || static_cast<size_t>(i) >= eps.size()) return MMSYSERR_BADDEVICEID;
  MMRESULT error;
  // Checked after the target is known, so a call with a bad device does not use up an injected
  // failure. Interface queries are not affected.
  if (fid && Injected(function, &error)) return error;
  const std::string text = fid ? eps[static_cast<size_t>(i)].id : "\\\\?\\SWD#MMDEVAPI#" + eps[static_cast<size_t>(i)].id;
  // The size is in bytes and includes the terminator: an id of 55 characters needs 112 bytes with
  // a 2-byte WCHAR.
  const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  if (msg == DRV_QUERYFUNCTIONINSTANCEIDSIZE || msg == DRV_QUERYDEVICEINTERFACESIZE) {
    if (!p1) return MMSYSERR_INVALPARAM;
    *reinterpret_cast<ULONG*>(p1) = static_cast<ULONG>(bytes);
    return MMSYSERR_NOERROR;
  }
  if (!p1) return MMSYSERR_INVALPARAM;
  // A buffer that is too small is refused and not filled with a cut text, so callers should ask
  // for the size first.
  if (p2 < bytes) return MMSYSERR_INVALPARAM;
  CopyWide(text, reinterpret_cast<WCHAR*>(p1), p2 / sizeof(WCHAR));
  return MMSYSERR_NOERROR;
}

const char* ErrorText(MMRESULT e) {
  switch (e) {
    case MMSYSERR_NOERROR: return "The command was successful.";
    case MMSYSERR_ERROR: return "Undefined external error.";
    case MMSYSERR_BADDEVICEID: return "A device ID has been used that is out of range for your system.";
    case MMSYSERR_ALLOCATED: return "The specified device is already in use.  Wait until it is free, and then try again.";
    case MMSYSERR_INVALHANDLE: return "The specified device handle is invalid.";
    case MMSYSERR_NODRIVER: return "There is no driver installed on your system.";
    case MMSYSERR_NOMEM: return "There is not enough memory available for this task.";
    case MMSYSERR_NOTSUPPORTED: return "This function is not supported.";
    case MMSYSERR_BADERRNUM: return "An error number was specified that is not defined in the system.";
    case MMSYSERR_INVALFLAG: return "An invalid flag was passed to a system function.";
    case MMSYSERR_INVALPARAM: return "An invalid parameter was passed to a system function.";
    case WAVERR_BADFORMAT: return "The specified format is not supported or cannot be translated.";
    case WAVERR_STILLPLAYING: return "Cannot perform this operation while media data is still playing.";
    case WAVERR_UNPREPARED: return "The wave header was not prepared.";
    default: return nullptr;
  }
}

MMRESULT ErrorTextW(MMRESULT error, LPWSTR text, UINT chars) {
  if (!text || chars == 0) return MMSYSERR_INVALPARAM;
  const char* s = ErrorText(error);
  if (!s) {
    // An unknown code leaves an empty, terminated text along with the error, so the buffer is
    // readable either way.
    text[0] = 0;
    return MMSYSERR_BADERRNUM;
  }
  CopyWide(s, text, chars);
  return MMSYSERR_NOERROR;
}

MMRESULT GetId(const void* h, Flow flow, UINT* device) {
  auto d = Find(h, flow);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (!device) return MMSYSERR_INVALPARAM;
  *device = d->index;
  return MMSYSERR_NOERROR;
}

}  // namespace

UINT waveOutGetNumDevs() { return static_cast<UINT>(Active(Flow::kRender).size()); }
MMRESULT waveOutGetDevCapsW(UINT_PTR device, WAVEOUTCAPSW* caps, UINT size) {
  std::string endpoint;
  const MMRESULT r = DevCaps(Flow::kRender, device, caps, size, true, &endpoint);
  if (r == MMSYSERR_NOERROR) {
    std::lock_guard g(R().m);
    auto it = R().support.find(endpoint);
    // WAVEOUTCAPSW has this field and the input structure does not, so it is set here and not in
    // DevCaps. Without an override, volume control for both channels is reported.
    caps->dwSupport = it == R().support.end() ? (WAVECAPS_VOLUME | WAVECAPS_LRVOLUME) : it->second;
  }
  return r;
}
MMRESULT waveOutOpen(LPHWAVEOUT out, UINT device, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD_PTR,
                     DWORD flags) {
  return Open(Flow::kRender, out, device, format, callback, flags);
}
MMRESULT waveOutClose(HWAVEOUT h) { return Close(h, Flow::kRender); }
MMRESULT waveOutPrepareHeader(HWAVEOUT h, LPWAVEHDR hdr, UINT size) { return Prepare(h, Flow::kRender, hdr, size); }
MMRESULT waveOutUnprepareHeader(HWAVEOUT h, LPWAVEHDR hdr, UINT size) {
  return Unprepare(h, Flow::kRender, hdr, size);
}
MMRESULT waveOutWrite(HWAVEOUT h, LPWAVEHDR hdr, UINT size) {
  MMRESULT error;
  // The handle is checked first, so only a call on an open output uses up an injected failure.
  if (Find(h, Flow::kRender) && Injected("waveOutWrite", &error)) return error;
  return Queue(h, Flow::kRender, hdr, size);
}
MMRESULT waveOutReset(HWAVEOUT h) {
  auto d = Find(h, Flow::kRender);
  if (!d) return MMSYSERR_INVALHANDLE;
  std::lock_guard g(d->m);
  d->ResetLocked();
  // The device is stopped now, so this cancels the timer that was waiting for the headers.
  d->ArmLocked();
  return MMSYSERR_NOERROR;
}
MMRESULT waveOutGetPosition(HWAVEOUT h, LPMMTIME time, UINT size) { return Position(h, Flow::kRender, time, size); }
// The endpoint of an open handle or of a device index (as Windows accepts
// both for the volume calls); empty when neither.
std::string VolumeEndpoint(HWAVEOUT h) {
  // A handle is tried first, then the value as a device index.
  if (auto d = Find(h, Flow::kRender)) return d->endpoint;
  const auto eps = Active(Flow::kRender);
  const auto v = reinterpret_cast<uintptr_t>(h);
  return v < eps.size() ? eps[v].id : std::string();
}
MMRESULT waveOutSetVolume(HWAVEOUT h, DWORD volume) {
  const std::string endpoint = VolumeEndpoint(h);
  if (endpoint.empty()) return MMSYSERR_INVALHANDLE;
  std::lock_guard g(R().m);
  // Kept per endpoint, so handles on the same device share it. The value is only stored for
  // waveOutGetVolume; it does not change the endpoint's gain.
  R().volumes[endpoint] = volume;
  return MMSYSERR_NOERROR;
}
MMRESULT waveOutGetVolume(HWAVEOUT h, DWORD* volume) {
  const std::string endpoint = VolumeEndpoint(h);
  if (endpoint.empty()) return MMSYSERR_INVALHANDLE;
  if (!volume) return MMSYSERR_INVALPARAM;
  std::lock_guard g(R().m);
  // An endpoint whose volume was never set reads as full on both channels.
  auto it = R().volumes.find(endpoint);
  *volume = it == R().volumes.end() ? 0xFFFFFFFFu : it->second;
  return MMSYSERR_NOERROR;
}
MMRESULT waveOutGetID(HWAVEOUT h, UINT* device) { return GetId(h, Flow::kRender, device); }
MMRESULT waveOutMessage(HWAVEOUT h, UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
  return Message(h, Flow::kRender, msg, p1, p2, "waveOutMessage");
}
MMRESULT waveOutGetErrorTextW(MMRESULT error, LPWSTR text, UINT chars) { return ErrorTextW(error, text, chars); }

UINT waveInGetNumDevs() { return static_cast<UINT>(Active(Flow::kCapture).size()); }
MMRESULT waveInGetDevCapsW(UINT_PTR device, WAVEINCAPSW* caps, UINT size) {
  return DevCaps(Flow::kCapture, device, caps, size, false);
}
MMRESULT waveInOpen(LPHWAVEIN in, UINT device, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD_PTR,
                    DWORD flags) {
  return Open(Flow::kCapture, in, device, format, callback, flags);
}
MMRESULT waveInClose(HWAVEIN h) { return Close(h, Flow::kCapture); }
MMRESULT waveInPrepareHeader(HWAVEIN h, LPWAVEHDR hdr, UINT size) { return Prepare(h, Flow::kCapture, hdr, size); }
MMRESULT waveInUnprepareHeader(HWAVEIN h, LPWAVEHDR hdr, UINT size) {
  return Unprepare(h, Flow::kCapture, hdr, size);
}
MMRESULT waveInAddBuffer(HWAVEIN h, LPWAVEHDR hdr, UINT size) {
  MMRESULT error;
  if (Find(h, Flow::kCapture) && Injected("waveInAddBuffer", &error)) return error;
  return Queue(h, Flow::kCapture, hdr, size);
}
MMRESULT waveInStart(HWAVEIN h) {
  auto d = Find(h, Flow::kCapture);
  if (!d) return MMSYSERR_INVALHANDLE;
  std::lock_guard g(d->m);
  // Starting a running input succeeds without effect. Headers queued earlier begin to fill from
  // here.
  if (!d->started) {
    if (d->stream->Start() != S_OK) return MMSYSERR_ERROR;
    d->started = true;
  }
  d->ArmLocked();
  return MMSYSERR_NOERROR;
}
MMRESULT waveInStop(HWAVEIN h) {
  auto d = Find(h, Flow::kCapture);
  if (!d) return MMSYSERR_INVALHANDLE;
  std::lock_guard g(d->m);
  // Moves packets already complete into the headers while started is still true; afterwards
  // UpdateLocked would no longer read the stream.
  d->UpdateLocked();
  if (d->started) {
    d->stream->Stop();
    d->started = false;
  }
  // A partly filled head header is handed back.
  if (!d->queue.empty() && d->queue.front()->dwBytesRecorded > 0) d->FinishHeadLocked();
  d->ArmLocked();
  return MMSYSERR_NOERROR;
}
MMRESULT waveInReset(HWAVEIN h) {
  auto d = Find(h, Flow::kCapture);
  if (!d) return MMSYSERR_INVALHANDLE;
  std::lock_guard g(d->m);
  // Stores what was recorded so far in the headers before ResetLocked hands them back and the
  // stream discards the rest.
  d->UpdateLocked();
  d->ResetLocked();
  d->ArmLocked();
  return MMSYSERR_NOERROR;
}
MMRESULT waveInGetPosition(HWAVEIN h, LPMMTIME time, UINT size) { return Position(h, Flow::kCapture, time, size); }
MMRESULT waveInGetID(HWAVEIN h, UINT* device) { return GetId(h, Flow::kCapture, device); }
MMRESULT waveInMessage(HWAVEIN h, UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
  return Message(h, Flow::kCapture, msg, p1, p2, "waveInMessage");
}
MMRESULT waveInGetErrorTextW(MMRESULT error, LPWSTR text, UINT chars) { return ErrorTextW(error, text, chars); }

namespace plat::testing {

void SetPositionWrapBits(const std::string& endpointId, unsigned bits) {
  std::lock_guard g(R().m);
  // Clamped to 1 through 32, so the shift in Position stays in range and the mask is never 0.
  R().wrapBits[endpointId] = std::clamp(bits, 1u, 32u);
}

ScopedWaveFailure::ScopedWaveFailure(const std::string& function, MMRESULT error, unsigned count)
    : function_(function) {
  std::lock_guard g(R().m);
  // Keyed by the function's name, so a second failure for the same name replaces the first. The
  // name must match the text passed to Injected, such as "waveOutWrite".
  R().failures[function] = Failure{error, count};
}
ScopedWaveFailure::~ScopedWaveFailure() {
  std::lock_guard g(R().m);
  R().failures.erase(function_);
}

ScopedWaveOutSupport::ScopedWaveOutSupport(const std::string& endpointId, DWORD support) : endpoint_(endpointId) {
  std::lock_guard g(R().m);
  R().support[endpointId] = support;
}
ScopedWaveOutSupport::~ScopedWaveOutSupport() {
  std::lock_guard g(R().m);
  // Removing the entry brings back the default support flags of waveOutGetDevCapsW.
  R().support.erase(endpoint_);
}

uint64_t WaveInDropped(HWAVEIN h) {
  auto d = Find(h, Flow::kCapture);
  if (!d) return 0;
  std::lock_guard g(d->m);
  // Reads the waiting packets first, so frames that found no header by now are included.
  d->UpdateLocked();
  return d->dropped;
}

}  // namespace plat::testing
