// The voice-engine host over the real engine and the virtual audio system.
#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/testing/audio.h>

#include "engine/voice/voe_encryption.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voe_file.h"
#include "engine/voice/voe_hardware_impl.h"
#include "engine/voice/voe_video_sync.h"
#include "engine/voice/voe_volume_control_impl.h"
#include "engine/voice/voice_engine.h"
#include "sip/voice_engine_host.h"
#include "sip/wave_endpoint_map.h"

namespace {

class VoiceEngineHostTest : public ::testing::Test {
 protected:
  // Create returns the host it was given, so host_ is the object that TearDown hands to Delete.
  void SetUp() override { host_ = VoiceEngineHost::Create(new VoiceEngineHost, ""); }
  void TearDown() override { VoiceEngineHost::Delete(host_); }
  VoiceEngineHost* host_ = nullptr;
};

TEST_F(VoiceEngineHostTest, CreateFillsTheInterfacesAndStartValues) {
  ASSERT_NE(host_->engine, nullptr);
  EXPECT_NE(host_->base, nullptr);
  EXPECT_NE(host_->codec, nullptr);
  EXPECT_NE(host_->externalMedia, nullptr);
  EXPECT_NE(host_->hardware, nullptr);
  EXPECT_EQ(host_->outputGain, 1.0f);
  // While this is -1, GetSpeakerVolume answers with the engine's own volume.
  EXPECT_EQ(host_->speakerVolume, -1);
  EXPECT_EQ(host_->channel, -1);
  // -1 differs from every wave index, so a first selection of device 0 is not taken for a repeat.
  EXPECT_EQ(host_->recordingDevice, -1);
  EXPECT_EQ(host_->playoutDevice, -1);
  EXPECT_EQ(0, host_->base->LastError());
}

// The encryption, video-sync and file interfaces belong to the host's engine.
TEST_F(VoiceEngineHostTest, CipherSyncAndFileInterfacesReachTheEngine) {
  ASSERT_NE(host_->encryption, nullptr);
  ASSERT_NE(host_->videoSync, nullptr);
  ASSERT_NE(host_->file, nullptr);
  // The call is meant to fail. Reading its error back through base shows that both interfaces
  // belong to the same engine; the video-sync check below works the same way.
  EXPECT_EQ(-1, host_->encryption->DisableSRTPSend(0));
  EXPECT_EQ(vox::VE_FUNC_NOT_SUPPORTED, host_->base->LastError());
  uint32_t timestamp = 0;
  EXPECT_EQ(-1, host_->videoSync->GetPlayoutTimestamp(0, timestamp));
  EXPECT_EQ(vox::VE_CHANNEL_NOT_VALID, host_->base->LastError());
  // The calls below succeed only on an existing channel; until here channel 0 was invalid, as the
  // error above shows.
  host_->channel = host_->base->CreateChannel();
  ASSERT_GE(host_->channel, 0);
  EXPECT_EQ(0, host_->file->IsPlayingFileLocally(host_->channel));
  vox::ModuleRtpRtcpImpl* module = nullptr;
  EXPECT_EQ(0, host_->videoSync->GetRtpRtcp(host_->channel, module));
  EXPECT_NE(nullptr, module);
}

// Script volumes above the device range become software gain.
TEST_F(VoiceEngineHostTest, SpeakerVolumeTable) {
  struct Case {
    uint32_t volume;
    uint32_t engine;
    float gain;
  };
  // Up to 127 the engine gets twice the volume. 128 doubles to 256, so the engine gets 255 and the
  // one left over becomes gain 1 + 1/255. From 129 to 168 the gain is 1 again. Above 168, every 40
  // steps add 1.0, in whole 255ths: 169 gives 255 * 1 / 40 = 6, so 1 + 6/255; 208 gives 255, so
  // 2.0; 528 is 360 steps up, so 10.0, where the gain stops.
  const Case cases[] = {{0, 0, 1.0f},   {64, 128, 1.0f},  {127, 254, 1.0f},         {128, 255, 1.0f + 1.0f / 255},
                        {129, 255, 1.0f}, {168, 255, 1.0f}, {169, 255, 1.0f + 6.0f / 255}, {208, 255, 2.0f},
                        {528, 255, 10.0f}, {2000, 255, 10.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    ASSERT_EQ(0, VoiceEngineHost::SetSpeakerVolume(host_, c.volume));
    // 999 is no engine volume, so a getter that leaves it unwritten fails the comparison.
    uint32_t engine = 999;
    ASSERT_EQ(0, host_->volumeControl->GetSpeakerVolume(engine));
    EXPECT_EQ(c.engine, engine);
    EXPECT_FLOAT_EQ(c.gain, host_->outputGain);
    // The host answers with the volume it was given, not the engine's: 2000 comes back as 2000
    // although the engine holds 255.
    EXPECT_EQ(static_cast<int32_t>(c.volume), VoiceEngineHost::GetSpeakerVolume(host_));
  }
}

TEST_F(VoiceEngineHostTest, SpeakerVolumeBeforeAnySetIsTheEngines) {
  // Set directly on the engine, past the host, so the host has no volume of its own to report. The
  // engine's 100 comes back unscaled, not halved.
  ASSERT_EQ(0, host_->volumeControl->SetSpeakerVolume(100));
  EXPECT_EQ(100, VoiceEngineHost::GetSpeakerVolume(host_));
}

TEST_F(VoiceEngineHostTest, DestroyTwiceAndOnAnIdleHost) {
  // Destroy returns 1 when it ended an engine and 0 when there was none. The host object survives
  // with its interface pointers cleared.
  EXPECT_EQ(1, VoiceEngineHost::Destroy(host_));
  EXPECT_EQ(nullptr, host_->engine);
  EXPECT_EQ(nullptr, host_->encryption);
  EXPECT_EQ(nullptr, host_->videoSync);
  EXPECT_EQ(nullptr, host_->file);
  EXPECT_EQ(0, VoiceEngineHost::Destroy(host_));
  // Never passed to Create, so there is no engine to end.
  VoiceEngineHost idle;
  EXPECT_EQ(0, VoiceEngineHost::Destroy(&idle));
  // A destroyed host starts a new engine.
  VoiceEngineHost::Create(host_, "");
  EXPECT_NE(nullptr, host_->engine);
}

TEST(VoiceEngineHostLayer, AudioLayerSettingChoosesTheDeviceLayer) {
  auto layerOf = [](const char* text) {
    VoiceEngineHost* host = VoiceEngineHost::Create(new VoiceEngineHost, text);
    int32_t got = -1;
    // A plain check, because ASSERT macros cannot be used in a function that returns a value; -1
    // then stands for no answer.
    if (host->hardware) host->hardware->GetAudioDeviceLayer(got);
    VoiceEngineHost::Delete(host);
    return got;
  };
  // Asked of the engine rather than written as a number, as the default depends on the platform.
  const int32_t platformDefault = layerOf("");
  // An unknown layer name falls back to the default layer.
  EXPECT_EQ(platformDefault, layerOf("directsound"));
  // Names match without regard to case.
  const std::pair<const char*, int32_t> cases[] = {{"Core", 2}, {"CORE", 2}, {"WAVE", 1}, {"wave", 1}};
  for (auto [text, layer] : cases) {
    SCOPED_TRACE(text);
    VoiceEngineHost* host = VoiceEngineHost::Create(new VoiceEngineHost, text);
    ASSERT_NE(host->hardware, nullptr);
    int32_t got = -1;
    ASSERT_EQ(0, host->hardware->GetAudioDeviceLayer(got));
    EXPECT_EQ(layer, got);
    VoiceEngineHost::Delete(host);
  }
}

// With the Core Audio layer a wave index goes to the endpoint the mapper
// gives; -1 when none matches.
TEST(VoiceEngineHostLayer, CoreAudioSelectionMapsTheWaveIndex) {
  // Static, because the mapper lambda is passed without captures. It outlives the test body, so it
  // is cleared first in case the test is repeated in one process.
  static std::vector<std::pair<bool, int32_t>> asked;
  asked.clear();
  SIPSetEndpointMapper([](bool capture, int32_t index) -> int32_t {
    asked.emplace_back(capture, index);
    return index == 0 ? 0 : -1;
  });
  VoiceEngineHost* host = VoiceEngineHost::Create(new VoiceEngineHost, "core");
  EXPECT_EQ(0, VoiceEngineHost::SetRecordingDevice(host, 0));
  VoiceEngineHost::SetPlayoutDevice(host, 3);
  // The host remembers index 3 although the mapper found no endpoint for it.
  EXPECT_EQ(3, host->playoutDevice);
  // One question for each selection: true for capture, then false for playout.
  const std::vector<std::pair<bool, int32_t>> expected = {{true, 0}, {false, 3}};
  EXPECT_EQ(expected, asked);
  VoiceEngineHost::Delete(host);
  // The mapper is not tied to a host, so it would stay set for later tests.
  SIPSetEndpointMapper(nullptr);
}

// The second selection of the same index answers 0 without reaching the
// engine (whose Core Audio selection asks the mapper), even after the layer
// changed.
TEST(VoiceEngineHostLayer, SameDeviceIndexTwiceMakesNoEngineCall) {
  static int asked;
  asked = 0;
  // Maps each index to itself, so every selection finds an endpoint and only the count matters.
  SIPSetEndpointMapper([](bool, int32_t index) -> int32_t {
    ++asked;
    return index;
  });
  VoiceEngineHost* host = VoiceEngineHost::Create(new VoiceEngineHost, "core");
  EXPECT_EQ(0, VoiceEngineHost::SetRecordingDevice(host, 0));
  EXPECT_EQ(1, asked);
  // Answered from the index the host remembers, so the count stays at 1.
  EXPECT_EQ(0, VoiceEngineHost::SetRecordingDevice(host, 0));
  EXPECT_EQ(1, asked);
  // Recording and playout indices are remembered apart: 0 is already the recording device, yet
  // selecting it for playout still reaches the engine.
  EXPECT_EQ(0, VoiceEngineHost::SetPlayoutDevice(host, 0));
  EXPECT_EQ(2, asked);
  EXPECT_EQ(0, VoiceEngineHost::SetPlayoutDevice(host, 0));
  EXPECT_EQ(2, asked);
  VoiceEngineHost::Delete(host);
  SIPSetEndpointMapper(nullptr);
}

}  // namespace

namespace {

// Wave devices map to their Core Audio endpoints by the driver's endpoint id.
TEST(WaveEndpointMap, WaveIndicesMapToTheirEndpoints) {
  // The endpoint lookup uses COM, which must be initialized on this thread first.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  // Render and capture devices are numbered separately: outputs 0 and 1 exist, but only input 0.
  plat::testing::ScopedAudioEndpoints eps("render:One=null;render:Two=null;capture:Mic=silence");
  EXPECT_EQ(0, WaveOutToEndpointIndex(0));
  EXPECT_EQ(1, WaveOutToEndpointIndex(1));
  // One past the last device gives -1, not another endpoint.
  EXPECT_EQ(-1, WaveOutToEndpointIndex(2));
  EXPECT_EQ(0, WaveInToEndpointIndex(0));
  EXPECT_EQ(-1, WaveInToEndpointIndex(1));
  CoUninitialize();
}

}  // namespace
