// The control interfaces used from an API thread while the device's thread
// captures and plays: settings, tones and levels change under running audio.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/voice/voe_audio_processing_impl.h"
#include "engine/voice/voe_dtmf_impl.h"
#include "engine/voice/voe_volume_control_impl.h"
#include "testing/eventually.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

class VoEInterfacesThreads : public testing::VoiceEngineFixture {};

TEST_F(VoEInterfacesThreads, SettingsChangeWhileTheDeviceRuns) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(0), 0);
  ASSERT_EQ(base->StartPlayout(0), 0);
  Coding(0).playoutValue = 3000;
  device->SetCaptureSine(1000, 8000);
  VoEDtmf* dtmf = VoEDtmf::GetInterface(engine);
  VoEVolumeControl* volume = VoEVolumeControl::GetInterface(engine);
  VoEAudioProcessing* ap = VoEAudioProcessing::GetInterface(engine);
  device->StartThread();
  const uint64_t stepsBefore = device->StepsRun();

  std::atomic<bool> stop{false};
  std::thread other([&] {
    // A second API thread: feedback settings and local tones.
    while (!stop) {
      dtmf->SetDtmfFeedbackStatus(true, true);
      dtmf->SetDtmfFeedbackStatus(true, false);
      dtmf->PlayDtmfTone(1, 100, 10);
      dtmf->StopPlayingDtmfTone();
    }
  });
  int sent = 0;
  for (int i = 0; i < 200; ++i) {
    if (dtmf->SendTelephoneEvent(0, i % 16, false, 100, 10) == 0) ++sent;
    EXPECT_EQ(volume->SetChannelOutputVolumeScaling(0, (i % 10) / 5.0f), 0);
    EXPECT_EQ(volume->SetOutputVolumePan(0, (i % 3) / 2.0f, 1.0f), 0);
    EXPECT_EQ(volume->SetOutputVolumePan(-1, 1.0f, (i % 3) / 2.0f), 0);
    EXPECT_EQ(volume->SetInputMute(-1, i % 2 == 0), 0);
    EXPECT_EQ(volume->SetInputMute(0, i % 2 == 1), 0);
    uint32_t level = 0;
    EXPECT_EQ(volume->GetSpeechOutputLevel(0, level), 0);
    EXPECT_LE(level, 9u);
    EXPECT_EQ(volume->GetSpeechInputLevelFullRange(level), 0);
    EXPECT_LE(level, 32767u);
    EXPECT_EQ(ap->SetTypingDetectionParameters(0, 0, 300 + i, 0, 0), 0);
    EXPECT_GE(ap->VoiceActivityIndicator(0), -1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The device thread ran alongside (on a busy machine it may get its
  // first turn only now).
  EXPECT_TRUE(qorhs::testing::Eventually([&] { return device->StepsRun() > stepsBefore; }));
  stop = true;
  other.join();
  device->StopThread();
  EXPECT_EQ(sent, 200);
  ap->Release();
  volume->Release();
  dtmf->Release();
}

}  // namespace
}  // namespace vox
