/*
 * Drives the audio processing interface of a voice engine that the fixture creates but leaves
 * uninitialised, so that a test can first check what is refused before InitEngine(). Settings go
 * in through the public interface and are checked from two sides: by the matching getter, and in
 * the object behind it, which is the processing module, the transmit mixer, the fake device or a
 * channel. A refusal shows as -1 plus a code in base->LastError(); where several steps share a
 * code, the trace text tells them apart. Tests often run several calls against the same engine, so
 * the order of calls and table rows matters.
 */
#include "engine/voice/voe_audio_processing_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/voice/audio_processing.h"
#include "engine/voice/trace_capture.h"
#include "engine/voice/transmit_mixer.h"
#include "tests/engine/voice/mobile_echo_apm.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using testing::ScopedTraceCapture;

class VoEAudioProcessingTest : public testing::VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    ap = VoEAudioProcessing::GetInterface(engine);
    ASSERT_NE(ap, nullptr);
  }
  void TearDown() override {
    // GoogleTest still runs TearDown() after a fatal failure in SetUp(), so ap can be null here.
    // The interface is given back before the base fixture takes down the engine it came from.
    if (ap) ap->Release();
    VoiceEngineFixture::TearDown();
  }
  // Asks the engine for its module on each call, so the result follows a module swapped in with
  // SetAudioProcessing().
  AudioProcessing& Apm() { return *Impl().audio_processing(); }
  VoEAudioProcessing* ap = nullptr;
};

TEST_F(VoEAudioProcessingTest, ModuleOperationsNeedInit) {
  bool on = false;
  int32_t mode = 0, a = 0, b = 0, c = 0, d = 0;
  AgcConfig config;
  // The lambdas write to shared throwaway variables; only the return values count. DelayOffsetMs()
  // is in the list too, so a -1 from it can mean a refusal and not an offset.
  const std::vector<std::function<int32_t()>> ops = {
      [&] { return ap->SetNsStatus(true, 4); },      [&] { return ap->GetNsStatus(on, mode); },
      [&] { return ap->SetAgcStatus(true, 2); },     [&] { return ap->GetAgcStatus(on, mode); },
      [&] { return ap->SetAgcConfig(config); },      [&] { return ap->GetAgcConfig(config); },
      [&] { return ap->SetEcStatus(true, 3); },      [&] { return ap->GetEcStatus(on, mode); },
      [&] { return ap->SetAECMMode(3, true); },      [&] { return ap->GetAECMMode(mode, on); },
      [&] { return ap->EnableHighPassFilter(true); }, [&] { return ap->SetEcMetricsStatus(true); },
      [&] { return ap->GetEcMetricsStatus(on); },    [&] { return ap->GetEchoMetrics(a, b, c, d); },
      [&] { return ap->GetEcDelayMetrics(a, b); },   [&] { return ap->StartDebugRecording("x"); },
      [&] { return ap->StopDebugRecording(); },      [&] { return ap->SetTypingDetectionStatus(true); },
      [&] { return ap->GetTypingDetectionStatus(on); }, [&] { return ap->TimeSinceLastTyping(a); },
      [&] { return ap->SetRxNsStatus(0, true, 1); }, [&] { return ap->DelayOffsetMs(); },
      [&] { return ap->EnableDriftCompensation(false); },
  };
  // The index is the only label a failure prints. Entries count from 0, left to right and two to a
  // row: 5 is GetAgcConfig(), 19 is TimeSinceLastTyping().
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i](), -1) << i;
    EXPECT_EQ(base->LastError(), VE_NOT_INITED) << i;
  }
  // This getter returns a plain bool and has no way to signal the missing Init, so it answers
  // false. After Init the same call answers true.
  EXPECT_FALSE(ap->IsHighPassFilterEnabled());
  // Stereo swapping is the transmit mixer's flag, no module needed.
  ap->EnableStereoChannelSwapping(true);
  EXPECT_TRUE(ap->IsStereoChannelSwappingEnabled());
  EXPECT_TRUE(Impl().transmit_mixer()->IsStereoChannelSwappingEnabled());
}

