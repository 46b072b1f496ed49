/*
 * Drives the volume interface against a fake audio device and compares what the engine reports
 * with what the device, a channel or a mixer then holds. Engine levels run from 0 to 255 and are
 * scaled to the device's own maximum, so the tests set that maximum first and read the device
 * directly. Channel -1 addresses the whole engine and other numbers a single channel, each with
 * its own state. Refused calls must return -1, store a code in the engine's last error and leave
 * outputs and device levels as they were. Apart from the first test, each initialises the engine
 * before using the interface.
 */
#include "engine/voice/voe_volume_control_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "engine/voice/output_mixer.h"
#include "engine/voice/transmit_mixer.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

class VoEVolumeControlTest : public testing::VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    volume = VoEVolumeControl::GetInterface(engine);
    ASSERT_NE(volume, nullptr);
  }
  void TearDown() override {
    if (volume) volume->Release();
    VoiceEngineFixture::TearDown();
  }
  // Reads the level from the fake device, past the engine's scaling, so that a test can compare
  // both sides of the mapping.
  uint32_t DeviceSpeaker() {
    uint32_t v = 0;
    device->SpeakerVolume(v);
    return v;
  }
  uint32_t DeviceMicrophone() {
    uint32_t v = 0;
    device->MicrophoneVolume(v);
    return v;
  }
  VoEVolumeControl* volume = nullptr;
};

TEST_F(VoEVolumeControlTest, EveryOperationNeedsInit) {
  uint32_t level = 0;
  bool flag = false;
  float a = 0, b = 0;
  // The channel arguments do not matter here: with the engine not initialised, the missing
  // initialisation has to be reported before a channel is looked up.
  const std::vector<std::function<int32_t()>> ops = {
      [&] { return volume->SetSpeakerVolume(10); },
      [&] { return volume->GetSpeakerVolume(level); },
      [&] { return volume->SetSystemOutputMute(true); },
      [&] { return volume->GetSystemOutputMute(flag); },
      [&] { return volume->SetMicVolume(10); },
      [&] { return volume->GetMicVolume(level); },
      [&] { return volume->SetInputMute(-1, true); },
      [&] { return volume->GetInputMute(-1, flag); },
      [&] { return volume->SetSystemInputMute(true); },
      [&] { return volume->GetSystemInputMute(flag); },
      [&] { return volume->GetSpeechInputLevel(level); },
      [&] { return volume->GetSpeechOutputLevel(-1, level); },
      [&] { return volume->GetSpeechInputLevelFullRange(level); },
      [&] { return volume->GetSpeechOutputLevelFullRange(-1, level); },
      [&] { return volume->SetChannelOutputVolumeScaling(0, 1.0f); },
      [&] { return volume->GetChannelOutputVolumeScaling(0, a); },
      [&] { return volume->SetOutputVolumePan(-1, 1.0f, 1.0f); },
      [&] { return volume->GetOutputVolumePan(-1, a, b); },
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    // The index is printed on failure because the lambdas have no names.
    EXPECT_EQ(ops[i](), -1) << i;
    EXPECT_EQ(base->LastError(), VE_NOT_INITED) << i;
  }
}

