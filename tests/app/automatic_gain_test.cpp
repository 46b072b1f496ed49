// The container's automatic-gain switch (its MicrophoneAGC member goes
// through the container's audio host) is process-wide: the channel of a call
// made afterwards keeps the gain control the script chose.
#include "app/voicehost.h"

#include <plat/testing/audio.h>

#include <gtest/gtest.h>

#include "engine/voice/voe_audio_processing_impl.h"
#include "htmlhost/members/qoribc_object.h"
#include "sip/sip_media.h"
#include "sip/voice_engine_host.h"

namespace {
namespace automatic_gain_test {

TEST(AutomaticGainSwitch, ReachesTheChannelOfTheNextCall) {
  plat::testing::ScopedAudioEndpoints eps("render:Out=null;capture:In=null");
  auto* shared = static_cast<VoiceEngineHost*>(CreateVoiceEngineHost());
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(shared->audioProcessing, nullptr);
  std::shared_ptr<QORIBCAudioHost> view = SharedContainerAudioHost();
  ASSERT_NE(view, nullptr);
  for (const bool on : {true, false}) {
    ASSERT_EQ(view->SetAutomaticGain(on), 0);
    SIPVOICEENGINE voice;
    voice.SetHost(shared);
    ASSERT_EQ(1, voice.Initialize());
    bool agc = !on;
    int32_t mode = 0;
    EXPECT_EQ(shared->audioProcessing->GetAgcStatus(agc, mode), 0);
    EXPECT_EQ(agc, on) << "switch " << on;
    voice.Release();
  }
}

}  // namespace automatic_gain_test
}  // namespace