TEST_F(VoEAudioProcessingTest, NoiseSuppressionModesSelectTheTableLevels) {
  InitEngine();
  // The getter reports level + 3, so modes 1 and 2 read back as 4 and 5. Unknown modes such as 9
  // and -1 fall back to level 1. Mode 0 keeps the level in force, which makes the row order part
  // of the test: the first 0 follows mode 6 and finds level 3, the last one follows mode 3 and
  // finds level 0.
  struct Case {
    int32_t mode, level, reported;
  } cases[] = {{1, 1, 4}, {2, 2, 5}, {3, 0, 3}, {4, 1, 4}, {5, 2, 5}, {6, 3, 6},
               {0, 3, 6}, {9, 1, 4}, {-1, 1, 4}, {3, 0, 3}, {0, 0, 3}};
  for (const Case& k : cases) {
    ASSERT_EQ(ap->SetNsStatus(true, k.mode), 0) << k.mode;
    EXPECT_EQ(Apm().NoiseLevel(), k.level) << k.mode;
    EXPECT_TRUE(Apm().NoiseEnabled());
    bool enabled = false;
    int32_t mode = -1;
    ASSERT_EQ(ap->GetNsStatus(enabled, mode), 0);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(mode, k.reported) << k.mode;
  }
  ASSERT_EQ(ap->SetNsStatus(false, 0), 0);
  EXPECT_FALSE(Apm().NoiseEnabled());
}

TEST_F(VoEAudioProcessingTest, GainControlModesAndTheDevicesOwnFlag) {
  InitEngine();
  // Here the getter reports the module's mode + 2. Mode 0 keeps what the row before it set, so
  // after mode 3 it still gives 1. Mode 1 and the unknown 7 both select module mode 0 and read
  // back as 2.
  struct Case {
    int32_t mode, module, reported;
  } cases[] = {{2, 0, 2}, {3, 1, 3}, {0, 1, 3}, {4, 2, 4}, {1, 0, 2}, {7, 0, 2}};
  for (const Case& k : cases) {
    ASSERT_EQ(ap->SetAgcStatus(true, k.mode), 0) << k.mode;
    EXPECT_EQ(Apm().GainMode(), k.module) << k.mode;
    bool enabled = false;
    int32_t mode = -1;
    ASSERT_EQ(ap->GetAgcStatus(enabled, mode), 0);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(mode, k.reported) << k.mode;
  }
  // The device flag follows the adaptive modes, analog and digital alike.
  ASSERT_EQ(ap->SetAgcStatus(false, 3), 0);
  EXPECT_FALSE(device->AGC());
  ASSERT_EQ(ap->SetAgcStatus(true, 3), 0);
  EXPECT_TRUE(device->AGC());
  ASSERT_EQ(ap->SetAgcStatus(false, 2), 0);
  EXPECT_FALSE(device->AGC());
  ASSERT_EQ(ap->SetAgcStatus(true, 4), 0);  // fixed digital leaves it
  // The flag was already false from the step before, so it would read true here if mode 4 raised
  // it. The module's own gain control is on all the same.
  EXPECT_FALSE(device->AGC());
  EXPECT_TRUE(Apm().GainEnabled());
  // A refused device flag is only a warning.
  device->Fail(testing::FakeAudioDevice::Op::kSetAGC);
  // Success must be judged by the return value: the call gives 0 although LastError() then holds
  // the device's code.
  EXPECT_EQ(ap->SetAgcStatus(true, 2), 0);
  EXPECT_EQ(base->LastError(), VE_AUDIO_DEVICE_MODULE_ERROR);
}

