// The mixers with their audio threads and API threads at work together:
// results that must hold whatever the interleaving (run under
// ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/voice/audio_conference_mixer.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel_manager.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/process_thread.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_callbacks.h"
#include "engine/voice/voe_statistics.h"
#include "tests/engine/voice/mixer_fakes.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using testing::FakeParticipant;

// One thread runs playout passes while the other adds and removes participants, starts tones and
// changes the pan. Sample values depend on the interleaving, so only the format of each block is
// checked.
TEST(MixersThreadTest, PlayoutPassesWhileParticipantsComeAndGoAndTonesStart) {
  OutputMixer* raw = nullptr;
  ASSERT_EQ(OutputMixer::Create(raw, 4), 0);
  std::unique_ptr<OutputMixer> mixer(raw);
  std::vector<std::unique_ptr<FakeParticipant>> participants;
  for (int i = 0; i < 6; ++i) {
    participants.push_back(std::make_unique<FakeParticipant>(i, static_cast<int16_t>(100 * (i + 1))));
    // Odd participants want 16000 Hz and even ones 8000, so the highest rate asked for changes as
    // they come and go.
    participants.back()->neededFrequency = i % 2 ? 16000 : 8000;
  }
  ASSERT_EQ(mixer->SetMixabilityStatus(*participants[0], true), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::atomic<int> wrongLength{0};
  std::thread playout([&] {
    while (!stop) {
      mixer->MixActiveChannels();
      mixer->DoOperationsOnCombinedSignal();
      AudioFrame out;
      mixer->GetMixedAudio(16000, 2, out);
      // 10 ms at 16000 Hz are 160 samples per channel, whatever rate the mix itself had. Wrong
      // blocks are counted here and judged after the join.
      if (out.samplesPerChannel != 160 || out.numChannels != 2) ++wrongLength;
      ++passes;
    }
  });
  std::thread api([&] {
    for (int round = 0; round < 300; ++round) {
      // Round 0 takes participant 1, round 4 takes 5 and round 5 takes 1 again. Participant 0 is
      // left alone, so it stays in the mix throughout.
      FakeParticipant& p = *participants[1 + round % 5];
      mixer->SetMixabilityStatus(p, true);
      if (round % 3 == 0) mixer->SetAnonymousMixabilityStatus(p, true);
      mixer->PlayDtmfTone(static_cast<uint8_t>(round % 16), 20, 10);
      mixer->SetOutputVolumePan(round % 2 ? 0.5f : 1.0f, 1.0f);
      uint32_t level = 0;
      mixer->GetSpeechOutputLevel(level);
      mixer->SetMixabilityStatus(p, false);
      std::this_thread::yield();
    }
  });
  api.join();
  // Let the playout thread run a few more passes before it stops.
  const int seen = passes.load();
  while (passes.load() < seen + 10) std::this_thread::yield();
  stop = true;
  playout.join();
  EXPECT_EQ(wrongLength.load(), 0);
  // The participants are declared after the mixer and so destroyed before it. The API thread has
  // already taken out the others; this removes the last one the mixer still refers to.
  mixer->SetMixabilityStatus(*participants[0], false);
}

// Counts the notices with code 8108 and ignores others. The count is atomic because it may be
// raised on a thread other than the one that reads it.
class CountingObserver : public VoiceEngineObserver {
 public:
  void CallbackOnError(int32_t, int32_t code) override {
    if (code == 8108) ++saturation;
  }
  std::atomic<int> saturation{0};
};

TEST(MixersThreadTest, CaptureThreadAndMonitorTickShareTheWarnings) {
  TransmitMixer* raw = nullptr;
  ASSERT_EQ(TransmitMixer::Create(raw, 2), 0);
  std::unique_ptr<TransmitMixer> mixer(raw);
  Statistics statistics(2);
  ChannelManager channels(2);
  std::unique_ptr<ProcessThread> processThread(ProcessThread::Create());
  ASSERT_EQ(mixer->SetEngineInformation(*processThread, statistics, channels), 0);
  std::unique_ptr<AudioProcessing> apm(AudioProcessing::Create(2));
  apm->GainEnable(true);
  ASSERT_EQ(mixer->SetAudioProcessingModule(apm.get()), 0);
  CountingObserver observer;
  ASSERT_EQ(mixer->RegisterVoiceEngineObserver(observer), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread capture([&] {
    // 80 samples are 10 ms at 8000 Hz, each at the 16-bit maximum, to provoke the saturation
    // notice.
    std::vector<int16_t> block(80, 32767);
    while (!stop) {
      mixer->PrepareDemux(block.data(), 80, 1, 8000, 0, 0, 0);
      mixer->DemuxAndMix();
      mixer->EncodeAndSend();
      ++blocks;
    }
  });
  int ticks = 0;
  for (; ticks < 200; ++ticks) {
    mixer->OnPeriodicProcess();
    // Even rounds mute and odd ones unmute, so the last round, 199, leaves the input unmuted for
    // the blocks that follow.
    mixer->SetMute(ticks % 2 == 0);
    mixer->UpdateMuteMicrophoneTime(10);
    int32_t seconds = 0;
    mixer->TimeSinceLastTyping(seconds);
    (void)mixer->SpeechInputLevel();
    std::this_thread::yield();
  }
  // The block in progress may have raised its warning before the last tick. Waiting for two more
  // completed blocks ensures that one of them ran wholly after it, which gives the tick after the
  // join something to report.
  const int seen = blocks.load();
  while (blocks.load() < seen + 2) std::this_thread::yield();
  stop = true;
  capture.join();
  // Delivers what the capture thread raised since the loop ended. This is the one extra tick in
  // the limit below: 200 + 1 = 201.
  mixer->OnPeriodicProcess();
  // At most one notice per tick, and the capture kept raising them.
  EXPECT_LE(observer.saturation.load(), ticks + 1);
  EXPECT_GE(observer.saturation.load(), 1);
  // The mixer was declared first and would be destroyed last, after the statistics, channels,
  // audio module and observer it was given. It is detached from the module and deleted here, while
  // they still exist.
  mixer->SetAudioProcessingModule(nullptr);
  mixer.reset();
}

}  // namespace
}  // namespace vox
