/*
 * Tests the simulated audio device that other voice tests can drive in place of hardware. Each
 * step moves 10 ms: captured samples go to the registered callback, and playout samples are
 * fetched from it and kept for inspection. Most tests call the steps directly, while the last one
 * lets the device's own thread run them on a virtual clock. The callback has to be registered and
 * the device initialised before recording or playout starts.
 */
#include "testing/voice/fake_audio_device.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include "testing/test_dir.h"

namespace vox {
namespace {

using testing::FakeAudioDevice;

// Records what the device hands over and plays a ramp.
class Sink : public AudioTransport {
 public:
  // Copies nSamples 16-bit values, which is the whole block only for mono capture. The level
  // passed in is logged before a new one is requested through newMicLevel.
  int32_t RecordedDataIsAvailable(const void* samples, uint32_t nSamples, uint8_t, uint8_t, uint32_t, uint32_t,
                                  int32_t, uint32_t currentMicLevel, uint32_t& newMicLevel) override {
    const auto* s = static_cast<const int16_t*>(samples);
    recorded.insert(recorded.end(), s, s + nSamples);
    levels.push_back(currentMicLevel);
    newMicLevel = askLevel;
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t, uint8_t nChannels, uint32_t, void* samples,
                           uint32_t& nSamplesOut) override {
    auto* s = static_cast<int16_t*>(samples);
    // The ramp carries on from call to call, so a dropped, repeated or reordered block is visible
    // in the rendered samples. nSamples counts per channel, hence the multiplication.
    for (uint32_t i = 0; i < nSamples * nChannels; ++i) s[i] = static_cast<int16_t>(next++);
    nSamplesOut = nSamples;
    return 0;
  }
  std::vector<int16_t> recorded;
  std::vector<uint32_t> levels;
  uint32_t askLevel = 0;
  int next = 0;
};

class FakeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = new FakeAudioDevice(8000);
    device->RegisterAudioCallback(&sink);
    ASSERT_EQ(device->Init(), 0);
    device->SetStereoPlayout(false);
  }
  // The device is given up through Release, not delete, while the sink it calls still exists,
  // since fixture members are destroyed after TearDown.
  void TearDown() override { device->Release(); }
  // Each direction is initialised before it is started, and both run at once, so one step
  // exercises capture and playout together.
  void StartBoth() {
    ASSERT_EQ(device->InitRecording(), 0);
    ASSERT_EQ(device->StartRecording(), 0);
    ASSERT_EQ(device->InitPlayout(), 0);
    ASSERT_EQ(device->StartPlayout(), 0);
  }
  std::string TempPath(const char* name) {
    return qorhs::testing::TestFile(std::string("fake_device_") + name);
  }
  Sink sink;
  FakeAudioDevice* device = nullptr;
};

TEST_F(FakeDeviceTest, SineCaptureAndBufferRender) {
  device->SetCaptureSine(1000, 10000);
  StartBoth();
  device->Step(3);
  ASSERT_EQ(sink.recorded.size(), 240u);
  EXPECT_EQ(sink.recorded[0], 0);
  EXPECT_EQ(sink.recorded[2], 10000);  // a quarter period of 1 kHz at 8 kHz
  // One period is 8 samples, so index 82 is ten periods after index 2 and must have the same
  // value, although it lies in the second block of 80.
  EXPECT_EQ(sink.recorded[82], 10000);  // continuous across blocks
  const auto rendered = device->Rendered();
  ASSERT_EQ(rendered.size(), 240u);
  EXPECT_EQ(rendered[239], 239);
}

TEST_F(FakeDeviceTest, WavCaptureAndRender) {
  const std::string in = TempPath("_in.wav");
  const std::string out = TempPath("_out.wav");
  // Two blocks of samples against three steps: the third step has to begin again at the first
  // sample, so index 160 reads 0.
  std::vector<int16_t> samples(80 * 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 3);
  ASSERT_TRUE(testing::WriteWavMono16(in, samples, 8000));
  ASSERT_TRUE(device->SetCaptureWav(in));
  device->SetRenderWav(out);
  StartBoth();
  device->Step(3);  // the file loops
  ASSERT_EQ(sink.recorded.size(), 240u);
  EXPECT_EQ(sink.recorded[159], 159 * 3);
  EXPECT_EQ(sink.recorded[160], 0);
  ASSERT_EQ(device->StopPlayout(), 0);
  std::vector<int16_t> back;
  uint32_t rate = 0;
  ASSERT_TRUE(testing::ReadWavMono16(out, back, rate));
  EXPECT_EQ(rate, 8000u);
  EXPECT_EQ(back, device->Rendered());
  std::remove(in.c_str());
  std::remove(out.c_str());
  // The input file was removed just above, so choosing it again must fail.
  EXPECT_FALSE(device->SetCaptureWav(in));
}

TEST_F(FakeDeviceTest, MicrophoneVolumeFollowsTheEngine) {
  device->SetMaxMicrophoneVolume(65535);
  ASSERT_EQ(device->SetMicrophoneVolume(40000), 0);
  // A volume above the maximum is refused and changes nothing: the first step below still reports
  // 40000.
  EXPECT_EQ(device->SetMicrophoneVolume(70000), -1);
  StartBoth();
  sink.askLevel = 1234;
  device->Step(1);
  sink.askLevel = 0;  // no change wanted
  device->Step(1);
  // The level requested in step one is applied before step two reports it, and a request of 0
  // leaves 1234 in place.
  EXPECT_EQ(sink.levels, (std::vector<uint32_t>{40000, 1234}));
  uint32_t volume = 0;
  ASSERT_EQ(device->MicrophoneVolume(volume), 0);
  EXPECT_EQ(volume, 1234u);
}

TEST_F(FakeDeviceTest, InjectedFailures) {
  device->Fail(FakeAudioDevice::Op::kStartPlayout);
  ASSERT_EQ(device->InitPlayout(), 0);
  EXPECT_EQ(device->StartPlayout(), -1);
  EXPECT_FALSE(device->Playing());
  device->Fail(FakeAudioDevice::Op::kStartPlayout, false);
  // Clearing the failure is enough: the start works without a second InitPlayout. The failed
  // attempt still counts, which makes two calls.
  EXPECT_EQ(device->StartPlayout(), 0);
  EXPECT_EQ(device->Calls(FakeAudioDevice::Op::kStartPlayout), 2);
}

TEST_F(FakeDeviceTest, ThreadRunsOnThePlatformClock) {
  plat::testing::VirtualClock clock;
  StartBoth();
  device->StartThread();
  // Once the thread is blocked in its first wait, no step has run; the first one needs 10 ms to
  // pass.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(device->StepsRun(), 0u);
  for (int i = 0; i < 10; ++i) {
    clock.Advance(10);
    // Waiting for the thread to block again lets its step finish, so ten advances make exactly ten
    // steps.
    ASSERT_TRUE(clock.WaitForBlocked(1));
  }
  EXPECT_EQ(device->StepsRun(), 10u);
  // The thread is stopped before the recorded samples are read, because the sink has no lock. Ten
  // steps of 80 samples make 800.
  device->StopThread();
  EXPECT_EQ(sink.recorded.size(), 800u);
}

}  // namespace
}  // namespace vox
