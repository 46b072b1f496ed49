// Test hooks of the virtual audio system. For tests only.
#pragma once
#include <plat/audio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat::testing {

// Replaces the endpoints with those of a configuration text (the
// $QORHS_AUDIO syntax) and restores the configured ones at the end.
class ScopedAudioEndpoints {
 public:
  explicit ScopedAudioEndpoints(const std::string& config);
  ~ScopedAudioEndpoints();
  ScopedAudioEndpoints(const ScopedAudioEndpoints&) = delete;
  ScopedAudioEndpoints& operator=(const ScopedAudioEndpoints&) = delete;
};

// Endpoint ids that a configuration text gives, in order, without
// installing them (entries that fail are left out).
std::vector<std::string> AudioEndpointIds(const std::string& config);

void SetAudioDefault(plat::audio::Flow flow, plat::audio::Role role, const std::string& id);

// A capture endpoint's source for streams opened from now on: "silence", "tone:<Hz>[:<dBFS>]",
// "wav:<file>[:loop]"; or a buffer of interleaved samples (looped).
bool SetCaptureSource(const std::string& id, const std::string& source);
bool SetCaptureBuffer(const std::string& id, std::vector<int16_t> samples, bool loop);

// Frames the endpoint's sink received, silence frames inserted when a render
// queue ran dry, packets dropped from full capture buffers.
uint64_t Rendered(const std::string& id);
uint64_t Underruns(const std::string& id);
uint64_t Overruns(const std::string& id);

// Device over- and underruns (xruns) an `alsa` endpoint's streams recovered from.
uint64_t Xruns(const std::string& id);
// The next transfer of an `alsa` stream on the endpoint fails with `err`
// (a negative errno, as libasound reports it).
void InjectDeviceError(const std::string& id, int err);

// The endpoint's period boundaries stop (no events) until unstalled.
void StallEndpoint(const std::string& id, bool stalled = true);
// The next `count` capture packets handed out on the endpoint carry
// AUDCLNT_BUFFERFLAGS_SILENT (their samples stay the source's).
void InjectSilentPackets(const std::string& id, uint32_t count);

// The endpoint accepts only these formats, the first being its mix format
// (set before streams open on it).
bool SetEndpointFormats(const std::string& id, const std::vector<plat::audio::Format>& formats);

// The endpoint becomes NOTPRESENT; its streams fail with
// AUDCLNT_E_DEVICE_INVALIDATED.
void InvalidateEndpoint(const std::string& id);

// The last 64 calls of Beep (frequency, duration), in order, and their clearing.
struct BeepCall {
  DWORD frequency;
  DWORD duration;
};
std::vector<BeepCall> Beeps();
void ClearBeeps();

// Notes the live streams at construction; Leaks() describes streams made
// since then that are still alive. The destructor restores the configured
// endpoints and counters.
class AudioScope {
 public:
  AudioScope();
  ~AudioScope();
  std::string Leaks() const;

 private:
  size_t streams_;
};

}  // namespace plat::testing

namespace plat::testing {

// IAudioClient::Initialize on the endpoint answers hr while the object lives.
class ScopedFailInitialize {
 public:
  ScopedFailInitialize(const std::string& id, HRESULT hr);
  ~ScopedFailInitialize();
  ScopedFailInitialize(const ScopedFailInitialize&) = delete;
  ScopedFailInitialize& operator=(const ScopedFailInitialize&) = delete;

 private:
  std::string id_;
};

}  // namespace plat::testing
