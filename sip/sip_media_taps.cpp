// The audio taps of a call, run by the engine on its audio threads for every
// 10 ms block: mute by focus, conference, hold and the document's switches;
// the local conference mix; a sound played into the call; the recorder feed;
// the output gain; the level meter rings. The per-block path uses stack
// buffers only and takes no lock shared by all calls: the document's view is
// read through an atomic pointer, each ring has its own lock and the
// recorder lock is only tried.
#include <plat/user.h>

#include <algorithm>
#include <cstring>

#include "ui/container_record.h"
#include "sip/sip_events.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_session.h"
#include "sip/sip_transaction.h"
#include "sip/voice_engine_host.h"
#include "sound/audio_stream.h"
#include "sound/meter.h"

namespace {

// Blocks of up to 10 ms at 48 kHz, stereo.
constexpr int32_t kMaxSamples = 480;
constexpr int32_t kMaxChannels = 2;
// A played sound's 10 ms at up to 96 kHz.
constexpr int32_t kMaxSoundSamples = 960;
// The monitor ring holds two blocks at 48 kHz.
constexpr LONG kMonitorBytes = 2 * kMaxSamples * 2;

int16_t Saturate(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// The block as mono: stereo pairs are averaged.
void ToMono(const int16_t* in, int32_t n, bool stereo, int16_t* out) {
  if (!stereo) {
    std::memcpy(out, in, static_cast<size_t>(n) * 2);
    return;
  }
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) / 2);
}

// Converts inCount samples at rate `from` into out (room for outCount) at
// rate `to` with the stream's own resampler, whose filters carry over from
// block to block. A pair of rates the resampler has no mode for, or a block
// length its mode refuses, gives silence.
void Resample(vox::Resampler& resampler, const int16_t* in, int32_t inCount, int32_t from, int16_t* out,
              int32_t outCount, int32_t to) {
  int produced = 0;
  if (resampler.ResetIfNeeded(from, to, vox::Resampler::kMono) != 0 ||
      resampler.Push(in, inCount, out, outCount, produced) != 0)
    produced = 0;
  if (produced < outCount) std::memset(out + produced, 0, static_cast<size_t>(outCount - produced) * 2);
}

// Samples at rate `to` that last as long as n samples at rate `from`.
int32_t SameDuration(int32_t n, int32_t from, int32_t to, int32_t cap) {
  if (from <= 0 || to <= 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(n) * to / from, cap));
}

// Adds a mono signal into the block (both channels of a stereo block).
void AddInto(int16_t* block, const int16_t* mono, int32_t n, bool stereo) {
  if (stereo) {
    for (int32_t i = 0; i < n; ++i) {
      block[2 * i] = Saturate(block[2 * i] + mono[i]);
      block[2 * i + 1] = Saturate(block[2 * i + 1] + mono[i]);
    }
  } else {
    PCMMixSaturate(static_cast<DWORD>(n), mono, block);
  }
}

bool Held(const SIPTransaction* t) {
  return t->localHold || t->remoteHold || SIPIsHeldAboveTransaction(const_cast<SIPTransaction*>(t));
}

bool MemberOfConference(const SIPHandle& m, const SIPTransaction* self) {
  return m && SIPIsTransactionLive(m) && m->call.conference && m->serial != self->serial;
}

// The focused call is outside the conference: its members are silent.
bool FocusOutsideConference(const SIPMediaView* view) {
  return view && view->focused && SIPIsTransactionLive(view->focused) && !view->focused->call.conference;
}

// Registered before any audio thread runs, so the taps never register it.
// The document's switches, kept on its record.
SIPMediaSwitches SwitchesOf(const QORBASECONTAINER* record) {
  SIPMediaSwitches on;
  if (record) {
    on.microphoneOn = record->microphoneOn.load() != 0;
    on.speakerOn = record->speakerOn.load() != 0;
  }
  return on;
}
QORBASECONTAINER* RecordOf(const std::shared_ptr<SIPScriptTarget>& target) {
  return target ? target->VoiceEngineRecord() : nullptr;
}

