// The process's voice-engine host with QORHS_AUDIO_PROCESSING=off: the host
// turns noise suppression and echo cancellation on for every channel it
// prepares, and a call's channel ends up with them and gain control off.
#include "app/voicehost.h"

#include <plat/env.h>
#include <plat/testing/audio.h>

#include <gtest/gtest.h>

#include "engine/voice/voe_audio_processing_impl.h"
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