TEST_F(VoEAudioProcessingTest, GainConfigReadsBack) {
  InitEngine();
  AgcConfig config;
  config.targetLeveldBOv = 6;
  config.digitalCompressionGaindB = 12;
  config.limiterEnable = false;
  ASSERT_EQ(ap->SetAgcConfig(config), 0);
  AgcConfig back;
  ASSERT_EQ(ap->GetAgcConfig(back), 0);
  EXPECT_EQ(back.targetLeveldBOv, 6);
  EXPECT_EQ(back.digitalCompressionGaindB, 12);
  EXPECT_FALSE(back.limiterEnable);
  // Values the module refuses stop the sequence at their step.
  ScopedTraceCapture trace;
  // Level 32 is refused at the first step, so the gain of 20 is never applied; the read at the end
  // of the test still finds 12.
  config.targetLeveldBOv = 32;
  config.digitalCompressionGaindB = 20;
  EXPECT_EQ(ap->SetAgcConfig(config), -1);
  EXPECT_EQ(base->LastError(), VE_APM_ERROR);
  // The error code names only the module. The trace text tells which of the steps refused.
  EXPECT_EQ(trace.Count("SetAgcConfig() failed to set target peak |level| (or envelope) of the Agc"), 1);
  config.targetLeveldBOv = 3;
  config.digitalCompressionGaindB = 91;
  EXPECT_EQ(ap->SetAgcConfig(config), -1);
  EXPECT_EQ(trace.Count("SetAgcConfig() failed to set the range in |gain| the digital compression stage may apply"), 1);
  // A failed call is not rolled back. The level of 3 was accepted before the gain of 91 was
  // refused, so the read gives the new level beside the old gain of 12.
  ASSERT_EQ(ap->GetAgcConfig(back), 0);
  EXPECT_EQ(back.targetLeveldBOv, 3);
  EXPECT_EQ(back.digitalCompressionGaindB, 12);
}

