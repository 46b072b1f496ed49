// What the Core Audio device renders, written as WAV by the virtual endpoint
// and measured by sox; and a sox-made speech-like file played into the
// capture endpoint, compared with what reaches the transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/audio/wavfile.h"
#include "testing/needs.h"
#include "testing/sox.h"
#include "tests/engine/device/core_audio_rig.h"

namespace vox {
namespace {

using qorhs::testing::RunSox;
using qorhs::testing::SoxValue;
using qorhs::testing::TestFile;
using namespace core_audio_test;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;

// Renders `periods` of a 1 kHz transport tone into a WAV file on an endpoint
// that accepts only `format`; `volume` (0..255) is set on the speaker first.
void RenderTone(const std::string& path, plat::audio::Format format, int volume, int periods) {
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
  ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kRender), {format}));
  Rig rig;
  rig.transport.toneHz = 1000;
  ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitSpeaker(), 0);
  if (volume >= 0) {
    ASSERT_EQ(rig.dev.SetSpeakerVolume(static_cast<uint32_t>(volume)), 0);
  }
  ASSERT_EQ(rig.dev.InitPlayout(), 0);
  ASSERT_EQ(rig.dev.StartPlayout(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(1));
  const uint32_t block = format.rate == 44100 ? 440 : format.rate / 100;
  Pump(clock, periods, 1, [&] { return Played(rig.transport); }, block);
  ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopPlayout(); }), 0);
}

class CoreAudioSox : public ::testing::Test {
 protected:
  void SetUp() override { QORHS_NEED_PROGRAMS("sox"); }
  AudioScope scope_;
};

// The tone's frequency at 48 kHz and through a 44.1 kHz endpoint (run as
// 44000 Hz towards the engine and stretched back per block). sox `stat`
// reads the first channel over the part the clock moved period by period,
// past the first buffer.
TEST_F(CoreAudioSox, RenderedToneIsOneKilohertz) {
  for (const plat::audio::Format format : {plat::audio::Format{48000, 2}, plat::audio::Format{44100, 1}}) {
    SCOPED_TRACE(format.rate);
    const std::string path = TestFile("sox_tone_" + std::to_string(format.rate) + ".wav");
    RenderTone(path, format, -1, 100);
    std::string out;
    ASSERT_TRUE(RunSox("sox " + path + " -n remix 1 trim 0.05 0.8 stat", &out)) << out;
    EXPECT_NEAR(SoxValue(out, "Rough\\s+frequency:"), 1000, 5);
  }
}

// SetSpeakerVolume(127) is a session scalar of 127/255: -6.06 dB.
TEST_F(CoreAudioSox, HalfSpeakerVolumeLowersTheToneSixDecibels) {
  const std::string full = TestFile("sox_full.wav");
  const std::string half = TestFile("sox_half.wav");
  RenderTone(full, {48000, 1}, 255, 60);
  RenderTone(half, {48000, 1}, 127, 60);
  std::string a, b;
  ASSERT_TRUE(RunSox("sox " + full + " -n trim 0.05 0.4 stats", &a)) << a;
  ASSERT_TRUE(RunSox("sox " + half + " -n trim 0.05 0.4 stats", &b)) << b;
  const double rmsFull = SoxValue(a, "RMS lev dB"), rmsHalf = SoxValue(b, "RMS lev dB");
  EXPECT_NEAR(rmsFull, 20 * std::log10(16000 / std::sqrt(2.0) / 32768), 0.1);
  EXPECT_NEAR(rmsHalf - rmsFull, 20 * std::log10(127.0 / 255), 0.1);
  EXPECT_NEAR(SoxValue(b, "Pk lev dB") - SoxValue(a, "Pk lev dB"), 20 * std::log10(127.0 / 255), 0.1);
}

// A speech-like file made by sox (a voiced tone with vibrato, noise and a
// tremolo envelope) on the capture endpoint reaches the transport
// sample-exact, with a recording delay of about one period.
TEST_F(CoreAudioSox, SpeechFileReachesTheTransportSampleExact) {
  const std::string speech = TestFile("sox_speech.wav");
  std::string out;
  ASSERT_TRUE(RunSox("sox -n -r 16000 -c 1 -b 16 " + speech +
                      " synth 1 sawtooth 120-180 synth pinknoise mix tremolo 4 80 gain -n -6",
                  &out))
      << out;
  plat::audio::WavData wav;
  std::string error;
  ASSERT_TRUE(plat::audio::ReadWavFile(speech, &wav, &error)) << error;
  ASSERT_EQ(wav.rate, 16000u);
  ASSERT_GE(wav.samples.size(), 16000u);
  VirtualClock clock;
  ScopedAudioEndpoints eps("capture:Mic=wav:" + speech);
  ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kCapture), {plat::audio::Format{16000, 1}}));
  Rig rig;
  ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitRecording(), 0);
  ASSERT_EQ(rig.dev.StartRecording(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(3));
  Pump(clock, 50, 3, [&] { return Recorded(rig.transport); }, 160);
  uint16_t delay = 0;
  EXPECT_EQ(rig.dev.RecordingDelay(delay), 0);
  EXPECT_LE(delay, 20);
  ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopRecording(); }), 0);
  std::lock_guard g(rig.transport.m);
  ASSERT_GE(rig.transport.recorded.size(), 50u * 160);
  for (size_t i = 0; i < 50u * 160; ++i) ASSERT_EQ(rig.transport.recorded[i], wav.samples[i]) << i;
}

}  // namespace
}  // namespace vox
