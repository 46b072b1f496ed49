// Participants and receivers of the conference mixer, for tests.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/voice/audio_conference_mixer.h"

namespace vox::testing {

// Gives a frame at the asked rate: every sample `value` (or from `fill`),
// with the voice activity and channel count set here.
class FakeParticipant : public MixerParticipant {
 public:
  explicit FakeParticipant(int32_t frameId, int16_t level = 0, int32_t vad = AudioFrame::kVadActive)
      : id(frameId), value(level), vadActivity(vad) {}
  int32_t GetAudioFrame(int32_t, AudioFrame& frame) override {
    ++calls;
    // The mixer states the rate it wants in the frame it passes in. It is noted before the failure
    // check, so a failing call still shows in `calls` and `askedRate`.
    askedRate = frame.sampleRateHz;
    if (fail) return -1;
    const int32_t rate = frame.sampleRateHz;
    // With the default -1 the length is 10 ms, such as 16000 / 100 = 160 samples per channel. A
    // value of 0 or more is taken as it stands, so a test can give a frame of another length. The
    // data pointer is null because the loop below writes the samples.
    frame.UpdateFrame(id, 0, nullptr, samplesPerChannel >= 0 ? samplesPerChannel : rate / 100, rate,
                      AudioFrame::kNormalSpeech, vadActivity, channels);
    // The index counts interleaved samples: with two channels, `fill` gets 21 for the second
    // channel of sample 10.
    for (int32_t i = 0; i < frame.samplesPerChannel * channels; ++i)
      frame.data[i] = fill ? fill(i, rate) : value;
    return 0;
  }
  int32_t NeededFrequency(int32_t) override { return neededFrequency; }

  int32_t id;
  int16_t value;
  int32_t vadActivity;
  int32_t channels = 1;
  int32_t neededFrequency = 16000;
  int32_t samplesPerChannel = -1;  // -1: 10 ms at the asked rate
  bool fail = false;
  std::function<int16_t(int32_t index, int32_t rate)> fill;
  // Atomic, as is `askedRate`, so that a test can read it while another thread mixes. The plain
  // fields above should be set before mixing starts.
  std::atomic<int> calls{0};
  std::atomic<int32_t> askedRate{0};
};

// Keeps a copy of the latest report of each kind; an older one is overwritten. `statusCalls`
// counts MixedParticipants only, so a test can tell a new report from an old one.
class RecordingReceiver : public MixerOutputReceiver, public MixerStatusReceiver {
 public:
  void NewMixedAudio(int32_t, const AudioFrame& frame, const AudioFrame**, uint32_t) override {
    last = frame;
    ++mixes;
  }
  void MixedParticipants(int32_t, const ParticipantStatistics* list, uint32_t size) override {
    mixed.assign(list, list + size);
    ++statusCalls;
  }
  void VADPositiveParticipants(int32_t, const ParticipantStatistics* list, uint32_t size) override {
    vadPositive.assign(list, list + size);
  }
  void MixedAudioLevel(int32_t, uint32_t value) override { level = value; }

  AudioFrame last;
  int mixes = 0;
  int statusCalls = 0;
  std::vector<ParticipantStatistics> mixed;
  std::vector<ParticipantStatistics> vadPositive;
  uint32_t level = 0;
};

}  // namespace vox::testing