TEST_F(VoEVolumeControlTest, SpeakerVolumeMapsOntoTheDeviceRange) {
  device->SetMaxSpeakerVolume(65535);
  InitEngine();
  struct Case {
    // With a maximum of 65535 one engine step is 65535 / 255 = 257 device units, so 128 becomes
    // 32896 and 1 becomes 257.
    uint32_t engine, device;
  } cases[] = {{255, 65535}, {128, 32896}, {0, 0}, {1, 257}};
  for (const Case& k : cases) {
    ASSERT_EQ(volume->SetSpeakerVolume(k.engine), 0) << k.engine;
    EXPECT_EQ(DeviceSpeaker(), k.device) << k.engine;
    // 999 lies outside the engine's range, so a getter that wrote nothing would be noticed.
    uint32_t back = 999;
    ASSERT_EQ(volume->GetSpeakerVolume(back), 0);
    EXPECT_EQ(back, k.engine);
  }
  // The level is changed behind the engine's back: the getter has to ask the device instead of
  // returning the last value set. 32896 / 257 gives 128 again.
  device->SetDeviceSpeakerVolume(32896);
  uint32_t back = 0;
  ASSERT_EQ(volume->GetSpeakerVolume(back), 0);
  EXPECT_EQ(back, 128u);
  // 256 is the first value past the range; the device must keep the level it had.
  EXPECT_EQ(volume->SetSpeakerVolume(256), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  EXPECT_EQ(DeviceSpeaker(), 32896u);
  // A 255 maximum is the engine's own scale.
  device->SetMaxSpeakerVolume(255);
  ASSERT_EQ(volume->SetSpeakerVolume(200), 0);
  EXPECT_EQ(DeviceSpeaker(), 200u);
}

TEST_F(VoEVolumeControlTest, ADeviceMaximumOfZeroFailsInsteadOfDividing) {
  InitEngine();
  // The maximum drops to zero only after initialisation, so the volume calls themselves meet it
  // when they scale.
  device->SetMaxSpeakerVolume(0);
  device->SetMaxMicrophoneVolume(0);
  // A failing getter must leave its output alone; 77 is checked after each of the two.
  uint32_t v = 77;
  EXPECT_EQ(volume->GetSpeakerVolume(v), -1);
  EXPECT_EQ(base->LastError(), VE_GET_MIC_VOL_ERROR);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(volume->SetSpeakerVolume(100), -1);
  EXPECT_EQ(base->LastError(), VE_SPEAKER_VOL_ERROR);
  EXPECT_EQ(volume->GetMicVolume(v), -1);
  EXPECT_EQ(base->LastError(), VE_GET_MIC_VOL_ERROR);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(volume->SetMicVolume(100), -1);
  EXPECT_EQ(base->LastError(), VE_SPEAKER_VOL_ERROR);
  uint32_t out = 5;
  // The two conversions are also called directly. A maximum of zero makes both return false
  // without touching the output.
  EXPECT_FALSE(VoEVolumeControlImpl::DeviceToEngine(10, 0, out));
  EXPECT_FALSE(VoEVolumeControlImpl::EngineToDevice(10, 0, out));
  EXPECT_EQ(out, 5u);
}

TEST_F(VoEVolumeControlTest, MicrophoneVolumeAtAndAboveTheMaximum) {
  device->SetMaxMicrophoneVolume(65535);
  InitEngine();
  ASSERT_EQ(volume->SetMicVolume(128), 0);
  EXPECT_EQ(DeviceMicrophone(), 32896u);
  uint32_t v = 0;
  ASSERT_EQ(volume->GetMicVolume(v), 0);
  EXPECT_EQ(v, 128u);
  // A level set outside the engine above the maximum reads 255 and stays.
  device->SetDeviceMicrophoneVolume(70000);
  // 70000 would scale to 272, which is past the engine's range, so the reading is held at 255.
  ASSERT_EQ(volume->GetMicVolume(v), 0);
  EXPECT_EQ(v, 255u);
  // Writing back the 255 just read must not pull the device down to 65535, or a plain read and
  // write would change the user's level.
  ASSERT_EQ(volume->SetMicVolume(255), 0);
  EXPECT_EQ(DeviceMicrophone(), 70000u);
  device->SetDeviceMicrophoneVolume(65535);
  ASSERT_EQ(volume->SetMicVolume(255), 0);
  EXPECT_EQ(DeviceMicrophone(), 65535u);
  // Below the maximum, 255 sets the maximum.
  device->SetDeviceMicrophoneVolume(100);
  // From a level of 100 the same call does move the device, up to 65535.
  ASSERT_EQ(volume->SetMicVolume(255), 0);
  EXPECT_EQ(DeviceMicrophone(), 65535u);
  EXPECT_EQ(volume->SetMicVolume(256), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  // Scaling needs the device's maximum, so the setter fails as soon as that query does, even with
  // a valid level.
  device->Fail(testing::FakeAudioDevice::Op::kMaxMicrophoneVolume);
  EXPECT_EQ(volume->SetMicVolume(10), -1);
  EXPECT_EQ(base->LastError(), VE_SPEAKER_VOL_ERROR);
}

TEST_F(VoEVolumeControlTest, InputMuteForOneChannelOrAll) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->CreateChannel(), 1);
  ASSERT_EQ(volume->SetInputMute(0, true), 0);
  bool muted = false;
  ASSERT_EQ(volume->GetInputMute(0, muted), 0);
  EXPECT_TRUE(muted);
  EXPECT_TRUE(ChannelOf(0)->Mute());
  ASSERT_EQ(volume->GetInputMute(1, muted), 0);
  EXPECT_FALSE(muted);
  // Channel 0 is muted at this point, but -1 reads the transmit mixer's own flag, which is still
  // off.
  ASSERT_EQ(volume->GetInputMute(-1, muted), 0);
  EXPECT_FALSE(muted);
  ASSERT_EQ(volume->SetInputMute(-1, true), 0);
  EXPECT_TRUE(Impl().transmit_mixer()->Mute());
  ASSERT_EQ(volume->GetInputMute(-1, muted), 0);
  EXPECT_TRUE(muted);
  // Muting with -1 sets only the mixer's flag. The channels keep theirs, so channel 1 still reads
  // as not muted.
  EXPECT_FALSE(ChannelOf(1)->Mute());
  EXPECT_EQ(volume->SetInputMute(9, true), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
}

TEST_F(VoEVolumeControlTest, SystemMutesReachTheDevice) {
  InitEngine();
  bool on = false;
  ASSERT_EQ(volume->SetSystemOutputMute(true), 0);
  ASSERT_EQ(volume->GetSystemOutputMute(on), 0);
  EXPECT_TRUE(on);
  // The device is asked directly, so the mute is seen to go past the engine.
  device->SpeakerMute(on);
  EXPECT_TRUE(on);
  ASSERT_EQ(volume->SetSystemInputMute(true), 0);
  device->MicrophoneMute(on);
  EXPECT_TRUE(on);
  ASSERT_EQ(volume->SetSystemInputMute(false), 0);
  ASSERT_EQ(volume->GetSystemInputMute(on), 0);
  EXPECT_FALSE(on);
}

// While stereo playout is available, a value outside 0 to 1 gives VE_INVALID_ARGUMENT. Once it is
// not, the same bad 1.2 gives VE_STEREO_NOT_COMPATIBLE, which shows that the stereo check comes
// first.
TEST_F(VoEVolumeControlTest, PanNeedsStereoPlayoutBeforeItsRangeIsChecked) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  EXPECT_EQ(volume->SetOutputVolumePan(-1, 1.2f, 0.5f), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  EXPECT_EQ(volume->SetOutputVolumePan(0, 0.5f, -0.1f), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  // A NaN compares false with everything, so a check that only looked for values below 0 or above
  // 1 would let it through.
  EXPECT_EQ(volume->SetOutputVolumePan(0, std::nanf(""), 0.5f), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);

  ASSERT_EQ(volume->SetOutputVolumePan(-1, 1.0f, 0.25f), 0);
  float left = 0, right = 0;
  ASSERT_EQ(volume->GetOutputVolumePan(-1, left, right), 0);
  EXPECT_FLOAT_EQ(left, 1.0f);
  EXPECT_FLOAT_EQ(right, 0.25f);
  // The channel has its own pair besides the master one, and 0.0 is a valid end of the range.
  ASSERT_EQ(volume->SetOutputVolumePan(0, 0.5f, 0.0f), 0);
  ASSERT_EQ(volume->GetOutputVolumePan(0, left, right), 0);
  EXPECT_FLOAT_EQ(left, 0.5f);
  EXPECT_FLOAT_EQ(right, 0.0f);

  device->SetStereoPlayoutAvailable(false);
  EXPECT_EQ(volume->SetOutputVolumePan(-1, 1.2f, 0.5f), -1);
  EXPECT_EQ(base->LastError(), VE_STEREO_NOT_COMPATIBLE);
  EXPECT_EQ(volume->GetOutputVolumePan(0, left, right), -1);
  EXPECT_EQ(base->LastError(), VE_STEREO_NOT_COMPATIBLE);
}

TEST_F(VoEVolumeControlTest, OutputScalingIsCheckedBeforeTheChannelAndApplied) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  // Channel 9 does not exist, yet each bad scaling must be reported as an argument error. 10.01
  // lies just past the upper limit.
  for (float bad : {-0.1f, 10.01f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    EXPECT_EQ(volume->SetChannelOutputVolumeScaling(9, bad), -1) << bad;
    EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  }
  // With a valid scaling the same call gets as far as the channel lookup.
  EXPECT_EQ(volume->SetChannelOutputVolumeScaling(9, 2.0f), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
  ASSERT_EQ(volume->SetChannelOutputVolumeScaling(0, 0.5f), 0);
  float scaling = 0;
  ASSERT_EQ(volume->GetChannelOutputVolumeScaling(0, scaling), 0);
  EXPECT_FLOAT_EQ(scaling, 0.5f);
  // The played frame is halved, and the channel's meter sees it.
  Coding(0).playoutValue = 8000;
  AudioFrame frame;
  frame.sampleRateHz = 8000;
  for (int i = 0; i < 11; ++i) ASSERT_EQ(ChannelOf(0)->GetAudioFrame(0, frame), 0);
  // 8000 scaled by 0.5 is 4000, and the meter below must show the scaled level, not the decoded
  // one.
  EXPECT_EQ(frame.data[10], 4000);
  uint32_t level = 0;
  ASSERT_EQ(volume->GetSpeechOutputLevelFullRange(0, level), 0);
  EXPECT_EQ(level, 4000u);
}

TEST_F(VoEVolumeControlTest, SpeechLevelsComeFromTheMixers) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(0), 0);
  ASSERT_EQ(base->StartPlayout(0), 0);
  // Decoded audio is zero while the microphone gets a loud sine, so the input and output meters
  // cannot be mistaken for each other.
  Coding(0).playoutValue = 0;
  device->SetCaptureSine(1000, 20000);
  device->Step(30);
  uint32_t level = 0;
  ASSERT_EQ(volume->GetSpeechInputLevelFullRange(level), 0);
  EXPECT_EQ(level, static_cast<uint32_t>(Impl().transmit_mixer()->SpeechInputLevelFullRange()));
  // The sine's amplitude is 20000; half of that leaves room for how the meter follows the signal.
  EXPECT_GT(level, 10000u);
  ASSERT_EQ(volume->GetSpeechInputLevel(level), 0);
  EXPECT_GE(level, 7u);
  // -1 reads the mixed output and 0 the channel; both play only zeros.
  ASSERT_EQ(volume->GetSpeechOutputLevel(-1, level), 0);
  EXPECT_EQ(level, 0u);
  ASSERT_EQ(volume->GetSpeechOutputLevel(0, level), 0);
  EXPECT_EQ(level, 0u);
}

}  // namespace
}  // namespace vox