// What one block needs of the call's document, read with one load of it.
struct TapDocumentState {
  std::shared_ptr<const SIPMediaView> view;
  SIPMediaSwitches on;
  // The gain of the container's own host (see QORBASECONTAINER::ownOutputGain).
  float ownGain = kQORSharedHostGain;
};

TapDocumentState ReadTapDocument(const SIPCallFields* call) {
  TapDocumentState state;
  const std::shared_ptr<SIPMediaDocument> document = call->taps.document.load();
  if (!document) return state;
  state.view = document->view.load();
  const std::shared_ptr<SIPScriptTarget> target = document->Target();
  const QORBASECONTAINER* record = RecordOf(target);
  state.on = SwitchesOf(record);
  if (record) state.ownGain = record->ownOutputGain.load();
  return state;
}

[[maybe_unused]] const UINT g_finalizeMessage = SIPPlaySoundFinalizeMessage();

// The end notice was made when the sound was bound, so the capture thread
// only posts it; the job itself is let go with the next binding.
void PostSoundEnd(SIPInputConnector& k) {
  QORHSMARSHAL* block = k.endNotice;
  k.endNotice = nullptr;
  HWND window = k.window.load();
  if (!window || !PostMessageA(window, SIPPlaySoundFinalizeMessage(), 0, reinterpret_cast<LPARAM>(block))) {
    if (block) FreeMarshalBlock(block);
  }
}

// Conference feed: this call's received audio goes into a ring held by every
// other member, which that member's capture tap mixes into what it sends.
void FeedConference(const SIPMediaView& view, const SIPTransaction* self, const int16_t* mono, int32_t n,
                    int32_t rate) {
  for (int i = 0; i < view.conferenceCount; ++i) {
    const SIPHandle& m = view.conference[i];
    if (!MemberOfConference(m, self)) continue;
    SIPAudioRing* ring = nullptr;
    {
      std::lock_guard<std::mutex> g(m->call.taps.tapsLock);
      for (SIPTapFields::Tap& tap : m->call.taps.taps)
        if (tap.source == self && tap.ring) ring = tap.ring.get();
      if (!ring) {
        // Ten blocks of this call's received audio (made once per member).
        m->call.taps.taps.push_back(
            {self, self->serial, rate, std::make_unique<SIPAudioRing>(static_cast<size_t>(rate) / 50 * 10)});
        ring = m->call.taps.taps.back().ring.get();
      }
    }
    ring->Write(mono, static_cast<size_t>(n) * 2);
  }
}

