// The Core Audio and wave devices on real time over the ALSA backend, with
// libasound's `file` PCM: the transport's 1 kHz tone lands in the output
// file (measured by sox), an input file reaches the transport sample-exact,
// and a device that vanishes mid-call gives the playout error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/wavfile.h"
#include "testing/alsa_pcm.h"
#include "testing/needs.h"
#include "testing/sox.h"
#include "tests/engine/device/core_audio_rig.h"
#include "tests/engine/device/wave_rig.h"

namespace vox {
namespace {

using core_audio_test::DefaultId;
using core_audio_test::Played;
using core_audio_test::Recorded;
using core_audio_test::Rig;
using plat::audio::Flow;
using plat::audio::Format;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;
using qorhs::testing::RunSox;
using qorhs::testing::SoxValue;
using qorhs::testing::TestFile;
using wave_test::WaveRig;

class AlsaDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sox");
    out_ = TestFile("out.raw");
    in_ = TestFile("in.raw");
    std::filesystem::remove(out_);
    pcm_ = qorhs::testing::FilePcm(out_, in_);
  }
  // A mono input file of noise, one second.
  std::vector<int16_t> WriteInput() {
    std::vector<int16_t> input(48000);
    std::mt19937 rng(11);
    for (auto& v : input) v = static_cast<int16_t>(rng() % 20000) - 10000;
    std::ofstream(in_, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 2));
    return input;
  }
  // The output file's frequency (first channel), its length in frames.
  void Measure(int channels, double* hz, double* frames) {
    *frames = static_cast<double>(std::filesystem::file_size(out_)) / 2 / channels;
    std::string out;
    ASSERT_TRUE(RunSox("sox -t raw -r 48000 -e signed -b 16 -c " + std::to_string(channels) + " " + out_ +
                           " -n remix 1 trim 0.1 0.6 stat",
                       &out))
        << out;
    *hz = SoxValue(out, "Rough\\s+frequency:");
  }
  AudioScope scope_;
  std::string out_, in_, pcm_;
};

// The first n recorded samples against the input file. A device that lost
// nothing hands the input on sample-exact; after an overrun or an xrun (a
// busy machine let the buffer fill) the dropped periods are gaps, so the
// recording must be stretches of the input in order and nothing else.
void ExpectInputReached(const std::vector<int16_t>& recorded, const std::vector<int16_t>& input, size_t n) {
  ASSERT_GE(recorded.size(), n);
  const std::string id = DefaultId(Flow::kCapture);
  const bool lost = plat::testing::Overruns(id) + plat::testing::Xruns(id) > 0;
  constexpr size_t kRun = 16;  // noise: sixteen samples name one place in the input
  size_t pos = 0;
  for (size_t i = 0; i < n;) {
    if (pos < input.size() && recorded[i] == input[pos]) {
      ++i, ++pos;
      continue;
    }
    ASSERT_TRUE(lost) << "sample " << i << " differs with no overrun: " << recorded[i] << " for " << input[pos];
    size_t next = pos + 1;
    for (; next + kRun <= input.size(); ++next)
      if (i + kRun <= recorded.size() &&
          std::equal(recorded.begin() + static_cast<std::ptrdiff_t>(i),
                     recorded.begin() + static_cast<std::ptrdiff_t>(i + kRun),
                     input.begin() + static_cast<std::ptrdiff_t>(next)))
        break;
    ASSERT_LE(next + kRun, input.size()) << "recorded samples from " << i << " are not a later stretch of the input";
    pos = next;
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST_F(AlsaDevices, CoreAudioPlaysTheToneIntoTheDevice) {
  ScopedAudioEndpoints eps("render:Out=alsa:" + pcm_);
  ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kRender), {Format{48000, 1}}));
  double ran = 0;
  {
    Rig rig;
    rig.transport.toneHz = 1000;
    ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
    ASSERT_EQ(rig.dev.InitPlayout(), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.dev.StartPlayout(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(rig.dev.StopPlayout(), 0);
    ran = Seconds(start);
    EXPECT_GT(Played(rig.transport), 48000u * 8 / 10);
    EXPECT_FALSE(rig.dev.PlayoutError());
  }
  double hz = 0, frames = 0;
  Measure(1, &hz, &frames);
  EXPECT_NEAR(hz, 1000, 5);
  // Played on the clock: no more than the run time, short of it by the
  // start and stop hand-shakes and at most one period.
  EXPECT_LE(frames, ran * 48000);
  EXPECT_GE(frames, (ran - 0.1) * 48000 - 480);
  EXPECT_EQ(plat::testing::Xruns(DefaultId(Flow::kRender)), 0u);
}

TEST_F(AlsaDevices, CoreAudioRecordsTheInputFileSampleExact) {
  const auto input = WriteInput();
  ScopedAudioEndpoints eps("capture:In=alsa:" + pcm_);
  ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kCapture), {Format{48000, 1}}));
  Rig rig;
  ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitRecording(), 0);
  ASSERT_EQ(rig.dev.StartRecording(), 0);
  for (int i = 0; i < 300 && Recorded(rig.transport) < 48000u / 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(rig.dev.StopRecording(), 0);
  std::lock_guard g(rig.transport.m);
  ExpectInputReached(rig.transport.recorded, input, 48000u / 2);
}

