// The process's voice-engine host with QORHS_AUDIO_PROCESSING=off: the host
// turns noise suppression and echo cancellation on for every channel it
// prepares, and a call's channel ends up with them and gain control off.
#include "app/voicehost.h"

#include <plat/env.h>
#include <plat/testing/audio.h>

#include <gtest/gtest.h>

#include "engine/voice/voe_audio_processing_impl.h"
#include "htmlhost/members/qoribc_object.h"
#include "sip/sip_media.h"
#include "sip/voice_engine_host.h"

namespace {

struct Processing {
  bool ns = true, ec = true, agc = true;
};

Processing Read(VoiceEngineHost* host) {
  Processing p;
  int32_t mode = 0;
  host->audioProcessing->GetNsStatus(p.ns, mode);
  host->audioProcessing->GetEcStatus(p.ec, mode);
  host->audioProcessing->GetAgcStatus(p.agc, mode);
  return p;
}

TEST(VoiceHostProcessing, OffSettingLeavesACallsChannelWithoutProcessing) {
  plat::testing::ScopedAudioEndpoints eps("render:Out=null;capture:In=null");
  // Through the platform's environment, which later changes of the C
  // library's do not reach once it has been read.
  SetEnvironmentVariableA("QORHS_AUDIO_PROCESSING", "off");
  auto* host = static_cast<VoiceEngineHost*>(CreateVoiceEngineHost());
  SetEnvironmentVariableA("QORHS_AUDIO_PROCESSING", nullptr);
  ASSERT_NE(host, nullptr);
  ASSERT_NE(host->audioProcessing, nullptr);
  // What preparing a channel does by itself.
  const int32_t plain = host->CreateChannel();
  ASSERT_NE(plain, -1);
  host->PrepareChannel(plain, true);
  const Processing before = Read(host);
  EXPECT_TRUE(before.ns && before.ec && before.agc);
  // A call's channel: prepared, then the setting's hook.
  {
    SIPVOICEENGINE voice;
    voice.SetHost(host);
    SIPSetAutomaticGain(true);
    ASSERT_EQ(1, voice.Initialize());
    ASSERT_NE(-1, voice.Channel());
    const Processing after = Read(host);
    EXPECT_FALSE(after.ns);
    EXPECT_FALSE(after.ec);
    EXPECT_FALSE(after.agc);
    SIPSetAutomaticGain(false);
    voice.Release();
  }
  host->DeleteChannel(plain);
  SIPSetChannelPreparedHook(nullptr);
}

}  // namespace

namespace {

// A container's own host drives an engine of its own: devices, volumes,
// gain control and the recording flag answer through it.
TEST(ContainerAudioHost, OwnHostAnswersThroughItsEngine) {
  plat::testing::ScopedAudioEndpoints eps("render:Out=null;capture:In=null");
  std::shared_ptr<QORIBCAudioHost> own = OpenContainerAudioHost();
  ASSERT_NE(own, nullptr);
  // The host keeps a voice channel of its own on its engine.
  VoiceEngineHost* engine = ContainerAudioHostEngine(own.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_GE(engine->channel, 0);
  const int32_t other = engine->base->CreateChannel();
  EXPECT_GE(other, 0);
  EXPECT_NE(other, engine->channel);
  EXPECT_EQ(engine->base->DeleteChannel(other), 0);
  EXPECT_EQ(own->Device(), 0);
  EXPECT_EQ(own->SetRecordingDevice(-1), 0);
  EXPECT_EQ(own->SetPlayoutDevice(-1), 0);
  EXPECT_EQ(own->SetSpeakerVolume(100), 0);
  EXPECT_EQ(own->SpeakerVolume(), 100);
  EXPECT_EQ(own->SetAutomaticGain(true), 0);
  bool on = false;
  EXPECT_EQ(own->AutomaticGain(&on), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(own->SetAutomaticGain(false), 0);
  EXPECT_EQ(own->AutomaticGain(&on), 0);
  EXPECT_FALSE(on);
  bool available = false;
  EXPECT_EQ(own->RecordingAvailable(&available), 0);
  EXPECT_TRUE(available);
  // The shared host is another engine, and outlives the views of it.
  auto* shared = static_cast<VoiceEngineHost*>(CreateVoiceEngineHost());
  ASSERT_NE(shared, nullptr);
  std::shared_ptr<QORIBCAudioHost> view = SharedContainerAudioHost();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->SetSpeakerVolume(60), 0);
  EXPECT_EQ(shared->speakerVolume, 60);
  EXPECT_EQ(own->SpeakerVolume(), 100);
  view.reset();
  EXPECT_NE(shared->engine, nullptr);
  own.reset();
}

}  // namespace
