// Endpoint records of the virtual audio system, shared by the system and its
// backends.
#pragma once
#include <plat/audio.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/audio/wavfile.h"

namespace plat::audio {

inline void AudioLog(const std::string& line) { std::fprintf(stderr, "audio: %s\n", line.c_str()); }

// What a capture endpoint produces.
struct SourceSpec {
  enum Kind { kSilence, kTone, kWav, kBuffer } kind = kSilence;
  double hz = 0, dbfs = -20;
  std::string path;
  bool loop = false;
  bool stamp = false;  // wav: the first sample's time goes to "<path>.start"
  std::shared_ptr<const WavData> buffer;
};

struct Endpoint {
  EndpointInfo info;
  SourceSpec source;      // capture
  std::string sinkPath;   // render on `wav`
  bool sinkStamp = false; // the first sample's time goes to "<sinkPath>.start"
  std::shared_ptr<WavMixSink> sink;  // render on `wav`: made by the first stream, under the system's lock
  std::string alsaPcm;    // PCM name on `alsa`
  std::atomic<float> volumeDb{0};
  std::atomic<bool> mute{false};
  // The process's session on the endpoint (render only): scalar and mute.
  std::atomic<float> sessionVolume{1.0f};
  std::atomic<bool> sessionMute{false};
  std::atomic<uint64_t> rendered{0}, underruns{0}, overruns{0}, xruns{0};
  std::atomic<bool> stalled{false};
  std::atomic<uint32_t> silentPackets{0};  // capture packets still to be flagged silent
  std::atomic<bool> invalid{false};
  std::atomic<int> injectedError{0};  // the next device transfer fails with it (negative errno)
  // Linear gain of volume and mute; 1 leaves samples untouched. With
  // `endpointOnDevice` the endpoint's own volume and mute are left to the
  // device's mixer and only the session's apply.
  double Gain(bool endpointOnDevice = false) const {
    double g = 1.0;
    if (!endpointOnDevice) {
      if (mute) return 0.0;
      const float db = volumeDb;
      g = db >= 0 ? 1.0 : std::pow(10.0, db / 20.0);
    }
    if (info.flow == Flow::kRender) {
      if (sessionMute) return 0.0;
      g *= sessionVolume;
    }
    return g;
  }
};

// One saturating sample scaled by a linear gain.
inline int16_t ScaleSample(int32_t v, double gain) {
  if (gain == 1.0) return static_cast<int16_t>(v);
  double x = std::nearbyint(v * gain);
  return static_cast<int16_t>(x < -32768.0 ? -32768.0 : x > 32767.0 ? 32767.0 : x);
}

// Streams alive in the process go up (+1) and down (-1).
void CountLiveStream(int delta);

// The ALSA backend (backend_alsa.cpp).
// Endpoint records for the word `alsa`: `default` for both flows, then one
// `plughw:CARD=<id>` endpoint per card and direction, named after the card.
struct AlsaDevice {
  Flow flow;
  std::string name, pcm;
};
std::vector<AlsaDevice> AlsaDevices();
// Fills the endpoint's formats and mix format with what the PCM accepts;
// marks it NOTPRESENT when the PCM does not exist.
void AlsaProbe(Endpoint* ep);
// A stream on an `alsa` endpoint, or null with *hr set.
std::shared_ptr<Stream> OpenAlsaStream(std::shared_ptr<Endpoint> ep, const Format& fmt, uint32_t bufferFrames,
                                       uint32_t periodFrames, HRESULT* hr);

}  // namespace plat::audio