void Playout(SIPCallFields* call, int16_t* audio, int32_t n, int32_t rate, bool stereo) {
  const SIPTransaction* self = call->owner;
  const TapDocumentState document = ReadTapDocument(call);
  const std::shared_ptr<const SIPMediaView>& view = document.view;
  const size_t total = static_cast<size_t>(n) * (stereo ? 2 : 1);
  int16_t mono[kMaxSamples];
  if (self && view && call->conference && view->conferenceCount > 0) {
    ToMono(audio, n, stereo, mono);
    FeedConference(*view, self, mono, n, rate);
  }
  // The played sound, so the local user hears what the call sends.
  SIPInputConnector& k = call->taps.connector;
  if (k.active.load()) {
    QORCBufferLock(k.monitor);
    if (k.active.load()) {
      int16_t sound[kMaxSamples];
      if (QORCBufferRead(k.monitor, sound, n * 2)) AddInto(audio, sound, n, stereo);
    }
    QORCBufferUnlock(k.monitor);
  }
  bool silence = false;
  if (view) {
    if (!document.on.speakerOn) silence = true;
    else if (call->conference) silence = FocusOutsideConference(view.get());
    else silence = !call->focus;
  } else {
    silence = !call->focus;
  }
  // A gain change reaches the channel once (a channel made for the call
  // anew has had none): the block in which it is applied ends there, played
  // as it came, neither silenced nor recorded nor metered. The gain is that
  // of the container's host: its own once it opened one (none once it
  // closed it), else the process-wide one the call runs on.
  SIPVoiceHost* host = call->voice.Host();
  if (host && document.ownGain != kQORNoHostGain) {
    const float gain = document.ownGain == kQORSharedHostGain ? host->OutputGain() : document.ownGain;
    const int32_t channel = call->voice.Channel();
    if (channel != call->taps.appliedGainChannel) {
      call->taps.appliedGainChannel = channel;
      call->taps.appliedGain = 0.0f;
    }
    if (gain != call->taps.appliedGain) {
      call->taps.appliedGain = gain;
      if (channel != -1) host->SetChannelOutputVolumeScaling(channel, gain);
      return;
    }
  }
  if (silence || call->taps.disableOutput.load()) std::memset(audio, 0, total * 2);
  SIPRecording& r = call->taps.recorder;
  if (r.lock && NamedLockTryEnter(r.lock)) {
    std::unique_ptr<SIPAudioRing>& ring = call->taps.recorderPlayoutRing;
    // Ten blocks of received audio; a new rate starts a new ring.
    if (!ring || call->taps.recorderPlayoutRate != rate) {
      ring = std::make_unique<SIPAudioRing>(static_cast<size_t>(std::max(rate, 100)) / 50 * 10);
      call->taps.recorderPlayoutRate = rate;
    }
    ToMono(audio, n, stereo, mono);
    ring->Write(mono, static_cast<size_t>(n) * 2);
    NamedLockLeave(r.lock);
  }
  call->taps.outputMeter.Write(audio, total * 2);
}

// Mixes the next block of the played sound into mix; at its end, tells the
// sound's window once.
void MixSound(SIPInputConnector& k, int16_t* mix, int32_t n, int32_t rate, bool stereo) {
  if (!k.active.load()) return;
  QORCBufferLock(k.ring);
  if (k.active.load()) {
    const int32_t inCount = SameDuration(n, rate, k.rate.load(), kMaxSoundSamples);
    int16_t in[kMaxSoundSamples];
    if (inCount > 0 && QORCBufferRead(k.ring, in, inCount * 2)) {
      int16_t out[kMaxSamples];
      Resample(k.resampler, in, inCount, k.rate.load(), out, n, rate);
      QORCBufferWrite(k.monitor, out, n * 2);
      AddInto(mix, out, n, stereo);
    } else {
      k.active.store(0);
      PostSoundEnd(k);
    }
  }
  QORCBufferUnlock(k.ring);
}

// Both directions into the recording: the sent block plus as long a stretch
// of the received audio, at the received audio's rate.
void FeedRecorder(SIPCallFields* call, const int16_t* audio, int32_t n, int32_t rate, bool stereo) {
  SIPRecording& r = call->taps.recorder;
  // Without a recording the lock, which the playout tap takes every block,
  // is not tried.
  if (!r.lock || !__atomic_load_n(&r.active, __ATOMIC_ACQUIRE) || !NamedLockTryEnter(r.lock)) return;
  const int32_t playRate = call->taps.recorderPlayoutRate;
  SIPAudioRing* ring = call->taps.recorderPlayoutRing.get();
  if (r.active && ring && playRate > 0) {
    const int32_t count = SameDuration(n, rate, playRate, kMaxSamples);
    int16_t played[kMaxSamples];
    if (count > 0 && ring->Read(played, static_cast<size_t>(count) * 2)) {
      int16_t sent[kMaxSamples], mix[kMaxSamples];
      ToMono(audio, n, stereo, sent);
      Resample(call->taps.recorderResampler, sent, n, rate, mix, count, playRate);
      PCMMixSaturate(static_cast<DWORD>(count), played, mix);
      SIPRecordWriteBlock(&r, mix, static_cast<DWORD>(count) * 2, playRate);
    }
  }
  NamedLockLeave(r.lock);
}