TEST_F(VoEAudioProcessingTest, EchoModesChooseTheFullCancellerAndItsLevel) {
  InitEngine();
  // Only mode 2 raises the suppression; the others give the moderate level. The getter answers 3
  // for each of them, so the level has to be read from the module itself. Mode 0 stays with the
  // full canceller that the rows before it used.
  struct Case {
    int32_t mode, suppression;
  } cases[] = {{3, AudioProcessing::kModerateSuppression},
               {2, AudioProcessing::kHighSuppression},
               {1, AudioProcessing::kModerateSuppression},
               {0, AudioProcessing::kModerateSuppression}};
  for (const Case& k : cases) {
    ASSERT_EQ(ap->SetEcStatus(true, k.mode), 0) << k.mode;
    EXPECT_TRUE(Apm().EchoEnabled());
    EXPECT_EQ(Apm().EchoSuppressionLevel(), k.suppression) << k.mode;
    bool enabled = false;
    int32_t mode = -1;
    ASSERT_EQ(ap->GetEcStatus(enabled, mode), 0);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(mode, 3);
  }
  // Unlike the noise and gain modes, an echo mode outside the known range is an error and gets no
  // default.
  EXPECT_EQ(ap->SetEcStatus(true, 5), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  EXPECT_EQ(ap->SetEcStatus(true, -1), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  // This module has no mobile echo control: mode 4 switches the full one off
  // first, then fails.
  ScopedTraceCapture trace;
  EXPECT_EQ(ap->SetEcStatus(true, 4), -1);
  EXPECT_EQ(base->LastError(), VE_APM_ERROR);
  EXPECT_EQ(trace.Count("SetEcStatus() disable AEC before enabling AECM"), 1);
  EXPECT_EQ(trace.Count("SetEcStatus() failed to set AECM state"), 1);
  // The full canceller is not switched back on after the failure, so the caller is left with no
  // echo control.
  EXPECT_FALSE(Apm().EchoEnabled());
  ASSERT_EQ(ap->SetEcStatus(false, 3), 0);
}

TEST_F(VoEAudioProcessingTest, SwitchingFromTheMobileToTheFullCancellerWarns) {
  // The replacement goes in before InitEngine(), so that initialisation already finds it. The test
  // hands over the raw pointer and does not delete it.
  Impl().SetAudioProcessing(new testing::MobileEchoApm());
  // The downcast is valid only because the line above installed a MobileEchoApm; with a module of
  // another type it would be undefined behaviour.
  auto& apm = static_cast<testing::MobileEchoApm&>(Apm());
  InitEngine();
  ScopedTraceCapture trace;
  ASSERT_EQ(ap->SetEcStatus(true, 4), 0);
  EXPECT_TRUE(apm.mobileEcho);
  bool enabled = false;
  int32_t mode = -1;
  ASSERT_EQ(ap->GetEcStatus(enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, 4);
  EXPECT_EQ(trace.Count("SetEcStatus() disable AEC before enabling AECM"), 0);  // the AEC was off
  // Mode 0 keeps the mobile kind.
  ASSERT_EQ(ap->SetEcStatus(false, 0), 0);
  EXPECT_FALSE(apm.mobileEcho);
  ASSERT_EQ(ap->SetEcStatus(true, 0), 0);
  EXPECT_TRUE(apm.mobileEcho);
  EXPECT_FALSE(apm.EchoEnabled());

  // The mobile canceller is still running from the mode 0 call. It is stopped first, which costs
  // one warning, and the call still succeeds.
  ASSERT_EQ(ap->SetEcStatus(true, 3), 0);
  EXPECT_EQ(trace.Count("SetEcStatus() disable AECM before enabling AEC"), 1);
  EXPECT_EQ(base->LastError(), VE_APM_ERROR);  // the warning's code
  EXPECT_FALSE(apm.mobileEcho);
  EXPECT_TRUE(apm.EchoEnabled());
  EXPECT_EQ(apm.EchoSuppressionLevel(), AudioProcessing::kModerateSuppression);
  ASSERT_EQ(ap->GetEcStatus(enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, 3);

  // The switch fails when the mobile canceller cannot be stopped.
  ASSERT_EQ(ap->SetEcStatus(true, 4), 0);
  // From here the fake module refuses changes to its mobile canceller. The switch to mode 3 stops
  // at that step and returns -1, where the earlier switch only warned.
  apm.failMobileEcho = true;
  EXPECT_EQ(ap->SetEcStatus(true, 3), -1);
  EXPECT_EQ(trace.Count("SetEcStatus() failed to disable AECM"), 1);
  apm.failMobileEcho = false;

  // Routing modes 1..4 pass, any other value is 0.
  struct Case {
    int32_t mode, passed;
  } cases[] = {{1, 1}, {4, 4}, {5, 0}, {-2, 0}, {0, 0}, {3, 3}};
  for (const Case& k : cases) {
    // The comfort noise flag is on for even modes, which shows that it passes through unchanged
    // even when the mode is replaced: 5 arrives as 0 with the flag off, -2 as 0 with the flag on.
    ASSERT_EQ(ap->SetAECMMode(k.mode, k.mode % 2 == 0), 0) << k.mode;
    int32_t back = -1;
    bool cng = false;
    ASSERT_EQ(ap->GetAECMMode(back, cng), 0);
    EXPECT_EQ(back, k.passed) << k.mode;
    EXPECT_EQ(cng, k.mode % 2 == 0);
  }
}

TEST_F(VoEAudioProcessingTest, WhatTheModuleCannotDoIsRefused) {
  InitEngine();
  EXPECT_EQ(ap->EnableDriftCompensation(true), -1);
  EXPECT_EQ(base->LastError(), VE_APM_ERROR);
  EXPECT_FALSE(ap->DriftCompensationEnabled());
  EXPECT_EQ(ap->SetAECMMode(3, true), -1);
  EXPECT_EQ(base->LastError(), VE_APM_ERROR);
  EXPECT_EQ(ap->SetEcMetricsStatus(true), -1);
  EXPECT_EQ(base->LastError(), VE_APM_ERROR);
  // Only switching the metrics on is refused. Switching them off asks nothing of the module that
  // it lacks, so it succeeds.
  ASSERT_EQ(ap->SetEcMetricsStatus(false), 0);
  // Starts as true so that the false below must have been written by the getter.
  bool on = true;
  ASSERT_EQ(ap->GetEcMetricsStatus(on), 0);
  EXPECT_FALSE(on);
  int32_t a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(ap->GetEchoMetrics(a, b, c, d), -1);  // the AEC is off
  EXPECT_EQ(base->LastError(), VE_APM_ERROR);
  EXPECT_EQ(ap->GetEcDelayMetrics(a, b), -1);
  // With the canceller on, the metric calls get past the check that stopped them above and reach
  // the module, which then fails them itself. Both cases return -1, so the trace text proves which
  // one was hit.
  ASSERT_EQ(ap->SetEcStatus(true, 3), 0);
  ScopedTraceCapture trace;
  EXPECT_EQ(ap->GetEchoMetrics(a, b, c, d), -1);  // no metrics from this module
  EXPECT_EQ(trace.Count("GetEchoMetrics(), AudioProcessingModule metrics error"), 1);
  EXPECT_EQ(ap->GetEcDelayMetrics(a, b), -1);
  EXPECT_EQ(trace.Count("GetEcDelayMetrics(), AudioProcessingModule delay-logging error"), 1);
  // Any nonzero result counts as a refusal here. Stopping afterwards succeeds even though no
  // recording was started.
  EXPECT_NE(ap->StartDebugRecording("apm-debug.dat"), 0);
  EXPECT_EQ(ap->StopDebugRecording(), 0);
}

TEST_F(VoEAudioProcessingTest, FilterAndDelayOffsetReachTheModule) {
  InitEngine();
  EXPECT_TRUE(ap->IsHighPassFilterEnabled());  // on after Init
  // The filter is on by default, so only switching it off can show that the setting reaches the
  // module.
  ASSERT_EQ(ap->EnableHighPassFilter(false), 0);
  EXPECT_FALSE(Apm().HighPassEnabled());
  EXPECT_FALSE(ap->IsHighPassFilterEnabled());
  ap->SetDelayOffsetMs(40);
  EXPECT_EQ(Apm().delay_offset_ms(), 40);
  EXPECT_EQ(ap->DelayOffsetMs(), 40);
}

TEST_F(VoEAudioProcessingTest, TypingDetection) {
  InitEngine();
  // The time since the last key press is available only while typing detection is on. Before that
  // the call fails as unsupported, not as uninitialised.
  int32_t seconds = -1;
  EXPECT_EQ(ap->TimeSinceLastTyping(seconds), -1);
  EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
  ASSERT_EQ(ap->SetTypingDetectionStatus(true), 0);
  // Typing detection depends on the module's voice detection, so the one switch turns on both, at
  // the lowest likelihood setting. Switching it off at the end of the test turns voice detection
  // off again.
  EXPECT_TRUE(Apm().VoiceEnabled());
  EXPECT_EQ(Apm().VoiceLikelihood(), AudioProcessing::kVeryLowLikelihood);
  bool on = false;
  ASSERT_EQ(ap->GetTypingDetectionStatus(on), 0);
  EXPECT_TRUE(on);
  ASSERT_EQ(ap->TimeSinceLastTyping(seconds), 0);
  EXPECT_EQ(seconds, 0);

  int32_t parameters[5];
  Impl().transmit_mixer()->TypingDetectionParameters(parameters);
  EXPECT_EQ(std::vector<int32_t>(parameters, parameters + 5), (std::vector<int32_t>{10, 100, 300, 1, 2}));
  // A 0 means "keep the current value", so 0 itself cannot be stored through this call. Here only
  // the third value changes, from 300 to 500; the next call passes 0 in that place and the 500
  // survives.
  ASSERT_EQ(ap->SetTypingDetectionParameters(0, 0, 500, 0, 0), 0);
  Impl().transmit_mixer()->TypingDetectionParameters(parameters);
  EXPECT_EQ(std::vector<int32_t>(parameters, parameters + 5), (std::vector<int32_t>{10, 100, 500, 1, 2}));
  ASSERT_EQ(ap->SetTypingDetectionParameters(20, 0, 0, 3, 4), 0);
  Impl().transmit_mixer()->TypingDetectionParameters(parameters);
  EXPECT_EQ(std::vector<int32_t>(parameters, parameters + 5), (std::vector<int32_t>{20, 100, 500, 3, 4}));
  ASSERT_EQ(ap->SetTypingDetectionStatus(false), 0);
  EXPECT_FALSE(Apm().VoiceEnabled());
}

TEST_F(VoEAudioProcessingTest, ReceiveSideSettingsReachTheChannels) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->CreateChannel(), 1);
  bool enabled = false;
  int32_t mode = -1;
  // Only channel 0 is changed; channel 1 is read afterwards to show that the setting belongs to a
  // single channel.
  ASSERT_EQ(ap->SetRxNsStatus(0, true, 5), 0);
  ASSERT_EQ(ap->GetRxNsStatus(0, enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, 5);
  EXPECT_TRUE(ChannelOf(0)->RxApmIsEnabled());
  ASSERT_EQ(ap->GetRxNsStatus(1, enabled, mode), 0);
  EXPECT_FALSE(enabled);
  EXPECT_FALSE(ChannelOf(1)->RxApmIsEnabled());
  ASSERT_EQ(ap->SetRxNsStatus(0, true, 9), 0);  // any other mode: moderate
  ASSERT_EQ(ap->GetRxNsStatus(0, enabled, mode), 0);
  EXPECT_EQ(mode, 4);

  // Gain mode 2 works on the sending side but is refused for a receiving channel, which stays off
  // and reports mode 3.
  EXPECT_EQ(ap->SetRxAgcStatus(1, true, 2), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  ASSERT_EQ(ap->GetRxAgcStatus(1, enabled, mode), 0);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(mode, 3);
  ASSERT_EQ(ap->SetRxAgcStatus(1, true, 4), 0);
  ASSERT_EQ(ap->GetRxAgcStatus(1, enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, 4);
  // Gain control alone is enough to enable the channel's receive processing; noise suppression was
  // never switched on for channel 1.
  EXPECT_TRUE(ChannelOf(1)->RxApmIsEnabled());

  AgcConfig config;
  config.targetLeveldBOv = 9;
  config.digitalCompressionGaindB = 20;
  config.limiterEnable = false;
  ASSERT_EQ(ap->SetRxAgcConfig(1, config), 0);
  AgcConfig back;
  ASSERT_EQ(ap->GetRxAgcConfig(1, back), 0);
  EXPECT_EQ(back.targetLeveldBOv, 9);
  EXPECT_EQ(back.digitalCompressionGaindB, 20);
  EXPECT_FALSE(back.limiterEnable);

  EXPECT_EQ(ap->VoiceActivityIndicator(0), -1);  // no decision yet
  AudioFrame frame;
  frame.sampleRateHz = 8000;
  // Pulling a single frame through the channel is enough to move the indicator from -1 to 1.
  ASSERT_EQ(ChannelOf(0)->GetAudioFrame(0, frame), 0);  // the fake decodes active speech
  EXPECT_EQ(ap->VoiceActivityIndicator(0), 1);

  // The callback is empty because only the registration is under test. The observer is a local
  // passed by reference, so it is deregistered before it goes out of scope.
  struct Observer : RxVadObserver {
    void OnRxVad(int32_t, int32_t) override {}
  } observer;
  ASSERT_EQ(ap->RegisterRxVadObserver(0, observer), 0);
  // A channel takes one observer at a time, and registering the same one again is refused too.
  EXPECT_EQ(ap->RegisterRxVadObserver(0, observer), -1);
  ASSERT_EQ(ap->DeRegisterRxVadObserver(0), 0);
  // Only channels 0 and 1 exist.
  EXPECT_EQ(ap->SetRxNsStatus(7, true, 1), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
}

}  // namespace
}  // namespace vox