TEST_F(AlsaDevices, WaveDevicePlaysTheToneAndRecordsTheInputFile) {
  const auto input = WriteInput();
  // The file PCM also copies what it captures into its output file: the
  // capture side gets a file of its own.
  const std::string capturePcm = qorhs::testing::FilePcm(TestFile("captured.raw"), in_);
  ScopedAudioEndpoints eps("render:Out=alsa:" + pcm_ + ";capture:In=alsa:" + capturePcm);
  // The wave device plays in stereo and records in mono at 48 kHz.
  ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kRender), {Format{48000, 2}}));
  ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kCapture), {Format{48000, 1}}));
  double ran = 0;
  {
    WaveRig rig;
    rig.transport.toneHz = 1000;
    ASSERT_EQ(rig.dev.Init(), 0);
    ASSERT_EQ(rig.dev.SetPlayoutDevice(0), 0);
    ASSERT_EQ(rig.dev.SetRecordingDevice(0), 0);
    ASSERT_EQ(rig.dev.InitPlayout(), 0);
    ASSERT_EQ(rig.dev.InitRecording(), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.dev.StartPlayout(), 0);
    ASSERT_EQ(rig.dev.StartRecording(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(rig.dev.StopPlayout(), 0);
    ran = Seconds(start);
    ASSERT_EQ(rig.dev.StopRecording(), 0);
    EXPECT_FALSE(rig.dev.PlayoutError());
    {
      std::lock_guard g(rig.transport.m);
      ExpectInputReached(rig.transport.recorded, input, 48000u / 2);
    }
    ASSERT_EQ(rig.dev.Terminate(), 0);
  }
  double hz = 0, frames = 0;
  Measure(2, &hz, &frames);
  EXPECT_NEAR(hz, 1000, 5);
  EXPECT_LE(frames, ran * 48000);
  EXPECT_GE(frames, (ran - 0.2) * 48000 - 480);
}

TEST_F(AlsaDevices, AVanishedDeviceEndsPlayoutWithTheError) {
  ScopedAudioEndpoints eps("render:Out=alsa:" + pcm_);
  Rig rig;
  rig.transport.toneHz = 1000;
  ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitPlayout(), 0);
  ASSERT_EQ(rig.dev.StartPlayout(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(rig.dev.PlayoutError());
  plat::testing::InjectDeviceError(DefaultId(Flow::kRender), -ENODEV);
  for (int i = 0; i < 200 && !rig.dev.PlayoutError(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(rig.dev.PlayoutError());
  const size_t played = Played(rig.transport);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Played(rig.transport), played) << "the render thread ended";
  rig.dev.StopPlayout();
}

// On the kernel's loopback card (snd-aloop), against the ALSA tools: our
// tone recorded by arecord, and speech played by aplay recorded by us.
class AlsaLoopback : public AlsaDevices {
 protected:
  void SetUp() override {
    AlsaDevices::SetUp();
    QORHS_NEED_PROGRAMS("aplay", "arecord");
    if (std::system("modprobe snd-aloop >/dev/null 2>&1") != 0 || !std::filesystem::exists("/proc/asound/Loopback"))
      GTEST_SKIP() << "the snd-aloop module cannot be loaded on this machine";
  }
};

TEST_F(AlsaLoopback, OurToneRecordedByArecordIsOneKilohertz) {
  ScopedAudioEndpoints eps("render:Loop=alsa:hw:Loopback,0,0");
  ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kRender), {Format{48000, 2}}));
  Rig rig;
  rig.transport.toneHz = 1000;
  ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitPlayout(), 0);
  ASSERT_EQ(rig.dev.StartPlayout(), 0);
  const std::string wav = TestFile("arecord.wav");
  std::string out;
  const bool recorded =
      RunSox("timeout 10 arecord -q -D hw:Loopback,1,0 -f S16_LE -r 48000 -c 2 -d 1 " + wav, &out);
  ASSERT_EQ(rig.dev.StopPlayout(), 0);
  ASSERT_TRUE(recorded) << out;
  ASSERT_TRUE(RunSox("sox " + wav + " -n remix 1 trim 0.2 0.6 stat", &out)) << out;
  EXPECT_NEAR(SoxValue(out, "Rough\\s+frequency:"), 1000, 5);
}

TEST_F(AlsaLoopback, SpeechPlayedByAplayReachesOurCapture) {
  const std::string speech = TestFile("speech.wav");
  std::string out;
  ASSERT_TRUE(RunSox("sox -n -r 48000 -c 1 -b 16 " + speech +
                         " synth 3 sawtooth 120-180 synth pinknoise mix tremolo 4 80 gain -n -6",
                     &out))
      << out;
  plat::audio::WavData wav;
  std::string error;
  ASSERT_TRUE(plat::audio::ReadWavFile(speech, &wav, &error)) << error;
  ScopedAudioEndpoints eps("capture:Loop=alsa:hw:Loopback,1,1");
  ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kCapture), {Format{48000, 1}}));
  Rig rig;
  ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitRecording(), 0);
  ASSERT_EQ(rig.dev.StartRecording(), 0);
  const bool played = RunSox("timeout 10 aplay -q -D hw:Loopback,0,1 " + speech, &out);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(rig.dev.StopRecording(), 0);
  ASSERT_TRUE(played) << out;
  std::lock_guard g(rig.transport.m);
  const auto& rec = rig.transport.recorded;
  ASSERT_GT(rec.size(), 48000u);
  // The best normalised correlation over the delays (up to one second) at
  // which the speech may appear in the recording.
  const size_t from = 24000, span = 48000;
  ASSERT_GE(wav.samples.size(), from + span);
  double best = 0;
  for (size_t delay = 0; delay < 48000 && from + span + delay <= rec.size(); ++delay) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < span; i += 4) {
      const double x = wav.samples[from + i], y = rec[from + i + delay];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GE(best, 0.99);
}

}  // namespace
}  // namespace vox