void Capture(SIPCallFields* call, int16_t* audio, int32_t n, int32_t rate, bool stereo) {
  const SIPTransaction* self = call->owner;
  const TapDocumentState document = ReadTapDocument(call);
  const std::shared_ptr<const SIPMediaView>& view = document.view;
  const size_t total = static_cast<size_t>(n) * (stereo ? 2 : 1);
  bool useMicrophone = document.on.microphoneOn;
  if (call->conference)
    useMicrophone = useMicrophone && !FocusOutsideConference(view.get());
  else
    useMicrophone = useMicrophone && call->focus;
  if (self && Held(self)) useMicrophone = false;
  if (call->taps.disableInput.load()) useMicrophone = false;
  int16_t mix[kMaxSamples * kMaxChannels];
  if (useMicrophone)
    std::memcpy(mix, audio, total * 2);
  else
    std::memset(mix, 0, total * 2);
  {
    std::lock_guard<std::mutex> g(call->taps.tapsLock);
    for (SIPTapFields::Tap& tap : call->taps.taps) {
      if (!tap.ring) continue;
      int16_t in[kMaxSamples] = {}, out[kMaxSamples];
      const int32_t inCount = SameDuration(n, rate, tap.rate, kMaxSamples);
      tap.ring->Read(in, static_cast<size_t>(inCount) * 2);  // a short ring reads as silence
      Resample(*tap.resampler, in, inCount, tap.rate, out, n, rate);
      AddInto(mix, out, n, stereo);
    }
  }
  MixSound(call->taps.connector, mix, n, rate, stereo);
  std::memcpy(audio, mix, total * 2);
  FeedRecorder(call, audio, n, rate, stereo);
  call->taps.inputMeter.Write(audio, total * 2);
}

}  // namespace

