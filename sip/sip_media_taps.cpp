// The audio taps of a call, run by the engine on its audio threads for every
// 10 ms block: mute by focus, conference, hold and the document's switches;
// the local conference mix; the output gain; the level meter rings.
#include <algorithm>
#include <cstring>

#include "sip/sip_session.h"
#include "sip/sip_transaction.h"

namespace {

// Blocks of up to 10 ms at 48 kHz, stereo.
constexpr int32_t kMaxSamples = 480;
constexpr int32_t kMaxChannels = 2;

int16_t Saturate(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// The block as mono: stereo pairs are averaged.
void ToMono(const int16_t* in, int32_t n, bool stereo, int16_t* out) {
  for (int32_t i = 0; i < n; ++i)
    out[i] = stereo ? static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) / 2) : in[i];
}

// Linear interpolation from inCount samples to outCount samples.
void Resample(const int16_t* in, int32_t inCount, int16_t* out, int32_t outCount) {
  if (inCount == outCount) {
    std::memcpy(out, in, static_cast<size_t>(outCount) * 2);
    return;
  }
  for (int32_t i = 0; i < outCount; ++i) {
    const int64_t pos = static_cast<int64_t>(i) * inCount * 65536 / outCount;
    const int32_t k = static_cast<int32_t>(pos >> 16);
    const int32_t frac = static_cast<int32_t>(pos & 0xFFFF);
    const int32_t a = in[std::min(k, inCount - 1)], b = in[std::min(k + 1, inCount - 1)];
    out[i] = static_cast<int16_t>(a + (((b - a) * frac) >> 16));
  }
}

// Adds a mono signal into the block (both channels of a stereo block).
void AddInto(int16_t* block, const int16_t* mono, int32_t n, bool stereo) {
  for (int32_t i = 0; i < n; ++i) {
    if (stereo) {
      block[2 * i] = Saturate(block[2 * i] + mono[i]);
      block[2 * i + 1] = Saturate(block[2 * i + 1] + mono[i]);
    } else {
      block[i] = Saturate(block[i] + mono[i]);
    }
  }
}

bool Held(const SIPTransaction* t) {
  return t->localHold || t->remoteHold || SIPIsHeldAboveTransaction(const_cast<SIPTransaction*>(t));
}

bool MemberOfConference(const SIPHandle& m, const SIPTransaction* self) {
  return m && SIPIsTransactionLive(m) && m->call.conference && m->serial != self->serial;
}

void Playout(SIPCallFields* call, int16_t* audio, int32_t n, int32_t rate, bool stereo) {
  const SIPTransaction* self = call->owner;
  SIPMediaView view;
  const bool haveView = self && SIPGetMediaView(self, &view);
  const size_t samples = static_cast<size_t>(n) * (stereo ? 2 : 1);
  if (haveView && call->conference && view.conferenceCount > 0) {
    int16_t mono[kMaxSamples];
    ToMono(audio, n, stereo, mono);
    for (int i = 0; i < view.conferenceCount; ++i) {
      const SIPHandle& m = view.conference[i];
      if (!MemberOfConference(m, self)) continue;
      SIPAudioRing* ring = nullptr;
      {
        std::lock_guard<std::mutex> g(m->call.taps.tapsLock);
        for (SIPTapFields::Tap& tap : m->call.taps.taps)
          if (tap.source == self && tap.ring) ring = tap.ring.get();
        if (!ring) {
          // Ten blocks of this call's received audio.
          m->call.taps.taps.push_back(
              {self, self->serial, rate, std::make_unique<SIPAudioRing>(static_cast<size_t>(rate) / 50 * 10)});
          ring = m->call.taps.taps.back().ring.get();
        }
      }
      ring->Write(mono, static_cast<size_t>(n) * 2);
    }
  }
  bool silence = false;
  if (haveView) {
    if (!view.speakerOn) silence = true;
    else if (call->conference) silence = view.focused && !view.focused->call.conference;
    else silence = !call->focus;
  } else {
    silence = !call->focus;
  }
  if (SIPVoiceHost* host = call->voice.Host()) {
    const float gain = host->OutputGain();
    if (gain != call->taps.appliedGain) {
      call->taps.appliedGain = gain;
      if (call->voice.Channel() != -1) host->SetChannelOutputVolumeScaling(call->voice.Channel(), gain);
    }
  }
  if (silence || call->taps.disableOutput.load()) std::memset(audio, 0, samples * 2);
  call->taps.outputMeter.Write(audio, samples * 2);
}

void Capture(SIPCallFields* call, int16_t* audio, int32_t n, bool stereo) {
  const SIPTransaction* self = call->owner;
  SIPMediaView view;
  const bool haveView = self && SIPGetMediaView(self, &view);
  const size_t samples = static_cast<size_t>(n) * (stereo ? 2 : 1);
  bool useMicrophone = haveView ? view.microphoneOn : true;
  if (call->conference)
    useMicrophone = useMicrophone && (!haveView || !view.focused || view.focused->call.conference);
  else
    useMicrophone = useMicrophone && call->focus;
  if (self && Held(self)) useMicrophone = false;
  if (call->taps.disableInput.load()) useMicrophone = false;
  int16_t mix[kMaxSamples * kMaxChannels];
  if (useMicrophone)
    std::memcpy(mix, audio, samples * 2);
  else
    std::memset(mix, 0, samples * 2);
  {
    std::lock_guard<std::mutex> g(call->taps.tapsLock);
    for (SIPTapFields::Tap& tap : call->taps.taps) {
      if (!tap.ring) continue;
      int16_t in[kMaxSamples] = {}, out[kMaxSamples];
      const int32_t inCount = std::min(tap.rate / 100, kMaxSamples);
      tap.ring->Read(in, static_cast<size_t>(inCount) * 2);  // a short ring reads as silence
      Resample(in, inCount, out, n);
      AddInto(mix, out, n, stereo);
    }
  }
  std::memcpy(audio, mix, samples * 2);
  call->taps.inputMeter.Write(audio, samples * 2);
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
  for (size_t i = 0; i < n; ++i) data_[(start_ + held_ + i) % size] = p[i];
  held_ += n;
  if (held_ > size) {
    start_ = (start_ + held_ - size) % size;
    held_ = size;
  }
}

bool SIPAudioRing::Read(void* out, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  if (n > held_) return false;
  uint8_t* p = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < n; ++i) p[i] = data_[(start_ + i) % data_.size()];
  start_ = (start_ + n) % data_.size();
  held_ -= n;
  return true;
}

SIPTapFields::SIPTapFields() { SIPRecordingInit(&recorder); }
SIPTapFields::~SIPTapFields() { SIPRecordingFree(&recorder); }

size_t SIPAudioRing::Held() {
  std::lock_guard<std::mutex> g(lock_);
  return held_;
}

void SIPFeedAudioTaps(SIPCallFields* call, int32_t side, int16_t* audio, int32_t samplesPerChannel,
                      int32_t samplingFreqHz, bool stereo) {
  if (!call || !audio || samplesPerChannel <= 0) return;
  // Longer blocks than 10 ms at 48 kHz are left as they are.
  if (samplesPerChannel > kMaxSamples) return;
  if (side == 0)
    Playout(call, audio, samplesPerChannel, samplingFreqHz, stereo);
  else
    Capture(call, audio, samplesPerChannel, stereo);
}