void SIPAudioRing::Write(const void* bytes, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  const size_t size = data_.size();
  if (size == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (n >= size) {
    p += n - size;
    n = size;
  }
  const size_t end = (start_ + held_) % size;
  const size_t first = std::min(n, size - end);
  std::memcpy(data_.data() + end, p, first);
  std::memcpy(data_.data(), p + first, n - first);
  held_ += n;
  if (held_ > size) {
    start_ = (start_ + held_ - size) % size;
    held_ = size;
  }
}

bool SIPAudioRing::Read(void* out, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  if (n > held_) return false;
  if (n == 0) return true;
  uint8_t* p = static_cast<uint8_t*>(out);
  const size_t size = data_.size();
  const size_t first = std::min(n, size - start_);
  std::memcpy(p, data_.data() + start_, first);
  std::memcpy(p + first, data_.data(), n - first);
  start_ = (start_ + n) % size;
  held_ -= n;
  return true;
}

void SIPAudioRing::Resize(size_t size) {
  std::lock_guard<std::mutex> g(lock_);
  data_.assign(size, 0);
  start_ = 0;
  held_ = 0;
}

size_t SIPAudioRing::Held() {
  std::lock_guard<std::mutex> g(lock_);
  return held_;
}

SIPInputConnector::SIPInputConnector() : ring(QORCBufferNew(0)), monitor(QORCBufferNew(kMonitorBytes)) {}
SIPInputConnector::~SIPInputConnector() {
  if (endNotice) FreeMarshalBlock(endNotice);
  QORCBufferDelete(ring);
  QORCBufferDelete(monitor);
}

SIPTapFields::SIPTapFields() { SIPRecordingInit(&recorder); }
SIPTapFields::~SIPTapFields() { SIPRecordingFree(&recorder); }

UINT SIPPlaySoundFinalizeMessage() {
  static const UINT message = RegisterWindowMessageA("CMSG_QORPSFINALIZE");
  return message;
}

std::shared_ptr<const SIPMediaView> SIPGetMediaView(const SIPCallFields* call) {
  if (!call) return nullptr;
  const std::shared_ptr<SIPMediaDocument> document = call->taps.document.load();
  return document ? document->view.load() : nullptr;
}

SIPMediaSwitches SIPGetMediaSwitches(const SIPCallFields* call) {
  const std::shared_ptr<SIPMediaDocument> document = call ? call->taps.document.load() : nullptr;
  return document ? SwitchesOf(RecordOf(document->Target())) : SIPMediaSwitches{};
}

void SIPFeedAudioTaps(SIPCallFields* call, int32_t side, int16_t* audio, int32_t samplesPerChannel,
                      int32_t samplingFreqHz, bool stereo) {
  if (!call || !audio || samplesPerChannel <= 0 || samplingFreqHz <= 0) return;
  // Longer blocks than 10 ms at 48 kHz are left as they are.
  if (samplesPerChannel > kMaxSamples) return;
  if (side == 0)
    Playout(call, audio, samplesPerChannel, samplingFreqHz, stereo);
  else
    Capture(call, audio, samplesPerChannel, samplingFreqHz, stereo);
}

int32_t SIPGetOutputSpeechLevel(SIPCallFields* call) {
  SIPVoiceHost* host = call ? call->voice.Host() : nullptr;
  if (!host || !host->HasVolume()) return -1;
  const int32_t channel = call->voice.Channel();
  if (channel == -1 || !SIPGetMediaSwitches(call).speakerOn) return 0;
  uint32_t level = 0;
  return host->GetSpeechOutputLevel(channel, level) == 0 ? static_cast<int32_t>(level) : 0;
}

int32_t SIPGetInputSpeechLevel(SIPCallFields* call) {
  SIPVoiceHost* host = call ? call->voice.Host() : nullptr;
  if (!host || !host->HasVolume()) return -1;
  if (!SIPGetMediaSwitches(call).microphoneOn) return 0;
  uint32_t level = 0;
  return host->GetSpeechInputLevel(level) == 0 ? static_cast<int32_t>(level) : 0;
}

namespace {
// The default device of one kind of the account's container (-1 without one).
int32_t ContainerDevice(SIPCallFields* call, bool capture) {
  SIPAccountSettings* settings = call->owner ? SIPGetRootSettings(call->owner) : nullptr;
  const std::shared_ptr<SIPScriptTarget> target = settings ? settings->container : nullptr;
  return target ? target->DefaultAudioDevice(capture) : -1;
}

int32_t SelectDevice(int32_t index, SIPCallFields* call, bool capture) {
  auto* host = call ? dynamic_cast<VoiceEngineHost*>(call->voice.Host()) : nullptr;
  if (!host) return -1;
  if (index == -1) index = ContainerDevice(call, capture);
  return capture ? VoiceEngineHost::SetRecordingDevice(host, index) : VoiceEngineHost::SetPlayoutDevice(host, index);
}
}  // namespace

int32_t SIPScriptTarget::DefaultAudioDevice(bool capture) {
  QORBASECONTAINER* container = ContainerRecord();
  if (!container) return -1;
  return capture ? container->recordingDevice.load() : container->playoutDevice.load();
}

int32_t SIPSelectPlayoutDevice(int32_t index, SIPCallFields* call) { return SelectDevice(index, call, false); }
int32_t SIPSelectRecordingDevice(int32_t index, SIPCallFields* call) { return SelectDevice(index, call, true); }

void SIPBindInputConnector(SIPCallFields* call, const void* samples, LONG length, int32_t rate, HWND window,
                           const SharedHandle<PlaySoundData>& job) {
  if (!call) return;
  SIPInputConnector& k = call->taps.connector;
  QORCBufferLock(k.ring);
  const LONG bytes = samples && length > 0 ? length : 0;
  QORCBufferResize(k.ring, bytes);
  QORCBufferWrite(k.ring, samples, bytes);
  k.rate.store(rate);
  k.window.store(window);
  k.job = job;
  if (k.endNotice) FreeMarshalBlock(k.endNotice);
  k.endNotice = job.HasObject() ? k.job.Marshal(TRUE) : nullptr;
  QORCBufferResize(k.monitor, kMonitorBytes);
  k.monitorRate.store(rate);
  k.active.store(1);
  QORCBufferUnlock(k.ring);
}

void SIPSetInputConnectorActive(SIPCallFields* call, bool on) {
  if (!call) return;
  SIPInputConnector& k = call->taps.connector;
  QORCBufferLock(k.ring);
  // A sound that has ended (its job already told) is not resumed.
  k.active.store(on && k.endNotice ? 1 : 0);
  QORCBufferUnlock(k.ring);
}

bool SIPStopInputConnector(SIPCallFields* call, const PlaySoundData* job) {
  if (!call || !job) return false;
  SIPInputConnector& k = call->taps.connector;
  QORCBufferLock(k.ring);
  const bool bound = k.job.get() == job;
  if (bound) {
    k.active.store(0);
    QORCBufferReset(k.ring);
    QORCBufferReset(k.monitor);
    // A stopped sound tells no end, and a resume finds nothing to send.
    if (k.endNotice) FreeMarshalBlock(k.endNotice);
    k.endNotice = nullptr;
  }
  QORCBufferUnlock(k.ring);
  return bound;
}

namespace {
bool PlayTargetIsCall(const VARIANT* target) { return SIPTransactionFromScriptArg(target).HasObject(); }

bool StopPlayJob(const VARIANT* target, const PlaySoundData* job) {
  SIPHandle h = SIPTransactionFromScriptArg(target);
  return h.HasObject() && SIPStopInputConnector(&h->call, job);
}

bool BindPlayJob(const VARIANT* target, const void* samples, LONG length, int32_t rate, HWND window,
                 const SharedHandle<PlaySoundData>& job) {
  SIPHandle h = SIPTransactionFromScriptArg(target);
  if (!h.HasObject()) return false;
  SIPBindInputConnector(&h->call, samples, length, rate, window, job);
  return true;
}

SIPAudioRing* MeterRing(SIPHandle& h, int side) {
  return side == 0 ? &h->call.taps.inputMeter : &h->call.taps.outputMeter;
}

bool ResizeMeterRing(const VARIANT* source, int side, LONG bytes) {
  SIPHandle h = SIPTransactionFromScriptArg(source);
  if (!h.HasObject()) return false;
  MeterRing(h, side)->Resize(bytes > 0 ? static_cast<size_t>(bytes) : 0);
  return true;
}

bool ReadMeterRing(const VARIANT* source, int side, void* out, LONG bytes) {
  SIPHandle h = SIPTransactionFromScriptArg(source);
  return h.HasObject() && bytes >= 0 && MeterRing(h, side)->Read(out, static_cast<size_t>(bytes));
}

int32_t MeterSpeechLevel(const VARIANT* source, int side) {
  SIPHandle h = SIPTransactionFromScriptArg(source);
  if (!h.HasObject()) return -1;
  return side == 0 ? SIPGetInputSpeechLevel(&h->call) : SIPGetOutputSpeechLevel(&h->call);
}

bool SetPlayJobActive(const VARIANT* target, bool on) {
  SIPHandle h = SIPTransactionFromScriptArg(target);
  if (!h.HasObject()) return false;
  SIPSetInputConnectorActive(&h->call, on);
  return true;
}
}  // namespace

void SIPInstallSoundPlayback() {
  PlaySoundCallProcs procs;
  procs.bind = &BindPlayJob;
  procs.setActive = &SetPlayJobActive;
  procs.stop = &StopPlayJob;
  procs.isCall = &PlayTargetIsCall;
  QORPlaySoundSetCallProcs(procs);
  SoundMeterCallProcs meters;
  meters.isCall = &PlayTargetIsCall;
  meters.resizeRing = &ResizeMeterRing;
  meters.readRing = &ReadMeterRing;
  meters.speechLevel = &MeterSpeechLevel;
  QORSoundMeterSetCallProcs(meters);
}
